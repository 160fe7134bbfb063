// The answers to a client's transactions, queries and filters, and replies.
#include "GCInternal.h"

void GCMMsgTransactionRes(long Protocol, long ConnID, void*, long LenMsg) { hipx::MsgNotBuilt(Protocol, ConnID, LenMsg); }
void GCMMsgTransStatusRes(long Protocol, long ConnID, void*, long LenMsg) { hipx::MsgNotBuilt(Protocol, ConnID, LenMsg); }
void GCMMsgTransStatusReq(long Protocol, long ConnID, void*, long LenMsg) { hipx::MsgNotBuilt(Protocol, ConnID, LenMsg); }
void GCMMsgReply(long Protocol, long ConnID, void*, long LenMsg) { hipx::MsgNotBuilt(Protocol, ConnID, LenMsg); }
void GCMMsgFilterCreateRes(long Protocol, long ConnID, void*, long LenMsg) { hipx::MsgNotBuilt(Protocol, ConnID, LenMsg); }
void GCMMsgFilterSetRes(long Protocol, long ConnID, void*, long LenMsg) { hipx::MsgNotBuilt(Protocol, ConnID, LenMsg); }
void GCMMsgFilterDestroyRes(long Protocol, long ConnID, void*, long LenMsg) { hipx::MsgNotBuilt(Protocol, ConnID, LenMsg); }
void GCMMsgQueryRes(long Protocol, long ConnID, void*, long LenMsg) { hipx::MsgNotBuilt(Protocol, ConnID, LenMsg); }
void GCMMsgQueryRowsRes(long Protocol, long ConnID, void*, long LenMsg) { hipx::MsgNotBuilt(Protocol, ConnID, LenMsg); }
void GCMMsgQueryRow(long Protocol, long ConnID, void*, long LenMsg) { hipx::MsgNotBuilt(Protocol, ConnID, LenMsg); }
void GCMMsgQueryRowExt(long Protocol, long ConnID, void*, long LenMsg) { hipx::MsgNotBuilt(Protocol, ConnID, LenMsg); }
void GCMMsgQueryRowEOQ(long Protocol, long ConnID, void*, long LenMsg) { hipx::MsgNotBuilt(Protocol, ConnID, LenMsg); }
void GCMMsgQueryDestroyRes(long Protocol, long ConnID, void*, long LenMsg) { hipx::MsgNotBuilt(Protocol, ConnID, LenMsg); }

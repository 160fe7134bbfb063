// What a subscription brings a client: subscription answers, class actions plain, masked and
// incremental, idle and reset.
#include "GCInternal.h"

void GCMMsgSubscribeRes(long Protocol, long ConnID, void*, long LenMsg) { hipx::MsgNotBuilt(Protocol, ConnID, LenMsg); }
void GCMMsgExtSubscribeStartRes(long Protocol, long ConnID, void*, long LenMsg) { hipx::MsgNotBuilt(Protocol, ConnID, LenMsg); }
void GCMMsgExtSubscribeStopRes(long Protocol, long ConnID, void*, long LenMsg) { hipx::MsgNotBuilt(Protocol, ConnID, LenMsg); }
void GCMMsgClassAction(long Protocol, long ConnID, void*, long LenMsg) { hipx::MsgNotBuilt(Protocol, ConnID, LenMsg); }
void GCMMsgExtClassAction(long Protocol, long ConnID, void*, long LenMsg) { hipx::MsgNotBuilt(Protocol, ConnID, LenMsg); }
void GCMMsgExtMaskedClassAction(long Protocol, long ConnID, void*, long LenMsg) { hipx::MsgNotBuilt(Protocol, ConnID, LenMsg); }
void GCMMsgClassActionAck(long Protocol, long ConnID, void*, long LenMsg) { hipx::MsgNotBuilt(Protocol, ConnID, LenMsg); }
void GCMMsgClassIdle(long Protocol, long ConnID, void*, long LenMsg) { hipx::MsgNotBuilt(Protocol, ConnID, LenMsg); }
void GCMMsgExtClassIdle(long Protocol, long ConnID, void*, long LenMsg) { hipx::MsgNotBuilt(Protocol, ConnID, LenMsg); }
void GCMMsgClassReset(long Protocol, long ConnID, void*, long LenMsg) { hipx::MsgNotBuilt(Protocol, ConnID, LenMsg); }
void GCMMsgExtClassReset(long Protocol, long ConnID, void*, long LenMsg) { hipx::MsgNotBuilt(Protocol, ConnID, LenMsg); }

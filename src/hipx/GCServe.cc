// The requests a serving engine answers: logins, subscriptions, acknowledgements, transactions,
// queries and filters.
#include "GCInternal.h"

void GCMMsgLoginExt(long Protocol, long ConnID, void*, long LenMsg) { hipx::MsgNotBuilt(Protocol, ConnID, LenMsg); }
void GCMMsgLogin(long Protocol, long ConnID, void*, long LenMsg) { hipx::MsgNotBuilt(Protocol, ConnID, LenMsg); }
void GCMMsgLogoff(long Protocol, long ConnID, void*, long LenMsg) { hipx::MsgNotBuilt(Protocol, ConnID, LenMsg); }
void GCMMsgSubscribeReq(long Protocol, long ConnID, void*, long LenMsg) { hipx::MsgNotBuilt(Protocol, ConnID, LenMsg); }
void GCMMsgExtSubscribeStartReq(long Protocol, long ConnID, void*, long LenMsg) { hipx::MsgNotBuilt(Protocol, ConnID, LenMsg); }
void GCMMsgExtSubscribeStopReq(long Protocol, long ConnID, void*, long LenMsg) { hipx::MsgNotBuilt(Protocol, ConnID, LenMsg); }
void GCMMsgClassIdleAck(long Protocol, long ConnID, void*, long LenMsg) { hipx::MsgNotBuilt(Protocol, ConnID, LenMsg); }
void GCMMsgClassResetAck(long Protocol, long ConnID, void*, long LenMsg) { hipx::MsgNotBuilt(Protocol, ConnID, LenMsg); }
void GCMMsgTransactionReq(long Protocol, long ConnID, void*, long LenMsg) { hipx::MsgNotBuilt(Protocol, ConnID, LenMsg); }
void GCMMsgExtTransactionReq(long Protocol, long ConnID, void*, long LenMsg) { hipx::MsgNotBuilt(Protocol, ConnID, LenMsg); }
void GCMMsgFilterCreateReq(long Protocol, long ConnID, void*, long LenMsg) { hipx::MsgNotBuilt(Protocol, ConnID, LenMsg); }
void GCMMsgFilterSetReq(long Protocol, long ConnID, void*, long LenMsg) { hipx::MsgNotBuilt(Protocol, ConnID, LenMsg); }
void GCMMsgFilterDestroyReq(long Protocol, long ConnID, void*, long LenMsg) { hipx::MsgNotBuilt(Protocol, ConnID, LenMsg); }
void GCMMsgQueryReq(long Protocol, long ConnID, void*, long LenMsg) { hipx::MsgNotBuilt(Protocol, ConnID, LenMsg); }
void GCMMsgQueryRowsReq(long Protocol, long ConnID, void*, long LenMsg) { hipx::MsgNotBuilt(Protocol, ConnID, LenMsg); }
void GCMMsgQueryDestroyReq(long Protocol, long ConnID, void*, long LenMsg) { hipx::MsgNotBuilt(Protocol, ConnID, LenMsg); }
void GCMMsgClassActionReq(long Protocol, long ConnID, void*, long LenMsg) { hipx::MsgNotBuilt(Protocol, ConnID, LenMsg); }

namespace hipx {

void MsgNotBuilt(long Protocol, long ConnID, long LenMsg) {
    Trace(TFEWarning, "RECV: class %ld on %ld,%ld (%ld bytes) has no handler yet, dropped", ReadWord(GCNetMsg()), Protocol,
          ConnID, LenMsg);
}

}  // namespace hipx

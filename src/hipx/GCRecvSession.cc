// The answers to the session requests of a client: login, logoff, password change, added service.
#include "GCInternal.h"

void GCMMsgLoginRes(long Protocol, long ConnID, void*, long LenMsg) { hipx::MsgNotBuilt(Protocol, ConnID, LenMsg); }
void GCMMsgLogoffRes(long Protocol, long ConnID, void*, long LenMsg) { hipx::MsgNotBuilt(Protocol, ConnID, LenMsg); }
void GCMMsgChangePwdRes(long Protocol, long ConnID, void*, long LenMsg) { hipx::MsgNotBuilt(Protocol, ConnID, LenMsg); }
void GCMMsgAddServiceRes(long Protocol, long ConnID, void*, long LenMsg) { hipx::MsgNotBuilt(Protocol, ConnID, LenMsg); }

// The requests a serving engine answers: logins, subscriptions, acknowledgements, transactions,
// queries and filters.
#include "DTTypes.h"
#include "GCInternal.h"
#include "QVDT.h"

namespace hipx {

bool ServingRequestAllowed(long Protocol, long ConnID, long ClassID) {
    // The socket tells who opened it; a channel's own record may not. A client that asks without
    // reading its answers is cut once they pass the queue bound, so a flood of requests holds no
    // more than that however often the watchdog runs. An engine whose options were never read has
    // no bound (0): one queued block must not cost a client its socket.
    if (DTGetConnectionType(static_cast<DTDWORD>(Protocol), static_cast<DTDWORD>(ConnID & 0xFFFF)) != DT_CLIENT_SIDE)
        return GCMaxQueueSize() <= 0 || !CutWhenQueuePassesBound(Protocol, ConnID);
    for (int i = 1; i < 5; i++)
        if (GCG.ModuleID[i] >= 0) return true;
    Trace(TFEWarning, "RECV: request class %ld on %ld,%ld refused: the connection is one of ours and no serving module "
          "is registered", ClassID, Protocol, ConnID);
    return false;
}

}  // namespace hipx

// The sends in flight on each thread, kept apart from the transaction calls: a conversation's end
// asks here whether it is ending below a send, and needs nothing else of the transaction code.
#include "QVTransaction.h"

bool HoldClosedResultOfSendInFlight(unsigned long socket, const TransDesc& trans) {
    return SendInFlight::Hold(socket, trans);
}

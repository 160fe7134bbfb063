// Inside the library only: a seam on the platform messaging stand-ins, so that tests can see
// what would have been sent and deliver incoming messages to the registered handlers.
#pragma once

#include "QVJnv.h"

// Called for every JNVUserMsg; null (the default) observes nothing.
typedef void (*JNVSendObserver)(int userid, const void* data, int len);
void JNVSetSendObserver(JNVSendObserver observer);

// Calls the handler registered for userid with the given bytes, as the platform would;
// returns 0, or -1 when no handler is registered for that identifier.
int JNVDeliverUserMsg(int userid, void* data, int len);

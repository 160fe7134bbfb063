// The connect time-out setting and the platform queries a host platform would answer: this
// library runs without one, so the queries answer "nothing" (no tunnel, no identities, no load).
#include "QVServices.h"

extern "C" {

unsigned long TimeoutConnect = 1;

int QVSDIsTunnelHttpActive(void) { return 0; }
unsigned long SDGetPID(void) { return 0; }
unsigned long SDGetGID(void) { return 0; }
unsigned long SDGetSID(void) { return 0; }
long SDGetNetWorkLoad(void) { return 0; }
void SDGetQueueTime(unsigned long*, unsigned long*) {}

}  // extern "C"

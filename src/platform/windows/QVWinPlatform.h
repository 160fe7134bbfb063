// The Windows platform layer's own entry points and its seams for tests. Internal to the
// library: nothing here is exported.
#pragma once

#include <winsock2.h>
#include <windows.h>

extern "C" {
// Null, without asking the name service, for a dotted IPv4 address (the caller reads it as
// it stands); otherwise the name service's entry for the name, or null.
struct hostent* LookupHostName(const char* name);
// The system clock with its own resolution, for the gateway engine's statistics.
int GCGetTimeOfDay(struct timeval* tv, void* tz);
}

namespace qvwin {

// Where the time-of-day functions read the system time: by default GetSystemTime and
// GetSystemTimeAsFileTime. A test installs its own clock; null restores the system's.
using SystemTimeProc = void (*)(SYSTEMTIME* out);
using FileTimeProc = void (*)(FILETIME* out);
void SetClock(SystemTimeProc systemTime, FileTimeProc fileTime);

// How many times Winsock was started and cleaned up in this process, and the socket
// library's user count.
int WinsockStarts();
int WinsockCleanups();
int SockLibUsers();

}  // namespace qvwin

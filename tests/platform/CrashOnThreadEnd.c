/* A program that crashes where a fault of per-thread memory would: in the clean-up Windows runs
 * when a thread ends. CrashSeen.cmake runs it as the tests run and expects the crash's exit
 * status: a launcher whose debugger turns a crash into a clean exit (or a hang) fails there. */
#include <windows.h>

static DWORD slot;

static void WINAPI OnThreadEnd(void* value) { *(volatile int*)value = 1; }

static DWORD WINAPI Run(void* unused) {
    (void)unused;
    FlsSetValue(slot, (void*)16); /* an address no page holds */
    return 0;
}

int main(void) {
    slot = FlsAlloc(OnThreadEnd);
    HANDLE t = CreateThread(NULL, 0, Run, NULL, 0, NULL);
    if (t == NULL) return 2;
    WaitForSingleObject(t, INFINITE);
    return 0;
}

// Inside the library only: the loader reports falling back from the extra directory through this
// slot, which the text trace fills when it is loaded; null (the default) reports nothing.
#ifndef KVTSHAREDNOTICE_H
#define KVTSHAREDNOTICE_H

typedef void (*SHLNoticeProc)(const char* text);
void SHLSetNoticeProc(SHLNoticeProc proc);

/* How a composed name is loaded: dlopen with immediate binding on Linux, LoadLibraryA on
 * Windows. Tests install their own to see every attempt; null restores the system's. Answers
 * the previous one. */
typedef void* (*SHLOpenProc)(const char* name);
SHLOpenProc SHLSetOpenProc(SHLOpenProc proc);
/* The system's own load, for a test's procedure to pass the attempt on. */
void* SHLSystemOpen(const char* name);

#endif

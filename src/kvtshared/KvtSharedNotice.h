// Inside the library only: the loader reports falling back from the extra directory through this
// slot, which the text trace fills when it is loaded; null (the default) reports nothing.
#ifndef KVTSHAREDNOTICE_H
#define KVTSHAREDNOTICE_H

typedef void (*SHLNoticeProc)(const char* text);
void SHLSetNoticeProc(SHLNoticeProc proc);

#endif

/* The plug-in library loader: opens "lib" + short name + ".so", first in one extra directory the
 * process may set (or the "-shared" option names), then wherever the system's loader looks. */
#ifndef KVTSHARED_H
#define KVTSHARED_H

#include "QVTypes.h"

QV_BEGIN_DECLS

/* Opens "lib" + ShLib; a "-shared DIR" option of the stored command line becomes the extra
 * directory first. The handle, or null. */
QV_EXPORT void* KvtSh_Begin(char* ShLib);
/* A non-null directory (at most 999 characters) becomes the extra directory; null changes nothing. */
QV_EXPORT void SHLAddPath(char* shlibpath);
/* path + ".so" in the extra directory when one is set, then path + ".so" as the loader finds it. */
QV_EXPORT void* SHLOpen(char* path);
/* path + ".so". */
QV_EXPORT void* ExtSHLOpen(char* path);
/* Exactly path, every symbol bound at load. */
QV_EXPORT void* _SHLOpen(char* path);
QV_EXPORT void* SHLSym(void* handle, char* name);
QV_EXPORT int SHLClose(void* handle);
/* The loader's text of the last loading error, or null when there was none since the last call. */
QV_EXPORT char* SHLError(void);


QV_END_DECLS

#endif

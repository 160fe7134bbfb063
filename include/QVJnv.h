/* The platform's name-service messaging as the client library sees it: the library has no
 * platform, so sending delivers nothing and registering a handler connects it to nothing. Also
 * the process-wide trace handle through which the utilities write their lines. */
#ifndef QVJNV_H
#define QVJNV_H

#include "QVTypes.h"
#include "TFHandle.h"

QV_BEGIN_DECLS

/* A handler of incoming platform messages of one identifier. */
typedef void (*JNVUsrHandler)(int userid, void* data, int len);

/* Sends platform message userid; here it sends nothing and returns 0. */
QV_EXPORT int JNVUserMsg(int userid, void* data, int len);
/* Registers the handler of platform message userid; here nothing calls it, and it returns 0. */
QV_EXPORT int JNVSetUserHandler(int userid, JNVUsrHandler handler);

/* The trace file of the utilities and the data-file importer; -1 (no file) until a host stores
 * one of its own trace handles here. */
QV_EXPORT extern TFHandle modulefilehandle;

QV_END_DECLS

#endif

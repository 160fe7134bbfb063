/* What the transport and the gateway engine read from the client API: the connect time-out
 * setting and the platform queries, which this library answers with stubs. */
#ifndef QVSERVICES_H
#define QVSERVICES_H

#include "QVTypes.h"

QV_BEGIN_DECLS

/* TCP connect time-out in seconds; the client API may set another value. */
QV_EXPORT extern unsigned long TimeoutConnect;

QV_EXPORT int QVSDIsTunnelHttpActive(void);
QV_EXPORT unsigned long SDGetPID(void);
QV_EXPORT unsigned long SDGetGID(void);
QV_EXPORT unsigned long SDGetSID(void);
QV_EXPORT long SDGetNetWorkLoad(void);
QV_EXPORT void SDGetQueueTime(unsigned long* TimerInterval, unsigned long* TimeStart);

QV_END_DECLS

#endif

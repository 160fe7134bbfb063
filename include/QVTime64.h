/* Calendar time as a signed 64-bit count of seconds since 1970-01-01 00:00:00 UTC, for any
 * year: UTC conversions by proleptic Gregorian arithmetic, local conversions through the system
 * (years outside its window are mapped onto a year with the same calendar), and the one-line
 * text of a broken-down time. */
#ifndef QVTIME64_H
#define QVTIME64_H

#include <stdint.h>
#include <time.h>

#include "QVTypes.h"

QV_BEGIN_DECLS

typedef int64_t QVInt64;
typedef QVInt64 QVTime64_T;
typedef QVInt64 QVYear;

/* date is normalised on a copy first; the argument is not changed. */
QV_EXPORT QVTime64_T QV_timegm64(const struct tm* date);
QV_EXPORT QVTime64_T QV_mktime64(const struct tm* date);
QV_EXPORT QVTime64_T QV_timelocal64(const struct tm* date);

/* result, or null with errno EOVERFLOW when the year does not fit tm_year. */
QV_EXPORT struct tm* QV_gmtime64_r(const QVTime64_T* time, struct tm* result);
QV_EXPORT struct tm* QV_localtime64_r(const QVTime64_T* time, struct tm* result);

/* "Wed Jan  1 00:00:00 2020\n": result holds at least 26 bytes for years up to 9999; null for a
 * weekday outside 0-6 or a month outside 0-11. */
QV_EXPORT char* QV_asctime64_r(const struct tm* date, char* result);
QV_EXPORT char* QV_ctime64_r(const QVTime64_T* time, char* result);

/* Process-wide results that the next call overwrites (the first two share one area). */
QV_EXPORT struct tm* QV_localtime64(const QVTime64_T* time);
QV_EXPORT struct tm* QV_gmtime64(const QVTime64_T* time);
QV_EXPORT char* QV_asctime64(const struct tm* date);
QV_EXPORT char* QV_ctime64(const QVTime64_T* time);

/* The year y moved by the whole years that the 1-based month m runs over or under. */
QV_EXPORT int cleanYear(int y, int m);

QV_EXPORT void QVTime64_version(void);

QV_END_DECLS

#endif

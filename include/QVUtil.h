/* The utility library: zero-terminated text and fixed-field helpers, tick rounding, numeric
 * comparisons and ISIN check digits, and calendar arithmetic on the packed date and time values
 * (LDATE YYYYMMDD, LTIME HHMMSScc, MTIME HHMMSSmmm, ETIME HHMMSStttt).
 *
 * Sizes are buffer sizes in bytes including the terminator unless a comment says otherwise. */
#ifndef QVUTIL_H
#define QVUTIL_H

#include <stddef.h>
#include <time.h>

#include "QVTypes.h"

QV_BEGIN_DECLS

/* The packed values, the same types as the dictionary's date and time fields use (repeated here,
 * identically, so that this lower layer needs no dictionary header). */
typedef unsigned long SKLDate;
typedef unsigned long SKLTime;
typedef unsigned long SKMTime;
typedef unsigned long SKETime;

/* ---- Tokenisers: return a field inside s, its ending delimiter overwritten by a zero byte. */
/* Runs of delimiters are one separator; never returns an empty field. */
QV_EXPORT char* QVStrTok_r(char* s, char* delim, char** last);
/* Every delimiter ends a field, so empty fields are returned ("a,,b" gives a, "", b). */
QV_EXPORT char* QVEmptyStrTok_r(char* s, char* delim, char** last);
/* QVEmptyStrTok_r with one process-wide position (not reentrant); null str2: no delimiters. */
QV_EXPORT char* QVstr1tok(char* str1, char* str2);
QV_EXPORT char* QV_strsep(char** string_p, const char* delim);

/* ---- Comparisons (case-insensitive ones in the POSIX locale). Only 0 means equal. */
QV_EXPORT int QVSTRCMP(char* s, char* d);
QV_EXPORT int QVSTRNCMP(char* s, char* d, int n);
QV_EXPORT char* QVSTRSTR(char* s1, char* s2);
QV_EXPORT int QVstrsfxcmp(const char* str, const char* sfx);
QV_EXPORT int QVSTRSFXCMP(const char* str, const char* sfx);
/* 0 when the block is all zero bytes / blanks / "0" characters (the last byte may be zero). */
QV_EXPORT int QVnullcmp(const void* block, size_t blockSize);
QV_EXPORT int QVspacescmp(const void* block, size_t blockSize);
QV_EXPORT int QVch0cmp(const void* block, size_t blockSize);

/* ---- Case, trims and drops, in place. Blank means the space character only. */
QV_EXPORT int QVTOUPPER(char* s);
QV_EXPORT char* QVtrimR(char* str);
QV_EXPORT char* QVtrimL(char* str);
QV_EXPORT char* QVtrimLR(char* str);
QV_EXPORT void QVdropfinalch0(char* buf, size_t buf_size);
QV_EXPORT void QVdropfinalch(char* buf, size_t buf_size, char c);
QV_EXPORT void QVdropfinalchs(char* buf, size_t buf_size, char* cs);
QV_EXPORT void QVdropinitialchs(char* dst, size_t dst_size, char* src, size_t src_size, char* cs);
QV_EXPORT char* QVstrupd(char* dst, size_t dst_size, char* src, size_t src_size, char* nonSignChar);

/* ---- Bounded copies. */
/* A cut copy ends in "..." (a 10-byte dst receives six characters and "..."). */
QV_EXPORT char* QV3dotstrncpy(char* dst, size_t dst_size, const char* src, size_t src_size);
QV_EXPORT char* QVstpstrcpy(char* dst, char* src, char* stp);
QV_EXPORT char* QVstpstrncpy(char* dst, char* src, char* stp, size_t maxlen);
QV_EXPORT char* QVstrcpy_end(char* dst, const char* src);
QV_EXPORT char* QVstrncpy_end(char* dst, const char* src, unsigned long len);
QV_EXPORT size_t strlcpy(char* dst, const char* src, size_t siz);
QV_EXPORT size_t QVstrlcpy(char* dst, const char* src, size_t siz);

/* ---- Character-set edits: copy src_size bytes of src to dst (they may overlap), then edit. */
QV_EXPORT char* QVchswap(char* dst, char* src, int src_size, char ch_old, char ch_new);
QV_EXPORT char* QVchdrop(char* dst, char* src, int src_size, char ch2drop);
QV_EXPORT char* QVschswap(char* dst, char* src, int src_size, char* sch_old, char* sch_new);
QV_EXPORT char* QVschdrop(char* dst, char* src, int src_size, char* sch2drop);
QV_EXPORT char* QVschleave(char* dst, char* src, int src_size, char* sch2leave);
QV_EXPORT char* QVsch2space(char* dst, char* src, char* sch);

/* ---- Backward search and copies between stop characters. */
QV_EXPORT char* QVstrbackfind(char* p, char* stp);
QV_EXPORT char* QVbackstpstrcpy(char* dst, char* p, char* stp);
QV_EXPORT char* QVbackstp_stpstrcpy(char* dst, char* p, char* stpbck, char* stpfwd);
QV_EXPORT char* QVbackstp_stpstrpcpy(char* dst, char* p, char* stpbck, char* stpfwd);

/* ---- Formatting, replacement and escaping. */
/* Writes exactly size bytes: the text cut to size - 1 characters, then zero bytes. Returns the
 * length of the whole text. str may also be an argument. */
QV_EXPORT int QVsnprintf(char* str, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
/* Each s1 in s becomes s2 (removed when s2 is null); the result keeps at most s_size - 2
 * characters. */
QV_EXPORT char* QVstrrep(char* s, size_t s_size, const char* s1, const char* s2);
/* Doubles every apostrophe within the first maxlen bytes, for a quoted SQL text; a result cut at
 * maxlen never ends in an odd run of apostrophes. */
QV_EXPORT char* QVEscapeApex(char* string, int maxlen);
/* One tag per line, indented by tabs; beautifulXML holds the input plus a newline and the tabs
 * of every tag. */
QV_EXPORT void QVbeautifyFlatXML(char* beautifulXML, const char* xmlflat);

QV_EXPORT void QVUtilVersion(void);

/* ---- Tick rounding. */
typedef enum { QVUT_ROUND_DOWN = 0, QVUT_ROUND_UP = 1, QVUT_ROUND_ROUND = 2 } QVUT_ROUND_TYPE;

QV_EXPORT double QVSimpleRoundPrice(double price, double tick);
/* Down takes the upper multiple within a tenth of a tick below it; up takes the lower multiple
 * within a tenth of a tick above it. A tick of 0 or less returns the price. */
QV_EXPORT double QVRoundDoubleDown(double price, double tick);
QV_EXPORT double QVRoundDoubleUp(double price, double tick);
QV_EXPORT double QVRound(double price, double tick, QVUT_ROUND_TYPE roundType);
/* As above with 10^-n of a tick as the tolerance, n = maxDvalNDec capped at 10. */
QV_EXPORT double QVroundDownToTick(double dval, double tick, unsigned int maxDvalNDec);
QV_EXPORT double QVroundUpToTick(double dval, double tick, unsigned int maxDvalNDec);
QV_EXPORT double QVroundToTick(double dval, double tick, unsigned int maxDvalNDec, QVUT_ROUND_TYPE roundType);

/* ---- Comparisons at a number of decimals: 1, -1, or 0 when they count as equal. */
QV_EXPORT long QVdoublecmp(double d1, double d2, unsigned long precision);
QV_EXPORT long QVdoubcmpWP(double d1, long precision1, double d2, long precision2);
QV_EXPORT int QVCompareDouble(double d1, double d2, int ndec, int cfrsgn);
QV_EXPORT int QVCompareDoubleEx(double a, double b, int ndec);

/* ---- Whole numbers and digits. */
/* The "%.0f" text of d (ties to even) as a long / as a double. */
QV_EXPORT long QVround2long(double d);
QV_EXPORT double QVround2verylong(double d);
QV_EXPORT long QVfsdd_pos(double d);
QV_EXPORT long QVmax_long_with_digits(int base, long digits);
QV_EXPORT void QVsignif_digit_no(long* nint, long* ndec, double d, long max_ndec);
/* Floored remainder, with the sign of module (-7 modulo 3 is 2). */
QV_EXPORT long QVknuthModule(long value, long module);
QV_EXPORT char* QVlong2str(char* buf, size_t buf_size, long l);

/* ---- ISIN codes: ISINCode receives 12 characters and a terminator. */
QV_EXPORT char* QVsComputeISINCode(char* ISINCode, char* ISO3166CountryCode, char* NSIN);
QV_EXPORT char* QViComputeISINCode(char* ISINCode, char* ISO3166CountryCode, int NSIN);

/* ---- Calendar facts. */
/* The local standard-time offset from UTC in whole hours (rounded up), computed once. */
QV_EXPORT int QVgetLocalUTC_offset(int* p_local_isdst);
QV_EXPORT int QVisLeapYear(int year);
QV_EXPORT int QVdaysInCurrentYear(int y);
QV_EXPORT int QVdaysInCurrentMonth(int y, int m);

/* ---- Day arithmetic on LDATE values. */
QV_EXPORT SKLDate QVfastAddLDateDays(SKLDate date, int days);
QV_EXPORT SKLDate QVAddLDateDays(SKLDate date, int days);
QV_EXPORT SKLDate QVAddLDateDays_t64(SKLDate date, int days);
/* Days from lowerDate to higherDate; a negative count in two's complement. */
QV_EXPORT unsigned long QVfastDiffLDates(SKLDate higherDate, SKLDate lowerDate);
QV_EXPORT unsigned long QVDiffLDates(SKLDate higherDate, SKLDate lowerDate);
QV_EXPORT unsigned long QVDiffLDates_t64(SKLDate higherDate, SKLDate lowerDate);

/* ---- Sums of times of day. */
QV_EXPORT SKMTime QVsumMTime(SKMTime t1, SKMTime t2);
QV_EXPORT SKMTime QVsumMSecToMTime(SKMTime t, int mSec);
QV_EXPORT SKMTime QVaddSecToMTime(SKMTime t, time_t sec);

/* ---- Counts since midnight and reorderings. */
QV_EXPORT int QV_LTime2iHundthsOfSecSinceMdn(SKLTime Time);
QV_EXPORT SKLTime QV_iHundthsOfSecSinceMdn2LTime(int Time);
QV_EXPORT SKMTime QV_iMillisecSinceMdn2MTime(unsigned long msecsSinceMidnight);
QV_EXPORT unsigned long QV_MTime2iMillisecSinceMdn(SKMTime mtime);
QV_EXPORT SKLDate QV_iMMDDYYYY2LDate(int Date);
QV_EXPORT int QV_LDate2iMMDDYYYY(SKLDate Date);
QV_EXPORT SKLTime QV_lHHMM2LTime(long HHMM);

/* ---- Conversions with time_t. */
QV_EXPORT SKMTime QVtime_t2MTime(time_t time);
QV_EXPORT SKETime QVtime_t2ETime(time_t time);
QV_EXPORT time_t QVMTime2time_t(SKMTime time);
QV_EXPORT time_t QVETime2time_t(SKETime time);
QV_EXPORT SKLDate QVtime_t2LDate(time_t time);
QV_EXPORT SKLDate QV_UTCtime_t2LDate(time_t UTCtime);
QV_EXPORT time_t QVLDate2time_t(SKLDate date);
QV_EXPORT SKLTime QVGetLTimeUTC_GMTNow(void);
QV_EXPORT SKLDate QVGetLDateUTC_GMTNow(void);

/* ---- Fixed-position parsers (separators not checked; a short text gives fewer digits). */
QV_EXPORT SKMTime QV_sHHcMM2MTime(char* s);
QV_EXPORT SKMTime QV_sHHcMMcSS2MTime(char* s);
QV_EXPORT SKMTime QV_sHHMMSS2MTime(char* s);
QV_EXPORT SKLDate QV_sDDcMMcYYYY2LDate(char* s);
QV_EXPORT SKLDate QV_sMMcDDcYYYY2LDate(char* s);
QV_EXPORT SKLDate QV_sYYYYcMMcDD2LDate(char* s);
QV_EXPORT SKLDate QV_sYYYYMM2LDate(char* s);
QV_EXPORT SKLDate QV_sYYYYMMDD2LDate(char* s);
QV_EXPORT SKMTime QV_sYYYYMMDDHHMMSSsss2MTime(char* s);
QV_EXPORT SKLDate QV_sYYYYMMDDHHMMSSsss2LDate(char* s);

/* ---- Formatters: dst holds 9 bytes, MMc1DDc2YYYY 11. */
QV_EXPORT char* QV_MTime2sHHc1MMc2SS(char* dst, SKMTime mtime, char c1, char c2);
QV_EXPORT char* QVLDate2MMc1DDc2YYYY(char* MMc1DDc2YYYY, SKLDate ldate, char c1, char c2);

/* The build text of the utility library (its banner is registered when the library loads). */
QV_EXPORT char* getqvutil_autoversion(void);

QV_END_DECLS

#endif

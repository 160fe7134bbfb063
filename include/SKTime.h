/* Date and time values of the dictionary's date and time field types: conversions from system
 * time and calendar parts, clocks, differences, and their text forms.
 *
 * DATE, TIME and TDATE count seconds from local 1 January 1980 00:00:00 (standard time);
 * LDATE, LTIME, MTIME, DTIME and ETIME are decimal packings (YYYYMMDD, HHMMSScc, HHMMSSmmm,
 * HHMMSStttt). DTIME has no type of its own and uses SKLTime; ETIME is the DTIME packing. */
#ifndef SKTIME_H
#define SKTIME_H

#include <time.h>

#include "QVTypes.h"

QV_BEGIN_DECLS

typedef unsigned long SKDate;
typedef unsigned long SKTime;
typedef unsigned long SKTDate;
typedef unsigned long SKLDate;
typedef unsigned long SKLTime;
typedef unsigned long SKMTime;
typedef unsigned long SKETime;

/* System time, calendar parts and values */
QV_EXPORT SKTDate SKTT2TDate(time_t T);
QV_EXPORT time_t SKTDate2TT(unsigned long tdate);
QV_EXPORT time_t SKDate2TT(unsigned long date);
QV_EXPORT time_t SKTime2TT(unsigned long time);
QV_EXPORT SKDate SKTT2Date(time_t T);
QV_EXPORT SKTime SKTT2Time(time_t T);
QV_EXPORT SKDate SKYMD2Date(int y, int m, int d);
QV_EXPORT SKTime SKHMS2Time(int h, int m, int s);

/* Packings (no range check) and the parts of an LDATE */
QV_EXPORT SKLDate SKYMD2LDate(unsigned long year, unsigned long month, unsigned long day);
QV_EXPORT SKLTime SKHMS2LTime(unsigned long hour, unsigned long min, unsigned long sec, unsigned long csec);
QV_EXPORT SKMTime SKHMS2MTime(unsigned long hour, unsigned long min, unsigned long sec, unsigned long msec);
QV_EXPORT SKLTime SKHMS2DTime(unsigned long hour, unsigned long min, unsigned long sec, unsigned long dsec);
QV_EXPORT SKETime SKHMS2ETime(int hour, int min, int sec, int dm);
QV_EXPORT int SKDayOfLDate(SKLDate ldate);
QV_EXPORT int SKMonthOfLDate(SKLDate ldate);
QV_EXPORT int SKYearOfLDate(SKLDate ldate);

/* Clocks, in the process's local time */
QV_EXPORT SKLDate SKGetLDateNow(void);
QV_EXPORT SKLTime SKGetLTimeNow(void);
QV_EXPORT SKETime SKGetETimeNow(void);
QV_EXPORT void SKGetLDateAndETimeNow(unsigned long* ldate, unsigned long* etime);

/* totime minus fromtime; no wrap at midnight */
QV_EXPORT long SKDiffLTime(SKLTime fromtime, SKLTime totime);     /* seconds */
QV_EXPORT long SKDiffLTimeCent(SKLTime fromtime, SKLTime totime); /* hundredths */
QV_EXPORT long SKDiffETime(SKETime fromtime, SKETime totime);     /* seconds */
QV_EXPORT long SKDiffETimeDM(SKETime fromtime, SKETime totime);   /* ten-thousandths */

/* Separators written between the parts of the text forms (initially "-" and ":"); the character
 * 0 makes a separator empty. Each returns the previous character. */
QV_EXPORT int SKSetDateSeparator(int sep);
QV_EXPORT int SKSetTimeSeparator(int sep);

/* Writers: the text form of a value into dst, at most len bytes with the terminating zero
 * (a longer text is cut); return dst, or null when dst is null. */
QV_EXPORT char* SKLDate2String(char* dst, int len, SKLDate ldate);  /* DD-MM-YYYY */
QV_EXPORT char* SKDate2String(char* dst, int len, SKDate date);     /* DD-MM-YYYY */
QV_EXPORT char* SKTime2String(char* dst, int len, SKTime time);     /* HH:MM:SS */
QV_EXPORT char* SKTDate2String(char* dst, int len, SKTDate tdate);  /* DD-MM-YYYY HH:MM:SS; YY before 2000 */
QV_EXPORT char* SKLTime2String(char* dst, int len, SKLTime ltime);  /* HH:MM:SS:cc */
QV_EXPORT char* SKMTime2String(char* dst, int len, SKMTime mtime);  /* HH:MM:SS:mmm */
QV_EXPORT char* SKDTime2String(char* dst, int len, SKLTime dtime);  /* HH:MM:SS:tttt */
QV_EXPORT char* SKETime2String(char* dst, int len, SKETime etime);  /* HH:MM:SS:tttt */

/* Parsers of the fixed forms above (any character at a separator position); 0 for null. */
QV_EXPORT SKLDate SKString2LDate(char* src);
QV_EXPORT SKDate SKString2Date(char* src);
QV_EXPORT SKTime SKString2Time(char* src);
QV_EXPORT SKLTime SKString2LTime(char* src);
QV_EXPORT SKMTime SKString2MTime(char* src);
QV_EXPORT SKLTime SKString2DTime(char* src);

QV_END_DECLS

#endif

/* Locale-free decimal text of integers and doubles, written straight into the caller's buffer,
 * and the name=[value] item appenders of the entity trace text. */
#ifndef QVNUMTEXT_H
#define QVNUMTEXT_H

#include <stdint.h>

#include "QVTypes.h"

QV_BEGIN_DECLS

/* Each converter writes its characters and a terminating zero at str and returns the number of
 * characters (without the zero). Room needed, plus the zero: qv_itoa10 11, qv_uitoa10 10,
 * qv_sitoa10 6, qv_usitoa10 5, qv_litoa10 20, qv_ulitoa10 20, qv_dtoa/qv_dtoa2 21. */
QV_EXPORT int qv_itoa10(int32_t value, char* str);
QV_EXPORT int qv_uitoa10(uint32_t value, char* str);
QV_EXPORT int qv_sitoa10(int16_t value, char* str);
QV_EXPORT int qv_usitoa10(uint16_t value, char* str);
QV_EXPORT int qv_litoa10(int64_t value, char* str);
QV_EXPORT int qv_ulitoa10(uint64_t value, char* str);

/* prec decimals (clamped to 0..9); magnitudes above 2147483647.0 are written in "%e" form. */
QV_EXPORT int qv_dtoa(double value, char* str, int prec);
/* As qv_dtoa, without trailing zero decimals (and without the point when none remain). */
QV_EXPORT int qv_dtoa2(double value, char* str, int prec);

/* Typed appenders: write Name, "=[", the value text and "]" at dst and return the position of
 * the terminating zero they wrote. The caller provides the room. */
QV_EXPORT char* myAppendFieldString(char* dst, char* Name, const char* value);
QV_EXPORT char* myAppendFieldInt16(char* dst, char* Name, int16_t value);
QV_EXPORT char* myAppendFieldUInt16(char* dst, char* Name, uint16_t value);
QV_EXPORT char* myAppendFieldInt32(char* dst, char* Name, int32_t value);
QV_EXPORT char* myAppendFieldUInt32(char* dst, char* Name, uint32_t value);
QV_EXPORT char* myAppendFieldDouble(char* dst, char* Name, double value);

QV_END_DECLS

#ifdef __cplusplus
/* Append one trace item for a value, or return buff unchanged when the value is zero or the text
 * empty. The integer overloads up to 32 bits write six decimals (an int 5 gives Name=[5.000000]);
 * long and unsigned long write their low 32 bits. */
QV_EXPORT char* appendField(char* buff, char* fieldName, unsigned short fieldValue);
QV_EXPORT char* appendField(char* buff, char* fieldName, short fieldValue);
QV_EXPORT char* appendField(char* buff, char* fieldName, unsigned int fieldValue);
QV_EXPORT char* appendField(char* buff, char* fieldName, int fieldValue);
QV_EXPORT char* appendField(char* buff, char* fieldName, double fieldValue);
QV_EXPORT char* appendField(char* buff, char* fieldName, unsigned long fieldValue);
QV_EXPORT char* appendField(char* buff, char* fieldName, long fieldValue);
QV_EXPORT char* appendField(char* buff, char* fieldName, const char* fieldValue);
#endif

#endif

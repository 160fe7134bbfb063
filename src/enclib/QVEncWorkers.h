/* Inside the library only (nothing here is exported): the salts and salted workers behind
 * the value-encryption functions, their hexadecimal converters, and the bounded decoders
 * that internal callers use (process parameters, login handling): they report a status and
 * never write more than the output size they are given. */
#ifndef QVENCWORKERS_H
#define QVENCWORKERS_H

#include <stddef.h>

#include "QVEnc.h"

QV_BEGIN_DECLS

/* The two salts; encoded texts of either build are read by both. */
extern const unsigned char _salt_linux[8];
extern const unsigned char _salt_windows[8];

/* Results of the bounded decoders. */
typedef enum QVEncStatus {
    QVENC_OK = 0,       /* out holds the plain text */
    QVENC_FAILED = 1,   /* no salt gives a valid text (wrong key or number, damaged text) */
    QVENC_BAD_TEXT = 2, /* longer than QVENC_MAX_HEX digits, or not hexadecimal */
    QVENC_NO_ROOM = 3   /* the plain text and its terminator do not fit outsize bytes */
} QVEncStatus;

/* Decode into out (outsize bytes); out holds an empty text on any status but QVENC_OK
 * (when outsize allows a terminator). The empty text decodes to the empty text. */
QVEncStatus QVDecodeBounded(const char* encoded, char* out, size_t outsize);
QVEncStatus QVDecodeCBounded(const char* encoded, char* out, size_t outsize, unsigned long cid);

/* The workers under one salt. Encoders as their public functions; decoders give 0 when the
 * text decoded and 1 otherwise, writing at most QVENC_CLEAR_SIZE bytes. */
void QVEncodeSalt(const unsigned char* salt, const char* strtoencode, char* bufhex);
int QVDecodeSalt(const unsigned char* salt, const char* encodedstr, char* clearstr);
void QVEncodeCSalt(const unsigned char* salt, const char* strtoencode, char* bufhex, unsigned long cid);
int QVDecodeCSalt(const unsigned char* salt, const char* encodedstr, char* clearstr, unsigned long cid);

/* Each byte as two uppercase hexadecimal digits (2 * count characters, no terminator). */
void ASCII_Convert(char* hex, const unsigned char* bytes, int count);
/* Pairs of digits (either case) to bytes; an odd last digit stands alone. bytes needs
 * (strlen(hex) + 1) / 2 bytes. -1 when a character is no hexadecimal digit. */
int Binary_Convert(const char* hex, unsigned char* bytes, int* count);

QV_END_DECLS

#endif

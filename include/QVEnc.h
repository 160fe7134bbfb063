/* Value encryption: turns a short text (a password, an option value) into uppercase
 * hexadecimal text and back, so that it does not stand in plain in parameter files and
 * login records. This is obfuscation, not protection: the key material is built into the
 * library, and anyone holding the library can decode what it encodes.
 * Sizes: a text to encode holds at most 511 bytes; an encoder's output needs
 * 16 * (strlen / 8 + 1) + 1 bytes (1025 at most); a decoder's output needs 513 bytes. */
#ifndef QVENC_H
#define QVENC_H

#include "QVTypes.h"

QV_BEGIN_DECLS

/* Longest text to encode, longest encoded text (digits), and the output sizes they need. */
#define QVENC_MAX_TEXT 511
#define QVENC_MAX_HEX 1024
#define QVENC_HEX_SIZE (QVENC_MAX_HEX + 1)
#define QVENC_CLEAR_SIZE (QVENC_MAX_TEXT + 2)

/* An empty text encodes to an empty text; a text longer than QVENC_MAX_TEXT too. */
QV_EXPORT void QVEncode(const char* strtoencode, char* bufhex);
/* Writes the plain text; an empty text when the input does not decode. */
QV_EXPORT void QVDecode(const char* encodedstr, char* clearstr);
/* The same with a key that also depends on a client number. */
QV_EXPORT void QVEncodeC(const char* strtoencode, char* bufhex, unsigned long cid);
QV_EXPORT void QVDecodeC(const char* encodedstr, char* clearstr, unsigned long cid);

QV_END_DECLS

#endif

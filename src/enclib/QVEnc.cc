// Value encryption: triple DES (EDE, CBC, standard padding) with key and vector derived from
// a salt and built-in key material by EVP_BytesToKey (MD5, two rounds); the ciphertext is
// written as uppercase hexadecimal digits.
#include "QVEncWorkers.h"

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>

#include "LVersion.h"

extern "C" {
const unsigned char _salt_linux[8] = {'k', 'v', 'o', 'd', 0, '#', 'q', 'z'};
const unsigned char _salt_windows[8] = {'k', 'v', 'o', 'd', 0, 0, 0, 0};
}

namespace {

char kBanner[] = LV_BANNER("LIB", "enclib", 2, 1, 3, 0, "14/12/2026");

constexpr int kKeyMaterialSize = 16;
constexpr int kWorkSize = 512;      // ciphertext bytes of the longest text
constexpr int kBlock = 8;           // DES block
constexpr int kDerivationSize = 128;

// The key materials come from the build settings as hexadecimal text.
constexpr char kPlainKeyHex[] = QV_ENC_KEY_PLAIN_HEX;
constexpr char kClientKeyHex[] = QV_ENC_KEY_CLIENT_HEX;
static_assert(sizeof kPlainKeyHex == 2 * kKeyMaterialSize + 1 && sizeof kClientKeyHex == 2 * kKeyMaterialSize + 1);

const unsigned char* OwnSalt() { return QV_ENC_WINDOWS_SALT ? _salt_windows : _salt_linux; }
const unsigned char* OtherSalt() { return QV_ENC_WINDOWS_SALT ? _salt_linux : _salt_windows; }

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The password of the key derivation: the key material, and for the client-number pair the
// number in decimal behind it, up to the first zero byte.
struct Password {
    unsigned char bytes[kDerivationSize] = {};
    int length = 0;
};

Password MakePassword(bool client, unsigned long cid) {
    Password p;
    int count = 0;
    Binary_Convert(client ? kClientKeyHex : kPlainKeyHex, p.bytes, &count);
    if (!client) {
        p.length = kKeyMaterialSize;
        return p;
    }
    std::snprintf(reinterpret_cast<char*>(p.bytes) + kKeyMaterialSize, kDerivationSize - kKeyMaterialSize, "%lu",
                  cid);
    p.length = static_cast<int>(strnlen(reinterpret_cast<const char*>(p.bytes), kDerivationSize));
    return p;
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// One run of the cipher over in, into out (room for inlen + one block); the byte count, or
// -1 when the cipher fails (for decryption: a padding that does not check out).
int Cipher(bool encrypt, const unsigned char* salt, const Password& password, const unsigned char* in, int inlen,
           unsigned char* out) {
    unsigned char key[EVP_MAX_KEY_LENGTH];
    unsigned char iv[EVP_MAX_IV_LENGTH];
    const EVP_CIPHER* cipher = EVP_des_ede3_cbc();
    if (EVP_BytesToKey(cipher, EVP_md5(), salt, password.bytes, password.length, 2, key, iv) <= 0) return -1;
    CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (ctx == nullptr || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, iv, encrypt ? 1 : 0) != 1) return -1;
    int updated = 0;
    int finished = 0;
    const bool ok = EVP_CipherUpdate(ctx.get(), out, &updated, in, inlen) == 1 &&
                    EVP_CipherFinal_ex(ctx.get(), out + updated, &finished) == 1;
    OPENSSL_cleanse(key, sizeof key);
    return ok ? updated + finished : -1;
}

void Encode(const unsigned char* salt, const char* text, char* bufhex, bool client, unsigned long cid) {
    if (bufhex == nullptr) return;
    bufhex[0] = '\0';
    if (text == nullptr) return;
    const std::size_t length = strnlen(text, QVENC_MAX_TEXT + 1);
    if (length > QVENC_MAX_TEXT) return;  // its ciphertext would not fit the work buffer
    unsigned char work[kWorkSize + kBlock];  // the cipher interface asks one block of slack
    const int n = Cipher(true, salt, MakePassword(client, cid), reinterpret_cast<const unsigned char*>(text),
                         static_cast<int>(length), work);
    if (n < 0) return;
    ASCII_Convert(bufhex, work, n);
    bufhex[2 * n] = '\0';
}

// Decodes under one salt into plain (kWorkSize + kBlock bytes); the plain length or -1.
int DecodeOnce(const unsigned char* salt, const unsigned char* bytes, int count, bool client, unsigned long cid,
               unsigned char* plain) {
    return Cipher(false, salt, MakePassword(client, cid), bytes, count, plain);
}

QVEncStatus Decode(const unsigned char* const (&salts)[2], const char* encoded, char* out, std::size_t outsize,
                   bool client, unsigned long cid) {
    if (out == nullptr || outsize == 0) return QVENC_NO_ROOM;
    out[0] = '\0';
    if (encoded == nullptr) return QVENC_BAD_TEXT;
    const std::size_t digits = strnlen(encoded, QVENC_MAX_HEX + 1);
    if (digits > QVENC_MAX_HEX) return QVENC_BAD_TEXT;
    if (digits == 0 && !client) return QVENC_OK;  // the plain pair encodes the empty text as itself
    unsigned char bytes[kWorkSize];
    int count = 0;
    if (Binary_Convert(encoded, bytes, &count) != 0) return QVENC_BAD_TEXT;
    unsigned char plain[kWorkSize + kBlock];
    for (const unsigned char* salt : salts) {
        const int n = DecodeOnce(salt, bytes, count, client, cid, plain);
        if (n < 0) continue;
        const bool fits = static_cast<std::size_t>(n) < outsize;
        if (fits) {
            std::memcpy(out, plain, static_cast<std::size_t>(n));
            out[n] = '\0';
        }
        OPENSSL_cleanse(plain, sizeof plain);
        return fits ? QVENC_OK : QVENC_NO_ROOM;
    }
    return QVENC_FAILED;
}

int DecodeWorker(const unsigned char* salt, const char* encoded, char* clear, bool client, unsigned long cid) {
    const unsigned char* const salts[2] = {salt, salt};
    // The empty text is no encoded value for the worker, though the public decoders give it back empty.
    if (!client && encoded != nullptr && encoded[0] == '\0') {
        if (clear != nullptr) clear[0] = '\0';
        return 1;
    }
    return Decode(salts, encoded, clear, QVENC_CLEAR_SIZE, client, cid) == QVENC_OK ? 0 : 1;
}

}  // namespace

extern "C" {

void ASCII_Convert(char* hex, const unsigned char* bytes, int count) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (int i = 0; i < count; ++i) {
        hex[2 * i] = kDigits[bytes[i] >> 4];
        hex[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
}

int Binary_Convert(const char* hex, unsigned char* bytes, int* count) {
    int n = 0;
    for (const char* p = hex; *p != '\0'; p += 2, ++n) {
        const int high = HexDigit(p[0]);
        if (high < 0) return -1;
        if (p[1] == '\0') {  // an odd last digit stands alone
            bytes[n++] = static_cast<unsigned char>(high);
            break;
        }
        const int low = HexDigit(p[1]);
        if (low < 0) return -1;
        bytes[n] = static_cast<unsigned char>(high << 4 | low);
    }
    if (count != nullptr) *count = n;
    return 0;
}

QVEncStatus QVDecodeBounded(const char* encoded, char* out, size_t outsize) {
    const unsigned char* const salts[2] = {OwnSalt(), OtherSalt()};
    return Decode(salts, encoded, out, outsize, false, 0);
}

QVEncStatus QVDecodeCBounded(const char* encoded, char* out, size_t outsize, unsigned long cid) {
    // The client-number pair tries the Windows-build salt first in every build.
    const unsigned char* const salts[2] = {_salt_windows, _salt_linux};
    return Decode(salts, encoded, out, outsize, true, cid);
}

void QVEncodeSalt(const unsigned char* salt, const char* strtoencode, char* bufhex) {
    LVRegister(kBanner);
    if (strtoencode != nullptr && strtoencode[0] == '\0') {  // the plain pair keeps the empty text empty
        if (bufhex != nullptr) bufhex[0] = '\0';
        return;
    }
    Encode(salt, strtoencode, bufhex, false, 0);
}

int QVDecodeSalt(const unsigned char* salt, const char* encodedstr, char* clearstr) {
    return DecodeWorker(salt, encodedstr, clearstr, false, 0);
}

void QVEncodeCSalt(const unsigned char* salt, const char* strtoencode, char* bufhex, unsigned long cid) {
    Encode(salt, strtoencode, bufhex, true, cid);
}

int QVDecodeCSalt(const unsigned char* salt, const char* encodedstr, char* clearstr, unsigned long cid) {
    return DecodeWorker(salt, encodedstr, clearstr, true, cid);
}

void QVEncode(const char* strtoencode, char* bufhex) { QVEncodeSalt(OwnSalt(), strtoencode, bufhex); }

void QVEncodeC(const char* strtoencode, char* bufhex, unsigned long cid) {
    QVEncodeCSalt(OwnSalt(), strtoencode, bufhex, cid);
}

void QVDecode(const char* encodedstr, char* clearstr) { QVDecodeBounded(encodedstr, clearstr, QVENC_CLEAR_SIZE); }

void QVDecodeC(const char* encodedstr, char* clearstr, unsigned long cid) {
    QVDecodeCBounded(encodedstr, clearstr, QVENC_CLEAR_SIZE, cid);
}

}  // extern "C"

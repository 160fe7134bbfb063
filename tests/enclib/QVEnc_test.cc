// Value encryption against an independent oracle: key and vector derived here by the
// two-round MD5 rule, the text enciphered with libcrypto's 3DES-CBC directly. Then round
// trips, sizes, both salts, client numbers, the hexadecimal converters and the bounded
// decoders' limits.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "LVersion.h"
#include "QVEncWorkers.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Reads two digits at a time in base 16, so "00ff" gives 0x00 and 0xFF. A last digit without a
// partner is left out, and a pair that does not begin as a number makes std::stoi throw.
Bytes FromHex(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// An MD5 digest is 16 bytes, so the size is set before the call. A failed digest is reported, but
// the test goes on.
Bytes Md5(const Bytes& in) {
    Bytes out(16);
    unsigned int n = 0;
    EXPECT_EQ(EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_md5(), nullptr), 1);
    return out;
}

// The encoded text of `text`, derived and enciphered without the library.
std::string Oracle(const unsigned char* salt, const Bytes& password, const std::string& text) {
    Bytes material;  // D1 || D2, each MD5 applied twice over (previous || password || salt)
    Bytes previous;
    // Two rounds of 16 bytes fill the 32 needed. In the first round previous is empty, so only
    // password and salt are hashed; the second also takes in the first digest.
    while (material.size() < 32) {
        Bytes input = previous;
        input.insert(input.end(), password.begin(), password.end());
        input.insert(input.end(), salt, salt + 8);
        previous = Md5(Md5(input));
        material.insert(material.end(), previous.begin(), previous.end());
    }
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // CBC padding adds 1 to 8 bytes, so 16 spare bytes are enough for any length.
    Bytes out(text.size() + 16);
    int n1 = 0;
    int n2 = 0;
    // Bytes 0 to 23 of the material are the three DES keys and bytes 24 to 31 the initial vector.
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_des_ede3_cbc(), nullptr, material.data(), material.data() + 24), 1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n1, reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size())),
              1);
    // The last call writes the padding block right after the n1 bytes already out. Whole blocks
    // still gain one: 8 bytes of text give 16 bytes, or 32 digits.
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2), 1);
    EVP_CIPHER_CTX_free(ctx);
    std::string hex;
    char pair[3];
    for (int i = 0; i < n1 + n2; ++i) {
        std::snprintf(pair, sizeof pair, "%02X", out[i]);
        hex += pair;
    }
    return hex;
}

Bytes PlainPassword() { return FromHex(QV_ENC_KEY_PLAIN_HEX); }

// The number follows the key bytes as decimal text, with no separator and no terminator: 42 adds
// the two bytes '4' and '2'.
Bytes ClientPassword(unsigned long cid) {
    Bytes p = FromHex(QV_ENC_KEY_CLIENT_HEX);
    const std::string digits = std::to_string(cid);
    p.insert(p.end(), digits.begin(), digits.end());
    return p;
}

// A text of n printable bytes that differs with n.
std::string Text(std::size_t n) {
    std::string t;
    // The remainder is 0 to 94, so the characters run from space to '~' and none is a null that
    // would cut the text short in c_str(). For n = 3 the values 3, 10 and 17 give "#*1".
    for (std::size_t i = 0; i < n; ++i) t += static_cast<char>(' ' + (i * 7 + n) % 95);
    return t;
}

// The result is read up to its terminator, so a text the encoder refuses comes back as an empty
// string.
std::string Encode(const std::string& text) {
    char hex[QVENC_HEX_SIZE];
    QVEncode(text.c_str(), hex);
    return hex;
}

std::string EncodeC(const std::string& text, unsigned long cid) {
    char hex[QVENC_HEX_SIZE];
    QVEncodeC(text.c_str(), hex, cid);
    return hex;
}

std::string Decode(const std::string& hex) {
    char clear[QVENC_CLEAR_SIZE];
    QVDecode(hex.c_str(), clear);
    return clear;
}

// The caller does not say which salt was used and gets no status: a refused text and an encoded
// empty one both come back as "".
std::string DecodeC(const std::string& hex, unsigned long cid) {
    char clear[QVENC_CLEAR_SIZE];
    QVDecodeC(hex.c_str(), clear, cid);
    return clear;
}

TEST(QVEnc, EveryLengthMatchesTheOracleAndComesBack) {
    for (std::size_t n = 0; n <= QVENC_MAX_TEXT; ++n) {
        SCOPED_TRACE(n);
        const std::string text = Text(n);
        // Padding always adds at least one byte, so the block count is n / 8 + 1, each block 16
        // digits: 7 bytes give 16 digits and 8 bytes give 32.
        const std::size_t digits = 16 * (n / 8 + 1);
        const std::string plain = Encode(text);
        // The plain encoder writes an empty text as no digits at all, while the keyed one below
        // still writes a block of padding. The oracle would give that block too, so it is not
        // asked here.
        if (n == 0) {
            EXPECT_EQ(plain, "");
        } else {
            ASSERT_EQ(plain.size(), digits);
            ASSERT_EQ(plain, Oracle(_salt_linux, PlainPassword(), text));
        }
        ASSERT_EQ(Decode(plain), text);

        // A number that changes with the length gives each length its own password.
        const unsigned long cid = 1000 + n;
        const std::string keyed = EncodeC(text, cid);
        ASSERT_EQ(keyed.size(), digits);
        ASSERT_EQ(keyed, Oracle(_salt_linux, ClientPassword(cid), text));
        // The keyed decoder tries the other salt first: see FirstSaltCanWinByChance.
        char clear[QVENC_CLEAR_SIZE];
        ASSERT_EQ(QVDecodeCSalt(_salt_linux, keyed.c_str(), clear, cid), 0);
        ASSERT_EQ(std::string(clear), text);
        // This salt is the one the keyed decoder tries first, so the right run comes before any
        // chance match and DecodeC can be held to the exact text.
        char windows[QVENC_HEX_SIZE];
        QVEncodeCSalt(_salt_windows, text.c_str(), windows, cid);
        ASSERT_EQ(DecodeC(windows, cid), text);
    }
}

TEST(QVEnc, ClientNumbersAsDecimalText) {
    // The last value is the largest unsigned long: 20 digits where the type has 64 bits, the same
    // as 4294967295 where it has 32. A signed conversion in the library would show here as a minus
    // sign or a wrong number.
    for (unsigned long cid : {0UL, 7UL, 4294967295UL, static_cast<unsigned long>(-1)}) {
        SCOPED_TRACE(cid);
        EXPECT_EQ(EncodeC("secret", cid), Oracle(_salt_linux, ClientPassword(cid), "secret"));
    }
}

TEST(QVEnc, EmptyTexts) {
    EXPECT_EQ(Encode(""), "");
    EXPECT_EQ(Decode(""), "");
    // The 16 digits are one enciphered block holding nothing but padding. The keyed decoder has to
    // accept this as well as no digits at all.
    const std::string keyed = EncodeC("", 42);
    EXPECT_EQ(keyed.size(), 16U);
    EXPECT_EQ(DecodeC(keyed, 42), "");
    EXPECT_EQ(DecodeC("", 42), "");
}

TEST(QVEnc, DigitsAreUpperCaseAndLowerCaseIsRead) {
    const std::string hex = Encode("Password1");
    EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    std::string lower = hex;
    for (char& c : lower) c = static_cast<char>(std::tolower(c));
    EXPECT_EQ(Decode(lower), "Password1");
    std::string keyedLower = EncodeC("Password1", 9);
    for (char& c : keyedLower) c = static_cast<char>(std::tolower(c));
    EXPECT_EQ(DecodeC(keyedLower, 9), "Password1");
}

// Key and vector come only from password and salt, with nothing random added, so equal input gives
// equal digits. Another client number, or none, changes the password and with it the output.
TEST(QVEnc, SameInputSameOutput) {
    EXPECT_EQ(Encode("again"), Encode("again"));
    EXPECT_EQ(EncodeC("again", 3), EncodeC("again", 3));
    EXPECT_NE(EncodeC("again", 3), EncodeC("again", 4));
    EXPECT_NE(Encode("again"), EncodeC("again", 3));
}

// Texts written under either build's salt are read by both decoders.
TEST(QVEnc, EitherSaltDecodes) {
    for (const std::string text : {"a", "password", "a longer option value"}) {
        SCOPED_TRACE(text);
        char hex[QVENC_HEX_SIZE];
        QVEncodeSalt(_salt_windows, text.c_str(), hex);
        EXPECT_EQ(std::string(hex), Oracle(_salt_windows, PlainPassword(), text));
        // Decode is not told the salt and has to find it by trial. The texts and the client number
        // are fixed, so a chance match under the wrong salt cannot come and go between runs.
        EXPECT_EQ(Decode(hex), text);
        QVEncodeCSalt(_salt_linux, text.c_str(), hex, 77);
        EXPECT_EQ(DecodeC(hex, 77), text);
        QVEncodeCSalt(_salt_windows, text.c_str(), hex, 77);
        EXPECT_EQ(DecodeC(hex, 77), text);
    }
}

TEST(QVEnc, WorkersReportTheirSalt) {
    char hex[QVENC_HEX_SIZE];
    char clear[QVENC_CLEAR_SIZE];
    QVEncodeSalt(_salt_linux, "worker text", hex);
    EXPECT_EQ(QVDecodeSalt(_salt_linux, hex, clear), 0);
    EXPECT_STREQ(clear, "worker text");
    // A worker returns 1 for no digits, although the bounded decoder reports the same input as
    // QVENC_OK: the empty case is settled outside the workers.
    EXPECT_EQ(QVDecodeSalt(_salt_linux, "", clear), 1);
    EXPECT_STREQ(clear, "");
    QVEncodeCSalt(_salt_windows, "worker text", hex, 5);
    EXPECT_EQ(QVDecodeCSalt(_salt_windows, hex, clear, 5), 0);
    EXPECT_STREQ(clear, "worker text");
    EXPECT_EQ(QVDecodeCSalt(_salt_windows, "0123", clear, 5), 1);  // not whole blocks
}

// The padding check is the only test of the right salt: now and then a text enciphered under
// the salt tried second also ends in a valid padding under the first, and that run stands.
TEST(QVEnc, FirstSaltCanWinByChance) {
    // Deciphering under the wrong salt gives nearly random bytes, and a last byte of 1 alone is
    // valid padding, about once in 256 tries. 5000 texts therefore leave ample room for a hit, and
    // the loop stops at the first.
    int chance = -1;
    for (int i = 0; i < 5000 && chance < 0; ++i) {
        const std::string text = "value " + std::to_string(i);
        char clear[QVENC_CLEAR_SIZE];
        if (QVDecodeCBounded(EncodeC(text, 1).c_str(), clear, sizeof clear, 1) == QVENC_OK && text != clear) chance = i;
    }
    EXPECT_GE(chance, 0);
}

TEST(QVEnc, WrongClientNumberNeverGivesTheText) {
    const std::string text = "client secret";
    const std::string hex = EncodeC(text, 12345);
    for (unsigned long cid = 0; cid < 300; ++cid) {
        if (cid == 12345) continue;
        char clear[QVENC_CLEAR_SIZE];
        const QVEncStatus status = QVDecodeCBounded(hex.c_str(), clear, sizeof clear, cid);
        ASSERT_NE(std::string(clear), text) << cid;
        ASSERT_NE(DecodeC(hex, cid), text) << cid;
        // A wrong number can still end in valid padding and give other bytes with QVENC_OK, so
        // success is not ruled out here. Only a refusal has to leave the buffer empty.
        if (status != QVENC_OK) {
            EXPECT_STREQ(clear, "");
        }
    }
    // Nor does the plain pair read a keyed text.
    EXPECT_NE(Decode(hex), text);
}

// The login field case: 129 bytes of digits in, a 33-byte plain field out.
TEST(QVEnc, BoundedDecoderRefusesWhatDoesNotFit) {
    // The 33 bytes include the terminator, so 32 characters fit and 33 do not. The longest text,
    // 63 characters, makes 16 * (63 / 8 + 1) = 128 digits, just what a 129-byte field holds with
    // its terminator.
    const struct {
        std::size_t length;
        QVEncStatus status;
    } cases[] = {{0, QVENC_OK}, {1, QVENC_OK}, {32, QVENC_OK}, {33, QVENC_NO_ROOM}, {63, QVENC_NO_ROOM}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const std::string text = Text(c.length);
        const std::string hex = Encode(text);
        ASSERT_LE(hex.size(), 128U);
        // The eight bytes beyond the field keep their 'G' unless the decoder writes past the size
        // it was given.
        char field[33 + 8];
        std::memset(field, 'G', sizeof field);
        EXPECT_EQ(QVDecodeBounded(hex.c_str(), field, 33), c.status);
        EXPECT_EQ(std::string(field), c.status == QVENC_OK ? text : "");
        for (std::size_t i = 33; i < sizeof field; ++i) ASSERT_EQ(field[i], 'G');
        EXPECT_EQ(QVDecodeCBounded(EncodeC(text, 8).c_str(), field, 33, 8), c.length == 0 ? QVENC_OK : c.status);
    }
    // With a size of 0 there is no room even for a terminator, so the buffer has to stay
    // untouched. A null output counts as no room, a null input as bad text.
    char out[4] = "abc";
    EXPECT_EQ(QVDecodeBounded("00", out, 0), QVENC_NO_ROOM);
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(QVDecodeBounded("00", nullptr, 10), QVENC_NO_ROOM);
    EXPECT_EQ(QVDecodeBounded(nullptr, out, sizeof out), QVENC_BAD_TEXT);
}

TEST(QVEnc, BadTexts) {
    const std::string longest = Encode(Text(QVENC_MAX_TEXT));
    ASSERT_EQ(longest.size(), 1024U);
    // QVENC_BAD_TEXT stands for digits that cannot be taken in: more than the 1024 of the longest
    // text, or a character that is not hexadecimal. QVENC_FAILED means they were read but did not
    // decipher: 20 digits are 10 bytes, not whole blocks, and the last case is one whole block
    // without valid padding.
    const struct {
        std::string hex;
        QVEncStatus status;
    } cases[] = {
        {longest + "00", QVENC_BAD_TEXT},
        {std::string(5000, 'A'), QVENC_BAD_TEXT},
        {"zz" + longest.substr(2, 30), QVENC_BAD_TEXT},
        {longest.substr(0, 30) + "-", QVENC_BAD_TEXT},
        {longest.substr(0, 17), QVENC_FAILED},  // odd: the last digit alone, not whole blocks
        {longest.substr(0, 20), QVENC_FAILED},
        {"0000000000000000", QVENC_FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex.substr(0, 40));
        // The buffer starts with other text, so an empty result shows that the decoder cleared it.
        char clear[QVENC_CLEAR_SIZE] = "junk";
        EXPECT_EQ(QVDecodeBounded(c.hex.c_str(), clear, sizeof clear), c.status);
        EXPECT_STREQ(clear, "");
        EXPECT_EQ(Decode(c.hex), "");
    }
}

// The public decoders write at most 513 bytes, and nothing at all beyond the first byte for
// a text they refuse.
TEST(QVEnc, PublicDecodersStayInTheirBuffer) {
    const std::string text = Text(QVENC_MAX_TEXT);
    char keyed[QVENC_HEX_SIZE];
    // Written under the salt tried first, so a chance match cannot replace the expected text.
    QVEncodeCSalt(_salt_windows, text.c_str(), keyed, 1);
    for (bool plain : {true, false}) {
        char out[QVENC_CLEAR_SIZE + 64];
        std::memset(out, 'G', sizeof out);
        if (plain) {
            QVDecode(Encode(text).c_str(), out);
        } else {
            QVDecodeC(keyed, out, 1);
        }
        EXPECT_EQ(std::string(out), text);
        for (std::size_t i = QVENC_CLEAR_SIZE; i < sizeof out; ++i) ASSERT_EQ(out[i], 'G');
    }
    char out[8];
    std::memset(out, 'G', sizeof out);
    // 3000 digits are over the limit and have to be refused before anything is deciphered into
    // these eight bytes.
    QVDecode(std::string(3000, 'A').c_str(), out);
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(out[1], 'G');
}

TEST(QVEnc, TooLongTextIsNotEncoded) {
    char hex[QVENC_HEX_SIZE + 64];
    std::memset(hex, 'G', sizeof hex);
    // One character over the limit is refused outright and not shortened. The last check shows
    // that only the terminator is written.
    QVEncode(Text(QVENC_MAX_TEXT + 1).c_str(), hex);
    EXPECT_STREQ(hex, "");
    QVEncodeC(Text(600).c_str(), hex, 1);
    EXPECT_STREQ(hex, "");
    EXPECT_EQ(hex[1], 'G');
}

TEST(QVEnc, Converters) {
    const struct {
        const char* hex;
        int result;
        Bytes bytes;
    } cases[] = {
        {"", 0, {}},
        {"00ff", 0, {0x00, 0xFF}},
        {"0aFf7B", 0, {0x0A, 0xFF, 0x7B}},
        {"ABC", 0, {0xAB, 0x0C}},  // an odd last digit alone
        {"A", 0, {0x0A}},
        {"zz", -1, {}},
        {"0g", -1, {}},
        {"12 3", -1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        unsigned char bytes[8] = {};
        // No conversion gives a count of -5, so one that succeeds without setting it is caught.
        int count = -5;
        ASSERT_EQ(Binary_Convert(c.hex, bytes, &count), c.result);
        if (c.result == 0) {
            EXPECT_EQ(Bytes(bytes, bytes + count), c.bytes);
        }
    }
    const unsigned char bytes[] = {0x00, 0x9A, 0xFF, 0x10};
    // Four bytes make eight digits; the ninth character shows whether anything is written after
    // them.
    char hex[10];
    std::memset(hex, 'G', sizeof hex);
    ASCII_Convert(hex, bytes, 4);
    EXPECT_EQ(std::string(hex, 9), "009AFF10G");  // no terminator written
}

TEST(QVEnc, EncodeRegistersTheBanner) {
    // The temporary buffer lives until the end of this statement, long enough for the 16 digits
    // and terminator of "x". Encoding here first lets the test pass when run alone.
    QVEncode("x", std::string(64, ' ').data());
    bool found = false;
    for (char** slot = LVRegister(nullptr); *slot != nullptr; ++slot)
        found = found || std::string(*slot) == "#@Drox Spa:-)@#-LIB.enclib.V.2.1.3.Develop.0.Date.14/12/2026";
    EXPECT_TRUE(found);
}

}  // namespace

// Contexts, field masks, key values and time stamps, over test classes joined into the API
// dictionary.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "GatewayStub.h"
#include "QVApi.h"
#include "QVApiInternal.h"

namespace {

// Checks the parts of the API that work on classes described at run time: attribute contexts,
// field masks and key values, and also time stamps. The class text here is parsed and merged into
// the module's dictionary once, before the first fixture test, and the later tests reach the
// classes by number. TQuote repeats class 9203 as a C++ struct, so its offsets and raw bytes can
// be compared with what the library computes. Field positions found by the walk are also the bit
// numbers of the masks. The time stamp tests need no dictionary and run outside the fixture.
const char kClasses[] = R"(
STRUCT TBid 9201
  DOUBLE Price
  LONG Qty
ENDSTRUCT
STRUCT TLvl 9202
  DOUBLE P
  LONG Q
ENDSTRUCT
STRUCT TQuote 9203
  STRING Code[12]
  TBid Bid
  BYTE Flags[4]
  TLvl Lvl[3]
ENDSTRUCT
KEY TQuote k 1 KEYUNIQUE
  Code KEYTYPE(STRING,KEYA)
  Bid.Qty KEYTYPE(LONG,KEYA)
  Lvl[0].Q KEYTYPE(LONG,KEYA)
ENDKEY
STRUCT TWide 9204
  LONG v[300]
ENDSTRUCT
STRUCT TLongKey 9205
  STRING a[200]
  STRING b[200]
ENDSTRUCT
KEY TLongKey k 1 KEYUNIQUE
  a KEYTYPE(STRING,KEYA)
  b KEYTYPE(STRING,KEYA)
ENDKEY
)";

// A STRING of n characters keeps n + 1 bytes.
struct TQuote {
    // With 8-byte longs the layout is Code at 0, Bid at 16 after 3 bytes of padding, Flags at 32,
    // Lvl at 40, 88 bytes in all. A change here must be made in the class text too.
    char Code[13];
    struct {
        double Price;
        long Qty;
    } Bid;
    unsigned char Flags[4];
    struct {
        double P;
        long Q;
    } Lvl[3];
};

class QVContextMask : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(QVInitExt(nullptr, nullptr), 0);
        // The parser takes a writable buffer, so it gets a copy of the constant text.
        std::string text(kClasses);
        ParseErrorRec err{};
        SkeletonPtr sk = QVParseD(text.data(), 1, nullptr, nullptr, &err);
        ASSERT_NE(sk, nullptr) << err.error << " line " << err.lineNum;
        ASSERT_EQ(QVExtendClass(sk), 0);
        ObjPtr quote = SKFindObj(GetModuleSkel(), nullptr, 9203);
        ASSERT_NE(quote, nullptr);
        // Key values are built from the raw bytes of a TQuote, so a size that differs from the
        // dictionary's would make the later tests read the wrong places.
        ASSERT_EQ(quote->ObjSize, sizeof(TQuote));
    }
};

/* ---- Contexts ---- */

TEST_F(QVContextMask, ContextEntries) {
    QVContext ctx = QVCreateContext();
    ASSERT_NE(ctx, nullptr);
    char* value = nullptr;
    EXPECT_EQ(QVGetContextAttribute(ctx, 5, &value), -1);
    EXPECT_EQ(QVSetContextAttribute(ctx, 5, const_cast<char*>("3")), 0);
    // A null value still makes an entry: the attribute is found at index 1 with a null value,
    // unlike a missing one, which gives -1.
    EXPECT_EQ(QVSetContextAttribute(ctx, 1, nullptr), 0);
    EXPECT_EQ(QVSetContextAttribute(ctx, 111, const_cast<char*>("host2")), 0);
    // Setting 5 again replaces the value in place, so it stays at index 0 and the later entries
    // keep indexes 1 and 2.
    EXPECT_EQ(QVSetContextAttribute(ctx, 5, const_cast<char*>("7")), 0);
    const struct {
        long attribute;
        long index;
        const char* value;  // null: the entry's value is null
    } rows[] = {{5, 0, "7"}, {1, 1, nullptr}, {111, 2, "host2"}};
    for (const auto& r : rows) {
        // The sentinel proves that a null value is really written to the caller's pointer and not
        // just left over.
        value = const_cast<char*>("sentinel");
        EXPECT_EQ(QVGetContextAttribute(ctx, r.attribute, &value), r.index) << r.attribute;
        if (r.value == nullptr) {
            EXPECT_EQ(value, nullptr);
        } else {
            EXPECT_STREQ(value, r.value);
        }
    }
    EXPECT_EQ(QVDeleteAttributeFromContext(ctx, 111), 0);
    EXPECT_EQ(QVGetContextAttribute(ctx, 111, &value), -1);
    // The deleted entry keeps its place and value under the number 0.
    EXPECT_EQ(QVGetContextAttribute(ctx, 0, &value), 2);
    EXPECT_STREQ(value, "host2");
    QVContext copy = QVCopyContext(ctx);
    ASSERT_NE(copy, nullptr);
    // The copy takes over the deleted entry as well, so the indexes match those of the source.
    EXPECT_EQ(QVGetContextAttribute(copy, 0, &value), 2);
    EXPECT_STREQ(value, "host2");
    EXPECT_EQ(QVGetContextAttribute(copy, 5, &value), 0);
    EXPECT_STREQ(value, "7");
    // The value pointer may be null when just the index is wanted.
    EXPECT_EQ(QVGetContextAttribute(copy, 1, nullptr), 1);
    QVDestroyContext(ctx);
    // The copy owns its own values.
    EXPECT_EQ(QVGetContextAttribute(copy, 5, &value), 0);
    EXPECT_STREQ(value, "7");
    QVDestroyContext(copy);
}

TEST_F(QVContextMask, NullContexts) {
    char* value = nullptr;
    EXPECT_EQ(QVSetContextAttribute(nullptr, 5, const_cast<char*>("1")), QVInvalidArgument);
    EXPECT_EQ(QVGetContextAttribute(nullptr, 5, &value), -1);
    EXPECT_EQ(QVCopyContext(nullptr), nullptr);
    EXPECT_EQ(QVDeleteAttributeFromContext(nullptr, 5), 0);
    QVDestroyContext(nullptr);
    QVContext empty = QVCreateContext();
    QVContext copy = QVCopyContext(empty);
    ASSERT_NE(copy, nullptr);
    // Number 0 is found only where a deleted entry exists; an empty context has none.
    EXPECT_EQ(QVGetContextAttribute(copy, 0, nullptr), -1);
    QVDestroyContext(empty);
    QVDestroyContext(copy);
}

/* ---- Masks ---- */

struct Position {
    std::string path;
    unsigned long offset, len;
};

int CollectPosition(const char* path, unsigned long offset, unsigned long len, FieldPtr, ObjPtr, void* ud) {
    // The path is copied into a string, so the list does not depend on how long the walker's
    // buffer lives.
    static_cast<std::vector<Position>*>(ud)->push_back({path, offset, len});
    return 0;
}

TEST_F(QVContextMask, TheWalkGivesEveryPositionDepthFirst) {
    std::vector<Position> got;
    EXPECT_EQ(MySKScanField(GetModuleSkel(), SKFindObj(GetModuleSkel(), nullptr, 9203), CollectPosition, &got), 0);
    // An array of structs gives one position per member of each element, while Code and Flags
    // count as one position each. The index in this list is the field's bit number in a mask.
    const std::vector<Position> want = {
        {"Code", offsetof(TQuote, Code), 13},          {"Bid.Price", offsetof(TQuote, Bid.Price), 8},
        {"Bid.Qty", offsetof(TQuote, Bid.Qty), 8},     {"Flags", offsetof(TQuote, Flags), 4},
        {"Lvl[0].P", offsetof(TQuote, Lvl[0].P), 8},   {"Lvl[0].Q", offsetof(TQuote, Lvl[0].Q), 8},
        {"Lvl[1].P", offsetof(TQuote, Lvl[1].P), 8},   {"Lvl[1].Q", offsetof(TQuote, Lvl[1].Q), 8},
        {"Lvl[2].P", offsetof(TQuote, Lvl[2].P), 8},   {"Lvl[2].Q", offsetof(TQuote, Lvl[2].Q), 8},
    };
    // This must stop the test, because the loop below indexes got by the size of want.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(got[i].path, want[i].path) << i;
        EXPECT_EQ(got[i].offset, want[i].offset) << want[i].path;
        EXPECT_EQ(got[i].len, want[i].len) << want[i].path;
    }
    EXPECT_EQ(MySKScanField(nullptr, nullptr, CollectPosition, &got), 1);
    EXPECT_EQ(MySKScanField(GetModuleSkel(), nullptr, nullptr, nullptr), 1);
}

TEST_F(QVContextMask, MaskGoldenTable) {
    // Adding a field clears its bit: position n is bit n % 8 of byte n / 8. Lvl[2].Q is position
    // 9, so bit 1 of byte 1 goes and 0xFD is left; Lvl[1].Q is position 7 and leaves 0x7F in byte
    // 0. Names are case-sensitive and must name a whole position, so the struct Bid and the
    // element Flags[2] are refused, and a refusal leaves all 32 bytes at 0xFF.
    const struct {
        const char* field;
        long rc;
        int byte;
        unsigned char value;  // the byte after the call, the others staying 0xFF
    } rows[] = {
        {"Lvl[1].Q", 0, 0, 0x7F},  {"Lvl[2].Q", 0, 1, 0xFD}, {"Code", 0, 0, 0xFE},  {"Flags", 0, 0, 0xF7},
        {"Bid.Qty", 0, 0, 0xFB},   {"Flags[2]", QVInvalidArgument, 0, 0xFF},        {"Bid", QVInvalidArgument, 0, 0xFF},
        {"lvl[1].q", QVInvalidArgument, 0, 0xFF},  {"Lvl[3].Q", QVInvalidArgument, 0, 0xFF},
        {"", QVInvalidArgument, 0, 0xFF},          {nullptr, QVInvalidArgument, 0, 0xFF},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.field != nullptr ? r.field : "(null)");
        // Each row needs a new mask, or the bits cleared by earlier rows would show in the byte
        // check.
        QVMask m = QVCreateMask(9203);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(GetMaskClassID(m), 9203u);
        EXPECT_EQ(QVAddFieldToMask(m, const_cast<char*>(r.field)), r.rc);
        // The same field twice changes nothing more.
        EXPECT_EQ(QVAddFieldToMask(m, const_cast<char*>(r.field)), r.rc);
        const unsigned char* bits = GetMaskArray(m);
        for (int b = 0; b < 32; b++) EXPECT_EQ(bits[b], b == r.byte ? r.value : 0xFF) << "byte " << b;
        QVDestroyMask(m);
    }
}

TEST_F(QVContextMask, MaskOfAClassWithMorePositionsThanBits) {
    QVMask m = QVCreateMask(9204);
    ASSERT_NE(m, nullptr);
    // A mask has 32 bytes, or 256 bits. Element 255 takes the last one, bit 7 of byte 31.
    EXPECT_EQ(QVAddFieldToMask(m, const_cast<char*>("v[255]")), 0);
    EXPECT_EQ(GetMaskArray(m)[31], 0x7F);
    // Elements 256 and 299 exist in the class but have no bit, and 300 does not exist; the caller
    // gets the same error for each.
    EXPECT_EQ(QVAddFieldToMask(m, const_cast<char*>("v[256]")), QVInvalidArgument);
    EXPECT_EQ(QVAddFieldToMask(m, const_cast<char*>("v[299]")), QVInvalidArgument);
    EXPECT_EQ(QVAddFieldToMask(m, const_cast<char*>("v[300]")), QVInvalidArgument);
    QVDestroyMask(m);
}

TEST_F(QVContextMask, MaskArguments) {
    EXPECT_EQ(QVCreateMask(424242), nullptr);
    EXPECT_EQ(QVAddFieldToMask(nullptr, const_cast<char*>("Code")), QVInvalidArgument);
    // A null mask reads as class 0 without a bit array, and destroying one is allowed.
    EXPECT_EQ(GetMaskClassID(nullptr), 0u);
    EXPECT_EQ(GetMaskArray(nullptr), nullptr);
    QVDestroyMask(nullptr);
}

/* ---- Key values ---- */

TQuote Quote() {
    TQuote q{};
    // Eleven characters and the terminator fill 12 of the 13 bytes; the last stays zero from the
    // initialisation.
    std::strcpy(q.Code, "ABCDEFGHIJK");
    // The eight bytes all differ, so a shifted or shortened copy fails the comparison.
    q.Bid.Qty = 0x1122334455667788L;
    q.Lvl[0].Q = 42;
    return q;
}

TEST_F(QVContextMask, KeyValuesTakeTheFirstSegmentsAsked) {
    TQuote q = Quote();
    const struct {
        long numFields;
        long len;
    } rows[] = {{1, 13}, {2, 21}, {0, 29}, {3, 29}, {5, 29}, {-1, 29}};
    // Segments are packed without the struct's padding: 13 bytes of Code, then 8 of Bid.Qty make
    // 21, then 8 of Lvl[0].Q make 29. Zero, a negative count or one above the three segments takes
    // the whole key.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.numFields);
        QVKeyValue kv;
        // The buffer starts dirty, so the zero check at the end of the loop shows that the call
        // itself cleared the tail.
        std::memset(&kv, 0x5A, sizeof kv);
        ASSERT_EQ(QVMakeKeyValue(9203, &q, 1, r.numFields, &kv), 0);
        ASSERT_EQ(kv.len, r.len);
        EXPECT_EQ(std::memcmp(kv.buffer, q.Code, 13), 0);
        if (r.len >= 21) {
            EXPECT_EQ(std::memcmp(kv.buffer + 13, &q.Bid.Qty, 8), 0);
        }
        if (r.len >= 29) {
            EXPECT_EQ(std::memcmp(kv.buffer + 21, &q.Lvl[0].Q, 8), 0);
        }
        for (size_t i = static_cast<size_t>(r.len); i < sizeof kv.buffer; i++) ASSERT_EQ(kv.buffer[i], 0) << i;
    }
}

TEST_F(QVContextMask, KeyValueRefusals) {
    TQuote q = Quote();
    QVKeyValue kv{};
    EXPECT_EQ(QVMakeKeyValue(424242, &q, 1, 0, &kv), QVInvalidClassIDError);
    // The class has one key, number 1.
    EXPECT_EQ(QVMakeKeyValue(9203, &q, 2, 0, &kv), QVInternalError);
    EXPECT_EQ(QVMakeKeyValue(9203, nullptr, 1, 0, &kv), QVInvalidArgument);
    EXPECT_EQ(QVMakeKeyValue(9203, &q, 1, 0, nullptr), QVInvalidArgument);
    // A key of 402 bytes has no representation in 256.
    std::vector<char> wide(402, 'w');
    std::memset(&kv, 0x5A, sizeof kv);
    EXPECT_EQ(QVMakeKeyValue(9205, wide.data(), 1, 0, &kv), QVInternalError);
    // A failed build resets the length, which the fill above had made non-zero.
    EXPECT_EQ(kv.len, 0);
    // Its first segment alone fits.
    EXPECT_EQ(QVMakeKeyValue(9205, wide.data(), 1, 1, &kv), 0);
    // The segment's length is its declared size, 200 + 1: the source holds no terminator and 201
    // bytes are still taken.
    EXPECT_EQ(kv.len, 201);
}

TEST_F(QVContextMask, KeyWireFormNeverExceedsItsDestination) {
    TQuote q = Quote();
    QVKeyValue kv{};
    ASSERT_EQ(QVMakeKeyValue(9203, &q, 1, 0, &kv), 0);
    char net[1024];
    unsigned long len = 0;
    // The first conversion has ample room and gives the real length, from which the tight buffers
    // below are sized.
    ASSERT_EQ(KeyValueToNetFormat(9203, 1, &kv, net, sizeof net, &len), 0);
    ASSERT_GT(len, 0u);
    // The eight extra bytes are guards: the call is told of len bytes only, so a write past them
    // would change a '#'.
    std::vector<char> exact(len + 8, '#');
    unsigned long len2 = 0;
    EXPECT_EQ(KeyValueToNetFormat(9203, 1, &kv, exact.data(), len, &len2), 0);
    EXPECT_EQ(len2, len);
    EXPECT_EQ(std::memcmp(exact.data(), net, len), 0);
    for (size_t i = len; i < exact.size(); i++) EXPECT_EQ(exact[i], '#');
    std::vector<char> small(len, '#');
    len2 = 77;
    // One byte too few must fail without touching the byte beyond the stated size and without
    // setting the output length, which keeps its 77.
    EXPECT_LT(KeyValueToNetFormat(9203, 1, &kv, small.data(), len - 1, &len2), 0);
    EXPECT_EQ(small[len - 1], '#');
    EXPECT_EQ(len2, 77u);
    QVKeyValue empty{};
    EXPECT_LT(KeyValueToNetFormat(9203, 1, &empty, net, sizeof net, &len), 0);
    EXPECT_LT(KeyValueToNetFormat(9203, 9, &kv, net, sizeof net, &len), 0);
    QVKeyValue bogus{};
    // A length far beyond the key buffer must be refused, as must the zero length and the unknown
    // key number above.
    bogus.len = 100000;
    EXPECT_LT(KeyValueToNetFormat(9203, 1, &bogus, net, sizeof net, &len), 0);
}

/* ---- Time stamps ---- */

TEST(QVTimeStamps, CompareTable) {
    // The first word decides and the second breaks ties. Words compare as unsigned: all ones is
    // greater than 1, where a signed comparison would make it -1 and smaller.
    const struct {
        unsigned long a[2], b[2];
        int want;
    } rows[] = {
        {{5, 9}, {5, 10}, -1}, {{6, 0}, {5, 10}, 1}, {{5, 10}, {5, 10}, 0},
        {{0xFFFFFFFFFFFFFFFFul, 0}, {1, 0}, 1}, {{1, 0xFFFFFFFFFFFFFFFFul}, {1, 1}, 1}, {{0, 0}, {0, 1}, -1},
    };
    for (const auto& r : rows) {
        unsigned long a[2] = {r.a[0], r.a[1]}, b[2] = {r.b[0], r.b[1]};
        EXPECT_EQ(QVCompareTS(a, b), r.want);
        // Swapping the arguments must flip the sign, and equal stamps stay 0.
        EXPECT_EQ(QVCompareTS(b, a), -r.want);
    }
}

TEST(QVTimeStamps, ElapsedTimeOfDay) {
    // The digits read as hours, minutes, seconds and four decimals of a second. From 09:59:59 to
    // 10:00:00 is one second, or 10000 units, whereas plain subtraction would give 40410000.
    EXPECT_EQ(QVSKDiffETimeDM(959590000, 1000000000), 10000);
    EXPECT_EQ(QVSKDiffETimeDM(1000000000, 959590000), -10000);
    const unsigned long now = QVSKGetETimeNow();
    // In the same digits 24:00:00 is 2400000000, which a time of day stays below.
    EXPECT_LT(now, 2400000000ul);
}

}  // namespace

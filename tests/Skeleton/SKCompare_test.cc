// Key order: the comparison table, key/key, key/record and record/record comparison, edge keys
// and key values built from arguments.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "SKField.h"
#include "SKFixture.h"

using namespace qvtest;

namespace {

// Keys are handed out by value here: the comparison functions need only the segment list.
struct TestKey {
    // key.Segs points into this vector, so it must not grow after construction, and a copied
    // TestKey would still point at the segments of the object it was copied from.
    std::vector<SegmentDesc> segs;
    KeyDesc key{};
    explicit TestKey(std::vector<SegSpec> specs) {
        for (const SegSpec& s : specs) segs.push_back(SegmentDesc{s.type, s.offset, s.len});
        key.NumSegs = segs.size();
        // Taken only after the loop has added every segment, because a growing vector may move its
        // storage and leave an earlier pointer dangling.
        key.Segs = segs.data();
        // The key size is the sum of the segment lengths and ignores their offsets: segments at
        // record offsets 0, 8 and 16 with lengths 4, 8 and 8 give 20, since a key value packs them
        // without gaps.
        for (const SegmentDesc& s : segs) key.KeySize += s.Len;
        key.Type = 1;
    }
    KeyPtr get() { return &key; }
};

// Turns trailing arguments into the va_list that SKVaList2Key reads. They arrive after the usual
// promotions, so a short is passed as int and a float as double. A numseg of -1 asks for all
// segments.
char* VaKey(KeyPtr k, char* key, int numseg, int* reallen, ...) {
    va_list ap;
    va_start(ap, reallen);
    char* r = SKVaList2Key(k, key, numseg, reallen, ap);
    va_end(ap);
    return r;
}

// Runs first in the process: the running offset of SKArg2Key starts at 0, so a first call for
// segment 1 places its value at offset 0.
TEST(ArgKey, FirstCallForALaterSegmentStartsAtZero) {
    // gtest groups tests by suite, so the other ArgKey tests run right after this one although
    // they stand at the end of the file. Shuffling the tests would let another call move the
    // running offset first.
    TestKey k({Seg(TypeINT, 0, 4), Seg(TypeINT, 4, 4)});
    char key[8];
    std::memset(key, 0x55, sizeof key);
    ASSERT_EQ(SKArg2Key(k.get(), key, 1, nullptr, 77), key);
    int v;
    std::memcpy(&v, key, 4);
    EXPECT_EQ(v, 77);
    EXPECT_EQ(static_cast<unsigned char>(key[4]), 0x55);  // bytes no call writes are not cleared
}

// ---------------------------------------------------------------- the table

template <typename T>
std::vector<unsigned char> Bytes(T v) {
    // Holds the value as it lies in memory, in the byte order of the host, which is the form the
    // comparison and edge functions read.
    std::vector<unsigned char> b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

struct RowCase {
    PrimitiveType type;
    std::vector<unsigned char> low, high;  // low orders below high
    // What edgfun must write for edge 0 and edge 1. All four vectors of a row have the same
    // length, because the size of low is passed as the length for each of them.
    std::vector<unsigned char> least, greatest;
};

TEST(CompArray, EveryRowOrdersAndBounds) {
    // Several pairs straddle the sign bit to tell signed from unsigned rows: 3 against 0x80000000
    // would come out reversed if the UINT row read its values as signed. The untyped rows pair
    // bytes in memory order instead.
    const RowCase cases[] = {
        {TypeINT, Bytes(-5), Bytes(3), Bytes(INT_MIN), Bytes(INT_MAX)},
        {TypeUINT, Bytes(3u), Bytes(0x80000000u), Bytes(0u), Bytes(UINT_MAX)},
        {TypeSHORT, Bytes<short>(-1), Bytes<short>(1), Bytes<short>(SHRT_MIN), Bytes<short>(SHRT_MAX)},
        {TypeUSHORT, Bytes<unsigned short>(1), Bytes<unsigned short>(0x8000), Bytes<unsigned short>(0),
         Bytes<unsigned short>(USHRT_MAX)},
        {TypeLONG, Bytes(-1L), Bytes(1L), Bytes(LONG_MIN), Bytes(LONG_MAX)},
        {TypeULONG, Bytes(1UL), Bytes(ULONG_MAX / 2 + 1), Bytes(0UL), Bytes(ULONG_MAX)},  // the top bit
        {TypeFLOAT, Bytes(-0.5f), Bytes(0.25f), Bytes(-FLT_MAX), Bytes(FLT_MAX)},
        {TypeDOUBLE, Bytes(-1e300), Bytes(-1e-300), Bytes(-DBL_MAX), Bytes(DBL_MAX)},
        {TypeBYTE, {0x7F}, {0x80}, {0x00}, {0xFF}},
        {TypeCHAR, {0x80}, {0x7F}, {0x80}, {0x7F}},  // signed: -128 below 127
        {TypeUCHAR, {0x01}, {0xFE}, {0x00}, {0xFF}},
        {TypeBOOLEAN, {0x00}, {0x01}, {0x00}, {0xFF}},
        {TypeDATE, Bytes(1UL), Bytes(~0UL), Bytes(0UL), Bytes(ULONG_MAX)},
        {TypeTIME, Bytes(1UL), Bytes(2UL), Bytes(0UL), Bytes(ULONG_MAX)},
        {TypeTDATE, Bytes(1UL), Bytes(2UL), Bytes(0UL), Bytes(ULONG_MAX)},
        {TypeLTIME, Bytes(1UL), Bytes(2UL), Bytes(0UL), Bytes(ULONG_MAX)},
        {TypeLDATE, Bytes(20231231UL), Bytes(20240101UL), Bytes(0UL), Bytes(ULONG_MAX)},
        {TypeMTIME, Bytes(1UL), Bytes(2UL), Bytes(0UL), Bytes(ULONG_MAX)},
        {TypeDTIME, Bytes(1UL), Bytes(2UL), Bytes(0UL), Bytes(ULONG_MAX)},
        {TypeLONG_LONG, Bytes(LLONG_MIN + 1), Bytes(0LL), Bytes(LLONG_MIN), Bytes(LLONG_MAX)},
        {TypeULONG_LONG, Bytes(1ULL), Bytes(~1ULL), Bytes(0ULL), Bytes(ULLONG_MAX)},
        {TypeSTRING, {'a', 'b', 0}, {'a', 'c', 0}, {0, 0, 0}, {0xFF, 0xFF, 0xFF}},
        {TypeNONE, {0x01, 0x02}, {0x01, 0xF0}, {0, 0}, {0xFF, 0xFF}},
        {TypePOINTER, {0x01, 0x02}, {0x02, 0x00}, {0, 0}, {0xFF, 0xFF}},
        {TypeDECNUM, {0x00, 0x09}, {0x01, 0x00}, {0, 0}, {0xFF, 0xFF}},
    };
    for (const RowCase& c : cases) {
        SCOPED_TRACE(AS[c.type].typeName);
        const SKCompareRec& row = SKCompArray[c.type];
        // a2 has equal content at another address, so the 0 expected below has to come from the
        // bytes. The results are exactly -1, 0 or 1, not a raw difference of the kind memcmp may
        // return.
        std::vector<unsigned char> a = c.low, b = c.high, a2 = c.low;
        unsigned long len = a.size();
        EXPECT_EQ(row.cmpfun(a.data(), b.data(), len), -1);
        EXPECT_EQ(row.cmpfun(b.data(), a.data(), len), 1);
        EXPECT_EQ(row.cmpfun(a.data(), a2.data(), len), 0);

        // The fill differs from both edges in every row, so a byte the edge function fails to
        // write shows up in the comparison.
        std::vector<unsigned char> edge(len, 0x5A);
        row.edgfun(edge.data(), len, 1);
        EXPECT_EQ(edge, c.greatest);
        row.edgfun(edge.data(), len, 0);
        EXPECT_EQ(edge, c.least);
        // edge holds the least value here. It equals low only in rows whose low is already the
        // minimum, such as CHAR with 0x80 or BOOLEAN with 0x00; in the others it sorts below.
        EXPECT_EQ(row.cmpfun(edge.data(), a.data(), len), c.least == c.low ? 0 : -1);

        // A one-segment key of the type orders by the same row, inverted when descending.
        TestKey asc({Seg(c.type, 0, len)}), desc({Seg(c.type, 0, len, true)});
        EXPECT_EQ(SKCmpKeyKey(asc.get(), static_cast<long>(len), a.data(), b.data()), -1);
        EXPECT_EQ(SKCmpKeyKey(asc.get(), static_cast<long>(len), b.data(), a.data()), 1);
        EXPECT_EQ(SKCmpKeyKey(asc.get(), static_cast<long>(len), a.data(), a2.data()), 0);
        EXPECT_EQ(SKCmpKeyKey(desc.get(), static_cast<long>(len), a.data(), b.data()), 1);
        ObjDesc obj{};
        // High against low gives 1, and the descending segment turns that into -1. The segment
        // lies at offset 0, so the bare value buffers can stand in for whole records.
        EXPECT_EQ(SKCmpRecRec(&obj, desc.get(), b.data(), a.data()), -1);
    }
}

TEST(CompArray, NotANumberOrdersBelowInEitherOrder) {
    // Equality, less-than and greater-than are all false for a NaN, so the result is the row's
    // fallback of -1, even for a NaN against itself. Swapping the operands does not flip the sign,
    // so such values have no consistent place in an order.
    double nan = std::numeric_limits<double>::quiet_NaN(), one = 1.0;
    EXPECT_EQ(SKCompArray[TypeDOUBLE].cmpfun(&nan, &one, 8), -1);
    EXPECT_EQ(SKCompArray[TypeDOUBLE].cmpfun(&one, &nan, 8), -1);
    EXPECT_EQ(SKCompArray[TypeDOUBLE].cmpfun(&nan, &nan, 8), -1);
    float fnan = std::numeric_limits<float>::quiet_NaN(), fone = 1.0f;
    EXPECT_EQ(SKCompArray[TypeFLOAT].cmpfun(&fnan, &fone, 4), -1);
    EXPECT_EQ(SKCompArray[TypeFLOAT].cmpfun(&fone, &fnan, 4), -1);
    // The two zeros differ in their sign bit yet are equal, which a comparison by memory would
    // miss.
    double pz = 0.0, nz = -0.0;
    EXPECT_EQ(SKCompArray[TypeDOUBLE].cmpfun(&pz, &nz, 8), 0);
}

TEST(CompArray, TextComparesTheGivenLengthOnly) {
    const SKCompareRec& text = SKCompArray[TypeSTRING];
    // The texts differ only at index 3, so length 3 sees "abc" twice and length 4 reaches X
    // against Y.
    char a[] = "abcX", b[] = "abcY";
    EXPECT_EQ(text.cmpfun(a, b, 3), 0);
    EXPECT_EQ(text.cmpfun(a, b, 4), -1);
    EXPECT_EQ(text.cmpfun(a, b, 0), 0);
    // Bytes after the terminator count too.
    char c[4] = {'a', 0, 'x', 0}, d[4] = {'a', 0, 'y', 0};
    // A comparison that stops at the terminator, like strncmp, would return 0 here. Stored text
    // therefore needs a defined tail, not just a terminator.
    EXPECT_EQ(text.cmpfun(c, d, 4), -1);
}

TEST(CompArray, DoubleLeastEdgeIsBelowEveryFiniteValue) {
    double least;
    SKCompArray[TypeDOUBLE].edgfun(&least, 8, 0);
    // This is -DBL_MAX. DBL_MIN would be wrong as a lower bound, since it is the smallest positive
    // normal value and lies above every negative number.
    EXPECT_EQ(least, -1.7976931348623157e308);
    // Doubles of this size are about 2e292 apart, and 1e292 is just over half of that, so the
    // first sum rounds to the direct neighbour of -DBL_MAX. A smaller addend would round back to
    // the edge itself and compare equal.
    for (double v : {-DBL_MAX + 1e292, -1.0, -DBL_MIN, 0.0, 1.0, DBL_MAX}) {
        SCOPED_TRACE(v);
        EXPECT_EQ(SKCompArray[TypeDOUBLE].cmpfun(&least, &v, 8), -1);
    }
}

// ---------------------------------------------------------------- key order

#pragma pack(push, 1)
struct Key3 {  // INT ascending, STRING[8] descending, DOUBLE ascending
    int a;
    char s[8];
    // Starts at byte 12 because of the packing. With default alignment it would usually move to
    // 16, and the struct would no longer match the 20-byte key value.
    double d;
};
#pragma pack(pop)

Key3 K3(int a, const char* s, double d) {
    // The zeroed tail counts: text compares all 8 bytes, so without it two keys built from "aa"
    // could differ in leftover bytes.
    Key3 k{};
    k.a = a;
    std::memcpy(k.s, s, strnlen(s, sizeof k.s));  // no terminator when the text fills it
    k.d = d;
    return k;
}

TEST(KeyOrder, SegmentsInOrderWithDirections) {
    // The offsets 0, 8 and 16 are places in a record. A key value is walked by lengths alone, with
    // its segments at 0, 4 and 12.
    TestKey k({Seg(TypeINT, 0, 4), Seg(TypeSTRING, 8, 8, true), Seg(TypeDOUBLE, 16, 8)});
    ASSERT_EQ(k.key.KeySize, sizeof(Key3));
    struct Case {
        Key3 a, b;
        int expect;
    };
    const Case cases[] = {
        {K3(1, "zz", 9.0), K3(2, "aa", 0.0), -1},  // the first segment decides
        {K3(2, "aa", 0.0), K3(1, "zz", 9.0), 1},
        {K3(1, "aa", 0.0), K3(1, "bb", 0.0), 1},   // descending text: inverted
        {K3(1, "bb", 0.0), K3(1, "aa", 0.0), -1},
        {K3(1, "aa", 1.0), K3(1, "aa", 2.0), -1},
        {K3(1, "aa", 2.0), K3(1, "aa", 2.0), 0},
        {K3(-1, "aa", 2.0), K3(1, "aa", 2.0), -1},  // signed
        {K3(1, "aa", std::nan("")), K3(1, "aa", 2.0), -1},
        {K3(1, "aa", 2.0), K3(1, "aa", std::nan("")), -1},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        Key3 a = cases[i].a, b = cases[i].b;
        EXPECT_EQ(SKCmpKeyKey(k.get(), sizeof(Key3), &a, &b), cases[i].expect);
    }
    // With the first segment descending the result is negated.
    TestKey desc({Seg(TypeINT, 0, 4, true), Seg(TypeSTRING, 8, 8, true), Seg(TypeDOUBLE, 16, 8)});
    Key3 a = K3(1, "zz", 9.0), b = K3(2, "aa", 0.0);
    // The INT segment alone decides: 1 against 2 gives -1, inverted to 1. The later segments are
    // not reached.
    EXPECT_EQ(SKCmpKeyKey(desc.get(), sizeof(Key3), &a, &b), 1);
}

TEST(KeyOrder, LeadingPart) {
    TestKey k({Seg(TypeINT, 0, 4), Seg(TypeSTRING, 8, 8), Seg(TypeDOUBLE, 16, 8)});
    // The texts first differ at their fifth character, which is byte 8 of the key. A length of 8
    // covers bytes 0 to 7 and sees no difference, while 9 takes in the first differing byte.
    Key3 a = K3(1, "ABCDxxxx", 1.0), b = K3(1, "ABCDyyyy", 2.0);
    struct Case {
        long len;
        int expect;
    };
    const Case cases[] = {
        {0, 0},       // nothing compared
        {-3, 0},
        {4, 0},       // the INT only
        {6, 0},       // "AB" of the text
        {8, 0},       // "ABCD": a leading part cut inside the text
        {9, -1},      // 'x' against 'y'
        {12, -1},
        {sizeof(Key3), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.len);
        EXPECT_EQ(SKCmpKeyKey(k.get(), c.len, &a, &b), c.expect);
    }
    // A segment cut by the length that is not text is still compared whole.
    Key3 c = K3(1, "ABCDxxxx", 1.0), d = K3(1, "ABCDxxxx", 2.0);
    // 13 bytes cover the INT, the text and one byte of the DOUBLE. The whole double is read all
    // the same, so both buffers must hold the full segment even when the length ends inside it.
    EXPECT_EQ(SKCmpKeyKey(k.get(), 13, &c, &d), -1);
    // A null argument yields 0, which a caller cannot tell from equal keys.
    EXPECT_EQ(SKCmpKeyKey(nullptr, 4, &a, &b), 0);
    EXPECT_EQ(SKCmpKeyKey(k.get(), 4, nullptr, &b), 0);
    EXPECT_EQ(SKCmpKeyKey(k.get(), 4, &a, nullptr), 0);
}

TEST(KeyOrder, ByteTypesCompareTheirFirstByteOnly) {
    for (PrimitiveType t : {TypeBYTE, TypeCHAR, TypeUCHAR, TypeBOOLEAN}) {
        SCOPED_TRACE(AS[t].typeName);
        TestKey k({Seg(t, 0, 4), Seg(TypeINT, 4, 4)});
        // Bytes 1 to 3 differ and must not count, but the walk still has to step over all 4 bytes
        // of the segment. Stepping only one would start the INT at byte 1 and find a difference.
        unsigned char a[8] = {1, 2, 3, 4, 9, 0, 0, 0}, b[8] = {1, 9, 9, 9, 9, 0, 0, 0};
        EXPECT_EQ(SKCmpKeyKey(k.get(), 8, a, b), 0);
        b[0] = 2;
        EXPECT_EQ(SKCmpKeyKey(k.get(), 8, a, b), -1);
    }
}

TEST(KeyOrder, EnumerationSegmentsOrderByMemory) {
    // A TypeNONE segment over a 4-byte enumeration orders by byte: 256 sorts below 1.
    TestKey k({Seg(TypeNONE, 0, 4)});
    // On a little-endian host 256 is stored as 00 01 00 00 and 1 as 01 00 00 00, so the first byte
    // already decides. Memory order matches numeric order only while the values stay below 256.
    int a = 256, b = 1, c = 2;
    EXPECT_EQ(SKCmpKeyKey(k.get(), 4, &a, &b), -1);
    EXPECT_EQ(SKCmpKeyKey(k.get(), 4, &b, &c), -1);
}

struct Rec {
    // Not part of the key. It puts sym at record offset 8, while sym starts at 0 in a key value,
    // so mixing up the two layouts would change the results.
    double px;
    char sym[8];
    int qty;
    int pad;
};

TEST(KeyOrder, KeyAgainstRecordAndRecordAgainstRecord) {
    // Key: sym ascending, qty descending; the key value is sym then qty.
    TestKey k({Seg(TypeSTRING, offsetof(Rec, sym), 8), Seg(TypeINT, offsetof(Rec, qty), 4, true)});
    ObjDesc obj{};
    Rec r1{1.0, "AAA", 5, 0}, r2{2.0, "AAA", 7, 0}, r3{0.0, "BBB", 1, 0};
    // Zeroed so that the five bytes after "AAA" match the zero-filled sym of the records.
    char key[12] = {};
    std::memcpy(key, "AAA", 3);
    int q = 7;
    std::memcpy(key + 8, &q, 4);

    EXPECT_EQ(SKCmpKeyRec(&obj, k.get(), key, &r2), 0);
    EXPECT_EQ(SKCmpKeyRec(&obj, k.get(), key, &r1), -1);  // qty 7 against 5, descending
    // "AAA" against "BBB" decides in the first segment, so qty plays no part.
    EXPECT_EQ(SKCmpKeyRec(&obj, k.get(), key, &r3), -1);
    // Equal sym, then qty 5 against 7 gives -1, which the descending segment inverts to 1.
    EXPECT_EQ(SKCmpRecRec(&obj, k.get(), &r1, &r2), 1);
    EXPECT_EQ(SKCmpRecRec(&obj, k.get(), &r3, &r1), 1);
    EXPECT_EQ(SKCmpRecRec(&obj, k.get(), &r1, &r1), 0);

    EXPECT_EQ(SKCmpKeyRec(nullptr, k.get(), key, &r1), 0);
    EXPECT_EQ(SKCmpKeyRec(&obj, nullptr, key, &r1), 0);
    EXPECT_EQ(SKCmpKeyRec(&obj, k.get(), nullptr, &r1), 0);
    EXPECT_EQ(SKCmpKeyRec(&obj, k.get(), key, nullptr), 0);
    EXPECT_EQ(SKCmpRecRec(nullptr, k.get(), &r1, &r3), 0);
    EXPECT_EQ(SKCmpRecRec(&obj, k.get(), nullptr, &r3), 0);
}

// ---------------------------------------------------------------- edge keys

TEST(EdgeKey, IntAscendingTextDescending) {
    TestKey k({Seg(TypeINT, 0, 4), Seg(TypeSTRING, 4, 6, true)});
    unsigned char key[10];
    std::memset(key, 0x5A, sizeof key);
    ASSERT_EQ(SKMakeEdgeKey(k.get(), key, 1), 0);
    int v;
    std::memcpy(&v, key, 4);
    EXPECT_EQ(v, 2147483647);
    // In a descending segment the smallest bytes sort last, so the greatest key carries the least
    // text, and the least key below carries 0xFF throughout.
    EXPECT_EQ(std::vector<unsigned char>(key + 4, key + 10), std::vector<unsigned char>(6, 0x00));
    ASSERT_EQ(SKMakeEdgeKey(k.get(), key, 0), 0);
    std::memcpy(&v, key, 4);
    EXPECT_EQ(v, INT_MIN);
    EXPECT_EQ(std::vector<unsigned char>(key + 4, key + 10), std::vector<unsigned char>(6, 0xFF));
    // Success is 0 and a null key or buffer gives 1, so the result must not be read as a boolean
    // for success.
    EXPECT_EQ(SKMakeEdgeKey(nullptr, key, 0), 1);
    EXPECT_EQ(SKMakeEdgeKey(k.get(), nullptr, 0), 1);
}

TEST(EdgeKey, ByteSegmentsSetTheFirstByteAndKeepTheRest) {
    TestKey k({Seg(TypeCHAR, 0, 3), Seg(TypeUSHORT, 3, 2, true)});
    // The edge function of CHAR writes one byte whatever the segment length, so bytes 1 and 2 keep
    // their 9. That does not disturb the order, because comparison ignores them as well. The
    // USHORT still begins at byte 3.
    unsigned char key[5] = {9, 9, 9, 9, 9};
    ASSERT_EQ(SKMakeEdgeKey(k.get(), key, 1), 0);
    EXPECT_EQ(std::vector<unsigned char>(key, key + 5), (std::vector<unsigned char>{0x7F, 9, 9, 0, 0}));
    ASSERT_EQ(SKMakeEdgeKey(k.get(), key, 0), 0);
    EXPECT_EQ(std::vector<unsigned char>(key, key + 5), (std::vector<unsigned char>{0x80, 9, 9, 0xFF, 0xFF}));
}

TEST(EdgeKey, EveryKeyLiesBetweenTheEdges) {
    TestKey k({Seg(TypeINT, 0, 4), Seg(TypeSTRING, 8, 8, true), Seg(TypeDOUBLE, 16, 8)});
    Key3 least{}, greatest{};
    ASSERT_EQ(SKMakeEdgeKey(k.get(), &least, 0), 0);
    ASSERT_EQ(SKMakeEdgeKey(k.get(), &greatest, 1), 0);
    // The first and third keys share their INT with an edge, so the text has to decide. At INT_MIN
    // the least key has eight 0xFF bytes against eight zeros: 1, inverted to -1, which keeps the
    // edge below.
    for (Key3 v : {K3(INT_MIN, "", -DBL_MAX), K3(0, "abc", 0.0), K3(INT_MAX, "\x7f\x7f", DBL_MAX), K3(5, "zz", -1.0)}) {
        EXPECT_LE(SKCmpKeyKey(k.get(), sizeof(Key3), &least, &v), 0);
        EXPECT_GE(SKCmpKeyKey(k.get(), sizeof(Key3), &greatest, &v), 0);
    }
}

// ---------------------------------------------------------------- keys from arguments

TEST(VaListKey, LongAndText) {
    // The LONG segment is the platform's long: 8 bytes on Linux, 4 on Windows.
    constexpr int L = sizeof(long);
    TestKey k({Seg(TypeLONG, 0, L), Seg(TypeSTRING, L, 8)});
    char key[16];
    std::memset(key, 0x55, sizeof key);
    int reallen = -1;
    // The text has 12 characters for an 8-byte segment, so it is cut and stored without a
    // terminator.
    ASSERT_EQ(VaKey(k.get(), key, -1, &reallen, 42L, "ABCDEFGHIJKL"), key);
    long v;
    std::memcpy(&v, key, sizeof v);
    EXPECT_EQ(v, 42);
    EXPECT_EQ(std::string(key + L, 8), "ABCDEFGH");
    EXPECT_EQ(reallen, L + 8);

    ASSERT_EQ(VaKey(k.get(), key, 5, &reallen, 42L, "ABC"), key);  // above the count: all segments
    EXPECT_EQ(std::string(key + L, 8), std::string("ABC\0\0\0\0\0", 8));
    // The real length counts only the characters copied for the last text, 8 + 3 = 11 with an
    // 8-byte long, though the rest of the segment is zeroed as well.
    EXPECT_EQ(reallen, L + 3);

    std::memset(key, 0x55, sizeof key);
    ASSERT_EQ(VaKey(k.get(), key, 1, &reallen, 7L), key);  // one segment; the rest zeroed
    EXPECT_EQ(reallen, L);
    EXPECT_EQ(std::string(key + L, 8), std::string(8, '\0'));
    EXPECT_EQ(VaKey(nullptr, key, 1, &reallen, 7L), nullptr);
}

TEST(VaListKey, EveryArgumentKind) {
    // The offsets can all be 0 because building a key packs the values by length: the segments
    // start at 0, 4, 6, 8, 16, 20, 28, 32, 33 and 41, for 44 bytes in total.
    TestKey k({Seg(TypeINT, 0, 4), Seg(TypeSHORT, 0, 2), Seg(TypeUSHORT, 0, 2), Seg(TypeULONG, 0, 8),
               Seg(TypeFLOAT, 0, 4), Seg(TypeDOUBLE, 0, 8), Seg(TypeBYTE, 0, 4), Seg(TypeBOOLEAN, 0, 1),
               Seg(TypeMTIME, 0, 8), Seg(TypeCHAR, 0, 3)});
    std::vector<char> key(k.key.KeySize, 0x55);
    int reallen = -1;
    unsigned char raw[] = {1, 2, 3, 4, 5, 6};
    // BYTE and CHAR each take a pointer and a byte count, and the FLOAT is read as a double. The
    // list must match the segments exactly, since one argument too many or of the wrong type would
    // shift everything read after it.
    ASSERT_EQ(VaKey(k.get(), key.data(), -1, &reallen, -3, 0x12345, 65535, 99L, 1.5, 2.5, raw, 6, 0x101, "xy", 2),
              key.data());
    const char* p = key.data();
    int i;
    std::memcpy(&i, p, 4);
    EXPECT_EQ(i, -3);
    short s;
    std::memcpy(&s, p + 4, 2);
    EXPECT_EQ(s, 0x2345);  // the low two bytes
    unsigned short us;
    std::memcpy(&us, p + 6, 2);
    EXPECT_EQ(us, 65535);
    unsigned long ul;
    std::memcpy(&ul, p + 8, 8);
    EXPECT_EQ(ul, 99UL);
    float f;
    std::memcpy(&f, p + 16, 4);
    EXPECT_EQ(f, 1.5f);
    double d;
    std::memcpy(&d, p + 20, 8);
    EXPECT_EQ(d, 2.5);
    // The count of 6 is limited to the segment length of 4.
    EXPECT_EQ(std::vector<unsigned char>(p + 28, p + 32), (std::vector<unsigned char>{1, 2, 3, 4}));
    // Only the low byte of 0x101 is stored.
    EXPECT_EQ(static_cast<unsigned char>(p[32]), 0x01);
    EXPECT_EQ(std::vector<char>(p + 33, p + 41), std::vector<char>(8, 0));  // MTIME takes no argument
    EXPECT_EQ(std::string(p + 41, 3), std::string("xy\0", 3));
    EXPECT_EQ(reallen, 43);  // the last segment copied 2 bytes at 41
}

TEST(VaListKey, NullKeyUsesTheProcessBuffer) {
    TestKey k({Seg(TypeINT, 0, 4), Seg(TypeSTRING, 4, 300)});
    char* key = VaKey(k.get(), nullptr, -1, nullptr, 5, "hello");
    ASSERT_NE(key, nullptr);
    EXPECT_STREQ(key + 4, "hello");
    EXPECT_EQ(key[303], 0);
    // The second call returns the same address and overwrites the first key, so a caller must use
    // or copy the result before building another one this way.
    EXPECT_EQ(VaKey(k.get(), nullptr, -1, nullptr, 6, "x"), key);
}

TEST(VaListKey, ShortSegmentNeverSpillsIntoTheNext) {
    // A segment shorter than its type's width (a malformed class) stores only its own bytes.
    TestKey k({Seg(TypeLONG, 0, 2), Seg(TypeINT, 2, 2)});
    // Twice the size of the 4-byte key, so that a full-width store would show in the 0xEE bytes
    // behind it.
    unsigned char buf[8];
    std::memset(buf, 0xEE, sizeof buf);
    ASSERT_NE(VaKey(k.get(), reinterpret_cast<char*>(buf), -1, nullptr, 0x0102030405060708L, 0x0A0B0C0D), nullptr);
    // Each value keeps its low-order bytes, in little-endian order: 08 07 from the long, then 0D
    // 0C from the int.
    EXPECT_EQ(std::vector<unsigned char>(buf, buf + 8), (std::vector<unsigned char>{8, 7, 0x0D, 0x0C, 0xEE, 0xEE, 0xEE, 0xEE}));
}

TEST(ArgKey, SegmentsInOrderAndRealLength) {
    TestKey k({Seg(TypeINT, 0, 4), Seg(TypeSTRING, 4, 8), Seg(TypeDOUBLE, 12, 8)});
    char key[20];
    std::memset(key, 0x55, sizeof key);
    int reallen = -1;
    // Segment 0 restarts the running offset, so this holds whatever earlier calls left behind. A
    // key must be built from segment 0 upwards.
    ASSERT_EQ(SKArg2Key(k.get(), key, 0, &reallen, 9), key);
    EXPECT_EQ(reallen, 4);
    ASSERT_EQ(SKArg2Key(k.get(), key, 1, &reallen, "abc"), key);
    // 4 + 3 characters. The running offset still advances by the full segment length of 8, which
    // is why the double lands at 12 and not at 7.
    EXPECT_EQ(reallen, 7);
    EXPECT_EQ(std::string(key + 4, 8), std::string("abc\0\0\0\0\0", 8));
    ASSERT_EQ(SKArg2Key(k.get(), key, 2, &reallen, 0.5), key);
    EXPECT_EQ(reallen, 20);
    double d;
    std::memcpy(&d, key + 12, 8);
    EXPECT_EQ(d, 0.5);

    EXPECT_EQ(SKArg2Key(k.get(), key, 3, &reallen, 1), nullptr);
    EXPECT_EQ(SKArg2Key(k.get(), key, -1, &reallen, 1), nullptr);
    EXPECT_EQ(SKArg2Key(nullptr, key, 0, &reallen, 1), nullptr);

    char* shared = SKArg2Key(k.get(), nullptr, 0, nullptr, 1);
    ASSERT_NE(shared, nullptr);
    // With no buffer given, consecutive calls fill the same shared key, so its segments add up to
    // one value until a call for segment 0 starts over.
    EXPECT_EQ(SKArg2Key(k.get(), nullptr, 1, nullptr, "z"), shared);
}

// The place of a segment is the running offset of the previous call: repeating a segment after
// the key is full would write past it, so such a call is refused and the key left as it was.
TEST(ArgKey, RefusesASegmentEndingPastTheKey) {
    TestKey k({Seg(TypeINT, 0, 4), Seg(TypeINT, 4, 4)});
    unsigned char buf[12];
    std::memset(buf, 0xEE, sizeof buf);
    char* key = reinterpret_cast<char*>(buf);
    ASSERT_EQ(SKArg2Key(k.get(), key, 0, nullptr, 1), key);
    ASSERT_EQ(SKArg2Key(k.get(), key, 1, nullptr, 2), key);
    // The two calls above moved the offset to 8, the full key size, and another INT would end at
    // 12.
    EXPECT_EQ(SKArg2Key(k.get(), key, 1, nullptr, 3), nullptr);
    // Refused again, so a refusal neither resets the offset nor moves it back. Only a call for
    // segment 0 recovers.
    EXPECT_EQ(SKArg2Key(k.get(), key, 1, nullptr, 3), nullptr);
    EXPECT_EQ(std::vector<unsigned char>(buf + 8, buf + 12), std::vector<unsigned char>(4, 0xEE));
    int v;
    std::memcpy(&v, buf + 4, 4);
    EXPECT_EQ(v, 2);
    // Starting again at segment 0 works.
    ASSERT_EQ(SKArg2Key(k.get(), key, 0, nullptr, 4), key);
    ASSERT_EQ(SKArg2Key(k.get(), key, 1, nullptr, 5), key);
}

}  // namespace

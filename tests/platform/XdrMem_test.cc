// The library's own XDR memory stream against libtirpc's, item by item: the same bytes, the same
// results, the same positions, over random values and lengths, and the same refusals when the
// window is too short.
#include <gtest/gtest.h>
#include <rpc/types.h>
#include <rpc/xdr.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "QVXdrMem.h"

namespace {

namespace m = qvxdrmem;

// One item coded by both streams: `theirs` on libtirpc's stream, `ours` on the library's.
struct Item {
    // Each function owns a copy of its value, so neither stream can change what the other one
    // encodes.
    std::function<bool_t(XDR*)> theirs;
    std::function<m::bool_t(m::XDR*)> ours;
};

// Entry k of results and of positions belongs to item k, so a difference points to the item that
// caused it. The bytes are those of the whole buffer, not just the window.
struct Coded {
    std::vector<char> bytes;
    std::vector<int> results;
    std::vector<unsigned> positions;
};

alignas(8) char theirBuf[4096];
alignas(8) char ourBuf[4096];

// Encodes the items one after another into a window of `size` bytes at `offset` from an
// aligned start, on both streams.
void Encode(const std::vector<Item>& items, unsigned size, unsigned offset, Coded& t, Coded& o) {
    // Both buffers get the same filler. As they are compared in full, a byte written outside the
    // window, or left unwritten by one stream only, shows as a difference.
    std::memset(theirBuf, 0x5a, sizeof theirBuf);
    std::memset(ourBuf, 0x5a, sizeof ourBuf);
    XDR x;
    m::XDR y;
    xdrmem_create(&x, theirBuf + offset, size, XDR_ENCODE);
    m::xdrmem_create(&y, ourBuf + offset, size, m::XDR_ENCODE);
    // The loop goes on after a refused item, because a smaller one may still fit and both streams
    // must agree on that as well.
    for (const Item& item : items) {
        t.results.push_back(item.theirs(&x));
        o.results.push_back(item.ours(&y));
        t.positions.push_back(xdr_getpos(&x));
        o.positions.push_back((m::xdr_getpos)(&y));
    }
    t.bytes.assign(theirBuf, theirBuf + sizeof theirBuf);
    o.bytes.assign(ourBuf, ourBuf + sizeof ourBuf);
}

template <class T, class F, class G>
Item Value(T v, F theirs, G ours) {
    // The lambdas are mutable because the XDR routines take a non-const pointer to the value, here
    // the lambda's own copy.
    return {[=](XDR* x) mutable { return theirs(x, &v); }, [=](m::XDR* y) mutable { return ours(y, &v); }};
}

// A random sequence of every primitive with random values and opaque/string lengths.
std::vector<Item> RandomItems(std::mt19937& rng, int count) {
    std::vector<Item> items;
    std::uniform_int_distribution<int> kind(0, 8);
    std::uniform_int_distribution<unsigned> word;
    // Lengths from 0 to 37 leave every remainder modulo 4, so all amounts of padding occur: 5
    // bytes are followed by 3 of padding, 8 by none.
    std::uniform_int_distribution<unsigned> len(0, 37);
    for (int k = 0; k < count; ++k) {
        const unsigned w = word(rng);
        switch (kind(rng)) {
            case 0: items.push_back(Value(static_cast<int>(w), xdr_int, m::xdr_int)); break;
            case 1: items.push_back(Value(w, xdr_u_int, m::xdr_u_int)); break;
            case 2: items.push_back(Value(static_cast<short>(w), xdr_short, m::xdr_short)); break;
            case 3: items.push_back(Value(static_cast<u_short>(w), xdr_u_short, m::xdr_u_short)); break;
            case 4: items.push_back(Value(static_cast<enum_t>(w), xdr_enum, m::xdr_enum)); break;
            case 5: {
                float f;
                // Copying the bits, not converting the number, also yields NaNs, infinities and
                // denormals.
                std::memcpy(&f, &w, 4);
                items.push_back(Value(f, xdr_float, m::xdr_float));
                break;
            }
            case 6: {
                const std::uint64_t bits = (std::uint64_t{word(rng)} << 32) | w;
                double d;
                std::memcpy(&d, &bits, 8);
                items.push_back(Value(d, xdr_double, m::xdr_double));
                break;
            }
            case 7: {
                // The string serves as a plain byte container here and may hold zero bytes, since
                // xdr_opaque is told the length.
                std::string data(len(rng), '\0');
                for (char& c : data) c = static_cast<char>(word(rng));
                items.push_back({[data](XDR* x) mutable { return xdr_opaque(x, data.data(), data.size()); },
                                 [data](m::XDR* y) mutable { return m::xdr_opaque(y, data.data(), data.size()); }});
                break;
            }
            default: {
                std::string text(len(rng), 'a');
                // Only letters, because xdr_string finds the length by the terminating zero and a
                // zero inside would cut the text short.
                for (char& c : text) c = static_cast<char>('a' + word(rng) % 26);
                // The limit is the length minus one, the length itself or one more: 4, 5 or 6 for
                // a text of 5. For an empty text the lowest choice wraps round to the largest
                // unsigned value, which refuses nothing.
                const unsigned max = static_cast<unsigned>(text.size()) + word(rng) % 3 - 1;  // sometimes too short
                items.push_back({[text, max](XDR* x) mutable {
                                     // xdr_string wants the address of a pointer, so p is a local
                                     // one that leads to the lambda's own text.
                                     char* p = text.data();
                                     return xdr_string(x, &p, max);
                                 },
                                 [text, max](m::XDR* y) mutable {
                                     char* p = text.data();
                                     return m::xdr_string(y, &p, max);
                                 }});
                break;
            }
        }
    }
    return items;
}

void ExpectSame(const Coded& t, const Coded& o) {
    EXPECT_EQ(t.results, o.results);
    EXPECT_EQ(t.positions, o.positions);
    // Compared inside EXPECT_TRUE so that a failure prints one sentence and not two buffers of
    // 4096 bytes.
    EXPECT_TRUE(t.bytes == o.bytes) << "the encoded bytes differ";
}

TEST(XdrMemTest, RandomItemsEncodeToTheSameBytesAsLibtirpc) {
    // The fixed seed makes a failing round come back on the next run of the same build.
    std::mt19937 rng(20261215);
    for (int round = 0; round < 300; ++round) {
        // At most 40 items. The largest is a string of 37 bytes with 4 for its length and 3 of
        // padding, 44 in all, so 1760 bytes are enough and no item is refused for lack of room.
        const auto items = RandomItems(rng, 1 + static_cast<int>(rng() % 40));
        Coded t, o;
        // The start moves through offsets 0 to 3 to cover unaligned windows as well. The 8 bytes
        // taken off the size keep the window inside the buffer: 3 + 4088 is 4091.
        Encode(items, 4096 - 8, round % 4, t, o);
        ExpectSame(t, o);
        // Stops at the first round that differs, so that one fault does not fill the log with
        // hundreds of reports.
        if (HasFailure()) return;
    }
}

// Windows cut anywhere: an item that does not fit fails the same way on both streams, and
// what both wrote up to there is the same.
TEST(XdrMemTest, ShortWindowsRefuseTheSameItems) {
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
        const auto items = RandomItems(rng, 12);
        Coded t, o;
        // The window has 0 to 119 bytes, while twelve items can need up to 528, so the cut falls
        // at a different item from round to round.
        Encode(items, static_cast<unsigned>(rng() % 120), round % 4, t, o);
        ExpectSame(t, o);
        if (HasFailure()) return;
    }
}

// Random bytes decoded item by item give the same values and results on both streams.
TEST(XdrMemTest, RandomBytesDecodeToTheSameValues) {
    std::mt19937 rng(99);
    for (int round = 0; round < 300; ++round) {
        unsigned size = rng() % 200;
        // The 8 extra bytes keep the vector from being empty when size is 0. Only size bytes are
        // copied, at most 199 at offset 3, which fits the 256 of a and b.
        std::vector<char> wire(size + 8);
        for (char& c : wire) c = static_cast<char>(rng());
        alignas(8) char a[256];
        alignas(8) char b[256];
        const unsigned offset = round % 4;
        std::memcpy(a + offset, wire.data(), size);
        std::memcpy(b + offset, wire.data(), size);
        XDR x;
        m::XDR y;
        xdrmem_create(&x, a + offset, size, XDR_DECODE);
        m::xdrmem_create(&y, b + offset, size, m::XDR_DECODE);
        // Thirty items often need more than the window holds, so refusals at its end are covered
        // too.
        for (int k = 0; k < 30; ++k) {
            // Each case turns its two results into strings, so that one comparison after the
            // switch serves all types.
            int r1 = 0, r2 = 0;
            std::string v1, v2;
            switch (rng() % 8) {
                case 0: {
                    int i = 0, j = 0;
                    // The comma operator works from left to right, so both values are decoded
                    // before they are turned into text.
                    r1 = xdr_int(&x, &i), r2 = m::xdr_int(&y, &j), v1 = std::to_string(i), v2 = std::to_string(j);
                    break;
                }
                case 1: {
                    short i = 0, j = 0;
                    r1 = xdr_short(&x, &i), r2 = m::xdr_short(&y, &j), v1 = std::to_string(i), v2 = std::to_string(j);
                    break;
                }
                case 2: {
                    u_short i = 0, j = 0;
                    r1 = xdr_u_short(&x, &i), r2 = m::xdr_u_short(&y, &j), v1 = std::to_string(i), v2 = std::to_string(j);
                    break;
                }
                case 3: {
                    double i = 0, j = 0;
                    r1 = xdr_double(&x, &i), r2 = m::xdr_double(&y, &j);
                    // The raw bytes are compared because a NaN is not equal to itself and printed
                    // digits would hide small differences.
                    v1.assign(reinterpret_cast<char*>(&i), 8), v2.assign(reinterpret_cast<char*>(&j), 8);
                    break;
                }
                case 4: {
                    float i = 0, j = 0;
                    r1 = xdr_float(&x, &i), r2 = m::xdr_float(&y, &j);
                    v1.assign(reinterpret_cast<char*>(&i), 4), v2.assign(reinterpret_cast<char*>(&j), 4);
                    break;
                }
                case 5: {
                    char i[40] = {}, j[40] = {};
                    // At most 36 bytes, within the 40 of each array.
                    const unsigned n = rng() % 37;
                    r1 = xdr_opaque(&x, i, n), r2 = m::xdr_opaque(&y, j, n), v1.assign(i, n), v2.assign(j, n);
                    break;
                }
                case 6: {
                    char i[300] = {}, j[300] = {};
                    char *pi = i, *pj = j;
                    const unsigned max = rng() % 50;
                    // Four random bytes seldom form a length below 50, so this case mostly tests
                    // the refusal. A string that is accepted fits the 300 bytes together with its
                    // terminator.
                    r1 = xdr_string(&x, &pi, max), r2 = m::xdr_string(&y, &pj, max);
                    if (r1) v1 = i;
                    if (r2) v2 = j;
                    break;
                }
                default: {
                    unsigned i = 0, j = 0;
                    r1 = xdr_u_int(&x, &i), r2 = m::xdr_u_int(&y, &j), v1 = std::to_string(i), v2 = std::to_string(j);
                    break;
                }
            }
            ASSERT_EQ(r1, r2);
            // After a refusal the output has no agreed content, so only the result and the
            // position are compared.
            if (r1) {
                ASSERT_EQ(v1, v2);
            }
            // Checked after refused items as well, since the next item is read from wherever this
            // one left the stream.
            ASSERT_EQ(xdr_getpos(&x), (m::xdr_getpos)(&y));
        }
    }
}

// A string decoded into a null pointer is allocated, and freed again by XDR_FREE.
TEST(XdrMemTest, StringDecodedIntoNullIsAllocatedAndFreed) {
    // The length 5 as a big-endian word, the five letters and three bytes of padding make 12
    // bytes, the position expected below.
    alignas(4) char buf[16] = {0, 0, 0, 5, 'h', 'e', 'l', 'l', 'o', 0, 0, 0};
    m::XDR y;
    m::xdrmem_create(&y, buf, sizeof buf, m::XDR_DECODE);
    char* text = nullptr;
    ASSERT_TRUE(m::xdr_string(&y, &text, 10));
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "hello");
    EXPECT_EQ((m::xdr_getpos)(&y), 12u);
    // The same routine releases the text once the operation is switched. The test must do this
    // because the decoded string belongs to the caller.
    y.x_op = m::XDR_FREE;
    EXPECT_TRUE(m::xdr_string(&y, &text, 10));
    EXPECT_EQ(text, nullptr);
}

// A length beyond the maximum is refused before any byte is taken from the window for it.
TEST(XdrMemTest, StringLongerThanItsMaximumIsRefused) {
    // The first four bytes read as the length 2147483647, far above the limit of 10.
    alignas(4) char buf[16] = {0x7f, -1, -1, -1};
    m::XDR y;
    m::xdrmem_create(&y, buf, sizeof buf, m::XDR_DECODE);
    char* text = nullptr;
    EXPECT_FALSE(m::xdr_string(&y, &text, 10));
    EXPECT_EQ(text, nullptr);
    // The length word stays consumed after the refusal: the position is 4, not 0.
    EXPECT_EQ((m::xdr_getpos)(&y), 4u);
}

TEST(XdrMemTest, PositionsAndInlineWindowsMatchLibtirpc) {
    struct Case {
        unsigned offset, size, setTo, inlineLen;
    };
    // The cases sit on the edges of the window: position 64 is its very end and 65 one past it;
    // from position 8, 56 bytes just fill it and 60 are 4 too many. Offsets 1 to 3 start off a
    // word boundary, and the last two windows are empty. libtirpc's answer is the expected one, so
    // none is written out here.
    const Case cases[] = {{0, 64, 0, 16}, {0, 64, 64, 4}, {0, 64, 65, 4}, {0, 64, 8, 60}, {0, 64, 8, 56},
                          {1, 64, 4, 8},  {2, 64, 0, 4},  {3, 63, 63, 0}, {0, 0, 0, 0},   {0, 0, 1, 4}};
    for (const Case& c : cases) {
        XDR x;
        m::XDR y;
        xdrmem_create(&x, theirBuf + c.offset, c.size, XDR_ENCODE);
        m::xdrmem_create(&y, ourBuf + c.offset, c.size, m::XDR_ENCODE);
        int v = 1;
        // Moves both positions off zero where the window has room, so that going to 0 is a real
        // step back.
        xdr_int(&x, &v);
        m::xdr_int(&y, &v);
        EXPECT_EQ(xdr_setpos(&x, c.setTo), (m::xdr_setpos)(&y, c.setTo)) << c.offset << "/" << c.setTo;
        EXPECT_EQ(xdr_getpos(&x), (m::xdr_getpos)(&y));
        int32_t* theirs = xdr_inline(&x, c.inlineLen);
        int32_t* ours = (m::xdr_inline)(&y, c.inlineLen);
        EXPECT_EQ(theirs == nullptr, ours == nullptr) << c.offset << "/" << c.setTo << "/" << c.inlineLen;
        if (theirs != nullptr && ours != nullptr) {
            // The pointers lead into different buffers, so their distances from the buffer starts
            // are compared.
            EXPECT_EQ(reinterpret_cast<char*>(theirs) - theirBuf, reinterpret_cast<char*>(ours) - ourBuf);
        }
        EXPECT_EQ(xdr_getpos(&x), (m::xdr_getpos)(&y));
    }
}

TEST(XdrMemTest, InlineWordsAreBigEndianLikeTheMacros) {
    alignas(4) int32_t theirs[3];
    alignas(4) int32_t ours[3];
    // The first value has four different bytes, so a wrong order cannot go unseen. The other two
    // have the top bit set, which a faulty signed conversion would spoil.
    const uint32_t values[3] = {0x01020304u, 0xfffffffeu, 0x80000000u};
    int32_t* p = theirs;
    int32_t* q = ours;
    for (uint32_t v : values) {
        IXDR_PUT_U_INT32(p, v);
        // PutWord has to move q on by itself, as the macro does with p; otherwise all three values
        // would land in the first word.
        m::PutWord(q, v);
    }
    EXPECT_EQ(0, std::memcmp(theirs, ours, sizeof theirs));
    const int32_t* r = ours;
    for (uint32_t v : values) EXPECT_EQ(m::GetWord(r), v);
}

}  // namespace

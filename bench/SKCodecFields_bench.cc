// Encode and decode of records made of many separate scalar fields, the usual shape of market
// data: groups of ten fields (int, double, int, long, 16-byte char field, int, double, short,
// long, int) at 10, 100 and 1000 fields, with the char field as a fixed opaque or as a
// length-prefixed STRING. 64 distinct entities are coded in turn. Baselines in the same run: a
// tight hand-written coder (fixed-size copies, no library call per field) and one libtirpc call
// per field. Then the 100-field record over 1, 8 and 300 classes in rotation, and on 1, 2 and 4
// threads, each thread with its own entities. Last, the codec alone on 100 fields of the same ten
// kinds laid out without a repeating pattern (each group in its own order, with its own gaps), the
// rate of classes whose values do not repeat at a period.
#include <benchmark/benchmark.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "BenchIterations.h"
#include "QVXdr.h"
#include "SKCodec.h"
#include "SKCodecGroups.h"
#include "SKFixture.h"

namespace {


// The count also sets how the benchmarks walk their data: they step an index modulo this number,
// so consecutive iterations work on different values and different memory. The fixture builds this
// many entities and wires for each shape, and the index is used without a bounds check.
constexpr int kEntities = 64;
// ClassId adds up to 201 to this base, and the irregular class sits inside that span at 9100. It
// stays free because the ids in use are 9002, 9003, 9020, 9021, 9200 and 9201. A new field count
// of 500 would give 9100 and collide.
constexpr long kFirstID = 9000;          // (fields / 10 groups, opaque or string) classes
constexpr long kRotationFirstID = 20000; // copies of the 100-field opaque record
// Upper limit for the argument of the rotation benchmarks, which index the fixture's list of
// copies with a counter running up to that argument.
constexpr int kRotationMax = 300;
constexpr long kIrregularID = 9100;      // 100 fields without a period

// Two ids per group count, the even one for opaque and the odd one for string: 100 fields give
// 9000 + 10 * 2 = 9020 and 9021. Field counts must be multiples of ten, since the division drops
// the rest.
long ClassId(int fields, bool str) { return kFirstID + fields / 10 * 2 + (str ? 1 : 0); }


// The ten kinds of a group, each group in its own order (a different rotation and swap) and each
// field after a gap of 0 to 7 bytes that changes from group to group: no offset, wire place or kind
// repeats at a period.
qvtest::ClassSpec IrregularClass(unsigned long* size) {
    using namespace qvtest;
    // One field kind: the primitive type and its element count. The count differs from 1 only for
    // the char field, where it is also the length in bytes.
    struct Kind {
        PrimitiveType t;
        unsigned long n;
    };
    constexpr Kind kKinds[10] = {{TypeINT, 1},  {TypeDOUBLE, 1}, {TypeINT, 1},   {TypeLONG, 1}, {TypeCHAR, 16},
                                 {TypeINT, 1},  {TypeDOUBLE, 1}, {TypeSHORT, 1}, {TypeLONG, 1}, {TypeINT, 1}};
    // The size is not known until the fields are placed, so it starts at 0 and is set after the
    // loops.
    ClassSpec c{StructType, kIrregularID, "Irregular", 0, {}};
    unsigned long off = 0;
    for (int k = 0; k < 10; ++k) {
        int order[10];
        // Group k starts three kinds further on than the group before it: group 1 begins as 3, 4,
        // 5, 6, 7, 8, 9, 0, 1, 2.
        for (int j = 0; j < 10; ++j) order[j] = (j + 3 * k) % 10;
        // The two positions never coincide, because k and 7k + 1 always differ in parity. For k =
        // 1 positions 1 and 8 are exchanged, giving 3, 1, 5, 6, 7, 8, 9, 0, 4, 2.
        std::swap(order[k % 10], order[(k * 7 + 1) % 10]);
        for (int j = 0; j < 10; ++j) {
            const Kind& kind = kKinds[order[j]];
            const unsigned long align = kind.t == TypeCHAR ? 1 : AS[kind.t].align;
            // The gap comes first and the rounding up to the type's alignment second, so the field
            // is aligned whatever the gap was. In group 0 the double lands at 0 and ends at 8; the
            // next int has gap 3, so 11 is rounded up to 12; the int after it has gap 6, so 16 + 6
            // = 22 becomes 24.
            off += static_cast<unsigned long>((k * 5 + j * 3) % 8);
            off = (off + align - 1) / align * align;
            // Built piecewise: g++ 12 at -O3 warns falsely on a literal + temporary string.
            std::string name = "x";
            name += std::to_string(k);
            name += '_';
            name += std::to_string(j);
            c.fields.push_back(Prim(name.c_str(), kind.t, off, kind.n));
            // Only the char field multiplies by its count; the other kinds have a count of 1, so
            // one element's size is enough. A kind with a larger count would need it here, or the
            // next field would overlap it.
            off += kind.t == TypeCHAR ? kind.n : AS[kind.t].size;
        }
    }
    // Rounds up to a multiple of 8, so that records laid end to end keep their doubles and longs
    // aligned: 1001 becomes 1008.
    c.size = (off + 7) & ~7UL;
    *size = c.size;
    return c;
}

// ---- (a) the tight hand-written coder ----

inline void Put32(char*& p, uint32_t v) {
    // XDR words are big-endian, so the swap assumes a little-endian host. The pointer is taken by
    // reference and moved on, which lets calls follow one another in field order.
    v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
    p += 4;
}
inline uint32_t Get32(const char*& p) {
    uint32_t v;
    // Copied instead of read through a cast pointer, because a wire position need not be aligned
    // for the type and the buffer holds chars.
    std::memcpy(&v, p, 4);
    p += 4;
    return __builtin_bswap32(v);
}
inline void PutDouble(char*& p, double d) {
    uint64_t v;
    // The bit pattern is moved into an integer before swapping, so no swapped value is ever held
    // as a double, where it could be a NaN.
    std::memcpy(&v, &d, 8);
    v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
    p += 8;
}
inline double GetDouble(const char*& p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    p += 8;
    v = __builtin_bswap64(v);
    double d;
    std::memcpy(&d, &v, 8);
    return d;
}
// A long travels as a 32-bit word. One that does not fit becomes all ones, which decodes as -1:
// 3000000000 is sent as 0xFFFFFFFF, while -5 is sent as 0xFFFFFFFB. LongItem uses the same rule,
// so the two baselines agree.
inline uint32_t LongWord(long v) { return v < INT_MIN || v > INT_MAX ? 0xFFFFFFFFu : static_cast<uint32_t>(v); }

// Length of a text in a 16-byte field, eight bytes at a time.
inline uint32_t TextLen16(const char* s) {
    constexpr uint64_t kLow = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
    uint64_t w0, w1;
    std::memcpy(&w0, s, 8);
    std::memcpy(&w1, s + 8, 8);
    // Leaves the high bit set in a byte that was zero. A borrow can also flag bytes above the
    // first zero, but never below it, so the lowest flag is exact and is the only one used. The
    // text "ABC" has its zero in byte 3, the lowest flag is bit 31, and 31 / 8 = 3.
    const uint64_t z0 = (w0 - kLow) & ~w0 & kHigh, z1 = (w1 - kLow) & ~w1 & kHigh;
    // The test against zero must come first, since the count of trailing zeros is undefined for 0.
    // If neither word holds a zero byte, the text fills the field without a terminator and the
    // length is 16.
    if (z0 != 0) return static_cast<uint32_t>(__builtin_ctzll(z0) / 8);
    if (z1 != 0) return static_cast<uint32_t>(8 + __builtin_ctzll(z1) / 8);
    return 16;
}

// A mask keeping the first n bytes (of eight, in memory order) of a little-endian word.
inline uint64_t LowBytes(uint32_t n) { return n >= 8 ? ~0ULL : (1ULL << (8 * n)) - 1; }

// The text form is a template parameter, so the loop over the groups has no branch on it. An
// opaque group takes 60 bytes on the wire; a string group takes 48 to 64, depending on the text
// length.
template <bool Str>
size_t HandEncode(const Group* g, int groups, char* buf) {
    char* p = buf;
    for (int k = 0; k < groups; ++k, ++g) {
        Put32(p, static_cast<uint32_t>(g->a));
        PutDouble(p, g->b);
        Put32(p, static_cast<uint32_t>(g->c));
        Put32(p, LongWord(g->d));
        if constexpr (Str) {
            const uint32_t n = TextLen16(g->text);
            Put32(p, n);
            // The text is handled as two whole words and cleared past its end, since XDR padding
            // must be zero and the field may hold leftover bytes after the terminator.
            uint64_t w[2];
            std::memcpy(w, g->text, 16);
            w[0] &= LowBytes(n);
            // The condition keeps the unsigned subtraction from wrapping. With n = 5, n - 8 would
            // be a huge number, the mask would keep all eight bytes, and bytes after the text
            // would survive.
            w[1] &= LowBytes(n < 8 ? 0 : n - 8);
            // Always stores 16 bytes, though the pointer moves on by the padded length only. For n
            // = 5 it advances 8, and the other 8 bytes are overwritten by the next fields. The 24
            // bytes that follow the text in each group cover the surplus even for an empty text.
            std::memcpy(p, w, 16);
            p += (n + 3) & ~3u;
        } else {
            std::memcpy(p, g->text, 16);
            p += 16;
        }
        Put32(p, static_cast<uint32_t>(g->e));
        PutDouble(p, g->f);
        // A short occupies a full word on the wire, with its sign extended: -2 is sent as
        // 0xFFFFFFFE.
        Put32(p, static_cast<uint32_t>(static_cast<int32_t>(g->g)));
        Put32(p, LongWord(g->h));
        Put32(p, static_cast<uint32_t>(g->i));
    }
    return static_cast<size_t>(p - buf);
}

// Mirrors HandEncode field by field; the two must change together. The only failure is a string
// length above 16, which returns at once and leaves the groups before it, and the first fields of
// the current one, already written.
template <bool Str>
bool HandDecode(const char* p, int groups, Group* g) {
    for (int k = 0; k < groups; ++k, ++g) {
        g->a = static_cast<int>(Get32(p));
        g->b = GetDouble(p);
        g->c = static_cast<int>(Get32(p));
        // The cast to a signed 32-bit type makes the widening to long extend the sign. Without it
        // 0xFFFFFFFF would arrive as 4294967295 instead of -1.
        g->d = static_cast<int32_t>(Get32(p));
        if constexpr (Str) {
            const uint32_t n = Get32(p);
            // Must come before the length is used, as it bounds both the text kept and the step to
            // the next field.
            if (n > 16) return false;
            uint64_t w[2];
            // Reads 16 bytes whatever the length, so it may pick up padding and the fields that
            // follow. The masks clear those, which leaves the text field zero filled after its end
            // and lets entities be compared byte by byte.
            std::memcpy(w, p, 16);
            w[0] &= LowBytes(n);
            w[1] &= LowBytes(n < 8 ? 0 : n - 8);
            std::memcpy(g->text, w, 16);
            p += (n + 3) & ~3u;
        } else {
            std::memcpy(g->text, p, 16);
            p += 16;
        }
        g->e = static_cast<int>(Get32(p));
        g->f = GetDouble(p);
        g->g = static_cast<short>(Get32(p));
        g->h = static_cast<int32_t>(Get32(p));
        g->i = static_cast<int>(Get32(p));
    }
    return true;
}

// ---- (b) one libtirpc call per field ----

bool LongItem(XDR* x, long* v) {
    // Runs in both directions. When decoding, the value computed here is only a placeholder that
    // xdr_int overwrites. When encoding, the converted value is stored back afterwards, so a long
    // outside the int range is changed in the caller's record.
    int i = static_cast<int>(LongWord(*v));
    if (!xdr_int(x, &i)) return false;
    *v = i;
    return true;
}

// One function for both directions; the operation in the stream decides. A failed call does not
// stop the loop: the remaining calls are still made and the result stays false.
bool TirpcGroups(XDR* x, Group* g, int groups, bool str) {
    bool ok = true;
    for (int k = 0; k < groups; ++k, ++g) {
        ok &= xdr_int(x, &g->a);
        ok &= xdr_double(x, &g->b);
        ok &= xdr_int(x, &g->c);
        ok &= LongItem(x, &g->d);
        if (str) {
            char* s = g->text;
            // xdr_string writes only the text and its terminator, so older bytes would remain
            // behind them. Clearing is limited to decoding, since on encoding it would erase the
            // text about to be sent.
            if (x->x_op == XDR_DECODE) std::memset(s, 0, 16);
            // The pointer passed is not null, so decoding fills the field in place and allocates
            // nothing.
            ok &= xdr_string(x, &s, 16);
        } else {
            ok &= xdr_opaque(x, g->text, 16);
        }
        ok &= xdr_int(x, &g->e);
        ok &= xdr_double(x, &g->f);
        ok &= xdr_short(x, &g->g);
        ok &= LongItem(x, &g->h);
        ok &= xdr_int(x, &g->i);
    }
    return ok;
}

// ---- the fixture ----

struct Shape {
    // Number of ten-field groups in a record; the field count is ten times this.
    int groups;
    bool str;
    // The positive TypeID. Encoding passes it negated, decoding passes it as it is.
    long id;
    std::vector<std::vector<Group>> entities;  // kEntities of them
    std::vector<std::vector<char>> wires;
    // Bytes the codec actually produced. The wire vectors keep their larger allocated size, so a
    // decoder must be given this length and not the vector's size.
    std::vector<long> wireLens;
};

// Everything the benchmarks share: one dictionary with all the classes, the source entities and
// their encoded wires. It is filled completely in the constructor, and the references handed out
// by At stay valid because the shapes vector does not grow afterwards.
struct Fixture {
    SkeletonPtr sk = nullptr;
    std::vector<Shape> shapes;
    std::vector<long> rotation;  // TypeIDs of the copies
    // Raw bytes, because the layout is computed at run time and has no C++ struct to match.
    std::vector<std::vector<char>> irregular;  // kEntities entities of the irregular class
    std::vector<std::vector<char>> irregularWires;
    std::vector<long> irregularLens;

    Fixture() {
        std::vector<qvtest::ClassSpec> cls;
        for (int fields : {10, 100, 1000}) {
            for (bool str : {false, true}) {
                const long id = ClassId(fields, str);
                cls.push_back(GroupClass(id, "Grp" + std::to_string(id), fields / 10, str));
                shapes.push_back(Shape{fields / 10, str, id, {}, {}, {}});
            }
        }
        for (int k = 0; k < kRotationMax; ++k) {
            // Ten opaque groups, the same layout as the 100-field opaque shape, so that shape's
            // entities and wires serve for each of these ids.
            cls.push_back(GroupClass(kRotationFirstID + k, "Rot" + std::to_string(k), 10, false));
            rotation.push_back(kRotationFirstID + k);
        }
        unsigned long irregularSize = 0;
        cls.push_back(IrregularClass(&irregularSize));
        // The class list must be complete here, and encoding can start only afterwards, as it
        // needs the dictionary.
        sk = qvtest::BuildDictionary(cls);
        for (int e = 0; e < kEntities; ++e) {
            // A small byte at the head of each word: every value is in range.
            std::vector<char> ent(irregularSize, 0);
            for (size_t b = 0; b < ent.size(); b += 4) ent[b] = static_cast<char>((e * 31 + b) % 97);
            // Twice the record size is enough for any mix of these kinds: the one that grows most
            // is the short, from 2 bytes to 4.
            std::vector<char> wire(irregularSize * 2 + 64);
            // Goes in as the buffer's capacity and comes back as the encoded length, which is the
            // value kept.
            long len = static_cast<long>(wire.size());
            SKMsg2NetBuff(sk, nullptr, -kIrregularID, ent.data(), wire.data(), &len);
            irregular.push_back(std::move(ent));
            irregularWires.push_back(std::move(wire));
            irregularLens.push_back(len);
        }
        for (Shape& s : shapes) {
            for (int e = 0; e < kEntities; ++e) {
                std::vector<Group> ent(static_cast<size_t>(s.groups));
                // Distinct seeds for all groups of a shape, as k stays below 1000: entity 2, group
                // 5 uses 2005.
                for (int k = 0; k < s.groups; ++k) FillGroup(ent[static_cast<size_t>(k)], e * 1000 + k);
                std::vector<char> wire(sizeof(Group) * static_cast<size_t>(s.groups) + 64);
                long len = static_cast<long>(wire.size());
                SKMsg2NetBuff(sk, nullptr, -s.id, ent.data(), wire.data(), &len);
                s.entities.push_back(std::move(ent));
                s.wires.push_back(std::move(wire));
                s.wireLens.push_back(len);
            }
        }
    }

    const Shape& At(int fields, bool str) const {
        for (const Shape& s : shapes) {
            if (s.groups * 10 == fields && s.str == str) return s;
        }
        // Reached only for a shape the constructor did not build. The combinations registered in
        // Shapes must therefore stay within those built there.
        std::abort();
    }
};

// Built on the first call, which kAgree makes during static initialization, so no timed loop pays
// for it and the benchmark threads find it ready.
Fixture& F() {
    static Fixture f;
    return f;
}

// Before timing: the three coders write the same bytes and decode to the same entity.
bool Agree() {
    for (const Shape& s : F().shapes) {
        for (int e = 0; e < kEntities; ++e) {
            const std::vector<Group>& ent = s.entities[static_cast<size_t>(e)];
            const std::vector<char>& wire = s.wires[static_cast<size_t>(e)];
            std::vector<char> hand(wire.size() + 16), rpc(wire.size());
            const size_t n = s.str ? HandEncode<true>(ent.data(), s.groups, hand.data())
                                   : HandEncode<false>(ent.data(), s.groups, hand.data());
            // The libtirpc encoder gets a copy because LongItem writes back into the record it
            // encodes.
            std::vector<Group> copy = ent;
            XDR x;
            xdrmem_create(&x, rpc.data(), static_cast<u_int>(rpc.size()), XDR_ENCODE);
            if (!TirpcGroups(&x, copy.data(), s.groups, s.str)) return false;
            const long len = s.wireLens[static_cast<size_t>(e)];
            // Lengths are compared before contents, so the byte comparisons cover exactly the
            // encoded part and ignore the spare room at the end of the buffers.
            if (n != static_cast<size_t>(len) || xdr_getpos(&x) != static_cast<u_int>(len) ||
                std::memcmp(hand.data(), wire.data(), n) != 0 || std::memcmp(rpc.data(), wire.data(), n) != 0)
                return false;
            std::vector<Group> a(ent.size()), b(ent.size());
            // The comparison below covers whole structs, including padding between members that a
            // decoder need not write. Starting from zeros keeps the padding from causing a
            // difference.
            std::memset(a.data(), 0, sizeof(Group) * a.size());
            std::memset(b.data(), 0, sizeof(Group) * b.size());
            long tid = s.id, dlen = static_cast<long>(sizeof(Group) * a.size());
            if (SKNetBuff2Msg(F().sk, nullptr, &tid, const_cast<char*>(wire.data()), len, a.data(), &dlen) != 0)
                return false;
            if (!(s.str ? HandDecode<true>(wire.data(), s.groups, b.data())
                        : HandDecode<false>(wire.data(), s.groups, b.data())))
                return false;
            // The codec's result is checked against the hand decoder's and against the source, so
            // a value changed on the way through the wire shows up too.
            if (std::memcmp(a.data(), b.data(), sizeof(Group) * a.size()) != 0 ||
                std::memcmp(a.data(), ent.data(), sizeof(Group) * a.size()) != 0)
                return false;
        }
    }
    return true;
}

// Runs while globals are initialized, before main starts a benchmark. A mismatch ends the process,
// so no timings are reported for coders doing different work.
const bool kAgree = [] {
    if (!Agree()) {
        std::fprintf(stderr, "the coders disagree on the record's wire bytes\n");
        std::abort();
    }
    return true;
}();

void PerField(benchmark::State& state, int fields) {
    // An inverted rate is time divided by the count, here iterations times fields, and it is in
    // seconds: a million iterations over 100 fields in 0.2 s give 0.2 / 100000000 = 2e-9. It must
    // be called after the timed loop, when the iteration count is final.
    state.counters["ns_per_field"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * fields,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Args: fields, string form (0/1).
void BM_Encode_Codec(benchmark::State& state) {
    const Shape& s = F().At(static_cast<int>(state.range(0)), state.range(1) != 0);
    std::vector<char> buf(s.wires[0].size());
    int e = 0;
    for (auto _ : state) {
        // Set again in each iteration, because the call replaces the capacity with the encoded
        // length and the next call would otherwise start from that smaller number.
        long len = static_cast<long>(buf.size());
        benchmark::DoNotOptimize(SKMsg2NetBuff(F().sk, nullptr, -s.id,
                                               const_cast<Group*>(s.entities[static_cast<size_t>(e)].data()),
                                               buf.data(), &len));
        // Makes the compiler treat the buffer as read, so the stores into it cannot be dropped.
        benchmark::ClobberMemory();
        e = (e + 1) % kEntities;
    }
    PerField(state, s.groups * 10);
}

void BM_Encode_Hand(benchmark::State& state) {
    const Shape& s = F().At(static_cast<int>(state.range(0)), state.range(1) != 0);
    std::vector<char> buf(s.wires[0].size() + 16);
    int e = 0;
    for (auto _ : state) {
        const Group* g = s.entities[static_cast<size_t>(e)].data();
        // The form is chosen once per record, outside the loop over groups, so its cost is spread
        // over all fields.
        benchmark::DoNotOptimize(s.str ? HandEncode<true>(g, s.groups, buf.data())
                                       : HandEncode<false>(g, s.groups, buf.data()));
        benchmark::ClobberMemory();
        e = (e + 1) % kEntities;
    }
    PerField(state, s.groups * 10);
}

void BM_Encode_Libtirpc(benchmark::State& state) {
    const Shape& s = F().At(static_cast<int>(state.range(0)), state.range(1) != 0);
    std::vector<char> buf(s.wires[0].size());
    int e = 0;
    for (auto _ : state) {
        XDR x;
        // Creating the stream again puts its position back to the start of the buffer.
        xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
        // LongItem writes the longs back into the shared entities here. Their values do not
        // change, since the check before main has shown that they survive the 32-bit wire form.
        benchmark::DoNotOptimize(
            TirpcGroups(&x, const_cast<Group*>(s.entities[static_cast<size_t>(e)].data()), s.groups, s.str));
        benchmark::ClobberMemory();
        e = (e + 1) % kEntities;
    }
    PerField(state, s.groups * 10);
}

// One preallocated destination per entity, so decoding moves through as much output memory as
// encoding reads, and no allocation falls into the timed loop.
struct Outputs {
    std::vector<std::vector<Group>> out;
    explicit Outputs(const Shape& s) : out(kEntities, std::vector<Group>(static_cast<size_t>(s.groups))) {}
};

void BM_Decode_Codec(benchmark::State& state) {
    const Shape& s = F().At(static_cast<int>(state.range(0)), state.range(1) != 0);
    Outputs o(s);
    int e = 0;
    for (auto _ : state) {
        const size_t k = static_cast<size_t>(e);
        // Both are passed by address, so they are given fresh values for each call: the class
        // wanted and the room in the destination.
        long tid = s.id, len = static_cast<long>(sizeof(Group) * o.out[k].size());
        benchmark::DoNotOptimize(SKNetBuff2Msg(F().sk, nullptr, &tid, const_cast<char*>(s.wires[k].data()),
                                               s.wireLens[k], o.out[k].data(), &len));
        benchmark::ClobberMemory();
        e = (e + 1) % kEntities;
    }
    PerField(state, s.groups * 10);
}

void BM_Decode_Hand(benchmark::State& state) {
    const Shape& s = F().At(static_cast<int>(state.range(0)), state.range(1) != 0);
    Outputs o(s);
    int e = 0;
    for (auto _ : state) {
        const size_t k = static_cast<size_t>(e);
        benchmark::DoNotOptimize(s.str ? HandDecode<true>(s.wires[k].data(), s.groups, o.out[k].data())
                                       : HandDecode<false>(s.wires[k].data(), s.groups, o.out[k].data()));
        benchmark::ClobberMemory();
        e = (e + 1) % kEntities;
    }
    PerField(state, s.groups * 10);
}

void BM_Decode_Libtirpc(benchmark::State& state) {
    const Shape& s = F().At(static_cast<int>(state.range(0)), state.range(1) != 0);
    Outputs o(s);
    int e = 0;
    for (auto _ : state) {
        const size_t k = static_cast<size_t>(e);
        XDR x;
        // The stream ends at the encoded length, not at the end of the larger vector. The cast
        // only satisfies the interface, as a decoding stream reads from the buffer.
        xdrmem_create(&x, const_cast<char*>(s.wires[k].data()), static_cast<u_int>(s.wireLens[k]), XDR_DECODE);
        benchmark::DoNotOptimize(TirpcGroups(&x, o.out[k].data(), s.groups, s.str));
        benchmark::ClobberMemory();
        e = (e + 1) % kEntities;
    }
    PerField(state, s.groups * 10);
}

// The 100-field record over Arg(0) classes in rotation (1 is the baseline); with Threads, each
// thread codes its own entities through the same dictionary.
void BM_Encode_Rotation(benchmark::State& state) {
    const Shape& s = F().At(100, false);
    const size_t classes = static_cast<size_t>(state.range(0));
    // Each benchmark thread runs this function itself, so this copy and the buffer belong to one
    // thread. The dictionary is what the threads share.
    std::vector<std::vector<Group>> ents = s.entities;
    std::vector<char> buf(s.wires[0].size());
    size_t c = 0;
    int e = 0;
    for (auto _ : state) {
        long len = static_cast<long>(buf.size());
        benchmark::DoNotOptimize(
            SKMsg2NetBuff(F().sk, nullptr, -F().rotation[c], ents[static_cast<size_t>(e)].data(), buf.data(), &len));
        benchmark::ClobberMemory();
        // Class and entity advance together. With 8 classes an entity always meets the same class,
        // since 8 divides 64; with 300 the pairs repeat after 4800 iterations.
        if (++c == classes) c = 0;
        e = (e + 1) % kEntities;
    }
}

void BM_Decode_Rotation(benchmark::State& state) {
    const Shape& s = F().At(100, false);
    const size_t classes = static_cast<size_t>(state.range(0));
    Outputs o(s);
    size_t c = 0;
    int e = 0;
    for (auto _ : state) {
        const size_t k = static_cast<size_t>(e);
        // A wire made for the 100-field shape decodes under any of the copies' ids, because it
        // carries field data only and the class is named by this argument.
        long tid = F().rotation[c], len = static_cast<long>(sizeof(Group) * o.out[k].size());
        benchmark::DoNotOptimize(SKNetBuff2Msg(F().sk, nullptr, &tid, const_cast<char*>(s.wires[k].data()),
                                               s.wireLens[k], o.out[k].data(), &len));
        benchmark::ClobberMemory();
        if (++c == classes) c = 0;
        e = (e + 1) % kEntities;
    }
}

// The codec alone on the irregular 100-field class.
void BM_Encode_Codec_Irregular(benchmark::State& state) {
    const Fixture& f = F();
    std::vector<char> buf(f.irregularWires[0].size());
    int e = 0;
    for (auto _ : state) {
        long len = static_cast<long>(buf.size());
        benchmark::DoNotOptimize(SKMsg2NetBuff(f.sk, nullptr, -kIrregularID,
                                               const_cast<char*>(f.irregular[static_cast<size_t>(e)].data()),
                                               buf.data(), &len));
        benchmark::ClobberMemory();
        e = (e + 1) % kEntities;
    }
    // Ten groups of ten fields, as IrregularClass lays them out; a change there must be repeated
    // here and in the decoder below.
    PerField(state, 100);
}

void BM_Decode_Codec_Irregular(benchmark::State& state) {
    const Fixture& f = F();
    std::vector<std::vector<char>> out(kEntities, std::vector<char>(f.irregular[0].size()));
    int e = 0;
    for (auto _ : state) {
        const size_t k = static_cast<size_t>(e);
        long tid = kIrregularID, len = static_cast<long>(out[k].size());
        benchmark::DoNotOptimize(SKNetBuff2Msg(f.sk, nullptr, &tid, const_cast<char*>(f.irregularWires[k].data()),
                                               f.irregularLens[k], out[k].data(), &len));
        benchmark::ClobberMemory();
        e = (e + 1) % kEntities;
    }
    PerField(state, 100);
}

// Six argument pairs, field count and string form. They repeat the loops in the Fixture
// constructor, and a pair added only here would make At abort.
void Shapes(benchmark::internal::Benchmark* b) {
    for (int fields : {10, 100, 1000}) {
        for (int str : {0, 1}) b->Args({fields, str});
    }
}

}  // namespace

BENCHMARK(BM_Encode_Codec)->Apply(Shapes)->Apply(qvbench::Counted);
BENCHMARK(BM_Encode_Hand)->Apply(Shapes);
BENCHMARK(BM_Encode_Libtirpc)->Apply(Shapes);
BENCHMARK(BM_Decode_Codec)->Apply(Shapes)->Apply(qvbench::Counted);
BENCHMARK(BM_Decode_Hand)->Apply(Shapes);
BENCHMARK(BM_Decode_Libtirpc)->Apply(Shapes);
// One class gives the cost without rotation, against which 8 and 300 are read. These runs have no
// per-field counter, so they report time per record.
BENCHMARK(BM_Encode_Rotation)->Arg(1)->Arg(8)->Arg(kRotationMax);
BENCHMARK(BM_Decode_Rotation)->Arg(1)->Arg(8)->Arg(kRotationMax);
// The class count is fixed at eight, so these runs differ only in the number of threads, with one
// thread as the base.
BENCHMARK(BM_Encode_Rotation)->Arg(8)->Threads(1)->Threads(2)->Threads(4);
BENCHMARK(BM_Decode_Rotation)->Arg(8)->Threads(1)->Threads(2)->Threads(4);
BENCHMARK(BM_Encode_Codec_Irregular);
BENCHMARK(BM_Decode_Codec_Irregular);

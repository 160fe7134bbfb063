// The coders of a plan that run out of line: op by op through a stream's checks, the one pass
// over a segment's ops, and a loop per kind over a segment's strides and places.
#include <cstdint>
#include <cstring>
#include <iterator>
#include <utility>

#include "SKCodecInternal.h"

namespace qvsk::codec {

namespace {

// One value through the span, or as one item when the span is short.
template <class K, class IO>
QV_HOT int CodeOne(IO& io, unsigned char* a) {
    if (int32_t* s = io.Span(K::kWords)) {
        if constexpr (IO::kEncode) {
            K::Put(s, a);
        } else {
            K::Get(s, a);
        }
        return 0;
    }
    return K::template Item<IO>(io, a) ? 0 : kFail;
}

// Opaques of N bytes, a multiple of four: one copy of their size, no padding.
template <unsigned N>
struct WholeOpaque {
    static void Put(int32_t* s, const unsigned char* a) { std::memcpy(s, a, N); }
    static void Get(const int32_t* s, unsigned char* a) { std::memcpy(a, s, N); }
};

// One value of kind K between its wire place w and its entity place a.
template <class K, bool Encode>
QV_HOT void CodeAt(unsigned char* w, unsigned char* a) {
    if constexpr (Encode) {
        K::Put(reinterpret_cast<int32_t*>(w), a);
    } else {
        K::Get(reinterpret_cast<const int32_t*>(w), a);
    }
}

// The values of a stride of M members, from its first member's wire place w and entity place a.
template <class K, bool Encode, unsigned M>
QV_HOT void CodeStride(const Stride& s, unsigned char* w, unsigned char* a) {
    const unsigned long dEnt = s.dEnt, dWire = s.dWire;
    unsigned long ent[M], wo[M];
    ent[0] = wo[0] = 0;
#pragma GCC unroll 4
    for (unsigned i = 1; i < M; ++i) {
        ent[i] = s.ents[i - 1];
        wo[i] = s.wires[i - 1];
    }
    for (unsigned long n = s.count; n != 0; --n, w += dWire, a += dEnt) {
#pragma GCC unroll 4
        for (unsigned i = 0; i < M; ++i) CodeAt<K, Encode>(w + wo[i], a + ent[i]);
    }
}

// The place kinds, in order, with their element types.
#define QV_EACH_PLACE_KIND(X)     \
    X(0, Word32<W32::U32>)        \
    X(1, Word32<W32::S16>)        \
    X(2, Word32<W32::U16>)        \
    X(3, Word32<W32::Long>)       \
    X(4, Word32<W32::ULong>)      \
    X(5, Word64)                  \
    X(6, WholeOpaque<4>)          \
    X(7, WholeOpaque<8>)          \
    X(8, WholeOpaque<12>)         \
    X(9, WholeOpaque<16>)
static_assert(static_cast<unsigned>(OpKind::F64) == 5 && WholeOpaqueKind(4) == 6 && WholeOpaqueKind(16) == 9 &&
              kPlaceKinds == 10);

// A stride of kind K, by its count of members, tried in the order of how often it occurs (unrolling
// makes most strides four members wide).
constexpr std::integer_sequence<unsigned, 4, 2, 3, 1> kMembersByUse;

template <class K, bool Encode, unsigned... M>
QV_HOT void CodeStrideOf(const Stride& s, unsigned char* w, unsigned char* a, std::integer_sequence<unsigned, M...>) {
    static_assert(sizeof...(M) == kMaxMembers);
    (void)((s.members == M && (CodeStride<K, Encode, M>(s, w, a), true)) || ...);
}

// The strides of a segment; out of line, so that their loops have the registers to themselves,
// and each member addressed from the two cursors (no cursor of its own per member: one add each).
#if defined(__GNUC__) && !defined(__clang__)
#define QV_TWO_CURSORS __attribute__((optimize("no-ivopts")))
#else
#define QV_TWO_CURSORS
#endif
template <bool Encode>
[[gnu::noinline]] QV_TWO_CURSORS void CodeStrides(const Stride* v, const Stride* const end, unsigned char* const wire,
                                                  unsigned char* const entity) {
    for (; v != end; ++v) {
        unsigned char* const w = wire + v->wire;
        unsigned char* const a = entity + v->ent;
        switch (v->kind) {
#define QV_STRIDE_CASE(k, K)                                        \
    case k:                                                         \
        CodeStrideOf<K, Encode>(*v, w, a, kMembersByUse);            \
        break;
            QV_EACH_PLACE_KIND(QV_STRIDE_CASE)
#undef QV_STRIDE_CASE
        }
    }
}

// The values of a segment without texts (those take the one pass, see OnePass), between the
// entity and the segment's span of the window.
template <bool Encode>
QV_HOT void CodeFixed(const Plan& p, const Segment& g, unsigned char* const wire, unsigned char* const entity) {
    // Everything the loops need is captured by value: the stores go through byte pointers, after
    // which a value held in memory would be loaded again, waiting for the store's address.
    const auto at = [=](uint16_t w) { return wire + w; };
    if (g.strideBegin != g.strideEnd) {
        const Stride* const strides = p.Strides();
        CodeStrides<Encode>(strides + g.strideBegin, strides + g.strideEnd, wire, entity);
    }
    const Place* places = p.Places() + g.placeBegin;
    const unsigned kinds = g.kinds;
    const auto each = [=, &g, &places]<class K>(unsigned k) __attribute__((always_inline)) {
        if ((kinds & (1u << k)) == 0) return;
        const auto one = [at, entity](const Place& v) { CodeAt<K, Encode>(at(v.wire), entity + v.ent); };
        const Place* v = places;
        const Place* const end = v + g.places[k];
        places = end;
        for (const Place* const fours = v + ((end - v) & ~3L); v != fours; v += 4) {
            one(v[0]);
            one(v[1]);
            one(v[2]);
            one(v[3]);
        }
        for (; v != end; ++v) one(*v);
    };
#define QV_PLACE_KIND(k, K) each.template operator()<K>(k);
    QV_EACH_PLACE_KIND(QV_PLACE_KIND)
#undef QV_PLACE_KIND
    if ((g.kinds & (kBytesBit | kRunsBit)) == 0) return;
    const auto bytes = [&](uint32_t b, auto copy) {
        const BytesPlace& v = p.Bytes()[b];
        unsigned char* s = at(v.wire);
        if constexpr (Encode) {
            if ((v.n & 3) != 0) Store<uint32_t>(s + (v.n & ~3u), 0);  // the padding
            copy(s, entity + v.ent, v.n);
        } else {
            copy(entity + v.ent, s, v.n);
        }
    };
    for (uint32_t b = g.bytesBegin; b != g.bytesShort; ++b) {
        bytes(b, [](unsigned char* to, const unsigned char* from, unsigned long n) {
            const uint64_t head = Load<uint64_t>(from), tail = Load<uint64_t>(from + n - 8);
            Store<uint64_t>(to, head);
            Store<uint64_t>(to + n - 8, tail);
        });
    }
    // A lambda, not the function's address: an always-inline callee must be known when inlining
    // runs, which at -O1 comes before the address is propagated.
    for (uint32_t b = g.bytesShort; b != g.bytesEnd; ++b) {
        bytes(b, [](unsigned char* to, const unsigned char* from, unsigned long n) { CopyBytes(to, from, n); });
    }
    for (uint32_t r = g.runBegin; r != g.runEnd; ++r) {
        const RunPlace& v = p.Runs()[r];
        auto* s = reinterpret_cast<int32_t*>(at(v.wire));
        unsigned char* a = entity + v.ent;
        switch (v.kind) {
            case OpKind::U32:
                SpanRun<Word32<W32::U32>, Encode>(s, a, v.n);
                break;
            case OpKind::S16:
                SpanRun<Word32<W32::S16>, Encode>(s, a, v.n);
                break;
            case OpKind::U16:
                SpanRun<Word32<W32::U16>, Encode>(s, a, v.n);
                break;
            case OpKind::Long:
                SpanRun<Word32<W32::Long>, Encode>(s, a, v.n);
                break;
            case OpKind::ULong:
                SpanRun<Word32<W32::ULong>, Encode>(s, a, v.n);
                break;
            default:
                SpanRun<Word64, Encode>(s, a, v.n);
                break;
        }
    }
}

}  // namespace

// Ops one by one, on a copy of the stream's cursor, which then stays in registers.
template <class IO>
QV_OWN_TAILS int RunOps(IO& stream, const Op* op, const Op* const end, unsigned char* entity) {
    // A pair is coded as its first value; the second op follows with its own kind. A fixed
    // opaque is an opaque.
#define QV_PAIR_FIRST(pair, one1, K1, one2, K2) &&one1,
    static constexpr void* kNext[] = {&&u32,   &&s16,   &&u16,   &&lng,    &&ulng,    &&f64,   &&str,
                                      &&bytes, &&u32x1, &&s16x1, &&u16x1, &&lngx1, &&ulngx1, &&f64x1, &&done,
                                      &&bytes, QV_EACH_PAIR(QV_PAIR_FIRST)};
#undef QV_PAIR_FIRST
    static_assert(std::size(kNext) == kKindsWithPairs);
    IO io = stream;
    int r = 0;
#define QV_NEXT_OP()                                  \
    do {                                              \
        if (r != 0 || ++op == end) goto done;         \
        goto* kNext[static_cast<unsigned>(op->kind)]; \
    } while (0)
#define QV_WORD_OPS(run, one, K)                                 \
    run:                                                         \
    r = CodeRun<K>(io, entity + op->off, op->n, nullptr);        \
    QV_NEXT_OP();                                                \
    one:                                                         \
    r = CodeOne<K>(io, entity + op->off);                        \
    QV_NEXT_OP();
    if (op == end) goto done;
    goto* kNext[static_cast<unsigned>(op->kind)];
    QV_EACH_WORD_KIND(QV_WORD_OPS)
str:
    r = CodeString(io, entity + op->off, op->n);
    QV_NEXT_OP();
bytes:
    r = io.Opaque(entity + op->off, op->n) ? 0 : kFail;
    QV_NEXT_OP();
#undef QV_WORD_OPS
#undef QV_NEXT_OP
done:
    stream = io;
    return r;
}

// A segment through the one-pass coder (see OnePass): the bytes coded, or -1 when a text does
// not fit the slack or is refused.
template <bool Encode>
QV_OWN_TAILS long RunFast(const Op* op, unsigned char* const wire, unsigned long slack, unsigned char* entity) {
    unsigned char* w = wire;
    QV_FAST_PASS(Encode, false)
fast_done:
    return w - wire;
fast_refused:
    return -1;
}

// A segment without texts coded by a loop per kind, into (or from) a window at w that holds its
// wire: the bytes coded. Out of line, so that the entry functions keep a small frame.
template <bool Encode>
[[gnu::noinline]] long CodeMany(const Plan& p, const Segment& g, unsigned char* w, unsigned char* entity) {
    CodeFixed<Encode>(p, g, w, entity);
    return static_cast<long>(g.minWire);
}

template int RunOps(InlineEnc&, const Op*, const Op*, unsigned char*);
template int RunOps(InlineDec&, const Op*, const Op*, unsigned char*);
template int RunOps(StreamIO<true>&, const Op*, const Op*, unsigned char*);
template int RunOps(StreamIO<false>&, const Op*, const Op*, unsigned char*);
template long RunFast<true>(const Op*, unsigned char*, unsigned long, unsigned char*);
template long RunFast<false>(const Op*, unsigned char*, unsigned long, unsigned char*);
template long CodeMany<true>(const Plan&, const Segment&, unsigned char*, unsigned char*);
template long CodeMany<false>(const Plan&, const Segment&, unsigned char*, unsigned char*);

}  // namespace qvsk::codec

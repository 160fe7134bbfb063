// Encode and decode of a representative message (CxWide: about a hundred fields with arrays,
// strings and nested legs) through the dictionary codec, measured in the same run against
// (a) the same values coded by one libtirpc call each and (b) a hand-written inline big-endian
// coder of the same values. "items" counts the coded values, so the rates compare directly.
// The "Small" pair codes a four-value class: nearly all of it is the fixed cost of one call. The
// "Alternating" pairs code two or eight classes in turn against one class coded again and again.
#include <benchmark/benchmark.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "QVXdr.h"
#include "SKCodec.h"
#include "SKCodecFixture.h"
#include "SKInternal.h"

namespace {

using codecfx::Leg;
using codecfx::Wide;

// Each scalar, string or opaque block counts as one item, 142 in all; a leg gives six (id, px,
// qty, venue and two flags). Rate multiplies by this, so it must change together with the fields
// the coders handle.
constexpr int kItems = 20 + 10 + 10 + 10 + 5 + 5 + 3 + 16 + 8 + 1 + 4 * 6 + 20 + 10;
constexpr size_t kBuf = 4096;

// The longs and dates stay inside the 32-bit range, because the coders replace larger values and
// such a field would not survive a round trip.
Wide Sample() {
    Wide w{};
    for (int k = 0; k < 20; ++k) w.ints[k] = k * 7919 - 50000;
    for (int k = 0; k < 10; ++k) w.dbls[k] = k * 1.25 - 3;
    for (int k = 0; k < 10; ++k) w.longs[k] = k * 100003L - 400000;
    for (int k = 0; k < 10; ++k) w.shorts[k] = static_cast<short>(k * 311 - 1000);
    for (int k = 0; k < 5; ++k) w.dates[k] = 20260101UL + k;
    for (int k = 0; k < 5; ++k) w.floats[k] = k * 0.5f;
    std::strcpy(w.name, "ACME CORP");
    std::strcpy(w.desc, "representative wide message");
    std::strcpy(w.code, "XPAR");
    for (int k = 0; k < 16; ++k) w.arr[k] = k;
    for (int k = 0; k < 8; ++k) w.prices[k] = 100 + k * 0.01;
    for (int k = 0; k < 24; ++k) w.raw[k] = static_cast<unsigned char>(k);
    for (int k = 0; k < 4; ++k) {
        w.legs[k] = Leg{k, 99.5 + k, 1000L * k, {}, {static_cast<short>(k), static_cast<short>(-k)}};
        std::strcpy(w.legs[k].venue, "MTA");
    }
    for (int k = 0; k < 20; ++k) w.uints[k] = 4000000000u - k;
    for (int k = 0; k < 10; ++k) w.ushorts[k] = static_cast<unsigned short>(60000 + k);
    return w;
}

// Members are initialised in declaration order, so the dictionary and the sample exist before the
// constructor body encodes. wireLen goes in as the room in wire and comes back as the message
// length, which the decoders and Agree rely on.
struct Fixture {
    SkeletonPtr sk = codecfx::BuildCodecDictionary();
    Wide w = Sample();
    alignas(8) char wire[kBuf];
    long wireLen = 0;
    Fixture() {
        wireLen = kBuf;
        SKMsg2NetBuff(sk, nullptr, -codecfx::kWideID, &w, wire, &wireLen);
    }
};

// Built on the first call, which Agree makes during static initialisation, so no timed loop pays
// for it.
Fixture& F() {
    static Fixture f;
    return f;
}

// ---- (a) one libtirpc call per value; xdr_* calls serve both directions ----

bool LongItem(XDR* x, long* v) {
    // A long travels as a 32-bit word, and a value out of range is coded as -1: 3000000000 goes
    // out as FFFFFFFF. When decoding, this line only seeds i, which xdr_int then overwrites.
    int i = *v < INT_MIN || *v > INT_MAX ? -1 : static_cast<int>(*v);
    if (!xdr_int(x, &i)) return false;
    *v = i;
    return true;
}
bool ULongItem(XDR* x, unsigned long* v) {
    // Saturates instead of wrapping: 5000000000 is coded as 4294967295, whereas a bare cast would
    // give 705032704.
    u_int u = *v > 0xFFFFFFFFUL ? 0xFFFFFFFFu : static_cast<u_int>(*v);
    if (!xdr_u_int(x, &u)) return false;
    *v = u;
    return true;
}
bool StringItem(XDR* x, char* s, u_int cap) {
    if (x->x_op == XDR_DECODE) std::memset(s, 0, cap);
    // As s is not null, xdr_string decodes into the caller's field instead of allocating. It
    // writes a terminator behind the text, so callers pass the field size less one as cap.
    return xdr_string(x, &s, cap);
}

// The direction comes from x_op, so w cannot be const even for encoding. The order of the calls is
// the wire order and has to match InlineEncode and InlineDecode. After a failed call the remaining
// ones still run.
bool LibtirpcWide(XDR* x, Wide& w) {
    bool ok = true;
    for (int& v : w.ints) ok &= xdr_int(x, &v);
    for (double& v : w.dbls) ok &= xdr_double(x, &v);
    for (long& v : w.longs) ok &= LongItem(x, &v);
    for (short& v : w.shorts) ok &= xdr_short(x, &v);
    for (unsigned long& v : w.dates) ok &= ULongItem(x, &v);
    for (float& v : w.floats) ok &= xdr_float(x, &v);
    ok &= StringItem(x, w.name, sizeof w.name - 1);
    ok &= StringItem(x, w.desc, sizeof w.desc - 1);
    ok &= StringItem(x, w.code, sizeof w.code - 1);
    for (int& v : w.arr) ok &= xdr_int(x, &v);
    for (double& v : w.prices) ok &= xdr_double(x, &v);
    ok &= xdr_opaque(x, reinterpret_cast<char*>(w.raw), sizeof w.raw);
    for (Leg& l : w.legs) {
        ok &= xdr_int(x, &l.id);
        ok &= xdr_double(x, &l.px);
        ok &= LongItem(x, &l.qty);
        ok &= StringItem(x, l.venue, sizeof l.venue - 1);
        for (short& v : l.flags) ok &= xdr_short(x, &v);
    }
    for (unsigned& v : w.uints) ok &= xdr_u_int(x, &v);
    for (unsigned short& v : w.ushorts) ok &= xdr_u_short(x, &v);
    return ok;
}

// ---- (b) hand-written inline big-endian coder ----

struct Out {
    // The next free byte. The methods advance it without a bound of their own, so InlineEncode
    // tests the capacity once before the first write.
    char* p;
    void U32(uint32_t v) {
        // Swapping gives big-endian order on a little-endian host: 0x01020304 is stored as the
        // bytes 01 02 03 04.
        v = __builtin_bswap32(v);
        std::memcpy(p, &v, 4);
        p += 4;
    }
    void U64(uint64_t v) {
        v = __builtin_bswap64(v);
        std::memcpy(p, &v, 8);
        p += 8;
    }
    void Bytes(const void* s, uint32_t n) {
        std::memcpy(p, s, n);
        // Pads to a multiple of four: n = 9 gives 3, while n = 8 gives 4, which the outer mask
        // turns into 0. The pad is zeroed because Agree compares those bytes too.
        uint32_t pad = (4 - (n & 3)) & 3;
        std::memset(p + n, 0, pad);
        p += n + pad;
    }
    void Str(const char* s, size_t cap) {
        // strnlen stops at cap, so a text that fills its field without a terminator is coded
        // whole. "ACME CORP" becomes the length 9 and 12 bytes, 16 in total.
        uint32_t n = static_cast<uint32_t>(strnlen(s, cap));
        U32(n);
        Bytes(s, n);
    }
    void Long(long v) { U32(v < INT_MIN || v > INT_MAX ? 0xFFFFFFFFu : static_cast<uint32_t>(v)); }
};

struct In {
    const char* p;
    uint32_t U32() {
        uint32_t v;
        std::memcpy(&v, p, 4);
        p += 4;
        return __builtin_bswap32(v);
    }
    uint64_t U64() {
        uint64_t v;
        std::memcpy(&v, p, 8);
        p += 8;
        return __builtin_bswap64(v);
    }
    void Bytes(void* d, uint32_t n) {
        std::memcpy(d, p, n);
        p += (n + 3) & ~3u;
    }
    bool Str(char* d, size_t cap) {
        uint32_t n = U32();
        // A length equal to cap is accepted and leaves the field without a terminator. On a longer
        // one the cursor stays just behind the length word, so whatever is decoded after a false
        // result is meaningless.
        if (n > cap) return false;
        std::memset(d, 0, cap);
        Bytes(d, n);
        return true;
    }
};

template <class T>
uint64_t Bits(T v) {
    // A float fills only the first four bytes of b, the low half on a little-endian host, so
    // InlineEncode's cast to uint32_t keeps them: 0.5f gives 3F000000. T may be at most eight
    // bytes wide.
    uint64_t b = 0;
    std::memcpy(&b, &v, sizeof v);
    return b;
}
template <class T>
T FromBits(uint64_t b) {
    T v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

size_t InlineEncode(const Wide& w, char* buf, size_t cap) {
    if (cap < 1024) return 0;  // the message's largest form fits in 1 KB
    Out o{buf};
    for (int v : w.ints) o.U32(static_cast<uint32_t>(v));
    for (double v : w.dbls) o.U64(Bits(v));
    for (long v : w.longs) o.Long(v);
    // Each short fills a whole word, sign-extended: -1000 goes out as FFFFFC18. The ushorts below
    // are zero-extended instead, 60000 as 0000EA60.
    for (short v : w.shorts) o.U32(static_cast<uint32_t>(static_cast<int32_t>(v)));
    for (unsigned long v : w.dates) o.U32(v > 0xFFFFFFFFUL ? 0xFFFFFFFFu : static_cast<uint32_t>(v));
    for (float v : w.floats) o.U32(static_cast<uint32_t>(Bits(v)));
    o.Str(w.name, sizeof w.name);
    o.Str(w.desc, sizeof w.desc);
    o.Str(w.code, sizeof w.code);
    for (int v : w.arr) o.U32(static_cast<uint32_t>(v));
    for (double v : w.prices) o.U64(Bits(v));
    o.Bytes(w.raw, sizeof w.raw);
    for (const Leg& l : w.legs) {
        o.U32(static_cast<uint32_t>(l.id));
        o.U64(Bits(l.px));
        o.Long(l.qty);
        o.Str(l.venue, sizeof l.venue);
        for (short v : l.flags) o.U32(static_cast<uint32_t>(static_cast<int32_t>(v)));
    }
    for (unsigned v : w.uints) o.U32(v);
    for (unsigned short v : w.ushorts) o.U32(v);
    return static_cast<size_t>(o.p - buf);
}

bool InlineDecode(const char* buf, Wide& w) {
    In in{buf};
    bool ok = true;
    for (int& v : w.ints) v = static_cast<int>(in.U32());
    for (double& v : w.dbls) v = FromBits<double>(in.U64());
    // The step through int32_t restores the sign: FFFFFFFF becomes -1, where assigning the
    // unsigned word to a 64-bit long would give 4294967295.
    for (long& v : w.longs) v = static_cast<int32_t>(in.U32());
    for (short& v : w.shorts) v = static_cast<short>(in.U32());
    for (unsigned long& v : w.dates) v = in.U32();
    for (float& v : w.floats) v = FromBits<float>(in.U32());
    ok &= in.Str(w.name, sizeof w.name);
    ok &= in.Str(w.desc, sizeof w.desc);
    ok &= in.Str(w.code, sizeof w.code);
    for (int& v : w.arr) v = static_cast<int>(in.U32());
    for (double& v : w.prices) v = FromBits<double>(in.U64());
    in.Bytes(w.raw, sizeof w.raw);
    for (Leg& l : w.legs) {
        l.id = static_cast<int>(in.U32());
        l.px = FromBits<double>(in.U64());
        l.qty = static_cast<int32_t>(in.U32());
        ok &= in.Str(l.venue, sizeof l.venue);
        for (short& v : l.flags) v = static_cast<short>(in.U32());
    }
    for (unsigned& v : w.uints) v = in.U32();
    for (unsigned short& v : w.ushorts) v = static_cast<unsigned short>(in.U32());
    return ok;
}

void Rate(benchmark::State& state) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kItems);
    // kIsRate divides the item count by the elapsed seconds and kInvert takes the reciprocal, so
    // the counter holds seconds per item. One million iterations in 0.142 s are 142 million items,
    // hence 1e-9, which the console shows with a nano suffix.
    state.counters["ns_per_item"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kItems,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// ---- the benchmarks ----

void BM_Encode_Codec(benchmark::State& state) {
    Fixture& f = F();
    alignas(8) char buf[kBuf];
    for (auto _ : state) {
        // Set again on each pass because the call overwrites it with the message length, which
        // would otherwise be taken as the room in buf next time.
        long len = kBuf;
        benchmark::DoNotOptimize(SKMsg2NetBuff(f.sk, nullptr, -codecfx::kWideID, &f.w, buf, &len));
        benchmark::ClobberMemory();
    }
    Rate(state);
}

void BM_Encode_LibtirpcPerField(benchmark::State& state) {
    Fixture& f = F();
    alignas(8) char buf[kBuf];
    for (auto _ : state) {
        XDR x;
        xdrmem_create(&x, buf, kBuf, XDR_ENCODE);
        // LongItem and ULongItem store the coded value back even when encoding. The sample's
        // values are in range, so the shared f.w stays unchanged for the other benchmarks.
        benchmark::DoNotOptimize(LibtirpcWide(&x, f.w));
        benchmark::ClobberMemory();
    }
    Rate(state);
}

void BM_Encode_HandInline(benchmark::State& state) {
    Fixture& f = F();
    alignas(8) char buf[kBuf];
    for (auto _ : state) {
        benchmark::DoNotOptimize(InlineEncode(f.w, buf, kBuf));
        benchmark::ClobberMemory();
    }
    Rate(state);
}

void BM_Decode_Codec(benchmark::State& state) {
    Fixture& f = F();
    Wide out{};
    for (auto _ : state) {
        long tid = codecfx::kWideID, len = sizeof out;
        benchmark::DoNotOptimize(SKNetBuff2Msg(f.sk, nullptr, &tid, f.wire, f.wireLen, &out, &len));
        benchmark::ClobberMemory();
    }
    Rate(state);
}

void BM_Decode_LibtirpcPerField(benchmark::State& state) {
    Fixture& f = F();
    Wide out{};
    for (auto _ : state) {
        XDR x;
        xdrmem_create(&x, f.wire, static_cast<u_int>(f.wireLen), XDR_DECODE);
        benchmark::DoNotOptimize(LibtirpcWide(&x, out));
        benchmark::ClobberMemory();
    }
    Rate(state);
}

void BM_Decode_HandInline(benchmark::State& state) {
    Fixture& f = F();
    Wide out{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(InlineDecode(f.wire, out));
        benchmark::ClobberMemory();
    }
    Rate(state);
}

// The fixed cost of one call: a small nested class (four values) through the codec.
void BM_Encode_CodecSmall(benchmark::State& state) {
    Fixture& f = F();
    codecfx::Inner in{7, -3, 2.5, codecfx::kBlue};
    alignas(8) char buf[kBuf];
    for (auto _ : state) {
        long len = kBuf;
        benchmark::DoNotOptimize(SKMsg2NetBuff(f.sk, nullptr, -codecfx::kInnerID, &in, buf, &len));
        benchmark::ClobberMemory();
    }
}

void BM_Decode_CodecSmall(benchmark::State& state) {
    Fixture& f = F();
    codecfx::Inner in{7, -3, 2.5, codecfx::kBlue}, out{};
    alignas(8) char wire[64];
    long wireLen = sizeof wire;
    // Encoded once outside the loop; wireLen drops from the buffer size to the message length and
    // is then the input length of each decode.
    SKMsg2NetBuff(f.sk, nullptr, -codecfx::kInnerID, &in, wire, &wireLen);
    for (auto _ : state) {
        long tid = codecfx::kInnerID, len = sizeof out;
        benchmark::DoNotOptimize(SKNetBuff2Msg(f.sk, nullptr, &tid, wire, wireLen, &out, &len));
        benchmark::ClobberMemory();
    }
}

// ---- classes that alternate ----
// A host codes several message classes in turn: one class coded over and over is the baseline
// (Arg 1), two and eight classes taken in turn are compared against it.

struct Alternating {
    SkeletonPtr sk = nullptr;
    std::vector<long> one, two, eight;
    Leg leg{7, 99.5, 1000, "MTA", {1, -1}};
    alignas(8) char wire[kBuf];
    long wireLen = 0;
    Alternating() {
        using namespace qvtest;
        std::vector<ClassSpec> cls;
        ClassSpec leg;
        for (const ClassSpec& c : codecfx::Classes()) {
            if (c.typeId == codecfx::kLegID) leg = c;
        }
        // The copies differ only in id, 7000 to 7255, and name, so runs over one, two or eight ids
        // code the same fields and differ in how often the class changes.
        for (int k = 0; k < 256; ++k) {
            ClassSpec c = leg;
            c.typeId = 7000 + k;
            c.name = "Alt" + std::to_string(k);
            cls.push_back(c);
        }
        sk = BuildDictionary(cls);
        // Classes far apart in the dictionary.
        for (int k = 0; k < 8; ++k) eight.push_back(7000 + 31 * k);
        // eight holds 7000, 7031 and so on up to 7217. The shorter lists are its first entries, so
        // it has to be filled before them.
        two = {eight[0], eight[1]};
        one = {eight[0]};
        wireLen = kBuf;
        SKMsg2NetBuff(sk, nullptr, -7000, &leg, wire, &wireLen);
    }
    const std::vector<long>& Ids(int64_t n) const { return n == 1 ? one : n == 2 ? two : eight; }
};

Alternating& A() {
    static Alternating a;
    return a;
}

void BM_Encode_Alternating(benchmark::State& state) {
    Alternating& a = A();
    const std::vector<long>& ids = a.Ids(state.range(0));
    alignas(8) char buf[kBuf];
    size_t k = 0;
    for (auto _ : state) {
        long len = kBuf;
        benchmark::DoNotOptimize(SKMsg2NetBuff(a.sk, nullptr, -ids[k], &a.leg, buf, &len));
        benchmark::ClobberMemory();
        // Wraps by comparison, which keeps a division out of the timed loop; with a single id k
        // returns to 0 on each pass.
        if (++k == ids.size()) k = 0;
    }
}

void BM_Decode_Alternating(benchmark::State& state) {
    Alternating& a = A();
    const std::vector<long>& ids = a.Ids(state.range(0));
    Leg out{};
    size_t k = 0;
    for (auto _ : state) {
        long tid = ids[k], len = sizeof out;
        benchmark::DoNotOptimize(SKNetBuff2Msg(a.sk, nullptr, &tid, a.wire, a.wireLen, &out, &len));
        benchmark::ClobberMemory();
        if (++k == ids.size()) k = 0;
    }
}

// Checks once, before timing, that the three coders agree on the bytes.
bool Agree() {
    Fixture& f = F();
    char a[kBuf], b[kBuf];
    XDR x;
    xdrmem_create(&x, a, kBuf, XDR_ENCODE);
    Wide w = f.w;
    LibtirpcWide(&x, w);
    size_t n = InlineEncode(f.w, b, kBuf);
    // The lengths are compared first, so memcmp runs over whole messages and an InlineEncode that
    // returned 0 cannot pass as an empty match.
    return xdr_getpos(&x) == static_cast<u_int>(f.wireLen) && n == static_cast<size_t>(f.wireLen) &&
           std::memcmp(a, f.wire, n) == 0 && std::memcmp(b, f.wire, n) == 0;
}
// Initialised before main, and ahead of the registrations below because the initialisers of one
// source file run in order, so a mismatch aborts before any figure is printed.
const bool kAgree = [] {
    if (!Agree()) {
        std::fprintf(stderr, "the coders disagree on the wire bytes\n");
        std::abort();
    }
    return true;
}();

}  // namespace

BENCHMARK(BM_Encode_Codec);
BENCHMARK(BM_Encode_LibtirpcPerField);
BENCHMARK(BM_Encode_HandInline);
BENCHMARK(BM_Decode_Codec);
BENCHMARK(BM_Decode_LibtirpcPerField);
BENCHMARK(BM_Decode_HandInline);
BENCHMARK(BM_Encode_CodecSmall);
BENCHMARK(BM_Decode_CodecSmall);
BENCHMARK(BM_Encode_Alternating)->Arg(1)->Arg(2)->Arg(8);
BENCHMARK(BM_Decode_Alternating)->Arg(1)->Arg(2)->Arg(8);

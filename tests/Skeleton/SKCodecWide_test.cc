// Long runs of word values decoded: the wide decoders against the value-by-value conversion, and
// the entity decoder on runs of every length around their groups, against wire bytes made by
// libtirpc itself.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "QVXdr.h"
#include "SKCodec.h"
#include "SKCodecInternal.h"
#include "SKFixture.h"

namespace {

using namespace qvsk::codec;

// Words that tell the byte order, the sign and the clamp apart.
uint32_t WordAt(unsigned long i) {
    static const uint32_t kWords[] = {0x00000000u, 0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu, 0x01020304u,
                                      0xA1B2C3D4u, 0x00000001u, 0xFEDCBA98u, 0x10000000u, 0x000000FFu};
    return kWords[i % std::size(kWords)] ^ static_cast<uint32_t>(i * 0x01010101u);
}

#if defined(QV_WIDE_DECODE)
// The decoding of every run of kind K from kWideRun values on, by `decode`, against the values
// decoded one by one; the bytes past the run stay as they were.
template <class K, class Decode>
void CheckKind(Decode decode) {
    constexpr size_t kGuard = 32;
    for (unsigned long n = kWideRun; n <= 41; ++n) {
        std::vector<uint32_t> wire(n);
        for (unsigned long i = 0; i < n; ++i) wire[i] = htonl(WordAt(i + n));
        std::vector<unsigned char> want(n * K::kStep + kGuard, 0xA5), got(want);
        for (unsigned long i = 0; i < n; ++i) K::Get(reinterpret_cast<const int32_t*>(&wire[i]), &want[i * K::kStep]);
        decode(wire.data(), got.data(), n);
        EXPECT_EQ(got, want) << "n " << n;
    }
}

template <class K>
void CheckBoth() {
    CheckKind<K>([](uint32_t* w, unsigned char* a, unsigned long n) { BaseRun<K, false>(reinterpret_cast<int32_t*>(w), a, n); });
    if (gWideDecode.load()) {
        CheckKind<K>([](uint32_t* w, unsigned char* a, unsigned long n) { WideRun<K>(reinterpret_cast<unsigned char*>(w), a, n); });
    }
}

TEST(SKCodecWide, RunDecodersMatchValueByValue) {
    if (!gWideDecode.load()) std::printf("the processor has no AVX2: the baseline's runs only\n");
    CheckBoth<Word32<W32::U32>>();
    CheckBoth<Word32<W32::Long>>();
    CheckBoth<Word32<W32::ULong>>();
}
#endif

// A record of n values of one type, then a trailing INT, decoded from libtirpc's bytes.
struct Case {
    PrimitiveType type;
    const char* name;
    size_t width;
};

TEST(SKCodecWide, EntityDecoderDecodesRunsOfEveryLength) {
    const Case cases[] = {{TypeINT, "INT", 4}, {TypeLONG, "LONG", sizeof(long)}, {TypeULONG, "ULONG", sizeof(long)}};
    std::vector<qvtest::ClassSpec> classes;
    constexpr unsigned long kMost = 41;
    long id = 7000;
    for (const Case& c : cases) {
        for (unsigned long n = 1; n <= kMost; ++n, ++id) {
            classes.push_back({StructType, id, "Run" + std::to_string(id), n * c.width + 8,
                               {qvtest::Prim("V", c.type, 0, n), qvtest::Prim("Tail", TypeINT, n * c.width)}});
        }
    }
    SkeletonPtr sk = qvtest::BuildDictionary(classes);
    ASSERT_NE(sk, nullptr);
    id = 7000;
    for (const Case& c : cases) {
        for (unsigned long n = 1; n <= kMost; ++n, ++id) {
            std::vector<int32_t> wire(n + 1);
            XDR x;
            xdrmem_create(&x, reinterpret_cast<char*>(wire.data()), static_cast<u_int>(4 * (n + 1)), XDR_ENCODE);
            for (unsigned long i = 0; i < n; ++i) {
                u_int w = WordAt(i + 3 * n);
                ASSERT_TRUE(xdr_u_int(&x, &w));
            }
            int tail = -12345;
            ASSERT_TRUE(xdr_int(&x, &tail));
            xdr_destroy(&x);
            std::vector<unsigned char> entity(n * c.width + 8, 0xEE);
            long type = id, len = static_cast<long>(entity.size());
            ASSERT_EQ(SKNetBuff2Msg(sk, nullptr, &type, wire.data(), static_cast<long>(4 * (n + 1)), entity.data(), &len), 0)
                << c.name << " " << n;
            EXPECT_EQ(len, static_cast<long>(4 * (n + 1)));
            for (unsigned long i = 0; i < n; ++i) {
                const uint32_t w = WordAt(i + 3 * n);
                const unsigned char* at = entity.data() + i * c.width;
                if (c.type == TypeINT) {
                    uint32_t v;
                    std::memcpy(&v, at, 4);
                    EXPECT_EQ(v, w) << c.name << " " << n << " at " << i;
                } else if (c.type == TypeLONG) {
                    long v;
                    std::memcpy(&v, at, sizeof v);
                    EXPECT_EQ(v, static_cast<long>(static_cast<int32_t>(w))) << c.name << " " << n << " at " << i;
                } else {
                    unsigned long v;
                    std::memcpy(&v, at, sizeof v);
                    EXPECT_EQ(v, static_cast<unsigned long>(w)) << c.name << " " << n << " at " << i;
                }
            }
            int got = 0;
            std::memcpy(&got, entity.data() + n * c.width, sizeof got);
            EXPECT_EQ(got, tail) << c.name << " " << n;
        }
    }
    _SKDestroySkeleton(sk);
}

}  // namespace

// Objects whose every value travels take a shorter way through the masked codec than objects with
// values left out, and top-level calls run a per-class table rather than the field-by-field walk.
// Every way must give the same bytes and the same results: here each object is
// coded once without a field mask and once with a field mask that excludes nothing (which takes
// the general way), over every structure of the large test dictionary and of the masked codec's
// own classes, dense, nearly dense and sparse, and the two results are compared byte for byte,
// in both directions, in the masked and incremental forms, for short sources, short rooms and
// buffers that are not aligned; and the entries' results are compared with the field-by-field
// walk's on a stream of its own, in the masked and incremental forms, with and without a mask.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "GCMask.h"
#include "GCMaskFixture.h"
#include "QVXdr.h"
#include "SKCodec.h"

using namespace maskfx;

namespace {

using Buf = std::vector<unsigned char>;

const std::vector<unsigned char> kExcludesNothing(32, 0);

struct Encoded {
    long r;
    Buf wire;  // the bytes written, *LenDst of them
};

// at: where in a larger buffer the output goes (0 aligned, 1 to 3 not).
Encoded Encode(SkeletonPtr sk, long id, Buf& obj, bool viaMask, MaskType form, long room, int withId = 0,
               size_t at = 0) {
    Buf out(static_cast<size_t>(room) + at + 16, 0xAB);
    long len = room;
    const long r =
        SKMaskMsg2NetBuff(sk, nullptr, id, obj.data(), out.data() + at, &len, withId,
                          viaMask ? const_cast<unsigned char*>(kExcludesNothing.data()) : nullptr, form, 0, SENDING,
                          EntityADD);
    Encoded e{r, {}};
    if (r >= 0 && len >= 0 && len <= room) e.wire.assign(out.begin() + static_cast<long>(at), out.begin() + static_cast<long>(at) + len);
    // Nothing is written past the room.
    for (size_t j = at + static_cast<size_t>(room); j < out.size(); ++j) EXPECT_EQ(out[j], 0xAB);
    return e;
}

struct Decoded {
    long r;
    long consumed;
    long typeId;
    Buf entity;
    Buf changes;  // incremental: the change mask
    long count;   // incremental: the change count
};

Decoded Decode(SkeletonPtr sk, long id, const Buf& wire, long lenSrc, bool viaMask, bool inc, const Buf& background,
               size_t at = 0) {
    Buf src(wire.size() + at + 4);
    std::memcpy(src.data() + at, wire.data(), wire.size());
    Decoded d{0, static_cast<long>(background.size()), id, background, Buf(64, 0x5A), 3};
    unsigned char* mask = viaMask ? const_cast<unsigned char*>(kExcludesNothing.data()) : nullptr;
    if (inc) {
        d.r = SKMaskIncNetBuff2Msg(sk, nullptr, &d.typeId, src.data() + at, lenSrc, d.entity.data(), &d.consumed, mask,
                                   1, 0, EntityADD, d.changes.data(), &d.count);
    } else {
        d.r = SKMaskNetBuff2Msg(sk, nullptr, &d.typeId, src.data() + at, lenSrc, d.entity.data(), &d.consumed, mask, 1);
    }
    return d;
}

void ExpectSame(const Decoded& a, const Decoded& b, const std::string& where) {
    EXPECT_EQ(a.r, b.r) << where;
    if (a.r != 0 || b.r != 0) return;  // what a refused source leaves behind is not compared
    EXPECT_EQ(a.consumed, b.consumed) << where;
    EXPECT_EQ(a.typeId, b.typeId) << where;
    EXPECT_EQ(a.entity, b.entity) << where;
    EXPECT_EQ(a.changes, b.changes) << where;
    EXPECT_EQ(a.count, b.count) << where;
}

std::vector<ObjPtr> Structures(SkeletonPtr sk) {
    std::vector<ObjPtr> out;
    for (unsigned long i = 0; i < sk->NumObjs; ++i) {
        ObjPtr o = sk->Obj[i];
        if (o != nullptr && o->Type == StructType && o->TypeID != 0 && o->ObjSize > 0) out.push_back(o);
    }
    return out;
}

// Every way of coding one object, without a field mask and with one that excludes nothing.
void Compare(SkeletonPtr sk, ObjPtr cls, std::mt19937& rng, Fill fill, const std::string& name) {
    const long id = cls->TypeID;
    const size_t size = cls->ObjSize;
    Buf obj = RandomObject(rng, size, fill);
    const long room = static_cast<long>(GC_MASK_HEADER_ROOM + 8 * size + 64);
    for (int withId : {0, 1}) {
        const std::string where = name + (fill == Fill::Dense ? " dense" : fill == Fill::OneHole ? " one hole" : " sparse") +
                                  (withId ? " with its TypeID" : "");
        const Encoded fast = Encode(sk, id, obj, false, MASKED, room, withId);
        const Encoded general = Encode(sk, id, obj, true, MASKED, room, withId);
        ASSERT_EQ(fast.r, general.r) << where;
        EXPECT_EQ(fast.wire, general.wire) << where;
        if (fast.r != 0) continue;
        // Into a buffer that is not aligned, and into a room one byte short of the values.
        for (size_t at = 1; at < 4; ++at) {
            EXPECT_EQ(Encode(sk, id, obj, false, MASKED, room, withId, at).wire, fast.wire) << where << " at " << at;
        }
        const long head = static_cast<long>(GC_MASK_HEADER_ROOM);
        const long values = static_cast<long>(fast.wire.size()) - 4 -
                            static_cast<long>((fast.wire[0] << 24 | fast.wire[1] << 16 | fast.wire[2] << 8 | fast.wire[3]) + 3) / 4 * 4;
        for (long cut : {1L, 4L}) {
            if (values - cut < 0) continue;
            const Encoded a = Encode(sk, id, obj, false, MASKED, head + values - cut, withId);
            const Encoded b = Encode(sk, id, obj, true, MASKED, head + values - cut, withId);
            EXPECT_EQ(a.r, b.r) << where << " room short by " << cut;
            EXPECT_EQ(a.r, -1) << where << " room short by " << cut;
        }
        // Decoded both ways, in both decoders, over the same background.
        Buf background(size);
        for (unsigned char& b : background) b = static_cast<unsigned char>(rng());
        const long typeId = withId ? 0 : id;
        const long len = static_cast<long>(fast.wire.size());
        for (bool inc : {false, true}) {
            const std::string how = where + (inc ? " incremental decoder" : " masked decoder");
            const Decoded a = Decode(sk, typeId, fast.wire, len, false, inc, background);
            const Decoded b = Decode(sk, typeId, fast.wire, len, true, inc, background);
            EXPECT_EQ(a.r, 0) << how;
            ExpectSame(a, b, how);
            for (size_t at = 1; at < 4; ++at) ExpectSame(Decode(sk, typeId, fast.wire, len, false, inc, background, at), a, how);
            // Every shorter source fails alike.
            for (long n = 1; n < len; n += 1 + n / 16) {
                const Decoded sa = Decode(sk, typeId, fast.wire, n, false, inc, background);
                const Decoded sb = Decode(sk, typeId, fast.wire, n, true, inc, background);
                EXPECT_EQ(sa.r, sb.r) << how << " source of " << n << " bytes";
            }
        }
    }
}

TEST(GCMaskFull, EveryStructureOfTheLargeDictionaryCodesAlikeWithAndWithoutAFieldMask) {
    SkeletonPtr sk = qvtest::BuildLargeFixture();
    ASSERT_NE(sk, nullptr);
    std::mt19937 rng(35);
    const std::vector<ObjPtr> classes = Structures(sk);
    ASSERT_GT(classes.size(), 300u);
    for (ObjPtr cls : classes) {
        for (Fill fill : {Fill::Dense, Fill::Dense, Fill::OneHole, Fill::Sparse}) Compare(sk, cls, rng, fill, cls->ObjName);
        if (HasFailure()) break;
    }
}

TEST(GCMaskFull, TheMaskedCodecsOwnClassesCodeAlikeWithAndWithoutAFieldMask) {
    SkeletonPtr sk = Build();
    std::mt19937 rng(3512);
    for (long id : {kSimpleID, kNestedID, kPointID, kTypesID, kKeyedID, kCutID, kSpacedID, kAllID, kHugeID}) {
        ObjPtr cls = SKFindObj(sk, nullptr, id);
        ASSERT_NE(cls, nullptr);
        for (Fill fill : {Fill::Dense, Fill::OneHole, Fill::Sparse}) Compare(sk, cls, rng, fill, cls->ObjName);
    }
}

// A dense object has exactly the entity codec's bytes after its header: here written by hand.
TEST(GCMaskFull, ADenseObjectIsItsHeaderAndThePlainValues) {
    SkeletonPtr sk = Build();
    Simple s{};
    s.a = 7;
    std::strcpy(s.s, "AB");
    s.d[0] = 1.0;
    s.d[1] = -2.0;
    s.d[2] = 0.5;
    Buf obj(reinterpret_cast<unsigned char*>(&s), reinterpret_cast<unsigned char*>(&s) + sizeof s);
    obj.resize(2 * sizeof s);
    const Encoded e = Encode(sk, kSimpleID, obj, false, MASKED, 2048);
    ASSERT_EQ(e.r, 0);
    const Bytes want = Cat({Word(1), {0x1F, 0, 0, 0}, Word(7), Word(2), {'A', 'B', 0, 0}, Word(0x3FF00000), Word(0),
                            Word(0xC0000000), Word(0), Word(0x3FE00000), Word(0)});
    EXPECT_EQ(e.wire, want);
    // -0.0 does not travel: the general way's header and values.
    reinterpret_cast<Simple*>(obj.data())->d[1] = -0.0;
    const Encoded z = Encode(sk, kSimpleID, obj, false, MASKED, 2048);
    ASSERT_EQ(z.r, 0);
    EXPECT_EQ(z.wire, Cat({Word(1), {0x17, 0, 0, 0}, Word(7), Word(2), {'A', 'B', 0, 0}, Word(0x3FF00000), Word(0),
                           Word(0x3FE00000), Word(0)}));
}

// A class released and another built under the same TypeID, possibly at the same addresses: the
// codec follows the dictionary it is given, never a layout it kept from before.
TEST(GCMaskFull, AClassRebuiltWithAnotherLayoutIsCodedByItsNewLayout) {
    using namespace qvtest;
    struct First {
        int a;
        double d;
    };
    struct Second {
        double d;
        int a;
        char s[8];
    };
    std::mt19937 rng(7);
    for (int round = 0; round < 4; ++round) {
        const bool first = round % 2 == 0;
        const std::vector<ClassSpec> spec =
            first ? std::vector<ClassSpec>{{StructType, 990, "MkRe", sizeof(First),
                                            {QVT_PRIM(First, a, TypeINT), QVT_PRIM(First, d, TypeDOUBLE)}}}
                  : std::vector<ClassSpec>{{StructType, 990, "MkRe", sizeof(Second),
                                            {QVT_PRIM(Second, d, TypeDOUBLE), QVT_PRIM(Second, a, TypeINT),
                                             QVT_STR(Second, s)}}};
        SkeletonPtr sk = BuildDictionary(spec);
        ASSERT_NE(sk, nullptr);
        ObjPtr cls = SKFindObj(sk, nullptr, 990);
        ASSERT_NE(cls, nullptr);
        Buf obj(2 * cls->ObjSize, 0);
        if (first) {
            First f{5, 1.5};
            std::memcpy(obj.data(), &f, sizeof f);
        } else {
            Second g{1.5, 5, "XYZ"};
            std::memcpy(obj.data(), &g, sizeof g);
        }
        const Encoded e = Encode(sk, 990, obj, false, MASKED, 2048);
        ASSERT_EQ(e.r, 0);
        EXPECT_EQ(e.wire, first ? Cat({Word(1), {0x03, 0, 0, 0}, Word(5), Word(0x3FF80000), Word(0)})
                                : Cat({Word(1), {0x07, 0, 0, 0}, Word(0x3FF80000), Word(0), Word(5), Word(3),
                                       {'X', 'Y', 'Z', 0}}));
        Compare(sk, cls, rng, Fill::Dense, "rebuilt class");
        _SKDestroySkeleton(sk);
    }
}

// The masked or incremental form as the field-by-field walk writes it on a stream of its own.
Encoded Walked(SkeletonPtr sk, ObjPtr cls, Buf& obj, MaskType form, unsigned char* mask, KeyPtr key, SendType send,
               EntityAction ea) {
    Buf zeroMask(GC_MASK_HEADER_ROOM + 8, 0), body(GC_MASK_HEADER_ROOM + 8 * cls->ObjSize + 64);
    Buf cleared(cls->ObjSize, 0);
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char*>(body.data()), static_cast<u_int>(body.size()), XDR_ENCODE);
    unsigned long pos = 0, zpos = 0;
    long high = -1;
    long r;
    if (form == MASKED) {
        r = _MaskMsg2NetBuff(&x, sk, nullptr, 0, nullptr, cls->TypeID, obj.data(), 0, 0, nullptr, mask, &pos,
                             zeroMask.data(), &zpos, &high);
    } else {
        unsigned char* old = send == DOWNLOADING ? cleared.data() : obj.data() + cls->ObjSize;
        r = _MaskIncMsg2NetBuff(&x, sk, nullptr, 0, nullptr, cls->TypeID, obj.data(), old, 0, 0, nullptr, mask, &pos,
                                zeroMask.data(), &zpos, &high, key, send, ea, nullptr, nullptr);
    }
    Encoded e{r, {}};
    if (r != 0) return e;
    const unsigned long n = high < 0 ? 0 : static_cast<unsigned long>(high) / 8 + 1;
    e.wire = Word(static_cast<uint32_t>(n));
    e.wire.insert(e.wire.end(), zeroMask.begin(), zeroMask.begin() + static_cast<long>((n + 3) / 4 * 4));
    e.wire.insert(e.wire.end(), body.begin(), body.begin() + xdr_getpos(&x));
    return e;
}

TEST(GCMaskFull, TheEntriesCodeAsTheFieldByFieldWalk) {
    SkeletonPtr sk = qvtest::BuildLargeFixture();
    ASSERT_NE(sk, nullptr);
    std::mt19937 rng(123);
    size_t incremental = 0;
    for (ObjPtr cls : Structures(sk)) {
        const size_t size = cls->ObjSize;
        const long room = static_cast<long>(GC_MASK_HEADER_ROOM + 8 * size + 64);
        for (Fill fill : {Fill::Dense, Fill::OneHole, Fill::Sparse}) {
            Buf obj = RandomObject(rng, size, fill);
            // The earlier image: the object with about a fifth of its bytes changed or cleared.
            std::memcpy(obj.data() + size, obj.data(), size);
            for (size_t j = 0; j < size; ++j) {
                if (rng() % 5 == 0) obj[size + j] = rng() % 2 ? 0 : static_cast<unsigned char>(rng());
            }
            Buf mask(32, 0);
            for (unsigned char& b : mask) b = static_cast<unsigned char>(rng() % 4 == 0 ? rng() : 0);
            for (unsigned char* m : {static_cast<unsigned char*>(nullptr), mask.data()}) {
                const std::string where = std::string(cls->ObjName) + (m != nullptr ? " with a mask" : "");
                const Encoded entry = Encode(sk, cls->TypeID, obj, false, MASKED, room);
                Buf plainMasked(room);
                long len = room;
                const long r = SKMaskMsg2NetBuff(sk, nullptr, cls->TypeID, obj.data(), plainMasked.data(), &len, 0, m,
                                                 MASKED, 0, SENDING, EntityADD);
                const Encoded walked = Walked(sk, cls, obj, MASKED, m, nullptr, SENDING, EntityADD);
                ASSERT_EQ(r, walked.r) << where;
                if (r == 0) {
                    plainMasked.resize(static_cast<size_t>(len));
                    EXPECT_EQ(plainMasked, walked.wire) << where;
                }
                if (m == nullptr) {
                    EXPECT_EQ(entry.wire, walked.wire) << where;
                }
                if (cls->NumKeys == 0 || cls->Keys == nullptr) continue;
                const KeyDesc& key = cls->Keys[rng() % cls->NumKeys];
                for (SendType send : {SENDING, DOWNLOADING}) {
                    for (EntityAction ea : {EntityADD, EntityRWT, EntityDEL, EntityKIL}) {
                        Buf out(room);
                        long n = room;
                        const long ri = SKMaskMsg2NetBuff(sk, nullptr, cls->TypeID, obj.data(), out.data(), &n, 0, m,
                                                          MASKEDINC, key.KeyID, send, ea);
                        const Encoded wi =
                            Walked(sk, cls, obj, MASKEDINC, m, const_cast<KeyPtr>(&key), send, ea);
                        const std::string how = where + (send == DOWNLOADING ? " downloading" : " sending") +
                                                " action " + std::to_string(ea);
                        ASSERT_EQ(ri, wi.r) << how;
                        if (ri != 0) continue;
                        out.resize(static_cast<size_t>(n));
                        EXPECT_EQ(out, wi.wire) << how;
                        ++incremental;
                    }
                }
            }
            if (HasFailure()) return;
        }
    }
    EXPECT_GT(incremental, 1000u);
}

}  // namespace

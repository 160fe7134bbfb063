// Calls with a field mask run a table of the class's runs under that mask, kept per (class, mask)
// by the thread, and decode a wire that carries every included value by straight runs. Whatever
// way a call takes, it must give what the field-by-field walk gives on a stream of its own: here
// both are compared over every structure of the large test dictionary and of the masked codec's
// own classes (texts, byte fields, DECNUM, enumerations, nested structures, arrays with gaps),
// under masks of every kind (none of the class's positions, one, every third, random, all), for
// dense, nearly dense and sparse objects, in the plain masked, masked and incremental forms, in
// both directions, with whole and short sources; and the kept tables follow a class rebuilt in
// place, survive more masks than they keep, and cost no allocation once made.
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "AllocSeam.h"
#include "GCMask.h"
#include "GCMaskFixture.h"
#include "QVXdr.h"
#include "SKCodec.h"

using namespace maskfx;

// The C++ allocations of this program, counted with the C ones (AllocSeam). Every replaced form
// allocates with malloc and frees with free, so that no pair mixes with the runtime's own.
namespace {
long gNews = 0;
}
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    ++gNews;
    return std::malloc(n != 0 ? n : 1);
}
void* operator new(size_t n) {
    if (void* p = operator new(n, std::nothrow)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return operator new(n, std::nothrow); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using Buf = std::vector<unsigned char>;

enum class Form { PlainMasked, Masked, Inc };

const char* Name(Form f) { return f == Form::PlainMasked ? "plain masked" : f == Form::Masked ? "masked" : "incremental"; }

struct Decoded {
    long r;
    long consumed;
    Buf entity;
    Buf changes;  // incremental: the change mask
    long count;   // incremental: the change count
};

uint32_t WordAt(const Buf& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return ntohl(v);
}

// Through the entries.
Decoded ByEntry(SkeletonPtr sk, long id, const Buf& wire, long lenSrc, unsigned char* mask, Form form,
                const Buf& background) {
    Decoded d{0, static_cast<long>(background.size()), background, Buf(64, 0x5A), 3};
    Buf src(wire);
    long typeId = id;
    if (form == Form::Inc) {
        d.r = SKMaskIncNetBuff2Msg(sk, nullptr, &typeId, src.data(), lenSrc, d.entity.data(), &d.consumed, mask, 1, 0,
                                   EntityADD, d.changes.data(), &d.count);
    } else {
        d.r = SKMaskNetBuff2Msg(sk, nullptr, &typeId, src.data(), lenSrc, d.entity.data(), &d.consumed, mask,
                                form == Form::Masked ? 1 : 0);
    }
    return d;
}

// Through the field-by-field walk on a stream of its own.
Decoded ByWalk(SkeletonPtr sk, ObjPtr cls, const Buf& wire, long lenSrc, unsigned char* mask, Form form,
               const Buf& background) {
    Decoded d{-1, 0, background, Buf(64, 0x5A), 3};
    d.r = WalkDecode(sk, cls, wire.data(), lenSrc, mask, form != Form::PlainMasked, form == Form::Inc, d.entity.data(),
                     &d.consumed, d.changes.data(), &d.count);
    return d;
}

void ExpectSame(const Decoded& a, const Decoded& b, const std::string& where) {
    EXPECT_EQ(a.r, b.r) << where;
    if (a.r != 0 || b.r != 0) return;  // what a refused source leaves behind is not compared
    EXPECT_EQ(a.consumed, b.consumed) << where;
    EXPECT_EQ(a.entity, b.entity) << where;
    EXPECT_EQ(a.changes, b.changes) << where;
    EXPECT_EQ(a.count, b.count) << where;
}

// The body the walk writes on a stream of its own, with the header it would take.
struct Encoded {
    long r;
    Buf wire;
};

Encoded EncodeByWalk(SkeletonPtr sk, ObjPtr cls, Buf& obj, unsigned char* mask, Form form, const KeyDesc* key) {
    Buf zeroMask(GC_MASK_HEADER_ROOM + 8, 0), body(GC_MASK_HEADER_ROOM + 8 * cls->ObjSize + 64);
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char*>(body.data()), static_cast<u_int>(body.size()), XDR_ENCODE);
    unsigned long pos = 0, zpos = 0;
    long high = -1;
    long r;
    if (form == Form::Inc) {
        r = _MaskIncMsg2NetBuff(&x, sk, nullptr, 0, nullptr, cls->TypeID, obj.data(), obj.data() + cls->ObjSize, 0, 0,
                                nullptr, mask, &pos, zeroMask.data(), &zpos, &high, const_cast<KeyPtr>(key), SENDING,
                                EntityRWT, nullptr, nullptr);
    } else {
        r = _MaskMsg2NetBuff(&x, sk, nullptr, 0, nullptr, cls->TypeID, obj.data(), 0, 0, nullptr, mask, &pos,
                             form == Form::Masked ? zeroMask.data() : nullptr, &zpos, &high);
    }
    Encoded e{r, {}};
    if (r != 0) return e;
    if (form != Form::PlainMasked) {
        const unsigned long n = high < 0 ? 0 : static_cast<unsigned long>(high) / 8 + 1;
        e.wire = Word(static_cast<uint32_t>(n));
        e.wire.insert(e.wire.end(), zeroMask.begin(), zeroMask.begin() + static_cast<long>((n + 3) / 4 * 4));
    }
    e.wire.insert(e.wire.end(), body.begin(), body.begin() + xdr_getpos(&x));
    return e;
}

Encoded EncodeByEntry(SkeletonPtr sk, ObjPtr cls, Buf& obj, unsigned char* mask, Form form, unsigned long keyId) {
    const long room = static_cast<long>(GC_MASK_HEADER_ROOM + 8 * cls->ObjSize + 64);
    Buf out(static_cast<size_t>(room));
    long len = room;
    const MaskType type = form == Form::PlainMasked ? NONMASKED : form == Form::Masked ? MASKED : MASKEDINC;
    Encoded e{SKMaskMsg2NetBuff(sk, nullptr, cls->TypeID, obj.data(), out.data(), &len, 0, mask, type, keyId, SENDING,
                                EntityRWT),
              {}};
    if (e.r == 0) e.wire.assign(out.begin(), out.begin() + len);
    return e;
}

// An object (see RandomObject) and its earlier image, which differs in about a fifth of its bytes.
Buf Object(std::mt19937& rng, size_t size, Fill fill) {
    Buf obj = RandomObject(rng, size, fill);
    std::memcpy(obj.data() + size, obj.data(), size);
    for (size_t j = 0; j < size; ++j) {
        if (rng() % 5 == 0) obj[size + j] = rng() % 2 ? 0 : static_cast<unsigned char>(rng());
    }
    return obj;
}

// Texts within their fields, so that most objects code.
void EndTexts(ObjPtr cls, Buf& obj) {
    for (unsigned long i = 0; cls->Field != nullptr && i < cls->NumFields; ++i) {
        const FieldDesc& f = cls->Field[i];
        if (f.PType == TypeSTRING && f.Len > 0 && f.Offset + f.Len <= cls->ObjSize) {
            obj[f.Offset + f.Len - 1] = 0;
            obj[cls->ObjSize + f.Offset + f.Len - 1] = 0;
        }
    }
}

// Masks of every kind: excluding nothing of the class (only positions it has not), one position,
// every third from the second, a quarter at random, three quarters at random, everything.
std::vector<Buf> Masks(std::mt19937& rng) {
    std::vector<Buf> out;
    out.push_back(MaskOf({255}));
    out.push_back(MaskOf({static_cast<unsigned>(rng() % 8)}));
    Buf third(32, 0);
    for (unsigned p = 1; p < 256; p += 3) third[p / 8] = static_cast<unsigned char>(third[p / 8] | (1u << (p % 8)));
    out.push_back(third);
    for (unsigned share : {4u, 2u}) {
        Buf m(32, 0);
        for (unsigned p = 0; p < 256; ++p) {
            if (rng() % share == 0) m[p / 8] = static_cast<unsigned char>(m[p / 8] | (1u << (p % 8)));
        }
        if (share == 2) {
            for (unsigned char& b : m) b = static_cast<unsigned char>(b | (rng() & rng()));  // about three quarters
        }
        out.push_back(m);
    }
    out.push_back(Buf(32, 0xFF));
    return out;
}

std::vector<ObjPtr> Structures(SkeletonPtr sk) {
    std::vector<ObjPtr> out;
    for (unsigned long i = 0; i < sk->NumObjs; ++i) {
        ObjPtr o = sk->Obj[i];
        if (o != nullptr && o->Type == StructType && o->TypeID != 0 && o->ObjSize > 0 && o->ObjSize < 8192) {
            out.push_back(o);
        }
    }
    return out;
}

// One class under every mask: entries against the walk, both directions, every form.
void Sweep(SkeletonPtr sk, ObjPtr cls, std::mt19937& rng, size_t* decoded) {
    const size_t size = cls->ObjSize;
    // The entry takes the first key of a KeyID.
    const KeyDesc* key = nullptr;
    if (cls->NumKeys > 0 && cls->Keys != nullptr) key = &cls->Keys[FindKeyIndex(cls, cls->Keys[rng() % cls->NumKeys].KeyID)];
    for (Buf& mask : Masks(rng)) {
        for (Fill fill : {Fill::Dense, Fill::OneHole, Fill::Sparse}) {
            Buf obj = Object(rng, size, fill);
            EndTexts(cls, obj);
            for (Form form : {Form::PlainMasked, Form::Masked, Form::Inc}) {
                if (form == Form::Inc && key == nullptr) continue;
                const std::string where = std::string(cls->ObjName) + " " + Name(form) + " fill " +
                                          std::to_string(static_cast<int>(fill)) + " mask " +
                                          std::to_string(mask[0]) + "," + std::to_string(mask[1]);
                const Encoded entry = EncodeByEntry(sk, cls, obj, mask.data(), form, key ? key->KeyID : 0);
                const Encoded walk = EncodeByWalk(sk, cls, obj, mask.data(), form, key);
                ASSERT_EQ(entry.r, walk.r) << where;
                if (entry.r != 0) continue;
                EXPECT_EQ(entry.wire, walk.wire) << where;
                Buf background(size);
                for (unsigned char& b : background) b = static_cast<unsigned char>(rng());
                const long len = static_cast<long>(entry.wire.size());
                if (len == 0) {  // every position left out of the plain masked form: no source to decode
                    EXPECT_EQ(ByEntry(sk, cls->TypeID, entry.wire, len, mask.data(), form, background).r, -1) << where;
                    continue;
                }
                ExpectSame(ByEntry(sk, cls->TypeID, entry.wire, len, mask.data(), form, background),
                           ByWalk(sk, cls, entry.wire, len, mask.data(), form, background), where);
                ++*decoded;
                // Shorter sources: every one for small wires, a spread for large ones.
                for (long n = len - 1; n >= 1; n -= 1 + n / 24) {
                    ExpectSame(ByEntry(sk, cls->TypeID, entry.wire, n, mask.data(), form, background),
                               ByWalk(sk, cls, entry.wire, n, mask.data(), form, background),
                               where + " source of " + std::to_string(n));
                }
                // The zero mask cut to fewer bytes than the values need: the walk stops early.
                if (form != Form::PlainMasked && WordAt(entry.wire, 0) > 1) {
                    Buf cut(entry.wire);
                    const uint32_t n = WordAt(cut, 0) - 1;
                    const uint32_t be = htonl(n);
                    std::memcpy(cut.data(), &be, 4);
                    if ((n + 3) / 4 != (n + 4) / 4) cut.erase(cut.begin() + 4 + (n + 3) / 4 * 4, cut.begin() + 4 + (n + 4) / 4 * 4);
                    const long cl = static_cast<long>(cut.size());
                    ExpectSame(ByEntry(sk, cls->TypeID, cut, cl, mask.data(), form, background),
                               ByWalk(sk, cls, cut, cl, mask.data(), form, background), where + " zero mask cut");
                }
                if (::testing::Test::HasFailure()) return;
            }
        }
    }
}

TEST(GCMaskFieldMask, EveryStructureOfTheLargeDictionaryDecodesUnderEveryMaskAsTheWalk) {
    SkeletonPtr sk = qvtest::BuildLargeFixture();
    ASSERT_NE(sk, nullptr);
    std::mt19937 rng(67);
    size_t decoded = 0;
    for (ObjPtr cls : Structures(sk)) {
        Sweep(sk, cls, rng, &decoded);
        if (HasFailure()) return;
    }
    EXPECT_GT(decoded, 2000u);
}

TEST(GCMaskFieldMask, TheMaskedCodecsOwnClassesDecodeUnderEveryMaskAsTheWalk) {
    SkeletonPtr sk = Build();
    ASSERT_NE(sk, nullptr);
    std::mt19937 rng(670);
    size_t decoded = 0;
    for (ObjPtr cls : Structures(sk)) {
        for (int round = 0; round < 8; ++round) Sweep(sk, cls, rng, &decoded);
        if (HasFailure()) return;
    }
    EXPECT_GT(decoded, 500u);
    _SKDestroySkeleton(sk);
}

// Byte fields wider than a byte can count (256 and more on the wire, beside narrow values): every
// short source must be refused as the walk refuses it, never read past its end.
struct Wide {
    int a;
    unsigned char raw[300];
    int b;
    unsigned char blob[6144];
    double d;
};

TEST(GCMaskFieldMask, WideByteFieldsDecodeUnderEveryMaskAsTheWalk) {
    using namespace qvtest;
    SkeletonPtr sk = BuildDictionary({ClassSpec{StructType, 991, "MkWide", sizeof(Wide),
                                                {QVT_PRIM(Wide, a, TypeINT), QVT_PRIM(Wide, raw, TypeBYTE),
                                                 QVT_PRIM(Wide, b, TypeINT), QVT_PRIM(Wide, blob, TypeBYTE),
                                                 QVT_PRIM(Wide, d, TypeDOUBLE)}}});
    ASSERT_NE(sk, nullptr);
    ObjPtr cls = SKFindObj(sk, nullptr, 991);
    ASSERT_NE(cls, nullptr);
    std::mt19937 rng(991);
    size_t decoded = 0;
    for (int round = 0; round < 4; ++round) Sweep(sk, cls, rng, &decoded);
    EXPECT_GT(decoded, 0u);
    _SKDestroySkeleton(sk);
}

// A dense object of MkAll under a mask that keeps every kind of value, decoded: the values kept
// are the object's, the others keep what the output held.
TEST(GCMaskFieldMask, ADenseWireDecodesTheIncludedValuesAndLeavesTheRest) {
    SkeletonPtr sk = Build();
    ASSERT_NE(sk, nullptr);
    All in{};
    in.i = 1;
    in.ui = 2;
    in.s = 3;
    in.us = 4;
    in.l = 5;
    in.ul = 6;
    in.f = 7.5f;
    in.d = 8.25;
    std::memcpy(in.by, "abc", 3);
    std::memcpy(in.c, "defgh", 5);
    std::memcpy(in.uc, "ij", 2);
    in.b = 1;
    std::strcpy(in.str, "text");
    in.date = in.time = in.tdate = in.ltime = in.ldate = in.mtime = in.dtime = 9;
    std::memset(in.dec, 0x11, sizeof in.dec);
    in.color = 2;
    in.colors[0] = in.colors[1] = 1;
    for (Point& p : in.pts) p = Point{10, 11};
    for (double& d : in.arr) d = 12.5;
    // Positions: i 0, ui 1, s 2, us 3, l 4, ul 5, f 6, d 7, by 8, c 9, uc 10, b 11, str 12, the
    // seven dates 13..19, dec 20, color 21, colors 22..23, pts 24..29, arr 30..33. Left out: ui,
    // us, c, the third date, colors[1], pts[1].y and arr[2].
    Buf mask = MaskOf({1, 3, 9, 15, 23, 27, 32});
    Buf obj(2 * sizeof(All), 0);
    std::memcpy(obj.data(), &in, sizeof in);
    for (Form form : {Form::PlainMasked, Form::Masked}) {
        ObjPtr cls = SKFindObj(sk, nullptr, kAllID);
        const Encoded e = EncodeByEntry(sk, cls, obj, mask.data(), form, 0);
        ASSERT_EQ(e.r, 0);
        All out;
        std::memset(&out, 0x77, sizeof out);
        long typeId = kAllID, len = sizeof out;
        Buf src(e.wire);
        ASSERT_EQ(SKMaskNetBuff2Msg(sk, nullptr, &typeId, src.data(), static_cast<long>(src.size()), &out, &len,
                                    mask.data(), form == Form::Masked ? 1 : 0),
                  0);
        EXPECT_EQ(len, static_cast<long>(src.size()));
        EXPECT_EQ(out.i, 1);
        EXPECT_EQ(out.ui, 0x77777777u);
        EXPECT_EQ(out.s, 3);
        EXPECT_EQ(out.us, 0x7777);
        EXPECT_EQ(out.l, 5);
        EXPECT_EQ(out.ul, 6u);
        EXPECT_EQ(out.f, 7.5f);
        EXPECT_EQ(out.d, 8.25);
        EXPECT_EQ(std::memcmp(out.by, "abc", 3), 0);
        EXPECT_EQ(out.c[0], 0x77);
        EXPECT_EQ(std::memcmp(out.uc, "ij", 2), 0);
        EXPECT_EQ(out.b, 1);
        EXPECT_STREQ(out.str, "text");
        EXPECT_EQ(out.date, 9u);
        decltype(out.tdate) untouched;  // as wide as the platform makes it
        std::memset(&untouched, 0x77, sizeof untouched);
        EXPECT_EQ(out.tdate, untouched);
        EXPECT_EQ(out.dtime, 9u);
        EXPECT_EQ(out.dec[15], 0x11);
        EXPECT_EQ(out.color, 2);
        EXPECT_EQ(out.colors[0], 1);
        EXPECT_EQ(out.colors[1], 0x77777777);
        EXPECT_EQ(out.pts[1].x, 10);
        EXPECT_EQ(out.pts[1].y, 0x7777);
        EXPECT_EQ(out.pts[2].y, 11);
        EXPECT_EQ(out.arr[1], 12.5);
        EXPECT_EQ(out.arr[3], 12.5);
    }
    _SKDestroySkeleton(sk);
}

// One TypeID rebuilt in turn with the fields of Simple and with the same fields at Nested's
// offsets: the table kept for (class, mask) must follow the class's new layout.
TEST(GCMaskFieldMask, AClassRebuiltWithAnotherLayoutIsDecodedUnderTheSameMaskByItsNewLayout) {
    using namespace qvtest;
    Buf mask = MaskOf({1});  // the text of both layouts
    for (int round = 0; round < 4; ++round) {
        const bool nested = round % 2 != 0;
        ClassSpec c = nested ? ClassSpec{StructType, 990, "MkTurn", sizeof(Nested),
                                         {QVT_PRIM(Nested, a, TypeINT), QVT_STR(Nested, s),
                                          QVT_PRIM(Nested, d, TypeDOUBLE)}}
                             : ClassSpec{StructType, 990, "MkTurn", sizeof(Simple),
                                         {QVT_PRIM(Simple, a, TypeINT), QVT_STR(Simple, s),
                                          QVT_PRIM(Simple, d, TypeDOUBLE)}};
        SkeletonPtr sk = BuildDictionary({c});
        ASSERT_NE(sk, nullptr);
        ObjPtr cls = SKFindObj(sk, nullptr, 990);
        ASSERT_NE(cls, nullptr);
        // Dense, the text left out: a = 7, d = {1.5, 2, 2.5}.
        Buf wire = Cat({Word(1), {0x0F, 0, 0, 0}, Word(7), Word(0x3FF80000), Word(0), Word(0x40000000), Word(0),
                        Word(0x40040000), Word(0)});
        Buf background(cls->ObjSize, 0);
        const Decoded d = ByEntry(sk, 990, wire, static_cast<long>(wire.size()), mask.data(), Form::Masked, background);
        ASSERT_EQ(d.r, 0) << round;
        EXPECT_EQ(d.consumed, static_cast<long>(wire.size()));
        if (nested) {
            Nested n;
            std::memcpy(&n, d.entity.data(), sizeof n);
            EXPECT_EQ(n.a, 7);
            EXPECT_EQ(n.d[0], 1.5);
            EXPECT_EQ(n.d[2], 2.5);
        } else {
            Simple s;
            std::memcpy(&s, d.entity.data(), sizeof s);
            EXPECT_EQ(s.a, 7);
            EXPECT_EQ(s.d[0], 1.5);
            EXPECT_EQ(s.d[2], 2.5);
        }
        _SKDestroySkeleton(sk);
    }
}

// More (class, mask) pairs in rotation than a thread keeps tables for: each call still decodes by
// its own mask; and once the tables are made, a call allocates nothing.
TEST(GCMaskFieldMask, ManyMasksInRotationDecodeByTheirOwnAndCostNoAllocationOnceKept) {
    SkeletonPtr sk = Build();
    ASSERT_NE(sk, nullptr);
    ObjPtr cls = SKFindObj(sk, nullptr, kAllID);
    ASSERT_NE(cls, nullptr);
    std::mt19937 rng(6767);
    Buf obj = Object(rng, cls->ObjSize, Fill::Dense);
    EndTexts(cls, obj);
    std::vector<Buf> masks;
    std::vector<Encoded> wires;
    for (unsigned p = 0; p < 20; ++p) {
        masks.push_back(MaskOf({p, p + 5, p + 11}));
        wires.push_back(EncodeByEntry(sk, cls, obj, masks.back().data(), Form::Masked, 0));
        ASSERT_EQ(wires.back().r, 0);
    }
    const Buf background(cls->ObjSize, 0x33);
    for (int round = 0; round < 3; ++round) {
        for (size_t j = 0; j < masks.size(); ++j) {
            const Buf& w = wires[j].wire;
            ExpectSame(ByEntry(sk, kAllID, w, static_cast<long>(w.size()), masks[j].data(), Form::Masked, background),
                       ByWalk(sk, cls, w, static_cast<long>(w.size()), masks[j].data(), Form::Masked, background),
                       "mask " + std::to_string(j));
        }
    }
    // A subscription's updates: one class under one mask, dense and sparse.
    Buf sparse = Object(rng, cls->ObjSize, Fill::Sparse);
    EndTexts(cls, sparse);
    const Encoded s = EncodeByEntry(sk, cls, sparse, masks[3].data(), Form::Masked, 0);
    ASSERT_EQ(s.r, 0);
    std::vector<Buf> srcs = {wires[3].wire, s.wire};
    Buf out(cls->ObjSize);
    for (int warm = 0; warm < 2; ++warm) {
        allocseam::Reset();
        gNews = 0;
        for (Buf& src : srcs) {
            for (int k = 0; k < 10; ++k) {
                long typeId = kAllID, len = static_cast<long>(out.size());
                ASSERT_EQ(SKMaskNetBuff2Msg(sk, nullptr, &typeId, src.data(), static_cast<long>(src.size()), out.data(),
                                            &len, masks[3].data(), 1),
                          0);
            }
        }
    }
    EXPECT_EQ(allocseam::Count() + gNews, 0);
    _SKDestroySkeleton(sk);
}


// A subscription's updates: one class under one mask, call after call, where the second call on
// decodes by the table the first left; whatever changes between two calls (the object, the
// mask's bytes in the same place, the class's limit, its field order, the source's length) the
// next call must decode as the walk does. The class lists its fields out of offset order, so that
// sorting them renumbers its positions in place, with the same class and mask.
TEST(GCMaskFieldMask, UpdatesInARowDecodeAsTheWalkWhateverChangesBetweenTwo) {
    using namespace qvtest;
    constexpr long kTurned = 995;
    SkeletonPtr sk = BuildDictionary({{StructType, kTurned, "MkTurned", sizeof(Simple),
                                       {QVT_PRIM(Simple, d, TypeDOUBLE), QVT_PRIM(Simple, a, TypeINT),
                                        QVT_STR(Simple, s)}}});
    ASSERT_NE(sk, nullptr);
    ObjPtr cls = SKFindObj(sk, nullptr, kTurned);
    ASSERT_NE(cls, nullptr);
    std::mt19937 rng(995);
    struct State {
        Buf obj;
        Buf mask = MaskOf({1});  // d[1]; once sorted, s
        long cut = 0;            // bytes left off the source's end
    };
    const auto dense = [&](State& st) {
        st.obj = Object(rng, cls->ObjSize, Fill::Dense);
        EndTexts(cls, st.obj);
    };
    struct Step {
        const char* what;
        std::function<void(State&)> change;
    };
    const std::vector<Step> steps = {
        {"a dense object", dense},
        {"another dense object", dense},
        {"a sparse object",
         [&](State& st) {
             st.obj = Object(rng, cls->ObjSize, Fill::Sparse);
             EndTexts(cls, st.obj);
         }},
        {"an object whose every value is zero", [&](State& st) { st.obj.assign(st.obj.size(), 0); }},
        {"a dense object again", dense},
        {"the mask's bytes changed in place", [](State& st) { st.mask[0] = 0x09; }},  // d[0] and a
        {"a limit set on the class", [&](State&) { SKSetLastTrueField(sk, nullptr, kTurned, offsetof(Simple, d) + 8); }},
        {"the limit taken off", [&](State&) { cls->UAccess = 0; }},
        {"the source cut short", [](State& st) { st.cut = 5; }},
        {"the whole source again", [](State& st) { st.cut = 0; }},
        {"the fields sorted by offset in place", [&](State&) { _SKSortFieldsByOffset(cls); }},
        {"a dense object of the sorted class", dense},
    };
    for (Form form : {Form::PlainMasked, Form::Masked}) {
        State st;
        for (const Step& step : steps) {
            step.change(st);
            const Encoded e = EncodeByWalk(sk, cls, st.obj, st.mask.data(), form, nullptr);
            ASSERT_EQ(e.r, 0) << step.what;
            ASSERT_GT(static_cast<long>(e.wire.size()), st.cut) << step.what;
            const long len = static_cast<long>(e.wire.size()) - st.cut;
            const Buf background(cls->ObjSize, 0x5C);
            // Twice: the first call after the change, then one that finds the table it left.
            for (int call = 0; call < 2; ++call) {
                ExpectSame(ByEntry(sk, kTurned, e.wire, len, st.mask.data(), form, background),
                           ByWalk(sk, cls, e.wire, len, st.mask.data(), form, background),
                           std::string(Name(form)) + ", " + step.what + ", call " + std::to_string(call));
            }
        }
    }
    _SKDestroySkeleton(sk);
}

}  // namespace

// Arbitrary bytes from a peer into the entity decoder. The class comes from the wire; the entity
// buffer is exactly the class's size on the heap, so any write outside the entity is caught.
// The first input byte chooses the way in; the rest is the wire.
//   bit 0: the wire starts one byte past an aligned address (the item-by-item path)
//   bit 1: the caller names CxGolden and skips the wire's identifier
//   bit 2: decode a key of CxGolden instead
//   bit 3: also offer a buffer one byte too small, which must be refused untouched
//   bits 4-6: the dictionary: 0 the codec fixture; 1 one with a small bag class (whose key
//             identifiers reach far beyond its size) and a holder of a small bag area; 2 a join
//             of two dictionaries that name a nested class alike with different sizes; 4 to 7
//             repeated groups (an array of a group structure, and flat groups with texts)
// A wire whose identifier names a class is also decoded with that TypeID given and the wire
// past it (the way a caller's usual call goes once the class was looked up): the result, the
// length and the entity must be the same.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "SKCodec.h"
#include "SKCodecFixture.h"

namespace {

constexpr long kSmallBagID = 800, kBagHolderID = 801;
constexpr long kGroupsID = 810, kGroupTextsID = 811, kGroupTexts16ID = 813;

struct BagHolder {
    int a;
    unsigned char bag[12];
    short z;
};

SkeletonPtr SmallBagDictionary() {
    using namespace qvtest;
    return BuildDictionary({
        {BagType, kSmallBagID, "SmallBag", 1,
         {Prim("n", TypeINT, 7), Str("t", 300, 6), Prim("d", TypeDOUBLE, 9000), Prim("x", TypeINT, 20000),
          Sub("c", "CxColor", 25000, 4)}},
        Enum("CxColor", {"Red", "Green", "Blue"}),
        {StructType, kBagHolderID, "BagHolder", sizeof(BagHolder),
         {QVT_PRIM(BagHolder, a, TypeINT), QVT_SUB(BagHolder, bag, "SmallBag", 1), QVT_PRIM(BagHolder, z, TypeSHORT)}},
    });
}

// Records of repeated groups, which plans code as values at a period: 24 groups of six values
// as an array of a structure, and 12 flat groups with a text in each (of 12 bytes in one class,
// of 16 in another).
SkeletonPtr GroupsDictionary() {
    using namespace qvtest;
    ClassSpec group{StructType, 812, "FzGroup", 48,
                    {Prim("i", TypeINT, 0), Prim("d", TypeDOUBLE, 8), Prim("c", TypeCHAR, 16, 8),
                     Prim("s", TypeSHORT, 24), Prim("l", TypeLONG, 32), Prim("u", TypeUINT, 40)}};
    ClassSpec groups{StructType, kGroupsID, "FzGroups", 48 * 24, {Sub("g", "FzGroup", 0, 48 * 24, 24)}};
    const auto flatTexts = [](long id, const char* name, unsigned long cap) {
        const unsigned long period = cap + 20;
        ClassSpec texts{StructType, id, name, period * 12, {}};
        for (unsigned long k = 0; k < 12; ++k) {
            const std::string n = std::to_string(k);
            texts.fields.push_back(Prim(("a" + n).c_str(), TypeINT, period * k));
            texts.fields.push_back(Str(("t" + n).c_str(), period * k + 4, cap));
            texts.fields.push_back(Prim(("d" + n).c_str(), TypeDOUBLE, period * k + cap + 4));
            texts.fields.push_back(Prim(("b" + n).c_str(), TypeINT, period * k + cap + 12));
        }
        return texts;
    };
    return BuildDictionary({group, groups, flatTexts(kGroupTextsID, "FzGroupTexts", 12),
                            flatTexts(kGroupTexts16ID, "FzGroupTexts16", 16)});
}

struct Target {
    SkeletonPtr sk;
    long forcedId;  // the class a caller names when it skips the wire's identifier
};

Target Dictionary(unsigned choice) {
    static const Target targets[] = {
        {codecfx::BuildCodecDictionary(), codecfx::kGoldenID},
        {SmallBagDictionary(), kBagHolderID},
        {SKJoinSkeleton(codecfx::ClashBigNested(), codecfx::ClashHolders()), codecfx::kClashHolderID},
        {SmallBagDictionary(), kSmallBagID},
        {GroupsDictionary(), kGroupsID},
    };
    return targets[choice < 4 ? choice : 4];
}

void DecodeEntity(const Target& t, unsigned char* wire, long len, unsigned flags) {
    SkeletonPtr sk = t.sk;
    long typeId = 0;
    int force = 0;
    unsigned long size = 1;
    if (flags & 2) {
        typeId = t.forcedId;
        force = 1;
    }
    unsigned char head[4] = {};
    std::memcpy(head, wire, len < 4 ? static_cast<size_t>(len) : 4);
    const long wireId = static_cast<int32_t>((uint32_t{head[0]} << 24) | (head[1] << 16) | (head[2] << 8) | head[3]);
    if (ObjPtr cls = SKFindObj(sk, nullptr, typeId != 0 ? typeId : wireId)) size = cls->ObjSize != 0 ? cls->ObjSize : 1;

    // Bag areas must start zeroed; the rest of the entity may hold anything.
    auto* entity = static_cast<unsigned char*>(std::calloc(size, 1));
    long dstLen = static_cast<long>(size);
    long tid = typeId;
    const int r = SKNetBuff2MsgExt(sk, nullptr, &tid, wire, len, entity, &dstLen, force);

    // The same past the identifier, named (the window past the wire is then as long).
    if (typeId == 0 && tid != 0 && len > 4 && size <= static_cast<unsigned long>(len) + 1020) {
        auto* again = static_cast<unsigned char*>(std::calloc(size, 1));
        long againLen = static_cast<long>(size), againId = tid;
        const int r2 = SKNetBuff2Msg(sk, nullptr, &againId, wire + 4, len - 4, again, &againLen);
        if (r2 != r || againLen + 4 != dstLen || std::memcmp(again, entity, size) != 0) std::abort();
        std::free(again);
    }

    // What was decoded encodes again within a bounded buffer.
    std::vector<unsigned char> out(4096);
    long outLen = static_cast<long>(out.size());
    ObjPtr decoded = tid != 0 ? SKFindObj(sk, nullptr, tid) : nullptr;
    if (decoded != nullptr && decoded->ObjSize <= size) SKxMsg2NetBuff(sk, nullptr, tid, entity, out.data(), &outLen, 1);
    std::free(entity);

    if ((flags & 8) && size > 1) {
        std::vector<unsigned char> small(size - 1, 0xA5);
        long smallLen = static_cast<long>(small.size());
        tid = typeId;
        int r = SKNetBuff2MsgExt(sk, nullptr, &tid, wire, len, small.data(), &smallLen, force);
        ObjPtr cls = SKFindObj(sk, nullptr, tid);
        if (cls != nullptr && cls->Type != EnumType && cls->ObjSize == size) {
            if (r != -1) std::abort();
            for (unsigned char b : small) {
                if (b != 0xA5) std::abort();
            }
        }
    }
}

void DecodeKey(SkeletonPtr sk, unsigned char* wire, long len) {
    auto* key = static_cast<char*>(std::malloc(codecfx::kGoldenKeySize));
    long used = 0, real = 0;
    SKNetKey2Key(sk, codecfx::kGoldenID, codecfx::kGoldenKey, reinterpret_cast<char*>(wire), len, key, &used, &real);
    std::free(key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const unsigned flags = data[0];
    const Target target = Dictionary((flags >> 4) & 7);
    const size_t len = size - 1;
    const size_t shift = flags & 1;
    // The wire in a heap block of exactly its length (plus the shift), so over-reads are caught.
    auto* block = static_cast<unsigned char*>(std::malloc(len + shift + 1));
    unsigned char* wire = block + shift;
    std::memcpy(wire, data + 1, len);
    if (flags & 4) DecodeKey(Dictionary(0).sk, wire, static_cast<long>(len));
    else DecodeEntity(target, wire, static_cast<long>(len), flags);
    std::free(block);
    return 0;
}

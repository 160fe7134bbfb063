// The masked decoder without a mask of either kind: the entity codec's decoder, result for result
// and byte for byte, over random values, every cut of the wire, rooms around the class's size and
// odd placements; the lookup asked as that decoder asks it, and not at all for a negative room.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "GCMask.h"
#include "GCMaskFixture.h"
#include "SKCodec.h"

using namespace maskfx;

namespace {

int gLookups = 0;
ObjPtr CountingFind(SkeletonPtr SK, char* Name, long TypeID) {
    ++gLookups;
    return _SKFindObj(SK, Name, TypeID);
}

// The installed lookup for one test, the default again after it.
struct CountingLookup {
    CountingLookup() {
        SKSetPersFindObj(CountingFind);
        gLookups = 0;
    }
    ~CountingLookup() { SKSetPersFindObj(nullptr); }
};

struct Outcome {
    long result = 0;
    long typeId = 0;
    long len = 0;
    int lookups = 0;
    std::vector<unsigned char> out;
    bool operator==(const Outcome&) const = default;
};

// One decode of wire[0, lenSrc) placed at byte `shift` of an aligned area, into room bytes
// (watched up to room + 16 bytes), by the masked decoder without masks or by the entity codec.
Outcome DecodeOnce(bool masked, SkeletonPtr sk, long typeId, const std::vector<unsigned char>& wire, long lenSrc, size_t shift,
            long room) {
    std::vector<uint32_t> area((wire.size() + shift) / 4 + 2, 0);
    auto* src = reinterpret_cast<unsigned char*>(area.data()) + shift;
    if (!wire.empty()) std::memcpy(src, wire.data(), wire.size());
    Outcome o;
    o.out.assign(static_cast<size_t>(room > 0 ? room : 0) + 16, 0xAB);
    o.typeId = typeId;
    o.len = room;
    gLookups = 0;
    o.result = masked ? SKMaskNetBuff2Msg(sk, nullptr, &o.typeId, src, lenSrc, o.out.data(), &o.len, nullptr, 0)
                      : SKNetBuff2Msg(sk, nullptr, &o.typeId, src, lenSrc, o.out.data(), &o.len);
    o.lookups = gLookups;
    return o;
}

struct Class {
    long id;
    size_t size;
};

const Class kClasses[] = {{kSimpleID, sizeof(Simple)}, {kNestedID, sizeof(Nested)}, {kTypesID, sizeof(Types)},
                          {kKeyedID, sizeof(Keyed)},   {kAllID, sizeof(All)}};

// A random image of a class that the entity codec encodes: random bytes, texts cut to printable
// letters and ended.
std::vector<unsigned char> Encoded(SkeletonPtr sk, const Class& c, std::mt19937& rng, bool withId) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        std::vector<unsigned char> image(c.size);
        for (auto& b : image) b = static_cast<unsigned char>(rng());
        if (attempt > 0) {  // a value the encoder refused (a text): letters, ended
            for (auto& b : image) b = static_cast<unsigned char>('a' + b % 26);
            for (size_t i = 7; i < image.size(); i += 8) image[i] = 0;
        }
        std::vector<unsigned char> wire(4096);
        long len = static_cast<long>(wire.size());
        if (SKMsg2NetBuff(sk, nullptr, withId ? c.id : -c.id, image.data(), wire.data(), &len) == 0) {
            wire.resize(static_cast<size_t>(len));
            return wire;
        }
    }
    ADD_FAILURE() << "no encodable image of class " << c.id;
    return {};
}

class GCMaskPlain : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sk_ = Build(); }
    static SkeletonPtr sk_;
};

SkeletonPtr GCMaskPlain::sk_ = nullptr;

TEST_F(GCMaskPlain, WithoutMasksItDecodesAsTheEntityCodecAtEveryCutRoomAndPlace) {
    CountingLookup counting;
    std::mt19937 rng(59);
    for (const Class& c : kClasses) {
        for (int round = 0; round < 4; ++round) {
            const bool withId = round % 2 == 1;
            std::vector<unsigned char> wire = Encoded(sk_, c, rng, withId);
            if (round >= 2) {  // random bytes past the first word: what a peer may send
                for (size_t i = 4; i < wire.size(); ++i) wire[i] = static_cast<unsigned char>(rng());
            }
            const long size = static_cast<long>(c.size);
            for (long room : {size, size - 1, size + 40, 0L, -1L}) {
                for (size_t shift : {size_t{0}, size_t{1}, size_t{4}}) {
                    for (long cut = 0; cut <= static_cast<long>(wire.size()); ++cut) {
                        const long typeId = withId ? 0 : c.id;
                        const Outcome masked = DecodeOnce(true, sk_, typeId, wire, cut, shift, room);
                        // A negative room is refused before anything is read or asked; any other
                        // call is the entity codec's.
                        Outcome want;
                        if (room < 0) {
                            want = {-1, typeId, room, 0, std::vector<unsigned char>(16, 0xAB)};
                        } else {
                            want = DecodeOnce(false, sk_, typeId, wire, cut, shift, room);
                        }
                        ASSERT_EQ(masked, want) << "class " << c.id << " round " << round << " room " << room
                                                << " shift " << shift << " cut " << cut;
                        if (cut == 0) { EXPECT_EQ(masked.lookups, 0) << "cut " << cut << " room " << room;
                        }
                    }
                }
            }
        }
    }
}

TEST_F(GCMaskPlain, ArgumentsRefusedWithoutAskingTheLookup) {
    CountingLookup counting;
    std::vector<uint32_t> wire(16, 0);
    std::vector<unsigned char> out(sizeof(Simple) + 16, 0xAB);
    auto* src = wire.data();
    long typeId = kSimpleID;
    struct Case {
        const char* name;
        long* typeId;
        void* src;
        long lenSrc;
        void* dst;
        long room;  // -100: no room pointer
    } cases[] = {
        {"negative room", &typeId, src, 64, out.data(), -1},
        {"very negative room", &typeId, src, 64, out.data(), -1000000},
        {"no room pointer", &typeId, src, 64, out.data(), -100},
        {"no type pointer", nullptr, src, 64, out.data(), sizeof(Simple)},
        {"no source", &typeId, nullptr, 64, out.data(), sizeof(Simple)},
        {"no destination", &typeId, src, 64, nullptr, sizeof(Simple)},
        {"empty source", &typeId, src, 0, out.data(), sizeof(Simple)},
        {"negative source length", &typeId, src, -4, out.data(), sizeof(Simple)},
    };
    for (const Case& c : cases) {
        long room = c.room;
        gLookups = 0;
        EXPECT_EQ(SKMaskNetBuff2Msg(sk_, nullptr, c.typeId, c.src, c.lenSrc, c.dst, c.room == -100 ? nullptr : &room,
                                    nullptr, 0),
                  -1)
            << c.name;
        EXPECT_EQ(gLookups, 0) << c.name;
        EXPECT_EQ(room, c.room) << c.name;
        EXPECT_EQ(typeId, kSimpleID) << c.name;
        EXPECT_EQ(out, std::vector<unsigned char>(sizeof(Simple) + 16, 0xAB)) << c.name;
    }
}

TEST_F(GCMaskPlain, TheLookupIsAskedOncePerDecode) {
    CountingLookup counting;
    std::mt19937 rng(7);
    for (const Class& c : kClasses) {
        const std::vector<unsigned char> wire = Encoded(sk_, c, rng, false);
        for (int i = 0; i < 3; ++i) {
            const Outcome o = DecodeOnce(true, sk_, c.id, wire, static_cast<long>(wire.size()), 0, static_cast<long>(c.size));
            EXPECT_EQ(o.result, 0) << c.id;
            EXPECT_EQ(o.lookups, 1) << c.id;
        }
    }
}

}  // namespace

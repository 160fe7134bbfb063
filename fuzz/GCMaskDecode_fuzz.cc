// Arbitrary bytes from a peer into the masked and incremental decoders. The entity buffer is
// exactly the class's size on the heap and the change mask exactly its 64 bytes, so any write
// outside them is caught. Whatever way a decoder takes (tables per class and mask, runs of ops),
// it must give what the field-by-field walk gives on a stream of its own. The first input bytes
// choose the way in; the rest is the wire.
//   byte 0, bits 0-2: the class (from a fixed list of the test dictionary)
//   byte 0, bit 3: a zero-mask header precedes the values
//   byte 0, bit 4: the incremental decoder
//   byte 0, bit 5: the wire starts one byte past an aligned address (the item-by-item path)
//   byte 0, bit 6: the wire carries the class identifier (the caller passes 0)
//   byte 0, bit 7: a field mask from bytes 1 to 4 (positions 0 to 31)
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "GCMask.h"
#include "GCMaskFixture.h"

namespace {

SkeletonPtr Dictionary() {
    static SkeletonPtr sk = maskfx::Build();
    return sk;
}

const long kClasses[8] = {maskfx::kSimpleID, maskfx::kNestedID, maskfx::kTypesID, maskfx::kKeyedID,
                          maskfx::kCutID,    maskfx::kAllID,    maskfx::kHugeID,  maskfx::kBagHolderID};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    SkeletonPtr sk = Dictionary();
    const uint8_t how = data[0];
    const long classId = kClasses[how & 7];
    const int zeroMask = (how & 8) != 0;
    const bool inc = (how & 16) != 0;
    const size_t skew = (how & 32) != 0 ? 1 : 0;
    unsigned char mask[32] = {};
    std::memcpy(mask, data + 1, 4);
    unsigned char* maskArg = (how & 128) != 0 ? mask : nullptr;
    const size_t wireLen = size - 5;
    std::vector<unsigned char> wire(wireLen + skew + 1);
    if (wireLen != 0) std::memcpy(wire.data() + skew, data + 5, wireLen);

    ObjPtr cls = SKFindObj(sk, nullptr, classId);
    const size_t room = cls != nullptr ? cls->ObjSize : 64;
    auto* entity = static_cast<unsigned char*>(std::malloc(room));
    auto* full = static_cast<unsigned char*>(std::malloc(64));
    std::memset(entity, 0, room);
    std::memset(full, 0, 64);
    long typeId = (how & 64) != 0 ? 0 : classId;
    long len = static_cast<long>(room), maskLen = 0;
    long r;
    if (inc) {
        r = SKMaskIncNetBuff2Msg(sk, nullptr, &typeId, wire.data() + skew, static_cast<long>(wireLen), entity, &len,
                                 maskArg, zeroMask, maskfx::kKeyedKey, EntityRWT, full, &maskLen);
    } else {
        r = SKMaskNetBuff2Msg(sk, nullptr, &typeId, wire.data() + skew, static_cast<long>(wireLen), entity, &len,
                              maskArg, zeroMask);
    }
    // What it says it consumed lies within the source (the plain decoder, taken without a mask
    // or zero mask, reads a short source as if zeros followed it).
    const bool own = maskArg != nullptr || zeroMask != 0;
    if (own && r == 0 && (len < 0 || static_cast<size_t>(len) > wireLen)) std::abort();
    // The walk on the same wire over the same background, where the class and its identifier are
    // given (a source the entries refuse outright is not compared).
    if (own && cls != nullptr && (how & 64) == 0 && wireLen != 0) {
        std::vector<unsigned char> walked(room, 0), changes(64, 0);
        long consumed = 0, count = 0;
        const long w = maskfx::WalkDecode(sk, cls, wire.data() + skew, static_cast<long>(wireLen), maskArg,
                                          zeroMask != 0, inc && zeroMask != 0, walked.data(), &consumed,
                                          changes.data(), &count);
        if ((w == 0) != (r == 0)) std::abort();
        if (r == 0 && (consumed != len || std::memcmp(walked.data(), entity, room) != 0)) std::abort();
        if (r == 0 && inc && (count != maskLen || std::memcmp(changes.data(), full, 64) != 0)) std::abort();
    }
    std::free(full);
    std::free(entity);
    return 0;
}

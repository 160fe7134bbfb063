// Encode then decode as a property. The input's bytes are the object (any values: texts without
// a terminator, NaNs, longs past 32 bits); the first bytes choose the class, the form and the
// mask. The decoded object, encoded again in the same form, must give the same bytes: every
// included position holds on the way back what the source held (as far as the wire can carry it).
//   byte 0, bits 0-2: the class; bit 3: the masked form, else the plain masked one; bit 4: the
//   type id travels; bytes 1 to 4: the field mask (positions 0 to 31)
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
                          maskfx::kCutID,    maskfx::kAllID,    maskfx::kSpacedID, maskfx::kAllID};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    SkeletonPtr sk = Dictionary();
    const uint8_t how = data[0];
    const long classId = kClasses[how & 7];
    const MaskType form = (how & 8) != 0 ? MASKED : NONMASKED;
    const int withId = (how & 16) != 0;
    unsigned char mask[32] = {};
    std::memcpy(mask, data + 1, 4);
    ObjPtr cls = SKFindObj(sk, nullptr, classId);
    if (cls == nullptr) std::abort();
    const size_t objSize = cls->ObjSize;
    std::vector<unsigned char> src(objSize, 0);
    std::memcpy(src.data(), data + 5, std::min(objSize, size - 5));

    const size_t room = 1028 + 8 * objSize + 64;
    std::vector<unsigned char> wire(room), again(room);
    long len = static_cast<long>(room);
    if (SKMaskMsg2NetBuff(sk, nullptr, classId, src.data(), wire.data(), &len, withId, mask, form, 0, SENDING,
                          EntityADD) != 0) {
        std::abort();  // room is ample and nothing refuses values
    }
    // Everything excluded and no type id: nothing to decode, and an empty source is refused.
    if (len == 0) return 0;
    std::vector<unsigned char> back(objSize, 0);
    long typeId = withId ? 0 : classId, backLen = static_cast<long>(objSize);
    if (SKMaskNetBuff2Msg(sk, nullptr, &typeId, wire.data(), len, back.data(), &backLen, mask, form == MASKED) != 0 ||
        typeId != classId || backLen != len) {
        std::abort();
    }
    long againLen = static_cast<long>(room);
    if (SKMaskMsg2NetBuff(sk, nullptr, classId, back.data(), again.data(), &againLen, withId, mask, form, 0, SENDING,
                          EntityADD) != 0 ||
        againLen != len || std::memcmp(again.data(), wire.data(), static_cast<size_t>(len)) != 0) {
        std::abort();
    }
    return 0;
}

// Arbitrary bytes from a gateway peer, as the engine receives them: a class identifier and an XDR
// record, decoded through the gateway dictionary into a heap buffer of exactly the class's size,
// then written as trace text and encoded again. The first input byte chooses extras:
//   bit 0: the wire starts one byte past an aligned address
//   bit 1: also decode the rest as a key value of GC_USER_DESCKey into an exact-size buffer
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "SKCodec.h"
#include "TFEntity.h"
#include "hipx.h"

namespace {

SkeletonPtr Dictionary() {
    static SkeletonPtr sk = InitSkeletonhipx();
    return sk;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 16384) return 0;
    const unsigned flags = data[0];
    SkeletonPtr sk = Dictionary();
    std::vector<unsigned char> buf(size + 1);
    unsigned char* wire = buf.data() + (flags & 1);
    const long len = static_cast<long>(size - 1);
    if (len == 0) return 0;
    std::memcpy(wire, data + 1, static_cast<size_t>(len));

    unsigned char head[4] = {};
    std::memcpy(head, wire, len < 4 ? static_cast<size_t>(len) : 4);
    const long wireId = static_cast<int32_t>((uint32_t{head[0]} << 24) | (head[1] << 16) | (head[2] << 8) | head[3]);
    ObjPtr cls = SKFindObj(sk, nullptr, wireId);
    const unsigned long objSize = cls != nullptr && cls->ObjSize != 0 ? cls->ObjSize : 1;
    auto* entity = static_cast<unsigned char*>(std::calloc(objSize, 1));
    long typeId = 0, dstLen = static_cast<long>(objSize);
    if (SKNetBuff2Msg(sk, nullptr, &typeId, wire, len, entity, &dstLen) == 0 && cls != nullptr && typeId == wireId) {
        std::vector<char> text(8192);
        TFe2s(text.data(), static_cast<int>(text.size()), sk, typeId, entity);
        std::vector<unsigned char> out(16384);
        long outLen = static_cast<long>(out.size());
        SKxMsg2NetBuff(sk, nullptr, typeId, entity, out.data(), &outLen, 1);
    }
    std::free(entity);

    if (flags & 2) {
        ObjPtr user = SKFindObj(sk, nullptr, GC_USER_DESC_ID);
        KeyPtr key = user != nullptr ? SKGetKeyByID(user, 1) : nullptr;
        if (key != nullptr) {
            std::vector<char> native(key->KeySize);
            long nativeLen = static_cast<long>(native.size()), realLen = 0;
            SKNetKey2Key(sk, GC_USER_DESC_ID, 1, reinterpret_cast<char*>(wire), len, native.data(), &nativeLen,
                         &realLen);
        }
    }
    return 0;
}

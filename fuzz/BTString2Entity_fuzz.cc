// Reads arbitrary text back into entities: the reader must stay inside the text and inside each
// entity (the entities are heap blocks of exactly their class size, so AddressSanitizer sees any
// step outside), and the debug text of whatever it produced must render.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "SKText.h"
#include "SKTextFixture.h"

namespace {

SkeletonPtr Dictionary() {
    static SkeletonPtr sk = txfix::BuildTextFixture();
    return sk;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SkeletonPtr sk = Dictionary();
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    for (long id : {txfix::kTxRecId, txfix::kTxUnionHolderId, txfix::kTxBadEnumHolderId}) {
        ObjPtr cls = SKFindObj(sk, nullptr, id);
        char* entity = new char[cls->ObjSize];
        std::memset(entity, 0, cls->ObjSize);
        std::vector<char> copy(text);
        BTString2Entity(sk, id, entity, copy.data());
        BTEntity2String(sk, id, entity);
        delete[] entity;
    }
    // The value converter on its own, with the type and destination length from the input.
    if (size >= 2) {
        char dst[32];
        const int dlen = data[1] % (sizeof dst + 1);
        std::vector<char> src(data + 2, data + size);
        DSString2KeySeg(dst, dlen, src.data(), static_cast<int>(src.size()), static_cast<PrimitiveType>(data[0] % 30),
                        nullptr);
    }
    return 0;
}

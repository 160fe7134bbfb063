// Key texts read under arbitrary key layouts. Byte 0 gives the number of segments (1 to 4), then
// three bytes per segment: the type code, the offset and the length inside a 64-byte object; the
// rest is the text. A text that reads, written back and read again, writes the same text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "GCKeyFilter.h"

namespace {

constexpr unsigned long kObjSize = 64;

// A class of kObjSize bytes whose key 1 has the given segments.
struct Layout {
    SegmentDesc segs[4];
    KeyDesc key{};
    ObjDesc obj{};
    bool overlapping = false;
    Layout(const uint8_t* p, unsigned n) {
        unsigned long used = 0;
        for (unsigned i = 0; i < n; i++) {
            segs[i].Type = static_cast<unsigned long>(p[3 * i] % (TypeLAST + 2)) << 16;
            segs[i].Offset = p[3 * i + 1] % (kObjSize + 8);  // a few lie past the object's end
            segs[i].Len = p[3 * i + 2] % 40;
            const unsigned long bits = segs[i].Len >= 64 ? ~0UL : ((1UL << segs[i].Len) - 1) << (segs[i].Offset % 64);
            overlapping = overlapping || (used & bits) != 0 || segs[i].Offset + segs[i].Len > 64;
            used |= bits;
        }
        key.KeyID = 1;
        key.NumSegs = n;
        key.Segs = segs;
        obj.Type = StructType;
        obj.TypeID = 950;
        obj.ObjSize = kObjSize;
        obj.NumKeys = 1;
        obj.Keys = &key;
    }
};

std::string Write(ObjPtr obj, char* entity, int room) {
    std::unique_ptr<char[]> dst(new char[static_cast<size_t>(room)]);
    int len = -1;
    if (GFSKKey2String(obj, obj->TypeID, 1, entity, dst.get(), &len, room) != 0) return "\x01";
    if (len < 0 || len >= room || dst[static_cast<size_t>(len)] != '\0') std::abort();
    return std::string(dst.get(), static_cast<size_t>(len));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const unsigned n = data[0] % 4 + 1;
    if (size < 1 + 3 * n) return 0;
    Layout layout(data + 1, n);
    ObjPtr obj = &layout.obj;
    std::string text(reinterpret_cast<const char*>(data + 1 + 3 * n), size - 1 - 3 * n);
    // Exactly sized, so that a write past the object or the text is caught.
    std::unique_ptr<char[]> src(new char[text.size() + 1]);
    std::memcpy(src.get(), text.c_str(), text.size() + 1);
    std::unique_ptr<char[]> entity(new char[kObjSize]());
    char* rest = nullptr;
    const int rc = GFSKString2Key(obj, obj->TypeID, 1, src.get(), entity.get(), &rest);
    if (rc != 0 && rc != 3 && rc != -1) std::abort();
    if (rest != nullptr && (rest < src.get() || rest > src.get() + text.size())) std::abort();
    if (rc != 0 || layout.overlapping) return 0;
    const std::string first = Write(obj, entity.get(), 256);
    if (first == "\x01") return 0;
    std::string copy = first;
    std::unique_ptr<char[]> again(new char[kObjSize]());
    if (GFSKString2Key(obj, obj->TypeID, 1, copy.data(), again.get(), &rest) != 0) std::abort();
    if (Write(obj, again.get(), 256) != first) std::abort();
    // Each segment keeps a byte for the separator that follows it while written: the room of the
    // text and its terminator alone is one short, and fails without overrunning.
    if (Write(obj, entity.get(), static_cast<int>(first.size()) + 1) != "\x01") std::abort();
    if (Write(obj, entity.get(), static_cast<int>(first.size()) + 2) != first) std::abort();
    return 0;
}

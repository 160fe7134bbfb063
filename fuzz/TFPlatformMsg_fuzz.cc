// Feeds any bytes, with their length, to the handlers of incoming platform messages 7 and 10:
// they must read within the length and never crash, whatever the fields hold.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "QVJnvSeam.h"
#include "TFTrace.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        TFInitPlatformData(1, 2, 3, 0, 0);
        return true;
    }();
    (void)ready;
    if (size == 0) return 0;
    // The first byte picks the message; the rest is its text, with no terminating zero.
    std::vector<char> text(data + 1, data + size);
    JNVDeliverUserMsg(data[0] & 1 ? 7 : 10, text.data(), static_cast<int>(text.size()));
    TFSetTraceMask(25);
    return 0;
}

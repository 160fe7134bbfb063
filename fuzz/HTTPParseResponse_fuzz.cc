// Arbitrary bytes as a received HTTP response head, whole and one byte at a time.
#include "DTHTTPTunnel.h"
#include "HTTPHeadFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return httpfuzz::CheckHeadParser(data, size, [](char* text) {
        int length = 0;
        return parseHTTPResponse(text, &length);
    });
}

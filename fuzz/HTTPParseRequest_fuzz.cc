// Arbitrary bytes as a received HTTP request head, whole and one byte at a time.
#include "DTHTTPTunnel.h"
#include "HTTPHeadFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return httpfuzz::CheckHeadParser(data, size, [](char* text) {
        int key = 0, isGet = 0, length = 0;
        return parseHTTPRequest(text, &key, &isGet, &length);
    });
}

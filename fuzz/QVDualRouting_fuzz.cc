// Arbitrary bytes as a dual conversation's routing file: the reader answers 0, -24 or -2, and
// every class it routed goes to one of the two halves.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "QVDual.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QVVoskConvDescStruct* d = getNewQVVoskConvDescriptorStruct(1, 7, "first|second", nullptr, nullptr);
    if (d == nullptr) __builtin_trap();
    d->fstConvId = 101;
    d->sndConvId = 202;
    std::FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (f == nullptr) {
        destroyQVVoskConvDescriptorStruct(d);
        return 0;
    }
    const long rc = parsePropertyFile(d, f);
    std::fclose(f);
    if (rc != 0 && rc != -24 && rc != -2) __builtin_trap();
    for (unsigned long classID : {0ul, 1ul, 100ul, 100000ul}) {
        const long conv = routeClassIdToConvId(classID, d);
        if (conv != 101 && conv != 202) __builtin_trap();
    }
    destroyQVVoskConvDescriptorStruct(d);
    return 0;
}

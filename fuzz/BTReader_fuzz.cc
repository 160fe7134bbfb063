// Arbitrary bytes read as a binary trace file: the dictionary section is loaded (whatever it
// builds), then every row is scanned and decoded. The readers must stay inside their buffers
// and inside every entity, and always end.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "BinTrace.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::vector<uint8_t> copy(data, data + size);
    FILE* fp = fmemopen(copy.data(), copy.size(), "rb");
    if (fp == nullptr) return 0;
    BTInit();
    BTRestart();
    BTLoadSkeletons(fp);
    unsigned long pos = 0;
    RowHeaderRec rh;
    DumpClassHeaderRec ch;
    std::vector<char> out(8192);
    for (int i = 0; i < 4096; ++i) {
        if (BTScanTrace(fp, &pos, &rh, &ch, out.data(), static_cast<long>(out.size())) != 0) break;
        BTHexDump(rh.Len, out.data());
    }
    std::rewind(fp);
    std::vector<char> line(8192);
    while (ReadLine(fp, line.data()) != nullptr) {
    }
    std::fclose(fp);
    BTRestart();
    return 0;
}

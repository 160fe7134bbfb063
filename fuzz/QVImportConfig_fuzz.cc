// Any bytes as an import configuration file, read from a real file: whatever is accepted names
// fields that lie inside the record; every refusal leaves a state code.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "QVImportFuzz.h"

using qvimportfuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = "/tmp/qvimport_config_fuzz_" + std::to_string(getpid()) + ".conf";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    FileImportDescPtr fd =
        QVImportNewDesc(const_cast<char*>(path.c_str()), qvimportfuzz::Dictionary(), nullptr, nullptr);
    Check(fd != nullptr);
    const int r = ReadFileConfig(fd);
    if (r == 0) {
        Check(fd->errorfound == 0 && fd->Obj != nullptr && fd->fieldsnelem > 0);
        qvimportfuzz::CheckFields(fd);
    } else {
        Check(r == 1 && (fd->errorfound == 1 || fd->errorfound == 3));
    }
    DestroyFDesc(fd);
    std::remove(path.c_str());
    return 0;
}

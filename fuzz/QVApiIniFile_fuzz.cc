// Arbitrary bytes as "_QVApi.ini": the options are applied, every parameter the file names is
// looked up, and the line scanner reads it; nothing may read or write outside its buffers.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "QVApiInt.h"

namespace {

int CountLine(char* line) { return line[0] == '!' ? -1 : static_cast<int>(std::strlen(line) & 1); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::FILE* f = std::fopen("_QVApi.ini", "wb");
    if (f == nullptr) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    QVForgetParamFiles();
    QVSetTraceMode(nullptr, QVLevel_Error, 0, 0, 0, 0);
    QVApiInitFile();
    // Each word of the file as a parameter name.
    std::string text(reinterpret_cast<const char*>(data), size);
    size_t at = 0;
    for (int asked = 0; asked < 64 && at < text.size(); asked++) {
        size_t start = text.find_first_not_of(" \t\n", at);
        if (start == std::string::npos) break;
        size_t end = text.find_first_of(" \t\n", start);
        if (end == std::string::npos) end = text.size();
        std::string name = text.substr(start, end - start);
        int n = 0;
        char** values = nullptr;
        if (QVGetFileParam("_QVApi.ini", name.c_str(), &n, &values) == 0) {
            for (int i = 0; i < n; i++)
                if (values[i] == nullptr || std::strlen(values[i]) > 1023) __builtin_trap();
            if (values[n] != nullptr) __builtin_trap();
        }
        at = end;
    }
    ScanLineInFile("_QVApi.ini", CountLine);
    // The file may have switched file tracing on: once LOGS is gone its lines are lost, and the
    // run leaves no growing files behind.
    CloseAllTraceFiles();
    std::error_code ec;
    std::filesystem::remove_all("LOGS", ec);
    return 0;
}

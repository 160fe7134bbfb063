// Writes any bytes as "hashlog.conf" in a temporary working directory and reloads the filter
// of two trace files: every line is either applied within the filter's range or skipped.
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "TFTrace.h"

namespace {
char gDir[] = "/tmp/tfhashfuzzXXXXXX";

void RemoveDir() {
    TFCloseAll();
    for (const char* name : {"hashlog.conf", "module.log", "other.log"}) unlink(name);
    rmdir(gDir);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static long stamp = [] {
        if (mkdtemp(gDir) == nullptr || chdir(gDir) != 0) std::abort();
        std::atexit(RemoveDir);
        TF_HashMaskEnable(~0);
        TFCreate(const_cast<char*>("module"), 0, 1);
        TFCreate(const_cast<char*>("other"), 0, 1);
        TFSetLogsDisabled(1);  // the notice lines would only grow the files
        return 1L;
    }();
    std::FILE* fp = std::fopen("hashlog.conf", "wb");
    if (fp == nullptr) return 0;
    std::fwrite(data, 1, size, fp);
    std::fclose(fp);
    stamp++;
    struct utimbuf times = {stamp, stamp};
    utime("hashlog.conf", &times);  // a new time each run, so the file is read again
    TFReloadHashMaskFile();
    return 0;
}

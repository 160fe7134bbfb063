// The plug-in library loader over dlopen: an extra directory first, then the system's search.
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "KvtShared.h"
#include "KvtSharedNotice.h"
#include "LVersion.h"
#include "PRArgs.h"

namespace {

char kBanner[] = LV_BANNER("LIB", "kvtshared", 1, 0, 0, 0, "14/12/2026");

constexpr std::size_t kNameSize = 1000;
int ThereIsAPath = 0;
char ExtraPath[kNameSize];
std::atomic<SHLNoticeProc> gNotice{nullptr};

// printf into a name buffer; false when the result would not fit (never a cut name).
template <typename... Args>
bool Format(char (&out)[kNameSize], const char* format, Args... args) {
    const int n = std::snprintf(out, sizeof out, format, args...);
    return n >= 0 && static_cast<std::size_t>(n) < sizeof out;
}

}  // namespace

void SHLSetNoticeProc(SHLNoticeProc proc) { gNotice.store(proc, std::memory_order_release); }

extern "C" {

void SHLAddPath(char* shlibpath) {
    if (shlibpath == nullptr || std::strlen(shlibpath) >= kNameSize) return;
    std::strcpy(ExtraPath, shlibpath);
    ThereIsAPath = 1;
}

void* _SHLOpen(char* path) { return path != nullptr ? dlopen(path, RTLD_NOW) : nullptr; }

void* ExtSHLOpen(char* path) {
    char name[kNameSize];
    if (path == nullptr || !Format(name, "%s.so", path)) return nullptr;
    return _SHLOpen(name);
}

void* SHLOpen(char* path) {
    if (path == nullptr) return nullptr;
    if (ThereIsAPath) {
        char joined[kNameSize];
        if (Format(joined, "%s/%s", ExtraPath, path)) {
            if (void* handle = ExtSHLOpen(joined)) return handle;
        }
        if (SHLNoticeProc notice = gNotice.load(std::memory_order_acquire)) {
            const char* why = dlerror();
            char text[3 * kNameSize];
            std::snprintf(text, sizeof text, "SHLOpen: %s.so not loaded from %s (%s): trying the system search path",
                          path, ExtraPath, why != nullptr ? why : "name too long");
            notice(text);
        }
    }
    return ExtSHLOpen(path);
}

void* SHLSym(void* handle, char* name) { return handle != nullptr && name != nullptr ? dlsym(handle, name) : nullptr; }

int SHLClose(void* handle) { return handle != nullptr ? dlclose(handle) : -1; }

char* SHLError(void) { return dlerror(); }

void* KvtSh_Begin(char* ShLib) {
    LVRegister(kBanner);
    char** argv = GetArgv();
    if (GetArgument(argv, const_cast<char*>("-shared"), 0) >= 0) {
        const long value = GetArgument(argv, nullptr, 0);
        if (value >= 0) SHLAddPath(argv[value]);
    }
    char name[kNameSize];
    if (ShLib == nullptr || !Format(name, "lib%s", ShLib)) return nullptr;
    return SHLOpen(name);
}

}  // extern "C"

// The plug-in library loader: an extra directory first, then the system's search. On Linux over
// dlopen, with "lib" before the name and ".so" after it; on Windows over LoadLibraryA, with the
// name as it is given and the system error number as the error text.
#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstring>

#include "KvtShared.h"
#include "KvtSharedNotice.h"
#include "LVersion.h"
#include "PRArgs.h"

namespace {

// Turns a short library name into a loaded handle, in stages that each add one part. KvtSh_Begin
// puts the prefix on, SHLOpen chooses between the extra directory and the plain name, ExtSHLOpen
// adds the suffix, and _SHLOpen calls the installed open procedure. The extra directory is
// process-wide state, so it must be set before the open that should use it. A null handle is the
// failure answer at each stage.
char kBanner[] = LV_BANNER("LIB", "kvtshared", 1, 0, 0, 0, "14/12/2026");

constexpr std::size_t kNameSize = 1000;
int ThereIsAPath = 0;
char ExtraPath[kNameSize];
std::atomic<SHLNoticeProc> gNotice{nullptr};

#ifdef _WIN32
constexpr const char* kPrefix = "";
constexpr const char* kSuffix = "";
char errorText[16];
void* SystemOpen(const char* name) { return reinterpret_cast<void*>(LoadLibraryA(name)); }
const char* LastError() { return SHLError(); }
#else
constexpr const char* kPrefix = "lib";
constexpr const char* kSuffix = ".so";
void* SystemOpen(const char* name) { return dlopen(name, RTLD_NOW); }
const char* LastError() { return dlerror(); }
#endif
std::atomic<SHLOpenProc> gOpen{SystemOpen};

// printf into a name buffer; false when the result would not fit (never a cut name).
template <typename... Args>
bool Format(char (&out)[kNameSize], const char* format, Args... args) {
    // snprintf returns the length the whole text needs, even when it cuts: 999 fits with its
    // terminator, 1000 does not.
    const int n = std::snprintf(out, sizeof out, format, args...);
    return n >= 0 && static_cast<std::size_t>(n) < sizeof out;
}

}  // namespace

void SHLSetNoticeProc(SHLNoticeProc proc) { gNotice.store(proc, std::memory_order_release); }

// A null proc is turned into SystemOpen, so gOpen never holds null and _SHLOpen can call it
// untested.
SHLOpenProc SHLSetOpenProc(SHLOpenProc proc) { return gOpen.exchange(proc != nullptr ? proc : SystemOpen); }

void* SHLSystemOpen(const char* name) { return SystemOpen(name); }

extern "C" {

void SHLAddPath(char* shlibpath) {
    // A refused path leaves the earlier directory, if there is one, in force.
    if (shlibpath == nullptr || std::strlen(shlibpath) >= kNameSize) return;
    std::strcpy(ExtraPath, shlibpath);
    ThereIsAPath = 1;
}

void* _SHLOpen(char* path) { return path != nullptr ? gOpen.load()(path) : nullptr; }

void* ExtSHLOpen(char* path) {
    char name[kNameSize];
    if (path == nullptr || !Format(name, "%s%s", path, kSuffix)) return nullptr;
    return _SHLOpen(name);
}

void* SHLOpen(char* path) {
    if (path == nullptr) return nullptr;
    if (ThereIsAPath) {
        char joined[kNameSize];
        // With "/opt/x" and "libfoo" this gives "/opt/x/libfoo". A joined name that does not fit
        // skips this attempt, and the system search still runs.
        if (Format(joined, "%s/%s", ExtraPath, path)) {
            if (void* handle = ExtSHLOpen(joined)) return handle;
        }
        if (SHLNoticeProc notice = gNotice.load(std::memory_order_acquire)) {
            // Read before the fallback, whose own load would replace the error. On Linux reading
            // also clears it.
            const char* why = LastError();
            // Directory and name take at most 999 characters each; a very long reason is cut, not
            // overrun.
            char text[3 * kNameSize];
            std::snprintf(text, sizeof text, "SHLOpen: %s%s not loaded from %s (%s): trying the system search path",
                          path, kSuffix, ExtraPath, why != nullptr ? why : "name too long");
            notice(text);
        }
    }
    return ExtSHLOpen(path);
}

#ifdef _WIN32
void* SHLSym(void* handle, char* name) {
    if (handle == nullptr || name == nullptr) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}

// FreeLibrary's own result: non-zero on success.
int SHLClose(void* handle) { return FreeLibrary(static_cast<HMODULE>(handle)); }

char* SHLError(void) {
    // The longest result, "-2147483648", takes 12 bytes with its terminator. Each call overwrites
    // the text of the one before.
    std::snprintf(errorText, sizeof errorText, "%d", static_cast<int>(GetLastError()));
    return errorText;
}
#else
void* SHLSym(void* handle, char* name) { return handle != nullptr && name != nullptr ? dlsym(handle, name) : nullptr; }

// dlclose answers 0 on success, the reverse of the Windows branch.
int SHLClose(void* handle) { return handle != nullptr ? dlclose(handle) : -1; }

char* SHLError(void) { return dlerror(); }
#endif

void* KvtSh_Begin(char* ShLib) {
    LVRegister(kBanner);
    char** argv = GetArgv();
    // The first call finds the option and saves its index; the second, with a null name, takes the
    // entry after it. Both use one shared position, so no other GetArgument call may come between
    // them.
    if (GetArgument(argv, const_cast<char*>("-shared"), 0) >= 0) {
        const long value = GetArgument(argv, nullptr, 0);
        if (value >= 0) SHLAddPath(argv[value]);
    }
    char name[kNameSize];
    if (ShLib == nullptr || !Format(name, "%s%s", kPrefix, ShLib)) return nullptr;
    return SHLOpen(name);
}

}  // extern "C"

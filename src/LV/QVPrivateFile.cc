// Opening a file that no child process inherits: glibc's "e" mode opens it close-on-exec; on
// Windows the C library's own mode letter is not known to every runtime, so the file's handle is
// made not inheritable once open.
#include "QVPrivateFile.h"

#include <cerrno>
#include <cstring>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#endif

namespace qvfile {

std::FILE* Open(const char* path, const char* mode) {
#if defined(_WIN32)
    std::FILE* f = std::fopen(path, mode);
    if (f == nullptr) return nullptr;
    const intptr_t handle = _get_osfhandle(_fileno(f));
    if (handle == -1 || SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0) == 0) {
        std::fclose(f);
        errno = EBADF;
        return nullptr;
    }
    return f;
#else
    // A mode is a few letters; a longer one is no mode fopen takes.
    char own[16];
    const size_t n = mode != nullptr ? std::strlen(mode) : 0;
    if (n == 0 || n + 2 > sizeof own) return std::fopen(path, mode != nullptr ? mode : "");
    std::memcpy(own, mode, n);
    own[n] = 'e';
    own[n + 1] = '\0';
    return std::fopen(path, own);
#endif
}

}  // namespace qvfile

// The Windows driver's path text. Only "\" separates parts; a path may begin with a drive
// letter and ":".
#include "DLWindowsPath.h"

#include <cstdio>
#include <cstring>

namespace dlwin {

namespace {

// Replaces every `from` (two or three characters starting and ending with "\") by one "\",
// looking again at the place of each replacement.
void Fold(char* s, const char* from) {
    const std::size_t n = std::strlen(from);
    char* p = s;
    while ((p = std::strstr(p, from)) != nullptr) std::memmove(p + 1, p + n, std::strlen(p + n) + 1);
}

bool IsDriveRoot(const char* s) { return std::strlen(s) == 3 && s[1] == ':' && s[2] == '\\'; }

bool Copy(char* out, std::size_t cap, const char* text) {
    const int n = std::snprintf(out, cap, "%s", text);
    return n >= 0 && static_cast<std::size_t>(n) < cap;
}

// Splits a path without a drive into its directory and its last part.
bool SplitRest(const char* path, char (&dir)[kPathSize + 1], char* name) {
    if (std::strlen(path) + 2 > sizeof dir) return false;
    std::strcpy(dir, path);
    StandardPath(dir);
    char* last = std::strrchr(dir + (dir[0] != '\0' ? 1 : 0), '\\');
    if (last != nullptr) {
        if (!Copy(name, kNameSize, last + 1)) return false;
        *last = '\0';
    } else if (dir[0] == '\\') {
        if (!Copy(name, kNameSize, dir + 1)) return false;
        std::strcpy(dir, "\\");
    } else {
        if (!Copy(name, kNameSize, dir)) return false;
        dir[0] = '\0';
    }
    return true;
}

}  // namespace

void StandardPath(char* path) {
    for (char* p = path; *p != '\0'; ++p) {
        if (*p == '/') *p = '\\';
    }
    std::strcat(path, "\\");
    Fold(path, "\\.\\");
    Fold(path, "\\\\");
    const std::size_t len = std::strlen(path);
    if (len >= 2 && path[len - 1] == '\\' && !IsDriveRoot(path)) path[len - 1] = '\0';
}

DLPathType Path(const char* path) {
    if (path == nullptr || path[0] == '\0') return DL_FILENAME;
    const char* rest = path[1] == ':' ? path + 2 : path;
    const std::size_t len = strnlen(rest, kPathSize);
    if (len >= kPathSize) return DL_ERROR;
    if (std::strchr(rest, '\\') == nullptr) return len <= kMaxName ? DL_FILENAME : DL_ERROR;
    // A part must fit the name buffer with its terminator.
    for (const char* part = rest;;) {
        const char* end = std::strchr(part, '\\');
        const std::size_t n = end != nullptr ? static_cast<std::size_t>(end - part) : std::strlen(part);
        if (n > kMaxName) return DL_ERROR;
        if (end == nullptr) break;
        part = end + 1;
    }
    return rest[0] == '\\' ? DL_ABSOLUTE_PATH : DL_RELATIVE_PATH;
}

int Join(const char* directory, const char* name, char* out) {
    if (out == nullptr) return -1;
    if (directory == nullptr || directory[0] == '\0') directory = ".";
    if (name == nullptr) name = "";
    const std::size_t dirLen = std::strlen(directory);
    const bool adjoin = (dirLen == 2 && directory[1] == ':') || directory[dirLen - 1] == '\\';
    const std::size_t joined = dirLen + (adjoin ? 0 : 1) + std::strlen(name);
    // The normal form first appends a separator: the joined text plus that one and the
    // terminator must fit the path buffer.
    if (joined + 2 > kPathSize) return -1;
    std::snprintf(out, kPathSize, adjoin ? "%s%s" : "%s\\%s", directory, name);
    StandardPath(out);
    return 0;
}

int Split(const char* path, char* directory, char* name) {
    if (directory == nullptr || name == nullptr) return -1;
    if (path == nullptr || path[0] == '\0') path = ".";
    char dir[kPathSize + 1];
    if (path[1] == ':' && path[2] != '\0') {
        if (!SplitRest(path + 2, dir, name)) return -1;
        const int n = std::snprintf(directory, kPathSize, "%c:%s", path[0], dir);
        return n >= 0 && static_cast<std::size_t>(n) < kPathSize ? 0 : -1;
    }
    if (!SplitRest(path, dir, name)) return -1;
    return Copy(directory, kPathSize, dir) ? 0 : -1;
}

}  // namespace dlwin

// The layer's functions that the Unix build offers beyond the common set: volume of a path,
// alias resolution, the temporary directory, absolute paths and removal of whole trees.
// Built on the public functions and the driver contract only.
#include <cstdlib>
#include <cstring>

#include "DLFront.h"

namespace {

constexpr int kMaxAliasLinks = 20;  // a chain of 19 links resolves, 20 do not

char resolvedPath[DL_PATH_SIZE];
char resolvedDir[DL_PATH_SIZE];

struct VolumeSearch {
    unsigned long volId;
    char* volumeName;
};

long MatchVolume(const char* Volume, LTUD ClientData) {
    auto* search = reinterpret_cast<VolumeSearch*>(ClientData);
    DLAttribute a;
    if (DLGetAttribute(Volume, nullptr, &a) != 0) return -1;
    if (a.VolId != search->volId) return 0;
    if (std::strlen(Volume) > DL_MAX_PATH) return -1;
    std::strcpy(search->volumeName, Volume);
    return 1;
}

// A directory being emptied, entered by descriptor.
struct Level {
    ClientFile dir;
    char name[DL_NAME_SIZE];  // its name in the level above, or in the caller's directory
    Level* up;
    unsigned int n;  // next entry of the listing pass
    bool found;      // the pass met an entry
};

// Enters FileName of cd as a new level above up: null when it is not a directory (a link to
// one included), when it cannot be entered or when no memory is left.
Level* Enter(ClientFile* cd, const char* FileName, Level* up) {
    auto* level = static_cast<Level*>(dlfront::Allocate(sizeof(Level)));
    if (level == nullptr) return nullptr;
    std::strcpy(level->name, FileName);  // names fit DL_NAME_SIZE
    if (_DLEnterDirectory(cd, level->name, &level->dir) != 0) {
        dlfront::Release(level);
        return nullptr;
    }
    level->up = up;
    level->n = 0;
    level->found = false;
    return level;
}

// Removes FileName of cd with everything below it. A directory is entered by descriptor and
// emptied through it, so that one swapped for a link meanwhile is removed as a link, never
// entered, and nothing outside the tree is touched; anything else goes as it stands. A
// directory's listing is passed again until a pass finds nothing: removals and nested
// listings shift it. The levels live on the host's heap, so a deep tree costs no stack.
// 0, or -1.
int RemoveTree(ClientFile* cd, char* FileName) {
    Level* top = Enter(cd, FileName, nullptr);
    if (top == nullptr) return _DLDelete(cd, FileName);
    bool failed = false;
    char name[DL_NAME_SIZE];
    while (top != nullptr) {
        const char* entry = failed ? nullptr : _DLEnumDirectoryAll(&top->dir, top->n);
        if (entry != nullptr) {
            ++top->n;
            top->found = true;
            std::strcpy(name, entry);  // the next listing reuses the driver's buffer
            if (Level* below = Enter(&top->dir, name, top)) {
                top = below;
            } else if (_DLDelete(&top->dir, name) != 0) {
                failed = true;
            }
            continue;
        }
        if (!failed && top->found) {
            top->n = 0;
            top->found = false;
            continue;
        }
        Level* up = top->up;
        _DLLeaveDirectory(&top->dir);
        if (!failed && _DLDelete(up != nullptr ? &up->dir : cd, top->name) != 0) failed = true;
        dlfront::Release(top);
        top = up;
    }
    return failed ? -1 : 0;
}

}  // namespace

extern "C" {

int DLVolume(const char* Path, char* VolumeName) {
    DLAttribute a;
    if (!dlfront::Inited() || VolumeName == nullptr || DLGetAttribute(Path, nullptr, &a) != 0) return -1;
    VolumeSearch search{a.VolId, VolumeName};
    return DLEnumVolumes(reinterpret_cast<LTUD>(&search), MatchVolume) == 1 ? 0 : -1;
}

char* DLResolveAlias(const char* Directory, const char* FileName) {
    DLAttribute a;
    char path[DL_PATH_SIZE];
    char name[DL_NAME_SIZE];
    char target[DL_PATH_SIZE];
    if (DLGetAttribute(Directory, FileName, &a) != 0 || DLJoin(Directory, FileName, path) != 0 ||
        DLSplit(path, resolvedDir, name) != 0)
        return nullptr;
    int links = 0;
    while (a.type == DL_ALIAS_FILE && links < kMaxAliasLinks) {
        ++links;
        // The target lives in the driver's buffer, which the next read overwrites.
        if (a.AliasPath == nullptr || std::strlen(a.AliasPath) > DL_MAX_PATH) return nullptr;
        std::strcpy(target, a.AliasPath);
        switch (DLPath(target)) {
        case DL_ERROR:
            return nullptr;
        case DL_ABSOLUTE_PATH:
            if (DLSplit(target, resolvedDir, name) != 0) return nullptr;
            break;
        default:
            if (DLJoin(resolvedDir, target, path) != 0 || DLSplit(path, resolvedDir, name) != 0) return nullptr;
            break;
        }
        if (DLGetAttribute(resolvedDir, name, &a) != 0) return nullptr;
    }
    if (links >= kMaxAliasLinks || a.type == DL_ALIAS_FILE) return nullptr;
    return DLJoin(resolvedDir, name, resolvedPath) == 0 ? resolvedPath : nullptr;
}

char* DLTmpDirectory(void) {
    // An empty value counts as unset: it would put temporary files in the current directory.
    const char* tmp = std::getenv("TMPDIR");
    if (tmp == nullptr || tmp[0] == '\0') tmp = "/tmp";
    char* resolved = DLResolveAlias(tmp, nullptr);
    DLAttribute a;
    if (resolved == nullptr || DLGetAttribute(resolved, nullptr, &a) != 0) return nullptr;
    return a.type == DL_DIRECTORY && (a.mode & 07) == 07 ? resolved : nullptr;
}

// Every failure is -1, as everywhere else in the layer: a caller testing for a negative
// result must not take a failed join for a path.
int DLAbsolutePath(const char* RelativePath, char* AbsolutePath) {
    if (!dlfront::Inited() || AbsolutePath == nullptr) return -1;
    const char* relative = RelativePath == nullptr ? "" : RelativePath;
    switch (DLPath(relative)) {
    case DL_ERROR:
        return -1;
    case DL_ABSOLUTE_PATH:
        std::strcpy(AbsolutePath, relative);  // an absolute path is at most DL_MAX_PATH long
        return 0;
    default: {
        char cwd[DL_PATH_SIZE];
        return DLGetCWD(cwd) == 0 && DLJoin(cwd, relative, AbsolutePath) == 0 ? 0 : -1;
    }
    }
}

// Hidden entries go too, so that the directory ends empty; a link is removed, never followed,
// also when Directory itself is one.
int DLRemoveDir(const char* Directory) {
    char dir[DL_PATH_SIZE];
    char name[DL_NAME_SIZE];
    ClientFile cd;
    DLAttribute a;
    if (!dlfront::Inited() || DLSplit(Directory, dir, name) != 0 || name[0] == '\0' ||
        _DLCheckDirectory(dir, &cd) != 0 || _DLGetAttribute(&cd, name, nullptr, &a) != 0 ||
        a.type == DL_REGULAR_FILE)
        return -1;
    return RemoveTree(&cd, name);
}

}  // extern "C"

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

// Removes one object below Directory per call: an entry that is not a directory (a link to
// one included: it is removed, never entered), or the first object found below a directory
// entry, or that directory once it is empty. 1 when something went, -1 on failure.
long RemoveOne(const char* Directory, const char* FileName, LTUD) {
    DLAttribute a;
    if (DLGetAttribute(Directory, FileName, &a) != 0) return -1;
    if (a.type != DL_DIRECTORY) return DLRemove(Directory, FileName) == 0 ? 1 : -1;
    char below[DL_PATH_SIZE];
    if (DLJoin(Directory, FileName, below) != 0) return -1;
    const long inner = dlfront::EnumEntries(below, 0, RemoveOne, _DLEnumDirectoryAll);
    if (inner == 0) return DLRemove(Directory, FileName) == 0 ? 1 : -1;
    return inner == 1 ? 1 : -1;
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
    DLAttribute a;
    if (!dlfront::Inited() || DLGetAttribute(Directory, nullptr, &a) != 0) return -1;
    if (a.type == DL_ALIAS_FILE) return DLRemove(Directory, nullptr);
    long result;
    while ((result = dlfront::EnumEntries(Directory, 0, RemoveOne, _DLEnumDirectoryAll)) == 1) {
    }
    if (result != 0) return static_cast<int>(result);
    return DLRemove(Directory, nullptr);
}

}  // extern "C"

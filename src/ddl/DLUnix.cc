// Unix driver of the portable file layer: objects, listings, volumes and data forks on the
// POSIX file interface. A symbolic link is the layer's alias: it is described itself (lstat)
// and never followed when listed, read, changed or removed.
#include <dirent.h>
#include <mntent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#include "DLUnix.h"

using dlunix::CopyText;

namespace {

constexpr unsigned long kFolderCode = 'F' | ('l' << 8) | ('d' << 16) | (static_cast<unsigned long>('r') << 24);
constexpr unsigned long kBlankCode = 0x20202020UL;
constexpr unsigned long kVolumeSlots = 100;
constexpr const char* kMountTable = "/etc/mtab";

struct VolumeSlot {
    unsigned char fsid[8];
    int busy;
};
VolumeSlot volumeTable[kVolumeSlots];  // for the life of the process

char entryName[DL_NAME_SIZE];
char aliasTarget[DL_PATH_SIZE];
char lastLabel[DL_PATH_SIZE];  // device of the mount entry read last
char volumeDir[DL_PATH_SIZE];

// The open listing, so that a walk over entries 0, 1, 2 ... reads the directory once.
struct Listing {
    DIR* dir = nullptr;
    char path[DL_PATH_SIZE] = {};
    bool hidden = false;   // lists names starting with "."
    unsigned int next = 0; // index of the entry readdir gives next
};
Listing listing;

void CloseListing() {
    if (listing.dir != nullptr) closedir(listing.dir);
    listing.dir = nullptr;
    listing.next = 0;
}

bool IsDotOrDotDot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

char* EnumEntry(const ClientFile* cd, unsigned int n, bool hidden) {
    if (cd == nullptr) return nullptr;
    const bool resume = listing.dir != nullptr && n != 0 && n >= listing.next && listing.hidden == hidden &&
                        std::strcmp(listing.path, cd->Path) == 0;
    if (!resume) {
        CloseListing();
        listing.dir = opendir(cd->Path);
        if (listing.dir == nullptr) return nullptr;
        std::strcpy(listing.path, cd->Path);  // both are DL_PATH_SIZE buffers
        listing.hidden = hidden;
    }
    while (const dirent* entry = readdir(listing.dir)) {
        if (IsDotOrDotDot(entry->d_name) || (!hidden && entry->d_name[0] == '.')) continue;
        if (listing.next++ == n) {
            if (!CopyText(entryName, sizeof entryName, entry->d_name)) break;
            return entryName;
        }
    }
    CloseListing();
    return nullptr;
}

// The full path of FileName (a plain name, or empty for the directory itself) in cd.
bool ObjectPath(const ClientFile* cd, const char* FileName, char* path) {
    if (cd == nullptr || _DLCheckFilename(FileName, const_cast<ClientFile*>(cd)) != 0) return false;
    return _DLJoin(cd->Path, FileName, path) == 0;
}

// The target text of a link, at most DL_MAX_PATH bytes; a longer one is an error, not a cut.
long ReadLink(const char* path, char* out) {
    char target[DL_PATH_SIZE + 1];
    const ssize_t n = readlink(path, target, sizeof target);
    if (n < 0 || n > DL_MAX_PATH) return -1;
    std::memcpy(out, target, static_cast<std::size_t>(n));
    out[n] = '\0';
    return static_cast<long>(n);
}

// The directory holding path (a normalised absolute path).
std::string Parent(const char* path) {
    const std::string_view p(path);
    const std::size_t slash = p.rfind('/');
    return slash == 0 || slash == std::string_view::npos ? "/" : std::string(p.substr(0, slash));
}

// Makes the link at path point to target, replacing the old link.
int Relink(const char* path, const char* target) {
    if (unlink(path) != 0) return -1;
    return symlink(target, path) == 0 ? 0 : -1;
}

}  // namespace

namespace dlunix {

unsigned long VolumeIndex(const unsigned char (&fsid)[8]) {
    for (unsigned long i = 0; i < kVolumeSlots; ++i) {
        VolumeSlot& slot = volumeTable[i];
        if (!slot.busy || std::memcmp(slot.fsid, fsid, sizeof fsid) == 0) {
            std::memcpy(slot.fsid, fsid, sizeof fsid);
            slot.busy = 1;
            return i;
        }
    }
    return kVolumeSlots;
}

}  // namespace dlunix

extern "C" {

int _DLInit(void) { return 0; }

void _DLShutDown(void) { CloseListing(); }

int _DLCheckDirectory(const char* Directory, ClientFile* cd) {
    if (cd == nullptr) return -1;
    cd->File = nullptr;
    cd->Alias = 0;
    const char* dir = Directory == nullptr ? "" : Directory;
    if (dir[0] == '/') {
        if (!CopyText(cd->Path, sizeof cd->Path, dir)) return -1;
    } else {
        char cwd[DL_PATH_SIZE];
        if (getcwd(cwd, sizeof cwd) == nullptr) return -1;
        if (std::strlen(cwd) + std::strlen(dir) + 2 > DL_MAX_PATH) return -1;
        if (!dlunix::Normalise(std::string(cwd) + "/" + dir, cd->Path, sizeof cd->Path)) return -1;
    }
    struct stat st;
    return stat(cd->Path, &st) == 0 && S_ISDIR(st.st_mode) ? 0 : -1;
}

int _DLCheckFilename(const char* FileName, ClientFile* cf) {
    if (FileName == nullptr || FileName[0] == '\0') return 0;
    if (cf == nullptr || _DLPath(FileName) != DL_FILENAME) return -1;
    char path[DL_PATH_SIZE];
    struct stat st;
    if (_DLJoin(cf->Path, FileName, path) != 0) return -1;
    return lstat(path, &st) == 0 ? 0 : -1;
}

int _DLGetAttribute(ClientFile* cd, char* FileName, ClientFile* cf, DLAttribute* a) {
    char path[DL_PATH_SIZE];
    struct stat st;
    if (a == nullptr || !ObjectPath(cd, FileName, path) || lstat(path, &st) != 0) return -1;
    const bool link = S_ISLNK(st.st_mode);
    struct statfs fs;
    if (statfs(link ? Parent(path).c_str() : path, &fs) != 0) return -1;
    if (link && ReadLink(path, aliasTarget) < 0) return -1;

    const bool dir = S_ISDIR(st.st_mode);
    *a = DLAttribute{};
    a->type = dir ? DL_DIRECTORY : link ? DL_ALIAS_FILE : DL_REGULAR_FILE;
    a->mode = st.st_mode;
    a->uid = st.st_uid;
    a->gid = st.st_gid;
    a->atime = static_cast<unsigned long>(st.st_atime);
    a->mtime = static_cast<unsigned long>(st.st_mtime);
    a->system = (dir || link || S_ISREG(st.st_mode)) ? 0 : 1;
    a->mac_type = a->mac_creator = dir ? kFolderCode : kBlankCode;
    a->forklen[0] = static_cast<unsigned long>(st.st_size);
    a->forksiz[0] = static_cast<unsigned long>(st.st_blocks) * 512UL;
    a->VolSizeTotal = static_cast<unsigned long>(fs.f_bsize) * fs.f_blocks;
    a->VolSizeAvail = static_cast<unsigned long>(fs.f_bsize) * fs.f_bavail;
    unsigned char fsid[8];
    static_assert(sizeof fs.f_fsid == sizeof fsid);
    std::memcpy(fsid, &fs.f_fsid, sizeof fsid);
    a->VolId = dlunix::VolumeIndex(fsid);
    a->FileId = st.st_ino;
    a->AliasPath = link ? aliasTarget : nullptr;
    if (cf != nullptr) {
        std::strcpy(cf->Path, path);  // both are DL_PATH_SIZE buffers
        cf->File = nullptr;
        cf->Alias = link ? 1 : 0;
    }
    return 0;
}

int _DLSetAttribute(ClientFile* cd, char* FileName, DLAttribute* Attr) {
    char path[DL_PATH_SIZE];
    struct stat st;
    if (Attr == nullptr || !ObjectPath(cd, FileName, path) || lstat(path, &st) != 0) return -1;
    const bool link = S_ISLNK(st.st_mode);
    const struct timeval times[2] = {
        {Attr->atime != 0 ? static_cast<time_t>(Attr->atime) : st.st_atime, 0},
        {Attr->mtime != 0 ? static_cast<time_t>(Attr->mtime) : st.st_mtime, 0}};

    if (!link && Attr->mode != st.st_mode && chmod(path, static_cast<mode_t>(Attr->mode & 07777)) != 0) return -1;
    // A Unix record (no creation time) carries the owner. A link's own owner is changed,
    // never its target's.
    if (Attr->ctime == 0 && (Attr->uid != st.st_uid || Attr->gid != st.st_gid) &&
        lchown(path, static_cast<uid_t>(Attr->uid), static_cast<gid_t>(Attr->gid)) != 0)
        return -1;
    // Only a regular file is cut to length: truncate would follow a link to its target, and
    // a link's length follows from its new target text. Before the times: cutting
    // the file stamps it with the time of the cut.
    if (S_ISREG(st.st_mode) && Attr->forklen[0] != static_cast<unsigned long>(st.st_size) &&
        truncate(path, static_cast<off_t>(Attr->forklen[0])) != 0)
        return -1;
    if (!link && (Attr->atime != static_cast<unsigned long>(st.st_atime) ||
                  Attr->mtime != static_cast<unsigned long>(st.st_mtime)) &&
        utimes(path, times) != 0)
        return -1;
    if (Attr->AliasPath != nullptr) {
        if (!link) return -1;
        return Relink(path, Attr->AliasPath);
    }
    return 0;
}

int _DLCreate(ClientFile* cd, char* FileName, DLFileType FileType) {
    if (cd == nullptr || FileName == nullptr || _DLPath(FileName) != DL_FILENAME || FileName[0] == '\0' ||
        _DLCheckFilename(FileName, cd) == 0)
        return -1;
    char path[DL_PATH_SIZE];
    if (_DLJoin(cd->Path, FileName, path) != 0) return -1;
    switch (FileType) {
    case DL_REGULAR_FILE: {
        FILE* f = std::fopen(path, "wbx");  // never truncates what appeared meanwhile
        return f != nullptr && std::fclose(f) == 0 ? 0 : -1;
    }
    case DL_DIRECTORY:
        return mkdir(path, 0777) == 0 ? 0 : -1;
    case DL_ALIAS_FILE:
        return symlink(FileName, path) == 0 ? 0 : -1;
    }
    return -1;
}

int _DLDelete(ClientFile* cd, char* FileName) {
    char path[DL_PATH_SIZE];
    struct stat st;
    if (!ObjectPath(cd, FileName, path) || lstat(path, &st) != 0) return -1;
    return (S_ISDIR(st.st_mode) ? rmdir(path) : unlink(path)) == 0 ? 0 : -1;
}

char* _DLEnumDirectory(ClientFile* cd, unsigned int n) { return EnumEntry(cd, n, false); }

char* _DLEnumDirectoryAll(ClientFile* cd, unsigned int n) { return EnumEntry(cd, n, true); }

char* _DLEnumVolume(unsigned int n) {
    lastLabel[0] = '\0';
    FILE* table = setmntent(kMountTable, "r");
    if (table == nullptr) return nullptr;
    const mntent* entry = nullptr;
    for (unsigned int i = 0; (entry = getmntent(table)) != nullptr && i < n; ++i) {
    }
    // The entry's texts live in the table's own buffer: copy them before closing it.
    const bool found = entry != nullptr && CopyText(lastLabel, sizeof lastLabel, entry->mnt_fsname) &&
                       CopyText(volumeDir, sizeof volumeDir, entry->mnt_dir);
    endmntent(table);
    return found ? volumeDir : nullptr;
}

int _DLGetCWD(char* Directory) {
    return Directory != nullptr && getcwd(Directory, DL_PATH_SIZE) != nullptr ? 0 : -1;
}

int _DLSetCWD(ClientFile* cd) { return cd != nullptr && chdir(cd->Path) == 0 ? 0 : -1; }

int _DLFormat(const char*, int) { return -1; }

int _DLSetLabel(const char*, const char*) { return -1; }

int _DLGetLabel(const char* Volume, char* Label) {
    if (Label == nullptr) return -1;
    char dir[DL_PATH_SIZE];
    char name[DL_NAME_SIZE];
    ClientFile cd;
    DLAttribute a;
    const char* volume = (Volume == nullptr || Volume[0] == '\0') ? "." : Volume;
    if (_DLSplit(volume, dir, name) != 0 || _DLCheckDirectory(dir, &cd) != 0 ||
        _DLGetAttribute(&cd, name, nullptr, &a) != 0)
        return -1;
    const unsigned long wanted = a.VolId;
    char empty[] = "";
    for (unsigned int i = 0; const char* mount = _DLEnumVolume(i); ++i) {
        if (_DLCheckDirectory(mount, &cd) != 0 || _DLGetAttribute(&cd, empty, nullptr, &a) != 0) return -1;
        if (a.VolId == wanted) return CopyText(Label, DL_PATH_SIZE, lastLabel) ? 0 : -1;
    }
    return -1;
}

int _DLEject(const char*) { return 0; }

int _DLFlushVolume(const char*) {
    sync();
    return 0;
}

int _DLOpen(ClientFile* cf, unsigned long Fork, int Writing) {
    if (cf == nullptr) return -1;
    if ((Fork == 1 && Writing) || cf->Alias) return 0;
    cf->File = std::fopen(cf->Path, Writing ? "wb" : "rb");
    return cf->File != nullptr ? 0 : -1;
}

int _DLClose(ClientFile* cf, unsigned long, int) {
    if (cf == nullptr) return -1;
    int result = 0;
    if (cf->File != nullptr && std::fclose(cf->File) != 0) result = -1;
    cf->File = nullptr;
    return result;
}

int _DLRead(ClientFile* cf, unsigned long Fork, unsigned char* Pointer, unsigned long Seek, unsigned long HowMany) {
    if (HowMany == 0) return 0;
    if (cf == nullptr || Pointer == nullptr || Fork != 0) return -1;
    if (cf->Alias) {
        char target[DL_PATH_SIZE];
        const long length = ReadLink(cf->Path, target);
        if (length < 0 || Seek >= static_cast<unsigned long>(length) ||
            HowMany > static_cast<unsigned long>(length) - Seek)
            return -1;
        std::memcpy(Pointer, target + Seek, HowMany);
        return 0;
    }
    if (cf->File == nullptr || Seek > static_cast<unsigned long>(LONG_MAX) ||
        std::fseek(cf->File, static_cast<long>(Seek), SEEK_SET) != 0)
        return -1;
    return std::fread(Pointer, 1, HowMany, cf->File) == HowMany ? 0 : -1;
}

int _DLWrite(ClientFile* cf, unsigned long Fork, unsigned char* Pointer, unsigned long Seek, unsigned long HowMany) {
    if (HowMany == 0 || Fork != 0) return 0;
    if (cf == nullptr || Pointer == nullptr) return -1;
    if (cf->Alias) {
        char target[DL_PATH_SIZE] = {};
        const long length = ReadLink(cf->Path, target);
        // The new target is the old text up to Seek and then the bytes: a gap or a zero
        // byte would make the link name something other than what was written.
        if (length < 1 || Seek > static_cast<unsigned long>(length) || Seek >= DL_PATH_SIZE ||
            HowMany >= DL_PATH_SIZE - Seek || std::memchr(Pointer, 0, HowMany) != nullptr)
            return -1;
        std::memcpy(target + Seek, Pointer, HowMany);
        target[Seek + HowMany] = '\0';
        return Relink(cf->Path, target);
    }
    if (cf->File == nullptr || Seek > static_cast<unsigned long>(LONG_MAX) ||
        std::fseek(cf->File, static_cast<long>(Seek), SEEK_SET) != 0)
        return -1;
    return std::fwrite(Pointer, 1, HowMany, cf->File) == HowMany ? 0 : -1;
}

}  // extern "C"

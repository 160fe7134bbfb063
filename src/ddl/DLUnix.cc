// Unix driver of the portable file layer: objects, listings, volumes and data forks on the
// POSIX file interface. A symbolic link is the layer's alias: it is described itself (lstat)
// and never followed when listed, read, changed or removed. Objects are reached relative to a
// directory descriptor (the *at calls, the last name never followed), so that under an entered
// directory a name swapped for a link while the layer works is refused, not followed.
#include <dirent.h>
#include <fcntl.h>
#include <mntent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>

#include "DLDataFork.h"
#include "DLUnix.h"

using dlunix::CopyText;

namespace {

constexpr unsigned long kFolderCode = 'F' | ('l' << 8) | ('d' << 16) | (static_cast<unsigned long>('r') << 24);
constexpr unsigned long kBlankCode = 0x20202020UL;
constexpr unsigned long kVolumeSlots = 100;
constexpr const char* kMountTable = "/etc/mtab";
constexpr int kMaxLevels = 4096;  // deeper than any path the layer builds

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
    int handle = -1;       // the entered directory listed, -1 for one reached by its path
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

// An entered directory is read through its own descriptor (a fresh one, with the read
// access that the held one lacks), never through its path.
DIR* OpenListing(const ClientFile* cd) {
    if (cd->Handle < 0) return opendir(cd->Path);
    const int fd = openat(cd->Handle, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) close(fd);
    return dir;
}

char* EnumEntry(const ClientFile* cd, unsigned int n, bool hidden) {
    if (cd == nullptr) return nullptr;
    const bool resume = listing.dir != nullptr && n != 0 && n >= listing.next && listing.hidden == hidden &&
                        listing.handle == cd->Handle && std::strcmp(listing.path, cd->Path) == 0;
    if (!resume) {
        CloseListing();
        listing.dir = OpenListing(cd);
        if (listing.dir == nullptr) return nullptr;
        std::strcpy(listing.path, cd->Path);  // both are DL_PATH_SIZE buffers
        listing.handle = cd->Handle;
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

// Where an object is reached: under an entered directory by its plain name, else by its
// joined path (the directory the caller named, links in it followed as the caller meant).
struct Place {
    int dir;           // a held descriptor, or AT_FDCWD
    const char* name;  // the name under dir, or the path
    char path[DL_PATH_SIZE];
};

// FileName (a plain name, or empty for the directory itself) in cd. Under an entered directory
// only the name of an entry: "." or ".." would leave it.
bool Reach(const ClientFile* cd, const char* FileName, Place& p) {
    if (cd == nullptr) return false;
    const char* name = FileName == nullptr ? "" : FileName;
    if (_DLPath(name) != DL_FILENAME || _DLJoin(cd->Path, name, p.path) != 0) return false;
    if (cd->Handle < 0) {
        p.dir = AT_FDCWD;
        p.name = p.path;
        return true;
    }
    if (name[0] == '\0' || IsDotOrDotDot(name)) return false;
    p.dir = cd->Handle;
    p.name = name;
    return true;
}

// Where the object of a handle is reached: by its last name under the entered directory that
// holds it, else by its path.
Place Of(const ClientFile* cf) {
    Place p;
    std::strcpy(p.path, cf->Path);  // both are DL_PATH_SIZE buffers
    p.dir = cf->ParentHandle >= 0 ? cf->ParentHandle : AT_FDCWD;
    const char* slash = std::strrchr(p.path, '/');
    p.name = cf->ParentHandle >= 0 && slash != nullptr ? slash + 1 : p.path;
    return p;
}

bool Exists(const Place& p, struct stat* st) { return fstatat(p.dir, p.name, st, AT_SYMLINK_NOFOLLOW) == 0; }

// The target text of a link, at most DL_MAX_PATH bytes; a longer one is an error, not a cut.
long ReadLink(int dir, const char* name, char* out) {
    char target[DL_PATH_SIZE + 1];
    const ssize_t n = readlinkat(dir, name, target, sizeof target);
    if (n < 0 || n > DL_MAX_PATH) return -1;
    std::memcpy(out, target, static_cast<std::size_t>(n));
    out[n] = '\0';
    return static_cast<long>(n);
}

// Makes the link at p point to target, replacing the old link.
int Relink(const Place& p, const char* target) {
    if (unlinkat(p.dir, p.name, 0) != 0) return -1;
    return symlinkat(target, p.dir, p.name) == 0 ? 0 : -1;
}

// Opens a regular file, never through a link and never blocking on a pipe or device that
// took its place: -1 for anything else.
int OpenRegular(const Place& p, int flags) {
    const int fd = openat(p.dir, p.name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && fcntl(fd, F_SETFL, 0) == 0) return fd;
    close(fd);
    return -1;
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
    cd->Handle = -1;
    cd->ParentHandle = -1;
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
    Place p;
    struct stat st;
    return Reach(cf, FileName, p) && Exists(p, &st) ? 0 : -1;
}

int _DLGetAttribute(ClientFile* cd, char* FileName, ClientFile* cf, DLAttribute* a) {
    Place p;
    if (a == nullptr || !Reach(cd, FileName, p)) return -1;
    // The object itself (a link included) and its file system read through one descriptor.
    const int fd = openat(p.dir, p.name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    struct statfs fs;
    const bool read = fstat(fd, &st) == 0 && fstatfs(fd, &fs) == 0 &&
                      (!S_ISLNK(st.st_mode) || ReadLink(fd, "", aliasTarget) >= 0);
    close(fd);
    if (!read) return -1;

    const bool link = S_ISLNK(st.st_mode);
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
        std::strcpy(cf->Path, p.path);  // both are DL_PATH_SIZE buffers
        cf->File = nullptr;
        cf->Alias = link ? 1 : 0;
        cf->Handle = -1;
        cf->ParentHandle = cd->Handle;
    }
    return 0;
}

// Every step acts on the object itself: a link put in its place is changed as a link (its
// owner) or refused, never followed to its target.
int _DLSetAttribute(ClientFile* cd, char* FileName, DLAttribute* Attr) {
    Place p;
    struct stat st;
    if (Attr == nullptr || !Reach(cd, FileName, p) || !Exists(p, &st)) return -1;
    const bool link = S_ISLNK(st.st_mode);
    const struct timespec times[2] = {
        {Attr->atime != 0 ? static_cast<time_t>(Attr->atime) : st.st_atime, 0},
        {Attr->mtime != 0 ? static_cast<time_t>(Attr->mtime) : st.st_mtime, 0}};

    if (!link && Attr->mode != st.st_mode &&
        fchmodat(p.dir, p.name, static_cast<mode_t>(Attr->mode & 07777), AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    // A Unix record (no creation time) carries the owner. A link's own owner is changed,
    // never its target's.
    if (Attr->ctime == 0 && (Attr->uid != st.st_uid || Attr->gid != st.st_gid) &&
        fchownat(p.dir, p.name, static_cast<uid_t>(Attr->uid), static_cast<gid_t>(Attr->gid), AT_SYMLINK_NOFOLLOW) !=
            0)
        return -1;
    // Only a regular file is cut to length: a link's length follows from its new target text.
    // Before the times: cutting the file stamps it with the time of the cut.
    if (S_ISREG(st.st_mode) && Attr->forklen[0] != static_cast<unsigned long>(st.st_size)) {
        const int fd = OpenRegular(p, O_WRONLY);
        const bool cut = fd >= 0 && ftruncate(fd, static_cast<off_t>(Attr->forklen[0])) == 0;
        if (fd >= 0) close(fd);
        if (!cut) return -1;
    }
    if (!link && (Attr->atime != static_cast<unsigned long>(st.st_atime) ||
                  Attr->mtime != static_cast<unsigned long>(st.st_mtime)) &&
        utimensat(p.dir, p.name, times, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    if (Attr->AliasPath != nullptr) {
        if (!link) return -1;
        return Relink(p, Attr->AliasPath);
    }
    return 0;
}

int _DLCreate(ClientFile* cd, char* FileName, DLFileType FileType) {
    Place p;
    if (FileName == nullptr || FileName[0] == '\0' || _DLCheckFilename(FileName, cd) == 0 || !Reach(cd, FileName, p))
        return -1;
    switch (FileType) {
    case DL_REGULAR_FILE: {
        // Never truncates, nor writes through, what appeared meanwhile.
        const int fd = openat(p.dir, p.name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        return fd >= 0 && close(fd) == 0 ? 0 : -1;
    }
    case DL_DIRECTORY:
        return mkdirat(p.dir, p.name, 0777) == 0 ? 0 : -1;
    case DL_ALIAS_FILE:
        return symlinkat(FileName, p.dir, p.name) == 0 ? 0 : -1;
    }
    return -1;
}

int _DLDelete(ClientFile* cd, char* FileName) {
    Place p;
    struct stat st;
    if (!Reach(cd, FileName, p) || !Exists(p, &st)) return -1;
    // A directory swapped for anything else meanwhile makes the removal fail, not go astray.
    return unlinkat(p.dir, p.name, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) == 0 ? 0 : -1;
}

int _DLEnterDirectory(ClientFile* cd, char* FileName, ClientFile* sub) {
    Place p;
    if (sub == nullptr || FileName == nullptr || FileName[0] == '\0' || !Reach(cd, FileName, p)) return -1;
    // O_PATH: entering needs no read access, only what the operations below it need.
    const int fd = openat(p.dir, p.name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    std::strcpy(sub->Path, p.path);  // both are DL_PATH_SIZE buffers
    sub->File = nullptr;
    sub->Alias = 0;
    sub->Handle = fd;
    sub->ParentHandle = cd->Handle;
    return 0;
}

void _DLLeaveDirectory(ClientFile* cd) {
    if (cd == nullptr || cd->Handle < 0) return;
    // A listing kept open on the descriptor goes with it: the number may be reused.
    if (listing.dir != nullptr && listing.handle == cd->Handle) CloseListing();
    close(cd->Handle);
    cd->Handle = -1;
}

int _DLWithin(ClientFile* inner, ClientFile* outer) {
    if (inner == nullptr || outer == nullptr) return -1;
    struct stat top;
    if ((outer->Handle >= 0 ? fstat(outer->Handle, &top) : stat(outer->Path, &top)) != 0) return -1;
    // Up from inner through "..", as the system sees it, until outer or the root is met.
    int fd = inner->Handle >= 0 ? openat(inner->Handle, ".", O_PATH | O_DIRECTORY | O_CLOEXEC)
                                : open(inner->Path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    int result = -1;
    for (int level = 0; fd >= 0 && level < kMaxLevels; ++level) {
        struct stat here;
        struct stat up;
        if (fstat(fd, &here) != 0) break;
        if (here.st_dev == top.st_dev && here.st_ino == top.st_ino) {
            result = 1;
            break;
        }
        const int parent = openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        fd = parent;
        if (fd < 0 || fstat(fd, &up) != 0) break;
        if (up.st_dev == here.st_dev && up.st_ino == here.st_ino) {
            result = 0;
            break;
        }
    }
    if (fd >= 0) close(fd);
    return result;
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
    // A link put in the file's place is refused: writing through it would leave the tree.
    const int fd = OpenRegular(Of(cf), Writing ? O_WRONLY | O_CREAT | O_TRUNC : O_RDONLY);
    if (fd < 0) return -1;
    cf->File = fdopen(fd, Writing ? "wb" : "rb");
    if (cf->File == nullptr) close(fd);
    return cf->File != nullptr ? 0 : -1;
}

int _DLRead(ClientFile* cf, unsigned long Fork, unsigned char* Pointer, unsigned long Seek, unsigned long HowMany) {
    if (HowMany == 0) return 0;
    if (cf == nullptr || Pointer == nullptr || Fork != 0) return -1;
    if (cf->Alias) {
        char target[DL_PATH_SIZE];
        const Place p = Of(cf);
        const long length = ReadLink(p.dir, p.name, target);
        if (length < 0 || Seek >= static_cast<unsigned long>(length) ||
            HowMany > static_cast<unsigned long>(length) - Seek)
            return -1;
        std::memcpy(Pointer, target + Seek, HowMany);
        return 0;
    }
    return dlfork::ReadAt(cf->File, Pointer, Seek, HowMany);
}

int _DLWrite(ClientFile* cf, unsigned long Fork, unsigned char* Pointer, unsigned long Seek, unsigned long HowMany) {
    if (HowMany == 0 || Fork != 0) return 0;
    if (cf == nullptr || Pointer == nullptr) return -1;
    if (cf->Alias) {
        char target[DL_PATH_SIZE] = {};
        const Place p = Of(cf);
        const long length = ReadLink(p.dir, p.name, target);
        // The new target is the old text up to Seek and then the bytes: a gap or a zero
        // byte would make the link name something other than what was written.
        if (length < 1 || Seek > static_cast<unsigned long>(length) || Seek >= DL_PATH_SIZE ||
            HowMany >= DL_PATH_SIZE - Seek || std::memchr(Pointer, 0, HowMany) != nullptr)
            return -1;
        std::memcpy(target + Seek, Pointer, HowMany);
        target[Seek + HowMany] = '\0';
        return Relink(p, target);
    }
    return dlfork::WriteAt(cf->File, Pointer, Seek, HowMany);
}

}  // extern "C"

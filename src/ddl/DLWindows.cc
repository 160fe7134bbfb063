// Windows driver of the portable file layer, on the ANSI Win32 file, directory and volume
// functions and the C runtime's streams. Paths use "\" and may begin with a drive; a full path
// has at most 259 characters. Windows has no aliases: no object is ever one.
#include <windows.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "DLDataFork.h"
#include "DLDriver.h"
#include "DLWindowsPath.h"
#include "QVPrivateFile.h"

namespace {

// Works on objects given as a directory record and a name: the name is checked, joined to the
// record's Path, and the full path goes to a Win32 call or a stream. _DLCheckDirectory makes the
// first record from a path; _DLEnterDirectory and _DLGetAttribute make further ones from it, and
// _DLOpen adds the stream that _DLRead and _DLWrite use. Failures come back as -1 or a null
// pointer, without the system's error code. The two enumeration functions answer with pointers to
// static buffers, so a caller must copy a name before asking for the next.
constexpr unsigned long kFolderCode = 'F' | ('l' << 8) | ('d' << 16) | (static_cast<unsigned long>('r') << 24);
constexpr unsigned long kBlankCode = 0x20202020UL;
// 1970-01-01 00:00:00 UTC in 100-ns units since 1601-01-01.
constexpr unsigned long long kUnixEpochTicks = 116444736000000000ULL;
constexpr unsigned long long kTicksPerSecond = 10000000ULL;
// The attributes SetFileAttributesA can change. A found entry may also carry bits such as
// directory or compressed, which have to be masked out before its attributes are written back.
constexpr DWORD kSettableAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                      FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY |
                                      FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_OFFLINE;

char enumName[DL_NAME_SIZE];
char enumRoot[4];

// A drive without a medium answers with an error instead of a system dialog while one of
// these is alive.
class FailCriticalErrors {
public:
    // The error mode belongs to the whole process, so each bracket encloses little more than the
    // one call that may touch a drive, and the destructor puts the earlier mode back.
    FailCriticalErrors() : previous_(SetErrorMode(SEM_FAILCRITICALERRORS)) {}
    ~FailCriticalErrors() { SetErrorMode(previous_); }
    FailCriticalErrors(const FailCriticalErrors&) = delete;
    FailCriticalErrors& operator=(const FailCriticalErrors&) = delete;

private:
    UINT previous_;
};

DWORD Attributes(const char* path) {
    FailCriticalErrors bracket;
    return GetFileAttributesA(path);
}

// The entry a path names; false when there is none.
bool FindEntry(const char* path, WIN32_FIND_DATAA* entry) {
    HANDLE h;
    {
        FailCriticalErrors bracket;
        h = FindFirstFileA(path, entry);
    }
    if (h == INVALID_HANDLE_VALUE) return false;
    FindClose(h);
    return true;
}

// Full path of a name of the directory cf; false when it does not fit.
bool PathOf(const ClientFile* cf, const char* name, char (&out)[DL_PATH_SIZE]) {
    return dlwin::Join(cf->Path, name, out) == 0;
}

// File times are UTC, so are the layer's seconds since 1970: the two convert without any time
// zone, and a time read and written back stays where it was.
unsigned long FromFileTime(const FILETIME& f) {
    const unsigned long long ticks = (static_cast<unsigned long long>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
    // Unset times and times before 1970 become 0; without this test the unsigned subtraction below
    // would wrap to a huge value.
    if (ticks <= kUnixEpochTicks) return 0;
    const unsigned long long seconds = (ticks - kUnixEpochTicks) / kTicksPerSecond;
    // The division drops the fraction: 15,000,000 ticks after the epoch are 1 second. Seconds too
    // large for unsigned long, which has 32 bits on Windows, also give 0.
    return seconds > ULONG_MAX ? 0 : static_cast<unsigned long>(seconds);
}

FILETIME ToFileTime(unsigned long seconds) {
    FILETIME f{};
    if (seconds == 0) return f;
    // kTicksPerSecond makes the product 64 bits wide; in the 32 bits of unsigned long it would
    // overflow from 430 seconds on.
    const unsigned long long ticks = seconds * kTicksPerSecond + kUnixEpochTicks;
    f.dwLowDateTime = static_cast<DWORD>(ticks);
    f.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return f;
}

// The root ("C:\") of a full path that begins with a drive; false for any other form.
bool RootOf(const char* path, char (&root)[4]) {
    // Network paths such as "\\server\share" have no drive letter and fail here, and with them the
    // callers that need a root.
    if (std::strlen(path) < 3 || !IsCharAlphaA(path[0]) || path[1] != ':' || path[2] != '\\') return false;
    std::memcpy(root, path, 3);
    root[3] = '\0';
    return true;
}

// The root of the drive of Volume ("." when null or empty), through its full path.
bool VolumeRoot(const char* Volume, char (&root)[4]) {
    const char* v = (Volume == nullptr || Volume[0] == '\0') ? "." : Volume;
    char full[DL_PATH_SIZE];
    DWORD n;
    {
        FailCriticalErrors bracket;
        n = GetFullPathNameA(v, sizeof full, full, nullptr);
    }
    // GetFullPathNameA answers 0 on failure and, when the buffer is too small, the size it needs;
    // only a smaller count means that full was filled.
    return n != 0 && n < sizeof full && RootOf(full, root);
}

// Limits before the cast, because converting a double that is out of range is undefined. A volume
// of 8,192,000,000 bytes is reported as 4294967295.
unsigned long Clamp(double v) { return v > 4294967295.0 ? 4294967295UL : static_cast<unsigned long>(v); }

// Puts a record in its unopened state. The handles are -1 because this driver reaches objects by
// path and holds no descriptors.
void Clear(ClientFile* cf, const char* path) {
    std::snprintf(cf->Path, sizeof cf->Path, "%s", path);
    cf->File = nullptr;
    cf->Alias = 0;
    cf->Handle = -1;
    cf->ParentHandle = -1;
}

}  // namespace

extern "C" {

int _DLInit(void) { return 0; }

void _DLShutDown(void) {}

DLPathType _DLPath(const char* Path) { return dlwin::Path(Path); }

int _DLJoin(const char* Directory, const char* FileName, char* Path) { return dlwin::Join(Directory, FileName, Path); }

int _DLSplit(const char* Path, char* Directory, char* FileName) { return dlwin::Split(Path, Directory, FileName); }

int _DLCheckDirectory(const char* Directory, ClientFile* cd) {
    if (cd == nullptr) return -1;
    const char* d = (Directory == nullptr || Directory[0] == '\0') ? "." : Directory;
    char full[DL_PATH_SIZE];
    DWORD n;
    {
        FailCriticalErrors bracket;
        n = GetFullPathNameA(d, sizeof full, full, nullptr);
    }
    if (n == 0 || n >= sizeof full) return -1;
    const DWORD attributes = Attributes(full);
    // INVALID_FILE_ATTRIBUTES has all bits set, the directory bit too, so it must be tested by
    // itself.
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return -1;
    Clear(cd, full);
    return 0;
}

int _DLCheckFilename(const char* FileName, ClientFile* cf) {
    if (cf == nullptr || _DLPath(FileName) != DL_FILENAME) return -1;
    // An empty name stands for the directory itself. That is how _DLGetAttribute can describe the
    // directory in cd without a name.
    if (FileName == nullptr || FileName[0] == '\0') return 0;
    char path[DL_PATH_SIZE];
    if (!PathOf(cf, FileName, path)) return -1;
    return Attributes(path) != INVALID_FILE_ATTRIBUTES ? 0 : -1;
}

char* _DLEnumVolume(unsigned int n) {
    const DWORD drives = GetLogicalDrives();
    for (int letter = 0; letter < 4; ++letter) {
        // Bit 0 of the mask is drive A, bit 1 is B, and so on.
        if ((drives & (1u << letter)) == 0) continue;
        char root[4] = {static_cast<char>('A' + letter), ':', '\\', '\0'};
        BOOL usable;
        {
            FailCriticalErrors bracket;
            usable = GetVolumeInformationA(root, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0);
        }
        // n counts only drives that answer: if A has no medium and C is the next drive present and
        // readable, n = 0 gives "C:\".
        if (!usable) continue;
        if (n-- == 0) {
            std::memcpy(enumRoot, root, sizeof root);
            return enumRoot;
        }
    }
    return nullptr;
}

// Every entry but "." and "..": unlike Unix, names that begin with "." are listed.
char* _DLEnumDirectory(ClientFile* cd, unsigned int n) {
    if (cd == nullptr) return nullptr;
    char pattern[DL_PATH_SIZE];
    // Win32 matches "*.*" with every name, including names without a dot.
    if (!PathOf(cd, "*.*", pattern)) return nullptr;
    WIN32_FIND_DATAA entry;
    HANDLE h;
    {
        FailCriticalErrors bracket;
        h = FindFirstFileA(pattern, &entry);
    }
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    char* answer = nullptr;
    do {
        const bool dots = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                          (std::strcmp(entry.cFileName, ".") == 0 || std::strcmp(entry.cFileName, "..") == 0);
        // In a do loop, continue goes on to the condition, so FindNextFileA still moves to the
        // next entry.
        if (dots) continue;
        // Each call searches from the start and counts down to entry n. Deleting or adding entries
        // between calls therefore shifts the numbers: once entry 0 is deleted, the former entry 1
        // answers to n = 0.
        if (n-- == 0) {
            std::snprintf(enumName, sizeof enumName, "%s", entry.cFileName);
            answer = enumName;
            break;
        }
    } while (FindNextFileA(h, &entry));
    FindClose(h);
    return answer;
}

int _DLGetAttribute(ClientFile* cd, char* FileName, ClientFile* cf, DLAttribute* a) {
    if (cd == nullptr || a == nullptr || _DLCheckFilename(FileName, cd) != 0) return -1;
    char path[DL_PATH_SIZE];
    char root[4];
    if (!PathOf(cd, FileName, path) || !RootOf(path, root)) return -1;
    // path is already a local copy and cd is not read again, so cf may be the same record as cd.
    // The record is filled even if a later step fails.
    if (cf != nullptr) Clear(cf, path);

    WIN32_FIND_DATAA entry;
    std::memset(&entry, 0, sizeof entry);
    // "C:\" has three characters and no entry in a parent directory, so FindFirstFileA cannot find
    // it.
    if (std::strlen(path) > 3) {
        if (!FindEntry(path, &entry)) return -1;
    } else {
        entry.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;  // the drive root: no times, no size
    }
    DWORD serial = 0, sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, totalClusters = 0;
    // These queries come before a is first written, so a failure leaves the caller's attributes
    // untouched.
    if (!GetVolumeInformationA(root, nullptr, 0, &serial, nullptr, nullptr, nullptr, 0) ||
        !GetDiskFreeSpaceA(root, &sectorsPerCluster, &bytesPerSector, &freeClusters, &totalClusters) ||
        bytesPerSector == 0)
        return -1;

    const bool dir = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const bool readOnly = (entry.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    std::memset(a, 0, sizeof *a);
    a->type = dir ? DL_DIRECTORY : DL_REGULAR_FILE;
    // Gives 040777 for a directory and 0100666 for a file; read-only turns them into 040555 and
    // 0100444.
    a->mode = (dir ? 040111UL : 0100000UL) | (readOnly ? 0444UL : 0666UL);
    a->ctime = FromFileTime(entry.ftCreationTime);
    a->atime = FromFileTime(entry.ftLastAccessTime);
    a->mtime = FromFileTime(entry.ftLastWriteTime);
    a->hide = (entry.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN) != 0;
    a->system = (entry.dwFileAttributes & FILE_ATTRIBUTE_SYSTEM) != 0;
    a->mac_type = a->mac_creator = dir ? kFolderCode : kBlankCode;
    const DWORD size = entry.nFileSizeLow;
    a->forklen[0] = size;
    // Rounds up to whole sectors: with 512-byte sectors, 1000 bytes give 999 / 512 + 1 = 2
    // sectors, or 1024. For size 0 the subtraction wraps and the 32-bit product wraps back to 0.
    a->forksiz[0] = static_cast<DWORD>(bytesPerSector * ((size - 1) / bytesPerSector + 1));
    // Worked out as a double, since the byte count of a volume easily exceeds 32 bits.
    const double cluster = static_cast<double>(sectorsPerCluster) * bytesPerSector;
    a->VolSizeTotal = Clamp(cluster * totalClusters);
    a->VolSizeAvail = Clamp(cluster * freeClusters);
    a->VolRemote = GetDriveTypeA(root) == DRIVE_REMOTE;
    a->VolId = serial;
    return 0;
}

int _DLSetAttribute(ClientFile* cd, char* FileName, DLAttribute* a) {
    if (cd == nullptr || a == nullptr || _DLCheckFilename(FileName, cd) != 0) return -1;
    char path[DL_PATH_SIZE];
    WIN32_FIND_DATAA entry;
    if (!PathOf(cd, FileName, path) || !FindEntry(path, &entry)) return -1;

    // Directories are left out: CreateFileA opens one only with FILE_FLAG_BACKUP_SEMANTICS, which
    // is not passed here. The times are written before the attributes, because a file just made
    // read-only could not be opened for writing.
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        // Only the times that differ (to the second, as the layer counts) are written.
        const FILETIME c = ToFileTime(a->ctime), at = ToFileTime(a->atime), m = ToFileTime(a->mtime);
        // Comparing in whole seconds keeps the finer part of an unchanged time, which a round trip
        // through ToFileTime would cut off.
        const bool setC = a->ctime != FromFileTime(entry.ftCreationTime);
        const bool setA = a->atime != FromFileTime(entry.ftLastAccessTime);
        const bool setM = a->mtime != FromFileTime(entry.ftLastWriteTime);
        if (setC || setA || setM) {
            HANDLE h;
            {
                FailCriticalErrors bracket;
                h = CreateFileA(path, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            }
            if (h == INVALID_HANDLE_VALUE) return -1;
            // A null pointer leaves that time as it is.
            const BOOL ok = SetFileTime(h, setC ? &c : nullptr, setA ? &at : nullptr, setM ? &m : nullptr);
            CloseHandle(h);
            if (!ok) return -1;
        }
    }
    DWORD attributes = entry.dwFileAttributes & kSettableAttributes;
    // Matches the modes _DLGetAttribute reports: 0666 contains bit 020 and 0444 does not, so an
    // unchanged mode keeps the read-only state.
    if ((a->mode & 020) != 0) {
        attributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    } else {
        attributes |= FILE_ATTRIBUTE_READONLY;
    }
    attributes = a->hide ? attributes | FILE_ATTRIBUTE_HIDDEN : attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN);
    attributes = a->system ? attributes | FILE_ATTRIBUTE_SYSTEM : attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_SYSTEM);
    // FILE_ATTRIBUTE_NORMAL is valid only alone and stands for a file with no other attribute.
    if (attributes == 0) attributes = FILE_ATTRIBUTE_NORMAL;
    return SetFileAttributesA(path, attributes) ? 0 : -1;
}

int _DLCreate(ClientFile* cd, char* FileName, DLFileType FileType) {
    // Here an answer of 0 means that the object exists or the name is empty, and both are refused.
    if (cd == nullptr || _DLCheckFilename(FileName, cd) == 0) return -1;
    char path[DL_PATH_SIZE];
    if (!PathOf(cd, FileName, path)) return -1;
    if (FileType == DL_DIRECTORY) {
        FailCriticalErrors bracket;
        return CreateDirectoryA(path, nullptr) ? 0 : -1;
    }
    if (FileType != DL_REGULAR_FILE) return -1;
    FILE* f = qvfile::Open(path, "wb");
    if (f == nullptr) return -1;
    // fclose may be the first call to report an error, so its result decides the answer.
    return std::fclose(f) == 0 ? 0 : -1;
}

int _DLDelete(ClientFile* cd, char* FileName) {
    if (cd == nullptr || _DLCheckFilename(FileName, cd) != 0) return -1;
    char path[DL_PATH_SIZE];
    if (!PathOf(cd, FileName, path)) return -1;
    const DWORD attributes = Attributes(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return -1;
    // Files and directories need different calls; RemoveDirectoryA removes only an empty
    // directory.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        FailCriticalErrors bracket;
        return RemoveDirectoryA(path) ? 0 : -1;
    }
    return std::remove(path) == 0 ? 0 : -1;
}

// Windows reaches an entered directory by its path: nothing is held open.
int _DLEnterDirectory(ClientFile* cd, char* FileName, ClientFile* sub) {
    if (cd == nullptr || sub == nullptr || _DLPath(FileName) != DL_FILENAME || FileName == nullptr ||
        FileName[0] == '\0')
        return -1;
    char path[DL_PATH_SIZE];
    if (!PathOf(cd, FileName, path)) return -1;
    const DWORD attributes = Attributes(path);
    // Reparse points, such as junctions and directory symbolic links, are refused, so a walk down
    // the tree is not led elsewhere or round in a loop by one.
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return -1;
    Clear(sub, path);
    return 0;
}

void _DLLeaveDirectory(ClientFile*) {}

int _DLOpen(ClientFile* cf, unsigned long Fork, int Writing) {
    if (cf == nullptr) return -1;
    // Opening fork 1 for writing succeeds without a stream; _DLWrite then accepts its data and
    // drops it, so a copy that carries a second fork can go on.
    if (Fork == 1 && Writing) return 0;
    cf->File = qvfile::Open(cf->Path, Writing ? "wb" : "rb");
    return cf->File != nullptr ? 0 : -1;
}

int _DLRead(ClientFile* cf, unsigned long Fork, unsigned char* Pointer, unsigned long Seek, unsigned long HowMany) {
    if (cf == nullptr || Fork != 0 || cf->File == nullptr) return -1;
    // A read of nothing succeeds even with a null Pointer, but still needs fork 0 and an open
    // stream.
    if (HowMany == 0) return 0;
    if (Pointer == nullptr) return -1;
    return dlfork::ReadAt(cf->File, Pointer, Seek, HowMany);
}

int _DLWrite(ClientFile* cf, unsigned long Fork, unsigned char* Pointer, unsigned long Seek, unsigned long HowMany) {
    // This test comes first, so writes to other forks and empty writes succeed whatever cf and
    // Pointer hold.
    if (Fork != 0 || HowMany == 0) return 0;
    if (cf == nullptr || Pointer == nullptr) return -1;
    return dlfork::WriteAt(cf->File, Pointer, Seek, HowMany);
}

int _DLFlushVolume(const char*) { return 0; }

int _DLFormat(const char*, int) { return -1; }

int _DLEject(const char*) { return 0; }

int _DLSetLabel(const char* Volume, const char* Label) {
    char root[4];
    if (Label == nullptr || !VolumeRoot(Volume, root)) return -1;
    return SetVolumeLabelA(root, Label) ? 0 : -1;
}

int _DLGetLabel(const char* Volume, char* Label) {
    char root[4];
    if (Label == nullptr || !VolumeRoot(Volume, root)) return -1;
    // Label must have room for 255 characters, the size passed here, terminator included.
    return GetVolumeInformationA(root, Label, 255, nullptr, nullptr, nullptr, nullptr, 0) ? 0 : -1;
}

int _DLGetCWD(char* Directory) {
    if (Directory == nullptr) return -1;
    const DWORD n = GetCurrentDirectoryA(DL_PATH_SIZE, Directory);
    // 0 means failure, and a directory too long for the buffer gives the size needed, which is
    // above DL_MAX_PATH. Directory must hold DL_PATH_SIZE bytes.
    return n >= 1 && n <= DL_MAX_PATH ? 0 : -1;
}

int _DLSetCWD(ClientFile* cd) { return cd != nullptr && SetCurrentDirectoryA(cd->Path) ? 0 : -1; }

}  // extern "C"

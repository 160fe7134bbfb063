// Front end of the portable file layer: argument checks, the work buffers and the path steps
// shared by every object operation, over whichever driver the build links.
#include "DLFront.h"

#include <cstring>
#include <initializer_list>

#include "LVersion.h"

namespace {

char kBanner[] = LV_BANNER("LIB", "ddl", 1, 0, 0, 0, "14/12/2026");

// Set last in DLInit and cleared last in DLShutDown: while it is 1, both allocator pointers and
// the three work buffers are set.
int _DLInited = 0;
DLMallocFunc _DLMalloc = nullptr;
DLFreeFunc _DLFree = nullptr;
// One set of buffers serves every call, so the next Locate overwrites what the last one left;
// callers use _DLNewFil straight after it.
char* _DLNewPath = nullptr;  // DL_PATH_SIZE: Directory and FileName joined
char* _DLNewDir = nullptr;   // DL_PATH_SIZE: its directory part
char* _DLNewFil = nullptr;   // DL_NAME_SIZE: its last name

char aliasCopy[DL_PATH_SIZE];  // the target DLSetAttribute writes

const char* Text(const char* s) { return s == nullptr ? "" : s; }

// Has to run while _DLFree is still set. Null entries are skipped, so it also cleans up after a
// DLInit that got only some of its buffers.
void FreeBuffers() {
    for (char** buffer : {&_DLNewPath, &_DLNewDir, &_DLNewFil}) {
        if (*buffer != nullptr) _DLFree(*buffer);
        *buffer = nullptr;
    }
}

// The steps every object operation shares: join Directory and FileName, split the result
// into a directory and a name, and accept the directory. So "a/b" under "d" is b in d/a,
// and the empty name is the directory itself, reached through its parent.
int Locate(const char* Directory, const char* FileName, ClientFile* cd, bool needName) {
    if (!_DLInited) return -1;
    Directory = Text(Directory);
    FileName = Text(FileName);
    const DLPathType nameType = _DLPath(FileName);
    // FileName has to be a relative path or a plain name, so it cannot replace Directory as the
    // starting point.
    if (_DLPath(Directory) == DL_ERROR || (nameType != DL_RELATIVE_PATH && nameType != DL_FILENAME)) return -1;
    if (_DLJoin(Directory, FileName, _DLNewPath) != 0 || _DLSplit(_DLNewPath, _DLNewDir, _DLNewFil) != 0) return -1;
    // Creating and removing need a name to work on; the attribute calls pass needName as false and
    // hand an empty one to the driver.
    if (needName && _DLNewFil[0] == '\0') return -1;
    return _DLCheckDirectory(_DLNewDir, cd);
}

// Walks the driver's entries 0, 1, 2 ... handing each to call in a host buffer of `size`
// bytes: the last result of call (0 when the entries ran out), or without a call the count.
template <class Next, class Call>
long Walk(std::size_t size, bool withCall, Next next, Call call) {
    // Taken even when only counting, so a count also gives -1 when the host has no memory.
    auto* buffer = static_cast<char*>(_DLMalloc(size));
    if (buffer == nullptr) return -1;
    long result = 0;
    unsigned int n = 0;
    for (; const char* entry = next(n); ++n) {
        if (!withCall) continue;
        // The callback reads this copy, so driver calls it makes cannot change the name under it.
        std::strncpy(buffer, entry, size - 1);  // driver entries are below the buffer sizes
        buffer[size - 1] = '\0';
        result = call(buffer);
        // A non-zero result ends the walk and becomes the return value: with three entries and
        // results 0 then 5, Walk returns 5 and never hands out the third. Without a callback the
        // same three entries give 3.
        if (result != 0) break;
    }
    _DLFree(buffer);
    return withCall ? result : static_cast<long>(n);
}

}  // namespace

namespace dlfront {

bool Inited() { return _DLInited != 0; }

void* Allocate(unsigned long size) { return _DLInited ? _DLMalloc(size) : nullptr; }

// Does nothing once the layer is shut down, since the allocator is gone by then; blocks have to be
// released before DLShutDown.
void Release(void* block) {
    if (_DLInited && block != nullptr) _DLFree(block);
}

}  // namespace dlfront

extern "C" {

int DLInit(DLMallocFunc Malloc, DLFreeFunc Free) {
    if (Malloc == nullptr || Free == nullptr) return -1;
    // A repeated call succeeds but keeps the first allocator, so blocks already handed out still
    // go back to the one they came from.
    if (_DLInited) return 0;
    _DLMalloc = Malloc;
    _DLFree = Free;
    _DLNewPath = static_cast<char*>(Malloc(DL_PATH_SIZE));
    _DLNewDir = static_cast<char*>(Malloc(DL_PATH_SIZE));
    _DLNewFil = static_cast<char*>(Malloc(DL_NAME_SIZE));
    // The driver is started only when all three buffers exist, and it comes last so that a failure
    // here leaves just the buffers to undo.
    if (_DLNewPath == nullptr || _DLNewDir == nullptr || _DLNewFil == nullptr || _DLInit() != 0) {
        FreeBuffers();
        _DLMalloc = nullptr;
        _DLFree = nullptr;
        return -1;
    }
    LVRegister(kBanner);
    _DLInited = 1;
    return 0;
}

void DLShutDown(void) {
    if (!_DLInited) return;
    _DLShutDown();
    FreeBuffers();
    _DLMalloc = nullptr;
    _DLFree = nullptr;
    _DLInited = 0;
}

int DLGetAttribute(const char* Directory, const char* FileName, DLAttribute* Attribute) {
    ClientFile cd;
    if (Attribute == nullptr || Locate(Directory, FileName, &cd, false) != 0) return -1;
    return _DLGetAttribute(&cd, _DLNewFil, nullptr, Attribute);
}

int DLSetAttribute(const char* Directory, const char* FileName, const DLAttribute* Attribute) {
    if (!_DLInited || Attribute == nullptr) return -1;
    const bool alias = Attribute->type == DL_ALIAS_FILE;
    // Even an empty AliasPath is refused for anything but an alias; it has to be null.
    if (!alias && Attribute->AliasPath != nullptr) return -1;
    if (alias && Attribute->AliasPath != nullptr && _DLPath(Attribute->AliasPath) == DL_ERROR) return -1;
    ClientFile cd;
    if (Locate(Directory, FileName, &cd, false) != 0) return -1;

    DLAttribute record = *Attribute;
    record.AliasPath = nullptr;
    if (Attribute->AliasPath != nullptr && Attribute->AliasPath[0] != '\0') {
        const std::size_t length = std::strlen(Attribute->AliasPath);  // at most DL_MAX_PATH: checked above
        // Copied before the driver is asked for the current attributes, so the comparison below
        // holds even if the caller's text lies in storage that this call rewrites.
        std::memcpy(aliasCopy, Attribute->AliasPath, length + 1);
        record.AliasPath = aliasCopy;
    }
    DLAttribute current;
    // The type cannot be changed here: a record typed as a regular file fails on a directory
    // before anything is written.
    if (_DLGetAttribute(&cd, _DLNewFil, nullptr, &current) != 0 || current.type != record.type) return -1;
    // A target equal to the present one is dropped from the record, so the driver receives null,
    // just as for a null or empty AliasPath.
    if (record.AliasPath != nullptr && current.AliasPath != nullptr &&
        std::strcmp(record.AliasPath, current.AliasPath) == 0)
        record.AliasPath = nullptr;
    return _DLSetAttribute(&cd, _DLNewFil, &record);
}

int DLCreate(const char* Directory, const char* FileName, DLFileType FileType) {
    if (FileType != DL_DIRECTORY && FileType != DL_REGULAR_FILE && FileType != DL_ALIAS_FILE) return -1;
    ClientFile cd;
    if (Locate(Directory, FileName, &cd, true) != 0) return -1;
    return _DLCreate(&cd, _DLNewFil, FileType);
}

int DLRemove(const char* Directory, const char* FileName) {
    ClientFile cd;
    if (Locate(Directory, FileName, &cd, true) != 0) return -1;
    return _DLDelete(&cd, _DLNewFil);
}

// Goes to the driver without Locate, so the shared path buffers stay untouched. The callback
// receives Directory as the caller gave it, with null turned into empty text, not the absolute
// path.
long DLEnumFiles(const char* Directory, LTUD ClientData, DLEnumFProc EnumProc) {
    if (!_DLInited) return -1;
    Directory = Text(Directory);
    ClientFile cd;
    if (std::strlen(Directory) > DL_MAX_PATH || _DLCheckDirectory(Directory, &cd) != 0) return -1;
    return Walk(
        DL_NAME_SIZE, EnumProc != nullptr, [&](unsigned int n) { return _DLEnumDirectory(&cd, n); },
        [&](const char* name) { return EnumProc(Directory, name, ClientData); });
}

long DLEnumVolumes(LTUD ClientData, DLEnumVProc EnumProc) {
    if (!_DLInited) return -1;
    return Walk(
        DL_PATH_SIZE, EnumProc != nullptr, [](unsigned int n) { return _DLEnumVolume(n); },
        [&](const char* volume) { return EnumProc(volume, ClientData); });
}

// Applies the same type checks as Locate but writes straight into the caller's Path.
int DLJoin(const char* Directory, const char* FileName, char* Path) {
    if (!_DLInited || Path == nullptr) return -1;
    const DLPathType nameType = _DLPath(Text(FileName));
    if (_DLPath(Text(Directory)) == DL_ERROR || (nameType != DL_RELATIVE_PATH && nameType != DL_FILENAME)) return -1;
    return _DLJoin(Text(Directory), Text(FileName), Path);
}

int DLSplit(const char* Path, char* Directory, char* FileName) {
    if (!_DLInited || Directory == nullptr || FileName == nullptr || _DLPath(Text(Path)) == DL_ERROR) return -1;
    return _DLSplit(Text(Path), Directory, FileName);
}

DLPathType DLPath(const char* Path) { return _DLInited ? _DLPath(Path) : DL_ERROR; }

int DLGetCWD(char* Directory) {
    if (!_DLInited || Directory == nullptr) return -1;
    return _DLGetCWD(Directory);
}

int DLSetCWD(const char* Directory) {
    ClientFile cd;
    // Null and empty text are refused here, whereas the other directory calls take them as an
    // empty directory.
    if (!_DLInited || Directory == nullptr || Directory[0] == '\0' || _DLPath(Directory) == DL_ERROR ||
        _DLCheckDirectory(Directory, &cd) != 0)
        return -1;
    return _DLSetCWD(&cd);
}

int DLFormat(const char* Volume, int OnlyCreateFS) {
    if (!_DLInited || _DLPath(Text(Volume)) == DL_ERROR) return -1;
    // Any non-zero flag reaches the driver as 1.
    return _DLFormat(Text(Volume), OnlyCreateFS != 0 ? 1 : 0);
}

int DLSetLabel(const char* Volume, const char* Label) {
    if (!_DLInited || Label == nullptr || Label[0] == '\0' || std::strlen(Label) > DL_MAX_PATH) return -1;
    return _DLSetLabel(Text(Volume), Label);
}

int DLGetLabel(const char* Volume, char* Label) {
    if (!_DLInited || Label == nullptr) return -1;
    return _DLGetLabel(Text(Volume), Label);
}

int DLEject(const char* Volume) { return _DLInited ? _DLEject(Text(Volume)) : -1; }

int DLFlushVolume(const char* Volume) { return _DLInited ? _DLFlushVolume(Text(Volume)) : -1; }

}  // extern "C"

// The application log's files and lines: daily file names, the list of open files, the local
// text line and binary trace rows, class logs, flushing, and the public writers under the host's
// lock hook. The remote side is in SLRemote.cc.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <new>

#include "BTInternal.h"
#include "BinTrace.h"
#include "DL.h"
#include "MLHooks.h"
#include "SKText.h"
#include "SLInternal.h"
#include "QVPrivateFile.h"

using namespace qvsl;

namespace {

// Sends log lines and entities to a file named for the day, either through a local stream or as
// messages to the remote side. A writer formats its text, gets the file's record from
// OpenForWrite, and then picks the transport. When a message cannot be sent, the remote side is
// switched off and the same entry is written locally. The file list, text buffer and message
// buffers are shared, so writers rely on the host's hook to run one at a time; the functions that
// walk the whole list do not take that hook.
constexpr long kSyncSeconds = 30;
// The sum is 53: time, file number, class ID, two names and the action code, in the order
// RemoteClass lays them down.
constexpr std::size_t kClassFixed = 8 + 2 + 8 + 16 + 16 + 3;  // class body before the entity

// The host's lock around one public writer.
class HostLock {
public:
    HostLock() : hook_(St().lockHook) {
        if (hook_ != nullptr) hook_(MLFCEnter);
    }
    ~HostLock() {
        if (hook_ != nullptr) hook_(MLFCLeave);
    }

private:
    // Kept from construction, so that the leave call reaches the same hook as the enter call even
    // if LogMsgSetFCProc changes it in between.
    LogMsgFCProcPtr hook_;
};

// The separator of the built file names: the system's own.
#if defined(_WIN32)
#define SL_SEP "\\"
#else
#define SL_SEP "/"
#endif

// The day's file name; false when it does not fit the list's key.
bool BuildName(const char* dir, const char* file, char (&out)[256]) {
    // For dir "logs" and file "app" on 5 March 2024 the name is "./logs/app_05-03.24.log". The
    // name changes at midnight, so the next write finds no record and opens a new file.
    const time_t now = std::time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    const State& s = St();
    const char* f = file != nullptr ? file : "";
    int n;
    // A directory set by LogMsgSetDirectory replaces both the leading "." and the caller's dir.
    if (!s.directory.empty()) {
        n = std::snprintf(out, sizeof out, "%s" SL_SEP "%s_%02d-%02d.%02d.log", s.directory.c_str(), f, local.tm_mday,
                          local.tm_mon + 1, local.tm_year % 100);
    } else {
        n = std::snprintf(out, sizeof out, "." SL_SEP "%s" SL_SEP "%s_%02d-%02d.%02d.log", dir != nullptr ? dir : "", f,
                          local.tm_mday, local.tm_mon + 1, local.tm_year % 100);
    }
    // snprintf returns the full length without the terminator: 255 fits, 256 does not.
    return n >= 0 && static_cast<std::size_t>(n) < sizeof out;
}

// Searches from the newest record back, as the current day's files tend to be at the end of the
// list.
FORec* Find(const char* name) {
    auto& files = St().files;
    for (auto it = files.rbegin(); it != files.rend(); ++it)
        if (std::strcmp(it->FName, name) == 0) return &*it;
    return nullptr;
}

// With the binary trace on, each opening writes a dictionary section, also when it appends to an
// existing file. A failed open leaves fd null, and a later local write tries again.
bool LocalOpen(FORec& f, const char* mode) {
    State& s = St();
    f.fd = qvfile::Open(f.FName, mode != nullptr ? mode : "a");
    if (f.fd != nullptr && s.btOn) {
        EnterModules();  // when no SETUP found the modules, the first file does
        BTInitTrace(f.fd);
    }
    return f.fd != nullptr;
}

bool RemoteOpen(FORec& f, const char* mode) {
#if defined(_WIN32)
    (void)f;  // no remote transport: every file is local
    (void)mode;
    return false;
#else
    // Opening the file here first shows that the name can be opened in this mode; a mode of "w"
    // also empties the file at this point.
    FILE* probe = qvfile::Open(f.FName, mode != nullptr ? mode : "a");
    if (probe != nullptr) std::fclose(probe);
    char body[2 + DL_PATH_SIZE];
    bool sent = false;
    if (probe != nullptr) {
        const unsigned short rfid = NewRfid(f.FName);
        char* path = body + 2;
        if (DLAbsolutePath(f.FName, path) != 0) {
            std::error_code ec;
            // The second way to an absolute path. If it fails too, the path stays empty and the
            // message is not sent.
            const std::string abs = std::filesystem::absolute(f.FName, ec).string();
            std::snprintf(path, DL_PATH_SIZE, "%s", ec ? "" : abs.c_str());
        }
        std::memcpy(body, &rfid, 2);
        // The body is the file number, the path and its terminator: a path of 10 characters makes
        // 13 bytes.
        sent = rfid != 0 && path[0] != 0 && SendMessage(kMsgOpen, body, 2 + std::strlen(path) + 1) == 0;
        if (sent) f.rfid = rfid;
    }
    // Any failure, a failed probe included, switches off the remote side as a whole and not just
    // for this file.
    if (!sent) RemoteOff();
    return sent;
#endif
}

// The file of a write, opened as the transport and the list say; null when logging is off or
// the name cannot be built.
FORec* OpenForWrite(const char* dir, const char* file, const char* mode) {
    State& s = St();
    if (!s.enabled) return nullptr;
    // Must come before any opening, because LocalOpen looks at btOn to decide whether the file
    // gets a dictionary section.
    StartBinaryTrace();
    StartRemote();
    char name[256];
    if (!BuildName(dir, file, name)) return nullptr;
    FORec* f = Find(name);
    if (f == nullptr) {
        try {
            s.files.emplace_back();
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        f = &s.files.back();
        std::memcpy(f->FName, name, sizeof name);
        // The record stays in the list even if both openings fail, so the next write finds it and
        // tries again.
        if (!s.remoteOn || !RemoteOpen(*f, mode)) LocalOpen(*f, mode);
        return f;
    }
    if (s.remoteOn) {
        if (f->rfid == 0 && !RemoteOpen(*f, mode)) LocalOpen(*f, mode);
        return f;
    }
    if (f->fd == nullptr) LocalOpen(*f, mode);
    // Counts writes after the opening one and flushes before the new line goes in. With flushRows
    // 3, the fourth write brings the count to 3 and pushes out the first three lines.
    if (f->fd != nullptr && s.flushRows > 1 && ++f->Count >= s.flushRows) {
        std::fflush(f->fd);
        f->Count = 0;
    }
    return f;
}

// A file number alone is not enough, since a record can still hold one after the remote side went
// off.
bool Remote(const FORec& f) { return St().remoteOn && f.rfid != 0; }

void SyncRow(FORec& f) {
    const SKLTime now = SKGetLTimeNow();
    // The first row in a file gets a sync row ahead of it, then any row that comes more than 30
    // seconds after the last sync. An idle file gets none.
    if (f.lastsync == 0 || SKDiffLTime(f.lastsync, now) > kSyncSeconds) {
        BTDumpSync(f.fd);
        f.lastsync = now;
    }
}

void AfterLine(FORec& f) {
    // Settings 0 and 1 flush after each line; from 2 on, OpenForWrite does the flushing by count.
    if (St().flushRows < 2 && f.fd != nullptr) std::fflush(f.fd);
}

// A line into the local file: a text row with the binary trace, else time|length-text.
void LocalLine(FORec& f, const char* text, std::size_t len) {
    if (f.fd == nullptr) return;
    if (St().btOn) {
        SyncRow(f);
        // The precision carries the length because raw text from the caller need not be
        // terminated.
        BTDumpText(f.fd, const_cast<char*>("%.*s"), static_cast<int>(std::min<std::size_t>(len, 0x7FFFFFFF)), text);
    } else {
        char stamp[32];
        SKLTime2String(stamp, sizeof stamp, SKGetLTimeNow());
        std::fputs(stamp, f.fd);
        // "hello" is written as the stamp followed by "|0005-hello".
        std::fprintf(f.fd, "|%04d-", static_cast<int>(len));
        std::fwrite(text, 1, len, f.fd);
        std::fputc('\n', f.fd);
    }
    AfterLine(f);
}

// A text message, cut to what one message holds.
bool RemoteLine(const FORec& f, const char* text, std::size_t len) {
    static char out[kMsgMax];
    const SKLTime now = SKGetLTimeNow();
    // The 10 bytes are the time and the file number that precede the text. No terminator is sent,
    // so the message length alone marks the end.
    const std::size_t room = kMsgMax - kMsgHeader - 10;
    const std::size_t n = std::min(len, room);
    const uint64_t t = now;
    std::memcpy(out, &t, 8);
    std::memcpy(out + 8, &f.rfid, 2);
    std::memcpy(out + 10, text, n);
    return SendMessage(kMsgText, out, 10 + n) == 0;
}

void WriteLine(FORec& f, const char* mode, const char* text, std::size_t len) {
    if (Remote(f)) {
        if (RemoteLine(f, text, len)) return;
        // Switching off comes first, then the local opening if needed, so this same line still
        // reaches the local file.
        RemoteOff();
        if (f.fd == nullptr) LocalOpen(f, mode);
    }
    LocalLine(f, text, len);
}

// Formats into the reused text buffer; false when there is nothing to write.
bool Format(long Len, const char* fmt, va_list args, const char** text, std::size_t* len) {
    State& s = St();
    if (fmt == nullptr) {
        // Without a format, the first argument is the text itself and Len its byte count; the
        // result then points at the caller's memory.
        if (Len <= 0) return false;
        *text = va_arg(args, const char*);
        *len = static_cast<std::size_t>(Len);
        return *text != nullptr;
    }
    // With a format, Len is an upper limit and not an exact length; 0 means whatever the buffer
    // holds now. The buffer must never be empty, or size() - 1 would wrap.
    std::size_t cap = Len > 0 ? static_cast<std::size_t>(Len) : s.text.size() - 1;
    if (cap + 1 > s.text.size()) {
        try {
            s.text.resize(cap + 1);
        } catch (const std::bad_alloc&) {
            // If the buffer cannot grow, the text is cut to its present size instead of being
            // lost.
            cap = s.text.size() - 1;
        }
    }
    // n is the length the full text would have: with cap 10 and a text of 25, n is 25 and len
    // becomes 10.
    const int n = std::vsnprintf(s.text.data(), cap + 1, fmt, args);
    if (n < 0) return false;
    *text = s.text.data();
    *len = std::min(static_cast<std::size_t>(n), cap);
    return true;
}

void Line(char* dir, char* file, char* mode, long Len, char* fmt, va_list args) {
    if (!St().enabled) return;
    va_list copy;
    // Formatting uses up an argument list, so it works on a copy and the caller's list stays
    // usable.
    va_copy(copy, args);
    const char* text = nullptr;
    std::size_t len = 0;
    const bool any = Format(Len, fmt, copy, &text, &len);
    va_end(copy);
    // Leaving before OpenForWrite means that a call with nothing to write creates no file.
    if (!any) return;
    FORec* f = OpenForWrite(dir, file, mode);
    if (f != nullptr) WriteLine(*f, mode, text, len);
}

void LineOf(char* dir, char* file, char* mode, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
void LineOf(char* dir, char* file, char* mode, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    Line(dir, file, mode, 0, const_cast<char*>(fmt), args);
    va_end(args);
}

// Formats the text once, then hands it (null when there is none) to `each` for every listed file.
void EachFileWithText(char* fmt, va_list args, void (*each)(FORec&, const char*, std::size_t)) {
    const char* text = nullptr;
    std::size_t len = 0;
    // Length 0 makes Format refuse a null fmt before it touches the arguments, so a null message
    // still opens or closes the files, just without a line.
    if (!Format(0, fmt, args, &text, &len)) text = nullptr;
    for (FORec& f : St().files) each(f, text, len);
}

// The order must follow the numeric values of EntityAction, which serve as the index.
const char* const kActionWords[] = {"ADD", "RWT", "DEL", "KIL", "EXP"};

void ActionCode(EntityAction a, char (&out)[4]) {
    const int v = static_cast<int>(a);
    // Four bytes take the terminator along. A value outside the table is written in digits, 7 as
    // "007".
    if (v >= 0 && v < 5) std::memcpy(out, kActionWords[v], 4);
    else std::snprintf(out, sizeof out, "%03d", v);
}

void NameField(char* at, const char* name) {
    // Clearing 16 bytes and copying at most 15 leaves the name terminated and zero-padded.
    std::memset(at, 0, 16);
    if (name != nullptr) std::memcpy(at, name, strnlen(name, 15));
}

bool RemoteClass(const FORec& f, SkeletonPtr SK, ObjPtr o, const char* from, const char* to, EntityAction a,
                 long id, void* entity) {
    // The caller must have checked that the fixed part and ObjSize fit one message; ClassLog does
    // so before the call.
    static char out[kMsgMax];
    const uint64_t t = SKGetLTimeNow();
    const int64_t cls = id;
    char* at = out;
    std::memcpy(at, &t, 8);
    std::memcpy(at + 8, &f.rfid, 2);
    std::memcpy(at + 10, &cls, 8);
    NameField(at + 18, from);
    NameField(at + 34, to);
    char code[4];
    ActionCode(a, code);
    std::memcpy(at + 50, code, 3);
    // A null image, whether none was given or no blanked copy could be made, is sent as zeros of
    // the same size.
    void* image = entity != nullptr ? qvbt::WithoutPasswords(SK, id, entity) : nullptr;
    if (image != nullptr) std::memcpy(at + kClassFixed, image, o->ObjSize);
    else std::memset(at + kClassFixed, 0, o->ObjSize);
    return SendMessage(kMsgClass, out, kClassFixed + o->ObjSize) == 0;
}

// Compares pointers, not contents. The position found is the SkeletonID of the trace rows; -1
// means the trace does not know this dictionary, and ClassLog then writes no class row.
int SkeletonIndex(SkeletonPtr SK) {
    int n = 0;
    SkeletonPtr* v = BTGetSkeletonLoaded(&n);
    for (int i = 0; i < n; ++i)
        if (v[i] == SK) return i;
    return -1;
}

void ClassLog(char* dir, char* file, char* mode, long my, long to, EntityAction a, long id, void* entity, long keyId) {
    State& s = St();
    if (!s.enabled) return;
    // The class is looked up in the destination module's dictionary, not in the sender's.
    SkeletonPtr SK = MLGetModuleData(to);
    ObjPtr o = SK != nullptr ? SKFindObj(SK, nullptr, id) : nullptr;
    if (o == nullptr) {
        LineOf(dir, file, mode, "%25ld \xA5 Entity%03d [??????] ORG:%ld DST:%ld", id, static_cast<int>(a), my, to);
        return;
    }
    const char* from = MLGetModuleName(my);
    const char* dest = MLGetModuleName(to);
    FORec* f = OpenForWrite(dir, file, mode);
    if (f == nullptr) return;
    if (Remote(*f)) {
        // An image larger than one message is logged locally, this once.
        if (kMsgHeader + kClassFixed + o->ObjSize <= kMsgMax) {
            if (RemoteClass(*f, SK, o, from, dest, a, id, entity)) return;
            RemoteOff();
            // Starts over so that the file is opened for the local transport. This depends on
            // RemoteOff clearing remoteOn: if it stayed set while sending failed, the call would
            // repeat without end.
            ClassLog(dir, file, mode, my, to, a, id, entity, keyId);
            return;
        }
        if (f->fd == nullptr) LocalOpen(*f, mode);
    }
    if (f->fd == nullptr) return;
    if (s.btOn) {
        SyncRow(*f);
        const int idx = SkeletonIndex(SK);
        if (idx >= 0) {
            // Rows carry the IDs of the trace's own module table, so they are looked up by name;
            // an unknown name gives 0.
            BTDumpClass(f->fd, static_cast<unsigned long>(idx), BTGetModuleID(const_cast<char*>(from)),
                        BTGetModuleID(const_cast<char*>(dest)), static_cast<unsigned long>(id),
                        static_cast<unsigned long>(keyId), static_cast<unsigned long>(a), entity, nullptr);
        }
        AfterLine(*f);
        return;
    }
    char word[16];
    const int v = static_cast<int>(a);
    if (v >= 0 && v < 5) std::snprintf(word, sizeof word, "Entity%s", kActionWords[v]);
    else std::snprintf(word, sizeof word, "Entity%03d", v);
    const char* image = BTEntity2String(SK, id, entity);
    // Reuses the shared text buffer; an entry longer than the buffer is cut at the call below.
    const int n = std::snprintf(s.text.data(), s.text.size(), "%s: %25s \xA5 %s %s", from, o->ObjName, word,
                                image != nullptr ? image : "");
    if (n >= 0) LocalLine(*f, s.text.data(), std::min(static_cast<std::size_t>(n), s.text.size() - 1));
}

}  // namespace

extern "C" {

void LogMsgVA(char* DirectoryName, char* FileName, char* OpenMode, long Len, char* fmt, va_list args) {
    HostLock lock;
    Line(DirectoryName, FileName, OpenMode, Len, fmt, args);
}

void SmartLogMsgVA(char* DirectoryName, char* FileName, char* OpenMode, long Len, char* fmt, va_list args) {
    HostLock lock;
    Line(DirectoryName, FileName, OpenMode, Len, fmt, args);
}

void LogMsg(char* DirectoryName, char* FileName, char* OpenMode, long Len, char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    // The hook is taken inside SmartLogMsgVA; taking it here as well would enter the host's lock
    // twice.
    SmartLogMsgVA(DirectoryName, FileName, OpenMode, Len, fmt, args);
    va_end(args);
}

void SmartLogMsg(char* DirectoryName, char* FileName, char* OpenMode, long Len, char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    SmartLogMsgVA(DirectoryName, FileName, OpenMode, Len, fmt, args);
    va_end(args);
}

long SmartLogClass(char* DirectoryName, char* FileName, char* OpenMode, long, long MyModuleID, long ModuleID,
                   EntityAction EAction, long EntityID, void* Entity, long KeyID, long*, long*) {
    HostLock lock;
    ClassLog(DirectoryName, FileName, OpenMode, MyModuleID, ModuleID, EAction, EntityID, Entity, KeyID);
    return 0;
}

// The stream belongs to the caller, who must close it: it is not in the file list, and the enabled
// switch is not consulted.
FILE* OpenLogFile(char* DirectoryName, char* FileName, char* OpenMode) {
    HostLock lock;
    char name[256];
    if (!BuildName(DirectoryName, FileName, name)) return nullptr;
    return qvfile::Open(name, OpenMode != nullptr ? OpenMode : "a");
}

void SmartCloseAllFiles(void) {
    for (FORec& f : St().files)
        if (f.fd != nullptr) std::fclose(f.fd);
    // Dropping the records also forgets the remote file numbers, so the next write opens its file
    // anew.
    St().files.clear();
}

void SmartFlushAllFiles(void) {
    for (FORec& f : St().files) {
        // Count rises only while flushRows is above 1, so files flushed line by line are passed
        // over.
        if (f.Count == 0) continue;
        if (f.fd != nullptr) std::fflush(f.fd);
        f.Count = 0;
    }
}

void SmartCloseAllFilesMessage(char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    EachFileWithText(fmt, args, [](FORec& f, const char* text, std::size_t len) {
        if (f.fd == nullptr) return;
        if (text != nullptr) LocalLine(f, text, len);
        std::fclose(f.fd);
        // The record stays with a null stream, which lets SmartOpenAllFilesMessage open the same
        // name again.
        f.fd = nullptr;
    });
    va_end(args);
}

void SmartOpenAllFilesMessage(char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    EachFileWithText(fmt, args, [](FORec& f, const char* text, std::size_t len) {
        // Mode "a" keeps what the file held before it was closed. A failed open needs no check, as
        // LocalLine drops the line when fd is null.
        if (f.fd == nullptr) LocalOpen(f, "a");
        if (text != nullptr) WriteLine(f, "a", text, len);
    });
    va_end(args);
}

void LogMsgSetFCProc(LogMsgFCProcPtr FCPtr) { St().lockHook = FCPtr; }

void LogMsgSetDirectory(char* DirectoryName) {
    // Null leaves the setting as it is; an empty string goes back to names built from the caller's
    // dir.
    if (DirectoryName != nullptr) St().directory = DirectoryName;
}

void SmartSetFlushRow(int nrow) { St().flushRows = nrow > 0 ? nrow : 0; }

// Switching off stops the writers but leaves open files open.
void LogMsgEnable(int Value) { St().enabled = Value != 0; }

}  // extern "C"

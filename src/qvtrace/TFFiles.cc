// The slot table of the text trace: file names (daily, plain, rotated), opening, closing,
// renaming, size rotation and flushing, the settings, and the library's version texts.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "KvtShared.h"
#include "KvtSharedNotice.h"
#include "QVUtilTrace.h"
#include "LVBuild.h"
#include "LVersion.h"
#include "QVJnv.h"
#include "TFInternal.h"
#include "QVPrivateFile.h"

// Handles are indices into this table. TFCreate claims a slot, the writers append to its file
// through TFWrite, and TFClose zeroes the slot so it can be used again. TFRefreshAll rebuilds the
// paths from the trace names, which moves daily files on to the current date, while TFCheckSizes
// renames a grown file and opens a fresh one under the same path. A step that runs at load hooks
// this library's line writers into the loader and the utilities.
TFDescRec TFSlots[TF_MAX_FILES];
TFSettings TFConfig;

namespace {

char* gWorkingDirectory = nullptr;

std::tm LocalNow() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local;
}

// The file name of a trace name; rotated adds the hour and minute, and copy (from 2) makes the
// name of a further rotation within the same minute distinct.
std::string BuildName(const char* TName, int daily, bool rotated, int copy = 1) {
    const std::tm now = LocalNow();
    const char* dir = gWorkingDirectory != nullptr ? gWorkingDirectory : ".";
    std::string name = TName;
    if (copy > 1) name.append("~").append(std::to_string(copy));
    char minutes[32];
    std::snprintf(minutes, sizeof minutes, "%02d%02d", now.tm_hour, now.tm_min);
    char date[48];
    std::snprintf(date, sizeof date, "%02d-%02d.%02d", now.tm_mday, now.tm_mon + 1, now.tm_year % 100);
    // Appended piece by piece: g++ 12 at -O3 sees a false overlap (-Wrestrict) in the chained
    // operator+ of temporaries.
    std::string path = dir;
    path.append("/").append(name);
    if (daily) path.append("_").append(date);
    // For "app" with copy 2 on 5 March 2026 at 14:07, a daily rotation gives
    // "app~2_05-03.26_1407.log" and a plain one "app~2#1407.log".
    if (rotated) path.append(daily ? "_" : "#").append(minutes);
    path.append(".log");
    for (char& c : path)
        if (c == '\\') c = '/';
    return path;
}

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void Flush(TFDescPtr slot) {
    if (slot->fp != nullptr) std::fflush(slot->fp);
}

void CloseFile(std::FILE*& fp) {
    if (fp != nullptr) std::fclose(fp);
    // Nulling the caller's pointer turns a second close into a no-op and makes TFWrite drop later
    // bytes.
    fp = nullptr;
}

void FreeSlot(TFDescPtr slot) {
    CloseFile(slot->fp);
    CloseFile(slot->ToClose);
    std::free(slot->FName);
    std::free(slot->TName);
    std::memset(slot, 0, sizeof *slot);
}

std::FILE* Open(const char* path, int reset) { return qvfile::Open(path, reset ? "w" : "a"); }

// Writes a TLIB critical line through the full line path.
void AllMessage(TFHandle tfh, const char* fmt, va_list args) {
    va_list copy;
    // The callers pass the same args for each slot, and formatting uses a va_list up, so each line
    // gets its own copy.
    va_copy(copy, args);
    TFLogLine(tfh, "TLIB", TFECritical, 0, fmt, copy, true);
    va_end(copy);
}

const char kBanner[] = LV_BANNER("LIB", "qvtrace", 3, 7, 3, 0, "14/12/2026");
char gBannerText[sizeof kBanner];
char gBuildText[256];

// The loader's fallback notices go to the utilities' trace file.
void LoaderNotice(const char* text) { TFLogError(modulefilehandle, const_cast<char*>("QVUT"), TFEWarning, 1, const_cast<char*>("%s"), text); }

// At load: register the banner, build the build text, take over the loader's and the
// utilities' lines.
const bool kLoaded = [] {
    std::memcpy(gBannerText, kBanner, sizeof kBanner);
    LVRegister(gBannerText);
    LVMakeBuildText(gBuildText, sizeof gBuildText, "qvtrace", 3, 7, 3, 0, __DATE__, __TIME__);
    SHLSetNoticeProc(LoaderNotice);
    QVUtilSetTraceProc(TFUtilityLine);
    return true;
}();

}  // namespace

// Each text, "UNK" included, has three letters, because the line header copies exactly three
// bytes.
const char* TFLevelText(int type) {
    static const char* const kLevels[] = {"FLO", "INF", "WAR", "CRI", "SYS", "CLA"};
    return type >= 0 && type <= 5 ? kLevels[type] : "UNK";
}

void TFWrite(TFDescPtr slot, const char* bytes, std::size_t length) {
    if (slot->fp == nullptr) return;
    std::fwrite(bytes, 1, length, slot->fp);
    if (TFConfig.immediateFlush) {
        std::fflush(slot->fp);
    } else if (TFConfig.flushRows > 0 && ++slot->RowCount >= static_cast<unsigned long>(TFConfig.flushRows)) {
        // Calls are counted, not text lines. With flushRows at 50 and three calls per stamped
        // buffer, 16 buffers make 48 calls, and the second call of the 17th causes the flush.
        std::fflush(slot->fp);
        slot->RowCount = 0;
    }
}

extern "C" {

// The text lives in a static buffer, so the caller must not free it; before the load step has run
// the result is null.
char* getqvtrace_autoversion(void) { return kLoaded ? gBuildText : nullptr; }

TFHandle TFCreate(char* FName, int daily, int reset) {
    if (FName == nullptr) return -1;
    const std::string path = BuildName(FName, daily, false);
    // A path already open gives back its handle: reset is not applied again, and there is no count
    // of users, so one TFClose ends it for every holder.
    for (TFHandle i = 0; i < TF_MAX_FILES; i++)
        if (TFSlots[i].Allocated && TFSlots[i].FName != nullptr && path == TFSlots[i].FName) return i;
    for (TFHandle i = 0; i < TF_MAX_FILES; i++) {
        TFDescPtr slot = &TFSlots[i];
        if (slot->Allocated) continue;
        std::memset(slot, 0, sizeof *slot);
        slot->Allocated = 1;
        slot->daily = daily;
        slot->reset = reset;
        slot->FName = strdup(path.c_str());
        slot->TName = strdup(FName);
        slot->fp = slot->FName != nullptr && slot->TName != nullptr ? Open(slot->FName, reset) : nullptr;
        if (slot->fp == nullptr) {
            FreeSlot(slot);
            return -1;
        }
        // Comes after TName and fp are set, since the filter finds the slot by TName and writes
        // its notices to the file.
        if (TFConfig.filterMask != 0) TFLoadHashMask(slot->TName);
        return i;
    }
    return -1;
}

int TFClose(TFHandle tfh) {
    TFDescPtr slot = TFSlot(tfh);
    if (slot == nullptr) return -1;
    FreeSlot(slot);
    return 0;
}

int TFChangeName(TFHandle tfh, char* FName) {
    TFDescPtr slot = TFSlot(tfh);
    if (slot == nullptr) return -1;
    if (!slot->Allocated || FName == nullptr) return 0;
    char* path = strdup(BuildName(FName, slot->daily, false).c_str());
    CloseFile(slot->fp);
    std::free(slot->FName);
    slot->FName = path;
    slot->RowCount = 0;
    // The creation mode applies again: a slot made with reset opens its new path with "w".
    slot->fp = path != nullptr ? Open(path, slot->reset) : nullptr;
    if (slot->fp == nullptr) FreeSlot(slot);
    return 0;
}

int TFRefreshAll(void) {
    for (TFHandle i = 0; i < TF_MAX_FILES; i++)
        if (TFSlots[i].Allocated) TFChangeName(i, TFSlots[i].TName);
    return 0;
}

int TFCloseAll(void) {
    for (TFHandle i = 0; i < TF_MAX_FILES; i++)
        if (TFSlots[i].Allocated && TFSlots[i].FName != nullptr) TFClose(i);
    return 0;
}

void TFFlushAll(void) {
    for (TFDescRec& slot : TFSlots) {
        if (!slot.Allocated) continue;
        Flush(&slot);
        if (TFConfig.flushRows > 0) slot.RowCount = 0;
    }
}

// size is in units of 1024 bytes, rounded down: with size 10, a file of 10239 bytes stays and one
// of 10240 is rotated. A failure ends the pass at that slot, with 4 when no free name is found or
// the rename fails, and 3 when the new file cannot be opened.
int TFCheckSizes(unsigned long size) {
    for (TFDescRec& slot : TFSlots) {
        if (!slot.Allocated || slot.FName == nullptr) continue;
        // The stream set aside by an earlier rotation stays open until this next pass.
        CloseFile(slot.ToClose);
        struct stat st;
        if (stat(slot.FName, &st) != 0) continue;
        if (static_cast<unsigned long>(st.st_size) / 1024 < size) continue;
        // A rotated file is never replaced: a second rotation within the minute gets a name of its own.
        std::string rotated;
        for (int copy = 1; copy < 1000; copy++) {
            rotated = BuildName(slot.TName, slot.daily, true, copy);
            if (!Exists(rotated)) break;
            rotated.clear();
        }
        if (rotated.empty() || std::rename(slot.FName, rotated.c_str()) != 0) return 4;
        // The old stream follows the renamed file, so lines still in its buffer land there when it
        // is closed.
        slot.ToClose = slot.fp;
        slot.fp = qvfile::Open(slot.FName, "a");
        slot.RowCount = 0;
        if (slot.fp == nullptr) return 3;
    }
    return 0;
}

void TFCloseAllMessage(char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    for (TFHandle i = 0; i < TF_MAX_FILES; i++) {
        TFDescPtr slot = &TFSlots[i];
        if (!slot->Allocated || slot->FName == nullptr) continue;
        AllMessage(i, fmt, args);
        // The slot keeps its name and stays allocated, so TFOpenAllMessage can open the file
        // again.
        CloseFile(slot->fp);
    }
    va_end(args);
}

void TFOpenAllMessage(char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    for (TFHandle i = 0; i < TF_MAX_FILES; i++) {
        TFDescPtr slot = &TFSlots[i];
        if (!slot->Allocated || slot->FName == nullptr) continue;
        // A stream still open is closed first, so its buffered lines reach the file.
        CloseFile(slot->fp);
        slot->fp = qvfile::Open(slot->FName, "a");
        slot->RowCount = 0;
        AllMessage(i, fmt, args);
    }
    va_end(args);
}

void TFSetTraceMask(int TraceMask) { TFConfig.traceMask.store(TraceMask, std::memory_order_relaxed); }

// Gives the level's bit, not 1: with the mask at 25 (bits 0, 3 and 4), type 3 gives 8 and type 1
// gives 0. The bound of 31 keeps the shift clear of the sign bit.
int TFIsEnabled(TFErrorType type) {
    const int t = static_cast<int>(type);
    return t >= 0 && t < 31 ? TFConfig.traceMask.load(std::memory_order_relaxed) & (1 << t) : 0;
}

void TFSetLogsDisabled(int disabled) { TFConfig.logsDisabled = disabled; }

int TFSetFlush(int flush) {
    if (flush == 1)
        TFConfig.immediateFlush = 1;
    else
        TFConfig.flushRows = flush > 1 ? flush : 0;
    return 0;
}

int TFSetWorkingDirectory(char* Path) {
    // The first path given is kept; later calls do not replace it.
    if (gWorkingDirectory == nullptr) {
        if (Path == nullptr) return 0;
        gWorkingDirectory = strdup(Path);
        if (gWorkingDirectory == nullptr) return 0;
    }
    char* dir = gWorkingDirectory;
    const std::size_t length = std::strlen(dir);
    if (length > 0 && dir[0] != '.') {
        // Drops one trailing separator because BuildName adds its own: "/var/log/" becomes
        // "/var/log", and "/" becomes empty, which still yields "/app.log".
        if (dir[length - 1] == '/' || (length > 1 && dir[length - 1] == '\\')) dir[length - 1] = '\0';
    }
    return 0;
}

// The release store pairs with the acquire loads in the writers; null turns the handler off.
void TFSetLogHandler(TFLogHandlerFunction fn) { TFConfig.handler.store(fn, std::memory_order_release); }

}  // extern "C"

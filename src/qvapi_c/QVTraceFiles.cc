// The files of the API trace: one per source and day in LOGS below the current directory, kept
// open between lines, flushed every few lines, closed and pruned at a change of day. Writing,
// flushing, the change of day and pruning run under one lock, so two threads may trace at once.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "DL.h"
#include "DTList.h"
#include "ModuleManager.h"
#include "QVApiInt.h"
#include "QVPrivateFile.h"

namespace {

constexpr int kSourceCount = 6;
constexpr size_t kMaxKind = 63;
const char kLogDir[] = "LOGS";

struct FileDescr {
    const char* name; // file name kind
    FILE* file;
    char filename[128];
    long lastday; // the whole date (yyyymmdd) this source last wrote on
    int count;    // lines since the last flush
};

char middleKind[kMaxKind + 1] = "mdl";
FileDescr LF[kSourceCount + 1] = {
    {middleKind, nullptr, "", 0, 0}, {"qvp", nullptr, "", 0, 0}, {"api", nullptr, "", 0, 0},
    {"fc", nullptr, "", 0, 0},       {"dt", nullptr, "", 0, 0},  {"app", nullptr, "", 0, 0},
    {nullptr, nullptr, "", 0, 0},
};
std::mutex traceLock;
bool logsReady = false;

void* LayerAlloc(unsigned long size) { return std::malloc(size); }
void LayerFree(void* block) { std::free(block); }

void CloseTraceFile(FileDescr* fd) {
    if (fd == nullptr || fd->file == nullptr) return;
    std::fclose(fd->file);
    fd->file = nullptr;
    fd->count = 0;
}

void FlushTraceFile(FileDescr* fd) {
    if (fd == nullptr || fd->file == nullptr) return;
    std::fflush(fd->file);
    fd->count = 0;
}

void CloseAllLocked() {
    for (FileDescr* fd = LF; fd->name != nullptr; fd++) CloseTraceFile(fd);
}

// Only the trace's own daily files are pruned: "<kind>_YYYYMMDD.log", exactly.
bool IsDailyFileOf(const char* name, const char* kind) {
    size_t k = std::strlen(kind);
    if (std::strncmp(name, kind, k) != 0 || name[k] != '_') return false;
    const char* p = name + k + 1;
    for (int i = 0; i < 8; i++)
        if (p[i] < '0' || p[i] > '9') return false;
    return std::strcmp(p + 8, ".log") == 0;
}

struct Pruning {
    const char* kind;
    DTLPtr list; // file names, newest first; each element's type word is its modification time
};

long OnLOGS(const char* Directory, const char* FileName, LTUD ClientData) {
    Pruning* pruning = LentPointer<Pruning>(ClientData);
    if (!IsDailyFileOf(FileName, pruning->kind)) return 0;
    DLAttribute attr;
    if (DLGetAttribute(Directory, FileName, &attr) != 0 || attr.type != DL_REGULAR_FILE) return 0;
    DTLPtr before = pruning->list;
    while (before != nullptr) {
        DTDWORD mtime = 0;
        DTGetElemList(before, &mtime);
        if (static_cast<unsigned long>(mtime) < attr.mtime) break;
        before = DTGetNextList(before);
    }
    InsBeforeList(&pruning->list, before, const_cast<char*>(FileName), static_cast<DTDWORD>(std::strlen(FileName) + 1),
                  static_cast<DTDWORD>(attr.mtime));
    return 0;
}

}  // namespace

DTLPtr InsBeforeList(DTLPtr* list, DTLPtr element, void* data, DTDWORD size, DTDWORD type) {
    if (element == nullptr) return DTAppendList(list, data, size, type);
    DTLPtr previous = DTGetPrevList(element);
    if (previous != nullptr) return DTInsList(list, previous, data, size, type);
    return DTAddList(list, data, size, type);
}

void RemoveOldLogType(const char* kind) {
    Pruning pruning{kind, nullptr};
    const LentWord lent(&pruning);
    DLEnumFiles(kLogDir, lent.word(), OnLOGS);
    // A negative count keeps the newest file all the same: it is the one being written.
    int old = OP_OldLogs.load();
    long keep = old > 0 ? static_cast<long>(old) + 1 : 1;
    long index = 0;
    for (DTLPtr e = pruning.list; e != nullptr; e = DTGetNextList(e), index++) {
        if (index < keep) continue;
        DLRemove(kLogDir, static_cast<const char*>(DTGetElemList(e, nullptr)));
    }
    DTDelList(&pruning.list, nullptr);
}

void RemoveOldLogs(void) {
    for (FileDescr* fd = LF; fd->name != nullptr; fd++) RemoveOldLogType(fd->name);
}

void QVTraceFile(QVTraceSourceEnum source, QVTraceLevelEnum level, const char* text) {
    if (static_cast<unsigned>(source) >= kSourceCount) return;
    std::lock_guard<std::mutex> guard(traceLock);
    if (!logsReady) {
        DLInit(LayerAlloc, LayerFree);
        DLCreate("", kLogDir, DL_DIRECTORY); // there already, or not creatable: lines are lost
        logsReady = true;
    }
    int h, m, ms, y, mt, d;
    long s;
    GetTimeDate(&h, &m, &s, &ms, &y, &mt, &d);
    FileDescr* fd = &LF[source];
    long today = static_cast<long>(y) * 10000 + mt * 100 + d;
    if (today != fd->lastday) {
        CloseAllLocked();
        RemoveOldLogs();
        fd->lastday = today;
    }
    if (fd->file == nullptr) {
        std::snprintf(fd->filename, sizeof fd->filename, "%s/%s_%04d%02d%02d.log", kLogDir, fd->name, y, mt, d);
        fd->file = qvfile::Open(fd->filename, "a");
        fd->count = 0;
    }
    if (fd->file == nullptr) return;
    std::fprintf(fd->file, "%02d:%02d:%02d.%03d %s - %s\n", h, m, static_cast<int>(s), ms, GetLevelStr(level),
                 text != nullptr ? text : "");
    if (++fd->count >= OP_Flush.load(std::memory_order_relaxed)) FlushTraceFile(fd);
}

void CloseAllTraceFiles(void) {
    std::lock_guard<std::mutex> guard(traceLock);
    CloseAllLocked();
}

void FlushAllTraceFiles(void) {
    std::lock_guard<std::mutex> guard(traceLock);
    for (FileDescr* fd = LF; fd->name != nullptr; fd++) FlushTraceFile(fd);
}

int QVSetMiddleKind(const char* name) {
    if (name == nullptr || std::strlen(name) > kMaxKind) return -1;
    // The name becomes part of a path below LOGS: it may not leave that directory.
    if (std::strchr(name, '/') != nullptr || std::strchr(name, '\\') != nullptr) return -1;
    std::lock_guard<std::mutex> guard(traceLock);
    std::strcpy(middleKind, name);
    return 0;
}

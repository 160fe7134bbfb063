// Parameter files (one parameter per line: its name, then its values), parsed once per file name
// and kept for the life of the process; and the small file, text and clock helpers of the client
// interface.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "QVApiInt.h"

namespace {

// Longest parameter name and file name that the tables take.
constexpr size_t kMaxParamName = 127;
constexpr size_t kMaxFileName = 255;
// A line is read in pieces of at most this many characters.
constexpr int kLineSize = 1024;
// A parameter file is a few lines; one larger than this is no parameter file.
constexpr long kMaxFileBytes = 1L << 20;

struct PARAMInfo {
    std::string ParamName;
    int numvalues = 0;
    std::vector<std::string> words;
    std::vector<char*> values; // points into words, ends with a null entry
};

struct FILEInfo {
    std::string FileName; // left empty
    std::unordered_map<std::string, PARAMInfo> HPARAM;
};

std::mutex fileTableLock;
// H_FILE: the parsed files by the name their first caller gave.
std::unordered_map<std::string, std::unique_ptr<FILEInfo>>* H_FILE;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Files the words of one line as a parameter, unless the name is filed already.
void AddOne(FILEInfo& info, std::vector<std::string>& words) {
    if (words.empty() || info.HPARAM.count(words[0]) != 0) return;
    PARAMInfo& p = info.HPARAM[words[0]];
    p.ParamName = words[0];
    p.words.assign(words.begin() + 1, words.end());
    for (std::string& w : p.words) p.values.push_back(w.data());
    p.values.push_back(nullptr);
    p.numvalues = static_cast<int>(p.words.size());
}

// Splits a line into words at blanks.
void AddArgvFromLine(const char* line, std::vector<std::string>& words) {
    words.clear();
    const char* p = line;
    while (*p != '\0') {
        while (*p != '\0' && IsBlank(*p)) p++;
        const char* start = p;
        while (*p != '\0' && !IsBlank(*p)) p++;
        if (p > start) words.emplace_back(start, p);
    }
}

// Opens a file for reading only when it is a regular file: a FIFO, a terminal or a device such as
// /dev/zero would block the reader or never end. Null otherwise, errno EISDIR for a directory and
// EINVAL for any other file that is not regular.
FILE* OpenRegularFile(const char* name) {
#ifdef _WIN32
    // No FIFOs to block on here: the file is opened as before (not inheritable) and then checked.
    const int fd = open(name, O_RDONLY | O_NOINHERIT);
#else
    const int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
#endif
    if (fd < 0) return nullptr;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return nullptr;
    }
#ifndef _WIN32
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
#endif
    FILE* f = fdopen(fd, "r");
    if (f == nullptr) {
        const int error = errno;
        close(fd);
        errno = error;
    }
    return f;
}

void TraceUnreadable(const char* name, int error) {
    if (error == EINVAL)
        QVTrace(QVSource_API, QVLevel_Warning, "QVGetFileParam: %s is not a regular file, not read", name);
    else
        QVTrace(QVSource_API, QVLevel_Warning, "QVGetFileParam: cannot read %s: %s", name, std::strerror(error));
}

// True, with its line, once a reader has gone past what a parameter file can hold.
bool TooLong(FILE* f, const char* name) {
    if (std::ftell(f) <= kMaxFileBytes) return false;
    QVTrace(QVSource_API, QVLevel_Warning, "QVGetFileParam: %s longer than %ld bytes, not read", name, kMaxFileBytes);
    return true;
}

// Reads a file into a new record; null when it cannot be opened. Runs outside the table lock:
// its warnings may reach a host callback that reads parameters itself.
std::unique_ptr<FILEInfo> ParseFileParam(const char* FileName) {
    FILE* f = OpenRegularFile(FileName);
    if (f == nullptr) {
        // A missing file is an ordinary answer; one that is there but unreadable is worth a line.
        if (errno != ENOENT) TraceUnreadable(FileName, errno);
        return nullptr;
    }
    auto info = std::make_unique<FILEInfo>();
    char line[kLineSize];
    std::vector<std::string> words;
    int number = 0;
    bool continuing = false; // the piece continues a line longer than a piece
    while (std::fgets(line, sizeof line, f) != nullptr) {
        size_t n = std::strlen(line);
        // Bounded by where the read stands, not by the text: a NUL byte ends the text early.
        if (TooLong(f, FileName)) {
            std::fclose(f);
            return nullptr;
        }
        bool whole = n > 0 && line[n - 1] == '\n';
        if (!continuing) number++;
        if (!whole && !std::feof(f) && !continuing)
            QVTrace(QVSource_API, QVLevel_Warning, "QVGetFileParam: line %d of %s longer than %d characters, read in pieces",
                    number, FileName, kLineSize - 1);
        continuing = !whole;
        if (whole) line[n - 1] = '\0';
        AddArgvFromLine(line, words);
        if (words.empty()) continue;
        if (words[0].size() > kMaxParamName) {
            QVTrace(QVSource_API, QVLevel_Warning, "QVGetFileParam: parameter name of line %d of %s longer than %zu characters, skipped",
                    number, FileName, kMaxParamName);
            continue;
        }
        AddOne(*info, words);
    }
    // A read that failed part way (a directory, an I/O error) gives no record: its parameters
    // are not known, and a later request tries again.
    bool failed = std::ferror(f) != 0;
    int error = errno;
    std::fclose(f);
    if (failed) {
        QVTrace(QVSource_API, QVLevel_Warning, "QVGetFileParam: cannot read %s: %s", FileName, std::strerror(error));
        return nullptr;
    }
    return info;
}

// The kept record of a file, or null; under the table lock.
FILEInfo* GetFileParamInfo(const std::string& name) {
    if (H_FILE == nullptr) return nullptr;
    auto it = H_FILE->find(name);
    return it == H_FILE->end() ? nullptr : it->second.get();
}

long GetFileParamAttributes(FILEInfo* info, const char* ParamName, int* NumValues, char*** Values) {
    auto it = info->HPARAM.find(ParamName);
    if (it == info->HPARAM.end()) return QVInvalidArgument;
    if (NumValues != nullptr) *NumValues = it->second.numvalues;
    if (Values != nullptr) *Values = it->second.values.data();
    return 0;
}

std::atomic<QVTimeDateProc> timeDateProc{nullptr};

}  // namespace

extern "C" long QVGetFileParam(const char* FileName, const char* ParamName, int* NumValues, char*** Values) {
    if (NumValues != nullptr) *NumValues = 0;
    if (Values != nullptr) *Values = nullptr;
    if (FileName == nullptr || ParamName == nullptr) return QVInvalidArgument;
    if (std::strlen(FileName) > kMaxFileName) {
        QVTrace(QVSource_API, QVLevel_Error, "QVGetFileParam: file name longer than %zu characters", kMaxFileName);
        return QVInvalidArgument;
    }
    if (std::strlen(ParamName) > kMaxParamName) return QVInvalidArgument;
    std::string name(FileName);
    {
        std::lock_guard<std::mutex> guard(fileTableLock);
        if (H_FILE == nullptr) H_FILE = new std::unordered_map<std::string, std::unique_ptr<FILEInfo>>();
        if (FILEInfo* info = GetFileParamInfo(name)) return GetFileParamAttributes(info, ParamName, NumValues, Values);
    }
    std::unique_ptr<FILEInfo> parsed = ParseFileParam(FileName);
    if (parsed == nullptr) return QVInvalidArgument;
    std::lock_guard<std::mutex> guard(fileTableLock);
    // Another thread may have filed the same name meanwhile: the first record stays.
    auto& slot = (*H_FILE)[name];
    if (slot == nullptr) slot = std::move(parsed);
    return GetFileParamAttributes(slot.get(), ParamName, NumValues, Values);
}

void QVForgetParamFiles(void) {
    std::lock_guard<std::mutex> guard(fileTableLock);
    if (H_FILE != nullptr) H_FILE->clear();
}

int FileExist(const char* filename) {
    if (filename == nullptr) return 0;
    FILE* f = OpenRegularFile(filename);
    if (f == nullptr) {
        if (errno == EINVAL) TraceUnreadable(filename, errno);
        return 0;
    }
    std::fclose(f);
    return 1;
}

int ScanLineInFile(const char* filename, LineHandler LineFunction) {
    if (!FileExist(filename)) {
        QVTrace(QVSource_API, QVLevel_Error, "ScanLineInFile: File not found %s", QVTraceText(filename));
        return 0;
    }
    FILE* f = OpenRegularFile(filename);
    if (f == nullptr) {
        QVTrace(QVSource_API, QVLevel_Error, "Unable to open file %s", filename);
        return 0;
    }
    char line[kLineSize];
    int number = 0;
    bool first = true;
    bool continuing = false;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (TooLong(f, filename)) {
            std::fclose(f);
            return -1;
        }
        size_t n = std::strlen(line);
        bool whole = n > 0 && line[n - 1] == '\n';
        if (whole) line[--n] = '\0';
        // A line longer than a piece goes on as lines of its own, blanks and all.
        char* text = line;
        if (!first && !continuing)
            while (*text == ' ' || *text == '\t') text++;
        first = false;
        continuing = !whole;
        if (*text == '\0') continue; // blank lines are not read
        number++;
        if (std::strcmp(text, "end") == 0) break;
        if (text[0] == '#') continue;
        if (LineFunction != nullptr && LineFunction(text) < 0) {
            QVTrace(QVSource_API, QVLevel_Error, "Syntax Error: file %s, line %d:\n%s", filename, number, text);
            std::fclose(f);
            return -1;
        }
    }
    std::fclose(f);
    QVTrace(QVSource_API, QVLevel_Normal, "Parsing OK: file %s", filename);
    return 1;
}

int AsProduction(void) {
    static const int production = [] {
        int there = FileExist("asproduction");
        if (there) QVTrace(QVSource_API, QVLevel_Normal, "AsProduction simulation");
        return there;
    }();
    return production;
}

char* AllocString(const char* str) {
    if (str == nullptr) return nullptr;
    size_t n = std::strlen(str) + 1;
    char* copy = static_cast<char*>(std::malloc(n));
    if (copy != nullptr) std::memcpy(copy, str, n);
    return copy;
}

long GetHostPortByService(char*, int, char*, char**, unsigned short*) { return -1; }

void QVSetTimeDateProc(QVTimeDateProc proc) { timeDateProc.store(proc, std::memory_order_release); }

void GetTimeDate(int* h, int* m, long* s, int* ms, int* y, int* mt, int* d) {
    if (QVTimeDateProc proc = timeDateProc.load(std::memory_order_acquire)) {
        proc(h, m, s, ms, y, mt, d);
        return;
    }
    struct timeval now;
    gettimeofday(&now, nullptr);
    // The broken-down local time changes once a second: each thread converts once per second.
    thread_local time_t lastSecond = -1;
    thread_local struct tm local;
    if (now.tv_sec != lastSecond) {
        time_t t = now.tv_sec;
        if (localtime_r(&t, &local) == nullptr) std::memset(&local, 0, sizeof local);
        lastSecond = now.tv_sec;
    }
    *h = local.tm_hour;
    *m = local.tm_min;
    *s = local.tm_sec;
    *ms = static_cast<int>(now.tv_usec / 1000);
    *y = local.tm_year + 1900;
    *mt = local.tm_mon + 1;
    *d = local.tm_mday;
}

// The importer's trace lines, clocks, allocator, line reader and decimal readers.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "QVImportInternal.h"
#include "QVJnv.h"
#include "TFTrace.h"

namespace {

QVImportClockProc gWallClock = nullptr;
QVImportClockProc gMonotonicClock = nullptr;
QVImportAllocProc gAlloc = nullptr;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The sign and the magnitude of a decimal text; false when the magnitude overflows 64 bits.
bool ReadMagnitude(const char* text, bool* negative, uint64_t* magnitude) {
    *negative = false;
    *magnitude = 0;
    if (text == nullptr) return true;
    while (IsBlank(*text)) ++text;
    if (*text == '+' || *text == '-') *negative = *text++ == '-';
    uint64_t m = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        if (__builtin_mul_overflow(m, 10u, &m) || __builtin_add_overflow(m, static_cast<unsigned>(*text - '0'), &m))
            return false;
    }
    *magnitude = m;
    return true;
}

}  // namespace

namespace qvimport {

void Trace(TFErrorType level, unsigned int number, const char* fmt, ...) {
    if (!TFIsEnabled(level)) return;
    va_list args;
    va_start(args, fmt);
    TFLogErrorVA(modulefilehandle, const_cast<char*>("RFIM"), level, number, const_cast<char*>(fmt), args);
    va_end(args);
}

int Refuse(FileImportDesc* fd, const char* fmt, ...) {
    if (TFIsEnabled(TFECritical)) {
        va_list args;
        va_start(args, fmt);
        TFLogErrorVA(modulefilehandle, const_cast<char*>("RFIM"), TFECritical, 0, const_cast<char*>(fmt), args);
        va_end(args);
    }
    fd->errorfound = 1;
    return 1;
}

void WallNow(struct timespec* ts) {
    if (gWallClock != nullptr)
        gWallClock(ts);
    else
        clock_gettime(CLOCK_REALTIME, ts);
}

void MonotonicNow(struct timespec* ts) {
    if (gMonotonicClock != nullptr)
        gMonotonicClock(ts);
    else
        clock_gettime(CLOCK_MONOTONIC, ts);
}

void* Alloc(size_t size) {
    if (gAlloc != nullptr) return gAlloc(size);
    return std::calloc(1, size);
}

bool Dup(const char* text, char** out) {
    *out = nullptr;
    if (text == nullptr) return true;
    *out = strdup(text);
    return *out != nullptr;
}

OpenStatus OpenRegular(const char* name, FILE** f, struct stat* st) {
    *f = nullptr;
    if (stat(name, st) != 0) return OpenStatus::Missing;
    if (!S_ISREG(st->st_mode)) return OpenStatus::NotRegular;
    const int d = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (d < 0) return OpenStatus::Missing;
    // The name may have changed hands since the look.
    const bool regular = fstat(d, st) == 0 && S_ISREG(st->st_mode);
    if (regular) *f = fdopen(d, "r");
    if (*f != nullptr) return OpenStatus::Opened;
    close(d);
    return regular ? OpenStatus::Missing : OpenStatus::NotRegular;
}

long ElapsedNs(const struct timespec& from) {
    struct timespec now;
    MonotonicNow(&now);
    return (now.tv_sec - from.tv_sec) * 1000000000L + (now.tv_nsec - from.tv_nsec);
}

LineStatus ReadLine(FILE* f, char* buf) {
    size_t n = 0;
    bool zero = false, tooLong = false;
    int c = EOF;
    flockfile(f);
    while (n < QVIMPORT_LINE_MAX && (c = getc_unlocked(f)) != EOF) {
        zero |= c == 0;
        buf[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    if (n == QVIMPORT_LINE_MAX && buf[n - 1] != '\n') {
        // The buffer is full: the line ends here, or the file does, or the line goes on. A
        // carriage return there ends it too when the line or the file ends after it (a CRLF
        // line end, which the row drops anyway): there is no room to keep it.
        c = getc_unlocked(f);
        if (c == '\r') {
            const int next = getc_unlocked(f);
            if (next == '\n' || next == EOF) c = next;
            else ungetc(next, f);
        }
        tooLong = c != '\n' && c != EOF;
        if (c != EOF) buf[n++] = '\n';
    }
    funlockfile(f);
    buf[n] = '\0';
    if (n == 0) return LineStatus::Eof;
    if (tooLong) return LineStatus::TooLong;
    return zero ? LineStatus::ZeroByte : LineStatus::Ok;
}

SkipStatus SkipRestOfLine(FILE* f, const struct timespec& start, long sliceNs) {
    // Large reads past the stream's buffer: the rest of a line may be gigabytes, and small reads
    // cost a call each. The stream is then set just after the newline, or where the reads stopped.
    char block[65536];
    off_t at = ftello(f);
    if (at < 0) return SkipStatus::Failed;
    SkipStatus status = SkipStatus::Unfinished;
    do {
        const ssize_t got = pread(fileno(f), block, sizeof block, at);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return SkipStatus::Failed;
        if (got == 0) {
            status = SkipStatus::Done;
            break;
        }
        if (const void* newline = std::memchr(block, '\n', static_cast<size_t>(got))) {
            at += static_cast<const char*>(newline) - block + 1;
            status = SkipStatus::Done;
            break;
        }
        at += got;
    } while (ElapsedNs(start) <= sliceNs);
    return fseeko(f, at, SEEK_SET) == 0 ? status : SkipStatus::Failed;
}

bool ReadInt64(const char* text, int64_t* value) {
    bool negative;
    uint64_t m;
    *value = 0;
    if (!ReadMagnitude(text, &negative, &m)) return false;
    if (negative) {
        if (m > static_cast<uint64_t>(INT64_MAX) + 1) return false;
        *value = static_cast<int64_t>(0 - m);
    } else {
        if (m > static_cast<uint64_t>(INT64_MAX)) return false;
        *value = static_cast<int64_t>(m);
    }
    return true;
}

bool ReadUInt64(const char* text, uint64_t* value) {
    bool negative;
    uint64_t m;
    *value = 0;
    if (!ReadMagnitude(text, &negative, &m)) return false;
    if (negative && m != 0) return false;
    *value = m;
    return true;
}

char* SplitAtColon(char* element) {
    char* colon = std::strchr(element, ':');
    if (colon == nullptr) return nullptr;
    *colon = '\0';
    char* second = colon + 1;
    if (char* further = std::strchr(second, ':')) *further = '\0';
    return second;
}

}  // namespace qvimport

extern "C" {

void QVImportSetWallClockForTest(QVImportClockProc proc) { gWallClock = proc; }
void QVImportSetMonotonicClockForTest(QVImportClockProc proc) { gMonotonicClock = proc; }
void QVImportSetAllocForTest(QVImportAllocProc proc) { gAlloc = proc; }

}  // extern "C"

// Shared helpers of the importer's files: its trace lines, the clocks and the allocator behind
// the test seams, the line reader, decimal reading and list splitting.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>

#include <sys/stat.h>

#include "QVImport.h"
#include "TFHandle.h"

namespace qvimport {

// One trace line with the importer's tag on modulefilehandle.
void Trace(TFErrorType level, unsigned int number, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// A critical line with message number 0: every configuration message.
#define QVIMPORT_CRITICAL(...) ::qvimport::Trace(TFECritical, 0, __VA_ARGS__)
// A critical line, then the state code 1: what the configuration's refusals do. Returns 1.
int Refuse(FileImportDesc* fd, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

void WallNow(struct timespec* ts);
void MonotonicNow(struct timespec* ts);
// A zeroed block; null when memory is short.
void* Alloc(size_t size);
// A heap copy of text (null stays null); false when memory is short.
bool Dup(const char* text, char** out);

enum class OpenStatus { Missing, Opened, NotRegular };
// Opens name for reading into *f when it is a regular file, its identity in *st. Anything else at
// the name is never read: a directory reads as empty, a device may never end, and a pipe would
// block the loop in the open itself.
OpenStatus OpenRegular(const char* name, FILE** f, struct stat* st);

// Nanoseconds of the monotonic clock since from.
long ElapsedNs(const struct timespec& from);

enum class LineStatus { Eof, Ok, TooLong, ZeroByte };
// Reads one line into buf (QVIMPORT_LINE_BUF bytes), newline kept. A line of more than
// QVIMPORT_LINE_MAX characters keeps its first ones in buf and leaves the rest unread (see
// SkipRestOfLine); a zero byte in a line is reported, since the line's text would end there.
LineStatus ReadLine(FILE* f, char* buf);
enum class SkipStatus { Done, Unfinished, Failed };
// Drops the rest of a line a block at a time while no more than sliceNs have passed since start:
// Done at the line's end (or the file's), Unfinished when the time ran out first, Failed when the
// file cannot be read (errno tells why).
SkipStatus SkipRestOfLine(FILE* f, const struct timespec& start, long sliceNs);

// Leading blanks, an optional sign, the digits up to the first other character (none: 0). False
// when the number does not fit 64 bits.
bool ReadInt64(const char* text, int64_t* value);
// The same for a value that must be unsigned: a negative number does not fit.
bool ReadUInt64(const char* text, uint64_t* value);

// Splits list in place at every character of delims, empty elements kept; calls each(element)
// and stops at the first that answers false.
template <typename Each>
bool ForEachElement(char* list, const char* delims, Each each);

// The part of element before its first ':' stays in element; the second part (up to a further
// ':') is returned, or null without ':'.
char* SplitAtColon(char* element);

// Days a date offset or a search may span: a century either way.
constexpr long kMaxDays = 36600;

}  // namespace qvimport

#include "QVUtil.h"

template <typename Each>
bool qvimport::ForEachElement(char* list, const char* delims, Each each) {
    char* last = nullptr;
    for (char* e = QVEmptyStrTok_r(list, const_cast<char*>(delims), &last); e != nullptr;
         e = QVEmptyStrTok_r(nullptr, const_cast<char*>(delims), &last))
        if (!each(e)) return false;
    return true;
}

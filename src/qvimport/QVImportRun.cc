// The import run: the timer procedure, finding the (dated) data file, reading it a time slice
// per tick, the HEADER and TRAILER checks, and moving a polled file aside once read.
#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "DGInternal.h"
#include "Deamon.h"
#include "QVImportInternal.h"

using qvimport::ElapsedNs;
using qvimport::Trace;

namespace {

// A tick reads lines while no more than this has passed since it began.
constexpr long kSliceNs = 4900000;
constexpr unsigned long kReadingInterval = 100;  // ms between ticks while a file is read
constexpr size_t kDateFormatMax = 55;            // the pattern as a date format
constexpr size_t kDateTextMax = 98;

const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool StartsNoCase(const char* s, const char* word) { return strncasecmp(s, word, std::strlen(word)) == 0; }

// The local calendar day of now plus days.
struct tm LocalDay(long days) {
    struct timespec now;
    qvimport::WallNow(&now);
    const time_t t = now.tv_sec;
    struct tm day;
    localtime_r(&t, &day);
    // Noon keeps a daylight-saving change from moving the normalised day.
    day.tm_mday += static_cast<int>(days);
    day.tm_hour = 12;
    day.tm_min = day.tm_sec = 0;
    day.tm_isdst = -1;
    mktime(&day);
    return day;
}

// The date text of pattern for day; false when the pattern or its text is beyond its limits.
bool DateText(const char* pattern, size_t patternLen, const struct tm& day, std::string* text) {
    size_t formatLen = 0;
    bool upper = false;
    char part[16];
    for (size_t i = 0; i < patternLen;) {
        const char* at = pattern + i;
        const size_t left = patternLen - i;
        size_t used = 1, formatted = 2;
        if (left >= 4 && StartsNoCase(at, "YYYY")) {
            std::snprintf(part, sizeof part, "%04d", day.tm_year + 1900);
            used = 4;
        } else if (left >= 2 && StartsNoCase(at, "YY")) {
            std::snprintf(part, sizeof part, "%02d", (day.tm_year + 1900) % 100);
            used = 2;
        } else if (left >= 2 && StartsNoCase(at, "MM")) {
            std::snprintf(part, sizeof part, "%02d", day.tm_mon + 1);
            used = 2;
        } else if (left >= 3 && (std::strncmp(at, "MON", 3) == 0 || std::strncmp(at, "Mon", 3) == 0)) {
            std::snprintf(part, sizeof part, "%s", kMonths[day.tm_mon]);
            upper |= at[1] == 'O';
            used = 3;
        } else if (left >= 2 && StartsNoCase(at, "DD")) {
            std::snprintf(part, sizeof part, "%02d", day.tm_mday);
            used = 2;
        } else {
            part[0] = *at;
            part[1] = '\0';
            formatted = *at == '%' ? 2 : 1;
        }
        formatLen += formatted;
        text->append(part);
        i += used;
    }
    if (upper)
        for (char& c : *text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return formatLen <= kDateFormatMax && text->size() <= kDateTextMax;
}

// The import ends itself: its timer goes, and the descriptor, taken back from the timer, goes
// once the end procedure has run.
void EndImport(FileImportDesc* fd) {
    dg::KeepTimerData(DEAMONGetDefaultHinstance(), fd->ImportFileTimerID, reinterpret_cast<LTUD>(fd));
    DEAMONUninstallTimerHandler(fd->ImportFileTimerID);
    fd->ended = 1;
}

// An import whose timer is freed while the import still owns its descriptor was given up by
// the host (its timer uninstalled, all timers killed, the loop ended): the descriptor goes with it.
void ReleaseImport(LTUD data) { DestroyFDesc(reinterpret_cast<FileImportDesc*>(data)); }

void CloseFile(FileImportDesc* fd) {
    if (fd->cf != nullptr) std::fclose(fd->cf);
    fd->cf = nullptr;
}

// A file that could not be read to its end is not moved: the import ends and the file stays
// where it is, its rest not taken for the end of the file.
int EndOnReadFailure(FileImportDesc* fd, int error) {
    QVIMPORT_CRITICAL("file %s read Failed: %s...exiting", fd->openedname, std::strerror(error));
    CloseFile(fd);
    EndImport(fd);
    fd->skippingline = 0;
    fd->errorfound = 1;
    return 1;
}

bool IsOpenedFile(const struct stat& st, const FileImportDesc* fd) {
    return st.st_dev == fd->openeddev && st.st_ino == fd->openedino;
}

void ReportReplaced(const char* filename) {
    Trace(TFEWarning, 0, "file %s replaced while it was read: the new file stays for the next poll", filename);
}

enum class Found { None, File, NotRegular, Later };

// Opens name when it is a regular file, keeping its name and identity.
Found OpenRegularFile(FileImportDesc* fd, const char* name) {
    struct stat st;
    switch (qvimport::OpenRegular(name, &fd->cf, &st)) {
        case qvimport::OpenStatus::Missing: return Found::None;
        case qvimport::OpenStatus::NotRegular: return Found::NotRegular;
        case qvimport::OpenStatus::Opened: break;
    }
    std::strcpy(fd->openedname, name);
    fd->openeddev = st.st_dev;
    fd->openedino = st.st_ino;
    return Found::File;
}

// Looks for the data file over today's name and the further days, within the tick's time slice:
// a search over many days goes on at the next tick from the name where it stopped (Later).
Found OpenDataFile(FileImportDesc* fd, char* lastTried, const struct timespec& start) {
    const long configured = fd->filenamedateoffset;
    const long tries = (fd->filenamedatemaxdaysdiff > 0 ? fd->filenamedatemaxdaysdiff : 0) + 1;
    Found found = Found::None;
    const long first = fd->searchtried;
    for (long i = first; i < tries && found == Found::None; i++) {
        if (i > first && ElapsedNs(start) > kSliceNs) {
            fd->searchtried = i;
            return Found::Later;
        }
        fd->filenamedateoffset = configured + (configured <= 0 ? -i : i);
        if (GetFileNameFromFileDesc(lastTried, fd) == 0) {
            Trace(TFEInfo, 0, "checking file [%s]", lastTried);
            found = OpenRegularFile(fd, lastTried);
            // A polling import waits for its file: something else under the name (a directory,
            // a device) is passed over as a missing file is, and the name is looked at again.
            if (found == Found::NotRegular && fd->incrfiletimer != 0) {
                Trace(TFEWarning, 0, "file %s is not a regular file: looked for again at the next poll", lastTried);
                found = Found::None;
            }
        }
        fd->filenamedateoffset = configured;
    }
    fd->searchtried = 0;
    return found;
}

}  // namespace

extern "C" {

int GetFileNameFromFileDesc(char* filename, FileImportDesc* fd) {
    filename[0] = '\0';
    const char* open = std::strchr(fd->filename, '[');
    if (open == nullptr) {
        std::strcpy(filename, fd->filename);
        return 0;
    }
    const char* pattern = open + 1;
    const char* close = std::strchr(pattern, ']');
    const size_t patternLen = close != nullptr ? static_cast<size_t>(close - pattern) : std::strlen(pattern);
    std::string suffix;
    if (close != nullptr) {
        const char* end = std::strchr(close + 1, ']');
        suffix.assign(close + 1, end != nullptr ? static_cast<size_t>(end - close - 1) : std::strlen(close + 1));
    }
    std::string date;
    if (!DateText(pattern, patternLen, LocalDay(fd->filenamedateoffset), &date)) {
        QVIMPORT_CRITICAL("[%s]: date pattern of [%s] longer than %zu characters as a format or %zu as a text",
                          fd->configname, fd->filename, kDateFormatMax, kDateTextMax);
        return 1;
    }
    const std::string name = std::string(fd->filename, static_cast<size_t>(open - fd->filename)) + date + suffix;
    if (name.size() > QVIMPORT_PATH_MAX) {
        QVIMPORT_CRITICAL("[%s]: data file name %s longer than %d characters", fd->configname, name.c_str(),
                          QVIMPORT_PATH_MAX);
        return 1;
    }
    std::strcpy(filename, name.c_str());
    return 0;
}

int finalizeCSV(char* filename, FileImportDesc* fd) {
    struct stat st;
    if (fd != nullptr && stat(filename, &st) == 0 && !IsOpenedFile(st, fd)) {
        ReportReplaced(filename);
        return 0;
    }
    struct timespec now;
    qvimport::WallNow(&now);
    const time_t t = now.tv_sec;
    struct tm local;
    localtime_r(&t, &local);
    const long date = (local.tm_year + 1900L) * 10000L + (local.tm_mon + 1L) * 100L + local.tm_mday;
    const long time =
        local.tm_hour * 10000000L + local.tm_min * 100000L + local.tm_sec * 1000L + now.tv_nsec / 1000000L;
    char moved[QVIMPORT_PATH_MAX + 64];
    const int movedLen = std::snprintf(moved, sizeof moved, "%s_%ld_%ld", filename, date, time);
    if (movedLen < 0 || static_cast<size_t>(movedLen) >= sizeof moved) {
        // A cut name would move the file somewhere else: it stays where it is.
        QVIMPORT_CRITICAL("file %s read but not moved: its new name is longer than %zu characters...exiting", filename,
                          sizeof moved - 1);
        return 1;
    }
    if (std::rename(filename, moved) != 0) {
        const int error = errno;
        // A file removed while it was read cannot be read twice: polling goes on for the next one.
        if (error == ENOENT) {
            Trace(TFEWarning, 0, "file %s removed while it was read: polling goes on", filename);
            return 0;
        }
        // Left in place, the file would be read again at the next interval.
        QVIMPORT_CRITICAL("file %s read but not moved to %s: %s...exiting", filename, moved, std::strerror(error));
        return 1;
    }
    // A file put under the name between the check and the move went instead: it goes back.
    if (fd != nullptr && stat(moved, &st) == 0 && !IsOpenedFile(st, fd)) {
        if (renameat2(AT_FDCWD, moved, AT_FDCWD, filename, RENAME_NOREPLACE) != 0) {
            QVIMPORT_CRITICAL("file %s replaced while it was read: the new file, not read, is %s (%s)...exiting",
                              filename, moved, std::strerror(errno));
            return 1;
        }
        ReportReplaced(filename);
    }
    return 0;
}

void resetHeaderTrailerGuards(FileImportDesc* fd) {
    fd->toImportRows = 0;
    fd->parsingStep = PARSING_STEP_START;
    fd->rowcount = 0;
}

int checkHeader(FileImportDesc* fd, char* line) {
    if (std::strncmp(line, "HEADER", 6) == 0) {
        fd->parsingStep = PARSING_STEP_HEADER_FOUND;
        return 0;
    }
    fd->errorfound = 4;
    Trace(TFECritical, 1000, "WARNING: HEADER tag not found [%s]", fd->filename);
    return 1;
}

int checkTrailer(FileImportDesc* fd, char* line) {
    if (std::strncmp(line, "TRAILER,", 8) != 0) return 0;
    fd->parsingStep = PARSING_STEP_TRAILER_FOUND;
    int64_t announced;
    if (!qvimport::ReadInt64(line + 8, &announced) || announced < 1) {
        fd->toImportRows = 0;
        fd->errorfound = 4;
        Trace(TFECritical, 1001, "WARNING: TRAILER wrongly formatted [%s]", fd->filename);
        return 1;
    }
    fd->toImportRows = static_cast<long>(announced);
    if (fd->toImportRows != fd->rowcount) {
        fd->errorfound = 4;
        Trace(TFECritical, 1002, "WARNING: expected [%ld] but imported [%ld] instruments [%s]", fd->toImportRows,
              fd->rowcount, fd->filename);
    }
    return 1;
}

int ReadFileImport(FileImportDesc* fd) {
    struct timespec start;
    qvimport::MonotonicNow(&start);
    if (fd->cf == nullptr) {
        char name[QVIMPORT_PATH_MAX + 1] = "";
        const Found found = OpenDataFile(fd, name, start);
        if (found == Found::Later) {
            if (fd->incrfiletimer != 0) DEAMONSetTimerInterval(fd->ImportFileTimerID, kReadingInterval);
            return 0;
        }
        if (found == Found::NotRegular) {  // only without polling
            EndImport(fd);
            QVIMPORT_CRITICAL("file %s is not a regular file...exiting", name);
            fd->errorfound = 1;
            return 1;
        }
        if (found == Found::None) {
            if (fd->incrfiletimer != 0) {
                Trace(TFEInfo, 0, "new file %s not yet present", name);
                fd->errorfound = 2;
                DEAMONSetTimerInterval(fd->ImportFileTimerID, static_cast<unsigned long>(fd->incrfiletimer));
                return 1;
            }
            EndImport(fd);
            QVIMPORT_CRITICAL("file %s missing...exiting", name);
            fd->errorfound = 1;
            return 1;
        }
        fd->header = 1;
        fd->skippedHeaderLines = 0;
    }
    if (fd->temp == nullptr) fd->temp = static_cast<char*>(qvimport::Alloc(QVIMPORT_LINE_BUF));
    if (fd->temp == nullptr) {
        CloseFile(fd);
        EndImport(fd);
        QVIMPORT_CRITICAL("file %s read Failed...insufficent memory exiting", fd->filename);
        fd->errorfound = 1;
        return 1;
    }
    if (fd->Entity == nullptr) fd->Entity = qvimport::Alloc(fd->Obj->ObjSize > 0 ? fd->Obj->ObjSize : 1);
    if (fd->Entity == nullptr) {
        CloseFile(fd);
        EndImport(fd);
        QVIMPORT_CRITICAL("insufficent memory");
        fd->errorfound = 1;
        return 1;
    }
    if (fd->incrfiletimer != 0) {
        DEAMONSetTimerInterval(fd->ImportFileTimerID, kReadingInterval);
        fd->errorfound = 0;
    }
    bool fileEnded = false;
    while (fd->errorfound == 0 && !fileEnded && ElapsedNs(start) <= kSliceNs) {
        char* line = fd->temp;
        // An over-long line keeps its first characters in the line buffer while the rest is
        // skipped, over as many ticks as it takes.
        const qvimport::LineStatus status =
            fd->skippingline ? qvimport::LineStatus::TooLong : qvimport::ReadLine(fd->cf, line);
        if (status == qvimport::LineStatus::TooLong) {
            const qvimport::SkipStatus skip = qvimport::SkipRestOfLine(fd->cf, start, kSliceNs);
            fd->skippingline = skip == qvimport::SkipStatus::Unfinished;
            if (fd->skippingline) break;
            if (skip == qvimport::SkipStatus::Failed) return EndOnReadFailure(fd, errno);
        }
        if (status == qvimport::LineStatus::Eof) {
            if (std::ferror(fd->cf)) return EndOnReadFailure(fd, errno);
            if (fd->checkheadertrailer && fd->parsingStep != PARSING_STEP_TRAILER_FOUND) {
                fd->errorfound = 4;
                Trace(TFECritical, 1004, "WARNING: TRAILER tag not found [%s]", fd->filename);
            }
            fileEnded = true;
            std::free(fd->temp);
            fd->temp = nullptr;
            break;
        }
        if (fd->checkheadertrailer) {
            if (fd->parsingStep == PARSING_STEP_START) {
                checkHeader(fd, line);
                continue;
            }
            if (fd->parsingStep == PARSING_STEP_TRAILER_FOUND) {
                fd->errorfound = 4;
                Trace(TFECritical, 1003, "WARNING: TRAILER is not the latest line [%s]", fd->filename);
                continue;
            }
            if (checkTrailer(fd, line)) continue;
        }
        // In a file written with CRLF line ends the carriage return is the line's end too, no
        // part of its last column.
        const size_t length = CleanFileRow(line);
        if (length > 0 && line[length - 1] == '\r') line[length - 1] = '\0';
        bool skipped = false;
        if (fd->header) {
            if (fd->skipheader) {
                skipped = true;
                if (++fd->skippedHeaderLines >= fd->headerLen) fd->header = 0;
            } else {
                fd->header = 0;
            }
        }
        ++fd->rowcount;
        if (skipped) {
            Trace(TFEInfo, 0, "skipping header line [%d/%d] [%s]", fd->skippedHeaderLines, fd->headerLen, line);
            continue;
        }
        // A line too long for the buffer, or cut by a zero byte, is one bad row, never a shorter one.
        const ReadRowResult r = status == qvimport::LineStatus::Ok ? QVImportRow(fd, line) : ReadRowCorrupted;
        if (r == ReadRowOk) {
            if (fd->rowproc != nullptr) fd->rowproc(fd->ClassID, fd->Entity);
        } else if (r == ReadRowCorrupted) {
            Trace(TFEWarning, 0, "Ignoring corrupted ROW %ld", fd->rowcount);
        }
    }
    if (!fileEnded && fd->errorfound == 0) return 0;
    CloseFile(fd);
    if (fd->incrfiletimer != 0) {
        const int moved = finalizeCSV(fd->openedname, fd);
        if (fd->checkheadertrailer) resetHeaderTrailerGuards(fd);
        fd->openedname[0] = '\0';
        fd->openeddev = fd->openedino = 0;
        if (moved != 0) {
            fd->errorfound = 1;
            EndImport(fd);
            return 1;
        }
        DEAMONSetTimerInterval(fd->ImportFileTimerID, static_cast<unsigned long>(fd->incrfiletimer));
    } else {
        EndImport(fd);
    }
    return 1;
}

void QV_importfiletimerproc(long p) {
    auto* fd = reinterpret_cast<FileImportDesc*>(p);
    if (!fd->configread) {
        fd->configread = 1;
        if (ReadFileConfig(fd) != 0) {
            EndImport(fd);
            if (fd->endproc != nullptr) fd->endproc(fd->errorfound);
            DestroyFDesc(fd);
            return;
        }
    }
    if (ReadFileImport(fd) == 0) return;
    if (fd->endproc != nullptr) fd->endproc(fd->errorfound);
    if (fd->ended) DestroyFDesc(fd);
}

int QV_ImportFile(char* configname, SkeletonPtr Sk, FileImportRowPtr RowProc, EndFileImportPtr EndProc) {
    FileImportDescPtr fd = QVImportNewDesc(configname, Sk, RowProc, EndProc);
    if (fd == nullptr) return 1;
    const long id = dg::InstallTimerOwning(DEAMONGetDefaultHinstance(), 100, QV_importfiletimerproc,
                                           reinterpret_cast<LTUD>(fd), ReleaseImport);
    if (id < 0) {
        DestroyFDesc(fd);
        return 1;
    }
    fd->ImportFileTimerID = static_cast<int>(id);
    return 0;
}

}  // extern "C"

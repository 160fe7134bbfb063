// The writers of the text trace: the printf-style line, class lines, transaction records and
// the raw buffer writers, each built in one bounded buffer and written in one piece, and the
// time-stamp helpers they use.
#include <sys/time.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "TFEntity.h"
#include "TFInternal.h"

namespace {

// Turns each call into one trace record and hands it to TFWrite. The printf, class and transaction
// writers offer the record to the installed handler, then check mask, handle and filter, and build
// a Line after that; TFLogError and TFUtilityLine check the mask even before the handler. The raw
// buffer writers skip handler, mask and filter but obey logsDisabled. Critical printf lines go on
// to TFSendJNVUserMsg once written, so a line that the mask or the filter drops is not forwarded.
const char* const kActions[] = {"ADD", "RWT", "DEL", "KIL", "EXP", "GET", "TRA", "USR"};
const char* ActionText(int action) { return action >= 0 && action <= 7 ? kActions[action] : "UNK"; }

const char* OrHash(const char* ustr) { return ustr != nullptr ? ustr : "#"; }

// A level the mask lets through to the files (level 0 always).
bool Passes(int type) {
    if (TFConfig.logsDisabled) return false;
    // logsDisabled is stronger than level 0, which in turn needs no bit in the mask.
    if (type == 0) return true;
    return type > 0 && type < 31 && (TFConfig.traceMask.load(std::memory_order_relaxed) & (1 << type)) != 0;
}

// Level text, tag (blank places "_") and four digits of the number, then "|".
void Header(char* out, int type, const char* sign4, unsigned int id4) {
    std::memcpy(out, TFLevelText(type), 3);
    for (int i = 0; i < 4; i++) {
        // Places beyond the end of the tag are filled, so "DB" becomes "DB__" and the columns stay
        // aligned.
        const char c = sign4 != nullptr && std::strlen(sign4) > static_cast<std::size_t>(i) ? sign4[i] : '\0';
        out[3 + i] = c != '\0' ? c : '_';
    }
    // "%04u" cut to its first four digits.
    unsigned digits = 4;
    // For 12345 this counts five digits; the loop below then skips the last and stores "1234",
    // while 7 gives "0007".
    for (unsigned v = id4; v > 9999; v /= 10) digits++;
    unsigned v = id4;
    for (unsigned i = digits; i > 0; i--, v /= 10)
        if (i <= 4) out[7 + i - 1] = static_cast<char>('0' + v % 10);
    out[11] = '|';
}

// One line under construction: appends never run past the buffer, and a line that did not fit
// ends in "...\n" at TF_LINE_SIZE - 1 bytes.
class Line {
public:
    Line(int type, const char* sign4, unsigned int id4) {
        TFTimeStamp(buf_);
        Header(buf_ + TF_TIMESTAMP_LEN, type, sign4, id4);
        len_ = TF_TIMESTAMP_LEN + TF_HEADER_LEN;
    }
    void Append(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        va_list args;
        va_start(args, fmt);
        AppendVA(fmt, args);
        va_end(args);
    }
    void AppendVA(const char* fmt, va_list args) {
        // Once a line is cut, later parts are dropped too, so no text appears after the gap.
        if (cut_) return;
        const int n = std::vsnprintf(buf_ + len_, kSize - len_, fmt, args);
        Grow(n);
    }
    // Renders an entity with the room left, keeping one byte for the new line.
    void Entity(SkeletonPtr sk, unsigned long classId, void* image) {
        if (cut_ || kSize - len_ < 2) return;
        const int n = TFe2s(buf_ + len_, static_cast<int>(kSize - len_ - 1), sk, static_cast<long>(classId), image);
        // The result is limited to the room given, so len_ stays in bounds even if TFe2s reports a
        // longer text.
        if (n > 0) len_ += std::min(static_cast<std::size_t>(n), kSize - len_ - 1);
    }
    // Ends the line with a new line (or the cut) and gives its length.
    std::size_t Finish(bool newline) {
        // The last byte is kept for the null, so a new line needs len_ below kSize - 1. If there
        // is no room, the line is cut instead.
        if (newline && !cut_ && len_ < kSize - 1) buf_[len_++] = '\n';
        else if (newline) cut_ = true;
        if (cut_) {
            // Were kSize 1000, the line would end at 999 bytes, with the mark in bytes 995 to 998.
            len_ = kSize - 1;
            std::memcpy(buf_ + len_ - 4, "...\n", 4);
        }
        buf_[len_] = '\0';
        return len_;
    }
    const char* Bytes() const { return buf_; }
    const char* Text() const { return buf_ + TF_TIMESTAMP_LEN + TF_HEADER_LEN; }

private:
    static constexpr std::size_t kSize = TF_LINE_SIZE;
    void Grow(int n) {
        if (n < 0) return;
        // vsnprintf gives the length the full text needs. With kSize 1000 and len_ at 900, 98
        // bytes still fit and leave room for the new line and the null, while 99 cut the line.
        if (static_cast<std::size_t>(n) >= kSize - 1 - len_) {
            cut_ = true;
            len_ = kSize - 1;
        } else {
            len_ += static_cast<std::size_t>(n);
        }
    }
    char buf_[kSize];
    std::size_t len_ = 0;
    bool cut_ = false;
};

// The handler's view of a class image.
void EntityText(char* out, SkeletonPtr sk, unsigned long classId, void* image) {
    out[0] = '\0';
    TFe2s(out, TF_LINE_SIZE, sk, static_cast<long>(classId), image);
}

int TransactionRecord(TFHandle tfh, const char* sign4, TFErrorType type, unsigned int id4, const char* ustr,
                      SkeletonPtr sk, TFTXInfoPtr tx, const unsigned long* altIn) {
    if (tx == nullptr) return 0;
    const char* outcome = tx->errorCode != 0 ? "TXKO" : "TXOK";
    // The handler comes before the mask and the handle check, so it also sees records that no file
    // takes.
    if (TFLogHandlerFunction handler = TFConfig.handler.load(std::memory_order_acquire)) {
        char summary[TF_LINE_SIZE];
        std::snprintf(summary, sizeof summary, "%s: [%s] [%ld]", outcome, OrHash(ustr), static_cast<long>(tx->errorCode));
        char entity[TF_LINE_SIZE];
        EntityText(entity, sk, tx->reqClassId, tx->reqClassImage);
        handler(const_cast<char*>(sign4), type, id4, summary, tx->Action, tx->reqClassId, entity);
    }
    TFDescPtr slot = TFSlot(tfh);
    if (!Passes(type) || slot == nullptr) return 0;
    // Two 32-bit values keep the key at eight bytes whatever the size of long, so the index does
    // not depend on it.
    uint32_t key[2] = {static_cast<uint32_t>(tx->reqClassId), static_cast<uint32_t>(tx->resClassId)};
    if (TFFiltered(slot, type, key, sizeof key, &id4)) return 0;

    Line line(type, sign4, id4);
    line.Append("%s: [TX_%s] %s[%ld] %s:", OrHash(ustr), ActionText(tx->Action), outcome,
                static_cast<long>(tx->errorCode), OrHash(ustr));
    line.Append("TID[%08lX%08lX%08lX%08lX%08lX]", tx->tid[0], tx->tid[1], tx->tid[2], tx->tid[3], tx->tid[4]);
    char in[32], out[32];
    TFMTimeText(in, sizeof in, tx->reqTimeStamp);
    TFMTimeText(out, sizeof out, tx->resTimeStamp);
    // The packed times cannot be subtracted directly: from 095959900 to 100000000 the plain
    // difference is 4040100, but converted it is 100 ms.
    const long elapsed = TFMTimeToMs(tx->resTimeStamp) - TFMTimeToMs(tx->reqTimeStamp);
    if (altIn != nullptr) {
        char mid[32];
        TFMTimeText(mid, sizeof mid, *altIn);
        // ETMT runs from the middle time to the end, ET over the whole request.
        line.Append(" IN:%s MTIN:%s OUT:%s ETMT:%ld ms ET:%ld ms\n", in, mid, out,
                    TFMTimeToMs(tx->resTimeStamp) - TFMTimeToMs(*altIn), elapsed);
    } else {
        line.Append(" IN:%s OUT:%s ET:%ld ms\n", in, out, elapsed);
    }
    line.Entity(sk, tx->reqClassId, tx->reqClassImage);
    line.Append("\n");
    line.Entity(sk, tx->resClassId, tx->resClassImage);
    TFWrite(slot, line.Bytes(), line.Finish(true));
    return 0;
}

// The buffer writers' checks: -1 out of range, 0 when logs are disabled (nothing written).
bool BufferTarget(TFHandle tfh, TFDescPtr* slot, int* result) {
    *result = 0;
    // Disabled logs count as success, even for a bad handle, because this comes before the range
    // check.
    if (TFConfig.logsDisabled) return false;
    *slot = TFSlot(tfh);
    if (*slot == nullptr) *result = -1;
    return *slot != nullptr;
}

// A len of zero or less means a null-terminated text; a null text has length 0 whatever len says.
std::size_t Length(const char* text, int len) { return text == nullptr ? 0 : len > 0 ? static_cast<std::size_t>(len) : std::strlen(text); }

int StampedBuffer(TFHandle tfh, const char* stamp, std::size_t stampLength, const char* buffer, int len) {
    TFDescPtr slot;
    int result;
    if (!BufferTarget(tfh, &slot, &result)) return result;
    // Stamp, text and new line are separate TFWrite calls, each counted towards flushRows.
    TFWrite(slot, stamp, stampLength);
    const std::size_t length = Length(buffer, len);
    if (length > 0) TFWrite(slot, buffer, length);
    TFWrite(slot, "\n", 1);
    return 0;
}

}  // namespace

int TFLogLine(TFHandle tfh, const char* sign4, TFErrorType type, unsigned int id4, const char* fmt, va_list args,
              bool filter) {
    if (fmt == nullptr) return 0;
    if (TFLogHandlerFunction handler = TFConfig.handler.load(std::memory_order_acquire)) {
        char text[TF_LINE_SIZE];
        va_list copy;
        // The handler's formatting would use args up, and AppendVA still needs them below.
        va_copy(copy, args);
        std::vsnprintf(text, sizeof text, fmt, copy);
        va_end(copy);
        handler(const_cast<char*>(sign4), type, id4, text, 0, 0, nullptr);
    }
    TFDescPtr slot = TFSlot(tfh);
    if (!Passes(type) || slot == nullptr) return 0;
    // The key is the format, not the finished text, so lines from one format share an index
    // whatever their arguments. id4 may change here, and the header and the platform message then
    // use the new number.
    if (filter && TFFiltered(slot, type, fmt, std::strlen(fmt), &id4)) return 0;
    Line line(type, sign4, id4);
    line.AppendVA(fmt, args);
    TFWrite(slot, line.Bytes(), line.Finish(true));
    // Follows Finish, which ends the text with the new line that TFSendJNVUserMsg strips.
    if (type == TFECritical) TFSendJNVUserMsg(type, id4, const_cast<char*>(sign4), const_cast<char*>(line.Text()));
    return 0;
}

int TFUtilityLine(TFHandle tfh, char* sign4, TFErrorType type, unsigned int id4, char* fmt, va_list args) {
    // Checked up front, so a masked line does not reach the handler; TFLogErrorVA goes straight on
    // and lets the handler see it.
    if (!Passes(type)) return 0;
    return TFLogLine(tfh, sign4, type, id4, fmt, args, true);
}

extern "C" {

// out needs 14 bytes: thirteen characters such as "09:05:03.007|" and the null.
int TFTimeStamp(char* out) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    std::tm local{};
    const std::time_t seconds = now.tv_sec;
    localtime_r(&seconds, &local);
    // "%02d:%02d:%02d.%03d|" written by hand: this runs for every line.
    const int ms = static_cast<int>(now.tv_usec / 1000);
    const int parts[] = {local.tm_hour, local.tm_min, local.tm_sec};
    for (int i = 0; i < 3; i++) {
        out[3 * i] = static_cast<char>('0' + parts[i] / 10 % 10);
        out[3 * i + 1] = static_cast<char>('0' + parts[i] % 10);
        out[3 * i + 2] = i < 2 ? ':' : '.';
    }
    out[9] = static_cast<char>('0' + ms / 100);
    out[10] = static_cast<char>('0' + ms / 10 % 10);
    out[11] = static_cast<char>('0' + ms % 10);
    out[12] = '|';
    out[13] = '\0';
    return TF_TIMESTAMP_LEN;
}

int TFMTimeText(char* out, unsigned long size, unsigned long mtime) {
    const long t = static_cast<long>(mtime);
    // mtime packs the time of day as decimal digits, HHMMSSmmm: 93005123 gives "09:30:05.123".
    return std::snprintf(out, size, "%02ld:%02ld:%02ld.%03ld", t / 10000000, t / 100000 % 100, t / 1000 % 100, t % 1000);
}

long TFMTimeToMs(unsigned long mtime) {
    const long t = static_cast<long>(mtime);
    // Gives milliseconds since midnight: 93005123 becomes (9 * 3600 + 30 * 60 + 5) * 1000 + 123 =
    // 34205123.
    return ((t / 10000000) * 3600 + (t / 100000 % 100) * 60 + t / 1000 % 100) * 1000 + t % 1000;
}

int TFLogError(TFHandle tfh, char* sign4, TFErrorType type, unsigned int id4, char* fmt, ...) {
    if (!Passes(type)) return 0;  // before any formatting: a masked line costs two loads
    va_list args;
    va_start(args, fmt);
    TFLogLine(tfh, sign4, type, id4, fmt, args, true);
    va_end(args);
    return 0;
}

int TFLogErrorVA(TFHandle tfh, char* sign4, TFErrorType type, unsigned int id4, char* fmt, va_list args) {
    return TFLogLine(tfh, sign4, type, id4, fmt, args, true);
}

int TFLogClass(TFHandle tfh, char* sign4, TFErrorType type, unsigned int id4, char* ustr, SkeletonPtr sk, int Action,
               unsigned long ClassId, void* classImage) {
    if (TFLogHandlerFunction handler = TFConfig.handler.load(std::memory_order_acquire)) {
        char entity[TF_LINE_SIZE];
        EntityText(entity, sk, ClassId, classImage);
        handler(sign4, type, id4, const_cast<char*>(OrHash(ustr)), Action, ClassId, entity);
    }
    TFDescPtr slot = TFSlot(tfh);
    if (!Passes(type) || slot == nullptr) return 0;
    if (TFFiltered(slot, type, &ClassId, sizeof ClassId, &id4)) return 0;
    Line line(type, sign4, id4);
    line.Append("%s: [%s]@", OrHash(ustr), ActionText(Action));
    line.Entity(sk, ClassId, classImage);
    TFWrite(slot, line.Bytes(), line.Finish(true));
    return 0;
}

int TFLogTX(TFHandle tfh, char* sign4, TFErrorType type, unsigned int id4, char* ustr, SkeletonPtr sk,
            TFTXInfoPtr txinfo) {
    return TransactionRecord(tfh, sign4, type, id4, ustr, sk, txinfo, nullptr);
}

int TFLogTXExt(TFHandle tfh, char* sign4, TFErrorType type, unsigned int id4, char* ustr, SkeletonPtr sk,
               TFTXInfoPtr txinfo, unsigned long AltInTime) {
    return TransactionRecord(tfh, sign4, type, id4, ustr, sk, txinfo, &AltInTime);
}

int TFLog(TFHandle tfh, char* buffer, int len) {
    TFDescPtr slot;
    int result;
    if (!BufferTarget(tfh, &slot, &result)) return result;
    char line[TF_LINE_SIZE];
    std::size_t n = static_cast<std::size_t>(TFTimeStamp(line));
    const std::size_t length = Length(buffer, len);
    // The strict comparison leaves a byte for the new line. A longer text is left out whole, and
    // just the stamp is written.
    if (n + length < TF_LINE_SIZE) {
        std::memcpy(line + n, buffer, length);
        n += length;
    }
    line[n++] = '\n';
    TFWrite(slot, line, n);
    return 0;
}

int TFLogBuff(TFHandle tfh, char* buffer, int len) {
    char stamp[TF_TIMESTAMP_LEN + 1];
    TFTimeStamp(stamp);
    return StampedBuffer(tfh, stamp, TF_TIMESTAMP_LEN, buffer, len);
}

int TFLogBuffWithTime(TFHandle tfh, char* buffer, int len, unsigned long time) {
    char stamp[40];
    // One byte is held back for the bar, which replaces the null; the length is passed on, so no
    // null is needed.
    const int n = TFMTimeText(stamp, sizeof stamp - 1, time);
    stamp[n] = '|';
    return StampedBuffer(tfh, stamp, static_cast<std::size_t>(n) + 1, buffer, len);
}

int TFLogBuffExt(TFHandle tfh, char const* pre, int prelen, char const* buf, int buflen, char const* pst, int pstlen) {
    TFDescPtr slot;
    int result;
    if (!BufferTarget(tfh, &slot, &result)) return result;
    char stamp[TF_TIMESTAMP_LEN + 1];
    // The stamp is filled while the arguments are evaluated, before TFWrite reads it.
    TFWrite(slot, stamp, static_cast<std::size_t>(TFTimeStamp(stamp)));
    TFWrite(slot, pre != nullptr ? pre : "", Length(pre, prelen));
    TFWrite(slot, buf != nullptr ? buf : "", Length(buf, buflen));
    // No new line is added; pst has to bring it if one is wanted.
    TFWrite(slot, pst != nullptr ? pst : "", Length(pst, pstlen));
    return 0;
}

}  // extern "C"

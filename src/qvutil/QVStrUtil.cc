// Helpers for zero-terminated texts and fixed-width character fields: tokenisers, comparisons,
// trims and drops, bounded copies, character-set edits and copies between stop characters.
#include <algorithm>
#include <cstring>
#include <string>

#include "QVUtil.h"
#include "QVUtilInternal.h"

namespace {

// Case folding of the POSIX locale, whatever locale the host has set.
inline char Up(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Reads exactly n bytes of both sides and does not stop at a zero byte, so callers pass an n that
// lies within both texts.
bool SameIgnoringCase(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (Up(a[i]) != Up(b[i])) return false;
    return true;
}

// A null set becomes an empty one, so strspn and strcspn get a valid pointer. With an empty
// delimiter set the whole remaining text is one field.
const char* Set(const char* set) {
    return set == nullptr ? "" : set;
}

// The field starting at s: its end delimiter becomes a zero byte and *last moves past it.
char* EndField(char* s, const char* delim, char** last) {
    // strcspn also stops at the terminator, so end is either a delimiter or the end of the text.
    // The null stored in *last is what tells the next call that nothing remains.
    char* end = s + std::strcspn(s, Set(delim));
    if (*end != '\0') {
        *end = '\0';
        *last = end + 1;
    } else {
        *last = nullptr;
    }
    return s;
}

// 0 when every byte but the last is c and the last is c or zero. An empty block has nothing that
// differs.
int FilledWith(const void* block, size_t size, char c) {
    if (size == 0) return 0;
    const char* b = static_cast<const char*>(block);
    // The last byte is left to the test below, which also accepts a terminator. For '0', the three
    // bytes '0' '0' zero give 0, while '0' zero zero give 1 because the middle byte must be the
    // filler.
    for (size_t i = 0; i + 1 < size; i++)
        if (b[i] != c) return 1;
    return b[size - 1] == c || b[size - 1] == '\0' ? 0 : 1;
}

// From the end of buf backwards: zero bytes are passed over, droppable characters become zero
// bytes, anything else stops.
template <typename Drop>
void DropFinal(char* buf, size_t size, Drop drop) {
    if (buf == nullptr) return;
    // The index is tested before it is decremented, so the body sees size - 1 down to 0 and a size
    // of 0 does nothing.
    for (size_t i = size; i-- > 0;) {
        if (buf[i] == '\0') continue;
        if (!drop(buf[i])) return;
        buf[i] = '\0';
    }
}

// A negative size would turn into a huge size_t; here it counts as an empty span.
size_t Span(int size) {
    return size > 0 ? static_cast<size_t>(size) : 0;
}

// Copies the span into dst, then keeps only the bytes keep() accepts, closing the gaps and
// zeroing the freed tail.
template <typename Keep>
char* CopyAndKeep(char* dst, const char* src, int src_size, Keep keep) {
    const size_t n = Span(src_size);
    std::memmove(dst, src, n);
    size_t out = 0;
    // out never passes i, so the compaction can run in place. Dropping '-' from the 4 bytes "a-b-"
    // leaves "ab" and two zero bytes; when nothing is dropped, no terminator is added.
    for (size_t i = 0; i < n; i++)
        if (keep(dst[i])) dst[out++] = dst[i];
    if (out < n) std::memset(dst + out, 0, n - out);
    return dst;
}

// Resume point of QVstr1tok, one for the whole process: starting a second text discards the place
// reached in the first.
char* gStr1TokPosition = nullptr;

}  // namespace

namespace qvutil {

// strchr finds the set's own terminator when asked for a zero byte, so that byte is excluded
// first. A null set contains nothing.
bool InSet(char c, const char* set) {
    return c != '\0' && set != nullptr && std::strchr(set, c) != nullptr;
}

}  // namespace qvutil

using qvutil::InSet;

extern "C" {

// ---- Tokenisers

char* QVStrTok_r(char* s, char* delim, char** last) {
    if (last == nullptr) return nullptr;
    // A null s resumes from *last; a null there as well means the previous call returned the final
    // field.
    if (s == nullptr && (s = *last) == nullptr) return nullptr;
    // Skipping leading delimiters means that runs of them give no empty fields: "a,,b" yields "a"
    // and "b".
    s += std::strspn(s, Set(delim));
    if (*s == '\0') {
        *last = nullptr;
        return nullptr;
    }
    return EndField(s, delim, last);
}

// Unlike QVStrTok_r, delimiters are not skipped, so empty fields are returned: "a,,b" yields "a",
// "" and "b", and "a," yields "a" and "".
char* QVEmptyStrTok_r(char* s, char* delim, char** last) {
    if (last == nullptr) return nullptr;
    if (s == nullptr && (s = *last) == nullptr) return nullptr;
    return EndField(s, delim, last);
}

char* QVstr1tok(char* str1, char* str2) {
    return QVEmptyStrTok_r(str1, str2, &gStr1TokPosition);
}

char* QV_strsep(char** string_p, const char* delim) {
    if (string_p == nullptr || *string_p == nullptr) return nullptr;
    // Saved first, because EndField overwrites *string_p with the start of the next field or with
    // null.
    char* s = *string_p;
    EndField(s, delim, string_p);
    return s;
}

// ---- Comparisons

int QVSTRCMP(char* s, char* d) {
    if (s == nullptr || d == nullptr) return -1;
    const size_t ls = std::strlen(s), ld = std::strlen(d);
    // Only 0 is an equality answer to rely on: texts of different length give the length
    // difference ("ab" against "abcd" gives -2), and equal lengths with different characters give
    // -1 whichever is greater, so the result cannot order a sort.
    if (ls != ld) return static_cast<int>(static_cast<long>(ls) - static_cast<long>(ld));
    return SameIgnoringCase(s, d, ls) ? 0 : -1;
}

int QVSTRNCMP(char* s, char* d, int n) {
    if (s == nullptr || d == nullptr) return -1;
    const size_t ls = std::strlen(s), ld = std::strlen(d);
    const size_t limit = n > 0 ? static_cast<size_t>(n) : 0;
    // Lengths matter only if a text ends before the limit. With n = 3, "abcd" and "ABCxyz" go on
    // to compare three characters and give 0, while "ab" and "abc" give -1. An n of 0 or less
    // gives 0.
    if (ls != ld && (ls < limit || ld < limit))
        return static_cast<int>(static_cast<long>(ls) - static_cast<long>(ld));
    return SameIgnoringCase(s, d, std::min({limit, ls, ld})) ? 0 : -1;
}

char* QVSTRSTR(char* s1, char* s2) {
    if (s1 == nullptr || s2 == nullptr) return nullptr;
    const size_t l1 = std::strlen(s1), l2 = std::strlen(s2);
    // Written as a sum because l1 - l2 would wrap for a longer s2. An empty s2 matches at the
    // start of s1.
    for (size_t i = 0; i + l2 <= l1; i++)
        if (SameIgnoringCase(s1 + i, s2, l2)) return s1 + i;
    return nullptr;
}

// A null or empty argument gives 0, the same result as a matching suffix.
int QVstrsfxcmp(const char* str, const char* sfx) {
    if (str == nullptr || sfx == nullptr || *str == '\0' || *sfx == '\0') return 0;
    const size_t ls = std::strlen(str), lx = std::strlen(sfx);
    if (ls < lx) return -1;
    return std::strcmp(str + ls - lx, sfx);
}

int QVSTRSFXCMP(const char* str, const char* sfx) {
    std::string a = str == nullptr ? "" : str, b = sfx == nullptr ? "" : sfx;
    std::transform(a.begin(), a.end(), a.begin(), Up);
    std::transform(b.begin(), b.end(), b.begin(), Up);
    return QVstrsfxcmp(a.c_str(), b.c_str());
}

int QVnullcmp(const void* block, size_t blockSize) {
    const char* b = static_cast<const char*>(block);
    for (size_t i = 0; i < blockSize; i++)
        if (b[i] != '\0') return 1;
    return 0;
}

int QVspacescmp(const void* block, size_t blockSize) {
    return FilledWith(block, blockSize, ' ');
}

// The filler is the digit character '0', not the zero byte that QVnullcmp looks for.
int QVch0cmp(const void* block, size_t blockSize) {
    return FilledWith(block, blockSize, '0');
}

// ---- Case, trims and drops

int QVTOUPPER(char* s) {
    if (s == nullptr) return 0;
    int n = 0;
    for (; s[n] != '\0'; n++) s[n] = Up(s[n]);
    return n;
}

char* QVtrimR(char* str) {
    if (str == nullptr) return nullptr;
    for (size_t n = std::strlen(str); n > 0 && str[n - 1] == ' ';) str[--n] = '\0';
    return str;
}

char* QVtrimL(char* str) {
    if (str == nullptr) return nullptr;
    const size_t lead = std::strspn(str, " ");
    // The extra byte moves the terminator along; the ranges overlap, hence memmove.
    if (lead > 0) std::memmove(str, str + lead, std::strlen(str + lead) + 1);
    return str;
}

char* QVtrimLR(char* str) {
    return QVtrimR(QVtrimL(str));
}

void QVdropfinalch0(char* buf, size_t buf_size) {
    QVdropfinalch(buf, buf_size, '0');
}

// The scan starts at the end of the buffer, not of the text, so a leftover character after the
// terminator stops it before the text is reached. "1.500" followed by zero bytes becomes "1.5" for
// '0'.
void QVdropfinalch(char* buf, size_t buf_size, char c) {
    DropFinal(buf, buf_size, [c](char x) { return x == c; });
}

void QVdropfinalchs(char* buf, size_t buf_size, char* cs) {
    DropFinal(buf, buf_size, [cs](char x) { return InSet(x, cs); });
}

void QVdropinitialchs(char* dst, size_t dst_size, char* src, size_t src_size, char* cs) {
    if (dst == nullptr || src == nullptr || dst_size == 0 || src_size == 0) return;
    size_t skipped = 0;
    for (; skipped < src_size; skipped++) {
        if (src[skipped] == '\0') break;
        if (!InSet(src[skipped], cs)) break;
    }
    if (skipped == src_size || src[skipped] == '\0') {
        std::memset(dst, 0, dst_size);
        return;
    }
    // One byte of dst is reserved, so the fill below always leaves a terminator. The count follows
    // src_size, not the end of the text in src.
    const size_t n = std::min(dst_size - 1, src_size - skipped);
    std::memmove(dst, src + skipped, n);
    std::memset(dst + n, 0, dst_size - n);
}

char* QVstrupd(char* dst, size_t dst_size, char* src, size_t src_size, char* nonSignChar) {
    if (dst == nullptr || src == nullptr || src_size == 0 || *src == '\0') return dst;
    if (nonSignChar != nullptr) {
        std::string work;
        try {
            work.assign(src_size + 1, '\0');
        } catch (...) {
            return dst;
        }
        // work only decides whether src holds anything besides nonSignChar; the copy below takes
        // src untrimmed. With " 0" as the set, "000 " leaves dst alone and " 7 " is copied with
        // its blanks.
        QVdropinitialchs(work.data(), src_size + 1, src, src_size, nonSignChar);
        QVdropfinalchs(work.data(), src_size + 1, nonSignChar);
        if (work[0] == '\0') return dst;
    }
    if (dst_size == 0) return dst;
    // dst is cleared before src is read, so the two must not overlap.
    std::memset(dst, 0, dst_size);
    std::memcpy(dst, src, std::min(dst_size - 1, strnlen(src, src_size)));
    return dst;
}

// ---- Bounded copies

char* QV3dotstrncpy(char* dst, size_t dst_size, const char* src, size_t src_size) {
    if (dst == nullptr) return nullptr;
    if (dst_size == 0) return dst;
    if (src == nullptr || src_size == 0) {
        dst[0] = '\0';
        return dst;
    }
    // Neither size is 0 here, so the subtraction cannot wrap. "ABCDEFGH" into 6 bytes copies 5
    // characters and ends as "AB...". A src with no zero byte within src_size also counts as cut.
    const size_t room = std::min(src_size, dst_size) - 1;
    const size_t len = strnlen(src, room);
    std::memmove(dst, src, len);
    dst[len] = '\0';
    // src[len] lies inside src (len < src_size): a character there means the text was cut. The
    // mark takes the last three characters copied, or as many as there are.
    if (src[len] != '\0') std::memset(dst + len - std::min<size_t>(3, len), '.', std::min<size_t>(3, len));
    return dst;
}

char* QVstpstrcpy(char* dst, char* src, char* stp) {
    const size_t n = std::strcspn(src, Set(stp));
    std::memmove(dst, src, n);
    dst[n] = '\0';
    return dst;
}

// Writes no terminator, unlike QVstpstrcpy; the caller supplies it or treats dst as a fixed-width
// field.
char* QVstpstrncpy(char* dst, char* src, char* stp, size_t maxlen) {
    std::memmove(dst, src, std::min(maxlen, std::strcspn(src, Set(stp))));
    return dst;
}

char* QVstrcpy_end(char* dst, const char* src) {
    return stpcpy(dst, src);
}

// len is the size of dst including the terminator. The returned pointer is at that terminator, so
// calls can be chained to append.
char* QVstrncpy_end(char* dst, const char* src, unsigned long len) {
    if (len == 0) return dst;
    const size_t n = strnlen(src, len - 1);
    std::memmove(dst, src, n);
    dst[n] = '\0';
    return dst + n;
}

// Returns the full length of src, so a result of siz or more means the copy was cut.
size_t strlcpy(char* dst, const char* src, size_t siz) {
    const size_t len = std::strlen(src);
    if (siz > 0) {
        const size_t n = std::min(len, siz - 1);
        std::memmove(dst, src, n);
        dst[n] = '\0';
    }
    return len;
}

size_t QVstrlcpy(char* dst, const char* src, size_t siz) {
    return strlcpy(dst, src, siz);
}

// ---- Character-set edits

char* QVchswap(char* dst, char* src, int src_size, char ch_old, char ch_new) {
    if (dst == nullptr || src == nullptr) return dst;
    std::memmove(dst, src, Span(src_size));
    std::replace(dst, dst + Span(src_size), ch_old, ch_new);
    return dst;
}

char* QVchdrop(char* dst, char* src, int src_size, char ch2drop) {
    if (dst == nullptr || src == nullptr) return dst;
    return CopyAndKeep(dst, src, src_size, [ch2drop](char c) { return c != ch2drop; });
}

char* QVschswap(char* dst, char* src, int src_size, char* sch_old, char* sch_new) {
    if (dst == nullptr || src == nullptr || sch_old == nullptr || sch_new == nullptr) return dst;
    std::memmove(dst, src, Span(src_size));
    // A replacement set shorter than the set replaced leaves the unmatched bytes as they are.
    const size_t newLen = std::strlen(sch_new);
    for (size_t i = 0; i < Span(src_size); i++) {
        // A zero byte would match the terminator of sch_old, so it is left out. Otherwise the
        // position in sch_old picks the replacement: "abc" with "xy" turns a into x and b into y,
        // and leaves c.
        const char* hit = dst[i] == '\0' ? nullptr : std::strchr(sch_old, dst[i]);
        if (hit != nullptr && static_cast<size_t>(hit - sch_old) < newLen) dst[i] = sch_new[hit - sch_old];
    }
    return dst;
}

char* QVschdrop(char* dst, char* src, int src_size, char* sch2drop) {
    if (dst == nullptr || src == nullptr || sch2drop == nullptr) return dst;
    return CopyAndKeep(dst, src, src_size, [sch2drop](char c) { return !InSet(c, sch2drop); });
}

// Zero bytes are never in the set, so they are removed and later characters close up over them;
// QVschdrop keeps them.
char* QVschleave(char* dst, char* src, int src_size, char* sch2leave) {
    if (dst == nullptr || src == nullptr || sch2leave == nullptr) return dst;
    return CopyAndKeep(dst, src, src_size, [sch2leave](char c) { return InSet(c, sch2leave); });
}

char* QVsch2space(char* dst, char* src, char* sch) {
    if (dst == nullptr || src == nullptr || sch == nullptr) return dst;
    const size_t n = std::strlen(src);
    std::memmove(dst, src, n + 1);
    for (size_t i = 0; i < n; i++)
        if (InSet(dst[i], sch)) dst[i] = ' ';
    return dst;
}

// ---- Backward search

char* QVstrbackfind(char* p, char* stp) {
    // The search has no start bound, so a stop character or a zero byte must lie at or before p.
    // The character at p is tested too.
    for (char* q = p;; q--) {
        if (*q == '\0') return nullptr;
        if (InSet(*q, stp)) return q;
    }
}

char* QVbackstpstrcpy(char* dst, char* p, char* stp) {
    char* q = QVstrbackfind(p, stp);
    // Copies from after the stop character through p itself, and no terminator: in "a=bcd" with p
    // at 'd' and '=' as stop, 3 bytes "bcd".
    if (q != nullptr) std::strncpy(dst, q + 1, static_cast<size_t>(p - q));
    return dst;
}

char* QVbackstp_stpstrcpy(char* dst, char* p, char* stpbck, char* stpfwd) {
    char* q = QVstrbackfind(p, stpbck);
    // The forward copy is not limited by p; it runs to a stpfwd character or the end of the text.
    // If the backward search fails, dst is left untouched.
    return q == nullptr ? dst : QVstpstrcpy(dst, q + 1, stpfwd);
}

char* QVbackstp_stpstrpcpy(char* dst, char* p, char* stpbck, char* stpfwd) {
    char* q = QVstrbackfind(p, stpbck);
    // Here p bounds the copy as its last possible character, and no terminator is written.
    return q == nullptr ? dst : QVstpstrncpy(dst, q + 1, stpfwd, static_cast<size_t>(p - q));
}

void QVUtilVersion(void) {}

}  // extern "C"

// Text helpers: tokenisers, comparisons, trims, bounded copies, set edits, backward copies,
// the bounded formatter, replacement, apostrophe escaping and the XML indenter.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "QVUtil.h"

namespace {

// For literals that the callee only reads. Texts edited in place are declared as arrays or copied
// into buffers.
char* C(const char* s) {
    return const_cast<char*>(s);
}

// Every field a tokeniser gives for text, "<null>" marking the end.
template <typename Tok>
std::vector<std::string> Fields(Tok tok, const char* text, const char* delim) {
    // A tokeniser may write terminators into its text, so it works on a copy, and each field is
    // copied out while that buffer is alive.
    std::string buf = text;
    std::vector<std::string> out;
    char* last = nullptr;
    char* s = buf.data();
    // The first call passes the text and later ones null, with the position kept in last. The
    // limit of 10 ends the loop if a tokeniser fails to reach its end.
    for (int i = 0; i < 10; i++, s = nullptr) {
        char* f = tok(s, C(delim), &last);
        if (f == nullptr) break;
        out.push_back(f);
    }
    return out;
}

using V = std::vector<std::string>;

// QVEmptyStrTok_r gives a field for each gap between delimiters, so "a," has two fields and an
// empty text has one. QVStrTok_r skips runs of delimiters, so ",,," has none. Without a delimiter
// set the whole text is one field, and a null text with no saved position, or a null position
// pointer, gives null.
TEST(QVStrUtil, Tokenisers) {
    EXPECT_EQ(Fields(QVEmptyStrTok_r, "a,,b", ","), (V{"a", "", "b"}));
    EXPECT_EQ(Fields(QVEmptyStrTok_r, "a,", ","), (V{"a", ""}));
    EXPECT_EQ(Fields(QVEmptyStrTok_r, ",a", ","), (V{"", "a"}));
    EXPECT_EQ(Fields(QVEmptyStrTok_r, "", ","), (V{""}));
    EXPECT_EQ(Fields(QVStrTok_r, ",,a,,b,,", ","), (V{"a", "b"}));
    EXPECT_EQ(Fields(QVStrTok_r, "a;b c", "; "), (V{"a", "b", "c"}));
    EXPECT_EQ(Fields(QVStrTok_r, ",,,", ","), V{});
    EXPECT_EQ(Fields(QVStrTok_r, "abc", nullptr), (V{"abc"}));
    char* last = nullptr;
    EXPECT_EQ(QVStrTok_r(nullptr, C(","), &last), nullptr);
    EXPECT_EQ(QVStrTok_r(C("a"), C(","), nullptr), nullptr);
    EXPECT_EQ(QVEmptyStrTok_r(nullptr, C(","), &last), nullptr);
}

// The position lives inside the function between calls, so two texts cannot be split in turns.
// Null delimiters return the whole text.
TEST(QVStrUtil, Str1tokKeepsOnePosition) {
    char text[] = "x|y";
    EXPECT_STREQ(QVstr1tok(text, C("|")), "x");
    EXPECT_STREQ(QVstr1tok(nullptr, C("|")), "y");
    EXPECT_EQ(QVstr1tok(nullptr, C("|")), nullptr);
    char whole[] = "a|b";
    EXPECT_STREQ(QVstr1tok(whole, nullptr), "a|b");
}

// The pointer moves past each delimiter and becomes null with the last field, which is how the
// next call knows to return null. Empty fields are kept.
TEST(QVStrUtil, Strsep) {
    char text[] = "a,,b";
    char* p = text;
    EXPECT_STREQ(QV_strsep(&p, ","), "a");
    EXPECT_STREQ(QV_strsep(&p, ","), "");
    EXPECT_STREQ(QV_strsep(&p, ","), "b");
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(QV_strsep(&p, ","), nullptr);
}

TEST(QVStrUtil, Comparisons) {
    const struct {
        const char *s, *d;
        // Case is ignored. When one text is the start of the other, the result is the length
        // difference, so "ab" against "abcd" gives -2. A null on either side gives -1, so swapping
        // the arguments does not then swap the sign.
        int cmp;
    } cmp[] = {{"abc", "ABC", 0}, {"abc", "abd", -1}, {"abcd", "abc", 1}, {"ab", "abcd", -2}, {nullptr, "a", -1},
               {"a", nullptr, -1}, {"", "", 0}, {"a\xe9", "A\xe9", 0}};
    for (const auto& c : cmp) EXPECT_EQ(QVSTRCMP(C(c.s), C(c.d)), c.cmp) << (c.s ? c.s : "null");
    const struct {
        const char *s, *d;
        // The same rules within the first n characters: "ABC" equals "abcd" for 3 but is one
        // shorter for 4. A count of zero or less compares nothing and gives 0.
        int n, cmp;
    } ncmp[] = {{"ABC", "abcd", 3, 0}, {"ABC", "abcd", 4, -1}, {"x", "yyy", 0, 0}, {"x", "yyy", -5, 0},
                {"abcX", "ABCY", 3, 0}, {"abcX", "ABCY", 4, -1}, {"abcd", "ab", 9, 2}};
    for (const auto& c : ncmp) EXPECT_EQ(QVSTRNCMP(C(c.s), C(c.d), c.n), c.cmp) << c.s << " " << c.n;
    EXPECT_EQ(QVSTRNCMP(nullptr, C("a"), 1), -1);

    char hay[] = "Hello World";
    // The match ignores case and points into the searched text itself.
    EXPECT_EQ(QVSTRSTR(hay, C("WORLD")), hay + 6);
    EXPECT_EQ(QVSTRSTR(hay, C("xyz")), nullptr);
    EXPECT_EQ(QVSTRSTR(nullptr, C("a")), nullptr);

    const struct {
        const char *s, *sfx;
        // The columns are the expected results with and without regard to case. Apart from texts
        // shorter than the suffix, only zero or non-zero is checked. An empty suffix matches, and
        // so does a null text.
        int exact, nocase;
    } sfx[] = {{"file.xml", ".xml", 0, 0}, {"a", ".xml", -1, -1}, {"a", "", 0, 0}, {nullptr, ".x", 0, 0},
               {"FILE.XML", ".xml", 1, 0}, {"file.txt", ".xml", -1, -1}};
    for (const auto& c : sfx) {
        EXPECT_EQ(QVstrsfxcmp(c.s, c.sfx) == 0, c.exact == 0) << (c.s ? c.s : "null");
        if (c.exact == -1 && c.s && std::strlen(c.s) < std::strlen(c.sfx)) {
            EXPECT_EQ(QVstrsfxcmp(c.s, c.sfx), -1);
        }
        EXPECT_EQ(QVSTRSFXCMP(c.s, c.sfx) == 0, c.nocase == 0) << (c.s ? c.s : "null");
    }
}

TEST(QVStrUtil, BlockComparisons) {
    const struct {
        const char* block;
        size_t size;
        // A result of 0 means the block consists wholly of zero bytes, of spaces or of '0'
        // characters, in that order. The last two accept a single zero byte at the end, so three
        // spaces and a zero byte pass as spaces, but three zero bytes do not.
        int nul, spaces, zeros;
    } cases[] = {
        {"   \0", 4, 1, 0, 1}, {"  x", 3, 1, 1, 1}, {"\0\0\0", 3, 0, 1, 1}, {"000", 3, 1, 1, 0},
        {"00\0", 3, 1, 1, 0}, {" ", 1, 1, 0, 1}, {"\0", 1, 0, 0, 0},
        // Sizes of 0 look at nothing, so nothing differs.
        {"x", 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QVnullcmp(c.block, c.size), c.nul) << c.size;
        EXPECT_EQ(QVspacescmp(c.block, c.size), c.spaces) << c.size;
        EXPECT_EQ(QVch0cmp(c.block, c.size), c.zeros) << c.size;
    }
}

TEST(QVStrUtil, ZeroAndOneByteBlocksReadNothingOutside) {
    // Exactly sized heap blocks, so that a read before or past them is caught by the sanitizer.
    std::vector<char> one(1, ' ');
    EXPECT_EQ(QVspacescmp(one.data(), 1), 0);
    EXPECT_EQ(QVch0cmp(one.data(), 1), 1);
    std::vector<char> none;
    // Reserving gives data() some storage to point at while the vector has no elements, so a read
    // at size 0 would fall outside them.
    none.reserve(1);
    EXPECT_EQ(QVspacescmp(none.data(), 0), 0);
    EXPECT_EQ(QVch0cmp(none.data(), 0), 0);
}

// QVTOUPPER returns the length of the text and changes letters only: '{' comes right after 'z' in
// ASCII and shows an upper bound set too high. The trims remove blanks but not tabs.
TEST(QVStrUtil, CaseAndTrims) {
    char up[] = "abC1z{";
    EXPECT_EQ(QVTOUPPER(up), 6);
    EXPECT_STREQ(up, "ABC1Z{");
    EXPECT_EQ(QVTOUPPER(nullptr), 0);
    const struct {
        const char *in, *r, *l, *lr;
    } trims[] = {{"  a b  ", "  a b", "a b  ", "a b"}, {"   ", "", "", ""}, {"", "", "", ""}, {"\ta\t", "\ta\t", "\ta\t", "\ta\t"}};
    for (const auto& t : trims) {
        // Each trim edits its argument, so each gets a copy of its own.
        std::string r = t.in, l = t.in, lr = t.in;
        EXPECT_STREQ(QVtrimR(r.data()), t.r);
        EXPECT_STREQ(QVtrimL(l.data()), t.l);
        EXPECT_STREQ(QVtrimLR(lr.data()), t.lr);
    }
    EXPECT_EQ(QVtrimR(nullptr), nullptr);
    EXPECT_EQ(QVtrimL(nullptr), nullptr);
}

// The size covers the whole buffer, and zero bytes after the text are passed over before the
// dropping starts: "ab.." in 8 bytes still loses its dots. A size of 0 does nothing, otherwise
// "100" would become "1".
TEST(QVStrUtil, DropFinal) {
    char num[] = "12.500";
    QVdropfinalch0(num, sizeof num);
    EXPECT_STREQ(num, "12.5");
    char dots[8] = "ab..";
    QVdropfinalch(dots, sizeof dots, '.');
    EXPECT_STREQ(dots, "ab");
    char mixed[] = "x-+ -";
    QVdropfinalchs(mixed, sizeof mixed, C(" -+"));
    EXPECT_STREQ(mixed, "x");
    QVdropfinalch0(nullptr, 4);
    char keep[] = "100";
    QVdropfinalch0(keep, 0);
    EXPECT_STREQ(keep, "100");
}

// The buffer is filled with 'x' before each call, which shows that the part after the copied text
// is zeroed up to the full size. From "00123456789" the two zeros go, and of the nine digits left
// 7 fit before the terminator.
TEST(QVStrUtil, DropInitial) {
    char dst[8];
    std::memset(dst, 'x', sizeof dst);
    QVdropinitialchs(dst, sizeof dst, C("   "), 3, C(" "));
    EXPECT_EQ(QVnullcmp(dst, sizeof dst), 0);
    std::memset(dst, 'x', sizeof dst);
    QVdropinitialchs(dst, sizeof dst, C("  \0zz"), 5, C(" "));  // a zero byte while skipping
    EXPECT_EQ(QVnullcmp(dst, sizeof dst), 0);
    std::memset(dst, 'x', sizeof dst);
    QVdropinitialchs(dst, sizeof dst, C("00123456789"), 11, C("0"));
    EXPECT_EQ(std::string(dst, 8), std::string("1234567\0", 8));
    std::memset(dst, 'x', sizeof dst);
    QVdropinitialchs(dst, sizeof dst, C("0012"), 4, C("0"));
    EXPECT_EQ(std::string(dst, 8), std::string("12\0\0\0\0\0\0", 8));
    std::memset(dst, 'x', sizeof dst);
    QVdropinitialchs(dst, 0, C("12"), 2, C("0"));
    EXPECT_EQ(dst[0], 'x');
}

// The old text is replaced only if the source holds a character outside the given set. The set
// decides whether to copy, not what is copied, so " x " arrives with its blanks. Long sources are
// cut to leave room for the terminator: 5 characters in 6 bytes.
TEST(QVStrUtil, StrupdReplacesOnlyWithSignificantText) {
    const struct {
        const char* src;
        size_t src_size;
        const char* set;
        const char* result;
    } cases[] = {
        {"new", 3, nullptr, "new"},     {"", 1, nullptr, "old"},       {"  ", 2, " ", "old"},
        {" x ", 3, " ", " x "},         {"00", 2, "0", "old"},         {"toolongtext", 11, nullptr, "toolo"},
        {"abc", 0, nullptr, "old"},
    };
    for (const auto& c : cases) {
        char dst[6] = "old";
        EXPECT_STREQ(QVstrupd(dst, sizeof dst, C(c.src), c.src_size, C(c.set)), c.result) << c.src;
    }
    char dst[6] = "old";
    EXPECT_STREQ(QVstrupd(dst, sizeof dst, nullptr, 3, nullptr), "old");
}

// Both sizes count a terminator, and the smaller one sets the limit. Into 10 bytes, nine letters
// fit whole, while ten or more become six letters and three dots. A source size of 5 leaves 4
// places, one letter and the dots.
TEST(QVStrUtil, ThreeDotCopy) {
    const struct {
        const char* src;
        size_t src_size, dst_size;
        const char* result;
    } cases[] = {
        {"abcdefghijkl", 20, 10, "abcdef..."}, {"abc", 20, 10, "abc"},    {"abcdefghi", 20, 10, "abcdefghi"},
        {"abcdefghij", 20, 10, "abcdef..."},   {nullptr, 20, 10, ""},     {"abcdefghijkl", 5, 10, "a..."},
        // Buffers below four bytes take as many dots as fit.
        {"abcdef", 20, 3, ".."},               {"abcdef", 20, 2, "."},    {"abcdef", 20, 1, ""},
        {"ab", 20, 3, "ab"},
    };
    for (const auto& c : cases) {
        // An exactly sized heap buffer, so that a write before it is caught.
        std::vector<char> dst(c.dst_size, 'x');
        EXPECT_EQ(QV3dotstrncpy(dst.data(), c.dst_size, c.src, c.src_size), dst.data());
        EXPECT_STREQ(dst.data(), c.result) << (c.src ? c.src : "null") << " into " << c.dst_size;
    }
    EXPECT_EQ(QV3dotstrncpy(nullptr, 4, "a", 2), nullptr);
    char untouched = 'x';
    QV3dotstrncpy(&untouched, 0, "abc", 4);
    EXPECT_EQ(untouched, 'x');
}

// QVstpstrcpy ends its copy with a terminator. QVstpstrncpy stops at the stop character or the
// count, whichever comes first, and writes no terminator, so the 'x' filler is still there right
// after the copied characters.
TEST(QVStrUtil, StopCopies) {
    char dst[16];
    EXPECT_STREQ(QVstpstrcpy(dst, C("key=value"), C("=;")), "key");
    EXPECT_STREQ(QVstpstrcpy(dst, C("plain"), C("=")), "plain");
    std::memset(dst, 'x', sizeof dst);
    QVstpstrncpy(dst, C("key=value"), C("="), 2);
    EXPECT_EQ(std::string(dst, 3), "kex");
    QVstpstrncpy(dst, C("ab=c"), C("="), 10);
    EXPECT_EQ(std::string(dst, 3), "abx");

    char chain[16];
    // The returned address is that of the terminator, so the next copy can start there without
    // searching for the end.
    char* end = QVstrcpy_end(chain, "ab");
    end = QVstrcpy_end(end, "cd");
    EXPECT_STREQ(chain, "abcd");
    EXPECT_EQ(end, chain + 4);

    std::memset(dst, 'x', sizeof dst);
    // The size counts the terminator: 4 copies three characters and returns dst + 3, 1 writes just
    // the terminator, and 0 writes nothing.
    EXPECT_EQ(QVstrncpy_end(dst, "abcdef", 0), dst);
    EXPECT_EQ(dst[0], 'x');
    EXPECT_EQ(QVstrncpy_end(dst, "abcdef", 1), dst);
    EXPECT_STREQ(dst, "");
    EXPECT_EQ(QVstrncpy_end(dst, "abcdef", 4), dst + 3);
    EXPECT_STREQ(dst, "abc");
    EXPECT_EQ(QVstrncpy_end(dst, "ab", 10), dst + 2);

    // The result is the full source length, 6, not the number copied. A result at or above the
    // size tells the caller that the text was cut.
    EXPECT_EQ(strlcpy(dst, "abcdef", 4), 6u);
    EXPECT_STREQ(dst, "abc");
    std::memset(dst, 'x', sizeof dst);
    EXPECT_EQ(QVstrlcpy(dst, "abc", 0), 3u);
    EXPECT_EQ(dst[0], 'x');
    EXPECT_EQ(QVstrlcpy(dst, "abc", sizeof dst), 3u);
    EXPECT_STREQ(dst, "abc");
}

TEST(QVStrUtil, SetEdits) {
    // The explicit length keeps the terminator in the string, so copying 6 bytes also ends the
    // text in the buffer.
    const std::string in("a-b-c\0", 6);
    char buf[8];

    std::memcpy(buf, in.data(), 6);
    // Source and destination may be the same buffer.
    QVchswap(buf, buf, 5, '-', '+');
    EXPECT_STREQ(buf, "a+b+c");

    std::memset(buf, 'x', sizeof buf);
    // Dropped characters are made up for with zero bytes at the end, so exactly 5 bytes are
    // written and the sixth keeps its 'x'.
    QVchdrop(buf, C("a-b-c"), 5, '-');
    EXPECT_EQ(std::string(buf, 6), std::string("abc\0\0x", 6));

    char swap[] = "a-b_c";
    // Characters are paired by position: '-' becomes '+' and '_' becomes '.'. In the next case the
    // new set is shorter, and '_' has no partner and stays.
    QVschswap(swap, swap, 5, C("-_"), C("+."));
    EXPECT_STREQ(swap, "a+b.c");
    char shortNew[] = "a-b_c";
    QVschswap(shortNew, shortNew, 5, C("-_"), C("+"));
    EXPECT_STREQ(shortNew, "a+b_c");

    std::memset(buf, 'x', sizeof buf);
    QVschdrop(buf, C("a-b_c"), 5, C("-_"));
    EXPECT_EQ(std::string(buf, 6), std::string("abc\0\0x", 6));

    std::memset(buf, 'x', sizeof buf);
    // The literal is split because "\03" would be read as one octal escape. The 3 is kept, so the
    // copy goes by size and does not end at the zero byte.
    QVschleave(buf, C("1a2\0" "3"), 5, C("0123456789"));
    EXPECT_EQ(std::string(buf, 6), std::string("123\0\0x", 6));

    char sp[8];
    EXPECT_STREQ(QVsch2space(sp, C("a-b_c"), C("-_")), "a b c");
    EXPECT_EQ(QVchswap(nullptr, buf, 3, 'a', 'b'), nullptr);
    std::memset(buf, 'x', sizeof buf);
    QVchdrop(buf, C("abc"), -3, 'a');  // a negative size copies nothing
    EXPECT_EQ(buf[0], 'x');
}

TEST(QVStrUtil, BackwardCopies) {
    // The leading zero byte is the stop for a backward search. Without it, looking for a character
    // that does not occur would run off the front of the array.
    char text[] = "\0dir/sub/name.ext";
    char* last = text + sizeof text - 2;  // the final 't'
    EXPECT_EQ(QVstrbackfind(last, C("/")), text + 8);
    EXPECT_EQ(QVstrbackfind(last, C("#")), nullptr);

    char dst[16];
    std::memset(dst, 'x', sizeof dst);
    // Copies what follows the last '/' up to the starting character, without a terminator. When no
    // stop character is found, nothing is written.
    QVbackstpstrcpy(dst, last, C("/"));
    EXPECT_EQ(std::string(dst, 9), std::string("name.extx", 9));
    std::memset(dst, 'x', sizeof dst);
    QVbackstpstrcpy(dst, last, C("#"));
    EXPECT_EQ(dst[0], 'x');

    // Goes back to the '/' and then copies forward to the '.', adding a terminator. The variant
    // below does the same without one.
    EXPECT_STREQ(QVbackstp_stpstrcpy(dst, last, C("/"), C(".")), "name");
    std::memset(dst, 'x', sizeof dst);
    QVbackstp_stpstrpcpy(dst, last, C("/"), C("."));
    EXPECT_EQ(std::string(dst, 5), "namex");
}

// The result is the length the whole text needs, 6 for "abc-42", although only five characters and
// a terminator fit. After a shorter text the rest of the given size is zeroed.
TEST(QVStrUtil, Snprintf) {
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(QVsnprintf(buf, 6, "%s-%d", "abc", 42), 6);
    EXPECT_EQ(std::string(buf, 8), std::string("abc-4\0xx", 8));
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(QVsnprintf(buf, 6, "%d", 7), 1);
    EXPECT_EQ(std::string(buf, 8), std::string("7\0\0\0\0\0xx", 8));
    char self[16] = "ab";
    // The buffer is both destination and argument, which the standard snprintf leaves undefined.
    // It works only if the arguments are read before the buffer is overwritten.
    QVsnprintf(self, sizeof self, "%s%s", self, self);
    EXPECT_STREQ(self, "abab");
    EXPECT_EQ(QVsnprintf(buf, 0, "%s", "abc"), 3);
}

// Matches are taken from left to right without overlap, so "aaa" with "aa" replaced by "b" gives
// "ba". Inserted text is not searched again, or replacing "-" by "--" would not end. A null
// replacement deletes, and an empty search text changes nothing.
TEST(QVStrUtil, Strrep) {
    const struct {
        const char* text;
        size_t size;
        const char *from, *to, *result;
    } cases[] = {
        {"a-b-c", 16, "-", "+", "a+b+c"},     {"a-b-c", 16, "-", nullptr, "abc"},
        {"a-b-c", 16, "-", "--", "a--b--c"},  {"aaa", 16, "aa", "b", "ba"},
        {"a-b-c", 6, "-", "+++", "a+++"},     {"abc", 16, "x", "y", "abc"},
        {"abc", 16, "", "y", "abc"},          {"abc", 5, "abc", "", ""},
    };
    for (const auto& c : cases) {
        std::vector<char> s(c.size, 'x');
        std::memcpy(s.data(), c.text, std::strlen(c.text) + 1);
        EXPECT_STREQ(QVstrrep(s.data(), c.size, c.from, c.to), c.result) << c.text << " " << c.size;
        // The bytes after the result must be zero up to the end of the buffer, not just the one
        // terminator.
        for (size_t i = std::strlen(c.result); i < c.size; i++) EXPECT_EQ(s[i], '\0') << i;
    }
    // Sizes 0 and 1 leave room for no character: the text stays as it is.
    char one[1] = {'\0'};
    EXPECT_EQ(QVstrrep(one, 1, "a", "b"), one);
    EXPECT_EQ(one[0], '\0');
    char z = 'q';
    QVstrrep(&z, 0, "q", "r");
    EXPECT_EQ(z, 'q');
}

// The limit counts characters of the result, without a terminator. A pair that does not fit whole
// is dropped: in "ab'c" with 3, the doubled apostrophe would need 4 places, so "ab" remains.
TEST(QVStrUtil, EscapeApexDoublesEveryApostrophe) {
    const struct {
        const char* in;
        int maxlen;
        const char* out;
    } cases[] = {
        {"O'Brien", 19, "O''Brien"},
        {"a''b", 19, "a''''b"},
        {"x'' OR 1=1 --", 30, "x'''' OR 1=1 --"},
        {"'", 19, "''"},
        {"plain", 19, "plain"},
        // Cut at maxlen: never an odd run of apostrophes at the end.
        {"ab'c", 3, "ab"},
        {"a'b", 3, "a''"},
        {"a''b", 4, "a''"},
        {"a'''", 5, "a''''"},
        {"'", 1, ""},
    };
    for (const auto& c : cases) {
        // The zeroed bytes beyond the limit end the text when the result fills all of it.
        std::vector<char> buf(40, '\0');
        std::memcpy(buf.data(), c.in, std::strlen(c.in));
        EXPECT_STREQ(QVEscapeApex(buf.data(), c.maxlen), c.out) << c.in << " " << c.maxlen;
        // Counts the apostrophes at the end of the result. An odd run would mean that a pair was
        // cut in half.
        size_t run = 0;
        for (size_t i = std::strlen(buf.data()); i > 0 && buf[i - 1] == '\''; i--) run++;
        EXPECT_EQ(run % 2, 0u) << c.in;
    }
    char untouched[] = "a'b";
    EXPECT_STREQ(QVEscapeApex(untouched, 0), "a'b");
    EXPECT_STREQ(QVEscapeApex(untouched, -4), "a'b");
}

TEST(QVStrUtil, EscapeApexReadsAndWritesOnlyMaxlenBytes) {
    // Exactly maxlen bytes and no terminator: the result fills them without writing past.
    std::vector<char> buf = {'a', '\'', 'b', 'c'};
    // Doubling the apostrophe pushes the 'c' out, and the four bytes are then full.
    QVEscapeApex(buf.data(), 4);
    EXPECT_EQ(std::string(buf.data(), 4), "a''b");
}

// Each tag starts a new line, indented by one tab per open element, and the output begins with a
// line break. An element that holds only text or nothing stays on one line with its closing tag.
// Declarations, comments and self-closing tags do not deepen the indent.
TEST(QVStrUtil, BeautifyFlatXML) {
    const struct {
        const char *in, *out;
    } cases[] = {
        {"no tags here", "no tags here"},
        {"<a><b>x</b><c/></a>", "\n<a>\n\t<b>x</b>\n\t<c/>\n</a>"},
        {"<a>text<b/></a>", "\n<a>\n\ttext\n\t<b/>\n</a>"},
        {"<a></a>", "\n<a></a>"},
        {"<?xml version=\"1.0\"?><a><b/></a>", "\n<?xml version=\"1.0\"?>\n<a>\n\t<b/>\n</a>"},
        {"<a><!-- c --><b>1</b></a>", "\n<a>\n\t<!-- c -->\n\t<b>1</b>\n</a>"},
        {"<a><b><c>1</c></b></a>", "\n<a>\n\t<b>\n\t\t<c>1</c>\n\t</b>\n</a>"},
    };
    for (const auto& c : cases) {
        // The function is given no output size, so the caller must allow for the added line breaks
        // and tabs.
        std::vector<char> out(std::strlen(c.in) * 4 + 16, 'x');
        QVbeautifyFlatXML(out.data(), c.in);
        EXPECT_STREQ(out.data(), c.out) << c.in;
    }
}

TEST(QVStrUtil, BeautifyComparesLongTagNamesWhole) {
    // Names beyond 255 characters are compared whole, without a fixed work buffer.
    const std::string name(300, 'n');
    const std::string in = "<" + name + "></" + name + ">";
    std::vector<char> out(in.size() * 2 + 16);
    QVbeautifyFlatXML(out.data(), in.c_str());
    EXPECT_EQ(std::string(out.data()), "\n" + in);
    // The names have the same length and differ only in the last character. A comparison that
    // stopped early would take them for a pair and keep both tags on one line.
    const std::string other = "<" + name + "></" + std::string(299, 'n') + "m>";
    QVbeautifyFlatXML(out.data(), other.c_str());
    EXPECT_EQ(std::string(out.data()), "\n<" + name + ">\n</" + std::string(299, 'n') + "m>");
}

}  // namespace

// Text building helpers: a bounded formatter, substring replacement, apostrophe escaping for SQL
// literals and an indenter for one-line XML text.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "QVUtil.h"
#include "QVUtilInternal.h"

namespace {

// The text with every occurrence of from replaced by to; false when memory runs out.
// An empty from matches nothing.
bool ReplaceAll(std::string_view text, std::string_view from, std::string_view to, std::string& out) {
    try {
        if (from.empty()) {
            out.assign(text);
            return true;
        }
        size_t pos = 0;
        for (size_t hit; (hit = text.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
            out.append(text.substr(pos, hit - pos));
            out.append(to);
        }
        out.append(text.substr(pos));
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

void InsertLineBreak(std::string& t, size_t at, int depth, size_t& pos) {
    std::string ins(1, '\n');
    ins.append(depth > 0 ? static_cast<size_t>(depth) : 0, '\t');
    t.insert(at, ins);
    if (at <= pos) pos += ins.size();
}

// Whether the closing tag's name equals the characters that end the tag just before it.
bool ClosesTagJustBefore(const std::string& t, size_t pos) {
    const size_t nameStart = pos + 2;
    size_t nameEnd = t.find('>', nameStart);
    if (nameEnd == std::string::npos) nameEnd = t.size();
    const size_t len = nameEnd - nameStart;
    const size_t prevEnd = pos - 1;  // the '>' of the tag before
    return prevEnd >= len && t.compare(prevEnd - len, len, t, nameStart, len) == 0;
}

// The nearest '>', newline or tab before pos, as a backward search that stops at the start.
size_t LineStartBefore(const std::string& t, size_t pos) {
    for (size_t q = pos; q-- > 0;)
        if (t[q] == '>' || t[q] == '\n' || t[q] == '\t') return q;
    return std::string::npos;
}

}  // namespace

extern "C" {

int QVsnprintf(char* str, size_t size, const char* format, ...) {
    if (size == SIZE_MAX) return 0;  // no room for the work area's extra byte
    // A separate work area lets str be one of the arguments.
    char* work = static_cast<char*>(std::calloc(size + 1, 1));
    if (work == nullptr) return 0;
    va_list args;
    va_start(args, format);
    const int len = std::vsnprintf(work, size, format, args);
    va_end(args);
    std::memcpy(str, work, size);
    std::free(work);
    return len;
}

char* QVstrrep(char* s, size_t s_size, const char* s1, const char* s2) {
    // Room for no character: nothing to replace.
    if (s == nullptr || s1 == nullptr || s_size < 2) return s;
    std::string out;
    if (!ReplaceAll(std::string_view(s, strnlen(s, s_size)), s1, s2 == nullptr ? "" : s2, out)) return s;
    // Every partial result was formatted within s_size - 1 bytes, so the text keeps s_size - 2.
    const size_t keep = std::min(out.size(), s_size - 2);
    std::memcpy(s, out.data(), keep);
    std::memset(s + keep, 0, s_size - keep);
    return s;
}

char* QVEscapeApex(char* string, int maxlen) {
    if (string == nullptr || maxlen <= 0) return string;
    const size_t limit = static_cast<size_t>(maxlen);
    std::string work;
    try {
        work.reserve(2 * limit);
    } catch (const std::bad_alloc&) {
        return string;
    }
    // Every apostrophe is doubled, those already in pairs too: each one of the input must stay a
    // literal character, or a doubled pair in the input would end the SQL literal.
    for (size_t i = 0; i < limit && string[i] != '\0'; i++) {
        if (string[i] == '\'') work.push_back('\'');
        work.push_back(string[i]);
    }
    const size_t keep = std::min(work.size(), limit);
    std::memcpy(string, work.data(), keep);
    std::memset(string + keep, 0, limit - keep);
    // A cut that splits a doubled apostrophe leaves an odd run at the end: drop its last one.
    size_t run = 0;
    while (run < keep && string[keep - 1 - run] == '\'') run++;
    if (run % 2 == 1) string[keep - 1] = '\0';
    return string;
}

void QVbeautifyFlatXML(char* beautifulXML, const char* xmlflat) {
    if (beautifulXML == nullptr || xmlflat == nullptr) return;
    std::string t = xmlflat;
    int depth = 0;
    for (size_t pos = t.find('<'); pos != std::string::npos; pos = t.find('<', pos + 1)) {
        const char next = pos + 1 < t.size() ? t[pos + 1] : '\0';
        const bool afterTag = pos > 0 && t[pos - 1] == '>';
        if (next == '/') {
            depth--;
            // A closing tag right after its own opening tag (<a></a>) stays on that line; after
            // another tag it takes a line of its own.
            if (afterTag && !ClosesTagJustBefore(t, pos)) {
                if (pos >= 2 && t[pos - 2] == '/' && depth >= 1) depth--;
                InsertLineBreak(t, pos, depth, pos);
            }
        } else if (next == '?' || next == '!') {
            InsertLineBreak(t, pos, afterTag ? depth : 0, pos);
        } else {
            if (pos > 0 && !afterTag) {
                // Text before the tag goes on a line of its own.
                const size_t q = LineStartBefore(t, pos);
                if (q != std::string::npos) InsertLineBreak(t, q + 1, depth, pos);
            }
            if (pos >= 2 && t[pos - 2] == '/' && t[pos - 1] == '>') depth--;
            InsertLineBreak(t, pos, depth, pos);
            depth++;
        }
    }
    std::memcpy(beautifulXML, t.c_str(), t.size() + 1);
}

}  // extern "C"

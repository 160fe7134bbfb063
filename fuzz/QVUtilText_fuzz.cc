// Feeds arbitrary text to the utilities that walk text: the XML indenter, apostrophe escaping,
// replacement, bounded copies, tokenisers and the fixed-position date and time parsers. Each
// input sits in a heap block of its exact size, so that any read or write outside it is caught;
// the indenter may only add newlines and tabs, and escaping only doubles apostrophes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "QVUtil.h"

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

std::string Without(const char* s, const char* drop) {
    std::string out;
    for (; *s != '\0'; s++)
        if (std::strchr(drop, *s) == nullptr) out += *s;
    return out;
}

std::vector<char> Text(const uint8_t* data, size_t size) {
    std::vector<char> t(data, data + size);
    t.push_back('\0');
    return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 512) return 0;
    const std::vector<char> input = Text(data, size);
    const char* text = input.data();
    const size_t len = std::strlen(text);

    // Indenter: one newline and at most depth tabs for each tag, and one more line for text.
    std::vector<char> pretty(2 * (len + 2) * (len + 2));
    QVbeautifyFlatXML(pretty.data(), text);
    Check(Without(pretty.data(), "\n\t") == Without(text, "\n\t"));

    // Escaping: halving the apostrophe pairs gives back a prefix of the input.
    for (int maxlen : {1, 2, 3, static_cast<int>(len / 2) + 1, static_cast<int>(len) + 1}) {
        if (static_cast<size_t>(maxlen) > input.size()) continue;  // the text holds maxlen bytes
        std::vector<char> s(input);
        QVEscapeApex(s.data(), maxlen);
        std::string out(s.data(), strnlen(s.data(), static_cast<size_t>(maxlen)));
        size_t run = 0;
        for (size_t i = out.size(); i > 0 && out[i - 1] == '\''; i--) run++;
        Check(run % 2 == 0);
        std::string halved;
        for (size_t i = 0; i < out.size(); i++) {
            halved += out[i];
            if (out[i] == '\'') i++;
        }
        Check(std::string(text).compare(0, halved.size(), halved) == 0);
    }

    // Replacement of the first two bytes by the last one, in several buffer sizes.
    const std::string from(text, std::min<size_t>(len, 2)), to(len > 0 ? text + len - 1 : "");
    for (size_t s_size : {size_t{0}, size_t{1}, size_t{2}, len + 1, 2 * len + 2}) {
        std::vector<char> s(std::max<size_t>(s_size, 1), '\0');
        std::memcpy(s.data(), text, std::min(len, s.size() - 1));
        QVstrrep(s.data(), s_size, from.c_str(), to.c_str());
        if (s_size >= 2) Check(std::strlen(s.data()) <= s_size - 2);
    }

    // Bounded copies into exactly sized buffers.
    for (size_t dst_size : {size_t{1}, size_t{2}, size_t{3}, size_t{4}, len + 1}) {
        std::vector<char> dst(dst_size);
        QV3dotstrncpy(dst.data(), dst_size, text, len + 1);
        Check(std::strlen(dst.data()) < dst_size);
    }

    // Tokenisers over copies.
    std::vector<char> t1(input), t2(input);
    char* last = nullptr;
    char delim[] = ",; ";
    for (char* f = QVStrTok_r(t1.data(), delim, &last); f != nullptr; f = QVStrTok_r(nullptr, delim, &last)) Check(*f != '\0');
    last = nullptr;
    for (char* f = QVEmptyStrTok_r(t2.data(), delim, &last); f != nullptr; f = QVEmptyStrTok_r(nullptr, delim, &last)) {
    }

    // Parsers read nothing past the terminator.
    std::vector<char> p(input);
    (void)QV_sHHcMM2MTime(p.data());
    (void)QV_sHHcMMcSS2MTime(p.data());
    (void)QV_sHHMMSS2MTime(p.data());
    (void)QV_sDDcMMcYYYY2LDate(p.data());
    (void)QV_sMMcDDcYYYY2LDate(p.data());
    (void)QV_sYYYYcMMcDD2LDate(p.data());
    (void)QV_sYYYYMM2LDate(p.data());
    (void)QV_sYYYYMMDD2LDate(p.data());
    (void)QV_sYYYYMMDDHHMMSSsss2MTime(p.data());
    (void)QV_sYYYYMMDDHHMMSSsss2LDate(p.data());
    return 0;
}

// Every setting the engine reads from its argument vector is listed, with its default, in the
// header a host author reads (beside GCParamsManagement).
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

// The option names of `Option("-name"` and `Option(word, "-name"` in a source. Scanned by hand:
// std::regex drew a false warning from GCC 12 at -O1, which fails a build with warnings as errors.
void OptionsRead(const std::string& text, std::set<std::string>* out) {
    const auto isWord = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    for (size_t at = text.find("Option("); at != std::string::npos; at = text.find("Option(", at + 1)) {
        size_t i = at + 7;
        if (i < text.size() && text[i] != '"') {  // an optional first argument, a word
            while (i < text.size() && isWord(text[i])) ++i;
            if (text.compare(i, 2, ", ") != 0) continue;
            i += 2;
        }
        if (text.compare(i, 2, "\"-") != 0) continue;
        size_t end = i + 2;
        while (end < text.size() && std::isalpha(static_cast<unsigned char>(text[end]))) ++end;
        if (end == i + 2 || end >= text.size() || text[end] != '"') continue;
        out->insert(text.substr(i + 1, end - i - 1));
    }
}

// Whether name stands in text as a word of its own: after a start, blank, comma or parenthesis
// and before an end, blank, comma or parenthesis.
bool Listed(const std::string& text, const std::string& name) {
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
        const size_t end = at + name.size();
        const bool before = at == 0 || std::string(" ,(").find(text[at - 1]) != std::string::npos;
        const bool after = end == text.size() || std::string(" ,)").find(text[end]) != std::string::npos;
        if (before && after) return true;
    }
    return false;
}

std::string Read(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(EngineSettings, EveryOptionReadIsListedInTheHeader) {
    const std::filesystem::path root = QV_SOURCE_DIR;
    std::set<std::string> read;
    for (const char* dir : {"src/hipx", "src/hipxfilter"})
        for (const auto& f : std::filesystem::directory_iterator(root / dir)) {
            if (f.path().extension() != ".cc") continue;
            const std::string text = Read(f.path());
            OptionsRead(text, &read);
        }
    EXPECT_GE(read.size(), 20u) << "the options were not found where the engine reads them";
    const std::string header = Read(root / "include/GCEngine.h");
    const size_t listed = header.find("GCParamsManagement");
    ASSERT_NE(listed, std::string::npos);
    const size_t from = header.rfind("/*", listed);
    const std::string near = header.substr(from, listed - from);
    for (const std::string& o : read) {
        EXPECT_TRUE(Listed(near, o)) << o << " is read but not listed beside GCParamsManagement";
    }
}

}  // namespace

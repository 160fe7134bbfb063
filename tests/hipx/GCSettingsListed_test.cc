// Every setting the engine reads from its argument vector is listed, with its default, in the
// header a host author reads (beside GCParamsManagement).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

std::string Read(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(EngineSettings, EveryOptionReadIsListedInTheHeader) {
    const std::filesystem::path root = QV_SOURCE_DIR;
    const std::regex option(R"re(Option\((?:\w+, )?"(-[a-zA-Z]+)")re");
    std::set<std::string> read;
    for (const char* dir : {"src/hipx", "src/hipxfilter"})
        for (const auto& f : std::filesystem::directory_iterator(root / dir)) {
            if (f.path().extension() != ".cc") continue;
            const std::string text = Read(f.path());
            for (std::sregex_iterator m(text.begin(), text.end(), option), end; m != end; ++m) read.insert((*m)[1]);
        }
    EXPECT_GE(read.size(), 20u) << "the options were not found where the engine reads them";
    const std::string header = Read(root / "include/GCEngine.h");
    const size_t listed = header.find("GCParamsManagement");
    ASSERT_NE(listed, std::string::npos);
    const size_t from = header.rfind("/*", listed);
    const std::string near = header.substr(from, listed - from);
    for (const std::string& o : read) {
        const std::regex word("(^|[ ,(])" + o + "([ ,)]|$)");
        EXPECT_TRUE(std::regex_search(near, word)) << o << " is read but not listed beside GCParamsManagement";
    }
}

}  // namespace

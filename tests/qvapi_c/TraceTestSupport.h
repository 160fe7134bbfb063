// What the trace tests share: a fresh working directory per test (the trace writes LOGS below
// the current directory), a host trace callback that keeps what it receives, a settable clock
// for GetTimeDate, and file helpers.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QVApiInt.h"

namespace qvtracetest {

// What the host callback received.
struct HostLine {
    long event;
    std::string text;
};

inline std::mutex& HostLock() {
    static std::mutex m;
    return m;
}
inline std::vector<HostLine>& HostLines() {
    static std::vector<HostLine> lines;
    return lines;
}
inline void HostProc(long event, char* text) {
    std::lock_guard<std::mutex> guard(HostLock());
    HostLines().push_back({event, text != nullptr ? text : "(null)"});
}
inline std::vector<HostLine> TakeHostLines() {
    std::lock_guard<std::mutex> guard(HostLock());
    std::vector<HostLine> out;
    out.swap(HostLines());
    return out;
}
inline bool HostGot(const std::string& text) {
    std::lock_guard<std::mutex> guard(HostLock());
    for (const HostLine& l : HostLines())
        if (l.text == text) return true;
    return false;
}

// The seam clock: GetTimeDate answers these values while it is installed.
struct SeamTime {
    std::atomic<int> y{2024}, mt{3}, d{5}, h{9}, m{7}, s{3}, ms{45};
};
inline SeamTime& Clock() {
    static SeamTime t;
    return t;
}
inline void SeamProc(int* h, int* m, long* s, int* ms, int* y, int* mt, int* d) {
    SeamTime& t = Clock();
    *h = t.h;
    *m = t.m;
    *s = t.s;
    *ms = t.ms;
    *y = t.y;
    *mt = t.mt;
    *d = t.d;
}
inline void SetDay(int y, int mt, int d) {
    Clock().y = y;
    Clock().mt = mt;
    Clock().d = d;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}
inline void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}
inline bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}
inline std::vector<std::string> ListDir(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}
inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// Each test runs in a directory of its own, with the seam clock installed and the host callback
// emptied.
class TraceDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        char* cwd = getcwd(nullptr, 0);
        home_ = cwd;
        std::free(cwd);
        std::string pattern = std::filesystem::temp_directory_path().string() + "/qvtraceXXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        ASSERT_NE(mkdtemp(buf.data()), nullptr);
        dir_ = buf.data();
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        QVSetTimeDateProc(SeamProc);
        TakeHostLines();
    }
    void TearDown() override {
        CloseAllTraceFiles();
        QVSetTimeDateProc(nullptr);
        EXPECT_EQ(chdir(home_.c_str()), 0);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string home_, dir_;
};

}  // namespace qvtracetest

// Every trace test program runs in a fresh mkdtemp directory of its own, so that trace files
// and "hashlog.conf" never land in the source or build tree; helpers to read what was written.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace tftest {

class WorkDir : public ::testing::Environment {
public:
    void SetUp() override {
        home_ = std::filesystem::current_path();
        char pattern[] = "/tmp/tftraceXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        std::filesystem::current_path(dir_);
    }
    void TearDown() override {
        std::filesystem::current_path(home_);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::filesystem::path dir_, home_;
};

inline WorkDir* const gWorkDir =
    static_cast<WorkDir*>(::testing::AddGlobalTestEnvironment(new WorkDir));

inline std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void Write(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The lines of a file, each with its new line.
inline std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> lines;
    const std::string text = Read(path);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}

// The time stamp of a line: HH:MM:SS.mmm|
inline const std::string kStamp = R"(([01]\d|2[0-3]):[0-5]\d:[0-5]\d\.\d{3}\|)";

inline bool Stamped(const std::string& line, const std::string& rest) {
    return std::regex_match(line, std::regex(kStamp + rest));
}

// Escapes a literal text for a regex.
inline std::string Literal(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

}  // namespace tftest

// A fresh mkdtemp directory per test, the layer set up with the C allocator, and the
// current directory put back afterwards.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <string>

#include "DL.h"

inline void* DLTestMalloc(unsigned long size) { return std::malloc(size); }

// The process's open descriptors: the layer holds none once a call or stream has ended.
inline long OpenDescriptors() {
    long n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

class DLTestDir : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_EQ(DLInit(DLTestMalloc, std::free), 0);
        char pattern[] = "/tmp/dltestXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        cwd_ = std::filesystem::current_path();
    }
    void TearDown() override {
        std::filesystem::current_path(cwd_);
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
        DLShutDown();
    }
    std::string At(const std::string& relative) const { return root_ + "/" + relative; }
    static void Write(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string root_;
    std::filesystem::path cwd_;
};

// A temporary working directory for the benchmarks that write files, made on first use and
// removed, with the old working directory restored, when the program ends.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace qvbench {

struct TempDir {
    explicit TempDir(const char* prefix) {
        std::string pattern = std::string("/tmp/") + prefix + "XXXXXX";
        path = mkdtemp(pattern.data());
        home = std::filesystem::current_path();
        std::filesystem::current_path(path);
    }
    ~TempDir() {
        std::filesystem::current_path(home);
        std::filesystem::remove_all(path);
    }
    std::string path;
    std::filesystem::path home;
};

}  // namespace qvbench

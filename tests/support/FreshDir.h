// A fresh private directory for a test, removed with everything in it when the object goes.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

namespace qvtest {

class FreshDir {
public:
    explicit FreshDir(const char* prefix = "qvtest") {
#if defined(_WIN32)
        // No mkdtemp there: a fresh name under the system's temporary directory.
        std::error_code ec;
        const auto base = std::filesystem::temp_directory_path(ec);
        std::random_device rd;
        for (int i = 0; i < 100 && path_.empty() && !ec; ++i) {
            const auto p = base / (prefix + std::to_string(rd()));
            if (std::filesystem::create_directory(p, ec)) path_ = p.string();
        }
#else
        std::string tmpl = std::string("/tmp/") + prefix + "XXXXXX";
        if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
#endif
    }
    ~FreshDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    FreshDir(const FreshDir&) = delete;
    FreshDir& operator=(const FreshDir&) = delete;
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

}  // namespace qvtest

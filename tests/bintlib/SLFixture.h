// Helpers of the application log's tests: the day's file name as the log builds it, the lines
// of a file, and a registered module whose dictionary holds the small test classes.
#pragma once

#include <ctime>
#include <fstream>
#include <sstream>

#include "BTFixture.h"
#include "ModuleManager.h"
#include "SmartLog.h"

namespace sltest {

using bttest::C;

inline std::string DayFile(const std::string& dir, const std::string& file) {
    const time_t now = std::time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char name[512];
    std::snprintf(name, sizeof name, "%s/%s_%02d-%02d.%02d.log", dir.c_str(), file.c_str(), local.tm_mday,
                  local.tm_mon + 1, local.tm_year % 100);
    return name;
}

inline std::vector<std::string> Lines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) {
#if defined(_WIN32)
        // A file opened in text mode (the default "a") ends its lines with CR LF there.
        if (!l.empty() && l.back() == '\r') l.pop_back();
#endif
        out.push_back(l);
    }
    return out;
}

// Module kModule ("LogTarget") owns the small dictionary; kCaller ("LogCaller") calls it.
constexpr long kModule = 61, kCaller = 62;

inline SkeletonPtr RegisterModules() {
    static SkeletonPtr sk = nullptr;
    if (sk != nullptr) return sk;
    MLInit();
    sk = bttest::SmallDictionary();
    static SkeletonPtr none = nullptr;
    MLRegister(kModule, C("LogTarget"), &sk, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, ML_REG_SYNCRO);
    MLRegister(kCaller, C("LogCaller"), &none, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, ML_REG_SYNCRO);
    return sk;
}

inline bttest::LoginRec Login() {
    bttest::LoginRec l{};
    std::strcpy(l.UserName, "trader");
    std::strcpy(l.Password, "s3cret");
    l.Attempts = 3;
    return l;
}

}  // namespace sltest

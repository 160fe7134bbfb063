// Version registry under concurrent registration: no banner is stored twice, none is
// lost while slots remain, and the table keeps its null end when it fills up.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "LVersion.h"

namespace {

TEST(LVRegisterThreads, ConcurrentRegistrationsKeepEachTextOnce) {
    constexpr int kThreads = 8;
    constexpr int kShared = 30;  // texts that every thread registers, each from its own copy
    constexpr int kOwn = 10;     // texts only one thread registers

    std::vector<std::vector<std::string>> copies(kThreads);
    std::set<std::string> shared;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kShared; ++i)
            copies[t].push_back("#@Drox Spa:-)@#-LIB.S" + std::to_string(i) + ".V.1.0.0.Develop.0.Date.01/01/2020");
    }
    for (const std::string& s : copies[0]) shared.insert(s);

    auto registerAll = [&](int phase) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (std::string& text : copies[static_cast<size_t>(t)]) {
                    if (phase == 0 || text.find(".O") != std::string::npos) LVRegister(text.data());
                }
            });
        }
        for (std::thread& th : threads) th.join();
    };

    registerAll(0);
    char** table = LVRegister(nullptr);
    std::set<std::string> held;
    int count = 0;
    for (char** p = table; *p != nullptr; ++p, ++count) held.insert(*p);
    EXPECT_EQ(count, 1 + kShared);
    EXPECT_EQ(held.size(), static_cast<size_t>(count));
    for (const std::string& s : shared) EXPECT_EQ(held.count(s), 1U) << s;

    // 80 more distinct texts for the 33 free slots: exactly those slots fill.
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kOwn; ++i) {
            copies[static_cast<size_t>(t)].push_back("#@Drox Spa:-)@#-LIB.O" + std::to_string(t) + "_" +
                                                     std::to_string(i) + ".V.1.0.0.Develop.0.Date.01/01/2020");
        }
    }
    registerAll(1);
    held.clear();
    count = 0;
    for (char** p = table; *p != nullptr; ++p, ++count) held.insert(*p);
    EXPECT_EQ(count, LV_MAX_BANNERS);
    EXPECT_EQ(held.size(), static_cast<size_t>(LV_MAX_BANNERS));
    EXPECT_EQ(table[LV_MAX_BANNERS], nullptr);
}

}  // namespace

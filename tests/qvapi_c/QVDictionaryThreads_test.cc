// Class lookups of the API dictionary from four host threads while the pump thread looks up too:
// every answer is the right class, and the shared one-entry cache is never torn.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "QVApi.h"
#include "QVApiInternal.h"

namespace {

TEST(QVDictionaryThreads, FourThreadsLookUpWhileThePumpThreadDoes) {
    std::string text;
    for (int i = 0; i < 40; i++)
        text += "STRUCT TC" + std::to_string(i) + " " + std::to_string(9000 + i) + "\n  INT v\nENDSTRUCT\n";
    ParseErrorRec err{};
    SkeletonPtr sk = QVParseD(text.data(), 1, nullptr, nullptr, &err);
    ASSERT_NE(sk, nullptr) << err.error;
    SKSetPersFindObj(QVAPI_TS_SKFindObj);
    std::atomic<long> wrong{0};
    auto lookups = [&](int seed) {
        for (int n = 0; n < 20000; n++) {
            // Runs of one class (cache hits) mixed with changes of class (misses).
            const long id = 9000 + ((n / 3 + seed * 7) % 40);
            ObjPtr o = SKFindObj(sk, nullptr, id);
            if (o == nullptr || o->TypeID != id) wrong++;
        }
    };
    std::vector<std::thread> hosts;
    for (int t = 1; t <= 4; t++) hosts.emplace_back(lookups, t);
    lookups(0);
    for (std::thread& t : hosts) t.join();
    EXPECT_EQ(wrong.load(), 0);
    SKSetPersFindObj(nullptr);
    _SKDestroySkeleton(sk);
}

}  // namespace

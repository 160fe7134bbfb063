// Process-wide state of the utilities driven from several threads: the once-only local offset,
// the trace procedure swapped while lines are traced, and the arithmetic conversions. (The local
// conversions go through the C library's mktime/localtime_r, whose zone lock lies inside the C
// library where the thread sanitizer cannot see it, so they are left out here.)
#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <thread>
#include <vector>

#include "QVTime64.h"
#include "QVUtil.h"
#include "QVUtilTrace.h"

namespace {

char* C(const char* s) {
    return const_cast<char*>(s);
}

std::atomic<int> gLines{0};

int Count(TFHandle, char*, TFErrorType, unsigned int, char*, va_list) {
    gLines++;
    return 0;
}

TEST(QVUtilThreads, LocalOffsetComputedOnceForAll) {
    std::vector<int> seen(8, -100);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++) threads.emplace_back([&seen, i] { seen[i] = QVgetLocalUTC_offset(nullptr); });
    for (auto& t : threads) t.join();
    for (int v : seen) EXPECT_EQ(v, seen[0]);
}

TEST(QVUtilThreads, TraceProcedureSwappedWhileTracing) {
    gLines = 0;
    std::atomic<bool> stop{false};
    std::thread swapper([&stop] {
        while (!stop) {
            QVUtilSetTraceProc(&Count);
            QVUtilSetTraceProc(nullptr);
        }
        QVUtilSetTraceProc(&Count);
    });
    std::vector<std::thread> tracers;
    for (int i = 0; i < 2; i++)
        tracers.emplace_back([] {
            char isin[13];
            for (int n = 0; n < 2000; n++) QVsComputeISINCode(isin, C("USA"), C("1"));
        });
    for (auto& t : tracers) t.join();
    stop = true;
    swapper.join();
    char isin[13];
    const int before = gLines;
    QVsComputeISINCode(isin, C("USA"), C("1"));
    EXPECT_EQ(gLines, before + 1);
    QVUtilSetTraceProc(nullptr);
}

TEST(QVUtilThreads, ReentrantConversionsInParallel) {
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int i = 0; i < 4; i++)
        threads.emplace_back([&mismatches, i] {
            for (QVTime64_T t = -40000000000LL + i; t < 40000000000LL; t += 7919LL * 100003) {
                struct tm out;
                if (QV_gmtime64_r(&t, &out) == nullptr || QV_timegm64(&out) != t) mismatches++;
                const int days = static_cast<int>(t % 100000);
                if (QVfastDiffLDates(QVfastAddLDateDays(20240101, days), 20240101) != static_cast<unsigned long>(days))
                    mismatches++;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches, 0);
}

}  // namespace

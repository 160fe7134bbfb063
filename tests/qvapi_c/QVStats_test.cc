// Timing statistics with the monotonic clock replaced: when the per-minute lines are written and
// what they report. The clock is process-wide: the cases run in order in one program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "GatewayStub.h"
#include "QVApi.h"
#include "QVApiInternal.h"
#include "QVStats.h"

namespace {

std::vector<std::string> gLines;
void Collect(long, char* text) { gLines.emplace_back(text); }
std::vector<std::string> Stats() {
    std::vector<std::string> out;
    for (const std::string& l : gLines)
        if (l.find("QVAPI-STATS") != std::string::npos) out.push_back(l);
    return out;
}

qv_tim_t gNow = 0;
qv_tim_t gStep = 0;  // added at each read of the clock
qv_tim_t Clock() {
    const qv_tim_t t = gNow;
    gNow += gStep;
    return t;
}

std::string Field(const char* name, long long v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s ={% 14lld}", name, v);
    return buf;
}

TEST(QVStats, LinesComeOnceAMinuteWithZeroFiguresForEmptyStatistics) {
    QVSetMonotonicClock(Clock);
    ASSERT_EQ(QVInitExt(Collect, nullptr), 0);
    OP_BLev.store(QVLevel_Warning);
    gNow = 59500000000ULL;
    QVRun();  // before the start: measured all the same
    EXPECT_TRUE(Stats().empty());
    gNow = 60000000000ULL;
    QVRun();
    const std::vector<std::string> lines = Stats();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("QVRun "), std::string::npos);
    EXPECT_NE(lines[0].find("Num ={         2}"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("TxClbk "), std::string::npos);
    EXPECT_NE(lines[1].find(Field("Min", 0)), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("MaxTime ={0}"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("SbsNtfyClbk "), std::string::npos);
    // The next minute counts from the report.
    gLines.clear();
    gNow = 119000000000ULL;
    QVRun();
    EXPECT_TRUE(Stats().empty());
}

TEST(QVStats, SlowPassesReportTheirRealMinimum) {
    gLines.clear();
    gNow = 200000000000ULL;
    QVRun();  // starts a new minute
    gLines.clear();
    gStep = 2000000000ULL;  // every read of the clock is two seconds after the previous one
    for (int i = 0; i < 40 && Stats().empty(); i++) QVRun();
    gStep = 0;
    const std::vector<std::string> lines = Stats();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find(Field("Min", 2000000000LL)), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(Field("Max", 2000000000LL)), std::string::npos) << lines[0];
    QVSetMonotonicClock(nullptr);
}

TEST(QVStats, CallbackStatisticsAverageTheirSamples) {
    gLines.clear();
    QVSetMonotonicClock(Clock);
    gNow = 400000000000ULL;
    QVRun();
    gLines.clear();
    tx_min_max_avg_upd(10);
    tx_min_max_avg_upd(30);
    ntfy_min_max_avg_upd(5);
    gNow += 60000000000ULL;
    QVRun();
    const std::vector<std::string> lines = Stats();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[1].find(Field("Min", 10) + ", " + Field("Max", 30) + ", " + Field("Ave", 20)), std::string::npos)
        << lines[1];
    EXPECT_NE(lines[2].find(Field("Tot", 5)), std::string::npos) << lines[2];
    QVSetMonotonicClock(nullptr);
}

// Callbacks are timed by a cheaper counter where there is one, once QVRun passes have measured
// its rate over a second: what it gives is still nanoseconds of the monotonic clock. Each
// callback here spins for 2 ms of that clock; the least of a few figures leaves out whatever
// else the machine did meanwhile.
qv_tim_t MonotonicNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<qv_tim_t>(ts.tv_sec) * 1000000000ULL + static_cast<qv_tim_t>(ts.tv_nsec);
}

void Spin(qv_tim_t ns) {
    const qv_tim_t from = MonotonicNow();
    while (MonotonicNow() - from < ns) {
    }
}

qv_tim_t LeastOfSpins(qv_tim_t ns, bool* ticks) {
    qv_tim_t least = INT64_MAX;
    for (int i = 0; i < 5; i++) {
        const CallbackTimer timer = TIM_CALLBACK_START();
        *ticks = timer.ticks;
        Spin(ns);
        least = std::min(least, TIM_CALLBACK_END(timer));
    }
    return least;
}

TEST(QVStats, CallbackFiguresAreNanosecondsOfTheMonotonicClock) {
    QVSetMonotonicClock(nullptr);
    TIM_InitTimers();
    constexpr qv_tim_t kSpin = 2000000;
    bool ticks = true;
    qv_tim_t least = LeastOfSpins(kSpin, &ticks);
    EXPECT_FALSE(ticks) << "the counter's rate is not known yet";
    EXPECT_GE(least, kSpin);
    EXPECT_LE(least, kSpin + kSpin / 4);
    // Passes for a little over a second give the counter its rate, where there is a counter.
    const qv_tim_t start = MonotonicNow();
    while (MonotonicNow() - start < 1300000000ULL) {
        QVRun();
        Spin(1000000);
    }
    least = LeastOfSpins(kSpin, &ticks);
    EXPECT_GE(least, kSpin - kSpin / 200) << (ticks ? "counter" : "clock");
    EXPECT_LE(least, kSpin + kSpin / 4) << (ticks ? "counter" : "clock");
    if (!ticks) std::printf("no constant-rate counter here: callbacks timed by the clock\n");
    // With a test clock the callbacks are timed by it.
    QVSetMonotonicClock(Clock);
    gStep = 7;
    const CallbackTimer timer = TIM_CALLBACK_START();
    EXPECT_FALSE(timer.ticks);
    EXPECT_EQ(TIM_CALLBACK_END(timer), 7);
    gStep = 0;
    QVSetMonotonicClock(nullptr);
}

}  // namespace

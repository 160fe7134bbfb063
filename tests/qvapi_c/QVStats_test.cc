// Timing statistics with the monotonic clock replaced: when the per-minute lines are written and
// what they report. The clock is process-wide: the cases run in order in one program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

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
    gTxStat.clock.Add(10);
    gTxStat.clock.Add(30);
    gNtfyStat.clock.Add(5);
    gNow += 60000000000ULL;
    QVRun();
    const std::vector<std::string> lines = Stats();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[1].find(Field("Min", 10) + ", " + Field("Max", 30) + ", " + Field("Ave", 20)), std::string::npos)
        << lines[1];
    EXPECT_NE(lines[2].find(Field("Tot", 5)), std::string::npos) << lines[2];
    QVSetMonotonicClock(nullptr);
}

// Callbacks are timed by a cheaper counter where there is one, from the first callback on: its
// figures are turned into nanoseconds of the monotonic clock when the minute's line is written, by
// its rate measured since initialisation. Each callback here spins for 2 ms of that clock; the
// least of a few figures leaves out whatever else the machine did meanwhile.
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

bool ConstantRateCounter() {
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __get_cpuid(0x80000007, &a, &b, &c, &d) != 0 && (d & (1U << 8)) != 0;
#else
    return false;
#endif
}

// Times `n` callbacks of `ns` each into the notify statistics; false when one was timed by the
// clock.
bool SpinCallbacks(int n, qv_tim_t ns) {
    bool ticks = true;
    for (int i = 0; i < n; i++) {
        TIM_CALLBACK(gNtfyStat, [&] {
            ticks = ticks && qvstats::gCounter;
            Spin(ns);
        });
    }
    return ticks;
}

// The notify line of the minute that the test clock, set now, ends.
std::string NotifyLineAfterAMinute() {
    QVSetMonotonicClock(Clock);
    gLines.clear();
    gNow += 60000000000ULL;
    QVRun();
    for (const std::string& l : Stats())
        if (l.find("SbsNtfyClbk") != std::string::npos) return l;
    return "";
}

long long Figure(const std::string& line, const char* name) {
    const size_t at = line.find(std::string(name) + " ={");
    return at == std::string::npos ? -1 : std::stoll(line.substr(at + std::strlen(name) + 3));
}

TEST(QVStats, CallbackFiguresAreNanosecondsOfTheMonotonicClock) {
    // Whatever the cases before left is reported, and the test clock is far past the system's.
    QVSetMonotonicClock(Clock);
    gNow = 1000000000000000000ULL;
    QVRun();
    QVSetMonotonicClock(nullptr);
    TIM_InitTimers();
    gNtfyStat = CallbackStat{};
    constexpr qv_tim_t kSpin = 2000000;
    const qv_tim_t start = MonotonicNow();
    EXPECT_EQ(SpinCallbacks(5, kSpin), ConstantRateCounter()) << "the counter times callbacks from the start";
    // The counter's rate wants a second since initialisation; no pass needs to run meanwhile.
    while (MonotonicNow() - start < 1100000000ULL) Spin(1000000);
    std::string line = NotifyLineAfterAMinute();
    EXPECT_EQ(Figure(line, "Num"), 5) << line;
    EXPECT_GE(Figure(line, "Min"), static_cast<long long>(kSpin - kSpin / 200)) << line;
    EXPECT_LE(Figure(line, "Min"), static_cast<long long>(kSpin + kSpin / 4)) << line;
    if (!ConstantRateCounter()) std::printf("no constant-rate counter here: callbacks timed by the clock\n");
    // Figures of both kinds in one minute make one line: the counter's taken before the test clock
    // was set, the clock's (7 ns a read) after. The system clock gets the counter back at an
    // initialisation; the rate measured a minute ago serves, the span since being short.
    QVSetMonotonicClock(nullptr);
    TIM_InitTimers();
    EXPECT_EQ(SpinCallbacks(1, kSpin), ConstantRateCounter());
    QVSetMonotonicClock(Clock);
    gStep = 7;
    TIM_CALLBACK(gNtfyStat, [] { EXPECT_FALSE(qvstats::gCounter); });
    gStep = 0;
    line = NotifyLineAfterAMinute();
    EXPECT_EQ(Figure(line, "Num"), 2) << line;
    EXPECT_EQ(Figure(line, "Min"), 7) << line;
    EXPECT_GE(Figure(line, "Max"), static_cast<long long>(kSpin - kSpin / 200)) << line;
    EXPECT_EQ(Figure(line, "Tot"), Figure(line, "Max") + 7) << line;
    QVSetMonotonicClock(nullptr);
}

}  // namespace

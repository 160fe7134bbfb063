// The deadlines' scale: QV_TEST_TIME_SCALE when set, else the machine's load over its cores, read
// from real load-average files.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "FreshDir.h"
#include "TestPeers.h"

namespace {

TEST(TimeScale, FollowsTheRunnableThreadsPerCoreWithinItsBounds) {
    struct Case {
        double load;
        long cores;
        double scale;
    };
    const Case cases[] = {
        {0.0, 8, 1.0},     // an idle machine keeps the deadlines as written
        {8.0, 8, 1.0},     // one runnable thread a core: no wait for a core
        {12.0, 8, 1.5},    // half as many again as cores
        {42.0, 8, 5.25},   // a busy shared machine
        {400.0, 8, qvtest::kMostTimeScale},
        {3.0, 0, 3.0},     // no core count known: one core
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "load " << c.load << " on " << c.cores << " cores");
        EXPECT_DOUBLE_EQ(qvtest::ScaleForLoad(c.load, c.cores), c.scale);
    }
}

TEST(TimeScale, ReadsTheHigherOfTheOneAndFiveMinuteLoads) {
    struct Case {
        const char* text;  // the file's content; null: no file
        double scale;      // on 8 cores
    };
    const Case cases[] = {
        {"24.00 6.00 2.00 3/400 12345\n", 3.0},   // rising: the last minute's
        {"4.00 20.00 30.00 1/400 12345\n", 2.5},  // falling: the five minutes'
        {"0.10 0.20 0.30 1/90 77\n", 1.0},
        {"busy\n", 1.0},                          // unreadable: as written
        {"12.5\n", 1.0},                          // one figure only
        {"", 1.0},
        {nullptr, 1.0},
    };
    qvtest::FreshDir dir;
    ASSERT_FALSE(dir.Path().empty());
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(no file)");
        const std::string path = dir.File("loadavg" + std::to_string(n++));
        if (c.text != nullptr) std::ofstream(path) << c.text;
        EXPECT_DOUBLE_EQ(qvtest::LoadScale(path.c_str(), 8), c.scale);
    }
}

// The variable, when it holds a positive number, wins over the load; anything else leaves the
// load's scale, which the kernel's own file gives.
TEST(TimeScale, TheVariableOverridesTheLoad) {
    const char* was = std::getenv("QV_TEST_TIME_SCALE");
    const std::string saved = was != nullptr ? was : "";
    struct Case {
        const char* value;
        double scale;  // 0: the load's
    };
    const Case cases[] = {{"2.5", 2.5}, {"1", 1.0}, {"0.5", 0.5}, {"0", 0}, {"-3", 0}, {"fast", 0}, {"", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        setenv("QV_TEST_TIME_SCALE", c.value, 1);
        if (c.scale > 0) {
            EXPECT_DOUBLE_EQ(qvtest::TimeScale(), c.scale);
            EXPECT_EQ(qvtest::Scaled(std::chrono::seconds(10)),
                      std::chrono::milliseconds(static_cast<long long>(10000 * c.scale)));
        } else {
            // The load may move between two readings: the scale lies between them.
            const double before = qvtest::LoadScale();
            const double scale = qvtest::TimeScale();
            const double after = qvtest::LoadScale();
            EXPECT_GE(scale, std::min(before, after));
            EXPECT_LE(scale, std::max(before, after));
            EXPECT_GE(scale, 1.0);
        }
    }
    unsetenv("QV_TEST_TIME_SCALE");
    EXPECT_GE(qvtest::Scaled(std::chrono::seconds(10)), std::chrono::seconds(10));
    if (was != nullptr) setenv("QV_TEST_TIME_SCALE", saved.c_str(), 1);
}

}  // namespace

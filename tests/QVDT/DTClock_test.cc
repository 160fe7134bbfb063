// Clocks: milliseconds of the wall clock, the time of day as HHMMSSffff past the 32-bit range,
// the replaceable seconds clock and the never-decreasing OSPSECS.
#include <cstdlib>

#include "DTTestFixture.h"
#include "QVServices.h"

namespace {

using dtfake::ManualClock;

// Local time is UTC for these tests.
class Clocks : public ::testing::Test {
protected:
    void SetUp() override {
        // The old value is copied into a string because the setenv below may invalidate the
        // pointer getenv returned. hadTZ keeps an unset variable apart from one set to an empty
        // string.
        const char* tz = std::getenv("TZ");
        saved = tz != nullptr ? tz : "";
        hadTZ = tz != nullptr;
        setenv("TZ", "UTC0", 1);
        tzset();
        qvdt::ResetOSPSECS();
    }
    void TearDown() override {
        if (hadTZ)
            setenv("TZ", saved.c_str(), 1);
        else
            unsetenv("TZ");
        // Runs after TZ is put back, so the C library drops UTC for whatever runs next in this
        // process.
        tzset();
        DTSetTimeFunction(nullptr);
        qvdt::ResetOSPSECS();
    }
    std::string saved;
    bool hadTZ = false;
};

// A whole multiple of 86400, so seconds added to it are directly the time of day in UTC.
constexpr time_t kMidnight = 1765670400;  // 2025-12-14 00:00:00 UTC

TEST_F(Clocks, MilliSecondsOfTheWallClock) {
    // The nanoseconds are cut to whole milliseconds: 123456789 gives 123.
    ManualClock clock(kMidnight + 5, 123456789);
    EXPECT_EQ(OSPGetMilliSecs(), static_cast<DTUDWORD>(kMidnight + 5) * 1000 + 123);
    ManualClock::Advance(1000);
    EXPECT_EQ(OSPGetMilliSecs(), static_cast<DTUDWORD>(kMidnight + 6) * 1000 + 123);
    EXPECT_EQ(DTTime(), static_cast<unsigned long>(kMidnight + 6));
}

TEST_F(Clocks, AnUnreadableClockGivesZero) {
    qvdt::SetWallClock([](struct timespec*) { return false; });
    EXPECT_EQ(OSPGetMilliSecs(), 0u);
    EXPECT_EQ(OSPGetESecs(), 0u);
    EXPECT_EQ(DTTime(), 0u);
    qvdt::SetWallClock(nullptr);
    EXPECT_GT(OSPGetMilliSecs(), 0u);
}

TEST_F(Clocks, TimeOfDayPassesTwoToTheThirtyFirstLateInTheEvening) {
    // Each value is HHMMSS followed by four digits of tenths of a millisecond: 09:05:07.1234
    // becomes 905071234. 21:47:48.3647 lands on 2^31 - 1 and the next tenth on 2^31, where a
    // signed 32-bit result would turn negative. The last row shows that the fraction is cut, not
    // rounded up into the next second.
    struct Case {
        long secs;
        long nsec;
        DTUDWORD esecs;
    } cases[] = {
        {0, 0, 0},
        {9 * 3600 + 5 * 60 + 7, 1234 * 100000L, 905071234},
        {21 * 3600 + 28 * 60, 0, 2128000000},
        {21 * 3600 + 47 * 60 + 48, 3647 * 100000L, 2147483647},
        {21 * 3600 + 47 * 60 + 48, 3648 * 100000L, 2147483648UL},
        {23 * 3600 + 59 * 60 + 59, 999999999, 2359599999UL},
    };
    DTUDWORD previous = 0;
    for (const Case& c : cases) {
        ManualClock clock(kMidnight + c.secs, c.nsec);
        const DTUDWORD now = OSPGetESecs();
        EXPECT_EQ(now, c.esecs) << c.secs;
        // Holds only while the rows stay in order of time.
        EXPECT_GE(now, previous);
        previous = now;
    }
}

// Reads within one second keep their own fraction; the next second, forwards or back (the
// wall clock may be set back), gives its own time of day.
TEST_F(Clocks, TimeOfDayFollowsEveryReadWithinAndAcrossSeconds) {
    ManualClock clock(kMidnight + 3600, 0);
    EXPECT_EQ(OSPGetESecs(), 100000000u);
    ManualClock::Advance(250);
    EXPECT_EQ(OSPGetESecs(), 100002500u);
    // 250 + 749 = 999 ms, the last millisecond of the second; one more must carry into the seconds
    // digits.
    ManualClock::Advance(749);
    EXPECT_EQ(OSPGetESecs(), 100009990u);
    ManualClock::Advance(1);
    EXPECT_EQ(OSPGetESecs(), 100010000u);
    // 00:59:59.5 is 005959 and 5000, so the leading zeros vanish and 59595000 remains.
    ManualClock::Set(kMidnight + 3599, 500000000);
    EXPECT_EQ(OSPGetESecs(), 59595000u);
    ManualClock::Set(kMidnight + 86400 + 3600, 0);  // the same time of day, a day later
    EXPECT_EQ(OSPGetESecs(), 100000000u);
}

unsigned long g_steps[] = {100, 101, 100, 99, 102, 102};
int g_step = 0;
// There is no bounds check: g_step must be reset first, and at most six calls may follow.
unsigned long Stepping() { return g_steps[g_step++]; }

TEST_F(Clocks, OSPSECSNeverGoesBack) {
    g_step = 0;
    DTSetTimeFunction(Stepping);
    std::vector<time_t> got;
    for (int i = 0; i < 6; ++i) got.push_back(OSPSECS());
    // The dips to 100 and 99 are answered with the highest value so far, 101.
    EXPECT_EQ(got, (std::vector<time_t>{100, 101, 101, 101, 102, 102}));
    DTSetTimeFunction(nullptr);
    ManualClock clock(kMidnight, 0);
    EXPECT_EQ(DTTime(), static_cast<unsigned long>(kMidnight));
    EXPECT_EQ(OSPSECS(), kMidnight);
}

TEST(ClientServices, ConnectTimeoutAndStubs) {
    EXPECT_EQ(TimeoutConnect, 1ul);
    EXPECT_EQ(QVSDIsTunnelHttpActive(), 0);
    EXPECT_EQ(SDGetPID(), 0ul);
    EXPECT_EQ(SDGetGID(), 0ul);
    EXPECT_EQ(SDGetSID(), 0ul);
    EXPECT_EQ(SDGetNetWorkLoad(), 0l);
    // Arbitrary non-zero values, which show that the call leaves both arguments unwritten.
    unsigned long interval = 7, start = 8;
    SDGetQueueTime(&interval, &start);
    EXPECT_EQ(interval, 7ul);
    EXPECT_EQ(start, 8ul);
}

}  // namespace

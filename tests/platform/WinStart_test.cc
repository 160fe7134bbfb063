// The Windows start-up bodies under wine: Winsock started by the first user and cleaned up by
// the last, with the transport's debug lines; host-name look-up; both time-of-day functions on
// a clock the test sets and on the real one.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <string>
#include <vector>

#include "QVDT.h"
#include "QVWinPlatform.h"
#include "TCPUtil.h"

namespace {

// Filled by Collect through the transport's debug hook. The tests check both the number of lines
// and their order.
std::vector<std::string> gLines;

void Collect(DTDWORD, char* line) { gLines.emplace_back(line); }

class WinStartTest : public ::testing::Test {
protected:
    // Each test begins with no Winsock user and no collected lines. If DTInit fails, the fatal
    // assertion keeps the test body from running.
    void SetUp() override {
        ASSERT_EQ(DTInit(), 0);
        DTSetDebugProc(Collect);
        DTSetDebugLevel(0);
        gLines.clear();
        while (qvwin::SockLibUsers() > 0) StopSockLib();
    }
    void TearDown() override { DTSetDebugProc(nullptr); }
};

TEST_F(WinStartTest, FirstUserStartsWinsockAndLastCleansUp) {
    // The counters run on through the whole process, so the tests compare them with values saved
    // at the start and not with fixed numbers.
    const int starts = qvwin::WinsockStarts();
    const int cleanups = qvwin::WinsockCleanups();
    EXPECT_EQ(StartSockLib(), 0);
    EXPECT_EQ(StartSockLib(), 0);
    EXPECT_EQ(qvwin::WinsockStarts(), starts + 1);
    // Two starts give only the four lines of one WSAStartup, since the second start just adds a
    // user.
    ASSERT_EQ(gLines.size(), 4u);
    // A result of 0 from rfind with start 0 means the line begins with this text. What follows
    // depends on the Winsock in use and is left open.
    EXPECT_EQ(gLines[0].rfind("WSAStartup -> Version Expected 2.0 Highest ", 0), 0u) << gLines[0];
    EXPECT_EQ(gLines[1].rfind("WSAStartup -> Descr. \"", 0), 0u) << gLines[1];
    EXPECT_EQ(gLines[2].rfind("WSAStartup -> Status \"", 0), 0u) << gLines[2];
    EXPECT_EQ(gLines[3].rfind("WSAStartup -> Max Sockets ", 0), 0u) << gLines[3];

    // One user is left after this stop, so there is neither a clean-up nor a new line. The second
    // stop brings the count to zero and adds the fifth line.
    EXPECT_EQ(StopSockLib(), 0);
    EXPECT_EQ(qvwin::WinsockCleanups(), cleanups);
    EXPECT_EQ(gLines.size(), 4u);
    EXPECT_EQ(StopSockLib(), 0);
    EXPECT_EQ(qvwin::WinsockCleanups(), cleanups + 1);
    ASSERT_EQ(gLines.size(), 5u);
    EXPECT_EQ(gLines[4], "TCP ShutDownProtocol 0");
}

// A stop without a successful start changes nothing: the next start still starts Winsock.
TEST_F(WinStartTest, StopWithoutStartChangesNothing) {
    const int cleanups = qvwin::WinsockCleanups();
    EXPECT_EQ(StopSockLib(), 0);
    EXPECT_EQ(StopSockLib(), 0);
    // The count must not go below zero, or the next start would not be seen as the first user's.
    EXPECT_EQ(qvwin::SockLibUsers(), 0);
    EXPECT_EQ(qvwin::WinsockCleanups(), cleanups);
    EXPECT_TRUE(gLines.empty());
    const int starts = qvwin::WinsockStarts();
    EXPECT_EQ(StartSockLib(), 0);
    EXPECT_EQ(qvwin::WinsockStarts(), starts + 1);
    EXPECT_EQ(StopSockLib(), 0);
}

TEST_F(WinStartTest, LookupAsksTheNameServiceOnlyForNames) {
    ASSERT_EQ(StartSockLib(), 0);
    // An address in dotted form needs no look-up and gives null, as does a null name.
    EXPECT_EQ(LookupHostName("10.1.2.3"), nullptr);
    EXPECT_EQ(LookupHostName(nullptr), nullptr);
    // inet_addr reads 255.255.255.255 as INADDR_NONE: it goes to the name service, which
    // answers with that address.
    hostent* broadcast = LookupHostName("255.255.255.255");
    // The check depends on the name service giving an answer, so having none is accepted too.
    if (broadcast != nullptr) {
        ASSERT_EQ(broadcast->h_length, 4);
        // All four bytes are 0xff, so the comparison holds in either byte order.
        EXPECT_EQ(*reinterpret_cast<const u_long*>(broadcast->h_addr_list[0]), 0xffffffffUL);
    }
    hostent* local = LookupHostName("localhost");
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->h_addrtype, AF_INET);
    EXPECT_EQ(StopSockLib(), 0);
}

// The clock hooks are plain functions without a context argument, so the time they report has to
// be kept in globals.
SYSTEMTIME gSystemTime;
FILETIME gFileTime;
void FakeSystemTime(SYSTEMTIME* out) { *out = gSystemTime; }
void FakeFileTime(FILETIME* out) { *out = gFileTime; }

class ClockTest : public ::testing::Test {
protected:
    // Puts the real clock back, which RealClockHasMillisecondResolution relies on.
    void TearDown() override { qvwin::SetClock(nullptr, nullptr); }
};

TEST_F(ClockTest, BothFunctionsCountFrom1970) {
    struct Case {
        WORD second, millisecond;
        long sec, usec;
    };
    const Case cases[] = {{0, 0, 0, 0}, {1, 500, 1, 500000}, {59, 999, 59, 999000}};
    qvwin::SetClock(FakeSystemTime, FakeFileTime);
    for (const Case& c : cases) {
        // The third field is the day of the week: 4 is Thursday, the day 1 January 1970 fell on.
        gSystemTime = SYSTEMTIME{1970, 1, 4, 1, 0, 0, c.second, c.millisecond};
        // The file time is derived from the same system time, so both functions under test see one
        // instant.
        ASSERT_TRUE(SystemTimeToFileTime(&gSystemTime, &gFileTime));
        // Starting from -1 shows up a field that the function did not write, even in the case that
        // expects zeros.
        timeval tv{-1, -1};
        EXPECT_EQ(gettimeofday(&tv, nullptr), 0);
        EXPECT_EQ(tv.tv_sec, c.sec);
        EXPECT_EQ(tv.tv_usec, c.usec);
        timeval gc{-1, -1};
        EXPECT_EQ(GCGetTimeOfDay(&gc, nullptr), 0);
        EXPECT_EQ(gc.tv_sec, c.sec);
        EXPECT_EQ(gc.tv_usec, c.usec);
    }
}

// The system clock's own resolution reaches GCGetTimeOfDay; gettimeofday keeps milliseconds.
TEST_F(ClockTest, SubMillisecondsReachOnlyTheStatisticsClock) {
    qvwin::SetClock(FakeSystemTime, FakeFileTime);
    // A file time counts units of 100 ns from 1601, and the first number is the distance to 1970.
    // One day adds 86400 seconds of 10000000 units each. The remaining 1234567 units are 123456.7
    // microseconds, which must come out cut to 123456, not rounded up.
    const unsigned long long ticks = 116444736000000000ULL + 10000000ULL * 86400 + 1234567;  // 1970-01-02 + 0.1234567 s
    gFileTime.dwLowDateTime = static_cast<DWORD>(ticks);
    gFileTime.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    timeval gc{};
    GCGetTimeOfDay(&gc, nullptr);
    EXPECT_EQ(gc.tv_sec, 86400);
    EXPECT_EQ(gc.tv_usec, 123456);
}

TEST_F(ClockTest, RealClockHasMillisecondResolution) {
    // One reading could be a whole millisecond by chance; fifty in a row could hardly be.
    for (int k = 0; k < 50; ++k) {
        timeval tv{};
        ASSERT_EQ(gettimeofday(&tv, nullptr), 0);
        EXPECT_EQ(tv.tv_usec % 1000, 0);
        // Rules out a clock still at zero or at one of the fake times near 1970.
        EXPECT_GT(tv.tv_sec, 1700000000L);
    }
}

}  // namespace

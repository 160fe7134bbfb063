// The holiday calendar with Easter, the limit day in trading and calendar days, and the removal
// of old daily logs over a temporary directory with an injected "today".
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "DL.h"
#include "PRArgs.h"
#include "PRInternal.h"
#include "TestPeers.h"

namespace {

// mktime and localtime_r turn the bare date into a full one, including the day of the week that
// the weekend cases depend on. Years count from 1900 and months from 0, so 14 December 2026 is
// stored as 126, 11, 14. Noon keeps the date away from the day's edges.
std::tm Day(int year, int month, int mday) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = mday;
    t.tm_hour = 12;
    t.tm_isdst = -1;
    std::time_t when = std::mktime(&t);
    std::tm local{};
    localtime_r(&when, &local);
    return local;
}

// Monday 14 December 2026, noon.
std::time_t Today() {
    std::tm t = Day(2026, 12, 14);
    return std::mktime(&t);
}

class PRCalendar : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("TZ", "UTC", 1);
        tzset();
    }
    // The calendar list, the way of counting days and the clock are global settings, so they are
    // put back here to keep one test from changing the next.
    void TearDown() override {
        LogMsgSetCalendarioTarget(1);
        SetLastTraceDayFesta(0);
        PRSetClock(nullptr);
    }
};

// 22 March and 25 April are the earliest and latest dates Easter can fall on. For 1583 the month
// and day come back as 0, while 1584 has a date; the start values of -1 show that the zeros are
// really written.
TEST_F(PRCalendar, EasterSunday) {
    struct Case {
        int year, month, day;
    } cases[] = {{2019, 4, 21}, {2024, 3, 31}, {2025, 4, 20}, {2038, 4, 25}, {2285, 3, 22}, {1583, 0, 0}, {1584, 4, 1}};
    for (const Case& c : cases) {
        int month = -1, day = -1;
        PREasterSunday(c.year, &month, &day);
        EXPECT_EQ(month, c.month) << c.year;
        EXPECT_EQ(day, c.day) << c.year;
    }
}

// Target 1 selects the short list and 0 the long one. The weekend rows are holidays on both, so 26
// December counts on the short list in 2026, a Saturday, but not in 2025, a Friday.
TEST_F(PRCalendar, HolidaysShortAndLong) {
    struct Case {
        int year, month, day;
        bool shortList, longList;
    } cases[] = {
        {2024, 4, 1, false, true},     // Easter Monday after 31 March
        {2025, 4, 21, false, true},    // Easter Monday
        {2025, 4, 25, false, true},    // a Friday
        {2025, 4, 22, false, false},
        {2026, 1, 1, true, true},
        {2026, 12, 25, true, true},
        {2026, 12, 26, true, true},    // a Saturday
        {2025, 12, 26, false, true},
        {2026, 12, 8, false, true},
        {2026, 12, 14, false, false},
        {2026, 12, 13, true, true},    // a Sunday
        {1583, 4, 11, false, false},   // no Easter computed
    };
    for (const Case& c : cases) {
        LogMsgSetCalendarioTarget(1);
        EXPECT_EQ(PRIsHoliday(Day(c.year, c.month, c.day)), c.shortList) << c.year << "-" << c.month << "-" << c.day;
        LogMsgSetCalendarioTarget(0);
        EXPECT_EQ(PRIsHoliday(Day(c.year, c.month, c.day)), c.longList) << c.year << "-" << c.month << "-" << c.day;
    }
}

TEST_F(PRCalendar, LimitDay) {
    const std::tm trading = PRLimitDay(Today(), 4);
    EXPECT_EQ(trading.tm_mday, 8);  // Monday back four trading days: the Tuesday before
    LogMsgSetCalendarioTarget(0);
    // Going back from Monday the 14th, the 11th, 10th and 9th count as one to three, the 8th is
    // skipped, and the 7th is the fourth day.
    EXPECT_EQ(PRLimitDay(Today(), 4).tm_mday, 7);  // 8 December is a holiday on the long list
    // With this flag weekends and holidays count too, so the limit is simply 14 - 4 = 10, even
    // though the long list is still selected.
    SetLastTraceDayFesta(1);
    EXPECT_EQ(PRLimitDay(Today(), 4).tm_mday, 10);
}

class PRRemoveOldLogs : public PRCalendar {
protected:
    void SetUp() override {
        ASSERT_EQ(DLInit([](unsigned long n) { return std::malloc(n); }, std::free), 0);
        char pattern[] = "/tmp/prlogsXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        PRSetClock(Today);
    }
    void TearDown() override {
        std::filesystem::remove_all(dir_);
        DLShutDown();
        // This override hides the base version, so the global settings are restored by an explicit
        // call.
        PRCalendar::TearDown();
    }
    void Touch(const std::vector<std::string>& names) {
        for (const auto& n : names) std::ofstream(dir_ + "/" + n) << "x";
    }
    // The order of a directory iterator is unspecified; sorting makes the result comparable with a
    // fixed list.
    std::vector<std::string> Left() {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string dir_;
};

TEST_F(PRRemoveOldLogs, OnlyDailyLogsBeforeTheLimitDay) {
    Touch({"mod_07-12.26.log", "mod_07-12.26_0930.log", "mod_08-12.26.log", "mod_08-12.26_1230.log",
           "my_notes-v.txt", "plain.log", "x_31-02.26.log", "mod_01-13.26.log", "mod_01-12.26.txt",
           "mod_05-12.25.log", "a_b_01-12.26.log", "mod_01-12.26_2460.log", "mod_1-12.26.log", "mod_14-12.26.log",
           "mod_01-12.26.log.gz"});
    // A count of 0 gives the same limit as four trading days, 8 December, and a log of the limit
    // day itself stays. A name must carry a real date in two-digit parts, an optional valid time,
    // and end in ".log": 31 February, month 13, minute 60 and "1-12" all keep their files. The
    // prefix may contain underscores, so "a_b_01-12.26.log" goes.
    EXPECT_EQ(RemoveOldLogs(const_cast<char*>(dir_.c_str()), 0), 0);
    EXPECT_EQ(Left(), (std::vector<std::string>{"mod_01-12.26.log.gz", "mod_01-12.26.txt", "mod_01-12.26_2460.log",
                                                "mod_01-13.26.log", "mod_08-12.26.log", "mod_08-12.26_1230.log",
                                                "mod_1-12.26.log", "mod_14-12.26.log", "my_notes-v.txt", "plain.log",
                                                "x_31-02.26.log"}));
}

TEST_F(PRRemoveOldLogs, CalendarDaysAndFailures) {
    Touch({"mod_09-12.26.log", "mod_10-12.26.log"});
    SetLastTraceDayFesta(1);
    EXPECT_EQ(RemoveOldLogs(const_cast<char*>(dir_.c_str()), 4), 0);
    EXPECT_EQ(Left(), (std::vector<std::string>{"mod_10-12.26.log"}));
    EXPECT_NE(RemoveOldLogs(const_cast<char*>((dir_ + "/missing").c_str()), 4), 0);
    // An old name that cannot be removed: a directory that is not empty.
    std::filesystem::create_directory(dir_ + "/old_01-12.26.log");
    // The file inside makes the removal of the directory fail, and its date lies before the limit
    // of 10 December, so the failure has to show in the result.
    std::ofstream(dir_ + "/old_01-12.26.log/inside") << "x";
    EXPECT_EQ(RemoveOldLogs(const_cast<char*>(dir_.c_str()), 4), -1);
}

// Counts beyond the days since the earliest date a log name can carry (1 January 1990) saturate:
// nothing is old, and the call returns at once, up to LONG_MAX, in trading and in calendar days.
TEST_F(PRRemoveOldLogs, HugeCountsSaturateAtTheEarliestDate) {
    // From 1 January 1990 to 14 December 2026 there are 36 * 365 + 9 leap days + 347 = 13496 days.
    // That count puts the limit on the oldest log's own day, which stays; 13495 puts it one day
    // later and the log goes. LONG_MAX / 86400 + 1 is the first count whose length in seconds no
    // longer fits a long.
    const struct {
        int calendarDays;
        long count;
        std::vector<std::string> left;
    } cases[] = {
        {0, LONG_MAX, {"mid_01-01.20.log", "new_13-12.26.log", "old_01-01.90.log"}},
        {1, LONG_MAX, {"mid_01-01.20.log", "new_13-12.26.log", "old_01-01.90.log"}},
        {0, LONG_MAX / 86400 + 1, {"mid_01-01.20.log", "new_13-12.26.log", "old_01-01.90.log"}},
        {1, 20000, {"mid_01-01.20.log", "new_13-12.26.log", "old_01-01.90.log"}},
        {1, 13496, {"mid_01-01.20.log", "new_13-12.26.log", "old_01-01.90.log"}},  // limit 1 January 1990
        {1, 13495, {"mid_01-01.20.log", "new_13-12.26.log"}},                       // limit 2 January 1990
        {0, 3000, {"mid_01-01.20.log", "new_13-12.26.log"}},
    };
    for (const auto& c : cases) {
        Touch({"old_01-01.90.log", "mid_01-01.20.log", "new_13-12.26.log"});
        SetLastTraceDayFesta(c.calendarDays);
        // In a child, so that a call that never returns fails the case instead of hanging the test.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child inherits the clock and settings, and its deletions are visible to the parent
        // on disk. _exit hands back the result without running the test framework's own exit work
        // in the child.
        if (child == 0) _exit(RemoveOldLogs(const_cast<char*>(dir_.c_str()), c.count) == 0 ? 0 : 1);
        int status = -1;
        const auto deadline = std::chrono::steady_clock::now() + qvtest::Scaled(std::chrono::seconds(1));
        while (waitpid(child, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                // The blocking waitpid collects the killed child, so none is left over for the
                // next case. Its status then reports a signal, not an exit, so the check after the
                // loop fails too.
                kill(child, SIGKILL);
                waitpid(child, &status, 0);
                ADD_FAILURE() << "RemoveOldLogs(" << c.count << ") still running after a second";
                break;
            }
            usleep(1000);
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.count;
        EXPECT_EQ(Left(), c.left) << c.count << " calendar days " << c.calendarDays;
    }
}

}  // namespace

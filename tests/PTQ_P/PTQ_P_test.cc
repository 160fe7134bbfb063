// Single-threaded behaviour of the PTQ_P queue: result codes, order, urgent writes, copy and
// reference modes, statistics, the midnight wrap of the clock, flush and the signal procedure.
#include "PTQ_P.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "PTQClock.h"

namespace {

// Closes a queue at the end of a test, emptying it first.
struct Queue {
    PTQ_PPtr q;
    explicit Queue(unsigned int max, int copy, PTQ_PElemCmpFun cmp = nullptr, int nodup = 0)
        : q(PTQ_POpen(max, copy, cmp, nodup)) {}
    // Closing alone would be refused while messages remain. Flushing without a procedure just
    // removes them.
    ~Queue() {
        PTQ_PFlush(q, nullptr, 0, 0);
        PTQ_PClose(q);
    }
    // Lets a test pass the wrapper directly wherever the queue functions take a handle.
    operator PTQ_PPtr() const { return q; }
};

// Compares the first character only, so "k1" and "k2" count as equal while their second character
// still tells which one was stored. Both messages must have at least one byte.
int CmpFirstChar(void* a, size_t, void* b, size_t) {
    return static_cast<const char*>(a)[0] - static_cast<const char*>(b)[0];
}

// The terminator is sent too, so "kept" has length 5 and can be read back as a string. By default
// the write is normal and does not wait.
int Write(PTQ_PPtr q, const char* text, int lifo = 0, int timeout = 0) {
    return PTQ_PWrite(q, const_cast<char*>(text), std::strlen(text) + 1, timeout, lifo);
}

// For copy queues and texts below 64 bytes. A failed read is recorded as a test failure and gives
// the empty string, so the caller goes on.
std::string ReadCopy(PTQ_PPtr q) {
    char buf[64] = {};
    void* msg = nullptr;
    size_t len = sizeof buf;
    EXPECT_EQ(0, PTQ_PRead(q, &msg, &len, buf, 0));
    return buf;
}

// Stops by the count, not by a failing read, because ReadCopy treats an unsuccessful read as a
// failure. Tests use it to compare the whole content with its order, and it leaves the queue
// empty.
std::vector<std::string> Drain(PTQ_PPtr q) {
    std::vector<std::string> out;
    int n = 0;
    while (PTQ_PCount(&n, q) == 0 && n > 0) out.push_back(ReadCopy(q));
    return out;
}

TEST(PTQ_P, OpenGivesAnEmptyQueueWithItsOperations) {
    Queue q(0, 1);
    ASSERT_NE(nullptr, q.q);
    EXPECT_NE(nullptr, q.q->read);
    EXPECT_NE(nullptr, q.q->write);
    EXPECT_NE(nullptr, q.q->peek);
    EXPECT_NE(nullptr, q.q->get_head_msg_len);
    int n = -1;
    EXPECT_EQ(0, PTQ_PCount(&n, q));
    EXPECT_EQ(0, n);
}

TEST(PTQ_P, NullQueueAndArgumentCodes) {
    void* msg = nullptr;
    size_t len = 4;
    char buf[4];
    const void* cmsg = nullptr;
    int n = 0;
    // The calls run while the table is being built; the loop below only compares the stored
    // results.
    struct Case {
        const char* what;
        int got;
        int want;
    } cases[] = {
        {"close null", PTQ_PClose(nullptr), 1},
        {"write null", PTQ_PWrite(nullptr, buf, 1, 0, 0), 1},
        {"read null", PTQ_PRead(nullptr, &msg, &len, buf, 0), 1},
        {"peek null", PTQ_PPeek(nullptr, &cmsg, &len, buf, 0), 1},
        {"count null queue", PTQ_PCount(&n, nullptr), 1},
        {"head len null", PTQ_PGetHeadMsgLen(nullptr, &len), -1},
    };
    for (const auto& c : cases) EXPECT_EQ(c.want, c.got) << c.what;
    // One queue of each mode, because the required arguments depend on it: a reference queue must
    // have somewhere to put the pointer, while a copy queue needs a buffer to peek into.
    Queue ref(0, 0);
    Queue cpy(0, 1);
    EXPECT_EQ(1, PTQ_PCount(nullptr, ref));
    EXPECT_EQ(2, PTQ_PRead(ref, nullptr, &len, buf, 0)) << "reference queue without msg";
    EXPECT_EQ(3, PTQ_PRead(cpy, &msg, nullptr, buf, 0)) << "buf without len";
    EXPECT_EQ(1, PTQ_PPeek(ref, nullptr, nullptr, buf, 0)) << "neither msg nor buf and len";
    EXPECT_EQ(2, PTQ_PPeek(cpy, &cmsg, nullptr, nullptr, 0)) << "copy queue without buf";
    EXPECT_EQ(3, PTQ_PPeek(ref, &cmsg, nullptr, buf, 0)) << "buf without len";
}

// The urgent write goes in at the head, ahead of messages that arrived before it.
TEST(PTQ_P, ArrivalOrderWithUrgentWrites) {
    Queue q(0, 1);
    Write(q, "A");
    Write(q, "B");
    Write(q, "C", 1);
    EXPECT_EQ((std::vector<std::string>{"C", "A", "B"}), Drain(q));
}

// The comparison decides the place and the kind of write only settles ties: m2 goes behind m1,
// while the urgent m0 goes in front of it but still after a1.
TEST(PTQ_P, ComparisonOrderPlacesEqualsByKindOfWrite) {
    Queue q(0, 1, CmpFirstChar);
    Write(q, "m1");
    Write(q, "a1");
    Write(q, "z1");
    Write(q, "m2");     // normal: after the equal one
    Write(q, "m0", 1);  // urgent: before every equal one
    EXPECT_EQ((std::vector<std::string>{"a1", "m0", "m1", "m2", "z1"}), Drain(q));
}

// An urgent write gets no exemption: k3 equals the stored k1 by its first letter and is refused
// too. The refused messages leave neither the count nor the content changed.
TEST(PTQ_P, NoDupRefusesEqualMessagesForBothKindsOfWrite) {
    Queue q(0, 1, CmpFirstChar, 1);
    EXPECT_EQ(0, Write(q, "k1"));
    EXPECT_EQ(0, Write(q, "b1"));
    EXPECT_EQ(PTQ_P_DUPLICATE, Write(q, "k2"));
    EXPECT_EQ(PTQ_P_DUPLICATE, Write(q, "k3", 1));
    int n = 0;
    PTQ_PCount(&n, q);
    EXPECT_EQ(2, n);
    EXPECT_EQ((std::vector<std::string>{"b1", "k1"}), Drain(q));
}

// Result 4 is the refusal at once, with a timeout of 0. The two stored messages are unaffected.
TEST(PTQ_P, FullBoundedQueueWithoutWaitGives4) {
    Queue q(2, 1);
    EXPECT_EQ(0, Write(q, "1"));
    EXPECT_EQ(0, Write(q, "2"));
    EXPECT_EQ(4, Write(q, "3"));
    EXPECT_EQ((std::vector<std::string>{"1", "2"}), Drain(q));
}

TEST(PTQ_P, EmptyReadWithoutWaitClearsOutputs) {
    Queue q(0, 1);
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    // Starts as a non-null pointer so that the check for null proves the read cleared it.
    void* msg = buf;
    // Shorter than the 8-byte buffer, so bytes 6 and 7 show whether clearing keeps to the given
    // length.
    size_t len = 6;
    EXPECT_EQ(5, PTQ_PRead(q, &msg, &len, buf, 0));
    EXPECT_EQ(nullptr, msg);
    EXPECT_EQ(0u, len);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(0, buf[i]) << i;
    EXPECT_EQ('x', buf[6]) << "only the given length is cleared";
}

TEST(PTQ_P, CopyQueueReadWithoutBufferDiscards) {
    Queue q(0, 1);
    Write(q, "gone");
    void* msg = reinterpret_cast<void*>(1);
    size_t len = 0;
    // On a copy queue a read without a buffer succeeds and removes the message, but gives no
    // pointer: msg is set to null and only the length, 5 with the terminator, comes back.
    EXPECT_EQ(0, PTQ_PRead(q, &msg, &len, nullptr, 0));
    EXPECT_EQ(nullptr, msg);
    EXPECT_EQ(5u, len);
    int n = -1;
    PTQ_PCount(&n, q);
    EXPECT_EQ(0, n);
}

TEST(PTQ_P, ReferenceQueueReturnsThePointerWritten) {
    Queue q(0, 0);
    int value = 42;
    ASSERT_EQ(0, PTQ_PWrite(q, &value, sizeof value, 0, 0));
    void* msg = nullptr;
    size_t len = 0;
    EXPECT_EQ(0, PTQ_PRead(q, &msg, &len, nullptr, 0));
    // The same address comes back, not a copy, so the writer's data must live until the reader has
    // finished with it.
    EXPECT_EQ(&value, msg);
    EXPECT_EQ(sizeof value, len);
}

TEST(PTQ_P, LongMessageIsCutToTheBufferAndFullLengthReported) {
    Queue q(0, 1);
    Write(q, "0123456789");
    char buf[4] = {};
    void* msg = nullptr;
    size_t len = sizeof buf;
    EXPECT_EQ(0, PTQ_PRead(q, &msg, &len, buf, 0));
    // Compared as four raw bytes, because the cut copy has no terminator.
    EXPECT_EQ(0, std::memcmp(buf, "0123", 4));
    // Ten digits and the terminator: the caller can see that 11 is more than its 4 bytes and that
    // the message was cut.
    EXPECT_EQ(11u, len);
    EXPECT_EQ(buf, msg);
}

TEST(PTQ_P, ZeroLengthCopyStoresNoDataAndZeroesTheBuffer) {
    Queue q(0, 1);
    // The pointer is valid but the length is 0, so the length alone decides that nothing is
    // stored.
    ASSERT_EQ(0, PTQ_PWrite(q, const_cast<char*>("ignored"), 0, 0, 0));
    char buf[4] = {'a', 'b', 'c', 'd'};
    void* msg = nullptr;
    size_t len = sizeof buf;
    EXPECT_EQ(0, PTQ_PRead(q, &msg, &len, buf, 0));
    EXPECT_EQ(0u, len);
    for (char c : buf) EXPECT_EQ(0, c);
}

TEST(PTQ_P, PeekLeavesTheMessageAndTheStatistics) {
    Queue q(0, 1);
    Write(q, "head");
    Write(q, "tail");
    char buf[16] = {};
    const void* msg = nullptr;
    size_t len = sizeof buf;
    // The peek fills the buffer like a read, but the count stays at 2 and the read total at 0.
    EXPECT_EQ(0, PTQ_PPeek(q, &msg, &len, buf, 0));
    EXPECT_STREQ("head", buf);
    EXPECT_EQ(buf, msg);
    EXPECT_EQ(5u, len);
    // Non-zero to begin with, so the 0 expected below must have been written by PTQ_PStatistic.
    unsigned int reads = 9, numelem = 0;
    PTQ_PStatistic(q, &numelem, nullptr, nullptr, nullptr, &reads, nullptr, nullptr, nullptr, nullptr, nullptr,
                   nullptr, nullptr, nullptr);
    EXPECT_EQ(0u, reads);
    EXPECT_EQ(2u, numelem);
    size_t headLen = 0;
    EXPECT_EQ(0, PTQ_PGetHeadMsgLen(q, &headLen));
    EXPECT_EQ(5u, headLen);
    EXPECT_EQ((std::vector<std::string>{"head", "tail"}), Drain(q));
    headLen = 77;
    EXPECT_EQ(0, PTQ_PGetHeadMsgLen(q, &headLen));
    EXPECT_EQ(77u, headLen) << "left as it was on an empty queue";
}

TEST(PTQ_P, PeekOnEmptyQueueGives5) {
    Queue q(0, 0);
    // A non-null start value, so the null check below shows that the peek cleared it.
    const void* msg = &q;
    size_t len = 3;
    EXPECT_EQ(5, PTQ_PPeek(q, &msg, &len, nullptr, 0));
    EXPECT_EQ(nullptr, msg);
    EXPECT_EQ(0u, len);
}

TEST(PTQ_P, CloseRefusesAQueueThatHoldsMessages) {
    PTQ_PPtr q = PTQ_POpen(0, 1, nullptr, 0);
    Write(q, "kept");
    // The refused close must leave the handle valid, because the test goes on reading from it.
    EXPECT_EQ(2, PTQ_PClose(q));
    EXPECT_EQ((std::vector<std::string>{"kept"}), Drain(q)) << "the queue stays usable";
    EXPECT_EQ(0, PTQ_PClose(q));
}

TEST(PTQ_P, StatisticsRightAfterOpen) {
    Queue q(0, 1);
    // Every output starts at 9, so one that the call skips shows up below.
    unsigned int numelem = 9, maxnum = 9, totr = 9, totw = 9, r = 9, w = 9, gmax = 9;
    long maxt = 9, mint = 9, gmaxt = 9, gmint = 9;
    double avg = 9, gavg = 9;
    PTQ_PStatistic(q, &numelem, &maxnum, &totr, &totw, &r, &w, &maxt, &mint, &avg, &gmax, &gmaxt, &gmint, &gavg);
    EXPECT_EQ(0u, numelem);
    EXPECT_EQ(0u, maxnum);
    EXPECT_EQ(0u, totr);
    EXPECT_EQ(0u, totw);
    EXPECT_EQ(0u, r);
    EXPECT_EQ(0u, w);
    EXPECT_EQ(0, maxt);
    // A minimum residence of -1 means that nothing has been read yet, which 0 could not say, as 0
    // is a possible time.
    EXPECT_EQ(-1, mint);
    EXPECT_EQ(0.0, avg);
    EXPECT_EQ(0u, gmax);
    EXPECT_EQ(0, gmaxt);
    EXPECT_EQ(-1, gmint);
    EXPECT_EQ(0.0, gavg);
}

// A test clock the tests move by hand.
long g_fakeNow = 0;
// Returns the time the test set last, so residence times come out exact instead of depending on
// real delays.
long FakeClock() { return g_fakeNow; }

// The clock is replaced for the whole process, so TearDown has to put the real one back, or later
// tests would run on a frozen time.
class PTQ_PClock : public ::testing::Test {
protected:
    void SetUp() override { ptq::SetClockForTest(FakeClock); }
    void TearDown() override { ptq::SetClockForTest(nullptr); }

    // ASSERT leaves only this helper; the calling test goes on after a failed write.
    void WriteAt(PTQ_PPtr q, long now, const char* text) {
        g_fakeNow = now;
        ASSERT_EQ(0, Write(q, text));
    }
    void ReadAt(PTQ_PPtr q, long now) {
        g_fakeNow = now;
        ReadCopy(q);
    }
};

TEST_F(PTQ_PClock, ResidenceAcrossMidnight) {
    Queue q(0, 1);
    WriteAt(q, 86399900, "late");  // 23:59:59.900
    ReadAt(q, 100);                // 00:00:00.100
    long maxt = 0, mint = 0;
    PTQ_PStatistic(q, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &maxt, &mint, nullptr, nullptr, nullptr,
                   nullptr, nullptr);
    // 86400000 - 86399900 + 100 = 200. A plain subtraction would give a large negative time.
    EXPECT_EQ(200, maxt);
    EXPECT_EQ(200, mint);
}

TEST_F(PTQ_PClock, PeriodsFoldIntoTheTotals) {
    Queue q(0, 1);
    WriteAt(q, 1000, "a");
    WriteAt(q, 1000, "b");
    ReadAt(q, 1010);  // 10 ms
    ReadAt(q, 1030);  // 30 ms
    unsigned int maxnum = 0, r = 0, w = 0, totr = 9, totw = 9;
    long maxt = 0, mint = 0;
    double avg = 0;
    // Reading the statistics also closes the period: the figures of the next call start fresh,
    // while the totals carry on.
    PTQ_PStatistic(q, nullptr, &maxnum, &totr, &totw, &r, &w, &maxt, &mint, &avg, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(2u, maxnum);
    EXPECT_EQ(2u, r);
    EXPECT_EQ(2u, w);
    EXPECT_EQ(2u, totr) << "the period is folded in before the outputs are given";
    EXPECT_EQ(2u, totw);
    EXPECT_EQ(30, maxt);
    EXPECT_EQ(10, mint);
    // Two residences of 10 and 30 ms.
    EXPECT_DOUBLE_EQ(20.0, avg);

    WriteAt(q, 2000, "c");
    ReadAt(q, 2060);  // 60 ms
    unsigned int gmax = 0;
    long gmaxt = 0, gmint = 0;
    double gavg = 0;
    PTQ_PStatistic(q, nullptr, &maxnum, &totr, &totw, &r, &w, &maxt, &mint, &avg, &gmax, &gmaxt, &gmint, &gavg);
    // Only the read at 2060 belongs to the second period, so its maximum and minimum are both 60.
    EXPECT_EQ(1u, r);
    EXPECT_EQ(3u, totr);
    EXPECT_EQ(3u, totw);
    EXPECT_EQ(60, maxt);
    EXPECT_EQ(60, mint);
    // The overall maximum still comes from the first period, when a and b were queued together.
    EXPECT_EQ(2u, gmax);
    EXPECT_EQ(60, gmaxt);
    EXPECT_EQ(10, gmint);
    // The overall average is weighted by the number of reads: (20 * 2 + 60) / 3 is about 33.3, not
    // the 40 that averaging the two periods would give.
    EXPECT_DOUBLE_EQ((20.0 * 2 + 60.0) / 3, gavg);
}

// A clock that moves 30 ms at every reading, wrapping at midnight.
long g_stepNow = 0;
// Returns the old value and then advances, so g_stepNow afterwards tells how often the clock was
// read.
long SteppingClock() {
    long now = g_stepNow;
    g_stepNow = (g_stepNow + 30) % 86400000L;
    return now;
}

TEST_F(PTQ_PClock, TimedWaitsEndAcrossMidnight) {
    // Replaces the fixed clock installed by SetUp; with time standing still, the wait would not
    // run out by this clock.
    ptq::SetClockForTest(SteppingClock);
    Queue q(1, 1);
    g_stepNow = 0;
    ASSERT_EQ(0, Write(q, "full"));
    // The write starts 20 ms before midnight: the wait goes on while less than 50 ms have passed
    // on the wrapped clock (30 ms at 00:00:00.010) and ends at 60 ms (00:00:00.040).
    g_stepNow = 86399980;
    EXPECT_EQ(5, Write(q, "refused", 0, 50));
    // The readings are 86399980, 10 and 40, which leaves 70 for the next one.
    EXPECT_EQ(70, g_stepNow) << "the clock was read three times";
    // Empties the queue so that the timed read below has to wait. It may move the clock, which is
    // why the start time is set again.
    ReadCopy(q);
    g_stepNow = 86399980;
    char buf[4];
    void* msg = nullptr;
    size_t len = sizeof buf;
    EXPECT_EQ(6, PTQ_PRead(q, &msg, &len, buf, 50));
    EXPECT_EQ(70, g_stepNow);
}

// A smaller second value is taken as the next day: 86399999 to 0 is 1 ms. It follows that a step
// back of 1 ms, from 5 to 4, reads as 86399999.
TEST(PTQ_P, ClockDifferenceWrapsOverOneMidnight) {
    struct {
        long a, b, want;
    } cases[] = {{0, 0, 0}, {100, 350, 250}, {86399900, 100, 200}, {86399999, 0, 1}, {5, 4, 86399999}};
    for (const auto& c : cases) EXPECT_EQ(c.want, ptq::MillisDiff(c.a, c.b)) << c.a << "->" << c.b;
    long now = PTQ_PGetMillisecNow();
    EXPECT_GE(now, 0);
    EXPECT_LT(now, 86400000);
}

// The nanosecond part must stay below 1000000000, or a timed wait rejects the deadline. In the
// third row, 10.5 s plus 1700 ms is 12.2 s: one second from the timeout and one carried from 500 +
// 700 ms.
TEST(PTQ_P, DeadlineCarriesWholeSeconds) {
    struct {
        long sec, usec;
        int timeout;
        long wantSec, wantNsec;
    } cases[] = {
        {10, 0, 0, 10, 0},
        {10, 999000, 1, 11, 0},  // exactly 1000000000 ns carried
        {10, 500000, 1700, 12, 200000000},
        {10, 0, 2000, 12, 0},
        {10, 999999, 999, 11, 998999000},
    };
    for (const auto& c : cases) {
        struct timespec ts {};
        ptq::DeadlineFrom(c.sec, c.usec, c.timeout, &ts);
        EXPECT_EQ(c.wantSec, ts.tv_sec) << c.usec << "+" << c.timeout;
        EXPECT_EQ(c.wantNsec, ts.tv_nsec) << c.usec << "+" << c.timeout;
    }
    struct timespec a {}, b {};
    PTQ_PMakeTimeOut(&a, 0);
    PTQMakeTimeOut(&b, 1500);
    // b is taken after a and lies 1500 ms ahead, so its whole seconds are at least one higher
    // wherever in a second the test runs.
    EXPECT_GE(b.tv_sec, a.tv_sec + 1);
    EXPECT_LT(b.tv_nsec, 1000000000L);
}

struct SignalLog {
    std::vector<std::pair<PTQ_PSignalTypeEnum, int>> calls;
};

// Stores the calls in order, so a case can compare both the kinds and the waiting counts with its
// list.
void LogSignal(PTQ_PPtr, PTQ_PSignalTypeEnum who, int n, void* ud) {
    static_cast<SignalLog*>(ud)->calls.emplace_back(who, n);
}

// With no thread waiting, a write reports 0 readers and the read after it reports 0 writers. The
// kind filters these two calls, and a minimum of 1 suppresses both.
TEST(PTQ_P, SignalProcedureByKindAndMinimumOnOneWriteAndOneRead) {
    using Calls = std::vector<std::pair<PTQ_PSignalTypeEnum, int>>;
    struct {
        PTQ_PSignalTypeEnum type;
        int minimum;
        Calls want;
    } cases[] = {
        {PTQ_PSignalForBoth, 0, {{PTQ_PSignalForReaders, 0}, {PTQ_PSignalForWriters, 0}}},
        {PTQ_PSignalForReaders, 0, {{PTQ_PSignalForReaders, 0}}},
        {PTQ_PSignalForWriters, 0, {{PTQ_PSignalForWriters, 0}}},
        {PTQ_PSignalForBoth, 1, {}},   // nobody waited
        {PTQ_PSignalForBoth, -1, {}},  // a negative minimum is stored unsigned: no count reaches it
    };
    for (const auto& c : cases) {
        Queue q(0, 1);
        SignalLog log;
        PTQ_PSetSignal(q, LogSignal, c.type, c.minimum, &log);
        Write(q, "x");
        ReadCopy(q);
        EXPECT_EQ(c.want, log.calls) << c.type << "/" << c.minimum;
    }
}

struct FlushLog {
    std::vector<std::string> seen;
    // The log has at least one entry when it is compared, so -1 matches no size and the flush runs
    // to the end.
    int stopAfter = -1;
};

// The user value is a long that carries the log's address, so long must be as wide as a pointer.
// The length includes the terminator, which is left out of the stored text.
int FlushInto(PTQ_PPtr, void* msg, size_t len, long ud) {
    auto* log = reinterpret_cast<FlushLog*>(ud);
    log->seen.emplace_back(static_cast<const char*>(msg), len - 1);
    // A result other than 0 stops the flush and becomes its return value.
    return static_cast<int>(log->seen.size()) == log->stopAfter ? 7 : 0;
}

TEST(PTQ_P, FlushHandsEveryMessageAndStopsOnRequest) {
    Queue q(0, 1);
    for (const char* t : {"one", "two", "three"}) Write(q, t);
    FlushLog log;
    log.stopAfter = 2;
    EXPECT_EQ(7, PTQ_PFlush(q, FlushInto, 16, reinterpret_cast<long>(&log)));
    EXPECT_EQ((std::vector<std::string>{"one", "two"}), log.seen);
    log.stopAfter = -1;
    // The second flush adds only "three", so "two" had been removed although the procedure asked
    // to stop on it. A message is gone once it has been handed over.
    EXPECT_EQ(0, PTQ_PFlush(q, FlushInto, 16, reinterpret_cast<long>(&log)));
    EXPECT_EQ((std::vector<std::string>{"one", "two", "three"}), log.seen);
    int n = -1;
    PTQ_PCount(&n, q);
    EXPECT_EQ(0, n);
}

TEST(PTQ_P, FlushOfACopyQueueNeedsABufferSize) {
    Queue q(0, 1);
    Write(q, "x");
    FlushLog log;
    // The size is checked before a message is touched: the procedure is not called and its log
    // stays empty.
    EXPECT_EQ(2, PTQ_PFlush(q, FlushInto, 0, reinterpret_cast<long>(&log)));
    EXPECT_TRUE(log.seen.empty());
    EXPECT_EQ(0, PTQ_PFlush(q, nullptr, 0, 0)) << "without a procedure the messages are only removed";
}

TEST(PTQ_P, FlushOfAReferenceQueueGivesThePointers) {
    Queue q(0, 0);
    char a[] = "ref";
    PTQ_PWrite(q, a, sizeof a, 0, 0);
    FlushLog log;
    // A buffer size of 0 is accepted here, because the procedure gets the writer's own pointer and
    // nothing is copied.
    EXPECT_EQ(0, PTQ_PFlush(q, FlushInto, 0, reinterpret_cast<long>(&log)));
    EXPECT_EQ((std::vector<std::string>{"ref"}), log.seen);
}

// The older queue.
struct OldQueue {
    PTQPtr q;
    OldQueue(int max, int copy) : q(PTQOpen(max, copy)) {}
    // Empties the queue before closing, since PTQClose refuses one that holds messages.
    ~OldQueue() {
        void* msg;
        int len;
        char buf[1];
        while (PTQCount(q) > 0) {
            len = 0;
            // A real buffer with length 0 copies nothing but makes a copy queue free its copy.
            // With a null buffer the copy would pass to this code and leak.
            PTQRead(q, &msg, &len, buf, 0);
        }
        PTQClose(q);
    }
    operator PTQPtr() const { return q; }
};

// The buffer is zeroed first and takes up to 32 bytes, so short texts come back terminated.
std::string OldRead(PTQPtr q) {
    char buf[32] = {};
    void* msg = nullptr;
    int len = sizeof buf;
    EXPECT_EQ(0, PTQRead(q, &msg, &len, buf, 0));
    return buf;
}

// Does not wait, so a full queue shows as result 1 at once.
int OldWrite(PTQPtr q, const char* t, int lifo = 0) {
    return PTQWrite(q, const_cast<char*>(t), static_cast<int>(std::strlen(t) + 1), 0, lifo);
}

TEST(PTQ, RingAndListsKeepOrderWithUrgentWrites) {
    // A positive bound gives a ring, 0 an unbounded list and a negative one a list limited to its
    // absolute value. All three must behave alike, except that the unbounded one does not refuse.
    for (int max : {3, 0, -3}) {
        OldQueue q(max, 1);
        ASSERT_NE(nullptr, q.q) << max;
        EXPECT_EQ(0, OldWrite(q, "A"));
        EXPECT_EQ(0, OldWrite(q, "B"));
        EXPECT_EQ(0, OldWrite(q, "C", 1));
        if (max != 0) {
            EXPECT_EQ(1, OldWrite(q, "D")) << "full, refused at once, max " << max;
        }
        EXPECT_EQ(3, PTQCount(q));
        // The length of the head message "C" with its terminator; on an empty queue the result is
        // -1.
        EXPECT_EQ(2, PTQGetLen(q));
        EXPECT_EQ("C", OldRead(q));
        EXPECT_EQ("A", OldRead(q));
        EXPECT_EQ("B", OldRead(q));
        EXPECT_EQ(-1, PTQGetLen(q));
    }
}

// Forty messages go through three slots, so the positions pass the end repeatedly. In odd rounds
// the urgent write moves the head backwards, so wrapping is exercised in that direction too.
TEST(PTQ, RingWrapsAroundManyTimes) {
    OldQueue q(3, 1);
    for (int i = 0; i < 20; ++i) {
        std::string a = std::to_string(i), b = std::to_string(i + 100);
        ASSERT_EQ(0, OldWrite(q, a.c_str()));
        ASSERT_EQ(0, OldWrite(q, b.c_str(), i % 2));
        if (i % 2) {
            EXPECT_EQ(b, OldRead(q));
            EXPECT_EQ(a, OldRead(q));
        } else {
            EXPECT_EQ(a, OldRead(q));
            EXPECT_EQ(b, OldRead(q));
        }
    }
}

TEST(PTQ, ReadResultsAndModes) {
    void* msg = nullptr;
    int len = 0;
    EXPECT_EQ(1, PTQRead(nullptr, &msg, &len, nullptr, 0));
    EXPECT_EQ(-1, PTQCount(nullptr));
    EXPECT_EQ(1, PTQCountTimeOut(nullptr, 0));
    EXPECT_EQ(-1, PTQGetLen(nullptr));
    EXPECT_EQ(1, PTQClose(nullptr));
    EXPECT_EQ(1, PTQWrite(nullptr, nullptr, 0, 0, 0));
    for (int copy : {0, 1}) {
        OldQueue q(0, copy);
        char text[] = "x";
        EXPECT_EQ(1, PTQWrite(q, text, -1, 0, 0)) << "a negative length is refused, copy " << copy;
        EXPECT_EQ(0, PTQCount(q));
    }

    OldQueue cpy(0, 1);
    // Set to a non-null address so that the null expected below proves the failed read cleared it.
    msg = &len;
    len = 5;
    EXPECT_EQ(1, PTQRead(cpy, &msg, &len, nullptr, 0));
    EXPECT_EQ(nullptr, msg);
    EXPECT_EQ(0, len);

    // A copy queue read without a buffer hands its copy to the reader.
    OldWrite(cpy, "mine");
    len = 0;
    EXPECT_EQ(0, PTQRead(cpy, &msg, &len, nullptr, 0));
    ASSERT_NE(nullptr, msg);
    EXPECT_STREQ("mine", static_cast<char*>(msg));
    EXPECT_EQ(5, len);
    // Ownership passed to the reader with the pointer, and it must be released with free, not
    // delete.
    free(msg);

    // With a buffer: cut to it, full length given, copy freed and msg left null.
    OldWrite(cpy, "abcdefgh");
    char small[3];
    len = sizeof small;
    EXPECT_EQ(0, PTQRead(cpy, &msg, &len, small, 0));
    EXPECT_EQ(nullptr, msg);
    // Eight letters and the terminator, although only three bytes were copied.
    EXPECT_EQ(9, len);
    EXPECT_EQ(0, std::memcmp(small, "abc", 3));

    OldQueue ref(0, 0);
    char text[] = "ref";
    PTQWrite(ref, text, sizeof text, 0, 0);
    char buf[8] = {};
    len = sizeof buf;
    EXPECT_EQ(0, PTQRead(ref, &msg, &len, buf, 0));
    // A reference queue fills the buffer and also gives the writer's pointer, whereas the copy
    // queue above left msg null.
    EXPECT_EQ(text, msg);
    EXPECT_STREQ("ref", buf);

    int r = 0, w = 0;
    PTQStatistic(ref, &r, &w);
    EXPECT_EQ(1, r);
    EXPECT_EQ(1, w);
    // Both outputs are optional; passing neither must simply return.
    PTQStatistic(ref, nullptr, nullptr);
}

// A bound of -INT_MIN cannot be made: the most negative bound gives the largest list bound
// instead of overflowing into a negative one (which read as an unbounded queue).
TEST(PTQ, MostNegativeBoundGivesTheLargestListBound) {
    OldQueue q(INT_MIN, 1);
    ASSERT_NE(nullptr, q.q);
    EXPECT_EQ(INT_MAX, q.q->maxelem);
    EXPECT_EQ(nullptr, q.q->slots) << "a list, not a ring";
    EXPECT_EQ(0, OldWrite(q, "m"));
    EXPECT_EQ("m", OldRead(q));
    OldQueue small(-2, 1);
    // The ordinary negative bound for comparison: -2 is stored as 2.
    EXPECT_EQ(2, small.q->maxelem);
}

TEST(PTQ, CloseRefusesANonEmptyQueue) {
    PTQPtr q = PTQOpen(2, 1);
    OldWrite(q, "x");
    // The refusal must leave the message in place, as the read below expects it back.
    EXPECT_EQ(1, PTQClose(q));
    EXPECT_EQ("x", OldRead(q));
    EXPECT_EQ(0, PTQClose(q));
}

}  // namespace

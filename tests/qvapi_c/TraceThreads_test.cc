// The trace entered from two threads at once, across a change of day driven by the seam clock:
// every line arrives whole, once, in its thread's order, in one of the two day files.
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "SKFixture.h"
#include "TraceTestSupport.h"

using namespace qvtracetest;

namespace {

struct TickRec {
    int Seq;
    char Code[12];
};

constexpr long kTickID = 600;
constexpr int kLines = 2000;

SkeletonPtr Dictionary() {
    static SkeletonPtr sk = qvtest::BuildDictionary(
        {qvtest::ClassSpec{StructType, kTickID, "Tick", sizeof(TickRec),
                           {QVT_PRIM(TickRec, Seq, TypeINT), QVT_STR(TickRec, Code)}}});
    return sk;
}

class TraceThreadsTest : public TraceDirTest {};

TEST_F(TraceThreadsTest, ApiAndEntityLinesFromTwoThreadsAcrossAChangeOfDay) {
    SetDay(2024, 3, 5);
    QVSetTraceMode(HostProc, QVLevel_Normal, 1 | 8, 1, 1, 7);
    Dictionary();
    // Only the threads' lines are counted: the banners go.
    CloseAllTraceFiles();
    std::remove("LOGS/api_20240305.log");
    TakeHostLines();
    std::atomic<int> progress{0};
    // Each thread writes its last tenth only after the change of day, so that both days have
    // lines however the threads are scheduled on a busy machine; the change itself still falls
    // among the other thread's lines.
    std::atomic<bool> changed{false};
    auto AwaitChangeOfDayBeforeTheLastLines = [&](int i) {
        if (i == kLines - kLines / 10)
            while (!changed.load()) std::this_thread::yield();
    };
    std::vector<int> numbersA, numbersB;
    std::thread api([&] {
        for (int i = 0; i < kLines; i++) {
            AwaitChangeOfDayBeforeTheLastLines(i);
            QVTrace(QVSource_API, QVLevel_Error, "api line %d of thread A", i);
            numbersA.push_back(GetProgressive());
            progress.fetch_add(1);
        }
    });
    std::thread entities([&] {
        TickRec tick = {0, "ABC"};
        for (int i = 0; i < kLines; i++) {
            AwaitChangeOfDayBeforeTheLastLines(i);
            tick.Seq = i + 1; // zero fields are left out of the trace text
            QVTraceEntity(EntityADD, 1, 3, 4, Dictionary(), kTickID, &tick, 0, nullptr);
            int n = QVFrameCall("TICK_PROC", nullptr, "(%d)", i);
            QVFrameReturn("TICK_PROC", n);
            numbersB.push_back(n);
            progress.fetch_add(1);
        }
    });
    while (progress.load() < kLines) std::this_thread::yield();
    SetDay(2024, 3, 6);
    changed.store(true);
    api.join();
    entities.join();
    CloseAllTraceFiles();

    std::vector<std::string> lines = Lines(ReadFile("LOGS/api_20240305.log"));
    std::vector<std::string> second = Lines(ReadFile("LOGS/api_20240306.log"));
    EXPECT_FALSE(lines.empty());
    EXPECT_FALSE(second.empty());
    lines.insert(lines.end(), second.begin(), second.end());
    int nextA = 0, nextB = 0, calls = 0, returns = 0;
    for (const std::string& line : lines) {
        ASSERT_GT(line.size(), 19u) << line;
        std::string text = line.substr(19);
        int n = -1;
        if (std::sscanf(text.c_str(), "api line %d of thread A", &n) == 1) {
            EXPECT_EQ(line.substr(12, 7), " ERR - ");
            EXPECT_EQ(n, nextA++);
            EXPECT_EQ(text, "api line " + std::to_string(n) + " of thread A");
        } else if (text.rfind("E_ADD INC(3-4) Tick(600) Tick{", 0) == 0) {
            std::string expected = "E_ADD INC(3-4) Tick(600) Tick{Seq=[" + std::to_string(nextB + 1) + "]";
            EXPECT_EQ(text.rfind(expected, 0), 0u) << text;
            nextB++;
        } else if (text.rfind("CALL TICK_PROC #", 0) == 0) {
            calls++;
        } else if (text.rfind("RETURN TICK_PROC #", 0) == 0) {
            returns++;
        } else {
            ADD_FAILURE() << "unexpected line: " << line;
        }
    }
    EXPECT_EQ(nextA, kLines);
    EXPECT_EQ(nextB, kLines);
    EXPECT_EQ(calls, kLines);
    EXPECT_EQ(returns, kLines);
    // The running numbers of the two threads never meet.
    std::set<int> numbers(numbersA.begin(), numbersA.end());
    numbers.insert(numbersB.begin(), numbersB.end());
    EXPECT_EQ(numbers.size(), static_cast<size_t>(2 * kLines));
    EXPECT_EQ(TakeHostLines().size(), static_cast<size_t>(4 * kLines));
}

TEST_F(TraceThreadsTest, SettingsChangeWhileAnotherThreadTraces) {
    QVSetTraceMode(HostProc, QVLevel_Error, 0, 1, 0, 0);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < kLines; i++) {
            QVTrace(QVSource_API, QVLevel_Normal, "line %d", i);
            QVTraceMiddle(QVLevel_Error, "middle %d", i);
        }
        done = true;
    });
    int round = 0;
    while (!done.load()) {
        QVSetTraceMode(HostProc, static_cast<QVTraceLevelEnum>(round % 5), round % 64, 1, 0, round % 3);
        QVSetTraceMiddle((round & 1) ? "mid" : "other", 1);
        FlushAllTraceFiles();
        round++;
    }
    writer.join();
    CloseAllTraceFiles();
    for (const std::string& name : ListDir("LOGS"))
        for (const std::string& line : Lines(ReadFile("LOGS/" + name))) EXPECT_EQ(line.substr(0, 13), "09:07:03.045 ");
}

}  // namespace

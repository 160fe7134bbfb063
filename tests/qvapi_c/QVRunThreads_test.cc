// Two host threads pumping at once: a pass asked for by one thread while another thread's pass
// runs is refused, as a pass asked for from inside a pass is, and touches nothing of the running
// one (the thread sanitizer build watches).
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LibraryStart.h"
#include "QVApi.h"

namespace {

const char kClasses[] = R"(
STRUCT CRunOrder 9611
  LONG Qty
ENDSTRUCT
)";

std::mutex gMutex;
std::condition_variable gChanged;
bool gInside = false;   // the pumping thread's pass is held in its trace line
bool gAsked = false;    // the other thread's QVRun has answered
std::vector<std::string> gOtherLines;
thread_local bool tPumper = false;

// Holds the pumping thread's pass at its own summary line until the other thread has asked for
// a pass; keeps the other thread's lines.
void Trace(long, char* text) {
    std::unique_lock<std::mutex> lock(gMutex);
    if (!tPumper) {
        gOtherLines.emplace_back(text);
        return;
    }
    if (gInside || std::strstr(text, "<-- QVRun") == nullptr) return;
    gInside = true;
    gChanged.notify_all();
    gChanged.wait(lock, [] { return gAsked; });
}

TEST(RunThreads, APassAskedForWhileAnotherThreadsPassRunsIsRefused) {
    qvapitest::StartLibrary(kClasses, Trace);
    ASSERT_EQ(QVSetTraceMode(Trace, QVLevel_Full, 1, 0, 0, 0), 0);
    long pumped = 1;
    std::thread pumper([&pumped] {
        tPumper = true;
        pumped = QVRun();
    });
    {
        std::unique_lock<std::mutex> lock(gMutex);
        gChanged.wait(lock, [] { return gInside; });
        gOtherLines.clear();
    }
    const long other = QVRun();
    {
        std::lock_guard<std::mutex> lock(gMutex);
        gAsked = true;
    }
    gChanged.notify_all();
    pumper.join();
    EXPECT_EQ(other, QVPumpHeldError);
    EXPECT_EQ(pumped, 0);
    bool said = false;
    for (const std::string& l : gOtherLines) said |= l.find("another thread's pass runs, refused") != std::string::npos;
    EXPECT_TRUE(said);
    // Once that pass has ended, a pass on this thread runs.
    ASSERT_EQ(QVSetTraceMode(nullptr, QVLevel_Error, 0, 0, 0, 0), 0);
    EXPECT_EQ(QVRun(), 0);
    EXPECT_EQ(QVShutdown(), 0);
}

}  // namespace

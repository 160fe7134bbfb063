// A call refused because another thread's call holds the pump is traced at the default threshold,
// and its line says what the host does about it: one lock around every call, or the call handed
// to the pumping thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LibraryStart.h"
#include "QVApi.h"
#include "QVDT.h"
#include "TestPeers.h"

namespace {

const char kClasses[] = R"(
STRUCT CRefusedOrder 9612
  LONG Qty
ENDSTRUCT
)";

std::mutex gMutex;
std::vector<std::string> gLines;
void Trace(long, char* text) {
    const std::lock_guard<std::mutex> lock(gMutex);
    gLines.emplace_back(text);
}

TEST(RefusedLine, ACallRefusedForItsThreadIsTracedAtTheDefaultThresholdWithWhatToDo) {
    qvapitest::StartLibrary(kClasses, Trace);  // the threshold left as it starts
    std::atomic<int> entered{0};
    std::atomic<bool> leave{false};
    std::thread holder([&] {
        entered.store(DTEnterPump() == 1 ? 1 : -1);
        while (!leave.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (entered.load() == 1) DTLeavePump();
    });
    const auto until = std::chrono::steady_clock::now() + qvtest::Scaled(std::chrono::seconds(10));
    while (entered.load() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(entered.load(), 1);
    {
        const std::lock_guard<std::mutex> lock(gMutex);
        gLines.clear();
    }
    const long refused = QVEnumConversation(nullptr);
    leave.store(true);
    holder.join();
    EXPECT_EQ(refused, QVPumpHeldError);
    const std::string expected =
        "QVEnumConversation: called while another thread's call runs, refused: take one lock of the host's around "
        "every call into the library, the pumping thread's included, or hand the call to the pumping thread to run "
        "after its QVRun";
    int said = 0;
    {
        const std::lock_guard<std::mutex> lock(gMutex);
        for (const std::string& l : gLines) said += l.find(expected) != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(said, 1);
    // Once the other thread has let go, the same call runs.
    EXPECT_GE(QVEnumConversation(nullptr), 0);
    EXPECT_EQ(QVShutdown(), 0);
}

}  // namespace

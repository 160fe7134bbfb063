// Calls the transport must not take for calls left without returning: a coroutine whose stack is
// an array in a frame of the thread's own stack above the pass (the layout of makecontext(3)'s
// own example) calling from inside the pass's delivery nests in the running pass; and a pass left
// by longjmp, taken as ended only when it is made again from the place that made it (calls from
// anywhere else nest in it meanwhile, the pump staying with the thread).
#include <algorithm>
#include <csetjmp>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "DTTestFixture.h"
#include "HostCoroutine.h"

namespace {

using dtfake::FakeBackEnd;
using dtfake::TraceCapture;
using dttest::Recorder;
using dttest::Seen;
using dttest::Transport;

constexpr char kTakenAsEnded[] = "[0] - DT calls left without returning taken as ended";

class LeftCalls : public Transport {
protected:
    void SetUp() override {
        Transport::SetUp();
        DTSetDebugLevel(0);
        ASSERT_EQ(fake.LoadInitOpen(32768), 77);
        DTSetInterposeProtGetMessage(77, -1, Recorder::Proc);
        ASSERT_EQ(DTOpenConnection(77, nullptr, 0), 1);
        ASSERT_EQ(DTOpenConnection(77, nullptr, 0), 2);
    }
    FakeBackEnd fake{77};
};

// What the coroutine calls while the pass delivers connection 1's message.
struct CoroutineCase {
    const char* name;
    std::function<DTDWORD()> call;
    DTDWORD want;
    const char* reached;  // what the back end was asked for in the end, once
};

class CoroutineCalls : public LeftCalls, public ::testing::WithParamInterface<CoroutineCase> {};

TEST_P(CoroutineCalls, ACallFromACoroutineOnAStackInAnOuterFrameNestsInTheRunningPass) {
    // The coroutine's stack lies in this frame, above the pass the callback runs in.
    alignas(16) char stack[128 * 1024];
    qvtest::HostCoroutine co(stack, sizeof stack);
    fake.Receive(1, "first");
    fake.Receive(2, "second");
    DTDWORD got = -99;
    Recorder::hook = [&](const Seen& s) {
        if (s.data == "first") co.Enter([&] { got = GetParam().call(); });
    };
    DTRun();
    EXPECT_FALSE(co.Stopped());
    EXPECT_EQ(got, GetParam().want);
    // The pass went on below the coroutine's call: both messages delivered, once each.
    std::vector<std::string> datas;
    for (const Seen& s : Recorder::seen)
        if (s.type == DT_EVENT_DATA) datas.push_back(s.data);
    EXPECT_EQ(datas, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(TraceCapture::Count(kTakenAsEnded), 0);
    // Nothing is held: the next passes run, and another thread's call takes the pump.
    for (int i = 0; i < 3; ++i) DTRun();
    EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), GetParam().reached), 1);
    DTDWORD other = 0;
    std::thread([&] { other = DTSendMessage(77, 2, const_cast<char*>("z"), 1, nullptr, 0, 0); }).join();
    EXPECT_EQ(other, 0);
}

INSTANTIATE_TEST_SUITE_P(
    SendAndClose, CoroutineCalls,
    ::testing::Values(
        CoroutineCase{"SendOnTheDeliveringConnection",
                      [] { return DTSendMessage(77, 1, const_cast<char*>("x"), 1, nullptr, 0, 0); }, 0, "Send 1"},
        CoroutineCase{"CloseOfTheDeliveringConnection", [] { return DTCloseConnection(77, 1); }, 0, "CloseConnection 1"}),
    [](const ::testing::TestParamInfo<CoroutineCase>& info) { return std::string(info.param.name); });

std::jmp_buf g_jump;
bool g_leave = false;

// Passes made from one place until the interposer leaves one by longjmp (true).
bool PassesHere(int passes) {
    if (setjmp(g_jump) != 0) return true;
    for (int i = 0; i < passes; ++i) DTRun();
    return false;
}

constexpr char kRefused[] = "DTSendMessage: called while another thread's call of the transport runs, refused";

// What another thread's send on connection 1 answers.
DTDWORD SendFromAnotherThread() {
    DTDWORD rc = 0;
    std::thread([&] { rc = DTSendMessage(77, 1, const_cast<char*>("t"), 1, nullptr, 0, 0); }).join();
    return rc;
}

TEST_F(LeftCalls, APassLeftByLongjmpEndsOnlyWhenMadeAgainFromTheSamePlace) {
    fake.Receive(1, "first");
    Recorder::hook = [](const Seen& s) {
        if (g_leave && s.data == "first") std::longjmp(g_jump, 1);
    };
    g_leave = true;
    ASSERT_TRUE(PassesHere(1));
    g_leave = false;
    // From another place the left pass cannot be told from a running one: calls nest in it, and
    // the pump stays with this thread.
    EXPECT_EQ(DTSendMessage(77, 1, const_cast<char*>("x"), 1, nullptr, 0, 0), 0);
    EXPECT_EQ(DTCloseConnection(77, 2), 0);
    EXPECT_EQ(TraceCapture::Count(kTakenAsEnded), 0);
    EXPECT_EQ(SendFromAnotherThread(), -1);
    EXPECT_EQ(TraceCapture::Count(kRefused), 1);
    // The pass made again from the place that made the left one ends it, once.
    EXPECT_FALSE(PassesHere(1));
    EXPECT_EQ(TraceCapture::Count(kTakenAsEnded), 1);
    EXPECT_EQ(DTGetConnFromID(77, 2), nullptr);
    EXPECT_EQ(SendFromAnotherThread(), 0);
    EXPECT_EQ(TraceCapture::Count(kRefused), 1);
}

// A pass whose callback enters a coroutine that parks inside a pass of its own (in that one's
// callback) returns with the coroutine's pass still counted: the pass made again from the same
// place nests (the coroutine's pass is parked, not left), which ends when the coroutine is resumed.
TEST_F(LeftCalls, APassThatReturnedWithACallParkedInACoroutineIsNotTakenAsLeft) {
    qvtest::HostCoroutine co;
    fake.Receive(1, "first");
    fake.Receive(2, "second");
    bool inCoroutine = false;
    DTDWORD nested = -99;
    Recorder::hook = [&](const Seen& s) {
        if (s.data == "first" && !inCoroutine) {
            co.Enter([&] {
                inCoroutine = true;
                nested = DTMangQueueMessages(nullptr);
                inCoroutine = false;
            });
        } else if (s.data == "second" && inCoroutine) {
            co.Stop();
        }
    };
    EXPECT_FALSE(PassesHere(1));
    ASSERT_TRUE(co.Stopped());
    // The coroutine's pass is parked, not left: the pass from the same place nests, the pump
    // stays here.
    EXPECT_FALSE(PassesHere(1));
    EXPECT_EQ(TraceCapture::Count(kTakenAsEnded), 0);
    EXPECT_EQ(SendFromAnotherThread(), -1);
    co.Resume();
    EXPECT_FALSE(co.Stopped());
    EXPECT_GE(nested, 0);
    // Every call has returned: the pump is free again.
    EXPECT_EQ(SendFromAnotherThread(), 0);
    EXPECT_EQ(TraceCapture::Count(kTakenAsEnded), 0);
}

// While a call made from a frame above the left pass's runs (here parked in a coroutine whose
// stack lies in this frame), the pass made again from its place may be inside it: it nests. Once
// that call has returned, the same pass ends the left one.
TEST_F(LeftCalls, APassLeftByLongjmpStaysWhileACallFromAboveItRuns) {
    alignas(16) char stack[128 * 1024];
    qvtest::HostCoroutine co(stack, sizeof stack);
    fake.Receive(1, "first");
    fake.Receive(2, "second");
    bool inCoroutine = false;
    Recorder::hook = [&](const Seen& s) {
        if (g_leave && s.data == "first") std::longjmp(g_jump, 1);
        if (inCoroutine && s.data == "second") co.Stop();
    };
    g_leave = true;
    ASSERT_TRUE(PassesHere(1));
    g_leave = false;
    co.Enter([&] {
        inCoroutine = true;
        DTMangQueueMessages(nullptr);
        inCoroutine = false;
    });
    ASSERT_TRUE(co.Stopped());
    EXPECT_FALSE(PassesHere(1));
    EXPECT_EQ(TraceCapture::Count(kTakenAsEnded), 0);
    co.Resume();
    ASSERT_FALSE(co.Stopped());
    EXPECT_FALSE(PassesHere(1));
    EXPECT_EQ(TraceCapture::Count(kTakenAsEnded), 1);
    EXPECT_EQ(SendFromAnotherThread(), 0);
}

}  // namespace

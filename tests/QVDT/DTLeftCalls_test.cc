// Calls left without returning are never taken as ended: no address proves a call was left (two
// stacks may share one). A coroutine whose stack is an array in a frame of the thread's own stack
// above the pass (the layout of makecontext(3)'s own example) calling from inside the pass's
// delivery nests in the running pass; a second coroutine run on the same stack as one parked
// inside a pass (its stack copied out and back, as shared-stack coroutines do), or over the frames
// of a pass left by longjmp, nests in it too; and a pass left by longjmp keeps the pump with its
// thread for good, its later calls nesting in it.
#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DTTestFixture.h"
#include "HostCoroutine.h"

namespace {

using dtfake::FakeBackEnd;
using dtfake::TraceCapture;
using dttest::Recorder;
using dttest::Seen;
using dttest::Transport;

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

// A case that leaves calls for good runs in a child process: its thread stays inside them. The
// child answers 0 when every check held, else the number of the first that failed.
#define CHECK_OR_EXIT(n, cond) \
    do {                       \
        if (!(cond)) return n; \
    } while (0)

int LeftPassNestsForGood(FakeBackEnd& fake) {
    fake.Receive(1, "first");
    fake.Receive(1, "second");
    Recorder::hook = [](const Seen& s) {
        if (g_leave && s.data == "first") std::longjmp(g_jump, 1);
    };
    g_leave = true;
    CHECK_OR_EXIT(1, PassesHere(1));
    g_leave = false;
    // The thread's calls nest in the left pass, wherever they are made from; the pump stays here.
    CHECK_OR_EXIT(2, DTSendMessage(77, 1, const_cast<char*>("x"), 1, nullptr, 0, 0) == 0);
    CHECK_OR_EXIT(3, DTCloseConnection(77, 2) == 0);
    CHECK_OR_EXIT(5, SendFromAnotherThread() == -1);
    // Made again from the very place that made the left pass, a pass still nests: it pumps as
    // from a callback (the second message is delivered) and ends nothing.
    CHECK_OR_EXIT(6, !PassesHere(2));
    CHECK_OR_EXIT(7, std::count_if(Recorder::seen.begin(), Recorder::seen.end(),
                                   [](const Seen& s) { return s.data == "second"; }) == 1);
    CHECK_OR_EXIT(8, SendFromAnotherThread() == -1);
    CHECK_OR_EXIT(9, TraceCapture::Count(kRefused) == 2);
    CHECK_OR_EXIT(10, DTSendMessage(77, 1, const_cast<char*>("y"), 1, nullptr, 0, 0) == 0);
    return 0;
}

TEST_F(LeftCalls, APassLeftByLongjmpIsNeverEndedItsThreadsLaterCallsNestInIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(LeftPassNestsForGood(fake)), ::testing::ExitedWithCode(0), "");
}

// The job both coroutines run: the same function, so that on one stack the second's entry into
// the transport has the first's very frame and objects.
void PassJob() { DTRun(); }

// One coroutine parks inside a pass (in its callback) and its stack is copied out; a second runs
// the same job on the same stack, its pass nesting in the parked one; the first's stack is copied
// back and it goes on. Both passes end as they began, each message delivered once.
TEST_F(LeftCalls, ACoroutineOnTheStackOfAParkedOneNestsInItsPass) {
    static std::vector<char> stack(256 * 1024);
    std::vector<char> saved(stack.size());
    fake.Receive(1, "first");
    fake.Receive(2, "second");
    qvtest::HostCoroutine parked(stack.data(), stack.size());
    bool parkNext = true;
    Recorder::hook = [&](const Seen& s) {
        if (s.data == "first" && parkNext) {
            parkNext = false;
            parked.Stop();
        }
    };
    parked.Enter(PassJob);
    ASSERT_TRUE(parked.Stopped());
    std::copy(stack.begin(), stack.end(), saved.begin());
    {
        qvtest::HostCoroutine second(stack.data(), stack.size());
        second.Enter(PassJob);
        ASSERT_FALSE(second.Stopped());
    }
    std::copy(saved.begin(), saved.end(), stack.begin());
    parked.Resume();
    ASSERT_FALSE(parked.Stopped());
    std::vector<std::string> datas;
    for (const Seen& s : Recorder::seen)
        if (s.type == DT_EVENT_DATA) datas.push_back(s.data);
    EXPECT_EQ(datas, (std::vector<std::string>{"first", "second"}));
    // Every call returned: the pump is free.
    EXPECT_EQ(SendFromAnotherThread(), 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(DTRun(), 0);
}

// A coroutine whose stack is placed over the frames of a pass left by longjmp (in another
// coroutine on that stack) runs its pass nested in the left one: nothing is taken as ended.
int NewStackOverALeftPass(FakeBackEnd& fake) {
    static std::vector<char> stack(256 * 1024);
    fake.Receive(1, "first");
    fake.Receive(2, "second");
    Recorder::hook = [](const Seen& s) {
        if (g_leave && s.data == "first") std::longjmp(g_jump, 1);
    };
    g_leave = true;
    {
        qvtest::HostCoroutine left(stack.data(), stack.size());
        left.Enter([] {
            if (setjmp(g_jump) == 0) PassJob();
            g_leave = false;
        });
        CHECK_OR_EXIT(1, !left.Stopped());
    }
    qvtest::HostCoroutine over(stack.data(), stack.size());
    over.Enter(PassJob);
    CHECK_OR_EXIT(2, !over.Stopped());
    CHECK_OR_EXIT(3, std::count_if(Recorder::seen.begin(), Recorder::seen.end(),
                                   [](const Seen& s) { return s.data == "second"; }) == 1);
    CHECK_OR_EXIT(4, SendFromAnotherThread() == -1);
    CHECK_OR_EXIT(5, DTSendMessage(77, 1, const_cast<char*>("x"), 1, nullptr, 0, 0) == 0);
    for (int i = 0; i < 3; ++i) CHECK_OR_EXIT(6, DTRun() == 0);
    return 0;
}

TEST_F(LeftCalls, ACoroutineOverTheFramesOfALeftPassNestsInIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(NewStackOverALeftPass(fake)), ::testing::ExitedWithCode(0), "");
}

}  // namespace

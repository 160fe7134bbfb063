// Messages with a synchronous answer: the round trip to a worker's module, targets that cannot
// answer refused at once, the bounded wait for a receiver that never answers, a late end after
// the deadline, direct answers of static modules, and two senders at once.
#include "AptTestModules.h"
#include "MLAdapters.h"

using namespace apttest;

namespace {

using SendProc = long (*)(long, unsigned long, void*, int, void*, int*);

struct Sender {
    const char* name;
    SendProc send;
};
const Sender kSenders[] = {{"reusable context", AptSendMessageSync}, {"per-call context", _AptSendMessageSync}};

// A worker hosting one probe module; its turns last at most 20 ms so that stops are quick.
class Hosted {
public:
    explicit Hosted(Probe& p) : p_(p) {
        p_.queueWaitMs = 20;
        h_ = AptCreateExt(StartProcWithQueue, &p_, QueueProc);
        EXPECT_NE(nullptr, h_);
        EXPECT_TRUE(Eventually([&] { return p_.Reached(MLStepRUN); }));
    }
    ~Hosted() { EXPECT_EQ(0, AptStop(h_)); }

private:
    Probe& p_;
    void* h_ = nullptr;
};

long Send(SendProc send, long id, const std::string& in, std::string* out, unsigned long messageID = 42) {
    char buf[128] = {};
    int len = -1;
    long rc = send(id, messageID, const_cast<char*>(in.data()), static_cast<int>(in.size()), buf, &len);
    if (out) *out = len >= 0 ? std::string(buf, static_cast<size_t>(len)) : std::string("<none>");
    return rc;
}

class AptMessage : public ::testing::Test {
protected:
    void SetUp() override { AptSetSyncDeadline(300); }
    void TearDown() override { AptSetSyncDeadline(0); }
};

TEST_F(AptMessage, RoundTripToAWorkersModule) {
    Probe p;
    Hosted worker(p);
    for (const Sender& s : kSenders) {
        for (int i = 0; i < 50; ++i) {
            std::string out;
            std::string in = "hello" + std::to_string(i);
            ASSERT_EQ(0, Send(s.send, p.id, in, &out, 100 + i)) << s.name;
            EXPECT_EQ("echo:" + in, out) << s.name;
            EXPECT_EQ(100UL + i, p.lastMessageID.load()) << s.name;
        }
    }
}

// Targets that can never answer are refused at once with 1.
TEST_F(AptMessage, TargetsThatCannotAnswerAreRefusedAtOnce) {
    Probe noReq;
    noReq.withReq = false;
    Hosted w1(noReq);

    // A module of the identifier layer, on a worker of its own.
    struct IdLayer {
        static void* Start(void* arg) {
            auto* p = static_cast<Probe*>(arg);
            MLRegisterModule(p->id, p->name.data(), nullptr, nullptr, nullptr, nullptr, nullptr);
            return nullptr;
        }
    };
    Probe adapter;
    void* h = AptCreate(IdLayer::Start, &adapter);
    ASSERT_TRUE(Eventually([&] { return MLFind(adapter.id, nullptr) != nullptr; }));

    Probe own;  // owned by this very thread, which waits instead of pumping
    Register(&own);
    ASSERT_NE(nullptr, own.module);

    struct Case {
        const char* name;
        long id;
    };
    const Case cases[] = {{"unregistered", 987654}, {"identifier 0", 0}, {"no request procedure", noReq.id},
                          {"identifier-layer module", adapter.id}, {"owned by the sender", own.id}};
    for (const Sender& s : kSenders) {
        for (const Case& c : cases) {
            auto t0 = Clock::now();
            std::string out;
            EXPECT_EQ(ML_CALL_REFUSED, Send(s.send, c.id, "x", &out)) << s.name << ": " << c.name;
            EXPECT_LT(ElapsedMs(t0), 100) << s.name << ": " << c.name;
            EXPECT_EQ("<none>", out) << s.name << ": " << c.name;
        }
    }
    EXPECT_EQ(0, AptStop(h));
    MLRemove(own.module);
}

// A receiver that keeps the message: the sender gets -1 at the deadline; the late end touches
// only a retired context, and the next message is not ended by it.
TEST_F(AptMessage, UnansweredMessageEndsAtTheDeadlineAndALateEndIsHarmless) {
    Probe hold;
    hold.answer = Answer::Hold;
    Hosted w1(hold);
    Probe echo;
    Hosted w2(echo);
    for (const Sender& s : kSenders) {
        hold.held.store(nullptr);
        auto t0 = Clock::now();
        EXPECT_EQ(-1, Send(s.send, hold.id, "lost", nullptr)) << s.name;
        long ms = ElapsedMs(t0);
        EXPECT_GE(ms, 250) << s.name;
        EXPECT_LT(ms, 2000) << s.name;
        void* late = hold.held.load();
        ASSERT_NE(nullptr, late) << s.name;
        EXPECT_EQ(nullptr, AptCheckMessageContext(late));
        EXPECT_EQ(-1, AptGetMessageContextAttrib(late, nullptr, nullptr, nullptr, nullptr, nullptr));

        // The receiver ends it late, while the same thread already sends its next message.
        echo.answer = Answer::Echo;
        std::thread lateEnd([late] {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            AptEndMessageContext(late);
        });
        std::string out;
        EXPECT_EQ(0, Send(s.send, echo.id, "next", &out)) << s.name;
        EXPECT_EQ("echo:next", out) << s.name;
        lateEnd.join();
        EXPECT_EQ(0, AptEndMessageContext(late));
    }
}

// A module whose thread has ended without pumping its queue: the message waits its deadline.
TEST_F(AptMessage, TargetWhoseThreadIsGoneEndsAtTheDeadline) {
    Probe gone;
    std::thread([&] { Register(&gone); }).join();
    ASSERT_NE(nullptr, gone.module);
    for (const Sender& s : kSenders) {
        auto t0 = Clock::now();
        EXPECT_EQ(-1, Send(s.send, gone.id, "x", nullptr)) << s.name;
        EXPECT_LT(ElapsedMs(t0), 2000) << s.name;
    }
    MLRemove(gone.module);
}

// Static modules run the request on the sending thread.
TEST_F(AptMessage, StaticModuleAnswersDirectly) {
    struct Case {
        const char* name;
        Answer answer;
        long rc;
        bool waits;
    };
    const Case cases[] = {{"answers", Answer::Echo, 0, false},
                          {"refuses with 5", Answer::ReturnFive, 5, false},
                          {"returns 0 without an answer", Answer::ReturnZero, -1, true}};
    Probe st;
    st.regFlags = ML_REG_STATIC;
    Register(&st);
    ASSERT_NE(nullptr, st.module);
    for (const Sender& s : kSenders) {
        for (const Case& c : cases) {
            st.answer = c.answer;
            auto t0 = Clock::now();
            std::string out;
            EXPECT_EQ(c.rc, Send(s.send, st.id, "direct", &out)) << s.name << ": " << c.name;
            long ms = ElapsedMs(t0);
            if (c.waits) {
                EXPECT_GE(ms, 250) << s.name << ": " << c.name;
                EXPECT_LT(ms, 2000) << s.name << ": " << c.name;
            } else {
                EXPECT_LT(ms, 100) << s.name << ": " << c.name;
            }
            EXPECT_TRUE(pthread_equal(pthread_self(), st.reqThread.load())) << s.name << ": " << c.name;
            if (c.answer == Answer::Echo) {
                EXPECT_EQ("echo:direct", out);
            }
        }
    }
    MLRemove(st.module);
}

TEST_F(AptMessage, ContextFunctionsRefuseNullAndInvalidContexts) {
    EXPECT_EQ(nullptr, AptGetMessageContext(nullptr, 8));
    SyncDescRec idle{};
    SyncDescPtr address = &idle;
    EXPECT_EQ(nullptr, AptGetMessageContext(&address, 4));  // too short for an address
    EXPECT_EQ(nullptr, AptGetMessageContext(&address, 8));  // not under way
    SyncDescPtr none = nullptr;
    EXPECT_EQ(nullptr, AptGetMessageContext(&none, 8));
    EXPECT_EQ(nullptr, AptCheckMessageContext(nullptr));
    EXPECT_EQ(-1, AptGetMessageContextAttrib(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(-1, AptEndMessageContext(nullptr));
}

TEST_F(AptMessage, TwoSendersShareOneWorker) {
    AptSetSyncDeadline(0);
    Probe p;
    Hosted worker(p);
    auto run = [&](int who, bool* ok) {
        *ok = true;
        SendProc send = kSenders[who].send;
        for (int i = 0; i < 200 && *ok; ++i) {
            std::string in = std::to_string(who) + ":" + std::to_string(i);
            std::string out;
            *ok = Send(send, p.id, in, &out) == 0 && out == "echo:" + in;
        }
    };
    bool ok0 = false, ok1 = false;
    std::thread a(run, 0, &ok0), b(run, 1, &ok1);
    a.join();
    b.join();
    EXPECT_TRUE(ok0);
    EXPECT_TRUE(ok1);
}

}  // namespace

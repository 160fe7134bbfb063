// A module that answers from a thread of its own. It is registered on the pump's thread, as the
// engine is, and is handed each request there; its thread gives the answers (a query's answer,
// rows and end, a transaction's status) and closes the pending transactions through the module
// manager while clients log in, ask and hang up. Each answer is checked and sent on the pump, in
// the order given: the handlers of its class run there, never on the module's thread. Also under
// AddressSanitizer and ThreadSanitizer. The tests run in their order: the engine is made once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "GCEngineFixture.h"
#include "GCInternal.h"
#include "GCServeFixture.h"
#include "MLHooks.h"
#include "ModuleManager.h"
#include "QVDT.h"

namespace {

using namespace gctest;
using namespace gcserve;
using namespace std::chrono_literals;

// ---- What the module is handed on the pump, for its thread to answer ------------------------------
struct Job {
    long cls;  // what it was handed: a query, a status request, a transaction
    unsigned long socket, channel;
    GC_SERVICETYPEEnum stype;
    unsigned long reqID;  // the engine's number (query, status)
    unsigned long id;     // the transaction's object Id: client number * 1000 + its number
};

struct Jobs {
    std::mutex m;
    std::condition_variable cv;
    std::deque<Job> waiting;
    int handed = 0;
    void Push(const Job& j) {
        {
            const std::lock_guard<std::mutex> hold(m);
            waiting.push_back(j);
            handed++;
        }
        cv.notify_all();
    }
    int Handed() {
        const std::lock_guard<std::mutex> hold(m);
        return handed;
    }
    std::vector<Job> TakeAll() {
        const std::lock_guard<std::mutex> hold(m);
        std::vector<Job> all(waiting.begin(), waiting.end());
        waiting.clear();
        return all;
    }
};
Jobs& Handed() {
    static Jobs j;
    return j;
}

std::thread::id& PumpThread() {
    static std::thread::id id;
    return id;
}

template <class Env>
Job JobOf(long cls, const Env& e, unsigned long reqID) {
    return Job{cls, e.SocketID, e.ChannelID, e.SType, reqID, 0};
}

long SeeRequest(long, long, EntityAction, long EntityID, void* Entity, long, LTUD*, LTUD*) {
    if (EntityID == GC_QUERY_REQ_ID) {
        const auto& e = *static_cast<GC_QUERY_REQRec*>(Entity);
        Handed().Push(JobOf(EntityID, e, e.SIB.ReqID));
    } else if (EntityID == GC_TRANS_STATUS_REQ_ID) {
        const auto& e = *static_cast<GC_TRANS_STATUS_REQRec*>(Entity);
        Handed().Push(JobOf(EntityID, e, e.SIB.ReqID));
    }
    return 0;
}

// The owner of class 500: a transaction waits for its close, which the module's thread gives.
long OwnerCall(long, long, EntityAction EA, long EntityID, void* Entity, long, LTUD*, LTUD*) {
    if (EntityID != kQuoteID || EA == EntityUSR || Entity == nullptr) return 0;
    Handed().Push(Job{GC_CLASS_TRANS_REQ_ID, 0, 0, GC_SERVICETYPEEnum{}, 0, static_cast<QuoteRec*>(Entity)->Id});
    return ML_NO_DIRECT_RESULT;
}
long OwnerImage(long MyModuleID, long ModuleID, long EntityID, long KeyID, LTUD UPD) {
    MLUpdateMeEntityReply(MyModuleID, ModuleID, EntityID, nullptr, KeyID, nullptr, UPD);
    return 0;
}
ProchipxaccRec gAccessTable{CheckWrite, AcceptLogin};

// ---- Where the answers ran: the handlers of their classes run with them -------------------------
std::atomic<int> gSeen{0}, gSeenOffPump{0}, gSeenCloses{0};
long SeeAnswer(long, long, EntityAction, long EntityID, void*, long, LTUD*, LTUD*) {
    gSeen++;
    if (EntityID == GC_CLOSE_TRANS_ID) gSeenCloses++;
    if (std::this_thread::get_id() != PumpThread()) gSeenOffPump++;
    return 0;
}
constexpr long kAnswerClasses[] = {GC_QUERY_RES_ID, GC_QUERY_ROW_ID, GC_QUERY_EOQ_ID, GC_TRANS_STATUS_RES_ID,
                                   GC_CLOSE_TRANS_ID};

// ---- The module's answers, as it gives them through the module manager --------------------------
long Give(long cls, void* env) { return MLExtCallModule(kOwner, kEngine, EntityADD, cls, env, 0, nullptr, nullptr); }

template <class Env>
Env To(const Job& j) {
    return AnswerEnvelope<Env>(j);
}

std::string Tid(unsigned long cid, unsigned long upd1) {
    return " osid=" + std::to_string(MLGetOSID()) + " serviceid=" + std::to_string(MLGetServiceID()) +
           " cid=" + std::to_string(cid) + " upd0=9 upd1=" + std::to_string(upd1);
}

// Answers one job; each result is pushed to rcs. The query's key is the engine's number for it,
// which no other query of the socket has.
void Answer(const Job& j, std::vector<long>& rcs) {
    switch (j.cls) {
        case GC_QUERY_REQ_ID: {
            auto res = To<GC_QUERY_RESRec>(j);
            res.SIB.ReqID = j.reqID;
            res.SIB.QueryKey = j.reqID;
            rcs.push_back(Give(GC_QUERY_RES_ID, &res));
            for (unsigned long r = 1; r <= 2; r++) {
                struct {
                    GC_QUERY_ROWRec env;
                    QuoteRec obj;
                } row{To<GC_QUERY_ROWRec>(j), {r, 2.5, "ROW"}};
                row.env.SIB.QueryKey = j.reqID;
                row.env.SIB.ClassID = kQuoteID;
                rcs.push_back(Give(GC_QUERY_ROW_ID, &row));
            }
            auto eoq = To<GC_QUERY_EOQRec>(j);
            eoq.SIB.QueryKey = j.reqID;
            rcs.push_back(Give(GC_QUERY_EOQ_ID, &eoq));
            break;
        }
        case GC_TRANS_STATUS_REQ_ID: {
            auto res = To<GC_TRANS_STATUS_RESRec>(j);
            res.SIB.ReqID = j.reqID;
            rcs.push_back(Give(GC_TRANS_STATUS_RES_ID, &res));
            break;
        }
        case GC_CLASS_TRANS_REQ_ID: {
            // Every other close refuses, with the object as its answer.
            const unsigned long cid = j.id / 1000, n = j.id % 1000;
            struct {
                GC_CLOSE_TRANSRec ct;
                QuoteRec obj;
            } close{{static_cast<long>(n % 2), SIB_TRANSIDRec{MLGetOSID(), MLGetServiceID(), cid, {9, n}}, kQuoteID},
                    {j.id, 1.5, "CLOSED"}};
            rcs.push_back(Give(GC_CLOSE_TRANS_ID, &close));
            break;
        }
        default:
            break;
    }
}

// The module's own thread: answers what it is handed, a little apart, until stopped.
class ModuleThread {
public:
    ModuleThread()
        : t_([this] {
              for (;;) {
                  Job j;
                  {
                      std::unique_lock<std::mutex> hold(Handed().m);
                      Handed().cv.wait(hold, [this] { return stop_ || !Handed().waiting.empty(); });
                      if (Handed().waiting.empty()) return;
                      j = Handed().waiting.front();
                      Handed().waiting.pop_front();
                      busy_ = true;
                  }
                  Answer(j, rcs_);
                  std::this_thread::sleep_for(200us);
                  const std::lock_guard<std::mutex> hold(Handed().m);
                  busy_ = false;
              }
          }) {}
    bool Idle() {
        const std::lock_guard<std::mutex> hold(Handed().m);
        return !busy_ && Handed().waiting.empty();
    }
    // Stops the thread once it has answered everything; the results it had.
    std::vector<long> Stop() {
        {
            const std::lock_guard<std::mutex> hold(Handed().m);
            stop_ = true;
        }
        Handed().cv.notify_all();
        t_.join();
        return rcs_;
    }

private:
    bool stop_ = false, busy_ = false;
    std::vector<long> rcs_;
    std::thread t_;
};

// Pumps until cond holds, reading what the peer says meanwhile.
bool PumpUntil(Client& c, const std::function<bool()>& cond) { return c.peer.PumpUntil(cond, 60s); }

// The client asks n transaction statuses (its numbers 1 to n); what the module was handed of them.
std::vector<Job> AskStatuses(Client& c, unsigned long cid, size_t n) {
    Handed().TakeAll();
    for (size_t i = 1; i <= n; i++) c.peer.Cmd("statusreq reqid=" + std::to_string(i) + Tid(cid, i));
    EXPECT_TRUE(PumpUntil(c, [n] {
        const std::lock_guard<std::mutex> hold(Handed().m);
        return Handed().waiting.size() == n;
    }));
    return Handed().TakeAll();
}

TEST(ServeAnswerThreads, TheModuleListens) {
    PumpThread() = std::this_thread::get_id();
    ASSERT_NO_FATAL_FAILURE(StartEngineWithTimers());
    ASSERT_NO_FATAL_FAILURE(RegisterOwnerAndAccess(&gAccessTable, OwnerCall, OwnerImage));
    for (long cls : {GC_QUERY_REQ_ID, GC_TRANS_STATUS_REQ_ID}) MLSetModuleHandler(kOwner, kEngine, cls, SeeRequest);
    for (long cls : kAnswerClasses) MLSetModuleHandler(kOwner, kEngine, cls, SeeAnswer);
    Listen();
}

// Six clients log in, ask twenty requests each and hang up while the module's thread answers
// them, twice over: the connections the answers name end and are freed by the pump under
// the module's answers, which the pump alone checks and sends.
TEST(ServeAnswerThreads, AModuleThreadAnswersWhileClientsComeAndGo) {
    constexpr int kClients = 6, kRequests = 20, kRounds = 2;
    gSeen = gSeenOffPump = gSeenCloses = 0;
    ModuleThread module;
    unsigned long cid = 100;
    int asked = 0;
    for (int round = 0; round < kRounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::unique_ptr<Client>> clients;
        std::vector<std::string> names;
        for (int i = 0; i < kClients; i++) {
            cid++;
            clients.push_back(std::make_unique<Client>());
            names.push_back("comer" + std::to_string(cid));
            ASSERT_TRUE(clients.back()->Login(names.back(), cid));
            for (unsigned long n = 1; n <= kRequests; n++) {
                const std::string id = std::to_string(cid * 1000 + n);
                switch (n % 3) {
                    case 0:
                        clients.back()->peer.Cmd("queryreq id=7 reqid=" + std::to_string(n) +
                                                 " class=500 objclass=500 obj=u32:5,dbl:1.5,str9:FIVE");
                        break;
                    case 1:
                        clients.back()->peer.Cmd("statusreq reqid=" + std::to_string(n) + Tid(cid, n));
                        break;
                    default:
                        clients.back()->peer.Cmd("trans98 class=500 ca=0 reqid=" + std::to_string(n) + Tid(cid, n) +
                                                 " obj=u32:" + id + ",dbl:1.5,str9:FIVE");
                        break;
                }
            }
        }
        asked += kClients * kRequests;
        // They hang up once the module is answering, with much of it still to come.
        const int before = asked - kClients * kRequests;
        ASSERT_TRUE(PumpUntil(*clients[0], [&] { return Handed().Handed() >= before + kClients * kRequests / 3; }));
        for (auto& c : clients) c->peer.Cmd("disconnect");
        ASSERT_TRUE(PumpUntil(*clients[0], [&] {
            for (const std::string& n : names)
                if (GCFindUserByName(const_cast<char*>(n.c_str())) != nullptr) return false;
            return true;
        }));
    }
    // Whatever the module still answers goes to nobody, on the pump too.
    Client last;
    ASSERT_TRUE(PumpUntil(last, [&] { return module.Idle() && hipx::AnswersAwaitingThePump() == 0; }));
    const std::vector<long> rcs = module.Stop();
    last.peer.Pump(10ms);
    EXPECT_GT(gSeen.load(), gSeenCloses.load());
    EXPECT_GT(gSeenCloses.load(), 0);
    EXPECT_EQ(gSeenOffPump.load(), 0) << "answers checked and sent on the module's thread";
    // Every answer was taken for the pump: none refused, none sent on the module's thread.
    for (long rc : rcs) EXPECT_EQ(rc, ML_NO_DIRECT_RESULT);
    EXPECT_EQ(hipx::AnswersAwaitingThePump(), 0u);
}

// What a module's thread gives reaches a client that stays, in the order given; what the pump's
// own thread gives runs as before: inside the call, its handlers too, its result the send's.
TEST(ServeAnswerThreads, AnswersFromAModuleThreadGoInTheOrderGivenAndThePumpsOwnAtOnce) {
    constexpr int kAnswers = 20;
    Client c;
    ASSERT_TRUE(c.Login("stayer", 901));
    std::vector<Job> jobs = AskStatuses(c, 901, kAnswers + 1);
    ASSERT_EQ(jobs.size(), static_cast<size_t>(kAnswers + 1));
    // The pump's own answer to the last request: sent within the call, its handler run in it.
    gSeen = gSeenOffPump = 0;
    auto own = To<GC_TRANS_STATUS_RESRec>(jobs.back());
    own.SIB.ReqID = jobs.back().reqID;
    own.SIB.ReasonCode = 99;
    EXPECT_EQ(Give(GC_TRANS_STATUS_RES_ID, &own), 0);
    EXPECT_EQ(gSeen.load(), 1);
    EXPECT_EQ(c.peer.Recv(SIB_TRANS_STATUS_RES_ID).at("ReasonCode"), "99");
    jobs.pop_back();
    // The module's thread: each taken for the pump, nothing run inside its calls.
    std::vector<long> rcs;
    std::thread module([&] {
        for (size_t i = 0; i < jobs.size(); i++) {
            auto res = To<GC_TRANS_STATUS_RESRec>(jobs[i]);
            res.SIB.ReqID = jobs[i].reqID;
            res.SIB.ReasonCode = static_cast<unsigned long>(i + 1);
            rcs.push_back(Give(GC_TRANS_STATUS_RES_ID, &res));
        }
    });
    module.join();
    EXPECT_EQ(gSeen.load(), 1);
    EXPECT_EQ(hipx::AnswersAwaitingThePump(), static_cast<size_t>(kAnswers));
    for (long rc : rcs) EXPECT_EQ(rc, ML_NO_DIRECT_RESULT);
    for (int i = 1; i <= kAnswers; i++) {
        const auto got = c.peer.Recv(SIB_TRANS_STATUS_RES_ID);
        ASSERT_FALSE(got.empty()) << "answer " << i;
        EXPECT_EQ(got.at("ReasonCode"), std::to_string(i));
        EXPECT_EQ(got.at("ReqID"), std::to_string(i));
    }
    EXPECT_EQ(gSeen.load(), 1 + kAnswers);
    EXPECT_EQ(gSeenOffPump.load(), 0);
}

// A send that cannot be made is an error its caller sees, on either thread: a row of an open
// query whose object's class no module knows.
TEST(ServeAnswerThreads, ARowOfAClassNobodyKnowsIsRefusedOnEitherThread) {
    Client c;
    ASSERT_TRUE(c.Login("rower", 902));
    Handed().TakeAll();
    c.peer.Cmd("queryreq id=7 reqid=3 class=500 objclass=500 obj=u32:5,dbl:1.5,str9:FIVE");
    ASSERT_TRUE(PumpUntil(c, [] {
        const std::lock_guard<std::mutex> hold(Handed().m);
        return !Handed().waiting.empty();
    }));
    const Job q = Handed().TakeAll().front();
    auto res = To<GC_QUERY_RESRec>(q);
    res.SIB.ReqID = q.reqID;
    res.SIB.QueryKey = 77;
    ASSERT_EQ(Give(GC_QUERY_RES_ID, &res), 0);
    struct {
        GC_QUERY_ROWRec env;
        QuoteRec obj;
    } row{To<GC_QUERY_ROWRec>(q), {1, 1.5, "ROW"}};
    row.env.SIB.QueryKey = 77;
    row.env.SIB.ClassID = 4242;
    const long onThePump = Give(GC_QUERY_ROW_ID, &row);
    long offThePump = 0;
    std::thread([&] { offThePump = Give(GC_QUERY_ROW_ID, &row); }).join();
    EXPECT_NE(onThePump, 0);
    EXPECT_NE(onThePump, ML_NO_DIRECT_RESULT);
    EXPECT_EQ(offThePump, -1);
    EXPECT_EQ(hipx::AnswersAwaitingThePump(), 0u);
}

// What waits for the pump is bounded: past the bound a module's thread is refused at once with a
// line, never made to wait; once the pump has run what waited, it takes calls again.
TEST(ServeAnswerThreads, AnswersWaitingForThePumpAreBounded) {
    constexpr int kBound = 4;
    Client c;
    ASSERT_TRUE(c.Login("bounded", 903));
    const std::vector<Job> jobs = AskStatuses(c, 903, kBound + 2);
    ASSERT_EQ(jobs.size(), static_cast<size_t>(kBound + 2));
    const auto give = [&jobs](size_t i) {
        auto res = To<GC_TRANS_STATUS_RESRec>(jobs[i]);
        res.SIB.ReqID = jobs[i].reqID;
        res.SIB.ReasonCode = static_cast<unsigned long>(i + 1);
        return Give(GC_TRANS_STATUS_RES_ID, &res);
    };
    hipx::SetHandOverBoundForTest(kBound, 0);
    TraceLines().clear();
    // The pump does not run meanwhile: the bound's worth is taken, the next refused.
    std::vector<long> rcs;
    std::thread([&] {
        for (size_t i = 0; i <= kBound; i++) rcs.push_back(give(i));
    }).join();
    std::vector<long> expected(kBound, ML_NO_DIRECT_RESULT);
    expected.push_back(-1);
    EXPECT_EQ(rcs, expected);
    EXPECT_EQ(hipx::AnswersAwaitingThePump(), static_cast<size_t>(kBound));
    EXPECT_EQ(TraceCount("CALL REFUSED: ENTITY 94 GIVEN OFF THE PUMP'S THREAD WHILE 4 CALLS ("), 1);
    // Once the pump has taken what waited, a further answer is taken.
    EXPECT_TRUE(PumpUntil(c, [] { return hipx::AnswersAwaitingThePump() == 0; }));
    long last = 0;
    std::thread([&] { last = give(kBound + 1); }).join();
    EXPECT_EQ(last, ML_NO_DIRECT_RESULT);
    hipx::SetHandOverBoundForTest(0, 0);
    // Each answer taken reaches the client, in order.
    for (const unsigned long i : {1UL, 2UL, 3UL, 4UL, 6UL})
        EXPECT_EQ(c.peer.Recv(SIB_TRANS_STATUS_RES_ID).at("ReasonCode"), std::to_string(i));
}

}  // namespace

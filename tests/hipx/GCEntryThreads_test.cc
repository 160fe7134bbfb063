// The engine's entry called from modules' own threads. A module registered on the pump's thread,
// as the engine is, calls the engine through the module manager from threads of its own with
// every class of envelope the entry's own table lists, while clients log in, are answered, are
// killed or hang up. Nothing of it runs on those threads: each call is handed to the pump (and
// the handlers of its class run there) or refused with its line, as this test expects of each
// class. Also under AddressSanitizer and ThreadSanitizer. The tests run in their order: the engine
// is made once, and the last stops its network.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "GCEngineFixture.h"
#include "GCEnvelopes.h"
#include "GCInternal.h"
#include "GCServeFixture.h"
#include "MLHooks.h"
#include "ModuleManager.h"
#include "QVDT.h"

namespace {

using namespace gctest;
using namespace gcserve;
using namespace std::chrono_literals;

// ---- The engine's trace, written on any thread -------------------------------------------------
std::mutex gLinesMutex;
std::vector<std::string> gLines;
void KeepLine(char*, TFErrorType, unsigned int, char* text, int, unsigned long, char*) {
    const std::lock_guard<std::mutex> hold(gLinesMutex);
    gLines.emplace_back(text != nullptr ? text : "");
}
int Lines(const std::string& text) {
    const std::lock_guard<std::mutex> hold(gLinesMutex);
    int n = 0;
    for (const std::string& l : gLines) n += l.find(text) != std::string::npos;
    return n;
}

// ---- Where the handlers of the calls' classes ran ----------------------------------------------
std::thread::id gPump;
std::atomic<int> gRuns{0}, gRunsOffPump{0};
long SeeCall(long, long, EntityAction, long, void*, long, LTUD*, LTUD*) {
    gRuns++;
    if (std::this_thread::get_id() != gPump) gRunsOffPump++;
    return 0;
}

ProchipxaccRec gAccessTable{CheckWrite, AcceptLogin};

// ---- Where the module's threads aim: the client logged in now ----------------------------------
struct Target {
    unsigned long socket = 0, channel = 0;
    GC_SERVICETYPEEnum stype{};
    unsigned long cid = 0, userID = 0;
    std::string name;
    int round = 0;
    bool closing = false;  // closes and kills go to this client (else to a socket and user not there)
};
std::mutex gTargetMutex;
Target gTarget;
Target Aim() {
    const std::lock_guard<std::mutex> hold(gTargetMutex);
    return gTarget;
}
void SetAim(const Target& t) {
    const std::lock_guard<std::mutex> hold(gTargetMutex);
    gTarget = t;
}

constexpr unsigned long kNoSocket = 0xFFFE;

// ---- What this test expects of a call made off the pump, class by class ------------------------
enum class Outcome { Handed, Refused, Invalid };
struct Variant {
    EntityAction action;
    Outcome outcome;
    unsigned long reqID;  // a subscription start's own number (0: left to the engine)
};
std::vector<Variant> VariantsOf(long gc) {
    switch (gc) {
        // An open: its caller needs the connection it opens. A close is handed over.
        case GC_SOCKET_ID:
        case GC_CHANNEL_ID:
        case GC_SERVICES_ID:
            return {{EntityADD, Outcome::Refused, 0},
                    {EntityRWT, Outcome::Refused, 0},
                    {EntityDEL, Outcome::Handed, 0},
                    {EntityKIL, Outcome::Handed, 0},
                    {EntityEXP, Outcome::Invalid, 0}};
        case GC_USER_DESC_ID: return {{EntityKIL, Outcome::Handed, 0}, {EntityADD, Outcome::Invalid, 0}};
        // Its caller needs the number the engine would give.
        case GC_EXT_SUBSCRIBE_START_REQ_ID: return {{EntityADD, Outcome::Refused, 0}, {EntityADD, Outcome::Handed, 7}};
        default: return {{EntityADD, Outcome::Handed, 0}};
    }
}

// The envelopes that do not start with the connection they go to.
const std::set<long> kWithoutHead = {GC_SOCKET_ID,     GC_CHANNEL_ID,         GC_SERVICES_ID,
                                     GCUSERGLOBALINFO_ID, GC_USER_DESC_ID,    GC_CLASS_LOCK_ID,
                                     GC_CLOSE_TRANS_ID, GC_CLASS_ACTION_TID_ID, GC_EXT_CLASS_ACTION_TID_ID};

SIB_TRANSIDRec TidOf(const Target& t) {
    return SIB_TRANSIDRec{static_cast<unsigned long>(MLGetOSID()), t.cid >> 16, t.cid & 0xFFFF, {9, 1}};
}

// A transaction request with no connection of its own: it goes to the user's channel.
template <class Env>
void ToTheUsersChannel(Env* r, const Target& t) {
    r->SocketID = r->ChannelID = 0;
    r->SType = static_cast<GC_SERVICETYPEEnum>(-1);
    r->SIB.TID = TidOf(t);
}

// An envelope of that class aimed at the target, the object after it when its class names one
// (and room for a transaction's mask). Aligned as the records are.
std::vector<unsigned long> Build(const hipx::EntryEnvelope& e, const Target& t, const Variant& v) {
    std::vector<unsigned long> words((e.size + hipx::kTransactionMaskBytes + sizeof(QuoteRec)) / sizeof(long) + 1, 0);
    char* rec = reinterpret_cast<char*>(words.data());
    if (kWithoutHead.count(e.gc) == 0) {
        auto* head = reinterpret_cast<GC_LOGIN_REQRec*>(rec);
        head->SocketID = t.socket;
        head->ChannelID = t.channel;
        head->SType = t.stype;
        head->Flow = GC_INCOMING;
    }
    if (e.objectClassAt >= 0) {
        const unsigned long cls = kQuoteID;
        std::memcpy(rec + e.objectClassAt, &cls, sizeof cls);
        const QuoteRec obj{static_cast<unsigned long>(t.round), 1.5, "ENTRY"};
        std::memcpy(rec + e.size, &obj, sizeof obj);
    }
    const unsigned long socket = t.closing ? t.socket : kNoSocket;
    switch (e.gc) {
        case GC_REPLY_ID: {
            auto* r = reinterpret_cast<GC_REPLYRec*>(rec);
            r->SIB.CID = t.cid;
            std::snprintf(r->SIB.EString, sizeof r->SIB.EString, "round%d", t.round);
            break;
        }
        case GC_CLASS_ACTION_TID_ID: reinterpret_cast<GC_CLASS_ACTION_TIDRec*>(rec)->TID = TidOf(t); break;
        case GC_EXT_CLASS_ACTION_TID_ID: reinterpret_cast<GC_EXT_CLASS_ACTION_TIDRec*>(rec)->TID = TidOf(t); break;
        case GC_EXT_CLASS_TRANS_REQ_ID: ToTheUsersChannel(reinterpret_cast<GC_EXT_CLASS_TRANS_REQRec*>(rec), t); break;
        case GC_CLASS_TRANS_REQ_ID: ToTheUsersChannel(reinterpret_cast<GC_CLASS_TRANS_REQRec*>(rec), t); break;
        case GC_SOCKET_ID: {
            auto* r = reinterpret_cast<GC_SOCKETRec*>(rec);
            r->SType = GC_OSPTCP;
            r->SocketID = socket;
            std::strcpy(r->Address, "127.0.0.1");
            r->PortNo = 1;  // nobody listens: an open, were it made, fails at once
            break;
        }
        case GC_CHANNEL_ID: {
            auto* r = reinterpret_cast<GC_CHANNELRec*>(rec);
            // Never the client's own channel: its close waits on the pump for the peer's answer
            // (up to the negotiation time-out), which would stall the clients that come next.
            r->SocketID = kNoSocket;
            r->ChannelID = t.channel;
            r->SType = t.stype;
            r->ChType = GC_OSPNGSR;
            break;
        }
        case GC_SERVICES_ID: {
            auto* r = reinterpret_cast<GC_SERVICESRec*>(rec);
            r->SType = GC_OSPUNIX;  // no such service: the engine's own listener stays
            r->PortNo = 1;
            break;
        }
        case GC_USER_DESC_ID: {
            auto* r = reinterpret_cast<GC_USER_DESCRec*>(rec);
            r->CID = t.closing ? t.cid : 0;
            r->UserID = t.closing ? t.userID : 0xFFFFFF;
            std::snprintf(r->UserName, sizeof r->UserName, "%s", t.closing ? t.name.c_str() : "nobody");
            break;
        }
        case GC_CLASS_LOCK_ID: *reinterpret_cast<GC_CLASS_LOCKRec*>(rec) = {4242, 1}; break;
        case GC_CLOSE_TRANS_ID: {
            auto* r = reinterpret_cast<GC_CLOSE_TRANSRec*>(rec);
            r->ReasonCode = 1;
            r->TID = TidOf(t);
            break;
        }
        case GC_EXT_SUBSCRIBE_START_REQ_ID: {
            auto* r = reinterpret_cast<GC_EXT_SUBSCRIBE_START_REQRec*>(rec);
            r->SIB.ClassID = kQuoteID;
            r->SIB.ReqID = v.reqID;
            break;
        }
        default: break;
    }
    return words;
}

// ---- The module's threads: each sweeps the entry's table, every class in each of its variants --
struct Tally {
    std::mutex m;
    std::map<std::pair<long, int>, int> given;  // (class, variant) -> calls
    std::map<long, int> refused;                // class -> calls refused off the pump
    std::vector<std::string> wrong;             // calls whose outcome was not the expected one
};

class ModuleThreads {
    static constexpr size_t kPace = 100;  // calls waiting for the pump past which a thread waits

public:
    ModuleThreads(int n, Tally& tally) : sweeps_(static_cast<size_t>(n)) {
        for (int i = 0; i < n; i++) threads_.emplace_back([this, i, &tally] { Run(sweeps_[static_cast<size_t>(i)], tally); });
    }
    ~ModuleThreads() { Stop(); }
    void Stop() {
        stop_ = true;
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }
    // How many sweeps each thread has ended.
    std::vector<long> Sweeps() const {
        std::vector<long> out;
        for (const auto& s : sweeps_) out.push_back(s.load());
        return out;
    }
    // True once every thread has ended at least n sweeps past those counted in before.
    bool SweptSince(const std::vector<long>& before, long n) const {
        for (size_t i = 0; i < sweeps_.size(); i++)
            if (sweeps_[i].load() < before[i] + n) return false;
        return true;
    }

private:
    void Run(std::atomic<long>& sweeps, Tally& tally) {
        const std::vector<hipx::EntryEnvelope> table = hipx::EntryEnvelopes();
        while (!stop_) {
            const Target t = Aim();
            if (t.socket == 0) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            for (const hipx::EntryEnvelope& e : table) {
                const std::vector<Variant> variants = VariantsOf(e.gc);
                for (size_t i = 0; i < variants.size(); i++) {
                    const Variant& v = variants[i];
                    std::vector<unsigned long> env = Build(e, t, v);
                    const long rc = MLExtCallModule(kOwner, kEngine, v.action, e.gc, env.data(), 0, nullptr, nullptr);
                    const long want = v.outcome == Outcome::Handed ? ML_NO_DIRECT_RESULT : -1;
                    const std::lock_guard<std::mutex> hold(tally.m);
                    tally.given[{e.gc, static_cast<int>(i)}]++;
                    if (v.outcome == Outcome::Refused) tally.refused[e.gc]++;
                    if (rc != want && tally.wrong.size() < 50)
                        tally.wrong.push_back(std::string(e.name) + " action " + std::to_string(v.action) + ": " +
                                              std::to_string(rc) + ", want " + std::to_string(want));
                }
            }
            sweeps++;
            // At the pump's pace, whatever the build's speed: the clients that come must still be
            // served between the passes that run what the threads gave.
            while (!stop_ && hipx::AnswersAwaitingThePump() > kPace) std::this_thread::sleep_for(1ms);
            std::this_thread::sleep_for(2ms);
        }
    }

    std::atomic<bool> stop_{false};
    std::vector<std::atomic<long>> sweeps_;
    std::vector<std::thread> threads_;
};

bool PumpUntil(Client& c, const std::function<bool()>& cond, std::chrono::seconds limit = 60s) {
    return c.peer.PumpUntil(cond, limit);
}

TEST(EntryThreads, TheModuleListens) {
    gPump = std::this_thread::get_id();
    ASSERT_NO_FATAL_FAILURE(StartEngine(KeepLine, true));
    ASSERT_NO_FATAL_FAILURE(RegisterOwnerAndAccess(&gAccessTable));
    for (const hipx::EntryEnvelope& e : hipx::EntryEnvelopes()) MLSetModuleHandler(kOwner, kEngine, e.gc, SeeCall);
    Listen();
}

// The entry's table is what the entry takes: every class the gateway dictionary marks as taken
// from other modules but the address service's answer, which the entry refuses, and the password
// change's answer, which the engine asks of its modules.
TEST(EntryThreads, TheTableListsEveryClassTheEntryTakes) {
    std::set<long> listed;
    for (const hipx::EntryEnvelope& e : hipx::EntryEnvelopes()) {
        listed.insert(e.gc);
        EXPECT_GT(e.size, 0u) << e.name;
    }
    std::set<long> expected = {GC_CHANGE_PWD_RES_ID};
    for (long id = 0; id <= 260; id++)
        if (hipx::IsAcceptedClass(id) && id != GC_ADDRESS_SERVICE_RES_ID) expected.insert(id);
    EXPECT_EQ(listed, expected);
    // What it does not list it refuses, on the pump too.
    GC_ADDRESS_SERVICE_RESRec unlisted{};
    EXPECT_EQ(MLExtCallModule(kOwner, kEngine, EntityADD, GC_ADDRESS_SERVICE_RES_ID, &unlisted, 0, nullptr, nullptr), -1);
}

// The last lines a peer said, cut short, for a failure's message.
std::string LastLines(const std::vector<std::string>& seen) {
    std::string out;
    for (size_t i = seen.size() > 8 ? seen.size() - 8 : 0; i < seen.size(); i++) out += seen[i].substr(0, 160) + "\n";
    return out;
}

// One client's turn: it logs in, receives what the module's threads give it, and goes: killed
// and closed by the threads' own calls (closing), or hanging up itself.
void ClientComesAndGoes(ModuleThreads& modules, int round, bool closing) {
    const std::string name = "entry" + std::to_string(round);
    Client c;
    // The pump also runs what the threads give meanwhile: the answer may take a while to come.
    c.peer.Cmd("login100 user=" + name + " cid=" + std::to_string(300 + round) + " usertype=1");
    const auto login = c.peer.Recv(SIB_LOGIN_RES_ID, 60s);
    ASSERT_FALSE(login.empty()) << "the peer said last:\n" << LastLines(c.peer.seen);
    ASSERT_EQ(login.at("Result"), "0");
    GCUSERDESCPtr user = GCFindUserByName(const_cast<char*>(name.c_str()));
    ASSERT_NE(user, nullptr);
    DTDWORD prot = 0, conn = 0;
    ASSERT_TRUE(hipx::UserSendChannel(*user, &prot, &conn));
    Target t;
    t.socket = static_cast<unsigned long>(conn) & 0xFFFF;
    t.channel = (static_cast<unsigned long>(conn) >> 16) & 0xFFFF;
    t.stype = GCGetServiceType(prot);
    t.cid = user->U.CID;
    t.userID = user->U.UserID;
    t.name = name;
    t.round = round;
    SetAim(t);
    // What the threads give reaches the client from the pump: their reply to it, for one.
    const auto reply = c.peer.Recv(SIB_REPLY_ID, 60s);
    ASSERT_FALSE(reply.empty()) << "calls waiting " << hipx::AnswersAwaitingThePump() << "; the peer said last:\n"
                                << LastLines(c.peer.seen);
    EXPECT_EQ(reply.at("EString"), "round" + std::to_string(round));
    std::vector<long> before = modules.Sweeps();
    ASSERT_TRUE(PumpUntil(c, [&] { return modules.SweptSince(before, 2); }));
    if (closing) {
        t.closing = true;
        SetAim(t);
    } else {
        c.peer.Cmd("disconnect");
    }
    ASSERT_TRUE(PumpUntil(c, [&] { return GCFindUserByName(const_cast<char*>(name.c_str())) == nullptr; }));
    // The threads go on calling for the client that went, by its number and name, while the next
    // one logs in; but nothing aimed at its socket is still to come when the next client takes
    // the socket's number: every thread has begun a sweep since, and the pump has run what they
    // gave.
    t.closing = false;
    t.socket = kNoSocket;
    SetAim(t);
    before = modules.Sweeps();
    ASSERT_TRUE(PumpUntil(c, [&] { return modules.SweptSince(before, 2); }));
    ASSERT_TRUE(PumpUntil(c, [] { return hipx::AnswersAwaitingThePump() == 0; }));
}

// Four module threads give every class of the table, each in every variant, while six clients in
// turn log in, receive what the threads give them, and go. Nothing runs on a module thread: each
// call is handed to the pump, which runs it and the handlers of its class, or refused with its
// line.
TEST(EntryThreads, EveryEnvelopeFromModuleThreadsWhileClientsComeAndGo) {
    constexpr int kThreads = 4, kRounds = 6;
    gRuns = gRunsOffPump = 0;
    Tally tally;
    ModuleThreads modules(kThreads, tally);
    for (int round = 1; round <= kRounds && !::testing::Test::HasFatalFailure(); round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        ClientComesAndGoes(modules, round, round % 2 == 1);
    }
    modules.Stop();
    Client last;
    EXPECT_TRUE(PumpUntil(last, [] { return hipx::AnswersAwaitingThePump() == 0; }));
    last.peer.Pump(10ms);

    const std::lock_guard<std::mutex> hold(tally.m);
    EXPECT_TRUE(tally.wrong.empty()) << ::testing::PrintToString(tally.wrong);
    EXPECT_GT(gRuns.load(), 0);
    EXPECT_EQ(gRunsOffPump.load(), 0) << "handlers of a call ran on a module's thread";
    for (const hipx::EntryEnvelope& e : hipx::EntryEnvelopes()) {
        for (size_t i = 0; i < VariantsOf(e.gc).size(); i++)
            EXPECT_GT((tally.given[{e.gc, static_cast<int>(i)}]), 0) << e.name << " variant " << i;
        EXPECT_EQ(Lines(std::string("CALL REFUSED: ") + e.name + " MADE OFF THE PUMP'S THREAD NEEDS"),
                  tally.refused[e.gc])
            << e.name;
    }
    EXPECT_GT(tally.refused[GC_SOCKET_ID], 0);
}

// What one module thread gives, of several classes, reaches the client in the order given, run on
// the pump's next pass; nothing of it runs within the calls, and the caller's envelopes are left
// as given.
TEST(EntryThreads, CallsOfSeveralClassesRunInTheOrderGiven) {
    Client c;
    ASSERT_TRUE(c.Login("orderly", 401));
    GCUSERDESCPtr user = GCFindUserByName(const_cast<char*>("orderly"));
    ASSERT_NE(user, nullptr);
    Target t;
    t.cid = user->U.CID;
    GC_REPLYRec first{}, third{};
    first.SIB.CID = third.SIB.CID = t.cid;
    std::strcpy(first.SIB.EString, "first");
    std::strcpy(third.SIB.EString, "third");
    struct {
        GC_CLASS_ACTION_TIDRec env;
        QuoteRec obj;
    } second{{TidOf(t), {kQuoteID, 0, SIB_EActionADD, {}}}, {2, 2.5, "SECOND"}};
    gRuns = gRunsOffPump = 0;
    std::vector<long> rcs;
    std::thread([&] {
        rcs.push_back(MLExtCallModule(kOwner, kEngine, EntityADD, GC_REPLY_ID, &first, 0, nullptr, nullptr));
        rcs.push_back(MLExtCallModule(kOwner, kEngine, EntityADD, GC_CLASS_ACTION_TID_ID, &second, 0, nullptr, nullptr));
        rcs.push_back(MLExtCallModule(kOwner, kEngine, EntityADD, GC_REPLY_ID, &third, 0, nullptr, nullptr));
    }).join();
    EXPECT_EQ(rcs, std::vector<long>(3, ML_NO_DIRECT_RESULT));
    EXPECT_EQ(hipx::AnswersAwaitingThePump(), 3u);
    EXPECT_EQ(gRuns.load(), 0);
    EXPECT_EQ(first.Flow, GC_INCOMING);
    const auto got = c.peer.Recv(SIB_REPLY_ID);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.at("EString"), "first");
    EXPECT_EQ(c.peer.Recv(SIB_CLASS_ACTION_ID).at("ClassID"), std::to_string(kQuoteID));
    EXPECT_EQ(c.peer.Recv(SIB_REPLY_ID).at("EString"), "third");
    EXPECT_GE(gRuns.load(), 3);
    EXPECT_EQ(gRunsOffPump.load(), 0);
    // In that order on the wire.
    std::vector<std::string> order;
    for (const std::string& line : c.peer.seen)
        if (line.rfind("RECV 114 ", 0) == 0 || line.rfind("RECV 104 ", 0) == 0) order.push_back(line.substr(0, 8));
    EXPECT_EQ(order, (std::vector<std::string>{"RECV 114", "RECV 104", "RECV 114"}));
}

// The pump's own thread is never handed over nor refused: an open, a lock and a reply to nobody
// run within the call, their results the call's.
TEST(EntryThreads, ThePumpsOwnCallsRunWithinTheCall) {
    const int refusedBefore = Lines("CALL REFUSED");
    GC_SOCKETRec open{GC_OSPTCP, 0, "127.0.0.1", 1};
    const long opened = MLExtCallModule(kOwner, kEngine, EntityADD, GC_SOCKET_ID, &open, 0, nullptr, nullptr);
    EXPECT_NE(opened, 0);
    EXPECT_NE(opened, ML_NO_DIRECT_RESULT);
    GC_CLASS_LOCKRec unlock{4242, 0};
    EXPECT_EQ(MLExtCallModule(kOwner, kEngine, EntityADD, GC_CLASS_LOCK_ID, &unlock, 0, nullptr, nullptr), 0);
    GC_REPLYRec reply{};
    reply.SIB.CID = 999999;
    EXPECT_EQ(MLExtCallModule(kOwner, kEngine, EntityADD, GC_REPLY_ID, &reply, 0, nullptr, nullptr), -1);
    GC_EXT_SUBSCRIBE_START_REQRec start{};
    start.SocketID = kNoSocket;
    start.SType = GC_OSPTCP;
    EXPECT_NE(MLExtCallModule(kOwner, kEngine, EntityADD, GC_EXT_SUBSCRIBE_START_REQ_ID, &start, 0, nullptr, nullptr),
              ML_NO_DIRECT_RESULT);
    EXPECT_NE(start.SIB.ReqID, 0u) << "the engine's number is written back on the pump";
    EXPECT_EQ(Lines("CALL REFUSED"), refusedBefore);
    EXPECT_EQ(hipx::AnswersAwaitingThePump(), 0u);
}

// Once the network stops, nothing would ever run what a module's thread hands over: it is refused
// with a line, and nothing is kept; what was waiting at the stop is dropped with a line. Started
// again, the hand-over takes calls again.
TEST(EntryThreads, CallsGivenOffThePumpAfterTheNetworkStopsAreRefused) {
    DTRun();  // this thread pumps: another's calls are handed over
    GC_TRANS_STATUS_RESRec answer{};
    answer.SocketID = kNoSocket;
    answer.SType = GC_OSPTCP;
    answer.SIB.ReqID = 1;
    const auto give = [&answer] {
        long rc = 0;
        std::thread([&] { rc = MLExtCallModule(kOwner, kEngine, EntityADD, GC_TRANS_STATUS_RES_ID, &answer, 0, nullptr,
                                               nullptr); })
            .join();
        return rc;
    };
    for (int i = 0; i < 3; i++) ASSERT_EQ(give(), ML_NO_DIRECT_RESULT);
    ASSERT_EQ(hipx::AnswersAwaitingThePump(), 3u);
    ASSERT_EQ(GCStopNet(), 0);
    EXPECT_EQ(hipx::AnswersAwaitingThePump(), 0u);
    EXPECT_EQ(Lines("CALL DROPPED: 3 CALLS GIVEN ON OTHER THREADS, THE NETWORK STOPPED"), 1);
    constexpr int kAfter = 200;
    int refused = 0;
    for (int i = 0; i < kAfter; i++) refused += give() == -1;
    EXPECT_EQ(refused, kAfter);
    EXPECT_EQ(hipx::AnswersAwaitingThePump(), 0u) << "calls kept after the stop";
    EXPECT_EQ(Lines("CALL REFUSED: ENTITY 94 GIVEN OFF THE PUMP'S THREAD WHILE THE NETWORK IS STOPPED"), kAfter);
    // Past the bound a call is refused at once, the network running; what waits at the stop goes.
    ASSERT_EQ(GCStartNet(), 0);
    hipx::SetHandOverBoundForTest(1, 0);
    ASSERT_EQ(give(), ML_NO_DIRECT_RESULT);
    EXPECT_EQ(give(), -1);
    EXPECT_EQ(Lines("CALL REFUSED: ENTITY 94 GIVEN OFF THE PUMP'S THREAD WHILE 1 CALLS ("), 1);
    ASSERT_EQ(GCStopNet(), 0);
    EXPECT_EQ(hipx::AnswersAwaitingThePump(), 0u);
    hipx::SetHandOverBoundForTest(0, 0);
    // Started again, the hand-over takes calls and the pump runs them.
    ASSERT_EQ(GCStartNet(), 0);
    EXPECT_EQ(give(), ML_NO_DIRECT_RESULT);
    EXPECT_EQ(hipx::AnswersAwaitingThePump(), 1u);
    DTRun();
    EXPECT_EQ(hipx::AnswersAwaitingThePump(), 0u);
}

}  // namespace

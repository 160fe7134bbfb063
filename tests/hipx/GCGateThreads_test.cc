// Every procedure the engine hands the module manager or the host's timer service, reached from
// threads that do not hold the pump. The procedures are found as the module manager and the
// timer service hold them at run time (the engine module's procedures, every class handler it
// installed, every timer it installed), so that one added later is swept too. An owner module
// registered on the pumping thread publishes from a feed thread, a module thread asks the user
// list, the owner answers image requests from a worker, a sweep thread calls every held
// procedure and a timer service ticks on a thread of its own, while clients log in, subscribe and
// hang up. Nothing of the engine runs on those threads: each call is handed to the pump or
// refused with its line. Also under AddressSanitizer and ThreadSanitizer. The tests run in their
// order: the engine is made once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "GCEngineFixture.h"
#include "GCInternal.h"
#include "GCServeSide.h"
#include "GCServeFixture.h"
#include "MLAdapters.h"
#include "MLHooks.h"
#include "ModuleManager.h"
#include "QVDT.h"

namespace {

using namespace gctest;
using namespace gcserve;
using namespace std::chrono_literals;

std::thread::id gPump;

// ---- The engine's trace, with the thread that wrote each line ---------------------------------
struct Line {
    std::thread::id thread;
    std::string text;
};
std::mutex gLinesMutex;
std::vector<Line> gLines;
void KeepLine(char*, TFErrorType, unsigned int, char* text, int, unsigned long, char*) {
    const std::lock_guard<std::mutex> hold(gLinesMutex);
    gLines.push_back({std::this_thread::get_id(), text != nullptr ? text : ""});
}
int Lines(const std::string& text) {
    const std::lock_guard<std::mutex> hold(gLinesMutex);
    int n = 0;
    for (const Line& l : gLines) n += l.text.find(text) != std::string::npos;
    return n;
}
// The lines the engine wrote on another thread than the pump's, but the gate's own refusals.
std::vector<std::string> LinesOffThePump() {
    const std::lock_guard<std::mutex> hold(gLinesMutex);
    std::vector<std::string> out;
    for (const Line& l : gLines)
        if (l.thread != gPump && l.text.find("CALL REFUSED") == std::string::npos) out.push_back(l.text);
    return out;
}
// Whether a line with that text was written, and all of them on the pump's thread.
bool WrittenOnThePump(const std::string& text, bool* any) {
    const std::lock_guard<std::mutex> hold(gLinesMutex);
    bool all = true;
    *any = false;
    for (const Line& l : gLines)
        if (l.text.find(text) != std::string::npos) {
            *any = true;
            all = all && l.thread == gPump;
        }
    return all;
}

// ---- A timer service that ticks on a thread of its own ----------------------------------------
struct HostTimer {
    MLTimerHandlerProcPtr proc;
    LTUD data;
    bool live;
};
std::mutex gTimersMutex;
std::vector<HostTimer> gTimers;
long InstallTimer(unsigned long, MLTimerHandlerProcPtr p, LTUD ud) {
    const std::lock_guard<std::mutex> hold(gTimersMutex);
    gTimers.push_back({p, ud, true});
    return static_cast<long>(gTimers.size());
}
void UninstallTimer(long id) {
    const std::lock_guard<std::mutex> hold(gTimersMutex);
    if (id > 0 && id <= static_cast<long>(gTimers.size())) gTimers[static_cast<size_t>(id - 1)].live = false;
}
long SetInterval(long, unsigned long) { return 0; }
// The timers installed and not uninstalled, as the service holds them now.
std::vector<HostTimer> LiveTimers() {
    const std::lock_guard<std::mutex> hold(gTimersMutex);
    std::vector<HostTimer> out;
    for (const HostTimer& t : gTimers)
        if (t.live) out.push_back(t);
    return out;
}

// Ticks every live timer about every millisecond, whatever its interval: a tick taken from the
// list may come after the timer's uninstall, as with a service that fires on its own thread.
class TimerThread {
public:
    TimerThread()
        : thread_([this] {
              while (!stop_) {
                  for (const HostTimer& t : LiveTimers()) t.proc(t.data);
                  ticks_++;
                  std::this_thread::sleep_for(1ms);
              }
          }) {}
    ~TimerThread() {
        stop_ = true;
        thread_.join();
    }
    long Ticks() const { return ticks_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> ticks_{0};
    std::thread thread_;
};

// ---- The owner of the quotes: its own action, and image answers given from a worker -----------
std::atomic<long> gOwnerActions{0};
long OwnerAction(long, long, EntityAction, long, void*, long, LTUD*, LTUD*) {
    gOwnerActions++;
    return 0;
}
struct ImageAsked {
    long asker, classID, keyID;
    LTUD ud;
};
class Worker {
public:
    Worker()
        : thread_([this] {
              std::unique_lock<std::mutex> hold(m_);
              while (true) {
                  cv_.wait(hold, [this] { return stop_ || !asked_.empty(); });
                  if (asked_.empty()) return;
                  const ImageAsked a = asked_.front();
                  asked_.pop_front();
                  hold.unlock();
                  Answer(a);
                  hold.lock();
              }
          }) {}
    ~Worker() {
        {
            const std::lock_guard<std::mutex> hold(m_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    void Ask(const ImageAsked& a) {
        {
            const std::lock_guard<std::mutex> hold(m_);
            asked_.push_back(a);
        }
        cv_.notify_all();
    }

private:
    static void Answer(const ImageAsked& a) {
        LTUD ts[2] = {100, 1};
        for (unsigned long id = 1; id <= 3; id++) {
            QuoteRec q{id, 1.5, "IMAGE"};
            MLUpdateMeEntityReply(kOwner, a.asker, a.classID, &q, a.keyID, ts, a.ud);
            ts[1]++;
        }
        MLUpdateMeEntityReply(kOwner, a.asker, a.classID, nullptr, a.keyID, nullptr, a.ud);
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<ImageAsked> asked_;
    bool stop_ = false;
    std::thread thread_;
};
Worker* gWorker = nullptr;
long OwnerUpdate(long, long ModuleID, long EntityID, long KeyID, LTUD UPD) {
    gWorker->Ask({ModuleID, EntityID, KeyID, UPD});
    return 0;
}

ProchipxaccRec gAccessTable{CheckWrite, AcceptLogin};

// The login deadline's clock, moved on by a test.
std::atomic<long> gClockSkew{0};
time_t SkewedClock() { return OSPSECS() + gClockSkew.load(); }

// ---- The engine's procedures as the module manager and the timer service hold them -------------
struct Held {
    std::string name;
    std::function<long()> call;
    bool timer;
};

// A parameter block as the module manager hands a procedure: the first part's length, then two
// parts of eight words.
struct Block {
    MLParamLenWord len = 8 * sizeof(LTUD);
    LTUD first[8] = {200, 1};
    LTUD second[8] = {};
};

std::vector<Held> EngineHoldings() {
    std::vector<Held> out;
    MLPtr engine = nullptr;
    for (int i = 0; MLPtr m = MLGetPtr(i); i++)
        if (MLGetID(m) == kEngine) engine = m;
    if (engine == nullptr) return out;
    // The engine module's own procedures, as the adapters keep them.
    if (const auto* rec = static_cast<const ModuleRec*>(MLGetBCP(engine))) {
        if (ActionEntityProc p = rec->ActionProc)
            out.push_back({"action", [p] {
                               GC_REPLYRec nobody{};
                               nobody.SIB.CID = 999999;
                               return p(kEngine, kOwner, EntityADD, GC_REPLY_ID, &nobody, 0, nullptr, nullptr);
                           },
                           false});
        if (UpdateEntityProcExt p = rec->UpdateProcExt) {
            out.push_back({"update of the users", [p] { return p(kEngine, kOwner, GC_USER_DESC_ID, 0, 7); }, false});
            out.push_back({"update of the global information",
                           [p] { return p(kEngine, kOwner, GCUSERGLOBALINFO_ID, 0, 7); }, false});
        }
        if (UpdateEntityProc p = rec->UpdateProc)
            out.push_back({"plain update", [p] { return p(kEngine, kOwner, GC_USER_DESC_ID, 0, nullptr); }, false});
        if (ActionEntityProc p = rec->NotifyUpdate)
            out.push_back({"image answer", [p] {
                               QuoteRec q{1, 1.5, "IMAGE"};
                               Block b;
                               b.second[0] = 0xFFFFFF;  // no image pump has that key
                               return p(kEngine, kOwner, EntityADD, kQuoteID, &q, 0, b.first, b.second);
                           },
                           false});
        if (InitModuleProc p = rec->InitProc)
            out.push_back({"step", [p] { return p(kEngine, 4242); }, false});  // no such step: it does nothing
    }
    // Every class handler the engine installed on another module's classes.
    for (int i = 0; MLPtr m = MLGetPtr(i); i++) {
        SkeletonPtr sk = MLGetSK(m);
        if (sk == nullptr || m == engine) continue;
        for (unsigned long o = 0; o < sk->NumObjs; o++) {
            const long cls = sk->Obj[o]->TypeID;
            const long pos = SKFindObjPos(sk, cls);
            if (pos < 0 || pos >= m->NumEH) continue;
            const EntityHandlerRec& list = m->EH[pos];
            for (int h = 0; h < list.NumHandlers; h++) {
                const EntityMHandRec mh = list.MH[h];
                if (mh.Mod != engine) continue;
                out.push_back({"handler of class " + std::to_string(cls) + " of module " + std::to_string(MLGetID(m)),
                               [mh, m, cls] {
                                   QuoteRec q{77, 7.5, "SWEPT"};
                                   Block b;
                                   return mh.Handler(mh.Mod, m, static_cast<MLAction>(EntityRWT), cls, &q, 77, &b,
                                                     sizeof b, 0, mh.UD);
                               },
                               false});
            }
        }
    }
    // Every timer the engine installed that is still installed.
    for (const HostTimer& t : LiveTimers())
        out.push_back({"timer " + std::to_string(reinterpret_cast<uintptr_t>(t.proc)) + "/" + std::to_string(t.data),
                       [t] {
                           t.proc(t.data);
                           return 0L;
                       },
                       true});
    return out;
}

// Whether the peer received a class action whose quote is named so (objects are printed in hex).
bool ReceivedQuote(const std::vector<std::string>& seen, const std::string& name) {
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned char ch : name) {
        hex += digits[ch >> 4];
        hex += digits[ch & 15];
    }
    for (const std::string& l : seen)
        if (l.rfind("RECV 124 ", 0) == 0 && l.find("obj=") != std::string::npos &&
            l.find(hex, l.find("obj=")) != std::string::npos)
            return true;
    return false;
}

// The last lines a peer said, cut short, for a failure's message.
std::string LastLines(const std::vector<std::string>& seen) {
    std::string out;
    for (size_t i = seen.size() > 8 ? seen.size() - 8 : 0; i < seen.size(); i++) out += seen[i].substr(0, 300) + "\n";
    return out;
}

// Waits (pumping) for a class action whose quote is named so, about limit seconds at most.
bool AwaitQuote(Client& c, const std::string& name, int limit = 60) {
    for (int i = 0; i < limit && !ReceivedQuote(c.peer.seen, name); i++) c.peer.Wait("RECV 124 ", 1s);
    return ReceivedQuote(c.peer.seen, name);
}

// A client that logs in and subscribes to the quotes; its subscription key, "" when it failed.
std::string LogInAndSubscribe(Client& c, const std::string& name, unsigned long cid) {
    if (c.channel <= 0 || !c.Login(name, cid)) return "";
    const auto start =
        c.Ask("sub120 class=500 ftype=0 qtype=0 reqid=3 channel=" + std::to_string(c.channel), 121);
    const auto it = start.find("Result");
    return it != start.end() && it->second == "0" ? start.at("SubscribeKey") : "";
}

TEST(GateThreads, TheModuleListens) {
    gPump = std::this_thread::get_id();
    static Worker worker;
    gWorker = &worker;
    MLInit();
    TFSetLogHandler(KeepLine);
    MLSetInstallTimerHandlerProc(InstallTimer);
    MLSetUninstallTimerHandlerProc(UninstallTimer);
    MLSetTimerIntervalHandlerProc(SetInterval);
    GHipx();
    ASSERT_EQ(GCModuleID(), kEngine);
    hipx::SetLoginClock(SkewedClock);
    ASSERT_NO_FATAL_FAILURE(RegisterOwnerAndAccess(&gAccessTable, OwnerAction, OwnerUpdate));
    Listen();
}

// With the pump idle, each procedure the engine registered, reached once from another thread, is
// handed to the pump or refused: none runs there. The pump then runs what was handed over.
TEST(GateThreads, EveryHeldProcedureOffThePumpIsHandedOverOrRefused) {
    Client c;
    const std::string key = LogInAndSubscribe(c, "swept", 501);
    ASSERT_NE(key, "");
    // The image first, the subscriber then live: its pump's tick, made on the pumping thread
    // between its calls, runs there; the worker's answers are handed over.
    for (const HostTimer& t : LiveTimers()) t.proc(t.data);
    const auto idle = c.peer.Recv(125, 60s);
    ASSERT_FALSE(idle.empty());
    EXPECT_EQ(idle.at("SubscribeKey"), key);
    ASSERT_TRUE(c.peer.PumpUntil([] { return hipx::AnswersAwaitingThePump() == 0; }, 60s));
    const std::vector<Held> held = EngineHoldings();
    // What the engine registered by now: its action, update, image and step procedures, its class
    // handler on the quotes, and its timers (the login deadline, the watchdog).
    int handlers = 0, timers = 0;
    for (const Held& h : held) {
        handlers += h.name.rfind("handler of class 500 ", 0) == 0;
        timers += h.timer;
    }
    EXPECT_EQ(handlers, 1);
    EXPECT_GE(timers, 2);
    EXPECT_GE(held.size(), 8u);
    for (const Held& h : held) {
        if (h.name == "step") continue;  // see below
        SCOPED_TRACE(h.name);
        const size_t waiting = hipx::AnswersAwaitingThePump();
        const int refused = Lines("CALL REFUSED");
        long rc = 0;
        std::thread([&] { rc = h.call(); }).join();
        const bool handed = hipx::AnswersAwaitingThePump() == waiting + 1;
        const bool wasRefused = Lines("CALL REFUSED") == refused + 1;
        EXPECT_TRUE(handed != wasRefused) << "waiting " << hipx::AnswersAwaitingThePump() << " (was " << waiting
                                          << "), refused lines " << Lines("CALL REFUSED") << " (were " << refused << ")";
        if (!h.timer) {
            EXPECT_EQ(rc, handed ? ML_NO_RESULT_NO_HANDLERS : -1);
        }
    }
    EXPECT_EQ(LinesOffThePump(), std::vector<std::string>{});
    // The class action the sweep gave the handler reaches the subscriber from the pump.
    EXPECT_TRUE(AwaitQuote(c, "SWEPT")) << LastLines(c.peer.seen);
    EXPECT_TRUE(c.peer.PumpUntil([] { return hipx::AnswersAwaitingThePump() == 0; }, 60s));
    // A step takes the pump from another thread while no other thread's call holds it.
    for (const Held& h : held)
        if (h.name == "step") {
            long rc = -1;
            std::thread([&] { rc = h.call(); }).join();
            EXPECT_EQ(rc, 0);
        }
}

// The engine's user lookups hold the pump for their length: on the pumping thread, and on a
// module thread while no other thread's call holds the pump, they answer; while another thread's
// call holds it they are refused with a line (null, no node; -1 for those that answer a code).
TEST(GateThreads, UserLookupsHoldThePump) {
    Client c;
    ASSERT_TRUE(c.Login("looked", 502));
    GCUSERDESCPtr user = GCFindUserByName(const_cast<char*>("looked"));
    ASSERT_NE(user, nullptr);
    const GC_USER_DESCRec u = user->U;
    DTDWORD prot = 0, conn = 0;
    ASSERT_TRUE(hipx::UserSendChannel(*user, &prot, &conn));
    struct Lookup {
        const char* name;
        std::function<GCUSERDESCPtr(DTLPtr*)> find;
    } lookups[] = {
        {"GCFindUserByName",
         [](DTLPtr* n) {
             *n = nullptr;  // it answers no node
             return GCFindUserByName(const_cast<char*>("looked"));
         }},
        {"GCFindUserByID", [&](DTLPtr* n) { return GCFindUserByID(static_cast<long>(u.UserID), n); }},
        {"GCFindUserByCID", [&](DTLPtr* n) { return GCFindUserByCID(u.CID, n); }},
        {"GCFindUserByCID_ID", [&](DTLPtr* n) { return GCFindUserByCID_ID(u.CID, u.UserID, n); }},
        {"GCFindUserByApplKey", [&](DTLPtr* n) { return GCFindUserByApplKey(static_cast<long>(u.ApplKey), n); }},
        {"GCFindUserByConn", [&](DTLPtr* n) { return GCFindUserByConn(prot, conn, n); }},
    };
    for (const Lookup& l : lookups) {
        SCOPED_TRACE(l.name);
        DTLPtr node = nullptr;
        EXPECT_EQ(l.find(&node), user);
        const int refused = Lines(std::string("CALL REFUSED: ") + l.name + " MADE OFF THE PUMP'S THREAD NEEDS");
        GCUSERDESCPtr off = nullptr;
        DTLPtr offNode = nullptr;
        std::thread([&] { off = l.find(&offNode); }).join();
        EXPECT_EQ(off, user);
        EXPECT_EQ(offNode, node);
        {
            PumpHeldElsewhere monitor;
            ASSERT_TRUE(monitor.Taken());
            offNode = reinterpret_cast<DTLPtr>(&off);
            std::thread([&] { off = l.find(&offNode); }).join();
            EXPECT_EQ(off, nullptr);
            EXPECT_EQ(offNode, nullptr);
        }
        EXPECT_EQ(Lines(std::string("CALL REFUSED: ") + l.name + " MADE OFF THE PUMP'S THREAD NEEDS"), refused + 1);
    }
    // The answers that walk the users, and the channel lookup: -1 while another thread holds the pump.
    DTDWORD p = 0, s = 0;
    struct Answer {
        const char* name;
        std::function<long()> call;
    } answers[] = {
        {"GCFindChannelxSend", [&] { return static_cast<long>(GCFindChannelxSend(static_cast<DTDWORD>(u.ApplKey), &p, &s)); }},
        {"GCUEUsers", [] { return GCUEUsers(kEngine, kOwner, GC_USER_DESC_ID, 0, nullptr, 1); }},
        {"GCUEUserGlobalInfo", [] { return GCUEUserGlobalInfo(kEngine, kOwner, GCUSERGLOBALINFO_ID, 0, nullptr, 1); }},
    };
    for (const Answer& a : answers) {
        SCOPED_TRACE(a.name);
        EXPECT_EQ(a.call(), 0);
        const int refused = Lines(std::string("CALL REFUSED: ") + a.name + " MADE OFF THE PUMP'S THREAD NEEDS");
        long rc = -1;
        std::thread([&] { rc = a.call(); }).join();
        EXPECT_EQ(rc, 0);
        {
            PumpHeldElsewhere monitor;
            ASSERT_TRUE(monitor.Taken());
            std::thread([&] { rc = a.call(); }).join();
        }
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(Lines(std::string("CALL REFUSED: ") + a.name + " MADE OFF THE PUMP'S THREAD NEEDS"), refused + 1);
    }
}

// An update of an entity the engine does not serve, made from a module thread, does nothing there
// as on the pump: 0, nothing handed over, no line.
TEST(GateThreads, UpdateOfAnEntityTheEngineDoesNotServeIsNothingOffThePump) {
    const size_t waiting = hipx::AnswersAwaitingThePump();
    const int refused = Lines("CALL REFUSED");
    long rc = -1;
    std::thread([&] { rc = UpdateEntityExt(kEngine, kOwner, 12345, 0, 0); }).join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(hipx::AnswersAwaitingThePump(), waiting);
    EXPECT_EQ(Lines("CALL REFUSED"), refused);
}

// A timer service that ticks on a thread of its own: the login deadline's check runs on the pump,
// which closes the socket that never logged in.
TEST(GateThreads, TimersTickedOnATimerThreadRunOnThePump) {
    TimerThread timers;
    Client idle;
    ASSERT_GT(idle.channel, 0);
    const long prot = GCGetProtID(GC_OSPTCP);
    const size_t before = AcceptedSockets(prot).size();
    gClockSkew += 3600;  // every socket without login is now past its deadline
    ASSERT_TRUE(idle.peer.PumpUntil([&] { return Lines("LOGIN DEADLINE PASSED") > 0; }, 60s));
    ASSERT_TRUE(idle.peer.PumpUntil([&] { return AcceptedSockets(prot).size() < before; }, 60s));
    bool any = false;
    EXPECT_TRUE(WrittenOnThePump("LOGIN DEADLINE PASSED", &any));
    EXPECT_TRUE(any);
    EXPECT_GT(timers.Ticks(), 0);
    EXPECT_EQ(LinesOffThePump(), std::vector<std::string>{});
}

// ---- What a handed-over call copies --------------------------------------------------------
// Each procedure's call handed to the pump copies the words of its parameter parts its shape says,
// never more than the caller gave: the class handler a time stamp of two words, the image answer
// its time stamp and the user data's one word, the entry none (it reads neither). The parts are
// heap blocks of exactly that size, so that a longer read is caught under AddressSanitizer.
TEST(GateThreads, EachHandedCallCopiesWhatItsShapeSays) {
    DTRun();  // this thread pumps: another's calls are handed over
    struct Case {
        const char* name;
        size_t firstWords, secondWords;
        std::function<long(LTUD*, LTUD*)> call;
    };
    const Case cases[] = {
        {"class action with its time stamp", 2, 0,
         [](LTUD* ts, LTUD*) {
             QuoteRec q{90, 9.5, "STAMPED"};
             return GCNotifyUpdate(kEngine, kOwner, EntityRWT, kQuoteID, &q, 90, ts, nullptr);
         }},
        {"image answer with its time stamp and user data", 2, 1,
         [](LTUD* ts, LTUD* ud) {
             QuoteRec q{91, 9.5, "IMAGE"};
             return GCNotifyUpdateMe(kEngine, kOwner, EntityADD, kQuoteID, &q, 0, ts, ud);
         }},
        {"end of an image answer, its user data alone", 0, 1,
         [](LTUD*, LTUD* ud) { return GCNotifyUpdateMe(kEngine, kOwner, EntityADD, kQuoteID, nullptr, 0, nullptr, ud); }},
        {"envelope with parts of one word", 1, 1,
         [](LTUD* p1, LTUD* p2) {
             GC_CLASS_LOCKRec lock{4243, 0};
             return ActionEntity(kEngine, kOwner, EntityADD, GC_CLASS_LOCK_ID, &lock, 0, p1, p2);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<LTUD> first(c.firstWords, 7), second(c.secondWords, 0xFFFFFF);  // no image pump has that key
        const size_t waiting = hipx::AnswersAwaitingThePump();
        long rc = 0;
        std::thread([&] {
            rc = c.call(first.empty() ? nullptr : first.data(), second.empty() ? nullptr : second.data());
        }).join();
        EXPECT_EQ(rc, ML_NO_RESULT_NO_HANDLERS);
        EXPECT_EQ(hipx::AnswersAwaitingThePump(), waiting + 1);
    }
    DTRun();
    EXPECT_EQ(hipx::AnswersAwaitingThePump(), 0u);
}

// An image answer a module owned by another thread gives is queued by the module manager as a
// block of exactly its parts (two words of time stamp, one of user data) and delivered when the
// engine's thread next takes its calls; while another thread's call holds the pump it is handed
// over, copying no more than that block holds.
TEST(GateThreads, AQueuedImageAnswerHandedOverCopiesItsBlockOnly) {
    constexpr long kFeeder = 701;
    DTRun();  // this thread pumps
    std::atomic<bool> given{false};
    std::thread feeder([&] {
        ASSERT_EQ(MLRegisterModuleExt(kFeeder, const_cast<char*>("Feeder"), &gctest::AppDict(), nullptr, OwnerAction,
                                      nullptr, nullptr, nullptr),
                  kFeeder);
        QuoteRec q{92, 9.5, "QUEUED"};
        LTUD ts[2] = {100, 2};
        MLUpdateMeEntityReply(kFeeder, kEngine, kQuoteID, &q, 0, ts, 0xFFFFFF);  // no image pump has that key
        given = true;
    });
    const size_t waiting = hipx::AnswersAwaitingThePump();
    {
        PumpHeldElsewhere monitor;
        ASSERT_TRUE(monitor.Taken());
        const auto end = std::chrono::steady_clock::now() + qvtest::Scaled(60s);
        while (hipx::AnswersAwaitingThePump() == waiting && std::chrono::steady_clock::now() < end) MLWaitCall(10);
        EXPECT_EQ(hipx::AnswersAwaitingThePump(), waiting + 1) << "the queued answer was not handed over";
    }
    feeder.join();
    EXPECT_TRUE(given.load());
    DTRun();
    EXPECT_EQ(hipx::AnswersAwaitingThePump(), 0u);
}

// ---- Lookups while another thread's call removes users ------------------------------------------
// This thread ran the last pass; another thread's call, holding the pump, removes users one by one
// while this thread looks them up and reads the records it was answered. A lookup holds the pump
// for its length or is refused (which thread ran the last pass grants nothing); a record it
// answered stays readable, unchanged, while the other thread removes its user.
TEST(GateThreads, LookupsWhileAnotherThreadsCallRemovesUsers) {
    constexpr DTDWORD kFarProt = 4242;  // a protocol nobody serves: users without a connection
    constexpr int kUsers = 64, kRounds = 4;
    long found = 0, wrong = 0, removed = 0;
    for (int round = 0; round < kRounds; round++) {
        DTRun();  // this thread ran the last pass
        std::vector<std::string> names;
        std::vector<GC_USER_DESCRec> who;
        ASSERT_NE(DTEnterPump(), 0);
        for (int i = 0; i < kUsers; i++) {
            SIB_LOGIN_REQ_GARec lr{};
            names.push_back("removed" + std::to_string(round) + "_" + std::to_string(i));
            std::snprintf(lr.SIB.UserName, sizeof lr.SIB.UserName, "%s", names.back().c_str());
            lr.SIB.UserType = SIB_LoginTRADER;
            lr.SIB.CID = lr.TID.CID = static_cast<unsigned long>(2000 + i);
            SIB_LOGINRESULTEnum rc = SIB_LoginOK;
            ASSERT_EQ(GCAddUser(&lr, kFarProt, static_cast<DTDWORD>(1 + i), 1, &rc), 0) << i;
            GC_USER_DESCRec w{};
            w.CID = w.UserID = static_cast<unsigned long>(2000 + i);
            who.push_back(w);
        }
        DTLeavePump();
        // The other thread starts removing once this one has looked every user up once.
        std::atomic<bool> done{false}, looked{false};
        std::thread other([&] {
            while (!looked) std::this_thread::yield();
            for (GC_USER_DESCRec& w : who) {
                while (DTEnterPump() == 0) std::this_thread::yield();
                removed += GCRemoveUser(&w) == 0;
                DTLeavePump();
            }
            done = true;
        });
        while (!done) {
            for (size_t i = 0; i < names.size(); i++) {
                if (GCUSERDESCPtr u = GCFindUserByName(const_cast<char*>(names[i].c_str()))) {
                    found++;
                    wrong += std::strncmp(u->U.UserName, names[i].c_str(), sizeof u->U.UserName) != 0;
                }
                if (GCUSERDESCPtr u = GCFindUserByCID(who[i].CID, nullptr)) {
                    found++;
                    wrong += std::strncmp(u->U.UserName, names[i].c_str(), sizeof u->U.UserName) != 0;
                }
            }
            looked = true;
        }
        other.join();
        for (const std::string& n : names) EXPECT_EQ(GCFindUserByName(const_cast<char*>(n.c_str())), nullptr) << n;
    }
    EXPECT_EQ(removed, kUsers * kRounds);
    EXPECT_GT(found, 0);
    EXPECT_EQ(wrong, 0) << "a record answered changed under its reader";
}

// The module manager steps the calling thread's modules only: MLStopModule on a thread that did
// not register the engine does not reach its step, and the network goes on.
TEST(GateThreads, AStopOnAnotherThreadDoesNotReachTheEnginesStep) {
    long rc = -1;
    std::thread([&] { rc = MLStopModule(); }).join();
    EXPECT_EQ(rc, 0);
    EXPECT_GE(GCGetProtID(GC_OSPTCP), 0) << "the network stopped";
    Client c;
    EXPECT_TRUE(c.Login("stillserved", 950));
}

// ---- Everything at once -------------------------------------------------------------------------
// Threads that call the engine's procedures by the module manager's roads and as held, each about
// every millisecond, at the pump's pace.
class Callers {
    static constexpr size_t kPace = 100;  // calls waiting for the pump past which a thread waits

public:
    Callers() {
        // An owner's class action, published from its feed thread: the engine's handler is
        // reached on it.
        Start([this] {
            QuoteRec q{static_cast<unsigned long>(1000 + published_), 2.5, "FEED"};
            MLCallModule(kOwner, kOwner, EntityRWT, kQuoteID, &q, 0);
            published_++;
        });
        // A module asking the user list and the global information.
        Start([this] {
            MLUpdateMeEntityExt(kOwner, kEngine, GC_USER_DESC_ID, 0, 1);
            MLUpdateMeEntityExt(kOwner, kEngine, GCUSERGLOBALINFO_ID, 0, 1);
            asked_++;
        });
        // Every procedure as the module manager and the timer service hold it now.
        Start([this] {
            for (const Held& h : held_())
                if (h.name != "step") h.call();
            swept_++;
        });
    }
    ~Callers() { Stop(); }
    void Stop() {
        stop_ = true;
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }
    long Published() const { return published_.load(); }
    long Asked() const { return asked_.load(); }
    long Swept() const { return swept_.load(); }
    // The holdings the sweep thread calls, collected on the pump's thread (the module manager's
    // tables are written there).
    void Hold(std::vector<Held> h) {
        const std::lock_guard<std::mutex> hold(heldMutex_);
        heldNow_ = std::move(h);
    }

private:
    std::vector<Held> held_() {
        const std::lock_guard<std::mutex> hold(heldMutex_);
        return heldNow_;
    }
    void Start(std::function<void()> one) {
        threads_.emplace_back([this, one] {
            while (!stop_) {
                one();
                while (!stop_ && hipx::AnswersAwaitingThePump() > kPace) std::this_thread::sleep_for(1ms);
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    std::atomic<bool> stop_{false};
    std::atomic<long> published_{0}, asked_{0}, swept_{0};
    std::mutex heldMutex_;
    std::vector<Held> heldNow_;
    std::vector<std::thread> threads_;
};

// Six clients in turn log in, subscribe, receive the image the worker answers and the live
// actions the feed thread publishes, and hang up, while every thread above calls.
TEST(GateThreads, ModuleAndTimerThreadsWhileClientsComeAndGo) {
    constexpr int kRounds = 6;
    TimerThread timers;
    Callers callers;
    for (int round = 1; round <= kRounds && !::testing::Test::HasFatalFailure(); round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto c = std::make_unique<Client>();
        const std::string key = LogInAndSubscribe(*c, "round" + std::to_string(round), 600 + round);
        ASSERT_NE(key, "");
        callers.Hold(EngineHoldings());
        // The image the worker answered, its end, and live actions of the feed.
        const auto image = c->peer.Recv(124, 60s);
        ASSERT_FALSE(image.empty());
        EXPECT_EQ(image.at("SubscribeKey"), key);
        ASSERT_FALSE(c->peer.Recv(125, 60s).empty());
        ASSERT_TRUE(AwaitQuote(*c, "FEED")) << LastLines(c->peer.seen);
        const long swept = callers.Swept();
        ASSERT_TRUE(c->peer.PumpUntil([&] { return callers.Swept() >= swept + 2; }, 60s));
        // Half say they go and are waited for; the others' peers end, the connection breaking.
        if (round % 2 == 0) {
            c->peer.Cmd("disconnect");
            const std::string name = "round" + std::to_string(round);
            ASSERT_TRUE(c->peer.PumpUntil([&] { return GCFindUserByName(const_cast<char*>(name.c_str())) == nullptr; }, 60s));
        }
        c.reset();
    }
    callers.Stop();
    Client last;
    EXPECT_TRUE(last.peer.PumpUntil([] { return hipx::AnswersAwaitingThePump() == 0; }, 60s));
    EXPECT_GT(callers.Published(), 0);
    EXPECT_GT(callers.Asked(), 0);
    EXPECT_GT(callers.Swept(), 0);
    EXPECT_GT(timers.Ticks(), 0);
    EXPECT_EQ(LinesOffThePump(), std::vector<std::string>{});
}

}  // namespace

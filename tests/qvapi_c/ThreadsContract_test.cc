// Sweeps the README's "Threads and callbacks" table: each call it says runs, or is handed over, from another thread.
//
// One case per such family. Each case's call is made again and again from a second thread while
// the pumping thread opens and closes real conversations to the gateway test peer (a login, a few
// passes, a close, the peer's end of file), and the pump goes on until the second thread has seen
// several of them come and go. Then the case checks the calls' outcome: what runs was done where
// it was called, what is handed over was done on the pump, in the order given. Every wait is for
// a condition, to a generous deadline. Also under AddressSanitizer and ThreadSanitizer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Apt.h"
#include "DTHash.h"
#include "GatewayPeerProcess.h"
#include "LibraryStart.h"
#include "MLAdapters.h"
#include "MLDispatcher.h"
#include "MLHooks.h"
#include "ModuleManager.h"
#include "PTQ_P.h"
#include "QVApi.h"
#include "QVDT.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr unsigned long kFastOrder = 30014;
const char kClasses[] = R"(
STRUCT TFastOrder 30014
  LONG Qty
  DOUBLE Price
ENDSTRUCT
)";
struct TFastOrder {
    long Qty;
    double Price;
};

class Library : public ::testing::Environment {
public:
    void SetUp() override { qvapitest::StartLibrary(kClasses, nullptr, kFastOrder, sizeof(TFastOrder)); }
};
const auto* gEnv = ::testing::AddGlobalTestEnvironment(new Library);

// ---- The pump: conversations opened and closed against the gateway peer ----------------------------
std::thread::id gPump;  // written before the second thread starts
std::atomic<long> gOpened{0};
void OnOpen(long conv, long result, QVOpenResStruct*) {
    if (result == 0) gOpened = conv;
}
void OnBroken(long, QVBrokenTypeEnum) {}

// The calls each family makes; every hook may be left empty.
struct Case {
    const char* name;
    std::function<void()> begin;     // on the pump, before the second thread starts
    std::function<bool(long)> call;  // on the second thread, with the conversation open now (0: none); true
                                     // once it has made as many calls as the case wants
    std::function<void()> end;       // on the second thread, after its last call
    std::function<void()> pass;      // on the pump, after each of its passes
    std::function<void(osptest::GatewayPeer&)> check;  // on the pump, once the second thread has ended
};

constexpr int kRounds = 6;  // conversations the second thread sees come and go, at least

class Churn {
public:
    explicit Churn(const Case& c) : c_(c) {
        port_ = peer.Port();
        peer.pump_step = [this] {
            QVRun();
            while (MLWaitCall(0) == 0) {
            }
            if (c_.pass) c_.pass();
        };
    }

    // One conversation: login, some passes, close, and the peer's end of file.
    void Round() {
        ASSERT_GT(port_, 0);
        gOpened = 0;
        QVRevision rev{1, 2, 3};
        const long conv = QVOpenConversationExt("127.0.0.1", static_cast<unsigned short>(port_), QVUserTrader, 13,
                                                const_cast<char*>("trader"), const_cast<char*>("secret"), &rev, 99,
                                                OnOpen, OnBroken, 1, nullptr, nullptr);
        ASSERT_GT(conv, 0);
        ASSERT_FALSE(peer.Recv(100).empty());
        peer.Cmd("login ok osid=11 serviceid=12 cid=13");
        ASSERT_TRUE(peer.PumpUntil([conv] { return gOpened == conv; }));
        current.store(conv);
        // Some passes with the conversation open: the peer's statistics come back through them.
        peer.Cmd("stats");
        ASSERT_FALSE(peer.Wait("STATS").empty());
        ASSERT_EQ(QVCloseConversation(conv), 0);
        current.store(0);
        ASSERT_FALSE(peer.Wait("EOF").empty());
    }

    osptest::GatewayPeer peer{{"--listen", "0"}};
    std::atomic<long> current{0};

private:
    const Case& c_;
    long port_ = 0;
};

void Sweep(const Case& c) {
    SCOPED_TRACE(c.name);
    gPump = std::this_thread::get_id();
    Churn churn(c);
    if (c.begin) c.begin();
    std::atomic<int> seen{0};  // rounds done since the second thread started
    std::atomic<bool> ended{false}, abandoned{false};
    std::thread other([&] {
        const auto deadline = Clock::now() + qvtest::Scaled(std::chrono::milliseconds(120s));
        bool enough = false;
        while (!(enough && seen.load() >= kRounds) && !abandoned.load() && Clock::now() < deadline) {
            if (c.call(churn.current.load())) enough = true;
        }
        EXPECT_TRUE(enough && seen.load() >= kRounds) << "the second thread's calls did not end in time";
        if (c.end) c.end();
        ended = true;
    });
    for (int round = 0; !ended.load(); round++) {
        churn.Round();
        if (::testing::Test::HasFatalFailure()) {
            abandoned = true;
            break;
        }
        seen = round + 1;
    }
    other.join();
    // What the last passes handed over.
    churn.peer.Pump(0ms);
    if (c.check) c.check(churn.peer);
}

bool OnPump() { return std::this_thread::get_id() == gPump; }

// ---- Fast sends: straight to the socket; their results on the pump -----------------------------------
struct FastSends {
    std::mutex m;
    std::vector<std::pair<unsigned long, unsigned long>> accepted;  // UPD0, UPD1 of the sends that answered 0
    std::map<long, int> refused;  // answer -> sends that had it
    std::map<std::pair<unsigned long, unsigned long>, int> results;
    int resultsOffPump = 0;
};
FastSends gFast;
void OnFastResult(long, unsigned long, QVSendTransactionResStruct* res) {
    std::lock_guard<std::mutex> hold(gFast.m);
    gFast.results[{res->TransactionID.TimeStamp[0], res->TransactionID.TimeStamp[1]}]++;
    if (!OnPump()) gFast.resultsOffPump++;
}

// ---- Trace lines: the procedure runs on the thread that wrote the line -------------------------------
struct Lines {
    std::mutex m;
    std::vector<int> other, pump;  // the numbers of the lines seen, by the thread they ran on
    int elsewhere = 0;
    void See(const char* text, const char* tag) {
        const char* at = std::strstr(text, tag);
        if (at == nullptr) return;
        const int n = std::atoi(at + std::strlen(tag));
        std::lock_guard<std::mutex> hold(m);
        if (OnPump()) pump.push_back(n);
        else other.push_back(n);
    }
};
Lines gTrace, gDebugOther, gDebugPump;
void SweepTrace(long, char* text) { gTrace.See(text, "sweep-line "); }
std::atomic<int> gDTLinesOnPump{0}, gDTLinesElsewhere{0};
void SweepDTLine(DTDWORD, char*) {
    if (OnPump()) gDTLinesOnPump++;
    else gDTLinesElsewhere++;
}
void SweepDebug(char* text) {
    gDebugOther.See(text, "sweep-debug ");
    gDebugPump.See(text, "sweep-pump ");
}

// Numbers 1..n in that order.
void ExpectCount(const std::vector<int>& seen, int n, const char* what) {
    ASSERT_EQ(static_cast<int>(seen.size()), n) << what;
    for (int i = 0; i < n; i++) ASSERT_EQ(seen[static_cast<size_t>(i)], i + 1) << what;
}

// ---- A module's call to a module of the pump's thread ------------------------------------------------
constexpr long kOwner = 7101, kCaller = 7102, kSignalled = 7103;
SkeletonPtr gSkel = nullptr;
struct Owned {
    std::mutex m;
    std::vector<long> order;  // the calls' numbers as the owner ran them
    int offPump = 0;
};
Owned gOwned;
long OwnerAction(long, long from, EntityAction, long cls, void* e, long, LTUD*, LTUD*) {
    if (from != kCaller || cls != static_cast<long>(kFastOrder) || e == nullptr) return -1;
    const long n = static_cast<TFastOrder*>(e)->Qty;
    std::lock_guard<std::mutex> hold(gOwned.m);
    gOwned.order.push_back(n);
    if (!OnPump()) gOwned.offPump++;
    return n * 2;
}

// ---- The class dispatcher ----------------------------------------------------------------------------
constexpr long kOtherClass = 770001, kPumpClass = 770002;
std::atomic<int> gDispA{0}, gDispB{0}, gDispPump{0}, gDispWrongThread{0};
long DispA(long, long, EntityAction, long, void*, long, LTUD*, LTUD*) {
    gDispA++;
    if (OnPump()) gDispWrongThread++;
    return 0;
}
long DispB(long, long, EntityAction, long, void*, long, LTUD*, LTUD*) {
    gDispB++;
    if (OnPump()) gDispWrongThread++;
    return 0;
}
long DispPump(long, long, EntityAction, long, void*, long, LTUD*, LTUD*) {
    gDispPump++;
    if (!OnPump()) gDispWrongThread++;
    return 0;
}

// ---- Queues --------------------------------------------------------------------------------------------
struct Queues {
    PTQ_PPtr toPump = nullptr, fromPump = nullptr;
    std::vector<int> pumpRead, otherRead;  // each read only by its own thread until the check
    int written = 0, pumpWritten = 0;
};
Queues gQueues;
bool ReadInt(PTQ_PPtr q, int* v) {
    void* msg = nullptr;
    size_t len = sizeof *v;
    return PTQ_PRead(q, &msg, &len, v, 0) == 0 && len == sizeof *v;
}

// ---- Hash walks of an unchanged table under the host's readers' lock --------------------------------
constexpr int kHashKeys = 200;
struct Walks {
    DTHashPtr table = nullptr;  // walked by the transport's call
    QVHashPtr client = nullptr;  // and by the client's
    std::shared_mutex lock;
    std::atomic<int> pumpWalks{0}, otherWalks{0}, wrong{0};
};
Walks gWalks;
int AddUp(DTHashPtr, char*, void* data, void* ud) {
    auto* sum = static_cast<std::pair<long, int>*>(ud);
    sum->first += reinterpret_cast<intptr_t>(data);
    sum->second++;
    return 0;
}
// One walk; false when it did not visit every entry once.
bool WalkOnce() {
    std::shared_lock<std::shared_mutex> hold(gWalks.lock);
    constexpr long kSum = static_cast<long>(kHashKeys) * (kHashKeys + 1) / 2;
    std::pair<long, int> sum{0, 0}, clientSum{0, 0};
    DTHashEnum(gWalks.table, AddUp, &sum);
    QVHashEnum(gWalks.client, AddUp, &clientSum);
    return sum == std::pair<long, int>{kSum, kHashKeys} && clientSum == sum;
}

// ---- Workers -------------------------------------------------------------------------------------------
std::atomic<int> gWorkersRan{0};
void* WorkerStart(void* flag) {
    static_cast<std::atomic<int>*>(flag)->fetch_add(1);
    gWorkersRan++;
    return nullptr;
}

// ---- The queue's signal procedure ----------------------------------------------------------------------
struct Signals {
    std::atomic<bool> ready{false};  // the second thread's module is registered and signalled
    std::atomic<bool> retired{false};
    std::atomic<int> onPump{0}, onOther{0}, afterReplacement{0};
    std::atomic<int> sent{0};
    std::vector<int> received;  // on the second thread only
};
Signals gSignals;
void SweepSignal(PTQ_PPtr, PTQ_PSignalTypeEnum, int, void*) {
    if (gSignals.retired) gSignals.afterReplacement++;
    if (OnPump()) gSignals.onPump++;
    else gSignals.onOther++;
}
void OtherSignal(PTQ_PPtr, PTQ_PSignalTypeEnum, int, void*) {
    if (gSignals.retired) gSignals.afterReplacement++;
}
long SignalledMessage(long, long, long, long, LTUD ud) {
    int n = 0;
    std::memcpy(&n, reinterpret_cast<const void*>(ud), sizeof n);
    gSignals.received.push_back(n);
    return 0;
}

// ---- The table ----------------------------------------------------------------------------------------
constexpr int kCalls = 300;

std::vector<Case> Cases() {
    std::vector<Case> cases;

    // Fast sends: runs from any thread, straight to the socket; -15 while its conversation closes.
    // Every send that answered 0 reaches the peer, and gets one result (the close's), on the pump.
    cases.push_back(Case{
        "fast sends",
        nullptr,
        [](long conv) {
            if (conv <= 0) return false;
            QVTransactionID id{};
            if (QVMakeTransactionIDExt(conv, kFastOrder, &id) != 0) return false;
            TFastOrder order{1, 2.5};
            const long rc = QVSendTransactionExt(conv, &id, QVEntityADD, kFastOrder, 1, &order, OnFastResult, 0,
                                                 nullptr, 1);
            std::lock_guard<std::mutex> hold(gFast.m);
            if (rc == 0) gFast.accepted.push_back({id.TimeStamp[0], id.TimeStamp[1]});
            else gFast.refused[rc]++;
            EXPECT_TRUE(rc == 0 || rc == QVInvalidConvIdError || rc == QVInternalError) << rc;
            return gFast.accepted.size() >= kCalls;
        },
        nullptr,
        nullptr,
        [](osptest::GatewayPeer& peer) {
            std::set<std::pair<unsigned long, unsigned long>> arrived;
            for (const std::string& line : peer.seen) {
                if (line.rfind("RECV 98 ", 0) != 0) continue;
                auto f = osptest::GatewayPeer::Fields(line);
                EXPECT_EQ(f["ClassID"], "30014");
                arrived.insert({std::stoul(f["TID.UPD0"]), std::stoul(f["TID.UPD1"])});
            }
            std::lock_guard<std::mutex> hold(gFast.m);
            std::printf("fast sends: %zu accepted", gFast.accepted.size());
            for (const auto& [rc, n] : gFast.refused) std::printf(", %d refused with %ld", n, rc);
            std::printf("\n");
            for (const auto& id : gFast.accepted) {
                EXPECT_EQ(arrived.count(id), 1u) << id.first << "/" << id.second << " never reached the peer";
                EXPECT_EQ(gFast.results[id], 1) << id.first << "/" << id.second;
            }
            EXPECT_EQ(gFast.resultsOffPump, 0) << "a result ran off the pump";
        },
    });

    // Identifiers of any class, and QVSelectExt: run from any thread, never refused for it. Every
    // identifier made is its own; the wait finds the pipe that was written.
    cases.push_back(Case{
        "identifiers of any class and QVSelectExt",
        nullptr,
        [](long conv) {
            static std::set<std::pair<unsigned long, unsigned long>> made;
            static int waits = 0;
            QVTransactionID id{};
            const long rc = QVMakeTransactionIDExt(conv, 9501, &id);
            // QVInternalError: this second's 65,535 identifiers are spent (the case before this one
            // makes one per send it tries, refused or not); the next second has its own.
            EXPECT_TRUE(rc == 0 || rc == QVInvalidConvIdError || rc == QVInternalError) << rc;
            if (rc == 0) {
                EXPECT_TRUE(made.insert({id.TimeStamp[0], id.TimeStamp[1]}).second) << "made twice";
            }
            int p[2];
            if (pipe(p) == 0) {
                unsigned int r[3] = {1, static_cast<unsigned int>(p[0])};
                EXPECT_EQ(write(p[1], "x", 1), 1);
                EXPECT_EQ(QVSelectExt(r, nullptr, nullptr, 5, 0), 1);
                EXPECT_EQ(r[0], 1u);
                EXPECT_EQ(r[1], static_cast<unsigned int>(p[0]));
                close(p[0]);
                close(p[1]);
                waits++;
            }
            return made.size() >= static_cast<size_t>(kCalls) && waits >= kCalls;
        },
        nullptr,
        nullptr,
        nullptr,
    });

    // Trace lines: the host's procedure runs on the thread that wrote the line.
    cases.push_back(Case{
        "trace lines",
        [] { QVSetTraceMode(SweepTrace, QVLevel_Normal, 32, 0, 0, 0); },
        [](long) {
            static int n = 0;
            QVTraceAppl(QVLevel_Error, "sweep-line %d", ++n);
            return n >= kCalls;
        },
        nullptr,
        nullptr,
        [](osptest::GatewayPeer&) {
            QVSetTraceMode(nullptr, QVLevel_Error, 0, 0, 0, 0);
            std::lock_guard<std::mutex> hold(gTrace.m);
            EXPECT_TRUE(gTrace.pump.empty()) << "a line of the second thread was traced on the pump";
            EXPECT_GE(gTrace.other.size(), static_cast<size_t>(kCalls));
            ExpectCount(gTrace.other, static_cast<int>(gTrace.other.size()), "the second thread's lines");
        },
    });

    // A module's call to a module of the pump's thread: queued to the pump, run there in order,
    // and its result given back to the caller.
    cases.push_back(Case{
        "module call to the pump's module",
        [] {
            gSkel = QVGetModuleSkel();
            ASSERT_EQ(MLRegisterModuleExt(kOwner, const_cast<char*>("Owner"), &gSkel, nullptr, OwnerAction, nullptr,
                                          nullptr, nullptr),
                      kOwner);
        },
        [](long) {
            static long n = 0;
            if (n == 0) {
                EXPECT_EQ(MLRegisterModuleExt(kCaller, const_cast<char*>("Caller"), &gSkel, nullptr, nullptr, nullptr,
                                              nullptr, nullptr),
                          kCaller);
            }
            TFastOrder order{++n, 0};
            EXPECT_EQ(MLCallModule(kCaller, kOwner, EntityADD, static_cast<long>(kFastOrder), &order, 0), n * 2) << n;
            return n >= kCalls;
        },
        [] { MLRemoveModule(kCaller); },
        nullptr,
        [](osptest::GatewayPeer&) {
            MLRemoveModule(kOwner);
            std::lock_guard<std::mutex> hold(gOwned.m);
            EXPECT_EQ(gOwned.offPump, 0) << "the owner's procedure ran off its thread";
            ASSERT_GE(gOwned.order.size(), static_cast<size_t>(kCalls));
            for (size_t i = 0; i < gOwned.order.size(); i++) ASSERT_EQ(gOwned.order[i], static_cast<long>(i + 1));
        },
    });

    // The class dispatcher: registers, unregisters and dispatches from the second thread while
    // the pump dispatches too (every client callback of the pump runs inside a dispatch).
    cases.push_back(Case{
        "class dispatcher",
        [] { MLDispatcherRegister(kPumpClass, DispPump, nullptr); },
        [](long) {
            static int n = 0;
            char entity[16] = {};
            MLDispatcherRegister(kOtherClass, DispA, nullptr);
            MLDispatcherRegister(kOtherClass, DispB, nullptr);
            MLDispatcherEntity(0, 0, EntityADD, kOtherClass, entity, 0, nullptr, nullptr);  // A and B
            MLDispatcherUnregister(kOtherClass, DispA, nullptr);
            MLDispatcherEntity(0, 0, EntityADD, kOtherClass, entity, 0, nullptr, nullptr);  // B alone
            MLDispatcherUnregister(kOtherClass, DispB, nullptr);
            return ++n >= kCalls;
        },
        nullptr,
        [] {
            static int pumped = 0;
            char entity[16] = {};
            MLDispatcherEntity(0, 0, EntityADD, kPumpClass, entity, 0, nullptr, nullptr);
            EXPECT_EQ(gDispPump.load(), ++pumped);
        },
        [](osptest::GatewayPeer&) {
            MLDispatcherUnregister(kPumpClass, DispPump, nullptr);
            EXPECT_GE(gDispA.load(), kCalls);
            EXPECT_EQ(gDispB.load(), 2 * gDispA.load()) << "an unregistered pair was called, or a pair was not";
            EXPECT_GT(gDispPump.load(), 0);
            EXPECT_EQ(gDispWrongThread.load(), 0);
        },
    });

    // Queues: the second thread writes one queue that the pump reads and reads one the pump writes.
    cases.push_back(Case{
        "queue writes and reads",
        [] {
            gQueues.toPump = PTQ_POpen(64, 1, nullptr, 0);
            gQueues.fromPump = PTQ_POpen(64, 1, nullptr, 0);
            ASSERT_NE(gQueues.toPump, nullptr);
            ASSERT_NE(gQueues.fromPump, nullptr);
        },
        [](long) {
            int v = gQueues.written + 1;
            // Bounded: the pump reads the queue at every pass.
            EXPECT_EQ(PTQ_PWrite(gQueues.toPump, &v, sizeof v, 30000, 0), 0);
            gQueues.written = v;
            while (ReadInt(gQueues.fromPump, &v)) gQueues.otherRead.push_back(v);
            return gQueues.written >= kCalls;
        },
        nullptr,
        [] {
            int v = 0;
            while (ReadInt(gQueues.toPump, &v)) gQueues.pumpRead.push_back(v);
            v = gQueues.pumpWritten + 1;
            if (PTQ_PWrite(gQueues.fromPump, &v, sizeof v, 0, 0) == 0) gQueues.pumpWritten = v;
        },
        [](osptest::GatewayPeer&) {
            int v = 0;
            while (ReadInt(gQueues.toPump, &v)) gQueues.pumpRead.push_back(v);
            ExpectCount(gQueues.pumpRead, gQueues.written, "what the pump read");
            EXPECT_FALSE(gQueues.otherRead.empty());
            ExpectCount(gQueues.otherRead, static_cast<int>(gQueues.otherRead.size()), "what the second thread read");
            while (ReadInt(gQueues.fromPump, &v)) {
            }
            EXPECT_EQ(PTQ_PClose(gQueues.toPump), 0);
            EXPECT_EQ(PTQ_PClose(gQueues.fromPump), 0);
        },
    });

    // Hash walks: the pump and the second thread walk unchanged tables (a transport one, a client
    // one) at once under the host's readers' lock; every walk visits every entry once.
    cases.push_back(Case{
        "hash walks of an unchanged table",
        [] {
            gWalks.table = DTHashCreate(64, 1, 1);
            gWalks.client = QVHashCreate(64, 1, 1);
            ASSERT_NE(gWalks.table, nullptr);
            ASSERT_NE(gWalks.client, nullptr);
            for (intptr_t i = 1; i <= kHashKeys; i++) {
                std::string key = "key" + std::to_string(i);
                ASSERT_EQ(DTHashAdd(gWalks.table, key.data(), reinterpret_cast<void*>(i)), 0);
                ASSERT_EQ(QVHashAdd(gWalks.client, key.data(), reinterpret_cast<void*>(i)), 0);
            }
        },
        [](long) {
            if (!WalkOnce()) gWalks.wrong++;
            return ++gWalks.otherWalks >= kCalls;
        },
        nullptr,
        [] {
            if (!WalkOnce()) gWalks.wrong++;
            gWalks.pumpWalks++;
        },
        [](osptest::GatewayPeer&) {
            EXPECT_EQ(gWalks.wrong.load(), 0);
            EXPECT_GT(gWalks.pumpWalks.load(), 0);
            std::unique_lock<std::shared_mutex> hold(gWalks.lock);
            EXPECT_EQ(DTHashDestroy(gWalks.table), 0);
            EXPECT_EQ(QVHashDestroy(gWalks.client), 0);
        },
    });

    // Workers: made and stopped from the second thread; each runs its start procedure, and its
    // creator's stop answers 0.
    cases.push_back(Case{
        "worker create and stop",
        nullptr,
        [](long) {
            static int n = 0;
            std::atomic<int> started{0};
            void* h = AptCreate(WorkerStart, &started);
            EXPECT_NE(h, nullptr);
            if (h == nullptr) return true;
            const auto deadline = Clock::now() + qvtest::Scaled(std::chrono::milliseconds(30s));
            while (started.load() == 0 && Clock::now() < deadline) std::this_thread::yield();
            EXPECT_EQ(started.load(), 1);
            EXPECT_EQ(AptStop(h), 0);
            return ++n >= 20;
        },
        nullptr,
        nullptr,
        [](osptest::GatewayPeer&) { EXPECT_GE(gWorkersRan.load(), 20); },
    });

    // The signal procedure: set and replaced from the second thread, which owns a module that the
    // pump sends messages to. Deliveries run on the writer's thread (the pump) and the reader's;
    // once a replacement has returned, the old procedure runs no more.
    cases.push_back(Case{
        "queue signal procedure",
        nullptr,
        [](long) {
            static int n = 0;
            if (n == 0) {
                EXPECT_EQ(MLRegisterModuleExt(kSignalled, const_cast<char*>("Signalled"), &gSkel, nullptr, nullptr,
                                              SignalledMessage, nullptr, nullptr),
                          kSignalled);
                MLSetSignal(SweepSignal);
                gSignals.ready = true;
            }
            MLWaitCall(10);
            // Replaced and put back now and then, while the pump writes.
            if (++n % 50 == 0) {
                MLSetSignal(OtherSignal);
                MLSetSignal(SweepSignal);
            }
            return n >= kCalls && gSignals.onPump.load() > 0 && gSignals.onOther.load() > 0;
        },
        [] {
            gSignals.ready = false;
            MLSetSignal(nullptr);
            gSignals.retired = true;
            while (MLWaitCall(0) == 0) {
            }
            MLRemoveModule(kSignalled);
        },
        [] {
            if (!gSignals.ready.load()) return;
            int n = gSignals.sent.load() + 1;
            if (MLSendMessage(kSignalled, 1, &n, sizeof n) == 0) gSignals.sent = n;
        },
        [](osptest::GatewayPeer&) {
            EXPECT_GT(gSignals.onPump.load(), 0);
            EXPECT_GT(gSignals.onOther.load(), 0);
            EXPECT_EQ(gSignals.afterReplacement.load(), 0) << "a replaced procedure ran after the replacement";
            ASSERT_FALSE(gSignals.received.empty());
            for (size_t i = 0; i < gSignals.received.size(); i++)
                ASSERT_EQ(gSignals.received[i], static_cast<int>(i + 1)) << "messages out of order";
        },
    });

    // Debug procedures: set from the second thread; each line runs on the thread that wrote it,
    // the pump's and the second thread's at once, the transport's on the pump.
    cases.push_back(Case{
        "debug procedures",
        [] { DTSetDebugLevel(0); },
        [](long) {
            static int n = 0;
            if (n == 0) {
                MLSetDebugProc(SweepDebug);
                DTSetDebugProc(SweepDTLine);
            }
            MLDebug(nullptr, const_cast<char*>("sweep-debug %d"), ++n);
            return n >= kCalls;
        },
        nullptr,
        [] {
            static int n = 0;
            MLDebug(nullptr, const_cast<char*>("sweep-pump %d"), ++n);
        },
        [](osptest::GatewayPeer&) {
            MLSetDebugProc(nullptr);
            DTSetDebugProc(nullptr);
            EXPECT_GT(gDTLinesOnPump.load(), 0);
            EXPECT_EQ(gDTLinesElsewhere.load(), 0) << "a line of the transport ran off the pump";
            std::lock_guard<std::mutex> hold(gDebugOther.m);
            EXPECT_TRUE(gDebugOther.pump.empty()) << "a line of the second thread ran on the pump";
            ExpectCount(gDebugOther.other, static_cast<int>(gDebugOther.other.size()), "the second thread's lines");
            EXPECT_GE(gDebugOther.other.size(), static_cast<size_t>(kCalls));
            std::lock_guard<std::mutex> pumpHold(gDebugPump.m);
            EXPECT_TRUE(gDebugPump.other.empty()) << "a line of the pump ran on the second thread";
            EXPECT_FALSE(gDebugPump.pump.empty());
        },
    });
    return cases;
}

class ThreadsContract : public ::testing::TestWithParam<size_t> {};

TEST_P(ThreadsContract, FromAnotherThreadWhileThePumpOpensAndCloses) {
    static const std::vector<Case> cases = Cases();
    Sweep(cases.at(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Table, ThreadsContract, ::testing::Range<size_t>(0, Cases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             std::string name = Cases().at(info.param).name;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

}  // namespace

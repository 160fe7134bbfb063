// Calls that touch what the pump owns, made from a second host thread while the pumping thread
// opens and closes a real conversation to the gateway peer: each is refused at once with its code
// and its line, touches nothing, and the pump goes on; what any thread may call still runs. The
// second thread calls while the pump is held inside QVRun (the open callback) and inside
// QVCloseConversation (the broken callback), and again while the pump loops freely.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "GatewayPeerProcess.h"
#include "LibraryStart.h"
#include "QVApi.h"
#include "QVApiInternal.h"
#include "QVDT.h"
#include "TestPeers.h"

namespace {

constexpr unsigned long kOrder = 9601;
constexpr unsigned long kFast = 30014;
const char kClasses[] = R"(
STRUCT COrder 9601
  LONG Qty
  DOUBLE Price
ENDSTRUCT
STRUCT CFastOrder 30014
  LONG Qty
  DOUBLE Price
ENDSTRUCT
)";
struct COrder {
    long Qty;
    double Price;
};

std::mutex gLinesMutex;
std::vector<std::string> gLines;
void Keep(const char* text) {
    std::lock_guard<std::mutex> lock(gLinesMutex);
    gLines.emplace_back(text);
}
void OnTrace(long, char* text) { Keep(text); }
void OnDebug(DTDWORD, char* text) { Keep(text); }
bool Said(const std::string& text) {
    std::lock_guard<std::mutex> lock(gLinesMutex);
    for (const std::string& l : gLines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

void OnResult(long, unsigned long, QVSendTransactionResStruct*) {}
void OnSubscribe(long, unsigned long, long, QVSubscribeResStruct*) {}
void OnNotify(long, unsigned long, QVEventTypeEnum, QVNotifySubscribeResStruct*) {}
void OnQuery(long, unsigned long, QVQueryCreateResStruct*) {}
void OnRow(long, QVQueryNotifyStruct*) {}
void OnFilter(long, unsigned long, unsigned long, QVFilterCreateEnum) {}
void OnStatus(long, unsigned long, QVTransactionID*, QVQueryTransStatusStruct*) {}
void OnConv(long, int) {}
void OnConvSocket(long, int, long) {}
void OnRows(long, unsigned long, unsigned long, QVQueryRowsEnum) {}
void OnQueryDestroy(long, unsigned long, unsigned long, QVQueryDestroyEnum) {}
void OnFilterSet(long, unsigned long, unsigned long, QVFilterSetEnum) {}
void OnFilterDestroy(long, unsigned long, unsigned long, QVFilterDestroyEnum) {}
void OnSocket(long, int) {}

long gConv = 0;

// A call that the second thread makes while the pump is held: what it answers then (the refusal
// for its thread, or the bad argument it names), and the end of its line after the call's name.
struct Refused {
    const char* name;
    long code;
    const char* line;
    std::function<long()> call;
};

const char kApiLine[] = ": called while another thread's call runs, refused";
const char kDTLine[] = ": called while another thread's call of the transport runs, refused";

std::vector<Refused> Cases() {
    const long prot = GetTCPProtocol();
    return {
        // Inside a pass the pass's own line says why.
        {"QVRun", QVPumpHeldError, ": called while another thread's", [] { return QVRun(); }},
        {"QVSendTransactionExt", QVPumpHeldError, kApiLine,
         [] {
             COrder order{1, 2.0};
             QVTransactionID id{};
             if (QVMakeTransactionIDExt(gConv, kOrder, &id) != 0) return 1L;
             return QVSendTransactionExt(gConv, &id, QVEntityADD, kOrder, 1, &order, OnResult, 0, nullptr, 1);
         }},
        {"QVQueryTransactionStatus", QVPumpHeldError, kApiLine,
         [] {
             QVTransactionID id{};
             return QVQueryTransactionStatus(gConv, 1, &id, OnStatus, 0);
         }},
        {"QVCloseConversation", QVPumpHeldError, kApiLine, [] { return QVCloseConversation(gConv); }},
        {"QVGetQueueSize", QVPumpHeldError, kApiLine, [] { return QVGetQueueSize(gConv, nullptr, nullptr); }},
        {"QVStartSubscribeClassExt", QVPumpHeldError, kApiLine,
         [] {
             return QVStartSubscribeClassExt(gConv, QVComunicationModeDefault, QVFlowAll, kOrder, 0, nullptr,
                                             QVQueryAll, 1, nullptr, nullptr, OnSubscribe, OnNotify, 1, 0, nullptr);
         }},
        {"QVStopSubscribeClass", QVPumpHeldError, kApiLine, [] { return QVStopSubscribeClass(gConv, kOrder, 1); }},
        {"QVQueryCreate", QVPumpHeldError, kApiLine,
         [] {
             COrder order{1, 2.0};
             return QVQueryCreate(gConv, 1, 1, kOrder, &order, OnQuery, OnRow);
         }},
        {"QVFilterCreate", QVPumpHeldError, kApiLine,
         [] { return QVFilterCreate(gConv, 1, kOrder, 1, 1, const_cast<char*>("x"), OnFilter); }},
        {"QVEnumConversation", QVPumpHeldError, kApiLine, [] { return QVEnumConversation(OnConv); }},
        {"QVGetConversationSocket", QVPumpHeldError, kApiLine, [] { return QVGetConversationSocket(gConv); }},
        {"QVSelect", QVPumpHeldError, kApiLine, [] { return QVSelect(0, 0); }},
        {"QVRefreshEntity", QVPumpHeldError, kApiLine, [] {
             COrder order{1, 2.0};
             return QVRefreshEntity(gConv, kOrder, 1, &order, 1);
         }},
        {"QVQueryRows", QVPumpHeldError, kApiLine, [] { return QVQueryRows(gConv, 1, 1, 1, 10, OnRows); }},
        {"QVQueryDestroy", QVPumpHeldError, kApiLine, [] { return QVQueryDestroy(gConv, 1, 1, OnQueryDestroy); }},
        {"QVFilterSet", QVPumpHeldError, kApiLine,
         [] { return QVFilterSet(gConv, 1, 1, 1, const_cast<char*>("x"), OnFilterSet); }},
        {"QVFilterDestroy", QVPumpHeldError, kApiLine, [] { return QVFilterDestroy(gConv, 1, 1, OnFilterDestroy); }},
        {"QVEnumConversationSocket", QVPumpHeldError, kApiLine, [] { return QVEnumConversationSocket(OnConvSocket); }},
        {"QVEnumConversationSockets", QVPumpHeldError, kApiLine, [] { return QVEnumConversationSockets(OnSocket); }},
        {"QVSocketSelect", QVPumpHeldError, kApiLine, [] { return QVSocketSelect(); }},
        {"QVConversationSocketSelect", QVPumpHeldError, kApiLine, [] { return QVConversationSocketSelect(gConv); }},
        {"QVOpenConversationExt", QVPumpHeldError, kApiLine,
         [] {
             return QVOpenConversationExt("127.0.0.1", 1, QVUserTrader, 8, "bob", "pw", nullptr, 0, nullptr, nullptr,
                                          1, nullptr, nullptr);
         }},
        {"QVShutdown", QVPumpHeldError, kApiLine, [] { return QVShutdown(); }},
        // A bad argument is named as such from this thread too, never answered as a refusal
        // that a host would retry.
        {"QVSendTransactionExt", QVInvalidArgument, ": null MarketObject, refused",
         [] {
             QVTransactionID id{};
             if (QVMakeTransactionIDExt(gConv, kOrder, &id) != 0) return 1L;
             return QVSendTransactionExt(gConv, &id, QVEntityADD, kOrder, 1, nullptr, OnResult, 0, nullptr, 1);
         }},
        {"QVSendTransactionExt", QVInvalidArgument, ": Action 5 is none of 0 to 3, refused",
         [] {
             COrder order{1, 2.0};
             QVTransactionID id{};
             if (QVMakeTransactionIDExt(gConv, kOrder, &id) != 0) return 1L;
             return QVSendTransactionExt(gConv, &id, static_cast<QVClassActionEnum>(5), kOrder, 1, &order, OnResult,
                                         0, nullptr, 1);
         }},
        {"QVMakeTransactionIDExt", QVInvalidArgument, ": null TransactionID, refused",
         [] { return QVMakeTransactionIDExt(gConv, kOrder, nullptr); }},
        {"DTSendMessage", -1, kDTLine,
         [prot] {
             char data[4] = "abc";
             return static_cast<long>(DTSendMessage(prot, gConv, data, 3, nullptr, 0, -1));
         }},
        {"DTCloseConnection", -1, kDTLine, [prot] { return static_cast<long>(DTCloseConnection(prot, gConv)); }},
        {"DTGetConnFromID", 0, kDTLine,
         [prot] { return DTGetConnFromID(prot, gConv) == nullptr ? 0L : 1L; }},
        {"DTFlushConnection", -1, kDTLine, [prot] { return static_cast<long>(DTFlushConnection(prot, gConv, 3)); }},
    };
}

// The second host thread: runs what it is handed and answers when done.
class Other {
public:
    Other() : thread_([this] { Loop(); }) {}
    ~Other() {
        {
            std::lock_guard<std::mutex> lock(m_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    // A call that waits for the pump, held by this thread meanwhile, would never return: the
    // program ends with the name of the call rather than hang.
    void Run(const std::function<void()>& work) {
        std::unique_lock<std::mutex> lock(m_);
        work_ = work;
        cv_.notify_all();
        if (!cv_.wait_for(lock, qvtest::Scaled(std::chrono::seconds(30)), [this] { return !work_; })) {
            std::fprintf(stderr, "FAILED: %s from the second thread never returned: it waits for the pump\n",
                         current.load());
            std::fflush(stderr);
            std::_Exit(1);
        }
    }
    std::atomic<const char*> current{""};

private:
    void Loop() {
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            cv_.wait(lock, [this] { return stop_ || work_; });
            if (stop_) return;
            lock.unlock();
            work_();
            lock.lock();
            work_ = nullptr;
            cv_.notify_all();
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::function<void()> work_;
    bool stop_ = false;
    std::thread thread_;
};

Other* gOther = nullptr;
std::vector<std::string> gWrong;  // the pump thread's own
int gSwept = 0;
int gFastSent = 0;

// Every case on the second thread while this (the pumping) thread holds the pump, then what any
// thread may call.
void Sweep(const char* where) {
    gOther->Run([where] {
        for (const Refused& c : Cases()) {
            gOther->current.store(c.name);
            const long rc = c.call();
            if (rc != c.code)
                gWrong.push_back(std::string(c.name) + " in " + where + ": " + std::to_string(rc));
            if (!Said(std::string(c.name) + c.line)) gWrong.push_back(std::string(c.name) + " in " + where + ": no line");
        }
        QVTrace(QVSource_Application, QVLevel_Error, "the second thread traces");
        COrder order{3, 4.0};
        QVTransactionID id{};
        // A fast send is never refused for the pump: it goes, or its conversation is not (yet or
        // any longer) one to send on.
        long rc = QVMakeTransactionIDExt(gConv, kFast, &id);
        if (rc == 0) rc = QVSendTransactionExt(gConv, &id, QVEntityADD, kFast, 1, &order, OnResult, 0, nullptr, 2);
        if (rc == 0 || rc == QVInvalidConvIdError) ++gFastSent;
        else gWrong.push_back(std::string("a fast send in ") + where + ": " + std::to_string(rc));
    });
    ++gSwept;
}

bool gOpened = false;
void OnOpen(long, long result, QVOpenResStruct*) {
    gOpened = result == 0;
    Sweep("the open callback");
}
void OnBroken(long, QVBrokenTypeEnum) { Sweep("the broken callback"); }

const auto* gEnv = ::testing::AddGlobalTestEnvironment(new qvapitest::PeerLibrary(kClasses, OnTrace));

TEST(OffPumpThreads, CallsOffThePumpAreRefusedWithTheirCodeAndLine) {
    if (!IsLibraryStarted()) {
        ASSERT_EQ(QVStart(), 0);
    }
    ASSERT_EQ(QVSetTraceMode(OnTrace, QVLevel_Warning, 1, 0, 0, 0), 0);
    DTSetDebugProc(OnDebug);
    DTSetDebugLevel(10);
    Other other;
    gOther = &other;
    osptest::GatewayPeer peer{{"--listen", "0"}};
    peer.pump_step = [] { QVRun(); };
    const long port = peer.Port();
    ASSERT_GT(port, 0);
    for (int round = 0; round < 3; ++round) {
        QVRevision rev{1, 2, 3};
        gOpened = false;
        gConv = QVOpenConversationExt("127.0.0.1", static_cast<unsigned short>(port), QVUserTrader, 7, "alice", "pw",
                                      &rev, 0, OnOpen, OnBroken, 1, nullptr, nullptr);
        ASSERT_GT(gConv, 0);
        ASSERT_FALSE(peer.Recv(100).empty());
        peer.Cmd("login ok");
        ASSERT_TRUE(peer.PumpUntil([] { return gOpened; })) << round;
        // Once the pump lets go, the same thread's calls run again.
        EXPECT_GE(QVGetQueueSize(gConv, nullptr, nullptr), 0);
        ASSERT_EQ(QVCloseConversation(gConv), 0);
        EXPECT_FALSE(peer.Wait("EOF").empty());
    }
    EXPECT_EQ(gSwept, 6);
    EXPECT_EQ(gFastSent, 6);
    for (const std::string& w : gWrong) ADD_FAILURE() << w;
    DTSetDebugProc(nullptr);
    EXPECT_EQ(QVShutdown(), 0);
}

// The second thread calls in a loop while the pump opens, pumps and closes: each call either runs
// (the pump was between calls) or is refused with its code; neither thread ever sees freed memory
// (the sanitizer builds watch) and every conversation opens and closes.
TEST(OffPumpThreads, CallsFromASecondThreadWhileThePumpOpensAndCloses) {
    if (!IsLibraryStarted()) {
        ASSERT_EQ(QVStart(), 0);
    }
    osptest::GatewayPeer peer{{"--listen", "0"}};
    peer.pump_step = [] { QVRun(); };
    const long port = peer.Port();
    ASSERT_GT(port, 0);
    std::atomic<long> conv{0};
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    std::atomic<int> unexpected{0};
    struct Joined {
        std::atomic<bool>& stop;
        std::thread thread;
        void End() {
            stop.store(true);
            if (thread.joinable()) thread.join();
        }
        ~Joined() { End(); }
    };
    Joined caller{stop, std::thread([&] {
        const long prot = GetTCPProtocol();
        while (!stop.load()) {
            const long c = conv.load();
            long n = 0;
            const long q = QVGetQueueSize(c, &n, nullptr);
            if (q != QVPumpHeldError && q != QVInvalidConvIdError && q < 0) unexpected.fetch_add(1);
            const long e = QVEnumConversation(OnConv);
            if (e < 0 && e != QVPumpHeldError) unexpected.fetch_add(1);
            DTGetConnFromID(prot, c);  // the record may go as soon as the call returns: only asked for
            char data[4] = "abc";
            DTSendMessage(prot, c, data, 3, nullptr, 0, -1);
            calls.fetch_add(4);
        }
    })};
    for (int round = 0; round < 20; ++round) {
        QVRevision rev{1, 2, 3};
        long c = QVPumpHeldError;
        // The second thread may hold the pump for a moment: the pump asks again.
        while (c == QVPumpHeldError) {
            c = QVOpenConversationExt("127.0.0.1", static_cast<unsigned short>(port), QVUserTrader, 7, "alice", "pw",
                                      &rev, 0, nullptr, nullptr, 1, nullptr, nullptr);
            if (c == QVPumpHeldError) std::this_thread::yield();
        }
        ASSERT_GT(c, 0) << round;
        conv.store(c);
        ASSERT_FALSE(peer.Recv(100).empty());
        peer.Cmd("login ok");
        peer.Pump(std::chrono::milliseconds(20));
        long closed = QVPumpHeldError;
        while (closed == QVPumpHeldError) {
            closed = QVCloseConversation(c);
            if (closed == QVPumpHeldError) std::this_thread::yield();
        }
        EXPECT_EQ(closed, 0) << round;
        EXPECT_FALSE(peer.Wait("EOF").empty());
    }
    caller.End();
    EXPECT_GT(calls.load(), 0);
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(QVShutdown(), 0);
}

}  // namespace

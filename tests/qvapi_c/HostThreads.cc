// A Windows host of QVApi30.dll whose threads come and go: each exported call that keeps state
// per thread (the codec, the masked codec, the merge, a transaction send, a fast send, the
// receive pump, the compression of a ZIP conversation) runs on threads made with CreateThread,
// one after another, each ending before the next starts. A thread's end must release what the
// library kept for it without touching released memory: the process lives through every end. And
// a host fibre that the host's scheduler moves to another thread inside QVRun's open callback.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "GatewayPeerProcess.h"
#include "HostFibres.h"
#include "LibraryStart.h"
#include "GCMask.h"
#include "QVApi.h"
#include "SKCodec.h"
#include "SKField.h"

namespace {

constexpr int kThreads = 50;
// Long enough a text that an order's block is compressed on a ZIP conversation.
constexpr unsigned long kQuote = 5701, kOrder = 5702, kResult = 5703, kFastOrder = 30014;
const char kClasses[] = R"(
STRUCT TQuote 5701
  ULONG Id
  DOUBLE Px
  LONG Qty
  STRING Name[9]
ENDSTRUCT
STRUCT TOrder 5702
  LONG Qty
  STRING Note[1999]
ENDSTRUCT
STRUCT TFastOrder 30014
  LONG Qty
  DOUBLE Price
ENDSTRUCT
STRUCT TResult 5703
  LONG Code
  STRING Text[15]
ENDSTRUCT
)";
struct TQuote {
    unsigned long Id;
    double Px;
    long Qty;
    char Name[10];
};
struct TOrder {
    long Qty;
    char Note[2000];
};
struct TFastOrder {
    long Qty;
    double Price;
};

class HostDirectory : public ::testing::Environment {
public:
    void SetUp() override {
        dir_ = std::make_unique<qvapitest::OwnDirectory>("qvapi_threads_");
        qvapitest::StartLibrary(kClasses, nullptr, kQuote, sizeof(TQuote));
    }
    void TearDown() override {
        QVShutdown();
        dir_.reset();
    }

private:
    std::unique_ptr<qvapitest::OwnDirectory> dir_;
};
const auto* gEnv = ::testing::AddGlobalTestEnvironment(new HostDirectory);

// Runs body on a thread of its own, made and ended as a Windows host does; false when the
// thread could not be made.
template <class Body>
bool OnNewThread(Body& body) {
    HANDLE t = CreateThread(
        nullptr, 0, [](void* b) -> DWORD {
            (*static_cast<Body*>(b))();
            return 0;
        },
        &body, 0, nullptr);
    if (t == nullptr) return false;
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    return true;
}

// The codec, the masked codec and the merge, each on threads that end after one call.
TEST(HostThreads, CodecMasksAndMergeOnThreadsThatEnd) {
    SkeletonPtr sk = QVGetModuleSkel();
    const TQuote sent{7, 1.25, 300, "abc"};
    struct Calls {
        const char* failed = nullptr;
        int done = 0;
    };
    Calls codec, masked, merge;
    for (int i = 0; i < kThreads; ++i) {
        auto codecCall = [&] {
            unsigned char wire[2048];
            long len = sizeof wire;
            TQuote got{};
            long room = sizeof got;
            long cls = 0;  // read from the wire
            if (SKMsg2NetBuff(sk, nullptr, static_cast<long>(kQuote), const_cast<TQuote*>(&sent), wire, &len) != 0) {
                codec.failed = "encode";
            } else if (SKNetBuff2Msg(sk, nullptr, &cls, wire, len, &got, &room) != 0 || got.Id != sent.Id ||
                       got.Px != sent.Px || std::strcmp(got.Name, sent.Name) != 0) {
                codec.failed = "decode";
            } else {
                ++codec.done;
            }
        };
        auto maskedCall = [&] {
            unsigned char wire[2048], mask[32] = {};
            long len = sizeof wire;
            TQuote got{};
            long room = sizeof got;
            long cls = static_cast<long>(kQuote);
            if (SKMaskMsg2NetBuff(sk, nullptr, cls, const_cast<TQuote*>(&sent), wire, &len, 0, mask, MASKED, 0,
                                  SENDING, EntityADD) != 0) {
                masked.failed = "encode";
            } else if (SKMaskNetBuff2Msg(sk, nullptr, &cls, wire, len, &got, &room, mask, 1) != 0 ||
                       got.Qty != sent.Qty || std::strcmp(got.Name, sent.Name) != 0) {
                masked.failed = "decode";
            } else {
                ++masked.done;
            }
        };
        auto mergeCall = [&] {
            TQuote old{7, 1.0, 1, "old"};
            unsigned char changed[32] = {0xFF, 0xFF, 0xFF, 0xFF};
            FillOldEntity(reinterpret_cast<char*>(&old), static_cast<long>(kQuote), const_cast<TQuote*>(&sent), changed,
                          sizeof changed, sk);
            if (old.Px != sent.Px || old.Qty != sent.Qty || std::strcmp(old.Name, sent.Name) != 0)
                merge.failed = "merge";
            else
                ++merge.done;
        };
        ASSERT_TRUE(OnNewThread(codecCall));
        ASSERT_TRUE(OnNewThread(maskedCall));
        ASSERT_TRUE(OnNewThread(mergeCall));
    }
    EXPECT_EQ(codec.done, kThreads) << codec.failed;
    EXPECT_EQ(masked.done, kThreads) << masked.failed;
    EXPECT_EQ(merge.done, kThreads) << merge.failed;
}

struct Seen {
    long open = 1;
    int results = 0;
};
Seen gSeen;

void OnOpen(long, long result, QVOpenResStruct*) { gSeen.open = result; }
void OnBroken(long, QVBrokenTypeEnum) {}
void OnResult(long, unsigned long, QVSendTransactionResStruct*) { ++gSeen.results; }

// A ZIP conversation whose transactions, fast transactions and pump passes come from threads
// that end after one exchange each: the sends compress, the answers are expanded on the pumping
// thread.
TEST(HostThreads, SendsAndPumpOnThreadsThatEnd) {
    osptest::GatewayPeer peer{{"--listen", "0"}};
    const long port = peer.Port();
    ASSERT_GT(port, 0);
    QVContext ctx = QVCreateContext();
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(QVSetContextAttribute(ctx, 1, const_cast<char*>("ZIP")), 0);
    QVRevision rev{1, 0, 0};
    const long conv = QVOpenConversationExt(const_cast<char*>("127.0.0.1"), static_cast<unsigned short>(port),
                                            QVUserTrader, 13, const_cast<char*>("host"), const_cast<char*>("pw"),
                                            &rev, 0, OnOpen, OnBroken, 1, nullptr, ctx);
    QVDestroyContext(ctx);
    ASSERT_GT(conv, 0);
    // The login and its answer go through a pump on a passing thread too.
    auto pump = [] { QVRun(); };
    peer.pump_step = [&] { OnNewThread(pump); };
    ASSERT_FALSE(peer.Recv(100).empty());
    peer.Cmd("login ok osid=11 serviceid=12 cid=13");
    ASSERT_TRUE(peer.PumpUntil([] { return gSeen.open != 1; }));
    ASSERT_EQ(gSeen.open, 0);

    for (int i = 0; i < kThreads; ++i) {
        const int before = gSeen.results;
        long rc = -1;
        auto send = [&] {
            TOrder order{i, {}};
            std::memset(order.Note, 'a' + i % 26, sizeof order.Note - 1);
            QVTransactionID id{};
            rc = QVMakeTransactionIDExt(conv, kOrder, &id);
            if (rc == 0)
                rc = QVSendTransactionExt(conv, &id, QVEntityADD, kOrder, 1, &order, OnResult, kResult, nullptr,
                                          static_cast<unsigned long>(i + 1));
        };
        ASSERT_TRUE(OnNewThread(send));
        ASSERT_EQ(rc, 0) << i;
        EXPECT_EQ(peer.Recv(98)["ClassID"], std::to_string(kOrder)) << i;
        peer.Cmd("tx result=0 reason=0 resclass=5703 obj=i32:1,str16:" + std::string(15, 'r'));
        ASSERT_TRUE(peer.PumpUntil([&] { return gSeen.results > before; })) << i;

        auto fast = [&] {
            TFastOrder order{i, 2.5};
            QVTransactionID id{};
            rc = QVMakeTransactionIDExt(conv, kFastOrder, &id);
            if (rc == 0)
                rc = QVSendTransactionExt(conv, &id, QVEntityADD, kFastOrder, 1, &order, OnResult, 0, nullptr,
                                          static_cast<unsigned long>(1000 + i));
        };
        ASSERT_TRUE(OnNewThread(fast));
        ASSERT_EQ(rc, 0) << i;
        EXPECT_EQ(peer.Recv(98)["ClassID"], std::to_string(kFastOrder)) << i;
        peer.Cmd("tx result=0 reason=0");
        ASSERT_TRUE(peer.PumpUntil([&] { return gSeen.results > before + 1; })) << i;
    }
    peer.Cmd("stats");
    const auto stats = osptest::GatewayPeer::Fields(peer.Wait("STATS "));
    EXPECT_GE(std::stol(stats.at("compressed")), kThreads);  // the orders came compressed

    auto close = [&] { EXPECT_EQ(QVCloseConversation(conv), 0); };
    ASSERT_TRUE(OnNewThread(close));
    EXPECT_FALSE(peer.Wait("EOF").empty());
}

// QVRun's open callback on a host fibre that stops there and is resumed on another thread.
struct MovedOpen {
    qvfibres::HostFibre* fibre = nullptr;
    long result = 1;
    DWORD before = 0, after = 0;
    long nestedRun = 1;
};
MovedOpen gMoved;
void OnOpenAndMove(long, long result, QVOpenResStruct*) {
    gMoved.result = result;
    gMoved.before = GetCurrentThreadId();
    gMoved.fibre->Stop();
    gMoved.after = GetCurrentThreadId();
    gMoved.nestedRun = QVRun();  // still inside the pass that delivers the open
}

// The pass that delivers the open starts on one thread and ends on the other; its running mark
// goes with the fibre: inside the callback a pass is still refused, and afterwards each thread
// runs passes of its own again.
TEST(HostFibres, AnOpenCallbackMovedToAnotherThread) {
    osptest::GatewayPeer peer{{"--listen", "0"}};
    const long port = peer.Port();
    ASSERT_GT(port, 0);
    qvfibres::FibreThread a, b;
    qvfibres::HostFibre fibre;
    ASSERT_TRUE(fibre.Made());
    gMoved.fibre = &fibre;
    long conv = -1;
    a.Run([&] {
        QVRevision rev{1, 0, 0};
        conv = QVOpenConversationExt(const_cast<char*>("127.0.0.1"), static_cast<unsigned short>(port), QVUserTrader,
                                     13, const_cast<char*>("host"), const_cast<char*>("pw"), &rev, 0, OnOpenAndMove,
                                     OnBroken, 1, nullptr, nullptr);
    });
    ASSERT_GT(conv, 0);
    peer.pump_step = [&] { a.Run([] { QVRun(); }); };
    ASSERT_FALSE(peer.Recv(100).empty());
    peer.Cmd("login ok osid=11 serviceid=12 cid=13");
    // Thread a's fibre pumps until the open callback stops it.
    a.Run([&] {
        fibre.Enter([&] {
            const auto end = std::chrono::steady_clock::now() + qvtest::Scaled(std::chrono::seconds(15));
            while (gMoved.before == 0 && std::chrono::steady_clock::now() < end) {
                QVRun();
                if (gMoved.before == 0) Sleep(1);
            }
        });
    });
    ASSERT_TRUE(fibre.Stopped()) << "the open callback never ran";
    b.Run([&] { fibre.Resume(); });
    ASSERT_FALSE(fibre.Stopped());
    EXPECT_EQ(gMoved.result, 0);
    EXPECT_NE(gMoved.before, gMoved.after);
    EXPECT_EQ(gMoved.nestedRun, QVInternalError) << "a pass ran inside the pass that delivered the open";
    for (qvfibres::FibreThread* t : {&a, &b}) {
        long rc = -1;
        t->Run([&] { rc = QVRun(); });
        EXPECT_EQ(rc, 0) << "a thread's pass was refused: its running mark stayed set";
    }
    b.Run([&] { EXPECT_EQ(QVCloseConversation(conv), 0); });
    EXPECT_FALSE(peer.Wait("EOF").empty());
}

}  // namespace

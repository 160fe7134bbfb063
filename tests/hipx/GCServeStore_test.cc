// Subscriptions served from a record store: module 1 owns the class, the image is read from its
// table by time stamp and pumped within a budget per timer pass, a live subscriber whose socket
// queues more than five blocks is handed back to the pump and goes live again once it has caught
// up. The gateway peer is the client; the test steps the timers and may stop the peer reading.
// The tests run in their order: the module is created once per process.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "GCEngineFixture.h"
#include "GCServeFixture.h"
#include "GCServeSide.h"

namespace {

using namespace gctest;
using namespace gcserve;
using namespace std::chrono_literals;

constexpr long kTickID = 800;

// The store's record: a number and a long text, so that few fit in a packet.
struct TickRec {
    unsigned long Id;
    char Text[1000];
};

SkeletonPtr& StoreDict() {
    static SkeletonPtr sk = qvtest::BuildDictionary(
        {{StructType, kTickID, "Tick", sizeof(TickRec), {qvtest::Prim("Id", TypeULONG, 0), qvtest::Str("Text", offsetof(TickRec, Text), 1000)}}},
        {{"Tick", 1, "ById", 1, {qvtest::Seg(TypeULONG, 0, sizeof(unsigned long))}}});
    return sk;
}

// ---- The record store: its rows in time-stamp order ---------------------------------------
struct Row {
    unsigned long ts[2];
    TickRec rec;
};
std::vector<Row>& Rows() {
    static std::vector<Row> r;
    return r;
}
// A new row after the last, as the store writes one when the owner executes an action.
const Row& Append(unsigned long id) {
    Row row{};
    row.ts[0] = 100;
    row.ts[1] = Rows().empty() ? 1 : Rows().back().ts[1] + 1;
    row.rec.Id = id;
    std::snprintf(row.rec.Text, sizeof row.rec.Text, "tick %lu %0900lu", id, id);
    Rows().push_back(row);
    return Rows().back();
}
int& Reads() {
    static int n = 0;
    return n;
}
long IsMaster(long ClassID) { return ClassID == kTickID ? 1 : -1; }
unsigned long Version(long) { return 0; }
long ReadAfter(long ClassID, unsigned long* TS, void* Record, bool equalToo) {
    if (ClassID != kTickID) return 1;
    Reads()++;
    for (const Row& r : Rows()) {
        const bool after = r.ts[0] != TS[0] ? r.ts[0] > TS[0] : equalToo ? r.ts[1] >= TS[1] : r.ts[1] > TS[1];
        if (after) {
            std::memcpy(Record, &r.rec, sizeof r.rec);
            TS[0] = r.ts[0];
            TS[1] = r.ts[1];
            return 0;
        }
    }
    return 1;
}
long ReadGT(long ClassID, unsigned long* TS, void* Record) { return ReadAfter(ClassID, TS, Record, false); }
long ReadGTE(long ClassID, unsigned long* TS, void* Record) { return ReadAfter(ClassID, TS, Record, true); }
long Extract(long, long, void* Record, void* Key) {
    std::memcpy(Key, Record, sizeof(unsigned long));
    return sizeof(unsigned long);
}
ProcbasedatiRec& Store() {
    static ProcbasedatiRec bd = [] {
        ProcbasedatiRec r{};
        r.BDTableIsMaster = IsMaster;
        r.BDGetTableVersion = Version;
        r.BDExtractRecordKey = Extract;
        r.BDGetGTRecordByTS = ReadGT;
        r.BDGetGTERecordByTS = ReadGTE;
        return r;
    }();
    return bd;
}

// The number of each object a peer received, from its wire form (the number's four bytes first).
unsigned long IdOf(const std::map<std::string, std::string>& m) {
    return m.count("obj") != 0 && m.at("obj").size() >= 8 ? std::stoul(m.at("obj").substr(0, 8), nullptr, 16) : 0;
}

// Shrinks the kernel's send buffer of the engine's accepted sockets, so that a peer that stops
// reading makes the engine's own queue grow after a few blocks rather than megabytes.
int ShrinkAcceptedSendBuffers() {
    int n = 0;
    for (int fd = 3; fd < 1024; fd++) {
        sockaddr_in self{}, other{};
        socklen_t a = sizeof self, b = sizeof other;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &a) != 0 || self.sin_family != AF_INET ||
            ntohs(self.sin_port) != ListenPort() || getpeername(fd, reinterpret_cast<sockaddr*>(&other), &b) != 0)
            continue;
        const int size = 4096;
        n += setsockopt(fd, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof size) == 0;
    }
    return n;
}

SubscribeReqDispPtr PumpOf(unsigned long key) {
    SubscribeUserPtr su = GCGetSubscribeUserE(1, kTickID, key, nullptr);
    return su != nullptr ? su->D : nullptr;
}

TEST(ServeStore, TheRecordStoreOwnsItsClass) {
    ASSERT_NO_FATAL_FAILURE(StartEngineWithTimers());
    ASSERT_EQ(MLRegisterModuleExt(1, const_cast<char*>("Store"), &StoreDict(), nullptr, RecordCall, nullptr, nullptr,
                                  &Store()),
              1);
    Listen();
    ASSERT_EQ(GCBDg(), &Store());
    // Subscriptions: the store, master of the class. Class actions: only for a replica. Others: never.
    EXPECT_EQ(GCFindModuleByClassID(kTickID, 0, 0, 0), 1);
    EXPECT_EQ(GCFindModuleByClassID(kTickID, 1, 0, 0), -1);
    EXPECT_EQ(GCFindModuleByClassID(kTickID, 2, 0, 0), -1);
    EXPECT_EQ(GCFindModuleByClassID(kQuoteID, 0, 0, 0), -1);
    EXPECT_EQ(Unused_GCFindModuleByClassID(kTickID, 0), 1);
    EXPECT_EQ(Unused_GCFindModuleByClassID(kTickID, 1), -1);
}

TEST(ServeStore, AnImageIsPumpedOverSeveralPassesWithinItsBudget) {
    Rows().clear();
    constexpr unsigned long kRows = 12;
    for (unsigned long i = 1; i <= kRows; i++) Append(i);
    Client a;
    ASSERT_GT(a.channel, 0);
    ASSERT_EQ(a.Ask("login100 user=image cid=51", 101).at("Result"), "0");
    const auto start = a.Ask("sub120 class=800 ftype=0 qtype=0 channel=" + std::to_string(a.channel), 121);
    ASSERT_EQ(start.at("Result"), "0");
    EXPECT_EQ(start.at("ResetClass"), "00");
    const unsigned long key = std::stoul(start.at("SubscribeKey"));
    SubscribeReqDispPtr D = PumpOf(key);
    ASSERT_NE(D, nullptr);
    EXPECT_EQ(D->ProcP, &Store());
    const unsigned long budget = D->MaxBlockClass;
    ConnPtr conn = DTGetConnFromID(static_cast<DTDWORD>(D->Protocol), static_cast<DTDWORD>(D->ConnID & 0xFFFF));
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(static_cast<long>(budget), MaxBlockingClass(1, kTickID, conn->MaxPacketSize));
    ASSERT_LT(budget, kRows) << "the image must take several passes";
    // Each pass sends at most the budget; the socket is drained between passes.
    std::vector<unsigned long> perPass;
    for (int pass = 0; pass < 50; pass++) {
        D = PumpOf(key);
        ASSERT_NE(D, nullptr);
        if (D->IdleOK) break;
        const unsigned long before = D->NumClassSend;
        TickTimers();
        D = PumpOf(key);
        ASSERT_NE(D, nullptr);
        perPass.push_back(D->NumClassSend - before);
        ASSERT_TRUE(a.peer.PumpUntil([&] { return GCGetClientQueueSize(static_cast<long>(D->Protocol), static_cast<long>(D->ConnID)) == 0; }));
    }
    unsigned long total = 0;
    for (unsigned long n : perPass) {
        EXPECT_LE(n, budget);
        total += n;
    }
    EXPECT_EQ(total, kRows);
    EXPECT_GE(perPass.size(), (kRows + budget - 1) / budget);
    // Every object once, in the store's order, then the end of the image; an all-flow pump stops.
    for (unsigned long i = 1; i <= kRows; i++) {
        const auto m = a.peer.Recv(124);
        ASSERT_FALSE(m.empty()) << i;
        EXPECT_EQ(m.at("SubscribeKey"), std::to_string(key));
        EXPECT_EQ(IdOf(m), i);
    }
    EXPECT_EQ(a.peer.Recv(125).at("SubscribeKey"), std::to_string(key));
    EXPECT_TRUE(a.peer.Wait("RECV 124", 200ms).empty());
    D = PumpOf(key);
    ASSERT_NE(D, nullptr);
    EXPECT_EQ(D->TimerID, 0);
    EXPECT_EQ(GCGetSubscribeUserE(1, kTickID, key, nullptr)->DownLoading, 0UL);
    EXPECT_EQ(a.Ask("stop122 class=800 key=" + std::to_string(key), 123).at("Result"), "0");
}

TEST(ServeStore, ALiveSubscriberIsSlowedAboveFiveQueuedBlocksAndLosesNothing) {
    Rows().clear();
    for (unsigned long i = 1; i <= 3; i++) Append(i);
    Client a;
    ASSERT_EQ(a.Ask("login100 user=slow cid=52", 101).at("Result"), "0");
    const auto start = a.Ask("sub120 class=800 ftype=1 qtype=0 channel=" + std::to_string(a.channel), 121);
    ASSERT_EQ(start.at("Result"), "0");
    const unsigned long key = std::stoul(start.at("SubscribeKey"));
    auto live = [&] {
        SubscribeReqDispPtr D = PumpOf(key);
        return D != nullptr && D->SubsLastOnTime != 0;
    };
    auto queued = [&] {
        SubscribeReqDispPtr D = PumpOf(key);
        return D != nullptr ? GCGetClientQueueSize(static_cast<long>(D->Protocol), static_cast<long>(D->ConnID)) : -1;
    };
    // The image, its end, then the last-flow pump is aligned and the subscriber goes live.
    ASSERT_TRUE(a.peer.PumpUntil([&] {
        TickTimers();
        return live();
    }));
    for (unsigned long i = 1; i <= 3; i++) ASSERT_EQ(IdOf(a.peer.Recv(124)), i);
    ASSERT_EQ(a.peer.Recv(125).at("SubscribeKey"), std::to_string(key));
    unsigned long next = 4;
    // The peer stops reading: live pushes pile up until more than five blocks wait.
    ASSERT_GE(ShrinkAcceptedSendBuffers(), 1);
    a.peer.Cmd("pauseread rcvbuf=4096");
    ASSERT_FALSE(a.peer.Wait("PAUSED").empty());
    long deepest = 0;
    while (live() && next < 20000) {
        const Row& r = Append(next++);
        LTUD ts[2] = {static_cast<LTUD>(r.ts[0]), static_cast<LTUD>(r.ts[1])};
        TickRec rec = r.rec;
        deepest = std::max(deepest, queued());
        EXPECT_EQ(GCNotifyUpdate(kEngine, 1, EntityADD, kTickID, &rec, 1, ts, nullptr), 0);
        a.peer.Pump(0ms);
    }
    ASSERT_FALSE(live()) << "never slowed after " << next << " pushes, deepest queue " << deepest;
    EXPECT_GT(deepest, GCGetMaxBlockLast());
    // Slowed: what the owner executes now is left to the pump, which reads it from the table.
    const unsigned long slowedFrom = next;
    const unsigned long sentBefore = PumpOf(key)->NumClassSend;
    for (int i = 0; i < 5; i++) {
        const Row& r = Append(next++);
        LTUD ts[2] = {static_cast<LTUD>(r.ts[0]), static_cast<LTUD>(r.ts[1])};
        TickRec rec = r.rec;
        EXPECT_EQ(GCNotifyUpdate(kEngine, 1, EntityADD, kTickID, &rec, 1, ts, nullptr), 0);
    }
    EXPECT_EQ(PumpOf(key)->NumClassSend, sentBefore);
    // Reading again: the pump catches up pass by pass, then the subscriber is live again.
    a.peer.Cmd("resumeread");
    ASSERT_TRUE(a.peer.PumpUntil([&] {
        TickTimers();
        return live();
    }));
    // And live pushes flow directly once more.
    {
        const Row& r = Append(next++);
        LTUD ts[2] = {static_cast<LTUD>(r.ts[0]), static_cast<LTUD>(r.ts[1])};
        TickRec rec = r.rec;
        EXPECT_EQ(GCNotifyUpdate(kEngine, 1, EntityADD, kTickID, &rec, 1, ts, nullptr), 0);
    }
    // Every later object exactly once, in order: the live ones, those the pump read back.
    for (unsigned long i = 4; i < next; i++) {
        const auto m = a.peer.Recv(124);
        ASSERT_FALSE(m.empty()) << "object " << i << " of " << next - 1 << " (slowed from " << slowedFrom << ")";
        ASSERT_EQ(IdOf(m), i) << "slowed from " << slowedFrom;
    }
    EXPECT_TRUE(a.peer.Wait("RECV 124", 200ms).empty());
}

}  // namespace

// What the pump owns when a host uses two threads: a shutdown asked for by another thread goes
// through the pump's door (refused while a call holds it, never beside a pumping worker); a
// connection's record handed to a thread that never calls again costs no memory per closed
// connection and stays readable; and nothing of one transport outlives its shutdown. Also under
// ThreadSanitizer.
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "DTFakeBackEnd.h"
#include "DTInternal.h"
#include "PumpHolder.h"
#include "QVDT.h"

namespace {

using dtfake::FakeBackEnd;
using dtfake::TraceCapture;

constexpr DTDWORD kProt = 77;

using Holder = PumpHolder;

// The protocol loaded, started and opened on the fake back end, with one connection: its identifier.
DTDWORD StartWithAConnection(FakeBackEnd& fake) {
    if (fake.LoadInitOpen(32768) != kProt) return -1;
    return DTOpenConnection(kProt, nullptr, 0);
}

TEST(RecordsThreads, AShutdownFromAnotherThreadIsRefusedWhileACallHoldsThePump) {
    ASSERT_EQ(DTInit(), 0);
    FakeBackEnd fake(kProt);
    ASSERT_EQ(StartWithAConnection(fake), 1);
    {
        const TraceCapture trace(0);
        Holder holder;
        ASSERT_TRUE(holder.Entered());
        EXPECT_EQ(DTShutDown(), -1);
        EXPECT_EQ(TraceCapture::Count("DTShutDown: called while another thread's call of the transport runs, refused"),
                  1);
        ASSERT_NE(DT, nullptr) << "the refused shutdown freed nothing";
        holder.Leave();
        EXPECT_EQ(DTSendMessage(kProt, 1, const_cast<char*>("x"), 1, nullptr, 0, 0), 0);
    }
    EXPECT_EQ(DTShutDown(), 0);
    EXPECT_EQ(DT, nullptr);
}

// A control thread stops the transport while a worker pumps and sends: the shutdown runs only
// between the worker's calls (the address and thread sanitizers watch what the worker touches).
TEST(RecordsThreads, AShutdownFromAControlThreadNeverRunsBesideTheWorkersCalls) {
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(DTInit(), 0);
        FakeBackEnd fake(kProt);
        ASSERT_EQ(StartWithAConnection(fake), 1);
        std::atomic<bool> started{false};
        std::atomic<bool> stop{false};
        std::thread worker([&] {
            char bytes[] = "payload";
            while (!stop.load()) {
                DTSendMessage(kProt, 1, bytes, 7, nullptr, 0, 0);
                DTRun();
                started.store(true);
            }
        });
        while (!started.load()) std::this_thread::yield();
        DTDWORD rc = -1;
        while ((rc = DTShutDown()) == -1) std::this_thread::yield();
        stop.store(true);
        worker.join();
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(DT, nullptr);
    }
}

// The heap's bytes in use, where the C library counts them (not under the address sanitizer,
// whose allocator does not): -1 elsewhere.
long long HeapInUse() {
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    return static_cast<long long>(mallinfo2().uordblks);
#else
    return -1;
#endif
}

// A server's main thread finds a connection (as one asks for its listener's host name at start),
// then a worker pumps and its connections come and go: the records in memory stay bounded by the
// connections alive, and the record the main thread holds stays readable.
TEST(RecordsThreads, ClosedConnectionsCostNoMemoryWhenTheThreadHandedARecordNeverCallsAgain) {
    ASSERT_EQ(DTInit(), 0);
    {
        FakeBackEnd fake(kProt);
        const DTDWORD listener = StartWithAConnection(fake);
        ASSERT_GT(listener, 0);
        ConnPtr held = DTGetConnFromID(kProt, listener);
        ASSERT_NE(held, nullptr);
        const char* host = DTGetConnHostName(kProt, listener);
        ASSERT_NE(host, nullptr);
        auto cycle = [&](int n) {
            std::thread([&] {
                for (int i = 0; i < n; ++i) {
                    const DTDWORD id = DTOpenConnection(kProt, nullptr, 0);
                    if (id > 0) DTCloseConnection(kProt, id);
                    DTRun();
                    fake.calls.clear();  // the fake's own record of its slots stays level
                }
            }).join();
        };
        cycle(100);
        const std::size_t records = qvdt::ConnRecordsInMemory();
        const long long heap = HeapInUse();
        cycle(1000);
        // The listener's and the one the worker had open at a time.
        EXPECT_LE(qvdt::ConnRecordsInMemory(), records);
        EXPECT_LE(records, 3u);
        if (heap >= 0) {
            EXPECT_LT(HeapInUse() - heap, 1000 * 16) << "bytes kept per closed connection";
        }
        EXPECT_EQ(held->ConnID, listener);
        EXPECT_EQ(held->TProtocol, kProt);
        EXPECT_EQ(DTShutDown(), 0);
    }
    EXPECT_EQ(qvdt::ConnRecordsInMemory(), 0u) << "the records go with the transport";
}

std::atomic<int> g_received{0};
DTDWORD CountData(DTDWORD Type, const void*, DTDWORD, DTDWORD, DTDWORD, DTDWORD) {
    if (Type == DT_EVENT_DATA) g_received.fetch_add(1);
    return Type;
}
DTDWORD Pass(DTDWORD Type, const void*, DTDWORD, DTDWORD, DTDWORD, DTDWORD) { return Type; }

// Records handed to the main thread while a worker closed their connections and ended the
// transport: nothing of that transport is freed under the next one, whose own protocol
// interposer gets every message.
TEST(RecordsThreads, NothingOfOneTransportOutlivesItsShutdown) {
    ASSERT_EQ(DTInit(), 0);
    {
        FakeBackEnd fake(kProt);
        const DTDWORD first = StartWithAConnection(fake);
        ASSERT_GT(first, 0);
        ASSERT_NE(DTGetConnFromID(kProt, first), nullptr);
        std::thread([&] {
            // Connections broken by the back end: their records go with their interposers.
            for (int i = 0; i < 3; ++i) {
                const DTDWORD id = DTOpenConnection(kProt, nullptr, 0);
                DTSetInterposeConnGetMessage(kProt, id, Pass);
                fake.Break(id);
                DTRun();
            }
            DTSetInterposeConnGetMessage(kProt, first, Pass);
            EXPECT_EQ(DTShutDown(), 0);
        }).join();
        ASSERT_EQ(DT, nullptr);
    }
    ASSERT_EQ(DTInit(), 0);
    {
        FakeBackEnd fake(kProt);
        ASSERT_EQ(fake.LoadInitOpen(32768), kProt);
        g_received.store(0);
        ASSERT_EQ(DTSetInterposeProtGetMessage(kProt, -1, CountData), 0);
        const DTDWORD conn = DTOpenConnection(kProt, nullptr, 0);
        ASSERT_GT(conn, 0);
        DTRun();
        for (int i = 0; i < 20; ++i) fake.Receive(conn, "message " + std::to_string(i));
        for (int i = 0; i < 5 && g_received.load() < 20; ++i) DTRun();
        EXPECT_EQ(g_received.load(), 20);
        EXPECT_EQ(DTShutDown(), 0);
    }
}

}  // namespace

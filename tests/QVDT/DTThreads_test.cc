// What other threads may call while the pump thread owns the transport: connection lookups
// (each thread remembers its own last lookup), the clocks with an installed time function, and
// the debug line. Run under ThreadSanitizer.
#include <atomic>
#include <cstring>
#include <thread>

#include "DTTestFixture.h"

namespace {

using dtfake::FakeBackEnd;

std::atomic<int> g_lines{0};
void CountLine(DTDWORD, char*) { g_lines.fetch_add(1, std::memory_order_relaxed); }

std::atomic<unsigned long> g_seconds{1000};
unsigned long Seconds() { return g_seconds.fetch_add(1, std::memory_order_relaxed) % 7 + 1000; }

TEST(TransportThreads, LookupsClocksAndDebugLinesFromTwoThreads) {
    ASSERT_EQ(DTInit(), 0);
    {
        FakeBackEnd fake(77);
        ASSERT_EQ(fake.LoadInitOpen(32768), 77);
        for (int i = 0; i < 20; ++i) ASSERT_EQ(DTOpenConnection(77, nullptr, 0), i + 1);
        ASSERT_NE(DTGetConnFromID(77, 1), nullptr);  // the hash is built before the threads start
        DTSetDebugProc(CountLine);
        DTSetDebugLevel(3);
        DTSetTimeFunction(Seconds);
        std::atomic<int> wrong{0};
        auto work = [&](DTDWORD first) {
            time_t last = 0;
            for (int round = 0; round < 2000; ++round) {
                const DTDWORD id = first + round % 10;
                ConnPtr c = DTGetConnFromID(77, id);
                if (c == nullptr || c->ConnID != id) wrong.fetch_add(1);
                const time_t now = OSPSECS();
                if (now < last) wrong.fetch_add(1);
                last = now;
                DTDebg(5, "line %d", round);
                DTDebg(1, "below the threshold %d", round);
            }
        };
        std::thread a(work, 1);
        std::thread b(work, 11);
        a.join();
        b.join();
        EXPECT_EQ(wrong.load(), 0);
        EXPECT_EQ(g_lines.load(), 4000);
        DTSetTimeFunction(nullptr);
        qvdt::ResetOSPSECS();
    }
    DTShutDown();
}

std::atomic<int> g_reloads{0};
void CountReloads(DTDWORD, char* text) {
    if (std::strstr(text, "HASH RELOAD") != nullptr) g_reloads.fetch_add(1, std::memory_order_relaxed);
}

// A second thread (the fast-transaction path) asks for identifiers nobody holds, and for a
// record numbered after the hash was built, while the pump's thread looks connections up: the
// misses walk the list and leave the hash as it is, so neither thread frees it under the other.
TEST(TransportThreads, LookupMissesFromASecondThreadLeaveTheHash) {
    ASSERT_EQ(DTInit(), 0);
    {
        FakeBackEnd fake(78);
        ASSERT_EQ(fake.LoadInitOpen(32768), 78);
        for (int i = 0; i < 20; ++i) ASSERT_EQ(DTOpenConnection(78, nullptr, 0), i + 1);
        ASSERT_NE(DTGetConnFromID(78, 1), nullptr);  // the hash is built on this, the pump's, thread
        ConnPtr late = DTNewConn(fake.Prot(), DT_CLIENT_SIDE);
        late->ConnID = 500;  // numbered behind the hash's back
        late->Status = DT_CONN_OPEN;
        g_reloads = 0;
        DTSetDebugProc(CountReloads);
        DTSetDebugLevel(0);
        std::atomic<int> wrong{0};
        std::atomic<bool> done{false};
        std::thread sender([&] {
            for (int round = 0; round < 3000; ++round) {
                if (DTGetConnFromID(78, 1000 + round % 50) != nullptr) wrong.fetch_add(1);
                if (DTGetConnFromID(78, 500) != late) wrong.fetch_add(1);
                if (ConnPtr c = DTGetConnFromID(78, 1 + round % 20); c == nullptr || c->ConnID != 1 + round % 20)
                    wrong.fetch_add(1);
            }
            done = true;
        });
        for (int round = 0; !done; ++round) {
            if (DTGetConnFromID(78, 2000 + round % 50) != nullptr) wrong.fetch_add(1);
            if (ConnPtr c = DTGetConnFromID(78, 1 + round % 20); c == nullptr || c->ConnID != 1 + round % 20)
                wrong.fetch_add(1);
        }
        sender.join();
        EXPECT_EQ(wrong.load(), 0);
        EXPECT_EQ(g_reloads.load(), 0);
        // Back on the pump's thread the record numbered late is found and the hash learns it.
        EXPECT_EQ(DTGetConnFromID(78, 500), late);
        EXPECT_EQ(g_reloads.load(), 1);
        DTSetDebugProc(nullptr);
    }
    DTShutDown();
}

}  // namespace

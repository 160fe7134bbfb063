// What other threads may call while the pump thread owns the transport: the clocks with an
// installed time function and the debug line; connection lookups take turns (each thread
// remembers its own last lookup), one made while another thread's holds the pump is refused.
// Run under ThreadSanitizer.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "../qvapi_c/HostHeap.h"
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
        std::atomic<int> refused{0};
        auto work = [&](DTDWORD first) {
            time_t last = 0;
            for (int round = 0; round < 2000; ++round) {
                const DTDWORD id = first + round % 10;
                // No record is removed meanwhile: one found stays readable.
                if (ConnPtr c = DTGetConnFromID(77, id); c == nullptr)
                    refused.fetch_add(1);
                else if (c->ConnID != id)
                    wrong.fetch_add(1);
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
        EXPECT_EQ(g_lines.load(), 4000 + refused.load());  // each refusal has its line
        DTSetTimeFunction(nullptr);
        qvdt::ResetOSPSECS();
    }
    DTShutDown();
}

std::atomic<int> g_reloads{0};
std::atomic<int> g_refusals{0};
void CountReloads(DTDWORD, char* text) {
    if (std::strstr(text, "HASH RELOAD") != nullptr) g_reloads.fetch_add(1, std::memory_order_relaxed);
    if (std::strstr(text, ": called while another thread's call of the transport runs, refused") != nullptr)
        g_refusals.fetch_add(1, std::memory_order_relaxed);
}

// A second thread asks for identifiers nobody holds, and for a record numbered after the hash was
// built, while the pump's thread holds the pump: every lookup is refused with its line and leaves
// the hash as it is, so that no thread frees it under the other. Once the pump is free, the same
// lookups run on either thread.
TEST(TransportThreads, LookupsFromASecondThreadWhileThePumpIsHeldAreRefusedAndLeaveTheHash) {
    ASSERT_EQ(DTInit(), 0);
    {
        FakeBackEnd fake(78);
        ASSERT_EQ(fake.LoadInitOpen(32768), 78);
        for (int i = 0; i < 20; ++i) ASSERT_EQ(DTOpenConnection(78, nullptr, 0), i + 1);
        ASSERT_NE(DTGetConnFromID(78, 1), nullptr);  // the hash is built
        ConnPtr late = DTNewConn(fake.Prot(), DT_CLIENT_SIDE);
        late->ConnID = 500;  // numbered behind the hash's back
        late->Status = DT_CONN_OPEN;
        g_reloads = 0;
        g_refusals = 0;
        DTSetDebugProc(CountReloads);
        DTSetDebugLevel(0);
        std::atomic<int> wrong{0};
        ASSERT_EQ(DTEnterPump(), 1);
        std::thread sender([&] {
            for (int round = 0; round < 300; ++round) {
                if (DTGetConnFromID(78, 1000 + round % 50) != nullptr) wrong.fetch_add(1);
                if (DTGetConnFromID(78, 500) != nullptr) wrong.fetch_add(1);
                if (DTGetConnFromID(78, 1 + round % 20) != nullptr) wrong.fetch_add(1);
                if (DTGetConnectionStatus(78, 1 + round % 20) != -1) wrong.fetch_add(1);
            }
            if (DTEnterPump() != 0) wrong.fetch_add(1);
        });
        for (int round = 0; round < 300; ++round)
            if (ConnPtr c = DTGetConnFromID(78, 1 + round % 20); c == nullptr || c->ConnID != 1 + round % 20)
                wrong.fetch_add(1);
        sender.join();
        DTLeavePump();
        EXPECT_EQ(wrong.load(), 0);
        EXPECT_EQ(g_reloads.load(), 0);
        EXPECT_EQ(g_refusals.load(), 1200);
        // With the pump free the record numbered late is found, and the hash learns it.
        ConnPtr found = nullptr;
        std::thread([&] { found = DTGetConnFromID(78, 500); }).join();
        EXPECT_EQ(found, late);
        EXPECT_EQ(g_reloads.load(), 1);
        DTSetDebugProc(nullptr);
    }
    DTShutDown();
}

// A lookup takes the pump like any call: another thread than the pumping one, asking while the
// pump is free, gets the connection's record itself, which stays readable memory after the pump
// closed the connection (a closed connection's record is recycled only as a connection's record;
// the sanitizer build watches), and the host name as its own copy, unchanged by the close. A
// thread whose own call holds the pump gets the records too, and the record's own text.
TEST(TransportThreads, RecordsAskedForByAnotherThreadThanThePumpingOne) {
    ASSERT_EQ(DTInit(), 0);
    {
        FakeBackEnd fake(79);
        ASSERT_EQ(fake.LoadInitOpen(32768), 79);
        for (int i = 0; i < 3; ++i) ASSERT_EQ(DTOpenConnection(79, nullptr, 0), i + 1);
        ASSERT_GE(DTRun(), 0);  // this thread pumps
        ConnPtr own = DTGetConnFromID(79, 1);
        ASSERT_NE(own, nullptr);
        ConnPtr ownService = DTGetConnFromServiceID(79, 0, DT_CONN_OPEN);
        const char* host = nullptr;
        ConnPtr asked = nullptr;
        ConnPtr service = own;
        std::thread([&] {
            asked = DTGetConnFromID(79, 1);
            service = DTGetConnFromServiceID(79, 0, DT_CONN_OPEN);
            host = DTGetConnHostName(79, 1);
        }).join();
        EXPECT_EQ(asked, own);
        EXPECT_EQ(service, ownService);
        ASSERT_NE(host, nullptr);
        EXPECT_NE(host, own->Host);
        EXPECT_STREQ(host, "fake.host");
        ASSERT_EQ(DTCloseConnection(79, 1), 0);
        ASSERT_GE(DTRun(), 0);  // the pass disposes of the closed connection: its record is recycled
        EXPECT_EQ(DTGetConnFromID(79, 1), nullptr);
        EXPECT_STREQ(host, "fake.host");
        EXPECT_EQ(asked->Status, DT_CONN_BROKEN) << "a closed connection's record, still readable";
        // A thread whose own call holds the pump gets the record, and its text.
        ConnPtr held = nullptr;
        bool ownText = false;
        std::thread([&] {
            if (DTEnterPump() == 0) return;
            held = DTGetConnFromID(79, 2);
            if (held != nullptr && held->ConnID != 2) held = nullptr;
            ownText = held != nullptr && DTGetConnHostName(79, 2) == held->Host;
            DTLeavePump();
        }).join();
        EXPECT_NE(held, nullptr);
        EXPECT_TRUE(ownText);
        EXPECT_EQ(DTShutDown(), 0);
    }
}

// Each thread that pumps keeps a stock of send descriptors for its next blocks; it goes with the
// thread. Threads that pump one after another, each leaving a full stock behind, leave no more on
// the heap than as many threads that leave a stock of one. A sanitizer's count of the heap keeps
// some 54 bytes of each descriptor such a thread gave back, its stock freed or not: there only the
// threads run (and AddressSanitizer's leak checker reports a stock left behind).
TEST(TransportThreads, APumpingThreadsStockOfSendDescriptorsGoesWithTheThread) {
#if defined(_WIN32)
    constexpr bool counted = false;
#else
    const bool counted = __sanitizer_get_current_allocated_bytes == nullptr;
#endif
    ASSERT_EQ(DTInit(), 0);
    {
        FakeBackEnd fake(80);
        ASSERT_EQ(fake.LoadInitOpen(32768), 80);
        ASSERT_EQ(DTOpenConnection(80, nullptr, 0), 1);
        fake.sendMode = dtfake::SendMode::Nothing;
        constexpr int kThreads = 300;
        const std::string m(100, 'x');
        std::atomic<int> failed{0};
        const auto pumpOnce = [&](int blocks) {
            if (DTEnterPump() == 0) {
                failed++;
                return;
            }
            for (int i = 0; i < blocks; i++)
                if (DTSendMessage(80, 1, const_cast<char*>(m.data()), static_cast<DTDWORD>(m.size()), nullptr, 0, 0) != 0)
                    failed++;
            if (DTFlushConnection(80, 1, 2) != 0) failed++;
            DTLeavePump();
        };
        // What kThreads threads that send blocks each leave on the heap. The first thread's heap
        // use that stays (the transport's own tables grown) is not counted.
        const auto leftBy = [&](int blocks) {
            std::thread(pumpOnce, blocks).join();
            const size_t before = qvtest::HeapInUse();
            for (int t = 0; t < kThreads; t++) std::thread(pumpOnce, blocks).join();
            return static_cast<long long>(qvtest::HeapInUse()) - static_cast<long long>(before);
        };
        const long long one = leftBy(1);
        // More blocks than the stock keeps (256): each thread's stock is full when it ends.
        const long long full = leftBy(300);
        EXPECT_EQ(failed.load(), 0);
        // A full stock left behind is tens of kilobytes a thread.
        if (counted) {
            EXPECT_LT(full, one + 64 * 1024) << (full - one) / kThreads << " bytes a thread stayed";
        }
    }
    DTShutDown();
}

// What the pumping thread is handed between its passes: the text it then reads of it.
struct HandedBetweenPasses {
    const char* name;
    const char* (*take)();
};

class RecordHeldBetweenPasses : public ::testing::TestWithParam<HandedBetweenPasses> {};

std::atomic<int> g_released{0};

// A record (or its text) the pumping thread was handed between its passes stays readable whatever
// another thread's pass closes meanwhile (a hang-up its back end saw; the sanitizer build watches
// the reads): the closed connection's record is recycled only as a connection's record, never
// freed before the transport ends (the leak check sees it freed then), and the pass's releases go
// at its end.
TEST_P(RecordHeldBetweenPasses, AnotherThreadsPassLeavesItReadableUntilThePumpingThreadsNextPass) {
    ASSERT_EQ(DTInit(), 0);
    {
        FakeBackEnd fake(79);
        ASSERT_EQ(fake.LoadInitOpen(32768), 79);
        for (int i = 0; i < 2; ++i) ASSERT_EQ(DTOpenConnection(79, nullptr, 0), i + 1);
        ASSERT_GE(DTRun(), 0);  // this thread pumps
        const char* held = GetParam().take();
        ASSERT_NE(held, nullptr);
        ASSERT_STREQ(held, "fake.host");
        DTDWORD gone = 0;
        std::thread([&] {
            // The peer hangs up: the back end gives the connection up inside this thread's pass.
            fake.onIdle = [&fake] {
                fake.onIdle = nullptr;
                DTDisposeConn(fake.Prot(), fake.Conn(1));
                // Something of the pass that no lookup hands out (a socket's close) goes on time.
                qvdt::ReleaseLater([](void*) { g_released.fetch_add(1); }, nullptr);
            };
            DTRun();
            gone = DTGetConnQueueInfo(79, 1, nullptr, nullptr, nullptr, nullptr);
        }).join();
        ASSERT_EQ(gone, -1);
        EXPECT_EQ(g_released.exchange(0), 1);
        EXPECT_STREQ(held, "fake.host");
        ASSERT_GE(DTRun(), 0);
    }
    DTShutDown();
}

// A release of the pumping thread's own call goes at that call's end, whatever it was handed
// between its passes; a record another thread's pass closed meanwhile stays readable.
TEST(TransportThreads, ThePumpingThreadsOwnCallReleasesAtItsEndWhatItWasHanded) {
    ASSERT_EQ(DTInit(), 0);
    {
        FakeBackEnd fake(79);
        ASSERT_EQ(fake.LoadInitOpen(32768), 79);
        for (int i = 0; i < 2; ++i) ASSERT_EQ(DTOpenConnection(79, nullptr, 0), i + 1);
        ASSERT_GE(DTRun(), 0);  // this thread pumps
        ConnPtr held = DTGetConnFromID(79, 1);
        ASSERT_NE(held, nullptr);
        std::thread([&] {
            fake.onIdle = [&fake] {
                fake.onIdle = nullptr;
                DTDisposeConn(fake.Prot(), fake.Conn(1));
            };
            DTRun();
        }).join();
        {
            const qvdt::TransportCall call;
            qvdt::ReleaseLater([](void*) { g_released.fetch_add(1); }, nullptr, true);
        }
        EXPECT_EQ(g_released.exchange(0), 1);
        EXPECT_STREQ(held->Host, "fake.host");
        ASSERT_GE(DTRun(), 0);
    }
    DTShutDown();
    g_released.store(0);
}

INSTANTIATE_TEST_SUITE_P(
    RecordAndText, RecordHeldBetweenPasses,
    ::testing::Values(HandedBetweenPasses{"Record",
                                          []() -> const char* {
                                              ConnPtr c = DTGetConnFromID(79, 1);
                                              return c != nullptr ? c->Host : nullptr;
                                          }},
                      HandedBetweenPasses{"HostName", []() -> const char* { return DTGetConnHostName(79, 1); }}),
    [](const ::testing::TestParamInfo<HandedBetweenPasses>& info) { return std::string(info.param.name); });

}  // namespace

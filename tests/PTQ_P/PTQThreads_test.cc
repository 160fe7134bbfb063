// The queues between real threads: timed waits, wake-ups, blocked writers released by readers,
// and many writers and readers where every message reaches exactly one reader.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "PTQ_P.h"

namespace {

using Clock = std::chrono::steady_clock;

// The cast drops fractions of a millisecond, one reason the tests allow a few milliseconds below
// the nominal wait.
long ElapsedMs(Clock::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Spins until a count read under the queue's mutex becomes non-zero.
template <class Count>
void AwaitWaiters(pthread_mutex_t* mutex, Count count) {
    for (;;) {
        // The count belongs to the queue and changes under this mutex, so reading it without the
        // lock would be a data race. The lock is released before yielding, or the awaited thread
        // could not get in to register. There is no time limit: the caller must be sure that a
        // thread will wait.
        pthread_mutex_lock(mutex);
        bool some = count() != 0;
        pthread_mutex_unlock(mutex);
        if (some) return;
        std::this_thread::yield();
    }
}

TEST(PTQ_PThreads, FullQueueTimedWriteGives5AfterTheWait) {
    PTQ_PPtr q = PTQ_POpen(1, 1, nullptr, 0);
    int v = 1;
    // Fills the single place, so the next write has to wait.
    ASSERT_EQ(0, PTQ_PWrite(q, &v, sizeof v, 0, 0));
    auto t0 = Clock::now();
    // Result 5 is a write whose wait ran out; a full queue with a timeout of 0 gives 4 instead.
    EXPECT_EQ(5, PTQ_PWrite(q, &v, sizeof v, 50, 0));
    long ms = ElapsedMs(t0);
    EXPECT_GE(ms, 45);
    EXPECT_LT(ms, 2000);
    // PTQ_PClose refuses a queue that holds messages, so the remaining one is flushed first.
    EXPECT_EQ(0, PTQ_PFlush(q, nullptr, 0, 0));
    EXPECT_EQ(0, PTQ_PClose(q));
}

TEST(PTQ_PThreads, EmptyTimedReadGives6AfterTheWait) {
    PTQ_PPtr q = PTQ_POpen(0, 1, nullptr, 0);
    char buf[4] = {'x', 'x', 'x', 'x'};
    void* msg = nullptr;
    size_t len = sizeof buf;
    auto t0 = Clock::now();
    // Result 6 is a read whose wait ran out, as against 5 for an empty queue with no wait. The
    // length and the buffer are cleared in this case as well.
    EXPECT_EQ(6, PTQ_PRead(q, &msg, &len, buf, 20));
    EXPECT_GE(ElapsedMs(t0), 15);
    EXPECT_EQ(0u, len);
    EXPECT_EQ(0, buf[0]);
    int n = 5;
    t0 = Clock::now();
    // Running out of time is no error for the timed count: it returns 0 and sets n to 0.
    EXPECT_EQ(0, PTQ_PCountTimeOut(&n, q, 20));
    EXPECT_EQ(0, n);
    EXPECT_GE(ElapsedMs(t0), 15);
    EXPECT_EQ(0, PTQ_PClose(q));
}

TEST(PTQ_PThreads, ReaderOnAnotherThreadReleasesABlockedWriter) {
    PTQ_PPtr q = PTQ_POpen(1, 1, nullptr, 0);
    int a = 1, b = 2;
    ASSERT_EQ(0, PTQ_PWrite(q, &a, sizeof a, 0, 0));
    std::thread reader([q] {
        // Wait until the writer is blocked, then make room.
        AwaitWaiters(&q->mutx, [q] { return q->num_writers_waiting; });
        int got = 0;
        void* msg = nullptr;
        size_t len = sizeof got;
        EXPECT_EQ(0, PTQ_PRead(q, &msg, &len, &got, 0));
        EXPECT_EQ(1, got);
    });
    // With one place taken by a, this can succeed only after the reader removes it. The 5000 ms
    // limit turns a missed wake-up into a failure instead of a hang.
    EXPECT_EQ(0, PTQ_PWrite(q, &b, sizeof b, 5000, 0));
    reader.join();
    int got = 0;
    void* msg = nullptr;
    size_t len = sizeof got;
    EXPECT_EQ(0, PTQ_PRead(q, &msg, &len, &got, 0));
    EXPECT_EQ(2, got);
    EXPECT_EQ(0, PTQ_PClose(q));
}

// Receives the number of waiting threads the queue reports and adds it up for readers only. The
// counter is atomic because the procedure can run on whichever thread uses the queue.
void CountWoken(PTQ_PPtr, PTQ_PSignalTypeEnum who, int n, void* ud) {
    if (who == PTQ_PSignalForReaders) static_cast<std::atomic<int>*>(ud)->fetch_add(n);
}

TEST(PTQ_PThreads, WriterWakesABlockedReaderAndTheSignalCountsIt) {
    PTQ_PPtr q = PTQ_POpen(0, 0, nullptr, 0);
    std::atomic<int> woken{0};
    // A minimum of 1 suppresses calls made when nobody waits, so the total of 1 below stands for
    // the one blocked reader.
    PTQ_PSetSignal(q, CountWoken, PTQ_PSignalForReaders, 1, &woken);
    int value = 7;
    std::thread reader([q, &value] {
        void* msg = nullptr;
        size_t len = 0;
        // A timeout of -1 waits without limit. The queue keeps references, so no buffer is needed
        // and the pointer itself comes out.
        EXPECT_EQ(0, PTQ_PRead(q, &msg, &len, nullptr, -1));
        EXPECT_EQ(&value, msg);
    });
    AwaitWaiters(&q->mutx, [q] { return q->num_readers_waiting; });
    ASSERT_EQ(0, PTQ_PWrite(q, &value, sizeof value, 0, 0));
    reader.join();
    EXPECT_EQ(1, woken.load());
    EXPECT_EQ(0, PTQ_PClose(q));
}

TEST(PTQ_PThreads, ManyWritersAndReadersEachMessageOnce) {
    constexpr int kWriters = 4, kReaders = 3, kPerWriter = 2000;
    // Sixteen places for 8000 messages force the writers to block again and again.
    PTQ_PPtr q = PTQ_POpen(16, 1, nullptr, 0);
    std::vector<std::atomic<int>> seen(kWriters * kPerWriter);
    std::atomic<int> remaining{kWriters * kPerWriter};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w)
        threads.emplace_back([q, w] {
            for (int i = 0; i < kPerWriter; ++i) {
                // Numbers are unique over the writers: writer 3 ends at 3 * 2000 + 1999 = 7999,
                // the last index of seen.
                int id = w * kPerWriter + i;
                // Every seventh message is urgent and overtakes others, so the test checks that
                // each one arrives once and not the order.
                ASSERT_EQ(0, PTQ_PWrite(q, &id, sizeof id, -1, i % 7 == 0));
            }
        });
    for (int r = 0; r < kReaders; ++r)
        threads.emplace_back([&] {
            while (remaining.load() > 0) {
                int id = -1;
                void* msg = nullptr;
                size_t len = sizeof id;
                // The short wait lets a reader look at remaining again. With an unlimited wait, a
                // reader that finds the queue empty while another takes the last message would
                // block for good.
                if (PTQ_PRead(q, &msg, &len, &id, 10) == 0) {
                    seen[static_cast<size_t>(id)].fetch_add(1);
                    remaining.fetch_sub(1);
                }
            }
        });
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(1, seen[i].load()) << i;
    unsigned int reads = 0, writes = 0, maxnum = 0;
    PTQ_PStatistic(q, nullptr, &maxnum, nullptr, nullptr, &reads, &writes, nullptr, nullptr, nullptr, nullptr,
                   nullptr, nullptr, nullptr);
    // Reads that ran out of time are not counted, so the totals match exactly.
    EXPECT_EQ(static_cast<unsigned int>(kWriters * kPerWriter), reads);
    EXPECT_EQ(static_cast<unsigned int>(kWriters * kPerWriter), writes);
    EXPECT_LE(maxnum, 16u);
    EXPECT_EQ(0, PTQ_PClose(q));
}

// The older signal procedure gets no user pointer, so its counter has to be global.
std::atomic<int> g_oldSignals{0};
void OldSignal(PTQPtr) { g_oldSignals.fetch_add(1); }

TEST(PTQThreads, OldQueueBlockingReadAndTimedWrite) {
    PTQPtr q = PTQOpen(1, 1);
    PTQSetSignal(OldSignal);
    std::thread reader([q] {
        char buf[8] = {};
        void* msg = nullptr;
        int len = sizeof buf;
        EXPECT_EQ(0, PTQRead(q, &msg, &len, buf, -1));
        EXPECT_STREQ("hi", buf);
    });
    // The write must find the reader already blocked; otherwise the test would not exercise the
    // wake-up.
    AwaitWaiters(&q->mutx, [q] { return q->readers; });
    ASSERT_EQ(0, PTQWrite(q, const_cast<char*>("hi"), 3, 0, 0));
    reader.join();
    EXPECT_EQ(1, g_oldSignals.load());

    ASSERT_EQ(0, PTQWrite(q, const_cast<char*>("a"), 2, 0, 0));
    auto t0 = Clock::now();
    // The older queue returns 1 both for a wait that ran out and for an immediate refusal, so the
    // elapsed time is what shows that it waited.
    EXPECT_EQ(1, PTQWrite(q, const_cast<char*>("b"), 2, 30, 0));
    EXPECT_GE(ElapsedMs(t0), 25);
    void* msg = nullptr;
    int len = 0;
    t0 = Clock::now();
    EXPECT_EQ(1, PTQCountTimeOut(q, 20));
    char buf[4];
    len = sizeof buf;
    EXPECT_EQ(0, PTQRead(q, &msg, &len, buf, 0));
    len = sizeof buf;
    t0 = Clock::now();
    EXPECT_EQ(1, PTQRead(q, &msg, &len, buf, 20));
    EXPECT_GE(ElapsedMs(t0), 15);
    // PTQSetSignal takes no queue, so the procedure would stay set for tests that follow.
    PTQSetSignal(nullptr);
    EXPECT_EQ(0, PTQClose(q));
}

// A close while threads wait on the queue would destroy a condition variable in use: it is
// refused like a close of a queue that holds messages, and succeeds once the waiter has left.
TEST(PTQ_PThreads, CloseIsRefusedWhileThreadsWait) {
    struct Case {
        const char* what;
        bool writer;  // a writer waits on a full queue, else a reader on an empty one
    } cases[] = {{"reader waiting", false}, {"writer waiting", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PTQ_PPtr q = PTQ_POpen(1, 1, nullptr, 0);
        int v = 1;
        if (c.writer) {
            ASSERT_EQ(0, PTQ_PWrite(q, &v, sizeof v, 0, 0));
        }
        std::thread waiter([&] {
            int w = 2;
            if (c.writer) {
                EXPECT_EQ(0, PTQ_PWrite(q, &w, sizeof w, 5000, 0));
            } else {
                void* msg = nullptr;
                size_t len = sizeof w;
                EXPECT_EQ(0, PTQ_PRead(q, &msg, &len, &w, 5000));
            }
        });
        // Without this the close could come before the thread is waiting, succeed on an empty
        // queue and leave the thread with a closed one.
        AwaitWaiters(&q->mutx, [&] { return c.writer ? q->num_writers_waiting : q->num_readers_waiting; });
        if (c.writer) {
            // Here the queue also holds a message. The reader case is the one where the waiting
            // thread is the only reason for refusal.
            EXPECT_EQ(PTQ_P_BUSY, PTQ_PClose(q));
            void* msg = nullptr;
            size_t len = sizeof v;
            ASSERT_EQ(0, PTQ_PRead(q, &msg, &len, &v, 0));  // room: the writer gets in
        } else {
            EXPECT_EQ(PTQ_P_BUSY, PTQ_PClose(q));
            ASSERT_EQ(0, PTQ_PWrite(q, &v, sizeof v, 0, 0));  // a message: the reader leaves
        }
        waiter.join();
        // The released writer has put its own message in, which must be taken out before the close
        // can succeed.
        if (c.writer) {
            void* msg = nullptr;
            size_t len = sizeof v;
            ASSERT_EQ(0, PTQ_PRead(q, &msg, &len, &v, 0));
        }
        EXPECT_EQ(0, PTQ_PClose(q));
    }
}

TEST(PTQThreads, OldQueueCloseIsRefusedWhileThreadsWait) {
    for (bool writer : {false, true}) {
        SCOPED_TRACE(writer ? "writer waiting" : "reader waiting");
        PTQPtr q = PTQOpen(1, 1);
        char buf[4] = {};
        if (writer) {
            ASSERT_EQ(0, PTQWrite(q, const_cast<char*>("a"), 2, 0, 0));
        }
        std::thread waiter([&] {
            if (writer) {
                EXPECT_EQ(0, PTQWrite(q, const_cast<char*>("b"), 2, 5000, 0));
            } else {
                void* msg = nullptr;
                char in[4];
                int len = sizeof in;
                EXPECT_EQ(0, PTQRead(q, &msg, &len, in, 5000));
            }
        });
        AwaitWaiters(&q->mutx, [&] { return writer ? q->writers : q->readers; });
        // The refusal code of the older queue is 1, the same as for a queue that still holds
        // messages.
        EXPECT_EQ(1, PTQClose(q));
        void* msg = nullptr;
        int len = sizeof buf;
        if (writer)
            ASSERT_EQ(0, PTQRead(q, &msg, &len, buf, 0));
        else
            ASSERT_EQ(0, PTQWrite(q, const_cast<char*>("c"), 2, 0, 0));
        waiter.join();
        // PTQRead replaced len with the message length, so the buffer size has to be set again.
        len = sizeof buf;
        if (writer) {
            ASSERT_EQ(0, PTQRead(q, &msg, &len, buf, 0));
        }
        EXPECT_EQ(0, PTQClose(q));
    }
}

// The signal procedure moved onto a queue that other threads are using.
std::atomic<long> g_moved{0};
void MovedSignal(PTQ_PPtr, PTQ_PSignalTypeEnum, int, void*) { g_moved.fetch_add(1); }

// One writer and one reader keep strict order, so the reader can expect exactly i while the main
// thread changes the procedure. How often the procedure ran depends on timing, so g_moved is not
// checked.
TEST(PTQ_PThreads, SignalSetWhileOtherThreadsWriteAndRead) {
    PTQ_PPtr q = PTQ_POpen(0, 1, nullptr, 0);
    constexpr int kMessages = 3000;
    std::thread writer([q] {
        for (int i = 0; i < kMessages; ++i) EXPECT_EQ(0, PTQ_PWrite(q, &i, sizeof i, -1, 0));
    });
    std::thread reader([q] {
        for (int i = 0; i < kMessages; ++i) {
            int v = -1;
            void* msg = nullptr;
            size_t len = sizeof v;
            EXPECT_EQ(0, PTQ_PRead(q, &msg, &len, &v, -1));
            EXPECT_EQ(i, v);
        }
    });
    // Even rounds remove the procedure and odd ones set it. Round 499 leaves it set, so it is
    // removed once more after both threads have ended.
    for (int i = 0; i < 500; ++i)
        PTQ_PSetSignal(q, i % 2 ? MovedSignal : nullptr, PTQ_PSignalForBoth, 0, nullptr);
    writer.join();
    reader.join();
    PTQ_PSetSignal(q, nullptr, PTQ_PSignalForBoth, 0, nullptr);
    EXPECT_EQ(0, PTQ_PClose(q));
}

}  // namespace

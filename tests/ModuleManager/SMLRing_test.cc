// The shared-memory message ring against real System V objects: a table of write/read sequences
// with their exact results, counts and bytes; the header checks that guard the data area; a
// forked client that attaches at another address and exchanges messages both ways. Every test
// leaves no segment and no semaphore set behind, checked in teardown.
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "SMLib.h"
#include "TestPeers.h"

namespace {

// Lines written through the debug procedure end up here so that a test can look for them. SetUp
// empties the list, and StartFailuresAndTakeOver empties it again halfway so that a later match
// can't come from an earlier call.
std::vector<std::string> gLines;

// Has the signature SMLSetDebug takes, hence the non-const format. vsnprintf cuts a line at 511
// characters plus the terminator, so a very long line is stored shortened rather than overrunning
// the buffer.
void Capture(char* fmt, ...) {
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    gLines.emplace_back(line);
}

// rfind with position 0 can match only at the start of the line, so this is a prefix test. Callers
// can leave out the variable tail of a message.
bool Logged(const std::string& prefix) {
    for (const auto& l : gLines)
        if (l.rfind(prefix, 0) == 0) return true;
    return false;
}

// Keys of this process only, so that parallel test programs never meet.
int NextKey() {
    // Shared by the whole process, so keys keep advancing from one test to the next instead of
    // starting over in each.
    static int n = 0;
    // The low 16 bits of the process id sit above an 8-bit counter: process id 0x1234 gives
    // 0x5A123401 on the first call. The fields don't overlap and the result stays positive as an
    // int. The counter repeats after 256 keys, so one run must not hold more than that at a time.
    return static_cast<int>(0x5A000000u | ((static_cast<unsigned>(getpid()) & 0xFFFFu) << 8) | (++n & 0xFFu));
}

// Size 0 and flags 0 only look a key up; without IPC_CREAT nothing is created. One surviving
// object, segment or semaphore set, is enough for true.
bool IpcExists(int key) { return shmget(key, 0, 0) >= 0 || semget(key, 0, 0) >= 0; }

class Ring : public ::testing::Test {
protected:
    // The capture list is emptied before the procedure is installed, so a test starts without
    // lines of the one before.
    void SetUp() override {
        gLines.clear();
        SMLSetDebug(Capture);
    }
    void TearDown() override {
        // Capturing ends first, so whatever the removal below reports is not collected.
        SMLSetDebug(nullptr);
        for (int k : keys) {
            // EXPECT rather than ASSERT: a leftover fails the test, but the loop still reaches
            // SMLRemove for this key and the ones after it. System V objects outlive the process,
            // so a skipped removal would stay on the machine.
            EXPECT_FALSE(IpcExists(k)) << "IPC object left behind for key " << std::hex << k;
            SMLRemove(k);
        }
    }
    // A key must come from here, not straight from NextKey, or TearDown won't check and remove its
    // objects.
    int Key() {
        keys.push_back(NextKey());
        return keys.back();
    }
    std::vector<int> keys;
};

// Deterministic text from 'A' to 'Z': Pattern(3, 1) is "BIP" (1, 8, 15). As 7 and 26 share no
// factor, 26 neighbouring letters all differ, so a shifted or swapped piece shows up. Seeds 26
// apart give the same text.
std::string Pattern(int len, int seed) {
    std::string s(static_cast<size_t>(len), '\0');
    for (int i = 0; i < len; ++i) s[static_cast<size_t>(i)] = static_cast<char>('A' + (i * 7 + seed) % 26);
    return s;
}

// One step: write a message of len bytes (len >= 0) or read with a buffer of -len bytes; the
// expected result and the ring's count afterwards.
struct Step {
    int len;
    // What the call must return: the message length, 0 for a write without room or a read of an
    // empty ring, -1 for a buffer that is too small.
    int result;
    // Bytes in use, with the 4-byte length prefix of each message counted: a 12-byte message makes
    // 16.
    int nowsize;
};

struct Case {
    const char* name;
    // Size of the data area alone; the 32-byte header comes on top of it.
    int qsize;
    std::vector<Step> steps;
    long long readAfter;  // the header's read offset after the steps, -1 when not checked
};

// Offsets count from the start of the segment, so data begins at 32. In the second case the first
// message takes 14 of 16 bytes and leaves the position at 46; the next prefix lies at 46, 47, 32,
// 33 and its 5-byte body ends before 39, which is 32 + 7. In the third, the prefix fills 44 to 47,
// four body bytes reach the end at 52 and six wrap, giving 32 + 6.
const Case kCases[] = {
    {"exact fill, refuse one more, read wraps to start", 16, {{12, 12, 16}, {1, 0, 16}, {-64, 12, 0}}, 32},
    {"length prefix split over the end", 16, {{10, 10, 14}, {-64, 10, 0}, {5, 5, 9}, {-64, 5, 0}}, 32 + 7},
    {"body split over the end", 20, {{8, 8, 12}, {-64, 8, 0}, {10, 10, 14}, {-64, 10, 0}}, 32 + 6},
    {"empty ring reads nothing", 16, {{-64, 0, 0}}, 32},
    {"several messages fill every byte", 24, {{4, 4, 8}, {0, 0, 12}, {8, 8, 24}, {0, 0, 24}, {-64, 4, 16},
                                              {-64, 0, 12}, {-64, 8, 0}, {-64, 0, 0}}, 32},
    {"message larger than the whole ring", 16, {{13, 0, 0}, {100000, 0, 0}}, 32},
    {"buffer too small: refused, message stays", 32, {{10, 10, 14}, {-9, -1, 14}, {-10, 10, 0}}, 32 + 14},
};

TEST_F(Ring, SequencesGiveExactResultsCountsAndBytes) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // A new key per case gives each one an empty ring with its positions at the start.
        SMLPtr sml = SMLStart(1, Key(), c.qsize);
        ASSERT_NE(sml, nullptr);
        std::vector<std::string> queued;
        int seed = 0, before = 0;
        for (const Step& s : c.steps) {
            // '#' lies outside the letters Pattern makes, so an untouched byte can be told from a
            // copied one.
            std::vector<char> buf(s.len < 0 ? static_cast<size_t>(-s.len) + 1 : 0, '#');  // one guard byte
            // The seed advances on writes only, refused ones included, so neighbouring messages
            // differ in content.
            std::string m = s.len >= 0 ? Pattern(s.len, ++seed) : std::string();
            const int got = s.len >= 0 ? SMLWrite(sml, m.data(), s.len) : SMLRead(sml, buf.data(), -s.len);
            EXPECT_EQ(got, s.result);
            // A value no step expects, so a call that leaves the output unset is noticed.
            int now = -7;
            EXPECT_EQ(SMLStat(sml, &now), 0);
            EXPECT_EQ(now, s.nowsize);
            // A zero-length message is told from an empty ring by the count alone.
            if (s.len >= 0 && now > before) queued.push_back(m);
            // A drop in the count, not the returned length, tells that a message was taken:
            // reading a zero-length message returns 0 just as an empty ring does.
            if (s.len < 0 && now < before) {
                // Must end the test here, because front() on an empty vector is undefined.
                ASSERT_FALSE(queued.empty());
                EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(got)), queued.front());
                EXPECT_EQ(buf[static_cast<size_t>(got)], '#') << "nothing past the message is written";
                queued.erase(queued.begin());
            } else if (s.len < 0) {
                // An empty or refused read must leave the whole buffer as it was, guard byte
                // included.
                EXPECT_EQ(std::string(buf.data(), buf.size()), std::string(buf.size(), '#'));
            }
            before = now;
        }
        if (c.readAfter >= 0) {
            EXPECT_EQ(reinterpret_cast<SMHeaderPtr>(sml->shmptr)->read, c.readAfter);
        }
        EXPECT_EQ(SMLStop(sml, 0), 0);
    }
}

// Reads the header as raw bytes at fixed offsets rather than through its struct, so a change of
// field order or width fails here. Processes built separately share this layout.
TEST_F(Ring, HeaderIsThirtyTwoBytesOfSizeOffsetsAndCount) {
    SMLPtr sml = SMLStart(1, Key(), 64);
    ASSERT_NE(sml, nullptr);
    EXPECT_EQ(sml->start, sml->shmptr + 32);
    EXPECT_EQ(sml->stop, sml->start + 64);
    char m[5] = {'h', 'e', 'l', 'l', 'o'};
    ASSERT_EQ(SMLWrite(sml, m, 5), 5);
    unsigned char raw[32];
    std::memcpy(raw, sml->shmptr, 32);
    int qsize, now, len;
    long long rd, wr;
    std::memcpy(&qsize, raw, 4);
    // The 8-byte offsets start at 8, so bytes 4 to 7 after the size are padding.
    std::memcpy(&rd, raw + 8, 8);
    std::memcpy(&wr, raw + 16, 8);
    std::memcpy(&now, raw + 24, 4);
    EXPECT_EQ(qsize, 64);
    EXPECT_EQ(rd, 32);
    // The 4-byte prefix and five letters move the write position from 32 to 41, while the read
    // position stays.
    EXPECT_EQ(wr, 32 + 9);
    EXPECT_EQ(now, 9);
    std::memcpy(&len, sml->start, 4);
    EXPECT_EQ(len, 5);
    EXPECT_EQ(std::memcmp(sml->start + 4, "hello", 5), 0);
    // With a zero second argument the stop succeeds although nine bytes are still queued; compare
    // the checked stop further down.
    EXPECT_EQ(SMLStop(sml, 0), 0);
}

TEST_F(Ring, ObjectsAreOwnerOnly) {
    const int key = Key();
    SMLPtr sml = SMLStart(1, key, 64);
    ASSERT_NE(sml, nullptr);
    shmid_ds ds{};
    ASSERT_EQ(shmctl(sml->shmref, IPC_STAT, &ds), 0);
    // The mask keeps the permission bits only, as the kernel can hold status flags in the same
    // mode field.
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0600);
    semid_ds ss{};
    ASSERT_EQ(semctl(sml->semref, 0, IPC_STAT, &ss), 0);
    EXPECT_EQ(ss.sem_perm.mode & 0777, 0600);
    EXPECT_EQ(SMLStop(sml, 0), 0);
}

// A header that another process spoiled: the data area is not touched and the call fails.
TEST_F(Ring, SpoiledHeaderOrLengthFailsTheCall) {
    struct Spoil {
        const char* name;
        void (*apply)(SMLPtr);
        // Header damage must stop writers too. A damaged length inside the data is met only when
        // that message is read, so no write is tried for those rows.
        bool writeFails;
    };
    // The message written beforehand has 10 bytes and uses 14. Hence a count of 3 contradicts the
    // positions, a stored length of 11 would need 15 bytes, and offset 32 + 64 is the first one
    // past the data.
    const Spoil spoils[] = {
        {"read position is an absolute address",
         [](SMLPtr s) { reinterpret_cast<SMHeaderPtr>(s->shmptr)->read = reinterpret_cast<long long>(s->start); }, true},
        {"write position past the end", [](SMLPtr s) { reinterpret_cast<SMHeaderPtr>(s->shmptr)->write = 32 + 64; }, true},
        {"count above the size", [](SMLPtr s) { reinterpret_cast<SMHeaderPtr>(s->shmptr)->nowsize = 65; }, true},
        {"count disagrees with positions", [](SMLPtr s) { reinterpret_cast<SMHeaderPtr>(s->shmptr)->nowsize = 3; }, true},
        {"size changed", [](SMLPtr s) { reinterpret_cast<SMHeaderPtr>(s->shmptr)->qsize = 1 << 20; }, true},
        {"stored length beyond the bytes in use", [](SMLPtr s) { int l = 11; std::memcpy(s->start, &l, 4); }, false},
        {"negative stored length", [](SMLPtr s) { int l = -2; std::memcpy(s->start, &l, 4); }, false},
    };
    for (const Spoil& sp : spoils) {
        SCOPED_TRACE(sp.name);
        SMLPtr sml = SMLStart(1, Key(), 64);
        ASSERT_NE(sml, nullptr);
        char m[10] = "123456789";
        ASSERT_EQ(SMLWrite(sml, m, 10), 10);
        sp.apply(sml);
        // Taken after the damage, so the comparison below shows that the failing calls neither
        // moved nor repaired anything.
        const SMHeaderRec before = *reinterpret_cast<SMHeaderPtr>(sml->shmptr);
        // Far larger than the ring, so the -1 can't come from a buffer that is too small.
        char buf[4096];
        std::memset(buf, '#', sizeof buf);
        EXPECT_EQ(SMLRead(sml, buf, sizeof buf), -1);
        EXPECT_EQ(buf[0], '#');
        if (sp.writeFails) {
            EXPECT_EQ(SMLWrite(sml, m, 1), -1);
        }
        const SMHeaderRec after = *reinterpret_cast<SMHeaderPtr>(sml->shmptr);
        EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << "the header is left as found";
        EXPECT_EQ(SMLStop(sml, 0), 0);
    }
}

TEST_F(Ring, StartFailuresAndTakeOver) {
    const int key = Key();
    // A first argument of 0 only attaches: without a server it fails, and the check below shows
    // that it created nothing.
    EXPECT_EQ(SMLStart(0, key, 64), nullptr);
    EXPECT_TRUE(Logged("NON RIESCO AD APRIRE LA SHARED MEMORY ! ("));
    EXPECT_FALSE(IpcExists(key));

    SMLPtr server = SMLStart(1, key, 64);
    ASSERT_NE(server, nullptr);
    gLines.clear();
    EXPECT_EQ(SMLStart(0, key, 32), nullptr);
    EXPECT_TRUE(Logged("SHARED MEMORY WRONG SIZE system=64 appl=32"));
    EXPECT_EQ(SMLStart(0, key, 0), nullptr);

    // A second server finds the ring with its content and keeps it.
    char m[3] = {'a', 'b', 'c'};
    ASSERT_EQ(SMLWrite(server, m, 3), 3);
    SMLPtr again = SMLStart(1, key, 64);
    ASSERT_NE(again, nullptr);
    char buf[8];
    EXPECT_EQ(SMLRead(again, buf, sizeof buf), 3);
    EXPECT_EQ(std::memcmp(buf, "abc", 3), 0);
    // The first server's handle goes without removing: a client-style detach of a copy is not
    // offered, so remove through the second and release the first by key.
    EXPECT_EQ(SMLStop(again, 1), 0);
    EXPECT_FALSE(IpcExists(key));
    // The objects are already removed by key, but this mapping still holds the segment's memory
    // until it is detached. The handle is then deleted directly, since no SMLStop runs for it.
    shmdt(server->shmptr);
    delete server;
}

TEST_F(Ring, CheckedStopOfABusyRingRemovesNothing) {
    const int key = Key();
    SMLPtr sml = SMLStart(1, key, 64);
    ASSERT_NE(sml, nullptr);
    char m[10] = {};
    ASSERT_EQ(SMLWrite(sml, m, 10), 10);
    // The refused stop returns the bytes still in use, 10 + 4, and the handle stays valid, as the
    // read below relies on.
    EXPECT_EQ(SMLStop(sml, 1), 14);
    EXPECT_TRUE(Logged("Shared not empty"));
    EXPECT_TRUE(IpcExists(key));
    char buf[16];
    EXPECT_EQ(SMLRead(sml, buf, sizeof buf), 10);
    EXPECT_EQ(SMLStop(sml, 1), 0);
    EXPECT_FALSE(IpcExists(key));
}

TEST_F(Ring, LeftoversAreRemovedByKey) {
    const int key = Key();
    SMLPtr sml = SMLStart(1, key, 64);
    ASSERT_NE(sml, nullptr);
    // Detaching ends only this mapping; the segment and the semaphore set live on in the kernel
    // under their key.
    shmdt(sml->shmptr);
    delete sml;  // the process "ended" without stopping
    EXPECT_TRUE(IpcExists(key));
    SMLRemove(key);
    EXPECT_FALSE(IpcExists(key));
    SMLRemove(key);  // nothing there: nothing happens
}

// A writer that bounds its own wait is refused at once while another process holds the ring.
TEST_F(Ring, NoWaitWriteWhileTheRingIsHeld) {
    SMLPtr sml = SMLStart(1, Key(), 64);
    ASSERT_NE(sml, nullptr);
    // Raising semaphore 0 takes the lock and lowering it gives it back. SEM_UNDO makes the kernel
    // reverse the change if the test process dies in between.
    sembuf hold = {0, 1, SEM_UNDO};
    ASSERT_EQ(semop(sml->semref, &hold, 1), 0);
    char m[4] = {'a', 'b', 'c', 'd'};
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(SMLWriteNoWait(sml, m, 4, false), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    EXPECT_FALSE(Logged("LOCK SEMAPHORE ERROR")) << "a busy ring is no error";
    sembuf release = {0, -1, SEM_UNDO};
    ASSERT_EQ(semop(sml->semref, &release, 1), 0);
    EXPECT_EQ(SMLWriteNoWait(sml, m, 4, false), 4);
    EXPECT_EQ(SMLStop(sml, 0), 0);
}

TEST_F(Ring, NullHandles) {
    char buf[4];
    int now = 5;
    EXPECT_EQ(SMLRead(nullptr, buf, 4), -1);
    EXPECT_EQ(SMLWrite(nullptr, buf, 4), -1);
    EXPECT_EQ(SMLStat(nullptr, &now), -1);
    EXPECT_EQ(SMLStop(nullptr, 0), -1);
}

// The client is a forked process: it inherits the server's mapping, so its own attach lands at
// another address. Messages of every size from 1 to 700 bytes go down one ring and come back up the
// other, whole and in order.
TEST_F(Ring, ForkedClientAtAnotherAddressEchoesBothWays) {
    const int down = Key();
    const int up = Key();
    SMLPtr dn = SMLStart(1, down, 4096);
    SMLPtr upr = SMLStart(1, up, 4096);
    ASSERT_NE(dn, nullptr);
    ASSERT_NE(upr, nullptr);
    // Lengths run from 1 to 700 and start over, so 2000 messages pass through nearly three rounds
    // and wrap the 4096-byte rings many times.
    constexpr int kMessages = 2000;
    using Clock = std::chrono::steady_clock;

    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // Failures recorded by the test framework in the child would not reach the parent, so the
    // child reports through its exit code, with a different number for each cause.
    if (pid == 0) {
        SMLSetDebug(nullptr);
        SMLPtr cd = SMLStart(0, down, 4096);
        SMLPtr cu = SMLStart(0, up, 4096);
        int code = cd == nullptr || cu == nullptr ? 2 : 0;
        if (code == 0 && (cd->shmptr == dn->shmptr || cu->shmptr == upr->shmptr)) code = 3;
        if (cd != nullptr) {
            long long where = reinterpret_cast<long long>(cd->shmptr);
            if (write(pipefd[1], &where, sizeof where) != sizeof where) code = 4;
        }
        const auto deadline = Clock::now() + qvtest::Scaled(std::chrono::seconds(20));
        char buf[1024];
        // No increment in the loop header: n counts only messages passed on, and an empty read
        // tries again until the deadline.
        for (int n = 0; code == 0 && n < kMessages;) {
            if (Clock::now() > deadline) code = 5;
            const int got = SMLRead(cd, buf, sizeof buf);
            if (got < 0) code = 6;
            if (got <= 0) continue;
            // A result of 0 means the upward ring has no room yet, so the same message is offered
            // again until the parent has read some.
            while (code == 0 && SMLWrite(cu, buf, got) == 0) {
                if (Clock::now() > deadline) code = 7;
            }
            ++n;
        }
        // Either handle can be null after a failed start; SMLStop answers that with -1. A client's
        // stop must leave the objects in place, as the parent may still be reading the last
        // messages.
        SMLStop(cd, 0);
        SMLStop(cu, 0);
        // Leaves without returning from the test body. Otherwise the child would run TearDown,
        // which removes the rings by key, and go on with the remaining tests.
        _exit(code);
    }
    // With the parent's write end closed, the read below gets end of file instead of blocking if
    // the child exits without sending its address.
    close(pipefd[1]);
    long long childAt = 0;
    ASSERT_EQ(read(pipefd[0], &childAt, sizeof childAt), static_cast<ssize_t>(sizeof childAt));
    close(pipefd[0]);
    EXPECT_NE(childAt, reinterpret_cast<long long>(dn->shmptr));

    const auto deadline = Clock::now() + qvtest::Scaled(std::chrono::seconds(20));
    int sent = 0, received = 0;
    char buf[1024];
    // Sending and receiving alternate in one loop. Sending everything first would jam: the upward
    // ring fills, the child stops reading, and then the downward ring fills too.
    while (received < kMessages && Clock::now() < deadline) {
        if (sent < kMessages) {
            std::string m = Pattern(1 + sent % 700, sent);
            const int r = SMLWrite(dn, m.data(), static_cast<int>(m.size()));
            ASSERT_GE(r, 0);
            // Counted only when accepted, so a message refused by a full ring is built again with
            // the same length and seed.
            if (r > 0) ++sent;
        }
        const int got = SMLRead(upr, buf, sizeof buf);
        ASSERT_GE(got, 0);
        if (got > 0) {
            // The expected text is computed from the receive count, so a lost, repeated, reordered
            // or damaged message fails at once.
            ASSERT_EQ(std::string(buf, static_cast<size_t>(got)), Pattern(1 + received % 700, received));
            ++received;
        }
    }
    EXPECT_EQ(received, kMessages);

    int status = -1;
    for (;;) {
        // Polls instead of blocking, so a child that hangs can be killed five seconds after the
        // deadline. The second waitpid collects it, and the WIFEXITED check then fails.
        const pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid) break;
        if (Clock::now() > deadline + std::chrono::seconds(5)) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The checked stop returns 0 only for an empty ring, so this also shows that no bytes were
    // left over.
    EXPECT_EQ(SMLStop(dn, 1), 0);
    EXPECT_EQ(SMLStop(upr, 1), 0);
}

}  // namespace

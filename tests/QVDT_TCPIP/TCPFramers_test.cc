// Framers and OSP block readers over real socket pairs: headers in pieces, compressed
// headers, lengths beyond the caller's buffer, a peer closing mid-body, zero lengths,
// malformed decimal lengths, resumed writes over a small send buffer, and urgent data.
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "TCPTestSupport.h"
#include "TestPeers.h"

using namespace tcptest;

// This program's recv counts its calls (the readers' reads) and makes the system call itself.
namespace {
std::atomic<long> g_recvCalls{0};
}
extern "C" ssize_t recv(int fd, void* buf, size_t len, int flags) {
    g_recvCalls.fetch_add(1, std::memory_order_relaxed);
    return syscall(SYS_recvfrom, fd, buf, len, flags, nullptr, nullptr);
}

namespace {

struct Reader {
    DTDWORD len = 0, nmsg = 0, step = 0, act = 0;
};

// A local stream pair: the reading end non-blocking, the writing end with a small send buffer.
struct Pair {
    int r = -1, w = -1;
    Pair() {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        r = sv[0];
        w = sv[1];
        SetSocketAsync(r, 1);
        int small = 4096;
        setsockopt(w, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    }
    ~Pair() {
        if (r >= 0) close(r);
        if (w >= 0) close(w);
    }
    void Write(const std::string& bytes) const {
        ASSERT_EQ(send(w, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    void CloseWriter() {
        close(w);
        w = -1;
    }
};

std::string Word(unsigned long v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string Block(const std::string& body, unsigned long count_word) { return Word(body.size()) + Word(count_word) + body; }

std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}

using OSPReader = int (*)(int, char*, DTDWORD*, DTDWORD*, DTDWORD*, DTDWORD*, DTDWORD, ConnPtr);

struct OSPVariant {
    const char* name;
    OSPReader read;
};
const OSPVariant kOSPReaders[] = {{"blocking", RecvOSPMsg_OK}, {"non-blocking", RecvOSPMsgNOBLOCK}};

int ReadOSP(OSPReader f, int sd, char* buf, Reader& st, DTDWORD max) {
    return f(sd, buf, &st.len, &st.nmsg, &st.step, &st.act, max, nullptr);
}

// Calls until the reader answers something other than -1, within a deadline.
template <class Call>
int Until(Call call) {
    int rc = -1;
    WaitFor([&] { return (rc = call()) != -1; });
    return rc;
}

TEST(OSPReaderTest, HeaderInThreeAndFiveBytesNonBlocking) {
    Pair p;
    std::string block = Block("0123456789", 0x8003);
    char buf[64];
    Reader st;
    TraceCapture trace;
    p.Write(block.substr(0, 3));
    ASSERT_TRUE(WaitFor([&] { return ReadyToRecv(p.r) == 1; }));
    EXPECT_EQ(ReadOSP(RecvOSPMsgNOBLOCK, p.r, buf, st, sizeof buf), -1);
    EXPECT_EQ(st.step, 9);
    EXPECT_EQ(st.act, 3);
    p.Write(block.substr(3, 5));
    ASSERT_TRUE(WaitFor([&] { return ReadyToRecv(p.r) == 1; }));
    EXPECT_EQ(ReadOSP(RecvOSPMsgNOBLOCK, p.r, buf, st, sizeof buf), -1);
    EXPECT_EQ(st.step, 1);
    EXPECT_EQ(st.len, 18);
    EXPECT_EQ(st.nmsg, 3);
    p.Write(block.substr(8));
    EXPECT_EQ(Until([&] { return ReadOSP(RecvOSPMsgNOBLOCK, p.r, buf, st, sizeof buf); }), 0);
    EXPECT_EQ(std::string(buf, 18), block);
    EXPECT_EQ(st.step, 0);
    EXPECT_EQ(st.nmsg, 3);
    EXPECT_EQ(TraceCapture::LevelOfPart(" block Recv INCREMENTALE"), 3);
}

TEST(OSPReaderTest, CompressedThreePacketHeaderOnBothPaths) {
    for (const OSPVariant& v : kOSPReaders) {
        for (bool split : {false, true}) {
            SCOPED_TRACE(std::string(v.name) + (split ? " resumed" : " direct"));
            Pair p;
            std::string block = Block(Pattern(40), 0x8003);
            char buf[64];
            Reader st;
            if (split) {
                p.Write(block.substr(0, 3));
                if (v.read == RecvOSPMsg_OK) {
                    // The blocking reader waits for the rest of the header itself.
                    std::thread late([&] {
                        poll(nullptr, 0, 100);
                        p.Write(block.substr(3));
                    });
                    EXPECT_EQ(Until([&] { return ReadOSP(v.read, p.r, buf, st, sizeof buf); }), 0);
                    late.join();
                } else {
                    EXPECT_EQ(Until([&] { return st.step == 9 ? 0 : ReadOSP(v.read, p.r, buf, st, sizeof buf); }), 0);
                    p.Write(block.substr(3));
                    EXPECT_EQ(Until([&] { return ReadOSP(v.read, p.r, buf, st, sizeof buf); }), 0);
                }
            } else {
                p.Write(block);
                EXPECT_EQ(Until([&] { return ReadOSP(v.read, p.r, buf, st, sizeof buf); }), 0);
            }
            EXPECT_EQ(st.nmsg, 3);
            EXPECT_EQ(st.len, 48);
            EXPECT_EQ(std::string(buf, 48), block);
        }
    }
}

TEST(OSPReaderTest, TooLongBlockRefusedBeforeAnyBodyByte) {
    for (const OSPVariant& v : kOSPReaders) {
        SCOPED_TRACE(v.name);
        Pair p;
        p.Write(Block(Pattern(100), 1));
        char buf[64];
        Reader st;
        TraceCapture trace;
        EXPECT_EQ(Until([&] { return ReadOSP(v.read, p.r, buf, st, sizeof buf); }), -2);
        EXPECT_EQ(NumBytesToRead(p.r), 100);
        EXPECT_EQ(st.step, 0);
        EXPECT_EQ(st.act, 0);
        EXPECT_EQ(st.len, 0);
        EXPECT_EQ(TraceCapture::LevelOfPart(" Message too Long Len=108"), 10);
    }
}

TEST(OSPReaderTest, PeerClosingMidBodyBreaksAndResets) {
    for (const OSPVariant& v : kOSPReaders) {
        SCOPED_TRACE(v.name);
        Pair p;
        p.Write(Block(Pattern(100), 1).substr(0, 50));
        p.CloseWriter();
        char buf[128];
        Reader st;
        EXPECT_EQ(Until([&] { return ReadOSP(v.read, p.r, buf, st, sizeof buf); }), -2);
        EXPECT_EQ(st.step, 0);
        EXPECT_EQ(st.act, 0);
        EXPECT_EQ(st.len, 0);
    }
}

TEST(OSPReaderTest, EmptyBlockIsWholeWithItsHeader) {
    for (const OSPVariant& v : kOSPReaders) {
        SCOPED_TRACE(v.name);
        Pair p;
        p.Write(Block("", 0));
        char buf[16];
        Reader st;
        EXPECT_EQ(Until([&] { return ReadOSP(v.read, p.r, buf, st, sizeof buf); }), 0);
        EXPECT_EQ(st.len, 8);
        EXPECT_EQ(st.step, 0);
    }
}

// A call that returns at once: far below the one-second waits a call once made for a header.
constexpr double kNoWait = 0.5;

// Calls a reader until it answers something other than -1, within the limit (scaled): the last
// answer and the slowest call, in seconds.
struct Answered {
    int rc;
    double slowest;
};
template <class Call>
Answered CallUntilAnswered(Call call, std::chrono::seconds limit) {
    Answered a{-1, 0};
    WaitFor(
        [&] {
            auto before = std::chrono::steady_clock::now();
            a.rc = call();
            a.slowest = std::max(a.slowest, SecondsSince(before));
            return a.rc != -1;
        },
        qvtest::Scaled(limit));
    return a;
}

// The blocking reader keeps a partial header and answers at once, every call; four seconds
// after its first byte, nothing more having come, the connection breaks with the line. No call
// waits meanwhile, whether the socket is readable or not.
TEST(OSPReaderTest, BlockingReaderGivesUpOnAnIncompleteHeaderAfterFourSecondsWithoutWaiting) {
    for (const char* sent : {"a", "abc", "abcdefg"}) {
        SCOPED_TRACE(sent);
        Pair p;
        p.Write(sent);
        ASSERT_TRUE(WaitFor([&] { return ReadyToRecv(p.r) == 1; }));
        char buf[16];
        Reader st;
        TraceCapture trace;
        auto start = std::chrono::steady_clock::now();
        const Answered a = CallUntilAnswered(
            [&] {
                const int rc = ReadOSP(RecvOSPMsg_OK, p.r, buf, st, sizeof buf);
                if (rc == -1) {
                    EXPECT_EQ(st.step, 9);
                }
                return rc;
            },
            std::chrono::seconds(8));
        EXPECT_EQ(a.rc, -2);
        EXPECT_GE(SecondsSince(start), 3.9);
        EXPECT_LT(a.slowest, kNoWait);
        EXPECT_EQ(st.step, 0);
        EXPECT_EQ(st.act, 0);
        const std::string line = " recv block-header error unable to complete. READ " +
                                 std::to_string(std::strlen(sent)) + " EXPECTED 8 bytes";
        EXPECT_EQ(TraceCapture::LevelOfPart(line), 10);
    }
}

// The rest of the header coming before the time is out completes the block in a later call,
// which goes on to the body at once.
TEST(OSPReaderTest, BlockingReaderCompletesAKeptHeaderInALaterCall) {
    Pair p;
    std::string block = Block("body", 0x8002);
    p.Write(block.substr(0, 2));
    ASSERT_TRUE(WaitFor([&] { return ReadyToRecv(p.r) == 1; }));
    char buf[32];
    Reader st;
    EXPECT_EQ(ReadOSP(RecvOSPMsg_OK, p.r, buf, st, sizeof buf), -1);
    EXPECT_EQ(st.step, 9);
    EXPECT_EQ(st.act, 2);
    // Nothing more yet: answered at once, still partial.
    auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(ReadOSP(RecvOSPMsg_OK, p.r, buf, st, sizeof buf), -1);
    EXPECT_LT(SecondsSince(before), kNoWait);
    EXPECT_EQ(st.step, 9);
    p.Write(block.substr(2));
    EXPECT_EQ(Until([&] { return ReadOSP(RecvOSPMsg_OK, p.r, buf, st, sizeof buf); }), 0);
    EXPECT_EQ(std::string(buf, block.size()), block);
    EXPECT_EQ(st.nmsg, 2);
    EXPECT_EQ(st.step, 0);
}

TEST(OSPReaderTest, UnknownStepIsAnInternalErrorWithoutReset) {
    Pair p;
    p.Write("x");
    ASSERT_TRUE(WaitFor([&] { return ReadyToRecv(p.r) == 1; }));
    char buf[16];
    Reader st;
    st.step = 5;
    st.act = 2;
    EXPECT_EQ(ReadOSP(RecvOSPMsgNOBLOCK, p.r, buf, st, sizeof buf), -2);
    EXPECT_EQ(st.step, 5);
    EXPECT_EQ(st.act, 2);
}

TEST(OSPReaderTest, SelectionIsProcessWide) {
    Pair p;
    p.Write("abc");
    ASSERT_TRUE(WaitFor([&] { return ReadyToRecv(p.r) == 1; }));
    char buf[16];
    Reader st;
    SetNewRecvOSPMessage();
    EXPECT_EQ(RecvOSPMsg(p.r, buf, &st.len, &st.nmsg, &st.step, &st.act, sizeof buf, nullptr), -1);
    EXPECT_EQ(st.step, 9);
    SetOldRecvOSPMessage();
    // The blocking reader keeps a partial header too, and times it: its start is in Len.
    Pair q;
    std::string block = Block("", 2);
    q.Write(block.substr(0, 3));
    ASSERT_TRUE(WaitFor([&] { return ReadyToRecv(q.r) == 1; }));
    st = Reader{};
    EXPECT_EQ(RecvOSPMsg(q.r, buf, &st.len, &st.nmsg, &st.step, &st.act, sizeof buf, nullptr), -1);
    EXPECT_EQ(st.step, 9);
    q.Write(block.substr(3));
    EXPECT_EQ(Until([&] { return RecvOSPMsg(q.r, buf, &st.len, &st.nmsg, &st.step, &st.act, sizeof buf, nullptr); }),
              0);
    EXPECT_EQ(st.nmsg, 2);
}

// ---- the OSP reader with a read-ahead

struct AheadReader {
    Reader st;
    qvtcp::BlockReadAhead ahead{};
    int Read(int sd, char* buf, DTDWORD max) {
        return qvtcp::RecvOSPBlockAhead(sd, buf, &st.len, &st.nmsg, &st.step, &st.act, max, nullptr, &ahead);
    }
};

// Whole blocks of different sizes (one empty) as one stream.
const std::vector<std::string> kAheadBlocks = {Block(Pattern(10), 1), Block("", 2), Block(Pattern(3), 3),
                                               Block(Pattern(30), 0x8002)};

std::string Joined(const std::vector<std::string>& blocks) {
    std::string all;
    for (const std::string& b : blocks) all += b;
    return all;
}

// Wherever the peer's writes split the stream, even inside a header or between a header and a
// kept start of the next, every block comes out whole and in order, no byte is lost and the
// reader ends with nothing kept.
TEST(OSPReadAheadTest, StreamSplitAtEveryByteGivesEveryBlockOnce) {
    SetNewRecvOSPMessage();
    const std::string all = Joined(kAheadBlocks);
    for (size_t cut = 0; cut <= all.size(); ++cut) {
        SCOPED_TRACE(cut);
        Pair p;
        AheadReader r;
        char buf[64];
        std::vector<std::string> got;
        p.Write(all.substr(0, cut));
        if (cut > 0) {
            ASSERT_TRUE(WaitFor([&] { return ReadyToRecv(p.r) == 1; }));
        }
        // Before the rest comes, the reader takes what is there and then finds the socket empty.
        for (int rc = 0; rc != -1;) {
            rc = r.Read(p.r, buf, sizeof buf);
            ASSERT_NE(rc, -2);
            if (rc == 0) got.emplace_back(buf, static_cast<size_t>(r.st.len));
        }
        EXPECT_TRUE(r.ahead.Drained);
        EXPECT_EQ(r.ahead.Taken, cut);
        p.Write(all.substr(cut));
        while (got.size() < kAheadBlocks.size()) {
            ASSERT_EQ(Until([&] { return r.Read(p.r, buf, sizeof buf); }), 0);
            got.emplace_back(buf, static_cast<size_t>(r.st.len));
        }
        EXPECT_EQ(got, kAheadBlocks);
        EXPECT_EQ(r.ahead.Taken, all.size());
        EXPECT_EQ(r.ahead.Len, 0u);
        EXPECT_EQ(r.st.step, 0);
    }
    SetOldRecvOSPMessage();
}

// Two blocks that arrive together: the first block's read also takes the start of the second
// and does not find the socket drained; the second ends on a short read that does, without a
// read that finds nothing. The blocking reader keeps the same bytes.
TEST(OSPReadAheadTest, TwoBlocksInOneArrivalNeedNoEmptyRead) {
    for (const bool nonblocking : {true, false}) {
        SCOPED_TRACE(nonblocking ? "non-blocking" : "blocking");
        if (nonblocking) SetNewRecvOSPMessage();
        Pair p;
        AheadReader r;
        char buf[64];
        const std::string first = Block(Pattern(20), 1), second = Block(Pattern(12), 2);
        p.Write(first + second);
        ASSERT_TRUE(WaitFor([&] { return ReadyToRecv(p.r) == 1; }));
        ASSERT_EQ(r.Read(p.r, buf, sizeof buf), 0);
        EXPECT_EQ(std::string(buf, static_cast<size_t>(r.st.len)), first);
        EXPECT_FALSE(r.ahead.Drained);
        EXPECT_EQ(r.ahead.Len, qvtcp::BlockReadAhead::kMost);
        ASSERT_EQ(r.Read(p.r, buf, sizeof buf), 0);
        EXPECT_EQ(std::string(buf, static_cast<size_t>(r.st.len)), second);
        EXPECT_TRUE(r.ahead.Drained);
        EXPECT_EQ(r.ahead.Taken, first.size() + second.size());
        SetOldRecvOSPMessage();
    }
}

// Blocks back to back, each read with the start of the next: the kept start holds the next
// block's length, so the rest of its header comes in its body's read, one read a block.
TEST(OSPReadAheadTest, BlocksBackToBackTakeOneReadEach) {
    SetNewRecvOSPMessage();
    Pair p;
    AheadReader r;
    char buf[64];
    const std::vector<std::string> blocks = {Block(Pattern(20), 1), Block(Pattern(12), 2), Block("", 3),
                                             Block(Pattern(5), 0x8004)};
    p.Write(Joined(blocks));
    ASSERT_TRUE(WaitFor([&] { return ReadyToRecv(p.r) == 1; }));
    ASSERT_EQ(r.Read(p.r, buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(r.st.len)), blocks[0]);
    for (size_t i = 1; i < blocks.size(); ++i) {
        SCOPED_TRACE(i);
        const long before = g_recvCalls.load();
        ASSERT_EQ(r.Read(p.r, buf, sizeof buf), 0);
        EXPECT_EQ(g_recvCalls.load() - before, 1);
        EXPECT_EQ(std::string(buf, static_cast<size_t>(r.st.len)), blocks[i]);
        EXPECT_EQ(r.st.nmsg, static_cast<DTDWORD>(i + 1));
    }
    EXPECT_TRUE(r.ahead.Drained);
    EXPECT_EQ(r.ahead.Taken, Joined(blocks).size());
    SetOldRecvOSPMessage();
}

// A peer that sends a block and closes: the block comes whole, the next call reports the break
// and leaves nothing kept.
TEST(OSPReadAheadTest, BlockThenCloseGivesTheBlockThenTheBreak) {
    SetNewRecvOSPMessage();
    Pair p;
    AheadReader r;
    char buf[64];
    const std::string block = Block(Pattern(25), 1);
    p.Write(block + block.substr(0, 5));
    p.CloseWriter();
    ASSERT_EQ(Until([&] { return r.Read(p.r, buf, sizeof buf); }), 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(r.st.len)), block);
    EXPECT_EQ(r.ahead.Len, 5u);
    EXPECT_EQ(r.Read(p.r, buf, sizeof buf), -2);
    EXPECT_EQ(r.ahead.Len, 0u);
    EXPECT_EQ(r.st.step, 0);
    SetOldRecvOSPMessage();
}

// The read-ahead never writes past the caller's buffer: with no room after the block, the body
// read asks for the body alone and the next block is read whole all the same.
TEST(OSPReadAheadTest, NoRoomAfterTheBlockReadsExactly) {
    SetNewRecvOSPMessage();
    Pair p;
    AheadReader r;
    const std::string first = Block(Pattern(24), 1), second = Block(Pattern(24), 2);
    std::vector<char> buf(first.size() + 3, '#');
    p.Write(first + second);
    ASSERT_EQ(Until([&] { return r.Read(p.r, buf.data(), static_cast<DTDWORD>(first.size())); }), 0);
    EXPECT_EQ(std::string(buf.data(), first.size()), first);
    EXPECT_EQ(std::string(buf.data() + first.size(), 3), "###");
    EXPECT_EQ(r.ahead.Len, 0u);
    ASSERT_EQ(Until([&] { return r.Read(p.r, buf.data(), static_cast<DTDWORD>(first.size())); }), 0);
    EXPECT_EQ(std::string(buf.data(), second.size()), second);
    SetOldRecvOSPMessage();
}

// ---- the other framers

TEST(RecvMsgTest, LengthBeyondTheBufferBreaksBeforeTheBody) {
    Pair p;
    p.Write(Word(100) + Pattern(100));
    char buf[64];
    Reader st;
    EXPECT_EQ(Until([&] { return RecvMsg(p.r, buf, &st.len, &st.step, &st.act, sizeof buf); }), -2);
    EXPECT_EQ(NumBytesToRead(p.r), 100);
    EXPECT_EQ(st.step, 0);
}

TEST(RecvMsgTest, ZeroLengthFramePartialHeaderAndPeerClose) {
    Pair p;
    char buf[64];
    Reader st;
    p.Write(Word(0));
    EXPECT_EQ(Until([&] { return RecvMsg(p.r, buf, &st.len, &st.step, &st.act, sizeof buf); }), -3);
    EXPECT_EQ(st.step, 0);
    p.Write(Word(5).substr(0, 2));
    ASSERT_TRUE(WaitFor([&] { return NumBytesToRead(p.r) == 2; }));
    EXPECT_EQ(RecvMsg(p.r, buf, &st.len, &st.step, &st.act, sizeof buf), -1);
    EXPECT_EQ(NumBytesToRead(p.r), 2);  // left in the socket
    p.Write(Word(5).substr(2) + "hello");
    EXPECT_EQ(Until([&] { return RecvMsg(p.r, buf, &st.len, &st.step, &st.act, sizeof buf); }), 0);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(st.len, 5);
    p.CloseWriter();
    EXPECT_EQ(Until([&] { return RecvMsg(p.r, buf, &st.len, &st.step, &st.act, sizeof buf); }), -2);
}

TEST(RecvMsgTest, PartialLengthFromAPeerThatClosedBreaks) {
    Pair p;
    p.Write(Word(5).substr(0, 3));
    p.CloseWriter();
    char buf[16];
    Reader st;
    TraceCapture trace;
    EXPECT_EQ(Until([&] { return RecvMsg(p.r, buf, &st.len, &st.step, &st.act, sizeof buf); }), -2);
    EXPECT_EQ(TraceCapture::LevelOf("TCP: Recv partial length of 3 bytes and the peer closed"), 10);
}

using HeaderReader = std::function<int(int, char*, Reader&)>;

TEST(HeaderFramerTest, MalformedDecimalLengthsBreak) {
    struct Case {
        const char* name;
        std::string header;
        HeaderReader read;
    } cases[] = {
        {"ascii negative", "PNUMMT-0005SEQNOSEQVERS20240101120000",
         [](int sd, char* b, Reader& s) { return RecvAsciiHdrMsg(sd, b, &s.len, &s.step, &s.act); }},
        {"ascii no digit", "PNUMMT  abcSEQNOSEQVERS20240101120000",
         [](int sd, char* b, Reader& s) { return RecvAsciiHdrMsg(sd, b, &s.len, &s.step, &s.act); }},
        {"frame negative", "\x02-00005E",
         [](int sd, char* b, Reader& s) { return RecvFrameMsg(sd, b, &s.len, &s.step, &s.act); }},
        {"frame no digit", "\x02  abc E",
         [](int sd, char* b, Reader& s) { return RecvFrameMsg(sd, b, &s.len, &s.step, &s.act); }},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Pair p;
        p.Write(tc.header + Pattern(64));
        std::vector<char> buf(1000009);
        Reader st;
        TraceCapture trace;
        EXPECT_EQ(Until([&] { return tc.read(p.r, buf.data(), st); }), -2);
        EXPECT_EQ(st.step, 0);
        EXPECT_EQ(st.act, 0);
        EXPECT_EQ(st.len, 0);
        EXPECT_EQ(TraceCapture::LevelOfPart(" Malformed length field in header"), 10);
    }
}

TEST(HeaderFramerTest, ZeroLengthsAndHeaderOnlyMessages) {
    struct Case {
        const char* name;
        std::string frame;
        HeaderReader read;
        DTDWORD len;
    } cases[] = {
        {"short 0", std::string("\0\0", 2),
         [](int sd, char* b, Reader& s) { return RecvShortLenMsg(sd, b, &s.len, &s.step, &s.act, 64, nullptr); }, 2},
        {"ascii 00000", "PNUMMT00000SEQNOSEQVERS20240101120000",
         [](int sd, char* b, Reader& s) { return RecvAsciiHdrMsg(sd, b, &s.len, &s.step, &s.act); }, 37},
        {"frame 000000", "\x02" "000000E\x03\x03",
         [](int sd, char* b, Reader& s) { return RecvFrameMsg(sd, b, &s.len, &s.step, &s.act); }, 10},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Pair p;
        p.Write(tc.frame);
        std::vector<char> buf(1000009);
        Reader st;
        EXPECT_EQ(Until([&] { return tc.read(p.r, buf.data(), st); }), 0);
        EXPECT_EQ(st.len, tc.len);
        EXPECT_EQ(st.step, 0);
        EXPECT_EQ(std::string(buf.data(), tc.frame.size()), tc.frame);
    }
}

TEST(HeaderFramerTest, ShortLengthBeyondTheBufferAndIncompleteHeader) {
    Pair p;
    p.Write(std::string("\x01\x00", 2) + Pattern(256));
    char buf[64];
    Reader st;
    EXPECT_EQ(Until([&] { return RecvShortLenMsg(p.r, buf, &st.len, &st.step, &st.act, sizeof buf, nullptr); }), -2);
    EXPECT_EQ(NumBytesToRead(p.r), 256);

}

// A partial header of the framers with a header of their own is kept (Step 9) and completed by
// a later call; no call waits. One that stays partial for its time (as many seconds as the
// one-second waits each once made) breaks with the read error line.
TEST(HeaderFramerTest, PartialHeadersAreKeptAndTimedWithoutWaiting) {
    struct Case {
        const char* name;
        std::string frame;
        size_t header;
        double seconds;
        std::function<int(int, char*, Reader&)> read;
    };
    const std::string ascii = std::string("0001AB00004") + std::string(26, ' ') + "body";
    const std::string framed = std::string("\x02") + "000004E" + "body" + "\x03\x03";
    const std::vector<Case> cases = {
        {"short length", std::string("\x00\x04", 2) + "body", 2, 2,
         [](int sd, char* b, Reader& st) { return RecvShortLenMsg(sd, b, &st.len, &st.step, &st.act, 256, nullptr); }},
        {"ascii header", ascii, 37, 37,
         [](int sd, char* b, Reader& st) { return RecvAsciiHdrMsg(sd, b, &st.len, &st.step, &st.act); }},
        {"frame header", framed, 8, 8,
         [](int sd, char* b, Reader& st) { return RecvFrameMsg(sd, b, &st.len, &st.step, &st.act); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char buf[256];
        {
            // Completed in a later call.
            Pair p;
            p.Write(c.frame.substr(0, 1));
            ASSERT_TRUE(WaitFor([&] { return ReadyToRecv(p.r) == 1; }));
            Reader st;
            auto before = std::chrono::steady_clock::now();
            EXPECT_EQ(c.read(p.r, buf, st), -1);
            EXPECT_EQ(c.read(p.r, buf, st), -1);
            EXPECT_LT(SecondsSince(before), kNoWait);
            EXPECT_EQ(st.step, 9);
            EXPECT_EQ(st.act, 1);
            p.Write(c.frame.substr(1));
            EXPECT_EQ(Until([&] { return c.read(p.r, buf, st); }), 0);
            EXPECT_EQ(std::string(buf, c.frame.size()), c.frame);
            EXPECT_EQ(st.len, static_cast<DTDWORD>(c.frame.size()));
        }
        if (c.seconds > 10) continue;  // the ASCII header's 37 s are not waited for here
        {
            // Never completed: broken after its time, no call having waited.
            Pair p;
            p.Write(c.frame.substr(0, c.header - 1));
            ASSERT_TRUE(WaitFor([&] { return ReadyToRecv(p.r) == 1; }));
            Reader st;
            TraceCapture trace;
            auto start = std::chrono::steady_clock::now();
            const Answered a = CallUntilAnswered([&] { return c.read(p.r, buf, st); },
                                                 std::chrono::seconds(static_cast<long>(c.seconds) + 4));
            EXPECT_EQ(a.rc, -2);
            EXPECT_GE(SecondsSince(start), c.seconds - 0.1);
            EXPECT_LT(a.slowest, kNoWait);
            EXPECT_EQ(st.step, 0);
            EXPECT_EQ(TraceCapture::LevelOfPart(" recv ERROR header incomplete"), 5);
        }
    }
}

// ---- writers and readers together

using Writer = int (*)(int, const char*, int, char*, unsigned long*, int);

// Writes one frame through a writer, resuming with the caller's running count as the writer
// asks, while the peer is drained; answers the counts each call gave back.
std::vector<unsigned long> WriteAll(Writer w, int sd, const std::string& data, size_t frame_len, char* tmp,
                                    const std::function<void()>& drain) {
    std::vector<unsigned long> gave;
    unsigned long count = 0;
    WaitFor(
        [&] {
            unsigned long c = count;
            int rc = w(sd, data.data(), static_cast<int>(data.size()), tmp, &c, 0);
            if (rc == 0) {
                gave.push_back(c);
                count += c;
            }
            drain();
            return count >= frame_len;
        },
        std::chrono::milliseconds(10000));
    return gave;
}

TEST(WriterTest, EachWriterResumesOverASmallSendBufferAndItsReaderGetsTheFrame) {
    std::string body = Pattern(60000);
    std::string ascii = "PNUMMT60000SEQNOSEQVERS20240101120000" + body;
    std::string frame = "\x02" "060000E" + body + "\x03\x03";
    struct Case {
        const char* name;
        Writer write;
        std::string data;  // what the caller passes
        std::string wire;  // what the peer must receive
        HeaderReader read;
        std::string message;  // what the reader gives back
    } cases[] = {
        {"4-byte length", SendMsg, body, Word(body.size()) + body,
         [](int sd, char* b, Reader& s) { return RecvMsg(sd, b, &s.len, &s.step, &s.act, 70000); }, body},
        {"2-byte length", SendShortLenMsg, body, std::string("\xea\x60", 2) + body,
         [](int sd, char* b, Reader& s) { return RecvShortLenMsg(sd, b, &s.len, &s.step, &s.act, 70000, nullptr); },
         std::string("\xea\x60", 2) + body},
        {"ascii header", SendAsciiHdrMsg, ascii, ascii,
         [](int sd, char* b, Reader& s) { return RecvAsciiHdrMsg(sd, b, &s.len, &s.step, &s.act); }, ascii},
        {"frame header", SendFrameMsg, frame, frame,
         [](int sd, char* b, Reader& s) { return RecvFrameMsg(sd, b, &s.len, &s.step, &s.act); }, frame},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Pair p;
        SetSocketAsync(p.w, 1);
        std::vector<char> tmp(tc.wire.size()), buf(1000009);
        Reader st;
        int rc = -1;
        auto drain = [&] {
            if (rc != 0) rc = tc.read(p.r, buf.data(), st);
        };
        auto gave = WriteAll(tc.write, p.w, tc.data, tc.wire.size(), tmp.data(), drain);
        EXPECT_GT(gave.size(), 1u);  // the small buffer splits the frame
        unsigned long sum = 0;
        for (unsigned long g : gave) sum += g;
        EXPECT_EQ(sum, tc.wire.size());
        EXPECT_TRUE(WaitFor([&] {
            drain();
            return rc != -1;
        }));
        EXPECT_EQ(rc, 0);
        ASSERT_EQ(static_cast<size_t>(st.len), tc.message.size());
        EXPECT_EQ(std::string(buf.data(), tc.message.size()), tc.message);
    }
}

TEST(WriterTest, SendOSPMsgKeepsTheRunningCount) {
    Pair p;
    SetSocketAsync(p.w, 1);
    std::string block = Block(Pattern(60000), 1);
    std::vector<char> buf(70000);
    Reader st;
    int rc = -1;
    unsigned long count = 0;
    std::vector<unsigned long> seen;
    EXPECT_TRUE(WaitFor([&] {
        if (count < block.size() && SendOSPMsg(p.w, block.data(), static_cast<int>(block.size()), &count, nullptr) == 0)
            seen.push_back(count);
        if (rc != 0) rc = ReadOSP(RecvOSPMsgNOBLOCK, p.r, buf.data(), st, static_cast<DTDWORD>(buf.size()));
        return rc == 0 && count == block.size();
    }));
    ASSERT_GT(seen.size(), 1u);
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]);
    EXPECT_EQ(seen.back(), block.size());
    EXPECT_EQ(std::string(buf.data(), block.size()), block);
}

TEST(WriterTest, NotWritablePeerGoneErrorAndUrgent) {
    Pair p;
    SetSocketAsync(p.w, 1);
    std::string chunk = Pattern(65536);
    while (send(p.w, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
    char tmp[16];
    unsigned long count = 0;
    EXPECT_EQ(SendMsg(p.w, "abc", 3, tmp, &count, 0), -1);
    EXPECT_EQ(SendOSPMsg(p.w, "abc", 3, &count, nullptr), -1);
    EXPECT_EQ(count, 0u);

    Pair q;
    close(q.r);
    q.r = -1;
    count = 0;
    EXPECT_EQ(SendMsg(q.w, "abc", 3, tmp, &count, 0), -2);
    EXPECT_EQ(SendOSPMsg(q.w, "abc", 3, nullptr, nullptr), -2);

    TraceCapture trace;
    EXPECT_EQ(SendMsg(-1, "abc", 3, tmp, &count, 0), EBADF);
    EXPECT_EQ(TraceCapture::LevelOf("send"), 0);
    EXPECT_EQ(SendOSPMsg(-1, "abc", 3, nullptr, nullptr), EBADF);
    EXPECT_EQ(TraceCapture::LevelOf("TCP: SendOSPMsg **** SEND ERROR [" + std::to_string(EBADF) + "] ****"), 10);

    // Urgent data goes out of band and the call answers -1.
    auto [c, s] = TcpPair();
    count = 0;
    EXPECT_EQ(SendShortLenMsg(c, "!", 1, tmp, &count, 1), -1);
    EXPECT_EQ(count, 0u);
    char oob = 0;
    EXPECT_TRUE(WaitFor([&] { return recv(s, &oob, 1, MSG_OOB) == 1; }));
    EXPECT_EQ(oob, '!');
    close(c);
    close(s);
}

TEST(WriterTest, ShortLengthThatDoesNotFitIsRefused) {
    Pair p;
    std::vector<char> data(70000), tmp(70002);
    unsigned long count = 0;
    EXPECT_EQ(SendShortLenMsg(p.w, data.data(), 70000, tmp.data(), &count, 0), EMSGSIZE);
    EXPECT_EQ(NumBytesToRead(p.r), 0);
}

TEST(Buff2NumTest, DecimalFields) {
    struct {
        const char* text;
        int size;
        long value;
    } table[] = {
        {"00042xyz", 5, 42}, {"  42x", 5, 42}, {"-0005", 5, -5}, {"+0012", 5, 12},
        {"abc12", 5, 0},     {"123456789", 6, 123456}, {"12", 0, 0}, {"7\0" "99", 4, 7},
    };
    for (auto& row : table) EXPECT_EQ(Buff2Num(row.text, row.size), row.value) << row.text;
}

}  // namespace

namespace {

TEST(StatisticsTest, WritesAndBodyReadsAreCountedOnTheConnection) {
    ConnStatRec stat{};
    ConnRec conn{};
    conn.Stat = &stat;
    Pair p;
    std::string block = Block(Pattern(100), 0x8001);
    unsigned long sent = 0;
    ASSERT_EQ(SendOSPMsg(p.w, block.data(), 50, &sent, &conn), 0);
    ASSERT_EQ(SendOSPMsg(p.w, block.data(), static_cast<int>(block.size()), &sent, &conn), 0);
    EXPECT_EQ(sent, block.size());
    EXPECT_EQ(stat.NumSend, 2u);
    EXPECT_EQ(stat.NumBytesSent, block.size());

    char buf[256];
    Reader st;
    TraceCapture trace;
    EXPECT_EQ(Until([&] { return RecvOSPMsgNOBLOCK(p.r, buf, &st.len, &st.nmsg, &st.step, &st.act, sizeof buf, &conn); }),
              0);
    EXPECT_EQ(stat.NumRecv, 1u);
    EXPECT_EQ(stat.NumBytesRecv, 100u);  // the body; the header read is not a body read
    EXPECT_EQ(TraceCapture::LevelOfPart(" block Recv Len=108 NMsg=1 Compress=1"), 3);

    p.Write(std::string("\0\x03", 2) + "abc");
    st = Reader{};
    EXPECT_EQ(Until([&] { return RecvShortLenMsg(p.r, buf, &st.len, &st.step, &st.act, sizeof buf, &conn); }), 0);
    EXPECT_EQ(stat.NumRecv, 2u);
    EXPECT_EQ(stat.NumBytesRecv, 103u);

    // Without counters nothing is touched.
    conn.Stat = nullptr;
    sent = 0;
    EXPECT_EQ(SendOSPMsg(p.w, block.data(), static_cast<int>(block.size()), &sent, &conn), 0);
}

}  // namespace

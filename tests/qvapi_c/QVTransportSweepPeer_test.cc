// Host code run from every transport line of a whole client session, swept. The transport's
// debug lines (at the most detailed level), its flow-control lines, every call of a block
// procedure installed on the conversation's compressed connection and every call of the
// negotiation check hook are the host's code on the pump's thread, as the exported transport
// interface lets a host install them. A session through the public interface against the gateway
// test peer (a compressed open, the login, a subscription with its image and updates in blocks
// the peer compresses, a query, a transaction, the close, then the shutdown) is first run to
// count those lines; then it runs once for each line k with procedures that close the line's
// conversation at line k, and once with procedures that shut the library down there. Each run
// must end cleanly: every call returns, every open and end is heard of at most once, the
// shutdowns answer 0 and the next run works; the sanitizer build watches every record read after
// the host's code. The same session also runs with the gateway breaking the connection at each
// step (hang-up, channel close, protocol-error packet, a block of impossible length).
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "GatewayPeerProcess.h"
#include "LibraryStart.h"
#include "QVApi.h"
#include "QVDT.h"
#include "QuoteClass.h"
#include "SessionHeard.h"
#include "TransportSweep.h"
#include "TestPeers.h"

namespace {

using qvapitest::kQuote;
using qvapitest::PQuote;

const auto* gEnv = ::testing::AddGlobalTestEnvironment(new qvapitest::PeerLibrary(qvapitest::kQuoteClasses, nullptr, kQuote, sizeof(PQuote)));

using namespace qvapitest;  // what the host heard of each conversation (SessionHeard.h)
using namespace sweeptest;   // the host's procedures and their count of lines (TransportSweep.h)

// The conversations a line is about: the connection it names (a channel's socket part), else the
// registered conversations, else every socket of the transport (during an open nothing is
// registered yet). Each is closed as a conversation, or, when the library does not know it as
// one, as a transport connection.
void CloseConversationsOf(long named) {
    static std::vector<long> ids;
    ids.clear();
    if (named > 0) ids.push_back(named & 0xFFFF);
    if (ids.empty()) QVEnumConversation([](long conv, int) { ids.push_back(conv); });
    if (ids.empty())
        DTEnum(
            DT_PROT_OSP,
            [](DTDWORD tp, DTDWORD id, unsigned long) -> DTDWORD {
                if (DTIsAChannel(tp, id) == 0) ids.push_back(id);
                return 0;
            },
            0);
    for (long id : ids)
        if (QVCloseConversation(id) == QVInvalidConvIdError) DTCloseConnection(DT_PROT_OSP, id);
}

long gShutdownResult = 0;
void Act_(Act act, long named) {
    if (act == Act::Shutdown)
        gShutdownResult = QVShutdown();
    else
        CloseConversationsOf(named);
}

// Where the gateway breaks the session, and how.
struct Break {
    int step = 0;  // 0: never
    const char* how = "";
};

class TransportSweepPeer : public PeerSession {
  protected:
    void SetUp() override {
        peer.pump_step = [] { QVRun(); };
        gAction = Act_;
        port = peer.Port();
        ASSERT_GT(port, 0);
        zip = QVCreateContext();
        ASSERT_NE(zip, nullptr);
        ASSERT_EQ(QVSetContextAttribute(zip, 1, const_cast<char*>("ZIP")), 0);
    }
    void TearDown() override {
        Remove();
        QVDestroyContext(zip);
    }

    static bool Registered(long conv) {
        static long wanted;
        static bool found;
        wanted = conv;
        found = false;
        QVEnumConversation([](long c, int) { found = found || c == wanted; });
        return found;
    }
    // The conversation is neither refused nor ended nor, after the sweep's line, gone.
    bool Alive(long conv) override { return HeardAlive(conv) && (!gSweep.fired || Registered(conv)); }
    // At the session's step n the gateway breaks it as told: true when the session goes on.
    bool Step(long conv, int n) {
        if (brk.step != n) return true;
        peer.Cmd(brk.how);
        if (std::strcmp(brk.how, "hardreset") == 0) return ResetWhileSent(conv);
        // The conversation ends, or lives on when the break is one it survives: it has had the
        // break once the peer has sent it and a few passes ran.
        peer.Cmd("mark break");
        peer.Wait("MARK break", std::chrono::seconds(5));
        peer.PumpUntil([this, conv] { return !Alive(conv); }, std::chrono::milliseconds(200));
        return false;
    }

    // The gateway resets the connection: once the reset is there, and before the pump reads it,
    // the host sends a block on the conversation, so that the write meets the reset and every
    // failed-write line comes. The conversation then ends.
    bool ResetWhileSent(long conv) {
        // The conversation's channel, and its socket: the one of each the transport has.
        static DTDWORD channel, socket;
        channel = socket = 0;
        DTEnum(
            DT_PROT_OSP,
            [](DTDWORD tp, DTDWORD id, unsigned long) -> DTDWORD {
                (DTIsAChannel(tp, id) != 0 ? channel : socket) = id;
                return 0;
            },
            0);
        ConnPtr s = socket != 0 ? DTGetConnFromID(DT_PROT_OSP, socket) : nullptr;
        // A conversation a line closed already has no socket for the gateway to reset.
        if (!Alive(conv) || s == nullptr || channel == 0 || s->Status != DT_CONN_OPEN) return false;
        pollfd p{static_cast<int>(s->SocketID), POLLIN, 0};
        if (poll(&p, 1, qvtest::ScaledMs(5000)) != 1) return Stop(__LINE__);
        std::string m(600, 'r');
        DTSendMessage(DT_PROT_OSP, channel, m.data(), static_cast<DTDWORD>(m.size()), nullptr, 0, 0);
        peer.PumpUntil([this, conv] { return !Alive(conv); }, std::chrono::milliseconds(200));
        return false;
    }

    // One whole session; true when it ran to its end.
    bool Session(unsigned long run) {
        gHeard.clear();
        // Whatever the peer said of earlier runs is passed over.
        peer.Cmd("mark " + std::to_string(run));
        if (peer.Wait("MARK " + std::to_string(run), std::chrono::seconds(10)).empty()) return Stop(__LINE__);
        if (QVStart() != 0 && QVStart() != -3) return Stop(__LINE__);
        gShutdownResult = 0;
        Install();
        const bool whole = Conversation(run);
        // The close is the session's own; what a break or a procedure left open goes with the
        // shutdown.
        const long down = QVShutdown();
        Remove();
        // (After the procedure's shutdown there is nothing left to shut down.)
        if (!(gSweep.fired && gSweep.act == Act::Shutdown)) {
            EXPECT_EQ(down, 0) << "the session's shutdown";
        }
        return whole;
    }

    bool Conversation(unsigned long run) {
        QVRevision rev{1, 0, 0};
        const long conv = QVOpenConversationExt("127.0.0.1", static_cast<unsigned short>(port), QVUserTrader, 7,
                                                "alice", "pw", &rev, 0, OnOpen, OnBroken, run, nullptr, zip);
        if (conv <= 0) return Stop(__LINE__);
        opened = conv;
        // The host's block procedure replaces the library's on the compressed connection.
        if (DTSetEncDecFunction(DT_PROT_OSP, conv, Block) != 0 && Alive(conv)) return Stop(__LINE__);
        if (!Step(conv, 1)) return false;
        if (Recv(conv, 100, "ReqID", std::to_string(run)).empty()) return Stop(__LINE__);
        peer.Cmd("login ok");
        if (!Until(conv, [conv] { return gHeard[conv].opens > 0; })) return Stop(__LINE__);
        if (!Step(conv, 2)) return false;

        const long sub = QVStartSubscribeClassExt(conv, QVComunicationModeDefault, QVFlowAll, kQuote, 0, nullptr,
                                                  QVQueryAll, 1, nullptr, nullptr, OnAnswer, OnNotify, 5, 0, nullptr);
        if (sub <= 0) return Stop(__LINE__);
        const size_t answers = gAnswers;
        if (Recv(conv, 120, "ReqID", std::to_string(sub)).empty()) return Stop(__LINE__);
        peer.Cmd("sub ok key=7");
        if (!Until(conv, [answers] { return gAnswers > answers; })) return Stop(__LINE__);
        if (!Step(conv, 3)) return false;
        // The image, then a block of updates long enough for the peer to compress it.
        const size_t notices = gNotices;
        peer.Cmd("image key=7 keyid=1 n=2 obj=u32:5,dbl:1.5,str9:abc");
        peer.Cmd("update key=7 ca=2 obj=u32:5,dbl:2.5,str9:abc count=24");
        if (!Until(conv, [notices] { return gNotices >= notices + 26; })) return Stop(__LINE__);
        if (!Step(conv, 4)) return false;

        if (QVQueryCreate(conv, 900, 61, kQuote, nullptr, OnQueryCreate, OnRow) != 0) return Stop(__LINE__);
        if (Recv(conv, 135).empty()) return Stop(__LINE__);
        peer.Cmd("query ok key=44 rows=1 follows=0");
        peer.Cmd("row key=44 seq=1 class=5501 obj=u32:1,dbl:1.5,str9:one");
        peer.Cmd("eoq key=44");
        const size_t rows = gRows + 2, calls = gQueryCalls + 1;
        if (!Until(conv, [rows, calls] { return gRows >= rows && gQueryCalls >= calls; })) return Stop(__LINE__);
        if (!Step(conv, 5)) return false;

        if (!Transaction(conv)) return Stop(__LINE__);
        if (!Step(conv, 6)) return false;
        return QVCloseConversation(conv) == 0;
    }

    // What every run must leave: each open and each end heard of at most once, a refused open
    // without an end, nothing registered after the shutdown, and the procedure's shutdown
    // answered 0.
    void CheckEnd() {
        ExpectEachHeardOnce();
        if (gSweep.fired && gSweep.act == Act::Shutdown) {
            EXPECT_EQ(gShutdownResult, 0);
        }
        static int left;
        left = 0;
        QVEnumConversation([](long, int) { left++; });
        EXPECT_EQ(left, 0) << "nothing left registered";
        if (opened > 0) {
            EXPECT_NE(QVCloseConversation(opened), 0) << "closed already";
        }
        opened = 0;
    }

    bool Stop(int line) {
        stoppedAt = line;
        if (opened > 0) {
            const Heard& h = gHeard[opened];
            // What the host and the peer saw last, for a session that stopped where none should.
            std::fprintf(stderr, "session stopped at line %d: conversation %ld, %d opens (result %ld), %d ends, %s\n",
                         line, opened, h.opens, h.openResult, h.ends, Registered(opened) ? "registered" : "gone");
            const size_t n = peer.seen.size();
            for (size_t i = n > 25 ? n - 25 : 0; i < n; i++) std::fprintf(stderr, "  peer: %s\n", peer.seen[i].c_str());
        }
        return false;
    }

    QVContext zip = nullptr;
    long opened = 0;
    int stoppedAt = 0;
    Break brk;
};

unsigned long gRun = 1;

TEST_F(TransportSweepPeer, EveryTransportLineClosesOrShutsDownAndTheRunEndsCleanly) {
    const auto start = std::chrono::steady_clock::now();
    long total = 0;
    const long missed = SweepEveryLine([this] { return Session(gRun++); }, [this] { CheckEnd(); }, &total);
    ASSERT_GT(total, 0);
    ASSERT_FALSE(HasFailure());
    EXPECT_LE(missed, total / 10) << "lines that did not come";
    gSweep = Sweeper{};
    EXPECT_TRUE(Session(gRun++)) << "a whole session after it all; stopped at line " << stoppedAt;
    CheckEnd();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    std::printf("transport lines swept: %ld, each closing and shutting down (%ld did not come), %lld ms\n", total,
                missed, static_cast<long long>(ms));
}

// The gateway resets the connection while the host sends a block, after the updates came in
// compressed blocks and after the login: every line of those sessions, the failed write's own among
// them, closes or shuts down in its turn.
TEST_F(TransportSweepPeer, AGatewayThatResetsWhileABlockIsSentAtEveryLine) {
    for (const int step : {3, 2}) {
        SCOPED_TRACE("reset at step " + std::to_string(step));
        brk = Break{step, "hardreset"};
        long total = 0;
        // The session ends short at the reset, as it should: not stopped before it.
        const auto session = [this] {
            stoppedAt = 0;
            const bool shortAtTheReset = !Session(gRun++) && stoppedAt == 0;
            // The closed connections' records go with the transport's next pass, before the next
            // run: the library stays started by this program, and their lines would add up.
            for (int i = 0; i < 3 && DT != nullptr; ++i) DTRun();
            return shortAtTheReset;
        };
        const long missed = SweepEveryLine(session, [this] { CheckEnd(); }, &total);
        ASSERT_GT(total, 0);
        ASSERT_FALSE(HasFailure());
        EXPECT_TRUE(Counted("SEND ERROR")) << "the failed write's own line came";
        EXPECT_FALSE(gBlockLines.empty()) << "the block procedure ran";
        EXPECT_LE(missed, total / 10) << "lines that did not come";
    }
    brk = Break{};
    gSweep = Sweeper{};
    EXPECT_TRUE(Session(gRun++)) << "a whole session after it all; stopped at line " << stoppedAt;
    CheckEnd();
}

TEST_F(TransportSweepPeer, TheGatewayBreaksAtEveryStepAndTheRunEndsCleanly) {
    for (const char* how : {"disconnect", "chclose", "protoerr", "badlen", "hardreset"}) {
        for (int step = 1; step <= 6; step++) {
            SCOPED_TRACE(std::string(how) + " at step " + std::to_string(step));
            gSweep = Sweeper{};
            brk = Break{step, how};
            EXPECT_FALSE(Session(gRun++)) << "the break ends the session short";
            CheckEnd();
            if (HasFailure()) return;
        }
    }
    brk = Break{};
    gSweep = Sweeper{};
    EXPECT_TRUE(Session(gRun++)) << "a whole session after the breaks; stopped at line " << stoppedAt;
    CheckEnd();
}

}  // namespace

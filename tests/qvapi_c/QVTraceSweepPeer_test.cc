// Host code run from any trace line, swept: a whole session through the public interface against
// the gateway test peer (a layer-2 login, two subscriptions, one incremental, whose changes
// rebuild the update road's key index, images and updates of one route before and after each
// rebuild and with the trace turned down, a stop, a query paged to its end and destroyed, a
// transaction and its result, then a layer-1 login, whose market information comes on the
// library's own subscriptions, and a status update on them, and the closes) is first run at the
// Full trace level to count its lines. It then runs once for each of those lines with a trace
// procedure that closes every conversation there, and once with one that shuts the library down
// there. Each run must end cleanly: every open and every end heard of at most once, nothing left
// open, the library still started (or shut down and startable again), and the next run working;
// the sanitizer build watches every record the library reads after the host code ran.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "GatewayPeerProcess.h"
#include "LibraryStart.h"
#include "QVApi.h"
#include "QuoteClass.h"
#include "SessionHeard.h"

namespace {

using qvapitest::kQuote;
using qvapitest::PQuote;
constexpr const char* kClasses = qvapitest::kQuoteClasses;
// Every kind of line: calls in and out, the engine, the transport, the data both ways, the host's.
constexpr long kAllOptions = 1 | 2 | 4 | 8 | 16 | 32;

const auto* gEnv = ::testing::AddGlobalTestEnvironment(new qvapitest::PeerLibrary(kClasses, nullptr, kQuote, sizeof(PQuote)));

using namespace qvapitest;  // what the host heard of each conversation (SessionHeard.h)

// The sweep's trace procedure: counts the lines, leaving out the pump's own line after each pass
// (their number follows the scheduler; the conversation tests close at it), and at line `fireAt`
// closes every conversation or shuts the library down, then turns the trace down to errors, so
// that what follows in the same pass (the rest of a block of updates of one route) runs untraced.
struct Sweeper {
    long fireAt = 0;  // 0: only count
    bool shutdown = false;
    long lines = 0;
    bool fired = false;
    bool inside = false;
    long shutdownResult = 0;
};
Sweeper gSweep;
size_t gMarketStatus = 0;  // the market status lines of layer-1 conversations
void SweepTrace(long, char* text) {
    if (std::strstr(text, "Market Status") != nullptr) gMarketStatus++;
    if (gSweep.inside || gSweep.fired || std::strncmp(text, "<-- QVRun", 9) == 0) return;
    if (++gSweep.lines != gSweep.fireAt) return;
    gSweep.inside = true;
    gSweep.fired = true;
    if (gSweep.shutdown) {
        gSweep.shutdownResult = QVShutdown();
    } else {
        static std::vector<long> open;
        open.clear();
        QVEnumConversation([](long conv, int) { open.push_back(conv); });
        for (long conv : open) QVCloseConversation(conv);
    }
    QVSetTraceMode(SweepTrace, QVLevel_Error, 0, 0, 0, 0);
    gSweep.inside = false;
}

class TraceSweepPeer : public PeerSession {
  protected:
    void SetUp() override {
        peer.pump_step = [] { QVRun(); };
        port = peer.Port();
        ASSERT_GT(port, 0);
    }

    // (Whether a conversation lives is learnt from the host's callbacks alone, since any call into
    // the library writes lines of its own.)
    // Opens a conversation and waits for its login at the peer: the conversation, or 0. The
    // login's ReqID is the run's, which tells it from an earlier run's.
    long Open(unsigned long reqID) {
        QVRevision rev{1, 0, 0};
        const long conv = QVOpenConversationExt(const_cast<char*>("127.0.0.1"), static_cast<unsigned short>(port),
                                                QVUserTrader, 7, const_cast<char*>("alice"), const_cast<char*>("pw"),
                                                &rev, 0, OnOpen, OnBroken, reqID, nullptr, nullptr);
        if (conv <= 0) return 0;
        opened.push_back(conv);
        return Recv(conv, 100, "ReqID", std::to_string(reqID)).empty() ? 0 : conv;
    }
    long Subscribe(long conv, unsigned long reqID, QVSubscribeFlowEnum flow) {
        return QVStartSubscribeClassExt(conv, QVComunicationModeDefault, flow, kQuote, 0, nullptr, QVQueryAll, 1,
                                        nullptr, nullptr, OnAnswer, OnNotify, reqID, 0, nullptr);
    }
    // Subscribes, and has the peer accept it under that key: the subscription, or 0.
    long Subscribed(long conv, unsigned long reqID, int key, QVSubscribeFlowEnum flow = QVFlowAll) {
        const long id = Subscribe(conv, reqID, flow);
        if (id <= 0) return 0;
        const size_t answers = gAnswers;
        if (Recv(conv, 120, "ReqID", std::to_string(id)).empty()) return 0;
        peer.Cmd("sub ok key=" + std::to_string(key));
        return Until(conv, [answers] { return gAnswers > answers; }) ? id : 0;
    }
    // The peer sends those commands' updates; true once the host has had n more notices.
    bool Updates(long conv, const std::vector<std::string>& cmds, size_t n) {
        const size_t before = gNotices;
        for (const auto& c : cmds) peer.Cmd(c);
        return Until(conv, [before, n] { return gNotices >= before + n; });
    }

    // The layer-2 half: login, subscriptions and the index rebuilt between updates of one route,
    // the same route with the trace down, a stop, a query and a transaction, then the close.
    bool LayerTwo(unsigned long run) {
        const long conv = Open(2 * run + 1);
        if (conv <= 0) return Stop(__LINE__);
        peer.Cmd("login ok");
        if (!Until(conv, [conv] { return gHeard[conv].opens > 0; })) return Stop(__LINE__);
        // The first updates build the index; the second subscription makes it stale, so the next
        // update of the first one's route rebuilds it, the rest of its block takes the kept route.
        if (!Subscribed(conv, 1, 7)) return Stop(__LINE__);
        if (!Updates(conv,
                     {"image key=7 keyid=1 n=2 obj=u32:5,dbl:1.5,str9:abc",
                      "update key=7 ca=2 obj=u32:5,dbl:2.5,str9:abc"},
                     3))
            return Stop(__LINE__);
        // The second takes the incremental form, whose updates carry their changed fields.
        const long second = Subscribed(conv, 2, 8, QVDiffMaskedFlowAll);
        if (second == 0) return Stop(__LINE__);
        if (!Updates(conv,
                     {"update key=7 ca=2 obj=u32:5,dbl:3.5,str9:abc count=3",
                      "masked key=8 form=inc keyid=1 ca=2 obj=key:u32:6,dbl:2.5,str9:def "
                      "prev=key:u32:6,dbl:1.5,str9:def"},
                     4))
            return Stop(__LINE__);
        // The same route again with the trace down, then up again.
        QVSetTraceMode(SweepTrace, QVLevel_Error, 0, 0, 0, 0);
        const bool quiet = Updates(conv, {"update key=7 ca=2 obj=u32:5,dbl:4.5,str9:abc count=2"}, 2);
        QVSetTraceMode(SweepTrace, QVLevel_Full, kAllOptions, 0, 0, 0);
        if (!quiet) return Stop(__LINE__);
        // A stop makes the index stale once more.
        if (QVStopSubscribeClass(conv, kQuote, second) != 0) return Stop(__LINE__);
        if (Recv(conv, 122, "SubscribeKey", "8").empty()) return Stop(__LINE__);
        const size_t answers = gAnswers;
        peer.Cmd("stopres key=8 result=0");
        if (!Until(conv, [answers] { return gAnswers > answers; })) return Stop(__LINE__);
        if (!Updates(conv, {"update key=7 ca=2 obj=u32:5,dbl:5.5,str9:abc count=2"}, 2)) return Stop(__LINE__);
        return QueryTransactionAndClose(conv);
    }
    bool QueryTransactionAndClose(long conv) {
        if (QVQueryCreate(conv, 900, 61, kQuote, nullptr, OnQueryCreate, OnRow) != 0) return Stop(__LINE__);
        if (Recv(conv, 135).empty()) return Stop(__LINE__);
        peer.Cmd("query ok key=44 rows=2 follows=0");
        peer.Cmd("row key=44 seq=1 class=5501 obj=u32:1,dbl:1.5,str9:one");
        peer.Cmd("row key=44 seq=2 class=5501 obj=u32:2,dbl:2.5,str9:two");
        peer.Cmd("eoq key=44");
        const size_t rows = gRows + 3, calls = gQueryCalls + 1;
        if (!Until(conv, [rows, calls] { return gRows >= rows && gQueryCalls >= calls; })) return Stop(__LINE__);
        if (QVQueryDestroy(conv, 44, 63, OnDestroy) != 0) return Stop(__LINE__);
        if (Recv(conv, 140).empty()) return Stop(__LINE__);
        peer.Cmd("destroyres key=44 result=0");
        if (!Until(conv, [calls] { return gQueryCalls >= calls + 1; })) return Stop(__LINE__);

        if (!Transaction(conv)) return Stop(__LINE__);
        return QVCloseConversation(conv) == 0;
    }

    // The layer-1 half: the older login after a refused revision, the market information on the
    // library's own subscriptions, a status update on them, then the close.
    bool LayerOne(unsigned long run) {
        const long conv = Open(2 * run + 2);
        if (conv <= 0) return Stop(__LINE__);
        peer.Cmd("login result=3");
        if (Recv(conv, 100, "Revision", "0").empty()) return Stop(__LINE__);
        peer.Cmd("login layer1");
        if (Recv(conv, 102).empty() || Recv(conv, 102).empty()) return Stop(__LINE__);
        peer.Cmd("mrkstatus status=4 type=9 env=2 abi=ABI");
        peer.Cmd("mrkprefs date=20240305 abi=ABI77");
        if (!Until(conv, [conv] { return gHeard[conv].opens > 0; })) return Stop(__LINE__);
        // A status update after the open, to the library's own layer-1 subscription.
        const size_t status = gMarketStatus;
        peer.Cmd("mrkstatus status=4 type=9 env=2 abi=ABI");
        // (Its line is the sign it came, unless the trace was turned down meanwhile.)
        if (!Until(conv, [status] { return gMarketStatus > status || gSweep.fired; })) return Stop(__LINE__);
        return QVCloseConversation(conv) == 0;
    }

    // One run of the whole session with the sweep's procedure set at Full; true when it ran to
    // its end.
    bool Session(unsigned long run) {
        gHeard.clear();
        opened.clear();
        QVSetTraceMode(SweepTrace, QVLevel_Full, kAllOptions, 0, 0, 0);
        const bool whole = LayerTwo(run) && LayerOne(run);
        QVSetTraceMode(nullptr, QVLevel_Error, 0, 0, 0, 0);
        return whole;
    }

    // What every run must leave: each open and each end heard of at most once, an open refused
    // or ended, nothing left registered once the test closed what the run left, and the library
    // started (or, when shut down, startable again).
    void CheckEnd(bool shutdown) {
        ExpectEachHeardOnce();
        static std::vector<long> left;
        left.clear();
        QVEnumConversation([](long conv, int) { left.push_back(conv); });
        if (shutdown && gSweep.fired) {
            EXPECT_EQ(gSweep.shutdownResult, 0);
            EXPECT_TRUE(left.empty()) << "a shutdown ends every conversation";
            EXPECT_EQ(QVStart(), 0) << "shut down, and startable again";
        } else {
            EXPECT_EQ(QVStart(), -3) << "still started";
        }
        for (long conv : left) QVCloseConversation(conv);
        for (long conv : opened) EXPECT_NE(QVCloseConversation(conv), 0) << "closed already";
        EXPECT_EQ(QVEnumConversation([](long, int) {}), 0);
    }

    // Where a run stopped short, for the counting run's message.
    bool Stop(int line) {
        stoppedAt = line;
        return false;
    }

    std::vector<long> opened;
    int stoppedAt = 0;
};

// --- A close at each line of one request call -------------------------------------------------

// The lines written during one request call only are counted; at line `fireAt` of them the
// conversation is closed.
struct CallSweep {
    bool counting = false;
    long lines = 0;
    long fireAt = 0;  // 0: only count
    bool fired = false;
    bool inside = false;
    long conv = 0;
};
CallSweep gCall;
void CallSweepTrace(long, char* text) {
    if (gCall.counting && gCall.fireAt == 0 && std::getenv("QV_SWEEP_SHOW") != nullptr)
        std::printf("  %ld: %s\n", gCall.lines + 1, text);
    if (!gCall.counting || gCall.inside || gCall.fired || ++gCall.lines != gCall.fireAt) return;
    gCall.inside = true;
    gCall.fired = true;
    QVCloseConversation(gCall.conv);
    gCall.inside = false;
}

// Each request's outcomes heard by the host, by the request's ReqID: its answer callback, or the
// notification that its subscription ended with the connection.
std::map<unsigned long, int> gOutcomes;
void OutcomeResult(long, unsigned long reqID, QVSendTransactionResStruct*) { gOutcomes[reqID]++; }
void OutcomeStatus(long, unsigned long reqID, QVTransactionID*, QVQueryTransStatusStruct*) { gOutcomes[reqID]++; }
void OutcomeSubscribe(long, unsigned long reqID, long, QVSubscribeResStruct*) { gOutcomes[reqID]++; }
void OutcomeNotify(long, unsigned long reqID, QVEventTypeEnum event, QVNotifySubscribeResStruct*) {
    if (event == QVConnectionBroken) gOutcomes[reqID]++;
}
void OutcomeQueryCreate(long, unsigned long reqID, QVQueryCreateResStruct*) { gOutcomes[reqID]++; }
void OutcomeRows(long, unsigned long reqID, unsigned long, QVQueryRowsEnum) { gOutcomes[reqID]++; }
void OutcomeQueryDestroy(long, unsigned long reqID, unsigned long, QVQueryDestroyEnum) { gOutcomes[reqID]++; }
void OutcomeFilterCreate(long, unsigned long reqID, unsigned long, QVFilterCreateEnum) { gOutcomes[reqID]++; }
void OutcomeFilterSet(long, unsigned long reqID, unsigned long, QVFilterSetEnum) { gOutcomes[reqID]++; }
void OutcomeFilterDestroy(long, unsigned long reqID, unsigned long, QVFilterDestroyEnum) { gOutcomes[reqID]++; }
void NoRow(long, QVQueryNotifyStruct*) {}

class RequestSweepPeer : public TraceSweepPeer {
  public:
    // For the table of requests.
    using PeerSession::peer;
    using PeerSession::Recv;
    using PeerSession::Until;
    using TraceSweepPeer::Subscribed;
    QVTransactionID tid{};
    long subscription = 0;

  protected:
    // One request call: what it needs made first on the conversation (false: the session broke),
    // then the call itself with the request's ReqID, whose answer must reach the host exactly
    // once when the call succeeded (`exact`), at most once otherwise, and never after a failure.
    struct Request {
        const char* name;
        std::function<bool(RequestSweepPeer&, long conv)> prepare;
        std::function<long(long conv, unsigned long reqID)> call;
        bool exact;
    };
    // A new conversation, logged in (its number may be an earlier one's: what was heard of that
    // one is forgotten first).
    long LoggedIn() {
        gHeard.clear();
        const long conv = Open(run);
        run++;
        if (conv <= 0) return 0;
        peer.Cmd("login ok");
        return Until(conv, [conv] { return gHeard[conv].opens > 0; }) ? conv : 0;
    }
    // One call under the sweep's procedure; the call's result.
    long Call(const Request& r, long conv, unsigned long reqID, long fireAt) {
        gCall = CallSweep{false, 0, fireAt, false, false, conv};
        QVSetTraceMode(CallSweepTrace, QVLevel_Full, kAllOptions, 0, 0, 0);
        gCall.counting = true;
        const long result = r.call(conv, reqID);
        gCall.counting = false;
        QVSetTraceMode(nullptr, QVLevel_Error, 0, 0, 0, 0);
        return result;
    }
    unsigned long run = 1;
};

TEST_F(RequestSweepPeer, ACloseAtEachLineOfARequestCallLeavesItExactlyOneOutcome) {
    PQuote quote{9, 9.5, "tx"};
    char definition[] = "Px>1";
    char value[] = "2";
    const auto nothing = [](RequestSweepPeer&, long) { return true; };
    const auto subscribed = [](RequestSweepPeer& t, long conv) {
        t.subscription = t.Subscribed(conv, 3, 7);
        return t.subscription > 0;
    };
    const auto queried = [](RequestSweepPeer& t, long conv) {
        if (QVQueryCreate(conv, 900, 4, kQuote, nullptr, OnQueryCreate, NoRow) != 0 || t.Recv(conv, 135).empty())
            return false;
        const size_t calls = gQueryCalls + 1;
        t.peer.Cmd("query ok key=44 rows=2 follows=0");
        return t.Until(conv, [calls] { return gQueryCalls >= calls; });
    };
    const Request requests[] = {
        {"transaction",
         [](RequestSweepPeer& t, long conv) { return QVMakeTransactionIDExt(conv, kQuote, &t.tid) == 0; },
         [&](long conv, unsigned long reqID) {
             return QVSendTransactionExt(conv, &tid, QVEntityADD, kQuote, 1, &quote, OutcomeResult, 0, nullptr, reqID);
         },
         true},
        {"status query",
         [](RequestSweepPeer& t, long conv) { return QVMakeTransactionIDExt(conv, kQuote, &t.tid) == 0; },
         [&](long conv, unsigned long reqID) { return QVQueryTransactionStatus(conv, reqID, &tid, OutcomeStatus, 0); },
         false},
        {"subscription start", nothing,
         [](long conv, unsigned long reqID) {
             const long id = QVStartSubscribeClassExt(conv, QVComunicationModeDefault, QVFlowAll, kQuote, 0, nullptr,
                                                      QVQueryAll, 1, nullptr, nullptr, OutcomeSubscribe, OutcomeNotify,
                                                      reqID, 0, nullptr);
             return id > 0 ? 0 : id;
         },
         false},
        {"subscription stop", subscribed,
         [&](long conv, unsigned long) { return QVStopSubscribeClass(conv, kQuote, subscription); }, false},
        {"refresh", subscribed,
         [&](long conv, unsigned long) { return QVRefreshEntity(conv, kQuote, subscription, &quote, 1); }, false},
        {"query create", nothing,
         [](long conv, unsigned long reqID) {
             return QVQueryCreate(conv, 901, reqID, kQuote, nullptr, OutcomeQueryCreate, NoRow);
         },
         false},
        {"query rows", queried,
         [](long conv, unsigned long reqID) { return QVQueryRows(conv, 44, reqID, 1, 2, OutcomeRows); }, false},
        {"query destroy", queried,
         [](long conv, unsigned long reqID) { return QVQueryDestroy(conv, 44, reqID, OutcomeQueryDestroy); }, false},
        {"filter create", nothing,
         [&](long conv, unsigned long reqID) {
             return QVFilterCreate(conv, reqID, kQuote, 1, 4, definition, OutcomeFilterCreate);
         },
         false},
        {"filter set", nothing,
         [&](long conv, unsigned long reqID) { return QVFilterSet(conv, 77, reqID, 1, value, OutcomeFilterSet); },
         false},
        {"filter destroy", nothing,
         [](long conv, unsigned long reqID) { return QVFilterDestroy(conv, 77, reqID, OutcomeFilterDestroy); }, false},
    };
    unsigned long reqID = 1000;
    long swept = 0, missed = 0;
    for (const Request& r : requests) {
        // The counting run: the call's lines, the conversation left open.
        const long counted = LoggedIn();
        ASSERT_GT(counted, 0) << r.name;
        ASSERT_TRUE(r.prepare(*this, counted)) << r.name;
        Call(r, counted, ++reqID, 0);
        const long total = gCall.lines;
        ASSERT_GT(total, 0) << r.name;
        QVCloseConversation(counted);
        for (long k = 1; k <= total; ++k) {
            SCOPED_TRACE(std::string(r.name) + " closed at line " + std::to_string(k) + " of " + std::to_string(total));
            const long conv = LoggedIn();
            ASSERT_GT(conv, 0);
            ASSERT_TRUE(r.prepare(*this, conv));
            const unsigned long id = ++reqID;
            const long result = Call(r, conv, id, k);
            // What a close still owes the request comes inside the close or the passes after it.
            peer.Pump(std::chrono::milliseconds(30));
            const int outcomes = gOutcomes[id];
            if (std::getenv("QV_SWEEP_SHOW") != nullptr)
                std::printf("%s at line %ld: result %ld, outcomes %d%s\n", r.name, k, result, outcomes,
                            gCall.fired ? "" : " (the line did not come)");
            if (!gCall.fired) {
                // This run wrote fewer lines (a conversation dump follows the registry): nothing closed.
                ++missed;
            } else if (result != 0) {
                EXPECT_EQ(outcomes, 0) << "a failed call (" << result << ") and an outcome besides";
            } else if (r.exact) {
                EXPECT_EQ(outcomes, 1) << "accepted, then closed";
            } else {
                EXPECT_LE(outcomes, 1);
            }
            QVCloseConversation(conv);
            ExpectEachHeardOnce();
            ++swept;
            if (HasFailure()) return;
        }
    }
    EXPECT_EQ(QVEnumConversation([](long, int) {}), 0);
    EXPECT_LE(missed, swept / 10) << "lines that did not come";
    std::printf("request call lines swept: %ld (%ld did not come)\n", swept, missed);
}

TEST_F(TraceSweepPeer, EveryLineClosesOrShutsDownAndTheRunEndsCleanly) {
    unsigned long run = 1;
    gSweep = Sweeper{};
    ASSERT_TRUE(Session(run++)) << "the counting run stopped at line " << stoppedAt;
    const long total = gSweep.lines;
    ASSERT_GT(total, 0);
    CheckEnd(false);
    long missed = 0;
    for (const bool shutdown : {false, true}) {
        for (long k = 1; k <= total; k++) {
            SCOPED_TRACE(std::string(shutdown ? "shuts down" : "closes") + " at line " + std::to_string(k) + " of " +
                         std::to_string(total));
            gSweep = Sweeper{k, shutdown};
            Session(run++);
            if (!gSweep.fired) missed++;
            CheckEnd(shutdown);
            if (HasFailure()) return;
        }
    }
    // A run's lines follow the timing of the peer's answers only at the margins.
    EXPECT_LE(missed, total / 20) << "lines that did not come";
    // And the library serves a whole session after it all.
    gSweep = Sweeper{};
    EXPECT_TRUE(Session(run++));
    CheckEnd(false);
    std::printf("trace lines swept: %ld, each closing and shutting down (%ld did not come)\n", total, missed);
}

}  // namespace

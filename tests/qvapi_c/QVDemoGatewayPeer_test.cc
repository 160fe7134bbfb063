// The demo gateway of the examples (examples/demo_gateway.py, over the gateway test peer) against
// the library, as a host that follows the README subscribes to it: its quote class, each flow,
// with no field mask and with masks that keep or leave out the key, one field and every field.
// Every image object and every update is checked field by field against what the demo's market
// holds, and the changed-field masks are applied to a local copy as the subscriber example does.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LibraryStart.h"
#include "QVApi.h"
#include "TFTrace.h"
#include "TestPeers.h"

namespace {

// The demo's quote class as the README gives it.
constexpr unsigned long kQuoteClass = 5601;
constexpr char kQuoteText[] =
    "STRUCT Quote 5601\n  STRING Code[11]\n  ULONG Bid\n  ULONG Ask\n  ULONG Qty\n  ULONG Note\nENDSTRUCT\n"
    "KEY Quote k 1 KEYUNIQUE\n  Code KEYTYPE(STRING,KEYA)\nENDKEY\n"
    // A class the gateway serves with the quote's objects, whose Code is too short for them.
    "STRUCT ShortQuote 5602\n  STRING Code[5]\n  ULONG Bid\n  ULONG Ask\n  ULONG Qty\n  ULONG Note\nENDSTRUCT\n";
constexpr unsigned long kShortQuoteClass = 5602;
struct Quote {
    char Code[12];
    unsigned long Bid, Ask, Qty, Note;
};
constexpr int kInstruments = 1000;
constexpr size_t kUpdates = 40;  // of each subscription's stream, at least

// The fields, as bits of a set.
enum Field : unsigned { kCode = 1, kBid = 2, kAsk = 4, kQty = 8, kNote = 16, kAll = 31 };
constexpr struct {
    Field field;
    const char* name;
    size_t offset;
} kFields[] = {{kCode, "Code", offsetof(Quote, Code)},
               {kBid, "Bid", offsetof(Quote, Bid)},
               {kAsk, "Ask", offsetof(Quote, Ask)},
               {kQty, "Qty", offsetof(Quote, Qty)},
               {kNote, "Note", offsetof(Quote, Note)}};

// What the demo's market holds: instrument i after its n-th update (0: the image).
Quote Market(int i, int n) {
    Quote q{};
    std::snprintf(q.Code, sizeof q.Code, "INST%04d", i);
    q.Bid = static_cast<unsigned long>(1000 + i + n);
    q.Ask = q.Bid + 2;
    q.Qty = static_cast<unsigned long>(100 + i % 50);
    q.Note = static_cast<unsigned long>(1 + i % 4);
    return q;
}

// Only the fields of the set; the others 0.
Quote Only(const Quote& q, unsigned fields) {
    Quote out{};
    if (fields & kCode) std::memcpy(out.Code, q.Code, sizeof out.Code);
    if (fields & kBid) out.Bid = q.Bid;
    if (fields & kAsk) out.Ask = q.Ask;
    if (fields & kQty) out.Qty = q.Qty;
    if (fields & kNote) out.Note = q.Note;
    return out;
}

std::string Show(const Quote& q) {
    char b[128];
    std::snprintf(b, sizeof b, "%.12s bid %lu ask %lu qty %lu note %lu", q.Code, q.Bid, q.Ask, q.Qty, q.Note);
    return b;
}

// What the host's callbacks saw.
struct Notice {
    QVEventTypeEnum event;
    QVNotifySubscribeResStruct res;
    Quote obj;
    unsigned changed;  // the fields the changed-field mask names (with one)
    bool hasDiff;
};
struct Seen {
    std::vector<long> opens;
    std::vector<std::pair<long, QVSubscribeStatusEnum>> answers;
    std::vector<Notice> notices;
    Quote local[kInstruments];  // the host's copy, changed fields applied
    bool idle = false;
    size_t updates = 0;
};
Seen gSeen;

void OnOpen(long conv, long result, QVOpenResStruct*) { gSeen.opens.push_back(result == 0 ? conv : result); }
void OnBroken(long, QVBrokenTypeEnum) {}
void OnAnswer(long, unsigned long, long result, QVSubscribeResStruct* res) {
    gSeen.answers.emplace_back(result, res->SubscribeStatus);
}
void OnNotify(long, unsigned long, QVEventTypeEnum event, QVNotifySubscribeResStruct* res) {
    if (event == QVClassIdle) {
        gSeen.idle = true;
        return;
    }
    Notice n{event, *res, {}, 0, res->DiffMask != nullptr};
    if (res->MarketObject != nullptr) std::memcpy(&n.obj, res->MarketObject, sizeof n.obj);
    if (res->DiffMask != nullptr) {
        for (const auto& f : kFields)
            if (QVIsFieldChanged(f.offset, res->DiffMask) == 1) n.changed |= f.field;
        // The instrument by arrival: the image comes in order, the stream round the instruments.
        const size_t k = gSeen.idle ? gSeen.updates : gSeen.notices.size();
        QVUpdateMarketObject(reinterpret_cast<char*>(&gSeen.local[k % kInstruments]),
                             static_cast<char*>(res->MarketObject), res->DiffMask);
    }
    if (gSeen.idle) gSeen.updates++;
    gSeen.notices.push_back(n);
}

// The demo gateway as a process of its own, stopped as scripts/demo.sh stops it.
class DemoGateway {
  public:
    DemoGateway() {
        char dir[] = "/tmp/qvdemogwXXXXXX";
        if (mkdtemp(dir) == nullptr) return;
        dir_ = dir;
        portFile_ = dir_ + "/port";
        pid_ = fork();
        if (pid_ == 0) {
            const char* python = qvtest::Python();
            execl(python, python, QV_DEMO_GATEWAY_SCRIPT, QV_GW_PEER_SCRIPT, portFile_.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~DemoGateway() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (!dir_.empty()) {
            std::remove(portFile_.c_str());
            rmdir(dir_.c_str());
        }
    }
    DemoGateway(const DemoGateway&) = delete;
    DemoGateway& operator=(const DemoGateway&) = delete;

    // The port once the gateway has written it; 0 when it did not in time or ended.
    long Port() {
        const auto end = std::chrono::steady_clock::now() + qvtest::Scaled(std::chrono::seconds(20));
        while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
            std::ifstream in(portFile_);
            long port = 0;
            if (in >> port && port > 0) return port;
            if (waitpid(pid_, nullptr, WNOHANG) != 0) {
                pid_ = 0;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return 0;
    }

  private:
    pid_t pid_ = -1;
    std::string dir_, portFile_;
};

class Library : public ::testing::Environment {
  public:
    void SetUp() override {
        // The engine's log goes to the current directory: one of the program's own.
        dir_ = std::make_unique<qvapitest::OwnDirectory>("qvdemogwtest");
        qvapitest::StartLibrary(kQuoteText, nullptr, kQuoteClass, sizeof(Quote));
    }
    void TearDown() override { dir_.reset(); }

  private:
    std::unique_ptr<qvapitest::OwnDirectory> dir_;
};
const auto* gEnv = ::testing::AddGlobalTestEnvironment(new Library);

bool PumpUntil(bool (*cond)()) {
    const auto end = std::chrono::steady_clock::now() + qvtest::Scaled(std::chrono::seconds(20));
    while (!cond() && std::chrono::steady_clock::now() < end) {
        QVRun();
        QVSelect(0, 1000);
    }
    return cond();
}

// The gateway and a conversation to it, logged in.
long OpenToGateway(DemoGateway& gateway) {
    const long port = gateway.Port();
    EXPECT_GT(port, 0) << "the demo gateway did not write its port";
    if (port <= 0) return 0;
    gSeen = Seen{};
    QVRevision rev{1, 0, 0};
    const long conv = QVOpenConversationExt(const_cast<char*>("127.0.0.1"), static_cast<unsigned short>(port),
                                            QVUserTrader, 7, const_cast<char*>("demo"), const_cast<char*>("demo"),
                                            &rev, 0, OnOpen, OnBroken, 1, nullptr, nullptr);
    EXPECT_GT(conv, 0);
    if (conv <= 0 || !PumpUntil([] { return !gSeen.opens.empty(); })) return 0;
    EXPECT_EQ(gSeen.opens[0], conv);
    return gSeen.opens[0] == conv ? conv : 0;
}

// What the engine's module logs of the current directory hold.
std::string ModuleLogs() {
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(".")) {
        if (e.path().filename().string().rfind("module", 0) != 0) continue;
        std::ifstream in(e.path());
        all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
}

// A host whose class does not fit the server's objects: the subscription is accepted and its
// image ends, but no object reaches the host; the engine's module log names the class once the
// trace mask lets its warnings through.
TEST(DemoGateway, AClassOfAnotherLayoutGetsNoObjectsAndAWarningLine) {
    TFSetTraceMask(29);
    DemoGateway gateway;
    const long conv = OpenToGateway(gateway);
    ASSERT_GT(conv, 0);
    const long id = QVStartSubscribeClassExt(conv, QVComunicationModeDefault, QVFlowAll, kShortQuoteClass, 0, nullptr,
                                             QVQueryAll, 1, nullptr, nullptr, OnAnswer, OnNotify, 1, 0, nullptr);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(PumpUntil([] { return gSeen.idle; }));
    ASSERT_FALSE(gSeen.answers.empty());
    EXPECT_EQ(gSeen.answers[0], std::make_pair(0L, QVSubscribeStart));
    EXPECT_TRUE(gSeen.notices.empty()) << gSeen.notices.size() << " objects";
    ASSERT_EQ(QVStopSubscribeClass(conv, kShortQuoteClass, id), 0);
    ASSERT_TRUE(PumpUntil([] { return gSeen.answers.size() >= 2; }));
    QVCloseConversation(conv);
    TFSetTraceMask(25);
    EXPECT_NE(ModuleLogs().find("CLASS-ACTION FAIL NET2MSG 5602"), std::string::npos) << ModuleLogs();
}

// Transaction answers by request number, in the order they came.
std::vector<unsigned long> gTxAnswers;
void OnTxResult(long, unsigned long reqID, QVSendTransactionResStruct* res) {
    if (res != nullptr && res->TransactionStatus == QVTransOK) gTxAnswers.push_back(reqID);
}

// Bursts of 1, 2 and 5 transactions sent back to back: each is answered, once, in the order sent
// (the last one alone, after all the bursts, brings in any answer still owed or repeated).
TEST(DemoGateway, AnswersEveryTransactionOfABurstOnceInOrder) {
    DemoGateway gateway;
    const long conv = OpenToGateway(gateway);
    ASSERT_GT(conv, 0);
    gTxAnswers.clear();
    std::vector<unsigned long> sent;
    unsigned long next = 1;
    for (int burst : {1, 2, 5, 1}) {
        for (int k = 0; k < burst; k++) {
            QVTransactionID tid{};
            ASSERT_EQ(QVMakeTransactionIDExt(conv, kQuoteClass, &tid), 0);
            Quote q = Market(k, 0);
            ASSERT_EQ(QVSendTransactionExt(conv, &tid, QVEntityADD, kQuoteClass, 0, &q, OnTxResult, 0, nullptr, next), 0);
            sent.push_back(next++);
        }
        static size_t want;
        want = sent.size();
        ASSERT_TRUE(PumpUntil([] { return gTxAnswers.size() >= want; }))
            << "burst of " << burst << ": " << gTxAnswers.size() << " answers of " << want;
    }
    EXPECT_EQ(gTxAnswers, sent);
    QVCloseConversation(conv);
}

// The demo's starter ends while the gateway starts: the gateway ends too, rather than serve for
// good. One starter waits for the peer's process (so the gateway is running) and ends at once,
// before the peer listens; the other gives the gateway its process id and ends before the gateway's
// interpreter has even started, which the gateway can only learn from that id. This process takes
// in the orphans to see the gateway end.
TEST(DemoGateway, EndsWhenItsStarterEnds) {
    struct Starter {
        const char* name;
        bool givesItsId;  // passes its process id and ends at once; otherwise waits for the peer
    };
    const Starter starters[] = {{"ends before the peer is up", false}, {"ends before the gateway runs", true}};
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    for (const Starter& s : starters) {
        SCOPED_TRACE(s.name);
        char dir[] = "/tmp/qvdemogwXXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        const std::string portFile = std::string(dir) + "/port";
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t starter = fork();
        ASSERT_GE(starter, 0);
        if (starter == 0) {
            close(fds[0]);
            const std::string self = std::to_string(getpid());
            const pid_t gw = fork();
            if (gw == 0) {
                const char* python = qvtest::Python();
                if (s.givesItsId)
                    execl(python, python, QV_DEMO_GATEWAY_SCRIPT, QV_GW_PEER_SCRIPT, portFile.c_str(), self.c_str(),
                          static_cast<char*>(nullptr));
                else
                    execl(python, python, QV_DEMO_GATEWAY_SCRIPT, QV_GW_PEER_SCRIPT, portFile.c_str(),
                          static_cast<char*>(nullptr));
                _exit(127);
            }
            if (!s.givesItsId) {
                // The gateway's first child is its peer: once it is there, the gateway's start has run.
                const std::string children =
                    "/proc/" + std::to_string(gw) + "/task/" + std::to_string(gw) + "/children";
                for (int i = 0; i < 20000; i++) {
                    std::ifstream in(children);
                    long child = 0;
                    if (in >> child && child > 0) break;
                    usleep(1000);
                }
            }
            const bool portWritten = std::ifstream(portFile).good();
            const long out[2] = {gw, portWritten ? 1 : 0};
            if (write(fds[1], out, sizeof out) != sizeof out) _exit(1);
            _exit(0);
        }
        close(fds[1]);
        long got[2] = {0, 0};
        const bool read_ok = read(fds[0], got, sizeof got) == sizeof got;
        close(fds[0]);
        waitpid(starter, nullptr, 0);
        ASSERT_TRUE(read_ok);
        const auto gw = static_cast<pid_t>(got[0]);
        EXPECT_EQ(got[1], 0) << "the peer was up before the starter ended";
        // The gateway, now this process's, ends on its own.
        bool ended = false;
        const auto end = std::chrono::steady_clock::now() + qvtest::Scaled(std::chrono::seconds(20));
        while (!ended && std::chrono::steady_clock::now() < end) {
            ended = waitpid(gw, nullptr, WNOHANG) == gw;
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(ended) << "the gateway still serves after its starter ended";
        if (!ended) {
            kill(gw, SIGTERM);
            waitpid(gw, nullptr, 0);
        }
        // Its peer, orphaned to this process too once the gateway has gone, is reaped.
        const auto peerEnd = std::chrono::steady_clock::now() + qvtest::Scaled(std::chrono::seconds(10));
        while (std::chrono::steady_clock::now() < peerEnd && !(waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::remove(portFile.c_str());
        rmdir(dir);
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

struct Case {
    QVSubscribeFlowEnum flow;
    bool masked;      // a field mask is passed
    unsigned fields;  // the fields the mask names (with one)
};

// What arrives of an object of each subscription: the fields its mask includes, and of an update
// of the changed-fields flow only those that changed (Bid, Ask) and the key.
unsigned Arrives(const Case& c, bool update) {
    const unsigned included = c.masked ? c.fields : kAll;
    return c.flow == QVDiffMaskedFlowAll && update ? included & (kCode | kBid | kAsk) : included;
}

TEST(DemoGateway, EveryFlowAndMaskGetsTheMarketsValues) {
    DemoGateway gateway;
    const long conv = OpenToGateway(gateway);
    ASSERT_GT(conv, 0);

    constexpr unsigned kNoKey = kBid | kAsk | kQty;
    const Case cases[] = {
        {QVFlowAll, false, 0},
        {QVFlowAll, true, kNoKey},
        {QVFlowAll, true, kQty},
        {QVFlowAll, true, kAll},
        {QVZeroMaskedFlowAll, false, 0},
        {QVZeroMaskedFlowAll, true, kNoKey},
        {QVZeroMaskedFlowAll, true, kCode | kBid},
        {QVZeroMaskedFlowAll, true, kNote},
        {QVZeroMaskedFlowAll, true, kAll},
        {QVDiffMaskedFlowAll, false, 0},
        {QVDiffMaskedFlowAll, true, kNoKey},
        {QVDiffMaskedFlowAll, true, kCode | kBid | kAsk | kQty},
        {QVDiffMaskedFlowAll, true, kBid},
        {QVDiffMaskedFlowAll, true, kCode},
        {QVDiffMaskedFlowAll, true, kAll},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("flow " + std::to_string(c.flow) + (c.masked ? " mask " + std::to_string(c.fields) : " no mask"));
        gSeen.notices.clear();
        gSeen.answers.clear();
        gSeen.idle = false;
        gSeen.updates = 0;
        std::memset(gSeen.local, 0, sizeof gSeen.local);
        QVMask mask = nullptr;
        if (c.masked) {
            mask = QVCreateMask(kQuoteClass);
            ASSERT_NE(mask, nullptr);
            for (const auto& f : kFields)
                if (c.fields & f.field) {
                    ASSERT_EQ(QVAddFieldToMask(mask, const_cast<char*>(f.name)), 0);
                }
        }
        const long id = QVStartSubscribeClassExt(conv, QVComunicationModeDefault, c.flow, kQuoteClass, 0, nullptr,
                                                 QVQueryAll, 1, nullptr, nullptr, OnAnswer, OnNotify, 1, 0, mask);
        if (mask != nullptr) QVDestroyMask(mask);
        ASSERT_GT(id, 0);
        ASSERT_TRUE(PumpUntil([] { return gSeen.idle && gSeen.updates >= kUpdates; }))
            << gSeen.notices.size() << " objects";
        ASSERT_EQ(QVStopSubscribeClass(conv, kQuoteClass, id), 0);
        ASSERT_TRUE(PumpUntil([] { return gSeen.answers.size() >= 2; }));
        EXPECT_EQ(gSeen.answers[0], std::make_pair(0L, QVSubscribeStart));
        EXPECT_EQ(gSeen.answers[1], std::make_pair(0L, QVSubscribeStop));

        // The image, then the updates: every one of them, each field.
        ASSERT_EQ(gSeen.notices.size(), kInstruments + gSeen.updates);
        const unsigned included = c.masked ? c.fields : kAll;
        // Each object as "action subscription masked length diff changed-fields: values", against
        // what it should be; the first few that differ are shown, with their count.
        size_t wrong = 0;
        for (size_t k = 0; k < gSeen.notices.size(); k++) {
            const Notice& n = gSeen.notices[k];
            const bool update = k >= kInstruments;
            const int i = static_cast<int>(update ? (k - kInstruments) % kInstruments : k);
            const int round = update ? static_cast<int>((k - kInstruments) / kInstruments) + 1 : 0;
            const unsigned arrives = Arrives(c, update);
            const bool diff = c.flow == QVDiffMaskedFlowAll;
            const auto line = [](int event, int action, long sub, int masked, size_t len, bool hasDiff,
                                 unsigned changed, const Quote& q) {
                char b[96];
                std::snprintf(b, sizeof b, "event %d action %d sub %ld masked %d len %zu diff %d/%u: ", event,
                              action, sub, masked, len, hasDiff ? 1 : 0, changed);
                return b + Show(q);
            };
            const std::string got = line(n.event, n.res.EntityAction, n.res.SubscriptionID, n.res.IsMasked,
                                         n.res.LenMarketObject, n.hasDiff, n.changed, n.obj);
            const std::string want = line(QVClassInstance, update ? QVEntityRWT : QVEntityADD, id, c.masked ? 1 : 0,
                                          sizeof(Quote), diff, diff ? arrives : 0, Only(Market(i, round), arrives));
            if (got != want && ++wrong <= 3) {
                ADD_FAILURE() << (update ? "update " : "image ") << k << "\n got  " << got << "\n want " << want;
            }
        }
        EXPECT_EQ(wrong, 0u) << "objects wrong of " << gSeen.notices.size();
        // Applied to the host's copy, the changes give the market's objects.
        if (c.flow == QVDiffMaskedFlowAll) {
            int rounds[kInstruments] = {};
            for (size_t u = 0; u < gSeen.updates; u++) rounds[u % kInstruments] = static_cast<int>(u / kInstruments) + 1;
            for (int i = 0; i < kInstruments; i++) {
                ASSERT_EQ(Show(gSeen.local[i]), Show(Only(Market(i, rounds[i]), included))) << "instrument " << i;
            }
        }
    }
    QVCloseConversation(conv);
}

}  // namespace

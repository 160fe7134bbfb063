// A host program of the shared library (QVApi30.dll on Windows, libQVApi30.so on Linux), linked as
// a user's program is and seeing only the public interface: the API trace files the library
// writes and prunes, then a whole session against the gateway test peer on loopback (start, open
// and log in, subscribe and receive the image and an update, send a transaction and get its
// result, close, shut down).
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "GatewayPeerProcess.h"
#include "LibraryStart.h"
#include "QVApi.h"

namespace {

namespace fs = std::filesystem;

constexpr unsigned long kQuote = 5601, kOrder = 5602, kResult = 5603;
const char kClasses[] = R"(
STRUCT HQuote 5601
  ULONG Id
  DOUBLE Px
  STRING Name[9]
ENDSTRUCT
KEY HQuote ById 1 KEYUNIQUE
  Id KEYTYPE(ULONG,KEYA)
ENDKEY
STRUCT HOrder 5602
  LONG Qty
  DOUBLE Price
ENDSTRUCT
STRUCT HResult 5603
  LONG Code
  STRING Text[15]
ENDSTRUCT
)";
struct HQuote {
    unsigned long Id;
    double Px;
    char Name[10];
};
struct HOrder {
    long Qty;
    double Price;
};
struct HResult {
    long Code;
    char Text[16];
};

// Files of earlier days in LOGS: three of the application's kind, of which the trace keeps the
// newest two (one old file besides the newest, which is the day's own once written), one of
// another kind, and a folder named like a file of the kind, which is never removed.
struct OldFile {
    const char* name;
    int daysOld;
    bool kept;
};
constexpr OldFile kOldFiles[] = {
    {"app_20200101.log", 3, false},
    {"app_20200102.log", 2, true},
    {"app_20200103.log", 1, true},
    {"dt_20200101.log", 3, true},
};

// The library runs in a directory of its own: the initialisation file there turns the trace
// files and the application's lines on, keeping one old file of each kind and flushing every
// line.
class HostDirectory : public ::testing::Environment {
public:
    void SetUp() override {
        dir_ = std::make_unique<qvapitest::OwnDirectory>("qvapi_host_");
        fs::create_directories(fs::path("LOGS") / "app_folder");
        std::ofstream("_QVApi.ini") << "-oldlog 1\n-flush 1\n-tracemask 100000\n";
        const auto now = fs::file_time_type::clock::now();
        for (const OldFile& f : kOldFiles) {
            const fs::path p = fs::path("LOGS") / f.name;
            std::ofstream(p) << "old\n";
            fs::last_write_time(p, now - std::chrono::hours(24 * f.daysOld));
        }
        qvapitest::StartLibrary(kClasses, nullptr, kQuote, sizeof(HQuote));
    }
    void TearDown() override { dir_.reset(); }

private:
    std::unique_ptr<qvapitest::OwnDirectory> dir_;
};
const auto* gEnv = ::testing::AddGlobalTestEnvironment(new HostDirectory);

std::string Today() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
#if defined(_WIN32)
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    char day[16];
    std::strftime(day, sizeof day, "%Y%m%d", &tm);
    return day;
}

TEST(LibraryHost, TraceLinesGoToTheDaysFileAndOldFilesArePruned) {
    QVTraceAppl(QVLevel_Error, "host line %d", 7);
    std::ifstream in(fs::path("LOGS") / ("app_" + Today() + ".log"));
    ASSERT_TRUE(in.is_open());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(" ERR - "), std::string::npos) << text;
    EXPECT_NE(text.find("host line 7\n"), std::string::npos) << text;
    for (const OldFile& f : kOldFiles) EXPECT_EQ(fs::exists(fs::path("LOGS") / f.name), f.kept) << f.name;
    EXPECT_TRUE(fs::is_directory(fs::path("LOGS") / "app_folder"));
}

// A UDP socket of the host on 127.0.0.1 that a datagram makes readable.
class Datagrams {
public:
    Datagrams() {
#if defined(_WIN32)
        WSADATA data;
        started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
#endif
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof addr_;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr_), &len);
    }
    ~Datagrams() {
#if defined(_WIN32)
        closesocket(fd_);
        if (started_) WSACleanup();
#else
        close(fd_);
#endif
    }
    Datagrams(const Datagrams&) = delete;
    Datagrams& operator=(const Datagrams&) = delete;
    unsigned int Fd() const { return static_cast<unsigned int>(fd_); }
    // One datagram to this socket, sent from from.
    void SendFrom(const Datagrams& from) {
        sendto(from.fd_, "x", 1, 0, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_);
    }

private:
#if defined(_WIN32)
    SOCKET fd_;
    bool started_ = false;
#else
    int fd_;
#endif
    sockaddr_in addr_{};
};

// The host's own sockets: only the readable ones stay, in their order. A wait watches the
// sockets of any number on Linux, the first 64 distinct ones (one Winsock set) on Windows.
TEST(LibraryHost, SelectExtKeepsTheReadySocketsOfTheHost) {
    std::vector<Datagrams> socks(66);
    const size_t early = 1, late = 65;
    socks[early].SendFrom(socks[0]);
    socks[late].SendFrom(socks[0]);
    for (size_t i : {early, late}) {  // each datagram has arrived
        unsigned int one[2] = {1, socks[i].Fd()};
        ASSERT_EQ(QVSelectExt(one, nullptr, nullptr, 5, 0), 1) << i;
    }
    std::vector<unsigned int> r{static_cast<unsigned int>(socks.size())};
    for (const Datagrams& d : socks) r.push_back(d.Fd());
#if defined(_WIN32)
    const std::vector<unsigned int> ready{socks[early].Fd()};
#else
    const std::vector<unsigned int> ready{socks[early].Fd(), socks[late].Fd()};
#endif
    EXPECT_EQ(QVSelectExt(r.data(), nullptr, nullptr, 0, 0), static_cast<long>(ready.size()));
    EXPECT_EQ(r[0], ready.size());
    EXPECT_EQ(std::vector<unsigned int>(r.begin() + 1, r.begin() + 1 + r[0]), ready);
    // With no conversation QVSelect only waits.
    EXPECT_EQ(QVSelect(0, 1000), 0);
}

// What the host's callbacks saw.
struct Seen {
    long open = 1;
    std::vector<QVSubscribeResStruct> answers;
    std::vector<std::pair<QVNotifySubscribeResStruct, HQuote>> notices;
    std::vector<std::pair<QVSendTransactionResStruct, HResult>> results;
    std::vector<unsigned long> resultReqIDs;
};
Seen gSeen;

void OnOpen(long, long result, QVOpenResStruct*) { gSeen.open = result; }
void OnBroken(long, QVBrokenTypeEnum) {}
void OnAnswer(long, unsigned long, long result, QVSubscribeResStruct* res) {
    if (result == 0) gSeen.answers.push_back(*res);
}
void OnNotify(long, unsigned long, QVEventTypeEnum event, QVNotifySubscribeResStruct* res) {
    HQuote q{};
    if (event == QVClassInstance && res->MarketObject != nullptr) std::memcpy(&q, res->MarketObject, sizeof q);
    gSeen.notices.push_back({*res, q});
}
void OnResult(long, unsigned long reqID, QVSendTransactionResStruct* res) {
    HResult r{};
    if (res->ResultObject != nullptr) std::memcpy(&r, res->ResultObject, sizeof r);
    gSeen.results.push_back({*res, r});
    gSeen.resultReqIDs.push_back(reqID);
}

TEST(LibraryHost, ASessionFromOpenToShutdown) {
    osptest::GatewayPeer peer{{"--listen", "0"}};
    peer.pump_step = [] { QVRun(); };
    const long port = peer.Port();
    ASSERT_GT(port, 0);

    QVRevision rev{1, 0, 0};
    const long conv = QVOpenConversationExt(const_cast<char*>("127.0.0.1"), static_cast<unsigned short>(port),
                                            QVUserTrader, 13, const_cast<char*>("host"), const_cast<char*>("pw"),
                                            &rev, 0, OnOpen, OnBroken, 1, nullptr, nullptr);
    ASSERT_GT(conv, 0);
    const auto login = peer.Recv(100);
    ASSERT_FALSE(login.empty());
    peer.Cmd("login ok osid=11 serviceid=12 cid=13");
    ASSERT_TRUE(peer.PumpUntil([] { return gSeen.open != 1; }));
    ASSERT_EQ(gSeen.open, 0);

    // Subscribed: the image and an update reach the host whole.
    const long sub = QVStartSubscribeClassExt(conv, QVComunicationModeDefault, QVFlowAll, kQuote, 0, nullptr,
                                              QVQueryAll, 1, nullptr, nullptr, OnAnswer, OnNotify, 31, 0, nullptr);
    ASSERT_GT(sub, 0);
    const auto start = peer.Recv(120);
    ASSERT_FALSE(start.empty());
    EXPECT_EQ(start.at("ClassID"), std::to_string(kQuote));
    peer.Cmd("sub ok key=7");
    ASSERT_TRUE(peer.PumpUntil([] { return !gSeen.answers.empty(); }));
    EXPECT_EQ(gSeen.answers[0].SubscriptionID, sub);
    peer.Cmd("image key=7 keyid=1 n=1 ts=20240305 prog=4 obj=u32:5,dbl:1.5,str9:abc");
    peer.Cmd("update key=7 ca=2 obj=u32:5,dbl:2.25,str9:abd");
    ASSERT_TRUE(peer.PumpUntil([] { return gSeen.notices.size() >= 2; }));
    const auto& image = gSeen.notices[0];
    EXPECT_EQ(image.first.EntityAction, QVEntityADD);
    EXPECT_EQ(image.first.SubscriptionID, sub);
    EXPECT_EQ(image.first.LenMarketObject, sizeof(HQuote));
    EXPECT_EQ(image.second.Id, 5u);
    EXPECT_EQ(image.second.Px, 1.5);
    EXPECT_STREQ(image.second.Name, "abc");
    const auto& update = gSeen.notices[1];
    EXPECT_EQ(update.first.EntityAction, QVEntityRWT);
    EXPECT_EQ(update.second.Px, 2.25);
    EXPECT_STREQ(update.second.Name, "abd");

    // A transaction and its result with a result object.
    QVTransactionID id{};
    ASSERT_EQ(QVMakeTransactionIDExt(conv, kOrder, &id), 0);
    HOrder order{40, 99.5};
    ASSERT_EQ(QVSendTransactionExt(conv, &id, QVEntityADD, kOrder, 1, &order, OnResult, kResult, nullptr, 41), 0);
    auto tx = peer.Recv(98);
    ASSERT_FALSE(tx.empty());
    EXPECT_EQ(tx["ClassID"], std::to_string(kOrder));
    EXPECT_EQ(tx["ReqID"], "41");
    EXPECT_EQ(tx["TID.UPD1"], std::to_string(id.TimeStamp[1]));
    peer.Cmd("tx result=1 reason=5 resclass=5603 obj=i32:-7,str16:rejected");
    ASSERT_TRUE(peer.PumpUntil([] { return !gSeen.results.empty(); }));
    EXPECT_EQ(gSeen.resultReqIDs[0], 41u);
    EXPECT_EQ(gSeen.results[0].first.TransactionStatus, QVTransNO);
    EXPECT_EQ(gSeen.results[0].first.MarketReasonCode, 5);
    EXPECT_EQ(gSeen.results[0].first.ResultClassID, static_cast<long>(kResult));
    EXPECT_EQ(gSeen.results[0].first.TransactionID.TimeStamp[1], id.TimeStamp[1]);
    EXPECT_EQ(gSeen.results[0].second.Code, -7);
    EXPECT_STREQ(gSeen.results[0].second.Text, "rejected");

    // Closed, the peer sees its socket end; shut down, the library refuses the pump.
    ASSERT_EQ(QVCloseConversation(conv), 0);
    EXPECT_FALSE(peer.Wait("EOF").empty());
    EXPECT_EQ(QVCloseConversation(conv), -15);
    EXPECT_EQ(QVShutdown(), 0);
    EXPECT_EQ(QVRun(), -3);
    EXPECT_EQ(QVShutdown(), -4);
}

}  // namespace

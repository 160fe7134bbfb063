// The transport's count of starts and a protocol's counts of inits and opens, as the interface
// counts its users: a shutdown asked for from host code inside an open fails the open only when
// it ends the transport, and a count never wraps.
#include <algorithm>
#include <string>
#include <vector>

#include "DTTestFixture.h"

namespace {

using dtfake::FakeBackEnd;
using dttest::Transport;

enum class Open { Connection, Listener, Channel, ChannelExt };

// Host code: the debug procedure, which asks for the end of the transport at its first line.
int g_asked = 0;
void ShutDownAtTheLine(DTDWORD, char*) {
    if (g_asked++ == 0) DTShutDown();
}

// The scripted back end's open slots, each writing a line (host code) after its work.
struct Lined {
    static inline ProtRec original{};
    static DTDWORD OpenConnection(ProtPtr p, void* d) { return Line(original.OpenConnectionProc(p, d)); }
    static DTDWORD Enable(ProtPtr p, void* d) { return Line(original.EnableConnectionsProc(p, d)); }
    static DTDWORD OpenChannel(ProtPtr p, ConnPtr c, void* d) { return Line(original.OpenChannelProc(p, c, d)); }
    static DTDWORD Line(DTDWORD r) {
        DTDebg(0, "slot done");
        return r;
    }
};

class StartCount : public Transport {
protected:
    void SetUp() override {
        Transport::SetUp();
        // Wrapped once: a case may start the transport again with the same back end.
        if (fake.table.OpenConnectionProc != Lined::OpenConnection) Lined::original = fake.table;
        fake.table.OpenConnectionProc = Lined::OpenConnection;
        fake.table.EnableConnectionsProc = Lined::Enable;
        fake.table.OpenChannelProc = Lined::OpenChannel;
        ASSERT_EQ(fake.LoadInitOpen(32768), 77);
        socket = DTOpenConnection(77, nullptr, CM_OSP);
        ASSERT_GT(socket, 0);
        g_asked = 0;
    }
    void TearDown() override {
        DTSetDebugProc(nullptr);
        Transport::TearDown();
    }
    DTDWORD Run(Open what) {
        switch (what) {
            case Open::Connection: return DTOpenConnection(77, nullptr, CM_OSP);
            case Open::Listener: return DTEnableConnections(77, nullptr, 0);
            case Open::Channel: return DTOpenChannel(77, socket, 0, nullptr);
            case Open::ChannelExt: return DTOpenChannelExt(77, socket, 0, nullptr);
        }
        return -1;
    }
    FakeBackEnd fake{77};
    DTDWORD socket = 0;
};

// Started twice, the shutdown only lowers the count: the open succeeds and what it made stays,
// listed and usable. Started once, the shutdown ends the transport when the open returns, and
// the open fails.
TEST_F(StartCount, AShutdownFromHostCodeFailsAnOpenOnlyWhenItEndsTheTransport) {
    for (const Open what : {Open::Connection, Open::Listener, Open::Channel, Open::ChannelExt}) {
        for (const int starts : {1, 2}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(what)) + ", started " + std::to_string(starts) + " times");
            if (starts == 2) {
                ASSERT_EQ(DTInit(), 0);
            }
            DTSetDebugLevel(0);
            DTSetDebugProc(ShutDownAtTheLine);
            const DTDWORD r = Run(what);
            DTSetDebugProc(nullptr);
            EXPECT_GE(g_asked, 1) << "a line ran";
            if (starts == 1) {
                EXPECT_EQ(r, -1);
                EXPECT_EQ(DT, nullptr);
            } else {
                ASSERT_NE(DT, nullptr);
                EXPECT_EQ(DT->InitOK, 1);
                ASSERT_GE(r, 0) << "the open succeeded";
                // A listener answers its service; its record is the listening one.
                ConnPtr made = what == Open::Listener ? DTGetConnFromServiceID(77, r, DT_CONN_LISTEN)
                                                      : DTGetConnFromID(77, r);
                ASSERT_NE(made, nullptr) << "what the open made is listed";
                if (what == Open::Channel || what == Open::ChannelExt) {
                    std::string m = "after";
                    EXPECT_EQ(DTSendMessage(77, r, m.data(), static_cast<DTDWORD>(m.size()), nullptr, 0, 0), 0);
                }
                EXPECT_EQ(DTShutDown(), 0);
                EXPECT_EQ(DT, nullptr);
            }
            TearDown();
            SetUp();
        }
    }
}

// Host code that ends the transport and starts it again at a line inside a call: the shutdown
// waits for the call; a start asked for meanwhile that the shutdown would take back is refused
// with a line, so that the host is never told of a start it does not get. Started twice, the
// shutdown only lowers the count, and the start counts as ever.
std::vector<std::string> g_lines;
DTDWORD g_restart = 99;
void RestartAtTheLine(DTDWORD, char* line) {
    g_lines.emplace_back(line);
    if (g_asked++ != 0) return;
    DTShutDown();
    g_restart = DTInit();
}

TEST_F(StartCount, ARestartFromHostCodeIsRefusedWhenTheShutdownEndsTheTransport) {
    for (const int starts : {1, 2}) {
        SCOPED_TRACE("started " + std::to_string(starts) + " times");
        if (starts == 2) {
            ASSERT_EQ(DTInit(), 0);
        }
        g_lines.clear();
        g_restart = 99;
        DTSetDebugLevel(0);
        DTSetDebugProc(RestartAtTheLine);
        const DTDWORD r = DTOpenConnection(77, nullptr, CM_OSP);
        DTSetDebugProc(nullptr);
        ASSERT_GE(g_asked, 1) << "a line ran";
        const bool refused = std::find(g_lines.begin(), g_lines.end(),
                                       "[-1] - START DT REFUSED: the transport ends when the running call returns") !=
                             g_lines.end();
        if (starts == 1) {
            EXPECT_EQ(g_restart, -1);
            EXPECT_TRUE(refused);
            EXPECT_EQ(r, -1);
            EXPECT_EQ(DT, nullptr) << "the transport ended as the shutdown said";
        } else {
            EXPECT_EQ(g_restart, 0);
            EXPECT_FALSE(refused);
            EXPECT_GE(r, 0);
            ASSERT_NE(DT, nullptr);
            EXPECT_EQ(DT->InitOK, 2) << "two starts, a shutdown, a start";
        }
        TearDown();
        SetUp();
    }
}

// A shutdown the host calls itself that ends the transport: a start asked for by host code at any
// of its lines is refused with a line (the shutdown goes on to end the transport); one that only
// lowers the count writes none of those lines.
std::string g_startAt;
void StartAtTheLine(DTDWORD, char* line) {
    g_lines.emplace_back(line);
    if (g_asked == 0 && std::string(line).find(g_startAt) != std::string::npos) {
        ++g_asked;
        g_restart = DTInit();
    }
}

TEST_F(StartCount, AStartAtTheLinesOfAShutdownThatEndsTheTransportIsRefused) {
    for (const char* at : {"Chiusa Connessione", "Chiusa Protocollo", "Unload Protocollo"}) {
        SCOPED_TRACE(at);
        g_startAt = at;
        g_lines.clear();
        g_restart = 99;
        DTSetDebugLevel(0);
        DTSetDebugProc(StartAtTheLine);
        EXPECT_EQ(DTShutDown(), 0);
        DTSetDebugProc(nullptr);
        ASSERT_EQ(g_asked, 1) << "the line came";
        EXPECT_EQ(g_restart, -1);
        EXPECT_TRUE(std::find(g_lines.begin(), g_lines.end(),
                              "[-1] - START DT REFUSED: the transport ends when the running call returns") !=
                    g_lines.end());
        EXPECT_EQ(DT, nullptr) << "the transport ended as the shutdown said";
        TearDown();
        SetUp();
    }
}

// The start count, a protocol's init count and its open count are one byte each: the start that
// would be the 256th is refused (as the init and the open would be), and 255 shutdowns end the
// transport, not one.
TEST_F(StartCount, TheTwoHundredFiftySixthStartIsRefusedAndNoCountWraps) {
    for (int i = 1; i < 255; ++i) ASSERT_EQ(DTInit(), 0) << i;
    EXPECT_EQ(DT->InitOK, 255);
    EXPECT_EQ(DTInit(), -1);
    EXPECT_EQ(DT->InitOK, 255);
    ProtPtr p = DTGetProt(77, nullptr);
    ASSERT_NE(p, nullptr);
    for (int i = 1; i < 255; ++i) {
        ASSERT_EQ(DTInitProtocol(77, 32768), 0) << i;
        ASSERT_EQ(DTOpenProtocol(77), 0) << i;
    }
    EXPECT_EQ(DTInitProtocol(77, 32768), -1);
    EXPECT_EQ(DTOpenProtocol(77), -1);
    EXPECT_EQ(p->InitOK, 255);
    EXPECT_EQ(p->OpenOK, 255);
    // 254 closes leave the protocol open, the 255th closes it.
    for (int i = 1; i < 255; ++i) ASSERT_EQ(DTCloseProtocol(77), 0);
    EXPECT_EQ(p->OpenOK, 1);
    EXPECT_EQ(DTGetConnectionStatus(77, socket), DT_CONN_OPEN);
    for (int i = 1; i < 255; ++i) {
        ASSERT_EQ(DTShutDown(), 0);
        ASSERT_NE(DT, nullptr) << "ended after " << i << " of 255 shutdowns";
    }
    EXPECT_EQ(DTShutDown(), 0);
    EXPECT_EQ(DT, nullptr);
}

}  // namespace

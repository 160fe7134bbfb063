// Callbacks that end what the core is working on: an enumeration visitor, the event hook run
// while the idle pass, the send pass, the dead-socket sweep or a broadcast reports a break, or
// a back-end slot's events, closes or unloads the protocol or ends the whole transport. The core
// must stop or go on with what is left, never touch a freed record (run under AddressSanitizer).
#include <functional>
#include <string>

#include "DTTestFixture.h"

namespace {

using dtfake::FakeBackEnd;
using dtfake::SendMode;
using dttest::Transport;

enum class Where { Enum, EnumForSelect, EnumProt, IdleBreak, SendBreak, JoinedSendBreak, CleanDirtySockets, Broadcast };
enum class Ending { CloseProtocol, UnloadProtocol, ShutDown };

std::string Name(Where w) {
    switch (w) {
        case Where::Enum: return "Enum";
        case Where::EnumForSelect: return "EnumForSelect";
        case Where::EnumProt: return "EnumProt";
        case Where::IdleBreak: return "IdleBreak";
        case Where::SendBreak: return "SendBreak";
        case Where::JoinedSendBreak: return "JoinedSendBreak";
        case Where::CleanDirtySockets: return "CleanDirtySockets";
        case Where::Broadcast: return "Broadcast";
    }
    return "?";
}

std::string Name(Ending e) {
    switch (e) {
        case Ending::CloseProtocol: return "CloseProtocol";
        case Ending::UnloadProtocol: return "UnloadProtocol";
        case Ending::ShutDown: return "ShutDown";
    }
    return "?";
}

// "<where>_<ending>" for a case of a (place, ending) table.
template <class Param>
std::string CaseName(const ::testing::TestParamInfo<Param>& info) {
    return Name(std::get<0>(info.param)) + "_" + Name(std::get<1>(info.param));
}

// What the callback does, once; how often callbacks ran.
std::function<void()> g_ending;
int g_calls = 0;

void EndOnce() {
    ++g_calls;
    if (!g_ending) return;
    auto ending = std::move(g_ending);
    g_ending = nullptr;
    ending();
}

// Ends protocol 77, or the whole transport.
void EndProtocol77(Ending e) {
    switch (e) {
        case Ending::CloseProtocol: DTCloseProtocol(77); break;
        case Ending::UnloadProtocol:
            DTCloseProtocol(77);
            DTShutDownProtocol(77);
            DTUnloadProtocol(77);
            break;
        case Ending::ShutDown: DTShutDown(); break;
    }
}

DTDWORD Visitor(DTDWORD, DTDWORD, unsigned long) {
    EndOnce();
    return 0;
}

DTDWORD Hook(ProtPtr, ConnPtr, DTDWORD event) {
    if (event == DT_EVENT_BROKEN) EndOnce();
    return 0;
}

class EndingCallbacks : public Transport, public ::testing::WithParamInterface<std::tuple<Where, Ending>> {
protected:
    void SetUp() override {
        Transport::SetUp();
        g_calls = 0;
        ASSERT_EQ(fake.LoadInitOpen(32768), 77);
        ASSERT_EQ(other.LoadInitOpen(32768), 78);
        // Three server connections on the protocol that is ended, one on the other.
        const DTDWORD service = DTEnableConnections(77, nullptr, 0);
        for (int i = 0; i < 3; ++i) {
            const DTDWORD id = fake.Accept(service);
            ConnPtr c = fake.Conn(id);
            c->GhostConnection = 0;
            c->SocketID = 100 + id;
            ids.push_back(id);
        }
        ASSERT_EQ(DTOpenConnection(78, nullptr, 0), 1);
        DTRun();  // the established events
    }
    void TearDown() override {
        g_ending = nullptr;
        DTInstallAttention(nullptr);
        qvdt::SetSocketValidCheck(nullptr);
        Transport::TearDown();
    }
    FakeBackEnd fake{77};
    FakeBackEnd other{78};
    std::vector<DTDWORD> ids;
};

TEST_P(EndingCallbacks, WalkStopsOrGoesOnWithWhatIsLeft) {
    const auto [where, ending] = GetParam();
    g_ending = [ending = ending] { EndProtocol77(ending); };
    DTInstallAttention(Hook);
    char data[] = "payload";
    switch (where) {
        case Where::Enum: DTEnum(77, Visitor, 0); break;
        case Where::EnumForSelect: DTEnumForSelect(77, Visitor, 0); break;
        case Where::EnumProt: DTEnumProt(Visitor, 0); break;
        case Where::IdleBreak: {
            // The back end finds the first socket broken while a block waits on another.
            ASSERT_EQ(DTSendMessage(77, ids[1], data, 7, nullptr, 0, -1), 0);
            fake.onIdle = [this] {
                fake.onIdle = nullptr;
                fake.Break(ids[0]);
            };
            DTIdle();
            break;
        }
        case Where::SendBreak:
            for (DTDWORD id : ids) ASSERT_EQ(DTSendMessage(77, id, data, 7, nullptr, 0, -1), 0);
            fake.sendMode = SendMode::Break;
            DTIdle();
            break;
        case Where::JoinedSendBreak: {
            // A joined message that does not fit writes the full block at once.
            fake.Conn(ids[0])->ConnMode |= CM_JOINMSG;
            ASSERT_EQ(DTSetMaxPacketSize(77, ids[0], 12), 0);
            ASSERT_EQ(DTSendMessage(77, ids[0], data, 7, nullptr, 0, -1), 0);
            fake.sendMode = SendMode::Break;
            DTSendMessage(77, ids[0], data, 7, nullptr, 0, 0);
            break;
        }
        case Where::CleanDirtySockets:
            qvdt::SetSocketValidCheck([](DTDWORD) { return false; });
            DTCleanDirtySck(77);
            break;
        case Where::Broadcast:
            fake.sendMode = SendMode::Break;
            DTSendBroadCastMessage(data, 7);
            break;
    }
    EXPECT_FALSE(g_ending) << "the callback never ran";
    if (ending == Ending::ShutDown) {
        EXPECT_EQ(DT, nullptr);
        return;
    }
    ASSERT_NE(DT, nullptr);
    if (ending == Ending::UnloadProtocol) {
        EXPECT_EQ(DTGetProt(77, nullptr), nullptr);
    }
    // The other protocol and its connection are untouched, and the pump still runs.
    EXPECT_EQ(DTGetConnectionStatus(78, 1), DT_CONN_OPEN);
    DTRun();
    EXPECT_EQ(DTGetConnectionStatus(78, 1), DT_CONN_OPEN);
}

INSTANTIATE_TEST_SUITE_P(Callbacks, EndingCallbacks,
                         ::testing::Combine(::testing::Values(Where::Enum, Where::EnumForSelect, Where::EnumProt,
                                                              Where::IdleBreak, Where::SendBreak, Where::JoinedSendBreak,
                                                              Where::CleanDirtySockets, Where::Broadcast),
                                            ::testing::Values(Ending::CloseProtocol, Ending::UnloadProtocol,
                                                              Ending::ShutDown)),
                         CaseName<EndingCallbacks::ParamType>);

// The back end's slots may report events while they work (a synchronous open runs idle passes);
// a hook may then end the protocol or the transport before the slot returns.
enum class Slot { OpenConnection, EnableConnections, OpenChannel, CloseConnection, CloseChannel, DisableConnections };

std::string Name(Slot s) {
    switch (s) {
        case Slot::OpenConnection: return "OpenConnection";
        case Slot::EnableConnections: return "EnableConnections";
        case Slot::OpenChannel: return "OpenChannel";
        case Slot::CloseConnection: return "CloseConnection";
        case Slot::CloseChannel: return "CloseChannel";
        case Slot::DisableConnections: return "DisableConnections";
    }
    return "?";
}

// The scripted back end's slots, each followed by the ending.
struct Wrapped {
    static inline ProtRec original{};
    static DTDWORD OpenConnection(ProtPtr p, void* d) { return Then(original.OpenConnectionProc(p, d)); }
    static DTDWORD Enable(ProtPtr p, void* d) { return Then(original.EnableConnectionsProc(p, d)); }
    static DTDWORD OpenChannel(ProtPtr p, ConnPtr c, void* d) { return Then(original.OpenChannelProc(p, c, d)); }
    static DTDWORD CloseConnection(ProtPtr p, ConnPtr c) { return Then(original.CloseConnectionProc(p, c)); }
    static DTDWORD CloseChannel(ProtPtr p, ConnPtr c) { return Then(original.CloseChannelProc(p, c)); }
    static DTDWORD Disable(ProtPtr p, ConnPtr c) { return Then(original.DisableConnectionsProc(p, c)); }
    static DTDWORD Then(DTDWORD r) {
        EndOnce();
        return r;
    }
};

class EndingSlots : public Transport, public ::testing::WithParamInterface<std::tuple<Slot, Ending>> {
protected:
    void SetUp() override {
        Transport::SetUp();
        Wrapped::original = fake.table;
        fake.table.OpenConnectionProc = Wrapped::OpenConnection;
        fake.table.EnableConnectionsProc = Wrapped::Enable;
        fake.table.OpenChannelProc = Wrapped::OpenChannel;
        fake.table.CloseConnectionProc = Wrapped::CloseConnection;
        fake.table.CloseChannelProc = Wrapped::CloseChannel;
        fake.table.DisableConnectionsProc = Wrapped::Disable;
        ASSERT_EQ(fake.LoadInitOpen(32768), 77);
        ASSERT_EQ(other.LoadInitOpen(32768), 78);
        ASSERT_EQ(DTOpenConnection(78, nullptr, 0), 1);
        service = DTEnableConnections(77, nullptr, 0);
        ASSERT_GT(service, 0);
        socket = DTOpenConnection(77, nullptr, CM_OSP);
        ASSERT_GT(socket, 0);
        channel = DTOpenChannel(77, socket, 0, nullptr);
        ASSERT_GT(channel, 0);
    }
    void TearDown() override {
        g_ending = nullptr;
        Transport::TearDown();
    }
    FakeBackEnd fake{77};
    FakeBackEnd other{78};
    DTDWORD service = 0, socket = 0, channel = 0;
};

TEST_P(EndingSlots, OperationAnswersWithoutTouchingFreedRecords) {
    const auto [slot, ending] = GetParam();
    g_ending = [ending = ending] { EndProtocol77(ending); };
    DTDWORD r = 0;
    DTDWORD expected = 0;
    switch (slot) {
        case Slot::OpenConnection:
            r = DTOpenConnection(77, nullptr, 0);
            expected = -1;  // the new connection went with its protocol
            break;
        case Slot::EnableConnections:
            r = DTEnableConnections(77, nullptr, 0);
            expected = -1;
            break;
        case Slot::OpenChannel:
            r = DTOpenChannel(77, socket, 0, nullptr);
            expected = -1;
            break;
        case Slot::CloseConnection: r = DTCloseConnection(77, socket); break;
        case Slot::CloseChannel: r = DTCloseChannel(77, channel); break;
        case Slot::DisableConnections: r = DTDisableConnections(77, service); break;
    }
    EXPECT_FALSE(g_ending) << "the slot never ran";
    EXPECT_EQ(r, expected);
    if (ending == Ending::ShutDown) {
        EXPECT_EQ(DT, nullptr);
        return;
    }
    EXPECT_EQ(DTGetConnectionStatus(78, 1), DT_CONN_OPEN);
    DTRun();
    EXPECT_EQ(DTGetConnectionStatus(78, 1), DT_CONN_OPEN);
}

INSTANTIATE_TEST_SUITE_P(Slots, EndingSlots,
                         ::testing::Combine(::testing::Values(Slot::OpenConnection, Slot::EnableConnections,
                                                              Slot::OpenChannel, Slot::CloseConnection,
                                                              Slot::CloseChannel, Slot::DisableConnections),
                                            ::testing::Values(Ending::CloseProtocol, Ending::UnloadProtocol,
                                                              Ending::ShutDown)),
                         CaseName<EndingSlots::ParamType>);

// A visitor that ends nothing still sees every connection once, whatever the others do.
TEST_F(EndingCallbacks, VisitorThatEndsNothingSeesEveryConnection) {
    EXPECT_EQ(DTEnum(77, Visitor, 0), 0);
    EXPECT_EQ(g_calls, 4);  // the listener and its three connections
    g_calls = 0;
    EXPECT_EQ(DTEnumProt(Visitor, 0), 0);
    EXPECT_EQ(g_calls, 2);
}

}  // namespace

// Callbacks that end what the core is walking: an enumeration visitor, or the event hook run
// while the idle pass, the send pass, the dead-socket sweep or a broadcast reports a break,
// closes or unloads the protocol or ends the whole transport. The walk must stop or go on
// with what is left, never touch a freed record (run under AddressSanitizer).
#include <functional>
#include <string>

#include "DTTestFixture.h"

namespace {

using dtfake::FakeBackEnd;
using dtfake::SendMode;
using dttest::Transport;

enum class Where { Enum, EnumForSelect, EnumProt, IdleBreak, SendBreak, CleanDirtySockets, Broadcast };
enum class Ending { CloseProtocol, UnloadProtocol, ShutDown };

std::string Name(Where w) {
    switch (w) {
        case Where::Enum: return "Enum";
        case Where::EnumForSelect: return "EnumForSelect";
        case Where::EnumProt: return "EnumProt";
        case Where::IdleBreak: return "IdleBreak";
        case Where::SendBreak: return "SendBreak";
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
    static void End(Ending e) {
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
    FakeBackEnd fake{77};
    FakeBackEnd other{78};
    std::vector<DTDWORD> ids;
};

TEST_P(EndingCallbacks, WalkStopsOrGoesOnWithWhatIsLeft) {
    const auto [where, ending] = GetParam();
    g_ending = [ending = ending] { End(ending); };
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
                                                              Where::IdleBreak, Where::SendBreak,
                                                              Where::CleanDirtySockets, Where::Broadcast),
                                            ::testing::Values(Ending::CloseProtocol, Ending::UnloadProtocol,
                                                              Ending::ShutDown)),
                         [](const auto& info) {
                             return Name(std::get<0>(info.param)) + "_" + Name(std::get<1>(info.param));
                         });

// A visitor that ends nothing still sees every connection once, whatever the others do.
TEST_F(EndingCallbacks, VisitorThatEndsNothingSeesEveryConnection) {
    EXPECT_EQ(DTEnum(77, Visitor, 0), 0);
    EXPECT_EQ(g_calls, 4);  // the listener and its three connections
    g_calls = 0;
    EXPECT_EQ(DTEnumProt(Visitor, 0), 0);
    EXPECT_EQ(g_calls, 2);
}

}  // namespace

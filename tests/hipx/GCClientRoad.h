// The fixture of the client road's end-to-end tests: the gateway peer listening on loopback, and
// a socket with a layer-2 channel that the fake client module opens to it through the engine,
// closed again after the test.
#ifndef TESTS_HIPX_GCCLIENTROAD_H
#define TESTS_HIPX_GCCLIENTROAD_H

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "GCFakeClient.h"
#include "GatewayPeerProcess.h"

namespace gcfake {

class ClientRoad : public ::testing::Test {
protected:
    void SetUp() override {
        Start();
        port = peer.Port();
        ASSERT_GT(port, 0);
        sock = OpenSocket(port);
        ASSERT_GT(sock, 0);
        conn = OpenChannel(sock, GC_OSPNGSR);
        ASSERT_GT(conn, 0);
        ASSERT_FALSE(peer.Wait("CHOPEN").empty());
        Reset();
    }
    void TearDown() override {
        GC_SOCKETRec s{};
        s.SType = GC_OSPTCP;
        s.SocketID = static_cast<unsigned long>(sock);
        CallEngine(EntityDEL, GC_SOCKET_ID, &s);
        Reset();
    }
    // A request envelope for connection on (socket in the low 16 bits, channel above): its head
    // filled, the rest zero.
    template <class Envelope>
    static Envelope RequestOn(long on) {
        Envelope env{};
        env.SocketID = static_cast<unsigned long>(on & 0xFFFF);
        env.ChannelID = static_cast<unsigned long>(on >> 16);
        env.SType = GC_OSPTCP;
        return env;
    }
    // Runs the pump until n envelopes of the class were delivered; false at the deadline.
    bool Delivered(long classID, size_t n = 1) {
        return peer.PumpUntil([&] { return DeliveriesOf(classID).size() >= n; });
    }
    // A password answer with ReqID tag, which the engine relays: true when its envelope came,
    // which shows that the connection still serves.
    bool StillServing(unsigned long tag) {
        peer.Cmd("msg 118 ReqID=" + std::to_string(tag));
        return peer.PumpUntil([&] {
            for (const auto& d : DeliveriesOf(GC_CHANGE_PWD_RES_ID)) {
                GC_CHANGE_PWD_RESRec r{};
                std::memcpy(&r, d.entity.data(), std::min(d.entity.size(), sizeof r));
                if (r.SIB.ReqID == tag) return true;
            }
            return false;
        });
    }
    osptest::GatewayPeer peer{{"--listen", "0"}};
    long port = 0, sock = 0, conn = 0;
};

}  // namespace gcfake

#endif

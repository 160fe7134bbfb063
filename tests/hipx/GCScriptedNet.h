// The engine's network on the scripted transport back end (protocol 77): the OSP driver's
// connection side runs for real, only its protocol loader loads the scripted back end.
#ifndef TESTS_HIPX_GCSCRIPTEDNET_H
#define TESTS_HIPX_GCSCRIPTEDNET_H

#include <gtest/gtest.h>

#include "DTFakeBackEnd.h"
#include "GCEngineFixture.h"
#include "QVDT.h"

namespace gctest {

class ScriptedNet : public ::testing::Test {
protected:
    static constexpr DTDWORD kProt = 77;
    static inline dtfake::FakeBackEnd* current = nullptr;
    static inline DTDWORD loadAnswer = 0;  // 0: load the back end; else the protocol value reported

    static DTDWORD LoadFake(GC_SERVICETYPEEnum, DTDWORD* prot, DTDWORD* service) {
        *prot = loadAnswer != 0 ? loadAnswer : current->Load();
        *service = 32768;
        return 0;
    }
    void SetUp() override {
        SetUpEngine();
        current = &fake;
        loadAnswer = 0;
        driver = *OSPDRVR();
        driver.LoadProcol = LoadFake;
        ASSERT_EQ(InstallLowLevelProtocol(&driver), 0);
        ASSERT_EQ(GCStartNet(), 0);
        fake.calls.clear();
    }
    void TearDown() override {
        GCStopNet();
        SetGAg(nullptr);
        InstallLowLevelProtocol(OSPDRVR());
    }
    // Opens a socket through the engine; its connection identifier, -1 on failure.
    static long OpenSocket() {
        GC_SOCKETRec s{};
        s.SType = GC_OSPTCP;
        std::strcpy(s.Address, "127.0.0.1");
        s.PortNo = 9;
        return GCOpenConnection(&s) == 0 ? static_cast<long>(s.SocketID) : -1;
    }
    // Opens a channel of that kind on the socket; its connection identifier, -1 on failure.
    static long OpenChannel(long sock, GC_CHANNELTYPEEnum kind) {
        GC_CHANNELRec ch{static_cast<unsigned long>(sock), 0, GC_OSPTCP, kind};
        return GCOpenChannel(&ch) == 0 ? static_cast<long>((ch.ChannelID << 16) + sock) : -1;
    }
    dtfake::FakeBackEnd fake{kProt};
    GCDrvrStruct driver{};
};

}  // namespace gctest

#endif

// What the engine benchmarks share: an application class of 30 numbers and 10 prices, and the
// engine on the scripted transport with a socket and a send-and-receive channel open.
#ifndef BENCH_GCBENCHNET_H
#define BENCH_GCBENCHNET_H

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "DTFakeBackEnd.h"
#include "GCInternal.h"
#include "MLAdapters.h"
#include "SKFixture.h"

namespace gcbench {

inline constexpr long kEngine = 3, kApp = 65030, kWideID = 700;
inline constexpr int kLongs = 30, kDoubles = 10;

// The object: 30 numbers and 10 prices.
struct WideRec {
    unsigned long n[kLongs];
    double px[kDoubles];
};

inline SkeletonPtr& WideDict() {
    static SkeletonPtr sk = [] {
        using namespace qvtest;
        static std::vector<std::string> names;
        for (int i = 0; i < kLongs + kDoubles; i++) names.push_back("F" + std::to_string(i));
        std::vector<FieldSpec> fields;
        for (int i = 0; i < kLongs; i++)
            fields.push_back(Prim(names[i].c_str(), TypeULONG, offsetof(WideRec, n) + i * sizeof(unsigned long)));
        for (int i = 0; i < kDoubles; i++)
            fields.push_back(Prim(names[kLongs + i].c_str(), TypeDOUBLE, offsetof(WideRec, px) + i * sizeof(double)));
        return BuildDictionary({{StructType, kWideID, "Wide", sizeof(WideRec), fields}}, {});
    }();
    return sk;
}

inline long Ignore(long, long, EntityAction, long, void*, long, LTUD*, LTUD*) { return 0; }

struct Envelope {
    GC_EXT_CLASS_TRANS_REQRec env;
    WideRec obj;
};

// The engine on the scripted transport, a socket and a send channel open.
struct Net {
    static inline dtfake::FakeBackEnd* fake = nullptr;
    static DTDWORD LoadFake(GC_SERVICETYPEEnum, DTDWORD* prot, DTDWORD* service) {
        *prot = fake->Load();
        *service = 32768;
        return 0;
    }
    Net() {
        static bool created = [] {
            MLInit();
            GHipx();
            MLRegisterModuleExt(kApp, const_cast<char*>("Bench"), &WideDict(), nullptr, Ignore, nullptr, nullptr,
                                nullptr);
            return true;
        }();
        (void)created;
        fake = &backEnd;
        driver = *OSPDRVR();
        driver.LoadProcol = LoadFake;
        InstallLowLevelProtocol(&driver);
        GCStartNet();
        prot = GCGetProtID(GC_OSPTCP);
        GC_SOCKETRec s{};
        s.SType = GC_OSPTCP;
        std::strcpy(s.Address, "127.0.0.1");
        s.PortNo = 9;
        MLCallModule(kApp, kEngine, EntityADD, GC_SOCKET_ID, &s, 0);
        GC_CHANNELRec ch{s.SocketID, 0, GC_OSPTCP, GC_OSPNGSR};
        MLCallModule(kApp, kEngine, EntityADD, GC_CHANNEL_ID, &ch, 0);
        sock = s.SocketID;
        chan = ch.ChannelID;
        conn = static_cast<DTDWORD>(sock + (chan << 16));
        for (int i = 0; i < kLongs; i++) e.obj.n[i] = 1000u + static_cast<unsigned long>(i);
        for (int i = 0; i < kDoubles; i++) e.obj.px[i] = 100.25 + i;
        e.env.SIB.ClassID = kWideID;
        e.env.SIB.CA = SIB_EActionADD;
        e.env.SIB.TID.CID = 4;
        e.env.SIB.ReqID = 5;
    }
    ~Net() {
        GCStopNet();
        InstallLowLevelProtocol(OSPDRVR());
    }
    // Forgets what the back end recorded, outside the timing, every so often.
    void Drain(benchmark::State& state) {
        // Kept small: thousands of full blocks held would measure the heap, not the sends.
        if (backEnd.written.size() < 64) return;
        state.PauseTiming();
        backEnd.written.clear();
        backEnd.calls.clear();
        state.ResumeTiming();
    }
    // Drops the block the sends joined on the socket (the back end writes a block only when it
    // is full or a pass runs), so that every iteration starts from an empty queue.
    void DropQueued() { DTFlushConnection(prot, static_cast<DTDWORD>(sock), 2); }
    dtfake::FakeBackEnd backEnd{77};
    GCDrvrStruct driver{};
    DTDWORD prot = 0, conn = 0;
    unsigned long sock = 0, chan = 0;
    Envelope e{};
};

}  // namespace gcbench

#endif

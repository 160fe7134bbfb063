// The process-wide settings of the OSP formats changed on one thread while another parses
// socket-open requests with the check on and reads the negotiation time-out: every parse sees
// either no hook or a whole one.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "OSPFormat.h"

namespace {

long Refuse(char*, long*, int) { return 3; }
long Accept(char*, long*, int) { return 0; }

TEST(OSPThreads, SettingsChangeWhileParsing) {
    OSPSocketParamsRec p{};
    std::memcpy(p.ProxyString, "VUN", 4);
    DTDWORD len = 0;
    unsigned char block[OSP_PDU_BUFFER_LEN];
    const void* built = DTMakeOSPParamNegotiationReq(&p, 1, &len);
    std::memcpy(block, built, static_cast<size_t>(len));
    std::atomic<bool> done{false};
    std::thread setter([&] {
        for (int i = 0; i < 20000; ++i) {
            DTSetCheckParamNegotiation(i % 3 == 0 ? nullptr : i % 3 == 1 ? Refuse : Accept);
            DTSetOSPTimeOutNegotiation(static_cast<unsigned long>(4 + i % 2));
        }
        done = true;
    });
    int odd = 0;
    while (!done) {
        OSPSocketParamsRec out{};
        unsigned long key = 0;
        const DTDWORD r = DTGetOSPParamNegotiationReq(&out, &key, block, len, 1);
        odd += r != 0 && r != 3;
        const unsigned long t = DTGetOSPTimeOutNegotiation();
        odd += t != 4 && t != 5;
    }
    setter.join();
    EXPECT_EQ(odd, 0);
    DTSetCheckParamNegotiation(nullptr);
    DTSetOSPTimeOutNegotiation(4);
}

}  // namespace

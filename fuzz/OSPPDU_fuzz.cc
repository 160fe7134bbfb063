// Arbitrary bytes from a peer into every control PDU parser, the block check and the flow packet
// type. The bytes lie in a heap block of exactly their length, so any read past them is caught;
// the check hook reads every byte it is shown, so a count larger than the data is caught too.
// Traces are on, so the dumps and every line's formatting run as well.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "OSPFormat.h"
#include "QVDT.h"

namespace {

volatile unsigned gSink;

long Hook(char* buffer, long* count, int mode) {
    if (mode != 1 || *count < 0) std::abort();
    unsigned sum = 0;
    for (long i = 0; i < *count; ++i) sum += static_cast<unsigned char>(buffer[i]);
    gSink = sum;
    return sum & 1;
}

void Trace(DTDWORD, char* text) { gSink = static_cast<unsigned>(std::strlen(text)); }

void Parse(unsigned char* data, DTDWORD len) {
    CheckOSPBlockHeader(data, len);
    DTGetOSPFlowPacketType(data, len);
    OSPSocketParamsRec params;
    std::memset(&params, 0x5A, sizeof params);
    unsigned long key = 0;
    DTGetOSPParamNegotiationReq(&params, &key, data, len, 1);
    // An accepted request always leaves a terminated proxy string.
    if (DTGetOSPParamNegotiationReq(&params, &key, data, len, 0) == 0 &&
        std::memchr(params.ProxyString, 0, sizeof params.ProxyString) == nullptr)
        std::abort();
    DTGetOSPParamNegotiationRes(&params, &key, data, len);
    OSPOpenChannelResRec openRes;
    DTGetOSPOpenChannelRes(&openRes, data, len);
    OSPCloseChannelResRec closeRes;
    DTGetOSPCloseChannelRes(&closeRes, data, len);
    OSPProtocolErrorRec error;
    DTGetOSPProtocolError(&error, data, len);
    OSPSocketAliveMsgRec alive;
    DTGetOSPOSPSocketAliveMsg(&alive, data, len);
    // The packet parsers, on the bytes as a packet and on the packet after a block header.
    for (DTDWORD skip : {DTDWORD{0}, DTDWORD{8}}) {
        if (len < skip) break;
        OSPOpenChannelReqRec openReq;
        DTGetOSPOpenChannelReq(&openReq, data + skip, len - skip);
        OSPCloseChannelReqRec closeReq;
        DTGetOSPCloseChannelReq(&closeReq, data + skip, len - skip);
        OSPProbeRec probe;
        DTGetOSPProbe(&probe, data + skip, len - skip);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        DTSetCheckParamNegotiation(Hook);
        DTInit();
        DTSetDebugProc(Trace);
        DTSetDebugLevel(0);
        return true;
    }();
    (void)ready;
    if (size > 70000) return 0;
    auto* block = static_cast<unsigned char*>(std::malloc(size == 0 ? 1 : size));
    if (size != 0) std::memcpy(block, data, size);
    Parse(block, static_cast<DTDWORD>(size));
    std::free(block);
    return 0;
}

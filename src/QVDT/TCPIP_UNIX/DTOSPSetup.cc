// OSP over TCP: the back end's settings, application keys, the server's adjustment of a peer's
// requested socket parameters, and the proxy string a peer sent.
#include <cstring>

#include "DTOSPTCPInternal.h"

namespace osptcp {

namespace {
// One copy serves the whole process: the setters below write it through Config(), and negotiation
// and key building read it at each use, so a change takes hold from the next use.
Settings g_settings;
constexpr unsigned long kReservedKeyBase = 2000000000UL;
constexpr unsigned long kReservedKeySpan = 10000UL;
}  // namespace

Settings& Config() { return g_settings; }

void ResetSettings() {
    // Assigning a fresh Settings also restarts both key counters, so keys handed out before may be
    // handed out again.
    g_settings = Settings{};
    osptcp::NewSupervisionEpoch();
}

OSPTCPProtDesc* ProtData(ProtPtr Prot) { return Prot != nullptr ? static_cast<OSPTCPProtDesc*>(Prot->PPD) : nullptr; }

OSPTCPConnDesc* SocketData(ConnPtr conn) {
    return conn != nullptr ? static_cast<OSPTCPConnDesc*>(conn->PPD) : nullptr;
}

// An interval of 0 gives 120, 5 gives 10 and 60 stays 60.
DTUWORD SettledAliveInterval(DTUWORD interval) {
    if (interval == 0) return kDefaultAliveInterval;
    return interval < kMinAliveInterval ? kMinAliveInterval : interval;
}

// The floor is 12 + 4 + 32 = 48 bytes, so a length of 20 becomes 48.
unsigned long GrantableBlock(unsigned long blk) {
    if (blk == 0) return 0;  // "the server's maximum", settled by the caller
    return blk < kMinBlockBody ? kMinBlockBody : blk;
}

bool MangParamNegotiation(ProtPtr Prot, ConnPtr Conn, OSPSocketParamsPtr SP) {
    if (Prot == nullptr || SocketData(Conn) == nullptr || SP == nullptr) return false;
    // Each line runs host code, which may close the socket or its protocol: the adjustment is
    // made and kept first, and the connection is found again after the lines.
    HeldSocket held(Prot, Conn);
    const DTDWORD tp = Prot->TProtocol, id = Conn->ConnID;
    const OSPSocketParamsRec limits = held.Sock()->PRM;  // the listener's parameters, copied at accept
    // Kept because SP is overwritten in place below, while the first trace line reports what the
    // peer asked for.
    const OSPSocketParamsRec asked = *SP;
    // A block length travels in 16 bits, however large the receive buffers.
    unsigned long room = Prot->RCVMaxSize > 8 ? Prot->RCVMaxSize - 8 : 0;
    // Without this cap the casts to DTUWORD below could cut a larger length down to its low bits.
    if (room > 0xFFFF) room = 0xFFFF;
    unsigned long blk = SP->MaxBlkLen < room ? SP->MaxBlkLen : room;
    if (blk < limits.MinBlkLen) blk = limits.MinBlkLen;
    SP->MaxBlkLen = static_cast<DTUWORD>(GrantableBlock(blk));
    // A length still 0 here makes this subtraction wrap; the test for 0 further down then sets
    // both lengths again from the room. A length of 48 leaves packets of 36.
    SP->MaxPckLen = static_cast<DTUWORD>(SP->MaxBlkLen - kPacketHeader);
    const bool compressionAsked = SP->MultiPlexed == 0xAA;
    const bool compression = compressionAsked && g_settings.ForceNoCompression == 0;
    // SP carries the answer too: 0xAA stays only when compression is granted, and any other value
    // becomes 1.
    if (!compression) SP->MultiPlexed = 1;
    SP->Alive = 1;
    // The listener's maximum is applied before its minimum, so the minimum wins if the two cross.
    // With 60 and 15, a request for 300 gives 60 and one for 5 gives 15.
    if (SP->AliveInterval > limits.AliveInterval) SP->AliveInterval = limits.AliveInterval;
    if (SP->AliveInterval < limits.MinAliveInterval) SP->AliveInterval = limits.MinAliveInterval;
    if (SP->MaxBlkLen == 0) {
        SP->MaxBlkLen = static_cast<DTUWORD>(GrantableBlock(room));
        SP->MaxPckLen = static_cast<DTUWORD>(SP->MaxBlkLen - kPacketHeader);
    }
    // Settling comes after the listener's limits and may exceed them: a maximum of 5 with a
    // minimum of 0 still ends at 10, or at 120 when the peer asked for 0.
    SP->AliveInterval = SettledAliveInterval(SP->AliveInterval);
    if (compressionAsked) Conn->CompressionOn = compression ? 1 : 0;
    held.Sock()->PRM = *SP;
    Conn->MaxPacketSize = SP->MaxBlkLen;
    // The trace lines use only copies (asked, granted, tp, id), because the first of them may
    // already have closed the connection.
    const OSPSocketParamsRec granted = *SP;
    return held.After([&] {
        DTFC(0, tp, id, "XXXX:SOCKET PARAMETERS REQUIRED < AliveInterval=%d MaxBlkLen=%d MaxPckLen=%d >",
             asked.AliveInterval, asked.MaxBlkLen, asked.MaxPckLen);
        if (compressionAsked)
            DTFC(0, tp, id, compression ? "XXXX:SOCKET COMPRESSION REQUIRED"
                                        : "XXXX:SOCKET COMPRESSION REQUIRED: COMPRESSION SKIPPED");
        DTDebg(4, "OSPTCP: MangParamNegotiation AliveInterval=%d MaxBlkLen=%d MaxPckLen=%d", granted.AliveInterval,
               granted.MaxBlkLen, granted.MaxPckLen);
        DTFC(0, tp, id, "XXXX:SOCKET PARAMETERS < AliveInterval=%d MaxBlkLen=%d MaxPckLen=%d >", granted.AliveInterval,
             granted.MaxBlkLen, granted.MaxPckLen);
    });
}

// A key of 0 takes the next number of a plain counter, the reserved request takes one from the
// configured range, and any other key is accepted only if a connection in the list already has it.
// An unknown key, or a null Prot, gives 0.
unsigned long BuildApplicationKey(ProtPtr Prot, ConnPtr, unsigned long ApplKey) {
    if (ApplKey == 0) return g_settings.UniqueApplicationKey++;
    if (ApplKey == kReservedKeyRequest) {
        const unsigned long key = g_settings.BaseApplicationKey;
        // The remainder keeps the counter inside its span of 10000 keys. With an offset of 3,
        // 2000030000 is followed by 2000030001, and 2000039999 wraps back to 2000030000.
        g_settings.BaseApplicationKey = (key + 1) % kReservedKeySpan +
                                        g_settings.OffSetApplicationKey * kReservedKeySpan + kReservedKeyBase;
        return key;
    }
    // Any other key joins a conversation this server already gave that key to.
    for (DTLPtr e = Prot != nullptr ? Prot->LConn : nullptr; e != nullptr; e = e->NextList) {
        auto* c = static_cast<ConnPtr>(e->Data);
        if (c != nullptr && c->Type == 1 && c->ApplKey == ApplKey) return ApplKey;
    }
    DTDebg(10, "OSPTCP: ApplKey %lu ERRATA", ApplKey);
    return 0;
}

// Packs local time as decimal digits, hours first, with two zeros at the end: 14:05:09 gives
// 14050900. A failed conversion gives 0, the same as midnight.
unsigned long Time2LTime(time_t T) {
    struct tm t;
    if (localtime_r(&T, &t) == nullptr) return 0;
    return static_cast<unsigned long>(t.tm_hour) * 1000000UL + static_cast<unsigned long>(t.tm_min) * 10000UL +
           static_cast<unsigned long>(t.tm_sec) * 100UL;
}

// The result is never 0, so an interval can be divided by it. With a factor of 3, an interval of
// 120 gives 3 and an interval of 2 gives 2.
long AliveDivisor(long interval) {
    const long factor = g_settings.FactorAliveInterval;
    return factor != 0 && interval >= factor ? factor : 2;
}

}  // namespace osptcp

using osptcp::Config;

void DTSetNextApplKey(unsigned long ApplKey) { Config().NextApplKey = ApplKey; }

void DTSetOffsetApplicationKey(unsigned long OffSetApplKey) {
    Config().OffSetApplicationKey = OffSetApplKey;
    // These numbers must match kReservedKeyBase and kReservedKeySpan, which BuildApplicationKey
    // uses to step on. Each call restarts the sequence at the first key of the offset's span, even
    // when the offset is unchanged.
    Config().BaseApplicationKey = OffSetApplKey * 10000UL + 2000000000UL;
}

// Acts on later negotiations; CompressionOn of connections already negotiated is not touched.
void SetForceNoCompression(void) { Config().ForceNoCompression = 1; }

// A changed setting may make supervision due anywhere: the next pass walks every connection.
void DTSetAliveIntervalFactor(long factor) {
    Config().FactorAliveInterval = factor;
    osptcp::NewSupervisionEpoch();
}

void DTSetCheckIntervalTimeoutMultiplier(long multiplier) {
    Config().MultiplierCheckAliveIntervalTimeout = multiplier;
    osptcp::NewSupervisionEpoch();
}

void DTSetOSPProbeSendCount(long ospprobesendcount) {
    Config().OSPProbeSendCount = ospprobesendcount;
    osptcp::NewSupervisionEpoch();
}

// Only the low 16 bits of ConnID select the connection. The result points at the socket data's own
// string, so it must not be used once the connection is gone. Without socket data the caller gets
// a shared empty string, which it must not write to.
char* DTGetProxyString(DTDWORD TProtocol, DTDWORD ConnID) {
    static char empty[1] = "";
    OSPTCPConnDesc* sock = osptcp::SocketData(DTGetConnFromID(TProtocol, ConnID & 0xFFFF));
    return sock != nullptr ? sock->PRM.ProxyString : empty;
}

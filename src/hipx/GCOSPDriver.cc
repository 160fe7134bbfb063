// The OSP driver's connection side: its settings, the two driver tables, loading the OSP protocol,
// listening, opening and closing connections and channels with their negotiation parameters, and
// the receive demultiplexer that hands each gateway message to the handler of its class.
#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "DTHTTPTunnel.h"
#include "DTOSPTCP.h"
#include "GCInternal.h"
#include "MLAdapters.h"
#include "QVDT.h"
#include "QVServices.h"

namespace {

unsigned long MaxNegotiateBlkLen = 8192;
unsigned long EnableMaxNegotiateBlkLen = 8192;
long GCServiceAliveInterval = 240;
long GCServiceMinAliveInterval = 30;
long _ClientReqTimeOut = 120;
char* _ProxyString = nullptr;

constexpr DTDWORD kChannelModes[] = {0x30000, 0x90000, 0x50000, 0x110000, 0x210000};

// Copies at most cap-1 characters and always ends the field.
void CopyField(char* dst, const char* src, size_t cap) {
    size_t n = 0;
    if (src != nullptr)
        while (n + 1 < cap && src[n] != '\0') n++;
    std::memcpy(dst, src != nullptr ? src : "", n);
    dst[n] = '\0';
}

unsigned long ClampBlockLen(unsigned long len) { return std::min(len, GC_MAX_NEGOTIATE_BLKLEN); }

// The X.25 parameters from "NUA[,link]".
void FillX25(X25InfoConnRec& info, const char* address, const OSPSocketParamsRec& params) {
    info = X25InfoConnRec{};
    info.OSPP = params;
    const char* addr = address != nullptr ? address : "";
    const char* comma = std::strrchr(addr, ',');
    const size_t nuaLen = std::min<size_t>(comma != nullptr ? static_cast<size_t>(comma - addr) : std::strlen(addr), 63);
    std::memcpy(info.X25Nua, addr, nuaLen);
    if (comma != nullptr) CopyField(info.X25LinkName, comma + 1, 64);
    CopyField(info.UName, "<Guest>", sizeof info.UName);
    info.TypeConnection = 2;
}

// A connection or channel that cannot carry the demultiplexer would deliver nothing: refuse it.
bool Interpose(DTDWORD prot, DTDWORD conn) {
    hipx::NoteRoadChanged();  // a new connection or channel, perhaps with a number used before
    return DTSetInterposeConnGetMessage(prot, conn, GCOSPInterposeGetMessage) == 0;
}

// Received blocks a gateway socket may hold waiting for the host: past them the transport stops
// reading the socket (nothing is dropped; the peer's sending waits on TCP) until the host has
// taken some. One pass reads at most 8 blocks of a socket, so a host that takes what each pass
// brought never meets the bound, and one that falls behind holds at most 9 blocks per socket.
constexpr DTUDWORD kReceiveQueueBlocks = 8;
void BoundReceiveQueue(DTDWORD prot, DTDWORD socket) { DTSetMaxRcvQueueSize(prot, socket, kReceiveQueueBlocks); }

// ---- Receiving ---------------------------------------------------------------------------

struct ReceiveHandler {
    long classID;
    MangMsgProcPtr proc;
};

// The receive handlers in their order of installation.
constexpr ReceiveHandler kReceiveHandlers[] = {
    {SIB_LOGIN_REQ_ID, GCMMsgLogin},
    {SIB_LOGIN_RES_ID, GCMMsgLoginRes},
    {SIB_LOGOFF_REQ_ID, GCMMsgLogoff},
    {SIB_LOGOFF_RES_ID, GCMMsgLogoffRes},
    {SIB_SUBSCRIBE_REQ_ID, GCMMsgSubscribeReq},
    {SIB_SUBSCRIBE_RES_ID, GCMMsgSubscribeRes},
    {SIB_EXT_SUBSCRIBE_START_REQ_ID, GCMMsgExtSubscribeStartReq},
    {SIB_EXT_SUBSCRIBE_START_RES_ID, GCMMsgExtSubscribeStartRes},
    {SIB_EXT_SUBSCRIBE_STOP_REQ_ID, GCMMsgExtSubscribeStopReq},
    {SIB_EXT_SUBSCRIBE_STOP_RES_ID, GCMMsgExtSubscribeStopRes},
    {SIB_CLASS_ACTION_ID, GCMMsgClassAction},
    {SIB_EXT_CLASS_ACTION_ID, GCMMsgExtClassAction},
    {SIB_EXT_MASKED_CLASS_ACTION_ID, GCMMsgExtMaskedClassAction},
    {SIB_CLASS_ACTION_ACK_ID, GCMMsgClassActionAck},
    {SIB_CLASS_TRANS_REQ_ID, GCMMsgTransactionReq},
    {SIB_EXT_CLASS_TRANS_REQ_ID, GCMMsgExtTransactionReq},
    {SIB_CLASS_TRANS_RES_ID, GCMMsgTransactionRes},
    {SIB_CLASS_IDLE_ID, GCMMsgClassIdle},
    {SIB_EXT_CLASS_IDLE_ID, GCMMsgExtClassIdle},
    {SIB_CLASS_IDLE_ACK_ID, GCMMsgClassIdleAck},
    {SIB_RESET_CLASS_ID, GCMMsgClassReset},
    {SIB_EXT_RESET_CLASS_ID, GCMMsgExtClassReset},
    {SIB_RESET_CLASS_ACK_ID, GCMMsgClassResetAck},
    {SIB_REPLY_ID, GCMMsgReply},
    {SIB_FILTER_CREATE_REQ_ID, GCMMsgFilterCreateReq},
    {SIB_FILTER_CREATE_RES_ID, GCMMsgFilterCreateRes},
    {SIB_FILTER_SET_REQ_ID, GCMMsgFilterSetReq},
    {SIB_FILTER_SET_RES_ID, GCMMsgFilterSetRes},
    {SIB_FILTER_DESTROY_REQ_ID, GCMMsgFilterDestroyReq},
    {SIB_FILTER_DESTROY_RES_ID, GCMMsgFilterDestroyRes},
    {SIB_QUERY_REQ_ID, GCMMsgQueryReq},
    {SIB_QUERY_RES_ID, GCMMsgQueryRes},
    {SIB_QUERY_ROWS_REQ_ID, GCMMsgQueryRowsReq},
    {SIB_QUERY_ROWS_RES_ID, GCMMsgQueryRowsRes},
    {SIB_QUERY_ROW_ID, GCMMsgQueryRow},
    {SIB_QUERY_ROW_EXT_ID, GCMMsgQueryRowExt},
    {SIB_QUERY_EOQ_ID, GCMMsgQueryRowEOQ},
    {SIB_QUERY_DESTROY_REQ_ID, GCMMsgQueryDestroyReq},
    {SIB_QUERY_DESTROY_RES_ID, GCMMsgQueryDestroyRes},
    {SIB_ADD_SERVICE_RES_ID, GCMMsgAddServiceRes},
    {SIB_CLASS_ACTION_REQ_ID, GCMMsgClassActionReq},
    {SIB_TRANS_STATUS_REQ_ID, GCMMsgTransStatusReq},
    {SIB_TRANS_STATUS_RES_ID, GCMMsgTransStatusRes},
    {SIB_LOGIN_EXT_REQ_ID, GCMMsgLoginExt},
    {SIB_CHANGE_PWD_RES_ID, GCMMsgChangePwdRes},
};

// What the demultiplexer knows of a class number before its dictionary: whether it travels as a
// gateway message, and whether only a server sends it. Built at compile time, so a message reads
// one byte for both.
constexpr unsigned char kWire = 1, kServerOnly = 2;

constexpr std::array<unsigned char, 256> ClassFlags() {
    std::array<unsigned char, 256> f{};
    // Those with a handler, and the wire records that are relayed to the modules as they are.
    // Everything else of the dictionary (envelopes, the engine's own records, enumerations)
    // never arrives from a peer.
    for (const ReceiveHandler& h : kReceiveHandlers) f[static_cast<size_t>(h.classID)] |= kWire;
    for (long id : {SIB_ADDRESS_SERVICE_REQ_ID, SIB_CHANGE_PWD_REQ_ID, SIB_ADDRESS_SERVICE_RES_ID, SIB_DESC_CLASS_ID,
                    SIB_DESC_CLASS_FIELD_ID, SIB_DESC_CLASS_KEY_ID, SIB_DESC_CLASS_SEGKEY_ID, SIB_DESC_CLASS_PARAMS_ID})
        f[static_cast<size_t>(id)] |= kWire;
    // What only a server sends: answers, class actions, idles, resets, rows and end marks. A
    // client of ours that sends one would act on our modules or close another user's transaction.
    for (long c : {SIB_LOGIN_RES_ID, SIB_LOGOFF_RES_ID, SIB_ADD_SERVICE_RES_ID, SIB_ADDRESS_SERVICE_RES_ID,
                   SIB_CHANGE_PWD_RES_ID, SIB_SUBSCRIBE_RES_ID, SIB_EXT_SUBSCRIBE_START_RES_ID,
                   SIB_EXT_SUBSCRIBE_STOP_RES_ID, SIB_CLASS_ACTION_ID, SIB_EXT_CLASS_ACTION_ID,
                   SIB_EXT_MASKED_CLASS_ACTION_ID, SIB_CLASS_IDLE_ID, SIB_EXT_CLASS_IDLE_ID, SIB_RESET_CLASS_ID,
                   SIB_EXT_RESET_CLASS_ID, SIB_CLASS_TRANS_RES_ID, SIB_TRANS_STATUS_RES_ID, SIB_REPLY_ID,
                   SIB_FILTER_CREATE_RES_ID, SIB_FILTER_SET_RES_ID, SIB_FILTER_DESTROY_RES_ID, SIB_QUERY_RES_ID,
                   SIB_QUERY_ROWS_RES_ID, SIB_QUERY_ROW_ID, SIB_QUERY_ROW_EXT_ID, SIB_QUERY_EOQ_ID,
                   SIB_QUERY_DESTROY_RES_ID, SIB_DESC_CLASS_ID, SIB_DESC_CLASS_FIELD_ID, SIB_DESC_CLASS_KEY_ID,
                   SIB_DESC_CLASS_SEGKEY_ID, SIB_DESC_CLASS_PARAMS_ID})
        f[static_cast<size_t>(c)] |= kServerOnly;
    return f;
}
constexpr std::array<unsigned char, 256> kClassFlags = ClassFlags();

// The class-action receipt takes a socket's kind from the server-only check.
static_assert((kClassFlags[SIB_CLASS_ACTION_ID] & kClassFlags[SIB_EXT_CLASS_ACTION_ID] &
               kClassFlags[SIB_EXT_MASKED_CLASS_ACTION_ID] & kServerOnly) != 0);

unsigned char FlagsOf(long id) { return id > 0 && id < 256 ? kClassFlags[static_cast<size_t>(id)] : 0; }

// What the demultiplexer keeps of a wire class of the dictionary, found once per class while the
// dictionary stays as it is (the demultiplexer runs on the pump's thread only): its class, and
// whether it is a class-action record laid out as the fixed reader reads it.
struct WireClass {
    ObjPtr obj = nullptr;
    bool fixedHeader = false;
};

[[gnu::noinline]] void LookUpWireClass(SkeletonPtr sk, long id, WireClass& c) {
    c.obj = SKFindObj(sk, nullptr, id);
    c.fixedHeader = c.obj != nullptr && c.obj->Type == StructType && hipx::IsActionHeader(id) &&
                    hipx::ActionHeaderFixed(sk, c.obj, id);
}

// The class of id (of flags FlagsOf(id)), at the dictionary's classes generation.
const WireClass& WireClassOf(SkeletonPtr sk, long id, unsigned char flags, unsigned long generation) {
    static struct {
        SkeletonPtr sk = nullptr;
        unsigned long generation = 0;
        std::array<WireClass, 256> classes{};
        std::bitset<256> known;
    } cache;
    static const WireClass none{};
    if ((flags & kWire) == 0) return none;
    if (cache.sk != sk || cache.generation != generation) [[unlikely]] {
        cache.classes.fill(WireClass{});
        cache.known.reset();
        cache.sk = sk;
        cache.generation = generation;
    }
    const auto i = static_cast<size_t>(id);
    if (!cache.known.test(i)) [[unlikely]] {
        LookUpWireClass(sk, id, cache.classes[i]);
        cache.known.set(i);
    }
    return cache.classes[i];
}

// One received-message area per nesting level: a handler that runs the pump again gets the
// next one, so the outer message stays intact. Allocated once per level and kept.
std::vector<std::unique_ptr<char[]>> Areas;
size_t Depth = 0;

char* AreaForDepth() {
    if (Depth >= Areas.size()) Areas.emplace_back();
    if (!Areas[Depth]) Areas[Depth].reset(new (std::nothrow) char[hipx::kAreaSize]);
    return Areas[Depth].get();
}

// A message that cannot be delivered as it is.
// Passwords stay in memory no longer than their request, delivered or dropped: the decoded
// record (area, when given), the received bytes it was decoded from, and the socket's receive
// buffer the transport read them into.
void ForgetSecrets(long typeID, char* area, size_t areaLen, char* record, long recordLen, DTDWORD TProtocol,
                   DTDWORD ConnID) {
    if (typeID != SIB_CHANGE_PWD_REQ_ID && typeID != SIB_LOGIN_REQ_ID && typeID != SIB_LOGIN_EXT_REQ_ID) return;
    if (area != nullptr) explicit_bzero(area, areaLen);
    explicit_bzero(record, static_cast<size_t>(recordLen));
    DTForgetReceivedBlocks(TProtocol, ConnID);
}

[[gnu::noinline]] void DropMalformed(long typeID, DTDWORD DataLen, DTDWORD TProtocol, DTDWORD ConnID) {
    hipx::Trace(TFEWarning, "RECV: class %ld of %ld bytes on %ld,%ld is truncated or malformed, dropped", typeID,
                static_cast<long>(DataLen), static_cast<long>(TProtocol), static_cast<long>(ConnID));
}

void Deliver(const void* Data, DTDWORD DataLen, DTDWORD TProtocol, DTDWORD ConnID) {
    SkeletonPtr sk = GCG.mySkeleton;
    if (sk == nullptr) return;
    if (Data == nullptr || DataLen < 4) [[unlikely]] {
        hipx::Trace(TFEWarning, "RECV: message of %ld bytes on %ld,%ld holds no class, dropped",
                    static_cast<long>(DataLen), static_cast<long>(TProtocol), static_cast<long>(ConnID));
        return;
    }
    long typeID = hipx::ReadWord(Data);
    const unsigned char flags = FlagsOf(typeID);
    const unsigned long classes = qvsk::ClassesGeneration();
    const WireClass& wire = WireClassOf(sk, typeID, flags, classes);
    ObjPtr obj = wire.obj;
    if (obj == nullptr || obj->Type != StructType) [[unlikely]] {
        hipx::Trace(TFEWarning, "RECV: class %ld of %ld bytes on %ld,%ld is no gateway message, dropped", typeID,
                    static_cast<long>(DataLen), static_cast<long>(TProtocol), static_cast<long>(ConnID));
        return;
    }
    // The transport's removal generation now: what is known of the connection holds while it stays.
    const unsigned long removals = DTRemovalGenerationNow();
    hipx::ConnFacts socketFacts{static_cast<GC_CHANNELTYPEEnum>(-1), -1};
    if ((flags & kServerOnly) != 0) {
        socketFacts = hipx::ConnFactsAt(TProtocol, ConnID & 0xFFFF, removals);
        if (socketFacts.side == DT_SERVER_SIDE) [[unlikely]] {
            hipx::Trace(TFEWarning,
                        "RECV: class %ld on %ld,%ld is sent only by a server, and the peer is our client: dropped",
                        typeID, static_cast<long>(TProtocol), static_cast<long>(ConnID));
            return;
        }
        // The lookup may have run host code (a trace line) that changed a dictionary: the class
        // found before it is found again.
        if (qvsk::ClassesGeneration() != classes) [[unlikely]]
            return Deliver(Data, DataLen, TProtocol, ConnID);
    }
    char* const record = static_cast<char*>(const_cast<void*>(Data)) + 4;
    const long recordLen = DataLen - 4;
    const LTUD handlerWord = obj->UPD;
    const MangMsgProcPtr handler = hipx::HandlerOf(handlerWord);
    hipx::ActionHeader header;
    if (wire.fixedHeader) {
        // The header of every update, read by its fixed layout; the engine's own handler takes it
        // as it is, any other the record it makes.
        if (recordLen < hipx::ActionHeaderWireBytes(typeID)) [[unlikely]]
            return DropMalformed(typeID, DataLen, TProtocol, ConnID);
        hipx::ParseActionHeader(typeID, record, header);
        if (handler == hipx::ClassActionHandler(typeID)) [[likely]] {
            // A socket's facts are those just found; a channel has its own kind.
            const hipx::ConnSeen seen{(ConnID & ~0xFFFFL) == 0 ? socketFacts.kind
                                                                : hipx::ConnFactsAt(TProtocol, ConnID, removals).kind,
                                      removals, classes, sk, &obj->UPD, handlerWord};
            if (qvsk::ClassesGeneration() != classes) [[unlikely]]
                return Deliver(Data, DataLen, TProtocol, ConnID);
            hipx::ReceiveClassAction(TProtocol, ConnID, typeID, header, hipx::ActionHeaderWireBytes(typeID) + 4, seen);
            return;
        }
    }
    char* area = AreaForDepth();
    if (area == nullptr) {
        // Dropped unread, yet its bytes may hold passwords all the same.
        ForgetSecrets(typeID, nullptr, 0, record, recordLen, TProtocol, ConnID);
        hipx::Trace(TFEWarning, "RECV: class %ld dropped, no memory for its record", typeID);
        return;
    }
    long lenMsg;
    if (wire.fixedHeader) {
        hipx::StoreActionHeader(typeID, header, area);
        lenMsg = hipx::ActionHeaderWireBytes(typeID);
    } else {
        // Only the class's own bytes: the decoder writes nothing beyond them.
        std::memset(area, 0, std::min<unsigned long>(obj->ObjSize, hipx::kAreaSize));
        lenMsg = hipx::kAreaSize;
        if (SKNetBuff2Msg(sk, nullptr, &typeID, record, recordLen, area, &lenMsg) != 0 || lenMsg > recordLen) {
            // A request cut short may still hold the passwords read before its end.
            ForgetSecrets(typeID, area, std::min<unsigned long>(obj->ObjSize, hipx::kAreaSize), record, recordLen,
                          TProtocol, ConnID);
            return DropMalformed(typeID, DataLen, TProtocol, ConnID);
        }
    }
    lenMsg += 4;
    Depth++;
    if (handler != nullptr)
        handler(TProtocol, ConnID, area, lenMsg);
    else if (typeID == SIB_CHANGE_PWD_REQ_ID)
        hipx::DeliverPasswordChange(TProtocol, ConnID, reinterpret_cast<SIB_CHANGE_PWD_REQRec*>(area));
    else
        MLCallModule(GCModuleID(), GCModuleID(), EntityADD, typeID, area, 0);
    Depth--;
    // The login handlers wipe their own record; a password change's passwords are wiped here.
    if (typeID == SIB_CHANGE_PWD_REQ_ID) {
        auto* pwd = reinterpret_cast<SIB_CHANGE_PWD_REQRec*>(area);
        explicit_bzero(pwd->OldPassword, sizeof pwd->OldPassword);
        explicit_bzero(pwd->NewPassword, sizeof pwd->NewPassword);
    }
    ForgetSecrets(typeID, nullptr, 0, record, recordLen, TProtocol, ConnID);
}

// The GC_SOCKET or GC_CHANNEL record of a connection event, delivered to the engine itself.
void DeliverConnectionEvent(EntityAction action, DTDWORD TProtocol, DTDWORD ConnID, DTDWORD ServiceID, bool channel) {
    const GC_SERVICETYPEEnum stype = GCGetServiceType(TProtocol);
    LTUD block[8] = {};
    if (channel) {
        GC_CHANNELRec ch{};
        ch.SocketID = static_cast<unsigned long>(ConnID & 0xFFFF);
        ch.ChannelID = static_cast<unsigned long>((ConnID >> 16) & 0xFFFF);
        ch.SType = stype;
        ch.ChType = GCGetConnType(TProtocol, ConnID);
        block[0] = static_cast<LTUD>(ch.SocketID);
        block[1] = static_cast<LTUD>(ch.ChannelID);
        block[2] = ch.ChType;
        MLExtCallModule(GCModuleID(), GCModuleID(), action, GC_CHANNEL_ID, &ch, 0, nullptr, block);
    } else {
        GC_SOCKETRec sk{};
        sk.SType = stype;
        sk.SocketID = static_cast<unsigned long>(ConnID);
        sk.PortNo = static_cast<unsigned short>(ServiceID & 0xFFFF);
        block[0] = ConnID;
        block[1] = -1;
        block[2] = stype;
        MLExtCallModule(GCModuleID(), GCModuleID(), action, GC_SOCKET_ID, &sk, 0, nullptr, block);
    }
}

void UpdateUserChannels(DTDWORD TProtocol, DTDWORD ConnID, bool onlyOwn) {
    GCUSERDESCPtr user = hipx::UserOfConn(TProtocol, ConnID, nullptr);
    if (user == nullptr) return;
    if (onlyOwn) {
        const DTDWORD type = DTGetConnectionType(TProtocol, ConnID);
        if (!(type == 1 || (type == 2 && (user->U.Signature & 0xFF) == '~'))) return;
    }
    DTDebg(10, "****** GCLIENT: USER %s", user->U.UserName);
    GCChangeUserChannels(user, TProtocol, ConnID);
}

}  // namespace

namespace hipx {

std::array<ConnMemory, kConnMemories> ConnMemories;

ConnFacts LookUpConn(ConnMemory& m, long Protocol, long ConnID, unsigned long removals) {
    const ConnFacts facts{GCGetConnType(Protocol, ConnID), DTGetConnectionType(Protocol, ConnID)};
    if (facts.side < 0)
        m.protocol = -1;  // no such connection: nothing to keep
    else
        m = ConnMemory{Protocol, ConnID, removals, facts};
    return facts;
}

}  // namespace hipx

// ---- Settings ------------------------------------------------------------------------------

void SetMaxBlockLen(unsigned long len) {
    if (len != 0) MaxNegotiateBlkLen = ClampBlockLen(len);
}
void GCSetEnableMaxNegotiateBlkLen(unsigned long len) {
    if (len != 0) EnableMaxNegotiateBlkLen = ClampBlockLen(len);
}
void GCForceAliveInterval(long AliveInterval, long MinAliveInterval) {
    GCServiceAliveInterval = AliveInterval;
    GCServiceMinAliveInterval = MinAliveInterval;
}
void ForceAliveTimeoutClientRequest(long seconds) { _ClientReqTimeOut = seconds; }
long GetAliveTimeoutClientRequest(void) { return _ClientReqTimeOut; }

void GCSetNextProxyString(char* proxy) {
    std::free(_ProxyString);
    _ProxyString = proxy != nullptr ? strdup(proxy) : nullptr;
}

// ---- Driver tables -------------------------------------------------------------------------

namespace {

// The OSP driver's slots; the X.25 variant has no extended, masked or head-and-body forms.
GCDrvrStruct OspTable(GC_SERVICETYPEEnum type) {
    GCDrvrStruct t{
        .ServiceType = type,
        .InitProc = GCOSPInit,
        .LoadProcol = GCOSPLoadProtocol,
        .EnableConn = GCOSPEnableConnections,
        .DisableConn = GCOSPDisableConnections,
        .OpenConn = GCOSPOpenConnection,
        .CloseConn = GCOSPCloseConnection,
        .OpenCh = GCOSPOpenChannel,
        .CloseCh = GCOSPCloseChannel,
        .SendEntity = GCOSPSendEntity,
        .SendActionEntity = GCOSPSendActionEntity,
        .SendExtActionEntity = GCOSPSendExtActionEntity,
        .SendExtMaskedActionEntity = GCOSPSendExtMaskedActionEntity,
        .SendMaskedIncActionEntity = GCOSPSendMaskedIncActionEntity,
        .SendTransaction = GCOSPSendTransaction,
        .SendExtTransaction = GCOSPSendExtTransaction,
        .SendPDU = GCOSPSendPDU,
        .MakeActionEntityPDU = GCOSPMakeActionEntityPDU,
        .MakeExtActionEntityPDU = GCOSPMakeExtActionEntityPDU,
        .MakeExtMaskedActionEntityPDU = GCOSPMakeExtMaskedActionEntityPDU,
        .MakeMaskedIncActionEntityPDU = GCOSPMakeMaskedIncActionEntityPDU,
        .SendHeadBody = GCOSPSendHeadBody,
    };
    if (type == GC_OSPX25) {
        t.SendExtActionEntity = nullptr;
        t.SendExtMaskedActionEntity = nullptr;
        t.SendMaskedIncActionEntity = nullptr;
        t.MakeExtActionEntityPDU = nullptr;
        t.MakeExtMaskedActionEntityPDU = nullptr;
        t.MakeMaskedIncActionEntityPDU = nullptr;
        t.SendHeadBody = nullptr;
    }
    return t;
}

}  // namespace

GCDrvrPtr OSPDRVR(void) {
    static GCDrvrStruct table;
    table = OspTable(GC_OSPTCP);
    return &table;
}

GCDrvrPtr OSPX25DRVR(void) {
    static GCDrvrStruct table;
    table = OspTable(GC_OSPX25);
    return &table;
}

DTDWORD GCOSPInit(DTDWORD, DTDWORD actionId) {
    if (actionId != 1) return 0;
    for (const ReceiveHandler& h : kReceiveHandlers) GCInstallMsgHandler(h.classID, h.proc);
    return 0;
}

DTDWORD GCOSPLoadProtocol(GC_SERVICETYPEEnum ServiceType, DTDWORD* Protocol, DTDWORD* PacketSize) {
    if (Protocol == nullptr || PacketSize == nullptr) return -1;
    if (ServiceType == GC_OSPTCP) {
#if !defined(_WIN32)  // tunnels: not in the Windows build
        if (QVSDIsTunnelHttpActive()) {
            httpTunnelInfo info{};
            info.ContentLength = 65536;
            const DTDWORD tunnel = DTLoadTunnel(GetHTTPTunnel());
            *Protocol = DTLoadProtocol(GetOSP());
            DTUseTunnel(*Protocol, 0);
            DTUseTunnel(*Protocol, tunnel);
            DTSetTunnelInfo(*Protocol, tunnel, &info);
            *PacketSize = 32768;
            return 0;
        }
#endif
        *Protocol = DTLoadProtocol(GetOSP());
        *PacketSize = 32768;
        return 0;
    }
    if (ServiceType == GC_OSPX25) {
        *Protocol = DTLoadProtocol(GetX25OSP());
        *PacketSize = 4096;
        return 0;
    }
    return -1;
}

// ---- Listening -----------------------------------------------------------------------------

DTDWORD GCOSPEnableConnections(GC_SERVICESPtr SS) {
    ServicesPtr svc = SS != nullptr ? GCFindProtocol(SS->SType, nullptr) : nullptr;
    if (svc == nullptr) return -1;
    OSPInfoConnRec osp{};
    X25InfoConnRec x25{};
    void* params = nullptr;
    if (svc->SS.SType == GC_OSPTCP) {
        osp.remotePort = SS->PortNo;
        CopyField(osp.Host, SS->Address, sizeof osp.Host);
        osp.OSPP.MaxBlkLen = static_cast<DTUWORD>(EnableMaxNegotiateBlkLen);
        osp.OSPP.MaxPckLen = static_cast<DTUWORD>(EnableMaxNegotiateBlkLen / 2);
        osp.OSPP.MultiPlexed = GCCompression() ? 0xAA : 1;
        osp.OSPP.Alive = 1;
        osp.OSPP.AliveInterval = static_cast<DTUWORD>(GCServiceAliveInterval);
        osp.OSPP.MinBlkLen = 4096;
        osp.OSPP.MinPckLen = 4096;
        osp.OSPP.MinAliveInterval = static_cast<DTUWORD>(GCServiceMinAliveInterval);
        params = &osp;
    } else if (svc->SS.SType == GC_OSPX25) {
        FillX25(x25, SS->Address, OSPSocketParamsRec{4096, 4096, 1, 1, 240, 4096, 4096, 30, {}});
        params = &x25;
    } else {
        return -1;
    }
    svc->GCService = DTEnableConnections(svc->GCProtocol, params, GC_MODE_OSP);
    if (svc->GCService < 0) return -1;
    if (DTSetInterposeProtGetMessage(svc->GCProtocol, svc->GCService, GCOSPInterposeGetMessage) != 0) {
        DTDisableConnections(svc->GCProtocol, svc->GCService);
        svc->GCService = -1;
        return -1;
    }
    svc->SS = *SS;
    return 0;
}

DTDWORD GCOSPDisableConnections(GC_SERVICESPtr SS, DTDWORD Reset) {
    ServicesPtr svc = SS != nullptr ? GCFindProtocol(SS->SType, nullptr) : nullptr;
    if (svc == nullptr) return -1;
    const DTDWORD prot = svc->GCProtocol;
    if (DTDisableConnections(prot, svc->GCService) != 0) return -1;
    if (Reset) DTEnum(prot, GCOSPKillConn, 0);
    if ((svc = GCFindProtocolByID(prot, nullptr)) != nullptr) svc->GCService = -1;
    return 0;
}

DTDWORD GCOSPKillConn(DTDWORD TProtocol, DTDWORD ConnID, unsigned long) {
    if (DTGetConnectionType(TProtocol, ConnID) != 1) return 0;
    RemoveSubscribesForUser(TProtocol, ConnID);
    const bool channel = DTIsAChannel(TProtocol, ConnID) != 0;
    if (channel)
        DTCloseChannel(TProtocol, ConnID);
    else
        DTCloseConnection(TProtocol, ConnID);
    if (GCUSERDESCPtr user = hipx::UserOfConn(TProtocol, ConnID, nullptr)) GCChangeUserChannels(user, TProtocol, ConnID);
    if (!channel) hipx::SocketGone(TProtocol, ConnID);
    return 0;
}

// ---- Connections and channels --------------------------------------------------------------

DTDWORD GCOSPOpenConnection(GC_SOCKETPtr SKT) {
    if (SKT == nullptr) return -1;
    ServicesPtr svc = GCFindProtocol(SKT->SType == GC_XOSPTCP ? GC_OSPTCP : SKT->SType, nullptr);
    if (svc == nullptr) return -1;
    OSPInfoConnRec osp{};
    X25InfoConnRec x25{};
    void* params = nullptr;
    if (svc->SS.SType == GC_OSPTCP) {
        osp.InternalLink = 0;
        osp.remotePort = SKT->PortNo;
        CopyField(osp.Host, SKT->Address, sizeof osp.Host);
        osp.OSPP.MaxBlkLen = static_cast<DTUWORD>(MaxNegotiateBlkLen);
        osp.OSPP.MaxPckLen = static_cast<DTUWORD>(MaxNegotiateBlkLen / 2);
        if (GCCompression() || SKT->SType == GC_XOSPTCP) {
            osp.OSPP.MultiPlexed = 0xAA;
            SKT->SType = GC_OSPTCP;
        } else {
            osp.OSPP.MultiPlexed = 1;
        }
        osp.OSPP.Alive = 1;
        osp.OSPP.AliveInterval = static_cast<DTUWORD>(_ClientReqTimeOut);
        if (_ProxyString != nullptr) {
            CopyField(osp.OSPP.ProxyString, _ProxyString, 64);
            GCSetNextProxyString(nullptr);
        }
        params = &osp;
    } else if (svc->SS.SType == GC_OSPX25) {
        FillX25(x25, SKT->Address,
                OSPSocketParamsRec{4096, 4096, 1, 1, static_cast<DTUWORD>(_ClientReqTimeOut), 0, 0, 0, {}});
        params = &x25;
    } else {
        return -1;
    }
    const DTDWORD prot = svc->GCProtocol;
    const DTDWORD conn = DTOpenConnection(prot, params, GC_MODE_OSP);
    if (conn < 0) return -1;
    if (!Interpose(prot, conn)) {
        DTCloseConnection(prot, conn);
        return -1;
    }
    BoundReceiveQueue(prot, conn);
    hipx::ConnectionMade(prot, conn);
    SKT->SocketID = static_cast<unsigned long>(conn);
    return 0;
}

DTDWORD GCOSPCloseConnection(GC_SOCKETPtr SKT) {
    ServicesPtr svc = SKT != nullptr ? GCFindProtocol(SKT->SType, nullptr) : nullptr;
    if (svc == nullptr) return -1;
    const DTDWORD prot = svc->GCProtocol;
    const DTDWORD conn = static_cast<DTDWORD>(SKT->SocketID);
    // The transport forgets the connection when it closes it: ask its side first.
    const DTDWORD type = DTGetConnectionType(prot, conn);
    const DTDWORD rc = DTCloseConnection(prot, conn);
    if (rc != 0) return rc;
    hipx::ConnectionEnded(prot, conn);
    hipx::ForgetConnModule(prot, conn);
    if (type == 1) {
        RemoveSubscribesForUser(prot, conn);
        if (GCUSERDESCPtr user = hipx::UserOfConn(prot, conn, nullptr)) GCChangeUserChannels(user, prot, conn);
        hipx::SocketGone(prot, conn);
    }
    return 0;
}

DTDWORD GCOSPOpenChannel(GC_CHANNELPtr CH) {
    if (CH == nullptr || CH->ChType < 0 || CH->ChType > GC_OSPNGSR) return -1;
    const DTDWORD mode = kChannelModes[CH->ChType];
    ServicesPtr svc = GCFindProtocol(CH->SType, nullptr);
    if (svc == nullptr) return -1;
    const DTDWORD prot = svc->GCProtocol;
    const DTDWORD ch = DTOpenChannel(prot, static_cast<DTDWORD>(CH->SocketID), mode, nullptr);
    if (ch < 0) return -1;
    if (!Interpose(prot, ch)) {
        DTCloseChannel(prot, ch);
        return -1;
    }
    CH->ChannelID = static_cast<unsigned long>((ch >> 16) & 0xFFFF);
    return 0;
}

DTDWORD GCOSPCloseChannel(GC_CHANNELPtr CH) {
    ServicesPtr svc = CH != nullptr ? GCFindProtocol(CH->SType, nullptr) : nullptr;
    if (svc == nullptr) return -1;
    const DTDWORD conn = static_cast<DTDWORD>((CH->ChannelID << 16) + (CH->SocketID & 0xFFFF));
    CH->ChType = GCGetConnType(svc->GCProtocol, conn);
    hipx::NoteRoadChanged();
    return DTCloseChannel(svc->GCProtocol, conn);
}

// ---- The demultiplexer ---------------------------------------------------------------------

namespace hipx {

void DeliverMessage(const void* Data, long DataLen, long Protocol, long ConnID) {
    const ShownMessage shown(Data, DataLen);
    Deliver(Data, DataLen, Protocol, ConnID);
}

}  // namespace hipx

namespace {

// A connection's event other than a message.
[[gnu::noinline]] DTDWORD InterposeEvent(DTDWORD Type, const void* Data, DTDWORD DataLen, DTDWORD TProtocol,
                                         DTDWORD ConnID, DTDWORD ServiceID) {
    const hipx::ShownMessage shown(Data, static_cast<long>(DataLen));
    switch (Type) {
        case DT_EVENT_ESTABLISHED: {
            hipx::NoteRoadChanged();
            DTDebg(10, "****** GCLIENT: ATT_ConnectionEstabilish ConnID=%ld ApplKey=%lu", static_cast<long>(ConnID),
                   DTGetApplicationKey(TProtocol, ConnID));
            // A new socket, perhaps with a number an earlier client had: a new identity.
            if (DTIsAChannel(TProtocol, ConnID) == 0) hipx::ConnectionMade(TProtocol, ConnID);
            const bool socket = DTIsAChannel(TProtocol, ConnID) == 0;
            const bool refused = GCCheckMaxUsers() == 0;
            if (refused) {
                DTCloseConnection(TProtocol, ConnID);
            } else {
                if (socket) BoundReceiveQueue(TProtocol, ConnID);
                // A client's socket waits for its login from now on, held to a deadline and a cap.
                if (socket) hipx::SocketAwaitsLogin(TProtocol, ConnID);
                DeliverConnectionEvent(EntityADD, TProtocol, ConnID, ServiceID, !socket);
            }
            UpdateUserChannels(TProtocol, ConnID, false);
            if (socket && !refused) hipx::EnforceLoginBounds();
            break;
        }
        case DT_EVENT_BROKEN: {
            hipx::NoteRoadChanged();
            DTDebg(10, "****** GCLIENT: ATT_ConnectionBroken ConnID=%ld ApplKey=%lu", static_cast<long>(ConnID),
                   DTGetApplicationKey(TProtocol, ConnID));
            const bool channel = DTIsAChannel(TProtocol, ConnID) != 0;
            // Nothing answered from here on reaches the socket's number under the old identity.
            if (!channel) hipx::ConnectionEnded(TProtocol, ConnID);
            DeliverConnectionEvent(EntityDEL, TProtocol, ConnID, ServiceID, channel);
            if (!channel) {
                ClearSubscribeMaskInfo(static_cast<unsigned long>(ConnID & 0xFFFF));
                ClearQueryInfo(static_cast<unsigned long>(ConnID & 0xFFFF));
                hipx::ForgetConnModule(TProtocol, ConnID);
            }
            RemoveSubscribesForUser(TProtocol, ConnID);
            UpdateUserChannels(TProtocol, ConnID, true);
            if (!channel) hipx::SocketGone(TProtocol, ConnID);
            break;
        }
        default:
            break;
    }
    return Type;
}

}  // namespace

DTDWORD GCOSPInterposeGetMessage(DTDWORD Type, const void* Data, DTDWORD DataLen, DTDWORD TProtocol, DTDWORD ConnID,
                                 DTDWORD ServiceID) {
    if (Type == DT_EVENT_DATA) [[likely]] {
        hipx::ReceiveMessage(Data, DataLen, TProtocol, ConnID);
        return DT_EVENT_DATA;
    }
    return InterposeEvent(Type, Data, DataLen, TProtocol, ConnID, ServiceID);
}

int MAction2SIBAction(int EA) {
    switch (EA) {
        case EntityADD: return SIB_EActionADD;
        case EntityRWT: return SIB_EActionRWT;
        case EntityDEL: return SIB_EActionDEL;
        case EntityKIL: return SIB_EActionKIL;
        default: return -1;
    }
}

int SIBAction2MAction(int SA) { return hipx::EntityActionOf(SA); }

// The OSP channel layer: a message sent on a channel becomes one packet in a block of its socket
// (joined to the last ready block when it fits), acknowledged channels keep one packet out, and
// received blocks are walked packet by packet: control PDUs of channel 0 are answered on receipt,
// data packets are checked against their channel and handed to the dispatch.
#include "OSPChannel.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "DTAlloc.h"
#include "DTInternal.h"
#include "OSPTrace.h"
#include "OSPWalk.h"
#include "OSPWire.h"
#include "QVDT.h"

namespace {

constexpr DTDWORD kHeaders = OSP_BLOCK_HEADER_LEN + OSP_PACKET_HEADER_LEN;
// The 16-bit block length bounds every block, whatever the socket's maximum.
constexpr DTDWORD kLargestBlock = 0xFFFF + OSP_BLOCK_HEADER_LEN;
constexpr DTDWORD kChannelNumbers = 0xFFFF;

unsigned long Hex(const void* p) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)); }

DTDWORD SocketNumber(ConnPtr c) { return c->ConnID & 0xFFFF; }
DTDWORD ChannelNumber(DTDWORD ConnID) { return (ConnID >> 16) & 0xFFFF; }

// The data packet type of a channel's mode.
DTUWORD PacketTypeOf(DTDWORD m) {
    if (m & CM_OSPNGSR) return DataPacketMsg;
    if (m & CM_OSPGSEND) return DataPacketReq;
    if (m & CM_OSPGRECV) return DataPacketRes;
    if (m & (CM_OSPNGSEND | CM_OSPNGRECV)) return DataPacketMsg;
    return 0;
}

DTDWORD ChannelID(DTDWORD number, ConnPtr socket) { return qvdt::OSPChannelID(static_cast<unsigned long>(number), socket); }

// The largest block the socket takes.
DTDWORD BlockLimit(ConnPtr socket) { return socket->MaxPacketSize < kLargestBlock ? socket->MaxPacketSize : kLargestBlock; }

ProtPtr ProtOf(ConnPtr c) { return c != nullptr ? DTGetProt(c->TProtocol, nullptr) : nullptr; }

DTDWORD SendFailed(DTDWORD r, ConnPtr c) {
    OSPDebg(2, "DTOSPSendMessage(%ld) Conn=%lx,ConnID=%ld,Multiplexed=%d FAIL", static_cast<long>(r), Hex(c),
           c != nullptr ? static_cast<long>(c->ConnID) : 0L, c != nullptr ? c->Multiplexed : 0);
    return r;
}

// Sends a control block built in the shared PDU buffer on the socket, at once.
DTDWORD SendControl(ConnPtr socket, void* block, DTDWORD len) {
    unsigned long sent = 0;
    return IcSendOSPMsg(socket, static_cast<char*>(block), static_cast<int>(len), &sent, 1);
}

// Where a record is found again after a step that can send or run the host's hook: a failed
// write breaks the socket, and the hook told of it may close the connection or the protocol,
// freeing the records held. Taken before the step, by identifier.
struct Place {
    DTDWORD prot, id;
    unsigned long generation;
};
Place PlaceOf(ConnPtr c) { return {c->TProtocol, c->ConnID, qvdt::RecordsGeneration()}; }

// The record held when it is still there and not broken, else null. While no record was removed
// the one held is still valid memory; otherwise it is trusted only when a lookup finds it.
ConnPtr Again(ConnPtr held, const Place& at) {
    if (qvdt::RecordsGeneration() != at.generation &&
        qvdt::Held(DTGetProt(at.prot, nullptr), at.prot, held, at.id, at.generation) == nullptr)
        return nullptr;
    return held->Status == DT_CONN_BROKEN ? nullptr : held;
}

// A control answer, then the socket again (null when the answer broke it or the hook ended it).
ConnPtr Answer(ConnPtr socket, void* block, DTDWORD len, DTDWORD* r) {
    const Place at = PlaceOf(socket);
    *r = SendControl(socket, block, len);
    return Again(socket, at);
}

// First use of a channel since it opened.
void MarkUsed(ConnPtr ch) {
    if (ch->TimeOpen == 0) return;
    ch->TimeOpen = 0;
    DTFC(0, ch->TProtocol, ch->ConnID, "XXXX:CH USED");
}

// Queues a message, unframed, on an acknowledged channel that waits for its acknowledgement.
DTDWORD QueueOnChannel(ConnPtr ch, void* Data, DTDWORD DataLen, DTWORD Urgent) {
    SndPtr s = DTNewSnd(ch, Urgent);
    if (s == nullptr) return -7;
    s->Data = qvdt::Alloc(static_cast<size_t>(DataLen));
    if (s->Data == nullptr) {
        s->Status = 3;  // nothing to send: the next send pass frees it
        return -8;
    }
    std::memcpy(s->Data, Data, static_cast<size_t>(DataLen));
    s->DataLen = DataLen;
    s->Status = 1;
    OSPDebg(2, "*** DTOSPSendMessage Conn=%lx ConnID=%ld LSnd=%lx ACCODATO SU CANALE", Hex(ch),
           static_cast<long>(ch->ConnID), Hex(ch->LSnd));
    return 0;
}

// A new block of one packet on the socket's queue.
DTDWORD QueueBlock(ProtPtr prot, ConnPtr ch, ConnPtr socket, void* Data, DTDWORD DataLen, void* Params,
                   DTDWORD ParamsLen, DTWORD Urgent) {
    SndPtr s = DTNewSnd(socket, Urgent);
    if (s == nullptr) return -2;
    const DTDWORD total = DataLen + kHeaders;
    if (!qvdt::ReserveBlock(&s->Data, 0, static_cast<size_t>(total), static_cast<size_t>(BlockLimit(socket)))) {
        s->Status = 3;
        return -3;
    }
    void* p = MakeOSPBlockHeader(s->Data, static_cast<DTUWORD>(DataLen + OSP_PACKET_HEADER_LEN), 1, 0);
    p = MakeOSPPacketHeader(p, static_cast<PacketTypeEnum>(DTOSPMakePacketType(ch)),
                            static_cast<DTUWORD>(ChannelNumber(ch->ConnID)), static_cast<DTUWORD>(DataLen));
    std::memcpy(p, Data, static_cast<size_t>(DataLen));
    s->DataLen = total;
    qvdt::CopySendParams(s, Params, ParamsLen);
    s->Status = 1;
    (void)prot;
    return 0;
}

// Statistics of one sample: the first sets minimum and maximum, later ones widen them.
void AddSample(DTUDWORD value, DTUDWORD* min, DTUDWORD* max, DTUDWORD* total, DTUDWORD* count) {
    if (*count == 0 || value < *min) *min = value;
    if (*count == 0 || value > *max) *max = value;
    *total += value;
    ++*count;
}

// Delivers a connection event through the descriptor's event entry.
void Attention(ProtPtr prot, ConnPtr c, DTDWORD event) {
    if (DT != nullptr && DT->DTAttentionProc != nullptr) DT->DTAttentionProc(prot, c, event);
}

// The socket's last ready block, which a message joins: nearly always the last one queued.
inline SndPtr LastReady(ConnPtr socket) {
    const DTLPtr last = socket->LSndLast;
    if (last != nullptr && static_cast<SndPtr>(last->Data)->Status == 1) return static_cast<SndPtr>(last->Data);
    return DTGetSnd(socket, 1, nullptr);
}

// One more packet of the channel at the end of the socket's ready block; 1 when joined, 0 when
// the block cannot take it (a control block, no room under the limit, no memory).
inline DTDWORD JoinPacket(ConnPtr channel, ConnPtr socket, SndPtr block, const void* Data, DTDWORD DataLen) {
    if (block->Data == nullptr) return 0;
    // Control blocks carry a parameter mark (a length without parameters): never joined.
    if (block->SendParams != nullptr || block->ParamsLen != 0 || block->DataLen < OSP_BLOCK_HEADER_LEN) return 0;
    const DTDWORD newLen = block->DataLen + OSP_PACKET_HEADER_LEN + DataLen;
    const DTDWORD limit = BlockLimit(socket);
    if (DataLen <= 0 || newLen > limit) return 0;
    if (!qvdt::ReserveBlock(&block->Data, static_cast<size_t>(block->DataLen), static_cast<size_t>(newLen),
                            static_cast<size_t>(limit)))
        return 0;
    // One more packet in the count word (its compressed flag kept), the new length.
    auto* head = static_cast<unsigned char*>(block->Data);
    const uint32_t count = ospwire::Get32(head + 4) & 0xFFFF;
    ospwire::Put32(head, static_cast<uint32_t>(newLen - OSP_BLOCK_HEADER_LEN));
    ospwire::Put32(head + 4, (count & OSP_COMPRESSED_FLAG) | ((count + 1) & ~uint32_t{OSP_COMPRESSED_FLAG}));
    unsigned char* p = ospwire::WritePacketHeader(head + block->DataLen, PacketTypeOf(channel->ConnMode),
                                                  static_cast<uint32_t>(ChannelNumber(channel->ConnID)),
                                                  static_cast<uint32_t>(DataLen));
    std::memcpy(p, Data, static_cast<size_t>(DataLen));
    block->DataLen = newLen;
    return 1;
}

}  // namespace

bool qvdt::JoinOnChannel(ConnPtr channel, void* Data, DTDWORD DataLen) {
    // A channel's first message is traced as its first use, and a channel waiting for an
    // acknowledgement keeps its messages: both take the whole way.
    if (channel->Multiplexed == 0 || channel->ParentConn == nullptr || (channel->ConnMode & CM_OSP) == 0 ||
        channel->TimeOpen != 0 || channel->AckWaiting == 1 || Data == nullptr || DataLen <= 0)
        return false;
    ConnPtr socket = channel->ParentConn;
    SndPtr ready = LastReady(socket);
    if (ready == nullptr || JoinPacket(channel, socket, ready, Data, DataLen) != 1) return false;
    // The channel waits only for a packet that is really on its way.
    if ((channel->ConnMode & CM_OSPGSEND) != 0) channel->AckWaiting = 1;
    return true;
}

extern "C" {

DTUWORD DTOSPMakePacketType(ConnPtr conn) { return conn != nullptr ? PacketTypeOf(conn->ConnMode) : 0; }

DTDWORD DTOSPBuildChannelType(ChannelTypeEnum GCh, FlowTypeEnum Flow, int Swap) {
    if (Swap != 0 && Flow == SendFlow)
        Flow = RecvFlow;
    else if (Swap != 0 && Flow == RecvFlow)
        Flow = SendFlow;
    if (GCh == NGChannel && Flow == SendFlow) return CM_OSP | CM_OSPNGSEND;
    if (GCh == NGChannel && Flow == RecvFlow) return CM_OSP | CM_OSPNGRECV;
    if (GCh == GChannel && Flow == SendFlow) return CM_OSP | CM_OSPGSEND;
    if (GCh == GChannel && Flow == RecvFlow) return CM_OSP | CM_OSPGRECV;
    return CM_OSP | CM_OSPNGSR;
}

DTDWORD IcSendOSPMsg(ConnPtr conn, char* Buffer, int Len, unsigned long* BytesSent, int Async) {
    ProtPtr prot = ProtOf(conn);
    if (prot == nullptr || prot->IcSendMsgProc == nullptr) return -1;
    return prot->IcSendMsgProc(conn, Buffer, Len, BytesSent, Async);
}

DTDWORD JoinSndOSPMsg(ConnPtr channel, SndPtr block, void* Data, DTDWORD DataLen) {
    if (channel == nullptr || channel->ParentConn == nullptr || block == nullptr) return 0;
    return JoinPacket(channel, channel->ParentConn, block, Data, DataLen);
}

DTDWORD DTOSPSendMessage(ProtPtr prot, ConnPtr channel, void* Data, DTDWORD DataLen, void* Params, DTDWORD ParamsLen,
                         DTWORD Urgent) {
    if (prot == nullptr || channel == nullptr || channel->Multiplexed == 0 || channel->ParentConn == nullptr ||
        (channel->ConnMode & CM_OSP) == 0 || Data == nullptr || DataLen <= 0)
        return SendFailed(-1, channel);
    MarkUsed(channel);
    if (channel->AckWaiting == 1) {
        const DTDWORD r = QueueOnChannel(channel, Data, DataLen, Urgent);
        return r == 0 ? 0 : SendFailed(r, channel);
    }
    // A message with send parameters starts a block of its own, which keeps them.
    if ((Params == nullptr || ParamsLen <= 0) && qvdt::JoinOnChannel(channel, Data, DataLen)) return 0;
    ConnPtr socket = channel->ParentConn;
    qvdt::MangSendConn(prot, channel);
    if (DataLen + kHeaders > BlockLimit(socket)) return SendFailed(-6, channel);
    const DTDWORD r = QueueBlock(prot, channel, socket, Data, DataLen, Params, ParamsLen, Urgent);
    if (r != 0) return SendFailed(r, channel);
    if ((channel->ConnMode & CM_OSPGSEND) != 0) channel->AckWaiting = 1;
    return 0;
}

DTDWORD DTOSPFlushGChannel(ProtPtr prot, ConnPtr channel) {
    if (channel == nullptr) return -1;
    OSPDebg(2, "*** DTOSPFlushGChannel() Conn=%lx ConnID=%ld Multiplexed=%d CM_OSPGSEND=%d AckWaiting=%lu LSnd=%lx",
           Hex(channel), static_cast<long>(channel->ConnID), channel->Multiplexed,
           (channel->ConnMode & CM_OSPGSEND) != 0 ? 1 : 0, channel->AckWaiting, Hex(channel->LSnd));
    if ((channel->ConnMode & CM_OSPGSEND) == 0 || channel->AckWaiting != 0 || channel->LSnd == nullptr) return -1;
    auto* head = static_cast<SndPtr>(channel->LSnd->Data);
    if (head->Status != 1) return -1;
    // The data leave the descriptor before it is marked written: the send below runs the
    // channel's send pass, which frees written descriptors.
    void* data = head->Data;
    const DTDWORD len = head->DataLen;
    head->Data = nullptr;
    head->DataLen = 0;
    head->Status = 3;
    const DTDWORD r = DTOSPSendMessage(prot, channel, data, len, nullptr, 0, 0);
    std::free(data);
    OSPDebg(2, "*** DTOSPFlushGChannel SEND=%ld", static_cast<long>(r));
    return r;
}

DTDWORD CheckOSPPacketType(ConnPtr socket, DTDWORD ConnID, PacketTypeEnum PacketType, ConnPtr* channel) {
    if (channel != nullptr) *channel = nullptr;
    if (socket == nullptr) return 0;
    ConnPtr ch = DTGetConnFromID(socket->TProtocol, ConnID);
    if (channel != nullptr) *channel = ch;
    if (ch == nullptr) return 0;
    const DTDWORD m = ch->ConnMode;
    if (const DTUWORD plain = qvdt::PlainPacketType(m); plain != 0) return PacketType == plain;
    if ((m & CM_OSPGSEND) != 0 && PacketType == DataPacketRes) {
        // The acknowledgement: the next waiting message may go. Its write may break the socket
        // and end the channel with it.
        ch->AckWaiting = 0;
        const Place at = PlaceOf(ch);
        DTOSPFlushGChannel(ProtOf(ch), ch);
        if (channel != nullptr) *channel = Again(ch, at);
        return 1;
    }
    return 0;
}

DTDWORD DTMangOSPMessage(ConnPtr socket, void* packet, DTDWORD LenMsg, int ManagePackets) {
    if (socket == nullptr || packet == nullptr || LenMsg < OSP_PACKET_HEADER_LEN) return 0;
    const ospwire::PacketHeader h = ospwire::ReadPacketHeader(packet);
    const DTUWORD type = h.type, channel = h.channel, len = h.len;
    // A data packet is no business of this function: it answers 0 at once unless traced.
    if (channel != 0 && !OSPTraceOn(2)) return 0;
    // The identifier only of a packet that holds one within the bytes given.
    const DTUDWORD id =
        len >= 4 && len <= LenMsg - OSP_PACKET_HEADER_LEN ? ospwire::Get32(static_cast<unsigned char*>(packet) + 12) : 0;
    OSPDebg(2, "DTMangOSPMessage PacketType=%d,ChannelID=%d,PacketLen=%d,PDUID=%lu", type, channel, len, id);
    if (channel != 0) return 0;
    if (type == FlowPacket && ManagePackets == 1) return 1;
    const DTDWORD prot = socket->TProtocol;
    const DTDWORD cid = socket->ConnID;
    if (type != FlowPacket) {
        OSPProtocolErrorDetected(socket, 0, PEUnknownPacketType);
        return 1;
    }
    switch (id) {
        case SOCKET_ALIVE_ID:
            OSPDebg(4, "DTMangOSPMessage SOCKET_ALIVE_ID");
            DTFC(0, prot, cid, "RECV:SOCKET ALIVE");
            break;
        case OSP_OPEN_CHANNEL_REQ_ID:
            OSPDebg(4, "DTMangOSPMessage OSP_OPEN_CHANNEL_REQ_ID");
            DTFC(0, prot, cid, "RECV:OPEN CHANNEL REQUIRED");
            MakeMultiplexedConnection(socket, packet, LenMsg);
            break;
        case OSP_OPEN_CHANNEL_RES_ID:
            OSPDebg(4, "DTMangOSPMessage OSP_OPEN_CHANNEL_RES_ID");
            DTFC(0, prot, cid, "RECV:OPEN CHANNEL CONFIRMATION");
            break;
        case OSP_CLOS_CHANNEL_REQ_ID:
            OSPDebg(4, "DTMangOSPMessage OSP_CLOS_CHANNEL_REQ_ID");
            DTFC(0, prot, cid, "RECV:CLOSE CHANNEL REQUIRED");
            KillMultiplexedConnection(socket, packet, LenMsg);
            break;
        case OSP_CLOS_CHANNEL_RES_ID:
            OSPDebg(4, "DTMangOSPMessage OSP_CLOS_CHANNEL_RES_ID");
            DTFC(0, prot, cid, "RECV:CLOSE CHANNEL CONFIRMATION");
            break;
        case OSP_PROTOCOL_ERROR_ID:
            OSPDebg(4, "DTMangOSPMessage OSP_PROTOCOL_ERROR_ID");
            DTFC(0, prot, cid, "RECV:PROTOCOL ERROR");
            break;
        case OSP_PROBE_ID:
            OSPDebg(4, "DTMangOSPMessage OSP_PROBE_ID");
            DTFC(0, prot, cid, "RECV:PROBE");
            EchoProbe(socket, packet, LenMsg);
            break;
        default:
            OSPDebg(4, "DTMangOSPMessage UNKNOWN PDU = %lu", id);
            OSPProtocolErrorDetected(socket, 0, PEUnknownPDU);
            break;
    }
    return 1;
}

DTDWORD DTSplitOSPMessage(ConnPtr socket, void* Data, DTDWORD DataLen, char** Msg, DTDWORD* MsgLen, DTDWORD* ConnID,
                          DTDWORD* OKMsg, int ManagePackets, DTUWORD* BlockOK, DTUWORD* BlockLen, DTUWORD* NumPackets,
                          char** P) {
    if (socket == nullptr || Data == nullptr || Msg == nullptr || MsgLen == nullptr || ConnID == nullptr ||
        OKMsg == nullptr || BlockOK == nullptr || BlockLen == nullptr || NumPackets == nullptr || P == nullptr)
        return -1;
    *OKMsg = 0;
    char* base = static_cast<char*>(Data);
    if (*Msg == nullptr) {
        OSPDebg(2, "DTSplitOSPMessage Len=%ld ManagePackets=%d", static_cast<long>(DataLen), ManagePackets);
        *BlockOK = 0;
        if (!CheckOSPBlockHeader(Data, DataLen)) return -1;
        DTUDWORD flags = 0;
        *P = static_cast<char*>(GetOSPBlockHeader(Data, BlockLen, NumPackets, &flags));
        *BlockOK = 1;
    }
    // An empty block, or one walked to its end, holds nothing more.
    if (*NumPackets == 0) return 0;
    if (*BlockOK == 0 || *P < base + OSP_BLOCK_HEADER_LEN || *P > base + DataLen - OSP_PACKET_HEADER_LEN) return -1;
    const auto left = static_cast<DTDWORD>(base + DataLen - *P);
    if (DTMangOSPMessage(socket, *P, left, ManagePackets) == 1) return 0;
    const ospwire::PacketHeader h = ospwire::ReadPacketHeader(*P);
    const DTUWORD type = h.type, channel = h.channel, len = h.len;
    char* data = *P + OSP_PACKET_HEADER_LEN;
    if (len > left - OSP_PACKET_HEADER_LEN) return -1;
    OSPDebg(2, "DTSplitOSPMessage (BlockLen=%d,NumPackets=%d) (PacketType=%d,ChannelID=%d,PacketLen=%d)", *BlockLen,
           *NumPackets, type, channel, len);
    *Msg = data;
    *MsgLen = len;
    *ConnID = ChannelID(channel, socket);
    *P = data + len;
    --*NumPackets;
    *OKMsg = 1;
    ConnPtr ch = nullptr;
    // A type no packet has fits no channel.
    const bool known = type >= FlowPacket && type <= DataPacketMsg;
    if (known && CheckOSPPacketType(socket, *ConnID, static_cast<PacketTypeEnum>(type), &ch)) {
        if (ch != nullptr) MarkUsed(ch);
    } else if (type != FlowPacket) {
        // A refused packet ends both walks: the dispatch delivers nothing after it (and tells the
        // peer), so walking on at receipt would only cost a lookup per packet of the block.
        if (ManagePackets != 0) OSPProtocolErrorDetected(socket, channel, PEUnknownPacketType);
        return -1;
    }
    return *NumPackets > 0 ? 1 : 0;
}

DTDWORD DTParseOSPBlock(ConnPtr socket, void* Data, DTDWORD DataLen) {
    bool sound = false;
    return qvdt::ParseOSPBlock(socket, Data, DataLen, &sound);
}

ConnPtr FindMPConnID(ProtPtr prot, ConnPtr socket, DTDWORD channel) {
    if (prot == nullptr || socket == nullptr || channel <= 0 || channel > kChannelNumbers) return nullptr;
    ConnPtr c = qvdt::FindConn(prot, ChannelID(channel, socket));
    return c != nullptr && c->ParentConn == socket ? c : nullptr;
}

DTDWORD MakeMPConnID(ProtPtr prot, ConnPtr socket) {
    if (prot == nullptr || socket == nullptr) return -1;
    // The numbers in use on this socket, marked in one walk: a lookup per candidate would
    // rebuild the connection hash at every free number.
    static thread_local uint64_t used[(kChannelNumbers + 1) / 64];
    std::memset(used, 0, sizeof used);
    for (DTLPtr e = prot->LConn; e != nullptr; e = e->NextList) {
        auto* c = static_cast<ConnPtr>(e->Data);
        if (c->ParentConn == socket && c->Multiplexed != 0) {
            const DTDWORD n = ChannelNumber(c->ConnID);
            used[n / 64] |= uint64_t{1} << (n % 64);
        }
    }
    // One cycle over the numbers 1 to 65535; 0 is the control channel.
    for (DTDWORD tries = 0; tries < kChannelNumbers; ++tries) {
        socket->LastCHIDUsed = static_cast<DTUWORD>(socket->LastCHIDUsed + 1);
        if (socket->LastCHIDUsed == 0) socket->LastCHIDUsed = 1;
        const DTDWORD n = socket->LastCHIDUsed;
        if ((used[n / 64] & (uint64_t{1} << (n % 64))) == 0) return ChannelID(n, socket);
    }
    return -1;
}

DTDWORD MakeMultiplexedConnection(ConnPtr socket, void* packet, DTDWORD LenMsg) {
    OSPOpenChannelReqRec req{};
    if (socket == nullptr || DTGetOSPOpenChannelReq(&req, packet, LenMsg) != 0) {
        OSPDebg(2, "MakeMultiplexedConnection ERROR");
        return -1;
    }
    OSPDebg(2, "MakeMultiplexedConnection GChannel=%d,FlowSource=%d", req.GChannel, req.FlowSource);
    ProtPtr prot = ProtOf(socket);
    if (prot == nullptr || DT == nullptr) return -1;
    OSPOpenChannelResRec res{OpenChNormal, 0, req.GChannel, OSP_GACK_TIMEOUT, req.FlowSource};
    DTDWORD len = 0;
    const DTDWORD id = MakeMPConnID(prot, socket);
    if (id < 0) {
        // Every channel number of the socket is in use: refused, and no record kept.
        res.ResultCode = OpenChNoResources;
        res.GAckTimeOut = 0;
        void* block = DTMakeOSPOpenChannelRes(&res, &len);
        DTDWORD r = 0;
        Answer(socket, block, len, &r);
        OSPDebg(2, "MakeMultiplexedConnection ResultCode=%d,ChannelID=%d,GChannel=%d,FlowSource=%d,GAckTimeOut=%d",
               res.ResultCode, res.ChannelID, res.GChannel, res.FlowSource, res.GAckTimeOut);
        return r;
    }
    ConnPtr ch = DT->DTGetConnProc != nullptr ? DT->DTGetConnProc(prot, DT_CONN_FREE, DT_SERVER_SIDE, nullptr) : nullptr;
    if (ch == nullptr) return -1;
    ch->ConnMode = DTOSPBuildChannelType(req.GChannel, req.FlowSource, 1);
    ch->Multiplexed = 1;
    ch->ParentConn = socket;
    ch->Status = DT_CONN_NEGOTIATE;
    ch->ServiceID = socket->ServiceID;
    ch->ApplKey = socket->ApplKey;
    ch->ConnID = id;
    ch->TimeOpen = ch->RealTimeOpen = static_cast<DTUDWORD>(OSPSECS());
    // Known to lookups at once, without a rebuild of the connection hash.
    if (prot->HashConn != nullptr) DTHashAdd(prot->HashConn, reinterpret_cast<char*>(&ch->ConnID), ch);
    res.ChannelID = static_cast<DTUWORD>(ChannelNumber(id));
    void* block = DTMakeOSPOpenChannelRes(&res, &len);
    const DTDWORD tp = prot->TProtocol;
    const Place channelAt = PlaceOf(ch);
    DTDWORD r = 0;
    // An answer that broke the socket broke the new channel with it (and the host heard of it).
    if (Answer(socket, block, len, &r) == nullptr || (ch = Again(ch, channelAt)) == nullptr) return -1;
    if (r != 0) return r;
    OSPDebg(2, "MakeMultiplexedConnection ResultCode=%d,ChannelID=%d,GChannel=%d,FlowSource=%d,GAckTimeOut=%d",
           res.ResultCode, res.ChannelID, res.GChannel, res.FlowSource, res.GAckTimeOut);
    OSPDebg(3, "DTOSP: (channel) ATT_ConnectionEstabilish ConnID=%ld", static_cast<long>(id));
    ch->GhostConnection = 1;
    Attention(prot, ch, DT_EVENT_ESTABLISHED);
    DTFC(0, tp, id, "SEND:OPEN CHANNEL CONFIRMATION < GCh=%d FlowSource=%d GAckTimeOut=%d >",
         res.GChannel, res.FlowSource, res.GAckTimeOut);
    return r;
}

DTDWORD KillMultiplexedConnection(ConnPtr socket, void* packet, DTDWORD LenMsg) {
    OSPCloseChannelReqRec req{};
    if (socket == nullptr) return -1;
    const Place at = PlaceOf(socket);
    if (DTGetOSPCloseChannelReq(&req, packet, LenMsg) != 0) {
        OSPDebg(2, "KillMultiplexedConnection ERROR");
        return -1;
    }
    OSPDebg(2, "KillMultiplexedConnection ChannelID=%d,ReasonCode=%d", req.ChannelID, req.ReasonCode);
    // Every line of this block so far ran host code, which may have closed the socket: its close
    // reported the channel broken, and nobody is left to answer.
    if (Again(socket, at) == nullptr) return -1;
    ProtPtr prot = ProtOf(socket);
    ConnPtr ch = req.ChannelID != 0 ? FindMPConnID(prot, socket, req.ChannelID) : nullptr;
    if (ch == nullptr) {
        OSPProtocolErrorDetected(socket, req.ChannelID, PEChannelAlreadyClose);
        OSPDebg(2, "KillMultiplexedConnection INVALID CHANNEL %ld.%d %ld", static_cast<long>(SocketNumber(socket)),
               req.ChannelID, static_cast<long>(ChannelID(req.ChannelID, socket)));
        return -1;
    }
    ch->Status = DT_CONN_BROKEN;
    OSPDebg(3, "DTOSP: (Channel) ATT_ConnectionBroken ConnID=%ld", static_cast<long>(ch->ConnID));
    Attention(prot, ch, DT_EVENT_BROKEN);
    // The host's hook may have closed the socket, or the protocol: nobody is left to answer.
    if (Again(socket, at) == nullptr) return -1;
    OSPCloseChannelResRec res{req.ChannelID};
    DTDWORD len = 0;
    void* block = DTMakeOSPCloseChannelRes(&res, &len);
    DTDWORD r = 0;
    if (Answer(socket, block, len, &r) == nullptr) return -1;
    if (r == 0) {
        OSPDebg(2, "KillMultiplexedConnection SEND RESPONSE OK");
        DTFC(0, at.prot, at.id, "SEND:CLOSE CHANNEL CONFIRMATION");
    }
    return r;
}

DTDWORD EchoProbe(ConnPtr socket, void* packet, DTDWORD LenMsg) {
    OSPProbeRec probe{};
    if (socket == nullptr || DTGetOSPProbe(&probe, packet, LenMsg) != 0) return -1;
    const DTUDWORD delay = ospwire::Get32(probe.ProbeData + 16);
    if (socket->Type == DT_SERVER_SIDE) {
        // The echo of this side's own probe: its send time is in this host's byte order.
        uint64_t sentAt = 0;
        std::memcpy(&sentAt, probe.ProbeData, sizeof sentAt);
        const DTUDWORD rtt = static_cast<DTUDWORD>(OSPGetMilliSecs() - sentAt);
        AddSample(rtt, &socket->MinProbeTime, &socket->MaxProbeTime, &socket->TotProbeTime, &socket->NumProbe);
        OSPDebg(5, "DTOSP: Probe TIME %ld ms Recv Delay %ld ms", static_cast<long>(rtt), static_cast<long>(delay));
        DTFC(0, socket->TProtocol, socket->ConnID, "RECV:PROBE <TIME=%ld ms> Recv Delay %ld ms", static_cast<long>(rtt),
             static_cast<long>(delay));
        return -1;
    }
    if (ProtPtr prot = ProtOf(socket); prot != nullptr)
        AddSample(delay, &prot->MinRecvDelay, &prot->MaxRecvDelay, &prot->TotRecvDelay, &prot->NumRecvDelay);
    OSPDebg(5, "DTOSP: Recv Delay %ld ms", static_cast<long>(delay));
    DTFC(0, socket->TProtocol, socket->ConnID, "RECV:PROBE Recv Delay %ld ms", static_cast<long>(delay));
    DTDWORD len = 0;
    void* block = DTMakeOSPProbe(&probe, &len);
    const Place at = PlaceOf(socket);
    DTDWORD r = 0;
    if (Answer(socket, block, len, &r) == nullptr) return -1;
    if (r == 0) {
        OSPDebg(5, "DTOSP: Send EchoProbe OK");
        DTFC(0, at.prot, at.id, "SEND:PROBE < echo >");
    }
    return r;
}

void OSPProtocolErrorDetected(ConnPtr conn, DTUWORD ChannelID_, ProtocolErrorCode code) {
    if (conn == nullptr) return;
    ConnPtr socket = conn->Multiplexed != 0 && conn->ParentConn != nullptr ? conn->ParentConn : conn;
    OSPProtocolErrorRec err{ChannelID_, code};
    DTDWORD len = 0;
    void* block = DTMakeOSPProtocolError(&err, &len);
    if (OSPTraceOn(2)) DTDebg(2, "OSPProtocolErrorDetected : %s", DTOSPDump(static_cast<char*>(block), static_cast<int>(len)));
    // The send may free the socket: what the trace names is taken before it.
    const DTDWORD tp = socket->TProtocol, id = ChannelID(ChannelID_, socket);
    const DTDWORD r = SendControl(socket, block, len);
    OSPDebg(5, "OSPProtocolErrorDetected = %d RetCode = %ld", code, static_cast<long>(r));
    DTFC(code, tp, id, "OSPProtocolErrorDetected = %d RetCode = %ld", code, static_cast<long>(r));
}

}  // extern "C"

namespace qvdt {

bool ScanOSPBlock(ConnPtr socket, char* Data, DTDWORD DataLen, char** first, DTUWORD* left, DTUWORD* blockLen) {
    *first = nullptr;
    *left = 0;
    if (Data == nullptr || DataLen < OSP_BLOCK_HEADER_LEN) return false;
    DTUWORD counted = 0;
    DTUDWORD flags = 0;
    char* p = static_cast<char*>(GetOSPBlockHeader(Data, blockLen, &counted, &flags));
    if (static_cast<DTDWORD>(*blockLen) + OSP_BLOCK_HEADER_LEN != DataLen) return false;
    const DTUWORD packets = counted;
    const char* end = Data + DataLen;
    // One packet's layout: its header within the block, then its data; p moves past it.
    const auto headed = [&p, end] { return end - p >= OSP_PACKET_HEADER_LEN; };
    const auto passed = [&p, end] {
        const DTUWORD len = ospwire::PacketLength(p);
        if (end - p - OSP_PACKET_HEADER_LEN < len) return false;
        p += OSP_PACKET_HEADER_LEN + len;
        return true;
    };
    ChannelMemo memo(socket->TProtocol);
    const auto socketNumber = static_cast<unsigned long>(socket->ConnID);
    // Nothing runs between two packets of this pass but a lookup's rebuild lines, after which the
    // socket is not read (its number is kept): a packet with the same type and channel
    // words as the plain one before it is plain too (no plain packet is on channel 0). The first
    // packet's words, turned, match no packet's: the first one is looked at.
    uint64_t plainWords = packets > 0 && end - p >= OSP_PACKET_HEADER_LEN ? ~ospwire::TypeAndChannel(p) : 0;
    DTUWORD i = 0;
    for (; i < packets; ++i) {
        if (!headed()) return false;
        if (ospwire::TypeAndChannel(p) != plainWords) {
            const ospwire::PacketHeader h = ospwire::ReadPacketHeader(p);
            if (h.channel == 0 ||
                !PlainPacket(h, memo.Find(OSPChannelID(h.channel, socketNumber)))) {
                *first = p;
                *left = static_cast<DTUWORD>(packets - i);
                break;
            }
            plainWords = ospwire::TypeAndChannel(p);
        }
        if (!passed()) return false;
    }
    // From the first packet that is not plain on, the layout alone.
    for (; i < packets; ++i)
        if (!headed() || !passed()) return false;
    // The packets fill the block exactly.
    return p == end;
}

DTDWORD ParseOSPBlock(ConnPtr socket, void* Data, DTDWORD DataLen, bool* sound) {
    *sound = false;
    if (socket == nullptr) return -1;
    const DTDWORD id = socket->ConnID;
    OSPDebg(2, "DTParseOSPBlock START ConnID=%ld", static_cast<long>(id));
    SplitState s;
    // Untraced, one pass checks the block and passes over the data packets that need nothing on
    // receipt; the split walks on from the first packet that does. Traced, the split walks it all
    // and writes its lines.
    if (!OSPTraceOn(2)) {
        char* first = nullptr;
        DTUWORD left = 0, blockLen = 0;
        const Place held = PlaceOf(socket);
        if (!ScanOSPBlock(socket, static_cast<char*>(Data), DataLen, &first, &left, &blockLen)) return -1;
        // The scan's lookups may have run host code (a hash rebuild's lines).
        if (Again(socket, held) == nullptr) return -1;
        *sound = true;
        if (first == nullptr) return 0;
        s = SplitState::At(first, blockLen, left);
    }
    DTDWORD len = 0, chid = 0, ok = 0;
    DTDWORD r = 0;
    // Each call takes one packet off the count: the walk ends within the block's packets, or
    // where an answer broke the socket or the host's hook ended it.
    do {
        const Place at = PlaceOf(socket);
        r = DTSplitOSPMessage(socket, Data, DataLen, &s.msg, &len, &chid, &ok, 0, &s.blockOK, &s.blockLen, &s.packets,
                              &s.place);
        if (s.blockOK != 0) *sound = true;
        if (Again(socket, at) == nullptr) {
            OSPDebg(2, "DTParseOSPBlock STOP ConnID=%ld (socket gone)", static_cast<long>(id));
            return -1;
        }
    } while (r > 0);
    OSPDebg(2, "DTParseOSPBlock STOP ConnID=%ld", static_cast<long>(id));
    return r;
}

}  // namespace qvdt

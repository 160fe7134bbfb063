// OSP block and packet headers, the block check, and the control PDUs of channel 0: builders
// into one shared 1024-byte buffer and parsers bounded by the bytes of their packet.
#include "OSPFormat.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "DTInternal.h"
#include "OSPTrace.h"
#include "QVDT.h"
#include "OSPWire.h"

namespace {

using ospwire::Get32;
using ospwire::Put32;
using ospwire::Reader;
using ospwire::Writer;

// Fixed distance from the start of a one-packet block to its packet data: two words of block
// header, then three of packet header, so 8 + 12 = 20 bytes.
constexpr size_t kHeaders = OSP_BLOCK_HEADER_LEN + OSP_PACKET_HEADER_LEN;

// The builders' block; callers send or copy it before the next build.
unsigned char gPDU[OSP_PDU_BUFFER_LEN];

// Optional hook that adds check bytes to an open request and later judges them. Both users load it
// once into a local, so the pointer they test is the one they call even if it is replaced in
// between.
std::atomic<CheckParamNegotiationReqProcPtr> gCheckHook{nullptr};
std::atomic<unsigned long> gTimeOutNegotiation{4};

unsigned char* Bytes(void* p) { return static_cast<unsigned char*>(p); }

// Starts a PDU: the writer stands after the headers and the identifier.
Writer StartPDU(unsigned long id) {
    // Leaves the header bytes unwritten, because the packet length is only known once the fields
    // are in. The PDU is not a valid block until FinishPDU has run.
    Writer w{gPDU + kHeaders};
    w.Word(static_cast<uint32_t>(id));
    return w;
}

// Puts the headers in front of what the writer wrote: one FlowPacket on channel 0.
void* FinishPDU(const Writer& w, DTDWORD* LenMsg) {
    // The two lengths count differently: the packet length covers the identifier and fields, while
    // the block length adds the packet header but not the block header itself. An alive message
    // has an identifier and one word, so packetLen is 8, the block header says 20 and LenMsg
    // becomes 28.
    const auto packetLen = static_cast<DTUWORD>(w.p - (gPDU + kHeaders));
    void* p = MakeOSPBlockHeader(gPDU, static_cast<DTUWORD>(packetLen + OSP_PACKET_HEADER_LEN), 1, 0);
    MakeOSPPacketHeader(p, FlowPacket, 0, packetLen);
    if (LenMsg != nullptr) *LenMsg = static_cast<DTDWORD>(packetLen + kHeaders);
    return gPDU;
}

// A PDU made only of words.
void* BuildPDU(unsigned long id, std::initializer_list<uint32_t> words, DTDWORD* LenMsg) {
    Writer w = StartPDU(id);
    for (uint32_t v : words) w.Word(v);
    return FinishPDU(w, LenMsg);
}

// Turns an enumeration value into a wire word. The cast must be explicit because the braced lists
// given to BuildPDU reject narrowing conversions.
template <class E>
uint32_t Enum(E v) {
    return static_cast<uint32_t>(v);
}

// The negotiated parameters in the order both socket-open PDUs carry them.
void WriteParams(Writer& w, const OSPSocketParamsRec& s) {
    // DTGetOSPParamNegotiationReq and DTGetOSPParamNegotiationRes read these five words back by
    // position, so a change of order or count here must be made in both of them too.
    w.Word(s.MaxBlkLen);
    w.Word(s.MaxPckLen);
    w.Word(s.MultiPlexed);
    w.Word(s.Alive != 0 ? 1 : 0);
    w.Word(s.AliveInterval);
}

// One enumeration word; a value the enumeration does not name is malformed.
template <class E>
bool ReadEnum(Reader& r, E* out, int32_t last) {
    // The signed cast turns words from 0x80000000 up into negative numbers, which the lower bound
    // then refuses, so one range test covers both ends.
    const auto v = static_cast<int32_t>(r.Word());
    // Clears r.ok as well as returning false. The parsers below ignore the return value and rely
    // on Deliver seeing r.ok at the end.
    if (!r.ok || v < 0 || v > last) return r.ok = false;
    *out = static_cast<E>(v);
    return true;
}

// Each field takes a whole word on the wire, however narrow it is in the record; this and ReadChar
// consume the full word and keep its low part.
DTUWORD ReadShort(Reader& r) { return static_cast<DTUWORD>(r.Word()); }
unsigned char ReadChar(Reader& r) { return static_cast<unsigned char>(r.Word()); }

// What the parsers need from a packet header. An id of 0 also stands for a packet whose identifier
// could not be read, so len has to be looked at as well.
struct Packet {
    DTUWORD type = 0, channel = 0, len = 0;
    DTUDWORD id = 0;
};

// Reads the packet header at p (at least 12 bytes there) and, when the packet holds one within
// the avail bytes that follow the header, its identifier.
Packet ReadPacket(void* p, DTDWORD avail) {
    Packet k;
    GetOSPPacketHeader(p, &k.type, &k.channel, &k.len, nullptr);
    // The second call reads the identifier on the strength of len alone, so len is first held
    // against the bytes really there. A header claiming 200 bytes with only 3 following keeps id
    // at 0 and nothing past the buffer is touched.
    if (k.len >= 4 && static_cast<DTDWORD>(k.len) <= avail) GetOSPPacketHeader(p, nullptr, nullptr, nullptr, &k.id);
    return k;
}

// The fields after the identifier of a packet whose data lie at data.
Reader FieldsOf(const unsigned char* data, const Packet& k) {
    // Needs k.len of at least 4: the subtraction is unsigned, and a shorter packet would wrap to a
    // huge length. OpenBlockPDU, OpenPacketPDU and DTGetOSPParamNegotiationReq test this before
    // they call.
    return Reader{data + 4, static_cast<size_t>(k.len) - 4};
}

void DumpBlock(DTDWORD level, const char* who, void* Data, DTDWORD LenMsg) {
    // The trace level is asked first so that no hex text is built when nobody will see it.
    if (OSPTraceOn(level) && Data != nullptr && LenMsg > 0)
        OSPDebg(level, "%s XDR: %s", who, DTOSPDump(static_cast<char*>(Data), static_cast<int>(LenMsg)));
}

// A block holding exactly one well-formed packet; its header is read into k.
bool OnePacketBlock(void* Data, DTDWORD LenMsg, Packet* k) {
    // Must come before the header reads below. It also ties the lengths together: once it passes
    // with one packet, the packet's data end exactly at LenMsg.
    if (!CheckOSPBlockHeader(Data, LenMsg)) return false;
    DTUWORD blockLen = 0, packets = 0;
    DTUDWORD flags = 0;
    void* p = GetOSPBlockHeader(Data, &blockLen, &packets, &flags);
    // Also guards the next read: a block of zero packets can pass the check with nothing after its
    // block header, and then there is no packet header at p.
    if (packets != 1) return false;
    *k = ReadPacket(p, LenMsg - static_cast<DTDWORD>(kHeaders));
    return true;
}

// The common form of the whole-block parsers: one FlowPacket with the identifier wanted; who,
// when given, names the parser in its level-2 dump of the block.
bool OpenBlockPDU(void* Data, DTDWORD LenMsg, DTUDWORD id, const char* who, Reader* r) {
    if (who != nullptr) DumpBlock(2, who, Data, LenMsg);
    Packet k;
    if (!OnePacketBlock(Data, LenMsg, &k)) return false;
    // The channel is not tested here; callers who care about channel 0 can use
    // DTGetOSPFlowPacketType, which does.
    if (k.type != FlowPacket || k.len < 4 || k.id != id) return false;
    *r = FieldsOf(Bytes(Data) + kHeaders, k);
    return true;
}

// The common form of the packet parsers: Data is a packet header, LenMsg the bytes from there;
// who, when given, names the parser in its header line.
bool OpenPacketPDU(void* Data, DTDWORD LenMsg, DTUDWORD id, const char* who, Reader* r) {
    // The header must be fully present before ReadPacket, which reads it without a length test of
    // its own.
    if (Data == nullptr || LenMsg < OSP_PACKET_HEADER_LEN) return false;
    const Packet k = ReadPacket(Data, LenMsg - OSP_PACKET_HEADER_LEN);
    if (who != nullptr) OSPDebg(2, "%s PacketType=%d,ChannelID=%d,PacketLen=%d", who, k.type, k.channel, k.len);
    // Only a packet longer than the buffer is refused. Bytes after the packet are accepted, unlike
    // in the block parsers, so Data may point at one packet among several.
    if (static_cast<DTDWORD>(k.len) > LenMsg - OSP_PACKET_HEADER_LEN) return false;
    if (k.type != FlowPacket || k.len < 4 || k.id != id) return false;
    *r = FieldsOf(Bytes(Data) + OSP_PACKET_HEADER_LEN, k);
    return true;
}


// Copies a record out only when it was read whole.
template <class T>
DTDWORD Deliver(const Reader& r, const T& rec, T* out) {
    // One test at the end covers the fields read before it, which is why the parsers do not check
    // after each field. On -1 the caller's record keeps its old contents.
    if (!r.ok || out == nullptr) return -1;
    *out = rec;
    return 0;
}

}  // namespace

extern "C" {

// Writes the block header and returns the place of the first packet header. BlockLen must not
// include the block header. The second word holds both the packet count and the compressed flag.
void* MakeOSPBlockHeader(void* Data, DTUWORD BlockLen, DTUWORD NumPackets, unsigned long Flags) {
    unsigned char* p = Bytes(Data);
    // The flag bit is masked out of NumPackets first, so a large count cannot switch it on; any
    // nonzero Flags sets it.
    const DTUWORD count = static_cast<DTUWORD>((NumPackets & ~OSP_COMPRESSED_FLAG) | (Flags != 0 ? OSP_COMPRESSED_FLAG : 0));
    Put32(p, BlockLen);
    Put32(p + 4, count);
    return p + OSP_BLOCK_HEADER_LEN;
}

// Splits the count word back into a plain packet count and a 0 or 1 flag. Each output may be null.
// It does no length check, so the caller must know that both header words are there.
void* GetOSPBlockHeader(void* Data, DTUWORD* BlockLen, DTUWORD* NumPackets, DTUDWORD* Flags) {
    const unsigned char* p = Bytes(Data);
    const auto count = static_cast<DTUWORD>(Get32(p + 4));
    if (BlockLen != nullptr) *BlockLen = static_cast<DTUWORD>(Get32(p));
    if (NumPackets != nullptr) *NumPackets = static_cast<DTUWORD>(count & ~OSP_COMPRESSED_FLAG);
    if (Flags != nullptr) *Flags = (count & OSP_COMPRESSED_FLAG) != 0 ? 1 : 0;
    return Bytes(Data) + OSP_BLOCK_HEADER_LEN;
}

// Writes type, channel and length as three words and returns where the packet data go. PacketLen
// counts the data only, including the identifier.
void* MakeOSPPacketHeader(void* Data, PacketTypeEnum PacketType, DTUWORD ChannelID, DTUWORD PacketLen) {
    unsigned char* p = Bytes(Data);
    Put32(p, static_cast<uint32_t>(PacketType));
    Put32(p + 4, ChannelID);
    Put32(p + 8, PacketLen);
    return p + OSP_PACKET_HEADER_LEN;
}

// Reads a packet header, and the identifier if PDUID is given. It trusts the header's own length
// and does not know where the buffer ends, so pass PDUID only after comparing the length with the
// bytes at hand, as ReadPacket does.
void* GetOSPPacketHeader(void* Data, DTUWORD* PacketType, DTUWORD* ChannelID, DTUWORD* PacketLen, DTUDWORD* PDUID) {
    const unsigned char* p = Bytes(Data);
    const ospwire::PacketHeader h = ospwire::ReadPacketHeader(p);
    if (PacketType != nullptr) *PacketType = h.type;
    if (ChannelID != nullptr) *ChannelID = h.channel;
    if (PacketLen != nullptr) *PacketLen = h.len;
    // A packet shorter than an identifier has none; nothing past its data is read.
    if (PDUID != nullptr) *PDUID = h.len >= 4 ? Get32(p + OSP_PACKET_HEADER_LEN) : 0;
    return Bytes(Data) + OSP_PACKET_HEADER_LEN;
}

// Returns 1 when the block's lengths agree with each other and with DataLen, otherwise 0. It walks
// the packets without looking at their types or identifiers.
int CheckOSPBlockHeader(void* Data, DTDWORD DataLen) {
    if (Data == nullptr) {
        OSPDebg(2, "DTOSP: CheckOSPBlockHeader null Data");
        return 0;
    }
    if (DataLen < OSP_BLOCK_HEADER_LEN) {
        OSPDebg(2, "DTOSP: CheckOSPBlockHeader DataLen %ld shorter than a block header", static_cast<long>(DataLen));
        return 0;
    }
    DTUWORD blockLen = 0, packets = 0;
    DTUDWORD flags = 0;
    unsigned char* p = Bytes(GetOSPBlockHeader(Data, &blockLen, &packets, &flags));
    OSPDebg(2, "DTOSP: CheckOSPBlockHeader BlockLen %d NumPackets %d Flags %lu", blockLen, packets, flags);
    // The buffer must hold exactly one block: BlockLen 20 fits a DataLen of 28 and no other. Short
    // data and trailing bytes are both refused.
    if (static_cast<DTDWORD>(blockLen) + OSP_BLOCK_HEADER_LEN != DataLen) {
        OSPDebg(2, "DTOSP: CheckOSPBlockHeader DataLen %ld <> BlockLen %d", static_cast<long>(DataLen), blockLen);
        return 0;
    }
    const unsigned char* end = Bytes(Data) + DataLen;
    long sum = 0;
    for (DTUWORD i = 0; i < packets; ++i) {
        // Compares the distance left rather than forming p plus a length, so no pointer is ever
        // moved past the end of the buffer.
        if (end - p < OSP_PACKET_HEADER_LEN) {
            OSPDebg(2, "DTOSP: CheckOSPBlockHeader Len OVERRUN");
            return 0;
        }
        const ospwire::PacketHeader h = ospwire::ReadPacketHeader(p);
        p += OSP_PACKET_HEADER_LEN;
        OSPDebg(2, "DTOSP: CheckOSPBlockHeader PacketType %d ChannelID %d PacketLen %d", h.type, h.channel, h.len);
        if (end - p < h.len) {
            OSPDebg(2, "DTOSP: CheckOSPBlockHeader Len OVERRUN");
            return 0;
        }
        p += h.len;
        sum += OSP_PACKET_HEADER_LEN + h.len;
    }
    // Catches bytes that no packet claims. With BlockLen 40 and one packet of 12 + 16 bytes the
    // walk succeeds, but the sum is 28 and the block is refused. A block of zero packets passes
    // only when BlockLen is 0.
    if (sum != blockLen) {
        OSPDebg(2, "DTOSP: CheckOSPBlockHeader Len Packets %ld <> Len Block %d", sum, blockLen);
        return 0;
    }
    return 1;
}

// Returns the identifier of a control PDU, or 0 if the data are not a single FlowPacket on channel
// 0. It is a lighter test than CheckOSPBlockHeader: the block length is read but not compared, so
// a parser still has to check the block.
DTUDWORD DTGetOSPFlowPacketType(void* Data, DTDWORD LenMsg) {
    if (Data == nullptr || LenMsg < static_cast<DTDWORD>(kHeaders)) return 0;
    DTUWORD blockLen = 0, packets = 0;
    DTUDWORD flags = 0;
    void* p = GetOSPBlockHeader(Data, &blockLen, &packets, &flags);
    if (packets != 1) return 0;
    const Packet k = ReadPacket(p, LenMsg - static_cast<DTDWORD>(kHeaders));
    if (k.type != FlowPacket || k.channel != 0 || k.len < 4) return 0;
    if (static_cast<DTDWORD>(k.len) > LenMsg - static_cast<DTDWORD>(kHeaders)) return 0;
    return k.id;
}

void* DTMakeOSPParamNegotiationReq(OSPSocketParamsPtr Params, DTUDWORD ApplKey, DTDWORD* LenMsg) {
    // Missing parameters are sent as zeros with an empty proxy string, here and in the response
    // builder.
    const OSPSocketParamsRec none{};
    const OSPSocketParamsRec& s = Params != nullptr ? *Params : none;
    // Bounded because the string may fill its array without a terminator.
    const size_t proxyLen = strnlen(s.ProxyString, OSP_PROXY_STRING_LEN);
    Writer w = StartPDU(SOCKET_OPEN_REQ_ID);
    // The version tells the parser whether a proxy string follows: 2 with one, 1 without. This
    // matters because the hook's bytes come next; under version 1 the parser leaves them all for
    // the hook, while under version 2 it takes the first remaining word as the string's length.
    w.Word(proxyLen != 0 ? 2 : 1);
    w.Word(static_cast<uint32_t>(ApplKey));
    WriteParams(w, s);
    if (proxyLen != 0) w.String(s.ProxyString, proxyLen);
    if (CheckParamNegotiationReqProcPtr hook = gCheckHook.load()) {
        char extra[OSP_PDU_BUFFER_LEN];
        // Goes in as the capacity of extra and comes back as the number of bytes the hook
        // produced. The last argument, 0, asks for bytes to be made; DTGetOSPParamNegotiationReq
        // passes 1 to have them judged.
        long count = OSP_PDU_BUFFER_LEN;
        long filled = 0;
        {
            qvdt::HostCode host;
            filled = hook(extra, &count, 0);
        }
        // A nonzero answer or an empty result does not stop the request; it is sent without check
        // bytes.
        if (filled == 0 && count > 0) {
            // A cut check is one no server can verify: a request without room for all of the
            // hook's bytes is not built, and the open fails here rather than at the server.
            const auto room = static_cast<long>(gPDU + sizeof gPDU - w.p);
            // Without a proxy string, 20 header bytes and eight words are already written, which
            // leaves 1024 - 52 = 972 bytes. Since the room is smaller than extra, this test also
            // keeps the copy below inside what extra can hold.
            if (count > room) {
                OSPDebg(10, "DTMakeOSPParamNegotiationReq ERROR check bytes %ld, room for %ld: no request", count,
                        room);
                if (LenMsg != nullptr) *LenMsg = 0;
                return nullptr;
            }
            // Must stay the last field: no length is sent with these bytes, and the parser takes
            // whatever remains in the packet as the check.
            w.Bytes(extra, static_cast<size_t>(count));
        }
    }
    return FinishPDU(w, LenMsg);
}

void* DTMakeOSPParamNegotiationRes(DTDWORD ResultCode, OSPSocketParamsPtr Params, DTUDWORD ApplKey, DTDWORD* LenMsg) {
    const OSPSocketParamsRec none{};
    const OSPSocketParamsRec& s = Params != nullptr ? *Params : none;
    Writer w = StartPDU(SOCKET_OPEN_RES_ID);
    w.Word(2);
    w.Word(static_cast<uint32_t>(ApplKey));
    // The result code stands between the key and the parameters, which is the one difference from
    // the word order of a request without a proxy string.
    w.Word(static_cast<uint32_t>(ResultCode));
    WriteParams(w, s);
    void* block = FinishPDU(w, LenMsg);
    // The length is taken from the writer because LenMsg may be null.
    DumpBlock(10, "DTMakeOSPParamNegotiationRes", block, static_cast<DTDWORD>(w.p - gPDU));
    return block;
}

void* DTMakeOSPSocketAliveMsg(OSPSocketAliveMsgPtr Msg, DTDWORD* LenMsg) {
    // A null Msg yields a PDU of zero fields rather than a failure; the other message builders
    // below treat it the same way.
    const OSPSocketAliveMsgRec m = Msg != nullptr ? *Msg : OSPSocketAliveMsgRec{};
    return BuildPDU(SOCKET_ALIVE_ID, {static_cast<uint32_t>(m.AliveTime)}, LenMsg);
}

void* DTMakeOSPOpenChannelReq(OSPOpenChannelReqPtr Msg, DTDWORD* LenMsg) {
    const OSPOpenChannelReqRec m = Msg != nullptr ? *Msg : OSPOpenChannelReqRec{};
    return BuildPDU(OSP_OPEN_CHANNEL_REQ_ID, {Enum(m.GChannel), Enum(m.FlowSource)}, LenMsg);
}

void* DTMakeOSPOpenChannelRes(OSPOpenChannelResPtr Msg, DTDWORD* LenMsg) {
    const OSPOpenChannelResRec m = Msg != nullptr ? *Msg : OSPOpenChannelResRec{};
    return BuildPDU(OSP_OPEN_CHANNEL_RES_ID,
                    {Enum(m.ResultCode), m.ChannelID, Enum(m.GChannel), m.GAckTimeOut, Enum(m.FlowSource)}, LenMsg);
}

void* DTMakeOSPCloseChannelReq(OSPCloseChannelReqPtr Msg, DTDWORD* LenMsg) {
    const OSPCloseChannelReqRec m = Msg != nullptr ? *Msg : OSPCloseChannelReqRec{};
    return BuildPDU(OSP_CLOS_CHANNEL_REQ_ID, {m.ChannelID, Enum(m.ReasonCode)}, LenMsg);
}

void* DTMakeOSPCloseChannelRes(OSPCloseChannelResPtr Msg, DTDWORD* LenMsg) {
    const OSPCloseChannelResRec m = Msg != nullptr ? *Msg : OSPCloseChannelResRec{};
    return BuildPDU(OSP_CLOS_CHANNEL_RES_ID, {m.ChannelID}, LenMsg);
}

void* DTMakeOSPProtocolError(OSPProtocolErrorPtr Msg, DTDWORD* LenMsg) {
    const OSPProtocolErrorRec m = Msg != nullptr ? *Msg : OSPProtocolErrorRec{};
    return BuildPDU(OSP_PROTOCOL_ERROR_ID, {m.ChannelID, Enum(m.ErrorCode)}, LenMsg);
}

void* DTMakeOSPProbe(OSPProbePtr Msg, DTDWORD* LenMsg) {
    const OSPProbeRec m = Msg != nullptr ? *Msg : OSPProbeRec{};
    Writer w = StartPDU(OSP_PROBE_ID);
    // Sends the whole array, whatever it holds; DTGetOSPProbe asks for the same fixed size.
    w.Bytes(m.ProbeData, sizeof m.ProbeData);
    return FinishPDU(w, LenMsg);
}

// Parses an open request and, if check is nonzero and a hook is set, lets the hook judge the bytes
// left over. Returns -1 for malformed data or null Params, -3 for another packet type, -2 for
// another identifier, otherwise 0 or the hook's answer. It opens the packet itself instead of
// using OpenBlockPDU, which would fold these cases into one.
DTDWORD DTGetOSPParamNegotiationReq(OSPSocketParamsPtr Params, unsigned long* ApplKey, void* Data, DTDWORD LenMsg,
                                    int check) {
    Packet k;
    if (!OnePacketBlock(Data, LenMsg, &k)) return -1;
    if (k.type != FlowPacket) {
        OSPDebg(2, "DTGetOSPParamNegotiationReq ERROR no FlowPacket (%d)", k.type);
        return -3;
    }
    // Tested before the identifier, since a packet this short has id 0 and would otherwise be
    // reported as a wrong identifier.
    if (k.len < 4) return -1;
    if (k.id != SOCKET_OPEN_REQ_ID) {
        OSPDebg(2, "DTGetOSPParamNegotiationReq ERROR no SOCKET_OPEN_REQ_ID (%lu)", k.id);
        return -2;
    }
    Reader r = FieldsOf(Bytes(Data) + kHeaders, k);
    OSPParamNegotiationReqRec req{};
    req.ProtocolVersion = r.Word();
    req.ApplKey = r.Word();
    req.MaxBlkLenRequired = ReadShort(r);
    req.MaxPckLenRequired = ReadShort(r);
    req.MultiPlexingRequired = ReadChar(r);
    req.AliveRequired = ReadChar(r);
    req.AliveInterval = ReadShort(r);
    // Version 1 requests have no proxy string, so what remains is left untouched for the hook.
    if (r.ok && r.left > 0 && req.ProtocolVersion > 1) {
        const uint32_t n = r.Word();
        // Has to precede the rounding below: a length of 0xFFFFFFFF plus 3 would wrap to 2 and
        // round to 0, and an enormous claim would look like an empty string.
        if (n > OSP_PROXY_STRING_LEN) return -1;
        // The text is padded to a whole word on the wire, so 5 characters occupy 8 bytes. Taking
        // the padding too puts the reader at the start of the check bytes.
        const unsigned char* text = r.Take((n + 3) & ~3u);
        if (text == nullptr) return -1;
        // A string of the full OSP_PROXY_STRING_LEN is accepted but loses its last character, to
        // leave room for the terminator.
        const size_t kept = n < OSP_PROXY_STRING_LEN - 1 ? n : OSP_PROXY_STRING_LEN - 1;
        std::memcpy(req.ProxyString, text, kept);
        req.ProxyString[kept] = '\0';
        OSPDebg(6, "PROXY-STRING: [%s]", req.ProxyString);
    }
    // Nothing has been written to the caller yet, so a request cut short leaves Params and ApplKey
    // unchanged.
    if (!r.ok || Params == nullptr) return -1;
    std::memset(Params, 0, sizeof *Params);
    Params->MaxBlkLen = req.MaxBlkLenRequired;
    Params->MaxPckLen = req.MaxPckLenRequired;
    Params->MultiPlexed = req.MultiPlexingRequired;
    Params->Alive = req.AliveRequired;
    Params->AliveInterval = req.AliveInterval;
    std::memcpy(Params->ProxyString, req.ProxyString, sizeof req.ProxyString);
    if (ApplKey != nullptr) *ApplKey = req.ApplKey;
    CheckParamNegotiationReqProcPtr hook = gCheckHook.load();
    if (check == 0 || hook == nullptr) return 0;
    // The hook sees the rest of the packet in place, in the caller's buffer and not in a copy.
    // Params and ApplKey are already filled, so a nonzero answer still comes with them set.
    long count = static_cast<long>(r.left);
    qvdt::HostCode host;
    const long answer = hook(reinterpret_cast<char*>(const_cast<unsigned char*>(r.p)), &count, 1);
    return static_cast<DTDWORD>(answer);
}

DTDWORD DTGetOSPParamNegotiationRes(OSPSocketParamsPtr Params, unsigned long* ApplKey, void* Data, DTDWORD LenMsg) {
    DumpBlock(10, "DTGetOSPParamNegotiationRes", Data, LenMsg);
    Reader r{};
    if (!OpenBlockPDU(Data, LenMsg, SOCKET_OPEN_RES_ID, nullptr, &r)) return -1;
    OSPParamNegotiationResRec res{};
    res.ProtocolVersion = r.Word();
    res.ApplKey = r.Word();
    res.ResultCode = static_cast<int32_t>(r.Word());
    res.MaxBlkLen = ReadShort(r);
    res.MaxPckLen = ReadShort(r);
    res.MultiPlexed = ReadChar(r);
    res.Alive = ReadChar(r);
    res.AliveInterval = ReadShort(r);
    // Comes before the result code is looked at, so a refusal must carry all of its fields too; a
    // truncated one counts as malformed.
    if (!r.ok || Params == nullptr) return -1;
    // A refusal leaves the caller's parameters as they were.
    if (res.ResultCode != 0) return static_cast<DTDWORD>(res.ResultCode);
    // Also empties ProxyString, which the response does not carry; a caller who still needs it has
    // to keep a copy.
    std::memset(Params, 0, sizeof *Params);
    Params->MaxBlkLen = res.MaxBlkLen;
    Params->MaxPckLen = res.MaxPckLen;
    Params->MultiPlexed = res.MultiPlexed;
    Params->Alive = res.Alive;
    Params->AliveInterval = res.AliveInterval;
    if (ApplKey != nullptr) *ApplKey = res.ApplKey;
    return 0;
}

DTDWORD DTGetOSPOpenChannelRes(OSPOpenChannelResPtr Msg, void* Data, DTDWORD LenMsg) {
    Reader r{};
    if (!OpenBlockPDU(Data, LenMsg, OSP_OPEN_CHANNEL_RES_ID, "DTGetOSPOpenChannelRes", &r)) return -1;
    OSPOpenChannelResRec m{};
    // The last argument is the highest value accepted, so an enumeration that grows at its end
    // needs its new last name here. A bad value does not stop the reading; Deliver refuses the
    // record afterwards.
    ReadEnum(r, &m.ResultCode, OpenChNoResources);
    m.ChannelID = ReadShort(r);
    ReadEnum(r, &m.GChannel, GChannel);
    m.GAckTimeOut = ReadShort(r);
    ReadEnum(r, &m.FlowSource, SRFlow);
    return Deliver(r, m, Msg);
}

DTDWORD DTGetOSPCloseChannelRes(OSPCloseChannelResPtr Msg, void* Data, DTDWORD LenMsg) {
    Reader r{};
    if (!OpenBlockPDU(Data, LenMsg, OSP_CLOS_CHANNEL_RES_ID, "DTGetOSPCloseChannelRes", &r)) return -1;
    OSPCloseChannelResRec m{};
    m.ChannelID = ReadShort(r);
    return Deliver(r, m, Msg);
}

DTDWORD DTGetOSPProtocolError(OSPProtocolErrorPtr Msg, void* Data, DTDWORD LenMsg) {
    Reader r{};
    if (!OpenBlockPDU(Data, LenMsg, OSP_PROTOCOL_ERROR_ID, "DTGetOSPProtocolError", &r)) return -1;
    OSPProtocolErrorRec m{};
    m.ChannelID = ReadShort(r);
    ReadEnum(r, &m.ErrorCode, PEUnknownPDU);
    return Deliver(r, m, Msg);
}

DTDWORD DTGetOSPOSPSocketAliveMsg(OSPSocketAliveMsgPtr Msg, void* Data, DTDWORD LenMsg) {
    Reader r{};
    if (!OpenBlockPDU(Data, LenMsg, SOCKET_ALIVE_ID, nullptr, &r)) return -1;
    OSPSocketAliveMsgRec m{};
    m.AliveTime = r.Word();
    return Deliver(r, m, Msg);
}

DTDWORD DTGetOSPOpenChannelReq(OSPOpenChannelReqPtr Msg, void* Data, DTDWORD LenMsg) {
    Reader r{};
    // The request and probe parsers start at a packet header, while the response parsers above
    // take a whole block; Data and LenMsg must be given accordingly.
    if (!OpenPacketPDU(Data, LenMsg, OSP_OPEN_CHANNEL_REQ_ID, "DTGetOSPOpenChannelReq", &r)) return -1;
    OSPOpenChannelReqRec m{};
    ReadEnum(r, &m.GChannel, GChannel);
    ReadEnum(r, &m.FlowSource, SRFlow);
    return Deliver(r, m, Msg);
}

DTDWORD DTGetOSPCloseChannelReq(OSPCloseChannelReqPtr Msg, void* Data, DTDWORD LenMsg) {
    Reader r{};
    if (!OpenPacketPDU(Data, LenMsg, OSP_CLOS_CHANNEL_REQ_ID, "DTGetOSPCloseChannelReq", &r)) return -1;
    OSPCloseChannelReqRec m{};
    m.ChannelID = ReadShort(r);
    ReadEnum(r, &m.ReasonCode, CloseChTimeOut);
    return Deliver(r, m, Msg);
}

DTDWORD DTGetOSPProbe(OSPProbePtr Msg, void* Data, DTDWORD LenMsg) {
    Reader r{};
    if (!OpenPacketPDU(Data, LenMsg, OSP_PROBE_ID, nullptr, &r)) return -1;
    OSPProbeRec m{};
    // Copies only if the full array is present; a shorter probe is not partly taken over.
    if (const unsigned char* d = r.Take(sizeof m.ProbeData)) std::memcpy(m.ProbeData, d, sizeof m.ProbeData);
    return Deliver(r, m, Msg);
}

// Hex text of at most the first 128 bytes, two digits each; null or empty data give an empty
// string. The text lives in one static buffer, so the next call overwrites it and the result must
// be used before then.
char* DTOSPDump(char* Data, int len) {
    static char text[2 * 128 + 1];
    static const char digits[] = "0123456789ABCDEF";
    const int n = Data == nullptr || len <= 0 ? 0 : len < 128 ? len : 128;
    for (int i = 0; i < n; ++i) {
        // Without the unsigned cast a byte such as 0xF0 could be negative, and the shift would
        // index before the digit table.
        const auto b = static_cast<unsigned char>(Data[i]);
        text[2 * i] = digits[b >> 4];
        text[2 * i + 1] = digits[b & 15];
    }
    text[2 * n] = '\0';
    return text;
}

// Only stores the value for DTGetOSPTimeOutNegotiation to hand out; no code here waits on it.
// Until it is set, the getter returns 4.
void DTSetOSPTimeOutNegotiation(unsigned long seconds) { gTimeOutNegotiation = seconds; }

unsigned long DTGetOSPTimeOutNegotiation(void) { return gTimeOutNegotiation; }

// A null Proc removes the hook: requests then carry no check bytes, and the parser returns 0
// without judging any.
void DTSetCheckParamNegotiation(CheckParamNegotiationReqProcPtr Proc) { gCheckHook = Proc; }

}  // extern "C"

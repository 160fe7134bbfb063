// The walk of a received OSP block, shared by its receipt and its dispatch: the state the packet
// split keeps between two packets, and the test that lets a walk pass over a data packet without
// the split's full steps.
#ifndef QVDT_OSPWALK_H
#define QVDT_OSPWALK_H

#include "DTInternal.h"
#include "OSPFormat.h"
#include "OSPWire.h"

namespace qvdt {

// Where a walk of a block stands between two packets, as DTSplitOSPMessage keeps it.
struct SplitState {
    char* msg = nullptr;    // the last packet's data (null before the first)
    char* place = nullptr;  // the next packet's header
    DTUWORD blockOK = 0, blockLen = 0, packets = 0;  // packets: those left from place on

    // The state of a block whose layout was found sound, standing at the packet at place.
    static SplitState At(char* place, DTUWORD blockLen, DTUWORD left) {
        SplitState s;
        s.msg = place;  // any non-null value: the block's header is not read again
        s.place = place;
        s.blockOK = 1;
        s.blockLen = blockLen;
        s.packets = left;
        return s;
    }
};

// The type of data packet a channel of that mode takes as it comes, or 0 when its packets take
// more than a look (a channel that sends and waits for acknowledgements). The order of the tests
// is CheckOSPPacketType's.
inline DTUWORD PlainPacketType(DTDWORD mode) {
    if (mode & CM_OSPNGSR) return DataPacketMsg;
    if (mode & CM_OSPGRECV) return DataPacketReq;
    if (mode & (CM_OSPNGSEND | CM_OSPNGRECV)) return DataPacketMsg;
    return 0;
}

// The channel a walk met last: the packets of a block mostly name one channel. A remembered
// record is used only while no record was removed since it was found and it still holds the
// identifier (as the lookup memory of DTConn.cc does); a miss asks DTGetConnFromID.
struct ChannelMemo {
    DTDWORD tprot;
    DTDWORD id = -1;
    ConnPtr ch = nullptr;
    unsigned long generation = 0;

    explicit ChannelMemo(DTDWORD TProtocol) : tprot(TProtocol) {}
    // Starting from a record found earlier at that removal generation (c null: none), as the
    // memory of a lookup made then.
    ChannelMemo(DTDWORD TProtocol, ConnPtr c, unsigned long foundAt) : tprot(TProtocol) {
        if (c != nullptr && foundAt == RecordsGeneration()) {
            id = c->ConnID;
            ch = c;
            generation = foundAt;
        }
    }
    ConnPtr Find(DTDWORD ConnID) {
        const unsigned long now = RecordsGeneration();
        if (ch != nullptr && id == ConnID && generation == now && ch->ConnID == ConnID && ch->TProtocol == tprot)
            return ch;
        ch = DTGetConnFromID(tprot, ConnID);
        id = ConnID;
        generation = now;
        return ch;
    }
};

// The identifier of channel number n of the socket numbered socketNumber, or of a socket.
inline DTDWORD OSPChannelID(unsigned long n, unsigned long socketNumber) {
    return static_cast<DTDWORD>(n * 65536UL + (socketNumber & 0xFFFF));
}
inline DTDWORD OSPChannelID(unsigned long n, ConnPtr socket) {
    return OSPChannelID(n, static_cast<unsigned long>(socket->ConnID));
}

// A data packet its channel takes as it is, at no step of the split but the delivery: a channel
// that exists, was used before, and takes this type without an acknowledgement to handle.
// Control packets, acknowledgements, refusals and a channel's first packet take the split.
inline bool PlainPacket(const ospwire::PacketHeader& h, ConnPtr ch) {
    if (ch == nullptr || ch->TimeOpen != 0) return false;
    const DTUWORD type = PlainPacketType(ch->ConnMode);
    return type != 0 && h.type == type;
}

// Checks a block's layout as CheckOSPBlockHeader does and, in the same pass, finds its first
// packet that is not plain (*first, with *left the packets from there on; null when none).
// False for a block CheckOSPBlockHeader refuses. Its channel lookups may rebuild the hash table,
// whose debug lines run host code: the socket is not read after one.
bool ScanOSPBlock(ConnPtr socket, char* Data, DTDWORD DataLen, char** first, DTUWORD* left, DTUWORD* blockLen);

// The walk of a block on receipt (DTParseOSPBlock); *sound tells whether its layout was sound.
DTDWORD ParseOSPBlock(ConnPtr socket, void* Data, DTDWORD DataLen, bool* sound);

// The mark a receive element carries when its block was found sound on receipt (its layout
// depends only on its bytes, which nobody changes while it is queued).
constexpr DTDWORD kSoundOSPBlock = 0x4F535042;

}  // namespace qvdt

#endif

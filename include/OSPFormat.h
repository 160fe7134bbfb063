/* OSP wire formats: block and packet headers, the control PDUs of channel 0, their
 * builders and parsers, and the settings of the socket-open negotiation.
 * Every field on the wire is one or more big-endian 4-byte words. */
#ifndef OSPFORMAT_H
#define OSPFORMAT_H

#include "QVTypes.h"

QV_BEGIN_DECLS

/* Sizes of the two headers on the wire. */
#define OSP_BLOCK_HEADER_LEN 8
#define OSP_PACKET_HEADER_LEN 12
/* Bit of the packet count word that marks a compressed block. */
#define OSP_COMPRESSED_FLAG 0x8000
/* Room of the one buffer the PDU builders share. */
#define OSP_PDU_BUFFER_LEN 1024
/* Bytes of a version-1 socket-open request without check bytes: the check bytes a request can
 * carry are what the builders' buffer leaves after it (fewer after a proxy string). */
#define OSP_OPEN_REQ_LEN 52

typedef enum PacketTypeEnum {
    FlowPacket = 1,    /* control PDU */
    DataPacketReq = 2, /* data on an acknowledged channel, sender to receiver */
    DataPacketRes = 3, /* data going back on an acknowledged channel: the acknowledgement */
    DataPacketMsg = 4  /* data on an unacknowledged channel */
} PacketTypeEnum;

typedef enum ChannelTypeEnum { NGChannel = 0, GChannel = 1 } ChannelTypeEnum;
typedef enum FlowTypeEnum { RecvFlow = 0, SendFlow = 1, SRFlow = 2 } FlowTypeEnum;
typedef enum OpenChannelRC { OpenChNormal = 0, OpenChNoResources = 1 } OpenChannelRC;
typedef enum CloseChannelRC { CloseChNormal = 0, CloseChProtocolError = 1, CloseChTimeOut = 2 } CloseChannelRC;
typedef enum ProtocolErrorCode {
    PENone = 0,
    PEChannelAlreadyOpen = 1,
    PEChannelAlreadyClose = 2,
    PEBadBlocking = 3,
    PEBadPacking = 4,
    PEUnknownPacketType = 5,
    PEOpenChannelTimeOut = 6,
    PECloseChannelTimeOut = 7,
    PEUnknownPDU = 8
} ProtocolErrorCode;

/* Identifiers of the control PDUs. */
#define SOCKET_OPEN_REQ_ID 1
#define SOCKET_OPEN_RES_ID 2
#define SOCKET_ALIVE_ID 3
#define OSP_OPEN_CHANNEL_REQ_ID 4
#define OSP_OPEN_CHANNEL_RES_ID 5
#define OSP_CLOS_CHANNEL_REQ_ID 6
#define OSP_CLOS_CHANNEL_RES_ID 7
#define OSP_PROTOCOL_ERROR_ID 8
#define OSP_PROBE_ID 9

#define OSP_PROXY_STRING_LEN 64
#define OSP_PROBE_DATA_LEN 32

typedef struct OSPBlockHeaderDesc {
    DTUWORD BlockLen;   /* bytes after the block header */
    DTUWORD NumPackets;
    unsigned long Flags; /* 1 compressed */
} OSPBlockHeaderDesc, OSPBlockHeaderRec, *OSPBlockHeaderPtr;

typedef struct OSPPacketHeaderDesc {
    PacketTypeEnum PacketType;
    DTUWORD ChannelID;
    DTUWORD PacketLen; /* bytes of data after the packet header */
} OSPPacketHeaderDesc, OSPPacketHeaderRec, *OSPPacketHeaderPtr;

typedef struct OSPParamNegotiationReqDesc {
    unsigned long ProtocolVersion;
    unsigned long ApplKey;
    DTUWORD MaxBlkLenRequired;
    DTUWORD MaxPckLenRequired;
    unsigned char MultiPlexingRequired;
    unsigned char AliveRequired;
    DTUWORD AliveInterval;
    char ProxyString[OSP_PROXY_STRING_LEN];
} OSPParamNegotiationReqDesc, OSPParamNegotiationReqRec, *OSPParamNegotiationReqPtr;

typedef struct OSPParamNegotiationResDesc {
    unsigned long ProtocolVersion;
    unsigned long ApplKey;
    long ResultCode;
    DTUWORD MaxBlkLen;
    DTUWORD MaxPckLen;
    unsigned char MultiPlexed;
    unsigned char Alive;
    DTUWORD AliveInterval;
} OSPParamNegotiationResDesc, OSPParamNegotiationResRec, *OSPParamNegotiationResPtr;

typedef struct OSPSocketAliveMsgDesc {
    unsigned long AliveTime;
} OSPSocketAliveMsgDesc, OSPSocketAliveMsgRec, *OSPSocketAliveMsgPtr;

typedef struct OSPOpenChannelReqDesc {
    ChannelTypeEnum GChannel;
    FlowTypeEnum FlowSource;
} OSPOpenChannelReqDesc, OSPOpenChannelReqRec, *OSPOpenChannelReqPtr;

typedef struct OSPOpenChannelResDesc {
    OpenChannelRC ResultCode;
    DTUWORD ChannelID;
    ChannelTypeEnum GChannel;
    DTUWORD GAckTimeOut;
    FlowTypeEnum FlowSource;
} OSPOpenChannelResDesc, OSPOpenChannelResRec, *OSPOpenChannelResPtr;

typedef struct OSPCloseChannelReqDesc {
    DTUWORD ChannelID;
    CloseChannelRC ReasonCode;
} OSPCloseChannelReqDesc, OSPCloseChannelReqRec, *OSPCloseChannelReqPtr;

typedef struct OSPCloseChannelResDesc {
    DTUWORD ChannelID;
} OSPCloseChannelResDesc, OSPCloseChannelResRec, *OSPCloseChannelResPtr;

typedef struct OSPProtocolErrorDesc {
    DTUWORD ChannelID;
    ProtocolErrorCode ErrorCode;
} OSPProtocolErrorDesc, OSPProtocolErrorRec, *OSPProtocolErrorPtr;

typedef struct OSPProbeDesc {
    unsigned char ProbeData[OSP_PROBE_DATA_LEN];
} OSPProbeDesc, OSPProbeRec, *OSPProbePtr;

/* The socket parameters that the negotiation carries. */
typedef struct OSPSocketParamsDesc {
    DTUWORD MaxBlkLen;
    DTUWORD MaxPckLen;
    DTBYTE MultiPlexed;
    DTBYTE Alive;
    DTUWORD AliveInterval;
    DTUWORD MinBlkLen;
    DTUWORD MinPckLen;
    DTUWORD MinAliveInterval;
    char ProxyString[OSP_PROXY_STRING_LEN];
} OSPSocketParamsDesc, OSPSocketParamsRec, *OSPSocketParamsPtr;

/* Extra bytes of a socket-open request: mode 0 fills at most *count bytes and sets the count
 * (non-zero: none sent); mode 1 judges *count received bytes (non-zero: request refused). */
typedef long (*CheckParamNegotiationReqProcPtr)(char* buffer, long* count, int mode);

/* Headers: each writes or reads at Data and returns the pointer just past what it handled. */
QV_EXPORT void* MakeOSPBlockHeader(void* Data, DTUWORD BlockLen, DTUWORD NumPackets, unsigned long Flags);
QV_EXPORT void* GetOSPBlockHeader(void* Data, DTUWORD* BlockLen, DTUWORD* NumPackets, DTUDWORD* Flags);
QV_EXPORT void* MakeOSPPacketHeader(void* Data, PacketTypeEnum PacketType, DTUWORD ChannelID, DTUWORD PacketLen);
/* With PDUID given, also reads the identifier after the header when the packet holds one
 * (PacketLen >= 4; else 0); the result still points past the packet header. */
QV_EXPORT void* GetOSPPacketHeader(void* Data, DTUWORD* PacketType, DTUWORD* ChannelID, DTUWORD* PacketLen,
                                   DTUDWORD* PDUID);
QV_EXPORT int CheckOSPBlockHeader(void* Data, DTDWORD DataLen);
QV_EXPORT DTUDWORD DTGetOSPFlowPacketType(void* Data, DTDWORD LenMsg);

/* Builders: one block in a shared static buffer, valid until the next build. The socket-open
 * request is null when the check hook's bytes do not all fit after its fields: none is cut. */
QV_EXPORT void* DTMakeOSPParamNegotiationReq(OSPSocketParamsPtr Params, DTUDWORD ApplKey, DTDWORD* LenMsg);
QV_EXPORT void* DTMakeOSPParamNegotiationRes(DTDWORD ResultCode, OSPSocketParamsPtr Params, DTUDWORD ApplKey,
                                             DTDWORD* LenMsg);
QV_EXPORT void* DTMakeOSPSocketAliveMsg(OSPSocketAliveMsgPtr Msg, DTDWORD* LenMsg);
QV_EXPORT void* DTMakeOSPOpenChannelReq(OSPOpenChannelReqPtr Msg, DTDWORD* LenMsg);
QV_EXPORT void* DTMakeOSPOpenChannelRes(OSPOpenChannelResPtr Msg, DTDWORD* LenMsg);
QV_EXPORT void* DTMakeOSPCloseChannelReq(OSPCloseChannelReqPtr Msg, DTDWORD* LenMsg);
QV_EXPORT void* DTMakeOSPCloseChannelRes(OSPCloseChannelResPtr Msg, DTDWORD* LenMsg);
QV_EXPORT void* DTMakeOSPProtocolError(OSPProtocolErrorPtr Msg, DTDWORD* LenMsg);
QV_EXPORT void* DTMakeOSPProbe(OSPProbePtr Msg, DTDWORD* LenMsg);

/* Parsers of whole blocks: 0 when read, negative (or the peer's result code) otherwise. */
QV_EXPORT DTDWORD DTGetOSPParamNegotiationReq(OSPSocketParamsPtr Params, unsigned long* ApplKey, void* Data,
                                          DTDWORD LenMsg, int check);
QV_EXPORT DTDWORD DTGetOSPParamNegotiationRes(OSPSocketParamsPtr Params, unsigned long* ApplKey, void* Data,
                                          DTDWORD LenMsg);
QV_EXPORT DTDWORD DTGetOSPOpenChannelRes(OSPOpenChannelResPtr Msg, void* Data, DTDWORD LenMsg);
QV_EXPORT DTDWORD DTGetOSPCloseChannelRes(OSPCloseChannelResPtr Msg, void* Data, DTDWORD LenMsg);
QV_EXPORT DTDWORD DTGetOSPProtocolError(OSPProtocolErrorPtr Msg, void* Data, DTDWORD LenMsg);
QV_EXPORT DTDWORD DTGetOSPOSPSocketAliveMsg(OSPSocketAliveMsgPtr Msg, void* Data, DTDWORD LenMsg);
/* Parsers of one packet inside a checked block: Data is its packet header, LenMsg the bytes
 * from there to the end of the block. */
QV_EXPORT DTDWORD DTGetOSPOpenChannelReq(OSPOpenChannelReqPtr Msg, void* Data, DTDWORD LenMsg);
QV_EXPORT DTDWORD DTGetOSPCloseChannelReq(OSPCloseChannelReqPtr Msg, void* Data, DTDWORD LenMsg);
QV_EXPORT DTDWORD DTGetOSPProbe(OSPProbePtr Msg, void* Data, DTDWORD LenMsg);

/* Upper-case hexadecimal of at most the first 128 bytes, in a static buffer. */
QV_EXPORT char* DTOSPDump(char* Data, int len);

QV_EXPORT void DTSetOSPTimeOutNegotiation(unsigned long seconds);
QV_EXPORT unsigned long DTGetOSPTimeOutNegotiation(void);
QV_EXPORT void DTSetCheckParamNegotiation(CheckParamNegotiationReqProcPtr Proc);

QV_END_DECLS

#endif

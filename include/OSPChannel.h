/* The OSP channel layer of the transport core: framing messages of channels into blocks of
 * their socket, acknowledged channels, the walk of received blocks, and the answers to the
 * control PDUs of channel 0 (channel open and close, probes, protocol errors). */
#ifndef OSPCHANNEL_H
#define OSPCHANNEL_H

#include "DTTypes.h"
#include "OSPFormat.h"

QV_BEGIN_DECLS

/* Acknowledgement time-out announced for a channel the peer opens. */
#define OSP_GACK_TIMEOUT 15

QV_EXPORT DTDWORD DTOSPSendMessage(ProtPtr prot, ConnPtr channel, void* Data, DTDWORD DataLen, void* Params,
                                   DTDWORD ParamsLen, DTWORD Urgent);
QV_EXPORT DTDWORD JoinSndOSPMsg(ConnPtr channel, SndPtr block, void* Data, DTDWORD DataLen);
QV_EXPORT DTDWORD DTOSPFlushGChannel(ProtPtr prot, ConnPtr channel);
QV_EXPORT DTUWORD DTOSPMakePacketType(ConnPtr conn);
QV_EXPORT DTDWORD CheckOSPPacketType(ConnPtr socket, DTDWORD ConnID, PacketTypeEnum PacketType, ConnPtr* channel);
QV_EXPORT DTDWORD DTOSPBuildChannelType(ChannelTypeEnum GCh, FlowTypeEnum Flow, int Swap);
QV_EXPORT DTDWORD DTSplitOSPMessage(ConnPtr socket, void* Data, DTDWORD DataLen, char** Msg, DTDWORD* MsgLen,
                                    DTDWORD* ConnID, DTDWORD* OKMsg, int ManagePackets, DTUWORD* BlockOK,
                                    DTUWORD* BlockLen, DTUWORD* NumPackets, char** P);
/* The walk of a block as it is read; answers the last split result (negative: malformed). */
QV_EXPORT DTDWORD DTParseOSPBlock(ConnPtr socket, void* Data, DTDWORD DataLen);
QV_EXPORT DTDWORD DTMangOSPMessage(ConnPtr socket, void* packet, DTDWORD LenMsg, int ManagePackets);
QV_EXPORT DTDWORD MakeMultiplexedConnection(ConnPtr socket, void* packet, DTDWORD LenMsg);
QV_EXPORT DTDWORD KillMultiplexedConnection(ConnPtr socket, void* packet, DTDWORD LenMsg);
QV_EXPORT DTDWORD EchoProbe(ConnPtr socket, void* packet, DTDWORD LenMsg);
/* A free channel identifier of the socket; -1 when all 65535 channel numbers are in use. */
QV_EXPORT DTDWORD MakeMPConnID(ProtPtr prot, ConnPtr socket);
QV_EXPORT ConnPtr FindMPConnID(ProtPtr prot, ConnPtr socket, DTDWORD channel);
QV_EXPORT void OSPProtocolErrorDetected(ConnPtr conn, DTUWORD ChannelID, ProtocolErrorCode code);
QV_EXPORT DTDWORD IcSendOSPMsg(ConnPtr conn, char* Buffer, int Len, unsigned long* BytesSent, int Async);

QV_END_DECLS

#endif

/* The data transport core: descriptor and protocol registry, connections and channels,
 * queues and the pump, diagnostics, receive interposers and enumerations, and its clocks. */
#ifndef QVDT_H
#define QVDT_H

#include <time.h>

#include "DTTypes.h"

QV_BEGIN_DECLS

/* The process-wide descriptor; null before the first DTInit and after the last DTShutDown. */
QV_EXPORT extern DTPtr DT;

/* Host code. The transport runs the host's code inside its calls: the debug and flow-control
 * procedures, the event hook, receive interposers, the block procedure, the negotiation check.
 * That code may call the interface again, with these rules:
 * - What it closes or unloads leaves every list at once, and its memory goes when the outermost
 *   call of the thread returns. So does the socket's descriptor: a socket closed while a call
 *   runs keeps its descriptor (and the process does not hand its number out again) until the
 *   outermost call returns, so one long call that opens and closes many sockets (a debug line
 *   that does so in a loop) holds that many descriptors meanwhile.
 * - DTShutDown asked for from host code answers 0 and runs when the outermost call returns; one
 *   that will end the transport closes every connection and socket (the listeners among them) at
 *   once, so that the calls below find their records gone and no socket outlives it.
 *   DTInit asked for while such a shutdown is waiting and would end the transport, or from host
 *   code at the lines of a DTShutDown that ends the transport ("Chiusa Connessione", "Chiusa
 *   Protocollo", "Unload Protocollo"...), is refused with -1 and the line "START DT REFUSED: the
 *   transport ends when the running call returns": start again once the call has returned. When the shutdown only lowers the count of starts,
 *   DTInit counts as ever.
 * - While a DTShutDown that ends the transport runs, or a DTCloseProtocol that closes the
 *   protocol, DTOpenConnection, DTEnableConnections, DTOpenChannel and DTOpenChannelExt asked
 *   for from host code at their lines are refused with -1 and the line "DT OPEN REFUSED <protocol>:
 *   its connections are being closed" (any protocol during such a shutdown, that protocol during
 *   its close): every connection is then closed through its back end before its record goes. */

/* Threads. What the pump owns (the connections and channels, their index, their send queues, the
 * received queue and the pass) is touched by one thread at a time (on Windows, one fibre: a fibre
 * moved to another thread inside a callback keeps what it holds). The calls that name it take the
 * pump for their duration: the pass (DTRun, DTIdle, DTAlive, DTMangQueueMessages), the sends
 * (DTSendMessage, DTSendBroadCastMessage, DTFlushConnection), the opens and closes of connections,
 * channels and services (DTCleanDirtySck included), the lookups and getters that name a
 * connection (DTGetConnFromID, DTGetConnFromServiceID, DTMakeUnusedConnID, the DTGetConn..., DTIs...,
 * DTSet... of a connection, the queue figures of a connection, DTPartialBlock,
 * DTGetConnQueueInfo, DTGetMessageFromConn) and the enumerations DTEnum and DTEnumForSelect.
 * Host code run inside such a call may call them again on the same thread (fibre). Such a call
 * made from another thread (fibre) while one holds the pump is refused at once, touching nothing:
 * -1 (a null record, 0 for a figure or a test, an empty host name), with the debug line
 * "<call>: called while another thread's call of the transport runs, refused: take one lock of the
 * host's around every call into the library, the pumping thread's included, or hand the call to
 * the pumping thread to run after its DTRun" (level 10), written with the refused call's hold taken
 * off (a debug procedure that calls the transport there is refused too). The refusal takes no lock
 * and makes no system call, and the holder never waits for it.
 * DTShutDown goes through the same door: from another thread while a call holds the pump it is
 * refused with -1 and that line, and frees nothing.
 * The pump belongs to no thread between calls. Its owner word holds the holder or nothing: the
 * outermost call of a thread takes it with one compare-and-swap, the calls nested in it only
 * count, and the end of the outermost call gives it back with a release store. So a host may start
 * the transport on one thread and pump on another, or hand the pump over, as long as its calls
 * never overlap; a host that pumps on one thread pays one uncontended atomic instruction per
 * outermost call for it, and a thread that held the pump and went idle never blocks another's.
 * What DTGetConnFromID and DTGetConnFromServiceID return is the connection's record, to any
 * thread whose call takes the pump: it describes that connection until the connection closes.
 * Connection records are recycled only as connection records: once closed, a record stays
 * readable memory (marked broken, then perhaps reused for a later connection) until DTShutDown
 * ends the transport, whatever thread holds it and whether or not that thread calls again; the
 * records in memory are bounded by the peak of connections alive. DTGetConnHostName gives the
 * record's text to a call nested in another of its thread (valid while the connection lives),
 * and to an outermost call a copy of its own, valid until its fourth next such call.
 * A callback must return: a longjmp across the library's frames is undefined in C++. A host
 * that does it anyway gets this: the calls it left are never ended by the library (no address
 * proves that a call was left: two stacks may share one). They keep the pump with their thread:
 * that thread's later calls run nested in them (a DTRun pumps as from a callback), every other
 * thread's are refused, and what waited for their end (closed records, closed sockets, a
 * deferred shutdown) waits for good. Direct sends (direct-send mode), the debug and
 * flow-control lines and the clocks may come from any thread. */

/* Descriptor. */
QV_EXPORT DTDWORD DTInit(void);
QV_EXPORT DTDWORD DTShutDown(void);
QV_EXPORT void DTSetDependentError(DTDWORD code, char* text);
QV_EXPORT char* DTGetDependentError(DTUDWORD* count, DTDWORD** codes);

/* Protocols. */
QV_EXPORT DTDWORD DTLoadProtocol(ProtPtr prot);
QV_EXPORT DTDWORD DTUnloadProtocol(DTDWORD TProtocol);
QV_EXPORT DTDWORD DTInitProtocol(DTDWORD TProtocol, DTDWORD RCVMaxSize);
QV_EXPORT DTDWORD DTShutDownProtocol(DTDWORD TProtocol);
QV_EXPORT DTDWORD DTOpenProtocol(DTDWORD TProtocol);
QV_EXPORT DTDWORD DTCloseProtocol(DTDWORD TProtocol);
QV_EXPORT ProtPtr DTGetProt(DTDWORD TProtocol, DTLPtr* elem);
QV_EXPORT DTDWORD DTSetProtocolUPD(DTDWORD TProtocol, DTDWORD value, DTDWORD UPDid);
QV_EXPORT DTDWORD DTGetProtocolUPD(DTDWORD TProtocol, DTDWORD UPDid);
QV_EXPORT ProtPtr GetX25OSP(void);

/* Tunnels. */
QV_EXPORT DTDWORD DTLoadTunnel(DTTunnelPtr tunnel);
QV_EXPORT DTDWORD DTUseTunnel(DTDWORD TProtocol, DTDWORD TunnelID);
QV_EXPORT DTDWORD DTSetTunnelInfo(DTDWORD TProtocol, DTDWORD TunnelID, void* TunnelInfo);
QV_EXPORT DTTunnelPtr DTGetTunnel(DTDWORD TunnelID, DTLPtr* elem);
QV_EXPORT TunProtInfoPtr DTGetProtTunnelInfo(DTDWORD TProtocol, DTDWORD TunnelID, DTLPtr* elem);

/* Connections and channels. */
QV_EXPORT void DTSetPriority(int flag);
QV_EXPORT DTDWORD DTOpenConnection(DTDWORD TProtocol, void* ClientDataConn, DTDWORD ConnMode);
QV_EXPORT DTDWORD DTCloseConnection(DTDWORD TProtocol, DTDWORD ConnID);
QV_EXPORT DTDWORD DTEnableConnections(DTDWORD TProtocol, void* ServerDataConn, DTDWORD ConnMode);
QV_EXPORT DTDWORD DTDisableConnections(DTDWORD TProtocol, DTDWORD ServiceID);
/* Channels of the OSP back ends. An open or close writes its request and waits for its own
 * answer while the pump runs; each answer goes to the request it answers, whichever wait reads
 * it, so a close that host code asks for inside another close's wait on the same socket takes
 * its own. DTOpenChannel: the channel's identifier, or -1; -1 with nothing sent when the request
 * cannot be made or waited for: with the tunnelled back end, inside a pass whose waits' deadline
 * has come (the line "OpenChannel REFUSED ConnID=<socket>: no time left in this pass to wait for
 * the answer"; open between passes or in a later pass), while another request is partly written
 * on the socket (host code in that write's passes), or with 8 requests unanswered on the socket.
 * An open whose answer comes after its wait gave up has its channel closed again at the peer.
 * DTCloseChannel: 0, or the failed negotiation's result (the channel is closed all the same); a
 * close that cannot wait (a socket that takes nothing, 8 requests unanswered, another request
 * partly written there) is queued to go when it can, without a wait; a close of a channel whose
 * close is already waiting for its answer sends nothing more and answers 0 (that close ends it). */
QV_EXPORT DTDWORD DTOpenChannel(DTDWORD TProtocol, DTDWORD ConnID, DTDWORD ConnMode, void* ClientDataConn);
QV_EXPORT DTDWORD DTOpenChannelExt(DTDWORD TProtocol, DTDWORD ConnID, DTDWORD ConnMode, void* ClientDataConn);
QV_EXPORT DTDWORD DTCloseChannel(DTDWORD TProtocol, DTDWORD ConnID);
QV_EXPORT DTDWORD DTCleanDirtySck(DTDWORD TProtocol);
QV_EXPORT DTDWORD DTSetConnUPD(DTDWORD TProtocol, DTDWORD ConnID, DTDWORD value, DTDWORD UPDid);
QV_EXPORT DTDWORD DTGetConnUPD(DTDWORD TProtocol, DTDWORD ConnID, DTDWORD UPDid);
QV_EXPORT DTDWORD DTGetConnUPDValue(ConnPtr conn, DTDWORD UPDid);
QV_EXPORT UPDPtr DTFindUPD(DTLPtr head, DTDWORD UPDid, DTLPtr* elem);
QV_EXPORT DTDWORD DTGetConnectionStatus(DTDWORD TProtocol, DTDWORD ConnID);
QV_EXPORT DTDWORD DTGetConnStatus(DTDWORD TProtocol, DTDWORD ConnID);
QV_EXPORT DTDWORD DTGetConnectionType(DTDWORD TProtocol, DTDWORD ConnID);
QV_EXPORT DTDWORD DTGetConnectionMode(DTDWORD TProtocol, DTDWORD ConnID);
QV_EXPORT DTDWORD DTIsConnOnLine(DTDWORD TProtocol, DTDWORD ConnID);
QV_EXPORT DTDWORD DTIsAChannel(DTDWORD TProtocol, DTDWORD ConnID);
QV_EXPORT DTDWORD DTGetServiceIDFromConn(DTDWORD TProtocol, DTDWORD ConnID);
QV_EXPORT unsigned long DTGetApplicationKey(DTDWORD TProtocol, DTDWORD ConnID);
QV_EXPORT DTDWORD DTGetSocketByConn(DTDWORD TProtocol, DTDWORD ConnID);
QV_EXPORT char* DTGetConnHostName(DTDWORD TProtocol, DTDWORD ConnID);
QV_EXPORT DTUDWORD DTGetConnWindowSize(DTDWORD TProtocol, DTDWORD ConnID);
QV_EXPORT DTDWORD DTSetEncDecFunction(DTDWORD TProtocol, DTDWORD ConnID, DTEncDecFuncPtr func);
QV_EXPORT DTDWORD DTSetMaxPacketSize(DTDWORD TProtocol, DTDWORD ConnID, DTDWORD size);
QV_EXPORT ConnPtr DTNewConn(ProtPtr prot, DTDWORD Type);
QV_EXPORT ConnPtr DTGetConn(ProtPtr prot, DTDWORD Status, DTDWORD Type, DTLPtr* elem);
QV_EXPORT void DTDisposeConn(ProtPtr prot, ConnPtr conn);
QV_EXPORT void DTAttachConnStats(ProtPtr prot, ConnPtr conn);
QV_EXPORT DTDWORD DTMakeUnusedConnID(DTDWORD TProtocol);
QV_EXPORT ConnPtr DTGetConnFromID(DTDWORD TProtocol, DTDWORD ConnID);
QV_EXPORT ConnPtr DTGetConnFromServiceID(DTDWORD TProtocol, DTDWORD ServiceID, DTDWORD Status);

/* Queues and the pump. */
QV_EXPORT DTDWORD DTRun(void);
QV_EXPORT DTDWORD DTIdle(void);
QV_EXPORT DTDWORD DTAlive(void);
QV_EXPORT DTDWORD DTMangQueueMessages(DTLPtr ExactlyMe);
QV_EXPORT DTDWORD __DTMangQueueMessages(DTLPtr ExactlyMe);
QV_EXPORT DTDWORD DTSendMessage(DTDWORD TProtocol, DTDWORD ConnID, void* Data, DTDWORD DataLen, void* Params,
                                DTDWORD ParamsLen, DTWORD Urgent);
QV_EXPORT DTDWORD DTSendBroadCastMessage(void* Data, DTDWORD DataLen);
QV_EXPORT DTDWORD DTFlushConnection(DTDWORD TProtocol, DTDWORD ConnID, DTDWORD FlushMode);
QV_EXPORT void DTWait(long usec);
QV_EXPORT DTDWORD DTSplitMsg(void* Data, DTDWORD DataLen, char** Msg, DTDWORD* MsgLen);
QV_EXPORT DTDWORD DTGetMessageFromConn(DTDWORD TProtocol, DTDWORD ConnID, void* Data, DTDWORD* DataLen,
                                       DTDWORD InterposeEnabled);
QV_EXPORT RcvPtr DTNewRcv(ConnPtr conn);
QV_EXPORT RcvPtr DTGetRcv(ConnPtr conn, DTDWORD Status, DTLPtr* elem);
QV_EXPORT SndPtr DTNewSnd(ConnPtr conn, DTWORD Urgent);
QV_EXPORT SndPtr DTGetSnd(ConnPtr conn, DTDWORD Status, DTLPtr* elem);
QV_EXPORT DTUDWORD DTGetRcvQueueSize(void);
QV_EXPORT DTUDWORD DTGetConnRcvQueueSize(DTDWORD TProtocol, DTDWORD ConnID);
QV_EXPORT DTUDWORD DTGetSndQueueSize(DTDWORD TProtocol, DTDWORD ConnID);
QV_EXPORT DTDWORD DTSetMaxRcvQueueSize(DTDWORD TProtocol, DTDWORD ConnID, DTUDWORD QSize);
QV_EXPORT DTUDWORD DTGetMaxRecv(void);
QV_EXPORT DTUDWORD DTGetMaxConnRecv(DTDWORD TProtocol, DTDWORD ConnID);
QV_EXPORT DTUDWORD DTGetMaxConnSend(DTDWORD TProtocol, DTDWORD ConnID);
QV_EXPORT DTUDWORD DTGetCurrentMsgLineIn(void);
QV_EXPORT DTDWORD DTPartialBlock(DTDWORD TProtocol, DTDWORD ConnID, DTDWORD* SStatus);
QV_EXPORT DTDWORD DTGetConnQueueInfo(DTDWORD TProtocol, DTDWORD ConnID, DTDWORD* IHaveToDo, DTDWORD* SendBusy,
                                     DTDWORD* Multiplexed, DTDWORD* SocketID);

/* Diagnostics and statistics. */
QV_EXPORT void DTSetDebugProc(DTDebugProcPtr proc);
QV_EXPORT void DTSetFlowControlProc(DTFlowControlProcPtr proc);
QV_EXPORT void DTSetDebugLevel(DTUDWORD TraceLevel);
QV_EXPORT void DTEnableFC(DTUDWORD OnOff);
QV_EXPORT void DTDebg(DTDWORD TraceLevel, const char* fmt, ...) QV_PRINTF(2, 3);
QV_EXPORT void DTFC(DTDWORD FC, DTDWORD TProtocol, DTDWORD ConnID, const char* fmt, ...)
    QV_PRINTF(4, 5);
QV_EXPORT void DTSetNotifyRecvDelay(int on);
QV_EXPORT int DTGetNotifyRecvDelay(void);
QV_EXPORT DTUDWORD DTGetProbeTime(DTDWORD TProtocol, DTDWORD ConnID);
QV_EXPORT DTDWORD DTGetProbeStatistics(DTDWORD TProtocol, DTDWORD ConnID, DTUDWORD* MinProbe, DTUDWORD* AveProbe,
                                       DTUDWORD* MaxProbe, DTUDWORD* NumProbe, DTUDWORD Reset);
QV_EXPORT DTDWORD DTGetRecvDelayStatistics(DTDWORD TProtocol, DTUDWORD* MinRecvDelay, DTUDWORD* AveRecvDelay,
                                           DTUDWORD* MaxRecvDelay, DTUDWORD* NumRecvDelay, DTUDWORD Reset);
QV_EXPORT ConnPtr DTGetConnStat(DTDWORD TProtocol, DTDWORD ConnID, ConnStatPtr out);
QV_EXPORT DTDWORD DTGetIdleStatistics(DTUDWORD* DTIdleCount, DTUDWORD* DTStackIdleCount);

/* Receive interposers, events and enumerations. */
QV_EXPORT DTDWORD DTSetInterposeProtGetMessage(DTDWORD TProtocol, DTDWORD ServiceID, DTInterposeGetMessageProcPtr proc);
QV_EXPORT DTDWORD DTResetInterposeProtGetMessage(DTDWORD TProtocol, DTDWORD ServiceID,
                                                 DTInterposeGetMessageProcPtr proc);
QV_EXPORT DTDWORD DTSetInterposeConnGetMessage(DTDWORD TProtocol, DTDWORD ConnID, DTInterposeGetMessageProcPtr proc);
QV_EXPORT DTDWORD DTResetInterposeConnGetMessage(DTDWORD TProtocol, DTDWORD ConnID, DTInterposeGetMessageProcPtr proc);
QV_EXPORT DTDWORD DTMangInterposeGetMessage(DTDWORD Type, void* Data, DTDWORD DataLen, DTDWORD TProtocol,
                                            DTDWORD ConnID);
QV_EXPORT DTDWORD DTAttention(ProtPtr prot, ConnPtr conn, DTDWORD event);
QV_EXPORT void DTInstallAttention(DTAttentionProcPtr proc);
QV_EXPORT void DTSetNotifBlockProc(DTNotifBlockProcPtr proc);
QV_EXPORT DTDWORD DTAlwaysCallInterpose(DTDWORD EnableCalls);
QV_EXPORT DTDWORD DTEnum(DTDWORD TProtocol, DTEnumProcPtr proc, unsigned long UserData);
QV_EXPORT DTDWORD DTEnumForSelect(DTDWORD TProtocol, DTEnumProcPtr proc, unsigned long UserData);
QV_EXPORT DTDWORD DTEnumProt(DTEnumProcPtr proc, unsigned long UserData);

/* Clocks. */
QV_EXPORT DTUDWORD OSPGetMilliSecs(void);
QV_EXPORT DTUDWORD OSPGetESecs(void);
QV_EXPORT unsigned long DTTime(void);
QV_EXPORT void DTSetTimeFunction(DTTimeFunc func);
QV_EXPORT time_t OSPSECS(void);

#if defined(QVAPI30_BUILD) || defined(QV_LIBRARY_INTERNALS)
/* Moves on whenever a connection or protocol record is removed: what a layer above remembers of
 * a connection's fixed fields holds while this stays where it was when it looked. */
unsigned long DTRemovalGeneration(void);
/* The pump for a layer above (its own calls touch what the pump owns): 1 when the calling thread
 * (fibre) now holds it, until the matching DTLeavePump (calls nest); 0 when another thread's
 * (fibre's) call holds it: the layer refuses its call. No line is written. */
int DTEnterPump(void);
void DTLeavePump(void);
/* The same for a layer above's entry whose call may end on another thread (a coroutine moved
 * inside a callback): the state that holds the pump, or null when another thread's (fibre's) call
 * holds it; given back through that state wherever the call ends. frame and site are not looked
 * at (kept for the layers that pass them). */
void* DTTakePumpAt(const void* frame, const void* site);
void DTGiveBackPump(void* taken, const void* frame, const void* site);
/* 1 when the calling thread (fibre) holds the pump: it is inside a call that took it. */
int DTOnPumpThread(void);
/* Closes at once the sockets closed while the calling thread's calls run (their descriptors
 * otherwise wait for its outermost call's end): for a shutdown of the layer above made nested in a
 * call (from a callback, or after a longjmp left one), whose calls below find their records gone. */
void DTCloseReleasedSockets(void);
/* A procedure of the layer above that the pump runs at the start of each pass (DTIdle, so DTRun
 * too), on its own thread, never inside itself; null: none. One per process. */
typedef void (*DTPassProcPtr)(void);
void DTSetPassProc(DTPassProcPtr proc);
/* 1 when the calling thread (fibre) holds the pump or ran its last pass (DTIdle, so DTRun): the
 * host's pumping thread, even between its calls; also 1 before any pass. 0 for any other. A
 * routing hint only: it grants no access to what the pump owns (take the pump for that). */
int DTOnPassThread(void);
#endif

QV_END_DECLS

#if defined(__cplusplus) && (defined(QVAPI30_BUILD) || defined(QV_LIBRARY_INTERNALS))
#include <atomic>
namespace qvdt {
extern std::atomic<unsigned long> g_recordsGeneration;
}
/* DTRemovalGeneration without a call, for the library's hot readers. */
inline unsigned long DTRemovalGenerationNow() { return qvdt::g_recordsGeneration.load(std::memory_order_relaxed); }
#endif

#endif

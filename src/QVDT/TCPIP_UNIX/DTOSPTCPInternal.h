// The OSP-over-TCP back end's private state and operations, shared by its files: connection
// set-up and negotiation, channels and supervision, the data path and compression, and
// direct-send mode call one another, so they share this one header.
#ifndef QVDT_TCPIP_UNIX_DTOSPTCPINTERNAL_H
#define QVDT_TCPIP_UNIX_DTOSPTCPINTERNAL_H

#include <time.h>

#include <cstring>

#include "DTHTTPTunnel.h"
#include "DTOSPTCP.h"
#include "QVDT.h"
#include "TCPSys.h"

// A connection whose supervision may have work before the clock moves on (see osptcp::MarkDue).
struct OSPTCPDueRec {
    ConnPtr Conn;
    DTDWORD ConnID;
    unsigned long Generation;  // the transport's record generation when it was marked
};

// A socket a listener accepted whose negotiation has not been answered yet, by its accept order
// (a connection number taken again is another socket).
struct OSPTCPNegotiatingRec {
    DTDWORD ConnID;
    unsigned long AcceptOrder;
};
// Accepted sockets that may be still negotiating at once: each holds its block buffers from the
// accept on.
#define OSPTCP_MAX_NEGOTIATING 128

// Per-protocol data (the PPD of the protocol).
struct OSPTCPProtDesc {
    unsigned long ApplKey;  // key the next client negotiation asks for; 0 asks for a new one
    // Supervision between whole walks: within the second of a completed walk only the
    // connections marked due since are checked again.
    time_t WalkedAt;            // second of the last completed walk
    int Walked;                 // 1 when WalkedAt holds a completed walk
    unsigned long WalkEpoch;    // the supervision epoch that walk saw
    int NumDue;                 // marked connections; past the room a whole walk is made again
    OSPTCPDueRec Due[32];
    unsigned long LastAcceptOrder;  // of the latest socket accepted
    int NumNegotiating;             // entries of Negotiating, oldest first
    OSPTCPNegotiatingRec Negotiating[OSPTCP_MAX_NEGOTIATING];
};

// A channel request (an open or a close) sent on a socket whose answer has not been taken yet.
// Each answer goes to the request it answers, whichever wait reads it: a close's by its channel,
// an open's by its order (a peer answers opens in the order they came); the serial is the
// library's own. A wait nested in another's passes (host code) or given up leaves its answer here.
struct OSPTCPRequestRec {
    unsigned long Serial;     // 0: a free slot
    DTUDWORD AnswerID;        // the PDU that answers it (open-channel or close-channel response)
    DTUWORD Channel;          // a close's channel number
    unsigned char Waiting;    // its wait still runs; 0: given up, its answer dealt with when it comes
    unsigned char Arrived;    // its answer came (Parsed and the record of its kind hold it)
    DTDWORD Parsed;           // the answer parser's result
    DTDWORD Len, NMsg;        // the answer block's length and packet count
    OSPOpenChannelResRec Open;
    OSPCloseChannelResRec Close;
};
// Channel requests a socket may have unanswered at once; one more is refused before it is sent.
#define OSPTCP_MAX_REQUESTS 8

// Per-socket data (the PPD of every socket-level connection; channels have none).
struct OSPTCPConnDesc {
    long sd;  // -1 before there is a socket
    char* RCVBuff;
    DTUDWORD RCVBuffSize;
    DTDWORD Step;  // OSP block reader state
    DTDWORD ActRead;
    DTDWORD LenMsg;
    DTDWORD NumMsg;
    qvtcp::BlockReadAhead Ahead;  // bytes of the next block read with the last one
    time_t LastSendTime;
    time_t LastRecvTime;
    unsigned ProbeNumMsg;  // blocks sent since the last probe
    char* SNDBuff;
    DTUDWORD SNDBuffSize;
    unsigned ActSend;  // bytes of the head send descriptor already written
    unsigned long WaitDetection;  // tunnelled back end: 1 until discovery has chosen a tunnel
    unsigned WaitNegotiation;
    unsigned SameHost;
    long InternalLink;
    long AliveRequired;
    long SyncQueueMsg;  // 1 while a synchronous request owns the socket's reads
    unsigned SyncWriting;  // 1 while a synchronous request is partly written: nothing else is written
    unsigned long ControlQueued;  // internal blocks queued since the last count (at least those still waiting)
    unsigned AcceptAsync;  // a listener that does not block: its accept is its readiness test
    unsigned long PolledPass;  // the receive pass whose shared poll found this socket idle (0: none)
    unsigned long TriedPass;   // listener: the receive pass of its last accept
    unsigned long AcceptOrder;  // an accepted socket: its place among the accepts (0: not accepted)
    unsigned NegotiationExpired;  // an accepted socket given up before its negotiation: closed at its next turn
    unsigned long LastRequest;    // serial of the latest channel request
    unsigned OpenRequests;        // slots of Requests in use
    OSPTCPRequestRec Requests[OSPTCP_MAX_REQUESTS];
    OSPSocketParamsRec PRM;
};

namespace osptcp {

// --- Process-wide settings ------------------------------------------------------------------
struct Settings {
    unsigned long NextApplKey = 0;
    unsigned long UniqueApplicationKey = 1;
    unsigned long BaseApplicationKey = 0;
    unsigned long OffSetApplicationKey = 0;
    int ForceNoCompression = 0;
    GetOSPProcPtr VirtualGetOSP = nullptr;
    long FactorAliveInterval = 2;
    long MultiplierCheckAliveIntervalTimeout = 1;
    long OSPProbeSendCount = 20;
};
Settings& Config();
// Back to the defaults (tests run many scenarios in one process).
void ResetSettings();
// Seconds a peer is given to answer a negotiation, and a blocked write to complete.
inline unsigned long NegotiationSeconds() { return DTGetOSPTimeOutNegotiation(); }

// The key a client asking for a reserved-range key sends: the 32-bit all-ones word, whatever
// the width of long, since the key travels as a 32-bit XDR word.
constexpr unsigned long kReservedKeyRequest = 0xFFFFFFFFUL;
constexpr int kChannelUnusedSeconds = 240;
// Room of the compression buffer: the largest block body a receiver expands or a sender packs.
constexpr DTDWORD kCompressRoom = 32812;
constexpr DTDWORD kCompressMinBody = 256;  // bodies of 255 bytes or less are not compressed
constexpr unsigned long kPacketHeader = 12;
// The smallest block body granted: one packet carrying the largest control PDU that follows
// the negotiation (a probe: packet header, identifier and 32 bytes). Below it the packet size
// would wrap or no control PDU would fit.
constexpr unsigned long kMinBlockBody = kPacketHeader + 4 + 32;
// A block body length as granted: 0 stays 0 (the server's maximum), anything else at least
// the smallest body above.
unsigned long GrantableBlock(unsigned long blk);
// Alive intervals as a server settles them: 0 asks for the default, and none is shorter than
// the minimum. A client holds a server's grant to the same rule: an interval of 0 would send an
// alive on every pass.
constexpr DTUWORD kDefaultAliveInterval = 120;
constexpr DTUWORD kMinAliveInterval = 10;
DTUWORD SettledAliveInterval(DTUWORD interval);

// --- Connection set-up and negotiation ------------------------------------------------------
// The protocol's and a socket's own data; null when there is none.
OSPTCPProtDesc* ProtData(ProtPtr Prot);
OSPTCPConnDesc* SocketData(ConnPtr conn);
// Adjusts a peer's requested parameters against the listener's and keeps them on the socket;
// false when the connection closed or went meanwhile (its lines run host code).
bool MangParamNegotiation(ProtPtr Prot, ConnPtr Conn, OSPSocketParamsPtr SP);
unsigned long BuildApplicationKey(ProtPtr Prot, ConnPtr C, unsigned long ApplKey);
DTDWORD InitProtocol(ProtPtr Prot);
DTDWORD ShutDownProtocol(ProtPtr Prot);
DTDWORD OpenProtocol(ProtPtr Prot);
DTDWORD CloseProtocol(ProtPtr Prot);
ConnPtr OSPAllocConnection(ProtPtr Prot, DTUDWORD RCVMaxSize, ConnPtr Conn, DTDWORD ConnType);
DTDWORD EnableConnections(ProtPtr Prot, void* ServerDataConn);
DTDWORD DisableConnections(ProtPtr Prot, ConnPtr Conn);
DTDWORD OpenConnection(ProtPtr Prot, void* ClientDataConn);
DTDWORD CloseConnection(ProtPtr Prot, ConnPtr Conn);
DTDWORD AcceptConnection(ProtPtr Prot, ConnPtr Conn);
// Accepts one pending peer of a listener; the new connection, or null.
ConnPtr AcceptSocket(ProtPtr Prot, ConnPtr Conn);
// The negotiated parameters taken into a client connection after a successful negotiation
// (buffers resized, key, alive, compression); false when the buffers could not be had.
bool AdoptNegotiated(ProtPtr Prot, ConnPtr c, const OSPSocketParamsRec& params, unsigned long key);
// The answer to a socket-open request that sits in the receive buffer; false when the socket
// was closed instead.
bool AnswerNegotiation(ProtPtr Prot, ConnPtr Conn);
// The block compressor of a connection: the HTTP tunnel's for an HTTP tunnel state, else the
// back end's own.
DTEncDecFuncPtr CompressorFor(ConnPtr Conn);
// A queued block not yet started: counted, and compressed when the connection compresses. Gone:
// the block procedure (host code) closed the connection or took the block off its queue, and
// neither may be touched.
enum class Prepared { Plain, Compressed, Gone };
Prepared PrepareBlock(ProtPtr Prot, ConnPtr Conn, SndPtr S);
DTDWORD OpenParamNegotiation(ProtPtr Prot, ConnPtr Conn, long sd, OSPSocketParamsPtr OSPP, unsigned long* ApplKey);
// Request: a channel request's serial (BeginRequest), whose own answer ends the wait, wherever
// it was read (Msg is then not written: EndRequest gives the answer); 0 waits for the first block
// of the PDU ResponseID, as the socket-open request does.
DTDWORD SyncRequest(ProtPtr Prot, ConnPtr Conn, long sd, char* Msg, DTDWORD* Len, DTDWORD* NMsg, DTUDWORD ResponseID,
                    unsigned long Request = 0);
// The server side of a negotiation, for an accepted socket in status 3; false when the socket
// was closed (the receive pass then ends).
bool ServeNegotiation(ProtPtr Prot, ConnPtr Conn);
// Calls fn for each connection of the protocol; the next one is taken first, so fn may close
// the one it is given. fn answers false to stop the walk.
template <class Fn>
void ForEachConn(ProtPtr Prot, Fn fn) {
    for (DTLPtr e = Prot != nullptr ? Prot->LConn : nullptr; e != nullptr;) {
        DTLPtr next = e->NextList;
        if (!fn(static_cast<ConnPtr>(e->Data))) return;
        e = next;
    }
}

// --- Surviving what a send or an event may do -----------------------------------------------
// A send can fail and break its connection, and a break or an established event runs the host's
// attention hook, which may close connections or the protocol itself. After such a step the
// back end finds its protocol and connection again before touching them.

// True while the protocol is still loaded and open: its connection records are all still there
// (closing the protocol disposes of them).
bool ProtStillOpen(ProtPtr Prot, DTDWORD TProtocol);
// The connection of that identifier when it is still the record held and still has its socket
// data; null when it closed or went (or its protocol did).
ConnPtr Refetch(ProtPtr Prot, DTDWORD TProtocol, DTDWORD ConnID, ConnPtr held);
// The same after a step that began at records generation `since`: while no record has been
// removed since, the one held is still there and no lookup is needed (a pass over many
// connections would otherwise look each one up again).
ConnPtr RefetchSince(ProtPtr Prot, DTDWORD TProtocol, DTDWORD ConnID, ConnPtr held, unsigned long since);
// After host code (a trace line, a hook) that ran since the records generation `since`: the
// connection is still there with the socket data the caller holds.
bool StillReading(ProtPtr Prot, DTDWORD tp, DTDWORD id, ConnPtr c, const OSPTCPConnDesc* sock, unsigned long since);
// A socket connection held across host code: every trace line (debug or flow), every host
// procedure (a hook, the block procedure) and every send (a failed one reports a break) may close
// it, close its protocol or end the transport. After each, Back() finds it again by its
// identifier; once it answers false the connection closed or went, and nothing of it (record,
// socket data, buffers) may be touched any more.
class HeldSocket {
public:
    HeldSocket(ProtPtr Prot, ConnPtr Conn);
    // Runs host code, then finds the connection again.
    template <class Fn>
    bool After(Fn&& hostCode) {
        hostCode();
        return Back();
    }
    bool Back();
    // The socket data while the connection is held; null once it went.
    OSPTCPConnDesc* Sock() const { return sock_; }
    // Whether the protocol is still open, its other records still there.
    bool ProtocolOpen() const { return ProtStillOpen(prot_, tp_); }

private:
    ProtPtr prot_;
    DTDWORD tp_, id_;
    ConnPtr conn_;
    OSPTCPConnDesc* sock_;
    unsigned long since_;
};
// Keeps the transport from disposing of connection records while a walk over them runs, so
// that a walk's next record stays valid whatever a hook closes; the previous hold returns at
// the end.
class HoldRecords {
public:
    HoldRecords();
    ~HoldRecords();
    HoldRecords(const HoldRecords&) = delete;
    HoldRecords& operator=(const HoldRecords&) = delete;

private:
    DTPtr dt_;
    DTUDWORD held_;
};

// Control blocks (alive, probe, answers) queued on a socket for a peer that does not read them
// are bounded: over this many, the receive pass stops reading the socket (no new requests are
// taken) until they have gone out.
constexpr unsigned long kControlBacklogLimit = 1024;
// True when the socket's queued control blocks are over the bound (counted again when the
// running count says so).
bool ControlBacklogFull(ConnPtr Conn);
// Blocks a server may send before its answer to the socket-open request; one more ends the
// wait (nothing is open yet that they could be for).
constexpr int kMaxBlocksBeforeOpenAnswer = 64;
// Blocks for the application that any synchronous wait (a channel open or close) may queue; past
// them it reads nothing more and its window runs out. With blocks of at most 64 KB it holds at
// most 16 MB however long a peer floods.
constexpr int kMaxBlocksQueuedInWait = 256;

// Every write of the back end's blocks passes here. A test seam may be installed that answers
// a write's result instead of writing (-2 the peer gone, a positive error number; 0 lets the
// write happen), so that tests and fuzzing can make a write fail at a chosen point.
using WriteFaultProc = int (*)(ConnPtr conn, const char* block, int len);
WriteFaultProc SetWriteFault(WriteFaultProc proc);
int WriteBlock(int sd, const char* block, int len, unsigned long* sent, ConnPtr conn);
// Whether a host thread is finishing a direct-sent block on conn's socket, which nothing else may
// then write to (called under the direct-send lock).
bool DirectBlockOpen(const ConnPtr conn);
bool DirectBlockOpenOn(DTDWORD ConnID);

// --- Channels and supervision ---------------------------------------------------------------
// A request block of the caller's own: the builders' block is shared, and host code at a line, or
// the passes a synchronous write runs (which answer the peer's control blocks), build others there.
struct OwnBlock {
    char data[OSP_PDU_BUFFER_LEN];
    DTDWORD len = 0;
    // The copy of a block just built; null when there is none.
    char* Take(const void* built, DTDWORD n) {
        if (built == nullptr || n <= 0 || n > static_cast<DTDWORD>(sizeof data)) return nullptr;
        std::memcpy(data, built, static_cast<size_t>(n));
        len = n;
        return data;
    }
};
// A channel request about to be sent on the socket: its serial, or 0 when the socket has no room
// for one more unanswered request (nothing may then be sent).
unsigned long BeginRequest(OSPTCPConnDesc* sock, DTUDWORD AnswerID, DTUWORD Channel);
// Whether a close of that channel is waiting for its answer on the socket.
bool CloseUnderway(const OSPTCPConnDesc* sock, DTUWORD Channel);
// Whether the request's answer has come.
bool RequestAnswered(const OSPTCPConnDesc* sock, unsigned long Serial);
// The end of a request's wait: true with its answer when it came (its slot freed); else the
// request is given up, and its answer is dealt with when it comes (a late open's channel closed).
bool EndRequest(OSPTCPConnDesc* sock, unsigned long Serial, OSPTCPRequestRec* answer);
// What a block read on a socket was to its channel requests.
enum class AnswerTaken { None, ForAWait, Late, Gone };
// A block that answers a request of the socket goes to that request: ForAWait while its wait runs,
// Late when it was given up (dealt with here); None when it answers none; Gone when the lines of
// its reading closed the socket.
AnswerTaken TakeChannelAnswer(ProtPtr Prot, ConnPtr Conn, char* Msg, DTDWORD LenMsg);
DTDWORD OpenChannel(ProtPtr Prot, ConnPtr Conn, void* ClientDataConn);
DTDWORD CloseChannel(ProtPtr Prot, ConnPtr Conn);
DTDWORD Alive(ProtPtr Prot, DTPtr DT);
DTDWORD AliveConn(ProtPtr Prot);
DTDWORD MangSecureSession(ProtPtr Prot, ConnPtr Conn, time_t CurrentTime);
void MangConnectionBroken(ProtPtr Prot, ConnPtr Conn, int OnlyCh);
void MangChBroken(ProtPtr Prot, ConnPtr Conn);
unsigned long Time2LTime(time_t T);
// The divisor of the alive interval: the factor when the interval is at least the factor,
// else 2 (a factor of 0 counts as 2).
long AliveDivisor(long interval);
// Supervision acts on a connection only when the clock moves on or its own state changes in a
// way that can make an alive, a probe or a break due. The steps that do so mark it due (a probe
// counted up to its threshold) or move the epoch on (a rare change that concerns every
// connection: a connection opened, a send queue flushed, a setting changed).
void MarkDue(ProtPtr Prot, ConnPtr Conn);
void NewSupervisionEpoch();
// After a completed block: the connection is due once its probe count reaches the threshold.
void CountSentBlock(ProtPtr Prot, ConnPtr Conn, OSPTCPConnDesc* sock);
// A supervision pass walks every connection only when the last completed walk was in another
// second or at another epoch: StartWalk answers whether to walk (and then forgets the marks,
// which the walk covers); EndWalk records a walk that reached the end within its second.
// Otherwise SuperviseDue checks the marked connections alone; false when the protocol went.
bool StartWalk(ProtPtr Prot, time_t now);
void EndWalk(ProtPtr Prot, time_t now, bool complete);
bool SuperviseDue(ProtPtr Prot, time_t now);

// --- Data path and compression --------------------------------------------------------------
DTDWORD Idle(ProtPtr Prot, DTPtr DT);
DTDWORD MangConn(ProtPtr Prot);
// Reads the socket's next OSP block (or more of it) into its receive buffer; every reader of
// the socket goes through here, so that bytes read ahead go to whichever reads next.
int ReadSocketBlock(ConnPtr Conn, OSPTCPConnDesc* sock);
DTDWORD QueueMsg(ProtPtr Prot, ConnPtr Conn, DTDWORD RetCode, DTUDWORD MsgWaitingID, char* Msg, DTDWORD LenMsg);
DTDWORD MangSend(ProtPtr Prot, DTPtr DT);
DTDWORD Send(ProtPtr Prot, ConnPtr Conn, SndPtr S);
DTDWORD TCPSendOSPMsg(ConnPtr Conn, char* Buffer, int Len, unsigned long* BytesSent, int Async);
// After a synchronous request's last byte: the block it held back at the head of the queue (an
// answer to the peer) goes now.
void SendHeldBack(ProtPtr Prot, ConnPtr Conn);
// A copy of an internal block queued as an urgent descriptor (status 1); null when no memory.
SndPtr QueueInternal(ConnPtr Conn, const char* Buffer, int Len);
// One idle pass of the back end, run while a synchronous exchange waits.
// The protocol's own idle slot serves, so a tunnelled back end runs its own pass.
inline DTDWORD SyncIdle(ProtPtr Prot) {
    if (Prot != nullptr && Prot->IdleProc != nullptr) return Prot->IdleProc(Prot, Prot->DT);
    return Idle(Prot, Prot != nullptr ? Prot->DT : nullptr);
}
// The head of a connection's send queue, or null.
inline SndPtr HeadSnd(ConnPtr Conn) {
    return Conn != nullptr && Conn->LSnd != nullptr ? static_cast<SndPtr>(Conn->LSnd->Data) : nullptr;
}
DTDWORD EncDecBuffer(DTDWORD TProtocol, DTDWORD ConnID, DTDWORD Encode, void** Buffer, DTDWORD* LenBuffer);
// Clears the area blocks are compressed and expanded into (kCompressRoom bytes, shared by every
// socket), which keeps the last expanded block's messages until the next block: for a message
// with a secret.
void ForgetExpandedBlock();
const unsigned char* ExpansionArea();
// The connection whose statistics the compressor updates (set before each call of an encoder).
extern ConnPtr _Conn;
time_t SECS();
char* NOW();
void ExPrint(char* Buffer, int Len);
char* HexDump(int Len, const char* Buffer);

}  // namespace osptcp

// The OSP back end with tunnels: its socket-level reads and writes go through the connection's
// tunnel procedures. The plain back end's code hands a tunnelled connection to these.
namespace ngosp {
// A raw OSP peer opens with a version-1 socket-open request of exactly this many bytes.
constexpr int kRawRequestLen = 52;
// The raw tunnel's state of one connection.
struct NGOSPTCPTunnelDesc {
    DTTunnelDataType TunnelDataType;
    unsigned long WaitNegotiation;  // server side: the first read hands over what discovery read
    unsigned long BytesSent;        // bytes of the block being written already gone out
    unsigned long TakenAt;          // when the socket last took bytes (the transport's clock)
};
void* OSPTCPCreate(ConnPtr conn);
void OSPTCPDestroy(ConnPtr conn, void* state);
void* OSPTCPSetTunnelInfo(void* info, int release);
DTDetectResult OSPTCPDetect(ConnPtr conn, char* buf, int len);
int OSPTCPConnect(ConnPtr conn, void* info, int infoLen, void* tunnelInfo);
DTIOResult OSPTCPGet(ConnPtr conn, char* buf, DTDWORD* len);
DTIOResult OSPTCPPut(ConnPtr conn, char* buf, int len, int sync);
DTDWORD InitProtocol(ProtPtr Prot);
// The wait before each read of the server's answer to a client's socket-open request (one
// second by default); tests put a clock of their own here. Answers the previous one.
using AnswerWaitProc = int (*)(int sd);
AnswerWaitProc SetAnswerWait(AnswerWaitProc proc);
DTDWORD OpenConnection(ProtPtr Prot, void* ClientDataConn);
DTDWORD Idle(ProtPtr Prot, DTPtr DT);
DTDWORD Alive(ProtPtr Prot, DTPtr DT);
DTDWORD AliveConn(ProtPtr Prot);
DTDWORD Send(ProtPtr Prot, ConnPtr Conn, SndPtr S);
DTDWORD TCPSendOSPMsg(ConnPtr Conn, char* Buffer, int Len, unsigned long* BytesSent, int Async);
DTDWORD SyncRequest(ProtPtr Prot, ConnPtr Conn, long sd, char* Msg, DTDWORD* Len, DTDWORD* NMsg, DTUDWORD ResponseID,
                    unsigned long Request = 0);
// Whether a wait for an answer that began now would have any time: false inside a pass whose
// deadline has come, where a request whose answer must be waited for is refused unsent.
bool WaitTimeLeft();
DTDetectResult ProtocolDiscovery(ProtPtr Prot, ConnPtr Conn, TunProtInfoPtr* TInfo);
int TryOpenConnection(ProtPtr Prot, ConnPtr Conn, TunProtInfoPtr Ti, OSPInfoConnPtr info, OSPSocketParamsPtr params);
DTDWORD MangConn(ProtPtr Prot);
}  // namespace ngosp

#endif

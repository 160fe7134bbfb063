// OSP over TCP with tunnels: the same OSP as the plain back end, but every socket-level read and
// write of a connection goes through a tunnel's procedures. The client tries each attached tunnel
// in turn; the server finds out which tunnel an accepted peer speaks by offering its first bytes,
// one at a time, to every attached tunnel. The raw OSP tunnel, which passes blocks unchanged, is
// brought by the back end and attached first.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../HTTPTUN/HTTPTunnel.h"
#include "../DTInternal.h"
#include "DTOSPTCPInternal.h"
#include "LVersion.h"
#include "TCPUtil.h"

namespace ngosp {

using namespace osptcp;

namespace {

char kBanner[] = LV_BANNER("LIB", "NGDTOSPTCP", 2, 2, 3, 1, "14/01/2014");

constexpr int kAnswerWaits = 11;  // one-second waits for the server's negotiation answer
AnswerWaitProc g_answerWait = WaitToRecv;

NGOSPTCPTunnelDesc* RawState(ConnPtr conn) { return static_cast<NGOSPTCPTunnelDesc*>(conn->TunnelData); }

void TakeTunnel(ConnPtr conn, DTTunnelPtr t) {
    conn->GetProc = t->GetProc;
    conn->PutProc = t->PutProc;
    conn->DestroyProc = t->DestroyProc;
}

void DropTunnelState(ConnPtr conn, DTTunnelPtr t) {
    if (t->DestroyProc != nullptr && conn->TunnelData != nullptr) t->DestroyProc(conn, conn->TunnelData);
    conn->TunnelData = nullptr;
}

// What one pass of the transport may spend waiting for peers. A synchronous write (a channel's
// open or close request) waits for its socket, and a channel negotiation for its answer, running
// the pump meanwhile. Outside a pass (a host's own call between passes) each has the whole wait of
// its own. Within one pass, with everything it runs (its own nested passes, host code at its
// lines), every such wait ends at one deadline: one negotiation time-out after the pass's first
// synchronous write or answer wait. The pass so costs one time-out however many peers are slow,
// and the peers' waits overlap: a socket that stalls for less than the time-out drains in the
// nested passes while another waits, and is found writable when its turn comes. At the deadline
// a write that could not go keeps its socket when the socket took bytes within the last
// time-out: its request is queued behind what waits, to go as the socket drains (the late answer
// is only traced), as the plain back end does for a socket without room. A socket that took
// nothing for longer than a time-out breaks, as at the end of its own wait. The pass is the
// transport's outermost idle pass, or a supervision walk the host runs on its own; the pump alone
// runs them.
struct PassWaits {
    int walks = 0;        // supervision walks in progress outside an idle pass
    time_t deadline = 0;  // end of this pass's waits; 0 while none began
};
PassWaits g_passWaits;

bool InPass() { return (DT != nullptr && DT->DTStackIdleCount > 0) || g_passWaits.walks > 0; }

time_t NegotiationTimeOut() { return static_cast<time_t>(NegotiationSeconds()); }

// A supervision walk: one that no pass runs already begins a pass.
class SupervisionWalk {
public:
    SupervisionWalk() {
        if (g_passWaits.walks == 0 && (DT == nullptr || DT->DTStackIdleCount <= 1)) g_passWaits.deadline = 0;
        ++g_passWaits.walks;
    }
    ~SupervisionWalk() { --g_passWaits.walks; }
    SupervisionWalk(const SupervisionWalk&) = delete;
    SupervisionWalk& operator=(const SupervisionWalk&) = delete;
};

// The end of a wait that begins now and would last `own` seconds by itself: in a pass, the pass's
// deadline, set by its first wait.
time_t WaitEnd(time_t own) {
    const time_t now = SECS();
    if (!InPass()) return now + own;
    if (g_passWaits.deadline == 0) g_passWaits.deadline = now + NegotiationTimeOut();
    return g_passWaits.deadline;
}

// A broken tunnel on an open connection: reported once, the connection closed.
// Whether the protocol is still loaded: a hook run by a step may have ended the transport.
bool ProtocolStays(ProtPtr Prot, DTDWORD TProtocol) { return DTGetProt(TProtocol, nullptr) == Prot; }

// Whether the record held is still the connection with this identifier. A step that can run a
// hook or send (and so break the socket) may have closed it or let it be freed: the record is
// touched again only when this holds.
bool StillHeld(ProtPtr Prot, DTDWORD TProtocol, DTDWORD ConnID, ConnPtr held) {
    return qvdt::Held(Prot, TProtocol, held, ConnID) != nullptr;
}

// The lines run host code, which may close the connection or the protocol: the break is
// reported only of a connection still held.
void Broken(ProtPtr Prot, ConnPtr Conn) {
    const DTDWORD tp = Prot->TProtocol, id = Conn->ConnID;
    DTDebg(10, "OSPTCP: QueueMsg socket broken Detect ConnID=%ld", static_cast<long>(id));
    DTFC(0, tp, id, "----:(socket broken detect)");
    if (StillHeld(Prot, tp, id, Conn)) MangConnectionBroken(Prot, Conn, 0);
}

// The socket data of a connection still held and not broken, else null.
OSPTCPConnDesc* StillOpen(ProtPtr Prot, DTDWORD TProtocol, DTDWORD ConnID, ConnPtr held) {
    if (!StillHeld(Prot, TProtocol, ConnID, held) || held->Status == DT_CONN_BROKEN) return nullptr;
    return SocketData(held);
}

DTTunnel g_raw;
ProtRec g_table;

DTDWORD RecvCapacity(ConnPtr conn) {
    OSPTCPConnDesc* sock = SocketData(conn);
    if (sock != nullptr) return static_cast<DTDWORD>(sock->RCVBuffSize);
    ProtPtr p = conn != nullptr ? DTGetProt(conn->TProtocol, nullptr) : nullptr;
    return p != nullptr ? static_cast<DTDWORD>(p->RCVMaxSize) : 0;
}

void FillRawTunnel() {
    g_raw = DTTunnel{};
    g_raw.TunnelID = 0;
    g_raw.DestroyProc = OSPTCPDestroy;
    g_raw.CreateProc = OSPTCPCreate;
    g_raw.SetTunnelInfoProc = OSPTCPSetTunnelInfo;
    g_raw.DetectProc = OSPTCPDetect;
    g_raw.ConnectProc = OSPTCPConnect;
    g_raw.GetProc = OSPTCPGet;
    g_raw.PutProc = OSPTCPPut;
}

}  // namespace

AnswerWaitProc SetAnswerWait(AnswerWaitProc proc) {
    const AnswerWaitProc old = g_answerWait;
    g_answerWait = proc != nullptr ? proc : WaitToRecv;
    return old;
}

// --- Raw OSP tunnel -------------------------------------------------------------------------

void* OSPTCPCreate(ConnPtr conn) {
    auto* s = static_cast<NGOSPTCPTunnelDesc*>(std::calloc(1, sizeof(NGOSPTCPTunnelDesc)));
    if (s == nullptr) return nullptr;
    s->TunnelDataType = TunnelData_OSP;
    s->WaitNegotiation = conn != nullptr && conn->Type == DT_SERVER_SIDE ? 1 : 0;
    return s;
}

void OSPTCPDestroy(ConnPtr, void* state) { std::free(state); }

void* OSPTCPSetTunnelInfo(void*, int) { return nullptr; }

DTDetectResult OSPTCPDetect(ConnPtr conn, char* buf, int len) {
    if (len < kRawRequestLen) return DTDetectMaybe;
    if (len > kRawRequestLen) return DTDetectNO;
    OSPTCPConnDesc* sock = SocketData(conn);
    OSPSocketParamsRec SP{};
    unsigned long key = 0;
    const int notSame = sock == nullptr || sock->SameHost == 0 ? 1 : 0;
    if (DTGetOSPParamNegotiationReq(&SP, &key, buf, kRawRequestLen, notSame) != 0) return DTDetectNO;
    DTDebg(5, "OSPTCP: OSPTCP Detected");
    return DTDetectYes;
}

int OSPTCPConnect(ConnPtr conn, void* info, int, void*) {
    OSPTCPConnDesc* sock = SocketData(conn);
    auto* i = static_cast<OSPInfoConnPtr>(info);
    ProtPtr prot = conn != nullptr ? DTGetProt(conn->TProtocol, nullptr) : nullptr;
    if (sock == nullptr || i == nullptr || prot == nullptr) return -1;
    sock->InternalLink = i->InternalLink;
    sock->sd = MakeConnection(sock->InternalLink != 0 ? DT_DOMAIN_LOCAL : DT_DOMAIN_TCP, i->Host,
                              static_cast<int>(i->remotePort), static_cast<int>(prot->RCVMaxSize), conn->Host);
    if (sock->sd < 0) return -1;
    conn->SocketID = sock->sd;
    return 0;
}

DTIOResult OSPTCPGet(ConnPtr conn, char*, DTDWORD*) {
    OSPTCPConnDesc* sock = SocketData(conn);
    NGOSPTCPTunnelDesc* st = RawState(conn);
    if (sock == nullptr) return DTIOBroken;
    if (st != nullptr && st->WaitNegotiation != 0) {
        st->WaitNegotiation = 0;  // discovery already read the request
        return DTIODone;
    }
    // A partial header past its time is read all the same: the reader ends it.
    if (ReadyToRecv(static_cast<int>(sock->sd)) == 0 && !qvtcp::BlockHeaderOverdue(sock->Step, sock->LenMsg))
        return DTIOPending;
    const int r = osptcp::ReadSocketBlock(conn, sock);
    if (r == 0) return DTIODone;
    return r == -2 ? DTIOBroken : DTIOPending;
}

DTIOResult OSPTCPPut(ConnPtr conn, char* buf, int len, int sync) {
    OSPTCPConnDesc* sock = SocketData(conn);
    NGOSPTCPTunnelDesc* st = RawState(conn);
    if (sock == nullptr || st == nullptr) return DTIOBroken;
    for (;;) {
        const unsigned long before = st->BytesSent;
        const int r = SendOSPMsg(static_cast<int>(sock->sd), buf, len, &st->BytesSent, conn);
        DTIOResult res;
        if (r == 0) {
            if (st->BytesSent != before) st->TakenAt = DTTime();
            res = st->BytesSent >= static_cast<unsigned long>(len) ? DTIODone : DTIOPending;
            if (res == DTIODone) st->BytesSent = 0;
        } else if (r == -1 || r == -3) {
            res = DTIOPending;
        } else {
            return DTIOBroken;
        }
        if (res != DTIOPending || sync == 0 || WaitToSend(static_cast<int>(sock->sd)) == 0) return res;
    }
}

// --- Protocol operations --------------------------------------------------------------------

DTDWORD InitProtocol(ProtPtr Prot) {
    // The lines run host code, which may shut the protocol down and unload it: after the first,
    // the protocol is named by its number only.
    const DTDWORD tp = Prot->TProtocol;
    const DTDWORD rc = osptcp::InitProtocol(Prot);
    if (rc == 0 && ProtocolStays(Prot, tp)) {
        FillRawTunnel();
        DTLoadTunnel(&g_raw);
        DTUseTunnel(tp, 0);
        qvdt::http::SetRecvCapacity(RecvCapacity);
    }
    return rc;
}

int TryOpenConnection(ProtPtr Prot, ConnPtr Conn, TunProtInfoPtr Ti, OSPInfoConnPtr info, OSPSocketParamsPtr params) {
    if (Conn == nullptr || Ti == nullptr || Ti->Tunn == nullptr) return -1;
    DTTunnelPtr t = Ti->Tunn;
    auto* pd = static_cast<OSPTCPProtDesc*>(Prot->PPD);
    if (Conn->TunnelData == nullptr && t->CreateProc != nullptr) Conn->TunnelData = t->CreateProc(Conn);
    int rc = -1;
    OSPTCPConnDesc* sock = SocketData(Conn);
    if (t->ConnectProc != nullptr && t->ConnectProc(Conn, info, static_cast<int>(sizeof(OSPInfoConnDesc)), Ti->Info) == 0) {
        if (Config().NextApplKey != 0) {
            pd->ApplKey = Config().NextApplKey;
            Config().NextApplKey = 0;
        }
        DTDWORD len = 0;
        auto* req = static_cast<char*>(DTMakeOSPParamNegotiationReq(params, static_cast<DTUDWORD>(pd->ApplKey), &len));
        DTIOResult put = DTIOBroken;
        const DTDWORD TP = Prot->TProtocol, ID = Conn->ConnID;
        if (req != nullptr && t->PutProc != nullptr) {
            while ((put = t->PutProc(Conn, req, static_cast<int>(len), 1)) == DTIOPending) {
                DTIdle();
                // The idle pass runs the host's hooks, which may end the transport.
                if (!StillHeld(Prot, TP, ID, Conn)) return -1;
            }
        }
        if (put == DTIODone && t->GetProc != nullptr) {
            // Each read's trace lines run host code, which may end the transport.
            auto held = [&] { return StillHeld(Prot, TP, ID, Conn) && (sock = SocketData(Conn)) != nullptr; };
            if (!held()) return -1;
            DTIOResult got = t->GetProc(Conn, sock->RCVBuff, &sock->LenMsg);
            if (!held()) return -1;
            for (int waits = 0; got == DTIOPending && waits < kAnswerWaits; ++waits) {
                g_answerWait(static_cast<int>(sock->sd));
                got = t->GetProc(Conn, sock->RCVBuff, &sock->LenMsg);
                if (!held()) return -1;
            }
            if (got == DTIODone) rc = static_cast<int>(DTGetOSPParamNegotiationRes(params, &pd->ApplKey, sock->RCVBuff, sock->LenMsg));
        }
    }
    if (rc != 0) DropTunnelState(Conn, t);
    return rc;
}

DTDWORD OpenConnection(ProtPtr Prot, void* ClientDataConn) {
    auto* info = static_cast<OSPInfoConnPtr>(ClientDataConn);
    auto* pd = Prot != nullptr ? static_cast<OSPTCPProtDesc*>(Prot->PPD) : nullptr;
    if (info == nullptr || pd == nullptr) return -1;
    ConnPtr c = nullptr;
    TunProtInfoPtr used = nullptr;
    OSPSocketParamsRec params{};
    for (DTLPtr e = Prot->LTunnelInfo; e != nullptr && used == nullptr; e = e->NextList) {
        c = OSPAllocConnection(Prot, Prot->RCVMaxSize, c, DT_CLIENT_SIDE);
        if (c == nullptr) return -1;
        c->Status = DT_CONN_NEGOTIATE;
        c->ConnID = DTMakeUnusedConnID(Prot->TProtocol);
        params = info->OSPP;
        auto* ti = static_cast<TunProtInfoPtr>(e->Data);
        const DTDWORD TP = Prot->TProtocol, ID = c->ConnID;
        if (TryOpenConnection(Prot, c, ti, info, &params) == 0) used = ti;
        if (!StillHeld(Prot, TP, ID, c)) return -1;  // the transport ended while the attempt waited
        // A failed attempt leaves no socket behind for the next tunnel.
        OSPTCPConnDesc* sock = SocketData(c);
        if (used == nullptr && sock != nullptr && sock->sd >= 0) {
            if (c->SocketID == sock->sd) KillSocket(static_cast<int>(sock->sd));
            sock->sd = -1;
            c->SocketID = -1;
        }
    }
    if (used == nullptr) {
        DTDebg(1, "OSPTCP: OpenParamNegotiation ERROR=%d", -1);
        if (c != nullptr) CloseConnection(Prot, c);
        return -1;
    }
    DTAttachConnStats(Prot, c);
    if (!AdoptNegotiated(Prot, c, params, pd->ApplKey)) {
        // The socket and the tunnel's state go as they would from an open connection.
        TakeTunnel(c, used->Tunn);
        CloseConnection(Prot, c);
        pd->ApplKey = 0;
        return -1;
    }
    pd->ApplKey = 0;
    TakeTunnel(c, used->Tunn);
    if (c->TunnelData == nullptr && used->Tunn->CreateProc != nullptr) c->TunnelData = used->Tunn->CreateProc(c);
    DTFC(0, Prot->TProtocol, c->ConnID, "XXXX:SOCKET CONNECT TO < %s %ld > COMPRESSION < %d >", info->Host,
         static_cast<long>(info->remotePort), info->OSPP.MultiPlexed == 0xAA ? 1 : 0);
    return 0;
}

DTDetectResult ProtocolDiscovery(ProtPtr Prot, ConnPtr Conn, TunProtInfoPtr* TInfo) {
    if (Prot->LTunnelInfo == nullptr || SocketData(Conn) == nullptr) return DTDetectDESTROY;
    const DTDWORD tp = Prot->TProtocol, id = Conn->ConnID;
    DTDebg(4, "NGOSP: DISCOVERING PROTOCOL...");
    // The line runs host code, which may have closed the connection or the protocol.
    OSPTCPConnDesc* sock = StillOpen(Prot, tp, id, Conn);
    if (sock == nullptr) return DTDetectMaybe;
    while (ReadyToRecv(static_cast<int>(sock->sd)) != 0) {
        // Room for one more byte and the terminating NUL a textual detector may add.
        if (static_cast<DTUDWORD>(sock->LenMsg) + 1 >= sock->RCVBuffSize) return DTDetectDESTROY;
        const ssize_t n = recv(static_cast<int>(sock->sd), sock->RCVBuff + sock->LenMsg, 1, 0);
        if (n != 1) return DTDetectDESTROY;
        ++sock->LenMsg;
        int tried = 0, refused = 0;
        for (DTLPtr e = Prot->LTunnelInfo; e != nullptr; e = e->NextList) {
            auto* ti = static_cast<TunProtInfoPtr>(e->Data);
            if (ti == nullptr || ti->Tunn == nullptr || ti->Tunn->DetectProc == nullptr) continue;
            ++tried;
            const DTDetectResult d = ti->Tunn->DetectProc(Conn, sock->RCVBuff, static_cast<int>(sock->LenMsg));
            // A tunnel's detection writes lines, whose host code may have closed the connection or
            // the protocol: then nothing more is read or offered, nor any state made for it.
            if ((sock = StillOpen(Prot, tp, id, Conn)) == nullptr) return DTDetectMaybe;
            if (d == DTDetectDESTROY) {
                DTDebg(4, "NGOSP: DISCOVERING RETURN DTDetectDESTROY");
                return DTDetectDESTROY;
            }
            if (d == DTDetectNO) {
                ++refused;
            } else if (d == DTDetectYes) {
                if (TInfo != nullptr) *TInfo = ti;
                TakeTunnel(Conn, ti->Tunn);
                void* state = ti->Tunn->CreateProc != nullptr ? ti->Tunn->CreateProc(Conn) : nullptr;
                // So may the state's making: a close there released a state the connection held.
                if (StillOpen(Prot, tp, id, Conn) == nullptr) return DTDetectMaybe;
                Conn->TunnelData = state;
                DTDebg(4, "NGOSP: DISCOVERING RETURN DTDetectYes");
                return DTDetectYes;
            }
        }
        if (tried == refused) {
            DTDebg(4, "NGOSP: DISCOVERING RETURN DTDetectDESTROY");
            return DTDetectDESTROY;
        }
    }
    return DTDetectMaybe;
}

DTDWORD MangConn(ProtPtr Prot) {
    if (Prot == nullptr || Prot->PPD == nullptr) return -1;
    const DTDWORD TP = Prot->TProtocol;
    bool ended = false;
    // After a step that can run a hook or break the socket: whether the pass may go on with this
    // connection; the pass ends when the connection broke or went, and with -1 when the protocol did.
    auto goOn = [&](ConnPtr c, DTDWORD id) {
        if (!ProtocolStays(Prot, TP)) {
            ended = true;
            return false;
        }
        return StillOpen(Prot, TP, id, c) != nullptr;
    };
    ForEachConn(Prot, [&](ConnPtr c) {
        OSPTCPConnDesc* sock = SocketData(c);
        if (c->Multiplexed != 0 || sock == nullptr) return true;
        const DTDWORD id = c->ConnID;
        if (c->Status == DT_CONN_LISTEN) {
            if (ConnPtr a = AcceptSocket(Prot, c)) {
                SocketData(a)->WaitDetection = 1;
                DTDebg(0, "OSPTCP: Attesa Parametri Negoziazione");
            }
            return true;
        }
        if (c->Status == DT_CONN_NEGOTIATE) {
            // A peer that never gets through discovery and negotiation would hold the socket; one
            // given up past the bound of those negotiating goes at once.
            if ((sock->WaitDetection != 0 || sock->WaitNegotiation != 0) &&
                (sock->NegotiationExpired != 0 ||
                 SECS() - sock->LastRecvTime >= 4 * static_cast<time_t>(NegotiationSeconds()))) {
                DTDebg(10, "OSPTCP: Parametri Negoziazione TIMEOUT ConnID=%ld", static_cast<long>(id));
                if (goOn(c, id)) CloseConnection(Prot, c);
                return false;
            }
            if (sock->WaitDetection != 0) {
                const DTDetectResult d = ProtocolDiscovery(Prot, c, nullptr);
                // Its lines run host code, which may have closed the connection or the protocol.
                if (!goOn(c, id)) return false;
                sock = SocketData(c);
                if (d == DTDetectDESTROY) {
                    CloseConnection(Prot, c);
                    return false;
                }
                if (d != DTDetectYes) return true;
                sock->WaitDetection = 0;
                sock->WaitNegotiation = 1;
            }
            if (sock->WaitNegotiation != 0) {
                const DTIOResult r = c->GetProc != nullptr ? c->GetProc(c, sock->RCVBuff, &sock->LenMsg) : DTIOBroken;
                // The read's trace lines ran host code.
                if (!goOn(c, id) || SocketData(c) != sock) return false;
                if (r == DTIOBroken) {
                    CloseConnection(Prot, c);
                    return false;
                }
                if (r != DTIODone) return true;
                // The answer reports the connection established to the host, whose hook may
                // refuse the peer there and then: what is left is looked up again.
                if (!AnswerNegotiation(Prot, c) || !goOn(c, id)) return false;
                sock = SocketData(c);
            }
            sock->LastRecvTime = sock->LastSendTime = SECS();
            sock->ProbeNumMsg = 0;
            c->Status = DT_CONN_OPEN;
            MarkDue(Prot, c);  // supervised from now on
            return true;
        }
        if (c->Status == DT_CONN_OPEN && sock->SyncQueueMsg == 0 && c->GetProc != nullptr) {
            const DTIOResult r = c->GetProc(c, sock->RCVBuff, &sock->LenMsg);
            // The read's trace lines ran host code.
            if (!goOn(c, id) || SocketData(c) != sock) return false;
            if (r == DTIOBroken) {
                Broken(Prot, c);
                return goOn(c, id);
            }
            if (r == DTIODone) {
                sock->LastRecvTime = SECS();
                // Control blocks are answered at once, and an answer that fails breaks the socket.
                QueueMsg(Prot, c, 0, 0, sock->RCVBuff, sock->LenMsg);
                return goOn(c, id);
            }
        }
        return true;
    });
    return ended ? -1 : 0;
}

DTDWORD Idle(ProtPtr Prot, DTPtr DT) {
    const DTDWORD rc = MangConn(Prot);
    return rc != 0 ? rc : MangSend(Prot, DT);
}

DTDWORD AliveConn(ProtPtr Prot) {
    if (Prot == nullptr) return -1;
    const DTDWORD TP = Prot->TProtocol;
    const time_t now = SECS();
    if (!StartWalk(Prot, now)) return SuperviseDue(Prot, now) ? 0 : -1;
    bool ended = false, stopped = false;
    ForEachConn(Prot, [&](ConnPtr c) {
        const bool socket = c->Multiplexed == 0 && SocketData(c) != nullptr;
        const DTDWORD id = c->ConnID;
        // An alive or a probe that breaks the socket runs the host's broken hook.
        MangSecureSession(Prot, c, now);
        if (!ProtocolStays(Prot, TP)) {
            ended = true;
            return false;
        }
        if (!socket || StillOpen(Prot, TP, id, c) != nullptr) return true;
        stopped = true;
        return false;
    });
    if (!ended) EndWalk(Prot, now, !stopped);
    return ended ? -1 : 0;
}

DTDWORD Alive(ProtPtr Prot, DTPtr) {
    // The supervision walk comes first in each idle pass: the pass's waits start afresh there.
    const SupervisionWalk walk;
    return AliveConn(Prot);
}

DTDWORD Send(ProtPtr Prot, ConnPtr Conn, SndPtr S) {
    OSPTCPConnDesc* sock = SocketData(Conn);
    if (Prot == nullptr || sock == nullptr || S == nullptr || Conn->PutProc == nullptr) {
        if (S != nullptr) S->Status = 3;
        return -1;
    }
    // A synchronous request the tunnel holds part of owns the stream until its last byte.
    if (sock->SyncWriting != 0) return -1;
    if (S->Status == 1 && PrepareBlock(Prot, Conn, S) == Prepared::Gone) return -2;
    const DTDWORD tp = Prot->TProtocol, id = Conn->ConnID;
    const DTIOResult r = Conn->PutProc(Conn, static_cast<char*>(S->Data), static_cast<int>(S->DataLen), 0);
    // The tunnel's put writes lines (a time-out, an error, a block it drops), which run host code
    // that may flush the queue, close the connection or the protocol: the block and the socket
    // are used again only while they are still there.
    if (!StillHeld(Prot, tp, id, Conn) || (HeadSnd(Conn) != S && qvdt::ElemOf(Conn->LSnd, S) == nullptr))
        return -2;
    sock = SocketData(Conn);
    if (r == DTIOBroken || sock == nullptr) {
        // The lines run host code, which may flush the queue, close the connection or the protocol.
        S->Status = 3;
        DTDebg(10, "OSPTCP: Send socket broken Detect ConnID=%ld", static_cast<long>(id));
        DTFC(0, tp, id, "----:(send socket broken detect)");
        if (StillHeld(Prot, tp, id, Conn)) MangConnectionBroken(Prot, Conn, 0);
        return -2;
    }
    if (r == DTIODone) {
        sock->LastSendTime = SECS();
        CountSentBlock(Prot, Conn, sock);
        S->Status = 3;
        DTDebg(3, "OSPTCP: Send Len %ld", static_cast<long>(S->DataLen));
        return 0;
    }
    if (S->Status == 1) S->Status = 2;
    return -1;
}

namespace {
// When the tunnel of a connection last had bytes taken by its peer (the transport's clock; through
// the HTTP tunnel also as a finished body's tail leaves the kernel), and whether a block is partly
// written there, so that the tunnel's next write goes on with it.
struct Taken {
    time_t at = 0;
    bool partly = false;
};
Taken TakenOf(ConnPtr Conn) {
    const auto* tag = static_cast<const DTTunnelDataType*>(Conn->TunnelData);
    if (tag == nullptr) return {};
    if (*tag == TunnelData_OSP) {
        const NGOSPTCPTunnelDesc* st = RawState(Conn);
        return {static_cast<time_t>(st->TakenAt), st->BytesSent != 0};
    }
    if (*tag == TunnelData_HTTP) return {static_cast<time_t>(qvdt::http::LastTaken(Conn)), qvdt::http::RecordUnderway(Conn)};
    return {};
}

// A synchronous write that found the pass's deadline come. Its socket took bytes within the last
// negotiation time-out: the request is queued behind what waits (at the head when the tunnel holds
// part of it already, so that the rest follows), and the write counts as made. Else the socket
// breaks, with its channels, as at the end of a wait that ran out; `waited` tells which line.
DTDWORD PassDeadlineCame(ProtPtr Prot, ConnPtr Conn, char* Buffer, int Len, bool waited) {
    const DTDWORD TP = Conn->TProtocol, ID = Conn->ConnID;
    const Taken taken = TakenOf(Conn);
    if (SECS() - taken.at <= NegotiationTimeOut()) {
        SndPtr s = QueueInternal(Conn, Buffer, Len);
        if (s != nullptr) {
            // Partly written only when the part is this request's: behind a block partly
            // written (the head that could not drain) it is queued whole, after that block.
            if (taken.partly && HeadSnd(Conn) == s) s->Status = 2;
            DTDebg(1, "OSPTCP: Internal Send ConnID=%ld not written by the end of this pass's wait: queued behind what waits",
                   static_cast<long>(ID));
            DTFC(0, TP, ID, "----:(Internal Send pending to send=%ld: queued behind what waits)", static_cast<long>(Len));
            return 0;
        }
    }
    if (waited) {
        // The tunnel took nothing more within the wait: its peer stopped reading, or fetches no
        // further response. Every later synchronous send on the socket (the close of each of its
        // channels) would wait as long: it breaks now, and its channels with it.
        DTFC(0, TP, ID, "----:(Internal Send pending to send=%ld error=%d)", static_cast<long>(Len), -1);
    } else {
        DTDebg(1, "OSPTCP: Internal Send ConnID=%ld not written at once; this pass already waited for another peer: socket broken",
               static_cast<long>(ID));
        DTFC(0, TP, ID, "----:(Internal Send pending to send=%ld: the pass already waited for another socket)",
             static_cast<long>(Len));
    }
    // The lines run host code, which may close the connection or the protocol.
    if (StillHeld(Prot, TP, ID, Conn)) MangConnectionBroken(Prot, Conn, 0);
    return -1;
}
}  // namespace

DTDWORD TCPSendOSPMsg(ConnPtr Conn, char* Buffer, int Len, unsigned long* BytesSent, int Async) {
    if (Conn != nullptr && Conn->Multiplexed != 0) Conn = Conn->ParentConn;
    if (SocketData(Conn) == nullptr || Buffer == nullptr || Len <= 0 || Conn->PutProc == nullptr) return -1;
    ProtPtr Prot = DTGetProt(Conn->TProtocol, nullptr);
    if (Async != 0) {
        SndPtr s = QueueInternal(Conn, Buffer, Len);
        if (s == nullptr) return -1;
        if (HeadSnd(Conn) != s) {
            DTFC(5, Conn->TProtocol, Conn->ConnID, "----:(internal send asincrona differita)");
            return 0;
        }
        const DTDWORD TP = Conn->TProtocol, ID = Conn->ConnID;
        // The send's line runs host code, which may flush the queue: its result tells what became of the block.
        if (const DTDWORD sent = Send(Prot, Conn, s); sent != -2)
            DTFC(5, TP, ID, sent == 0 ? "----:(internal send asincrona immediata)" : "----:(internal send asincrona pending)");
        return 0;
    }
    // Host code in the passes of another request's write on this socket: the tunnel may hold part
    // of that request, and this one could only go in the middle of it.
    if (SocketData(Conn)->SyncWriting != 0) return -1;
    const DTDWORD TP = Conn->TProtocol, ID = Conn->ConnID;
    const time_t T = NegotiationTimeOut();
    const bool pass = InPass();
    // Whether this write waited at all: in a pass whose deadline had come, it only tries.
    bool waited = false;
    time_t end = 0;
    SndPtr head = HeadSnd(Conn);
    if (head != nullptr && head->Status == 2) end = WaitEnd(T);
    while (head != nullptr && head->Status == 2) {
        const DTDWORD sent = Send(Prot, Conn, head);
        // The send's line and the idle pass run host code.
        if (sent == -2 || StillOpen(Prot, TP, ID, Conn) == nullptr) return -1;
        if (sent == 0 || SECS() >= end) break;
        waited = true;
        qvdt::http::WriteWait(static_cast<int>(Conn->SocketID));
        SyncIdle(Prot);
        if (StillOpen(Prot, TP, ID, Conn) == nullptr) return -1;
        head = HeadSnd(Conn);
    }
    head = HeadSnd(Conn);
    if (head != nullptr && head->Status == 2) {
        if (pass) return PassDeadlineCame(Prot, Conn, Buffer, Len, waited);
        // As PassDeadlineCame's break, for a host's own write.
        DTFC(0, TP, ID, "----:(Internal Send pending to send=%ld error=%d)", static_cast<long>(Len), -1);
        // The line runs host code, which may close the connection or the protocol.
        if (StillHeld(Prot, TP, ID, Conn)) MangConnectionBroken(Prot, Conn, 0);
        return -1;
    }
    Conn->StopDestroy = 1;
    DTIOResult r = DTIOPending;
    bool heldBack = false;  // the passes ran while the tunnel may have held part of the request
    end = WaitEnd(4 * T);
    while (Conn->PutProc != nullptr) {
        // Past the end the write tries once, without the tunnel's own wait for room.
        const bool wait = SECS() < end;
        r = Conn->PutProc(Conn, Buffer, Len, wait ? 1 : 0);
        if (r != DTIOPending && r != DTIORetry) break;
        if (!wait) break;
        waited = true;
        // The tunnel may hold part of the request: what the passes would send (the answers to
        // the peer's control blocks) waits behind it.
        SocketData(Conn)->SyncWriting = 1;
        heldBack = true;
        SyncIdle(Prot);
        if (StillOpen(Prot, TP, ID, Conn) == nullptr) break;
    }
    if (!StillHeld(Prot, TP, ID, Conn)) return -1;
    if (OSPTCPConnDesc* sock = SocketData(Conn)) sock->SyncWriting = 0;
    Conn->StopDestroy = 0;
    if (pass && (r == DTIOPending || r == DTIORetry) && SocketData(Conn) != nullptr)
        return PassDeadlineCame(Prot, Conn, Buffer, Len, waited);
    DTDebg(3, "OSPTCP: Send Len %d (internal send) RetCode=%d", Len, static_cast<int>(r));
    if (!StillHeld(Prot, TP, ID, Conn)) return -1;
    if (r == DTIODone) {
        if (BytesSent != nullptr) *BytesSent = static_cast<unsigned long>(Len);
        if (Conn->Stat != nullptr) Conn->Stat->NumBytesApplSent += static_cast<DTUDWORD>(Len);
        if (heldBack) SendHeldBack(Prot, Conn);
        return 0;
    }
    if (SocketData(Conn) != nullptr) MangConnectionBroken(Prot, Conn, 0);
    return r == DTIOBroken ? -2 : -1;
}

namespace {
// The wait before each read of an awaited answer: up to a second, until the socket or anything
// else the pass serves can go on. Through the HTTP tunnel the answer comes in a POST of its own: a
// new connection on a listener, then its head in discovery, then its body on the tunnel's reading
// leg. Other peers' sockets are served by the passes the wait runs between its reads: each socket
// the pass would read (listeners, sockets in discovery or negotiation, open sockets and every
// tunnel's reading leg) wakes the wait when readable, and each with blocks queued when writable,
// so that no peer's next step waits for the rest of the second. A socket may stay readable or
// writable with nothing the pass takes or gives (the tunnel's leg holding what is not an answer, a
// listener whose accept fails): after a wake whose read found no whole block (`idle`), when just
// what was ready at that wake is ready again, the pass left it: the wait pauses a moment before
// it waits on it again, so that it never spins. The answer is the wait was woken.
bool AnswerWait(ProtPtr Prot, ConnPtr Conn, long sd, bool idle) {
    constexpr int kPauseMs = 20;
    // The pump's thread alone waits here, and never inside a wait: the sets are kept between waits.
    thread_local std::vector<pollfd> fds;
    thread_local std::vector<pollfd> lastReady;  // what the last wake found ready
    fds.clear();
    auto watch = [&](long fd, short events) {
        if (fd >= 0) fds.push_back(pollfd{static_cast<int>(fd), events, 0});
    };
    watch(sd, POLLIN);
    ForEachConn(Prot, [&](ConnPtr c) {
        const OSPTCPConnDesc* sock = c->Multiplexed == 0 ? SocketData(c) : nullptr;
        if (sock == nullptr) return true;
        const auto* tag = static_cast<const DTTunnelDataType*>(c->TunnelData);
        int reads = static_cast<int>(sock->sd), writes = reads;
        if (tag != nullptr && *tag == TunnelData_HTTP) qvdt::http::LegSockets(c, &reads, &writes);
        switch (c->Status) {
        case DT_CONN_LISTEN:
            watch(sock->sd, POLLIN);
            break;
        case DT_CONN_NEGOTIATE:
            watch(sock->WaitDetection != 0 ? static_cast<int>(sock->sd) : reads, POLLIN);
            break;
        case DT_CONN_OPEN:
            // A socket waiting for an answer of its own is read by that wait alone.
            if (sock->SyncQueueMsg == 0 || c == Conn) watch(reads, POLLIN);
            break;
        default:
            return true;
        }
        if (c->LSnd != nullptr) watch(writes, POLLOUT);
        return true;
    });
    pollfd* set = fds.empty() ? nullptr : fds.data();
    thread_local std::vector<pollfd> ready;
    const auto wait = [&](int timeoutMs) {
        const int n = poll(set, static_cast<nfds_t>(fds.size()), timeoutMs);
        ready.clear();
        for (const pollfd& p : fds)
            if (p.revents != 0) ready.push_back(p);
        return n;
    };
    const auto same = [](const pollfd& a, const pollfd& b) { return a.fd == b.fd && a.revents == b.revents; };
    int timeoutMs = 1000;
    if (idle && wait(0) > 0 && std::equal(ready.begin(), ready.end(), lastReady.begin(), lastReady.end(), same)) {
        poll(nullptr, 0, kPauseMs);
        timeoutMs -= kPauseMs;
    }
    const int n = wait(timeoutMs);
    lastReady.swap(ready);
    return n > 0;
}
}  // namespace

bool WaitTimeLeft() { return !InPass() || g_passWaits.deadline == 0 || SECS() < g_passWaits.deadline; }

DTDWORD SyncRequest(ProtPtr Prot, ConnPtr Conn, long sd, char* Msg, DTDWORD* Len, DTDWORD* NMsg, DTUDWORD ResponseID,
                    unsigned long Request) {
    if (Prot == nullptr || SocketData(Conn) == nullptr) return -1;
    const DTDWORD TP = Prot->TProtocol, ID = Conn->ConnID;
    // Every block read may carry a control PDU answered at once, and every idle pass runs the
    // host's hooks: either may break or close the connection, so its socket data is looked up
    // again after each, and the wait ends when it is gone.
    auto socket = [&] { return StillOpen(Prot, TP, ID, Conn); };
    // A wait that host code began inside another's passes on this socket leaves the socket as it
    // found it: the outer wait still owns its reads.
    const long ownedBefore = SocketData(Conn)->SyncQueueMsg;
    const DTUDWORD heldBefore = Conn->StopDestroy;
    // Hands the socket's reads back to whoever had them and lets the record be disposed again.
    auto finish = [&](DTDWORD result) {
        if (StillHeld(Prot, TP, ID, Conn)) {
            Conn->StopDestroy = heldBefore;
            if (OSPTCPConnDesc* s = SocketData(Conn)) s->SyncQueueMsg = ownedBefore;
        }
        return result;
    };
    // This request's own answer, which any wait may have read (a nested one in an idle pass).
    auto answered = [&] {
        OSPTCPConnDesc* sock = socket();
        if (Request == 0 || sock == nullptr || !RequestAnswered(sock, Request)) return false;
        for (const OSPTCPRequestRec& r : sock->Requests) {
            if (r.Serial != Request) continue;
            if (Len != nullptr) *Len = r.Len;
            if (NMsg != nullptr) *NMsg = r.NMsg;
        }
        return true;
    };
    Conn->StopDestroy = 1;
    SocketData(Conn)->SyncQueueMsg = 1;
    const time_t T = NegotiationTimeOut();
    const time_t begin = SECS();
    // In a pass the answers of every negotiation wait together: past the pass's deadline the
    // socket is read once more, without a wait.
    const time_t passEnd = WaitEnd(T);
    const bool pass = InPass();
    auto mayWait = [&](bool window) { return window && (!pass || SECS() < passEnd); };
    // One wait (when asked) and one read through the tunnel; -2 when the connection broke or
    // went, -1 nothing read, else QueueMsg's answer.
    bool idleWake = false;  // the last wait was woken, and its read found nothing
    auto readOnce = [&](DTUDWORD awaited, bool wait) -> DTDWORD {
        const bool woken = wait && AnswerWait(Prot, Conn, sd, idleWake);
        idleWake = false;
        OSPTCPConnDesc* sock = socket();
        if (sock == nullptr) return -2;
        const DTIOResult r = Conn->GetProc != nullptr ? Conn->GetProc(Conn, sock->RCVBuff, &sock->LenMsg) : DTIOBroken;
        // The read's trace lines ran host code.
        if (socket() != sock) return -2;
        if (r == DTIOBroken) {
            Conn->StopDestroy = 0;
            sock->SyncQueueMsg = 0;
            Broken(Prot, Conn);
            return -2;
        }
        if (r != DTIODone) {
            idleWake = woken;
            return -1;
        }
        sock->LastRecvTime = SECS();
        const DTDWORD q = QueueMsg(Prot, Conn, 0, awaited, sock->RCVBuff, sock->LenMsg);
        return socket() != nullptr ? q : -2;
    };
    if (SocketData(Conn)->Step == 1) {
        for (bool tried = false;; tried = true) {
            const bool wait = mayWait(SECS() - begin < T);
            if (!wait && tried) break;
            const DTDWORD q = readOnce(0, wait);
            if (q == -2) return finish(-1);
            if (q == 0) {
                Conn->Status = DT_CONN_OPEN;
                break;
            }
            if (!wait) break;
            SyncIdle(Prot);
            if (socket() == nullptr) return finish(-1);
        }
    }
    DTDWORD result = -1;
    time_t window = SECS();
    const time_t last = begin + 4 * T;
    // As in the socket's own wait: once it queued its bound of unrelated blocks it reads no more,
    // and its window runs out; a peer that floods instead of answering costs the host that bound.
    int queued = 0;
    for (bool tried = false;; tried = true) {
        if (answered()) {
            result = 1;
            break;
        }
        const bool open = SECS() - window < T && SECS() < last;
        const bool wait = mayWait(open);
        if (!wait && (tried || !open)) break;
        const DTDWORD q = queued < kMaxBlocksQueuedInWait ? readOnce(ResponseID, wait) : -1;
        if (q == -2) return finish(-1);
        if (q == 1 && Request != 0) {
            // An answer, taken for its request: this one's own, or another's.
            if (answered()) {
                result = 1;
                break;
            }
        } else if (q == 0) {
            window = SECS();
            Conn->Status = DT_CONN_OPEN;
            ++queued;
        } else if (q == 1) {
            OSPTCPConnDesc* sock = SocketData(Conn);
            const DTDWORD n = sock->LenMsg < 1024 ? sock->LenMsg : 1024;
            std::memcpy(Msg, sock->RCVBuff, static_cast<size_t>(n));
            if (Len != nullptr) *Len = sock->LenMsg;
            if (NMsg != nullptr) {
                DTUWORD blockLen = 0, packets = 0;
                DTUDWORD flags = 0;
                GetOSPBlockHeader(sock->RCVBuff, &blockLen, &packets, &flags);
                *NMsg = packets;
            }
            result = 1;
            break;
        }
        if (!wait) break;
        SyncIdle(Prot);
        if (socket() == nullptr) return finish(-1);
    }
    // The answer may have come in the last pass.
    return finish(result == 1 || answered() ? 1 : Request != 0 ? -1 : result);
}

}  // namespace ngosp

ProtPtr GetNGOSP(void) {
    using namespace ngosp;
    LVRegister(kBanner);
    g_table = ProtRec{};
    g_table.TProtocol = DT_PROT_OSP;
    g_table.InitProtocolProc = ngosp::InitProtocol;
    g_table.ShutDownProtocolProc = osptcp::ShutDownProtocol;
    g_table.OpenProtocolProc = osptcp::OpenProtocol;
    g_table.CloseProtocolProc = osptcp::CloseProtocol;
    g_table.EnableConnectionsProc = osptcp::EnableConnections;
    g_table.DisableConnectionsProc = osptcp::DisableConnections;
    g_table.OpenConnectionProc = ngosp::OpenConnection;
    g_table.CloseConnectionProc = osptcp::CloseConnection;
    qvdt::SetSocketDataRelease(g_table.CloseConnectionProc, qvdt::ReleaseSocketData<OSPTCPConnDesc>);
    g_table.OpenChannelProc = osptcp::OpenChannel;
    g_table.CloseChannelProc = osptcp::CloseChannel;
    g_table.IdleProc = ngosp::Idle;
    g_table.SendProc = ngosp::Send;
    g_table.AliveProc = ngosp::Alive;
    g_table.IcSendMsgProc = ngosp::TCPSendOSPMsg;
    FillRawTunnel();
    DTLoadTunnel(&g_raw);
    return &g_table;
}

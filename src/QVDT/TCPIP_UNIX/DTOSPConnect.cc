// OSP over TCP: the back end's table, its protocol operations, client connect and parameter
// negotiation, the synchronous wait for a control answer, listening, accepting and the server's
// side of the negotiation, and closing.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "../DTAlloc.h"
#include "../DTInternal.h"
#include "DTOSPTCPInternal.h"
#include "LVersion.h"
#include "QVBusiest.h"
#include "TCPUtil.h"
#if !defined(_WIN32)
#include "../HTTPTUN/HTTPTunnel.h"
#endif

namespace osptcp {

namespace {

char kBanner[] = LV_BANNER("LIB", "DTOSPTCP", 2, 2, 3, 1, "14/01/2014");

// A closed socket's data leave the connection at once and go when the outermost call returns.
void FreeSocketData(ConnPtr Conn) { qvdt::ReleaseSocketData<OSPTCPConnDesc>(Conn); }

int Domain(long internalLink) { return internalLink != 0 ? DT_DOMAIN_LOCAL : DT_DOMAIN_TCP; }

// Bytes of a socket-open request before the negotiation check's extra bytes: those may carry
// what the installer of the check keeps to itself, so they never reach a trace.
DTDWORD RequestFieldsLen(const OSPSocketParamsRec& p) {
    const size_t proxy = strnlen(p.ProxyString, sizeof p.ProxyString);
    if (proxy == 0) return 52;
    const size_t kept = proxy < 64 ? proxy : 64;
    return static_cast<DTDWORD>(52 + 4 + (kept + 3) / 4 * 4);
}

// Whether the entry still names a socket of its accept that waits for its negotiation.
OSPTCPConnDesc* StillNegotiating(ProtPtr Prot, const OSPTCPNegotiatingRec& e) {
    ConnPtr c = qvdt::FindConn(Prot, e.ConnID);
    OSPTCPConnDesc* sock = c != nullptr ? SocketData(c) : nullptr;
    if (sock == nullptr || c->Status != DT_CONN_NEGOTIATE || sock->WaitNegotiation == 0 ||
        sock->AcceptOrder != e.AcceptOrder || sock->NegotiationExpired != 0)
        return nullptr;
    return sock;
}

// Makes room for one more socket still negotiating: those done or gone leave the list; when it
// is full, the oldest socket among the addresses that hold the most is given up (closed at its
// next turn, its buffers with it), so that a peer that connects and sends nothing holds no more
// than the bound, and never takes the place of another address's socket while it holds more.
// When every address holds one, nothing tells a flood from a slow client but age: the oldest goes.
void RoomToNegotiate(ProtPtr Prot, OSPTCPProtDesc* pd) {
    int kept = 0;
    for (int i = 0; i < pd->NumNegotiating; i++)
        if (StillNegotiating(Prot, pd->Negotiating[i]) != nullptr) pd->Negotiating[kept++] = pd->Negotiating[i];
    pd->NumNegotiating = kept;
    if (kept < OSPTCP_MAX_NEGOTIATING) return;
    // The list is in accept order; each entry's address as the first entry of that address.
    std::vector<int> groups(static_cast<size_t>(kept));
    for (int i = 0; i < kept; i++) {
        const char* host = qvdt::FindConn(Prot, pd->Negotiating[i].ConnID)->Host;
        int j = 0;
        while (std::strcmp(qvdt::FindConn(Prot, pd->Negotiating[j].ConnID)->Host, host) != 0) j++;
        groups[static_cast<size_t>(i)] = j;
    }
    const int victim = static_cast<int>(qvbound::OldestOfTheBusiest(groups, 1).front());
    ConnPtr c = qvdt::FindConn(Prot, pd->Negotiating[victim].ConnID);
    SocketData(c)->NegotiationExpired = 1;
    DTFC(0, Prot->TProtocol, c->ConnID, "XXXX:SOCKETS STILL NEGOTIATING PAST %d: THE OLDEST OF < %s > GIVEN UP",
         OSPTCP_MAX_NEGOTIATING, c->Host);
    std::memmove(&pd->Negotiating[victim], &pd->Negotiating[victim + 1],
                 static_cast<size_t>(kept - victim - 1) * sizeof pd->Negotiating[0]);
    pd->NumNegotiating = kept - 1;
}

}  // namespace

DTDWORD InitProtocol(ProtPtr Prot) {
    DTDWORD rc = -1;
    if (Prot != nullptr) {
        Prot->PPD = std::calloc(1, sizeof(OSPTCPProtDesc));
        if (Prot->PPD != nullptr) {
            SetSigPipe();
            StartSockLib();
            rc = 0;
        }
    }
    DTDebg(1, "OSPTCP: InitProtocol (%ld)", static_cast<long>(rc));
    return rc;
}

DTDWORD ShutDownProtocol(ProtPtr Prot) {
    DTDWORD rc = -1;
    if (Prot != nullptr && Prot->PPD != nullptr) {
        std::free(Prot->PPD);
        Prot->PPD = nullptr;
        StopSockLib();
        rc = 0;
    }
    DTDebg(1, "OSPTCP: ShutDownProtocol (%ld)", static_cast<long>(rc));
    return rc;
}

DTDWORD OpenProtocol(ProtPtr Prot) {
    const DTDWORD rc = ProtData(Prot) != nullptr ? 0 : -1;
    DTDebg(1, "OSPTCP: OpenProtocol (%ld)", static_cast<long>(rc));
    return rc;
}

DTDWORD CloseProtocol(ProtPtr Prot) {
    DTDWORD rc = 0;
    ForEachConn(Prot, [&](ConnPtr c) {
        rc = CloseConnection(Prot, c);
        return rc == 0;
    });
    DTDebg(1, "OSPTCP: CloseProtocol (%ld)", static_cast<long>(rc));
    return rc;
}

ConnPtr OSPAllocConnection(ProtPtr Prot, DTUDWORD RCVMaxSize, ConnPtr Conn, DTDWORD ConnType) {
    if (ProtData(Prot) == nullptr) return nullptr;
    if (Conn == nullptr && Prot->DT != nullptr && Prot->DT->DTGetConnProc != nullptr)
        Conn = Prot->DT->DTGetConnProc(Prot, DT_CONN_FREE, ConnType, nullptr);
    if (Conn == nullptr) return nullptr;
    qvtcp::ForgetLoss(Conn);
    OSPTCPConnDesc* sock = SocketData(Conn);
    const bool fresh = sock == nullptr;
    if (fresh) {
        sock = static_cast<OSPTCPConnDesc*>(std::calloc(1, sizeof(OSPTCPConnDesc)));
        if (sock == nullptr) return nullptr;
        sock->sd = -1;
        Conn->PPD = sock;
        Conn->ConnID = -1;
        Conn->Status = DT_CONN_BROKEN;
    }
    // New buffers first: a socket whose buffers cannot be resized keeps its old ones, so that
    // its owner can still close it (its descriptor, its tunnel state) as a whole.
    const size_t size = RCVMaxSize > 0 ? RCVMaxSize : 1;
    auto* rcv = static_cast<char*>(qvdt::Alloc(size));
    auto* snd = rcv != nullptr ? static_cast<char*>(qvdt::Alloc(size)) : nullptr;
    if (snd == nullptr) {
        std::free(rcv);
        if (fresh) FreeSocketData(Conn);
        return nullptr;
    }
    qvdt::WipeAndFree(sock->RCVBuff, sock->RCVBuffSize);
    qvdt::WipeAndFree(sock->SNDBuff, sock->SNDBuffSize);
    sock->RCVBuff = rcv;
    sock->SNDBuff = snd;
    sock->RCVBuffSize = sock->SNDBuffSize = RCVMaxSize;
    return Conn;
}

DTDWORD EnableConnections(ProtPtr Prot, void* ServerDataConn) {
    auto* info = static_cast<OSPInfoConnPtr>(ServerDataConn);
    DTDWORD rc = -1;
    ConnPtr c = info != nullptr ? OSPAllocConnection(Prot, Prot->RCVMaxSize, nullptr, DT_SERVER_SIDE) : nullptr;
    if (c != nullptr) {
        OSPTCPConnDesc* sock = SocketData(c);
        sock->InternalLink = info->InternalLink;
        sock->sd = MakeServerConnection(Domain(sock->InternalLink), info->Host, static_cast<int>(info->remotePort),
                                        c->Host);
        sock->PRM = info->OSPP;
        // A listener that never blocks: the accept itself tells whether a peer waits.
        if (sock->sd >= 0) sock->AcceptAsync = SetSocketAsync(static_cast<int>(sock->sd), 1) == 0 ? 1 : 0;
        if (sock->sd < 0) {
            FreeSocketData(c);
        } else {
            c->SocketID = sock->sd;
            c->ConnID = DTMakeUnusedConnID(Prot->TProtocol);
            c->Status = DT_CONN_LISTEN;
            c->ServiceID = c->ConnID;
            DTFC(0, Prot->TProtocol, c->ConnID, "XXXX:SOCKET LISTEN <%s %ld>", c->Host,
                 static_cast<long>(info->remotePort));
            rc = 0;
        }
    }
    DTDebg(1, "OSPTCP: EnableConnections (%ld)", static_cast<long>(rc));
    return rc;
}

DTDWORD DisableConnections(ProtPtr Prot, ConnPtr Conn) {
    const DTDWORD rc = CloseConnection(Prot, Conn);
    DTDebg(1, "OSPTCP: DisableConnections (%ld)", static_cast<long>(rc));
    return rc;
}

DTDWORD OpenConnection(ProtPtr Prot, void* ClientDataConn) {
    auto* info = static_cast<OSPInfoConnPtr>(ClientDataConn);
    OSPTCPProtDesc* pd = ProtData(Prot);
    if (info == nullptr || pd == nullptr) return -1;
    DTDebg(10, "OSPTCP: OpenConnection (%s,%ld)", info->Host, static_cast<long>(info->remotePort));
    ConnPtr c = OSPAllocConnection(Prot, Prot->RCVMaxSize, nullptr, DT_CLIENT_SIDE);
    if (c == nullptr) return -1;
    OSPTCPConnDesc* sock = SocketData(c);
    sock->InternalLink = info->InternalLink;
    sock->sd = MakeConnection(Domain(sock->InternalLink), info->Host, static_cast<int>(info->remotePort),
                              static_cast<int>(Prot->RCVMaxSize), c->Host);
    if (sock->sd < 0) {
        FreeSocketData(c);
        c->Status = DT_CONN_BROKEN;
        return -1;
    }
    c->SocketID = sock->sd;
    c->ConnID = DTMakeUnusedConnID(Prot->TProtocol);
    c->Status = DT_CONN_NEGOTIATE;
    const DTDWORD tp = Prot->TProtocol, id = c->ConnID;
    // Each line is host code, which may close the connection (its socket data freed) or the
    // protocol: the connection is found again after each, by its identifier.
    HeldSocket held(Prot, c);
    DTAttachConnStats(Prot, c);
    if (!held.After([&] {
            DTFC(0, tp, id, "XXXX:SOCKET CONNECT TO < %s %ld > COMPRESSION < %d >", info->Host,
                 static_cast<long>(info->remotePort), info->OSPP.MultiPlexed == 0xAA ? 1 : 0);
        })) {
        DTDebg(1, "OSPTCP: OpenConnection (%d)", -1);
        return -1;
    }
    DTSetData_xQVAPI(tp, id, sock->sd, 0, c->MaxPacketSize);
    OSPSocketParamsRec params = info->OSPP;
    if (Config().NextApplKey != 0) {
        pd->ApplKey = Config().NextApplKey;
        Config().NextApplKey = 0;
    }
    unsigned long key = pd->ApplKey;
    DTDWORD rc = OpenParamNegotiation(Prot, c, sock->sd, &params, &key);
    // The wait ran idle passes and the host's hook: a protocol closed meanwhile took the
    // connection with it.
    if (!ProtStillOpen(Prot, tp) || qvdt::Held(Prot, tp, c, id) == nullptr) {
        if (DTGetProt(tp, nullptr) == Prot && ProtData(Prot) != nullptr) ProtData(Prot)->ApplKey = 0;
        DTDebg(1, "OSPTCP: OpenConnection (%d)", -1);
        return -1;
    }
    if (rc == 0 && SocketData(c) == nullptr) rc = -1;  // answered, then broken
    // (A connection that host code at a line below closed is not closed again.)
    auto still = [&] { return ProtStillOpen(Prot, tp) && qvdt::Held(Prot, tp, c, id) != nullptr; };
    if (rc != 0) {
        DTDebg(10, "OSPTCP: OpenParamNegotiation ERROR=%ld", static_cast<long>(rc));
        qvtcp::NoteNotOSP();
        if (still()) CloseConnection(Prot, c);
    } else if (!AdoptNegotiated(Prot, c, params, key)) {
        rc = -1;
        if (still()) CloseConnection(Prot, c);  // the socket is not kept for an open that failed
    } else {
        DTSetData_xQVAPI(tp, id, SocketData(c)->sd, 0, c->MaxPacketSize);
    }
    if (ProtStillOpen(Prot, tp)) ProtData(Prot)->ApplKey = 0;
    DTDebg(1, "OSPTCP: OpenConnection (%ld)", static_cast<long>(rc));
    return rc;
}

bool AdoptNegotiated(ProtPtr Prot, ConnPtr c, const OSPSocketParamsRec& params, unsigned long key) {
    if (OSPAllocConnection(Prot, params.MaxBlkLen + 8u, c, c->Type) == nullptr) return false;
    OSPTCPConnDesc* sock = SocketData(c);
    c->MaxPacketSize = params.MaxBlkLen;
    c->ApplKey = key;
    sock->AliveRequired = params.Alive;
    c->CompressionOn = params.MultiPlexed == 0xAA ? 1 : 0;
    sock->PRM = params;
    sock->PRM.AliveInterval = SettledAliveInterval(params.AliveInterval);
    if (c->CompressionOn != 0 && c->EncDecFunc == nullptr) c->EncDecFunc = CompressorFor(c);
    // The lines are host code, which may close the connection: it is found again after them.
    const DTDWORD tp = Prot->TProtocol, id = c->ConnID;
    const DTDWORD compression = c->CompressionOn;
    HeldSocket held(Prot, c);
    if (sock->PRM.AliveInterval != params.AliveInterval)
        DTDebg(10, "OSPTCP: granted AliveInterval=%d taken as %d ConnID=%ld", params.AliveInterval,
               sock->PRM.AliveInterval, static_cast<long>(id));
    return held.Back() &&
           held.After([&] { DTFC(0, tp, id, "XXXX:SOCKET OPENED COMPRESSION < %ld >", static_cast<long>(compression)); });
}

DTEncDecFuncPtr CompressorFor(ConnPtr Conn) {
    const auto* tag = static_cast<const DTTunnelDataType*>(Conn->TunnelData);
#if defined(_WIN32)
    // No tunnel in the Windows build.
    (void)tag;
    return EncDecBuffer;
#else
    return tag == nullptr || *tag == TunnelData_OSP ? EncDecBuffer : qvdt::http::HTTPEncDecBuffer;
#endif
}

DTDWORD OpenParamNegotiation(ProtPtr Prot, ConnPtr Conn, long sd, OSPSocketParamsPtr OSPP, unsigned long* ApplKey) {
    std::unique_ptr<char[]> answer(new (std::nothrow) char[1024]);
    if (!answer) return -1;
    DTDWORD len = 0;
    // The request's check hook and every line run host code, which may close the socket or its
    // protocol; after the wait only identifiers are used.
    const DTDWORD tp = Prot->TProtocol, id = Conn->ConnID;
    HeldSocket held(Prot, Conn);
    OwnBlock own;
    char* req = nullptr;
    if (!held.After([&] {
            void* built = DTMakeOSPParamNegotiationReq(OSPP, static_cast<DTUDWORD>(*ApplKey), &len);
            req = own.Take(built, len);
        }) ||
        req == nullptr)
        return -1;
    if (!held.After([&] {
            DTDebg(10, "OSPTCP: DTMakeOSPParamNegotiationReq OK %s",
                   DTOSPDump(req, static_cast<int>(RequestFieldsLen(*OSPP))));
        }))
        return -1;
    const DTDWORD sent = TCPSendOSPMsg(Conn, req, static_cast<int>(len), nullptr, 0);
    if (sent != 0) return sent;
    if (!held.After([&] {
            DTFC(0, tp, id, "SEND:SOCKET OPEN REQUIRED");
            DTDebg(10, "OSPTCP: Send DTMakeOSPParamNegotiationReq OK");
        }))
        return -1;
    DTDWORD got = 0, nmsg = 0;
    const DTDWORD arrived = SyncRequest(Prot, Conn, sd, answer.get(), &got, &nmsg, SOCKET_OPEN_RES_ID);
    DTDebg(10, "OSPTCP: Recv DTMakeOSPParamNegotiationRes Len=%ld,NMsg=%ld", static_cast<long>(got), static_cast<long>(nmsg));
    if (arrived != 1) {
        DTDebg(5, "OSPTCP: OpenParamNegotiation TIMEOUT %ld", static_cast<long>(arrived));
        DTFC(0, tp, id, "XXXX:SOCKET OPEN NEGOTIATION TIMEOUT");
        return -1;
    }
    const DTDWORD rc = DTGetOSPParamNegotiationRes(OSPP, ApplKey, answer.get(), got > 1024 ? 1024 : got);
    DTFC(0, tp, id, "RECV:SOCKET OPEN CONFIRMATION < ApplKey=%lu >", *ApplKey);
    return rc;
}

DTDWORD SyncRequest(ProtPtr Prot, ConnPtr Conn, [[maybe_unused]] long sd, char* Msg, DTDWORD* Len, DTDWORD* NMsg, DTUDWORD ResponseID,
                    unsigned long Request) {
#if !defined(_WIN32)  // tunnels: not in the Windows build
    if (Conn != nullptr && Conn->GetProc != nullptr)
        return ngosp::SyncRequest(Prot, Conn, sd, Msg, Len, NMsg, ResponseID, Request);
#endif
    if (Prot == nullptr || SocketData(Conn) == nullptr) return -1;
    const DTDWORD tp = Prot->TProtocol, id = Conn->ConnID;
    // Every line of the wait (its own, the reader's, the receipt's), every block read (its
    // control packets are answered at once) and every idle pass runs host code, which may close
    // the socket, its protocol or the transport: after each the connection is found again, and
    // the wait is given up once it went.
    HeldSocket held(Prot, Conn);
    // A wait that host code began inside another's passes on this socket leaves the socket as it
    // found it: the outer wait still owns its reads.
    const long ownedBefore = held.Sock()->SyncQueueMsg;
    const DTUDWORD heldBefore = Conn->StopDestroy;
    Conn->StopDestroy = 1;
    const time_t T = static_cast<time_t>(NegotiationSeconds());
    const time_t begin = SECS();
    // Gives the socket back to the receive pass; the wait failed. A record that went with its
    // protocol is not touched.
    auto abandon = [&] {
        if (ProtStillOpen(Prot, tp) && qvdt::Held(Prot, tp, Conn, id) != nullptr) {
            Conn->StopDestroy = heldBefore;
            if (OSPTCPConnDesc* s = SocketData(Conn)) s->SyncQueueMsg = ownedBefore;
        }
        return DTDWORD{-1};
    };
    // This request's own answer, which any wait may have read (a nested one in an idle pass).
    auto answered = [&] {
        if (Request == 0 || !RequestAnswered(held.Sock(), Request)) return false;
        for (const OSPTCPRequestRec& r : held.Sock()->Requests) {
            if (r.Serial != Request) continue;
            if (Len != nullptr) *Len = r.Len;
            if (NMsg != nullptr) *NMsg = r.NMsg;
        }
        return true;
    };
    auto line = [&](auto&& write) { return held.After(write); };
    // One read on the socket, classified; r is the reader's own result. The read's length and
    // packet count go to the caller's outputs before anything can free them.
    auto readOnce = [&](DTUDWORD awaited, int* r) {
        *r = ReadSocketBlock(Conn, held.Sock());
        if (!held.Back()) return DTDWORD{-2};
        OSPTCPConnDesc* const sock = held.Sock();
        if (awaited != 0) {
            if (Len != nullptr) *Len = sock->LenMsg;
            if (NMsg != nullptr) *NMsg = sock->NumMsg;
        }
        const DTDWORD q = QueueMsg(Prot, Conn, *r, awaited, sock->RCVBuff, sock->LenMsg);
        return held.Back() ? q : DTDWORD{-2};
    };
    auto idle = [&] { return held.After([&] { SyncIdle(Prot); }); };
    // The wait is over: the socket goes back to the receive pass, which finishes a block the
    // reader stopped inside. Nothing of the connection is touched after the last line.
    auto finish = [&](DTDWORD result) {
        OSPTCPConnDesc* const sock = held.Sock();
        sock->SyncQueueMsg = ownedBefore;
        Conn->StopDestroy = heldBefore;
        if (sock->Step != 0) {
            Conn->Status = DT_CONN_READING;
            DTDebg(3, "TCP: ******* FINITA SYNC REQUEST A MEZZO *******");
        }
        return result;
    };
    int r = 0;
    if (held.Sock()->Step == 1) {
        if (!line([] { DTDebg(3, "TCP: ******* BECCATA READ A MEZZO *******"); })) return abandon();
        held.Sock()->SyncQueueMsg = 1;
        while (SECS() - begin < T) {
            if (readOnce(0, &r) == -2) return abandon();
            if (r == 0) {
                Conn->Status = DT_CONN_OPEN;
                if (!line([] { DTDebg(3, "TCP: ******* FINITA READ A MEZZO *******"); })) return abandon();
                break;
            }
            if (!idle()) return abandon();
        }
    }
    if (held.Sock()->Step != 0) return finish(-1);
    if (!line([] { DTDebg(3, "TCP: ******* START SYNC REQUEST *******"); })) return abandon();
    held.Sock()->SyncQueueMsg = 1;
    DTDWORD result = -1;
    time_t window = SECS();
    // Unrelated blocks restart the window, but never beyond four windows in all: a peer that
    // keeps talking without answering must not hold the caller for ever.
    const time_t last = begin + 4 * T;
    int queued = 0;
    while (SECS() - window < T && SECS() < last) {
        if (answered()) {
            if (!line([] { DTDebg(3, "TCP: ******* FINITA SYNC REQUEST *******"); })) return abandon();
            return finish(1);
        }
        // A wait that queued its bound of unrelated blocks reads no more of them: the window
        // runs out (the answer, if any, waits behind them), and a peer that floods instead of
        // answering costs the host that bound, not its memory.
        if (queued < kMaxBlocksQueuedInWait) {
            result = readOnce(ResponseID, &r);
            if (result == -2) return abandon();  // the socket data went with the break
            // Another request's answer, taken for it; this one's is looked for at once.
            if (result == 1 && Request != 0) continue;
            if (result == 1) {
                const DTDWORD n = held.Sock()->LenMsg < 1024 ? held.Sock()->LenMsg : 1024;
                std::memcpy(Msg, held.Sock()->RCVBuff, static_cast<size_t>(n));
                if (!line([] { DTDebg(3, "TCP: ******* FINITA SYNC REQUEST *******"); })) return abandon();
                return finish(result);
            }
            if (result == 0 && r == 0) {
                window = SECS();
                // Before the socket is open there is nothing a block could be for; a server that
                // floods instead of answering is given up.
                if (ResponseID == SOCKET_OPEN_RES_ID && queued >= kMaxBlocksBeforeOpenAnswer) {
                    DTDebg(10, "OSPTCP: ConnID=%ld more than %d blocks before the socket-open answer", static_cast<long>(id),
                           kMaxBlocksBeforeOpenAnswer);
                    DTFC(0, tp, id, "----:(blocks before the socket-open answer)");
                    return abandon();
                }
                if (++queued == kMaxBlocksQueuedInWait &&
                    !line([&] {
                        DTDebg(10, "OSPTCP: ConnID=%ld %d blocks queued while waiting for PDU %lu: no more are read",
                               static_cast<long>(id), queued, static_cast<unsigned long>(ResponseID));
                    }))
                    return abandon();
            }
        }
        if (!idle()) return abandon();
    }
    // The answer may have come in the last pass.
    return finish(answered() ? 1 : Request != 0 ? -1 : result);
}

DTDWORD AcceptConnection(ProtPtr Prot, ConnPtr Conn) { return AcceptSocket(Prot, Conn) != nullptr ? 0 : -1; }

ConnPtr AcceptSocket(ProtPtr Prot, ConnPtr Conn) {
    OSPTCPConnDesc* listener = SocketData(Conn);
    if (ProtData(Prot) == nullptr || listener == nullptr) return nullptr;
    // A listener that does not block has its accept as the readiness test (one system call);
    // another is tested first. The connection is made only for a peer accepted.
    if (listener->AcceptAsync == 0 && ConnectPending(static_cast<int>(listener->sd)) == 0) return nullptr;
    char host[sizeof Conn->Host] = "";
    const int ns = AcceptClientConnection(Domain(listener->InternalLink), static_cast<int>(listener->sd),
                                          static_cast<int>(Prot->RCVMaxSize), host);
    if (ns < 0) return nullptr;
    ConnPtr c = OSPAllocConnection(Prot, Prot->RCVMaxSize, nullptr, DT_SERVER_SIDE);
    if (c == nullptr) {
        KillSocket(ns);
        return nullptr;
    }
    c->GhostConnection = 1;
    std::memcpy(c->Host, host, sizeof host);
    OSPTCPConnDesc* sock = SocketData(c);
    sock->sd = ns;
    sock->PRM = listener->PRM;
    sock->InternalLink = listener->InternalLink;
    c->SocketID = sock->sd;
    c->ConnID = DTMakeUnusedConnID(Prot->TProtocol);
    c->Status = DT_CONN_NEGOTIATE;
    c->ServiceID = Conn->ServiceID;
    c->ConnMode = Conn->ConnMode;
    DTAttachConnStats(Prot, c);
    sock->WaitNegotiation = 1;
    sock->SameHost = std::strcmp(c->Host, Conn->Host) == 0 ? 1 : 0;
    // Until the negotiation is answered, the last sign of the peer is its arrival.
    sock->LastRecvTime = SECS();
    // Counted from the accept: its buffers are held from now on.
    OSPTCPProtDesc* pd = ProtData(Prot);
    RoomToNegotiate(Prot, pd);
    sock->AcceptOrder = ++pd->LastAcceptOrder;
    pd->Negotiating[pd->NumNegotiating++] = {c->ConnID, sock->AcceptOrder};
    DTFC(0, Prot->TProtocol, Conn->ConnID, "XXXX:SOCKET ACCEPT FROM < %s > LISTENER < %s > SAMEHOST %ld", c->Host,
         Conn->Host, static_cast<long>(sock->SameHost));
    return c;
}

bool ServeNegotiation(ProtPtr Prot, ConnPtr Conn) {
    OSPTCPConnDesc* sock = SocketData(Conn);
    // A peer that never completes its request would hold the socket for ever.
    if (sock->NegotiationExpired != 0) {
        DTDebg(10, "OSPTCP: Parametri Negoziazione: too many sockets negotiating, ConnID=%ld given up",
               static_cast<long>(Conn->ConnID));
        CloseConnection(Prot, Conn);
        return false;
    }
    if (SECS() - sock->LastRecvTime >= 4 * static_cast<time_t>(NegotiationSeconds())) {
        DTDebg(10, "OSPTCP: Parametri Negoziazione TIMEOUT ConnID=%ld", static_cast<long>(Conn->ConnID));
        CloseConnection(Prot, Conn);
        return false;
    }
    // A partial header past its time is read all the same: the reader ends it.
    if (ReadyToRecv(static_cast<int>(sock->sd)) == 0 && !qvtcp::BlockHeaderOverdue(sock->Step, sock->LenMsg))
        return true;
    // Each trace line, the read's own too, runs host code, which may close the socket.
    const DTDWORD tp = Prot->TProtocol, id = Conn->ConnID;
    const unsigned long since = qvdt::RecordsGeneration();
    DTDebg(10, "OSPTCP: Lettura Parametri Negoziazione");
    if (!StillReading(Prot, tp, id, Conn, sock, since)) return ProtStillOpen(Prot, tp);
    const int r = ReadSocketBlock(Conn, sock);
    if (!StillReading(Prot, tp, id, Conn, sock, since)) return ProtStillOpen(Prot, tp);
    if (r == -1) return true;
    if (r == -2) {
        CloseConnection(Prot, Conn);
        return false;
    }
    DTDebg(10, "OSPTCP: Ricevuti Parametri Negoziazione Len (%ld)", static_cast<long>(sock->LenMsg));
    if (!StillReading(Prot, tp, id, Conn, sock, since)) return ProtStillOpen(Prot, tp);
    return AnswerNegotiation(Prot, Conn);
}

bool AnswerNegotiation(ProtPtr Prot, ConnPtr Conn) {
    // The request's check hook, every line and the answer's write run host code, which may close
    // the socket (its receive buffer freed), its protocol or the transport (the record freed):
    // the request is parsed from a copy, and after each step the connection is found again; a
    // connection that went is answered nothing.
    HeldSocket held(Prot, Conn);
    const DTDWORD tp = Prot->TProtocol, id = Conn->ConnID;
    OSPTCPConnDesc* sock = held.Sock();
    if (Conn->Stat != nullptr) Conn->Stat->NumBytesApplRecv += static_cast<DTUDWORD>(sock->LenMsg);
    std::unique_ptr<char[]> request(new (std::nothrow) char[sock->LenMsg > 0 ? static_cast<size_t>(sock->LenMsg) : 1]);
    if (!request) {
        CloseConnection(Prot, Conn);
        return false;
    }
    const DTDWORD requestLen = sock->LenMsg;
    std::memcpy(request.get(), sock->RCVBuff, static_cast<size_t>(requestLen));
    const int otherHost = sock->SameHost == 0 ? 1 : 0;
    OSPSocketParamsRec SP{};
    unsigned long asked = 0;
    DTDWORD parsed = -1;
    if (!held.After([&] { parsed = DTGetOSPParamNegotiationReq(&SP, &asked, request.get(), requestLen, otherHost); }))
        return held.ProtocolOpen();
    bool answered = false;
    if (parsed != 0) {
        if (!held.After([] { DTDebg(0, "OSPTCP: PDU Parametri Negoziazione ERRATA"); })) return held.ProtocolOpen();
    } else {
        if (!held.After([] { DTDebg(10, "OSPTCP: Parametri Negoziazione OK"); }) || !MangParamNegotiation(Prot, Conn, &SP))
            return held.ProtocolOpen();
        unsigned long key = 0;
        if (!held.After([&] { key = BuildApplicationKey(Prot, Conn, asked); })) return held.ProtocolOpen();
        Conn->ApplKey = key;
        if (key != 0) {
            DTDWORD len = 0;
            char* res = nullptr;
            if (!held.After([&] {
                    res = static_cast<char*>(DTMakeOSPParamNegotiationRes(0, &SP, static_cast<DTUDWORD>(key), &len));
                }))
                return held.ProtocolOpen();
            unsigned long sent = 0;
            if (!held.After([&] {
                    answered = res != nullptr &&
                               (Conn->PutProc != nullptr
                                    ? Conn->PutProc(Conn, res, static_cast<int>(len), 1) == DTIODone
                                    : WriteBlock(static_cast<int>(held.Sock()->sd), res, static_cast<int>(len), &sent,
                                                 Conn) == 0 &&
                                          sent == static_cast<unsigned long>(len));
                }))
                return held.ProtocolOpen();
            if (answered) {
                if (Conn->Stat != nullptr) Conn->Stat->NumBytesApplSent += static_cast<DTUDWORD>(len);
                held.Sock()->WaitNegotiation = 0;
                held.Sock()->AliveRequired = SP.Alive;
                Conn->RealTimeOpen = static_cast<DTUDWORD>(SECS());
                const bool encoder = SP.MultiPlexed == 0xAA && Conn->EncDecFunc == nullptr;
                if (encoder) Conn->EncDecFunc = CompressorFor(Conn);
                if (!held.After([&] {
                        DTDebg(10, "OSPTCP: Risposta Parametri Negoziazione OK ConnID=%ld", static_cast<long>(id));
                        if (encoder) DTDebg(10, "OSPTCP: Settata funzione ENCDEC ConnID=%ld", static_cast<long>(id));
                        DTFC(0, tp, id, "SEND:SOCKET OPEN CONFIRMATION < ApplKey=%lu > COMPRESSION < %d >", key,
                             SP.MultiPlexed == 0xAA ? 1 : 0);
                    }))
                    return held.ProtocolOpen();
            } else if (!held.After([] { DTDebg(10, "OSPTCP: Risposta Parametri Negoziazione ERRATA"); })) {
                return held.ProtocolOpen();
            }
        }
    }
    if (!answered) {
        CloseConnection(Prot, Conn);  // a refused peer only sees its socket closed
        return false;
    }
    if (!held.After([&] { DTDebg(3, "OSPTCP: (socket) ATT_ConnectionEstabilish ConnID=%ld", static_cast<long>(id)); }))
        return held.ProtocolOpen();
    DTAttention(Prot, Conn, DT_EVENT_ESTABLISHED);
    return true;
}

DTDWORD CloseConnection(ProtPtr Prot, ConnPtr Conn) {
    if (Prot == nullptr || Conn == nullptr) {
        DTDebg(1, "OSPTCP: CloseConnection (%d)", -1);
        return -1;
    }
    OSPTCPConnDesc* sock = SocketData(Conn);
    // A channel, or a record that never got a socket, has nothing of its own to release but a
    // tunnel's state: a tunnel's leg without a socket of its own (the HTTP tunnel's reading leg)
    // holds one, whose destroy frees it and closes the other leg, which still points here.
    if (Conn->Multiplexed != 0 || sock == nullptr) {
        Conn->Status = DT_CONN_BROKEN;
        void* state = Conn->Multiplexed == 0 ? Conn->TunnelData : nullptr;
        if (state != nullptr && Conn->DestroyProc != nullptr) {
            const DTDestroyProcPtr destroy = Conn->DestroyProc;
            Conn->TunnelData = nullptr;
            Conn->GetProc = nullptr;
            Conn->PutProc = nullptr;
            Conn->DestroyProc = nullptr;
            const qvdt::HeldDebugLines lines;
            destroy(Conn, state);
        }
        DTDebg(1, "OSPTCP: CloseConnection (%d)", 0);
        return 0;
    }
    const DTDWORD tp = Prot->TProtocol, id = Conn->ConnID;
    // The channels' breaks run the host's hook, which may close this socket (then the socket
    // data went) or its protocol (then the record went too).
    const unsigned long since = qvdt::RecordsGeneration();
    MangConnectionBroken(Prot, Conn, 1);
    if (qvdt::Held(Prot, tp, Conn, qvdt::kByRecord, since) != nullptr && SocketData(Conn) == sock) {
        const DTDWORD maxPacket = Conn->MaxPacketSize;
        // What a host thread's direct write found on the socket would go with it.
        qvtcp::TakeInDirectLoss(Conn);
        if (Conn->Status != DT_CONN_BROKEN) {
            // Closed before its line is written: a close asked for from the line finds it done.
            Conn->Status = DT_CONN_BROKEN;
            // A tunnel may have handed the socket to another connection or closed it: then the
            // connection no longer owns sd.
            void* state = Conn->TunnelData;
            Conn->TunnelData = nullptr;
            {
                const qvdt::HeldDebugLines lines;
                if (Conn->DestroyProc != nullptr && state != nullptr) Conn->DestroyProc(Conn, state);
                Conn->GetProc = nullptr;
                Conn->PutProc = nullptr;
                Conn->DestroyProc = nullptr;
                if (Conn->SocketID == sock->sd) KillSocket(static_cast<int>(sock->sd));
                FreeSocketData(Conn);
            }
            DTFC(0, tp, id, "XXXX:SOCKET CLOSE");
        }
        DTSetData_xQVAPI(tp, id, 0, 0, maxPacket);
    }
    DTDebg(1, "OSPTCP: CloseConnection (%d)", 0);
    return 0;
}

}  // namespace osptcp

namespace {

using namespace osptcp;

// Direct-send mode: every slot runs under the recursive direct-send lock.
template <auto Fn, class... A>
DTDWORD Locked(A... a) {
    DTSend_xQVAPI_lock();
    const DTDWORD rc = Fn(a...);
    DTSend_xQVAPI_unlock();
    return rc;
}

DTDWORD xQVAPI_InitProtocol(ProtPtr Prot) {
    if (DTSend_xQVAPI_mutex_init() != 0) return -1;
    DTSend_xQVAPI_lock();
    if (DT_xQVAPI_Hash_Create() != 0) {
        DTSend_xQVAPI_unlock();
        return -1;
    }
    const DTDWORD rc = InitProtocol(Prot);
    DTSend_xQVAPI_unlock();
    return rc;
}

ProtRec g_table;

// Whether a loaded protocol is this back end (plain or with tunnels, in either mode), whose
// connections' data are then ours to read.
bool IsOwnTable(ProtPtr Prot) {
    const DTProtConnProcPtr close = Prot->CloseConnectionProc;
    return close == CloseConnection || close == Locked<CloseConnection, ProtPtr, ConnPtr>;
}

}  // namespace

void DTForgetReceivedBlocks(DTDWORD TProtocol, DTDWORD ConnID) {
    ProtPtr prot = DTGetProt(TProtocol, nullptr);
    if (prot == nullptr || !IsOwnTable(prot)) return;
    DTSend_xQVAPI_lock();
    ConnPtr c = DTGetConnFromID(TProtocol, ConnID & 0xFFFF);
    OSPTCPConnDesc* sock = SocketData(c);
    // An open socket only: one still discovering or negotiating reads its request there.
    if (sock != nullptr && sock->RCVBuff != nullptr && (c->Status == DT_CONN_OPEN || c->Status == DT_CONN_READING)) {
        const DTUDWORD kept = sock->Step != 0 && sock->ActRead > 0 ? static_cast<DTUDWORD>(sock->ActRead) : 0;
        if (kept < sock->RCVBuffSize) explicit_bzero(sock->RCVBuff + kept, sock->RCVBuffSize - kept);
    }
    // A compressed block was expanded into the shared area, and a tunnelled one passed through
    // its leg's buffer (and the tunnel's compressor) before the receive buffer.
    ForgetExpandedBlock();
#if !defined(_WIN32)  // tunnels: not in the Windows build
    if (c != nullptr && c->TunnelData != nullptr) {
        qvdt::http::HTTPForgetReceived(c);
        qvdt::http::HTTPForgetCompressed();
    }
#endif
    DTSend_xQVAPI_unlock();
}

ProtPtr GetOSP(void) {
    LVRegister(kBanner);
    if (Config().VirtualGetOSP != nullptr) return Config().VirtualGetOSP();
    g_table = ProtRec{};
    g_table.TProtocol = DT_PROT_OSP;
    if (DTGetSend_xQVAPI(0) != 0) {
        g_table.InitProtocolProc = xQVAPI_InitProtocol;
        g_table.ShutDownProtocolProc = Locked<ShutDownProtocol, ProtPtr>;
        g_table.OpenProtocolProc = Locked<OpenProtocol, ProtPtr>;
        g_table.CloseProtocolProc = Locked<CloseProtocol, ProtPtr>;
        g_table.EnableConnectionsProc = Locked<EnableConnections, ProtPtr, void*>;
        g_table.DisableConnectionsProc = Locked<DisableConnections, ProtPtr, ConnPtr>;
        g_table.OpenConnectionProc = Locked<OpenConnection, ProtPtr, void*>;
        g_table.CloseConnectionProc = Locked<CloseConnection, ProtPtr, ConnPtr>;
        g_table.OpenChannelProc = Locked<OpenChannel, ProtPtr, ConnPtr, void*>;
        g_table.CloseChannelProc = Locked<CloseChannel, ProtPtr, ConnPtr>;
        g_table.IdleProc = Locked<Idle, ProtPtr, DTPtr>;
        g_table.SendProc = Locked<Send, ProtPtr, ConnPtr, SndPtr>;
        g_table.AliveProc = Locked<Alive, ProtPtr, DTPtr>;
        g_table.IcSendMsgProc = Locked<TCPSendOSPMsg, ConnPtr, char*, int, unsigned long*, int>;
    } else {
        g_table.InitProtocolProc = InitProtocol;
        g_table.ShutDownProtocolProc = ShutDownProtocol;
        g_table.OpenProtocolProc = OpenProtocol;
        g_table.CloseProtocolProc = CloseProtocol;
        g_table.EnableConnectionsProc = EnableConnections;
        g_table.DisableConnectionsProc = DisableConnections;
        g_table.OpenConnectionProc = OpenConnection;
        g_table.CloseConnectionProc = CloseConnection;
        g_table.OpenChannelProc = OpenChannel;
        g_table.CloseChannelProc = CloseChannel;
        g_table.IdleProc = Idle;
        g_table.SendProc = Send;
        g_table.AliveProc = Alive;
        g_table.IcSendMsgProc = TCPSendOSPMsg;
    }
    qvdt::SetSocketDataRelease(g_table.CloseConnectionProc, FreeSocketData);
    return &g_table;
}

void SetGetOSP(GetOSPProcPtr Proc) { Config().VirtualGetOSP = Proc; }

// OSP over UDP multicast: a connection is one UDP socket on a group; each block sent is one
// datagram to the group and each datagram received one block. Any send that cannot go out at
// once, an empty datagram or a receive error breaks the connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "../DTInternal.h"
#include "DTMCast.h"
#include "LVersion.h"
#include "QVDT.h"
#include "TCPUtil.h"

namespace qvdt::mcast {
namespace {

char kBanner[] = LV_BANNER("LIB", "DTMCAST", 1, 0, 0, 1, "14/01/2014");

OSPMCASTConnPtr DataOf(ConnPtr conn) { return conn != nullptr ? static_cast<OSPMCASTConnPtr>(conn->PPD) : nullptr; }

// A closed socket's data leave the connection at once and go when the outermost call returns.
void FreeConnData(ConnPtr conn) { qvdt::ReleaseSocketData<OSPMCASTConnDesc>(conn); }

// The connection (a free one of that side when none is given) with per-socket data and both
// buffers of `size` bytes; null when an allocation fails.
ConnPtr OSPAllocConnection(ProtPtr prot, DTDWORD size, ConnPtr conn, DTDWORD type) {
    if (conn == nullptr) conn = prot->DT->DTGetConnProc(prot, DT_CONN_FREE, type, nullptr);
    if (conn == nullptr) return nullptr;
    OSPMCASTConnPtr d = DataOf(conn);
    if (d == nullptr) {
        d = static_cast<OSPMCASTConnPtr>(std::calloc(1, sizeof(OSPMCASTConnDesc)));
        if (d == nullptr) return nullptr;
        d->sd = -1;
        conn->PPD = d;
        conn->ConnID = -1;
        conn->Status = DT_CONN_BROKEN;
    }
    qvdt::WipeAndFree(d->RCVBuff, d->RCVBuffSize);
    qvdt::WipeAndFree(d->SNDBuff, d->SNDBuffSize);
    // The sizes are what was allocated, so that a read never passes the buffer and a wipe covers
    // it, whatever size was asked for.
    const DTDWORD allocated = size > 0 ? size : 1;
    d->RCVBuff = static_cast<char*>(std::malloc(static_cast<size_t>(allocated)));
    d->SNDBuff = static_cast<char*>(std::malloc(static_cast<size_t>(allocated)));
    d->RCVBuffSize = d->SNDBuffSize = allocated;
    if (d->RCVBuff == nullptr || d->SNDBuff == nullptr) {
        FreeConnData(conn);
        return nullptr;
    }
    return conn;
}

DTDWORD CloseConnection(ProtPtr prot, ConnPtr conn) {
    DTDWORD r = -1;
    if (prot != nullptr && conn != nullptr && conn->Status != DT_CONN_BROKEN) {
        if (OSPMCASTConnPtr d = DataOf(conn); d != nullptr && d->sd >= 0) KillSocket(static_cast<int>(d->sd));
        FreeConnData(conn);
        conn->Status = DT_CONN_BROKEN;
        r = 0;
        // The lines run host code, which may close the connection again: they come once the
        // close is over, and nothing of the connection is used after the first.
        DTFC(0, prot->TProtocol, conn->ConnID, "XXXX:SOCKET CLOSE");
    }
    DTDebg(1, "OSPMCAST: CloseConnection (%d)", static_cast<int>(r));
    return r;
}

// Every line runs host code, which may close the connection, dispose of its record or close the
// protocol: the record is found again after each.
void MangConnectionBroken(ProtPtr prot, ConnPtr conn) {
    const DTDWORD tp = prot->TProtocol, id = conn->ConnID;
    const unsigned long generation = qvdt::RecordsGeneration();
    DTDebg(3, "OSPMCAST: (Socket) ATT_ConnectionBroken ConnID=%d", static_cast<int>(id));
    DTFC(0, tp, id, "XXXX:SOCKET BROKEN");
    if (qvdt::Held(prot, tp, conn, qvdt::kByRecord, generation) == nullptr) return;
    CloseConnection(prot, conn);
    if (qvdt::Held(prot, tp, conn, qvdt::kByRecord, generation) == nullptr) return;
    if (prot->DT->DTAttentionProc != nullptr) prot->DT->DTAttentionProc(prot, conn, DT_EVENT_BROKEN);
}

// The protocol's lines run host code, which may shut the protocol down and unload it: each comes
// once the slot no longer uses the record.
DTDWORD InitProtocol(ProtPtr prot) {
    const DTDWORD tp = prot->TProtocol;
    prot->PPD = std::calloc(1, sizeof(OSPMCASTProtDesc));
    if (prot->PPD == nullptr) return -1;
    SetSigPipe();
    StartSockLib();
    DTDebg(1, "OSPMCAST: InitProtocol (%d)", static_cast<int>(tp));
    return 0;
}

DTDWORD ShutDownProtocol(ProtPtr prot) {
    const DTDWORD tp = prot->TProtocol;
    if (prot->PPD == nullptr) return -1;
    std::free(prot->PPD);
    prot->PPD = nullptr;
    StopSockLib();
    DTDebg(1, "OSPMCAST: ShutDownProtocol (%d)", static_cast<int>(tp));
    return 0;
}

DTDWORD OpenProtocol(ProtPtr prot) {
    const DTDWORD r = prot->PPD != nullptr ? 0 : -1;
    DTDebg(1, "OSPMCAST: OpenProtocol (%d)", static_cast<int>(prot->TProtocol));
    return r;
}

DTDWORD CloseProtocol(ProtPtr prot) {
    const DTDWORD tp = prot->TProtocol;
    DTDWORD r = 0;
    for (DTLPtr e = prot->PPD != nullptr ? prot->LConn : nullptr; e != nullptr;) {
        DTLPtr next = e->NextList;
        const unsigned long generation = qvdt::RecordsGeneration();
        if ((r = CloseConnection(prot, static_cast<ConnPtr>(e->Data))) != 0) break;
        // Each close's lines may have disposed of records (the next one too) or closed the protocol.
        e = qvdt::NextStillHere(prot, tp, next, generation);
    }
    DTDebg(1, "OSPMCAST: CloseProtocol (%d)", static_cast<int>(tp));
    return r;
}

DTDWORD NoListeners(ProtPtr, void*) { return -1; }
DTDWORD NoListenersToClose(ProtPtr, ConnPtr) { return -1; }

DTDWORD OpenConnection(ProtPtr prot, void* data) {
    auto* info = static_cast<OSPMCASTInfoConnPtr>(data);
    if (info == nullptr) return -1;
    DTDebg(1, "OSPMCAST: OpenConnection (%s,%d)", info->Host, static_cast<int>(info->remotePort));
    DTDWORD r = -1;
    ConnPtr conn = OSPAllocConnection(prot, static_cast<DTDWORD>(prot->RCVMaxSize), nullptr, DT_CLIENT_SIDE);
    if (conn != nullptr) {
        OSPMCASTConnPtr d = DataOf(conn);
        d->SendOn = info->SendOnMultiCast;
        unsigned long sndaddr = 0, mcastaddr = 0;
        unsigned short sndport = 0, mcastport = 0;
        const int port = static_cast<int>(info->remotePort);
        d->sd = d->SendOn != 0 ? MakeUDPConnection(info->Interface, info->Host, port, info->ttl & 255, &sndaddr, &sndport,
                                                   &mcastaddr, &mcastport)
                               : MakeMCASTConnection(info->Interface, info->Host, port, &mcastaddr, &mcastport);
        d->sndaddr = static_cast<DTDWORD>(sndaddr);
        d->sndport = sndport;
        d->mcastaddr = static_cast<DTDWORD>(mcastaddr);
        d->mcastport = mcastport;
        if (d->sd < 0) {
            FreeConnData(conn);
            conn->Status = DT_CONN_BROKEN;
        } else {
            conn->SocketID = d->sd;
            conn->ConnID = DTMakeUnusedConnID(prot->TProtocol);
            conn->Status = DT_CONN_NEGOTIATE;
            r = 0;
        }
    }
    DTDebg(1, "OSPMCAST: OpenConnection (%d)", static_cast<int>(r));
    return r;
}

DTDWORD Send(ProtPtr prot, ConnPtr conn, SndPtr snd) {
    OSPMCASTConnPtr d = DataOf(conn);
    if (prot->PPD == nullptr || d == nullptr) {
        snd->Status = 3;
        return -1;
    }
    DTDWORD r = -1;
    int err = 0;
    if (ReadyToSend(static_cast<int>(d->sd)) != 0 && snd->Status == 1) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = static_cast<in_port_t>(d->mcastport);
        to.sin_addr.s_addr = static_cast<in_addr_t>(d->mcastaddr);
        const ssize_t n = sendto(static_cast<int>(d->sd), snd->Data, static_cast<size_t>(snd->DataLen), MSG_NOSIGNAL,
                                 reinterpret_cast<sockaddr*>(&to), sizeof to);
        r = n == static_cast<ssize_t>(snd->DataLen) ? 0 : -2;
        err = errno;
    }
    // Set before the lines, whose host code may flush the queue, close the connection or the protocol.
    snd->Status = 3;
    if (r != 0) {
        const DTDWORD tp = prot->TProtocol, id = conn->ConnID;
        const unsigned long generation = qvdt::RecordsGeneration();
        if (r == -2) {
            DTDebg(0, "OSPMCAST: sendto ERROR %d sd=%d addr=%ld port=%ld", err, static_cast<int>(d->sd),
                   static_cast<long>(d->mcastaddr), static_cast<long>(d->mcastport));
        }
        // No retry and no queueing on the socket: a block that cannot go out at once breaks it.
        DTFC(0, tp, id, "----:(send error detect %d)", static_cast<int>(r));
        if (qvdt::Held(prot, tp, conn, qvdt::kByRecord, generation) != nullptr) MangConnectionBroken(prot, conn);
    }
    return r;
}

// One datagram of the connection, when one waits. Its line runs host code, which may close the
// connection, dispose of its record or close the protocol: the record is found again after it.
void ReadDatagram(ProtPtr prot, ConnPtr conn) {
    OSPMCASTConnPtr d = DataOf(conn);
    if (d == nullptr || conn->ParentConn != nullptr) return;
    if (conn->Status == DT_CONN_NEGOTIATE) {
        conn->Status = DT_CONN_OPEN;
        return;
    }
    if (conn->Status != DT_CONN_OPEN || ReadyToRecv(static_cast<int>(d->sd)) == 0) return;
    // A datagram longer than the buffer is cut to it.
    const ssize_t n = recvfrom(static_cast<int>(d->sd), d->RCVBuff, static_cast<size_t>(d->RCVBuffSize), 0, nullptr, nullptr);
    const DTDWORD tp = prot->TProtocol;
    const unsigned long generation = qvdt::RecordsGeneration();
    DTDebg(10, "%ld=recvfrom sd=%d ConnID=%d\n", static_cast<long>(n), static_cast<int>(d->sd),
           static_cast<int>(conn->ConnID));
    if (qvdt::Held(prot, tp, conn, qvdt::kByRecord, generation) == nullptr || (d = DataOf(conn)) == nullptr) return;
    if (n <= 0) {
        MangConnectionBroken(prot, conn);
        return;
    }
    void* copy = std::malloc(static_cast<size_t>(n));
    RcvPtr rcv = copy != nullptr ? prot->DT->DTGetRcvProc(conn, 0, nullptr) : nullptr;
    if (rcv == nullptr) {
        std::free(copy);
        DTDebg(0, "OSPMCAST: datagram of %ld bytes lost: no memory", static_cast<long>(n));
        return;
    }
    std::memcpy(copy, d->RCVBuff, static_cast<size_t>(n));
    rcv->Status = 1;
    rcv->Type = DT_EVENT_DATA;
    rcv->Data = copy;
    rcv->DataLen = static_cast<DTDWORD>(n);
    rcv->TimeIn = OSPGetESecs();
}

// The walks go on only from a record still listed in a protocol still loaded: the lines of each
// step run host code, which may dispose of records (the next one too) or close the protocol.
DTDWORD MangConn(ProtPtr prot) {
    if (prot->PPD == nullptr) return -1;
    const DTDWORD tp = prot->TProtocol;
    for (DTLPtr e = prot->LConn; e != nullptr;) {
        DTLPtr next = e->NextList;
        const unsigned long generation = qvdt::RecordsGeneration();
        ReadDatagram(prot, static_cast<ConnPtr>(e->Data));
        e = qvdt::NextStillHere(prot, tp, next, generation);
    }
    return 0;
}

DTDWORD MangSend(ProtPtr prot, DTPtr) {
    if (prot == nullptr || prot->PPD == nullptr) return -1;
    const DTDWORD tp = prot->TProtocol;
    for (DTLPtr e = prot->LConn; e != nullptr;) {
        DTLPtr next = e->NextList;
        auto* conn = static_cast<ConnPtr>(e->Data);
        const unsigned long generation = qvdt::RecordsGeneration();
        auto* snd = conn->LSnd != nullptr ? static_cast<SndPtr>(conn->LSnd->Data) : nullptr;
        if (snd != nullptr && snd->Status == 2 && Send(prot, conn, snd) == -2) break;
        e = qvdt::NextStillHere(prot, tp, next, generation);
    }
    return 0;
}

DTDWORD Idle(ProtPtr prot, DTPtr dt) {
    if (const DTDWORD r = MangConn(prot); r != 0) return r;
    return MangSend(prot, dt);
}

DTDWORD Alive(ProtPtr, DTPtr) { return 0; }

}  // namespace
}  // namespace qvdt::mcast

extern "C" ProtPtr GetOSPMCAST(void) {
    using namespace qvdt::mcast;
    LVRegister(kBanner);
    static ProtRec table;
    table = ProtRec{};
    table.TProtocol = DT_PROT_OSPMC;
    table.InitProtocolProc = InitProtocol;
    table.ShutDownProtocolProc = ShutDownProtocol;
    table.OpenProtocolProc = OpenProtocol;
    table.CloseProtocolProc = CloseProtocol;
    table.EnableConnectionsProc = NoListeners;
    table.DisableConnectionsProc = NoListenersToClose;
    table.OpenConnectionProc = OpenConnection;
    table.CloseConnectionProc = CloseConnection;
    table.IdleProc = Idle;
    table.SendProc = Send;
    table.AliveProc = Alive;
    return &table;
}

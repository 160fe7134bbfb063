// Plain TCP (length-framed messages, optional keep-alive) and TCP stream back ends. Both share
// one set of operations; the variant of the protocol chooses the writer, the reader, how long a
// message may be and whether the keep-alive runs. A connection's identifier is its socket.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "../DTInternal.h"
#include "DTTCPIP.h"
#include "LVersion.h"
#include "TCPSys.h"
#include "QVDT.h"
#include "TCPUtil.h"

namespace qvdt::tcp {
namespace {

char kBanner[] = LV_BANNER("LIB", "DTTCPIP", 2, 1, 0, 1, "14/01/2014");

constexpr unsigned long kKeepAliveSend = 15;   // seconds without a send before an empty frame
constexpr unsigned long kKeepAliveLimit = 120;  // seconds without incoming data before closing
constexpr DTDWORD kBufferSlack = 8;             // the buffers hold RCVMaxSize + this

// What differs between the two back ends.
struct Variant {
    bool keepAlive;        // runs the keep-alive step
    DTDWORD sendSlack;     // a message may be RCVMaxSize + this long
    DTUDWORD frameExtra;   // bytes on the wire besides the message
    int (*write)(int sd, const char* data, int len, char* work, unsigned long* counter);
    int (*read)(TCPConnPtr d);
};

int WriteFramed(int sd, const char* data, int len, char* work, unsigned long* counter) {
    return SendMsg(sd, data, len, work, counter, 0);
}
int WriteStream(int sd, const char* data, int len, char* work, unsigned long* counter) {
    return SendStrm(sd, data, len, work, counter, 0);
}
// The capacity of the buffer bounds what a peer may announce.
int ReadFramed(TCPConnPtr d) {
    return RecvMsg(d->sd, d->RCVBuff, &d->LenMsg, &d->Step, &d->ActRead, d->RCVBuffSize);
}
int ReadStream(TCPConnPtr d) { return RecvStrm(d->sd, d->RCVBuff, &d->LenMsg, &d->Step, &d->ActRead, d->RCVBuffSize); }

constexpr Variant kPlain{true, 0, 4, WriteFramed, ReadFramed};
constexpr Variant kStream{false, kBufferSlack, 0, WriteStream, ReadStream};

const Variant& VariantOf(ProtPtr prot) { return prot->TProtocol == DT_PROT_TCPSTREAM ? kStream : kPlain; }

TCPConnPtr DataOf(ConnPtr conn) { return conn != nullptr ? static_cast<TCPConnPtr>(conn->PPD) : nullptr; }

// The time of day of the traces, "%H:%M:%S".
const char* TimeOfDay(char (&out)[16]) {
    const time_t now = static_cast<time_t>(DTTime());
    struct tm local{};
    if (localtime_r(&now, &local) == nullptr || std::strftime(out, sizeof out, "%H:%M:%S", &local) == 0) out[0] = '\0';
    return out;
}

// A closed socket's data leave the connection at once and go when the outermost call returns.
void FreeConnData(ConnPtr conn) { qvdt::ReleaseSocketData<TCPConnDesc>(conn); }

// The connection's data after host code (every line runs the host's debug procedure), which may
// have closed it (its data taken off), disposed of its record or closed the protocol; null when any
// of them went. The generation is the one read before the host code.
TCPConnPtr HeldData(ProtPtr prot, DTDWORD tp, ConnPtr conn, unsigned long generation) {
    return DataOf(qvdt::Held(prot, tp, conn, qvdt::kByRecord, generation));
}

// Visits every connection that has per-socket data; the visit may close it, and its lines run
// host code that may dispose of records (the next one too) or close the protocol.
template <typename Visit>
void ForEachConn(ProtPtr prot, Visit visit) {
    const DTDWORD tp = prot->TProtocol;
    for (DTLPtr e = prot->LConn; e != nullptr;) {
        DTLPtr next = e->NextList;
        auto* conn = static_cast<ConnPtr>(e->Data);
        const unsigned long generation = qvdt::RecordsGeneration();
        if (TCPConnPtr d = DataOf(conn); d != nullptr) visit(conn, d);
        e = qvdt::NextStillHere(prot, tp, next, generation);
    }
}

// The size of a connection's receive and send buffers, which its socket is also made with.
DTDWORD BufferSize(ProtPtr prot) { return static_cast<DTDWORD>(prot->RCVMaxSize) + kBufferSlack; }

// A free connection of that side with its per-socket data and both buffers; status 6 until it
// has a socket.
ConnPtr AllocConnection(ProtPtr prot, DTDWORD type) {
    if (prot == nullptr || prot->PPD == nullptr || prot->DT == nullptr) return nullptr;
    ConnPtr conn = prot->DT->DTGetConnProc(prot, DT_CONN_FREE, type, nullptr);
    if (conn == nullptr) return nullptr;
    conn->Status = DT_CONN_BROKEN;
    auto* d = static_cast<TCPConnPtr>(std::calloc(1, sizeof(TCPConnDesc)));
    if (d == nullptr) return nullptr;
    conn->PPD = d;
    const DTDWORD size = BufferSize(prot);
    d->RCVBuff = static_cast<char*>(std::malloc(static_cast<size_t>(size)));
    d->SNDBuff = static_cast<char*>(std::malloc(static_cast<size_t>(size)));
    d->RCVBuffSize = d->SNDBuffSize = size;
    if (d->RCVBuff == nullptr || d->SNDBuff == nullptr) {
        FreeConnData(conn);
        return nullptr;
    }
    d->sd = -1;
    conn->ConnID = -1;
    return conn;
}

void Broken(ProtPtr prot, ConnPtr conn);

DTDWORD CloseConnection(ProtPtr prot, ConnPtr conn) {
    TCPConnPtr d = DataOf(conn);
    if (prot == nullptr || prot->PPD == nullptr || d == nullptr) return -1;
    if (conn->Status == DT_CONN_BROKEN) return 0;
    const int sd = d->sd;
    if (sd >= 0) qvtcp::CloseWithCall(sd);
    FreeConnData(conn);
    conn->Status = DT_CONN_BROKEN;
    // The line runs host code, which may close the connection again: it comes once the close is
    // over, and nothing of the connection is used after it.
    DTDebg(0, "TCP CloseConnection %d", sd);
    return 0;
}

void Broken(ProtPtr prot, ConnPtr conn) {
    const DTDWORD tp = prot->TProtocol;
    const unsigned long generation = qvdt::RecordsGeneration();
    CloseConnection(prot, conn);
    // The close's line may have disposed of the record or closed the protocol.
    if (qvdt::Held(prot, tp, conn, qvdt::kByRecord, generation) == nullptr) return;
    if (prot->DT != nullptr && prot->DT->DTAttentionProc != nullptr) prot->DT->DTAttentionProc(prot, conn, DT_EVENT_BROKEN);
}

// The protocol's lines run host code, which may shut the protocol down and unload it: each comes
// once the slot no longer uses the record.
DTDWORD InitProtocol(ProtPtr prot) {
    prot->PPD = std::calloc(1, sizeof(TCPProtDesc));
    if (prot->PPD == nullptr) return -1;
    SetSigPipe();
    StartSockLib();
    DTDebg(0, "TCP InitProtocol");
    return 0;
}

DTDWORD ShutDownProtocol(ProtPtr prot) {
    if (prot->PPD != nullptr) {
        std::free(prot->PPD);
        prot->PPD = nullptr;
        StopSockLib();
    }
    DTDebg(0, "TCP ShutDownProtocol");
    return 0;
}

DTDWORD OpenProtocol(ProtPtr prot) {
    const DTDWORD r = prot->PPD != nullptr ? 0 : -1;
    DTDebg(0, "TCP OpenProtocol");
    return r;
}

DTDWORD CloseProtocol(ProtPtr prot) {
    if (prot->PPD == nullptr) return -1;
    const DTDWORD tp = prot->TProtocol;
    DTDWORD r = 0;
    for (DTLPtr e = prot->LConn; e != nullptr;) {
        DTLPtr next = e->NextList;
        const unsigned long generation = qvdt::RecordsGeneration();
        if ((r = CloseConnection(prot, static_cast<ConnPtr>(e->Data))) != 0) break;
        // Each close's line may have disposed of records (the next one too) or closed the protocol.
        e = qvdt::NextStillHere(prot, tp, next, generation);
    }
    DTDebg(0, "TCP CloseProtocol");
    return r;
}

// A connection of that side whose socket `make` gives (from the buffer size, writing the peer's
// address): named by the socket and put in that status; null when there is no socket. The
// make's lines run host code, which may run the pump or close the protocol: the record is taken
// once they are over.
template <typename Make>
ConnPtr WithSocket(ProtPtr prot, DTDWORD type, DTDWORD status, Make make) {
    if (prot == nullptr || prot->PPD == nullptr) return nullptr;
    const DTDWORD tp = prot->TProtocol;
    char host[sizeof(ConnRec::Host)] = {};
    const unsigned long generation = qvdt::RecordsGeneration();
    const int sd = make(static_cast<int>(BufferSize(prot)), host);
    if (sd < 0) return nullptr;
    ConnPtr conn = qvdt::StillLoaded(prot, tp, generation) != nullptr ? AllocConnection(prot, type) : nullptr;
    if (conn == nullptr) {
        KillSocket(sd);
        return nullptr;
    }
    std::memcpy(conn->Host, host, sizeof host);
    DataOf(conn)->sd = sd;
    conn->ConnID = conn->SocketID = sd;
    conn->Status = status;
    return conn;
}

DTDWORD EnableConnections(ProtPtr prot, void* data) {
    const auto* info = static_cast<TCPInfoConnPtr>(data);
    if (prot->PPD == nullptr || info == nullptr) return -1;
    ConnPtr conn = WithSocket(prot, DT_SERVER_SIDE, DT_CONN_LISTEN, [&](int, char* host) {
        return MakeServerConnection(2, info->Host, static_cast<int>(info->remotePort), host);
    });
    if (conn == nullptr) return -1;
    conn->ServiceID = info->remotePort;
    return 0;
}

DTDWORD OpenConnection(ProtPtr prot, void* data) {
    const auto* info = static_cast<TCPInfoConnPtr>(data);
    if (info == nullptr) return -1;
    int sd = -1;
    ConnPtr conn = WithSocket(prot, DT_CLIENT_SIDE, DT_CONN_NEGOTIATE, [&](int size, char* host) {
        sd = MakeConnection(2, info->Host, static_cast<int>(info->remotePort), size, host);
        return sd;
    });
    // The line runs host code: it comes once the connection is made, and nothing of it is used after.
    DTDebg(0, "TCP OpenConnection %d %s %d", sd, info->Host, static_cast<int>(info->remotePort));
    return conn != nullptr ? 0 : -1;
}

DTDWORD AcceptConnection(ProtPtr prot, ConnPtr listener) {
    TCPConnPtr ld = DataOf(listener);
    if (prot->PPD == nullptr || ld == nullptr || ReadyToRecv(ld->sd) == 0) return -1;
    // The accept's lines run host code, which may close the listener (and dispose of its record).
    const int sd = ld->sd;
    const DTDWORD service = listener->ServiceID, mode = listener->ConnMode;
    ConnPtr conn = WithSocket(prot, DT_SERVER_SIDE, DT_CONN_NEGOTIATE, [&](int size, char* host) {
        return AcceptClientConnection(2, sd, size, host);
    });
    if (conn == nullptr) return -1;
    conn->ServiceID = service;
    conn->ConnMode = mode;
    if (prot->DT->DTAttentionProc != nullptr) prot->DT->DTAttentionProc(prot, conn, DT_EVENT_ESTABLISHED);
    return 0;
}

// Writes (or goes on writing) the empty frame of the keep-alive; SendMsg's result.
int WriteKeepAlive(ConnPtr conn, TCPConnPtr d, unsigned long now) {
    unsigned long counter = d->ActSend;
    char empty[1] = {0};
    const int r = SendMsg(d->sd, empty, 0, d->SNDBuff, &counter, 0);
    if (r != 0) return r;
    d->ActSend += counter;
    if (d->ActSend >= 4) {
        d->LastSendTime = static_cast<time_t>(now);
        d->SendPending = d->ActSend = 0;
    } else {
        d->SendPending = 2;
    }
    (void)conn;
    return r;
}

// The keep-alive of a connection in secure-session mode: an empty frame after 15 seconds
// without a complete send, a close after 120 seconds without incoming data.
int MangSecureSession(ProtPtr prot, ConnPtr conn) {
    TCPConnPtr d = DataOf(conn);
    if ((conn->ConnMode & TCP_CM_KEEPALIVE) == 0 || prot->PPD == nullptr || d == nullptr) return 0;
    const unsigned long now = DTTime();
    const DTDWORD tp = prot->TProtocol, id = conn->ConnID;
    const unsigned long generation = qvdt::RecordsGeneration();
    int result = 0;
    if (d->SendPending == 2) {
        result = WriteKeepAlive(conn, d, now);
    } else if (d->SendPending == 0 && now - static_cast<unsigned long>(d->LastSendTime) > kKeepAliveSend) {
        d->ActSend = 0;
        result = WriteKeepAlive(conn, d, now);
        char when[16];
        DTDebg(0, "SEND IDLE %d Conn %d * %s", result, static_cast<int>(id), TimeOfDay(when));
        if ((d = HeldData(prot, tp, conn, generation)) == nullptr) return -1;
    }
    if (now - static_cast<unsigned long>(d->LastRecvTime) > kKeepAliveLimit) {
        DTDebg(0, "TIME OUT SECURE SESSION Conn %d", static_cast<int>(id));
        if (HeldData(prot, tp, conn, generation) != nullptr) Broken(prot, conn);
        return -1;
    }
    return result;
}

// One read on a connection whose data is waiting.
// Every line runs host code, which may close the connection (its data freed), dispose of its
// record or close the protocol: after each, the connection is found again.
void ReadStep(ProtPtr prot, ConnPtr conn, const Variant& v) {
    const DTDWORD tp = prot->TProtocol;
    const unsigned long generation = qvdt::RecordsGeneration();
    int r = 0;
    {
        // The reader's lines reach the host once the read no longer holds the buffers.
        const qvdt::HeldDebugLines held;
        r = v.read(DataOf(conn));
    }
    TCPConnPtr d = HeldData(prot, tp, conn, generation);
    if (d == nullptr) return;
    if (r == -2) {
        DTDebg(0, "TCP: Recv Detect");
        if (HeldData(prot, tp, conn, generation) != nullptr) Broken(prot, conn);
        return;
    }
    if (r == -1) {
        conn->Status = DT_CONN_OPEN;
        return;
    }
    if (r != 0 && r != -3) return;
    conn->Status = DT_CONN_OPEN;
    if (r == -3) {
        char when[16];
        DTDebg(0, "RECV IDLE Conn %d * %s", static_cast<int>(conn->ConnID), TimeOfDay(when));
        if ((d = HeldData(prot, tp, conn, generation)) == nullptr) return;
    }
    if (d->LenMsg == 0) return;
    DTDebg(0, "*** TCP: Ricevuti %d Conn %d Prot %d", static_cast<int>(d->LenMsg), static_cast<int>(conn->ConnID),
           static_cast<int>(tp));
    if ((d = HeldData(prot, tp, conn, generation)) == nullptr) return;
    void* copy = std::malloc(static_cast<size_t>(d->LenMsg));
    RcvPtr rcv = copy != nullptr ? prot->DT->DTGetRcvProc(conn, 0, nullptr) : nullptr;
    if (rcv == nullptr) {
        std::free(copy);
        DTDebg(0, "TCP: Recv message of %d bytes lost: no memory", static_cast<int>(d->LenMsg));
        return;
    }
    std::memcpy(copy, d->RCVBuff, static_cast<size_t>(d->LenMsg));
    rcv->Status = 1;
    rcv->Type = DT_EVENT_DATA;
    rcv->Data = copy;
    rcv->DataLen = d->LenMsg;
}

DTDWORD MangConn(ProtPtr prot) {
    if (prot->PPD == nullptr) return -1;
    const Variant& v = VariantOf(prot);
    ForEachConn(prot, [&](ConnPtr conn, TCPConnPtr d) {
        switch (conn->Status) {
            case DT_CONN_LISTEN:
                AcceptConnection(prot, conn);
                break;
            case DT_CONN_NEGOTIATE:
                d->LastRecvTime = d->LastSendTime = static_cast<time_t>(DTTime());
                conn->Status = DT_CONN_OPEN;
                break;
            case DT_CONN_OPEN:
                if ((v.keepAlive ? MangSecureSession(prot, conn) : 0) == 0 && DataOf(conn) != nullptr &&
                    ReadyToRecv(d->sd) != 0) {
                    d->LastRecvTime = static_cast<time_t>(DTTime());
                    conn->Status = DT_CONN_READING;
                }
                break;
            case DT_CONN_READING:
                ReadStep(prot, conn, v);
                break;
            default:
                break;
        }
    });
    return 0;
}

// A message whose last bytes are out.
void Sent(ConnPtr, TCPConnPtr d, SndPtr snd) {
    d->SendPending = d->ActSend = 0;
    d->LastSendTime = static_cast<time_t>(DTTime());
    snd->Status = 3;
    DTDebg(0, "*** TCP: Send Len %d", static_cast<int>(snd->DataLen));
}

// Writes the message, or the rest of it from ActSend on; complete when the frame is all out.
// Would-block and not-ready leave it for a later pass; a broken pipe breaks the connection;
// another error drops the message.
int WriteOn(ProtPtr prot, ConnPtr conn, TCPConnPtr d, SndPtr snd, const Variant& v, const char* who) {
    unsigned long counter = d->ActSend;
    const int r = v.write(d->sd, static_cast<const char*>(snd->Data), static_cast<int>(snd->DataLen), d->SNDBuff, &counter);
    if (r == 0) {
        d->ActSend += counter;
        if (d->ActSend >= static_cast<DTUDWORD>(snd->DataLen) + v.frameExtra) {
            Sent(conn, d, snd);
        } else {
            d->SendPending = 1;
            snd->Status = 2;
        }
    } else if (r == -1) {
        DTDebg(0, "TCP: %s NON PRONTO", who);
    } else if (r == -3) {
        DTDebg(0, "TCP: %s EWOULDBLOCK", who);
    } else if (r == -2) {
        // The line runs host code, which may flush the queue, close the connection or the protocol.
        snd->Status = 3;
        const DTDWORD tp = prot->TProtocol;
        const unsigned long generation = qvdt::RecordsGeneration();
        DTDebg(0, "TCP: %s Detect", who);
        if (HeldData(prot, tp, conn, generation) != nullptr) Broken(prot, conn);
    } else {
        snd->Status = 3;
        DTDebg(0, "TCP: %s ERROR %d", who, r);
    }
    return r;
}

DTDWORD Send(ProtPtr prot, ConnPtr conn, SndPtr snd) {
    const Variant& v = VariantOf(prot);
    TCPConnPtr d = DataOf(conn);
    const DTDWORD limit = static_cast<DTDWORD>(prot->RCVMaxSize) + v.sendSlack;
    if (prot->PPD == nullptr || d == nullptr || snd->DataLen > limit || d->SendPending != 0) {
        const DTDWORD len = snd->DataLen;
        // A message the work buffer can never hold would block the queue for good: dropped. Before
        // the line, whose host code may flush the queue.
        if (d != nullptr && len > limit) snd->Status = 3;
        DTDebg(0, "TCP: Send SKIPPED %lx %lx Len %d", reinterpret_cast<unsigned long>(prot->PPD),
               reinterpret_cast<unsigned long>(d), static_cast<int>(len));
        return -1;
    }
    d->ActSend = 0;
    return WriteOn(prot, conn, d, snd, v, "Send");
}

DTDWORD MangSend(ProtPtr prot, DTPtr) {
    if (prot == nullptr) return -1;
    const Variant& v = VariantOf(prot);
    ForEachConn(prot, [&](ConnPtr conn, TCPConnPtr d) {
        auto* snd = conn->LSnd != nullptr ? static_cast<SndPtr>(conn->LSnd->Data) : nullptr;
        if (snd != nullptr && snd->Status == 2) WriteOn(prot, conn, d, snd, v, "MangSend");
    });
    return 0;
}

DTDWORD Idle(ProtPtr prot, DTPtr dt) {
    if (const DTDWORD r = MangConn(prot); r != 0) return r;
    return MangSend(prot, dt);
}

DTDWORD DisableConnections(ProtPtr prot, ConnPtr conn) { return CloseConnection(prot, conn); }

ProtPtr Fill(ProtRec& table, DTDWORD id) {
    table = ProtRec{};
    table.TProtocol = id;
    table.InitProtocolProc = InitProtocol;
    table.ShutDownProtocolProc = ShutDownProtocol;
    table.OpenProtocolProc = OpenProtocol;
    table.CloseProtocolProc = CloseProtocol;
    table.EnableConnectionsProc = EnableConnections;
    table.DisableConnectionsProc = DisableConnections;
    table.OpenConnectionProc = OpenConnection;
    table.CloseConnectionProc = CloseConnection;
    table.IdleProc = Idle;
    table.SendProc = Send;
    return &table;
}

}  // namespace
}  // namespace qvdt::tcp

using namespace qvdt::tcp;

extern "C" {

ProtPtr GetTCPIP(void) {
    LVRegister(kBanner);
    static ProtRec table;
    return Fill(table, DT_PROT_TCP);
}

ProtPtr GetTCPSTREAM(void) {
    static ProtRec table;
    return Fill(table, DT_PROT_TCPSTREAM);
}

int SendStrm(int sd, const char* Buffer, int Len, char* TmpBuffer, unsigned long* BytesSent, int Urgent) {
    if (ReadyToSend(sd) == 0) return -1;
    if (Urgent != 0) {
        send(sd, Buffer, static_cast<size_t>(Len > 0 ? Len : 0), MSG_OOB | MSG_NOSIGNAL);
        return -1;
    }
    const unsigned long offset = *BytesSent;
    if (offset == 0 && Len > 0) std::memcpy(TmpBuffer, Buffer, static_cast<size_t>(Len));
    const size_t rest = offset < static_cast<unsigned long>(Len) ? static_cast<size_t>(Len) - offset : 0;
    const ssize_t n = send(sd, TmpBuffer + offset, rest, MSG_NOSIGNAL);
    if (n >= 0) {
        *BytesSent = static_cast<unsigned long>(n);
        return 0;
    }
    // Before the line, whose host code may change errno.
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return -3;
    if (err == EPIPE) return -2;
    DTDebg(0, "send");
    return err;
}

int RecvStrm(int ns, char* Msg, DTDWORD* Len, DTDWORD* Step, DTDWORD* ActRead, DTDWORD MaxSize) {
    if (ReadyToRecv(ns) == 0) return -1;
    if (*Step == 0) {
        *ActRead = 0;
        *Len = MaxSize;
        *Step = 1;
        if (ReadyToRecv(ns) == 0) return -1;
    }
    if (*Step != 1) {
        DTDebg(0, "TCP: Recv Internal Error %d ", static_cast<int>(*Step));
        return -2;
    }
    const DTDWORD room = *Len - *ActRead;
    const ssize_t n = room > 0 ? recv(ns, Msg + *ActRead, static_cast<size_t>(room), 0) : 0;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return -1;
    if (n <= 0) {
        *ActRead = *Len = *Step = 0;
        return -2;
    }
    *ActRead += n;
    *Len = *ActRead;
    *Step = 0;
    return 0;
}

}  // extern "C"

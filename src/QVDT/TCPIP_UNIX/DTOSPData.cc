// OSP over TCP: the receive pass, the hand-off of whole blocks to the receive queue, the writing
// of queued blocks with resumption and compression, and the internal send of control blocks.

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../DTInternal.h"
#include "../OSPWalk.h"
#include "DTOSPTCPInternal.h"
#include "OSPChannel.h"
#include "TCPSys.h"
#include "TCPUtil.h"
#include "QVThreadOwn.h"

namespace osptcp {

namespace {

void TellBusy(ConnPtr Conn, int busy) {
    OSPTCPConnDesc* sock = SocketData(Conn);
    DTSetData_xQVAPI(Conn->TProtocol, Conn->ConnID, sock != nullptr ? sock->sd : 0, busy, Conn->MaxPacketSize);
}

std::atomic<WriteFaultProc> g_writeFault{nullptr};

// Whole blocks one socket may hand to the receive queue in one pass.
constexpr int kBlocksPerPass = 8;
// Blocks beyond each socket's first that one pass takes from all its sockets together: the
// memory a pass queues stays bounded whatever the number of connections.
constexpr int kExtraBlocksPerPass = 16;
int g_extraBlocks = 0;

// With this many sockets or more to read, one poll over all of them is the pass's readiness
// test (one system call), and a socket it finds idle is not read; below it each read tells.
constexpr size_t kSharedPollFrom = 3;
unsigned long g_pass = 0;  // numbers the receive passes that polled
bool g_sharedPoll = false;  // this pass polled its sockets at once
// Whether the last pass and this one found data on an open socket: a host woken by its sockets
// while none had data was woken by a listener (or by nothing).
bool g_readBefore = false, g_readNow = false;
// Without the shared poll a listener that does not block is accepted on when the last pass
// found no data (the wake-up was the listener's), and at least every this many passes, so that
// a connecting peer waits a few passes at most while traffic flows; a busy pass costs no
// accept that finds nothing.
constexpr unsigned long kAcceptEvery = 32;

bool ListenerDue(OSPTCPConnDesc* sock, unsigned long pass) {
    if (g_sharedPoll || sock->AcceptAsync == 0 || !g_readBefore || pass - sock->TriedPass >= kAcceptEvery) {
        sock->TriedPass = pass;
        return true;
    }
    return false;
}

// Polls the protocol's listeners and open sockets at once when there are enough of them; each
// one found idle is marked with this pass's number. True when the poll was made.
bool PollSockets(ProtPtr Prot, unsigned long pass) {
    struct Polled {
        std::vector<struct pollfd> fds;
        std::vector<OSPTCPConnDesc*> socks;
    };
    Polled* mine = qvthread::ThreadOwn<Polled>();
    if (mine == nullptr) return false;
    std::vector<struct pollfd>& fds = mine->fds;
    std::vector<OSPTCPConnDesc*>& socks = mine->socks;
    fds.clear();
    socks.clear();
    ForEachConn(Prot, [&](ConnPtr c) {
        OSPTCPConnDesc* sock = SocketData(c);
        const bool listener = c->Status == DT_CONN_LISTEN && sock != nullptr && sock->AcceptAsync != 0;
        const bool open = c->Status == DT_CONN_OPEN || c->Status == DT_CONN_READING;
        if (c->Multiplexed == 0 && sock != nullptr && sock->sd >= 0 && sock->SyncQueueMsg == 0 && (listener || open)) {
            fds.push_back(qvtcp::PollEntry(static_cast<int>(sock->sd), POLLIN));
            socks.push_back(sock);
        }
        return true;
    });
    if (fds.size() < kSharedPollFrom || qvtcp::PollSockets(fds.data(), fds.size(), 0) < 0) return false;
    for (size_t i = 0; i < fds.size(); ++i)
        if (fds[i].revents == 0) socks[i]->PolledPass = pass;
    return true;
}

// True when this pass's shared poll found the socket idle and it holds no partial header whose
// time ran out (the reader, called, ends such a socket).
bool FoundIdle(const OSPTCPConnDesc* sock, unsigned long pass) {
    return sock->PolledPass == pass && !qvtcp::BlockHeaderOverdue(sock->Step, sock->LenMsg);
}

// An internal block still waiting on the queue: queued with one byte of parameters and none given.
bool IsWaitingControl(const SndRec* s) { return s->ParamsLen == 1 && s->SendParams == nullptr && s->Status != 3; }

// Breaks the connection on a block it cannot take.
DTDWORD ProtocolError(ProtPtr Prot, ConnPtr Conn) {
    DTDebg(10, "OSPTCP: PROTOCOL ERROR ON ConnID=%ld", static_cast<long>(Conn->ConnID));
    MangConnectionBroken(Prot, Conn, 0);
    return -2;
}

}  // namespace

namespace {

int ReadHeld(ConnPtr Conn, OSPTCPConnDesc* sock) {
    // The reader's trace lines reach the host when the read is over (see HeldDebugLines).
    const qvdt::HeldDebugLines held;
    return qvtcp::RecvOSPBlockAhead(static_cast<int>(sock->sd), sock->RCVBuff, &sock->LenMsg, &sock->NumMsg,
                                    &sock->Step, &sock->ActRead, static_cast<DTDWORD>(sock->RCVBuffSize), Conn,
                                    &sock->Ahead);
}

}  // namespace

int ReadSocketBlock(ConnPtr Conn, OSPTCPConnDesc* sock) {
    const int sd = static_cast<int>(sock->sd);
    const int r = ReadHeld(Conn, sock);
    // A broken read's cause, for whoever tells the user of the loss the break reports.
    if (r == -2) qvtcp::NoteLossOfRead(Conn, sd);
    return r;
}

bool ProtStillOpen(ProtPtr Prot, DTDWORD TProtocol) {
    return Prot != nullptr && DT != nullptr && DTGetProt(TProtocol, nullptr) == Prot && Prot->Status == 2 &&
           Prot->PPD != nullptr;
}

ConnPtr Refetch(ProtPtr Prot, DTDWORD TProtocol, DTDWORD ConnID, ConnPtr held) {
    if (!ProtStillOpen(Prot, TProtocol)) return nullptr;
    ConnPtr c = qvdt::Held(Prot, TProtocol, held, ConnID);
    return SocketData(c) != nullptr ? c : nullptr;
}

ConnPtr RefetchSince(ProtPtr Prot, DTDWORD TProtocol, DTDWORD ConnID, ConnPtr held, unsigned long since) {
    if (!ProtStillOpen(Prot, TProtocol)) return nullptr;
    ConnPtr c = qvdt::Held(Prot, TProtocol, held, ConnID, since);
    return SocketData(c) != nullptr ? c : nullptr;
}

bool StillReading(ProtPtr Prot, DTDWORD tp, DTDWORD id, ConnPtr c, const OSPTCPConnDesc* sock, unsigned long since) {
    return RefetchSince(Prot, tp, id, c, since) != nullptr && SocketData(c) == sock;
}

HeldSocket::HeldSocket(ProtPtr Prot, ConnPtr Conn)
    : prot_(Prot),
      tp_(Prot != nullptr ? Prot->TProtocol : 0),
      id_(Conn != nullptr ? Conn->ConnID : 0),
      conn_(Conn),
      sock_(Prot != nullptr ? SocketData(Conn) : nullptr),
      since_(qvdt::RecordsGeneration()) {}

bool HeldSocket::Back() {
    if (sock_ != nullptr && !StillReading(prot_, tp_, id_, conn_, sock_, since_)) sock_ = nullptr;
    return sock_ != nullptr;
}

HoldRecords::HoldRecords() : dt_(DT), held_(DT != nullptr ? DT->StopDestroy : 0) {
    if (dt_ != nullptr) dt_->StopDestroy = 1;
}

HoldRecords::~HoldRecords() {
    if (dt_ != nullptr && dt_ == DT) dt_->StopDestroy = held_;
}

bool ControlBacklogFull(ConnPtr Conn) {
    OSPTCPConnDesc* sock = SocketData(Conn);
    if (sock == nullptr || sock->ControlQueued <= kControlBacklogLimit) return false;
    // The running count only grows; the queue says how many still wait.
    unsigned long waiting = 0;
    for (DTLPtr e = Conn->LSnd; e != nullptr; e = e->NextList) waiting += IsWaitingControl(static_cast<SndPtr>(e->Data));
    sock->ControlQueued = waiting;
    return waiting > kControlBacklogLimit;
}

WriteFaultProc SetWriteFault(WriteFaultProc proc) { return g_writeFault.exchange(proc); }

int WriteBlock(int sd, const char* block, int len, unsigned long* sent, ConnPtr conn) {
    // Not ready while a host thread finishes its block there: the stream keeps whole blocks.
    if (DirectBlockOpen(conn)) return -1;
    if (const WriteFaultProc fault = g_writeFault.load(std::memory_order_relaxed); fault != nullptr) {
        if (const int r = fault(conn, block, len); r != 0) return r;
    }
    return SendOSPMsg(sd, block, len, sent, conn);
}

DTDWORD Idle(ProtPtr Prot, DTPtr DT) {
    const DTDWORD tp = Prot != nullptr ? Prot->TProtocol : 0;
    const unsigned long generation = qvdt::RecordsGeneration();
    const DTDWORD rc = MangConn(Prot);
    // The receive pass ran host code, which may have unloaded the protocol or ended the transport.
    if (rc != 0 || qvdt::StillLoaded(Prot, tp, generation) == nullptr) return rc;
    return MangSend(Prot, DT);
}

namespace {

// The receive pass of one open socket (status 4 idle, 5 in the middle of a block). An idle socket
// is read while it is under its receive limit and its peer takes this side's answers; a read
// that finds nothing leaves it idle (the read is the readiness test), one that finds data
// renews the last sign of the peer and makes it reading until its block is whole. Whole
// blocks are queued, several in one pass while the socket has them. False ends the pass.
bool ReadBlocks(ProtPtr Prot, ConnPtr c, unsigned long pass) {
    const DTDWORD tp = Prot->TProtocol, id = c->ConnID;
    if (FoundIdle(SocketData(c), pass)) return true;
    for (int blocks = 0; blocks < kBlocksPerPass; ++blocks) {
        if (blocks > 0 && c->Status == DT_CONN_OPEN && g_extraBlocks-- <= 0) return true;
        OSPTCPConnDesc* sock = SocketData(c);
        int r = -1;
        if (c->Status == DT_CONN_OPEN) {
            if (c->MaxRcv != 0 && c->NumRcv > c->MaxRcv) {
                // Reading waits for the host; data waiting on the socket still tells that the
                // peer is there (looked at once a second), so a host that falls behind for
                // longer than the silence allowed does not lose its connection for it.
                const time_t now = SECS();
                if (now != sock->LastRecvTime && ReadyToRecv(static_cast<int>(sock->sd)) != 0) sock->LastRecvTime = now;
                return true;
            }
            if (ControlBacklogFull(c)) return true;  // the peer takes no answers: take no requests
            if (sock->SyncQueueMsg != 0) {
                // A synchronous request owns the reads; the socket is only seen to be alive.
                if (ReadyToRecv(static_cast<int>(sock->sd)) != 0) sock->LastRecvTime = SECS();
                return true;
            }
            const time_t seen = SECS();
            const unsigned long taken = sock->Ahead.Taken;
            const unsigned long before = qvdt::RecordsGeneration();
            r = ReadSocketBlock(c, sock);
            if (!StillReading(Prot, tp, id, c, sock, before)) return ProtStillOpen(Prot, tp);
            // Nothing read: no new byte came from the socket.
            if (r == -1 && sock->Ahead.Taken == taken) return true;
            sock->LastRecvTime = seen;
            c->Status = DT_CONN_READING;
            g_readNow = true;
        } else {
            if (sock->SyncQueueMsg != 0) {
                c->Status = DT_CONN_OPEN;
                return true;
            }
            if (ControlBacklogFull(c)) return true;
            const unsigned long before = qvdt::RecordsGeneration();
            r = ReadSocketBlock(c, sock);
            if (!StillReading(Prot, tp, id, c, sock, before)) return ProtStillOpen(Prot, tp);
        }
        // A read that came back short emptied the socket: the block it completed is its last.
        const bool drained = sock->Ahead.Drained;
        // Answers to the block's control packets are sent, and events reported, meanwhile.
        const unsigned long generation = qvdt::RecordsGeneration();
        const DTDWORD q = QueueMsg(Prot, c, r, 0, sock->RCVBuff, sock->LenMsg);
        if (!ProtStillOpen(Prot, tp)) return false;
        if (q != 0 || RefetchSince(Prot, tp, id, c, generation) == nullptr || c->Status != DT_CONN_READING) return true;
        c->Status = DT_CONN_OPEN;
        if (drained) return true;
    }
    return true;
}

}  // namespace

DTDWORD MangConn(ProtPtr Prot) {
    if (Prot == nullptr || Prot->PPD == nullptr) return -1;
    const DTDWORD tp = Prot->TProtocol;
    const HoldRecords hold;
    const time_t now = SECS();
    const unsigned long pass = ++g_pass;
    g_sharedPoll = PollSockets(Prot, pass);
    g_readNow = false;
    g_extraBlocks = kExtraBlocksPerPass;
    ForEachConn(Prot, [&](ConnPtr c) {
        OSPTCPConnDesc* sock = SocketData(c);
        if (c->Multiplexed != 0 || sock == nullptr) return true;
        const DTDWORD id = c->ConnID;
        switch (c->Status) {
            case DT_CONN_NEGOTIATE:
                if (sock->WaitNegotiation == 0) {
                    sock->LastRecvTime = sock->LastSendTime = SECS();
                    sock->ProbeNumMsg = 0;
                    c->Status = DT_CONN_OPEN;
                    MarkDue(Prot, c);  // supervised from now on
                    return true;
                }
                // The established event runs the host's hook; a failure ends the pass.
                return ServeNegotiation(Prot, c) && ProtStillOpen(Prot, tp);
            case DT_CONN_OPEN: {
                // Alive and probe sends may break the socket and run the host's hook.
                const unsigned long generation = qvdt::RecordsGeneration();
                MangSecureSession(Prot, c, now);
                if (!ProtStillOpen(Prot, tp)) return false;
                if (RefetchSince(Prot, tp, id, c, generation) == nullptr || c->Status != DT_CONN_OPEN) return true;
            }
                [[fallthrough]];
            case DT_CONN_READING:
                return ReadBlocks(Prot, c, pass);
            case DT_CONN_LISTEN:
                if (FoundIdle(sock, pass) || !ListenerDue(sock, pass)) return true;
                if (AcceptConnection(Prot, c) == 0) DTDebg(10, "OSPTCP: Attesa Parametri Negoziazione");
                return true;
            default:
                return true;
        }
    });
    g_readBefore = g_readNow;
    return 0;
}

DTDWORD QueueMsg(ProtPtr Prot, ConnPtr Conn, DTDWORD RetCode, DTUDWORD MsgWaitingID, char* Msg, DTDWORD LenMsg) {
    if (SocketData(Conn) == nullptr) return -2;
    if (RetCode == -1) {
        ++__RealRead;
        return -1;
    }
    if (RetCode == -2) {
        DTDebg(10, "OSPTCP: QueueMsg socket broken Detect ConnID=%ld", static_cast<long>(Conn->ConnID));
        DTFC(0, Prot->TProtocol, Conn->ConnID, "----:(socket broken detect)");
        MangConnectionBroken(Prot, Conn, 0);
        return -2;
    }
    ++__RealRead;
    ++__NBlocks;
    // The answer of a channel request goes to that request, whichever wait reads it; a wait reads
    // 1 and looks whether it was its own.
    switch (TakeChannelAnswer(Prot, Conn, Msg, LenMsg)) {
        case AnswerTaken::ForAWait:
            // Host code at the line may close the socket: the wait finds it again.
            DTDebg(3, "OSPTCP: Sync Message Received ConnID=%ld ID=%lu", static_cast<long>(Conn->ConnID),
                   static_cast<unsigned long>(DTGetOSPFlowPacketType(Msg, LenMsg)));
            return MsgWaitingID != 0 ? 1 : 0;
        case AnswerTaken::Late:
            return 0;
        case AnswerTaken::Gone:
            return -2;
        case AnswerTaken::None:
            break;
    }
    if (MsgWaitingID != 0 && DTGetOSPFlowPacketType(Msg, LenMsg) == MsgWaitingID) {
        DTDebg(3, "OSPTCP: Sync Message Received ConnID=%ld ID=%lu", static_cast<long>(Conn->ConnID),
               static_cast<unsigned long>(MsgWaitingID));
        return 1;
    }
    if (LenMsg < 8) return ProtocolError(Prot, Conn);
    DTUWORD blockLen = 0, packets = 0;
    DTUDWORD flags = 0;
    GetOSPBlockHeader(Msg, &blockLen, &packets, &flags);
    void* body = Msg + 8;
    DTDWORD bodyLen = LenMsg - 8;
    if (flags != 0) {
        if (Conn->EncDecFunc == nullptr) {
            DTDebg(10, "OSPTCP: ERROR COMPRESSED PACKET ON ConnID=%ld", static_cast<long>(Conn->ConnID));
            return ProtocolError(Prot, Conn);
        }
        _Conn = Conn;
        // The block procedure is host code (the host's own, or the compressor's lines), which may
        // close the connection (its receive buffer, Msg, freed) or its protocol.
        HeldSocket held(Prot, Conn);
        DTDWORD expanded = 0;
        {
            qvdt::HostCode host;
            expanded = Conn->EncDecFunc(Prot->TProtocol, Conn->ConnID, 0, &body, &bodyLen);
        }
        if (!held.Back()) return -2;
        // A block that does not expand, or expands beyond what a block header can describe, is
        // no block: the stream cannot be trusted any more.
        if (expanded == 0 || bodyLen > 0xFFFF) return ProtocolError(Prot, Conn);
        MakeOSPBlockHeader(Msg, static_cast<DTUWORD>(bodyLen), packets, 0);
    }
    const DTDWORD total = bodyLen + 8;
    // A large plain block read into the socket's buffer is queued in that buffer itself.
    OSPTCPConnDesc* sock = flags == 0 ? SocketData(Conn) : nullptr;
    auto* copy = sock != nullptr && Msg == sock->RCVBuff
                     ? static_cast<char*>(qvdt::HandOverReceiveBuffer(&sock->RCVBuff, sock->RCVBuffSize,
                                                                       static_cast<size_t>(total)))
                     : nullptr;
    if (copy == nullptr) {
        copy = static_cast<char*>(qvdt::TakeBlockMemory(static_cast<size_t>(total)));
        if (copy == nullptr) return 0;
        std::memcpy(copy, Msg, 8);
        std::memcpy(copy + 8, body, static_cast<size_t>(bodyLen));
    }
    const DTDWORD tp = Prot->TProtocol, id = Conn->ConnID;
    const unsigned long generation = qvdt::RecordsGeneration();
    bool sound = false;
    qvdt::ParseOSPBlock(Conn, copy, total, &sound);
    // Its answers may have broken the socket, and the events the host's hook ran meanwhile may
    // have closed it or the protocol: the block then goes with the connection, counted nowhere.
    if (RefetchSince(Prot, tp, id, Conn, generation) == nullptr || Conn->Status == DT_CONN_BROKEN) {
        std::free(copy);
        return -2;
    }
    DTLPtr elem = nullptr;
    RcvPtr r = Prot->DT != nullptr && Prot->DT->DTGetRcvProc != nullptr ? Prot->DT->DTGetRcvProc(Conn, 0, &elem) : nullptr;
    if (r == nullptr) {
        std::free(copy);
        return 0;
    }
    // The dispatch need not check again a block found sound here.
    if (sound && elem != nullptr && elem->Data == r) elem->ElemType = qvdt::kSoundOSPBlock;
    r->Status = 1;
    r->Type = DT_EVENT_DATA;
    r->DataLen = total;
    r->Data = copy;
    r->TimeIn = OSPGetESecs();
    if (Conn->Stat != nullptr) Conn->Stat->NumBytesApplRecv += static_cast<DTUDWORD>(total);
    return 0;
}

DTDWORD MangSend(ProtPtr Prot, DTPtr) {
    if (Prot == nullptr) return -1;
    ForEachConn(Prot, [&](ConnPtr c) {
        SndPtr head = HeadSnd(c);
        if (head == nullptr || head->Status != 2 || SocketData(c) == nullptr) return true;
        return Send(Prot, c, head) != -2;
    });
    return 0;
}

Prepared PrepareBlock(ProtPtr Prot, ConnPtr Conn, SndPtr S) {
    if (Conn->Stat != nullptr) Conn->Stat->NumBytesApplSent += static_cast<DTUDWORD>(S->DataLen);
    if (Conn->EncDecFunc == nullptr || S->DataLen <= 8) return Prepared::Plain;
    _Conn = Conn;
    void* body = static_cast<char*>(S->Data) + 8;
    DTDWORD len = S->DataLen - 8;
    // The block procedure is host code (the host's own, or the compressor's lines), which may
    // close the connection (its send queue freed), flush its queue or close its protocol.
    HeldSocket held(Prot, Conn);
    const DTEncDecFuncPtr proc = Conn->EncDecFunc;
    DTDWORD packed = 0;
    {
        qvdt::HostCode host;
        packed = proc(Prot->TProtocol, Conn->ConnID, 1, &body, &len);
    }
    // The block is the head of its queue unless the procedure queued or sent something.
    if (!held.Back() || (HeadSnd(Conn) != S && qvdt::ElemOf(Conn->LSnd, S) == nullptr)) return Prepared::Gone;
    // The HTTP tunnel's compressor packs every body; the block fits its buffer all the same.
    if (packed == 0 || len > 0xFFFF) return Prepared::Plain;
    if (proc == EncDecBuffer && len >= S->DataLen - 8) return Prepared::Plain;
    DTUWORD blockLen = 0, packets = 0;
    DTUDWORD flags = 0;
    GetOSPBlockHeader(S->Data, &blockLen, &packets, &flags);
    if (len > S->DataLen - 8) {
        void* grown = std::realloc(S->Data, static_cast<size_t>(len) + 8);
        if (grown == nullptr) return Prepared::Plain;
        S->Data = grown;
    }
    std::memcpy(static_cast<char*>(S->Data) + 8, body, static_cast<size_t>(len));
    S->DataLen = len + 8;
    MakeOSPBlockHeader(S->Data, static_cast<DTUWORD>(len), packets, 1);
    return Prepared::Compressed;
}

DTDWORD Send(ProtPtr Prot, ConnPtr Conn, SndPtr S) {
#if !defined(_WIN32)  // tunnels: not in the Windows build
    if (Conn != nullptr && Conn->PutProc != nullptr) return ngosp::Send(Prot, Conn, S);
#endif
    OSPTCPConnDesc* sock = SocketData(Conn);
    if (Prot == nullptr || sock == nullptr || S == nullptr) {
        if (S != nullptr) S->Status = 3;
        return -1;
    }
    // A synchronous request partly written owns the stream until its last byte: the block waits.
    if (sock->SyncWriting != 0) return -1;
    DTDWORD rc = -1;
    bool compressed = false;
    // The write itself tells whether the socket takes data (it never waits). A block that is to
    // be compressed is first tested, so that it is not compressed for a socket that takes
    // nothing; a new plain block that the socket did not take is counted again next time.
    const bool fresh = S->Status == 1;
    if (!fresh || Conn->EncDecFunc == nullptr || ReadyToSend(static_cast<int>(sock->sd)) != 0) {
        if (fresh) {
            const Prepared prepared = PrepareBlock(Prot, Conn, S);
            if (prepared == Prepared::Gone) return -2;
            compressed = prepared == Prepared::Compressed;
        }
        unsigned long counter = sock->ActSend;
        rc = WriteBlock(static_cast<int>(sock->sd), static_cast<const char*>(S->Data), static_cast<int>(S->DataLen),
                        &counter, Conn);
        if (rc == -1 && fresh && !compressed && Conn->Stat != nullptr) Conn->Stat->NumBytesApplSent -= S->DataLen;
        sock->ActSend = static_cast<unsigned>(counter);
    }
    if (rc == 0 && sock->ActSend >= static_cast<unsigned>(S->DataLen)) {
        sock->ActSend = 0;
        sock->LastSendTime = SECS();
        CountSentBlock(Prot, Conn, sock);
        S->Status = 3;
        const long len = static_cast<long>(S->DataLen);
        // The line runs host code, which may close the connection or flush its queue: it comes
        // last, once the block and the connection are no longer used.
        TellBusy(Conn, 0);
        DTDebg(3, "OSPTCP: Send Len %ld", len);
        return 0;
    }
    if (rc == 0) {
        S->Status = 2;
        TellBusy(Conn, 1);
        DTDebg(3, "OSPTCP: ************* Send Pending *************");
        return 0;
    }
    if (rc == -1 || rc == -3) {
        if (compressed) {
            S->Status = 2;  // never compressed twice
            TellBusy(Conn, 1);
        }
        DTDebg(0, rc == -1 ? "OSPTCP: Send NON PRONTO" : "OSPTCP: Send EWOULDBLOCK");
        return rc;
    }
    // A broken socket or a write error: the lines run host code, so the break is reported only
    // of a connection still held after them.
    S->Status = 3;
    HeldSocket held(Prot, Conn);
    const DTDWORD tp = Prot->TProtocol, id = Conn->ConnID;
    if (rc == -2) {
        DTDebg(10, "OSPTCP: Send socket broken Detect ConnID=%ld", static_cast<long>(id));
        DTFC(0, tp, id, "----:(send socket broken detect)");
    } else {
        DTDebg(10, "OSPTCP: Send ERROR %ld Socket=%ld Status=%ld ConnID=%ld", static_cast<long>(rc), sock->sd,
               static_cast<long>(Conn->Status), static_cast<long>(id));
        DTFC(0, tp, id, "----:(send error detect %ld)", static_cast<long>(rc));
    }
    if (held.Back()) MangConnectionBroken(Prot, Conn, 0);
    return rc;
}

SndPtr QueueInternal(ConnPtr Conn, const char* Buffer, int Len) {
    auto* copy = static_cast<char*>(std::malloc(static_cast<size_t>(Len)));
    SndPtr s = copy != nullptr ? DTNewSnd(Conn, 1) : nullptr;
    if (s == nullptr) {
        std::free(copy);
        return nullptr;
    }
    std::memcpy(copy, Buffer, static_cast<size_t>(Len));
    s->Status = 1;
    s->DataLen = Len;
    s->ParamsLen = 1;
    s->Data = copy;
    if (OSPTCPConnDesc* sock = SocketData(Conn)) ++sock->ControlQueued;
    return s;
}

DTDWORD TCPSendOSPMsg(ConnPtr Conn, char* Buffer, int Len, unsigned long* BytesSent, int Async) {
    if (Conn != nullptr && Conn->Multiplexed != 0) Conn = Conn->ParentConn;
#if !defined(_WIN32)  // tunnels: not in the Windows build
    if (Conn != nullptr && Conn->PutProc != nullptr) return ngosp::TCPSendOSPMsg(Conn, Buffer, Len, BytesSent, Async);
#endif
    OSPTCPConnDesc* sock = SocketData(Conn);
    if (sock == nullptr || Buffer == nullptr || Len <= 0) return -1;
    ProtPtr Prot = DTGetProt(Conn->TProtocol, nullptr);
    if (Async != 0) {
        SndPtr s = QueueInternal(Conn, Buffer, Len);
        if (s == nullptr) return -1;
        if (HeadSnd(Conn) == s) {
            Send(Prot, Conn, s);
        } else {
            DTFC(5, Conn->TProtocol, Conn->ConnID, "----:(internal send asincrona differita)");
        }
        return 0;
    }
    // Host code in the idle passes of another request's write on this socket: that request is
    // partly written, and this one could only go in the middle of it.
    if (sock->SyncWriting != 0) return -1;
    const time_t T = static_cast<time_t>(NegotiationSeconds());
    const DTDWORD tp = Conn->TProtocol, id = Conn->ConnID;
    // Each idle pass may break the socket or run the host's hook: the connection is found again.
    auto idle = [&] {
        if (Refetch(Prot, tp, id, Conn) == nullptr) return false;
        SyncIdle(Prot);
        return Refetch(Prot, tp, id, Conn) != nullptr;
    };
    time_t start = SECS();
    SndPtr head = HeadSnd(Conn);
    if (head != nullptr && head->Status == 2) {
        while (SECS() - start < T && Conn->Status != DT_CONN_BROKEN) {
            if (WaitToSend(static_cast<int>(SocketData(Conn)->sd)) != 0 && Send(Prot, Conn, head) == 0 &&
                head->Status == 3)
                break;
            if (!idle()) return -1;
            head = HeadSnd(Conn);
            if (head == nullptr || head->Status != 2) break;
        }
        if (Refetch(Prot, tp, id, Conn) == nullptr) return -1;
        head = HeadSnd(Conn);
        if (head != nullptr && head->Status == 2) return -1;
    }
    Conn->StopDestroy = 1;
    unsigned long written = BytesSent != nullptr ? *BytesSent : 0;
    DTDWORD rc = 0;
    bool gone = false;
    bool heldBack = false;  // the request was partly written while the passes ran
    start = SECS();
    while (SECS() - start < 4 * T && written < static_cast<unsigned long>(Len)) {
        sock = SocketData(Conn);
        if (ReadyToSend(static_cast<int>(sock->sd)) != 0) {
            rc = WriteBlock(static_cast<int>(sock->sd), Buffer, Len, &written, Conn);
            if (rc == -2 || rc > 0) break;
        }
        // Once part of it is out, what the idle passes would send (the answers to the peer's
        // control blocks) waits behind it.
        sock->SyncWriting = written > 0 && written < static_cast<unsigned long>(Len) ? 1 : 0;
        heldBack = heldBack || sock->SyncWriting != 0;
        if (written < static_cast<unsigned long>(Len) && !idle()) {
            gone = true;
            break;
        }
    }
    if (!gone || ProtStillOpen(Prot, tp)) {
        if (OSPTCPConnDesc* s = SocketData(Conn)) s->SyncWriting = 0;
    }
    if (BytesSent != nullptr) *BytesSent = written;
    DTDebg(3, "OSPTCP: Send Len %d (internal send) RetCode=%ld", Len, static_cast<long>(rc));
    // A protocol closed meanwhile took the record with it.
    if (gone && !ProtStillOpen(Prot, tp)) return rc == 0 ? -1 : rc;
    if (written < static_cast<unsigned long>(Len)) {
        DTDebg(10, "OSPTCP: ConnID=%ld ************* Internal Send Pending *************", static_cast<long>(id));
        DTFC(0, tp, id, "----:(Internal Send pending to send=%ld error=%ld)",
             static_cast<long>(Len - static_cast<long>(written)), static_cast<long>(rc));
        Conn->StopDestroy = 0;
        if (SocketData(Conn) != nullptr) MangConnectionBroken(Prot, Conn, 0);
        return rc == 0 ? -1 : rc;
    }
    if (Conn->Stat != nullptr) Conn->Stat->NumBytesApplSent += static_cast<DTUDWORD>(Len);
    Conn->StopDestroy = 0;
    if (heldBack) SendHeldBack(Prot, Conn);
    return rc;
}

void SendHeldBack(ProtPtr Prot, ConnPtr Conn) {
    const SndPtr head = HeadSnd(Conn);
    if (head != nullptr && head->Status == 1 && SocketData(Conn) != nullptr) Send(Prot, Conn, head);
}

}  // namespace osptcp

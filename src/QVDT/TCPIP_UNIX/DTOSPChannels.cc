// OSP over TCP: opening and closing channels, alive messages, probes, the silence and
// unused-channel supervision, and the report of broken sockets and channels.
#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "../DTInternal.h"
#include "DTOSPTCPInternal.h"
#include "OSPChannel.h"
#include "TCPUtil.h"

namespace osptcp {

namespace {

// The texts of one kind of channel negotiation.
struct ChannelTexts {
    const char* made;      // request built, with its dump
    const char* sendFlow;  // request sent (flow trace)
    const char* sent;      // request sent
    const char* recv;      // answer wait over
    const char* timeout;   // no answer
    const char* timeoutFlow;
    const char* confirmed;  // answer received (flow trace)
};

constexpr ChannelTexts kOpenTexts = {"OSPTCP: DTMakeOSPOpenChannelReq OK %s", "SEND:CH OPEN REQUIRED",
                                     "OSPTCP: Send DTMakeOSPOpenChannelReq OK",
                                     "OSPTCP: Recv DTMakeOSPOpenChannelRes Len=%ld,NMsg=%ld",
                                     "OSPTCP: OpenChannelNegotiation TIMEOUT %ld", "XXXX:CH OPEN NEGOTIATION TIMEOUT",
                                     "RECV:CH OPEN CONFIRMATION"};
constexpr ChannelTexts kCloseTexts = {"OSPTCP: DTMakeOSPCloseChannelReq OK %s", "SEND:CH CLOSE REQUIRED",
                                      "OSPTCP: Send DTMakeOSPCloseChannelReq OK",
                                      "OSPTCP: Recv DTMakeOSPCloseChannelRes Len=%ld,NMsg=%ld",
                                      "OSPTCP: CloseChannelNegotiation TIMEOUT %ld",
                                      "XXXX:CH CLOSE NEGOTIATION TIMEOUT", "RECV:CH CLOSE CONFIRMATION"};

bool RoomForRequest(const OSPTCPConnDesc* sock) {
    for (const OSPTCPRequestRec& r : sock->Requests)
        if (r.Serial == 0) return true;
    return false;
}

// A slot freed: its request answered, given up and answered, or not sent after all.
void FreeRequest(OSPTCPConnDesc* sock, OSPTCPRequestRec& r) {
    if (r.Serial == 0) return;
    r = OSPTCPRequestRec{};
    --sock->OpenRequests;
}

void DropRequest(OSPTCPConnDesc* sock, unsigned long serial) {
    for (OSPTCPRequestRec& r : sock->Requests)
        if (r.Serial == serial) FreeRequest(sock, r);
}

// Sends a channel request on the socket and waits for its own answer, which comes parsed in
// `answer`: the parser's result, -1 when no answer came (or the socket has no room for one more
// request: nothing is sent then), or the send's non-zero result.
DTDWORD ChannelNegotiation(ProtPtr Prot, ConnPtr Socket, char* req, DTDWORD len, DTUDWORD answerID, DTUWORD channel,
                           const ChannelTexts& t, OSPTCPRequestRec* answer) {
    if (req == nullptr) return -1;
    // Each line runs host code, which may close the socket or its protocol; after the wait only
    // identifiers are used.
    const DTDWORD tp = Prot->TProtocol, id = Socket->ConnID;
    HeldSocket held(Prot, Socket);
    if (!held.After([&] { DTDebg(0, t.made, DTOSPDump(req, static_cast<int>(len))); })) return -1;
    const unsigned long serial = BeginRequest(held.Sock(), answerID, channel);
    if (serial == 0) {
        DTDebg(0, "OSPTCP: ConnID=%ld has %d channel requests unanswered: the request is not sent", static_cast<long>(id),
               OSPTCP_MAX_REQUESTS);
        DTFC(0, tp, id, "XXXX:CH REQUEST NOT SENT < %d requests unanswered >", OSPTCP_MAX_REQUESTS);
        return -1;
    }
    const DTDWORD sent = TCPSendOSPMsg(Socket, req, static_cast<int>(len), nullptr, 0);
    if (sent != 0) {
        if (held.Back()) DropRequest(held.Sock(), serial);
        return sent;
    }
    if (!held.After([&] {
            DTFC(0, tp, id, "%s", t.sendFlow);
            DTDebg(0, "%s", t.sent);
        }))
        return -1;
    DTDWORD got = 0, nmsg = 0;
    const DTDWORD arrived = SyncRequest(Prot, Socket, held.Sock()->sd, nullptr, &got, &nmsg, answerID, serial);
    // Taken before any line: an answer that came is this request's, one that did not is left to
    // come late.
    const bool have = held.Back() && EndRequest(held.Sock(), serial, answer);
    DTDebg(0, t.recv, static_cast<long>(have ? answer->Len : got), static_cast<long>(have ? answer->NMsg : nmsg));
    if (!have) {
        DTDebg(5, t.timeout, static_cast<long>(arrived));
        DTFC(0, tp, id, "%s", t.timeoutFlow);
        return -1;
    }
    DTFC(0, tp, id, "%s", t.confirmed);
    return answer->Parsed;
}

// Whether the socket takes a block now: nothing of an earlier block still waits to go and the
// system has room. A tunnel's connection answers through its own procedures: it is asked as ever.
bool RoomNow(ConnPtr socket) {
    if (socket->PutProc != nullptr) return true;
    const OSPTCPConnDesc* sock = SocketData(socket);
    if (sock == nullptr) return false;
    const SndPtr head = HeadSnd(socket);
    return (head == nullptr || head->Status != 2) && ReadyToSend(static_cast<int>(sock->sd)) != 0;
}

bool IsChannelOf(ConnPtr c, ConnPtr socket) {
    return c != nullptr && c->Multiplexed != 0 && c->ParentConn == socket;
}

}  // namespace

unsigned long BeginRequest(OSPTCPConnDesc* sock, DTUDWORD AnswerID, DTUWORD Channel) {
    for (OSPTCPRequestRec& r : sock->Requests) {
        if (r.Serial != 0) continue;
        r = OSPTCPRequestRec{};
        r.Serial = ++sock->LastRequest;
        ++sock->OpenRequests;
        r.AnswerID = AnswerID;
        r.Channel = Channel;
        r.Waiting = 1;
        return r.Serial;
    }
    return 0;
}

bool CloseUnderway(const OSPTCPConnDesc* sock, DTUWORD Channel) {
    for (const OSPTCPRequestRec& r : sock->Requests)
        if (r.Serial != 0 && r.Waiting != 0 && r.AnswerID == OSP_CLOS_CHANNEL_RES_ID && r.Channel == Channel) return true;
    return false;
}

bool RequestAnswered(const OSPTCPConnDesc* sock, unsigned long Serial) {
    for (const OSPTCPRequestRec& r : sock->Requests)
        if (r.Serial == Serial) return r.Arrived != 0;
    return false;
}

bool EndRequest(OSPTCPConnDesc* sock, unsigned long Serial, OSPTCPRequestRec* answer) {
    for (OSPTCPRequestRec& r : sock->Requests) {
        if (r.Serial != Serial) continue;
        if (r.Arrived == 0) {
            r.Waiting = 0;
            return false;
        }
        if (answer != nullptr) *answer = r;
        FreeRequest(sock, r);
        return true;
    }
    return false;
}

AnswerTaken TakeChannelAnswer(ProtPtr Prot, ConnPtr Conn, char* Msg, DTDWORD LenMsg) {
    // Every block read passes here: a socket with no request unanswered costs one test.
    const OSPTCPConnDesc* sock = SocketData(Conn);
    if (sock == nullptr || sock->OpenRequests == 0) return AnswerTaken::None;
    const DTUDWORD pdu = DTGetOSPFlowPacketType(Msg, LenMsg);
    if (pdu != OSP_OPEN_CHANNEL_RES_ID && pdu != OSP_CLOS_CHANNEL_RES_ID) return AnswerTaken::None;
    // As the wait's own buffer held it: the first 1024 bytes.
    const DTDWORD n = LenMsg < 1024 ? LenMsg : 1024;
    OSPTCPRequestRec got{};
    // The parser's lines run host code, which may close the socket or its protocol.
    HeldSocket held(Prot, Conn);
    if (!held.After([&] {
            got.Parsed = pdu == OSP_OPEN_CHANNEL_RES_ID ? DTGetOSPOpenChannelRes(&got.Open, Msg, n)
                                                        : DTGetOSPCloseChannelRes(&got.Close, Msg, n);
        }))
        return AnswerTaken::Gone;
    // A close's answer names its channel; an open's answers the oldest open (a malformed close
    // answer, the oldest close: it fails that close).
    OSPTCPRequestRec* match = nullptr;
    for (OSPTCPRequestRec& r : held.Sock()->Requests) {
        if (r.Serial == 0 || r.Arrived != 0 || r.AnswerID != pdu) continue;
        if (pdu == OSP_CLOS_CHANNEL_RES_ID && got.Parsed == 0 && r.Channel != got.Close.ChannelID) continue;
        if (match == nullptr || r.Serial < match->Serial) match = &r;
    }
    if (match == nullptr) return AnswerTaken::None;
    if (match->Waiting != 0) {
        match->Arrived = 1;
        match->Parsed = got.Parsed;
        match->Open = got.Open;
        match->Close = got.Close;
        match->Len = LenMsg;
        DTUWORD blockLen = 0, packets = 0;
        DTUDWORD flags = 0;
        GetOSPBlockHeader(Msg, &blockLen, &packets, &flags);
        match->NMsg = packets;
        return AnswerTaken::ForAWait;
    }
    FreeRequest(held.Sock(), *match);
    const DTDWORD tp = Prot->TProtocol, id = Conn->ConnID;
    if (pdu == OSP_CLOS_CHANNEL_RES_ID || got.Parsed != 0 || got.Open.ResultCode != OpenChNormal || got.Open.ChannelID == 0) {
        return held.After([&] { DTFC(0, tp, id, "RECV:CH ANSWER AFTER ITS WAIT < ignored >"); }) ? AnswerTaken::Late
                                                                                              : AnswerTaken::Gone;
    }
    // An open given up that the peer granted all the same: this side holds no such channel, so the
    // peer is asked to close it again, and both ends agree.
    const DTUWORD channel = got.Open.ChannelID;
    OSPCloseChannelReqRec req{channel, CloseChNormal};
    DTDWORD len = 0;
    auto* blk = static_cast<char*>(DTMakeOSPCloseChannelReq(&req, &len));
    const unsigned long late = BeginRequest(held.Sock(), OSP_CLOS_CHANNEL_RES_ID, channel);
    if (late != 0) EndRequest(held.Sock(), late, nullptr);  // its answer is only traced
    const DTDWORD rc = blk != nullptr ? TCPSendOSPMsg(Conn, blk, static_cast<int>(len), nullptr, 1) : -1;
    if (!held.Back()) return AnswerTaken::Gone;
    if (rc != 0 && late != 0) DropRequest(held.Sock(), late);
    return held.After([&] {
        DTDebg(1, "OSPTCP: OpenChannel ConnID=%ld answered after its wait: channel %u closed again (%ld)",
               static_cast<long>(id), static_cast<unsigned>(channel), static_cast<long>(rc));
        DTFC(0, tp, id, "XXXX:CH LATE OPEN < channel %u closed again >", static_cast<unsigned>(channel));
    })
               ? AnswerTaken::Late
               : AnswerTaken::Gone;
}

DTDWORD OpenChannel(ProtPtr Prot, ConnPtr Conn, void*) {
    DTDWORD rc = -1;
    if (Prot == nullptr || Conn == nullptr || Conn->Multiplexed == 0 || Conn->ParentConn == nullptr) {
        DTDebg(0, "OSPTCP: OpenChannel NO MULTIPLEXED Conn %p Multiplexed %d ParentConn %p", static_cast<void*>(Conn),
               Conn != nullptr ? Conn->Multiplexed : 0, Conn != nullptr ? static_cast<void*>(Conn->ParentConn) : nullptr);
        DTDebg(1, "OSPTCP: OpenChannel (%ld) ConnID=%ld", static_cast<long>(rc),
               static_cast<long>(Conn != nullptr ? Conn->ConnID : -1));
        return rc;
    }
    ConnPtr parent = Conn->ParentConn;
    if (SocketData(parent) == nullptr) {
        DTDebg(0, "OSPTCP: OpenChannel Parent Conn no Private Data");
        Conn->Status = DT_CONN_BROKEN;
        return -1;
    }
    OSPOpenChannelReqRec req{};
    const DTDWORD mode = Conn->ConnMode;
    if ((mode & CM_OSPNGSR) != 0) {
        req.GChannel = NGChannel;
        req.FlowSource = SRFlow;
    } else {
        req.GChannel = (mode & (CM_OSPGRECV | CM_OSPGSEND)) != 0 ? GChannel : NGChannel;
        req.FlowSource = (mode & (CM_OSPNGSEND | CM_OSPGSEND)) != 0 ? SendFlow : RecvFlow;
    }
    const DTDWORD tp = Prot->TProtocol, parentID = parent->ConnID;
#if !defined(_WIN32)  // tunnels: not in the Windows build
    if (parent->PutProc != nullptr && !ngosp::WaitTimeLeft()) {
        // The answer could not be waited for: a request made now would open a channel at the
        // peer that this side never learns of. Refused before anything is sent; an open between
        // passes, or in a later pass, has its wait.
        Conn->Status = DT_CONN_BROKEN;
        DTDebg(0, "OSPTCP: OpenChannel REFUSED ConnID=%ld: no time left in this pass to wait for the answer",
               static_cast<long>(parentID));
        DTFC(0, tp, parentID, "XXXX:CH OPEN REFUSED < no time left in this pass to wait for the answer >");
        return -1;
    }
#endif
    DTDWORD len = 0;
    OwnBlock own;
    void* built = DTMakeOSPOpenChannelReq(&req, &len);
    char* blk = own.Take(built, len);
    OSPTCPRequestRec answer{};
    const OSPOpenChannelResRec& res = answer.Open;
    const unsigned long since = qvdt::RecordsGeneration();
    // The wait runs idle passes and the host's hook, and lines and lookups run host code: a
    // protocol closed meanwhile takes both records with it, and a socket closed meanwhile (its
    // channels broken with it) may have been disposed of since, the channel too.
    const auto stays = [&] {
        return ProtStillOpen(Prot, tp) && qvdt::Held(Prot, tp, Conn, qvdt::kByRecord, since) != nullptr;
    };
    const DTDWORD neg = ChannelNegotiation(Prot, parent, blk, len, OSP_OPEN_CHANNEL_RES_ID, 0, kOpenTexts, &answer);
    if (!stays()) {
        DTDebg(1, "OSPTCP: OpenChannel (%d)", -1);
        return -1;
    }
    if (neg != 0) {
        DTDebg(0, "OSPTCP: OpenChannelNegotiation ERROR %ld", static_cast<long>(neg));
    } else if (res.ResultCode == OpenChNormal && Refetch(Prot, tp, parentID, parent) != nullptr) {
        const DTDWORD granted = (parentID & 0xFFFF) + (static_cast<DTDWORD>(res.ChannelID) << 16);
        // Channel 0 is the socket's own, and a number already in use would give two channels
        // one identifier: the open fails.
        ConnPtr holder = DTGetConnFromID(tp, granted);
        if (!stays()) {
            DTDebg(1, "OSPTCP: OpenChannel (%d)", -1);
            return -1;
        }
        if (res.ChannelID == 0 || (holder != nullptr && holder != Conn)) {
            DTDebg(0, "OSPTCP: OpenChannel INVALID CHANNEL %u ConnID=%ld", static_cast<unsigned>(res.ChannelID),
                   static_cast<long>(parentID));
            DTFC(0, tp, parentID, "XXXX:CH OPEN REFUSED < invalid channel %u >", static_cast<unsigned>(res.ChannelID));
        } else if (Refetch(Prot, tp, parentID, parent) != nullptr) {
            Conn->ConnMode = DTOSPBuildChannelType(res.GChannel, res.FlowSource, 0);
            Conn->ConnID = granted;
            rc = 0;
        }
    }
    // The last lines run host code: only identifiers are used after the first.
    const DTDWORD id = Conn->ConnID;
    if (rc == 0) {
        Conn->Status = DT_CONN_NEGOTIATE;
        DTFC(0, tp, id, "XXXX:CH OPENED");
    } else {
        Conn->Status = DT_CONN_BROKEN;
    }
    DTDebg(1, "OSPTCP: OpenChannel (%ld) ConnID=%ld", static_cast<long>(rc), static_cast<long>(id));
    return rc;
}

DTDWORD CloseChannel(ProtPtr Prot, ConnPtr Conn) {
    if (Prot == nullptr || Conn == nullptr || Conn->Multiplexed == 0 || Conn->ParentConn == nullptr) {
        DTDebg(0, "OSPTCP: CloseChannel NO MULTIPLEXED Conn %p Multiplexed %d ParentConn %p", static_cast<void*>(Conn),
               Conn != nullptr ? Conn->Multiplexed : 0, Conn != nullptr ? static_cast<void*>(Conn->ParentConn) : nullptr);
        DTDebg(1, "OSPTCP: CloseChannel (%d)", -1);
        return -1;
    }
    DTDWORD rc = -1;
    ConnPtr parent = Conn->ParentConn;
    const DTUWORD number = static_cast<DTUWORD>((Conn->ConnID >> 16) & 0xFFFF);
    const DTDWORD tp = Prot->TProtocol, id = Conn->ConnID;
    if (OSPTCPConnDesc* ps = SocketData(parent); ps != nullptr && CloseUnderway(ps, number)) {
        // Asked again while its close waits for the answer (host code in that wait's passes): the
        // request went once, and that close ends it.
        Conn->Status = DT_CONN_BROKEN;
        DTDebg(1, "OSPTCP: CloseChannel ConnID=%ld already under close", static_cast<long>(id));
        return 0;
    }
    if (OSPTCPConnDesc* ps = SocketData(parent); ps != nullptr) {
        // The request's lines, its send and its wait run host code: a protocol closed meanwhile
        // takes the records with it, and a socket closed meanwhile (its channels broken with it)
        // may have been disposed of since, this channel too.
        const unsigned long since = qvdt::RecordsGeneration();
        OSPCloseChannelReqRec req{number, CloseChNormal};
        DTDWORD len = 0;
        OwnBlock own;
        void* built = DTMakeOSPCloseChannelReq(&req, &len);
        char* blk = own.Take(built, len);
        if (!RoomNow(parent) || !RoomForRequest(ps) || ps->SyncWriting != 0) {
            // A peer that has stopped reading (or leaves requests unanswered): waiting would hold
            // the host for the whole time-out. The request is queued behind what waits, to go
            // when the socket drains (its late answer is only traced), and the channel closes now.
            // So is one asked for while another request is partly written there (host code in
            // that write's passes): it goes once that request is whole.
            const unsigned long late = BeginRequest(ps, OSP_CLOS_CHANNEL_RES_ID, number);
            if (late != 0) EndRequest(ps, late, nullptr);
            HeldSocket held(Prot, parent);
            const DTDWORD parentID = parent->ConnID;
            if (blk != nullptr && held.After([&] { DTDebg(0, kCloseTexts.made, DTOSPDump(blk, static_cast<int>(len))); })) {
                rc = TCPSendOSPMsg(parent, blk, static_cast<int>(len), nullptr, 1);
                if (rc != 0 && late != 0 && held.Back()) DropRequest(held.Sock(), late);
                if (rc == 0 && ProtStillOpen(Prot, tp)) DTFC(0, tp, parentID, "%s", kCloseTexts.sendFlow);
            }
        } else {
            OSPTCPRequestRec answer{};
            rc = ChannelNegotiation(Prot, parent, blk, len, OSP_CLOS_CHANNEL_RES_ID, number, kCloseTexts, &answer);
            if (rc == 0 && answer.Close.ChannelID != number) DTDebg(0, "OSPTCP: CloseChannel INVALID RESPONSE");
        }
        if (!ProtStillOpen(Prot, tp) || qvdt::Held(Prot, tp, Conn, qvdt::kByRecord, since) == nullptr)
            return rc != 0 ? rc : -1;
    }
    Conn->Status = DT_CONN_BROKEN;
    DTFC(0, tp, id, "XXXX:CH CLOSED");
    DTDebg(1, "OSPTCP: CloseChannel (%ld)", static_cast<long>(rc));
    return rc;
}

DTDWORD Alive(ProtPtr Prot, DTPtr) { return AliveConn(Prot); }

namespace {
std::atomic<unsigned long> g_supervisionEpoch{0};

// The epoch a walk sees: the back end's own changes and the flushes of send queues.
unsigned long Epoch() { return g_supervisionEpoch.load(std::memory_order_relaxed) + qvdt::SendQueueFlushes(); }
}  // namespace

void NewSupervisionEpoch() { g_supervisionEpoch.fetch_add(1, std::memory_order_relaxed); }

void MarkDue(ProtPtr Prot, ConnPtr Conn) {
    OSPTCPProtDesc* pd = ProtData(Prot);
    if (pd == nullptr || Conn == nullptr) return;
    for (int i = 0; i < pd->NumDue; ++i)
        if (pd->Due[i].Conn == Conn && pd->Due[i].ConnID == Conn->ConnID) return;
    if (pd->NumDue == static_cast<int>(sizeof pd->Due / sizeof pd->Due[0])) {
        NewSupervisionEpoch();  // too many to remember: the next pass walks them all
        return;
    }
    pd->Due[pd->NumDue++] = {Conn, Conn->ConnID, qvdt::RecordsGeneration()};
}

void CountSentBlock(ProtPtr Prot, ConnPtr Conn, OSPTCPConnDesc* sock) {
    ++sock->ProbeNumMsg;
    if (Conn->Type == DT_SERVER_SIDE && sock->ProbeNumMsg >= static_cast<unsigned long>(Config().OSPProbeSendCount))
        MarkDue(Prot, Conn);
}

bool StartWalk(ProtPtr Prot, time_t now) {
    OSPTCPProtDesc* pd = ProtData(Prot);
    if (pd == nullptr) return true;
    const unsigned long epoch = Epoch();
    if (pd->Walked != 0 && pd->WalkedAt == now && pd->WalkEpoch == epoch) return false;
    pd->Walked = 0;
    pd->NumDue = 0;
    pd->WalkEpoch = epoch;
    return true;
}

void EndWalk(ProtPtr Prot, time_t now, bool complete) {
    OSPTCPProtDesc* pd = ProtData(Prot);
    if (pd == nullptr || !complete || pd->WalkEpoch != Epoch()) return;
    pd->WalkedAt = now;
    pd->Walked = 1;
}

bool SuperviseDue(ProtPtr Prot, time_t now) {
    const DTDWORD tp = Prot->TProtocol;
    OSPTCPProtDesc* pd = ProtData(Prot);
    if (pd == nullptr || pd->NumDue == 0) return true;
    // Taken off the list first: what the checks mark meanwhile waits for the next pass.
    OSPTCPDueRec due[sizeof pd->Due / sizeof pd->Due[0]];
    const int n = pd->NumDue;
    std::memcpy(due, pd->Due, sizeof due[0] * static_cast<size_t>(n));
    pd->NumDue = 0;
    const HoldRecords hold;
    for (int i = 0; i < n; ++i) {
        ConnPtr c = due[i].Conn;
        // A record removed since it was marked is trusted only when a lookup finds it again.
        if (due[i].Generation != qvdt::RecordsGeneration() && DTGetConnFromID(tp, due[i].ConnID) != c) continue;
        if (MangSecureSession(Prot, c, now) != 0 && !ProtStillOpen(Prot, tp)) return false;
    }
    return true;
}

DTDWORD AliveConn(ProtPtr Prot) {
    if (Prot == nullptr) return -1;
    const DTDWORD tp = Prot->TProtocol;
    const time_t now = SECS();
    if (!StartWalk(Prot, now)) {
        SuperviseDue(Prot, now);
        return 0;
    }
    const HoldRecords hold;
    bool complete = true;
    ForEachConn(Prot, [&](ConnPtr c) {
        // A break runs the host's hook, which may close the protocol and its records.
        if (MangSecureSession(Prot, c, now) != 0 && !ProtStillOpen(Prot, tp)) return complete = false;
        if (SECS() <= now) return true;
        complete = false;  // the rest waits for the next pass once the clock moves on
        return false;
    });
    if (ProtStillOpen(Prot, tp)) EndWalk(Prot, now, complete);
    return 0;
}

DTDWORD MangSecureSession(ProtPtr Prot, ConnPtr Conn, time_t CurrentTime) {
    OSPTCPConnDesc* sock = SocketData(Conn);
    if (sock != nullptr && Conn->Multiplexed == 0 && (Conn->Status == DT_CONN_OPEN || Conn->Status == DT_CONN_READING) &&
        sock->AliveRequired != 0) {
        const DTDWORD tp = Prot->TProtocol, id = Conn->ConnID;
        const SndPtr head = HeadSnd(Conn);
        const bool halfWay = head != nullptr && head->Status == 2;
        const long interval = sock->PRM.AliveInterval;
        if (CurrentTime - sock->LastSendTime >= interval / AliveDivisor(interval) && !halfWay) {
            sock->LastSendTime = CurrentTime;
            OSPSocketAliveMsgRec msg{Time2LTime(CurrentTime)};
            DTDWORD len = 0;
            auto* blk = static_cast<char*>(DTMakeOSPSocketAliveMsg(&msg, &len));
            const DTDWORD sent = TCPSendOSPMsg(Conn, blk, static_cast<int>(len), nullptr, 1);
            // The write may have broken the socket and run the host's hook.
            if (Refetch(Prot, tp, id, Conn) == nullptr) return -1;
            if (sent == 0) {
                DTDebg(5, "OSPTCP: SocketAliveMsg ConnID=%ld SEND OK <%s>", static_cast<long>(id), NOW());
                DTFC(0, tp, id, "SEND:SOCKET ALIVE");
            }
        }
        sock = SocketData(Conn);
        if (sock != nullptr && Conn->Type == DT_SERVER_SIDE && Conn->Status != DT_CONN_BROKEN &&
            sock->ProbeNumMsg >= static_cast<unsigned long>(Config().OSPProbeSendCount) && !halfWay) {
            sock->ProbeNumMsg = 0;
            OSPProbeRec probe{};
            const unsigned long long ms = OSPGetMilliSecs();
            std::memcpy(probe.ProbeData, &ms, sizeof ms);
            if (DTGetNotifyRecvDelay() != 0) {
                const uint32_t delay = htonl(static_cast<uint32_t>(Prot->AvgRecvDelay + Conn->AveProbeTime));
                std::memcpy(probe.ProbeData + 16, &delay, sizeof delay);
            }
            DTDWORD len = 0;
            auto* blk = static_cast<char*>(DTMakeOSPProbe(&probe, &len));
            const DTDWORD sent = TCPSendOSPMsg(Conn, blk, static_cast<int>(len), nullptr, 1);
            if (Refetch(Prot, tp, id, Conn) == nullptr) return -1;
            if (sent == 0) {
                DTDebg(5, "OSPTCP: Probe ConnID=%ld SEND OK", static_cast<long>(id));
                DTFC(0, tp, id, "SEND:PROBE < check >");
            }
        }
        sock = SocketData(Conn);
        const long multiplier = Config().MultiplierCheckAliveIntervalTimeout;
        if (sock != nullptr && Conn->Status != DT_CONN_BROKEN && CurrentTime - sock->LastRecvTime > multiplier * interval) {
            const long silence = static_cast<long>(CurrentTime - sock->LastRecvTime);
            DTDebg(10, "OSPTCP: SocketAliveMsg ConnID=%ld RECV TIMEOUT (%ld) MULTIPLIER=%ld", static_cast<long>(Conn->ConnID),
                   silence, multiplier);
            DTFC(0, Prot->TProtocol, Conn->ConnID,
                 "XXXX:RECV ALIVE TIMEOUT < AliveInterval=%ld,MULTIPLIER=%ld,AliveValue=%ld >", interval, multiplier,
                 silence);
            qvtcp::NoteLoss(Conn, qvtcp::Loss{qvtcp::LossKind::KeepAlive, 0, silence, false});
            MangConnectionBroken(Prot, Conn, 0);
            return -1;
        }
    }
    if (Conn != nullptr && Conn->Multiplexed != 0 && Conn->TimeOpen != 0 && Conn->Status != DT_CONN_BROKEN &&
        CurrentTime - static_cast<time_t>(Conn->TimeOpen) > kChannelUnusedSeconds) {
        DTDebg(10, "OSPTCP: Channel UNUSED [OSPSTARTCHTIMEOUT EXPIRED] ConnID=%ld", static_cast<long>(Conn->ConnID));
        DTFC(0, Prot->TProtocol, Conn->ConnID, "XXXX:CH UNUSED < UnusedTime=%ld >",
             static_cast<long>(SECS() - static_cast<time_t>(Conn->TimeOpen)));
        Conn->TimeOpen = 0;
        MangChBroken(Prot, Conn);
        return -1;
    }
    return 0;
}

void MangConnectionBroken(ProtPtr Prot, ConnPtr Conn, int OnlyCh) {
    if (Prot == nullptr || Conn == nullptr) return;
    const DTDWORD tp = Prot->TProtocol;
    const HoldRecords hold;
    bool open = true;
    ForEachConn(Prot, [&](ConnPtr c) {
        if (IsChannelOf(c, Conn) && c->Status == DT_CONN_FREE) {
            c->Status = DT_CONN_BROKEN;  // still opening: its open reports the failure
        } else if (IsChannelOf(c, Conn) && c->Status != DT_CONN_BROKEN) {
            c->Status = DT_CONN_BROKEN;
            DTDebg(3, "OSPTCP: (Channel) ATT_ConnectionBroken ConnID=%ld", static_cast<long>(c->ConnID));
            DTFC(0, tp, c->ConnID, "XXXX:CH BROKEN");
            DTAttention(Prot, c, DT_EVENT_BROKEN);
            open = ProtStillOpen(Prot, tp);  // the hook may have closed the protocol and its records
        }
        return open;
    });
    // A socket already closed was reported when it closed: it breaks once.
    if (!open || OnlyCh != 0 || Conn->Status == DT_CONN_BROKEN) return;
    DTDebg(3, "OSPTCP: (Socket) ATT_ConnectionBroken ConnID=%ld", static_cast<long>(Conn->ConnID));
    DTFC(0, Prot->TProtocol, Conn->ConnID, "XXXX:SOCKET BROKEN");
    CloseConnection(Prot, Conn);
    DTAttention(Prot, Conn, DT_EVENT_BROKEN);
}

void MangChBroken(ProtPtr Prot, ConnPtr Conn) {
    if (Prot == nullptr || Conn == nullptr || Conn->Status == DT_CONN_BROKEN) return;
    const DTDWORD tp = Prot->TProtocol;
    const bool parentOpen = SocketData(Conn->ParentConn) != nullptr;
    CloseChannel(Prot, Conn);  // a negotiation: its idle passes may close the protocol
    if (!ProtStillOpen(Prot, tp)) return;
    // A socket that broke meanwhile has reported this channel broken with it.
    const bool reported = parentOpen && SocketData(Conn->ParentConn) == nullptr;
    Conn->Status = DT_CONN_BROKEN;
    if (reported) return;
    DTAttention(Prot, Conn, DT_EVENT_BROKEN);
    DTFC(0, Prot->TProtocol, Conn->ConnID, "XXXX:CH BROKEN");
}

}  // namespace osptcp

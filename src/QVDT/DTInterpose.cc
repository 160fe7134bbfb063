// Receive interposers (the only way messages and events leave the transport), connection
// events reported by the back ends, and the enumerations of connections and protocols.
#include <cstdlib>

#include "DTInternal.h"
#include "OSPTrace.h"

namespace qvdt {

// Gather stores this number with the set it builds, so a change to any interposer list can be
// noticed without comparing lists.
std::atomic<unsigned long> g_interposersGeneration{0};

// Relaxed order is enough: the number is only a mark of change and publishes no other data.
void InterposersChanged() { g_interposersGeneration.fetch_add(1, std::memory_order_relaxed); }

// Empties the whole list and returns how many entries went. The subtraction is capped because the
// total is unsigned: with 3 entries removed and a total of 2, it takes off 2 and leaves 0 instead
// of wrapping round.
DTUDWORD DropInterposers(DTLPtr* list) {
    if (*list != nullptr) InterposersChanged();
    const auto n = static_cast<DTUDWORD>(DTDelList(list, nullptr));
    if (DT != nullptr) DT->NumInterposeGetMessage -= n <= DT->NumInterposeGetMessage ? n : DT->NumInterposeGetMessage;
    return n;
}

void DropServiceInterposers(ProtPtr p, DTDWORD ServiceID) {
    for (DTLPtr e = p->LInterpose; e != nullptr;) {
        // Read before the deletion below, which frees e.
        DTLPtr next = e->NextList;
        if (static_cast<InterpProtPtr>(e->Data)->ServiceID == ServiceID) {
            InterposersChanged();
            DTDelElemList(&p->LInterpose, e, nullptr);
            if (DT != nullptr && DT->NumInterposeGetMessage > 0) --DT->NumInterposeGetMessage;
        }
        e = next;
    }
}

}  // namespace qvdt

using namespace qvdt;

namespace {

// Appends, so procedures are gathered in the order they were added. The list copies rec, which may
// therefore live on the stack. Adding the same procedure twice makes two entries, each counted and
// each needing its own removal. DT must exist. When memory runs out, neither the generation nor
// the total moves.
DTDWORD AddInterposer(DTLPtr* list, DTDWORD ServiceID, DTInterposeGetMessageProcPtr proc) {
    InterpProtRec rec{ServiceID, proc};
    if (DTAppendList(list, &rec, sizeof rec, 0) == nullptr) return -1;
    InterposersChanged();
    ++DT->NumInterposeGetMessage;
    return 0;
}

// Removes the first entry with that procedure (and, when matchService, that service).
DTDWORD RemoveInterposer(DTLPtr* list, DTDWORD ServiceID, DTInterposeGetMessageProcPtr proc, bool matchService) {
    for (DTLPtr e = *list; e != nullptr; e = e->NextList) {
        auto* ip = static_cast<InterpProtPtr>(e->Data);
        if (ip->Proc == proc && (!matchService || ip->ServiceID == ServiceID)) {
            InterposersChanged();
            DTDelElemList(list, e, nullptr);
            if (DT->NumInterposeGetMessage > 0) --DT->NumInterposeGetMessage;
            // Leaving at once matters: e is freed, and the loop's step would read its NextList.
            return 0;
        }
    }
    return -1;
}

// Walks the connections of a protocol in status 2 to 5 under the disposal guard.
DTDWORD EnumConnections(DTDWORD TProtocol, DTEnumProcPtr proc, unsigned long UserData, bool forSelect) {
    ProtPtr p = FindProt(TProtocol);
    if (p == nullptr || proc == nullptr) return 0;
    // The earlier value is kept, not assumed to be 0, so an enumeration made inside a dispatch or
    // another enumeration does not lift the outer guard. While it is set, the idle pass disposes
    // of no broken connection.
    const DTUDWORD guard = DT->StopDestroy;
    DT->StopDestroy = 1;
    DTDWORD r = 0;
    // Lets the end of the walk tell whether DT is still the transport whose guard was raised.
    DTPtr self = DT;
    for (DTLPtr e = p->LConn; e != nullptr;) {
        DTLPtr next = e->NextList;
        auto* c = static_cast<ConnPtr>(e->Data);
        // A visitor may close the protocol or end the transport: the walk checks its place.
        const unsigned long generation = RecordsGeneration();
        if (c->Status >= DT_CONN_LISTEN && c->Status <= DT_CONN_READING) {
            // The select form takes ghost connections too but needs a socket; the plain form
            // passes over ghosts and does not look at SocketID.
            if (forSelect) {
                if (c->SocketID >= 0) r = proc(TProtocol, c->ConnID, UserData);
            } else if (c->GhostConnection != 0) {
                DTDebg(5, "GHOST CONNECTION %d STATUS %d", (int)c->ConnID, (int)c->Status);
            } else {
                r = proc(TProtocol, c->ConnID, UserData);
            }
            // A visitor's non-zero answer ends the walk and becomes the result. The break comes
            // before p or next is used again, so the visitor may have removed either.
            if (r != 0) break;
        }
        if ((p = StillLoaded(p, TProtocol, generation)) == nullptr) break;
        // next was read before the visitor ran and may have been disposed of by it, so it is
        // confirmed against the list before use.
        e = StillListed(p->LConn, next, generation);
    }
    if (DT != nullptr && DT == self) DT->StopDestroy = guard;
    return r;
}

}  // namespace

extern "C" {

// ServiceID limits the procedure to connections of that service. With -1 it serves every
// connection of the protocol, since Gather adds the -1 entries for each of them.
DTDWORD DTSetInterposeProtGetMessage(DTDWORD TProtocol, DTDWORD ServiceID, DTInterposeGetMessageProcPtr proc) {
    ProtPtr p = FindProt(TProtocol);
    return p != nullptr ? AddInterposer(&p->LInterpose, ServiceID, proc) : -1;
}

// Both values must match the registration. Here -1 is no wildcard: it removes only an entry that
// was added with -1.
DTDWORD DTResetInterposeProtGetMessage(DTDWORD TProtocol, DTDWORD ServiceID, DTInterposeGetMessageProcPtr proc) {
    ProtPtr p = FindProt(TProtocol);
    return p != nullptr ? RemoveInterposer(&p->LInterpose, ServiceID, proc, true) : -1;
}

// The -1 stored as service is a filler: Gather takes a connection's own entries whatever their
// service, and the matching reset compares the procedure alone.
DTDWORD DTSetInterposeConnGetMessage(DTDWORD TProtocol, DTDWORD ConnID, DTInterposeGetMessageProcPtr proc) {
    ConnPtr c = DTGetConnFromID(TProtocol, ConnID);
    return c != nullptr ? AddInterposer(&c->LInterpose, -1, proc) : -1;
}

DTDWORD DTResetInterposeConnGetMessage(DTDWORD TProtocol, DTDWORD ConnID, DTInterposeGetMessageProcPtr proc) {
    ConnPtr c = DTGetConnFromID(TProtocol, ConnID);
    return c != nullptr ? RemoveInterposer(&c->LInterpose, -1, proc, false) : -1;
}

// Passing no records and no kept set makes the call look the connection up and gather its
// receivers afresh.
DTDWORD DTMangInterposeGetMessage(DTDWORD Type, void* Data, DTDWORD DataLen, DTDWORD TProtocol, DTDWORD ConnID) {
    return InterposeGetMessage(Type, Data, DataLen, TProtocol, ConnID, nullptr, nullptr);
}

}  // extern "C"

namespace qvdt {

Receivers::~Receivers() {
    if (procs_ != inline_) std::free(procs_);
}

// The array starts as the inline one and doubles on the heap when full. A failed allocation leaves
// the present array and its entries as they were.
void Receivers::Add(DTInterposeGetMessageProcPtr proc) {
    if (proc == nullptr) return;
    if (count_ == capacity_) {
        auto* grown = static_cast<DTInterposeGetMessageProcPtr*>(std::malloc(sizeof(proc) * capacity_ * 2));
        if (grown == nullptr) return;
        for (int i = 0; i < count_; ++i) grown[i] = procs_[i];
        // The inline array is part of the object and must not be freed.
        if (procs_ != inline_) std::free(procs_);
        procs_ = grown;
        capacity_ *= 2;
    }
    procs_[count_++] = proc;
}

void Receivers::AddFrom(DTLPtr list, bool all, DTDWORD ServiceID) {
    for (DTLPtr e = list; e != nullptr; e = e->NextList) {
        auto* ip = static_cast<InterpProtPtr>(e->Data);
        if (all || ip->ServiceID == ServiceID) Add(ip->Proc);
    }
}

// Sets the order of calling: the connection's own procedures, then the protocol's for its service,
// then the protocol's for -1. For a connection of service 7 with A of its own, and a protocol list
// of B for -1, C for 7 and D for 9, the result is A, C, B. p must be the protocol that holds c.
void Receivers::Gather(ProtPtr p, ConnPtr c) {
    count_ = 0;
    for_ = {c, c->ServiceID, RecordsGeneration(), InterposersGeneration()};
    AddFrom(c->LInterpose, true, 0);
    // For a connection whose service is -1 this pass would pick the same entries as the next one,
    // and each would be called twice.
    if (for_.key != -1) AddFrom(p->LInterpose, false, for_.key);
    AddFrom(p->LInterpose, false, -1);
    // Nothing to call: the message goes the full road, which tells so.
    if (count_ == 0) for_.conn = nullptr;
}

// The mark hides the connection from DTEnum until an established event passes through
// InterposeGetMessage.
void Receivers::MarkGhost(DTDWORD TProtocol, DTDWORD ConnID) {
    // An interposer may have closed the protocol meanwhile: the record is found again.
    if (ConnPtr still = DTGetConnFromID(TProtocol, ConnID); still != nullptr) still->GhostConnection = 1;
}

// Answers Type unchanged when nobody can be called: no transport, no interposers, type 0 or an
// unknown connection. Otherwise the answer is that of Call. p and c spare a lookup when both are
// given; kept lets a caller reuse one gathered set over several messages.
DTDWORD InterposeGetMessage(DTDWORD Type, void* Data, DTDWORD DataLen, DTDWORD TProtocol, DTDWORD ConnID, ProtPtr p,
                            ConnPtr c, Receivers* kept) {
    if (DT == nullptr) return Type;
    // Tested here first: the line is asked for once per delivered message.
    if (OSPTraceOn(4)) {
        const unsigned long before = RecordsGeneration();
        DTDebg(4, "MANG-INTERPOSE Type=%d,TProtocol=%d,ConnID=%d NumInterpose=%d", (int)Type, (int)TProtocol,
               (int)ConnID, (int)DT->NumInterposeGetMessage);
        // The line ran host code, which may have removed the records the caller handed over.
        if (RecordsGeneration() != before) p = nullptr, c = nullptr;
        if (DT == nullptr) return Type;
    }
    // The total covers all lists, so 0 spares the lookup. Code that adds or removes entries must
    // keep it in step, or messages would stop here with receivers still listed.
    if (DT->NumInterposeGetMessage == 0 || Type == 0) return Type;
    Receivers gathered;
    Receivers& to = kept != nullptr ? *kept : gathered;
    // The protocol is compared as well, since Current is asked about the connection identifier
    // only.
    ConnPtr conn = to.Current(ConnID) && to.Conn()->TProtocol == TProtocol ? to.Conn() : nullptr;
    if (conn == nullptr) {
        if (p == nullptr || c == nullptr) c = LookupConn(TProtocol, ConnID, &p);
        if (p == nullptr) return Type;
        if (c == nullptr) {
            DTDebg(4, "MANG-INTERPOSE *** WARNING *** <<< BAD CONNECTION >>> ConnID=%d", (int)ConnID);
            return Type;
        }
        to.Gather(p, c);
        conn = c;
    }
    // Cleared before the call, so a receiver that enumerates connections no longer has this one
    // skipped as a ghost.
    if (Type == DT_EVENT_ESTABLISHED) conn->GhostConnection = 0;
    return to.Call(Type, Data, DataLen, TProtocol, ConnID);
}

}  // namespace qvdt

extern "C" {

// Queues the event for the interposers, which get it at a later dispatch, then updates OnLine and
// calls the attention hook at once. The hook's answer is returned, or 0 when it is not called.
DTDWORD DTAttention(ProtPtr prot, ConnPtr conn, DTDWORD event) {
    if (DT == nullptr || prot == nullptr || conn == nullptr) return 0;
    if (event == DT_EVENT_ESTABLISHED && conn->Type == DT_CLIENT_SIDE) return 0;
    if (RcvPtr r = DTNewRcv(conn); r != nullptr) r->Type = event;
    // The lines run host code, which may close the connection (its record disposed of) or the
    // protocol: they use identifiers, and the records are found again after them.
    const DTDWORD tp = prot->TProtocol, id = conn->ConnID;
    const unsigned long generation = RecordsGeneration();
    switch (event) {
        case DT_EVENT_BROKEN:
            conn->OnLine = 0;
            DTDebg(4, "--User Msg:CONNECTION BROKEN %d", (int)id);
            // Mode 2 drops the send queue only: messages already received, and the event just
            // queued, are still delivered.
            DTFlushConnection(tp, id, 2);
            break;
        case DT_EVENT_STATUS:
            conn->OnLine = 1;
            DTDebg(4, "--User Msg:CONNECTION STATUS %d", (int)id);
            break;
        case DT_EVENT_ESTABLISHED:
            conn->OnLine = 1;
            // A channel the server opened on our connection serves the same users as its socket.
            if (conn->Multiplexed != 0 && conn->ParentConn != nullptr && conn->ParentConn->Type == DT_CLIENT_SIDE) {
                // The entries are copied, so later changes to the parent's list do not reach this
                // channel.
                for (DTLPtr e = conn->ParentConn->LInterpose; e != nullptr; e = e->NextList)
                    AddInterposer(&conn->LInterpose, -1, static_cast<InterpProtPtr>(e->Data)->Proc);
            }
            DTDebg(4, "--User Msg:CONNECTION ESTABILISH %d", (int)id);
            break;
        default:
            break;
    }
    // The hook is handed the records themselves, so it is called only if both outlived the host
    // code above.
    if (DT == nullptr || Held(prot, tp, conn, kByRecord, generation) == nullptr) return 0;
    return DT->UserAttentionProc != nullptr ? DT->UserAttentionProc(prot, conn, event) : 0;
}

void DTInstallAttention(DTAttentionProcPtr proc) {
    if (DT != nullptr) DT->UserAttentionProc = proc;
}

void DTSetNotifBlockProc(DTNotifBlockProcPtr proc) {
    if (DT != nullptr) DT->DTNotifBlockProc = proc;
}

// The argument is ignored; the answer only tells whether the transport exists.
DTDWORD DTAlwaysCallInterpose(DTDWORD) { return DT != nullptr ? 0 : -1; }

DTDWORD DTEnum(DTDWORD TProtocol, DTEnumProcPtr proc, unsigned long UserData) {
    const PumpCall call("DTEnum");
    if (!call) return -1;
    return EnumConnections(TProtocol, proc, UserData, false);
}

DTDWORD DTEnumForSelect(DTDWORD TProtocol, DTEnumProcPtr proc, unsigned long UserData) {
    const PumpCall call("DTEnumForSelect");
    if (!call) return -1;
    return EnumConnections(TProtocol, proc, UserData, true);
}

// Visits each protocol whatever its status, passing 0 as the connection identifier. A non-zero
// answer stops the walk and is returned.
DTDWORD DTEnumProt(DTEnumProcPtr proc, unsigned long UserData) {
    if (DT == nullptr || proc == nullptr) return 0;
    DTDWORD r = 0;
    for (DTLPtr e = DT->LProtocols; e != nullptr;) {
        DTLPtr next = e->NextList;
        const unsigned long generation = RecordsGeneration();
        r = proc(static_cast<ProtPtr>(e->Data)->TProtocol, 0, UserData);
        if (r != 0 || DT == nullptr) break;
        e = StillListed(DT->LProtocols, next, generation);
    }
    return r;
}

}  // extern "C"

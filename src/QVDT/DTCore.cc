// The transport descriptor: start and stop with user counts, the protocol registry and its
// life cycle, protocol user values, dependent-error slots and the tunnel registry.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "DTInternal.h"
#include "LVersion.h"
#include "QVThreadOwn.h"

extern "C" {
DTPtr DT = nullptr;
}

namespace qvdt {

void ClearDependentErrors() {
    if (DT == nullptr) return;
    DT->NumErrors = 0;
    std::memset(DT->Errors, 0, sizeof DT->Errors);
    DT->ErrStr[0] = '\0';
}

ProtPtr FindProt(DTDWORD TProtocol, DTLPtr* elem) {
    if (DT == nullptr) return nullptr;
    for (DTLPtr e = DT->LProtocols; e != nullptr; e = e->NextList) {
        auto* p = static_cast<ProtPtr>(e->Data);
        if (p->TProtocol == TProtocol) {
            if (elem != nullptr) *elem = e;
            return p;
        }
    }
    return nullptr;
}

DTLPtr ElemOf(DTLPtr head, const void* record) {
    for (DTLPtr e = head; e != nullptr; e = e->NextList)
        if (e->Data == record) return e;
    return nullptr;
}

ProtPtr StillLoaded(ProtPtr prot, DTDWORD TProtocol, unsigned long generation) {
    if (DT == nullptr) return nullptr;
    if (RecordsGeneration() == generation) return prot;
    return FindProt(TProtocol) == prot ? prot : nullptr;
}

DTLPtr StillListed(DTLPtr head, DTLPtr next, unsigned long generation) {
    if (next == nullptr || RecordsGeneration() == generation) return next;
    for (DTLPtr e = head; e != nullptr; e = e->NextList)
        if (e == next) return next;
    return nullptr;
}

void ReleaseTunnelInfo(TunProtInfoPtr info) {
    if (info->Info != nullptr && info->Tunn != nullptr && info->Tunn->SetTunnelInfoProc != nullptr)
        info->Tunn->SetTunnelInfoProc(info->Info, 1);
    info->Info = nullptr;
}

}  // namespace qvdt

using namespace qvdt;

namespace {

char kBanner[] = LV_BANNER("LIB", "QVDT", 2, 2, 3, 1, "14/01/2014");

// Frees what a protocol record owns; the record itself belongs to the protocol list. Runs as a
// release, once no call holds the record: it writes no line.
void ReleaseProt(ProtPtr p) {
    DisposeConnList(&p->LConn);
    DropInterposers(&p->LInterpose);
    DTDelList(&p->UPD, nullptr);
    for (DTLPtr e = p->LTunnelInfo; e != nullptr; e = e->NextList) ReleaseTunnelInfo(static_cast<TunProtInfoPtr>(e->Data));
    DTDelList(&p->LTunnelInfo, nullptr);
    if (p->HashConn != nullptr) DTHashDestroy(p->HashConn);
    p->HashConn = nullptr;
}

void DisposeProt(void* data) { ReleaseProt(static_cast<ProtPtr>(data)); }

void DisposeRcv(void* data) {
    auto* r = static_cast<RcvPtr>(data);
    std::free(r->Data);
    std::free(r->PPD);
}

// Disables the listeners and closes the open connections of a protocol; the last result. The
// slots report events and write lines, whose host code may close or dispose of any record of the
// list (a nested pump disposes of a closed tunnel's other leg): after a step that removed a
// record the walk starts again from the head, past the records it has seen, so that nothing open
// is left behind for the emptied list to drop without its socket closed. The callers refuse the
// opens host code asks for meanwhile (OpensRefused), so each start again follows a removal and
// the walk ends, however many connections there are.
DTDWORD CloseAllConnections(ProtPtr p, DTDWORD result) {
    const DTDWORD prot = p->TProtocol;
    std::unordered_set<ConnPtr> seen;
    for (DTLPtr e = p->LConn; e != nullptr;) {
        DTLPtr next = e->NextList;
        auto* c = static_cast<ConnPtr>(e->Data);
        if (!seen.insert(c).second) {
            e = next;
            continue;
        }
        const unsigned long generation = RecordsGeneration();
        if (c->Status == DT_CONN_LISTEN) {
            const DTDWORD service = c->ServiceID;
            result = DTDisableConnections(prot, service);
            DTDebg(1, "[%d] - Disabilitato Servizio %d Su Protocollo %d", (int)result, (int)service, (int)prot);
        } else if (c->Status >= DT_CONN_NEGOTIATE && c->Status <= DT_CONN_READING) {
            const DTDWORD id = c->ConnID;
            result = DTCloseConnection(prot, id);
            DTDebg(1, "[%d] - Chiusa Connessione %d Su Protocollo %d", (int)result, (int)id, (int)prot);
        }
        if ((p = StillLoaded(p, prot, generation)) == nullptr) return result;
        e = RecordsGeneration() == generation ? next : p->LConn;
    }
    EmptyConnections(p);
    return result;
}

// A close of a protocol's connections for good in progress on this fibre: opens on it are refused.
class Closing {
public:
    explicit Closing(DTDWORD TProtocol) : calls_(Calls()) {
        if (calls_.closings < static_cast<int>(std::size(calls_.closing))) calls_.closing[calls_.closings] = TProtocol;
        ++calls_.closings;
    }
    ~Closing() { --calls_.closings; }
    Closing(const Closing&) = delete;
    Closing& operator=(const Closing&) = delete;

private:
    CallState& calls_;  // the fibre's, wherever the close ends
};

// A shutdown that ends the transport in progress on this fibre.
class EndingShutdown {
public:
    EndingShutdown() : calls_(Calls()) { ++calls_.endingShutdowns; }
    ~EndingShutdown() { --calls_.endingShutdowns; }
    EndingShutdown(const EndingShutdown&) = delete;
    EndingShutdown& operator=(const EndingShutdown&) = delete;

private:
    CallState& calls_;
};

}  // namespace

namespace qvdt {

// A release waiting for the outermost call of its thread (fibre).
struct Release {
    ReleaseFn release;
    void* record;
    Release* next;
    bool handedOut;  // a connection's record, which lookups hand out
};

}  // namespace qvdt

namespace {

void RunReleases(CallState& calls) {
    while (Release* r = calls.releases) {
        calls.releases = r->next;
        if (calls.releases == nullptr) calls.lastRelease = nullptr;
        const ReleaseFn release = r->release;
        void* record = r->record;
        std::free(r);
        release(record);
    }
}

// Threads handed a record (or its text) of the pump outside any call of their own, between the
// pump's passes: it stays valid until a call of theirs returns, so what another thread's call
// releases meanwhile waits for that. A thread that ends counts no more.
std::atomic<int> g_recordHolders{0};
struct RecordsHeld {
    bool on = false;
    ~RecordsHeld() {
        if (on) g_recordHolders.fetch_sub(1, std::memory_order_relaxed);
    }
};
// The releases of records that waited so, in the order asked for: run by the end of the first
// outermost call after which no thread holds records (only the records wait: sockets close, and
// everything else goes, on time).
std::mutex g_waitingMutex;
Release* g_waiting = nullptr;
Release* g_waitingLast = nullptr;
std::atomic<bool> g_anyWaiting{false};

// The records among the calling thread's releases wait while another thread holds records; those
// that waited come back to it once none does. The thread's own hold does not make its own releases
// wait (what it was handed is valid until a call of its own closes it), only what waited for it.
void ReleasesForHolders(CallState& calls) {
    const int holders = g_recordHolders.load(std::memory_order_relaxed);
    bool held = holders > 0;
    if (held && calls.recordsOut && calls.releases != nullptr) {
        const RecordsHeld* own = qvthread::ThreadOwn<RecordsHeld>();
        held = holders > (own != nullptr && own->on ? 1 : 0);
    }
    if (held ? calls.releases == nullptr : holders > 0 || !g_anyWaiting.load(std::memory_order_acquire)) return;
    const std::lock_guard<std::mutex> lock(g_waitingMutex);
    if (held) {
        Release* kept = nullptr;
        Release* keptLast = nullptr;
        for (Release* r = std::exchange(calls.releases, nullptr); r != nullptr;) {
            Release* next = std::exchange(r->next, nullptr);
            Release*& last = r->handedOut ? g_waitingLast : keptLast;
            (last != nullptr ? last->next : (r->handedOut ? g_waiting : kept)) = r;
            last = r;
            r = next;
        }
        calls.releases = kept;
        calls.lastRelease = keptLast;
    } else if (g_waiting != nullptr) {
        g_waitingLast->next = calls.releases;
        if (calls.releases == nullptr) calls.lastRelease = g_waitingLast;
        calls.releases = std::exchange(g_waiting, nullptr);
        g_waitingLast = nullptr;
    }
    g_anyWaiting.store(g_waiting != nullptr, std::memory_order_release);
}

// The internal count of starts and of a protocol's inits and opens: the descriptors keep a byte,
// so the start that would be the 256th is refused rather than let the count wrap (a wrapped count
// would end the transport, or the protocol, under its other users).
constexpr unsigned kMaxUsers = 255;

}  // namespace

namespace qvdt {

void EndOutermostCall(CallState& calls) {
    // Releases and shutdowns run calls of their own, whose ends find this one's work.
    for (;;) {
        ReleasesForHolders(calls);
        if (calls.releases != nullptr) {
            RunReleases(calls);
        } else if (calls.deferredShutdowns > 0) {
            --calls.deferredShutdowns;
            DTShutDown();
        } else {
            calls.word.store(calls.word.load(std::memory_order_relaxed) & ~CallState::kWaiting,
                             std::memory_order_relaxed);
            return;
        }
    }
}

// Only the shutdowns that bring the count of starts to zero end the transport; fewer only lower it.
bool EndingWhenCallsReturn(const CallState& calls) {
    return calls.deferredShutdowns > 0 &&
           (DT == nullptr || DT->InitOK <= static_cast<unsigned>(calls.deferredShutdowns));
}

bool DeferredShutdownEnds() { return EndingWhenCallsReturn(Calls()); }

bool OpensRefused(DTDWORD TProtocol) {
    CallState& calls = Calls();
    bool refused = calls.endingShutdowns > 0;
    const int named = std::min(calls.closings, static_cast<int>(std::size(calls.closing)));
    // More closes nested than are named: any protocol may be one of them.
    if (calls.closings > named) refused = true;
    for (int i = 0; i < named && !refused; ++i) refused = calls.closing[i] == TProtocol;
    // The line runs host code, which may ask again: its own refusals write none.
    if (refused && !calls.refusingOpen) {
        calls.refusingOpen = true;
        DTDebg(1, "[-1] - DT OPEN REFUSED %d: its connections are being closed", static_cast<int>(TProtocol));
        calls.refusingOpen = false;
    }
    return refused;
}

bool FirstRecordHandedOut(CallState& calls) {
    RecordsHeld* held = qvthread::ThreadOwn<RecordsHeld>();
    if (held == nullptr) return false;
    if (!held->on) {
        held->on = true;
        g_recordHolders.fetch_add(1, std::memory_order_relaxed);
    }
    calls.recordsOut = true;
    return true;
}

void RecordsPassBegins(CallState& calls) {
    if (calls.recordsOut) {
        calls.recordsOut = false;
        if (RecordsHeld* held = qvthread::ThreadOwn<RecordsHeld>(); held != nullptr && held->on) {
            held->on = false;
            g_recordHolders.fetch_sub(1, std::memory_order_relaxed);
        }
    }
    // What waited for the holders runs at this call's end once none is left.
    if (g_anyWaiting.load(std::memory_order_acquire) && g_recordHolders.load(std::memory_order_relaxed) == 0)
        calls.word.store(calls.word.load(std::memory_order_relaxed) | CallState::kWaiting, std::memory_order_relaxed);
}

void ReleaseLater(ReleaseFn release, void* record, bool handedOut) {
    CallState& calls = Calls();
    if (const std::uint64_t word = calls.word.load(std::memory_order_relaxed); CallState::InCall(word)) {
        if (auto* r = static_cast<Release*>(std::malloc(sizeof(Release))); r != nullptr) {
            *r = Release{release, record, nullptr, handedOut};
            (calls.lastRelease != nullptr ? calls.lastRelease->next : calls.releases) = r;
            calls.lastRelease = r;
            calls.word.store(word | CallState::kWaiting, std::memory_order_relaxed);
            return;
        }
        // No memory for the note: a call below still may hold the record, so it is kept (a
        // leak of one record is better than a use after free).
        return;
    }
    // Outside any call it goes at once.
    release(record);
}

}  // namespace qvdt

extern "C" {

DTDWORD DTInit(void) {
    // A start counted now would be taken back by the shutdown already asked for, which ends the
    // transport when the running call returns, or by the one running below (host code at its
    // lines): the host would be told of a start that never is.
    if (DT != nullptr && (DeferredShutdownEnds() || Calls().endingShutdowns > 0)) {
        DTDebg(1, "[-1] - START DT REFUSED: the transport ends when the running call returns");
        return -1;
    }
    if (DT != nullptr) {
        if (DT->InitOK >= kMaxUsers) {
            DTDebg(1, "[-1] - START DT REFUSED: %u users", static_cast<unsigned>(DT->InitOK));
            return -1;
        }
        ++DT->InitOK;
        DTDebg(1, "[0] - START DT SKIPPED");
        return 0;
    }
    LVRegister(kBanner);
    auto* d = static_cast<DTPtr>(std::calloc(1, sizeof(DTDesc)));
    if (d == nullptr) return -1;
    d->DTGetRcvProc = DTGetRcv;
    d->DTGetSndProc = DTGetSnd;
    d->DTGetConnProc = DTGetConn;
    d->DTAttentionProc = DTAttention;
    d->DTSetDependentErrorProc = DTSetDependentError;
    d->InitOK = 1;
    d->FCEnabled = 1;
    TransportStarted();
    DT = d;
    InterposersChanged();
    DTDebg(1, "[0] - START DT");
    return 0;
}

DTDWORD DTShutDown(void) {
    if (DT == nullptr) return 0;
    // Asked for by host code inside a call of the interface: run when that call returns (calls
    // left without returning count as running: it waits until they are taken as ended).
    if (CallState& calls = Calls(); calls.hostCode > 0 && CallState::InCall(calls.word.load(std::memory_order_relaxed))) {
        ++calls.deferredShutdowns;
        calls.word.store(calls.word.load(std::memory_order_relaxed) | CallState::kWaiting, std::memory_order_relaxed);
        return 0;
    }
    TransportCall call;
    if (DT->InitOK > 1) {
        --DT->InitOK;
        DTDebg(1, "[0] - END DT SKIPPED");
        return 0;
    }
    const EndingShutdown ending;
    DTDWORD result = 0;
    DTPtr self = DT;
    for (DTLPtr e = DT->LProtocols; e != nullptr;) {
        DTLPtr next = e->NextList;
        const unsigned long generation = RecordsGeneration();
        result = CloseAllConnections(static_cast<ProtPtr>(e->Data), result);
        // A hook run by a close may have ended the transport already.
        if (DT != self) return result;
        e = StillListed(DT->LProtocols, next, generation);
    }
    for (DTLPtr e = DT->LProtocols; e != nullptr;) {
        DTLPtr next = e->NextList;
        const DTDWORD id = static_cast<ProtPtr>(e->Data)->TProtocol;
        const unsigned long generation = RecordsGeneration();
        while (DT == self && DTCloseProtocol(id) == 0) DTDebg(1, "[%d] - Chiusa Protocollo %d", 0, (int)id);
        while (DT == self && DTShutDownProtocol(id) == 0) DTDebg(1, "[%d] - ShutDown Protocollo %d", 0, (int)id);
        if (DT == self && DTUnloadProtocol(id) == 0) DTDebg(1, "[0] - Unload Protocollo %d", (int)id);
        if (DT != self) return result;
        e = StillListed(DT->LProtocols, next, generation);
    }
    const DTDWORD dropped = DTDelList(&DT->LRcv, DisposeRcv);
    if (dropped > 0) DTDebg(1, "[0] - Eliminati %d Messaggi Ricevuti", (int)dropped);
    if (DT != self) return result;
    DT->LRcvLast = nullptr;
    DrainRecycledRecords();
    // The protocols, the tunnels and the descriptor go when the outermost call returns; from now
    // on no lookup finds them.
    RecordRemoved();
    ReleaseLater(ReleaseList<DisposeProt>, std::exchange(DT->LProtocols, nullptr));
    ReleaseLater(ReleaseList<nullptr>, std::exchange(DT->LTunnels, nullptr));
    DT = nullptr;
    ReleaseLater(std::free, self);
    InterposersChanged();
    return result;
}

void DTSetDependentError(DTDWORD code, char* text) {
    if (DT == nullptr || DT->NumErrors >= 4) return;
    DT->Errors[DT->NumErrors++] = code;
    if (text != nullptr) {
        std::strncpy(DT->ErrStr, text, sizeof DT->ErrStr - 1);
        DT->ErrStr[sizeof DT->ErrStr - 1] = '\0';
    }
}

char* DTGetDependentError(DTUDWORD* count, DTDWORD** codes) {
    if (DT == nullptr) return nullptr;
    if (count != nullptr) *count = DT->NumErrors;
    if (codes != nullptr) *codes = DT->Errors;
    return DT->ErrStr;
}

DTDWORD DTLoadProtocol(ProtPtr prot) {
    if (DT == nullptr || prot == nullptr) return -1;
    if (FindProt(prot->TProtocol) != nullptr) {
        DTDebg(1, "[0] - DT LOADPROTCOL SKIPPED %d", (int)prot->TProtocol);
        return prot->TProtocol;
    }
    prot->LConn = nullptr;
    prot->Status = 0;
    prot->PPD = nullptr;
    prot->UPD = nullptr;
    prot->InitOK = 0;
    prot->OpenOK = 0;
    prot->LInterpose = nullptr;
    prot->HashConn = nullptr;
    prot->DT = DT;
    if (DTAddList(&DT->LProtocols, prot, sizeof(ProtDesc), 0) == nullptr) return -1;
    DTDebg(1, "[0] - DT LOADPROTCOL %d", (int)prot->TProtocol);
    return prot->TProtocol;
}

DTDWORD DTUnloadProtocol(DTDWORD TProtocol) {
    qvdt::TransportCall call;
    DTLPtr elem = nullptr;
    ProtPtr p = FindProt(TProtocol, &elem);
    if (p == nullptr) return -1;
    if (p->Status != 0) {
        DTDebg(1, "[0] - DT UNLOADPROTCOL SKIPPED %d", (int)TProtocol);
        return 0;
    }
    // Out of the list at once; the record goes when the outermost call returns.
    UnlinkElem(&DT->LProtocols, elem);
    RecordRemoved();
    ReleaseLater(ReleaseElem<DisposeProt>, elem);
    DTDebg(1, "[0] - DT UNLOADPROTCOL %d", (int)TProtocol);
    return 0;
}

namespace {

// First init or open runs the slot; later ones only count. Failure leaves the count as it was.
DTDWORD Acquire(DTDWORD TProtocol, DTBYTE ProtDesc::*count, DTProtProcPtr ProtDesc::*slot, DTDWORD status,
                const char* what) {
    ClearDependentErrors();
    ProtPtr p = FindProt(TProtocol);
    if (p == nullptr) return -1;
    // Lines and slots run host code, which may shut the protocol down and unload it: the record
    // is found again after a slot, and the lines come once it is no longer used.
    if (p->*count >= kMaxUsers) {
        DTDebg(1, "[-1] - DT %s REFUSED %d", what, (int)TProtocol);
        return -1;
    }
    if (p->*count != 0) {
        ++(p->*count);
        DTDebg(1, "[0] - DT %s SKIPPED %d", what, (int)TProtocol);
        return 0;
    }
    if (p->*slot == nullptr) return -1;
    // Counted before the slot: a shutdown or close asked for at its lines finds what to undo.
    ++(p->*count);
    const unsigned long generation = RecordsGeneration();
    const DTDWORD r = (p->*slot)(p);
    if ((p = StillLoaded(p, TProtocol, generation)) == nullptr) return -1;
    if (r != 0) {
        if (p->*count > 0) --(p->*count);
        return r;
    }
    p->Status = status;
    DTDebg(1, "[0] - DT %s %d", what, (int)TProtocol);
    return 0;
}

}  // namespace

DTDWORD DTInitProtocol(DTDWORD TProtocol, DTDWORD RCVMaxSize) {
    qvdt::TransportCall call;
    ProtPtr p = FindProt(TProtocol);
    if (p != nullptr && p->InitOK == 0) p->RCVMaxSize = static_cast<DTUDWORD>(RCVMaxSize);
    return Acquire(TProtocol, &ProtDesc::InitOK, &ProtDesc::InitProtocolProc, 1, "INITPROTOCOL");
}

DTDWORD DTOpenProtocol(DTDWORD TProtocol) {
    qvdt::TransportCall call;
    return Acquire(TProtocol, &ProtDesc::OpenOK, &ProtDesc::OpenProtocolProc, 2, "OPENPROTOCOL");
}

DTDWORD DTShutDownProtocol(DTDWORD TProtocol) {
    qvdt::TransportCall call;
    ClearDependentErrors();
    ProtPtr p = FindProt(TProtocol);
    if (p == nullptr || p->InitOK == 0) return -1;
    // Lines and the slot run host code, which may shut the protocol down and unload it: the
    // record is found again after the slot, and the lines come once it is no longer used.
    if (p->InitOK > 1) {
        --p->InitOK;
        DTDebg(1, "[0] - DT SHUTDOWNPROTOCOL SKIPPED %d", (int)TProtocol);
        return 0;
    }
    const unsigned long generation = RecordsGeneration();
    const DTDWORD r = p->ShutDownProtocolProc != nullptr ? p->ShutDownProtocolProc(p) : -1;
    if ((p = StillLoaded(p, TProtocol, generation)) == nullptr) return r;
    if (p->InitOK > 0) --p->InitOK;
    if (r == 0) {
        p->Status = 0;
        DTDebg(1, "[0] - DT SHUTDOWNPROTOCOL %d", (int)TProtocol);
    }
    return r;
}

DTDWORD DTCloseProtocol(DTDWORD TProtocol) {
    qvdt::TransportCall call;
    ClearDependentErrors();
    ProtPtr p = FindProt(TProtocol);
    if (p == nullptr || p->OpenOK == 0) return -1;
    // Lines and slots run host code, which may shut the protocol down and unload it: the record
    // is found again after each slot, and the lines come once it is no longer used.
    if (p->OpenOK > 1) {
        --p->OpenOK;
        DTDebg(1, "[0] - DT CLOSEPROTOCOL SKIPPED %d", (int)TProtocol);
        return 0;
    }
    // Until the protocol is closed: a connection opened at a line of its slot would outlive it.
    const Closing closing(TProtocol);
    const unsigned long generation = RecordsGeneration();
    CloseAllConnections(p, 0);
    if ((p = StillLoaded(p, TProtocol, generation)) == nullptr) return -1;
    const DTDWORD r = p->CloseProtocolProc != nullptr ? p->CloseProtocolProc(p) : -1;
    if ((p = StillLoaded(p, TProtocol, generation)) == nullptr) return r;
    if (r == 0) p->Status = 1;
    DropInterposers(&p->LInterpose);
    if (p->OpenOK > 0) --p->OpenOK;
    if (r == 0) DTDebg(1, "[0] - DT CLOSEPROTOCOL %d", (int)TProtocol);
    return r;
}

ProtPtr DTGetProt(DTDWORD TProtocol, DTLPtr* elem) { return FindProt(TProtocol, elem); }

DTDWORD DTSetProtocolUPD(DTDWORD TProtocol, DTDWORD value, DTDWORD UPDid) {
    ProtPtr p = FindProt(TProtocol);
    if (p == nullptr) return -1;
    if (UPDPtr u = DTFindUPD(p->UPD, UPDid, nullptr); u != nullptr) {
        u->Value = value;
    } else {
        UPDRec rec{UPDid, value};
        DTAddList(&p->UPD, &rec, sizeof rec, 0);
    }
    // Callers ignore this answer; it has always been -1.
    return -1;
}

DTDWORD DTGetProtocolUPD(DTDWORD TProtocol, DTDWORD UPDid) {
    ProtPtr p = FindProt(TProtocol);
    if (p == nullptr) return 0;
    UPDPtr u = DTFindUPD(p->UPD, UPDid, nullptr);
    return u != nullptr ? u->Value : 0;
}

ProtPtr GetX25OSP(void) { return nullptr; }

DTTunnelPtr DTGetTunnel(DTDWORD TunnelID, DTLPtr* elem) {
    if (DT == nullptr) return nullptr;
    for (DTLPtr e = DT->LTunnels; e != nullptr; e = e->NextList) {
        auto* t = static_cast<DTTunnelPtr>(e->Data);
        if (t->TunnelID == TunnelID) {
            if (elem != nullptr) *elem = e;
            return t;
        }
    }
    return nullptr;
}

DTDWORD DTLoadTunnel(DTTunnelPtr tunnel) {
    if (DT == nullptr || tunnel == nullptr) return -1;
    if (DTGetTunnel(tunnel->TunnelID, nullptr) != nullptr) {
        DTDebg(1, "[0] - DT LOADTUNNEL SKIPPED %d", (int)tunnel->TunnelID);
        return tunnel->TunnelID;
    }
    if (DTAppendList(&DT->LTunnels, tunnel, sizeof(DTTunnel), 0) == nullptr) return -1;
    DTDebg(1, "[0] - DT LOADTUNNEL %d", (int)tunnel->TunnelID);
    return tunnel->TunnelID;
}

TunProtInfoPtr DTGetProtTunnelInfo(DTDWORD TProtocol, DTDWORD TunnelID, DTLPtr* elem) {
    ProtPtr p = FindProt(TProtocol);
    if (p == nullptr || DTGetTunnel(TunnelID, nullptr) == nullptr) return nullptr;
    for (DTLPtr e = p->LTunnelInfo; e != nullptr; e = e->NextList) {
        auto* info = static_cast<TunProtInfoPtr>(e->Data);
        if (info->Tunn != nullptr && info->Tunn->TunnelID == TunnelID) {
            if (elem != nullptr) *elem = e;
            return info;
        }
    }
    return nullptr;
}

DTDWORD DTUseTunnel(DTDWORD TProtocol, DTDWORD TunnelID) {
    ProtPtr p = FindProt(TProtocol);
    DTTunnelPtr t = DTGetTunnel(TunnelID, nullptr);
    if (p == nullptr || t == nullptr) return -1;
    if (DTGetProtTunnelInfo(TProtocol, TunnelID, nullptr) != nullptr) return 0;
    TunProtInfoRec rec{t, nullptr};
    return DTAppendList(&p->LTunnelInfo, &rec, sizeof rec, 0) != nullptr ? 0 : -1;
}

DTDWORD DTSetTunnelInfo(DTDWORD TProtocol, DTDWORD TunnelID, void* TunnelInfo) {
    TunProtInfoPtr info = DTGetProtTunnelInfo(TProtocol, TunnelID, nullptr);
    if (info == nullptr || info->Tunn->SetTunnelInfoProc == nullptr) return -1;
    ReleaseTunnelInfo(info);
    if (TunnelInfo != nullptr) info->Info = info->Tunn->SetTunnelInfoProc(TunnelInfo, 0);
    return 0;
}

}  // extern "C"

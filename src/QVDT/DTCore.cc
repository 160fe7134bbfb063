// The transport descriptor: start and stop with user counts, the protocol registry and its
// life cycle, protocol user values, dependent-error slots and the tunnel registry.
#include <algorithm>
#include <atomic>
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
    bool descriptor;  // closes an operating-system descriptor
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

// The internal count of starts and of a protocol's inits and opens: the descriptors keep a byte,
// so the start that would be the 256th is refused rather than let the count wrap (a wrapped count
// would end the transport, or the protocol, under its other users).
constexpr unsigned kMaxUsers = 255;

}  // namespace

namespace qvdt {

void EndOutermostCall(CallState& calls) {
    // Releases and shutdowns run calls of their own, whose ends find this one's work.
    for (;;) {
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

void CloseDescriptorsNow() {
    CallState& calls = Calls();
    Release* kept = nullptr;
    Release* keptLast = nullptr;
    Release* closing = nullptr;
    Release* closingLast = nullptr;
    for (Release* r = std::exchange(calls.releases, nullptr); r != nullptr;) {
        Release* next = std::exchange(r->next, nullptr);
        Release*& head = r->descriptor ? closing : kept;
        Release*& last = r->descriptor ? closingLast : keptLast;
        (last != nullptr ? last->next : head) = r;
        last = r;
        r = next;
    }
    calls.releases = kept;
    calls.lastRelease = keptLast;
    // A close runs no host code: nothing can add to the list meanwhile.
    while (Release* r = closing) {
        closing = r->next;
        const ReleaseFn release = r->release;
        void* record = r->record;
        std::free(r);
        release(record);
    }
}

void ReleaseLater(ReleaseFn release, void* record, bool descriptor) {
    CallState& calls = Calls();
    if (const std::uint64_t word = calls.word.load(std::memory_order_relaxed); CallState::InCall(word)) {
        if (auto* r = static_cast<Release*>(std::malloc(sizeof(Release))); r != nullptr) {
            *r = Release{release, record, nullptr, descriptor};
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

namespace {

// A debug line written by another thread (a refused call's among them) reads the descriptor
// without the pump: an ended transport's descriptor is kept, and the next start reuses it, so that
// such a late reader never reads freed memory. One is kept at a time.
std::atomic<DTPtr> g_spareDescriptor{nullptr};
void KeepDescriptor(void* descriptor) {
    std::free(g_spareDescriptor.exchange(static_cast<DTPtr>(descriptor), std::memory_order_acq_rel));
}

}  // namespace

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
    auto* d = g_spareDescriptor.exchange(nullptr, std::memory_order_acquire);
    if (d != nullptr)
        std::memset(static_cast<void*>(d), 0, sizeof(DTDesc));
    else
        d = static_cast<DTPtr>(std::calloc(1, sizeof(DTDesc)));
    if (d == nullptr) return -1;
    d->DTGetRcvProc = DTGetRcv;
    d->DTGetSndProc = DTGetSnd;
    d->DTGetConnProc = DTGetConn;
    d->DTAttentionProc = DTAttention;
    d->DTSetDependentErrorProc = DTSetDependentError;
    d->InitOK = 1;
    d->FCEnabled = 1;
    std::atomic_ref<DTPtr>(DT).store(d, std::memory_order_release);
    InterposersChanged();
    DTDebg(1, "[0] - START DT");
    return 0;
}

namespace {

// A shutdown asked for from host code that will end the transport closes every connection and
// socket at once (the listeners among them: a new one may take their port), and leaves the rest
// for the outermost call's end; the calls below find their records gone. A call left without
// returning never ends, so this is all such a thread's sockets ever get.
void CloseEverySocket() {
    const PumpCall call("DTShutDown");
    if (!call || DT == nullptr) return;
    const EndingShutdown ending;
    const DTPtr self = DT;
    for (DTLPtr e = DT->LProtocols; e != nullptr;) {
        DTLPtr next = e->NextList;
        const unsigned long generation = RecordsGeneration();
        CloseAllConnections(static_cast<ProtPtr>(e->Data), 0);
        if (DT != self) return;
        e = StillListed(DT->LProtocols, next, generation);
    }
    CloseDescriptorsNow();
}

}  // namespace

void DTCloseReleasedSockets(void) { CloseDescriptorsNow(); }

DTDWORD DTShutDown(void) {
    // Asked for by host code inside a call of the interface: run when that call returns (calls
    // left without returning count as running: they never return, and it waits with them).
    if (CallState& calls = Calls(); calls.hostCode > 0 && CallState::InCall(calls.word.load(std::memory_order_relaxed))) {
        if (DT == nullptr) return 0;
        ++calls.deferredShutdowns;
        calls.word.store(calls.word.load(std::memory_order_relaxed) | CallState::kWaiting, std::memory_order_relaxed);
        if (EndingWhenCallsReturn(calls)) CloseEverySocket();
        return 0;
    }
    // It frees what the pump owns: through the pump's door, refused while another thread's call
    // holds it.
    const PumpCall call("DTShutDown");
    if (!call) return -1;
    if (DT == nullptr) return 0;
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
    // After the protocols' release has recycled their connections' records.
    ReleaseLater([](void*) { FreeRecycledConnRecords(); }, nullptr);
    std::atomic_ref<DTPtr>(DT).store(nullptr, std::memory_order_release);
    ReleaseLater(KeepDescriptor, self);
    CloseDescriptorsNow();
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

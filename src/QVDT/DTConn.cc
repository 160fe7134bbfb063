// Connections and channels: allocation, identifiers, the per-protocol identifier hash, disposal,
// the open and close operations through the back end's slots, user values and the getters.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "DTAlloc.h"
#include "DTInternal.h"

namespace qvdt {

int g_priority = 1;

namespace {

constexpr unsigned long kHashBuckets = 1031;

bool AlwaysValid(DTDWORD) { return true; }
SocketValidFn g_socketValid = AlwaysValid;

// Identifiers are hashed as the bytes of a DTDWORD.
char* KeyOf(DTDWORD* id) { return reinterpret_cast<char*>(id); }

ConnPtr WalkForID(ProtPtr p, DTDWORD ConnID) {
    for (DTLPtr e = p->LConn; e != nullptr; e = e->NextList) {
        auto* c = static_cast<ConnPtr>(e->Data);
        if (c->TProtocol == p->TProtocol && c->ConnID == ConnID) return c;
    }
    return nullptr;
}

// Beyond the last two, each record a thread found is kept in a slot of its identifier, so that a
// pump serving hundreds of sockets finds each block's socket and channel without the hash. The
// slot is the socket number's with the channel number's low bit beside it: up to 256 sockets
// with a channel each never share one. Slots are trusted as the last two are.
struct Recent {
    ProtPtr prot = nullptr;
    ConnPtr conn = nullptr;
    unsigned long generation = 0;
};
constexpr unsigned long kRecentSlots = 512;
thread_local Recent t_recent[kRecentSlots];

inline Recent& SlotOf(DTDWORD ConnID) {
    const auto id = static_cast<unsigned long>(ConnID);
    return t_recent[((id & 0xFFFF) * 2 + ((id >> 16) & 1)) % kRecentSlots];
}

void Forget() { g_recordsGeneration.fetch_add(1, std::memory_order_relaxed); }


// The newest of the last two lookups (and the identifier's slot, when found in the hash).
ConnPtr Remember(ProtPtr p, DTDWORD ConnID, ConnPtr c, bool slot = true) {
    if (c == nullptr) return c;
    LastLookup* last = t_last;
    const unsigned long generation = g_recordsGeneration.load(std::memory_order_relaxed);
    if (last[0].id != ConnID || last[0].prot != p) last[1] = last[0];
    last[0] = {p, c, ConnID, p->TProtocol, generation};
    if (slot) SlotOf(ConnID) = {p, c, generation};
    return c;
}

// The remembered record of ConnID on protocol p (any protocol when p is null), or null.
const LastLookup* Remembered(ProtPtr p, DTDWORD TProtocol, DTDWORD ConnID) {
    const unsigned long generation = g_recordsGeneration.load(std::memory_order_relaxed);
    for (const LastLookup& last : t_last) {
        if (last.conn != nullptr && last.id == ConnID && last.generation == generation &&
            (p == nullptr || last.prot == p) && last.prot->TProtocol == TProtocol && last.conn->ConnID == ConnID &&
            last.conn->TProtocol == TProtocol)
            return &last;
    }
    return nullptr;
}

// The slot of ConnID when it holds that connection of protocol p (any protocol when p is null):
// no record was removed since it was filled, so the one it holds is still there.
inline const Recent* InSlot(ProtPtr p, DTDWORD TProtocol, DTDWORD ConnID) {
    const Recent& r = SlotOf(ConnID);
    if (r.conn != nullptr && r.generation == g_recordsGeneration.load(std::memory_order_relaxed) &&
        (p == nullptr || r.prot == p) && r.conn->ConnID == ConnID && r.conn->TProtocol == TProtocol)
        return &r;
    return nullptr;
}

void DisposeSnd(void* data) { FreeSndContents(static_cast<SndPtr>(data)); }

}  // namespace

std::atomic<unsigned long> g_recordsGeneration{0};
constinit thread_local LastLookup t_last[2];

void SetSocketValidCheck(SocketValidFn check) { g_socketValid = check != nullptr ? check : AlwaysValid; }

// A lookup the newest remembered record does not answer, kept out of line so that the common hit
// saves no registers.
ConnPtr LookupOlder(DTDWORD TProtocol, DTDWORD ConnID, ProtPtr* prot) {
    *prot = nullptr;
    if (TProtocol <= 0 || ConnID < 0) return nullptr;
    if (const LastLookup* last = Remembered(nullptr, TProtocol, ConnID)) {
        *prot = last->prot;
        // The entries keep their order: the pump's socket and channel lookups alternate, and
        // moving each hit to the front would cost every one of them a swap.
        return last->conn;
    }
    if (const Recent* r = InSlot(nullptr, TProtocol, ConnID)) {
        *prot = r->prot;
        return Remember(r->prot, ConnID, r->conn, false);
    }
    *prot = FindProt(TProtocol);
    return FindConn(*prot, ConnID);
}


ConnPtr FindConn(ProtPtr p, DTDWORD ConnID) {
    if (p == nullptr || ConnID < 0) return nullptr;
    if (const LastLookup* last = Remembered(p, p->TProtocol, ConnID)) return last->conn;
    if (const Recent* r = InSlot(p, p->TProtocol, ConnID)) return Remember(p, ConnID, r->conn, false);
    if (p->HashConn != nullptr) {
        DTDWORD key = ConnID;
        auto* c = static_cast<ConnPtr>(DTHashFind(p->HashConn, KeyOf(&key)));
        // Identifiers change after insertion: a hit counts only when the record still holds it.
        if (c != nullptr && c->ConnID == ConnID && c->TProtocol == p->TProtocol) return Remember(p, ConnID, c);
    }
    // A miss walks the list. Only a record found there, numbered by its back end after the table
    // was built, has the table rebuilt, by the thread holding the pump; an identifier nobody holds
    // leaves it alone: a rebuild per unknown identifier stalls the pump, and a lookup outside the
    // pump's calls only reads.
    ConnPtr c = WalkForID(p, ConnID);
    if (c != nullptr && OnPumpThread()) {
        const DTDWORD protocol = p->TProtocol;
        const unsigned long rebuilt = g_recordsGeneration.load(std::memory_order_relaxed) + 1;
        ReloadHash(p, 0, ConnID);
        // The rebuild's debug lines run host code, which may have closed the record found, or
        // unloaded its protocol: when anything besides the rebuild removed a record, it is found
        // anew, in a protocol still loaded, and not kept.
        if (g_recordsGeneration.load(std::memory_order_relaxed) != rebuilt) {
            p = StillLoaded(p, protocol, rebuilt);
            return p != nullptr ? WalkForID(p, ConnID) : nullptr;
        }
    }
    return Remember(p, ConnID, c);
}

void ReloadHash(ProtPtr p, int kill, DTDWORD ConnID) {
    Forget();
    if (p->HashConn != nullptr) DTHashDestroy(p->HashConn);
    p->HashConn = DTHashCreateEx(kHashBuckets, 1, 1, static_cast<int>(sizeof(DTDWORD)));
    if (p->HashConn == nullptr) return;
    int entries = 0;
    // The lines run the host's debug procedure, which may close connections: they are written
    // once the walk of the list is over, and nothing of the protocol is read after them.
    std::vector<std::pair<long, long>> failed;  // (result, identifier)
    for (DTLPtr e = p->LConn; e != nullptr; e = e->NextList) {
        auto* c = static_cast<ConnPtr>(e->Data);
        const int r = DTHashAdd(p->HashConn, KeyOf(&c->ConnID), c);
        if (r != 0) {
            failed.emplace_back(r, static_cast<long>(c->ConnID));
            continue;
        }
        ++entries;
    }
    const int protocol = static_cast<int>(p->TProtocol);
    for (const auto& [r, id] : failed) DTDebg(10, "HASH RELOAD DTHashAdd FAIL [%ld] %ld", r, id);
    DTDebg(10, "HASH RELOAD Prot:%d NumEntry:%d kill:%d ConnID:%ld", protocol, entries, kill, (long)ConnID);
}

void ReleaseConn(ConnPtr c) {
    std::free(c->PPD);
    c->PPD = nullptr;
    DTDelList(&c->UPD, nullptr);
    std::free(c->Stat);
    c->Stat = nullptr;
    // A connection broken by its back end never passed DTCloseConnection: whatever it still
    // holds goes with it, and the interposer count follows.
    DTDelList(&c->LSnd, DisposeSnd);
    c->LSndLast = nullptr;
    c->NumSnd = 0;
    DropInterposers(&c->LInterpose);
}

void RecordRemoved() { Forget(); }

namespace {

// The free connection records, each with its list element, and the records in memory. A release
// may run at the end of an outermost call that holds no pump (a protocol's shutdown), so the list
// has a lock of its own; the shutdown that ends the transport frees it.
std::mutex g_freeConnRecordsLock;
DTLPtr g_freeConnRecords = nullptr;
std::atomic<std::size_t> g_connRecords{0};

// A listed element's record goes back to the free list, what it owns freed first.
void ReleaseConnElem(DTLPtr* head, DTLPtr e) {
    UnlinkElem(head, e);
    if (auto* c = static_cast<ConnPtr>(e->Data); c != nullptr) {
        ReleaseConn(c);
        // A late reader finds a closed connection: broken, with nothing of its own.
        c->Status = DT_CONN_BROKEN;
        const std::lock_guard<std::mutex> lock(g_freeConnRecordsLock);
        LinkElem(&g_freeConnRecords, nullptr, e);
        return;
    }
    std::free(e);
}

void ReleaseConnRecordElem(void* elem) {
    auto e = static_cast<DTLPtr>(elem);
    ReleaseConnElem(&e, e);
}

void ReleaseConnRecordList(void* head) {
    auto e = static_cast<DTLPtr>(head);
    DisposeConnList(&e);
}

}  // namespace

DTLPtr TakeConnRecord() {
    {
        const std::lock_guard<std::mutex> lock(g_freeConnRecordsLock);
        if (DTLPtr e = g_freeConnRecords; e != nullptr) {
            UnlinkElem(&g_freeConnRecords, e);
            return e;
        }
    }
    auto* e = static_cast<DTLPtr>(Alloc(sizeof(DTLDesc)));
    if (e == nullptr) return nullptr;
    *e = DTLDesc{};
    e->Data = Alloc(sizeof(ConnDesc));
    if (e->Data == nullptr) {
        std::free(e);
        return nullptr;
    }
    g_connRecords.fetch_add(1, std::memory_order_relaxed);
    return e;
}

void FreeRecycledConnRecords() {
    DTLPtr list = nullptr;
    {
        const std::lock_guard<std::mutex> lock(g_freeConnRecordsLock);
        list = std::exchange(g_freeConnRecords, nullptr);
    }
    g_connRecords.fetch_sub(static_cast<std::size_t>(DTDelList(&list, nullptr)), std::memory_order_relaxed);
}

std::size_t ConnRecordsInMemory() { return g_connRecords.load(std::memory_order_relaxed); }

void DisposeConnList(DTLPtr* list) {
    while (*list != nullptr) ReleaseConnElem(list, *list);
}

namespace {

// A handful of back ends at most; set when a back end's table is made, read at a close of all.
std::mutex g_socketDataLock;
std::pair<DTProtConnProcPtr, SocketDataReleaseFn> g_socketData[8]{};

SocketDataReleaseFn SocketDataReleaseOf(DTProtConnProcPtr close) {
    const std::lock_guard<std::mutex> lock(g_socketDataLock);
    for (const auto& [known, release] : g_socketData)
        if (known == close && close != nullptr) return release;
    return nullptr;
}

}  // namespace

void SetSocketDataRelease(DTProtConnProcPtr close, SocketDataReleaseFn release) {
    const std::lock_guard<std::mutex> lock(g_socketDataLock);
    for (auto& slot : g_socketData)
        if (slot.first == close || slot.first == nullptr) {
            slot = {close, release};
            return;
        }
}

void EmptyConnections(ProtPtr p) {
    Forget();
    if (SocketDataReleaseFn release = SocketDataReleaseOf(p->CloseConnectionProc); release != nullptr)
        for (DTLPtr e = p->LConn; e != nullptr; e = e->NextList)
            if (auto* c = static_cast<ConnPtr>(e->Data); c->PPD != nullptr && c->Multiplexed == 0) release(c);
    for (DTLPtr e = p->LConn; e != nullptr; e = e->NextList) static_cast<ConnPtr>(e->Data)->Status = DT_CONN_BROKEN;
    ReleaseLater(ReleaseConnRecordList, std::exchange(p->LConn, nullptr));
    if (DT != nullptr) ReloadHash(p, 1, 0);
}

}  // namespace qvdt

using namespace qvdt;

namespace {

ConnPtr Lookup(DTDWORD TProtocol, DTDWORD ConnID) {
    ProtPtr p = nullptr;
    return LookupConn(TProtocol, ConnID, &p);
}

// Opens a channel on an existing socket connection; requireOSP refuses a parent without CM_OSP.
DTDWORD OpenChannel(DTDWORD TProtocol, DTDWORD ConnID, DTDWORD ConnMode, void* ClientDataConn, bool requireOSP) {
    ClearDependentErrors();
    ProtPtr p = FindProt(TProtocol);
    ConnPtr parent = FindConn(p, ConnID);
    if (p == nullptr || parent == nullptr || p->OpenOK == 0 || OpensRefused(TProtocol)) return -1;
    if (requireOSP && (parent->ConnMode & CM_OSP) == 0) return -1;
    ConnPtr ch = DTGetConn(p, DT_CONN_FREE, DT_CLIENT_SIDE, nullptr);
    if (ch == nullptr) return -1;
    ch->ConnMode = parent->ConnMode | ConnMode;
    ch->Multiplexed = 1;
    ch->ParentConn = parent;
    ch->ApplKey = parent->ApplKey;
    const DTDWORD parentStatus = parent->Status;
    unsigned long generation = RecordsGeneration();
    DTDebg(4, "DTOpenChannel ConnID=%d,Conn=%x,PPD=%x", (int)ConnID, (unsigned)(uintptr_t)ch,
           (unsigned)(uintptr_t)ch->PPD);
    // The line runs host code, which may have closed the socket (its record perhaps disposed of
    // since) or closed or unloaded the protocol: all three are found again, and a channel whose
    // socket went is not left behind.
    if ((ch = Held(p, TProtocol, ch, kByRecord, generation)) == nullptr) return -1;
    if (Held(p, TProtocol, parent, ConnID, generation) == nullptr || parent->Status != parentStatus || p->OpenOK == 0) {
        DTDisposeConn(p, ch);
        return -1;
    }
    generation = RecordsGeneration();
    if (p->OpenChannelProc == nullptr || p->OpenChannelProc(p, ch, ClientDataConn) != 0) return -1;
    ch = Held(p, TProtocol, ch, kByRecord, generation);
    return ch != nullptr ? ch->ConnID : -1;
}

// The record of an open that failed, which its back end left closed (or never opened): it goes
// now, with the events of the attempt, rather than wait listed for an idle pass. A host that
// retries a refused open until it succeeds, without pumping between, would otherwise pile them up,
// each naming a socket number the system hands out again.
void DropFailedOpen(ProtPtr p, DTDWORD TProtocol, ConnPtr c, unsigned long generation) {
    // The slot ran host code, which may have closed the protocol or disposed of the record.
    if ((p = StillLoaded(p, TProtocol, generation)) == nullptr) return;
    if ((c = Held(p, TProtocol, c, kByRecord, generation)) == nullptr) return;
    if (c->Status != DT_CONN_BROKEN && c->Status != DT_CONN_FREE) return;
    if (c->PPD != nullptr || c->TunnelData != nullptr || c->StopDestroy != 0) return;  // still the back end's
    DropReceived(c);
    if (c->NumRcv != 0) return;  // events under another identifier: delivered as ever
    DTDisposeConn(p, c);
}

// Closes a connection or channel through its slot, then drops its queues and interposers.
DTDWORD CloseThrough(ProtPtr p, ConnPtr c, DTProtConnProcPtr slot) {
    const DTDWORD id = c->ConnID;
    const DTDWORD prot = p->TProtocol;
    const unsigned long generation = RecordsGeneration();
    const DTDWORD r = (slot != nullptr && slot(p, c) == 0) ? 0 : -1;
    if ((p = StillLoaded(p, prot, generation)) == nullptr) return r;
    DTFlushConnection(prot, id, 3);
    if (ConnPtr still = FindConn(p, id); still != nullptr) DropInterposers(&still->LInterpose);
    return r;
}

}  // namespace

extern "C" {

void DTSetPriority(int flag) { g_priority = flag; }

ConnPtr DTNewConn(ProtPtr prot, DTDWORD Type) {
    if (prot == nullptr) return nullptr;
    ConnRec rec;
    std::memset(&rec, 0, sizeof rec);
    rec.Type = Type;
    rec.TProtocol = prot->TProtocol;
    rec.Status = DT_CONN_FREE;
    rec.ServiceID = -1;
    rec.MaxPacketSize = static_cast<DTDWORD>(prot->RCVMaxSize);
    rec.SocketID = -1;
    DTLPtr e = TakeConnRecord();
    if (e == nullptr) return nullptr;
    std::memcpy(e->Data, &rec, sizeof rec);
    LinkElem(&prot->LConn, g_priority != 0 ? nullptr : DTGetLastElem(prot->LConn), e);
    return static_cast<ConnPtr>(e->Data);
}

ConnPtr DTGetConn(ProtPtr prot, DTDWORD Status, DTDWORD Type, DTLPtr* elem) {
    if (prot == nullptr) return nullptr;
    for (DTLPtr e = prot->LConn; e != nullptr; e = e->NextList) {
        auto* c = static_cast<ConnPtr>(e->Data);
        if (c->Status == Status && c->Type == Type) {
            if (elem != nullptr) *elem = e;
            return c;
        }
    }
    if (Status != DT_CONN_FREE) return nullptr;
    ConnPtr c = DTNewConn(prot, Type);
    if (c != nullptr && elem != nullptr) *elem = ElemOf(prot->LConn, c);
    return c;
}

void DTDisposeConn(ProtPtr prot, ConnPtr conn) {
    if (prot == nullptr || conn == nullptr) return;
    DTLPtr e = ElemOf(prot->LConn, conn);
    if (e == nullptr) return;
    const DTDWORD id = conn->ConnID;
    // A channel may outlive its socket by a message still to deliver: it must not keep
    // pointing at the freed record.
    for (DTLPtr ce = prot->LConn; ce != nullptr; ce = ce->NextList) {
        auto* ch = static_cast<ConnPtr>(ce->Data);
        if (ch->ParentConn == conn) ch->ParentConn = nullptr;
    }
    // Out of the list at once, marked closed; the record goes when the outermost call returns.
    UnlinkElem(&prot->LConn, e);
    conn->Status = DT_CONN_BROKEN;
    ReleaseLater(ReleaseConnRecordElem, e);
    ReloadHash(prot, 1, id);
}

void DTAttachConnStats(ProtPtr, ConnPtr conn) {
    if (conn == nullptr) return;
    std::free(conn->Stat);
    conn->Stat = static_cast<ConnStatPtr>(std::calloc(1, sizeof(ConnStat)));
}

DTDWORD DTMakeUnusedConnID(DTDWORD TProtocol) {
    const PumpHeld call("DTMakeUnusedConnID");
    if (!call) return -1;
    ProtPtr p = FindProt(TProtocol);
    if (p == nullptr) return -1;
    // Numbers in use, marked once: a walk per candidate would be quadratic.
    std::vector<bool> used(65537, false);
    for (DTLPtr e = p->LConn; e != nullptr; e = e->NextList) {
        const DTDWORD id = static_cast<ConnPtr>(e->Data)->ConnID;
        if (id > 0 && id <= 65536) used[static_cast<size_t>(id)] = true;
    }
    DTDWORD n = 1;
    while (n <= 65536 && used[static_cast<size_t>(n)]) ++n;
    return n;
}

ConnPtr DTGetConnFromID(DTDWORD TProtocol, DTDWORD ConnID) {
    const PumpHeld call("DTGetConnFromID");
    if (!call) return nullptr;
    return Lookup(TProtocol, ConnID);
}

ConnPtr DTGetConnFromServiceID(DTDWORD TProtocol, DTDWORD ServiceID, DTDWORD Status) {
    const PumpHeld call("DTGetConnFromServiceID");
    if (!call) return nullptr;
    if (ServiceID < 0 || TProtocol <= 0) return nullptr;
    ProtPtr p = FindProt(TProtocol);
    if (p == nullptr) return nullptr;
    for (DTLPtr e = p->LConn; e != nullptr; e = e->NextList) {
        auto* c = static_cast<ConnPtr>(e->Data);
        if (c->TProtocol == TProtocol && c->ServiceID == ServiceID && c->Status == Status) return c;
    }
    return nullptr;
}

DTDWORD DTOpenConnection(DTDWORD TProtocol, void* ClientDataConn, DTDWORD ConnMode) {
    const qvdt::PumpCall call("DTOpenConnection");
    if (!call) return -1;
    ClearDependentErrors();
    ProtPtr p = FindProt(TProtocol);
    if (p == nullptr || p->OpenOK == 0 || OpensRefused(TProtocol)) return -1;
    DTNewConn(p, DT_CLIENT_SIDE);
    ConnPtr c = DTGetConn(p, DT_CONN_FREE, DT_CLIENT_SIDE, nullptr);
    if (c == nullptr) return -1;
    c->ConnMode = ConnMode;
    const unsigned long generation = RecordsGeneration();
    if (p->OpenConnectionProc == nullptr || p->OpenConnectionProc(p, ClientDataConn) != 0) {
        DropFailedOpen(p, TProtocol, c, generation);
        return -1;
    }
    c = Held(p, TProtocol, c, kByRecord, generation);
    // A connection made while host code asked for the transport's end goes with it.
    return c != nullptr && !call.Ending() ? c->ConnID : -1;
}

DTDWORD DTCloseConnection(DTDWORD TProtocol, DTDWORD ConnID) {
    const qvdt::PumpCall call("DTCloseConnection");
    if (!call) return -1;
    ClearDependentErrors();
    ProtPtr p = FindProt(TProtocol);
    ConnPtr c = FindConn(p, ConnID);
    if (c == nullptr || c->Status == DT_CONN_LISTEN) return -1;
    return CloseThrough(p, c, p->CloseConnectionProc);
}

DTDWORD DTEnableConnections(DTDWORD TProtocol, void* ServerDataConn, DTDWORD ConnMode) {
    const qvdt::PumpCall call("DTEnableConnections");
    if (!call) return -1;
    ClearDependentErrors();
    ProtPtr p = FindProt(TProtocol);
    if (p == nullptr || p->EnableConnectionsProc == nullptr || OpensRefused(TProtocol)) return -1;
    DTNewConn(p, DT_SERVER_SIDE);
    ConnPtr c = DTGetConn(p, DT_CONN_FREE, DT_SERVER_SIDE, nullptr);
    if (c == nullptr) return -1;
    c->ConnMode = ConnMode;
    const unsigned long generation = RecordsGeneration();
    const DTDWORD r = p->EnableConnectionsProc(p, ServerDataConn);
    if (r != 0) return r;
    c = Held(p, TProtocol, c, kByRecord, generation);
    return c != nullptr && !call.Ending() ? c->ServiceID : -1;
}

DTDWORD DTDisableConnections(DTDWORD TProtocol, DTDWORD ServiceID) {
    const qvdt::PumpCall call("DTDisableConnections");
    if (!call) return -1;
    ClearDependentErrors();
    ProtPtr p = FindProt(TProtocol);
    ConnPtr c = DTGetConnFromServiceID(TProtocol, ServiceID, DT_CONN_LISTEN);
    if (p == nullptr || c == nullptr || p->DisableConnectionsProc == nullptr) return -1;
    const unsigned long generation = RecordsGeneration();
    const DTDWORD r = p->DisableConnectionsProc(p, c);
    if (r == 0 && (p = StillLoaded(p, TProtocol, generation)) != nullptr) DropServiceInterposers(p, ServiceID);
    return r;
}

DTDWORD DTOpenChannel(DTDWORD TProtocol, DTDWORD ConnID, DTDWORD ConnMode, void* ClientDataConn) {
    const qvdt::PumpCall call("DTOpenChannel");
    if (!call) return -1;
    const DTDWORD r = OpenChannel(TProtocol, ConnID, ConnMode, ClientDataConn, true);
    return call.Ending() ? -1 : r;
}

DTDWORD DTOpenChannelExt(DTDWORD TProtocol, DTDWORD ConnID, DTDWORD ConnMode, void* ClientDataConn) {
    const qvdt::PumpCall call("DTOpenChannelExt");
    if (!call) return -1;
    const DTDWORD r = OpenChannel(TProtocol, ConnID, ConnMode, ClientDataConn, false);
    return call.Ending() ? -1 : r;
}

DTDWORD DTCloseChannel(DTDWORD TProtocol, DTDWORD ConnID) {
    const qvdt::PumpCall call("DTCloseChannel");
    if (!call) return -1;
    ClearDependentErrors();
    ProtPtr p = FindProt(TProtocol);
    ConnPtr c = FindConn(p, ConnID);
    if (c == nullptr || c->Multiplexed == 0) return -1;
    return CloseThrough(p, c, p->CloseChannelProc);
}

DTDWORD DTCleanDirtySck(DTDWORD TProtocol) {
    const qvdt::PumpCall call("DTCleanDirtySck");
    if (!call) return -1;
    ProtPtr p = FindProt(TProtocol);
    if (p == nullptr) return 0;
    const DTUDWORD guard = DT->StopDestroy;
    DT->StopDestroy = 1;
    DTPtr self = DT;
    for (DTLPtr e = p->LConn; e != nullptr;) {
        DTLPtr next = e->NextList;
        auto* c = static_cast<ConnPtr>(e->Data);
        if (c->Status >= DT_CONN_NEGOTIATE && c->Status <= DT_CONN_READING && c->SocketID >= 0 &&
            !g_socketValid(c->SocketID)) {
            DTDebg(10,
                   "CONN INVALID - Protocol %d ConnID %d Status %d Type %d NumSnd %d NumRcv %d ConnMode %d ApplKey %d "
                   "TimeOpen %d Host %s  StopDestroy %d  Ghost %d  Sck %d",
                   (int)c->TProtocol, (int)c->ConnID, (int)c->Status, (int)c->Type, (int)c->NumSnd, (int)c->NumRcv,
                   (int)c->ConnMode, (int)c->ApplKey, (int)c->TimeOpen, c->Host, (int)c->StopDestroy,
                   (int)c->GhostConnection, (int)c->SocketID);
            // The close and the event run the back end's slot and the event hook: either may end
            // the protocol or the transport.
            const DTDWORD id = c->ConnID;
            const unsigned long generation = RecordsGeneration();
            DTCloseConnection(TProtocol, id);
            if ((p = StillLoaded(p, TProtocol, generation)) == nullptr) break;
            if ((c = FindConn(p, id)) != nullptr) DTAttention(p, c, DT_EVENT_BROKEN);
            if ((p = StillLoaded(p, TProtocol, generation)) == nullptr) break;
            next = StillListed(p->LConn, next, generation);
        }
        e = next;
    }
    if (DT != nullptr && DT == self) DT->StopDestroy = guard;
    return 0;
}

UPDPtr DTFindUPD(DTLPtr head, DTDWORD UPDid, DTLPtr* elem) {
    for (DTLPtr e = head; e != nullptr; e = e->NextList) {
        auto* u = static_cast<UPDPtr>(e->Data);
        if (u->UPDid == UPDid) {
            if (elem != nullptr) *elem = e;
            return u;
        }
    }
    return nullptr;
}

DTDWORD DTSetConnUPD(DTDWORD TProtocol, DTDWORD ConnID, DTDWORD value, DTDWORD UPDid) {
    const PumpHeld call("DTSetConnUPD");
    if (!call) return -1;
    ConnPtr c = Lookup(TProtocol, ConnID);
    if (c == nullptr) return -1;
    if (UPDPtr u = DTFindUPD(c->UPD, UPDid, nullptr); u != nullptr) {
        u->Value = value;
        return 0;
    }
    UPDRec rec{UPDid, value};
    return DTAddList(&c->UPD, &rec, sizeof rec, 0) != nullptr ? 0 : -1;
}

DTDWORD DTGetConnUPDValue(ConnPtr conn, DTDWORD UPDid) {
    if (conn == nullptr) return 0;
    UPDPtr u = DTFindUPD(conn->UPD, UPDid, nullptr);
    return u != nullptr ? u->Value : 0;
}

DTDWORD DTGetConnUPD(DTDWORD TProtocol, DTDWORD ConnID, DTDWORD UPDid) {
    const PumpHeld call("DTGetConnUPD");
    if (!call) return 0;
    return DTGetConnUPDValue(Lookup(TProtocol, ConnID), UPDid);
}

DTDWORD DTGetConnectionStatus(DTDWORD TProtocol, DTDWORD ConnID) {
    return ConnField(TProtocol, ConnID, &ConnDesc::Status, -1L);
}

DTDWORD DTGetConnStatus(DTDWORD TProtocol, DTDWORD ConnID) { return DTGetConnectionStatus(TProtocol, ConnID); }

DTDWORD DTGetConnectionType(DTDWORD TProtocol, DTDWORD ConnID) {
    return ConnField(TProtocol, ConnID, &ConnDesc::Type, -1L);
}

unsigned long DTRemovalGeneration(void) { return g_recordsGeneration.load(std::memory_order_relaxed); }

DTDWORD DTGetConnectionMode(DTDWORD TProtocol, DTDWORD ConnID) {
    return ConnField(TProtocol, ConnID, &ConnDesc::ConnMode, -1L);
}

DTDWORD DTIsConnOnLine(DTDWORD TProtocol, DTDWORD ConnID) {
    const PumpHeld call("DTIsConnOnLine");
    if (!call) return -1;
    ConnPtr c = Lookup(TProtocol, ConnID);
    return c != nullptr ? c->OnLine : -1;
}

DTDWORD DTIsAChannel(DTDWORD TProtocol, DTDWORD ConnID) {
    const PumpHeld call("DTIsAChannel");
    if (!call) return 0;
    ConnPtr c = Lookup(TProtocol, ConnID);
    return c != nullptr && c->Multiplexed != 0 ? 1 : 0;
}

DTDWORD DTGetServiceIDFromConn(DTDWORD TProtocol, DTDWORD ConnID) {
    return ConnField(TProtocol, ConnID, &ConnDesc::ServiceID, -1L);
}

unsigned long DTGetApplicationKey(DTDWORD TProtocol, DTDWORD ConnID) {
    return ConnField(TProtocol, ConnID, &ConnDesc::ApplKey, 0UL);
}

DTDWORD DTGetSocketByConn(DTDWORD TProtocol, DTDWORD ConnID) {
    const PumpHeld call("DTGetSocketByConn");
    if (!call) return -1;
    ConnPtr c = Lookup(TProtocol, ConnID);
    if (c == nullptr) return -1;
    return c->SocketID == -1 ? c->ConnID : c->SocketID;
}

char* DTGetConnHostName(DTDWORD TProtocol, DTDWORD ConnID) {
    static char empty[1] = "";
    const PumpHeld call("DTGetConnHostName");
    if (!call) return empty;
    ConnPtr c = Lookup(TProtocol, ConnID);
    if (c == nullptr) return empty;
    char* host = c->Multiplexed != 0 && c->ParentConn != nullptr ? c->ParentConn->Host : c->Host;
    if (call.Nested()) return host;
    // Outside its calls the caller's text would change with the record's reuse after a close: a
    // copy of its own.
    struct Copies {
        char text[4][sizeof(ConnDesc::Host) + 1];
        unsigned next;
    };
    Copies& copies = qvthread::CallOwn<Copies>();
    char* copy = copies.text[copies.next++ % 4];
    std::strncpy(copy, host, sizeof(ConnDesc::Host));
    copy[sizeof(ConnDesc::Host)] = '\0';
    return copy;
}

DTUDWORD DTGetConnWindowSize(DTDWORD TProtocol, DTDWORD ConnID) {
    return ConnField(TProtocol, ConnID, &ConnDesc::WindowSize, 0UL);
}

DTDWORD DTSetEncDecFunction(DTDWORD TProtocol, DTDWORD ConnID, DTEncDecFuncPtr func) {
    return SetConnField(TProtocol, ConnID, &ConnDesc::EncDecFunc, func);
}

DTDWORD DTSetMaxPacketSize(DTDWORD TProtocol, DTDWORD ConnID, DTDWORD size) {
    const PumpHeld call("DTSetMaxPacketSize");
    if (!call) return -1;
    ProtPtr p = FindProt(TProtocol);
    ConnPtr c = Lookup(TProtocol, ConnID);
    if (p == nullptr || c == nullptr || size < 0 || static_cast<DTUDWORD>(size) > p->RCVMaxSize) return -1;
    c->MaxPacketSize = size;
    return 0;
}

}  // extern "C"

// Arbitrary transaction, query and filter requests from a peer, through the engine's receive
// demultiplexer to the serving handlers, header and body alike: a logged user on the connection,
// an owner module that holds every gateway class (so any class id in a request has an owner and
// its body is decoded), an access module that allows writes and filters. The message lies in a
// heap copy of its exact length, so any read past it is caught. A transaction the owner leaves
// pending is closed again at once, so nothing piles up between inputs.
// Messages also come the other way: what only a server sends (class actions, idles, resets,
// answers, rows, end marks), on a socket a client opened to us, which the demultiplexer must drop
// before anything decodes or delivers it.
// Clients also ask over sockets they opened to us: one logged in, one logged in that never reads
// its answers (its sends stay queued, and the engine's cut runs on every request past the queue
// bound), and one that joined the first one's application key without logging in (it must never
// become that user, and each login keeps its own socket). A socket closed is opened again with
// its login, so the inputs go on meeting all three.
// Input: byte 0 chooses the class (low 3 bits), the message trace (bit 3), whether the owner
// answers later (bit 4), with bit 5 a class that only a server sends, on the accepted socket of a
// bare transport back end, and otherwise with bits 6-7 the client socket the request comes on
// (0: the logged connection of the real back end); the rest is the message after its class id.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "GCEngine.h"
#include "GCInternal.h"
#include "GCServeTrans.h"
#include "MLAdapters.h"
#include "MLHooks.h"
#include "ModuleManager.h"
#include "QVDT.h"
#include "hipx.h"

namespace {

constexpr long kOwner = 700;
constexpr long kAccess = 12;
constexpr uint32_t kClasses[] = {SIB_CLASS_TRANS_REQ_ID, SIB_EXT_CLASS_TRANS_REQ_ID, SIB_QUERY_REQ_ID,
                                 SIB_QUERY_ROWS_REQ_ID,  SIB_QUERY_DESTROY_REQ_ID,   SIB_FILTER_CREATE_REQ_ID,
                                 SIB_FILTER_SET_REQ_ID,  SIB_FILTER_DESTROY_REQ_ID};

constexpr uint32_t kServerClasses[] = {SIB_CLASS_ACTION_ID, SIB_EXT_CLASS_ACTION_ID, SIB_EXT_MASKED_CLASS_ACTION_ID,
                                       SIB_CLASS_TRANS_RES_ID, SIB_EXT_CLASS_IDLE_ID, SIB_EXT_RESET_CLASS_ID,
                                       SIB_QUERY_ROW_EXT_ID, SIB_QUERY_EOQ_ID};

// A back end that only holds connection records: the socket a client opened to us.
constexpr DTDWORD kBareProtocol = 77;
DTDWORD Nil(ProtPtr) { return 0; }
DTDWORD NilConn(ProtPtr, ConnPtr c) {
    c->Status = DT_CONN_BROKEN;
    return 0;
}
// The client sockets: 0 logged in, 1 logged in and never reading, 2 joined 0's key.
enum { kLogged, kUnread, kJoined, kClients };
DTDWORD g_clients[kClients] = {};
constexpr unsigned long kClientCID[kClients] = {11, 12, 0};
// Whatever goes to the client that never reads stays in its queue.
DTDWORD Taken(ProtPtr, ConnPtr, SndPtr s) {
    if ((s->ConnID & 0xFFFF) != (g_clients[kUnread] & 0xFFFF)) s->Status = 3;
    return 0;
}
void LoadBareProtocol() {
    static ProtRec table{};
    table.TProtocol = kBareProtocol;
    table.InitProtocolProc = Nil;
    table.ShutDownProtocolProc = Nil;
    table.OpenProtocolProc = Nil;
    table.CloseProtocolProc = Nil;
    table.CloseConnectionProc = NilConn;
    table.CloseChannelProc = NilConn;
    table.SendProc = Taken;
    if (DTLoadProtocol(&table) != kBareProtocol || DTInitProtocol(kBareProtocol, 65536) != 0 ||
        DTOpenProtocol(kBareProtocol) != 0)
        std::abort();
}
DTDWORD AcceptedSocket(unsigned long key = 0) {
    ProtPtr p = DTGetProt(kBareProtocol, nullptr);
    ConnPtr c = p->DT->DTGetConnProc(p, DT_CONN_FREE, DT_SERVER_SIDE, nullptr);
    c->ConnID = DTMakeUnusedConnID(kBareProtocol);
    c->Status = DT_CONN_OPEN;
    c->ApplKey = key;
    if (DTGetConnectionType(kBareProtocol, c->ConnID) != DT_SERVER_SIDE) std::abort();
    return c->ConnID;
}
DTDWORD g_accepted = -1;

bool Open(DTDWORD conn) {
    ConnPtr c = DTGetConnFromID(kBareProtocol, conn);
    return c != nullptr && c->Status != DT_CONN_BROKEN;
}
bool LogIn(DTDWORD protocol, DTDWORD conn, unsigned long cid, SIB_LOGINUSERTYPEEnum type) {
    SIB_LOGIN_REQ_GARec login{};
    std::snprintf(login.SIB.UserName, sizeof login.SIB.UserName, "fuzz%lu", cid);
    login.SIB.CID = cid;
    login.SIB.UserType = type;
    SIB_LOGINRESULTEnum rc = SIB_LoginOK;
    return GCAddUser(&login, protocol, conn, 0, &rc) == 0;
}
// Each client socket open, with its login; one a cut closed is opened again.
void OpenClients() {
    for (int i : {kLogged, kUnread}) {
        if (g_clients[i] != 0 && Open(g_clients[i])) continue;
        // Each with a key of its own; the user of a closed one may still hold the number for a while.
        g_clients[i] = AcceptedSocket(0x4200 + kClientCID[i]);
        LogIn(kBareProtocol, g_clients[i], kClientCID[i], static_cast<SIB_LOGINUSERTYPEEnum>(1));
    }
    const unsigned long key = DTGetApplicationKey(kBareProtocol, g_clients[kLogged]);
    if (g_clients[kJoined] == 0 || !Open(g_clients[kJoined]) ||
        DTGetApplicationKey(kBareProtocol, g_clients[kJoined]) != key)
        g_clients[kJoined] = AcceptedSocket(key);
}

int IsValid(SIB_LOGIN_REQ_GARec*, DTUDWORD* MultiAccess) {
    if (MultiAccess != nullptr) *MultiAccess = 0;
    return SIB_LoginOK;
}
long Allow(GA_CheckActionEnum Action, GCUSERDESCPtr, long, void*) { return Action == GA_Filter ? 0 : 1; }
ProchipxaccRec gAccess{Allow, IsValid};

bool g_later = false;
bool g_pending = false;
SIB_TRANSIDRec g_tid{};
unsigned long g_ownerCalls = 0;
long Owner(long, long, EntityAction, long, void*, long, LTUD* Param1, LTUD*) {
    g_ownerCalls++;
    if (Param1 == nullptr) return 0;
    std::memcpy(&g_tid, Param1, sizeof g_tid);
    g_pending = g_later;
    return g_later ? ML_NO_DIRECT_RESULT : 0;
}
long Nothing(long, long, EntityAction, long, void*, long, LTUD*, LTUD*) { return 0; }

constexpr DTDWORD kConn = 1;

bool SetUp() {
    MLInit();
    GHipx();
    static SkeletonPtr owned = GCSkeleton();
    static SkeletonPtr none = nullptr;
    if (MLRegisterModuleExt(kOwner, const_cast<char*>("Owner"), &owned, nullptr, Owner, nullptr, nullptr, nullptr) !=
            kOwner ||
        MLRegisterModuleExt(kAccess, const_cast<char*>("Access"), &none, nullptr, Nothing, nullptr, nullptr, &gAccess) !=
            kAccess)
        std::abort();
    MLInitModule();
    // A small queue bound, so that the client that never reads passes it within a few inputs.
    GCG.MaxQueueSize = 4;
    // A user of the internal-link type on the connection: every identifier passes its check.
    if (!LogIn(static_cast<DTDWORD>(GCGetProtID(GC_OSPTCP)), kConn, 1, SIB_LoginINTERNALLINK)) std::abort();
    LoadBareProtocol();
    g_accepted = AcceptedSocket();
    OpenClients();
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = SetUp();
    (void)ready;
    if (size < 1 || size > 40000) return 0;
    const bool fromServer = (data[0] & 32) != 0;
    const uint32_t cls = fromServer ? kServerClasses[data[0] & 7] : kClasses[data[0] & 7];
    GCSetSibTraceOn((data[0] & 8) != 0);
    g_later = (data[0] & 16) != 0;
    g_pending = false;
    std::vector<unsigned char> heap(size + 3);
    heap[0] = static_cast<unsigned char>(cls >> 24);
    heap[1] = static_cast<unsigned char>(cls >> 16);
    heap[2] = static_cast<unsigned char>(cls >> 8);
    heap[3] = static_cast<unsigned char>(cls);
    if (size > 1) std::memcpy(heap.data() + 4, data + 1, size - 1);
    if (fromServer) {
        const unsigned long calls = g_ownerCalls;
        GCOSPInterposeGetMessage(DT_EVENT_DATA, heap.data(), static_cast<DTDWORD>(heap.size()), kBareProtocol,
                                 g_accepted, 0);
        if (g_ownerCalls != calls) std::abort();  // what a server sends never reaches an owner from a client
        return 0;
    }
    const int client = (data[0] >> 6) - 1;  // -1: the real back end's connection
    if (client >= 0) {
        OpenClients();
        const DTDWORD conn = g_clients[client];
        GCOSPInterposeGetMessage(DT_EVENT_DATA, heap.data(), static_cast<DTDWORD>(heap.size()), kBareProtocol, conn, 0);
        if (client == kJoined && GCFindUserByConn(kBareProtocol, static_cast<long>(conn), nullptr) != nullptr)
            std::abort();  // a joined key is no login
        for (int i : {kLogged, kUnread}) {
            GCUSERDESCPtr u = Open(g_clients[i]) ? GCFindUserByConn(kBareProtocol, static_cast<long>(g_clients[i]), nullptr)
                                                 : nullptr;
            if (u != nullptr && (u->U.CID & 0xFFFF) != kClientCID[i]) std::abort();  // each login keeps its socket
        }
        // The engine's queue cut closes a socket through the real back end's driver, which this
        // one has not: past the bound a few times over, the socket is closed here, as the cut would.
        if (Open(g_clients[kUnread]) &&
            GCGetClientQueueSize(kBareProtocol, static_cast<long>(g_clients[kUnread])) > 16 * GCMaxQueueSize())
            DTCloseConnection(kBareProtocol, g_clients[kUnread]);
    } else {
        GCOSPInterposeGetMessage(DT_EVENT_DATA, heap.data(), static_cast<DTDWORD>(heap.size()),
                                 static_cast<DTDWORD>(GCGetProtID(GC_OSPTCP)), kConn, 0);
    }
    if (g_pending) {
        GC_CLASS_TRANS_RESRec res{};
        res.SIB.TID = g_tid;
        GC_CLOSE_TRANSRec ct{0, g_tid, 0};
        if (GetTransPendingEXT(&res, &ct, nullptr) != 0 && !GCGetClosePending()) std::abort();
    }
    return 0;
}

// Transactions a serving engine receives (plain and extended): the requester and identifier
// checks, the object handed to the module that owns its class, the answer now or the record of a
// transaction waiting for its owner's (or a router's) close; the close's trace, callback and alert.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <array>
#include <atomic>
#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "DTHash.h"
#include "GCInternal.h"
#include "GCServeTrans.h"
#include "MLAdapters.h"
#include "MLHooks.h"
#include "ModuleManager.h"
#include "QVDT.h"
#include "QVServices.h"
#include "SKCodec.h"
#include "SKTime.h"
#include "TFEntity.h"
#include "QVThreadOwn.h"

unsigned long EnableAllTID = 0;

namespace {

constexpr DTDWORD kFlowLevel = 2;
constexpr unsigned long kPendingBuckets = 1031;
constexpr long kDayMs = 24L * 3600L * 1000L;

// The pending table is read and changed by the pump's handlers and by the close that an owner
// module may order from its own thread.
std::mutex PendingMutex;
DTHashPtr _HTRPending = nullptr;

// The pending transactions of each user, by its name compared as the registry compares names
// (case aside; an empty name is a name like any other). A user's bound also counts those it left
// behind when it hung up, which only its owner's close ends: logging in again does not make room.
using UserKey = std::array<char, sizeof(GC_USER_DESCRec::UserName)>;
struct UserKeyHash {
    size_t operator()(const UserKey& k) const { return std::hash<std::string_view>()(std::string_view(k.data())); }
};
std::unordered_map<UserKey, long, UserKeyHash> PendingOfUser;

// False for a requester without a user (a server-to-server transaction): not counted.
bool KeyOfUser(const GCUSERDESCRec& u, UserKey& key) {
    key.fill('\0');
    for (size_t i = 0; i + 1 < key.size() && u.U.UserName[i] != '\0'; i++)
        key[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(u.U.UserName[i])));
    return u.U.UserID != 0;
}

TFHandle filehandle = -1;
// Closes may come from an owner's thread: the callback is read there.
std::atomic<GCCloseTXCallBackPtr> closetxcallback{nullptr};
EntityAction CurrentEA = TraceAction;
TXResDescRec CurrentTXResDesc{};
unsigned long TranProg = 0;

// The action a trace line names: a class action the wire gave no meaning to is traced as none.
int TracedAction(int action) { return action < 0 ? static_cast<int>(TraceAction) : action; }

char* KeyOf(SIB_TRANSIDRec& tid) { return reinterpret_cast<char*>(&tid); }

// A pending record and who asked for it: the connection it came on and the user logged in there;
// and where it is counted: against that connection while it is open (heldOn, its identity), then
// among those left behind (heldOn 0, in the order leftSeq).
struct PendingBox {
    TXPendingRec rec;
    hipx::Requester asker;
    unsigned long long heldOn;
    unsigned long long leftSeq;
};
static_assert(std::is_standard_layout_v<PendingBox>);

PendingBox* BoxOf(TXPendingPtr p) { return reinterpret_cast<PendingBox*>(p); }

// Each pending transaction is also counted against the connection it came on (its identity,
// never reused), whatever name or names were logged in there; once that connection has gone it
// is left behind, and only as many left-behind transactions as one connection may hold are kept
// for their owner's close, the oldest released first. All under PendingMutex.
std::unordered_map<unsigned long long, long> PendingOfConn;
std::map<unsigned long long, PendingBox*> LeftBehind;
unsigned long long LastLeft = 0;

long PendingCountOf(const GCUSERDESCRec& u) {
    UserKey key;
    if (!KeyOfUser(u, key)) return 0;
    std::lock_guard<std::mutex> hold(PendingMutex);
    const auto it = PendingOfUser.find(key);
    return it != PendingOfUser.end() ? it->second : 0;
}

long PendingCountOn(unsigned long long conn) {
    std::lock_guard<std::mutex> hold(PendingMutex);
    const auto it = PendingOfConn.find(conn);
    return it != PendingOfConn.end() ? it->second : 0;
}

void UncountOnConn(unsigned long long conn) {
    if (auto it = PendingOfConn.find(conn); it != PendingOfConn.end() && --it->second <= 0) PendingOfConn.erase(it);
}

// The box's transaction now left behind, the latest of them. May throw std::bad_alloc.
void LeaveBehind(PendingBox& box) {
    LeftBehind.emplace(LastLeft + 1, &box);
    box.heldOn = 0;
    box.leftSeq = ++LastLeft;
}

// The caller holds PendingMutex. False when the counts cannot be kept (out of memory): nothing is
// counted then.
bool CountPending(PendingBox& box, unsigned long long conn) {
    UserKey key;
    const bool named = KeyOfUser(*box.rec.U, key);
    box.heldOn = conn;
    box.leftSeq = 0;
    // Every insertion first, the counts after, so that a failed one is undone whole.
    try {
        if (conn != 0) PendingOfConn.try_emplace(conn, 0);
        if (named) PendingOfUser.try_emplace(key, 0);
        if (conn == 0) LeaveBehind(box);
    } catch (const std::bad_alloc&) {
        if (const auto it = PendingOfConn.find(conn); it != PendingOfConn.end() && it->second == 0) PendingOfConn.erase(it);
        if (const auto it = PendingOfUser.find(key); named && it != PendingOfUser.end() && it->second == 0)
            PendingOfUser.erase(it);
        return false;
    }
    if (conn != 0) PendingOfConn[conn]++;
    if (named) PendingOfUser[key]++;
    return true;
}

void UncountPending(PendingBox& box) {
    if (box.heldOn != 0)
        UncountOnConn(box.heldOn);
    else
        LeftBehind.erase(box.leftSeq);
    box.heldOn = box.leftSeq = 0;
    UserKey key;
    if (!KeyOfUser(*box.rec.U, key)) return;
    if (auto it = PendingOfUser.find(key); it != PendingOfUser.end() && --it->second <= 0) PendingOfUser.erase(it);
}

// What clients left behind is kept for their owners' closes only up to one connection's bound,
// the oldest released first: a client that hangs up and comes back on a new connection, again and
// again, would hold the server's memory without end. The caller holds PendingMutex and frees the
// released ones after it (FreeReleased).
void ReleaseLeftOverBound(std::vector<TXPendingPtr>& released) {
    while (static_cast<long>(LeftBehind.size()) > hipx::MaxPendingTransactionsPerUser()) {
        PendingBox* box = LeftBehind.begin()->second;
        try {
            released.push_back(&box->rec);
        } catch (const std::bad_alloc&) {
            return;  // the next one left behind tries again
        }
        DTHashDel(_HTRPending, KeyOf(box->rec.RES->SIB.TID));
        UncountPending(*box);
    }
}

void FreePending(TXPendingPtr p) {
    if (p == nullptr) return;
    std::free(p->RES);
    std::free(p->ClassImage);
    std::free(p->U);
    std::free(BoxOf(p));
}

// Their close will find nothing: each is traced, so the trace still tells of it.
void FreeReleased(const std::vector<TXPendingPtr>& released) {
    for (TXPendingPtr p : released) {
        const SIB_TRANSIDRec& t = p->RES->SIB.TID;
        hipx::Trace(TFEWarning, "TRANS PENDING RELEASED, REQUESTER GONE, LIMIT %ld [%lu.%lu.%lu.%lu.%lu]",
                    hipx::MaxPendingTransactionsPerUser(), t.OSID, t.ServiceID, t.CID, t.UPD[0], t.UPD[1]);
        FreePending(p);
    }
}

// Whether the answer may still go where the request came from: the same connection, its user
// still logged in there. A request without a user is a server's over a connection of ours.
bool AskerStillThere(const PendingBox& box) {
    const hipx::Requester& who = box.asker;
    if (who.cid == 0 && who.userID == 0 &&
        DTGetConnectionType(static_cast<DTDWORD>(who.conn.protocol), static_cast<DTDWORD>(who.conn.socket)) !=
            DT_CLIENT_SIDE)
        return false;
    return hipx::StillRequester(who);
}

long AddPendingAs(GC_CLASS_TRANS_RESPtr RES, void* ClassImage, long ClassLen, GCUSERDESCPtr U, long moduleid,
                  char* Name, GCTimeStamp starttime, unsigned long tosendclass, const hipx::Requester& asker);

bool IsPending(SIB_TRANSIDRec tid) {
    std::lock_guard<std::mutex> hold(PendingMutex);
    return _HTRPending != nullptr && DTHashFind(_HTRPending, KeyOf(tid)) != nullptr;
}

// Takes the pending transaction out of the table: the caller owns it then.
TXPendingPtr TakePending(SIB_TRANSIDRec tid) {
    std::lock_guard<std::mutex> hold(PendingMutex);
    if (_HTRPending == nullptr) return nullptr;
    auto* p = static_cast<TXPendingPtr>(DTHashFind(_HTRPending, KeyOf(tid)));
    if (p != nullptr) {
        DTHashDel(_HTRPending, KeyOf(p->RES->SIB.TID));
        UncountPending(*BoxOf(p));
    }
    return p;
}

TFHandle TXTraceFile() {
    static std::once_flag once;
    std::call_once(once, [] { filehandle = TFCreate(const_cast<char*>("module"), 1, 0); });
    return filehandle;
}

void TidWords(unsigned long out[5], const SIB_TRANSIDRec& tid) {
    out[0] = tid.OSID;
    out[1] = tid.ServiceID;
    out[2] = tid.CID;
    out[3] = tid.UPD[0];
    out[4] = tid.UPD[1];
}

// The trace line of a closed transaction, then the close callback and the alert; false when the
// trace file cannot be opened (nothing else is done then).
bool TraceClose(TFTXInfoRec& info, const char* userName, SkeletonPtr SK) {
    const TFHandle fh = TXTraceFile();
    if (fh < 0) return false;
    char name[33];
    std::snprintf(name, sizeof name, "%s", userName);
    TFLogTX(fh, const_cast<char*>("GCTX"), info.errorCode != 0 ? TFEWarning : TFEInfo, 1, name, SK, &info);
    if (GCCloseTXCallBackPtr cb = closetxcallback.load()) cb(&info, name);
    ManageTXAlert(&info, name, SK);
    return true;
}

template <class Sib>
unsigned long ResClassRequired(const Sib&) {
    return 0;
}
template <>
unsigned long ResClassRequired(const SIB_EXT_CLASS_TRANS_REQRec& r) {
    return r.ResClassRequired;
}
template <class Sib>
unsigned long ReqIDOf(const Sib&) {
    return 0;
}
template <>
unsigned long ReqIDOf(const SIB_EXT_CLASS_TRANS_REQRec& r) {
    return r.ReqID;
}

// Both request forms: Envelope is the request's envelope class, EnvelopeID its identifier.
template <class Envelope, class Sib>
void ServeTransaction(long Protocol, long ConnID, Sib* msg, long LenMsg, long EnvelopeID, const char* recvLine) {
    // Who asks, before anything runs host code: the answer, now or after a close, is theirs, and
    // the transaction counts against their connection.
    const hipx::Requester asker = hipx::RequesterOf(Protocol, ConnID);
    const unsigned long long askedOn = asker.conn.serial;
    const bool ext = EnvelopeID == GC_EXT_CLASS_TRANS_REQ_ID;
    const long classID = static_cast<long>(msg->ClassID);
    long RC = 0;
    const bool router = GCModuleRouterID() == 13;
    GCTimeStamp arrival{};
    GCGetTimeStamp(&arrival);
    if (GCG.SibTraceOn) DTFC(kFlowLevel, Protocol, ConnID, recvLine, static_cast<long>(msg->TID.CID), static_cast<int>(classID));
    msg->TID.CID &= 0xFFFF;
    const long owner = GCFindModuleByClassID(classID, 2, Protocol, ConnID);
    const int action = SIBAction2MAction(static_cast<int>(hipx::ReceivedEnum(msg->CA)));

    Envelope gc = hipx::ReceivedEnvelope<Envelope>(Protocol, ConnID, *msg);
    // Per call: an owner that runs the pump while it handles this request may serve another.
    TXResDescRec resDesc{};
    resDesc.Close.TID = msg->TID;
    const LentWord desc(&resDesc);
    LTUD conn[8] = {static_cast<LTUD>(ConnID & 0xFFFF), static_cast<LTUD>((ConnID >> 16) & 0xFFFF),
                    static_cast<LTUD>(GCGetServiceType(Protocol)), desc.word()};
    hipx::DeliverEnvelope(EnvelopeID, &gc, desc.word());

    GCUSERDESCPtr U = hipx::UserOfConn(Protocol, ConnID, nullptr);
    const hipx::UserRef who(U);
    const bool serverToServer =
        U == nullptr && DTGetConnectionType(static_cast<DTDWORD>(Protocol), static_cast<DTDWORD>(ConnID & 0xFFFF)) ==
                            DT_CLIENT_SIDE;
    SkeletonPtr sk = owner >= 0 ? MLGetModuleData(owner) : nullptr;
    ObjPtr obj = sk != nullptr ? SKFindObj(sk, nullptr, classID) : nullptr;
    const unsigned long objSize = obj != nullptr ? obj->ObjSize : 0;
    // The decoded object and its copy for the pending record, at this nesting level.
    hipx::NestedBuffer area;
    unsigned char* object = nullptr;
    unsigned char* copy = nullptr;
    if (U == nullptr && !serverToServer) {
        RC = GC_TX_NO_USER;
    } else if (U != nullptr && GCTIDisOK(&msg->TID, U) == 0) {
        RC = GC_TX_INVALID_TID;
    } else if (IsPending(msg->TID)) {
        // Its owner would execute it and its close could never be told from the first one's.
        RC = GC_TX_ALREADY_PENDING;
    } else if (const long held = U != nullptr ? std::max(PendingCountOf(*U), PendingCountOn(askedOn)) : 0;
               held >= hipx::MaxPendingTransactionsPerUser()) {
        // Each one waiting for its close costs the server a record: a user has a bound, and so
        // has the connection, whatever names log in on it.
        hipx::Trace(TFEWarning, "TRANS REFUSED CID:%lu CLASS:%ld PENDING %ld LIMIT %ld", msg->TID.CID, classID, held,
                    hipx::MaxPendingTransactionsPerUser());
        RC = GC_TX_ACCESS_DENIED;
    } else if (action < 0 || obj == nullptr || objSize > static_cast<unsigned long>(hipx::kAreaSize) ||
               (object = area.Room(2 * static_cast<size_t>(hipx::kAreaSize))) == nullptr) {
        RC = GC_TX_NO_DECODE;
    } else {
        copy = object + hipx::kAreaSize;
        std::memset(object, 0, objSize);
        char* raw = GCNetMsg();
        const unsigned long rawLen = GCNetMsgLen();
        long typeID = classID, len = hipx::kAreaSize;
        if (raw == nullptr || LenMsg < 0 || static_cast<unsigned long>(LenMsg) >= rawLen ||
            SKNetBuff2Msg(sk, nullptr, &typeID, raw + LenMsg, static_cast<long>(rawLen - static_cast<unsigned long>(LenMsg)),
                          object, &len) != 0) {
            RC = GC_TX_NO_DECODE;
        } else {
            std::memcpy(copy, object, objSize);
            CurrentEA = static_cast<EntityAction>(action);
            CurrentTXResDesc = resDesc;
            const long accessRC = GCCheckAccess(GA_Write, U, classID, object);
            CurrentEA = TraceAction;
            resDesc = CurrentTXResDesc;
            U = who.Again();
            if (serverToServer || accessRC > 0) {
                if (!router) {
                    RC = MLExt2CallModule(GCModuleID(), owner, static_cast<EntityAction>(action), classID, object,
                                          static_cast<long>(msg->KeyID), reinterpret_cast<LTUD*>(&msg->TID), conn,
                                          sizeof(SIB_TRANSIDRec), sizeof conn, 0, 0);
                    U = who.Again();
                }
                if ((RC == 0 || RC == ML_NO_DIRECT_RESULT) && U != nullptr) U->NumTrans++;
            } else {
                RC = accessRC < 0 ? -accessRC : GC_TX_ACCESS_DENIED;
            }
        }
    }

    GC_CLASS_TRANS_RESRec R{};
    R.SocketID = gc.SocketID;
    R.ChannelID = gc.ChannelID;
    R.SType = gc.SType;
    R.Flow = GC_OUTGOING;
    R.SIB.ClassID = msg->ClassID;
    R.SIB.KeyID = msg->KeyID;
    hipx::CopyEnum(R.SIB.CA, msg->CA);
    R.SIB.TS.DateTime = static_cast<unsigned long>(time(nullptr));
    R.SIB.TS.Prog = TranProg++;
    R.SIB.TID = msg->TID;
    R.SIB.Result = RC != 0 && RC != ML_NO_DIRECT_RESULT ? SIB_TransNO : SIB_TransOK;
    R.SIB.ReasonCode = RC == ML_NO_DIRECT_RESULT ? 0 : RC;
    R.SIB.ReqID = ReqIDOf(*msg);
    const unsigned long tosend = ResClassRequired(*msg);
    auto record = [&] {
        if (GCGetClosePending()) return;
        char name[128] = "";
        if (obj != nullptr) std::snprintf(name, sizeof name, "%s", obj->ObjName);
        AddPendingAs(&R, copy, copy != nullptr ? static_cast<long>(objSize) : 0, who.Again(), owner, name, arrival,
                     tosend, asker);
    };
    if (RC == ML_NO_DIRECT_RESULT) {
        record();
        return;
    }
    long prot = Protocol, connID = ConnID;
    const GR_ResultEnum routed = R.SIB.Result == SIB_TransOK
                                     ? GCRoute(GR_ClientToServer, EnvelopeID, &gc, object, &prot, &connID)
                                     : GR_NormalReply;
    if (router && routed == GR_HinibitReply) {
        record();
        return;
    }
    GCTimeStamp now{};
    GCGetTimeStamp(&now);
    TFTXInfoRec info{};
    info.Action = TracedAction(action);
    TidWords(info.tid, R.SIB.TID);
    info.reqTimeStamp = GCTimeStamp2MTime(arrival);
    info.reqClassId = static_cast<unsigned long>(classID);
    info.reqClassImage = sk != nullptr && copy != nullptr ? copy : nullptr;
    info.resTimeStamp = GCTimeStamp2MTime(now);
    if (resDesc.ClassImage != nullptr) {
        info.resClassId = resDesc.Close.ResClassID;
        info.resClassImage = resDesc.ClassImage;
    }
    info.errorCode = static_cast<unsigned long>(R.SIB.ReasonCode);
    U = who.Again();
    char userName[33] = "Not Logged";
    if (U != nullptr) std::snprintf(userName, sizeof userName, "%s", U->U.UserName);
    if (TraceClose(info, userName, sk))
        hipx::UpdStatisticsTXOfUser(who.any, who.cid, who.id, arrival, now, R.SIB.ReasonCode != 0);
    if (routed != GR_NormalReply) {
        std::free(resDesc.ClassImage);
        resDesc.ClassImage = nullptr;
        return;
    }
    long rc;
    if (resDesc.ClassImage != nullptr && ((ext && tosend != 0) || R.SIB.ReasonCode != 0)) {
        R.SIB.ReasonCode = resDesc.Close.ReasonCode;
        R.SIB.ResClassID = resDesc.Close.ResClassID;
        rc = GCSendHeadBody(Protocol, ConnID, SIB_CLASS_TRANS_RES_ID, &R.SIB, R.SIB.ResClassID, resDesc.ClassImage);
    } else {
        rc = GCSendEntity(Protocol, ConnID, SIB_CLASS_TRANS_RES_ID, &R.SIB, 1);
    }
    std::free(resDesc.ClassImage);
    resDesc.ClassImage = nullptr;
    if (rc != 0 && GCG.SibTraceOn)
        DTFC(kFlowLevel, Protocol, ConnID, "SEND: SIB_CLASS_TRANS_RES_ID Class=%ld RET=%ld", classID, rc);
    hipx::DeliverEnvelope(GC_CLASS_TRANS_RES_ID, &R);
}

}  // namespace

void GCMMsgTransactionReq(long Protocol, long ConnID, void* Msg, long LenMsg) {
    if (Msg == nullptr || !hipx::ServingRequestAllowed(Protocol, ConnID, SIB_CLASS_TRANS_REQ_ID)) return;
    ServeTransaction<GC_CLASS_TRANS_REQRec>(Protocol, ConnID, static_cast<SIB_CLASS_TRANS_REQRec*>(Msg), LenMsg,
                                            GC_CLASS_TRANS_REQ_ID, "RECV: SIB_CLASS_TRANS_REQ_ID CID=%ld ClassID=%d");
}

void GCMMsgExtTransactionReq(long Protocol, long ConnID, void* Msg, long LenMsg) {
    if (Msg == nullptr || !hipx::ServingRequestAllowed(Protocol, ConnID, SIB_EXT_CLASS_TRANS_REQ_ID)) return;
    ServeTransaction<GC_EXT_CLASS_TRANS_REQRec>(Protocol, ConnID, static_cast<SIB_EXT_CLASS_TRANS_REQRec*>(Msg), LenMsg,
                                                GC_EXT_CLASS_TRANS_REQ_ID,
                                                "RECV: SIB_EXT_CLASS_TRANS_REQ_ID CID=%ld ClassID=%d");
}

long AddTransPending(GC_CLASS_TRANS_RESPtr RES, void* ClassImage, long ClassLen, GCUSERDESCPtr U, long moduleid,
                     char* Name, GCTimeStamp starttime, unsigned long tosendclass) {
    if (RES == nullptr) return -1;
    // The answer's socket as it is now, and the user given.
    hipx::Requester asker;
    asker.conn = hipx::IdentityOf(GCGetProtID(RES->SType), static_cast<long>(RES->SocketID));
    if (U != nullptr) {
        asker.cid = U->U.CID;
        asker.userID = U->U.UserID;
    }
    return AddPendingAs(RES, ClassImage, ClassLen, U, moduleid, Name, starttime, tosendclass, asker);
}

namespace {

long AddPendingAs(GC_CLASS_TRANS_RESPtr RES, void* ClassImage, long ClassLen, GCUSERDESCPtr U, long moduleid,
                  char* Name, GCTimeStamp starttime, unsigned long tosendclass, const hipx::Requester& asker) {
    if (RES == nullptr || ClassLen < 0) return -1;
    const SIB_TRANSIDRec& t = RES->SIB.TID;
    auto* box = static_cast<PendingBox*>(std::calloc(1, sizeof(PendingBox)));
    TXPendingPtr p = box != nullptr ? &box->rec : nullptr;
    if (p == nullptr) {
        hipx::Trace(TFECritical, "MALLOC#1 FOR ADD TRANS-PENDING FAILED [%lu.%lu.%lu.%lu.%lu]", t.OSID, t.ServiceID,
                    t.CID, t.UPD[0], t.UPD[1]);
        return -1;
    }
    p->RES = static_cast<GC_CLASS_TRANS_RESPtr>(std::malloc(sizeof *RES));
    p->ClassImage = std::calloc(1, ClassLen > 0 ? static_cast<size_t>(ClassLen) : 1);
    p->U = static_cast<GCUSERDESCPtr>(std::calloc(1, sizeof(GCUSERDESCRec)));
    if (p->RES == nullptr || p->ClassImage == nullptr || p->U == nullptr) {
        hipx::Trace(TFECritical, "MALLOC#2 FOR ADD TRANS-PENDING FAILED [%lu.%lu.%lu.%lu.%lu]", t.OSID, t.ServiceID,
                    t.CID, t.UPD[0], t.UPD[1]);
        FreePending(p);
        return -1;
    }
    *p->RES = *RES;
    if (ClassImage != nullptr && ClassLen > 0) std::memcpy(p->ClassImage, ClassImage, static_cast<size_t>(ClassLen));
    if (U != nullptr) *p->U = *U;
    p->ModuleID = moduleid;
    if (Name != nullptr) std::snprintf(p->ClassName, sizeof p->ClassName, "%s", Name);
    p->starttime = starttime;
    p->tosendclass = tosendclass;
    box->asker = asker;
    // Counted against the connection that asked while it is open; one gone has left it behind.
    const unsigned long long conn =
        asker.conn.serial != 0 &&
                hipx::IdentityOf(asker.conn.protocol, static_cast<long>(asker.conn.socket)).serial == asker.conn.serial
            ? asker.conn.serial
            : 0;
    std::vector<TXPendingPtr> released;
    bool added = false;
    {
        std::lock_guard<std::mutex> hold(PendingMutex);
        if (_HTRPending == nullptr) _HTRPending = DTHashCreateEx(kPendingBuckets, 0, 1, sizeof(SIB_TRANSIDRec));
        if (_HTRPending != nullptr && CountPending(*box, conn)) {
            if (DTHashAdd(_HTRPending, KeyOf(p->RES->SIB.TID), p) == 0) {
                ReleaseLeftOverBound(released);
                added = true;
            } else {
                UncountPending(*box);
            }
        }
    }
    if (added) {
        FreeReleased(released);
        return 0;
    }
    hipx::Trace(TFEWarning, "HASH ADD TRANS-PENDING FAILED [%lu.%lu.%lu.%lu.%lu]", t.OSID, t.ServiceID, t.CID,
                t.UPD[0], t.UPD[1]);
    FreePending(p);
    return -1;
}

}  // namespace

long GetTransPendingEXT(GC_CLASS_TRANS_RESPtr RES, GC_CLOSE_TRANSPtr CT, long* tosendentity) {
    if (RES == nullptr || CT == nullptr) return -1;
    GCTimeStamp now{};
    GCGetTimeStamp(&now);
    TXPendingPtr p = TakePending(RES->SIB.TID);
    if (p == nullptr) return -1;
    SkeletonPtr sk = p->ModuleID >= 0 ? MLGetModuleData(p->ModuleID) : nullptr;
    // The answer goes only to the socket the request came on, while it is still the requester's.
    if (p->RES->SocketID != hipx::kOrphanSocket && !AskerStillThere(*BoxOf(p))) {
        p->RES->SocketID = hipx::kOrphanSocket;
        p->RES->ChannelID = 0;
    }
    *RES = *p->RES;
    if (tosendentity != nullptr) *tosendentity = static_cast<long>(p->tosendclass);
    GCTraceTx(p, now, CT, sk);
    // The user is found again under the statistics lock: it may have gone meanwhile.
    // By the requester's identity: its key may lead to another socket's user as well.
    hipx::UpdStatisticsTXOfUser(p->U->U.UserName[0] != '\0', p->U->U.CID, p->U->U.UserID, p->starttime, now,
                                CT->ReasonCode != 0);
    FreePending(p);
    return 0;
}

namespace hipx {

void OrphanTransactionsOf(long Protocol, long ConnID) {
    struct Gone {
        long protocol;
        unsigned long socket;
        unsigned long long now;  // the socket's identity now: none, or a later connection's
        std::vector<PendingBox*> left;
    } gone{Protocol, static_cast<unsigned long>(ConnID & 0xFFFF), IdentityOf(Protocol, ConnID).serial, {}};
    std::vector<TXPendingPtr> released;
    {
        std::lock_guard<std::mutex> hold(PendingMutex);
        if (_HTRPending == nullptr) return;
        DTHashEnum(
            _HTRPending,
            [](DTHashPtr, char*, void* data, void* ud) -> int {
                PendingBox* box = data != nullptr ? BoxOf(static_cast<TXPendingPtr>(data)) : nullptr;
                auto* g = static_cast<Gone*>(ud);
                if (box != nullptr && box->heldOn != 0 && box->heldOn != g->now &&
                    box->asker.conn.protocol == g->protocol && box->asker.conn.socket == g->socket) {
                    box->rec.RES->SocketID = kOrphanSocket;
                    box->rec.RES->ChannelID = 0;
                    try {
                        g->left.push_back(box);
                    } catch (const std::bad_alloc&) {
                        // Counted as its gone connection's until its close.
                    }
                }
                return 0;
            },
            &gone);
        for (PendingBox* box : gone.left) {
            const unsigned long long conn = box->heldOn;
            try {
                LeaveBehind(*box);
            } catch (const std::bad_alloc&) {
                continue;  // counted as its gone connection's until its close
            }
            UncountOnConn(conn);
        }
        ReleaseLeftOverBound(released);
    }
    FreeReleased(released);
}

}  // namespace hipx

void* GetTransPendingClassImage(SIB_TRANSIDPtr TID, long* ClassID) {
    if (TID == nullptr) return nullptr;
    std::lock_guard<std::mutex> hold(PendingMutex);
    if (_HTRPending == nullptr) return nullptr;
    auto* p = static_cast<TXPendingPtr>(DTHashFind(_HTRPending, KeyOf(*TID)));
    if (p == nullptr) return nullptr;
    if (ClassID != nullptr) *ClassID = static_cast<long>(p->RES->SIB.ClassID);
    return p->ClassImage;
}

int GCTraceTx(TXPendingPtr Pending, GCTimeStamp now, GC_CLOSE_TRANSPtr CT, SkeletonPtr SK) {
    if (Pending == nullptr || CT == nullptr) return 0;
    TFTXInfoRec info{};
    info.Action = TracedAction(SIBAction2MAction(static_cast<int>(hipx::ReceivedEnum(Pending->RES->SIB.CA))));
    TidWords(info.tid, Pending->RES->SIB.TID);
    info.reqTimeStamp = GCTimeStamp2MTime(Pending->starttime);
    info.reqClassId = Pending->RES->SIB.ClassID;
    if (SK != nullptr) info.reqClassImage = Pending->ClassImage;
    info.resTimeStamp = GCTimeStamp2MTime(now);
    info.resClassId = CT->ResClassID;
    if (CT->ResClassID != 0) info.resClassImage = CT + 1;
    info.errorCode = static_cast<unsigned long>(CT->ReasonCode);
    TraceClose(info, Pending->U->U.UserName, SK);
    return 0;
}

void ManageTXAlert(void* Info, char* UserName, SkeletonPtr SK) {
    const long threshold = txalert;
    auto* info = static_cast<TFTXInfoPtr>(Info);
    if (threshold == 0 || info == nullptr) return;
    long roundTrip = diffmtime(info->reqTimeStamp, info->resTimeStamp);
    // A transaction across midnight closes "earlier" than it arrived.
    if (roundTrip < 0) roundTrip += kDayMs;
    if (roundTrip <= threshold) return;
    // Per call and per thread: closes may come from an owner's thread.
    QV_TX_ALERTRec alert{};
    alert.PrimaryID = SDGetPID();
    alert.GroupID = SDGetGID();
    alert.ServiceID = SDGetSID();
    if (UserName != nullptr) std::snprintf(alert.OperatorID, sizeof alert.OperatorID, "%s", UserName);
    alert.RoundTrip = static_cast<unsigned long>(roundTrip);
    alert.EntityID = info->reqClassId;
    std::memcpy(alert.TID, info->tid, sizeof alert.TID);
    if (SK != nullptr && info->reqClassImage != nullptr) {
        struct Area {
            std::unique_ptr<char[]> text;
        };
        Area* area = qvthread::ThreadOwn<Area>();
        if (area != nullptr && !area->text) area->text.reset(new (std::nothrow) char[hipx::kAreaSize]);
        if (char* text = area != nullptr ? area->text.get() : nullptr) {
            text[0] = '\0';
            TFe2s(text, static_cast<int>(hipx::kAreaSize), SK, static_cast<long>(info->reqClassId), info->reqClassImage);
            text[hipx::kAreaSize - 1] = '\0';
            std::snprintf(alert.Entity, sizeof alert.Entity, "%s", text);
        }
    }
    alert.ReasonCode = static_cast<long>(info->errorCode);
    alert.Date = SKGetLDateNow();
    alert.Time = SKGetETimeNow() / 10;
    MLSendMessage(GC_STAT_MODULE, GC_TX_ALERT_MSG, &alert, sizeof alert);
}

long diffmtime(unsigned long fromtime, unsigned long totime) {
    auto ms = [](unsigned long v) {
        const long hh = static_cast<long>(v / 10000000), mm = static_cast<long>((v % 10000000) / 100000),
                   ss = static_cast<long>((v % 100000) / 1000), mmm = static_cast<long>(v % 1000);
        return (hh * 3600 + mm * 60 + ss) * 1000 + mmm;
    };
    return ms(totime) - ms(fromtime);
}

long GCTIDisOK(SIB_TRANSIDPtr TID, GCUSERDESCPtr U) {
    if (U == nullptr) return 0;
    // A link's transactions carry its peers' identifiers; a client that only named the type in its
    // login is held to its own.
    if ((hipx::ReceivedEnum(U->U.UserType) == SIB_LoginINTERNALLINK && hipx::IsServerLink(*U)) || EnableAllTID != 0)
        return 1;
    if (TID == nullptr) return 0;
    const unsigned long cid = U->U.CID & 0xFFFF;
    if (U->TID.ServiceID != 0) {
        const bool later = TID->UPD[0] > U->TID.UPD[0] || (TID->UPD[0] == U->TID.UPD[0] && TID->UPD[1] > U->TID.UPD[1]);
        const bool valid = TID->OSID == U->TID.OSID && TID->ServiceID == U->TID.ServiceID && (TID->CID & 0xFFFF) == cid &&
                           later;
        // Only a valid identifier moves the last one seen: a forged one must not block the next.
        if (!valid) return 0;
        U->TID.UPD[0] = TID->UPD[0];
        U->TID.UPD[1] = TID->UPD[1];
        return 1;
    }
    return TID->OSID == MLGetOSID() && TID->ServiceID == MLGetServiceID() && (TID->CID & 0xFFFF) == cid &&
                   TID->UPD[0] != 0 && TID->UPD[1] != 0
               ? 1
               : 0;
}

void GCSetCloseTxCallBack(GCCloseTXCallBackPtr f) { closetxcallback.store(f); }
EntityAction GetCurrentEntityAction(void) { return CurrentEA; }
TXResDescRec* GetCurrentTXResDesc(void) { return &CurrentTXResDesc; }

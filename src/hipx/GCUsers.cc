// The serving side's registry of logged users: lookups, logins added and removed, the recount of
// a user's connections, kills, the counters other modules read, the send-queue watchdog, the
// locked classes, and two text helpers. On a client nobody logs in and the registry stays empty.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <unordered_map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "GCInternal.h"
#include "GCLightLock.h"
#include "MLHooks.h"
#include "QVBusiest.h"
#include "QVDT.h"

namespace {

constexpr unsigned long kFirstInternalUserID = 65536;
constexpr unsigned long kWatchdogMs = 10000;
constexpr unsigned long kLoginDeadlineTickMs = 1000;
constexpr size_t kNameMax = 32;
constexpr long kHexDumpMax = 2048;
// What a lookup made off the pump lacks.
constexpr char kUsersOfThePump[] = "THE USERS, WHICH THE PUMP OWNS";
constexpr size_t kHexDumpSize = 8192;
constexpr int kHexLine = 32;
constexpr unsigned long kSpecialSignature = '~';

DTLPtr LUsers = nullptr;
// The elements of removed users: a lookup's caller may still read the record it was answered
// after giving the pump back, while a pass removes that user. So a removed user's element is never
// freed while the network runs: it is kept here, unchanged, and serves a later login's record (the
// memory stays that of the most users logged in at once). Freed at GCStopNet. Changed with the
// list, under the same lock.
DTLPtr RemovedUsers = nullptr;
GCUSERGLOBALINFORec GInfo{};
DTLPtr LClassLock = nullptr;
unsigned long NextUserID = kFirstInternalUserID;
unsigned long Prog = 0;
bool WatchdogAsked = false;

GCUSERDESCPtr UserOf(DTLPtr e) { return static_cast<GCUSERDESCPtr>(e->Data); }

void LinkFirst(DTLPtr* head, DTLPtr e) {
    e->PrevList = nullptr;
    e->NextList = *head;
    if (*head != nullptr) (*head)->PrevList = e;
    *head = e;
}

// Out of the registry, kept for late readers (RemovedUsers).
void RetireUser(DTLPtr e) {
    if (e->PrevList != nullptr) e->PrevList->NextList = e->NextList;
    if (e->NextList != nullptr) e->NextList->PrevList = e->PrevList;
    if (LUsers == e) LUsers = e->NextList;
    LinkFirst(&RemovedUsers, e);
}

// A new user's element at the registry's end: a removed user's when there is one, else a new one.
DTLPtr AppendUser(const GCUSERDESCRec& rec) {
    DTLPtr e = RemovedUsers;
    if (e == nullptr) return DTAppendList(&LUsers, const_cast<GCUSERDESCRec*>(&rec), sizeof rec, 0);
    RemovedUsers = e->NextList;
    if (RemovedUsers != nullptr) RemovedUsers->PrevList = nullptr;
    *UserOf(e) = rec;
    DTLPtr last = DTGetLastElem(LUsers);
    if (last == nullptr) {
        LinkFirst(&LUsers, e);
        return e;
    }
    e->PrevList = last;
    e->NextList = nullptr;
    last->NextList = e;
    return e;
}

// The socket each user logged in on, by the user's identity. A user is that socket's alone:
// another socket that joined its application key is not logged in, and gets nothing of the
// user's. ours: the socket is one this process opened. link: a server link as this process
// decided (the access module's multi-access answer, or a link over our own connection), never as
// the client's login said. Changed with the list, under the same lock.
struct Login {
    unsigned long cid, userID;
    long protocol;
    unsigned long socket;
    bool ours;
    bool link;
};
std::vector<Login> Logins;

// The users by their numbers, for a lookup that costs the same however many are logged in: the
// list's nodes, changed with the list under the same lock.
struct UserKey {
    unsigned long cid, userID;
    bool operator==(const UserKey&) const = default;
};
struct UserKeyHash {
    size_t operator()(const UserKey& k) const {
        return std::hash<uint64_t>()(static_cast<uint64_t>(k.cid) * 0x9E3779B97F4A7C15ULL ^ k.userID);
    }
};
std::unordered_map<UserKey, DTLPtr, UserKeyHash> UserNodes;

// The sockets clients opened to us that the engine saw negotiated, each with its identity (a later
// socket with its number is another) and the time from which it counts as without a login: its
// negotiation, or the logoff that left it without a user. Pump thread only.
struct Accepted {
    unsigned long long serial;
    time_t since;
};
std::map<std::pair<long, unsigned long>, Accepted> AcceptedSockets;
bool DeadlineTimerAsked = false;
hipx::LoginClockProc LoginClock = nullptr;

// The seconds the login deadline is measured in: the transport's own, unless a test moves them.
time_t LoginNow() { return LoginClock != nullptr ? LoginClock() : OSPSECS(); }

// A login left the socket: with no other user there, it waits for a login from now on.
void LeftWithoutLogin(long protocol, unsigned long socket) {
    const auto it = AcceptedSockets.find({protocol, socket});
    if (it == AcceptedSockets.end()) return;
    for (const Login& l : Logins)
        if (l.protocol == protocol && l.socket == socket) return;
    it->second.since = LoginNow();
}

const Login* LoginOf(const GCUSERDESCRec& u) {
    for (const Login& l : Logins)
        if (l.cid == u.U.CID && l.userID == u.U.UserID) return &l;
    return nullptr;
}

bool LoggedOn(const GCUSERDESCRec& u, long protocol, unsigned long socket) {
    const Login* l = LoginOf(u);
    return l != nullptr && l->protocol == protocol && l->socket == socket;
}

// The list changes under the statistics lock: a transaction closed on an owner's thread looks its
// user up under it. Nothing that calls a module or sends runs while it is held.
struct ListChange {
    ListChange() { lock_gGCStatistics(); }
    ~ListChange() { unlock_gGCStatistics(); }
    ListChange(const ListChange&) = delete;
    ListChange& operator=(const ListChange&) = delete;
};

template <class Match>
GCUSERDESCPtr FindUser(Match match, DTLPtr* node) {
    for (DTLPtr e = LUsers; e != nullptr; e = e->NextList) {
        if (match(*UserOf(e))) {
            if (node != nullptr) *node = e;
            return UserOf(e);
        }
    }
    if (node != nullptr) *node = nullptr;
    return nullptr;
}

// The user again by its identity, after a call that may have removed it.
GCUSERDESCPtr Refind(const GC_USER_DESCRec& who) { return hipx::UserByCIDOrID(who.CID, who.UserID, nullptr); }

unsigned long CombinedCID(const SIB_TRANSIDRec& tid, unsigned long cid) {
    return ((tid.ServiceID & 0xFFFF) << 16) + (cid & 0xFFFF);
}

bool IsMultiAccessType(long type) {
    return type == SIB_LoginINTERNALLINK || type == SIB_LoginCONTROLLER || type == SIB_LoginMASTER_SLAVE;
}

// A special user's signature makes a client-side connection of its key its own; only a login
// that came over a connection this process opened may claim that, never a client we accepted.
bool IsSpecial(const GCUSERDESCRec& u) {
    if ((u.U.Signature & 0xFF) != kSpecialSignature) return false;
    const Login* l = LoginOf(u);
    return l != nullptr && l->ours;
}

// The user a key leads to: the one socket's user that holds it. A socket may join another's key
// at open, and a user logged in there holds the key as well: which of them the key was given to
// cannot be told, so a key that users of several sockets hold leads to nobody. held: whether any
// user holds it.
DTLPtr KeyHolder(unsigned long key, bool* held) {
    DTLPtr found = nullptr;
    const Login* where = nullptr;
    if (held != nullptr) *held = false;
    for (DTLPtr e = LUsers; e != nullptr; e = e->NextList) {
        if (UserOf(e)->U.ApplKey != key) continue;
        if (held != nullptr) *held = true;
        const Login* l = LoginOf(*UserOf(e));
        if (found == nullptr) {
            found = e;
            where = l;
        } else if (l == nullptr || where == nullptr || l->protocol != where->protocol || l->socket != where->socket) {
            return nullptr;
        }
    }
    return found;
}

unsigned long* TypeCounter(long type) {
    switch (type) {
        case SIB_LoginTRADER: return &GInfo.NumTraderUsers;
        case SIB_LoginAUTOTRADER: return &GInfo.NumAutoTraderUsers;
        case SIB_LoginMONITOR: return &GInfo.NumMonitorUsers;
        case SIB_LoginVIEW: return &GInfo.NumViewUsers;
        default: return nullptr;
    }
}

// To the handlers that other modules registered on the class: a self-call of the engine made
// without CallMeOK, which the engine's own action entry ignores.
void Announce(EntityAction ea, long classID, void* record, long key) {
    MLCallModule(GCModuleID(), GCModuleID(), ea, classID, record, key);
}

void CopyCut(char* dst, const char* src, size_t max) {
    const size_t n = src != nullptr ? strnlen(src, max) : 0;
    if (n > 0) std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// Case-blind equality of at most 32 characters of name with a user's name; neither changes.
bool SameName(const char* userName, const char* name) {
    size_t i = 0;
    for (; i < kNameMax && name[i] != '\0'; i++)
        if (std::toupper(static_cast<unsigned char>(userName[i])) != std::toupper(static_cast<unsigned char>(name[i])))
            return false;
    return i == kNameMax || userName[i] == '\0';
}

// Whether the connection is on the socket the user logged in on; a special user's own outgoing
// connections are its as well. Another socket that joined the user's key is never the user's.
bool OnUsersSocket(DTDWORD prot, DTDWORD conn, const GCUSERDESCRec& u) {
    const Login* l = LoginOf(u);
    if (l == nullptr) return false;
    const unsigned long socket = static_cast<unsigned long>(conn) & 0xFFFF;
    if (l->protocol == prot && l->socket == socket) return true;
    return IsSpecial(u) && DTGetConnectionType(prot, static_cast<DTDWORD>(socket)) == DT_CLIENT_SIDE;
}

bool ServerSide(DTDWORD prot, DTDWORD conn, const GCUSERDESCRec& u) {
    ConnPtr c = DTGetConnFromID(prot, conn);
    if (c == nullptr) return false;
    if (c->Type == DT_SERVER_SIDE) return true;
    if (!IsSpecial(u)) return false;
    // A special user's own client connections serve it as its server-side ones do.
    if (c->ConnMode & CM_OSPNGSR) return true;
    if (DTIsAChannel(prot, conn)) return false;
    const DTDWORD firstChannel = DTGetConnectionMode(prot, (1L << 16) + (conn & 0xFFFF));
    return firstChannel >= 0 && (firstChannel & CM_OSPNGSR) != 0;
}

// The enumerations' user data: a pointer lent as a word for the enumeration.
unsigned long EnumWord(const LentWord& lent) { return static_cast<unsigned long>(lent.word()); }
template <class T>
T* EnumPointer(unsigned long ud) {
    return LentPointer<T>(static_cast<LTUD>(ud));
}

std::vector<DTDWORD> Protocols() {
    std::vector<DTDWORD> out;
    const LentWord lent(&out);
    DTEnumProt(
        [](DTDWORD prot, DTDWORD, unsigned long ud) -> DTDWORD {
            EnumPointer<std::vector<DTDWORD>>(ud)->push_back(prot);
            return 0;
        },
        EnumWord(lent));
    return out;
}

std::vector<DTDWORD> Connections(DTDWORD prot) {
    std::vector<DTDWORD> out;
    const LentWord lent(&out);
    DTEnum(
        prot,
        [](DTDWORD, DTDWORD conn, unsigned long ud) -> DTDWORD {
            EnumPointer<std::vector<DTDWORD>>(ud)->push_back(conn);
            return 0;
        },
        EnumWord(lent));
    return out;
}

// The answer's time stamp: the time in seconds and the next update number.
void AnswerStamp(LTUD ts[2]) {
    ts[0] = static_cast<LTUD>(std::time(nullptr));
    ts[1] = static_cast<LTUD>(++Prog);
}

// Sends a GC_SOCKET delete for the socket of (Protocol, ConnID): with CallMeOK the engine closes
// it, without it only the class handlers of other modules see it.
void SocketDelete(long Protocol, long ConnID, bool close) {
    GC_SOCKETRec sk{};
    sk.SType = GCGetServiceType(Protocol);
    sk.SocketID = static_cast<unsigned long>(ConnID & 0xFFFF);
    LTUD block[8] = {static_cast<LTUD>(ConnID & 0xFFFF), -1, static_cast<LTUD>(sk.SType)};
    if (close) GCSetCallMeOK(1);
    MLExtCallModule(GCModuleID(), GCModuleID(), EntityDEL, GC_SOCKET_ID, &sk, 0, nullptr, block);
}

// Closes a socket a client opened to us, as the queue watchdog does: the engine closes it, its
// subscriptions go, its users are recounted (and go), and the other modules see its end.
void CloseAcceptedSocket(long Protocol, unsigned long socket, const std::vector<GC_USER_DESCRec>& users) {
    SocketDelete(Protocol, static_cast<long>(socket), true);
    RemoveSubscribesForUser(Protocol, static_cast<long>(socket));
    for (const GC_USER_DESCRec& who : users)
        if (GCUSERDESCPtr u = Refind(who)) GCChangeUserChannels(u, Protocol, static_cast<long>(socket));
    SocketDelete(Protocol, static_cast<long>(socket), false);
}

}  // namespace

// ---- Lookups -------------------------------------------------------------------------------

namespace {

// The user logged in on the connection.
GCUSERDESCPtr FindUserByConn(long Protocol, long ConnID, DTLPtr* node) {
    if (LUsers == nullptr) {
        if (node != nullptr) *node = nullptr;
        return nullptr;
    }
    const unsigned long socket = static_cast<unsigned long>(ConnID & 0xFFFF);
    const unsigned long key = DTGetApplicationKey(Protocol, ConnID & 0xFFFF);
    // A special user's own outgoing connections serve it too; they are ours, no client chose them.
    const bool ours = DTGetConnectionType(static_cast<DTDWORD>(Protocol), static_cast<DTDWORD>(socket)) == DT_CLIENT_SIDE;
    // A socket a client opened: its identity keeps who is logged in there, so that a request
    // costs the same however many users are logged in elsewhere. Several logins on one socket
    // (for the moment a second login takes to replace the first) are told apart by the walk.
    unsigned long cid = 0, userID = 0;
    size_t logins = 0;
    if (!ours && hipx::LoginsOnSocket(Protocol, socket, &cid, &userID, &logins) && logins <= 1) {
        const auto it = logins == 1 ? UserNodes.find({cid, userID}) : UserNodes.end();
        DTLPtr e = it != UserNodes.end() && UserOf(it->second)->U.ApplKey == key ? it->second : nullptr;
        if (node != nullptr) *node = e;
        return e != nullptr ? UserOf(e) : nullptr;
    }
    return FindUser(
        [&](const GCUSERDESCRec& u) {
            if (u.U.ApplKey != key) return false;
            return ours ? IsSpecial(u) : LoggedOn(u, Protocol, socket);
        },
        node);
}

// The exported lookups walk the registry, which changes on the pump: each holds the pump for its
// length, inside a call that holds it or by taking it from any thread while no other thread's call
// holds it. Refused (null) otherwise. The record answered stays readable after the pump is given
// back: a removed user's is kept as a user record (RetireUser).
template <class Find>
GCUSERDESCPtr Lookup(const char* name, DTLPtr* node, Find find) {
    hipx::Gate gate;
    if (gate.OpenFromAnyThread()) return find();
    if (node != nullptr) *node = nullptr;
    hipx::RefusedOffThePump(name, kUsersOfThePump);
    return nullptr;
}

}  // namespace

GCUSERDESCPtr GCFindUserByName(char* name) {
    if (name == nullptr) return nullptr;
    return Lookup("GCFindUserByName", nullptr, [name] {
        return FindUser([name](const GCUSERDESCRec& u) { return SameName(u.U.UserName, name); }, nullptr);
    });
}

GCUSERDESCPtr GCFindUserByID(long UserID, DTLPtr* node) {
    return Lookup("GCFindUserByID", node, [=] {
        return FindUser([UserID](const GCUSERDESCRec& u) { return u.U.UserID == static_cast<unsigned long>(UserID); },
                        node);
    });
}

GCUSERDESCPtr GCFindUserByCID(unsigned long cid, DTLPtr* node) {
    if (cid == 0) {
        if (node != nullptr) *node = nullptr;
        return nullptr;
    }
    return Lookup("GCFindUserByCID", node,
                  [=] { return FindUser([cid](const GCUSERDESCRec& u) { return u.U.CID == cid; }, node); });
}

GCUSERDESCPtr GCFindUserByCID_ID(unsigned long cid, unsigned long UserID, DTLPtr* node) {
    return Lookup("GCFindUserByCID_ID", node, [=] { return hipx::UserByCIDOrID(cid, UserID, node); });
}

namespace hipx {

GCUSERDESCPtr UserByCIDOrID(unsigned long cid, unsigned long UserID, DTLPtr* node) {
    return FindUser([=](const GCUSERDESCRec& u) { return (cid != 0 && u.U.CID == cid) || u.U.UserID == UserID; },
                    node);
}

}  // namespace hipx

GCUSERDESCPtr GCFindUserByApplKey(long key, DTLPtr* node) {
    return Lookup("GCFindUserByApplKey", node, [=] {
        DTLPtr found = KeyHolder(static_cast<unsigned long>(key), nullptr);
        if (node != nullptr) *node = found;
        return found != nullptr ? UserOf(found) : nullptr;
    });
}

GCUSERDESCPtr GCFindUserByConn(long Protocol, long ConnID, DTLPtr* node) {
    return Lookup("GCFindUserByConn", node, [=] { return FindUserByConn(Protocol, ConnID, node); });
}

// The engine's own look-up, on the pump: the exported one's thread rule costs a request more.
GCUSERDESCPtr hipx::UserOfConn(long Protocol, long ConnID, DTLPtr* node) {
    return FindUserByConn(Protocol, ConnID, node);
}

int GCFindChannelxSend(DTDWORD ApplKey, DTDWORD* Protocol, DTDWORD* ConnID) {
    hipx::Gate gate;
    if (!gate.OpenFromAnyThread()) return static_cast<int>(hipx::RefusedOffThePump("GCFindChannelxSend", kUsersOfThePump));
    // A key a user logged in with is that user's: another socket that joined it gets nothing.
    bool held = false;
    if (DTLPtr e = KeyHolder(ApplKey, &held)) return hipx::UserSendChannel(*UserOf(e), Protocol, ConnID) ? 0 : -1;
    // Users of several sockets hold it: it leads to none of them.
    if (held) return -1;
    const long prot = GCGetProtID(GC_OSPTCP);
    if (prot < 0) return -1;
    for (DTDWORD conn : Connections(prot)) {
        ConnPtr c = DTGetConnFromID(prot, conn);
        if (c == nullptr || !DTIsAChannel(prot, conn) || c->Type != DT_SERVER_SIDE) continue;
        if (c->ApplKey != static_cast<unsigned long>(ApplKey)) continue;
        if ((c->ConnMode & (CM_OSPNGSR | CM_OSPNGSEND | CM_OSPGSEND)) == 0) continue;
        if (Protocol != nullptr) *Protocol = prot;
        if (ConnID != nullptr) *ConnID = conn;
        return 0;
    }
    return -1;
}

// ---- Registry changes ----------------------------------------------------------------------

int GCIsValidUser(SIB_LOGIN_REQ_GARec* LR, DTUDWORD* MultiAccess) {
    // Called outside a login read off a socket: by this process, whose word on the type holds.
    return hipx::IsValidLogin(LR, MultiAccess, false);
}

namespace hipx {

int IsValidLogin(SIB_LOGIN_REQ_GARec* LR, DTUDWORD* MultiAccess, bool accepted) {
    if (LR == nullptr) return SIB_LoginInternalError;
    // On a socket a client opened to us the type it names grants nothing: only the access
    // module may make it a multi-access user; without one it is an ordinary user.
    const bool claimed = IsMultiAccessType(ReceivedEnum(LR->SIB.UserType));
    DTUDWORD granted = claimed && !accepted ? 1 : 0;
    if (MultiAccess != nullptr) *MultiAccess = granted;
    // A login without a client number is refused unless it is a multi-access user, or claims to
    // be one and the access module is there to judge the claim.
    if (LR->SIB.CID == 0 && granted == 0 && !(claimed && GCModuleAccessID() >= 0)) return SIB_LoginInvalidCID;
    if (GCFindUserByCID(CombinedCID(LR->TID, LR->SIB.CID), nullptr) != nullptr) return SIB_LoginInvalidCID;
    if (GCModuleAccessID() < 0) return SIB_LoginOK;
    // An access module that cannot judge a login must not let it through.
    auto* ga = static_cast<ProchipxaccPtr>(GCGAg());
    if (ga == nullptr || ga->GAIsValidUser == nullptr) return SIB_LoginInternalError;
    const int rc = ga->GAIsValidUser(LR, &granted);
    if (MultiAccess != nullptr) *MultiAccess = granted;
    // The client-number check is skipped only for a user the module made multi-access.
    if (rc == SIB_LoginOK && granted == 0 && LR->SIB.CID == 0) return SIB_LoginInvalidCID;
    return rc;
}

}  // namespace hipx

int GCAddUser(SIB_LOGIN_REQ_GARec* LG, DTDWORD Protocol, DTDWORD ConnID, DTUDWORD MultiAccess,
              SIB_LOGINRESULTEnum* returncode) {
    if (LG == nullptr) return -1;
    const unsigned long cid = CombinedCID(LG->TID, LG->SIB.CID);
    if (GCFindUserByCID(cid, nullptr) != nullptr) {
        if (returncode != nullptr) *returncode = SIB_LoginInvalidCID;
        return -1;
    }
    if (MultiAccess == 0 && GCFindUserByName(LG->SIB.UserName) != nullptr) {
        if (returncode != nullptr) *returncode = SIB_LoginALREADYLOG;
        return -1;
    }
    GCUSERDESCRec rec{};
    rec.TID = LG->TID;
    CopyCut(rec.U.UserName, LG->SIB.UserName, kNameMax);
    rec.U.Revision = LG->SIB.Revision;
    rec.U.SoftwareRevision = LG->SIB.SoftwareRevision;
    hipx::CopyEnum(rec.U.UserType, LG->SIB.UserType);
    rec.U.Signature = LG->SIB.Signature;
    rec.U.CID = cid;
    rec.U.ApplKey = DTGetApplicationKey(Protocol, ConnID & 0xFFFF);
    rec.U.MultiAccess = MultiAccess;
    CopyCut(rec.U.HostName, DTGetConnHostName(Protocol, ConnID), kNameMax);
    CopyCut(rec.U.Proxy, LG->Proxy, sizeof rec.U.Proxy - 1);
    rec.U.UserID = cid != 0 ? cid : NextUserID++;
    rec.U.SType = GCGetServiceType(Protocol);
    DTLPtr e = nullptr;
    {
        const ListChange hold;
        e = AppendUser(rec);
        if (e != nullptr) UserNodes[{rec.U.CID, rec.U.UserID}] = e;
        std::vector<std::pair<long, unsigned long>> left;
        std::erase_if(Logins, [&rec, &left](const Login& l) {
            const bool same = l.cid == rec.U.CID && l.userID == rec.U.UserID;
            if (same) left.emplace_back(l.protocol, l.socket);
            return same;
        });
        for (const auto& [prot, socket] : left) hipx::NoteSocketsLogin(prot, socket);
        if (e != nullptr)
            Logins.push_back({rec.U.CID, rec.U.UserID, static_cast<long>(Protocol),
                              static_cast<unsigned long>(ConnID & 0xFFFF),
                              DTGetConnectionType(Protocol, ConnID & 0xFFFF) == DT_CLIENT_SIDE,
                              MultiAccess != 0 && IsMultiAccessType(hipx::ReceivedEnum(rec.U.UserType))});
        if (e != nullptr) hipx::NoteSocketsLogin(static_cast<long>(Protocol), static_cast<unsigned long>(ConnID & 0xFFFF));
    }
    if (e == nullptr) {
        if (returncode != nullptr) *returncode = SIB_LoginInternalError;
        return -1;
    }
    GInfo.NumUsers++;
    if (unsigned long* n = TypeCounter(hipx::ReceivedEnum(rec.U.UserType))) (*n)++;
    const GC_USER_DESCRec who = rec.U;
    Announce(EntityADD, GCUSERGLOBALINFO_ID, &GInfo, 0);
    if (GCUSERDESCPtr u = Refind(who)) Announce(EntityADD, GC_USER_DESC_ID, &u->U, 1);
    if (GCUSERDESCPtr u = Refind(who)) GCUpdStatisticsUSER(u, 1, Protocol, ConnID & 0xFFFF);
    return 0;
}

int GCRemoveUser(GC_USER_DESCPtr U) {
    if (U == nullptr) return -1;
    GCUSERDESCPtr u = hipx::UserByCIDOrID(U->CID, U->UserID, nullptr);
    if (u == nullptr) {
        DTDebg(3, "****** GCLIENT: GCRemoveUser FAIL CID=%d UserID=%d ApplKey=%d", static_cast<int>(U->CID),
               static_cast<int>(U->UserID), static_cast<int>(U->ApplKey));
        return -1;
    }
    // The handlers see a copy: one of them may remove the user meanwhile.
    GC_USER_DESCRec gone = u->U;
    Announce(EntityKIL, GC_USER_DESC_ID, &gone, 1);
    DTLPtr node = nullptr;
    if ((u = hipx::UserByCIDOrID(gone.CID, gone.UserID, &node)) == nullptr) return 0;
    GInfo.NumUsers--;
    if (unsigned long* n = TypeCounter(hipx::ReceivedEnum(u->U.UserType))) (*n)--;
    // Out of the list before its filters go: their release procedures are other modules' code.
    FFHandle filters = u->FilterFactory;
    {
        const ListChange hold;
        // A late reader of the record finds no filters rather than freed ones.
        u->FilterFactory = nullptr;
        u->Filter = nullptr;
        if (const Login* l = LoginOf(*u)) {
            const Login left = *l;
            std::erase_if(Logins, [u](const Login& l) { return l.cid == u->U.CID && l.userID == u->U.UserID; });
            hipx::NoteSocketsLogin(left.protocol, left.socket);
            LeftWithoutLogin(left.protocol, left.socket);
        }
        if (const auto it = UserNodes.find({u->U.CID, u->U.UserID}); it != UserNodes.end() && it->second == node)
            UserNodes.erase(it);
        RetireUser(node);
    }
    if (filters != nullptr) DestroyFilterFactory(filters);
    Announce(EntityADD, GCUSERGLOBALINFO_ID, &GInfo, 0);
    return 0;
}

DTDWORD CountChannels(DTDWORD TProtocol, DTDWORD ConnID, unsigned long UserData) {
    auto* u = EnumPointer<GCUSERDESC>(UserData);
    ConnPtr c = DTGetConnFromID(TProtocol, ConnID);
    if (u == nullptr || c == nullptr) return 0;
    const bool channel = DTIsAChannel(TProtocol, ConnID) != 0;
    DTDebg(3, "****** GCLIENT: CountChannels (%4d) Status=%4d Type=%4d ConnMode=%4d ApplKey=%4d Multiplexed=%4d",
           static_cast<int>(u->U.ApplKey), static_cast<int>(c->Status), static_cast<int>(c->Type),
           static_cast<int>(c->ConnMode), static_cast<int>(c->ApplKey), channel ? 1 : 0);
    if (!ServerSide(TProtocol, ConnID, *u)) return 0;
    if (c->Status < DT_CONN_NEGOTIATE || c->Status > DT_CONN_READING || c->ApplKey != u->U.ApplKey) return 0;
    // Last: it walks the logins, and a recount visits every connection of every key.
    if (!OnUsersSocket(TProtocol, ConnID, *u)) return 0;
    if (!channel) {
        u->U.NumSockets++;
        return 0;
    }
    if (c->ConnMode & (CM_OSPGSEND | CM_OSPNGSEND)) u->U.NumSendCh++;
    if (c->ConnMode & (CM_OSPGRECV | CM_OSPNGRECV)) u->U.NumRecvCh++;
    if (c->ConnMode & CM_OSPNGSR) u->U.NumSRCh++;
    return 0;
}

int GCChangeUserChannels(GCUSERDESCPtr U, long Protocol, long ConnID) {
    if (U == nullptr) return -1;
    U->U.NumSockets = U->U.NumSendCh = U->U.NumRecvCh = U->U.NumSRCh = 0;
    const LentWord lent(U);
    for (DTDWORD prot : Protocols()) DTEnum(prot, CountChannels, EnumWord(lent));
    if (U->U.NumSockets != 0) {
        Announce(EntityRWT, GC_USER_DESC_ID, &U->U, 1);
        return 0;
    }
    GC_USER_DESCRec who = U->U;
    if (Protocol != -1 && ConnID != -1) GCUpdStatisticsUSER(U, 0, Protocol, ConnID);
    if (Refind(who) != nullptr) GCRemoveUser(&who);
    return 0;
}

namespace {

// Removes the users, each found again by its identity: every removal runs other modules' handlers.
void RemoveLoggedUsers(std::vector<GC_USER_DESCRec>& users, long Protocol, unsigned long socket) {
    for (GC_USER_DESCRec& who : users) {
        if (GCUSERDESCPtr u = Refind(who)) GCUpdStatisticsUSER(u, 0, Protocol, static_cast<long>(socket));
        if (Refind(who) != nullptr) GCRemoveUser(&who);
    }
}

}  // namespace

namespace hipx {

GCUSERDESCPtr KeepLatestLogin(long Protocol, long ConnID) {
    const unsigned long socket = static_cast<unsigned long>(ConnID & 0xFFFF);
    std::vector<GC_USER_DESCRec> earlier;
    GC_USER_DESCRec latest{};
    bool any = false;
    for (const Login& l : Logins) {
        if (l.protocol != Protocol || l.socket != socket) continue;
        if (any) earlier.push_back(latest);
        latest = GC_USER_DESCRec{};
        latest.CID = l.cid;
        latest.UserID = l.userID;
        any = true;
    }
    RemoveLoggedUsers(earlier, Protocol, socket);
    return any ? Refind(latest) : nullptr;
}

void SocketGone(long Protocol, long ConnID) {
    NoteRoadChanged();
    ConnectionEnded(Protocol, ConnID);
    OrphanTransactionsOf(Protocol, ConnID);
    ForgetUsersOfSocket(Protocol, ConnID);
    AcceptedSockets.erase({Protocol, static_cast<unsigned long>(ConnID & 0xFFFF)});
}

void FreeRemovedUsers() {
    const ListChange hold;
    DTDelList(&RemovedUsers, nullptr);
}

size_t UsersIndexed() {
    const ListChange hold;
    return UserNodes.size();
}

void ForgetUsersOfSocket(long Protocol, long ConnID) {
    const unsigned long socket = static_cast<unsigned long>(ConnID & 0xFFFF);
    std::vector<GC_USER_DESCRec> gone;
    for (const Login& l : Logins) {
        if (l.protocol != Protocol || l.socket != socket) continue;
        GC_USER_DESCRec who{};
        who.CID = l.cid;
        who.UserID = l.userID;
        gone.push_back(who);
    }
    RemoveLoggedUsers(gone, Protocol, socket);
}

namespace {

// The identity of every socket the engine has met, by (protocol, socket number), with the user
// logged in there now (the latest login; cid and userID 0: nobody). Read by every answer's check,
// on the pump, and by a pending transaction's close, which an owner may call on its own thread,
// hence the lock (free nearly always: an atomic operation); nothing runs under it.
struct Identity {
    unsigned long long serial = 0;
    unsigned long cid = 0, userID = 0;
    size_t logins = 0;
};
LightLock IdentitiesLock;
std::unordered_map<uint64_t, Identity> Identities;
unsigned long long LastSerial = 0;

uint64_t SocketKey(long Protocol, long ConnID) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(Protocol)) << 16) | (static_cast<uint64_t>(ConnID) & 0xFFFF);
}

}  // namespace

void ConnectionMade(long Protocol, long ConnID) {
    const std::lock_guard<LightLock> hold(IdentitiesLock);
    Identities[SocketKey(Protocol, ConnID)] = Identity{++LastSerial, 0, 0, 0};
}

void ConnectionEnded(long Protocol, long ConnID) {
    unsigned long long serial = 0;
    {
        const std::lock_guard<LightLock> hold(IdentitiesLock);
        const auto it = Identities.find(SocketKey(Protocol, ConnID));
        if (it == Identities.end()) return;
        serial = it->second.serial;
        Identities.erase(it);
    }
    ForgetAnswersOf(serial);
}

void NoteSocketsLogin(long Protocol, unsigned long socket) {
    const Login* latest = nullptr;
    size_t logins = 0;
    for (const Login& l : Logins)
        if (l.protocol == Protocol && l.socket == socket) latest = &l, logins++;
    const bool held = DTGetConnFromID(static_cast<DTDWORD>(Protocol), static_cast<DTDWORD>(socket)) != nullptr;
    const std::lock_guard<LightLock> hold(IdentitiesLock);
    auto it = Identities.find(SocketKey(Protocol, static_cast<long>(socket)));
    if (it == Identities.end()) {
        // A socket first met by its login (no open or accept reported) is given its serial now.
        if (!held) return;
        it = Identities.emplace(SocketKey(Protocol, static_cast<long>(socket)), Identity{++LastSerial, 0, 0, 0}).first;
    }
    it->second.cid = latest != nullptr ? latest->cid : 0;
    it->second.userID = latest != nullptr ? latest->userID : 0;
    it->second.logins = logins;
}

bool LoginsOnSocket(long Protocol, unsigned long socket, unsigned long* cid, unsigned long* userID, size_t* count) {
    const std::lock_guard<LightLock> hold(IdentitiesLock);
    const auto it = Identities.find(SocketKey(Protocol, static_cast<long>(socket)));
    if (it == Identities.end()) return false;
    *cid = it->second.cid;
    *userID = it->second.userID;
    *count = it->second.logins;
    return true;
}

namespace {

// The identity of a socket the transport holds (serial 0 for another), made when first met.
Identity IdentityNow(long Protocol, long ConnID) {
    // A socket the transport no longer holds has no identity, whatever record is left of it.
    if (DTGetConnFromID(static_cast<DTDWORD>(Protocol), static_cast<DTDWORD>(ConnID & 0xFFFF)) == nullptr) return {};
    const std::lock_guard<LightLock> hold(IdentitiesLock);
    auto [it, added] = Identities.try_emplace(SocketKey(Protocol, ConnID));
    // A socket met first here (one no open or accept reported) is given its serial now.
    if (added) it->second.serial = ++LastSerial;
    return it->second;
}

// The identity the socket has now, none made: what an answer's check compares with its record's.
Identity IdentityHeld(long Protocol, unsigned long socket) {
    if (DTGetConnFromID(static_cast<DTDWORD>(Protocol), static_cast<DTDWORD>(socket)) == nullptr) return {};
    const std::lock_guard<LightLock> hold(IdentitiesLock);
    const auto it = Identities.find(SocketKey(Protocol, static_cast<long>(socket)));
    return it != Identities.end() ? it->second : Identity{};
}

}  // namespace

ConnIdentity IdentityOf(long Protocol, long ConnID) {
    return {Protocol, static_cast<unsigned long>(ConnID) & 0xFFFF, IdentityNow(Protocol, ConnID).serial};
}

Requester RequesterOf(long Protocol, long ConnID) {
    Requester who;
    who.conn = IdentityOf(Protocol, ConnID);
    if (GCUSERDESCPtr u = hipx::UserOfConn(Protocol, ConnID, nullptr)) {
        who.cid = u->U.CID;
        who.userID = u->U.UserID;
    }
    return who;
}

bool StillRequester(const Requester& who) {
    if (who.conn.serial == 0) return false;
    const long prot = who.conn.protocol;
    const unsigned long socket = who.conn.socket;
    // A socket with no identity now is not the one that asked, which had one.
    const Identity now = IdentityHeld(prot, socket);
    if (now.serial != who.conn.serial) return false;
    if (who.cid == 0 && who.userID == 0) return true;
    // The connection keeps who is logged in on it: constant whatever the number of users.
    if (now.cid == who.cid && now.userID == who.userID) return true;
    // A special user's own outgoing connections are its too, found by its key as the lookups do.
    if (DTGetConnectionType(static_cast<DTDWORD>(prot), static_cast<DTDWORD>(socket)) != DT_CLIENT_SIDE) return false;
    const ListChange hold;
    GCUSERDESCPtr u = hipx::UserByCIDOrID(who.cid, who.userID, nullptr);
    if (u == nullptr || u->U.CID != who.cid || u->U.UserID != who.userID) return false;
    return LoginOf(*u) != nullptr && IsSpecial(*u) &&
           DTGetApplicationKey(static_cast<DTDWORD>(prot), static_cast<DTDWORD>(socket)) == u->U.ApplKey;
}

// A type a client named on a socket we accepted is only its claim.
bool IsServerLink(const GCUSERDESCRec& user) {
    const Login* l = LoginOf(user);
    return l != nullptr && l->link;
}

bool UserSendChannel(const GCUSERDESCRec& user, DTDWORD* Protocol, DTDWORD* ConnID) {
    const Login* l = LoginOf(user);
    if (l == nullptr) return false;
    const long prot = l->protocol;
    const unsigned long socket = l->socket;
    for (DTDWORD conn : Connections(prot)) {
        if ((static_cast<unsigned long>(conn) & 0xFFFF) != socket || !DTIsAChannel(prot, conn)) continue;
        ConnPtr c = DTGetConnFromID(prot, conn);
        if (c == nullptr || (c->ConnMode & (CM_OSPNGSR | CM_OSPNGSEND | CM_OSPGSEND)) == 0) continue;
        if (!ServerSide(prot, conn, user)) continue;
        if (Protocol != nullptr) *Protocol = prot;
        if (ConnID != nullptr) *ConnID = conn;
        return true;
    }
    return false;
}

bool CutWhenQueuePassesBound(long Protocol, long ConnID) {
    const unsigned long socket = static_cast<unsigned long>(ConnID & 0xFFFF);
    const long size = GCGetClientQueueSize(Protocol, static_cast<long>(socket));
    if (size <= GCMaxQueueSize()) return false;
    ConnPtr c = DTGetConnFromID(Protocol, static_cast<DTDWORD>(socket));
    if (c == nullptr || c->Type != DT_SERVER_SIDE || c->Status == DT_CONN_BROKEN) return false;
    // The socket's users; one that only server links use is never cut, as their queues run long.
    std::vector<GC_USER_DESCRec> users;
    bool links = false;
    for (const Login& l : Logins) {
        if (l.protocol != Protocol || l.socket != socket) continue;
        GCUSERDESCPtr u = hipx::UserByCIDOrID(l.cid, l.userID, nullptr);
        if (u == nullptr) continue;
        if (l.link)
            links = true;
        else
            users.push_back(u->U);
    }
    if (users.empty() && links) return false;
    if (!users.empty())
        Trace(TFEWarning, "MAX QUEUE LIMIT REACHED BY %d ACTUAL:%ld LIMIT:%ld", static_cast<int>(users[0].CID), size,
              static_cast<long>(GCMaxQueueSize()));
    else
        Trace(TFEWarning, "MAX QUEUE LIMIT REACHED BY SOCKET %lu WITHOUT LOGIN ACTUAL:%ld LIMIT:%ld", socket, size,
              static_cast<long>(GCMaxQueueSize()));
    CloseAcceptedSocket(Protocol, socket, users);
    return true;
}

namespace {

void LoginDeadlineTimer(LTUD UserData) {
    Gate gate;
    if (!gate.Open()) return HandTickToThePump("LoginDeadlineTimer", LoginDeadlineTimer, UserData);
    EnforceLoginBounds();
}

}  // namespace

void SocketAwaitsLogin(long Protocol, long ConnID) {
    if (DTIsAChannel(Protocol, ConnID) != 0 ||
        DTGetConnectionType(static_cast<DTDWORD>(Protocol), static_cast<DTDWORD>(ConnID & 0xFFFF)) != DT_SERVER_SIDE)
        return;
    AcceptedSockets[{Protocol, static_cast<unsigned long>(ConnID & 0xFFFF)}] = {IdentityOf(Protocol, ConnID).serial,
                                                                                 LoginNow()};
}

void EnforceLoginBounds() {
    const time_t now = LoginNow();
    const long deadline = LoginDeadlineSeconds();
    std::set<std::pair<long, unsigned long>> logged;
    for (const Login& l : Logins) logged.emplace(l.protocol, l.socket);
    struct Waiting {
        long protocol;
        unsigned long socket;
        Accepted at;
        bool late;
    };
    std::vector<Waiting> waiting;
    for (auto it = AcceptedSockets.begin(); it != AcceptedSockets.end();) {
        const auto [prot, socket] = it->first;
        ConnPtr c = DTGetConnFromID(static_cast<DTDWORD>(prot), static_cast<DTDWORD>(socket));
        // Gone, or its number taken by another socket since: nothing to hold.
        if (c == nullptr || c->Status == DT_CONN_BROKEN || IdentityOf(prot, static_cast<long>(socket)).serial != it->second.serial) {
            it = AcceptedSockets.erase(it);
            continue;
        }
        if (!logged.contains(it->first)) waiting.push_back({prot, socket, it->second, now - it->second.since >= deadline});
        ++it;
    }
    // Past the deadline first; then, while the cap is passed, the oldest socket among the
    // addresses that hold the most: a flood of new sockets pushes out its own elder ones, never a
    // client of another address that is still negotiating its login, and among addresses that
    // hold equally many the one that has waited longest goes, whatever its address. An address
    // that holds the most also holds more than an even share of the cap (the cap divided by the
    // addresses), so no socket goes for a share its address does not exceed.
    std::stable_sort(waiting.begin(), waiting.end(), [](const Waiting& a, const Waiting& b) {
        return a.at.since != b.at.since ? a.at.since < b.at.since : a.at.serial < b.at.serial;
    });
    std::vector<Waiting> closing;
    std::map<std::string, int> addresses;
    std::vector<int> groups;
    for (const Waiting& w : waiting) {
        if (w.late) closing.push_back(w);
        groups.push_back(w.late ? -1
                                : addresses
                                      .try_emplace(DTGetConnHostName(static_cast<DTDWORD>(w.protocol),
                                                                     static_cast<DTDWORD>(w.socket)),
                                                   static_cast<int>(addresses.size()))
                                      .first->second);
    }
    const long over = static_cast<long>(waiting.size() - closing.size()) - MaxSocketsWithoutLogin();
    for (size_t i : qvbound::OldestOfTheBusiest(groups, over)) closing.push_back(waiting[i]);
    for (const Waiting& w : closing) {
        // Each close runs other modules' code: the socket is checked again.
        ConnPtr c = DTGetConnFromID(static_cast<DTDWORD>(w.protocol), static_cast<DTDWORD>(w.socket));
        if (c == nullptr || c->Status == DT_CONN_BROKEN ||
            IdentityOf(w.protocol, static_cast<long>(w.socket)).serial != w.at.serial ||
            std::any_of(Logins.begin(), Logins.end(),
                        [&w](const Login& l) { return l.protocol == w.protocol && l.socket == w.socket; }))
            continue;
        if (w.late)
            Trace(TFEWarning, "LOGIN DEADLINE PASSED: SOCKET %lu WITHOUT LOGIN FOR %ld S, CLOSED", w.socket,
                  static_cast<long>(now - w.at.since));
        else
            Trace(TFEWarning, "SOCKETS WITHOUT LOGIN PAST %ld: SOCKET %lu OF THE FULLEST ADDRESS CLOSED",
                  MaxSocketsWithoutLogin(), w.socket);
        CloseAcceptedSocket(w.protocol, w.socket, {});
    }
}

void WatchLoginDeadlines() {
    if (DeadlineTimerAsked) return;
    DeadlineTimerAsked = true;
    hipx::InstallTimer(kLoginDeadlineTickMs, LoginDeadlineTimer, 0);
}

void SetLoginClock(LoginClockProc now) { LoginClock = now; }

bool UserLimitReached(long Protocol, long ConnID) {
    return GCCheckMaxUsers() == 0 && hipx::UserOfConn(Protocol, ConnID, nullptr) == nullptr;
}

void WarnUncheckedLogins() {
    if (GCModuleAccessID() < 0)
        Trace(TFEWarning, "LISTENING WITHOUT AN ACCESS MODULE: EVERY LOGIN IS ACCEPTED");
}

}  // namespace hipx

long RemoveSubscribesForUser(long Protocol, long ConnID) {
    hipx::RemoveServedSubscriptions(Protocol, ConnID);
    return 0;
}

long GCKillUser(GC_USER_DESCPtr U) {
    if (U == nullptr) return -1;
    GCUSERDESCPtr u = hipx::UserByCIDOrID(U->CID, U->UserID, nullptr);
    if (u == nullptr) u = GCFindUserByName(U->UserName);
    if (u == nullptr) return -1;
    const GC_USER_DESCRec who = u->U;
    // The socket the user logged in on, never another that joined its key. Collected first: every
    // close below may run handlers that change the transport and the registry.
    std::vector<std::pair<DTDWORD, DTDWORD>> channels, sockets;
    for (DTDWORD prot : Protocols()) {
        for (DTDWORD conn : Connections(prot)) {
            ConnPtr c = DTGetConnFromID(prot, conn);
            if (c == nullptr || c->ApplKey != who.ApplKey || (c->Type != DT_SERVER_SIDE && !IsSpecial(*u)) ||
                !OnUsersSocket(prot, conn, *u))
                continue;
            (DTIsAChannel(prot, conn) ? channels : sockets).emplace_back(prot, conn);
        }
    }
    for (const auto& [prot, conn] : channels) {
        if (DTGetConnFromID(prot, conn) == nullptr) continue;
        RemoveSubscribesForUser(prot, conn);
        if (DTGetConnFromID(prot, conn) != nullptr) DTCloseChannel(prot, conn);
    }
    for (const auto& [prot, conn] : sockets) {
        if (DTGetConnFromID(prot, conn) == nullptr) continue;
        RemoveSubscribesForUser(prot, conn);
        if (GCUSERDESCPtr again = Refind(who)) GCUpdStatisticsUSER(again, 0, prot, conn);
        if (DTGetConnFromID(prot, conn) != nullptr) DTCloseConnection(prot, conn);
    }
    if (GCUSERDESCPtr again = Refind(who)) GCChangeUserChannels(again, -1, -1);
    return 0;
}

int GCCheckMaxUsers(void) { return GInfo.MaxNumUsers == 0 || GInfo.NumUsers + 1 <= GInfo.MaxNumUsers ? 1 : 0; }

void GetGAUserInfo(void* User, GC_USER_DESCPtr U, unsigned long* SubscribeKey, unsigned long* FilterID,
                   FFHandle* FilterFactory, FHandle* Filter) {
    const auto* u = static_cast<GCUSERDESCPtr>(User);
    if (u == nullptr) return;
    if (U != nullptr) *U = u->U;
    if (SubscribeKey != nullptr) *SubscribeKey = u->SubscribeKey;
    if (FilterID != nullptr) *FilterID = u->FilterID;
    if (FilterFactory != nullptr) *FilterFactory = u->FilterFactory;
    if (Filter != nullptr) *Filter = u->Filter;
}

// ---- Registry answers ----------------------------------------------------------------------

long GCUEUserGlobalInfo(long MyModuleID, long ModuleID, long EntityID, int KeyID, NotifyEntityProc Proc, LTUD UPD) {
    hipx::Gate gate;
    if (!gate.OpenFromAnyThread()) return hipx::RefusedOffThePump("GCUEUserGlobalInfo", kUsersOfThePump);
    LTUD ts[2];
    AnswerStamp(ts);
    GCUSERGLOBALINFORec g = GInfo;
    if (Proc != nullptr) {
        Proc(GCModuleID(), GCModuleID(), EntityADD, EntityID, &g, KeyID, ts, nullptr);
        return 0;
    }
    MLUpdateMeEntityReply(MyModuleID, ModuleID, EntityID, &g, KeyID, ts, UPD);
    MLUpdateMeEntityReply(MyModuleID, ModuleID, EntityID, nullptr, KeyID, nullptr, UPD);
    return 0;
}

long GCUEUsers(long MyModuleID, long ModuleID, long EntityID, int KeyID, NotifyEntityProc Proc, LTUD UPD) {
    hipx::Gate gate;
    if (!gate.OpenFromAnyThread()) return hipx::RefusedOffThePump("GCUEUsers", kUsersOfThePump);
    // Copies: an answer runs the asker's code, which may change the registry.
    std::vector<GC_USER_DESCRec> users;
    for (DTLPtr e = LUsers; e != nullptr; e = e->NextList) users.push_back(UserOf(e)->U);
    for (GC_USER_DESCRec& u : users) {
        LTUD ts[2];
        AnswerStamp(ts);
        if (Proc != nullptr)
            Proc(GCModuleID(), GCModuleID(), EntityADD, EntityID, &u, KeyID, ts, nullptr);
        else
            MLUpdateMeEntityReply(MyModuleID, ModuleID, EntityID, &u, KeyID, ts, UPD);
    }
    if (Proc == nullptr) MLUpdateMeEntityReply(MyModuleID, ModuleID, EntityID, nullptr, KeyID, nullptr, UPD);
    return 0;
}

GCUSERGLOBALINFOPtr gGCUserGlobalInfo(void) { return &GInfo; }
DTLPtr* gLUsers(void) { return &LUsers; }
void sGCUserGlobalInfo(GCUSERGLOBALINFOPtr R) {
    if (R != nullptr) GInfo.MaxNumUsers = R->MaxNumUsers;
}

// ---- Watchdog ------------------------------------------------------------------------------

void CheckUsersPerformance(void) {
    if (WatchdogAsked) return;
    WatchdogAsked = true;
    hipx::InstallTimer(kWatchdogMs, CheckUsersPerformanceTimer, 0);
}

void CheckUsersPerformanceTimer(LTUD UserData) {
    hipx::Gate gate;
    if (!gate.Open()) return hipx::HandTickToThePump("CheckUsersPerformanceTimer", CheckUsersPerformanceTimer, UserData);
    for (DTLPtr e = LUsers; e != nullptr; e = e->NextList)
        if (!hipx::IsServerLink(*UserOf(e))) UserOf(e)->NumTrans = 0;
    // Every socket a client opened to us is measured, whoever logged in on it or nobody: the
    // queue is the socket's, which no other socket joining the same key can stand in for.
    const long prot = GCGetProtID(GC_OSPTCP);
    if (prot < 0) return;
    for (DTDWORD conn : Connections(prot))
        if (DTGetConnFromID(prot, conn) != nullptr && !DTIsAChannel(prot, conn))
            hipx::CutWhenQueuePassesBound(prot, conn);
}

// ---- Class locks ---------------------------------------------------------------------------

DTLPtr GCGetLock(long ClassID) {
    for (DTLPtr e = LClassLock; e != nullptr; e = e->NextList)
        if (*static_cast<long*>(e->Data) == ClassID) return e;
    return nullptr;
}

long GCSetLock(long ClassID, unsigned long lock) {
    DTLPtr e = GCGetLock(ClassID);
    if (e == nullptr) {
        if (lock == 0) return -1;
        return DTAppendList(&LClassLock, &ClassID, sizeof ClassID, 0) != nullptr ? 0 : -1;
    }
    if (lock == 0) DTDelElemList(&LClassLock, e, nullptr);
    return 0;
}

// ---- Text helpers --------------------------------------------------------------------------

char* UpperCase(char* s) {
    if (s == nullptr) return nullptr;
    for (char* p = s; *p != '\0'; p++) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    return s;
}

char* HexDump(long len, char* data) {
    static char* buffer = nullptr;
    if (buffer == nullptr) buffer = static_cast<char*>(std::malloc(kHexDumpSize));
    if (buffer == nullptr) return nullptr;
    static const char digits[] = "0123456789ABCDEF";
    const long n = data == nullptr || len < 0 ? 0 : (len > kHexDumpMax ? kHexDumpMax : len);
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    char* out = buffer;
    for (long i = 0; i < n; i++) {
        *out++ = digits[bytes[i] >> 4];
        *out++ = digits[bytes[i] & 15];
        if ((i + 1) % kHexLine == 0) {
            std::memcpy(out, " - ", 3);
            out += 3;
            for (long j = i + 1 - kHexLine; j <= i; j++)
                *out++ = std::isalnum(bytes[j]) ? static_cast<char>(bytes[j]) : '.';
            *out++ = '\n';
        }
    }
    *out = '\0';
    return buffer;
}

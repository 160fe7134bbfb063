// The conversation registry and the per-conversation lists of pending requests, through which
// every answer from the gateway finds the request and the host callback it belongs to.
#ifndef QVAPI_QVREGISTRY_H
#define QVAPI_QVREGISTRY_H

#include <cstdint>

#include "DTList.h"
#include "QVApiInt.h"
#include "QVApi.h"
#include "hipx.h"
#include "mrk.h"

// Per-conversation copy of the open's arguments, kept only by an open by service.
struct ParamSave {
    char* IPAddress;
    unsigned short IPPort;
    QVUserTypeEnum UserType;
    unsigned long ClientID;
    char* UserName;
    char* Password;
    QVRevision ApplRevision;
    unsigned long ApplSignature;
    QVOpenConversResProc OpenResProc;
    QVNotifyBrokenProc BrokenProc;
    unsigned long ReqID;
    char* Service;
    QVContext Context;
};

struct ConversDesc {
    unsigned long SocketID;
    unsigned long send;
    unsigned long recvN;
    GC_SERVICETYPEEnum Stype;
    char UserName[34];
    unsigned long OSID;
    unsigned long ServiceID;
    unsigned long ClientID;
    unsigned long SystemDate;
    unsigned long SystemTime;
    int IXOLayer;
    unsigned long MarketRevision;
    QVOpenConversResProc OpenProc;
    QVNotifyBrokenProc BrokenProc;
    DTLPtr SubscriptionList;
    DTLPtr TransactionList;
    int TransactionNum;
    int Completed;
    int OKStatus;
    int OKPrefs;
    unsigned long MrkDate;
    char AbiCode[11];
    NAM_SERVICEEnum Service;
    NAM_ENVIRONMENTEnum Environment;
    int KeyChecked;
    int IsOXR;
    DTLPtr RequestList;
    DTLPtr QueryList;
    DTLPtr TransStatusList;
    unsigned long ChannelID;
    unsigned long ReqID;
    unsigned long QVID;
    unsigned long QVEnvironment;
    int IsDestroying;
    int IsClosing;  // the host's close runs its transport calls: another close of it is refused
    SIB_LOGIN_REQRec* Req_Login;
    int ByService;
    ParamSave* Psave;
};

struct SubscrDesc {
    long classID;
    long channelID;
    long SubscribeKey;
    unsigned long ClassVersion;
    SIB_TIMESTAMPRec TimeStamp;
    QVSubscribeResProc OpenProc;
    QVNotifySubscribeResProc NotifyProc;
    int Opened;
    long SubscribeID;
    int IXOLayer;
    QVSubscribeResProcExt OpenProcExt;
    QVNotifySubscribeResProcExt NotifyProcExt;
    long ReqID;
    SIB_FLOWSUBSCRIBETYPEEnum FType;
    SIB_QUERYTYPEEnum QType;
    int masked;
};

// A time mark of the monotonic clock.
using qv_tim_t = std::uint64_t;

struct TransDesc {
    SIB_TRANSIDRec TID;
    long classID;
    QVSendTransactionResProc ResProc;
    QVSendTransactionResProcExt ResProcExt;
    unsigned long ReqID;
    qv_tim_t t1;
};

// A transaction identifier as a key: equal when all five words are.
struct TIDKey {
    unsigned long w[5];
    TIDKey() = default;
    explicit TIDKey(const SIB_TRANSIDRec& t) : w{t.OSID, t.ServiceID, t.CID, t.UPD[0], t.UPD[1]} {}
    bool operator==(const TIDKey&) const = default;
};
struct TIDKeyHash {
    size_t operator()(const TIDKey& k) const {
        size_t h = 0;
        for (unsigned long v : k.w) h = h * 1000003u ^ v;
        return h;
    }
};
bool EqTID(const SIB_TRANSIDRec& a, const SIB_TRANSIDRec& b);

struct TransStatusDesc {
    SIB_TRANSIDRec TID;
    long classID;
    QVQueryTransStatusProc QueryTransStatusProc;
    unsigned long ReqID;
};

struct QueryDesc {
    long QueryKey;
    long QueryProg;
    long ReqID;
    long ClassID;
    QVQueryCreateProc QueryCreateProc;
    QVQueryNotifyProc QueryNotifyProc;
};

struct RequestDesc {
    long OperID;
    long KeyID;
    long ClassID;
    unsigned long ReqID;
    QVFilterCreateProc FilterCreateProc;
    QVFilterSetProc FilterSetProc;
    QVFilterDestroyProc FilterDestroyProc;
    QVQueryDestroyProc QueryDestroyProc;
    QVQueryRowsProc QueryRowsProc;
};

// Which keys of a subscription search take part; a key left out matches any value, so that no
// value coming from the wire or the host can act as a wildcard.
enum SubscrMatchFlags : unsigned {
    kSubscrClass = 1u << 0,
    kSubscrChannel = 1u << 1,
    kSubscrUnopened = 1u << 2,  // only subscriptions still waiting for their start answer
    kSubscrKey = 1u << 3,
    kSubscrID = 1u << 4,
    kSubscrReqID = 1u << 5,
};

struct SubscrMatch {
    unsigned which;
    long classID;
    long channelID;
    long SubscribeKey;
    long SubscribeID;
    long ReqID;
};

enum QueryMatchFlags : unsigned {
    kQueryKey = 1u << 0,
    kQueryProg = 1u << 1,
    kQueryReqID = 1u << 2,
};

struct QueryMatch {
    unsigned which;
    long QueryKey;
    long QueryProg;
    long ReqID;
};

// The identifiers of a conversation that other threads may need while the pump thread runs.
struct ConversIds {
    unsigned long SocketID;
    unsigned long ChannelID;
    unsigned long send;
    GC_SERVICETYPEEnum Stype;
    unsigned long OSID;
    unsigned long ServiceID;
    unsigned long ClientID;
    int IXOLayer;
};

// Conversations. The registry is written on the pump thread; add, delete and the update of the
// identifiers hold the registry lock, so that CopyConversIds may run on any thread. A function
// that writes trace lines writes them before it looks anything up, or after it is done with what
// it read: a line may run the host's trace procedure, which may close any conversation. So a
// record or list element held by a caller is stale after any call that may trace; the caller
// looks it up again by its socket.
ConversDesc* GetConversDesc(unsigned long socket, DTLPtr* elem, const char* caller);
// The record of a socket without a trace line: for looking a record up again after a line.
ConversDesc* LookUpConversDesc(unsigned long socket);
ConversDesc* GetNewestConversDesc(DTLPtr* elem, const char* caller);
void AddConversDesc(ConversDesc* conv, const char* caller);
void DeleteConversDesc(unsigned long socket, const char* caller);
void DumpConversDesc(const char* caller);
bool CopyConversIds(unsigned long socket, ConversIds* out);
// Stores the identifiers of the login answer into the conversation, under the registry lock.
void UpdateConversIds(ConversDesc* conv, const ConversIds& ids);

// Subscriptions, kept oldest first. Every change of a subscription list, or of the key or class
// of a subscription in one, or of a conversation's layer, is counted, so that an index of
// subscriptions knows to rebuild.
namespace qvapi {
extern unsigned long gSubscriptionsGeneration QV_LOCAL_DATA;
}
// Inline: every update's route checks it.
inline unsigned long SubscriptionsGeneration() { return qvapi::gSubscriptionsGeneration; }
void SubscriptionsChanged();
SubscrDesc* FindSubscrDesc(DTLPtr list, const SubscrMatch& key);
int InstallSubscrDesc(DTLPtr* list, const SubscrDesc* subscr);
int UninstallSubscrDesc(DTLPtr* list, long SubscribeKey, SubscrDesc* old);
// Takes off the oldest subscription (for the close of a conversation).
int UninstallFirstSubscrDesc(DTLPtr* list, SubscrDesc* old);

// Transactions and status queries, newest first; a null TID takes the newest. A transaction is
// found by its identifier through an index (the newest of an identifier recorded twice).
TransDesc* InstallTransDesc(ConversDesc* convers, const TransDesc* trans);
TransDesc* FindTransDesc(const ConversDesc* convers, const SIB_TRANSIDRec& TID);
int UninstallTransDesc(ConversDesc* convers, const SIB_TRANSIDRec* TID, TransDesc* old);
int InstallTransStatusDesc(DTLPtr* list, const TransStatusDesc* tstatus);
// A status request: with ReqID, the one of that number among those of the TID when there is one.
int UninstallTransStatusDesc(DTLPtr* list, const SIB_TRANSIDRec* TID, TransStatusDesc* old,
                             const unsigned long* ReqID = nullptr);

// Filter and query-control requests: answered oldest first among those of one (operation, key).
int InstallRequestDesc(DTLPtr* list, const RequestDesc* request);
RequestDesc* FindRequestDesc(DTLPtr list, long OperID, long KeyID);
int UninstallRequestDesc(DTLPtr* list, long OperID, long KeyID, RequestDesc* old);

// Queries of the conversation on a socket, newest first. Install answers 1 when the conversation
// is gone.
int InstallQueryDesc(unsigned long socket, const QueryDesc* query, const char* caller);
QueryDesc* FindQueryDesc(unsigned long socket, const QueryMatch& key, const char* caller);
int UninstallQueryDesc(unsigned long socket, const QueryMatch& key, QueryDesc* old, const char* caller);
void DumpQueryDesc(unsigned long socket, const char* caller);

// Classes whose update handler is installed.
void SetEntityRecorder(long classID);
void ResetEntityRecorder(long classID);
int GetEntityRecorder(long classID);

// Frees a ParamSave and what it owns, wiping the password first.
void ReleasePSave(ParamSave* ps);

#endif

// Dual conversations: one conversation of the host carried over two conversations to two
// servers, each class routed by a routing file to one of them, every answer relayed back under
// the pair's one identifier. The layer's maps are guarded by one plain mutex, held only around
// lookups and changes: never while a host callback runs or a conversation is opened or closed.
#ifndef QVAPI_QVDUAL_H
#define QVAPI_QVDUAL_H

#include <cstdio>

#include "QVApiInternal.h"
#include "QVConversation.h"

inline constexpr size_t kVoskMaxServiceString = 41;
inline constexpr size_t kVoskMaxFirstName = 19;
inline constexpr size_t kVoskMaxSecondName = 20;
inline constexpr size_t kVoskMaxToken = 39;
inline constexpr unsigned long kVoskBuckets = 1031;
inline constexpr char kVoskRoutingSuffix[] = ".routing.properties";

struct QVVoskConvDescStruct {
    unsigned long ReqID;
    long usrConvId;
    unsigned long ClientID;
    char fstSrvName[21];
    char sndSrvName[21];
    int fstValid;
    int sndValid;
    long fstResultCode;
    long sndResultCode;
    long fstConvId;
    long sndConvId;
    int sndFailedSynchro;
    int defRouting;
    QVOpenConversResProc UsrOpenResProc;
    int BrokenVoskCount;
    QVBrokenTypeEnum usrBrokenType;
    QVNotifyBrokenProc UsrBrokenProc;
    int fstConvClosed;
    int sndConvClosed;
    QVHashPtr ClassIdDispMap;
    QVHashPtr ReqIdClassIdSubscrDescMap;
    QVHashPtr SubscrIdSubscrDescMap;
    QVHashPtr ReqIdQueryDescMap;
    QVHashPtr QueryKeyQueryDescMap;
    QVHashPtr TxIdTransDescMap;
    QVHashPtr ReqIdFilterDescMap;
    QVHashPtr FilterIDFilterDescMap;
};

// The subscription key: request identifier and class identifier side by side, so that no two
// pairs of them meet (a product-and-sum key collides once class identifiers grow large).
struct VoskSubscrKey {
    unsigned long ReqID;
    unsigned long ClassID;
};
VoskSubscrKey conc2UL(unsigned long ReqID, unsigned long ClassID);

// A key given by a server: which half gave it, and the key. Equal keys of the two halves never meet.
struct VoskHalfKey {
    long half;
    long key;
};

// The relay records. Each remembers the keys it is held under, so that it can leave its maps.
struct QVVoskSubscrDescStruct {
    unsigned long ReqID;
    int calledByExt;
    long ConvId;
    QVNotifySubscribeResProc UsrNotifyProc;
    QVSubscribeResProc UsrResProc;
    QVNotifySubscribeResProcExt UsrNotifyProcExt;
    QVSubscribeResProcExt UsrResProcExt;
    unsigned long ClassID;
    int registered;
    VoskHalfKey subscrKey;
    // Stopped by the host, its stop not answered yet: held under its server key alone (which
    // owns it then), so that the host may start its ReqID and class again meanwhile.
    int stopping;
};

struct QVVoskQueryDescStruct {
    unsigned long ReqID;
    long ConvId;
    QVQueryCreateProc UsrQueryCreateProc;
    QVQueryNotifyProc UsrQueryNotifyProc;
    QVQueryDestroyProc UsrQueryDestroyProc;
    QVQueryRowsProc UsrQueryRowsProc;
};

struct QVVoskTransDescStruct {
    int calledByExt;
    QVSendTransactionResProc UsrResProc;
    QVSendTransactionResProcExt UsrResProcExt;
};

struct QVVoskFilterDescStruct {
    unsigned long ReqID;
    long ConvId;
    QVFilterCreateProc UsrFilterCreateProc;
    QVFilterSetProc UsrFilterSetProc;
    QVFilterDestroyProc UsrFilterDestroyProc;
    int registered;
    VoskHalfKey filterKey;
};

// The layer and its lock.
long initVoskLayer();
void lockVosk();
void unlockVosk();
int isVoskConnectionAttempt(const char* Service);
QVVoskConvDescStruct* getNewQVVoskConvDescriptorStruct(unsigned long ReqID, unsigned long ClientID,
                                                       const char* Service, QVOpenConversResProc OpenResProc,
                                                       QVNotifyBrokenProc BrokenProc);
void destroyQVVoskConvDescriptorStruct(QVVoskConvDescStruct* d);
// Under the lock: the pair of a half's identifier (null when none), and the pair's removal.
QVVoskConvDescStruct* getVoskConvDescByConvId(long ConversationID);
QVVoskConvDescStruct* getVoskConvDescByReqId(unsigned long ReqID);
void removeVoskConversationFromVoskLayer(QVVoskConvDescStruct* d);
// Enters a new pair under its open request (the pair is then opening): 0, or non-zero when the
// request identifier is held already.
int registerVoskPair(QVVoskConvDescStruct* d);
long toUsrConvId(long ConversationID);
long routeClassIdToConvId(unsigned long ClassID, const QVVoskConvDescStruct* d);

// The routing file.
long loadVoskDispatcherMap(QVVoskConvDescStruct* d);
long _loadVoskDispatcherMap(QVVoskConvDescStruct* d, const char* fileName);
long parsePropertyFile(QVVoskConvDescStruct* d, FILE* file);
int commentLine(const char* line);
int blankLine(const char* line);
long parseLine(QVVoskConvDescStruct* d, const char* line);

// The open and the end of a pair, and what the public calls ask of it.
long VoskOpenConversation(const OpenArgs& args);
void VoskFstOpenConversResProc(long ConversationID, long ResultCode, QVOpenResStruct* ResStruct);
void VoskSndOpenConversResProc(long ConversationID, long ResultCode, QVOpenResStruct* ResStruct);
void VoskNotifyBrokenProc(long ConversationID, QVBrokenTypeEnum BrokenType);
long QVCloseConversationOnVoskConnLostEvt(long ConversationID);
// QVCloseConversation on a pair: 1 with *rc set, or 0 when the identifier is no pair's.
int VoskCloseConversation(long ConversationID, long* rc);
// Answers -38 with its line when the identifier is a pair's, else 0.
long VoskRefuse(long ConversationID, const char* line);
// The identifiers of a pair's halves: 1, or 0 when the identifier is no pair's.
int VoskHalves(long ConversationID, long* fst, long* snd);
// The identifier the enumerations show for a conversation: the pair's, or its own.
long VoskShownConvId(long ConversationID);
// One conversation met by the enumeration: -1 when it is no pair's half, else whether it counted.
int VoskEnumConversation(long ConversationID, int sendQueueSize, QVConversationProc proc);
// The half a class goes to, for the identifier of a transaction (the conversation itself otherwise).
long VoskRouteClass(long ConversationID, unsigned long ClassID);

// The process-wide flags of the open completion.
extern int brknOnOpening;
extern int HeapIntegrityEnforceRequired_OnVoskConvOpenFailure;

// The request side. A branch looks the pair up; when there is one it checks, records and puts
// the half and the relays in place of the host's; VoskRequest then runs the plain request and,
// when it fails, takes the record made for it back out.
enum class VoskRecordKind { None, Subscr, Query, Filter, Trans, StoppingSubscr };
struct VoskTicket {
    long refused;  // non-zero: the answer, nothing sent
    VoskRecordKind kind;
    unsigned long pairReqID;
    unsigned long key[2];
    void* record;
    const char* line;  // the refusal's line, traced with lineArg once the lock is released
    long lineArg;
};
void VoskTraceRefusal(const VoskTicket& t);
void VoskRequestFailed(const VoskTicket& t);
template <typename Plain>
long VoskRequest(const VoskTicket& t, Plain plain) {
    if (t.refused != 0) {
        VoskTraceRefusal(t);
        return t.refused;
    }
    const long rc = plain();
    if (rc < 0 && t.record != nullptr) VoskRequestFailed(t);
    return rc;
}

VoskTicket VoskStartSubscribe(long* conv, unsigned long ReqID, unsigned long ClassID, QVSubscribeResProcExt* res,
                              QVNotifySubscribeResProcExt* notify);
VoskTicket VoskStopSubscribe(long* conv, unsigned long ClassID, long SubscriptionID);
VoskTicket VoskRefreshEntity(long* conv, long SubscriptionID);
VoskTicket VoskQueryCreate(long* conv, unsigned long ReqID, unsigned long ClassID, QVQueryCreateProc* create,
                           QVQueryNotifyProc* notify);
VoskTicket VoskQueryRows(long* conv, unsigned long QueryKey, QVQueryRowsProc* proc);
VoskTicket VoskQueryDestroy(long* conv, unsigned long QueryKey, QVQueryDestroyProc* proc);
VoskTicket VoskFilterCreate(long* conv, unsigned long ReqID, unsigned long ClassID, QVFilterCreateProc* proc);
VoskTicket VoskFilterSet(long* conv, unsigned long FilterID, QVFilterSetProc* proc);
VoskTicket VoskFilterDestroy(long* conv, unsigned long FilterID, QVFilterDestroyProc* proc);
VoskTicket VoskSendTransaction(long* conv, const QVTransactionID* TransID, unsigned long ClassID,
                               QVSendTransactionResProcExt* proc);

// The relays of the requests.
void VoskSubscribeResProcExt(long ConversationID, unsigned long ReqID, long ResultCode, QVSubscribeResStruct* res);
void VoskNotifySubscribeResProcExt(long ConversationID, unsigned long ReqID, QVEventTypeEnum event,
                                   QVNotifySubscribeResStruct* res);
void VoskQVQueryCreateProc(long ConversationID, unsigned long ReqID, QVQueryCreateResStruct* res);
void VoskQVQueryNotifyProc(long ConversationID, QVQueryNotifyStruct* row);
void VoskQVQueryRowsProc(long ConversationID, unsigned long ReqID, unsigned long QueryKey, QVQueryRowsEnum result);
void VoskQVQueryDestroyProc(long ConversationID, unsigned long ReqID, unsigned long QueryKey,
                            QVQueryDestroyEnum result);
void VoskQVFilterCreateProc(long ConversationID, unsigned long ReqID, unsigned long FilterID,
                            QVFilterCreateEnum result);
void VoskQVFilterSetProc(long ConversationID, unsigned long ReqID, unsigned long FilterID, QVFilterSetEnum result);
void VoskQVFilterDestroyProc(long ConversationID, unsigned long ReqID, unsigned long FilterID,
                             QVFilterDestroyEnum result);
void VoskQVSendTransactionResProcExt(long ConversationID, unsigned long ReqID, QVSendTransactionResStruct* result);

#endif

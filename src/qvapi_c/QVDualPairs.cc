// The pairs of dual conversations: their descriptors and maps, the open of both halves and its
// one answer to the host, the end of a pair with its one broken notification, and what the
// close, the socket calls and the enumerations do with a pair. Every host callback and every
// open or close runs with the lock released; the pair is looked up again afterwards.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "QVDual.h"
#include "QVManagers.h"
#include "QVTransaction.h"

// Joins two conversations into one pair for the host. An open request builds a descriptor and
// enters it under its request identifier, then starts the halves one after the other; whichever
// answer comes in second settles the outcome. On success both half identifiers lead to the
// descriptor, and the close, break, routing and enumeration calls look it up there. On failure a
// half that did log in is closed and the descriptor goes. The three process maps are the shared
// state, so a pointer to a descriptor is good only while the lock is held; code that let go of it
// finds the pair again by request.
bool VoskSplitServiceNames(const char* Service, char (&first)[21], char (&second)[21]);

int brknOnOpening = 0;
int HeapIntegrityEnforceRequired_OnVoskConvOpenFailure = 0;

namespace {

// Not recursive: the lookup helpers and the removal take no lock themselves and expect the caller
// to hold it, so calling lockVosk again on the same thread would hang.
std::mutex voskMutex;
// Holds a pair from its registration until its removal, not merely while it opens. The host's
// ReqID therefore stays taken as long as the pair lives, and a break can still find the pair by
// it.
QVHashPtr voskReqIdConvDescMap = nullptr;
// Filled only once both halves have logged in, with two entries leading to one descriptor. A break
// that finds nothing here may thus still belong to a pair that is opening.
QVHashPtr voskConvIdConvDescMap = nullptr;
// Marks for an enumeration in progress: the key is the pair's host identifier, the value a
// malloc'ed int with the queue size of the half met first.
QVHashPtr voskConvIdEnumSupportMap = nullptr;

QVHashPtr MakeMap(int keylen) { return QVHashCreateEx(kVoskBuckets, 1, 1, keylen); }

// Leaves a map that exists already as it is and reports success, so a repeated initialisation
// keeps the entries.
int MakeProcessMap(QVHashPtr* map, int keylen, const char* line) {
    if (*map != nullptr) return 0;
    *map = MakeMap(keylen);
    if (*map != nullptr) return 0;
    QVTrace(QVSource_API, QVLevel_Error, "%s", line);
    return -1;
}

int initVoskReqIdConvMap() {
    return MakeProcessMap(&voskReqIdConvDescMap, sizeof(unsigned long), "initVoskReqIdConvMap: [QVHashCreateEx failure]");
}
int initVoskConvIdConvMap() {
    return MakeProcessMap(&voskConvIdConvDescMap, sizeof(long), "initVoskConvIdConvMap: [QVHashCreateEx failure]");
}
int initVoskConvIdEnumSupportMap() {
    return MakeProcessMap(&voskConvIdEnumSupportMap, sizeof(long),
                          "initVoskConvIdEnumSupportMap: [QVHashCreateEx failure]");
}

QVHashPtr MakePairMap(const char* name, int keylen) {
    QVHashPtr map = MakeMap(keylen);
    if (map == nullptr) QVTrace(QVSource_API, QVLevel_Error, "%s: internal error [QVHashCreateEx failure]", name);
    return map;
}
QVHashPtr getNewClassIdDispMap() { return MakePairMap("getNewClassIdDispMap", sizeof(unsigned long)); }
QVHashPtr getNewReqIdClassIdSubscrMap() { return MakePairMap("getNewReqIdClassIdSubscrMap", sizeof(VoskSubscrKey)); }
QVHashPtr getNewSubscrIdSubscrDescMap() { return MakePairMap("getNewSubscrIdSubscrDescMap", sizeof(VoskHalfKey)); }
QVHashPtr getNewQueryIDClassIdQueryDescMap() {
    return MakePairMap("getNewQueryIDClassIdQueryDescMap", sizeof(unsigned long));
}
QVHashPtr getNewQueryKeyQueryDescMap() { return MakePairMap("getNewQueryKeyQueryDescMap", sizeof(VoskHalfKey)); }
// The key is two unsigned longs wide; whoever adds or looks up here must pass a key of that full
// width.
QVHashPtr getNewTxIdTransDescMap() { return MakePairMap("getNewTxIdTransDescMap", 2 * sizeof(unsigned long)); }
QVHashPtr getNewReqIdFilterDescMap() { return MakePairMap("getNewReqIdFilterDescMap", sizeof(unsigned long)); }
QVHashPtr getNewFilterIDFilterDescMap() { return MakePairMap("getNewFilterIDFilterDescMap", sizeof(VoskHalfKey)); }

// Frees one value of a map; the walk goes on.
int releaseData(QVHashPtr, char*, void* data, void*) {
    std::free(data);
    return 0;
}

// Frees a stopped subscription's record, which only its server key holds.
int releaseStopping(QVHashPtr, char*, void* data, void*) {
    // The flag is read from each record in the map, live ones included, so this walk has to run
    // while the live records are still allocated.
    if (static_cast<QVVoskSubscrDescStruct*>(data)->stopping) std::free(data);
    return 0;
}

// A null map is skipped, which lets a descriptor whose maps were only partly created be destroyed
// the same way as a complete one.
void DestroyMap(QVHashPtr* map, bool freeValues) {
    if (*map == nullptr) return;
    if (freeValues) QVHashEnum(*map, releaseData, nullptr);
    QVHashDestroy(*map);
    *map = nullptr;
}

void Error(const char* line) { QVTrace(QVSource_API, QVLevel_Error, "%s", line); }

// A pair looked up under the lock by its open request, and still the one expected.
QVVoskConvDescStruct* Again(unsigned long reqID, const QVVoskConvDescStruct* expected) {
    QVVoskConvDescStruct* d = getVoskConvDescByReqId(reqID);
    return d == expected ? d : nullptr;
}

// The open answer of one half; completes the pair when the other half's is in.
void HalfOpened(bool first, long ConversationID, long ResultCode, QVOpenResStruct* ResStruct, const char* name);

void _VoskOpenConversResProc(long ConversationID, QVOpenResStruct* ResStruct, QVVoskConvDescStruct* pair);

// Under the lock: the opening pair one of whose halves logged in as this conversation, still
// counted as open (null when none).
struct OpeningHalf {
    long conv;
    QVVoskConvDescStruct* pair;
    bool first;
};
// Matches a half only if it has answered, with result 0, under the wanted identifier. A second
// half that failed inside the open call is skipped because its sndConvId was not filled in.
// Returning 1 ends the walk at the match.
int FindOpeningHalf(QVHashPtr, char*, void* data, void* ud) {
    auto* d = static_cast<QVVoskConvDescStruct*>(data);
    auto* w = static_cast<OpeningHalf*>(ud);
    for (bool first : {true, false}) {
        const bool valid = (first ? d->fstValid : d->sndValid) != 0;
        const long conv = first ? d->fstConvId : d->sndConvId;
        const long rc = first ? d->fstResultCode : d->sndResultCode;
        const bool synchro = !first && d->sndFailedSynchro != 0;
        if (valid && !synchro && rc == 0 && conv == w->conv) {
            w->pair = d;
            w->first = first;
            return 1;
        }
    }
    return 0;
}

}  // namespace

VoskSubscrKey conc2UL(unsigned long ReqID, unsigned long ClassID) { return VoskSubscrKey{ReqID, ClassID}; }

// At the initialisation, before any other thread may use the library.
long initVoskLayer() {
    // Stops at the first map that cannot be made. Those already made stay, and a later call picks
    // them up again.
    if (initVoskReqIdConvMap() != 0 || initVoskConvIdConvMap() != 0 || initVoskConvIdEnumSupportMap() != 0)
        return QVInternalError;
    return 0;
}

void lockVosk() { voskMutex.lock(); }
void unlockVosk() { voskMutex.unlock(); }

// Returns null when the service string does not split into two names or memory runs out. Otherwise
// the caller owns the descriptor until registerVoskPair succeeds; from then on it must go through
// removeVoskConversationFromVoskLayer.
QVVoskConvDescStruct* getNewQVVoskConvDescriptorStruct(unsigned long ReqID, unsigned long ClientID,
                                                       const char* Service, QVOpenConversResProc OpenResProc,
                                                       QVNotifyBrokenProc BrokenProc) {
    char first[21] = {};
    char second[21] = {};
    if (!VoskSplitServiceNames(Service, first, second)) return nullptr;
    // The zeroed memory matters: it means neither half has answered, nothing is closed, no break
    // is counted, and the maps not made yet are null for the destroy call below.
    auto* d = static_cast<QVVoskConvDescStruct*>(std::calloc(1, sizeof(QVVoskConvDescStruct)));
    if (d == nullptr) {
        Error("getNewQVVoskConvDescriptorStruct: [calloc failure]");
        return nullptr;
    }
    d->ReqID = ReqID;
    d->ClientID = ClientID;
    d->UsrOpenResProc = OpenResProc;
    d->UsrBrokenProc = BrokenProc;
    std::memcpy(d->fstSrvName, first, sizeof first);
    std::memcpy(d->sndSrvName, second, sizeof second);
    // The two arrays run in step: entry i of the makers creates the map at entry i of the
    // addresses. A new map needs a place in both and a higher loop bound, or a map ends up with
    // another one's key width. The traced number is i + 1, so #3 is the subscription map keyed by
    // server identifier.
    QVHashPtr (*const makers[])() = {getNewClassIdDispMap,        getNewReqIdClassIdSubscrMap,
                                      getNewSubscrIdSubscrDescMap, getNewQueryIDClassIdQueryDescMap,
                                      getNewQueryKeyQueryDescMap,  getNewTxIdTransDescMap,
                                      getNewReqIdFilterDescMap,    getNewFilterIDFilterDescMap};
    QVHashPtr* maps[] = {&d->ClassIdDispMap,     &d->ReqIdClassIdSubscrDescMap, &d->SubscrIdSubscrDescMap,
                         &d->ReqIdQueryDescMap,  &d->QueryKeyQueryDescMap,      &d->TxIdTransDescMap,
                         &d->ReqIdFilterDescMap, &d->FilterIDFilterDescMap};
    for (size_t i = 0; i < 8; i++) {
        *maps[i] = makers[i]();
        if (*maps[i] == nullptr) {
            QVTrace(QVSource_API, QVLevel_Error, "getNewQVVoskConvDescriptorStruct #%d", static_cast<int>(i + 1));
            destroyQVVoskConvDescriptorStruct(d);
            return nullptr;
        }
    }
    return d;
}

void destroyQVVoskConvDescriptorStruct(QVVoskConvDescStruct* d) {
    if (d == nullptr) return;
    // Each record once: through the map that holds every record of its kind while it lives (a
    // stopped subscription's, through its server key, before the live ones go).
    DestroyMap(&d->ClassIdDispMap, true);
    // Must come before the next map is destroyed with its values: the live subscriptions sit in
    // both maps, and this walk would otherwise read their flag from freed memory.
    if (d->SubscrIdSubscrDescMap != nullptr) QVHashEnum(d->SubscrIdSubscrDescMap, releaseStopping, nullptr);
    DestroyMap(&d->ReqIdClassIdSubscrDescMap, true);
    // Frees no values: the stopped records went in the walk above and the live ones with the
    // request map, so freeing here would free them twice.
    DestroyMap(&d->SubscrIdSubscrDescMap, false);
    DestroyMap(&d->ReqIdQueryDescMap, true);
    DestroyMap(&d->QueryKeyQueryDescMap, true);
    DestroyMap(&d->TxIdTransDescMap, true);
    DestroyMap(&d->ReqIdFilterDescMap, true);
    DestroyMap(&d->FilterIDFilterDescMap, false);
    std::free(d);
}

QVVoskConvDescStruct* getVoskConvDescByConvId(long ConversationID) {
    if (voskConvIdConvDescMap == nullptr) return nullptr;
    long k = ConversationID;
    return static_cast<QVVoskConvDescStruct*>(QVHashFind(voskConvIdConvDescMap, &k));
}

QVVoskConvDescStruct* getVoskConvDescByReqId(unsigned long ReqID) {
    if (voskReqIdConvDescMap == nullptr) return nullptr;
    unsigned long k = ReqID;
    return static_cast<QVVoskConvDescStruct*>(QVHashFind(voskReqIdConvDescMap, &k));
}

// Takes the lock itself, so it must not be called with the lock held. An unmapped identifier gives
// -1 and an error line, traced after the unlock.
long toUsrConvId(long ConversationID) {
    lockVosk();
    const QVVoskConvDescStruct* d = getVoskConvDescByConvId(ConversationID);
    const long usr = d != nullptr ? d->usrConvId : -1;
    unlockVosk();
    if (usr != -1) return usr;
    QVTrace(QVSource_API, QVLevel_Error, "getVoskConvDescByConvId: ConversationID[%d] is not mapped",
            static_cast<int>(ConversationID));
    return -1;
}

// Takes the pair out of every process map before freeing it, so that no lookup can return a freed
// descriptor. The caller holds the lock and must have copied whatever it still needs, such as the
// host's callback.
void removeVoskConversationFromVoskLayer(QVVoskConvDescStruct* d) {
    unsigned long req = d->ReqID;
    if (getVoskConvDescByReqId(req) == d) QVHashDel(voskReqIdConvDescMap, &req);
    for (long conv : {d->fstConvId, d->sndConvId}) {
        long k = conv;
        // Deletes the entry only if it leads to this pair. A half that did not log in has
        // identifier 0 or one that was not entered, and an entry of another pair must stay.
        if (getVoskConvDescByConvId(conv) == d) QVHashDel(voskConvIdConvDescMap, &k);
    }
    // An enumeration that met one half of the pair before it ended leaves its mark behind; a later
    // pair given the same identifier must not inherit it.
    long usr = d->usrConvId;
    // A host identifier of 0 means the pair never finished opening and has no mark. The mark is
    // freed only after its entry is deleted, as the map would otherwise keep a pointer to freed
    // memory.
    if (void* met = usr != 0 && voskConvIdEnumSupportMap != nullptr ? QVHashFind(voskConvIdEnumSupportMap, &usr)
                                                                     : nullptr;
        met != nullptr && QVHashDel(voskConvIdEnumSupportMap, &usr) == 0)
        std::free(met);
    destroyQVVoskConvDescriptorStruct(d);
}

int registerVoskPair(QVVoskConvDescStruct* d) {
    std::lock_guard<std::mutex> lock(voskMutex);
    unsigned long key = d->ReqID;
    // On a non-zero result the map did not take the descriptor, and the caller still has to
    // destroy it.
    return voskReqIdConvDescMap != nullptr ? QVHashAdd(voskReqIdConvDescMap, &key, d) : -1;
}

long VoskOpenConversation(const OpenArgs& a) {
    QVTrace(QVSource_API, QVLevel_Normal, "Attempt opening VOSK conversation");
    lockVosk();
    // An early check that saves building a descriptor and reading the routing file. The lock is
    // released afterwards, so a second open with the same ReqID can get past it; registerVoskPair
    // below is what decides.
    const bool held = getVoskConvDescByReqId(a.ReqID) != nullptr;
    unlockVosk();
    if (held) {
        Error("ReqID specified is already bound with an opening VOSK conversation");
        return QVInternalError;
    }
    QVVoskConvDescStruct* d = getNewQVVoskConvDescriptorStruct(a.ReqID, a.ClientID, a.Service, a.OpenResProc,
                                                               a.BrokenProc);
    if (d == nullptr) {
        Error("Cannot create voskConvDesc");
        return QVInternalError;
    }
    if (loadVoskDispatcherMap(d) != 0) {
        Error("Failed to load dispatcher file");
        destroyQVVoskConvDescriptorStruct(d);
        return QVInternalError;
    }
    // The names are copied out before the pair is registered, because an answer to the first half
    // can end the pair and free the descriptor before the second half is started.
    char first[21], second[21];
    std::memcpy(first, d->fstSrvName, sizeof first);
    std::memcpy(second, d->sndSrvName, sizeof second);
    // Registration precedes both opens since HalfOpened finds the pair by ReqID, and an answer may
    // arrive before the open call has returned.
    if (registerVoskPair(d) != 0) {
        Error("Unrecoverable error over VOSK _QVOpenConversationExt #1");
        destroyQVVoskConvDescriptorStruct(d);
        return QVInternalError;
    }
    OpenArgs half = a;
    half.OpenResProc = VoskFstOpenConversResProc;
    half.BrokenProc = VoskNotifyBrokenProc;
    half.Service = first;
    long rc = QVOpenConversationAttempt(half);
    if (rc != 0) {
        QVTrace(QVSource_API, QVLevel_Warning,
                "QVOpenConversationAttempt returned error(%d) over VOSK conversation #1 [user-callback won't be called]",
                static_cast<int>(rc));
        lockVosk();
        // The first half failed at once and the second was not started, so the pair is simply
        // dropped and the host learns of it from the return value alone.
        if (QVVoskConvDescStruct* again = Again(a.ReqID, d); again != nullptr) removeVoskConversationFromVoskLayer(again);
        unlockVosk();
        return rc;
    }
    // The second half opens under the next client identifier: a host value of 5 gives 5 and 6. The
    // host's own value is put back into the open answer later.
    half.ClientID = a.ClientID + 1;
    half.OpenResProc = VoskSndOpenConversResProc;
    half.Service = second;
    rc = QVOpenConversationAttempt(half);
    if (rc == 0) return 0;
    QVTrace(QVSource_API, QVLevel_Warning,
            "QVOpenConversationAttempt returned error(%d) over VOSK conversation #2 [user-callback won't be called]",
            static_cast<int>(rc));
    lockVosk();
    QVVoskConvDescStruct* again = Again(a.ReqID, d);
    bool complete = false;
    long firstConv = 0;
    if (again != nullptr) {
        // Recorded as if the second half had answered with a failure. If the first has not
        // answered yet, its answer will find sndValid set and finish the pair; if it has, this
        // function must do so itself.
        again->sndValid = 1;
        again->sndResultCode = rc;
        again->sndFailedSynchro = 1;
        complete = again->fstValid != 0;
        firstConv = again->fstConvId;
    }
    unlockVosk();
    // The first half answered already: nothing else will complete the pair.
    if (complete) {
        // A nearly empty answer is enough: the failed second half leads to the clean-up branch,
        // which needs the ReqID and does not call the host when the failure came from inside the
        // open call.
        QVOpenResStruct res{};
        res.ReqID = a.ReqID;
        _VoskOpenConversResProc(firstConv, &res, d);
    }
    return rc;
}

namespace {

void HalfOpened(bool first, long ConversationID, long ResultCode, QVOpenResStruct* ResStruct, const char* name) {
    if (ResStruct == nullptr) return;
    lockVosk();
    QVVoskConvDescStruct* d = getVoskConvDescByReqId(ResStruct->ReqID);
    // A second answer for the same half is dropped here, so the outcome of a half is recorded
    // once.
    if (d == nullptr || (first ? d->fstValid : d->sndValid) != 0) {
        unlockVosk();
        QVTrace(QVSource_API, QVLevel_Error, "%s: voskConvDesc not found", name);
        return;
    }
    if (first) {
        d->fstValid = 1;
        d->fstConvId = ConversationID;
        d->fstResultCode = ResultCode;
    } else {
        d->sndValid = 1;
        d->sndConvId = ConversationID;
        d->sndResultCode = ResultCode;
    }
    // Storing this half's result and testing the other's happen under one hold of the lock, so of
    // two answers arriving together exactly one sees the pair complete.
    const bool complete = (first ? d->sndValid : d->fstValid) != 0;
    unlockVosk();
    if (complete) _VoskOpenConversResProc(ConversationID, ResStruct, d);
}

// Settles a pair once both results are in. It enters the halves and reports success, or closes
// what had opened, removes the pair and reports the failure.
void _VoskOpenConversResProc(long ConversationID, QVOpenResStruct* ResStruct, QVVoskConvDescStruct* pair) {
    const unsigned long reqID = ResStruct->ReqID;
    lockVosk();
    QVVoskConvDescStruct* d = Again(reqID, pair);
    if (d == nullptr) {
        unlockVosk();
        return;
    }
    ResStruct->ClientID = d->ClientID;
    const QVOpenConversResProc proc = d->UsrOpenResProc;
    if (d->fstResultCode == 0 && d->sndResultCode == 0) {
        // The host's identifier is that of the half that answered last. With halves 7 and 9, and 9
        // answering second, the host gets 9, while lookups by 7 or 9 both reach the pair.
        d->usrConvId = ConversationID;
        long k1 = d->fstConvId, k2 = d->sndConvId;
        const bool failed1 = QVHashAdd(voskConvIdConvDescMap, &k1, d) != 0;
        const bool failed2 = QVHashAdd(voskConvIdConvDescMap, &k2, d) != 0;
        unlockVosk();
        if (failed1) Error("_VoskOpenConversResProc: [QVHashAdd failure #1]");
        if (failed2) Error("_VoskOpenConversResProc: [QVHashAdd failure #2]");
        if (proc != nullptr) proc(ConversationID, 0, ResStruct);
        return;
    }
    // Copied before the lock is released: a break reported during the closes below can overwrite a
    // half's result code, which would change which half gets closed and what the host is told.
    const long halves[2][2] = {{d->fstConvId, d->fstResultCode}, {d->sndConvId, d->sndResultCode}};
    const bool synchro = d->sndFailedSynchro != 0;
    // The first half's failure takes precedence. With results 0 and -5, the first half is closed
    // and the host receives the second half's identifier with -5.
    const long answerConv = d->fstResultCode != 0 ? d->fstConvId : d->sndConvId;
    const long answerRc = d->fstResultCode != 0 ? d->fstResultCode : d->sndResultCode;
    unlockVosk();
    for (int i = 0; i < 2; i++) {
        // A half that failed inside the open call has no conversation to close.
        if (halves[i][1] != 0 || (i == 1 && synchro)) continue;
        lockVosk();
        // Tells the break handler that a break without a mapped pair is expected, so that it does
        // not warn. The handler clears the flag at the next such break.
        brknOnOpening = 1;
        unlockVosk();
        if (_QVCloseConversation(halves[i][0]) != 0)
            Error(i == 0 ? "_VoskOpenConversResProc: [QVCloseConversation failure #1]"
                         : "_VoskOpenConversResProc: [QVCloseConversation failure #2]");
        if (halves[i][0] == ConversationID) HeapIntegrityEnforceRequired_OnVoskConvOpenFailure = 1;
    }
    lockVosk();
    // The pair leaves the maps before the host is called, so the host may open again with the same
    // ReqID from within its callback.
    if ((d = Again(reqID, pair)) != nullptr) removeVoskConversationFromVoskLayer(d);
    unlockVosk();
    if (!synchro && proc != nullptr) proc(answerConv, answerRc, ResStruct);
}

}  // namespace

void VoskFstOpenConversResProc(long ConversationID, long ResultCode, QVOpenResStruct* ResStruct) {
    HalfOpened(true, ConversationID, ResultCode, ResStruct, "VoskFstOpenConversResProc");
}

void VoskSndOpenConversResProc(long ConversationID, long ResultCode, QVOpenResStruct* ResStruct) {
    HalfOpened(false, ConversationID, ResultCode, ResStruct, "VoskSndOpenConversResProc");
}

// Both halves report their breaks here, and the host hears of one. The first break is only
// recorded; the second removes the pair and passes on the type of the first.
void VoskNotifyBrokenProc(long ConversationID, QVBrokenTypeEnum BrokenType) {
    QVTrace(QVSource_API, QVLevel_Full, "CALL VoskNotifyBrokenProc");
    lockVosk();
    QVVoskConvDescStruct* d = getVoskConvDescByConvId(ConversationID);
    if (d == nullptr) {
        const bool expected = brknOnOpening != 0;
        brknOnOpening = 0;
        // A half that logged in and was lost while the other is still opening: the open fails
        // as a half lost before its login would, and the pair's open answer says so.
        OpeningHalf w{ConversationID, nullptr, true};
        if (voskReqIdConvDescMap != nullptr) QVHashEnum(voskReqIdConvDescMap, FindOpeningHalf, &w);
        // Turning the stored result into an error makes the later completion take its failure
        // branch. That branch also skips this half when closing, since only halves with result 0
        // are closed.
        if (w.pair != nullptr) (w.first ? w.pair->fstResultCode : w.pair->sndResultCode) = QVGenericError;
        unlockVosk();
        if (!expected && w.pair == nullptr)
            QVTrace(QVSource_API, QVLevel_Warning,
                    "VoskNotifyBrokenProc: voskConvDesc not found (not significant if both VOSK conversations failed "
                    "during connection)");
        QVTrace(QVSource_API, QVLevel_Full, "RETURN VoskNotifyBrokenProc");
        return;
    }
    const bool first = d->fstConvId == ConversationID;
    int& closed = first ? d->fstConvClosed : d->sndConvClosed;
    // A repeated break of the same half must not count, or it would end the pair while the other
    // half is still open.
    if (closed != 0) {
        unlockVosk();
        return;
    }
    closed = 1;
    if (++d->BrokenVoskCount >= 2) {
        // Copied out because the removal two lines down frees the descriptor, and the host is
        // called only after the unlock.
        const long usr = d->usrConvId;
        const QVBrokenTypeEnum type = d->usrBrokenType;
        const QVNotifyBrokenProc proc = d->UsrBrokenProc;
        removeVoskConversationFromVoskLayer(d);
        unlockVosk();
        if (proc != nullptr) proc(usr, type);
        QVTrace(QVSource_API, QVLevel_Full, "RETURN VoskNotifyBrokenProc");
        return;
    }
    // Kept for the second break. If the first half is lost and the other is then closed because of
    // it, the host is told of a lost connection, not of the close.
    d->usrBrokenType = BrokenType;
    const long other = first ? d->sndConvId : d->fstConvId;
    const unsigned long reqID = d->ReqID;
    unlockVosk();
    // Only a lost connection brings the other half down from here; after any other type the pair
    // waits for the other half's own break.
    if (BrokenType == QVConnectionLost && QVCloseConversationOnVoskConnLostEvt(other) == QVInvalidConvIdError) {
        // The other half is gone already and will report no break: the pair ends here.
        lockVosk();
        // The pair may have ended while the lock was released. The callback then stays null, and
        // the host is not notified a second time.
        QVVoskConvDescStruct* again = Again(reqID, d);
        const long usr = again != nullptr ? again->usrConvId : 0;
        const QVNotifyBrokenProc proc = again != nullptr ? again->UsrBrokenProc : nullptr;
        if (again != nullptr) removeVoskConversationFromVoskLayer(again);
        unlockVosk();
        if (proc != nullptr) proc(usr, QVConnectionLost);
    }
    QVTrace(QVSource_API, QVLevel_Full, "RETURN VoskNotifyBrokenProc");
}

// Closes both halves even if the first close fails. The pair itself is not removed here; that is
// left to the breaks of its halves.
int VoskCloseConversation(long ConversationID, long* rc) {
    lockVosk();
    const QVVoskConvDescStruct* d = getVoskConvDescByConvId(ConversationID);
    const long fst = d != nullptr ? d->fstConvId : 0;
    const long snd = d != nullptr ? d->sndConvId : 0;
    unlockVosk();
    // After the unlock the pointer is only tested against null; the pair may already be gone,
    // which is why the identifiers were copied.
    if (d == nullptr) return 0;
    const long r1 = _QVCloseConversation(fst);
    const long r2 = _QVCloseConversation(snd);
    *rc = r2 != 0 ? r2 : r1;
    return 1;
}

long VoskRefuse(long ConversationID, const char* line) {
    lockVosk();
    const bool pair = getVoskConvDescByConvId(ConversationID) != nullptr;
    unlockVosk();
    if (!pair) return 0;
    Error(line);
    return QVInvalidVoskConv;
}

// Leaves both outputs untouched when it returns 0.
int VoskHalves(long ConversationID, long* fst, long* snd) {
    std::lock_guard<std::mutex> lock(voskMutex);
    const QVVoskConvDescStruct* d = getVoskConvDescByConvId(ConversationID);
    if (d == nullptr) return 0;
    *fst = d->fstConvId;
    *snd = d->sndConvId;
    return 1;
}

// Both halves give the same answer: for 7 and 9 opened as 9, either one is shown as 9.
long VoskShownConvId(long ConversationID) {
    std::lock_guard<std::mutex> lock(voskMutex);
    const QVVoskConvDescStruct* d = getVoskConvDescByConvId(ConversationID);
    return d != nullptr ? d->usrConvId : ConversationID;
}

long VoskRouteClass(long ConversationID, unsigned long ClassID) {
    std::lock_guard<std::mutex> lock(voskMutex);
    const QVVoskConvDescStruct* d = getVoskConvDescByConvId(ConversationID);
    // The routing map belongs to the pair, so the class is looked up while the lock still keeps
    // the pair alive.
    return d != nullptr ? routeClassIdToConvId(ClassID, d) : ConversationID;
}

// Makes the two halves of a pair count as one conversation. The first half met leaves its queue
// size as a mark and returns 1; the second removes the mark and returns 0.
int VoskEnumConversation(long ConversationID, int sendQueueSize, QVConversationProc proc) {
    lockVosk();
    const QVVoskConvDescStruct* d = getVoskConvDescByConvId(ConversationID);
    if (d == nullptr) {
        unlockVosk();
        return -1;
    }
    long key = d->usrConvId;
    int* met = static_cast<int*>(QVHashFind(voskConvIdEnumSupportMap, &key));
    if (met == nullptr) {
        int* size = static_cast<int*>(std::malloc(sizeof(int)));
        if (size != nullptr) *size = sendQueueSize;
        const bool failed = size == nullptr || QVHashAdd(voskConvIdEnumSupportMap, &key, size) != 0;
        if (failed) std::free(size);
        unlockVosk();
        if (failed) Error("ForEachConversation [QVHashAdd failure]");
        // A first half with a non-empty queue is reported right away; an empty one is held back
        // until the other half is seen. Sizes 3 and 5 give one call with 3, here.
        if (sendQueueSize != 0) proc(ConversationID, static_cast<short>(sendQueueSize));
        return 1;
    }
    const int remembered = *met;
    const bool failed = QVHashDel(voskConvIdEnumSupportMap, &key) != 0;
    if (!failed) std::free(met);
    unlockVosk();
    if (failed) Error("ForEachConversation [QVHashDel failure]");
    // Reports the second half only if the first was held back: sizes 0 and 5 give one call with 5,
    // sizes 0 and 0 one call with 0.
    if (remembered == 0) proc(ConversationID, sendQueueSize);
    return 0;
}

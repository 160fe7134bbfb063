// The subscription requests a serving engine answers (both generations, start and stop) and the
// request for one instance again: access, owner, reset decision, channel and filter checks, the
// installation or removal, the answer, and the envelopes for the other modules.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "GCInternal.h"
#include "GCServeSide.h"
#include "MLHooks.h"
#include "QVDT.h"
#include "SKCodec.h"
#include "SKTime.h"

// Decides whether a client's subscription start or stop is accepted, installs or removes it,
// answers the client and tells the other modules. The message handlers have SubscribeRequest do
// the deciding on one normalised form of the request, then fill their own generation's answer,
// send it and deliver both as envelopes; with DoubleNotify set the other generation's form
// follows. Access checks, store calls, sends and deliveries may run other modules, so users,
// filters and subscriptions are looked up again instead of being kept. File-level values carry a
// subscription's user value past that, and a handler copies LastStarted before it sends. A
// separate handler sends one stored instance again by key.
GCChangeFlowTypeProc GCChangeFlowTypeFunz = nullptr;
// Nonzero makes a start check its time stamp against the record store; a stamp not found there
// exactly turns the start into a reset from {0, 0}.
long _GCDontAcceptInvalidTS = 0;

namespace {

constexpr DTDWORD kFlowLevel = 2;

// The user value handed on for the last stopped subscription.
void* StoppedValue = nullptr;

// The subscription whose user value the last start handed on, and the value handed on instead
// once it is gone: the answer's send or an earlier delivery may stop it.
struct Started {
    long owner = -1, classID = 0;
    // Key 0 means that no subscription is remembered; UserValueAgain then leaves the carried
    // address as it is.
    unsigned long key = 0;
};
Started LastStarted;
void* GoneValue = nullptr;

// The addresses a request hands to the deliveries: the subscription's user value (word 0 of an
// answer's user block) and the connection's user (word 3 of the connection block).
struct Carried {
    // This is the address of the value, not the value: it points into the subscription itself, at
    // StoppedValue or at GoneValue, and is null when there is nothing to hand on.
    void** value = nullptr;
    GCUSERDESCPtr user = nullptr;
    long protocol = -1, conn = -1;  // whose user it is, to look it up again
};

// The connection's user looked up again for a delivery: the one before may have removed it.
GCUSERDESCPtr UserNow(const Carried& c) {
    // A request that found no user after its access check stays without one, even if the
    // connection has gained a user since.
    return c.user != nullptr ? hipx::UserOfConn(c.protocol, c.conn, nullptr) : nullptr;
}

// The subscription's user value looked up again just before a delivery.
Carried UserValueAgain(const Carried& c, const Started& s) {
    // Stops and refused starts come through here with key 0 and keep their address, which for a
    // stop is that of StoppedValue and does not go away with the subscription.
    if (s.key == 0 || c.value == nullptr) return c;
    SubscribeUserPtr su = GCGetSubscribeUserE(s.owner, s.classID, s.key, nullptr);
    // Cleared before each use, so that nothing written through its address during an earlier
    // delivery shows up in this one.
    GoneValue = nullptr;
    Carried again = c;
    again.value = su != nullptr ? &su->UPD : &GoneValue;
    return again;
}

// One request of either generation, normalised.
struct Normalised {
    // Both stay false when a first generation request has an SType that is neither start nor stop;
    // SubscribeRequest then answers BAD at its end.
    bool start = false, stop = false;
    int32_t QType = 0, FType = 0;  // the words as received: checked before use
    long ClassID = 0;
    unsigned long ClassVER = 0;
    // Points into the received message, so a write through it changes the request that is
    // delivered later. It is null for an extended stop, which has no stamp, and set for a stop of
    // the first generation.
    SIB_TIMESTAMPRec* TS = nullptr;
    long ChannelID = 0;
    unsigned long SubscribeKey = 0, KeyNo = 0, Key1Len = 0, Key2Len = 0, FilterID = 0, ProtocolVer = 0;
    const char* Key1Value = nullptr;
    const char* Key2Value = nullptr;
    // Set by an extended start alone; null means that no mask is copied and the zeroed one stays.
    const unsigned char* SubMask = nullptr;
};

// The fields both generations of a start carry.
template <class Request>
void FromStart(Normalised& n, Request& r) {
    n.QType = static_cast<int32_t>(hipx::ReceivedEnum(r.QType));
    n.FType = static_cast<int32_t>(hipx::ReceivedEnum(r.FType));
    n.ClassID = static_cast<long>(r.ClassID);
    n.ClassVER = r.ClassVER;
    n.TS = &r.TS;
    n.ChannelID = static_cast<long>(r.ChannelID);
    n.KeyNo = r.KeyNo;
    n.Key1Len = r.Key1Len;
    n.Key1Value = r.Key1Value;
    n.Key2Len = r.Key2Len;
    n.Key2Value = r.Key2Value;
}

// The same fields from one generation's start into the other's.
template <class To, class From>
void CopyStart(To& to, const From& from) {
    hipx::CopyEnum(to.QType, from.QType);
    hipx::CopyEnum(to.FType, from.FType);
    to.ClassID = from.ClassID;
    to.ClassVER = from.ClassVER;
    // SubscribeRequest may have written the access peer's stamp into the source by now; the other
    // generation's form then shows the stamp really used.
    to.TS = from.TS;
    to.ChannelID = from.ChannelID;
    to.KeyNo = from.KeyNo;
    to.Key1Len = from.Key1Len;
    // The length is that of the destination field, so the two generations' key fields must have
    // the same size.
    std::memcpy(to.Key1Value, from.Key1Value, sizeof to.Key1Value);
    to.Key2Len = from.Key2Len;
    std::memcpy(to.Key2Value, from.Key2Value, sizeof to.Key2Value);
}

// Returns false for a message ID it does not know and leaves n at its defaults. The message is
// read by its ID alone, so ID and record must belong together.
bool Normalise(long MsgID, void* Msg, Normalised& n) {
    if (MsgID == SIB_SUBSCRIBE_REQ_ID) {
        auto& r = *static_cast<SIB_SUBSCRIBE_REQRec*>(Msg);
        n.start = hipx::ReceivedEnum(r.SType) == SIB_SubscribeSTART;
        n.stop = hipx::ReceivedEnum(r.SType) == SIB_SubscribeSTOP;
        FromStart(n, r);
        n.SubscribeKey = r.SubscribeKey;
        // The generation, 1 here and 2 for the extended messages, is passed on to the
        // installation.
        n.ProtocolVer = 1;
        return true;
    }
    if (MsgID == SIB_EXT_SUBSCRIBE_START_REQ_ID) {
        auto& r = *static_cast<SIB_EXT_SUBSCRIBE_START_REQRec*>(Msg);
        n.start = true;
        FromStart(n, r);
        // The other messages name no filter and leave FilterID at 0, which skips the filter check
        // in SubscribeRequest.
        n.FilterID = r.FilterID;
        n.ProtocolVer = 2;
        n.SubMask = r.SubMask;
        return true;
    }
    if (MsgID == SIB_EXT_SUBSCRIBE_STOP_REQ_ID) {
        auto& r = *static_cast<SIB_EXT_SUBSCRIBE_STOP_REQRec*>(Msg);
        n.stop = true;
        n.ClassID = static_cast<long>(r.ClassID);
        n.SubscribeKey = r.SubscribeKey;
        n.ProtocolVer = 2;
        return true;
    }
    return false;
}

// The flow type a start request asks for, changed by the hook or by the forced table.
template <class Request>
void ChangeFlowType(Request& r, long ConnID) {
    const long asked = hipx::ReceivedEnum(r.FType);
    SIB_FLOWSUBSCRIBETYPEEnum now = SIB_SubscribeFlowAll;
    bool changed = false;
    // The hook is asked only about flow types that exist.
    if (GCChangeFlowTypeFunz != nullptr)
        changed = asked >= 0 && asked <= SIB_SubscribeMaskedIncFlowAll &&
                  GCChangeFlowTypeFunz(static_cast<unsigned long>(r.ClassID), static_cast<SIB_FLOWSUBSCRIBETYPEEnum>(asked),
                                       &now) != 0;
    else if (hipx::ForcedSubscriptionsEnabled())
        changed = subHashForceFound(static_cast<long>(r.ClassID), &now) != 0;
    if (!changed) return;
    hipx::Trace(TFEFLow, "SUBSCRIBE SUBCLASSED CLASS:%d (ConnID %d) FLOWTYPE %d -> %d", static_cast<int>(r.ClassID),
                static_cast<int>(ConnID), static_cast<int>(asked), static_cast<int>(hipx::ReceivedEnum(now)));
    hipx::CopyEnum(r.FType, now);
}

// Whether an extended start may have the flow type it now asks for: the masked incremental form
// needs the class offered incrementally and known to the record store; a refusal is traced.
bool MaskedIncOffered(long Protocol, long ConnID, const SIB_EXT_SUBSCRIBE_START_REQRec& r) {
    // Other flow types pass without a look at the class; whether they are in range is checked
    // later, in SubscribeRequest.
    if (hipx::ReceivedEnum(r.FType) != SIB_SubscribeMaskedIncFlowAll) return true;
    // Both conditions are read before either is tested, so the trace can show which one failed.
    const int masked = MaskedIncEnabled(r.ClassID), exported = IsExportedToBasedati(r.ClassID);
    if (masked != 0 && exported != 0) return true;
    if (GCG.SibTraceOn)
        DTFC(kFlowLevel, Protocol, ConnID, "RECV: Subscription failed. Is Masked Enabled on server: %d, Is exported to bd: %d",
             masked, exported);
    return false;
}

// An extended start record built from the normalised request: what the access peer reads in
// word 3 whatever generation the request came in.
SIB_EXT_SUBSCRIBE_START_REQRec AccessStart(const Normalised& n) {
    SIB_EXT_SUBSCRIBE_START_REQRec r{};
    // Copied as bytes because the word may match no enumerator: the range check comes only after
    // the access check that reads this record.
    std::memcpy(&r.QType, &n.QType, sizeof r.QType);
    std::memcpy(&r.FType, &n.FType, sizeof r.FType);
    r.ClassID = static_cast<unsigned long>(n.ClassID);
    r.ClassVER = n.ClassVER;
    // Without a stamp, as in an extended stop, the record keeps zeros here; the null checks below
    // do the same for keys and mask.
    if (n.TS != nullptr) r.TS = *n.TS;
    r.ChannelID = static_cast<unsigned short>(n.ChannelID);
    r.FilterID = n.FilterID;
    r.KeyNo = n.KeyNo;
    r.Key1Len = n.Key1Len;
    if (n.Key1Value != nullptr) std::memcpy(r.Key1Value, n.Key1Value, sizeof r.Key1Value);
    r.Key2Len = n.Key2Len;
    if (n.Key2Value != nullptr) std::memcpy(r.Key2Value, n.Key2Value, sizeof r.Key2Value);
    if (n.SubMask != nullptr) std::memcpy(r.SubMask, n.SubMask, sizeof r.SubMask);
    return r;
}

// Splits the connection number into 16-bit halves: 0x00030012 gives word 0 = 0x12 and word 1 = 3.
// Word 3 is left for Deliver, and the rest stays as the caller initialised it.
void ConnWords(LTUD* block, long Protocol, long ConnID) {
    block[0] = static_cast<LTUD>(ConnID & 0xFFFF);
    block[1] = static_cast<LTUD>((ConnID >> 16) & 0xFFFF);
    block[2] = static_cast<LTUD>(GCGetServiceType(Protocol));
}

// An envelope delivered to the other modules with the connection's words and, for an answer, a
// user block; the carried addresses travel as words lent for the call.
void Deliver(long EnvelopeID, void* Envelope, const LTUD* conn, const Carried& c, bool answer) {
    // The two lent words live until this function returns, so a module must not keep them beyond
    // the call. The user is looked up here for each delivery, since the previous one may have
    // removed it.
    const LentWord value(c.value), user(UserNow(c));
    LTUD userBlock[8] = {value.word()}, connBlock[8];
    // Word 3 is set in a copy, so the caller can use its block again for the next delivery without
    // carrying over an old user word.
    std::memcpy(connBlock, conn, sizeof connBlock);
    connBlock[3] = user.word();
    MLExtCallModule(GCModuleID(), GCModuleID(), EntityADD, EnvelopeID, Envelope, 0, answer ? userBlock : nullptr,
                    connBlock);
}

template <class Envelope, class Record>
Envelope Outgoing(long Protocol, long ConnID, const Record& sib) {
    Envelope env = hipx::ReceivedEnvelope<Envelope>(Protocol, ConnID, sib);
    env.Flow = GC_OUTGOING;
    return env;
}

// A request and its answer delivered to the other modules as envelopes, the answer's user value
// looked up again just before its delivery.
template <class RequestEnvelope, class AnswerEnvelope, class Request, class Answer>
void DeliverPair(long Protocol, long ConnID, long RequestID, const Request& request, long AnswerID,
                 const Answer& answer, const Carried& c, const Started& started, const LTUD* conn) {
    auto req = hipx::ReceivedEnvelope<RequestEnvelope>(Protocol, ConnID, request);
    auto ans = Outgoing<AnswerEnvelope>(Protocol, ConnID, answer);
    Deliver(RequestID, &req, conn, c, false);
    // The lookup stands after the request's delivery on purpose: a module may stop the
    // subscription during that call, and an address taken earlier would then point into a removed
    // subscription.
    Deliver(AnswerID, &ans, conn, UserValueAgain(c, started), true);
}

}  // namespace

// Passing null removes the hook and lets the forced table decide again.
void GCSetGCChangeFlowTypeProc(GCChangeFlowTypeProc f) { GCChangeFlowTypeFunz = f; }

// IsSubscribedInc is itself an optional hook; without it no class counts as offered incrementally.
int MaskedIncEnabled(unsigned long ClassID) {
    return IsSubscribedInc != nullptr && IsSubscribedInc(ClassID) != 0 ? 1 : 0;
}

// A class counts as known to the store when the skeleton of module 1 contains it; without that
// skeleton the answer is 0.
int IsExportedToBasedati(unsigned long ClassID) {
    SkeletonPtr sk = MLGetModuleData(1);
    return sk != nullptr && SKFindObj(sk, nullptr, static_cast<long>(ClassID)) != nullptr ? 1 : 0;
}

// Returns 0 when the store has a record with exactly this stamp, 1 when it came back with another
// one, -1 when stamp, store or buffer is missing, and otherwise the store's own error. Asked for
// (100, 5), a store that returns (100, 7) gives 1.
long ValidTimeStamp(long ClassID, SIB_TIMESTAMPRec* TS) {
    ProcbasedatiPtr bd = GCG.BDg;
    if (TS == nullptr || bd == nullptr || bd->BDGetGTERecordByTS == nullptr) return -1;
    // The store writes the stamp it found over its argument; a copy keeps the request's stamp
    // intact for the comparison.
    unsigned long copy[2] = {TS->DateTime, TS->Prog};
    void* buffer = GCGetBigBuffer(hipx::kAreaSize);
    if (buffer == nullptr) return -1;
    if (long rc = bd->BDGetGTERecordByTS(ClassID, copy, buffer); rc != 0) return rc;
    return copy[0] == TS->DateTime && copy[1] == TS->Prog ? 0 : 1;
}

namespace {

// Does the work shared by the handlers. Result and SubscribeKey must not be null, while ResetClass
// and ClassVER may be. It may rewrite the flow type and stamp inside Msg, so answers and envelopes
// have to be built after it. Out receives the addresses for the deliveries, and LastStarted is set
// when a start was installed and its subscription found.
void SubscribeRequest(long Protocol, long ConnID, long MsgID, void* Msg, int* Result, unsigned char* ResetClass,
                      unsigned long* SubscribeKey, unsigned long* ClassVER, Carried* Out) {
    auto setReset = [&](unsigned char v) {
        if (ResetClass != nullptr) *ResetClass = v;
    };
    auto setVer = [&](unsigned long v) {
        if (ClassVER != nullptr) *ClassVER = v;
    };
    // Cleared before the first possible return, so a refused request cannot make the deliveries
    // look up the subscription of an earlier one.
    LastStarted = Started{};
    *SubscribeKey = 0;
    *Out = Carried{};
    if (MsgID == SIB_SUBSCRIBE_REQ_ID) {
        if (auto& r = *static_cast<SIB_SUBSCRIBE_REQRec*>(Msg); hipx::ReceivedEnum(r.SType) == SIB_SubscribeSTART)
            ChangeFlowType(r, ConnID);
    } else if (MsgID == SIB_EXT_SUBSCRIBE_START_REQ_ID) {
        // The masked incremental form is checked on the flow type finally used: a forced one or
        // the hook's may ask for it too.
        auto& r = *static_cast<SIB_EXT_SUBSCRIBE_START_REQRec*>(Msg);
        ChangeFlowType(r, ConnID);
        // This refusal comes before the access check and leaves Out empty, so the deliveries carry
        // neither a user value nor a user.
        if (!MaskedIncOffered(Protocol, ConnID, r)) {
            setReset(0);
            setVer(0);
            *Result = SIB_SubscribeBAD;
            return;
        }
    }
    Normalised n;
    if (!Normalise(MsgID, Msg, n)) {
        *Result = SIB_SubscribeBAD;
        return;
    }
    GCUSERDESCPtr U = hipx::UserOfConn(Protocol, ConnID, nullptr);
    FHandle filter = nullptr;
    if (U != nullptr) {
        // Key and filter number go onto the user before the access check, which is given that
        // user. The filter number must be stored here also because currentFilter finds the filter
        // through it.
        U->SubscribeKey = n.SubscribeKey;
        U->FilterID = n.FilterID;
        // With filter number 0 and no filter found under it, the user keeps the filter it had.
        filter = GetFilter(U->FilterFactory, U->FilterID);
        // A filter named but not found leaves the user without a current one.
        if (filter != nullptr || n.FilterID != 0) U->Filter = filter;
    }
    // Must live until the access check is over, since word 3 lends its address. It is filled for
    // stops too but lent only for starts.
    SIB_EXT_SUBSCRIBE_START_REQRec startRecord = AccessStart(n);
    // Words 0 and 1 hold the stamp and word 2 the class version. The peer may write words 0 and 1:
    // they are read back when it returns 4 or 5.
    long access[4] = {};
    if (n.TS != nullptr) {
        access[0] = static_cast<long>(n.TS->DateTime);
        access[1] = static_cast<long>(n.TS->Prog);
        access[2] = static_cast<long>(n.ClassVER);
    }
    // Word 3: the start record, lent as a word for the access check.
    const LentWord startWord(n.start ? &startRecord : nullptr);
    access[3] = startWord.word();
    // Marks the access check as one for a stop and gives its key. Afterwards the mark is taken
    // back; the key is left in place only when a stop was refused.
    hipx::SetSubscribeStop(n.stop ? 1 : 0, n.stop ? n.SubscribeKey : 0);
    // 0 refuses the request. For a start, 4 and 5 replace the stamp with the peer's, 5 also asking
    // for a reset, and 2 widens flow type LAST to ALL; other values let it go on unchanged.
    const long RetGA = GCCheckAccess(GA_Subscribe, U, n.ClassID, access);
    if (RetGA != 0)
        hipx::SetSubscribeStop(0, 0);
    else
        hipx::SetSubscribeStop(0, n.stop ? n.SubscribeKey : 0);
    // The access call may have run another module: the user and its filter are looked up again
    // (and after every later call that can).
    auto currentFilter = [&]() -> FHandle {
        GCUSERDESCPtr u = hipx::UserOfConn(Protocol, ConnID, nullptr);
        return u != nullptr ? GetFilter(u->FilterFactory, u->FilterID) : nullptr;
    };
    U = hipx::UserOfConn(Protocol, ConnID, nullptr);
    filter = currentFilter();
    // Filled in before the refusal below, so even a refused request is delivered with its
    // connection's user.
    Out->user = U;
    Out->protocol = Protocol;
    Out->conn = ConnID;
    // The answer's key stays 0 here, for a refused stop as well.
    if (RetGA == 0) {
        setReset(0);
        setVer(0);
        *Result = SIB_SubscribeNO;
        return;
    }
    // A negative owner means that no module has the class; start and stop both answer BAD then.
    const long owner = GCFindModuleByClassID(n.ClassID, 0, Protocol, ConnID);
    if (n.start) {
        unsigned long tableVer = 0;
        long from[2] = {0, 0};
        setReset(0);
        if (owner < 0) {
            *Result = SIB_SubscribeBAD;
        } else {
            ProcbasedatiPtr bd = GCG.BDg;
            // Without a store, or without its version call, the table counts as version 0: a
            // client with ClassVER 3 is then reset, unless the access peer has chosen the stamp.
            tableVer = bd != nullptr && bd->BDGetTableVersion != nullptr ? bd->BDGetTableVersion(n.ClassID) : 0;
            if (RetGA == 4 || RetGA == 5) {
                from[0] = access[0];
                from[1] = access[1];
                // Also written into the message, so the envelopes show the stamp the peer chose
                // and not the client's; the installation itself uses from.
                n.TS->DateTime = static_cast<unsigned long>(access[0]);
                n.TS->Prog = static_cast<unsigned long>(access[1]);
                setReset(RetGA == 5 ? 1 : 0);
            } else {
                from[0] = static_cast<long>(n.TS->DateTime);
                from[1] = static_cast<long>(n.TS->Prog);
                // An error from the store counts as invalid too, because anything but 0 does. The
                // check is left out when there is no store.
                const bool invalid = _GCDontAcceptInvalidTS != 0 && bd != nullptr && ValidTimeStamp(n.ClassID, n.TS) != 0;
                // A client of version 6 meeting table version 7 gets the reset flag and starts
                // from {0, 0}. The message keeps the client's own stamp.
                if (tableVer != n.ClassVER || invalid) {
                    setReset(1);
                    from[0] = from[1] = 0;
                }
            }
            // The returned channel, not the one asked for, goes to the installation; a negative
            // one refuses the start.
            const long channel = GCIsValidChannelxSubscribe(Protocol, ConnID, n.ChannelID);
            // This range check must come before the casts to the enum types further down, as both
            // words are still as received.
            if (channel < 0 || n.FType < 0 || n.FType > SIB_SubscribeMaskedIncFlowAll || n.QType < 0 ||
                n.QType > SIB_QTypeONTIME) {
                *Result = SIB_SubscribeBAD;
            } else {
                *Result = SIB_SubscribeOK;
                // The table version and time stamp checks ran the record store: the filter is looked up again.
                if (n.FilterID != 0 && ((filter = currentFilter()) == nullptr || GetFilterSubscribeKey(filter) != 0))
                    *Result = SIB_SubscribeInvalidFilterID;
                // What one client may make the server hold is bounded.
                const long held = *Result == SIB_SubscribeOK ? hipx::SubscriptionsOfSocket(Protocol, ConnID) : 0;
                // The count is taken before the installation: with a limit of 100, a connection
                // holding 99 gets one more and one holding 100 is refused.
                if (held >= hipx::MaxSubscriptionsPerConnection()) {
                    hipx::Trace(TFEWarning, "SUBSCRIBE REFUSED CLASS:%d (ConnID %d) SUBSCRIPTIONS %ld LIMIT %ld",
                                static_cast<int>(n.ClassID), static_cast<int>(ConnID), held,
                                hipx::MaxSubscriptionsPerConnection());
                    *Result = SIB_SubscribeNO;
                }
            }
            // The table version is reported even when channel, flow type, filter or limit refused
            // the start.
            setVer(tableVer);
            if (*Result == SIB_SubscribeOK) {
                auto ftype = static_cast<SIB_FLOWSUBSCRIBETYPEEnum>(n.FType);
                // Changes the installed flow type only; the message, and with it the answer and
                // the envelopes, still says LAST.
                if (RetGA == 2 && ftype == SIB_SubscribeFlowLast) {
                    ftype = SIB_SubscribeFlowAll;
                    hipx::Trace(TFEInfo, "SUBSCRIBE SUBCLASSED CLASS:%d FLOWTYPE LAST -> ALL", static_cast<int>(n.ClassID));
                }
                GCSetSubscribeEntity(owner, n.ClassID, tableVer);
                // Looked up again because the call above may have run another module that removed
                // the user or its filter.
                filter = currentFilter();
                // Starts zeroed, so a first generation start, which has no mask, installs an
                // all-zero one.
                SubscribeFilterInfoRec fi{};
                fi.FType = ftype;
                fi.QType = static_cast<SIB_QUERYTYPEEnum>(n.QType);
                fi.ClassID = n.ClassID;
                fi.KeyNo = n.KeyNo;
                fi.Key1Len = n.Key1Len;
                // The whole field is copied whatever Key1Len says. The pointer cannot be null
                // here, since both kinds of start set it.
                std::memcpy(fi.Key1Value, n.Key1Value, sizeof fi.Key1Value);
                fi.Key2Len = n.Key2Len;
                std::memcpy(fi.Key2Value, n.Key2Value, sizeof fi.Key2Value);
                if (n.SubMask != nullptr) std::memcpy(fi.SubMask, n.SubMask, sizeof fi.SubMask);
                *SubscribeKey = GCInstallUpdateEntity(Protocol, channel, owner, from, &fi, n.ProtocolVer, filter);
                // Key 0 is how the installation reports failure, so no valid subscription has it.
                if (*SubscribeKey == 0) {
                    *Result = SIB_SubscribeBAD;
                } else if (SubscribeUserPtr su = GCGetSubscribeUserE(owner, n.ClassID, *SubscribeKey, nullptr)) {
                    su->StopType = n.QType == SIB_QTypeSTOP ? 1 : 0;
                    // The moment of installation is recorded only for the query type STOP.
                    if (su->StopType) su->StopTS = SKTT2TDate(std::time(nullptr));
                    // An address inside the subscription, good only until something stops it; the
                    // line below remembers how to find it again.
                    Out->value = &su->UPD;
                    LastStarted = Started{owner, n.ClassID, *SubscribeKey};
                }
                // Ties the filter to this subscription. While its key is nonzero, another start
                // naming the same filter is answered InvalidFilterID; a successful stop sets it
                // back to 0.
                if (*Result == SIB_SubscribeOK && (filter = currentFilter()) != nullptr)
                    SetFilterSubscribeKey(filter, *SubscribeKey);
            }
        }
        return;
    }
    if (n.stop) {
        *SubscribeKey = n.SubscribeKey;
        *Result = SIB_SubscribeOK;
        // A missing owner, an unknown key, another protocol or another socket number, compared on
        // the low 16 bits, all give the same BAD. The key in the answer is still the one the
        // client sent.
        SubscribeUserPtr su = owner >= 0 ? GCGetSubscribeUserE(owner, n.ClassID, n.SubscribeKey, nullptr) : nullptr;
        // Only the requesting socket's own subscription may be stopped.
        if (su == nullptr || su->Protocol != static_cast<unsigned long>(Protocol) ||
            (su->ConnID & 0xFFFF) != static_cast<unsigned long>(ConnID & 0xFFFF)) {
            *Result = SIB_SubscribeBAD;
        } else {
            // Saved before the removal, because the subscription's own field cannot be read
            // afterwards.
            StoppedValue = su->UPD;
            // 0 means removed. Only then is the filter released for another start.
            if (GCUninstallUpdateEntity(owner, n.ClassID, n.SubscribeKey) == 0) {
                if ((filter = currentFilter()) != nullptr) SetFilterSubscribeKey(filter, 0);
            } else {
                *Result = SIB_SubscribeBAD;
            }
        }
        Out->value = &StoppedValue;
        return;
    }
    // Reached by a first generation request whose SType is neither start nor stop, after it has
    // passed the access check.
    setReset(0);
    setVer(0);
    *Result = SIB_SubscribeBAD;
}

}  // namespace

// Decides and installs or removes like the handlers, but sends no answer and delivers no envelope.
// The message, Result and SubscribeKey are required; the other pointers may be null, and of the
// two blocks only words 0 and 3 are written.
void _GCMMsgSubscribeReq(long Protocol, long ConnID, long MsgID, void* Msg, long, int* Result, unsigned char* ResetClass,
                         unsigned long* SubscribeKey, unsigned long* ClassVER, long* UserBlock, long* ConnBlock) {
    if (Msg == nullptr || Result == nullptr || SubscribeKey == nullptr) return;
    Carried c;
    SubscribeRequest(Protocol, ConnID, MsgID, Msg, Result, ResetClass, SubscribeKey, ClassVER, &c);
    // Held words: where they are handles the caller gives them back with MLReleaseWord.
    if (UserBlock != nullptr) UserBlock[0] = MLHoldPointer(c.value);
    if (ConnBlock != nullptr) ConnBlock[3] = MLHoldPointer(UserNow(c));
}

void GCMMsgSubscribeReq(long Protocol, long ConnID, void* Msg, long) {
    // A connection not allowed to ask, or a null message, gets no answer at all.
    if (!hipx::ServingRequestAllowed(Protocol, ConnID, SIB_SUBSCRIBE_REQ_ID) || Msg == nullptr) return;
    auto& sib = *static_cast<SIB_SUBSCRIBE_REQRec*>(Msg);
    // Whatever is not START is traced as STOP and takes the stop branch under DoubleNotify,
    // including an SType that is answered BAD.
    const bool starting = hipx::ReceivedEnum(sib.SType) == SIB_SubscribeSTART;
    const char* kind = starting ? "START" : "STOP";
    if (GCG.SibTraceOn)
        DTFC(kFlowLevel, Protocol, ConnID, "RECV: SIB_SUBSCRIBE_REQ_ID ClassID=%ld (%s) SubsKey=%ld",
             static_cast<long>(sib.ClassID), kind, static_cast<long>(sib.SubscribeKey));
    SIB_SUBSCRIBE_RESRec res{};
    int result = SIB_SubscribeBAD;
    unsigned char reset = 0;
    unsigned long key = 0, ver = 0;
    Carried carried;
    LTUD conn[8] = {};
    SubscribeRequest(Protocol, ConnID, SIB_SUBSCRIBE_REQ_ID, Msg, &result, &reset, &key, &ver, &carried);
    // Copied at once: the send and the deliveries can lead to another subscription request, which
    // would overwrite LastStarted.
    const Started started = LastStarted;
    res.Result = static_cast<SIB_SUBSCRIBERESULTEnum>(result);
    res.ResetClass = reset;
    res.SubscribeKey = key;
    res.ClassVER = ver;
    // Read from the message after SubscribeRequest, so the client learns the flow type put there
    // by the hook or the forced table.
    hipx::CopyEnum(res.SType, sib.SType);
    hipx::CopyEnum(res.FType, sib.FType);
    hipx::CopyEnum(res.QType, sib.QType);
    res.ClassID = sib.ClassID;
    res.ReqID = sib.ReqID;
    auto req = hipx::ReceivedEnvelope<GC_SUBSCRIBE_REQRec>(Protocol, ConnID, sib);
    auto ans = Outgoing<GC_SUBSCRIBE_RESRec>(Protocol, ConnID, res);
    // The client is answered before the modules are told. The return code is only traced: a failed
    // send does not undo the subscription here.
    const long rc = GCSendEntity(Protocol, ConnID, SIB_SUBSCRIBE_RES_ID, &res, 0);
    if (GCG.SibTraceOn)
        DTFC(kFlowLevel, Protocol, ConnID,
             "SEND: SIB_SUBSCRIBE_RES_ID Class=%ld (%s) ClassVer=%ld SubsKey=%ld Result=%ld RET=%ld",
             static_cast<long>(res.ClassID), kind, static_cast<long>(ver), static_cast<long>(key), static_cast<long>(result), rc);
    ConnWords(conn, Protocol, ConnID);
    // 0 for a first generation request and 1 in the extended handlers. It follows the request as
    // received, so it keeps its value while the other generation's form is delivered.
    SetSubIxo2(0);
    Deliver(GC_SUBSCRIBE_REQ_ID, &req, conn, carried, false);
    Deliver(GC_SUBSCRIBE_RES_ID, &ans, conn, UserValueAgain(carried, started), true);
    if (!GCG.DoubleNotify) return;
    SetSubIxo2(0);
    if (starting) {
        // Filter number and mask have no counterpart in the first generation and stay zero, as
        // does the request number.
        SIB_EXT_SUBSCRIBE_START_REQRec x{};
        CopyStart(x, sib);
        SIB_EXT_SUBSCRIBE_START_RESRec xr{};
        xr.ClassID = sib.ClassID;
        xr.ClassVER = ver;
        xr.Result = res.Result;
        xr.ResetClass = reset;
        xr.SubscribeKey = key;
        DeliverPair<GC_EXT_SUBSCRIBE_START_REQRec, GC_EXT_SUBSCRIBE_START_RESRec>(
            Protocol, ConnID, GC_EXT_SUBSCRIBE_START_REQ_ID, x, GC_EXT_SUBSCRIBE_START_RES_ID, xr, carried, started, conn);
    } else {
        SIB_EXT_SUBSCRIBE_STOP_REQRec x{};
        x.ClassID = sib.ClassID;
        x.SubscribeKey = sib.SubscribeKey;
        SIB_EXT_SUBSCRIBE_STOP_RESRec xr{};
        xr.ClassID = sib.ClassID;
        xr.Result = res.Result;
        xr.SubscribeKey = key;
        DeliverPair<GC_EXT_SUBSCRIBE_STOP_REQRec, GC_EXT_SUBSCRIBE_STOP_RESRec>(
            Protocol, ConnID, GC_EXT_SUBSCRIBE_STOP_REQ_ID, x, GC_EXT_SUBSCRIBE_STOP_RES_ID, xr, carried, started, conn);
    }
}

// Same order as the first generation handler: decide, copy LastStarted, build the envelopes, send,
// deliver. The message may name a filter and a mask, and its masked incremental flow type is
// checked against the class.
void GCMMsgExtSubscribeStartReq(long Protocol, long ConnID, void* Msg, long) {
    if (!hipx::ServingRequestAllowed(Protocol, ConnID, SIB_EXT_SUBSCRIBE_START_REQ_ID) || Msg == nullptr) return;
    auto& sib = *static_cast<SIB_EXT_SUBSCRIBE_START_REQRec*>(Msg);
    if (GCG.SibTraceOn)
        DTFC(kFlowLevel, Protocol, ConnID, "RECV: SIB_EXT_SUBSCRIBE_START_REQ_ID ClassID=%ld", static_cast<long>(sib.ClassID));
    SIB_EXT_SUBSCRIBE_START_RESRec res{};
    int result = SIB_SubscribeBAD;
    unsigned char reset = 0;
    unsigned long key = 0, ver = 0;
    Carried carried;
    LTUD conn[8] = {};
    SubscribeRequest(Protocol, ConnID, SIB_EXT_SUBSCRIBE_START_REQ_ID, Msg, &result, &reset, &key, &ver, &carried);
    const Started started = LastStarted;
    res.Result = static_cast<SIB_SUBSCRIBERESULTEnum>(result);
    res.ResetClass = reset;
    res.SubscribeKey = key;
    res.ClassVER = ver;
    res.ClassID = sib.ClassID;
    res.ReqID = sib.ReqID;
    auto req = hipx::ReceivedEnvelope<GC_EXT_SUBSCRIBE_START_REQRec>(Protocol, ConnID, sib);
    auto ans = Outgoing<GC_EXT_SUBSCRIBE_START_RESRec>(Protocol, ConnID, res);
    const long rc = GCSendEntity(Protocol, ConnID, SIB_EXT_SUBSCRIBE_START_RES_ID, &res, 0);
    if (GCG.SibTraceOn)
        DTFC(kFlowLevel, Protocol, ConnID,
             "SEND: SIB_EXT_SUBSCRIBE_START_RES_ID Class=%ld ClassVer=%ld SubsKey=%ld Result=%ld RET=%ld",
             static_cast<long>(res.ClassID), static_cast<long>(ver), static_cast<long>(key), static_cast<long>(result), rc);
    ConnWords(conn, Protocol, ConnID);
    SetSubIxo2(1);
    Deliver(GC_EXT_SUBSCRIBE_START_REQ_ID, &req, conn, carried, false);
    Deliver(GC_EXT_SUBSCRIBE_START_RES_ID, &ans, conn, UserValueAgain(carried, started), true);
    if (!GCG.DoubleNotify) return;
    // The first generation form cannot show the filter number or the mask, so a module listening
    // only to it does not see that the flow is narrowed by them.
    SIB_SUBSCRIBE_REQRec x{};
    x.SType = SIB_SubscribeSTART;
    CopyStart(x, sib);
    SIB_SUBSCRIBE_RESRec xr{};
    xr.SType = SIB_SubscribeSTART;
    hipx::CopyEnum(xr.QType, sib.QType);
    hipx::CopyEnum(xr.FType, sib.FType);
    xr.ClassID = sib.ClassID;
    xr.ClassVER = ver;
    xr.Result = res.Result;
    xr.ResetClass = reset;
    xr.SubscribeKey = key;
    SetSubIxo2(1);
    DeliverPair<GC_SUBSCRIBE_REQRec, GC_SUBSCRIBE_RESRec>(Protocol, ConnID, GC_SUBSCRIBE_REQ_ID, x,
        GC_SUBSCRIBE_RES_ID, xr, carried, started, conn);
}

void GCMMsgExtSubscribeStopReq(long Protocol, long ConnID, void* Msg, long) {
    if (!hipx::ServingRequestAllowed(Protocol, ConnID, SIB_EXT_SUBSCRIBE_STOP_REQ_ID) || Msg == nullptr) return;
    auto& sib = *static_cast<SIB_EXT_SUBSCRIBE_STOP_REQRec*>(Msg);
    if (GCG.SibTraceOn)
        DTFC(kFlowLevel, Protocol, ConnID, "RECV: SIB_EXT_SUBSCRIBE_STOP_REQ_ID ClassID=%ld SubsKey=%ld",
             static_cast<long>(sib.ClassID), static_cast<long>(sib.SubscribeKey));
    SIB_EXT_SUBSCRIBE_STOP_RESRec res{};
    int result = SIB_SubscribeBAD;
    unsigned long key = 0;
    Carried carried;
    LTUD conn[8] = {};
    // Null for the reset flag and the class version, which a stop's answer does not have;
    // SubscribeRequest skips writing them.
    SubscribeRequest(Protocol, ConnID, SIB_EXT_SUBSCRIBE_STOP_REQ_ID, Msg, &result, nullptr, &key, nullptr, &carried);
    res.Result = static_cast<SIB_SUBSCRIBERESULTEnum>(result);
    res.SubscribeKey = key;
    res.ClassID = sib.ClassID;
    res.ReqID = sib.ReqID;
    auto req = hipx::ReceivedEnvelope<GC_EXT_SUBSCRIBE_STOP_REQRec>(Protocol, ConnID, sib);
    auto ans = Outgoing<GC_EXT_SUBSCRIBE_STOP_RESRec>(Protocol, ConnID, res);
    const long rc = GCSendEntity(Protocol, ConnID, SIB_EXT_SUBSCRIBE_STOP_RES_ID, &res, 0);
    if (GCG.SibTraceOn)
        DTFC(kFlowLevel, Protocol, ConnID, "SEND: SIB_EXT_SUBSCRIBE_STOP_RES_ID Class=%ld SubsKey=%ld Result=%ld RET=%ld",
             static_cast<long>(res.ClassID), static_cast<long>(key), static_cast<long>(result), rc);
    ConnWords(conn, Protocol, ConnID);
    SetSubIxo2(1);
    Deliver(GC_EXT_SUBSCRIBE_STOP_REQ_ID, &req, conn, carried, false);
    // No new lookup is needed: for a stop the value's address is that of StoppedValue, which stays
    // valid when the subscription is gone.
    Deliver(GC_EXT_SUBSCRIBE_STOP_RES_ID, &ans, conn, carried, true);
    if (!GCG.DoubleNotify) return;
    SIB_SUBSCRIBE_REQRec x{};
    x.SType = SIB_SubscribeSTOP;
    x.ClassID = sib.ClassID;
    x.SubscribeKey = sib.SubscribeKey;
    SIB_SUBSCRIBE_RESRec xr{};
    xr.SType = SIB_SubscribeSTOP;
    xr.ClassID = sib.ClassID;
    xr.SubscribeKey = key;
    xr.Result = res.Result;
    SetSubIxo2(1);
    // The empty Started has key 0, which makes UserValueAgain pass the carried address through
    // unchanged.
    DeliverPair<GC_SUBSCRIBE_REQRec, GC_SUBSCRIBE_RESRec>(Protocol, ConnID, GC_SUBSCRIBE_REQ_ID, x,
        GC_SUBSCRIBE_RES_ID, xr, carried, Started{}, conn);
}

// Finds one stored record by the key values that follow the request and sends it to the subscriber
// again. A failure before the send is at most traced: the client gets no refusal, and the modules
// are not told of the request.
void GCMMsgClassActionReq(long Protocol, long ConnID, void* Msg, long LenMsg) {
    if (!hipx::ServingRequestAllowed(Protocol, ConnID, SIB_CLASS_ACTION_REQ_ID) || Msg == nullptr) return;
    const auto& sib = *static_cast<SIB_CLASS_ACTION_REQRec*>(Msg);
    const long cls = static_cast<long>(sib.ClassID);
    if (GCG.SibTraceOn)
        DTFC(kFlowLevel, Protocol, ConnID, "RECV: SIB_CLASS_ACTION_REQ_ID Class = %ld KeyID = %d", cls,
             static_cast<int>(sib.KeyID));
    auto req = hipx::ReceivedEnvelope<GC_CLASS_ACTION_REQRec>(Protocol, ConnID, sib);
    LTUD conn[8] = {};
    ConnWords(conn, Protocol, ConnID);
    const long owner = GCFindModuleByClassID(cls, 2, Protocol, ConnID);
    SkeletonPtr sk = owner >= 0 ? MLGetModuleData(owner) : nullptr;
    ObjPtr obj = sk != nullptr ? SKFindObj(sk, nullptr, cls) : nullptr;
    // The size limit protects the key buffer, which has kAreaSize bytes and is cleared and copied
    // by the object's size.
    if (obj == nullptr || obj->ObjSize > static_cast<unsigned long>(hipx::kAreaSize)) {
        hipx::Trace(TFEWarning, "CLASS_ACTION_REQ FAIL GETSKELETON %ld", cls);
        return;
    }
    static char* keys = nullptr;
    // Allocated on first use and kept for later requests; after a failed allocation the next
    // request tries again.
    if (keys == nullptr) keys = static_cast<char*>(std::malloc(hipx::kAreaSize));
    if (keys == nullptr) return;
    // Clears just the object's bytes, so no key from an earlier request remains. If no key values
    // follow, the search runs with this zeroed key.
    std::memset(keys, 0, obj->ObjSize);
    // The key values follow the request, the class they belong to first; they must be of the class asked.
    char* raw = GCNetMsg();
    const unsigned long rawLen = GCNetMsgLen();
    // LenMsg is where the request ends in the raw message: with 120 bytes received and LenMsg 80,
    // the last 40 are decoded as key values. When the two are equal, nothing follows and decoding
    // is skipped.
    if (raw != nullptr && LenMsg >= 0 && static_cast<unsigned long>(LenMsg) < rawLen) {
        // Goes in as the capacity of the key buffer, so the decoder knows how much it may write.
        long typeID = 0, len = hipx::kAreaSize;
        if (SKNetBuff2Msg(sk, nullptr, &typeID, raw + LenMsg, static_cast<long>(rawLen - static_cast<unsigned long>(LenMsg)),
                          keys, &len) != 0 ||
            typeID != cls) {
            hipx::Trace(TFEWarning, "CLASS_ACTION_REQ FAIL NET2MSG %ld", cls);
            return;
        }
    }
    ProcbasedatiPtr bd = GCG.BDg;
    // The store reads the key from the buffer and writes the record over it.
    std::vector<char> record(keys, keys + obj->ObjSize);
    unsigned long ts[2] = {0, 0};
    long deleted = 0;
    if (bd == nullptr || bd->BDGetEQRecordExt == nullptr ||
        bd->BDGetEQRecordExt(cls, static_cast<long>(sib.KeyID), record.data(), ts, &deleted) != 0) {
        hipx::Trace(TFEWarning, "CLASS_ACTION_REQ FAIL GET EQ %ld", cls);
        return;
    }
    // The store can find a record and still mark it deleted; such a record is not sent.
    if (deleted) {
        hipx::Trace(TFEWarning, "CLASS_ACTION_REQ ENTITY DELETED %ld", cls);
        return;
    }
    long sendTS[2] = {static_cast<long>(ts[0]), static_cast<long>(ts[1])};
    // Bit 31 of the key: the subscriber takes the object whole.
    if (GCSendActionEntity(Protocol, ConnID, EntityADD, owner, cls, record.data(), static_cast<long>(sib.KeyID), sendTS,
                           sib.SubscribeKey | 0x80000000UL, nullptr, 2, 0, nullptr, nullptr, 0, SENDING) < 0)
        hipx::Trace(TFEWarning, "CLASS_ACTION_REQ FAIL SEND %ld", cls);
    // Delivered even when the send failed. The empty Carried makes the user word null, and a
    // request has no user block.
    Deliver(GC_CLASS_ACTION_REQ_ID, &req, conn, Carried{}, false);
}

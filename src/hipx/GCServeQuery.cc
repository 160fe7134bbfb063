// Query and filter requests a serving engine receives: queries go to the engine's own description
// answers or to the module that serves them; filters are created, set and destroyed in the
// requesting user's filter factory and answered at once.
#include <cstring>

#include "GCInternal.h"
#include "GCServeTrans.h"
#include "MLAdapters.h"
#include "MLHooks.h"
#include "QVDT.h"
#include "SKCodec.h"

namespace {

constexpr DTDWORD kFlowLevel = 2;

// The answer of a filter request sent, then the request and the answer handed on.
template <class ReqEnv, class ResEnv>
void AnswerFilter(long Protocol, long ConnID, long resClass, long reqEnvID, long resEnvID, ReqEnv& req, ResEnv& res,
                  const char* sendLine) {
    const long rc = GCSendEntity(Protocol, ConnID, resClass, &res.SIB, 0);
    if (GCSibTraceOn())
        DTFC(kFlowLevel, Protocol, ConnID, sendLine, static_cast<long>(res.SIB.FilterID),
             static_cast<long>(hipx::ReceivedEnum(res.SIB.Result)), rc);
    hipx::DeliverEnvelope(reqEnvID, &req);
    hipx::DeliverEnvelope(resEnvID, &res);
}

template <class ResEnv, class ReqRec>
ResEnv FilterAnswer(long Protocol, long ConnID, const ReqRec& sib) {
    ResEnv res{};
    hipx::SetReceivedHead(&res, Protocol, ConnID);
    res.Flow = GC_OUTGOING;
    res.SIB.ReqID = sib.ReqID;
    return res;
}

}  // namespace

void GCMMsgQueryReq(long Protocol, long ConnID, void* Msg, long LenMsg) {
    if (Msg == nullptr || !hipx::ServingRequestAllowed(Protocol, ConnID, SIB_QUERY_REQ_ID)) return;
    auto* sib = static_cast<SIB_QUERY_REQRec*>(Msg);
    const long classID = static_cast<long>(sib->ClassID);
    // The envelope, followed by the query's parameter object when one came and decodes.
    hipx::NestedBuffer area;
    size_t entityLen = sizeof(GC_QUERY_REQRec);
    long owner = -1;
    ObjPtr obj = nullptr;
    if (classID != 0) {
        owner = GCFindModuleByClassID(classID, 2, Protocol, ConnID);
        SkeletonPtr sk = owner >= 0 ? MLGetModuleData(owner) : nullptr;
        obj = sk != nullptr ? SKFindObj(sk, nullptr, classID) : nullptr;
        if (obj != nullptr && obj->ObjSize <= static_cast<unsigned long>(hipx::kAreaSize))
            entityLen += obj->ObjSize;
        else
            obj = nullptr;
    }
    auto* env = reinterpret_cast<GC_QUERY_REQRec*>(area.Room(entityLen));
    if (env == nullptr) return;
    std::memset(env, 0, entityLen);
    char* raw = GCNetMsg();
    const unsigned long rawLen = GCNetMsgLen();
    if (classID != 0 && raw != nullptr && LenMsg >= 0 && static_cast<unsigned long>(LenMsg) < rawLen) {
        SkeletonPtr sk = owner >= 0 ? MLGetModuleData(owner) : nullptr;
        if (sk == nullptr) {
            hipx::Trace(TFEWarning, "QUERY REQ FAIL GETSKELETON MODULE %ld", owner);
        } else if (obj == nullptr) {
            hipx::Trace(TFEWarning, "QUERY REQ: CLASSID %ld DOES NOT BELONG TO SKELETON", classID);
        } else {
            long typeID = 0, len = static_cast<long>(obj->ObjSize);
            if (SKNetBuff2Msg(sk, nullptr, &typeID, raw + LenMsg, static_cast<long>(rawLen - static_cast<unsigned long>(LenMsg)),
                              env + 1, &len) != 0 ||
                typeID != classID) {
                hipx::Trace(TFEWarning, "QUERY ROW FAIL NET2BUFF CLASSID %ld", classID);
                std::memset(env + 1, 0, obj->ObjSize);
            }
        }
    }
    if (GCSibTraceOn())
        DTFC(kFlowLevel, Protocol, ConnID, "RECV: SIB_QUERY_REQ QueryID = %ld ClassID = %ld", static_cast<long>(sib->QueryID),
             classID);
    hipx::SetReceivedHead(env, Protocol, ConnID);
    env->SIB = *sib;
    GCUSERDESCPtr U = hipx::UserOfConn(Protocol, ConnID, nullptr);
    // Where an access module decides who may log in, one it refused must not list what the owner
    // serves: the engine's own descriptions then need a logged-in user, like every other query.
    if (U == nullptr && GCModuleAccessID() >= 0 && (sib->QueryID == 1 || sib->QueryID == 2)) {
        hipx::Trace(TFEWarning, "QUERY %ld REFUSED: SOCKET %ld NOT LOGGED IN", static_cast<long>(sib->QueryID),
                    ConnID & 0xFFFF);
        SIB_QUERY_RESRec res{};
        res.Result = SIB_GenericError;
        res.ReqID = sib->ReqID;
        res.CanComputeRowNumber = SIB_Yes;
        res.ResultSetFollows = SIB_No;
        const long rc = GCSendEntity(Protocol, ConnID, SIB_QUERY_RES_ID, &res, 0);
        if (GCSibTraceOn())
            DTFC(kFlowLevel, Protocol, ConnID, "SEND: SIB_QUERY_RES_ID ReqID=%ld Result=%ld RET=%ld",
                 static_cast<long>(sib->ReqID), static_cast<long>(SIB_GenericError), rc);
        return;
    }
    if (GCQueryDispatch(sib, LenMsg, Protocol, ConnID) == 0) return;
    // The module's answer, whenever it comes, is for this asker alone: the module names the
    // request by the engine's number, never by one a client chose.
    env->SIB.ReqID = hipx::AwaitAnswer(hipx::Awaited::Query, Protocol, ConnID, sib->ReqID);
    const LentWord user(hipx::UserOfConn(Protocol, ConnID, nullptr));
    LTUD conn[8] = {static_cast<LTUD>(ConnID & 0xFFFF), static_cast<LTUD>((ConnID >> 16) & 0xFFFF),
                    static_cast<LTUD>(GCGetServiceType(Protocol)), user.word()};
    MLExt2CallModule(GCModuleID(), GCModuleID(), EntityADD, GC_QUERY_REQ_ID, env, 0, conn, nullptr, sizeof conn, 0, 0,
                     static_cast<long>(entityLen));
}

void GCMMsgQueryRowsReq(long Protocol, long ConnID, void* Msg, long) {
    if (Msg == nullptr || !hipx::ServingRequestAllowed(Protocol, ConnID, SIB_QUERY_ROWS_REQ_ID)) return;
    const auto& sib = *static_cast<SIB_QUERY_ROWS_REQRec*>(Msg);
    if (GCSibTraceOn())
        DTFC(kFlowLevel, Protocol, ConnID, "RECV: SIB_QUERY_ROWS_REQ QueryKey = %ld FirstRow = %ld RowNumber = %ld",
             static_cast<long>(sib.QueryKey), static_cast<long>(sib.FirstRow), static_cast<long>(sib.RowNumber));
    // Before the delivery, whose module may answer at once: the query now stays past its end.
    hipx::NoteRowsAsked(Protocol, ConnID, sib.QueryKey);
    auto env = hipx::ReceivedEnvelope<GC_QUERY_ROWS_REQRec>(Protocol, ConnID, sib);
    hipx::DeliverEnvelope(GC_QUERY_ROWS_REQ_ID, &env);
}

void GCMMsgQueryDestroyReq(long Protocol, long ConnID, void* Msg, long) {
    if (Msg == nullptr || !hipx::ServingRequestAllowed(Protocol, ConnID, SIB_QUERY_DESTROY_REQ_ID)) return;
    const auto& sib = *static_cast<SIB_QUERY_DESTROY_REQRec*>(Msg);
    if (GCSibTraceOn())
        DTFC(kFlowLevel, Protocol, ConnID, "RECV: SIB_QUERY_DESTROY_REQ QueryKey = %ld ReqID = %ld",
             static_cast<long>(sib.QueryKey), static_cast<long>(sib.ReqID));
    auto env = hipx::ReceivedEnvelope<GC_QUERY_DESTROY_REQRec>(Protocol, ConnID, sib);
    hipx::DeliverEnvelope(GC_QUERY_DESTROY_REQ_ID, &env);
}

void GCMMsgFilterCreateReq(long Protocol, long ConnID, void* Msg, long) {
    if (Msg == nullptr || !hipx::ServingRequestAllowed(Protocol, ConnID, SIB_FILTER_CREATE_REQ_ID)) return;
    auto& sib = *static_cast<SIB_FILTER_CREATE_REQRec*>(Msg);
    sib.FilterDefinition[sizeof sib.FilterDefinition - 1] = '\0';
    if (GCSibTraceOn())
        DTFC(kFlowLevel, Protocol, ConnID, "RECV: SIB_CREATE_FILTER_REQ_ID ClassID = %ld -- Type = %s",
             static_cast<long>(sib.ClassID), sib.FilterType != 0 ? "Utente" : "Predefinito");
    auto req = hipx::ReceivedEnvelope<GC_FILTER_CREATE_REQRec>(Protocol, ConnID, sib);
    auto res = FilterAnswer<GC_FILTER_CREATE_RESRec>(Protocol, ConnID, sib);
    // Without a user there is no factory to create in: refused, never answered as done.
    res.SIB.Result = SIB_FilterFILTERNOTIMPL;
    GCUSERDESCPtr U = hipx::UserOfConn(Protocol, ConnID, nullptr);
    if (U != nullptr) {
        const hipx::UserRef who(U);
        if (U->FilterFactory == nullptr) U->FilterFactory = CreateFilterFactory();
        FFHandle ff = U->FilterFactory;
        unsigned long id = 0;
        // Each filter may hold a large key set: what one user may make the server hold is bounded.
        const long held = hipx::FilterCount(ff);
        const bool full = held >= hipx::MaxFiltersPerUser();
        if (full)
            hipx::Trace(TFEWarning, "FILTER CREATE REFUSED CID:%d FILTERS %ld LIMIT %ld", static_cast<int>(U->U.CID), held,
                        hipx::MaxFiltersPerUser());
        FHandle f = full ? nullptr : CreateFilter(ff, &id, sib.FilterType, sib.FilterDefinition);
        res.SIB.FilterID = id;
        long result = SIB_FilterFILTERNOTIMPL;
        if (f != nullptr) {
            // An access module judges a create by the user's current filter, so the new one is
            // current while it is checked; a refusal gives the previous one back.
            const FHandle prevFilter = U->Filter;
            const unsigned long prevKey = U->SubscribeKey, prevID = U->FilterID;
            U->Filter = f;
            U->SubscribeKey = 0;
            U->FilterID = id;
            result = GCCheckAccess(GA_Filter, U, GC_FILTER_CREATE_REQ_ID, &req);
            U = who.Again();
            if (result != 0 || U == nullptr || U->FilterFactory != ff) {
                if (result == 0) result = SIB_FilterFILTERNOTIMPL;
                // A user gone meanwhile took its factory and the filter with it.
                if (U != nullptr && U->FilterFactory == ff) {
                    if (U->Filter == f) {
                        U->Filter = prevFilter;
                        U->SubscribeKey = prevKey;
                        U->FilterID = prevID;
                    }
                    DestroyFilter(ff, f);
                }
            }
        }
        res.SIB.Result = static_cast<SIB_FILTERCREATERESULTEnum>(result);
    }
    AnswerFilter(Protocol, ConnID, SIB_FILTER_CREATE_RES_ID, GC_FILTER_CREATE_REQ_ID, GC_FILTER_CREATE_RES_ID, req, res,
                 "SEND: SIB_CREATE_FILTER_RES_ID FilterID=%ld Result=%ld RET=%ld");
}

void GCMMsgFilterSetReq(long Protocol, long ConnID, void* Msg, long) {
    if (Msg == nullptr || !hipx::ServingRequestAllowed(Protocol, ConnID, SIB_FILTER_SET_REQ_ID)) return;
    const auto& sib = *static_cast<SIB_FILTER_SET_REQRec*>(Msg);
    if (GCSibTraceOn())
        DTFC(kFlowLevel, Protocol, ConnID, "RECV: SIB_FILTER_SET_REQ_ID FilterID = %ld", static_cast<long>(sib.FilterID));
    auto req = hipx::ReceivedEnvelope<GC_FILTER_SET_REQRec>(Protocol, ConnID, sib);
    auto res = FilterAnswer<GC_FILTER_SET_RESRec>(Protocol, ConnID, sib);
    res.SIB.FilterID = sib.FilterID;
    res.SIB.Result = SIB_FilterSetINVALIDFILTERID;  // no user, no filter of its
    GCUSERDESCPtr U = hipx::UserOfConn(Protocol, ConnID, nullptr);
    if (U != nullptr) {
        FHandle f = GetFilter(U->FilterFactory, sib.FilterID);
        if (f == nullptr) {
            res.SIB.Result = SIB_FilterSetINVALIDFILTERID;
        } else {
            U->Filter = f;
            U->SubscribeKey = 0;
            U->FilterID = sib.FilterID;
            res.SIB.Result = static_cast<SIB_FILTERSETRESULTEnum>(GCCheckAccess(GA_Filter, U, GC_FILTER_SET_REQ_ID, &req));
        }
    }
    AnswerFilter(Protocol, ConnID, SIB_FILTER_SET_RES_ID, GC_FILTER_SET_REQ_ID, GC_FILTER_SET_RES_ID, req, res,
                 "SEND: SIB_FILTER_SET_RES_ID FilterID=%ld Result=%ld RET=%ld");
}

void GCMMsgFilterDestroyReq(long Protocol, long ConnID, void* Msg, long) {
    if (Msg == nullptr || !hipx::ServingRequestAllowed(Protocol, ConnID, SIB_FILTER_DESTROY_REQ_ID)) return;
    const auto& sib = *static_cast<SIB_FILTER_DESTROY_REQRec*>(Msg);
    if (GCSibTraceOn())
        DTFC(kFlowLevel, Protocol, ConnID, "RECV: SIB_DESTROY_FILTER_REQ_ID FilterID = %ld", static_cast<long>(sib.FilterID));
    auto req = hipx::ReceivedEnvelope<GC_FILTER_DESTROY_REQRec>(Protocol, ConnID, sib);
    auto res = FilterAnswer<GC_FILTER_DESTROY_RESRec>(Protocol, ConnID, sib);
    res.SIB.FilterID = sib.FilterID;
    res.SIB.Result = SIB_FilterDestroyINVALIDFILTERID;
    if (GCUSERDESCPtr U = hipx::UserOfConn(Protocol, ConnID, nullptr); U != nullptr) {
        FHandle f = GetFilter(U->FilterFactory, sib.FilterID);
        // The user must not keep naming a filter that is gone.
        if (f != nullptr && U->Filter == f) {
            U->Filter = nullptr;
            U->SubscribeKey = 0;
        }
        if (f != nullptr && U->FilterID == sib.FilterID) U->FilterID = 0;
        // The release detaches the filter from the subscriptions that use it.
        if (DestroyFilter(U->FilterFactory, f) == 0) res.SIB.Result = SIB_FilterDestroyOK;
    }
    AnswerFilter(Protocol, ConnID, SIB_FILTER_DESTROY_RES_ID, GC_FILTER_DESTROY_REQ_ID, GC_FILTER_DESTROY_RES_ID, req, res,
                 "SEND: SIB_DESTROY_FILTER_RES_ID FilterID=%ld Result=%ld RET=%ld");
}

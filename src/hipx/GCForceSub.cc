// Forced flow types: an operator's file "forcesub.txt" names classes whose subscriptions take a
// given flow type whatever the client asks for.
#include <cstdlib>
#include <cstring>

#include "DTHash.h"
#include "GCInternal.h"
#include "GCServeSide.h"
#include "SKParse.h"

namespace {

constexpr unsigned long kBuckets = 1031;

DTHashPtr subHashForce = nullptr;
long countsubforce = 0;
int subForceEnabled = 0;

// Keys are whole long words of the class identifier.
char* KeyOf(long& ClassID) { return reinterpret_cast<char*>(&ClassID); }

int FreeRow(DTHashPtr, char*, void* data, void*) {
    std::free(data);
    return 0;
}

}  // namespace

void subHashForceInit(void) {
    if (subHashForce != nullptr) {
        DTHashEnum(subHashForce, FreeRow, nullptr);
        DTHashDestroy(subHashForce);
    }
    subForceEnabled = 0;
    countsubforce = 0;
    subHashForce = DTHashCreateEx(kBuckets, 1, 1, sizeof(long));
    if (subHashForce == nullptr) return;
    const int rc = SKLoadConfigFile(const_cast<char*>("forcesub.txt"), GCSkeleton(), LoadProc, 0);
    // Rows read before a format error stay in the table, unused.
    subForceEnabled = rc == 0 && countsubforce > 0 ? 1 : 0;
    if (subForceEnabled)
        hipx::Trace(TFEFLow, "FORCED SUBSCRIPTIONS: %ld ROWS FROM forcesub.txt", countsubforce);
}

int LoadProc(long, long TypeID, long, void* entity) {
    if (TypeID == SIB_EXT_SUBSCRIBE_START_REQ_ID && entity != nullptr) {
        auto* row = static_cast<SIB_EXT_SUBSCRIBE_START_REQRec*>(entity);
        // A flow type no subscription can take would make every subscription of the class fail:
        // the row is refused, the rest of the file still loads.
        if (const long ftype = hipx::ReceivedEnum(row->FType); ftype < SIB_SubscribeFlowAll || ftype > SIB_SubscribeMaskedIncFlowAll) {
            hipx::Trace(TFEWarning, "FORCED SUBSCRIPTIONS: ROW OF CLASS %ld REFUSED: FLOW TYPE %ld IS NOT 0 TO 4 (forcesub.txt)",
                        static_cast<long>(row->ClassID), ftype);
            return 0;
        }
        subHashForceAdd(row);
        countsubforce++;
    }
    return 0;
}

void subHashForceAdd(SIB_EXT_SUBSCRIBE_START_REQRec* req) {
    if (subHashForce == nullptr || req == nullptr) return;
    if (subHashForceFound(static_cast<long>(req->ClassID), nullptr)) return;
    auto* copy = static_cast<SIB_EXT_SUBSCRIBE_START_REQRec*>(std::calloc(1, sizeof *req));
    if (copy == nullptr) return;
    std::memcpy(copy, req, sizeof *req);
    long key = static_cast<long>(req->ClassID);
    if (DTHashAdd(subHashForce, KeyOf(key), copy) != 0) std::free(copy);
}

int subHashForceFound(long ClassID, SIB_FLOWSUBSCRIBETYPEEnum* flowtype) {
    if (subHashForce == nullptr) return 0;
    const auto* row = static_cast<SIB_EXT_SUBSCRIBE_START_REQRec*>(DTHashFind(subHashForce, KeyOf(ClassID)));
    if (row == nullptr) return 0;
    if (flowtype != nullptr) *flowtype = row->FType;
    return 1;
}

namespace hipx {

bool ForcedSubscriptionsEnabled() { return subForceEnabled != 0; }

}  // namespace hipx

// What the serving tests of transactions waiting for their close share: an owner of the quote
// class that keeps every transaction pending and counts them, the transaction identifiers and the
// object the gateway peer sends, the owner's close, and the newest socket a client opened.
#ifndef TESTS_HIPX_GCSERVEPENDINGOWNER_H
#define TESTS_HIPX_GCSERVEPENDINGOWNER_H

#include <string>
#include <vector>

#include "GCEngineFixture.h"
#include "GCInternal.h"
#include "GCServeFixture.h"
#include "GCServeTrans.h"
#include "MLHooks.h"
#include "ModuleManager.h"

namespace gcserve::pending {

// ---- The owner of class 500: keeps every transaction pending, sees every close -------------------
inline int& OwnerCalls() {
    static int n = 0;
    return n;
}
inline long OwnerCall(long, long, EntityAction EA, long EntityID, void*, long, LTUD*, LTUD*) {
    if (EntityID != gctest::kQuoteID || EA == EntityUSR) return 0;
    OwnerCalls()++;
    return ML_NO_DIRECT_RESULT;
}
inline long OwnerUpdate(long MyModuleID, long ModuleID, long EntityID, long KeyID, LTUD UPD) {
    MLUpdateMeEntityReply(MyModuleID, ModuleID, EntityID, nullptr, KeyID, nullptr, UPD);
    return 0;
}

// The engine with its timers, the owner above serving the quote class, listening.
inline void ServeThePendingOwner() {
    StartEngineWithTimers();
    ASSERT_EQ(MLRegisterModuleExt(kOwner, const_cast<char*>("Owner"), &gctest::AppDict(), nullptr, OwnerCall,
                                  OwnerUpdate, nullptr, nullptr),
              kOwner);
    Listen();
}

// The engine's settings read again from these words (none: the defaults).
inline void SetOptions(const std::vector<std::string>& args) {
    gctest::Args a(args);
    GCParamsManagement();
}

// The gateway peer's words for a transaction identifier of this process.
inline std::string Tid(unsigned long cid, unsigned long upd1) {
    return " osid=" + std::to_string(MLGetOSID()) + " serviceid=" + std::to_string(MLGetServiceID()) +
           " cid=" + std::to_string(cid) + " upd0=1 upd1=" + std::to_string(upd1);
}
inline const std::string kObject = " obj=u32:5,dbl:1.5,str9:FIVE";

// The owner closes the transaction: 0 when it was pending.
inline long Close(unsigned long cid, unsigned long upd1) {
    GC_CLOSE_TRANSRec ct{0, {MLGetOSID(), MLGetServiceID(), cid, {1, upd1}}, 0};
    return MLExtCallModule(kOwner, gctest::kEngine, EntityADD, GC_CLOSE_TRANS_ID, &ct, 0, nullptr, nullptr);
}

inline bool Pending(unsigned long cid, unsigned long upd1) {
    SIB_TRANSIDRec tid{MLGetOSID(), MLGetServiceID(), cid, {1, upd1}};
    return GetTransPendingClassImage(&tid, nullptr) != nullptr;
}

// The newest of the open sockets clients opened to us (a number may be given out again: its
// identity is new).
inline DTDWORD Newest(long prot) {
    DTDWORD newest = 0;
    unsigned long long serial = 0;
    for (DTDWORD s : AcceptedSockets(prot)) {
        const unsigned long long id = hipx::IdentityOf(prot, s).serial;
        if (id > serial) {
            serial = id;
            newest = s;
        }
    }
    return newest;
}

}  // namespace gcserve::pending

#endif

// The dispatcher entries of the conversation answers, kept apart from their bodies so that a
// program that brings its own entries does not link these.
#include "QVConversation.h"
#include "QVManagers.h"

QV_MANAGER(LoginResHandler) {
    (void)myModuleID, (void)moduleID, (void)eAction, (void)entityID, (void)keyID, (void)param1;
    return HandleLoginRes(entity, param2);
}

QV_MANAGER(SocketHandler) {
    (void)myModuleID, (void)moduleID, (void)keyID, (void)param1, (void)param2;
    return HandleSocket(eAction, entityID, entity);
}

QV_MANAGER(MarketInfoHandler) {
    (void)myModuleID, (void)moduleID, (void)param1;
    return HandleMarketInfo(eAction, entityID, entity, keyID, param2);
}

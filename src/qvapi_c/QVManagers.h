// The answer managers of the client API (one per gateway answer class), the row entries of the
// request procedure, the market-information handler, the field check and the completion of a
// conversation. Each comes with the part of the API that owns it; until then a default stands in.
#ifndef QVAPI_QVMANAGERS_H
#define QVAPI_QVMANAGERS_H

#include "MLAdapters.h"
#include "QVApi.h"
#include "SKCodec.h"

#define QV_MANAGER(name)                                                                                   \
    long name(long myModuleID, long moduleID, EntityAction eAction, long entityID, void* entity, long keyID, \
              LTUD* param1, LTUD* param2)

QV_MANAGER(LoginResHandler);
QV_MANAGER(SubsResponseManager);
QV_MANAGER(IdleManager);
QV_MANAGER(TransactionResManager);
QV_MANAGER(SocketHandler);
QV_MANAGER(ResetClassHandler);
QV_MANAGER(SubsStartManagerExt);
QV_MANAGER(SubsStopManagerExt);
QV_MANAGER(IdleManagerExt);
QV_MANAGER(ResetClassHandlerExt);
QV_MANAGER(FilterCreateManager);
QV_MANAGER(FilterSetManager);
QV_MANAGER(FilterDestroyManager);
QV_MANAGER(QueryCreateManager);
QV_MANAGER(QueryDestroyManager);
QV_MANAGER(QueryRowsManager);
QV_MANAGER(TransStatusManager);
QV_MANAGER(MarketInfoHandler);

// What the request procedure reads from the parameter block of a plain query row.
struct EntityInfo {
    long SocketID;
    long ChannelID;
    long CAction;
    unsigned long ClassVer;
    long CKeyID;
};

long QueryRowManagerM40(EntityAction eAction, long entityID, void* entity, long keyID, unsigned long* TS,
                        EntityInfo* ei);
long QueryRowExtManagerM40(EntityAction eAction, long entityID, void* entity, long keyID, EntityInfo* ei);
long QueryEOQManagerM40(long entityID, void* entity, long keyID);

int Field2NetCheckValue(long ObjTypeID, DerivedType ObjDerType, char* ObjName, char* FieldType,
                        PrimitiveType FieldPType, char* FieldName, void* fieldValue);

// Closes a conversation as the host's close does: 0, or a negative code when the close is refused.
long _QVCloseConversation(long ConversationID);
// Ends a registered conversation here and now: its pending requests, the host's open or broken
// callback, and its record.
void CompleteConversation(unsigned long socket, QVBrokenTypeEnum btype);

#endif

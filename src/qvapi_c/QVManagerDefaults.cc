// Defaults for the managers and hooks of the parts of the client API not yet in the library:
// each answers as a manager with nothing to match would. Weak, so that the owning part replaces
// it by defining the same name.
#include "QVApiInternal.h"
#include "GCEngine.h"
#include "QVManagers.h"
#include "QVRegistry.h"

#define QV_DEFAULT_MANAGER(name)                                                                \
    __attribute__((weak)) long name(long, long, EntityAction, long, void*, long, LTUD*, LTUD*) { \
        return 0;                                                                                \
    }

QV_DEFAULT_MANAGER(SubsResponseManager)
QV_DEFAULT_MANAGER(IdleManager)
QV_DEFAULT_MANAGER(ResetClassHandler)
QV_DEFAULT_MANAGER(SubsStartManagerExt)
QV_DEFAULT_MANAGER(SubsStopManagerExt)
QV_DEFAULT_MANAGER(IdleManagerExt)
QV_DEFAULT_MANAGER(ResetClassHandlerExt)
QV_DEFAULT_MANAGER(FilterCreateManager)
QV_DEFAULT_MANAGER(FilterSetManager)
QV_DEFAULT_MANAGER(FilterDestroyManager)
QV_DEFAULT_MANAGER(QueryCreateManager)
QV_DEFAULT_MANAGER(QueryDestroyManager)
QV_DEFAULT_MANAGER(QueryRowsManager)

__attribute__((weak)) long QueryRowManagerM40(EntityAction, long, void*, long, unsigned long*, EntityInfo*) {
    return 0;
}
__attribute__((weak)) long QueryRowExtManagerM40(EntityAction, long, void*, long, EntityInfo*) { return 0; }
__attribute__((weak)) long QueryEOQManagerM40(long, void*, long) { return 0; }

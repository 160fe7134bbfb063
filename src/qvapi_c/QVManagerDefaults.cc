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

QV_DEFAULT_MANAGER(TransactionResManager)
QV_DEFAULT_MANAGER(TransStatusManager)

__attribute__((weak)) int Field2NetCheckValue(long, DerivedType, char*, char*, PrimitiveType, char*, void*) {
    return 0;
}

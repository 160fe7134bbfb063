// The API dictionary: the built-in market and service-registry classes joined with whatever the
// host adds before starting; the class lookup installed for every dictionary of the process;
// and the accessors that give the host the dictionaries.
#include <atomic>
#include <cstring>
#include <string>

#include "KvtShared.h"
#include "MLHooks.h"
#include "QVApiInternal.h"
#include "QVTransaction.h"
#include "mrk.h"
#include "vunrt.h"

namespace qvapi {
SkeletonPtr gIxoSkeleton = nullptr;
}  // namespace qvapi

using qvapi::gIxoSkeleton;

namespace {

constexpr char kSignature[4] = {'S', 'K', '0', '1'};
constexpr size_t kLibraryNameMax = 256;

bool QVAPI_TS_ChkSignature(SkeletonPtr SK) {
    return SK != nullptr && std::memcmp(&SK->Signature, kSignature, sizeof kSignature) == 0;
}

// Names missing from the table sort first (compared by address), the rest by strcmp.
int NameCmp(const char* a, const char* b) {
    if (a != nullptr && b != nullptr) return std::strcmp(a, b);
    if (a == b) return 0;
    return a == nullptr ? -1 : 1;
}

ObjPtr QVAPI_TS_NameTableFind(SkeletonPtr SK, const char* Name) {
    long lo = 0, hi = static_cast<long>(SK->NumObjs) - 1;
    while (lo <= hi) {
        const long mid = lo + (hi - lo) / 2;
        const int c = NameCmp(SK->NameTable[mid].name, Name);
        if (c == 0) return SK->NameTable[mid].obj;
        if (c < 0) lo = mid + 1;
        else hi = mid - 1;
    }
    return nullptr;
}

long _QVExtendClass(SkeletonPtr SK) {
    if (GetLibState() != IxoInitialized) return QVInitError;
    // A fast send still running on another thread reads the dictionary that a join replaces.
    const DictionaryExtendGuard guard;
    if (!guard.Owns()) return QVInitError;
    // A join with something that is no dictionary would leave no API dictionary at all.
    if (!QVAPI_TS_ChkSignature(SK)) return QVInvalidArgument;
    SkeletonPtr joined = SKJoinSkeleton(gIxoSkeleton, SK);
    if (joined == nullptr) return QVMemoryFullError;
    gIxoSkeleton = joined;
    return 0;
}

using InitSkeletonFn = SkeletonPtr (*)();
using GetSkeletonVersionFn = char* (*)();

long _QVExtendClassByLibrary(char* Path, char* LibraryName, char** LibraryVersion) {
    if (GetLibState() != IxoInitialized) return QVInitError;
    if (LibraryName == nullptr) return QVGenericError;
    const size_t nameLen = std::strlen(LibraryName);
    if (nameLen <= 3 || nameLen >= kLibraryNameMax) return QVGenericError;
    const std::string suffix(LibraryName + 3);
    if (Path != nullptr && Path[0] != '\0') {
        SHLAddPath(Path);
        QVTrace(QVSource_API, QVLevel_Normal, "Shared library Path %s", Path);
    }
    void* lib = KvtSh_Begin(LibraryName);
    if (lib == nullptr) {
        QVTrace(QVSource_API, QVLevel_Error, "Shared library %s: loading error", LibraryName);
        return QVGenericError;
    }
    std::string initName = "InitSkeleton" + suffix;
    auto init = reinterpret_cast<InitSkeletonFn>(SHLSym(lib, initName.data()));
    if (init == nullptr) {
        QVTrace(QVSource_API, QVLevel_Error, "Shared library %s: Method %s failed", LibraryName, initName.c_str());
        return QVGenericError;
    }
    SkeletonPtr sk = init();
    if (sk == nullptr) {
        QVTrace(QVSource_API, QVLevel_Error, "Shared library %s: Call Method %s failed", LibraryName, initName.c_str());
        return QVGenericError;
    }
    std::string versionName = "GetSkeletonVersion" + suffix;
    auto version = reinterpret_cast<GetSkeletonVersionFn>(SHLSym(lib, versionName.data()));
    if (version == nullptr) {
        QVTrace(QVSource_API, QVLevel_Warning, "Shared library %s: Method %s failed", LibraryName,
                versionName.c_str());
    } else {
        char* text = version();
        if (text != nullptr && text[0] != '\0')
            QVTrace(QVSource_API, QVLevel_Normal, "Shared library %s: Version %s", LibraryName, text);
        if (LibraryVersion != nullptr) *LibraryVersion = text;
    }
    return QVExtendClass(sk);
}

}  // namespace

namespace {

// A lookup that the dictionary's one-entry cache did not answer.
[[gnu::noinline]] ObjPtr FindUncached(SkeletonPtr SK, char* Name, long TypeID) {
    if ((Name == nullptr || TypeID != 0) && SK->ST != nullptr) {
        std::atomic_ref<ObjPtr> last(SK->LastUsed);
        // The dictionary's own identifier index gives the class a search of the sorted table
        // would, without the search.
        ObjPtr found = _SKFindObj(SK, nullptr, TypeID);
        if (found == nullptr) return nullptr;
        // A word that another thread wrote since this one last did means threads asking for
        // different classes: each store would only take the word's cache line from the others
        // for a class that the next one replaces, so the word is left to its writer.
        thread_local ObjPtr mine = nullptr;
        const ObjPtr held = last.load(std::memory_order_relaxed);
        if (held != found && (held == nullptr || held == mine)) {
            last.store(found, std::memory_order_release);
            mine = found;
        }
        return found;
    }
    if (Name == nullptr) return nullptr;
    if (SK->NameTable != nullptr) return QVAPI_TS_NameTableFind(SK, Name);
    for (unsigned long i = 0; SK->Obj != nullptr && i < SK->NumObjs; i++) {
        ObjPtr o = SK->Obj[i];
        if (o != nullptr && o->ObjName != nullptr && std::strcmp(o->ObjName, Name) == 0) return o;
    }
    return nullptr;
}

}  // namespace

ObjPtr QVAPI_TS_SKFindObj(SkeletonPtr SK, char* Name, long TypeID) {
    if (!QVAPI_TS_ChkSignature(SK)) return nullptr;
    // Every decoded update asks for its class: the dictionary's one-entry cache answers a stream
    // of one class here, the rest of the lookup stays out of its way. The cache is shared by
    // every thread that looks up through it: one atomic word, read and written whole (the
    // trace's readers use it the same way).
    if ((Name == nullptr || TypeID != 0) && SK->ST != nullptr) {
        std::atomic_ref<ObjPtr> last(SK->LastUsed);
        if (ObjPtr o = last.load(std::memory_order_acquire); o != nullptr && o->TypeID == TypeID) return o;
    }
    return FindUncached(SK, Name, TypeID);
}

bool BuildApiDictionary() {
    SkeletonPtr market = InitSkeletonmrk();
    SkeletonPtr registry = InitSkeletonvunrt();
    if (market == nullptr || registry == nullptr) return false;
    SkeletonPtr joined = SKJoinSkeleton(market, registry);
    if (joined == nullptr) return false;
    gIxoSkeleton = joined;
    return true;
}

SkeletonPtr* GetModuleSkelRef() {
    return &gIxoSkeleton;
}

extern "C" {

long QVExtendClass(SkeletonPtr SK) {
    QVFrameIn("--> %s(%x)", "QVExtendClass", Hex(SK));
    const long rc = _QVExtendClass(SK);
    QVFrameOut("QVExtendClass", rc);
    return rc;
}

long QVExtendClassByLibrary(char* Path, char* LibraryName, char** LibraryVersion) {
    QVFrameIn("--> %s(%s %s %x)", "QVExtendClassByLibrary", QVTraceText(Path), QVTraceText(LibraryName),
            Hex(LibraryVersion));
    const long rc = _QVExtendClassByLibrary(Path, LibraryName, LibraryVersion);
    QVFrameOut("QVExtendClassByLibrary", rc);
    return rc;
}

SkeletonPtr QVGetModuleSkel(void) {
    return gIxoSkeleton;
}

SkeletonPtr GetSkeleton(void) {
    return gIxoSkeleton;
}

SkeletonPtr QVGetHIPXSkel(void) {
    return MLGetModuleData(kGatewayModuleID);
}

ObjPtr QVFindObj(SkeletonPtr SK, char* Name, long TypeID) {
    return SKFindObj(SK, Name, TypeID);
}

}  // extern "C"

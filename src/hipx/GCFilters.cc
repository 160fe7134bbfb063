// The serving side's filter store: one factory per user holds the user's filters by identifier;
// a filter carries its definition text, the subscription it is bound to and opaque user data
// with the procedure that releases it.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "DTHash.h"
#include "GCInternal.h"
#include "GCServeSide.h"

namespace {

constexpr unsigned long kBuckets = 31;

}  // namespace

struct GCFilterDesc {
    // The hash key points here: the record keeps its identifier for the table.
    unsigned long filterId;
    unsigned long filterType;
    unsigned long subscribeKey;
    FilterDestroyProcPtr destroyProc;
    void* upd;
    char* data;
};

struct GCFilterFactoryDesc {
    DTHashPtr factory;
    // The last identifier given: the messages carry identifiers in 32 bits.
    uint32_t lastId;
    // Live filters, bounded per user by the filter-create handler.
    long count;
};

namespace {

char* KeyOf(FHandle fh) { return reinterpret_cast<char*>(&fh->filterId); }

// The next 32-bit identifier after the last one, skipping 0 and those of live filters.
unsigned long NextId(FFHandle ff) {
    unsigned long id = 0;
    do {
        id = ++ff->lastId;
    } while (id == 0 || DTHashFind(ff->factory, reinterpret_cast<char*>(&id)) != nullptr);
    return id;
}

void Release(FHandle fh) {
    // No image pump may keep serving through a filter that is gone.
    GCRemoveFilterFromSubscribe(fh);
    if (fh->upd != nullptr) {
        if (fh->destroyProc != nullptr) fh->destroyProc(fh, fh->upd);
        fh->upd = nullptr;
    }
    std::free(fh->data);
    std::free(fh);
}

int _HashEnumFun(DTHashPtr, char*, void* data, void* ud) {
    DestroyFilter(static_cast<FFHandle>(ud), static_cast<FHandle>(data));
    return 0;
}

}  // namespace

namespace hipx {

void SetLastFilterID(FFHandle ff, unsigned long id) {
    if (ff != nullptr) ff->lastId = static_cast<uint32_t>(id);
}

long FilterCount(FFHandle ff) { return ff != nullptr ? ff->count : 0; }

}  // namespace hipx

FFHandle CreateFilterFactory(void) {
    auto* ff = static_cast<FFHandle>(std::calloc(1, sizeof(GCFilterFactoryDesc)));
    if (ff == nullptr) return nullptr;
    ff->factory = DTHashCreateEx(kBuckets, 0, 1, sizeof(unsigned long));
    if (ff->factory == nullptr) {
        std::free(ff);
        return nullptr;
    }
    return ff;
}

FHandle CreateFilter(FFHandle ff, unsigned long* FilterId, unsigned long FilterType, char* data) {
    if (FilterId != nullptr) *FilterId = 0;
    if (ff == nullptr) return nullptr;
    auto* fh = static_cast<FHandle>(std::calloc(1, sizeof(GCFilterDesc)));
    if (fh == nullptr) return nullptr;
    if (data != nullptr) {
        fh->data = strdup(data);
        if (fh->data == nullptr) {
            std::free(fh);
            return nullptr;
        }
        fh->filterType = FilterType;
    }
    fh->filterId = NextId(ff);
    if (DTHashAdd(ff->factory, KeyOf(fh), fh) != 0) {
        Release(fh);
        return nullptr;
    }
    ff->count++;
    if (FilterId != nullptr) *FilterId = fh->filterId;
    return fh;
}

FHandle GetFilter(FFHandle ff, unsigned long FilterId) {
    if (ff == nullptr) return nullptr;
    return static_cast<FHandle>(DTHashFind(ff->factory, reinterpret_cast<char*>(&FilterId)));
}

unsigned long GetFilterID(FHandle fh) { return fh != nullptr ? fh->filterId : 0; }
unsigned long GetFilterType(FHandle fh) { return fh != nullptr ? fh->filterType : 0; }
char* GetFilterData(FHandle fh) { return fh != nullptr ? fh->data : nullptr; }
unsigned long GetFilterSubscribeKey(FHandle fh) { return fh != nullptr ? fh->subscribeKey : 0; }

int SetFilterSubscribeKey(FHandle fh, unsigned long SubscribeKey) {
    if (fh == nullptr) return -1;
    fh->subscribeKey = SubscribeKey;
    return 0;
}

void* GetFilterUPD(FHandle fh) { return fh != nullptr ? fh->upd : nullptr; }

int SetFilterUPD(FHandle fh, void* UPD, FilterDestroyProcPtr proc) {
    if (fh == nullptr) return -1;
    fh->upd = UPD;
    fh->destroyProc = proc;
    return 0;
}

int DestroyFilter(FFHandle ff, FHandle fh) {
    if (ff == nullptr || fh == nullptr) return -1;
    if (DTHashFind(ff->factory, KeyOf(fh)) != fh) return -1;
    DTHashDel(ff->factory, KeyOf(fh));
    ff->count--;
    Release(fh);
    return 0;
}

int DestroyFilterFactory(FFHandle ff) {
    if (ff == nullptr) return -1;
    DTHashEnumSafe(ff->factory, _HashEnumFun, ff);
    DTHashDestroy(ff->factory);
    std::free(ff);
    return 0;
}

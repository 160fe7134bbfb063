// Set-request values through the key filter's access check. Byte 0 chooses the form: bit 0 wraps
// the rest as a well-formed XDR string (else the bytes are the field as received, with the length
// in bytes 1 and 2), bit 1 reads by key 2 instead of key 1, bit 2 binds the filter to a
// subscription (deletes are then sent; no connection exists, so every send fails). Afterwards the
// read check runs on a fixed object; every 256th input resets the set.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "GFFixture.h"
#include "ModuleManager.h"

namespace {

using namespace gftest;

long OwnerAction(long, long, EntityAction, long, void*, long, LTUD*, LTUD*) { return 0; }

struct World {
    FFHandle ff = nullptr;
    FHandle filter = nullptr;
    GCUSERDESC user{};
    World() {
        MLInit();
        MLRegisterModuleExt(710, const_cast<char*>("Keyed"), &KeyedDict(), nullptr, OwnerAction, nullptr, nullptr,
                            nullptr);
        ff = CreateFilterFactory();
        unsigned long id = 0;
        filter = CreateFilter(ff, &id, 1, const_cast<char*>("keys"));
        user.FilterFactory = ff;
        user.FilterID = id;
        user.Filter = filter;
        GC_FILTER_CREATE_REQRec create{};
        create.SIB.ClassID = kKeyedID;
        if (filter == nullptr || GFCheckAccess(GA_Filter, &user, GC_FILTER_CREATE_REQ_ID, &create) != 0) std::abort();
    }
    void Subscribe(unsigned long keyNo) {
        SIB_EXT_SUBSCRIBE_START_REQRec start{};
        start.KeyNo = keyNo;
        start.ChannelID = 3;
        long block[4] = {0, 0, 0, reinterpret_cast<long>(&start)};
        GFCheckAccess(GA_Subscribe, &user, kKeyedID, block);
    }
};

World& TheWorld() {
    static World w;
    return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    World& w = TheWorld();
    const uint8_t how = data[0];
    w.user.Filter = w.filter;
    w.Subscribe((how & 2) != 0 ? 2 : 1);
    SetFilterSubscribeKey(w.filter, (how & 4) != 0 ? 77 : 0);
    // The request on the heap at its own size: a read past the value's field is caught.
    auto* req = static_cast<GC_FILTER_SET_REQRec*>(std::calloc(1, sizeof(GC_FILTER_SET_REQRec)));
    if ((how & 1) != 0) {
        const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
        *req = SetRequestOf(text.c_str());
    } else {
        const size_t n = std::min(size - 3, sizeof req->SIB.FilterVal);
        std::memcpy(req->SIB.FilterVal, data + 3, n);
        req->SIB.FilterLen = static_cast<unsigned long>(data[1]) << 8 | data[2];
    }
    const long rc = GFCheckAccess(GA_Filter, &w.user, GC_FILTER_SET_REQ_ID, req);
    if (rc != 0 && rc != 1 && rc != 3) std::abort();
    std::free(req);
    KeyedRec obj = Keyed(42, "ABC", "bob");
    const long read = GFCheckAccess(GA_Read, &w.user, kKeyedID, &obj);
    if (read != 0 && read != 1) std::abort();
    // Emptied now and then, so that adds keep being tried below the set's bounds.
    static unsigned runs = 0;
    if (++runs % 256 == 0) {
        GC_FILTER_SET_REQRec reset = SetRequestOf("R\t");
        if (GFCheckAccess(GA_Filter, &w.user, GC_FILTER_SET_REQ_ID, &reset) != 0) std::abort();
    }
    return 0;
}

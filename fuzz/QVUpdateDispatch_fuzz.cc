// Arbitrary bytes as an update: its action, key, masked and changed-field flags, the object of a
// class with nested arrays and an enumeration, and the changed-field mask behind it with a length
// that may lie. Delivered as the gateway engine delivers updates, to a conversation with a plain
// and a masked subscription of the class. The buffer is exactly as long as the engine's (object,
// length word, 64 mask bytes), so any read past it is caught; the host callback reads the whole
// object and asks about every offset and merges the changed fields.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "GCMask.h"
#include "GatewayStub.h"
#include "QVApi.h"
#include "QVApiInternal.h"
#include "QVRegistry.h"

namespace {

constexpr long kClass = 5401;
constexpr unsigned long kSocket = 77;

const char kClasses[] = R"(
ENUM FSide
  BUY "Buy"
  SELL "Sell"
ENDENUM
STRUCT FLeg
  LONG qty[3]
  FSide side
  STRING tag[5]
ENDSTRUCT
STRUCT FQuote 5401
  STRING code[11]
  FLeg legs[4]
  DOUBLE px[2]
  SHORT flags
ENDSTRUCT
)";

unsigned long gSize = 0;
volatile unsigned long gSink = 0;

void OnNotify(long, unsigned long, QVEventTypeEnum, QVNotifySubscribeResStruct* res) {
    const auto* p = static_cast<const unsigned char*>(res->MarketObject);
    if (p != nullptr)
        for (unsigned long i = 0; i < res->LenMarketObject; i++) gSink = gSink + p[i];
    if (res->DiffMask == nullptr || p == nullptr) return;
    for (unsigned long off = 0; off < gSize; off++) gSink = gSink + QVIsFieldChanged(off, res->DiffMask);
    auto* local = static_cast<char*>(std::calloc(1, gSize));
    QVUpdateMarketObject(local, static_cast<char*>(res->MarketObject), res->DiffMask);
    std::free(local);
}

bool Start() {
    if (QVInitExt(nullptr, nullptr) != 0) std::abort();
    std::string text(kClasses);
    ParseErrorRec err{};
    SkeletonPtr sk = QVParseD(text.data(), 1, nullptr, nullptr, &err);
    if (sk == nullptr || QVExtendClass(sk) != 0 || QVStart() != 0) std::abort();
    ObjPtr o = SKFindObj(GetModuleSkel(), nullptr, kClass);
    if (o == nullptr) std::abort();
    gSize = o->ObjSize;
    ConversDesc c{};
    c.SocketID = kSocket;
    c.IXOLayer = 2;
    c.Completed = 1;
    AddConversDesc(&c, "fuzz");
    QVMask mask = QVCreateMask(kClass);
    for (int i = 0; i < 2; i++) {
        const long id = QVStartSubscribeClassExt(static_cast<long>(kSocket), QVComunicationModeDefault,
                                                 QVDiffMaskedFlowAll, kClass, 0, nullptr, QVQueryAll, 0, nullptr,
                                                 nullptr, nullptr, OnNotify, 1, 0, i == 0 ? nullptr : mask);
        if (id <= 0) std::abort();
        ConversDesc* conv = GetConversDesc(kSocket, nullptr, "fuzz");
        SubscrDesc* s = FindSubscrDesc(conv->SubscriptionList, SubscrMatch{kSubscrID, 0, 0, 0, id, 0});
        s->Opened = 1;
        s->SubscribeKey = i + 1;
        SubscriptionsChanged();
    }
    QVDestroyMask(mask);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = Start();
    (void)started;
    if (size < 3) return 0;
    const auto action = static_cast<EntityAction>(data[0] % 8);
    const LTUD key = data[1] % 4;  // 1 and 2 match, 0 and 3 reach every subscription
    const LTUD masked = data[2] & 1, diff = (data[2] >> 1) & 1;
    data += 3;
    size -= 3;
    // The engine's buffer: the object, the mask's length word, the 64 bytes of mask.
    const size_t len = gSize + sizeof(long) + GC_CHANGE_MASK_BITS / 8;
    auto* buf = static_cast<unsigned char*>(std::calloc(1, len));
    std::memcpy(buf, data, size < len ? size : len);
    LTUD p1[4] = {1, 2, key, 0};
    LTUD p2[8] = {static_cast<LTUD>(kSocket), 1, 0, masked, 0, 0, diff, 0};
    qvtest::GatewayInjectUpdate(kClass, buf, len, p1, p2, action);
    std::free(buf);
    return 0;
}

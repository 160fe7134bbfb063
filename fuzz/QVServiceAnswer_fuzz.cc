// Arbitrary bytes as the answer object of a service lookup, through the lookup's result path,
// under the gateway engine stand-in. The reconnect to any answered address is refused, so every
// input must end in exactly one open callback with -2, -25 or -7, and the lookup conversation gone.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "GatewayStub.h"
#include "QVApi.h"
#include "QVConversation.h"

namespace {

int gCalls = 0;
long gResult = 0;
unsigned long gNextSocket = 1;

void OnOpen(long, long result, QVOpenResStruct*) {
    gCalls++;
    gResult = result;
}

long Gateway(long classID, EntityAction action, void* env) {
    if (classID == GC_SOCKET_ID && action == EntityADD) {
        auto* s = static_cast<GC_SOCKETRec*>(env);
        if (std::strcmp(s->Address, "access.point") != 0) return -1;
        s->SocketID = gNextSocket++;
    }
    if (classID == GC_CHANNEL_ID && action == EntityADD) static_cast<GC_CHANNELRec*>(env)->ChannelID = 1;
    return 0;
}

long Sender(unsigned long, VUN_JNV_NAMERec*) { return 0; }

bool Start() {
    if (QVInitExt(nullptr, nullptr) != 0 || QVStart() != 0) std::abort();
    qvtest::GatewayScript().handler = Gateway;
    QVSetLookupSender(Sender);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = Start();
    (void)started;
    qvtest::GatewayRecords().clear();
    gCalls = 0;
    const unsigned long lookup = gNextSocket;
    QVOpenConversationExt(const_cast<char*>("access.point"), 7000, QVUserTrader, 1, const_cast<char*>("u"),
                          const_cast<char*>("p"), nullptr, 0, OnOpen, nullptr, 0, const_cast<char*>("PRICES"),
                          nullptr);
    GC_LOGIN_RESRec login{};
    login.SocketID = lookup;
    qvtest::GatewayInjectAnswer(GC_LOGIN_RES_ID, &login, static_cast<long>(lookup), 1);
    // The answer's bytes, as many as the record holds; the rest zero.
    auto* ans = static_cast<VUN_JNV_NAMERec*>(std::calloc(1, sizeof(VUN_JNV_NAMERec)));
    std::memcpy(ans, data, size < sizeof *ans ? size : sizeof *ans);
    QVSendTransactionResStruct res{};
    res.ResultClassID = size > 0 && data[0] == 0xff ? 705 : VUN_JNV_NAME_ID;
    res.ResultObject = ans;
    ServiceTxResponse(static_cast<long>(lookup), 0, &res);
    std::free(ans);
    if (gCalls != 1 || (gResult != -2 && gResult != -25 && gResult != -7)) std::abort();
    if (GetConversDesc(lookup, nullptr, "fuzz") != nullptr) std::abort();
    return 0;
}

// Arbitrary data events from a peer, through the engine's receive demultiplexer, with an owner
// module whose handlers read the whole body behind each header and decode it as an application
// object. The message lies in a heap copy of its exact length, so any read past it is caught. The
// first input byte chooses extras:
//   bit 0: the message starts one byte past an aligned address
//   bit 1: the event comes on a channel (connection 0x10001) rather than the socket
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "GCEngine.h"
#include "GCInternal.h"
#include "MLAdapters.h"
#include "SKCodec.h"
#include "hipx.h"

namespace {

constexpr long kEngine = 3;
constexpr long kOwner = 65030;

long Swallow(long, long, EntityAction, long, void*, long, LTUD*, LTUD*) { return 0; }

SkeletonPtr& Owner() {
    static SkeletonPtr sk = InitSkeletonhipx();  // any dictionary serves as the owner's classes
    return sk;
}

volatile unsigned char g_sink;

// Reads every body byte and decodes the body as the owner's class named by the header's first word.
void ReadBody(long, long, void* Msg, long LenMsg) {
    const long bodyLen = static_cast<long>(GCNetMsgLen()) - LenMsg;
    if (bodyLen < 0) std::abort();  // the demultiplexer never hands over a header longer than its message
    const unsigned char* body = reinterpret_cast<unsigned char*>(GCNetMsg()) + LenMsg;
    for (long i = 0; i < bodyLen; i++) g_sink = g_sink ^ body[i];
    if (bodyLen == 0) return;
    long typeID = static_cast<long>(*static_cast<unsigned long*>(Msg));
    static std::vector<unsigned char> out(32768);
    long outLen = static_cast<long>(out.size());
    SKNetBuff2Msg(Owner(), nullptr, &typeID, const_cast<unsigned char*>(body), bodyLen, out.data(), &outLen);
}

bool SetUp() {
    MLInit();
    static SkeletonPtr engine = InitSkeletonhipx();
    MLRegisterModuleExt(kEngine, const_cast<char*>("GClient"), &engine, nullptr, Swallow, nullptr, nullptr, nullptr);
    MLRegisterModuleExt(kOwner, const_cast<char*>("Owner"), &Owner(), nullptr, Swallow, nullptr, nullptr, nullptr);
    hipx::SetEngineModule(kEngine, engine);
    GCOSPInit(kEngine, 1);
    for (long cls : {104L, 124L, 92L, 113L, 96L, 138L, 115L, 147L, 135L, 98L, 112L}) GCInstallMsgHandler(cls, ReadBody);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = SetUp();
    (void)ready;
    if (size < 1 || size > 40000) return 0;
    const unsigned flags = data[0];
    const size_t len = size - 1;
    std::vector<unsigned char> heap(len + (flags & 1));
    unsigned char* msg = heap.data() + (flags & 1);
    if (len > 0) std::memcpy(msg, data + 1, len);
    const DTDWORD conn = (flags & 2) ? 0x10001 : 1;
    GCOSPInterposeGetMessage(DT_EVENT_DATA, len > 0 ? msg : nullptr, static_cast<DTDWORD>(len), 160, conn, 0);
    return 0;
}

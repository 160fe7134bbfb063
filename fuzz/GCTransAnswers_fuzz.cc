// Transaction results and status answers from a peer: a valid header naming a result class, then
// arbitrary bytes as the result object, through the demultiplexer to the engine's handlers.
//   byte 0: bit 0 the status answer (else the result), bit 1 on a channel
//   byte 1: the result class (see PickClass); byte 2: the result code
//   the rest: the body
#include "GCAnswerFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = gcfuzz::SetUp();
    (void)ready;
    if (size < 3 || size > 40000) return 0;
    SIB_CLASS_TRANS_RESRec rec{};
    rec.Result = static_cast<SIB_TRANSRESULTEnum>(data[2] % 5);
    rec.ClassID = 500;
    rec.TID.CID = 0x12345;
    rec.ResClassID = static_cast<unsigned long>(gcfuzz::PickClass(data[1]));
    const long cls = (data[0] & 1) ? SIB_TRANS_STATUS_RES_ID : SIB_CLASS_TRANS_RES_ID;
    gcfuzz::Send(cls, &rec, data + 3, size - 3, (data[0] & 2) != 0);
    return 0;
}

// Feeds arbitrary bytes as one block received on a length-joined connection through the
// pump's dispatch. Every piece handed to the interposer must lie inside the block, the pieces
// must come in order without overlap, and nothing may stay queued afterwards.
#include <cstddef>
#include <cstdint>

#include "DTFakeBackEnd.h"
#include "QVDT.h"

namespace {

const char* g_begin = nullptr;
const char* g_end = nullptr;
const char* g_next = nullptr;

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

DTDWORD Piece(DTDWORD, const void* data, DTDWORD len, DTDWORD, DTDWORD, DTDWORD) {
    const auto* p = static_cast<const char*>(data);
    Check(len >= 0 && p >= g_next + 2 && p + len <= g_end);
    g_next = p + len;
    return 0;
}

struct Setup {
    dtfake::FakeBackEnd fake{77};
    DTDWORD conn = -1;
    Setup() {
        DTInit();
        fake.LoadInitOpen(32768);
        conn = DTOpenConnection(77, nullptr, CM_JOINMSG);
        DTSetInterposeConnGetMessage(77, conn, Piece);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup setup;
    if (size > 65535) return 0;
    setup.fake.Receive(setup.conn, data, static_cast<DTDWORD>(size));
    // The pieces handed out point into the queued block's own bytes.
    RcvPtr r = static_cast<RcvPtr>(DT->LRcv->Data);
    g_begin = static_cast<const char*>(r->Data);
    g_end = g_begin + size;
    g_next = g_begin;
    DTRun();
    Check(DTGetRcvQueueSize() == 0);
    return 0;
}

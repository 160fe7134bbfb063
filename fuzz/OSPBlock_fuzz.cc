// Feeds arbitrary bytes as one OSP block read from a socket: the receipt walk answers control
// PDUs (through a control-send slot that reads every byte it is given), then the dispatch walks
// the block again and delivers its data packets. Every delivered message must lie inside the
// queued block, and nothing may stay queued afterwards. The first byte chooses the socket
// (bit 0: server side) and whether the acknowledged channel already waits with a message queued
// (bit 1). Each input starts from a fresh transport and an empty call log of the back end. The
// transport's clock stands still, so that one pass always has the time to dispatch every message
// however slowly the machine runs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "DTFakeBackEnd.h"
#include "OSPChannel.h"
#include "OSPWalk.h"
#include "QVDT.h"

namespace {

const char* g_begin = nullptr;
const char* g_end = nullptr;
volatile unsigned g_sink = 0;

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

DTDWORD Delivered(DTDWORD type, const void* data, DTDWORD len, DTDWORD, DTDWORD, DTDWORD) {
    if (type != DT_EVENT_DATA) return 0;
    const auto* p = static_cast<const char*>(data);
    Check(len >= 0 && p >= g_begin && p + len <= g_end);
    return 0;
}

DTDWORD ControlSend(ConnPtr, char* buffer, int len, unsigned long* sent, int) {
    unsigned sum = 0;
    for (int i = 0; i < len; ++i) sum += static_cast<unsigned char>(buffer[i]);
    g_sink = sum;
    if (sent != nullptr) *sent = static_cast<unsigned long>(len);
    return 0;
}

// The peer opens a channel on the socket.
void PeerOpens(ConnPtr socket, ChannelTypeEnum g, FlowTypeEnum flow) {
    OSPOpenChannelReqRec req{g, flow};
    DTDWORD len = 0;
    auto* block = static_cast<char*>(DTMakeOSPOpenChannelReq(&req, &len));
    DTMangOSPMessage(socket, block + OSP_BLOCK_HEADER_LEN, len - OSP_BLOCK_HEADER_LEN, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 70000) return 0;
    static dtfake::FakeBackEnd fake(160);
    static const dtfake::ManualClock still;
    fake.table.IcSendMsgProc = ControlSend;
    fake.calls.clear();
    fake.written.clear();
    const unsigned flags = data[0];
    DTInit();
    fake.LoadInitOpen(32768);
    DTSetInterposeProtGetMessage(160, -1, Delivered);
    const DTDWORD client = DTOpenConnection(160, nullptr, CM_OSP);
    const DTDWORD modes[] = {CM_OSPGSEND, CM_OSPGRECV, CM_OSPNGSEND, CM_OSPNGRECV, CM_OSPNGSR};
    for (DTDWORD n = 1; n <= 5; ++n) {
        DTDWORD number = n;
        DTOpenChannel(160, client, modes[n - 1], &number);
    }
    const DTDWORD server = fake.Accept(DTEnableConnections(160, nullptr, CM_OSP));
    PeerOpens(fake.Conn(server), GChannel, SendFlow);
    PeerOpens(fake.Conn(server), GChannel, RecvFlow);
    PeerOpens(fake.Conn(server), NGChannel, SRFlow);
    if (flags & 2) {
        char m[] = "waiting";
        DTSendMessage(160, 65536 + client, m, 7, nullptr, 0, -1);
        DTSendMessage(160, 65536 + client, m, 7, nullptr, 0, -1);
    }
    const DTDWORD socket = (flags & 1) != 0 ? server : client;
    DTRun();  // the events of the set-up

    // The block in a heap buffer of exactly its length, as a back end holds it.
    const size_t len = size - 1;
    auto* block = static_cast<char*>(std::malloc(len == 0 ? 1 : len));
    if (len != 0) std::memcpy(block, data + 1, len);
    bool sound = false;
    qvdt::ParseOSPBlock(fake.Conn(socket), block, static_cast<DTDWORD>(len), &sound);
    std::free(block);
    fake.Receive(socket, data + 1, static_cast<DTDWORD>(len));
    // A block found sound on receipt is marked as the socket back end marks it, so that the
    // dispatch takes its fast walk, which trusts the mark.
    if (sound) DT->LRcvLast->ElemType = qvdt::kSoundOSPBlock;
    RcvPtr r = static_cast<RcvPtr>(DT->LRcvLast->Data);
    g_begin = static_cast<const char*>(r->Data);
    g_end = g_begin + len;
    DTRun();
    Check(DTGetRcvQueueSize() == 0);
    DTShutDown();
    return 0;
}

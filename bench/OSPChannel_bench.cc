// The OSP channel layer's hot paths against hand-written baselines in the same run:
//  - framing 1000 messages of 100 bytes (Urgent -1) into 8 KB blocks of a socket, against a loop
//    writing the same block and packet headers and data into one buffer;
//  - the receipt walk and the dispatch split of a 32 KB block of 100-byte packets, against one
//    pass over the same packet headers;
//  - the whole receive road of such a block after its read, as the socket back end takes it: a
//    copy into block memory, the receipt walk, the queue and the dispatch to an interposer,
//    against the same pass over the headers (plus the copy).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "DTBenchBackEnd.h"
#include "DTInternal.h"
#include "OSPChannel.h"
#include "OSPWalk.h"
#include "QVDT.h"

namespace {

constexpr int kMessages = 1000;
constexpr DTDWORD kSize = 100;
// A packet takes 12 + 100 = 112 bytes and the block header 8, so 73 packets fit in 8192 bytes and
// 1000 messages need 14 blocks, the last holding 51.
constexpr DTDWORD kBlock = 8192;

using dtbench::OpenConn;
using dtbench::Ok;
using dtbench::Written;

DTDWORD OpenChannel(ProtPtr, ConnPtr ch, void* number) {
    // The channel number goes in the high 16 bits and the parent's low 16 bits below it: channel 2
    // on connection 1 becomes 2 * 65536 + 1 = 131073.
    ch->ConnID = *static_cast<DTDWORD*>(number) * 65536 + (ch->ParentConn->ConnID & 0xFFFF);
    ch->Status = DT_CONN_NEGOTIATE;
    return 0;
}

// An OSP socket (identifier 1) with an unacknowledged channel 2 on it.
struct Transport {
    // Zeroed first, so the procedures not assigned in the constructor stay null. As a member, the
    // table lives as long as the transport that loaded it.
    ProtRec table{};
    DTDWORD channel = -1;
    // The order matters: the protocol is loaded, initialized and opened before the connection, and
    // the channel is opened last because it names connection 1 as its parent.
    Transport() {
        DTInit();
        table.TProtocol = 160;
        table.InitProtocolProc = table.OpenProtocolProc = Ok;
        table.OpenConnectionProc = OpenConn;
        table.OpenChannelProc = OpenChannel;
        table.SendProc = Written;
        DTLoadProtocol(&table);
        DTInitProtocol(160, 32768);
        DTOpenProtocol(160);
        DTOpenConnection(160, nullptr, CM_OSP);
        DTDWORD number = 2;
        channel = DTOpenChannel(160, 1, CM_OSPNGSR, &number);
    }
    // Shutting down here lets the next benchmark run begin again from DTInit, with the connection
    // it opens expected under identifier 1 once more.
    ~Transport() { DTShutDown(); }
};

// Writes the most significant byte first, whatever the machine's byte order: 100 becomes 00 00 00
// 64 in hexadecimal.
void Put32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

uint32_t Get32(const unsigned char* p) {
    // Each byte is widened to unsigned 32 bits before the shift; a plain byte would promote to
    // signed int, and a value of 128 or more shifted by 24 would not fit.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void BM_OSPFraming(benchmark::State& state) {
    Transport t;
    DTSetMaxPacketSize(160, 1, kBlock);
    char msg[kSize];
    std::memset(msg, 'f', sizeof msg);
    for (auto _ : state) {
        for (int i = 0; i < kMessages; ++i) DTSendMessage(160, t.channel, msg, kSize, nullptr, 0, -1);
        // The flush belongs to the timed work, because 1000 messages do not fill a whole number of
        // blocks and the remainder should not carry over into the next pass.
        DTFlushConnection(160, 1, 2);
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_OSPFraming);

void BM_OSPFramingBaselineLoop(benchmark::State& state) {
    // Room for all packets plus 20 block headers, more than the 14 that are needed.
    std::vector<unsigned char> buffer(static_cast<size_t>(kMessages) * (kSize + 12) + 8 * 20);
    char msg[kSize];
    std::memset(msg, 'f', sizeof msg);
    for (auto _ : state) {
        unsigned char* block = buffer.data();
        unsigned char* at = block + 8;
        uint32_t packets = 0;
        for (int i = 0; i < kMessages; ++i) {
            // The block is closed when the next packet would pass its limit. Its header can only
            // be written now, since length and count are known at the end; a full block records 73
            // * 112 = 8176 bytes, without the 8 of the header.
            if (at + 12 + kSize > block + kBlock) {
                Put32(block, static_cast<uint32_t>(at - block - 8));
                Put32(block + 4, packets);
                // The next block starts right behind the last one in the same buffer, so the loop
                // never overwrites a finished block within a pass.
                block = at;
                at = block + 8;
                packets = 0;
            }
            Put32(at, DataPacketMsg);
            Put32(at + 4, 2);
            Put32(at + 8, kSize);
            std::memcpy(at + 12, msg, kSize);
            at += 12 + kSize;
            ++packets;
        }
        // The loop closes a block only when another packet needs room, so the last one is closed
        // here.
        Put32(block, static_cast<uint32_t>(at - block - 8));
        Put32(block + 4, packets);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_OSPFramingBaselineLoop);

// A 32 KB block of 100-byte packets on channel 2.
std::vector<unsigned char> BigBlock() {
    // This gives 32760 / 112 = 292 whole packets, so the block is 8 + 292 * 112 = 32712 bytes long
    // and ends exactly at a packet boundary.
    const int packets = (32768 - 8) / (12 + kSize);
    std::vector<unsigned char> b(8 + static_cast<size_t>(packets) * (12 + kSize), 'd');
    Put32(b.data(), static_cast<uint32_t>(b.size() - 8));
    Put32(b.data() + 4, static_cast<uint32_t>(packets));
    for (int i = 0; i < packets; ++i) {
        unsigned char* p = b.data() + 8 + static_cast<size_t>(i) * (12 + kSize);
        Put32(p, DataPacketMsg);
        Put32(p + 4, 2);
        Put32(p + 8, kSize);
    }
    return b;
}

void BM_OSPBlockWalks(benchmark::State& state) {
    Transport t;
    std::vector<unsigned char> block = BigBlock();
    ConnPtr socket = DTGetConnFromID(160, 1);
    const auto len = static_cast<DTDWORD>(block.size());
    int64_t packets = 0;
    for (auto _ : state) {
        // The receipt walk runs over the whole block first; the split below then goes through the
        // same bytes packet by packet.
        DTParseOSPBlock(socket, block.data(), len);
        // These variables carry the split's position and counts from one call to the next, so they
        // are declared inside the loop and start from zero for each block.
        char* msg = nullptr;
        char* place = nullptr;
        DTDWORD mlen = 0, chid = 0, ok = 0;
        DTUWORD blockOK = 0, blockLen = 0, count = 0;
        DTDWORD r = 0;
        long bytes = 0;
        do {
            r = DTSplitOSPMessage(socket, block.data(), len, &msg, &mlen, &chid, &ok, 1, &blockOK, &blockLen, &count,
                                  &place);
            if (ok != 0) bytes += mlen;
            // Adding the ok value counts only the packets that the split accepted, and the item
            // rate is based on them.
            packets += ok;
        } while (r > 0);
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(packets);
}
BENCHMARK(BM_OSPBlockWalks);

size_t g_delivered = 0;
// Returns 0, which the receive baseline below takes as the condition for counting a packet's
// bytes.
DTDWORD Sink(DTDWORD, const void* data, DTDWORD len, DTDWORD, DTDWORD, DTDWORD) {
    benchmark::DoNotOptimize(data);
    g_delivered += static_cast<size_t>(len);
    return 0;
}

void BM_OSPBlockReceiveRoad(benchmark::State& state) {
    Transport t;
    // Installed after the transport is built, because every run sets the layer up anew.
    DTSetInterposeProtGetMessage(160, -1, Sink);
    const std::vector<unsigned char> block = BigBlock();
    ConnPtr socket = DTGetConnFromID(160, 1);
    const auto len = static_cast<DTDWORD>(block.size());
    // The delivered total is never reset between runs, so this run's share is taken as a
    // difference.
    const size_t before = g_delivered;
    for (auto _ : state) {
        // Each pass takes new block memory, since the queued element holds a pointer to it rather
        // than to the constant source block.
        auto* copy = static_cast<char*>(qvdt::TakeBlockMemory(block.size()));
        std::memcpy(copy, block.data(), block.size());
        bool sound = false;
        qvdt::ParseOSPBlock(socket, copy, len, &sound);
        DTLPtr elem = nullptr;
        RcvPtr r = DT->DTGetRcvProc(socket, 0, &elem);
        // The element is marked only when the receipt walk reported the block as sound, so the
        // mark depends on the walk having run before the element is filled.
        if (sound) elem->ElemType = qvdt::kSoundOSPBlock;
        r->Status = 1;
        r->Type = DT_EVENT_DATA;
        r->Data = copy;
        r->DataLen = len;
        // Handling the queue within the same pass keeps elements from piling up across iterations.
        DTMangQueueMessages(nullptr);
    }
    // The rate rests on bytes that reached Sink: a fully delivered block gives 29200 bytes, or 292
    // packets.
    state.SetItemsProcessed(static_cast<int64_t>((g_delivered - before) / kSize));
}
BENCHMARK(BM_OSPBlockReceiveRoad);

void BM_OSPBlockReceiveRoadBaseline(benchmark::State& state) {
    const std::vector<unsigned char> block = BigBlock();
    // Allocated once outside the loop, so the baseline pays for the copy but not for obtaining
    // memory.
    std::vector<unsigned char> copy(block.size());
    int64_t packets = 0;
    for (auto _ : state) {
        std::memcpy(copy.data(), block.data(), block.size());
        const unsigned char* p = copy.data();
        const unsigned char* end = p + copy.size();
        const uint32_t count = Get32(p + 4) & 0x7FFF;
        p += 8;
        long bytes = 0;
        // The walk stops at the stated count or when fewer than 12 bytes remain, so a header is
        // never read past the end; the check on plen does the same for the data.
        for (uint32_t i = 0; i < count && p + 12 <= end; ++i) {
            const uint32_t plen = Get32(p + 8) & 0xFFFF;
            if (p + 12 + plen > end) break;
            // Sink is called last, only for data packets with a nonzero channel, and is the direct
            // counterpart of the interposer call.
            if (Get32(p) == DataPacketMsg && Get32(p + 4) != 0 && Sink(DT_EVENT_DATA, p + 12, plen, 160, 0, -1) == 0)
                bytes += plen;
            p += 12 + plen;
            ++packets;
        }
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(packets);
}
BENCHMARK(BM_OSPBlockReceiveRoadBaseline);

// The same header pass as in the receive baseline but without the copy and the Sink call, to match
// a benchmark that walks the block in place.
void BM_OSPBlockWalksBaselineHeaders(benchmark::State& state) {
    std::vector<unsigned char> block = BigBlock();
    int64_t packets = 0;
    for (auto _ : state) {
        const unsigned char* p = block.data();
        const unsigned char* end = p + block.size();
        const uint32_t count = Get32(p + 4) & 0x7FFF;
        p += 8;
        long bytes = 0;
        for (uint32_t i = 0; i < count && p + 12 <= end; ++i) {
            const uint32_t type = Get32(p);
            const uint32_t channel = Get32(p + 4);
            const uint32_t plen = Get32(p + 8) & 0xFFFF;
            if (p + 12 + plen > end) break;
            if (type == DataPacketMsg && channel != 0) bytes += plen;
            p += 12 + plen;
            ++packets;
        }
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(packets);
}
BENCHMARK(BM_OSPBlockWalksBaselineHeaders);

}  // namespace

// Message queues and the pump: send descriptors and their placement, the send path of plain and
// length-joined connections, the idle pass, the time-bounded dispatch of received messages with
// the split of joined blocks, flushes, broadcast and the queue getters.
#include <malloc.h>
#include <sys/select.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "DTAlloc.h"
#include "DTInternal.h"
#include "OSPChannel.h"
#include "OSPTrace.h"
#include "OSPWalk.h"
#include "QVThreadOwn.h"

// Under AddressSanitizer the pools mark what they keep out of bounds (see IntoPool).
#if defined(__SANITIZE_ADDRESS__)
#  define QVDT_POISON_POOLED 1
#elif defined(__has_feature)
#  if __has_feature(address_sanitizer)
#    define QVDT_POISON_POOLED 1
#  endif
#endif
#ifdef QVDT_POISON_POOLED
#  include <sanitizer/asan_interface.h>
#endif

namespace qvdt {
namespace {

// The OSP channel layer of this folder, unless a test installs another.
const OSPChannelLayer kOSPLayer{DTOSPSendMessage, DTSplitOSPMessage};
OSPChannelLayer g_osp = kOSPLayer;
std::atomic<unsigned long> g_sendFlushes{0};

}  // namespace

namespace {
// What a pool keeps is out of bounds under AddressSanitizer while it waits there: a use of a
// record or block given back to its pool (a stale pointer the pool would otherwise hide, since
// its memory is never freed) is reported as a use after free would be.
#ifdef QVDT_POISON_POOLED
inline void IntoPool(const volatile void* p, size_t size) { ASAN_POISON_MEMORY_REGION(p, size); }
inline void OutOfPool(const volatile void* p, size_t size) { ASAN_UNPOISON_MEMORY_REGION(p, size); }
#else
inline void IntoPool(const volatile void*, size_t) {}
inline void OutOfPool(const volatile void*, size_t) {}
#endif

// Blocks up to the largest that a 32 KB receive buffer holds share one size; smaller ones than
// kPooledFrom and larger ones than kBlockRoom come from the heap as they are. A block smaller than
// kPooledFrom that a send descriptor held is kept too, as it is, for the next block that fits it:
// a flow whose blocks are written one message at a time takes no memory for each.
constexpr size_t kBlockRoom = 32776, kPooledFrom = 1024;
constexpr int kBlockPool = 128, kSmallPool = 64, kSndPool = 256;
struct BlockPool {
    void* blocks[kBlockPool];
    int count = 0;
    void* small[kSmallPool];
    int smallCount = 0;
    // Send descriptors: an element with its record, each its own heap block. The record is kept
    // beside its element too: the element's link to it lies in memory marked out of bounds, where
    // the leak checker does not look.
    DTLPtr snds[kSndPool];
    void* sndRecs[kSndPool];
    int sndCount = 0;
    ~BlockPool() {
        while (count > 0) std::free(Take());
        while (smallCount > 0) std::free(TakeSmall());
        while (sndCount > 0) {
            DTLPtr e = TakeSnd();
            std::free(e->Data);
            std::free(e);
        }
    }
    // The last block given back, usable again.
    void* Take() {
        void* block = blocks[--count];
        OutOfPool(block, malloc_usable_size(block));
        return block;
    }
    void Give(void* block, size_t room) {
        IntoPool(block, room);
        blocks[count++] = block;
    }
    void* TakeSmall() {
        void* block = small[--smallCount];
        OutOfPool(block, malloc_usable_size(block));
        return block;
    }
    DTLPtr TakeSnd() {
        DTLPtr e = snds[--sndCount];
        OutOfPool(e, sizeof(DTLDesc));
        OutOfPool(sndRecs[sndCount], sizeof(SndRec));
        return e;
    }
    void GiveSnd(DTLPtr e) {
        IntoPool(e->Data, sizeof(SndRec));
        sndRecs[sndCount] = e->Data;
        IntoPool(e, sizeof(DTLDesc));
        snds[sndCount++] = e;
    }
};
// Null when memory runs out: blocks then come from the heap and go back to it.
BlockPool* ThreadBlocks() { return qvthread::ThreadOwn<BlockPool>(); }
}  // namespace

// Room for len bytes in a joinable block. A block starts at its first message's size; one that
// grows takes at once the block memory kept for reuse when its limit fits it (joining a full
// block then costs no allocation and no copy but of the first message), else it grows
// geometrically so that each byte is copied a bounded number of times.
bool GrowBlock(void** data, size_t used, size_t len, size_t limit) {
    size_t want = used * 2 > len ? used * 2 : len;
    if (want < 256) want = 256;
    if (want > limit) want = limit > len ? limit : len;
    if (*data != nullptr && want <= kBlockRoom && limit <= kBlockRoom) {
        BlockPool* pool = ThreadBlocks();
        void* room = pool != nullptr && pool->count > 0 ? pool->Take() : Alloc(kBlockRoom);
        if (room == nullptr) return false;
        std::memcpy(room, *data, used);
        std::free(*data);
        *data = room;
        return true;
    }
    if (*data == nullptr && want < kPooledFrom) {
        // The last small block given back, when it has the room.
        BlockPool* pool = ThreadBlocks();
        if (pool != nullptr && pool->smallCount > 0 && malloc_usable_size(pool->small[pool->smallCount - 1]) >= want) {
            *data = pool->TakeSmall();
            return true;
        }
    }
    void* grown = Realloc(*data, want);
    if (grown == nullptr) return false;
    *data = grown;
    return true;
}

// A copy of the caller's send parameters when both pointer and length were given.
void CopySendParams(SndPtr s, void* Params, DTDWORD ParamsLen) {
    if (Params == nullptr || ParamsLen <= 0) return;
    s->SendParams = std::malloc(static_cast<size_t>(ParamsLen));
    if (s->SendParams == nullptr) return;
    std::memcpy(s->SendParams, Params, static_cast<size_t>(ParamsLen));
    s->ParamsLen = ParamsLen;
}

namespace {

void PutLength(unsigned char* at, DTDWORD len) {
    at[0] = static_cast<unsigned char>((len >> 8) & 0xFF);
    at[1] = static_cast<unsigned char>(len & 0xFF);
}


// Send descriptors are recycled: a block written or dropped gives its element and record back
// for the next block, so that a flow whose blocks go one by one allocates none. Each is its own
// heap block, so a queue freed the ordinary way (a connection's end) is still released correctly.
DTLPtr NewSndElem() {
    BlockPool* pool = ThreadBlocks();
    DTLPtr e = nullptr;
    if (pool != nullptr && pool->sndCount > 0) {
        e = pool->TakeSnd();
    } else {
        e = static_cast<DTLPtr>(Alloc(sizeof(DTLDesc)));
        void* rec = e != nullptr ? Alloc(sizeof(SndRec)) : nullptr;
        if (rec == nullptr) {
            std::free(e);
            return nullptr;
        }
        e->Data = rec;
    }
    void* rec = e->Data;
    *e = DTLDesc{};
    e->Data = rec;
    return e;
}

// Frees what the descriptor holds, and keeps its element and record (or frees them).
void RecycleSnd(DTLPtr e) {
    FreeSndContents(static_cast<SndPtr>(e->Data));
    BlockPool* pool = ThreadBlocks();
    if (pool != nullptr && pool->sndCount < kSndPool) {
        pool->GiveSnd(e);
    } else {
        std::free(e->Data);
        std::free(e);
    }
}

// A send queue taken off its connection, every descriptor recycled.
void ReleaseSndQueue(void* head) {
    for (auto e = static_cast<DTLPtr>(head); e != nullptr;) {
        DTLPtr next = e->NextList;
        RecycleSnd(e);
        e = next;
    }
}

// Takes a send descriptor out of its connection's queue and recycles it.
void RemoveSnd(ConnPtr c, DTLPtr e) {
    if (c->LSndLast == e) c->LSndLast = e->PrevList;
    UnlinkElem(&c->LSnd, e);
    RecycleSnd(e);
    if (c->NumSnd > 0) --c->NumSnd;
}

// Receive descriptors are recycled: every message costs one record, and the dispatch is the
// hot path. Each record is its own heap block, so a queue element freed the ordinary way
// (its data with it) is still released correctly. Pump thread only, like the queue itself.
constexpr int kRcvPool = 4096;
RcvPtr g_rcvPool[kRcvPool];
int g_rcvPooled = 0;

RcvPtr NewRcvRecord() {
    if (g_rcvPooled > 0) {
        RcvPtr r = g_rcvPool[--g_rcvPooled];
        OutOfPool(r, sizeof(RcvDesc));
        return r;
    }
    return static_cast<RcvPtr>(std::malloc(sizeof(RcvDesc)));
}

void RecycleRcvRecord(RcvPtr r) {
    if (g_rcvPooled < kRcvPool) {
        IntoPool(r, sizeof(RcvDesc));
        g_rcvPool[g_rcvPooled++] = r;
    } else {
        std::free(r);
    }
}

// The queue's elements are recycled the same way (one per received block), each its own heap
// block too; a recycled element comes back blank, its mark cleared.
DTLPtr g_rcvElemPool[kRcvPool];
int g_rcvElemPooled = 0;

DTLPtr NewRcvElem() {
    DTLPtr e = nullptr;
    if (g_rcvElemPooled > 0) {
        e = g_rcvElemPool[--g_rcvElemPooled];
        OutOfPool(e, sizeof(DTLDesc));
    } else if ((e = static_cast<DTLPtr>(Alloc(sizeof(DTLDesc)))) == nullptr) {
        return nullptr;
    }
    *e = DTLDesc{};
    return e;
}

void RecycleRcvElem(DTLPtr e) {
    if (g_rcvElemPooled < kRcvPool) {
        IntoPool(e, sizeof(DTLDesc));
        g_rcvElemPool[g_rcvElemPooled++] = e;
    } else {
        std::free(e);
    }
}

// A received message taken out of the queue, with its data: the record and the element go back
// to their pools.
void ReleaseRcvElem(void* elem) {
    auto e = static_cast<DTLPtr>(elem);
    auto* r = static_cast<RcvPtr>(e->Data);
    std::free(r->Data);
    std::free(r->PPD);
    RecycleRcvRecord(r);
    RecycleRcvElem(e);
}

// Takes a received descriptor out of the global queue, without releasing it; the counts follow.
void TakeOutRcv(DTLPtr e, ConnPtr conn) {
    if (DT->LRcvLast == e) DT->LRcvLast = e->PrevList;
    if (conn != nullptr && conn->NumRcv > 0) --conn->NumRcv;
    UnlinkElem(&DT->LRcv, e);
    if (DT->NumRcv > 0) --DT->NumRcv;
}

// Takes a received descriptor out of the global queue and recycles it (not its data).
void UnlinkRcv(DTLPtr e, ConnPtr conn) {
    TakeOutRcv(e, conn);
    RecycleRcvRecord(static_cast<RcvPtr>(e->Data));
    e->Data = nullptr;
    RecycleRcvElem(e);
}

// How long the dispatch may go on: 100 ms of wall clock, or (for the count-bounded
// variant) until 4 messages were delivered.
struct Budget {
    bool byCount;
    DTUDWORD start;
    bool Allows(DTDWORD delivered) const {
        if (byCount) return delivered < 4;
        return BudgetMilliSecs() - start <= 100;
    }
};

// The second the supervision last ran in (by the idle pass or DTAlive). Between the messages
// of a block it runs again only once the seconds clock has moved past that, since what it
// keeps, alives and silences, is counted in whole seconds; and always once after each block.
std::atomic<unsigned long> g_aliveSecond{0};  // atomic: DTAlive is exported

[[gnu::noinline]] void AliveIfTheSecondTurned() {
    if (DTTime() != g_aliveSecond.load(std::memory_order_relaxed)) DTAlive();
}

inline void AliveBetweenMessages() {
    if (SecondsMayHaveTurned()) AliveIfTheSecondTurned();
}

// Dispatches running now, the outermost included. An interposer may run the pump for each
// message; past this depth a nested dispatch delivers nothing and the backlog waits for the
// outer ones, so the stack grows with the depth, never with the backlog.
constexpr int kDispatchDepth = 8;
int g_dispatchDepth = 0;

struct DispatchLevel {
    DispatchLevel() { ++g_dispatchDepth; }
    ~DispatchLevel() { --g_dispatchDepth; }
    DispatchLevel(const DispatchLevel&) = delete;
    DispatchLevel& operator=(const DispatchLevel&) = delete;
};

// The interposers each depth of dispatch kept from the last OSP message it delivered: the next
// block of the same channel finds them current and gathers none. Kept only while their record
// is (see Receivers::Current); a depth's walk alone changes them.
Receivers g_keptReceivers[kDispatchDepth];

Receivers& KeptReceivers(DTDWORD prot) {
    Receivers& kept = g_keptReceivers[g_dispatchDepth - 1];
    kept.KeepFor(prot);
    return kept;
}

// Delivers the pieces of a joined block; answers the last interposer result.
DTDWORD DeliverJoined(char* data, DTDWORD len, DTDWORD prot, DTDWORD id, DTDWORD* count, DTDWORD last) {
    char* msg = nullptr;
    DTDWORD mlen = 0;
    Receivers receivers;
    for (;;) {
        const DTDWORD more = DTSplitMsg(data, len, &msg, &mlen);
        if (more < 0) {
            DTDebg(2, "DTSplitMsg: ERROR length past the end of the block (ConnID=%d DataLen=%d), rest dropped",
                   (int)id, (int)len);
            return last;
        }
        last = InterposeData(msg, mlen, prot, id, nullptr, nullptr, receivers);
        ++*count;
        if (more == 0 || DT == nullptr) return last;
        AliveBetweenMessages();
        if (DT == nullptr) return last;
    }
}

// The split's walk of an OSP block from where s stands (a blank state: the block's start),
// delivering its data packets under their channels' identifiers; first: none delivered yet.
DTDWORD SplitAndDeliver(ConnPtr socket, char* data, DTDWORD len, DTDWORD prot, SplitState s, bool first,
                        DTDWORD* count, DTDWORD last, Receivers* receivers) {
    DTDWORD mlen = 0;
    DTDWORD chid = 0;
    const DTDWORD socketID = socket->ConnID;
    unsigned long held = RecordsGeneration();
    for (;;) {
        DTDWORD okMsg = 0;
        const DTDWORD r = g_osp.SplitMessage(socket, data, len, &s.msg, &mlen, &chid, &okMsg, 1, &s.blockOK,
                                             &s.blockLen, &s.packets, &s.place);
        if (r < 0) {
            DTDebg(4, "DTSplitOSPMessage: ERROR %d", (int)r);
            return last;
        }
        if (okMsg != 0) {
            if (first && DT->DTNotifBlockProc != nullptr)
                DT->DTNotifBlockProc(socketID, static_cast<DTUWORD>(s.packets + 1), s.blockLen);
            first = false;
            last = InterposeData(s.msg, mlen, prot, chid, nullptr, nullptr, *receivers);
            ++*count;
        }
        if (r == 0 || DT == nullptr) return last;
        AliveBetweenMessages();
        if (DT == nullptr) return last;
        // The socket record may have gone with a protocol closed by an interposer. While no
        // record was removed the one held is still it: no lookup, so the one-entry lookup
        // cache keeps the channel that the next packet most likely names.
        if (RecordsGeneration() != held) {
            socket = DTGetConnFromID(prot, socketID);
            if (socket == nullptr) return last;
            held = RecordsGeneration();
        }
    }
}

// Delivers, from at on, the packets that repeat the type and channel words of the plain packet
// just delivered (words) to its channel's one interposer (one, kept for the channel chid when the
// channel was found, at the removal generation held), as long as nothing unusual is on between
// two of them: no record removed (the channel and the interposer are still what a lookup and a
// gathering would find), the channel's identifier and service unchanged, and the interposer
// generation unchanged (no interposer added or removed, and no interposers' line traced, as on
// entry). Between two packets the supervision runs when the second turned, as in the walk.
// Gives the packet where it stopped, *i and *count counting on; *done tells that it delivered
// the last one.
[[gnu::noinline]] char* DeliverAlike(char* at, uint64_t words, DTDWORD prot, DTDWORD chid, const Receivers::Alone one,
                                     DTUWORD packets, DTUWORD* i, DTDWORD* count, DTDWORD* last, bool* done) {
    DTUWORD n = *i;
    DTDWORD r = *last;
    if (!InterposeLineOff()) return at;
    while (one.of.CurrentAt(RecordsGeneration(), chid) && ospwire::TypeAndChannel(at) == words) {
        const DTDWORD mlen = ospwire::PacketLength(at);
        char* msg = at + OSP_PACKET_HEADER_LEN;
        at = msg + mlen;
        r = Receivers::Settle(one.proc(DT_EVENT_DATA, msg, mlen, prot, chid, one.of.key), prot, chid);
        if (++n == packets) {
            *done = true;
            break;
        }
        AliveBetweenMessages();
    }
    *count += n - *i;
    *i = n;
    *last = r;
    return at;
}

// Delivers the data packets of an OSP block under their channels' identifiers. A block found
// sound on receipt is not checked again: its plain data packets (see PlainPacket) go to the
// interposers with the channel found for them, and the split walks on from the first packet
// that is not plain, as it walks a block nobody checked, any block of a stand-in channel layer
// and every block while its lines are traced. p is the protocol record of prot; receivers are
// the interposers the walk keeps (of an earlier block too, while current).
DTDWORD DeliverOSP(ConnPtr socket, ProtPtr p, char* data, DTDWORD len, DTDWORD prot, bool sound, DTDWORD* count,
                   DTDWORD last, Receivers& receivers) {
    if (!sound || g_osp.SplitMessage != kOSPLayer.SplitMessage || OSPTraceOn(2))
        return SplitAndDeliver(socket, data, len, prot, SplitState{}, true, count, last, &receivers);
    DTUWORD blockLen = 0, packets = 0;
    DTUDWORD flags = 0;
    char* at = static_cast<char*>(GetOSPBlockHeader(data, &blockLen, &packets, &flags));
    const DTDWORD socketID = socket->ConnID;
    unsigned long held = RecordsGeneration();
    // The channel of the interposers kept from the last block is the one its next block most
    // likely names.
    ChannelMemo memo(prot, receivers.Conn(), receivers.For().records);
    // The channel of the last plain packet, and its packet's type and channel words: a packet
    // with the same words is plain too while no record was removed (a channel record keeps its
    // identifier and its mode, and is marked open only when it is made).
    ConnPtr plain = nullptr;
    uint64_t plainWords = 0;
    // As in the split's walk: the socket (and its protocol) found again once a record went; false
    // when the socket is gone.
    const auto socketStays = [&] {
        if (RecordsGeneration() == held) return true;
        plain = nullptr;
        socket = LookupConn(prot, socketID, &p);
        held = RecordsGeneration();
        return socket != nullptr;
    };
    for (DTUWORD i = 0; i < packets;) {
        const uint64_t words = ospwire::TypeAndChannel(at);
        ConnPtr ch = plain;
        if (ch == nullptr || words != plainWords) {
            const ospwire::PacketHeader h = ospwire::ReadPacketHeader(at);
            ch = h.channel != 0 ? memo.Find(OSPChannelID(h.channel, socket)) : nullptr;
            // A lookup that rebuilt the hash table wrote its debug lines, which run host code.
            if (!socketStays()) return last;
            if (!PlainPacket(h, ch)) {
                const SplitState from = SplitState::At(at, blockLen, static_cast<DTUWORD>(packets - i));
                return SplitAndDeliver(socket, data, len, prot, from, i == 0, count, last, &receivers);
            }
            plain = ch;
            plainWords = words;
        }
        const DTDWORD mlen = ospwire::PacketLength(at);
        char* msg = at + OSP_PACKET_HEADER_LEN;
        at = msg + mlen;
        const DTDWORD chid = ch->ConnID;
        if (i == 0 && DT->DTNotifBlockProc != nullptr) {
            DT->DTNotifBlockProc(socketID, static_cast<DTUWORD>(packets), blockLen);
            // The host's hook may have removed records: the interposers' walk looks them up.
            if (RecordsGeneration() != held) ch = plain = nullptr;
        }
        last = InterposeData(msg, mlen, prot, chid, ch != nullptr ? p : nullptr, ch, receivers);
        ++*count;
        if (++i == packets || DT == nullptr) return last;
        AliveBetweenMessages();
        // The packets after it that name its channel alike, while the interposers it went to
        // are those of that channel and nothing unusual is on.
        if (plain != nullptr && receivers.Conn() == plain) {
            const Receivers::Alone one = receivers.One();
            bool done = false;
            if (one.proc != nullptr && one.of.records == held)
                at = DeliverAlike(at, plainWords, prot, chid, one, packets, &i, count, &last, &done);
            if (done) return last;
        }
        if (DT == nullptr || !socketStays()) return last;
    }
    return last;
}

// One protocol's share of the idle pass. Its slots report events, whose hook may unload the
// protocol or end the transport: after each call the protocol is looked for again.
void IdleProtocol(ProtPtr p) {
    if (p->Status != 2) return;
    const DTDWORD prot = p->TProtocol;
    unsigned long generation = RecordsGeneration();
    if (p->AliveProc != nullptr) p->AliveProc(p, DT);
    if ((p = StillLoaded(p, prot, generation)) == nullptr) return;
    for (DTLPtr e = p->LConn; e != nullptr;) {
        DTLPtr next = e->NextList;
        auto* c = static_cast<ConnPtr>(e->Data);
        if (c->Status == DT_CONN_BROKEN && c->StopDestroy == 0 && DT->StopDestroy == 0 && c->NumRcv == 0) {
            generation = RecordsGeneration();
            DTDebg(4,
                   "********** DISTRUTTA CONNESSIONE ********* TProtocol=%d ConnID=%d NRecvConn=%d "
                   "TotNRecv=%d **********",
                   (int)prot, (int)c->ConnID, (int)c->NumRcv, (int)DT->NumRcv);
            // The line, and the disposal's own, run host code, which may dispose of records (this
            // one, the next) or close the protocol.
            if ((p = StillLoaded(p, prot, generation)) == nullptr) return;
            if (Held(p, prot, c, kByRecord, generation) != nullptr) DTDisposeConn(p, c);
            if ((p = StillLoaded(p, prot, generation)) == nullptr) return;
            next = StillListed(p->LConn, next, generation);
        }
        if (DT->EnableCalls != 0) {
            generation = RecordsGeneration();
            DTMangQueueMessages(nullptr);
            if ((p = StillLoaded(p, prot, generation)) == nullptr) return;
            next = StillListed(p->LConn, next, generation);
        }
        e = next;
    }
    generation = RecordsGeneration();
    if (p->IdleProc != nullptr) p->IdleProc(p, DT);
    if ((p = StillLoaded(p, prot, generation)) == nullptr) return;
    MangSend(p);
}

DTDWORD Dispatch(DTLPtr ExactlyMe, bool byCount) {
    if (DT == nullptr || g_dispatchDepth >= kDispatchDepth) return 0;
    const DispatchLevel level;
    Budget budget{byCount, BudgetMilliSecs()};
    // Nested dispatches (an interposer running the pump) must not lift the outer guard.
    const DTUDWORD guard = DT->StopDestroy;
    DT->StopDestroy = 1;
    DTDWORD count = 0;
    DTDWORD last = 0;
    bool started = false;
    bool done = false;
    // The message to deliver next; after host code the given element is first looked for in the
    // queue (it may have left it).
    const auto ready = [&](bool again) -> DTLPtr {
        if (ExactlyMe == nullptr) {
            DTLPtr e = DT->LRcv;
            while (e != nullptr && static_cast<RcvPtr>(e->Data)->Status != 1) e = e->NextList;
            return e;
        }
        if (again) {
            DTLPtr e = DT->LRcv;
            while (e != nullptr && e != ExactlyMe) e = e->NextList;
            if (e == nullptr) return nullptr;
        }
        return static_cast<RcvPtr>(ExactlyMe->Data)->Status == 1 ? ExactlyMe : nullptr;
    };
    while (!done && budget.Allows(count)) {
        DTLPtr e = ready(false);
        if (e != nullptr && !started) {
            started = true;
            // The line runs host code, which may close the message's connection (its messages
            // leave the queue) or end the transport: the message is looked for again.
            DTDebg(4, "QUEUE: START");
            if (DT == nullptr) return last;
            e = ready(true);
        }
        done = ExactlyMe != nullptr;
        if (e == nullptr) break;
        auto* r = static_cast<RcvPtr>(e->Data);
        // A message flushed with its connection is out of the queue, marked so (status 0), and
        // released when the outermost call returns: nothing of it is delivered.
        if (r->Status != 1) continue;
        DT->MsgTimeIn = r->TimeIn;
        // The message leaves the queue before anyone sees it: an interposer may run the pump
        // again without meeting it twice. Its data move out with it, no copy needed.
        char* data = static_cast<char*>(r->Data);
        const DTDWORD len = r->DataLen;
        const DTDWORD type = r->Type;
        const DTDWORD prot = r->TProtocol;
        const DTDWORD id = r->ConnID;
        std::free(r->PPD);
        ProtPtr p = nullptr;
        ConnPtr conn = LookupConn(prot, id, &p);
        const bool sound = e->ElemType == kSoundOSPBlock;
        UnlinkRcv(e, conn);
        if (type == DT_EVENT_DATA && conn != nullptr && (conn->ConnMode & CM_JOINMSG) != 0) {
            last = DeliverJoined(data, len, prot, id, &count, last);
            if (DT != nullptr) DTAlive();
        } else if (type == DT_EVENT_DATA && conn != nullptr && (conn->ConnMode & CM_OSP) != 0) {
            last = DeliverOSP(conn, p, data, len, prot, sound, &count, last, KeptReceivers(prot));
            if (DT != nullptr) DTAlive();
        } else {
            last = DTMangInterposeGetMessage(type, data, len, prot, id);
            ++count;
        }
        GiveBackBlockMemory(data);
        if (DT == nullptr) return last;
        DT->MsgTimeIn = 0;
    }
    DT->StopDestroy = guard;
    if (count > 0) DTDebg(4, "QUEUE: CountMsgs %d", (int)count);
    return last;
}

}  // namespace

void DropReceived(ConnPtr conn) {
    if (DT == nullptr || conn == nullptr) return;
    // A dispatch below this call may hold one of them: they leave the queue at once, marked
    // gone, and go when the outermost call returns.
    for (DTLPtr e = DT->LRcv; e != nullptr && conn->NumRcv > 0;) {
        DTLPtr next = e->NextList;
        auto* r = static_cast<RcvPtr>(e->Data);
        if (r->TProtocol == conn->TProtocol && r->ConnID == conn->ConnID) {
            TakeOutRcv(e, conn);
            r->Status = 0;
            ReleaseLater(ReleaseRcvElem, e);
        }
        e = next;
    }
}

unsigned long SendQueueFlushes() { return g_sendFlushes.load(std::memory_order_relaxed); }

void* TakeBlockMemory(size_t size) {
    if (size < kPooledFrom || size > kBlockRoom) return std::malloc(size);
    BlockPool* pool = ThreadBlocks();
    return pool != nullptr && pool->count > 0 ? pool->Take() : std::malloc(kBlockRoom);
}

void* HandOverReceiveBuffer(char** buffer, size_t capacity, size_t size) {
    if (size < kPooledFrom || capacity > kBlockRoom || size > capacity) return nullptr;
    void* fresh = TakeBlockMemory(kBlockRoom);
    if (fresh == nullptr) return nullptr;
    void* block = *buffer;
    *buffer = static_cast<char*>(fresh);
    return block;
}

void GiveBackBlockMemory(void* data) {
    BlockPool* pool = ThreadBlocks();
    // Only memory of about the pooled size is kept: a far larger block (a back end with larger
    // blocks) would stay held, at its size, for every small block after it.
    const size_t room = data != nullptr ? malloc_usable_size(data) : 0;
    if (pool != nullptr && pool->count < kBlockPool && room >= kBlockRoom && room < 2 * kBlockRoom) {
        pool->Give(data, room);
    } else if (pool != nullptr && pool->smallCount < kSmallPool && room != 0 && room < kPooledFrom) {
        IntoPool(data, room);
        pool->small[pool->smallCount++] = data;
    } else {
        std::free(data);
    }
}

size_t KeptBlockMemory() {
    const BlockPool* pool = ThreadBlocks();
    if (pool == nullptr) return 0;
    size_t kept = static_cast<size_t>(pool->count) * kBlockRoom;
    for (int i = 0; i < pool->smallCount; i++) kept += malloc_usable_size(pool->small[i]);
    return kept;
}

void DrainRecycledRecords() {
    while (g_rcvPooled > 0) std::free(NewRcvRecord());
    while (g_rcvElemPooled > 0) std::free(NewRcvElem());
    if (BlockPool* pool = ThreadBlocks()) {
        while (pool->smallCount > 0) std::free(pool->TakeSmall());
        while (pool->sndCount > 0) {
            DTLPtr e = pool->TakeSnd();
            std::free(e->Data);
            std::free(e);
        }
    }
}

void SetOSPChannelLayer(const OSPChannelLayer* layer) {
    g_osp.SendMessage = layer != nullptr && layer->SendMessage != nullptr ? layer->SendMessage : kOSPLayer.SendMessage;
    g_osp.SplitMessage =
        layer != nullptr && layer->SplitMessage != nullptr ? layer->SplitMessage : kOSPLayer.SplitMessage;
}

void FreeSndContents(SndPtr s) {
    std::free(s->PPD);
    GiveBackBlockMemory(s->Data);
    std::free(s->SendParams);
    s->PPD = s->Data = s->SendParams = nullptr;
}

int JoinSndMsg(ConnPtr conn, ProtPtr, const void* data, DTDWORD len) {
    SndPtr s = DTGetSnd(conn, 1, nullptr);
    if (s == nullptr) return 0;
    const DTDWORD newLen = s->DataLen + 2 + len;
    if (newLen > conn->MaxPacketSize) return -1;
    if (!ReserveBlock(&s->Data, static_cast<size_t>(s->DataLen), static_cast<size_t>(newLen),
                 static_cast<size_t>(conn->MaxPacketSize)))
        return -1;
    auto* at = static_cast<unsigned char*>(s->Data) + s->DataLen;
    PutLength(at, len);
    std::memcpy(at + 2, data, static_cast<size_t>(len));
    s->DataLen = newLen;
    return 1;
}

DTDWORD MangSendConn(ProtPtr p, ConnPtr c) {
    DTDWORD did = 0;
    const DTDWORD prot = p->TProtocol;
    for (;;) {
        DTLPtr head = c->LSnd;
        if (head == nullptr) break;
        auto* s = static_cast<SndPtr>(head->Data);
        if (s->Status == 1) {
            if (p->SendProc == nullptr || c->Multiplexed != 0) break;
            const unsigned long generation = RecordsGeneration();
            p->SendProc(p, c, s);
            // A failed write reports a break, whose hook may end the protocol or the transport.
            if (Held(p, prot, c, kByRecord, generation) == nullptr) break;
            // A broken socket flushes the queue: the head may be gone.
            if (c->Status == DT_CONN_BROKEN || c->LSnd != head || s->Status != 3) break;
        }
        if (s->Status != 3) break;
        RemoveSnd(c, head);
        did = 1;
    }
    return did;
}

void MangSend(ProtPtr p) {
    const DTDWORD prot = p->TProtocol;
    for (DTLPtr e = p->LConn; e != nullptr;) {
        DTLPtr next = e->NextList;
        const unsigned long generation = RecordsGeneration();
        MangSendConn(p, static_cast<ConnPtr>(e->Data));
        if ((p = StillLoaded(p, prot, generation)) == nullptr) return;
        e = StillListed(p->LConn, next, generation);
    }
}

struct timeval WaitInterval(long usec) {
    struct timeval tv{};
    if (usec <= 0) return tv;
    if (usec <= 999999) {
        tv.tv_usec = usec;
    } else {
        tv.tv_sec = usec / 1000000;
    }
    return tv;
}

}  // namespace qvdt

using namespace qvdt;

namespace {
// DTSendMessage's cases other than a queued message on an OSP channel.
[[gnu::noinline]] DTDWORD SendOther(ProtPtr p, ConnPtr c, DTDWORD TProtocol, DTDWORD ConnID, void* Data, DTDWORD DataLen,
                                    void* Params, DTDWORD ParamsLen, DTWORD Urgent);
}  // namespace

extern "C" {

RcvPtr DTNewRcv(ConnPtr conn) {
    if (DT == nullptr || conn == nullptr) return nullptr;
    RcvPtr r = NewRcvRecord();
    if (r == nullptr) return nullptr;
    *r = RcvRec{};
    r->TProtocol = conn->TProtocol;
    r->Status = 1;
    r->ConnID = conn->ConnID;
    DTLPtr e = NewRcvElem();
    if (e == nullptr) {
        RecycleRcvRecord(r);
        return nullptr;
    }
    LinkElem(&DT->LRcv, DT->LRcvLast, e);
    e->Data = r;
    DT->LRcvLast = e;
    if (DT->NumRcv > DT->MaxNumRcv) DT->MaxNumRcv = DT->NumRcv;
    if (conn->NumRcv > conn->MaxNumRcv) conn->MaxNumRcv = conn->NumRcv;
    ++DT->NumRcv;
    ++conn->NumRcv;
    return r;
}

RcvPtr DTGetRcv(ConnPtr conn, DTDWORD Status, DTLPtr* elem) {
    if (DT == nullptr || conn == nullptr) return nullptr;
    if (Status == 0) {
        RcvPtr r = DTNewRcv(conn);
        if (r != nullptr && elem != nullptr) *elem = DT->LRcvLast;
        return r;
    }
    for (DTLPtr e = DT->LRcv; e != nullptr; e = e->NextList) {
        auto* r = static_cast<RcvPtr>(e->Data);
        if (r->TProtocol == conn->TProtocol && r->ConnID == conn->ConnID && r->Status == Status) {
            if (elem != nullptr) *elem = e;
            return r;
        }
    }
    return nullptr;
}

SndPtr DTNewSnd(ConnPtr conn, DTWORD Urgent) {
    if (conn == nullptr) return nullptr;
    DTLPtr e = NewSndElem();
    if (e == nullptr) return nullptr;
    auto* rec = static_cast<SndPtr>(e->Data);
    *rec = SndRec{};
    rec->TProtocol = conn->TProtocol;
    rec->ConnID = conn->ConnID;
    if (Urgent != 1) {
        LinkElem(&conn->LSnd, conn->LSndLast, e);
    } else {
        DTLPtr head = conn->LSnd;
        DTLPtr after = nullptr;  // null: at the head
        if (head != nullptr && static_cast<SndPtr>(head->Data)->Status == 2)
            after = head->NextList != nullptr ? head->NextList : head;
        LinkElem(&conn->LSnd, after, e);
    }
    if (conn->LSndLast == nullptr || e->NextList == nullptr) conn->LSndLast = e;
    ++conn->NumSnd;
    if (conn->NumSnd > conn->MaxNumSnd) conn->MaxNumSnd = conn->NumSnd;
    return static_cast<SndPtr>(e->Data);
}

SndPtr DTGetSnd(ConnPtr conn, DTDWORD Status, DTLPtr* elem) {
    if (conn == nullptr) return nullptr;
    for (DTLPtr e = conn->LSndLast; e != nullptr; e = e->PrevList) {
        auto* s = static_cast<SndPtr>(e->Data);
        if (s->Status == Status) {
            if (elem != nullptr) *elem = e;
            return s;
        }
    }
    if (Status != 0) return nullptr;
    SndPtr s = DTNewSnd(conn, 0);
    if (s != nullptr && elem != nullptr) *elem = conn->LSndLast;
    return s;
}

DTDWORD DTSendMessage(DTDWORD TProtocol, DTDWORD ConnID, void* Data, DTDWORD DataLen, void* Params,
                      DTDWORD ParamsLen, DTWORD Urgent) {
    const qvdt::PumpCall call("DTSendMessage");
    if (!call) [[unlikely]]
        return -1;
    ProtPtr p = nullptr;
    ConnPtr c = LookupConn(TProtocol, ConnID, &p);
    if (Data == nullptr || DataLen <= 0 || c == nullptr) return -1;
    // A queued message on an OSP channel, the common case, goes straight to the layer; the
    // others are kept out of line, so that a sender of many small messages saves no registers.
    if (Urgent == -1 && c->Status != DT_CONN_BROKEN && (c->ConnMode & (CM_JOINMSG | CM_OSP)) == CM_OSP) {
        // Most of them join the socket's ready block: that takes no call of the whole layer.
        if (g_osp.SendMessage == kOSPLayer.SendMessage && p != nullptr && (Params == nullptr || ParamsLen <= 0) &&
            JoinOnChannel(c, Data, DataLen))
            return 0;
        return g_osp.SendMessage(p, c, Data, DataLen, Params, ParamsLen, Urgent);
    }
    return SendOther(p, c, TProtocol, ConnID, Data, DataLen, Params, ParamsLen, Urgent);
}

}  // extern "C"

namespace {

DTDWORD SendOther(ProtPtr p, ConnPtr c, DTDWORD TProtocol, DTDWORD ConnID, void* Data, DTDWORD DataLen, void* Params,
                  DTDWORD ParamsLen, DTWORD Urgent) {
    DTDWORD r = -1;
    if (c->Status != DT_CONN_BROKEN) {
        if ((c->ConnMode & CM_JOINMSG) != 0) {
            // The 2-byte length cannot describe a longer message.
            if (DataLen > 0xFFFF) return -1;
            const int joined = JoinSndMsg(c, p, Data, DataLen);
            if (joined == 1) {
                r = 0;
            } else if (SndPtr s = DTNewSnd(c, Urgent); s != nullptr) {
                const size_t total = static_cast<size_t>(DataLen) + 2;
                if (ReserveBlock(&s->Data, 0, total, static_cast<size_t>(c->MaxPacketSize))) {
                    PutLength(static_cast<unsigned char*>(s->Data), DataLen);
                    std::memcpy(static_cast<char*>(s->Data) + 2, Data, static_cast<size_t>(DataLen));
                    s->DataLen = static_cast<DTDWORD>(total);
                    CopySendParams(s, Params, ParamsLen);
                    s->Status = 1;
                    r = 0;
                } else {
                    s->Status = 3;  // nothing to write: the next send pass frees it
                }
                if (joined == -1) {
                    const unsigned long generation = RecordsGeneration();
                    MangSendConn(p, c);
                    // The full block was written, and a failed write may have ended the connection.
                    if (RecordsGeneration() != generation && ((p = StillLoaded(p, TProtocol, generation)) == nullptr ||
                                                              (c = FindConn(p, ConnID)) == nullptr))
                        return r;
                }
            }
        } else if ((c->ConnMode & CM_OSP) == 0) {
            if (SndPtr s = DTNewSnd(c, Urgent); s != nullptr) {
                const auto size = static_cast<size_t>(DataLen);
                if (ReserveBlock(&s->Data, 0, size, size)) {
                    std::memcpy(s->Data, Data, static_cast<size_t>(DataLen));
                    s->DataLen = DataLen;
                    CopySendParams(s, Params, ParamsLen);
                    s->Status = 1;
                    r = 0;
                } else {
                    s->Status = 3;
                }
            }
        } else {
            r = g_osp.SendMessage(p, c, Data, DataLen, Params, ParamsLen, Urgent);
        }
    }
    if (Urgent != -1) {
        if (c->Multiplexed != 0 && c->ParentConn != nullptr)
            MangSendConn(p, c->ParentConn);
        else
            MangSendConn(p, c);
    }
    return r;
}

}  // namespace

extern "C" {

DTDWORD DTSplitMsg(void* Data, DTDWORD DataLen, char** Msg, DTDWORD* MsgLen) {
    if (Data == nullptr || Msg == nullptr || MsgLen == nullptr) return -1;
    auto* base = static_cast<unsigned char*>(Data);
    DTDWORD lenAt = 0;
    if (*Msg != nullptr) {
        const auto prev = reinterpret_cast<unsigned char*>(*Msg) - base;
        if (prev < 2 || prev > DataLen || *MsgLen < 0 || *MsgLen > DataLen - prev) return -1;
        lenAt = static_cast<DTDWORD>(prev) + *MsgLen;
    }
    // The length field and the message it announces must both lie inside the data.
    if (lenAt + 2 > DataLen) return -1;
    const DTDWORD len = (static_cast<DTDWORD>(base[lenAt]) << 8) | base[lenAt + 1];
    const DTDWORD at = lenAt + 2;
    if (len > DataLen - at) return -1;
    *Msg = reinterpret_cast<char*>(base + at);
    *MsgLen = len;
    return at + len + 2 < DataLen ? 1 : 0;
}

namespace {
std::atomic<DTPassProcPtr> g_passProc{nullptr};
std::atomic<bool> g_inPassProc{false};
// The thread (fibre) that ran the last pass, known by its call state: where the layer above
// routes work meant for the pumping thread. A hint only: it grants no access to the pump.
std::atomic<const qvdt::CallState*> g_passThread{nullptr};
}  // namespace

void DTSetPassProc(DTPassProcPtr proc) { g_passProc.store(proc, std::memory_order_release); }

int DTOnPassThread(void) {
    const qvdt::CallState* last = g_passThread.load(std::memory_order_relaxed);
    return DTOnPumpThread() != 0 || last == nullptr || last == &qvdt::Calls() ? 1 : 0;
}

DTDWORD DTIdle(void) {
    const qvdt::PumpCall call("DTIdle");
    if (!call) return -1;
    if (DT == nullptr) return -1;
    qvdt::CallState& calls = qvdt::Calls();
    if (const qvdt::CallState* me = &calls; g_passThread.load(std::memory_order_relaxed) != me)
        g_passThread.store(me, std::memory_order_relaxed);
    // The layer above's work handed to the pump; it is host code to the transport, which it may
    // have shut down, and a pass it starts does not run it again.
    if (DTPassProcPtr pass = g_passProc.load(std::memory_order_acquire);
        pass != nullptr && !g_inPassProc.exchange(true, std::memory_order_acquire)) {
        pass();
        g_inPassProc.store(false, std::memory_order_release);
        if (DT == nullptr) return 0;
    }
    ++DT->DTIdleCount;
    ++DT->DTStackIdleCount;
    if (DT->DTStackIdleCount > DT->DTStackIdleCountMax) DT->DTStackIdleCountMax = DT->DTStackIdleCount;
    g_aliveSecond.store(DTTime(), std::memory_order_relaxed);
    for (DTLPtr pe = DT->LProtocols; pe != nullptr;) {
        DTLPtr pnext = pe->NextList;
        const unsigned long generation = RecordsGeneration();
        IdleProtocol(static_cast<ProtPtr>(pe->Data));
        if (DT == nullptr) return 0;
        pe = StillListed(DT->LProtocols, pnext, generation);
    }
    if (DT->DTStackIdleCount > 0) --DT->DTStackIdleCount;
    return 0;
}

DTDWORD DTAlive(void) {
    const qvdt::PumpCall call("DTAlive");
    if (!call) return -1;
    if (DT == nullptr) return -1;
    g_aliveSecond.store(DTTime(), std::memory_order_relaxed);
    for (DTLPtr e = DT->LProtocols; e != nullptr;) {
        DTLPtr next = e->NextList;
        auto* p = static_cast<ProtPtr>(e->Data);
        const unsigned long generation = RecordsGeneration();
        if (p->Status == 2 && p->AliveProc != nullptr) p->AliveProc(p, DT);
        if (DT == nullptr) break;
        e = StillListed(DT->LProtocols, next, generation);
    }
    return 0;
}

DTDWORD DTRun(void) {
    const qvdt::PumpCall call("DTRun");
    if (!call) return -1;
    if (DT == nullptr) return 0;
    DT->DTIdleCount = 0;
    DTDWORD r = 0;
    if (DTIdle() == 0 && DT != nullptr) r = DTMangQueueMessages(nullptr);
    if (DT != nullptr && DT->DTIdleCount > DT->DTIdleCountMax) DT->DTIdleCountMax = DT->DTIdleCount;
    return r;
}

DTDWORD DTMangQueueMessages(DTLPtr ExactlyMe) {
    const qvdt::PumpCall call("DTMangQueueMessages");
    if (!call) return -1;
    return Dispatch(ExactlyMe, false);
}

DTDWORD __DTMangQueueMessages(DTLPtr ExactlyMe) { return Dispatch(ExactlyMe, true); }

DTDWORD DTFlushConnection(DTDWORD TProtocol, DTDWORD ConnID, DTDWORD FlushMode) {
    const qvdt::PumpCall call("DTFlushConnection");
    if (!call) return -1;
    if (DT == nullptr) return 0;
    ProtPtr p = FindProt(TProtocol);
    ConnPtr c = FindConn(p, ConnID);
    if (c == nullptr) return 0;
    if ((FlushMode & 1) != 0) {
        // A dispatch below this call may hold one of them (a line it wrote ran host code that
        // closed the connection): they leave the queue at once, marked gone, and go when the
        // outermost call returns.
        for (DTLPtr e = DT->LRcv; e != nullptr;) {
            DTLPtr next = e->NextList;
            auto* r = static_cast<RcvPtr>(e->Data);
            if (r->TProtocol == TProtocol && r->ConnID == ConnID && r->Type == DT_EVENT_DATA) {
                TakeOutRcv(e, c);
                r->Status = 0;
                ReleaseLater(ReleaseRcvElem, e);
            }
            e = next;
        }
    }
    if ((FlushMode & 2) != 0) {
        // A writer below this call may still hold the head block (a failed write's line runs host
        // code that closes the connection): the queue leaves the connection at once, and its blocks
        // go when the outermost call returns. Called alone, nothing below holds them: they go now,
        // without a note to wait on (a flush after each block costs no allocation of its own).
        if (c->LSnd != nullptr) {
            g_sendFlushes.fetch_add(1, std::memory_order_relaxed);
            for (DTLPtr e = c->LSnd; e != nullptr; e = e->NextList) static_cast<SndPtr>(e->Data)->Status = 3;
            void* queue = std::exchange(c->LSnd, nullptr);
            if (call.Alone())
                ReleaseSndQueue(queue);
            else
                ReleaseLater(ReleaseSndQueue, queue);
        }
        c->LSndLast = nullptr;
        c->NumSnd = 0;
    }
    return 0;
}

DTDWORD DTSendBroadCastMessage(void* Data, DTDWORD DataLen) {
    const qvdt::PumpCall call("DTSendBroadCastMessage");
    if (!call) return -1;
    if (DT == nullptr) return 0;
    for (DTLPtr pe = DT->LProtocols; pe != nullptr;) {
        DTLPtr pnext = pe->NextList;
        auto* p = static_cast<ProtPtr>(pe->Data);
        const DTDWORD prot = p->TProtocol;
        const unsigned long protGeneration = RecordsGeneration();
        for (DTLPtr e = p->LConn; e != nullptr;) {
            DTLPtr next = e->NextList;
            auto* c = static_cast<ConnPtr>(e->Data);
            const unsigned long generation = RecordsGeneration();
            if (c->Type == DT_SERVER_SIDE && (c->Status == DT_CONN_OPEN || c->Status == DT_CONN_READING) &&
                DTSendMessage(prot, c->ConnID, Data, DataLen, nullptr, 0, 0) != 0)
                return -1;
            // A failed write reports a break, whose hook may end the protocol or the transport.
            if ((p = StillLoaded(p, prot, generation)) == nullptr) break;
            e = StillListed(p->LConn, next, generation);
        }
        if (DT == nullptr) return 0;
        pe = StillListed(DT->LProtocols, pnext, protGeneration);
    }
    return 0;
}

void DTWait(long usec) {
    struct timeval tv = WaitInterval(usec);
    select(0, nullptr, nullptr, nullptr, &tv);
}

DTDWORD DTGetMessageFromConn(DTDWORD TProtocol, DTDWORD ConnID, void* Data, DTDWORD* DataLen,
                             DTDWORD InterposeEnabled) {
    const qvdt::PumpCall call("DTGetMessageFromConn");
    if (!call) return -1;
    if (DT == nullptr || DataLen == nullptr) return 0;
    for (DTLPtr e = DT->LRcv; e != nullptr; e = e->NextList) {
        auto* r = static_cast<RcvPtr>(e->Data);
        if (r->TProtocol != TProtocol || r->ConnID != ConnID || r->Status != 1) continue;
        // *DataLen is the room in the caller's buffer: a message that does not fit stays queued
        // and the caller learns the length it needs.
        if (r->DataLen > *DataLen || (r->DataLen > 0 && Data == nullptr)) {
            *DataLen = r->DataLen;
            return -1;
        }
        const DTDWORD type = r->Type;
        const DTDWORD len = r->DataLen;
        if (len > 0) std::memcpy(Data, r->Data, static_cast<size_t>(len));
        *DataLen = len;
        std::free(r->Data);
        std::free(r->PPD);
        UnlinkRcv(e, FindConn(FindProt(TProtocol), ConnID));
        if (InterposeEnabled != 0) DTMangInterposeGetMessage(type, Data, len, TProtocol, ConnID);
        return type;
    }
    return 0;
}

DTUDWORD DTGetRcvQueueSize(void) { return DT != nullptr ? DT->NumRcv : 0; }

DTUDWORD DTGetConnRcvQueueSize(DTDWORD TProtocol, DTDWORD ConnID) {
    return ConnField(TProtocol, ConnID, &ConnDesc::NumRcv, 0UL);
}

DTUDWORD DTGetSndQueueSize(DTDWORD TProtocol, DTDWORD ConnID) {
    return ConnField(TProtocol, ConnID, &ConnDesc::NumSnd, 0UL);
}

DTDWORD DTSetMaxRcvQueueSize(DTDWORD TProtocol, DTDWORD ConnID, DTUDWORD QSize) {
    return SetConnField(TProtocol, ConnID, &ConnDesc::MaxRcv, QSize);
}

DTUDWORD DTGetMaxRecv(void) {
    if (DT == nullptr) return 0;
    const DTUDWORD m = DT->MaxNumRcv;
    DT->MaxNumRcv = 0;
    return m;
}

DTUDWORD DTGetMaxConnRecv(DTDWORD TProtocol, DTDWORD ConnID) {
    return ConnField(TProtocol, ConnID, &ConnDesc::MaxNumRcv, 0UL);
}

DTUDWORD DTGetMaxConnSend(DTDWORD TProtocol, DTDWORD ConnID) {
    const PumpHeld call("DTGetMaxConnSend");
    if (!call) return 0;
    ConnPtr c = DTGetConnFromID(TProtocol, ConnID);
    if (c == nullptr) return 0;
    const DTUDWORD m = c->MaxNumSnd;
    c->MaxNumSnd = 0;
    return m;
}

DTUDWORD DTGetCurrentMsgLineIn(void) { return DT != nullptr ? DT->MsgTimeIn : 0; }

DTDWORD DTPartialBlock(DTDWORD TProtocol, DTDWORD ConnID, DTDWORD* SStatus) {
    const PumpHeld call("DTPartialBlock");
    if (!call) return -1;
    ConnPtr c = DTGetConnFromID(TProtocol, ConnID);
    if (SStatus != nullptr) *SStatus = -1;
    if (c == nullptr) return -1;
    DTLPtr head = c->LSnd;
    if (head == nullptr) return 1;
    const DTDWORD status = static_cast<SndPtr>(head->Data)->Status;
    if (SStatus != nullptr) *SStatus = status;
    return head->NextList == nullptr && status == 1 ? 1 : 0;
}

DTDWORD DTGetConnQueueInfo(DTDWORD TProtocol, DTDWORD ConnID, DTDWORD* IHaveToDo, DTDWORD* SendBusy,
                           DTDWORD* Multiplexed, DTDWORD* SocketID) {
    const PumpHeld call("DTGetConnQueueInfo");
    if (!call) return -1;
    if (IHaveToDo != nullptr) *IHaveToDo = 0;
    if (SendBusy != nullptr) *SendBusy = 0;
    if (Multiplexed != nullptr) *Multiplexed = 0;
    ConnPtr c = DTGetConnFromID(TProtocol, ConnID);
    if (c == nullptr) return -1;
    if (Multiplexed != nullptr) *Multiplexed = c->Multiplexed;
    if (SocketID != nullptr) *SocketID = c->SocketID >= 0 ? c->SocketID : c->ConnID;
    DTLPtr head = c->LSnd;
    if (head != nullptr && static_cast<SndPtr>(head->Data)->Status == 3) head = head->NextList;
    if (SendBusy != nullptr && head != nullptr && c->WindowFull == 0) {
        const DTDWORD s = static_cast<SndPtr>(head->Data)->Status;
        *SendBusy = (s == 1 || s == 2) ? 1 : 0;
    }
    if (IHaveToDo != nullptr) *IHaveToDo = c->NumRcv > 0 ? 1 : 0;
    return 0;
}

}  // extern "C"

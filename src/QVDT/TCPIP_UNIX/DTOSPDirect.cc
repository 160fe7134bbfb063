// Direct-send mode: a host thread writes one OSP block straight onto a socket, serialised with
// the back end by one recursive lock and told by a per-socket record whether the pump has a
// block half written there. A sender never waits for the peer while it holds the lock, which
// every slot of the pump takes: a full socket is waited for in short slices with the lock
// released, up to the negotiation time-out, and a block the socket took only in part is finished
// the same way while the record keeps the pump and the other senders off that socket. A send
// still waiting when its conversation closes ends after the slice it is in, as at the time-out.

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "../DTInternal.h"
#include "DTHash.h"
#include "DTOSPTCPInternal.h"
#include "TCPSys.h"
#include "TCPUtil.h"

namespace {

struct DT_xQVAPI_ConnDesc {
    DTDWORD ConnID;
    DTDWORD sd;  // 0 after the connection was closed
    int Sending;  // 1 while the back end has a block half written on this socket
    long MaxPacketSize;
    int DirectHalf;  // 1 while a sender finishes a block half written on this socket
    unsigned Generation;  // changes with the socket, so a sender never finishes on another one
    unsigned Cancels;  // changes when the socket's conversation closes: a waiting send gives up
    qvtcp::Loss Loss;  // what a sender's write found on this socket, until the pump takes it in
};

std::atomic<int> g_on{0};
// Records whose DirectHalf is set: the pump's writes look a record up only while one is.
std::atomic<int> g_directHalves{0};
std::atomic<DTIsClassID_xQVAPIProcPtr> g_isDirectClass{nullptr};
DTHashPtr DT_xQVAPI_Hash = nullptr;  // read and written only under the lock
std::recursive_mutex DT_xQVAPI_Mutex;

DT_xQVAPI_ConnDesc* FindRecord(DTDWORD ConnID) {
    if (DT_xQVAPI_Hash == nullptr) return nullptr;
    return static_cast<DT_xQVAPI_ConnDesc*>(DTHashFind(DT_xQVAPI_Hash, reinterpret_cast<char*>(&ConnID)));
}

void PutWord(unsigned char* p, unsigned long v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// Whether the send that began at start has used up its time: the negotiation time-out covers
// every wait of one send.
bool Late(time_t start) { return osptcp::SECS() - start >= static_cast<time_t>(osptcp::NegotiationSeconds()); }

// How long one wait for the socket lasts before the sender looks at the record again.
constexpr int kWaitSliceMs = 20;
// The same time by the steady clock, so that the end comes whatever the transport's clock does.
// Not a count of waits: a wait for the pump's block returns at once while the socket is writable.
std::chrono::steady_clock::time_point SendDeadline() {
    return std::chrono::steady_clock::now() + std::chrono::seconds(osptcp::NegotiationSeconds());
}

// Whether a sender has a block half written on the socket of socketConn (lock held).
bool HalfWrittenBySender(DTDWORD socketConn) {
    const DT_xQVAPI_ConnDesc* r = FindRecord(socketConn);
    return r != nullptr && r->DirectHalf != 0;
}

enum class WaitEnd { Again, Gone, Cancelled };
// One wait with the lock released, for the socket to take data or the pump to finish its
// block; the record is then read again: Gone when the connection is gone or its socket changed,
// Cancelled when its conversation closed meanwhile.
WaitEnd WaitUnlocked(DTDWORD socketConn, DTDWORD ConnID, long sd, unsigned generation, unsigned cancels,
                     int* sending) {
    DTDebg(10, "****** DTSendMessage_xQVAPI ConnID=%ld release lock", static_cast<long>(ConnID));
    DTSend_xQVAPI_unlock();
    pollfd p = qvtcp::PollEntry(static_cast<int>(sd), POLLOUT);
    qvtcp::PollSockets(&p, 1, kWaitSliceMs);
    DTWait(50);
    DTDebg(10, "****** DTSendMessage_xQVAPI ConnID=%ld Acquiring lock...", static_cast<long>(ConnID));
    DTSend_xQVAPI_lock();
    DTDebg(10, "****** DTSendMessage_xQVAPI ConnID=%ld Lock acquired", static_cast<long>(ConnID));
    const DT_xQVAPI_ConnDesc* r = FindRecord(socketConn);
    if (r == nullptr || r->sd == 0 || static_cast<long>(r->sd) != sd || r->Generation != generation)
        return WaitEnd::Gone;
    if (r->Cancels != cancels) return WaitEnd::Cancelled;
    *sending = r->Sending;
    return WaitEnd::Again;
}

// Writes the block whole. Every wait (for the pump's or another sender's half-written block, for
// a full socket) releases the lock, which every slot of the pump takes. Until the first byte
// goes out the send may still fail with nothing written; once part of the block is out, the
// record keeps the pump and the other senders off the socket until the rest follows, and at the
// deadline, or when the conversation closes, the stream cannot be mended: the socket is shut
// down, and the pump's next read or write reports the break. Called and returning with the lock
// held.
DTDWORD WriteWhole(DT_xQVAPI_ConnDesc* rec, DTDWORD socketConn, DTDWORD ConnID, char* block, int len) {
    const long sd = static_cast<long>(rec->sd);
    const unsigned generation = rec->Generation;
    const unsigned cancels = rec->Cancels;
    int sending = rec->Sending;
    const time_t start = osptcp::SECS();
    unsigned long sent = 0;
    bool marked = false;
    bool ours = true;
    DTDWORD rc = -20;
    const auto deadline = SendDeadline();
    for (;;) {
        if (sent > 0 || (sending == 0 && rec->DirectHalf == 0)) {
            const int w = SendOSPMsg_xQVAPI(static_cast<int>(sd), block, len, &sent);
            if (sent == static_cast<unsigned long>(len)) {
                rc = 0;
                break;
            }
            if (w != 0 && w != -3) {
                // The pump's later read of the socket finds the end: the write's cause came first.
                rec->Loss = qvtcp::KeptLoss(rec->Loss, qvtcp::LossOfWriteOn(static_cast<int>(sd), w == -2 ? EPIPE : w));
                rc = -30;  // the socket failed: the connection is gone, as for a closed one
                break;
            }
            if (sent > 0 && !marked) {
                rec->DirectHalf = 1;
                g_directHalves.fetch_add(1);
                marked = true;
            }
        }
        if (Late(start) || std::chrono::steady_clock::now() >= deadline) break;
        const WaitEnd waited = WaitUnlocked(socketConn, ConnID, sd, generation, cancels, &sending);
        if (waited != WaitEnd::Again) {
            ours = waited == WaitEnd::Cancelled;  // once gone, what is left belongs to no stream
            rc = -30;
            break;
        }
        rec = FindRecord(socketConn);
    }
    if (ours && sent > 0 && sent < static_cast<unsigned long>(len)) shutdown(static_cast<int>(sd), SHUT_RDWR);
    if (marked) {
        // A socket changed meanwhile has had the mark taken off with the old socket.
        rec = FindRecord(socketConn);
        if (rec != nullptr && rec->Generation == generation && rec->DirectHalf != 0) {
            rec->DirectHalf = 0;
            g_directHalves.fetch_sub(1);
        }
    }
    return rc;
}

DTDWORD DirectSend(DTDWORD ConnID, const void* Data, DTDWORD DataLen) {
    const DTDWORD socketConn = ConnID & 0xFFFF;
    DT_xQVAPI_ConnDesc* rec = FindRecord(socketConn);
    if (rec == nullptr || rec->sd == 0) return -30;
    if (DataLen < 0 || (Data == nullptr && DataLen > 0) || DataLen + 20 > rec->MaxPacketSize) return -6;
    const int total = static_cast<int>(DataLen + 20);
    std::unique_ptr<char[]> block(new (std::nothrow) char[total]);
    if (!block) return -3;
    auto* p = reinterpret_cast<unsigned char*>(block.get());
    PutWord(p, static_cast<unsigned long>(DataLen + 12));
    PutWord(p + 4, 1);
    PutWord(p + 8, 4);  // a message of an unacknowledged channel
    PutWord(p + 12, (static_cast<unsigned long>(ConnID) >> 16) & 0xFFFF);
    PutWord(p + 16, static_cast<unsigned long>(DataLen));
    if (DataLen > 0) std::memcpy(block.get() + 20, Data, static_cast<size_t>(DataLen));
    return WriteWhole(rec, socketConn, ConnID, block.get(), total);
}

}  // namespace

void DTSetSend_xQVAPI(DTIsClassID_xQVAPIProcPtr proc) {
    g_isDirectClass.store(proc);
    g_on.store(1);
}

int DTGetSend_xQVAPI(long ClassID) {
    DTIsClassID_xQVAPIProcPtr proc = g_isDirectClass.load();
    if (g_on.load() == 0 || proc == nullptr) return 0;
    return ClassID == 0 ? 1 : (proc(ClassID) != 0 ? 1 : 0);
}

int DT_xQVAPI_Hash_Create(void) {
    if (DT_xQVAPI_Hash == nullptr) DT_xQVAPI_Hash = DTHashCreateEx(1031, 1, 1, sizeof(DTDWORD));
    return DT_xQVAPI_Hash != nullptr ? 0 : -1;
}

// The lock is a process-wide recursive mutex that exists from the start, so making it cannot fail.
int DTSend_xQVAPI_mutex_init(void) { return 0; }

void DTSend_xQVAPI_lock(void) { DT_xQVAPI_Mutex.lock(); }

void DTSend_xQVAPI_unlock(void) { DT_xQVAPI_Mutex.unlock(); }

void DTSetData_xQVAPI(DTDWORD, DTDWORD ConnID, long socketID, int sending, long MaxPacketSize) {
    if (DT_xQVAPI_Hash == nullptr) return;
    if (DT_xQVAPI_ConnDesc* r = FindRecord(ConnID)) {
        if (r->sd != static_cast<DTDWORD>(socketID)) {
            r->Generation++;
            r->Loss = qvtcp::Loss{};  // the old socket's
            if (r->DirectHalf != 0) {
                r->DirectHalf = 0;  // the mark was the old socket's
                g_directHalves.fetch_sub(1);
            }
        }
        r->sd = socketID;
        r->Sending = sending;
        r->MaxPacketSize = MaxPacketSize;
        return;
    }
    auto* r = static_cast<DT_xQVAPI_ConnDesc*>(std::calloc(1, sizeof(DT_xQVAPI_ConnDesc)));
    if (r == nullptr) return;
    *r = {ConnID, socketID, sending, MaxPacketSize, 0, 0, 0, qvtcp::Loss{}};
    if (DTHashAdd(DT_xQVAPI_Hash, reinterpret_cast<char*>(&ConnID), r) != 0) std::free(r);
}

void DTCancelSend_xQVAPI(DTDWORD ConnID) {
    const std::lock_guard<std::recursive_mutex> lock(DT_xQVAPI_Mutex);
    if (DT_xQVAPI_ConnDesc* r = FindRecord(ConnID & 0xFFFF)) r->Cancels++;
}

namespace qvtcp {

Loss TakeDirectLoss(DTDWORD socketConn, long sd) {
    const std::lock_guard<std::recursive_mutex> lock(DT_xQVAPI_Mutex);
    DT_xQVAPI_ConnDesc* r = FindRecord(socketConn);
    if (r == nullptr || r->sd == 0 || static_cast<long>(r->sd) != sd) return Loss{};
    return std::exchange(r->Loss, Loss{});
}

}  // namespace qvtcp

int DTGetData_xQVAPI(DTDWORD, DTDWORD ConnID, long* socketID, int* sending, long* MaxPacketSize) {
    const DT_xQVAPI_ConnDesc* r = FindRecord(ConnID);
    if (r == nullptr) return -1;
    if (socketID != nullptr) *socketID = r->sd;
    if (sending != nullptr) *sending = r->Sending;
    if (MaxPacketSize != nullptr) *MaxPacketSize = r->MaxPacketSize;
    return 0;
}

DTDWORD DTSendMessage_xQVAPI(DTDWORD, DTDWORD ConnID, void* Data, DTDWORD DataLen, void*, DTDWORD, DTWORD) {
    // A call of the transport: what host code at its lines closes is released when it returns.
    const qvdt::TransportCall call;
    const DTDWORD rc = DirectSend(ConnID, Data, DataLen);
    if (rc != 0) DTDebg(2, "DTSendMessage_xQVAPI(%ld),ConnID=%ldFAIL", static_cast<long>(rc), static_cast<long>(ConnID & 0xFFFF));
    return rc;
}

int SendOSPMsg_xQVAPI(int sd, char* Buffer, int Len, unsigned long* BytesSent) {
    if (ReadyToSend(sd) == 0) {
        DTDebg(10, "TCP: SendOSPMsg_xQVAPI **** No ReadyToSend ****");
        return 0;
    }
    const unsigned long done = BytesSent != nullptr ? *BytesSent : 0;
    if (Buffer == nullptr || Len < 0 || done >= static_cast<unsigned long>(Len)) return 0;
    const ssize_t n = qvtcp::Send(sd, Buffer + done, static_cast<size_t>(Len) - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
        if (BytesSent != nullptr) *BytesSent += static_cast<unsigned long>(n);
        return 0;
    }
    const int err = qvtcp::SocketErrno();
    if (err == EAGAIN || err == EWOULDBLOCK) {
        DTDebg(10, "TCP: SendOSPMsg_xQVAPI **** SEND ERROR EWOULDBLOCK ****");
        return -3;
    }
    if (err == EPIPE) {
        DTDebg(10, "TCP: SendOSPMsg_xQVAPI **** SEND ERROR EPIPE ****");
        return -2;
    }
    DTDebg(10, "TCP: SendOSPMsg_xQVAPI **** SEND ERROR [%d] ****", err);
    return err;
}

namespace osptcp {

bool DirectBlockOpen(const ConnPtr conn) { return conn != nullptr && DirectBlockOpenOn(conn->ConnID); }

bool DirectBlockOpenOn(DTDWORD ConnID) {
    return g_directHalves.load(std::memory_order_relaxed) != 0 && HalfWrittenBySender(ConnID & 0xFFFF);
}

}  // namespace osptcp

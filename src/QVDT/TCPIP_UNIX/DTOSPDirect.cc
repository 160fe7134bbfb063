// Direct-send mode: a host thread writes one OSP block straight onto a socket, serialised with
// the back end by one recursive lock and told by a per-socket record whether the pump has a
// block half written there.

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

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
};

std::atomic<int> g_on{0};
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
// both the wait for the pump's half-written block and the write.
bool Late(time_t start) { return osptcp::SECS() - start >= static_cast<time_t>(osptcp::NegotiationSeconds()); }

// Writes a whole block, checking readiness before each attempt. A socket that takes nothing
// before the deadline is given up; when part of the block already went out the stream is
// corrupt, so the socket is shut down and the pump's next read or write reports the break.
DTDWORD WriteWhole(long sd, char* block, int len, time_t start) {
    unsigned long sent = 0;
    while (sent < static_cast<unsigned long>(len)) {
        const int rc = SendOSPMsg_xQVAPI(static_cast<int>(sd), block, len, &sent);
        const bool late = Late(start);
        if (rc == 0 && (sent == static_cast<unsigned long>(len) || !late)) continue;
        if (sent > 0 && sent < static_cast<unsigned long>(len)) shutdown(static_cast<int>(sd), SHUT_RDWR);
        return -20;
    }
    return 0;
}

DTDWORD DirectSend(DTDWORD TProtocol, DTDWORD ConnID, const void* Data, DTDWORD DataLen) {
    const DTDWORD socketConn = ConnID & 0xFFFF;
    long sd = 0, maxPacket = 0;
    int sending = 0;
    if (DTGetData_xQVAPI(TProtocol, socketConn, &sd, &sending, &maxPacket) != 0 || sd == 0) return -30;
    if (DataLen < 0 || (Data == nullptr && DataLen > 0) || DataLen + 20 > maxPacket) return -6;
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
    const time_t start = osptcp::SECS();
    while (sending != 0) {
        // The pump must finish its block first: let it take the lock. A pump that cannot (the
        // sender runs on the pump's own thread, or the peer takes nothing) leaves the block
        // half written: the send fails at the deadline and writes nothing.
        if (Late(start)) return -20;
        DTDebg(10, "****** DTSendMessage_xQVAPI ConnID=%ld release lock", static_cast<long>(ConnID));
        DTSend_xQVAPI_unlock();
        DTWait(50);
        DTDebg(10, "****** DTSendMessage_xQVAPI ConnID=%ld Acquiring lock...", static_cast<long>(ConnID));
        DTSend_xQVAPI_lock();
        DTDebg(10, "****** DTSendMessage_xQVAPI ConnID=%ld Lock acquired", static_cast<long>(ConnID));
        if (DTGetData_xQVAPI(TProtocol, socketConn, &sd, &sending, &maxPacket) != 0 || sd == 0) return -30;
    }
    return WriteWhole(sd, block.get(), total, start);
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
        r->sd = socketID;
        r->Sending = sending;
        r->MaxPacketSize = MaxPacketSize;
        return;
    }
    auto* r = static_cast<DT_xQVAPI_ConnDesc*>(std::calloc(1, sizeof(DT_xQVAPI_ConnDesc)));
    if (r == nullptr) return;
    *r = {ConnID, socketID, sending, MaxPacketSize};
    if (DTHashAdd(DT_xQVAPI_Hash, reinterpret_cast<char*>(&ConnID), r) != 0) std::free(r);
}

int DTGetData_xQVAPI(DTDWORD, DTDWORD ConnID, long* socketID, int* sending, long* MaxPacketSize) {
    const DT_xQVAPI_ConnDesc* r = FindRecord(ConnID);
    if (r == nullptr) return -1;
    if (socketID != nullptr) *socketID = r->sd;
    if (sending != nullptr) *sending = r->Sending;
    if (MaxPacketSize != nullptr) *MaxPacketSize = r->MaxPacketSize;
    return 0;
}

DTDWORD DTSendMessage_xQVAPI(DTDWORD TProtocol, DTDWORD ConnID, void* Data, DTDWORD DataLen, void*, DTDWORD, DTWORD) {
    const DTDWORD rc = DirectSend(TProtocol, ConnID, Data, DataLen);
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

// The shared-memory message ring: a circular byte area of length-prefixed messages in a System V
// segment, every access under one System V semaphore. The header holds positions as offsets from
// the segment start, never addresses, so every process may map the segment where it likes; each
// access checks the header against this process's handle before it touches the data area.
#include "SMLib.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr int kHeaderSize = 32;
static_assert(sizeof(SMHeaderRec) == kHeaderSize, "the segment header is 32 bytes");

void NoDebug(char*, ...) {}

std::atomic<SMLDebgHandler> gDebg{NoDebug};

template <class... A>
void Debg(const char* fmt, A... args) {
    gDebg.load()(const_cast<char*>(fmt), args...);
}

// The diagnostics print addresses with "%d"/"%x": hand them the low bits as the number.
int AsInt(const void* p) { return static_cast<int>(reinterpret_cast<uintptr_t>(p)); }

// Waits for the ring (or, without wait, takes it only when free: EAGAIN otherwise).
int Lock(SMLPtr sml, bool wait = true) {
    const short flags = static_cast<short>(wait ? SEM_UNDO : (SEM_UNDO | IPC_NOWAIT));
    sembuf ops[2] = {{0, 0, flags}, {0, 1, SEM_UNDO}};
    if (semop(sml->semref, ops, 2) == 0) return 0;
    const int err = errno;
    if (wait || err != EAGAIN) Debg("LOCK SEMAPHORE ERROR (%d)(%s)", err, strerror(err));
    return err;
}

int Unlock(SMLPtr sml) {
    sembuf op = {0, -1, SEM_UNDO};
    return semop(sml->semref, &op, 1) == 0 ? 0 : errno;
}

bool MayRetry(int err) { return err == EINTR || err == EAGAIN; }

SMHeaderPtr Header(SMLPtr sml) { return reinterpret_cast<SMHeaderPtr>(sml->shmptr); }

// The header as another process may have left it: sound only when the size is this handle's,
// the count within the area, both positions inside the data area and the count consistent with
// their distance. Nothing is touched otherwise.
bool HeaderSound(SMLPtr sml, const SMHeaderRec& h) {
    const long long q = sml->qsize;
    if (h.qsize != sml->qsize || h.nowsize < 0 || h.nowsize > sml->qsize) return false;
    if (h.read < kHeaderSize || h.read >= kHeaderSize + q) return false;
    if (h.write < kHeaderSize || h.write >= kHeaderSize + q) return false;
    return (h.write - h.read + q) % q == h.nowsize % q;
}

// Copies len bytes between the caller's buffer and the data area from offset *pos on, in at most
// two pieces, and steps *pos on with the wrap.
void Transfer(SMLPtr sml, long long* pos, char* buf, long long len, bool toRing) {
    const long long end = kHeaderSize + static_cast<long long>(sml->qsize);
    long long first = end - *pos < len ? end - *pos : len;
    char* at = sml->shmptr + *pos;
    if (toRing) std::memcpy(at, buf, first);
    else std::memcpy(buf, at, first);
    *pos += first;
    if (*pos == end) *pos = kHeaderSize;
    if (first < len) {
        const long long rest = len - first;
        if (toRing) std::memcpy(sml->shmptr + *pos, buf + first, rest);
        else std::memcpy(buf + first, sml->shmptr + *pos, rest);
        *pos += rest;
    }
}

// Takes the lock and a copy of the header, which must be sound; false, with the caller's result
// in *refused, when either fails (an interrupted lock: 0, the caller may try again).
bool Enter(SMLPtr sml, SMHeaderRec* h, int* refused, bool wait = true) {
    const int err = Lock(sml, wait);
    if (err != 0) {
        *refused = MayRetry(err) ? 0 : -1;
        return false;
    }
    *h = *Header(sml);
    if (!HeaderSound(sml, *h)) {
        Unlock(sml);
        *refused = -1;
        return false;
    }
    return true;
}

void Release(SMLPtr sml) {
    if (sml->shmptr != nullptr) shmdt(sml->shmptr);
    delete sml;
}

}  // namespace

int SMLWriteNoWait(SMLPtr sml, void* msg, int msglen, bool wait) {
    if (sml == nullptr || msglen < 0 || (msg == nullptr && msglen > 0)) return -1;
    SMHeaderRec h;
    int refused;
    if (!Enter(sml, &h, &refused, wait)) return refused;
    if (static_cast<long long>(h.nowsize) + msglen + 4 > h.qsize) {
        Unlock(sml);
        return 0;
    }
    char prefix[4];
    std::memcpy(prefix, &msglen, 4);
    Transfer(sml, &h.write, prefix, 4, true);
    Transfer(sml, &h.write, static_cast<char*>(msg), msglen, true);
    h.nowsize += 4 + msglen;
    *Header(sml) = h;
    Unlock(sml);
    return msglen;
}

extern "C" {

void SMLSetDebug(SMLDebgHandler debgfun) { gDebg.store(debgfun != nullptr ? debgfun : NoDebug); }

SMLPtr SMLStart(int server, int key, int size) {
    Debg("SMLStart IN server(%d) key(%x) size(%d)", server, key, size);
    if (size <= 0 || size > 0x7FFFFFFF - kHeaderSize) return nullptr;
    auto* sml = new (std::nothrow) SMLDesc{};
    if (sml == nullptr) return nullptr;
    sml->semkey = sml->shmkey = static_cast<key_t>(key);
    sml->qsize = size;
    sml->server = server;
    sml->semref = sml->shmref = -1;

    Debg("Try to open shared (qsize=%d)", size);
    const size_t bytes = static_cast<size_t>(size) + kHeaderSize;
    bool created = false;
    sml->shmref = shmget(sml->shmkey, bytes, 0600);
    if (sml->shmref < 0 && server != 0) {
        // Exclusive create tells this call apart from one that raced it to the same key.
        sml->shmref = shmget(sml->shmkey, bytes, IPC_CREAT | IPC_EXCL | 0600);
        created = sml->shmref >= 0;
    }
    if (sml->shmref < 0) {
        const int err = errno;
        Debg("NON RIESCO AD APRIRE LA SHARED MEMORY ! (%d)(%s)", err, strerror(err));
        Release(sml);
        return nullptr;
    }
    void* at = shmat(sml->shmref, nullptr, 0);
    if (at == reinterpret_cast<void*>(-1)) {
        const int err = errno;
        Debg("NON RIESCO AD AGGANCIARE LA SHARED MEMORY ! (%d)(%s)", err, strerror(err));
        if (created) shmctl(sml->shmref, IPC_RMID, nullptr);
        Release(sml);
        return nullptr;
    }
    sml->shmptr = static_cast<char*>(at);

    Debg("Try to get semaphore");
    sml->semref = semget(sml->semkey, 1, created ? (IPC_CREAT | 0600) : 0600);
    if (sml->semref < 0) {
        const int err = errno;
        Debg("NON RIESCO A BECCARE IL SEMAFORO ! (%d)(%s)", err, strerror(err));
        if (created) shmctl(sml->shmref, IPC_RMID, nullptr);
        Release(sml);
        return nullptr;
    }

    SMHeaderPtr h = Header(sml);
    if (created) {
        *h = SMHeaderRec{size, 0, kHeaderSize, kHeaderSize, 0, 0};
    } else if (h->qsize != size) {
        Debg("SHARED MEMORY WRONG SIZE system=%d appl=%d", h->qsize, size);
        Release(sml);
        return nullptr;
    }
    sml->start = sml->shmptr + kHeaderSize;
    sml->stop = sml->start + size;
    Debg("START AT (%d) STOP AT (%d)", AsInt(sml->start), AsInt(sml->stop));
    Debg("SMLStart OUT");
    return sml;
}

int SMLStop(SMLPtr sml, int check) {
    if (sml == nullptr) return -1;
    Debg("SMLStop IN sml(%x)", static_cast<unsigned>(AsInt(sml)));
    Debg("Try to close shared");
    if (sml->server != 0) {
        int err;
        do {
            err = Lock(sml);
        } while (err != 0 && MayRetry(err));
        if (err != 0) Debg("Lock failed ?");
        if (check != 0 && err == 0) {
            Debg("Check shared");
            const int now = Header(sml)->nowsize;
            if (now != 0) {
                Debg("Shared not empty");
                Unlock(sml);
                return now;
            }
        }
        if (shmdt(sml->shmptr) != 0) {
            const int e = errno;
            Debg("NON RIESCO A SGANCIARE LA SHARED MEMORY ! (%d)(%s)", e, strerror(e));
        }
        if (shmctl(sml->shmref, IPC_RMID, nullptr) != 0) {
            const int e = errno;
            Debg("NON RIESCO A DISTRUGGERE LA SHARED MEMORY ! (%d)(%s)", e, strerror(e));
        }
        if (semctl(sml->semref, 0, IPC_RMID) != 0) {
            const int e = errno;
            Debg("NON RIESCO A DISTRUGGERE IL SEMAFORO ! (%d)(%s)", e, strerror(e));
        }
    } else if (shmdt(sml->shmptr) != 0) {
        const int e = errno;
        Debg("NON RIESCO A SGANCIARE LA SHARED MEMORY ! (%d)(%s)", e, strerror(e));
    }
    *sml = SMLDesc{};
    delete sml;
    Debg("SMLStop OUT");
    return 0;
}

void SMLRemove(int key) {
    const int shm = shmget(static_cast<key_t>(key), 0, 0);
    if (shm >= 0) shmctl(shm, IPC_RMID, nullptr);
    const int sem = semget(static_cast<key_t>(key), 0, 0);
    if (sem >= 0) semctl(sem, 0, IPC_RMID);
}

int SMLStat(SMLPtr sml, int* nowsize) {
    if (sml == nullptr || nowsize == nullptr) return -1;
    *nowsize = 0;
    const int err = Lock(sml);
    if (err != 0) return err;
    *nowsize = Header(sml)->nowsize;
    Unlock(sml);
    return 0;
}

int SMLWrite(SMLPtr sml, void* msg, int msglen) { return SMLWriteNoWait(sml, msg, msglen, true); }

int SMLRead(SMLPtr sml, void* msg, int msgsize) {
    if (sml == nullptr || msg == nullptr || msgsize < 0) return -1;
    SMHeaderRec h;
    int refused;
    if (!Enter(sml, &h, &refused)) return refused;
    if (h.nowsize == 0) {
        Unlock(sml);
        return 0;
    }
    // The ring stays as it was unless the whole message is taken.
    int len = -1;
    char prefix[4];
    if (h.nowsize >= 4) {
        Transfer(sml, &h.read, prefix, 4, false);
        std::memcpy(&len, prefix, 4);
    }
    if (len < 0 || len > h.nowsize - 4 || len > msgsize) {
        Unlock(sml);
        return -1;
    }
    Transfer(sml, &h.read, static_cast<char*>(msg), len, false);
    h.nowsize -= 4 + len;
    *Header(sml) = h;
    Unlock(sml);
    return len;
}

}  // extern "C"

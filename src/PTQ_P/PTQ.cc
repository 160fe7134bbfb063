// The older PTQ queue: an unbounded or bounded list, or a ring of fixed slots, with one
// process-wide signal procedure called after the mutex whenever waiters were woken.
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "PTQClock.h"
#include "PTQ_P.h"

namespace {

// Shared by every queue in the process and read outside their mutexes, hence atomic; null means no
// procedure is called.
std::atomic<PTQSignalFun> g_signal{nullptr};

bool IsRing(PTQPtr q) { return q->slots != nullptr; }
// A maxelem of 0 means no bound, so such a queue is never full.
bool IsFull(PTQPtr q) { return q->maxelem > 0 && q->numelem >= q->maxelem; }

void WakeAll(pthread_cond_t* cond, int n) {
    if (n == 1)
        pthread_cond_signal(cond);
    else if (n > 1)
        pthread_cond_broadcast(cond);
}

// Runs after the mutex is released, so the procedure may call functions that lock the queue; under
// the mutex that would deadlock. The pointer is loaded once, so a concurrent reset to null cannot
// fall between the test and the call.
void Notify(PTQPtr q, int woken) {
    PTQSignalFun f = g_signal.load();
    if (woken > 0 && f) f(q);
}

// Stores one message at the tail, or as the next one read when urgent. Mutex held, room checked.
void Put(PTQPtr q, PTQListPtr node, void* msg, int len, int lifo) {
    if (IsRing(q)) {
        int max = q->maxelem;
        int pos;
        if (lifo) {
            // headidx names the slot read last. With 4 slots and headidx at its initial -1, an
            // urgent write takes slot (-1 + 4) % 4 = 3 and sets headidx to 2, so the next read
            // lands on 3.
            pos = (q->headidx + max) % max;  // the slot before the next read position
            q->headidx = (pos - 1 + max) % max;
        } else {
            pos = (q->tailidx + 1) % max;
            q->tailidx = pos;
        }
        q->slots[pos].len = len;
        q->slots[pos].msg = msg;
        return;
    }
    node->len = len;
    node->msg = msg;
    node->next = nullptr;
    if (!q->head) {
        q->head = q->tail = node;
    } else if (lifo) {
        node->next = q->head;
        q->head = node;
    } else {
        q->tail->next = node;
        q->tail = node;
    }
}

// Takes the next message. Mutex held, queue not empty.
void Take(PTQPtr q, void** msg, int* len) {
    if (IsRing(q)) {
        // The index steps before the read: from -1 the first read takes slot 0, where the first
        // ordinary write went.
        q->headidx = (q->headidx + 1) % q->maxelem;
        *msg = q->slots[q->headidx].msg;
        *len = q->slots[q->headidx].len;
        q->slots[q->headidx].msg = nullptr;
        return;
    }
    PTQListPtr n = q->head;
    q->head = n->next;
    if (!q->head) q->tail = nullptr;
    *msg = n->msg;
    *len = n->len;
    std::free(n);
}

// Copies the message and allocates the node before taking the mutex, so a failed allocation
// returns 1 with the queue untouched. A failed write frees its own copy, while in reference mode
// msg remains the caller's. Timeout 0 gives up at once, a negative one waits without limit, a
// positive one is in milliseconds.
int ListOrRingWrite(PTQPtr q, void* msg, int len, int timeout, int lifo) {
    if (!q || len < 0) return 1;
    void* stored = msg;
    if (q->copy) {
        stored = nullptr;
        if (len > 0) {
            stored = std::malloc(static_cast<size_t>(len));
            if (!stored) return 1;
            if (msg)
                std::memcpy(stored, msg, static_cast<size_t>(len));
            else
                std::memset(stored, 0, static_cast<size_t>(len));
        }
    }
    PTQListPtr node = nullptr;
    if (!IsRing(q)) {
        node = static_cast<PTQListPtr>(std::calloc(1, sizeof(PTQListDesc)));
        if (!node) {
            if (q->copy) std::free(stored);
            return 1;
        }
    }
    struct timespec deadline;
    if (timeout > 0) PTQMakeTimeOut(&deadline, timeout);
    int woken = 0;
    pthread_mutex_lock(&q->mutx);
    if (IsFull(q) && timeout != 0) {
        ++q->writers;
        // Woken writers race for the freed room, so each tests again under the mutex; the absolute
        // deadline keeps repeated waits within one timeout.
        while (IsFull(q)) {
            if (timeout < 0) {
                pthread_cond_wait(&q->writeok, &q->mutx);
            } else if (pthread_cond_timedwait(&q->writeok, &q->mutx, &deadline) != 0) {
                break;
            }
        }
        --q->writers;
    }
    // The queue itself decides, not the wait's result: room that appeared just as the deadline
    // passed is still used.
    if (IsFull(q)) {
        pthread_mutex_unlock(&q->mutx);
        if (q->copy) std::free(stored);
        std::free(node);
        return 1;
    }
    // Readers wait only on an empty queue, so only the write that ends the emptiness has to wake
    // them; the test must come before numelem grows.
    if (q->numelem == 0) woken = q->readers;
    Put(q, node, stored, len, lifo);
    ++q->numelem;
    ++q->numwrite;
    WakeAll(&q->readok, woken);
    pthread_mutex_unlock(&q->mutx);
    Notify(q, woken);
    return 0;
}

// On entry *len is the size of buf; on success it becomes the message's full length, so a 10-byte
// message read into 4 bytes copies 4 and reports 10. In copy mode without buf the caller receives
// the stored block and has to free it; with buf the block is freed here and *msg stays null.
int ListOrRingRead(PTQPtr q, void** msg, int* len, void* buf, int timeout) {
    if (msg) *msg = nullptr;
    if (!q || !msg || !len) return 1;
    const int copy = q->copy;  // the queue may be closed by another thread once the mutex is let go
    struct timespec deadline;
    if (timeout > 0) PTQMakeTimeOut(&deadline, timeout);
    pthread_mutex_lock(&q->mutx);
    if (q->numelem == 0 && timeout != 0) {
        ++q->readers;
        if (timeout > 0) {
            // One wait: a wake-up that finds the queue empty still ends the read.
            pthread_cond_timedwait(&q->readok, &q->mutx, &deadline);
        } else {
            while (q->numelem == 0) pthread_cond_wait(&q->readok, &q->mutx);
        }
        --q->readers;
    }
    if (q->numelem == 0) {
        pthread_mutex_unlock(&q->mutx);
        *len = 0;
        return 1;
    }
    // Read before the removal: writers wait only while the queue is full, and after the decrement
    // it no longer is.
    int woken = IsFull(q) ? q->writers : 0;
    void* stored;
    int storedLen;
    Take(q, &stored, &storedLen);
    --q->numelem;
    ++q->numread;
    WakeAll(&q->writeok, woken);
    pthread_mutex_unlock(&q->mutx);
    Notify(q, woken);
    if (buf) {
        int n = storedLen < *len ? storedLen : *len;
        if (n > 0) {
            if (stored)
                std::memcpy(buf, stored, static_cast<size_t>(n));
            else
                std::memset(buf, 0, static_cast<size_t>(n));
        }
        if (copy)
            std::free(stored);
        else
            *msg = stored;
    } else {
        *msg = stored;
    }
    *len = storedLen;
    return 0;
}

// Gives the length of the next message without removing it, or -1 for a null or empty queue.
int HeadLen(PTQPtr q) {
    if (!q) return -1;
    pthread_mutex_lock(&q->mutx);
    int len = -1;
    if (q->numelem > 0) len = IsRing(q) ? q->slots[(q->headidx + 1) % q->maxelem].len : q->head->len;
    pthread_mutex_unlock(&q->mutx);
    return len;
}

}  // namespace

extern "C" {

// A max of 5 opens a ring of 5 slots, 0 an unbounded list, -5 a list bounded at 5.
PTQPtr PTQOpen(int max, int copy) {
    auto* q = static_cast<PTQPtr>(std::calloc(1, sizeof(PTQDesc)));
    if (!q) return nullptr;
    if (max >= 1) {
        q->slots = static_cast<SlotPtr>(std::calloc(static_cast<size_t>(max), sizeof(SlotDesc)));
        if (!q->slots) {
            std::free(q);
            return nullptr;
        }
        q->maxelem = max;
    } else {
        q->maxelem = max == INT_MIN ? INT_MAX : -max;  // -INT_MIN does not exist: the largest bound
    }
    q->copy = copy;
    q->headidx = q->tailidx = -1;
    q->read = ListOrRingRead;
    q->write = ListOrRingWrite;
    q->getlen = HeadLen;
    pthread_mutex_init(&q->mutx, nullptr);
    pthread_cond_init(&q->readok, nullptr);
    pthread_cond_init(&q->writeok, nullptr);
    return q;
}

int PTQClose(PTQPtr q) {
    if (!q) return 1;
    pthread_mutex_lock(&q->mutx);
    // Messages held or threads waiting on the conditions: the queue stays open.
    bool busy = q->numelem != 0 || q->readers != 0 || q->writers != 0;
    // Released before the destruction below, since destroying a locked mutex is undefined.
    pthread_mutex_unlock(&q->mutx);
    if (busy) return 1;
    pthread_cond_destroy(&q->writeok);
    pthread_cond_destroy(&q->readok);
    pthread_mutex_destroy(&q->mutx);
    std::free(q->slots);
    std::free(q);
    return 0;
}

int PTQWrite(PTQPtr q, void* msg, int len, int timeout, int lifo) {
    return q ? q->write(q, msg, len, timeout, lifo) : 1;
}

int PTQRead(PTQPtr q, void** msg, int* len, void* buf, int timeout) {
    if (msg) *msg = nullptr;
    return q ? q->read(q, msg, len, buf, timeout) : 1;
}

int PTQCount(PTQPtr q) {
    if (!q) return -1;
    pthread_mutex_lock(&q->mutx);
    int n = q->numelem;
    pthread_mutex_unlock(&q->mutx);
    return n;
}

// Waits at most once, counted among the readers so that a write wakes it. The result may still be
// 0 after a wake-up, when a reader took the message first.
int PTQCountTimeOut(PTQPtr q, int timeout) {
    if (!q) return 1;
    pthread_mutex_lock(&q->mutx);
    if (q->numelem == 0 && timeout != 0) {
        ++q->readers;
        if (timeout < 0) {
            pthread_cond_wait(&q->readok, &q->mutx);
        } else {
            ptq::TimedWait(&q->readok, &q->mutx, timeout);
        }
        --q->readers;
    }
    int n = q->numelem;
    pthread_mutex_unlock(&q->mutx);
    return n;
}

int PTQGetLen(PTQPtr q) { return q ? q->getlen(q) : -1; }

void PTQStatistic(PTQPtr q, int* numread, int* numwrite) {
    if (!q) return;
    pthread_mutex_lock(&q->mutx);
    if (numread) *numread = static_cast<int>(q->numread);
    if (numwrite) *numwrite = static_cast<int>(q->numwrite);
    pthread_mutex_unlock(&q->mutx);
}

void PTQSetSignal(PTQSignalFun proc) { g_signal.store(proc); }

}

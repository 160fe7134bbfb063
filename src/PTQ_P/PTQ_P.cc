// The PTQ_P message queue: copy or reference mode, bounded or not, arrival or comparison order,
// urgent writes, timed waits against the millisecond-since-midnight clock, and residence statistics.
#include "PTQ_P.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "PTQClock.h"
#include "PTQVersion.h"

namespace {

// The mutex of a queue, held for the lifetime of the guard.
class Locked {
public:
    explicit Locked(PTQ_PPtr q) : m_(&q->mutx) { pthread_mutex_lock(m_); }
    ~Locked() { pthread_mutex_unlock(m_); }
    // A copy would unlock the same mutex a second time.
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    pthread_mutex_t* m_;
};

bool Full(PTQ_PPtr q) { return q->maxelem != 0 && q->num_elem_in_queue >= q->maxelem; }

// Only copy mode owns the message bytes; in reference mode they stay the caller's.
void FreeNode(PTQ_PPtr q, ListPtr n) {
    if (q->copy) std::free(n->msg);
    std::free(n);
}

// Wakes one waiter, or all of them when more than one waits.
void Wake(pthread_cond_t* cond, unsigned int n) {
    if (n == 1)
        pthread_cond_signal(cond);
    else if (n > 1)
        pthread_cond_broadcast(cond);
}

// Runs with the mutex held, so the procedure must not call functions that lock this queue. With a
// minimum of 0 it is called even when nobody was woken.
void CallSignal(PTQ_PPtr q, PTQ_PSignalTypeEnum who, unsigned int woken) {
    if (q->gsigproc && (q->gsigtype == who || q->gsigtype == PTQ_PSignalForBoth) && woken >= q->gsig_min_num_waiter)
        q->gsigproc(q, who, static_cast<int>(woken), q->gsigud);
}

// Waits, counted in *waiting, while blocked() holds: not at all for timeout 0, without limit for a
// negative one, and while less than timeout ms have passed since start otherwise. Returns
// whether the condition cleared. Called with the mutex held.
template <class Blocked>
bool WaitWhile(PTQ_PPtr q, pthread_cond_t* cond, unsigned int* waiting, int timeout, long start, Blocked blocked) {
    if (!blocked()) return true;
    if (timeout == 0) return false;
    // The other side reads this count to decide whom to wake, and PTQ_PClose to refuse, so it has
    // to cover the whole wait.
    ++*waiting;
    while (blocked()) {
        if (timeout < 0) {
            pthread_cond_wait(cond, &q->mutx);
            continue;
        }
        // Recomputed after each wake-up: with a timeout of 500 and a wake-up at 200 that finds the
        // condition still blocked, the next wait lasts 300.
        long elapsed = ptq::MillisDiff(start, ptq::MillisNow());
        if (elapsed >= timeout) break;
        ptq::TimedWait(cond, &q->mutx, timeout - elapsed);
    }
    --*waiting;
    return !blocked();
}

// Links n into the queue; 3514 when nodup refuses it. Called with the mutex held.
int Insert(PTQ_PPtr q, ListPtr n, int lifo) {
    if (!q->head) {
        n->p_next = n->p_prev = nullptr;
        q->head = q->tail = n;
        return 0;
    }
    ListPtr before = nullptr;  // n goes before this node (null: at the tail)
    // With elemcmp the list stays in ascending order: in 10, 20, 20, 30 an ordinary 20 goes after
    // the second 20, an urgent one before the first. Without it nodup has no effect and urgent
    // means the head.
    if (!q->elemcmp) {
        before = lifo ? q->head : nullptr;
    } else if (lifo) {
        ListPtr p = q->head;
        for (; p; p = p->p_next) {
            int c = q->elemcmp(n->msg, n->len, p->msg, p->len);
            if (c <= 0) {
                // Equal messages stand together in the order, so the first node not below n
                // already shows whether there is a duplicate.
                if (c == 0 && q->nodup) return PTQ_P_DUPLICATE;
                break;
            }
        }
        before = p;
    } else {
        ListPtr p = q->tail;
        for (; p; p = p->p_prev) {
            int c = q->elemcmp(n->msg, n->len, p->msg, p->len);
            if (c >= 0) {
                if (c == 0 && q->nodup) return PTQ_P_DUPLICATE;
                break;
            }
        }
        // A null p means every node compares greater, so n becomes the new head.
        before = p ? p->p_next : q->head;
    }
    if (before) {
        n->p_next = before;
        n->p_prev = before->p_prev;
        if (before->p_prev)
            before->p_prev->p_next = n;
        else
            q->head = n;
        before->p_prev = n;
    } else {
        n->p_next = nullptr;
        n->p_prev = q->tail;
        q->tail->p_next = n;
        q->tail = n;
    }
    return 0;
}

// Copies a message out for a reader: at most *len bytes into buf; a null message zeroes them.
void CopyOut(void* buf, size_t cap, const void* msg, size_t len) {
    if (msg)
        std::memcpy(buf, msg, len < cap ? len : cap);
    else
        std::memset(buf, 0, cap);
}

void ClearOutputs(void* buf, size_t* len, void* msgOut) {
    // The buffer is cleared first, while *len still holds its size.
    if (buf && len) std::memset(buf, 0, *len);
    if (msgOut) *static_cast<void**>(msgOut) = nullptr;
    if (len) *len = 0;
}

// Builds the node before locking, so no allocation happens under the mutex. Returns 1 for a null
// queue, 2 or 3 for a failed allocation, 4 when full with timeout 0, 5 when the wait ran out. A
// failed write frees the node and its copy; a referenced message remains the caller's.
int ListWrite(PTQ_PPtr q, void* msg, size_t len, int timeout, int lifo) {
    if (!q) return 1;
    auto* n = static_cast<ListPtr>(std::calloc(1, sizeof(ListDesc)));
    if (!n) return 2;
    n->len = len;
    if (q->copy) {
        // For a null msg nothing is allocated but the length is kept, and readers get zeroes.
        if (len > 0 && msg) {
            n->msg = std::malloc(len);
            if (!n->msg) {
                std::free(n);
                return 3;
            }
            std::memcpy(n->msg, msg, len);
        }
    } else {
        n->msg = msg;
    }
    // Doubles as the start of the wait for room, so residence times include what the writer spent
    // waiting.
    n->ins_time = ptq::MillisNow();

    Locked lock(q);
    if (!WaitWhile(q, &q->writeok, &q->num_writers_waiting, timeout, n->ins_time, [q] { return Full(q); })) {
        FreeNode(q, n);
        return timeout == 0 ? 4 : 5;
    }
    // Counted before the insertion ends the emptiness. Insert can refuse a duplicate only on a
    // non-empty queue, when no reader's wake-up is due.
    unsigned int readers = q->num_elem_in_queue == 0 ? q->num_readers_waiting : 0;
    if (Insert(q, n, lifo) != 0) {
        FreeNode(q, n);
        return PTQ_P_DUPLICATE;
    }
    ++q->num_elem_in_queue;
    ++q->num_write_done;
    if (q->num_elem_in_queue > q->max_num) q->max_num = q->num_elem_in_queue;
    Wake(&q->readok, readers);
    CallSignal(q, PTQ_PSignalForReaders, readers);
    return 0;
}

// Returns 1 to 3 for missing arguments, 5 when empty with timeout 0, 6 when the wait ran out. With
// buf, *len is its size on entry and the full message length afterwards. Copy mode without buf
// discards the message, which PTQ_PFlush relies on when it has no procedure.
int ListRead(PTQ_PPtr q, void** msg, size_t* len, void* buf, int timeout) {
    long start = ptq::MillisNow();
    if (!q) return 1;
    if (!q->copy && !msg) return 2;
    if (buf && !len) return 3;
    ListPtr n;
    const int copy = q->copy;  // the queue may be closed by another thread once the mutex is let go
    {
        Locked lock(q);
        if (!WaitWhile(q, &q->readok, &q->num_readers_waiting, timeout, start,
                       [q] { return q->num_elem_in_queue == 0; })) {
            ClearOutputs(buf, len, msg);
            return timeout == 0 ? 5 : 6;
        }
        // Must precede the removal: afterwards Full would be false and waiting writers would not
        // be woken.
        unsigned int writers = Full(q) ? q->num_writers_waiting : 0;
        n = q->head;
        q->head = n->p_next;
        if (q->head)
            q->head->p_prev = nullptr;
        else
            q->tail = nullptr;
        --q->num_elem_in_queue;
        unsigned long reads = ++q->num_read_done;
        long residence = ptq::MillisDiff(n->ins_time, ptq::MillisNow());
        if (residence > q->maxTime) q->maxTime = residence;
        if (residence < q->minTime) q->minTime = residence;
        // Running mean: an average of 10 over 2 reads followed by a residence of 40 gives (10 * 2
        // + 40) / 3 = 20.
        q->avgTime = (q->avgTime * static_cast<double>(reads - 1) + static_cast<double>(residence)) /
                     static_cast<double>(reads);
        Wake(&q->writeok, writers);
        CallSignal(q, PTQ_PSignalForWriters, writers);
    }
    // The node is unlinked and belongs to this thread alone, so copying and freeing need no mutex.
    if (buf) CopyOut(buf, *len, n->msg, n->len);
    if (copy) {
        std::free(n->msg);
        if (msg) *msg = buf;
    } else {
        *msg = n->msg;
    }
    if (len) *len = n->len;
    std::free(n);
    return 0;
}

// Holds the mutex during the copy, since the message stays queued and a reader could otherwise
// free it. In reference mode *msg is the queued pointer itself, which another thread may still
// take.
int ListPeek(PTQ_PPtr q, const void** msg, size_t* len, void* buf, int timeout) {
    long start = ptq::MillisNow();
    if (!q || (!msg && !(buf && len))) return 1;
    if (q->copy && (!buf || !len)) return 2;
    if (buf && !len) return 3;
    Locked lock(q);
    if (!WaitWhile(q, &q->readok, &q->num_readers_waiting, timeout, start, [q] { return q->num_elem_in_queue == 0; })) {
        ClearOutputs(buf, len, msg);
        return timeout == 0 ? 5 : 6;
    }
    ListPtr n = q->head;
    if (buf) CopyOut(buf, *len, n->msg, n->len);
    if (msg) *msg = q->copy ? buf : n->msg;
    if (len) *len = n->len;
    return 0;
}

int ListHeadLen(PTQ_PPtr q, size_t* len) {
    if (!q) return -1;
    Locked lock(q);
    // An empty queue leaves *len alone, and the call still returns 0.
    if (q->head && len) *len = q->head->len;
    return 0;
}

}  // namespace

extern "C" {

PTQ_PPtr PTQ_POpen(unsigned int max, int copy, PTQ_PElemCmpFun cmpfun, int nodup) {
    PTQ_PVersion();
    auto* q = static_cast<PTQ_PPtr>(std::calloc(1, sizeof(PTQ_PDesc)));
    if (!q) return nullptr;
    q->read = ListRead;
    q->peek = ListPeek;
    q->write = ListWrite;
    q->get_head_msg_len = ListHeadLen;
    q->elemcmp = cmpfun;
    q->copy = copy;
    q->maxelem = max;
    q->nodup = nodup;
    pthread_mutex_init(&q->mutx, nullptr);
    pthread_cond_init(&q->readok, nullptr);
    pthread_cond_init(&q->writeok, nullptr);
    // Starts at the largest value so that the first residence time replaces it.
    q->minTime = LONG_MAX;
    q->globMinTime = LONG_MAX;
    return q;
}

int PTQ_PClose(PTQ_PPtr q) {
    if (!q) return 1;
    {
        // Threads waiting on the queue still use its conditions and mutex: refuse, as for messages.
        Locked lock(q);
        // The guard lives only in this block, so the mutex is unlocked again before it is
        // destroyed below.
        if (q->num_elem_in_queue != 0 || q->num_readers_waiting != 0 || q->num_writers_waiting != 0)
            return PTQ_P_BUSY;
    }
    pthread_cond_destroy(&q->writeok);
    pthread_cond_destroy(&q->readok);
    pthread_mutex_destroy(&q->mutx);
    std::free(q);
    return 0;
}

int PTQ_PWrite(PTQ_PPtr q, void* msg, size_t len, int timeout, int lifo) {
    return q ? q->write(q, msg, len, timeout, lifo) : 1;
}

int PTQ_PRead(PTQ_PPtr q, void** msg, size_t* len, void* buf, int timeout) {
    return q ? q->read(q, msg, len, buf, timeout) : 1;
}

int PTQ_PPeek(PTQ_PPtr q, const void** msg, size_t* len, void* buf, int timeout) {
    return q ? q->peek(q, msg, len, buf, timeout) : 1;
}

int PTQ_PGetHeadMsgLen(PTQ_PPtr q, size_t* len) { return q ? q->get_head_msg_len(q, len) : -1; }

int PTQ_PCount(int* num, PTQ_PPtr q) { return PTQ_PCountTimeOut(num, q, 0); }

// Waits once at most, so *num may be 0 after a wake-up or a timeout, and the call still returns 0.
int PTQ_PCountTimeOut(int* num, PTQ_PPtr q, int timeout) {
    if (!num || !q) return 1;
    Locked lock(q);
    if (q->num_elem_in_queue == 0 && timeout != 0) {
        ++q->num_readers_waiting;
        if (timeout < 0)
            pthread_cond_wait(&q->readok, &q->mutx);
        else
            ptq::TimedWait(&q->readok, &q->mutx, timeout);
        --q->num_readers_waiting;
    }
    *num = static_cast<int>(q->num_elem_in_queue);
    return 0;
}

// Alternates count and read until the queue is empty, passing each message to fp; a non-zero
// result from fp stops the flush and is returned, with that message already removed. In copy mode
// with fp, returns 2 for a max_elem_size of 0 and 1 when the buffer cannot be allocated.
int PTQ_PFlush(PTQ_PPtr q, flushingPTQ_PProc fp, size_t max_elem_size, long ud) {
    void* buffer = nullptr;
    int rc = 0;
    int n = 0;
    while (PTQ_PCount(&n, q) == 0 && n > 0) {
        void* msg = nullptr;
        size_t len = 0;
        void* into = nullptr;
        if (q->copy && fp) {
            if (!buffer) {
                if (max_elem_size == 0) return 2;
                buffer = std::malloc(max_elem_size);
                if (!buffer) return 1;
            }
            std::memset(buffer, 0, max_elem_size);
            // PTQ_PRead takes the buffer size here and puts the message's full length in its
            // place, so fp can see a len above max_elem_size while the buffer holds only
            // max_elem_size bytes.
            len = max_elem_size;
            into = buffer;
        }
        // If another reader emptied the queue since the count, timeout 0 makes the read fail with
        // 5 instead of blocking, and the flush returns that.
        rc = PTQ_PRead(q, &msg, &len, into, 0);
        if (rc != 0) break;
        if (fp) {
            rc = fp(q, msg, len, ud);
            if (rc != 0) break;
        }
    }
    std::free(buffer);
    return rc;
}

void PTQ_PStatistic(PTQ_PPtr q, unsigned int* numelem, unsigned int* maxnumelem, unsigned int* totnumread,
                    unsigned int* totnumwrite, unsigned int* numread, unsigned int* numwrite, long* maxtime,
                    long* mintime, double* avgtime, unsigned int* globmaxnumelem, long* globmaxtime,
                    long* globmintime, double* globavgtime) {
    if (!q) return;
    Locked lock(q);
    // The figures since the last call are folded into the overall ones before either are reported.
    if (q->max_num > q->glob_max_num) q->glob_max_num = q->max_num;
    if (q->maxTime > q->globMaxTime) q->globMaxTime = q->maxTime;
    if (q->minTime < q->globMinTime) q->globMinTime = q->minTime;
    unsigned long reads = q->tot_num_read_done + q->num_read_done;
    // Each average is weighted by its reads: 10 over 4 earlier reads and 40 over 2 new ones give
    // (40 + 80) / 6 = 20. tot_num_read_done must still hold the old total here.
    if (reads != 0)
        q->globAvgTime = (q->globAvgTime * static_cast<double>(q->tot_num_read_done) +
                          q->avgTime * static_cast<double>(q->num_read_done)) /
                         static_cast<double>(reads);
    q->tot_num_read_done = reads;
    q->tot_num_write_done += q->num_write_done;

    // LONG_MAX means no read was measured, reported as -1.
    auto none = [](long t) { return t == LONG_MAX ? -1L : t; };
    if (numelem) *numelem = q->num_elem_in_queue;
    if (maxnumelem) *maxnumelem = static_cast<unsigned int>(q->max_num);
    if (numread) *numread = static_cast<unsigned int>(q->num_read_done);
    if (numwrite) *numwrite = static_cast<unsigned int>(q->num_write_done);
    if (totnumread) *totnumread = static_cast<unsigned int>(q->tot_num_read_done);
    if (totnumwrite) *totnumwrite = static_cast<unsigned int>(q->tot_num_write_done);
    if (maxtime) *maxtime = q->maxTime;
    if (mintime) *mintime = none(q->minTime);
    if (avgtime) *avgtime = q->avgTime;
    if (globmaxnumelem) *globmaxnumelem = static_cast<unsigned int>(q->glob_max_num);
    if (globmaxtime) *globmaxtime = q->globMaxTime;
    if (globmintime) *globmintime = none(q->globMinTime);
    if (globavgtime) *globavgtime = q->globAvgTime;

    // Starts a new period; the overall figures and the queued messages stay.
    q->num_read_done = q->num_write_done = 0;
    q->maxTime = 0;
    q->avgTime = 0;
    q->max_num = 0;
    q->minTime = LONG_MAX;
}

void PTQ_PSetSignal(PTQ_PPtr q, PTQ_PExtSignalFun sigproc, PTQ_PSignalTypeEnum stype, int min_num_waiter, void* ud) {
    if (!q) return;
    // Under the mutex: the signal may be moved onto a queue that other threads already use.
    Locked lock(q);
    q->gsigproc = sigproc;
    q->gsigtype = stype;
    // A negative minimum turns into a huge unsigned number that no real count of waiters reaches.
    q->gsig_min_num_waiter = static_cast<unsigned long>(static_cast<long>(min_num_waiter));
    q->gsigud = ud;
}

}

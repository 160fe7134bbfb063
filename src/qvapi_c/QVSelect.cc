// Waiting on the library's sockets and enumerating its conversations, so that a host can run its
// own loop. The waits go through the socket layer's poll: on Linux descriptors of any number are
// watched; on Windows a wait watches one Winsock set of at most 64 sockets, and a socket beyond
// the 64th is not added. Results are counted as select counts them (one per descriptor and
// readiness kind).
#include <cerrno>
#include <cstdio>
#include <vector>

#include "QVApiInternal.h"
#include "QVDT.h"
#include "QVDual.h"
#include "QVRegistry.h"
#include "QVServices.h"
#include "TCPSys.h"
#include "TCPUtil.h"

namespace {

timeval gSelectWait{1, 0};

// One enumeration's host procedure and count, carried through the transport's enumeration, so
// that a procedure which enumerates again does not disturb the enumeration that called it.
template <typename Proc>
struct Enumeration {
    Proc proc;
    long count;
};
template <typename Proc>
Enumeration<Proc>& EnumOf(unsigned long ud) {
    return *LentPointer<Enumeration<Proc>>(static_cast<LTUD>(ud));
}
// Runs proc over the protocol's connections with data lent to each call.
void EnumWith(DTEnumProcPtr proc, const void* data) {
    const LentWord lent(data);
    DTEnum(GetTCPProtocol(), proc, static_cast<unsigned long>(lent.word()));
}

#if defined(_WIN32)
constexpr size_t kMaxWatched = FD_SETSIZE;  // one Winsock set
#else
constexpr size_t kMaxWatched = SIZE_MAX;
#endif

// The descriptors of one wait and the readiness each asks for.
struct PollSet {
    std::vector<pollfd> fds;
    static bool Is(const pollfd& p, int fd) { return p.fd == static_cast<decltype(p.fd)>(fd); }
    // Watches fd for ev as well.
    void Watch(int fd, short ev) {
        for (pollfd& p : fds)
            if (Is(p, fd)) {
                p.events |= ev;
                return;
            }
        if (fds.size() < kMaxWatched) fds.push_back(qvtcp::PollEntry(fd, ev));
    }
    // A library socket: 0 or below is none.
    void Add(int fd, bool write) {
        if (fd > 0) Watch(fd, write ? POLLIN | POLLOUT : POLLIN);
    }
};

timeval Wait(unsigned int sec, unsigned int usec) {
    timeval tv{};
    tv.tv_sec = sec;
    tv.tv_usec = usec;
    return tv;
}

// A wait of parts neither negative, in milliseconds rounded up; one longer than poll can take
// (the host may set any long) waits the longest it can rather than overflow.
int ToMillis(const timeval& tv) {
    constexpr long long kLongest = 0x7fffffff;
    if (tv.tv_sec > kLongest / 1000) return static_cast<int>(kLongest);
    const long long ms = static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000 + (tv.tv_usec % 1000 != 0);
    return ms > kLongest ? static_cast<int>(kLongest) : static_cast<int>(ms);
}

// One poll with the wait copied for this call; the result counted as select counts it.
int PollCount(PollSet& set, timeval wait) {
    int r;
    do {
        r = qvtcp::PollSockets(set.fds.data(), set.fds.size(), ToMillis(wait));
    } while (r < 0 && qvtcp::SocketErrno() == EINTR);
    if (r < 0) errno = qvtcp::SocketErrno();  // for perror, also where sockets keep their own error
    if (r <= 0) return r;
    int n = 0;
    for (const pollfd& p : set.fds) {
        if ((p.events & POLLIN) && (p.revents & (POLLIN | POLLHUP | POLLERR))) n++;
        if ((p.events & POLLOUT) && (p.revents & (POLLOUT | POLLERR))) n++;
    }
    return n;
}

long CheckStartedProtocol() {
    if (!IsLibraryStarted()) return QVInitError;
    if (GetTCPProtocol() <= 0) return QVInternalError;
    return 0;
}

struct SocketCollect {
    PollSet* set;
    long visited;
};

DTDWORD CollectSocket(DTDWORD prot, DTDWORD conn, unsigned long ud) {
    auto* col = LentPointer<SocketCollect>(static_cast<LTUD>(ud));
    if (DTIsAChannel(prot, conn)) return 0;
    col->visited++;
    const long fd = DTGetSocketByConn(prot, conn);
    col->set->Add(static_cast<int>(fd), DTGetSndQueueSize(prot, conn) != 0);
    return 0;
}

// A negative part of the set wait is refused as select refuses it, at once: poll would take a
// negative total for "no limit" and never return.
bool ValidWait(const timeval& tv) { return tv.tv_sec >= 0 && tv.tv_usec >= 0; }

long WaitOn(PollSet& set) {
    if (set.fds.empty()) return 0;
    const timeval wait = gSelectWait;
    if (!ValidWait(wait)) errno = EINVAL;
    if (!ValidWait(wait) || PollCount(set, wait) < 0) {
        QVTrace(QVSource_API, QVLevel_Error, "_QVSelect [socket select failure]");
        perror("select");
        return QVInternalError;
    }
    return 0;
}

DTDWORD ForEachConversation(DTDWORD prot, DTDWORD conn, unsigned long ud) {
    if (DTIsAChannel(prot, conn)) return 0;
    auto& e = EnumOf<QVConversationProc>(ud);
    const int size = static_cast<int>(DTGetSndQueueSize(prot, conn));
    // A pair is reported once, by one of its halves.
    if (const int half = VoskEnumConversation(static_cast<long>(conn), size, e.proc); half >= 0) {
        e.count += half;
        return 0;
    }
    e.count++;
    e.proc(static_cast<long>(conn), size);
    return 0;
}

DTDWORD ForEachConversationSocket(DTDWORD prot, DTDWORD conn, unsigned long ud) {
    auto& e = EnumOf<QVConversationSocketProc>(ud);
    e.count++;
    if (DTIsAChannel(prot, conn)) return 0;
    e.proc(VoskShownConvId(static_cast<long>(conn)), static_cast<int>(DTGetSndQueueSize(prot, conn)),
           static_cast<long>(DTGetSocketByConn(prot, conn)));
    return 0;
}

DTDWORD ForEachSocket(DTDWORD prot, DTDWORD conn, unsigned long ud) {
    if (DTIsAChannel(prot, conn)) return 0;
    EnumOf<QVSocketProc>(ud).proc(static_cast<long>(DTGetSocketByConn(prot, conn)),
                                  static_cast<int>(DTGetSndQueueSize(prot, conn)));
    return 0;
}

PollSet gSelectSet;
void MyConvProc(long ConvID, int sendQueueSize) {
    const long fd = QVGetConversationSocket(ConvID);
    gSelectSet.Add(static_cast<int>(fd), sendQueueSize != 0);
}

// Fills the set from a host array {n, fd1..fdn}; remembers which slot each came from.
void AddHostArray(PollSet& set, const unsigned int* a, short ev) {
    if (a == nullptr) return;
    for (unsigned int i = 1; i <= a[0]; i++) {
        const int fd = static_cast<int>(a[i]);
        if (fd >= 0) set.Watch(fd, ev);
    }
}

short Revents(const PollSet& set, int fd) {
    for (const pollfd& p : set.fds)
        if (PollSet::Is(p, fd)) return p.revents;
    return 0;
}

// Keeps in a only the descriptors ready for what mask asks, in their order.
int Compact(unsigned int* a, const PollSet& set, short mask, unsigned int n) {
    if (a == nullptr) return 0;
    unsigned int k = 0;
    for (unsigned int i = 1; i <= n; i++)
        if (Revents(set, static_cast<int>(a[i])) & mask) a[++k] = a[i];
    a[0] = k;
    return static_cast<int>(k);
}

}  // namespace

extern "C" {

long QVGetConversationSocket(long ConversationID) {
    return OnPump("QVGetConversationSocket", [&]() -> long {
        if (const long bad = CheckStartedProtocol(); bad != 0) return bad;
        if (const long pair = VoskRefuse(ConversationID, "QVGetConversationSocket is not available on VOSK conversations");
            pair != 0)
            return pair;
        // An ended conversation's descriptor is closed, and the number soon another's: from the
        // moment the end is known (its broken callback included) none is answered. A connection
        // the transport no longer knows answers -1, as it always has.
        const ConversDesc* c = LookUpConversDesc(static_cast<unsigned long>(ConversationID));
        const DTDWORD prot = GetTCPProtocol();
        const DTDWORD status = DTGetConnectionStatus(prot, ConversationID);
        if (status >= 0 && ((c != nullptr && c->IsDestroying) || status == DT_CONN_BROKEN)) return QVInvalidConvIdError;
        return static_cast<long>(DTGetSocketByConn(prot, ConversationID));
    });
}

long QVEnumConversation(QVConversationProc proc) {
    return OnPump("QVEnumConversation", [&]() -> long {
        if (const long bad = CheckStartedProtocol(); bad != 0) return bad;
        if (proc == nullptr) return 0;
        Enumeration<QVConversationProc> e{proc, 0};
        EnumWith(ForEachConversation, &e);
        return e.count;
    });
}

long QVEnumConversationSocket(QVConversationSocketProc proc) {
    return OnPump("QVEnumConversationSocket", [&]() -> long {
        if (const long bad = CheckStartedProtocol(); bad != 0) return bad;
        if (proc == nullptr) return 0;
        Enumeration<QVConversationSocketProc> e{proc, 0};
        EnumWith(ForEachConversationSocket, &e);
        return e.count;
    });
}

long QVEnumConversationSockets(QVSocketProc proc) {
    return OnPump("QVEnumConversationSockets", [&]() -> long {
        if (const long bad = CheckStartedProtocol(); bad != 0) return bad;
        if (proc == nullptr) return 0;
        Enumeration<QVSocketProc> e{proc, 0};
        EnumWith(ForEachSocket, &e);
        return 0;
    });
}

long QVSocketSelect(void) {
    return OnPump("QVSocketSelect", [&]() -> long {
        if (const long bad = CheckStartedProtocol(); bad != 0) return bad;
        PollSet set;
        SocketCollect col{&set, 0};
        EnumWith(CollectSocket, &col);
        if (col.visited == 0) return 0;
        return WaitOn(set);
    });
}

long QVConversationSocketSelect(long ConversationID) {
    return OnPump("QVConversationSocketSelect", [&]() -> long {
        if (const long bad = CheckStartedProtocol(); bad != 0) return bad;
        PollSet set;
        const DTDWORD prot = GetTCPProtocol();
        long halves[2] = {ConversationID, 0};
        const int n = VoskHalves(ConversationID, &halves[0], &halves[1]) ? 2 : 1;
        for (int i = 0; i < n; i++) {
            const long fd = DTGetSocketByConn(prot, halves[i]);
            set.Add(static_cast<int>(fd), fd > 0 && DTGetSndQueueSize(prot, halves[i]) != 0);
        }
        return WaitOn(set);
    });
}

long QVSelect(unsigned int sec, unsigned int usec) {
    return OnPump("QVSelect", [&]() -> long {
        gSelectSet.fds.clear();
        if (IsLibraryStarted() && GetTCPProtocol() > 0) QVEnumConversation(MyConvProc);
        return PollCount(gSelectSet, Wait(sec, usec));
    });
}

long QVSelectExt(unsigned int* r, unsigned int* w, unsigned int* e, unsigned int sec, unsigned int usec) {
    PollSet set;
    AddHostArray(set, r, POLLIN);
    AddHostArray(set, w, POLLOUT);
    AddHostArray(set, e, POLLPRI);
    const unsigned int nr = r != nullptr ? r[0] : 0, nw = w != nullptr ? w[0] : 0, ne = e != nullptr ? e[0] : 0;
    for (unsigned int* a : {r, w, e})
        if (a != nullptr) a[0] = 0;
    const int res = PollCount(set, Wait(sec, usec));
    if (res < 0) return res;
    // Counted per array, as select counts one per descriptor and set.
    const int n = Compact(r, set, POLLIN | POLLHUP | POLLERR, nr) + Compact(w, set, POLLOUT | POLLERR, nw) +
                  Compact(e, set, POLLPRI, ne);
    return n;
}

void QVSetSelectTimeout(long Sec, long uSec) {
    QVTrace(QVSource_API, QVLevel_Full, "QVSetSelectTimeout: [Sec:%d uSec:%d]", static_cast<int>(Sec),
            static_cast<int>(uSec));
    gSelectWait.tv_sec = Sec;
    gSelectWait.tv_usec = uSec;
}

long QVSetConnectionTimeOut(long MaxSecs) {
    if (MaxSecs >= 2)
        TimeoutConnect = static_cast<unsigned long>(MaxSecs);
    else
        TimeoutConnect = GetDefaultTimeoutConnect() != 0 ? GetDefaultTimeoutConnect() : 1;
    return 0;
}

void QVSetHostBind(const char* Host) {
    DTTCPSetHostBind(Host);
    QVTrace(QVSource_API, QVLevel_Normal, "Host Bind [%s]", QVTraceText(Host));
}

long QVGetQueueSize(long ConversationID, long* SendQueueSize, long* RecvQueueSize) {
    return OnPump("QVGetQueueSize", [&]() -> long {
        if (!IsLibraryStarted()) return QVInitError;
        if (GetConversDesc(static_cast<unsigned long>(ConversationID), nullptr, "QVGetQueueSize") == nullptr)
            return QVInvalidConvIdError;
        const DTDWORD prot = GetTCPProtocol();
        if (prot <= 0) return QVInternalError;
        const long snd = static_cast<long>(DTGetSndQueueSize(prot, ConversationID));
        const long rcv = static_cast<long>(DTGetConnRcvQueueSize(prot, ConversationID));
        if (SendQueueSize != nullptr) *SendQueueSize = snd;
        if (RecvQueueSize != nullptr) *RecvQueueSize = rcv;
        return static_cast<int>(snd + rcv);
    });
}

}  // extern "C"

// Who an answer goes to. A request a module answers later is recorded with the connection that
// made it and the user logged in there; a module's answer then goes out only while both are as
// they were, and one dropped is counted. (What the engine answers while it handles a request needs
// no record: the transport keeps a socket, and its number, until the delivery of its message
// returns.)
#include <algorithm>
#include <atomic>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <tuple>

#include "GCInternal.h"
#include "QVDT.h"

namespace hipx {

namespace {

// The requests awaiting a module's answer, by (kind, protocol, socket, key); of equal keys, the
// oldest first. A hung-up asker's request stays until its answer comes (which it takes and is
// dropped with) or room is needed: a number the next client reuses is then met by the answer to
// the earlier one first. A module may answer from a thread of its own, hence the lock.
using LedgerKey = std::tuple<int, long, unsigned long, unsigned long>;
std::mutex LedgerMutex;
std::multimap<LedgerKey, Requester> Ledger;
// The keys of each connection's records, oldest first, by serial: a connection past its bound has
// its oldest record forgotten (its answer, should it still come, is dropped). A record an answer
// takes leaves the list too, so the bound counts only what still awaits an answer.
std::map<unsigned long long, std::deque<LedgerKey>> Recent;
constexpr size_t kPerConnection = 512;
// All records together: past it, those of connections gone are forgotten; while it stays full, a
// new request is not recorded (its answer will be dropped).
constexpr size_t kAll = 262144;
// How many connections are listed before those gone are looked for again.
size_t RecentCheckAt = 4096;

std::atomic<unsigned long> Dropped{0};

LedgerKey KeyOf(Awaited kind, long Protocol, long ConnID, unsigned long key) {
    return {static_cast<int>(kind), Protocol, static_cast<unsigned long>(ConnID) & 0xFFFF, key};
}

bool Gone(long protocol, unsigned long socket, unsigned long long serial) {
    return IdentityOf(protocol, static_cast<long>(socket)).serial != serial;
}

// The oldest record of the key made by that connection, if any. The caller holds LedgerMutex.
void Forget(const LedgerKey& key, unsigned long long serial) {
    auto [from, to] = Ledger.equal_range(key);
    for (; from != to; ++from) {
        if (from->second.conn.serial != serial) continue;
        Ledger.erase(from);
        return;
    }
}

// Takes the oldest listing of the key off its connection's list. The caller holds LedgerMutex.
void Unlist(const LedgerKey& key, unsigned long long serial) {
    const auto r = Recent.find(serial);
    if (r == Recent.end()) return;
    std::deque<LedgerKey>& keys = r->second;
    if (const auto k = std::find(keys.begin(), keys.end(), key); k != keys.end()) keys.erase(k);
    if (keys.empty()) Recent.erase(r);
}

// The caller holds LedgerMutex; the identities have their own lock, taken inside it.
void ForgetConnectionsGone() {
    for (auto it = Ledger.begin(); it != Ledger.end();)
        it = Gone(it->second.conn.protocol, it->second.conn.socket, it->second.conn.serial) ? Ledger.erase(it)
                                                                                             : std::next(it);
    for (auto it = Recent.begin(); it != Recent.end();) {
        const bool gone = it->second.empty() ||
                          Gone(std::get<1>(it->second.front()), std::get<2>(it->second.front()), it->first);
        it = gone ? Recent.erase(it) : std::next(it);
    }
    RecentCheckAt = std::max<size_t>(4096, 2 * Recent.size());
}

// Only a socket a client opened to us is served; what goes over a connection this process opened
// is this process's own business.
bool Served(long Protocol, long ConnID) {
    return DTGetConnectionType(static_cast<DTDWORD>(Protocol), static_cast<DTDWORD>(ConnID & 0xFFFF)) ==
           DT_SERVER_SIDE;
}

}  // namespace

void NoteDroppedAnswer(long Protocol, long ConnID, const char* what) {
    Dropped.fetch_add(1, std::memory_order_relaxed);
    Trace(TFEWarning, "ANSWER DROPPED: %s FOR SOCKET %ld, WHOSE ASKER HAS GONE", what, ConnID & 0xFFFF);
    (void)Protocol;
}

unsigned long DroppedAnswers() { return Dropped.load(std::memory_order_relaxed); }

void AwaitAnswer(Awaited kind, long Protocol, long ConnID, unsigned long key, const Requester& who) {
    if (who.conn.serial == 0 || !Served(Protocol, ConnID)) return;
    const LedgerKey k = KeyOf(kind, Protocol, ConnID, key);
    const std::lock_guard<std::mutex> hold(LedgerMutex);
    if (Ledger.size() >= kAll || Recent.size() >= RecentCheckAt) ForgetConnectionsGone();
    if (Ledger.size() >= kAll) return;
    std::deque<LedgerKey>& recent = Recent[who.conn.serial];
    if (recent.size() >= kPerConnection) {
        Forget(recent.front(), who.conn.serial);
        recent.pop_front();
    }
    recent.push_back(k);
    Ledger.emplace(k, who);
}

void AwaitAnswer(Awaited kind, long Protocol, long ConnID, unsigned long key) {
    AwaitAnswer(kind, Protocol, ConnID, key, RequesterOf(Protocol, ConnID));
}

bool AnswerMayGo(Awaited kind, long Protocol, long ConnID, unsigned long key, bool last, Requester* asker,
                 const char* what) {
    if (!Served(Protocol, ConnID)) return true;
    bool found = false, still = false;
    {
        const std::lock_guard<std::mutex> hold(LedgerMutex);
        const auto it = Ledger.find(KeyOf(kind, Protocol, ConnID, key));
        if (it != Ledger.end()) {
            found = true;
            still = StillRequester(it->second);
            if (asker != nullptr) *asker = it->second;
            // The answer to a request of a hung-up asker takes its record with it.
            if (last || !still) {
                Unlist(it->first, it->second.conn.serial);
                Ledger.erase(it);
            }
        }
    }
    if (found && still) return true;
    NoteDroppedAnswer(Protocol, ConnID, what);
    return false;
}

}  // namespace hipx

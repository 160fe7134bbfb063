// Who an answer goes to. A request a module answers later is recorded with the connection that
// made it and the user logged in there; a module's answer then goes out only while both are as
// they were, and one dropped is counted. (What the engine answers while it handles a request needs
// no record: the transport keeps a socket, and its number, until the delivery of its message
// returns.)
#include <atomic>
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
// the earlier one first.
using LedgerKey = std::tuple<int, long, unsigned long, unsigned long>;
std::mutex LedgerMutex;
std::multimap<LedgerKey, Requester> Ledger;
std::map<unsigned long long, long> HeldByConnection;  // by serial
// What one connection may leave awaiting, and all of them together.
constexpr long kPerConnection = 1024;
constexpr size_t kAll = 65536;

std::atomic<unsigned long> Dropped{0};

LedgerKey KeyOf(Awaited kind, long Protocol, long ConnID, unsigned long key) {
    return {static_cast<int>(kind), Protocol, static_cast<unsigned long>(ConnID) & 0xFFFF, key};
}

void Unhold(const Requester& who) {
    if (auto it = HeldByConnection.find(who.conn.serial); it != HeldByConnection.end() && --it->second <= 0)
        HeldByConnection.erase(it);
}

// The caller holds LedgerMutex; the identities have their own lock, taken inside it.
void DropAnswersOfGone() {
    for (auto it = Ledger.begin(); it != Ledger.end();) {
        if (IdentityOf(it->second.conn.protocol, static_cast<long>(it->second.conn.socket)).serial ==
            it->second.conn.serial) {
            ++it;
            continue;
        }
        Unhold(it->second);
        it = Ledger.erase(it);
    }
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
    const std::lock_guard<std::mutex> hold(LedgerMutex);
    if (Ledger.size() >= kAll) DropAnswersOfGone();
    long& held = HeldByConnection[who.conn.serial];
    // Past either bound the request is not recorded: its answer will find nobody and be dropped.
    if (held >= kPerConnection || Ledger.size() >= kAll) {
        if (held == 0) HeldByConnection.erase(who.conn.serial);
        return;
    }
    Ledger.emplace(KeyOf(kind, Protocol, ConnID, key), who);
    held++;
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
                Unhold(it->second);
                Ledger.erase(it);
            }
        }
    }
    if (found && still) return true;
    NoteDroppedAnswer(Protocol, ConnID, what);
    return false;
}

}  // namespace hipx

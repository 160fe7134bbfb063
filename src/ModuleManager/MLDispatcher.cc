// The class dispatcher. Registration happens at start-up and may re-sort; a dispatch finds its
// row by a sorted search and walks it without allocating. A walk survives procedures that
// register, remove or dispatch again (of any class): it keeps, in its own frame, only the key of
// the pair it ran last and the registration serials it covers, and finds its place again by that
// key whenever the table changed while a procedure ran. Nothing marks the entries themselves, so a
// nested dispatch of the same class leaves the outer walk where it was.
//
// The table, its marks and its change count are process-wide while direct calls may dispatch on
// any thread: one recursive lock, held for a whole dispatch (its procedures may register, remove
// and dispatch again on the same thread), makes dispatches and changes of different threads one at
// a time. On Windows the lock is the fibre's, which a procedure may move to another thread, and
// another fibre of the thread where the holders are parked enters as a nested call would (see
// qvthread::CallLock); a call that waits for another thread inside a procedure lets it go
// meanwhile (qvthread::CallLocksLetGo). The current user data is the running procedure's, so each
// thread (on Windows, fibre) reads its own.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "MLDispatcher.h"
#include "MLInternal.h"
#include "QVThreadOwn.h"

namespace {

// One registered pair, with the serial of its registration: a walk calls, in each of its rounds,
// the pairs registered within that round's span of serials.
struct Entry {
    NotifyEntityProc Proc;
    LTUD UserData;
    unsigned long long added;
};
struct Row {
    long EntityID;
    long NProcs;
    Entry* Procs;  // sorted by Proc, then UserData
};

struct DispatcherState {
    Row* rows = nullptr;  // sorted ascending by EntityID
    long numRows = 0;
    long capRows = 0;
    unsigned long changes = 0;     // moves with every change of the table
    unsigned long long added = 0;  // the serial of the latest registration
    NotifyEntityProc defaultHandler = nullptr;
    // The last row looked up (-1: none for that class), while the table stays at seenChanges: a
    // stream of one class's notifications searches once.
    long seenID = 0;
    long seenRow = -1;
    unsigned long seenChanges = ~0UL;
};

DispatcherState g;
qvthread::CallLock gLock;
struct CurrentUD {
    LTUD ud;
};
LTUD& Current() { return qvthread::CallOwn<CurrentUD>().ud; }

// Class identifiers compare by their low 32 bits as signed values.
int CompareEntity(long a, long b) {
    const auto x = static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long>(a)));
    const auto y = static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long>(b)));
    return (x > y) - (x < y);
}

int CompareEntry(NotifyEntityProc p1, LTUD u1, NotifyEntityProc p2, LTUD u2) {
    const auto a = static_cast<intptr_t>(reinterpret_cast<uintptr_t>(p1));
    const auto b = static_cast<intptr_t>(reinterpret_cast<uintptr_t>(p2));
    if (a != b) return a < b ? -1 : 1;
    return (u1 > u2) - (u1 < u2);
}

// Lower bound in a sorted array of n elements, where cmpAt(i) compares element i with the key;
// found tells whether the element there equals the key.
template <class CmpAt>
long LowerBound(long n, CmpAt cmpAt, bool* found) {
    long lo = 0, hi = n;
    while (lo < hi) {
        const long mid = lo + (hi - lo) / 2;
        if (cmpAt(mid) < 0) lo = mid + 1;
        else hi = mid;
    }
    *found = lo < n && cmpAt(lo) == 0;
    return lo;
}

long RowLowerBound(long EntityID, bool* found) {
    return LowerBound(g.numRows, [&](long i) { return CompareEntity(g.rows[i].EntityID, EntityID); }, found);
}

Row* FindRow(long EntityID) {
    if (g.seenChanges != g.changes || CompareEntity(g.seenID, EntityID) != 0) {
        bool found = false;
        const long pos = RowLowerBound(EntityID, &found);
        g.seenID = EntityID;
        g.seenRow = found ? pos : -1;
        g.seenChanges = g.changes;
    }
    return g.seenRow >= 0 ? &g.rows[g.seenRow] : nullptr;
}

// A change of the table restarts every walk whose procedure was running meanwhile.
void NoteChange() { ++g.changes; }

// The lock for the length of one call; a call it refuses does nothing and says so.
class Held {
public:
    explicit Held(const char* call) : entered_(gLock.Enter()) {
        if (!entered_) ml::Debug("%s: refused, too many fibres of this thread inside the class dispatcher", call);
    }
    ~Held() {
        if (entered_) gLock.Leave();
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    bool Refused() const { return !entered_; }

private:
    bool entered_;
};

// The pairs one dispatch has called, in its own frame: a pair removed and registered again takes
// a new serial, and only this record keeps the walk from calling it a second time. The first few
// are kept inline; a longer record borrows one of the thread's spare buffers and gives it back at
// its end (to the thread it ends on), so that a dispatch allocates nothing once the thread has
// dispatched as deep: a dispatch nested in a procedure finds the buffer its level used before.
struct Called {
    NotifyEntityProc Proc;
    LTUD UserData;
};
struct CalledBuffer {
    Called* at = nullptr;
    long cap = 0;
};
// A stack, one buffer per nesting level the thread has reached: the innermost dispatch gives its
// buffer back first and takes it again first. A thread keeps a bounded number; a fibre that ends
// its dispatches on another thread than it began them cannot pile them up there.
class SpareCalled {
public:
    SpareCalled() = default;
    SpareCalled(const SpareCalled&) = delete;
    SpareCalled& operator=(const SpareCalled&) = delete;
    ~SpareCalled() {
        for (long i = 0; i < n_; ++i) std::free(kept_[i].at);
        std::free(kept_);
    }

    // The buffer given back last; none (null) when the thread keeps none.
    CalledBuffer Take() { return n_ > 0 ? kept_[--n_] : CalledBuffer{}; }

    // Keeps the buffer for the next dispatch at its level, or frees it when no more can be kept.
    void Give(CalledBuffer b) {
        if (n_ == room_ && !Grow()) {
            std::free(b.at);
            return;
        }
        kept_[n_++] = b;
    }

private:
    static constexpr long kMostKept = 64;

    bool Grow() {
        if (room_ == kMostKept) return false;
        const long room = room_ ? room_ * 2 : 4;
        auto* grown = static_cast<CalledBuffer*>(std::realloc(kept_, sizeof(CalledBuffer) * room));
        if (grown == nullptr) return false;
        kept_ = grown;
        room_ = room;
        return true;
    }

    CalledBuffer* kept_ = nullptr;
    long n_ = 0;
    long room_ = 0;
};

class CalledRecord {
public:
    CalledRecord() = default;
    CalledRecord(const CalledRecord&) = delete;
    CalledRecord& operator=(const CalledRecord&) = delete;
    ~CalledRecord() {
        if (at_ == inline_) return;
        if (SpareCalled* spare = qvthread::ThreadOwn<SpareCalled>()) spare->Give(CalledBuffer{at_, cap_});
        else std::free(at_);
    }

    // Notes a call; false (and the record is then incomplete) without memory for it.
    bool Add(NotifyEntityProc Proc, LTUD ud) {
        if (n_ == cap_ && !Grow()) {
            complete_ = false;
            return false;
        }
        at_[n_++] = Called{Proc, ud};
        return true;
    }

    // Whether the pair may still be called: not called yet, as far as a complete record tells.
    bool NotCalled(NotifyEntityProc Proc, LTUD ud) const {
        if (!complete_) return false;
        for (long i = 0; i < n_; ++i)
            if (at_[i].Proc == Proc && at_[i].UserData == ud) return false;
        return true;
    }

private:
    bool Grow() {
        const long cap = cap_ * 2;
        if (at_ == inline_) {
            SpareCalled* spare = qvthread::ThreadOwn<SpareCalled>();
            CalledBuffer b = spare != nullptr ? spare->Take() : CalledBuffer{};
            if (b.cap < cap) {
                auto* grown = static_cast<Called*>(std::realloc(b.at, sizeof(Called) * cap));
                if (grown == nullptr) {
                    // Back where it was taken from, which has room for it.
                    if (b.at != nullptr) spare->Give(b);
                    return false;
                }
                b = CalledBuffer{grown, cap};
            }
            std::memcpy(b.at, inline_, sizeof inline_);
            at_ = b.at;
            cap_ = b.cap;
            return true;
        }
        auto* grown = static_cast<Called*>(std::realloc(at_, sizeof(Called) * cap));
        if (grown == nullptr) return false;
        at_ = grown;
        cap_ = cap;
        return true;
    }

    Called inline_[16];
    Called* at_ = inline_;
    long n_ = 0;
    long cap_ = 16;
    bool complete_ = true;
};

// Runs one procedure: host code, outside the lock's own stretch.
void Run(NotifyEntityProc proc, long MyModuleID, long moduleID, EntityAction EAction, long EntityID, void* Entity,
         long KeyID, LTUD* Param1, LTUD* Param2) {
    gLock.Pause();
    proc(MyModuleID, moduleID, EAction, EntityID, Entity, KeyID, Param1, Param2);
    gLock.Resume();
}

long EntryLowerBound(const Row& row, NotifyEntityProc Proc, LTUD ud, bool* found) {
    return LowerBound(
        row.NProcs, [&](long i) { return CompareEntry(row.Procs[i].Proc, row.Procs[i].UserData, Proc, ud); }, found);
}

// Makes room for one more row; false without memory.
bool ReserveRow() {
    if (g.numRows < g.capRows) return true;
    const long cap = g.capRows ? g.capRows * 2 : 16;
    auto* grown = static_cast<Row*>(std::realloc(g.rows, sizeof(Row) * cap));
    if (!grown) return false;
    g.rows = grown;
    g.capRows = cap;
    return true;
}

// A new row at pos holding the one pair; without memory the table stays as it was.
bool InsertRow(long pos, long EntityID, NotifyEntityProc Proc, LTUD ud) {
    auto* procs = static_cast<Entry*>(std::malloc(sizeof(Entry)));
    if (!procs) return false;
    if (!ReserveRow()) {
        std::free(procs);
        return false;
    }
    procs[0] = Entry{Proc, ud, ++g.added};
    std::memmove(&g.rows[pos + 1], &g.rows[pos], sizeof(Row) * (g.numRows - pos));
    g.rows[pos] = Row{EntityID, 1, procs};
    ++g.numRows;
    NoteChange();
    return true;
}

// Adds the pair to its row in sorted place unless it is there already; true when added.
bool InsertEntry(Row& row, NotifyEntityProc Proc, LTUD ud) {
    bool found = false;
    const long pos = EntryLowerBound(row, Proc, ud, &found);
    if (found) return false;
    // The entry array is sized exactly; rows of a few entries change only at start-up.
    auto* grown = static_cast<Entry*>(std::realloc(row.Procs, sizeof(Entry) * (row.NProcs + 1)));
    if (!grown) return false;
    row.Procs = grown;
    std::memmove(&row.Procs[pos + 1], &row.Procs[pos], sizeof(Entry) * (row.NProcs - pos));
    row.Procs[pos] = Entry{Proc, ud, ++g.added};
    ++row.NProcs;
    NoteChange();
    return true;
}

}  // namespace

extern "C" {

void MLDispatcherRegister(long EntityID, NotifyEntityProc Proc, void* UserData) {
    const Held held("MLDispatcherRegister");
    if (held.Refused()) return;
    // The entry holds the user data's word while it is registered.
    const LTUD ud = MLHoldPointer(UserData);
    bool found = false;
    const long pos = RowLowerBound(EntityID, &found);
    const bool added = found ? InsertEntry(g.rows[pos], Proc, ud) : InsertRow(pos, EntityID, Proc, ud);
    if (!added) MLReleaseWord(ud);
}

void MLDispatcherUnregister(long EntityID, NotifyEntityProc Proc, void* UserData) {
    const Held held("MLDispatcherUnregister");
    if (held.Refused()) return;
    Row* row = FindRow(EntityID);
    if (!row) return;
    bool found = false;
    const LTUD ud = MLHeldWord(UserData);
    if (ud == 0 && UserData != nullptr) return;  // never registered
    const long pos = EntryLowerBound(*row, Proc, ud, &found);
    if (!found) return;
    std::memmove(&row->Procs[pos], &row->Procs[pos + 1], sizeof(Entry) * (row->NProcs - pos - 1));
    --row->NProcs;
    MLReleaseWord(ud);
    NoteChange();
}

void MLSetDefaultNotifyHandler(NotifyEntityProc DefNotifHandler) {
    const Held held("MLSetDefaultNotifyHandler");
    if (held.Refused()) return;
    g.defaultHandler = DefNotifHandler;
}

long MLDispatcherEntity(long MyModuleID, long moduleID, EntityAction EAction, long EntityID, void* Entity,
                        long KeyID, LTUD* Param1, LTUD* Param2) {
    const Held held("MLDispatcherEntity");
    if (held.Refused()) return -1;
    if (const NotifyEntityProc first = g.defaultHandler)
        Run(first, MyModuleID, moduleID, EAction, EntityID, Entity, KeyID, Param1, Param2);
    // Round after round: the first calls the pairs registered when the dispatch began, each later
    // one those registered during the round before it, each round in the row's order. So every
    // pair is called once, a pair registered meanwhile (here or in a nested dispatch) is called
    // too, and one removed before its turn is not; what a nested dispatch of the same class calls
    // changes none of this.
    // Within a round the pairs run in ascending order, each once; a later round skips the pairs
    // called already, which a procedure may have removed and registered again.
    CalledRecord called;
    unsigned long long after = 0, upTo = g.added;
    for (;;) {
        Row* row = FindRow(EntityID);
        unsigned long seen = g.changes;
        for (long i = 0; row != nullptr && i < row->NProcs;) {
            const Entry e = row->Procs[i];
            if (e.added <= after || e.added > upTo || (after != 0 && !called.NotCalled(e.Proc, e.UserData))) {
                ++i;
                continue;
            }
            if (!called.Add(e.Proc, e.UserData)) {
                gLock.Pause();  // the line may reach the host's debug procedure
                ml::Debug("MLDispatcherEntity: no memory to note the pairs called; those registered meanwhile miss "
                          "this dispatch");
                gLock.Resume();
                if (g.changes != seen) {
                    // The debug procedure changed the table: the pair runs only if it is still there.
                    seen = g.changes;
                    row = FindRow(EntityID);
                    bool found = false;
                    if (row != nullptr) i = EntryLowerBound(*row, e.Proc, e.UserData, &found);
                    if (!found || row->Procs[i].added != e.added) continue;
                }
            }
            LTUD& current = Current();
            current = e.UserData;
            Run(e.Proc, MyModuleID, moduleID, EAction, EntityID, Entity, KeyID, Param1, Param2);
            current = 0;
            if (g.changes == seen) {
                ++i;
                continue;
            }
            // The table changed, and may have moved: go on just past the pair that ran.
            seen = g.changes;
            row = FindRow(EntityID);
            bool found = false;
            if (row != nullptr) i = EntryLowerBound(*row, e.Proc, e.UserData, &found) + (found ? 1 : 0);
        }
        if (g.added == upTo) break;
        after = upTo;
        upTo = g.added;
    }
    return 0;
}

LTUD MLDispatcherGetUserData(void) { return Current(); }

}  // extern "C"

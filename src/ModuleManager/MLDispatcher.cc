// The class dispatcher. Registration happens at start-up and may re-sort; a dispatch finds its
// row by a sorted search and walks it without allocating. A walk survives procedures that
// register or remove pairs (of any class) by looking its row up again and restarting the pass
// whenever the table changed at or inside the current nesting level.
//
// The table, its marks and its nesting level are process-wide while direct calls may dispatch on
// any thread: one recursive lock, held for a whole dispatch (its procedures may register, remove
// and dispatch again on the same thread; on Windows the lock is the fibre's, which a procedure may
// move to another thread), makes dispatches and changes one at a time. The current
// user data is the running procedure's, so each thread (on Windows, fibre: a host may move a fibre
// to another thread inside a procedure) reads its own.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "MLDispatcher.h"
#include "QVThreadOwn.h"

namespace {

struct DispatcherState {
    DispatcherPtr rows = nullptr;  // sorted ascending by EntityID
    long numRows = 0;
    long capRows = 0;
    int level = 0;                 // dispatch nesting level, 0 outside any dispatch
    int changeMark = 0;            // level at which the table last changed during a dispatch
    unsigned long changes = 0;     // moves with every change of the table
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

DispatcherPtr FindRow(long EntityID) {
    if (g.seenChanges != g.changes || CompareEntity(g.seenID, EntityID) != 0) {
        bool found = false;
        const long pos = RowLowerBound(EntityID, &found);
        g.seenID = EntityID;
        g.seenRow = found ? pos : -1;
        g.seenChanges = g.changes;
    }
    return g.seenRow >= 0 ? &g.rows[g.seenRow] : nullptr;
}

// A change of the table during a dispatch at the current level restarts the walks at or inside it.
void NoteChange() {
    g.changeMark = g.level;
    ++g.changes;
}

long EntryLowerBound(const DispatcherRec& row, NotifyEntityProc Proc, LTUD ud, bool* found) {
    return LowerBound(
        row.NProcs, [&](long i) { return CompareEntry(row.Procs[i].Proc, row.Procs[i].UserData, Proc, ud); }, found);
}

// Makes room for one more row; false without memory.
bool ReserveRow() {
    if (g.numRows < g.capRows) return true;
    const long cap = g.capRows ? g.capRows * 2 : 16;
    auto* grown = static_cast<DispatcherPtr>(std::realloc(g.rows, sizeof(DispatcherRec) * cap));
    if (!grown) return false;
    g.rows = grown;
    g.capRows = cap;
    return true;
}

// A new row at pos holding the one pair; without memory the table stays as it was.
bool InsertRow(long pos, long EntityID, NotifyEntityProc Proc, LTUD ud) {
    auto* procs = static_cast<NotifyPtr>(std::malloc(sizeof(NotifyRec)));
    if (!procs) return false;
    if (!ReserveRow()) {
        std::free(procs);
        return false;
    }
    procs[0] = NotifyRec{0, Proc, ud};
    std::memmove(&g.rows[pos + 1], &g.rows[pos], sizeof(DispatcherRec) * (g.numRows - pos));
    g.rows[pos] = DispatcherRec{EntityID, 1, procs};
    ++g.numRows;
    NoteChange();
    return true;
}

// Adds the pair to its row in sorted place unless it is there already; true when added.
bool InsertEntry(DispatcherRec& row, NotifyEntityProc Proc, LTUD ud) {
    bool found = false;
    const long pos = EntryLowerBound(row, Proc, ud, &found);
    if (found) return false;
    // The entry array is sized exactly; rows of a few entries change only at start-up.
    auto* grown = static_cast<NotifyPtr>(std::realloc(row.Procs, sizeof(NotifyRec) * (row.NProcs + 1)));
    if (!grown) return false;
    row.Procs = grown;
    std::memmove(&row.Procs[pos + 1], &row.Procs[pos], sizeof(NotifyRec) * (row.NProcs - pos));
    row.Procs[pos] = NotifyRec{0, Proc, ud};
    ++row.NProcs;
    NoteChange();
    return true;
}

}  // namespace

extern "C" {

void MLDispatcherRegister(long EntityID, NotifyEntityProc Proc, void* UserData) {
    std::lock_guard<qvthread::CallLock> lock(gLock);
    // The entry holds the user data's word while it is registered.
    const LTUD ud = MLHoldPointer(UserData);
    bool found = false;
    const long pos = RowLowerBound(EntityID, &found);
    const bool added = found ? InsertEntry(g.rows[pos], Proc, ud) : InsertRow(pos, EntityID, Proc, ud);
    if (!added) MLReleaseWord(ud);
}

void MLDispatcherUnregister(long EntityID, NotifyEntityProc Proc, void* UserData) {
    std::lock_guard<qvthread::CallLock> lock(gLock);
    DispatcherPtr row = FindRow(EntityID);
    if (!row) return;
    bool found = false;
    const LTUD ud = MLHeldWord(UserData);
    if (ud == 0 && UserData != nullptr) return;  // never registered
    const long pos = EntryLowerBound(*row, Proc, ud, &found);
    if (!found) return;
    std::memmove(&row->Procs[pos], &row->Procs[pos + 1], sizeof(NotifyRec) * (row->NProcs - pos - 1));
    --row->NProcs;
    MLReleaseWord(ud);
    NoteChange();
}

void MLSetDefaultNotifyHandler(NotifyEntityProc DefNotifHandler) {
    std::lock_guard<qvthread::CallLock> lock(gLock);
    g.defaultHandler = DefNotifHandler;
}

long MLDispatcherEntity(long MyModuleID, long moduleID, EntityAction EAction, long EntityID, void* Entity,
                        long KeyID, LTUD* Param1, LTUD* Param2) {
    std::lock_guard<qvthread::CallLock> lock(gLock);
    ++g.level;
    if (g.defaultHandler) g.defaultHandler(MyModuleID, moduleID, EAction, EntityID, Entity, KeyID, Param1, Param2);
    DispatcherPtr row = FindRow(EntityID);
    if (row) {
        for (long i = 0; i < row->NProcs; ++i) row->Procs[i].Processed = 0;
        // One pass, started again from the first entry after every call that found the table
        // changed. A pass that runs to the end without a restart has left every entry marked: an
        // entry can only be added by a change, which would have restarted it.
        for (long i = 0; i < row->NProcs; ++i) {
            NotifyRec& e = row->Procs[i];
            if (e.Processed) continue;
            e.Processed = 1;
            const NotifyEntityProc proc = e.Proc;
            LTUD& current = Current();
            current = e.UserData;
            proc(MyModuleID, moduleID, EAction, EntityID, Entity, KeyID, Param1, Param2);
            current = 0;
            if (g.changeMark >= g.level) {
                // The table may have moved: find the row again.
                row = FindRow(EntityID);
                i = -1;
            }
        }
    }
    if (--g.level == 0) g.changeMark = 0;
    return 0;
}

LTUD MLDispatcherGetUserData(void) { return Current(); }

}  // extern "C"

// Internal view of the module manager for the files of this folder: the module table with its
// lock, lookups and iteration, the dummy module, the calling thread's record, the manager's own
// debug text and the reading of parameter blocks.
#pragma once

#include <cstddef>
#include <cstring>
#include <mutex>
#include <vector>

#include "ModuleManager.h"

namespace ml {

// The module table: registration order; grows by one per new registration, shrinks only when
// MLStop(0) retires a module. Descriptors are never freed, so a pointer taken from the table
// stays valid after the lock is released.
struct ModuleTable {
    std::mutex mutex;
    std::vector<MLPtr> modules;
};

ModuleTable& Table();

// Takes the table lock; hold it only for a scan or a change, never while module code runs.
inline std::unique_lock<std::mutex> LockTable() { return std::unique_lock<std::mutex>(Table().mutex); }

// A copy of the table taken under its lock: walk it, call module code, without any lock.
std::vector<MLPtr> SnapshotModules();

// The first module in table order with this identifier (removed modules included), or null.
MLPtr FindByID(long ID);

// The first module in table order whose name equals Name, or null.
MLPtr FindByName(const char* Name);

// Number of modules in the table.
int ModuleCount();

// Calls f(MLPtr) for each module of a snapshot of the table, in table order, without a lock.
template <class F>
void ForEachModule(F&& f) {
    for (MLPtr m : SnapshotModules()) f(m);
}

// The caller used when MLCall gets none: "DUMMY", static, in RUN, no procedures.
MLPtr Dummy();

// The calling thread's record, or null when no module registered on this thread (or before MLInit).
MLThreadPtr CurrentThread();

// A module's name as MLSetName last stored it (read atomically: another thread may rename the
// module meanwhile), or otherwise when there is no module or name.
inline char* NameOr(MLPtr m, char* otherwise) {
    char* name = MLGetName(m);
    return name ? name : otherwise;
}

// Debug text of the manager itself (prefix "MODULELIB").
void Debug(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// For tests: takes every module out of the table (descriptors stay in memory) and releases the
// records left in the calling thread's queue, so that each test starts from an empty table.
void ResetForTest();

// Parameter block reading, bounded by the block's length: the first part starts just past the
// 8-byte length word (null when the block is too short to hold that word); the second starts
// just past the first part, or is null when the first part is empty or runs past the block.
inline void SplitParam(void* Param, int ParamLen, LTUD** first, LTUD** second) {
    *first = *second = nullptr;
    if (!Param || ParamLen < static_cast<int>(sizeof(MLParamLenWord))) return;
    MLParamLenWord len;
    std::memcpy(&len, Param, sizeof len);
    char* base = static_cast<char*>(Param) + sizeof(MLParamLenWord);
    *first = reinterpret_cast<LTUD*>(base);
    if (len > 0 && len <= ParamLen - static_cast<MLParamLenWord>(sizeof(MLParamLenWord)))
        *second = reinterpret_cast<LTUD*>(base + len);
}

}  // namespace ml

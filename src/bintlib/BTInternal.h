// Process-wide state of the binary trace shared by its writers and readers.
#pragma once

#include <cstddef>
#include <unordered_set>
#include <vector>

#include "BinTrace.h"
#include "ModuleManager.h"
#include "gtrace.h"

namespace qvbt {

constexpr std::size_t kRowMax = 8192;        // a whole row, header included
constexpr std::size_t kRowHeader = 13;
constexpr std::size_t kClassHeader = 24;
constexpr long kGTraceFirst = GTR_MODULE_DESC_ID;
constexpr long kGTraceLast = GTR_CLASS_SEGS_ID;

struct State {
    bool ok = false;                          // BTInit has run
    std::vector<GTR_MODULE_DESCRec> modules;
    std::vector<SkeletonPtr> skeletons;       // index = SkeletonID on file
    std::vector<bool> fromFile;               // built by the loader, not by this process
    std::unordered_set<ObjPtr> unsafe;        // loaded classes whose layout failed the checks
    SkeletonPtr gtrace = nullptr;
    long gtraceId = 0;
    SKETime nextStamp = 0;
    long debgModule = -1;
    alignas(8) char row[kRowMax];             // the row being written or read
    alignas(8) char scratch[kRowMax];         // the decoded entity of a scan, the hex dump text
};

State& St();

// Appends a dictionary to the vector, marked as built here or by the loader; its index or -1.
int AddSkeleton(SkeletonPtr SK, bool fromFile);

// The entity as it may leave the process: the caller's, or a copy (valid until the next call)
// with every password field zeroed; null when a copy is needed and cannot be made.
void* WithoutPasswords(SkeletonPtr SK, long typeId, void* entity);

// Encodes the 13-byte row header at `at`.
void PutRowHeader(char* at, RowTypeEnum type, unsigned short len);

// A debug line under the trace's module identifier.
void Debg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace qvbt

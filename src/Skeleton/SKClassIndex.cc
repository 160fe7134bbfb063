// The class index of each dictionary (classes by TypeID, each with the codec's plan beside it),
// shared read-only by every thread, and the registry that builds it on first use and retires it
// when its dictionary changes.
#include <algorithm>
#include <bit>
#include <new>
#include <unordered_map>
#include <utility>

#include "SKInternal.h"

namespace qvsk {

std::atomic<unsigned long> gClassesGeneration{1};

constinit thread_local LastClass tLastClass{};

namespace {

struct Record {
    std::unique_ptr<ClassIndex> current;
    // Retired indexes stay until the dictionary goes: a thread that read the generation before
    // the change may still be coding with one. A dictionary gets no index while this thread
    // changes it, so they pile up only as often as a dictionary in use is changed.
    std::vector<std::unique_ptr<ClassIndex>> retired;

    void Retire() {
        if (!current) return;
        try {
            retired.push_back(std::move(current));
        } catch (...) {  // out of memory: never freed rather than freed too soon
            static_cast<void>(current.release());
        }
    }
};

struct Registry {
    std::mutex lock;
    std::unordered_map<SkeletonPtr, Record> bySk;
};

// Never destroyed: other threads may still look up while the process exits.
Registry& Reg() {
    static Registry* r = new Registry;
    return *r;
}

void Bump() { gClassesGeneration.fetch_add(1, std::memory_order_acq_rel); }

// A thread's last few indexes: a thread that codes through several dictionaries takes the
// registry's lock only after a change somewhere. A null index is remembered too.
struct CachedIndex {
    SkeletonPtr sk;
    unsigned long gen;
    const ClassIndex* index;
};
constexpr unsigned kCached = 4;
constinit thread_local CachedIndex tIndexes[kCached]{};
constinit thread_local unsigned tNextCached = 0;

// The dictionary this thread is changing: its lookups meanwhile (a class added looks for itself
// first) search the TypeID table rather than index a state about to go.
constinit thread_local SkeletonPtr tChanging = nullptr;

void Retire(SkeletonPtr SK) {
    Registry& reg = Reg();
    std::lock_guard<std::mutex> g(reg.lock);
    auto it = reg.bySk.find(SK);
    if (it != reg.bySk.end()) it->second.Retire();
}

// Null when SK has no TypeID table or one out of order (mid-build): the search then decides.
std::unique_ptr<ClassIndex> Build(SkeletonPtr SK) {
    const unsigned long n = SK->NumObjs;
    const STableDesc* st = SK->ST;
    if (st == nullptr || (n > 0 && SK->Obj == nullptr)) return nullptr;
    for (unsigned long r = 1; r < n; ++r) {
        if (st[r - 1].TypeID > st[r].TypeID) return nullptr;
    }
    auto ix = std::make_unique<ClassIndex>();
    const size_t cap = std::bit_ceil(std::max<size_t>(8, n + n / 2 + 1));
    ix->mask = cap - 1;
    ix->shift = 64 - static_cast<unsigned>(std::countr_zero(cap));
    ix->count = cap + n;  // room for every class beyond the table
    ix->slots = std::make_unique<ClassIndex::Slot[]>(ix->count);
    std::vector<bool> placed(n);
    for (unsigned long r = 0; r < n; ++r) {
        // The search finds the first row of equal TypeIDs; a row with no class is left to it.
        if (r > 0 && st[r].TypeID == st[r - 1].TypeID) continue;
        const long pos = st[r].Position;
        if (pos < 0 || static_cast<unsigned long>(pos) >= n || SK->Obj[pos] == nullptr) continue;
        size_t i = static_cast<size_t>((static_cast<uint64_t>(st[r].TypeID) * 0x9E3779B97F4A7C15ULL) >> ix->shift);
        while (ix->slots[i].obj != nullptr) i = (i + 1) & ix->mask;
        ix->slots[i].typeId = st[r].TypeID;
        ix->slots[i].pos = pos;
        ix->slots[i].obj = SK->Obj[pos];
        placed[static_cast<unsigned long>(pos)] = true;
    }
    size_t more = cap;
    for (unsigned long p = 0; p < n; ++p) {
        if (placed[p] || SK->Obj[p] == nullptr) continue;
        ix->slots[more].typeId = SK->Obj[p]->TypeID;
        ix->slots[more].pos = static_cast<long>(p);
        ix->slots[more].obj = SK->Obj[p];
        ++more;
    }
    ix->count = more;
    return ix;
}

}  // namespace

ClassIndex::~ClassIndex() {
    for (size_t k = 0; k < count; ++k) {
        if (PlanEntry* e = slots[k].plan.load(std::memory_order_acquire)) FreePlanEntry(e);
    }
    for (PlanEntry* e : replaced) FreePlanEntry(e);
}

long ClassIndex::SlotOf(ObjPtr obj) const {
    const long k = Find(obj->TypeID);
    if (k >= 0 && slots[k].obj == obj) return k;
    for (size_t j = 0; j < count; ++j) {
        if (slots[j].obj == obj) return static_cast<long>(j);
    }
    return -1;
}

void ClassIndex::KeepReplaced(PlanEntry* e) const {
    std::lock_guard<std::mutex> g(replacedLock);
    replaced.push_back(e);
}

const ClassIndex* IndexFor(SkeletonPtr SK, unsigned long gen) {
    for (const CachedIndex& c : tIndexes) {
        if (c.sk == SK && c.gen == gen) return c.index;
    }
    if (SK == tChanging) return nullptr;
    const ClassIndex* ix = nullptr;
    try {
        Registry& reg = Reg();
        std::lock_guard<std::mutex> g(reg.lock);
        auto it = reg.bySk.find(SK);
        if (it != reg.bySk.end() && it->second.current) {
            ix = it->second.current.get();
        } else if (std::unique_ptr<ClassIndex> fresh = Build(SK)) {
            ix = fresh.get();
            reg.bySk[SK].current = std::move(fresh);
        }
    } catch (...) {  // out of memory: lookups search the table
        return nullptr;
    }
    tIndexes[tNextCached++ % kCached] = CachedIndex{SK, gen, ix};
    return ix;
}

ClassesChange::ClassesChange(SkeletonPtr SK) : sk_(SK), outer_(tChanging) {
    tChanging = SK;
    Retire(SK);
    Bump();
}

ClassesChange::~ClassesChange() {
    Retire(sk_);
    tChanging = outer_;
    Bump();
}

void NoteLookupChanged() {
    {
        Registry& reg = Reg();
        std::lock_guard<std::mutex> g(reg.lock);
        for (auto& [sk, rec] : reg.bySk) rec.Retire();
    }
    Bump();
}

void NoteClassChanged(ObjPtr obj) {
    {
        Registry& reg = Reg();
        std::lock_guard<std::mutex> g(reg.lock);
        for (auto& [sk, rec] : reg.bySk) {
            if (rec.current && rec.current->SlotOf(obj) >= 0) rec.Retire();
        }
    }
    Bump();
}

void DropClassIndex(SkeletonPtr SK) {
    Record gone;
    {
        Registry& reg = Reg();
        std::lock_guard<std::mutex> g(reg.lock);
        auto it = reg.bySk.find(SK);
        if (it != reg.bySk.end()) {
            gone = std::move(it->second);
            reg.bySk.erase(it);
        }
    }
    Bump();
}

}  // namespace qvsk

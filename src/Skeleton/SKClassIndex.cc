// The class index of each dictionary (classes by TypeID, each with the codec's plan beside it),
// shared read-only by every thread, and the registry that builds it on first use and retires it
// when its dictionary changes.
#include <algorithm>
#include <bit>
#include <iterator>
#include <new>
#include <unordered_map>
#include <utility>

#include "QVThreadOwn.h"
#include "SKCodec.h"
#include "SKInternal.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace qvsk {

std::atomic<unsigned long> gClassesGeneration{1};

constinit thread_local ThreadClasses tClasses{};

void SetLastClass(const LastClass& c) {
    ThreadClasses& t = Classes();
    LastClass& last = t.last;
    if (last.obj != c.obj || last.skel != c.skel) {
        // The earlier entry of c's class (or the oldest) goes; those before it move down one.
        unsigned j = kEarlierClasses - 1;
        for (unsigned k = 0; k < kEarlierClasses; ++k) {
            if (t.earlier[k].obj == c.obj && t.earlier[k].skel == c.skel) {
                j = k;
                break;
            }
        }
        for (; j > 0; --j) t.earlier[j] = t.earlier[j - 1];
        t.earlier[0] = last;
    }
    last = c;
}

bool RecallClass(SkeletonPtr SK, unsigned long gen, ObjPtr cls) {
    for (const LastClass& e : Classes().earlier) {
        if (e.obj == cls && e.skel == SK && e.generation == gen) {
            SetLastClass(LastClass(e));
            return true;
        }
    }
    return false;
}

namespace {

// Reclaiming a retired index. Every thread that reaches indexes announces the generation it read
// before it takes one (only when the generation moved: nothing on the usual path), and uses an
// index only while the generation it read stays. An index retired when the generation was G is
// freed once every live thread has announced a later one: each has then finished with whatever
// it took before, and takes only current indexes from then on. A thread that stops coding keeps
// what it may still hold until it codes again, ends, or the dictionary goes.
//
// An announcement, like the indexes it covers, is the thread's own. On Windows the library's
// per-thread objects belong to the running fibre instead, which a host may move to another thread
// or delete from one: neither ends the thread. There the registry keeps a handle of each counted
// thread, and frees the announcement of one that has ended when it reclaims or needs room.
constexpr unsigned long kGone = ~0UL;  // the announcement of a thread that ended

struct Retired {
    unsigned long at;  // the generation when it was retired
    std::unique_ptr<ClassIndex> index;
};

struct Record {
    std::unique_ptr<ClassIndex> current;
    std::vector<Retired> retired;
};

#if !defined(_WIN32)
// Marks its thread's announcement gone when the thread ends.
struct ReaderEnd {
    std::atomic<unsigned long>* reader = nullptr;
    ~ReaderEnd();
};
#endif

struct Registry {
    std::mutex lock;
    std::unordered_map<SkeletonPtr, Record> bySk;
    std::vector<std::unique_ptr<std::atomic<unsigned long>>> readers;  // kGone: free for a new thread
    size_t retired = 0;
#if defined(_WIN32)
    std::vector<HANDLE> threads;  // of each reader, null when free
    size_t sweepAt = 16;          // readers: none is free, look for ended threads first
    size_t sweepRetiredAt = 8;    // retired indexes: look for ended threads before reclaiming

    // Under the lock: frees the announcements of the threads that have ended.
    void SweepEnded() {
        for (size_t i = 0; i < readers.size(); ++i) {
            if (threads[i] != nullptr && WaitForSingleObject(threads[i], 0) == WAIT_OBJECT_0) {
                CloseHandle(threads[i]);
                threads[i] = nullptr;
                readers[i]->store(kGone, std::memory_order_release);
            }
        }
    }
#endif

    // Under the lock: an announcement for the calling thread, counted from now on at gen; null
    // when the thread cannot be counted. May throw when memory runs out.
    std::atomic<unsigned long>* Take(unsigned long gen) {
        const auto unused = [this] {
            return std::find_if(readers.begin(), readers.end(),
                                [](const auto& r) { return r->load(std::memory_order_relaxed) == kGone; }) -
                   readers.begin();
        };
        size_t i = static_cast<size_t>(unused());
#if defined(_WIN32)
        // Looked for only as often as the readers double, so that many threads starting at once
        // do not each wait on every other.
        if (i == readers.size() && readers.size() >= sweepAt) {
            SweepEnded();
            i = static_cast<size_t>(unused());
            sweepAt = std::max<size_t>(16, 2 * readers.size());
        }
        threads.reserve(readers.size() + 1);
#endif
        if (i == readers.size()) {
            readers.push_back(std::make_unique<std::atomic<unsigned long>>(kGone));
#if defined(_WIN32)
            threads.push_back(nullptr);
#endif
        }
#if defined(_WIN32)
        HANDLE self = nullptr;
        if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, SYNCHRONIZE, FALSE,
                             0)) {
            return nullptr;
        }
        threads[i] = self;
#else
        ReaderEnd* end = qvthread::ThreadOwn<ReaderEnd>();
        if (end == nullptr) return nullptr;
        end->reader = readers[i].get();
#endif
        readers[i]->store(gen, std::memory_order_release);
        return readers[i].get();
    }

    // Under the lock.
    void Retire(Record& rec) {
        if (!rec.current) return;
        try {
            rec.retired.push_back(Retired{gClassesGeneration.load(std::memory_order_acquire), std::move(rec.current)});
            ++retired;
        } catch (...) {  // out of memory: never freed rather than freed too soon
            static_cast<void>(rec.current.release());
        }
    }

    // Under the lock: frees what no live thread may still hold.
    void Reclaim() {
        if (retired == 0) return;
#if defined(_WIN32)
        // Ended threads are looked for only as often as the retired indexes double.
        const bool sweep = retired >= sweepRetiredAt;
        if (sweep) SweepEnded();
#endif
        unsigned long oldest = kGone;
        for (const auto& r : readers) oldest = std::min(oldest, r->load(std::memory_order_acquire));
        for (auto& [sk, rec] : bySk) {
            retired -= static_cast<size_t>(
                std::erase_if(rec.retired, [oldest](const Retired& r) { return r.at < oldest; }));
        }
#if defined(_WIN32)
        if (sweep) sweepRetiredAt = std::max<size_t>(8, 2 * retired);
#endif
    }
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

// This thread's announcement (see Retired), set up when it first reaches an index.
constinit thread_local std::atomic<unsigned long>* tReader = nullptr;
constinit thread_local unsigned long tAnnounced = 0;
constinit thread_local bool tEnded = false;

#if !defined(_WIN32)
ReaderEnd::~ReaderEnd() {
    if (reader == nullptr) return;
    // Lookups from this thread's later destructors search the tables and code by the walk:
    // nothing it kept may be used once it no longer counts.
    tEnded = true;
    tAnnounced = 0;  // never a generation: the next index asked for asks Announce, which refuses
    tClasses = ThreadClasses{};
    std::fill(std::begin(tIndexes), std::end(tIndexes), CachedIndex{});
    tReader = nullptr;
    reader->store(kGone, std::memory_order_release);
}
#endif

// False when this thread cannot be counted (out of memory, or it is ending): it then takes no index.
bool Announce(unsigned long gen) {
    if (tEnded) return false;
    if (tReader == nullptr) {
        Registry& reg = Reg();
        std::lock_guard<std::mutex> g(reg.lock);
        try {
            tReader = reg.Take(gen);
        } catch (...) {
            return false;
        }
        if (tReader == nullptr) return false;
    }
    tReader->store(gen, std::memory_order_release);
    tAnnounced = gen;
    return true;
}

void Retire(SkeletonPtr SK) {
    Registry& reg = Reg();
    std::lock_guard<std::mutex> g(reg.lock);
    auto it = reg.bySk.find(SK);
    if (it != reg.bySk.end()) reg.Retire(it->second);
    reg.Reclaim();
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
    if (tAnnounced != gen && !Announce(gen)) return nullptr;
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
        for (auto& [sk, rec] : reg.bySk) reg.Retire(rec);
        reg.Reclaim();
    }
    Bump();
}

void NoteClassChanged(ObjPtr obj) {
    {
        Registry& reg = Reg();
        std::lock_guard<std::mutex> g(reg.lock);
        for (auto& [sk, rec] : reg.bySk) {
            if (rec.current && rec.current->SlotOf(obj) >= 0) reg.Retire(rec);
        }
        reg.Reclaim();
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
            reg.retired -= gone.retired.size();
            reg.bySk.erase(it);
        }
    }
    Bump();
}

size_t RetiredClassIndexes() {
    Registry& reg = Reg();
    std::lock_guard<std::mutex> g(reg.lock);
    return reg.retired;
}

}  // namespace qvsk

unsigned long SKClassesGeneration(void) { return qvsk::ClassesGeneration(); }

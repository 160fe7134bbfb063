// Pointers in user-data words. Where a long holds a pointer the word is the pointer itself and
// nothing is kept. Where it does not, each held pointer has a small positive number of its own,
// counted by its holders, so that two pointers never share a word and a word never stands for
// an address cut to 32 bits.
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "ModuleManager.h"

namespace {

constexpr bool kWordHoldsPointer = sizeof(LTUD) >= sizeof(void*);

struct Held {
    LTUD word;
    long refs;
};

struct Table {
    std::mutex lock;
    std::unordered_map<const void*, Held> byPointer;
    std::unordered_map<LTUD, const void*> byWord;
    LTUD next = 1;
};

Table& TheTable() {
    static Table* t = new Table;  // process-long: holders may run during exit
    return *t;
}

LTUD PointerWord(const void* p) { return static_cast<LTUD>(reinterpret_cast<intptr_t>(p)); }

}  // namespace

extern "C" {

LTUD MLHoldPointer(const void* p) {
    if constexpr (kWordHoldsPointer) return PointerWord(p);
    if (p == nullptr) return 0;
    Table& t = TheTable();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.byPointer.find(p);
    if (it != t.byPointer.end()) {
        ++it->second.refs;
        return it->second.word;
    }
    // The next free positive number; the count of held pointers is far below LONG_MAX.
    while (t.next <= 0 || t.byWord.count(t.next) != 0) t.next = t.next <= 0 ? 1 : t.next + 1;
    const LTUD w = t.next++;
    t.byPointer.emplace(p, Held{w, 1});
    t.byWord.emplace(w, p);
    return w;
}

LTUD MLHeldWord(const void* p) {
    if constexpr (kWordHoldsPointer) return PointerWord(p);
    if (p == nullptr) return 0;
    Table& t = TheTable();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.byPointer.find(p);
    return it != t.byPointer.end() ? it->second.word : 0;
}

void* MLPointerOfWord(LTUD w) {
    if constexpr (kWordHoldsPointer) return MLPointerOfWordNow(w);
    if (w == 0) return nullptr;
    Table& t = TheTable();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.byWord.find(w);
    return it != t.byWord.end() ? const_cast<void*>(it->second) : nullptr;
}

void MLReleaseWord(LTUD w) {
    if constexpr (kWordHoldsPointer) return;
    if (w == 0) return;
    Table& t = TheTable();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.byWord.find(w);
    if (it == t.byWord.end()) return;
    auto held = t.byPointer.find(it->second);
    if (held != t.byPointer.end() && --held->second.refs > 0) return;
    if (held != t.byPointer.end()) t.byPointer.erase(held);
    t.byWord.erase(it);
}

}  // extern "C"

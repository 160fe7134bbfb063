// Operation sequences on one hash table against a std::map. The first byte picks the key
// kind, the search, key ownership and the bucket count; then each step is an operation
// byte, a length byte and up to 15 key bytes. One allocation may be made to fail in a
// step. After every step each result must agree with the map, the bucket orders and the
// kept key hashes must hold, and a walk must meet exactly the map's keys.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <string>

#include "DTAlloc.h"
#include "DTHash.h"
#include "DTHashIndex.h"

namespace {

constexpr int kMemLen = 6;
constexpr unsigned long kSizes[] = {1, 2, 7, 31, 1031};

enum Kind { Text, NoCase, Memory };

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

struct Run {
    Kind kind;
    bool binary;
    bool owned;
    DTHashPtr h;
    std::map<std::string, void*> model;  // by the bytes that decide equality
    std::deque<std::string> borrowed;    // keys a table that does not own them points at

    std::string Canonical(const std::string& key) const {
        if (kind == Memory) return key.substr(0, kMemLen);
        std::string folded = key;
        if (kind == NoCase) {
            for (char& c : folded) {
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            }
        }
        return folded;
    }

    // The key as the caller passes it: a buffer that lives as long as the run.
    char* Pass(const std::string& key) {
        borrowed.push_back(key);
        return borrowed.back().data();
    }

    void CheckWhole() {
        Check(qvdt::HashHiddenConsistent(h));
        long count = 0;
        const auto len = static_cast<size_t>(h->keylen);
        for (unsigned long b = 0; b < h->size; ++b) {
            const HashList& list = h->table[b];
            for (long i = 0; i < list.numelem; ++i) {
                ++count;
                if (i > 0) {
                    const int r = h->hashcmp(list.elems[i - 1].name, list.elems[i].name, len);
                    Check(binary ? r < 0 : r > 0);
                }
                const std::string key = kind == Memory ? std::string(list.elems[i].name, kMemLen) : list.elems[i].name;
                const auto it = model.find(Canonical(key));
                Check(it != model.end() && it->second == list.elems[i].data);
            }
        }
        Check(count == static_cast<long>(model.size()));
        Check(DTHashEnum(h, nullptr, nullptr) == count);
        long walked = 0;
        for (char* k = DTHashGetNext(h, nullptr); k != nullptr; k = DTHashGetNext(h, k)) ++walked;
        Check(walked == count);
    }

    void Step(std::uint8_t op, const std::string& key, std::uintptr_t serial) {
        const std::string canon = Canonical(key);
        const auto it = model.find(canon);
        const bool present = it != model.end();
        void* data = reinterpret_cast<void*>((serial << 4) | 8);
        if (op & 0x80) qvdt::FailAllocationAfter(1 + (op >> 5 & 3));
        switch (op % 8) {
            case 0:
            case 1: {
                const int r = DTHashAdd(h, Pass(key), data);
                if (present) {
                    Check(r == -2);
                } else {
                    Check(r == 0 || r == -3);
                    if (r == 0) model.emplace(canon, data);
                }
                break;
            }
            case 2: {
                const int r = DTHashDel(h, Pass(key));
                Check(r == (present ? 0 : 1));
                if (present) model.erase(it);
                break;
            }
            case 3:
                Check(DTHashSetData(h, Pass(key), data) == (present ? 0 : -4));
                if (present) it->second = data;
                break;
            case 4:
            case 5:
                Check(DTHashFind(h, Pass(key)) == (present ? it->second : nullptr));
                break;
            case 6: {
                const int r = DTHashResize(h, kSizes[key.size() % std::size(kSizes)]);
                Check(r == 0 || r == -3);
                break;
            }
            default: {
                // The key after an absent key is the one after the place it would have.
                char* next = DTHashGetNext(h, Pass(key));
                if (next != nullptr) {
                    const std::string k = kind == Memory ? std::string(next, kMemLen) : next;
                    Check(model.count(Canonical(k)) == 1);
                }
                break;
            }
        }
        qvdt::FailAllocationAfter(0);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t config = data[0];
    Run run{static_cast<Kind>(config % 3), (config >> 2 & 1) != 0, (config >> 3 & 1) != 0, nullptr, {}, {}};
    run.h = DTHashCreateEx(kSizes[(config >> 4) % std::size(kSizes)], run.owned ? 1 : 0, run.kind == Text ? 1 : 0,
                           run.kind == Memory ? kMemLen : 0);
    if (run.h == nullptr) return 0;
    Check(DTHashSetSearch(run.h, run.binary ? 1 : 0, 0) == 0);
    std::uintptr_t serial = 1;
    for (std::size_t at = 1; at + 2 <= size;) {
        const std::uint8_t op = data[at];
        const std::size_t len = std::min<std::size_t>(data[at + 1] % 16, size - at - 2);
        std::string key(reinterpret_cast<const char*>(data + at + 2), len);
        at += 2 + len;
        if (run.kind == Memory) {
            key.resize(std::max<std::size_t>(key.size(), kMemLen), '\0');  // a short key is padded with zeros
        } else {
            key = key.substr(0, std::strlen(key.c_str()));  // up to a zero byte
        }
        run.Step(op, key, serial++);
        run.CheckWhole();
    }
    DTHashDestroy(run.h);
    return 0;
}

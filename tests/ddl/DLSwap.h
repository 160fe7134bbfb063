// Makes a swap race deterministic: a test arms a swap, and the system call it interposes in
// its own binary (the library calls the test's definition) fires it at the moment the layer
// works on the object. The object moves aside, staying inside the tree, and a link to a
// place outside the tree takes its name.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace dltest {

struct Swap {
    std::string trigger;  // the name whose call fires the swap
    std::string object;   // the path swapped for a link
    std::string target;   // where the link points
    int fired = 0;
};

// The armed swap, or null; fired at most once.
inline Swap* armedSwap = nullptr;

inline bool SwapForLink(const std::string& object, const std::string& target) {
    return std::rename(object.c_str(), (object + ".moved").c_str()) == 0 &&
           symlink(target.c_str(), object.c_str()) == 0;
}

// Called by an interposed call with the name (or path) it worked on.
inline void FireSwap(const char* name) {
    Swap* swap = armedSwap;
    if (swap == nullptr || swap->fired != 0 || name == nullptr) return;
    const char* slash = std::strrchr(name, '/');
    if (swap->trigger != (slash != nullptr ? slash + 1 : name)) return;
    swap->fired = SwapForLink(swap->object, swap->target) ? 1 : -1;
}

// Arms a swap for the life of the object.
class ArmedSwap {
public:
    explicit ArmedSwap(Swap& swap) { armedSwap = &swap; }
    ~ArmedSwap() { armedSwap = nullptr; }
    ArmedSwap(const ArmedSwap&) = delete;
    ArmedSwap& operator=(const ArmedSwap&) = delete;
};

}  // namespace dltest

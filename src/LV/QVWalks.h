// Where the walks with a visitor on the calling thread's stack stand: the hash tables' and the
// sorted cache's. A visitor may add or remove elements of the container it walks, or destroy it;
// each walk's place moves with the elements added or removed before it, so the walk still visits
// every other element once, and a container destroyed by a visitor is freed when the outermost
// walk of it returns.
//
// The places are the thread's own (fibre-local, qvthread::ThreadOwn), never linked onto the
// container: a walk that only reads writes nothing to the container, so two threads may walk one
// container at once under a readers' lock, and a walk can never leave another thread's finished
// frame behind on it. An edit moves only the places of walks of its own thread; a host that edits
// a container from one thread while another walks it must serialise the two, as before.
#pragma once

#include "QVThreadOwn.h"

namespace qvthread {

// One walk: its container, the part it is in (a hash bucket; 0 for a flat array), the position of
// the next element it visits, its direction, and whether a visitor destroyed the container.
struct WalkPlace {
    const void* container = nullptr;
    unsigned long part = 0;
    long next = 0;
    bool backwards = false;
    bool destroyed = false;
    WalkPlace* outer = nullptr;
};

// The walks on the calling thread's stack, innermost first.
struct WalkStack {
    WalkPlace* innermost = nullptr;
};

// Null only where the thread's record cannot be made (Windows, memory exhausted).
inline WalkStack* ThreadWalks() { return ThreadOwn<WalkStack>(); }

// Calls f(WalkPlace&) for each walk of container on the calling thread, innermost first.
template <class F>
void ForEachWalkOf(const void* container, F&& f) {
    WalkStack* s = ThreadWalks();
    if (s == nullptr) return;
    for (WalkPlace* w = s->innermost; w != nullptr; w = w->outer)
        if (w->container == container) f(*w);
}

// Whether a walk of container is on the calling thread's stack.
inline bool Walked(const void* container) {
    bool found = false;
    ForEachWalkOf(container, [&](WalkPlace&) { found = true; });
    return found;
}

// An element added (by +1) or removed (by -1) at pos of part: the walks there keep their place.
// Forwards the elements before next are behind; backwards those up to next are still ahead.
inline void ShiftWalks(const void* container, unsigned long part, long pos, long by) {
    WalkStack* s = ThreadWalks();
    if (s == nullptr || s->innermost == nullptr) return;  // the common case: no walk here
    for (WalkPlace* w = s->innermost; w != nullptr; w = w->outer) {
        if (w->container != container || w->part != part) continue;
        if (w->backwards ? pos <= w->next : pos < w->next) w->next += by;
    }
}

// A visitor destroyed container: every walk of it ends, the outermost one frees it.
inline void MarkDestroyed(const void* container) {
    ForEachWalkOf(container, [](WalkPlace& w) { w.destroyed = true; });
}

// One walk for the length of a scope: its place is on the thread's list from construction to
// destruction. ok() is false when the thread's list cannot be had: the caller then refuses the
// walk, since its visitor's edits could not move it.
class Walk {
public:
    explicit Walk(const void* container, bool backwards = false) : stack_(ThreadWalks()) {
        place_.container = container;
        place_.backwards = backwards;
        if (stack_ == nullptr) return;
        // A container a visitor destroyed stays destroyed for a walk that visitor starts of it.
        for (const WalkPlace* w = stack_->innermost; w != nullptr && !place_.destroyed; w = w->outer)
            place_.destroyed = w->container == container && w->destroyed;
        place_.outer = stack_->innermost;
        stack_->innermost = &place_;
    }
    ~Walk() {
        if (stack_ != nullptr) stack_->innermost = place_.outer;
    }
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;

    bool ok() const { return stack_ != nullptr; }
    WalkPlace& place() { return place_; }

    // After the walk: whether a visitor destroyed the container and no other walk of it is left
    // on the thread, so that this walk's caller is the one to free it. Ends the walk.
    bool End() {
        if (stack_ != nullptr) stack_->innermost = place_.outer;
        stack_ = nullptr;
        return place_.destroyed && !Walked(place_.container);
    }

private:
    WalkStack* stack_;
    WalkPlace place_;
};

}  // namespace qvthread

// What a container (a hash table, a sorted cache) keeps of the walks over it, so that a visitor
// may add or remove elements, or destroy the container, while a walk runs.
//
// A walk's place (the part it is in, the position of the next element) lives in the walk's own
// loop and nowhere else: nothing ever points into a walking frame. The container keeps only a
// count of the walks running, a mark that it was destroyed during one, and a numbered record of
// the edits made while walks ran. After each visit a walk compares the edit number with the one
// it saw before: when they differ it moves its place across the recorded edits of its part, the
// way each edit moved the elements, so it still visits every other element once. When more
// edits were made in one visit than the record keeps, it finds its place again by the element
// it visited (compared by address, never read).
//
// A walk that never ends (its visitor left by longjmp, a coroutine never resumed) only stays
// counted: the container then refuses what a walk refuses (a resize, a re-sort) and a destroy
// marks it rather than freeing it. Memory is never read or written through such a walk.
//
// A walk whose visitor changes nothing writes only the count (atomically): several threads may
// walk one container at once under a readers' lock, provided every change is serialised
// against them.
#pragma once

#include <atomic>
#include <cstdlib>

namespace qvthread {

class WalkBoard {
public:
    // Edits kept for the walks; a visit that makes more falls back to finding its element again.
    static constexpr unsigned long kKept = 256;

    // A walk begins: the edit number it starts from.
    unsigned long Begin() {
        walks_.fetch_add(1, std::memory_order_acq_rel);
        return edits_;
    }
    // A walk ends: true when the container was destroyed during the walks and this was the last
    // of them, so that its caller frees it.
    bool End() {
        return walks_.fetch_sub(1, std::memory_order_acq_rel) == 1 && doomed_.load(std::memory_order_acquire);
    }
    bool Walked() const { return walks_.load(std::memory_order_acquire) != 0; }
    bool Doomed() const { return doomed_.load(std::memory_order_relaxed); }
    unsigned long Edits() const { return edits_; }

    // A destroy while walks run: they end at their next step, the last one frees the container.
    void Doom() {
        doomed_.store(true, std::memory_order_release);
        Record(kNoPart, 0, 0);
    }
    // An element added (by +1) or removed (by -1) at pos of part; by 0 empties the part.
    void Note(unsigned long part, long pos, long by) {
        if (walks_.load(std::memory_order_relaxed) != 0) Record(part, pos, by);
    }

    // Moves next, a walk's place in part (forwards: the elements before it are behind;
    // backwards: those up to it are still ahead), across the edits since seen. False when they
    // are not all kept: the caller finds its place another way.
    bool Replay(unsigned long seen, unsigned long part, long& next, bool backwards) const {
        if (edits_ - seen > kKept || seen < lost_) return false;
        for (unsigned long n = seen; n != edits_; ++n) {
            const Edit& e = log_[n % kKept];
            if (e.part != part) continue;
            if (e.by == 0) {
                next = backwards ? -1 : 0;
            } else if (backwards ? e.pos <= next : e.pos < next) {
                next += e.by;
            }
        }
        return true;
    }

    // With the container's memory.
    void Release() {
        std::free(log_);
        log_ = nullptr;
    }

private:
    static constexpr unsigned long kNoPart = ~0UL;
    struct Edit {
        unsigned long part;
        long pos;
        long by;
    };

    void Record(unsigned long part, long pos, long by) {
        if (log_ == nullptr) log_ = static_cast<Edit*>(std::malloc(kKept * sizeof(Edit)));
        if (log_ == nullptr) {
            lost_ = ++edits_;  // no record: walks that saw an earlier number find their place again
            return;
        }
        log_[edits_ % kKept] = Edit{part, pos, by};
        ++edits_;
    }

    std::atomic<unsigned> walks_{0};
    std::atomic<bool> doomed_{false};
    unsigned long edits_ = 0;  // written only by edits, which are serialised against the walks
    unsigned long lost_ = 0;   // walks that saw an edit number below this cannot replay
    Edit* log_ = nullptr;      // the last kKept edits, by number modulo kKept
};

// Where a walk goes on when the edits since its visit were not all kept: just past the element
// it visited (at index found in its part, or -1 when gone), else where the element's removal
// would have left it.
inline long PlaceAfter(long found, long next, bool backwards) {
    if (found >= 0) return backwards ? found - 1 : found + 1;
    return backwards ? next : next - 1;
}

}  // namespace qvthread

// Sorting a cache in place: a quicksort that leaves runs of fewer than four elements, then one
// straight insertion pass behind a sentinel. Null elements sort after every other.
#include <utility>

#include "CacheInternal.h"

namespace {

constexpr long kSmallRun = 4;
constexpr long kMedianOfThree = 6;

struct Sorter {
    CacheHeadPtr h;
    CKeyPtr* e;

    int Cmp(CKeyPtr a, CKeyPtr b) const {
        if (a == nullptr || b == nullptr) return (a == nullptr) - (b == nullptr);
        return h->CompareKeyProc(h, a, b);
    }

    // Moves the median of the first, middle and last element of [lo, hi) to the middle.
    void MedianToMiddle(long lo, long mid, long hi) const {
        const long last = hi - 1;
        long m = Cmp(e[lo], e[mid]) > 0 ? lo : mid;
        if (Cmp(e[m], e[last]) > 0) {
            m = (m == lo) ? mid : lo;
            if (Cmp(e[m], e[last]) < 0) m = last;
        }
        std::swap(e[m], e[mid]);
    }

    void Quick(long lo, long hi) const {
        while (hi - lo >= kSmallRun) {
            const long mid = lo + (hi - lo) / 2;
            if (hi - lo >= kMedianOfThree) MedianToMiddle(lo, mid, hi);
            std::swap(e[lo], e[mid]);
            const CKeyPtr pivot = e[lo];
            long i = lo, j = hi;
            for (;;) {
                do i++; while (i < hi && Cmp(e[i], pivot) < 0);
                do j--; while (j > lo && Cmp(e[j], pivot) > 0);
                if (i >= j) break;
                std::swap(e[i], e[j]);
            }
            std::swap(e[lo], e[j]);
            // [lo, j) <= pivot <= [j + 1, hi): recurse into the smaller side, loop on the larger.
            if (j - lo < hi - j - 1) {
                Quick(lo, j);
                lo = j + 1;
            } else {
                Quick(j + 1, hi);
                hi = j;
            }
        }
    }

    void Insertion(long n) const {
        long least = 0;
        for (long i = 1; i < n && i < kSmallRun; i++)
            if (Cmp(e[i], e[least]) < 0) least = i;
        std::swap(e[0], e[least]);
        for (long i = 1; i < n; i++) {
            const CKeyPtr t = e[i];
            long j = i;
            // The sentinel stops the walk; the bound guards an inconsistent user comparison.
            while (j > 0 && Cmp(t, e[j - 1]) < 0) {
                e[j] = e[j - 1];
                j--;
            }
            e[j] = t;
        }
    }
};

}  // namespace

extern "C" void CacheSort(CacheHeadPtr p) {
    if (!qvcache::Valid(p) || p->CompareKeyProc == nullptr || p->Elems == nullptr || p->NumElem <= 1) return;
    if (qvcache::Walked(p)) return;  // a walk of it runs here: new places would repeat and skip elements
    const Sorter s{p, p->Elems};
    s.Quick(0, p->NumElem);
    s.Insertion(p->NumElem);
}

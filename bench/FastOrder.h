// The fast-transaction record the benchmarks send (class TFastOrder 30014) and the order they
// send in it.
#ifndef BENCH_FASTORDER_H
#define BENCH_FASTORDER_H

#include <cstring>

struct FastOrder {
    long Qty;
    double Price;
    char Account[16];
    long Flags[8];
};

inline FastOrder SampleFastOrder() {
    FastOrder o{};
    o.Qty = 100;
    o.Price = 101.25;
    std::strcpy(o.Account, "ACCT-001");
    return o;
}

#endif

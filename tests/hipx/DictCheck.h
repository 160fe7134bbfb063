// Checks shared by the tests of generated dictionaries: a dictionary with every count backed by
// its table, and a build run with memory running out at each of its allocations in turn.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "Skeleton.h"

namespace dictcheck {

std::vector<std::string> ClassNames(SkeletonPtr sk);

// Every class present and named, every field, key and segment count backed by its table, every
// class found by name and identifier, the identifier table sorted with one row per class.
void ExpectWhole(SkeletonPtr sk);

struct FailureSweep {
    long allocations = 0;            // allocations of one whole build
    std::set<std::string> dropped;   // classes that some failure left out
    int buildsMissingAKey = 0;       // builds that kept every class but lost a key
};

// Builds once to count the allocations, then once per allocation with that one failing: the
// result must be null (the descriptor), empty (the tables) or whole with at most the one class
// or key that the failure hit left out. Run under the address sanitizer, leaks show too.
FailureSweep SweepAllocationFailures(SkeletonPtr (*build)());

}  // namespace dictcheck

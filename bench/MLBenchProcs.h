// The entity and the two module procedures that the module-call benchmarks run: an action that
// counts calls in the entity and a class handler that adds the count to its user data.
#pragma once

#include "ModuleManager.h"

namespace mlbench {

constexpr long kOrder = 10;

struct Entity {
    int value;
    long extra;
};

inline long Action(MLPtr, MLPtr, MLAction, long, void* entity, long, void*, int) {
    static_cast<Entity*>(entity)->value++;
    return 0;
}

inline long Handler(MLPtr, MLPtr, MLAction, long, void* entity, long, void*, int, long, void* ud) {
    *static_cast<long*>(ud) += static_cast<Entity*>(entity)->value;
    return 0;
}

}  // namespace mlbench

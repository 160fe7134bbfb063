// Front-end pieces shared by the layer's files: the set-up state and the common path steps.
#pragma once

#include "DLDriver.h"

namespace dlfront {

bool Inited();

// The host's allocator given to DLInit; null before it.
void* Allocate(unsigned long size);
void Release(void* block);

}  // namespace dlfront

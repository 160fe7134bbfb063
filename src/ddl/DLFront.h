// Front-end pieces shared by the layer's files: the set-up state and the common path steps.
#pragma once

#include "DLDriver.h"

namespace dlfront {

bool Inited();

// The host's allocator given to DLInit; null before it.
void* Allocate(unsigned long size);
void Release(void* block);

// The driver listing to walk: the plain one, or the full one that removing trees needs.
using Lister = char* (*)(ClientFile* cd, unsigned int n);

// Lists Directory through lister as DLEnumFiles does.
long EnumEntries(const char* Directory, LTUD ClientData, DLEnumFProc EnumProc, Lister lister);

}  // namespace dlfront

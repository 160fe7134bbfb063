// What other components of the module runtime may ask about a module's kind.
#pragma once

#include "ModuleManager.h"

// Whether m was registered through the identifier layer (MLRegisterModule, MLRegisterModuleExt):
// its request procedure reads its parameter as an update request, not as caller-defined data.
bool MLIsAdapterModule(MLPtr m);

// Registers the queues' version banner in the process-wide registry.
#include "PTQVersion.h"

#include "PTQ_P.h"

#include "LVersion.h"

namespace {
char kBanner[] = "#@Drox Spa:-)@#-LIB.PTQ_P.V.1.0.0.Develop.0.Date.14/12/2026";
}

extern "C" void PTQ_PVersion(void) { LVRegister(kBanner); }

// Internal seams of the module adapters for this folder and its tests.
#pragma once

// Replaces what the first SETUP of an adapter module runs to set up the application log's
// dictionary; null restores the default, which does nothing (no "-logq" in the process).
void MLAdaptersSetLogDictionaryInit(long (*init)(void));

// Arms the once-per-process first-SETUP set-up again (tests only).
void MLAdaptersResetFirstSetup(void);

// Counts, and on request fails, the C heap allocations of the program it is linked into. The
// program is linked with -Wl,--wrap=malloc,--wrap=calloc,--wrap=realloc so that every call from
// the library's archives comes here first.
#pragma once

namespace allocseam {

// From now on, the n-th allocation (n >= 1) returns null; 0 disarms.
void FailAt(long n);
// Allocations made (successful or not) since the last Reset.
long Count();
void Reset();

}  // namespace allocseam

// A data fork held as a C stream, as both drivers hold it: closing it, and reading or writing
// a run of bytes at an offset. No system header beyond the C library's.
#pragma once

#include <cstdio>

namespace dlfork {

// HowMany bytes at Seek of the open stream file, all of them or -1 (also for a null file or an
// offset beyond the C library's reach).
int ReadAt(std::FILE* file, unsigned char* to, unsigned long seek, unsigned long howMany);
int WriteAt(std::FILE* file, const unsigned char* from, unsigned long seek, unsigned long howMany);

}  // namespace dlfork

// Files the library opens are its own: a host's child processes never inherit them (opened
// close-on-exec; on Windows, a handle that is not inheritable), so a trace or log file is not
// held open, nor written, by a program the host runs.
#pragma once

#include <cstdio>

namespace qvfile {

// std::fopen, the file private to this process; null, with errno, as fopen.
std::FILE* Open(const char* path, const char* mode);

}  // namespace qvfile

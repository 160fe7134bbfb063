// The Windows driver's path text: classification, normal form, joining and splitting, with
// Windows' limits and separator. No system calls and no Windows header, so the Linux build
// compiles and tests them too; the Windows driver's _DLPath, _DLJoin and _DLSplit are these.
#pragma once

#include <cstddef>

#include "DL.h"

namespace dlwin {

// A full path of at most 259 characters (MAX_PATH with its terminator), one part of at most
// 255 characters.
constexpr std::size_t kPathSize = 260;
constexpr std::size_t kMaxPath = kPathSize - 1;
constexpr std::size_t kNameSize = 256;
constexpr std::size_t kMaxName = kNameSize - 1;

// In place: "/" becomes "\", "\.\" parts and doubled separators are folded, a trailing "\" is
// dropped except from a drive root ("C:\"); ".." parts stay. `path` must have room for one
// more character than it holds.
void StandardPath(char* path);

DLPathType Path(const char* path);
// Directory ("." when empty) and name joined and normalised into out (kPathSize bytes);
// -1 when the result could not fit.
int Join(const char* directory, const char* name, char* out);
// The normalised path cut at its last separator, a drive kept in front of the directory;
// -1 when a part does not fit its buffer (directory kPathSize bytes, name kNameSize bytes).
int Split(const char* path, char* directory, char* name);

}  // namespace dlwin

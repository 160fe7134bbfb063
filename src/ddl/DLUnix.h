// Pieces of the Unix driver shared between its files and reachable by its tests.
#pragma once

#include <cstddef>
#include <string_view>

#include "DLDriver.h"

namespace dlunix {

// Copies text into out (cap bytes, terminated); false, with out emptied, when it does not
// fit: a cut path would name another object.
bool CopyText(char* out, std::size_t cap, std::string_view text);

// The normal form of a path: "." components and doubled separators folded, ".." resolved
// against the names before it, no trailing separator. A ".." that would climb past the
// start of an absolute path, or past the kept names of a relative one, leaves the path as
// it stands (cleaned of "." and doubled separators). Leading ".." of a relative path stay.
// False when the result does not fit out (cap bytes).
bool Normalise(std::string_view path, char* out, std::size_t cap);

// Index of a file system in the process-wide volume table (0 to 99), recorded on first
// sight; 100 when the table is full of other file systems.
unsigned long VolumeIndex(const unsigned char (&fsid)[8]);

}  // namespace dlunix

// The part of the drivers' fork handling that is the same on every platform.
#include "DLDataFork.h"

#include <climits>

#include "DLDriver.h"

namespace dlfork {

namespace {

// fseek takes a signed long, so an offset above LONG_MAX is refused before the cast could turn it
// negative.
bool SeekTo(std::FILE* file, unsigned long seek) {
    return file != nullptr && seek <= static_cast<unsigned long>(LONG_MAX) &&
           std::fseek(file, static_cast<long>(seek), SEEK_SET) == 0;
}

}  // namespace

int ReadAt(std::FILE* file, unsigned char* to, unsigned long seek, unsigned long howMany) {
    if (!SeekTo(file, seek)) return -1;
    // Fewer bytes than asked for counts as failure, though those that did arrive are already in
    // the caller's buffer.
    return std::fread(to, 1, howMany, file) == howMany ? 0 : -1;
}

int WriteAt(std::FILE* file, const unsigned char* from, unsigned long seek, unsigned long howMany) {
    if (!SeekTo(file, seek)) return -1;
    return std::fwrite(from, 1, howMany, file) == howMany ? 0 : -1;
}

}  // namespace dlfork

extern "C" {

int _DLClose(ClientFile* cf, unsigned long, int) {
    if (cf == nullptr) return -1;
    int result = 0;
    if (cf->File != nullptr && std::fclose(cf->File) != 0) result = -1;
    // Cleared even when fclose fails, because the stream is unusable either way; closing again
    // then returns 0.
    cf->File = nullptr;
    return result;
}

}  // extern "C"

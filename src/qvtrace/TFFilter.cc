// The per-file message filter: "hashlog.conf" in the current directory names, per trace name,
// the message indices whose lines are dropped; every other line of a filtered level shows its
// key's index as its number.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "TFInternal.h"
#include "QVPrivateFile.h"

namespace {

// Reduces the key of a line to an index from 0 to 9972 and looks it up in the bit set of the
// line's slot to decide whether the line is dropped. TFCreate fills that set through
// TFLoadHashMask while filtering is on, and TFReloadHashMaskFile refills the allocated slots when
// the file's modification time has changed. The number shown in a filtered level's line is thus
// the one to list in order to silence it.
const char kFilterFile[] = "hashlog.conf";
constexpr unsigned long kMaxListedIndex = 10000;

struct FileTime {
    long seconds = 0;
    long nanoseconds = 0;
    bool operator==(const FileTime&) const = default;
};
FileTime gLoaded;

bool LevelFiltered(int type) { return type >= 0 && type < 31 && (TFConfig.filterMask & (1 << type)) != 0; }

bool Holds(const TFDescRec& slot, unsigned index) { return (slot.HashMask[index / 8] >> (index % 8)) & 1; }

void Notice(TFHandle tfh, unsigned index, ...) {
    va_list args;
    va_start(args, index);
    // Passing false skips the filter test, so a notice cannot be dropped by it; index serves both
    // as the line's number and as the argument of %04d.
    TFLogLine(tfh, "HASH", TFEFLow, index, "Filtered out message with IDX <%04d>", args, false);
    va_end(args);
}

// Applies the counting lines of the file: every line, or those of one trace name.
void Apply(std::FILE* fp, const char* only) {
    char line[255];
    while (std::fgets(line, sizeof line, fp) != nullptr) {
        char* save = nullptr;
        const char* name = strtok_r(line, " \t\r\n", &save);
        const char* number = name != nullptr ? strtok_r(nullptr, " \t\r\n", &save) : nullptr;
        if (number == nullptr || (only != nullptr && std::strcmp(name, only) != 0)) continue;
        const unsigned long index = std::strtoul(number, nullptr, 10);
        // Keeps the write inside HashMask: index 10000 falls in byte 1250, the last of its 1251.
        if (index > kMaxListedIndex) continue;
        for (TFHandle i = 0; i < TF_MAX_FILES; i++) {
            TFDescRec& slot = TFSlots[i];
            if (!slot.Allocated || slot.TName == nullptr || std::strcmp(slot.TName, name) != 0) continue;
            slot.HashMask[index / 8] |= static_cast<unsigned char>(1u << (index % 8));
            Notice(i, static_cast<unsigned>(index), static_cast<int>(index));
            break;
        }
    }
}

}  // namespace

unsigned TFHashIndex(const void* key, std::size_t keylen) {
    const auto* bytes = static_cast<const signed char*>(key);
    uint64_t h = 0;
    for (std::size_t i = 0; i < keylen; i++) {
        // Bytes are sign-extended, so those from 0x80 up count as negative; changing this would
        // shift indices already listed in the file. For "AB", 65 * 16 + 66 gives 1106, which is
        // also the index.
        h = h * 16 + static_cast<uint64_t>(static_cast<int64_t>(bytes[i]));
        const uint64_t g = h & 0xF0000000u;
        if (g != 0) h ^= g >> 24;
        h &= ~g;
    }
    return static_cast<unsigned>(h % 9973);
}

bool TFFiltered(TFDescPtr slot, int type, const void* key, std::size_t keylen, unsigned int* id4) {
    if (TFConfig.filterMask == 0 || !LevelFiltered(type)) return false;
    const unsigned index = TFHashIndex(key, keylen);
    if (Holds(*slot, index)) return true;
    *id4 = index;
    return false;
}

void TFLoadHashMask(const char* TName) {
    // Cleared before reading, so an index taken out of the file stops being dropped, and a missing
    // file leaves the set empty.
    for (TFDescRec& slot : TFSlots)
        if (slot.Allocated && slot.TName != nullptr && std::strcmp(slot.TName, TName) == 0)
            std::memset(slot.HashMask, 0, sizeof slot.HashMask);
    std::FILE* fp = qvfile::Open(kFilterFile, "r");
    if (fp == nullptr) return;
    Apply(fp, TName);
    std::fclose(fp);
}

extern "C" {

void TF_HashMaskEnable(int v) { TFConfig.filterMask = v; }

void TFReloadHashMaskFile(void) {
    if (TFConfig.filterMask == 0) return;
    struct stat st;
    if (stat(kFilterFile, &st) != 0) return;
#ifdef _WIN32
    const FileTime modified{static_cast<long>(st.st_mtime), 0};
#else
    const FileTime modified{static_cast<long>(st.st_mtim.tv_sec), static_cast<long>(st.st_mtim.tv_nsec)};
#endif
    if (modified == gLoaded) return;
    gLoaded = modified;
    std::FILE* fp = qvfile::Open(kFilterFile, "r");
    if (fp == nullptr) {
        // Forgetting the time makes the next call try again, although the file has not changed.
        gLoaded = FileTime{};
        return;
    }
    // The old sets are cleared once the file is open, so a failed open leaves them in force.
    for (TFDescRec& slot : TFSlots)
        if (slot.Allocated) std::memset(slot.HashMask, 0, sizeof slot.HashMask);
    Apply(fp, nullptr);
    std::fclose(fp);
}

}  // extern "C"

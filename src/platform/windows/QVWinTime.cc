// The time of day on Windows. gettimeofday stands in for the C runtime's own (the DLL's objects
// are linked ahead of it): seconds and microseconds since 1970 from the system's UTC calendar
// time, so of millisecond resolution. GCGetTimeOfDay keeps the system clock's full resolution.
#include <cstdint>

#include "QVWinPlatform.h"

namespace {

qvwin::SystemTimeProc systemTime = GetSystemTime;
qvwin::FileTimeProc fileTime = GetSystemTimeAsFileTime;

std::int64_t Ticks(const FILETIME& f) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime);
}

// 1970-01-01 00:00:00.000 UTC as a file time, worked out once.
std::int64_t Epoch() {
    static const std::int64_t epoch = [] {
        SYSTEMTIME s{};
        s.wYear = 1970;
        s.wMonth = 1;
        s.wDay = 1;
        FILETIME f{};
        SystemTimeToFileTime(&s, &f);
        return Ticks(f);
    }();
    return epoch;
}

// Microseconds from 1601-01-01 to 1970-01-01.
constexpr std::uint64_t kUnixEpochMicros = 11644473600000000ULL;

}  // namespace

namespace qvwin {

void SetClock(SystemTimeProc s, FileTimeProc f) {
    systemTime = s != nullptr ? s : GetSystemTime;
    fileTime = f != nullptr ? f : GetSystemTimeAsFileTime;
}

}  // namespace qvwin

extern "C" {

int gettimeofday(struct timeval* tv, void*) {
    if (tv == nullptr) return 0;
    SYSTEMTIME now;
    systemTime(&now);
    FILETIME f{};
    SystemTimeToFileTime(&now, &f);
    const std::int64_t d = Ticks(f) - Epoch();  // 100-ns units since 1970
    tv->tv_sec = static_cast<long>(d / 10000000);
    tv->tv_usec = static_cast<long>((d / 10) % 1000000);
    return 0;
}

int GCGetTimeOfDay(struct timeval* tv, void*) {
    if (tv == nullptr) return 0;
    FILETIME f{};
    fileTime(&f);
    const std::uint64_t micros =
        ((static_cast<std::uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime) / 10 - kUnixEpochMicros;
    tv->tv_sec = static_cast<long>(micros / 1000000);
    tv->tv_usec = static_cast<long>(micros % 1000000);
    return 0;
}

}  // extern "C"

// How the tests start their helper processes (the Python peers, forked children): with the
// interpreter the build configured; and the deadlines of every test's waits, which a loaded
// machine stretches.
#ifndef TESTS_SUPPORT_TESTPEERS_H
#define TESTS_SUPPORT_TESTPEERS_H

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace qvtest {

// The Python interpreter for the peers: QV_PYTHON, which ctest sets to the one the build found
// (Debian's when present), else Debian's own path. Never a python3 looked up on PATH, which may
// be a version manager's wrapper that costs seconds per start.
inline const char* Python() {
    const char* python = std::getenv("QV_PYTHON");
    return python != nullptr && *python != '\0' ? python : "/usr/bin/python3";
}

// The most a loaded machine stretches a deadline by: a test that hangs still ends within the
// run's own time limit.
inline constexpr double kMostTimeScale = 10.0;

// The factor the machine's load asks for: the runnable threads per core (a test beside them gets
// its share of a core that much later), at least 1 and at most kMostTimeScale.
inline double ScaleForLoad(double load, long cores) {
    if (cores < 1) cores = 1;
    const double scale = load / static_cast<double>(cores);
    return scale < 1.0 ? 1.0 : (scale > kMostTimeScale ? kMostTimeScale : scale);
}

// The factor of the load read from a load-average file (the kernel's /proc/loadavg: the one-,
// five- and fifteen-minute averages first): the higher of the one- and five-minute averages, so a
// load that just fell still counts. 1 when the file cannot be read (Windows).
inline double LoadScale(const char* loadavg = "/proc/loadavg", long cores = 0) {
    std::FILE* f = std::fopen(loadavg, "r");
    if (f == nullptr) return 1.0;
    double one = 0, five = 0;
    const int got = std::fscanf(f, "%lf %lf", &one, &five);
    std::fclose(f);
    if (got != 2) return 1.0;
    if (cores < 1) cores = static_cast<long>(std::thread::hardware_concurrency());
    return ScaleForLoad(one > five ? one : five, cores);
}

// The factor every deadline of a test takes: QV_TEST_TIME_SCALE when it holds a positive number,
// else the machine's load now (LoadScale, a read of a small kernel file at each deadline).
inline double TimeScale() {
    if (const char* s = std::getenv("QV_TEST_TIME_SCALE")) {
        char* end = nullptr;
        const double v = std::strtod(s, &end);
        if (end != s && v > 0) return v;
    }
    return LoadScale();
}

// A deadline for a test's wait (a helper process to start or answer, a thread to get somewhere),
// times TimeScale().
template <class Rep, class Period>
std::chrono::milliseconds Scaled(std::chrono::duration<Rep, Period> base) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(base);
    return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(ms.count()) * TimeScale()));
}

// The same for a wait given in whole milliseconds (poll, select) or whole seconds (alarm).
inline int ScaledMs(int ms) { return static_cast<int>(Scaled(std::chrono::milliseconds(ms)).count()); }
inline unsigned ScaledSeconds(unsigned seconds) {
    return static_cast<unsigned>(Scaled(std::chrono::seconds(seconds)).count() / 1000);
}

// The time a wait of base, stretched, ends at.
template <class Rep, class Period>
std::chrono::steady_clock::time_point DeadlineIn(std::chrono::duration<Rep, Period> base) {
    return std::chrono::steady_clock::now() + Scaled(base);
}

}  // namespace qvtest

#endif

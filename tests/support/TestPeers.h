// How the tests start their helper processes (the Python peers, forked children): with the
// interpreter the build configured, and with start deadlines a loaded machine can stretch.
#ifndef TESTS_SUPPORT_TESTPEERS_H
#define TESTS_SUPPORT_TESTPEERS_H

#include <chrono>
#include <cstdlib>

namespace qvtest {

// The Python interpreter for the peers: QV_PYTHON, which ctest sets to the one the build found
// (Debian's when present), else Debian's own path. Never a python3 looked up on PATH, which may
// be a version manager's wrapper that costs seconds per start.
inline const char* Python() {
    const char* python = std::getenv("QV_PYTHON");
    return python != nullptr && *python != '\0' ? python : "/usr/bin/python3";
}

// A deadline for a helper process to start or answer, times QV_TEST_TIME_SCALE (a positive
// number, 1 when unset or not a number): set it above 1 on a loaded machine.
template <class Rep, class Period>
std::chrono::milliseconds Scaled(std::chrono::duration<Rep, Period> base) {
    double scale = 1.0;
    if (const char* s = std::getenv("QV_TEST_TIME_SCALE")) {
        char* end = nullptr;
        const double v = std::strtod(s, &end);
        if (end != s && v > 0) scale = v;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(base);
    return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(ms.count()) * scale));
}

}  // namespace qvtest

#endif

// The lines the library gives the host's trace procedure, kept for the tests to look through,
// and a check run in a child process of its own.
#ifndef QV_TESTS_QVAPI_C_HOSTTRACELINES_H
#define QV_TESTS_QVAPI_C_HOSTTRACELINES_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace qvapitest {

inline std::vector<std::string> gLines;
inline void Collect(long, char* text) { gLines.emplace_back(text); }
inline bool Traced(const std::string& text) {
    for (const std::string& l : gLines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

// Runs f in a child process; the child exits 0 when f answers true.
template <typename F>
void InChild(F f) {
    EXPECT_EXIT(std::_Exit(f() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace qvapitest

#endif

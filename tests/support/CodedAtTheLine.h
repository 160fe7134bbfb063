// A debug procedure that, at the first line of a block compressor, runs a compressor on another
// block, as host code may before the compressor's caller has copied its output.
#ifndef QV_TESTS_CODED_AT_THE_LINE_H
#define QV_TESTS_CODED_AT_THE_LINE_H

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "QVDT.h"

namespace qvtest {

struct CodedAtTheLine {
    DTEncDecFuncPtr coder = nullptr;
    DTDWORD encode = 1;
    std::string in, out;  // the other block, and what the compressor made of it
    int lines = 0;        // the compressors' lines seen
};
inline CodedAtTheLine g_codedAtTheLine;

inline void CodeAgainAtTheLine(DTDWORD, char* line) {
    CodedAtTheLine& c = g_codedAtTheLine;
    if (std::strstr(line, "compress") == nullptr || c.lines++ != 0) return;
    std::string copy = c.in;
    void* buf = copy.data();
    DTDWORD len = static_cast<DTDWORD>(copy.size());
    EXPECT_EQ(c.coder(160, 1, c.encode, &buf, &len), 1);
    c.out.assign(static_cast<const char*>(buf), static_cast<size_t>(len));
}

}  // namespace qvtest

#endif

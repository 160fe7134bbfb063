// The HTTP tunnel's block compressor against real zlib: round trip, every block compressed
// even when it grows, and corrupt or over-long compressed input left untouched.
#include <gtest/gtest.h>

#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "CodedAtTheLine.h"
#include "DTFakeBackEnd.h"
#include "HTTPTunnel.h"
#include "QVDT.h"

namespace {

using qvdt::http::HTTPEncDecBuffer;

class Compressor : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(DTInit(), 0);
        trace = std::make_unique<dtfake::TraceCapture>(0);
    }
    void TearDown() override {
        trace.reset();
        while (DT != nullptr) DTShutDown();
    }
    // Runs the compressor on a copy of the bytes; the result and what the buffer became.
    static DTDWORD Run(DTDWORD encode, const std::string& in, std::string* out) {
        std::string copy = in;
        void* buf = copy.data();
        DTDWORD len = static_cast<DTDWORD>(copy.size());
        const DTDWORD r = HTTPEncDecBuffer(160, 1, encode, &buf, &len);
        *out = std::string(static_cast<const char*>(buf), static_cast<size_t>(len));
        if (r == 0) {
            EXPECT_EQ(buf, copy.data());  // unchanged on failure
        }
        return r;
    }
    std::unique_ptr<dtfake::TraceCapture> trace;
};

// The compressor's line runs host code, which may compress or expand another block before the
// caller has copied the first one's output: each call's output stays its own.
TEST_F(Compressor, ABlockCodedAtItsLineLeavesItsOutputAlone) {
    const std::string first(4000, 'q'), second = "a different block, a different block, a different block";
    std::string packedFirst, packedSecond;
    ASSERT_EQ(Run(1, first, &packedFirst), 1);
    ASSERT_EQ(Run(1, second, &packedSecond), 1);
    DTSetDebugProc(qvtest::CodeAgainAtTheLine);
    DTSetDebugLevel(0);
    for (const DTDWORD encode : {1, 0}) {
        SCOPED_TRACE(encode != 0 ? "compress" : "expand");
        qvtest::g_codedAtTheLine = {HTTPEncDecBuffer, encode, encode != 0 ? second : packedSecond, "", 0};
        std::string out;
        ASSERT_EQ(Run(encode, encode != 0 ? first : packedFirst, &out), 1);
        EXPECT_EQ(qvtest::g_codedAtTheLine.lines, 1);
        EXPECT_EQ(out, encode != 0 ? packedFirst : first);
        EXPECT_EQ(qvtest::g_codedAtTheLine.out, encode != 0 ? packedSecond : second);
    }
    DTSetDebugProc(nullptr);
}

TEST_F(Compressor, RoundTrip) {
    std::string block;
    for (int i = 0; i < 1000; ++i) block += static_cast<char>('a' + i % 7);
    std::string packed, unpacked;
    ASSERT_EQ(Run(1, block, &packed), 1);
    EXPECT_LT(packed.size(), block.size());
    ASSERT_EQ(Run(0, packed, &unpacked), 1);
    EXPECT_EQ(unpacked, block);
    EXPECT_EQ(dtfake::TraceCapture::Count("0 compress2 1000 -> " + std::to_string(packed.size())), 1);
    EXPECT_EQ(dtfake::TraceCapture::Count("0 uncompress " + std::to_string(packed.size()) + " -> 1000"), 1);
}

// Unlike the plain back end's compressor, small blocks and blocks that grow are compressed too:
// the peer expects every block body compressed.
TEST_F(Compressor, EveryBlockIsCompressedEvenWhenItGrows) {
    const std::string block = "\x8f\x13\xe2\x55\x01";
    std::string packed, unpacked;
    ASSERT_EQ(Run(1, block, &packed), 1);
    EXPECT_GT(packed.size(), block.size());
    ASSERT_EQ(Run(0, packed, &unpacked), 1);
    EXPECT_EQ(unpacked, block);
}

TEST_F(Compressor, CorruptOrOverLongInputLeftUntouched) {
    std::string out;
    EXPECT_EQ(Run(0, "not zlib at all", &out), 0);
    EXPECT_EQ(out, "not zlib at all");
    // 40000 bytes unpacked do not fit the 32812-byte output.
    std::vector<Bytef> packed(compressBound(40000));
    uLongf len = packed.size();
    const std::vector<Bytef> zeros(40000, 0);
    ASSERT_EQ(compress2(packed.data(), &len, zeros.data(), zeros.size(), 1), Z_OK);
    EXPECT_EQ(Run(0, std::string(reinterpret_cast<const char*>(packed.data()), len), &out), 0);
    // Empty and null inputs.
    void* none = nullptr;
    DTDWORD zero = 0;
    EXPECT_EQ(HTTPEncDecBuffer(160, 1, 1, &none, &zero), 0);
}

}  // namespace

// Block compression against zlib's own compress2 and uncompress, the seconds clock that never
// goes back, and the hex dump of traces.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "CodedAtTheLine.h"
#include "DTOSPTCPInternal.h"

namespace {

std::string Repetitive(size_t n) {
    std::string s;
    while (s.size() < n) s += "BID 100 @ 99.5 ACK; ";
    s.resize(n);
    return s;
}

std::string Noise(size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(g());
    return s;
}

std::string Compress2(const std::string& in) {
    std::vector<Bytef> out(compressBound(in.size()));
    uLongf len = out.size();
    EXPECT_EQ(compress2(out.data(), &len, reinterpret_cast<const Bytef*>(in.data()), in.size(), 1), Z_OK);
    return std::string(reinterpret_cast<char*>(out.data()), len);
}

// Runs the compressor; answers its result and what it left in the buffer.
DTDWORD Code(DTDWORD encode, const std::string& in, std::string* out) {
    void* buf = const_cast<char*>(in.data());
    DTDWORD len = static_cast<DTDWORD>(in.size());
    const DTDWORD rc = osptcp::EncDecBuffer(160, 1, encode, &buf, &len);
    out->assign(static_cast<char*>(buf), static_cast<size_t>(len));
    return rc;
}

struct CompressCase {
    const char* name;
    std::string body;
    bool packed;  // compressed, else left as it was
};

TEST(EncDecBuffer, CompressesLikeCompress2OnlyWhenLargeAndSmaller) {
    const std::vector<CompressCase> cases = {
        {"empty", "", false},
        {"255 bytes", Repetitive(255), false},
        {"256 bytes", Repetitive(256), true},
        {"5000 bytes of text", Repetitive(5000), true},
        {"noise does not shrink", Noise(3000, 7), false},
        {"largest block body", Repetitive(osptcp::kCompressRoom), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        ASSERT_EQ(Code(1, c.body, &out), c.packed ? 1 : 0);
        if (!c.packed) {
            EXPECT_EQ(out, c.body);
            continue;
        }
        EXPECT_EQ(out, Compress2(c.body));
        EXPECT_LT(out.size(), c.body.size());
        std::string back;
        ASSERT_EQ(Code(0, out, &back), 1);
        EXPECT_EQ(back, c.body);
    }
}

TEST(EncDecBuffer, RefusesWhatCannotExpandWithinTheRoom) {
    std::string out;
    const std::string junk(300, '\x55');
    EXPECT_EQ(Code(0, junk, &out), 0);
    EXPECT_EQ(out, junk);
    const std::string fits = Repetitive(osptcp::kCompressRoom);
    EXPECT_EQ(Code(0, Compress2(fits), &out), 1);
    EXPECT_EQ(out, fits);
    const std::string tooBig = Compress2(Repetitive(osptcp::kCompressRoom + 1));
    EXPECT_EQ(Code(0, tooBig, &out), 0);
    EXPECT_EQ(Code(0, tooBig.substr(0, tooBig.size() / 2), &out), 0);  // cut short
}

std::string Compress(const std::string& in, int level) {
    std::vector<Bytef> out(compressBound(in.size()));
    uLongf len = out.size();
    EXPECT_EQ(compress2(out.data(), &len, reinterpret_cast<const Bytef*>(in.data()), in.size(), level), Z_OK);
    return std::string(reinterpret_cast<char*>(out.data()), len);
}

// Block bodies as a session carries them: packets (12-byte header, a message of trading text)
// joined up to a size, some of noise that does not shrink, some of one repeated line.
std::vector<std::string> SessionBodies() {
    std::vector<std::string> out;
    std::mt19937 g(33);
    for (int b = 0; b < 200; ++b) {
        const size_t size = 256 + g() % (32760 - 256);
        std::string body;
        if (b % 17 == 5) {
            body = Noise(size, static_cast<unsigned>(b));
        } else if (b % 13 == 7) {
            body = Repetitive(size);
        } else {
            for (int m = 0; body.size() < size; ++m) {
                std::string msg = "ORD " + std::to_string(b * 1000 + m) + " SELL " + std::to_string(g() % 5000) +
                                  " @ " + std::to_string(g() % 100000) + " ACC " + std::to_string(g()) + ";";
                const uint32_t head[3] = {htonl(4), htonl(static_cast<uint32_t>(1 + b % 3)),
                                          htonl(static_cast<uint32_t>(msg.size()))};
                body.append(reinterpret_cast<const char*>(head), sizeof head);
                body += msg;
            }
            body.resize(size);
        }
        out.push_back(body);
    }
    return out;
}

TEST(EncDecBuffer, StreamsKeptFromBlockToBlockGiveCompress2Bytes) {
    // Each block goes through the same two zlib streams, reset in between: packed blocks are
    // byte for byte what compress2 at level 1 makes of them; blocks packed by a peer at any
    // level unpack, and a refused block leaves the next one unharmed.
    int packed = 0;
    for (const std::string& body : SessionBodies()) {
        std::string out;
        const std::string reference = Compress(body, 1);
        const DTDWORD rc = Code(1, body, &out);
        if (reference.size() < body.size()) {
            ASSERT_EQ(rc, 1);
            ASSERT_EQ(out, reference);
            ++packed;
        } else {
            ASSERT_EQ(rc, 0);
            ASSERT_EQ(out, body);
        }
        std::string back;
        ASSERT_EQ(Code(0, reference, &back), 1);
        ASSERT_EQ(back, body);
        ASSERT_EQ(Code(0, Compress(body, 9), &back), 1);
        ASSERT_EQ(back, body);
        ASSERT_EQ(Code(0, reference.substr(0, reference.size() / 2), &back), 0);
        ASSERT_EQ(Code(0, Noise(400, static_cast<unsigned>(body.size())), &back), 0);
    }
    EXPECT_GT(packed, 150);
}

TEST(EncDecBuffer, StoresTheTimeSpentInTheConnectionStatistics) {
    ConnStatRec stat{};
    stat.CompressTime = stat.UncompressTime = 777;
    ConnRec conn{};
    conn.Stat = &stat;
    osptcp::_Conn = &conn;
    std::string packed, back;
    ASSERT_EQ(Code(1, Repetitive(4000), &packed), 1);
    ASSERT_EQ(Code(0, packed, &back), 1);
    osptcp::_Conn = nullptr;
    EXPECT_NE(stat.CompressTime, 777u);
    EXPECT_NE(stat.UncompressTime, 777u);
}

// The compressor's line runs host code, which may compress or expand another block before the
// caller has copied the first one's output: each call's output stays its own.
TEST(EncDecBuffer, ABlockCodedAtItsLineLeavesItsOutputAlone) {
    ASSERT_EQ(DTInit(), 0);
    DTSetDebugProc(qvtest::CodeAgainAtTheLine);
    DTSetDebugLevel(0);
    const std::string first = Repetitive(5000);
    std::string second;
    while (second.size() < 3000) second += "ASK 7 @ 12.25 NAK! ";
    for (const DTDWORD encode : {1, 0}) {
        SCOPED_TRACE(encode != 0 ? "compress" : "expand");
        qvtest::g_codedAtTheLine = {osptcp::EncDecBuffer, encode, encode != 0 ? second : Compress2(second), "", 0};
        std::string out;
        ASSERT_EQ(Code(encode, encode != 0 ? first : Compress2(first), &out), 1);
        EXPECT_EQ(qvtest::g_codedAtTheLine.lines, 1);
        EXPECT_EQ(out, encode != 0 ? Compress2(first) : first);
        EXPECT_EQ(qvtest::g_codedAtTheLine.out, encode != 0 ? Compress2(second) : second);
    }
    DTSetDebugProc(nullptr);
    while (DT != nullptr) DTShutDown();
}

unsigned long g_now = 0;
unsigned long FakeTime() { return g_now; }

TEST(OSPClock, SecondsNeverGoBack) {
    DTSetTimeFunction(FakeTime);
    g_now = 5000000;
    const time_t first = osptcp::SECS();
    EXPECT_EQ(first, 5000000);
    g_now = 4999999;
    EXPECT_EQ(osptcp::SECS(), first);
    g_now = 5000003;
    EXPECT_EQ(osptcp::SECS(), 5000003);
    const std::string now = osptcp::NOW();
    EXPECT_EQ(now.size(), 8u);
    EXPECT_EQ(now[2], ':');
    EXPECT_EQ(now[5], ':');
    DTSetTimeFunction(nullptr);
}

TEST(HexDump, ThirtyTwoBytesALineWithTheirCharacters) {
    std::string in = "AB-z9";
    in += std::string(30, '\x01');
    const std::string dump = osptcp::HexDump(static_cast<int>(in.size()), in.data());
    EXPECT_EQ(dump.substr(0, 10), "41422D7A39");
    EXPECT_EQ(dump.substr(64, 3 + 32 + 1), " - AB.z9" + std::string(27, '.') + "\n");
    EXPECT_EQ(dump.substr(100), "010101 - ...\n");
    const std::string big(5000, 'x');
    EXPECT_EQ(std::string(osptcp::HexDump(5000, big.data())).size(), 64u * 100u);  // at most 2048 bytes
    EXPECT_STREQ(osptcp::HexDump(10, nullptr), "");
}

}  // namespace

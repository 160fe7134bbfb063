// OSP wire formats: header makers and getters, the block check with its debug lines, the flow
// packet type, the builders' shared buffer, the check hook, the dump and the settings. Every
// block under test lies in a heap buffer of exactly its length, so a read past it is caught
// under AddressSanitizer. The byte-level forms of the nine PDUs are compared with an
// independent codec by ospcodec_test.py.
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "DTTestFixture.h"
#include "OSPFormat.h"

namespace {

using dtfake::TraceCapture;

// A started transport whose debug lines are all captured; the check hook is removed after each test.
class OSPFormatTest : public dttest::Transport {
protected:
    // The hook is global state, so it is removed here even when a test stops at a failed ASSERT;
    // otherwise the next test's negotiation requests would still call it.
    void TearDown() override {
        DTSetCheckParamNegotiation(nullptr);
        Transport::TearDown();
    }
    static std::vector<std::pair<DTDWORD, std::string>>& Lines() { return TraceCapture::debug; }
    // Both the level and the whole text must match exactly, but the line may stand anywhere in the
    // capture, so this says nothing about order.
    static bool Traced(long level, const std::string& text) {
        for (const auto& [l, t] : Lines())
            if (l == level && t == text) return true;
        return false;
    }
    // Joined into failure messages, so that a missing or altered line can be compared with what
    // was really written.
    static std::string AllLines() {
        std::string s;
        for (const auto& [l, t] : Lines()) s += std::to_string(l) + ": " + t + "\n";
        return s;
    }
};

// A block in a heap buffer of exactly its size.
struct Wire {
    std::vector<unsigned char> bytes;
    unsigned char* data = nullptr;
    explicit Wire(std::vector<unsigned char> b) : bytes(std::move(b)) {
        // An empty block still gets one byte of storage while len() reports 0. The copy is skipped
        // in that case because data() of an empty vector may be null.
        data = new unsigned char[bytes.empty() ? 1 : bytes.size()];
        if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
    }
    ~Wire() { delete[] data; }
    // The destructor frees data, so a copied Wire would free the same buffer twice.
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;
    DTDWORD len() const { return static_cast<DTDWORD>(bytes.size()); }
};

// Each word is laid out with its most significant byte first, whatever the host's byte order:
// 0x8002 becomes 00 00 80 02. Expected blocks can thus be written as lists of 32-bit words.
std::vector<unsigned char> Words(std::initializer_list<uint32_t> words) {
    std::vector<unsigned char> out;
    for (uint32_t w : words) {
        out.push_back(static_cast<unsigned char>(w >> 24));
        out.push_back(static_cast<unsigned char>(w >> 16));
        out.push_back(static_cast<unsigned char>(w >> 8));
        out.push_back(static_cast<unsigned char>(w));
    }
    return out;
}

std::vector<unsigned char> operator+(std::vector<unsigned char> a, const std::vector<unsigned char>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<unsigned char> Zeros(size_t n) { return std::vector<unsigned char>(n, 0); }

TEST_F(OSPFormatTest, BlockHeaderCarriesTheCompressedFlagInBit15) {
    unsigned char buf[8];
    // The maker returns the position after the two header words, where the first packet goes.
    // Count 2 with the flag set gives 0x8000 + 2 = 0x8002 in the second word.
    EXPECT_EQ(MakeOSPBlockHeader(buf, 44, 2, 1), buf + 8);
    EXPECT_EQ(std::vector<unsigned char>(buf, buf + 8), Words({44, 0x8002}));
    // The largest 16-bit length must come through unchanged, and a clear flag must leave the count
    // word as plain 3.
    MakeOSPBlockHeader(buf, 0xFFFF, 3, 0);
    EXPECT_EQ(std::vector<unsigned char>(buf, buf + 8), Words({0xFFFF, 3}));

    const std::vector<unsigned char> compressed = Words({20, 0x8002});
    DTUWORD blockLen = 0, packets = 0;
    DTUDWORD flags = 0;
    // The getter has to split the count word again: 0x8002 yields 2 packets and flag 1, not a
    // count of 32770. The cast is needed because it takes a non-const pointer.
    EXPECT_EQ(GetOSPBlockHeader(const_cast<unsigned char*>(compressed.data()), &blockLen, &packets, &flags),
              compressed.data() + 8);
    EXPECT_EQ(blockLen, 20);
    EXPECT_EQ(packets, 2);
    EXPECT_EQ(flags, 1u);
}

TEST_F(OSPFormatTest, PacketHeaderAndItsIdentifier) {
    unsigned char buf[16] = {};
    EXPECT_EQ(MakeOSPPacketHeader(buf, DataPacketRes, 0xABCD, 4), buf + 12);
    EXPECT_EQ(std::vector<unsigned char>(buf, buf + 12), Words({3, 0xABCD, 4}));
    // The identifier is the first data word, at offset 12. Its lowest byte is at offset 15, so
    // setting that one byte makes the identifier 9.
    buf[15] = 9;
    DTUWORD type = 0, channel = 0, len = 0;
    DTUDWORD id = 0;
    // The returned pointer is just after the 12-byte header, so it still points at the identifier:
    // reading the identifier does not consume it.
    EXPECT_EQ(GetOSPPacketHeader(buf, &type, &channel, &len, &id), buf + 12);
    EXPECT_EQ(type, DataPacketRes);
    EXPECT_EQ(channel, 0xABCD);
    EXPECT_EQ(len, 4);
    EXPECT_EQ(id, 9u);
}

// A packet shorter than an identifier has none: the getter reads nothing past its data.
TEST_F(OSPFormatTest, NoIdentifierIsReadFromAPacketShorterThanFourBytes) {
    for (uint32_t len : {0u, 1u, 3u}) {
        // The filler is non-zero, so an identifier put together from these bytes would not be 0.
        Wire w(Words({1, 0, len}) + std::vector<unsigned char>(len, 0xEE));
        DTUWORD type = 0, channel = 0, plen = 0;
        // Starts at a value that is neither 0 nor in the data, which shows that the getter stores
        // 0 itself instead of leaving the variable untouched.
        DTUDWORD id = 77;
        GetOSPPacketHeader(w.data, &type, &channel, &plen, &id);
        EXPECT_EQ(id, 0u) << len;
        EXPECT_EQ(plen, len);
    }
}

struct CheckCase {
    const char* name;
    std::vector<unsigned char> block;
    int valid;
    const char* line;  // the last trace line the check writes
};

TEST_F(OSPFormatTest, BlockCheckTable) {
    // Builds a 12-byte packet header followed by len filler bytes. Nothing is padded, so after a
    // 5-byte packet the next header starts at an unaligned offset.
    const auto pkt = [](uint32_t type, uint32_t channel, uint32_t len) {
        return Words({type, channel, len}) + std::vector<unsigned char>(len, 0x11);
    };
    // BlockLen counts the bytes after the 8-byte block header: 12 + 5 + 12 + 8 = 37 in a 45-byte
    // buffer. With BlockLen 33 the second packet claims 8 bytes where 4 are left; with 25, only 8
    // bytes are left for a 12-byte header. With 41 the bytes are all there, but the packets add up
    // to 37. The DataLen in the messages is the whole buffer, header included: 24 bytes cannot
    // hold a BlockLen of 40.
    const std::vector<CheckCase> cases = {
        {"valid", Words({12 + 5 + 12 + 8, 2}) + pkt(4, 1, 5) + pkt(4, 2, 8), 1,
         "DTOSP: CheckOSPBlockHeader PacketType 4 ChannelID 2 PacketLen 8"},
        {"count word 0x8002", Words({12 + 5 + 12 + 8, 0x8002}) + pkt(4, 1, 5) + pkt(4, 2, 8), 1,
         "DTOSP: CheckOSPBlockHeader PacketType 4 ChannelID 2 PacketLen 8"},
        {"last packet overrunning", Words({12 + 5 + 12 + 4, 2}) + pkt(4, 1, 5) + Words({4, 2, 8}) + Zeros(4), 0,
         "DTOSP: CheckOSPBlockHeader Len OVERRUN"},
        {"packet header overrunning", Words({12 + 5 + 8, 2}) + pkt(4, 1, 5) + Zeros(8), 0,
         "DTOSP: CheckOSPBlockHeader Len OVERRUN"},
        {"BlockLen 4 too long", Words({12 + 5 + 12 + 8 + 4, 2}) + pkt(4, 1, 5) + pkt(4, 2, 8) + Zeros(4), 0,
         "DTOSP: CheckOSPBlockHeader Len Packets 37 <> Len Block 41"},
        {"NumPackets 0, empty", Words({0, 0}), 1, "DTOSP: CheckOSPBlockHeader BlockLen 0 NumPackets 0 Flags 0"},
        {"NumPackets 0 with bytes", Words({16, 0}) + pkt(4, 1, 4), 0,
         "DTOSP: CheckOSPBlockHeader Len Packets 0 <> Len Block 16"},
        {"flow packet with PacketLen 2", Words({14, 1}) + pkt(1, 0, 2), 1,
         "DTOSP: CheckOSPBlockHeader PacketType 1 ChannelID 0 PacketLen 2"},
        {"DataLen shorter than BlockLen", Words({40, 1}) + pkt(4, 1, 4), 0,
         "DTOSP: CheckOSPBlockHeader DataLen 24 <> BlockLen 40"},
        {"shorter than a header", Words({0}), 0, "DTOSP: CheckOSPBlockHeader DataLen 4 shorter than a block header"},
    };
    for (const CheckCase& c : cases) {
        // Cleared for each case, so that the last captured line belongs to this block and not to
        // the one before.
        TraceCapture::Clear();
        Wire w(c.block);
        EXPECT_EQ(CheckOSPBlockHeader(w.data, w.len()), c.valid) << c.name;
        // Must be an ASSERT, since back() on an empty vector is undefined.
        ASSERT_FALSE(Lines().empty()) << c.name;
        EXPECT_EQ(Lines().back().first, 2) << c.name;
        EXPECT_EQ(Lines().back().second, c.line) << c.name << "\n" << AllLines();
    }
    TraceCapture::Clear();
    EXPECT_EQ(CheckOSPBlockHeader(nullptr, 8), 0);
    EXPECT_TRUE(Traced(2, "DTOSP: CheckOSPBlockHeader null Data"));
}

TEST_F(OSPFormatTest, CheckWritesTheHeaderLineFirst) {
    DTDWORD len = 0;
    // This builder needs no record, so null is passed. BlockLen 20 is the 12-byte packet header
    // plus 8 data bytes.
    void* block = DTMakeOSPCloseChannelRes(nullptr, &len);
    ASSERT_EQ(CheckOSPBlockHeader(block, len), 1);
    ASSERT_GE(Lines().size(), 2u);
    EXPECT_EQ(Lines()[0].second, "DTOSP: CheckOSPBlockHeader BlockLen 20 NumPackets 1 Flags 0");
}

TEST_F(OSPFormatTest, FlowPacketTypeOnlyForOneFlowPacketOnChannelZero) {
    // The identifier lies at offset 20, after the 8-byte block header and the 12-byte packet
    // header, so a block needs 24 bytes to have one. Every block that does not qualify must give
    // 0. An unknown identifier such as 0xFFFFFFFF is returned as it is, not filtered.
    const struct {
        const char* name;
        std::vector<unsigned char> block;
        DTUDWORD id;
    } cases[] = {
        {"control PDU", Words({16, 1, 1, 0, 4, 7}), 7},
        {"identifier beyond the known ones", Words({16, 1, 1, 0, 4, 0xFFFFFFFF}), 0xFFFFFFFF},
        {"data packet", Words({16, 1, 4, 0, 4, 7}), 0},
        {"channel 1", Words({16, 1, 1, 1, 4, 7}), 0},
        {"two packets", Words({32, 2, 1, 0, 4, 7, 1, 0, 4, 7}), 0},
        {"no packet", Words({0, 0}), 0},
        {"PacketLen 2", Words({14, 1, 1, 0, 2}) + Zeros(2), 0},
        {"PacketLen past the data", Words({16, 1, 1, 0, 8, 7}), 0},
        {"identifier past the data", Words({16, 1, 1, 0, 4}), 0},
        {"shorter than the headers", Words({16, 1, 1, 0}), 0},
    };
    for (const auto& c : cases) {
        Wire w(c.block);
        EXPECT_EQ(DTGetOSPFlowPacketType(w.data, w.len()), c.id) << c.name;
    }
    EXPECT_EQ(DTGetOSPFlowPacketType(nullptr, 20), 0u);
}

TEST_F(OSPFormatTest, BuildersShareOneBufferAndStoreTheLength) {
    DTDWORD a = 0, b = 0;
    OSPSocketAliveMsgRec alive{0};
    void* first = DTMakeOSPSocketAliveMsg(&alive, &a);
    OSPProbeRec probe{};
    void* second = DTMakeOSPProbe(&probe, &b);
    // The second build overwrites the first block, so a caller has to use or copy a block before
    // it builds another.
    EXPECT_EQ(first, second);
    // The stored lengths cover the whole block: 28 is 8 + 12 + 8 data bytes, and 56 is 8 + 12 +
    // 36.
    EXPECT_EQ(a, 28);
    EXPECT_EQ(b, 56);
    EXPECT_EQ(DTGetOSPFlowPacketType(second, b), static_cast<DTUDWORD>(OSP_PROBE_ID));
}

// Mode 0 runs at every build with the hook installed; a non-zero answer sends no bytes.
TEST_F(OSPFormatTest, CheckHookModeZero) {
    // The hook is a lambda without captures, so it can report back only through static variables.
    // They outlive the test body, which is why the counter is reset before use.
    static int calls;
    static long seenCount;
    static int seenMode;
    calls = 0;
    DTSetCheckParamNegotiation([](char* buf, long* count, int mode) -> long {
        ++calls;
        // On entry the count holds the room in the hook's buffer, and on return the number of
        // bytes the hook supplies.
        seenCount = *count;
        seenMode = mode;
        // Three bytes are written and counted, yet the answer is 1. The length of 52 expected
        // below, the same as a request without check bytes, shows that the answer decides and not
        // the count.
        std::memcpy(buf, "XYZ", 3);
        *count = 3;
        return 1;
    });
    OSPSocketParamsRec p{};
    DTDWORD len = 0;
    DTMakeOSPParamNegotiationReq(&p, 0, &len);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seenMode, 0);
    EXPECT_EQ(seenCount, 1024);
    EXPECT_EQ(len, 52);
    DTSetCheckParamNegotiation(nullptr);
    DTMakeOSPParamNegotiationReq(&p, 0, &len);
    EXPECT_EQ(calls, 1);
}

// The hook's bytes go on the wire whole, after the fields and the proxy string, or the request
// is not built at all: a check cut to the room left would reach the server as a wrong one.
TEST_F(OSPFormatTest, CheckBytesGoWholeOrTheRequestIsNotBuilt) {
    static long wanted;
    DTSetCheckParamNegotiation([](char* buf, long* count, int) -> long {
        // The fill stops at the buffer's size although the full wanted count is reported, so the
        // 5000 case claims too much without writing past the buffer. The values run from 1 to 251
        // and are never 0; their odd period makes bytes that are shifted or missing show up.
        for (long i = 0; i < wanted && i < *count; ++i) buf[i] = static_cast<char>(i % 251 + 1);
        *count = wanted;
        return 0;
    });
    struct Case {
        const char* proxy;
        long fields;  // bytes of the request before the check bytes
        long count;
        bool built;
    };
    const std::string q64(64, 'Q');
    // Fields and check bytes together may fill 1024 bytes exactly: 1024 - 52 = 972 fits and 973
    // does not. A proxy string adds a 4-byte word and its characters, so "gw:1" gives 60 and
    // leaves 964, while 64 characters give 120 and leave 904.
    const Case cases[] = {
        {"", 52, 1, true},
        {"", 52, 972, true},
        {"", 52, 973, false},
        {"", 52, 5000, false},  // more than the hook's buffer holds
        {"gw:1", 60, 964, true},
        {"gw:1", 60, 965, false},
        {q64.c_str(), 120, 904, true},
        {q64.c_str(), 120, 905, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.proxy) + " " + std::to_string(c.count));
        Lines().clear();
        wanted = c.count;
        OSPSocketParamsRec p{};
        // The terminator is not copied. Shorter strings end in the zeros of the cleared record,
        // while the 64-character one fills the field with no terminator at all.
        std::memcpy(p.ProxyString, c.proxy, std::strlen(c.proxy));
        // Starts at -1 so that the 0 expected after a refusal must have been stored by the
        // builder.
        DTDWORD len = -1;
        auto* block = static_cast<unsigned char*>(DTMakeOSPParamNegotiationReq(&p, 7, &len));
        if (!c.built) {
            EXPECT_EQ(block, nullptr);
            EXPECT_EQ(len, 0);
            EXPECT_TRUE(Traced(10, "DTMakeOSPParamNegotiationReq ERROR check bytes " + std::to_string(c.count) +
                                       ", room for " + std::to_string(1024 - c.fields) + ": no request"))
                << AllLines();
            continue;
        }
        ASSERT_NE(block, nullptr);
        ASSERT_EQ(len, c.fields + c.count);
        // Copied out of the shared buffer into one of exact size, so that the check and the parser
        // below are also held to the block's true end.
        Wire w(std::vector<unsigned char>(block, block + len));
        // Passes only if the block and packet lengths include the check bytes.
        EXPECT_EQ(CheckOSPBlockHeader(w.data, w.len()), 1);
        for (long i = 0; i < c.count; ++i)
            ASSERT_EQ(w.data[c.fields + i], static_cast<unsigned char>(i % 251 + 1)) << i;
        OSPSocketParamsRec out{};
        unsigned long key = 0;
        EXPECT_EQ(DTGetOSPParamNegotiationReq(&out, &key, w.data, w.len(), 0), 0);
        // The parser keeps at most 63 characters and a terminator, so the 64-character string
        // comes back one shorter.
        EXPECT_EQ(std::string(out.ProxyString), std::string(c.proxy).substr(0, 63));
    }
}

TEST_F(OSPFormatTest, ProxyStringIsTracedAndCutTo63) {
    OSPSocketParamsRec p{};
    std::memcpy(p.ProxyString, "VUN", 4);
    DTDWORD len = 0;
    std::vector<unsigned char> vun(static_cast<unsigned char*>(DTMakeOSPParamNegotiationReq(&p, 9, &len)),
                                   static_cast<unsigned char*>(DTMakeOSPParamNegotiationReq(&p, 9, &len)) + len);
    // The three characters are padded to a multiple of four: 52 + 4 + 4 = 60.
    ASSERT_EQ(len, 60);
    OSPSocketParamsRec out;
    // Filled with junk so that zeros found after parsing must come from the parser.
    std::memset(&out, 0x77, sizeof out);
    unsigned long key = 0;
    Wire w(vun);
    EXPECT_EQ(DTGetOSPParamNegotiationReq(&out, &key, w.data, w.len(), 1), 0);
    EXPECT_STREQ(out.ProxyString, "VUN");
    EXPECT_EQ(key, 9u);
    EXPECT_EQ(out.MinBlkLen, 0);  // the whole record was cleared first
    EXPECT_TRUE(Traced(6, "PROXY-STRING: [VUN]"));

    std::memset(p.ProxyString, 'Q', sizeof p.ProxyString);  // 64 characters, no terminator
    void* full = DTMakeOSPParamNegotiationReq(&p, 0, &len);
    ASSERT_EQ(len, 52 + 4 + 64);
    EXPECT_EQ(DTGetOSPParamNegotiationReq(&out, &key, full, len, 0), 0);
    EXPECT_EQ(std::string(out.ProxyString), std::string(63, 'Q'));
}

TEST_F(OSPFormatTest, ParserLinesAndDumps) {
    OSPOpenChannelReqRec req{GChannel, SendFlow};
    DTDWORD len = 0;
    auto* block = static_cast<unsigned char*>(DTMakeOSPOpenChannelReq(&req, &len));
    OSPOpenChannelReqRec out{};
    // This parser takes a single packet, so the 8-byte block header is skipped.
    // DTGetOSPProtocolError below is given the whole block instead.
    EXPECT_EQ(DTGetOSPOpenChannelReq(&out, block + 8, len - 8), 0);
    EXPECT_EQ(out.GChannel, GChannel);
    EXPECT_EQ(out.FlowSource, SendFlow);
    EXPECT_TRUE(Traced(2, "DTGetOSPOpenChannelReq PacketType=1,ChannelID=0,PacketLen=12")) << AllLines();

    OSPCloseChannelReqRec close{5, CloseChNormal};
    block = static_cast<unsigned char*>(DTMakeOSPCloseChannelReq(&close, &len));
    OSPCloseChannelReqRec cout{};
    EXPECT_EQ(DTGetOSPCloseChannelReq(&cout, block + 8, len - 8), 0);
    EXPECT_TRUE(Traced(2, "DTGetOSPCloseChannelReq PacketType=1,ChannelID=0,PacketLen=12"));

    OSPProtocolErrorRec err{3, PEUnknownPDU};
    block = static_cast<unsigned char*>(DTMakeOSPProtocolError(&err, &len));
    const std::string hex = DTOSPDump(reinterpret_cast<char*>(block), static_cast<int>(len));
    OSPProtocolErrorRec eout{};
    EXPECT_EQ(DTGetOSPProtocolError(&eout, block, len), 0);
    EXPECT_TRUE(Traced(2, "DTGetOSPProtocolError XDR: " + hex));
    // Read as words: BlockLen 24, one packet, type 1, channel 0, PacketLen 12, identifier 8, then
    // the record's 3 and PEUnknownPDU. The 32 bytes give 64 digits.
    EXPECT_EQ(hex, "000000180000000100000001000000000000000C000000080000000300000008");

    OSPSocketParamsRec p{};
    block = static_cast<unsigned char*>(DTMakeOSPParamNegotiationRes(0, &p, 1, &len));
    EXPECT_TRUE(Traced(10, "DTMakeOSPParamNegotiationRes XDR: " +
                               std::string(DTOSPDump(reinterpret_cast<char*>(block), static_cast<int>(len)))));
}

TEST_F(OSPFormatTest, TracesAreSkippedBelowTheThreshold) {
    // At threshold 4 the level 2 lines of the block check are dropped, while the builder's level
    // 10 dump is still written. Higher numbers are thus the more important ones.
    DTSetDebugLevel(4);
    DTDWORD len = 0;
    OSPSocketParamsRec p{};
    void* block = DTMakeOSPParamNegotiationRes(0, &p, 1, &len);
    CheckOSPBlockHeader(block, len);
    ASSERT_EQ(Lines().size(), 1u);
    EXPECT_EQ(Lines()[0].first, 10);
}

TEST_F(OSPFormatTest, DumpShowsAtMost128BytesInUpperCase) {
    std::vector<char> data(300);
    // All these bytes have the top bit set, so a dump that sign-extended a signed char would print
    // extra F digits.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(0xA0 + (i % 16));
    const std::string hex = DTOSPDump(data.data(), 300);
    // Two digits for each of the first 128 bytes; the other 172 bytes are left out.
    EXPECT_EQ(hex.size(), 256u);
    EXPECT_EQ(hex.substr(0, 8), "A0A1A2A3");
    EXPECT_EQ(std::string(DTOSPDump(data.data(), 2)), "A0A1");
    EXPECT_EQ(std::string(DTOSPDump(nullptr, 5)), "");
    EXPECT_EQ(std::string(DTOSPDump(data.data(), -1)), "");
}

TEST_F(OSPFormatTest, NegotiationTimeOut) {
    EXPECT_EQ(DTGetOSPTimeOutNegotiation(), 4u);
    DTSetOSPTimeOutNegotiation(9);
    EXPECT_EQ(DTGetOSPTimeOutNegotiation(), 9u);
    // The setting outlives the test, so the default expected at the top is put back for whatever
    // runs next.
    DTSetOSPTimeOutNegotiation(4);
}

// Packet parsers stay inside the bytes they were given, even when the packet claims more.
TEST_F(OSPFormatTest, PacketParsersAreBoundedByTheirLength) {
    // PacketLen 36 is the identifier and 32 probe bytes. A parser that trusted it would read 16
    // bytes past the buffer.
    Wire probe(Words({1, 0, 36, OSP_PROBE_ID}) + Zeros(16));  // 16 of the 32 probe bytes
    OSPProbeRec out{};
    EXPECT_EQ(DTGetOSPProbe(&out, probe.data, probe.len()), -1);
    Wire req(Words({1, 0, 12, OSP_OPEN_CHANNEL_REQ_ID, 1}));  // the flow word is missing
    OSPOpenChannelReqRec rout{};
    EXPECT_EQ(DTGetOSPOpenChannelReq(&rout, req.data, req.len()), -1);
    Wire noIdentifier(Words({1, 0, 4}));  // claims an identifier that is not there
    EXPECT_EQ(DTGetOSPProbe(&out, noIdentifier.data, noIdentifier.len()), -1);
    Wire headerOnly(Words({1, 0}));
    // Eight bytes are less than a packet header. The record is null here, so the parser has to
    // refuse before it stores anything.
    EXPECT_EQ(DTGetOSPCloseChannelReq(nullptr, headerOnly.data, headerOnly.len()), -1);
}

}  // namespace

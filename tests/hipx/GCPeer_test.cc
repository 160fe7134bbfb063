// The engine against the scriptable gateway peer on loopback: what an outgoing connection asks for
// in its negotiation, the channel kinds, and every send slot as the peer receives it.
#include <gtest/gtest.h>

#include <sstream>

#include "DTOSPTCP.h"
#include "GCEngineFixture.h"
#include "GatewayPeerProcess.h"
#include "QVDT.h"

namespace {

using namespace gctest;
using namespace std::chrono_literals;

// An empty line gives an empty vector, so a request that never came shows up as a wrong word count
// rather than as empty fields.
std::vector<std::string> Words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// The object hex of Quote {7, 1.5, "abc"}: an XDR word, an XDR double, an XDR string.
const char* kQuoteHex = "00000007" "3ff8000000000000" "00000003" "61626300";

// Each test gets its own started engine. The settings some tests change are process-wide, so
// TearDown has to put them back or they would leak into the next test.
class Peer : public ::testing::Test {
protected:
    // Both drivers are installed before the net starts, and the protocol identifier is looked up
    // only after that. An identifier of 0 or below counts as not found.
    void SetUp() override {
        SetUpEngine();
        ASSERT_EQ(InstallLowLevelProtocol(OSPDRVR()), 0);
        ASSERT_EQ(InstallLowLevelProtocol(OSPX25DRVR()), 0);
        ASSERT_EQ(GCStartNet(), 0);
        CallAllDrvrs(kEngine, 1);
        prot = GCGetProtID(GC_OSPTCP);
        ASSERT_GT(prot, 0);
    }
    void TearDown() override {
        // The net stops first, then DTShutDown is repeated until DT is null, so the next SetUp
        // does not start on top of a transport left over from this test.
        GCStopNet();
        while (DT != nullptr) DTShutDown();
        // 8192 is the block length the settings test expects as the default; the three null
        // pointers remove the proxy string, class mapping and value check a test may have
        // installed.
        SetMaxBlockLen(8192);
        GCSetNextProxyString(nullptr);
        GCSetTransClassWrapper(nullptr);
        GCSetField2NetCheckValueFun(nullptr);
    }
    // Opens a socket to the peer: its identifier, or -1.
    long Open(osptest::GatewayPeer& peer, GC_SERVICETYPEEnum stype = GC_OSPTCP, GC_SOCKETRec* out = nullptr) {
        // Port 0 means there is no listener to connect to, so no open is tried.
        const long port = peer.Port();
        if (port == 0) return -1;
        GC_SOCKETRec s{};
        s.SType = stype;
        std::strcpy(s.Address, "127.0.0.1");
        s.PortNo = static_cast<unsigned short>(port);
        const long rc = GCOpenConnection(&s);
        // Copied out even when the open failed, and only after the call, because the engine writes
        // to the record: the identifier is filled in and the type may change.
        if (out != nullptr) *out = s;
        return rc == 0 ? static_cast<long>(s.SocketID) : -1;
    }
    // The layer-2 channel on the socket, once the peer has seen it; -1 when it did not.
    long Channel(osptest::GatewayPeer& peer, long sock) {
        GC_CHANNELRec ch{static_cast<unsigned long>(sock), 0, GC_OSPTCP, GC_OSPNGSR};
        if (GCOpenChannel(&ch) != 0 || peer.Wait("CHOPEN").empty()) return -1;
        // A connection identifier has the channel in the high part and the socket in the low 16
        // bits: channel 1 on socket 3 is 65536 + 3 = 65539. The sends and mode queries take this
        // value.
        return static_cast<long>((ch.ChannelID << 16) + sock);
    }
    long prot = 0;
};

// The packet size asked for is half the block length, rounded down: 5 gives 2. A block length
// above 32768 is cut to it, so 70000 asks for 32768 and 16384. The row with 0 must stay first,
// since a length once set holds for the rows after it.
TEST_F(Peer, AnOutgoingConnectionAsksForTheSettings) {
    const struct {
        unsigned long set;  // 0: the defaults
        const char* blk;
        const char* pck;
    } cases[] = {{0, "8192", "4096"}, {32768, "32768", "16384"}, {5, "5", "2"}, {70000, "32768", "16384"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.set);
        if (c.set != 0) SetMaxBlockLen(c.set);
        osptest::GatewayPeer peer({"--listen", "0"});
        // The result is not looked at: this test is about the request as the peer reads it.
        Open(peer);
        const auto req = Words(peer.Wait("OPENREQ"));
        // Word 0 is the keyword waited for; the six after it are the fields compared below, so the
        // size is asserted before any is indexed.
        ASSERT_EQ(req.size(), 7u);
        EXPECT_EQ(req[1], c.blk);
        EXPECT_EQ(req[2], c.pck);
        EXPECT_EQ(req[3], "1");    // no compression
        EXPECT_EQ(req[4], "1");    // alive
        EXPECT_EQ(req[5], "120");  // alive interval
        EXPECT_EQ(req[6], "-");    // no proxy string
    }
}

// The first connection uses the string up, so the second sends "-" without anyone clearing it. Of
// the 100 characters given, 63 arrive.
TEST_F(Peer, AProxyStringServesOneConnectionAndIsCutTo63Characters) {
    const std::string longProxy(100, 'p');
    GCSetNextProxyString(const_cast<char*>(longProxy.c_str()));
    {
        osptest::GatewayPeer peer({"--listen", "0"});
        ASSERT_GT(Open(peer), 0);
        EXPECT_EQ(Words(peer.Wait("OPENREQ"))[6], std::string(63, 'p'));
    }
    {
        osptest::GatewayPeer peer({"--listen", "0"});
        ASSERT_GT(Open(peer), 0);
        EXPECT_EQ(Words(peer.Wait("OPENREQ"))[6], "-");
    }
}

// The compressed type only selects what is negotiated, 170 instead of the 1 of a plain socket.
// After the open the caller's record reads GC_OSPTCP, so later calls see an ordinary socket.
TEST_F(Peer, ACompressedClientSocketAsksForCompressionAndBecomesType0) {
    osptest::GatewayPeer peer({"--listen", "0"});
    GC_SOCKETRec s{};
    const long sock = Open(peer, GC_XOSPTCP, &s);
    ASSERT_GT(sock, 0);
    EXPECT_EQ(Words(peer.Wait("OPENREQ"))[3], "170");
    EXPECT_EQ(s.SType, GC_OSPTCP);
    EXPECT_EQ(s.SocketID, static_cast<unsigned long>(sock));
}

TEST_F(Peer, ChannelKindsOpenTheirModes) {
    osptest::GatewayPeer peer({"--listen", "0"});
    const long sock = Open(peer);
    ASSERT_GT(sock, 0);
    // Indexed by channel kind, so the order must follow the enumeration's values 0 to 4.
    const DTDWORD modes[] = {0x30000, 0x90000, 0x50000, 0x110000, 0x210000};
    for (int kind = 0; kind < 5; kind++) {
        SCOPED_TRACE(kind);
        GC_CHANNELRec ch{static_cast<unsigned long>(sock), 0, GC_OSPTCP, static_cast<GC_CHANNELTYPEEnum>(kind)};
        ASSERT_EQ(GCOpenChannel(&ch), 0);
        EXPECT_FALSE(peer.Wait("CHOPEN").empty());
        const long conn = static_cast<long>((ch.ChannelID << 16) + sock);
        EXPECT_EQ(DTGetConnectionMode(prot, conn), modes[kind]);
        EXPECT_EQ(GCGetConnType(prot, conn), kind);
    }
    // The values just outside the range on both sides. They must fail before anything is sent,
    // which the wait after the loop checks.
    for (int kind : {5, -1}) {
        GC_CHANNELRec ch{static_cast<unsigned long>(sock), 0, GC_OSPTCP, static_cast<GC_CHANNELTYPEEnum>(kind)};
        EXPECT_EQ(GCOpenChannel(&ch), -1);
    }
    EXPECT_EQ(peer.Wait("CHOPEN", 300ms), "");
}

// Adds an open socket and channel to the engine of Peer. The peer is a member, so it is started
// before SetUp and is still there while TearDown stops the net.
class PeerSends : public Peer {
protected:
    void SetUp() override {
        Peer::SetUp();
        sock = Open(peer);
        ASSERT_GT(sock, 0);
        ch = Channel(peer, sock);
        ASSERT_GT(ch, 0);
        GCSetConnModule(prot, sock, kApp);
    }
    osptest::GatewayPeer peer{{"--listen", "0"}};
    long sock = 0, ch = 0;
    // Encodes to kQuoteHex: 7 as one word, 1.5 as eight bytes, then length 3 and "abc" padded with
    // one zero byte to a multiple of four.
    QuoteRec quote{7, 1.5, "abc"};
};

TEST_F(PeerSends, ASingleMessage) {
    SIB_LOGOFF_REQRec rec{};
    rec.CID = 9;
    std::strcpy(rec.UserName, "abc");
    rec.ReqID = 3;
    ASSERT_EQ(GCSendEntity(prot, ch, SIB_LOGOFF_REQ_ID, &rec, 1), 0);
    auto got = peer.Recv(SIB_LOGOFF_REQ_ID);
    EXPECT_EQ(got["CID"], "9");
    EXPECT_EQ(got["UserName"], "abc");
    EXPECT_EQ(got["ReqID"], "3");
}

TEST_F(PeerSends, ClassActionsInTheirFourForms) {
    // The two words arrive as TS.DateTime and TS.Prog; a null time stamp arrives as two zeros.
    long ts[2] = {20240102, 5};
    // Plain, a rewrite, with a time stamp.
    ASSERT_EQ(GCOSPSendActionEntity(prot, ch, EntityRWT, kApp, kQuoteID, &quote, 1, ts, nullptr), 0);
    auto plain = peer.Recv(SIB_CLASS_ACTION_ID);
    EXPECT_EQ(plain["ClassID"], "500");
    EXPECT_EQ(plain["KeyID"], "1");
    // The action travels as a number: 2 for the rewrite here, 0 for the add and 3 for the kill
    // below.
    EXPECT_EQ(plain["CA"], "2");
    EXPECT_EQ(plain["TS.DateTime"], "20240102");
    EXPECT_EQ(plain["TS.Prog"], "5");
    EXPECT_EQ(plain["obj"], kQuoteHex);

    // Extended, without time stamp.
    ASSERT_EQ(GCOSPSendExtActionEntity(prot, ch, EntityADD, kApp, kQuoteID, &quote, 1, nullptr, 4, 0x55, nullptr), 0);
    auto ext = peer.Recv(SIB_EXT_CLASS_ACTION_ID);
    EXPECT_EQ(ext["CA"], "0");
    EXPECT_EQ(ext["TS.DateTime"], "0");
    EXPECT_EQ(ext["TS.Prog"], "0");
    EXPECT_EQ(ext["ClassVER"], "4");
    EXPECT_EQ(ext["SubscribeKey"], "85");
    EXPECT_EQ(ext["obj"], kQuoteHex);

    // A kill without object is the header alone.
    ASSERT_EQ(GCOSPSendExtActionEntity(prot, ch, EntityKIL, kApp, kQuoteID, nullptr, 1, nullptr, 4, 6, nullptr), 0);
    auto kill = peer.Recv(SIB_EXT_CLASS_ACTION_ID);
    EXPECT_EQ(kill["CA"], "3");
    EXPECT_EQ(kill["obj"], "");
    // A delete without object is refused.
    EXPECT_EQ(GCOSPSendExtActionEntity(prot, ch, EntityDEL, kApp, kQuoteID, nullptr, 1, nullptr, 4, 6, nullptr), -1);

    // Masked: a zero mask ahead of the values that travel.
    ASSERT_EQ(GCOSPSendExtMaskedActionEntity(prot, ch, EntityADD, kApp, kQuoteID, &quote, 1, ts, 4, 8, nullptr), 0);
    auto masked = peer.Recv(SIB_EXT_MASKED_CLASS_ACTION_ID);
    EXPECT_EQ(masked["SubscribeKey"], "8");
    EXPECT_FALSE(masked["obj"].empty());
    EXPECT_EQ(peer.Wait("BADMSG", 200ms), "");
}

TEST_F(PeerSends, AClassActionMaskLeavesOutItsPositions) {
    // A set bit leaves a field out, counting from 0 at the lowest bit: 0x02 is bit 1. The eight
    // bytes of the double are missing from the result, while the number and the string close up
    // around the gap.
    unsigned char mask[32] = {0x02};  // position 1: the price
    ASSERT_EQ(GCOSPSendActionEntity(prot, ch, EntityADD, kApp, kQuoteID, &quote, 1, nullptr, mask), 0);
    EXPECT_EQ(peer.Recv(SIB_CLASS_ACTION_ID)["obj"], "00000007" "00000003" "61626300");
}

TEST_F(PeerSends, APrebuiltMessageGoesToEachSubscriberWithItsKey) {
    unsigned long len = 0;
    // The object is encoded once here; each send supplies only the subscriber's key. Version and
    // the value after it, 2 and 3, are given again with each send.
    char* pdu = GCMakeActionEntityPDU(kApp, EntityADD, kQuoteID, &quote, 1, nullptr, &len, 2, 3, 0, nullptr, 0);
    ASSERT_NE(pdu, nullptr);
    for (unsigned long key : {11UL, 12UL}) {
        // Both passes use the same buffer and length, so a send may set the key but must leave the
        // object intact for the next subscriber.
        ASSERT_EQ(GCSendPDU(kApp, EntityADD, 1, nullptr, prot, ch, kQuoteID, &quote, pdu, &len, key, nullptr, 2, 3,
                            nullptr, nullptr, 0),
                  0);
        auto got = peer.Recv(SIB_EXT_CLASS_ACTION_ID);
        EXPECT_EQ(got["SubscribeKey"], std::to_string(key));
        EXPECT_EQ(got["obj"], kQuoteHex);
    }
    // The same through the send layer's own class-action send.
    ASSERT_EQ(GCSendActionEntity(prot, ch, EntityRWT, kApp, kQuoteID, &quote, 1, nullptr, 13, nullptr, 2, 3, nullptr,
                                 nullptr, 0, SENDING),
              0);
    EXPECT_EQ(peer.Recv(SIB_EXT_CLASS_ACTION_ID)["SubscribeKey"], "13");
}

TEST_F(PeerSends, AHeadWithItsBody) {
    SIB_QUERY_ROWRec row{};
    row.QueryKey = 4;
    row.SequenceNumber = 2;
    row.ClassID = kQuoteID;
    // Preset to a nonzero value so that the check after the send proves the flag was reset: it
    // holds for one head only.
    GCOSPSendHeadBodyUrgent = -1;
    ASSERT_EQ(GCSendHeadBody(prot, ch, SIB_QUERY_ROW_ID, &row, kQuoteID, &quote), 0);
    EXPECT_EQ(GCOSPSendHeadBodyUrgent, 0);
    auto got = peer.Recv(SIB_QUERY_ROW_ID);
    EXPECT_EQ(got["QueryKey"], "4");
    EXPECT_EQ(got["objclass"], "500");
    EXPECT_EQ(got["obj"], kQuoteHex);
    // A body nobody owns: nothing sent.
    EXPECT_EQ(GCSendHeadBody(prot, ch, SIB_QUERY_ROW_ID, &row, 424242, &quote), -1);
}

TEST_F(PeerSends, AnUrgentHeadWhoseBodyCannotLeaveLeavesTheNextOnePlain) {
    // A body nobody owns, and one too big for a message.
    std::string big(kBigSize, 'x');
    // The object is a character string, so the last byte must end it; kBigSize - 1 characters
    // remain.
    big.back() = '\0';
    const struct {
        unsigned long body;
        void* obj;
    } cases[] = {{424242, &quote}, {kBigID, big.data()}};
    // The two cases fail for different reasons, an unknown class and an oversized encoding, and
    // both must clear the flag. Otherwise the next head would go out as urgent.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        SIB_QUERY_ROWRec row{};
        row.ClassID = c.body;
        GCOSPSendHeadBodyUrgent = -1;
        EXPECT_NE(GCSendHeadBody(prot, ch, SIB_QUERY_ROW_ID, &row, c.body, c.obj), 0);
        EXPECT_EQ(GCOSPSendHeadBodyUrgent, 0);
    }
    EXPECT_EQ(peer.Wait("RECV", 300ms), "");
}

// Ignores its argument, so 501 in a received header can only come from the mapping.
long MapTo501(long) { return 501; }

// A transaction request header followed in memory by its optional mask and the object.
struct ExtRequest {
    // The send gets just one pointer and finds the object by its place in memory, so the member
    // order matters. This layout goes with a nonzero MaskedRequest; PlainExtRequest, without the
    // mask, goes with 0.
    SIB_EXT_CLASS_TRANS_REQRec head;
    unsigned char mask[32];
    QuoteRec obj;
};
struct PlainExtRequest {
    SIB_EXT_CLASS_TRANS_REQRec head;
    QuoteRec obj;
};
struct Request {
    SIB_CLASS_TRANS_REQRec head;
    QuoteRec obj;
};

// The mapping must not write to the caller's header, which still reads 500 after the send, while
// the peer sees 501. The object is encoded as the Quote it is.
TEST_F(PeerSends, TransactionsCarryTheCallersClassMappedOnlyInTheHeader) {
    GCSetTransClassWrapper(MapTo501);
    Request r{};
    r.head.ClassID = kQuoteID;
    r.head.CA = SIB_EActionADD;
    r.head.TID.CID = 4;
    r.obj = quote;
    ASSERT_EQ(GCSendTransaction(prot, ch, &r), 0);
    EXPECT_EQ(r.head.ClassID, static_cast<unsigned long>(kQuoteID));
    auto got = peer.Recv(SIB_CLASS_TRANS_REQ_ID);
    EXPECT_EQ(got["ClassID"], "501");
    EXPECT_EQ(got["obj"], kQuoteHex);

    PlainExtRequest e{};
    e.head.ClassID = kQuoteID;
    e.head.ReqID = 9;
    e.obj = quote;
    ASSERT_EQ(GCSendExtTransaction(prot, ch, &e), 0);
    EXPECT_EQ(e.head.ClassID, static_cast<unsigned long>(kQuoteID));
    auto ext = peer.Recv(SIB_EXT_CLASS_TRANS_REQ_ID);
    EXPECT_EQ(ext["ClassID"], "501");
    EXPECT_EQ(ext["ReqID"], "9");
    EXPECT_EQ(ext["MaskedRequest"], "0");
    EXPECT_EQ(ext["obj"], kQuoteHex);
}

TEST_F(PeerSends, AMaskedRequestsObjectTravelsPlainRightBehindTheHeader) {
    ExtRequest e{};
    e.head.ClassID = kQuoteID;
    e.head.MaskedRequest = 1;
    // With every bit set, a mask that was applied would drop fields and a mask taken for the
    // object would send 0xFF bytes. The unchanged kQuoteHex rules out both.
    std::memset(e.mask, 0xFF, sizeof e.mask);
    e.obj = quote;
    ASSERT_EQ(GCSendExtTransaction(prot, ch, &e), 0);
    auto got = peer.Recv(SIB_EXT_CLASS_TRANS_REQ_ID);
    EXPECT_EQ(got["MaskedRequest"], "1");
    EXPECT_EQ(got["obj"], kQuoteHex);
}

// Lets the leading number pass and refuses the price, so the refusal comes when part of the object
// has already been accepted.
int RefuseDouble(long, DerivedType, char*, char*, PrimitiveType t, char*, void*) { return t == TypeDOUBLE ? 77 : 0; }

TEST_F(PeerSends, AValueCheckThatRefusesQueuesNothing) {
    GCSetField2NetCheckValueFun(RefuseDouble);
    PlainExtRequest e{};
    e.head.ClassID = kQuoteID;
    e.obj = quote;
    // The check's own code, 77, is what the sends return; the builder further down has no code to
    // return and gives a null pointer.
    EXPECT_EQ(GCSendExtTransaction(prot, ch, &e), 77);
    // Nothing of the half-checked message may stay queued on the channel.
    EXPECT_EQ(GCGetClientQueueSize(prot, ch), 0);
    EXPECT_EQ(GCOSPSendActionEntity(prot, ch, EntityADD, kApp, kQuoteID, &quote, 1, nullptr, nullptr), 77);
    unsigned long len = 0;
    EXPECT_EQ(GCOSPMakeExtActionEntityPDU(EntityADD, kApp, kQuoteID, &quote, 1, nullptr, &len, 0, 0, nullptr), nullptr);
    GCSetField2NetCheckValueFun(nullptr);
    EXPECT_EQ(peer.Wait("RECV", 300ms), "");
}

// The sends are only required to return nonzero, with no particular code, and the builder to
// return null.
TEST_F(PeerSends, AMessageTooBigForItsBuilderIsRefused) {
    std::string big(kBigSize, 'x');
    big.back() = '\0';
    EXPECT_NE(GCOSPSendActionEntity(prot, ch, EntityADD, kApp, kBigID, big.data(), 1, nullptr, nullptr), 0);
    unsigned long len = 0;
    EXPECT_EQ(GCOSPMakeExtActionEntityPDU(EntityADD, kApp, kBigID, big.data(), 1, nullptr, &len, 0, 0, nullptr), nullptr);
    SIB_QUERY_ROWRec row{};
    EXPECT_NE(GCSendHeadBody(prot, ch, SIB_QUERY_ROW_ID, &row, kBigID, big.data()), 0);
    // An unknown class cannot be encoded either.
    SIB_REPLYRec reply{};
    EXPECT_NE(GCSendEntity(prot, ch, 4242, &reply, 1), 0);
    // The queue is checked first, then the peer gets 300 ms to show that nothing had already left.
    EXPECT_EQ(GCGetClientQueueSize(prot, ch), 0);
    EXPECT_EQ(peer.Wait("RECV", 300ms), "");
}

}  // namespace

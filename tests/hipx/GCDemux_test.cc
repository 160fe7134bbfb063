// The receive demultiplexer: every handled class reaches its handler with the length of its own
// header, a relayed wire record reaches the engine module, what no peer may send is dropped with
// one trace line, and connection events become GC_SOCKET and GC_CHANNEL calls once each.
#include <gtest/gtest.h>

#include "GCScriptedNet.h"

namespace {

using namespace gctest;

// The classes that carry a receive handler, in the order of installation.
const long kHandled[] = {100, 101, 110, 111, 102, 103, 120, 121, 122, 123, 104, 124, 92,  105, 112,
                         98,  113, 106, 125, 107, 108, 126, 109, 114, 127, 128, 129, 130, 131, 132,
                         135, 136, 137, 148, 138, 115, 139, 140, 141, 116, 147, 95,  96,  90,  118};

// One handler call as Record saw it. lenMsg is the length argument the handler received, body is
// the whole message length minus lenMsg, classID is read from the raw message bytes, and msg is a
// byte copy of the decoded record.
struct Handled {
    long protocol, conn, lenMsg, body, classID;
    std::string msg;
};
std::vector<Handled> g_handled;
// Hook for a single use: Record moves it into a local before running it, so a nested Record call
// started from inside the hook does not test the function object that is still executing.
std::function<void()> g_inHandler;

void Record(long Protocol, long ConnID, void* Msg, long LenMsg) {
    const long body = static_cast<long>(GCNetMsgLen()) - LenMsg;
    const auto* raw = reinterpret_cast<unsigned char*>(GCNetMsg());
    // The class is the first four bytes, high byte first: 00 00 00 65 gives 101.
    const long cls = (raw[0] << 24) | (raw[1] << 16) | (raw[2] << 8) | raw[3];
    ObjPtr obj = SKFindObj(GatewayDict(), nullptr, cls);
    // The handler gets an untyped pointer, so the size to copy comes from the dictionary entry of
    // the class. The entry is pushed before the hook runs, which puts an outer message ahead of
    // the one nested in it.
    g_handled.push_back({Protocol, ConnID, LenMsg, body, cls, std::string(static_cast<char*>(Msg), obj->ObjSize)});
    if (g_inHandler) {
        auto inner = std::move(g_inHandler);
        inner();
    }
}

// Encodes a record of zeros, sized from the dictionary. The length of the result is the header
// length that the tests compare with LenMsg.
std::string ZeroRecord(long cls) {
    ObjPtr obj = SKFindObj(GatewayDict(), nullptr, cls);
    std::string rec(obj->ObjSize, '\0');
    return Encode(cls, rec.data());
}

// Hands a message to the demultiplexer as a data event on protocol 77. The default connection
// 0x10001 is 65537 in decimal, which is why a trace text below expects "77,65537".
DTDWORD Feed(const std::string& bytes, long conn = 0x10001) {
    return GCOSPInterposeGetMessage(DT_EVENT_DATA, bytes.data(), static_cast<DTDWORD>(bytes.size()), 77, conn, 0);
}

class Demux : public ScriptedNet {
protected:
    void SetUp() override {
        ScriptedNet::SetUp();
        GCOSPInit(kEngine, 1);
        g_handled.clear();
        g_inHandler = nullptr;
    }
    void TearDown() override {
        // RecordAll may have put Record in place of the handlers, so the start step runs again
        // while the base fixture is still up.
        GCOSPInit(kEngine, 1);
        ScriptedNet::TearDown();
    }
    // A failed ASSERT here leaves only this function; the calling test continues.
    static void RecordAll() {
        for (long cls : kHandled) ASSERT_EQ(GCInstallMsgHandler(cls, Record), 0) << cls;
    }
};

TEST_F(Demux, TheStartStepInstallsTheFortyFiveHandlersAndOnlyThem) {
    EXPECT_EQ(sizeof kHandled / sizeof kHandled[0], 45u);
    // A nonzero UPD in the dictionary entry marks a class with a handler. The classes in the next
    // loop are known to the dictionary but must stay at 0.
    for (long cls : kHandled) EXPECT_NE(SKFindObj(GatewayDict(), nullptr, cls)->UPD, 0) << cls;
    for (long cls : {91L, 117L, 119L, 142L, 146L, 155L}) EXPECT_EQ(SKFindObj(GatewayDict(), nullptr, cls)->UPD, 0) << cls;
    EXPECT_EQ(GCInstallMsgHandler(424242, Record), -1);
    // A step other than the start installs nothing.
    EXPECT_EQ(GCOSPInit(kEngine, 2), 0);
}

TEST_F(Demux, EachHandledClassReachesItsHandlerWithItsHeaderLength) {
    RecordAll();
    for (long cls : kHandled) {
        SCOPED_TRACE(cls);
        g_handled.clear();
        const std::string head = ZeroRecord(cls);
        ASSERT_FALSE(head.empty());
        // The explicit length 8 is needed because the literal begins with a zero byte. With a
        // header of 20 bytes, for example, the message has 28, LenMsg is 20 and Record computes a
        // body of 8.
        const std::string msg = head + std::string("\0\0\0\x07\0\0\0\x08", 8);
        EXPECT_EQ(Feed(msg), DT_EVENT_DATA);
        ASSERT_EQ(g_handled.size(), 1u);
        EXPECT_EQ(g_handled[0].protocol, 77);
        EXPECT_EQ(g_handled[0].conn, 0x10001);
        EXPECT_EQ(g_handled[0].lenMsg, static_cast<long>(head.size()));
        EXPECT_EQ(g_handled[0].body, 8);
    }
    // Neither list is cleared in the loop, so this covers all the classes at once.
    EXPECT_EQ(TraceLines().size(), 0u);
    EXPECT_TRUE(Calls().empty());
}

TEST_F(Demux, TheDecodedRecordIsHandedOver) {
    RecordAll();
    SIB_LOGIN_RESRec res{};
    res.Result = SIB_LoginInvalVER;
    std::strcpy(res.UserName, "abc");
    res.CID = 7;
    res.ReqID = 11;
    Feed(Encode(SIB_LOGIN_RES_ID, &res));
    ASSERT_EQ(g_handled.size(), 1u);
    SIB_LOGIN_RESRec got;
    // The bytes are copied into a real record because the string's storage is not a
    // SIB_LOGIN_RESRec object.
    std::memcpy(&got, g_handled[0].msg.data(), sizeof got);
    EXPECT_EQ(got.Result, SIB_LoginInvalVER);
    EXPECT_STREQ(got.UserName, "abc");
    EXPECT_EQ(got.CID, 7u);
    EXPECT_EQ(got.ReqID, 11u);
}

TEST_F(Demux, WireRecordsWithoutHandlerAreRelayedToTheEngineModule) {
    // RecordAll is not called here; these classes have no handler, and each message must instead
    // become one EntityADD call with the engine as both sender and receiver.
    for (long cls : {91L, 117L, 119L}) {
        SCOPED_TRACE(cls);
        Calls().clear();
        Feed(ZeroRecord(cls));
        ASSERT_EQ(Calls().size(), 1u);
        EXPECT_EQ(Calls()[0].from, kEngine);
        EXPECT_EQ(Calls()[0].to, kEngine);
        EXPECT_EQ(Calls()[0].ea, EntityADD);
        EXPECT_EQ(Calls()[0].classID, cls);
    }
    EXPECT_EQ(TraceLines().size(), 0u);
}

TEST_F(Demux, WhatNoPeerMaySendIsDroppedWithOneTrace) {
    // With Record on every handled class, a message that slipped through would show up in
    // g_handled, which is never cleared between the cases.
    RecordAll();
    const std::string login = ZeroRecord(SIB_LOGIN_RES_ID);
    // Byte strings with zeros carry their length explicitly. The class in the trace follows from
    // the first four bytes: 00 00 27 0f is 9999 and ff ff ff ff is -1. Cutting two bytes off the
    // login record leaves its class readable but the record too short.
    const struct {
        const char* what;
        std::string bytes;
        const char* trace;
    } cases[] = {
        {"envelope GC_SOCKET", std::string("\0\0\0\x9b\0\0\0\0\0\0\x77\x77\0\0\0\0\0\0\0\0", 20), "class 155 of 20 bytes"},
        {"envelope GC_LOGIN_RES", ZeroRecord(GC_LOGIN_RES_ID), "class 158 of"},
        {"engine record", ZeroRecord(GCUSERGLOBALINFO_ID), "class 151 of"},
        {"enumeration or sub-record", std::string("\0\0\0\0\0\0\0\x01", 8), "class 0 of 8 bytes"},
        {"unknown class", std::string("\0\0\x27\x0f\0\0\0\0", 8), "class 9999 of 8 bytes"},
        {"negative class", std::string("\xff\xff\xff\xff\0\0\0\0", 8), "class -1 of 8 bytes"},
        {"truncated after the class", std::string("\0\0\0\x65", 4), "class 101 of 4 bytes on 77,65537 is truncated"},
        {"truncated inside the record", login.substr(0, login.size() - 2), "is truncated"},
        {"shorter than a class", std::string("\0\0\x65", 3), "message of 3 bytes"},
        {"empty", std::string(), "message of 0 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TraceLines().clear();
        Calls().clear();
        EXPECT_EQ(Feed(c.bytes), DT_EVENT_DATA);
        EXPECT_TRUE(g_handled.empty());
        EXPECT_TRUE(Calls().empty());
        ASSERT_EQ(TraceLines().size(), 1u);
        // Only a part of the line is compared, so record sizes that come from the dictionary need
        // not be written out in the table.
        EXPECT_NE(TraceLines()[0].find(c.trace), std::string::npos) << TraceLines()[0];
    }
}

TEST_F(Demux, AHandlerThatRunsThePumpAgainFindsItsMessageIntact) {
    RecordAll();
    SIB_LOGIN_RESRec outer{};
    outer.CID = 1;
    std::strcpy(outer.UserName, "outer");
    // The four body bytes make the check cover the whole message, not just its header.
    const std::string outerMsg = Encode(SIB_LOGIN_RES_ID, &outer) + "BODY";
    SIB_LOGOFF_RESRec inner{};
    inner.CID = 2;
    std::strcpy(inner.UserName, "inner");
    const std::string innerMsg = Encode(SIB_LOGOFF_RES_ID, &inner);
    std::string seenAfter;
    long lenAfter = -1;
    // Runs inside Record for the outer message. Feed handles the inner message completely before
    // it returns, and only then are the current message and its length read again.
    g_inHandler = [&] {
        void* outerArea = nullptr;
        (void)outerArea;
        Feed(innerMsg);
        seenAfter.assign(GCNetMsg(), GCNetMsgLen());
        lenAfter = static_cast<long>(GCNetMsgLen());
    };
    Feed(outerMsg);
    ASSERT_EQ(g_handled.size(), 2u);
    EXPECT_EQ(seenAfter, outerMsg);
    EXPECT_EQ(lenAfter, static_cast<long>(outerMsg.size()));
    // The outer handler's record was not overwritten by the inner message.
    SIB_LOGIN_RESRec got;
    std::memcpy(&got, g_handled[0].msg.data(), sizeof got);
    EXPECT_STREQ(got.UserName, "outer");
}

TEST_F(Demux, ABrokenSocketDeliversItsDeleteOnceAndClearsItsFourTables) {
    const long sock = OpenSocket();
    ASSERT_GT(sock, 0);
    const long other = OpenSocket();
    // Both sockets get the same request IDs and keys, 4 to 7, one for each table. Only the socket
    // number tells the entries apart, so clearing by key alone would be noticed.
    for (long s : {sock, other}) {
        PendingQueryRec pq{};
        pq.SocketID = static_cast<unsigned long>(s);
        pq.SIB.ReqID = 4;
        ASSERT_EQ(AddQueryPending(&pq), 0);
        ActiveQueryRec aq{static_cast<unsigned long>(s), 5, kApp, 0};
        ASSERT_EQ(AddActiveQuery(&aq), 0);
        GC_EXT_SUBSCRIBE_START_REQRec ps{};
        ps.SocketID = static_cast<unsigned long>(s);
        ps.SIB.ReqID = 6;
        ASSERT_EQ(AddSubscribePending(&ps), 0);
        ActiveSubscribeRec as{};
        as.SocketID = static_cast<unsigned long>(s);
        as.SubscribeKey = 7;
        ASSERT_EQ(AddActiveSubscribe(&as), 0);
    }
    fake.Break(sock);
    DTRun();
    int deletes = 0;
    for (const Call& c : Calls()) {
        // Calls of other classes are skipped; the test counts the socket deletes alone.
        if (c.classID != GC_SOCKET_ID) continue;
        deletes++;
        EXPECT_EQ(c.ea, EntityDEL);
        GC_SOCKETRec rec;
        std::memcpy(&rec, c.entity.data(), sizeof rec);
        EXPECT_EQ(rec.SocketID, static_cast<unsigned long>(sock));
        EXPECT_EQ(rec.SType, GC_OSPTCP);
        EXPECT_EQ(c.p2[0], sock);
        // The second parameter holds the channel number, and -1 stands for the socket itself. The
        // channel test below expects 1 in the same place.
        EXPECT_EQ(c.p2[1], -1);
        EXPECT_EQ(c.p2[2], GC_OSPTCP);
    }
    EXPECT_EQ(deletes, 1);
    // Each lookup repeats a key stored above. A missing entry is reported as -1 by three of the
    // functions and as a null pointer by GetActiveSubscribe.
    PendingQueryRec pq{};
    pq.SocketID = static_cast<unsigned long>(sock);
    pq.SIB.ReqID = 4;
    EXPECT_EQ(GetQueryPending(&pq), -1);
    ActiveQueryRec aq{static_cast<unsigned long>(sock), 5, 0, 0};
    EXPECT_EQ(GetActiveQuery(&aq), -1);
    REQ_HASHKEY rk{static_cast<unsigned long>(sock), 6};
    EXPECT_EQ(RemSubscribePendingByKey(&rk), -1);
    ActiveSubscribeRec as{};
    as.SocketID = static_cast<unsigned long>(sock);
    as.SubscribeKey = 7;
    EXPECT_EQ(GetActiveSubscribe(&as), nullptr);
    // The other socket keeps its entries.
    EXPECT_EQ(ClearQueryInfo(static_cast<unsigned long>(other)), 0);
    EXPECT_EQ(ClearSubscribeMaskInfo(static_cast<unsigned long>(other)), 0);
}

TEST_F(Demux, ChannelsAndAcceptedSocketsDeliverTheirRecordsOnce) {
    const long sock = OpenSocket();
    const long ch = OpenChannel(sock, GC_OSPGRECV);
    ASSERT_GT(ch, 0xFFFF);
    // Drops whatever the opening recorded, so the count of one below belongs to the break.
    Calls().clear();
    fake.Break(ch);
    DTRun();
    ASSERT_EQ(Calls().size(), 1u);
    EXPECT_EQ(Calls()[0].classID, GC_CHANNEL_ID);
    EXPECT_EQ(Calls()[0].ea, EntityDEL);
    GC_CHANNELRec rec;
    std::memcpy(&rec, Calls()[0].entity.data(), sizeof rec);
    EXPECT_EQ(rec.SocketID, static_cast<unsigned long>(sock));
    EXPECT_EQ(rec.ChannelID, 1u);
    EXPECT_EQ(rec.ChType, GC_OSPGRECV);
    EXPECT_EQ(Calls()[0].p2[0], sock);
    EXPECT_EQ(Calls()[0].p2[1], 1);
    EXPECT_EQ(Calls()[0].p2[2], GC_OSPGRECV);

    // A listener's accepted socket announces itself with its service in the port.
    GC_SERVICESRec svc{GC_OSPTCP, "", 0};
    ASSERT_EQ(GCEnableConnections(&svc), 0);
    // GCService is valid only while connections are enabled; after the disable call at the end it
    // is -1 again. The check for a value of at least 0 stops the test before Accept would be given
    // no listener.
    const DTDWORD service = GCFindProtocol(GC_OSPTCP, nullptr)->GCService;
    ASSERT_GE(service, 0);
    Calls().clear();
    const DTDWORD accepted = fake.Accept(service);
    DTRun();
    ASSERT_EQ(Calls().size(), 1u);
    EXPECT_EQ(Calls()[0].classID, GC_SOCKET_ID);
    EXPECT_EQ(Calls()[0].ea, EntityADD);
    GC_SOCKETRec s;
    std::memcpy(&s, Calls()[0].entity.data(), sizeof s);
    EXPECT_EQ(s.SocketID, static_cast<unsigned long>(accepted));
    // The port field takes the low 16 bits of the service number: 0x10003 would be stored as 3.
    EXPECT_EQ(s.PortNo, static_cast<unsigned short>(service & 0xFFFF));
    EXPECT_EQ(GCDisableConnections(&svc, 1), 0);
    EXPECT_EQ(GCFindProtocol(GC_OSPTCP, nullptr)->GCService, -1);
}

}  // namespace

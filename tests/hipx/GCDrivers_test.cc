// The driver table, the service list and the send layer on the scripted transport back end: the
// OSP driver's connection side runs for real, only its protocol loader is the test's.
#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include "GCInternal.h"
#include "GCScriptedNet.h"

namespace {

using namespace gctest;

std::vector<std::pair<long, long>> g_initCalls;
DTDWORD RecordInit(DTDWORD moduleID, DTDWORD step) {
    g_initCalls.emplace_back(moduleID, step);
    return 0;
}

using Drivers = ScriptedNet;

TEST(DriverTable, LooksUpOnlyValidMatchingEntries) {
    EXPECT_EQ(GCGetDRVR(8), nullptr);
    EXPECT_EQ(GCGetDRVR(-1), nullptr);
    GCDrvrStruct d{};
    d.ServiceType = GC_OSPADSP;
    d.InitProc = RecordInit;
    ASSERT_EQ(InstallLowLevelProtocol(&d), 0);
    EXPECT_EQ(GCGetDRVR(3), &d);
    EXPECT_EQ(GCGetDRVR(4), nullptr);
    g_initCalls.clear();
    CallAllDrvrs(3, 2);
    EXPECT_EQ(g_initCalls, (std::vector<std::pair<long, long>>{{3, 2}}));
    // An entry whose own type no longer matches its place is not answered.
    d.ServiceType = GC_MKTTCP;
    EXPECT_EQ(GCGetDRVR(3), nullptr);
    EXPECT_EQ(InstallLowLevelProtocol(nullptr), -1);
    GCDrvrStruct bad{};
    bad.ServiceType = static_cast<GC_SERVICETYPEEnum>(8);
    EXPECT_EQ(InstallLowLevelProtocol(&bad), -1);
    bad.ServiceType = static_cast<GC_SERVICETYPEEnum>(-1);
    EXPECT_EQ(InstallLowLevelProtocol(&bad), -1);
    d.ServiceType = GC_OSPADSP;
    d.InitProc = nullptr;
}

TEST(DriverTable, TheTwoOspTablesAndTheirLoaders) {
    GCDrvrPtr osp = OSPDRVR();
    EXPECT_EQ(osp->ServiceType, GC_OSPTCP);
    EXPECT_NE(osp->SendHeadBody, nullptr);
    GCDrvrPtr x25 = OSPX25DRVR();
    EXPECT_EQ(x25->ServiceType, GC_OSPX25);
    EXPECT_EQ(x25->SendExtActionEntity, nullptr);
    EXPECT_EQ(x25->SendHeadBody, nullptr);
    EXPECT_EQ(x25->SendPDU, osp->SendPDU);
    DTDWORD prot = 0, size = 0;
    ASSERT_EQ(DTInit(), 0);
    EXPECT_EQ(GCOSPLoadProtocol(GC_OSPX25, &prot, &size), 0);
    EXPECT_LT(prot, 0);
    EXPECT_EQ(size, 4096);
    EXPECT_EQ(GCOSPLoadProtocol(GC_MKTTCP, &prot, &size), -1);
    while (DT != nullptr) DTShutDown();
}

TEST(ActionCodes, MapBothWays) {
    const struct {
        int module, wire;
    } cases[] = {{EntityADD, SIB_EActionADD}, {EntityRWT, SIB_EActionRWT}, {EntityDEL, SIB_EActionDEL}, {EntityKIL, SIB_EActionKIL}};
    for (const auto& c : cases) {
        EXPECT_EQ(MAction2SIBAction(c.module), c.wire);
        EXPECT_EQ(SIBAction2MAction(c.wire), c.module);
    }
    EXPECT_EQ(MAction2SIBAction(4), -1);
    EXPECT_EQ(SIBAction2MAction(4), -1);
    EXPECT_EQ(MAction2SIBAction(-1), -1);
}

TEST_F(Drivers, StartingTheNetworkTwiceChangesNothing) {
    const long prot = GCGetProtID(GC_OSPTCP);
    EXPECT_EQ(prot, 77);
    EXPECT_EQ(GCStartNet(), -1);
    EXPECT_EQ(GCGetProtID(GC_OSPTCP), prot);
    EXPECT_TRUE(fake.calls.empty());
    EXPECT_EQ(GCGetServiceType(prot), GC_OSPTCP);
    EXPECT_EQ(GCGetServiceType(999), -1);
    EXPECT_EQ(GCGetProtID(GC_OSPX25), -1);  // its loader loads nothing
    EXPECT_EQ(GCFindProtocolByID(prot, nullptr), GCFindProtocol(GC_OSPTCP, nullptr));
    EXPECT_EQ(GCFindProtocol(GC_OSPTCP, nullptr)->GCService, -1);
}

TEST_F(Drivers, ALoaderThatAnswersANegativeProtocolCreatesNoService) {
    ASSERT_EQ(RemoveProtocol(GC_OSPTCP), 0);
    EXPECT_EQ(RemoveProtocol(GC_OSPTCP), -1);
    for (DTDWORD answer : {-1L, -7L}) {
        loadAnswer = answer;
        EXPECT_EQ(AddProtocol(GC_OSPTCP), nullptr);
        EXPECT_EQ(GCGetProtID(GC_OSPTCP), -1);
    }
    loadAnswer = 0;
    // A protocol that does not initialise is unloaded again.
    fake.results["Init"] = -1;
    EXPECT_EQ(AddProtocol(GC_OSPTCP), nullptr);
    EXPECT_EQ(DTGetProt(77, nullptr), nullptr);
    fake.results.clear();
    ServicesPtr s = GCAddProtocol(GC_OSPTCP);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(AddProtocol(GC_OSPTCP), s);
}

TEST_F(Drivers, ACompressedClientSocketOpensThroughTheOspDriver) {
    GC_SOCKETRec s{};
    s.SType = GC_XOSPTCP;
    std::strcpy(s.Address, "127.0.0.1");
    ASSERT_EQ(GCOpenConnection(&s), 0);
    EXPECT_EQ(s.SType, GC_OSPTCP);
    EXPECT_EQ(s.SocketID, 1u);
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"OpenConnection 1"}));

    // Channels have no such folding: a channel of type 5 finds no driver and the transport is
    // not asked.
    fake.calls.clear();
    GC_CHANNELRec ch{1, 0, GC_XOSPTCP, GC_OSPNGSR};
    EXPECT_EQ(GCOpenChannel(&ch), -1);
    EXPECT_TRUE(fake.calls.empty());
}

TEST_F(Drivers, ChannelKindsOpenTheirModesAndReadBack) {
    const long sock = OpenSocket();
    ASSERT_GT(sock, 0);
    const struct {
        GC_CHANNELTYPEEnum kind;
        DTDWORD mode;
        bool sends;
    } cases[] = {{GC_OSPGSEND, 0x30000, true},
                 {GC_OSPNGSEND, 0x90000, true},
                 {GC_OSPGRECV, 0x50000, false},
                 {GC_OSPNGRECV, 0x110000, false},
                 {GC_OSPNGSR, 0x210000, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        GC_CHANNELRec ch{static_cast<unsigned long>(sock), 0, GC_OSPTCP, c.kind};
        ASSERT_EQ(GCOpenChannel(&ch), 0);
        const long conn = static_cast<long>((ch.ChannelID << 16) + sock);
        EXPECT_EQ(DTGetConnectionMode(77, conn), c.mode);
        EXPECT_EQ(GCGetConnType(77, conn), c.kind);
        EXPECT_EQ(GCIsValidChannelxSubscribe(77, sock, static_cast<long>(ch.ChannelID)), c.sends ? conn : -1);
        GC_CHANNELRec closing{static_cast<unsigned long>(sock), ch.ChannelID, GC_OSPTCP, static_cast<GC_CHANNELTYPEEnum>(-1)};
        EXPECT_EQ(GCCloseChannel(&closing), 0);
        EXPECT_EQ(closing.ChType, c.kind);
    }
    EXPECT_EQ(GCIsValidChannelxSubscribe(77, sock, 0), -1);
    EXPECT_EQ(GCIsValidChannelxSubscribe(77, sock, 77), -1);  // no such channel
    EXPECT_EQ(GCGetConnType(77, sock), -1);                  // the socket itself is no channel kind

    fake.calls.clear();
    for (int kind : {5, -1, 100}) {
        GC_CHANNELRec ch{static_cast<unsigned long>(sock), 0, GC_OSPTCP, static_cast<GC_CHANNELTYPEEnum>(kind)};
        EXPECT_EQ(GCOpenChannel(&ch), -1) << kind;
    }
    EXPECT_TRUE(fake.calls.empty());
}

TEST_F(Drivers, TheChannelNumberIsTheHighHalfOfItsConnection) {
    long sock = 0;
    for (int i = 0; i < 5; i++) sock = OpenSocket();
    ASSERT_EQ(sock, 5);
    GC_CHANNELRec ch{5, 0, GC_OSPTCP, GC_OSPNGSR};
    ASSERT_EQ(GCOpenChannel(&ch), 0);
    EXPECT_EQ(fake.calls.back(), "OpenChannel 65541");  // 0x10005
    EXPECT_EQ(ch.ChannelID, 1u);
}

TEST_F(Drivers, TheSubscribeKeyIsPatchedAtBytes28To31) {
    EXPECT_EQ(MakeClassActionSubscribeKeyOfs(), 28);
    std::string pdu(40, '\x5a');
    ASSERT_EQ(GCSetClassActionSubscribeKey(pdu.data(), 32, 0x01020304UL), 0);
    EXPECT_EQ(pdu.substr(28, 4), std::string("\x01\x02\x03\x04", 4));
    EXPECT_EQ(pdu.substr(0, 28), std::string(28, '\x5a'));
    EXPECT_EQ(pdu.substr(32), std::string(8, '\x5a'));
    // Too short to hold the key: refused, nothing written.
    std::string shortPdu(31, '\x5a');
    EXPECT_EQ(GCSetClassActionSubscribeKey(shortPdu.data(), 31, 7), -1);
    EXPECT_EQ(shortPdu, std::string(31, '\x5a'));
    EXPECT_EQ(GCSetClassActionSubscribeKey(nullptr, 40, 7), -1);
}

TEST(Utilities, TheBigBufferOnlyGrows) {
    void* a = GCGetBigBuffer(100);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(GCGetBigBuffer(50), a);
    void* b = GCGetBigBuffer(200);
    ASSERT_NE(b, nullptr);
    std::memset(b, 1, 200);
    EXPECT_EQ(GCGetBigBuffer(150), b);
}

TEST(Utilities, BoundedStringCopy) {
    const struct {
        int n;
        const char* want;
    } cases[] = {{4, "abc"}, {1, ""}, {7, "abcdef"}, {20, "abcdef"}};
    for (const auto& c : cases) {
        char dst[32];
        std::memset(dst, 'x', sizeof dst);
        EXPECT_EQ(STRCPY(dst, const_cast<char*>("abcdef"), c.n), 0);
        EXPECT_STREQ(dst, c.want) << c.n;
        EXPECT_EQ(dst[c.n], 'x') << "nothing written past n";
    }
    char dst[4] = {'x', 'x', 'x', 'x'};
    for (int n : {0, -3}) {
        EXPECT_EQ(STRCPY(dst, const_cast<char*>("abcdef"), n), 0);
        EXPECT_EQ(std::string(dst, 4), "xxxx") << n;
    }
    EXPECT_EQ(STRCPY(dst, nullptr, 4), 0);
    EXPECT_STREQ(dst, "");
}

TEST_F(Drivers, NothingIsSentOutsideTheNetworksLife) {
    GCStopNet();
    EXPECT_EQ(GCStopNet(), -1);
    SIB_LOGOFF_REQRec rec{};
    EXPECT_EQ(GCSendEntity(77, 1, SIB_LOGOFF_REQ_ID, &rec, 1), -1);
    GC_SOCKETRec s{};
    EXPECT_EQ(GCOpenConnection(&s), -1);
    unsigned long len = 0;
    EXPECT_EQ(GCMakeActionEntityPDU(kApp, EntityKIL, kQuoteID, nullptr, 1, nullptr, &len, 2, 0, 0, nullptr, 0), nullptr);
    EXPECT_EQ(GCStartNet(), 0);
}

// The keys of queries forgotten while their rows could come are of the network that stopped: none
// is kept past its stop.
TEST_F(Drivers, TheNetworksStopKeepsNoForgottenQuerysKey) {
    constexpr unsigned long kEngineNumber = 0x40000001UL, kKey = 77;
    // A query's answer for a request the engine never kept: the module has opened its key anyway.
    EXPECT_FALSE(hipx::AnswerMayGo(hipx::Awaited::Query, 77, 5, kEngineNumber, true, kKey, nullptr, "GC_QUERY_RES"));
    ASSERT_TRUE(hipx::QueryKeyForgotten(77, 5, kKey));
    EXPECT_EQ(GCStopNet(), 0);
    EXPECT_FALSE(hipx::QueryKeyForgotten(77, 5, kKey));
    EXPECT_EQ(hipx::ForgottenQueryKeys(), 0u);
    EXPECT_EQ(GCStartNet(), 0);
}

long Refuse(GA_CheckActionEnum, GCUSERDESCPtr, long, void*) { return 0; }

TEST_F(Drivers, ARefusedClassActionIsNotSent) {
    const long sock = OpenSocket();
    ASSERT_GT(sock, 0);
    ProchipxaccRec access{Refuse, nullptr};
    SetGAg(&access);
    QuoteRec q{7, 1.5, "abc"};
    long ts[2] = {1, 2};
    fake.written.clear();
    // No logged user owns a client's connection: an access peer refuses it.
    EXPECT_EQ(GCSendActionEntity(77, sock, EntityADD, kApp, kQuoteID, &q, 1, ts, 5, nullptr, 2, 0, nullptr, nullptr, 0,
                                 SENDING),
              1);
    char pdu[64] = {};
    unsigned long len = sizeof pdu;
    EXPECT_EQ(GCSendPDU(kApp, EntityADD, 1, ts, 77, sock, kQuoteID, &q, pdu, &len, 5, nullptr, 2, 0, nullptr, nullptr, 0), 0);
    EXPECT_EQ(LastGAccessErrCode, 0);
    EXPECT_EQ(GetCurrentSocketID(), 0);
    EXPECT_EQ(GetCurrentTS(), nullptr);
    DTRun();
    EXPECT_TRUE(fake.written.empty());
}

TEST(Hooks, AnswerAsWithoutPeers) {
    EXPECT_EQ(GCCheckAccess(GA_Read, nullptr, 1, nullptr), 1);
    EXPECT_EQ(GCCheckAccess(GA_Subscribe, nullptr, 1, nullptr), 1);
    EXPECT_EQ(GCRoute(GR_ClientToServer, 1, nullptr, nullptr, nullptr, nullptr), GR_NormalReply);
    EXPECT_EQ(GCRoute(GR_ServerToClient, 1, nullptr, nullptr, nullptr, nullptr), GR_HinibitReply);
    EXPECT_EQ(GCRoute(GR_ClassAction, 1, nullptr, nullptr, nullptr, nullptr), GR_HinibitReply);
    EXPECT_EQ(GCFindUserByConn(1, 1, nullptr), nullptr);
    EXPECT_EQ(GCFindUserByCID(5, nullptr), nullptr);
    EXPECT_EQ(GCCheckMaxUsers(), 1);
}

TEST(Owner, TheEngineOwnsNoClassAndTheApplicationOwnsItsOwn) {
    SetUpEngine();
    EXPECT_EQ(GCFindModuleByClassID(kQuoteID, 2, 77, 1), kApp);
    EXPECT_EQ(GCFindModuleByClassID(kFastA, 1, 77, 1), kApp);
    // Gateway classes are in the engine's own dictionary only: a message naming one has no owner.
    for (long cls : {long(SIB_LOGIN_REQ_ID), long(GC_SOCKET_ID), long(SIB_EXT_CLASS_TRANS_REQ_ID)})
        EXPECT_EQ(GCFindModuleByClassID(cls, 2, 77, 1), -1) << cls;
    EXPECT_EQ(GCFindModuleByClassID(424242, 2, 77, 1), -1);
    EXPECT_EQ(GCFindModuleByClassName(const_cast<char*>("Quote")), kApp);
    EXPECT_EQ(GCFindModuleByClassName(const_cast<char*>("SIB_LOGIN_REQ")), -1);
    EXPECT_EQ(GCFindParentSkeleton(kQuoteID), AppDict());
    EXPECT_EQ(Unused_GCFindModuleByClassID(kQuoteID, 1), kApp);
}

// The owner a send finds is remembered while nothing it depends on changes: a class that joins
// a module scanned earlier makes that module its owner.
TEST(Owner, IsFoundAgainWhenAClassJoinsAModuleScannedFirst) {
    SetUpEngine();
    constexpr long kEarly = 4600, kLate = 4700, kClass = 4701;
    using namespace qvtest;
    static SkeletonPtr early = BuildDictionary({{StructType, 4601, "EarlyOnly", sizeof(unsigned long),
                                                 {Prim("Id", TypeULONG, 0)}}}, {});
    static SkeletonPtr late = BuildDictionary({{StructType, kClass, "Moving", sizeof(unsigned long),
                                                {Prim("Id", TypeULONG, 0)}}}, {});
    MLRegisterModuleExt(kEarly, const_cast<char*>("Early"), &early, nullptr, RecordCall, nullptr, nullptr, nullptr);
    MLRegisterModuleExt(kLate, const_cast<char*>("Late"), &late, nullptr, RecordCall, nullptr, nullptr, nullptr);
    for (int i = 0; i < 3; i++) EXPECT_EQ(GCFindModuleByClassID(kClass, 2, 77, 1), kLate);
    ASSERT_EQ(AddObj2Skeleton(late, SKFindObj(late, nullptr, kClass), &early), 0);
    EXPECT_EQ(GCFindModuleByClassID(kClass, 2, 77, 1), kEarly) << "the class joined a module scanned first";
}

// The owner found is the one the scan names also after host code gives a module another dictionary
// through the pointer it registered with, which changes no generation: the memo sees every change
// the scan sees. Each case registers two modules, first and second in the scan's order, and finds
// the owner until it is remembered; then the host swaps one module's dictionary.
TEST(Owner, IsFoundAgainWhenAModuleIsGivenAnotherDictionary) {
    SetUpEngine();
    using namespace qvtest;
    const auto dictionaryOf = [](long cls) {
        return BuildDictionary({{StructType, cls, "Swapped", sizeof(unsigned long), {Prim("Id", TypeULONG, 0)}}}, {});
    };
    struct Case {
        const char* what;
        bool firstHasIt, secondHasIt;  // before the swap (first without it: an other class's, or none)
        bool firstHasNone;             // the first module registered without a dictionary
        bool swapFirst;                // whose dictionary the host swaps (for one with the class, or
                                       // without it when it had it)
        int ownerBefore, ownerAfter;   // 1 first, 2 second
    };
    const Case cases[] = {
        {"a module scanned first is given a dictionary with the class", false, true, false, true, 2, 1},
        {"a module scanned first, without a dictionary, is given one with it", false, true, true, true, 2, 1},
        {"the owner is given a dictionary without the class", true, true, false, true, 1, 2},
        {"a module scanned after the owner is given one with it", true, false, false, false, 1, 1},
    };
    // The modules' pointers and the dictionaries stay for the process, as the modules do.
    constexpr size_t kCases = std::size(cases);
    static SkeletonPtr pointers[2 * kCases], made[2 * kCases];
    long id = 4800;
    for (size_t n = 0; n < kCases; n++) {
        const Case& c = cases[n];
        SCOPED_TRACE(c.what);
        const long cls = id + 50, firstID = ++id, secondID = ++id;
        // Every dictionary is made before the owner is remembered: only the pointers change after.
        const SkeletonPtr withIt = made[2 * n] = dictionaryOf(cls), without = made[2 * n + 1] = dictionaryOf(cls + 1);
        SkeletonPtr* first = &pointers[2 * n];
        SkeletonPtr* second = &pointers[2 * n + 1];
        *first = c.firstHasNone ? nullptr : c.firstHasIt ? withIt : without;
        *second = c.secondHasIt ? withIt : without;
        ASSERT_EQ(MLRegisterModuleExt(firstID, const_cast<char*>("First"), first, nullptr, RecordCall, nullptr, nullptr,
                                      nullptr),
                  firstID);
        ASSERT_EQ(MLRegisterModuleExt(secondID, const_cast<char*>("Second"), second, nullptr, RecordCall, nullptr,
                                      nullptr, nullptr),
                  secondID);
        const long before = c.ownerBefore == 1 ? firstID : secondID, after = c.ownerAfter == 1 ? firstID : secondID;
        for (int i = 0; i < 3; i++) ASSERT_EQ(GCFindModuleByClassID(cls, 2, 77, 1), before);
        SkeletonPtr* swapped = c.swapFirst ? first : second;
        *swapped = *swapped == withIt ? without : withIt;
        EXPECT_EQ(GCFindModuleByClassID(cls, 2, 77, 1), after);
        EXPECT_EQ(Unused_GCFindModuleByClassID(cls, 1), after);
        EXPECT_EQ(hipx::FindOwnerForDirectSend(cls, 77, 1), after);
        // Swapped back, the first answer again.
        *swapped = *swapped == withIt ? without : withIt;
        EXPECT_EQ(GCFindModuleByClassID(cls, 2, 77, 1), before);
    }
}

// The memo notes the modules the scan passed up to a bound: an owner found past more than that is
// scanned for again each time, so that a module passed late and given another dictionary through
// its pointer is seen.
TEST(Owner, IsFoundAgainPastTheModulesTheMemoNotes) {
    SetUpEngine();
    using namespace qvtest;
    constexpr long kFirst = 4900, kPassed = 10, kClass = 4990;
    static const SkeletonPtr without =
        BuildDictionary({{StructType, kClass + 1, "NotIt", sizeof(unsigned long), {Prim("Id", TypeULONG, 0)}}}, {});
    static const SkeletonPtr withIt =
        BuildDictionary({{StructType, kClass, "It", sizeof(unsigned long), {Prim("Id", TypeULONG, 0)}}}, {});
    // The modules' pointers stay for the process, as the modules do; the owner is registered last.
    static SkeletonPtr pointers[kPassed + 1];
    static std::string names[kPassed + 1];
    for (long i = 0; i <= kPassed; i++) {
        pointers[i] = i == kPassed ? withIt : without;
        names[i] = "Passed" + std::to_string(i);
        ASSERT_EQ(MLRegisterModuleExt(kFirst + i, names[i].data(), &pointers[i], nullptr, RecordCall, nullptr, nullptr,
                                      nullptr),
                  kFirst + i);
    }
    for (int i = 0; i < 3; i++) ASSERT_EQ(GCFindModuleByClassID(kClass, 2, 77, 1), kFirst + kPassed);
    pointers[kPassed - 1] = withIt;
    EXPECT_EQ(GCFindModuleByClassID(kClass, 2, 77, 1), kFirst + kPassed - 1) << "the memo kept an owner found past its bound";
    pointers[kPassed - 1] = without;
}

// A single message asked for now is written at once; otherwise, like class actions, it waits
// for the next pump pass; a transaction is written at once.
TEST_F(Drivers, UrgencyDecidesWhenAMessageIsWritten) {
    const long sock = OpenSocket();
    ASSERT_GT(sock, 0);
    const long ch = OpenChannel(sock, GC_OSPNGSR);
    ASSERT_GT(ch, 0);
    GCSetConnModule(kProt, sock, kApp);
    SIB_LOGOFF_REQRec rec{};
    QuoteRec q{7, 1.5, "abc"};
    struct {
        SIB_CLASS_TRANS_REQRec head;
        QuoteRec obj;
    } tx{};
    tx.head.ClassID = kQuoteID;
    tx.obj = q;
    const struct {
        const char* what;
        std::function<long()> send;
        bool atOnce;
    } cases[] = {
        {"single message, now", [&] { return GCSendEntity(kProt, ch, SIB_LOGOFF_REQ_ID, &rec, 1); }, true},
        {"single message, later", [&] { return GCSendEntity(kProt, ch, SIB_LOGOFF_REQ_ID, &rec, 0); }, false},
        {"class action", [&] { return GCOSPSendActionEntity(kProt, ch, EntityADD, kApp, kQuoteID, &q, 1, nullptr, nullptr); }, false},
        {"transaction", [&] { return GCSendTransaction(kProt, ch, &tx); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake.written.clear();
        ASSERT_EQ(c.send(), 0);
        EXPECT_EQ(!fake.written.empty(), c.atOnce);
        DTRun();
        EXPECT_EQ(fake.written.size(), 1u);
    }
}

}  // namespace

// The built-in market and service-registry dictionaries: counts, order, identifier tables, field
// lengths and class sizes (the expected figures are written here from the catalogue tables, not
// taken from the generator), texts, filters, independent builds, the join, and the odd keys.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "SKCodec.h"
#include "SKField.h"
#include "mrk.h"
#include "vunrt.h"

namespace {

struct ClassLengths {
    const char* name;
    std::vector<unsigned long> lengths;  // the Linux build's field lengths, in field order
};

// These are the structures with their own field lists; the enumerations, which also count as
// classes, are not listed. The number of lengths in a row doubles as the expected number of
// fields.
const ClassLengths kMrkLengths[] = {
    {"NAM_TIMESTAMP", {8, 8}},
    {"NAM_TRANSID", {8, 8, 8, 16}},
    {"MRK_AUTOLOGON_RANGE", {8, 8, 4}},
    {"MRK_LOGON_REQ", {33}},
    {"MRK_LOGOFF_REQ", {33}},
    {"MRK_SERVER_STATUS", {4, 4, 4, 4, 4, 4, 4, 11, 4, 4, 4, 4}},
    {"MRK_MONITOR_MSG", {1025}},
    {"MRK_PREFS", {4, 8, 11, 33, 4, 8, 8, 8, 4}},
    {"MRK_FRONT_END_INFO", {8, 8}},
    {"MRK_MULTICAST_ADDRESS", {8, 8, 1, 8, 16, 8, 8}},
    {"MRK_MULTICAST_SECURITY", {8, 8, 1, 2, 16}},
    {"MRK_MULTICAST_CLASS", {8, 8, 1, 8, 8, 2}},
    {"MRK_TXN_255", {2, 25, 1, 8}},
};

// Some lengths are whole structures. The 176 in VUN_SERVICE_LINK is two VUN_SERVICE_LINK_DESC of
// 88 bytes, each 8 + 8 + 65 = 81 rounded up to a multiple of 8, and the 2424 in VUN_INT_PLAT_MAIL
// equals the size of VUN_PLAT_MAIL.
const ClassLengths kVunLengths[] = {
    {"VUN_SERVICE_CONFIG", {8, 8, 8, 65, 65, 65, 4, 8, 8, 1, 4, 1, 1, 257, 257, 1025, 257, 8, 8, 8, 8, 8, 8, 1, 8, 8, 8, 4}},
    {"VUN_SERVICE_NODE", {8, 8, 65, 4, 65, 257, 65, 65, 8, 8}},
    {"VUN_SALTMARSH", {8, 65, 65, 65, 65, 65, 65, 4, 4, 4, 513}},
    {"VUN_SERVICE_CLUSTER", {8, 8, 65, 65, 4, 8, 8, 1, 1, 257, 257, 1025, 257, 8, 8, 8, 8, 8, 8, 8, 4}},
    {"VUN_SERVICE_GROUP", {8, 65, 65, 257, 4}},
    {"VUN_SERVICE_GROUP_STATUS", {8, 8, 8, 65, 65, 4}},
    {"VUN_SERVICE_GROUP_RANK", {8, 8, 8, 2}},
    {"VUN_SERVICE_STATUS", {8, 8, 8, 65, 4, 8, 8, 8, 8, 8, 8, 8, 8, 8, 257, 8, 1}},
    {"VUN_CALENDAR", {8, 4}},
    {"VUN_AUX_CONFIG", {4, 257}},
    {"VUN_SERVICE_ADM_GROUP", {8, 4, 8, 8, 4}},
    {"VUN_JNV_NAME", {65, 257, 65, 1025, 1025}},
    {"VUN_SERVICE_LINK_DESC", {8, 8, 65}},
    {"VUN_SERVICE_LINK", {8, 176}},
    {"VUN_PARAM", {65, 65}},
    {"VUN_RESOURCE", {65, 65}},
    {"VUN_PLATFORM_MESSAGE", {8, 8, 8, 8, 8, 65, 65, 8, 65, 1025}},
    {"VUN_SERVICE_DEPENDENCIES", {65, 65, 8, 8}},
    {"VUN_SET_TRACE_MASK", {8, 8, 8, 17}},
    {"VUN_SERVICE_HOST_MAPPING", {8, 65, 65}},
    {"VUN_SERVICE_EXTERNAL_NET", {65, 65, 8}},
    {"VUN_OP_STR", {33}},
    {"VUN_PLAT_MAIL", {33, 8, 8, 4, 2, 1056, 257, 1025, 8, 8, 8}},
    {"VUN_INT_PLAT_MAIL", {2424}},
    {"VUN_CHANGE_OPERATOR_PASSWORD", {33, 33, 33}},
    {"VUN_FILE_VERS", {8, 8, 257, 8}},
    {"VUN_SERVICE_WDAYS", {8, 8, 8, 8}},
    {"VUN_SERVICE_WHOURS", {8, 8, 8, 8, 8, 8, 8}},
    {"VUN_FILE_MESG", {8, 8, 8, 8, 8, 8, 4096}},
    {"VUN_OPERATOR_PROPERTY", {65, 513}},
    {"VUN_DYN_ENV", {8, 65, 1025, 8, 8}},
};

struct Totals {
    unsigned long classes, fields, keys, segments;
};

// Fields, keys and segments are summed over the classes, so a class lost or cut short during a
// build shows in at least one total.
Totals Count(SkeletonPtr sk) {
    Totals t{sk->NumObjs, 0, 0, 0};
    for (unsigned long p = 0; p < sk->NumObjs; p++) {
        t.fields += sk->Obj[p]->NumFields;
        t.keys += sk->Obj[p]->NumKeys;
        for (unsigned long k = 0; k < sk->Obj[p]->NumKeys; k++) t.segments += sk->Obj[p]->Keys[k].NumSegs;
    }
    return t;
}

// Reads the identifiers in the order of the ST table, which is not the order of Obj. The expected
// lists put the classes without an identifier first, as zeros, and then the others in ascending
// order.
std::vector<long> Identifiers(SkeletonPtr sk) {
    std::vector<long> ids;
    for (unsigned long r = 0; r < sk->NumObjs; r++) ids.push_back(sk->ST[r].TypeID);
    return ids;
}

ObjPtr Find(SkeletonPtr sk, const char* name) { return SKFindObj(sk, const_cast<char*>(name), 0); }

TEST(BuiltinDictionaries, CountsAndOrder) {
    // 16 zeros and 11 identifiers make the 27 market classes. 10 zeros and the 29 numbers from
    // 4201 to 4230 without 4228 make the 39 registry classes.
    std::vector<long> mrkIds(16, 0), vunIds(10, 0);
    for (long id : {255, 700, 701, 703, 705, 706, 707, 709, 710, 711, 712}) mrkIds.push_back(id);
    for (long id = 4201; id <= 4230; id++)
        if (id != 4228) vunIds.push_back(id);
    struct Case {
        SkeletonPtr (*build)();
        Totals totals;
        std::vector<long> ids;
        const char* first;
        const char* last;
    };
    const Case cases[] = {{InitSkeletonmrk, {27, 628, 7, 17}, mrkIds, "NAM_TRANS_CODE", "MRK_TXN_255"},
                          {InitSkeletonvunrt, {39, 222, 24, 69}, vunIds, "VUN_FLAG", "VUN_DYN_ENV"}};
    for (const Case& c : cases) {
        SkeletonPtr sk = c.build();
        ASSERT_NE(sk, nullptr);
        const Totals t = Count(sk);
        EXPECT_EQ(t.classes, c.totals.classes) << c.first;
        EXPECT_EQ(t.fields, c.totals.fields) << c.first;
        EXPECT_EQ(t.keys, c.totals.keys) << c.first;
        EXPECT_EQ(t.segments, c.totals.segments) << c.first;
        EXPECT_EQ(Identifiers(sk), c.ids) << c.first;
        EXPECT_STREQ(sk->Obj[0]->ObjName, c.first);
        EXPECT_STREQ(sk->Obj[sk->NumObjs - 1]->ObjName, c.last);
        _SKDestroySkeleton(sk);
    }
    SkeletonPtr mrk = InitSkeletonmrk();
    EXPECT_STREQ(mrk->Obj[18]->ObjName, "MRK_SERVER_STATUS");
    // These numbers lie in the gaps of the identifier list above, so a lookup by identifier alone
    // must find nothing.
    for (long id : {702L, 704L, 708L}) EXPECT_EQ(SKFindObj(mrk, nullptr, id), nullptr);
    _SKDestroySkeleton(mrk);
}

// The number of fields is asserted before the loop, because a shorter row would otherwise be read
// past its end. A failed assertion leaves this helper only, and the calling test goes on.
void ExpectLengths(SkeletonPtr sk, const ClassLengths* table, size_t n) {
    for (size_t i = 0; i < n; i++) {
        ObjPtr o = Find(sk, table[i].name);
        ASSERT_NE(o, nullptr) << table[i].name;
        ASSERT_EQ(o->NumFields, table[i].lengths.size()) << table[i].name;
        for (unsigned long f = 0; f < o->NumFields; f++)
            EXPECT_EQ(o->Field[f].Len, table[i].lengths[f]) << table[i].name << "." << o->Field[f].FieldName;
    }
}

TEST(BuiltinDictionaries, FieldLengthsAndSizes) {
    if (sizeof(long) != 8) GTEST_SKIP() << "the expected figures are the 64-bit Linux build's";
    SkeletonPtr mrk = InitSkeletonmrk();
    SkeletonPtr vun = InitSkeletonvunrt();
    ExpectLengths(mrk, kMrkLengths, sizeof kMrkLengths / sizeof kMrkLengths[0]);
    ExpectLengths(vun, kVunLengths, sizeof kVunLengths / sizeof kVunLengths[0]);
    // The sizes include alignment. In MRK_PREFS 4 is padded to 8, then 8, 11, 33 and 4 reach 64,
    // three times 8 reaches 88, and the last 4 ends at 92, rounded up to 96. MRK_TXN_255 has 2 +
    // 25 + 1 = 28 bytes, padded to 32 before its last 8.
    const std::pair<const char*, unsigned long> mrkSizes[] = {{"MRK_PREFS", 96}, {"MRK_LOGON_REQ", 33},
                                                              {"MRK_TXN_255", 40}};
    for (const auto& [name, size] : mrkSizes) EXPECT_EQ(Find(mrk, name)->ObjSize, size) << name;
    // In VUN_PLAT_MAIL the 33 bytes are padded to 40, and 8, 8, 4 and 2 reach 62. The character
    // fields follow without padding: 62 + 1056 + 257 + 1025 = 2400, and three times 8 makes 2424.
    const std::pair<const char*, unsigned long> vunSizes[] = {
        {"VUN_PLAT_MAIL", 2424}, {"VUN_SERVICE_LINK", 184}, {"VUN_SERVICE_STATUS", 448}};
    for (const auto& [name, size] : vunSizes) EXPECT_EQ(Find(vun, name)->ObjSize, size) << name;
    // The C structures and the dictionary describe the same bytes, so both sizes have to agree; a
    // field changed on one side alone would break this.
    EXPECT_EQ(sizeof(MRK_PREFSRec), 96u);
    EXPECT_EQ(sizeof(VUN_PLAT_MAILRec), 2424u);

    KeyPtr link = SKGetKeyByID(Find(vun, "VUN_SERVICE_LINK"), 1);
    ASSERT_NE(link, nullptr);
    ASSERT_EQ(link->NumSegs, 5u);
    // The first segment is the field at 0. The other four are the two leading 8-byte fields of
    // each description: the first description starts at 8, giving 8 and 16, and the second at 8 +
    // 88 = 96, giving 96 and 104.
    const unsigned long offsets[] = {0, 8, 16, 96, 104};
    for (int s = 0; s < 5; s++) EXPECT_EQ(link->Segs[s].Offset, offsets[s]) << s;
    // Descending segments and a key that allows duplicates.
    KeyPtr net = SKGetKeyByID(Find(vun, "VUN_SERVICE_EXTERNAL_NET"), 1);
    ASSERT_NE(net, nullptr);
    // A segment's Type carries the field type in its upper 16 bits and flags in the lower ones; 16
    // is the flag for descending order.
    EXPECT_EQ(net->Segs[0].Type, (static_cast<unsigned long>(TypeSTRING) << 16) | 16);
    EXPECT_EQ(net->Segs[1].Type, (static_cast<unsigned long>(TypeSTRING) << 16) | 16);
    KeyPtr sock = SKGetKeyByID(Find(vun, "VUN_SERVICE_STATUS"), 3);
    ASSERT_NE(sock, nullptr);
    EXPECT_EQ(sock->Type, 0u);
    EXPECT_STREQ(sock->KeyName, "VUN_SERVICE_SOCKETKey");
    // The odd keys as written: LONG over a two-byte field, and a NONE segment.
    KeyPtr txn = SKGetKeyByID(Find(mrk, "MRK_TXN_255"), 1);
    EXPECT_EQ(txn->Segs[0].Type, static_cast<unsigned long>(TypeLONG) << 16);
    EXPECT_EQ(txn->Segs[0].Len, 2u);
    EXPECT_EQ(txn->KeySize, 2u);
    KeyPtr prefs = SKGetKeyByID(Find(mrk, "MRK_PREFS"), 1);
    EXPECT_EQ(prefs->Segs[0].Type, 0u);
    EXPECT_EQ(prefs->KeySize, 4u);
    _SKDestroySkeleton(mrk);
    _SKDestroySkeleton(vun);
}

TEST(BuiltinDictionaries, Texts) {
    SkeletonPtr mrk = InitSkeletonmrk();
    SkeletonPtr vun = InitSkeletonvunrt();
    char code[] = "NAM_TRANS_CODE";
    // An unknown value such as 421 or -1 gives an empty text, not a null pointer. The blank at the
    // end of the text for 376 belongs to it, and the reverse lookup further down fails without it.
    const std::pair<int, const char*> codes[] = {
        {0, "Transaction committed"}, {1, "Transaction locally committed"}, {19, "OrderBook/Series not for price neither for volatility"},
        {20, "Internal error - User unknown"}, {21, "Access Privilege not sufficient"}, {39, "Server Status not running"},
        {40, "Server Status not correct"}, {60, "Impossible to modify the Proposal: pending order"},
        {79, "SM SR problem"}, {80, "SM SR failed"}, {99, "Protocol ID"}, {100, "Invalid environment"},
        {120, "TM market not available"}, {140, "Invalid Bond Type"}, {142, "Pending orders: 'fabbisogno non incrementabile'"},
        {160, "Invalid Market Code"}, {180, "Invalid Direct Member"}, {200, "Invalid Price Deviation ID"},
        {220, "Invalid Series Rules ID"}, {240, "Invalid Combo Group ID"}, {260, "Invalid GenPriceLTSecondLoStrike"},
        {280, "Invalid Volat Max Spread ID"}, {300, "Invalid Issue Not Traded"}, {320, "Invalid Reject Account"},
        {340, "Invalid Price Parameter"}, {360, "Invalid Product Currency"}, {376, "Invalid Progressing "},
        {380, "Invalid Alarm Text"}, {399, "Corresponding Rfq not found"}, {400, "Changes Not Allowed"},
        {419, "Invalid Show On Page"}, {420, "Invalid Side Type"}, {421, ""}, {-1, ""}};
    for (const auto& [v, text] : codes) EXPECT_STREQ(SKEnum2Str(mrk, code, v), text) << v;

    struct Back {
        SkeletonPtr sk;
        const char* enumName;
        const char* text;
        int value;  // -1: no row has the text
    };
    const Back back[] = {{mrk, "NAM_TRANS_CODE", "Invalid Market Status", 5},
                         {mrk, "NAM_TRANS_CODE", "Invalid Bond Type", 140},
                         {mrk, "NAM_TRANS_CODE", "Invalid Client Account", 265},
                         {mrk, "NAM_TRANS_CODE", "Invalid Progressing ", 376},
                         {mrk, "NAM_TRANS_CODE", "Invalid Progressing", -1},
                         {mrk, "MRK_MARKET_STATUS", "Mercato Aperto", 4},
                         {vun, "VUN_REPLICA", "Master Off", 3}};
    for (const Back& b : back) {
        int v = -1;
        const int rc = SKEnumString2Value(const_cast<char*>(b.text), Find(b.sk, b.enumName), &v);
        // For a text without a row only the return code is checked; v has no promised value then.
        if (b.value < 0) {
            EXPECT_NE(rc, 0) << b.text;
        } else {
            EXPECT_EQ(rc, 0) << b.text;
            EXPECT_EQ(v, b.value) << b.text;
        }
    }
    char replica[] = "VUN_REPLICA", service[] = "NAM_SERVICE", profile[] = "NAM_MEMBER_PROFILE";
    EXPECT_STREQ(SKEnum2Str(vun, replica, 3), "Master Off");
    EXPECT_STREQ(SKEnum2Str(mrk, service, 0), "Undefined");
    // The 44 rows of NAM_SERVICE are numbered 0 to 43, so 44 is the first value past the end.
    EXPECT_STREQ(SKEnum2Str(mrk, service, 44), "");
    EXPECT_EQ(Find(mrk, "NAM_SERVICE")->NumFields, 44u);
    EXPECT_EQ(Find(mrk, "NAM_MEMBER_PROFILE")->NumFields, 33u);
    EXPECT_STREQ(SKEnum2Str(mrk, profile, 0), "Undefined");
    EXPECT_STRNE(SKEnum2Str(mrk, service, 9), "");
    EXPECT_STRNE(SKEnum2Str(mrk, service, 43), "");
    EXPECT_EQ(NAM_SERVICE_UNDEF, 0);
    EXPECT_EQ(MRK_MarketMIDDAYEND, 6);
    EXPECT_EQ(EENAM_TRANS_CODE, -99999);
    _SKDestroySkeleton(mrk);
    _SKDestroySkeleton(vun);
}

// A filter returns nonzero to keep a class and 0 to leave it out. These two decide by name and
// ignore the identifier.
int NoServerStatus(long, char* name) { return std::strcmp(name, "MRK_SERVER_STATUS") != 0; }
int NoMasterRank(long, char* name) { return std::strcmp(name, "NAM_MASTERRANK") != 0; }

TEST(BuiltinDictionaries, Filters) {
    SkeletonPtr sk = xInitSkeletonmrk(NoServerStatus);
    Totals t = Count(sk);
    // One class less than the full 27, and 6 keys where there were 7, so the key of the refused
    // class goes with it.
    EXPECT_EQ(t.classes, 26u);
    EXPECT_EQ(t.keys, 6u);
    EXPECT_EQ(Find(sk, "MRK_SERVER_STATUS"), nullptr);
    EXPECT_NE(Find(sk, "NAM_SERVERSTATUS"), nullptr);
    // Position 18 held MRK_SERVER_STATUS in the full build. The classes after it move up, so no
    // empty slot is left in Obj.
    EXPECT_STREQ(sk->Obj[18]->ObjName, "MRK_MONITOR_MSG");
    _SKDestroySkeleton(sk);

    // A kept structure whose enumeration was refused keeps its field, with no class behind it.
    sk = xInitSkeletonmrk(NoMasterRank);
    EXPECT_EQ(Count(sk).classes, 26u);
    ObjPtr status = Find(sk, "MRK_SERVER_STATUS");
    ASSERT_NE(status, nullptr);
    // The field refers to its type by name, so the name can still be read although a lookup of
    // that class now gives null.
    EXPECT_STREQ(status->Field[10].FieldType, "NAM_MASTERRANK");
    EXPECT_EQ(Find(sk, "NAM_MASTERRANK"), nullptr);
    _SKDestroySkeleton(sk);
}

TEST(BuiltinDictionaries, BuildsAreIndependentAndJoin) {
    SkeletonPtr a = InitSkeletonmrk();
    SkeletonPtr b = InitSkeletonmrk();
    // Destroying the first build before the second is used would expose tables shared between
    // them.
    _SKDestroySkeleton(a);
    MRK_PREFSRec prefs{};
    std::strcpy(prefs.ABICode, "03069");
    char wire[256];
    // Holds the size of the buffer on entry and the number of bytes written on return.
    long len = sizeof wire;
    ASSERT_EQ(SKxMsg2NetBuff(b, nullptr, MRK_PREFS_ID, &prefs, wire, &len, 0), 0);
    EXPECT_GT(len, 0);

    // The join extends b and returns it, and the second dictionary passes into it: the test keeps
    // no pointer to that one and destroys the joined result alone. 27 + 39 classes make 66.
    SkeletonPtr joined = SKJoinSkeleton(b, InitSkeletonvunrt());
    ASSERT_EQ(joined, b);
    EXPECT_EQ(joined->NumObjs, 66u);
    for (long id : {705L, 707L, 4217L}) EXPECT_NE(SKFindObj(joined, nullptr, id), nullptr) << id;
    EXPECT_NE(Find(joined, "VUN_OP_STR"), nullptr);
    EXPECT_EQ(Find(joined, "VUN_OP_STR")->ObjSize, sizeof(VUN_OP_STRRec));
    _SKDestroySkeleton(joined);
}

// The two segments whose type is not their field's: the comparator, the edge keys and the key
// codec use the segment's own bytes only (exact-size heap buffers, so the address sanitizer sees
// any byte past them), and a LONG segment over a two-byte field still codes its value.
TEST(BuiltinDictionaries, OddKeysStayInsideTheirSegments) {
    SkeletonPtr sk = InitSkeletonmrk();
    ObjPtr txn = SKFindObj(sk, nullptr, MRK_TXN_255_ID);
    KeyPtr tk = SKGetKeyByID(txn, 1);
    ASSERT_NE(tk, nullptr);
    ASSERT_EQ(tk->KeySize, 2u);

    std::vector<unsigned char> a = {0x34, 0x12}, b = {0x35, 0x12};  // FlowID 0x1234 and 0x1235
    EXPECT_LT(SKCmpKeyKey(tk, 2, a.data(), b.data()), 0);
    EXPECT_GT(SKCmpKeyKey(tk, 2, b.data(), a.data()), 0);
    EXPECT_EQ(SKCmpKeyKey(tk, 2, a.data(), a.data()), 0);

    // Records equal in FlowID and different right after it are equal by the key.
    MRK_TXN_255Rec r1{}, r2{};
    // FlowID takes the first two bytes and MemberID starts right behind it. A comparison that read
    // a full LONG would run into "AA" and "ZZ" and find the records different, although the key
    // covers FlowID alone.
    r1.FlowID = r2.FlowID = 7;
    std::strcpy(r1.MemberID, "AAAA");
    std::strcpy(r2.MemberID, "ZZZZ");
    EXPECT_EQ(SKCmpRecRec(txn, tk, &r1, &r2), 0);
    r2.FlowID = 8;
    EXPECT_LT(SKCmpRecRec(txn, tk, &r1, &r2), 0);

    std::vector<unsigned char> edge(2, 0);
    ASSERT_EQ(SKMakeEdgeKey(tk, edge.data(), 1), 0);
    EXPECT_EQ(edge, (std::vector<unsigned char>{0xFF, 0xFF}));
    // The buffer still holds 0xFF from the call before, so the zeros prove that the low edge is
    // really written.
    ASSERT_EQ(SKMakeEdgeKey(tk, edge.data(), 0), 0);
    EXPECT_EQ(edge, (std::vector<unsigned char>{0x00, 0x00}));

    // The value travels as one XDR int and comes back into the two bytes only.
    std::vector<unsigned char> net(16, 0);
    long netLen = static_cast<long>(net.size());
    ASSERT_EQ(SKKey2NetKey(sk, MRK_TXN_255_ID, 1, reinterpret_cast<char*>(a.data()), 2,
                           reinterpret_cast<char*>(net.data()), &netLen),
              0);
    ASSERT_EQ(netLen, 4);
    // The two bytes 0x34, 0x12 are 0x1234 in the machine's little-endian order. XDR sends an int
    // as four bytes with the highest first, hence 00 00 12 34.
    EXPECT_EQ(std::vector<unsigned char>(net.begin(), net.begin() + 4), (std::vector<unsigned char>{0, 0, 0x12, 0x34}));
    std::vector<unsigned char> back(2, 0);
    // backLen tells the decoder that it has two bytes to fill, and realLen returns the length of
    // the key it produced.
    long backLen = 2, realLen = 0;
    ASSERT_EQ(SKNetKey2Key(sk, MRK_TXN_255_ID, 1, reinterpret_cast<char*>(net.data()), netLen,
                           reinterpret_cast<char*>(back.data()), &backLen, &realLen),
              0);
    EXPECT_EQ(back, a);
    EXPECT_EQ(realLen, 2);

    // The segment of type NONE compares its four bytes and is not coded.
    ObjPtr prefs = SKFindObj(sk, nullptr, MRK_PREFS_ID);
    KeyPtr pk = SKGetKeyByID(prefs, 1);
    ASSERT_NE(pk, nullptr);
    // The two keys differ in their fourth byte alone, so a comparison that stopped earlier would
    // call them equal.
    std::vector<unsigned char> p1 = {0, 0, 0, 5}, p2 = {0, 0, 0, 6};
    EXPECT_LT(SKCmpKeyKey(pk, 4, p1.data(), p2.data()), 0);
    std::vector<unsigned char> pedge(4, 0);
    ASSERT_EQ(SKMakeEdgeKey(pk, pedge.data(), 1), 0);
    EXPECT_EQ(pedge, (std::vector<unsigned char>{0xFF, 0xFF, 0xFF, 0xFF}));
    // The length was overwritten with 4 by the earlier encoding, so the full size of the buffer is
    // set again. The call succeeds and leaves 0, because this key has no other segment to code.
    netLen = static_cast<long>(net.size());
    EXPECT_EQ(SKKey2NetKey(sk, MRK_PREFS_ID, 1, reinterpret_cast<char*>(p1.data()), 4,
                           reinterpret_cast<char*>(net.data()), &netLen),
              0);
    EXPECT_EQ(netLen, 0);
    _SKDestroySkeleton(sk);
}

}  // namespace

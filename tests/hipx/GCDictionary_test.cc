// The gateway dictionary as built: classes, order, identifiers, field counts, layout, the key,
// the enumeration texts, and the envelope and accepted-class tables. Expected figures are written
// here from the message tables, not taken from the generator.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "GCEnvelopes.h"
#include "SKField.h"
#include "hipx.h"

namespace {

// One expected row. Its index in kOrder is part of the expectation as well, because the first test
// compares row p with Obj[p]; inserting a class in the middle shifts every later row.
struct ClassCount {
    const char* name;
    unsigned long fields;
};

// Build order with each class's field (or row) count.
const ClassCount kOrder[] = {
    {"SIB_LOGINUSERTYPE", 7}, {"SIB_LOGIN_REQ", 8}, {"SIB_LOGINRESULT", 22}, {"SIB_LOGIN_RES", 12},
    {"SIB_ADDSERVICERESULT", 2}, {"SIB_ADD_SERVICE_RES", 4}, {"SIB_LOGOFF_REQ", 4}, {"SIB_LOGOFFRESULT", 3},
    {"SIB_LOGOFF_RES", 6}, {"SIB_TIMESTAMP", 2}, {"SIB_SUBSCRIBETYPE", 2}, {"SIB_FLOWSUBSCRIBETYPE", 5},
    {"SIB_QUERYTYPE", 8}, {"SIB_SUBSCRIBE_REQ", 15}, {"SIB_SUBSCRIBERESULT", 4}, {"SIB_SUBSCRIBE_RES", 10},
    {"SIB_CLASS_IDLE", 1}, {"SIB_CLASS_IDLE_ACK", 1}, {"SIB_RESET_CLASS", 2}, {"SIB_RESET_CLASS_ACK", 1},
    {"SIB_CLASSACTION", 4}, {"SIB_CLASS_ACTION", 4}, {"SIB_CLASS_ACTION_ACK", 2}, {"SIB_TRANSID", 4},
    {"SIB_CLASS_TRANS_REQ", 4}, {"SIB_TRANSRESULT", 5}, {"SIB_CLASS_TRANS_RES", 9}, {"SIB_EXT_CLASS_TRANS_REQ", 8},
    {"SIB_TRANS_STATUS_REQ", 4}, {"SIB_TRANS_STATUS_RES", 9}, {"SIB_EXT_SUBSCRIBE_START_REQ", 15},
    {"SIB_EXT_SUBSCRIBE_START_RES", 6}, {"SIB_EXT_SUBSCRIBE_STOP_REQ", 4}, {"SIB_EXT_SUBSCRIBE_STOP_RES", 4},
    {"SIB_EXT_CLASS_IDLE", 3}, {"SIB_EXT_RESET_CLASS", 3}, {"SIB_EXT_CLASS_ACTION", 6},
    {"SIB_EXT_MASKED_CLASS_ACTION", 6}, {"SIB_FILTER_CREATE_REQ", 6}, {"SIB_FILTERCREATERESULT", 7},
    {"SIB_FILTER_CREATE_RES", 3}, {"SIB_FILTER_SET_REQ", 5}, {"SIB_FILTERSETRESULT", 5}, {"SIB_FILTER_SET_RES", 3},
    {"SIB_FILTER_DESTROY_REQ", 3}, {"SIB_FILTERDESTROYRESULT", 2}, {"SIB_FILTER_DESTROY_RES", 3},
    {"SIB_QUERYROWSRESULT", 5}, {"SIB_QUERY_REQ", 4}, {"SIB_QUERYRESULT", 4}, {"SIB_FLAG", 2},
    {"SIB_DESTROYRESULT", 3}, {"SIB_RESET_FLAG", 2}, {"SIB_QUERY_RES", 7}, {"SIB_QUERY_ROWS_REQ", 3},
    {"SIB_QUERY_ROW", 3}, {"SIB_QUERY_ROW_EXT", 5}, {"SIB_QUERY_ROWS_RES", 2}, {"SIB_QUERY_EOQ", 1},
    {"SIB_QUERY_DESTROY_REQ", 2}, {"SIB_QUERY_DESTROY_RES", 3}, {"SIB_CLASS_ACTION_REQ", 4},
    {"SIB_DESC_CLASS_PARAMS", 2}, {"SIB_DESC_DICTMOD", 2}, {"SIB_DESC_DERIVED", 4}, {"SIB_DESC_PRIMITIVE", 21},
    {"SIB_DESC_KEYTYPE", 2}, {"SIB_DESC_CLASS", 9}, {"SIB_DESC_CLASS_FIELD", 10}, {"SIB_DESC_CLASS_KEY", 7},
    {"SIB_DESC_CLASS_SEGKEY", 6}, {"GCUSERGLOBALINFO", 6}, {"GC_SERVICETYPE", 7}, {"GC_FLOWTYPE", 2},
    {"GC_USER_DESC", 16}, {"GCACTIVESUBSCRIBE", 2}, {"GC_SERVICES", 3}, {"GC_SOCKET", 4}, {"GC_CHANNELTYPE", 5},
    {"GC_CHANNEL", 4}, {"GC_LOGIN_REQ", 5}, {"GC_LOGIN_RES", 5}, {"GC_LOGOFF_REQ", 5}, {"GC_LOGOFF_RES", 5},
    {"GC_ADD_SERVICE_RES", 5}, {"GC_SUBSCRIBE_REQ", 5}, {"GC_SUBSCRIBE_RES", 5}, {"GC_CLASS_IDLE", 5},
    {"GC_CLASS_IDLE_ACK", 5}, {"GC_CLASS_TRANS_REQ", 5}, {"GC_CLASS_TRANS_RES", 5}, {"GC_CLASS_ACTION", 5},
    {"GC_CLASS_ACTION_TID", 2}, {"GC_CLASS_ACTION_ACK", 5}, {"GC_RESET_CLASS", 5}, {"GC_RESET_CLASS_ACK", 5},
    {"SIB_REPLY", 2}, {"GC_REPLY", 5}, {"GC_CLASS_LOCK", 2}, {"GC_EXT_CLASS_TRANS_REQ", 5},
    {"GC_EXT_SUBSCRIBE_START_REQ", 5}, {"GC_EXT_SUBSCRIBE_START_RES", 5}, {"GC_EXT_SUBSCRIBE_STOP_REQ", 5},
    {"GC_EXT_SUBSCRIBE_STOP_RES", 5}, {"GC_EXT_CLASS_ACTION", 5}, {"GC_EXT_CLASS_ACTION_TID", 2},
    {"GC_EXT_CLASS_IDLE", 5}, {"GC_EXT_RESET_CLASS", 5}, {"GC_FILTER_CREATE_REQ", 5}, {"GC_FILTER_CREATE_RES", 5},
    {"GC_FILTER_SET_REQ", 5}, {"GC_FILTER_SET_RES", 5}, {"GC_FILTER_DESTROY_REQ", 5}, {"GC_FILTER_DESTROY_RES", 5},
    {"GC_TRANS_STATUS_REQ", 5}, {"GC_TRANS_STATUS_RES", 5}, {"GC_QUERY_REQ", 5}, {"GC_QUERY_RES", 5},
    {"GC_QUERY_ROWS_REQ", 5}, {"GC_QUERY_ROW", 5}, {"GC_QUERY_ROW_EXT", 5}, {"GC_QUERY_EOQ", 5},
    {"GC_QUERY_DESTROY_REQ", 5}, {"GC_QUERY_DESTROY_RES", 5}, {"GC_CLASS_ACTION_REQ", 5}, {"GC_QUERY_ROWS_RES", 5},
    {"GC_CLOSE_TRANS", 3}, {"SIB_LOGIN_REQ_GA", 8}, {"SIB_LOGIN_EXT_REQ", 15}, {"SIB_ADDRESS_SERVICE_REQ", 1},
    {"SIB_ADDRSERVICERESULT", 2}, {"INT_SIB_HPP", 3}, {"SIB_ADDRESS_SERVICE_RES", 3}, {"GC_LOGIN_EXT_REQ", 5},
    {"GC_ADDRESS_SERVICE_REQ", 5}, {"GC_ADDRESS_SERVICE_RES", 5}, {"SIB_CHANGEPWDRESULT", 9},
    {"SIB_CHANGE_PWD_REQ", 4}, {"SIB_CHANGE_PWD_RES", 2}, {"GC_CHANGE_PWD_REQ", 5}, {"GC_CHANGE_PWD_RES", 5},
};
// Taken from the table, so it follows any edit to kOrder. The first test also pins it to the
// literal 141, which catches a row dropped from the table and the dictionary together.
constexpr size_t kClasses = sizeof(kOrder) / sizeof(kOrder[0]);

// Builds one dictionary for the whole suite and shares it through a static pointer. The tests only
// look things up and compare, so none may change the dictionary: a later test would see the
// change.
class GCDictionary : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sk_ = InitSkeletonhipx(); }
    // The shared pointer takes whatever the destroy call returns instead of keeping the old
    // address.
    static void TearDownTestSuite() { sk_ = _SKDestroySkeleton(sk_); }
    // Looks a class up by name, with 0 in the identifier argument. The name is the only usable
    // handle for the 31 classes whose identifier is 0; the opposite form, a null name with an
    // identifier, is used for the numbered ones.
    static ObjPtr Find(const char* name) { return SKFindObj(sk_, const_cast<char*>(name), 0); }
    static SkeletonPtr sk_;
};
SkeletonPtr GCDictionary::sk_ = nullptr;

// Walks the expected table and the built dictionary side by side, then checks totals gathered on
// the way. The totals are literals of their own, so a wrong row in kOrder cannot hide a matching
// error in the dictionary.
TEST_F(GCDictionary, HoldsEveryClassInBuildOrderWithItsFieldCount) {
    ASSERT_NE(sk_, nullptr);
    // Compared as four raw bytes in memory order, so the check does not depend on how the
    // signature member is typed.
    EXPECT_EQ(std::memcmp(&sk_->Signature, "SK01", 4), 0);
    ASSERT_EQ(kClasses, 141u);
    // Must stop the test on a mismatch: the loop below uses one index for both tables and would
    // run past the shorter one.
    ASSERT_EQ(sk_->NumObjs, kClasses);
    int enums = 0, structs = 0, zero = 0;
    unsigned long fields = 0;
    for (size_t p = 0; p < kClasses; p++) {
        ObjPtr o = sk_->Obj[p];
        ASSERT_NE(o, nullptr);
        EXPECT_STREQ(o->ObjName, kOrder[p].name) << p;
        EXPECT_EQ(o->NumFields, kOrder[p].fields) << o->ObjName;
        EXPECT_NE(o->Field, nullptr);
        EXPECT_EQ(o->UAccess, 0u);
        // Compares pointers, not contents. A name that occurred twice would give back one object
        // for both positions and fail here at one of them.
        EXPECT_EQ(Find(kOrder[p].name), o);
        (o->Type == EnumType ? enums : structs)++;
        // The counter above puts everything that is not an enumeration under structs, so this line
        // is what proves that no third kind of class slipped in.
        EXPECT_TRUE(o->Type == EnumType || o->Type == StructType);
        if (o->TypeID == 0) zero++;
        fields += o->NumFields;
    }
    EXPECT_EQ(enums, 27);
    EXPECT_EQ(structs, 114);
    // The 27 enumerations all have identifier 0, as the last test checks, which leaves 4
    // structures without one. The other 110 of the 141 classes fill the identifiers 90 to 199.
    EXPECT_EQ(zero, 31);
    // Enumeration rows count as fields here. The last test finds 146 of them, so the structures
    // hold the remaining 565.
    EXPECT_EQ(fields, 711u);
}

// Checks the identifier table ST, which is sorted by TypeID and points back into Obj through
// Position. The zeros come first, then every number from 90 to 199 without a gap.
TEST_F(GCDictionary, IdentifierTableIsSortedZerosThenNinetyToOneNinetyNine) {
    // A set, so that a position listed twice shows up as a size below 31. Rows with equal
    // identifiers cannot be told apart by TypeID alone.
    std::set<long> zeroPositions;
    for (long r = 0; r < 31; r++) {
        EXPECT_EQ(sk_->ST[r].TypeID, 0) << r;
        zeroPositions.insert(sk_->ST[r].Position);
        EXPECT_EQ(sk_->Obj[sk_->ST[r].Position]->TypeID, 0);
    }
    EXPECT_EQ(zeroPositions.size(), 31u);
    for (long r = 31; r < 141; r++) {
        // The expected number follows from the row: row 31 gives 90 + 0 = 90, and the last row,
        // 140, gives 90 + 109 = 199.
        EXPECT_EQ(sk_->ST[r].TypeID, 90 + (r - 31)) << r;
        ObjPtr o = sk_->Obj[sk_->ST[r].Position];
        EXPECT_EQ(o->TypeID, sk_->ST[r].TypeID);
        // With a null name the lookup goes by identifier. It has to return the same object that
        // the table row points to, so both ways into the dictionary agree.
        EXPECT_EQ(SKFindObj(sk_, nullptr, o->TypeID), o);
    }
    // A few identifiers by name, as the message tables give them.
    const std::pair<const char*, long> ids[] = {{"SIB_LOGIN_EXT_REQ", 90}, {"SIB_EXT_MASKED_CLASS_ACTION", 92},
                                                {"GC_EXT_CLASS_TRANS_REQ", 97}, {"SIB_LOGIN_REQ", 100},
                                                {"SIB_CLASS_TRANS_RES", 113}, {"SIB_QUERY_ROWS_RES", 148},
                                                {"GC_CLASS_TRANS_RES", 163}, {"GC_CHANGE_PWD_REQ", 199}};
    for (const auto& [name, id] : ids) EXPECT_EQ(Find(name)->TypeID, id) << name;
    // The header's constants are compiled into callers, so they must match the numbers the
    // dictionary holds at run time; SIB_LOGIN_REQ is 100 in the list above too.
    EXPECT_EQ(SIB_LOGIN_REQ_ID, 100);
    EXPECT_EQ(GC_CHANGE_PWD_RES_ID, 99);
}

// Element size and alignment of a primitive type name, on this build.
std::pair<unsigned long, unsigned long> Primitive(const std::string& t) {
    // The four long-based types take their size from the compiler, so the expected layout follows
    // the build: 8 bytes where long has 8, 4 where it has 4. The others are fixed.
    static const std::map<std::string, std::pair<unsigned long, unsigned long>> kSizes = {
        {"INT", {4, 4}},       {"SHORT", {2, 2}},    {"USHORT", {2, 2}},
        {"BYTE", {1, 1}},      {"CHAR", {1, 1}},     {"STRING", {1, 1}},
        {"LONG", {sizeof(long), alignof(long)}},     {"ULONG", {sizeof(long), alignof(long)}},
        {"LDATE", {sizeof(long), alignof(long)}},    {"LTIME", {sizeof(long), alignof(long)}}};
    // at() throws for a type name that is not in the map, so a primitive added to the dictionary
    // fails the test instead of being laid out with size zero.
    return kSizes.at(t);
}

// Size and alignment of a class by the layout rule: members in order, each at the next multiple
// of its alignment, the size rounded up to the largest alignment.
std::pair<unsigned long, unsigned long> RuleLayout(SkeletonPtr sk, ObjPtr o, std::vector<unsigned long>* offsets) {
    // An enumeration is one 4-byte value however many rows it has. Its rows sit in Field like
    // members, so without this early return a type with 7 rows would come out as 28 bytes.
    if (o->Type == EnumType) return {4, 4};
    // Starting at alignment 1 keeps the final division valid and leaves a structure made only of
    // bytes without padding.
    unsigned long end = 0, align = 1;
    for (unsigned long i = 0; i < o->NumFields; i++) {
        const FieldDesc& f = o->Field[i];
        // A nested class is measured by recursion. It gets a null offsets pointer because the
        // caller wants the outer members only; passing the vector on would mix inner offsets into
        // the list and break its one-entry-per-field order.
        std::pair<unsigned long, unsigned long> elem =
            f.Derived ? RuleLayout(sk, SKFindObj(sk, f.FieldType, 0), nullptr) : Primitive(f.FieldType);
        // Rounds up with integer division. With end 6 and alignment 4, (6 + 3) / 4 * 4 gives 8; an
        // end of 8 stays 8, since (8 + 3) / 4 is still 2.
        const unsigned long at = (end + elem.second - 1) / elem.second * elem.second;
        if (offsets != nullptr) offsets->push_back(at);
        // Only the first element of an array needs aligning. An element's size is already a
        // multiple of its alignment, so the rest follow without gaps.
        end = at + elem.first * f.NumElems;
        align = std::max(align, elem.second);
    }
    // Adds the padding at the end. With an 8-byte long, an INT, a LONG and a BYTE take offsets 0,
    // 8 and 16, end at 17, and round up to 24.
    return {(end + align - 1) / align * align, align};
}

// Recomputes every structure with RuleLayout and compares the stored size, offsets and lengths
// with it. The figures depend on the build only through Primitive, so the same test holds for both
// widths of long.
TEST_F(GCDictionary, EveryStructureFollowsTheLayoutRule) {
    for (unsigned long p = 0; p < sk_->NumObjs; p++) {
        ObjPtr o = sk_->Obj[p];
        // Enumerations store rows at offset 0, not consecutive members, so the rule does not
        // apply; the last test checks their figures.
        if (o->Type != StructType) continue;
        std::vector<unsigned long> offsets;
        EXPECT_EQ(o->ObjSize, RuleLayout(sk_, o, &offsets).first) << o->ObjName;
        for (unsigned long i = 0; i < o->NumFields; i++) {
            const FieldDesc& f = o->Field[i];
            // The index is valid for both lists because RuleLayout pushes exactly one offset for
            // each field, in field order.
            EXPECT_EQ(f.Offset, offsets[i]) << o->ObjName << "." << f.FieldName;
            // Takes the nested class's stored ObjSize rather than computing it again; that class
            // is compared with the rule in its own turn of the outer loop.
            const unsigned long elem =
                f.Derived ? SKFindObj(sk_, f.FieldType, 0)->ObjSize : Primitive(f.FieldType).first;
            EXPECT_EQ(f.Len, elem * f.NumElems) << o->ObjName << "." << f.FieldName;
            if (f.Derived) {
                // A derived field has no primitive code, so its type is known by name only and
                // that name must lead to a class in this same dictionary.
                EXPECT_EQ(f.PType, TypeNONE);
                EXPECT_NE(SKFindObj(sk_, f.FieldType, 0), nullptr) << f.FieldType;
            } else {
                // A primitive field states its type twice, as a code and as text. The code indexes
                // AS, and both must name the same type.
                EXPECT_STREQ(AS[f.PType].typeName, f.FieldType);
            }
        }
    }
}

// Ties the compiled record types to the dictionary, so that offsets taken from the dictionary land
// on the right members of a record the caller filled through the header.
TEST_F(GCDictionary, RecordTypesMatchTheDictionary) {
    struct Case {
        const char* name;
        size_t size;
        // A literal beside the compiler's size: if the header and the dictionary were wrong in the
        // same way, they would still agree with each other but not with this figure.
        size_t onLinux;  // from the message tables, for the 64-bit Linux build
    };
    const Case cases[] = {
        {"SIB_LOGIN_REQ", sizeof(SIB_LOGIN_REQRec), 120},
        {"GC_LOGIN_REQ", sizeof(GC_LOGIN_REQRec), 144},
        {"GC_EXT_CLASS_TRANS_REQ", sizeof(GC_EXT_CLASS_TRANS_REQRec), 120},
        {"GC_CLASS_TRANS_RES", sizeof(GC_CLASS_TRANS_RESRec), 136},
        {"GC_EXT_SUBSCRIBE_START_REQ", sizeof(GC_EXT_SUBSCRIBE_START_REQRec), 408},
        {"GC_FILTER_SET_REQ", sizeof(GC_FILTER_SET_REQRec), 6200},
        {"GC_SOCKET", sizeof(GC_SOCKETRec), 88},
        {"GC_CHANNEL", sizeof(GC_CHANNELRec), 24},
        {"GC_USER_DESC", sizeof(GC_USER_DESCRec), 248},
        {"SIB_ADDRESS_SERVICE_RES", sizeof(SIB_ADDRESS_SERVICE_RESRec), 656},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Find(c.name)->ObjSize, c.size) << c.name;
        // The literals hold only where long has 8 bytes. Elsewhere just the comparison of
        // dictionary and compiler remains.
        if (sizeof(long) == 8) {
            EXPECT_EQ(c.size, c.onLinux) << c.name;
        }
    }
    // Member offsets of the record types are the dictionary's.
    ObjPtr req = Find("SIB_LOGIN_REQ");
    // Field indexes count from 0, so 5 and 7 are the sixth and the last of the record's 8 fields.
    EXPECT_EQ(req->Field[5].Offset, offsetof(SIB_LOGIN_REQRec, UserName));
    EXPECT_EQ(req->Field[7].Offset, offsetof(SIB_LOGIN_REQRec, ReqID));
    ObjPtr env = Find("GC_FILTER_SET_REQ");
    // Field 4 follows the four header fields. With 8-byte longs they take 8 + 8 + 4 + 4 = 24
    // bytes, which is also the difference between GC_LOGIN_REQ at 144 and SIB_LOGIN_REQ at 120.
    EXPECT_EQ(env->Field[4].Offset, offsetof(GC_FILTER_SET_REQRec, SIB));
    EXPECT_EQ(env->Field[4].Len, sizeof(SIB_FILTER_SET_REQRec));
    // The operand of sizeof is not evaluated, so no record is created here.
    EXPECT_EQ(sizeof(GC_FILTER_SET_REQRec{}.SIB.FilterVal), 6144u);
    // RuleLayout counts every enumeration as 4 bytes; a compiler that chose another width would
    // move the members behind it.
    EXPECT_EQ(sizeof(SIB_LOGINUSERTYPEEnum), 4u);
    EXPECT_EQ(EESIB_LOGINUSERTYPE, -99999);
    EXPECT_EQ(SIB_LoginMASTER_SLAVE, 6);
    EXPECT_EQ(SIB_FilterSetSYNTAXERRO, 1);
}

// Goes through the envelope table and checks each pair three ways: by name, by the shape of the
// envelope, and through the two lookup functions in both directions.
TEST_F(GCDictionary, EveryEnvelopeIsTheHeaderAndItsRecord) {
    const char* header[] = {"SocketID", "ChannelID", "SType", "Flow", "SIB"};
    const char* types[] = {"ULONG", "ULONG", "GC_SERVICETYPE", "GC_FLOWTYPE"};
    ASSERT_EQ(qvdict_hipx::kNumEnvelopes, 47u);
    std::set<long> records;
    for (size_t i = 0; i < qvdict_hipx::kNumEnvelopes; i++) {
        const qvdict::EnvelopePair& e = qvdict_hipx::kEnvelopes[i];
        ObjPtr env = SKFindObj(sk_, nullptr, e.envelope);
        ObjPtr rec = SKFindObj(sk_, nullptr, e.record);
        ASSERT_NE(env, nullptr);
        ASSERT_NE(rec, nullptr);
        // Cuts the prefixes "GC" and "SIB" and compares what is left: GC_LOGIN_REQ and
        // SIB_LOGIN_REQ both become _LOGIN_REQ.
        EXPECT_EQ(std::string(env->ObjName).substr(2), std::string(rec->ObjName).substr(3)) << env->ObjName;
        ASSERT_EQ(env->NumFields, 5u);
        for (int k = 0; k < 5; k++) EXPECT_STREQ(env->Field[k].FieldName, header[k]);
        // Stops at four because the fifth type differs from envelope to envelope; the next check
        // compares it with the record's own name.
        for (int k = 0; k < 4; k++) EXPECT_STREQ(env->Field[k].FieldType, types[k]);
        EXPECT_STREQ(env->Field[4].FieldType, rec->ObjName);
        EXPECT_EQ(env->Field[4].Len, rec->ObjSize);
        EXPECT_EQ(hipx::RecordOfEnvelope(e.envelope), e.record);
        EXPECT_EQ(hipx::EnvelopeOfRecord(e.record), e.envelope);
        records.insert(e.record);
    }
    // No record belongs to two envelopes, otherwise EnvelopeOfRecord could not have a single
    // answer.
    EXPECT_EQ(records.size(), 47u);
    // The wire messages without an envelope.
    for (long id : {92L, 142L, 143L, 144L, 145L, 146L}) EXPECT_EQ(hipx::EnvelopeOfRecord(id), 0) << id;
    // 0 means that there is no partner. It cannot be mistaken for one, as the numbered classes
    // start at 90.
    EXPECT_EQ(hipx::RecordOfEnvelope(155), 0);
    EXPECT_EQ(hipx::EnvelopeOfRecord(100), 157);
    EXPECT_EQ(hipx::RecordOfEnvelope(97), 98);
    EXPECT_EQ(hipx::RecordOfEnvelope(99), 118);
}

TEST_F(GCDictionary, AcceptedSetIsTheThirtySixClasses) {
    std::set<long> expected = {93, 94, 97, 133, 134, 150, 151, 152, 154, 155, 156, 157, 159, 162, 165, 171, 172, 173,
                               174, 176, 178, 179, 182, 184, 186, 188};
    // Adds the ten identifiers from 190 to 199 to the 26 listed above, which makes the 36 checked
    // next.
    for (long id = 190; id <= 199; id++) expected.insert(id);
    ASSERT_EQ(expected.size(), 36u);
    // Runs past both ends of the identifiers in use, 90 to 199, so a class accepted by mistake
    // fails as surely as one that is missing.
    for (long id = 0; id <= 260; id++) EXPECT_EQ(hipx::IsAcceptedClass(id), expected.count(id) == 1) << id;
}

TEST_F(GCDictionary, UserKeyOrdersByClientThenUser) {
    ObjPtr o = Find("GC_USER_DESC");
    ASSERT_EQ(o->NumKeys, 1u);
    KeyPtr k = SKGetKeyByID(o, 1);
    ASSERT_NE(k, nullptr);
    EXPECT_STREQ(k->KeyName, "GC_USER_DESCKey");
    EXPECT_EQ(k->Type, 1u);
    ASSERT_EQ(k->NumSegs, 2u);
    EXPECT_EQ(k->Segs[0].Type, 0x60000u);
    EXPECT_EQ(k->Segs[0].Offset, offsetof(GC_USER_DESCRec, CID));
    EXPECT_EQ(k->Segs[1].Type, 0x60000u);
    EXPECT_EQ(k->Segs[1].Offset, offsetof(GC_USER_DESCRec, UserID));
    EXPECT_EQ(k->Segs[0].Len, sizeof(unsigned long));
    // The key size is the sum of its two segments, with nothing between them: 16 bytes where long
    // has 8.
    EXPECT_EQ(k->KeySize, 2 * sizeof(unsigned long));
    for (unsigned long p = 0; p < sk_->NumObjs; p++)
        if (sk_->Obj[p] != o) {
            EXPECT_EQ(sk_->Obj[p]->NumKeys, 0u) << sk_->Obj[p]->ObjName;
        }

    GC_USER_DESCRec a{}, b{};
    // The two fields pull in opposite directions: a has the smaller CID but the larger UserID. The
    // negative result shows that CID decides first; once the CIDs are equal, 9 against 1 turns the
    // sign.
    a.CID = 1, a.UserID = 9, b.CID = 2, b.UserID = 1;
    EXPECT_LT(SKCmpRecRec(o, k, &a, &b), 0);
    b.CID = 1;
    EXPECT_GT(SKCmpRecRec(o, k, &a, &b), 0);
    b.UserID = 9;
    EXPECT_EQ(SKCmpRecRec(o, k, &a, &b), 0);
}

// Checks value to text, text to value, and then the shape of all enumeration rows. The texts must
// match to the letter, spelling included, since a search by text depends on it.
TEST_F(GCDictionary, EnumerationTexts) {
    struct Case {
        const char* enumName;
        int value;
        const char* text;  // "" when the value has no row
    };
    // Covers both edges of a type: SIB_DESC_PRIMITIVE has 21 rows, so 20 is its last value and 21
    // has none. Note that in SIB_FLAG yes is 0 and no is 1.
    const Case cases[] = {
        {"SIB_DESC_DERIVED", 0, "None"},       {"SIB_DESC_DERIVED", 3, "Union"},
        {"SIB_DESC_DERIVED", 4, ""},           {"SIB_DESC_PRIMITIVE", 0, "NONE"},
        {"SIB_DESC_PRIMITIVE", 12, "STRING"},  {"SIB_DESC_PRIMITIVE", 20, "DTIME"},
        {"SIB_DESC_PRIMITIVE", 21, ""},        {"SIB_DESC_KEYTYPE", 0, "Duplicate"},
        {"SIB_DESC_KEYTYPE", 1, "Unique"},     {"SIB_CHANGEPWDRESULT", 0, "All rigth"},
        {"SIB_CHANGEPWDRESULT", 1, "Action not permitted"},
        {"SIB_CHANGEPWDRESULT", 4, "Action not permitted"},
        {"SIB_CHANGEPWDRESULT", 8, "New password too much easy"},
        {"SIB_FILTERSETRESULT", 1, "SIB_FilterSetSYNTAXERRO"},
        {"SIB_LOGINRESULT", 21, "SIB_LoginResetTokenFailed"},
        {"SIB_FLAG", 0, "SIB_Yes"},            {"SIB_FLAG", 1, "SIB_No"},
        {"GC_SERVICETYPE", 6, "GC_SSPTCP"},    {"GC_SERVICETYPE", 7, ""},
        {"GC_SERVICETYPE", -99999, ""},        {"SIB_LOGINUSERTYPE", -1, ""},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(SKEnum2Str(sk_, const_cast<char*>(c.enumName), c.value), c.text) << c.enumName << " " << c.value;

    // "Action not permitted" is the text of both 1 and 4 in SIB_CHANGEPWDRESULT, and the search
    // must return the lower one. Such a text does not survive the way there and back from 4.
    const std::pair<const char*, int> back[] = {{"Action not permitted", 1}, {"All rigth", 0}, {"Unique", 1},
                                                {"DTIME", 20}, {"Union", 3}};
    for (const auto& [text, value] : back) {
        // Starts at a value no entry expects, so a call that reports success without storing a
        // result is noticed.
        int v = -1;
        // Picks the enumeration that holds the text. The last branch takes whatever is left, now
        // only "Union", so a new entry from another enumeration needs a branch of its own.
        ObjPtr e = Find(std::string(text) == "Action not permitted" || std::string(text) == "All rigth"
                            ? "SIB_CHANGEPWDRESULT"
                        : std::string(text) == "Unique" ? "SIB_DESC_KEYTYPE"
                        : std::string(text) == "DTIME"  ? "SIB_DESC_PRIMITIVE"
                                                        : "SIB_DESC_DERIVED");
        EXPECT_EQ(SKEnumString2Value(const_cast<char*>(text), e, &v), 0) << text;
        EXPECT_EQ(v, value) << text;
    }
    int v = 0;
    // A row with a text of its own is found by that text only, not by the name of its constant.
    EXPECT_NE(SKEnumString2Value(const_cast<char*>("SIB_ChangePwdOK"), Find("SIB_CHANGEPWDRESULT"), &v), 0);

    // Every enumeration: rows are INT fields at offset 0, and the row count is what the type says.
    int rows = 0;
    for (unsigned long p = 0; p < sk_->NumObjs; p++) {
        ObjPtr o = sk_->Obj[p];
        if (o->Type != EnumType) continue;
        EXPECT_EQ(o->ObjSize, 4u);
        EXPECT_EQ(o->TypeID, 0);
        for (unsigned long i = 0; i < o->NumFields; i++) {
            EXPECT_STREQ(o->Field[i].FieldType, "INT");
            EXPECT_EQ(o->Field[i].PType, TypeINT);
            // Rows are alternatives for one value, not members side by side, hence offset 0 for
            // each of them.
            EXPECT_EQ(o->Field[i].Offset, 0u);
            EXPECT_EQ(o->Field[i].Len, 4u);
            EXPECT_EQ(o->Field[i].NumElems, 1u);
            rows++;
        }
    }
    EXPECT_EQ(rows, 146);
}

}  // namespace

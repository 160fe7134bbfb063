// The class-action records read by their fixed layout: the same record, length and refusal as the
// generic decoder for random words, every truncation and trailing bytes, in all three forms; and
// the generic decoder again for a dictionary that lays the records out otherwise.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "GCInternal.h"
#include "SKCodec.h"
#include "SKParse.h"
#include "hipx.h"

namespace {

struct Outcome {
    bool accepted = false;
    long length = 0;
    std::string record;  // the class's bytes, when accepted
};

constexpr long kForms[] = {SIB_CLASS_ACTION_ID, SIB_EXT_CLASS_ACTION_ID, SIB_EXT_MASKED_CLASS_ACTION_ID};

long WireBytes(long classID) { return classID == SIB_CLASS_ACTION_ID ? 20 : 28; }

// As the demultiplexer decodes a record generically: the class's bytes cleared, then decoded.
Outcome Generic(SkeletonPtr sk, ObjPtr cls, long classID, const std::vector<unsigned char>& wire, long len) {
    std::vector<char> area(hipx::kAreaSize, 0x55);
    std::memset(area.data(), 0, cls->ObjSize);
    long type = classID;
    long out = hipx::kAreaSize;
    const int rc = SKNetBuff2Msg(sk, nullptr, &type, const_cast<unsigned char*>(wire.data()), len, area.data(), &out);
    Outcome o;
    o.accepted = rc == 0 && out <= len;
    if (o.accepted) {
        o.length = out;
        o.record.assign(area.data(), cls->ObjSize);
    }
    return o;
}

// The fixed-layout reader into an area full of other bytes: it must write every byte of the record.
int Fast(SkeletonPtr sk, ObjPtr cls, long classID, const std::vector<unsigned char>& wire, long len, Outcome* o) {
    std::vector<char> area(hipx::kAreaSize, 0x55);
    long out = hipx::kAreaSize;
    const int rc = hipx::ReadActionHeader(sk, cls, classID, wire.data(), len, area.data(), &out);
    o->accepted = rc == 0 && out <= len;
    if (o->accepted) {
        o->length = out;
        o->record.assign(area.data(), cls->ObjSize);
    }
    return rc;
}

void ExpectSame(SkeletonPtr sk, long classID, const std::vector<unsigned char>& wire, long len) {
    ObjPtr cls = SKFindObj(sk, nullptr, classID);
    ASSERT_NE(cls, nullptr);
    Outcome fast;
    ASSERT_NE(Fast(sk, cls, classID, wire, len, &fast), hipx::kHeaderNotFixed) << "class " << classID;
    const Outcome generic = Generic(sk, cls, classID, wire, len);
    ASSERT_EQ(fast.accepted, generic.accepted) << "class " << classID << " length " << len;
    EXPECT_EQ(fast.length, generic.length);
    EXPECT_EQ(fast.record, generic.record) << "class " << classID << " length " << len;
}

class GCActionHeader : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sk_ = InitSkeletonhipx(); }
    static void TearDownTestSuite() { sk_ = _SKDestroySkeleton(sk_); }
    static SkeletonPtr sk_;
};
SkeletonPtr GCActionHeader::sk_ = nullptr;

// Words that find sign extension, byte order and value limits, mixed with random ones.
TEST_F(GCActionHeader, RandomRecordsAndEveryTruncationReadAsTheGenericDecoderReadsThem) {
    std::mt19937 rng(59);
    const uint32_t edges[] = {0, 1, 3, 4, 0x7F, 0x80, 0xFF, 0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFE, 0xFFFFFFFF};
    for (long classID : kForms) {
        SCOPED_TRACE(classID);
        const long n = WireBytes(classID);
        for (int round = 0; round < 300; ++round) {
            std::vector<unsigned char> wire(static_cast<size_t>(n + 12));
            for (size_t w = 0; w + 4 <= wire.size(); w += 4) {
                const uint32_t v = rng() % 3 == 0 ? edges[rng() % std::size(edges)] : static_cast<uint32_t>(rng());
                wire[w] = static_cast<unsigned char>(v >> 24);
                wire[w + 1] = static_cast<unsigned char>(v >> 16);
                wire[w + 2] = static_cast<unsigned char>(v >> 8);
                wire[w + 3] = static_cast<unsigned char>(v);
            }
            // Every length from nothing to the record with an object after it.
            for (long len = 0; len <= static_cast<long>(wire.size()); ++len) {
                ExpectSame(sk_, classID, wire, len);
                if (HasFatalFailure()) return;
            }
        }
    }
}

TEST_F(GCActionHeader, TheRecordIsReadWholeAndAShortOneIsRefused) {
    const std::vector<unsigned char> wire = {0, 0, 0, 124, 0, 0, 0, 1, 0, 0, 0, 2, 0x80, 0, 0, 9,
                                             0, 0, 0, 5, 0, 0, 0, 3, 0x80, 0, 0, 7, 0xAB};
    ObjPtr cls = SKFindObj(sk_, nullptr, SIB_EXT_CLASS_ACTION_ID);
    ASSERT_NE(cls, nullptr);
    Outcome o;
    ASSERT_EQ(Fast(sk_, cls, SIB_EXT_CLASS_ACTION_ID, wire, static_cast<long>(wire.size()), &o), 0);
    EXPECT_EQ(o.length, 28);
    SIB_EXT_CLASS_ACTIONRec r{};
    std::memcpy(&r, o.record.data(), sizeof r);
    EXPECT_EQ(r.ClassID, 124u);
    EXPECT_EQ(r.KeyID, 1u);
    EXPECT_EQ(hipx::ReceivedEnum(r.CA), 2);
    EXPECT_EQ(r.TS.DateTime, 0x80000009u);
    EXPECT_EQ(r.TS.Prog, 5u);
    EXPECT_EQ(r.ClassVER, 3u);
    EXPECT_EQ(r.SubscribeKey, 0x80000007u);
    EXPECT_EQ(Fast(sk_, cls, SIB_EXT_CLASS_ACTION_ID, wire, 27, &o), -1);
    EXPECT_FALSE(o.accepted);
}

TEST_F(GCActionHeader, OtherClassesAreLeftToTheGenericDecoder) {
    const std::vector<unsigned char> wire(64, 0);
    for (long classID : {SIB_CLASS_ACTION_ACK_ID, SIB_CLASS_IDLE_ID, SIB_EXT_SUBSCRIBE_START_RES_ID}) {
        ObjPtr cls = SKFindObj(sk_, nullptr, classID);
        ASSERT_NE(cls, nullptr);
        Outcome o;
        EXPECT_EQ(Fast(sk_, cls, classID, wire, 64, &o), hipx::kHeaderNotFixed) << classID;
    }
}

// The three records as a dictionary text lays them out; a layout with a field more, a narrower or
// another kind of field in one form leaves that form to the generic decoder, the others keep the
// reader.
std::string Dictionary(const char* plainKeyType, const char* extraField, const char* maskedCAType) {
    return std::string(R"(
ENUM SIB_CLASSACTION
  SIB_EActionADD
  SIB_EActionDEL
  SIB_EActionRWT
  SIB_EActionKIL
ENDENUM
STRUCT SIB_TIMESTAMP 0
  ULONG DateTime
  ULONG Prog
ENDSTRUCT
STRUCT SIB_CLASS_ACTION 104
  ULONG ClassID
  )") + plainKeyType + R"( KeyID
  SIB_CLASSACTION CA
  SIB_TIMESTAMP TS
ENDSTRUCT
STRUCT SIB_EXT_CLASS_ACTION 124
  ULONG ClassID
  ULONG KeyID
  SIB_CLASSACTION CA
  SIB_TIMESTAMP TS
  ULONG ClassVER
  ULONG SubscribeKey
)" + extraField + R"(ENDSTRUCT
STRUCT SIB_EXT_MASKED_CLASS_ACTION 92
  ULONG ClassID
  ULONG KeyID
  )" + maskedCAType + R"( CA
  SIB_TIMESTAMP TS
  ULONG ClassVER
  ULONG SubscribeKey
ENDSTRUCT
)";
}

TEST(GCActionHeaderLayout, ADictionaryThatLaysTheRecordsOutOtherwiseIsDecodedGenerically) {
    const struct {
        const char* name;
        const char* plainKeyType;
        const char* extraField;
        const char* maskedCAType;
        bool fixed[3];  // 104, 124, 92
    } cases[] = {
        {"the gateway's layout", "ULONG", "", "SIB_CLASSACTION", {true, true, true}},
        {"a narrower key in 104", "UINT", "", "SIB_CLASSACTION", {false, true, true}},
        {"a field more in 124", "ULONG", "  ULONG Extra\n", "SIB_CLASSACTION", {true, false, true}},
        {"a plain word for the action in 92", "ULONG", "", "ULONG", {true, true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = Dictionary(c.plainKeyType, c.extraField, c.maskedCAType);
        ParseErrorRec err{};
        SkeletonPtr sk = SKParseD(text.data(), 1, nullptr, nullptr, &err);
        ASSERT_NE(sk, nullptr) << err.error;
        for (size_t i = 0; i < 3; ++i) {
            const long classID = kForms[i];
            ObjPtr cls = SKFindObj(sk, nullptr, classID);
            ASSERT_NE(cls, nullptr);
            std::vector<unsigned char> wire(64);
            for (size_t b = 0; b < wire.size(); ++b) wire[b] = static_cast<unsigned char>(0x80 + b * 7);
            Outcome o;
            const int rc = Fast(sk, cls, classID, wire, 64, &o);
            EXPECT_EQ(rc != hipx::kHeaderNotFixed, c.fixed[i]) << classID;
            // Read by the reader or not, the demultiplexer's result is the generic decoder's.
            if (rc != hipx::kHeaderNotFixed) ExpectSame(sk, classID, wire, 64);
        }
        sk = _SKDestroySkeleton(sk);
    }
}

}  // namespace

// The gateway records on the wire through the dictionary codec: encoded sizes, a golden
// encoding written by hand, and the round trip of every record with distinct values per field.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "SKCodec.h"
#include "hipx.h"

namespace {

// One skeleton serves the whole suite: it is built before the first test and released after the
// last, so the tests share sk_ and treat it as read-only.
class GCWire : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sk_ = InitSkeletonhipx(); }
    static void TearDownTestSuite() { sk_ = _SKDestroySkeleton(sk_); }

    // Encodes the record of class id at rec (no class identifier first); -1 on failure.
    static long Encode(long id, void* rec, std::vector<unsigned char>& out) {
        out.assign(16384, 0);
        // len goes in as the capacity of the buffer and comes back as the number of bytes written,
        // which is why out is trimmed to it afterwards. The largest size expected below is 6160,
        // well within 16384.
        long len = static_cast<long>(out.size());
        if (SKxMsg2NetBuff(sk_, nullptr, id, rec, out.data(), &len, 0) != 0) return -1;
        out.resize(static_cast<size_t>(len));
        return len;
    }
    static SkeletonPtr sk_;
};
SkeletonPtr GCWire::sk_ = nullptr;

TEST_F(GCWire, EncodedSizesWithEmptyStrings) {
    struct Case {
        const char* name;
        long bytes;
    };
    // The sizes hold for zeroed records, where a string costs just its four-byte length.
    // SIB_LOGIN_REQ, for instance, is six plain words and two empty strings: 6 * 4 + 2 * 4 = 32.
    const Case cases[] = {
        {"SIB_CLASS_TRANS_REQ", 32},     {"SIB_EXT_CLASS_TRANS_REQ", 48},    {"SIB_CLASS_TRANS_RES", 56},
        {"SIB_SUBSCRIBE_REQ", 312},      {"SIB_EXT_SUBSCRIBE_START_REQ", 340}, {"SIB_FILTER_SET_REQ", 6160},
        {"SIB_LOGIN_REQ", 32},           {"SIB_LOGIN_EXT_REQ", 60},          {"SIB_CLASS_ACTION", 20},
        {"SIB_CLASS_ACTION_ACK", 12},    {"SIB_CLASS_IDLE", 4},              {"SIB_EXT_CLASS_IDLE", 12},
        {"SIB_EXT_CLASS_ACTION", 28},    {"SIB_EXT_MASKED_CLASS_ACTION", 28}, {"SIB_TRANS_STATUS_REQ", 32},
        {"SIB_QUERY_ROW", 12},           {"SIB_QUERY_ROW_EXT", 24},          {"SIB_QUERY_EOQ", 4},
        {"SIB_ADDRESS_SERVICE_RES", 248},
    };
    for (const Case& c : cases) {
        // An id of 0 goes with a lookup by name; EveryRecordRoundTrips looks up the other way,
        // with a null name and an id.
        ObjPtr o = SKFindObj(sk_, const_cast<char*>(c.name), 0);
        ASSERT_NE(o, nullptr) << c.name;
        std::vector<unsigned char> rec(o->ObjSize, 0), out;
        EXPECT_EQ(Encode(o->TypeID, rec.data(), out), c.bytes) << c.name;
    }
}

// The sub-records travel as their fields; they are classes without identifier, so they are
// encoded here as members of the records that carry them.
TEST_F(GCWire, SubRecordsTravelAsTheirFields) {
    GC_CLASS_ACTION_TIDRec r{};
    std::vector<unsigned char> out;
    // SIB_TRANSID (five words) then SIB_CLASS_ACTION (20 bytes).
    EXPECT_EQ(Encode(GC_CLASS_ACTION_TID_ID, &r, out), 20 + 20);
    SIB_CLASS_ACTION_ACKRec ack{};
    EXPECT_EQ(Encode(SIB_CLASS_ACTION_ACK_ID, &ack, out), 4 + 8);  // ClassID, then the two-word time stamp
}

TEST_F(GCWire, LoginRequestGolden) {
    SIB_LOGIN_REQRec r{};
    r.Revision = 2;
    std::strcpy(r.UserName, "abc");
    std::strcpy(r.Password, "xy");
    // Words are big-endian. A string is its length without the terminator, then the text padded
    // with zeros to a multiple of four, so "abc" and "xy" take 8 bytes apiece and the record 20 +
    // 8 + 8 + 4 = 40.
    const unsigned char want[] = {
        0, 0, 0, 2,                          // Revision
        0, 0, 0, 0,                          // SoftwareRevision
        0, 0, 0, 0,                          // UserType
        0, 0, 0, 0,                          // CID
        0, 0, 0, 0,                          // Signature
        0, 0, 0, 3, 'a', 'b', 'c', 0,        // UserName
        0, 0, 0, 2, 'x', 'y', 0, 0,          // Password
        0, 0, 0, 0,                          // ReqID
    };
    std::vector<unsigned char> out;
    ASSERT_EQ(Encode(SIB_LOGIN_REQ_ID, &r, out), static_cast<long>(sizeof want));
    EXPECT_EQ(std::memcmp(out.data(), want, sizeof want), 0);

    // With the class identifier first, as the engine sends it.
    std::vector<unsigned char> framed(64, 0);
    // Again capacity in, length out: 64 leaves room for the 40 bytes of the record and the 4 of
    // the identifier.
    long len = static_cast<long>(framed.size());
    ASSERT_EQ(SKxMsg2NetBuff(sk_, nullptr, SIB_LOGIN_REQ_ID, &r, framed.data(), &len, 1), 0);
    EXPECT_EQ(len, static_cast<long>(sizeof want) + 4);
    const unsigned char id[] = {0, 0, 0, 100};
    EXPECT_EQ(std::memcmp(framed.data(), id, 4), 0);
    SIB_LOGIN_REQRec back{};
    // typeId starts at 0 because the class is read from the leading identifier. Where the bytes
    // carry no identifier, as in the later tests, the caller has to put the class id in typeId
    // first.
    long typeId = 0, lenDst = sizeof back;
    ASSERT_EQ(SKNetBuff2Msg(sk_, nullptr, &typeId, framed.data(), len, &back, &lenDst), 0);
    EXPECT_EQ(typeId, SIB_LOGIN_REQ_ID);
    EXPECT_EQ(back.Revision, 2u);
    EXPECT_STREQ(back.UserName, "abc");
    EXPECT_STREQ(back.Password, "xy");
}

// Fills every leaf of a record with a value of its own, within what the wire carries.
class Filler {
public:
    explicit Filler(SkeletonPtr sk) : sk_(sk) {}
    // Walks the dictionary's description of o and writes at the host offsets it gives, recursing
    // into nested records. next_ runs on through the recursion, so neighbouring fields get
    // different values and a swap of two of them shows up in the comparison.
    void Fill(ObjPtr o, unsigned char* at) {
        for (unsigned long i = 0; i < o->NumFields; i++) {
            const FieldDesc& f = o->Field[i];
            unsigned char* p = at + f.Offset;
            if (f.Derived) {
                ObjPtr sub = SKFindObj(sk_, f.FieldType, 0);
                const unsigned long n = f.NumElems;
                for (unsigned long e = 0; e < n; e++) {
                    // Enums are derived types too, but are stored as a four-byte int. The
                    // remainder keeps the value below the number of entries: with 3 entries and
                    // next_ at 4 it is 1.
                    if (sub->Type == EnumType) {
                        const int v = static_cast<int>(next_++ % sub->NumFields);
                        std::memcpy(p + 4 * e, &v, 4);
                    } else {
                        Fill(sub, p + e * sub->ObjSize);
                    }
                }
                continue;
            }
            switch (f.PType) {
                case TypeULONG: case TypeLDATE: case TypeLTIME:
                    for (unsigned long e = 0; e < f.NumElems; e++) {
                        // Values just under 2^32, the first being 0xFFFFFFEF, have the top bit of
                        // the wire word set. Where long has 64 bits, a decoder that sign-extended
                        // them would fail the comparison.
                        const unsigned long v = 0xFFFFFFF0UL - next_++;
                        std::memcpy(p + e * sizeof v, &v, sizeof v);
                    }
                    break;
                case TypeLONG:
                    for (unsigned long e = 0; e < f.NumElems; e++) {
                        // Negative, from -100001 downwards, so a 64-bit long comes back equal only
                        // if the wire word is sign-extended.
                        const long v = -100000L - static_cast<long>(next_++);
                        std::memcpy(p + e * sizeof v, &v, sizeof v);
                    }
                    break;
                case TypeINT: {
                    const int v = -7 - static_cast<int>(next_++);
                    std::memcpy(p, &v, sizeof v);
                    break;
                }
                case TypeSHORT: {
                    const short v = static_cast<short>(-300 - static_cast<int>(next_++));
                    std::memcpy(p, &v, sizeof v);
                    break;
                }
                case TypeUSHORT: {
                    // The cast wraps modulo 65536: with next_ at 5536 the sum is 65536 and v is 0.
                    // That does no harm, since any 16-bit value has to survive the trip.
                    const unsigned short v = static_cast<unsigned short>(60000 + next_++);
                    std::memcpy(p, &v, sizeof v);
                    break;
                }
                case TypeBYTE: case TypeCHAR:
                    // Setting the low bit keeps the bytes from being zero, at the price of pairs:
                    // 2 and 3 both give 3.
                    for (unsigned long e = 0; e < f.Len; e++) p[e] = static_cast<unsigned char>(next_++ | 1);
                    break;
                case TypeSTRING: {
                    // The longest text the field holds, so the bound is exercised too.
                    for (unsigned long e = 0; e + 1 < f.Len; e++) p[e] = static_cast<unsigned char>('A' + next_++ % 26);
                    // Len counts the terminator, so a field of Len 4 gets three letters and this
                    // zero. No bytes are left behind the terminator that the codec would not
                    // carry.
                    p[f.Len - 1] = 0;
                    break;
                }
                default:
                    // A type not handled above would stay zero and compare equal unnoticed, so it
                    // fails the test instead.
                    ADD_FAILURE() << "unexpected type in " << o->ObjName << "." << f.FieldName;
            }
        }
    }

private:
    SkeletonPtr sk_;
    unsigned long next_ = 1;
};

TEST_F(GCWire, EveryRecordRoundTrips) {
    int records = 0;
    // Shared by all the records, so the values keep running from one to the next.
    Filler filler(sk_);
    // The ids from 90 to 199 must be in the dictionary without a gap, which makes the 110 records
    // counted at the end. Adding or removing a class in this range means changing both.
    for (long id = 90; id <= 199; id++) {
        ObjPtr o = SKFindObj(sk_, nullptr, id);
        ASSERT_NE(o, nullptr) << id;
        // Both buffers start zeroed because memcmp below also compares the padding between fields,
        // which Fill does not write.
        std::vector<unsigned char> rec(o->ObjSize, 0), back(o->ObjSize, 0), out;
        filler.Fill(o, rec.data());
        const long len = Encode(id, rec.data(), out);
        ASSERT_GT(len, 0) << o->ObjName;
        long typeId = id, lenDst = static_cast<long>(back.size());
        ASSERT_EQ(SKNetBuff2Msg(sk_, nullptr, &typeId, out.data(), len, back.data(), &lenDst), 0) << o->ObjName;
        EXPECT_EQ(std::memcmp(rec.data(), back.data(), rec.size()), 0) << o->ObjName;
        records++;
    }
    EXPECT_EQ(records, 110);
}

TEST_F(GCWire, WideValuesAndSignedReason) {
    SIB_CLASS_TRANS_RESRec r{};
    r.ReasonCode = -42;
    // With a 64-bit long this is 2^32, one more than a wire word can hold. The 0xFFFFFFFF expected
    // below shows that the encoder limits it to the largest word; keeping the low 32 bits would
    // give 0.
    r.ClassID = sizeof(unsigned long) > 4 ? static_cast<unsigned long>(UINT_MAX) + 1 : UINT_MAX;
    // The second element is set rather than the first, so that an array decoded at the wrong
    // position is noticed.
    r.TID.UPD[1] = 7;
    std::vector<unsigned char> out;
    ASSERT_EQ(Encode(SIB_CLASS_TRANS_RES_ID, &r, out), 56);
    SIB_CLASS_TRANS_RESRec back{};
    long typeId = SIB_CLASS_TRANS_RES_ID, lenDst = sizeof back;
    ASSERT_EQ(SKNetBuff2Msg(sk_, nullptr, &typeId, out.data(), static_cast<long>(out.size()), &back, &lenDst), 0);
    EXPECT_EQ(back.ReasonCode, -42);
    EXPECT_EQ(back.ClassID, 0xFFFFFFFFUL);
    EXPECT_EQ(back.TID.UPD[1], 7u);
}

}  // namespace

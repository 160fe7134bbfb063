// Forwarding of critical lines to the platform and the incoming messages 7 and 10, observed and
// injected through the messaging stand-ins' seam.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "QVJnvSeam.h"
#include "TFTestDir.h"
#include "TFTrace.h"

namespace {

// The tests drive forwarding from both ends: lines and notices go out through the trace calls and
// come back as entries that Observe appends to gSent, while Deliver injects texts as incoming
// messages 7 and 10. The identity given to TFInitPlatformData heads each text sent and must match
// in an incoming one for it to take effect. Observer, identity and mask belong to the process, so
// the fixture sets them before a test and puts them back after it.
struct Sent {
    int userid;
    std::string text;
    int len;
};
std::vector<Sent> gSent;

void Observe(int userid, const void* data, int len) {
    gSent.push_back({userid, static_cast<const char*>(data), len});
}

class TracePlatform : public ::testing::Test {
protected:
    void SetUp() override {
        gSent.clear();
        JNVSetSendObserver(Observe);
        TFSetTraceMask(25);
        h_ = TFCreate(const_cast<char*>("platform"), 0, 1);
        ASSERT_GE(h_, 0);
    }
    // The observer goes first, so nothing sent during the clean-up is recorded. The zeros take
    // back the identity and the no-forwarding flag, which the next test would otherwise inherit.
    // Sent numbers are not re-armed here, so a new test should use a critical number of its own.
    void TearDown() override {
        JNVSetSendObserver(nullptr);
        TFInitPlatformData(0, 0, 0, 0, 0);
        TFCloseAll();
        TFSetTraceMask(25);
    }
    void Critical(unsigned id, const char* text) {
        TFLogError(h_, const_cast<char*>("HIPX"), TFECritical, id, const_cast<char*>("%s"), text);
    }
    static void Deliver(int userid, const std::string& text) {
        std::vector<char> bytes(text.begin(), text.end());  // no terminating zero: read within len
        // A failed assertion leaves only this helper; the calling test goes on.
        ASSERT_EQ(JNVDeliverUserMsg(userid, bytes.data(), static_cast<int>(bytes.size())), 0);
    }
    TFHandle h_ = -1;
};

TEST_F(TracePlatform, NothingForwardedWithoutIdentity) {
    Critical(100, "no identity");
    EXPECT_TRUE(gSent.empty());
    // Without an identity the direct calls report 1, whereas a critical line is just not
    // forwarded.
    EXPECT_EQ(TFSendJNVUserMsg(TFECritical, 100, const_cast<char*>("HIPX"), const_cast<char*>("x\n")), 1);
    EXPECT_EQ(TFSendInfoPlatformMessage(const_cast<char*>("HIPX"), TFEInfo, 1, const_cast<char*>("x")), 1);
}

TEST_F(TracePlatform, CriticalLineForwardedOnceUntilRearmed) {
    TFInitPlatformData(11, 22, 33, 0, 0);
    Critical(101, "boom 1");
    Critical(101, "boom 2");  // same tag and number: already sent
    Critical(102, "other");
    TFLogError(h_, const_cast<char*>("HIPX"), TFESystem, 103, const_cast<char*>("not critical"));
    ASSERT_EQ(gSent.size(), 2u);
    EXPECT_EQ(gSent[0].userid, 6);
    EXPECT_EQ(gSent[0].text, "11|22|33|CRI|101|HIPX|boom 1");
    // The length counts the terminating zero, hence the one added to the text's size.
    EXPECT_EQ(gSent[0].len, static_cast<int>(gSent[0].text.size()) + 1);
    EXPECT_EQ(gSent[1].text, "11|22|33|CRI|102|HIPX|other");

    Deliver(10, "99|22|33|CRI|101|HIPX|someone else");  // another identity: ignored
    Critical(101, "boom 3");
    EXPECT_EQ(gSent.size(), 2u);
    Deliver(10, "11|22|33|INF|101|HIPXLONG|whatever level");  // the key is always CRI, tag of four
    Critical(101, "boom 4");
    ASSERT_EQ(gSent.size(), 3u);
    EXPECT_EQ(gSent[2].text, "11|22|33|CRI|101|HIPX|boom 4");

    EXPECT_EQ(TFResetHashErrorMessage(const_cast<char*>("HIPX"), TFECritical, 102), 0);
    Critical(102, "again");
    ASSERT_EQ(gSent.size(), 4u);
    EXPECT_EQ(gSent[3].text, "11|22|33|CRI|102|HIPX|again");
}

TEST_F(TracePlatform, TraceMaskFromMessageSeven) {
    TFInitPlatformData(11, 22, 33, 0, 0);
    // The third number is 34, not 33, so mask 31 is not taken and the information level stays off
    // as under 25.
    Deliver(7, "11|22|34|31");
    EXPECT_EQ(TFIsEnabled(TFEInfo), 0);
    // The mask holds one bit per level: 2 sets bit 1 alone, which turns information on and
    // critical off.
    Deliver(7, "11|22|33|2");
    EXPECT_NE(TFIsEnabled(TFEInfo), 0);
    EXPECT_EQ(TFIsEnabled(TFECritical), 0);
    // The length bounds the text: the bytes after it are not read.
    std::string text = "11|22|33|31";
    std::vector<char> bytes(text.begin(), text.end());
    bytes.insert(bytes.end(), {'9', '9'});
    JNVDeliverUserMsg(7, bytes.data(), static_cast<int>(text.size()));
    EXPECT_NE(TFIsEnabled(TFECritical), 0);
    // Had the two extra bytes been read, the mask would be 3199, which has bit 5 set; 31 stops at
    // bit 4.
    EXPECT_EQ(TFIsEnabled(static_cast<TFErrorType>(5)), 0);
    Deliver(7, "11|22|33|");  // not a number: ignored
    EXPECT_NE(TFIsEnabled(TFECritical), 0);
    JNVDeliverUserMsg(7, nullptr, 10);
    JNVDeliverUserMsg(7, bytes.data(), 0);
}

TEST_F(TracePlatform, NoticesAndNoForwardingFlag) {
    TFInitPlatformData(1, 2, 3, 0, 0);
    EXPECT_EQ(TFSendInfoPlatformMessage(const_cast<char*>("QVUT"), static_cast<TFErrorType>(9), 4, const_cast<char*>("info")), 0);
    EXPECT_EQ(TFSendResetHashErrorMessage(const_cast<char*>("HIPX"), TFECritical, 5, const_cast<char*>("fine")), 0);
    // A level other than critical is skipped, yet the call still returns 0, so only the count of
    // sent texts shows it.
    EXPECT_EQ(TFSendResetHashErrorMessage(const_cast<char*>("HIPX"), TFEWarning, 5, const_cast<char*>("not sent")), 0);
    ASSERT_EQ(gSent.size(), 2u);
    EXPECT_EQ(gSent[0].text, "1|2|3|UNK|4|QVUT|info");
    EXPECT_EQ(gSent[1].text, "1|2|3|INF|5|HIPX|OK MESSAGE: fine");

    // With the fourth argument set, nothing leaves, but the notice still returns 0, unlike the 1
    // for a missing identity.
    TFInitPlatformData(1, 2, 3, 1, 0);
    Critical(104, "quiet");
    EXPECT_EQ(TFSendInfoPlatformMessage(const_cast<char*>("QVUT"), TFEInfo, 4, const_cast<char*>("info")), 0);
    EXPECT_EQ(gSent.size(), 2u);
}

TEST_F(TracePlatform, ResetToProcessLeavesTheCallersTextAlone) {
    TFInitPlatformData(1, 2, 3, 0, 0);
    // Exactly as long as its text: formatting into it would run past its end.
    char* msg = strdup("hello");
    // The identity comes from the arguments 7, 8 and 9, not from the 1, 2 and 3 set above, and the
    // same text goes to user ids 6 and 10.
    EXPECT_EQ(TFSendResetErrorMessageToProcess(7, 8, 9, const_cast<char*>("TAG_"), TFECritical, 12, msg), 0);
    EXPECT_STREQ(msg, "hello");
    std::free(msg);
    ASSERT_EQ(gSent.size(), 2u);
    EXPECT_EQ(gSent[0].userid, 6);
    EXPECT_EQ(gSent[1].userid, 10);
    EXPECT_EQ(gSent[0].text, "7|8|9|INF|12|TAG_|OK MESSAGE: hello");
    EXPECT_EQ(gSent[1].text, gSent[0].text);
}

}  // namespace

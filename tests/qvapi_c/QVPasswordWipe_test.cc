// Password copies are cleared before their memory goes back to the heap: a wrap of free() looks
// into every block freed while a test runs and counts those that still hold the password.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstring>
#include <string_view>

#include "QVApiInternal.h"
#include "QVRegistry.h"

extern "C" void __real_free(void* block);

namespace {

constexpr std::string_view kSecret = "Pw-7f3a9c-secret";
bool gWatching = false;
int gFreedHolding = 0;

}  // namespace

extern "C" void __wrap_free(void* block) {
    if (gWatching && block != nullptr) {
        const std::string_view bytes(static_cast<const char*>(block), malloc_usable_size(block));
        if (bytes.find(kSecret) != std::string_view::npos) gFreedHolding++;
    }
    __real_free(block);
}

namespace {

class PasswordWipe : public ::testing::Test {
protected:
    void SetUp() override {
        gFreedHolding = 0;
        gWatching = true;
    }
    void TearDown() override { gWatching = false; }
};

TEST_F(PasswordWipe, AContextPasswordReplacedOrDestroyedIsClearedFirst) {
    QVContext ctx = QVCreateContext();
    ASSERT_NE(ctx, nullptr);
    ASSERT_GE(QVSetContextAttribute(ctx, 7, const_cast<char*>(kSecret.data())), 0);
    ASSERT_GE(QVSetContextAttribute(ctx, 7, const_cast<char*>(kSecret.data())), 0);  // the first copy goes
    QVContext copy = QVCopyContext(ctx);
    ASSERT_NE(copy, nullptr);
    QVDestroyContext(copy);
    QVDestroyContext(ctx);
    EXPECT_EQ(gFreedHolding, 0);
}

TEST_F(PasswordWipe, ADeletedConversationClearsItsLoginAndSavedPasswords) {
    ConversDesc desc{};
    desc.SocketID = 41;
    AddConversDesc(&desc, "test");
    ConversDesc* c = GetConversDesc(41, nullptr, "test");
    ASSERT_NE(c, nullptr);
    c->Req_Login = static_cast<SIB_LOGIN_REQRec*>(std::calloc(1, sizeof(SIB_LOGIN_REQRec)));
    std::memcpy(c->Req_Login->Password, kSecret.data(), kSecret.size());
    c->Psave = static_cast<ParamSave*>(std::calloc(1, sizeof(ParamSave)));
    c->Psave->Password = strndup(kSecret.data(), kSecret.size());
    c->Psave->Context = QVCreateContext();
    QVSetContextAttribute(c->Psave->Context, 7, const_cast<char*>(kSecret.data()));
    DeleteConversDesc(41, "test");
    EXPECT_EQ(GetConversDesc(41, nullptr, "test"), nullptr);
    EXPECT_EQ(gFreedHolding, 0);
}

// The watch itself: a block freed with the password in it is seen.
TEST_F(PasswordWipe, TheWatchSeesAnUnclearedCopy) {
    char* copy = strndup(kSecret.data(), kSecret.size());
    std::free(copy);
    EXPECT_EQ(gFreedHolding, 1);
}

}  // namespace

// The trace text of gateway envelopes keeps every secret of a login out of the trace.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "TFEntity.h"
#include "hipx.h"

namespace {

TEST(GCTrace, LoginSecretsAreMasked) {
    SkeletonPtr sk = InitSkeletonhipx();
    GC_LOGIN_EXT_REQRec r{};
    r.SocketID = 3;
    std::strcpy(r.SIB.UserName, "trader1");
    std::strcpy(r.SIB.Password, "pw-plain");
    std::strcpy(r.SIB.NewPassword, "pw-new");
    std::strcpy(r.SIB.EncryptedPassword, "enc-secret");
    std::strcpy(r.SIB.NewEncryptedPassword, "enc-new-secret");
    std::strcpy(r.SIB.AuthToken, "token-secret");
    std::strcpy(r.SIB.AuthType, "OAUTH");
    char text[8192];
    const int n = TFe2s(text, sizeof text, sk, GC_LOGIN_EXT_REQ_ID, &r);
    // This must hold before the cast below, since a negative result would turn into a huge length.
    ASSERT_GT(n, 0);
    const std::string t(text, static_cast<size_t>(n));
    // The user name and authentication type stay readable, which also proves the record was really
    // rendered and the secrets are not missing merely because the text is empty.
    EXPECT_NE(t.find("trader1"), std::string::npos) << t;
    EXPECT_NE(t.find("OAUTH"), std::string::npos) << t;
    // No secret contains another, so a failure names exactly the value that leaked.
    for (const char* secret : {"pw-plain", "pw-new", "enc-secret", "enc-new-secret", "token-secret"})
        EXPECT_EQ(t.find(secret), std::string::npos) << secret << " in " << t;
    // Masking must hide the value but keep the field, so its name and opening bracket are still
    // expected.
    for (const char* field : {"EncryptedPassword", "NewEncryptedPassword", "AuthToken"})
        EXPECT_NE(t.find(std::string(field) + "=["), std::string::npos) << field << " in " << t;
    _SKDestroySkeleton(sk);
}

}  // namespace

// The utility library's banner is registered and its build text is of the build-text form.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "LVersion.h"
#include "QVUtil.h"

namespace {

TEST(QVUtilVersion, BuildTextAndRegisteredBanner) {
    const char* text = getqvutil_autoversion();
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(#@Drox Spa:-\)@#-LIB\.qvutil\.3\.7\.3d0\.Date\.\d\d/\d\d/\d{4}\.)"
                                                  R"(\d\d:\d\d:\d\d\.\(build:1\)\.\(arch:LX5_64\)#)")))
        << text;
    bool found = false;
    char** table = LVRegister(nullptr);
    for (int i = 0; i < 64 && table[i] != nullptr; i++)
        found = found || std::strcmp(table[i], "#@Drox Spa:-)@#-LIB.qvutil.V.3.7.3.Develop.0.Date.14/12/2026") == 0;
    EXPECT_TRUE(found);
}

}  // namespace

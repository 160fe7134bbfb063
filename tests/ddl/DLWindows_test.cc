// The Windows file-system driver through the file layer, on real files under wine.
#include <gtest/gtest.h>

#include "DL.h"
#include "DLDriver.h"

namespace {

TEST(DLWindowsTest, Placeholder) { EXPECT_EQ(_DLInit(), 0); }

}  // namespace

// Deciphered option values from two threads at once, each with its own vector and saved
// position: the shared record of deciphered texts stays consistent.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "PRArgs.h"
#include "QVEnc.h"

namespace {

TEST(PRThreads, DecipherAndFreeOnTwoThreads) {
    char hex[QVENC_HEX_SIZE];
    QVEncode("thread secret", hex);
    const std::string value = std::string("{") + hex + "}";
    auto worker = [&value] {
        for (int i = 0; i < 50; i++) {
            int argc = 0;
            char** argv = MakeArgv(const_cast<char*>("prog -pwd"), &argc);
            argv = AddParam(&argc, argv, const_cast<char*>(value.c_str()));
            char* enciphered = argv[2];
            long saved = -1;
            ASSERT_EQ(GetArgumentRT(argv, const_cast<char*>("-pwd"), 0, &saved), 1);
            ASSERT_EQ(GetArgumentRT(argv, nullptr, 0, &saved), 2);
            EXPECT_STREQ(argv[2], "thread secret");
            free(enciphered);
            KillArgv(argv);
        }
    };
    std::thread one(worker), two(worker);
    one.join();
    two.join();
}

}  // namespace

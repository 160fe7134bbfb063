// MLInit in a process whose first thread key is numbered 0: the manager takes a second key,
// since a zero key means that MLInit has not run. One test per process: MLInit sets up once.
#include <gtest/gtest.h>

#include "MLState.h"
#include "ModuleManager.h"

namespace {

int g_calls = 0;

int ZeroFirst(pthread_key_t* key, void (*destructor)(void*)) {
    if (g_calls++ == 0) {
        *key = 0;
        return 0;
    }
    return pthread_key_create(key, destructor);
}

TEST(MLInitKey, AZeroKeyIsReplaced) {
    ml::SetKeyCreateForTest(ZeroFirst);
    EXPECT_EQ(0, MLInit());
    EXPECT_EQ(2, g_calls);
    EXPECT_TRUE(ml::KeyReady());
    EXPECT_EQ(nullptr, MLGetObscure());
    MLPtr m = MLRegister(1, const_cast<char*>("Keyed"), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         ML_REG_SYNCRO);
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(m->Thr, MLGetObscure());
    EXPECT_EQ(0, MLCheck(0, nullptr));
    EXPECT_EQ(0, MLInit()) << "a second MLInit only registers the banner";
    EXPECT_EQ(2, g_calls);
    ml::SetKeyCreateForTest(nullptr);
    ml::ResetForTest();
}

}  // namespace

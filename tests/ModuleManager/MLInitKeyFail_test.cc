// MLInit in a process where no thread key can be made: the text is written, MLInit still gives
// 0, and everything that needs a thread record refuses quietly. One test per process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MLState.h"
#include "ModuleManager.h"

namespace {

std::vector<std::string> g_lines;
void Capture(char* text) { g_lines.emplace_back(text); }

int Fails(pthread_key_t*, void (*)(void*)) { return 11; }

TEST(MLInitKeyFail, WithoutAKeyNothingOwnedByAThreadRegisters) {
    MLSetDebugProc(Capture);
    ml::SetKeyCreateForTest(Fails);
    EXPECT_EQ(0, MLInit());
    EXPECT_EQ((std::vector<std::string>{"MODULELIB: MLInit: pthread_key_create failed[11]"}), g_lines);
    EXPECT_FALSE(ml::KeyReady());
    EXPECT_EQ(nullptr, MLRegister(1, const_cast<char*>("Owned"), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, ML_REG_SYNCRO));
    MLPtr st = MLRegister(2, const_cast<char*>("Static"), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                          ML_REG_STATIC);
    EXPECT_NE(nullptr, st) << "a static module needs no thread record";
    EXPECT_EQ(1, MLWaitCall(0));
    EXPECT_EQ(-1, MLCheck(0, nullptr));
    EXPECT_EQ(nullptr, MLGetObscure());
    EXPECT_EQ(1, MLSetSignal(nullptr));
    MLQueueStatsRec stats;
    EXPECT_EQ(1, MLGetQueueStatistics(&stats));
    ml::SetKeyCreateForTest(nullptr);
    MLSetDebugProc(nullptr);
    ml::ResetForTest();
}

}  // namespace

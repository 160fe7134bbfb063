// Heap exhaustion at two places of the spine, each case in a process of its own: a start whose
// registration of the client API module cannot be made (the start's allocations are failed one
// after the other until the module manager refuses the registration) answers -2 with its text
// and stays unstarted; a join that cannot be made keeps the API dictionary as it was.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "AllocSeam.h"
#include "GatewayStub.h"
#include "QVApi.h"
#include "QVApiInternal.h"
#include "GCEngine.h"

namespace {

std::vector<std::string> gLines;
void Collect(long, char* text) { gLines.emplace_back(text); }

// 0: the registration failed as expected; 1: the start failed otherwise or succeeded; 2: broken.
int StartFailingAt(long n) {
    QVSetTraceMode(Collect, QVLevel_Error, 0, 0, 0, 0);
    if (QVInitExt(nullptr, nullptr) != 0) return 2;
    qvtest::GatewayStart();  // the gateway dictionary is built before the count starts
    allocseam::Reset();
    allocseam::FailAt(n);
    const long rc = QVStart();
    allocseam::FailAt(0);
    bool traced = false;
    for (const std::string& l : gLines) traced |= l.find("ixo: Error in QVStart. MLRegisterModule failed.") != std::string::npos;
    if (!traced) return 1;
    return rc == QVInternalError && IsLibraryStarted() == 0 ? 0 : 2;
}

TEST(QVApiOutOfMemory, ARefusedRegistrationGivesInternalErrorWithItsText) {
    bool found = false;
    for (long n = 1; n <= 64 && !found; n++) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) std::_Exit(StartFailingAt(n));
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << n;
        ASSERT_NE(WEXITSTATUS(status), 2) << n;
        found = WEXITSTATUS(status) == 0;
    }
    EXPECT_TRUE(found);
}

TEST(QVApiOutOfMemory, AJoinThatRunsOutOfMemoryKeepsTheApiDictionary) {
    EXPECT_EXIT(
        {
            if (QVInitExt(nullptr, nullptr) != 0) std::_Exit(2);
            char text[] = "STRUCT TJoinProbe 9401\n  INT v\nENDSTRUCT\n";
            ParseErrorRec err{};
            SkeletonPtr sk = QVParseD(text, 1, nullptr, nullptr, &err);
            SkeletonPtr api = QVGetModuleSkel();
            const unsigned long n = api->NumObjs;
            allocseam::Reset();
            allocseam::FailAt(1);
            const long rc = QVExtendClass(sk);
            allocseam::FailAt(0);
            const bool kept = QVGetModuleSkel() == api && api->NumObjs == n &&
                              QVFindObj(api, nullptr, 9401) == nullptr && QVFindObj(api, nullptr, 707) != nullptr;
            // Once memory is there again the same dictionary joins.
            const bool joined = QVExtendClass(sk) == 0 && QVFindObj(QVGetModuleSkel(), nullptr, 9401) != nullptr;
            std::_Exit(rc == QVMemoryFullError && kept && joined ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace

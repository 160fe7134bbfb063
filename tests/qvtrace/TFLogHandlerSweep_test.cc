// The log handler as host code, swept: for every writer that runs it, the handler does each thing
// a host may do there (close the file being written or every file, uninstall itself or install
// another, write a line of its own, rename or rotate the file, turn the logs off) and the writer
// must go on without a sanitizer report, write its own line only to a file still open, and leave
// the trace usable: a new file takes lines afterwards.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "TFTestDir.h"
#include "TFTrace.h"

namespace {

using namespace tftest;

TFHandle gFile = -1;
int gDepth = 0;
int gOtherCalls = 0;
void (*gAct)() = nullptr;

void OtherHandler(char*, TFErrorType, unsigned int, char*, int, unsigned long, char*) { ++gOtherCalls; }

void ActingHandler(char*, TFErrorType, unsigned int, char*, int, unsigned long, char*) {
    if (gDepth > 0 || gAct == nullptr) return;
    ++gDepth;
    gAct();
    --gDepth;
}

struct Act {
    const char* name;
    void (*act)();
    int outerLine;  // the writer's own line reaches the file: 1, 0, or -1 where either is sound
};

struct Writer {
    const char* name;
    void (*write)(TFHandle h);
};

TFTXInfoRec gTx{};

const Writer kWriters[] = {
    {"TFLogError", [](TFHandle h) { TFLogError(h, const_cast<char*>("SWEP"), TFESystem, 1, const_cast<char*>("outer %d"), 7); }},
    {"TFLogClass", [](TFHandle h) {
         TFLogClass(h, const_cast<char*>("SWEP"), TFESystem, 1, const_cast<char*>("outer"), nullptr, 0, 5, nullptr);
     }},
    {"TFLogTX", [](TFHandle h) {
         TFLogTX(h, const_cast<char*>("SWEP"), TFESystem, 1, const_cast<char*>("outer"), nullptr, &gTx);
     }},
    {"TFLogTXExt", [](TFHandle h) {
         TFLogTXExt(h, const_cast<char*>("SWEP"), TFESystem, 1, const_cast<char*>("outer"), nullptr, &gTx, 0);
     }},
};

const Act kActs[] = {
    {"nothing", [] {}, 1},
    {"close its file", [] { TFClose(gFile); }, 0},
    {"close every file", [] { TFCloseAll(); }, 0},
    {"uninstall itself", [] { TFSetLogHandler(nullptr); }, 1},
    {"install another", [] { TFSetLogHandler(OtherHandler); }, 1},
    {"write a line of its own", [] {
         TFLogError(gFile, const_cast<char*>("NEST"), TFESystem, 2, const_cast<char*>("inner"));
     }, 1},
    {"rename its file", [] { TFChangeName(gFile, const_cast<char*>("renamed")); }, 1},
    {"rotate every file", [] { TFCheckSizes(0); }, 1},
    {"refresh every file", [] { TFRefreshAll(); }, 1},
    {"turn the logs off", [] { TFSetLogsDisabled(1); }, -1},
    {"close and open again", [] {
         TFClose(gFile);
         gFile = TFCreate(const_cast<char*>("again"), 0, 0);
     }, 0},
};

bool HasLine(const std::string& path, const char* needle) {
    for (const std::string& line : Lines(path))
        if (line.find(needle) != std::string::npos) return true;
    return false;
}

TEST(TraceLogHandlerSweep, EveryWriterSurvivesWhatItsHandlerDoes) {
    TFSetTraceMask(25);
    TFSetFlush(1);
    for (const Writer& w : kWriters) {
        for (const Act& a : kActs) {
            SCOPED_TRACE(std::string(w.name) + ": " + a.name);
            TFCloseAll();
            TFSetLogsDisabled(0);
            for (const char* f : {"sweep.log", "renamed.log", "again.log"}) std::filesystem::remove(f);
            gFile = TFCreate(const_cast<char*>("sweep"), 0, 0);
            ASSERT_GE(gFile, 0);
            const TFHandle first = gFile;
            gOtherCalls = 0;
            gAct = a.act;
            TFSetLogHandler(ActingHandler);
            w.write(first);
            TFSetLogHandler(nullptr);
            gAct = nullptr;
            TFSetLogsDisabled(0);
            TFCloseAll();
            const bool renamed = std::strcmp(a.name, "rename its file") == 0;
            const std::string written = renamed ? "renamed.log" : "sweep.log";
            if (a.outerLine >= 0) {
                EXPECT_EQ(HasLine(written, "outer"), a.outerLine == 1);
            }
            if (std::strcmp(a.name, "write a line of its own") == 0) {
                EXPECT_TRUE(HasLine("sweep.log", "inner"));
            }
            if (std::strcmp(a.name, "install another") == 0) {
                EXPECT_EQ(gOtherCalls, 0) << "from the next line on";
            }
            // Usable afterwards.
            std::filesystem::remove("after.log");
            const TFHandle after = TFCreate(const_cast<char*>("after"), 0, 0);
            ASSERT_GE(after, 0);
            TFLogError(after, const_cast<char*>("AFTR"), TFESystem, 3, const_cast<char*>("after %s"), "ok");
            TFClose(after);
            EXPECT_TRUE(HasLine("after.log", "after ok"));
        }
    }
}

}  // namespace

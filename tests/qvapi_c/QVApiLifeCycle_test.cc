// The library's life cycle: each row is a sequence of public calls with the code each must give,
// run in a process of its own (the state is process-wide); the start under the gateway
// stand-in and its failures; the error names.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "DTOSPTCP.h"
#include "GatewayStub.h"
#include "HostTraceLines.h"
#include "MLHooks.h"
#include "QVApi.h"
#include "QVApiInternal.h"
#include "QVDT.h"
#include "QVRegistry.h"

namespace {

// Runs the public life-cycle calls from tables and short scenarios and compares return codes, the
// library state and the traced text. A scenario that changes the state is a lambda handed to
// InChild: it returns true for a pass, and what it writes to the globals here is read inside that
// same lambda. Scripted gateway results make a start or a close fail on demand. The conversation
// callbacks log into gEnded and call back into the library, which shows how a shutdown behaves
// when it is re-entered.
enum class Op { Init, Start, Run, Shutdown };

struct Step {
    Op op;
    long want;
};

struct Row {
    const char* name;
    std::vector<Step> steps;
    LibRegTypeEnum endState;
};

// Turns a table step into the real call, so that a whole sequence can be held as data. Both Init
// and the context argument are given null, which leaves the defaults untouched.
long Call(Op op) {
    switch (op) {
    case Op::Init: return QVInitExt(nullptr, nullptr);
    case Op::Start: return QVStart();
    case Op::Run: return QVRun();
    case Op::Shutdown: return QVShutdown();
    }
    // Reached only by a value outside the four enumerators; it keeps the function from running off
    // its end without a result.
    return 1;
}

using qvapitest::Collect;
using qvapitest::gLines;
using qvapitest::InChild;
using qvapitest::Traced;

TEST(QVApiLifeCycle, CallSequencesGiveTheirCodesAndStates) {
    // The end state matters as much as the codes: a refused call must leave the state where it
    // was. Shutdown goes back to IxoInitialized, not to IxoToInit, which is why a later start
    // gives 0 while a later init gives QVDoubleInitError.
    const Row rows[] = {
        {"start before init", {{Op::Start, QVInitError}}, IxoToInit},
        {"run before init", {{Op::Run, QVInitError}}, IxoToInit},
        {"shutdown before init", {{Op::Shutdown, QVCloseError}}, IxoToInit},
        {"init twice", {{Op::Init, 0}, {Op::Init, QVDoubleInitError}}, IxoInitialized},
        {"run before start", {{Op::Init, 0}, {Op::Run, QVInitError}}, IxoInitialized},
        {"shutdown before start", {{Op::Init, 0}, {Op::Shutdown, QVCloseError}}, IxoInitialized},
        {"start twice", {{Op::Init, 0}, {Op::Start, 0}, {Op::Start, QVInitError}}, IxoStarted},
        {"run after start", {{Op::Init, 0}, {Op::Start, 0}, {Op::Run, 0}, {Op::Run, 0}}, IxoStarted},
        {"shutdown twice", {{Op::Init, 0}, {Op::Start, 0}, {Op::Shutdown, 0}, {Op::Shutdown, QVCloseError}},
         IxoInitialized},
        {"run after shutdown", {{Op::Init, 0}, {Op::Start, 0}, {Op::Shutdown, 0}, {Op::Run, QVInitError}},
         IxoInitialized},
        {"start again after shutdown",
         {{Op::Init, 0}, {Op::Start, 0}, {Op::Shutdown, 0}, {Op::Start, 0}, {Op::Run, 0}},
         IxoStarted},
        {"init after shutdown", {{Op::Init, 0}, {Op::Start, 0}, {Op::Shutdown, 0}, {Op::Init, QVDoubleInitError}},
         IxoInitialized},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        InChild([&] {
            // Stops at the first wrong code, since each later step depends on the state the
            // earlier ones left.
            for (size_t i = 0; i < row.steps.size(); i++) {
                const long got = Call(row.steps[i].op);
                if (got != row.steps[i].want) {
                    // The lambda's result says only pass or fail, so the step and the code are
                    // written to stderr.
                    std::fprintf(stderr, "step %zu: %ld, expected %ld\n", i, got, row.steps[i].want);
                    return false;
                }
            }
            if (GetLibState() != row.endState) {
                std::fprintf(stderr, "state %s\n", GetLibStateStr(GetLibState()));
                return false;
            }
            return true;
        });
    }
}

// The first init has no context; the second brings a block length of 100000 in attribute 1000. Its
// code is the refusal, yet the length is taken and cut to the upper bound: 100000 becomes 32768 in
// the trace.
TEST(QVApiLifeCycle, RefusedSecondInitStillAppliesTheBlockLength) {
    InChild([] {
        QVSetTraceMode(Collect, QVLevel_Normal, 0, 0, 0, 0);
        if (QVInitExt(nullptr, nullptr) != 0) return false;
        QVContext ctx = QVCreateContext();
        QVSetContextAttribute(ctx, 1000, const_cast<char*>("100000"));
        // Drops the lines of the first init, so that a match can come only from the refused one.
        gLines.clear();
        const long rc = QVInitExt(nullptr, ctx);
        QVDestroyContext(ctx);
        return rc == QVDoubleInitError && Traced("User SetMaxBlockLen to 32768");
    });
}

// Only the upper bound changes the traced number: -5 comes out as -5. The context is created and
// filled before any init, so those calls must work on a library that is not yet initialised.
TEST(QVApiLifeCycle, BlockLengthOfZeroOrBelowIsTracedAsGiven) {
    InChild([] {
        QVSetTraceMode(Collect, QVLevel_Normal, 0, 0, 0, 0);
        QVContext ctx = QVCreateContext();
        QVSetContextAttribute(ctx, 1000, const_cast<char*>("-5"));
        const long rc = QVInitExt(nullptr, ctx);
        QVDestroyContext(ctx);
        return rc == 0 && Traced("User SetMaxBlockLen to -5");
    });
}

TEST(QVApiLifeCycle, StartRegistersTheClientModuleBesideTheGatewayAndLoadsOsp) {
    InChild([] {
        if (QVInitExt(nullptr, nullptr) != 0 || QVStart() != 0) return false;
        // The last comparison needs its null check: two missing dictionaries would be equal too.
        return qvtest::GatewayStarts() == 1 && MLFindModule(kQVApiModuleID) != 0 && MLFindModule(kGatewayModuleID) != 0 &&
               std::strcmp(MLGetModuleName(kQVApiModuleID), "QVApiMainModule") == 0 && GetTCPProtocol() == 160 &&
               QVGetHIPXSkel() == qvtest::GatewayDictionary() && QVGetHIPXSkel() != nullptr;
    });
}

// The gateway's start count stays at 1 over start, shutdown and start, so the second start must
// find the gateway module still usable and raise only the client side.
TEST(QVApiLifeCycle, StartAfterShutdownDoesNotStartTheGatewayAgain) {
    InChild([] {
        if (QVInitExt(nullptr, nullptr) != 0 || QVStart() != 0 || QVShutdown() != 0 || QVStart() != 0) return false;
        return qvtest::GatewayStarts() == 1 && IsLibraryStarted() == 1;
    });
}

struct StartFailure {
    const char* name;
    // Run in the child between init and start, so a scripted failure hits the start alone and does
    // not leak into the next row.
    void (*script)();
    const char* text;
};

TEST(QVApiLifeCycle, StartFailuresGiveInternalErrorWithTheirText) {
    const StartFailure rows[] = {
        {"module start", [] { qvtest::GatewayScript().failStart = true; }, "ixo: Error in QVStart. MLInitModule failed."},
        {"protocol load", [] { qvtest::GatewayScript().skipTransport = true; },
         "ixo: Error in QVStart. DTLoadProtocol on QVP failed."},
    };
    for (const StartFailure& row : rows) {
        SCOPED_TRACE(row.name);
        InChild([&] {
            QVSetTraceMode(Collect, QVLevel_Error, 0, 0, 0, 0);
            if (QVInitExt(nullptr, nullptr) != 0) return false;
            row.script();
            const long rc = QVStart();
            if (rc != QVInternalError || !Traced(row.text) || IsLibraryStarted() != 0) return false;
            // The next start runs the whole sequence again.
            qvtest::GatewayScript() = {};
            // The count is 2 because the failed attempt had already started the gateway once;
            // after a shutdown, by contrast, the count stays at 1.
            return QVStart() == 0 && qvtest::GatewayStarts() == 2;
        });
    }
}

struct Ended {
    long conv;
    long code;  // the open callback's result, or the broken type
    // Taken from whether OnOpen received a result structure, so it tells an open callback from a
    // broken one in the log.
    bool open;
};
std::vector<Ended> gEnded;
// Starts at 1 so that the 0 checked at the end can come only from the shutdown called inside
// OnBroken.
long gNestedShutdown = 1;
void OnOpen(long conv, long code, QVOpenResStruct* res) { gEnded.push_back({conv, code, res != nullptr}); }
// Logs first and then shuts down from inside the callback, while the outer shutdown is still
// ending conversations.
void OnBroken(long conv, QVBrokenTypeEnum type) {
    gEnded.push_back({conv, type, false});
    gNestedShutdown = QVShutdown();
}

// Enters a conversation straight into the library's list, without a gateway login. Completed
// decides which callback ends it: 1 leads to OnBroken, 0 to OnOpen with an error.
void Register(unsigned long socket, int completed) {
    ConversDesc c{};
    c.SocketID = socket;
    c.Completed = completed;
    c.OpenProc = OnOpen;
    c.BrokenProc = OnBroken;
    AddConversDesc(&c, "test");
}

TEST(QVApiLifeCycle, ShutdownEndsEveryConversationEvenWhenItsCloseIsRefused) {
    InChild([] {
        if (QVInitExt(nullptr, nullptr) != 0 || QVStart() != 0) return false;
        Register(31, 1);
        Register(32, 0);
        Register(33, 1);
        // Every close is refused: the gateway refuses each destroy request.
        qvtest::GatewayScript().results.assign(6, -1);
        if (QVShutdown() != 0 || GetLibState() != IxoInitialized) return false;
        // An empty list proves that the refused closes did not keep a conversation alive.
        if (GetNewestConversDesc(nullptr, "test") != nullptr) return false;
        // Each conversation was ended once: the logged-in ones told as closed, the other's open
        // as failed; a shutdown asked from inside was deferred (0) and found the shutdown running.
        if (gEnded.size() != 3) return false;
        // Sorts the log by kind, conversation and code: 31 and 33 must count as broken with
        // QVConnectionClosed, 32 as a failed open with QVGenericError. The order in which they end
        // is left open.
        int broken = 0, open = 0;
        for (const Ended& e : gEnded) {
            if (e.open && e.conv == 32 && e.code == QVGenericError) open++;
            if (!e.open && (e.conv == 31 || e.conv == 33) && e.code == QVConnectionClosed) broken++;
        }
        return broken == 2 && open == 1 && gNestedShutdown == 0;
    });
}

TEST(QVApiLifeCycle, SupersededInitIsRefused) {
    EXPECT_EQ(QVInit(nullptr), -39);
}

// A positive code such as 5 reads as success just like 0, and codes without a name of their own,
// such as -21 or -38 to -41, share QVERROR.
TEST(QVApiLifeCycle, ErrorNames) {
    const struct {
        long code;
        const char* name;
    } rows[] = {{5, "QVOK"},          {0, "QVOK"},         {-13, "QVInvalidCID"}, {-38, "QVERROR"},
                {-39, "QVERROR"},     {-40, "QVERROR"},    {-41, "QVERROR"},      {-1, "QVDoubleInitError"},
                {-21, "QVERROR"},     {-37, "QVNewPasswordTooMuchEasy"}};
    for (const auto& r : rows) EXPECT_STREQ(QVGetErrorString(r.code), r.name) << r.code;
}

// 30015 lies between the two accepted classes and must be refused, so a range test would not do;
// -30014 shows that the sign counts.
TEST(QVApiLifeCycle, FastTransactionClasses) {
    for (long c : {30014L, 30016L}) EXPECT_EQ(QVDTIsClassID_xQVAPI(c), 1) << c;
    for (long c : {0L, 30015L, 30017L, -30014L}) EXPECT_EQ(QVDTIsClassID_xQVAPI(c), 0) << c;
}

}  // namespace

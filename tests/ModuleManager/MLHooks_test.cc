// Module queries by identifier and name, the table scans, the hook slots with their defaults
// and the process identity values.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "MLHooks.h"
#include "SKFixture.h"

namespace {

// Registration takes the address of these pointers, and a removed module can still be found in the
// table, so they live at namespace scope instead of inside a test.
SkeletonPtr gDictA = nullptr;
SkeletonPtr gDictB = nullptr;
// Only the address counts: it is handed over as the api argument and compared with what
// MLGetModuleGetProc returns.
int gApiA = 0;

// The module functions take char*, so literals are cast here; a callee that wrote through the
// pointer would be modifying a string literal.
char* Text(const char* s) { return const_cast<char*>(s); }

// Modules of these tests; each test removes what it registered, the table itself only grows.
class Hooks : public ::testing::Test {
protected:
    // With repeated runs in one process gtest calls this again; the check on gDictA keeps the
    // first pair of dictionaries, whose addresses earlier table entries were given.
    static void SetUpTestSuite() {
        MLInit();
        if (gDictA) return;
        gDictA = qvtest::BuildDictionary({{StructType, 700, "Quote", 24, {}}, {StructType, 701, "Trade", 40, {}}});
        gDictB = qvtest::BuildDictionary({{StructType, 800, "Order", 16, {}}});
    }
    // Returns null when the registration fails and records nothing then, so each caller has to
    // assert on the result before it goes on.
    MLPtr Register(long id, const char* name, SkeletonPtr* sk, void* api = nullptr) {
        MLPtr m = MLRegister(id, Text(name), sk, nullptr, nullptr, nullptr, nullptr, nullptr, api, ML_REG_SYNCRO);
        if (m) mine_.push_back(m);
        return m;
    }
    // Runs after a failed ASSERT too, so a test that stops halfway still gives up its modules. A
    // module the test already removed by identifier is passed to MLRemove once more here.
    void TearDown() override {
        for (MLPtr m : mine_) MLRemove(m);
    }
    std::vector<MLPtr> mine_;
};

TEST_F(Hooks, QueriesOfARegisteredModule) {
    ASSERT_NE(Register(41, "HookA", &gDictA, &gApiA), nullptr);
    EXPECT_EQ(MLFindModule(41), 41);
    EXPECT_EQ(MLFindModuleByName(Text("HookA")), 41);
    EXPECT_EQ(MLGetModuleData(41), gDictA);
    EXPECT_EQ(MLGetModuleGetProc(41), &gApiA);
    EXPECT_STREQ(MLGetModuleName(41), "HookA");
}

TEST_F(Hooks, QueriesOfAnUnregisteredIdentifier) {
    EXPECT_EQ(MLFindModule(4242), -1);
    // Zero gets no special treatment: it gives -1 like any other identifier that is not
    // registered.
    EXPECT_EQ(MLFindModule(0), -1);
    EXPECT_EQ(MLFindModuleByName(Text("NoSuchModule")), -1);
    EXPECT_EQ(MLFindModuleByName(nullptr), -1);
    EXPECT_EQ(MLGetModuleData(4242), nullptr);
    EXPECT_EQ(MLGetModuleGetProc(4242), nullptr);
    // The name query is the odd one out: it falls back to a fixed text where the pointer queries
    // give null.
    EXPECT_STREQ(MLGetModuleName(4242), "MODULELIB");
    EXPECT_EQ(MLGetClientData(4242, 1), 0);
    // Nothing happens for an unknown identifier.
    MLSetModuleName(4242, Text("Ghost"));
    MLSetClientData(4242, 1, 5);
    MLRemoveModule(4242);
    MLSkeletonExtended(4242, 1);
    MLExportModule(4242, 4243, 700, EntityMasterVolatile);
    // Shows that the rename above did not create an entry under the new name.
    EXPECT_EQ(MLFindModuleByName(Text("Ghost")), -1);
}

TEST_F(Hooks, ModuleWithoutDictionaryHasNoData) {
    ASSERT_NE(Register(42, "HookNoDict", nullptr), nullptr);
    EXPECT_EQ(MLGetModuleData(42), nullptr);
    EXPECT_EQ(MLGetModuleGetProc(42), nullptr);
}

TEST_F(Hooks, SetModuleNameRenames) {
    ASSERT_NE(Register(43, "HookBefore", nullptr), nullptr);
    MLSetModuleName(43, Text("HookAfter"));
    EXPECT_STREQ(MLGetModuleName(43), "HookAfter");
    EXPECT_EQ(MLFindModuleByName(Text("HookAfter")), 43);
    EXPECT_EQ(MLFindModuleByName(Text("HookBefore")), -1);
    MLSetModuleName(43, nullptr);  // no text: the name stays
    EXPECT_STREQ(MLGetModuleName(43), "HookAfter");
}

TEST_F(Hooks, ARemovedModuleIsStillFound) {
    ASSERT_NE(Register(44, "HookRemoved", nullptr), nullptr);
    MLRemoveModule(44);
    // Removal shows in the entry's check field, which becomes null while the entry itself stays. A
    // result other than -1 from MLFindModule therefore does not prove that a module is still
    // active.
    EXPECT_EQ(MLFind(44, nullptr)->check, nullptr);
    EXPECT_EQ(MLFindModule(44), 44);
    EXPECT_STREQ(MLGetModuleName(44), "HookRemoved");
}

TEST_F(Hooks, ClientDataIsTheModulesUserData) {
    MLPtr m = Register(45, "HookClient", nullptr);
    ASSERT_NE(m, nullptr);
    MLSetClientData(45, 7, 1234);
    EXPECT_EQ(MLGetClientData(45, 7), 1234);
    // Both interfaces reach the same store: the number set by identifier comes back as a pointer
    // of the same value through the module pointer.
    EXPECT_EQ(MLGetUserData(m, 7), reinterpret_cast<void*>(1234));
    // A key never set reads as 0, so callers cannot tell a missing value from a stored zero.
    EXPECT_EQ(MLGetClientData(45, 8), 0);
    MLSetClientData(45, 7, 0);  // zero removes it
    EXPECT_EQ(MLGetClientData(45, 7), 0);
}

// The identifiers of the whole table, in table order, as the manager holds it.
std::vector<long> TableIDs() {
    std::vector<long> ids;
    // The first null from MLGetPtr ends the walk, so the indexes have to be contiguous from 0.
    for (int i = 0; MLPtr m = MLGetPtr(i); ++i) ids.push_back(m->ID);
    return ids;
}

TEST_F(Hooks, ScansWalkTheTableInOrder) {
    ASSERT_NE(Register(46, "HookScan1", &gDictA), nullptr);
    ASSERT_NE(Register(47, "HookScan2", nullptr), nullptr);
    ASSERT_NE(Register(48, "HookScan3", &gDictB), nullptr);
    const std::vector<long> expected = TableIDs();
    // A lower bound and not an exact count, because entries of tests that ran earlier are still in
    // the table.
    ASSERT_GE(expected.size(), 3u);

    // An argument of 1 restarts the scan and already returns the first identifier; 0 moves on to
    // the next one, and -1 marks the end.
    std::vector<long> unsafe{MLScanRegisteredModules(1)};
    for (long id; (id = MLScanRegisteredModules(0)) != -1;) unsafe.push_back(id);
    EXPECT_EQ(unsafe, expected);
    EXPECT_EQ(MLScanRegisteredModules(0), -1);  // stays past the end
    EXPECT_EQ(MLScanRegisteredModules(1), expected.front());

    std::vector<long> safe;
    // Here the caller holds the position. Each hit advances it by one, so with three modules it
    // goes from 0 to 3, and the call that returns -1 leaves it at 3.
    int idx = 0;
    for (long id; (id = MLScanRegisteredModulesSafe(&idx)) != -1;) safe.push_back(id);
    EXPECT_EQ(safe, expected);
    EXPECT_EQ(idx, static_cast<int>(expected.size()));
    EXPECT_EQ(MLScanRegisteredModulesSafe(&idx), -1);
    EXPECT_EQ(idx, static_cast<int>(expected.size()));
    EXPECT_EQ(MLScanRegisteredModulesSafe(nullptr), -1);
    int negative = -1;
    EXPECT_EQ(MLScanRegisteredModulesSafe(&negative), -1);

    // The data scan keeps its own position: a module without dictionary gives null but the
    // next call moves on.
    std::vector<SkeletonPtr> data{MLScanModuleData(1)};
    // Counts the calls instead of stopping at null, since null is also the answer for a module
    // without dictionary. With three entries that is one restarting call and two further ones.
    for (size_t i = 1; i < expected.size(); ++i) data.push_back(MLScanModuleData(0));
    EXPECT_EQ(MLScanModuleData(0), nullptr);
    // Turns an identifier into its table position and takes the data scanned there; the identifier
    // must be in expected, or the index runs past the end of data.
    auto at = [&](long id) { return data[std::find(expected.begin(), expected.end(), id) - expected.begin()]; };
    EXPECT_EQ(at(46), gDictA);
    EXPECT_EQ(at(47), nullptr);
    EXPECT_EQ(at(48), gDictB);
    EXPECT_EQ(MLScanModuleData(1), data[0]);
}

TEST_F(Hooks, ScanPositionsAreIndependent) {
    ASSERT_NE(Register(49, "HookScan4", &gDictA), nullptr);
    ASSERT_NE(Register(53, "HookScan5", nullptr), nullptr);
    const std::vector<long> expected = TableIDs();
    ASSERT_GE(expected.size(), 2u);
    EXPECT_EQ(MLScanRegisteredModules(1), expected[0]);
    // Moves the data scan two entries on between two steps of the identifier scan. If both shared
    // one position, the last check would not see the second entry.
    MLScanModuleData(1);
    MLScanModuleData(0);
    EXPECT_EQ(MLScanRegisteredModules(0), expected[1]);
}

TEST_F(Hooks, SkeletonExtendedGrowsTheHandlerLists) {
    static SkeletonPtr dict = qvtest::BuildDictionary({{StructType, 900, "Extra", 8, {}}});
    MLPtr m = Register(50, "HookExtend", &dict);
    ASSERT_NE(m, nullptr);
    // The dictionary is static and keeps its added class when the test is repeated in the same
    // process; without this check the class would be added twice.
    if (!SKFindObj(dict, nullptr, 800)) {
        ASSERT_EQ(SKSkeletonAddObj(dict, SKFindObj(gDictB, nullptr, 800)), 0);
    }
    ASSERT_EQ(dict->NumObjs, 2ul);
    MLSkeletonExtended(50, 1);
    // The module was registered while its dictionary had one class; after the call its handler
    // count matches the two classes now there.
    EXPECT_EQ(m->NumEH, 2);
}

// The target of an export: keeps the call that tells it of the new class.
struct ExportCall {
    long from = 0;
    // Starts as something other than the expected MLEXP, so a target that is never called fails
    // the check.
    MLAction action = MLADD;
    long entity = 0;
    void* e = nullptr;
    std::vector<long long> words;
};
ExportCall gExportCall;
long TargetAction(MLPtr, MLPtr from, MLAction a, long entity, void* e, long, void* Param, int ParamLen) {
    gExportCall.from = from->ID;
    gExportCall.action = a;
    gExportCall.entity = entity;
    gExportCall.e = e;
    // ParamLen is in bytes, so 64 bytes become 8 words. The words are copied so that the checks
    // after the export do not depend on the caller's buffer.
    gExportCall.words.assign(static_cast<long long*>(Param), static_cast<long long*>(Param) + ParamLen / 8);
    return 0;
}

TEST_F(Hooks, ExportCopiesTheClassAndTellsTheTarget) {
    static SkeletonPtr target = qvtest::BuildDictionary({{StructType, 810, "Target", 8, {}}});
    // Only the pointer is compared later; the test itself never opens the path.
    char path[] = "/tmp/export";
    struct Case {
        long entity;
        char* path;
    } cases[] = {{700, path}, {701, nullptr}};
    ASSERT_NE(Register(51, "HookExporter", &gDictA), nullptr);
    // Registered directly because Register has no parameter for the action procedure; it must then
    // be added to mine_ by hand to be removed in TearDown.
    MLPtr t = MLRegister(52, Text("HookTarget"), &target, nullptr, TargetAction, nullptr, nullptr, nullptr, nullptr,
                         ML_REG_SYNCRO);
    ASSERT_NE(t, nullptr);
    mine_.push_back(t);
    for (const Case& c : cases) {
        // Without this reset the call recorded for the first class could hide a missing call for
        // the second.
        gExportCall = {};
        if (c.path) {
            MLExportModuleExt(51, 52, c.entity, EntityMasterVolatile, c.path);
        } else {
            MLExportModule(51, 52, c.entity, EntityMasterVolatile);
        }
        EXPECT_NE(SKFindObj(MLGetModuleData(52), nullptr, c.entity), nullptr);
        EXPECT_EQ(gExportCall.from, 51);
        EXPECT_EQ(gExportCall.action, MLEXP);
        EXPECT_EQ(gExportCall.entity, c.entity);
        EXPECT_EQ(gExportCall.e, nullptr);
        // Word 0 is 8, word 1 the entity action and word 2 the path as a pointer value, which is 0
        // for the export without a path; the other five stay 0.
        const std::vector<long long> expected = {8, EntityMasterVolatile, reinterpret_cast<intptr_t>(c.path), 0, 0, 0, 0, 0};
        EXPECT_EQ(gExportCall.words, expected);
    }
}

std::vector<std::string> gDebug;
// Copies the text into a string, so the list stays valid whatever happens to the buffer after the
// call.
void KeepDebug(char* text) { gDebug.emplace_back(text); }

TEST_F(Hooks, ModuleDebugTextCarriesTheModuleName) {
    ASSERT_NE(Register(3, "GClient", nullptr), nullptr);
    gDebug.clear();
    MLSetModuleDebgProc(KeepDebug);
    // The text is a printf format: with 7 it gives "connection 7 up", and the module's name and a
    // colon go in front.
    MLModuleDebg(3, Text("connection %d up"), 7);
    MLModuleDebg(4242, const_cast<char*>("no module"));
    MLSetModuleDebgProc(nullptr);
    // With the procedure taken out the text is dropped, which is why the list below holds two
    // entries and not three.
    MLModuleDebg(3, const_cast<char*>("not kept"));
    EXPECT_EQ(gDebug, (std::vector<std::string>{"GClient: connection 7 up", "MODULELIB: no module"}));
}

// --- Hooks ---

long gTimerArgs[3];
long InstallTimer(unsigned long interval, MLTimerHandlerProcPtr, LTUD ud) {
    gTimerArgs[0] = static_cast<long>(interval);
    gTimerArgs[1] = ud;
    return 17;
}
// Mixes both arguments so that their order shows: 3 and 200 give 3200, while swapped they would
// give 200003.
long SetInterval(long id, unsigned long interval) { return id * 1000 + static_cast<long>(interval); }
void Uninstall(long id) { gTimerArgs[2] = id; }
void TimerProc(LTUD) {}

TEST_F(Hooks, TimerServiceGivesMinusOneUntilInstalled) {
    EXPECT_EQ(MLInstallTimerHandler(100, TimerProc, 5), -1);
    EXPECT_EQ(MLSetTimerInterval(3, 200), -1);
    MLUninstallTimerHandler(3);

    MLSetInstallTimerHandlerProc(InstallTimer);
    MLSetTimerIntervalHandlerProc(SetInterval);
    MLSetUninstallTimerHandlerProc(Uninstall);
    EXPECT_EQ(MLInstallTimerHandler(100, TimerProc, 5), 17);
    EXPECT_EQ(gTimerArgs[0], 100);
    EXPECT_EQ(gTimerArgs[1], 5);
    EXPECT_EQ(MLSetTimerInterval(3, 200), 3200);
    MLUninstallTimerHandler(9);
    EXPECT_EQ(gTimerArgs[2], 9);

    // The procedures are shared by the whole process, so they are taken out again; this also shows
    // that null brings back the -1 answers.
    MLSetInstallTimerHandlerProc(nullptr);
    MLSetTimerIntervalHandlerProc(nullptr);
    MLSetUninstallTimerHandlerProc(nullptr);
    EXPECT_EQ(MLInstallTimerHandler(100, TimerProc, 5), -1);
    EXPECT_EQ(MLSetTimerInterval(3, 200), -1);
    // Clears the 9 left by the earlier uninstall, so a 0 afterwards proves that the procedure was
    // not called.
    gTimerArgs[2] = 0;
    MLUninstallTimerHandler(9);
    EXPECT_EQ(gTimerArgs[2], 0);
}

int gExitCalls = 0;
void ExitProc() { ++gExitCalls; }

TEST_F(Hooks, ExitCallsTheInstalledProcedureOnly) {
    gExitCalls = 0;
    // Without a procedure MLExit simply returns; the process goes on, as the following checks
    // need.
    MLExit();
    EXPECT_EQ(gExitCalls, 0);
    MLSetExitProc(ExitProc);
    MLExit();
    EXPECT_EQ(gExitCalls, 1);
    MLSetExitProc(nullptr);
    MLExit();
    EXPECT_EQ(gExitCalls, 1);
}

// DumpProc fills this by position, so the fields must stay in the order of its parameters.
struct DumpArgs {
    long result, caller, callee;
    EntityAction ea;
    long entity;
    void* e;
    long key;
    LTUD *p1, *p2;
};
DumpArgs gDump;
long DumpProc(long result, long caller, long callee, EntityAction ea, long entity, void* e, long key, LTUD* p1,
              LTUD* p2) {
    gDump = {result, caller, callee, ea, entity, e, key, p1, p2};
    return 77;
}

TEST_F(Hooks, ModuleDumpClassPassesItsArgumentsWithoutTheSize) {
    int entity = 0;
    // Without a procedure the answer is 0, the same value a procedure could return.
    EXPECT_EQ(MLModuleDumpClass(1, 2, 700, EntityRWT, &entity, 24), 0);
    MLSetModuleDumpClassProc(DumpProc);
    // The size, 24, is not passed on, and the procedure's 77 comes back unchanged. The entity is
    // really a single int, so DumpProc may keep its address but must not read 24 bytes from it.
    EXPECT_EQ(MLModuleDumpClass(11, 12, 700, EntityRWT, &entity, 24), 77);
    EXPECT_EQ(gDump.result, 0);
    EXPECT_EQ(gDump.caller, 11);
    EXPECT_EQ(gDump.callee, 12);
    EXPECT_EQ(gDump.ea, EntityRWT);
    EXPECT_EQ(gDump.entity, 700);
    EXPECT_EQ(gDump.e, &entity);
    EXPECT_EQ(gDump.key, 0);
    EXPECT_EQ(gDump.p1, nullptr);
    EXPECT_EQ(gDump.p2, nullptr);
    MLSetModuleDumpClassProc(nullptr);
    EXPECT_EQ(MLModuleDumpClass(11, 12, 700, EntityRWT, &entity, 24), 0);
}

long InitErr(long, long, long) { return 1; }

// Only the setter call is exercised; the test has no check on when InitErr would run.
TEST_F(Hooks, InitModuleErrProcIsOnlyStored) { MLSetInitModuleErrProc(InitErr); }

TEST_F(Hooks, ActionDataSlot) {
    EXPECT_EQ(MLGetActionData(), nullptr);
    // The slot is handed out for direct writing, and its address stays the same from call to call.
    // The test sets it back to null at the end, because data is a local variable.
    void** slot = MLGetActionDataPtr();
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot, MLGetActionDataPtr());
    int data = 0;
    *slot = &data;
    EXPECT_EQ(MLGetActionData(), &data);
    *slot = nullptr;
}

// --- Process identity values ---

struct NumericValue {
    const char* name;
    void (*set)(unsigned long);
    unsigned long (*get)(void);
};

// Each row pairs a setter with its getter, and the tests below loop over the rows, so a new
// numeric value needs just one more row to be covered.
const NumericValue kValues[] = {
    {"OSID", MLSetOSID, MLGetOSID},
    {"ServiceID", MLSetServiceID, MLGetServiceID},
    {"MasterFlag", MLSetMasterFlag, MLGetMasterFlag},
    {"CID", MLSetCID, MLGetCID},
    {"Signature", MLSetSignature, MLGetSignature},
    {"ApplicationRevision", MLSetApplicationRevision, MLGetApplicationRevision},
    {"ApplicationArc", MLSetApplicationArc, MLGetApplicationArc},
    {"ServiceType", MLSetServiceType, MLGetServiceType},
    {"Environment", MLSetEnvironment, MLGetEnvironment},
    {"SSPort", MLSetSSPort, MLGetSSPort},
    {"TraceLevel", MLSetTraceLevel, MLGetTraceLevel},
};

// Holds in any test order only because the tests that set these values put them back to zero or
// empty before they end.
TEST(IdentityValues, ZeroAndEmptyAtLoad) {
    for (const NumericValue& v : kValues) EXPECT_EQ(v.get(), 0ul) << v.name;
    EXPECT_EQ(MLGetProfile(), 0u);
    EXPECT_STREQ(MLGetSSAddress(), "");
    EXPECT_STREQ(MLGetMemberID(), "");
}

TEST(IdentityValues, EachValueKeepsWhatWasSetAndOnlyThat) {
    unsigned long n = 1;
    // All values are set before one is read, each to a different multiple: 1000003 for the first
    // row, 2000006 for the second. Two names sharing storage would show up as a wrong value.
    for (const NumericValue& v : kValues) v.set(n++ * 1000003ul);
    MLSetProfile(0xFFFFFFFFu);
    n = 1;
    for (const NumericValue& v : kValues) EXPECT_EQ(v.get(), n++ * 1000003ul) << v.name;
    EXPECT_EQ(MLGetProfile(), 0xFFFFFFFFu);
    for (const NumericValue& v : kValues) v.set(0);
    MLSetProfile(0);
}

TEST(IdentityValues, TextsKeepAtMost31Characters) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"10.1.2.3", "10.1.2.3"},
        {"", ""},
        {"0123456789012345678901234567890", "0123456789012345678901234567890"},        // 31: kept
        {"01234567890123456789012345678901", "0123456789012345678901234567890"},       // 32: cut
        {"0123456789012345678901234567890123456789", "0123456789012345678901234567890"},  // 40: cut
    };
    for (const Case& c : cases) {
        MLSetSSAddress(const_cast<char*>(c.in));
        MLSetMemberID(const_cast<char*>(c.in));
        EXPECT_STREQ(MLGetSSAddress(), c.out) << c.in;
        EXPECT_STREQ(MLGetMemberID(), c.out) << c.in;
    }
    // Null clears these texts, unlike MLSetModuleName, where null leaves the name as it is.
    MLSetSSAddress(nullptr);
    EXPECT_STREQ(MLGetSSAddress(), "");
    MLSetMemberID(nullptr);
    EXPECT_STREQ(MLGetMemberID(), "");
}

TEST(NumberModule, PrintsItsNameAndEndsTheProcess) {
    // In this style gtest starts the test binary anew for the child process instead of only
    // forking, which matters when other threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Death tests match their pattern against stderr, so the child first points stdout there to
    // have printed text seen as well. The exit with code 1 ends the child only, and the test run
    // continues.
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            MLNumberModule();
        },
        ::testing::ExitedWithCode(1), "TBD: MLNumberModule\n\n");
}

}  // namespace

// Business modules over the module manager: registration, the steps a business module sees,
// the parameter blocks byte for byte, calls by identifier, user messages, class handlers by
// identifier and the update request/reply protocol.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "../../src/ModuleManager/MLAdaptersSeam.h"
#include "MLAdapters.h"
#include "MLDispatcher.h"
#include "MLHooks.h"
#include "SKFixture.h"

namespace {

// The registration and lookup calls take names as char*, so literals lose their const here.
// Nothing may write through the result, because changing a string literal is undefined behaviour.
char* Text(const char* s) { return const_cast<char*>(s); }

using Bytes = std::vector<unsigned char>;

// 8-byte words as the blocks hold them.
Bytes Words(std::initializer_list<long long> words) {
    // Words are copied in the machine's own byte order, so the expected bytes match blocks whose
    // words were stored natively. Words({24, 1}) gives 16 bytes: the word 24, then the word 1. An
    // empty list never enters the loop, so out[0] is not touched.
    Bytes out(words.size() * 8);
    size_t at = 0;
    for (long long w : words) {
        std::memcpy(&out[at], &w, 8);
        at += 8;
    }
    return out;
}
Bytes Zeros(size_t n) { return Bytes(n, 0); }
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    // Parts are joined without padding, in the order given: Cat({Words({64}), Zeros(64),
    // Zeros(64)}) is 8 + 64 + 64 = 136 bytes.
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Dictionaries: the callee's knows classes 100 (24 bytes) and 200 (40 bytes); the other knows 300.
SkeletonPtr gDict = nullptr;
// The requester of the Updates fixture gets this dictionary, which lacks kQuote, so replies for
// kQuote have to find their class through the source module instead.
SkeletonPtr gOtherDict = nullptr;
// kUnknownClass is in neither dictionary; tests use it where a class lookup has to fail.
constexpr long kQuote = 100, kOrder = 200, kOther = 300, kUnknownClass = 555;

// What a business procedure saw.
struct Event {
    std::string proc;
    long my = 0, other = 0;
    // Stays -1 for the update procedures, which have no action parameter.
    long ea = -1;
    long entity = 0;
    void* e = nullptr;
    long key = 0;
    // The tests use p1 and p2 for null checks, identity and distance. A queued call's block need
    // not outlive the call, so contents are compared through first and second.
    LTUD* p1 = nullptr;
    LTUD* p2 = nullptr;
    // Set by the extended update procedures and by Notified; Make leaves it 0 and the procedure
    // fills it in afterwards.
    LTUD ud = 0;
    Bytes first;  // the first words of each part, copied while the call runs
    Bytes second;
    Bytes message;  // the entity bytes of a user message, copied while the call runs
};
std::vector<Event> gEvents;
std::vector<std::pair<long, long>> gSteps;  // (module, step) seen by InitProc
std::vector<std::string> gOrder;            // steps and the log set-up, interleaved
// The defaults match nothing: registration refuses identifier 0, and no step is -1. gFailModule
// also chooses the module whose step LogDictionarySetUp reports.
long gFailModule = 0, gFailStep = -1;
long gActionResult = 0;

Bytes Copy(const LTUD* p, size_t words) {
    // A null part becomes empty bytes. Any other pointer is read for the full number of words, so
    // the caller must know that many are there.
    if (!p) return {};
    Bytes out(words * sizeof(LTUD));
    std::memcpy(out.data(), p, out.size());
    return out;
}

long BusinessInit(long id, long step) {
    // The step is recorded before the failure is decided, so a failing step still shows: failing
    // at step 1 leaves {2, 1}. The 9 is an arbitrary nonzero result that tests can recognise if it
    // is handed through.
    gSteps.emplace_back(id, step);
    gOrder.push_back(std::to_string(step));
    return (id == gFailModule && step == gFailStep) ? 9 : 0;
}

Event Make(const char* proc, long my, long other, long ea, long entity, void* e, long key, LTUD* p1, LTUD* p2) {
    // The initialisers follow the field order of Event, so a field added in the middle shifts
    // them. Two words are read from p1 and one from p2; a procedure that may get shorter parts has
    // to build its Event without this helper, as PointersOnly does.
    return Event{proc, my, other, ea, entity, e, key, p1, p2, 0, Copy(p1, 2), Copy(p2, 1), {}};
}

// The identifiers, action, class, entity and key a procedure was called with.
void ExpectCall(const Event& ev, const char* proc, long my, long other, long ea, long entity, void* e, long key) {
    EXPECT_EQ(ev.proc, proc);
    EXPECT_EQ(ev.my, my);
    EXPECT_EQ(ev.other, other);
    EXPECT_EQ(ev.ea, ea);
    EXPECT_EQ(ev.entity, entity);
    EXPECT_EQ(ev.e, e);
    EXPECT_EQ(ev.key, key);
}

long BusinessAction(long my, long other, EntityAction ea, long entity, void* e, long key, LTUD* p1, LTUD* p2) {
    gEvents.push_back(Make("action", my, other, ea, entity, e, key, p1, p2));
    // The bytes are taken during the call because a queued message is delivered as a copy. The
    // fixed 5 is the length the message tests send, "hello" without its terminator.
    if (ea == EntityUSR && e) gEvents.back().message.assign(static_cast<unsigned char*>(e), static_cast<unsigned char*>(e) + 5);
    return gActionResult;
}

long BusinessNotifyUpdate(long my, long other, EntityAction ea, long entity, void* e, long key, LTUD* p1, LTUD* p2) {
    gEvents.push_back(Make("notifyUpdate", my, other, ea, entity, e, key, p1, p2));
    return 21;
}

long BusinessUpdateExt(long my, long other, long entity, long key, LTUD ud) {
    Event ev = Make("updateExt", my, other, -1, entity, nullptr, key, nullptr, nullptr);
    ev.ud = ud;
    // Another module of 0 marks a user message, where ud is the address of the message bytes. An
    // update request comes from a real module and its ud is a plain number such as 555, which must
    // not be read as an address.
    if (other == 0 && ud != 0) ev.message.assign(reinterpret_cast<unsigned char*>(ud), reinterpret_cast<unsigned char*>(ud) + 5);
    gEvents.push_back(ev);
    // Differs from what the other procedures return, so a test can tell that this result came back
    // through a direct MLSendMessage. A queued message gives 0 instead, since nothing has run yet.
    return 31;
}

// A plain update procedure that reports two entities, each with a two-word time stamp.
int gQuote1 = 1, gQuote2 = 2;
// The four words differ, so a chain check can tell the first report from the second and notices
// swapped words.
LTUD gTS1[2] = {11, 12}, gTS2[2] = {13, 14};
NotifyEntityProc gGivenNotify = nullptr;
long BusinessUpdate(long my, long requester, long entity, long key, NotifyEntityProc report) {
    gEvents.push_back(Make("update", my, requester, -1, entity, nullptr, key, nullptr, nullptr));
    // Kept so that a test can tell whether the source got the requester's own procedure or another
    // one that turns reports into replies.
    gGivenNotify = report;
    if (report) {
        // The receiver goes first: the reported procedure sees the requester as its own module and
        // this source as the other one. The update event was stored above, so it precedes the
        // reports in gEvents.
        report(requester, my, EntityADD, entity, &gQuote1, key, gTS1, nullptr);
        report(requester, my, EntityADD, entity, &gQuote2, key, gTS2, nullptr);
    }
    return 0;
}

long Notified(long my, long other, EntityAction ea, long entity, void* e, long key, LTUD* p1, LTUD* p2) {
    Event ev = Make("notified", my, other, ea, entity, e, key, p1, p2);
    // Read while the procedure runs, because the dispatcher's user data tells which of its
    // registrations is being served at this moment.
    ev.ud = MLDispatcherGetUserData();
    gEvents.push_back(ev);
    return 0;
}

long LogDictionarySetUp() {
    // The module's step name is taken at the moment of the call, so the entry "log:EXPORT" shows
    // that the set-up ran before the module moved on to SETUP. With no failing module set it asks
    // for module 20, which the test must have registered.
    gOrder.push_back("log:" + std::string(MLDecodeStep(MLGetStep(MLFind(gFailModule ? gFailModule : 20, nullptr)))));
    return 0;
}

// Every test registers its own modules and removes them afterwards, so that MLStart of one test
// does not step the modules of another; the table itself only grows.
class Adapters : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        MLInit();
        if (gDict) return;  // every derived fixture is a suite of its own
        gDict = qvtest::BuildDictionary({{StructType, kQuote, "Quote", 24, {}}, {StructType, kOrder, "Order", 40, {}}});
        gOtherDict = qvtest::BuildDictionary({{StructType, kOther, "Other", 16, {}}});
    }
    void SetUp() override {
        gEvents.clear();
        gSteps.clear();
        gOrder.clear();
        gFailModule = 0;
        gFailStep = -1;
        gActionResult = 0;
        gGivenNotify = nullptr;
        MLSetOverlapRegister(0);
    }
    void TearDown() override {
        // An identifier can be listed twice or be gone already: the overlap test registers 22
        // repeatedly and the first-setup test removes 20 itself. MLRemoveModule has to accept
        // both.
        for (long id : ids_) MLRemoveModule(id);
        MLAdaptersSetLogDictionaryInit(nullptr);
        MLSetDebugProc(nullptr);
        MLSetOverlapRegister(0);
        // Runs what is still queued for this thread until a zero wait finds nothing more, so that
        // a call left by one test does not turn up in the next one's events.
        while (MLWaitCall(0) == 0) {
        }
    }
    long Ext(long id, const char* name, SkeletonPtr* sk = &gDict, ActionEntityProc action = BusinessAction) {
        const long r = MLRegisterModuleExt(id, Text(name), sk, BusinessInit, action, BusinessUpdateExt,
                                           BusinessNotifyUpdate, nullptr);
        // Only a registration that gave its identifier back is noted for removal; a refused one
        // leaves nothing to remove.
        if (r == id) ids_.push_back(id);
        return r;
    }
    // Counterpart of Ext for the plain kind: the update procedure gets a report procedure instead
    // of a user data word, and there is no NotifyUpdate. Passing nullptr as update gives a module
    // that cannot answer with entities.
    long Plain(long id, const char* name, SkeletonPtr* sk = &gDict, UpdateEntityProc update = BusinessUpdate) {
        const long r = MLRegisterModule(id, Text(name), sk, BusinessInit, BusinessAction, update, nullptr);
        if (r == id) ids_.push_back(id);
        return r;
    }
    std::vector<long> ids_;
};

// --- Registration ---

TEST_F(Adapters, RegistrationGivesTheIdentifierAndKeepsTheBusinessProcedures) {
    int api = 0;
    ASSERT_EQ(MLRegisterModuleExt(20, Text("BizExt"), &gDict, BusinessInit, BusinessAction, BusinessUpdateExt,
                                  BusinessNotifyUpdate, &api),
              20);
    ids_.push_back(20);
    MLPtr m = MLFind(20, nullptr);
    ASSERT_NE(m, nullptr);
    auto* rec = static_cast<ModulePtr>(MLGetBCP(m));
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->ActionProc, BusinessAction);
    EXPECT_EQ(rec->InitProc, BusinessInit);
    EXPECT_EQ(rec->UpdateProcExt, BusinessUpdateExt);
    EXPECT_EQ(rec->NotifyUpdate, BusinessNotifyUpdate);
    // The two kinds fill different fields of the same table. An extended module has UpdateProcExt
    // and NotifyUpdate, a plain one has UpdateProc, and the fields of the other kind stay null.
    // The plain module also registers no Res procedure with the manager, as checked below.
    EXPECT_EQ(rec->UpdateProc, nullptr);
    EXPECT_EQ(MLGetAPI(m), &api);
    EXPECT_EQ(m->Syncro, 2);
    EXPECT_NE(m->Thr, nullptr);
    EXPECT_NE(m->Res, nullptr);

    ASSERT_EQ(Plain(21, "BizPlain"), 21);
    MLPtr p = MLFind(21, nullptr);
    rec = static_cast<ModulePtr>(MLGetBCP(p));
    EXPECT_EQ(rec->UpdateProc, BusinessUpdate);
    EXPECT_EQ(rec->UpdateProcExt, nullptr);
    EXPECT_EQ(rec->NotifyUpdate, nullptr);
    EXPECT_EQ(p->Res, nullptr);
}

TEST_F(Adapters, ModuleOneBelongsToNoThread) {
    ASSERT_EQ(Ext(1, "BizStatic"), 1);
    // Belonging to no thread makes calls to module 1 run directly even from the dummy module; the
    // message and caller tests below build on this.
    MLPtr m = MLFind(1, nullptr);
    EXPECT_EQ(m->Thr, nullptr);
    EXPECT_EQ(m->Syncro, 0);
}

TEST_F(Adapters, ASecondRegistrationReplacesTheFirstWhateverTheOverlapSetting) {
    for (int overlap : {0, 1}) {
        SCOPED_TRACE(overlap);
        MLSetOverlapRegister(overlap);
        ASSERT_EQ(Ext(22, "BizTwice"), 22);
        MLPtr first = MLFind(22, nullptr);
        ASSERT_EQ(Plain(22, "BizTwice"), 22);  // same identifier and name
        // The manager's record survives, so pointers to the module stay good, while its business
        // table is replaced: the extended registration is gone and UpdateProc is the plain one.
        EXPECT_EQ(MLFind(22, nullptr), first);
        EXPECT_EQ(static_cast<ModulePtr>(MLGetBCP(first))->UpdateProc, BusinessUpdate);
        // Lookup by name then gives the newest owner. In the second round 22 is registered while
        // 23 holds the name, so the name moves in both directions.
        ASSERT_EQ(Plain(23, "BizTwice"), 23);  // same name, new identifier
        EXPECT_EQ(MLFind(0, Text("BizTwice"))->ID, 23);
    }
}

TEST_F(Adapters, ReplacingAModuleOfAnotherKindLeavesItsTableAlone) {
    // Static storage, not heap memory: freeing it as if it were a business table would be an
    // error, and its address stays valid after the test body has ended.
    static int foreign = 0;
    static long id = 300;  // a module never registered before, also when the tests repeat
    ++id;
    const std::string name = "RawFirst" + std::to_string(id);
    MLPtr m = MLRegister(id, Text(name.c_str()), &gDict, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         ML_REG_SYNCRO);
    ASSERT_NE(m, nullptr);
    MLSetBCP(m, &foreign);  // not ours to free
    ASSERT_EQ(Ext(id, name.c_str()), id);
    EXPECT_EQ(MLFind(id, nullptr), m);
    EXPECT_EQ(static_cast<ModulePtr>(MLGetBCP(m))->ActionProc, BusinessAction);
}

TEST_F(Adapters, RegistrationFailures) {
    EXPECT_EQ(MLRegisterModuleExt(0, Text("NoId"), &gDict, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(MLRegisterModule(24, nullptr, &gDict, nullptr, nullptr, nullptr, nullptr), -1);
    // 4242 is an identifier no test registers; later tests use it for an unknown module too.
    EXPECT_EQ(MLInitOneModule(4242), 1);
    EXPECT_EQ(CheckModulesSK(), 0);
}

// --- Steps ---

struct StepCase {
    const char* name;
    bool extended;
    long failStep;               // the business step that fails, -1 for none
    // As the cases below show, 2 goes with EXPORT, 1 with SETUP, 4 with RUN, 5 with SHUTDOWN and 3
    // with EXIT. The numbers do not follow the order in time: a full run is 2, 1, 4, 5, 3.
    std::vector<long> start;     // steps the business InitProc sees during MLStart(3)
    int startResult;
    MLStep startStatus;          // the module's status after MLStart
    std::vector<long> stop;      // and during MLStop(3)
    int stopResult;
    MLStep stopStatus;
};

// GoogleTest finds PrintTo by argument-dependent lookup and prints the case by its name; otherwise
// it would dump the bytes of the struct.
void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

class StepSequence : public Adapters, public ::testing::WithParamInterface<StepCase> {
protected:
    // The steps module 25 saw since the last call.
    static std::vector<long> Seen() {
        std::vector<long> seen;
        for (auto [id, step] : gSteps) {
            // MLStart and MLStop step whatever is registered, so this also shows that no module of
            // another test is left in the table.
            EXPECT_EQ(id, 25);
            seen.push_back(step);
        }
        gSteps.clear();
        return seen;
    }
};

TEST_P(StepSequence, StartAndStopAsTheBusinessModuleSeesThem) {
    const StepCase& c = GetParam();
    ASSERT_EQ(c.extended ? Ext(25, "BizSteps") : Plain(25, "BizSteps"), 25);
    // Set for the cases without failure as well; their failStep of -1 matches no step, so
    // BusinessInit returns 0 throughout.
    gFailModule = 25;
    gFailStep = c.failStep;
    EXPECT_EQ(MLStart(3), c.startResult);
    EXPECT_EQ(Seen(), c.start);
    EXPECT_EQ(MLGetStep(MLFind(25, nullptr)), c.startStatus);
    // MLStop also runs after a failed start. A module whose start broke off at EXPORT, having seen
    // just {2}, still gets 5 and 3 and ends in EXIT.
    EXPECT_EQ(MLStop(3), c.stopResult);
    EXPECT_EQ(Seen(), c.stop);
    EXPECT_EQ(MLGetStep(MLFind(25, nullptr)), c.stopStatus);
}

INSTANTIATE_TEST_SUITE_P(
    Adapters, StepSequence,
    ::testing::Values(
        StepCase{"Extended", true, -1, {2, 1, 4}, 0, MLStepRUN, {5, 3}, 0, MLStepEXIT},
        StepCase{"Plain", false, -1, {2, 1, 4}, 0, MLStepRUN, {5, 3}, 0, MLStepEXIT},
        // A failure ends the run with the status already moved; no later step is run.
        StepCase{"FailsAtExport", true, 2, {2}, -1, MLStepEXPORT, {5, 3}, 0, MLStepEXIT},
        StepCase{"FailsAtSetup", true, 1, {2, 1}, -1, MLStepSETUP, {5, 3}, 0, MLStepEXIT},
        StepCase{"FailsAtRun", false, 4, {2, 1, 4}, -1, MLStepRUN, {5, 3}, 0, MLStepEXIT},
        StepCase{"FailsAtShutdown", true, 5, {2, 1, 4}, 0, MLStepRUN, {5}, -1, MLStepSHUTDOWN},
        StepCase{"FailsAtExit", false, 3, {2, 1, 4}, 0, MLStepRUN, {5, 3}, -1, MLStepEXIT}),
    [](const ::testing::TestParamInfo<StepCase>& i) { return std::string(i.param.name); });

TEST_F(Adapters, TheLastAdapterStepIsTheLastManagerStepThatMovedAModule) {
    ASSERT_EQ(Ext(26, "BizLastStep"), 26);
    ASSERT_EQ(MLStart(3), 0);
    // MLGetStatus speaks for the manager and MLGetStep for one module. The two differ here: after
    // the same MLStart the step cases above find their module in RUN.
    EXPECT_EQ(MLGetStatus(), MLStepSETUP);  // the manager's RUN step found the module there already
    EXPECT_EQ(MLStopModule(), 0);
    EXPECT_EQ(MLGetStatus(), MLStepSHUTDOWN);
}

TEST_F(Adapters, InitModuleAndInitOneModuleRunTheSameSequence) {
    ASSERT_EQ(Ext(27, "BizInitAll"), 27);
    EXPECT_EQ(MLInitModule(), 0);
    EXPECT_EQ(gSteps, (std::vector<std::pair<long, long>>{{27, 2}, {27, 1}, {27, 4}}));
    gSteps.clear();
    ASSERT_EQ(Plain(28, "BizInitOne"), 28);
    EXPECT_EQ(MLInitOneModule(28), 0);
    // Module 27 is still registered but does not appear: MLInitOneModule steps the named module
    // alone, where MLInitModule takes the registered ones.
    EXPECT_EQ(gSteps, (std::vector<std::pair<long, long>>{{28, 2}, {28, 1}, {28, 4}}));
    gFailModule = 29;
    gFailStep = 1;
    ASSERT_EQ(Plain(29, "BizInitOneFails"), 29);
    // MLStart turns the same kind of failure into -1, so a caller that needs the business code has
    // to initialise the module singly.
    EXPECT_EQ(MLInitOneModule(29), 9);  // the business result itself
}

TEST_F(Adapters, StepNoticesFromOtherModulesAreIgnored) {
    ASSERT_EQ(Ext(30, "BizNoticeA"), 30);
    ASSERT_EQ(Ext(31, "BizNoticeB"), 31);
    MLPtr a = MLFind(30, nullptr);
    MLPtr b = MLFind(31, nullptr);
    // Calls the procedure the adapters registered as the manager would to tell module 30 about a
    // step of module 31. Since the notice is not about 30 itself, no business step runs and its
    // status stays where it was.
    EXPECT_EQ(a->Init(a, MLGetStep(a), b, MLStepSTART), 0);
    EXPECT_TRUE(gSteps.empty());
    EXPECT_EQ(MLGetStep(a), MLStepUNDEF);
}

TEST_F(Adapters, TheFirstSetupSetsUpTheLogDictionaryOnceBeforeTheStatusMoves) {
    // The log set-up runs at the first SETUP of the process, which an earlier test may already
    // have used up. Without this reset the outcome would depend on the order of the tests.
    MLAdaptersResetFirstSetup();
    MLAdaptersSetLogDictionaryInit(LogDictionarySetUp);
    ASSERT_EQ(Ext(20, "BizFirstSetup"), 20);
    ASSERT_EQ(MLStart(3), 0);
    EXPECT_EQ(gOrder, (std::vector<std::string>{"2", "log:EXPORT", "1", "4"}));
    gOrder.clear();
    MLRemoveModule(20);  // a module already in RUN would be stepped again from START
    // A second module goes through the same steps without a log entry, because the set-up belongs
    // to the process and not to a module.
    ASSERT_EQ(Ext(32, "BizSecondSetup"), 32);
    ASSERT_EQ(MLStart(3), 0);
    EXPECT_EQ(gOrder, (std::vector<std::string>{"2", "1", "4"}));
}

// --- Parameter blocks, byte for byte ---

// A static module that keeps the raw block of each call; calls to it are always direct.
struct Raw {
    std::string kind;
    // -1 stands for a null caller; the dummy module, used when no registered module calls, has
    // identifier 0.
    long from = -1;
    long action = -1;
    long entity = 0;
    void* e = nullptr;
    long key = 0;
    Bytes block;
};
std::vector<Raw> gRaw;
void KeepRaw(const char* kind, MLPtr from, MLAction a, long entity, void* e, long key, void* Param, int ParamLen) {
    Raw r;
    r.kind = kind;
    r.from = from ? from->ID : -1;
    r.action = a;
    r.entity = entity;
    r.e = e;
    r.key = key;
    // The block is copied since it need not outlive the call. A null or empty parameter leaves it
    // empty, which no block case expects.
    if (Param && ParamLen > 0) r.block.assign(static_cast<unsigned char*>(Param), static_cast<unsigned char*>(Param) + ParamLen);
    gRaw.push_back(r);
}
long RawAction(MLPtr, MLPtr from, MLAction a, long entity, void* e, long key, void* P, int L) {
    KeepRaw("action", from, a, entity, e, key, P, L);
    return 0;
}
long RawReq(MLPtr, MLPtr from, MLAction a, long entity, void* e, long key, void* P, int L) {
    KeepRaw("req", from, a, entity, e, key, P, L);
    return 0;
}
long RawRes(MLPtr, MLPtr from, MLAction a, long entity, void* e, long key, void* P, int L, long, void*) {
    KeepRaw("res", from, a, entity, e, key, P, L);
    return 0;
}

constexpr long kSink = 900, kCaller = 901;
int gEntity = 0;
// Every word of gP1 and gP2 is different, so a block shows where each of its words came from. Six
// words are more than MLExtCallModule takes: it has no length parameters and carries four words,
// 32 bytes, of each part.
LTUD gP1[6] = {1, 2, 3, 4, 5, 6};
LTUD gP2[6] = {7, 8, 9, 10, 11, 12};
char gMessage[] = "hello";

struct BlockCase {
    const char* name;
    // A plain function pointer: the lambdas in the table capture nothing and work on globals and
    // statics.
    void (*call)();
    const char* kind;
    long action;
    long entity;
    void* e;
    long key;
    Bytes block;
};

long NotifyMarker(long, long, EntityAction, long, void*, long, LTUD*, LTUD*) { return 0; }
// A request record holds the procedure's address as one 8-byte word, so the expected block needs
// it as a number.
long long Addr(NotifyEntityProc p) { return static_cast<long long>(reinterpret_cast<intptr_t>(p)); }

void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }

// An action block is a length word, the first part and the second part, the length counting the
// first part in bytes. Words({24, 1, 2, 3, 7, 8}) is 8 + 24 + 16 = 48 bytes. An empty first part
// without source becomes one zero word, so the length reads 8; with a source the length stays 0
// and the second part follows at once. Update requests use another form, eight words: procedure,
// user data, and 1 for an extended request, the rest zero.
const BlockCase kBlockCases[] = {
    {"CallModule", [] { MLCallModule(kCaller, kSink, EntityRWT, kQuote, &gEntity, 3); }, "action", EntityRWT,
     kQuote, &gEntity, 3, Cat({Words({64}), Zeros(64), Zeros(64)})},
    {"ExtCallModule",
     [] { MLExtCallModule(kCaller, kSink, EntityDEL, kQuote, &gEntity, 4, gP1, gP2); },
     "action", EntityDEL, kQuote, &gEntity, 4,
     Cat({Words({64, 1, 2, 3, 4}), Zeros(32), Words({7, 8, 9, 10}), Zeros(32)})},
    {"ExtCallModuleWithoutParts",
     [] { MLExtCallModule(kCaller, kSink, EntityADD, kQuote, &gEntity, 0, nullptr, nullptr); },
     "action", EntityADD, kQuote, &gEntity, 0, Cat({Words({64}), Zeros(128)})},
    {"Ext2CallModule",
     [] { MLExt2CallModule(kCaller, kSink, EntityKIL, kOrder, &gEntity, 5, gP1, gP2, 24, 16, ML_CALL_NORMAL, 0); },
     "action", EntityKIL, kOrder, &gEntity, 5, Words({24, 1, 2, 3, 7, 8})},
    {"Ext2CallModuleEmptyFirstWithoutSource",
     [] { MLExt2CallModule(kCaller, kSink, EntityADD, kQuote, &gEntity, 0, nullptr, gP2, 0, 16, 0, 0); },
     "action", EntityADD, kQuote, &gEntity, 0, Words({8, 0, 7, 8})},
    {"Ext2CallModuleEmptyFirstWithSource",
     [] { MLExt2CallModule(kCaller, kSink, EntityADD, kQuote, &gEntity, 0, gP1, gP2, 0, 16, 0, 0); },
     "action", EntityADD, kQuote, &gEntity, 0, Words({0, 7, 8})},
    {"Ext2CallModulePartsWithoutSources",
     [] { MLExt2CallModule(kCaller, kSink, EntityADD, kQuote, &gEntity, 0, nullptr, nullptr, 16, 8, 0, 0); },
     "action", EntityADD, kQuote, &gEntity, 0, Words({16, 0, 0, 0})},
    {"Ext2CallModuleFillsTheWholeArea",
     [] {
         // Static because the lambda may not capture. Of the 31 words, 25 make the first part (200
         // bytes) and 6 the second (48 bytes); with the length word that is 256 bytes, the largest
         // block accepted.
         static LTUD big[31];
         for (int i = 0; i < 31; ++i) big[i] = i + 1;
         MLExt2CallModule(kCaller, kSink, EntityADD, kQuote, &gEntity, 0, big, big + 25, 200, 48, 0, 0);
     },
     "action", EntityADD, kQuote, &gEntity, 0,
     [] {
         Bytes b = Words({200});
         for (int i = 1; i <= 25; ++i) b = Cat({b, Words({i})});
         for (int i = 26; i <= 31; ++i) b = Cat({b, Words({i})});
         return b;
     }()},
    {"SendMessage", [] { MLSendMessage(kSink, 4711, gMessage, 5); }, "req", EntityUSR, 4711, gMessage, 0,
     Cat({Words({32}), Zeros(64)})},
    {"UpdateMeEntity", [] { MLUpdateMeEntity(kCaller, kSink, kQuote, 6, NotifyMarker); }, "req", EntityADD, kQuote,
     nullptr, 6, Cat({Words({Addr(NotifyMarker), 0, 0}), Zeros(40)})},
    {"UpdateMeEntityExt", [] { MLUpdateMeEntityExt(kCaller, kSink, kQuote, 6, 555); }, "req", EntityADD, kQuote,
     nullptr, 6, Cat({Words({0, 555, 1}), Zeros(40)})},
    {"UpdateMeEntityReply",
     [] {
         // The two time stamp words form the 16-byte first part and the user data word the second.
         // Without a time stamp the first part is still there, as zeros, so the user data stays at
         // the same place.
         LTUD ts[2] = {1700000000, 123456};
         MLUpdateMeEntityReply(kCaller, kSink, kQuote, &gEntity, 7, ts, 555);
     },
     "res", EntityADD, kQuote, &gEntity, 7, Words({16, 1700000000, 123456, 555})},
    {"UpdateMeEntityReplyWithoutTimeStamp",
     [] { MLUpdateMeEntityReply(kCaller, kSink, kQuote, nullptr, 7, nullptr, -1); }, "res", EntityADD, kQuote,
     nullptr, 7, Words({16, 0, 0, -1})},
};

class RawCalls : public Adapters {
protected:
    void SetUp() override {
        Adapters::SetUp();
        gRaw.clear();
        // The sink takes actions, requests and replies, and KeepRaw notes which of the three a
        // call arrived as.
        ASSERT_NE(MLRegister(kSink, Text("RawSink"), &gDict, nullptr, RawAction, nullptr, RawReq, RawRes, nullptr,
                             ML_REG_STATIC),
                  nullptr);
        // A registered caller makes the sink see 901 and not the dummy module. It has no
        // dictionary, so an action call can learn the class size from the callee alone.
        ASSERT_NE(MLRegister(kCaller, Text("RawCaller"), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, ML_REG_STATIC),
                  nullptr);
        ids_.push_back(kSink);
        ids_.push_back(kCaller);
    }
};

class BlockLayout : public RawCalls, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(BlockLayout, BytesAsTheCalleeReceivesThem) {
    const BlockCase& c = GetParam();
    c.call();
    // Checked with ASSERT because gRaw[0] is read next; a refused call would leave gRaw empty.
    ASSERT_EQ(gRaw.size(), 1u);
    const Raw& r = gRaw[0];
    EXPECT_EQ(r.kind, c.kind);
    // MLSendMessage takes no sender, so the message arrives from the dummy module, whose
    // identifier is 0.
    EXPECT_EQ(r.from, std::string(c.name) == "SendMessage" ? 0 : kCaller);
    EXPECT_EQ(r.action, c.action);
    EXPECT_EQ(r.entity, c.entity);
    EXPECT_EQ(r.e, c.e);
    EXPECT_EQ(r.key, c.key);
    EXPECT_EQ(r.block.size(), c.block.size());
    EXPECT_EQ(r.block, c.block);
}

INSTANTIATE_TEST_SUITE_P(Adapters, BlockLayout, ::testing::ValuesIn(kBlockCases),
                         [](const ::testing::TestParamInfo<BlockCase>& i) { return std::string(i.param.name); });

TEST_F(RawCalls, ACallForAClassTheCalleeLacksCallsNothing) {
    EXPECT_EQ(MLCallModule(kCaller, kSink, EntityADD, kUnknownClass, &gEntity, 0), -1);
    EXPECT_EQ(MLExtCallModule(kCaller, kSink, EntityADD, kUnknownClass, &gEntity, 0, gP1, gP2), -1);
    EXPECT_EQ(MLExt2CallModule(kCaller, kSink, EntityADD, kUnknownClass, &gEntity, 0, gP1, gP2, 8, 8, 0, 0), -1);
    EXPECT_EQ(MLCallModule(kCaller, 4242, EntityADD, kQuote, &gEntity, 0), -1);  // no such callee
    EXPECT_TRUE(gRaw.empty());
    // With an entity length of its own the call needs no class size.
    EXPECT_EQ(MLExt2CallModule(kCaller, kSink, EntityADD, kUnknownClass, &gEntity, 0, gP1, gP2, 8, 8, 0, 4), 0);
    EXPECT_EQ(gRaw.size(), 1u);
}

TEST_F(RawCalls, Ext2CallModuleRefusesPartsThatDoNotFitItsBlock) {
    // 40 words are 320 bytes, more than any accepted part, so the accepted copies stay inside the
    // array. The huge lengths have to be refused before anything is copied.
    static LTUD big[40] = {};
    struct Case {
        long lenP1, lenP2;
        long result;
    } cases[] = {
        {200, 48, 0},    // 8 + 200 + 48 = 256: fits exactly
        {200, 49, -1},   // one byte over
        {248, 0, 0},     // the first part alone fills the area
        {249, 0, -1},
        {0, 241, -1},    // an empty first part without source still takes its zero word
        {0, 240, 0},
        {-8, 8, -1},
        {8, -1, -1},
        {1L << 40, 8, -1},
        {8, 1L << 40, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.lenP1) + "/" + std::to_string(c.lenP2));
        gRaw.clear();
        // A null source with length 0 brings in the zero word, which counts against the area: 8 +
        // 8 + 240 = 256 fits and 241 does not. For other lengths the source is given and the
        // length word is the only addition.
        LTUD* first = c.lenP1 == 0 ? nullptr : big;
        EXPECT_EQ(MLExt2CallModule(kCaller, kSink, EntityADD, kQuote, &gEntity, 0, first, big, c.lenP1, c.lenP2, 0, 0),
                  c.result);
        // A refusal has to come before the call: the sink must not see a shortened block.
        EXPECT_EQ(gRaw.size(), c.result == 0 ? 1u : 0u);
    }
}

TEST_F(RawCalls, AReplyForAClassNeitherModuleKnowsIsNotSent) {
    MLUpdateMeEntityReply(kCaller, kSink, kUnknownClass, &gEntity, 0, nullptr, 1);
    // Sent both ways, so that the module with a dictionary is once the receiver and once the
    // sender; neither place helps for a class it does not know.
    MLUpdateMeEntityReply(kSink, kCaller, kUnknownClass, &gEntity, 0, nullptr, 1);
    EXPECT_TRUE(gRaw.empty());
}

// --- Calls between business modules ---

TEST_F(Adapters, ActionAdapterPassesIdentifiersAndBothParts) {
    ASSERT_EQ(Ext(40, "BizCaller"), 40);
    ASSERT_EQ(Ext(41, "BizCallee"), 41);
    // Comes back as the result of MLExtCallModule, which shows that a direct call hands the
    // business result through unchanged.
    gActionResult = 17;
    EXPECT_EQ(MLExtCallModule(40, 41, EntityRWT, kQuote, &gEntity, 2, gP1, gP2), 17);
    ASSERT_EQ(gEvents.size(), 1u);
    const Event& ev = gEvents[0];
    ExpectCall(ev, "action", 41, 40, EntityRWT, kQuote, &gEntity, 2);
    ASSERT_NE(ev.p1, nullptr);
    ASSERT_NE(ev.p2, nullptr);
    EXPECT_EQ(ev.p2 - ev.p1, 8);  // the second part starts past the 64-byte first part
    EXPECT_EQ(ev.first, Copy(gP1, 2));
    EXPECT_EQ(ev.second, Copy(gP2, 1));

    // An unregistered caller is the dummy module, whose calls run directly only on a module
    // that belongs to no thread.
    ASSERT_EQ(Ext(1, "BizStaticCallee"), 1);
    gEvents.clear();
    EXPECT_EQ(MLCallModule(4242, 1, EntityADD, kQuote, &gEntity, 0), 17);
    ASSERT_EQ(gEvents.size(), 1u);
    EXPECT_EQ(gEvents[0].my, 1);
    EXPECT_EQ(gEvents[0].other, 0);
}

TEST_F(Adapters, SecondPartOfAnExt2CallDependsOnTheFirstPartsSource) {
    ASSERT_EQ(Ext(39, "BizExt2Caller"), 39);
    ASSERT_EQ(Ext(42, "BizExt2"), 42);
    EXPECT_EQ(MLExt2CallModule(39, 42, EntityADD, kQuote, &gEntity, 0, nullptr, gP2, 0, 16, 0, 0), 0);
    // This block is {0, 7, 8}. Its length word is 0, and from that the adapter gives no second
    // part although the bytes are there. The call before sent {8, 0, 7, 8}, where the second part
    // starts at 8 + 8 = 16.
    EXPECT_EQ(MLExt2CallModule(39, 42, EntityADD, kQuote, &gEntity, 0, gP1, gP2, 0, 16, 0, 0), 0);
    ASSERT_EQ(gEvents.size(), 2u);
    ASSERT_NE(gEvents[0].p2, nullptr);  // reachable past the zero word
    EXPECT_EQ(gEvents[0].second, Copy(gP2, 1));
    EXPECT_EQ(gEvents[1].p2, nullptr);
}

// A raw call may carry anything as its parameter: the adapters never point a business
// procedure outside what was passed, nor read beyond it.
long PointersOnly(long, long, EntityAction, long, void*, long, LTUD* p1, LTUD* p2) {
    // Built without Make, which would read two words through p1 and one through p2: here a part
    // may be shorter than that, and p2 may point just at the end of the block.
    Event ev;
    ev.p1 = p1;
    ev.p2 = p2;
    gEvents.push_back(ev);
    return 0;
}

TEST_F(Adapters, ABlockShorterThanItClaimsYieldsNoPartOutsideIt) {
    ASSERT_EQ(Ext(36, "BizRawCaller"), 36);
    ASSERT_EQ(Ext(37, "BizRawCallee", &gDict, PointersOnly), 37);
    MLPtr from = MLFind(36, nullptr);
    MLPtr to = MLFind(37, nullptr);
    struct Case {
        const char* name;
        Bytes param;
        // The second part starts at 8 plus the length word. Words({8, 1}) puts it at 16, exactly
        // the end of the block, and it is still given, with nothing to read there. A length of
        // 1000 puts it at 1008, past the 16 bytes, so it is null; so is it for a negative length.
        bool first, second;  // which parts the business procedure gets
    } cases[] = {
        {"NoBlock", {}, false, false},
        {"ShorterThanTheLengthWord", Bytes{8, 0, 0, 0}, false, false},
        {"FirstPartPastTheEnd", Words({1000, 1}), true, false},
        {"NegativeLength", Words({-8, 1}), true, false},
        {"EmptySecondPart", Words({8, 1}), true, true},
        {"Complete", Words({8, 1, 2}), true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gEvents.clear();
        Bytes param = c.param;  // exactly as long as the case says, so that a read past it shows
        // data() of an empty vector need not be null, so the case without a block passes nullptr
        // explicitly.
        void* data = param.empty() ? nullptr : param.data();
        MLCall(from, to, MLADD, kQuote, &gEntity, 24, 0, data, static_cast<int>(param.size()), ML_CALL_NORMAL,
               nullptr);
        ASSERT_EQ(gEvents.size(), 1u);
        EXPECT_EQ(gEvents[0].p1 != nullptr, c.first);
        EXPECT_EQ(gEvents[0].p2 != nullptr, c.second);
    }
}

// A plain module's update request record shorter than its eight words reads as zeros past its
// end: here only the procedure word is there.
TEST_F(Adapters, AShortUpdateRequestReadsAsZerosPastItsEnd) {
    ASSERT_EQ(Ext(36, "BizRawRequester"), 36);
    ASSERT_EQ(Plain(37, "BizRawSource"), 37);
    NotifyEntityProc proc = Notified;
    Bytes rec(sizeof proc);
    // The record is 8 bytes where a full one has 64. The missing third word, 1 in an extended
    // request, reads as 0, so this counts as a plain request.
    std::memcpy(rec.data(), &proc, sizeof proc);
    EXPECT_EQ(MLCall(MLFind(36, nullptr), MLFind(37, nullptr), MLADD, kQuote, nullptr, 0, 9, rec.data(),
                     static_cast<int>(rec.size()), ML_CALL_REQ, nullptr),
              1);
    EXPECT_EQ(gGivenNotify, Notified);  // not a new caller: the procedure itself, and no end reply
    // The source's update event and its two reports, which went straight to Notified. An extended
    // request would have added an end reply.
    ASSERT_EQ(gEvents.size(), 3u);
    EXPECT_EQ(gEvents[2].proc, "notified");
}

TEST_F(Adapters, AModuleWithoutActionProcedureGivesOne) {
    ASSERT_EQ(Ext(39, "BizNoActionCaller"), 39);
    ASSERT_EQ(Ext(43, "BizNoAction", &gDict, nullptr), 43);
    EXPECT_EQ(MLCallModule(39, 43, EntityADD, kQuote, &gEntity, 0), 1);
}

TEST_F(Adapters, HandlersByIdentifierReceiveTheCallAfterTheCallee) {
    ASSERT_EQ(Ext(44, "BizOwner"), 44);
    ASSERT_EQ(Ext(45, "BizListener"), 45);
    MLSetStatus(MLFind(45, nullptr), MLStepRUN);  // handlers run for modules in SETUP or RUN
    MLSetModuleHandler(45, 44, kQuote, Notified);
    MLSetModuleHandler(45, 44, kUnknownClass, Notified);  // refused without report
    MLSetModuleHandler(4242, 44, kQuote, Notified);       // unknown module: nothing

    ASSERT_EQ(Ext(39, "BizOwnerCaller"), 39);
    // The three modules belong to this thread, so the call is direct and the handler has already
    // run when it returns. The refused registrations add no event: one comes from the callee and
    // one from the listener.
    EXPECT_EQ(MLExtCallModule(39, 44, EntityDEL, kQuote, &gEntity, 8, gP1, gP2), 0);
    ASSERT_EQ(gEvents.size(), 2u);
    EXPECT_EQ(gEvents[0].proc, "action");
    const Event& h = gEvents[1];
    ExpectCall(h, "notified", 45, 44, EntityDEL, kQuote, &gEntity, 8);
    EXPECT_EQ(h.first, Copy(gP1, 2));
    EXPECT_EQ(h.second, Copy(gP2, 1));

    gEvents.clear();
    gActionResult = 5;  // a result other than 0 runs no handler
    EXPECT_EQ(MLCallModule(39, 44, EntityADD, kQuote, &gEntity, 0), 5);
    EXPECT_EQ(gEvents.size(), 1u);
}

// A call as one record: the callee and its handlers by identifier read both parts where the
// caller wrote them (no copy of the block), and the entity length comes from the callee's
// dictionary when the record gives none.
TEST_F(Adapters, ARecordCallHandsItsOwnPartsToTheCalleeAndItsHandlers) {
    ASSERT_EQ(Ext(48, "BizRecOwner"), 48);
    ASSERT_EQ(Ext(49, "BizRecListener"), 49);
    ASSERT_EQ(Ext(39, "BizRecCaller"), 39);
    MLSetStatus(MLFind(49, nullptr), MLStepRUN);
    MLSetModuleHandler(49, 48, kQuote, Notified);
    MLCallRec call;
    call.MyModuleID = 39;
    call.ModuleID = 48;
    call.EA = EntityDEL;
    call.EntityID = kQuote;
    call.Entity = &gEntity;
    call.KeyID = 8;
    call.First[0] = 11;
    call.First[1] = 12;
    call.Second[0] = 21;
    EXPECT_EQ(MLCallModuleRec(call), 0);
    ASSERT_EQ(gEvents.size(), 2u);
    ExpectCall(gEvents[0], "action", 48, 39, EntityDEL, kQuote, &gEntity, 8);
    ExpectCall(gEvents[1], "notified", 49, 48, EntityDEL, kQuote, &gEntity, 8);
    for (const Event& ev : gEvents) {
        // Equal addresses, not just equal contents: callee and handler work on the record itself.
        // It therefore has to stay alive, and a callee that writes to its parts changes what the
        // handlers read after it.
        EXPECT_EQ(ev.p1, call.First);
        EXPECT_EQ(ev.p2, call.Second);
        EXPECT_EQ(ev.first, Copy(call.First, 2));
        EXPECT_EQ(ev.second, Copy(call.Second, 1));
    }

    gEvents.clear();
    // The record is used again with nothing but its class changed, so the length found for kQuote
    // in the first call must not be taken for this one.
    call.EntityID = kUnknownClass;  // no length given and none known: nothing is called
    EXPECT_EQ(MLCallModuleRec(call), -1);
    EXPECT_TRUE(gEvents.empty());
}

// The modules a record names are used only at the module generation they were found at: once
// the table changed, both are looked up again by identifier.
TEST_F(Adapters, ARecordCallLooksItsModulesUpAgainOnceTheTableChanged) {
    ASSERT_EQ(Ext(39, "BizStaleCaller"), 39);
    ASSERT_EQ(Ext(50, "BizStaleDecoy"), 50);
    MLCallRec call;
    call.MyModuleID = 39;
    call.ModuleID = 51;
    call.From = MLFind(39, nullptr);
    call.To = MLFind(50, nullptr);  // found before 51 was registered, where 51 now stands
    // Taken before 51 is registered, so that registration makes the record's modules stale. If the
    // generation did not change then, the record would be trusted and module 50 called.
    call.ModulesAt = MLModulesGeneration();
    call.EntityID = kQuote;
    call.Entity = &gEntity;
    ASSERT_EQ(Ext(51, "BizStaleOwner"), 51);
    EXPECT_EQ(MLCallModuleRec(call), 0);
    ASSERT_EQ(gEvents.size(), 1u);
    // The record never set EA, so the expected EntityADD is its default; likewise KeyID is 0.
    ExpectCall(gEvents[0], "action", 51, 39, EntityADD, kQuote, &gEntity, 0);
}

TEST_F(Adapters, TheDispatcherAsAModuleHandlerFansOutToItsProcedures) {
    ASSERT_EQ(Ext(46, "BizGateway"), 46);
    ASSERT_EQ(Ext(47, "BizClient"), 47);
    MLSetStatus(MLFind(47, nullptr), MLStepRUN);
    MLSetModuleHandler(47, 46, kOrder, MLDispatcherEntity);
    // The same procedure is registered twice for the class. The user data keeps the registrations
    // apart, and Notified reads it back through MLDispatcherGetUserData.
    MLDispatcherRegister(kOrder, Notified, reinterpret_cast<void*>(1));
    MLDispatcherRegister(kOrder, Notified, reinterpret_cast<void*>(2));
    EXPECT_EQ(MLCallModule(47, 46, EntityADD, kOrder, &gEntity, 1), 0);
    // Event 0 is the action of module 46; events 1 and 2 are the two registrations, in the order
    // they were made, so the index equals the user data.
    ASSERT_EQ(gEvents.size(), 3u);
    for (int i = 1; i <= 2; ++i) {
        EXPECT_EQ(gEvents[i].proc, "notified");
        EXPECT_EQ(gEvents[i].my, 47);
        EXPECT_EQ(gEvents[i].other, 46);
        EXPECT_EQ(gEvents[i].ud, i);
    }
    // The registrations belong to the dispatcher, not to module 47, so removing the modules in
    // TearDown does not undo them. Class, procedure and user data name the one to drop.
    MLDispatcherUnregister(kOrder, Notified, reinterpret_cast<void*>(1));
    MLDispatcherUnregister(kOrder, Notified, reinterpret_cast<void*>(2));
}

// The adapters' own results, through the procedures they registered with the manager: 1 for a
// missing business procedure, -1 for a null module, caller or handler, 0 from the result adapter.
TEST_F(Adapters, AdapterResultsWithoutBusinessProcedures) {
    ASSERT_EQ(MLRegisterModuleExt(33, Text("BizBareExt"), &gDict, nullptr, nullptr, nullptr, nullptr, nullptr), 33);
    ids_.push_back(33);
    ASSERT_EQ(MLRegisterModule(34, Text("BizBarePlain"), &gDict, nullptr, nullptr, nullptr, nullptr), 34);
    ids_.push_back(34);
    MLPtr ext = MLFind(33, nullptr);
    MLPtr plain = MLFind(34, nullptr);
    ASSERT_EQ(Ext(35, "BizBareListener"), 35);
    MLPtr listener = MLFind(35, nullptr);
    // Registering a null business procedure still adds a handler: what the manager holds is the
    // adapter's own procedure, and the missing one is noticed when it runs.
    MLSetModuleHandler(35, 33, kQuote, nullptr);
    // Handler lists are indexed by the position of the class in the owner's dictionary, not by its
    // identifier, so EH[pos] holds the handlers for kQuote.
    const long pos = SKFindObjPos(gDict, kQuote);
    ASSERT_GE(pos, 0);
    ASSERT_GT(ext->NumEH, pos);
    ASSERT_EQ(ext->EH[pos].NumHandlers, 1);
    MLNotifyProc handler = ext->EH[pos].MH[0].Handler;
    ASSERT_NE(handler, nullptr);
    // Handed back to the handler below, as the manager would do; through it the adapter reaches
    // what was registered for module 35.
    void* ud = ext->EH[pos].MH[0].UD;
    // A full extended request record: no procedure, user data 77, the extended mark 1, then zeros,
    // 24 + 40 = 64 bytes. The Req calls below pass that length.
    const Bytes update = Cat({Words({0, 77, 1}), Zeros(40)});
    void* rec = const_cast<unsigned char*>(update.data());

    // The calls run while the array is initialised, one after the other in the order listed; the
    // loop afterwards just compares the results.
    struct Case {
        const char* name;
        long result;
        long expected;
    } cases[] = {
        {"ActionWithoutActionProc", ext->Action(ext, listener, MLADD, kQuote, &gEntity, 0, nullptr, 0), 1},
        {"ActionOfNoModule", ext->Action(nullptr, listener, MLADD, kQuote, &gEntity, 0, nullptr, 0), -1},
        {"Result", ext->Result(ext, listener, MLADD, kQuote, &gEntity, 0, nullptr, 0, 0, nullptr), 0},
        {"ExtUpdateWithoutUpdateProc", ext->Req(ext, listener, MLADD, kQuote, nullptr, 0, rec, 64), 1},
        {"ExtUpdateOfNoModule", ext->Req(nullptr, listener, MLADD, kQuote, nullptr, 0, rec, 64), -1},
        {"NotifyUpdateWithoutProc", ext->Res(ext, listener, MLADD, kQuote, &gEntity, 0, nullptr, 0, 0, nullptr), 1},
        {"NotifyUpdateOfNoModule", ext->Res(nullptr, listener, MLADD, kQuote, &gEntity, 0, nullptr, 0, 0, nullptr),
         -1},
        {"HandlerWithoutProc", handler(listener, ext, MLADD, kQuote, &gEntity, 0, nullptr, 0, 0, ud), -1},
        {"PlainUpdateOfNoCaller", plain->Req(plain, nullptr, MLADD, kQuote, nullptr, 0, rec, 64), -1},
        {"PlainUpdateOfNoModule", plain->Req(nullptr, listener, MLADD, kQuote, nullptr, 0, rec, 64), -1},
        {"PlainMessageWithoutActionProc",
         plain->Req(plain, listener, static_cast<MLAction>(EntityUSR), 4711, gMessage, 0, nullptr, 0), 1},
        // An update request always gives 1, with or without update procedure.
        {"PlainUpdateWithoutUpdateProc", plain->Req(plain, listener, MLADD, kQuote, nullptr, 0, rec, 64), 1},
    };
    for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.name;
}

// --- User messages ---

std::vector<std::string> gDebug;
// Keeps a copy of the text, so the test does not depend on how long the manager's buffer lives.
void KeepDebug(char* text) { gDebug.emplace_back(text); }

struct MessageCase {
    const char* name;
    long module;       // destination
    bool extended;     // registered with MLRegisterModuleExt (else MLRegisterModule); 0: not registered
    bool registered;
    long result;       // of MLSendMessage
    bool pump;         // the call was queued: it runs when the owner thread pumps its queue
    const char* proc;  // the business procedure that receives it
};

void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

// The owner decides the route. Module 1 belongs to no thread, so the message runs at once and the
// business result comes back: 31 from the extended module, gActionResult, which is 0, from the
// plain one. Modules 48 and 49 belong to this thread, but the dummy sender does not, so their
// messages are queued and MLSendMessage gives 0.
const MessageCase kMessageCases[] = {
    {"StaticExtended", 1, true, true, 31, false, "updateExt"},
    {"StaticPlain", 1, false, true, 0, false, "action"},
    {"ThreadOwnedExtended", 48, true, true, 0, true, "updateExt"},
    {"ThreadOwnedPlain", 49, false, true, 0, true, "action"},
    {"Unregistered", 2001, false, false, 1, false, nullptr},
};

class MessageRouting : public Adapters, public ::testing::WithParamInterface<MessageCase> {};

TEST_P(MessageRouting, ReachesTheModulesProcedure) {
    const MessageCase& c = GetParam();
    if (c.registered) {
        ASSERT_EQ(c.extended ? Ext(c.module, c.name) : Plain(c.module, c.name), c.module);
    }
    gDebug.clear();
    // Installed after the registration, so the text compared below comes from the message itself;
    // TearDown takes it out again.
    MLSetDebugProc(KeepDebug);
    char buff[] = "hello";
    EXPECT_EQ(MLSendMessage(c.module, 4711, buff, 5), c.result);
    if (c.pump) {
        // Shows that the call really waits in the queue, even though sender and owner are the same
        // thread here.
        EXPECT_TRUE(gEvents.empty());
        while (MLWaitCall(0) == 0) {
        }
    }
    if (!c.proc) {
        EXPECT_TRUE(gEvents.empty());
        EXPECT_EQ(gDebug, std::vector<std::string>{"MODULELIB: MLCall: Parametri scorretti From<DUMMY> To<NONAME>."});
        return;
    }
    ASSERT_EQ(gEvents.size(), 1u);
    const Event& ev = gEvents[0];
    EXPECT_EQ(ev.proc, c.proc);
    EXPECT_EQ(ev.my, c.module);
    EXPECT_EQ(ev.other, 0);
    EXPECT_EQ(ev.entity, 4711);
    EXPECT_EQ(ev.key, 0);
    if (ev.proc == "updateExt") {
        // The entity pointer stands in for the user data: the message bytes (a copy when queued).
        EXPECT_EQ(ev.message, (Bytes{'h', 'e', 'l', 'l', 'o'}));
        if (!c.pump) {
            // A direct call passes the caller's own buffer, so the address matches. A queued one
            // carries a copy, for which the bytes alone can be compared.
            EXPECT_EQ(ev.ud, reinterpret_cast<LTUD>(buff));
        }
    } else {
        EXPECT_EQ(ev.ea, EntityUSR);
        EXPECT_EQ(ev.message, (Bytes{'h', 'e', 'l', 'l', 'o'}));
        ASSERT_NE(ev.p1, nullptr);
        EXPECT_EQ(ev.p2 - ev.p1, 4);  // two 32-byte zero parts
        EXPECT_EQ(ev.first, Zeros(16));
    }
}

INSTANTIATE_TEST_SUITE_P(Adapters, MessageRouting, ::testing::ValuesIn(kMessageCases),
                         [](const ::testing::TestParamInfo<MessageCase>& i) { return std::string(i.param.name); });

// --- The update protocol ---

constexpr long kRequester = 60, kPlainSource = 61, kExtSource = 62;

class Updates : public Adapters {
protected:
    void SetUp() override {
        Adapters::SetUp();
        // Registered with the dictionary that lacks kQuote. The extended kind is needed because a
        // requester receives replies through NotifyUpdate, which a plain module does not have.
        ASSERT_EQ(Ext(kRequester, "BizRequester", &gOtherDict), kRequester);
        ASSERT_EQ(Plain(kPlainSource, "BizPlainSource"), kPlainSource);
        ASSERT_EQ(Ext(kExtSource, "BizExtSource"), kExtSource);
    }
};

// One expected step of a chain: procedure, receiving module, other module, entity, time stamp
// words and the user data word of the second part.
struct Expect {
    const char* proc;
    long my, other;
    void* e;
    // Compared for notifyUpdate steps only, like the entity; ud is compared for updateExt steps as
    // well. For an update step these fields are placeholders.
    LTUD ts0, ts1;
    LTUD ud;
};

void CheckChain(const std::vector<Expect>& expected) {
    // ASSERT leaves this helper alone, not the calling test; it keeps the loop from indexing past
    // gEvents.
    ASSERT_EQ(gEvents.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const Event& ev = gEvents[i];
        const Expect& x = expected[i];
        EXPECT_EQ(ev.proc, x.proc);
        EXPECT_EQ(ev.my, x.my);
        EXPECT_EQ(ev.other, x.other);
        EXPECT_EQ(ev.entity, kQuote);
        // Class kQuote and key 9 are fixed here, so a test that uses this helper has to send its
        // request with them.
        EXPECT_EQ(ev.key, 9);
        if (ev.proc == "notifyUpdate") {
            EXPECT_EQ(ev.ea, EntityADD);
            EXPECT_EQ(ev.e, x.e);
            EXPECT_EQ(ev.first, Cat({Words({x.ts0, x.ts1})}));
            EXPECT_EQ(ev.second, Words({x.ud}));
        }
        if (ev.proc == "updateExt") {
            EXPECT_EQ(ev.ud, x.ud);
        }
    }
}

TEST_F(Updates, ExtendedRequestToAPlainModuleGetsEveryEntityThenTheEnd) {
    MLUpdateMeEntityExt(kRequester, kPlainSource, kQuote, 9, 555);
    ASSERT_NE(gGivenNotify, nullptr);
    // The plain source knows nothing of user data, so it gets a procedure that turns its reports
    // into replies carrying 555. Once the source returns, a reply without entity marks the end:
    // one update, two entities, one end, four events.
    CheckChain({{"update", kPlainSource, kRequester, nullptr, 0, 0, 0},
                {"notifyUpdate", kRequester, kPlainSource, &gQuote1, 11, 12, 555},
                {"notifyUpdate", kRequester, kPlainSource, &gQuote2, 13, 14, 555},
                {"notifyUpdate", kRequester, kPlainSource, nullptr, 0, 0, 555}});
}

TEST_F(Updates, PlainRequestHandsTheRequestersProcedureOver) {
    MLUpdateMeEntity(kRequester, kPlainSource, kQuote, 9, Notified);
    EXPECT_EQ(gGivenNotify, Notified);
    // The source reports straight to the procedure; no reply travels and no end follows.
    ASSERT_EQ(gEvents.size(), 3u);
    EXPECT_EQ(gEvents[0].proc, "update");
    for (int i = 1; i <= 2; ++i) {
        EXPECT_EQ(gEvents[i].proc, "notified");
        EXPECT_EQ(gEvents[i].my, kRequester);
        EXPECT_EQ(gEvents[i].other, kPlainSource);
        // The pointer is the source's own array: no block was built between report and procedure,
        // unlike with a reply.
        EXPECT_EQ(gEvents[i].p1, i == 1 ? gTS1 : gTS2);
    }
}

long gReplyUD = 0;
// Answers from inside the request with one entity and then a null entity as the end. An extended
// source has to send that end itself, passing on the user data it was given so that the requester
// can match the answer.
long RepliesOnce(long my, long requester, long entity, long key, LTUD ud) {
    gEvents.push_back(Make("updateExt", my, requester, -1, entity, nullptr, key, nullptr, nullptr));
    gEvents.back().ud = ud;
    gReplyUD = ud;
    MLUpdateMeEntityReply(my, requester, entity, &gQuote1, key, gTS1, ud);
    MLUpdateMeEntityReply(my, requester, entity, nullptr, key, nullptr, ud);
    return 0;
}

TEST_F(Updates, ExtendedRequestToAnExtendedModuleAndItsReplies) {
    ModulePtr rec = static_cast<ModulePtr>(MLGetBCP(MLFind(kExtSource, nullptr)));
    // Changes the business table of the registered module. The adapter takes the procedure from
    // that table when a request arrives, so the change works at once, and it goes away with the
    // module in TearDown.
    rec->UpdateProcExt = RepliesOnce;
    MLUpdateMeEntityExt(kRequester, kExtSource, kQuote, 9, 556);
    CheckChain({{"updateExt", kExtSource, kRequester, nullptr, 0, 0, 556},
                {"notifyUpdate", kRequester, kExtSource, &gQuote1, 11, 12, 556},
                {"notifyUpdate", kRequester, kExtSource, nullptr, 0, 0, 556}});
}

TEST_F(Updates, APlainModuleWithoutUpdateProcedureStillEndsTheAnswer) {
    ASSERT_EQ(Plain(63, "BizNoUpdate", &gDict, nullptr), 63);
    MLUpdateMeEntityExt(kRequester, 63, kQuote, 9, 557);
    // The end does not depend on the source having a procedure: the requester gets it with its
    // user data 557 and learns that no entities will come.
    CheckChain({{"notifyUpdate", kRequester, 63, nullptr, 0, 0, 557}});
}

TEST_F(Updates, AnExtendedModuleWithoutUpdateProcedureIsNotAnswered) {
    // With the procedure gone nobody sends the end, because for an extended module that is the
    // procedure's task. A requester must not count on an answer from such a module.
    static_cast<ModulePtr>(MLGetBCP(MLFind(kExtSource, nullptr)))->UpdateProcExt = nullptr;
    MLUpdateMeEntityExt(kRequester, kExtSource, kQuote, 9, 558);
    EXPECT_TRUE(gEvents.empty());
}

}  // namespace

// The module manager on one thread: registration and replacement, steps, the client road in
// miniature, direct calls with their results, the class-handler fan-out, queued calls pumped
// by the same thread, class export, user data and the debug texts.
#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "../qvapi_c/HostHeap.h"
#include "MLAdapters.h"
#include "MLTestModules.h"
#include "TestPeers.h"

using namespace mltest;

namespace {

// Lines that belong to no registered module reach the plain debug procedure with this prefix, so
// the expected manager texts below are built as kLib plus the message. A module's own lines carry
// its name instead, as in "Talker: value 3".
const std::string kLib = "MODULELIB: ";

using RegistrationTest = MLTest;

// An identifier of 0 and a null name are each enough to refuse a registration. Table position 0
// still gives null afterwards, which shows that a refused registration leaves no descriptor
// behind.
TEST_F(RegistrationTest, RefusesAMissingIdentifierOrName) {
    EXPECT_EQ(nullptr, MLRegister(0, const_cast<char*>("X"), &sk_, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, ML_REG_SYNCRO));
    EXPECT_EQ(nullptr, MLRegister(5, nullptr, &sk_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  ML_REG_SYNCRO));
    EXPECT_EQ(nullptr, MLGetPtr(0));
}

// The first module is given user data, a handler and a step before it is registered again, so that
// the checks can tell what a replacement keeps (descriptor, table position, user data) from what
// it resets (step, handler lists).
TEST_F(RegistrationTest, SecondRegistrationRefusedWithoutFlagsReplacedWithThem) {
    TestModule& first = Add(2, "Alpha");
    TestModule& other = Add(3, "Beta");
    MLSetUserData(first.m, 7, &first);
    ASSERT_EQ(0, MLSetHandler(other.m, first.m, kOrder, TestModule::Result, nullptr));
    MLSetStatus(first.m, MLStepRUN);

    // Identifier 9 is not in the table, so the match comes from the name alone. ML_REG_NORMAL does
    // not permit a replacement: the result is null and a line is written, while the registration
    // below differs in its flags and is accepted.
    EXPECT_EQ(nullptr, MLRegister(9, const_cast<char*>("Alpha"), &sk_, nullptr, TestModule::Action, nullptr, nullptr,
                                  nullptr, &first, ML_REG_NORMAL));
    EXPECT_TRUE(DebugCapture::Get().Has(kLib + "MLRegister: Modulo gia' registrato ID=9 Name=<Alpha>"));

    MLPtr again = MLRegister(9, const_cast<char*>("Alpha"), &sk_, nullptr, TestModule::Action, nullptr, nullptr,
                             nullptr, &first, ML_REG_SYNCRO);
    EXPECT_TRUE(DebugCapture::Get().Has(kLib + "MLRegister: Replacing ID=9 Name=<Alpha>"));
    EXPECT_EQ(first.m, again) << "the descriptor is reused";
    EXPECT_EQ(first.m, MLGetPtr(0)) << "and keeps its table position";
    EXPECT_EQ(other.m, MLGetPtr(1));
    EXPECT_EQ(nullptr, MLGetPtr(2));
    EXPECT_EQ(9, MLGetID(again));
    EXPECT_EQ(&first, MLGetUserData(again, 7)) << "user data stays";
    EXPECT_EQ(MLStepUNDEF, MLGetStep(again));
    EXPECT_EQ(0, again->EH[0].NumHandlers) << "handlers are gone";
}

// Positions 0 and 1 hold the two modules in the order they were added. The test follows the first
// one through lookup, removal and return, and checks that it neither moves nor appears a second
// time.
TEST_F(RegistrationTest, FindGetPtrAndRemove) {
    TestModule& a = Add(21, "A21");
    TestModule& b = Add(22, "B22", ML_REG_STATIC);
    EXPECT_EQ(a.m, MLFind(21, nullptr));
    EXPECT_EQ(b.m, MLFind(0, const_cast<char*>("B22")));
    // No module has identifier 99, so the lookup falls back to the name. With a null name, as on
    // the next line, there is nothing to fall back to and the result is null.
    EXPECT_EQ(a.m, MLFind(99, const_cast<char*>("A21")));
    EXPECT_EQ(nullptr, MLFind(99, nullptr));
    EXPECT_EQ(nullptr, MLGetPtr(-1));
    EXPECT_EQ(a.m, a.m->check);
    EXPECT_EQ(nullptr, b.m->Thr) << "a static module has no thread record";
    // Removal clears the descriptor's check field, which points to the descriptor itself while the
    // module is registered, but leaves the entry in the table. Code that finds a module by MLFind
    // therefore cannot conclude from the find alone that the module is still active.
    EXPECT_EQ(0, MLRemove(a.m));
    EXPECT_EQ(nullptr, a.m->check);
    EXPECT_EQ(a.m, MLFind(21, nullptr)) << "a removed module is still found";
    EXPECT_EQ(0, MLRemove(nullptr));

    // Registering the removed identifier again reuses the descriptor that stayed in the table and
    // sets its check field once more. The null at position 2 below rules out a second entry for
    // it.
    MLPtr back = MLRegister(21, const_cast<char*>("A21"), &sk_, TestModule::Init, TestModule::Action, nullptr, nullptr,
                            nullptr, &a, ML_REG_SYNCRO);
    EXPECT_EQ(a.m, back);
    EXPECT_EQ(a.m, back->check);
    EXPECT_EQ(a.m, MLGetPtr(0));
    EXPECT_EQ(b.m, MLGetPtr(1));
    EXPECT_EQ(nullptr, MLGetPtr(2)) << "a re-registered module stands in the table once";
}

// A procedure may hold the name it was handed (MLGetName) while its module is registered again
// or renamed, here or on another thread: the text it holds stays readable.
TEST_F(RegistrationTest, ANameHandedOutStaysReadable) {
    TestModule& a = Add(40, "Keeper");
    const char* held = MLGetName(a.m);
    EXPECT_EQ(a.m, MLRegister(40, const_cast<char*>("Keeper"), &sk_, TestModule::Init, TestModule::Action, nullptr,
                              nullptr, nullptr, &a, ML_REG_SYNCRO));
    EXPECT_STREQ("Keeper", held);
    // This compares pointers, not text: registering under the same name must not make a new copy,
    // or a name read before and one read after would be different strings in memory.
    EXPECT_EQ(held, MLGetName(a.m)) << "an unchanged name keeps its copy";
    MLSetName(a.m, const_cast<char*>("Renamed"));
    EXPECT_STREQ("Keeper", held);
    EXPECT_STREQ("Renamed", MLGetName(a.m));
    EXPECT_EQ(a.m, MLFind(0, const_cast<char*>("Renamed")));
    EXPECT_EQ(nullptr, MLFind(0, const_cast<char*>("Keeper")));
}

// A module renamed back and forth between two names, by MLSetName and by a replacing
// registration under the other name, keeps its memory level, and the names it had stay readable
// where a peer holds them.
TEST_F(RegistrationTest, RenamesBetweenTwoNamesKeepMemoryLevel) {
    // Both names are used once and their pointers kept before the heap is measured. The long loops
    // then only switch between names the module has already had, so no lasting growth is expected
    // from them.
    TestModule& a = Add(41, "Left");
    const char* heldLeft = MLGetName(a.m);
    MLSetName(a.m, const_cast<char*>("Right"));
    const char* heldRight = MLGetName(a.m);
    struct Rename {
        const char* how;
        void (*to)(TestModule& t, const char* name);
    };
    // Each entry is one way to rename the module. The lambdas capture nothing, since the field is
    // a plain function pointer, and take the module as a parameter. The second way registers under
    // the same identifier 41, so the descriptor is found by identifier although the name differs.
    const Rename ways[] = {
        {"MLSetName", [](TestModule& t, const char* name) { MLSetName(t.m, const_cast<char*>(name)); }},
        {"a replacing registration",
         [](TestModule& t, const char* name) {
             // Found by its identifier, registered again under the other name.
             MLRegister(41, const_cast<char*>(name), t.m->SK, TestModule::Init, TestModule::Action, nullptr, nullptr,
                        nullptr, &t, ML_REG_REPLACE);
         }},
    };
    MLSetDebugProc(nullptr);  // the fixture's capture would keep every "Replacing" line
    for (const Rename& way : ways) {
        SCOPED_TRACE(way.how);
        const size_t before = qvtest::HeapInUse();
        // The module is called "Right" when the loop starts and even rounds rename it to "Left",
        // so each round is a real change. The last index, 199999, is odd and leaves it as "Right",
        // which is what the checks after the loop and the second way's start rely on.
        for (int i = 0; i < 200000; ++i) way.to(a, i % 2 == 0 ? "Left" : "Right");
        const size_t after = qvtest::HeapInUse();
        // The allowance of 65536 bytes is spread over 200000 renames, so losing even one byte per
        // rename (200000 bytes) would fail. The subtraction in the message is unsigned but is
        // printed only when after is the larger value.
        EXPECT_LT(after, before + 64 * 1024) << "grew by " << (after - before) << " bytes";
        EXPECT_STREQ("Right", MLGetName(a.m));
        EXPECT_EQ(a.m, MLFind(0, const_cast<char*>("Right")));
    }
    // The capture has to be put back because the loop ran without a debug procedure. The last two
    // checks then read the pointers taken before the loops, after 400000 renames.
    MLSetDebugProc(DebugCapture::Proc);
    EXPECT_STREQ("Left", heldLeft);
    EXPECT_STREQ("Right", heldRight);
}

// Lookup by identifier after each kind of change to the table: every step states what each
// identifier must find right after it.
TEST_F(RegistrationTest, LookupByIdentifierFollowsEveryChangeOfTheTable) {
    TestModule& a = Add(41, "A41");
    TestModule& b = Add(42, "B42");
    std::vector<MLPtr> many;
    struct Step {
        const char* what;
        std::function<void()> change;
        // The expected module is given by address because some of these pointers, such as again,
        // are still null when the array is built and get their value only when an earlier step
        // runs.
        std::vector<std::pair<long, MLPtr*>> expect;  // identifier, and where the expected module is
    };
    MLPtr none = nullptr;
    MLPtr replaced = nullptr;
    MLPtr again = nullptr;  // a module taken out of the table comes back as a new descriptor
    // The steps build on each other and must run in this order: each starts from the table the
    // previous one left. An entry pointing to none states that the identifier must not be found.
    const Step steps[] = {
        {"registered", [] {}, {{41, &a.m}, {42, &b.m}, {43, &none}, {0, &none}}},
        {"removed, still in the table", [&] { MLRemove(a.m); }, {{41, &a.m}}},
        {"taken out of the table", [&] { ml::TakeOutOfTable(a.m); }, {{41, &none}, {42, &b.m}}},
        {"registered again", [&] {
             // The former descriptor was taken out of the table, so this registration cannot reuse
             // it. The new one is kept in again, and a.m goes on naming the old descriptor, which
             // the later steps no longer expect.
             again = MLRegister(41, const_cast<char*>("A41"), &sk_, TestModule::Init, TestModule::Action, nullptr,
                                nullptr, nullptr, &a, ML_REG_SYNCRO);
         }, {{41, &again}, {42, &b.m}}},
        {"identifier replaced by a registration under the same name", [&] {
             // Identifier 51 is unknown, so the registration finds the module by its name and
             // changes its identifier in place. Afterwards 51 must give the same descriptor b.m
             // and 42 must give nothing.
             replaced = MLRegister(51, const_cast<char*>("B42"), &sk_, TestModule::Init, TestModule::Action, nullptr,
                                   nullptr, nullptr, &b, ML_REG_REPLACE);
         }, {{42, &none}, {51, &b.m}, {41, &again}}},
        {"table grown past its first index", [&] {
             // Forty modules with identifiers 100 to 139 are added, and the one with identifier id
             // is kept at index id - 100. They are all looked up again straight away, and the
             // older entries 41 and 51 are checked by the step's own list, since growth must not
             // lose them.
             for (long id = 100; id < 140; ++id) many.push_back(Add(id, ("M" + std::to_string(id)).c_str()).m);
             for (long id = 100; id < 140; ++id) EXPECT_EQ(many[static_cast<size_t>(id - 100)], ml::FindByID(id));
         }, {{41, &again}, {51, &b.m}, {140, &none}}},
        {"table emptied", [] { ml::ResetForTest(); }, {{41, &none}, {51, &none}, {100, &none}}},
    };
    for (const Step& s : steps) {
        s.change();
        for (auto [id, want] : s.expect) EXPECT_EQ(*want, ml::FindByID(id)) << s.what << ": identifier " << id;
    }
    // By now the table has been emptied, so these lines compare pointer values without reading
    // through them. The first shows that the registration under 51 returned the descriptor already
    // held in b.m.
    EXPECT_EQ(b.m, replaced);
    EXPECT_NE(nullptr, again);
}

// Two modules can end up under one identifier, and a lookup has to be predictable then: table
// order decides. Taking the first out must bring the second to light, so an index by identifier
// may not simply drop the identifier along with the module.
TEST_F(RegistrationTest, LookupByIdentifierFindsTheFirstOfTwoModulesWithOneIdentifier) {
    TestModule& a = Add(61, "A61");
    TestModule& b = Add(62, "B62");
    // A registration found by its name that takes another module's identifier leaves both in
    // the table under one identifier.
    EXPECT_EQ(a.m, MLRegister(62, const_cast<char*>("A61"), &sk_, TestModule::Init, TestModule::Action, nullptr,
                              nullptr, nullptr, &a, ML_REG_REPLACE));
    EXPECT_EQ(a.m, ml::FindByID(62)) << "the first in table order";
    EXPECT_EQ(nullptr, ml::FindByID(61));
    ml::TakeOutOfTable(a.m);
    EXPECT_EQ(b.m, ml::FindByID(62)) << "then the next one";
}

TEST_F(RegistrationTest, Accessors) {
    TestModule& a = Add(31, "Acc");
    EXPECT_STREQ("Acc", MLGetName(a.m));
    EXPECT_EQ(&a, MLGetAPI(a.m));
    EXPECT_EQ(sk_, MLGetSK(a.m));
    int bcp = 0;
    MLSetBCP(a.m, &bcp);
    EXPECT_EQ(&bcp, MLGetBCP(a.m));
    MLSetName(a.m, const_cast<char*>("Renamed"));
    EXPECT_STREQ("Renamed", MLGetName(a.m));
    // A null name is ignored and the current name stays. The null checks that follow show that the
    // getters accept a missing module and give null, or MLStepUNDEF for the step.
    MLSetName(a.m, nullptr);
    EXPECT_STREQ("Renamed", MLGetName(a.m));
    EXPECT_EQ(MLStepUNDEF, MLGetStep(nullptr));
    EXPECT_EQ(nullptr, MLGetSK(nullptr));
    EXPECT_EQ(nullptr, MLGetName(nullptr));
    EXPECT_EQ(nullptr, MLGetUserData(nullptr, 1));
}

// The table keeps its entries sorted by signed identifier, so after inserting 5, -3 and 100 the
// order is -3, 5, 100. The test also covers replacement, removal and calls on a missing table.
TEST(UserData, SortedTableWith32BitIdentifiers) {
    UDHeadPtr h = UDCreate();
    int a = 1, b = 2, c = 3;
    EXPECT_EQ(nullptr, UDGet(h, 5));
    UDSet(h, 5, &a);
    UDSet(h, -3, &b);
    UDSet(h, 100, &c);
    // Storing null under an identifier that is not there adds no entry, which is why the count
    // below is 3 after four calls.
    UDSet(h, 7, nullptr);
    ASSERT_EQ(3, h->NumElem);
    EXPECT_EQ(-3, h->Elems[0].id);
    EXPECT_EQ(5, h->Elems[1].id);
    EXPECT_EQ(100, h->Elems[2].id);
    EXPECT_EQ(&a, UDGet(h, 5));
    // Adding 1L << 32 changes only the upper half of the long, so the key still compares as 5. The
    // write with the same key below therefore replaces the entry for 5 and the count stays 3.
    EXPECT_EQ(&a, UDGet(h, 5 + (1L << 32))) << "only the low 32 bits compare";
    UDSet(h, 5 + (1L << 32), &c);
    EXPECT_EQ(&c, UDGet(h, 5));
    EXPECT_EQ(3, h->NumElem);
    // Storing null under an existing identifier takes the entry out: the count goes from 3 to 2
    // and the lookup gives null.
    UDSet(h, 5, nullptr);
    EXPECT_EQ(nullptr, UDGet(h, 5));
    EXPECT_EQ(2, h->NumElem);
    EXPECT_EQ(nullptr, UDDestroy(h));
    EXPECT_EQ(nullptr, UDGet(nullptr, 1));
    UDSet(nullptr, 1, &a);
    EXPECT_EQ(nullptr, UDDestroy(nullptr));
}

// The step numbers do not follow the order in which a module passes through them: START is 6 but
// comes before EXPORT (2), SETUP (1) and RUN (4). Values on either side of 0 to 7, here -1 and 8,
// give "BOH!".
TEST(Steps, DecodeStep) {
    struct {
        int step;
        const char* text;
    } cases[] = {{0, "UNDEF"}, {1, "SETUP"},    {2, "EXPORT"}, {3, "EXIT"}, {4, "RUN"},
                 {5, "SHUTDOWN"}, {6, "START"}, {7, "KILL"},   {8, "BOH!"}, {-1, "BOH!"}};
    for (const auto& c : cases) EXPECT_STREQ(c.text, MLDecodeStep(static_cast<MLStep>(c.step))) << c.step;
}

using ClientRoadTest = MLTest;

// Starts two synchronous modules with one call, then makes a call between them. Both run on the
// test's own thread without pumping, so each effect can be checked as soon as the call returns.
TEST_F(ClientRoadTest, TwoSynchronousModulesStartOnTheHostThread) {
    TestModule& gw = Add(3, "GClient");
    TestModule& api = Add(65030, "QVApiMainModule");
    ASSERT_EQ(0, MLStart(3));
    for (TestModule* t : {&gw, &api}) {
        EXPECT_EQ((std::vector<std::string>{"step START", "step EXPORT", "step SETUP", "step RUN"}), t->Log());
        EXPECT_EQ(MLStepRUN, MLGetStep(t->m));
        // Both modules share the queue of this thread, so the count is the same 6 whichever of
        // them is asked. The check at the end compares with this number to show that the direct
        // call added nothing.
        EXPECT_EQ(6, MLCount(t->m)) << "the step notices stay in the unpumped host queue";
    }
    EXPECT_TRUE(DebugCapture::Get().Has(kLib + "CallAllInit : step (6 START)"));
    EXPECT_TRUE(DebugCapture::Get().Has(kLib + "CallAllInit : step (4 RUN)"));

    // Calls between them run directly, and the class handlers of the callee run on this thread.
    std::vector<std::string> seen;
    // The action returns 0, and that matters: a result such as 5 would keep the class handlers
    // from running, as ResultsAndWhenHandlersRun shows.
    gw.action = [&](MLPtr caller, MLAction a, long cls, void* entity, long, void*, int) -> long {
        seen.push_back(std::string("gw ") + MLGetName(caller) + " " + std::to_string(a) + " " + std::to_string(cls) +
                       " " + std::to_string(static_cast<Entity*>(entity)->value));
        return 0;
    };
    // The handler is passed as a plain function, so it cannot capture anything. It reaches the
    // list through the user data pointer given to MLSetHandler, and that list must outlive the
    // calls that may run the handler.
    auto handler = [](MLPtr me, MLPtr other, MLAction, long cls, void* entity, long, void*, int, long result,
                      void* ud) -> long {
        static_cast<std::vector<std::string>*>(ud)->push_back(std::string("handler ") + MLGetName(me) + " on " +
                                                              MLGetName(other) + " " + std::to_string(cls) + " " +
                                                              std::to_string(static_cast<Entity*>(entity)->value) +
                                                              " " + std::to_string(result));
        return 0;
    };
    ASSERT_EQ(0, MLSetHandler(api.m, gw.m, kTrade, handler, &seen));
    Entity e{42, 0, 0};
    EXPECT_EQ(0, MLCall(api.m, gw.m, MLADD, kTrade, &e, sizeof e, 0, nullptr, 0, ML_CALL_SYNCRO, nullptr));
    EXPECT_EQ((std::vector<std::string>{"gw QVApiMainModule 0 11 42", "handler QVApiMainModule on GClient 11 42 0"}),
              seen);
    EXPECT_EQ(6, MLCount(api.m)) << "nothing was queued";
}

// One module's setup fails while another waits for its turn. The start works step by step across
// the modules: both have passed START and EXPORT before the first gets SETUP, and its failure ends
// the start for both.
TEST_F(ClientRoadTest, AFailedSetupStopsTheWholeStart) {
    TestModule& a = Add(40, "First");
    TestModule& b = Add(41, "Second");
    // The module's procedure is also called with notices about other modules, which the caller
    // check leaves out of the log. In SETUP it sets its own status to RUN before failing, to show
    // that the manager does not take that status back.
    a.init = [&](MLPtr caller, MLStep step) -> long {
        if (caller != a.m) return 0;
        a.Log(std::string("step ") + MLDecodeStep(step));
        if (step == MLStepSETUP) {
            MLSetStatus(a.m, MLStepRUN);
            return 3;
        }
        return 0;
    };
    EXPECT_EQ(-1, MLStart(3));
    EXPECT_EQ((std::vector<std::string>{"step START", "step EXPORT", "step SETUP"}), a.Log());
    EXPECT_EQ((std::vector<std::string>{"step START", "step EXPORT"}), b.Log());
    EXPECT_EQ(MLStepRUN, MLGetStep(a.m)) << "what the procedure set stays";
    // The second module stands at SETUP although its log has no SETUP step: the start had already
    // moved its status when the first module's failure stopped everything.
    EXPECT_EQ(MLStepSETUP, MLGetStep(b.m));
}

// Start flag 2 takes the synchronous modules, and flag 1 the static ones and this thread's
// asynchronous ones. The two starts are made separately so that each group can be seen to stay
// untouched by the other's flag.
TEST_F(ClientRoadTest, FlagsChooseStaticSynchronousOrAsynchronousModules) {
    TestModule& st = Add(50, "Static", ML_REG_STATIC);
    TestModule& sy = Add(51, "Syncro", ML_REG_SYNCRO);
    TestModule& as = Add(52, "Async", ML_REG_NORMAL);
    ASSERT_EQ(0, MLStart(2));
    EXPECT_TRUE(st.Log().empty());
    EXPECT_EQ(MLStepRUN, MLGetStep(sy.m));
    EXPECT_EQ(MLStepUNDEF, MLGetStep(as.m));
    ASSERT_EQ(0, MLStart(1));
    EXPECT_EQ(MLStepRUN, MLGetStep(st.m));
    EXPECT_EQ(MLStepRUN, MLGetStep(as.m)) << "flags without 2 take the asynchronous modules of this thread";
    ml::ResetForTest();
}

// After a full stop both modules stand at EXIT, and calls in either direction are refused with 1.
// The queue is not involved: the refusal is the direct result of MLCall.
TEST_F(ClientRoadTest, StopStepsToExitAndThenRefusesCalls) {
    TestModule& a = Add(60, "Stopper");
    TestModule& b = Add(61, "Caller");
    ASSERT_EQ(0, MLStart(3));
    ASSERT_EQ(0, MLStop(3));
    EXPECT_EQ(MLStepEXIT, MLGetStep(a.m));
    EXPECT_EQ(1, MLCall(b.m, a.m, MLADD, kOrder, nullptr, 0, 0, nullptr, 0, ML_CALL_NORMAL, nullptr));
    EXPECT_EQ(1, MLCall(a.m, b.m, MLADD, kOrder, nullptr, 0, 0, nullptr, 0, ML_CALL_NORMAL, nullptr));
    EXPECT_TRUE(DebugCapture::Get().Has(kLib + "CallAllInit : step (7 KILL)"));
}

TEST_F(ClientRoadTest, StartOneRunsTheStepsOfASynchronousModule) {
    TestModule& a = Add(70, "One");
    EXPECT_EQ(0, MLStartOne(a.m));
    EXPECT_EQ(MLStepRUN, MLGetStep(a.m));
    EXPECT_EQ(1, MLStartOne(nullptr));
    TestModule& f = Add(71, "Fails");
    // The procedure fails in EXPORT only, and MLStartOne hands that 9 on as it is. MLStart differs
    // here: it gave -1 for a setup that returned 3.
    f.init = [](MLPtr, MLStep step) -> long { return step == MLStepEXPORT ? 9 : 0; };
    EXPECT_EQ(9, MLStartOne(f.m));
}

// An asynchronous module goes through its steps by messages in the queue of its thread, so nothing
// happens until that thread pumps. The test plays the thread's part by calling MLWaitCall(0)
// itself.
TEST_F(ClientRoadTest, AsynchronousModuleStepsThroughItsQueue) {
    TestModule& a = Add(80, "Async", ML_REG_NORMAL);
    EXPECT_EQ(0, MLStartOne(a.m));
    EXPECT_EQ(MLStepUNDEF, MLGetStep(a.m));
    // MLStartOne has only queued the START message. The module stays at UNDEF until the message is
    // pumped, so code that starts an asynchronous module cannot count on it being ready on return.
    EXPECT_EQ(1, MLCount(a.m));
    // Counts the messages handled before the module reaches RUN, since a result of 0 from
    // MLWaitCall means that one was taken and run.
    int pumped = 0;
    while (MLGetStep(a.m) != MLStepRUN && pumped < 20) pumped += MLWaitCall(0) == 0;
    EXPECT_EQ(MLStepRUN, MLGetStep(a.m));
    EXPECT_EQ(3, pumped) << "START, then its own EXPORT and SETUP notices";
    EXPECT_TRUE(DebugCapture::Get().Has(kLib + "MLWaitCall: STATUS"));
    EXPECT_TRUE(DebugCapture::Get().Has(kLib + "Init : From <Async> To <Async> Step <6 START>"));
    // Reaching RUN leaves further notices in the queue. They are drained here so that the next
    // check sees an empty queue, for which MLWaitCall(0) gives 1.
    while (MLWaitCall(0) == 0) {
    }
    EXPECT_EQ(1, MLWaitCall(0)) << "an empty queue returns at once";

    // Unlike the synchronous case, stopping the asynchronous module also takes it out of the
    // table, so MLFind no longer finds it. MLRemove by itself leaves the entry findable.
    EXPECT_EQ(0, MLStop(0));
    EXPECT_EQ(MLStepEXIT, MLGetStep(a.m));
    EXPECT_TRUE(DebugCapture::Get().Has(kLib + "MLStop : Async KILLED"));
    EXPECT_TRUE(DebugCapture::Get().Has(kLib + "MLStop : Async EXITED"));
    EXPECT_EQ(nullptr, MLFind(80, nullptr)) << "retired from the table";
    // The descriptor can still be read through the old pointer after the module has left the
    // table; its cleared check field marks it as no longer registered.
    EXPECT_EQ(nullptr, a.m->check);
}

// With no flags MLStart only posts START to this thread's asynchronous module and returns. The
// pump loop then carries it to RUN, handling the later step notices as they are queued.
TEST_F(ClientRoadTest, StartWithoutFlagsPostsStartToOwnModules) {
    TestModule& a = Add(90, "Posted", ML_REG_NORMAL);
    EXPECT_EQ(0, MLStart(0));
    EXPECT_TRUE(DebugCapture::Get().Has(kLib + "MLStart : Posted STARTED"));
    while (MLWaitCall(0) == 0) {
    }
    EXPECT_EQ(MLStepRUN, MLGetStep(a.m));
}

TEST_F(ClientRoadTest, StatusNoticesGoToEveryQueuedModuleButNotBackToASynchronousOrStaticOne) {
    // Three modules of this thread: which one changes its status, and how many notices that
    // writes to the thread queue (every module with a queue, itself only when asynchronous).
    struct {
        // With one synchronous, one asynchronous and one static module, a change by the
        // synchronous one tells only the asynchronous one (1). A change by the asynchronous one
        // tells the synchronous one and itself (2), and a change by the static one tells both
        // modules that have a queue (2).
        int who;
        int notices;
    } cases[] = {{0, 1}, {1, 2}, {2, 2}};
    for (const auto& c : cases) {
        ml::ResetForTest();
        // Each round uses its own identifiers: 90 to 92, then 93 to 95, then 96 to 98. The round's
        // number in the names keeps those apart as well.
        long base = 90 + 3 * c.who;
        MLPtr mods[] = {Add(base, ("Syn" + std::to_string(c.who)).c_str(), ML_REG_SYNCRO).m,
                        Add(base + 1, ("Asy" + std::to_string(c.who)).c_str(), ML_REG_NORMAL).m,
                        Add(base + 2, ("Sta" + std::to_string(c.who)).c_str(), ML_REG_STATIC).m};
        ASSERT_EQ(0, MLSetStatus(mods[c.who], MLStepSETUP));
        EXPECT_EQ(MLStepSETUP, MLGetStep(mods[c.who]));
        EXPECT_EQ(c.notices, MLCount(mods[0])) << c.who;
        ASSERT_EQ(0, MLSetStatus(mods[c.who], MLStepSETUP));
        EXPECT_EQ(c.notices, MLCount(mods[0])) << "the same step again tells nobody, " << c.who;
        // The static module has no queue to count, which MLCount reports as -1 rather than 0, so a
        // caller can tell it from an empty queue.
        EXPECT_EQ(-1, MLCount(mods[2]));
    }
}

using CallTest = MLTest;

// One row of the table below: what the callee's action returns, what MLCall gives its caller for
// it, and whether the class handlers run.
struct ResultCase {
    long actionResult;
    long callerGets;
    bool handlersRun;
};

// Of the values tried, handlers run for 0 and ML_NO_DIRECT_RESULT and not for 5, 1 or -1.
// ML_NO_RESULT_NO_HANDLERS is a request to the manager that the caller never sees: it comes out as
// ML_NO_DIRECT_RESULT, with the handlers left out.
TEST_F(CallTest, ResultsAndWhenHandlersRun) {
    TestModule& callee = Add(100, "Callee");
    TestModule& listener = Add(101, "Listener");
    // The listener must have reached SETUP or RUN for its handler to be run. Without the start the
    // counts below would stay 0 in every row.
    MLStart(3);
    int handlerRuns = 0;
    auto handler = [](MLPtr, MLPtr, MLAction, long, void*, long, void*, int, long, void* ud) -> long {
        ++*static_cast<int*>(ud);
        return 0;
    };
    ASSERT_EQ(0, MLSetHandler(listener.m, callee.m, kOrder, handler, &handlerRuns));
    const ResultCase cases[] = {
        {0, 0, true},
        {5, 5, false},
        {1, 1, false},
        {-1, -1, false},
        {ML_NO_DIRECT_RESULT, ML_NO_DIRECT_RESULT, true},
        {ML_NO_RESULT_NO_HANDLERS, ML_NO_DIRECT_RESULT, false},
    };
    for (const auto& c : cases) {
        handlerRuns = 0;
        // The lambda refers to the row of the current round and is replaced in the next one,
        // before that row goes away. It must not be called after the loop.
        callee.action = [&](MLPtr, MLAction, long, void*, long, void*, int) -> long { return c.actionResult; };
        EXPECT_EQ(c.callerGets, MLCall(listener.m, callee.m, MLADD, kOrder, nullptr, 0, 0, nullptr, 0,
                                       ML_CALL_NORMAL, nullptr))
            << c.actionResult;
        EXPECT_EQ(c.handlersRun ? 1 : 0, handlerRuns) << c.actionResult;
    }
    // Callers compare results with these two numbers, so the test fixes their values. An action
    // that returns one of them as an ordinary result would be taken for the special case.
    EXPECT_EQ(715827882L, ML_NO_DIRECT_RESULT);
    EXPECT_EQ(715827883L, ML_NO_RESULT_NO_HANDLERS);
}

TEST_F(CallTest, RefusedCallsAndTheirTexts) {
    TestModule& a = Add(110, "Mod110");
    // Registered by hand without an action, request or response procedure, so that each way of
    // calling it has nothing to run.
    MLPtr noAction = MLRegister(111, const_cast<char*>("NoAction"), &sk_, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, ML_REG_SYNCRO);
    // A missing caller appears in the text as DUMMY and a missing callee as NONAME. The callee is
    // required, while a missing caller is allowed elsewhere, as the queued calls further down
    // show.
    EXPECT_EQ(1, MLCall(nullptr, nullptr, MLADD, kOrder, nullptr, 0, 0, nullptr, 0, ML_CALL_NORMAL, nullptr));
    EXPECT_TRUE(DebugCapture::Get().Has(kLib + "MLCall: Parametri scorretti From<DUMMY> To<NONAME>."));
    EXPECT_EQ(1, MLCall(a.m, nullptr, MLADD, kOrder, nullptr, 0, 0, nullptr, 0, ML_CALL_NORMAL, nullptr));
    EXPECT_TRUE(DebugCapture::Get().Has(kLib + "MLCall: Parametri scorretti From<Mod110> To<NONAME>."));
    EXPECT_EQ(1, MLCall(a.m, noAction, MLADD, kOrder, nullptr, 0, 0, nullptr, 0, ML_CALL_REQ, nullptr));
    EXPECT_TRUE(DebugCapture::Get().Has(kLib + "MLCall: Il modulo NoAction non ha una funzione per gestire le entita'."));
    // This module has an action but no request or response procedure. The manager does not fall
    // back to the action: both kinds of call are refused with 1.
    EXPECT_EQ(1, MLCall(noAction, a.m, MLADD, kOrder, nullptr, 0, 0, nullptr, 0, ML_CALL_REQ, nullptr))
        << "a request to a module without request procedure";
    EXPECT_EQ(1, MLCall(noAction, a.m, MLADD, kOrder, nullptr, 0, 0, nullptr, 0, ML_CALL_RES, nullptr));
}

// The module's log is reached through TestModule::Of, so the procedure needs no user data. The
// result 77 is unlike the usual codes, so a caller that receives it must have got it straight from
// here.
long RecordReq(MLPtr me, MLPtr caller, MLAction a, long cls, void*, long key, void*, int) {
    TestModule::Of(me)->Log("req " + std::string(MLGetName(caller)) + " " + std::to_string(a) + " " +
                            std::to_string(cls) + " " + std::to_string(key));
    return 77;
}

// The user data is read as text, so a response call that ends up here must pass a terminated
// string and not null. The result 88 tells this procedure apart from RecordReq.
long RecordRes(MLPtr me, MLPtr caller, MLAction, long cls, void*, long, void*, int, long result, void* ud) {
    TestModule::Of(me)->Log("res " + std::string(MLGetName(caller)) + " " + std::to_string(cls) + " " +
                            std::to_string(result) + " " + static_cast<const char*>(ud));
    return 88;
}

// Request and response calls between two modules of the same thread run at once and give the
// procedure's own result. The module is registered by hand because it needs these two procedures
// in addition to the action.
TEST_F(CallTest, DirectRequestAndResponseCalls) {
    TestModule a;
    a.m = MLRegister(120, const_cast<char*>("ReqRes"), &sk_, nullptr, TestModule::Action, nullptr, RecordReq, RecordRes,
                     &a, ML_REG_SYNCRO);
    TestModule& caller = Add(121, "Asker");
    char ud[] = "ud";
    EXPECT_EQ(77, MLCall(caller.m, a.m, MLGET, kOrder, nullptr, 0, 4, nullptr, 0, ML_CALL_REQ, nullptr));
    // The call type is a set of bits: adding ML_CALL_SYNCRO to ML_CALL_RES still reaches the
    // response procedure. In the expected log, 5 is MLGET, 10 is kOrder and 4 the key; for the
    // response, 12 is kQuote and 0 the result passed in.
    EXPECT_EQ(88, MLCall(caller.m, a.m, MLADD, kQuote, nullptr, 0, 0, nullptr, 0,
                         static_cast<MLCallType>(ML_CALL_RES | ML_CALL_SYNCRO), ud));
    EXPECT_EQ((std::vector<std::string>{"req Asker 5 10 4", "res Asker 12 0 ud"}), a.Log());
    // The module object is a local variable whose address was given to the registration. The table
    // is emptied before it goes out of scope, so that no entry is left pointing to it.
    ml::ResetForTest();
}

// A call normally runs directly when caller and callee belong to the same thread. With no caller
// there is no thread to compare, so the call to an owned module goes through its queue, while a
// static module has no queue and is called on the spot.
TEST_F(CallTest, CallWithoutCallingModuleIsQueuedToAThreadOwnedModuleEvenOnItsThread) {
    TestModule& owned = Add(130, "Owned");
    TestModule& stat = Add(131, "StaticOne", ML_REG_STATIC);
    int runs = 0;
    owned.action = [&](MLPtr caller, MLAction, long, void* entity, long, void*, int) -> long {
        ++runs;
        EXPECT_STREQ("DUMMY", MLGetName(caller));
        EXPECT_EQ(5, static_cast<Entity*>(entity)->value);
        static_cast<Entity*>(entity)->value = 6;
        return 0;
    };
    stat.action = [&](MLPtr, MLAction, long, void*, long, void*, int) -> long { return 12; };
    Entity e{5, 0, 0};
    // ML_CALL_SYNCRO asks for a wait, but the call returns ML_NO_DIRECT_RESULT without having run
    // the action, as the count of 0 runs below confirms. The action runs when this thread pumps
    // the queue.
    EXPECT_EQ(ML_NO_DIRECT_RESULT, MLCall(nullptr, owned.m, MLADD, kOrder, &e, sizeof e, 0, nullptr, 0,
                                          ML_CALL_SYNCRO, nullptr))
        << "a caller without thread record cannot wait";
    EXPECT_EQ(0, runs);
    EXPECT_EQ(1, MLCount(owned.m));
    EXPECT_EQ(0, MLWaitCall(0));
    EXPECT_EQ(1, runs);
    // The action changed the value to 6 in its own copy of the entity. A caller that queues a call
    // therefore cannot read changes back from the entity it passed.
    EXPECT_EQ(5, e.value) << "the callee worked on the record's copy";
    EXPECT_TRUE(DebugCapture::Get().Has(kLib + "MLWaitCall: Call from zombie DUMMY no response queued."));
    EXPECT_EQ(0, MLCount(owned.m));
    EXPECT_EQ(12, MLCall(nullptr, stat.m, MLADD, kOrder, nullptr, 0, 0, nullptr, 0, ML_CALL_NORMAL, nullptr))
        << "to a static module the call is direct";
}

// Without a caller, request and response calls are queued too, but MLCall gives 0 for them where a
// queued action call gives ML_NO_DIRECT_RESULT. Each later MLWaitCall takes one record, in the
// order they were written.
TEST_F(CallTest, QueuedRequestAndResponseRecords) {
    TestModule a;
    a.m = MLRegister(135, const_cast<char*>("QReqRes"), &sk_, nullptr, TestModule::Action, nullptr, RecordReq,
                     RecordRes, &a, ML_REG_SYNCRO);
    // Only the address of the user data is passed, with no length, and the response procedure
    // reads it during the second MLWaitCall. The text must therefore live until then.
    char ud[] = "later";
    EXPECT_EQ(0, MLCall(nullptr, a.m, MLGET, kOrder, nullptr, 0, 3, nullptr, 0, ML_CALL_REQ, nullptr));
    EXPECT_EQ(0, MLCall(nullptr, a.m, MLADD, kTrade, nullptr, 0, 0, nullptr, 0, ML_CALL_RES, ud));
    EXPECT_EQ(2, MLCount(a.m));
    EXPECT_EQ(0, MLWaitCall(0));
    EXPECT_EQ(0, MLWaitCall(0));
    EXPECT_EQ((std::vector<std::string>{"req DUMMY 5 10 3", "res DUMMY 11 0 later"}), a.Log());
    ml::ResetForTest();
}

// Removing a module changes how calls to it travel. Before removal the call runs directly and
// gives 1; afterwards it is queued, its action is not run, and the caller gets an answer of -1
// through its result procedure.
TEST_F(CallTest, CallsToARemovedModuleGoToItsFormerOwnersQueueAndComeBackUnrun) {
    TestModule& gone = Add(145, "Gone");
    TestModule& caller = Add(146, "Still");
    int runs = 0;
    gone.action = [&](MLPtr, MLAction, long, void*, long, void*, int) -> long { return ++runs; };
    std::vector<long> answers;
    caller.result = [&](MLPtr other, long, void*, long result) {
        EXPECT_EQ(gone.m, other);
        answers.push_back(result);
    };
    EXPECT_EQ(1, MLCall(caller.m, gone.m, MLADD, kOrder, nullptr, 0, 0, nullptr, 0, ML_CALL_NORMAL, nullptr));
    MLRemove(gone.m);
    // The number of live records is taken after the removal and before the queued call, so the
    // comparison at the end shows that the call record and its answer were both released.
    long live = ml::LiveRecords();
    EXPECT_EQ(ML_NO_DIRECT_RESULT,
              MLCall(caller.m, gone.m, MLADD, kOrder, nullptr, 0, 0, nullptr, 0, ML_CALL_NORMAL, nullptr));
    EXPECT_EQ(1, MLCount(gone.m)) << "queued to the former owner thread";
    // This one call takes the record, finds that the callee is no longer owned by the thread and
    // delivers the answer to the caller. The next MLWaitCall finds the queue empty.
    EXPECT_EQ(0, MLWaitCall(0));
    EXPECT_EQ(1, runs) << "the callee no longer belongs to this thread, so its action does not run";
    EXPECT_EQ((std::vector<long>{-1}), answers) << "the record comes back as an answer, with no result";
    EXPECT_EQ(1, MLWaitCall(0));
    EXPECT_EQ(live, ml::LiveRecords());
}

// This is the reverse case: the caller has been removed and the callee has not. The action must
// still run, exactly once, and the answer has to vanish without calling the removed module's
// result procedure or leaving a record behind.
TEST_F(CallTest, ARemovedCallersQueuedCallRunsOnceOnItsFormerThread) {
    TestModule& callee = Add(147, "Here");
    TestModule& removed = Add(148, "Detached");
    int runs = 0, results = 0;
    callee.action = [&](MLPtr caller, MLAction, long, void*, long, void*, int) -> long {
        EXPECT_EQ(removed.m, caller);
        ++runs;
        return 3;
    };
    removed.result = [&](MLPtr, long, void*, long) { ++results; };
    MLRemove(removed.m);
    long live = ml::LiveRecords();
    EXPECT_EQ(ML_NO_DIRECT_RESULT,
              MLCall(removed.m, callee.m, MLADD, kOrder, nullptr, 0, 0, nullptr, 0, ML_CALL_NORMAL, nullptr))
        << "the owners differ now: queued";
    EXPECT_EQ(0, MLWaitCall(0));
    EXPECT_EQ(1, runs);
    EXPECT_EQ(1, MLWaitCall(0)) << "the answer is not left in this queue to be run as a second call";
    EXPECT_EQ(1, runs);
    EXPECT_EQ(0, results) << "the removed caller belongs to no thread, so its answer is dropped";
    EXPECT_EQ(live, ml::LiveRecords());
}

// Two modules call each other on one thread, and each call must run inside the one before it. If a
// nested call were queued instead, the order and the results below would not come out.
TEST_F(CallTest, NestedReentrantCallsRunOnTheSameStack) {
    TestModule& a = Add(140, "Outer");
    TestModule& b = Add(141, "Inner");
    MLStart(3);
    int depth = 0;
    std::vector<std::string> order;
    std::vector<long> results;
    // The depth counter is raised on entry and never lowered, so the runs are numbered 0, 1 and 2.
    // Runs 0 and 1 call the other module and run 2 does not, which ends the recursion.
    a.action = [&](MLPtr, MLAction, long cls, void* entity, long, void*, int) -> long {
        int my = depth++;
        order.push_back("a" + std::to_string(my));
        if (my < 2)
            results.push_back(
                MLCall(a.m, b.m, MLRWT, cls, entity, sizeof(Entity), 0, nullptr, 0, ML_CALL_SYNCRO, nullptr));
        return 10;
    };
    // Adds 10 to what the outer module returned. Tracing from the inside: a2 gives 10, b2 gives 20
    // to a1, a1 gives 10, b1 gives 20 to a0, and a0 gives 10 to the test. Hence two results of 20
    // and a final 10.
    b.action = [&](MLPtr, MLAction, long cls, void* entity, long, void*, int) -> long {
        order.push_back("b" + std::to_string(depth));
        return MLCall(b.m, a.m, MLADD, cls, entity, sizeof(Entity), 0, nullptr, 0, ML_CALL_NORMAL, nullptr) + 10;
    };
    Entity e{1, 0, 0};
    EXPECT_EQ(10, MLCall(b.m, a.m, MLADD, kOrder, &e, sizeof e, 0, nullptr, 0, ML_CALL_NORMAL, nullptr));
    EXPECT_EQ((std::vector<std::string>{"a0", "b1", "a1", "b2", "a2"}), order);
    EXPECT_EQ((std::vector<long>{20, 20}), results);
}

TEST_F(CallTest, APumpedMessageOfTheWrongLengthIsRefused) {
    TestModule& a = Add(150, "Pumped");
    char junk[3] = {1, 2, 3};
    // Writes three bytes straight into the queue, past the manager, so that the reader meets a
    // message that is not the size of an MLArgDesc. The message is taken out and reported, not
    // left to be met again: the count below is 0.
    ASSERT_EQ(0, PTQ_PWrite(a.m->Thr->queue, junk, sizeof junk, 0, 0));
    EXPECT_EQ(1, MLWaitCall(0));
    EXPECT_TRUE(DebugCapture::Get().Has(kLib + "MLWaitCall: PTQ_PRead (3/" + std::to_string(sizeof(MLArgDesc)) +
                                        ") ?!?"));
    EXPECT_EQ(0, MLCount(a.m));
}

using FanOutTest = MLTest;

// Collects one line per handler run. Handlers receive a pointer to it as user data, so several
// modules can write to one log and their relative order can be checked.
struct HandlerLog {
    std::vector<std::string> lines;
};

// Writes each argument behind a letter, with -1 standing for a null entity or a null parameter
// block. For instance "H2<-Owner a2 c11 e7 k3 p24 r0" is H2's handler on Owner, action 2, class
// 11, entity value 7, key 3, a block of 24 bytes and result 0.
long LogHandler(MLPtr me, MLPtr other, MLAction a, long cls, void* entity, long key, void* param, int plen,
                long result, void* ud) {
    auto* log = static_cast<HandlerLog*>(ud);
    log->lines.push_back(std::string(MLGetName(me)) + "<-" + MLGetName(other) + " a" + std::to_string(a) + " c" +
                         std::to_string(cls) + " e" + std::to_string(entity ? static_cast<Entity*>(entity)->value : -1) +
                         " k" + std::to_string(key) + " p" + std::to_string(param ? plen : -1) + " r" +
                         std::to_string(result));
    // The fan-out does not pass on what a handler returns: calls that run this handler still give
    // the action's 0.
    return 99;
}

TEST_F(FanOutTest, HandlersRunInRegistrationOrderWithTheCallArguments) {
    TestModule& owner = Add(200, "Owner");
    TestModule& h1 = Add(201, "H1");
    TestModule& h2 = Add(202, "H2");
    MLStart(3);
    HandlerLog log;
    ASSERT_EQ(0, MLSetHandler(h2.m, owner.m, kTrade, LogHandler, &log));
    // H2 was registered on the class first and H1 second, the reverse of their order in the module
    // table, so the expected lines show that the order of registration decides. The third handler
    // is on another class and must stay silent.
    ASSERT_EQ(0, MLSetHandler(h1.m, owner.m, kTrade, LogHandler, &log));
    ASSERT_EQ(0, MLSetHandler(h1.m, owner.m, kOrder, LogHandler, &log));
    Entity e{7, 0, 0};
    // Three 8-byte words, so the handlers see a length of 24. The first word gives the length in
    // bytes of the block's first part.
    long block[3] = {8, 1, 2};
    EXPECT_EQ(0, MLCall(h1.m, owner.m, MLDEL, kTrade, &e, sizeof e, 3, block, sizeof block, ML_CALL_NORMAL, nullptr));
    EXPECT_EQ((std::vector<std::string>{"H2<-Owner a2 c11 e7 k3 p24 r0", "H1<-Owner a2 c11 e7 k3 p24 r0"}), log.lines);
}

// A module has one entry per class in another module's lists. Setting it again with other user
// data replaces the values in place, so the first log stays empty and the second gets one line.
TEST_F(FanOutTest, SettingAHandlerTwiceKeepsOneEntryWithTheLastValues) {
    TestModule& owner = Add(210, "Owner2");
    TestModule& h = Add(211, "Twice");
    MLStart(3);
    HandlerLog first, second;
    ASSERT_EQ(0, MLSetHandler(h.m, owner.m, kOrder, LogHandler, &first));
    ASSERT_EQ(0, MLSetHandler(h.m, owner.m, kOrder, LogHandler, &second));
    // The handler lists are indexed by the class's position in the dictionary, not by its
    // identifier, so the position has to be looked up before reading EH.
    long pos = SKFindObjPos(sk_, kOrder);
    EXPECT_EQ(1, owner.m->EH[pos].NumHandlers);
    MLCall(h.m, owner.m, MLADD, kOrder, nullptr, 0, 0, nullptr, 0, ML_CALL_NORMAL, nullptr);
    EXPECT_TRUE(first.lines.empty());
    EXPECT_EQ(1u, second.lines.size());
}

// The modules are not started here; the listener's status is set by hand so that one handler can
// be tried at several steps. It is skipped in EXPORT, runs in SETUP and is skipped again in
// SHUTDOWN.
TEST_F(FanOutTest, OnlyModulesInSetupOrRunHaveTheirHandlersRun) {
    TestModule& owner = Add(220, "Owner3");
    TestModule& h = Add(221, "Late");
    HandlerLog log;
    ASSERT_EQ(0, MLSetHandler(h.m, owner.m, kOrder, LogHandler, &log));
    MLSetStatus(h.m, MLStepEXPORT);
    MLCall(h.m, owner.m, MLADD, kOrder, nullptr, 0, 0, nullptr, 0, ML_CALL_NORMAL, nullptr);
    EXPECT_TRUE(log.lines.empty()) << "EXPORT is too early";
    MLSetStatus(h.m, MLStepSETUP);
    MLCall(h.m, owner.m, MLADD, kOrder, nullptr, 0, 0, nullptr, 0, ML_CALL_NORMAL, nullptr);
    EXPECT_EQ(1u, log.lines.size());
    MLSetStatus(h.m, MLStepSHUTDOWN);
    MLCall(h.m, owner.m, MLADD, kOrder, nullptr, 0, 0, nullptr, 0, ML_CALL_NORMAL, nullptr);
    EXPECT_EQ(1u, log.lines.size());
    ml::ResetForTest();
}

// Tells RegisteringHandler which module to add and to whose list. Both handlers write to the same
// log, so their order can be read from it.
struct Chain {
    MLPtr owner;
    MLPtr second;
    HandlerLog log;
};

// Adds the second module's handler to the list that is being run, then logs its own run. It does
// so on each run, which is harmless because setting a handler again keeps one entry.
long RegisteringHandler(MLPtr me, MLPtr other, MLAction a, long cls, void* entity, long key, void* param, int plen,
                        long result, void* ud) {
    auto* chain = static_cast<Chain*>(ud);
    EXPECT_EQ(0, MLSetHandler(chain->second, chain->owner, cls, LogHandler, &chain->log));
    return LogHandler(me, other, a, cls, entity, key, param, plen, result, &chain->log);
}

// The fan-out may not work from a list fixed at its start: the handler added by the first one has
// to follow in the same call. The added module must be in SETUP or RUN by then, hence the start.
TEST_F(FanOutTest, AHandlerAddedDuringTheFanOutRunsInIt) {
    TestModule& owner = Add(230, "Owner4");
    TestModule& h1 = Add(231, "Adder");
    TestModule& h2 = Add(232, "Added");
    MLStart(3);
    Chain chain{owner.m, h2.m, {}};
    ASSERT_EQ(0, MLSetHandler(h1.m, owner.m, kQuote, RegisteringHandler, &chain));
    MLCall(h1.m, owner.m, MLADD, kQuote, nullptr, 0, 0, nullptr, 0, ML_CALL_NORMAL, nullptr);
    EXPECT_EQ((std::vector<std::string>{"Adder<-Owner4 a0 c12 e-1 k0 p-1 r0", "Added<-Owner4 a0 c12 e-1 k0 p-1 r0"}),
              chain.log.lines);
}

struct Nested {
    MLPtr caller;
    MLPtr owner;
    int depth = 0;
    HandlerLog log;
};

// Logs before it calls the manager, so the outer run's line comes first. The depth test lets only
// the first run make the nested call; without it the handler on kTrade would call itself again
// without end.
long CallingHandler(MLPtr me, MLPtr other, MLAction a, long cls, void* entity, long key, void* param, int plen,
                    long result, void* ud) {
    auto* n = static_cast<Nested*>(ud);
    LogHandler(me, other, a, cls, entity, key, param, plen, result, &n->log);
    if (n->depth++ == 0) MLCall(n->caller, n->owner, MLRWT, kTrade, nullptr, 0, 0, nullptr, 0, ML_CALL_NORMAL, nullptr);
    return 0;
}

// The handler on kOrder calls the owner for kTrade while its own fan-out is still running. A lock
// held by the manager while a handler runs would block this call, so the test also guards the
// locking. In the expected lines a1 is MLRWT and c11 is kTrade.
TEST_F(FanOutTest, AHandlerMayCallTheManagerAgain) {
    TestModule& owner = Add(240, "Owner5");
    TestModule& h = Add(241, "Caller5");
    MLStart(3);
    Nested n{h.m, owner.m, 0, {}};
    ASSERT_EQ(0, MLSetHandler(h.m, owner.m, kOrder, CallingHandler, &n));
    ASSERT_EQ(0, MLSetHandler(h.m, owner.m, kTrade, CallingHandler, &n));
    MLCall(h.m, owner.m, MLADD, kOrder, nullptr, 0, 0, nullptr, 0, ML_CALL_NORMAL, nullptr);
    EXPECT_EQ((std::vector<std::string>{"Caller5<-Owner5 a0 c10 e-1 k0 p-1 r0", "Caller5<-Owner5 a1 c11 e-1 k0 p-1 r0"}),
              n.log.lines);
}

// The action has run and succeeded in both cases, so the missing handler list does not change the
// result of 0. An unknown class is reported in a line; a callee with no dictionary is passed over
// without one.
TEST_F(FanOutTest, MissingClassOrDictionaryEndsTheFanOut) {
    TestModule& owner = Add(250, "Owner6");
    EXPECT_EQ(0, MLCall(owner.m, owner.m, MLADD, 4242, nullptr, 0, 0, nullptr, 0, ML_CALL_NORMAL, nullptr));
    EXPECT_TRUE(DebugCapture::Get().Has(kLib + "MLCall : 1-Handler che non esiste."));
    // The previous call wrote a line, so the capture is emptied here. Without that, the check for
    // silence below would fail.
    DebugCapture::Get().Clear();
    SkeletonPtr none = nullptr;
    TestModule& bare = Add(251, "Bare", ML_REG_SYNCRO, &none);
    EXPECT_EQ(0, MLCall(owner.m, bare.m, MLADD, kOrder, nullptr, 0, 0, nullptr, 0, ML_CALL_NORMAL, nullptr));
    EXPECT_TRUE(DebugCapture::Get().Lines().empty()) << "a callee without dictionary has no handlers, silently";
}

// The arguments of the latest traced call and the number of calls so far. It is kept in a global
// because the trace procedure has no user data parameter, so each test that uses it must reset it
// first.
struct TraceSeen {
    long result, caller, callee, cls, key;
    int action;
    void* entity;
    LTUD* p1;
    LTUD* p2;
    int calls = 0;
};
TraceSeen g_trace;

long Trace(long result, long caller, long callee, EntityAction a, long cls, void* entity, long key, LTUD* p1,
           LTUD* p2) {
    // The whole record is replaced at once. The old count is read while the new value is being
    // built, before the assignment, so it goes up by one rather than starting again.
    g_trace = {result, caller, callee, cls, key, static_cast<int>(a), entity, p1, p2, g_trace.calls + 1};
    return 0;
}

TEST_F(FanOutTest, TheCallTraceSeesEveryActionCallWithTheBlockParts) {
    TestModule& owner = Add(260, "Traced");
    TestModule& caller = Add(261, "Tracer");
    // The result of 5 would keep class handlers from running, yet the trace still sees the call
    // and its result. The trace does not depend on the fan-out.
    owner.action = [](MLPtr, MLAction, long, void*, long, void*, int) -> long { return 5; };
    MLSetModuleTraceProc(Trace);
    g_trace = {};
    Entity e{};
    LTUD block[4] = {16, 11, 12, 13};  // first part two words, second part one word
    EXPECT_EQ(5, MLCall(caller.m, owner.m, MLKIL, kOrder, &e, sizeof e, 2, block, sizeof block, ML_CALL_NORMAL,
                        nullptr));
    EXPECT_EQ(1, g_trace.calls);
    EXPECT_EQ(5, g_trace.result);
    EXPECT_EQ(261, g_trace.caller);
    EXPECT_EQ(260, g_trace.callee);
    EXPECT_EQ(3, g_trace.action);
    EXPECT_EQ(kOrder, g_trace.cls);
    EXPECT_EQ(&e, g_trace.entity);
    EXPECT_EQ(2, g_trace.key);
    // The first part starts right after the 8-byte length word. The second starts 16 bytes further
    // on, at byte 24, which is the address of block[3].
    EXPECT_EQ(&block[1], g_trace.p1);
    EXPECT_EQ(&block[3], g_trace.p2);
    block[0] = 0;
    MLCall(caller.m, owner.m, MLKIL, kOrder, &e, sizeof e, 2, block, sizeof block, ML_CALL_NORMAL, nullptr);
    EXPECT_EQ(nullptr, g_trace.p2) << "no second part when the first part's length is 0";
    // The earlier two calls bring the count to 2 and this one must leave it there.
    MLCall(caller.m, owner.m, MLKIL, kOrder, &e, sizeof e, 2, block, sizeof block, ML_CALL_REQ, nullptr);
    EXPECT_EQ(2, g_trace.calls) << "request calls are not traced";
}

// The trace reads the block's parts only inside ParamLen: a block shorter than its length word
// gives no parts, a first part running past the block gives no second part.
TEST_F(FanOutTest, TheCallTraceReadsTheBlockOnlyWithinItsLength) {
    TestModule& owner = Add(262, "Traced2");
    TestModule& caller = Add(263, "Tracer2");
    MLSetModuleTraceProc(Trace);
    struct Case {
        // The second part is given when 8 + first is at most len and first is neither zero nor
        // negative. With len 24, a first of 16 ends exactly at 24 and is accepted, while 17 would
        // end at 25 and is not.
        int len;              // bytes of the block, allocated exactly
        long long first;      // the first part's length word, when the block holds it
        int firstAt, secondAt;  // expected offsets of the parts, -1 for none
    } cases[] = {
        {4, 0, -1, -1},   // shorter than the length word: once read 8 bytes past a 4-byte block
        {8, 0, 8, -1},    // the word alone, an empty first part
        {8, 8, 8, -1},    // a first part that is not there
        {24, 8, 8, 16},   // a first part of one word and a second part of one word
        {24, 16, 8, 24},  // the first part fills the block: the second part is empty, at its end
        {24, 17, 8, -1},  // one byte past the block
        {24, -8, 8, -1},  // a negative length
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "len " << c.len << " first " << c.first);
        // The block is allocated with exactly the bytes of the case, so a read beyond its length
        // leaves the allocation and a memory checker can report it. A larger buffer would hide
        // such a read.
        std::unique_ptr<char[]> block(new char[c.len]);
        std::memset(block.get(), 0, c.len);
        // The length word is written only when the block can hold it; in the 4-byte case the block
        // keeps its zeros.
        if (c.len >= 8) std::memcpy(block.get(), &c.first, 8);
        g_trace = {};
        MLCall(caller.m, owner.m, MLADD, kOrder, nullptr, 0, 0, block.get(), c.len, ML_CALL_NORMAL, nullptr);
        ASSERT_EQ(1, g_trace.calls);
        // Turns an expected offset into an address in this round's block, with -1 giving null. An
        // offset equal to the length is allowed, as it names the end of the block and is only
        // compared.
        auto at = [&](int off) { return off < 0 ? nullptr : reinterpret_cast<LTUD*>(block.get() + off); };
        EXPECT_EQ(at(c.firstAt), g_trace.p1);
        EXPECT_EQ(at(c.secondAt), g_trace.p2);
    }
}

TEST_F(FanOutTest, AStaticHandlerModuleCannotRunOnAnotherModulesThread) {
    TestModule& owner = Add(265, "Owned265");
    TestModule& st = Add(266, "Zombie", ML_REG_STATIC);
    // Sets the static module to RUN, so that its step cannot be the reason for skipping the
    // handler. What remains is that it has no thread of its own, and the manager reports this and
    // goes on with a result of 0.
    MLSetStatus(st.m, MLStepRUN);
    HandlerLog log;
    ASSERT_EQ(0, MLSetHandler(st.m, owner.m, kOrder, LogHandler, &log));
    EXPECT_EQ(0, MLCall(owner.m, owner.m, MLADD, kOrder, nullptr, 0, 0, nullptr, 0, ML_CALL_NORMAL, nullptr));
    EXPECT_TRUE(log.lines.empty());
    EXPECT_TRUE(DebugCapture::Get().Has(kLib + "MLCall: handler from zombie Zombie skipped."));
}

// The second argument is the module whose lists are extended, and the texts name that one. It must
// have a dictionary and the dictionary must hold the class; a null first module is refused as
// well.
TEST_F(FanOutTest, SetHandlerFailures) {
    TestModule& owner = Add(270, "Owner7");
    SkeletonPtr none = nullptr;
    TestModule& bare = Add(271, "Bare7", ML_REG_SYNCRO, &none);
    EXPECT_EQ(1, MLSetHandler(owner.m, bare.m, kOrder, LogHandler, nullptr));
    EXPECT_TRUE(DebugCapture::Get().Has(kLib + "MLSetHandler : il modulo (271 Bare7) non possiede dati."));
    EXPECT_EQ(1, MLSetHandler(bare.m, owner.m, 999, LogHandler, nullptr));
    EXPECT_TRUE(DebugCapture::Get().Has(kLib + "MLSetHandler : il modulo (270 Owner7) non possiede l'entita 999."));
    EXPECT_EQ(1, MLSetHandler(nullptr, owner.m, kOrder, LogHandler, nullptr));
}

// The fan-out reads each handler list from a copy kept per thread while no list changes: every
// change of a list during a burst of calls must show in the next call, or in the running fan-out.
struct Clearing {
    // The module whose list is used and the module whose entry is cleared from it, as
    // ClearingHandler needs both to call MLSetHandler.
    MLPtr owner;
    MLPtr victim;
    int clearAt;  // the call whose fan-out clears the victim's handler
    int calls = 0;
    HandlerLog log;
};

long ClearingHandler(MLPtr me, MLPtr other, MLAction a, long cls, void* entity, long key, void* param, int plen,
                     long result, void* ud) {
    auto* c = static_cast<Clearing*>(ud);
    if (++c->calls == c->clearAt) {
        // A null procedure clears the entry. This runs before the victim's turn in the same
        // fan-out, so the manager has to notice the change between two handlers and not just
        // between two calls.
        EXPECT_EQ(0, MLSetHandler(c->victim, c->owner, cls, nullptr, nullptr));
    }
    return LogHandler(me, other, a, cls, entity, key, param, plen, result, &c->log);
}

// Five calls are made and the third clears the second handler. The clearing handler is registered
// first, so the victim runs in calls 1 and 2 and is gone before its turn in call 3: five runs of
// one, two of the other.
TEST_F(FanOutTest, AHandlerClearedDuringABurstStopsRunningAtOnceEvenInTheRunningFanOut) {
    TestModule& owner = Add(2800, "Owner2800");
    TestModule& first = Add(2801, "Clearer");
    TestModule& second = Add(2802, "Cleared");
    MLStart(3);
    Clearing c{owner.m, second.m, 3, 0, {}};
    ASSERT_EQ(0, MLSetHandler(first.m, owner.m, kTrade, ClearingHandler, &c));
    ASSERT_EQ(0, MLSetHandler(second.m, owner.m, kTrade, LogHandler, &c.log));
    for (int i = 0; i < 5; ++i)
        MLCall(first.m, owner.m, MLADD, kTrade, nullptr, 0, 0, nullptr, 0, ML_CALL_NORMAL, nullptr);
    long cleared = std::count_if(c.log.lines.begin(), c.log.lines.end(),
                                 [](const std::string& l) { return l.rfind("Cleared<-", 0) == 0; });
    EXPECT_EQ(5, c.calls);
    EXPECT_EQ(2, cleared) << "the handler cleared in the third fan-out ran after it";
}

// Three calls fill the thread's copy of the list, then the entry gets other user data. The totals
// of 3 and 4 show that the change took effect from the very next call.
TEST_F(FanOutTest, AHandlerReplacedBetweenCallsOfABurstRunsItsNewValues) {
    TestModule& owner = Add(2810, "Owner2810");
    TestModule& h = Add(2811, "Replaced");
    MLStart(3);
    HandlerLog before, after;
    ASSERT_EQ(0, MLSetHandler(h.m, owner.m, kOrder, LogHandler, &before));
    for (int i = 0; i < 3; ++i) MLCall(h.m, owner.m, MLADD, kOrder, nullptr, 0, 0, nullptr, 0, ML_CALL_NORMAL, nullptr);
    ASSERT_EQ(0, MLSetHandler(h.m, owner.m, kOrder, LogHandler, &after));
    for (int i = 0; i < 4; ++i) MLCall(h.m, owner.m, MLADD, kOrder, nullptr, 0, 0, nullptr, 0, ML_CALL_NORMAL, nullptr);
    EXPECT_EQ(3u, before.lines.size());
    EXPECT_EQ(4u, after.lines.size());
}

// An extension clears handler lists without going through MLSetHandler, so it must also invalidate
// the copies that threads hold. The three later calls add nothing to the log, which stays at 3
// lines.
TEST_F(FanOutTest, ListsEmptiedByASkeletonExtensionLoseTheirHandlersMidBurst) {
    TestModule& owner = Add(2820, "Owner2820");
    TestModule& h = Add(2821, "Extended");
    MLStart(3);
    HandlerLog log;
    for (long cls : {kOrder, kTrade, kQuote}) ASSERT_EQ(0, MLSetHandler(h.m, owner.m, cls, LogHandler, &log));
    for (int i = 0; i < 3; ++i) MLCall(h.m, owner.m, MLADD, kQuote, nullptr, 0, 0, nullptr, 0, ML_CALL_NORMAL, nullptr);
    ASSERT_EQ(3u, log.lines.size());
    ASSERT_EQ(0, MLExtendSK(owner.m, 3));  // the last three lists start empty again
    for (int i = 0; i < 3; ++i) MLCall(h.m, owner.m, MLADD, kQuote, nullptr, 0, 0, nullptr, 0, ML_CALL_NORMAL, nullptr);
    EXPECT_EQ(3u, log.lines.size());
}

// More handlers on one class than a thread's copy holds: the ones past it are read under the
// lock, in the same order, and one added by the last of them runs in the same fan-out.
TEST_F(FanOutTest, ALongHandlerListRunsWholeInRegistrationOrder) {
    TestModule& owner = Add(2830, "Owner2830");
    std::vector<TestModule*> hs;
    // The addresses of the added modules are kept while more are added, which requires that Add
    // does not move the ones it returned earlier. The same holds for the references used
    // throughout these tests.
    for (int i = 0; i < 6; ++i) hs.push_back(&Add(2831 + i, ("Long" + std::to_string(i)).c_str()));
    TestModule& late = Add(2840, "LateLong");
    MLStart(3);
    HandlerLog log;
    for (int i = 0; i < 5; ++i) ASSERT_EQ(0, MLSetHandler(hs[i]->m, owner.m, kOrder, LogHandler, &log));
    Chain chain{owner.m, late.m, {}};
    // The sixth handler is the one that adds LateLong, so the addition happens at the very end of
    // the list, in the part that is read under the lock.
    ASSERT_EQ(0, MLSetHandler(hs[5]->m, owner.m, kOrder, RegisteringHandler, &chain));
    // In the first round LateLong joins during the fan-out; in the second it is already in the
    // list and is set again. Both rounds must give the same lines, since setting it again neither
    // moves nor doubles its entry.
    for (int round = 0; round < 2; ++round) {
        log.lines.clear();
        chain.log.lines.clear();
        MLCall(owner.m, owner.m, MLADD, kOrder, nullptr, 0, 0, nullptr, 0, ML_CALL_NORMAL, nullptr);
        std::vector<std::string> names;
        for (const std::string& l : log.lines) names.push_back(l.substr(0, l.find('<')));
        EXPECT_EQ((std::vector<std::string>{"Long0", "Long1", "Long2", "Long3", "Long4"}), names);
        // The first of the two lines is from the sixth handler itself and the second from
        // LateLong. They go to the chain's own log, apart from the five plain handlers.
        ASSERT_EQ(2u, chain.log.lines.size());
        EXPECT_EQ(0u, chain.log.lines[1].rfind("LateLong<-", 0)) << chain.log.lines[1];
    }
}

// A thread keeps copies of the handler lists it read in a few slots shared by all classes. A
// handler whose own calls read the lists of sixteen other classes of the same callee (so that one
// of them takes the running fan-out's slot) leaves that fan-out its own class's handlers.
struct Sweep {
    // The calling module, the callee and the other classes to call for, together with the log that
    // all the handlers share.
    MLPtr caller;
    MLPtr owner;
    std::vector<long> others;
    HandlerLog log;
};

// Makes its nested calls before it logs its own run, so the lines of the other classes come first.
// The fan-out that runs it has to continue with its own class afterwards.
long SweepingHandler(MLPtr me, MLPtr other, MLAction a, long cls, void* entity, long key, void* param, int plen,
                     long result, void* ud) {
    auto* sweep = static_cast<Sweep*>(ud);
    for (long c : sweep->others)
        MLCall(sweep->caller, sweep->owner, MLADD, c, nullptr, 0, 0, nullptr, 0, ML_CALL_NORMAL, nullptr);
    return LogHandler(me, other, a, cls, entity, key, param, plen, result, &sweep->log);
}

TEST_F(FanOutTest, AFanOutKeepsItsClassWhenTheHandlersCallsReadOtherClassesLists) {
    // Seventeen classes, 3000 to 3016: the first is the one under test and the other sixteen are
    // read by the nested calls.
    constexpr long kFirst = 3000, kClasses = 17;
    std::vector<qvtest::ClassSpec> specs;
    for (long c = kFirst; c < kFirst + kClasses; ++c)
        specs.push_back(
            {StructType, c, "Class" + std::to_string(c), sizeof(Entity), {qvtest::Prim("value", TypeINT, 0)}});
    TestModule& owner = Add(2850, "Owner2850", ML_REG_SYNCRO, OwnDictionary(qvtest::BuildDictionary(specs)));
    TestModule& sweeper = Add(2851, "Sweeper");
    TestModule& second = Add(2852, "Second");
    TestModule& others = Add(2853, "Others");
    MLStart(3);
    Sweep sweep{others.m, owner.m, {}, {}};
    for (long c = kFirst + 1; c < kFirst + kClasses; ++c) {
        sweep.others.push_back(c);
        ASSERT_EQ(0, MLSetHandler(others.m, owner.m, c, LogHandler, &sweep.log));
    }
    ASSERT_EQ(0, MLSetHandler(sweeper.m, owner.m, kFirst, SweepingHandler, &sweep));
    ASSERT_EQ(0, MLSetHandler(second.m, owner.m, kFirst, LogHandler, &sweep.log));
    for (int round = 0; round < 2; ++round) {  // the second round starts from the copies the first left
        sweep.log.lines.clear();
        MLCall(owner.m, owner.m, MLADD, kFirst, nullptr, 0, 0, nullptr, 0, ML_CALL_NORMAL, nullptr);
        // One call gives 18 lines: 16 from the other classes at indexes 0 to 15, then Sweeper at
        // 16 and Second at 17. Second is the telling one, as it runs after the nested calls have
        // used the thread's copies.
        ASSERT_EQ(static_cast<size_t>(kClasses + 1), sweep.log.lines.size());
        const std::string& sweeperLine = sweep.log.lines[kClasses - 1];
        const std::string& secondLine = sweep.log.lines[kClasses];
        EXPECT_EQ(0u, sweeperLine.rfind("Sweeper<-Owner2850 a0 c3000", 0)) << sweeperLine;
        EXPECT_EQ(0u, secondLine.rfind("Second<-Owner2850 a0 c3000", 0)) << secondLine;
    }
}

// A handler that registers the callee again under another dictionary ends the fan-out it runs
// in: no position of a class in the old dictionary is left for the new one's fan-outs to use.
struct Swap {
    // The module to register again and the dictionary to give it. The done flag limits this to the
    // first run, because a second replacement would drop the handlers set since.
    TestModule* owner;
    SkeletonPtr* next;
    bool done = false;
};

long SwappingHandler(MLPtr, MLPtr, MLAction, long, void*, long, void*, int, long, void* ud) {
    auto* s = static_cast<Swap*>(ud);
    if (!s->done) {
        s->done = true;
        MLRegister(2860, const_cast<char*>("Owner2860"), s->next, TestModule::Init, TestModule::Action,
                   TestModule::Result, nullptr, nullptr, s->owner,
                   static_cast<MLRegisterType>(ML_REG_SYNCRO | ML_REG_REPLACE));
    }
    return 0;
}

TEST_F(FanOutTest, AHandlerThatGivesTheCalleeAnotherDictionaryLeavesNoPositionOfTheOld) {
    // Builds a dictionary with the given classes in the given order, each with the same single
    // field. Only the positions of the classes differ between the two dictionaries.
    auto dict = [](std::vector<long> classes) {
        std::vector<qvtest::ClassSpec> specs;
        for (long c : classes)
            specs.push_back(
                {StructType, c, "Class" + std::to_string(c), sizeof(Entity), {qvtest::Prim("value", TypeINT, 0)}});
        return qvtest::BuildDictionary(specs);
    };
    // The class 3100 stands first in the old dictionary and second in the new one.
    TestModule& owner = Add(2860, "Owner2860", ML_REG_SYNCRO, OwnDictionary(dict({3100, 3101})));
    TestModule& swapper = Add(2861, "Swapper");
    TestModule& logger = Add(2862, "Logger");
    MLStart(3);
    Swap swap{&owner, OwnDictionary(dict({3099, 3100, 3101}))};
    HandlerLog first, other;
    ASSERT_EQ(0, MLSetHandler(swapper.m, owner.m, 3100, SwappingHandler, &swap));
    // Registered after the swapping handler, so its turn would come once the dictionary has been
    // replaced. It must not run, as the replacement ended the fan-out and emptied the lists.
    ASSERT_EQ(0, MLSetHandler(logger.m, owner.m, 3100, LogHandler, &other));  // dropped with the old lists
    MLCall(owner.m, owner.m, MLADD, 3100, nullptr, 0, 0, nullptr, 0, ML_CALL_NORMAL, nullptr);
    ASSERT_TRUE(swap.done);
    EXPECT_TRUE(other.lines.empty());
    // The replacement put the owner back to UNDEF, so it is taken through its steps again before
    // the new handlers are tried.
    MLStartOne(owner.m);
    // Class 3099 now stands at the position that 3100 had in the old dictionary. If a remembered
    // position were used, the call for 3100 would run this handler instead, and its log would not
    // be empty.
    ASSERT_EQ(0, MLSetHandler(logger.m, owner.m, 3099, LogHandler, &other));
    ASSERT_EQ(0, MLSetHandler(logger.m, owner.m, 3100, LogHandler, &first));
    MLCall(owner.m, owner.m, MLADD, 3100, nullptr, 0, 0, nullptr, 0, ML_CALL_NORMAL, nullptr);
    EXPECT_EQ(1u, first.lines.size());
    // The first line of the log is read only when the check fails, and the log is not empty then.
    EXPECT_TRUE(other.lines.empty()) << other.lines.front();
}

// Calls by identifier keep the two modules they looked up while the table stays as it was.

TEST_F(CallTest, CallsByIdentifierFollowTheTableThroughABurst) {
    TestModule& caller = Add(2850, "IdCaller");
    TestModule& callee = Add(2851, "IdCallee");
    MLStart(3);
    int runs = 0;
    // The comma expression counts the run and returns 0, so each successful call gives 0 and the
    // number of runs is known separately.
    auto count = [&](MLPtr, MLAction, long, void*, long, void*, int) -> long { return ++runs, 0; };
    callee.action = count;
    Entity e{1, 0, 0};
    // Both kinds of call by identifier, one after the other; -1 is what a plain call gives for a
    // callee it cannot find, which has no class size.
    auto calls = [&](long to) {
        // The two calls are made in the order written, as a braced list is evaluated from left to
        // right. Each use of this lambda on a reachable callee therefore adds 2 runs: three rounds
        // give 6, then 8, then 10.
        return std::vector<long>{
            MLExt2CallModule(2850, to, EntityADD, kOrder, &e, 0, nullptr, nullptr, 8, 8, 0, sizeof e),
            MLCallModule(2850, to, EntityADD, kOrder, &e, 0)};
    };
    // The two functions report a missing callee differently: the first with ML_CALL_REFUSED, the
    // second with -1.
    const std::vector<long> ran{0, 0}, missing{ML_CALL_REFUSED, -1};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ran, calls(2851));
    EXPECT_EQ(6, runs);
    // A module taken out of the table is no longer found by its identifier.
    ml::TakeOutOfTable(callee.m);
    EXPECT_EQ(missing, calls(2851));
    EXPECT_EQ(6, runs);
    // One registered under an identifier that named nothing is found from the next call on.
    EXPECT_EQ(missing, calls(2852));
    // Identifier 2852 was looked up just before and not found. A lookup that remembered that
    // answer past this registration would make the next calls fail.
    TestModule& late = Add(2852, "IdLate");
    MLStartOne(late.m);
    late.action = count;
    EXPECT_EQ(ran, calls(2852));
    EXPECT_EQ(8, runs);
    // A module given another identifier is found by the new one only.
    ASSERT_EQ(late.m, MLRegister(2854, const_cast<char*>("IdLate"), &sk_, TestModule::Init, TestModule::Action,
                                 TestModule::Result, nullptr, nullptr, &late, ML_REG_REPLACE));
    MLStartOne(late.m);
    EXPECT_EQ(missing, calls(2852));
    EXPECT_EQ(ran, calls(2854));
    EXPECT_EQ(10, runs);
    (void)caller;
}

using ExportTest = MLTest;

// What the target's action received. The block is copied into words during the call, so the checks
// do not depend on the block still being there after MLExport returns.
struct ExportSeen {
    MLAction action = MLADD;
    long cls = 0;
    MLParamLenWord words[8] = {};
    int plen = 0;
    int calls = 0;
};

// The target starts with one class of its own, 77, and the source uses the shared dictionary.
// After the export the target has kTrade as well, has been told of it by a call with MLEXP, and
// accepts handlers on it.
TEST_F(ExportTest, CopiesTheClassAndTellsTheTarget) {
    using qvtest::Prim;
    SkeletonPtr* targetSk = OwnDictionary(qvtest::BuildDictionary({{StructType, 77, "Other", 8, {Prim("x", TypeINT, 0)}}}));
    TestModule& src = Add(300, "Source");
    TestModule& dst = Add(301, "Target", ML_REG_SYNCRO, targetSk);
    ExportSeen seen;
    dst.action = [&](MLPtr caller, MLAction a, long cls, void* entity, long, void* param, int plen) -> long {
        EXPECT_EQ(src.m, caller);
        EXPECT_EQ(nullptr, entity);
        seen.action = a;
        seen.cls = cls;
        seen.plen = plen;
        std::memcpy(seen.words, param, sizeof seen.words);
        ++seen.calls;
        return 0;
    };
    char path[] = "/some/path";
    ASSERT_EQ(0, MLExport(src.m, dst.m, kTrade, EntitySlaveVolatile, path));
    EXPECT_NE(nullptr, SKFindObj(*targetSk, nullptr, kTrade));
    EXPECT_EQ(2, dst.m->NumEH) << "the handler lists grew with the dictionary";
    ASSERT_EQ(1, seen.calls);
    EXPECT_EQ(MLEXP, seen.action);
    EXPECT_EQ(kTrade, seen.cls);
    EXPECT_EQ(64, seen.plen);
    // The block has the usual layout: a length word of 8, then a first part of one word holding
    // the export mode. The second part starts at byte 16, which is words[2], and begins with the
    // path pointer.
    EXPECT_EQ(8, seen.words[0]);
    EXPECT_EQ(EntitySlaveVolatile, seen.words[1]);
    char* gotPath = nullptr;
    // The pointer is copied out of the word array as bytes rather than read through a converted
    // pointer. It equals the caller's own pointer, so the path text was not copied.
    std::memcpy(&gotPath, &seen.words[2], sizeof gotPath);
    EXPECT_EQ(path, gotPath);
    for (int i = 3; i < 8; ++i) EXPECT_EQ(0, seen.words[i]) << i;

    // Handlers on the exported class now work on the target.
    dst.action = nullptr;
    HandlerLog log;
    MLStart(3);
    ASSERT_EQ(0, MLSetHandler(src.m, dst.m, kTrade, LogHandler, &log));
    MLCall(src.m, dst.m, MLADD, kTrade, nullptr, 0, 0, nullptr, 0, ML_CALL_NORMAL, nullptr);
    EXPECT_EQ(1u, log.lines.size());
}

TEST_F(ExportTest, FailuresAndTheirTexts) {
    using qvtest::Prim;
    SkeletonPtr* targetSk =
        OwnDictionary(qvtest::BuildDictionary({{StructType, kOrder, "Order", 8, {Prim("x", TypeINT, 0)}}}));
    SkeletonPtr none = nullptr;
    TestModule& src = Add(310, "Src");
    TestModule& dst = Add(311, "Dst", ML_REG_SYNCRO, targetSk);
    TestModule& bare = Add(312, "Bare", ML_REG_SYNCRO, &none);
    // The exports run while the array is being built, one after the other, and their texts are
    // looked up afterwards. Each case fails at a different point: no source, a source without
    // dictionary, a class the source does not have.
    struct {
        int rc;
        std::string text;
    } cases[] = {
        {MLExport(nullptr, dst.m, kOrder, 0, nullptr), "MLExport: Parametri scorretti."},
        {MLExport(bare.m, dst.m, kOrder, 0, nullptr), "MLExport: il modulo Bare non possiede dati."},
        {MLExport(src.m, dst.m, 4711, 0, nullptr), "MLExport: il modulo Src non possiede l'entita 4711."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(1, c.rc) << c.text;
        EXPECT_TRUE(DebugCapture::Get().Has(kLib + c.text)) << c.text;
    }
    // The target has its own kOrder, and with its UPD field set the export is refused instead of
    // replacing the class.
    SKFindObj(*targetSk, nullptr, kOrder)->UPD = 1;
    EXPECT_EQ(1, MLExport(src.m, dst.m, kOrder, 0, nullptr));
    EXPECT_TRUE(DebugCapture::Get().Has(kLib + "MLExport: il modulo Dst possiede gia l'entita 10."));
}

TEST_F(ExportTest, ExtendSKResizesAndClearsTheLastLists) {
    using qvtest::Prim;
    SkeletonPtr* ownSk = OwnDictionary(qvtest::BuildDictionary({{StructType, 1, "One", 8, {Prim("x", TypeINT, 0)}}}));
    TestModule& owner = Add(320, "Growing", ML_REG_SYNCRO, ownSk);
    TestModule& h = Add(321, "Watcher");
    EXPECT_EQ(1, owner.m->NumEH);
    ObjPtr trade = SKFindObj(sk_, nullptr, kTrade);
    // Adding a class to the dictionary and extending the handler lists are two steps. MLExtendSK
    // has to follow, or the lists do not cover the new class; here it takes them from one to two.
    ASSERT_EQ(0, AddObj2Skeleton(sk_, trade, ownSk));
    EXPECT_EQ(0, MLExtendSK(owner.m, 1));
    EXPECT_EQ(2, owner.m->NumEH);
    HandlerLog log;
    ASSERT_EQ(0, MLSetHandler(h.m, owner.m, kTrade, LogHandler, &log));
    ASSERT_EQ(0, MLSetHandler(h.m, owner.m, 1, LogHandler, &log));
    // No class was added this time, so the call just clears the last list. The handler on kTrade
    // is lost and the one on class 1 stays, so a caller must pass the number of classes it really
    // added.
    EXPECT_EQ(0, MLExtendSK(owner.m, 1));
    EXPECT_EQ(0, owner.m->EH[1].NumHandlers) << "the last list is cleared";
    EXPECT_EQ(1, owner.m->EH[0].NumHandlers);
    EXPECT_EQ(1, MLExtendSK(nullptr, 1));
    SkeletonPtr none = nullptr;
    TestModule& bare = Add(322, "NoDict", ML_REG_SYNCRO, &none);
    EXPECT_EQ(1, MLExtendSK(bare.m, 1));
}

using DebugTest = MLTest;

struct ExtSeen {
    std::string sign, format, text;
    int a = 0;
    unsigned int b = 0;
};
ExtSeen g_ext;

// Keeps copies of the strings, since the texts belong to the caller, and formats the arguments
// once, as a va_list may not be read a second time without a copy. The 2048 bytes leave room for a
// format of at most 1023 characters with short arguments.
void ExtProc(char* sign, int a, unsigned int b, char* format, va_list args) {
    g_ext.sign = sign;
    g_ext.a = a;
    g_ext.b = b;
    g_ext.format = format;
    char buf[2048];
    std::vsnprintf(buf, sizeof buf, format, args);
    g_ext.text = buf;
}

// First the plain procedure, which receives finished text, then the extended one, which receives a
// format and its arguments. An unknown identifier, like a null module, gives the manager's prefix.
TEST_F(DebugTest, PrefixesAndTheFormattingProcedure) {
    TestModule& a = Add(400, "Talker");
    MLDebug(a.m, const_cast<char*>("value %d"), 3);
    MLDebug(nullptr, const_cast<char*>("plain %s"), "x");
    MLModuleDebg(400, const_cast<char*>("by id %d"), 4);
    MLModuleDebg(401, const_cast<char*>("unknown"));
    EXPECT_EQ((std::vector<std::string>{"Talker: value 3", "MODULELIB: plain x", "Talker: by id 4",
                                        "MODULELIB: unknown"}),
              DebugCapture::Get().Lines());

    MLSetDebugProcExt(ExtProc);
    MLDebug(a.m, const_cast<char*>("ext %d"), 5);
    EXPECT_EQ("????", g_ext.sign);
    // The prefix is joined to the format itself, here without the space that the plain procedure
    // gets after the colon.
    EXPECT_EQ("Talker:ext %d", g_ext.format);
    EXPECT_EQ("Talker:ext 5", g_ext.text);
    EXPECT_EQ(1, g_ext.a);
    EXPECT_EQ(1u, g_ext.b);
    MLCall(nullptr, nullptr, MLADD, 0, nullptr, 0, 0, nullptr, 0, ML_CALL_NORMAL, nullptr);
    EXPECT_EQ("MMMM", g_ext.sign) << "the manager's own texts pass no module";
    EXPECT_EQ("MODULELIB:MLCall: Parametri scorretti From<%s> To<%s>.", g_ext.format);
    MLModuleDebg(400, const_cast<char*>("hook"));
    EXPECT_EQ("????", g_ext.sign);
    std::string longFormat(2000, 'f');
    MLDebug(a.m, const_cast<char*>("%s"), longFormat.c_str());
    // The same long text is passed first as an argument and then as the format. Only the second
    // makes the format long, and it is cut to 1023 characters.
    MLDebug(a.m, longFormat.data(), 0);
    EXPECT_EQ(1023u, g_ext.format.size());
    MLSetDebugProcExt(nullptr);
    EXPECT_EQ(4u, DebugCapture::Get().Lines().size()) << "the formatting procedure replaces the plain one";
}

// The formatting procedure formats the prefix too: a "%" in a module name must reach it as text,
// never as a conversion that reads an argument that is not there.
TEST_F(DebugTest, APercentInTheModuleNameStaysText) {
    MLSetDebugProcExt(ExtProc);
    const char* names[] = {"100%", "a%s%s%s%s", "%n%n", "%%", "x%d%f%p"};
    long id = 420;
    for (const char* name : names) {
        SCOPED_TRACE(name);
        TestModule& a = Add(id, name);
        MLDebug(a.m, const_cast<char*>("value %d"), 7);
        // Each name must come back unchanged once the format has been applied. That works if each
        // "%" of the name is doubled in the prefix, while the "%d" of the message is still
        // converted to 7.
        EXPECT_EQ(std::string(name) + ":value 7", g_ext.text);
        MLModuleDebg(id, const_cast<char*>("hook %s"), "ok");
        EXPECT_EQ(std::string(name) + ":hook ok", g_ext.text);
        ++id;
    }
    // A long name full of "%" is cut without leaving half of an escaped pair.
    std::string percents(1500, '%');
    TestModule& p = Add(id, percents.c_str());
    MLDebug(p.m, const_cast<char*>("tail"));
    EXPECT_LE(g_ext.format.size(), 1023u);
    // The name fills the format, so "tail" no longer fits. Each pair of "%" prints as one, so a
    // format of 1022 characters, for example, gives 511; a lone "%" at the cut would break this
    // count.
    EXPECT_EQ(std::string(g_ext.format.size() / 2, '%'), g_ext.text);
    MLSetDebugProcExt(nullptr);
}

TEST_F(DebugTest, LongTextIsCutToTheBuffer) {
    TestModule& a = Add(410, "Long");
    std::string big(20000, 'x');
    MLDebug(a.m, const_cast<char*>("%s"), big.c_str());
    auto lines = DebugCapture::Get().Lines();
    ASSERT_EQ(1u, lines.size());
    // The limit covers the prefix too: "Long: " takes 6 characters and leaves 8185 for the text.
    EXPECT_EQ(8191u, lines[0].size());
    EXPECT_EQ(0u, lines[0].find("Long: xxx"));
    // With no debug procedure set the line is dropped, and the capture still holds the one line
    // from before.
    MLSetDebugProc(nullptr);
    MLDebug(a.m, const_cast<char*>("dropped"));
    EXPECT_EQ(1u, DebugCapture::Get().Lines().size());
}

// A plain debug procedure that writes a line of its own while it runs, directly or through a
// manager call that traces, on a thread with a module record and on one without: the nested line
// neither waits on the outer one nor overwrites the text the outer procedure is still reading.
struct NestedLine {
    bool throughCall;  // the nested line comes from a refused MLCall rather than MLDebug
    std::string inner;
};
const NestedLine* g_nested = nullptr;
// Kept per thread, because the procedure must know whether it is being called from within itself
// on this same thread.
thread_local int t_debugDepth = 0;
std::vector<std::string> g_outerSeen;

// The outer run writes a nested line and then stores its text as it was before and as it is after;
// the two halves differ if the nested line used the same buffer. The nested run goes to the
// capture and stops there, which ends the recursion.
void NestingDebugProc(char* text) {
    if (t_debugDepth > 0 || !g_nested) {
        DebugCapture::Proc(text);
        return;
    }
    // The copy has to be taken before the nested line is written, otherwise there would be nothing
    // to compare the text with.
    const std::string before = text;
    ++t_debugDepth;
    if (g_nested->throughCall)
        MLCall(nullptr, nullptr, MLADD, 0, nullptr, 0, 0, nullptr, 0, ML_CALL_NORMAL, nullptr);
    else
        MLDebug(nullptr, const_cast<char*>("inner %d"), 2);
    --t_debugDepth;
    g_outerSeen.push_back(before + "|" + text);
}

TEST_F(DebugTest, AProcedureMayWriteALineOfItsOwn) {
    const NestedLine cases[] = {{false, "MODULELIB: inner 2"},
                                {true, "MODULELIB: MLCall: Parametri scorretti From<DUMMY> To<NONAME>."}};
    TestModule& a = Add(430, "Outer");
    // In this style the child starts the test program afresh and runs up to the statement, instead
    // of continuing from a fork of the present process. This suits a statement that starts a
    // thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const NestedLine& c : cases) {
        // The second round writes from a new thread, which has registered no module and so has no
        // record. Each round has its own child process, so g_outerSeen and the captured lines
        // start without entries from another round.
        for (bool withRecord : {true, false}) {
            SCOPED_TRACE(c.inner + (withRecord ? " on a thread with a record" : " on a thread without one"));
            // Run apart, so that a line that waits on itself ends the child rather than the test.
            EXPECT_EXIT(
                {
                    alarm(qvtest::ScaledSeconds(20));
                    g_nested = &c;
                    MLSetDebugProc(NestingDebugProc);
                    auto outer = [&] {
                        // A null module is passed on the thread without a record, and the expected
                        // prefix changes with it from "Outer: " to "MODULELIB: ".
                        MLDebug(withRecord ? a.m : nullptr, const_cast<char*>("outer %s"), "text");
                    };
                    if (withRecord) outer();
                    else std::thread(outer).join();
                    const std::string prefix = withRecord ? "Outer: " : "MODULELIB: ";
                    const bool ok = g_outerSeen == std::vector<std::string>{prefix + "outer text|" + prefix +
                                                                            "outer text"} &&
                                    DebugCapture::Get().Lines() == std::vector<std::string>{c.inner};
                    std::_Exit(ok ? 0 : 1);
                },
                ::testing::ExitedWithCode(0), "");
        }
    }
}

using QueueAccessTest = MLTest;

std::vector<int> g_signals;
void CountSignal(PTQ_PPtr, PTQ_PSignalTypeEnum who, int, void*) { g_signals.push_back(static_cast<int>(who)); }

// Counts, checks and statistics are read around two queued calls and their pumping. A null caller
// is used because it forces the calls into the queue even on the callee's own thread.
TEST_F(QueueAccessTest, CountCheckSignalAndStatistics) {
    TestModule& a = Add(500, "Queued");
    EXPECT_EQ(-1, MLCount(nullptr));
    TestModule& st = Add(501, "NoQueue", ML_REG_STATIC);
    EXPECT_EQ(-1, MLCount(st.m));
    // The calling thread's record is the one its modules point to. MLCheck with null below counts
    // the same queue as with this record given.
    EXPECT_EQ(a.m->Thr, MLGetObscure());
    EXPECT_EQ(0, MLCheck(0, nullptr));
    MLQueueStatsRec stats{};
    EXPECT_EQ(0, MLGetQueueStatistics(&stats));
    EXPECT_EQ(1, MLGetQueueStatistics(nullptr));
    g_signals.clear();
    ASSERT_EQ(0, MLSetSignal(CountSignal));
    MLCall(nullptr, a.m, MLADD, kOrder, nullptr, 0, 0, nullptr, 0, ML_CALL_NORMAL, nullptr);
    MLCall(nullptr, a.m, MLADD, kOrder, nullptr, 0, 0, nullptr, 0, ML_CALL_NORMAL, nullptr);
    EXPECT_EQ(2, MLCount(a.m));
    EXPECT_EQ(2, MLCheck(0, nullptr));
    EXPECT_EQ(2, MLCheck(0, a.m->Thr));
    EXPECT_EQ(0, MLWaitCall(0));
    // Each of the two writes signalled the readers and the one read signalled the writers, in that
    // order.
    EXPECT_EQ((std::vector<int>{PTQ_PSignalForReaders, PTQ_PSignalForReaders, PTQ_PSignalForWriters}), g_signals);
    ASSERT_EQ(0, MLGetQueueStatistics(&stats));
    // Two were written and one read, so one is left, and the highest count in the period was 2.
    EXPECT_EQ(1, stats.NumElemInQueue);
    EXPECT_EQ(2, stats.NumWrites);
    EXPECT_EQ(1, stats.NumReads);
    EXPECT_EQ(2, stats.MaxNumElemInQueue);
    EXPECT_GE(stats.MaxPermanenceTime, 0);
    EXPECT_EQ(0, MLWaitCall(0));
    // Reading the statistics starts a new period. Only the read made since the last call is
    // counted, and the two earlier writes no longer are.
    ASSERT_EQ(0, MLGetQueueStatistics(&stats));
    EXPECT_EQ(1, stats.NumReads) << "the previous call closed its period";
    EXPECT_EQ(0, stats.NumWrites);
    // Takes the signal procedure off the queue again, so that later use of the queue does not add
    // to g_signals.
    PTQ_PSetSignal(a.m->Thr->queue, nullptr, PTQ_PSignalForBoth, 0, nullptr);
}

struct FlowSeen {
    int calls = 0;
    MLFCAction fca;
    ExportMode mode;
    long me, other, cls;
};
FlowSeen g_flow;

// Stores what it was given and returns 17, a value MLFC would not give by itself, so the test can
// see that the procedure's result is passed on.
long Flow(MLFCAction fca, ExportMode mode, long me, long other, EntityAction, long cls, void*, long, LTUD*, LTUD*) {
    g_flow.calls++;
    g_flow.fca = fca;
    g_flow.mode = mode;
    g_flow.me = me;
    g_flow.other = other;
    g_flow.cls = cls;
    return 17;
}

// These hooks belong to the manager as a whole and this test uses no fixture, so it sets them back
// to null itself. Without a procedure MLFC gives 0, both before one is set and after it is taken
// away.
TEST(Hooks, FlowControlAndModuleDebugProcedure) {
    EXPECT_EQ(0, MLFC(MLFCEnter, EntityMasterPermanent, 1, 2, EntityADD, 3, nullptr, 0, nullptr, nullptr));
    MLSetFlowControlProc(Flow);
    EXPECT_EQ(17, MLFC(MLFCLeave, EntityMasterVolatilePart, 4, 5, EntityDEL, 6, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(1, g_flow.calls);
    EXPECT_EQ(MLFCLeave, g_flow.fca);
    EXPECT_EQ(EntityMasterVolatilePart, g_flow.mode);
    EXPECT_EQ(4, g_flow.me);
    EXPECT_EQ(5, g_flow.other);
    EXPECT_EQ(6, g_flow.cls);
    MLSetFlowControlProc(nullptr);
    EXPECT_EQ(0, MLFC(MLFCEnter, EntityMasterPermanent, 1, 2, EntityADD, 3, nullptr, 0, nullptr, nullptr));

    MLInit();
    // The capture is shared by the tests in this program, so lines from an earlier one are dropped
    // before the exact comparison below.
    DebugCapture::Get().Clear();
    MLSetModuleDebgProc(DebugCapture::Proc);
    MLModuleDebg(123456, const_cast<char*>("x"));
    EXPECT_EQ((std::vector<std::string>{"MODULELIB: x"}), DebugCapture::Get().Lines());
    MLSetModuleDebgProc(nullptr);
}

}  // namespace

// Forced flow types: "forcesub.txt" read from the current directory (a fresh temporary one per
// case), which classes it forces and to what.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "GCEngineFixture.h"
#include "GCServeSide.h"
#include "FreshDir.h"

namespace {

// The file is looked up by a relative name, so the case moves the whole process into its temporary
// directory. TearDown moves back before dir_ is destroyed, as members outlive TearDown.
class ForceSubFile : public ::testing::Test {
protected:
    void SetUp() override {
        gctest::SetUpEngine();
        ASSERT_FALSE(dir_.Path().empty());
        cwd_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.Path());
    }
    void TearDown() override { std::filesystem::current_path(cwd_); }
    // Binary mode keeps tabs and line ends exactly as the case spells them. The temporary stream
    // closes at the end of the statement, so the file is complete before it is read.
    static void Write(const std::string& text) { std::ofstream("forcesub.txt", std::ios::binary) << text; }

    qvtest::FreshDir dir_{"gcforcesub"};
    std::filesystem::path cwd_;
};

// Opens a block whose rows give the class first and the flow type second. FIELDSEQ sets that
// order: the case with the fields swapped reads the row "4, 12" as class 12 with flow type 4.
const std::string kHead = "LOADENTITY\tSIB_EXT_SUBSCRIBE_START_REQ\nFIELDSEQ\tClassID\tFType\n";

TEST_F(ForceSubFile, WhatTheFileForces) {
    // What a lookup of one class must return and leave in the flow type; -1 stands for a value
    // left untouched.
    struct Want {
        long classID;
        int found;
        int ftype;
    };
    struct Case {
        const char* name;
        std::string text;  // empty: no file at all
        // Checked apart from the lookups, because the two can differ: without ENDLOAD the row is
        // found, yet forcing stays off.
        int enabled;
        std::vector<Want> wants;
        std::vector<long> refused = {};  // classes whose row is refused, each with a warning
    } cases[] = {
        {"one row by name", kHead + "\t\t\t500\tSIB_SubscribeFlowAll\nENDLOAD\n", 1, {{500, 1, 0}, {501, 0, -1}}},
        {"two rows for one class: the first wins",
         kHead + "\t\t\t500\tSIB_SubscribeFlowAll\n\t\t\t500\tSIB_SubscribeFlowLast\n\t\t\t7\t3\nENDLOAD\n", 1,
         {{500, 1, 0}, {7, 1, 3}}},
        {"keywords in any case", "loadentity\tSIB_EXT_SUBSCRIBE_START_REQ\nfieldseq\tFType\tClassID\n\t\t\t4\t12\nendload\n",
         1, {{12, 1, 4}}},
        {"no ENDLOAD: rows read, nothing forced", kHead + "\t\t\t500\tSIB_SubscribeFlowAll\n", 0, {{500, 1, 0}}},
        {"rows of another class only",
         "LOADENTITY\tSIB_CLASS_IDLE\nFIELDSEQ\tClassID\n\t\t\t500\nENDLOAD\n", 0, {{500, 0, -1}}},
        {"another class beside ours",
         "LOADENTITY\tSIB_CLASS_IDLE\nFIELDSEQ\tClassID\n\t\t\t9\nENDLOAD\n" + kHead + "\t\t\t9\t1\nENDLOAD\n", 1,
         {{9, 1, 1}}},
        {"an unknown field", "LOADENTITY\tSIB_EXT_SUBSCRIBE_START_REQ\nFIELDSEQ\tClassID\tNope\n\t\t\t5\t1\nENDLOAD\n", 0,
         {{5, 0, -1}}},
        {"no file", "", 0, {{500, 0, -1}}},
        {"flow types outside 0 to 4: those rows refused, the others kept",
         kHead + "\t\t\t500\t7\n\t\t\t501\tSIB_SubscribeMaskedIncFlowAll\n\t\t\t502\t-1\n\t\t\t503\t1094795585\nENDLOAD\n",
         1, {{500, 0, -1}, {501, 1, 4}, {502, 0, -1}, {503, 0, -1}}, {500, 502, 503}},
        {"only a refused row", kHead + "\t\t\t500\t5\nENDLOAD\n", 0, {{500, 0, -1}}, {500}},
    };
    // The cases share one process and reuse class numbers, so they also show that subHashForceInit
    // starts afresh: class 500, found in the first case, must be gone in the case with no file.
    for (const Case& c : cases) {
        std::filesystem::remove("forcesub.txt");
        if (!c.text.empty()) Write(c.text);
        // Cleared for each case, so that the warnings counted below come from this file alone.
        gctest::TraceLines().clear();
        subHashForceInit();
        EXPECT_EQ(hipx::ForcedSubscriptionsEnabled(), c.enabled != 0) << c.name;
        // The total is checked as well as each class's own line, so a warning about a class not
        // listed in refused fails the case.
        EXPECT_EQ(gctest::TraceCount("REFUSED: FLOW TYPE"), static_cast<int>(c.refused.size())) << c.name;
        for (long cls : c.refused)
            EXPECT_EQ(gctest::TraceCount("ROW OF CLASS " + std::to_string(cls) + " REFUSED: FLOW TYPE"), 1) << c.name;
        for (const Want& w : c.wants) {
            // Preset to a value that is no flow type, which shows that a failed lookup does not
            // write to it.
            auto ft = static_cast<SIB_FLOWSUBSCRIBETYPEEnum>(-1);
            EXPECT_EQ(subHashForceFound(w.classID, &ft), w.found) << c.name << " class " << w.classID;
            EXPECT_EQ(static_cast<int>(ft), w.ftype) << c.name << " class " << w.classID;
            // The flow type is optional: with a null pointer the lookup gives the same answer.
            EXPECT_EQ(subHashForceFound(w.classID, nullptr), w.found) << c.name;
        }
    }
}

TEST_F(ForceSubFile, RowsAddedByHandKeepTheFirst) {
    // With no file the table starts empty, so class 42 can come only from the calls below.
    std::filesystem::remove("forcesub.txt");
    subHashForceInit();
    SIB_EXT_SUBSCRIBE_START_REQRec row{};
    row.ClassID = 42;
    row.FType = SIB_SubscribeMaskedFlowLast;
    // The first row for class 42 arrives through LoadProc and the second, with another flow type,
    // through subHashForceAdd. The lookup at the end must still give the first.
    EXPECT_EQ(LoadProc(0, SIB_EXT_SUBSCRIBE_START_REQ_ID, 0, &row), 0);
    row.FType = SIB_SubscribeFlowAll;
    subHashForceAdd(&row);
    // A row announced under another class's number is accepted with 0 but must not change the
    // table, and neither must the null row after it.
    EXPECT_EQ(LoadProc(0, SIB_CLASS_IDLE_ID, 0, &row), 0);
    subHashForceAdd(nullptr);
    // Starts as the flow type of the losing row, so the check passes only if the lookup really
    // writes the first row's type.
    SIB_FLOWSUBSCRIBETYPEEnum ft = SIB_SubscribeFlowAll;
    EXPECT_EQ(subHashForceFound(42, &ft), 1);
    EXPECT_EQ(ft, SIB_SubscribeMaskedFlowLast);
}

}  // namespace

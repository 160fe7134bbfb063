// Text trace lines: golden lines with the time stamp matched by a pattern, the header, the mask,
// the handler, the cut of over-long lines and records, the slots, the buffer writers, flushing
// and size rotation.
#include <gtest/gtest.h>

#include <cstdarg>
#include <filesystem>
#include <string>
#include <vector>

#include "../Skeleton/SKTextFixture.h"
#include "TFEntity.h"
#include "TFTestDir.h"
#include "TFTrace.h"

namespace {

using namespace tftest;

// One handler call, with its texts copied so that the checks, made later, don't depend on the
// handler's pointers.
struct Seen {
    std::string tag, text, entity;
    int type;
    unsigned id;
    int action;
    unsigned long classId;
};
// Global because the handler is a plain function with no context argument; SetUp empties it so
// that counts start from zero.
std::vector<Seen> gSeen;

// A null entity text becomes "(null)", since a std::string can't be built from a null pointer and
// the tests must tell "no entity" from an empty one.
void Record(char* sign4, TFErrorType type, unsigned int id4, char* text, int action, unsigned long classId,
            char* entityText) {
    // The values follow the order of Seen's fields, not that of the parameters.
    gSeen.push_back({sign4, text, entityText != nullptr ? entityText : "(null)", type, id4, action, classId});
}

// Gives the tests a variadic way into TFLogErrorVA, which takes a va_list. Tag "TEST" and number 1
// are fixed.
int LogVA(TFHandle tfh, TFErrorType type, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const int r = TFLogErrorVA(tfh, const_cast<char*>("TEST"), type, 1, const_cast<char*>(fmt), args);
    va_end(args);
    return r;
}

class TraceLines : public ::testing::Test {
protected:
    // Mask, disabled flag, handler and flush count are global to the process, and tests here
    // change them and may stop early at an ASSERT, so each test starts by setting them again.
    void SetUp() override {
        TFCloseAll();
        TFSetTraceMask(25);
        TFSetLogsDisabled(0);
        TFSetLogHandler(nullptr);
        TFSetFlush(50);
        gSeen.clear();
    }
    void TearDown() override {
        TFCloseAll();
        TFSetLogHandler(nullptr);
    }
    // A new plain trace file of this test; its path.
    TFHandle Create(const std::string& name, std::string* path = nullptr) {
        // Without the reset flag TFCreate appends, so a file left by an earlier run would add its
        // lines to the counts.
        std::filesystem::remove(name + ".log");
        TFHandle h = TFCreate(const_cast<char*>(name.c_str()), 0, 0);
        EXPECT_GE(h, 0);
        if (path != nullptr) *path = "./" + name + ".log";
        return h;
    }
    // Closes before reading, because lines may still be in the buffer. The handle is free
    // afterwards and must not be used again.
    static std::vector<std::string> Done(TFHandle h, const std::string& path) {
        TFClose(h);
        return Lines(path);
    }
};

// The header has fixed widths: three letters for the level, four for the tag, four digits. A short
// tag is filled with "_" and a long one cut. A number keeps its first four digits, so 12345 gives
// 1234, and a level without a name gives UNK.
TEST_F(TraceLines, HeaderPaddingLevelsAndNumbers) {
    struct Case {
        int type;
        const char* tag;
        unsigned id;
        const char* header;
    } cases[] = {
        {TFEWarning, "HIPX", 1, "WARHIPX0001|"},
        {TFECritical, "ABC", 12345, "CRIABC_1234|"},
        {TFEFLow, "LONGTAG", 0, "FLOLONG0000|"},
        {TFEClass, "", 99999, "CLA____9999|"},
        {9, "Q", 7, "UNKQ___0007|"},
    };
    std::string path;
    TFHandle h = Create("header", &path);
    // With every bit set, the class level and the unnamed level 9 pass too.
    TFSetTraceMask(~0);
    for (const Case& c : cases)
        TFLogError(h, const_cast<char*>(c.tag), static_cast<TFErrorType>(c.type), c.id, const_cast<char*>("v=%d"), 42);
    const auto lines = Done(h, path);
    ASSERT_EQ(lines.size(), std::size(cases));
    for (std::size_t i = 0; i < lines.size(); i++)
        EXPECT_TRUE(Stamped(lines[i], Literal(std::string(cases[i].header) + "v=42\n"))) << lines[i];
}

// 25 has bits 0, 3 and 4, so the loop over the levels leaves three lines. The fourth comes after
// the mask is set to 0: level 0 is still written while the critical line is dropped.
TEST_F(TraceLines, DefaultMaskDropsMaskedLevelsAndNeverLevelZero) {
    std::string path;
    TFHandle h = Create("mask", &path);
    for (int type = TFEFLow; type <= TFEClass; type++)
        TFLogError(h, const_cast<char*>("MASK"), static_cast<TFErrorType>(type), 1, const_cast<char*>("level %d"), type);
    EXPECT_NE(TFIsEnabled(TFEFLow), 0);
    EXPECT_EQ(TFIsEnabled(TFEInfo), 0);
    TFSetTraceMask(0);
    // TFIsEnabled reports the mask bit alone. It says no for level 0 here, yet the next call
    // writes its line.
    EXPECT_EQ(TFIsEnabled(TFEFLow), 0);
    TFLogError(h, const_cast<char*>("MASK"), TFEFLow, 2, const_cast<char*>("still %s"), "written");
    TFLogError(h, const_cast<char*>("MASK"), TFECritical, 2, const_cast<char*>("dropped"));
    const auto lines = Done(h, path);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(Stamped(lines[0], R"(FLOMASK0001\|level 0\n)"));
    EXPECT_TRUE(Stamped(lines[1], R"(CRIMASK0001\|level 3\n)"));
    EXPECT_TRUE(Stamped(lines[2], R"(SYSMASK0001\|level 4\n)"));
    EXPECT_TRUE(Stamped(lines[3], R"(FLOMASK0002\|still written\n)"));
}

// The handler gets its call before the handle is looked at, so -1 and 40, neither of them a slot,
// still reach it.
TEST_F(TraceLines, HandlerSeesLinesFirstEvenWithoutAFile) {
    TFSetLogHandler(Record);
    TFLogError(-1, const_cast<char*>("QVUT"), TFEFLow, 3, const_cast<char*>("x %d"), 5);
    TFLogError(40, const_cast<char*>("QVUT"), TFESystem, 4, const_cast<char*>("y"));
    // TFLogError stops at the mask; the VA form calls the handler before any test.
    TFLogError(-1, const_cast<char*>("QVUT"), TFEInfo, 5, const_cast<char*>("masked"));
    // Logging is disabled, the level is masked and the handle is invalid, and the handler is still
    // called: this is the third record.
    TFSetLogsDisabled(1);
    LogVA(-1, TFEInfo, "via %s", "va");
    TFSetLogsDisabled(0);
    ASSERT_EQ(gSeen.size(), 3u);
    EXPECT_EQ(gSeen[0].tag, "QVUT");
    EXPECT_EQ(gSeen[0].text, "x 5");
    EXPECT_EQ(gSeen[0].id, 3u);
    EXPECT_EQ(gSeen[0].entity, "(null)");
    EXPECT_EQ(gSeen[1].type, TFESystem);
    EXPECT_EQ(gSeen[2].text, "via va");
    EXPECT_EQ(gSeen[2].tag, "TEST");
}

TEST_F(TraceLines, OverLongLineIsCutAtTheBuffer) {
    std::string path;
    TFHandle h = Create("long", &path);
    // Longer than a whole line buffer, so the cut must come from the trace code. The stamp takes
    // 13 bytes and the rest of the header 12, which leaves 32767 - 25 - 3 - 1 = 32738 letters
    // before the dots and the new line.
    const std::string text(40000, 'a');
    TFLogError(h, const_cast<char*>("LONG"), TFEFLow, 1, const_cast<char*>("%s"), text.c_str());
    const std::string fits(TF_LINE_SIZE - 1 - 25 - 1, 'b');  // with its new line exactly 32767 bytes
    TFLogError(h, const_cast<char*>("LONG"), TFEFLow, 2, const_cast<char*>("%s"), fits.c_str());
    const auto lines = Done(h, path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), 32767u);
    EXPECT_TRUE(Stamped(lines[0], "FLOLONG0001\\|a{32738}\\.\\.\\.\\n"));
    // The same length as the cut line but without dots: the limit itself still fits, and one more
    // byte would not.
    EXPECT_EQ(lines[1].size(), 32767u);
    EXPECT_EQ(lines[1].substr(lines[1].size() - 2), "b\n");
}

// Handles are slot numbers, given from 0 upwards. The odd ones here are daily files, so a later
// call must pass the same daily flag to name the same file, as "slot5" does with 1.
TEST_F(TraceLines, SlotsSameNameAndTheThirtyThird) {
    std::vector<TFHandle> handles;
    for (int i = 0; i < TF_MAX_FILES; i++) {
        handles.push_back(TFCreate(const_cast<char*>(("slot" + std::to_string(i)).c_str()), i % 2, 0));
        EXPECT_EQ(handles.back(), i);
    }
    // With all slots taken a new name is refused, while the names already open, just below, still
    // get their slot back.
    EXPECT_EQ(TFCreate(const_cast<char*>("slot-extra"), 0, 0), -1);
    EXPECT_EQ(TFCreate(const_cast<char*>("slot4"), 0, 1), 4);  // same file: same slot, reset ignored
    EXPECT_EQ(TFCreate(const_cast<char*>("slot5"), 1, 0), 5);
    EXPECT_EQ(TFClose(7), 0);
    EXPECT_EQ(TFCreate(const_cast<char*>("slot-extra"), 0, 0), 7);  // the lowest free slot
    // One past the last slot, as slots run from 0 to 31.
    EXPECT_EQ(TFClose(32), -1);
    EXPECT_EQ(TFClose(-1), -1);
    EXPECT_EQ(TFCreate(const_cast<char*>("no-such-dir/x"), 0, 0), -1);
}

// The third argument decides: 0 appends, so the old line and the new one make two, and 1 empties
// the file first, which leaves one.
TEST_F(TraceLines, ResetTruncatesAndAppendKeeps) {
    std::string path = "./keep.log";
    Write(path, "old\n");
    TFHandle h = TFCreate(const_cast<char*>("keep"), 0, 0);
    TFLogError(h, const_cast<char*>("KEEP"), TFEFLow, 1, const_cast<char*>("new"));
    EXPECT_EQ(Done(h, path).size(), 2u);
    h = TFCreate(const_cast<char*>("keep"), 0, 1);
    TFLogError(h, const_cast<char*>("KEEP"), TFEFLow, 1, const_cast<char*>("only"));
    EXPECT_EQ(Done(h, path).size(), 1u);
}

TEST_F(TraceLines, TransactionRecordAcrossMidnight) {
    std::string path;
    TFHandle h = Create("tx", &path);
    TFSetTraceMask(~0);
    TFTXInfoRec tx{};
    tx.Action = 0;
    // Five words, 0x10 to 0x14, each printed as eight hex digits: 00000010, 00000011 and so on,
    // with no separator.
    for (int i = 0; i < 5; i++) tx.tid[i] = 0x10 + i;
    // Times are decimal digits, HHMMSSmmm, not milliseconds. The elapsed time is worked out after
    // conversion: 1000 - 86399500 = -86398500 ms. No day is added when the answer comes after
    // midnight, and the negative value is what gets printed.
    tx.reqTimeStamp = 235959500;  // 23:59:59.500
    tx.resTimeStamp = 1000;       // 00:00:01.000
    TFLogTX(h, const_cast<char*>("GCTX"), TFEInfo, 7, const_cast<char*>("user"), nullptr, &tx);
    tx.errorCode = 12;
    tx.Action = 2;
    // 09:30:00.000 without its leading zero, which would make the literal octal. With the middle
    // time 93000100, ETMT is 250 - 100 = 150 ms and ET is 250 ms. The error code 12 turns TXOK
    // into TXKO.
    tx.reqTimeStamp = 93000000;
    tx.resTimeStamp = 93000250;
    TFLogTXExt(h, const_cast<char*>("GCTX"), TFEWarning, 8, nullptr, nullptr, &tx, 93000100);
    // A null record is accepted, returns 0 and writes nothing; the match over the whole file below
    // would fail on anything extra.
    EXPECT_EQ(TFLogTX(h, const_cast<char*>("GCTX"), TFEInfo, 9, nullptr, nullptr, nullptr), 0);
    TFClose(h);
    // Read as one text, since a record spans three lines and only the first has a stamp. Without a
    // skeleton both class lines are [UNK CLASS].
    const std::string text = Read(path);
    EXPECT_TRUE(std::regex_match(text, std::regex(kStamp + Literal(
        "INFGCTX0007|user: [TX_ADD] TXOK[0] user:TID[0000001000000011000000120000001300000014]"
        " IN:23:59:59.500 OUT:00:00:01.000 ET:-86398500 ms\n[UNK CLASS]\n[UNK CLASS]\n") + kStamp + Literal(
        "WARGCTX0008|#: [TX_DEL] TXKO[12] #:TID[0000001000000011000000120000001300000014]"
        " IN:09:30:00.000 MTIN:09:30:00.100 OUT:09:30:00.250 ETMT:150 ms ET:250 ms\n[UNK CLASS]\n[UNK CLASS]\n"))))
        << text;
}

// The limit holds for the record as a whole, not for each of its lines: the long user text uses up
// the room and the class lines after it are lost.
TEST_F(TraceLines, TransactionRecordIsBoundedLikeALine) {
    std::string path;
    TFHandle h = Create("txlong", &path);
    TFSetTraceMask(~0);
    TFTXInfoRec tx{};
    const std::string user(40000, 'u');
    TFLogTX(h, const_cast<char*>("GCTX"), TFEInfo, 1, const_cast<char*>(user.c_str()), nullptr, &tx);
    TFLogError(h, const_cast<char*>("GCTX"), TFEInfo, 2, const_cast<char*>("after"));
    TFClose(h);
    const std::string text = Read(path);
    ASSERT_GT(text.size(), 32767u);
    // Offsets 32763 to 32766 are the last four bytes of the first record, so it is 32767 bytes
    // long and still ends its line. The next record must start right at 32767.
    EXPECT_EQ(text.substr(32763, 4), "...\n");
    EXPECT_TRUE(Stamped(text.substr(32767), R"(INFGCTX0002\|after\n)"));
}

TEST_F(TraceLines, ClassLineAndHandlerView) {
    SkeletonPtr sk = txfix::BuildTextFixture();
    txfix::TxRec rec = txfix::Sample();
    char entity[TF_LINE_SIZE];
    // The expected text comes from TFe2s itself, so this test checks where the entity goes in the
    // line and what the handler gets, not how an entity is formatted.
    TFe2s(entity, sizeof entity, sk, txfix::kTxRecId, &rec);
    std::string path;
    TFHandle h = Create("class", &path);
    TFSetLogHandler(Record);
    TFLogClass(h, const_cast<char*>("HIPX"), TFECritical, 5, nullptr, sk, 2, txfix::kTxRecId, &rec);
    // The class level isn't in mask 25, so this call adds no line to the file, but the handler
    // sees it: one line, two records.
    TFLogClass(h, const_cast<char*>("HIPX"), TFEClass, 5, const_cast<char*>("masked"), sk, 0, txfix::kTxRecId, &rec);
    const auto lines = Done(h, path);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(Stamped(lines[0], Literal(std::string("CRIHIPX0005|#: [DEL]@") + entity + "\n")));
    ASSERT_EQ(gSeen.size(), 2u);
    // A null text becomes "#" for the handler as in the file. The handler gets the entity and the
    // action apart, where the file line joins them as [DEL]@ and the entity.
    EXPECT_EQ(gSeen[0].text, "#");
    EXPECT_EQ(gSeen[0].entity, entity);
    EXPECT_EQ(gSeen[0].action, 2);
    EXPECT_EQ(gSeen[0].classId, static_cast<unsigned long>(txfix::kTxRecId));
    _SKDestroySkeleton(sk);
}

// These writers take a length, where 0 means up to the terminator. A refused handle gives -1.
TEST_F(TraceLines, BufferWriters) {
    std::string path;
    TFHandle h = Create("buffers", &path);
    EXPECT_EQ(TFLog(h, const_cast<char*>("abcdef"), 3), 0);
    EXPECT_EQ(TFLog(h, const_cast<char*>("whole"), 0), 0);
    const std::string huge(TF_LINE_SIZE, 'h');
    // The stamp and the new line are still written, which is why the third line is empty after its
    // stamp and the call returns 0.
    EXPECT_EQ(TFLog(h, const_cast<char*>(huge.c_str()), 0), 0);  // too long: the text is left out
    EXPECT_EQ(TFLogBuff(h, const_cast<char*>("buff"), 0), 0);
    // The time is given by the caller, so 93005007 must come out as 09:30:05.007 and the line can
    // be compared exactly, without a pattern.
    EXPECT_EQ(TFLogBuffWithTime(h, const_cast<char*>("timed"), 0, 93005007), 0);
    // The three parts are joined as they are, with no new line added: "post\n" brings its own.
    // Length 3 cuts BUFFER to BUF.
    EXPECT_EQ(TFLogBuffExt(h, "pre", 0, "BUFFER", 3, "post\n", 0), 0);
    EXPECT_EQ(TFLog(-1, const_cast<char*>("x"), 0), -1);
    EXPECT_EQ(TFLogBuff(32, const_cast<char*>("x"), 0), -1);
    TFSetLogsDisabled(1);
    // The disabled flag is tested before the handle, so even -1 gives 0 here, where it gave -1
    // above.
    EXPECT_EQ(TFLog(-1, const_cast<char*>("x"), 0), 0);
    EXPECT_EQ(TFLogBuffExt(h, "disabled", 0, "", 0, "\n", 0), 0);
    TFSetLogsDisabled(0);
    const auto lines = Done(h, path);
    // Three from TFLog, one from each of the other writers; the calls with a bad handle or while
    // disabled leave nothing.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_TRUE(Stamped(lines[0], "abc\n"));
    EXPECT_TRUE(Stamped(lines[1], "whole\n"));
    EXPECT_TRUE(Stamped(lines[2], "\n"));
    EXPECT_TRUE(Stamped(lines[3], "buff\n"));
    EXPECT_EQ(lines[4], "09:30:05.007|timed\n");
    EXPECT_TRUE(Stamped(lines[5], "preBUFpost\n"));
}

// Reads the file while it is still open, so what it finds is what has been flushed. With a count
// of 3, two lines stay in the buffer and the third brings them all out.
TEST_F(TraceLines, CountedFlush) {
    std::string path;
    TFHandle h = Create("flush", &path);
    TFSetFlush(3);
    TFLogError(h, const_cast<char*>("FLSH"), TFEFLow, 1, const_cast<char*>("one"));
    TFLogError(h, const_cast<char*>("FLSH"), TFEFLow, 2, const_cast<char*>("two"));
    EXPECT_EQ(Read(path), "");
    TFLogError(h, const_cast<char*>("FLSH"), TFEFLow, 3, const_cast<char*>("three"));
    EXPECT_EQ(Lines(path).size(), 3u);
    TFLogBuff(h, const_cast<char*>("three writes"), 0);  // stamp, text and new line count once each
    EXPECT_EQ(Lines(path).size(), 4u);
    // 0 turns the counted flush off: ten more lines leave the file at 4 until TFFlushAll brings it
    // to 4 + 10 = 14.
    TFSetFlush(0);
    for (int i = 0; i < 10; i++) TFLogError(h, const_cast<char*>("FLSH"), TFEFLow, 4, const_cast<char*>("held"));
    EXPECT_EQ(Lines(path).size(), 4u);
    TFFlushAll();
    EXPECT_EQ(Lines(path).size(), 14u);
    TFSetFlush(50);
    TFClose(h);
}

// One line is far below the flush count of 50, so it is still in the buffer when the files are
// reopened and would be missing if reopening threw the buffer away.
TEST_F(TraceLines, ReopeningKeepsBufferedLines) {
    std::string path;
    TFHandle h = Create("reopen", &path);
    TFLogError(h, const_cast<char*>("OPEN"), TFEFLow, 1, const_cast<char*>("buffered"));
    TFOpenAllMessage(const_cast<char*>("reopened %d"), 1);
    TFLogError(h, const_cast<char*>("OPEN"), TFEFLow, 2, const_cast<char*>("after"));
    // The message is written before the files close. The slot stays taken, so the same handle
    // writes again after the next TFOpenAllMessage.
    TFCloseAllMessage(const_cast<char*>("closing %s"), "now");
    TFLogError(h, const_cast<char*>("OPEN"), TFEFLow, 3, const_cast<char*>("dropped: no file"));
    TFOpenAllMessage(const_cast<char*>("again"));
    const auto lines = Done(h, path);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_TRUE(Stamped(lines[0], R"(FLOOPEN0001\|buffered\n)"));
    EXPECT_TRUE(Stamped(lines[1], R"(CRITLIB0000\|reopened 1\n)"));
    EXPECT_TRUE(Stamped(lines[2], R"(FLOOPEN0002\|after\n)"));
    EXPECT_TRUE(Stamped(lines[3], R"(CRITLIB0000\|closing now\n)"));
    EXPECT_TRUE(Stamped(lines[4], R"(CRITLIB0000\|again\n)"));
}

// The pattern must match the whole file name, so the one for a current file doesn't also take its
// rotated ones. Sorted because a directory is listed in no fixed order.
std::vector<std::string> Matching(const std::string& pattern) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("."))
        if (std::regex_match(entry.path().filename().string(), std::regex(pattern)))
            names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The time in a rotated name has no seconds, so a second rotation in the same minute would get the
// same name and overwrite the first; a "~" and a number keep them apart. The exact counts need a
// directory without rotated files from an earlier run.
TEST_F(TraceLines, TwoRotationsWithinAMinuteKeepBothFiles) {
    struct Case {
        const char* name;
        int daily;
        const char* current;
        const char* rotated;
    } cases[] = {
        {"rot", 0, R"(rot\.log)", R"(rot(~\d+)?#\d{4}\.log)"},
        {"drot", 1, R"(drot_\d\d-\d\d\.\d\d\.log)", R"(drot(~\d+)?_\d\d-\d\d\.\d\d_\d{4}\.log)"},
    };
    for (const Case& c : cases) {
        TFHandle h = TFCreate(const_cast<char*>(c.name), c.daily, 1);
        ASSERT_GE(h, 0);
        TFLogError(h, const_cast<char*>("ROT_"), TFEFLow, 1, const_cast<char*>("first"));
        // The limit is in kilobytes, and with 0 the single short line is enough to rotate. The
        // handle goes on with a new current file.
        EXPECT_EQ(TFCheckSizes(0), 0);
        TFLogError(h, const_cast<char*>("ROT_"), TFEFLow, 2, const_cast<char*>("second"));
        EXPECT_EQ(TFCheckSizes(0), 0);
        TFLogError(h, const_cast<char*>("ROT_"), TFEFLow, 3, const_cast<char*>("third"));
        EXPECT_EQ(TFCheckSizes(1), 0);  // under a kilobyte: no rotation
        TFClose(h);
        ASSERT_EQ(Matching(c.current).size(), 1u) << c.name;
        const auto rotated = Matching(c.rotated);
        ASSERT_EQ(rotated.size(), 2u) << c.name;
        std::string all;
        // Which of the two files is older isn't tested, so their contents are joined before
        // looking for both lines.
        for (const auto& name : rotated) all += Read(name);
        EXPECT_NE(all.find("|first\n"), std::string::npos);
        EXPECT_NE(all.find("|second\n"), std::string::npos);
        EXPECT_NE(Read(Matching(c.current)[0]).find("|third\n"), std::string::npos);
    }
}

// TFChangeName moves the handle to another file but leaves the name from TFCreate in the slot, and
// TFRefreshAll reopens by that name. So one line ends up in each file.
TEST_F(TraceLines, ChangeNameKeepsTheTraceName) {
    TFHandle h = TFCreate(const_cast<char*>("before"), 0, 0);
    EXPECT_EQ(TFChangeName(h, const_cast<char*>("after")), 0);
    TFLogError(h, const_cast<char*>("NAME"), TFEFLow, 1, const_cast<char*>("moved"));
    EXPECT_EQ(TFRefreshAll(), 0);  // back to the name given to TFCreate
    TFLogError(h, const_cast<char*>("NAME"), TFEFLow, 2, const_cast<char*>("back"));
    TFClose(h);
    EXPECT_TRUE(Stamped(Read("after.log"), R"(FLONAME0001\|moved\n)"));
    EXPECT_TRUE(Stamped(Read("before.log"), R"(FLONAME0002\|back\n)"));
    EXPECT_EQ(TFChangeName(33, const_cast<char*>("x")), -1);
}

TEST(TraceTime, StampAndMTimeHelpers) {
    // One more than the stamp's length, for the terminator that the pattern match below relies on.
    char stamp[TF_TIMESTAMP_LEN + 1];
    EXPECT_EQ(TFTimeStamp(stamp), TF_TIMESTAMP_LEN);
    EXPECT_TRUE(std::regex_match(stamp, std::regex(kStamp)));
    char text[32];
    EXPECT_EQ(TFMTimeText(text, sizeof text, 235959999), 12);
    EXPECT_STREQ(text, "23:59:59.999");
    // 23 h, 59 min, 59 s and 999 ms are 82800000 + 3540000 + 59000 + 999. Below one minute the
    // digits and the milliseconds agree, so 1001 stays 1001.
    EXPECT_EQ(TFMTimeToMs(235959999), 86399999);
    EXPECT_EQ(TFMTimeToMs(1001), 1001);
    // An ASSERT, since matching a pattern against a null pointer would crash.
    ASSERT_NE(getqvtrace_autoversion(), nullptr);
    EXPECT_TRUE(std::regex_match(getqvtrace_autoversion(),
                                 std::regex(R"(#@Drox Spa:-\)@#-LIB\.qvtrace\.\d+\.\d+\.\d+d\d+\.Date\.\d\d/\d\d/\d{4}\.)"
                                            R"(\d\d:\d\d:\d\d\.\(build:\d+\)\.\(arch:LX5_64\)#)")));
}

}  // namespace

// Rows of the binary trace as bytes on file: sizes, header fields in network order, the time
// stamp of the next row, texts and entities too large for a row, password fields blanked, the
// hexadecimal dump. Files are real, in a private directory.
#include <gtest/gtest.h>

#include "BTFixture.h"
#include "SKText.h"

using namespace bttest;

namespace {

// Runs first: the row writers refuse to write before the trace is set up.
TEST(BTRowsBeforeInit, WritersRefuse) {
    // The calls below expect refusal, so this test needs a process in which nothing has called
    // BTInit yet; the BTRows fixture calls it before each of its tests.
    TempDir dir;
    FILE* fp = std::fopen(dir.File("t").c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    TinyRec t{};
    EXPECT_EQ(BTDumpSync(fp), -1);
    EXPECT_EQ(BTDumpText(fp, C("%s"), "x"), -1);
    SkeletonPtr SK = SmallDictionary();
    // A dictionary is passed directly, so the -1 cannot be put down to an unknown dictionary
    // number; once the trace is set up, the same kind of call succeeds.
    EXPECT_EQ(BTDumpClass(fp, 0, 0, 0, kTinyID, 0, 0, &t, SK), -1);
    EXPECT_EQ(BTHexDump(1, reinterpret_cast<char*>(&t)), nullptr);
    std::fclose(fp);
    // Read after fclose has flushed the stream, so a refused call that had left even a partial row
    // in the buffer would show up here.
    EXPECT_TRUE(Slurp(dir.File("t")).empty());
    _SKDestroySkeleton(SK);
}

// Gives each test a restarted trace with the small dictionary registered under skId and an empty
// row file open for writing. The fixture owns both the dictionary and the stream.
class BTRows : public ::testing::Test {
protected:
    void SetUp() override {
        BTInit();
        BTRestart();
        sk = SmallDictionary();
        skId = BTAddSkeleton(sk);
        fp = std::fopen(dir.File("rows.bt").c_str(), "wb");
        ASSERT_NE(fp, nullptr);
    }
    void TearDown() override {
        if (fp != nullptr) std::fclose(fp);
        BTRestart();
        _SKDestroySkeleton(sk);
    }
    // Ends the writing phase: closing flushes the buffered rows before they are read back, and
    // clearing fp keeps TearDown from closing it a second time. No row can be written after this
    // call.
    std::vector<unsigned char> Close() {
        std::fclose(fp);
        fp = nullptr;
        return Slurp(dir.File("rows.bt"));
    }
    TempDir dir;
    SkeletonPtr sk = nullptr;
    int skId = -1;
    FILE* fp = nullptr;
};

TEST_F(BTRows, EveryKindHasItsExactSizeAndHeader) {
    // Each byte value differs within the first two fields, so a swapped byte order would be
    // visible in the stream; -2 checks that a negative number goes out as FF FF FF FE.
    TinyRec t{0x01020304, 0x0506, -2};
    BTSetNextRowTS(0x0A0B0C0D);
    ASSERT_EQ(BTDumpSync(fp), 0);
    ASSERT_EQ(BTDumpText(fp, C("%s"), "ab"), 0);
    ASSERT_EQ(BTDumpClass(fp, static_cast<unsigned long>(skId), 3, 65030, kTinyID, 7, 2, &t, nullptr), 0);
    ASSERT_EQ(BTInitTrace(fp), 0);
    const auto f = Close();
    const auto rows = Rows(f);
    // Must stop the test on failure, because the checks below index rows and raw offsets directly.
    ASSERT_GE(rows.size(), 5u);

    // sync: 22 bytes, "SYNCCNYS" and a 0 byte, the stamp given for it alone
    EXPECT_EQ(Be32(&f[0]), 0x0A0B0C0Du);
    EXPECT_EQ(rows[0].type, static_cast<uint32_t>(RT_SYNC));
    EXPECT_EQ(rows[0].len, 9);
    EXPECT_EQ(std::memcmp(&f[13], "SYNCCNYS", 9), 0);
    EXPECT_EQ(Be16(&f[8]), 0);
    EXPECT_EQ(f[12], 0);
    // text of two characters: Len 3, 16 bytes; the stamp is the time of day again (below 24:00)
    EXPECT_EQ(rows[1].at, 22u);
    EXPECT_EQ(rows[1].type, static_cast<uint32_t>(RT_TEXT));
    EXPECT_EQ(rows[1].len, 3);
    EXPECT_LT(Be32(&f[22]), 2400000000u);
    EXPECT_EQ(std::memcmp(&f[22 + 13], "ab", 3), 0);
    // class of a 10-byte stream: 47 bytes, Len 34, DataLen 10, the header in network order
    const size_t c = rows[2].at;
    // The offsets add up from the earlier rows: 22 for the sync row plus 13 + 3 for the text row
    // gives 38. This row takes 13 + 24 + 10 = 47 bytes, so the next one starts at 85.
    EXPECT_EQ(c, 38u);
    EXPECT_EQ(rows[2].type, static_cast<uint32_t>(RT_DUMPCLASS));
    EXPECT_EQ(rows[2].len, 34);
    // Skips the 13-byte row header. The 24-byte class header follows, holding the call's arguments
    // in order, then the dictionary number and the data length, and after it the entity stream.
    const unsigned char* ch = &f[c + 13];
    EXPECT_EQ(Be32(ch), 3u);
    EXPECT_EQ(Be32(ch + 4), 65030u);
    EXPECT_EQ(Be32(ch + 8), static_cast<uint32_t>(kTinyID));
    EXPECT_EQ(Be32(ch + 12), 7u);
    EXPECT_EQ(Be32(ch + 16), 2u);
    EXPECT_EQ(Be16(ch + 20), skId);
    EXPECT_EQ(Be16(ch + 22), 10);
    // The three fields follow one another without padding: four bytes, two bytes, four bytes.
    const unsigned char stream[10] = {1, 2, 3, 4, 5, 6, 0xFF, 0xFF, 0xFF, 0xFE};
    EXPECT_EQ(std::memcmp(ch + 24, stream, 10), 0);
    // start and stop rows are the 13-byte header alone
    EXPECT_EQ(rows[3].at, 85u);
    EXPECT_EQ(rows[3].type, static_cast<uint32_t>(RT_START_HEADER));
    EXPECT_EQ(rows[3].len, 0);
    EXPECT_EQ(rows.back().type, static_cast<uint32_t>(RT_STOP_HEADER));
    EXPECT_EQ(rows.back().len, 0);
    // The stop row has no payload, so its 13 bytes must end exactly at the end of the file.
    EXPECT_EQ(rows.back().at + 13, f.size());
}

// The dictionary section: modules in table order, then per dictionary and class the class row,
// its fields, each key followed by its segments; all through the GTrace dictionary.
TEST_F(BTRows, SectionOrderFollowsTheTables) {
    BTAddModule(3, const_cast<char*>("GClient"));
    SkeletonPtr keyed = qvtest::BuildLargeFixture();
    BTAddSkeleton(keyed);
    ASSERT_EQ(BTInitTrace(fp), 0);
    const auto f = Close();
    const auto rows = Rows(f);
    std::vector<uint32_t> classes;
    for (const Row& r : rows) {
        if (r.type != RT_DUMPCLASS) continue;
        // 13 passes the row header and 20 reaches the dictionary number within the class header;
        // GTrace's own dictionary is number 0.
        EXPECT_EQ(Be16(&f[r.at + 13 + 20]), 0) << "section rows go through the GTrace dictionary";
        EXPECT_EQ(Be32(&f[r.at + 13]), 0u);
        EXPECT_EQ(Be32(&f[r.at + 13 + 12]), 0u);
        classes.push_back(Be32(&f[r.at + 13 + 8]));
    }
    ASSERT_GE(classes.size(), 3u);
    EXPECT_EQ(rows.front().type, static_cast<uint32_t>(RT_START_HEADER));
    EXPECT_EQ(rows.back().type, static_cast<uint32_t>(RT_STOP_HEADER));
    EXPECT_EQ(classes[0], 40u);  // GTrace
    EXPECT_EQ(classes[1], 40u);  // GClient
    EXPECT_EQ(classes[2], 41u);  // the first GTrace class
    // Expected sequence for the whole vector.
    std::vector<uint32_t> expect = {40, 40};
    int numSkel = 0;
    // The expectation is built from the live dictionary vector, so it also covers GTrace's own
    // dictionary without spelling out its classes. A class with three fields and one key of two
    // segments adds 41, 42, 42, 42, 43, 44, 44.
    SkeletonPtr* v = BTGetSkeletonLoaded(&numSkel);
    for (int i = 0; i < numSkel; ++i) {
        for (unsigned long c = 0; c < v[i]->NumObjs; ++c) {
            ObjPtr o = v[i]->Obj[c];
            expect.push_back(41);
            expect.insert(expect.end(), o->NumFields, 42);
            for (unsigned long k = 0; k < o->NumKeys; ++k) {
                expect.push_back(43);
                expect.insert(expect.end(), o->Keys[k].NumSegs, 44);
            }
        }
    }
    EXPECT_EQ(classes, expect);
    _SKDestroySkeleton(keyed);
}

TEST_F(BTRows, TooLargeForARowIsCutNeverOverrun) {
    std::string text(9000, 'x');
    // Oversized input still returns 0, here and in the two class calls below, so the return value
    // does not tell a caller that data was dropped.
    ASSERT_EQ(BTDumpText(fp, C("%s"), text.c_str()), 0);
    std::vector<char> huge(kHugeText, 'y');
    huge.back() = 0;
    ASSERT_EQ(BTDumpClass(fp, static_cast<unsigned long>(skId), 1, 2, kHugeID, 0, 0, huge.data(), nullptr), 0);
    ASSERT_EQ(BTDumpClass(fp, static_cast<unsigned long>(skId), 1, 2, 0, 0, 0, huge.data(), nullptr), 0);
    const auto f = Close();
    const auto rows = Rows(f);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].len, 8192 - 13) << "a text row fills the 8192-byte row at most";
    // Len is 8179 and counts the terminating 0, so 8178 of the 9000 characters survive and the
    // text on file is still a terminated string.
    EXPECT_EQ(f[rows[0].at + 13 + 8178], 0);
    EXPECT_EQ(f[rows[0].at + 13 + 8177], 'x');
    for (size_t i : {1u, 2u}) {
        EXPECT_EQ(rows[i].len, 24) << "no entity data rather than a write past the row";
        EXPECT_EQ(Be16(&f[rows[i].at + 13 + 22]), 0);
    }
    // One full text row, then two class rows of 13 + 24 bytes with no entity behind the header.
    EXPECT_EQ(f.size(), 8192u + 37u + 37u);
}

TEST_F(BTRows, UnknownDictionaryOrMissingFileRefused) {
    TinyRec t{};
    EXPECT_EQ(BTDumpClass(fp, 99, 0, 0, kTinyID, 0, 0, &t, nullptr), -1);
    EXPECT_EQ(BTDumpClass(nullptr, static_cast<unsigned long>(skId), 0, 0, kTinyID, 0, 0, &t, nullptr), -1);
    EXPECT_EQ(BTDumpText(nullptr, C("%d"), 1), -1);
    EXPECT_EQ(BTDumpSync(nullptr), -1);
    EXPECT_EQ(BTInitTrace(nullptr), -1);
    // An external dictionary stands in for the vector's.
    EXPECT_EQ(BTDumpClass(fp, 99, 0, 0, kTinyID, 0, 0, &t, sk), 0);
    // Exactly one row of 13 + 24 + 10 bytes: the refused calls above left nothing in the file.
    EXPECT_EQ(Close().size(), 47u);
}

// Password fields, by the built-in test and by one the host installs, are zero on file; the
// caller's entity keeps them.
TEST_F(BTRows, PasswordFieldsAreBlanked) {
    LoginRec l{};
    std::strcpy(l.UserName, "trader");
    std::strcpy(l.Password, "s3cret");
    l.Attempts = 3;
    ASSERT_EQ(BTDumpClass(fp, static_cast<unsigned long>(skId), 0, 0, kLoginID, 0, 0, &l, nullptr), 0);
    // Matches UserName alone. It replaces the built-in test rather than adding to it, so in the
    // second row the user name is blanked and the password stays readable.
    auto hostTest = [](const char* name) { return static_cast<int>(std::strcmp(name, "UserName") == 0); };
    TFIsPasswordFieldFunc old = TFSetIsPasswordFieldFunc(hostTest);
    ASSERT_EQ(BTDumpClass(fp, static_cast<unsigned long>(skId), 0, 0, kLoginID, 0, 0, &l, nullptr), 0);
    // The installed test is not tied to this fixture's trace, so the previous one is put back for
    // whatever dumps entities next.
    TFSetIsPasswordFieldFunc(old);
    EXPECT_STREQ(l.Password, "s3cret");
    EXPECT_STREQ(l.UserName, "trader");
    const auto f = Close();
    const std::string all(f.begin(), f.end());
    // Equal first and last positions rule out a second occurrence; the check on the first row's
    // bytes below shows that the password is not there.
    EXPECT_EQ(all.find("s3cret"), all.rfind("s3cret")) << "only the second row, under the host's test, has it";
    const auto rows = Rows(f);
    ASSERT_EQ(rows.size(), 2u);
    const std::string first(f.begin() + static_cast<long>(rows[0].at), f.begin() + static_cast<long>(rows[1].at));
    EXPECT_NE(first.find("trader"), std::string::npos);
    EXPECT_EQ(first.find("s3cret"), std::string::npos);
    const std::string second(f.begin() + static_cast<long>(rows[1].at), f.end());
    EXPECT_EQ(second.find("trader"), std::string::npos);
}

TEST_F(BTRows, HexDumpLines) {
    // 32 characters, of which 30 are dumped: one full line of 24, then six bytes from 01 to the
    // digit 9. The final AB must not appear.
    const char data[] = "abcdefghijklmnopqrstuvwx\x01\x02yz09AB";
    const std::string out = BTHexDump(30, const_cast<char*>(data));
    // A full line is 48 hex digits, a three-character separator, 24 characters of text and a
    // newline, 76 in all. The short last line has only its 12 digits, with no text column or
    // newline.
    ASSERT_EQ(out.size(), 76u + 12u);
    EXPECT_EQ(out.substr(0, 76),
              "6162636465666768696A6B6C6D6E6F707172737475767778 - abcdefghijklmnopqrstuvwx\n");
    EXPECT_EQ(out.substr(76), "0102797A3039");
    std::vector<char> big(3000, '\xFF');
    // 2048 bytes make 85 full lines (2040 bytes) and 8 bytes over, which add 16 digits.
    EXPECT_EQ(std::strlen(BTHexDump(3000, big.data())), 85u * 76u + 8u * 2u) << "at most 2048 bytes";
    EXPECT_STREQ(BTHexDump(0, big.data()), "");
}

TEST_F(BTRows, ModuleTable) {
    // The result is the index in the module table. GTrace already holds index 0, so the first
    // module added gets 1.
    EXPECT_EQ(BTAddModule(3, const_cast<char*>("GClient")), 1);
    EXPECT_EQ(BTAddModule(4, const_cast<char*>("A name longer than thirty-two characters")), 2);
    EXPECT_STREQ(BTGetModuleName(3), "GClient");
    EXPECT_STREQ(BTGetModuleName(0), "GTrace");
    // An unknown id yields an empty string, whereas an index outside the table yields a null
    // pointer below; callers have to test for each differently.
    EXPECT_STREQ(BTGetModuleName(77), "");
    EXPECT_EQ(std::strlen(BTGetModuleName(4)), 32u);
    // Starts at a value no module here uses, so the 3 checked below must have been stored by the
    // call.
    unsigned long id = 9;
    EXPECT_STREQ(BTGetModuleByIdx(1, &id), "GClient");
    EXPECT_EQ(id, 3u);
    // Three modules occupy indexes 0 to 2, which makes 3 the first one past the end.
    EXPECT_EQ(BTGetModuleByIdx(3, &id), nullptr);
    EXPECT_EQ(BTGetModuleByIdx(-1, &id), nullptr);
    EXPECT_EQ(BTGetModuleID(const_cast<char*>("GClient")), 3u);
    // An unknown name gives 0, which is also the id GTrace is registered under.
    EXPECT_EQ(BTGetModuleID(const_cast<char*>("none")), 0u);
    SkeletonPtr found = nullptr;
    unsigned long skid = 0;
    ObjPtr o = BTFindObj(nullptr, kTinyID, &found, &skid);
    ASSERT_NE(o, nullptr);
    // The same pointer comes back: the vector refers to the caller's dictionary and does not copy
    // it.
    EXPECT_EQ(found, sk);
    EXPECT_EQ(skid, static_cast<unsigned long>(skId));
    // Class 41 is found in GTrace's own dictionary, and both output pointers may be null when only
    // the class is wanted.
    EXPECT_NE(BTFindObj(const_cast<char*>("GTR_CLASS"), 41, nullptr, nullptr), nullptr);
    EXPECT_EQ(BTFindObj(nullptr, 123456, nullptr, nullptr), nullptr);
}

}  // namespace

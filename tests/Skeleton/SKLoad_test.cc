// The entity load file: the reader over real fixture files and temporary files, the six writers
// over scan procedures and a record store, and write/read round trips.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Procbasedati.h"
#include "SKParse.h"
#include "SKTime.h"

namespace {

namespace fs = std::filesystem;

// Dictionary text that SetUp parses for each test. Trade mixes scalar, array, enum and date
// columns under a unique key, Tag holds the byte array types, and NoKey has only a duplicate key,
// which the writers refuse. The TypeIDs 700 and 702 are repeated as literals in the callbacks
// below, so a change here must be made there too.
const char* const kDefinitions = R"(
ENUM Side
  BUY  "Buy"
  SELL "Sell"
ENDENUM
STRUCT Trade 700
  LONG     id
  STRING   sym[11]
  Side     side
  DOUBLE   px
  INT      qty[3]
  DATE     day
  LDATE    ld
  CHAR     c
  DEC18D4  amt
  TDATE    td
  SHORT    s
ENDSTRUCT
KEY Trade byId 1 KEYUNIQUE
  id KEYTYPE(LONG,KEYA)
ENDKEY
STRUCT Tag 702
  LONG     id
  CHAR     code[6]
  BYTE     raw[4]
  UCHAR    flags[3]
ENDSTRUCT
KEY Tag byId 1 KEYUNIQUE
  id KEYTYPE(LONG,KEYA)
ENDKEY
STRUCT NoKey 701
  INT a
ENDSTRUCT
KEY NoKey dup 1 KEYDUPLIC
  a KEYTYPE(INT,KEYA)
ENDKEY
)";

// Memory image of the dictionary's Trade, copied to and from raw entity buffers with memcpy.
// Members must keep the order and sizes of the definition: STRING sym[11] takes 12 bytes here
// because the terminator is added. id has to stay first, since NextById reads the key from the
// start of the buffer.
struct TradeC {
    long id;
    char sym[12];
    int side;
    double px;
    int qty[3];
    unsigned long day;
    unsigned long ld;
    char c;
    char amt[16];
    unsigned long td;
    short s;
};

fs::path DataDir() { return fs::path(QV_TEST_DATA_DIR) / "ddl"; }

// Gives each test its own temporary directory and a freshly parsed dictionary, and gathers
// delivered Trade rows in rows_.
class LoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the template must be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/skload_XXXXXX";
        dir_ = mkdtemp(tmpl);
        // The parser is given a mutable char pointer, so it works on a private copy and
        // kDefinitions stays intact for the next test.
        std::string text = kDefinitions;
        ParseErrorRec e{};
        skel_ = SKParseD(text.data(), 1, nullptr, nullptr, &e);
        ASSERT_NE(nullptr, skel_) << e.error << " line " << e.lineNum;
        // Collect copies sizeof(TradeC) bytes out of each entity, so a size that differs from the
        // dictionary's would make it read past the object or miss its tail. The check stops the
        // test before that can happen.
        ASSERT_EQ(sizeof(TradeC), SKFindObj(skel_, const_cast<char*>("Trade"), 0)->ObjSize);
        rows_.clear();
    }
    void TearDown() override {
        // The record store writers take no dictionary argument and use the one registered through
        // SKSaveConfigInit. The registration is therefore cleared before the skeleton it refers to
        // is destroyed.
        SKSaveConfigInit(nullptr, nullptr);
        _SKDestroySkeleton(skel_);
        fs::remove_all(dir_);
    }

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    // The stream is a temporary, destroyed at the end of its statement, so the file is flushed and
    // closed before the path is returned. Binary mode keeps CR and LF bytes exactly as given, and
    // an existing file of that name is truncated.
    std::string Write(const std::string& name, const std::string& text) const {
        std::ofstream(Path(name), std::ios::binary) << text;
        return Path(name);
    }
    // Returns the raw bytes, line ends included; a file that cannot be opened yields an empty
    // string.
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // Row callback for SKLoadConfigFile. The fixture pointer travels through the long user
    // argument, which needs a long as wide as a pointer. EXPECT is used because the ASSERT macros
    // cannot return from a function with a non-void result.
    static int Collect(long user, long TypeID, long KeyID, void* entity) {
        auto* self = reinterpret_cast<LoadTest*>(user);
        EXPECT_EQ(700, TypeID);
        EXPECT_EQ(1, KeyID);
        TradeC t;
        std::memcpy(&t, entity, sizeof t);
        self->rows_.push_back(t);
        return 0;
    }
    // Loads a file through Collect and returns the reader's code, 0 for success. Rows are
    // appended: rows_ is not cleared here, so a test that loads twice either counts both loads or
    // clears it in between.
    int Load(const std::string& path) {
        std::string copy = path;
        return SKLoadConfigFile(copy.data(), skel_, Collect, reinterpret_cast<long>(this));
    }

    std::string dir_;
    // Created in SetUp and released in TearDown; the tests only borrow it.
    SkeletonPtr skel_ = nullptr;
    std::vector<TradeC> rows_;
};

// ---- reading ----

TEST_F(LoadTest, MixedCaseKeywordsAndIgnoredLines) {
    EXPECT_EQ(0, Load(DataDir() / "mixedcase.txt"));
    EXPECT_STREQ("", SKGetLoadLastErr());
    ASSERT_EQ(2u, rows_.size());
    EXPECT_EQ(1, rows_[0].id);
    EXPECT_STREQ("AAA", rows_[0].sym);
    // Enum values count from 0 in definition order, so SELL reads as 1 and BUY as 0.
    EXPECT_EQ(1, rows_[0].side);
    EXPECT_EQ(2, rows_[1].id);
    EXPECT_STREQ("BBB", rows_[1].sym);
    EXPECT_EQ(0, rows_[1].side);
}

TEST_F(LoadTest, RepeatedTabsAreOneSeparator) {
    EXPECT_EQ(0, Load(DataDir() / "tabs.txt"));
    ASSERT_EQ(4u, rows_.size());
    EXPECT_EQ(7, rows_[0].id);
    EXPECT_STREQ("XYZ", rows_[0].sym);
    EXPECT_EQ(5, rows_[0].qty[1]);
    // Fewer tokens than columns: the last columns stay zero.
    EXPECT_EQ(8, rows_[1].id);
    EXPECT_STREQ("Q", rows_[1].sym);
    EXPECT_EQ(0, rows_[1].qty[1]);
    // "#" everywhere: an all-zero entity.
    TradeC zero{};
    EXPECT_EQ(0, std::memcmp(&zero, &rows_[2], sizeof zero));
    // More tokens than columns: the extra ones are ignored.
    EXPECT_EQ(9, rows_[3].id);
    EXPECT_EQ(6, rows_[3].qty[1]);
}

TEST_F(LoadTest, MissingEndloadFailsAfterDeliveringTheRows) {
    // Rows reach the callback while the file is being read, before the end of the block is known.
    // A result of 1 therefore does not mean that nothing was delivered, and the empty last error
    // shows that a failure need not leave a text.
    EXPECT_EQ(1, Load(DataDir() / "noend.txt"));
    EXPECT_EQ(2u, rows_.size());
    EXPECT_STREQ("", SKGetLoadLastErr());
}

TEST_F(LoadTest, UnknownClassDeliversNothing) {
    EXPECT_EQ(1, Load(DataDir() / "unknown.txt"));
    EXPECT_TRUE(rows_.empty());
    EXPECT_STREQ("NoSuchClass", SKGetLoadLastErr());
}

TEST_F(LoadTest, DateColumns) {
    EXPECT_EQ(0, Load(DataDir() / "date.txt"));
    ASSERT_EQ(2u, rows_.size());
    // The two date types hold different numbers for the same day: DATE holds what SKYMD2Date
    // returns, LDATE the decimal digits of year, month and day, here 20240315.
    EXPECT_EQ(SKYMD2Date(2024, 3, 15), rows_[0].day);
    EXPECT_EQ(20240315u, rows_[0].ld);
    EXPECT_EQ(0u, rows_[1].day);
    EXPECT_EQ(19991231u, rows_[1].ld);
}

TEST_F(LoadTest, CrLfLineEndsReadLikeLf) {
    // Each line's CR is dropped with its LF: the class, the last column and the last value of a
    // row are read as in an LF file.
    EXPECT_EQ(0, Load(DataDir() / "crlf.txt")) << SKGetLoadLastErr();
    ASSERT_EQ(1u, rows_.size());
    EXPECT_EQ(1, rows_[0].id);
    EXPECT_STREQ("AAA", rows_[0].sym);
    EXPECT_STREQ("", SKGetLoadLastErr());
    // A CR inside a line is still an ordinary character.
    EXPECT_EQ(0, Load(Write("inner.txt", "LOADENTITY\tTrade\r\nFIELDSEQ\tsym\tid\r\n\t\t\tA\rB\t2\r\nENDLOAD\r\n")));
    ASSERT_EQ(2u, rows_.size());
    EXPECT_STREQ("A\rB", rows_[1].sym);
    EXPECT_EQ(2, rows_[1].id);
}

TEST_F(LoadTest, ReaderCases) {
    // One small file per case, with the expected result, number of delivered rows and last error.
    // Where a token is at fault, the error is that token alone: in the conversion case row 1
    // arrives, row 2 stops at 01-01-2000, and row 3 is not reached. The longest accepted line is
    // three tabs plus 8187 characters, 8190 in all.
    struct Case {
        const char* name;
        std::string text;
        int result;
        size_t rows;
        std::string lastErr;
    } cases[] = {
        {"two blocks", "LOADENTITY\tTrade\nFIELDSEQ\tid\n\t\t\t1\nENDLOAD\n\nLOADENTITY\tTrade\nFIELDSEQ\tsym\n\t\t\tX\nENDLOAD\n",
         0, 2, ""},
        {"no block", "nothing here\n", 1, 0, ""},
        {"empty file", "", 1, 0, ""},
        {"keyword and name in one token", "LOADENTITY Trade\nFIELDSEQ\tid\n\t\t\t1\nENDLOAD\n", 1, 0, ""},
        {"no class name", "LOADENTITY\nFIELDSEQ\tid\n\t\t\t1\nENDLOAD\n", 1, 0, ""},
        {"unknown column", "LOADENTITY\tTrade\nFIELDSEQ\tid\tnope\n\t\t\t1\nENDLOAD\n", 1, 0, "nope"},
        {"index out of range", "LOADENTITY\tTrade\nFIELDSEQ\tqty[3]\n\t\t\t1\nENDLOAD\n", 1, 0, "qty[3]"},
        {"value that does not convert",
         "LOADENTITY\tTrade\nFIELDSEQ\tid\tsym\ttd\n\t\t\t1\tA\t#\n\t\t\t2\tB\t01-01-2000\n\t\t\t3\tC\t#\nENDLOAD\n", 1,
         1, "01-01-2000"},
        {"rows without columns", "LOADENTITY\tTrade\nFIELDSEQ\n\t\t\t1\nENDLOAD\n", 1, 0, ""},
        {"ENDLOAD alone", "ENDLOAD\n", 1, 0, ""},
        {"no line end at the end", "LOADENTITY\tTrade\nFIELDSEQ\tid\n\t\t\t4\nENDLOAD", 0, 1, ""},
        {"a line of 8190 characters", "LOADENTITY\tTrade\nFIELDSEQ\tsym\n\t\t\t" + std::string(8187, 'x') + "\nENDLOAD\n", 0,
         1, ""},
    };
    for (const Case& c : cases) {
        // Load appends, so without this the row count would include the earlier cases.
        rows_.clear();
        EXPECT_EQ(c.result, Load(Write("case.txt", c.text))) << c.name;
        EXPECT_EQ(c.rows, rows_.size()) << c.name;
        EXPECT_EQ(c.lastErr, SKGetLoadLastErr()) << c.name;
    }
}

TEST_F(LoadTest, OverLongLineFailsTheLoadWithAClearError) {
    // The fourth line has three tabs, the id, one tab and 9000 characters, 9005 in all, which is
    // over the limit of 8190.
    std::string text = "LOADENTITY\tTrade\nFIELDSEQ\tid\tsym\n\t\t\t1\tA\n\t\t\t2\t" + std::string(9000, 'x') +
                       "\n\t\t\t3\tC\nENDLOAD\n";
    EXPECT_EQ(1, Load(Write("long.txt", text)));
    ASSERT_EQ(1u, rows_.size());  // the long line is no rows, and nothing after it is delivered
    EXPECT_EQ(1, rows_[0].id);
    EXPECT_STREQ("Line 4 longer than 8190 characters", SKGetLoadLastErr());
}

TEST_F(LoadTest, ArgumentsAndTheLastError) {
    // Run only to leave a known error text behind, so that the calls below can show whether they
    // touch it.
    Load(DataDir() / "unknown.txt");
    ASSERT_STREQ("NoSuchClass", SKGetLoadLastErr());
    EXPECT_EQ(1, SKLoadConfigFile(nullptr, skel_, Collect, 0));
    char empty[] = "";
    EXPECT_EQ(1, SKLoadConfigFile(empty, skel_, Collect, 0));
    std::string p = DataDir() / "mixedcase.txt";
    EXPECT_EQ(1, SKLoadConfigFile(p.data(), nullptr, Collect, 0));
    EXPECT_EQ(1, SKLoadConfigFile(p.data(), skel_, nullptr, 0));
    EXPECT_STREQ("NoSuchClass", SKGetLoadLastErr()) << "argument errors leave the last error";
    // With valid arguments the last error is reset even though the file cannot be opened, unlike
    // the rejected calls above.
    EXPECT_EQ(1, Load(Path("missing.txt")));
    EXPECT_STREQ("", SKGetLoadLastErr());
    EXPECT_EQ(1, Load(dir_));  // a directory cannot be read as lines
}

// ---- writing ----

std::vector<TradeC> gStore;

// Builds a stored row. The struct starts zeroed and strncpy stops one byte short, so sym stays
// terminated; longer texts are cut to 11 characters. ld is derived from the id, so id 1 gives
// 20240102, which is a real date only for small ids.
TradeC MakeTrade(long id, const char* sym, int side, double px, int q1, char c, short s) {
    TradeC t{};
    t.id = id;
    std::strncpy(t.sym, sym, sizeof t.sym - 1);
    t.side = side;
    t.px = px;
    t.qty[1] = q1;
    t.ld = 20240101 + static_cast<unsigned long>(id);
    t.day = SKYMD2Date(2024, 1, 2);
    t.c = c;
    t.s = s;
    // day and amt get non-zero content, so a "#" written for them cannot come from an empty value.
    std::memset(t.amt, 7, sizeof t.amt);
    return t;
}

// Starts a scan of gStore: 0 with the record copied into rec, 1 when there is none. Refusing other
// ids also checks that the writers pass TypeID 700 and key 1.
long StoreFirst(long TypeID, long KeyID, void* rec) {
    if (TypeID != 700 || KeyID != 1 || gStore.empty()) return 1;
    std::memcpy(rec, &gStore[0], sizeof(TradeC));
    return 0;
}

// The record of rows after the one in the buffer, by its leading id.
template <class Row>
int NextById(const std::vector<Row>& rows, void* rec) {
    // rec is both input and output, so the current id is saved before the buffer is overwritten.
    // The first row with a larger id wins, which requires rows sorted by ascending id: with ids 1,
    // 3, 2 the scan would go from 1 to 3 and then end, skipping 2.
    long id;
    std::memcpy(&id, rec, sizeof id);
    for (const Row& t : rows)
        if (t.id > id) {
            std::memcpy(rec, &t, sizeof t);
            return 0;
        }
    // Ends the scan and leaves the buffer as it was.
    return 1;
}

long StoreNext(long TypeID, long KeyID, void* rec) {
    if (TypeID != 700 || KeyID != 1) return 1;
    return NextById(gStore, rec);
}

// Same scans with an int result, the form passed to the writers that take scan procedures
// directly.
int ScanFirst(long TypeID, long KeyID, void* rec) { return static_cast<int>(StoreFirst(TypeID, KeyID, rec)); }
int ScanNext(long TypeID, long KeyID, void* rec) { return static_cast<int>(StoreNext(TypeID, KeyID, rec)); }
// Row filter: a non-zero result keeps the record. Of the four stored trades, ids 2 and 4 remain.
int KeepEven(long, long, long, void* rec) { return static_cast<TradeC*>(rec)->id % 2 == 0; }

// Only the first-record and greater-than calls are filled in; the other members stay zero.
// Together they walk the whole store in key order.
ProcbasedatiRec gRecordStore = [] {
    ProcbasedatiRec r{};
    r.GetFirstRecord = StoreFirst;
    r.GetGTRecord = StoreNext;
    return r;
}();

class WriteTest : public LoadTest {
protected:
    void SetUp() override {
        // Has to come first, because it parses the dictionary that is registered below.
        LoadTest::SetUp();
        // Ids ascend, as NextById needs. Row 2 has an empty sym and a zero c, and row 3 has a tab
        // inside sym, the character that separates columns in the file.
        gStore = {MakeTrade(1, "AAA", 1, 12.5, 10, 'x', -3), MakeTrade(2, "", 0, -0.25, 20, 0, 4),
                  MakeTrade(3, "tab\there", 1, 3, 30, 'z', 5), MakeTrade(4, "DDD", 0, 1e6, -40, 'w', 6)};
        ASSERT_EQ(0, SKSaveConfigInit(skel_, &gRecordStore));
    }
};

TEST_F(WriteTest, RecordStoreRoundTrip) {
    std::string path = Path("out.txt");
    char trade[] = "Trade";
    char sym[] = "sym", px[] = "px", qty1[] = "qty[1]", ld[] = "ld", c[] = "c", s[] = "s", day[] = "day";
    // After the six fixed arguments comes the column list, closed by -1L. An entry is either a
    // zero-based field position, so 0L is id and 2L is side, or the address of a field name cast
    // to long. Each entry must really be a long, since a variable argument list does no conversion
    // to the type the callee reads.
    ASSERT_EQ(0, SKSaveConfigFile(path.data(), trade, 0, 0, nullptr, 0, 0L, reinterpret_cast<long>(sym), 2L,
                                  reinterpret_cast<long>(px), reinterpret_cast<long>(qty1), reinterpret_cast<long>(ld),
                                  reinterpret_cast<long>(c), reinterpret_cast<long>(s), reinterpret_cast<long>(day),
                                  -1L));
    EXPECT_EQ(0, Load(path)) << SKGetLoadLastErr();
    ASSERT_EQ(gStore.size(), rows_.size());
    for (size_t i = 0; i < gStore.size(); ++i) {
        const TradeC& w = gStore[i];
        const TradeC& r = rows_[i];
        EXPECT_EQ(w.id, r.id);
        // An empty text, and a text that would split its row, are written as "#" and read back as zero.
        if (i == 1 || i == 2) {
            EXPECT_STREQ("", r.sym) << i;
        } else {
            EXPECT_STREQ(w.sym, r.sym) << i;
        }
        EXPECT_EQ(w.side, r.side);
        EXPECT_DOUBLE_EQ(w.px, r.px);
        EXPECT_EQ(w.qty[1], r.qty[1]);
        EXPECT_EQ(w.ld, r.ld);
        EXPECT_EQ(w.c, r.c);
        EXPECT_EQ(w.s, r.s) << "the columns after the ones written as # keep their place";
        EXPECT_EQ(0u, r.day) << "a DATE is read but not written";
    }
}

// Memory image of Tag. Unlike STRING, a CHAR array gets no extra terminator byte, so code[6] is
// six bytes in both places.
struct TagC {
    long id;
    char code[6];
    unsigned char raw[4];
    unsigned char flags[3];
};

std::vector<TagC> gTags;
// Scan over gTags; the ids are ignored, unlike in StoreFirst.
int TagFirst(long, long, void* rec) {
    if (gTags.empty()) return 1;
    std::memcpy(rec, &gTags[0], sizeof(TagC));
    return 0;
}
int TagNext(long, long, void* rec) { return NextById(gTags, rec); }
// The user argument here is the address of the result vector, not of the fixture.
int CollectTags(long user, long TypeID, long, void* entity) {
    EXPECT_EQ(702, TypeID);
    TagC t;
    std::memcpy(&t, entity, sizeof t);
    reinterpret_cast<std::vector<TagC>*>(user)->push_back(t);
    return 0;
}

// CHAR, BYTE and UCHAR arrays are written whole; the reader fills the whole field back, not only
// its first element. An indexed column still reads one element.
TEST_F(WriteTest, ByteArraysSurviveTheFile) {
    ASSERT_EQ(sizeof(TagC), SKFindObj(skel_, const_cast<char*>("Tag"), 0)->ObjSize);
    // The first row fills raw and flags completely, with no terminating zero, so a reader relying
    // on one would fail; the second ends in zeros.
    gTags = {TagC{1, "ABCDE", {'w', 'x', 'y', 'z'}, {'p', 'q', 'r'}}, TagC{2, "Q", {'k', 0, 0, 0}, {'s', 't', 0}}};
    std::string path = Path("tags.txt");
    char tag[] = "Tag", code[] = "code", raw[] = "raw", flags[] = "flags";
    ASSERT_EQ(0, SKSaveConfig50(path.data(), tag, 0, skel_, nullptr, TagFirst, TagNext, 0, 0L,
                                reinterpret_cast<long>(code), reinterpret_cast<long>(raw),
                                reinterpret_cast<long>(flags), -1L));
    std::vector<TagC> got;
    std::string copy = path;
    ASSERT_EQ(0, SKLoadConfigFile(copy.data(), skel_, CollectTags, reinterpret_cast<long>(&got)))
        << SKGetLoadLastErr() << "\n" << Read(path);
    ASSERT_EQ(2u, got.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(gTags[i].id, got[i].id);
        EXPECT_EQ(0, std::memcmp(gTags[i].code, got[i].code, sizeof got[i].code));
        EXPECT_EQ(0, std::memcmp(gTags[i].raw, got[i].raw, sizeof got[i].raw));
        EXPECT_EQ(0, std::memcmp(gTags[i].flags, got[i].flags, sizeof got[i].flags));
    }
    got.clear();
    // The token XYZ is longer than the one element addressed: only X is stored, at index 1, and
    // the neighbours stay zero.
    copy = Write("indexed.txt", "LOADENTITY\tTag\nFIELDSEQ\tcode[1]\tid\n\t\t\tXYZ\t5\nENDLOAD\n");
    ASSERT_EQ(0, SKLoadConfigFile(copy.data(), skel_, CollectTags, reinterpret_cast<long>(&got)));
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(5, got[0].id);
    EXPECT_EQ(0, got[0].code[0]);
    EXPECT_EQ('X', got[0].code[1]);
    EXPECT_EQ(0, got[0].code[2]);
}

TEST_F(WriteTest, ExactTextOfABlock) {
    // The existing text has no line end. The writer puts a newline before its block, so LOADENTITY
    // still starts a line of its own.
    std::string path = Write("exact.txt", "existing content");
    char trade[] = "Trade";
    char sym[] = "sym", day[] = "day", nope[] = "nope";
    // Positions 0, 2 and 8 select id, side and amt, and the two names select sym and day. The
    // unknown name, 999 and -7 add no column and do not make the call fail.
    ASSERT_EQ(0, SKSaveConfigFile(path.data(), trade, 0, 0, KeepEven, 0, 0L, 2L, reinterpret_cast<long>(sym),
                                  reinterpret_cast<long>(day), reinterpret_cast<long>(nope), 8L, 999L, -7L, -1L));
    EXPECT_EQ(
        "existing content\n"
        "LOADENTITY\tTrade\n"
        "FIELDSEQ\tid\tside\tsym\tday\tamt\n"
        "\t\t\t2\tBuy\t#\t#\t#\n"
        "\t\t\t4\tBuy\tDDD\t#\t#\n"
        "ENDLOAD\n",
        Read(path));
}

TEST_F(WriteTest, ScanProcedureWriters) {
    std::string path = Path("scan.txt");
    char trade[] = "Trade";
    char qty1[] = "qty[1]";
    ASSERT_EQ(0, SKSaveConfig50(path.data(), trade, 0, skel_, KeepEven, ScanFirst, ScanNext, 0, 0L,
                                reinterpret_cast<long>(qty1), -1L));
    // These are byte offsets, not field positions. An offset must hit the start of a field or
    // array element: qty plus one int gives qty[1], while 3 lies within id and is dropped.
    long offs[] = {static_cast<long>(offsetof(TradeC, id)), static_cast<long>(offsetof(TradeC, side)),
                   static_cast<long>(offsetof(TradeC, qty) + sizeof(int)), 3L /* inside id: no column */,
                   static_cast<long>(offsetof(TradeC, s))};
    // The class is found by TypeID alone, and the block is added after the first one. Two filtered
    // rows plus four unfiltered ones make the six loaded below.
    ASSERT_EQ(0, SKSaveConfig50ByOffset(path.data(), nullptr, 700, skel_, nullptr, ScanFirst, ScanNext, 0,
                                        static_cast<int>(std::size(offs)), offs));
    EXPECT_EQ(
        "\nLOADENTITY\tTrade\nFIELDSEQ\tid\tqty[1]\n\t\t\t2\t20\n\t\t\t4\t-40\nENDLOAD\n"
        "\nLOADENTITY\tTrade\nFIELDSEQ\tid\tside\tqty[1]\ts\n\t\t\t1\tSell\t10\t-3\n\t\t\t2\tBuy\t20\t4\n"
        "\t\t\t3\tSell\t30\t5\n\t\t\t4\tBuy\t-40\t6\nENDLOAD\n",
        Read(path));
    EXPECT_EQ(0, Load(path));
    EXPECT_EQ(6u, rows_.size());
}

TEST_F(WriteTest, OffsetWritersAppendOrReplace) {
    std::string path = Path("byoff.txt");
    char trade[] = "Trade";
    long offs[] = {static_cast<long>(offsetof(TradeC, id)), static_cast<long>(offsetof(TradeC, sym)),
                   static_cast<long>(offsetof(TradeC, px))};
    ASSERT_EQ(0, SKSaveConfigFileByOffset(path.data(), trade, 0, 0, nullptr, 0, 3, offs));
    // The second call appends, so the four trades are read twice, eight rows in total.
    ASSERT_EQ(0, SKSaveConfigFileByOffset(path.data(), trade, 0, 0, nullptr, 0, 3, offs));
    EXPECT_EQ(0, Load(path));
    EXPECT_EQ(8u, rows_.size());
    // The NewFile writer discards the previous content, leaving only the two rows the filter
    // keeps.
    ASSERT_EQ(0, SKSaveConfigNewFileByOffset(path.data(), trade, 0, 0, KeepEven, 0, 3, offs));
    rows_.clear();
    EXPECT_EQ(0, Load(path));
    ASSERT_EQ(2u, rows_.size());
    EXPECT_EQ(2, rows_[0].id);
    EXPECT_DOUBLE_EQ(-0.25, rows_[0].px);
    EXPECT_EQ("\nLOADENTITY\tTrade\nFIELDSEQ\tid\tsym\tpx\n\t\t\t2\t#\t-0.250000\n\t\t\t4\tDDD\t1000000.000000\nENDLOAD\n",
              Read(path));
}

TEST_F(WriteTest, ABlockThatDoesNotReachTheFileIsAFailure) {
    // This device opens normally but refuses written data. With buffered output the error may
    // appear only at flush or close, so a writer that checked just the open would report success.
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    char full[] = "/dev/full";
    char trade[] = "Trade";
    long offs[] = {static_cast<long>(offsetof(TradeC, id))};
    EXPECT_EQ(6, SKSaveConfigFileByOffset(full, trade, 0, 0, nullptr, 0, 1, offs));
    EXPECT_EQ(6, SKSaveConfigNewFileByOffset(full, trade, 0, 0, nullptr, 0, 1, offs));
    // The record store offset writers give a separate code for each cause, but these three report
    // failures simply as 1.
    EXPECT_EQ(1, SKSaveConfigFile(full, trade, 0, 0, nullptr, 0, 0L, -1L));
    EXPECT_EQ(1, SKSaveConfig50(full, trade, 0, skel_, nullptr, ScanFirst, ScanNext, 0, 0L, -1L));
    EXPECT_EQ(1, SKSaveConfig50ByOffset(full, trade, 0, skel_, nullptr, ScanFirst, ScanNext, 0, 1, offs));
}

TEST_F(WriteTest, WriterFailureCodes) {
    std::string ok = Path("codes.txt");
    std::string badDir = Path("no/such/dir/file.txt");
    char trade[] = "Trade", nope[] = "Nope", nokey[] = "NoKey", empty[] = "";
    long offs[] = {0};
    // Each failing case breaks one thing. The codes are 1 for bad arguments, 2 for no record
    // store, 3 for no dictionary, 4 for an unresolved class, 5 for no unique key and 6 for a file
    // that cannot be written. A TypeID of 0 means lookup by name; a non-zero unknown one fails
    // even beside a valid name.
    struct Case {
        const char* what;
        char* name;
        char* ent;
        long id;
        int numelem;
        long* offlist;
        SkeletonPtr skel;
        void* store;
        int code;
    } cases[] = {
        {"null name", nullptr, trade, 0, 1, offs, skel_, &gRecordStore, 1},
        {"empty name", empty, trade, 0, 1, offs, skel_, &gRecordStore, 1},
        {"no columns", ok.data(), trade, 0, 0, offs, skel_, &gRecordStore, 1},
        {"no offset list", ok.data(), trade, 0, 1, nullptr, skel_, &gRecordStore, 1},
        {"no record store", ok.data(), trade, 0, 1, offs, skel_, nullptr, 2},
        {"no dictionary", ok.data(), trade, 0, 1, offs, nullptr, &gRecordStore, 3},
        {"unknown class", ok.data(), nope, 0, 1, offs, skel_, &gRecordStore, 4},
        {"unknown TypeID", ok.data(), trade, 999, 1, offs, skel_, &gRecordStore, 4},
        {"no name, no TypeID", ok.data(), nullptr, 0, 1, offs, skel_, &gRecordStore, 4},
        {"no unique key", ok.data(), nokey, 0, 1, offs, skel_, &gRecordStore, 5},
        {"file cannot be opened", badDir.data(), trade, 0, 1, offs, skel_, &gRecordStore, 6},
        {"by TypeID", ok.data(), nullptr, 700, 1, offs, skel_, &gRecordStore, 0},
    };
    for (const Case& c : cases) {
        // A rejected registration still replaces the previous one: after a null store the writers
        // answer 2, although the case before had registered a valid store.
        EXPECT_EQ(c.store && c.skel ? 0 : 1, SKSaveConfigInit(c.skel, c.store)) << c.what;
        EXPECT_EQ(c.code, SKSaveConfigFileByOffset(c.name, c.ent, c.id, 0, nullptr, 0, c.numelem, c.offlist)) << c.what;
        EXPECT_EQ(c.code, SKSaveConfigNewFileByOffset(c.name, c.ent, c.id, 0, nullptr, 0, c.numelem, c.offlist))
            << c.what;
        // SKSaveConfigFile has no count or offset list, so the cases about those do not apply to
        // it, and the successful case would return 0 instead of 1.
        if (c.code > 1) {
            EXPECT_EQ(1, SKSaveConfigFile(c.name, c.ent, c.id, 0, nullptr, 0, 0L, -1L)) << c.what;
        }
    }
    // A failed open must not create the missing directories.
    EXPECT_FALSE(fs::exists(Path("no")));
    EXPECT_EQ(1, SKSaveConfig50(ok.data(), nokey, 0, skel_, nullptr, ScanFirst, ScanNext, 0, 0L, -1L));
    EXPECT_EQ(1, SKSaveConfig50(ok.data(), trade, 0, skel_, nullptr, nullptr, ScanNext, 0, 0L, -1L));
    EXPECT_EQ(1, SKSaveConfig50ByOffset(ok.data(), trade, 0, nullptr, nullptr, ScanFirst, ScanNext, 0, 1, offs));
}

}  // namespace

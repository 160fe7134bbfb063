// Reading binary traces back: the dictionary section rebuilt into the same indexes, modules and
// classes as the writer's, every row scanned and every entity compared; then hostile files
// (indexes, sizes, lengths and layouts no writer gives), each refused or skipped cleanly.
#include <gtest/gtest.h>

#include "BTFixture.h"
#include "ModuleManager.h"
#include "SKCodec.h"
#include "gtrace.h"

using namespace bttest;
using namespace qvtest;

namespace {

// Compares two class descriptions by value, through fields, keys and key segments, because the
// loaded one is a separate copy with its own pointers. A failed ASSERT leaves only this helper, so
// the caller goes on to the next class.
void ExpectSameClass(ObjPtr a, ObjPtr b) {
    SCOPED_TRACE(a->ObjName);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->Type, b->Type);
    EXPECT_EQ(a->TypeID, b->TypeID);
    EXPECT_STREQ(a->ObjName, b->ObjName);
    EXPECT_EQ(a->ObjSize, b->ObjSize);
    // The counts must agree before the loop, which indexes both arrays by the count of the first.
    // The key and segment counts below are asserted for the same reason.
    ASSERT_EQ(a->NumFields, b->NumFields);
    for (unsigned long i = 0; i < a->NumFields; ++i) {
        const FieldDesc &x = a->Field[i], &y = b->Field[i];
        EXPECT_EQ(x.Derived, y.Derived);
        EXPECT_STREQ(x.FieldName, y.FieldName);
        EXPECT_STREQ(x.FieldType, y.FieldType);
        EXPECT_EQ(x.PType, y.PType);
        EXPECT_EQ(x.Offset, y.Offset);
        EXPECT_EQ(x.Len, y.Len);
        EXPECT_EQ(x.NumElems, y.NumElems);
    }
    ASSERT_EQ(a->NumKeys, b->NumKeys);
    for (unsigned long k = 0; k < a->NumKeys; ++k) {
        const KeyDesc &x = a->Keys[k], &y = b->Keys[k];
        EXPECT_EQ(x.KeyID, y.KeyID);
        EXPECT_STREQ(x.KeyName, y.KeyName);
        EXPECT_EQ(x.KeySize, y.KeySize);
        EXPECT_EQ(x.Type, y.Type);
        ASSERT_EQ(x.NumSegs, y.NumSegs);
        for (unsigned long g = 0; g < x.NumSegs; ++g) {
            EXPECT_EQ(x.Segs[g].Type, y.Segs[g].Type);
            EXPECT_EQ(x.Segs[g].Offset, y.Segs[g].Offset);
            EXPECT_EQ(x.Segs[g].Len, y.Segs[g].Len);
        }
    }
}

class BTRead : public ::testing::Test {
protected:
    // Modules and dictionaries are registered for the whole process, so each test begins with a
    // restart to get predictable indexes: the first dictionary it adds is then number 1.
    void SetUp() override {
        BTInit();
        BTRestart();
    }
    void TearDown() override { BTRestart(); }
    // Uses EXPECT because ASSERT can't be used in a function that returns a value. A failed open
    // is thus reported but still returns null, and the caller closes the file.
    FILE* Open(const std::string& name, const char* mode) {
        FILE* f = std::fopen(dir.File(name).c_str(), mode);
        EXPECT_NE(f, nullptr);
        return f;
    }
    // GoogleTest builds a new fixture for each test, so file names can repeat between tests.
    TempDir dir;
};

// One entity of each of a few classes of the large fixture, filled with varied values.
struct Sample {
    long typeId;
    // The memory image of the entity, as long as the class it belongs to.
    std::vector<unsigned char> bytes;
};

// Builds entities whose fields are easy to tell apart after a round trip: negative numbers,
// fractions, array elements past the first and nested records. The records start zeroed, so what
// isn't set explicitly is still defined. Each sample holds a copy of the bytes and doesn't depend
// on the local records.
std::vector<Sample> Samples(SkeletonPtr SK) {
    std::vector<Sample> out;
    FxOrderRec o{};
    std::strcpy(o.orderId, "ORD-1");
    o.side = 1;
    o.status = 3;
    o.price = {101.25, 2};
    o.qty = -500;
    o.tradeDate = 20261214;
    o.tradeTime = 1234567;
    o.flags[2] = -7;
    std::strcpy(o.parties[1].code, "BANK");
    o.parties[1].account = 42;
    std::strcpy(o.extra.asText, "abc");
    o.active = 1;
    FxTradeRec t{77, "ORD-1", {9.5, 1}, 12.0, 1000, 2000, 0};
    out.push_back({kFxOrderID, {reinterpret_cast<unsigned char*>(&o), reinterpret_cast<unsigned char*>(&o) + sizeof o}});
    out.push_back({kFxTradeID, {reinterpret_cast<unsigned char*>(&t), reinterpret_cast<unsigned char*>(&t) + sizeof t}});
    for (long id : {kFxRecordFirstID, kFxRecordFirstID + 5, kFxRecordFirstID + 299}) {
        // The generated classes have no C++ struct here, so their size comes from the dictionary.
        ObjPtr cls = SKFindObj(SK, nullptr, id);
        std::vector<unsigned char> b(cls->ObjSize);
        // Repeats the letters a to z, so neighbouring bytes differ and none is zero. A shifted or
        // shortened field then shows up in the comparison.
        for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>('a' + i % 26);
        out.push_back({id, b});
    }
    return out;
}

// Encodes an entity into its stream form, which leaves out struct padding. Comparing two streams
// therefore compares the carried fields alone, where comparing raw memory would also compare
// padding that never reached the file.
std::vector<unsigned char> Stream(SkeletonPtr SK, long id, void* entity) {
    // The encoder is given no capacity, so only entities whose stream fits in these 8192 bytes may
    // be passed.
    std::vector<unsigned char> buf(8192);
    long len = 0;
    EXPECT_EQ(BTMsg2Stream(SK, nullptr, id, entity, buf.data(), &len), 0);
    buf.resize(static_cast<size_t>(len));
    return buf;
}

// Runs the whole path: register modules and dictionaries, write the section and the rows, restart,
// load the section from the file, then scan the rows in the order they were written. The original
// dictionaries stay alive throughout, as the loaded ones are compared with them.
TEST_F(BTRead, WrittenFileLoadsAndScansBackWhole) {
    SkeletonPtr fx = BuildLargeFixture();
    SkeletonPtr small = SmallDictionary();
    BTAddModule(3, C("GClient"));
    BTAddModule(65030, C("QVApiMainModule"));
    // The returned number is what each dumped row carries as its dictionary index, and the loader
    // must give the same number back. Slot 0 is already taken, so the first added dictionary gets
    // 1.
    ASSERT_EQ(BTAddSkeleton(fx), 1);
    ASSERT_EQ(BTAddSkeleton(small), 2);
    const auto samples = Samples(fx);
    FILE* fp = Open("day.bt", "wb");
    // Comes after the registrations, so that the section it writes can describe them.
    ASSERT_EQ(BTInitTrace(fp), 0);
    for (const Sample& s : samples) {
        ASSERT_EQ(BTDumpClass(fp, 1, 3, 65030, static_cast<unsigned long>(s.typeId), 1, 2,
                              const_cast<unsigned char*>(s.bytes.data()), nullptr),
                  0);
    }
    ASSERT_EQ(BTDumpText(fp, C("done %d"), 5), 0);
    ASSERT_EQ(BTDumpSync(fp), 0);
    std::fclose(fp);

    // Empties the tables, so the checks below see what the file supplied and not what the writing
    // half registered.
    BTRestart();
    fp = Open("day.bt", "rb");
    ASSERT_EQ(BTLoadSkeletons(fp), 0);
    EXPECT_STREQ(BTGetModuleName(0), "GTrace");
    unsigned long id = 0;
    EXPECT_STREQ(BTGetModuleByIdx(1, &id), "GTrace") << "the process's own entry, then the file's";
    // The modules of the file keep their order behind its GTrace entry at 1, which puts the last
    // one added at 3.
    EXPECT_STREQ(BTGetModuleByIdx(3, &id), "QVApiMainModule");
    EXPECT_EQ(id, 65030u);
    int n = 0;
    SkeletonPtr* v = BTGetSkeletonLoaded(&n);
    // Slot 0 and the two dictionaries from the file.
    ASSERT_EQ(n, 3);
    ASSERT_EQ(v[1]->NumObjs, fx->NumObjs);
    for (unsigned long c = 0; c < fx->NumObjs; ++c) ExpectSameClass(fx->Obj[c], v[1]->Obj[c]);
    for (unsigned long c = 0; c < small->NumObjs; ++c) ExpectSameClass(small->Obj[c], v[2]->Obj[c]);
    EXPECT_NE(SKFindObj(v[1], nullptr, kFxOrderID), nullptr) << "TypeID table built";

    // The load leaves the file just behind the section. The scan takes its position from this
    // variable and moves it on by a row at each call, so it must start there.
    unsigned long pos = static_cast<unsigned long>(std::ftell(fp));
    for (const Sample& s : samples) {
        SCOPED_TRACE(s.typeId);
        RowHeaderRec rh{};
        DumpClassHeaderRec ch{};
        // Sixteen spare bytes with a known filler follow the entity. The scan is told of the full
        // size, so only the class size keeps it from using them.
        std::vector<unsigned char> out(s.bytes.size() + 16, 0xEE);
        ASSERT_EQ(BTScanTrace(fp, &pos, &rh, &ch, out.data(), static_cast<long>(out.size())), 0);
        EXPECT_EQ(rh.Type, RT_DUMPCLASS);
        EXPECT_EQ(ch.SrcModuleID, 3u);
        EXPECT_EQ(ch.DstModuleID, 65030u);
        EXPECT_EQ(ch.ClassID, static_cast<unsigned long>(s.typeId));
        EXPECT_EQ(ch.KeyID, 1u);
        EXPECT_EQ(ch.Action, 2u);
        EXPECT_EQ(ch.SkeletonID, 1);
        // The size of the decoded entity, not the shorter length of the stream in the row.
        EXPECT_EQ(ch.DataLen, s.bytes.size());
        EXPECT_EQ(out[s.bytes.size()], 0xEE) << "nothing past the class size";
        // Field by field: every carried field decodes to the value written.
        EXPECT_EQ(Stream(v[1], s.typeId, out.data()), Stream(fx, s.typeId, const_cast<unsigned char*>(s.bytes.data())));
        // The stream comparison uses the same encoder on both sides and would miss a field that
        // the encoder drops. Checking one record against literal values closes that gap.
        if (s.typeId == kFxOrderID) {
            FxOrderRec o;
            std::memcpy(&o, out.data(), sizeof o);
            EXPECT_STREQ(o.orderId, "ORD-1");
            EXPECT_EQ(o.qty, -500);
            EXPECT_EQ(o.price.value, 101.25);
            EXPECT_EQ(o.flags[2], -7);
            EXPECT_STREQ(o.parties[1].code, "BANK");
            EXPECT_EQ(o.parties[1].account, 42);
            EXPECT_EQ(o.tradeTime, 1234567u);
        }
    }
    RowHeaderRec rh{};
    // Starts with ones so that the zero ClassID below proves that the scan clears the header for a
    // row that has no class.
    DumpClassHeaderRec ch{1, 1, 1, 1, 1, 1, 1};
    char text[64] = {};
    ASSERT_EQ(BTScanTrace(fp, &pos, &rh, &ch, text, sizeof text), 0);
    EXPECT_EQ(rh.Type, RT_TEXT);
    EXPECT_STREQ(text, "done 5");
    EXPECT_EQ(ch.ClassID, 0u);
    // A caller that wants just the row type may pass null for the class header and the entity
    // buffer.
    ASSERT_EQ(BTScanTrace(fp, &pos, &rh, nullptr, nullptr, 0), 0);
    EXPECT_EQ(rh.Type, RT_SYNC);
    EXPECT_EQ(BTScanTrace(fp, &pos, &rh, nullptr, nullptr, 0), -1) << "end of file";
    std::fclose(fp);
    // The restart didn't free these dictionaries, so the test that built them has to.
    _SKDestroySkeleton(fx);
    _SKDestroySkeleton(small);
}

// The dictionaries a process added itself outlive a restart: only what the loader built goes.
TEST_F(BTRead, RestartKeepsTheProcessDictionaries) {
    SkeletonPtr own = SmallDictionary();
    BTAddSkeleton(own);
    BTRestart();
    int n = 0;
    BTGetSkeletonLoaded(&n);
    // Slot 0 alone remains: the restart takes the dictionary out of the table, yet the object
    // itself still answers the lookup below.
    EXPECT_EQ(n, 1);
    EXPECT_NE(SKFindObj(own, nullptr, kTinyID), nullptr);
    _SKDestroySkeleton(own);
}

// Covers three ways in which a row gives no entity. Each scan still returns 0 and fills in the
// header, so a reader can go on to the next row; DataLen tells the cases apart.
TEST_F(BTRead, SmallBufferOrUnknownClassGivesNoEntity) {
    SkeletonPtr small = SmallDictionary();
    BTAddSkeleton(small);
    FILE* fp = Open("s.bt", "wb");
    ASSERT_EQ(BTInitTrace(fp), 0);
    TinyRec t{1, 2, 3};
    std::vector<char> huge(kHugeText, 0);
    huge[0] = 'h';
    ASSERT_EQ(BTDumpClass(fp, 1, 0, 0, kTinyID, 0, 0, &t, nullptr), 0);
    ASSERT_EQ(BTDumpClass(fp, 1, 0, 0, kHugeID, 0, 0, huge.data(), nullptr), 0);
    std::fclose(fp);
    BTRestart();
    fp = Open("s.bt", "rb");
    ASSERT_EQ(BTLoadSkeletons(fp), 0);
    unsigned long pos = static_cast<unsigned long>(std::ftell(fp));
    // Kept so that the same row can be scanned again with another buffer size.
    const unsigned long first = pos;
    DumpClassHeaderRec ch{};
    char small8[8];
    std::memset(small8, '#', sizeof small8);
    // The stream (10 bytes) exceeds the caller's 8: no decode at all.
    ASSERT_EQ(BTScanTrace(fp, &pos, nullptr, &ch, small8, sizeof small8), 0);
    // Without a decode this is the stream length: 4 + 2 + 4 bytes for the two ints and the short.
    EXPECT_EQ(ch.DataLen, 10);
    EXPECT_EQ(small8[0], '#');
    // The stream fits 10 bytes but the class (12) does not: decoded, not copied.
    pos = first;
    char ten[10];
    std::memset(ten, '#', sizeof ten);
    ASSERT_EQ(BTScanTrace(fp, &pos, nullptr, &ch, ten, sizeof ten), 0);
    // Now the class size, 12, because the int after the short is aligned and leaves two bytes of
    // padding. A caller can read from it how much room it needs.
    EXPECT_EQ(ch.DataLen, sizeof(TinyRec));
    EXPECT_EQ(ten[0], '#');
    // A class larger than the scan buffer is skipped.
    std::vector<char> out(kHugeText, '#');
    // The position already stands at the second row, as the scan before moved it on although
    // nothing was copied.
    ASSERT_EQ(BTScanTrace(fp, &pos, nullptr, &ch, out.data(), static_cast<long>(out.size())), 0);
    EXPECT_EQ(ch.ClassID, static_cast<unsigned long>(kHugeID));
    EXPECT_EQ(ch.DataLen, 0);
    EXPECT_EQ(out[0], '#');
    std::fclose(fp);
    _SKDestroySkeleton(small);
}

// ---- Hostile files ----

// Writes a file row by row with the library's own writer, section rows hand-made.
class FileMaker {
public:
    // Owns the file from here on. A test must let the object go out of scope, or call Close,
    // before it reads the file, since buffered bytes may not have reached it yet.
    explicit FileMaker(const std::string& path) : fp_(std::fopen(path.c_str(), "wb")) {}
    ~FileMaker() { Close(); }
    // Clearing the pointer makes a second call harmless, which matters because the destructor
    // calls this too.
    void Close() {
        if (fp_ != nullptr) std::fclose(fp_);
        fp_ = nullptr;
    }
    void Raw(const std::vector<unsigned char>& b) { std::fwrite(b.data(), 1, b.size(), fp_); }
    // Writes the 13-byte row header: the type at offset 4 and the length at offset 10, both in
    // network byte order, the rest zero. The length isn't tied to what follows, so a case can
    // announce more or fewer bytes than it writes.
    void Header(uint32_t type, uint16_t len) {
        std::vector<unsigned char> h(13, 0);
        const uint32_t t = htonl(type);
        const uint16_t l = htons(len);
        std::memcpy(&h[4], &t, 4);
        std::memcpy(&h[10], &l, 2);
        Raw(h);
    }
    void Start() { Header(RT_START_HEADER, 0); }
    void Stop() { Header(RT_STOP_HEADER, 0); }
    void Module(unsigned long id, const char* name) {
        GTR_MODULE_DESCRec m{};
        m.ModuleID = id;
        std::strcpy(m.ModuleName, name);
        Row(GTR_MODULE_DESC_ID, &m);
    }
    // Writes just the class row. The field and key counts are announcements, and the matching rows
    // have to be added by separate calls, so a case can make them disagree.
    void Class(unsigned short sk, long typeId, const char* name, unsigned long size, unsigned short nf,
               unsigned short nk = 0, long kind = StructType) {
        GTR_CLASSRec c{};
        c.SkeletonID = sk;
        c.ClassID = static_cast<unsigned long>(typeId);
        c.DerivedType = kind;
        c.ClassSize = size;
        c.NumFields = nf;
        c.NumKeys = nk;
        std::strcpy(c.ClassName, name);
        Row(GTR_CLASS_ID, &c);
    }
    void Field(unsigned short sk, long typeId, unsigned short idx, const char* name, unsigned short t,
               unsigned short off, unsigned short len, unsigned short n, const char* type = nullptr) {
        GTR_CLASS_FIELDRec f{};
        f.SkeletonID = sk;
        f.ClassID = static_cast<unsigned long>(typeId);
        f.FieldIDX = idx;
        // A field without a primitive type is one that holds another class, named by its type
        // text.
        f.Derived = t == TypeNONE;
        f.PrimitiveType = t;
        f.Offset = off;
        f.Len = len;
        f.NumElems = n;
        std::strcpy(f.FieldName, name);
        // Takes the given type name, or else the name from the primitive table. The bound on t
        // keeps an unknown type number from indexing past that table.
        std::strcpy(f.FieldType, type != nullptr ? type : t < TypeLAST ? AS[t].typeName : "?");
        Row(GTR_CLASS_FIELD_ID, &f);
    }
    // The key ID is fixed at 1 here and in Seg, so a segment refers to this key without the case
    // having to say so.
    void Key(unsigned short sk, long typeId, unsigned short idx, unsigned short segs) {
        GTR_CLASS_KEYRec k{};
        k.SkeletonID = sk;
        k.ClassID = static_cast<unsigned long>(typeId);
        k.KeyID = 1;
        k.KeyIDX = idx;
        k.NumSegs = segs;
        std::strcpy(k.KeyName, "K");
        Row(GTR_CLASS_KEY_ID, &k);
    }
    void Seg(unsigned short sk, long typeId, unsigned short idx, unsigned long off, unsigned long len) {
        GTR_CLASS_SEGSRec g{};
        g.SkeletonID = sk;
        g.SegsIDX = idx;
        g.ClassID = static_cast<unsigned long>(typeId);
        g.KeyID = 1;
        g.Offset = off;
        g.Len = len;
        Row(GTR_CLASS_SEGS_ID, &g);
    }
    // Section rows are themselves class rows of dictionary 0, so the library's own dump function
    // can write them from a filled record. This is also why dictionaries described in a file start
    // at index 1.
    void Row(long id, void* rec) { BTDumpClass(fp_, 0, 0, 0, static_cast<unsigned long>(id), 0, 0, rec, nullptr); }
    // Lets a case add text and sync rows through the library's writers between its hand-made ones.
    FILE* fp() { return fp_; }

private:
    FILE* fp_;
};

// A good one-class dictionary at index 1: Tiny with one key of one segment.
void GoodClass(FileMaker& m) {
    // The order matters: the class row comes first, then its fields, then the key, then the
    // segment of that key. Field c is at 8, not 6, to follow the alignment in TinyRec. Cases use
    // this as sound content, so that a refusal comes from the one thing they add or leave out.
    m.Class(1, kTinyID, "Tiny", sizeof(TinyRec), 3, 1);
    m.Field(1, kTinyID, 0, "a", TypeINT, 0, 4, 1);
    m.Field(1, kTinyID, 1, "b", TypeSHORT, 4, 2, 1);
    m.Field(1, kTinyID, 2, "c", TypeINT, 8, 4, 1);
    m.Key(1, kTinyID, 0, 1);
    m.Seg(1, kTinyID, 0, 0, 4);
}

// One file and the outcome of loading it. The maker is a plain function pointer, so the lambdas in
// the table can't capture anything.
struct Hostile {
    const char* name;
    void (*make)(FileMaker&);
    int load;                // BTLoadSkeletons result
    // Null where the case doesn't check the debug output.
    const char* line = nullptr;  // a debug line it gives
};

// Global because the debug hook is a plain function that gets just the text and has no place for a
// pointer to the test.
std::vector<std::string> gDebug;
// Stores a copy, so the line can be searched after the hook has returned.
void CaptureDebug(char* text) { gDebug.emplace_back(text); }
bool DebugHas(const std::string& part) {
    for (const auto& l : gDebug)
        if (l.find(part) != std::string::npos) return true;
    return false;
}

// Most cases break one rule and keep the rest sound. A four-byte field at offset 6 ends at 10 in a
// class of 8. Five ints need 20 bytes but announce a length of 4, in a class of 64 so that the
// class size isn't the cause. The last two cases fix the search limit: after 99 sync rows the
// start row is the 100th and is found, after 100 it is the 101st and is not.
const Hostile kHostile[] = {
    {"good file", [](FileMaker& m) { m.Start(); GoodClass(m); m.Stop(); }, 0},
    {"field index beyond the field count",
     [](FileMaker& m) { m.Start(); m.Class(1, 9, "X", 8, 1); m.Field(1, 9, 1, "f", TypeINT, 0, 4, 1); m.Stop(); }, -1, "BTL - FIELD INTERNAL ERROR SKID=1,1 [X] 9"},
    {"field index given twice",
     [](FileMaker& m) { m.Start(); m.Class(1, 9, "X", 8, 2); m.Field(1, 9, 0, "f", TypeINT, 0, 4, 1);
                        // Two rows arrive for two announced fields, so the count alone looks
                        // right, but slot 1 is never described.
                        m.Field(1, 9, 0, "g", TypeINT, 4, 4, 1); m.Stop(); }, -1},
    {"field of another class",
     [](FileMaker& m) { m.Start(); m.Class(1, 9, "X", 8, 1); m.Field(1, 10, 0, "f", TypeINT, 0, 4, 1); m.Stop(); }, -1, "BTL - FIELD INTERNAL ERROR SKID=1,1 [X] 9"},
    {"field before any class", [](FileMaker& m) { m.Start(); m.Field(1, 9, 0, "f", TypeINT, 0, 4, 1); m.Stop(); }, -1},
    {"key index beyond the key count",
     [](FileMaker& m) { m.Start(); m.Class(1, 9, "X", 8, 0, 1); m.Key(1, 9, 1, 1); m.Stop(); }, -1, "BTL - KEY INTERNAL ERROR SKID=1,1 [X] 9"},
    {"segment index beyond the segment count",
     [](FileMaker& m) { m.Start(); m.Class(1, 9, "X", 8, 0, 1); m.Key(1, 9, 0, 1); m.Seg(1, 9, 1, 0, 4); m.Stop(); }, -1, "BTL - SEGS INTERNAL ERROR SKID=1,1 [X] 9"},
    {"segment without key", [](FileMaker& m) { m.Start(); m.Class(1, 9, "X", 8, 0, 1); m.Seg(1, 9, 0, 0, 4); m.Stop(); }, -1},
    {"dictionary index skipped", [](FileMaker& m) { m.Start(); m.Class(5, 9, "X", 8, 0); m.Stop(); }, -1, "BTL - INTERNAL ERROR 1 5"},
    {"field past the class size",
     [](FileMaker& m) { m.Start(); m.Class(1, 9, "X", 8, 1); m.Field(1, 9, 0, "f", TypeINT, 6, 4, 1); m.Stop(); }, -1, "BTL - CLASS LAYOUT ERROR SKID=1 [X] 9"},
    {"elements past the field length",
     [](FileMaker& m) { m.Start(); m.Class(1, 9, "X", 64, 1); m.Field(1, 9, 0, "f", TypeINT, 0, 4, 5); m.Stop(); }, -1},
    {"unknown primitive type",
     [](FileMaker& m) { m.Start(); m.Class(1, 9, "X", 8, 1);
                        // The type name is given by hand, which leaves the number 900 as the odd
                        // part of the row.
                        m.Field(1, 9, 0, "f", 900, 0, 4, 1, "INT"); m.Stop(); }, -1},
    {"unknown class kind", [](FileMaker& m) { m.Start(); m.Class(1, 9, "X", 8, 0, 0, 77); m.Stop(); }, -1},
    {"class that holds itself",
     [](FileMaker& m) { m.Start(); m.Class(1, 9, "X", 8, 1); m.Field(1, 9, 0, "self", TypeNONE, 0, 8, 1, "X"); m.Stop(); }, -1, "BTL - CLASS LAYOUT ERROR SKID=1 [X] 9"},
    {"segment past the class size",
     [](FileMaker& m) { m.Start(); m.Class(1, 9, "X", 8, 0, 1); m.Key(1, 9, 0, 1); m.Seg(1, 9, 0, 6, 4); m.Stop(); }, -1},
    {"fields announced, none given", [](FileMaker& m) { m.Start(); m.Class(1, 9, "X", 8, 2); m.Stop(); }, -1},
    {"text row inside the section",
     [](FileMaker& m) { m.Start(); GoodClass(m); BTDumpText(m.fp(), C("%s"), "x"); m.Stop(); }, -1},
    {"sync row inside the section", [](FileMaker& m) { m.Start(); BTDumpSync(m.fp()); m.Stop(); }, -1},
    {"foreign class row inside the section is skipped",
     [](FileMaker& m) { m.Start(); m.Header(RT_DUMPCLASS, 24); m.Raw(std::vector<unsigned char>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 97,
                            0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}); GoodClass(m); m.Stop(); }, 0},
    {"class row shorter than its header", [](FileMaker& m) { m.Start(); m.Header(RT_DUMPCLASS, 3); m.Raw({0, 0, 0}); m.Stop(); }, -1},
    {"data length beyond the row",
     [](FileMaker& m) { m.Start(); m.Header(RT_DUMPCLASS, 24); m.Raw(std::vector<unsigned char>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 41,
                            0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}); m.Stop(); }, -1},
    {"row length of 8192", [](FileMaker& m) { m.Start(); m.Header(RT_DUMPCLASS, 8192); m.Raw(std::vector<unsigned char>(8192, 0xFF)); m.Stop(); }, -1},
    {"row length beyond 8192", [](FileMaker& m) { m.Start(); m.Header(RT_DUMPCLASS, 60000); m.Raw(std::vector<unsigned char>(60000, 0)); m.Stop(); }, -1},
    {"stream text longer than the row",
     [](FileMaker& m) { m.Start(); m.Header(RT_DUMPCLASS, 24 + 6); m.Raw(std::vector<unsigned char>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 40,
                            0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 6, 0, 0, 0, 1, 0xFF, 0xFF}); m.Stop(); }, -1},
    {"truncated inside the section", [](FileMaker& m) { m.Start(); GoodClass(m); m.Header(RT_DUMPCLASS, 100); }, -1},
    {"no stop row", [](FileMaker& m) { m.Start(); GoodClass(m); }, -1},
    {"empty file", [](FileMaker&) {}, -1},
    {"no start row in the first 100", [](FileMaker& m) { for (int i = 0; i < 100; ++i) BTDumpSync(m.fp()); m.Start(); m.Stop(); }, -1},
    {"start row as the 100th", [](FileMaker& m) { for (int i = 0; i < 99; ++i) BTDumpSync(m.fp()); m.Start(); m.Stop(); }, 0},
};

// Loads each file of the table and then scans it from the beginning, whether or not the load
// succeeded, since a reader might carry on after a refusal.
TEST_F(BTRead, HostileSectionsAreRefusedWithoutHarm) {
    MLSetModuleDebgProc(CaptureDebug);
    for (const Hostile& h : kHostile) {
        SCOPED_TRACE(h.name);
        // Drops what the previous case loaded; its dictionary would otherwise hold index 1, which
        // the next file claims.
        BTRestart();
        gDebug.clear();
        {
            // The inner block ends the maker's life, which closes the file before it is opened for
            // reading.
            FileMaker m(dir.File("h.bt"));
            h.make(m);
        }
        FILE* fp = Open("h.bt", "rb");
        ASSERT_NE(fp, nullptr);
        // The load starts with the file at its end. The good cases thus show that it looks for the
        // section from the beginning by itself, and the check further down can tell whether the
        // old position was restored.
        ASSERT_EQ(std::fseek(fp, 0, SEEK_END), 0);
        const long end = std::ftell(fp);
        EXPECT_EQ(BTLoadSkeletons(fp), h.load);
        if (h.line != nullptr) {
            EXPECT_TRUE(DebugHas(h.line)) << h.line;
        }
        // A prefix test that picks the case where no start row is found within the limit.
        if (h.load != 0 && std::string(h.name).rfind("no start", 0) == 0) {
            EXPECT_EQ(std::ftell(fp), end) << "the file stays where it was";
        }
        // Whatever was loaded, a scan of every row after the start is safe and ends.
        unsigned long pos = 0;
        std::vector<char> out(8192);
        DumpClassHeaderRec ch{};
        RowHeaderRec rh{};
        // The count is a backstop: a scan that stopped moving forward would end here instead of
        // hanging the test. The longest file of the table has about a hundred rows.
        for (int i = 0; i < 1000 && BTScanTrace(fp, &pos, &rh, &ch, out.data(), static_cast<long>(out.size())) == 0; ++i) {
        }
        std::fclose(fp);
    }
    // Takes the hook out again, so that later tests don't add lines to the global list.
    MLSetModuleDebgProc(nullptr);
}

// A class whose layout failed the checks is never decoded into, even when its row is well-formed.
TEST_F(BTRead, UnsoundClassIsSkippedByTheScan) {
    {
        FileMaker m(dir.File("u.bt"));
        m.Start();
        m.Class(1, 9, "X", 4, 1);
        m.Field(1, 9, 0, "f", TypeINT, 0, 4, 1000);  // would write 4000 bytes into a 4-byte entity
        m.Stop();
        // The row itself is consistent: 24 bytes of class header, then 4000 bytes of data, just
        // what a thousand ints would need. Only the class description is wrong, so the skip must
        // come from the remembered layout check.
        m.Header(RT_DUMPCLASS, 24 + 4000);
        std::vector<unsigned char> row(24 + 4000, 0x41);
        // Clears the header part, leaving the 0x41 filler as data that would be noticed if it were
        // decoded.
        std::memset(row.data(), 0, 24);
        row[11] = 9;  // ClassID
        row[21] = 1;  // SkeletonID
        // The data length in network byte order: 4000 is 15 * 256 + 160, so the bytes are 15 and
        // 160.
        row[22] = 4000 >> 8;
        row[23] = 4000 & 0xFF;
        m.Raw(row);
    }
    FILE* fp = Open("u.bt", "rb");
    EXPECT_EQ(BTLoadSkeletons(fp), -1);
    // Even a refused section leaves the file behind its stop row, which is where the class row
    // begins.
    unsigned long pos = static_cast<unsigned long>(std::ftell(fp));
    std::vector<char> out(8192, '#');
    DumpClassHeaderRec ch{};
    ASSERT_EQ(BTScanTrace(fp, &pos, nullptr, &ch, out.data(), static_cast<long>(out.size())), 0);
    EXPECT_EQ(ch.ClassID, 9u);
    // Zero says that no entity was produced, although the row was read and its ClassID reported.
    EXPECT_EQ(ch.DataLen, 0);
    EXPECT_EQ(out[0], '#');
    std::fclose(fp);
}

TEST_F(BTRead, ReadLinePlacesAtMostTheRow) {
    {
        FileMaker m(dir.File("r.bt"));
        // Announces 60000 bytes but only a hundred follow, and the caller's line buffer holds
        // 8192.
        m.Header(RT_TEXT, 60000);
        m.Raw(std::vector<unsigned char>(100, 'z'));
    }
    FILE* fp = Open("r.bt", "rb");
    std::vector<char> line(8192, '#');
    // The header still comes back, so the caller can see the announced length; it must check that
    // length before using the line.
    RowHeaderPtr rh = ReadLine(fp, line.data());
    ASSERT_NE(rh, nullptr);
    EXPECT_EQ(rh->Len, 60000);
    EXPECT_EQ(line[0], '#') << "a row longer than any buffer is not read";
    EXPECT_EQ(ReadLine(nullptr, line.data()), nullptr);
    unsigned long pos = 0;
    // The scan has no use for a row it can't hold and reports the same -1 as at the end of a file.
    // A null position is refused as well.
    EXPECT_EQ(BTScanTrace(fp, &pos, nullptr, nullptr, nullptr, 0), -1);
    EXPECT_EQ(BTScanTrace(fp, nullptr, nullptr, nullptr, nullptr, 0), -1);
    std::fclose(fp);
}

}  // namespace

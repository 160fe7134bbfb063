// What the importer tests share: a dictionary parsed from definition text whose records mirror
// C structures, a temporary directory of real files, the importer's trace lines captured
// through the trace library's hook, and the configuration read into a descriptor.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "QVImport.h"
#include "SKParse.h"
#include "TFTrace.h"

namespace qvimporttest {

// The classes every test imports into; class names are upper case, as the importer looks them up.
inline const char* const kDefinitions = R"(
STRUCT SUB
  INT  a
  CHAR c[4]
ENDSTRUCT
STRUCT INSTR 10
  INT       id
  UINT      u
  SHORT     s
  USHORT    us
  LONG      l
  ULONG     ul
  LDATE     d
  FLOAT     f
  DOUBLE    px
  STRING    name[12]
  CHAR      code[6]
  BOOLEAN   flag
  LONG_LONG ll
  SUB       sub
  INT       arr[3]
  TDATE     td
ENDSTRUCT
STRUCT TAIL 20
  INT  id
  CHAR X[8]
ENDSTRUCT
STRUCT TWIN 30
  INT  id
  INT  x
  INT  X
ENDSTRUCT
)";

struct Sub {
    int32_t a;
    char c[4];
};
struct Instr {
    int32_t id;
    uint32_t u;
    int16_t s;
    uint16_t us;
    long l;
    unsigned long ul;
    unsigned long d;
    float f;
    double px;
    char name[13];  // STRING name[12]: twelve characters and the terminator
    char code[6];
    unsigned char flag;
    long long ll;
    Sub sub;
    int32_t arr[3];
    unsigned long td;
};
struct Tail {
    int32_t id;
    char X[8];
};
// Two fields whose names differ only in case: the importer's names match either.
struct Twin {
    int32_t id;
    int32_t x;
    int32_t X;
};

// A monotonic clock that stands still: a tick reads its whole file however slow the machine is.
inline void FrozenClock(struct timespec* ts) {
    ts->tv_sec = 1000;
    ts->tv_nsec = 0;
}

// A monotonic clock that moves one millisecond at every reading.
inline long g_monoReads = 0;
inline void SteppingClock(struct timespec* ts) {
    ++g_monoReads;
    ts->tv_sec = 1000 + g_monoReads / 1000;
    ts->tv_nsec = (g_monoReads % 1000) * 1000000L;
}

struct TraceLine {
    int level;
    unsigned int number;
    std::string text;
};

inline std::vector<TraceLine>& Lines() {
    static std::vector<TraceLine> lines;
    return lines;
}

inline void Capture(char* sign4, TFErrorType type, unsigned int id4, char* text, int, unsigned long, char*) {
    if (std::strncmp(sign4, "RFIM", 4) == 0) Lines().push_back({static_cast<int>(type), id4, text});
}

// The texts of the captured lines, one per line, for failure messages.
inline std::string AllLines() {
    std::string all;
    for (const TraceLine& l : Lines())
        all += std::to_string(l.level) + "/" + std::to_string(l.number) + " " + l.text + "\n";
    return all;
}

inline bool HasLine(int level, unsigned int number, const std::string& text) {
    for (const TraceLine& l : Lines())
        if (l.level == level && l.number == number && l.text == text) return true;
    return false;
}

class ImportTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        char tmpl[] = "/tmp/qvimport_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        std::string text = kDefinitions;
        ParseErrorRec e{};
        sk_ = SKParseD(text.data(), 1, nullptr, nullptr, &e);
        ASSERT_NE(nullptr, sk_) << e.error << " line " << e.lineNum;
        CheckLayout();
        Lines().clear();
        TFSetTraceMask(0xff);
        TFSetLogHandler(Capture);
    }
    void TearDown() override {
        TFSetLogHandler(nullptr);
        QVImportSetWallClockForTest(nullptr);
        QVImportSetMonotonicClockForTest(nullptr);
        QVImportSetAllocForTest(nullptr);
        _SKDestroySkeleton(sk_);
        std::filesystem::remove_all(dir_);
    }

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

    std::string Write(const std::string& name, const std::string& text) const {
        std::ofstream(Path(name), std::ios::binary) << text;
        return Path(name);
    }

    // A descriptor whose configuration is text, read; the result of ReadFileConfig in *result.
    FileImportDescPtr Configure(const std::string& text, int* result, FileImportRowPtr row = nullptr,
                                EndFileImportPtr end = nullptr) {
        std::string path = Write("import.conf", text);
        FileImportDescPtr fd = QVImportNewDesc(path.data(), sk_, row, end);
        *result = ReadFileConfig(fd);
        return fd;
    }

    ObjPtr Obj(const char* name) const { return SKFindObj(sk_, const_cast<char*>(name), 0); }

    // The structures above must lay out as the dictionary does.
    void CheckLayout() {
        ASSERT_EQ(sizeof(Instr), Obj("INSTR")->ObjSize);
        ASSERT_EQ(sizeof(Tail), Obj("TAIL")->ObjSize);
        ASSERT_EQ(sizeof(Twin), Obj("TWIN")->ObjSize);
        ASSERT_EQ(sizeof(Sub), Obj("SUB")->ObjSize);
        ObjPtr o = Obj("INSTR");
        const size_t offsets[] = {
            offsetof(Instr, id), offsetof(Instr, u),    offsetof(Instr, s),    offsetof(Instr, us),
            offsetof(Instr, l),  offsetof(Instr, ul),   offsetof(Instr, d),    offsetof(Instr, f),
            offsetof(Instr, px), offsetof(Instr, name), offsetof(Instr, code), offsetof(Instr, flag),
            offsetof(Instr, ll), offsetof(Instr, sub),  offsetof(Instr, arr),  offsetof(Instr, td)};
        ASSERT_EQ(std::size(offsets), o->NumFields);
        for (size_t i = 0; i < std::size(offsets); i++)
            ASSERT_EQ(offsets[i], o->Field[i].Offset) << o->Field[i].FieldName;
    }

    std::string dir_;
    SkeletonPtr sk_ = nullptr;
};

}  // namespace qvimporttest

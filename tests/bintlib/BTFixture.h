// Helpers of the binary-trace tests: a private directory, files read whole, the rows of a file,
// and the small dictionary the row tests write.
#pragma once

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "BinTrace.h"
#include "SKFixture.h"
#include "FreshDir.h"

namespace bttest {

struct TempDir : qvtest::FreshDir {
    TempDir() : qvtest::FreshDir("bttest") {}
};

inline std::vector<unsigned char> Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void Spit(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline uint32_t Be32(const unsigned char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return ntohl(v);
}

inline uint16_t Be16(const unsigned char* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return ntohs(v);
}

// The C interface takes texts as char*.
inline char* C(const char* s) { return const_cast<char*>(s); }

struct Row {
    size_t at;     // offset of the row header in the file
    uint32_t type;
    uint16_t len;
};

// The rows of a well-formed file, by walking the headers.
inline std::vector<Row> Rows(const std::vector<unsigned char>& f) {
    std::vector<Row> rows;
    for (size_t at = 0; at + 13 <= f.size();) {
        Row r{at, Be32(&f[at + 4]), Be16(&f[at + 10])};
        rows.push_back(r);
        at += 13 + r.len;
    }
    return rows;
}

// Tiny (500) {int a; short b; int c;}: a 10-byte stream. Login (501) with a password field.
// Huge (502): a 9000-byte text, larger than any row.
struct TinyRec {
    int a;
    short b;
    int c;
};
struct LoginRec {
    char UserName[16];
    char Password[16];
    int Attempts;
};
constexpr long kTinyID = 500, kLoginID = 501, kHugeID = 502;
constexpr unsigned long kHugeText = 9000;

inline SkeletonPtr SmallDictionary() {
    using namespace qvtest;
    return BuildDictionary({
        {StructType, kTinyID, "Tiny", sizeof(TinyRec),
         {QVT_PRIM(TinyRec, a, TypeINT), QVT_PRIM(TinyRec, b, TypeSHORT), QVT_PRIM(TinyRec, c, TypeINT)}},
        {StructType, kLoginID, "Login", sizeof(LoginRec),
         {QVT_STR(LoginRec, UserName), QVT_STR(LoginRec, Password), QVT_PRIM(LoginRec, Attempts, TypeINT)}},
        {StructType, kHugeID, "Huge", kHugeText, {Str("Text", 0, kHugeText)}},
    });
}

}  // namespace bttest

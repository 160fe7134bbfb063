// Any bytes as a data file, line by line as the import reads it, through the row path of a
// separated and of a fixed-width configuration with value maps, dependent fields, fixed fields,
// rules and joins, into a record of exactly the class's size. An array element column ends
// the record, so a write past its field is a write past the allocation.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "QVImportFuzz.h"
#include "QVImportInternal.h"

using qvimportfuzz::Check;

namespace {

const char* const kTail =
    "[DEPEND]\nul=id\nsub.c[1]=name\n[DOMAIN]\nname=buy:B,sell:S,drop\nul=7:70,8\n"
    "[FIXED]\nflag=1\nsub.a=40\n[JOIN]\nX[0]=X[5],\"-\",id\nl=id,ul,\"5\"\npx=px,\"0.5\"\n"
    "[RULE]\ns=name:ab;id:>11\nus=ul:7>12\nX[6]=id:1>LONGTEXT\n";

FileImportDescPtr Configure(const std::string& file) {
    const std::string path = "/tmp/qvimport_rows_fuzz_" + std::to_string(getpid()) + ".conf";
    FILE* f = std::fopen(path.c_str(), "wb");
    Check(f != nullptr);
    std::fputs((file + kTail).c_str(), f);
    std::fclose(f);
    FileImportDescPtr fd =
        QVImportNewDesc(const_cast<char*>(path.c_str()), qvimportfuzz::Dictionary(), nullptr, nullptr);
    Check(fd != nullptr && ReadFileConfig(fd) == 0);
    std::remove(path.c_str());
    qvimportfuzz::CheckFields(fd);
    return fd;
}

void Rows(FileImportDescPtr fd, const uint8_t* data, size_t size) {
    FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (f == nullptr) return;
    char* line = static_cast<char*>(std::malloc(QVIMPORT_LINE_BUF));
    fd->Entity = std::malloc(fd->Obj->ObjSize);
    for (;;) {
        const qvimport::LineStatus st = qvimport::ReadLine(f, line);
        if (st == qvimport::LineStatus::Eof) break;
        Check(std::strlen(line) <= QVIMPORT_LINE_MAX + 1);
        CleanFileRow(line);
        // The run skips the rest of an over-long line (a memory stream has no descriptor for its
        // reads): here its further pieces, the last one included, are read and dropped.
        if (st == qvimport::LineStatus::TooLong)
            while (qvimport::ReadLine(f, line) == qvimport::LineStatus::TooLong) {
            }
        if (st != qvimport::LineStatus::Ok) continue;
        const ReadRowResult r = QVImportRow(fd, line);
        Check(r == ReadRowOk || r == ReadRowCorrupted || r == ReadRowWrongType);
    }
    std::fclose(f);
    std::free(line);
    std::free(fd->Entity);
    fd->Entity = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FileImportDescPtr separated =
        Configure("[FILE]\nclass=INSTR\nsep=;|\nfield=id,name,px:2,l,f:1,d,flag,X[5],*\n");
    static FileImportDescPtr fixed =
        Configure("[FILE]\ntype=fixed\nclass=INSTR\nrecordtype=R1\nsize=2,3,8,6,3,4\nfield=*,id,name,px:3,X[3],u\n");
    Rows(separated, data, size);
    Rows(fixed, data, size);
    return 0;
}

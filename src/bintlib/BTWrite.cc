// The binary trace's tables (modules, dictionary vector) and its writers: row headers, class,
// text and sync rows, and the dictionary section at the head of a file. Every row is built whole
// in one 8192-byte buffer and goes to the file in one write; nothing is written past the buffer.
#include <arpa/inet.h>
#include <sys/time.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "BTInternal.h"
#include "LVersion.h"
#include "MLHooks.h"
#include "SKCodec.h"
#include "SKText.h"

namespace qvbt {

namespace {

// Holds the trace's process-wide state behind St() and turns it into the rows of a trace file. A
// row's body is laid in the shared row buffer behind room for its header, the header is put in
// front once the length is known, and WriteRow sends the whole. BTInitTrace describes modules and
// dictionaries by sending them through BTDumpClass as entities of the trace's own dictionary, so
// class rows and descriptions share one form. The dump writers refuse to work until BTInit has
// run. State and buffer are shared without a lock here, so callers must keep writers apart.
char kBanner[] = "@(#) bintlib binary trace 3.7.3";

// Stores the low 32 bits in network order, 258 as the bytes 00 00 01 02; memcpy lets the target
// lie at an odd address.
void Put32(char* at, unsigned long v) {
    const uint32_t n = htonl(static_cast<uint32_t>(v));
    std::memcpy(at, &n, 4);
}

// Keeps only the low 16 bits: 65537 would be stored as 1, so a length or index must stay below
// 65536.
void Put16(char* at, unsigned long v) {
    const uint16_t n = htons(static_cast<uint16_t>(v));
    std::memcpy(at, &n, 2);
}

// Local time of day without a date, so stamps start over at midnight. The fraction is in
// ten-thousandths of a second: 250000 microseconds give 2500.
SKETime Now() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm local{};
    const time_t secs = tv.tv_sec;
    localtime_r(&secs, &local);
    return SKHMS2ETime(local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(tv.tv_usec / 100));
}

// Runs on empty tables, so the trace's own dictionary takes index 0. The loader skips description
// rows of dictionary 0, which keeps it from building this one a second time.
void AddGTrace(State& s) {
    GTR_MODULE_DESCRec m{};
    std::strcpy(m.ModuleName, "GTrace");
    s.modules.push_back(m);
    s.gtrace = InitSkeletongtrace();
    s.gtraceId = AddSkeleton(s.gtrace, false);
}

// len counts from the start of the buffer, row header included.
int WriteRow(FILE* fp, std::size_t len) {
    return std::fwrite(St().row, 1, len, fp) == len ? 0 : -1;
}

int HeaderOnlyRow(FILE* fp, RowTypeEnum type) {
    PutRowHeader(St().row, type, 0);
    return WriteRow(fp, kRowHeader);
}

// Cuts the name to size - 1 characters and terminates it; a null name becomes an empty one.
void CopyName(char* dst, std::size_t size, const char* src) {
    std::snprintf(dst, size, "%s", src != nullptr ? src : "");
}

// Password fields never reach a trace file: a class that holds one (at any depth) is streamed
// from a copy whose password fields are zeroed. Nesting is followed a bounded depth, as a
// dictionary may not hold a class inside itself.
constexpr int kNestMax = 32;

// Looks at the dictionary alone, not at entity data, and stops at the first hit, so classes
// without such a field cost no copy.
bool HasPassword(SkeletonPtr SK, ObjPtr o, int depth) {
    if (o == nullptr || o->Field == nullptr || depth > kNestMax) return false;
    for (unsigned long i = 0; i < o->NumFields; ++i) {
        const FieldDesc& f = o->Field[i];
        if (f.FieldName != nullptr && SKIsPasswordField(f.FieldName)) return true;
        if (f.PType == TypeNONE && f.FieldType != nullptr && HasPassword(SK, BTGetObj(SK, f.FieldType, 0), depth + 1))
            return true;
    }
    return false;
}

// base and room describe the bytes of this one class; the recursion passes an element's start and
// size in their place.
void BlankPasswords(SkeletonPtr SK, ObjPtr o, unsigned char* base, unsigned long room, int depth) {
    if (o == nullptr || o->Field == nullptr || depth > kNestMax) return;
    for (unsigned long i = 0; i < o->NumFields; ++i) {
        const FieldDesc& f = o->Field[i];
        // Offset is compared first so that the subtraction cannot wrap. With room 100, a field at
        // 90 of length 20 is passed over, since 20 is more than the 10 bytes left.
        if (f.Offset > room || f.Len > room - f.Offset) continue;
        if (f.FieldName != nullptr && SKIsPasswordField(f.FieldName)) {
            std::memset(base + f.Offset, 0, f.Len);
            continue;
        }
        ObjPtr sub = f.PType == TypeNONE && f.FieldType != nullptr ? BTGetObj(SK, f.FieldType, 0) : nullptr;
        // The test for zero elements also protects the division below.
        if (sub == nullptr || sub->Type != StructType || f.NumElems == 0) continue;
        // Len covers the whole array: 120 bytes with 3 elements give a step of 40, so elements
        // start 0, 40 and 80 bytes into the field.
        const unsigned long step = f.Len / f.NumElems;
        for (unsigned long j = 0; j < f.NumElems; ++j)
            BlankPasswords(SK, sub, base + f.Offset + j * step, step, depth + 1);
    }
}

}  // namespace

// Returns the caller's own pointer when there is nothing to blank, else a static copy that the
// next blanking call overwrites; the caller must not free it. The caller's entity is not changed,
// and it must have ObjSize readable bytes.
void* WithoutPasswords(SkeletonPtr SK, long typeId, void* entity) {
    ObjPtr o = entity != nullptr && typeId != 0 ? BTGetObj(SK, nullptr, typeId) : nullptr;
    if (o == nullptr || !HasPassword(SK, o, 0)) return entity;
    static std::vector<unsigned char> copy;
    try {
        copy.assign(static_cast<unsigned char*>(entity), static_cast<unsigned char*>(entity) + o->ObjSize);
    } catch (...) {
        return nullptr;  // no room to blank: no entity data rather than a password
    }
    BlankPasswords(SK, o, copy.data(), o->ObjSize, 0);
    return copy.data();
}

namespace {

// Modules, key and action are 0 in these rows; the loader goes by the class ID alone to tell which
// description it has.
int SectionRow(FILE* fp, long typeId, void* rec) {
    return BTDumpClass(fp, static_cast<unsigned long>(St().gtraceId), 0, 0, static_cast<unsigned long>(typeId), 0, 0,
                       rec, nullptr);
}

// The rows that describe one class: the class, its fields, each key followed by its segments.
int DescribeClass(FILE* fp, unsigned long idx, unsigned long pos, ObjPtr o) {
    GTR_CLASSRec c{};
    c.SkeletonID = static_cast<unsigned short>(idx);
    c.ClassIDX = static_cast<unsigned short>(pos);
    // A negative TypeID survives the trip, as the loader takes the low 32 bits as signed before
    // widening them again.
    c.ClassID = static_cast<unsigned long>(o->TypeID);
    c.DerivedType = o->Type;
    c.ClassSize = o->ObjSize;
    c.NumFields = static_cast<unsigned short>(o->NumFields);
    // The loader sizes its key array by this count and refuses a key index at or above it.
    c.NumKeys = static_cast<unsigned short>(o->NumKeys);
    CopyName(c.ClassName, sizeof c.ClassName, o->ObjName);
    // This row must come first: the loader attaches fields and keys to the last class row it met.
    if (SectionRow(fp, GTR_CLASS_ID, &c) != 0) return -1;
    for (unsigned long j = 0; o->Field != nullptr && j < o->NumFields; ++j) {
        const FieldDesc& f = o->Field[j];
        GTR_CLASS_FIELDRec r{};
        r.SkeletonID = c.SkeletonID;
        r.ClassID = c.ClassID;
        // The loader places the field by this index and ends the load when an index comes twice.
        r.FieldIDX = static_cast<unsigned short>(j);
        r.Derived = static_cast<unsigned short>(f.Derived);
        r.PrimitiveType = static_cast<unsigned short>(f.PType);
        r.Offset = static_cast<unsigned short>(f.Offset);
        r.Len = static_cast<unsigned short>(f.Len);
        r.NumElems = static_cast<unsigned short>(f.NumElems);
        CopyName(r.FieldName, sizeof r.FieldName, f.FieldName);
        CopyName(r.FieldType, sizeof r.FieldType, f.FieldType);
        if (SectionRow(fp, GTR_CLASS_FIELD_ID, &r) != 0) return -1;
    }
    for (unsigned long j = 0; o->Keys != nullptr && j < o->NumKeys; ++j) {
        const KeyDesc& k = o->Keys[j];
        GTR_CLASS_KEYRec r{};
        r.SkeletonID = c.SkeletonID;
        r.ClassID = c.ClassID;
        r.KeyID = k.KeyID;
        r.Type = k.Type;
        r.KeyIDX = static_cast<unsigned short>(j);
        r.KeySize = static_cast<unsigned short>(k.KeySize);
        r.NumSegs = static_cast<unsigned short>(k.NumSegs);
        CopyName(r.KeyName, sizeof r.KeyName, k.KeyName);
        if (SectionRow(fp, GTR_CLASS_KEY_ID, &r) != 0) return -1;
        for (unsigned long g = 0; k.Segs != nullptr && g < k.NumSegs; ++g) {
            // A segment row must directly follow its key's row, since the loader puts it into the
            // current key and does not compare KeyID.
            GTR_CLASS_SEGSRec sg{};
            sg.SkeletonID = c.SkeletonID;
            sg.SegsIDX = static_cast<unsigned short>(g);
            sg.ClassID = c.ClassID;
            sg.KeyID = k.KeyID;
            sg.Type = k.Segs[g].Type;
            sg.Offset = k.Segs[g].Offset;
            sg.Len = k.Segs[g].Len;
            if (SectionRow(fp, GTR_CLASS_SEGS_ID, &sg) != 0) return -1;
        }
    }
    return 0;
}

}  // namespace

// The state is built at the first call, so code running before main may use it too.
State& St() {
    static State s;
    return s;
}

void Debg(const char* fmt, ...) {
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    // The finished line goes as an argument to a fixed "%s", so a percent sign in a name read from
    // a file is not taken as a format.
    MLModuleDebg(St().debgModule, const_cast<char*>("%s"), line);
}

// The returned index is the SkeletonID that rows carry. fromFile decides whether BTRestart
// destroys the dictionary.
int AddSkeleton(SkeletonPtr SK, bool fromFile) {
    State& s = St();
    try {
        s.skeletons.push_back(SK);
        s.fromFile.push_back(fromFile);
    } catch (...) {
        // If the second push fails, the first vector is one longer; taking that entry back keeps
        // both vectors in step.
        if (s.skeletons.size() > s.fromFile.size()) s.skeletons.pop_back();
        return -1;
    }
    return static_cast<int>(s.skeletons.size() - 1);
}

void PutRowHeader(char* at, RowTypeEnum type, unsigned short len) {
    State& s = St();
    SKETime stamp = s.nextStamp;
    // A stamp set by BTSetNextRowTS serves a single row, whichever kind comes next; 0 means none
    // is set, and the clock is read.
    s.nextStamp = 0;
    if (stamp == 0) stamp = Now();
    Put32(at, stamp);
    Put32(at + 4, static_cast<unsigned long>(static_cast<long>(type)));
    Put16(at + 8, 0);
    // The length counts the body only, without this header.
    Put16(at + 10, len);
    at[12] = 0;
}

}  // namespace qvbt

using namespace qvbt;

extern "C" {

void BTInit(void) {
    State& s = St();
    // ok stays set through BTRestart, which puts the trace's own entries back itself.
    if (s.ok) return;
    s.ok = true;
    LVRegister(kBanner);
    AddGTrace(s);
    Debg("BTL - Start");
}

// Duplicates are not looked for: an ID added twice gets two entries, and the lookups return the
// earlier one. The result is the table index, or -1 without memory.
int BTAddModule(unsigned long ModuleID, char* ModuleName) {
    BTInit();
    GTR_MODULE_DESCRec m{};
    m.ModuleID = ModuleID;
    CopyName(m.ModuleName, sizeof m.ModuleName, ModuleName);
    try {
        St().modules.push_back(m);
    } catch (...) {
        return -1;
    }
    return static_cast<int>(St().modules.size() - 1);
}

// The pointer leads into the table, so it holds only until a module is added or the trace
// restarts. An unknown ID gives an empty string, not null.
char* BTGetModuleName(unsigned long ModuleID) {
    static char empty[1] = "";
    for (auto& m : St().modules)
        if (m.ModuleID == ModuleID) return m.ModuleName;
    return empty;
}

char* BTGetModuleByIdx(int idx, unsigned long* ModuleID) {
    auto& mods = St().modules;
    if (idx < 0 || static_cast<std::size_t>(idx) >= mods.size()) return nullptr;
    if (ModuleID != nullptr) *ModuleID = mods[static_cast<std::size_t>(idx)].ModuleID;
    return mods[static_cast<std::size_t>(idx)].ModuleName;
}

// 0 stands for an unknown name and is also the ID of the GTrace entry.
unsigned long BTGetModuleID(char* ModuleName) {
    if (ModuleName == nullptr) return 0;
    for (auto& m : St().modules)
        if (std::strcmp(m.ModuleName, ModuleName) == 0) return m.ModuleID;
    return 0;
}

// The caller keeps ownership: BTRestart forgets this dictionary without destroying it.
int BTAddSkeleton(SkeletonPtr SK) {
    BTInit();
    return AddSkeleton(SK, false);
}

// The array is the live table; adding a dictionary may move it.
SkeletonPtr* BTGetSkeletonLoaded(int* numSkel) {
    auto& v = St().skeletons;
    if (numSkel != nullptr) *numSkel = static_cast<int>(v.size());
    return v.data();
}

// Dictionaries are searched in index order and the first match wins. SK and SkID are left
// untouched when nothing is found.
ObjPtr BTFindObj(char* Name, long TypeID, SkeletonPtr* SK, unsigned long* SkID) {
    auto& v = St().skeletons;
    for (std::size_t i = 0; i < v.size(); ++i) {
        ObjPtr o = v[i] != nullptr ? BTGetObj(v[i], Name, TypeID) : nullptr;
        if (o == nullptr) continue;
        if (SK != nullptr) *SK = v[i];
        if (SkID != nullptr) *SkID = i;
        return o;
    }
    return nullptr;
}

void BTSetNextRowTS(SKETime ETime) { St().nextStamp = ETime; }

long BTSetDebgModId(long ModId) {
    const long old = St().debgModule;
    St().debgModule = ModId;
    return old;
}

// Every registered module under its own identifier and name.
void BTSetupModules(void) {
    BTInit();
    // The argument 1 starts the scan, 0 continues it, and a negative ID ends it.
    for (long id = MLScanRegisteredModules(1); id >= 0; id = MLScanRegisteredModules(0)) BTAddModule(
        static_cast<unsigned long>(id), MLGetModuleName(id));
}

void BTRestart(void) {
    State& s = St();
    for (std::size_t i = 0; i < s.skeletons.size(); ++i) {
        // Only what the loader built belongs to the trace; a process's own dictionaries stay its.
        if (s.skeletons[i] != s.gtrace && s.fromFile[i]) _SKDestroySkeleton(s.skeletons[i]);
    }
    if (s.gtrace != nullptr) _SKDestroySkeleton(s.gtrace);
    s.gtrace = nullptr;
    s.skeletons.clear();
    s.fromFile.clear();
    // The set holds class addresses. Left in place, a new class built at a freed address would be
    // taken for one that failed its layout check.
    s.unsafe.clear();
    s.modules.clear();
    if (s.ok) AddGTrace(s);
    Debg("BTL - Restart");
}

int BTInitTrace(FILE* fp) {
    if (fp == nullptr) return -1;
    BTInit();
    State& s = St();
    if (HeaderOnlyRow(fp, RT_START_HEADER) != 0) return -1;
    for (std::size_t i = 0; i < s.modules.size(); ++i) {
        GTR_MODULE_DESCRec m = s.modules[i];
        if (SectionRow(fp, GTR_MODULE_DESC_ID, &m) != 0) return -1;
    }
    for (std::size_t idx = 0; idx < s.skeletons.size(); ++idx) {
        SkeletonPtr SK = s.skeletons[idx];
        for (unsigned long i = 0; SK != nullptr && SK->Obj != nullptr && i < SK->NumObjs; ++i) {
            // Empty positions are skipped and the loader appends, so classes at 0 and 2 come back
            // at 0 and 1.
            if (SK->Obj[i] != nullptr && DescribeClass(fp, idx, i, SK->Obj[i]) != 0) return -1;
        }
    }
    // The loader builds its lookup tables and checks layouts at this row; a section without it
    // fails to load.
    return HeaderOnlyRow(fp, RT_STOP_HEADER);
}

int BTDumpClass(FILE* fp, unsigned long SkeletonID, unsigned long SrcModuleID, unsigned long DstModuleID,
                unsigned long ClassID, unsigned long KeyID, unsigned long Action, void* ClassData,
                SkeletonPtr ExternalSkel) {
    State& s = St();
    SkeletonPtr SK = ExternalSkel;
    // An external dictionary is used for the encoding, yet the row still carries SkeletonID, and
    // that is where a reader looks up the class.
    if (SK == nullptr && SkeletonID < s.skeletons.size()) SK = s.skeletons[SkeletonID];
    if (fp == nullptr || SK == nullptr || !s.ok) return -1;
    char* row = s.row;
    long dataLen = 0;
    // The stream form must fit the row: an entity too large, or a class the stream refuses,
    // gives a class row without entity data rather than a write past the buffer.
    void* entity = WithoutPasswords(SK, static_cast<long>(ClassID), ClassData);
    // The entity is encoded straight into its final place behind both headers, so no second copy
    // is needed.
    if (entity != nullptr &&
        BTMsg2StreamBounded(SK, static_cast<long>(ClassID), entity, row + kRowHeader + kClassHeader,
                            static_cast<long>(kRowMax - kRowHeader - kClassHeader), &dataLen) < 0) {
        dataLen = 0;
    }
    char* ch = row + kRowHeader;
    Put32(ch, SrcModuleID);
    Put32(ch + 4, DstModuleID);
    Put32(ch + 8, ClassID);
    Put32(ch + 12, KeyID);
    Put32(ch + 16, Action);
    Put16(ch + 20, SkeletonID);
    Put16(ch + 22, static_cast<unsigned long>(dataLen));
    PutRowHeader(row, RT_DUMPCLASS, static_cast<unsigned short>(kClassHeader + static_cast<std::size_t>(dataLen)));
    WriteRow(fp, kRowHeader + kClassHeader + static_cast<std::size_t>(dataLen));
    return 0;
}

int BTDumpText(FILE* fp, char* fmt, ...) {
    State& s = St();
    if (fp == nullptr || fmt == nullptr || !s.ok) return -1;
    va_list ap;
    va_start(ap, fmt);
    // The text is formatted in place, so no argument may point into the row buffer.
    const int n = std::vsnprintf(s.row + kRowHeader, kRowMax - kRowHeader, fmt, ap);
    va_end(ap);
    if (n < 0) return -1;
    // A longer text is cut to what the row holds, its terminator included.
    const std::size_t text = std::min(static_cast<std::size_t>(n), kRowMax - kRowHeader - 1);
    // The length includes the terminator: "abc" gives 4.
    PutRowHeader(s.row, RT_TEXT, static_cast<unsigned short>(text + 1));
    WriteRow(fp, kRowHeader + text + 1);
    return 0;
}

int BTDumpSync(FILE* fp) {
    State& s = St();
    if (fp == nullptr || !s.ok) return -1;
    // Nine bytes are the eight letters and their terminator.
    std::memcpy(s.row + kRowHeader, "SYNCCNYS", 9);
    PutRowHeader(s.row, RT_SYNC, 9);
    WriteRow(fp, kRowHeader + 9);
    return 0;
}

}  // extern "C"

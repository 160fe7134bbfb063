// The binary trace's readers: one row at a time, the dictionary section rebuilt into modules and
// dictionaries, class rows decoded back into entities, and a hexadecimal dump. A file comes from
// outside: every length, index, offset and size it holds is checked against what was built
// before it is used, and a class whose layout would take a decode outside its entity is never
// decoded.
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "BTInternal.h"
#include "DictCatalogue.h"
#include "SKCodec.h"

namespace qvbt {
namespace {

unsigned long Get32(const char* at) {
    uint32_t n;
    std::memcpy(&n, at, 4);
    return ntohl(n);
}

unsigned short Get16(const char* at) {
    uint16_t n;
    std::memcpy(&n, at, 2);
    return ntohs(n);
}

RowHeaderRec gRow;

void DecodeClassHeader(const char* at, DumpClassHeaderRec* ch) {
    ch->SrcModuleID = Get32(at);
    ch->DstModuleID = Get32(at + 4);
    ch->ClassID = Get32(at + 8);
    ch->KeyID = Get32(at + 12);
    ch->Action = Get32(at + 16);
    ch->SkeletonID = Get16(at + 20);
    ch->DataLen = Get16(at + 22);
}

// A class row whose stream form lies within the row.
bool ClassRowSound(const RowHeaderRec& rh, const DumpClassHeaderRec& ch) {
    return rh.Len >= kClassHeader && ch.DataLen <= rh.Len - kClassHeader;
}

// ---- Layout checks of loaded classes ----

// Whether n elements of `size` bytes fit in len bytes.
bool Within(unsigned long n, unsigned long size, unsigned long len) { return size == 0 || n <= len / size; }

bool IsLongWide(long t) {
    return t == TypeLONG || t == TypeULONG || t == TypeDATE || t == TypeTIME || t == TypeTDATE || t == TypeLTIME ||
           t == TypeLDATE || t == TypeMTIME || t == TypeDTIME;
}

// The layout check mirrors what the stream's decode writes: every field inside its class, every
// element inside its field, every nested class fitting its element and free of cycles. Results
// are remembered per class, so a dictionary is checked in one pass whatever its nesting.
class LayoutCheck {
public:
    explicit LayoutCheck(SkeletonPtr SK) : sk_(SK) {}

    bool Sound(ObjPtr o) {
        if (o == nullptr) return false;
        auto [it, fresh] = seen_.try_emplace(o, Visit::Open);
        if (!fresh) return it->second == Visit::Sound;  // an open class met again is a cycle
        const bool ok = Fields(o) && Keys(o);
        seen_[o] = ok ? Visit::Sound : Visit::Unsound;
        return ok;
    }

private:
    enum class Visit { Open, Sound, Unsound };

    bool Field(const FieldDesc& f) {
        const unsigned long n = f.NumElems;
        if (f.PType == TypeNONE) {
            ObjPtr sub = f.FieldType != nullptr ? BTGetObj(sk_, f.FieldType, 0) : nullptr;
            if (sub == nullptr || sub->Type == BagType) return true;  // not walked, or copied within Len
            if (sub->Type == EnumType) return Within(n, 4, f.Len);
            return n == 0 || (sub->ObjSize <= f.Len / n && Sound(sub));
        }
        if (f.PType == TypeINT || f.PType == TypeUINT) return Within(n, 4, f.Len);
        if (f.PType == TypeSHORT || f.PType == TypeUSHORT) return Within(n, 2, f.Len);
        if (IsLongWide(f.PType)) return Within(n, sizeof(long), f.Len);
        return true;  // raw copies and texts stay within Len
    }

    bool Fields(ObjPtr o) {
        if (o->NumFields > 0 && o->Field == nullptr) return false;
        for (unsigned long i = 0; i < o->NumFields; ++i) {
            const FieldDesc& f = o->Field[i];
            if (f.FieldName == nullptr || f.FieldType == nullptr) return false;
            if (f.Offset > o->ObjSize || f.Len > o->ObjSize - f.Offset || !Field(f)) return false;
        }
        return true;
    }

    bool Keys(ObjPtr o) {
        for (unsigned long k = 0; o->Keys != nullptr && k < o->NumKeys; ++k) {
            const KeyDesc& key = o->Keys[k];
            if (key.NumSegs > 0 && key.Segs == nullptr) return false;
            for (unsigned long g = 0; g < key.NumSegs; ++g) {
                const SegmentDesc& sg = key.Segs[g];
                if (sg.Offset > o->ObjSize || sg.Len > o->ObjSize - sg.Offset) return false;
            }
        }
        return true;
    }

    SkeletonPtr sk_;
    std::unordered_map<ObjPtr, Visit> seen_;
};

// ---- The loader's building steps ----

struct Loading {
    ObjPtr cls = nullptr;       // the current class (last GTR_CLASS row)
    unsigned short clsSk = 0;
    unsigned short clsKeys = 0; // the key count its row announced
    KeyPtr key = nullptr;       // the current key
    unsigned short keySk = 0;
};

// Appends one class position to a loaded dictionary: Obj grows, the class is built there.
ObjPtr AppendClass(SkeletonPtr SK, const GTR_CLASSRec& c) {
    void* grown = std::realloc(SK->Obj, (SK->NumObjs + 1) * sizeof(ObjPtr));
    if (grown == nullptr) return nullptr;
    SK->Obj = static_cast<ObjHandle>(grown);
    SK->Obj[SK->NumObjs] = nullptr;
    char name[sizeof c.ClassName];
    std::memcpy(name, c.ClassName, sizeof name);
    _SKBuildObj(SK, static_cast<int>(SK->NumObjs), static_cast<DerivedType>(c.DerivedType),
                static_cast<long>(static_cast<int32_t>(c.ClassID)), name, static_cast<int>(std::strlen(name) + 1),
                c.ClassSize, c.NumFields);
    ObjPtr o = SK->Obj[SK->NumObjs];
    SK->NumObjs++;  // the slot is counted even when the class could not be allocated
    return o;
}

SkeletonPtr NewLoadedSkeleton() {
    auto* SK = static_cast<SkeletonPtr>(std::calloc(1, sizeof(SkeletonDesc)));
    if (SK != nullptr) std::memcpy(&SK->Signature, "SK01", 4);
    return SK;
}

void SortTypeIds(SkeletonPtr SK) {
    if (SK->ST != nullptr || SK->NumObjs == 0) return;
    SK->ST = static_cast<STablePtr>(std::calloc(SK->NumObjs, sizeof(STableDesc)));
    if (SK->ST == nullptr) return;
    for (unsigned long i = 0; i < SK->NumObjs; ++i)
        SK->ST[i] = STableDesc{SK->Obj[i] != nullptr ? SK->Obj[i]->TypeID : 0, static_cast<long>(i)};
    std::qsort(SK->ST, SK->NumObjs, sizeof(STableDesc), OdrST);
}

const char* ClsName(const Loading& L) { return L.cls != nullptr && L.cls->ObjName != nullptr ? L.cls->ObjName : ""; }
long ClsId(const Loading& L) { return L.cls != nullptr ? L.cls->TypeID : 0; }

// -1 ends the load; 0 goes on.
int LoadClass(Loading& L, const GTR_CLASSRec& c) {
    State& s = St();
    if (c.DerivedType < NoType || c.DerivedType > BagType) {
        Debg("BTL - CLASS INTERNAL ERROR SKID=%d [%s] %d", static_cast<int>(c.SkeletonID), c.ClassName,
             static_cast<int>(c.ClassID));
        return -1;
    }
    SkeletonPtr SK = c.SkeletonID < s.skeletons.size() ? s.skeletons[c.SkeletonID] : nullptr;
    if (SK == nullptr) {
        SK = NewLoadedSkeleton();
        if (SK == nullptr) return 0;
        const int idx = AddSkeleton(SK, true);
        if (idx != c.SkeletonID) {
            Debg("BTL - INTERNAL ERROR %d %d", idx, static_cast<int>(c.SkeletonID));
            if (idx >= 0) {
                s.skeletons.pop_back();
                s.fromFile.pop_back();
            }
            _SKDestroySkeleton(SK);
            return -1;
        }
    } else if (!s.fromFile[c.SkeletonID]) {
        // The file may add to what it loaded, never to a dictionary of this process.
        Debg("BTL - INTERNAL ERROR %d %d", -1, static_cast<int>(c.SkeletonID));
        return -1;
    }
    if (SK->ST != nullptr) {  // a dictionary finished by an earlier load gets its table again
        std::free(SK->ST);
        SK->ST = nullptr;
    }
    L = Loading{};
    L.cls = AppendClass(SK, c);
    L.clsSk = c.SkeletonID;
    L.clsKeys = c.NumKeys;
    return 0;
}

int LoadField(Loading& L, const GTR_CLASS_FIELDRec& f) {
    State& s = St();
    SkeletonPtr SK = f.SkeletonID < s.skeletons.size() ? s.skeletons[f.SkeletonID] : nullptr;
    ObjPtr o = L.cls;
    const bool fits = SK != nullptr && o != nullptr && f.SkeletonID == L.clsSk && SK->NumObjs > 0 &&
                      SK->Obj[SK->NumObjs - 1] == o && static_cast<long>(static_cast<int32_t>(f.ClassID)) == o->TypeID;
    if (!fits || f.PrimitiveType >= TypeLAST || f.FieldIDX >= o->NumFields || (o->Field != nullptr && o->Field[f.FieldIDX].FieldName != nullptr)) {
        Debg("BTL - FIELD INTERNAL ERROR SKID=%d,%d [%s] %d", static_cast<int>(f.SkeletonID), static_cast<int>(L.clsSk),
             ClsName(L), static_cast<int>(ClsId(L)));
        return -1;
    }
    if (o->Field == nullptr) {
        o->Field = static_cast<FieldPtr>(std::calloc(o->NumFields, sizeof(FieldDesc)));
        if (o->Field == nullptr) return 0;
    }
    char name[sizeof f.FieldName], type[sizeof f.FieldType];
    std::memcpy(name, f.FieldName, sizeof name);
    std::memcpy(type, f.FieldType, sizeof type);
    _SKBuildField(SK, static_cast<int>(SK->NumObjs - 1), f.FieldIDX, f.Derived, name, type,
                  static_cast<PrimitiveType>(f.PrimitiveType), f.Offset, f.Len, f.NumElems);
    return 0;
}

int LoadKey(Loading& L, const GTR_CLASS_KEYRec& k) {
    ObjPtr o = L.cls;
    if (o == nullptr || k.SkeletonID != L.clsSk || static_cast<long>(static_cast<int32_t>(k.ClassID)) != o->TypeID ||
        k.KeyIDX >= L.clsKeys || (o->Keys != nullptr && o->Keys[k.KeyIDX].KeyName != nullptr)) {
        Debg("BTL - KEY INTERNAL ERROR SKID=%d,%d [%s] %d", static_cast<int>(k.SkeletonID), static_cast<int>(L.clsSk),
             ClsName(L), static_cast<int>(ClsId(L)));
        return -1;
    }
    if (o->Keys == nullptr) {
        o->Keys = static_cast<KeyPtr>(std::calloc(L.clsKeys, sizeof(KeyDesc)));
        if (o->Keys == nullptr) return 0;
        o->NumKeys = L.clsKeys;
    }
    char* name = strndup(k.KeyName, sizeof k.KeyName - 1);
    if (name == nullptr) return 0;
    KeyDesc& key = o->Keys[k.KeyIDX];
    key = KeyDesc{k.KeyID, name, k.KeySize, k.Type, k.NumSegs, nullptr, 0};
    L.key = &key;
    L.keySk = k.SkeletonID;
    return 0;
}

int LoadSegment(Loading& L, const GTR_CLASS_SEGSRec& g) {
    if (L.cls == nullptr || L.cls->Keys == nullptr || L.key == nullptr || g.SkeletonID != L.keySk ||
        g.SegsIDX >= L.key->NumSegs) {
        Debg("BTL - SEGS INTERNAL ERROR SKID=%d,%d [%s] %d", static_cast<int>(g.SkeletonID), static_cast<int>(L.clsSk),
             ClsName(L), static_cast<int>(ClsId(L)));
        return -1;
    }
    if (L.key->Segs == nullptr) {
        L.key->Segs = static_cast<SegmentPtr>(std::calloc(L.key->NumSegs, sizeof(SegmentDesc)));
        if (L.key->Segs == nullptr) return 0;
    }
    L.key->Segs[g.SegsIDX] = SegmentDesc{g.Type, g.Offset, g.Len};
    return 0;
}

// At the stop row: every loaded dictionary gets its sorted TypeID table, and every loaded class
// its layout check; a class that fails is kept but never decoded into.
int FinishLoad() {
    State& s = St();
    int result = 0;
    for (std::size_t i = 0; i < s.skeletons.size(); ++i) {
        if (!s.fromFile[i] || s.skeletons[i] == nullptr) continue;
        SkeletonPtr SK = s.skeletons[i];
        SortTypeIds(SK);
        LayoutCheck check(SK);
        for (unsigned long c = 0; c < SK->NumObjs; ++c) {
            ObjPtr o = SK->Obj[c];
            if (o == nullptr || s.unsafe.count(o) != 0 || check.Sound(o)) continue;
            s.unsafe.insert(o);
            Debg("BTL - CLASS LAYOUT ERROR SKID=%d [%s] %d", static_cast<int>(i), o->ObjName != nullptr ? o->ObjName : "",
                 static_cast<int>(o->TypeID));
            result = -1;
        }
    }
    return result;
}

}  // namespace
}  // namespace qvbt

using namespace qvbt;

extern "C" {

RowHeaderPtr ReadLine(FILE* fp, char* LineData) {
    State& s = St();
    if (fp == nullptr || !s.ok) return nullptr;
    if (std::fread(s.row, 1, kRowHeader, fp) != kRowHeader) return nullptr;
    gRow.TimeStamp = Get32(s.row);
    // A type no writer gives reads as undefined: the enumeration holds no other value.
    const uint32_t type = Get32(s.row + 4);
    gRow.Type = type <= RT_TEXT ? static_cast<RowTypeEnum>(type) : RT_UNDEFINED;
    gRow.SubType = Get16(s.row + 8);
    gRow.Len = Get16(s.row + 10);
    gRow.Flags = static_cast<unsigned char>(s.row[12]);
    if (LineData == nullptr || gRow.Len == 0 || gRow.Len > kRowMax) return &gRow;
    if (std::fread(LineData, 1, gRow.Len, fp) != gRow.Len) return nullptr;
    return &gRow;
}

int SeekStartHeader(FILE* fp) {
    if (fp == nullptr) return -1;
    const long back = std::ftell(fp);
    if (back >= 0 && std::fseek(fp, 0, SEEK_SET) == 0) {
        for (int n = 0; n < 100; ++n) {
            RowHeaderPtr rh = ReadLine(fp, St().row);
            if (rh == nullptr || rh->Len > kRowMax) break;
            if (rh->Type == RT_START_HEADER) return 0;
        }
    }
    if (back >= 0) std::fseek(fp, back, SEEK_SET);
    return -1;
}

int BTLoadSkeletons(FILE* fp) {
    BTInit();
    if (fp == nullptr || SeekStartHeader(fp) != 0) return -1;
    State& s = St();
    Loading L;
    for (;;) {
        RowHeaderPtr rh = ReadLine(fp, s.row);
        if (rh == nullptr || rh->Len > kRowMax) return -1;
        if (rh->Type == RT_STOP_HEADER) return FinishLoad();
        if (rh->Type != RT_DUMPCLASS) return -1;
        DumpClassHeaderRec ch;
        if (rh->Len < kClassHeader) return -1;
        DecodeClassHeader(s.row, &ch);
        if (!ClassRowSound(*rh, ch)) return -1;
        const long id = static_cast<long>(ch.ClassID);
        if (id < kGTraceFirst || id > kGTraceLast) continue;
        union {
            GTR_MODULE_DESCRec m;
            GTR_CLASSRec c;
            GTR_CLASS_FIELDRec f;
            GTR_CLASS_KEYRec k;
            GTR_CLASS_SEGSRec g;
        } rec;
        std::memset(&rec, 0, sizeof rec);
        long used = 0;
        if (BTStream2MsgBounded(s.gtrace, id, s.row + kClassHeader, ch.DataLen, &rec, &used) != 0) return -1;
        int r = 0;
        switch (id) {
            case GTR_MODULE_DESC_ID:
                rec.m.ModuleName[sizeof rec.m.ModuleName - 1] = 0;
                BTAddModule(rec.m.ModuleID, rec.m.ModuleName);
                Debg("BTL - ModuleID %04d ModuleName %s", static_cast<int>(rec.m.ModuleID), rec.m.ModuleName);
                continue;
            case GTR_CLASS_ID:
                if (rec.c.SkeletonID == 0) continue;
                rec.c.ClassName[sizeof rec.c.ClassName - 1] = 0;
                r = LoadClass(L, rec.c);
                break;
            case GTR_CLASS_FIELD_ID:
                if (rec.f.SkeletonID == 0) continue;
                rec.f.FieldName[sizeof rec.f.FieldName - 1] = 0;
                rec.f.FieldType[sizeof rec.f.FieldType - 1] = 0;
                r = LoadField(L, rec.f);
                break;
            case GTR_CLASS_KEY_ID:
                if (rec.k.SkeletonID == 0) continue;
                r = LoadKey(L, rec.k);
                break;
            default:
                if (rec.g.SkeletonID == 0) continue;
                r = LoadSegment(L, rec.g);
                break;
        }
        if (r != 0) return -1;
    }
}

int BTScanTrace(FILE* fp, unsigned long* Position, RowHeaderPtr RH, DumpClassHeaderPtr CHP, void* Data,
                long DataLen) {
    State& s = St();
    if (fp == nullptr || Position == nullptr) return -1;
    if (std::fseek(fp, static_cast<long>(*Position), SEEK_SET) != 0) return -1;
    RowHeaderPtr rh = ReadLine(fp, s.row);
    // A length no writer gives leaves the file position inside the row: the file is not a trace.
    if (rh == nullptr || rh->Len > kRowMax) return -1;
    if (RH != nullptr) *RH = *rh;
    if (rh->Type != RT_DUMPCLASS) {
        if (CHP != nullptr) *CHP = DumpClassHeaderRec{};
        if (Data != nullptr && DataLen >= 0 && rh->Len <= DataLen) std::memcpy(Data, s.row, rh->Len);
    } else if (CHP != nullptr) {
        if (rh->Len < kClassHeader) return -1;
        DecodeClassHeader(s.row, CHP);
        if (!ClassRowSound(*rh, *CHP)) return -1;
        if (Data != nullptr && DataLen >= 0 && CHP->DataLen <= DataLen) {
            if (CHP->DataLen == 0) {
                std::memset(Data, 0, static_cast<std::size_t>(DataLen));
            } else {
                const unsigned short streamLen = CHP->DataLen;
                SkeletonPtr SK = CHP->SkeletonID < s.skeletons.size() ? s.skeletons[CHP->SkeletonID] : nullptr;
                ObjPtr o = SK != nullptr ? BTGetObj(SK, nullptr, static_cast<long>(static_cast<int32_t>(CHP->ClassID)))
                                         : nullptr;
                // A class unknown, failed by the layout check or larger than the scan buffer is
                // skipped: the row is passed with no entity (DataLen 0).
                CHP->DataLen = 0;
                if (o != nullptr && s.unsafe.count(o) == 0 && o->ObjSize <= kRowMax) {
                    std::memset(s.scratch, 0, o->ObjSize);
                    long used = 0;
                    if (BTStream2MsgBounded(SK, o->TypeID, s.row + kClassHeader, streamLen, s.scratch, &used) == 0) {
                        CHP->DataLen = static_cast<unsigned short>(o->ObjSize);
                        if (static_cast<long>(o->ObjSize) <= DataLen) std::memcpy(Data, s.scratch, o->ObjSize);
                    }
                }
            }
        }
    }
    const long after = std::ftell(fp);
    if (after < 0) return -1;
    *Position = static_cast<unsigned long>(after);
    return 0;
}

char* BTHexDump(long Len, char* Buffer) {
    State& s = St();
    if (!s.ok) return nullptr;
    const long n = Buffer == nullptr || Len < 0 ? 0 : std::min(Len, 2048L);
    char* out = s.scratch;
    std::size_t at = 0;
    auto printable = [](unsigned char c) { return std::isalnum(c) ? static_cast<char>(c) : '.'; };
    for (long i = 0; i < n; ++i) {
        std::snprintf(out + at, 3, "%02X", static_cast<unsigned char>(Buffer[i]));
        at += 2;
        if ((i + 1) % 24 == 0) {
            std::memcpy(out + at, " - ", 3);
            at += 3;
            for (long j = i - 23; j <= i; ++j) out[at++] = printable(static_cast<unsigned char>(Buffer[j]));
            out[at++] = '\n';
        }
    }
    out[at] = 0;
    return out;
}

}  // extern "C"

// Key order: the per-type comparison table, key/key, key/record and record/record comparison,
// edge keys (the least and greatest key values) and key values built from argument lists.
#include <cfloat>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "SKInternal.h"
#include "SKField.h"

namespace {

constexpr unsigned long kDescending = 16;

using qvsk::Load;

// A segment may be narrower than the type it is compared as (a LONG segment over a two-byte
// field): its value is then read from its own bytes only, the rest taken as zero, and an edge
// value is cut to its bytes. A length of 0 means the whole type.
template <typename T>
T LoadWithin(const void* p, unsigned long len) {
    if (len == 0 || len >= sizeof(T)) return Load<T>(p);
    T v{};
    std::memcpy(&v, p, len);
    return v;
}

template <typename T>
void StoreWithin(void* p, unsigned long len, T v) {
    std::memcpy(p, &v, len == 0 || len >= sizeof(T) ? sizeof(T) : len);
}

template <typename T>
int CmpNum(void* uno, void* due, unsigned long len) {
    T a = LoadWithin<T>(uno, len), b = LoadWithin<T>(due, len);
    return a > b ? 1 : (a < b ? -1 : 0);
}

// Equal gives 0, greater 1, anything else -1: a NaN on either side orders below.
template <typename T>
int CmpReal(void* uno, void* due, unsigned long len) {
    T a = LoadWithin<T>(uno, len), b = LoadWithin<T>(due, len);
    if (a == b) return 0;
    return a > b ? 1 : -1;
}

int CmpBytes(void* uno, void* due, unsigned long len) {
    if (len == 0) return 0;
    int r = std::memcmp(uno, due, len);
    return r > 0 ? 1 : (r < 0 ? -1 : 0);
}

template <typename T, T Max, T Min>
void EdgNum(void* uno, unsigned long len, int max) {
    StoreWithin<T>(uno, len, max ? Max : Min);
}

void EdgFloat(void* uno, unsigned long len, int max) { StoreWithin<float>(uno, len, max ? FLT_MAX : -FLT_MAX); }
void EdgDouble(void* uno, unsigned long len, int max) { StoreWithin<double>(uno, len, max ? DBL_MAX : -DBL_MAX); }
void EdgBytes(void* uno, unsigned long len, int max) { std::memset(uno, max ? 0xFF : 0x00, len); }

constexpr SKCompareRec kText{CmpBytes, EdgBytes};
constexpr SKCompareRec kInt{CmpNum<int>, EdgNum<int, INT_MAX, INT_MIN>};
constexpr SKCompareRec kUInt{CmpNum<unsigned int>, EdgNum<unsigned int, UINT_MAX, 0>};
constexpr SKCompareRec kShort{CmpNum<short>, EdgNum<short, SHRT_MAX, SHRT_MIN>};
constexpr SKCompareRec kUShort{CmpNum<unsigned short>, EdgNum<unsigned short, USHRT_MAX, 0>};
constexpr SKCompareRec kLong{CmpNum<long>, EdgNum<long, LONG_MAX, LONG_MIN>};
constexpr SKCompareRec kULong{CmpNum<unsigned long>, EdgNum<unsigned long, ULONG_MAX, 0>};
constexpr SKCompareRec kLongLong{CmpNum<long long>, EdgNum<long long, LLONG_MAX, LLONG_MIN>};
constexpr SKCompareRec kULongLong{CmpNum<unsigned long long>, EdgNum<unsigned long long, ULLONG_MAX, 0>};
constexpr SKCompareRec kFloat{CmpReal<float>, EdgFloat};
constexpr SKCompareRec kDouble{CmpReal<double>, EdgDouble};
constexpr SKCompareRec kChar{CmpNum<signed char>, EdgNum<signed char, SCHAR_MAX, SCHAR_MIN>};
constexpr SKCompareRec kUChar{CmpNum<unsigned char>, EdgNum<unsigned char, UCHAR_MAX, 0>};

// Rows for a segment type word; an unknown type compares its bytes.
const SKCompareRec& RowOf(unsigned long segType) {
    unsigned long t = segType >> 16;
    return t < TypeLAST ? SKCompArray[t] : kText;
}

int Directed(int r, unsigned long segType) { return (segType & kDescending) ? -r : r; }

// The row's comparison, with the rows of the usual key types called directly so that they inline
// (the table stays the one place that says which type compares how).
inline int CompareWithRow(const SKCompareRec& row, void* a, void* b, unsigned long n) {
    const SKCompFunz f = row.cmpfun;
    if (f == CmpBytes) return CmpBytes(a, b, n);
    if (f == CmpNum<int>) return CmpNum<int>(a, b, n);
    if (f == CmpNum<long>) return CmpNum<long>(a, b, n);
    if (f == CmpNum<unsigned long>) return CmpNum<unsigned long>(a, b, n);
    if (f == CmpReal<double>) return CmpReal<double>(a, b, n);
    return f(a, b, n);
}

// Compares by key k: key-value operands advance by segment length, record operands sit at the
// segment's offset. len bounds the key-value part (a leading part of the key).
template <bool UnoIsKey, bool DueIsKey>
int CompareByKey(KeyPtr k, long len, const char* uno, const char* due) {
    unsigned long keyOff = 0;
    const unsigned long limit = static_cast<unsigned long>(len);
    for (unsigned long i = 0; i < k->NumSegs && keyOff < limit; ++i) {
        const SegmentDesc& s = k->Segs[i];
        unsigned long n = s.Len;
        if (keyOff + n > limit) n = limit - keyOff;
        const char* a = UnoIsKey ? uno + keyOff : uno + s.Offset;
        const char* b = DueIsKey ? due + keyOff : due + s.Offset;
        // Text is compared as far as the length reaches; any other value whole, within its segment.
        const SKCompareRec& row = RowOf(s.Type);
        int r = CompareWithRow(row, const_cast<char*>(a), const_cast<char*>(b), row.cmpfun == CmpBytes ? n : s.Len);
        if (r != 0) return Directed(r, s.Type);
        keyOff += s.Len;
    }
    return 0;
}

// The process-wide key buffers of the builders, grown to the key's size on demand.
struct KeyBuffer {
    char* data = nullptr;
    size_t size = 0;
    char* Reserve(size_t n) {
        if (n > size || data == nullptr) {
            size_t want = n > 0 ? n : 1;
            void* p = std::realloc(data, want);
            if (p == nullptr) return nullptr;
            data = static_cast<char*>(p);
            size = want;
        }
        return data;
    }
};

KeyBuffer g_vaListBuffer;
KeyBuffer g_argBuffer;
unsigned long g_argOffset = 0;

// Stores a value of at most the segment's length, so a short segment never spills into the next.
template <typename T>
void PutValue(char* at, unsigned long segLen, T v) {
    std::memcpy(at, &v, sizeof v < segLen ? sizeof v : segLen);
}

// Takes the value of one segment from the argument list and stores it at `at`; returns the
// number of text or byte characters copied (0 for other types).
unsigned long TakeSegment(const SegmentDesc& s, char* at, va_list* args) {
    switch (static_cast<PrimitiveType>(s.Type >> 16)) {
        case TypeINT:
        case TypeUINT: PutValue(at, s.Len, va_arg(*args, int)); return 0;
        case TypeSHORT:
        case TypeUSHORT: PutValue(at, s.Len, static_cast<short>(va_arg(*args, int))); return 0;
        case TypeBOOLEAN: PutValue(at, s.Len, static_cast<char>(va_arg(*args, int))); return 0;
        case TypeLONG:
        case TypeULONG:
        case TypeDATE:
        case TypeTIME:
        case TypeTDATE:
        case TypeLTIME:
        case TypeLDATE:
        case TypeLONG_LONG:
        case TypeULONG_LONG: PutValue(at, s.Len, va_arg(*args, long)); return 0;
        case TypeFLOAT: PutValue(at, s.Len, static_cast<float>(va_arg(*args, double))); return 0;
        case TypeDOUBLE: PutValue(at, s.Len, va_arg(*args, double)); return 0;
        case TypeBYTE:
        case TypeCHAR:
        case TypeUCHAR: {
            const char* p = va_arg(*args, const char*);
            int n = va_arg(*args, int);
            unsigned long c = n > 0 ? static_cast<unsigned long>(n) : 0;
            if (c > s.Len) c = s.Len;
            if (p == nullptr) return 0;
            std::memcpy(at, p, c);
            return c;
        }
        case TypeSTRING: {
            const char* p = va_arg(*args, const char*);
            if (p == nullptr) return 0;
            unsigned long c = strnlen(p, s.Len);
            std::memcpy(at, p, c);
            return c;
        }
        default:
            return 0;
    }
}

}  // namespace

extern "C" {

const SKCompareRec SKCompArray[TypeLAST] = {
    kText,       // TypeNONE: a segment over an enumeration or structure field
    kInt,        // TypeINT
    kUInt,       // TypeUINT
    kShort,      // TypeSHORT
    kUShort,     // TypeUSHORT
    kLong,       // TypeLONG
    kULong,      // TypeULONG
    kFloat,      // TypeFLOAT
    kDouble,     // TypeDOUBLE
    kUChar,      // TypeBYTE
    kChar,       // TypeCHAR
    kUChar,      // TypeUCHAR
    kText,       // TypeSTRING
    kULong,      // TypeDATE
    kULong,      // TypeTIME
    kULong,      // TypeTDATE
    kULong,      // TypeLTIME
    kULong,      // TypeLDATE
    kUChar,      // TypeBOOLEAN
    kULong,      // TypeMTIME
    kULong,      // TypeDTIME
    kText,       // TypePOINTER: no value order, compared and bounded byte-wise
    kText,       // TypeDECNUM: likewise
    kLongLong,   // TypeLONG_LONG
    kULongLong,  // TypeULONG_LONG
};
QV_EXPORTED_NAME(const SKCompareRec, SKCompArray, [TypeLAST]);

int SKCmpKeyKey(KeyPtr k, long len, void* uno, void* due) {
    if (k == nullptr || uno == nullptr || due == nullptr || len <= 0) return 0;
    return CompareByKey<true, true>(k, len, static_cast<char*>(uno), static_cast<char*>(due));
}

int SKCmpKeyRec(ObjPtr Obj, KeyPtr k, void* key, void* rec) {
    if (Obj == nullptr || k == nullptr || key == nullptr || rec == nullptr) return 0;
    return CompareByKey<true, false>(k, LONG_MAX, static_cast<char*>(key), static_cast<char*>(rec));
}

int SKCmpRecRec(ObjPtr Obj, KeyPtr k, void* uno, void* due) {
    if (Obj == nullptr || k == nullptr || uno == nullptr || due == nullptr) return 0;
    return CompareByKey<false, false>(k, LONG_MAX, static_cast<char*>(uno), static_cast<char*>(due));
}

int SKMakeEdgeKey(KeyPtr k, void* key, int max) {
    if (k == nullptr || key == nullptr) return 1;
    char* p = static_cast<char*>(key);
    for (unsigned long i = 0; i < k->NumSegs; ++i) {
        const SegmentDesc& s = k->Segs[i];
        bool top = (s.Type & kDescending) ? max == 0 : max != 0;
        RowOf(s.Type).edgfun(p, s.Len, top ? 1 : 0);
        p += s.Len;
    }
    return 0;
}

char* SKVaList2Key(KeyPtr k, char* key, int numseg, int* reallen, va_list args) {
    if (k == nullptr) return nullptr;
    if (key == nullptr && (key = g_vaListBuffer.Reserve(k->KeySize)) == nullptr) return nullptr;
    std::memset(key, 0, k->KeySize);
    unsigned long count = numseg < 0 || static_cast<unsigned long>(numseg) > k->NumSegs
                              ? k->NumSegs
                              : static_cast<unsigned long>(numseg);
    va_list ap;
    va_copy(ap, args);
    unsigned long off = 0, start = 0, copied = 0;
    for (unsigned long i = 0; i < count; ++i) {
        start = off;
        copied = TakeSegment(k->Segs[i], key + off, &ap);
        off += k->Segs[i].Len;
    }
    va_end(ap);
    if (reallen != nullptr) *reallen = static_cast<int>(copied > 0 ? start + copied : off);
    return key;
}

char* SKArg2Key(KeyPtr k, char* key, int segidx, int* reallen, ...) {
    if (k == nullptr || segidx < 0 || static_cast<unsigned long>(segidx) >= k->NumSegs) return nullptr;
    if (key == nullptr && (key = g_argBuffer.Reserve(k->KeySize)) == nullptr) return nullptr;
    if (segidx == 0) g_argOffset = 0;
    const SegmentDesc& s = k->Segs[segidx];
    // The place comes from the previous call; a segment that would end past the key is refused.
    if (g_argOffset > k->KeySize || s.Len > k->KeySize - g_argOffset) return nullptr;
    unsigned long start = g_argOffset;
    std::memset(key + start, 0, s.Len);
    va_list ap;
    va_start(ap, reallen);
    unsigned long copied = TakeSegment(s, key + start, &ap);
    va_end(ap);
    g_argOffset += s.Len;
    if (reallen != nullptr) *reallen = static_cast<int>(copied > 0 ? start + copied : g_argOffset);
    return key;
}

}  // extern "C"

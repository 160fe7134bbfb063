// One data row into the record: the columns (fixed-width or separated) through their value maps
// and type conversions, then the fixed fields, the rules and the joins. Every write and read of a
// field stays within the bytes the configuration check gave it.
#include <strings.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include "QVImportInternal.h"

namespace {

// Fills one zeroed record from one line of data. QVImportRow picks the fixed-width or the
// separated reader, which passes each column's text through its value map and converts it to the
// type of the class field. Constants, rules and joins follow in that order, so rules can test
// columns and constants, and joins see what the rules left. Reads and writes go through Place,
// which checks the offset and room set by the configuration check. A field without a place is
// skipped quietly, while a number that does not fit makes the row corrupted.
constexpr double kPow10[QVIMPORT_NDEC_MAX + 1] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8, 1e9,
                                                  1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18};

enum class Kind { Int32, UInt32, Int16, UInt16, Int64, UInt64, Float, Double, Text, Boolean, Ignored };

Kind KindOf(long type) {
    switch (type) {
        case TypeNONE:
        case TypeINT: return Kind::Int32;
        case TypeUINT: return Kind::UInt32;
        case TypeSHORT: return Kind::Int16;
        case TypeUSHORT: return Kind::UInt16;
        case TypeLONG: return Kind::Int64;
        case TypeULONG:
        case TypeDATE:
        case TypeTIME:
        case TypeLTIME:
        case TypeLDATE:
        case TypeMTIME:
        case TypeDTIME: return Kind::UInt64;
        case TypeFLOAT: return Kind::Float;
        case TypeDOUBLE: return Kind::Double;
        case TypeBYTE:
        case TypeCHAR:
        case TypeUCHAR:
        case TypeSTRING: return Kind::Text;
        case TypeBOOLEAN: return Kind::Boolean;
        // Other types are neither written nor read, and a column of such a type does not fail the
        // row.
        default: return Kind::Ignored;
    }
}

// Bytes a value of the kind takes in the record (the date and time types have long's width).
size_t WidthOf(Kind k) {
    switch (k) {
        case Kind::Int32:
        case Kind::UInt32:
        case Kind::Float: return 4;
        case Kind::Int16:
        case Kind::UInt16: return 2;
        case Kind::Int64:
        case Kind::UInt64: return sizeof(long);
        case Kind::Double: return 8;
        case Kind::Boolean: return 1;
        // Text has no fixed width; callers ask Place for 1 byte instead, the least that holds a
        // terminator.
        default: return 0;
    }
}

// Where the field's value lies, or null when the field is not in the record or the value would
// not fit the bytes it was given.
char* Place(void* record, const FileImportFieldDesc* f, size_t width) {
    if (record == nullptr || !f->fieldfound || f->offset < 0 || f->fieldlen <= 0 ||
        static_cast<size_t>(f->fieldlen) < width)
        return nullptr;
    return static_cast<char*>(record) + f->offset;
}

// Copying bytes avoids reading through a cast pointer, which would need an aligned offset and an
// object of that type in the record.
template <typename T>
T Load(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <typename T>
void Store(char* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

// Stores an integer of the kind at p; false when it is outside the kind's range.
bool StoreInteger(char* p, Kind k, int64_t v, uint64_t u) {
    switch (k) {
        case Kind::Int32:
            if (v < INT32_MIN || v > INT32_MAX) return false;
            Store<int32_t>(p, static_cast<int32_t>(v));
            return true;
        case Kind::UInt32:
            if (v < 0 || v > static_cast<int64_t>(UINT32_MAX)) return false;
            Store<uint32_t>(p, static_cast<uint32_t>(v));
            return true;
        case Kind::Int16:
            if (v < INT16_MIN || v > INT16_MAX) return false;
            Store<int16_t>(p, static_cast<int16_t>(v));
            return true;
        case Kind::UInt16:
            if (v < 0 || v > UINT16_MAX) return false;
            Store<uint16_t>(p, static_cast<uint16_t>(v));
            return true;
        case Kind::Int64: Store<long>(p, static_cast<long>(v)); return true;
        case Kind::UInt64: Store<unsigned long>(p, static_cast<unsigned long>(u)); return true;
        case Kind::Boolean: Store<unsigned char>(p, static_cast<unsigned char>(v)); return true;
        default: return true;
    }
}

// The text without its trailing blanks, at most room - 1 characters, with its terminator.
void StoreText(char* p, size_t room, const char* text) {
    size_t n = std::strlen(text);
    while (n > 0 && text[n - 1] == ' ') --n;
    if (n > room - 1) n = room - 1;
    std::memcpy(p, text, n);
    p[n] = '\0';
}

// A float value is out of range when it is finite as text but not as the field's type.
bool StoreFloating(char* p, Kind k, double d) {
    if (k == Kind::Float) {
        const float f = static_cast<float>(d);
        if (std::isinf(f) && !std::isinf(d)) return false;
        Store<float>(p, f);
    } else {
        Store<double>(p, d);
    }
    return true;
}

// The text's floating-point number; false when it overflows a double.
bool ReadDouble(const char* text, double* d) {
    // strtod sets errno on failure but does not clear it, so an old ERANGE would otherwise count.
    // It may also report ERANGE for a number too close to zero, which the isinf test lets pass.
    errno = 0;
    *d = std::strtod(text, nullptr);
    return !(errno == ERANGE && std::isinf(*d));
}

// The numbers follow kArrays in QVImportConfig.cc. The range test also turns the idx -1 of an
// unknown join name into null.
FileImportFieldDescPtr FieldAt(FileImportDesc* fd, long vector, long idx) {
    FileImportFieldDescPtr array = nullptr;
    long count = 0;
    switch (vector) {
        case 0: array = fd->fields, count = fd->fieldsnelem; break;
        case 1: array = fd->dependfields, count = fd->dependfieldsnelem; break;
        case 2: array = fd->fixedfields, count = fd->fixedfieldsnelem; break;
        case 3: array = fd->joinfields, count = fd->joinfieldsnelem; break;
        default: break;
    }
    return idx >= 0 && idx < count ? &array[idx] : nullptr;
}

// Selects what SetFieldValueToStruct does with the text: use it as it is, translate it through the
// column's map, or replace it with the field's constant.
enum ValueMap { kNoMap = 0, kColumnMap = 1, kFixedMap = 2 };

}  // namespace

extern "C" {

size_t CleanFileRow(char* line) {
    size_t n = std::strlen(line);
    if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
    return n;
}

int IsCorrectRecordType(FileImportDesc* fd, char* text) {
    return fd->recordtype == nullptr || std::strcmp(fd->recordtype, text) == 0;
}

// The first entry that matches without regard to case wins, and text with no entry is returned
// unchanged. The result belongs to the field or to the caller's text, so it must not be freed.
char* GetDomainValue(FileImportFieldDescPtr field, char* text, int isfixed) {
    if (isfixed) return field->ndomainelem > 0 ? field->domain[0].svalue : nullptr;
    for (long i = 0; i < field->ndomainelem; i++)
        if (strcasecmp(field->domain[i].svalue, text) == 0) return field->domain[i].value;
    return text;
}

int SetFieldValueToStruct(void* record, FileImportDesc*, FileImportFieldDescPtr field, char* text, long ndec,
                          int usedomain) {
    if (usedomain != kNoMap) text = GetDomainValue(field, text, usedomain == kFixedMap);
    // Null comes from a map entry without a stored part or a fixed field without a constant; the
    // record keeps what it had.
    if (text == nullptr) return 0;
    const Kind k = KindOf(field->FType);
    if (k == Kind::Ignored) return 0;
    char* p = Place(record, field, k == Kind::Text ? 1 : WidthOf(k));
    if (p == nullptr) return 0;
    switch (k) {
        case Kind::Text: StoreText(p, static_cast<size_t>(field->fieldlen), text); return 0;
        case Kind::Float:
        case Kind::Double: {
            // Implied decimals apply to floating-point fields only: with ndec 2 the text "12345"
            // becomes 12345 / 100 = 123.45. An integer field ignores ndec.
            const long n = ndec >= 0 && ndec <= QVIMPORT_NDEC_MAX ? ndec : 0;
            double d;
            return ReadDouble(text, &d) && StoreFloating(p, k, d / kPow10[n]) ? 0 : 1;
        }
        case Kind::UInt64: {
            uint64_t u;
            return qvimport::ReadUInt64(text, &u) && StoreInteger(p, k, 0, u) ? 0 : 1;
        }
        default: {
            // A boolean takes the number's low eight bits; other integers must fit their field.
            int64_t v;
            return qvimport::ReadInt64(text, &v) && StoreInteger(p, k, v, 0) ? 0 : 1;
        }
    }
}

int AddFieldValueToStruct(void* record, FileImportDesc* fd, long column, char* text) {
    FileImportFieldDescPtr col = &fd->fields[column];
    if (col->fieldname == nullptr || col->fieldname[0] == '*') return 0;
    if (SetFieldValueToStruct(record, fd, col, text, col->ndec, kColumnMap) != 0) return 1;
    // Dependents get the column's original text, not its mapped value, and translate it through
    // their own map. They use the column's decimals, since their own ndec is set to 0.
    for (long i = 0; i < col->dependelem; i++) {
        FileImportFieldDescPtr dep = FieldAt(fd, 1, col->dependidx[i]);
        if (dep != nullptr && SetFieldValueToStruct(record, fd, dep, text, col->ndec, kColumnMap) != 0) return 1;
    }
    return 0;
}

ReadRowResult ReadFixedRow(void* record, FileImportDesc* fd, char* line) {
    char column[QVIMPORT_LINE_BUF];
    const size_t length = std::strlen(line);
    size_t at = 0;
    for (long i = 0; i < fd->fieldsnelem; i++) {
        const size_t size = static_cast<size_t>(fd->fields[i].size);
        // at never exceeds length, so the subtraction cannot wrap. With widths 3 and 5 and a line
        // of 7 characters, the second column finds 4 left and the row is corrupted. Characters
        // after the last column are ignored.
        if (length - at < size) return ReadRowCorrupted;
        std::memcpy(column, line + at, size);
        column[size] = '\0';
        at += size;
        qvimport::Trace(TFEInfo, 0, "field=[%ld] s=[%s]", i, column);
        // Tested before the first column is stored. The comparison is exact, so padding blanks
        // within the column's width count.
        if (i == 0 && !IsCorrectRecordType(fd, column)) return ReadRowWrongType;
        if (AddFieldValueToStruct(record, fd, i, column) != 0) return ReadRowCorrupted;
    }
    return ReadRowOk;
}

ReadRowResult ReadSeparatedRow(void* record, FileImportDesc* fd, char* line) {
    long n = 0;
    bool corrupted = false, wrongType = false;
    // The line is cut up in place and cannot be split again afterwards. Stopping early is not
    // always an error, so the two flags carry the reason and the result of ForEachElement is not
    // used.
    qvimport::ForEachElement(line, fd->sep, [&](char* value) {
        if (n >= fd->fieldsnelem) return false;  // values beyond the columns are ignored
        if (n == 0 && !IsCorrectRecordType(fd, value)) {
            wrongType = true;
            return false;
        }
        if (AddFieldValueToStruct(record, fd, n, value) != 0) {
            corrupted = true;
            return false;
        }
        ++n;
        return true;
    });
    if (wrongType) return ReadRowWrongType;
    // A row may lack its last value only.
    if (corrupted || n < fd->fieldsnelem - 1) return ReadRowCorrupted;
    return ReadRowOk;
}

int SetFixedFieldValue(void* record, FileImportDesc* fd) {
    for (long i = 0; i < fd->fixedfieldsnelem; i++)
        if (SetFieldValueToStruct(record, fd, &fd->fixedfields[i], nullptr, 0, kFixedMap) != 0) return 1;
    return 0;
}

// out must hold at least 256 bytes, the limit used for the copies below. A field without a place
// gives an empty text. Floating-point values get six decimals, so 123.45 reads as "123.450000",
// which is the text rules and joins see.
char* GetValueField(void* record, FileImportFieldDescPtr field, char* out) {
    out[0] = '\0';
    const Kind k = KindOf(field->FType);
    const char* p = Place(record, field, k == Kind::Text ? 1 : WidthOf(k));
    if (p == nullptr) return out;
    constexpr size_t kOut = 256;
    switch (k) {
        case Kind::Int32: std::snprintf(out, kOut, "%d", Load<int32_t>(p)); break;
        case Kind::UInt32: std::snprintf(out, kOut, "%u", Load<uint32_t>(p)); break;
        case Kind::Int16: std::snprintf(out, kOut, "%d", Load<int16_t>(p)); break;
        case Kind::UInt16: std::snprintf(out, kOut, "%d", Load<uint16_t>(p)); break;
        case Kind::Int64: std::snprintf(out, kOut, "%ld", Load<long>(p)); break;
        case Kind::UInt64: std::snprintf(out, kOut, "%lu", Load<unsigned long>(p)); break;
        case Kind::Float: std::snprintf(out, kOut, "%f", static_cast<double>(Load<float>(p))); break;
        case Kind::Double: std::snprintf(out, kOut, "%f", Load<double>(p)); break;
        case Kind::Text: {
            // The search for the terminator is bounded by the field's room, since a field filled
            // to its end may have none.
            const size_t room = std::min(static_cast<size_t>(field->fieldlen), kOut - 1);
            const void* end = std::memchr(p, '\0', room);
            const size_t n = end != nullptr ? static_cast<size_t>(static_cast<const char*>(end) - p) : room;
            std::memcpy(out, p, n);
            out[n] = '\0';
            break;
        }
        case Kind::Boolean:
            out[0] = *p;
            out[1] = '\0';
            break;
        default: break;
    }
    return out;
}

// Returns either the literal, which stays owned by the formula, or out, so callers must use the
// returned pointer and not out itself.
char* GetJoinFieldValue(void* record, FileImportDesc* fd, FieldFormulaPtr element, char* out) {
    // A literal is its own text, whatever its length.
    if (element->value != nullptr) return element->value;
    out[0] = '\0';
    FileImportFieldDescPtr f = FieldAt(fd, element->idxvector, element->idx);
    return f != nullptr ? GetValueField(record, f, out) : out;
}

int SetRuleFieldValue(void* record, FileImportDesc* fd, FileImportFieldDescPtr rule) {
    char current[256];
    for (long i = 0; i < rule->formulaelem; i++) {
        FieldFormulaPtr condition = &rule->formula[i];
        FileImportFieldDescPtr f = FieldAt(fd, condition->idxvector, condition->idx);
        const char* text = f != nullptr ? GetValueField(record, f, current) : "";
        const char* prefix = condition->value != nullptr ? condition->value : "";
        // A condition matches by prefix without regard to case: "1" accepts 1 and also 10 or 15,
        // and an empty condition accepts anything. The first mismatch leaves the field untouched
        // and is not an error.
        if (strncasecmp(text, prefix, std::strlen(prefix)) != 0) return 0;
    }
    return SetFieldValueToStruct(record, fd, rule, rule->Rulevalue, 0, kNoMap);
}

// Rules run in file order on the same record, so when two rules for one field both match, the
// later one decides.
int SetRuleFieldsValue(void* record, FileImportDesc* fd) {
    for (long i = 0; i < fd->rulefieldsnelem; i++)
        if (SetRuleFieldValue(record, fd, &fd->rulefields[i]) != 0) return 1;
    return 0;
}

// Appends to text and adds to numbers. The value already in the field is the starting point, so a
// column, constant or rule that wrote the same field contributes to the result.
int SetJoinFieldValueToStruct(void* record, FileImportFieldDescPtr field, char* text) {
    const Kind k = KindOf(field->FType);
    if (k == Kind::Ignored) return 0;
    char* p = Place(record, field, k == Kind::Text ? 1 : WidthOf(k));
    if (p == nullptr) return 0;
    switch (k) {
        case Kind::Text: {
            const size_t room = static_cast<size_t>(field->fieldlen);
            const void* end = std::memchr(p, '\0', room);
            // Without a terminator the field counts as full and nothing is added. With room 8,
            // "AB" in place and "CDEFGHI" to append, at is 2 and n is cut from 7 to 5, giving
            // "ABCDEFG".
            size_t at = end != nullptr ? static_cast<size_t>(static_cast<const char*>(end) - p) : room - 1;
            size_t n = std::strlen(text);
            if (n > room - 1 - at) n = room - 1 - at;
            std::memcpy(p + at, text, n);
            p[at + n] = '\0';
            return 0;
        }
        case Kind::Float:
        case Kind::Double: {
            double add;
            if (!ReadDouble(text, &add)) return 1;
            const double current = k == Kind::Float ? static_cast<double>(Load<float>(p)) : Load<double>(p);
            return StoreFloating(p, k, current + add) ? 0 : 1;
        }
        case Kind::Boolean: {
            int64_t v;
            if (!qvimport::ReadInt64(text, &v)) return 1;
            // The sum wraps at eight bits: 200 plus 100 is stored as 44.
            Store<unsigned char>(p, static_cast<unsigned char>(Load<unsigned char>(p) + static_cast<uint64_t>(v)));
            return 0;
        }
        case Kind::UInt64: {
            uint64_t add, sum;
            if (!qvimport::ReadUInt64(text, &add) || __builtin_add_overflow(Load<unsigned long>(p), add, &sum))
                return 1;
            return StoreInteger(p, k, 0, sum) ? 0 : 1;
        }
        default: {
            // The sum is formed in 64 bits and then checked against the field's type. Since each
            // element is stored at once, partial sums must fit as well: in a 16-bit field 32000,
            // 1000 and -2000 fail at 33000, although the total would be 31000. Text such as
            // "2.900000" adds 2, because reading stops at the point.
            int64_t add, current = 0, sum;
            switch (k) {
                case Kind::Int32: current = Load<int32_t>(p); break;
                case Kind::UInt32: current = Load<uint32_t>(p); break;
                case Kind::Int16: current = Load<int16_t>(p); break;
                case Kind::UInt16: current = Load<uint16_t>(p); break;
                default: current = Load<long>(p); break;
            }
            if (!qvimport::ReadInt64(text, &add) || __builtin_add_overflow(current, add, &sum)) return 1;
            return StoreInteger(p, k, sum, 0) ? 0 : 1;
        }
    }
}

int SetJoinFieldValue(void* record, FileImportDesc* fd, FileImportFieldDescPtr join) {
    char text[256];
    for (long i = 0; i < join->formulaelem; i++) {
        if (SetJoinFieldValueToStruct(record, join, GetJoinFieldValue(record, fd, &join->formula[i], text)) != 0)
            return 1;
    }
    return 0;
}

// Joins run in list order, so one may use the result of an earlier join but sees a later one
// before it is built.
int SetJoinFieldsValue(void* record, FileImportDesc* fd) {
    for (long i = 0; i < fd->joinfieldsnelem; i++)
        if (SetJoinFieldValue(record, fd, &fd->joinfields[i]) != 0) return 1;
    return 0;
}

// Needs Entity and Obj to be set, with Entity at least ObjSize bytes long, and a line whose
// newline is already gone. When the result is not ReadRowOk the record may be partly filled.
ReadRowResult QVImportRow(FileImportDesc* fd, char* line) {
    // Clearing keeps the previous row's values out of columns that are missing or skipped, and
    // gives joins an empty text or 0 to start from.
    std::memset(fd->Entity, 0, fd->Obj->ObjSize);
    const ReadRowResult r = fd->isFixed ? ReadFixedRow(fd->Entity, fd, line) : ReadSeparatedRow(fd->Entity, fd, line);
    if (r != ReadRowOk) return r;
    // A value that does not fit its field spoils the row as a bad column does.
    if (SetFixedFieldValue(fd->Entity, fd) != 0 || SetRuleFieldsValue(fd->Entity, fd) != 0 ||
        SetJoinFieldsValue(fd->Entity, fd) != 0)
        return ReadRowCorrupted;
    return ReadRowOk;
}

}  // extern "C"

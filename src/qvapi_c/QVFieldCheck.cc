// The check that the gateway's encoder makes of each enumeration, floating-point and packed
// date and time value before it goes on the wire: values the server could only misread stop the
// send. Stateless and allocation-free: it runs for every checked field of every encoded entity,
// on whichever thread encodes.
#include <cstdint>
#include <cstring>

#include "QVManagers.h"
#include "QVTransaction.h"

namespace {

constexpr int kBadDouble = 72754407;
constexpr int kBadFloat = 72754408;
constexpr int kBadLDate = 72754409;
constexpr int kBadLTime = 72754410;
constexpr int kBadMTime = 72754411;
constexpr int kBadEnum = 72754412;
static_assert(kBadDouble == kFieldCheckFirstCode && kBadEnum == kFieldCheckLastCode);

constexpr int32_t kEnumEndMarkerValue = -9999;

template <typename T>
T Read(const void* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The packed date and time types are as wide as an unsigned long.
unsigned long ReadPacked(const void* p) { return Read<unsigned long>(p); }

// Hours, minutes and seconds of a packed time whose seconds are multiplied by unit.
bool BadTime(unsigned long v, unsigned long unit) {
    const auto hours = static_cast<int32_t>(v / (unit * 10000));
    const auto minutes = static_cast<int32_t>((v / (unit * 100)) % 100);
    const auto seconds = static_cast<int32_t>((v / unit) % 100);
    return hours > 23 || minutes > 59 || seconds > 59;
}

int Check(PrimitiveType type, const void* value) {
    switch (type) {
    case TypeNONE: {
        const auto v = Read<int32_t>(value);
        return (v >= -1 && v <= 1000) || v == kEnumEndMarkerValue ? 0 : kBadEnum;
    }
    case TypeFLOAT: return Read<float>(value) > 4294967296.0f ? kBadFloat : 0;
    case TypeDOUBLE: return Read<double>(value) > 4294967295.0 ? kBadDouble : 0;
    case TypeLDATE: {
        const unsigned long v = ReadPacked(value);
        const auto year = static_cast<int32_t>(v / 10000);
        const auto month = static_cast<int32_t>((v / 100) % 100);
        const auto day = static_cast<int32_t>(v % 100);
        return year > 9999 || month > 12 || day > 31 ? kBadLDate : 0;
    }
    case TypeLTIME: return BadTime(ReadPacked(value), 100) ? kBadLTime : 0;
    case TypeMTIME: return BadTime(ReadPacked(value), 1000) ? kBadMTime : 0;
    default: return 0;
    }
}

}  // namespace

int Field2NetCheckValue(long ObjTypeID, DerivedType, char* ObjName, char* FieldType, PrimitiveType FieldPType,
                        char* FieldName, void* fieldValue) {
    if (OP_NoVal.load(std::memory_order_relaxed) != 0 || fieldValue == nullptr) return 0;
    const int rc = Check(FieldPType, fieldValue);
    if (rc != 0)
        QVTrace(QVSource_API, QVLevel_Error,
                "Malformed Transaction Object [classid:%d, classname:%s, fieldname:%s, fieldtype:%s]",
                static_cast<int>(ObjTypeID), QVTraceText(ObjName), QVTraceText(FieldName), QVTraceText(FieldType));
    return rc;
}

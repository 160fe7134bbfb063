// Utilities that need the class dictionary, so they stand above the plain utility library.
#include "QVSkUtil.h"

#include <cstdlib>

#include "QVUtil.h"
#include "SKTime.h"

namespace {
// Returned as a plain char pointer to every caller whose lookup fails, so it must be neither freed
// nor modified.
char kUnknown[] = "Entity unknown";
constexpr unsigned long kSizeBuckets = 33013;
// Twelve characters and the terminator; the caller's buffer must hold them all.
constexpr int kMTimeText = 13;  // "HH:MM:SS:mmm"
constexpr int kLTimeText = 12;  // "HH:MM:SS:cc"
}  // namespace

extern "C" {

char* QVsk_get_obj_name(SkeletonPtr pSK, long EntityID) {
    ObjPtr cls = pSK != nullptr ? SKFindObj(pSK, nullptr, EntityID) : nullptr;
    return cls != nullptr && cls->ObjName != nullptr ? cls->ObjName : kUnknown;
}

// The table is created on first use and stays with the caller through sizeHash. Its key is the
// identifier alone, so one table must serve only one dictionary. An unknown class gives -1 and is
// not remembered, so a later call searches again.
long QVgetEntitySize(unsigned long entityID, SkeletonPtr SK, DTHashPtr* sizeHash) {
    if (sizeHash == nullptr) return -1;
    if (*sizeHash == nullptr) {
        *sizeHash = DTHashCreateEx(kSizeBuckets, 1, 1, sizeof(unsigned long));
        if (*sizeHash == nullptr) return -1;
    }
    unsigned long key = entityID;
    if (auto* known = static_cast<QVEntitySizeRec*>(DTHashFind(*sizeHash, reinterpret_cast<char*>(&key))))
        return known->Size;
    ObjPtr cls = SK != nullptr ? SKFindObj(SK, nullptr, static_cast<long>(entityID)) : nullptr;
    if (cls == nullptr) return -1;
    const long size = static_cast<long>(cls->ObjSize);
    // Remembering is an optimisation: a full table or no memory still answers.
    auto* rec = static_cast<QVEntitySizeRec*>(std::malloc(sizeof(QVEntitySizeRec)));
    if (rec != nullptr) {
        rec->TypeID = entityID;
        rec->Size = size;
        // A record that could not be added has no other owner.
        if (DTHashAdd(*sizeHash, reinterpret_cast<char*>(&key), rec) != 0) std::free(rec);
    }
    return size;
}

char* QVtime_t2MTimeStr(char* MTimeStr, time_t time) {
    return SKMTime2String(MTimeStr, kMTimeText, QVtime_t2MTime(time));
}

// Dividing by 10 turns milliseconds into hundredths: 5000 becomes 500.
char* QVtime_t2LTimeStr(char* LTimeStr, time_t time) {
    return SKLTime2String(LTimeStr, kLTimeText, QVtime_t2MTime(time) / 10);
}

}  // extern "C"

// Entity to XML text, C build: a 12288-byte text per scan state, items handed to a callback
// of six parameters.
#include "e2xml_c.h"

#include <cstdarg>

#include "T2XCore.h"

namespace {

// Past 11264 bytes no further piece is started, which leaves 1024 bytes of the 12288 for the last
// piece let in.
constexpr size_t kScanSize = 12288;
constexpr long kScanLimit = 11264;
constexpr t2xcore::FormOptions kForm{kScanSize, kScanLimit, true, nullptr};

// The result holds references into p, not copies, so what one callback adds to the text and its
// position is there for the next; p must outlive it.
t2xcore::ScanText Text(MyPrivData* p) {
    return t2xcore::ScanText{p->ScanStr, p->LenScanStr, p->strcatpos, p->ActNFields, p->ScanNFields};
}

// Puts the scan state in front of each item and drops the type name, which the C callback has no
// parameter for. proc is called unchecked, so whoever builds the sink rules out null first.
struct CallbackSink final : t2xcore::WalkSink {
    MyPrivData* priv;
    MyScanProcPtr proc;
    CallbackSink(MyPrivData* p, MyScanProcPtr f) : priv(p), proc(f) {}
    void Item(PrimitiveType type, char* name, void* elem, int subnode, int numelem, char*) override {
        proc(priv, type, name, elem, subnode, numelem);
    }
};

}  // namespace

// The text lives in priv, so the caller frees priv->ScanStr once it is done with the result. obj
// and ScanFunc must not be null.
char* T2XCEntityText(MyPrivData* priv, SkeletonPtr SK, ObjPtr obj, void* Entity, MyScanProcPtr ScanFunc) {
    CallbackSink sink(priv, ScanFunc);
    return t2xcore::Entity2XML(Text(priv), kScanSize, SK, obj->TypeID, obj, Entity, t2xcore::WalkOptions{}, sink);
}

extern "C" {

long _ScanEntity(MyPrivData* priv, SkeletonDesc* SK, char* MsgID, long TypeID, void* Entity, MyScanProcPtr ScanProc) {
    if (ScanProc == nullptr) return 0;
    CallbackSink sink(priv, ScanProc);
    return t2xcore::ScanEntity(SK, MsgID, TypeID, Entity, t2xcore::WalkOptions{}, sink);
}

int IsEnum(SkeletonDesc* skel, ObjDesc* Obj, long i) { return t2xcore::IsEnumField(skel, Obj, i); }

char* Entity2XML(MyPrivData* PrivData, SkeletonDesc* SK, long EntityID, void* Entity, MyScanProcPtr ScanFunc) {
    // Without a state there is no buffer to return, so this shared static text stands in; callers
    // must not free it.
    static char empty[1] = "";
    if (PrivData == nullptr) return empty;
    if (ScanFunc == nullptr) {
        // Nothing can be written: the text is emptied as for a class with nothing to show.
        ScanFunc = [](MyPrivData*, PrimitiveType, char*, void*, int, int) {};
    }
    CallbackSink sink(PrivData, ScanFunc);
    return t2xcore::Entity2XML(Text(PrivData), kScanSize, SK, EntityID, nullptr, Entity, t2xcore::WalkOptions{}, sink);
}

void ScanProc(MyPrivData* priv, PrimitiveType Type, char* Name, void* Elem, int subnode, int) {
    if (priv == nullptr) return;
    t2xcore::AttributeItem(Text(priv), kForm, Type, Name, Elem, subnode);
}

void ScanProcExt(MyPrivData* priv, PrimitiveType Type, char* Name, void* Elem, int subnode, int) {
    if (priv == nullptr) return;
    t2xcore::ElementItem(Text(priv), kForm, Type, Name, Elem, subnode);
}

long escapeData(char* inputData, char** outData, int len) { return t2xcore::EscapeData(inputData, outData, len); }

void appendstr(int lenstr, char** buff, int* blen, int* idx, char* fmt, ...) {
    // Variable arguments cannot be passed on as such, so they travel to the shared appender as a
    // va_list.
    va_list ap;
    va_start(ap, fmt);
    t2xcore::AppendV(lenstr, buff, blen, idx, fmt, ap);
    va_end(ap);
}

}  // extern "C"

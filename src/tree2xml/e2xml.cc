// Entity to XML text, class build: a 65536-byte text, items with their type name, DECNUM values,
// enumeration values as numbers and empty elements on request.
#include "e2xml.h"

#include <atomic>
#include <cstdarg>

#include "T2XCore.h"

namespace tree2xml {

namespace {

constexpr size_t kScanSize = 65536;
// Equals 65536 - 1024, so it stays 1024 bytes below kScanSize; the two go to the item writers
// together in Form and have to be changed together.
constexpr long kScanLimit = 64512;

// Switches read field by field; a host sets them before it converts.
std::atomic<int> EnumValueAsInt{0};
std::atomic<int> skipEmptyField{1};

// p is dereferenced unchecked, so a caller has to rule out null first, as ScanProc, ScanProcExt
// and Entity2XML do.
t2xcore::ScanText Text(MyPrivData* p) {
    return t2xcore::ScanText{p->ScanStr, p->LenScanStr, p->strcatpos, p->ActNFields, p->ScanNFields};
}

// Built anew for each item, so a change of skipEmptyField during a conversion takes effect at the
// next item, while Walk is sampled once when a walk starts.
t2xcore::FormOptions Form() {
    return t2xcore::FormOptions{kScanSize, kScanLimit, skipEmptyField.load(std::memory_order_relaxed) != 0,
                                Xml2TreeDN_DN2String};
}

t2xcore::WalkOptions Walk() {
    t2xcore::WalkOptions o;
    o.decnum = true;
    o.enumAsInt = EnumValueAsInt.load(std::memory_order_relaxed) != 0;
    return o;
}

// Adapts the walker's virtual Item call to the plain callback and adds the private data the
// callback expects. It owns neither pointer and calls proc unchecked, so whoever builds one must
// pass a real procedure.
struct CallbackSink final : t2xcore::WalkSink {
    MyPrivData* priv;
    MyScanProcPtr proc;
    CallbackSink(MyPrivData* p, MyScanProcPtr f) : priv(p), proc(f) {}
    void Item(PrimitiveType type, char* name, void* elem, int subnode, int numelem, char* typeName) override {
        proc(priv, type, name, elem, subnode, numelem, typeName);
    }
};

// Stands in for a null callback in Entity2XML, so the sink has something to call and the walk runs
// without adding field text.
void Nothing(MyPrivData*, PrimitiveType, char*, void*, int, int, char*) {}

}  // namespace

long _ScanEntity(MyPrivData* priv, SkeletonDesc* SK, char* MsgID, long TypeID, void* Entity, MyScanProcPtr ScanProc) {
    if (ScanProc == nullptr) return 0;
    CallbackSink sink(priv, ScanProc);
    return t2xcore::ScanEntity(SK, MsgID, TypeID, Entity, Walk(), sink);
}

int IsEnum(SkeletonDesc* skel, ObjDesc* Obj, long i) { return t2xcore::IsEnumField(skel, Obj, i); }

// ScanFunc is not checked here: TreeNode::Write calls this after it has found a procedure for the
// form.
char* EntityText(MyPrivData* priv, SkeletonPtr SK, ObjPtr obj, void* Entity, MyScanProcPtr ScanFunc) {
    CallbackSink sink(priv, ScanFunc);
    return t2xcore::Entity2XML(Text(priv), kScanSize, SK, obj->TypeID, obj, Entity, Walk(), sink);
}

// With null private data the result is the shared static empty string, so a caller must not free
// what it gets.
char* Entity2XML(MyPrivData* PrivData, SkeletonDesc* SK, long EntityID, void* Entity, MyScanProcPtr ScanFunc) {
    static char empty[1] = "";
    if (PrivData == nullptr) return empty;
    CallbackSink sink(PrivData, ScanFunc != nullptr ? ScanFunc : Nothing);
    return t2xcore::Entity2XML(Text(PrivData), kScanSize, SK, EntityID, nullptr, Entity, Walk(), sink);
}

// The flat form's callback: each field becomes an attribute item. The element count and type name
// are part of the callback signature but have no use here.
void ScanProc(MyPrivData* priv, PrimitiveType Type, char* Name, void* Elem, int subnode, int, char*) {
    if (priv == nullptr) return;
    t2xcore::AttributeItem(Text(priv), Form(), Type, Name, Elem, subnode);
}

void ScanProcExt(MyPrivData* priv, PrimitiveType Type, char* Name, void* Elem, int subnode, int, char*) {
    if (priv == nullptr) return;
    t2xcore::ElementItem(Text(priv), Form(), Type, Name, Elem, subnode);
}

long escapeData(char* inputData, char** outData, int len) { return t2xcore::EscapeData(inputData, outData, len); }

void appendstr(int lenstr, char** buff, int* blen, int* idx, char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    t2xcore::AppendV(lenstr, buff, blen, idx, fmt, ap);
    va_end(ap);
}

void SetEnumValueAsInt(int OnOff) { EnumValueAsInt.store(OnOff, std::memory_order_relaxed); }
void SetSkipEmptyField(int OnOff) { skipEmptyField.store(OnOff, std::memory_order_relaxed); }

}  // namespace tree2xml

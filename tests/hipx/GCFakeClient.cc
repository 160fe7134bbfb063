// The client API stand-in of the engine's end-to-end tests (see GCFakeClient.h).
#include "GCFakeClient.h"

#include <cstring>
#include <map>
#include <string>

#include "GCEngine.h"
#include "GCEngineFixture.h"
#include "ModuleManager.h"
#include "QVDT.h"
#include "SKParse.h"

namespace gcfake {
namespace {

// Forty fields in all: the benchmarks' wide update.
std::string WideText() {
    // The kinds repeat every six fields by i % 6, so F1 is DOUBLE, F4 STRING and F6 ULONG. Mixing
    // widths this way puts fields of different sizes next to each other.
    static const char* const kinds[] = {"ULONG", "DOUBLE", "INT", "SHORT", "STRING", "LONG"};
    std::string t = "STRUCT Wide 510\n  ULONG Id\n";
    // Counts from 1 because Id is already the first field: 39 generated fields and Id make the 40.
    for (int i = 1; i < 40; i++) {
        const std::string kind = kinds[i % 6];
        t += "  " + kind + " F" + std::to_string(i) + (kind == "STRING" ? "[12]" : "") + "\n";
    }
    return t + "ENDSTRUCT\nKEY Wide ById 1 KEYUNIQUE\n  Id KEYTYPE(ULONG,KEYA)\nENDKEY\n";
}

// The parse error record is dropped here. A failed parse shows only as a null dictionary, which
// Start checks before it goes on.
SkeletonPtr BuildDictionary() {
    std::string text = R"(
STRUCT Quote 500
  ULONG Id
  DOUBLE Px
  STRING Name[9]
ENDSTRUCT
KEY Quote ById 1 KEYUNIQUE
  Id KEYTYPE(ULONG,KEYA)
ENDKEY
STRUCT MarketInfo 705
  ULONG Market
  STRING Name[17]
ENDSTRUCT
KEY MarketInfo ByMarket 1 KEYUNIQUE
  Market KEYTYPE(ULONG,KEYA)
ENDKEY
STRUCT MarketState 707
  ULONG Market
  INT State
ENDSTRUCT
KEY MarketState ByMarket 1 KEYUNIQUE
  Market KEYTYPE(ULONG,KEYA)
ENDKEY
)" + WideText();
    ParseErrorRec err{};
    return SKParseD(text.data(), 1, nullptr, nullptr, &err);
}

// Set once in Start, which registers the client module with the address of this variable. Reset
// leaves it alone.
SkeletonPtr gDictionary = nullptr;
std::vector<Delivery> gDeliveries;
std::map<long, Reaction> gReactions;
std::map<long, unsigned long> gTails;

// The words of a parameter block as the module manager hands it on: an 8-byte length of the first
// part, the first part, then the second part up to the block's end.
void SplitBlock(const void* param, int len, std::vector<LTUD>* p1, std::vector<LTUD>* p2) {
    // A block too short to hold the length word leaves both parts empty.
    if (param == nullptr || len < static_cast<int>(sizeof(MLParamLenWord))) return;
    MLParamLenWord first = 0;
    std::memcpy(&first, param, sizeof first);
    const auto* base = static_cast<const char*>(param) + sizeof first;
    const long rest = len - static_cast<long>(sizeof first);
    // A length that is negative or runs past the block is replaced by all that remains. In a
    // 24-byte block rest is 16: a length of 8 gives two parts of 8 bytes, while a length of 100
    // becomes 16 and leaves the second part empty.
    if (first < 0 || first > rest) first = rest;
    // The division rounds down, so trailing bytes that do not fill a whole LTUD are not copied.
    p1->resize(static_cast<size_t>(first) / sizeof(LTUD));
    if (!p1->empty()) std::memcpy(p1->data(), base, p1->size() * sizeof(LTUD));
    p2->resize(static_cast<size_t>(rest - first) / sizeof(LTUD));
    if (!p2->empty()) std::memcpy(p2->data(), base + first, p2->size() * sizeof(LTUD));
}

unsigned long ClassSize(long classID) {
    // The test dictionary is searched before the gateway's, so a class number present in both gets
    // the test dictionary's size.
    for (SkeletonPtr sk : {gDictionary, GCSkeleton()}) {
        ObjPtr o = sk != nullptr ? SKFindObj(sk, nullptr, classID) : nullptr;
        if (o != nullptr) return o->ObjSize;
    }
    // A class in neither dictionary counts as size 0, so Record keeps just the tail asked for, if
    // there is one.
    return 0;
}

// The three procedures below end here and differ only in the route they pass. The delivery is
// copied into the record first and the reaction runs last, so a reaction already finds its own
// delivery in Deliveries().
long Record(Route route, MLPtr other, MLAction action, long classID, void* entity, long key, void* param, int len) {
    Delivery d{route, other != nullptr ? MLGetID(other) : 0, static_cast<EntityAction>(action), classID, key, {}, {}, {}, nullptr};
    if (entity != nullptr) {
        const auto tail = gTails.find(classID);
        // Reads the class size plus the tail straight from the entity pointer. A test that calls
        // RecordTail must therefore be sure that many bytes really follow the entity.
        d.entity.assign(static_cast<const char*>(entity), ClassSize(classID) + (tail != gTails.end() ? tail->second : 0));
    }
    SplitBlock(param, len, &d.p1, &d.p2);
    gDeliveries.push_back(d);
    // Set after the push, so just the local copy given to the reaction carries the pointer. The
    // stored delivery keeps live null and cannot point at an entity that has gone.
    d.live = entity;
    const auto r = gReactions.find(classID);
    // A copy: the reaction may deliver again and grow the record.
    return r != gReactions.end() && r->second ? Reaction(r->second)(d) : 0;
}

long ActionProc(MLPtr, MLPtr caller, MLAction action, long id, void* entity, long key, void* param, int len) {
    return Record(Route::Action, caller, action, id, entity, key, param, len);
}
long RequestProc(MLPtr, MLPtr caller, MLAction action, long id, void* entity, long key, void* param, int len) {
    return Record(Route::Request, caller, action, id, entity, key, param, len);
}
long HandlerProc(MLPtr, MLPtr other, MLAction action, long id, void* entity, long key, void* param, int len, long,
                 void*) {
    return Record(Route::Handler, other, action, id, entity, key, param, len);
}
// Steps itself through to RUN, as the client API's module does.
long InitProc(MLPtr me, MLStep, MLPtr caller, MLStep step) {
    // Steps announced for other modules are ignored; only this module's own steps move it on.
    if (me != caller) return 0;
    switch (step) {
        case MLStepSTART: MLSetStatus(me, MLStepEXPORT); break;
        case MLStepEXPORT: MLSetStatus(me, MLStepSETUP); break;
        case MLStepSETUP: MLSetStatus(me, MLStepRUN); break;
        default: break;
    }
    return 0;
}

// A null text is kept as an empty line, because a std::string must not be built from a null
// pointer.
void CaptureFlow(char* text) { gctest::TraceLines().emplace_back(text != nullptr ? text : ""); }

}  // namespace

void Start() {
    // A static initialiser runs once per process, so later calls to Start skip the set-up and go
    // straight to Reset. A failed set-up is not tried again: the process aborts.
    static const bool started = [] {
        MLInit();
        TFSetLogHandler(gctest::CaptureTrace);
        gDictionary = BuildDictionary();
        GHipx();
        MLPtr me = MLRegister(kClient, const_cast<char*>("QVApiMainModule"), &gDictionary, InitProc, ActionProc,
                              nullptr, RequestProc, nullptr, nullptr, ML_REG_SYNCRO);
        MLPtr engine = MLFind(kEngine, nullptr);
        SkeletonPtr gw = GCSkeleton();
        if (me == nullptr || engine == nullptr || gw == nullptr || gDictionary == nullptr) return false;
        // Handlers go on before MLStart, so that deliveries made while the modules start already
        // find them. The Reset at the end of Start then drops whatever was recorded on the way.
        for (unsigned long i = 0; i < gw->NumObjs; i++) {
            ObjPtr o = gw->Obj[i];
            if (o->Type == StructType && std::strncmp(o->ObjName, "GC_", 3) == 0)
                MLSetHandler(me, engine, o->TypeID, HandlerProc, nullptr);
        }
        if (MLStart(3) < 0) return false;
        DTSetFlowControlProc(CaptureFlow);
        DTEnableFC(1);
        return true;
    }();
    if (!started) std::abort();
    Reset();
}

void Reset() {
    gDeliveries.clear();
    gReactions.clear();
    gTails.clear();
    gctest::TraceLines().clear();
}

// This is the record itself, not a copy. A further delivery may move its elements, so do not hold
// a reference to one across a call to the engine; DeliveriesOf returns copies.
std::vector<Delivery>& Deliveries() { return gDeliveries; }

std::vector<Delivery> DeliveriesOf(long classID) {
    std::vector<Delivery> out;
    for (const auto& d : gDeliveries)
        if (d.classID == classID) out.push_back(d);
    return out;
}

std::vector<std::string>& Lines() { return gctest::TraceLines(); }
int LineCount(const std::string& text) { return gctest::TraceCount(text); }

// A second call for the same class replaces the first reaction. An empty one is stored too, and
// Record treats it as none.
void OnDelivery(long classID, Reaction reaction) { gReactions[classID] = std::move(reaction); }
void RecordTail(long classID, unsigned long extra) { gTails[classID] = extra; }
SkeletonPtr Dictionary() { return gDictionary; }

long CallEngine(EntityAction action, long classID, void* entity) {
    return MLCallModule(kClient, kEngine, action, classID, entity, 0);
}

// The identifier is read back from the same record after the call. The port is narrowed to 16
// bits, so 70000 would be sent as 4464.
long OpenSocket(long port) {
    GC_SOCKETRec s{};
    s.SType = GC_OSPTCP;
    std::strcpy(s.Address, "127.0.0.1");
    s.PortNo = static_cast<unsigned short>(port);
    return CallEngine(EntityADD, GC_SOCKET_ID, &s) == 0 ? static_cast<long>(s.SocketID) : -1;
}

long OpenChannel(long socket, GC_CHANNELTYPEEnum kind) {
    GC_CHANNELRec ch{static_cast<unsigned long>(socket), 0, GC_OSPTCP, kind};
    return CallEngine(EntityADD, GC_CHANNEL_ID, &ch) == 0 ? static_cast<long>((ch.ChannelID << 16) + socket) : -1;
}

// Undoes the packing of OpenChannel: channel 2 on socket 5 is 131077, whose low 16 bits give 5 and
// next 16 bits give 2. This works only while both numbers fit in 16 bits.
long CloseChannel(long conn) {
    GC_CHANNELRec ch{static_cast<unsigned long>(conn & 0xFFFF), static_cast<unsigned long>((conn >> 16) & 0xFFFF),
                     GC_OSPTCP, GC_OSPNGSR};
    return CallEngine(EntityDEL, GC_CHANNEL_ID, &ch);
}

}  // namespace gcfake

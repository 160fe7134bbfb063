// The two queries about the dictionary that a serving engine answers itself: one class described
// (the class, its fields, its keys and their segments as rows) and every class of the process's
// application modules listed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "GCInternal.h"
#include "GCServeTrans.h"
#include "MLHooks.h"
#include "QVDT.h"
#include "SKCodec.h"

namespace {

constexpr DTDWORD kFlowLevel = 2;
constexpr unsigned long kDescribeClass = 1;
constexpr unsigned long kListClasses = 2;

// A fresh key per answer: a generator of its own, so that no other user of rand() draws the same.
unsigned long NextQueryKey() {
    // Static, so the generator is seeded once and later answers continue the same sequence. The
    // mask keeps 31 bits, so the key stays non-negative when the trace prints it as a signed long,
    // even where long has 32 bits.
    static std::mt19937 gen{std::random_device{}()};
    return static_cast<unsigned long>(gen() & 0x7FFFFFFF);
}

// One answer's sends on the connection it came on.
struct Answer {
    // One object serves one answer, and calls must run in order: Result with the row count, then
    // Row for each record, then End. All three carry the same QueryKey, which ties the messages
    // together. Seq numbers the rows from 0, so an Answer must not be reused for a second query.
    long Protocol, ConnID;
    unsigned long QueryKey;
    unsigned long Seq = 0;

    void Result(const SIB_QUERY_REQRec& req, SIB_QUERYRESULTEnum result, unsigned long rows) const {
        SIB_QUERY_RESRec res{};
        res.QueryKey = QueryKey;
        res.Result = result;
        // The row count is fixed before any row is sent, so the caller has to work it out first,
        // with RowsOf or a counting pass over the dictionaries.
        res.CanComputeRowNumber = SIB_Yes;
        res.RowNumber = rows;
        res.TimeToLive = 0;
        res.ReqID = req.ReqID;
        res.ResultSetFollows = SIB_Yes;
        const long rc = GCSendEntity(Protocol, ConnID, SIB_QUERY_RES_ID, &res, 0);
        if (GCSibTraceOn())
            DTFC(kFlowLevel, Protocol, ConnID, "SEND: SIB_QUERY_RES_ID CLASS DESC ReqID=%ld Result=%ld RET=%ld",
                 static_cast<long>(req.ReqID), static_cast<long>(result), rc);
    }

    // One row: its head and the description record in one message, marked urgent. The records are
    // gateway classes, which no application module owns, so both are coded here.
    void Row(long bodyClass, void* body) {
        // Seq advances here, before anything is encoded, so a row that fails to encode or send
        // still uses up its number and the next one carries a higher number. The head also names
        // the class of the record that follows it.
        SIB_QUERY_ROWRec head{QueryKey, Seq++, static_cast<unsigned long>(bodyClass)};
        static char* buf = nullptr;
        // Allocated at the first row and reused by later ones; if the allocation fails, the next
        // row tries again.
        if (buf == nullptr) buf = static_cast<char*>(std::malloc(hipx::kAreaSize));
        SkeletonPtr sk = GCSkeleton();
        // The encoder takes the room available in the length and gives back the bytes written.
        // With a head of 40 bytes, the body starts at buf + 40 and has kAreaSize - 40 left. rc
        // stays -1 unless both parts encode, so a head is never sent without its body.
        long headLen = hipx::kAreaSize, bodyLen = 0, rc = -1;
        if (buf != nullptr && sk != nullptr &&
            SKxMsg2NetBuff(sk, nullptr, SIB_QUERY_ROW_ID, &head, buf, &headLen, 1) == 0) {
            bodyLen = hipx::kAreaSize - headLen;
            if (SKxMsg2NetBuff(sk, nullptr, bodyClass, body, buf + headLen, &bodyLen, 1) == 0)
                rc = static_cast<long>(DTSendMessage(static_cast<DTDWORD>(Protocol), static_cast<DTDWORD>(ConnID), buf,
                                                     headLen + bodyLen, nullptr, 0, static_cast<DTWORD>(-1)));
        }
        // Failures are traced whether or not the SIB trace is on. The caller is not told, so the
        // rows after a failed one are still sent.
        if (rc != 0)
            DTFC(kFlowLevel, Protocol, ConnID, "SEND: SEND HEAD BODY HeadClass=%ld BodyClass=%ld RET=%ld",
                 static_cast<long>(SIB_QUERY_ROW_ID), bodyClass, rc);
    }

    void End() const {
        SIB_QUERY_EOQRec eoq{QueryKey};
        const long rc = GCSendEntity(Protocol, ConnID, SIB_QUERY_EOQ_ID, &eoq, 0);
        if (GCSibTraceOn())
            DTFC(kFlowLevel, Protocol, ConnID, "SEND: SIB_QUERY_EOQ_ID  QueryKey=%ld RET=%ld", static_cast<long>(QueryKey),
                 rc);
    }
};

void Text(char* dst, size_t size, const char* src) { std::snprintf(dst, size, "%s", src != nullptr ? src : ""); }

SIB_DESC_DERIVEDEnum DerivedOf(DerivedType t) {
    switch (t) {
        case StructType: return SIB_DESC_StructType;
        case EnumType: return SIB_DESC_EnumType;
        case UnionType: return SIB_DESC_UnionType;
        default: return SIB_DESC_NoType;  // no type, and a bag
    }
}

SIB_DESC_PRIMITIVEEnum PrimitiveOf(PrimitiveType t) {
    // The cast relies on both enumerations numbering their types alike up to SIB_DESC_TypeDTIME; a
    // value outside that range becomes SIB_DESC_TypeNONE.
    const auto v = static_cast<int>(t);
    // Pointers, decimals and 64-bit integers have no description code.
    return v >= 0 && v <= static_cast<int>(SIB_DESC_TypeDTIME) ? static_cast<SIB_DESC_PRIMITIVEEnum>(v) : SIB_DESC_TypeNONE;
}

unsigned long RowsOf(ObjPtr obj) {
    // Must agree with the rows DescribeClass sends: one for the class, one per field, one per key
    // and one per key segment. A class with 3 fields and 2 keys of 1 and 2 segments gives 1 + 3 +
    // 2 + 3 = 9.
    unsigned long n = 1 + obj->NumFields + obj->NumKeys;
    for (unsigned long k = 0; k < obj->NumKeys; k++) n += obj->Keys[k].NumSegs;
    return n;
}

// Shared by both queries: the first row of a description, and the only row per class in a listing.
void ClassRow(Answer& a, ObjPtr obj) {
    SIB_DESC_CLASSRec c{};
    std::snprintf(c.SourceName, sizeof c.SourceName, "%lu", MLGetServiceID());
    Text(c.EntityName, sizeof c.EntityName, obj->ObjName);
    c.EntityID = obj->TypeID;
    c.Type = DerivedOf(obj->Type);
    c.ClassIndx = static_cast<unsigned long>(obj->TypeID);
    c.ESize = obj->ObjSize;
    c.NumFields = obj->NumFields;
    c.NumKeys = obj->NumKeys;
    c.UAccess = obj->UAccess;
    a.Row(SIB_DESC_CLASS_ID, &c);
}

// Rows go out as the class, its fields, then each key directly followed by its own segments. A
// change in what is sent here needs the same change in RowsOf.
void DescribeClass(Answer& a, ObjPtr obj) {
    ClassRow(a, obj);
    for (unsigned long i = 0; i < obj->NumFields; i++) {
        const FieldDesc& f = obj->Field[i];
        SIB_DESC_CLASS_FIELDRec r{};
        Text(r.EntityName, sizeof r.EntityName, obj->ObjName);
        r.EntityID = obj->TypeID;
        r.FieldIndx = i;
        Text(r.FieldName, sizeof r.FieldName, f.FieldName);
        Text(r.FieldType, sizeof r.FieldType, f.FieldType);
        r.Derived = f.Derived;
        r.PType = PrimitiveOf(f.PType);
        r.Offset = f.Offset;
        r.Len = f.Len;
        r.NumElems = f.NumElems;
        a.Row(SIB_DESC_CLASS_FIELD_ID, &r);
    }
    for (unsigned long k = 0; k < obj->NumKeys; k++) {
        const KeyDesc& key = obj->Keys[k];
        SIB_DESC_CLASS_KEYRec r{};
        r.EntityID = obj->TypeID;
        r.KeyID = key.KeyID;
        r.KeyIndx = k;
        Text(r.KeyName, sizeof r.KeyName, key.KeyName);
        r.KeySize = key.KeySize;
        // Only type 1 is reported as unique; every other value counts as duplicate.
        r.KeyType = key.Type == 1 ? SIB_DESC_UniqueKey : SIB_DESC_DuplicateKey;
        r.NumSegs = key.NumSegs;
        a.Row(SIB_DESC_CLASS_KEY_ID, &r);
        for (unsigned long s = 0; s < key.NumSegs; s++) {
            SIB_DESC_CLASS_SEGKEYRec g{};
            g.EntityID = obj->TypeID;
            // Segment rows repeat the class and key identifiers, which link them to their key;
            // Index is the position within that key.
            g.KeyID = key.KeyID;
            g.Index = s;
            g.Offset = key.Segs[s].Offset;
            g.Len = key.Segs[s].Len;
            g.Type = key.Segs[s].Type;
            a.Row(SIB_DESC_CLASS_SEGKEY_ID, &g);
        }
    }
}

// The class the body of a description request names, or null: a body of another class, one that
// does not decode, or a class nobody here owns.
ObjPtr RequestedClass(long LenMsg, long Protocol, long ConnID) {
    // Kept between calls and overwritten by each decode, so params below is good only until the
    // next request.
    static char* area = nullptr;
    if (area == nullptr) area = static_cast<char*>(std::malloc(hipx::kAreaSize));
    char* raw = GCNetMsg();
    const unsigned long rawLen = GCNetMsgLen();
    SkeletonPtr gw = GCSkeleton();
    // LenMsg is the offset of the body in the raw message: with LenMsg 60 and 100 raw bytes, the
    // body is the 40 bytes from raw + 60. An offset at or past the end means there is no body.
    if (area == nullptr || raw == nullptr || gw == nullptr || LenMsg < 0 || static_cast<unsigned long>(LenMsg) >= rawLen)
        return nullptr;
    long typeID = 0, len = hipx::kAreaSize;
    if (SKNetBuff2Msg(gw, nullptr, &typeID, raw + LenMsg, static_cast<long>(rawLen - static_cast<unsigned long>(LenMsg)),
                      area, &len) != 0 ||
        typeID != SIB_DESC_CLASS_PARAMS_ID)
        return nullptr;
    auto* params = reinterpret_cast<SIB_DESC_CLASS_PARAMSRec*>(area);
    // The name came from the network and may fill its whole field, so it is terminated before
    // being used as a string.
    params->EntityName[sizeof params->EntityName - 1] = '\0';
    // A nonzero identifier wins and the name is then ignored; the name counts only when the
    // identifier is 0. The lookup in the dictionary below makes the same choice.
    const long owner = params->EntityID != 0 ? GCFindModuleByClassID(params->EntityID, 2, Protocol, ConnID)
                                              : GCFindModuleByClassName(params->EntityName);
    SkeletonPtr sk = owner >= 0 ? MLGetModuleData(owner) : nullptr;
    if (sk == nullptr) return nullptr;
    return SKFindObj(sk, params->EntityID != 0 ? nullptr : params->EntityName, params->EntityID);
}

// The dictionaries listed by query 2: every registered module's but the record store's and the
// engine's own, in the module manager's order.
template <class Visit>
void ForEachListedDictionary(Visit visit) {
    // The scan keeps its position in idx and ends at the first negative identifier. Modules
    // without a dictionary are passed over.
    int idx = 0;
    for (long id = MLScanRegisteredModulesSafe(&idx); id >= 0; id = MLScanRegisteredModulesSafe(&idx)) {
        if (id == 1 || id == GCModuleID()) continue;
        if (SkeletonPtr sk = MLGetModuleData(id); sk != nullptr) visit(sk);
    }
}

}  // namespace

int GCQueryDispatch(SIB_QUERY_REQRec* Req, long LenMsg, long Protocol, long ConnID) {
    // Returns 1 when the query is not one of these two and nothing was sent, 0 when it was
    // answered here, even with an error result.
    if (Req == nullptr || (Req->QueryID != kDescribeClass && Req->QueryID != kListClasses)) return 1;
    Answer a{Protocol, ConnID, NextQueryKey()};
    if (Req->QueryID == kDescribeClass) {
        ObjPtr obj = RequestedClass(LenMsg, Protocol, ConnID);
        if (obj == nullptr) {
            a.Result(*Req, SIB_BadParameters, 0);
            return 0;
        }
        a.Result(*Req, SIB_QueryOK, RowsOf(obj));
        DescribeClass(a, obj);
        a.End();
        return 0;
    }
    // Two passes, because the result message carries the row total and has to leave before the
    // first row.
    unsigned long rows = 0;
    ForEachListedDictionary([&](SkeletonPtr sk) { rows += sk->NumObjs; });
    a.Result(*Req, SIB_QueryOK, rows);
    ForEachListedDictionary([&](SkeletonPtr sk) {
        for (unsigned long i = 0; i < sk->NumObjs; i++)
            if (ObjPtr obj = sk->Obj[i]; obj != nullptr) ClassRow(a, obj);
    });
    a.End();
    return 0;
}

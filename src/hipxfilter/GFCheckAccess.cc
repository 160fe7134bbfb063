// The key filter's access check. For filters of type 1 it keeps a set of object keys per filter,
// lets a subscriber see only the class actions of objects in the set, and sends the added or
// removed objects at once to a subscription already bound to the filter. Everything else goes to
// the access table that was installed before it.
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>

#include "DTHash.h"
#include "GCInternal.h"
#include "GCKeyFilter.h"
#include "LVersion.h"
#include "MLHooks.h"
#include "PRArgs.h"
#include "Procbasedati.h"

namespace {

char kBanner[] = LV_BANNER("LIB", "hipxfilter", 2, 0, 3, 0, "15/12/2026");

constexpr int kBufferSize = 6144;
constexpr unsigned long kMaxValueLen = kBufferSize - 1;
constexpr unsigned long kBoundKeyBit = 0x80000000UL;
// Results of the filter requests.
constexpr long kSetSyntaxError = 1;
constexpr long kSetBadLength = 3;
constexpr long kCreateBadClass = 3;
constexpr long kCreateNotImplemented = 5;

// What one filter's key set may hold unless the process options say otherwise: a client's set
// requests would otherwise grow the server's memory without end.
constexpr unsigned long kDefaultMaxKeys = 10000;
constexpr unsigned long kDefaultMaxKeyBytes = 256 * 1024;

// Every entry of a key set points here: the table takes no null data.
char gMarker;

// A filter's key set: entries "<key id>!<key text>", without regard to case, with no data of their
// own. The table starts small and grows with its entries, so that an empty filter costs little;
// its entries and their text bytes (terminators counted) stay within the bounds read when the
// filter was made.
class KeySet {
public:
    enum class AddResult { Added, Present, Full, NoMemory };

    bool Make(unsigned long maxKeys, unsigned long maxBytes) {
        maxKeys_ = maxKeys;
        maxBytes_ = maxBytes;
        return Reset();
    }
    // Empties the set; false (the set as it was) when a new table cannot be had.
    bool Reset() {
        DTHashPtr empty = DTHashCreate(kBucketSteps[0], 1, 0);
        if (empty == nullptr) return false;
        DTHashDestroy(hash_);
        hash_ = empty;
        step_ = 0;
        count_ = bytes_ = 0;
        return true;
    }
    void Release() {
        DTHashDestroy(hash_);
        hash_ = nullptr;
    }
    bool Contains(char* entry) const { return DTHashFind(hash_, entry) != nullptr; }
    AddResult Add(char* entry) {
        if (Contains(entry)) return AddResult::Present;
        const size_t size = std::strlen(entry) + 1;
        if (count_ >= maxKeys_ || size > maxBytes_ - bytes_) return AddResult::Full;
        if (DTHashAdd(hash_, entry, &gMarker) != 0) return AddResult::NoMemory;
        count_++;
        bytes_ += size;
        Grow();
        return AddResult::Added;
    }
    void Remove(char* entry) {
        if (DTHashDel(hash_, entry) != 0) return;
        count_--;
        bytes_ -= std::strlen(entry) + 1;
    }
    unsigned long Count() const { return count_; }
    unsigned long Bytes() const { return bytes_; }
    unsigned long MaxKeys() const { return maxKeys_; }
    unsigned long MaxBytes() const { return maxBytes_; }

private:
    // Bucket counts in turn, each about twice the last; primes spread the text buckets (a key's
    // value in base 64) over every bucket.
    static constexpr unsigned long kBucketSteps[] = {31,    61,    127,    251,    509,    1021,   2039,  4093,
                                                     8191,  16381, 32749,  65521,  131071, 262139, 524287};
    // Up to this many entries a bucket on average, lookups stay within a short scan of kept hashes.
    static constexpr unsigned long kLoad = 2;

    // A table that cannot grow keeps its buckets, which still find every entry.
    void Grow() {
        if (count_ <= kLoad * kBucketSteps[step_] || step_ + 1 == std::size(kBucketSteps)) return;
        if (DTHashResize(hash_, kBucketSteps[step_ + 1]) == 0) step_++;
    }

    DTHashPtr hash_ = nullptr;
    size_t step_ = 0;
    unsigned long count_ = 0;
    unsigned long bytes_ = 0;
    unsigned long maxKeys_ = 0;
    unsigned long maxBytes_ = 0;
};

// The data of one key filter.
struct GFUPD {
    KeySet keys;
    ObjPtr obj;
    unsigned long keyID;
    unsigned long channelID;
};
using GFUPDPtr = GFUPD*;
GFGlobalsRec GLOB;
bool gInstalled = false;

// An object's entry text, for the read check and the set request: the engine's thread only, and
// neither runs other code while it uses the buffer.
char Buffer[kBufferSize];
int BufferLen = 0;

GFUPDPtr DataOf(FHandle F) { return static_cast<GFUPDPtr>(GetFilterUPD(F)); }

// A bound from the process options, read as the engine reads its own ("-name N", N above 0),
// else its default.
unsigned long BoundOption(const char* name, unsigned long fallback) {
    char** argv = GetArgv();
    long pos = -1;
    const long idx = argv != nullptr ? GetArgumentRT(argv, const_cast<char*>(name), 0, &pos) : -1;
    const char* value = idx >= 0 ? argv[idx + 1] : nullptr;
    if (value == nullptr || value[0] == '-') return fallback;
    const long n = std::strtol(value, nullptr, 10);
    return n > 0 ? static_cast<unsigned long>(n) : fallback;
}

long PassOn(GA_CheckActionEnum Action, GCUSERDESCPtr User, long EntityID, void* Entity) {
    if (GLOB.GAProcPtr != nullptr && GLOB.GAProcPtr->GACheckAccess != nullptr)
        return GLOB.GAProcPtr->GACheckAccess(Action, User, EntityID, Entity);
    return Action == GA_Filter ? kCreateNotImplemented : 1;
}

// "<key id>!<key text>" of the object into Buffer; false when the key cannot be written.
bool EntryOfObject(const GFUPD& D, long EntityID, void* Entity) {
    const auto r = std::to_chars(Buffer, Buffer + 24, D.keyID);
    char* p = r.ptr;
    *p++ = '!';
    const int prefix = static_cast<int>(p - Buffer);
    int keyLen = 0;
    if (GFSKKey2String(D.obj, EntityID, static_cast<long>(D.keyID), static_cast<char*>(Entity), p, &keyLen,
                       kBufferSize - prefix) != 0)
        return false;
    BufferLen = prefix + keyLen;
    return true;
}

long ReadCheck(GCUSERDESCPtr User, FHandle F, long EntityID, void* Entity) {
    GFUPDPtr D = DataOf(F);
    if (D == nullptr) return PassOn(GA_Read, User, EntityID, Entity);
    // The key layout is the filtered class's: an object of another class, or one whose key cannot
    // be written, is not in the set.
    if (Entity == nullptr || D->obj == nullptr || D->obj->TypeID != EntityID) return 0;
    if (!EntryOfObject(*D, EntityID, Entity)) return 0;
    if (!D->keys.Contains(Buffer)) return 0;
    return PassOn(GA_Read, User, EntityID, Entity);
}

void SubscribeCheck(FHandle F, void* Entity) {
    // The access block: time stamp (two words), class version, the extended start record's word.
    const auto* block = static_cast<const long*>(Entity);
    const auto* start = block != nullptr ? static_cast<const SIB_EXT_SUBSCRIBE_START_REQRec*>(MLPointerOfWord(block[3])) : nullptr;
    if (start == nullptr) return;
    GFUPDPtr D = DataOf(F);
    if (D == nullptr) return;
    if (start->KeyNo != 0) D->keyID = start->KeyNo;
    D->channelID = start->ChannelID;
}

long CreateCheck(FHandle F, void* Entity) {
    const auto* req = static_cast<const GC_FILTER_CREATE_REQRec*>(Entity);
    const long classID = static_cast<long>(req->SIB.ClassID);
    const long owner = GCFindModuleByClassID(classID, 2, 0, 0);
    SkeletonPtr sk = owner >= 0 ? MLGetModuleData(owner) : nullptr;
    ObjPtr obj = sk != nullptr ? SKFindObj(sk, nullptr, classID) : nullptr;
    if (obj == nullptr) return kCreateBadClass;
    // A create is checked on the filter it makes, which has no data yet: data already there
    // belongs to an older filter whose set must not be replaced, so the create is refused.
    if (GetFilterUPD(F) != nullptr) return kCreateNotImplemented;
    auto* D = new (std::nothrow) GFUPD{};
    if (D == nullptr) return kCreateNotImplemented;
    if (!D->keys.Make(BoundOption("-maxfilterkeys", kDefaultMaxKeys),
                      BoundOption("-maxfilterkeybytes", kDefaultMaxKeyBytes))) {
        delete D;
        return kCreateNotImplemented;
    }
    D->obj = obj;
    SetFilterUPD(F, D, GFFilterDestroy);
    return 0;
}

// The text of an XDR string of at most kMaxValueLen characters in the first len bytes of value,
// into text (zeroed, kBufferSize bytes); false when it does not decode.
bool DecodeValue(const char* value, unsigned long len, char* text) {
    std::memset(text, 0, kBufferSize);
    len = std::min<unsigned long>(len, kBufferSize);
    if (len < 4) return false;
    const auto* b = reinterpret_cast<const unsigned char*>(value);
    const unsigned long n = (static_cast<unsigned long>(b[0]) << 24) | (static_cast<unsigned long>(b[1]) << 16) |
                            (static_cast<unsigned long>(b[2]) << 8) | b[3];
    if (n > kMaxValueLen || 4 + ((n + 3) & ~3UL) > len) return false;
    std::memcpy(text, value + 4, n);
    return true;
}

// Whether the object read from a record's key text is one the set now lets through (an add) or
// no longer does (a delete). A key text that does not read back whole (too long for a segment,
// characters after a number, another key's identifier) names an object other than the entry's:
// an add would show the subscriber an object it never asked for, a delete take away one it did.
bool AgreesWithSet(const GFUPD& D, bool add, char* object) {
    const bool inSet = EntryOfObject(D, D.obj->TypeID, object) && D.keys.Contains(Buffer);
    return inSet == add;
}

// One set request of filter F for the user of its connection. The sends and the earlier check
// may run other modules and break the connection: the user and the filter are found again by
// their identifiers after each.
class SetRequest {
public:
    SetRequest(GCUSERDESCPtr U, FHandle F, const GC_FILTER_SET_REQRec& req)
        : user_(U),
          filter_(F),
          filterID_(GetFilterID(F)),
          socket_(req.SocketID & 0xFFFF),
          protocol_(GCGetProtID(req.SType)) {}

    long Run(const GC_FILTER_SET_REQRec& req) {
        if (req.SIB.FilterLen == 0) return kSetBadLength;
        std::unique_ptr<char[]> text(new (std::nothrow) char[kBufferSize]);
        std::unique_ptr<char[]> entry(new (std::nothrow) char[kBufferSize]);
        if (text == nullptr || entry == nullptr) return kSetBadLength;
        if (!DecodeValue(req.SIB.FilterVal, req.SIB.FilterLen, text.get())) return 0;
        char* cursor = text.get();
        char* token = mystrsep(&cursor, "!\t");
        while (cursor != nullptr) {
            const char letter = token[0];
            if (letter == 'R') {
                if (!DataOf(filter_)->keys.Reset()) return kSetBadLength;
                token = mystrsep(&cursor, "!\t");
                continue;
            }
            if (letter != 'A' && letter != 'D') return kSetSyntaxError;
            // The entry: the key identifier, "!" and the key text, up to the record's tab.
            const size_t entryLen = std::strcspn(cursor, "\t");
            std::memcpy(entry.get(), cursor, entryLen);
            entry[entryLen] = '\0';
            // The identifier ends at its "!" within the record.
            const char* id = mystrsep(&cursor, "!");
            if (id == nullptr || id[0] == '\0' || cursor == nullptr || static_cast<size_t>(cursor - id) > entryLen)
                return kSetSyntaxError;
            const size_t keyOffset = static_cast<size_t>(cursor - id);
            GFUPDPtr D = DataOf(filter_);
            if (letter == 'D') {
                D->keys.Remove(entry.get());
            } else if (!Added(*D, entry.get())) {
                return kSetBadLength;
            }
            const unsigned long subscribeKey = GetFilterSubscribeKey(filter_);
            if (subscribeKey == 0) {
                MoveOn(cursor, token);
                continue;
            }
            const size_t envelope = sizeof(GC_EXT_CLASS_ACTIONRec);
            std::unique_ptr<char, decltype(&std::free)> buf(
                static_cast<char*>(std::calloc(1, envelope + D->obj->ObjSize)), &std::free);
            // The set changed; nothing can be sent, and the record's key text is left unread.
            if (buf == nullptr) return kSetSyntaxError;
            char* object = buf.get() + envelope;
            char* rest = nullptr;
            // The key is read from the entry's copy: reading cuts its text into tokens.
            const bool keyRead = GFSKString2Key(D->obj, D->obj->TypeID, static_cast<long>(D->keyID),
                                                entry.get() + keyOffset, object, &rest) == 0;
            MoveOn(cursor, token);
            if (!keyRead || !AgreesWithSet(*D, letter == 'A', object)) continue;
            if (!Send(letter == 'A', reinterpret_cast<GC_EXT_CLASS_ACTIONRec*>(buf.get()), object, subscribeKey))
                return 0;
        }
        return 0;
    }

private:
    // An add record's entry into the set; false when the set is full (or no memory is left),
    // which ends the request: the records before it stay done.
    bool Added(GFUPD& D, char* entry) {
        switch (D.keys.Add(entry)) {
            case KeySet::AddResult::Added:
            case KeySet::AddResult::Present:
                return true;
            case KeySet::AddResult::Full:
                hipx::Trace(TFEWarning,
                            "FILTER %lu OF SOCKET %lu: SET REFUSED, THE FILTER HOLDS %lu KEYS OF %lu BYTES (AT MOST %lu, "
                            "%lu BYTES)",
                            filterID_, socket_, D.keys.Count(), D.keys.Bytes(), D.keys.MaxKeys(), D.keys.MaxBytes());
                return false;
            case KeySet::AddResult::NoMemory:
                break;
        }
        return false;
    }

    // Past the record's key text to its tab, then the next record's letter when text remains.
    static void MoveOn(char*& cursor, char*& token) {
        mystrsep(&cursor, "\t");
        if (cursor != nullptr) token = mystrsep(&cursor, "!\t");
    }

    // The user and the filter again; false when either is gone.
    bool Again() {
        user_ = protocol_ >= 0 ? GCFindUserByConn(protocol_, static_cast<long>(socket_), nullptr) : nullptr;
        filter_ = user_ != nullptr ? GetFilter(user_->FilterFactory, filterID_) : nullptr;
        return filter_ != nullptr && GetFilterType(filter_) == 1 && DataOf(filter_) != nullptr;
    }

    // An added object (as the record store holds it, when the earlier check lets the user see it)
    // or a removed key, to the bound subscription; false when the user or the filter went.
    bool Send(bool add, GC_EXT_CLASS_ACTIONRec* env, char* object, unsigned long subscribeKey) {
        GFUPDPtr D = DataOf(filter_);
        const long classID = D->obj->TypeID;
        unsigned long ts[2] = {0, 0};
        if (add) {
            auto* bd = static_cast<ProcbasedatiPtr>(GCBDg());
            if (bd == nullptr || bd->BDGetEQRecordExt == nullptr) return true;
            long deleted = 0;
            const long found = bd->BDGetEQRecordExt(classID, static_cast<long>(D->keyID), object, ts, &deleted);
            if (!Again()) return false;
            // A deleted record is no object to show.
            if (found != 0 || deleted != 0) return true;
            const long allowed = GLOB.GAProcPtr != nullptr && GLOB.GAProcPtr->GACheckAccess != nullptr
                                     ? GLOB.GAProcPtr->GACheckAccess(GA_Read, user_, classID, object)
                                     : 1;
            if (!Again()) return false;
            D = DataOf(filter_);
            // The object buffer was made for the class the filter had: a filter made again for
            // another class meanwhile gets nothing from it.
            if (allowed != 1 || D->obj == nullptr || D->obj->TypeID != classID) return true;
        }
        const int ca = add ? SIB_EActionADD : SIB_EActionDEL;
        env->SocketID = socket_;
        env->ChannelID = D->channelID;
        env->SType = static_cast<GC_SERVICETYPEEnum>(GCGetServiceType(protocol_));
        env->Flow = GC_OUTGOING;
        env->SIB.ClassID = static_cast<unsigned long>(classID);
        env->SIB.KeyID = D->keyID;
        env->SIB.CA = static_cast<SIB_CLASSACTIONEnum>(ca);
        env->SIB.TS.DateTime = ts[0];
        env->SIB.TS.Prog = ts[1];
        env->SIB.ClassVER = 0;
        env->SIB.SubscribeKey = subscribeKey | kBoundKeyBit;
        long sendTS[2] = {static_cast<long>(ts[0]), static_cast<long>(ts[1])};
        GCSendActionEntity(protocol_, static_cast<long>(D->channelID * 65536 + socket_),
                           static_cast<EntityAction>(SIBAction2MAction(ca)), GCFindModuleByClassID(classID, 2, 0, 0),
                           classID, object, static_cast<long>(D->keyID), sendTS, env->SIB.SubscribeKey, nullptr, 2, 0,
                           nullptr, nullptr, 0, DOWNLOADING);
        return Again();
    }

    GCUSERDESCPtr user_;
    FHandle filter_;
    unsigned long filterID_;
    unsigned long socket_;
    long protocol_;
};

}  // namespace

int InstallHipxFilter(void) {
    LVRegister(kBanner);
    // Installed twice, the filter would pass on to itself.
    if (gInstalled && GCGAg() == &GLOB.GFProc) return 0;
    GLOB.GFProc.GACheckAccess = GFCheckAccess;
    GLOB.GAProcPtr = static_cast<ProchipxaccPtr>(GCGAg());
    GLOB.GFProc.GAIsValidUser = GLOB.GAProcPtr != nullptr ? GLOB.GAProcPtr->GAIsValidUser : nullptr;
    SetGAg(&GLOB.GFProc);
    gInstalled = true;
    return 0;
}

int UnintallHipxFilter(void) {
    if (!gInstalled) return 0;
    SetGAg(GLOB.GAProcPtr);
    GLOB.GAProcPtr = nullptr;
    gInstalled = false;
    return 0;
}

long GFCheckAccess(GA_CheckActionEnum Action, GCUSERDESCPtr User, long EntityID, void* Entity) {
    FHandle F = User != nullptr ? User->Filter : nullptr;
    if (F == nullptr || GetFilterType(F) != 1) return PassOn(Action, User, EntityID, Entity);
    switch (Action) {
        case GA_Subscribe:
            SubscribeCheck(F, Entity);
            break;
        case GA_Read:
            return ReadCheck(User, F, EntityID, Entity);
        case GA_Filter:
            if (Entity == nullptr) break;
            if (EntityID == GC_FILTER_CREATE_REQ_ID) return CreateCheck(F, Entity);
            // A filter of type 1 whose data was never made has no set to change.
            if (EntityID == GC_FILTER_SET_REQ_ID && DataOf(F) != nullptr) {
                const auto& req = *static_cast<const GC_FILTER_SET_REQRec*>(Entity);
                return SetRequest(User, F, req).Run(req);
            }
            break;
        default:
            break;
    }
    return PassOn(Action, User, EntityID, Entity);
}

int GFFilterDestroy(FHandle, void* UPD) {
    auto* D = static_cast<GFUPDPtr>(UPD);
    if (D == nullptr) return 0;
    D->keys.Release();
    delete D;
    return 0;
}

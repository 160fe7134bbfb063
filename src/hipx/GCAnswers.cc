// Who an answer goes to. A request a module answers later is recorded with the connection that
// made it and the user logged in there, under a number of the engine's own that the module is
// handed in place of the client's; the module's answer names that number (or, for a query's rows,
// the key its answer opened), which finds the one request it answers. It goes out only while the
// asker is as it was, with the client's own number back in it; one dropped is counted. (What the
// engine answers while it handles a request needs no record: the transport keeps a socket, and
// its number, until the delivery of its message returns.)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "GCInternal.h"
#include "GCLightLock.h"
#include "QVDT.h"

namespace hipx {

namespace {

// The numbers the engine hands modules: a range of their own, so that a number a module makes up
// for a connection this process opened is never taken for one of the engine's. Within 32 bits,
// as a long is on Windows.
constexpr unsigned long kFirstNumber = 0x40000000UL;
constexpr unsigned long kLastNumber = 0x7FFFFFFFUL;

bool EngineNumber(unsigned long n) { return n >= kFirstNumber && n <= kLastNumber; }

// Whom a key is charged to when the engine no longer knew its asker: its socket number, marked
// apart from the connections' serials (which count up from 1).
constexpr unsigned long long kNumbersOwn = 1ULL << 63;
unsigned long long SocketMark(long Protocol, unsigned long socket) {
    return (static_cast<unsigned long long>(static_cast<uint32_t>(Protocol)) << 16) | (socket & 0xFFFF);
}

// A chain of records, oldest first, linked through the records' own numbers (0: none).
struct Chain {
    unsigned long head = 0, tail = 0;
    size_t count = 0;
};

struct ForgottenKey;
struct OpenKey {
    long protocol;
    unsigned long socket, key;
    bool operator==(const OpenKey&) const = default;
};
using ForgottenEntry = std::pair<const OpenKey, ForgottenKey>;
// A chain of kept keys, oldest first, linked through the keys' own entries.
struct KeptChain {
    ForgottenEntry* head = nullptr;
    ForgottenEntry* tail = nullptr;
    size_t count = 0;
};

// The records of one peer address: the share the ledger is divided by; and the keys kept for its
// connections' forgotten queries, their share too. It stays while a record (of a connection live
// or gone) or a kept key names it.
struct Address {
    std::string host;
    Chain chain;
    // Where it is filed among the fullest: its count and its oldest record's age (valid when
    // filed).
    size_t filedCount = 0;
    unsigned long long filedAge = 0;
    bool filed = false;
    size_t records = 0;
    KeptChain kept;
};

// The keys kept for one connection's forgotten queries (by its serial; a query whose connection
// the engine no longer knew is charged to its socket number), and the address it came from.
struct KeptOwner {
    KeptChain kept;
    Address* address = nullptr;
};

// The records of one connection, by its serial (a number taken again is another connection):
// those whose answer or rows may still come, and the queries past their end whose client asked
// for rows (kept for the pages it may ask again; they give way first at the bound).
struct Connection {
    Address* address = nullptr;
    Chain chain, ended;
    size_t Count() const { return chain.count + ended.count; }
};

struct Record {
    Awaited kind;
    // The client's own request number; for an open query, the module's key of it.
    unsigned long clientNumber;
    Requester who;
    // Null once the connection has gone: the record is then on the gone chain.
    Connection* conn;
    unsigned long prevConn, nextConn, prevAddr, nextAddr;
    // When it was added: the engine's numbers wrap, this does not.
    unsigned long long added = 0;
    bool ended = false, rowsAsked = false;
    // Where its connection came from, kept while the record is (live or gone).
    Address* address = nullptr;
    // When its connection went (the steady clock's milliseconds), for a record on the gone chain.
    long long goneAt = 0;
};

struct OpenKeyHash {
    size_t operator()(const OpenKey& k) const {
        const uint64_t a = (static_cast<uint64_t>(static_cast<uint32_t>(k.protocol)) << 16) ^ (k.socket & 0xFFFF);
        return std::hash<uint64_t>()(a * 0x9E3779B97F4A7C15ULL ^ static_cast<uint64_t>(k.key));
    }
};

// The requests awaiting a module's answer, by the engine's number. A module's answer given off the
// pump is handed to it, but one given before the transport starts is checked on the module's own
// thread, hence the lock (the pump nearly always finds it free: an atomic operation); the
// identities have their own, taken inside it.
LightLock LedgerLock;
std::unordered_map<unsigned long, Record> Records;
// The open queries, by what their rows name them with: the socket number and the module's key;
// each with its number and its record (a record stays where it is until it is erased, which takes
// its entry out here first), so that a row finds its record in one lookup.
struct OpenQuery {
    unsigned long n;
    Record* record;
};
std::unordered_map<OpenKey, OpenQuery, OpenKeyHash> OpenQueries;
// The open query the last row found: a module sends a query's rows one after another, and each
// then finds it without the hash. Forgotten whenever a record is erased or a query opened.
struct LastOpen {
    OpenKey key{-1, 0, 0};
    OpenQuery query{0, nullptr};
};
LastOpen Last;
std::unordered_map<unsigned long long, Connection> Connections;
std::unordered_map<std::string, Address> Addresses;
// The addresses by how many records of live connections they hold, then by the age of their
// oldest record (the complement of when it was added: the oldest sorts last): the last gives way
// when the ledger is full and nothing of a gone connection is left to give.
std::set<std::tuple<size_t, unsigned long long, Address*>> Fullness;
unsigned long long Added = 0;
// The open queries of connections that have gone, oldest first (linked through the connection
// links): kept only so that their late rows are dropped on whichever connection takes the socket
// number (one the host opens included); the first to give way when the ledger is full.
Chain Gone;
// The keys of queries the ledger forgot while their rows may still come (an open query pushed out
// for room, or a query's answer dropped: its asker hung up or changed before it, or its record was
// pushed out), by what their rows name them with. A row of such a key is that query's, whoever
// holds the socket number now, and goes nowhere; any other row of a key no query opened is, on a
// connection this process opened, the host's own. An entry goes with the query's end (unless its
// client had asked for rows), its destroy answer, a query that opens its key on the number again,
// GCStopNet, the lapse (the end of its connection told to a module that hears it, or its age), or
// past a share: its connection's, its address's (the oldest of their own goes), or all of them
// (the oldest of the address holding the most, the asker's own among those holding as many).
struct ForgottenKey {
    bool rowsAsked;
    long long madeAt;
    KeptOwner* owner;
    unsigned long long ownerID;
    struct Links {
        ForgottenEntry* prev = nullptr;
        ForgottenEntry* next = nullptr;
    } all, byOwner, byAddress;
};
std::unordered_map<OpenKey, ForgottenKey, OpenKeyHash> ForgottenKeys;
KeptChain AllKept;
std::unordered_map<unsigned long long, KeptOwner> KeptOwners;
// The addresses holding kept keys, by how many.
std::set<std::pair<size_t, Address*>> KeptFullness;
size_t ForgottenBound = kForgottenQueryKeys;
size_t KeptPerConnection = kForgottenQueryKeysPerConnection;
size_t KeptPerAddress = kForgottenQueryKeysPerAddress;
long long KeptLapseMs = kForgottenQueryKeysLapseMs;
unsigned long NextNumber = kFirstNumber;

size_t PerConnection = kAnswerLedgerPerConnection;
size_t Total = kAnswerLedgerTotal;

std::atomic<unsigned long> Dropped{0};

long long NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool Lapsed(long long since, long long now) { return now - since >= KeptLapseMs; }

Record& At(unsigned long n) { return Records.find(n)->second; }

// An address no record and no kept key names goes.
void LetGoOf(Address* a) {
    if (a->records == 0 && a->kept.count == 0 && a->chain.count == 0) Addresses.erase(Addresses.find(a->host));
}

template <ForgottenKey::Links ForgottenKey::*L>
void AppendKept(KeptChain& c, ForgottenEntry* e) {
    (e->second.*L).prev = c.tail;
    (e->second.*L).next = nullptr;
    if (c.tail != nullptr) (c.tail->second.*L).next = e;
    else c.head = e;
    c.tail = e;
    c.count++;
}

template <ForgottenKey::Links ForgottenKey::*L>
void UnlinkKept(KeptChain& c, ForgottenEntry* e) {
    const ForgottenKey::Links l = e->second.*L;
    if (l.prev != nullptr) (l.prev->second.*L).next = l.next;
    else c.head = l.next;
    if (l.next != nullptr) (l.next->second.*L).prev = l.prev;
    else c.tail = l.prev;
    c.count--;
}

void RefileKept(Address* a, size_t before) {
    if (before != 0) KeptFullness.erase({before, a});
    if (a->kept.count != 0) KeptFullness.insert({a->kept.count, a});
}

// A kept key goes, and with it what only it held.
void DropKept(ForgottenEntry* e) {
    KeptOwner* o = e->second.owner;
    Address* a = o->address;
    const size_t before = a->kept.count;
    UnlinkKept<&ForgottenKey::all>(AllKept, e);
    UnlinkKept<&ForgottenKey::byOwner>(o->kept, e);
    UnlinkKept<&ForgottenKey::byAddress>(a->kept, e);
    RefileKept(a, before);
    const unsigned long long ownerID = e->second.ownerID;
    ForgottenKeys.erase(e->first);
    if (o->kept.count == 0) KeptOwners.erase(ownerID);
    LetGoOf(a);
}

void DropKept(std::unordered_map<OpenKey, ForgottenKey, OpenKeyHash>::iterator f) { DropKept(&*f); }

// Past a share the oldest of the share goes; past the bound on all, the oldest of the address
// holding the most (the one just charged among those holding as many); and every key past its age.
void KeepForgottenBounds(KeptOwner* o, Address* a) {
    if (o != nullptr)
        while (o->kept.count > KeptPerConnection) DropKept(o->kept.head);
    if (a != nullptr)
        while (a->kept.count > KeptPerAddress) DropKept(a->kept.head);
    while (ForgottenKeys.size() > ForgottenBound) {
        Address* fullest = KeptFullness.rbegin()->second;
        if (a != nullptr && a->kept.count == fullest->kept.count) fullest = a;
        // Its last key going takes the address with it.
        if (fullest == a && a->kept.count == 1) a = nullptr;
        DropKept(fullest->kept.head);
    }
    for (const long long now = NowMs(); AllKept.head != nullptr && Lapsed(AllKept.head->second.madeAt, now);)
        DropKept(AllKept.head);
}

// Who a kept key is charged to: its connection (ownerID, its serial, or for a query whose
// connection the engine no longer knew, its socket number's mark) and its address.
struct KeptFor {
    unsigned long long ownerID;
    // The address when a record names it, else its host.
    Address* address;
    const char* host;
};

Address* AddressOf(const char* host) {
    auto [a, made] = Addresses.try_emplace(host);
    if (made) a->second.host = host;
    return &a->second;
}

// A query's rows may still come under key, and no asker will take them. A key forgotten again is
// the newest again.
void ForgetKey(const OpenKey& key, bool rowsAsked, const KeptFor& whose) {
    if (const auto f = ForgottenKeys.find(key); f != ForgottenKeys.end()) DropKept(f);
    auto [o, made] = KeptOwners.try_emplace(whose.ownerID);
    if (made) o->second.address = whose.address != nullptr ? whose.address : AddressOf(whose.host);
    KeptOwner* owner = &o->second;
    Address* a = owner->address;
    ForgottenEntry* e = &*ForgottenKeys.emplace(key, ForgottenKey{rowsAsked, NowMs(), owner, whose.ownerID, {}, {}, {}}).first;
    const size_t before = a->kept.count;
    AppendKept<&ForgottenKey::all>(AllKept, e);
    AppendKept<&ForgottenKey::byOwner>(owner->kept, e);
    AppendKept<&ForgottenKey::byAddress>(a->kept, e);
    RefileKept(a, before);
    KeepForgottenBounds(owner, a);
}

OpenKey KeyOf(const Record& r) { return {r.who.conn.protocol, r.who.conn.socket, r.clientNumber}; }

template <unsigned long Record::*Prev, unsigned long Record::*Next>
void Append(Chain& c, unsigned long n, Record& r) {
    r.*Prev = c.tail;
    r.*Next = 0;
    if (c.tail != 0) At(c.tail).*Next = n;
    else c.head = n;
    c.tail = n;
    c.count++;
}

template <unsigned long Record::*Prev, unsigned long Record::*Next>
void Unlink(Chain& c, Record& r) {
    if (r.*Prev != 0) At(r.*Prev).*Next = r.*Next;
    else c.head = r.*Next;
    if (r.*Next != 0) At(r.*Next).*Prev = r.*Prev;
    else c.tail = r.*Prev;
    c.count--;
}

// Files the address again after its chain changed; headAdded: when its oldest record now was
// added (the callers know it without a lookup unless the oldest went).
void Refill(Address* a, unsigned long long headAdded) {
    if (a->filed) Fullness.erase({a->filedCount, a->filedAge, a});
    a->filed = a->chain.count != 0;
    if (!a->filed) return;
    a->filedCount = a->chain.count;
    a->filedAge = ~headAdded;
    Fullness.insert({a->filedCount, a->filedAge, a});
}

Chain& ConnChain(Record& r) {
    if (r.conn == nullptr) return Gone;
    return r.ended ? r.conn->ended : r.conn->chain;
}

// Takes a record off its connection's and address's chains (or the gone chain); a connection or
// address left without records goes. The caller holds LedgerLock.
void Detach(Record& r) {
    Connection* c = r.conn;
    Unlink<&Record::prevConn, &Record::nextConn>(ConnChain(r), r);
    if (c == nullptr) return;
    Address* a = r.address;
    const bool oldest = r.prevAddr == 0;
    Unlink<&Record::prevAddr, &Record::nextAddr>(a->chain, r);
    Refill(a, !oldest ? ~a->filedAge : a->chain.count != 0 ? At(a->chain.head).added : 0);
    r.conn = nullptr;
    if (c->Count() == 0) Connections.erase(r.who.conn.serial);
}

// Takes a record out of the ledger, its chains and the open queries' index. The caller holds
// LedgerLock.
void EraseAt(std::unordered_map<unsigned long, Record>::iterator it) {
    const unsigned long n = it->first;
    Record& r = it->second;
    if (r.kind == Awaited::OpenQuery) {
        const auto o = OpenQueries.find(KeyOf(r));
        if (o != OpenQueries.end() && o->second.n == n) OpenQueries.erase(o);
    }
    Detach(r);
    Address* a = r.address;
    Records.erase(it);
    a->records--;
    LetGoOf(a);
    Last = {};
}

void Erase(unsigned long n) {
    if (const auto it = Records.find(n); it != Records.end()) EraseAt(it);
}

// A live query's record moves between the chain of those whose rows may still come and that of
// the ended ones.
void SetEnded(unsigned long n, Record& r, bool ended) {
    if (r.conn == nullptr || r.ended == ended) return;
    Unlink<&Record::prevConn, &Record::nextConn>(ConnChain(r), r);
    r.ended = ended;
    Append<&Record::prevConn, &Record::nextConn>(ConnChain(r), n, r);
}

unsigned long FreeNumber() {
    const auto step = [](unsigned long n) { return n >= kLastNumber ? kFirstNumber : n + 1; };
    while (Records.contains(NextNumber)) NextNumber = step(NextNumber);
    const unsigned long n = NextNumber;
    NextNumber = step(n);
    return n;
}

// The connection's entry, made with its address on its first record. The caller holds
// LedgerLock; the host name is read before (it is the transport's).
Connection& ConnectionOf(unsigned long long serial, const char* host) {
    auto [it, added] = Connections.try_emplace(serial);
    if (added) it->second.address = AddressOf(host);
    return it->second;
}

// The live address that gives way when the ledger is full: the one holding the most; among
// those holding as many, the asker's own (serial) when it is one, so that a peer at its share
// pays for its own request, else the one whose oldest record is oldest.
Address* FullestFor(unsigned long long serial) {
    Address* fullest = std::get<2>(*Fullness.rbegin());
    if (const auto c = Connections.find(serial); c != Connections.end() &&
                                                 c->second.address->chain.count == fullest->chain.count)
        fullest = c->second.address;
    return fullest;
}

// A record goes for another's room. An open query's rows may still come: its key is kept; a
// query not answered yet needs nothing, its answer finds no record and keeps the key it opens.
void MakeRoom(unsigned long n) {
    const auto it = Records.find(n);
    const Record& r = it->second;
    if (r.kind == Awaited::OpenQuery) ForgetKey(KeyOf(r), r.rowsAsked, {r.who.conn.serial, r.address, nullptr});
    EraseAt(it);
}

// Adds the record under number n; room is made first: the connection's oldest past its bound
// (an ended query before one whose rows may still come), then, while the ledger is full, the
// oldest record of a gone connection, else the oldest of the live address holding the most.
void Add(unsigned long n, const Record& rec, const char* host) {
    const unsigned long long serial = rec.who.conn.serial;
    for (auto c = Connections.find(serial); c != Connections.end() && c->second.Count() >= PerConnection;
         c = Connections.find(serial))
        MakeRoom(c->second.ended.count != 0 ? c->second.ended.head : c->second.chain.head);
    while (Records.size() >= Total && (Gone.count != 0 || !Fullness.empty()))
        MakeRoom(Gone.count != 0 ? Gone.head : FullestFor(serial)->chain.head);
    // After the room is made: an entry whose last record went has gone with it.
    Connection& here = ConnectionOf(serial, host);
    Record& r = Records.emplace(n, rec).first->second;
    r.conn = &here;
    r.added = ++Added;
    Address* a = here.address;
    r.address = a;
    a->records++;
    Append<&Record::prevConn, &Record::nextConn>(here.chain, n, r);
    Append<&Record::prevAddr, &Record::nextAddr>(a->chain, n, r);
    Refill(a, a->chain.count == 1 ? r.added : ~a->filedAge);
}

// An open query's rows now go to the asker of record n, under the module's key; an earlier
// query of the socket under that key has had its last row.
void Open(unsigned long n, unsigned long key) {
    Record& r = At(n);
    const OpenKey k{r.who.conn.protocol, r.who.conn.socket, key};
    if (const auto o = OpenQueries.find(k); o != OpenQueries.end() && o->second.n != n) Erase(o->second.n);
    // A forgotten query of the key has had its last row too.
    if (const auto f = ForgottenKeys.find(k); f != ForgottenKeys.end()) DropKept(f);
    Record& again = At(n);
    again.kind = Awaited::OpenQuery;
    again.clientNumber = key;
    OpenQueries[k] = {n, &again};
    Last = {};
}

bool OpenedHere(long Protocol, unsigned long socket) {
    return DTGetConnectionType(static_cast<DTDWORD>(Protocol), static_cast<DTDWORD>(socket)) == DT_CLIENT_SIDE;
}

// What a row of a key no query of the ledger opened is: a forgotten query's (which the row ends
// when it is its last), else on a connection this process opened, the host's own business.
enum class Unopened { Forgotten, HostsOwn, Nobodys };
Unopened RowOfNoQuery(const OpenKey& k, bool last, bool endOfRows) {
    if (const auto f = ForgottenKeys.find(k); f != ForgottenKeys.end()) {
        if (Lapsed(f->second.madeAt, NowMs())) {
            DropKept(f);
        } else {
            if (last || (endOfRows && !f->second.rowsAsked)) DropKept(f);
            return Unopened::Forgotten;
        }
    }
    return OpenedHere(k.protocol, k.socket) ? Unopened::HostsOwn : Unopened::Nobodys;
}

}  // namespace

void NoteDroppedAnswer(long Protocol, long ConnID, const char* what) {
    Dropped.fetch_add(1, std::memory_order_relaxed);
    Trace(TFEWarning, "ANSWER DROPPED: %s FOR SOCKET %ld, WHOSE ASKER HAS GONE OR WAS NOT KEPT", what, ConnID & 0xFFFF);
    (void)Protocol;
}

unsigned long DroppedAnswers() { return Dropped.load(std::memory_order_relaxed); }

unsigned long AwaitAnswer(Awaited kind, long Protocol, long ConnID, unsigned long clientNumber) {
    Record rec{kind, clientNumber, RequesterOf(Protocol, ConnID), nullptr, 0, 0, 0, 0};
    if (rec.who.conn.serial == 0) return clientNumber;
    const char* host = DTGetConnHostName(static_cast<DTDWORD>(Protocol), static_cast<DTDWORD>(ConnID & 0xFFFF));
    const std::lock_guard<LightLock> hold(LedgerLock);
    const unsigned long n = FreeNumber();
    Add(n, rec, host);
    return n;
}

bool AnswerMayGo(Awaited kind, long Protocol, long ConnID, unsigned long key, bool last, unsigned long openKey,
                 unsigned long* clientNumber, const char* what, bool endOfRows) {
    const unsigned long socket = static_cast<unsigned long>(ConnID) & 0xFFFF;
    if (clientNumber != nullptr) *clientNumber = key;
    bool goes = false, hostsDropped = false;
    {
        const std::lock_guard<LightLock> hold(LedgerLock);
        unsigned long n = 0;
        Record* found = nullptr;
        if (kind == Awaited::OpenQuery) {
            const OpenKey k{Protocol, socket, key};
            if (Last.query.record != nullptr && Last.key == k) {
                n = Last.query.n;
                found = Last.query.record;
            } else if (const auto o = OpenQueries.find(k); o != OpenQueries.end()) {
                Last = {k, o->second};
                n = o->second.n;
                found = o->second.record;
            }
        } else if (EngineNumber(key)) {
            const auto it = Records.find(key);
            if (it != Records.end() && it->second.kind == kind && it->second.who.conn.protocol == Protocol &&
                it->second.who.conn.socket == socket) {
                n = key;
                found = &it->second;
            }
        } else {
            // No number of ours: on a connection this process opened, the host's own business.
            goes = OpenedHere(Protocol, socket);
        }
        // A gone connection's query past the lapse is no longer kept.
        if (found != nullptr && found->conn == nullptr && Lapsed(found->goneAt, NowMs())) {
            Erase(n);
            found = nullptr;
        }
        if (found != nullptr) {
            Record& r = *found;
            goes = StillRequester(r.who);
            if (clientNumber != nullptr && kind != Awaited::OpenQuery) *clientNumber = r.clientNumber;
            if (goes && openKey != 0) {
                Open(n, openKey);
            } else if (!goes && openKey != 0) {
                // Its key never opens here, but the module has opened it.
                ForgetKey({Protocol, socket, openKey}, false, {r.who.conn.serial, r.address, nullptr});
                Erase(n);
            } else if (last || (goes && kind != Awaited::OpenQuery) || (endOfRows && !r.rowsAsked)) {
                // A query's end ends it unless its client asked for rows, as the client's own
                // table does: no row of it may follow.
                Erase(n);
            } else if (endOfRows) {
                SetEnded(n, r, true);
            }
            // A hung-up asker's open query stays on the gone chain until its end, its destroy
            // answer, another query taking its key on the socket, or the ledger needing room
            // (its number then remembers it): its later rows are dropped, whoever holds the number.
        } else if (kind == Awaited::OpenQuery) {
            const Unopened whose = RowOfNoQuery({Protocol, socket, key}, last, endOfRows);
            goes = whose == Unopened::HostsOwn;
            hostsDropped = whose == Unopened::Forgotten && OpenedHere(Protocol, socket);
        } else if (openKey != 0 && !goes) {
            // The answer of a query forgotten before it: the module has opened its key all the same.
            // No record names its asker: the key is charged to the connection on the number now
            // (its address, when the ledger holds its records), else to the number itself.
            const unsigned long long now = IdentityOf(Protocol, ConnID).serial;
            const auto c = Connections.find(now);
            ForgetKey({Protocol, socket, openKey}, false,
                      {now != 0 ? now : kNumbersOwn | SocketMark(Protocol, socket),
                       c != Connections.end() ? c->second.address : nullptr, ""});
        }
    }
    if (hostsDropped) {
        Dropped.fetch_add(1, std::memory_order_relaxed);
        Trace(TFEWarning,
              "ANSWER DROPPED: %s OF QUERY KEY %lu ON SOCKET %lu, A CONNECTION THIS PROCESS OPENED: THE KEY IS A "
              "FORGOTTEN QUERY'S, WHOSE ROWS MAY STILL COME",
              what, key, socket);
    } else if (!goes) {
        NoteDroppedAnswer(Protocol, ConnID, what);
    }
    return goes;
}

void NoteRowsAsked(long Protocol, long ConnID, unsigned long key) {
    const ConnIdentity asker = IdentityOf(Protocol, ConnID);
    const std::lock_guard<LightLock> hold(LedgerLock);
    const auto o = OpenQueries.find({Protocol, asker.socket, key});
    if (o == OpenQueries.end()) return;
    Record& r = *o->second.record;
    // Only the connection whose query it is: a socket number taken again is another client.
    if (r.conn == nullptr || r.who.conn.serial != asker.serial) return;
    r.rowsAsked = true;
    SetEnded(o->second.n, r, false);
}

void ForgetAnswersOf(unsigned long long serial) {
    // Read before the lock: the module manager's own lock is taken for it.
    const bool heard = ModuleHandles(GC_SOCKET_ID);
    const std::lock_guard<LightLock> hold(LedgerLock);
    const long long now = NowMs();
    // Its requests go, their answers dropped when they come (the numbers are the engine's). Its
    // open queries move to the gone chain: their rows name only the socket number, which another
    // connection may hold now. Each step takes one record off; the entry goes with the last.
    for (auto c = Connections.find(serial); c != Connections.end(); c = Connections.find(serial)) {
        const unsigned long n = c->second.ended.count != 0 ? c->second.ended.head : c->second.chain.head;
        Record& r = At(n);
        if (r.kind != Awaited::OpenQuery) {
            // Its answer, when it comes, finds no record (a query's keeps the key it opens).
            Erase(n);
            continue;
        }
        if (heard) {
            Erase(n);
            continue;
        }
        Detach(r);
        r.ended = false;
        r.goneAt = now;
        Append<&Record::prevConn, &Record::nextConn>(Gone, n, r);
    }
    // A module told of the end stops the connection's queries: their keys lapse.
    if (const auto o = KeptOwners.find(serial); heard && o != KeptOwners.end())
        for (size_t left = o->second.kept.count; left > 0; left--) DropKept(o->second.kept.head);
}

void SetAnswerLedgerBounds(size_t total, size_t perConnection) {
    const std::lock_guard<LightLock> hold(LedgerLock);
    Total = total;
    PerConnection = perConnection;
}

size_t AnswerLedgerSize(bool liveOnly) {
    const std::lock_guard<LightLock> hold(LedgerLock);
    return liveOnly ? Records.size() - Gone.count : Records.size();
}

void ForgetForgottenQueries() {
    const std::lock_guard<LightLock> hold(LedgerLock);
    while (AllKept.head != nullptr) DropKept(AllKept.head);
}

void SetForgottenQueryKeysBounds(size_t bound, size_t perAddress, size_t perConnection, long long lapseMs) {
    const std::lock_guard<LightLock> hold(LedgerLock);
    // A share of none would drop the key just kept.
    ForgottenBound = std::max<size_t>(bound, 1);
    KeptPerAddress = std::max<size_t>(perAddress, 1);
    KeptPerConnection = std::max<size_t>(perConnection, 1);
    KeptLapseMs = lapseMs;
    for (auto& [id, owner] : KeptOwners)
        while (owner.kept.count > KeptPerConnection) DropKept(owner.kept.head);
    while (!KeptFullness.empty() && KeptFullness.rbegin()->first > KeptPerAddress)
        DropKept(KeptFullness.rbegin()->second->kept.head);
    KeepForgottenBounds(nullptr, nullptr);
}

void SetForgottenQueryKeysBound(size_t bound) {
    SetForgottenQueryKeysBounds(bound, KeptPerAddress, KeptPerConnection, KeptLapseMs);
}

bool QueryKeyForgotten(long Protocol, unsigned long socket, unsigned long key) {
    const std::lock_guard<LightLock> hold(LedgerLock);
    const auto f = ForgottenKeys.find({Protocol, socket & 0xFFFF, key});
    return f != ForgottenKeys.end() && !Lapsed(f->second.madeAt, NowMs());
}

size_t ForgottenQueryKeys() {
    const std::lock_guard<LightLock> hold(LedgerLock);
    return ForgottenKeys.size();
}

}  // namespace hipx

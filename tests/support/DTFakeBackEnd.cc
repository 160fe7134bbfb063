// The scripted back end, the trace capture and the manual clock of the transport tests.
#include "DTFakeBackEnd.h"

#include <cstdlib>
#include <cstring>

#include "DTInternal.h"

namespace dtfake {
namespace {

// The slots are plain functions that receive only the protocol record, so they find their fake
// through this map, keyed by protocol identifier. One fake per identifier can be alive at a time:
// a second one takes over the entry, and the destructor of either erases it. The function-local
// static is built on first use, so a fake created during static initialisation finds it ready.
std::map<DTDWORD, FakeBackEnd*>& Registry() {
    static std::map<DTDWORD, FakeBackEnd*> fakes;
    return fakes;
}

FakeBackEnd* Of(ProtPtr p) {
    auto it = Registry().find(p->TProtocol);
    return it != Registry().end() ? it->second : nullptr;
}

void SetHost(ConnPtr c) { std::strcpy(c->Host, "fake.host"); }

}  // namespace

// The table's slots, each recording its call in the fake that owns the protocol.
struct Slots {
    // The call text may carry a connection identifier, while slot is the bare name that looks up
    // the scripted answer. The call is logged before the answer is looked up, so scripted failures
    // appear in calls too.
    static DTDWORD Record(ProtPtr p, const std::string& call, const char* slot) {
        FakeBackEnd* f = Of(p);
        if (f == nullptr) return -1;
        f->calls.push_back(call);
        return f->Result(slot);
    }
    static DTDWORD Init(ProtPtr p) { return Record(p, "Init", "Init"); }
    static DTDWORD ShutDown(ProtPtr p) { return Record(p, "ShutDown", "ShutDown"); }
    static DTDWORD Open(ProtPtr p) { return Record(p, "Open", "Open"); }
    static DTDWORD Close(ProtPtr p) { return Record(p, "Close", "Close"); }
    static DTDWORD Enable(ProtPtr p, void*) {
        const DTDWORD r = Record(p, "Enable", "Enable");
        if (r != 0) return r;
        ConnPtr c = p->DT->DTGetConnProc(p, DT_CONN_FREE, DT_SERVER_SIDE, nullptr);
        c->ConnID = DTMakeUnusedConnID(p->TProtocol);
        c->Status = DT_CONN_LISTEN;
        // The listener's service identifier is its own connection identifier, which is the value a
        // test passes to Accept to find this listener again.
        c->ServiceID = c->ConnID;
        SetHost(c);
        return 0;
    }
    static DTDWORD Disable(ProtPtr p, ConnPtr c) {
        const DTDWORD r = Record(p, "Disable " + std::to_string(c->ConnID), "Disable");
        // A refused disable leaves the listener as it was, whereas CloseConnection marks its
        // connection broken whatever the scripted answer.
        if (r == 0) c->Status = DT_CONN_BROKEN;
        return r;
    }
    static DTDWORD OpenConnection(ProtPtr p, void*) {
        ConnPtr c = p->DT->DTGetConnProc(p, DT_CONN_FREE, DT_CLIENT_SIDE, nullptr);
        // The identifier is assigned before the call is recorded because the recorded text
        // contains it.
        c->ConnID = DTMakeUnusedConnID(p->TProtocol);
        const DTDWORD r = Record(p, "OpenConnection " + std::to_string(c->ConnID), "OpenConnection");
        // A failed open is left to the idle pass, as the socket back ends do.
        c->Status = r == 0 ? DT_CONN_OPEN : DT_CONN_BROKEN;
        SetHost(c);
        return r;
    }
    static DTDWORD CloseConnection(ProtPtr p, ConnPtr c) {
        const DTDWORD r = Record(p, "CloseConnection " + std::to_string(c->ConnID), "CloseConnection");
        c->Status = DT_CONN_BROKEN;
        return r;
    }
    static DTDWORD OpenChannel(ProtPtr p, ConnPtr ch, void* data) {
        FakeBackEnd* f = Of(p);
        const DTDWORD number = data != nullptr ? *static_cast<DTDWORD*>(data) : ++f->channelCounter;
        // The channel number goes above the low 16 bits, which repeat the parent's: channel 2 on
        // parent 5 gives 2 * 65536 + 5 = 131077. Without a number from the caller the counter is
        // incremented first, so the first channel is 1.
        ch->ConnID = number * 65536 + (ch->ParentConn->ConnID & 0xFFFF);
        const DTDWORD r = Record(p, "OpenChannel " + std::to_string(ch->ConnID), "OpenChannel");
        ch->Status = r == 0 ? DT_CONN_NEGOTIATE : DT_CONN_BROKEN;
        return r;
    }
    static DTDWORD CloseChannel(ProtPtr p, ConnPtr c) {
        const DTDWORD r = Record(p, "CloseChannel " + std::to_string(c->ConnID), "CloseChannel");
        c->Status = DT_CONN_BROKEN;
        return r;
    }
    static DTDWORD Idle(ProtPtr p, DTPtr) {
        FakeBackEnd* f = Of(p);
        if (f == nullptr) return -1;
        // Idle passes are only counted, not added to calls, so a test can compare calls exactly
        // however often the core idles.
        ++f->idleCalls;
        if (f->onIdle) f->onIdle();
        return 0;
    }
    static DTDWORD Alive(ProtPtr p, DTPtr) {
        if (FakeBackEnd* f = Of(p); f != nullptr) ++f->aliveCalls;
        return 0;
    }
    static DTDWORD Send(ProtPtr p, ConnPtr c, SndPtr s) {
        FakeBackEnd* f = Of(p);
        if (f == nullptr) return -1;
        f->calls.push_back("Send " + std::to_string(c->ConnID));
        const auto* bytes = static_cast<const char*>(s->Data);
        // The outcome is reported through the descriptor's status, not the return value, which is
        // 0 in all four modes; the scripted results are not consulted for this slot.
        switch (f->sendMode) {
            case SendMode::Whole:
                f->written.emplace_back(c->ConnID, std::string(bytes, static_cast<size_t>(s->DataLen)));
                s->Status = 3;
                break;
            case SendMode::Partial:
                // Half is rounded down: of 5 bytes 2 are recorded, and of 1 byte an empty write.
                // DataLen itself is left unchanged.
                f->written.emplace_back(c->ConnID, std::string(bytes, static_cast<size_t>(s->DataLen / 2)));
                s->Status = 2;
                break;
            case SendMode::Nothing:
                break;
            case SendMode::Break:
                // Both statuses are set before the event is raised, so whatever handles it already
                // sees the descriptor given up and the connection broken.
                s->Status = 3;
                c->Status = DT_CONN_BROKEN;
                p->DT->DTAttentionProc(p, c, DT_EVENT_BROKEN);
                break;
        }
        return 0;
    }
};

FakeBackEnd::FakeBackEnd(DTDWORD protocol) : id(protocol) {
    table.TProtocol = protocol;
    table.InitProtocolProc = Slots::Init;
    table.ShutDownProtocolProc = Slots::ShutDown;
    table.OpenProtocolProc = Slots::Open;
    table.CloseProtocolProc = Slots::Close;
    table.EnableConnectionsProc = Slots::Enable;
    table.DisableConnectionsProc = Slots::Disable;
    table.OpenConnectionProc = Slots::OpenConnection;
    table.CloseConnectionProc = Slots::CloseConnection;
    table.OpenChannelProc = Slots::OpenChannel;
    table.CloseChannelProc = Slots::CloseChannel;
    table.IdleProc = Slots::Idle;
    table.SendProc = Slots::Send;
    table.AliveProc = Slots::Alive;
    Registry()[protocol] = this;
}

// Slots that reach Record after this find no fake and answer -1.
FakeBackEnd::~FakeBackEnd() { Registry().erase(id); }

DTDWORD FakeBackEnd::Result(const char* slot) {
    auto it = results.find(slot);
    return it != results.end() ? it->second : 0;
}

DTDWORD FakeBackEnd::Load() { return DTLoadProtocol(&table); }

DTDWORD FakeBackEnd::LoadInitOpen(DTDWORD rcvMax) {
    // The steps run in this order and stop at the first failure. Loading succeeds by answering the
    // identifier, the other two by answering 0.
    if (Load() != id || DTInitProtocol(id, rcvMax) != 0 || DTOpenProtocol(id) != 0) return -1;
    return id;
}

DTDWORD FakeBackEnd::Accept(DTDWORD serviceID, DTDWORD mode) {
    ProtPtr p = Prot();
    ConnPtr listener = DTGetConnFromServiceID(id, serviceID, DT_CONN_LISTEN);
    ConnPtr c = p->DT->DTGetConnProc(p, DT_CONN_FREE, DT_SERVER_SIDE, nullptr);
    c->ConnID = DTMakeUnusedConnID(id);
    c->Status = DT_CONN_OPEN;
    c->ServiceID = serviceID;
    // A listener's own mode wins; the mode argument counts only when no listener has that service
    // identifier.
    c->ConnMode = listener != nullptr ? listener->ConnMode : mode;
    c->GhostConnection = 1;
    SetHost(c);
    p->DT->DTAttentionProc(p, c, DT_EVENT_ESTABLISHED);
    return c->ConnID;
}

void FakeBackEnd::Receive(DTDWORD connID, const void* data, DTDWORD len, DTUDWORD timeIn) {
    ConnPtr c = Conn(connID);
    RcvPtr r = DT->DTGetRcvProc(c, 0, nullptr);
    r->Type = DT_EVENT_DATA;
    // At least one byte is requested because malloc(0) may return null, so an empty block still
    // gets a buffer. The buffer is not freed here but stays with the receive record.
    r->Data = std::malloc(len > 0 ? static_cast<size_t>(len) : 1);
    if (len > 0) std::memcpy(r->Data, data, static_cast<size_t>(len));
    r->DataLen = len;
    r->TimeIn = timeIn;
}

void FakeBackEnd::Break(DTDWORD connID) {
    ConnPtr c = Conn(connID);
    c->Status = DT_CONN_BROKEN;
    DT->DTAttentionProc(Prot(), c, DT_EVENT_BROKEN);
}

// The captured lines are static because the debug and flow procedures are plain functions with no
// object to write to. Captures therefore share them, and creating or destroying one empties them
// for all.
std::vector<std::pair<DTDWORD, std::string>> TraceCapture::debug;
std::vector<std::string> TraceCapture::flow;

namespace {
void OnDebug(DTDWORD level, char* text) { TraceCapture::debug.emplace_back(level, text); }
void OnFlow(char* text) { TraceCapture::flow.emplace_back(text); }
}  // namespace

TraceCapture::TraceCapture(DTUDWORD level) {
    Clear();
    DTSetDebugProc(OnDebug);
    DTSetFlowControlProc(OnFlow);
    DTSetDebugLevel(level);
}

TraceCapture::~TraceCapture() {
    DTSetDebugProc(nullptr);
    DTSetFlowControlProc(nullptr);
    Clear();
}

// Counts lines, not occurrences: a line holding the text twice adds one. Flow lines are not
// searched.
int TraceCapture::Count(const std::string& text) {
    int n = 0;
    for (auto& [level, line] : debug)
        if (line.find(text) != std::string::npos) ++n;
    return n;
}

void TraceCapture::Clear() {
    debug.clear();
    flow.clear();
}

namespace {
struct timespec g_now{};
bool ReadManual(struct timespec* now) {
    *now = g_now;
    return true;
}
}  // namespace

ManualClock::ManualClock(time_t secs, long nsec) {
    // The time is set before the clock is installed, so the first reading already gives it.
    Set(secs, nsec);
    qvdt::SetWallClock(ReadManual);
}

ManualClock::~ManualClock() { qvdt::SetWallClock(nullptr); }

void ManualClock::Advance(long millis) {
    g_now.tv_nsec += (millis % 1000) * 1000000L;
    // The carry must be taken before the next line reduces the nanoseconds. Advancing 2500 ms from
    // 700000000 ns gives 1200000000 ns, so the seconds grow by 2 + 1 and 200000000 ns remain.
    // Adding only the milliseconds below a second keeps the sum under 2000000000, which fits a
    // 32-bit long.
    g_now.tv_sec += millis / 1000 + g_now.tv_nsec / 1000000000L;
    g_now.tv_nsec %= 1000000000L;
}

void ManualClock::Set(time_t secs, long nsec) {
    g_now.tv_sec = secs;
    g_now.tv_nsec = nsec;
}

}  // namespace dtfake

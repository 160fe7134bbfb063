// A scripted transport back end for tests: it fills a protocol table whose slots record every
// call and answer what the test scripted, and drives the core as a real back end would
// (accepting connections, receiving blocks, breaking sockets, writing sends whole or in part).
// Also a capture of the debug and flow-trace lines and a manual wall clock.
#ifndef TESTS_SUPPORT_DTFAKEBACKEND_H
#define TESTS_SUPPORT_DTFAKEBACKEND_H

#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "QVDT.h"

namespace dtfake {

// How the send slot treats a ready descriptor.
enum class SendMode {
    Whole,    // writes it all: status 3
    Partial,  // writes part of it: status 2
    Nothing,  // the socket takes nothing: stays 1
    Break,    // the socket breaks: connection status 6, broken event, descriptor given up
};

class FakeBackEnd {
public:
    explicit FakeBackEnd(DTDWORD protocol = 77);
    ~FakeBackEnd();
    FakeBackEnd(const FakeBackEnd&) = delete;
    FakeBackEnd& operator=(const FakeBackEnd&) = delete;

    // The table handed to DTLoadProtocol; tests may null slots before loading.
    ProtRec table{};
    DTDWORD id;

    // Scripted answers by slot name ("Init", "ShutDown", "Open", "Close", "Enable", "Disable",
    // "OpenConnection", "CloseConnection", "OpenChannel", "CloseChannel"); default 0.
    std::map<std::string, DTDWORD> results;
    // Every slot call in order: the slot name, with the connection identifier where there is one.
    std::vector<std::string> calls;
    SendMode sendMode = SendMode::Whole;
    // The bytes of every write the send slot made, with the connection identifier.
    std::vector<std::pair<DTDWORD, std::string>> written;
    int aliveCalls = 0;
    int idleCalls = 0;
    std::function<void()> onIdle;

    DTDWORD Load();                          // DTLoadProtocol(&table)
    DTDWORD LoadInitOpen(DTDWORD rcvMax);    // load, init, open; the protocol identifier
    ProtPtr Prot() const { return DTGetProt(id, nullptr); }
    ConnPtr Conn(DTDWORD connID) const { return DTGetConnFromID(id, connID); }

    // A connection accepted by a listener of that service: status 4, a ghost until its
    // established event is dispatched; the event is queued. Answers its identifier.
    DTDWORD Accept(DTDWORD serviceID, DTDWORD mode = 0);
    // A block read from the socket: queued as one data message of the connection.
    void Receive(DTDWORD connID, const void* data, DTDWORD len, DTUDWORD timeIn = 0);
    void Receive(DTDWORD connID, const std::string& bytes) {
        Receive(connID, bytes.data(), static_cast<DTDWORD>(bytes.size()));
    }
    // The socket broke: status 6 and the broken event, as a back end reports it.
    void Break(DTDWORD connID);

private:
    friend struct Slots;
    DTDWORD Result(const char* slot);
    DTDWORD channelCounter = 0;
};

// Debug and flow-trace lines of the core, captured while the object lives.
class TraceCapture {
public:
    explicit TraceCapture(DTUDWORD level = 0);
    ~TraceCapture();
    static std::vector<std::pair<DTDWORD, std::string>> debug;
    static std::vector<std::string> flow;
    // Debug lines that contain the text.
    static int Count(const std::string& text);
    static void Clear();
};

// A wall clock that moves only when told to.
class ManualClock {
public:
    explicit ManualClock(time_t secs = 1700000000, long nsec = 0);
    ~ManualClock();
    static void Advance(long millis);
    static void Set(time_t secs, long nsec);
};

// A data message the interposers received.
struct Delivered {
    DTDWORD type;
    DTDWORD connID;
    std::string data;
};

}  // namespace dtfake

#endif

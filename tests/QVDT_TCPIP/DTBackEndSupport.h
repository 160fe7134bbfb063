// Helpers of the back-end tests: an interposer recording every message and event the pump
// delivers, a pump that runs until a condition holds (bounded), and a byte pattern.
#ifndef QVDT_TCPIP_DTBACKENDSUPPORT_H
#define QVDT_TCPIP_DTBACKENDSUPPORT_H

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "QVDT.h"
#include "TCPTestSupport.h"

namespace backendtest {

struct Message {
    DTDWORD type;
    DTDWORD connID;
    std::string data;
};

inline std::vector<Message>& Seen() {
    static std::vector<Message> seen;
    return seen;
}

inline DTDWORD Record(DTDWORD type, const void* data, DTDWORD len, DTDWORD, DTDWORD connID, DTDWORD) {
    Seen().push_back({type, connID, data != nullptr ? std::string(static_cast<const char*>(data), static_cast<size_t>(len)) : ""});
    return 0;
}

// Messages or events of that type the interposer saw.
inline int Count(DTDWORD type) {
    int n = 0;
    for (const auto& m : Seen()) n += m.type == type;
    return n;
}

// Runs the transport's pump until the condition holds; false when the time ran out.
inline bool PumpUntil(const std::function<bool()>& done, int ms = 5000) {
    return tcptest::WaitFor([&] { return done() || (DTRun(), done()); }, std::chrono::milliseconds(ms));
}

inline std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}

}  // namespace backendtest

#endif

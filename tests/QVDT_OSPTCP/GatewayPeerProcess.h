// The scriptable Python gateway peer as a separate process, for the gateway engine's end-to-end
// tests: the peer's path comes from QV_GW_PEER (the interpreter from QV_PYTHON); commands go to
// its stdin and its events are awaited while the connection is pumped, always to a deadline.
#ifndef TESTS_QVDT_OSPTCP_GATEWAYPEERPROCESS_H
#define TESTS_QVDT_OSPTCP_GATEWAYPEERPROCESS_H

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "OSPPeerProcess.h"

namespace osptest {

class GatewayPeer : public PeerProcess {
public:
    explicit GatewayPeer(const std::vector<std::string>& args) : PeerProcess(args, "QV_GW_PEER", "gwpeer.py") {}

    // The port a serving peer listens on, or 0 when it did not say in time.
    long Port() {
        const std::string ready = Wait("READY ");
        return ready.empty() ? 0 : std::stol(ready.substr(6));
    }

    // The fields of the next message of class cls that the peer receives (name -> value as the
    // peer prints it: numbers in decimal, texts %-escaped, bytes and objects in hex); empty at
    // the deadline.
    std::map<std::string, std::string> Recv(int cls, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        return Fields(Wait("RECV " + std::to_string(cls) + " ", limit));
    }

    // The bytes, in hex, of the next message of class cls that the peer sends; "" at the deadline.
    std::string Sent(int cls, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        const std::string line = Wait("SENT " + std::to_string(cls) + " ", limit);
        std::istringstream in(line);
        std::string word, cl, hex;
        in >> word >> cl >> hex;
        return hex;
    }

    static std::map<std::string, std::string> Fields(const std::string& line) {
        std::map<std::string, std::string> out;
        std::istringstream in(line);
        std::string word;
        while (in >> word) {
            const size_t eq = word.find('=');
            if (eq != std::string::npos) out[word.substr(0, eq)] = word.substr(eq + 1);
        }
        return out;
    }
};

}  // namespace osptest

#endif

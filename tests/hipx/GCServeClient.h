// The serving-side tests' client: the gateway peer connected to the engine's listener, its
// send-and-receive channel open, asked one request at a time.
#ifndef TESTS_HIPX_GCSERVECLIENT_H
#define TESTS_HIPX_GCSERVECLIENT_H

#include <map>
#include <sstream>
#include <string>

#include "GatewayPeerProcess.h"

namespace gctest {

struct ServeClient {
    osptest::GatewayPeer peer;
    long channel = -1;
    explicit ServeClient(long port) : peer({"--connect", "127.0.0.1:" + std::to_string(port)}) {
        std::istringstream in(peer.Wait("OPENED "));
        std::string word;
        long rc = -1;
        in >> word >> rc >> channel;
        if (rc != 0) channel = -1;
    }
    std::map<std::string, std::string> Ask(const std::string& cmd, int answer) {
        peer.Cmd(cmd);
        return peer.Recv(answer);
    }
    // Logs in with that user type; whether the engine accepted it.
    bool Login(const std::string& user, unsigned long cid, int usertype = 1) {
        const auto r = Ask("login100 user=" + user + " cid=" + std::to_string(cid) + " usertype=" +
                               std::to_string(usertype),
                           101);
        const auto it = r.find("Result");
        return it != r.end() && it->second == "0";
    }
};

}  // namespace gctest

#endif

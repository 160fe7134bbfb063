// SOCKS client: the SOCKS 4a and SOCKS 5 (with username and password authentication)
// exchanges over a socket already connected to the proxy. Every exchange waits at most
// five seconds; fields the protocol cannot carry are refused before anything is written.
#include "Socks.h"

#include <chrono>
#include <cstring>

#include "TCPSys.h"
#include "TCPUtil.h"

namespace {

// The budget starts afresh for each send and each reply. A SOCKS 5 connection with a password
// makes three of each, so the whole handshake can take several times this long.
constexpr int kTimeoutMs = 5000;
constexpr size_t kMaxField = 255;      // one length byte
// The fixed bytes are version, command, two of port and four of address, so 512 - 8 - 2 = 502.
constexpr size_t kMaxV4AStrings = 502; // 512-byte request less the fixed bytes and two zeros

struct CodeText {
    long code;
    const char* text;
};

// SocksErrorDesc searches this table from the top, so the order of rows is free. A code without a
// row here is described as "Unknown", so a new return value in the functions below needs its own
// row.
constexpr CodeText kTexts[] = {
    {0, "None"},
    {-1, "Socks generic library error"},
    {10, "Unknown remote host"},
    {30, "Connection closed by remote host"},
    {40, "Malformed replay from socks server"},
    {50, "Request rejected or failed by socks server"},
    {60, "Request rejected becasue SOCKS server cannot connect to identd on the client"},
    {70, "Request rejected because the client program and identd report different user-ids"},
    {80, "Failed to parse the authentication reply from the socks server"},
    {90, "Authentication failed"},
    {110, "Socks server response timeout"},
    {1100, "Negotation method not implemented"},
    {1200, "No acceptable negotiation method."},
    {1300, "Unsupported address type"},
    {1400, "Unsupported command ID"},
    {1500, "General SOCKS server failure"},
    {1600, "Connection not allowed by ruleset"},
    {1700, "Network unreachable"},
    {1800, "Host unreachable"},
    {1900, "Connection refused by SOCKS server"},
    {2000, "TTL expired"},
    {2100, "Invalid address"},
    {2200, "Authentication required by SOCKS server"},
};

size_t Len(const char* s) { return s != nullptr ? std::strlen(s) : 0; }

// -1 (closed or failed) gives 30, -2 (time-out) gives 110.
long IoCode(int r) { return r == -2 ? 110 : 30; }

// Gives 0 only when the whole buffer has gone out, because socket_write carries on after partial
// sends and reports anything less as negative.
long Send(int sd, const unsigned char* buf, size_t len) {
    int r = socket_write(sd, buf, static_cast<int>(len), kTimeoutMs);
    return r < 0 ? IoCode(r) : 0;
}

using Clock = std::chrono::steady_clock;

// Exactly len bytes of a reply, read before the deadline: a reply may come in several segments,
// and what follows it on the socket belongs to the connection, not to the reply. 30 when the
// proxy closed before the reply began, 40 when it closed partway, 110 at the deadline.
long ReceiveExactly(int sd, unsigned char* buf, int len, Clock::time_point deadline, bool begun = false) {
    for (int got = 0; got < len;) {
        // The time left is worked out again on each pass, so a proxy that sends its reply byte by
        // byte does not restart the wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return 110;
        const int r = socket_read(sd, buf + got, len - got, static_cast<int>(left));
        if (r == -2) return 110;
        // The flag begun says that an earlier call already took part of the same reply. ReplyV5
        // sets it after the head, so a close there gives 40 even though got is still 0 in this
        // call.
        if (r < 0) return begun || got > 0 ? 40 : 30;
        got += r;
    }
    return 0;
}

// For a reply whose length is known beforehand and is read in one call, with a deadline of its
// own.
long ReceiveExactly(int sd, unsigned char* buf, int len) {
    return ReceiveExactly(sd, buf, len, Clock::now() + std::chrono::milliseconds(kTimeoutMs));
}

// Returns the position after the copied bytes, so calls can be chained. With n at 0 the copy is
// skipped, since s may then be null, as for a missing user name.
unsigned char* Put(unsigned char* p, const char* s, size_t n) {
    if (n > 0) std::memcpy(p, s, n);
    return p + n;
}

// Tries to resolve the name locally first. Only when that fails does the name itself travel in the
// request, for the proxy to resolve; a null user is sent as an empty string.
long RequestV4A(int sd, const char* host, unsigned short port, const char* user) {
    in_addr dest{};
    bool named = !qvtcp::ResolveIPv4(host, &dest);
    size_t ul = Len(user), hl = named ? Len(host) : 0;
    // Keeps the request inside req: a 255-byte name with a 247-byte user makes 502 and passes, one
    // byte more is refused. The host's own length is checked even when it resolved and will not be
    // sent.
    if (ul > kMaxField || Len(host) > kMaxField || ul + hl > kMaxV4AStrings) return -1;
    unsigned char req[512];
    unsigned char* p = req;
    *p++ = 4;
    *p++ = 1;
    *p++ = static_cast<unsigned char>(port >> 8);
    *p++ = static_cast<unsigned char>(port);
    if (named) {
        const unsigned char invalid[4] = {0, 0, 0, 1};
        std::memcpy(p, invalid, 4);
    } else {
        std::memcpy(p, &dest.s_addr, 4);
    }
    p += 4;
    p = Put(p, user, ul);
    *p++ = 0;
    if (named) {
        p = Put(p, host, hl);
        *p++ = 0;
    }
    return Send(sd, req, static_cast<size_t>(p - req));
}

long ReplyV4A(int sd) {
    // Only the first two bytes are used. The six of port and address are read as well, because
    // anything left behind would look like the start of the connection's data.
    unsigned char rep[8];
    if (long rc = ReceiveExactly(sd, rep, sizeof rep)) return rc;
    if (rep[0] != 0) return 40;
    switch (rep[1]) {
        case 90: return 0;
        case 91: return 50;
        case 92: return 60;
        case 93: return 70;
        default: return -1;
    }
}

// Runs only after the proxy has chosen method 2. Each length goes into one byte, which relies on
// SocksConnect having refused fields over 255; a null user or password is sent with length 0.
long AuthenticateV5(int sd, const char* user, const char* password) {
    size_t ul = Len(user), pl = Len(password);
    unsigned char req[512];
    unsigned char* p = req;
    *p++ = 1;
    *p++ = static_cast<unsigned char>(ul);
    p = Put(p, user, ul);
    *p++ = static_cast<unsigned char>(pl);
    p = Put(p, password, pl);
    if (long rc = Send(sd, req, static_cast<size_t>(p - req))) return rc;
    unsigned char rep[2];
    if (long rc = ReceiveExactly(sd, rep, sizeof rep)) return rc;
    // This exchange has its own version number, 1, not the 5 of the messages around it.
    if (rep[0] != 1) return 80;
    return rep[1] != 0 ? 90 : 0;
}

long MethodSelectionV5(int sd, const char* user, const char* password) {
    // Version 5, then two methods on offer: 0, no authentication, and 2, user name and password.
    // Method 2 is offered even without credentials, so the proxy may pick it and end in 2200
    // below.
    const unsigned char req[4] = {5, 2, 0, 2};
    if (long rc = Send(sd, req, sizeof req)) return rc;
    unsigned char rep[2];
    if (long rc = ReceiveExactly(sd, rep, sizeof rep)) return rc;
    if (rep[0] != 5) return 40;
    if (rep[1] == 0) return 0;
    if (rep[1] != 2) return 1100;
    // One of the two is enough to go on; the missing one is sent empty.
    if (user == nullptr && password == nullptr) return 2200;
    return AuthenticateV5(sd, user, password);
}

long RequestV5(int sd, int command, int addrtype, const in_addr& dest, const char* host, unsigned short port) {
    if (command != 1) return 1400;
    if (addrtype != 1 && addrtype != 3) return 1300;
    unsigned char req[512];
    unsigned char* p = req;
    *p++ = 5;
    *p++ = static_cast<unsigned char>(command);
    *p++ = 0;
    *p++ = static_cast<unsigned char>(addrtype);
    if (addrtype == 1) {
        std::memcpy(p, &dest.s_addr, 4);
        p += 4;
    } else {
        size_t hl = Len(host);
        *p++ = static_cast<unsigned char>(hl);
        p = Put(p, host, hl);
    }
    *p++ = static_cast<unsigned char>(port >> 8);
    *p++ = static_cast<unsigned char>(port);
    return Send(sd, req, static_cast<size_t>(p - req));
}

// The reply's head, then exactly the bound address its type names and the port, so that the
// connection's first byte is the destination's.
long ReplyV5(int sd) {
    // One deadline covers the head, the length byte and the rest, so splitting the read does not
    // lengthen the wait.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kTimeoutMs);
    // Sized for the longest reply, one with a name: 4 + 1 + 255 + 2 = 262 bytes.
    unsigned char rep[4 + 1 + kMaxField + 2];
    if (long rc = ReceiveExactly(sd, rep, 4, deadline)) return rc;
    if (rep[0] != 5) return 40;
    int at = 4, rest = 0;
    switch (rep[3]) {
        case 1: rest = 4 + 2; break;   // IPv4
        case 4: rest = 16 + 2; break;  // IPv6
        case 3:                        // a name behind its length byte
            if (long rc = ReceiveExactly(sd, rep + at, 1, deadline, true)) return rc;
            // The length byte is stored and stepped over. For a name of 11 bytes, at goes from 4
            // to 5 and rest becomes 13, the name and the port.
            rest = rep[at++] + 2;
            break;
        default: return 40;  // no way to know where the reply ends
    }
    if (long rc = ReceiveExactly(sd, rep + at, rest, deadline, true)) return rc;
    // The status is looked at only after the full reply has been read, so a refusal cut short
    // gives 40 instead of its own code. Status 1 and unlisted values give 1500.
    switch (rep[1]) {
        case 0: return 0;
        case 2: return 1600;
        case 3: return 1700;
        case 4: return 1800;
        case 5: return 1900;
        case 6: return 2000;
        case 7: return 1400;
        case 8: return 1300;
        case 9: return 2100;
        default: return 1500;
    }
}

}  // namespace

extern "C" {

// On 0 the socket stands at the first byte from the destination. On any other code it is left
// open, and closing it is up to the caller, as MakeConnection does.
long SocksConnect(int sd, int version, const char* remote_host, unsigned short remote_port, const char* username,
                  const char* password) {
    if (remote_host == nullptr || remote_port == 0) return 10;
    if (version == SOCKS_VERSION_4A) {
        if (long rc = RequestV4A(sd, remote_host, remote_port, username)) return rc;
        return ReplyV4A(sd);
    }
    if (version != SOCKS_VERSION_5) return -1;
    if (Len(username) > kMaxField || Len(password) > kMaxField || Len(remote_host) > kMaxField) return -1;
    in_addr dest{};
    // Without a local address the request uses address type 3 and leaves the name to the proxy.
    bool resolved = qvtcp::ResolveIPv4(remote_host, &dest);
    if (long rc = MethodSelectionV5(sd, username, password)) return rc;
    if (long rc = RequestV5(sd, 1, resolved ? 1 : 3, dest, remote_host, remote_port)) return rc;
    return ReplyV5(sd);
}

const char* SocksErrorDesc(long code) {
    for (const CodeText& t : kTexts)
        if (t.code == code) return t.text;
    return "Unknown";
}

// Returns len when everything is written, -1 on failure and -2 on time-out. Time is counted in
// rounds of 1000, not measured: a timeout of 5000 allows five rounds, and a round that sent
// something counts too.
int socket_write(int sd, const void* buffer, int len, int timeout) {
    const auto* p = static_cast<const unsigned char*>(buffer);
    int done = 0;
    for (int spent = 0;;) {
        if (WaitToSend(sd) != 0 && done < len) {
            // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising
            // SIGPIPE, which would end the process by default.
            ssize_t n = qvtcp::Send(sd, p + done, static_cast<size_t>(len - done), MSG_NOSIGNAL);
            if (n == 0) return -1;
            const int err = n < 0 ? qvtcp::SocketErrno() : 0;
            if (n < 0 && err != EAGAIN && err != EWOULDBLOCK) return -1;
            if (n > 0) done += static_cast<int>(n);
        }
        // Tested before the round is charged, so a write completed in the last round still
        // succeeds.
        if (done >= len) return len;
        spent += 1000;
        if (spent >= timeout) return -2;
    }
}

// Returns as soon as some data arrives, possibly fewer bytes than len, which is why ReceiveExactly
// loops. A timeout that is not a multiple of 1000 is rounded up: 1500 allows two rounds, 300 still
// allows one.
int socket_read(int sd, void* buffer, int len, int timeout) {
    for (int spent = 0;;) {
        if (WaitToRecv(sd) != 0) {
            ssize_t n = qvtcp::Recv(sd, buffer, static_cast<size_t>(len), 0);
            if (n == 0) return -1;
            if (n > 0) return static_cast<int>(n);
            const int err = qvtcp::SocketErrno();
            if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR) return -1;
        }
        spent += 1000;
        if (spent >= timeout) return -2;
    }
}

}  // extern "C"

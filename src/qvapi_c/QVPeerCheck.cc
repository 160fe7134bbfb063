// The optional peer check of the OSP parameter negotiation: a client fills the bytes that follow
// its socket-open request with a random number and a check value derived from it, so that a
// server of the system can tell the client is the system's own. The rule is kept here and in
// QVApiInternal.h, where it is described.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>

#include "OSPFormat.h"
#include "QVApiInternal.h"

namespace {

std::atomic<int> gCheckWidth{0};

unsigned long long PowerOfTen(int digits) {
    unsigned long long p = 1;
    for (int i = 0; i < digits; i++) p *= 10;
    return p;
}

// Writes the decimal text of value into an n-byte field already cleared.
void PutDecimal(char* field, int n, unsigned long long value) {
    char text[24];
    const int len = std::snprintf(text, sizeof text, "%llu", value);
    std::memcpy(field, text, static_cast<size_t>(len < n ? len : n));
}

}  // namespace

unsigned long long CheckParamNegotiationValue(unsigned long long number, int width) {
    const int digits = width < kPeerCheckMaxDigits ? width : kPeerCheckMaxDigits;
    const unsigned long long limit = PowerOfTen(digits);
    return (number % limit * kPeerCheckFactor + kPeerCheckAddend) % limit;
}

void MyDTSetCheckParamNegotiation(int width) {
    // The two fields must fit the socket-open request whole: the transport builds no request
    // around a cut check.
    if (width < 1 || width > kPeerCheckMaxWidth) {
        QVTrace(QVSource_API, QVLevel_Error, "MyDTSetCheckParamNegotiation: width %d refused (1 to %d)", width,
                kPeerCheckMaxWidth);
        return;
    }
    gCheckWidth.store(width);
    QVTrace(QVSource_API, QVLevel_Normal, "MyDTSetCheckParamNegotiation: %d", width);
    DTSetCheckParamNegotiation(CheckParamNegotiation);
}

long CheckParamNegotiation(char* Buff, long* Len, int ImServer) {
    if (ImServer != 0) return 0;  // a server checks nothing: it takes what the transport read
    const int n = gCheckWidth.load();
    if (Buff == nullptr || Len == nullptr || n < 1 || *Len < 2L * n + 1) return 1;  // nothing added
    QVTrace(QVSource_API, QVLevel_Normal, "CheckParamNegotiation: %d", n);
    std::minstd_rand generator(
        static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count()));
    const int digits = n < kPeerCheckMaxDigits ? n : kPeerCheckMaxDigits;
    const unsigned long long number = generator() % PowerOfTen(digits);
    std::memset(Buff, 0, static_cast<size_t>(2 * n + 1));
    PutDecimal(Buff, n, CheckParamNegotiationValue(number, n));
    PutDecimal(Buff + n, n, number);
    for (int i = 0; i < 2 * n; i++) Buff[i] = static_cast<char>(Buff[i] ^ kPeerCheckMask);
    *Len = 2L * n;
    return 0;
}

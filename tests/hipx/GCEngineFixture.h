// What the engine tests share: the gateway dictionary as the engine's, the engine module (3) and
// an application module (65030) registered with the module manager, each recording the calls it
// gets; an application dictionary with a quote class and the two fast-transaction classes; the
// engine's trace lines captured.
#ifndef TESTS_HIPX_GCENGINEFIXTURE_H
#define TESTS_HIPX_GCENGINEFIXTURE_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <mutex>
#include <string>
#include <vector>

#include "GCEngine.h"
#include "GCInternal.h"
#include "MLAdapters.h"
#include "PRArgs.h"
#include "SKFixture.h"
#include "TFTrace.h"

namespace gctest {

constexpr long kEngine = 3;
constexpr long kApp = 65030;
constexpr long kQuoteID = 500;
constexpr long kFastA = 30014;
constexpr long kFastB = 30016;
constexpr long kBigID = 600;  // one text of 40000 bytes: more than a message may hold
constexpr unsigned long kBigSize = 40000;

// The application's object: a number, a price and a short name.
struct QuoteRec {
    unsigned long Id;
    double Px;
    char Name[9];
};

// One call that a registered module received.
struct Call {
    long from, to;
    EntityAction ea;
    long classID;
    std::string entity;  // the class's bytes
    LTUD p1[4], p2[4];
};

inline std::vector<Call>& Calls() {
    static std::vector<Call> calls;
    return calls;
}

inline std::vector<std::string>& TraceLines() {
    static std::vector<std::string> lines;
    return lines;
}

inline int TraceCount(const std::string& text) {
    int n = 0;
    for (const auto& l : TraceLines()) n += l.find(text) != std::string::npos;
    return n;
}

inline SkeletonPtr& GatewayDict() {
    static SkeletonPtr sk = InitSkeletonhipx();
    return sk;
}

inline SkeletonPtr& AppDict() {
    static SkeletonPtr sk = [] {
        using namespace qvtest;
        const unsigned long px = offsetof(QuoteRec, Px), name = offsetof(QuoteRec, Name);
        return BuildDictionary(
            {{StructType, kQuoteID, "Quote", sizeof(QuoteRec), {Prim("Id", TypeULONG, 0), Prim("Px", TypeDOUBLE, px), Str("Name", name, 9)}},
             {StructType, kFastA, "FastA", sizeof(QuoteRec), {Prim("Id", TypeULONG, 0), Prim("Px", TypeDOUBLE, px), Str("Name", name, 9)}},
             {StructType, kFastB, "FastB", sizeof(QuoteRec), {Prim("Id", TypeULONG, 0), Prim("Px", TypeDOUBLE, px), Str("Name", name, 9)}},
             {StructType, kBigID, "Big", kBigSize, {Str("Text", 0, kBigSize)}}},
            {{"Quote", 1, "ById", 1, {Seg(TypeULONG, 0, sizeof(unsigned long))}}});
    }();
    return sk;
}

inline long RecordCall(long MyModuleID, long ModuleID, EntityAction EA, long EntityID, void* Entity, long,
                       LTUD* Param1, LTUD* Param2) {
    Call c{ModuleID, MyModuleID, EA, EntityID, {}, {}, {}};
    SkeletonPtr sk = MyModuleID == kEngine ? GatewayDict() : AppDict();
    if (ObjPtr obj = SKFindObj(sk, nullptr, EntityID); obj != nullptr && Entity != nullptr)
        c.entity.assign(static_cast<char*>(Entity), obj->ObjSize);
    if (Param1 != nullptr) std::memcpy(c.p1, Param1, sizeof c.p1);
    if (Param2 != nullptr) std::memcpy(c.p2, Param2, sizeof c.p2);
    Calls().push_back(c);
    return 0;
}

// Lines may come from several threads at once (a refusal beside another thread's line).
inline void CaptureTrace(char*, TFErrorType, unsigned int, char* text, int, unsigned long, char*) {
    static std::mutex writing;
    std::lock_guard<std::mutex> hold(writing);
    TraceLines().emplace_back(text != nullptr ? text : "");
}

// Once per process: the module manager with the two modules, the engine's dictionary and module.
inline void SetUpEngine() {
    static bool done = [] {
        MLInit();
        MLRegisterModuleExt(kEngine, const_cast<char*>("GClient"), &GatewayDict(), nullptr, RecordCall, nullptr,
                            nullptr, nullptr);
        MLRegisterModuleExt(kApp, const_cast<char*>("QVApiMainModule"), &AppDict(), nullptr, RecordCall, nullptr,
                            nullptr, nullptr);
        hipx::SetEngineModule(kEngine, GatewayDict());
        TFSetLogHandler(CaptureTrace);
        return true;
    }();
    (void)done;
    Calls().clear();
    TraceLines().clear();
}

// The wire form of a gateway record with its class first.
inline std::string Encode(long classID, void* record) {
    std::string out(32768, '\0');
    long len = static_cast<long>(out.size());
    if (SKxMsg2NetBuff(GatewayDict(), nullptr, classID, record, out.data(), &len, 1) != 0) return "";
    out.resize(static_cast<size_t>(len));
    return out;
}

inline std::string Hex(const std::string& bytes) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(d[c >> 4]);
        out.push_back(d[c & 15]);
    }
    return out;
}

// A loopback port that nobody uses now.
// A process argument vector for the option pass; the words stay alive while it does.
struct Args {
    explicit Args(std::vector<std::string> w) : words(std::move(w)) {
        words.insert(words.begin(), "prog");
        for (auto& s : words) ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
        SetArgs(static_cast<int>(words.size()), ptrs.data());
    }
    ~Args() { SetArgs(0, nullptr); }
    std::vector<std::string> words;
    std::vector<char*> ptrs;
};

// Closes a socket of the test's own (where sockets are not files, through Winsock).
inline void CloseTestSocket(long long fd) {
#if defined(_WIN32)
    closesocket(static_cast<SOCKET>(fd));
#else
    close(static_cast<int>(fd));
#endif
}

// A port for a test that must name one before it listens (its port options are what it tests).
// It is drawn below the kernel's range of ephemeral ports, which every connect and every bind to
// port 0 on the machine takes from, so that no other program's connection can take it between
// this probe and the listen; a random draw, checked free on every address, keeps tests that run
// side by side apart.
inline long FreePort() {
#if defined(_WIN32)
    WSADATA data;  // Winsock counts its users: the probe is one while it lives
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 0;
#endif
    long low = 32768;  // the kernel's default start of the ephemeral range
#if !defined(_WIN32)
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        long first = 0, last = 0;
        if (std::fscanf(f, "%ld %ld", &first, &last) == 2 && first > 12000) low = first;
        std::fclose(f);
    }
#endif
    std::random_device seed;
    std::mt19937 draw(seed());
    std::uniform_int_distribution<long> pick(10000, low - 1);
    long port = 0;
    for (int tries = 0; tries < 500 && port == 0; tries++) {
        const long candidate = pick(draw);
        const auto fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(static_cast<unsigned short>(candidate));
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) port = candidate;
        CloseTestSocket(fd);
    }
#if defined(_WIN32)
    WSACleanup();
#endif
    return port;
}

}  // namespace gctest

#endif

// Shared fixture of the transport tests: a started transport with connections placed at the
// head of their lists, the trace capture on, and an interposer that records what it sees.
#ifndef TESTS_QVDT_DTTESTFIXTURE_H
#define TESTS_QVDT_DTTESTFIXTURE_H

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DTFakeBackEnd.h"
#include "DTInternal.h"
#include "QVDT.h"

namespace dttest {

// What a recording interposer saw, and what it answers.
struct Seen {
    DTDWORD type;
    DTDWORD connID;
    std::string data;
    DTDWORD key;
};

struct Recorder {
    static std::vector<Seen> seen;
    static DTDWORD answer;  // -1: pass the type on unchanged
    static std::function<void(const Seen&)> hook;

    static DTDWORD Proc(DTDWORD Type, const void* Data, DTDWORD DataLen, DTDWORD, DTDWORD ConnID, DTDWORD key) {
        seen.push_back({Type, ConnID, std::string(static_cast<const char*>(Data), Data ? DataLen : 0), key});
        if (hook) hook(seen.back());
        return answer == -1 ? Type : answer;
    }
    static void Reset() {
        seen.clear();
        answer = 0;
        hook = nullptr;
    }
};

inline std::vector<Seen> Recorder::seen;
inline DTDWORD Recorder::answer = 0;
inline std::function<void(const Seen&)> Recorder::hook;

class Transport : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(DTInit(), 0);
        DTSetPriority(1);
        trace = std::make_unique<dtfake::TraceCapture>(0);
        Recorder::Reset();
    }
    void TearDown() override {
        trace.reset();
        while (DT != nullptr) DTShutDown();
        DTSetPriority(1);
        qvdt::ResetOSPSECS();
        Recorder::Reset();
    }
    std::unique_ptr<dtfake::TraceCapture> trace;
};

// Joined wire form: each message led by its 2-byte big-endian length.
inline std::string Joined(const std::vector<std::string>& msgs) {
    std::string out;
    for (const std::string& m : msgs) {
        out.push_back(static_cast<char>((m.size() >> 8) & 0xFF));
        out.push_back(static_cast<char>(m.size() & 0xFF));
        out += m;
    }
    return out;
}

}  // namespace dttest

#endif

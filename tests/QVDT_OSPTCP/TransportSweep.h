// The host procedures of a transport sweep: the debug procedure, the flow-control procedure, a
// block procedure (zlib, as the wire describes compressed blocks) and the negotiation check hook
// share one count of lines; at the line the sweep names they run the test's action once (close
// what the line is about, or shut down), and nothing more. A block procedure's call is also swept
// with the procedure answering a block after its action, as a host's compressor may.
#ifndef TESTS_QVDT_OSPTCP_TRANSPORTSWEEP_H
#define TESTS_QVDT_OSPTCP_TRANSPORTSWEEP_H

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "OSPFormat.h"
#include "QVDT.h"

namespace sweeptest {

enum class Act { Count, Close, Shutdown };
struct Sweeper {
    long fireAt = 0;  // 0: only count
    Act act = Act::Count;
    long lines = 0;
    bool fired = false;
    bool inside = false;
    bool answers = false;  // the block procedure still answers with its block after the action
};
inline Sweeper gSweep;
// The lines of the counting run that were calls of the block procedure, and its debug texts.
inline std::vector<long> gBlockLines;
inline std::vector<std::string> gCountedTexts;
// Whether a debug line of the counting run held the text.
inline bool Counted(const char* text) {
    for (const auto& t : gCountedTexts)
        if (t.find(text) != std::string::npos) return true;
    return false;
}
// What a sweep does at its line: act on the connection the line names (0 when none).
inline void (*gAction)(Act act, long named) = nullptr;

// One line of any kind; true when the action ran at it.
inline bool Line(long named) {
    if (gSweep.inside || gSweep.fired) return false;
    if (++gSweep.lines != gSweep.fireAt) return false;
    gSweep.inside = true;
    gSweep.fired = true;
    if (gAction != nullptr) gAction(gSweep.act, named);
    gSweep.inside = false;
    return true;
}

// The connection a text names: "ConnID=<n>" of a debug line, or the socket of a flow line's
// header "[p160s001c003]"; 0 for none.
inline long Named(const char* text) {
    long id = 0;
    if (const char* p = std::strstr(text, "ConnID=")) std::sscanf(p + 7, "%ld", &id);
    if (id <= 0)
        if (const char* p = std::strstr(text, "[p")) {
            long prot = 0, sock = 0, ch = 0;
            if (std::sscanf(p, "[p%3lds%3ldc%3ld]", &prot, &sock, &ch) == 3) id = sock;
        }
    return id;
}

inline void DebugLine(DTDWORD, char* text) {
    if (gSweep.fireAt == 0) gCountedTexts.emplace_back(text);
    Line(Named(text));
}
inline void FlowLine(char* text) { Line(Named(text)); }

// A client's request carries nothing after its fields (mode 0); a server takes every request.
inline long CheckHook(char*, long*, int mode) {
    Line(0);
    return mode == 0 ? 1 : 0;
}

// zlib at level 1 over bodies above 255 bytes, kept only when smaller; decompression into at most
// 32812 bytes.
inline DTDWORD Block(DTDWORD, DTDWORD ConnID, DTDWORD Encode, void** Buffer, DTDWORD* LenBuffer) {
    if (gSweep.fireAt == 0 && !gSweep.inside) gBlockLines.push_back(gSweep.lines + 1);
    // After its own action the procedure leaves the block alone, or (answers) goes on and hands
    // its block back all the same: the caller must not take it for a connection now closed.
    if (Line(ConnID) && !gSweep.answers) return 0;
    static unsigned char out[32812];
    uLongf n = sizeof out;
    const auto* in = static_cast<const Bytef*>(*Buffer);
    if (Encode != 0) {
        if (*LenBuffer <= 255 || compress2(out, &n, in, static_cast<uLong>(*LenBuffer), 1) != Z_OK ||
            n >= static_cast<uLongf>(*LenBuffer))
            return 0;
    } else if (uncompress(out, &n, in, static_cast<uLong>(*LenBuffer)) != Z_OK) {
        return 0;
    }
    *Buffer = out;
    *LenBuffer = static_cast<DTDWORD>(n);
    return 1;
}

// The debug procedure at the most detailed level, the flow-control procedure and the hook.
inline void Install() {
    DTSetDebugLevel(0);
    DTEnableFC(1);
    DTSetDebugProc(DebugLine);
    DTSetFlowControlProc(FlowLine);
    DTSetCheckParamNegotiation(CheckHook);
}
inline void Remove() {
    DTSetDebugProc(nullptr);
    DTSetFlowControlProc(nullptr);
    DTSetCheckParamNegotiation(nullptr);
}

// Runs the session once with the procedures only counting, then once for each line k with them
// closing at k and once with them shutting down at k, and again for each line that was a call of
// the block procedure with the procedure answering its block after the action, `check` after
// every run; stops at the first failure. A run's lines follow the timing of the peer's answers at
// the margins (on a loaded machine more of its messages come in one read, and fewer lines with
// them): a line that did not come in its run is given up to kSweepTries runs, a count and not a
// time, so that what is swept does not hang on the machine's speed. Answers the lines that came in
// none of their runs, and L in *total.
inline constexpr int kSweepTries = 4;
template <class Session, class Check>
long SweepEveryLine(Session session, Check check, long* total) {
    gSweep = Sweeper{};
    gBlockLines.clear();
    gCountedTexts.clear();
    *total = 0;
    if (!session()) {
        ADD_FAILURE() << "the counting run did not end whole";
        return 0;
    }
    check();
    *total = gSweep.lines;
    long missed = 0;
    std::vector<long> every(static_cast<size_t>(*total));
    for (long k = 1; k <= *total; k++) every[static_cast<size_t>(k - 1)] = k;
    const std::vector<long> blocks = gBlockLines;
    for (const bool answers : {false, true}) {
        for (const Act act : {Act::Close, Act::Shutdown}) {
            for (long k : answers ? blocks : every) {
                SCOPED_TRACE(std::string(act == Act::Close ? "closes" : "shuts down") + " at line " +
                             std::to_string(k) + " of " + std::to_string(*total) +
                             (answers ? ", the block procedure answering its block" : ""));
                for (int tries = 0; tries < kSweepTries; tries++) {
                    gSweep = Sweeper{k, act};
                    gSweep.answers = answers;
                    session();
                    check();
                    if (::testing::Test::HasFailure()) return missed;
                    if (gSweep.fired) break;
                }
                if (!gSweep.fired) missed++;
            }
        }
    }
    return missed;
}

}  // namespace sweeptest

#endif

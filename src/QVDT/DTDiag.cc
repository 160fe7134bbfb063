// Transport diagnostics: the debug and flow-trace lines with their settings, and the probe,
// receive-delay, traffic and idle-pass statistics.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "DTInternal.h"
#include "QVThreadOwn.h"

using namespace qvdt;

namespace {

// Snprintf that answers the bytes actually written (the output is cut to the buffer).
size_t Written(int n, size_t room) {
    if (n < 0) return 0;
    return static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room - 1;
}

// The lines held on this thread (HeldDebugLines), and whether they are: the fibre's on Windows, as
// the lines are, should host code the holder runs (a flow-control line) move it to another thread.
struct Holding {
    bool on;
};
bool& HoldingLines() { return qvthread::CallOwn<Holding>().on; }
// A read holds at most this many lines; those past them are counted and reported as one line.
constexpr size_t kMaxHeldLines = 256;
struct HeldLines {
    std::vector<std::pair<DTDWORD, std::string>> lines;
    unsigned long dropped = 0;
};

}  // namespace

namespace qvdt {

HeldDebugLines::HeldDebugLines() : outermost_(!HoldingLines()) { HoldingLines() = true; }

HeldDebugLines::~HeldDebugLines() {
    if (!outermost_) return;
    HoldingLines() = false;
    HeldLines* held = qvthread::ThreadOwn<HeldLines>();
    if (held == nullptr || held->lines.empty()) return;
    std::vector<std::pair<DTDWORD, std::string>> lines;
    lines.swap(held->lines);
    const unsigned long dropped = held->dropped;
    held->dropped = 0;
    if (dropped != 0)
        lines.emplace_back(10, "[0] - DT " + std::to_string(dropped) + " debug lines dropped while a read held them");
    // Each line may run host code that ends the transport or changes its procedure.
    for (auto& [level, text] : lines) {
        DTPtr d = DT;
        const DTDebugProcPtr proc = d != nullptr ? DebugProcOf(d) : nullptr;
        if (proc == nullptr) break;
        HostCode host;
        proc(level, text.data());
    }
}

}  // namespace qvdt

extern "C" {

void DTSetDebugProc(DTDebugProcPtr proc) {
    if (DT != nullptr) std::atomic_ref<DTDebugProcPtr>(DT->DebugProc).store(proc, std::memory_order_release);
    InterposersChanged();
}

void DTSetFlowControlProc(DTFlowControlProcPtr proc) {
    if (DT != nullptr) DT->DTFlowControlProc = proc;
}

void DTSetDebugLevel(DTUDWORD TraceLevel) {
    if (DT != nullptr) std::atomic_ref<DTUDWORD>(DT->TraceLevel).store(TraceLevel, std::memory_order_relaxed);
    InterposersChanged();
}

void DTEnableFC(DTUDWORD OnOff) {
    if (DT != nullptr) DT->FCEnabled = OnOff;
}

void DTDebg(DTDWORD TraceLevel, const char* fmt, ...) {
    // The level is tested before anything is formatted: most lines are below the threshold. Any
    // thread may write a line: the descriptor is read as a shutdown elsewhere may change it.
    DTPtr d = std::atomic_ref<DTPtr>(DT).load(std::memory_order_acquire);
    const DTDebugProcPtr proc = d != nullptr ? DebugProcOf(d) : nullptr;
    if (proc == nullptr || static_cast<DTUDWORD>(TraceLevel) < DebugLevelOf(d)) return;
    char line[8192];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (HoldingLines()) {
        // Without memory for it the line is dropped: it may not run host code here.
        if (HeldLines* held = qvthread::ThreadOwn<HeldLines>()) {
            if (held->lines.size() < kMaxHeldLines)
                held->lines.emplace_back(TraceLevel, line);
            else
                ++held->dropped;
        }
        return;
    }
    HostCode host;
    proc(TraceLevel, line);
}

void DTFC(DTDWORD FC, DTDWORD TProtocol, DTDWORD ConnID, const char* fmt, ...) {
    DTPtr d = DT;
    if (d == nullptr || d->DTFlowControlProc == nullptr || d->FCEnabled == 0) return;
    char line[4096];
    size_t used = 0;
    ConnPtr c = DTGetConnFromID(TProtocol, ConnID);
    if (c != nullptr && c->Multiplexed != 0 && c->ParentConn != nullptr) c = c->ParentConn;
    if (c != nullptr)
        used += Written(std::snprintf(line, sizeof line, "(%c)[%15.32s]", c->Type == DT_SERVER_SIDE ? 'S' : 'C', c->Host),
                        sizeof line);
    used += Written(std::snprintf(line + used, sizeof line - used, "[p%03lds%03ldc%03ld](%02ld)-", (long)TProtocol,
                                  (long)(ConnID & 0xFFFF), (long)((ConnID >> 16) & 0xFFFF), (long)FC),
                    sizeof line - used);
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line + used, sizeof line - used, fmt, ap);
    va_end(ap);
    HostCode host;
    d->DTFlowControlProc(line);
}

void DTSetNotifyRecvDelay(int on) {
    if (DT != nullptr) DT->NotifyRecvDelay = on;
}

int DTGetNotifyRecvDelay(void) { return DT != nullptr ? DT->NotifyRecvDelay : 0; }

namespace {

// Probe figures are kept on the socket connection: a channel reads its parent's.
ConnPtr ProbeOwner(DTDWORD TProtocol, DTDWORD ConnID) {
    ConnPtr c = DTGetConnFromID(TProtocol, ConnID);
    if (c != nullptr && c->Multiplexed != 0 && c->ParentConn != nullptr) c = c->ParentConn;
    return c;
}

}  // namespace

DTUDWORD DTGetProbeTime(DTDWORD TProtocol, DTDWORD ConnID) {
    ConnPtr c = ProbeOwner(TProtocol, ConnID);
    if (c == nullptr || c->NumProbe == 0) return 0;
    return c->TotProbeTime / c->NumProbe;
}

DTDWORD DTGetProbeStatistics(DTDWORD TProtocol, DTDWORD ConnID, DTUDWORD* MinProbe, DTUDWORD* AveProbe,
                             DTUDWORD* MaxProbe, DTUDWORD* NumProbe, DTUDWORD Reset) {
    ConnPtr c = ProbeOwner(TProtocol, ConnID);
    if (c == nullptr || MinProbe == nullptr || AveProbe == nullptr || MaxProbe == nullptr || NumProbe == nullptr)
        return -1;
    *MinProbe = c->MinProbeTime;
    *MaxProbe = c->MaxProbeTime;
    *AveProbe = c->NumProbe != 0 ? c->TotProbeTime / c->NumProbe : 0;
    *NumProbe = c->NumProbe;
    if (Reset != 0) {
        c->AveProbeTime = *AveProbe;
        c->MinProbeTime = c->TotProbeTime = c->MaxProbeTime = c->NumProbe = 0;
    }
    return 0;
}

DTDWORD DTGetRecvDelayStatistics(DTDWORD TProtocol, DTUDWORD* MinRecvDelay, DTUDWORD* AveRecvDelay,
                                 DTUDWORD* MaxRecvDelay, DTUDWORD* NumRecvDelay, DTUDWORD Reset) {
    ProtPtr p = FindProt(TProtocol);
    if (p == nullptr) return -1;
    const DTUDWORD ave = p->NumRecvDelay != 0 ? p->TotRecvDelay / p->NumRecvDelay : 0;
    if (MinRecvDelay != nullptr) *MinRecvDelay = p->MinRecvDelay;
    if (MaxRecvDelay != nullptr) *MaxRecvDelay = p->MaxRecvDelay;
    if (NumRecvDelay != nullptr) *NumRecvDelay = p->NumRecvDelay;
    if (AveRecvDelay != nullptr) *AveRecvDelay = ave;
    if (Reset != 0) {
        p->AvgRecvDelay = ave;
        p->TotRecvDelay = p->MinRecvDelay = p->MaxRecvDelay = p->NumRecvDelay = 0;
    }
    return 0;
}

ConnPtr DTGetConnStat(DTDWORD TProtocol, DTDWORD ConnID, ConnStatPtr out) {
    if (out == nullptr) return nullptr;
    std::memset(out, 0, sizeof *out);
    ConnPtr c = DTGetConnFromID(TProtocol, ConnID);
    if (c == nullptr || c->Stat == nullptr) return nullptr;
    *out = *c->Stat;
    std::memset(c->Stat, 0, sizeof *c->Stat);
    return c;
}

DTDWORD DTGetIdleStatistics(DTUDWORD* DTIdleCount, DTUDWORD* DTStackIdleCount) {
    if (DT == nullptr) return -1;
    if (DTIdleCount != nullptr) *DTIdleCount = DT->DTIdleCountMax;
    if (DTStackIdleCount != nullptr) *DTStackIdleCount = DT->DTStackIdleCountMax;
    DT->DTIdleCountMax = 0;
    DT->DTStackIdleCountMax = 0;
    return 0;
}

}  // extern "C"

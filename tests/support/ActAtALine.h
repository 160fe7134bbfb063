// Debug and flow-control procedures are host code: these act once, at the first line that holds
// a text, as a host's procedure may (closing a connection, running the pump, ending the transport).
#ifndef QV_TESTS_ACT_AT_A_LINE_H
#define QV_TESTS_ACT_AT_A_LINE_H

#include <cstring>
#include <functional>
#include <string>

#include "QVDT.h"

namespace qvtest {

struct LineAct {
    std::string text;
    std::function<void()> act;
    int hits = 0;
};
inline LineAct g_lineAct;

inline void ActAtTheLine(const char* line) {
    if (g_lineAct.hits != 0 || std::strstr(line, g_lineAct.text.c_str()) == nullptr) return;
    g_lineAct.hits = 1;
    g_lineAct.act();
}
inline void ActAtDebugLine(DTDWORD, char* line) { ActAtTheLine(line); }
inline void ActAtFlowLine(char* line) { ActAtTheLine(line); }

// Arms both procedures, at the most detailed level, for the text.
inline void ArmLineAct(const std::string& text, std::function<void()> act) {
    g_lineAct = {text, std::move(act), 0};
    DTEnableFC(1);
    DTSetDebugProc(ActAtDebugLine);
    DTSetFlowControlProc(ActAtFlowLine);
    DTSetDebugLevel(0);
}

}  // namespace qvtest

#endif

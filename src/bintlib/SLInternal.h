// Process-wide state of the application log shared by its file side and its remote transport.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "SMLib.h"
#include "SmartLog.h"

namespace qvsl {

constexpr std::size_t kMsgMax = 8192;     // a remote message, header included
constexpr std::size_t kMsgHeader = 44;
constexpr int kRingData = 524288;

enum MsgType : unsigned short { kMsgDictionary = 0, kMsgOpen = 1, kMsgText = 2, kMsgClass = 3 };

struct State {
    bool enabled = true;
    std::string directory;
    int flushRows = 50;
    LogMsgFCProcPtr lockHook = nullptr;
    bool remoteStarted = false, remoteOn = false;
    int queueId = -1;
    SMLPtr ring = nullptr;
    bool btStarted = false, btOn = false, btModules = false;
    int timeoutSec = 1;
    KeyMsgRec key{-1, 0, 0, 0};
    std::vector<char> text = std::vector<char>(8192);
    std::vector<FORec> files;             // newest last; searched from the end
    char msg[kMsgMax];
};

State& St();

// Reads "-logq", "-usemsg"/"-useshm" and attaches the ring or opens the queue; once.
void StartRemote();
// Reads "-bt"; once, before anything computes the sender key.
void StartBinaryTrace();
// Enters every registered module with a non-empty dictionary into the binary trace's tables.
void EnterModules();
// Sends one message of `type` with `body` of len bytes after the header; 0, or below 0.
int SendMessage(MsgType type, const void* body, std::size_t len);
// Switches the remote transport off for the rest of the process.
void RemoteOff();
// The identifier for a newly opened remote file: ftok based, never 0, never one an entry of the
// list holds.
unsigned short NewRfid(const char* path);

}  // namespace qvsl

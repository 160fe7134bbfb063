// The trace's side of the platform messaging: critical lines forwarded once per message (level,
// tag and number), "OK MESSAGE" notices, and the incoming messages that set the trace mask (7)
// or re-arm a message (10).
#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "DTHash.h"
#include "QVJnv.h"
#include "TFInternal.h"

namespace {

// Sends trace messages through JNVUserMsg as "|"-separated texts: three identity numbers, then
// level, number, tag and message. TFSendJNVUserMsg records the key of each critical message in
// gSent and stays silent on repeats until a reset call or an incoming re-arm message removes the
// key. TFInitPlatformData has to come first, since calls that use this process's identity send
// nothing while gPID or gGID is zero. The mutex guards gSent, which is created by the first
// message that needs it.
constexpr int kMsgCritical = 6;
constexpr int kMsgSetMask = 7;
constexpr int kMsgRearm = 10;
// Three letters of level, up to four of tag and four digits make 11 bytes, plus the null.
constexpr std::size_t kKeySize = 12;
// Incoming texts are read within their length and at most this many bytes.
constexpr std::size_t kIncomingMax = 4096;

long gPID = 0, gGID = 0, gSID = 0;
int TFNoLogMulticast = 0;
std::mutex JNVCriticalMutex;
DTHashPtr gSent = nullptr;

struct Key {
    char bytes[kKeySize] = {};
};

Key MessageKey(int type, const char* sign4, unsigned int id4) {
    Key key;
    // Tag "DB" with number 7 on level 3 gives "CRIDB0007"; the rest of the array stays zero, so
    // equal messages have equal keys in all 12 bytes. Longer numbers are cut to fit.
    std::snprintf(key.bytes, sizeof key.bytes, "%s%.4s%04u", TFLevelText(type), sign4 != nullptr ? sign4 : "", id4);
    return key;
}

// printf into a new heap text; null when it cannot be allocated.
char* Print(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
char* Print(const char* fmt, ...) {
    va_list args, copy;
    va_start(args, fmt);
    // The first pass uses args up just to measure the length, so the second needs its own copy;
    // the caller frees the result.
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    char* text = n >= 0 ? static_cast<char*>(std::malloc(static_cast<std::size_t>(n) + 1)) : nullptr;
    if (text != nullptr) std::vsnprintf(text, static_cast<std::size_t>(n) + 1, fmt, copy);
    va_end(copy);
    return text;
}

int Send(int userid, char* text) {
    JNVUserMsg(userid, text, static_cast<int>(std::strlen(text)) + 1);
    return 0;
}

void Forget(const Key& key) {
    // Takes the mutex itself, so it must not be called with the mutex held.
    std::lock_guard<std::mutex> guard(JNVCriticalMutex);
    if (gSent != nullptr) DTHashDel(gSent, const_cast<char*>(key.bytes));
}

// The text of an incoming message, bounded by its length, as "|"-separated fields.
std::string Incoming(const void* data, int len) {
    if (data == nullptr || len <= 0) return {};
    const auto* bytes = static_cast<const char*>(data);
    const std::size_t limit = std::min(static_cast<std::size_t>(len), kIncomingMax);
    return std::string(bytes, strnlen(bytes, limit));
}

// Reads a decimal field ending at "|" (or the end when last); false when it is not one.
bool Field(const char*& p, long* value, bool last) {
    char* end = nullptr;
    *value = std::strtol(p, &end, 10);
    // An empty field fails because strtol then leaves end at p.
    if (end == p || (last ? *end != '\0' : *end != '|')) return false;
    p = last ? end : end + 1;
    return true;
}

bool SameIdentity(const char*& p) {
    long pid, gid, sid;
    return Field(p, &pid, false) && Field(p, &gid, false) && Field(p, &sid, false) && pid == gPID && gid == gGID &&
           sid == gSID;
}

void OnSetMask(int, void* data, int len) {
    const std::string text = Incoming(data, len);
    const char* p = text.c_str();
    long mask;
    // With identity 12, 3 and 4, the text "12|3|4|25" sets the mask to 25; anything after the
    // number makes the message ignored.
    if (SameIdentity(p) && Field(p, &mask, true)) TFSetTraceMask(static_cast<int>(mask));
}

void OnRearm(int, void* data, int len) {
    const std::string text = Incoming(data, len);
    const char* p = text.c_str();
    if (!SameIdentity(p)) return;
    const char* level = std::strchr(p, '|');  // the level text is not used
    if (level == nullptr) return;
    p = level + 1;
    long number;
    if (!Field(p, &number, false)) return;
    const std::size_t tagLength = std::min<std::size_t>(std::strcspn(p, "|"), 4);
    const std::string tag(p, tagLength);
    // The text arrives with level "INF", as TFSendResetErrorMessageToProcess builds it, while the
    // key was recorded under the critical level, so that level is used here.
    Forget(MessageKey(TFECritical, tag.c_str(), static_cast<unsigned int>(number)));
}

}  // namespace

extern "C" {

void TFInitPlatformData(long PID, long GID, long SID, int NoLogMulticast, int TraceMask) {
    gPID = PID;
    gGID = GID;
    gSID = SID;
    TFNoLogMulticast = NoLogMulticast;
    if (TraceMask != 0) TFSetTraceMask(TraceMask);
    JNVSetUserHandler(kMsgSetMask, OnSetMask);
    JNVSetUserHandler(kMsgRearm, OnRearm);
}

void TFSetPID(long PID) { gPID = PID; }

int TFSendJNVUserMsg(TFErrorType type, unsigned int id4, char* sign4, char* msg) {
    if (TFNoLogMulticast) return 0;
    if (gPID == 0 || gGID == 0) return 1;
    if (type != TFECritical) return 0;
    Key key = MessageKey(type, sign4, id4);
    // Held from the lookup to the add, so two threads with the same message cannot both send it.
    std::lock_guard<std::mutex> guard(JNVCriticalMutex);
    if (gSent == nullptr && (gSent = DTHashCreateEx(1031, 1, 1, static_cast<int>(kKeySize))) == nullptr) return 1;
    if (DTHashFind(gSent, key.bytes) != nullptr) return 0;
    const std::size_t length = msg != nullptr ? std::strlen(msg) : 0;
    const int shown = length > 0 ? static_cast<int>(length - 1) : 0;  // without its new line
    char* text = Print("%ld|%ld|%ld|%s|%d|%s|%.*s", gPID, gGID, gSID, TFLevelText(type), static_cast<int>(id4),
                       sign4 != nullptr ? sign4 : "", shown, msg != nullptr ? msg : "");
    if (text == nullptr) return 1;
    // Sent just when the key could be recorded; otherwise every repeat would go out.
    if (DTHashAdd(gSent, key.bytes, reinterpret_cast<void*>(1)) == 0) Send(kMsgCritical, text);
    std::free(text);
    return 0;
}

int TFResetHashErrorMessage(char* sign4, TFErrorType type, unsigned int id4) {
    Forget(MessageKey(type, sign4, id4));
    return 0;
}

int TFSendResetHashErrorMessage(char* sign4, TFErrorType type, unsigned int id4, char* msg) {
    // Comes before the checks, so the message is re-armed here even when nothing can be sent.
    Forget(MessageKey(type, sign4, id4));
    if (gPID == 0 || gGID == 0) return 1;
    if (TFNoLogMulticast || type != TFECritical) return 0;
    char* text = Print("%ld|%ld|%ld|%s|%d|%s|OK MESSAGE: %s", gPID, gGID, gSID, "INF", static_cast<int>(id4),
                       sign4 != nullptr ? sign4 : "", msg != nullptr ? msg : "");
    if (text == nullptr) return 1;
    Send(kMsgCritical, text);
    std::free(text);
    return 0;
}

// Unlike the critical path, this keeps no record, so repeats are sent again.
int TFSendInfoPlatformMessage(char* sign4, TFErrorType type, unsigned int id4, char* msg) {
    if (TFNoLogMulticast) return 0;
    if (gPID == 0 || gGID == 0) return 1;
    char* text = Print("%ld|%ld|%ld|%s|%d|%s|%s", gPID, gGID, gSID, TFLevelText(type), static_cast<int>(id4),
                       sign4 != nullptr ? sign4 : "", msg != nullptr ? msg : "");
    if (text == nullptr) return 1;
    Send(kMsgCritical, text);
    std::free(text);
    return 0;
}

// Addressed with the caller's PID, GID and SID, so this process needs no identity of its own.
int TFSendResetErrorMessageToProcess(long PID, long GID, long SID, char* sign4, TFErrorType, unsigned int id4,
                                     char* msg) {
    if (TFNoLogMulticast) return 0;
    // Built in a buffer of its own: the caller's text is read, never written.
    char* text = Print("%ld|%ld|%ld|%s|%d|%s|OK MESSAGE: %s", PID, GID, SID, "INF", static_cast<int>(id4),
                       sign4 != nullptr ? sign4 : "", msg != nullptr ? msg : "");
    if (text == nullptr) return 1;
    Send(kMsgCritical, text);
    // OnRearm reads this same text: it takes the identity, number and tag from it and ignores the
    // rest.
    Send(kMsgRearm, text);
    std::free(text);
    return 0;
}

}  // extern "C"

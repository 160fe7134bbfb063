// The client interface's own trace: settings, the level filter, the host's trace callback, the
// initialisation file "_QVApi.ini", the relays of the transport and the module manager, and the
// framing lines of public functions and host callbacks. Each line is formatted in its caller's
// own buffer; files are written under the lock of the trace files.
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "QVApiInt.h"
#include "DTOSPTCP.h"
#include "QVDT.h"
#include "hipx.h"

// Filters trace lines, formats each in a stack buffer and hands it to the trace files, the host's
// callback or both. The settings are separate atomics, written mainly by QVSetTraceMode and
// QVApiInitFile and read without a lock, so a line traced during a change may see old and new
// values mixed. A line is first tested for its level and for a listener, and only then passes
// through FormatLine to Emit. StartFCDTHandlers looks at the FC and DT switches once, so they must
// be set before it runs if the transport's lines are wanted.
std::atomic<int> OP_BLev{QVLevel_Error};
std::atomic<int> OP_APIInOut{0};
std::atomic<int> OP_FC{0};
std::atomic<int> OP_DT{0};
std::atomic<int> OP_DataIn{0};
std::atomic<int> OP_DataOut{0};
std::atomic<int> OP_Application{0};
std::atomic<int> OP_File{0};
std::atomic<int> OP_OldLogs{0};
std::atomic<int> OP_Flush{0};
std::atomic<int> OP_Middle{0};
std::atomic<int> OP_conntimeout{0};
std::atomic<int> OP_TxRtt{0};
std::atomic<int> OP_NoVal{0};
std::atomic<QVLibraryTraceProc> gUserTraceProc{nullptr};

namespace {

// One byte more than the longest line, for the terminator.
constexpr int kLineSize = QV_TRACE_LINE_MAX + 1;
constexpr int kSourceCount = 6;

// The last number given to a host callback. The first one handed out is 1, which leaves 0 free to
// mean "no number" in QVFrameReturn.
std::atomic<int> progressive{0};
// Set by the first QVSetTraceMode call, so that later calls skip the starting block.
std::atomic<bool> traceModeSet{false};
std::atomic<bool> relaysStarted{false};

// Formats into the caller's buffer, cutting the line at its size.
void FormatLine(char* line, const char* format, va_list args, size_t size = kLineSize) {
    // vsnprintf cuts and terminates the line itself. A negative result means that formatting
    // failed and the buffer cannot be relied on, so the line becomes empty.
    if (format == nullptr || std::vsnprintf(line, size, format, args) < 0) line[0] = '\0';
}

// Writes a finished line: to the file of its source, and for the given sources to the host.
void Emit(QVTraceSourceEnum source, QVTraceLevelEnum level, char* line, bool toHost) {
    // The file comes first because the host's callback receives the writable buffer and may change
    // the text.
    if (OP_File.load(std::memory_order_relaxed) != 0) QVTraceFile(source, level, line);
    if (toHost) QVTraceFunc(source, level, line);
}

// A callback alone counts as a listener for API lines only, because QVTrace sends no other source
// to the host. A flow control line, for example, is dropped unless file tracing is on.
bool SomeoneListens(QVTraceSourceEnum source) {
    return OP_File.load(std::memory_order_relaxed) != 0 ||
           (source == QVSource_API && gUserTraceProc.load(std::memory_order_relaxed) != nullptr);
}

// The host's application and middle lines.
void HostLine(QVTraceSourceEnum source, QVTraceLevelEnum level, const char* format, va_list args) {
    // Errors pass whatever the threshold is. Other lines need at least the threshold's level: with
    // the threshold at Warning, a Normal line stops here.
    if (level != QVLevel_Error && level < OP_BLev.load(std::memory_order_relaxed)) return;
    // Here the callback counts for both sources, unlike in SomeoneListens, because HostLine always
    // passes its lines to the host.
    if (OP_File.load(std::memory_order_relaxed) == 0 && gUserTraceProc.load(std::memory_order_relaxed) == nullptr) return;
    char line[kLineSize];
    FormatLine(line, format, args);
    Emit(source, level, line, true);
}

// A decimal integer option value; a text that is no number reads as 0.
int ReadInt(const char* text) {
    errno = 0;
    // strtol stops at the first character that is no digit, so "12abc" gives 12. Values beyond int
    // are clamped below: where long has 64 bits, 3000000000 becomes INT_MAX.
    long v = std::strtol(text, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// The single value of an option line, or null when the line is absent or has not exactly one.
const char* OneValue(const char* option) {
    int n = 0;
    char** values = nullptr;
    if (QVGetFileParam("_QVApi.ini", option, &n, &values) != 0 || n != 1) return nullptr;
    return values[0];
}

// Option bits as written in binary; false when a character is not a binary digit.
bool ReadMask(const char* text, int* bits) {
    size_t n = std::strlen(text);
    // An empty mask is refused, so the caller leaves the options as they are.
    if (n == 0) return false;
    *bits = 0;
    for (size_t i = 0; i < n; i++) {
        // The bits gathered so far stay in *bits on this return, so a caller may use them only
        // when the result is true.
        if (text[i] != '0' && text[i] != '1') return false;
        // The rightmost character is bit 0. In "000101" the character at index 3 sets bit 2 and
        // the one at index 5 sets bit 0, which gives 5.
        size_t bit = n - 1 - i;
        // Digits left of the last six are checked but set nothing, so "1000001" gives 1. The limit
        // also keeps the shift within an int for a long text.
        if (text[i] == '1' && bit < 6) *bits |= 1 << bit;
    }
    return true;
}

// Bit i switches the i-th variable of the list, so options 5 turns on OP_APIInOut and OP_DT. With
// keepOn a 0 bit leaves its variable alone, which lets the initialisation file add options without
// removing those already on; without it a 0 bit switches off.
void SetOptions(long options, bool keepOn) {
    std::atomic<int>* vars[] = {&OP_APIInOut, &OP_FC, &OP_DT, &OP_DataIn, &OP_DataOut, &OP_Application};
    for (int i = 0; i < 6; i++) {
        bool on = (options >> i) & 1;
        if (on)
            vars[i]->store(1);
        else if (!keepOn)
            vars[i]->store(0);
    }
}

// Translates the trace threshold into the transport's own scale, where a more verbose threshold
// gives a lower number. Any value outside the four named levels, Undef included, gives 11.
int DTDebugLevel(int threshold) {
    switch (threshold) {
        case QVLevel_Full: return 0;
        case QVLevel_Normal: return 2;
        case QVLevel_Warning: return 4;
        case QVLevel_Error: return 6;
        default: return 11;
    }
}

void Normal(const char* format, ...) QV_PRINTF(1, 2);
void Normal(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The test encloses the work instead of returning early, because va_end must run on either
    // path.
    if (QVTraceOn(QVSource_API, QVLevel_Normal) && SomeoneListens(QVSource_API)) {
        char line[kLineSize];
        FormatLine(line, format, args);
        Emit(QVSource_API, QVLevel_Normal, line, true);
    }
    va_end(args);
}

// The block of the current settings, one line each after its label: the threshold's tag, then
// the six options, file tracing, the old-log count and the flush count.
void TraceSettings(const char* const (&labels)[10]) {
    Normal("%s%s", labels[0], GetLevelStr(OP_BLev.load()));
    // The order must match the labels from index 1 on, since labels[0] belongs to the threshold:
    // OP_File at index 6 is printed after labels[7].
    const std::atomic<int>* values[] = {&OP_APIInOut, &OP_FC,   &OP_DT,      &OP_DataIn, &OP_DataOut,
                                        &OP_Application, &OP_File, &OP_OldLogs, &OP_Flush};
    for (int i = 0; i < 9; i++) Normal("%s%d", labels[i + 1], values[i]->load());
}

}  // namespace

// The source is compared as unsigned, so a negative value turns into a huge one and the same test
// refuses it.
extern "C" void QVTrace(QVTraceSourceEnum source, QVTraceLevelEnum level, const char* format, ...) {
    // A line nobody keeps costs this test only.
    if (static_cast<unsigned>(source) >= kSourceCount || !QVTraceOn(source, level) || !SomeoneListens(source)) return;
    char line[kLineSize];
    va_list args;
    va_start(args, format);
    FormatLine(line, format, args);
    va_end(args);
    // Only API lines go on to the host; the other sources end in the file.
    Emit(source, level, line, source == QVSource_API);
}

extern "C" void QVTraceFunc(QVTraceSourceEnum source, QVTraceLevelEnum level, char* text) {
    // Loaded once, so the pointer tested is the pointer called even if QVSetTraceMode replaces it
    // in between. The acquire pairs with the release store there.
    QVLibraryTraceProc proc = gUserTraceProc.load(std::memory_order_acquire);
    if (proc == nullptr) return;
    // The event word is computed in 32 bits.
    int32_t event = static_cast<int32_t>((static_cast<uint32_t>(level) << 8) + static_cast<uint32_t>(source));
    // The source lies in the low byte and the level above it: level 2 with source 1 arrives as 2 *
    // 256 + 1 = 513.
    proc(event, text);
}

// The switch for application lines is tested on top of HostLine's own tests, so a line needs the
// switch, the level and a listener.
extern "C" void QVTraceAppl(QVTraceLevelEnum level, const char* format, ...) {
    if (OP_Application.load(std::memory_order_relaxed) == 0) return;
    va_list args;
    va_start(args, format);
    HostLine(QVSource_Application, level, format, args);
    va_end(args);
}

extern "C" void QVTraceMiddle(QVTraceLevelEnum level, const char* format, ...) {
    if (OP_Middle.load(std::memory_order_relaxed) == 0) return;
    va_list args;
    va_start(args, format);
    HostLine(QVSource_Unused, level, format, args);
    va_end(args);
}

// A null name changes only the switch. A refused name is traced, and the switch is set all the
// same.
extern "C" void QVSetTraceMiddle(const char* FileName, int on) {
    if (FileName != nullptr && QVSetMiddleKind(FileName) != 0)
        QVTrace(QVSource_API, QVLevel_Warning, "QVSetTraceMiddle: name refused, the middle trace keeps its name");
    OP_Middle.store(on);
}

extern "C" int QVGetTraceMiddle(void) { return OP_Middle.load(); }

// Splits the event word given to the host's callback: 513 gives source 1 and level 2. Either
// pointer may be null when that half is not wanted.
extern "C" long QVGetTraceInfo(long eventInfo, QVTraceSourceEnum* source, QVTraceLevelEnum* level) {
    if (source != nullptr) *source = static_cast<QVTraceSourceEnum>(eventInfo & 0xFF);
    if (level != nullptr) *level = static_cast<QVTraceLevelEnum>((eventInfo >> 8) & 0xFF);
    return 0;
}

extern "C" long QVSetTraceMode(QVLibraryTraceProc TraceProc, QVTraceLevelEnum Level, long Options, int WriteFile,
                               int OldLogs, int Flush) {
    static const char kName[] = "QVSetTraceMode";
    // The entry line is judged by the settings still in force and the exit line by the new ones,
    // so a call that changes the framing may show only one of the two.
    if (QVFramingOn())
        QVFrameIn("--> %s(%x, %d, %d, %d, %d, %d)", kName, HexFn(TraceProc), static_cast<int>(Level),
                  static_cast<int>(Options), WriteFile, OldLogs, Flush);
    // Replaces the callback without asking, and a null removes it. SetUserTraceProc, in contrast,
    // never displaces one.
    gUserTraceProc.store(TraceProc, std::memory_order_release);
    OP_BLev.store(Level);
    SetOptions(Options, false);
    OP_File.store(WriteFile);
    OP_OldLogs.store(OldLogs);
    OP_Flush.store(Flush);
    // The exchange lets exactly one caller write the starting block, even when two threads make
    // the first call together.
    if (!traceModeSet.exchange(true)) {
        Normal("----------------------------");
        Normal("Application Trace Starting");
        Normal("version %s", QVGetLibraryVersion());
        Normal("state: %s", GetLibStateStr(gLibState.load()));
    }
    Normal("----------------------------");
    Normal("Setting QVSetTraceMode");
    static const char* const kLabels[] = {" - Level:     ", " - InOut:     ", " - FC:        ", " - DT:        ",
                                          " - DataIn:    ", " - DataOut:   ", " - Appl.:     ", " - File:      ",
                                          " - OldLog:    ", " - Flush:     "};
    TraceSettings(kLabels);
    QVFrameOut(kName, 0);
    return 0;
}

// Installs the callback only when there is none. On failure the exchange leaves the installed one
// in kept, so the same function given again is accepted silently and a different one is refused
// with a warning.
extern "C" void SetUserTraceProc(QVLibraryTraceProc tp) {
    if (tp == nullptr) return;
    QVLibraryTraceProc kept = nullptr;
    if (gUserTraceProc.compare_exchange_strong(kept, tp) || kept == tp) return;
    QVTrace(QVSource_API, QVLevel_Warning, "SetUserTraceProc: Trace function already set: %x (new: %x)",
            HexFn(kept), HexFn(tp));
}

// Without the file it returns -1 and changes nothing. The Normal lines written along the way obey
// the settings reached so far, so a line above the file-tracing switch reaches a file only if file
// tracing was already on.
extern "C" int QVApiInitFile(void) {
    if (!FileExist("_QVApi.ini")) return -1;
    const char* v;
    if ((v = OneValue("-tracelev")) != nullptr) {
        int level = ReadInt(v);
        // The file can only make the trace more verbose.
        if (level >= 0 && level <= 99 && level < OP_BLev.load()) OP_BLev.store(level);
    }
    int bits = 0;
    if ((v = OneValue("-tracemask")) != nullptr && ReadMask(v, &bits)) SetOptions(bits, true);
    if ((v = OneValue("-malint")) != nullptr) {
        int n = ReadInt(v);
        DTSetCheckIntervalTimeoutMultiplier(n);
        Normal("Alive Timeout Multiplier: %d", n);
    }
    if ((v = OneValue("-factalint")) != nullptr) {
        int n = ReadInt(v);
        DTSetAliveIntervalFactor(n);
        Normal("Alive Interval Factor: %d", n);
    }
    if ((v = OneValue("-conntimeout")) != nullptr) {
        int n = ReadInt(v);
        // Values of 1 or less are ignored and the earlier setting stays. QVOpenConversation2 uses
        // this time-out when the host's context gives none.
        if (n > 1) {
            OP_conntimeout.store(n);
            Normal("Connection timeout: %d", n);
        }
    }
    if ((v = OneValue("-maxblocklen")) != nullptr) MySetMaxBlockLen(ReadInt(v));
    if ((v = OneValue("-oldlog")) != nullptr) OP_OldLogs.store(ReadInt(v));
    // The file's existence switches file tracing on, unless "-notrace" has a value.
    OP_File.store(OneValue("-notrace") != nullptr ? 0 : 1);
    if ((v = OneValue("-flush")) != nullptr) OP_Flush.store(ReadInt(v));
    // Only the presence of a single value counts, not what it says: "-txrtt 0" switches this on
    // too. The same holds for "-noval".
    if (OneValue("-txrtt") != nullptr) {
        OP_TxRtt.store(1);
        Normal("TX RTT ENABLED");
    }
    if (OneValue("-noval") != nullptr) {
        OP_NoVal.store(1);
        Normal("NO OBJECT VALIDATION MODE ENABLED");
    }
    // This block comes after all options are applied, so it shows the settings that resulted and
    // not just what the file asked for.
    Normal("----------------------------");
    Normal("_QVApi.ini File Loaded");
    Normal("Version %s", QVGetLibraryVersion());
    Normal("State: %s", GetLibStateStr(gLibState.load()));
    Normal("----------------------------");
    Normal("Current Trace Mode");
    static const char* const kLabels[] = {" - Level:   ", " - InOut:   ", " - FC:      ", " - DT:      ",
                                          " - DataIn:  ", " - DataOut: ", " - Appl:    ", " - File:    ",
                                          " - OldLog:  ", " - Flush:   "};
    TraceSettings(kLabels);
    return 0;
}

// Only the first call has an effect. A switch turned on after it finds no relay installed, while
// one turned off later is still respected, because the relays test it at every line.
extern "C" void StartFCDTHandlers(void) {
    if (relaysStarted.exchange(true)) return;
    if (OP_FC.load() != 0) DTSetFlowControlProc(FCLogFunction);
    if (OP_DT.load() != 0) {
        // The level is set before the relay, so the relay is not installed under the transport's
        // earlier level.
        DTSetDebugLevel(static_cast<DTUDWORD>(DTDebugLevel(OP_BLev.load())));
        DTSetDebugProc(DTLogFunction);
    }
}

// The text is passed as an argument of "%s", so percent signs in it are not taken as a format.
void FCLogFunction(char* text) {
    if (OP_FC.load(std::memory_order_relaxed) != 0) QVTrace(QVSource_FlowControl, QVLevel_Undef, "%s", QVTraceText(text));
}

// The transport's level is printed as a number in the text, since its scale differs from the trace
// levels; the line itself is traced as Undef.
void DTLogFunction(DTDWORD level, char* text) {
    if (OP_DT.load(std::memory_order_relaxed) != 0)
        QVTrace(QVSource_DataTransfert, QVLevel_Undef, "%d - %s", static_cast<int>(level), QVTraceText(text));
}

extern "C" void ModuleDebugProc(char* text) {
    static const char kOk[] = "ERROR=0";
    const size_t okLen = sizeof kOk - 1;
    const char* t = QVTraceText(text);
    size_t n = std::strlen(t);
    // Normal needs a text that ends in "ERROR=0" with something before it, such as "X ERROR=0",
    // where n is 9 and the comparison starts at index 2. The length test keeps that start inside
    // the text, and it makes a bare "ERROR=0" a Warning, like "ERROR=10".
    bool ok = n > okLen && std::strcmp(t + n - okLen, kOk) == 0;
    QVTrace(QVSource_QVP, ok ? QVLevel_Normal : QVLevel_Warning, "%s", t);
}

extern "C" int IsAPIInOut(void) { return OP_APIInOut.load(std::memory_order_relaxed); }
extern "C" int Get_BLev(void) { return OP_BLev.load(std::memory_order_relaxed); }
extern "C" int IsLevFull(void) { return OP_BLev.load(std::memory_order_relaxed) == QVLevel_Full ? 1 : 0; }

// The table is indexed by the level's value, so its order must follow the enumeration.
extern "C" const char* GetLevelStr(int level) {
    static const char* const kTags[] = {"UND", "FUL", "NRM", "WRN", "ERR"};
    return level >= 0 && level <= QVLevel_Error ? kTags[level] : "???";
}

extern "C" void DumpTID(struct SIB_TRANSIDRec* tid) {
    if (tid == nullptr || !QVTraceOn(QVSource_API, QVLevel_Normal)) return;
    QVTrace(QVSource_API, QVLevel_Normal, " - TID DUMP: [%d, %d, %d, [%d, %d]]", static_cast<int>(tid->OSID),
            static_cast<int>(tid->ServiceID), static_cast<int>(tid->CID), static_cast<int>(tid->UPD[0]),
            static_cast<int>(tid->UPD[1]));
}

// The buffer must hold 46 bytes: 4 for "TID[", five numbers of 8 hexadecimal digits, the closing
// bracket and the terminator. With a null argument it is left untouched.
extern "C" void DumpTID_AsHIPX(QVTransactionID* tid, char* out) {
    if (tid == nullptr || out == nullptr) return;
    std::snprintf(out, 46, "TID[%08X%08X%08X%08X%08X]", static_cast<unsigned>(tid->BusinessServiceID),
                  static_cast<unsigned>(tid->ClientID), static_cast<unsigned>(tid->ClientServiceID),
                  static_cast<unsigned>(tid->TimeStamp[0]), static_cast<unsigned>(tid->TimeStamp[1]));
}

// Rotates left by one bit, the top bit coming back at the bottom: 0x80000001 gives 3.
extern "C" unsigned int rol(unsigned int value) { return (value << 1) | (value >> 31); }

// Reverses six characters in place, so "100000" becomes "000001". The mask must have at least six;
// a terminator after them is not moved.
extern "C" void mirrorMask(char* mask) {
    if (mask == nullptr) return;
    for (int i = 0; i < 3; i++) {
        char c = mask[i];
        mask[i] = mask[5 - i];
        mask[5 - i] = c;
    }
}

// ---- Framing ---------------------------------------------------------------------------------

int GetProgressive(void) { return progressive.fetch_add(1, std::memory_order_relaxed) + 1; }

// Both tests come before the formatting, so with framing off a call costs little more than
// evaluating its arguments.
void QVFrameIn(const char* format, ...) {
    if (!QVFramingOn() || !SomeoneListens(QVSource_API)) return;
    char line[kLineSize];
    va_list args;
    va_start(args, format);
    FormatLine(line, format, args);
    va_end(args);
    Emit(QVSource_API, QVLevel_Normal, line, true);
}

void QVFrameOut(const char* name, long result) {
    if (QVFramingOn()) QVTrace(QVSource_API, QVLevel_Normal, "<-- %s: (%d)", QVTraceText(name), static_cast<int>(result));
}

void QVFrameOutHandle(const char* name, const void* handle) {
    if (QVFramingOn()) QVTrace(QVSource_API, QVLevel_Normal, "<-- %s: (%x)", QVTraceText(name), Hex(handle));
}

void QVFrameOutNone(const char* name) {
    if (QVFramingOn()) QVTrace(QVSource_API, QVLevel_Normal, "<-- %s: (-)", QVTraceText(name));
}

// The number returned must be handed to QVFrameReturn after the callback, which ties the two lines
// together. It is 0 when framing is off.
int QVFrameCall(const char* kind, const void* proc, const char* format, ...) {
    if (!QVFramingOn()) return 0;
    int number = GetProgressive();
    // The number is used up even when nobody listens, so the caller still gets a valid one.
    if (!SomeoneListens(QVSource_API)) return number;
    char line[kLineSize];
    int n = std::snprintf(line, kLineSize, "CALL %s #%d [%x] ", QVTraceText(kind), number, Hex(proc));
    if (n < 0) n = 0;
    // snprintf returns the length it wanted, which may exceed the buffer. When the prefix already
    // fills the line, writing at line + n would go past the end.
    if (n < kLineSize - 1) {
        va_list args;
        va_start(args, format);
        FormatLine(line + n, format, args, static_cast<size_t>(kLineSize - n));
        va_end(args);
    }
    Emit(QVSource_API, QVLevel_Normal, line, true);
    return number;
}

// A callback entered with framing off has number 0, so switching framing on inside it does not
// produce a RETURN line without a number to match.
void QVFrameReturn(const char* kind, int number) {
    if (number != 0 && QVFramingOn()) QVTrace(QVSource_API, QVLevel_Normal, "RETURN %s #%d", QVTraceText(kind), number);
}

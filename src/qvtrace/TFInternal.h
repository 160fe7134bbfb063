// Inside the text trace library: the slot table, the process-wide settings, and the pieces the
// writers, the filter and the platform messages share.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdio>

#include "TFTrace.h"

// Filter indices run 0 to 10003 (the file may name up to 10000; the hash gives up to 9972).
constexpr unsigned kHashMaskBits = 10004;

struct TFDescRec {
    int Allocated;
    int daily;
    int reset;
    char* FName;
    std::FILE* fp;
    unsigned long RowCount;
    char* TName;
    int index;
    std::FILE* ToClose;
    unsigned char HashMask[(kHashMaskBits + 7) / 8];
};
using TFDescPtr = TFDescRec*;

struct TFSettings {
    std::atomic<int> traceMask{25};  // the message-7 handler may change it from the platform's thread
    int logsDisabled = 0;
    int flushRows = 50;
    int immediateFlush = 0;
    int filterMask = 0;
    std::atomic<TFLogHandlerFunction> handler{nullptr};
};

extern TFDescRec TFSlots[TF_MAX_FILES];
extern TFSettings TFConfig;

// The slot of a handle in range, or null.
inline TFDescPtr TFSlot(TFHandle tfh) { return tfh >= 0 && tfh < TF_MAX_FILES ? &TFSlots[tfh] : nullptr; }

// Level text, "UNK" outside 0 to 5.
const char* TFLevelText(int type);

// One write of bytes to the slot's file, with the counted or immediate flush.
void TFWrite(TFDescPtr slot, const char* bytes, std::size_t length);

// The filter test of a key: true when the slot's set holds it (the line is dropped); otherwise
// the number may become the key's index.
bool TFFiltered(TFDescPtr slot, int type, const void* key, std::size_t keylen, unsigned int* id4);
unsigned TFHashIndex(const void* key, std::size_t keylen);
// Loads the lines of one trace name from "hashlog.conf" into the slots of that name.
void TFLoadHashMask(const char* TName);

// The full line path of TFLogErrorVA; filter false writes the line without the filter test.
int TFLogLine(TFHandle tfh, const char* sign4, TFErrorType type, unsigned int id4, const char* fmt, va_list args,
              bool filter);
// The utilities' lines (installed into their trace slot at load), masked like TFLogError's.
int TFUtilityLine(TFHandle tfh, char* sign4, TFErrorType type, unsigned int id4, char* fmt, va_list args);

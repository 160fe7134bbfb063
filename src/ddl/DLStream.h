// The stream record shared by the file-tree streams and the framed buffers over them, and
// the encoding step of the framed buffers.
#pragma once

#include <cstring>

#include "DLDriver.h"

namespace dlstream {

constexpr int kPieceSize = 8192;       // largest piece a sending stream hands out at once
constexpr int kRecordSize = 292;       // the attribute record of a node
constexpr int kNodeHeadMax = 2 + DL_MAX_NAME + kRecordSize;

struct InternalStream;

// The record behind a handle, when the handle names a live stream of that direction.
InternalStream* Sending(DLStream Stream);
InternalStream* Receiving(DLStream Stream);

// The framing's pending block of a stream, allocated (size bytes, zeroed) on first use;
// null when no memory.
void* FramingBlock(InternalStream* s, unsigned long size);

// A stream that failed keeps failing; its open fork is closed at once.
void MarkFailed(InternalStream* s);
bool Failed(const InternalStream* s);

// A receiving stream stands between nodes: nothing open, no node half received.
bool ReceiverIdle(const InternalStream* s);

// Closes the fork the stream has open; -1 when closing fails.
int CloseOpenFork(InternalStream* s);

// Moves from p (left bytes) into to (have bytes so far) until it holds need bytes: true
// once it does, false when the input ran out first.
inline bool Gather(unsigned char* to, long& have, long need, const unsigned char*& p, long& left) {
    const long take = left < need - have ? left : need - have;
    std::memcpy(to + have, p, static_cast<std::size_t>(take));
    have += take;
    p += take;
    left -= take;
    return have == need;
}

// Releases the stream with everything it holds (its open fork closed first).
void Release(InternalStream* s);

}  // namespace dlstream

// One encoding step: Compression -1 only reports through InputLen how many input bytes
// encode into MaxOutputLen bytes; 1 encodes, 0 decodes. The output is allocated with the
// host's allocator; null on failure (and always for Compression -1).
extern "C" unsigned char* _DLCompression(DLComprType ComprType, int Compression, unsigned char* Input,
                                         long* InputLen, long* OutputLen, long MaxOutputLen);

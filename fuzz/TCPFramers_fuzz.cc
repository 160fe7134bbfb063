// A peer's bytes into each socket reader. The first input byte chooses the reader (low three
// bits) and the caller's capacity (high bits); the second how many pieces the rest is cut
// into, the following ones where. The reader's buffer is exactly its capacity on the heap, so
// any write outside it is caught. The non-blocking readers are called between the pieces; the
// others, which may wait for a partial header, only after the writer has closed.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "TCPUtil.h"

namespace {

constexpr size_t kMaxInput = 16384;

struct State {
    DTDWORD len = 0, nmsg = 0, step = 0, act = 0;
};

int ReadOnce(int reader, int sd, char* buf, DTDWORD cap, State& st) {
    switch (reader) {
        case 0: return RecvMsg(sd, buf, &st.len, &st.step, &st.act, cap);
        case 1: return RecvShortLenMsg(sd, buf, &st.len, &st.step, &st.act, cap, nullptr);
        case 2: return RecvAsciiHdrMsg(sd, buf, &st.len, &st.step, &st.act);
        case 3: return RecvFrameMsg(sd, buf, &st.len, &st.step, &st.act);
        case 4: return RecvOSPMsg_OK(sd, buf, &st.len, &st.nmsg, &st.step, &st.act, cap, nullptr);
        default: return RecvOSPMsgNOBLOCK(sd, buf, &st.len, &st.nmsg, &st.step, &st.act, cap, nullptr);
    }
}

// Reads while the reader makes progress; stops on a break. (A length reader leaves a partial
// header in the socket and answers -1 without progress.)
bool Drain(int reader, int sd, char* buf, DTDWORD cap, State& st) {
    for (int i = 0; i < 100000; ++i) {
        long pending = NumBytesToRead(sd);
        State before = st;
        int rc = ReadOnce(reader, sd, buf, cap, st);
        if (rc == -2) return false;
        if (rc == -1 && (ReadyToRecv(sd) == 0 || (pending == NumBytesToRead(sd) && before.step == st.step &&
                                                   before.act == st.act)))
            return true;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > kMaxInput) return 0;
    int reader = data[0] & 7;
    if (reader > 5) reader = 5;
    static const DTDWORD kCaps[] = {0, 1, 7, 8, 16, 64, 512, 4096};
    DTDWORD cap = kCaps[data[0] >> 5];
    // The two ASCII framers have no capacity argument: their buffer holds any frame.
    if (reader == 2) cap = 37 + 99999;
    if (reader == 3) cap = 1000009;
    size_t pieces = data[1] % 8 + 1;
    if (size < 2 + pieces) return 0;
    const uint8_t* cuts = data + 2;
    const uint8_t* wire = cuts + pieces;
    size_t wire_len = size - 2 - pieces;

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    SetSocketAsync(sv[0], 1);
    std::vector<char> buf(static_cast<size_t>(cap));
    State st;
    bool interleave = reader == 0 || reader == 5;
    bool alive = true;
    size_t at = 0;
    for (size_t i = 0; i < pieces && at < wire_len; ++i) {
        size_t n = i + 1 == pieces ? wire_len - at : (cuts[i] * wire_len / 256) % (wire_len - at + 1);
        if (n > 0 && send(sv[1], wire + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
        at += n;
        if (interleave && alive) alive = Drain(reader, sv[0], buf.data(), cap, st);
    }
    close(sv[1]);
    if (alive) Drain(reader, sv[0], buf.data(), cap, st);
    close(sv[0]);
    return 0;
}

// Message framers over connected non-blocking sockets: writers that resume a partial write,
// readers whose progress lives in the caller's state so that a message may arrive over several
// passes, and the OSP block writer and readers. Every length read from the wire is checked
// against the caller's buffer before a byte of the body is read.
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "TCPSys.h"
#include "TCPUtil.h"

namespace {

constexpr size_t kOSPHeader = 8;

enum class Io { Data, Later, Broken };

// One read that never waits: Data with the count, Later when nothing is there now, Broken at
// end of data or on an error (its text in *why). A read that would block is the readiness
// test itself: one system call instead of a zero-time-out poll and a read.
Io ReadSome(int ns, char* dst, size_t want, size_t* got, const char** why) {
    ssize_t n = qvtcp::Recv(ns, dst, want, MSG_DONTWAIT);
    if (n > 0) {
        *got = static_cast<size_t>(n);
        return Io::Data;
    }
    const int err = n < 0 ? qvtcp::SocketErrno() : 0;
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)) return Io::Later;
    *why = n == 0 ? "closed by peer" : SocketError(err);
    qvtcp::NoteReadBreak(ns, err);
    return Io::Broken;
}

// The caller's reader state.
struct State {
    DTDWORD* Len;
    DTDWORD* Step;
    DTDWORD* ActRead;
    DTDWORD* NMsg;
    qvtcp::BlockReadAhead* Ahead = nullptr;  // the OSP block reader's, when it reads ahead

    int Broken() const {
        *Step = 0;
        *ActRead = 0;
        *Len = 0;
        if (Ahead != nullptr) Ahead->Len = 0;
        return -2;
    }
    // A read of `got` bytes out of `want` asked: counted, and a short one marks the socket drained.
    void Took(size_t got, size_t want) const {
        if (Ahead == nullptr) return;
        Ahead->Taken += got;
        if (got < want) Ahead->Drained = true;
    }
};

int BrokenRead(const State& st, long count, const char* why, long level = 10) {
    DTDebg(level, "TCP: %06ld recv ERROR %s", count, why);
    return st.Broken();
}

// A partial header is kept in Msg (Step 9) and completed by later calls: no call waits for it.
// Its start is kept in the caller's Len, which holds nothing else until the header is whole,
// as milliseconds of the monotonic clock in 31 bits; a header still partial that long after its
// first byte ends the message's connection alone.
constexpr DTDWORD kStampMask = 0x7FFFFFFF;

DTDWORD HeaderStamp() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    return static_cast<DTDWORD>(static_cast<unsigned long long>(ms) & static_cast<unsigned long long>(kStampMask));
}

bool HeaderOverdue(DTDWORD stamp, long ms) {
    const unsigned long elapsed =
        (static_cast<unsigned long>(HeaderStamp()) - static_cast<unsigned long>(stamp)) & static_cast<unsigned long>(kStampMask);
    return elapsed >= static_cast<unsigned long>(ms);
}

// The OSP block reader's time for a partial header: the four one-second waits it once made.
constexpr long kOSPHeaderMs = 4000;

// ---- writers

int SendResult(int sd, const char* data, size_t len, unsigned long* counter) {
    ssize_t n = qvtcp::Send(sd, data, len, MSG_NOSIGNAL);
    if (n >= 0) {
        *counter = static_cast<unsigned long>(n);
        return 0;
    }
    int err = qvtcp::SocketErrno();
    if (err == EAGAIN || err == EWOULDBLOCK) return -3;
    if (err == EPIPE) return -2;
    DTDebg(0, "send");
    return err;
}

// The common writer: the frame is `prefix` bytes of big-endian length (0: none) and the data;
// it is built in the work buffer on the first call and resumed from *BytesSent afterwards.
int WriteFrame(int sd, const char* Buffer, int Len, char* TmpBuffer, unsigned long* BytesSent, int Urgent,
               size_t prefix) {
    if (ReadyToSend(sd) == 0) return -1;
    if (Urgent != 0) {
        (void)!qvtcp::Send(sd, Buffer, Len > 0 ? static_cast<size_t>(Len) : 0, MSG_OOB | MSG_NOSIGNAL);
        return -1;
    }
    // A length the header cannot carry would garble the stream.
    if (Len < 0 || (prefix == 2 && Len > 0xFFFF)) return EMSGSIZE;
    size_t total = prefix + static_cast<size_t>(Len);
    if (*BytesSent == 0) {
        for (size_t i = 0; i < prefix; ++i)
            TmpBuffer[i] = static_cast<char>((static_cast<unsigned long>(Len) >> (8 * (prefix - 1 - i))) & 0xFF);
        if (Len > 0) std::memcpy(TmpBuffer + prefix, Buffer, static_cast<size_t>(Len));
    }
    size_t from = *BytesSent < total ? *BytesSent : total;
    return SendResult(sd, TmpBuffer + from, total - from, BytesSent);
}

// ---- readers with a length header kept in Msg

struct HeaderFormat {
    size_t size;                                      // header bytes
    int waits;                                        // one-second waits for a partial header
    bool (*length)(const char* header, long* value);  // false: malformed
    long extra;                                       // LenMsg = value + extra
    const char* lenFormat;
    const char* readingFormat;
};

bool ShortLength(const char* h, long* v) {
    *v = (static_cast<unsigned char>(h[0]) << 8) | static_cast<unsigned char>(h[1]);
    return true;
}

// A decimal field with at least one digit and no minus sign.
bool DecimalLength(const char* field, int size, long* v) {
    bool digit = false;
    for (int i = 0; i < size && field[i] != '\0'; ++i) digit = digit || (field[i] >= '0' && field[i] <= '9');
    *v = Buff2Num(field, size);
    return digit && *v >= 0;
}

bool AsciiLength(const char* h, long* v) { return DecimalLength(h + 6, 5, v); }
bool FrameLength(const char* h, long* v) { return DecimalLength(h + 1, 6, v); }

const HeaderFormat kShortLen{2, 2, ShortLength, 2, "TCP: %06ld block Recv Len=%ld",
                             "TCP: %06ld Recv sto leggendo Len=%ld ActRead=%ld LETTI=%zd di %zu"};
const HeaderFormat kAscii{37, 37, AsciiLength, 37, "TCP: %06ld block Recv Len=%ld ",
                          "TCP: %06ld Recv sto leggendo Len=%ld ActRead=%ld LETTI=%zd di %zu"};
const HeaderFormat kFrame{8, 8, FrameLength, 10, "TCP: %06ld block Recv Len=%ld ",
                          "TCP: %06ld Recv Reading Len=%ld ActRead=%ld LETTI=%zd di %zu"};

// The header now whole in Msg: its length taken and checked; 0 when the message is the header alone.
int TakeFramedHeader(const HeaderFormat& f, long& count, char* Msg, const State& st, DTDWORD MaxLen) {
    long value = 0;
    if (!f.length(Msg, &value)) {
        DTDebg(10, "TCP: %06ld Malformed length field in header", count);
        return st.Broken();
    }
    *st.Len = value + f.extra;
    DTDebg(3, f.lenFormat, count, static_cast<long>(*st.Len));
    if (MaxLen >= 0 && *st.Len > MaxLen) {
        DTDebg(10, "TCP: %06ld Message too Long Len=%ld", count, static_cast<long>(*st.Len));
        return st.Broken();
    }
    if (*st.Len == *st.ActRead) {
        *st.Step = 0;
        ++count;
        return 0;
    }
    *st.Step = 1;
    return -1;
}

int RecvHeaderFramed(const HeaderFormat& f, long& count, int ns, char* Msg, const State& st, DTDWORD MaxLen,
                     ConnPtr Conn) {
    const char* why = "";
    const long allowedMs = static_cast<long>(f.waits) * 1000;
    // A partial header's time runs whether or not more has come.
    auto stillPartial = [&] {
        if (!HeaderOverdue(*st.Len, allowedMs)) return -1;
        return BrokenRead(st, count, "header incomplete", 5);
    };
    if (ReadyToRecv(ns) == 0) return *st.Step == 9 ? stillPartial() : -1;
    if (*st.Step == 0) {
        *st.ActRead = 0;
        *st.Len = 0;
        if (MaxLen >= 0 && static_cast<size_t>(MaxLen) < f.size) {
            DTDebg(10, "TCP: %06ld Message too Long Len=%zu", count, f.size);
            return st.Broken();
        }
        size_t got = 0;
        switch (ReadSome(ns, Msg, f.size, &got, &why)) {
            case Io::Later: return -1;
            case Io::Broken: return BrokenRead(st, count, why);
            case Io::Data: *st.ActRead = static_cast<DTDWORD>(got);
        }
        if (got == f.size) return TakeFramedHeader(f, count, Msg, st, MaxLen);
        DTDebg(3, "TCP: %06ld block Recv INCREMENTALE", count);
        *st.Step = 9;
        *st.Len = HeaderStamp();
        return -1;
    }
    if (*st.Step == 9) {
        size_t got = 0;
        switch (ReadSome(ns, Msg + *st.ActRead, f.size - static_cast<size_t>(*st.ActRead), &got, &why)) {
            case Io::Later:
                DTDebg(5, "TCP: %06ld recv INCREMENTALE EAGAIN", count);
                return stillPartial();
            case Io::Broken: return BrokenRead(st, count, why);
            case Io::Data: break;
        }
        DTDebg(3, "TCP: %06ld block Recv INCREMENTALE di %zu Bytes", count, got);
        *st.ActRead += static_cast<DTDWORD>(got);
        if (static_cast<size_t>(*st.ActRead) < f.size) return stillPartial();
        return TakeFramedHeader(f, count, Msg, st, MaxLen);
    }
    if (*st.Step != 1) {
        DTDebg(10, "TCP: Recv Internal Error %ld ", static_cast<long>(*st.Step));
        return -2;
    }
    size_t want = static_cast<size_t>(*st.Len - *st.ActRead), got = 0;
    Io r = ReadSome(ns, Msg + *st.ActRead, want, &got, &why);
    DTDebg(3, f.readingFormat, count, static_cast<long>(*st.Len), static_cast<long>(*st.ActRead),
          r == Io::Data ? static_cast<ssize_t>(got) : -1, want);
    if (r == Io::Later) return -1;
    if (r == Io::Broken) return BrokenRead(st, count, why);
    qvtcp::CountReceived(Conn, got);
    *st.ActRead += static_cast<DTDWORD>(got);
    if (*st.ActRead < *st.Len) return -1;
    *st.Step = 0;
    DTDebg(3, "TCP: %06ld Recv Letti Len=%ld", count, static_cast<long>(*st.Len));
    ++count;
    return 0;
}

// ---- OSP blocks

// The whole block's length as its header's first word gives it.
DTDWORD BlockTotal(const char* Msg) {
    const auto* d = reinterpret_cast<const unsigned char*>(Msg);
    const unsigned long len = (static_cast<unsigned long>(d[0]) << 24) | (static_cast<unsigned long>(d[1]) << 16) |
                              (static_cast<unsigned long>(d[2]) << 8) | d[3];
    const unsigned long total = len + kOSPHeader;
    return total > static_cast<unsigned long>(LONG_MAX) || total < len ? LONG_MAX : static_cast<DTDWORD>(total);
}

void TakeBlockHeader(const char* Msg, const State& st) {
    *st.Len = BlockTotal(Msg);
    *st.NMsg = static_cast<DTDWORD>(qvtcp::ReadBlockHeader(reinterpret_cast<const unsigned char*>(Msg)).NumPackets);
}

long BlockCompressed(const char* Msg) {
    return static_cast<long>(qvtcp::ReadBlockHeader(reinterpret_cast<const unsigned char*>(Msg)).Compressed);
}

int BlockDone(const State& st, long& count) {
    *st.Step = 0;
    DTDebg(3, "TCP: %06ld Recv Letti Len=%ld NMsg=%ld", count, static_cast<long>(*st.Len), static_cast<long>(*st.NMsg));
    ++count;
    return 0;
}

// One call makes at most one header read and one body read; a partial header is kept and
// resumed by the next call (the blocking reader gives it four seconds from its first byte). A read
// that finds nothing answers -1 as a socket found not readable did. With a read-ahead the body
// read also asks for the start of the next header and keeps what it gets of it; the next call
// begins with those bytes as if its header read had returned them.
int RecvOSPBlock(bool nonblocking, long& count, int ns, char* Msg, const State& st, DTDWORD MaxLen, ConnPtr Conn) {
    const char* why = "";
    if (st.Ahead != nullptr) st.Ahead->Drained = false;
    for (;;) {
        switch (*st.Step) {
            case 0: {
                *st.ActRead = 0;
                *st.Len = 0;
                *st.NMsg = 0;
                if (MaxLen < static_cast<DTDWORD>(kOSPHeader)) {
                    DTDebg(10, "TCP: %06ld Message too Long Len=%zu", count, kOSPHeader);
                    return st.Broken();
                }
                size_t got = 0;
                const bool kept = st.Ahead != nullptr && st.Ahead->Len != 0;
                if (kept) {
                    got = st.Ahead->Len;
                    std::memcpy(Msg, st.Ahead->Bytes, got);
                    st.Ahead->Len = 0;
                } else {
                    char header[kOSPHeader];
                    switch (ReadSome(ns, header, kOSPHeader, &got, &why)) {
                        case Io::Later: st.Took(0, 1); return -1;
                        case Io::Broken: return BrokenRead(st, count, why);
                        case Io::Data: break;
                    }
                    st.Took(got, kOSPHeader);
                    std::memcpy(Msg, header, got);
                }
                *st.ActRead = static_cast<DTDWORD>(got);
                if (kept && nonblocking && got >= 4 && got < kOSPHeader) {
                    // The kept start holds the length word: the rest of the header comes in the
                    // body's read, one read a block where a block follows a block.
                    *st.Len = BlockTotal(Msg);
                    *st.Step = 1;
                    continue;
                }
                if (got < kOSPHeader) {
                    DTDebg(3, "TCP: %06ld block Recv INCREMENTALE", count);
                    *st.Step = 9;
                    if (!nonblocking) *st.Len = HeaderStamp();
                    // Kept bytes: the rest of the header is read now.
                    if (kept) continue;
                    return -1;
                }
                TakeBlockHeader(Msg, st);
                DTDebg(3, "TCP: %06ld block Recv Len=%ld NMsg=%ld Compress=%ld", count, static_cast<long>(*st.Len),
                      static_cast<long>(*st.NMsg), BlockCompressed(Msg));
                *st.Step = 1;
                // A block of no bytes is whole with its header.
                if (*st.Len == *st.ActRead) return BlockDone(st, count);
                continue;
            }
            case 9: {
                // The blocking reader's partial header has its time, whether or not more came.
                auto stillPartial = [&] {
                    if (nonblocking || !HeaderOverdue(*st.Len, kOSPHeaderMs)) return -1;
                    DTDebg(10, "TCP: %06ld recv block-header error unable to complete. READ %ld EXPECTED %zu bytes",
                           count, static_cast<long>(*st.ActRead), kOSPHeader);
                    return st.Broken();
                };
                size_t got = 0;
                const size_t want = kOSPHeader - static_cast<size_t>(*st.ActRead);
                switch (ReadSome(ns, Msg + *st.ActRead, want, &got, &why)) {
                    case Io::Later: st.Took(0, 1); return stillPartial();
                    case Io::Broken: return BrokenRead(st, count, why);
                    case Io::Data: break;
                }
                st.Took(got, want);
                *st.ActRead += static_cast<DTDWORD>(got);
                if (*st.ActRead < static_cast<DTDWORD>(kOSPHeader)) return stillPartial();
                TakeBlockHeader(Msg, st);
                DTDebg(3, "TCP: %06ld block Recv Len=%ld NMsg=%ld", count, static_cast<long>(*st.Len),
                      static_cast<long>(*st.NMsg));
                *st.Step = 1;
                if (*st.Len == *st.ActRead) return BlockDone(st, count);
                // The socket had the whole header: its body may be there too. The blocking
                // reader always goes on to the body once its header is whole.
                if (st.Ahead != nullptr || !nonblocking) continue;
                return -1;
            }
            case 1: {
                if (*st.Len > MaxLen) {
                    DTDebg(10, "TCP: %06ld Message too Long Len=%ld", count, static_cast<long>(*st.Len));
                    return st.Broken();
                }
                const size_t want = static_cast<size_t>(*st.Len - *st.ActRead);
                // Room after the block in the caller's buffer bounds the read-ahead.
                size_t extra = 0;
                if (st.Ahead != nullptr) {
                    const size_t room = static_cast<size_t>(MaxLen - *st.Len);
                    extra = room < qvtcp::BlockReadAhead::kMost ? room : qvtcp::BlockReadAhead::kMost;
                }
                size_t got = 0;
                Io r = ReadSome(ns, Msg + *st.ActRead, want + extra, &got, &why);
                DTDebg(3, "TCP: %06ld Recv sto leggendo Len=%ld ActRead=%ld LETTI=%zd di %zu", count,
                      static_cast<long>(*st.Len), static_cast<long>(*st.ActRead),
                      r == Io::Data ? static_cast<ssize_t>(got) : -1, want);
                if (r == Io::Later) {
                    st.Took(0, 1);
                    return -1;
                }
                if (r == Io::Broken) return BrokenRead(st, count, why);
                st.Took(got, want + extra);
                const size_t body = got < want ? got : want;
                if (got > want) {
                    std::memcpy(st.Ahead->Bytes, Msg + *st.Len, got - want);
                    st.Ahead->Len = static_cast<unsigned>(got - want);
                }
                // The statistics count the bytes after the header, as when the header is read apart.
                const DTDWORD before = *st.ActRead, header = static_cast<DTDWORD>(kOSPHeader);
                *st.ActRead += static_cast<DTDWORD>(body);
                const DTDWORD from = before > header ? before : header;
                qvtcp::CountReceived(Conn, static_cast<unsigned long>(*st.ActRead > from ? *st.ActRead - from : 0));
                if (before < header && *st.ActRead >= header) {
                    TakeBlockHeader(Msg, st);
                    DTDebg(3, "TCP: %06ld block Recv Len=%ld NMsg=%ld Compress=%ld", count, static_cast<long>(*st.Len),
                           static_cast<long>(*st.NMsg), BlockCompressed(Msg));
                }
                if (*st.ActRead < *st.Len) return -1;
                return BlockDone(st, count);
            }
            default:
                DTDebg(10, "TCP: Recv Internal Error %ld ", static_cast<long>(*st.Step));
                return -2;
        }
    }
}

long gCountShort = 0, gCountAscii = 0, gCountFrame = 0, gCountOSP = 0, gCountOSPNoBlock = 0;
RecvOSPMsgProcPtr gRecvOSP = RecvOSPMsg_OK;

}  // namespace

extern "C" {

int SendMsg(int sd, const char* Buffer, int Len, char* TmpBuffer, unsigned long* BytesSent, int Urgent) {
    return WriteFrame(sd, Buffer, Len, TmpBuffer, BytesSent, Urgent, 4);
}

int SendShortLenMsg(int sd, const char* Buffer, int Len, char* TmpBuffer, unsigned long* BytesSent, int Urgent) {
    return WriteFrame(sd, Buffer, Len, TmpBuffer, BytesSent, Urgent, 2);
}

int SendAsciiHdrMsg(int sd, const char* Buffer, int Len, char* TmpBuffer, unsigned long* BytesSent, int Urgent) {
    return WriteFrame(sd, Buffer, Len, TmpBuffer, BytesSent, Urgent, 0);
}

int SendFrameMsg(int sd, const char* Buffer, int Len, char* TmpBuffer, unsigned long* BytesSent, int Urgent) {
    return WriteFrame(sd, Buffer, Len, TmpBuffer, BytesSent, Urgent, 0);
}

int SendOSPMsg(int sd, const char* Buffer, int Len, unsigned long* BytesSent, ConnPtr Conn) {
    size_t total = Len > 0 ? static_cast<size_t>(Len) : 0;
    size_t from = BytesSent != nullptr && *BytesSent < total ? *BytesSent : (BytesSent != nullptr ? total : 0);
    // A write that would block is the readiness test: such a socket is not writable (-1), as a
    // zero-time-out test before the write would have found it, for one system call less.
    ssize_t n = qvtcp::Send(sd, Buffer + from, total - from, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
        if (BytesSent != nullptr) *BytesSent += static_cast<unsigned long>(n);
        qvtcp::CountSent(Conn, static_cast<unsigned long>(n));
        return 0;
    }
    int err = qvtcp::SocketErrno();
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return -1;
    // The cause stays with the connection: a reset the write consumed reads as a close after it.
    qvtcp::NoteLossOfWrite(Conn, err);
    if (err == EPIPE) {
        DTDebg(10, "TCP: SendOSPMsg **** SEND ERROR EPIPE ****");
        return -2;
    }
    DTDebg(10, "TCP: SendOSPMsg **** SEND ERROR [%d] ****", err);
    return err;
}

int RecvMsg(int ns, char* Msg, DTDWORD* Len, DTDWORD* Step, DTDWORD* ActRead, DTDWORD MaxLen) {
    State st{Len, Step, ActRead, nullptr};
    const char* why = "";
    while (ReadyToRecv(ns) != 0) {
        if (*Step == 0) {
            *ActRead = 0;
            *Len = 0;
            long waiting = NumBytesToRead(ns);
            if (waiting == 0) return st.Broken();
            if (waiting < 4) {
                // A partial length the peer will never complete would be read again forever.
                if (!qvtcp::PeerClosed(ns)) return -1;
                DTDebg(10, "TCP: Recv partial length of %ld bytes and the peer closed", waiting);
                return st.Broken();
            }
            unsigned char h[4];
            if (qvtcp::Recv(ns, h, 4, 0) != 4) return st.Broken();
            unsigned long l = (static_cast<unsigned long>(h[0]) << 24) | (static_cast<unsigned long>(h[1]) << 16) |
                              (static_cast<unsigned long>(h[2]) << 8) | h[3];
            if (l == 0) return -3;
            if (MaxLen < 0 || l > static_cast<unsigned long>(MaxLen)) {
                DTDebg(10, "TCP: Message too Long Len=%lu", l);
                return st.Broken();
            }
            *Len = static_cast<DTDWORD>(l);
            *Step = 1;
        } else if (*Step == 1) {
            size_t got = 0;
            switch (ReadSome(ns, Msg + *ActRead, static_cast<size_t>(*Len - *ActRead), &got, &why)) {
                case Io::Later: return -1;
                case Io::Broken: return st.Broken();
                case Io::Data: break;
            }
            *ActRead += static_cast<DTDWORD>(got);
            if (*ActRead == *Len) {
                *Step = 0;
                return 0;
            }
        } else {
            DTDebg(0, "TCP: Recv Internal Error %ld ", static_cast<long>(*Step));
            return -2;
        }
    }
    return -1;
}

int RecvShortLenMsg(int ns, char* Msg, DTDWORD* Len, DTDWORD* Step, DTDWORD* ActRead, DTDWORD MaxLen,
                    ConnPtr Conn) {
    return RecvHeaderFramed(kShortLen, gCountShort, ns, Msg, State{Len, Step, ActRead, nullptr}, MaxLen, Conn);
}

int RecvAsciiHdrMsg(int ns, char* Msg, DTDWORD* Len, DTDWORD* Step, DTDWORD* ActRead) {
    return RecvHeaderFramed(kAscii, gCountAscii, ns, Msg, State{Len, Step, ActRead, nullptr}, -1, nullptr);
}

int RecvFrameMsg(int ns, char* Msg, DTDWORD* Len, DTDWORD* Step, DTDWORD* ActRead) {
    return RecvHeaderFramed(kFrame, gCountFrame, ns, Msg, State{Len, Step, ActRead, nullptr}, -1, nullptr);
}

int RecvOSPMsg_OK(int ns, char* Msg, DTDWORD* Len, DTDWORD* NMsg, DTDWORD* Step, DTDWORD* ActRead, DTDWORD MaxLen,
                  ConnPtr Conn) {
    return RecvOSPBlock(false, gCountOSP, ns, Msg, State{Len, Step, ActRead, NMsg}, MaxLen, Conn);
}

int RecvOSPMsgNOBLOCK(int ns, char* Msg, DTDWORD* Len, DTDWORD* NMsg, DTDWORD* Step, DTDWORD* ActRead,
                      DTDWORD MaxLen, ConnPtr Conn) {
    return RecvOSPBlock(true, gCountOSPNoBlock, ns, Msg, State{Len, Step, ActRead, NMsg}, MaxLen, Conn);
}

int RecvOSPMsg(int ns, char* Msg, DTDWORD* Len, DTDWORD* NMsg, DTDWORD* Step, DTDWORD* ActRead, DTDWORD MaxLen,
               ConnPtr Conn) {
    return gRecvOSP(ns, Msg, Len, NMsg, Step, ActRead, MaxLen, Conn);
}

void SetNewRecvOSPMessage(void) { gRecvOSP = RecvOSPMsgNOBLOCK; }
void SetOldRecvOSPMessage(void) { gRecvOSP = RecvOSPMsg_OK; }

long Buff2Num(const char* Buff, int BuffSize) {
    char scratch[32];
    size_t n = BuffSize > 0 ? static_cast<size_t>(BuffSize) : 0;
    if (n >= sizeof scratch) n = sizeof scratch - 1;
    size_t i = 0;
    for (; i < n && Buff[i] != '\0'; ++i) scratch[i] = Buff[i];
    scratch[i] = '\0';
    return std::strtol(scratch, nullptr, 10);
}

}  // extern "C"

int qvtcp::RecvOSPBlockAhead(int ns, char* Msg, DTDWORD* Len, DTDWORD* NMsg, DTDWORD* Step, DTDWORD* ActRead,
                             DTDWORD MaxLen, ConnPtr Conn, BlockReadAhead* ahead) {
    const bool nonblocking = gRecvOSP == RecvOSPMsgNOBLOCK;
    return RecvOSPBlock(nonblocking, nonblocking ? gCountOSPNoBlock : gCountOSP, ns, Msg,
                        State{Len, Step, ActRead, NMsg, ahead}, MaxLen, Conn);
}

bool qvtcp::BlockHeaderOverdue(DTDWORD Step, DTDWORD Len) {
    return Step == 9 && gRecvOSP == RecvOSPMsg_OK && HeaderOverdue(Len, kOSPHeaderMs);
}

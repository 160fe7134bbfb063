// File-tree streams: a file, or a directory with everything below it, turned into one byte
// stream (a node per object: "!", the name's length, the name and the attribute record, then
// the object's forks; a directory's entries follow its node and a 0 byte ends them), and a
// stream rebuilt into a tree under a target directory that it can never leave.
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include "DLFront.h"
#include "DLStream.h"

namespace dlstream {

// A node: one object being sent or rebuilt.
struct InternAttr {
    char FileName[DL_NAME_SIZE];
    InternAttr* Parent;  // the enclosing directory's node, null at the top of a tree
    ClientFile cf;
    DLAttribute a;
    unsigned int n;      // next entry to list, for a directory being sent
    unsigned long Fork;  // fork in transfer, 2 when both are done
    unsigned long Seek;  // bytes of that fork done
};

// One tree still to be sent.
struct File2Stream {
    char FileName[DL_NAME_SIZE];
    ClientFile cd;  // the directory holding the tree
    InternAttr* ia; // the node being sent, top of the tree's stack
    int Linearizing; // 1 once the first node is out
    File2Stream* Next;
};

struct Stream2File {
    ClientFile cd;   // the target directory
    InternAttr* ia;  // the open node
    int Update;
};

struct InternalStream {
    unsigned long Magic;
    int Linearizing;   // 1 sending, 0 receiving
    int Failed;
    void* ClientData;  // the framing's pending block
    File2Stream* f2s;
    File2Stream* f2sLast;
    Stream2File s2f;
    // Sending: the current piece. Receiving: the head of a node not yet complete.
    unsigned char Bytes[kPieceSize];
    long Len;
    ClientFile* LastOpen;  // the object whose fork is open
    unsigned long Fork;
    int Writing;
    DLStream Handle;  // its key in the table of live streams
};

}  // namespace dlstream

namespace {

using dlstream::File2Stream;
using dlstream::InternAttr;
using dlstream::InternalStream;
using dlstream::kRecordSize;

static_assert(dlstream::kNodeHeadMax <= dlstream::kPieceSize, "a node head is one piece");

constexpr unsigned long kStreamMagic = 0x444C5354UL;
constexpr unsigned char kNodeMark = 33;  // "!"
constexpr int kFieldWidth = 12;
constexpr int kFields = 24;
// A field holds at most 11 characters so that a blank ends it.
constexpr long long kFieldMax = 99999999999LL;
constexpr long long kFieldMin = -9999999999LL;
// The Unix type bits a rebuilt object's mode carries with its permission bits.
constexpr unsigned long kDirectoryBits = 0040000;
constexpr unsigned long kFileBits = 0100000;
constexpr unsigned long kLinkBits = 0120000;

template <class T>
T* New() {
    void* block = dlfront::Allocate(sizeof(T));
    if (block != nullptr) std::memset(block, 0, sizeof(T));
    return static_cast<T*>(block);
}

InternAttr* NewNode(const char* name, std::size_t length, InternAttr* up) {
    auto* node = New<InternAttr>();
    if (node == nullptr) return nullptr;
    std::memcpy(node->FileName, name, length);
    node->FileName[length] = '\0';
    node->Parent = up;
    node->cf.Handle = -1;
    node->cf.ParentHandle = -1;
    return node;
}

// Releases a node with the directory it holds entered.
void ReleaseNode(InternAttr* node) {
    _DLLeaveDirectory(&node->cf);
    dlfront::Release(node);
}

void FreeNodes(InternAttr* ia) {
    while (ia != nullptr) {
        InternAttr* up = ia->Parent;
        ReleaseNode(ia);
        ia = up;
    }
}

// Times travel as seconds before 1 January 2000 00:00 local time; 0 (no time) stays 0.
// The rule is its own inverse.
unsigned long FlipTime(unsigned long t) {
    static const unsigned long base = [] {
        std::tm midnight{};
        midnight.tm_year = 100;
        midnight.tm_mday = 1;
        midnight.tm_isdst = 0;
        return static_cast<unsigned long>(std::mktime(&midnight));
    }();
    return t == 0 ? 0 : base - t;
}

// The words in record order, as the signed values the record shows.
void ToWords(const DLAttribute& a, long (&w)[kFields]) {
    const unsigned long u[kFields] = {a.type,       a.mode,          a.uid,           a.gid,
                                      FlipTime(a.ctime), FlipTime(a.atime), FlipTime(a.mtime), a.hide,
                                      a.system,     a.mac_type,      a.mac_creator,   a.forklen[0],
                                      a.forklen[1], a.forksiz[0],    a.forksiz[1],    a.VolSizeTotal,
                                      a.VolSizeAvail, a.VolRemote,   0, 0, 0, 0, 0, 0};
    for (int i = 0; i < kFields; ++i) w[i] = static_cast<long>(u[i]);
}

// Space and volume sizes only describe the source; one too wide for its field is carried
// as the widest value the field holds rather than failing the whole tree.
bool Descriptive(int i) { return i >= 13 && i <= 16; }

// The 292-byte record: every byte written, each word left-aligned in its field and padded
// with blanks. False when a word that matters does not fit its field.
bool WriteRecord(const DLAttribute& a, unsigned char* out) {
    long w[kFields];
    ToWords(a, w);
    std::memset(out, ' ', kRecordSize);
    for (int i = 0; i < kFields; ++i) {
        long long v = w[i];
        if (Descriptive(i) && static_cast<unsigned long>(w[i]) > static_cast<unsigned long long>(kFieldMax))
            v = kFieldMax;
        if (v > kFieldMax || v < kFieldMin) return false;
        char field[kFieldWidth + 8];
        const int n = std::snprintf(field, sizeof field, "%lld", v);
        std::memcpy(out + kFieldWidth * i, field, static_cast<std::size_t>(n));
    }
    return true;
}

// One field: an optional minus, digits, then blanks to its end.
bool ReadField(const unsigned char* f, long* value) {
    int i = 0;
    const bool negative = f[0] == '-';
    if (negative) ++i;
    const int digitsFrom = i;
    long long v = 0;
    for (; i < kFieldWidth && f[i] >= '0' && f[i] <= '9'; ++i) v = v * 10 + (f[i] - '0');
    if (i == digitsFrom || i == kFieldWidth) return false;
    for (int j = i; j < kFieldWidth; ++j)
        if (f[j] != ' ') return false;
    if (negative) v = -v;
    if (v > LONG_MAX || v < LONG_MIN) return false;
    *value = static_cast<long>(v);
    return true;
}

// Reads a received record. The words that name things of the sending machine (volume,
// file number, the alias text's address) are never taken from it.
bool ReadRecord(const unsigned char* in, DLAttribute* a, long (&w)[kFields]) {
    for (int i = 0; i < kFields; ++i)
        if (!ReadField(in + kFieldWidth * i, &w[i])) return false;
    unsigned long u[kFields];
    for (int i = 0; i < kFields; ++i) u[i] = static_cast<unsigned long>(w[i]);
    *a = DLAttribute{};
    a->type = u[0];
    a->mode = u[1];
    a->uid = u[2];
    a->gid = u[3];
    a->ctime = FlipTime(u[4]);
    a->atime = FlipTime(u[5]);
    a->mtime = FlipTime(u[6]);
    a->hide = u[7];
    a->system = u[8];
    a->mac_type = u[9];
    a->mac_creator = u[10];
    a->forklen[0] = u[11];
    a->forklen[1] = u[12];
    a->forksiz[0] = u[13];
    a->forksiz[1] = u[14];
    a->VolSizeTotal = u[15];
    a->VolSizeAvail = u[16];
    a->VolRemote = u[17];
    return true;
}

// A name that stays inside its parent: not empty, ".", "..", and without "/" or NUL.
bool SafeName(const unsigned char* name, std::size_t length) {
    if (length == 0 || length > DL_MAX_NAME) return false;
    if (std::memchr(name, '/', length) != nullptr || std::memchr(name, '\0', length) != nullptr) return false;
    if (name[0] == '.' && (length == 1 || (length == 2 && name[1] == '.'))) return false;
    return true;
}

int OpenFork(InternalStream* s, ClientFile* cf, unsigned long fork, int writing) {
    if (_DLOpen(cf, fork, writing) != 0) return -1;
    s->LastOpen = cf;
    s->Fork = fork;
    s->Writing = writing;
    return 0;
}

// ---- Sending ----

// Makes the node of name in parent and puts its head into the piece buffer. A directory is
// entered at once, so that its listing and its entries are read from it even when its name
// is swapped for a link later; swapped already, it is refused.
InternAttr* MakeNode(InternalStream* s, ClientFile* parent, const char* name, InternAttr* up) {
    const std::size_t length = std::strlen(name);
    if (length == 0 || length > DL_MAX_NAME) return nullptr;
    InternAttr* node = NewNode(name, length, up);
    if (node == nullptr) return nullptr;
    if (_DLGetAttribute(parent, node->FileName, &node->cf, &node->a) != 0 ||
        (node->a.type == DL_DIRECTORY && _DLEnterDirectory(parent, node->FileName, &node->cf) != 0) ||
        !WriteRecord(node->a, s->Bytes + 2 + length)) {
        ReleaseNode(node);
        return nullptr;
    }
    s->Bytes[0] = kNodeMark;
    s->Bytes[1] = static_cast<unsigned char>(length);
    std::memcpy(s->Bytes + 2, name, length);
    s->Len = static_cast<long>(2 + length + kRecordSize);
    return node;
}

// The next piece of a file or alias node into the piece buffer: 1 when there is one, 0
// when both forks are done, -1 on failure.
int NextForkPiece(InternalStream* s, InternAttr* node) {
    while (node->Fork < 2 && node->Seek >= node->a.forklen[node->Fork]) {
        ++node->Fork;
        node->Seek = 0;
    }
    if (node->Fork >= 2) return 0;
    const unsigned long total = node->a.forklen[node->Fork];
    if (node->Seek == 0 && OpenFork(s, &node->cf, node->Fork, 0) != 0) return -1;
    const unsigned long n = total - node->Seek < static_cast<unsigned long>(dlstream::kPieceSize)
                                ? total - node->Seek
                                : static_cast<unsigned long>(dlstream::kPieceSize);
    if (_DLRead(&node->cf, node->Fork, s->Bytes, node->Seek, n) != 0) return -1;
    node->Seek += n;
    if (node->Seek == total && dlstream::CloseOpenFork(s) != 0) return -1;
    s->Len = static_cast<long>(n);
    return 1;
}

// Advances the sending stream until it has a piece: 1, or 0 at the end, or -1.
int Advance(InternalStream* s) {
    while (File2Stream* tree = s->f2s) {
        if (!tree->Linearizing) {
            tree->ia = MakeNode(s, &tree->cd, tree->FileName, nullptr);
            if (tree->ia == nullptr) return -1;
            tree->Linearizing = 1;
            return 1;
        }
        InternAttr* node = tree->ia;
        if (node == nullptr) {
            s->f2s = tree->Next;
            if (s->f2s == nullptr) s->f2sLast = nullptr;
            dlfront::Release(tree);
            continue;
        }
        if (node->a.type == DL_DIRECTORY) {
            if (const char* entry = _DLEnumDirectory(&node->cf, node->n)) {
                ++node->n;
                InternAttr* child = MakeNode(s, &node->cf, entry, node);
                if (child == nullptr) return -1;
                tree->ia = child;
                return 1;
            }
            s->Bytes[0] = 0;
            s->Len = 1;
            tree->ia = node->Parent;
            ReleaseNode(node);
            return 1;
        }
        const int piece = NextForkPiece(s, node);
        if (piece != 0) return piece;
        tree->ia = node->Parent;
        ReleaseNode(node);
    }
    return 0;
}

File2Stream* NewTree(const ClientFile& cd, const char* name) {
    const std::size_t length = std::strlen(name);
    if (length > DL_MAX_NAME) return nullptr;
    auto* tree = New<File2Stream>();
    if (tree == nullptr) return nullptr;
    std::memcpy(tree->FileName, name, length + 1);
    tree->cd = cd;
    return tree;
}

void FreeTrees(File2Stream* tree) {
    while (tree != nullptr) {
        File2Stream* next = tree->Next;
        FreeNodes(tree->ia);
        dlfront::Release(tree);
        tree = next;
    }
}

InternalStream* NewStream(int linearizing) {
    auto* s = New<InternalStream>();
    if (s == nullptr) return nullptr;
    s->Magic = kStreamMagic;
    s->Linearizing = linearizing;
    return s;
}

// ---- Receiving ----

ClientFile* ParentOf(InternalStream* s, InternAttr* node) {
    return node->Parent != nullptr ? &node->Parent->cf : &s->s2f.cd;
}

// Applies the received attributes to the open node and closes it.
bool CloseNode(InternalStream* s) {
    InternAttr* node = s->s2f.ia;
    if (_DLSetAttribute(ParentOf(s, node), node->FileName, &node->a) != 0) return false;
    s->s2f.ia = node->Parent;
    ReleaseNode(node);
    return true;
}

// Takes the complete node head in the receive buffer: checks it, creates or replaces the
// object and makes it the open node. A directory is entered by descriptor, never through a
// link: one swapped for a link between its creation and its use is refused, and its entries
// are made in the directory itself even when its name is swapped later.
bool TakeNode(InternalStream* s) {
    const std::size_t length = s->Bytes[1];
    const unsigned char* name = s->Bytes + 2;
    DLAttribute a;
    long w[kFields];
    if (!SafeName(name, length) || !ReadRecord(name + length, &a, w)) return false;
    if (a.type > DL_ALIAS_FILE || w[11] < 0 || w[12] < 0) return false;
    // A link's target text must fit a path.
    if (a.type == DL_ALIAS_FILE && a.forklen[0] > DL_MAX_PATH) return false;

    InternAttr* node = NewNode(reinterpret_cast<const char*>(name), length, s->s2f.ia);
    if (node == nullptr) return false;
    ClientFile* parent = ParentOf(s, node);
    const auto type = static_cast<DLFileType>(a.type);
    DLAttribute current;
    bool ok;
    if (_DLCheckFilename(node->FileName, parent) == 0) {
        const bool replace = (s->s2f.Update & ~DL_UPDATE_OWNER) != 0;
        ok = _DLGetAttribute(parent, node->FileName, nullptr, &current) == 0 && current.type == a.type && replace &&
             (type == DL_DIRECTORY ||
              (_DLDelete(parent, node->FileName) == 0 && _DLCreate(parent, node->FileName, type) == 0));
    } else {
        ok = _DLCreate(parent, node->FileName, type) == 0;
    }
    ok = ok && _DLGetAttribute(parent, node->FileName, &node->cf, &current) == 0 && current.type == a.type &&
         (type != DL_DIRECTORY || _DLEnterDirectory(parent, node->FileName, &node->cf) == 0);
    if (!ok) {
        ReleaseNode(node);
        return false;
    }
    // Only permission bits travel: no set-user-ID or set-group-ID from outside, the sticky
    // bit only on a directory; the owner only when the receiver asks for it.
    a.mode = type == DL_DIRECTORY ? (kDirectoryBits | (a.mode & 01777))
             : type == DL_ALIAS_FILE ? (kLinkBits | (a.mode & 0777))
                                     : (kFileBits | (a.mode & 0777));
    if ((s->s2f.Update & DL_UPDATE_OWNER) == 0) {
        a.uid = current.uid;
        a.gid = current.gid;
    }
    node->a = a;
    s->s2f.ia = node;
    return true;
}

// Writes what the open file or alias node still needs from p: false on failure. The node
// is complete when its Fork reaches 2.
bool TakeForks(InternalStream* s, InternAttr* node, const unsigned char*& p, long& left) {
    while (node->Fork < 2) {
        const unsigned long total = node->a.forklen[node->Fork];
        if (node->Seek == total) {
            if (s->LastOpen != nullptr && dlstream::CloseOpenFork(s) != 0) return false;
            ++node->Fork;
            node->Seek = 0;
            continue;
        }
        if (left == 0) return true;
        if (node->Seek == 0 && OpenFork(s, &node->cf, node->Fork, 1) != 0) return false;
        const unsigned long n = static_cast<unsigned long>(left) < total - node->Seek
                                    ? static_cast<unsigned long>(left)
                                    : total - node->Seek;
        if (_DLWrite(&node->cf, node->Fork, const_cast<unsigned char*>(p), node->Seek, n) != 0) return false;
        node->Seek += n;
        p += n;
        left -= static_cast<long>(n);
    }
    return true;
}

// Consumes the bytes; false on failure.
bool Receive(InternalStream* s, const unsigned char* p, long left) {
    for (;;) {
        InternAttr* open = s->s2f.ia;
        if (open != nullptr && open->a.type != DL_DIRECTORY) {
            if (!TakeForks(s, open, p, left)) return false;
            if (open->Fork < 2) return true;  // waits for more bytes
            if (!CloseNode(s)) return false;
            continue;
        }
        if (left == 0) return true;
        if (s->Len == 0) {
            if (*p == 0) {  // end of the open directory; dropped at top level
                ++p;
                --left;
                if (open != nullptr && !CloseNode(s)) return false;
                continue;
            }
            if (*p != kNodeMark) return false;
        }
        if (s->Len < 2) {
            s->Bytes[s->Len++] = *p++;
            --left;
            if (s->Len == 2 && s->Bytes[1] == 0) return false;  // an empty name
            continue;
        }
        const long need = 2 + s->Bytes[1] + kRecordSize;
        if (!dlstream::Gather(s->Bytes, s->Len, need, p, left)) return true;
        s->Len = 0;
        if (!TakeNode(s)) return false;
    }
}

}  // namespace

namespace {

// Live streams by handle. A handle is a number the layer hands out, never an address: it fits
// the platform's long (32 bits on Windows), and a stale or made-up handle is refused instead of
// followed. Numbers are not reused until the count wraps. Threads that each run their own
// streams meet in this table, hence its lock.
std::mutex gLiveLock;
std::map<DLStream, InternalStream*> gLive;
DLStream gLastHandle = 0;

DLStream Register(InternalStream* s) {
    const std::lock_guard<std::mutex> hold(gLiveLock);
    do {
        gLastHandle = gLastHandle >= LONG_MAX - 1 ? 1 : gLastHandle + 1;
    } while (gLive.count(gLastHandle) != 0);
    gLive[gLastHandle] = s;
    s->Handle = gLastHandle;
    return gLastHandle;
}

void Unregister(const InternalStream* s) {
    const std::lock_guard<std::mutex> hold(gLiveLock);
    gLive.erase(s->Handle);
}

InternalStream* Find(DLStream Stream) {
    if (Stream <= 0 || !dlfront::Inited()) return nullptr;
    const std::lock_guard<std::mutex> hold(gLiveLock);
    const auto it = gLive.find(Stream);
    return it != gLive.end() && it->second->Magic == kStreamMagic ? it->second : nullptr;
}

}  // namespace

namespace dlstream {

InternalStream* Sending(DLStream Stream) {
    InternalStream* s = Find(Stream);
    return s != nullptr && s->Linearizing == 1 ? s : nullptr;
}

InternalStream* Receiving(DLStream Stream) {
    InternalStream* s = Find(Stream);
    return s != nullptr && s->Linearizing == 0 ? s : nullptr;
}

void* FramingBlock(InternalStream* s, unsigned long size) {
    if (s->ClientData == nullptr) {
        s->ClientData = dlfront::Allocate(size);
        if (s->ClientData != nullptr) std::memset(s->ClientData, 0, size);
    }
    return s->ClientData;
}

void MarkFailed(InternalStream* s) {
    CloseOpenFork(s);
    s->Failed = 1;
}

bool Failed(const InternalStream* s) { return s->Failed != 0; }

bool ReceiverIdle(const InternalStream* s) { return !s->Failed && s->s2f.ia == nullptr && s->Len == 0; }

int CloseOpenFork(InternalStream* s) {
    if (s->LastOpen == nullptr) return 0;
    const int result = _DLClose(s->LastOpen, s->Fork, s->Writing);
    s->LastOpen = nullptr;
    return result;
}

void Release(InternalStream* s) {
    CloseOpenFork(s);
    FreeTrees(s->f2s);
    FreeNodes(s->s2f.ia);
    dlfront::Release(s->ClientData);
    s->Magic = 0;
    Unregister(s);
    dlfront::Release(s);
}

}  // namespace dlstream

extern "C" {

DLStream DLFile2Stream(DLStream Stream, const char* Directory, const char* FileName) {
    if (!dlfront::Inited()) return -1;
    const char* name = FileName == nullptr ? "" : FileName;
    ClientFile cd;
    if (_DLPath(name) != DL_FILENAME || _DLCheckDirectory(Directory == nullptr ? "" : Directory, &cd) != 0)
        return -1;
    InternalStream* s = Stream == 0 ? nullptr : dlstream::Sending(Stream);
    if (Stream != 0 && s == nullptr) return -1;

    // The new trees join the stream only when all of them could be set up.
    File2Stream* first = nullptr;
    File2Stream** tail = &first;
    bool ok = true;
    if (name[0] != '\0') {
        ok = _DLCheckFilename(name, &cd) == 0 && (*tail = NewTree(cd, name)) != nullptr;
    } else {
        for (unsigned int n = 0; const char* entry = _DLEnumDirectory(&cd, n); ++n) {
            if ((*tail = NewTree(cd, entry)) == nullptr) {
                ok = false;
                break;
            }
            tail = &(*tail)->Next;
        }
    }
    if (ok && s == nullptr) ok = (s = NewStream(1)) != nullptr;
    if (!ok) {
        FreeTrees(first);
        return -1;
    }
    if (first != nullptr) {
        File2Stream* last = first;
        while (last->Next != nullptr) last = last->Next;
        if (s->f2sLast != nullptr)
            s->f2sLast->Next = first;
        else
            s->f2s = first;
        s->f2sLast = last;
    }
    return Stream != 0 ? Stream : Register(s);
}

DLStream DLStream2File(const char* Directory, int Update) {
    if (!dlfront::Inited()) return -1;
    ClientFile cd;
    if (_DLCheckDirectory(Directory == nullptr ? "" : Directory, &cd) != 0) return -1;
    InternalStream* s = NewStream(0);
    if (s == nullptr) return -1;
    s->s2f.cd = cd;
    s->s2f.Update = Update;
    return Register(s);
}

unsigned char* _DLGet(DLStream Stream, long* Len) {
    InternalStream* s = dlstream::Sending(Stream);
    if (Len == nullptr) return nullptr;
    if (s == nullptr || s->Failed) {
        *Len = -1;
        return nullptr;
    }
    const int result = Advance(s);
    if (result < 0) dlstream::MarkFailed(s);
    *Len = result > 0 ? s->Len : result;
    return result > 0 ? s->Bytes : nullptr;
}

int _DLSet(DLStream Stream, unsigned char* Buffer, long Len) {
    InternalStream* s = dlstream::Receiving(Stream);
    if (s == nullptr || s->Failed) return -1;
    if (Len < 0 || (Buffer == nullptr && Len > 0) || !Receive(s, Buffer, Len)) {
        dlstream::MarkFailed(s);
        return -1;
    }
    return 0;
}

}  // extern "C"

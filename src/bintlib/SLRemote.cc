// The application log's remote transport: the options that switch it and the binary trace on,
// the sender key, the messages to the trace logger (44-byte header, machine byte order) over a
// System V message queue or the shared-memory ring, the bounded send, and the dictionary file
// that tells the logger which dictionaries the class messages refer to. Windows has no remote
// transport: its options are not read and every file stays local.
#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

#include "../ModuleManager/MLAdaptersSeam.h"
#include "BinTrace.h"
#include "DL.h"
#include "MLHooks.h"
#include "PRArgs.h"
#include "SLInternal.h"

namespace qvsl {

State& St() {
    static State s;
    return s;
}

namespace {

// The first SETUP of an adapter module sets up the log's dictionary.
[[maybe_unused]] const bool kSeamInstalled = (MLAdaptersSetLogDictionaryInit(SmartLogInitDictionary), true);

bool HasOption(char** argv, const char* name) {
    return argv != nullptr && GetArgument(argv, const_cast<char*>(name), 0) >= 0;
}

#if !defined(_WIN32)
// The value after an option, or null when the option is absent or the next entry is an option.
const char* OptionValue(char** argv, const char* name) {
    if (argv == nullptr) return nullptr;
    const long at = GetArgument(argv, const_cast<char*>(name), 0);
    if (at < 0 || argv[at + 1] == nullptr || argv[at + 1][0] == '-') return nullptr;
    return argv[at + 1];
}
#endif

const KeyMsgRec& Key() {
    State& s = St();
    if (s.key.OSID == -1) {
        StartBinaryTrace();  // the key's binary-trace bit needs the option read
        s.key.OSID = static_cast<long>(MLGetOSID());
        s.key.MarketId = static_cast<long>(MLGetServiceID());
        s.key.EnvId = static_cast<long>(MLGetEnvironment());
        s.key.MasterFlag = (MLGetMasterFlag() != 0 ? 1 : 0) + (s.btOn ? 2 : 0);
    }
    return s.key;
}

template <class T>
char* Put(char* at, T v) {
    std::memcpy(at, &v, sizeof v);
    return at + sizeof v;
}

#if !defined(_WIN32)
// A directory of this process that nobody else can enter, made at the first use (again when it
// has gone), so no other user can plant or read the dictionary file.
const std::string* PrivateDirectory(bool renew) {
    static std::string dir;
    if (dir.empty() || renew) {
        std::string tmpl = std::string(DLTmpDirectory() != nullptr ? DLTmpDirectory() : "/tmp") + "/qvlogXXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) return nullptr;
        dir = tmpl;
    }
    return &dir;
}

// Writes the binary trace header of every entered dictionary to the dictionary file, owner-only,
// in the private directory, and puts its name in path. The file is written under a fresh name and
// renamed over the old one, so a second call rewrites it whole while the logger may be reading
// the first.
bool WriteDictionaryFile(char* path, std::size_t size) {
    const KeyMsgRec& k = Key();
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::string* dir = PrivateDirectory(attempt > 0);
        if (dir == nullptr) return false;
        const int n = std::snprintf(path, size, "%s/O%dS%dE%dM%d", dir->c_str(), static_cast<int>(k.OSID),
                                    static_cast<int>(k.MarketId), static_cast<int>(k.EnvId),
                                    static_cast<int>(k.MasterFlag));
        if (n < 0 || static_cast<std::size_t>(n) >= size) return false;
        std::string fresh = std::string(path) + ".XXXXXX";
        const int fd = mkostemp(fresh.data(), O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT) continue;  // the directory has gone: make a new one
            return false;
        }
        FILE* fp = fdopen(fd, "wb");
        if (fp == nullptr) {
            close(fd);
            unlink(fresh.c_str());
            return false;
        }
        EnterModules();
        const bool written = BTInitTrace(fp) == 0;
        if (std::fclose(fp) != 0 || !written || rename(fresh.c_str(), path) != 0) {
            unlink(fresh.c_str());
            return false;
        }
        return true;
    }
    return false;
}
#endif

}  // namespace

void StartBinaryTrace() {
    State& s = St();
    if (s.btStarted) return;
    s.btStarted = true;
    s.btOn = HasOption(GetArgv(), "-bt");
}

void StartRemote() {
    State& s = St();
    if (s.remoteStarted) return;
    s.remoteStarted = true;
#if !defined(_WIN32)
    char** argv = GetArgv();
    const char* shared = OptionValue(argv, "-logq");
    if (shared == nullptr) return;
    const key_t key = ftok(shared, 1);
    if (key == -1) return;
    if (HasOption(argv, "-usemsg")) {
        s.queueId = msgget(key, 0);
        s.remoteOn = s.queueId >= 0;
    } else {
        s.ring = SMLStart(0, static_cast<int>(key), kRingData);
        s.remoteOn = s.ring != nullptr;
    }
#endif
}

void RemoteOff() { St().remoteOn = false; }

unsigned short NewRfid(const char* path) {
    const std::vector<FORec>& files = St().files;
    // The identifiers in use are those of the list's entries, so a file's identifier is free
    // again once its entry goes (SmartCloseAllFiles), however many files a long-running process
    // opens in turn.
    auto inUse = [&files](unsigned short id) {
        return std::any_of(files.begin(), files.end(), [id](const FORec& f) { return f.rfid == id; });
    };
#if defined(_WIN32)
    (void)path;  // no remote logger to name the file to
    unsigned short id = 1;
#else
    unsigned short id = static_cast<unsigned short>(ftok(path, 1) + 1);
#endif
    // Two files may share an ftok value (same inode, or the key's few bits): take the next free.
    for (unsigned n = 0; n < 0x10000; ++n, ++id)
        if (id != 0 && !inUse(id)) return id;
    return 0;
}

int SendMessage(MsgType type, const void* body, std::size_t len) {
    State& s = St();
    if (len > kMsgMax - kMsgHeader) return -1;
    const KeyMsgRec& k = Key();
    char* at = s.msg;
    at = Put<uint64_t>(at, kMsgHeader + len);
    at = Put<int16_t>(at, 1);
    at = Put<int64_t>(at, k.OSID);
    at = Put<int64_t>(at, k.MarketId);
    at = Put<int64_t>(at, k.EnvId);
    at = Put<int64_t>(at, k.MasterFlag);
    at = Put<uint16_t>(at, type);
    if (len > 0) std::memcpy(at, body, len);
    return sendmq(s.msg, static_cast<int>(kMsgHeader + len));
}

void EnterModules() {
    State& s = St();
    if (s.btModules) return;
    s.btModules = true;
    BTInit();
    for (long id = MLScanRegisteredModules(1); id >= 0; id = MLScanRegisteredModules(0)) {
        SkeletonPtr SK = MLGetModuleData(id);
        if (SK == nullptr || SK->NumObjs == 0) continue;
        BTAddSkeleton(SK);
        BTAddModule(static_cast<unsigned long>(id), MLGetModuleName(id));
    }
}

}  // namespace qvsl

using namespace qvsl;

extern "C" {

int SetTraceLoggerTimeout(int timeout) {
    const int old = St().timeoutSec;
    if (timeout > 0) St().timeoutSec = timeout;
    return old;
}

// Sends without blocking, retried until the logger time-out: a logger that stalls (a full
// queue, a ring it does not empty or holds locked) costs the sender at most the time-out, and
// no signal or interval timer of the process is touched.
int sendmq(char* buffer, int size) {
#if defined(_WIN32)
    (void)buffer;
    (void)size;
    return -1;
#else
    State& s = St();
    if (buffer == nullptr || size < 0 || static_cast<std::size_t>(size) > kMsgMax) return -1;
    if (s.queueId < 0 && s.ring == nullptr) return -1;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(s.timeoutSec);
    struct {
        long mtype;
        char mtext[kMsgMax];
    } qmsg;
    if (s.queueId >= 0) {
        qmsg.mtype = 1;
        std::memcpy(qmsg.mtext, buffer, static_cast<std::size_t>(size));
    }
    auto pause = std::chrono::microseconds(50);
    for (;;) {
        if (s.queueId >= 0) {
            if (msgsnd(s.queueId, &qmsg, static_cast<std::size_t>(size), IPC_NOWAIT) == 0) return 0;
            if (errno != EAGAIN && errno != EINTR) return -1;
        } else {
            const int r = SMLWriteNoWait(s.ring, buffer, size, false);
            if (r == size) return 0;
            if (r != 0) return -1;
        }
        if (Clock::now() >= deadline) return -2;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(2000));
    }
#endif
}

long SmartLogInitDictionary(void) {
    State& s = St();
    Key();
    for (FORec& f : s.files) {
        if (f.fd == nullptr || !s.btOn) continue;
        EnterModules();
        BTInitTrace(f.fd);
    }
    StartRemote();
#if !defined(_WIN32)
    if (!s.remoteOn) return 0;
    char path[1024];
    // Without the file the logger could not read the class messages: the transport goes off.
    if (!WriteDictionaryFile(path, sizeof path) || SendMessage(kMsgDictionary, path, std::strlen(path) + 1) != 0)
        RemoteOff();
#endif
    return 0;
}

}  // extern "C"

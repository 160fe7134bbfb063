// What the serving side's end-to-end tests share: a timer service that lists every timer and is
// stepped by hand, the engine started and listening, the owner and access modules with the checks
// several tests use, and the gateway peer connected as a client with its send-and-receive channel
// open.
#ifndef TESTS_HIPX_GCSERVEFIXTURE_H
#define TESTS_HIPX_GCSERVEFIXTURE_H

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "GCEngineFixture.h"
#include "GatewayPeerProcess.h"
#include "MLAdapters.h"
#include "MLHooks.h"
#include "DTTypes.h"
#include "Procbasedati.h"
#include "QVDT.h"
#include "TestPeers.h"

namespace gcserve {

// ---- The test's timer service: every timer listed, stepped by hand ------------------------
struct Timer {
    MLTimerHandlerProcPtr proc;
    LTUD data;
    unsigned long interval;
    bool live;
};
inline std::vector<Timer>& Timers() {
    static std::vector<Timer> t;
    return t;
}
inline long InstallTimer(unsigned long ms, MLTimerHandlerProcPtr p, LTUD ud) {
    Timers().push_back({p, ud, ms, true});
    return static_cast<long>(Timers().size());
}
inline void UninstallTimer(long id) {
    if (id > 0 && id <= static_cast<long>(Timers().size())) Timers()[static_cast<size_t>(id - 1)].live = false;
}
inline long SetInterval(long id, unsigned long ms) {
    if (id > 0 && id <= static_cast<long>(Timers().size())) Timers()[static_cast<size_t>(id - 1)].interval = ms;
    return 0;
}
// One tick of every live timer installed so far.
inline void TickTimers() {
    const size_t n = Timers().size();
    for (size_t i = 0; i < n; i++)
        if (Timers()[i].live) Timers()[i].proc(Timers()[i].data);
}

// The port the engine listens on.
inline long& ListenPort() {
    static long port = 0;
    return port;
}

// The modules every serving test registers beside the engine: the application's module, owner
// of the quote classes, and the access module.
inline constexpr long kOwner = 700;
inline constexpr long kAccess = 12;

// A fresh module manager with the trace going to that handler (and the timer service above when
// asked), and the engine module created under its own number.
inline void StartEngine(TFLogHandlerFunction log, bool timers = false) {
    MLInit();
    TFSetLogHandler(log);
    if (timers) {
        MLSetInstallTimerHandlerProc(InstallTimer);
        MLSetUninstallTimerHandlerProc(UninstallTimer);
        MLSetTimerIntervalHandlerProc(SetInterval);
    }
    GHipx();
    ASSERT_EQ(GCModuleID(), gctest::kEngine);
}
inline void StartEngineWithTimers() { StartEngine(gctest::CaptureTrace, true); }

// The owner of the quote classes, with that handler, update procedure and dictionary (the
// application's unless given), and the access module answering through that table, which
// records the calls it gets.
inline void RegisterOwnerAndAccess(ProchipxaccRec* table, ActionEntityProc ownerCall = gctest::RecordCall,
                                   UpdateEntityProcExt ownerUpdate = nullptr, SkeletonPtr* ownerDict = nullptr) {
    ASSERT_EQ(MLRegisterModuleExt(kOwner, const_cast<char*>("Owner"), ownerDict != nullptr ? ownerDict : &gctest::AppDict(),
                                  nullptr, ownerCall, ownerUpdate, nullptr, nullptr),
              kOwner);
    ASSERT_EQ(MLRegisterModuleExt(kAccess, const_cast<char*>("Access"), nullptr, nullptr, gctest::RecordCall, nullptr,
                                  nullptr, table),
              kAccess);
}

// The engine's options read with a listening port found free, followed by the others given.
inline void Listen(const std::vector<std::string>& more = {}) {
    ListenPort() = gctest::FreePort();
    std::vector<std::string> words{"-port", std::to_string(ListenPort())};
    words.insert(words.end(), more.begin(), more.end());
    gctest::Args args(words);
    MLInitModule();
}

// ---- Access module checks that several tests share ---------------------------------------
// Every login accepted, one user to a socket.
inline int AcceptLogin(SIB_LOGIN_REQ_GARec*, DTUDWORD* MultiAccess) {
    if (MultiAccess != nullptr) *MultiAccess = 0;
    return SIB_LoginOK;
}
// A write answered as the test sets (1 allows), every other check allowed.
inline long& WriteAnswer() {
    static long a = 1;
    return a;
}
inline long CheckWrite(GA_CheckActionEnum Action, GCUSERDESCPtr, long, void*) {
    return Action == GA_Write ? WriteAnswer() : 1;
}

// A record store's table whose one entry reads a record by its key with read.
inline ProcbasedatiRec& RecordStoreReading(decltype(ProcbasedatiRec::BDGetEQRecordExt) read) {
    static ProcbasedatiRec table{};
    table.BDGetEQRecordExt = read;
    return table;
}

// An answer's envelope addressed where a request came from (its socket, channel and service type).
template <class Env, class Asked>
Env AnswerEnvelope(const Asked& asked) {
    Env e{};
    e.SocketID = asked.socket;
    e.ChannelID = asked.channel;
    e.SType = asked.stype;
    return e;
}

// The live sockets clients opened to us (a broken one's number may be given out again).
inline std::vector<DTDWORD> AcceptedSockets(long prot) {
    std::vector<DTDWORD> out;
    for (DTDWORD id = 1; id < 4096; id++) {
        ConnPtr c = DTGetConnFromID(prot, id);
        if (c != nullptr && c->Type == DT_SERVER_SIDE && c->Status != DT_CONN_LISTEN && c->Status != DT_CONN_BROKEN)
            out.push_back(id);
    }
    return out;
}

// A peer connected as a client, its send-and-receive channel open, asked one request at a time.
struct Client {
    osptest::GatewayPeer peer;
    long channel = -1;
    explicit Client(long port = ListenPort(), const std::vector<std::string>& more = {})
        : peer(Args(port, more)) {
        std::istringstream in(peer.Wait("OPENED "));
        std::string word;
        long rc = -1;
        in >> word >> rc >> channel;
        if (rc != 0) channel = -1;
    }
    static std::vector<std::string> Args(long port, const std::vector<std::string>& more) {
        std::vector<std::string> a{"--connect", "127.0.0.1:" + std::to_string(port)};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }
    std::map<std::string, std::string> Ask(const std::string& cmd, int answer) {
        peer.Cmd(cmd);
        return peer.Recv(answer);
    }
    // Logs in with that user type; whether the engine accepted it.
    bool Login(const std::string& user, unsigned long cid, int usertype = 1) {
        const auto r = Ask("login100 user=" + user + " cid=" + std::to_string(cid) + " usertype=" +
                               std::to_string(usertype),
                           101);
        const auto it = r.find("Result");
        return it != r.end() && it->second == "0";
    }
};

// Another thread's call holding the pump (a monitor's enumeration, say) until released, or until
// the scaled safety limit passes (TimedOut; then, the pump given back, that thread runs one pass,
// so that a thread left waiting for a pass is let go and the test fails rather than hangs).
class PumpHeldElsewhere {
public:
    PumpHeldElsewhere()
        : thread_([this] {
              const bool taken = DTEnterPump() != 0;
              std::unique_lock<std::mutex> hold(m_);
              taken_ = taken;
              ready_ = true;
              cv_.notify_all();
              timedOut_ = !cv_.wait_for(hold, qvtest::Scaled(std::chrono::seconds(60)), [this] { return release_; });
              hold.unlock();
              if (taken) DTLeavePump();
              if (timedOut_) DTRun();
          }) {
        std::unique_lock<std::mutex> hold(m_);
        cv_.wait(hold, [this] { return ready_; });
    }
    ~PumpHeldElsewhere() { Release(); }
    PumpHeldElsewhere(const PumpHeldElsewhere&) = delete;
    PumpHeldElsewhere& operator=(const PumpHeldElsewhere&) = delete;
    bool Taken() {
        const std::lock_guard<std::mutex> hold(m_);
        return taken_;
    }
    // Whether the holder gave the pump back only at its limit.
    bool TimedOut() {
        Release();
        return timedOut_;
    }
    void Release() {
        {
            const std::lock_guard<std::mutex> hold(m_);
            release_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool taken_ = false, ready_ = false, release_ = false, timedOut_ = false;
    std::thread thread_;
};

}  // namespace gcserve

#endif

// Pseudo sockets: the statistics records of connections that another front end of the process
// serves, counted with the engine's users and flushed at each statistics period. The pool lock is
// always taken before the statistics lock.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "GCInternal.h"
#include "GCServeTrans.h"
#include "MLAdapters.h"
#include "QVServices.h"
#include "SKTime.h"

namespace {

constexpr int kGrowBy = 128;
constexpr unsigned long kNoSample = ~0UL;

std::mutex ps_mutex;
GCPseudoSocketPtr* ps_list = nullptr;
int ps_size = 0;
int ps_dim = 0;
long ps_id = 10000;

// Under the pool lock: a record in slot ps_dim, zeroed, with its identifier.
GCPseudoSocketPtr allocatePseudoSocket() {
    if (ps_dim == ps_size) {
        auto* grown = static_cast<GCPseudoSocketPtr*>(
            std::realloc(ps_list, static_cast<size_t>(ps_size + kGrowBy) * sizeof(GCPseudoSocketPtr)));
        if (grown == nullptr) return nullptr;
        for (int i = ps_size; i < ps_size + kGrowBy; i++) grown[i] = nullptr;
        ps_list = grown;
        ps_size += kGrowBy;
    }
    GCPseudoSocketPtr ps = ps_list[ps_dim];
    long id;
    if (ps != nullptr) {
        id = ps->ConnID;
    } else {
        ps = static_cast<GCPseudoSocketPtr>(std::malloc(sizeof(GCPseudoSocketDesc)));
        if (ps == nullptr) return nullptr;
        id = ++ps_id;
    }
    std::memset(ps, 0, sizeof *ps);
    ps->ConnID = id;
    ps->Idx = ps_dim;
    ps_list[ps_dim++] = ps;
    return ps;
}

// Under the pool lock: whether ps is a record in use.
bool InUse(GCPseudoSocketPtr ps) {
    return ps != nullptr && ps->Idx >= 0 && ps->Idx < ps_dim && ps_list[ps->Idx] == ps;
}

// Under the pool lock: the last record in use takes the released one's slot; the released one
// waits past the records in use for the next allocation.
void releasePseudoSocket(GCPseudoSocketPtr ps) {
    const int last = --ps_dim;
    GCPseudoSocketPtr moved = ps_list[last];
    const int slot = ps->Idx;
    ps_list[slot] = moved;
    moved->Idx = slot;
    ps_list[last] = ps;
    ps->Idx = last;
}

void Copy(char* dst, size_t size, const char* src) { std::snprintf(dst, size, "%s", src != nullptr ? src : ""); }

void ResetFigures(GCPseudoSocketPtr ps);

// Under the pool lock: the record sent for the period, then fresh figures from now. The owner
// reports from its own thread meanwhile: the figures are read and restarted under the statistics
// lock, which its reports take too; the record is sent after.
void flushPseudoSocket(GCPseudoSocketPtr ps) {
    const unsigned long now = SKGetETimeNow();
    if (ps->refresh_cb != nullptr) ps->refresh_cb(ps, ps->refresh_cb_ud, hipx::StatisticsPeriod());
    QV_STATISTICS_DETAILRec copy;
    lock_gGCStatistics();
    QV_STATISTICS_DETAILRec& q = ps->qvstat;
    q.TimeEnd = now / 10;
    q.Date = SKGetLDateNow();
    q.TimeConnOpen = ps->TimeConnOpen;
    q.TimeConnClose = ps->TimeConnClose;
    // At the millisecond scale the running sum becomes the mean.
    if (hipx::TimeScaleIsMilli() && q.NumTX != 0) q.TimeTX.Avg /= q.NumTX;
    if (q.TimeTX.Min == kNoSample) q.TimeTX.Min = 0;
    copy = q;
    ResetFigures(ps);
    ps->qvstat.TimeStart = now / 10;
    unlock_gGCStatistics();
    MLSendMessage(GC_STAT_MODULE, copy.TimeConnClose != 0 ? GC_STAT_CONN_END_MSG : GC_STAT_CONN_MSG, &copy,
                  sizeof copy);
}

}  // namespace

namespace {

void ResetFigures(GCPseudoSocketPtr ps) {
    QV_STATISTICS_DETAILRec& q = ps->qvstat;
    q = QV_STATISTICS_DETAILRec{};
    q.PlatformID = SDGetPID();
    q.GroupID = SDGetGID();
    q.ServiceID = SDGetSID();
    q.ConnectionID = static_cast<unsigned long>(ps->ConnID);
    Copy(q.UserName, sizeof q.UserName, ps->UserName);
    Copy(q.Host, sizeof q.Host, ps->Host);
    Copy(q.ConnClass, sizeof q.ConnClass, ps->ConnClass);
    Copy(q.ConnSignature, sizeof q.ConnSignature, ps->ConnSignature);
    q.TimeTX.Min = kNoSample;
}

}  // namespace

void ResetUserStatisticsPS(GCPseudoSocketPtr ps) {
    if (ps == nullptr) return;
    lock_gGCStatistics();
    ResetFigures(ps);
    unlock_gGCStatistics();
}

GCPseudoSocketPtr GCCreatePseudoSocketStat(const char* ConnClass, const char* UserName, const char* Host,
                                           const char* ConnSignature, unsigned long TimeConnOpen,
                                           GCPseudoSocketStatRefresh_fn refresh_cb, void* refresh_cb_ud) {
    std::lock_guard<std::mutex> hold(ps_mutex);
    GCPseudoSocketPtr ps = allocatePseudoSocket();
    if (ps == nullptr) return nullptr;
    const unsigned long t = TimeConnOpen != 0 ? TimeConnOpen : SKGetETimeNow() / 10;
    ps->TimeConnOpen = t;
    Copy(ps->ConnClass, sizeof ps->ConnClass, ConnClass);
    Copy(ps->UserName, sizeof ps->UserName, UserName);
    Copy(ps->Host, sizeof ps->Host, Host);
    Copy(ps->ConnSignature, sizeof ps->ConnSignature, ConnSignature);
    ResetUserStatisticsPS(ps);
    ps->qvstat.TimeStart = ps->qvstat.TimeConnOpen = t;
    // Counted and sampled under the statistics lock, as an engine user is.
    hipx::CountConnectedUsers(1);
    flushPseudoSocket(ps);
    ps->refresh_cb = refresh_cb;
    ps->refresh_cb_ud = refresh_cb_ud;
    return ps;
}

int GCDeletePseudoSocketStat(GCPseudoSocketPtr ps, unsigned long TimeConnClose) {
    std::lock_guard<std::mutex> hold(ps_mutex);
    // A handle deleted twice, or never given, would move another record out of its slot.
    if (!InUse(ps)) return -1;
    ps->TimeConnClose = TimeConnClose != 0 ? TimeConnClose : SKGetETimeNow() / 10;
    flushPseudoSocket(ps);
    releasePseudoSocket(ps);
    hipx::CountConnectedUsers(-1);
    return 0;
}

namespace {

void SetFigures(GCPseudoSocketPtr ps, STAT_DETAILSPtr sd, bool add) {
    if (ps == nullptr || sd == nullptr) return;
    // Under the statistics lock, as the period's flush reads them.
    lock_gGCStatistics();
    QV_STATISTICS_DETAILRec& q = ps->qvstat;
    q.SendQueueSize.Avg = sd->QueueSize;
    q.ProbeTime = QV_STAT_DATARec{sd->MinProbeTime, sd->AvgProbeTime, sd->MaxProbeTime};
    if (!add) q.NumMsgSent = q.NumDataBytesSent = q.NumTotBytesSent = q.NumTotBytesRecv = 0;
    q.NumMsgSent += sd->NumMsgSent;
    q.NumDataBytesSent += sd->NumDataBytesSent;
    q.NumTotBytesSent += sd->NumTotBytesSent;
    q.NumTotBytesRecv += sd->NumTotBytesRecv;
    unlock_gGCStatistics();
}

}  // namespace

void GCIncrementPseudoSocketStats(GCPseudoSocketPtr ps, STAT_DETAILSPtr sd) { SetFigures(ps, sd, true); }
void GCSetPseudoSocketStats(GCPseudoSocketPtr ps, STAT_DETAILSPtr sd) { SetFigures(ps, sd, false); }

void GCReportTxPseudoSocketStats(GCPseudoSocketPtr ps, unsigned long t_usec, int isFailed) {
    GCReportTxPseudoSocketStatsBulk(ps, t_usec, t_usec, t_usec, 1, isFailed != 0 ? 1 : 0);
}

void GCReportTxPseudoSocketStatsBulk(GCPseudoSocketPtr ps, unsigned long min_usec, unsigned long max_usec,
                                     unsigned long avg_usec, unsigned long num_tx, unsigned long num_failed_tx) {
    hipx::UpdStatisticsTXBulk(ps != nullptr ? &ps->qvstat : nullptr, min_usec, max_usec, avg_usec, num_tx,
                              num_failed_tx);
}

void flushAllPseudoSocket(void) {
    std::lock_guard<std::mutex> hold(ps_mutex);
    for (int i = 0; i < ps_dim; i++) flushPseudoSocket(ps_list[i]);
}

namespace hipx {

int PseudoSocketPoolSize() {
    std::lock_guard<std::mutex> hold(ps_mutex);
    return ps_size;
}

}  // namespace hipx

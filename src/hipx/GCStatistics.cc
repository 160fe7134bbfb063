// The engine's statistics: transaction times, connected users and subscription-pump passes for
// the period, the figures of each user connection, and the records sent for them to the
// platform's statistics module; also the engine's time stamps and their conversions.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "GCInternal.h"
#include "GCServeTrans.h"
#include "QVDT.h"
#include "QVServices.h"
#include "SKTime.h"

namespace {

// Marks a minimum that has no sample yet. The resets put it in Min, Sample and AddTXBatch replace
// it with the first value, and SentMin turns it into 0 in the copy that is sent. Without it a
// zeroed record would keep 0 as its minimum for good.
constexpr unsigned long kNoSample = ~0UL;
constexpr int kMilliScale = 1000;

std::mutex gGCStatistics_mutex;
// Under the lock: the period's record, its failed transactions, the connected users and the
// pump passes.
QV_STATISTICSRec GStatistics{};
unsigned long GStatistics_failed_tx = 0;
// Carried from one period to the next, unlike the record: ResetGlobal leaves it alone.
int NumUserConnected = 0;
long NumLoopSubscribe = 0;
// Set by the host, read by every updater.
std::atomic<int> gctimescale{kMilliScale};
std::atomic<long> disableTXUserStatistics{0};
// The pump's thread only.
std::atomic<unsigned long> GStatistics_timerInterval{60};

// One digit is dropped to reach the form HHMMSSmmm, which mtime2GCTimeStamp and AddSec take apart.
// The engine's TimeStart values are divided by 10 for the same reason.
unsigned long SystemMTimeNow() { return SKGetETimeNow() / 10; }
unsigned long SystemLDateToday() { return SKGetLDateNow(); }
hipx::StatClockProc MTimeNow = SystemMTimeNow;
hipx::StatClockProc LDateToday = SystemLDateToday;

// One sample's minimum and maximum.
void Sample(QV_STAT_DATARec& d, unsigned long v) {
    if (d.Min == kNoSample || v < d.Min) d.Min = v;
    if (v > d.Max) d.Max = v;
}

// One transaction time into its figures; n counts the samples with this one.
void SampleTX(QV_STAT_DATARec& d, unsigned long v, unsigned long n, int scale) {
    Sample(d, v);
    // At the millisecond scale the report divides a running sum; otherwise a running mean.
    if (scale == kMilliScale)
        d.Avg += v;
    else
        d.Avg = (d.Avg * (n - 1) + v) / n;
}

// Turns the running sum into a mean just before a record is copied for sending, so it must run
// once per record: a sum of 90 over 4 transactions becomes 22. At other scales Avg is a mean
// already, and an empty record keeps its 0.
void CloseTXAverage(QV_STAT_DATARec& d, unsigned long n) {
    if (gctimescale.load(std::memory_order_relaxed) == kMilliScale && n != 0) d.Avg /= n;
}

unsigned long SentMin(unsigned long m) { return m == kNoSample ? 0 : m; }

// The caller holds the statistics lock. The counters kept beside the record (failures, connected
// users, pump passes) are not touched here.
void ResetGlobal() {
    GStatistics = QV_STATISTICSRec{};
    GStatistics.PlatformID = SDGetPID();
    GStatistics.GroupID = SDGetGID();
    GStatistics.ServiceID = SDGetSID();
    GStatistics.TimeTX.Min = GStatistics.NumClientConn.Min = GStatistics.TimeSendGap.Min = kNoSample;
}

// Takes the statistics lock itself, so it must not be called with that lock held.
void CountConnected(int change) {
    std::lock_guard<std::mutex> hold(gGCStatistics_mutex);
    NumUserConnected += change;
    Sample(GStatistics.NumClientConn, static_cast<unsigned long>(NumUserConnected));
}

// One batch of transactions into a record's figures (the statistics lock held when it is the
// period's record).
void AddTXBatch(QV_STAT_DATARec& d, unsigned long& numTX, unsigned long mn, unsigned long mx, unsigned long total,
                unsigned long num_tx, int scale) {
    // A batch of failures alone has no time to sample: its zero would become the minimum.
    if (num_tx == 0) return;
    if (d.Min == kNoSample || mn < d.Min) d.Min = mn;
    if (mx > d.Max) d.Max = mx;
    if (scale == kMilliScale) {
        d.Avg += total;
    } else if (numTX + num_tx != 0) {
        // The old mean is weighted by the old count: 2 transactions with mean 4 and a batch of 3
        // totalling 30 give (30 + 2 * 4) / 5 = 7 in whole numbers.
        d.Avg = (total + numTX * d.Avg) / (numTX + num_tx);
    }
    // Raised last, because the mean above needs the count without this batch.
    numTX += num_tx;
}

// Microseconds from one stamp to the other, negative when the second is earlier. From 10 s 900000
// to 12 s 100000 it is 2000000 - 800000 = 1200000.
long diffutime(GCTimeStamp from, GCTimeStamp to) {
    return (to.tv_sec - from.tv_sec) * 1000000L + (to.tv_usec - from.tv_usec);
}

// Splits a time of day written as HHMMSSmmm. 93005123 gives 9, 30, 5 and 123, hence 34205 seconds
// and 123000 microseconds; the seconds count from midnight, not from the epoch.
GCTimeStamp mtime2GCTimeStamp(unsigned long t) {
    const unsigned long hh = t / 10000000, mm = t / 100000 % 100, ss = t / 1000 % 100, mmm = t % 1000;
    return GCTimeStamp{static_cast<long>(hh * 3600 + mm * 60 + ss), static_cast<long>(mmm * 1000)};
}

unsigned long MTimeOf(const struct tm& t, unsigned long msec) {
    return SKHMS2MTime(static_cast<unsigned long>(t.tm_hour), static_cast<unsigned long>(t.tm_min),
                       static_cast<unsigned long>(t.tm_sec), msec);
}

// Takes seconds since the epoch and keeps only the local time of day; the date is lost.
unsigned long TimeSec2MTime(unsigned long seconds) {
    const time_t tt = static_cast<time_t>(seconds);
    struct tm t{};
    localtime_r(&tt, &t);
    return MTimeOf(t, 0);
}

// Adds field by field, so the resulting minimum is the sum of two minima and not the smallest sum
// measured; the same holds for the maximum.
QV_STAT_DATARec Sum(const QV_STAT_DATARec& a, const QV_STAT_DATARec& b) {
    return QV_STAT_DATARec{a.Min + b.Min, a.Avg + b.Avg, a.Max + b.Max};
}

// The closing of a period passes reset as 1, a user's disconnection passes 0. The number of
// samples is asked for but not used.
QV_STAT_DATARec RecvDelays(long Protocol, DTUDWORD reset) {
    DTUDWORD mn = 0, av = 0, mx = 0, n = 0;
    DTGetRecvDelayStatistics(Protocol, &mn, &av, &mx, &n, reset);
    return QV_STAT_DATARec{mn, av, mx};
}

// Callers pass a copy of their own and release the statistics lock first: the mutex is not
// recursive, so a receiver that came back into an updater on the same thread would block.
void Send(long message, void* record, int size) { MLSendMessage(GC_STAT_MODULE, message, record, size); }

// The user's record as sent, and the record restarted for the next measure.
QV_STATISTICS_DETAILRec TakeUserRecord(GCUSERDESCPtr U, long ConnID, unsigned long restart) {
    // Copied before the reset wipes the counts and averages. The caller holds the statistics lock,
    // so no transaction falls between the two.
    QV_STATISTICS_DETAILRec copy = U->Stat;
    copy.TimeTX.Min = SentMin(copy.TimeTX.Min);
    ResetUserStatistics(&U->Stat, U, ConnID);
    U->Stat.TimeStart = restart;
    return copy;
}

}  // namespace

namespace hipx {

// A null clock brings the system's back, each of the two independently. The pointers are plain
// variables, so they should be set before other threads use the statistics.
void SetStatisticsClock(StatClockProc mtimeNow, StatClockProc ldateToday) {
    MTimeNow = mtimeNow != nullptr ? mtimeNow : SystemMTimeNow;
    LDateToday = ldateToday != nullptr ? ldateToday : SystemLDateToday;
}

}  // namespace hipx

// For code outside this unit that touches the period's record or the user registry. While it is
// held, none of the updaters here may be called on the same thread, as they take the same mutex.
void lock_gGCStatistics(void) { gGCStatistics_mutex.lock(); }
void unlock_gGCStatistics(void) { gGCStatistics_mutex.unlock(); }

// A scale of 0 becomes 1 because the updaters divide by it. The scale also decides whether Avg
// holds a sum or a mean, so it has to stay the same while a record is being filled.
void GCSetTimeScale(int scale) { gctimescale = scale != 0 ? scale : 1; }

// The live record, not a copy: hold lock_gGCStatistics while reading or changing it.
QV_STATISTICSPtr gGCStatistics(void) { return &GStatistics; }

// Has to run before the first sample: the static record starts with minimums of 0, which no later
// value could replace.
void ResetInitialStatistics(void) {
    std::lock_guard<std::mutex> hold(gGCStatistics_mutex);
    ResetGlobal();
}

void ResetUserStatistics(QV_STATISTICS_DETAILRec* SD, GCUSERDESCPtr U, long ConnID) {
    if (SD == nullptr) return;
    *SD = QV_STATISTICS_DETAILRec{};
    SD->PlatformID = SDGetPID();
    SD->GroupID = SDGetGID();
    SD->ServiceID = SDGetSID();
    SD->ConnectionID = static_cast<unsigned long>(ConnID);
    std::strcpy(SD->ConnClass, "ZUB");
    SD->TimeTX.Min = kNoSample;
    if (U == nullptr) return;
    // One byte less than the field: the record was zeroed above, so its last byte stays the
    // terminator.
    std::memcpy(SD->UserName, U->U.UserName, sizeof SD->UserName - 1);
    std::memcpy(SD->Host, U->U.HostName, sizeof SD->Host - 1);
    std::snprintf(SD->ConnSignature, sizeof SD->ConnSignature, "%08x:%08x:%08x:%08x",
                  static_cast<unsigned>(U->U.Revision), static_cast<unsigned>(U->U.SoftwareRevision),
                  static_cast<unsigned>(U->U.ApplKey), static_cast<unsigned>(U->U.Signature));
}

void GCGetTimeStamp(GCTimeStamp* ts) {
    if (ts == nullptr) return;
    struct timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    ts->tv_sec = static_cast<long>(now.tv_sec);
    ts->tv_usec = now.tv_nsec / 1000;
}

// Local time of day; whatever is below a millisecond is cut off.
unsigned long GCTimeStamp2MTime(GCTimeStamp ts) {
    const time_t tt = static_cast<time_t>(ts.tv_sec);
    struct tm t{};
    localtime_r(&tt, &t);
    return MTimeOf(t, static_cast<unsigned long>(ts.tv_usec / 1000));
}

unsigned long AddSec(unsigned long mtime, long n) {
    // A day without daylight saving, so that the sum wraps past midnight as a clock does.
    struct tm t{};
    t.tm_year = 80;
    t.tm_mon = 0;
    t.tm_mday = 1;
    t.tm_hour = static_cast<int>(mtime / 10000000);
    t.tm_min = static_cast<int>(mtime / 100000 % 100);
    // The seconds may pass 59, and mktime carries them over: 235930000 plus 60 gives 90 seconds,
    // which becomes 00:00:30 of the next day, and only the time of day is read back.
    t.tm_sec = static_cast<int>(mtime / 1000 % 100 + n);
    t.tm_isdst = 0;
    const time_t tt = mktime(&t);
    struct tm out{};
    localtime_r(&tt, &out);
    // The milliseconds of the argument are dropped, so the result falls on a whole second.
    return MTimeOf(out, 0);
}

// From then on a user's single transactions no longer enter the period's figures;
// UpdStatisticsTXBulk adds them there in batches instead. Nothing here turns it back.
void HIPXDisableTXUserStatistics(void) { disableTXUserStatistics = 1; }

// Both arguments are times of day, so a transaction that runs over midnight gives a negative
// difference, which is counted as 0.
void GCUpdStatisticsTX(GCUSERDESCPtr U, unsigned long start, unsigned long now) {
    GCUpdStatisticsTXUsecExt(U, mtime2GCTimeStamp(start), mtime2GCTimeStamp(now), 0);
}

void GCUpdStatisticsTXUsec(GCUSERDESCPtr U, GCTimeStamp start, GCTimeStamp now) {
    GCUpdStatisticsTXUsecExt(U, start, now, 0);
}

namespace {

// One transaction into the period's figures and, when U is given, into the user's; the caller
// holds the statistics lock, under which every per-user figure changes.
void UpdateTXLocked(GCUSERDESCPtr U, GCTimeStamp start, GCTimeStamp now, int is_failedtx) {
    // Read once, so that the division and the choice between sum and mean agree for this
    // transaction.
    const int scale = gctimescale.load(std::memory_order_relaxed);
    long delay = diffutime(start, now) / scale;
    if (delay < 0) delay = 0;
    const auto v = static_cast<unsigned long>(delay);
    // With user statistics disabled, the period gets a user's transactions from the batches, and
    // counting them here as well would double them. A transaction without a user has no batch and
    // is always counted.
    if (U == nullptr || disableTXUserStatistics.load(std::memory_order_relaxed) == 0) {
        // The count goes up before SampleTX, which expects it to include this sample: with a mean
        // of 4 over two, a third value of 10 gives (4 * 2 + 10) / 3 = 6.
        GStatistics.NumTX++;
        SampleTX(GStatistics.TimeTX, v, GStatistics.NumTX, scale);
        if (is_failedtx) GStatistics_failed_tx++;
    }
    if (U != nullptr) {
        QV_STATISTICS_DETAILRec& SD = U->Stat;
        SD.NumTX++;
        // In a user's record this field carries the number of failed transactions, not a queue
        // size. The queue size goes into Avg.
        if (is_failedtx) SD.SendQueueSize.Min++;
        SampleTX(SD.TimeTX, v, SD.NumTX, scale);
    }
}

}  // namespace

void GCUpdStatisticsTXUsecExt(GCUSERDESCPtr U, GCTimeStamp start, GCTimeStamp now, int is_failedtx) {
    std::lock_guard<std::mutex> hold(gGCStatistics_mutex);
    UpdateTXLocked(U, start, now, is_failedtx);
}

namespace hipx {

void UpdStatisticsTXOfUser(bool hasUser, unsigned long cid, unsigned long userID, GCTimeStamp start, GCTimeStamp now,
                           int is_failedtx) {
    std::lock_guard<std::mutex> hold(gGCStatistics_mutex);
    // The registry changes under this lock too: the look-up holds from any thread.
    GCUSERDESCPtr U = hasUser ? UserByCIDOrID(cid, userID, nullptr) : nullptr;
    // A user no longer registered arrives as null, and the transaction then counts for the period
    // alone.
    UpdateTXLocked(U, start, now, is_failedtx);
}

}  // namespace hipx

void GCUpdStatisticsTimeSendGap(unsigned long Diff) {
    const unsigned long delay = Diff / 10;
    std::lock_guard<std::mutex> hold(gGCStatistics_mutex);
    NumLoopSubscribe++;
    Sample(GStatistics.TimeSendGap, delay);
    // A sum until GCGenStatistics divides it by NumLoopSubscribe: gaps of 5 and 7 over two passes
    // give 6.
    GStatistics.TimeSendGap.Avg += delay;
}

// Answers 0 with the record filled, or 1 with it untouched when the connection is unknown, is not
// server-side or is a channel.
int GetLastStat(long TProtocol, long ConnID, STAT_DETAILSRec* out) {
    ConnPtr c = DTGetConnFromID(TProtocol, ConnID);
    if (out == nullptr || c == nullptr || c->Type != DT_SERVER_SIDE) return 1;
    if (DTGetConnQueueInfo(TProtocol, ConnID, nullptr, nullptr, nullptr, nullptr) != 0) return 1;
    if (DTIsAChannel(TProtocol, ConnID)) return 1;
    DTUDWORD mn = 0, av = 0, mx = 0, n = 0;
    DTGetProbeStatistics(TProtocol, ConnID, &mn, &av, &mx, &n, 1);
    const DTUDWORD queued = DTGetSndQueueSize(TProtocol, ConnID);
    unsigned long interval = 0, start = 0;
    SDGetQueueTime(&interval, &start);
    *out = STAT_DETAILSRec{};
    out->Protocol = TProtocol;
    out->ConnID = ConnID;
    out->TimeStart = start;
    out->TimerInterval = interval;
    out->TimeConnOpen = c->RealTimeOpen;
    out->QueueSize = queued;
    out->MinProbeTime = mn;
    out->MaxProbeTime = mx;
    out->AvgProbeTime = av;
    ConnStatRec cs{};
    // When the transport has no counters for the connection, the message and byte figures stay 0.
    if (DTGetConnStat(TProtocol, ConnID, &cs) != nullptr) {
        out->NumMsgSent = cs.NumSend;
        out->NumDataBytesSent = cs.NumBytesApplSent;
        out->NumTotBytesSent = cs.NumBytesSent;
        out->NumTotBytesRecv = cs.NumBytesRecv;
    }
    return 0;
}

void GCUpdStatisticsUSER(GCUSERDESCPtr U, int add, long TProtocol, long ConnID) {
    if (U == nullptr) return;
    QV_STATISTICS_DETAILRec& SD = U->Stat;
    if (add) {
        bool connect = false;
        QV_STATISTICS_DETAILRec copy{};
        // A connection number of 0 means the user's record was never started. Only then is an
        // opening record sent; later calls just raise the connected count.
        if (SD.ConnectionID == 0) {
            ConnPtr c = DTGetConnFromID(TProtocol, ConnID);
            if (c == nullptr) return;
            std::lock_guard<std::mutex> hold(gGCStatistics_mutex);
            ResetUserStatistics(&SD, U, ConnID);
            SD.TimeStart = SD.TimeEnd = MTimeNow();
            SD.Date = LDateToday();
            SD.TimeConnOpen = TimeSec2MTime(c->RealTimeOpen);
            SD.TimeConnClose = 0;
            copy = TakeUserRecord(U, ConnID, MTimeNow());
            connect = true;
        }
        // The block above has released the lock by now, which CountConnected needs to take.
        CountConnected(1);
        // The send runs the statistics module, which may remove the user: nothing of it is used after.
        if (connect) Send(GC_STAT_CONN_MSG, &copy, sizeof copy);
        return;
    }
    // Counted down before the figures are fetched, so the count is right even when the connection
    // can no longer be measured and no closing record is sent.
    CountConnected(-1);
    STAT_DETAILSRec f{};
    if (GetLastStat(TProtocol, static_cast<long>(SD.ConnectionID), &f) != 0) return;
    const QV_STAT_DATARec recv = RecvDelays(TProtocol, 0);
    QV_STATISTICS_DETAILRec copy;
    {
    std::lock_guard<std::mutex> hold(gGCStatistics_mutex);
    SD.TimeStart = f.TimeStart / 10;
    SD.TimeEnd = MTimeNow();
    SD.Date = LDateToday();
    SD.TimeConnOpen = TimeSec2MTime(f.TimeConnOpen);
    SD.TimeConnClose = MTimeNow();
    CloseTXAverage(SD.TimeTX, SD.NumTX);
    SD.SendQueueSize.Avg = f.QueueSize;
    SD.ProbeTime = QV_STAT_DATARec{f.MinProbeTime, f.AvgProbeTime, f.MaxProbeTime};
    SD.TimeDelay = Sum(SD.ProbeTime, recv);
    SD.NumMsgSent = f.NumMsgSent;
    SD.NumDataBytesSent = f.NumDataBytesSent;
    SD.NumTotBytesSent = f.NumTotBytesSent;
    SD.NumTotBytesRecv = f.NumTotBytesRecv;
    copy = TakeUserRecord(U, static_cast<long>(SD.ConnectionID), f.TimeStart);
    }
    Send(GC_STAT_CONN_END_MSG, &copy, sizeof copy);
}

// Called with the details of one connection at a time. The first call that brings a new TimeStart
// closes the period and sends its record; every call then goes on to send the record of the user
// on that connection, if there is one. It belongs on the pump's thread, as UserOfConn reads the
// registry without a lock.
void GCGenStatistics(STAT_DETAILSRec* stats) {
    if (stats == nullptr) return;
    unsigned long runningStart;
    {
        std::lock_guard<std::mutex> hold(gGCStatistics_mutex);
        runningStart = GStatistics.TimeStart;
    }
    QV_STAT_DATARec recv{};
    if (stats->TimeStart != runningStart) {
        GStatistics_timerInterval = stats->TimerInterval;
        flushAllPseudoSocket();
        recv = RecvDelays(stats->Protocol, 1);
        QV_STATISTICSRec copy;
        unsigned long failed;
        {
            std::lock_guard<std::mutex> hold(gGCStatistics_mutex);
            GStatistics.TimeStart = stats->TimeStart / 10;
            // The end is the start plus the interval, not the moment of this call, so it does not
            // depend on how late the call comes.
            GStatistics.TimeEnd = AddSec(GStatistics.TimeStart, static_cast<long>(GStatistics_timerInterval));
            GStatistics.Date = LDateToday();
            CloseTXAverage(GStatistics.TimeTX, GStatistics.NumTX);
            // The average field holds the number connected at the close, not a mean over the
            // period.
            GStatistics.NumClientConn.Avg = static_cast<unsigned long>(NumUserConnected);
            // Sampled again so that a period in which nobody came or went still has its minimum
            // and maximum: with 12 users all three figures are 12.
            Sample(GStatistics.NumClientConn, static_cast<unsigned long>(NumUserConnected));
            if (NumLoopSubscribe != 0) GStatistics.TimeSendGap.Avg /= static_cast<unsigned long>(NumLoopSubscribe);
            GStatistics.TimeRecvDelay = recv;
            copy = GStatistics;
            ResetGlobal();
            NumLoopSubscribe = 0;
            // Kept undivided, unlike in the record sent, because the next call compares it with
            // its own raw TimeStart to tell whether the period is already closed.
            GStatistics.TimeStart = stats->TimeStart;
            // Put back after the reset for the other connections of this period, whose calls read
            // it instead of asking the transport again.
            GStatistics.TimeRecvDelay = recv;
            failed = GStatistics_failed_tx;
            GStatistics_failed_tx = 0;
        }
        copy.TimeTX.Min = SentMin(copy.TimeTX.Min);
        copy.NumClientConn.Min = SentMin(copy.NumClientConn.Min);
        copy.TimeSendGap.Min = SentMin(copy.TimeSendGap.Min);
        // The period's record carries its failed transactions in this field. The receive delay's
        // own minimum is used only in the users' TimeDelay.
        copy.TimeRecvDelay.Min = failed;
        Send(GC_STAT_PERIOD_MSG, &copy, sizeof copy);
    } else {
        std::lock_guard<std::mutex> hold(gGCStatistics_mutex);
        // The period was closed by an earlier call, which left the receive delays here.
        recv = GStatistics.TimeRecvDelay;
    }
    if (DTGetConnectionType(stats->Protocol, stats->ConnID) != DT_SERVER_SIDE) return;
    GCUSERDESCPtr U = hipx::UserOfConn(stats->Protocol, stats->ConnID, nullptr);
    if (U == nullptr) return;
    QV_STATISTICS_DETAILRec copy;
    {
    std::lock_guard<std::mutex> hold(gGCStatistics_mutex);
    QV_STATISTICS_DETAILRec& SD = U->Stat;
    SD.TimeStart = stats->TimeStart / 10;
    SD.TimeEnd = AddSec(SD.TimeStart, static_cast<long>(stats->TimerInterval));
    SD.Date = LDateToday();
    SD.TimeConnOpen = TimeSec2MTime(stats->TimeConnOpen);
    SD.TimeConnClose = 0;
    CloseTXAverage(SD.TimeTX, SD.NumTX);
    SD.SendQueueSize.Avg = stats->QueueSize;
    SD.ProbeTime = QV_STAT_DATARec{stats->MinProbeTime, stats->AvgProbeTime, stats->MaxProbeTime};
    SD.TimeDelay = Sum(recv, SD.ProbeTime);
    SD.NumMsgSent = stats->NumMsgSent;
    SD.NumDataBytesSent = stats->NumDataBytesSent;
    SD.NumTotBytesSent = stats->NumTotBytesSent;
    SD.NumTotBytesRecv = stats->NumTotBytesRecv;
    // The raw start left in the restarted record is not sent: TimeStart is written anew before the
    // next copy is taken.
    copy = TakeUserRecord(U, stats->ConnID, stats->TimeStart);
    }
    Send(GC_STAT_CONN_MSG, &copy, sizeof copy);
}

namespace hipx {

void CountConnectedUsers(int change) { CountConnected(change); }

unsigned long StatisticsPeriod() { return GStatistics_timerInterval; }

bool TimeScaleIsMilli() { return gctimescale.load(std::memory_order_relaxed) == kMilliScale; }

void UpdStatisticsTXBulk(QV_STATISTICS_DETAILRec* own, unsigned long min_usec, unsigned long max_usec,
                         unsigned long avg_usec, unsigned long num_tx, unsigned long num_failed_tx) {
    const int scale = gctimescale.load(std::memory_order_relaxed);
    const auto div = static_cast<unsigned long>(scale);
    // The average is scaled before it is multiplied, so fractions are lost per transaction: at
    // scale 1000 an average of 2500 microseconds over 3 transactions gives 2 and a total of 6.
    const unsigned long mn = min_usec / div, mx = max_usec / div, av = avg_usec / div, total = av * num_tx;
    std::lock_guard<std::mutex> hold(gGCStatistics_mutex);
    // The counterpart of the test in UpdateTXLocked: a batch enters the period only when the
    // single transactions were kept out of it.
    if (disableTXUserStatistics.load(std::memory_order_relaxed) != 0) {
        AddTXBatch(GStatistics.TimeTX, GStatistics.NumTX, mn, mx, total, num_tx, scale);
        GStatistics_failed_tx += num_failed_tx;
    }
    if (own == nullptr) return;
    // Added apart from the times, since AddTXBatch returns at once for a batch that holds nothing
    // but failures.
    own->SendQueueSize.Min += num_failed_tx;
    AddTXBatch(own->TimeTX, own->NumTX, mn, mx, total, num_tx, scale);
}

}  // namespace hipx

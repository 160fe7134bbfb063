// Updates through the whole receive path: the C++ feeder (bench/GatewayFeeder.h) on loopback
// writes blocks of one pre-encoded update of a 200-byte class from memory, as the gateway test
// peer encoded it, and QVRun reads, decodes and delivers them to the host's notify callback. The
// baseline, in the same run, decodes the same object's wire form with SKNetBuff2Msg. With 1 and
// with 100 subscriptions on the conversation, and in both forms the gateway sends: plain updates
// (124, the whole object) to the newest subscription, and masked ones (92, sixteen values of the
// twenty-four) to a subscription with the updates' mask, of a plain, a masked or an incremental flow. Allocations made on
// the pumping thread while updates are delivered are counted (allocs_per_update): the client API's
// dispatch should make none per update; so are the mutex sections entered there
// (mutex_per_update). Query rows the same way: blocks of query rows of the same object (made by
// the gateway test peer) through QVRun to the query's notify callback, against decoding that
// row's object in the process.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <iterator>
#include <string>

#include "BenchIterations.h"
#include "FeederHost.h"
#include "QVApi.h"
#include "SKCodec.h"

// The counting allocator: this program's malloc, calloc and realloc (operator new goes through
// malloc) count the calls made on a thread that asked for it, then hand over to glibc's own.
// Mutex sections are counted the same way (std::mutex and std::recursive_mutex lock through
// pthread_mutex_lock).
namespace {
thread_local bool tCounting = false;
std::atomic<long> gAllocations{0};
std::atomic<long> gMutexSections{0};
}  // namespace
extern "C" {
int pthread_mutex_lock(pthread_mutex_t* m) {
    using Lock = int (*)(pthread_mutex_t*);
    static const Lock next = reinterpret_cast<Lock>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    if (tCounting) gMutexSections.fetch_add(1, std::memory_order_relaxed);
    return next(m);
}
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* malloc(size_t n) {
    if (tCounting) gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
    if (tCounting) gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
    if (tCounting) gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
}

namespace {

using namespace benchfeed;

constexpr long kBlocks = 40;  // update blocks per iteration

// The baseline of a delivery: decoding one object of the quote class from its wire form alone.
void DecodeLoop(benchmark::State& state, const std::string& wire, const char* undecodable) {
    char out[1024];
    long type0 = kQuote, len0 = sizeof out;
    if (SKNetBuff2Msg(QVGetModuleSkel(), nullptr, &type0, const_cast<char*>(wire.data()), static_cast<long>(wire.size()),
                      out, &len0) != 0)
        return state.SkipWithError(undecodable);
    for (auto _ : state) {
        long type = kQuote, outLen = sizeof out;
        benchmark::DoNotOptimize(SKNetBuff2Msg(QVGetModuleSkel(), nullptr, &type, const_cast<char*>(wire.data()),
                                               static_cast<long>(wire.size()), out, &outLen));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_DecodeObject(benchmark::State& state) {
    if (!TheHost().ok) return state.SkipWithError("no library");
    // The object's wire form as the feeder's update blocks carry it: after the 124 record.
    const std::string& blk = TheFixture().blocks.at("update_plain");
    constexpr size_t kObject = 8 + 12 + 4 + 7 * 4;  // block and packet headers, class id, record
    const size_t len = Word(blk.data() + 8 + 8) - 4 - 7 * 4;
    DecodeLoop(state, blk.substr(kObject, len), "the object does not decode");
}
BENCHMARK(BM_DecodeObject)->Repetitions(5)->ReportAggregatesOnly(true);

// One iteration: kBlocks blocks written by the feeder and delivered through QVRun. Args: the
// subscriptions open on the conversation (at least), and the form: 0 plain updates (124) to the
// newest subscription; 1 masked ones (92) to a plain flow (QVFlowAll) with the updates' mask; 2 the
// same to a masked flow (QVZeroMaskedFlowAll); 3 the same to an incremental flow
// (QVDiffMaskedFlowAll). The masked subscriptions are opened once beside the plain ones.
constexpr QVSubscribeFlowEnum kFlowOfForm[] = {QVFlowAll, QVFlowAll, QVZeroMaskedFlowAll, QVDiffMaskedFlowAll};
constexpr const char* kLabelOfForm[] = {"plain", "masked", "zero-masked flow", "incremental flow"};

void BM_UpdatesThroughQVRun(benchmark::State& state) {
    Host& h = TheHost();
    if (!h.ok) return state.SkipWithError("no library");
    const auto form = static_cast<size_t>(state.range(1)) % std::size(kFlowOfForm);
    const bool masked = form != 0;
    while (h.subscriptions < state.range(0))
        if (h.Subscribe(nullptr) == 0) return state.SkipWithError("subscription refused");
    const unsigned long key = masked ? h.MaskedKey(kFlowOfForm[form]) : static_cast<unsigned long>(h.subscriptions);
    if (key == 0) return state.SkipWithError("subscription refused");
    Feeder().Form(masked ? "update_masked" : "update_plain", static_cast<uint32_t>(key));
    const long per = kBlocks * Feeder().UpdatesPerBlock();
    const long allocationsBefore = gAllocations.load();
    const long mutexBefore = gMutexSections.load();
    for (auto _ : state) {
        const long want = gDelivered + per;
        Feeder().Stream(kBlocks);
        tCounting = true;
        const bool arrived = PumpUntil([&] { return gDelivered >= want; });
        tCounting = false;
        if (!arrived) return state.SkipWithError("the updates did not arrive");
    }
    state.SetItemsProcessed(state.iterations() * per);
    state.counters["allocs_per_update"] =
        static_cast<double>(gAllocations.load() - allocationsBefore) / static_cast<double>(state.iterations() * per);
    state.counters["mutex_per_update"] =
        static_cast<double>(gMutexSections.load() - mutexBefore) / static_cast<double>(state.iterations() * per);
    state.SetLabel(kLabelOfForm[form]);
}
BENCHMARK(BM_UpdatesThroughQVRun)
    ->ArgNames({"subscriptions", "masked"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({1, 2})
    ->Args({1, 3})
    ->Args({100, 0})
    ->Args({100, 1})
    ->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime()->Unit(benchmark::kMillisecond)
    ->Apply(qvbench::Counted);

// --- Query rows ----------------------------------------------------------------------------------

void BM_DecodeQueryRow(benchmark::State& state) {
    if (!TheHost().ok) return state.SkipWithError("no library");
    DecodeLoop(state, TheFixture().blocks.at("query_row_object"), "the row does not decode");
}
BENCHMARK(BM_DecodeQueryRow)->Repetitions(5)->ReportAggregatesOnly(true);

unsigned long gQueryKey = 0;
long gQueryAnswers = 0, gRows = 0;
void OnQueryCreated(long, unsigned long, QVQueryCreateResStruct* res) {
    gQueryAnswers++;
    if (res != nullptr && res->Result == 0) gQueryKey = res->QueryKey;
}
void OnRow(long, QVQueryNotifyStruct* row) {
    if (row != nullptr && row->EOQ == 0 && row->Entity != nullptr) gRows++;
}

// One iteration: kBlocks blocks of rows written by the feeder and delivered through QVRun. The
// query is opened once; its key comes from the create answer (the feeder numbers query keys with
// the subscription keys of the connection).
void BM_QueryRowsThroughQVRun(benchmark::State& state) {
    if (!TheHost().ok) return state.SkipWithError("no library");
    if (gQueryKey == 0) {
        const long before = gQueryAnswers;
        if (QVQueryCreate(gConv, 1, 1, kQuote, nullptr, OnQueryCreated, OnRow) != 0 ||
            !PumpUntil([&] { return gQueryAnswers > before; }) || gQueryKey == 0)
            return state.SkipWithError("query refused");
    }
    Feeder().Form("query_rows", static_cast<uint32_t>(gQueryKey));
    const long per = kBlocks * Feeder().UpdatesPerBlock();
    const long allocationsBefore = gAllocations.load();
    for (auto _ : state) {
        const long want = gRows + per;
        Feeder().Stream(kBlocks);
        tCounting = true;
        const bool arrived = PumpUntil([&] { return gRows >= want; });
        tCounting = false;
        if (!arrived) return state.SkipWithError("the rows did not arrive");
    }
    state.SetItemsProcessed(state.iterations() * per);
    state.counters["allocs_per_row"] =
        static_cast<double>(gAllocations.load() - allocationsBefore) / static_cast<double>(state.iterations() * per);
}
BENCHMARK(BM_QueryRowsThroughQVRun)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// Throughput of a queued worker thread: items pushed by the benchmark thread and
// drained by the worker, counted as items per second.
#include <benchmark/benchmark.h>

#include <atomic>

#include "common/workerthread.h"

namespace {
class Counter : public CQueuedThread {
public:
    Counter() : CQueuedThread(u"bench") { done_ = CreateEventW(nullptr, FALSE, FALSE, nullptr); }
    // Stopping here, while done_ and the counters still exist, keeps the worker from calling
    // ProcessRequest on a partly destroyed object or signalling a closed handle.
    ~Counter() override {
        Stop(true, INFINITE, false);
        CloseHandle(done_);
    }
    void ProcessRequest(RequestItem& item) override {
        // Equality makes the event fire once per batch, on its last item. The event is auto-reset,
        // so the benchmark's wait consumes it and the next batch starts unsignalled.
        if (++count_ == target_) SetEvent(done_);
    }
    // Call only while the queue is drained and before the first Push; an item counted earlier
    // would be lost by the reset.
    void Expect(std::uint64_t target) {
        count_ = 0;
        target_ = target;
    }
    HANDLE done_;
    std::atomic<std::uint64_t> count_{0};
    std::atomic<std::uint64_t> target_{0};
};
}  // namespace

static void BM_QueuedWorkerThroughput(benchmark::State& state) {
    const std::uint64_t batch = static_cast<std::uint64_t>(state.range(0));
    Counter worker;
    worker.Start(false);
    for (auto _ : state) {
        worker.Expect(batch);
        for (std::uint64_t i = 0; i < batch; ++i) worker.Push(RequestItem{DWORD(i), 0, 0, 0});
        WaitForSingleObject(worker.done_, INFINITE);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
}
BENCHMARK(BM_QueuedWorkerThroughput)->Arg(1)->Arg(64)->Arg(4096)->UseRealTime();

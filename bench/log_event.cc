// Cost of reporting an event through the helpers: one the rules filter out (must
// be a single cheap call), and one delivered to a sink that does nothing (argument
// block, queue, delivery thread, release).
#include <benchmark/benchmark.h>

#include "common/eventreport.h"
#include "log/log.h"

namespace {

class NullSink : public Log::Sink {
public:
    NullSink() : Log::Sink(Log::kDestEventLog, 1) {}
    int Write(Log::EventRecord*) override { return Log::kWritten; }
};

constexpr DWORD kError = 0xCC811006;  // admitted by the rule below
constexpr DWORD kInfo = 0x4C810012;   // filtered out by it

void StartLibrary() {
    const FilteringRule errorsOnly = {200, 200, int(Log::kDestAll), Log::kLevelErrors};
    Log::SetFilteringRules(&errorsOnly, 1);
    Log::AddSink(new NullSink());
    Log::Start();
}

void BM_FilteredOutEvent(benchmark::State& state) {
    if (state.thread_index() == 0) StartLibrary();
    for (auto _ : state) ReportEventWithInt(kInfo, 42);
    if (state.thread_index() == 0) Log::Stop();
}
BENCHMARK(BM_FilteredOutEvent)->Threads(1)->Threads(4);

void BM_DeliveredEvent(benchmark::State& state) {
    StartLibrary();
    for (auto _ : state) ReportEventArgs(kError, u"object.eml", 1, 2);
    Log::Stop();  // includes draining what is still queued
}
BENCHMARK(BM_DeliveredEvent);

void BM_DeliveredEventNoArgs(benchmark::State& state) {
    StartLibrary();
    for (auto _ : state) ReportEventNoArgs(kError);
    Log::Stop();
}
BENCHMARK(BM_DeliveredEventNoArgs);

}  // namespace

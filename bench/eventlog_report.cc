// Cost of the platform's logging services as the service's log thread and the store
// host's scanning threads use them: one event-log record per ReportEventW (one thread,
// and eight reporting at once), the same with a log that is full (every record makes
// room by removing the oldest), and one debug output line.
//
// Every run starts in a machine root of its own (an empty log), removed afterwards.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_setup.h"
#include "platform/debugout.h"
#include "platform/eventlog.h"
#include "platform/registry.h"

namespace {

void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "event log benchmark set-up failed: %s\n", what);
        std::abort();
    }
}

// The length of a typical record of the road: the service's text of a scanned object.
const std::u16string kText =
    u"Object scanned: message \"figures\" from sender@example.org, attachment figures.bin "
    u"(1048576 bytes), result 0x00000000, engine ClamAV";

// The first thread of a run makes its machine root and removes it at the end; the
// other threads start their loop only once the first has reached its own.
class RunRoot {
public:
    explicit RunRoot(const benchmark::State& state) : on_(state.thread_index() == 0) {
        if (on_) root_ = bench::MakeTempRoot("tvg-bench-eventlog");
        Check(!on_ || !root_.empty(), "machine root");
    }
    ~RunRoot() {
        if (!on_ || root_.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

private:
    bool on_;
    std::string root_;
};

void ReportLoop(benchmark::State& state, HANDLE source) {
    LPCWSTR strings[] = {kText.c_str()};
    for (auto _ : state)
        if (!ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, 0x4C810012, nullptr, 1, 0, strings,
                          nullptr)) {
            state.SkipWithError("ReportEventW failed");
            break;
        }
    state.SetItemsProcessed(state.iterations());
}

void BM_ReportEvent(benchmark::State& state) {
    RunRoot root(state);
    HANDLE source = RegisterEventSourceW(nullptr, u"ZTR");
    ReportLoop(state, source);
    DeregisterEventSource(source);
}
BENCHMARK(BM_ReportEvent)->Threads(1)->Threads(8)->UseRealTime();

// The smallest log the setting allows: from the first few dozen records on, every
// record removes the oldest.
void BM_ReportEventFullLog(benchmark::State& state) {
    RunRoot root(state);
    if (state.thread_index() == 0)
        Check(platform::reg::SetDword(HKEY_LOCAL_MACHINE, platform::eventlog::kSettingsKey,
                                      u"MaxSize",
                                      DWORD(platform::eventlog::kMinMaxSize)) == ERROR_SUCCESS,
              "MaxSize");
    HANDLE source = RegisterEventSourceW(nullptr, u"ZTR");
    ReportLoop(state, source);
    DeregisterEventSource(source);
}
BENCHMARK(BM_ReportEventFullLog)->Threads(1)->Threads(8)->UseRealTime();

void BM_DebugOutputLine(benchmark::State& state) {
    RunRoot root(state);
    const std::u16string line = kText + u"\n";
    for (auto _ : state) OutputDebugStringW(line.c_str());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DebugOutputLine)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

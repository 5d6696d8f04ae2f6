// Log lines per second written to a daily file: 1 and 8 threads report events through
// the log library into the log client's file sink; an iteration ends when every line is
// on disk (the sink counted it), so the figure is the whole road from report to file.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/fileutils.h"
#include "log/log.h"
#include "logging/logfile.h"
#include "platform/wintime.h"

namespace {

// A private machine root for the run, made before any platform call and removed at exit.
struct BenchRoot {
    std::string dir;
    BenchRoot() {
        dir = (std::filesystem::temp_directory_path() / "logpost_bench_XXXXXX").string();
        if (mkdtemp(dir.data()))
            setenv("TVG_ROOT", dir.c_str(), 1);
        else
            dir.clear();
    }
    ~BenchRoot() {
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
} g_root;

std::atomic<long> g_written{0};

class CountingFileSink : public logclient::CLogFileSink {
public:
    using CLogFileSink::CLogFileSink;
    int Write(Log::EventRecord* record) override {
        int r = CLogFileSink::Write(record);
        g_written.fetch_add(1, std::memory_order_release);
        return r;
    }
};

void Report(int thread, int i) {
    auto* args = new (Log::AllocateMemory(sizeof(Log::EventArgs))) Log::EventArgs();
    args->SetArgs(u"C:\\Mail\\Inbox\\message.eml", LONG(i), thread);
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    Log::DoReportEvent(0x4C816028, now, args, {"objscan.cpp", 120, nullptr});
}

void BM_LinesToDailyFile(benchmark::State& state) {
    const int threads = int(state.range(0));
    const int perThread = 20000 / threads;
    const std::u16string folder = u"C:\\bench\\logs";
    CreateDirectoryTree(folder.c_str());
    auto* sink = new CountingFileSink(Log::kDestServiceLog, Log::kDestServiceLog, u"bench", folder);
    sink->SetLimits(5, 1440);
    Log::AddSink(sink);
    FilteringRule rule{200, 200, int(Log::kDestServiceLog), 4};
    Log::SetFilteringRules(&rule, 1);
    Log::Start();
    long lines = 0;
    for (auto _ : state) {
        long target = g_written.load() + long(perThread) * threads;
        std::vector<std::jthread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([t, perThread] {
                for (int i = 0; i < perThread; ++i) Report(t, i);
            });
        for (auto& w : workers) w.join();
        while (g_written.load(std::memory_order_acquire) < target) std::this_thread::yield();
        lines += long(perThread) * threads;
    }
    Log::Stop();
    state.SetItemsProcessed(lines);
    state.counters["lines/s"] = benchmark::Counter(double(lines), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_LinesToDailyFile)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

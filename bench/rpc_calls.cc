// Cost of cross-process component calls: a call with no arguments and a section read
// (request plus ten fields) over the Unix socket between two processes, beside the
// same calls in-process (direct, and through the full marshalling path over an
// in-process socket pair); throughput with 8 client threads on one connection, and
// with 4 client processes of 8 threads each against one server. The call between
// processes is measured beside two baselines, in interleaved rounds so that the
// three see the same machine load: a bare Cap'n Proto no-op (one thread on each side,
// answered on the server's event loop) and a ping-pong of the same bytes over a plain
// Unix socket with epoll.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../platform/rpc/tests/testiface.h"
#include "platform/registry.h"

extern char** environ;

using namespace rpctest;
using platform::ComPtr;

namespace {

// A private machine root, made before anything reads it.
const bool g_root = [] {
    if (!getenv("TVG_BENCH_KEEP_ROOT")) {
        char tmpl[] = "/tmp/tvg-bench-rpc-XXXXXX";
        if (mkdtemp(tmpl)) setenv("TVG_ROOT", tmpl, 1);
    }
    return true;
}();

std::string BinDir() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string p(buf, n > 0 ? std::size_t(n) : 0);
    return p.substr(0, p.rfind('/'));
}

struct Env {
    ComPtr<ITestCalc> local, loopback, remote;
    DWORD serverPid = 0;
    Env() {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        // TVG_BENCH_CALL_TIMEOUT=0 shows what the per-call time-out costs.
        if (const char* t = getenv("TVG_BENCH_CALL_TIMEOUT"))
            platform::rpc::SetCallTimeout(unsigned(std::atoi(t)));
        RegisterSectionClass();
        TestCalc* obj = nullptr;
        TestCalc::CreateObject(&obj);
        local = ComPtr<ITestCalc>(obj, false);
        platform::rpc::MakeLoopbackProxy(local.get(), IID_ITestCalc, loopback.put_void());
        std::u16string key =
            u"CLSID\\" + platform::GuidToBracedUpper(CLSID_TestCalc) + u"\\LocalServer32";
        HKEY h = nullptr;
        RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h,
                        nullptr);
        std::u16string cmd = platform::ToUtf16(BinDir() + "/rpc_testserver");
        RegSetValueExW(h, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(cmd.c_str()),
                       DWORD((cmd.size() + 1) * 2));
        RegCloseKey(h);
        if (SUCCEEDED(CoCreateInstance(CLSID_TestCalc, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestCalc,
                                       remote.put_void()))) {
            LONG live, created;
            remote->Stats(&live, &created, &serverPid);
        }
    }
};
Env& E() {
    static Env* env = new Env;  // the server is killed at exit
    return *env;
}
const int g_atExit = std::atexit([] {
    if (E().serverPid) kill(pid_t(E().serverPid), SIGKILL);
    const char* root = getenv("TVG_ROOT");
    if (!getenv("TVG_BENCH_KEEP_ROOT") && root) {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
});

ITestCalc* Target(int which) {
    return which == 0 ? E().local.get() : which == 1 ? E().loopback.get() : E().remote.get();
}
const char* kPath[] = {"in-process direct", "in-process socket pair", "two processes"};

void BM_NoArgumentCall(benchmark::State& state) {
    ITestCalc* calc = Target(int(state.range(0)));
    if (!calc) return state.SkipWithError("no server");
    state.SetLabel(kPath[state.range(0)]);
    for (auto _ : state) benchmark::DoNotOptimize(calc->Nothing());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NoArgumentCall)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();

std::vector<double> TimedCalls(ITestCalc* calc, int calls) {
    std::vector<double> us;
    us.reserve(std::size_t(calls));
    for (int i = 0; i < calls; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        calc->Nothing();
        us.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                .count());
    }
    return us;
}

double Percentile(std::vector<double>& us, int p) {
    if (us.empty()) return 0;
    std::sort(us.begin(), us.end());
    return us[std::min(us.size() - 1, us.size() * std::size_t(p) / 100)];
}

// Per-call latency in-process: the distribution's median and 99th percentile.
void BM_NoArgumentCallLatency(benchmark::State& state) {
    ITestCalc* calc = Target(int(state.range(0)));
    if (!calc) return state.SkipWithError("no server");
    state.SetLabel(kPath[state.range(0)]);
    std::vector<double> us;
    for (auto _ : state) {
        auto round = TimedCalls(calc, 1000);
        us.insert(us.end(), round.begin(), round.end());
    }
    state.counters["median_us"] = Percentile(us, 50);
    state.counters["p99_us"] = Percentile(us, 99);
}
BENCHMARK(BM_NoArgumentCallLatency)->Arg(1)->UseRealTime();

// A baseline client process: a round of timed calls for each line it reads.
class Baseline {
public:
    explicit Baseline(const char* kind, int calls, int rounds) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::string exe = BinDir() + "/rpc_testserver", mode = "baseline", k = kind,
                    n = std::to_string(calls), r = std::to_string(rounds);
        char* argv[] = {exe.data(), mode.data(), k.data(), n.data(), r.data(), nullptr};
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = fdopen(out[0], "r");
    }
    ~Baseline() {
        if (to_ >= 0) close(to_);
        if (from_) fclose(from_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    bool Round(std::vector<double>* us) {
        if (pid_ <= 0 || !from_ || write(to_, "go\n", 3) != 3) return false;
        std::string line;
        for (int c; (c = std::fgetc(from_)) != EOF && c != '\n';) line += char(c);
        std::istringstream values(line);
        std::size_t before = us->size();
        for (double v; values >> v;) us->push_back(v);
        return us->size() > before;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    FILE* from_ = nullptr;
};

// The no-argument call between two processes beside the bare Cap'n Proto no-op and
// the raw socket ping-pong, in interleaved rounds; medians, 99th percentiles, and the
// call's ratios to bare Cap'n Proto and (the median) to the raw socket.
void BM_CallBesideBaselines(benchmark::State& state) {
    ITestCalc* calc = E().remote.get();
    if (!calc) return state.SkipWithError("no server");
    state.SetLabel("two processes; bare Cap'n Proto no-op; raw Unix socket ping-pong");
    const int calls = 4000, rounds = 6;
    std::vector<double> call, bare, raw;
    for (auto _ : state) {
        Baseline bareClient("bare", calls, rounds), rawClient("raw", calls, rounds);
        TimedCalls(calc, calls / 10);  // warm up
        for (int r = 0; r < rounds; ++r) {
            auto mine = TimedCalls(calc, calls);
            call.insert(call.end(), mine.begin(), mine.end());
            if (!bareClient.Round(&bare) || !rawClient.Round(&raw))
                return state.SkipWithError("no baseline");
        }
    }
    const double callMedian = Percentile(call, 50), callP99 = Percentile(call, 99);
    const double bareMedian = Percentile(bare, 50), bareP99 = Percentile(bare, 99);
    const double rawMedian = Percentile(raw, 50);
    state.counters["call_median_us"] = callMedian;
    state.counters["call_p99_us"] = callP99;
    state.counters["bare_median_us"] = bareMedian;
    state.counters["bare_p99_us"] = bareP99;
    state.counters["raw_median_us"] = rawMedian;
    state.counters["raw_p99_us"] = Percentile(raw, 99);
    state.counters["median_vs_bare"] = bareMedian > 0 ? callMedian / bareMedian : 0;
    state.counters["p99_vs_bare"] = bareP99 > 0 ? callP99 / bareP99 : 0;
    state.counters["median_vs_raw"] = rawMedian > 0 ? callMedian / rawMedian : 0;
}
BENCHMARK(BM_CallBesideBaselines)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// CPU time and context switches of a process so far: what a call costs beside how long
// it takes. Where the threads that hand calls to each other end up on one CPU, calls
// per second follow what a call costs, not how many are in flight.
struct Usage {
    double cpuUs = 0;
    double switches = 0;
    bool valid = false;
};
Usage OwnUsage() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return {double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
                double(u.ru_utime.tv_usec + u.ru_stime.tv_usec),
            double(u.ru_nvcsw + u.ru_nivcsw), true};
}
Usage ProcessUsage(DWORD pid) {
    Usage usage;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return usage;
    // Fields after the command (which may hold spaces): state is the third field;
    // utime and stime the 14th and 15th, in clock ticks.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::atof(field.c_str());
        if (i == 15) stime = std::atof(field.c_str());
    }
    usage.cpuUs = (utime + stime) * 1e6 / double(sysconf(_SC_CLK_TCK));
    // Switches are counted per thread (of the threads alive now).
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream status(task.path() / "status");
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                usage.switches += std::atof(line.substr(line.find(':') + 1).c_str());
    }
    usage.valid = true;
    return usage;
}

// Eight client threads calling at once through one connection, for two seconds; with
// the CPU time and context switches per call of the calling process and, between two
// processes, of the server.
void BM_EightCallersOneConnection(benchmark::State& state) {
    ITestCalc* calc = Target(int(state.range(0)));
    if (!calc) return state.SkipWithError("no server");
    state.SetLabel(kPath[state.range(0)]);
    const auto duration = std::chrono::seconds(2);
    const bool remote = state.range(0) == 2;
    long total = 0;
    Usage client, server;
    for (auto _ : state) {
        const Usage clientBefore = OwnUsage();
        const Usage serverBefore = remote ? ProcessUsage(E().serverPid) : Usage{};
        std::atomic<bool> stop{false};
        std::atomic<long> calls{0};
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                long mine = 0;
                while (!stop.load(std::memory_order_relaxed)) {
                    calc->Nothing();
                    ++mine;
                }
                calls += mine;
            });
        std::this_thread::sleep_for(duration);
        stop = true;
        for (auto& t : threads) t.join();
        total += calls.load();
        const Usage clientAfter = OwnUsage();
        client.cpuUs += clientAfter.cpuUs - clientBefore.cpuUs;
        client.switches += clientAfter.switches - clientBefore.switches;
        if (remote) {
            const Usage serverAfter = ProcessUsage(E().serverPid);
            server.valid = serverBefore.valid && serverAfter.valid;
            server.cpuUs += serverAfter.cpuUs - serverBefore.cpuUs;
            server.switches += serverAfter.switches - serverBefore.switches;
        }
    }
    state.counters["calls_per_s"] =
        double(total) /
        (double(state.iterations()) * std::chrono::duration<double>(duration).count());
    if (total <= 0) return;
    // In-process, the calling process is the server too.
    state.counters["client_cpu_us_per_call"] = client.cpuUs / double(total);
    state.counters["client_switches_per_call"] = client.switches / double(total);
    if (server.valid) {
        state.counters["server_cpu_us_per_call"] = server.cpuUs / double(total);
        state.counters["server_switches_per_call"] = server.switches / double(total);
    }
}
BENCHMARK(BM_EightCallersOneConnection)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A section requested for reading (one round trip, rebuilt here from its state) and
// ten of its fields read; beside the same through a reference (eleven round trips).
void BM_SectionRead(benchmark::State& state) {
    ITestCalc* calc = Target(int(state.range(0)));
    if (!calc) return state.SkipWithError("no server");
    BOOL forWriting = state.range(1) ? TRUE : FALSE;
    state.SetLabel(std::string(kPath[state.range(0)]) +
                   (forWriting ? ", by reference" : ", by value"));
    for (auto _ : state) {
        ComPtr<IUnknown> unk;
        calc->GetSection(forWriting, unk.put());
        ComPtr<ITestSection> section;
        unk->QueryInterface(IID_ITestSection, section.put_void());
        LONG sum = 0, v = 0;
        for (LONG i = 0; i < 10; ++i) {
            section->GetField(i, &v);
            sum += v;
        }
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_SectionRead)->Args({0, 0})->Args({1, 0})->Args({2, 0})->Args({2, 1})->UseRealTime();

// Four client processes of eight threads each against the one server.
void BM_FourClientProcesses(benchmark::State& state) {
    if (!E().remote) return state.SkipWithError("no server");
    const int ms = 2000;
    double total = 0;
    for (auto _ : state) {
        std::vector<std::pair<pid_t, int>> clients;
        for (int i = 0; i < 4; ++i) {
            int fds[2];
            if (pipe(fds) != 0) return state.SkipWithError("pipe");
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
            std::string exe = BinDir() + "/rpc_testserver", mode = "load", threads = "8",
                        duration = std::to_string(ms);
            char* argv[] = {exe.data(), mode.data(), threads.data(), duration.data(), nullptr};
            pid_t pid = -1;
            posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
            posix_spawn_file_actions_destroy(&actions);
            close(fds[1]);
            clients.emplace_back(pid, fds[0]);
        }
        for (auto& [pid, fd] : clients) {
            char buf[64] = {};
            ssize_t n = read(fd, buf, sizeof buf - 1);
            if (n > 0) total += std::atof(buf);
            close(fd);
            waitpid(pid, nullptr, 0);
        }
    }
    state.counters["calls_per_s"] = total / (double(state.iterations()) * ms / 1000.0);
}
BENCHMARK(BM_FourClientProcesses)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// Cost of cross-process component calls: a call with no arguments and a section read
// (request plus ten fields) over the Unix socket between two processes, beside the
// same calls in-process (direct, and through the full marshalling path over an
// in-process socket pair); throughput with 8 client threads, and with 4 client
// processes of 8 threads each against one server. Two baselines beside the call
// between processes: a bare Cap'n Proto no-op (one thread on each side, answered on
// the server's event loop) and a ping-pong of the same bytes over a plain Unix socket.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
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
BENCHMARK(BM_NoArgumentCall)->Arg(1)->Arg(2)->Threads(8)->UseRealTime();

// Per-call latency: the distribution's median and 99th percentile (the figures the
// round-trip target is stated in), rather than the mean of a batch.
void BM_NoArgumentCallLatency(benchmark::State& state) {
    ITestCalc* calc = Target(int(state.range(0)));
    if (!calc) return state.SkipWithError("no server");
    state.SetLabel(kPath[state.range(0)]);
    std::vector<double> us;
    us.reserve(200000);
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        calc->Nothing();
        us.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                .count());
    }
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
}
BENCHMARK(BM_NoArgumentCallLatency)->Arg(1)->Arg(2)->UseRealTime();

// The baselines run in a client process of their own (one kj event loop on the
// calling thread, as bare Cap'n Proto is used), which reports the distribution.
void BM_Baseline(benchmark::State& state) {
    const char* kind = state.range(0) == 0 ? "bare" : "raw";
    state.SetLabel(state.range(0) == 0 ? "bare Cap'n Proto no-op, two processes"
                                       : "raw Unix socket ping-pong, two processes");
    double median = 0, p99 = 0;
    for (auto _ : state) {
        int fds[2];
        if (pipe(fds) != 0) return state.SkipWithError("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        std::string exe = BinDir() + "/rpc_testserver", mode = "baseline", k = kind,
                    calls = "20000";
        char* argv[] = {exe.data(), mode.data(), k.data(), calls.data(), nullptr};
        pid_t pid = -1;
        posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        char buf[128] = {};
        ssize_t n = read(fds[0], buf, sizeof buf - 1);
        close(fds[0]);
        waitpid(pid, nullptr, 0);
        if (n <= 0 || std::sscanf(buf, "%lf %lf", &median, &p99) != 2)
            return state.SkipWithError("no baseline");
    }
    state.counters["median_us"] = median;
    state.counters["p99_us"] = p99;
}
BENCHMARK(BM_Baseline)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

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

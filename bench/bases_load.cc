// How long an engine host takes to load a bases set of a real site's size, and the
// memory the loaded engine holds: 1,000,000 hash signatures and 100,000 body
// signatures in a signed set made by tvgmkupdate. Each engine host loads its own
// engine, so the figures count once per engine host (the default configuration runs
// four for the store). Every run is a fresh process (this program started again with
// --measure), as an engine host is: it loads ZimssAdapter, points it at the set and
// calls init, which checks the list, every file's digest and builds the engine.
//
// Counters: load_ms (wall time of init), rss_mb (resident memory the engine added),
// peak_mb (the process's peak resident memory while loading).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench_setup.h"
#include "tests/bases_subset.h"

namespace {

constexpr int kHashSignatures = 1000000;
constexpr int kBodySignatures = 100000;

using zimss_test::BasesSubset;

long StatusKb(const char* field) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    return 0;
}

// The child: one engine host's load.
int Measure(const std::string& folder) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const long before = StatusKb("VmRSS:");
    HMODULE lib =
        LoadLibraryW(platform::FromHostPath(bench::BinDir() + "/libZimssAdapter.so").c_str());
    if (!lib) return 1;
    auto setSubset = reinterpret_cast<engineapi::SetSubsetFn>(GetProcAddress(lib, "setSubset"));
    auto init = reinterpret_cast<engineapi::InitFn>(GetProcAddress(lib, "init"));
    platform::ComPtr<BasesSubset> subset;
    if (!setSubset || !init || FAILED(BasesSubset::CreateObject(subset.put()))) return 1;
    subset->folder = platform::FromHostPath(folder);
    if (setSubset(1001, subset.get()) != 0) return 1;
    auto start = std::chrono::steady_clock::now();
    int rc = init();
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (rc != 0) return 1;
    std::printf("%.1f %ld %ld\n", ms, StatusKb("VmRSS:") - before, StatusKb("VmHWM:"));
    std::fflush(stdout);
    return 0;
}

std::string MakeBases() {
    static std::string folder = [] {
        std::string root = bench::MakeTempRoot("bench-bases");
        if (root.empty()) return std::string();
        bench::RemoveRootAtExit(root);
        std::mt19937_64 rng(20261219);
        static const char* hex = "0123456789abcdef";
        auto hexOf = [&](int bytes) {
            std::string s;
            for (int i = 0; i < bytes; ++i) {
                unsigned v = unsigned(rng());
                s += hex[v & 15];
                s += hex[(v >> 4) & 15];
            }
            return s;
        };
        {
            std::ofstream hdb(root + "/site.hdb");
            for (int i = 0; i < kHashSignatures; ++i)
                hdb << hexOf(16) << ":" << (1000 + i % 100000) << ":Bench.Hash." << i << "\n";
            std::ofstream ndb(root + "/site.ndb");
            for (int i = 0; i < kBodySignatures; ++i)
                ndb << "Bench.Body." << i << ":0:*:" << hexOf(20) << "\n";
        }
        std::string command = "'" + bench::BinDir() + "/tvgmkupdate' av '" + root + "/source' '" +
                              root + "/site.hdb' '" + root + "/site.ndb'";
        if (std::system(command.c_str()) != 0) return std::string();
        return root + "/source/av";
    }();
    return folder;
}

void BM_EngineHostLoadsSiteBases(benchmark::State& state) {
    const std::string folder = MakeBases();
    if (folder.empty()) {
        state.SkipWithError("no bases set");
        return;
    }
    double rss = 0, peak = 0, load = 0;
    for (auto _ : state) {
        std::string command = "ASAN_OPTIONS=detect_leaks=0 '" + bench::BinDir() +
                              "/bench_bases_load' --measure '" + folder + "'";
        FILE* p = ::popen(command.c_str(), "r");
        double ms = 0;
        long rssKb = 0, peakKb = 0;
        bool ok = p && std::fscanf(p, "%lf %ld %ld", &ms, &rssKb, &peakKb) == 3;
        if (p) ::pclose(p);
        if (!ok) {
            state.SkipWithError("the load failed");
            return;
        }
        state.SetIterationTime(ms / 1000.0);
        load += ms;
        rss += double(rssKb) / 1024.0;
        peak += double(peakKb) / 1024.0;
    }
    const double n = double(state.iterations());
    state.counters["load_ms"] = load / n;
    state.counters["rss_mb"] = rss / n;
    state.counters["peak_mb"] = peak / n;
}
BENCHMARK(BM_EngineHostLoadsSiteBases)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--measure") return Measure(argv[2]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// What a mail server sees of the scanner: IScannerMgr::Scan (object store, worker,
// engine host, ZimssAdapter over libclamav) on fresh 10 KiB, 1 MiB and 10 MiB
// objects, beside bare libclamav scanning the same bytes in this process with the
// same limits, options, clean cache and temporary folder. The difference is the
// manager's overhead; a summary after the runs prints it per size.
//
// Fresh bytes: a counter is written into the object (and into the bare buffer)
// before every scan, outside the timing, so libclamav's clean cache, on as the
// adapter leaves it in production, never answers from a previous scan. Only the
// runs named "Cached" rescan the same bytes, to show what a cache hit costs.
//
// Times: wall time, and the CPU time of the whole process (the manager scans on its
// worker threads) per scan. The one-caller runs keep every thread of the process on
// one CPU (see one_cpu.h). The 8-thread runs report "MBps_all", the bytes scanned by
// all threads per wall second, and "cores", the process CPU time over wall time.
//
// 10 KiB and 1000 KiB objects live in the shared section and are scanned through
// its chunk; 1 MiB and 10 MiB ones do not fit a chunk, are files of the store and
// are scanned through their descriptor.
//
// The benchmark makes its own machine root below the temp folder (left behind for
// inspection); the service side is the tests' stand-in. Build the libraries it
// loads first: Scanner EngineHost ZimssAdapter BlobStore zimss_mkbases. Figures
// taken on a busy machine are rough: note `uptime`, and prefer
// `--benchmark_repetitions=3` (the summary then uses the medians).
#include <benchmark/benchmark.h>
#include <glob.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "bare_clamav.h"
#include "bench_setup.h"
#include "one_cpu.h"
#include "platform/module.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "scanner/scannermgr.h"
#include "tests/fakeservice.h"

namespace {

using platform::ComPtr;

namespace fs = std::filesystem;

constexpr DWORD kWorkers = 8;
constexpr long kNearChunk = 1000 << 10;  // the largest round memory object
// Every scanning thread of the adapter keeps its read buffer and its caches warm
// from scan to scan, as on a server with steady mail; the warm-up reaches that.
constexpr double kWarmUp = 1.0;
constexpr double kLargeMinTime = 3.0;

void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "scanner benchmark set-up failed: %s\n", what);
        std::abort();
    }
}

void Register(const std::string& hostPath) {
    Check(bench::RegisterServer(hostPath), hostPath.c_str());
}

std::string RandomBytes(std::size_t n) {
    std::string s(n, '\0');
    std::mt19937 rng(12345);
    for (auto& c : s) c = char(rng());
    return s;
}

// A value never scanned before in this process.
std::uint64_t NextMark() {
    static std::atomic<std::uint64_t> mark{1};
    return mark.fetch_add(1, std::memory_order_relaxed);
}

// Where the mark goes: the middle of the object, away from any header libclamav
// reads to tell the file type.
std::size_t MarkOffset(std::size_t size) {
    return size / 2;
}

struct World {
    ComPtr<IBlobStore> store;
    ComPtr<scanner::CScannerMgr> mgr;
    cl_engine* engine = nullptr;
    cl_engine* diskTempEngine = nullptr;  // the same, unpacking to the platform's temp folder
    std::string basesHost;
    std::string tempFolder;
};

double ProcessCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The machine root's temporary folder: on the disk that holds the root.
std::string PlatformTempFolder() {
    WCHAR buf[1024];
    DWORD n = GetTempPathW(1024, buf);
    Check(n > 0 && n < 1024, "temporary folder");
    return platform::ToHostPath(std::u16string_view(buf, n));
}

// The adapter's temporary folder (it lives in this process: the engine hosts are
// in-process here), so that bare libclamav unpacks to the very same place.
std::string AdapterTempFolder() {
    if (const char* configured = std::getenv("TVG_ENGINE_TMPDIR"); configured && *configured)
        return configured;
    std::string pattern = "/dev/shm/tvg-zimss-" + std::to_string(getpid()) + "-*";
    glob_t g{};
    std::string found;
    if (glob(pattern.c_str(), 0, nullptr, &g) == 0 && g.gl_pathc > 0) found = g.gl_pathv[0];
    globfree(&g);
    if (!found.empty()) return found;
    return PlatformTempFolder();
}

World& Setup() {
    static World* w = [] {
        auto* world = new World;
        Check(!bench::MakeTempRoot("tvg-scanbench").empty(), "machine root");
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        const std::string bin = bench::BinDir();
        fs::path lib = platform::ToHostPath(u"C:\\Program Files\\TVG");
        fs::create_directories(lib);
        fs::copy_file(bin + "/libBlobStore.so", lib / "libBlobStore.so");
        Register((lib / "libBlobStore.so").string());
        Register(bin + "/libEngineHost.so");
        {
            // The engine host loads only the engines the installation registered.
            HKEY key = nullptr;
            Check(RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                                  u"Software\\TVG4Exchange\\EngineHost\\Engines", 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr) == ERROR_SUCCESS &&
                      RegSetValueExW(key, u"libZimssAdapter.so", 0, REG_SZ,
                                     reinterpret_cast<const BYTE*>(u"ZimssAdapter"),
                                     26) == ERROR_SUCCESS,
                  "engine registration");
            RegCloseKey(key);
        }
        Check(SUCCEEDED(scantest::RegisterWatchdog()), "watchdog");
        world->basesHost = platform::ToHostPath(u"C:\\Program Files\\TVG\\bases");
        {
            DWORD pid = 0;
            HANDLE h = platform::SpawnProcess(bin + "/zimss_mkbases", {world->basesHost}, &pid);
            Check(h != nullptr, "zimss_mkbases");
            WaitForSingleObject(h, INFINITE);
            CloseHandle(h);
        }
        {
            std::lock_guard lock(scantest::S().mu);
            scantest::S().engines = {{kStoreClientName, kWorkers, 0, u"ZimssAdapter.dll"}};
            scantest::S().taskQueue = 4 * kWorkers;
        }
        Check(SUCCEEDED(CoCreateInstance(CLSID_BlobStore, nullptr, CLSCTX_INPROC_SERVER,
                                         IID_IBlobStore, world->store.put_void())),
              "object store");
        scanner::CScannerMgr::CreateObject(world->mgr.put());
        BSTR name = SysAllocString(kStoreClientName);
        Check(SUCCEEDED(world->mgr->Init(name)), "scanner manager");
        SysFreeString(name);

        // The same engine as the adapter builds, for the bare figures.
        world->tempFolder = AdapterTempFolder();
        struct statfs fsinfo {};
        bool memoryFs =
            statfs(world->tempFolder.c_str(), &fsinfo) == 0 && long(fsinfo.f_type) == 0x01021994;
        std::fprintf(stderr, "engine temporary folder: %s (%s)\n", world->tempFolder.c_str(),
                     memoryFs ? "memory file system" : "disk");
        auto makeEngine = [&](const std::string& temp) {
            cl_engine* e = bench::BareClamavEngine(world->basesHost, temp);
            Check(e != nullptr, "bare engine");
            return e;
        };
        world->engine = makeEngine(world->tempFolder);
        world->diskTempEngine = makeEngine(PlatformTempFolder());
        return world;
    }();
    return *w;
}

// One object of the store, refreshed through its own stream.
class StoreObject {
public:
    StoreObject(IBlobStore* store, const std::string& bytes) : store_(store), size_(bytes.size()) {
        ComPtr<IBlobStream> blob;
        // Whatever fits a chunk is kept in memory, as a sender that knows the size asks.
        DWORD kind = bytes.size() <= BLOB_MEMORY_CAPACITY ? BLOB_STORAGE_MEMORY : BLOB_STORAGE_FILE;
        Check(SUCCEEDED(store->CreateObject(kind, DWORD(bytes.size()), blob.put())), "object");
        Check(SUCCEEDED(blob.As(&stream_)), "object stream");
        ULONG wrote = 0;
        Check(SUCCEEDED(stream_->Write(bytes.data(), ULONG(bytes.size()), &wrote)) &&
                  wrote == bytes.size(),
              "object write");
        blob->GetId(&id_);
    }
    ~StoreObject() { store_->DeleteObject(id_); }
    void Refresh() {
        std::uint64_t mark = NextMark();
        LARGE_INTEGER at{};
        at.QuadPart = LONGLONG(MarkOffset(size_));
        ULONG wrote = 0;
        Check(SUCCEEDED(stream_->Seek(at, STREAM_SEEK_SET, nullptr)) &&
                  SUCCEEDED(stream_->Write(&mark, sizeof mark, &wrote)) && wrote == sizeof mark,
              "object refresh");
    }
    const GUID& id() const { return id_; }

private:
    IBlobStore* store_;
    std::size_t size_;
    ComPtr<IStream> stream_;
    GUID id_{};
};

void RefreshBytes(std::string& bytes) {
    std::uint64_t mark = NextMark();
    std::memcpy(bytes.data() + MarkOffset(bytes.size()), &mark, sizeof mark);
}

bool ScanThroughManager(World& w, const GUID& id, DWORD timeLimit) {
    ScanResultT r{};
    HRESULT hr = w.mgr->Scan(id, 0x1, timeLimit, &r);
    SysFreeString(r.bsObjectName);
    return SUCCEEDED(hr) && r.dwStatus == sresultAvClean;
}

bool ScanBare(cl_engine* engine, const std::string& bytes) {
    static const cl_scan_options o = bench::BareClamavOptions();
    cl_scan_options opts = o;
    cl_fmap_t* map = cl_fmap_open_memory(bytes.data(), bytes.size());
    const char* name = nullptr;
    unsigned long scanned = 0;
    cl_error_t rc = cl_scanmap_callback(map, nullptr, &name, &scanned, engine, &opts, nullptr);
    cl_fmap_close(map);
    return rc == CL_CLEAN;
}

void Finish(benchmark::State& state) {
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// In multi-threaded runs the first thread measures the run from the first scan (the
// threads start together) to the end (they finish together): the scans of every
// thread per wall second, and how many cores the process kept busy meanwhile.
class RunMeter {
public:
    explicit RunMeter(const benchmark::State& state)
        : on_(state.threads() > 1 && state.thread_index() == 0) {}
    void Start() {
        if (!on_ || started_) return;
        started_ = true;
        cpu_ = ProcessCpuSeconds();
        wall_ = std::chrono::steady_clock::now();
    }
    void Report(benchmark::State& state) {
        if (!on_ || !started_) return;
        double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_).count();
        if (wall <= 0) return;
        double bytes =
            double(state.iterations()) * double(state.threads()) * double(state.range(0));
        state.counters["MBps_all"] = bytes / wall / 1e6;
        state.counters["cores"] = (ProcessCpuSeconds() - cpu_) / wall;
    }

private:
    bool on_;
    bool started_ = false;
    double cpu_ = 0;
    std::chrono::steady_clock::time_point wall_;
};

// range(0): object size; range(1): the time limit given to Scan (0 for none).
void BM_Manager(benchmark::State& state) {
    World& w = Setup();
    std::optional<bench::ThreadsOnScanCpu> oneCpu;
    if (state.threads() == 1) oneCpu.emplace(std::vector<pid_t>{0});
    DWORD timeLimit = state.range(1) ? DWORD(state.range(1)) : INFINITE;
    StoreObject object(w.store.get(), RandomBytes(std::size_t(state.range(0))));
    RunMeter meter(state);
    for (auto _ : state) {
        meter.Start();
        state.PauseTiming();
        object.Refresh();
        state.ResumeTiming();
        if (!ScanThroughManager(w, object.id(), timeLimit)) {
            state.SkipWithError("scan failed");
            break;
        }
    }
    meter.Report(state);
    Finish(state);
}

void BM_Bare(benchmark::State& state) {
    World& w = Setup();
    std::optional<bench::ThreadsOnScanCpu> oneCpu;
    if (state.threads() == 1) oneCpu.emplace(std::vector<pid_t>{0});
    std::string bytes = RandomBytes(std::size_t(state.range(0)));
    RunMeter meter(state);
    for (auto _ : state) {
        meter.Start();
        state.PauseTiming();
        RefreshBytes(bytes);
        state.ResumeTiming();
        if (!ScanBare(w.engine, bytes)) {
            state.SkipWithError("scan failed");
            break;
        }
    }
    meter.Report(state);
    Finish(state);
}

// Bare libclamav unpacking to the machine root's temporary folder on disk, as the
// adapter would without a memory file system: libclamav makes and removes a folder
// there for every scan.
void BM_BareDiskTemp(benchmark::State& state) {
    World& w = Setup();
    std::optional<bench::ThreadsOnScanCpu> oneCpu;
    if (state.threads() == 1) oneCpu.emplace(std::vector<pid_t>{0});
    std::string bytes = RandomBytes(std::size_t(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        RefreshBytes(bytes);
        state.ResumeTiming();
        if (!ScanBare(w.diskTempEngine, bytes)) {
            state.SkipWithError("scan failed");
            break;
        }
    }
    Finish(state);
}

// The same bytes every time: after the first scan libclamav answers from its clean
// cache (an MD5 of the object and a look-up). Not what a mail server sees.
void BM_ManagerCached(benchmark::State& state) {
    World& w = Setup();
    std::optional<bench::ThreadsOnScanCpu> oneCpu;
    if (state.threads() == 1) oneCpu.emplace(std::vector<pid_t>{0});
    StoreObject object(w.store.get(), RandomBytes(std::size_t(state.range(0))));
    object.Refresh();
    for (auto _ : state) {
        if (!ScanThroughManager(w, object.id(), INFINITE)) {
            state.SkipWithError("scan failed");
            break;
        }
    }
    Finish(state);
}

void BM_BareCached(benchmark::State& state) {
    World& w = Setup();
    std::optional<bench::ThreadsOnScanCpu> oneCpu;
    if (state.threads() == 1) oneCpu.emplace(std::vector<pid_t>{0});
    std::string bytes = RandomBytes(std::size_t(state.range(0)));
    RefreshBytes(bytes);
    for (auto _ : state) {
        if (!ScanBare(w.engine, bytes)) {
            state.SkipWithError("scan failed");
            break;
        }
    }
    Finish(state);
}

// The summary: per size, bare and manager wall and CPU time per scan, taken from the
// medians when the run has repetitions.
struct Figures {
    double wallMs = 0, cpuMs = 0, mbpsAll = 0, cores = 0;
};
std::map<std::string, Figures> g_figures;

class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            if (r.error_occurred) continue;
            bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (r.run_type == Run::RT_Aggregate && !median) continue;
            std::string key =
                r.run_name.function_name + "/" + r.run_name.args + "/" + std::to_string(r.threads);
            if (!median && g_figures.count(key)) continue;  // a median came first or will
            Figures f;
            double toMs = 1e3 / benchmark::GetTimeUnitMultiplier(r.time_unit);
            f.wallMs = r.GetAdjustedRealTime() * toMs;
            f.cpuMs = r.GetAdjustedCPUTime() * toMs;
            if (auto it = r.counters.find("MBps_all"); it != r.counters.end())
                f.mbpsAll = it->second.value;
            if (auto it = r.counters.find("cores"); it != r.counters.end())
                f.cores = it->second.value;
            g_figures[key] = f;
        }
    }
};

void PrintSummary() {
    auto find = [](const std::string& key) -> const Figures* {
        auto it = g_figures.find(key);
        return it == g_figures.end() ? nullptr : &it->second;
    };
    std::printf(
        "\nfresh objects, one caller: manager against bare libclamav (wall / process CPU "
        "per scan; every thread on CPU %d)\n",
        bench::ScanCpu());
    for (const char* size : {"10240", "1024000", "1048576", "10485760"}) {
        const Figures* bare = find(std::string("BM_Bare/") + size + "/1");
        const Figures* mgr = find(std::string("BM_Manager/") + size + "/0/1");
        if (!bare || !mgr || bare->wallMs <= 0 || bare->cpuMs <= 0) continue;
        std::printf(
            "  %9s bytes (%s): bare %8.3f / %8.3f ms  manager %8.3f / %8.3f ms  overhead "
            "wall %+6.1f%%  cpu %+6.1f%%\n",
            size, std::strtoul(size, nullptr, 10) <= BLOB_MEMORY_CAPACITY ? "memory" : "file  ",
            bare->wallMs, bare->cpuMs, mgr->wallMs, mgr->cpuMs,
            100.0 * (mgr->wallMs / bare->wallMs - 1), 100.0 * (mgr->cpuMs / bare->cpuMs - 1));
    }
    for (const char* size : {"10240", "1048576"}) {
        const Figures* bare = find(std::string("BM_Bare/") + size + "/1");
        const Figures* disk = find(std::string("BM_BareDiskTemp/") + size + "/1");
        if (bare && disk)
            std::printf(
                "  %9s bytes, bare libclamav with its temporary folder on disk: %8.3f / %8.3f ms\n",
                size, disk->wallMs, disk->cpuMs);
    }
    const Figures* bare8 = find("BM_Bare/1048576/" + std::to_string(kWorkers));
    const Figures* mgr8 = find("BM_Manager/1048576/0/" + std::to_string(kWorkers));
    if (mgr8)
        std::printf("  fresh 1 MiB, %u callers and %u workers: manager %.1f MB/s (%.1f cores busy)",
                    kWorkers, kWorkers, mgr8->mbpsAll, mgr8->cores);
    if (mgr8 && bare8)
        std::printf(", bare libclamav on %u threads %.1f MB/s (%.1f cores)", kWorkers,
                    bare8->mbpsAll, bare8->cores);
    if (mgr8) std::printf("\n");
    double load[3] = {};
    if (getloadavg(load, 3) == 3)
        std::printf("  load average at the end: %.2f %.2f %.2f on %ld cores\n", load[0], load[1],
                    load[2], sysconf(_SC_NPROCESSORS_ONLN));
}

}  // namespace

// Bare and manager side by side for each size, so that both see about the same load.
BENCHMARK(BM_Bare)
    ->Arg(10 << 10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->MinWarmUpTime(kWarmUp);
BENCHMARK(BM_Manager)
    ->Args({10 << 10, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->MinWarmUpTime(kWarmUp);
BENCHMARK(BM_Bare)
    ->Arg(kNearChunk)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->MinWarmUpTime(kWarmUp);
BENCHMARK(BM_Manager)
    ->Args({kNearChunk, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->MinWarmUpTime(kWarmUp);
BENCHMARK(BM_Bare)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->MinWarmUpTime(kWarmUp);
BENCHMARK(BM_Manager)
    ->Args({1 << 20, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->MinWarmUpTime(kWarmUp);
// At 10 MiB a scan takes a quarter of a second: enough of them that a worker whose
// buffer is still cold (a first scan of that size faults in its pages) does not
// decide the figure.
BENCHMARK(BM_Bare)
    ->Arg(10 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->MinWarmUpTime(kWarmUp)
    ->MinTime(kLargeMinTime);
BENCHMARK(BM_Manager)
    ->Args({10 << 20, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->MinWarmUpTime(kWarmUp)
    ->MinTime(kLargeMinTime);
// A time limit makes the engine host run the scan on its session's scan thread.
BENCHMARK(BM_Manager)
    ->Args({1 << 20, 600000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->MinWarmUpTime(kWarmUp);
// Eight callers on eight workers (one shared engine), against eight bare threads.
BENCHMARK(BM_Bare)
    ->Arg(1 << 20)
    ->Threads(int(kWorkers))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinWarmUpTime(kWarmUp);
BENCHMARK(BM_Manager)
    ->Args({1 << 20, 0})
    ->Threads(int(kWorkers))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinWarmUpTime(kWarmUp);
BENCHMARK(BM_BareDiskTemp)
    ->Arg(10 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->MinWarmUpTime(kWarmUp);
BENCHMARK(BM_BareCached)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->MinWarmUpTime(kWarmUp);
BENCHMARK(BM_ManagerCached)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->MinWarmUpTime(kWarmUp);

int main(int argc, char** argv) {
    // Unless told otherwise: three rounds, interleaved at random so that bare and
    // manager runs share the machine's moods, and the medians reported.
    std::vector<char*> args(argv, argv + argc);
    bool repetitionsGiven = false;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0) repetitionsGiven = true;
    static char repetitions[] = "--benchmark_repetitions=3";
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    static char aggregates[] = "--benchmark_report_aggregates_only=true";
    if (!repetitionsGiven) args.insert(args.begin() + 1, {repetitions, aggregates});
    args.insert(args.begin() + 1, interleave);
    argc = int(args.size());
    args.push_back(nullptr);
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintSummary();
    benchmark::Shutdown();
    return 0;
}

// The store road as a mail server runs it: a message in a Maildir goes through the
// store host's parser, the scanning plug-in tvg4evs25, the object store, the scanner
// manager and the engine host processes of an installed system (the real service,
// started by the supervisor, with the default configuration), against bare libclamav
// scanning the same attachments in this process with the same limits, options and
// temporary folder.
//
// Each message holds a short text part and one attachment of 10 KiB or 1 MiB of
// random bytes, base64-encoded as mail carries it. The road scans both items of every
// message; the bare side scans the attachment alone, so the difference is all that
// the road adds to one attachment scan. This process is the store host: it loads the
// plug-in the installation registered and hands it each message as tvgstorehost
// does (StoreHost::ProcessMessage), so the figures need no watcher timing.
//
// Fresh bytes: a counter is written into every attachment and every text part (and
// into the bare buffer) before its scan, outside the timing, so libclamav's clean
// cache never answers from an earlier scan.
//
// Times: wall time per message, the CPU time of this process per message, and the
// CPU time the service and the engine host processes spent meanwhile (counters
// "svc_cpu_ms" and "engine_cpu_ms" per message). A run ends when the service and the
// engine hosts have caught up (the service writes the road's log events on a thread
// of its own, behind the messages), so messages per second are the rate the road
// keeps up. The summary after the runs prints per size and thread count the road's
// and bare libclamav's messages per second, the overhead, and the CPU time per
// message of both.
//
// Threads: one, four (as many as the default configuration has engines), and the store
// host's default count (storehost::DefaultThreads, with its default bound of scans at
// once), which keeps the four engines busy while other threads parse; the bare side
// runs one and four.
//
// One message at a time, the engine hosts and the bare scan run on one CPU, the same
// for every run (see one_cpu.h): which CPUs they landed on otherwise decided the
// comparison. TVG_BENCH_CHAIN=1 puts the threads the message passes through one after
// another (the store host's, the scanner manager's workers) on that CPU as well. On a
// virtual machine that wakes an idle CPU through its hypervisor, each hand-off between
// them otherwise waits for that; the difference between the two figures is what the
// hand-offs cost on the machine at hand, beside what the road's own work costs.
//
// Pairs: on a shared virtual machine the bare scan's rate moves by a tenth or more
// within minutes (with the virtual CPUs its threads stay on), so runs of the road and
// of the bare scan minutes apart compare the machine with itself as much as the road
// with the engine. With --pairs=N only the 1 MiB comparison at the default thread
// count runs, N times, each road run right beside a bare run (which goes first
// alternates), and the summary gives each pair's overhead and their median.
//
// Set-up: the release build's bin folder is installed with scripts/install.sh into a
// machine root of its own below /tmp (removed at the end unless TVG_BENCH_KEEP_ROOT is
// set); build the product
// first (`cmake --build build/release`). Figures taken on a busy machine are rough:
// note `uptime`. Unless told otherwise the runs are repeated three times, interleaved,
// and the medians reported.
#include <benchmark/benchmark.h>
#include <clamav.h>
#include <dirent.h>
#include <glob.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_setup.h"
#include "maildir.h"
#include "one_cpu.h"
#include "platform/com.h"
#include "platform/module.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "storehost.h"

namespace {

namespace fs = std::filesystem;

constexpr double kWarmUp = 1.0;
// Long enough that the end of a run, known to a clock tick or two of the service and
// the engine hosts (see WaitForQuiet), is a small part of it.
constexpr double kRunTime = 3.0;
constexpr std::size_t kLine = 57;  // bytes per base64 line of 76 characters
const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "store road benchmark set-up failed: %s\n", what);
        std::abort();
    }
}

std::string BinDir() {
    return fs::path(platform::ModuleHostPath(platform::ThisModule())).parent_path().string();
}

int Run(const std::string& program, const std::vector<std::string>& args) {
    DWORD pid = 0;
    HANDLE h = platform::SpawnProcess(program, args, &pid);
    if (!h) return -1;
    WaitForSingleObject(h, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(h, &code);
    CloseHandle(h);
    return int(code);
}

// A value never used before in this process.
std::uint64_t NextMark() {
    static std::atomic<std::uint64_t> mark{1};
    return mark.fetch_add(1, std::memory_order_relaxed);
}

std::string Base64Line(const char* bytes, std::size_t n) {
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < n; i += 3) {
        std::uint32_t v = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) |
                          std::uint8_t(bytes[i + 2]);
        out += {kB64[v >> 18], kB64[(v >> 12) & 63], kB64[(v >> 6) & 63], kB64[v & 63]};
    }
    if (i < n) {
        std::uint32_t v = std::uint8_t(bytes[i]) << 16;
        if (i + 1 < n) v |= std::uint8_t(bytes[i + 1]) << 8;
        out += {kB64[v >> 18], kB64[(v >> 12) & 63], i + 1 < n ? kB64[(v >> 6) & 63] : '=', '='};
    }
    return out;
}

// CPU seconds of the processes of the installed root, by program name; a process
// that ended since the last look takes its time with it (the service and the engine
// hosts live through the runs).
std::map<std::string, double> RootCpuSeconds(const std::string& prog) {
    std::map<std::string, double> out;
    DIR* proc = opendir("/proc");
    if (!proc) return out;
    const double tick = double(sysconf(_SC_CLK_TCK));
    while (dirent* e = readdir(proc)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        std::error_code ec;
        fs::path exe = fs::read_symlink(std::string("/proc/") + e->d_name + "/exe", ec);
        if (ec || exe.parent_path() != fs::path(prog)) continue;
        const long ticks = bench::StatTicks(std::string("/proc/") + e->d_name + "/stat");
        if (ticks >= 0) out[exe.filename().string()] += double(ticks) / tick;
    }
    closedir(proc);
    return out;
}

// Context switches of the installed programs' processes, by program name, summed over
// their threads (a thread that ended is not counted: the road's threads live as long
// as their process).
std::map<std::string, double> RootSwitches(const std::string& prog) {
    std::map<std::string, double> out;
    DIR* proc = opendir("/proc");
    if (!proc) return out;
    while (dirent* e = readdir(proc)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        std::error_code ec;
        const std::string dir = std::string("/proc/") + e->d_name;
        fs::path exe = fs::read_symlink(dir + "/exe", ec);
        if (ec || exe.parent_path() != fs::path(prog)) continue;
        for (const auto& task : fs::directory_iterator(dir + "/task", ec)) {
            std::ifstream status(task.path() / "status");
            std::string line;
            while (std::getline(status, line))
                if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                    line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                    out[exe.filename().string()] += std::atof(line.c_str() + line.find(':') + 1);
        }
    }
    closedir(proc);
    return out;
}

// This process's context switches, every thread's, those that ended too.
double OwnSwitches() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_nvcsw + u.ru_nivcsw);
}

std::vector<pid_t> RootProcesses(const std::string& prog, const std::string& name) {
    std::vector<pid_t> out;
    DIR* proc = opendir("/proc");
    if (!proc) return out;
    while (dirent* e = readdir(proc)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        std::error_code ec;
        fs::path exe = fs::read_symlink(std::string("/proc/") + e->d_name + "/exe", ec);
        if (!ec && exe == fs::path(prog) / name) out.push_back(pid_t(std::atol(e->d_name)));
    }
    closedir(proc);
    return out;
}

struct World {
    std::string root, prog, maildir;
    storehost::Allocator allocator;
    storehost::Plugin plugin;
    std::unique_ptr<storehost::StoreHost> host;
    cl_engine* engine = nullptr;
    std::string tempFolder;
};

World* g_world = nullptr;

// One message of a given attachment size whose bytes change at every Refresh: its
// text is kept whole, and a refresh rewrites the base64 line that holds the mark and
// the counter in the text part.
class FreshMessage {
public:
    FreshMessage(std::size_t size, unsigned seed) : bytes_(size, '\0') {
        std::mt19937 rng(seed);
        for (auto& c : bytes_) c = char(rng());
        markAt_ = size / 2 / kLine * kLine;
        text_ =
            "From: Sender <sender@example.org>\r\nTo: rcpt@example.org\r\n"
            "Subject: figures\r\nDate: Thu, 17 Dec 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed; boundary=\"BOUNDARY\"\r\n\r\n"
            "--BOUNDARY\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n"
            "The figures of message ";
        counterAt_ = text_.size();
        text_ +=
            "00000000000000000000 are attached.\r\n"
            "--BOUNDARY\r\nContent-Type: application/octet-stream; name=\"figures.bin\"\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "Content-Disposition: attachment; filename=\"figures.bin\"\r\n\r\n";
        for (std::size_t at = 0; at < size; at += kLine) {
            if (at == markAt_) lineAt_ = text_.size();
            text_ += Base64Line(bytes_.data() + at, std::min(kLine, size - at));
            text_ += "\r\n";
        }
        text_ += "--BOUNDARY--\r\n";
    }
    void Refresh() {
        const std::uint64_t mark = NextMark();
        std::memcpy(bytes_.data() + markAt_, &mark, sizeof mark);
        const std::string line =
            Base64Line(bytes_.data() + markAt_, std::min(kLine, bytes_.size() - markAt_));
        text_.replace(lineAt_, line.size(), line);
        char counter[32];
        std::snprintf(counter, sizeof counter, "%020llu", static_cast<unsigned long long>(mark));
        text_.replace(counterAt_, 20, counter);
    }
    const std::string& text() const { return text_; }
    const std::string& attachment() const { return bytes_; }

private:
    std::string bytes_, text_;
    std::size_t markAt_ = 0, lineAt_ = 0, counterAt_ = 0;
};

std::string Deliver(World& w, const std::string& text) {
    static std::atomic<unsigned> n{0};
    const std::string name = std::to_string(time(nullptr)) + ".B" + std::to_string(++n) + ".bench";
    const std::string tmp = w.maildir + "/tmp/" + name, path = w.maildir + "/new/" + name;
    {
        std::ofstream f(tmp, std::ios::binary);
        f.write(text.data(), std::streamsize(text.size()));
        Check(bool(f), "message write");
    }
    Check(::rename(tmp.c_str(), path.c_str()) == 0, "message delivery");
    return path;
}

World& Setup() {
    static World* w = [] {
        auto* world = new World;
        char tmpl[] = "/tmp/tvg-storebench-XXXXXX";
        Check(mkdtemp(tmpl) != nullptr, "machine root");
        world->root = tmpl;
        bench::RemoveRootAtExit(world->root);
        setenv("TVG_ROOT", tmpl, 1);
        world->prog = world->root + "/c/Program Files/TVG4Exchange";
        const std::string bin = BinDir();
        Check(Run("/bin/bash", {TVG_SOURCE_DIR "/scripts/install.sh", bin}) == 0, "install.sh");
        Check(Run(world->prog + "/zimtvgesrv", {"-Service"}) == 0, "service registration");
        Check(Run(world->prog + "/tvgsc", {"start", "QTVG4E"}) == 0, "service start");
        std::fprintf(stderr, "machine root: %s\n", tmpl);

        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        // This process is the store host here: set up as the host program sets itself up.
        storehost::KeepMessageBuffers();
        storehost::InitMime();
        std::string error;
        Check(SUCCEEDED(
                  world->plugin.Load(storehost::RegisteredPluginPath(), world->allocator, &error)),
              error.c_str());
        world->maildir = world->root + "/mail/bench";
        for (const char* sub : {"/tmp", "/new", "/cur"})
            fs::create_directories(world->maildir + sub);
        storehost::HostConfig config;
        config.stores.push_back({"First Storage Group", world->maildir, {}});
        world->host = std::make_unique<storehost::StoreHost>(
            config, world->plugin, world->allocator, [](const std::string& line) {
                std::fprintf(stderr, "store host: %s\n", line.c_str());
            });

        // The first message connects the plug-in to the service and starts the engine
        // hosts; their temporary folder is then known.
        FreshMessage first(10 << 10, 1);
        first.Refresh();
        std::string path = Deliver(*world, first.text());
        Check(world->host->ProcessMessage(0, path) == storehost::Outcome::Untouched,
              "first message");
        ::unlink(path.c_str());

        if (const char* configured = std::getenv("TVG_ENGINE_TMPDIR"); configured && *configured) {
            world->tempFolder = configured;
        } else {
            for (pid_t pid : RootProcesses(world->prog, "tvgenginehost")) {
                std::string pattern = "/dev/shm/tvg-zimss-" + std::to_string(pid) + "-*";
                glob_t g{};
                if (glob(pattern.c_str(), 0, nullptr, &g) == 0 && g.gl_pathc > 0)
                    world->tempFolder = g.gl_pathv[0];
                globfree(&g);
                if (!world->tempFolder.empty()) break;
            }
        }
        Check(!world->tempFolder.empty(), "the engine hosts' temporary folder");
        std::fprintf(stderr, "engine temporary folder: %s\n", world->tempFolder.c_str());

        // The engine as the adapter builds it.
        cl_init(CL_INIT_DEFAULT);
        cl_engine* e = cl_engine_new();
        cl_engine_set_num(e, CL_ENGINE_MAX_FILESIZE, 100ll << 20);
        cl_engine_set_num(e, CL_ENGINE_MAX_SCANSIZE, 400ll << 20);
        cl_engine_set_num(e, CL_ENGINE_MAX_RECURSION, 17);
        cl_engine_set_num(e, CL_ENGINE_MAX_FILES, 10000);
        cl_engine_set_num(e, CL_ENGINE_MAX_SCANTIME, 120000);
        cl_engine_set_str(e, CL_ENGINE_TMPDIR, world->tempFolder.c_str());
        unsigned sigs = 0;
        Check(cl_load((world->prog + "/bases").c_str(), e, &sigs, CL_DB_STDOPT) == CL_SUCCESS &&
                  cl_engine_compile(e) == CL_SUCCESS,
              "bare engine");
        world->engine = e;
        g_world = world;
        return world;
    }();
    return *w;
}

bool ScanBare(cl_engine* engine, const std::string& bytes) {
    cl_scan_options opts{};
    opts.general = CL_SCAN_GENERAL_HEURISTICS;
    opts.parse = ~0u;
    opts.heuristic = CL_SCAN_HEURISTIC_ENCRYPTED_ARCHIVE | CL_SCAN_HEURISTIC_EXCEEDS_MAX |
                     CL_SCAN_HEURISTIC_ENCRYPTED_DOC;
    cl_fmap_t* map = cl_fmap_open_memory(bytes.data(), bytes.size());
    const char* name = nullptr;
    unsigned long scanned = 0;
    cl_error_t rc = cl_scanmap_callback(map, nullptr, &name, &scanned, engine, &opts, nullptr);
    cl_fmap_close(map);
    return rc == CL_CLEAN;
}

// Waits until the service and the engine hosts have nothing left to do (their CPU time
// stands still for a while), at most a minute. Part of their work for a message comes
// after it: the service writes the log events of the road on a thread of its own.
// Answers when they were last seen busy (the quiet time after it is not theirs).
std::chrono::steady_clock::time_point WaitForQuiet(const std::string& prog) {
    auto busy = [&] {
        auto cpu = RootCpuSeconds(prog);
        return cpu["zimtvgesrv"] + cpu["tvgenginehost"];
    };
    double last = busy();
    auto lastBusy = std::chrono::steady_clock::now();
    int still = 0;
    for (int i = 0; i < 1200 && still < 6; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        double now = busy();
        // One clock tick (10 ms) in 50 ms is background work, not a backlog.
        if (now - last <= 0.011) {
            ++still;
        } else {
            still = 0;
            lastBusy = std::chrono::steady_clock::now();
        }
        last = now;
    }
    return lastBusy;
}

// The first thread measures the run from its first message to the end (the threads
// start and finish together): messages of all threads per wall second, and the CPU
// time of the service and the engine hosts per message. The end is when the service
// and the engines have caught up with the messages of the run, so that work they put
// off is counted with the run that caused it; a run of one thread also starts only
// once they are quiet (after the warm-up and the previous run). What a thread does
// between messages (its delivery of the next one into the Maildir, which is the mail
// server's work, and the clean-up) is taken out of the wall time: all of it with one
// thread, and its share per thread when several run side by side.
class RunMeter {
public:
    RunMeter(const benchmark::State& state, const std::string* prog)
        : on_(state.thread_index() == 0), prog_(prog) {}
    void Start(benchmark::State& state) {
        if (!on_ || started_) return;
        started_ = true;
        if (prog_ && state.threads() == 1) {
            state.PauseTiming();
            WaitForQuiet(*prog_);
            state.ResumeTiming();
        }
        if (prog_) {
            before_ = RootCpuSeconds(*prog_);
            switchesBefore_ = RootSwitches(*prog_);
            ownSwitchesBefore_ = OwnSwitches();
        }
        wall_ = std::chrono::steady_clock::now();
    }
    // Around what is not the road's work.
    void Pause(benchmark::State& state) {
        state.PauseTiming();
        paused_ = std::chrono::steady_clock::now();
    }
    void Resume(benchmark::State& state) {
        g_outsideNs.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now() - paused_)
                                  .count(),
                              std::memory_order_relaxed);
        state.ResumeTiming();
    }
    void Report(benchmark::State& state) {
        if (!on_ || !started_) return;
        auto end = std::chrono::steady_clock::now();
        if (prog_) end = std::max(end, WaitForQuiet(*prog_));
        const double outside =
            double(g_outsideNs.exchange(0, std::memory_order_relaxed)) * 1e-9 / state.threads();
        double wall = std::chrono::duration<double>(end - wall_).count() - outside;
        double messages = double(state.iterations()) * double(state.threads());
        if (wall <= 0 || messages <= 0) return;
        state.counters["msgs_per_s"] = messages / wall;
        if (!prog_) return;
        auto after = RootCpuSeconds(*prog_);
        auto spent = [&](const char* name) { return after[name] - before_[name]; };
        state.counters["svc_cpu_ms"] = spent("zimtvgesrv") * 1e3 / messages;
        state.counters["engine_cpu_ms"] = spent("tvgenginehost") * 1e3 / messages;
        // Context switches per message: the store host (this process), the service, the
        // engine hosts.
        auto switches = RootSwitches(*prog_);
        auto switched = [&](const char* name) {
            return (switches[name] - switchesBefore_[name]) / messages;
        };
        state.counters["host_cs"] = (OwnSwitches() - ownSwitchesBefore_) / messages;
        state.counters["svc_cs"] = switched("zimtvgesrv");
        state.counters["engine_cs"] = switched("tvgenginehost");
    }

private:
    bool on_;
    const std::string* prog_;
    bool started_ = false;
    std::map<std::string, double> before_, switchesBefore_;
    double ownSwitchesBefore_ = 0;
    std::chrono::steady_clock::time_point wall_, paused_;
    static inline std::atomic<long long> g_outsideNs{0};
};

// TVG_BENCH_CHAIN=1: the one-thread road's chain of threads on the scan CPU.
bool ChainOnScanCpu() {
    static const bool on = [] {
        const char* v = std::getenv("TVG_BENCH_CHAIN");
        return v && *v && std::strcmp(v, "0") != 0;
    }();
    return on;
}

// range(0): attachment size.
void BM_StoreRoad(benchmark::State& state) {
    World& w = Setup();
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // One message at a time: the engine hosts scan on the CPU the bare scan runs on;
    // the rest of the road runs where the scheduler puts it.
    std::optional<bench::ScanningThreadsOnScanCpu> oneCpu;
    if (state.threads() == 1) oneCpu.emplace(RootProcesses(w.prog, "tvgenginehost"));
    // On request the threads a message passes through one after another (this one,
    // the store host's, and the scanner manager's workers) join the scan on its CPU:
    // each hand-off then wakes a thread on a running CPU instead of an idle one,
    // which this kind of virtual machine wakes through its hypervisor.
    std::optional<bench::ThisThreadOnScanCpu> chain;
    std::optional<bench::NamedThreadsOnScanCpu> workers;
    if (state.threads() == 1 && ChainOnScanCpu()) {
        chain.emplace();
        workers.emplace("ScanWorker");
    }
    FreshMessage message(std::size_t(state.range(0)), 100 + unsigned(state.thread_index()));
    RunMeter meter(state, &w.prog);
    for (auto _ : state) {
        meter.Start(state);
        meter.Pause(state);
        message.Refresh();
        std::string path = Deliver(w, message.text());
        meter.Resume(state);
        storehost::Outcome o = w.host->ProcessMessage(0, path);
        meter.Pause(state);
        ::unlink(path.c_str());
        meter.Resume(state);
        if (o != storehost::Outcome::Untouched) {
            state.SkipWithError(storehost::OutcomeName(o));
            break;
        }
    }
    meter.Report(state);
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_BareLibclamav(benchmark::State& state) {
    World& w = Setup();
    std::optional<bench::ThisThreadOnScanCpu> oneCpu;
    if (state.threads() == 1) oneCpu.emplace();
    FreshMessage message(std::size_t(state.range(0)), 100 + unsigned(state.thread_index()));
    RunMeter meter(state, nullptr);
    for (auto _ : state) {
        meter.Start(state);
        meter.Pause(state);
        message.Refresh();
        meter.Resume(state);
        if (!ScanBare(w.engine, message.attachment())) {
            state.SkipWithError("scan failed");
            break;
        }
    }
    meter.Report(state);
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

struct Figures {
    double wallMs = 0, cpuMs = 0, svcMs = 0, engineMs = 0, perSecond = 0;
    double hostSwitches = 0, svcSwitches = 0, engineSwitches = 0;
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
            if (r.run_name.function_name.find("/pair") != std::string::npos)
                key = r.run_name.function_name + "/" + r.run_name.args;
            if (!median && g_figures.count(key)) continue;
            Figures f;
            double toMs = 1e3 / benchmark::GetTimeUnitMultiplier(r.time_unit);
            f.wallMs = r.GetAdjustedRealTime() * toMs;
            f.cpuMs = r.GetAdjustedCPUTime() * toMs;
            auto counter = [&](const char* name) {
                auto it = r.counters.find(name);
                return it == r.counters.end() ? 0.0 : it->second.value;
            };
            f.svcMs = counter("svc_cpu_ms");
            f.engineMs = counter("engine_cpu_ms");
            f.perSecond = counter("msgs_per_s");
            f.hostSwitches = counter("host_cs");
            f.svcSwitches = counter("svc_cs");
            f.engineSwitches = counter("engine_cs");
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
        "\nfresh messages: the store road (store host, plug-in, service, engine hosts) "
        "against bare libclamav on the attachment (one thread: the bare scan and the "
        "engine hosts on CPU %d%s)\n",
        bench::ScanCpu(),
        ChainOnScanCpu() ? ", and with them the threads the message passes through" : "");
    // Road threads against bare threads: alike, then the store host's default against
    // as many bare threads as the default configuration has engines.
    const int byDefault = int(storehost::DefaultThreads());
    std::vector<std::pair<int, int>> rows = {{1, 1}, {4, 4}};
    if (byDefault != 4) rows.push_back({byDefault, 4});
    for (auto [threads, bareThreads] : rows) {
        for (const char* size : {"10240", "1048576"}) {
            std::string t = std::to_string(threads), bt = std::to_string(bareThreads);
            const Figures* bare = find(std::string("BM_BareLibclamav/") + size + "/" + bt);
            const Figures* road = find(std::string("BM_StoreRoad/") + size + "/" + t);
            if (!bare || !road || bare->wallMs <= 0) continue;
            double roadCpu = road->cpuMs + road->svcMs + road->engineMs;
            std::printf(
                "  %2d thread(s)%s, %7s byte attachment: road %7.1f msg/s, bare (%d) %7.1f "
                "msg/s, overhead %+6.1f%%; CPU per message: road %7.3f ms (host %.3f, "
                "service %.3f, engines %.3f), bare %7.3f ms, overhead %+6.1f%%\n",
                threads, threads == byDefault ? " (default)" : "", size, road->perSecond,
                bareThreads, bare->perSecond, 100.0 * (bare->perSecond / road->perSecond - 1),
                roadCpu, road->cpuMs, road->svcMs, road->engineMs, bare->cpuMs,
                bare->cpuMs > 0 ? 100.0 * (roadCpu / bare->cpuMs - 1) : 0.0);
            std::printf(
                "      ratio to bare %.3f; context switches per message: host %.1f, service "
                "%.1f, engines %.1f\n",
                bare->perSecond > 0 ? road->perSecond / bare->perSecond : 0.0, road->hostSwitches,
                road->svcSwitches, road->engineSwitches);
        }
    }
    std::vector<double> overheads;
    for (int pair = 0;; ++pair) {
        const std::string args = "1048576/" + std::to_string(pair);
        const Figures* bare = find("BM_BareLibclamav/pair/" + args);
        const Figures* road = find("BM_StoreRoad/pair/" + args);
        if (!bare || !road) break;
        if (bare->perSecond <= 0 || road->perSecond <= 0) continue;
        const double overhead = 100.0 * (bare->perSecond / road->perSecond - 1);
        if (overheads.empty())
            std::printf("  pairs, 1 MiB, %d store threads against 4 bare threads:\n",
                        int(storehost::DefaultThreads()));
        std::printf("    pair %2d: road %7.1f msg/s, bare %7.1f msg/s, overhead %+6.1f%%\n", pair,
                    road->perSecond, bare->perSecond, overhead);
        overheads.push_back(overhead);
    }
    if (!overheads.empty()) {
        std::vector<double> sorted = overheads;
        std::sort(sorted.begin(), sorted.end());
        const std::size_t n = sorted.size();
        const double median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
        std::printf("    median of %zu pairs %+6.1f%% (from %+.1f%% to %+.1f%%)\n", n, median,
                    sorted.front(), sorted.back());
    }
    double load[3] = {};
    if (getloadavg(load, 3) == 3)
        std::printf("  load average at the end: %.2f %.2f %.2f on %ld cores\n", load[0], load[1],
                    load[2], sysconf(_SC_NPROCESSORS_ONLN));
}

}  // namespace

// Per-thread timing of a multi-threaded run is per message of that thread; the
// summary compares messages per wall second of all threads.
void Timing(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MeasureProcessCPUTime()
        ->MinTime(kRunTime)
        ->MinWarmUpTime(kWarmUp);
}

BENCHMARK(BM_BareLibclamav)->Arg(10 << 10)->Apply(Timing);
BENCHMARK(BM_StoreRoad)->Arg(10 << 10)->Apply(Timing);
BENCHMARK(BM_BareLibclamav)->Arg(1 << 20)->Apply(Timing);
BENCHMARK(BM_StoreRoad)->Arg(1 << 20)->Apply(Timing);
// Four store threads on the default configuration's four engines.
BENCHMARK(BM_BareLibclamav)->Arg(10 << 10)->Arg(1 << 20)->Threads(4)->Apply(Timing);
BENCHMARK(BM_StoreRoad)->Arg(10 << 10)->Arg(1 << 20)->Threads(4)->Apply(Timing);

// The store host's default thread count, on the same four engines:
// the road as installed, against bare libclamav scanning with as many threads as the
// road has engines. Left out where the default is four.
const bool g_defaultRegistered = [] {
    if (storehost::DefaultThreads() == 4) return false;
    BENCHMARK(BM_StoreRoad)
        ->Arg(10 << 10)
        ->Arg(1 << 20)
        ->Threads(int(storehost::DefaultThreads()))
        ->Apply(Timing);
    return true;
}();

// Run in the order registered: the second argument is the pair's number, which the
// benchmark bodies do not read.
void RegisterPairs(int pairs) {
    auto road = [](int pair) {
        benchmark::RegisterBenchmark("BM_StoreRoad/pair", BM_StoreRoad)
            ->Args({1 << 20, pair})
            ->Threads(int(storehost::DefaultThreads()))
            ->Apply(Timing);
    };
    auto bare = [](int pair) {
        benchmark::RegisterBenchmark("BM_BareLibclamav/pair", BM_BareLibclamav)
            ->Args({1 << 20, pair})
            ->Threads(4)
            ->Apply(Timing);
    };
    for (int pair = 0; pair < pairs; ++pair) {
        if (pair % 2) {
            road(pair);
            bare(pair);
        } else {
            bare(pair);
            road(pair);
        }
    }
}

int main(int argc, char** argv) {
    std::vector<char*> args;
    bool repetitionsGiven = false;
    int pairs = 0;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::strncmp(argv[i], "--pairs=", 8) == 0) {
            pairs = std::atoi(argv[i] + 8);
            if (pairs < 1 || pairs > 100) {
                std::fprintf(stderr, "--pairs takes 1 to 100\n");
                return 1;
            }
            continue;
        }
        if (std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0) repetitionsGiven = true;
        args.push_back(argv[i]);
    }
    static char repetitions[] = "--benchmark_repetitions=3";
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    static char aggregates[] = "--benchmark_report_aggregates_only=true";
    static char onlyPairs[] = "--benchmark_filter=/pair/";
    if (pairs > 0) {
        RegisterPairs(pairs);
        args.insert(args.begin() + 1, onlyPairs);
    } else {
        if (!repetitionsGiven) args.insert(args.begin() + 1, {repetitions, aggregates});
        args.insert(args.begin() + 1, interleave);
    }
    argc = int(args.size());
    args.push_back(nullptr);
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintSummary();
    benchmark::Shutdown();
    if (g_world) {
        g_world->host.reset();
        g_world->plugin.Unload();
        Run(g_world->prog + "/tvgsc", {"stop", "QTVG4E"});
    }
    return 0;
}

// Object store throughput between two processes: this process creates objects, writes
// them and hands their ids to a second process (this program run again), which opens,
// reads and deletes each one. Up to eight objects are in flight, so writer and reader
// work at once, as the mail plug-ins and the scanner do.
//
// Beside it, plain memcpy of the same sizes in one process: the physical limit. The
// ratio of the two is printed at the end.
//
// Sizes: 64 KiB and the fullest chunk (1 MiB less the used-length word) in shared
// memory; 1 MiB and 10 MiB, which are past the memory threshold, in files.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/filemap.h"
#include "platform/guid.h"
#include "platform/handle.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "streamstore/blobstore.h"
#include "tests/fakeservice.h"

namespace {

constexpr std::uint32_t kSlots = 8;
constexpr const char16_t* kControlName = u"tvg-bench-blobstore-control";
constexpr const char* kChildVar = "TVG_BENCH_BLOBSTORE_CHILD";
constexpr DWORD kFullChunk = blobstore::kChunkCapacity;

// The hand-off ring, in a small shared section.
struct Control {
    std::uint32_t ready;    // the reader is attached
    std::uint32_t written;  // objects handed over
    std::uint32_t read;     // objects read and deleted
    std::uint32_t stop;
    std::uint32_t size;
    std::uint32_t failures;
    GUID ids[kSlots];
};

std::uint32_t Load(std::uint32_t& v) {
    return std::atomic_ref<std::uint32_t>(v).load(std::memory_order_acquire);
}
void Store(std::uint32_t& v, std::uint32_t x) {
    std::atomic_ref<std::uint32_t>(v).store(x, std::memory_order_release);
}

struct Mapped {
    HANDLE mapping = nullptr;
    Control* control = nullptr;
    ~Mapped() {
        if (control) UnmapViewOfFile(control);
        if (mapping) CloseHandle(mapping);
    }
};

bool MapControl(Mapped* m, bool create) {
    m->mapping = create ? CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                             sizeof(Control), kControlName)
                        : OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, kControlName);
    if (!m->mapping) return false;
    m->control = static_cast<Control*>(MapViewOfFile(m->mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    return m->control != nullptr;
}

// The store reads its settings through the service's configuration: a stand-in
// service answers in each of the two processes.
platform::ComPtr<IBlobStore> NewStore() {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    static const HRESULT service = scantest::RegisterWatchdog();
    if (FAILED(service)) return {};
    blobstore::CBlobStore* p = nullptr;
    if (FAILED((platform::ComObject<blobstore::CBlobStore, IBlobStore>::CreateObject(&p))))
        return {};
    return platform::ComPtr<IBlobStore>(p, false);
}

// The reader process: opens, reads and deletes every object handed over.
int RunReader() {
    Mapped m;
    platform::ComPtr<IBlobStore> store = NewStore();
    if (!MapControl(&m, false) || !store) return 2;
    Control* c = m.control;
    std::vector<BYTE> buffer(Load(c->size));
    Store(c->ready, 1);
    std::uint32_t next = 0;
    for (;;) {
        while (Load(c->written) == next) {
            if (Load(c->stop)) return 0;
            SwitchToThread();
        }
        GUID id = c->ids[next % kSlots];
        platform::ComPtr<IBlobStream> blob;
        bool ok = SUCCEEDED(store->OpenObject(id, blob.put()));
        platform::ComPtr<IStream> s;
        ULONG n = 0;
        ok = ok && SUCCEEDED(blob.As(&s)) &&
             SUCCEEDED(s->Read(buffer.data(), ULONG(buffer.size()), &n)) && n == buffer.size();
        blob.reset();
        s.reset();
        ok = SUCCEEDED(store->DeleteObject(id)) && ok;
        if (!ok) Store(c->failures, Load(c->failures) + 1);
        Store(c->read, ++next);
    }
}

std::map<std::string, double> g_rates;  // bytes per second, "memcpy/<size>" and so on

void Record(benchmark::State& state, std::size_t size) {
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(size));
}

void BM_Memcpy(benchmark::State& state) {
    std::size_t size = std::size_t(state.range(0));
    std::vector<BYTE> src(size, 0x5A), dst(size);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), size);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    Record(state, size);
}

void BM_BlobStoreTwoProcesses(benchmark::State& state) {
    std::size_t size = std::size_t(state.range(0));
    DWORD flags = size <= kFullChunk ? BLOB_STORAGE_MEMORY : 0;  // 0: the store chooses
    Mapped m;
    platform::ComPtr<IBlobStore> store = NewStore();
    if (!store || !MapControl(&m, true)) {
        state.SkipWithError("no store");
        return;
    }
    Control* c = m.control;
    std::memset(static_cast<void*>(c), 0, sizeof(Control));
    Store(c->size, std::uint32_t(size));
    platform::SpawnOptions opt;
    opt.environment = {{kChildVar, "1"}};
    DWORD pid = 0;
    HANDLE child = platform::SpawnProcess(platform::ModuleHostPath(nullptr), {}, &pid, opt);
    if (!child) {
        state.SkipWithError("no reader process");
        return;
    }
    while (!Load(c->ready)) {
        if (WaitForSingleObject(child, 0) == WAIT_OBJECT_0) {
            state.SkipWithError("reader ended early");
            CloseHandle(child);
            return;
        }
        SwitchToThread();
    }

    std::vector<BYTE> body(size, 0xA5);
    std::uint32_t written = 0;
    for (auto _ : state) {
        while (written - Load(c->read) >= kSlots) SwitchToThread();
        platform::ComPtr<IBlobStream> blob;
        if (FAILED(store->CreateObject(flags, DWORD(size), blob.put()))) {
            state.SkipWithError("create failed");
            break;
        }
        platform::ComPtr<IStream> s;
        ULONG n = 0;
        blob.As(&s);
        s->Write(body.data(), ULONG(size), &n);
        blob->GetId(&c->ids[written % kSlots]);
        Store(c->written, ++written);
    }
    while (Load(c->read) != written) SwitchToThread();  // the reads belong to the time
    Store(c->stop, 1);
    WaitForSingleObject(child, 60000);
    CloseHandle(child);
    if (Load(c->failures)) state.SkipWithError("the reader saw a wrong object");
    Record(state, size);
}

BENCHMARK(BM_Memcpy)->Arg(64 << 10)->Arg(kFullChunk)->Arg(1 << 20)->Arg(10 << 20);
BENCHMARK(BM_BlobStoreTwoProcesses)
    ->Arg(64 << 10)
    ->Arg(kFullChunk)
    ->Arg(1 << 20)
    ->Arg(10 << 20)
    ->UseRealTime();

// Keeps the console output and remembers each run's rate for the ratios.
class RateReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            auto it = r.counters.find("bytes_per_second");
            if (it == r.counters.end() || r.error_occurred) continue;
            std::string name =
                r.run_name.function_name.substr(3) == "Memcpy" ? "memcpy" : "blobstore";
            g_rates[name + "/" + r.run_name.args] = it->second.value;
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv(kChildVar)) return RunReader();
    // A private machine root, so the section and its names are this run's own.
    char root[] = "/tmp/tvgbench.XXXXXX";
    if (!mkdtemp(root)) return 2;
    setenv("TVG_ROOT", root, 1);
    benchmark::Initialize(&argc, argv);
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nwrite-then-read between two processes, against memcpy in one:\n");
    for (const auto& [name, rate] : g_rates) {
        if (name.rfind("blobstore/", 0) != 0) continue;
        std::string args = name.substr(10);
        auto base = g_rates.find("memcpy/" + args);
        if (base == g_rates.end() || base->second <= 0 || rate <= 0) continue;
        std::printf("  %10s bytes: %8.1f MB/s vs %8.1f MB/s  ratio %.2f\n", args.c_str(),
                    rate / 1e6, base->second / 1e6, rate / base->second);
    }
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return 0;
}

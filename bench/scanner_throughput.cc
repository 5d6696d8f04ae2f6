// Scans per second and MB/s through IScannerMgr::Scan (object store, worker, engine
// host, ZimssAdapter over libclamav) for 10 KiB, 1 MiB and 10 MiB objects, beside the
// bare libclamav scan of the same bytes in this process with the same signatures
// and options: the difference is the manager's overhead.
//
// The benchmark makes its own machine root below the temp folder (left behind for
// inspection); the service side is the tests' stand-in. Build the libraries it
// loads first: Scanner EngineHost ZimssAdapter BlobStore zimss_mkbases.
#include <benchmark/benchmark.h>
#include <clamav.h>

#include <cstdlib>
#include <filesystem>
#include <random>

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

std::string BinDir() {
    return fs::path(platform::ModuleHostPath(platform::ThisModule())).parent_path().string();
}

void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "scanner benchmark set-up failed: %s\n", what);
        std::abort();
    }
}

void Register(const std::string& hostPath) {
    HMODULE m = LoadLibraryW(platform::FromHostPath(hostPath).c_str());
    Check(m != nullptr, hostPath.c_str());
    auto reg = reinterpret_cast<PFN_DllRegisterServer>(GetProcAddress(m, "DllRegisterServer"));
    Check(reg && reg() == S_OK, "registration");
}

GUID PutObject(IBlobStore* store, const std::string& bytes) {
    ComPtr<IBlobStream> blob;
    Check(SUCCEEDED(store->CreateObject(0, DWORD(bytes.size()), blob.put())), "object");
    ComPtr<IStream> s;
    blob.As(&s);
    ULONG wrote = 0;
    Check(SUCCEEDED(s->Write(bytes.data(), ULONG(bytes.size()), &wrote)) && wrote == bytes.size(),
          "object write");
    GUID id{};
    blob->GetId(&id);
    return id;
}

struct World {
    ComPtr<IBlobStore> store;
    ComPtr<scanner::CScannerMgr> mgr;
    cl_engine* engine = nullptr;
    std::string basesHost;
};

World& Setup() {
    static World* w = [] {
        auto* world = new World;
        char tmpl[] = "/tmp/tvg-scanbench-XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        setenv("TVG_ROOT", tmpl, 1);
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        const std::string bin = BinDir();
        fs::path lib = platform::ToHostPath(u"C:\\Program Files\\TVG");
        fs::create_directories(lib);
        fs::copy_file(bin + "/libBlobStore.so", lib / "libBlobStore.so");
        Register((lib / "libBlobStore.so").string());
        Register(bin + "/libEngineHost.so");
        {
            // The engine host loads only the engines the installation registered.
            HKEY key = nullptr;
            Check(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\TVG4Exchange\\EngineHost\\Engines",
                                  0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                  nullptr) == ERROR_SUCCESS &&
                      RegSetValueExW(key, u"libZimssAdapter.so", 0, REG_SZ,
                                     reinterpret_cast<const BYTE*>(u"ZimssAdapter"), 26) ==
                          ERROR_SUCCESS,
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
            scantest::S().engines = {{kStoreClientName, 1, 0, u"ZimssAdapter.dll"}};
        }
        Check(SUCCEEDED(CoCreateInstance(CLSID_BlobStore, nullptr, CLSCTX_INPROC_SERVER,
                                         IID_IBlobStore, world->store.put_void())),
              "object store");
        scanner::CScannerMgr::CreateObject(world->mgr.put());
        BSTR name = SysAllocString(kStoreClientName);
        if (FAILED(world->mgr->Init(name))) std::abort();
        SysFreeString(name);

        // The same engine as the adapter builds, for the bare figures.
        cl_init(CL_INIT_DEFAULT);
        world->engine = cl_engine_new();
        cl_engine_set_num(world->engine, CL_ENGINE_MAX_FILESIZE, 100ll << 20);
        cl_engine_set_num(world->engine, CL_ENGINE_MAX_SCANSIZE, 400ll << 20);
        cl_engine_set_num(world->engine, CL_ENGINE_MAX_RECURSION, 17);
        cl_engine_set_num(world->engine, CL_ENGINE_MAX_FILES, 10000);
        cl_engine_set_num(world->engine, CL_ENGINE_MAX_SCANTIME, 120000);
        unsigned sigs = 0;
        if (cl_load(world->basesHost.c_str(), world->engine, &sigs, CL_DB_STDOPT) != CL_SUCCESS ||
            cl_engine_compile(world->engine) != CL_SUCCESS)
            std::abort();
        return world;
    }();
    return *w;
}

std::string RandomBytes(std::size_t n) {
    std::string s(n, '\0');
    std::mt19937 rng(12345);
    for (auto& c : s) c = char(rng());
    return s;
}

// range(1): the time limit given to Scan (0 for none).
void BM_ScanThroughManager(benchmark::State& state) {
    World& w = Setup();
    DWORD timeLimit = state.range(1) ? DWORD(state.range(1)) : INFINITE;
    std::string bytes = RandomBytes(std::size_t(state.range(0)));
    GUID id = PutObject(w.store.get(), bytes);
    for (auto _ : state) {
        ScanResultT r{};
        HRESULT hr = w.mgr->Scan(id, 0x1, timeLimit, &r);
        if (FAILED(hr) || r.dwStatus != sresultAvClean) {
            state.SkipWithError("scan failed");
            break;
        }
        SysFreeString(r.bsObjectName);
    }
    w.store->DeleteObject(id);
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_BareLibclamav(benchmark::State& state) {
    World& w = Setup();
    std::string bytes = RandomBytes(std::size_t(state.range(0)));
    cl_scan_options o{};
    o.general = CL_SCAN_GENERAL_HEURISTICS;
    o.parse = ~0u;
    o.heuristic = CL_SCAN_HEURISTIC_ENCRYPTED_ARCHIVE | CL_SCAN_HEURISTIC_EXCEEDS_MAX |
                  CL_SCAN_HEURISTIC_ENCRYPTED_DOC;
    for (auto _ : state) {
        cl_fmap_t* map = cl_fmap_open_memory(bytes.data(), bytes.size());
        const char* name = nullptr;
        unsigned long scanned = 0;
        cl_error_t rc = cl_scanmap_callback(map, nullptr, &name, &scanned, w.engine, &o, nullptr);
        cl_fmap_close(map);
        if (rc != CL_CLEAN) {
            state.SkipWithError("scan failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    state.SetItemsProcessed(int64_t(state.iterations()));
}

}  // namespace

BENCHMARK(BM_ScanThroughManager)
    ->ArgsProduct({{10 << 10, 1 << 20, 10 << 20}, {0, 600000}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_BareLibclamav)->Arg(10 << 10)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

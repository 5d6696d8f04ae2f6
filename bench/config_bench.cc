// Configuration manager benchmarks: a cached section request with a field read (no
// file I/O, no parsing of the file), commits from 1, 4 and 16 threads into different
// sections (written behind, never on the caller's thread), and loading a file of 50
// sections (time, and the peak of memory held by the manager's allocations).
#include <benchmark/benchmark.h>
#include <libxml/xmlmemory.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>

#include "config/cfgmgr.h"
#include "configuration/config2/cfgcom.h"
#include "configuration/config2/cfgfilestore.h"
#include "configuration/config2/cfgmgr2.h"
#include "configuration/config2/cfgxml.h"
#include "platform/com.h"
#include "platform/comobj.h"
#include "platform/root.h"
#include "platform/text.h"

// ---- Allocation accounting (C++ and libxml2), for the peak of the load -----------
namespace {
// Bytes currently held and their high-water mark. Both count the sizes callers asked for, without
// the headers. They are constant-initialized, so allocations made by other statics' constructors
// can already be counted.
std::atomic<long long> g_live{0}, g_peak{0};
void Track(long long d) {
    long long now = g_live.fetch_add(d) + d;
    long long p = g_peak.load();
    // A failed exchange reloads p, so the loop ends once this thread has stored its value or
    // another has recorded one at least as high. With 100 live, a peak of 120 and d = 50, now is
    // 150 and the peak becomes 150.
    while (now > p && !g_peak.compare_exchange_weak(p, now)) {
    }
}
// Room in front of each block for its size. Sixteen bytes rather than sizeof(size_t), so that the
// pointer handed out keeps a 16-byte alignment from malloc.
constexpr size_t kHdr = 16;
void* TrackedMalloc(size_t n) {
    auto* p = static_cast<unsigned char*>(std::malloc(n + kHdr));
    if (!p) return nullptr;
    std::memcpy(p, &n, sizeof n);
    Track(static_cast<long long>(n));
    return p + kHdr;
}
void TrackedFree(void* q) {
    if (!q) return;
    auto* p = static_cast<unsigned char*>(q) - kHdr;
    size_t n;
    std::memcpy(&n, p, sizeof n);
    Track(-static_cast<long long>(n));
    std::free(p);
}
void* TrackedRealloc(void* q, size_t n) {
    if (!q) return TrackedMalloc(n);
    auto* p = static_cast<unsigned char*>(q) - kHdr;
    size_t old;
    std::memcpy(&old, p, sizeof old);
    // realloc moves the header along with the data, so only the stored size needs updating. On
    // failure the old block stays valid and its count is left as it was. Growing from 100 to 150
    // bytes adds 50.
    auto* r = static_cast<unsigned char*>(std::realloc(p, n + kHdr));
    if (!r) return nullptr;
    std::memcpy(r, &n, sizeof n);
    Track(static_cast<long long>(n) - static_cast<long long>(old));
    return r + kHdr;
}
// The copy has to come from TrackedMalloc, because libxml2 releases it through TrackedFree, which
// steps back over a header.
char* TrackedStrdup(const char* s) {
    size_t n = std::strlen(s) + 1;
    auto* p = static_cast<char*>(TrackedMalloc(n));
    if (p) std::memcpy(p, s, n);
    return p;
}
// Runs during static initialization, ahead of main. libxml2 must not have allocated before this:
// TrackedFree would look for a header that such a block does not have.
const bool g_xmlTracked = [] {
    xmlMemSetup(TrackedFree, TrackedMalloc, TrackedRealloc, TrackedStrdup);
    return true;
}();
}  // namespace
// Array new and the nothrow forms reach this by default, so they are counted too. A request for
// zero bytes still allocates the header and so returns a distinct pointer.
void* operator new(size_t n) {
    if (void* p = TrackedMalloc(n)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    TrackedFree(p);
}
// The size passed in is ignored, since the header already holds it.
void operator delete(void* p, size_t) noexcept {
    TrackedFree(p);
}

namespace {

constexpr IID IID_IBenchSection = platform::MakeGuid("3d2c1b0a-9f8e-4d7c-8b6a-5f4e3d2c1b0a");
constexpr CLSID CLSID_BenchSection = platform::MakeGuid("4e3d2c1b-0a9f-4e8d-9c7b-6a5f4e3d2c1b");

struct IBenchSection : IUnknown {
    virtual LONG Field() = 0;
    virtual void SetField(LONG v) = 0;

protected:
    // Protected, so that nobody deletes a section through the interface; its lifetime goes by
    // Release.
    ~IBenchSection() = default;
};
}  // namespace
TVG_DECLARE_IID(IBenchSection, IID_IBenchSection);

namespace {
// A section of twenty numeric fields F0..F19.
class BenchSection : public platform::ComObject<BenchSection, IBenchSection, ICfgSubset> {
public:
    LONG Field() override { return fields[0].load(); }
    void SetField(LONG v) override { fields[0] = v; }
    HRESULT SetFlags(DWORD r, DWORD) override {
        readOnly = r;
        return S_OK;
    }
    HRESULT GetSubsetId(GUID* id) override {
        *id = IID_IBenchSection;
        return S_OK;
    }
    HRESULT GetReadOnly(DWORD* v) override {
        *v = readOnly;
        return S_OK;
    }
    HRESULT GetCreated(DWORD* v) override {
        *v = 0;
        return S_OK;
    }
    // Takes the index from the element's name and the value from its attribute v: F7 with v of 42
    // sets fields[7] to 42. Indexes outside 0 to 19 are skipped, and fields the text does not
    // mention keep their values.
    HRESULT LoadXml(BSTR xml) override {
        auto e = Config::xml::ParseText(platform::BstrView(xml));
        if (!e) return E_FAIL;
        for (auto& c : e->children)
            if (c.name.size() >= 2 && c.name[0] == u'F')
                if (auto* a = c.Attribute(u"v")) {
                    int i = std::atoi(platform::ToUtf8(c.name.substr(1)).c_str());
                    if (i >= 0 && i < 20) fields[i] = std::atoi(platform::ToUtf8(*a).c_str());
                }
        return S_OK;
    }
    HRESULT SaveXml(BSTR* xml) override {
        std::u16string t = u"<subset>";
        for (int i = 0; i < 20; ++i)
            t += u"<F" + platform::ToUtf16(std::to_string(i)) + u" v=\"" +
                 platform::ToUtf16(std::to_string(fields[i].load())) + u"\"/>";
        t += u"</subset>";
        *xml = SysAllocString(t.c_str());
        return S_OK;
    }
    // Atomic, so one thread may read a field while another sets it. SaveXml loads them one at a
    // time, so its text is not a snapshot of a single moment.
    std::atomic<LONG> fields[20] = {};
    DWORD readOnly = 0;
};

struct Env {
    Env() {
        std::string root = std::filesystem::temp_directory_path() /
                           ("tvgbench-config-" + std::to_string(::getpid()));
        // Set before COM is initialized and before any manager opens a file, so that paths resolve
        // below this process's own root.
        setenv("TVG_ROOT", root.c_str(), 1);
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        platform::ClassFactory<BenchSection>* f = nullptr;
        platform::ClassFactory<BenchSection>::CreateObject(&f);
        DWORD cookie = 0;
        CoRegisterClassObject(CLSID_BenchSection, static_cast<IClassFactory*>(f),
                              CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
        // The registration holds its own reference to the factory, so the one from CreateObject
        // can go. The cookie is dropped because the class stays registered until the process ends.
        f->Release();
    }
};
Env& TheEnv() {
    static Env env;
    return env;
}

platform::ComPtr<Config::CfgMgr2> StartManager(const std::u16string& file, int namespaces) {
    TheEnv();
    Config::CfgMgr2* raw = nullptr;
    Config::CfgMgr2::CreateObject(&raw);
    auto mgr = platform::ComPtr<Config::CfgMgr2>::Attach(raw);
    platform::Bstr path(file);
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    // Borrowed from path, which frees it; calling VariantClear on v as well would free the string
    // twice.
    v.bstrVal = path.get();
    mgr->Initialize(&v);
    for (int i = 0; i < namespaces; ++i) {
        platform::ComPtr<ICfgNamespace> ns;
        platform::Bstr name(u"ns" + platform::ToUtf16(std::to_string(i))), base(u"");
        mgr->CreateNamespace(name.get(), base.get(), ns.put());
        ns->BindSubset(&IID_IBenchSection, 1);
    }
    platform::Bstr defName(u"Bench");
    SubsetDefT def{defName.get(), IID_IBenchSection, CLSID_BenchSection};
    mgr->SetSubsetDef(&def);
    return mgr;
}

// Requests the section with TRUE, where the reading benchmarks pass FALSE, changes field 0 and
// commits the same object. A failed request is returned before anything is changed.
HRESULT CommitValue(Config::CfgMgr2* mgr, BSTR ns, LONG value) {
    platform::ComPtr<IUnknown> obj;
    HRESULT hr = mgr->RequestObject(ns, IID_IBenchSection, TRUE, obj.put(), nullptr);
    if (FAILED(hr)) return hr;
    platform::ComPtr<IBenchSection> s;
    obj.As(&s);
    s->SetField(value);
    return mgr->CommitObject(ns, obj.get(), nullptr);
}

void BM_RequestCachedSectionAndReadField(benchmark::State& state) {
    auto mgr = StartManager(u"C:\\bench\\request.conf", 1);
    platform::Bstr ns(u"ns0");
    // Puts the section in place before timing starts, so the loop measures repeated requests,
    // including the interface query and the releases.
    CommitValue(mgr.get(), ns.get(), 42);
    for (auto _ : state) {
        platform::ComPtr<IUnknown> obj;
        mgr->RequestObject(ns.get(), IID_IBenchSection, FALSE, obj.put(), nullptr);
        platform::ComPtr<IBenchSection> s;
        obj.As(&s);
        benchmark::DoNotOptimize(s->Field());
    }
}
BENCHMARK(BM_RequestCachedSectionAndReadField)->Repetitions(5)->ReportAggregatesOnly(true);

// Shared by all threads of one run, as the library calls the benchmark function once on each
// thread.
platform::ComPtr<Config::CfgMgr2> g_commitMgr;
void BM_CommitDifferentSections(benchmark::State& state) {
    if (state.thread_index() == 0) g_commitMgr = StartManager(u"C:\\bench\\commit.conf", 16);
    // Thread 3 commits to ns3, so no two threads share a section. The 16 namespaces made above
    // cover the largest run, threads 0 to 15.
    platform::Bstr ns(u"ns" + platform::ToUtf16(std::to_string(state.thread_index())));
    LONG v = 0;
    // (the manager is made by thread 0 before the timed loop starts)
    for (auto _ : state) CommitValue(g_commitMgr.get(), ns.get(), ++v);
    state.SetItemsProcessed(state.iterations());
    // The library holds the threads at a barrier when the loop ends, so none is still committing
    // when the manager goes.
    if (state.thread_index() == 0) g_commitMgr.reset();
}
BENCHMARK(BM_CommitDifferentSections)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

void BM_Load50Sections(benchmark::State& state) {
    TheEnv();
    {
        auto mgr = StartManager(u"C:\\bench\\load50.conf", 50);
        for (int i = 0; i < 50; ++i) {
            platform::Bstr ns(u"ns" + platform::ToUtf16(std::to_string(i)));
            // Values run from 1 to 50, so each saved section differs from a fresh one, whose
            // fields are 0.
            CommitValue(mgr.get(), ns.get(), i + 1);
        }
    }  // the release writes everything
    long long peak = 0;
    for (auto _ : state) {
        // Restarts the high-water mark at the present level, so earlier iterations do not count.
        // If 5 MB are live here and the peak reaches 7 MB, the load is charged 2 MB.
        g_peak = g_live.load();
        const long long base = g_live.load();
        Config::CfgMgr2* raw = nullptr;
        Config::CfgMgr2::CreateObject(&raw);
        auto mgr = platform::ComPtr<Config::CfgMgr2>::Attach(raw);
        platform::Bstr path(u"C:\\bench\\load50.conf");
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_BSTR;
        v.bstrVal = path.get();
        mgr->Initialize(&v);
        for (int i = 0; i < 50; ++i) {
            platform::Bstr ns(u"ns" + platform::ToUtf16(std::to_string(i)));
            platform::ComPtr<IUnknown> obj;
            // Requesting every section puts the creation of all 50 objects inside the measured
            // time and peak.
            mgr->RequestObject(ns.get(), IID_IBenchSection, FALSE, obj.put(), nullptr);
        }
        peak = std::max(peak, g_peak.load() - base);
        state.PauseTiming();
        // Released here explicitly; left to the end of the scope, the teardown would be timed as
        // part of the load.
        mgr.reset();
        state.ResumeTiming();
    }
    // The highest peak of all iterations, not their average.
    state.counters["peak_bytes"] = static_cast<double>(peak);
}
BENCHMARK(BM_Load50Sections)->Unit(benchmark::kMillisecond);

}  // namespace

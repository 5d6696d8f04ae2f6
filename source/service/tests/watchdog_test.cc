// The component broker in one process: its class object registered as the service
// registers it, a client creating Watchdog, lazy getters that create once and
// retry after a failure, start-up failures that stop the service, the ordered
// shutdown, and the fixed answers of IProdVersion.
#include "service/watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>

#include "config/cfgmgr.h"
#include "platform/com.h"
#include "platform/module.h"
#include "platform/paths.h"
#include "platform/rpc.h"
#include "platform/text.h"
#include "scankeeper/iscankeeper.h"
#include "service/svcevents.h"
#include "service/tests/fakes.h"
#include "streamstore/iblobstore.h"
#include "testing/temp_root.h"
#include "tvgstat/istatmgr.h"
#include "updater/iupdater.h"

namespace {

using namespace svctest;
using platform::ComPtr;

// Shutdown order, as the stop calls arrive.
std::vector<std::string>& Calls() {
    // One list for the whole process, as the doubles are made by class factories and have no way
    // to the fixture. SetUp empties it, so each test sees only its own stops.
    static std::vector<std::string> calls;
    return calls;
}

// Only the stop call is replaced, to note its place in the order; the rest comes from the shared
// fake. The other doubles note their stops the same way.
struct NotifierObj : FakeNotifier {
    HRESULT Term() override {
        Calls().push_back("notifier");
        return S_OK;
    }
};
struct TaskerObj : FakeTasker {
    HRESULT Stop() override {
        Calls().push_back("tasker");
        return S_OK;
    }
};
class KeeperObj : public platform::ComObject<KeeperObj, IScanKeeper> {
public:
    // Refuses a null task manager argument, so a start-up that passes on a component it does not
    // have shows as a failure instead of going unnoticed.
    HRESULT Init(IUnknown* t) override { return t ? S_OK : E_POINTER; }
    HRESULT Term() override {
        Calls().push_back("scankeeper");
        return S_OK;
    }
    HRESULT ReloadScanMgrSettings() override { return S_OK; }
    HRESULT ReloadSpamNetSettings() override { return S_OK; }
    HRESULT StartBackgroundScan() override { return S_OK; }
    HRESULT GetScanCount(DWORD*) override { return E_NOTIMPL; }
};
class UpdaterObj : public platform::ComObject<UpdaterObj, IUpdater> {
public:
    HRESULT Init(IUnknown* c, IUnknown* t, IUnknown* k) override {
        // All three components must already exist when the updater is initialised; one null among
        // them gives E_POINTER.
        return c && t && k ? S_OK : E_POINTER;
    }
    HRESULT Term() override {
        Calls().push_back("updater");
        return S_OK;
    }
    // The only method of this double that answers S_FALSE. The first test expects exactly this
    // value from RunUpdater, which a plain S_OK made up by the facade could not match.
    HRESULT ReloadSettings() override { return S_FALSE; }
    HRESULT UpdateNow(DWORD) override { return S_OK; }
    HRESULT GetCounts(DWORD*, DWORD*) override { return E_NOTIMPL; }
    HRESULT StartBackgroundScan() override { return S_OK; }
};
// Both counters are atomic because getters may run on several threads, and neither is reset
// between tests. The statistics check therefore compares with a value read beforehand, not with a
// fixed number.
std::atomic<int> g_statCreated{0};
std::atomic<int> g_storesMade{0};
class StatObj : public platform::ComObject<StatObj, IStatMgr> {
public:
    StatObj() { g_statCreated++; }
    HRESULT Init(IUnknown* c, IUnknown* t) override { return c && t ? S_OK : E_POINTER; }
    HRESULT Term() override {
        Calls().push_back("stat");
        return S_OK;
    }
    HRESULT CountRows(BSTR, DATE, DATE, DWORD*) override { return E_NOTIMPL; }
    HRESULT GetDatabasePath(BSTR*) override { return E_NOTIMPL; }
    HRESULT DeleteStatistics() override { return S_OK; }
    HRESULT PurgeExpired() override { return S_OK; }
    HRESULT ReloadSettings() override { return S_OK; }
};

// Kept outside the object because the factory makes it and the test never holds a CfgObj pointer
// to read the path from.
std::u16string g_cfgPath;
struct CfgObj : FakeCfgMgr {
    HRESULT Initialize(VARIANT* path) override {
        HRESULT hr = FakeCfgMgr::Initialize(path);
        // The base call fills initializedWith, so the copy has to come after it.
        g_cfgPath = initializedWith;
        return hr;
    }
    HRESULT Shutdown(BOOL wait, BOOL* flushed) override {
        // Noted before the fake does its own shutdown; the first test expects this entry to be the
        // last of all.
        Calls().push_back("config");
        return FakeCfgMgr::Shutdown(wait, flushed);
    }
};

// A service log that records what the Watchdog asks of it.
class RecordingLog : public svc::ServiceLog {
public:
    // Null is refused here and in the three sink calls below, so a component missing at start-up
    // turns into an error.
    HRESULT SetCfgMgr(ICfgMgr* c) override { return c ? S_OK : E_POINTER; }
    HRESULT Start() override { return S_OK; }
    HRESULT Stop() override {
        Calls().push_back("log");
        return S_OK;
    }
    HRESULT Reload() override {
        reloads++;
        return S_OK;
    }
    HRESULT AddStatisticsSink(IUnknown* p) override { return p ? S_OK : E_POINTER; }
    HRESULT AddOutbreakSink(IUnknown* p) override { return p ? S_OK : E_POINTER; }
    HRESULT AddEventBrokerSink(IUnknown* p) override { return p ? S_OK : E_POINTER; }
    // Offers no reporting interface at all; a Watchdog given this log still reports that it
    // started.
    HRESULT QueryReport(REFIID, void**) override { return E_NOINTERFACE; }
    // Static because the log is moved into the factory and the test keeps no pointer to it. It is
    // not reset, and the first test expects exactly one reload.
    static inline std::atomic<int> reloads{0};
};

// Plays the service's part around the Watchdog. A test serves the component doubles, starts the
// service, works through a client or the factory, drops its interface pointers and stops the
// service. The classes must be served before StartService, as start-up creates components from
// them.
class WatchdogTest : public ::testing::Test {
protected:
    void SetUp() override {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        Calls().clear();
        // The real configuration manager, registered in this test's machine root.
        HMODULE config =
            LoadLibraryW(platform::ToUtf16(platform::testing::BinDir() + "/libConfig.so").c_str());
        ASSERT_NE(config, nullptr);
        auto reg =
            reinterpret_cast<PFN_DllRegisterServer>(GetProcAddress(config, "DllRegisterServer"));
        ASSERT_NE(reg, nullptr);
        // Tests that do not serve CfgObj get this registered component when the Watchdog asks for
        // CLSID_CfgMgr2.
        ASSERT_EQ(reg(), S_OK);
        FreeLibrary(config);
        configPath = platform::FromHostPath(platform::testing::TestRoot() + "/zimtvgesrv.conf");
        // Events may arrive on any thread that logs, hence the lock. The lambda holds this, so
        // TearDown removes it before the fixture goes.
        svc::SetEventObserverForTesting([this](DWORD id, const std::vector<std::u16string>& a) {
            std::lock_guard lock(mu);
            events.emplace_back(id, a);
        });
    }
    void TearDown() override {
        svc::SetEventObserverForTesting(nullptr);
        // Revoked while COM is still initialised, so that no double stays registered for the next
        // test.
        for (DWORD c : cookies) CoRevokeClassObject(c);
        CoUninitialize();
    }
    // A factory that makes exactly T (the doubles derive from shared fakes).
    template <class T>
    struct Factory : platform::ComObject<Factory<T>, IClassFactory> {
        HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
            if (outer) return CLASS_E_NOAGGREGATION;
            auto* p = new T();
            // The AddRef and Release pair keeps the object alive during the query and cancels out
            // afterwards, so the caller is left with the reference from QueryInterface. An unknown
            // interface returns that call's error.
            p->AddRef();
            HRESULT hr = p->QueryInterface(riid, ppv);
            p->Release();
            return hr;
        }
        HRESULT LockServer(BOOL) override { return S_OK; }
    };
    // Makes T creatable under clsid within this process. Registering before or after StartService
    // decides whether start-up finds the class or only a later getter call does.
    template <class T>
    void Serve(REFCLSID clsid) {
        Factory<T>* f = nullptr;
        Factory<T>::CreateObject(&f);
        DWORD cookie = 0;
        ASSERT_EQ(CoRegisterClassObject(clsid, static_cast<IClassFactory*>(f), CLSCTX_INPROC_SERVER,
                                        REGCLS_MULTIPLEUSE, &cookie),
                  S_OK);
        // The registration holds its own reference to the factory, so ours is given up here and
        // the revoke in TearDown ends it.
        f->Release();
        cookies.push_back(cookie);
    }
    // Leaves out the report manager and the object store on purpose: the first test counts the
    // resulting failure, and the retry test serves both classes later.
    void ServeAll() {
        Serve<CfgObj>(CLSID_CfgMgr2);
        Serve<TaskerObj>(CLSID_Tasker);
        Serve<NotifierObj>(CLSID_Notifier);
        Serve<KeeperObj>(CLSID_ScanKeeper);
        Serve<UpdaterObj>(CLSID_Updater);
        Serve<StatObj>(CLSID_StatMgr);
    }
    // The service's class object, registered as the service does it.
    void StartService() {
        // Create answers S_OK even when a component could not be started. That outcome is kept in
        // the Watchdog's StartupResult(), which the failure tests read after this call.
        ASSERT_EQ(
            svc::CWatchdogFactory::Create(std::make_unique<RecordingLog>(), configPath, &factory),
            S_OK);
        ASSERT_EQ(CoRegisterClassObject(CLSID_Watchdog, static_cast<IClassFactory*>(factory),
                                        CLSCTX_LOCAL_SERVER | CLSCTX_INPROC_SERVER,
                                        REGCLS_MULTIPLEUSE, &watchdogCookie),
                  S_OK);
    }
    void StopService() {
        // The class object is revoked first so that no new client can reach the factory, then the
        // fixture's reference is released, and the Watchdog goes with it. Clearing both members
        // makes a second call do nothing.
        if (watchdogCookie) CoRevokeClassObject(watchdogCookie);
        watchdogCookie = 0;
        if (factory) factory->Release();
        factory = nullptr;
    }
    ComPtr<IWatchdog> Client() {
        ComPtr<IWatchdog> w;
        // A failed creation is recorded and a null pointer returned, so callers check the result
        // before using it.
        EXPECT_EQ(
            CoCreateInstance(CLSID_Watchdog, nullptr, CLSCTX_ALL, IID_IWatchdog, w.put_void()),
            S_OK);
        return w;
    }
    // Counts the failed steps that reported a given number. The event carries it as decimal text
    // in the second of three arguments, so 104 is looked for as "104"; events with another
    // argument count are passed over.
    int CountFailures(int line) {
        std::lock_guard lock(mu);
        int n = 0;
        for (auto& [id, a] : events)
            if (id == svc::ev::kStepFailed && a.size() == 3 &&
                a[1] == platform::ToUtf16(std::to_string(line)))
                ++n;
        return n;
    }
    // Text for failure messages: one line per event, the id as eight hexadecimal digits and then
    // its arguments.
    std::string Dump() {
        std::lock_guard lock(mu);
        std::string out;
        for (auto& [id, a] : events) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "%08X", unsigned(id));
            out += buf;
            for (auto& x : a) out += " " + platform::ToUtf8(x);
            out += "\n";
        }
        return out;
    }
    int Count(DWORD id) {
        std::lock_guard lock(mu);
        int n = 0;
        // The comparison adds 1 for a match and 0 otherwise.
        for (auto& e : events) n += e.first == id;
        return n;
    }

    std::u16string configPath;
    std::vector<DWORD> cookies;
    // Owns one reference from StartService until StopService; null outside that span.
    svc::CWatchdogFactory* factory = nullptr;
    DWORD watchdogCookie = 0;
    // Guards events, which the observer fills and the counting helpers read.
    std::mutex mu;
    std::vector<std::pair<DWORD, std::vector<std::u16string>>> events;
};

TEST_F(WatchdogTest, ClientsGetOneObjectAndEachComponentOnce) {
    ServeAll();
    StartService();
    EXPECT_EQ(Count(svc::ev::kWatchdogStarted), 1) << Dump();
    // The report manager does not exist yet: reported, not fatal.
    EXPECT_EQ(CountFailures(104), 1);
    auto a = Client(), b = Client();
    ASSERT_TRUE(a && b);
    // Two separate creations must give the same pointer: the factory hands out its one Watchdog
    // and makes no new object per client.
    EXPECT_EQ(a.get(), b.get());

    ComPtr<IUnknown> c1, c2;
    ASSERT_EQ(a->GetConfig(c1.put()), S_OK);
    ASSERT_EQ(b->GetConfig(c2.put()), S_OK);
    EXPECT_EQ(c1.get(), c2.get());
    ComPtr<ICfgMgr> cfg;
    EXPECT_EQ(c1.As(&cfg), S_OK);
    // Opened by its full path, never by a bare name left to the working directory.
    EXPECT_EQ(g_cfgPath, configPath);

    // The statistics component was made once at start-up, whoever asks later.
    int made = g_statCreated.load();
    std::vector<std::jthread> threads;
    // One slot per thread, so the threads write without a lock; the loop variable is captured by
    // value because it changes while they start. The slots are read only after all have been
    // joined.
    std::vector<IUnknown*> got(8, nullptr);
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { a->GetStatMgr(&got[i]); });
    for (auto& t : threads) t.join();
    for (auto* p : got) {
        EXPECT_EQ(p, got[0]);
        // Each getter call gave out a reference of its own, even though all eight pointers are the
        // same.
        if (p) p->Release();
    }
    EXPECT_EQ(g_statCreated.load(), made);

    ComPtr<IUnknown> f1, f2;
    ASSERT_EQ(a->GetNotifierFacade(f1.put()), S_OK);
    ASSERT_EQ(a->GetNotifierFacade(f2.put()), S_OK);
    EXPECT_EQ(f1.get(), f2.get());
    ComPtr<IUnknown> uf;
    ASSERT_EQ(a->GetUpdaterFacade(uf.put()), S_OK);
    ComPtr<IUpdaterFacade> updaterFacade;
    ASSERT_EQ(uf.As(&updaterFacade), S_OK);
    EXPECT_EQ(updaterFacade->RunUpdater(), S_FALSE);  // the updater's own answer

    ComPtr<IUnknown> broker, outbreak, logFacade;
    EXPECT_EQ(a->GetEventBroker(broker.put()), S_OK);
    EXPECT_EQ(a->GetOutbreakPreventer(outbreak.put()), S_OK);
    ComPtr<IOutbreakFacade> of;
    EXPECT_EQ(outbreak.As(&of), S_OK);
    ASSERT_EQ(a->GetLogFacade(logFacade.put()), S_OK);
    ComPtr<ILogFacade> lf;
    ASSERT_EQ(logFacade.As(&lf), S_OK);
    EXPECT_EQ(lf->ReloadSettings(), S_OK);
    EXPECT_EQ(RecordingLog::reloads.load(), 1);

    EXPECT_EQ(a->Reserved(1, 2), E_NOTIMPL);
    EXPECT_EQ(a->NoOp(42), S_OK);
    // All interface pointers are dropped before StopService, since the Watchdog goes with its
    // factory and none of them may outlive it.
    c1.reset();
    c2.reset();
    cfg.reset();
    f1.reset();
    f2.reset();
    uf.reset();
    updaterFacade.reset();
    broker.reset();
    outbreak.reset();
    of.reset();
    logFacade.reset();
    lf.reset();
    a.reset();
    b.reset();
    StopService();
    // Updater first, then the scanner administration, statistics, task manager,
    // notifier and the log object; the configuration manager is stopped last.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"updater", "scankeeper", "stat", "tasker",
                                                 "notifier", "log", "config"}));
}

TEST_F(WatchdogTest, AComponentThatCannotBeCreatedFailsAndALaterCallRetries) {
    ServeAll();
    StartService();
    auto w = Client();
    ASSERT_TRUE(w);
    ComPtr<IUnknown> reports;
    EXPECT_EQ(w->GetReportMgr(reports.put()), REGDB_E_CLASSNOTREG);
    // A failed getter must leave the output empty, which also lets the same pointer be passed to
    // the next call.
    EXPECT_FALSE(reports);
    EXPECT_EQ(w->GetReportFacade(reports.put()), REGDB_E_CLASSNOTREG);
    // The facade's failure is reported by the report manager's getter and its own.
    EXPECT_EQ(CountFailures(863), 1);

    // Backup: the object store cannot be made either; each call tries again.
    ComPtr<IUnknown> backup;
    EXPECT_EQ(w->GetBackup(backup.put()), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(w->GetBackup(backup.put()), REGDB_E_CLASSNOTREG);
    // Two calls, two reports: the failure is not remembered, so the second call really tried
    // again.
    EXPECT_EQ(CountFailures(898), 2);

    // An object store made for a failed backup attempt stays and is reused.
    struct Store : platform::ComObject<Store, IUnknown> {
        // Counts constructions, to tell a reused store from one made anew.
        Store() { g_storesMade++; }
    };
    Serve<Store>(CLSID_BlobStore);
    // The store can be made now, but the backup still fails for want of another class. The first
    // call makes the store and the second finds it, so the count below stays at 1.
    EXPECT_EQ(w->GetBackup(backup.put()), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(w->GetBackup(backup.put()), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(g_storesMade.load(), 1);

    // Once the class exists, the next call creates it.
    class ReportsObj : public platform::ComObject<ReportsObj, IReportMgr> {
    public:
        HRESULT Init(IUnknown* c, IUnknown* t, IUnknown* s) override {
            // All three components must be passed on, even though the manager is created long
            // after start-up.
            return c && t && s ? S_OK : E_POINTER;
        }
        HRESULT Term() override { return S_OK; }
        // This error and the unusual code from StartReport tell the facade's two habits apart:
        // ReloadSettings hides the manager's answer behind S_OK, StartReport hands it on
        // unchanged.
        HRESULT ReloadSettings() override { return E_FAIL; }
        HRESULT StartReport(GUID) override { return 0x80040001; }
        HRESULT EnumReports(DWORD*, ReportStatusEntry**) override { return E_NOTIMPL; }
    };
    // Served while the Watchdog is already running; the same client then succeeds without a
    // restart.
    Serve<ReportsObj>(CLSID_ReportMgr);
    EXPECT_EQ(w->GetReportMgr(reports.put()), S_OK);
    ComPtr<IUnknown> facade;
    ASSERT_EQ(w->GetReportFacade(facade.put()), S_OK);
    ComPtr<IReportFacade> rf;
    ASSERT_EQ(facade.As(&rf), S_OK);
    EXPECT_EQ(rf->ReloadSettings(), S_OK);  // whatever the manager answered
    EXPECT_EQ(rf->StartReport(GUID{}), HRESULT(0x80040001));
    rf.reset();
    facade.reset();
    reports.reset();
    w.reset();
    StopService();
}

TEST_F(WatchdogTest, StartupFailuresStopTheServiceWithTheirResult) {
    // Each case leaves one required class unserved and gives the number its failed step must
    // report.
    struct Case {
        const char* what;
        bool notifier, updater;
        int line;
    } cases[] = {{"no notifier", false, true, 76}, {"no updater", true, false, 98}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Classes from the round before must go first: the updater served in round one would
        // otherwise still be found in round two, and "no updater" would start without error.
        for (DWORD k : cookies) CoRevokeClassObject(k);
        cookies.clear();
        // Start-up events are counted per round, so those of the last round may not add to the
        // expected 1.
        events.clear();
        Serve<CfgObj>(CLSID_CfgMgr2);
        Serve<TaskerObj>(CLSID_Tasker);
        Serve<KeeperObj>(CLSID_ScanKeeper);
        if (c.notifier) Serve<NotifierObj>(CLSID_Notifier);
        if (c.updater) Serve<UpdaterObj>(CLSID_Updater);
        StartService();
        EXPECT_EQ(factory->Watchdog().StartupResult(), REGDB_E_CLASSNOTREG);
        EXPECT_EQ(CountFailures(c.line), 1);
        EXPECT_EQ(Count(svc::ev::kWatchdogStartFailed), 1);
        EXPECT_EQ(Count(svc::ev::kWatchdogStarted), 0);
        ComPtr<IWatchdog> w;
        // The class object is registered even after a failed start-up, but a client gets the
        // start-up's result from it instead of an object.
        EXPECT_EQ(
            CoCreateInstance(CLSID_Watchdog, nullptr, CLSCTX_ALL, IID_IWatchdog, w.put_void()),
            REGDB_E_CLASSNOTREG);
        if (!c.notifier) {
            // The start-up ended before the event broker was made.
            IUnknown* broker = reinterpret_cast<IUnknown*>(this);
            // The pointer starts with a value that is not null and is never used as an object, so
            // the null check after the call proves that the getter cleared it. E_FAIL rather than
            // a class error, since nothing tries to make the broker here.
            EXPECT_EQ(factory->Watchdog().GetEventBroker(&broker), E_FAIL);
            EXPECT_EQ(broker, nullptr);
        }
        StopService();
    }
}

TEST_F(WatchdogTest, ABrokenConfigurationFileFailsStartupAtItsFirstStep) {
    // The real configuration manager this time.
    Serve<TaskerObj>(CLSID_Tasker);
    Serve<NotifierObj>(CLSID_Notifier);
    // Written before StartService, as start-up opens the file. CfgObj is not served in this test,
    // so the registered configuration manager reads it.
    platform::testing::WriteFile("zimtvgesrv.conf", "this is not a configuration file");
    StartService();
    HRESULT hr = factory->Watchdog().StartupResult();
    EXPECT_TRUE(FAILED(hr));
    // One broken file gives two reports, this one from the configuration getter and the next from
    // the start-up step that called it. A direct GetConfig below raises only this count, to 2.
    EXPECT_EQ(CountFailures(618), 1);
    EXPECT_EQ(CountFailures(52), 1);
    // Getters that need the configuration fail with its result, and try again.
    ComPtr<IUnknown> cfg;
    // Called on the factory's own Watchdog, because creating a client would fail with the start-up
    // result.
    EXPECT_EQ(factory->Watchdog().GetConfig(cfg.put()), hr);
    EXPECT_EQ(CountFailures(618), 2);
    StopService();
}

TEST_F(WatchdogTest, ProductVersionAndLevels) {
    ServeAll();
    StartService();
    auto w = Client();
    ComPtr<IProdVersion> v;
    ASSERT_EQ(w.As(&v), S_OK);
    DWORD level = 0;
    EXPECT_EQ(v->GetLevel(&level), S_OK);
    EXPECT_EQ(level, 2u);
    EXPECT_EQ(v->GetCompatLevel(&level), S_OK);
    EXPECT_EQ(level, 1u);
    // These methods refuse a null output with E_INVALIDARG, not with E_POINTER.
    EXPECT_EQ(v->GetLevel(nullptr), E_INVALIDARG);
    EXPECT_EQ(v->GetCompatLevel(nullptr), E_INVALIDARG);
    EXPECT_EQ(v->GetProductVersion(nullptr), E_INVALIDARG);
    BSTR text = nullptr;
    ASSERT_EQ(v->GetProductVersion(&text), S_OK);
    EXPECT_EQ(std::u16string(text), u"5.5.1388.0");
    SysFreeString(text);
    ComPtr<ISupportErrorInfo> sei;
    ASSERT_EQ(w.As(&sei), S_OK);
    EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IID_IWatchdog), S_OK);
    // S_FALSE is the regular answer for an interface without rich error information; of the two
    // asked here, only IWatchdog has it.
    EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IID_IProdVersion), S_FALSE);
    // Any pointer that is not null will do as the outer object, since the factory is expected to
    // refuse aggregation.
    IUnknown* outer = reinterpret_cast<IUnknown*>(w.get());
    void* p = nullptr;
    EXPECT_EQ(factory->CreateInstance(outer, IID_IUnknown, &p), CLASS_E_NOAGGREGATION);
    v.reset();
    sei.reset();
    w.reset();
    StopService();
}

TEST_F(WatchdogTest, ItsInterfacesCrossProcessBoundaries) {
    ServeAll();
    StartService();
    ComPtr<IWatchdog> proxy;
    // The proxy sends its calls through the RPC layer and back into this process, so marshalling
    // is tested without a second program.
    ASSERT_EQ(platform::rpc::MakeLoopbackProxy(static_cast<IWatchdog*>(&factory->Watchdog()),
                                               IID_IWatchdog, proxy.put_void()),
              S_OK);
    EXPECT_EQ(proxy->NoOp(7), S_OK);
    EXPECT_EQ(proxy->Reserved(1, 2), E_NOTIMPL);
    ComPtr<IUnknown> c1, c2, i1, i2;
    ASSERT_EQ(proxy->GetConfig(c1.put()), S_OK);
    ASSERT_EQ(proxy->GetConfig(c2.put()), S_OK);
    // COM promises a stable pointer only for IUnknown of the same object, so the two configuration
    // pointers are compared through that interface.
    ASSERT_EQ(c1->QueryInterface(IID_IUnknown, i1.put_void()), S_OK);
    ASSERT_EQ(c2->QueryInterface(IID_IUnknown, i2.put_void()), S_OK);
    EXPECT_EQ(i1.get(), i2.get());
    ComPtr<IUnknown> reports;
    // A failure has to cross the connection with its own code, not as a general RPC error.
    EXPECT_EQ(proxy->GetReportMgr(reports.put()), REGDB_E_CLASSNOTREG);
    ComPtr<IProdVersion> version;
    ASSERT_EQ(proxy.As(&version), S_OK);
    DWORD level = 0;
    EXPECT_EQ(version->GetCompatLevel(&level), S_OK);
    EXPECT_EQ(level, 1u);
    ComPtr<IUnknown> nf;
    ASSERT_EQ(proxy->GetNotifierFacade(nf.put()), S_OK);
    ComPtr<INotifierFacade> facade;
    ASSERT_EQ(nf.As(&facade), S_OK);
    BSTR to = SysAllocString(u"a,b"), text = SysAllocString(u"t");
    // The strings stay the caller's through the remote call and are freed here afterwards.
    EXPECT_EQ(facade->SendTestNetMessage(to, text), S_OK);
    SysFreeString(to);
    SysFreeString(text);
    // Every proxy is released before the connection is shut down, as none can be used after it.
    facade.reset();
    nf.reset();
    version.reset();
    reports.reset();
    c1.reset();
    c2.reset();
    i1.reset();
    i2.reset();
    proxy.reset();
    // The loopback connection's server side holds the Watchdog until the connection
    // ends: end it before the Watchdog goes with its factory.
    platform::rpc::Shutdown();
    StopService();
}

TEST(ServiceConfigPath, TheConfigurationFileSitsBesideTheProgram) {
    std::u16string path = svc::DefaultConfigPath();
    WCHAR self[1024] = {};
    DWORD n = GetModuleFileNameW(nullptr, self, 1024);
    std::u16string program(self, n);
    // Cuts after the last separator of either kind and keeps it: for C:\a\prog it is at 4, so five
    // characters, C:\a\, remain. Without a separator npos + 1 wraps to 0 and the folder is empty.
    std::u16string folder = program.substr(0, program.find_last_of(u"\\/") + 1);
    EXPECT_EQ(path, folder + u"zimtvgesrv.conf");
}

}  // namespace

// The component broker: lazy getters, start-up and the ordered shutdown.
#include "service/watchdog.h"

#include <atomic>
#include <string>

#include "common/fwexception.h"
#include "config/cfgmgr.h"
#include "platform/comobj.h"
#include "platform/module.h"
#include "platform/resource.h"
#include "platform/text.h"
#include "scankeeper/scankeeper_rpc.h"
#include "service/components.h"
#include "service/eventmgr.h"
#include "service/outbreak.h"
#include "service/svcevents.h"
#include "service/svcrpc.h"
#include "streamstore/iblobstore.h"
#include "supplement/updater/updaterfacade/updaterfacade.h"
#include "tvgstat/istatmgr.h"
#include "updater/iupdater.h"

namespace svc {
namespace {

using platform::ComPtr;

constexpr WCHAR kSourceName[] = u"watchdogimpl";
constexpr WCHAR kConfigFileName[] = u"zimtvgesrv.conf";

// The line a step-failure event names for each step of the getters. The numbers are
// part of what the events mean to their readers, so they never follow this file's
// own lines.
constexpr int kLineGetScanKeeper = 589;
// Creating the configuration manager has three numbered steps because CreateConfig reports each of
// them itself. The getters built on LazyGet have one number each, whichever inner step failed.
constexpr int kLineCreateConfigManager = 606;
constexpr int kLineInitializeConfigManager = 618;
constexpr int kLineQueryConfigManager = 624;
constexpr int kLineGetUpdaterFacade = 722;
constexpr int kLineGetServiceLog = 731;
constexpr int kLineGetLogFacade = 740;
constexpr int kLineGetStatMgr = 783;
constexpr int kLineGetReportMgr = 824;
constexpr int kLineGetReportFacade = 863;
constexpr int kLineGetBackup = 898;
constexpr int kLineGetUpdater = 946;
constexpr int kLineGetTasker = 969;
constexpr int kLineGetNotifierFacade = 1007;
constexpr int kLineGetNotifier = 1031;
constexpr int kLineGetOutbreakPreventer = 1077;
constexpr int kLineGetEventBroker = 1095;
constexpr int kLineGetLevel = 1130;
constexpr int kLineGetCompatLevel = 1149;
constexpr int kLineGetProductVersion = 1170;

// The same for the steps of the start-up, in the order they run.
constexpr int kLineStartGetConfig = 52;
constexpr int kLineStartQueryCfgMgr = 55;
constexpr int kLineStartBindLog = 62;
constexpr int kLineStartLog = 63;
constexpr int kLineStartCreatePreventer = 71;
constexpr int kLineStartQueryPreventerSink = 72;
constexpr int kLineStartGetNotifier = 76;
constexpr int kLineStartInitPreventer = 77;
constexpr int kLineStartAddOutbreakSink = 79;
constexpr int kLineStartCreateBroker = 87;
constexpr int kLineStartQueryBroker = 88;
constexpr int kLineStartBroker = 91;
constexpr int kLineStartAddBrokerSink = 93;
constexpr int kLineStartGetUpdater = 98;
constexpr int kLineStartGetReportMgr = 104;
constexpr int kLineStartGetStatMgr = 111;
constexpr int kLineStartAddStatisticsSink = 114;

// A null pointer means no hook is set. Callers load the pointer into a local first, so the null
// test and the call use the same value even if SetModuleHooks runs in between.
std::atomic<void (*)()> g_lock{nullptr};
std::atomic<void (*)()> g_unlock{nullptr};

// Reports and nothing more; the caller must still return or throw the HRESULT itself.
void Fail(int line, HRESULT hr) {
    ReportStepFailure(kSourceName, line, hr);
}

// Identity pointer of a created object.
template <class I>
ComPtr<IUnknown> Identity(I* p) {
    // COM requires a query for IID_IUnknown to give the same pointer for the same object,
    // whichever interface is asked, so members can be stored this way and queried again later. The
    // query's result is not checked: an empty return leaves the member empty, which LazyGet turns
    // into E_FAIL.
    ComPtr<IUnknown> unk;
    p->QueryInterface(IID_IUnknown, unk.put_void());
    return unk;
}

template <class I>
HRESULT Create(REFCLSID clsid, REFIID iid, I** out) {
    *out = nullptr;
    // CLSCTX_ALL accepts an in-process server as well as one in another process, so callers must
    // not assume that the component shares this address space.
    return CoCreateInstance(clsid, nullptr, CLSCTX_ALL, iid, reinterpret_cast<void**>(out));
}

// Runs one component's stop call during shutdown. A component that was never created is skipped,
// as is one that does not answer for the interface, so a partly finished start-up can be torn down
// by the same code.
template <class I, class Call>
void StopIf(const ComPtr<IUnknown>& member, REFIID iid, Call&& call) {
    if (!member) return;
    ComPtr<I> p;
    if (SUCCEEDED(member->QueryInterface(iid, p.put_void())) && p) call(p.get());
}

}  // namespace

// Install the hooks before the first reference is taken. An AddRef made while they are unset moves
// no count, yet its matching Release would call unlock once they are set.
void SetModuleHooks(ModuleHooks hooks) {
    g_lock = hooks.lock;
    g_unlock = hooks.unlock;
}

std::u16string DefaultConfigPath() {
    WCHAR path[1024] = {};
    // A null module handle asks for the path of the process's executable. GetProductVersion passes
    // a module handle instead, so the two may look at different files.
    DWORD n = GetModuleFileNameW(nullptr, path, 1024);
    std::u16string folder(path, n);
    auto slash = folder.find_last_of(u"\\/");
    // Keeps the trailing separator so that the file name can be appended directly. For
    // "C:\Svc\app.exe" the last slash is at index 6, substr(0, 7) gives "C:\Svc\", and the result
    // is "C:\Svc\zimtvgesrv.conf".
    folder = slash == std::u16string::npos ? std::u16string() : folder.substr(0, slash + 1);
    return folder + kConfigFileName;
}

CWatchdog::CWatchdog(std::unique_ptr<ServiceLog> log, std::u16string configPath)
    : m_log(std::move(log)), m_configPath(std::move(configPath)) {
    // A Windows critical section may be entered again by the thread that owns it. The getters
    // depend on this, since they call one another from inside LazyGet; a non-recursive lock would
    // deadlock there.
    InitializeCriticalSection(&m_cs);
}

CWatchdog::~CWatchdog() {
    // Components are stopped while the lock and all members still exist. Deleting the critical
    // section first would leave a getter called during the shutdown with no valid lock to enter.
    ReleaseComponents();
    DeleteCriticalSection(&m_cs);
}

HRESULT CWatchdog::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // Each of the three bases has its own IUnknown, so one must be chosen as the identity.
    // IUnknown goes through IWatchdog and has to stay that way, or comparing identities would
    // fail.
    if (riid == IID_IUnknown || riid == IID_IWatchdog)
        *ppv = static_cast<IWatchdog*>(this);
    else if (riid == IID_ISupportErrorInfo)
        *ppv = static_cast<ISupportErrorInfo*>(this);
    else if (riid == IID_IProdVersion)
        *ppv = static_cast<IProdVersion*>(this);
    else
        return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

// The object's life belongs to the factory's unique_ptr, so there is no count to keep here. The
// returned 2 is a constant, not a number of references; what moves is the module's lock count,
// through the hook.
ULONG CWatchdog::AddRef() {
    if (auto f = g_lock.load()) f();
    return 2;
}

ULONG CWatchdog::Release() {
    if (auto f = g_unlock.load()) f();
    // Stays above zero because this call never destroys the object, even when the caller gives up
    // its last reference.
    return 1;
}

HRESULT CWatchdog::InterfaceSupportsErrorInfo(REFIID riid) {
    return riid == IID_IWatchdog ? S_OK : S_FALSE;
}

// Shared path of the lazy getters: under the lock, run create() if the member is empty, then take
// a reference to the member for the caller. create() must fill the member itself, and only after
// the component is fully initialised, because a filled member is handed out without further
// checks. On failure the member stays empty, so the next call tries again, and *out is not
// written.
template <class CreateFn>
HRESULT CWatchdog::LazyGet(ComPtr<IUnknown>* member, int line, IUnknown** out, CreateFn&& create) {
    if (!out) return E_POINTER;
    HRESULT hr = S_OK;
    ComPtr<IUnknown> result;
    {
        // Held across the whole of create(), so two threads asking at once cannot build the
        // component twice. The second one waits and then finds the member filled.
        platform::CriticalSectionLock lock(m_cs);
        if (!*member) {
            try {
                hr = create();
            } catch (...) {
                // Getters are called through COM interfaces, which exceptions must not cross, so
                // whatever create() throws becomes an HRESULT here.
                hr = FW::HResultFromCurrentException(E_FAIL);
            }
        }
        if (SUCCEEDED(hr)) {
            result = *member;
            // Covers a create() that reported success but left the member empty, so a caller never
            // gets S_OK with a null pointer.
            if (!result) hr = E_FAIL;
        }
    }
    // Nested getters report as well, so one fault can yield several events, innermost first. If
    // the scan keeper's Init fails during start-up, the lines are 589 from GetScanKeeper, 946 from
    // GetUpdater and 98 from Startup.
    if (FAILED(hr)) {
        Fail(line, hr);
        return hr;
    }
    *out = result.detach();
    // The detach above passes the reference held by result to the caller, who must release it.
    return S_OK;
}

// Called by GetConfig with the lock held. m_config is assigned last, so a manager that was created
// but refused its file is dropped with the local pointers, and the next GetConfig starts afresh.
HRESULT CWatchdog::CreateConfig() {
    ComPtr<ICfgMgrControl> control;
    HRESULT hr = Create(CLSID_CfgMgr2, IID_ICfgMgrControl, control.put());
    if (FAILED(hr)) {
        Fail(kLineCreateConfigManager, hr);
        return hr;
    }
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(m_configPath.c_str());
    // SysAllocString returns null when memory runs out, and that must not reach Initialize as a
    // path. VariantClear then frees the string whether or not Initialize succeeded.
    hr = v.bstrVal ? control->Initialize(&v) : E_OUTOFMEMORY;
    VariantClear(&v);
    if (FAILED(hr)) {
        Fail(kLineInitializeConfigManager, hr);
        return hr;
    }
    ComPtr<ICfgMgr> cfg;
    hr = control->QueryInterface(IID_ICfgMgr, cfg.put_void());
    if (FAILED(hr)) {
        Fail(kLineQueryConfigManager, hr);
        return hr;
    }
    m_config = Identity(cfg.get());
    return S_OK;
}

HRESULT CWatchdog::GetConfig(IUnknown** out) {
    if (!out) return E_POINTER;
    HRESULT hr = S_OK;
    ComPtr<IUnknown> result;
    {
        platform::CriticalSectionLock lock(m_cs);
        if (!m_config) hr = CreateConfig();  // reports its own failing step
        if (SUCCEEDED(hr)) result = m_config;
    }
    if (FAILED(hr)) return hr;
    *out = result.detach();
    return S_OK;
}

HRESULT CWatchdog::GetTasker(IUnknown** out) {
    return LazyGet(&m_tasker, kLineGetTasker, out, [&]() -> HRESULT {
        ComPtr<ITasker> t;
        HRESULT hr = Create(CLSID_Tasker, IID_ITasker, t.put());
        if (FAILED(hr)) return hr;
        // Started before it is stored, so other components are never given a tasker that is not
        // running. If Start fails, the local pointer drops the object and m_tasker stays empty.
        hr = t->Start();
        if (SUCCEEDED(hr)) m_tasker = Identity(t.get());
        return hr;
    });
}

HRESULT CWatchdog::GetNotifier(IUnknown** out) {
    return LazyGet(&m_notifier, kLineGetNotifier, out, [&]() -> HRESULT {
        ComPtr<INotifier> n;
        HRESULT hr = Create(CLSID_Notifier, IID_INotifier, n.put());
        if (FAILED(hr)) return hr;
        ComPtr<IUnknown> cfg;
        // Enters the getter lock a second time on the same thread and creates the configuration
        // manager if nobody has asked for it yet.
        hr = GetConfig(cfg.put());
        if (SUCCEEDED(hr)) hr = n->Init(cfg.get());
        if (SUCCEEDED(hr)) m_notifier = Identity(n.get());
        return hr;
    });
}

// The tasker is fetched first because Init takes it. Such calls form the dependency graph of the
// components; it must stay free of cycles, since the re-entrant lock would let two getters call
// each other without end.
HRESULT CWatchdog::GetScanKeeper(IUnknown** out) {
    return LazyGet(&m_scanKeeper, kLineGetScanKeeper, out, [&]() -> HRESULT {
        ComPtr<IUnknown> tasker;
        HRESULT hr = GetTasker(tasker.put());
        if (FAILED(hr)) return hr;
        ComPtr<IScanKeeper> k;
        hr = Create(CLSID_ScanKeeper, IID_IScanKeeper, k.put());
        if (FAILED(hr)) return hr;
        hr = k->Init(tasker.get());
        if (SUCCEEDED(hr)) m_scanKeeper = Identity(k.get());
        return hr;
    });
}

HRESULT CWatchdog::GetStatMgr(IUnknown** out) {
    return LazyGet(&m_statMgr, kLineGetStatMgr, out, [&]() -> HRESULT {
        ComPtr<IUnknown> cfg, tasker;
        HRESULT hr = GetConfig(cfg.put());
        if (SUCCEEDED(hr)) hr = GetTasker(tasker.put());
        if (FAILED(hr)) return hr;
        ComPtr<IStatMgr> s;
        hr = Create(CLSID_StatMgr, IID_IStatMgr, s.put());
        if (FAILED(hr)) return hr;
        hr = s->Init(cfg.get(), tasker.get());
        if (SUCCEEDED(hr)) m_statMgr = Identity(s.get());
        return hr;
    });
}

HRESULT CWatchdog::GetReportMgr(IUnknown** out) {
    return LazyGet(&m_reportMgr, kLineGetReportMgr, out, [&]() -> HRESULT {
        ComPtr<IUnknown> cfg, tasker, stat;
        HRESULT hr = GetConfig(cfg.put());
        if (SUCCEEDED(hr)) hr = GetTasker(tasker.put());
        // Asking for the report manager therefore also creates the statistics manager, which stays
        // in m_statMgr even if a later step here fails.
        if (SUCCEEDED(hr)) hr = GetStatMgr(stat.put());
        if (FAILED(hr)) return hr;
        ComPtr<IReportMgr> r;
        hr = Create(CLSID_ReportMgr, IID_IReportMgr, r.put());
        if (FAILED(hr)) return hr;
        hr = r->Init(cfg.get(), tasker.get(), stat.get());
        if (SUCCEEDED(hr)) m_reportMgr = Identity(r.get());
        return hr;
    });
}

// Has the widest set of dependencies among the managers: configuration, tasker and scan keeper. As
// Startup calls this getter, those are all running once start-up has succeeded, while backup and
// the facades wait for their first request.
HRESULT CWatchdog::GetUpdater(IUnknown** out) {
    return LazyGet(&m_updater, kLineGetUpdater, out, [&]() -> HRESULT {
        ComPtr<IUnknown> cfg, tasker, keeper;
        HRESULT hr = GetConfig(cfg.put());
        if (SUCCEEDED(hr)) hr = GetTasker(tasker.put());
        if (SUCCEEDED(hr)) hr = GetScanKeeper(keeper.put());
        if (FAILED(hr)) return hr;
        ComPtr<IUpdater> u;
        hr = Create(CLSID_Updater, IID_IUpdater, u.put());
        if (FAILED(hr)) return hr;
        hr = u->Init(cfg.get(), tasker.get(), keeper.get());
        if (SUCCEEDED(hr)) m_updater = Identity(u.get());
        return hr;
    });
}

HRESULT CWatchdog::GetBackup(IUnknown** out) {
    return LazyGet(&m_backup, kLineGetBackup, out, [&]() -> HRESULT {
        HRESULT hr = S_OK;
        // The store has a member of its own and is kept even when the vault fails afterwards, so a
        // retry reuses it instead of creating a second one. It has no getter and is reached
        // through the vault alone.
        if (!m_blobStore) {
            ComPtr<IUnknown> store;
            hr = Create(CLSID_BlobStore, IID_IUnknown, store.put());
            if (FAILED(hr)) return hr;
            m_blobStore = std::move(store);
        }
        ComPtr<IUnknown> cfg;
        hr = GetConfig(cfg.put());
        if (FAILED(hr)) return hr;
        ComPtr<IUnknown> vault;
        hr = Create(CLSID_BackupVault, IID_IUnknown, vault.put());
        if (FAILED(hr)) return hr;
        ComPtr<IVaultInit> init;
        // The vault is created as plain IUnknown and initialised through a separate interface. One
        // that lacks IVaultInit fails here and is not stored.
        hr = vault->QueryInterface(IID_IVaultInit, init.put_void());
        if (SUCCEEDED(hr)) hr = init->Init(cfg.get(), m_blobStore.get());
        if (SUCCEEDED(hr)) m_backup = Identity(vault.get());
        return hr;
    });
}

HRESULT CWatchdog::GetUpdaterFacade(IUnknown** out) {
    return LazyGet(&m_updaterFacade, kLineGetUpdaterFacade, out, [&]() -> HRESULT {
        ComPtr<IUnknown> updater, tasker;
        HRESULT hr = GetUpdater(updater.put());
        if (SUCCEEDED(hr)) hr = GetTasker(tasker.put());
        if (FAILED(hr)) return hr;
        ComPtr<CUpdaterFacade> f;
        // The facades are made by their class's own CreateObject rather than by CLSID, and wrap
        // managers obtained from the other getters. They have no stop call; ReleaseComponents just
        // drops them.
        hr = CUpdaterFacade::CreateObject(f.put());
        if (FAILED(hr)) return hr;
        hr = f->Init(updater.get(), tasker.get());
        if (SUCCEEDED(hr)) m_updaterFacade = Identity(static_cast<IUpdaterFacade*>(f.get()));
        return hr;
    });
}

HRESULT CWatchdog::GetReportFacade(IUnknown** out) {
    return LazyGet(&m_reportFacade, kLineGetReportFacade, out, [&]() -> HRESULT {
        ComPtr<IUnknown> reports, tasker;
        HRESULT hr = GetReportMgr(reports.put());
        if (SUCCEEDED(hr)) hr = GetTasker(tasker.put());
        if (FAILED(hr)) return hr;
        ComPtr<CReportFacade> f;
        hr = CReportFacade::CreateObject(f.put());
        if (FAILED(hr)) return hr;
        hr = f->Init(reports.get(), tasker.get());
        if (SUCCEEDED(hr)) m_reportFacade = Identity(static_cast<IReportFacade*>(f.get()));
        return hr;
    });
}

HRESULT CWatchdog::GetNotifierFacade(IUnknown** out) {
    return LazyGet(&m_notifierFacade, kLineGetNotifierFacade, out, [&]() -> HRESULT {
        ComPtr<IUnknown> notifier;
        HRESULT hr = GetNotifier(notifier.put());
        if (FAILED(hr)) return hr;
        ComPtr<CNotifierFacade> f;
        hr = CNotifierFacade::CreateObject(f.put());
        if (FAILED(hr)) return hr;
        hr = f->Init(notifier.get());
        if (SUCCEEDED(hr)) m_notifierFacade = Identity(static_cast<INotifierFacade*>(f.get()));
        return hr;
    });
}

// Creates nothing and takes no lock, as m_log is set in the constructor and reset in the shutdown.
// The log hands out the pointer through its QueryReport; a Watchdog built without a log answers
// E_NOINTERFACE.
HRESULT CWatchdog::GetServiceLog(IUnknown** out) {
    if (!out) return E_POINTER;
    HRESULT hr =
        m_log ? m_log->QueryReport(IID_IUnknown, reinterpret_cast<void**>(out)) : E_NOINTERFACE;
    if (FAILED(hr)) Fail(kLineGetServiceLog, hr);
    return hr;
}

HRESULT CWatchdog::GetLogFacade(IUnknown** out) {
    if (!out) return E_POINTER;
    // The facade is a member object, so this works even before Startup has bound it to the log.
    HRESULT hr = m_logFacade.QueryInterface(IID_IUnknown, reinterpret_cast<void**>(out));
    if (FAILED(hr)) Fail(kLineGetLogFacade, hr);
    return hr;
}

HRESULT CWatchdog::GetOutbreakPreventer(IUnknown** out) {
    if (!out) return E_POINTER;
    *out = m_outbreak.get();
    // Unlike the lazy getters this one never creates: the preventer exists once Startup has
    // initialised it. Before that, or after a start-up that failed earlier, the caller gets null
    // and E_FAIL.
    if (!m_outbreak) {
        Fail(kLineGetOutbreakPreventer, E_FAIL);
        return E_FAIL;
    }
    m_outbreak->AddRef();
    return S_OK;
}

HRESULT CWatchdog::GetEventBroker(IUnknown** out) {
    if (!out) return E_POINTER;
    *out = m_broker.get();
    // Filled by Startup after the broker's Start succeeded, so a non-null pointer means that it
    // was started.
    if (!m_broker) {
        Fail(kLineGetEventBroker, E_FAIL);
        return E_FAIL;
    }
    m_broker->AddRef();
    return S_OK;
}

HRESULT CWatchdog::GetLevel(DWORD* level) {
    if (!level) {
        Fail(kLineGetLevel, E_INVALIDARG);
        return E_INVALIDARG;
    }
    *level = 2;
    return S_OK;
}

HRESULT CWatchdog::GetCompatLevel(DWORD* level) {
    if (!level) {
        Fail(kLineGetCompatLevel, E_INVALIDARG);
        return E_INVALIDARG;
    }
    *level = 1;
    return S_OK;
}

// Reads the version resource of the module's file, checks that it lists the required language, and
// formats the four version numbers as text. On success the caller owns the returned BSTR.
HRESULT CWatchdog::GetProductVersion(BSTR* version) {
    if (!version) return E_INVALIDARG;
    *version = nullptr;
    HRESULT hr = S_OK;
    WCHAR path[1024] = {};
    DWORD n = GetModuleFileNameW(platform::ThisModule(), path, 1024);
    DWORD handle = 0;
    // A failed path lookup gives a size of 0, which leads into the error branch below without
    // touching the empty block.
    DWORD size = n ? GetFileVersionInfoSizeW(path, &handle) : 0;
    std::vector<BYTE> block(size);
    // VerQueryValueW returns pointers into block, so fixed is valid only while block lives
    // unchanged.
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    if (!size || !GetFileVersionInfoW(path, 0, size, block.data())) {
        hr = HRESULT_FROM_WIN32(GetLastError());
        // If no error code was set, the conversion of 0 gives S_OK, which would let the code go on
        // with fixed still null.
        if (SUCCEEDED(hr)) hr = E_FAIL;
    } else if (!VerQueryValueW(block.data(), u"\\", reinterpret_cast<void**>(&fixed), &len) ||
               !fixed) {
        hr = E_FAIL;
    } else {
        // The reader asks for the service's own language, which the resource must carry.
        WORD* pairs = nullptr;
        UINT bytes = 0;
        bool russian = false;
        if (VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation",
                           reinterpret_cast<void**>(&pairs), &bytes))
            for (UINT i = 0; i + 1 < bytes / 2; i += 2) russian = russian || pairs[i] == 1049;
        if (!russian) hr = E_FAIL;
    }
    if (FAILED(hr)) {
        Fail(kLineGetProductVersion, hr);
        return hr;
    }
    std::string text = std::to_string(HIWORD(fixed->dwProductVersionMS)) + "." +
                       std::to_string(LOWORD(fixed->dwProductVersionMS)) + "." +
                       std::to_string(HIWORD(fixed->dwProductVersionLS)) + "." +
                       std::to_string(LOWORD(fixed->dwProductVersionLS));
    *version = SysAllocString(platform::ToUtf16(text).c_str());
    return *version ? S_OK : E_OUTOFMEMORY;
}

// Brings the parts up in dependency order: configuration, log, outbreak preventer, event broker,
// updater, then the two optional managers. A failed required step throws to the handlers at the
// end. Nothing is undone there; what was already created stays until the destructor runs
// ReleaseComponents.
HRESULT CWatchdog::Startup() {
    ComPtr<IUnknown> cfgUnk;
    ComPtr<ICfgMgr> cfg;
    ComPtr<IUnknown> updater;
    HRESULT result = S_OK;
    // Reports the step before throwing, so the handlers need only the HRESULT and add the single
    // start-failed event.
    auto step = [](HRESULT hr, int line) {
        if (FAILED(hr)) {
            Fail(line, hr);
            throw FW::Exception(hr);
        }
    };
    // Until the configured log runs, events (a refused configuration file, the failed
    // step) reach the event log through a log on the default rules, so a start that
    // fails is never silent.
    std::unique_ptr<ServiceLog> early = CreateBasicServiceLog();
    bool earlyRunning = early && SUCCEEDED(early->Start());
    // Clears the flag so that it can be called twice: once when the configured log takes over and
    // once at the end for the paths that never got there.
    auto stopEarly = [&] {
        if (earlyRunning) early->Stop();
        earlyRunning = false;
    };
    try {
        step(GetConfig(cfgUnk.put()), kLineStartGetConfig);
        step(cfgUnk->QueryInterface(IID_ICfgMgr, cfg.put_void()), kLineStartQueryCfgMgr);
        // Turns a missing log into a failed step, which is why the later uses of m_log need no
        // null check.
        step(m_log ? m_log->SetCfgMgr(cfg.get()) : E_POINTER, kLineStartBindLog);
        stopEarly();
        if (HRESULT hr = m_log->Start(); FAILED(hr)) {
            // The early log was stopped just before this, so it is started again; otherwise the
            // failure of the main log would have nowhere to be written.
            earlyRunning = early && SUCCEEDED(early->Start());
            step(hr, kLineStartLog);
        }
        m_logFacade.Bind(m_log.get());

        {
            ComPtr<IUnknown> preventer;
            step(CreateOutbreakPreventer(preventer.put()), kLineStartCreatePreventer);
            ComPtr<ILogEventSink> sink;
            step(preventer->QueryInterface(IID_ILogEventSink, sink.put_void()),
                 kLineStartQueryPreventerSink);
            ComPtr<IUnknown> notifier;
            // These steps call Fail themselves so that the notifier and the preventer's Init keep
            // separate lines. The throw at the end of the block is therefore a plain one; going
            // through step would report the fault twice.
            HRESULT hr = GetNotifier(notifier.put());
            if (SUCCEEDED(hr)) {
                hr = sink->Init(cfgUnk.get(), notifier.get());
                if (FAILED(hr)) Fail(kLineStartInitPreventer, hr);
            } else {
                Fail(kLineStartGetNotifier, hr);
            }
            if (SUCCEEDED(hr)) {
                // Stored before it is added to the log, so that if adding fails the shutdown still
                // finds the initialised preventer and calls its Term.
                m_outbreak = Identity(preventer.get());
                hr = m_log->AddOutbreakSink(m_outbreak.get());
                if (FAILED(hr)) Fail(kLineStartAddOutbreakSink, hr);
            }
            if (FAILED(hr)) throw FW::Exception(hr);
        }

        {
            ComPtr<IUnknown> brokerUnk;
            step(CreateEventBroker(brokerUnk.put()), kLineStartCreateBroker);
            ComPtr<IEventBroker> broker;
            step(brokerUnk->QueryInterface(IID_IEventBroker, broker.put_void()),
                 kLineStartQueryBroker);
            step(broker->Start(), kLineStartBroker);
            m_broker = Identity(broker.get());
        }
        // The broker is attached after it has started, so the log does not pass events to one that
        // is not yet running.
        step(m_log->AddEventBrokerSink(m_broker.get()), kLineStartAddBrokerSink);

        step(GetUpdater(updater.put()), kLineStartGetUpdater);

        ComPtr<IUnknown> reports;
        // From here on failures are reported but not thrown: the service starts without reports or
        // statistics, and result stays S_OK.
        HRESULT hr = GetReportMgr(reports.put());
        if (FAILED(hr)) Fail(kLineStartGetReportMgr, hr);

        ComPtr<IUnknown> stat;
        // Usually returns the object that GetReportMgr has just created as its dependency. If that
        // attempt failed, this one tries again, since LazyGet keeps no record of failures.
        hr = GetStatMgr(stat.put());
        if (FAILED(hr)) {
            Fail(kLineStartGetStatMgr, hr);
        } else {
            hr = m_log->AddStatisticsSink(stat.get());
            if (FAILED(hr)) Fail(kLineStartAddStatisticsSink, hr);
        }
        ReportEventNoArgs(ev::kWatchdogStarted);
    } catch (const FW::Exception& e) {
        result = e.GetHResult();
        ReportEventWithInt(ev::kWatchdogStartFailed, result);
    } catch (...) {
        // Exceptions of other types, such as std::bad_alloc, carry no HRESULT and are recorded as
        // a general failure.
        result = E_FAIL;
        ReportEventWithInt(ev::kWatchdogStartFailed, result);
    }
    // Runs after the handlers, so the early log is still up when the start-failed event is raised.
    stopEarly();
    m_startup = result;
    return result;
}

// Works in two passes: first stop everything, then release it, so no component is released while
// another that was given it may still be running. Users stop before what they use: the updater
// before the scan keeper, the report manager before the statistics manager, and all of these
// before the tasker.
void CWatchdog::ReleaseComponents() {
    StopIf<IUpdater>(m_updater, IID_IUpdater, [](IUpdater* p) { p->Term(); });
    StopIf<IScanKeeper>(m_scanKeeper, IID_IScanKeeper, [](IScanKeeper* p) { p->Term(); });
    StopIf<IReportMgr>(m_reportMgr, IID_IReportMgr, [](IReportMgr* p) { p->Term(); });
    StopIf<IStatMgr>(m_statMgr, IID_IStatMgr, [](IStatMgr* p) { p->Term(); });
    StopIf<IVaultInit>(m_backup, IID_IVaultInit, [](IVaultInit* p) { p->Term(); });
    StopIf<ITasker>(m_tasker, IID_ITasker, [](ITasker* p) { p->Stop(); });
    // The preventer was initialised with the notifier, so it ends first.
    StopIf<ILogEventSink>(m_outbreak, IID_ILogEventSink, [](ILogEventSink* p) { p->Term(); });
    StopIf<IEventBroker>(m_broker, IID_IEventBroker, [](IEventBroker* p) { p->Stop(); });
    StopIf<INotifier>(m_notifier, IID_INotifier, [](INotifier* p) { p->Term(); });
    // The log stops late so that the stops above can still write events, but before the
    // configuration manager it was given by SetCfgMgr.
    if (m_log) m_log->Stop();
    StopIf<ICfgMgrControl>(m_config, IID_ICfgMgrControl, [](ICfgMgrControl* p) {
        BOOL flushed = FALSE;
        p->Shutdown(TRUE, &flushed);
    });

    m_broker.reset();
    m_outbreak.reset();
    // The facade was bound to a raw pointer, so it must be detached before the log is destroyed on
    // the next line.
    m_logFacade.Bind(nullptr);
    m_log.reset();
    for (ComPtr<IUnknown>* p :
         {&m_notifier, &m_notifierFacade, &m_tasker, &m_updater, &m_blobStore, &m_backup,
          &m_reportFacade, &m_reportMgr, &m_statMgr, &m_updaterFacade, &m_config, &m_scanKeeper})
        p->reset();
}

HRESULT CWatchdogFactory::Create(std::unique_ptr<ServiceLog> log, std::u16string configPath,
                                 CWatchdogFactory** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    auto* f = new (std::nothrow) CWatchdogFactory();
    if (!f) return E_OUTOFMEMORY;
    f->m_watchdog = std::make_unique<CWatchdog>(std::move(log), std::move(configPath));
    // The result is deliberately not returned: the factory is made even when start-up failed, and
    // CreateInstance then answers with the stored code. Callers that need to know must ask
    // StartupResult.
    f->m_watchdog->Startup();
    *out = f;
    // No AddRef is needed, because m_refs starts at 1 and that reference goes to the caller.
    return S_OK;
}

HRESULT CWatchdogFactory::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
    *ppv = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
}

ULONG CWatchdogFactory::AddRef() {
    return ULONG(m_refs.fetch_add(1) + 1);
}

ULONG CWatchdogFactory::Release() {
    // The count is kept in a local because m_refs is gone after delete. Deleting the factory
    // destroys the Watchdog, so the last Release runs the whole shutdown on the calling thread.
    long left = m_refs.fetch_sub(1) - 1;
    if (left == 0) delete this;
    return ULONG(left);
}

HRESULT CWatchdogFactory::CreateInstance(IUnknown* outer, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // Aggregation would need a new object tied to each outer one, whereas here all clients share a
    // single Watchdog.
    if (outer) return CLASS_E_NOAGGREGATION;
    HRESULT hr = m_watchdog->StartupResult();
    if (FAILED(hr)) return hr;
    // Creates nothing; a successful query locks the module through the Watchdog's AddRef and
    // leaves the factory's own count alone.
    return m_watchdog->QueryInterface(riid, ppv);
}

// Moves the same module count as the Watchdog's references, so each lock needs its matching unlock
// before the count can return to where it was.
HRESULT CWatchdogFactory::LockServer(BOOL lock) {
    if (lock) {
        if (auto f = g_lock.load()) f();
    } else {
        if (auto f = g_unlock.load()) f();
    }
    return S_OK;
}

}  // namespace svc

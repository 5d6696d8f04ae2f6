// The component broker: lazy getters, start-up and the ordered shutdown.
#include "service/watchdog.h"

#include <atomic>
#include <string>

#include "common/fwexception.h"
#include "config/cfgmgr.h"
#include "platform/module.h"
#include "platform/resource.h"
#include "platform/text.h"
#include "scankeeper/iscankeeper.h"
#include "service/components.h"
#include "service/eventmgr.h"
#include "service/outbreak.h"
#include "service/svcevents.h"
#include "streamstore/iblobstore.h"
#include "service/svcrpc.h"
#include "supplement/updater/updaterfacade/updaterfacade.h"
#include "tvgstat/istatmgr.h"
#include "updater/iupdater.h"

namespace svc {
namespace {

constexpr WCHAR kSourceName[] = u"watchdogimpl";
constexpr WCHAR kConfigFileName[] = u"zimtvgesrv.conf";

std::atomic<void (*)()> g_lock{nullptr};
std::atomic<void (*)()> g_unlock{nullptr};

void Fail(int line, HRESULT hr) {
    ReportStepFailure(kSourceName, line, hr);
}

// Identity pointer of a created object; the creation reference is released.
template <class I>
IUnknown* Identity(I* p) {
    IUnknown* unk = nullptr;
    p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unk));
    return unk;
}

template <class I>
HRESULT Create(REFCLSID clsid, REFIID iid, I** out) {
    *out = nullptr;
    return CoCreateInstance(clsid, nullptr, CLSCTX_ALL, iid, reinterpret_cast<void**>(out));
}

// Holder of a dependency reference obtained from a getter.
class Dep {
public:
    Dep() = default;
    ~Dep() {
        if (m_p) m_p->Release();
    }
    Dep(const Dep&) = delete;
    Dep& operator=(const Dep&) = delete;
    IUnknown** put() { return &m_p; }
    IUnknown* get() const { return m_p; }

private:
    IUnknown* m_p = nullptr;
};

template <class I, class Call>
void StopIf(IUnknown* member, REFIID iid, Call&& call) {
    if (!member) return;
    I* p = nullptr;
    if (SUCCEEDED(member->QueryInterface(iid, reinterpret_cast<void**>(&p))) && p) {
        call(p);
        p->Release();
    }
}

void ReleaseMember(IUnknown*& p) {
    if (p) p->Release();
    p = nullptr;
}

}  // namespace

void SetModuleHooks(ModuleHooks hooks) {
    g_lock = hooks.lock;
    g_unlock = hooks.unlock;
}

std::u16string DefaultConfigPath() {
    WCHAR path[1024] = {};
    DWORD n = GetModuleFileNameW(nullptr, path, 1024);
    std::u16string folder(path, n);
    auto slash = folder.find_last_of(u"\\/");
    folder = slash == std::u16string::npos ? std::u16string() : folder.substr(0, slash + 1);
    return folder + kConfigFileName;
}

CWatchdog::CWatchdog(std::unique_ptr<ServiceLog> log, std::u16string configPath)
    : m_log(std::move(log)), m_configPath(std::move(configPath)) {
    InitializeCriticalSection(&m_cs);
}

CWatchdog::~CWatchdog() {
    ReleaseComponents();
    DeleteCriticalSection(&m_cs);
}

HRESULT CWatchdog::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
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

ULONG CWatchdog::AddRef() {
    if (auto f = g_lock.load()) f();
    return 2;
}

ULONG CWatchdog::Release() {
    if (auto f = g_unlock.load()) f();
    return 1;
}

HRESULT CWatchdog::InterfaceSupportsErrorInfo(REFIID riid) {
    return riid == IID_IWatchdog ? S_OK : S_FALSE;
}

template <class CreateFn>
HRESULT CWatchdog::LazyGet(IUnknown** member, int line, IUnknown** out, CreateFn&& create) {
    if (!out) return E_POINTER;
    HRESULT hr = S_OK;
    IUnknown* result = nullptr;
    {
        platform::CriticalSectionLock lock(m_cs);
        if (!*member) {
            try {
                hr = create();
            } catch (...) {
                hr = FW::HResultFromCurrentException(E_FAIL);
            }
        }
        if (SUCCEEDED(hr)) {
            result = *member;
            if (result)
                result->AddRef();
            else
                hr = E_FAIL;
        }
    }
    if (FAILED(hr)) {
        Fail(line, hr);
        return hr;
    }
    *out = result;
    return S_OK;
}

HRESULT CWatchdog::CreateConfig() {
    ICfgMgrControl* control = nullptr;
    HRESULT hr = Create(CLSID_CfgMgr2, IID_ICfgMgrControl, &control);
    if (FAILED(hr)) {
        Fail(606, hr);
        return hr;
    }
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(m_configPath.c_str());
    hr = v.bstrVal ? control->Initialize(&v) : E_OUTOFMEMORY;
    VariantClear(&v);
    if (FAILED(hr)) {
        control->Release();
        Fail(618, hr);
        return hr;
    }
    ICfgMgr* cfg = nullptr;
    hr = control->QueryInterface(IID_ICfgMgr, reinterpret_cast<void**>(&cfg));
    control->Release();
    if (FAILED(hr)) {
        Fail(624, hr);
        return hr;
    }
    m_config = Identity(cfg);
    cfg->Release();
    return S_OK;
}

HRESULT CWatchdog::GetConfig(IUnknown** out) {
    if (!out) return E_POINTER;
    HRESULT hr = S_OK;
    IUnknown* result = nullptr;
    {
        platform::CriticalSectionLock lock(m_cs);
        if (!m_config) hr = CreateConfig();  // reports its own failing step
        if (SUCCEEDED(hr)) {
            result = m_config;
            result->AddRef();
        }
    }
    if (FAILED(hr)) return hr;
    *out = result;
    return S_OK;
}

HRESULT CWatchdog::GetTasker(IUnknown** out) {
    return LazyGet(&m_tasker, 969, out, [&]() -> HRESULT {
        ITasker* t = nullptr;
        HRESULT hr = Create(CLSID_Tasker, IID_ITasker, &t);
        if (FAILED(hr)) return hr;
        hr = t->Start();
        if (SUCCEEDED(hr)) m_tasker = Identity(t);
        t->Release();
        return hr;
    });
}

HRESULT CWatchdog::GetNotifier(IUnknown** out) {
    return LazyGet(&m_notifier, 1031, out, [&]() -> HRESULT {
        INotifier* n = nullptr;
        HRESULT hr = Create(CLSID_Notifier, IID_INotifier, &n);
        if (FAILED(hr)) return hr;
        Dep cfg;
        hr = GetConfig(cfg.put());
        if (SUCCEEDED(hr)) hr = n->Init(cfg.get());
        if (SUCCEEDED(hr)) m_notifier = Identity(n);
        n->Release();
        return hr;
    });
}

HRESULT CWatchdog::GetScanKeeper(IUnknown** out) {
    return LazyGet(&m_scanKeeper, 589, out, [&]() -> HRESULT {
        Dep tasker;
        HRESULT hr = GetTasker(tasker.put());
        if (FAILED(hr)) return hr;
        IScanKeeper* k = nullptr;
        hr = Create(CLSID_ScanKeeper, IID_IScanKeeper, &k);
        if (FAILED(hr)) return hr;
        hr = k->Init(tasker.get());
        if (SUCCEEDED(hr)) m_scanKeeper = Identity(k);
        k->Release();
        return hr;
    });
}

HRESULT CWatchdog::GetStatMgr(IUnknown** out) {
    return LazyGet(&m_statMgr, 783, out, [&]() -> HRESULT {
        Dep cfg, tasker;
        HRESULT hr = GetConfig(cfg.put());
        if (SUCCEEDED(hr)) hr = GetTasker(tasker.put());
        if (FAILED(hr)) return hr;
        IStatMgr* s = nullptr;
        hr = Create(CLSID_StatMgr, IID_IStatMgr, &s);
        if (FAILED(hr)) return hr;
        hr = s->Init(cfg.get(), tasker.get());
        if (SUCCEEDED(hr)) m_statMgr = Identity(s);
        s->Release();
        return hr;
    });
}

HRESULT CWatchdog::GetReportMgr(IUnknown** out) {
    return LazyGet(&m_reportMgr, 824, out, [&]() -> HRESULT {
        Dep cfg, tasker, stat;
        HRESULT hr = GetConfig(cfg.put());
        if (SUCCEEDED(hr)) hr = GetTasker(tasker.put());
        if (SUCCEEDED(hr)) hr = GetStatMgr(stat.put());
        if (FAILED(hr)) return hr;
        IReportMgr* r = nullptr;
        hr = Create(CLSID_ReportMgr, IID_IReportMgr, &r);
        if (FAILED(hr)) return hr;
        hr = r->Init(cfg.get(), tasker.get(), stat.get());
        if (SUCCEEDED(hr)) m_reportMgr = Identity(r);
        r->Release();
        return hr;
    });
}

HRESULT CWatchdog::GetUpdater(IUnknown** out) {
    return LazyGet(&m_updater, 946, out, [&]() -> HRESULT {
        Dep cfg, tasker, keeper;
        HRESULT hr = GetConfig(cfg.put());
        if (SUCCEEDED(hr)) hr = GetTasker(tasker.put());
        if (SUCCEEDED(hr)) hr = GetScanKeeper(keeper.put());
        if (FAILED(hr)) return hr;
        IUpdater* u = nullptr;
        hr = Create(CLSID_Updater, IID_IUpdater, &u);
        if (FAILED(hr)) return hr;
        hr = u->Init(cfg.get(), tasker.get(), keeper.get());
        if (SUCCEEDED(hr)) m_updater = Identity(u);
        u->Release();
        return hr;
    });
}

HRESULT CWatchdog::GetBackup(IUnknown** out) {
    return LazyGet(&m_backup, 898, out, [&]() -> HRESULT {
        HRESULT hr = S_OK;
        if (!m_blobStore) {
            IUnknown* store = nullptr;
            hr = Create(CLSID_BlobStore, IID_IUnknown, &store);
            if (FAILED(hr)) return hr;
            m_blobStore = store;
        }
        Dep cfg;
        hr = GetConfig(cfg.put());
        if (FAILED(hr)) return hr;
        IUnknown* vault = nullptr;
        hr = Create(CLSID_BackupVault, IID_IUnknown, &vault);
        if (FAILED(hr)) return hr;
        IVaultInit* init = nullptr;
        hr = vault->QueryInterface(IID_IVaultInit, reinterpret_cast<void**>(&init));
        if (SUCCEEDED(hr)) {
            hr = init->Init(cfg.get(), m_blobStore);
            init->Release();
        }
        if (SUCCEEDED(hr)) m_backup = Identity(vault);
        vault->Release();
        return hr;
    });
}

HRESULT CWatchdog::GetUpdaterFacade(IUnknown** out) {
    return LazyGet(&m_updaterFacade, 722, out, [&]() -> HRESULT {
        Dep updater, tasker;
        HRESULT hr = GetUpdater(updater.put());
        if (SUCCEEDED(hr)) hr = GetTasker(tasker.put());
        if (FAILED(hr)) return hr;
        CUpdaterFacade* f = nullptr;
        hr = CUpdaterFacade::CreateObject(&f);
        if (FAILED(hr)) return hr;
        hr = f->Init(updater.get(), tasker.get());
        if (SUCCEEDED(hr)) m_updaterFacade = Identity(static_cast<IUpdaterFacade*>(f));
        f->Release();
        return hr;
    });
}

HRESULT CWatchdog::GetReportFacade(IUnknown** out) {
    return LazyGet(&m_reportFacade, 863, out, [&]() -> HRESULT {
        Dep reports, tasker;
        HRESULT hr = GetReportMgr(reports.put());
        if (SUCCEEDED(hr)) hr = GetTasker(tasker.put());
        if (FAILED(hr)) return hr;
        CReportFacade* f = nullptr;
        hr = CReportFacade::CreateObject(&f);
        if (FAILED(hr)) return hr;
        hr = f->Init(reports.get(), tasker.get());
        if (SUCCEEDED(hr)) m_reportFacade = Identity(static_cast<IReportFacade*>(f));
        f->Release();
        return hr;
    });
}

HRESULT CWatchdog::GetNotifierFacade(IUnknown** out) {
    return LazyGet(&m_notifierFacade, 1007, out, [&]() -> HRESULT {
        Dep notifier;
        HRESULT hr = GetNotifier(notifier.put());
        if (FAILED(hr)) return hr;
        CNotifierFacade* f = nullptr;
        hr = CNotifierFacade::CreateObject(&f);
        if (FAILED(hr)) return hr;
        hr = f->Init(notifier.get());
        if (SUCCEEDED(hr)) m_notifierFacade = Identity(static_cast<INotifierFacade*>(f));
        f->Release();
        return hr;
    });
}

HRESULT CWatchdog::GetServiceLog(IUnknown** out) {
    if (!out) return E_POINTER;
    HRESULT hr =
        m_log ? m_log->QueryReport(IID_IUnknown, reinterpret_cast<void**>(out)) : E_NOINTERFACE;
    if (FAILED(hr)) Fail(731, hr);
    return hr;
}

HRESULT CWatchdog::GetLogFacade(IUnknown** out) {
    if (!out) return E_POINTER;
    HRESULT hr = m_logFacade.QueryInterface(IID_IUnknown, reinterpret_cast<void**>(out));
    if (FAILED(hr)) Fail(740, hr);
    return hr;
}

HRESULT CWatchdog::GetOutbreakPreventer(IUnknown** out) {
    if (!out) return E_POINTER;
    *out = m_outbreak;
    if (!m_outbreak) {
        Fail(1077, E_FAIL);
        return E_FAIL;
    }
    m_outbreak->AddRef();
    return S_OK;
}

HRESULT CWatchdog::GetEventBroker(IUnknown** out) {
    if (!out) return E_POINTER;
    *out = m_broker;
    if (!m_broker) {
        Fail(1095, E_FAIL);
        return E_FAIL;
    }
    m_broker->AddRef();
    return S_OK;
}

HRESULT CWatchdog::GetLevel(DWORD* level) {
    if (!level) {
        Fail(1130, E_INVALIDARG);
        return E_INVALIDARG;
    }
    *level = 2;
    return S_OK;
}

HRESULT CWatchdog::GetCompatLevel(DWORD* level) {
    if (!level) {
        Fail(1149, E_INVALIDARG);
        return E_INVALIDARG;
    }
    *level = 1;
    return S_OK;
}

HRESULT CWatchdog::GetProductVersion(BSTR* version) {
    if (!version) return E_INVALIDARG;
    *version = nullptr;
    HRESULT hr = S_OK;
    WCHAR path[1024] = {};
    DWORD n = GetModuleFileNameW(platform::ThisModule(), path, 1024);
    DWORD handle = 0;
    DWORD size = n ? GetFileVersionInfoSizeW(path, &handle) : 0;
    std::vector<BYTE> block(size);
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    if (!size || !GetFileVersionInfoW(path, 0, size, block.data())) {
        hr = HRESULT_FROM_WIN32(GetLastError());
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
        Fail(1170, hr);
        return hr;
    }
    std::string text = std::to_string(HIWORD(fixed->dwProductVersionMS)) + "." +
                       std::to_string(LOWORD(fixed->dwProductVersionMS)) + "." +
                       std::to_string(HIWORD(fixed->dwProductVersionLS)) + "." +
                       std::to_string(LOWORD(fixed->dwProductVersionLS));
    *version = SysAllocString(platform::ToUtf16(text).c_str());
    return *version ? S_OK : E_OUTOFMEMORY;
}

HRESULT CWatchdog::Startup() {
    IUnknown* cfgUnk = nullptr;
    ICfgMgr* cfg = nullptr;
    IUnknown* updater = nullptr;
    HRESULT result = S_OK;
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
    auto stopEarly = [&] {
        if (earlyRunning) early->Stop();
        earlyRunning = false;
    };
    try {
        step(GetConfig(&cfgUnk), 52);
        step(cfgUnk->QueryInterface(IID_ICfgMgr, reinterpret_cast<void**>(&cfg)), 55);
        step(m_log ? m_log->SetCfgMgr(cfg) : E_POINTER, 62);
        stopEarly();
        if (HRESULT hr = m_log->Start(); FAILED(hr)) {
            earlyRunning = early && SUCCEEDED(early->Start());
            step(hr, 63);
        }
        m_logFacade.Bind(m_log.get());

        {
            IUnknown* preventer = nullptr;
            step(CreateOutbreakPreventer(&preventer), 71);
            ILogEventSink* sink = nullptr;
            HRESULT hr =
                preventer->QueryInterface(IID_ILogEventSink, reinterpret_cast<void**>(&sink));
            if (FAILED(hr)) preventer->Release();
            step(hr, 72);
            IUnknown* notifier = nullptr;
            hr = GetNotifier(&notifier);
            if (SUCCEEDED(hr)) {
                hr = sink->Init(cfgUnk, notifier);
                if (FAILED(hr)) Fail(77, hr);
            } else {
                Fail(76, hr);
            }
            if (SUCCEEDED(hr)) {
                m_outbreak = Identity(preventer);
                hr = m_log->AddOutbreakSink(m_outbreak);
                if (FAILED(hr)) Fail(79, hr);
            }
            if (notifier) notifier->Release();
            sink->Release();
            preventer->Release();
            if (FAILED(hr)) throw FW::Exception(hr);
        }

        {
            IUnknown* brokerUnk = nullptr;
            step(CreateEventBroker(&brokerUnk), 87);
            IEventBroker* broker = nullptr;
            HRESULT hr =
                brokerUnk->QueryInterface(IID_IEventBroker, reinterpret_cast<void**>(&broker));
            if (FAILED(hr)) {
                brokerUnk->Release();
                step(hr, 88);
            }
            hr = broker->Start();
            if (FAILED(hr)) {
                broker->Release();
                brokerUnk->Release();
                step(hr, 91);
            }
            m_broker = Identity(broker);
            broker->Release();
            brokerUnk->Release();
            step(m_log->AddEventBrokerSink(m_broker), 93);
        }

        step(GetUpdater(&updater), 98);

        IUnknown* reports = nullptr;
        HRESULT hr = GetReportMgr(&reports);
        if (FAILED(hr)) Fail(104, hr);
        if (reports) reports->Release();

        IUnknown* stat = nullptr;
        hr = GetStatMgr(&stat);
        if (FAILED(hr)) {
            Fail(111, hr);
        } else {
            hr = m_log->AddStatisticsSink(stat);
            if (FAILED(hr)) Fail(114, hr);
            stat->Release();
        }
        ReportEventNoArgs(ev::kWatchdogStarted);
    } catch (const FW::Exception& e) {
        result = e.GetHResult();
        ReportEventWithInt(ev::kWatchdogStartFailed, result);
    } catch (...) {
        result = E_FAIL;
        ReportEventWithInt(ev::kWatchdogStartFailed, result);
    }
    stopEarly();
    if (updater) updater->Release();
    if (cfg) cfg->Release();
    if (cfgUnk) cfgUnk->Release();
    m_startup = result;
    return result;
}

void CWatchdog::ReleaseComponents() {
    StopIf<IUpdater>(m_updater, IID_IUpdater, [](IUpdater* p) { p->Term(); });
    StopIf<IScanKeeper>(m_scanKeeper, IID_IScanKeeper, [](IScanKeeper* p) { p->Term(); });
    StopIf<IReportMgr>(m_reportMgr, IID_IReportMgr, [](IReportMgr* p) { p->Term(); });
    StopIf<IStatMgr>(m_statMgr, IID_IStatMgr, [](IStatMgr* p) { p->Term(); });
    StopIf<IVaultInit>(m_backup, IID_IVaultInit, [](IVaultInit* p) { p->Term(); });
    StopIf<ITasker>(m_tasker, IID_ITasker, [](ITasker* p) { p->Stop(); });
    StopIf<ILogEventSink>(m_outbreak, IID_ILogEventSink, [](ILogEventSink* p) { p->Term(); });
    StopIf<IEventBroker>(m_broker, IID_IEventBroker, [](IEventBroker* p) { p->Stop(); });
    StopIf<INotifier>(m_notifier, IID_INotifier, [](INotifier* p) { p->Term(); });
    if (m_log) m_log->Stop();
    StopIf<ICfgMgrControl>(m_config, IID_ICfgMgrControl, [](ICfgMgrControl* p) {
        BOOL flushed = FALSE;
        p->Shutdown(TRUE, &flushed);
    });

    ReleaseMember(m_broker);
    ReleaseMember(m_outbreak);
    m_logFacade.Bind(nullptr);
    m_log.reset();
    for (IUnknown** p :
         {&m_notifier, &m_notifierFacade, &m_tasker, &m_updater, &m_blobStore, &m_backup,
          &m_reportFacade, &m_reportMgr, &m_statMgr, &m_updaterFacade, &m_config, &m_scanKeeper})
        ReleaseMember(*p);
}

HRESULT CWatchdogFactory::Create(std::unique_ptr<ServiceLog> log, std::u16string configPath,
                                 CWatchdogFactory** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    auto* f = new (std::nothrow) CWatchdogFactory();
    if (!f) return E_OUTOFMEMORY;
    f->m_watchdog = std::make_unique<CWatchdog>(std::move(log), std::move(configPath));
    f->m_watchdog->Startup();
    *out = f;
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
    long left = m_refs.fetch_sub(1) - 1;
    if (left == 0) delete this;
    return ULONG(left);
}

HRESULT CWatchdogFactory::CreateInstance(IUnknown* outer, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    HRESULT hr = m_watchdog->StartupResult();
    if (FAILED(hr)) return hr;
    return m_watchdog->QueryInterface(riid, ppv);
}

HRESULT CWatchdogFactory::LockServer(BOOL lock) {
    if (lock) {
        if (auto f = g_lock.load()) f();
    } else {
        if (auto f = g_unlock.load()) f();
    }
    return S_OK;
}

}  // namespace svc

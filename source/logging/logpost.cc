// logpost: the exports, the watching agent and its "CfgWatch" thread.
#include "logging/logpost.h"

#include <memory>
#include <mutex>

#include "platform/com.h"
#include "platform/sync.h"

namespace logclient {
namespace {

// The calling thread's share of the multithreaded apartment for the length of a scope.
class MtaScope {
public:
    MtaScope() : m_hr(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ~MtaScope() {
        if (SUCCEEDED(m_hr)) CoUninitialize();
    }

private:
    HRESULT m_hr;
};

platform::ComPtr<IWatchdog> CreateWatchdog() {
    platform::ComPtr<IWatchdog> w;
    CoCreateInstance(CLSID_Watchdog, nullptr, CLSCTX_ALL, IID_IWatchdog,
                     reinterpret_cast<void**>(w.put()));
    return w;
}

platform::ComPtr<ILogEventReport> ServiceLogOf(IWatchdog* w) {
    platform::ComPtr<ILogEventReport> report;
    platform::ComPtr<IUnknown> log;
    if (w && SUCCEEDED(w->GetServiceLog(log.put())) && log)
        log->QueryInterface(IID_ILogEventReport, reinterpret_cast<void**>(report.put()));
    return report;
}

}  // namespace

// ---- the watch thread ----------------------------------------------------------------

CCfgWatchThread::CCfgWatchThread(CLogAgentWatch* owner)
    : CNamedThread(u"CfgWatch"), m_owner(owner) {
    m_signal.Open();
    m_seen = m_signal.Generation();
}

DWORD CCfgWatchThread::Run() {
    MtaScope mta;
    if (!m_signal.Event()) {
        // Without the event only the stop request is left to wait for.
        WaitForSingleObject(m_stopEvent, INFINITE);
        return 0;
    }
    LONG seen = m_seen;
    HANDLE handles[2] = {m_stopEvent, m_signal.Event()};
    for (;;) {
        DWORD r = WaitForMultipleObjects(2, handles, FALSE, kRecheckMs);
        if (r == WAIT_OBJECT_0 || r == WAIT_FAILED) return 0;
        LONG now = m_signal.Generation();
        // A pulse that came while this thread was busy queuing is caught by the count.
        if (r == WAIT_OBJECT_0 + 1 || (r == WAIT_TIMEOUT && now != seen)) {
            seen = now;
            m_owner->Reread();
        }
    }
}

// ---- the agent -----------------------------------------------------------------------

CLogAgentWatch::CLogAgentWatch(HMODULE module) : CLogAgentCfg(module), m_watch(this) {
    m_watch.Start(false);
}

CLogAgentWatch::~CLogAgentWatch() {
    m_watch.Stop(INFINITE, false);
    StopSettingsThread();
    std::lock_guard l(m_watchLock);
    m_serviceLog.reset();
    m_watchCfgMgr.reset();
}

platform::ComPtr<ILogEventReport> CLogAgentWatch::ConnectServiceLog() {
    MtaScope mta;
    auto w = CreateWatchdog();
    return ServiceLogOf(w.get());
}

HRESULT CLogAgentWatch::Start() {
    {
        MtaScope mta;
        if (auto w = CreateWatchdog()) {
            platform::ComPtr<IUnknown> cfg;
            platform::ComPtr<ICfgMgr> mgr;
            if (SUCCEEDED(w->GetConfig(cfg.put())) && cfg &&
                SUCCEEDED(cfg->QueryInterface(IID_ICfgMgr, reinterpret_cast<void**>(mgr.put())))) {
                SetCfgMgr(mgr.get());
                std::lock_guard l(m_watchLock);
                m_watchCfgMgr = mgr;
            }
            auto report = ServiceLogOf(w.get());
            if (report) {
                std::lock_guard l(m_watchLock);
                m_serviceLog = report;
            }
        }
    }
    return CLogAgentCfg::Start();
}

HRESULT CLogAgentWatch::AddSinks(const LogSettings& settings) {
    platform::ComPtr<ILogEventReport> target;
    {
        std::lock_guard l(m_watchLock);
        std::swap(target, m_serviceLog);
    }
    // The forwarding sink goes first: the event-log sink writes what it could not hand
    // to the service (which writes what it takes to the event log itself).
    std::shared_ptr<CForwardedMark> forwarded(new (std::nothrow) CForwardedMark());
    if (auto* forward = new (std::nothrow) CForwardingSink(
            target.get(), &ConnectServiceLog, CForwardingSink::kDefaultReconnectPause, forwarded))
        if (!Log::AddSink(forward)) {
            delete forward;
            forwarded.reset();
        }
    if (auto* events = new (std::nothrow) CEventLogSink(u"ZTR", forwarded))
        if (!Log::AddSink(events)) delete events;
    return S_OK;
}

HRESULT CLogAgentWatch::Reread() {
    platform::ComPtr<ICfgMgr> mgr;
    {
        std::lock_guard l(m_watchLock);
        mgr = m_watchCfgMgr;
    }
    if (!mgr) return E_UNEXPECTED;
    platform::ComPtr<IUnknown> section;
    HRESULT hr = RequestTraceCfg(mgr.get(), section.put());
    if (FAILED(hr) || !section) return FAILED(hr) ? hr : E_FAIL;
    hr = QueueTraceCfg(section.get());
    if (SUCCEEDED(hr)) m_rereads.fetch_add(1);
    return hr;
}

}  // namespace logclient

// ---- exports ---------------------------------------------------------------------------

namespace {
std::mutex g_exportLock;
logclient::CLogAgentWatch* g_agent = nullptr;
// Starts not yet matched by a stop. Every component of a process that logs starts the
// one log client of the process (several sink objects of the SMTP host each do); the
// client stops with the last of them, not with the first, or the others' events (and
// the statistics that travel as events) would be lost from then on.
unsigned g_starts = 0;
}  // namespace

namespace Log {

HRESULT LogPostStart() {
    std::lock_guard l(g_exportLock);
    if (!g_agent) {
        g_agent = new (std::nothrow) logclient::CLogAgentWatch(platform::ThisModule());
        if (!g_agent) return E_OUTOFMEMORY;
    }
    HRESULT hr = g_agent->Start();
    if (SUCCEEDED(hr)) ++g_starts;
    return hr;
}

HRESULT LogPostStop() {
    std::lock_guard l(g_exportLock);
    if (!g_agent) return S_OK;
    if (g_starts > 1) {
        --g_starts;
        return S_OK;
    }
    HRESULT hr = g_agent->Stop();
    if (hr == S_OK) {
        delete g_agent;
        g_agent = nullptr;
        g_starts = 0;
    }
    return hr;
}

}  // namespace Log

extern "C" {
HRESULT LogPostStart() {
    return Log::LogPostStart();
}
HRESULT LogPostStop() {
    return Log::LogPostStop();
}
}

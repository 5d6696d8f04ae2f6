// The log client's agent: section reading, settings, application and start-up.
#include "logging/logagent.h"

#include <cstring>

#include "common/fileutils.h"
#include "logging/logfile.h"
#include "platform/com.h"
#include "platform/oleauto.h"
#include "platform/sync.h"

namespace logclient {
namespace {

// Turns a logger section into LogSettings and applies them to the log library. Until one
// application has succeeded, SubmitTraceCfg applies a section on the calling thread; afterwards it
// goes through the queue to the settings thread. Both paths end in ApplyTraceCfg, which runs under
// m_applyLock, falls back to defaults when a section cannot be read, and adds sinks the first time
// and exchanges them later. CLogAgentCfg requests the section from the configuration manager, in
// Start while nothing is configured and in Reload at any time.
constexpr WCHAR kLocalNamespace[] = u"local";
constexpr WCHAR kLogsFolder[] = u"logs";

// Drive and directory of the process's executable (ending in a separator) and its base
// name without extension. False leaves both unchanged.
bool SplitExecutablePath(std::u16string& folder, std::u16string& prefix) {
    std::u16string path;
    if (FAILED(GetModuleFilePath(nullptr, path)) || path.empty()) return false;
    std::u16string name = GetFileNamePart(path.c_str());
    std::u16string dir = path.substr(0, path.size() - name.size());
    if (dir.empty()) return false;
    // Only the last dot is cut at, and a leading one is kept: "a.b.exe" gives "a.b", while ".exe"
    // stays whole.
    std::size_t dot = name.rfind(u'.');
    if (dot != std::u16string::npos && dot > 0) name.resize(dot);
    folder = WithTrailingSeparator(dir.c_str());
    prefix = name;
    return true;
}

}  // namespace

CSectionQueue::~CSectionQueue() {
    // Sections left behind by a stop that does not drain still hold their references.
    for (IUnknown* p : m_items)
        if (p) p->Release();
    m_items.clear();
}

// Consumes the reference taken by QueueTraceCfg. The entry is cleared so that it cannot be
// released a second time.
void CSectionQueue::Process(IUnknown*& section) {
    m_owner->ApplyTraceCfg(section);
    if (section) section->Release();
    section = nullptr;
}

// The settings thread joins the multithreaded apartment: in the mail processes the
// section it applies is a proxy of the service's configuration manager, and a call on a
// proxy needs an apartment on the calling thread.
CLogAgent::CLogAgent(HMODULE module)
    : m_module(module),
      m_queue(this),
      m_settingsThread(u"LogPostSetCfgThread", CQueuedThread::Form::kCom, &m_queue) {
    m_executableFolder.reserve(520);
    m_filePrefix.reserve(520);
    m_applyEvent.Create(true, true);
    // Started from the body, not the initialiser list: the thread calls back into this object, and
    // m_configured, m_applyEvent and m_last are constructed after m_settingsThread.
    m_settingsThread.Start(false);
}

CLogAgent::~CLogAgent() {
    StopSettingsThread();
}

void CLogAgent::StopSettingsThread() {
    // Queued sections are not applied any more; the queue releases them.
    m_settingsThread.Stop(false, INFINITE, false);
}

HRESULT CLogAgent::Start() {
    {
        std::lock_guard l(m_applyLock);
        m_stopped = false;
    }
    // SubmitTraceCfg keeps this event reset while it applies a section on its caller, so the
    // library does not start halfway through that application.
    WaitForSingleObject(m_applyEvent, INFINITE);
    return Log::Start();
}

HRESULT CLogAgent::Stop() {
    {
        // Waits for an application in progress; later ones see the flag.
        std::lock_guard l(m_applyLock);
        m_stopped = true;
    }
    return Log::Stop();
}

HRESULT CLogAgent::QueueTraceCfg(IUnknown* section) {
    if (!section) return E_POINTER;
    section->AddRef();
    m_queue.Push(section);
    return S_OK;
}

// A direct application returns its real result; once configured, the result only tells that the
// section was queued. A null section means defaults in the first case and E_POINTER in the second.
HRESULT CLogAgent::SubmitTraceCfg(IUnknown* section) {
    if (Configured()) return QueueTraceCfg(section);
    ResetEvent(m_applyEvent);
    HRESULT hr = ApplyTraceCfg(section);
    SetEvent(m_applyEvent);
    return hr;
}

LogSettings CLogAgent::LastSettings() {
    std::lock_guard l(m_applyLock);
    return m_last;
}

// A failure may leave settings partly filled; ApplyTraceCfg then calls SetDefaultLogSettings,
// which starts again from an empty LogSettings.
HRESULT CLogAgent::ReadTraceCfg(ITraceCfg* cfg, const std::u16string& executableFolder,
                                LogSettings& settings) {
    settings = LogSettings{};
    INT count = 0, lifeSpan = 0;
    HRESULT hr = cfg->getLogFileSettings(&count, &lifeSpan);
    if (FAILED(hr)) return hr;
    // The section keeps the life span in minutes; what is not positive means the
    // defaults.
    settings.fileCount = count > 0 ? count : kDefaultFileCount;
    settings.lifeSpan = lifeSpan > 0 ? lifeSpan : kDefaultLifeSpanMinutes;

    platform::Bstr path;
    hr = cfg->getLogPath(path.put());
    if (FAILED(hr)) return hr;
    if (!path.view().empty()) {
        const std::u16string p = path.str();
        // A relative folder is taken below the executable's folder, never below
        // whatever the current directory happens to be.
        bool relative = !(p.size() >= 2 && p[1] == u':') && p[0] != u'\\' && p[0] != u'/';
        // With the executable in C:\App\, "data" becomes C:\App\data, while "D:\data", "\data" and
        // "\\host\data" are used as they stand.
        settings.logFolder = relative ? executableFolder + p : p;
    } else {
        settings.logFolder = executableFolder + kLogsFolder;
    }

    UINT ruleCount = 0;
    FilteringRule* rules = nullptr;
    hr = cfg->getLogFilterSettings(&ruleCount, &rules);
    if (FAILED(hr)) return hr;
    // The rules are copied because their block is freed below. An exception from the copy becomes
    // E_OUTOFMEMORY, and the block is freed on that path too.
    if (ruleCount && rules) {
        try {
            settings.rules.assign(rules, rules + ruleCount);
        } catch (...) {
            CoTaskMemFree(rules);
            return E_OUTOFMEMORY;
        }
    }
    CoTaskMemFree(rules);
    return S_OK;
}

HRESULT CLogAgent::SetDefaultLogSettings(const std::u16string& executableFolder,
                                         LogSettings& settings) {
    settings = LogSettings{};
    settings.fileCount = kDefaultFileCount;
    settings.lifeSpan = kDefaultLifeSpanMinutes;
    settings.logFolder = executableFolder + kLogsFolder;
    FilteringRule* rules = nullptr;
    UINT count = 0;
    HRESULT hr = Log::GenerateDefaultFilteringRules(&rules, &count, kDefaultRuleLevelSelector);
    if (FAILED(hr)) return hr;
    try {
        if (rules && count) settings.rules.assign(rules, rules + count);
    } catch (...) {
        hr = E_OUTOFMEMORY;
    }
    // This block came from the log library and goes back through its own function, unlike the
    // CoTaskMemFree in ReadTraceCfg.
    Log::FreeFilteringRules(rules);
    return hr;
}

// Returns null when memory runs out. The caller owns the sink until the library accepts it.
Log::Sink* CLogAgent::MakeRawFileSink(const LogSettings& settings) {
    auto* sink = new (std::nothrow)
        CLogFileSink(Log::kDestRawFile, 0, settings.filePrefix + u".raw", settings.logFolder);
    if (sink) sink->SetLimits(settings.fileCount, settings.lifeSpan);
    return sink;
}

// The lock is held to the end, across the virtual AddSinks and Reconfigure. Overrides must not
// call LastSettings, Start or Stop, which take the same non-recursive mutex.
HRESULT CLogAgent::ApplyTraceCfg(IUnknown* section) {
    std::lock_guard l(m_applyLock);
    if (m_stopped) return E_ABORT;
    platform::ComPtr<ITraceCfg> cfg;
    if (section) section->QueryInterface(IID_ITraceCfg, reinterpret_cast<void**>(cfg.put()));

    SplitExecutablePath(m_executableFolder, m_filePrefix);

    LogSettings settings;
    // A null section, or one that does not offer ITraceCfg, ends up with the defaults just as a
    // failed read does.
    HRESULT hr = cfg ? ReadTraceCfg(cfg.get(), m_executableFolder, settings) : E_NOINTERFACE;
    if (FAILED(hr)) {
        hr = SetDefaultLogSettings(m_executableFolder, settings);
        if (FAILED(hr)) return hr;
    }
    // Set only now because both ways of filling settings begin by resetting the whole structure.
    settings.executableFolder = m_executableFolder;
    settings.filePrefix = m_filePrefix;

    // An empty rule set is not passed on, so the rules the library already has stay in force.
    if (!settings.rules.empty())
        Log::SetFilteringRules(settings.rules.data(), UINT(settings.rules.size()));
    CreateDirectoryTree(settings.logFolder.c_str());

    bool configured = Configured();
    // A sink the library refuses is still ours to delete. Trouble with the raw file does not fail
    // the application.
    if (Log::Sink* raw = MakeRawFileSink(settings)) {
        bool taken = configured ? Log::ExchangeSink(raw) : Log::AddSink(raw);
        if (!taken) delete raw;
    }

    hr = configured ? Reconfigure(settings) : AddSinks(settings);
    // Nothing here resets m_configured, so after one success later sections exchange sinks. A
    // failed application leaves m_last at the previous good settings.
    if (SUCCEEDED(hr)) {
        m_configured.store(1);
        m_last = settings;
    }
    return hr;
}

// ---- with a configuration manager ----------------------------------------------------

CLogAgentCfg::~CLogAgentCfg() {
    StopSettingsThread();
}

HRESULT CLogAgentCfg::SetCfgMgr(IUnknown* cfgMgr) {
    if (!cfgMgr) return E_POINTER;
    platform::ComPtr<ICfgMgr> mgr;
    HRESULT hr = cfgMgr->QueryInterface(IID_ICfgMgr, reinterpret_cast<void**>(mgr.put()));
    if (FAILED(hr)) return hr;
    std::lock_guard l(m_cfgLock);
    // The old manager moves into mgr, which was declared before the guard and so is released after
    // the lock is dropped.
    std::swap(m_cfgMgr, mgr);
    return S_OK;
}

platform::ComPtr<ICfgMgr> CLogAgentCfg::CfgMgr() {
    std::lock_guard l(m_cfgLock);
    return m_cfgMgr;
}

HRESULT CLogAgentCfg::RequestTraceCfg(ICfgMgr* mgr, IUnknown** section) {
    *section = nullptr;
    const platform::Bstr ns = platform::Bstr::Copy(kLocalNamespace);
    if (!ns.get()) return E_OUTOFMEMORY;
    HRESULT hr = mgr->RequestObject(ns.get(), IID_ITraceCfg, FALSE, section, nullptr);
    // Keeps the rule that section is non-null only on success.
    if (FAILED(hr) && *section) {
        (*section)->Release();
        *section = nullptr;
    }
    return hr;
}

HRESULT CLogAgentCfg::Start() {
    if (!Configured()) {
        // Held while ApplyTraceCfg takes m_applyLock, so the order is m_cfgLock first. Code
        // running under m_applyLock must not call SetCfgMgr or CfgMgr. For the same reason
        // m_cfgMgr is read directly here.
        std::lock_guard l(m_cfgLock);
        platform::ComPtr<IUnknown> section;
        if (m_cfgMgr) RequestTraceCfg(m_cfgMgr.get(), section.put());
        // Without a manager or a section this passes null, so logging still comes up with the
        // defaults.
        SubmitTraceCfg(section.get());
    }
    return CLogAgent::Start();
}

HRESULT CLogAgentCfg::Reload() {
    platform::ComPtr<ICfgMgr> mgr = CfgMgr();
    if (!mgr) return E_UNEXPECTED;
    platform::ComPtr<IUnknown> section;
    // Unlike Start, a failed request here leaves the current settings alone instead of applying
    // defaults.
    if (FAILED(RequestTraceCfg(mgr.get(), section.put())) || !section) return E_FAIL;
    return QueueTraceCfg(section.get());
}

}  // namespace logclient

// The log client's agent: reads the logger section through the configuration manager,
// turns it into LogSettings, hands the filtering rules to the log library, registers the
// process's sinks and starts and stops the library. CLogAgent holds the settings thread
// and the application of a section; CLogAgentCfg adds the configuration manager. The
// shared library's agent (CLogAgentWatch, logpost.cc) and the service's
// (CServiceLogAgent, logclient_service.h) add their sinks.
//
// Thread-safety: Start and Stop are called by one owner thread at a time (the exports'
// lock, or the Watchdog's start-up and shutdown). ApplyTraceCfg runs under the apply
// lock, either on the caller of the first Start or on the settings thread; sections
// may be queued from any thread. SetCfgMgr and the manager reference are guarded by
// their own lock.
#pragma once

#include <atomic>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "common/workerthread.h"
#include "config/cfgmgr.h"
#include "log/log.h"
#include "logging/logiface.h"
#include "platform/comobj.h"
#include "sections/tracecfg.h"

namespace logclient {

struct LogSettings {
    std::u16string executableFolder;  // ends in a backslash
    std::u16string filePrefix;        // executable base name
    std::u16string logFolder;
    int fileCount = 0;
    int lifeSpan = 0;  // minutes
    std::vector<FilteringRule> rules;
};

inline constexpr int kDefaultRuleLevelSelector = 4;

class CLogAgent;

// The settings thread's queue: sections waiting to be applied, each holding a reference.
class CSectionQueue : public CQueue<IUnknown*> {
public:
    explicit CSectionQueue(CLogAgent* owner) : m_owner(owner) {}
    ~CSectionQueue() override;
    void Process(IUnknown*& section) override;

private:
    CLogAgent* m_owner;
};

class CLogAgent {
public:
    explicit CLogAgent(HMODULE module);
    CLogAgent(const CLogAgent&) = delete;
    CLogAgent& operator=(const CLogAgent&) = delete;

    virtual HRESULT Start();
    // Log::Stop. No section is applied from then on until the next Start, so no sink is
    // registered into a stopped library (it would outlive this library's code).
    virtual HRESULT Stop();
    virtual HRESULT AddSinks(const LogSettings& settings) { return E_NOTIMPL; }
    virtual HRESULT Reconfigure(const LogSettings& settings) { return E_NOTIMPL; }

    // Applies a section now (first time) or on the settings thread (afterwards).
    HRESULT SubmitTraceCfg(IUnknown* section);
    // Queues a section for the settings thread (E_POINTER for none).
    HRESULT QueueTraceCfg(IUnknown* section);
    HRESULT ApplyTraceCfg(IUnknown* section);

    bool Configured() const { return m_configured.load() != 0; }
    // The settings of the last successful application (for tests and the service).
    LogSettings LastSettings();

    static HRESULT ReadTraceCfg(ITraceCfg* cfg, const std::u16string& executableFolder,
                                LogSettings& settings);
    static HRESULT SetDefaultLogSettings(const std::u16string& executableFolder,
                                         LogSettings& settings);

    // The raw file sink of a process: prefix "<executable>.raw", the log folder.
    static Log::Sink* MakeRawFileSink(const LogSettings& settings);

protected:
    // The agent's operations are its first virtual slots; the destructor comes after
    // them, added by CLogAgentCfg, so an agent is destroyed through that class or below.
    ~CLogAgent();

    // Ends the settings thread without applying what is still queued. Every derived
    // destructor calls it first, so the thread never calls into a half-destroyed agent.
    void StopSettingsThread();

    HMODULE m_module;
    std::u16string m_executableFolder;
    std::u16string m_filePrefix;

private:
    std::mutex m_applyLock;
    CSectionQueue m_queue;
    CQueuedThread m_settingsThread;
    std::atomic<long> m_configured{0};
    bool m_stopped = false;  // guarded by m_applyLock
    CEventHandle m_applyEvent;
    LogSettings m_last;
};

class CLogAgentCfg : public CLogAgent {
public:
    using CLogAgent::CLogAgent;
    virtual ~CLogAgentCfg();

    HRESULT Start() override;
    // E_POINTER for null; replaces the held manager.
    HRESULT SetCfgMgr(IUnknown* cfgMgr);
    // Re-reads the section and queues it: E_UNEXPECTED without a manager, E_FAIL when
    // the section cannot be had.
    HRESULT Reload();

protected:
    platform::ComPtr<ICfgMgr> CfgMgr();
    static HRESULT RequestTraceCfg(ICfgMgr* mgr, IUnknown** section);

private:
    std::mutex m_cfgLock;
    platform::ComPtr<ICfgMgr> m_cfgMgr;
};

}  // namespace logclient

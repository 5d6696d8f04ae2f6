// The shared library logpost: the log client of a mail-store or SMTP process. Its two
// exports start and stop one CLogAgentWatch per process, which forwards the process's
// events to the service, writes its own raw file and event-log entries, and re-reads
// the logger section whenever the service announces a change.
//
// Exports (plain C names for run-time binding, and the same in namespace Log):
//   LogPostStart -> Log::LogPostStart      LogPostStop -> Log::LogPostStop
//
// Thread-safety: the exports serialise themselves under one process-wide lock; the
// agent's own threads are described in logagent.h.
#pragma once

#include "logging/logagent.h"
#include "logging/loggersignal.h"
#include "logging/logsinks.h"

#define LOGPOST_API __attribute__((visibility("default")))

namespace Log {
LOGPOST_API HRESULT LogPostStart();
LOGPOST_API HRESULT LogPostStop();
}  // namespace Log

extern "C" {
LOGPOST_API HRESULT LogPostStart();
LOGPOST_API HRESULT LogPostStop();
}

using LogPostStartFn = HRESULT (*)();
using LogPostStopFn = HRESULT (*)();

namespace logclient {

class CLogAgentWatch;

// The "CfgWatch" thread: waits for the change signal and queues a fresh section each
// time it sees a new generation.
class CCfgWatchThread : public CNamedThread {
public:
    static constexpr DWORD kRecheckMs = 1000;
    explicit CCfgWatchThread(CLogAgentWatch* owner);
    DWORD Run() override;
    CLoggerChangeSignal& Signal() { return m_signal; }

private:
    CLogAgentWatch* m_owner;
    CLoggerChangeSignal m_signal;
    // The generation already covered, taken when the watcher is made: the first
    // application reads the section after that, and a change announced before the
    // thread first runs is still seen.
    LONG m_seen = 0;
};

class CLogAgentWatch : public CLogAgentCfg {
public:
    explicit CLogAgentWatch(HMODULE module);
    ~CLogAgentWatch() override;

    HRESULT Start() override;
    HRESULT AddSinks(const LogSettings& settings) override;
    HRESULT Reconfigure(const LogSettings& settings) override { return S_OK; }

    // One re-read of the section through the watch thread's manager; S_OK when a section
    // was queued. A failure keeps the manager, so a later change is read again.
    HRESULT Reread();
    // Number of sections the watch thread queued (for tests).
    long Rereads() const { return m_rereads.load(); }

    // The service's log object, reached afresh (forwarding resumes with it).
    static platform::ComPtr<ILogEventReport> ConnectServiceLog();

private:
    std::mutex m_watchLock;
    platform::ComPtr<ICfgMgr> m_watchCfgMgr;
    platform::ComPtr<ILogEventReport> m_serviceLog;
    std::atomic<long> m_rereads{0};
    CCfgWatchThread m_watch;
};

}  // namespace logclient

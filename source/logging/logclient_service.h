// The service's build of the log client: CServiceLogAgent (the service's daily files
// "zimtvgesrv" and, with the anti-spam flag, "zadivu", its event-log and debug-output
// sinks) and CServiceLog, the service's log object: a member of the Watchdog that
// drives the agent, adds the statistics, outbreak and event-broker sinks, receives the
// events other processes forward (ILogEventReport) and announces logger changes to them.
//
// Thread-safety: SetCfgMgr, Start, Stop and the Add*Sink adapters are called by the
// Watchdog's start-up and shutdown thread. ReportEvent and Reload may be called from
// any thread. The object is not reference counted: AddRef and Release answer 1 and the
// Watchdog owns it.
#pragma once

#include "logging/logagent.h"
#include "logging/loggersignal.h"
#include "logging/logsinks.h"

namespace logclient {

class CServiceLogAgent : public CLogAgentCfg {
public:
    CServiceLogAgent(HMODULE module, bool antiSpam) : CLogAgentCfg(module), m_antiSpam(antiSpam) {}
    ~CServiceLogAgent() override { StopSettingsThread(); }
    HRESULT AddSinks(const LogSettings& settings) override;
    HRESULT Reconfigure(const LogSettings& settings) override;
    void SetAntiSpam(bool on) { m_antiSpam = on; }

    // The folder of the service's own files: the log folder, or the executable folder
    // when the log folder cannot be made.
    static std::u16string ServiceFolder(const LogSettings& settings);

private:
    HRESULT RegisterFileSinks(const LogSettings& settings, bool exchange);
    bool m_antiSpam;
};

class CServiceLog : public ILogEventReport, public ILogEventBatchReport {
public:
    explicit CServiceLog(HMODULE module = nullptr, bool antiSpam = false);
    virtual ~CServiceLog();
    CServiceLog(const CServiceLog&) = delete;
    CServiceLog& operator=(const CServiceLog&) = delete;

    // IUnknown: IUnknown, ILogEventReport and ILogEventBatchReport; no counting.
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    // The arguments (at most ten strings of the array) are rebuilt as an argument block
    // and reported to the log library; the VARIANT is cleared. Always S_OK.
    HRESULT ReportEvent(DWORD eventId, DWORD timeLow, DWORD timeHigh, VARIANT* args,
                        BSTR sourceText) override;
    // Each item as ReportEvent takes it, in order; the items stay the caller's. Always
    // S_OK.
    HRESULT ReportEvents(DWORD count, LogEventItem* items) override;

    HRESULT SetCfgMgr(IUnknown* cfgMgr) { return m_agent.SetCfgMgr(cfgMgr); }
    HRESULT Start() { return m_agent.Start(); }
    HRESULT Stop() { return m_agent.Stop(); }
    void SetAntiSpam(bool on) { m_agent.SetAntiSpam(on); }
    // Tells the other processes to re-read the logger section, then re-reads it here.
    HRESULT Reload();

    HRESULT AddStatisticsSink(IUnknown* collector);
    HRESULT AddOutbreakSink(IUnknown* preventer);
    HRESULT AddEventBrokerSink(IUnknown* broker);

    CServiceLogAgent& Agent() { return m_agent; }

private:
    static void Take(DWORD eventId, DWORD timeLow, DWORD timeHigh, const VARIANT* args);

    CServiceLogAgent m_agent;
    CLoggerChangeSignal m_signal;
};

}  // namespace logclient

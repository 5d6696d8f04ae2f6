// The service's log object as the Watchdog drives it: bound to the configuration
// manager, started and stopped, told to reload the logger settings, and asked to
// route events to the statistics component, the outbreak preventer and the event
// broker. GetServiceLog hands out the object that answers ILogEventReport, through
// which other processes' log clients forward their events.
//
// Thread-safety: the Watchdog calls SetCfgMgr, Start, the sink adapters and Stop
// from its start-up and shutdown thread; Reload and QueryReport from any thread.
#pragma once

#include <memory>

#include "platform/hresult.h"
#include "platform/unknown.h"

struct ICfgMgr;

namespace svc {

class ServiceLog {
public:
    virtual ~ServiceLog() = default;
    virtual HRESULT SetCfgMgr(ICfgMgr* cfg) = 0;
    virtual HRESULT Start() = 0;
    virtual HRESULT Stop() = 0;
    // Pulses the logger-changed event for the other processes, then re-applies the
    // logger section here.
    virtual HRESULT Reload() = 0;
    virtual HRESULT AddStatisticsSink(IUnknown* statMgr) = 0;
    virtual HRESULT AddOutbreakSink(IUnknown* preventer) = 0;
    virtual HRESULT AddEventBrokerSink(IUnknown* broker) = 0;
    // The object other processes reach (ILogEventReport), as riid.
    virtual HRESULT QueryReport(REFIID riid, void** ppv) = 0;
};

// The service's own log object (anti-spam log included): the log client's build,
// configured by the logger section.
std::unique_ptr<ServiceLog> CreateServiceLog();
// A log object that needs no logger section: default rules, event log only.
std::unique_ptr<ServiceLog> CreateBasicServiceLog();

}  // namespace svc

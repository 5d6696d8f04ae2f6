// Interfaces the log client speaks: ILogEventReport and ILogEventBatchReport (the
// service's log object as other processes reach it; the client forwards to it and the
// service implements it). The
// sinks call the service's receivers and the Watchdog through the owners' own
// interfaces: IWatchdog, ILogEventSink and IEventBroker (service/svcifaces.h), and
// IStatCollector with its records (tvgstat/istatmgr.h).
//
// Thread-safety: declarations only.
#pragma once

#include "platform/guid.h"
#include "platform/oleauto.h"
#include "platform/types.h"
#include "platform/unknown.h"
#include "service/svcifaces.h"
#include "tvgstat/istatmgr.h"

inline constexpr IID IID_ILogEventReport =
    platform::MakeGuid("8b338bf1-b27e-4fb9-963a-ae15a14eded2");

// Slot 3: one event with its time as two words (low, high), its arguments as a VARIANT
// holding a one-dimensional SAFEARRAY of BSTR (or null) and the source text (or null).
struct ILogEventReport : IUnknown {
    virtual HRESULT ReportEvent(DWORD eventId, DWORD timeLow, DWORD timeHigh, VARIANT* args,
                                BSTR sourceText) = 0;

protected:
    ~ILogEventReport() = default;
};
TVG_DECLARE_IID(ILogEventReport, IID_ILogEventReport);

// The same for several events in one call. The service's log object answers it beside
// ILogEventReport; a forwarding client that finds it sends what gathered while its
// previous call was under way together.
inline constexpr IID IID_ILogEventBatchReport =
    platform::MakeGuid("3f0c6a2e-9d47-4b1a-8e25-7c61d4a9b0f3");

// One event of a batch, as ReportEvent takes it; args VT_EMPTY stands for no argument
// block (ReportEvent's null).
struct LogEventItem {
    DWORD eventId;
    DWORD timeLow;
    DWORD timeHigh;
    VARIANT args;
    BSTR sourceText;
};

// Slot 3: the events in the order they were raised; each is taken as ReportEvent takes
// it. S_OK when all were taken.
struct ILogEventBatchReport : IUnknown {
    virtual HRESULT ReportEvents(DWORD count, LogEventItem* items) = 0;

protected:
    ~ILogEventBatchReport() = default;
};
TVG_DECLARE_IID(ILogEventBatchReport, IID_ILogEventBatchReport);

namespace logclient {

// The named manual-reset event the service pulses when the logger section changed.
inline constexpr WCHAR kLoggerChangedEventName[] = u"{9863BA5E-351E-4ef1-905A-03D69829431A}";

}  // namespace logclient

// Every process that uses these interfaces registers their cross-process tables.
#include "logging/logiface_rpc.h"

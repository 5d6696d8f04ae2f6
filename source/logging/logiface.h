// Interfaces the log client speaks: ILogEventReport (the service's log object as other
// processes reach it; the client forwards to it and the service implements it) and the
// slot views through which the sinks call the service's receivers (statistics
// component, outbreak preventer, event broker) and the Watchdog's getters.
//
// The receivers are other components' classes; the sinks rely only on the vtable slots
// those components promise, so they call through small views of exactly those slots
// rather than through the components' own headers. A view's placeholder methods are
// never called.
//
// Thread-safety: declarations only.
#pragma once

#include "platform/guid.h"
#include "platform/oleauto.h"
#include "platform/types.h"
#include "platform/unknown.h"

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

namespace logclient {

inline constexpr CLSID CLSID_Watchdog = platform::MakeGuid("b9e69a43-feed-4ea5-8274-e96e51231c27");
inline constexpr IID IID_IWatchdog = platform::MakeGuid("1693d450-0f8c-475f-9d17-3f4831c94cc6");
inline constexpr IID IID_IStatCollector =
    platform::MakeGuid("2b5dd38d-6b04-4d5c-a24b-17488ff0b71c");
inline constexpr IID IID_IScanStatRecord =
    platform::MakeGuid("46b6fef7-b7e2-41e5-9993-498bb9becdaa");
inline constexpr IID IID_ISpamStatRecord =
    platform::MakeGuid("938cf5e6-e1d2-4583-8422-003b41b7f00f");
inline constexpr IID IID_ILogEventSink = platform::MakeGuid("8efc8850-2167-4dcc-a0d7-38c47c1a2b48");
inline constexpr IID IID_IEventBroker = platform::MakeGuid("2421c9d7-65fc-4b48-998a-673f885f61c3");

// The named manual-reset event the service pulses when the logger section changed.
inline constexpr WCHAR kLoggerChangedEventName[] = u"{9863BA5E-351E-4ef1-905A-03D69829431A}";

namespace slots {

// IWatchdog up to GetServiceLog (slot 7).
struct WatchdogView : IUnknown {
    virtual HRESULT Reserved(DWORD, DWORD) = 0;            // 3
    virtual HRESULT GetScanKeeper(IUnknown** out) = 0;     // 4
    virtual HRESULT GetConfig(IUnknown** out) = 0;         // 5
    virtual HRESULT GetUpdaterFacade(IUnknown** out) = 0;  // 6
    virtual HRESULT GetServiceLog(IUnknown** out) = 0;     // 7

protected:
    ~WatchdogView() = default;
};

// IStatCollector: slot 3 submits a filled record, slot 4 creates one of a kind (1 scan,
// 2 spam).
struct StatCollectorView : IUnknown {
    virtual HRESULT Submit(IUnknown* record) = 0;                 // 3
    virtual HRESULT CreateRecord(LONG kind, IUnknown** out) = 0;  // 4

protected:
    ~StatCollectorView() = default;
};

// IScanStatRecord: texts in slots 4, 5 and 7, numbers in 6, 8, 9 and 10 (slot 3 is not
// used by the log client).
struct ScanStatRecordView : IUnknown {
    virtual HRESULT Unused3() = 0;
    virtual HRESULT SetText4(BSTR) = 0;
    virtual HRESULT SetText5(BSTR) = 0;
    virtual HRESULT SetNumber6(LONG) = 0;
    virtual HRESULT SetText7(BSTR) = 0;
    virtual HRESULT SetNumber8(LONG) = 0;
    virtual HRESULT SetNumber9(LONG) = 0;
    virtual HRESULT SetNumber10(LONG) = 0;

protected:
    ~ScanStatRecordView() = default;
};

// ISpamStatRecord: texts in slots 4 and 5, numbers in 6 to 9.
struct SpamStatRecordView : IUnknown {
    virtual HRESULT Unused3() = 0;
    virtual HRESULT SetText4(BSTR) = 0;
    virtual HRESULT SetText5(BSTR) = 0;
    virtual HRESULT SetNumber6(LONG) = 0;
    virtual HRESULT SetNumber7(LONG) = 0;
    virtual HRESULT SetNumber8(LONG) = 0;
    virtual HRESULT SetNumber9(LONG) = 0;

protected:
    ~SpamStatRecordView() = default;
};

// ILogEventSink: slot 6 takes one event as a number and a text.
struct LogEventSinkView : IUnknown {
    virtual HRESULT Unused3() = 0;
    virtual HRESULT Unused4() = 0;
    virtual HRESULT Unused5() = 0;
    virtual HRESULT TakeEvent(LONG number, BSTR text) = 0;  // 6

protected:
    ~LogEventSinkView() = default;
};

// IEventBroker: slot 7 delivers an event as ILogEventReport::ReportEvent carries it.
struct EventBrokerView : IUnknown {
    virtual HRESULT Unused3() = 0;
    virtual HRESULT Unused4() = 0;
    virtual HRESULT Unused5() = 0;
    virtual HRESULT Unused6() = 0;
    virtual HRESULT Deliver(DWORD eventId, DWORD timeLow, DWORD timeHigh, VARIANT* args,
                            BSTR sourceText) = 0;  // 7

protected:
    ~EventBrokerView() = default;
};

}  // namespace slots
}  // namespace logclient

TVG_DECLARE_IID(logclient::slots::WatchdogView, logclient::IID_IWatchdog);
TVG_DECLARE_IID(logclient::slots::StatCollectorView, logclient::IID_IStatCollector);
TVG_DECLARE_IID(logclient::slots::ScanStatRecordView, logclient::IID_IScanStatRecord);
TVG_DECLARE_IID(logclient::slots::SpamStatRecordView, logclient::IID_ISpamStatRecord);
TVG_DECLARE_IID(logclient::slots::LogEventSinkView, logclient::IID_ILogEventSink);
TVG_DECLARE_IID(logclient::slots::EventBrokerView, logclient::IID_IEventBroker);

// Every process that uses these interfaces registers their cross-process tables.
#include "logging/logiface_rpc.h"

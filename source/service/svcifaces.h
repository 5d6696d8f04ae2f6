// The service's own classes and interfaces: the component broker `Watchdog`
// (IWatchdog, IProdVersion), the facades it hands out, the event broker and the
// outbreak preventer. Every program and library that reaches the service includes
// this header.
//
// Thread-safety: every object behind these interfaces is free-threaded; any method
// may be called from any thread and any process at the same time.
#pragma once

#include "platform/guid.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

struct ReportStatusEntry;

inline constexpr CLSID CLSID_Watchdog = platform::MakeGuid("b9e69a43-feed-4ea5-8274-e96e51231c27");
inline constexpr GUID APPID_Watchdog = platform::MakeGuid("f7795aa7-df35-4ff1-98e8-c01a58a392bd");
inline constexpr GUID LIBID_Watchdog = platform::MakeGuid("899a4d2b-1469-4e48-b54b-63ded27ad8b3");
inline constexpr IID IID_IWatchdog = platform::MakeGuid("1693d450-0f8c-475f-9d17-3f4831c94cc6");
inline constexpr IID IID_IProdVersion = platform::MakeGuid("cf10a1d7-8181-43b9-86bb-780af9ab2f29");
inline constexpr IID IID_IUpdaterFacade =
    platform::MakeGuid("35aeb78e-083c-4be2-a568-2156db95a244");
inline constexpr IID IID_IReportFacade = platform::MakeGuid("e8b530a6-a3b5-4982-946c-bcaec2d36ee4");
inline constexpr IID IID_INotifierFacade =
    platform::MakeGuid("316d548c-bfbb-4af3-b3cb-7f65b1516621");
inline constexpr IID IID_ILogFacade = platform::MakeGuid("54859e7b-1f7b-46d5-afc2-d2b734228835");
inline constexpr IID IID_IEventBroker = platform::MakeGuid("2421c9d7-65fc-4b48-998a-673f885f61c3");
inline constexpr IID IID_IEventSubscriber =
    platform::MakeGuid("aa8d1048-94c3-47b8-ab83-c11d12792e4b");
inline constexpr IID IID_ILogEventSink = platform::MakeGuid("8efc8850-2167-4dcc-a0d7-38c47c1a2b48");
inline constexpr IID IID_IOutbreakFacade =
    platform::MakeGuid("fb1abc37-0adc-4f65-898d-ae0d0d95fc3b");

inline constexpr char16_t kWatchdogProgId[] = u"TVG4Exchange.Watchdog.Watchdog.1";
inline constexpr char16_t kWatchdogVersionIndependentProgId[] = u"TVG4Exchange.Watchdog.Watchdog";
inline constexpr char16_t kServiceName[] = u"QTVG4E";

// The component broker. Every getter creates its component on first use, keeps it
// and hands it out with a new reference; the caller queries the interface it needs.
struct IWatchdog : IUnknown {
    virtual HRESULT Reserved(DWORD a, DWORD b) = 0;  // E_NOTIMPL
    virtual HRESULT GetScanKeeper(IUnknown** out) = 0;
    virtual HRESULT GetConfig(IUnknown** out) = 0;
    virtual HRESULT GetUpdaterFacade(IUnknown** out) = 0;
    virtual HRESULT GetServiceLog(IUnknown** out) = 0;
    virtual HRESULT GetLogFacade(IUnknown** out) = 0;
    virtual HRESULT GetStatMgr(IUnknown** out) = 0;
    virtual HRESULT GetReportMgr(IUnknown** out) = 0;
    virtual HRESULT GetReportFacade(IUnknown** out) = 0;
    virtual HRESULT GetBackup(IUnknown** out) = 0;
    virtual HRESULT GetUpdater(IUnknown** out) = 0;
    virtual HRESULT GetTasker(IUnknown** out) = 0;
    virtual HRESULT GetNotifierFacade(IUnknown** out) = 0;
    virtual HRESULT GetNotifier(IUnknown** out) = 0;
    virtual HRESULT GetOutbreakPreventer(IUnknown** out) = 0;
    virtual HRESULT GetEventBroker(IUnknown** out) = 0;
    virtual HRESULT NoOp(DWORD ignored) = 0;  // S_OK: the service answers

protected:
    ~IWatchdog() = default;
};

struct IProdVersion : IUnknown {
    virtual HRESULT GetLevel(DWORD* level) = 0;            // 2
    virtual HRESULT GetCompatLevel(DWORD* level) = 0;      // 1
    virtual HRESULT GetProductVersion(BSTR* version) = 0;  // "a.b.c.d"

protected:
    ~IProdVersion() = default;
};

struct IUpdaterFacade : IUnknown {
    virtual HRESULT RunUpdater() = 0;     // the updater's settings reload
    virtual HRESULT RunFirstTask() = 0;   // anti-virus bases update task, now
    virtual HRESULT RunSecondTask() = 0;  // content-filtering bases update task, now
    virtual HRESULT StartBackgroundScan() = 0;

protected:
    ~IUpdaterFacade() = default;
};

struct IReportFacade : IUnknown {
    virtual HRESULT ReloadSettings() = 0;
    virtual HRESULT StartReport(GUID reportId) = 0;
    virtual HRESULT EnumReports(DWORD* count, ReportStatusEntry** reports) = 0;

protected:
    ~IReportFacade() = default;
};

struct INotifierFacade : IUnknown {
    virtual HRESULT Init(IUnknown* notifier) = 0;
    virtual HRESULT Term() = 0;
    virtual HRESULT SendTestMail(BSTR recipients, BSTR subject, BSTR body) = 0;
    virtual HRESULT SendTestNetMessage(BSTR recipients, BSTR text) = 0;

protected:
    ~INotifierFacade() = default;
};

struct ILogFacade : IUnknown {
    virtual HRESULT ReloadSettings() = 0;

protected:
    ~ILogFacade() = default;
};

struct IEventBroker : IUnknown {
    virtual HRESULT Start() = 0;
    virtual HRESULT Stop() = 0;
    virtual HRESULT Subscribe(IUnknown* subscriber) = 0;
    virtual HRESULT Unsubscribe(IUnknown* subscriber) = 0;
    virtual HRESULT Deliver(DWORD eventId, DWORD timeLow, DWORD timeHigh, VARIANT* data,
                            BSTR text) = 0;

protected:
    ~IEventBroker() = default;
};

// Implemented by the broker's subscribers (outside the system). The pointers are
// valid only during the call.
struct IEventSubscriber : IUnknown {
    virtual HRESULT OnEvent(DWORD eventId, DWORD timeLow, DWORD timeHigh, VARIANT* data,
                            BSTR text) = 0;

protected:
    ~IEventSubscriber() = default;
};

// The outbreak preventer as the service and its log sink drive it.
struct ILogEventSink : IUnknown {
    virtual HRESULT Init(IUnknown* cfgMgr, IUnknown* notifier) = 0;
    virtual HRESULT Term() = 0;
    virtual HRESULT Reload() = 0;
    // One detection: kind 2 or 3 infected, 4 suspicious, 5 damaged; always S_OK.
    virtual HRESULT OnLogEvent(LONG kind, BSTR name) = 0;

protected:
    ~ILogEventSink() = default;
};

// The outbreak preventer as the console and the import tool reach it.
struct IOutbreakFacade : IUnknown {
    virtual HRESULT Reload() = 0;
    virtual HRESULT Reserved1(DWORD a, DWORD b, DWORD c) = 0;  // E_NOTIMPL
    virtual HRESULT Reserved2(DWORD a, DWORD b) = 0;           // E_NOTIMPL

protected:
    ~IOutbreakFacade() = default;
};

TVG_DECLARE_IID(IWatchdog, IID_IWatchdog);
TVG_DECLARE_IID(IProdVersion, IID_IProdVersion);
TVG_DECLARE_IID(IUpdaterFacade, IID_IUpdaterFacade);
TVG_DECLARE_IID(IReportFacade, IID_IReportFacade);
TVG_DECLARE_IID(INotifierFacade, IID_INotifierFacade);
TVG_DECLARE_IID(ILogFacade, IID_ILogFacade);
TVG_DECLARE_IID(IEventBroker, IID_IEventBroker);
TVG_DECLARE_IID(IEventSubscriber, IID_IEventSubscriber);
TVG_DECLARE_IID(ILogEventSink, IID_ILogEventSink);
TVG_DECLARE_IID(IOutbreakFacade, IID_IOutbreakFacade);

// The cross-process tables: every module that reaches the service registers them.
#include "service/svcrpc.h"

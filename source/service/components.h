// Interfaces of the in-process components the service creates by CLSID and whose
// home is another subsystem (task manager, notifier, report manager, backup front
// end, object store). Only what the service and its facades call is relied on;
// the slot order is the components' own, so the methods the service does not call
// are declared with their place kept.
//
// Thread-safety: the components are free-threaded.
#pragma once

#include "platform/guid.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"
#include "streamstore/iblobstore.h"  // CLSID_BlobStore

inline constexpr CLSID CLSID_Tasker = platform::MakeGuid("0357bbb7-96cd-4219-8a95-62c9ef184a0d");
inline constexpr IID IID_ITasker = platform::MakeGuid("cdb0a304-2531-43ba-b2d2-84627fbf9127");
inline constexpr CLSID CLSID_Notifier = platform::MakeGuid("4cc9ed0a-338f-4c46-8695-79010c109b65");
inline constexpr IID IID_INotifier = platform::MakeGuid("37ec4db4-44a1-431e-912b-17061ef833a3");
inline constexpr CLSID CLSID_ReportMgr = platform::MakeGuid("c5003869-425b-4ac2-9143-63ed272673cc");
inline constexpr IID IID_IReportMgr = platform::MakeGuid("de2d01f6-cb1d-412a-8531-93a3e84f4cc6");
inline constexpr CLSID CLSID_BackupVault =
    platform::MakeGuid("09861372-feba-4a4c-98cc-f68299586b47");
inline constexpr IID IID_IVaultInit = platform::MakeGuid("46138090-72a7-4089-b80c-e5234d07472f");

struct ITasker : IUnknown {
    virtual HRESULT Start() = 0;
    virtual HRESULT Stop() = 0;
    virtual HRESULT CreateTask(IUnknown** task) = 0;
    virtual HRESULT AddTask(IUnknown* task) = 0;
    virtual HRESULT RemoveTask(REFGUID taskId) = 0;
    // Posts a run-now request for the task; S_OK at once, E_UNEXPECTED unless running.
    virtual HRESULT RunTaskNow(GUID taskId) = 0;
    virtual HRESULT UpdateTask(IUnknown* task) = 0;

protected:
    ~ITasker() = default;
};
TVG_DECLARE_IID(ITasker, IID_ITasker);

// Notification channels.
inline constexpr DWORD kNotifyMail = 1;
inline constexpr DWORD kNotifyNetSend = 2;
inline constexpr DWORD kNotifyEventLog = 3;

struct INotifier : IUnknown {
    virtual HRESULT Init(IUnknown* cfgMgr) = 0;
    virtual HRESULT Term() = 0;
    // Queues one notification; the strings stay the caller's.
    virtual HRESULT Notify(DWORD channel, BSTR from, BSTR to, BSTR subject, BSTR body) = 0;

protected:
    ~INotifier() = default;
};
TVG_DECLARE_IID(INotifier, IID_INotifier);

// One element of IReportMgr::EnumReports (20 bytes).
struct ReportStatusEntry {
    GUID id;
    DWORD status;
};

struct IReportMgr : IUnknown {
    virtual HRESULT Init(IUnknown* cfgMgr, IUnknown* tasker, IUnknown* statMgr) = 0;
    virtual HRESULT Term() = 0;
    virtual HRESULT ReloadSettings() = 0;
    virtual HRESULT StartReport(GUID reportId) = 0;
    // The array comes from the task allocator; the caller frees it.
    virtual HRESULT EnumReports(DWORD* count, ReportStatusEntry** reports) = 0;

protected:
    ~IReportMgr() = default;
};
TVG_DECLARE_IID(IReportMgr, IID_IReportMgr);

struct IVaultInit : IUnknown {
    virtual HRESULT Init(IUnknown* cfgMgr, IUnknown* blobStore) = 0;
    virtual HRESULT Term() = 0;
    virtual HRESULT ReloadSettings() = 0;

protected:
    ~IVaultInit() = default;
};
TVG_DECLARE_IID(IVaultInit, IID_IVaultInit);

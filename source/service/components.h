// Interfaces of the in-process components the service creates by CLSID and whose
// home is another subsystem (notifier, backup front end, object store); the task
// manager and the report manager declare theirs in their own public headers. Only
// what the service and its facades call is relied on; the slot order is the
// components' own, so the methods the service does not call are declared with their
// place kept.
//
// Thread-safety: the components are free-threaded.
#pragma once

#include "platform/guid.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"
#include "reports/reportmgr.h"
#include "tasks/tasker.h"

inline constexpr CLSID CLSID_Notifier = platform::MakeGuid("4cc9ed0a-338f-4c46-8695-79010c109b65");
inline constexpr IID IID_INotifier = platform::MakeGuid("37ec4db4-44a1-431e-912b-17061ef833a3");
inline constexpr CLSID CLSID_BackupVault =
    platform::MakeGuid("09861372-feba-4a4c-98cc-f68299586b47");
inline constexpr IID IID_IVaultInit = platform::MakeGuid("46138090-72a7-4089-b80c-e5234d07472f");
inline constexpr CLSID CLSID_BlobStore = platform::MakeGuid("413195aa-cd91-4601-be5b-26f6e9b4d46a");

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

struct IVaultInit : IUnknown {
    virtual HRESULT Init(IUnknown* cfgMgr, IUnknown* blobStore) = 0;
    virtual HRESULT Term() = 0;
    virtual HRESULT ReloadSettings() = 0;

protected:
    ~IVaultInit() = default;
};
TVG_DECLARE_IID(IVaultInit, IID_IVaultInit);

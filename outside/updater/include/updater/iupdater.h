// Interface of the outside updater component `Updater`, created by the service and
// wrapped by its updater facade.
//
// Thread-safety: the component is free-threaded; every method may be called from
// any thread.
#pragma once

#include "platform/guid.h"
#include "platform/unknown.h"

inline constexpr CLSID CLSID_Updater = platform::MakeGuid("4b68f7ad-0591-4c95-8b0e-200ee5f89ef1");
inline constexpr IID IID_IUpdater = platform::MakeGuid("f13ecd5c-9112-486c-9b5d-a024e7c23a06");

// The task manager tasks the updater stands behind: update of the anti-virus
// bases and of the content-filtering bases.
inline constexpr GUID kUpdateAvBasesTask =
    platform::MakeGuid("c61f1190-68f2-48f6-a61d-1db2284f0e43");
inline constexpr GUID kUpdateAsBasesTask =
    platform::MakeGuid("b726d897-6e11-4198-ad99-1071a3ae2f70");

struct IUpdater : IUnknown {
    // (configuration manager, task manager, scanner administration); E_POINTER for a
    // null argument, E_UNEXPECTED when already initialised.
    virtual HRESULT Init(IUnknown* cfgMgr, IUnknown* tasker, IUnknown* scanKeeper) = 0;
    // S_OK; S_FALSE when not initialised.
    virtual HRESULT Term() = 0;
    // Re-reads the updater's settings; E_UNEXPECTED when not initialised.
    virtual HRESULT ReloadSettings() = 0;
    // Runs one update of the given kind now (0 anti-virus, 1 content filtering).
    virtual HRESULT UpdateNow(DWORD kind) = 0;
    // Count of updates run and of settings reloads since Init.
    virtual HRESULT GetCounts(DWORD* updates, DWORD* reloads) = 0;
    // Starts a background rescan of the protected stores through the scanner
    // administration: S_OK started, S_FALSE not started.
    virtual HRESULT StartBackgroundScan() = 0;

protected:
    ~IUpdater() = default;
};
TVG_DECLARE_IID(IUpdater, IID_IUpdater);

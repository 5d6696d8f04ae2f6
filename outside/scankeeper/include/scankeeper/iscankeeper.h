// Interface of the scanner administration component `ScanKeeper`, created by the
// service and handed to the updater and the console. The scanner managers of the mail
// hosts register with it (IScannerRegistration), which is how it reaches them to
// have settings re-read.
//
// Thread-safety: the component is free-threaded; every method may be called from
// any thread.
#pragma once

#include "platform/guid.h"
#include "platform/unknown.h"

inline constexpr CLSID CLSID_ScanKeeper =
    platform::MakeGuid("93c558c7-d593-446c-acb6-089d6e23d8dd");
inline constexpr IID IID_IScanKeeper = platform::MakeGuid("37bcc3a5-530d-4c90-a5d5-bb31bf9571a5");

struct IScanKeeper : IUnknown {
    // (task manager) -> S_OK; S_FALSE when already initialised.
    virtual HRESULT Init(IUnknown* tasker) = 0;
    // S_OK; S_FALSE when not initialised.
    virtual HRESULT Term() = 0;
    // Has every registered scanner manager re-read its ScanMgr settings: S_OK when each
    // one did (or none is registered), E_FAIL when one could not.
    virtual HRESULT ReloadScanMgrSettings() = 0;
    // Has the scanner managers that drive the anti-spam engine (the SMTP client's)
    // reload it, so that it takes up the anti-spam address settings: as above.
    virtual HRESULT ReloadSpamNetSettings() = 0;
    // Asks every registered scanning client to rescan its protected stores. S_OK
    // when a rescan was started, S_FALSE when none could be (not initialised, or
    // one already running).
    virtual HRESULT StartBackgroundScan() = 0;
    // Number of background scans started since Init.
    virtual HRESULT GetScanCount(DWORD* count) = 0;

protected:
    ~IScanKeeper() = default;
};
TVG_DECLARE_IID(IScanKeeper, IID_IScanKeeper);

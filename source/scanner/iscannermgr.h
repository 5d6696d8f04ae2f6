// The scanner manager's COM class ScannerMgr and its two interfaces, as the mail
// plug-ins see them: IScannerMgrControl registers and unregisters a scanning client
// and controls the engines; IScannerMgr scans object-store objects. The result
// record ScanResultT and the status values come from the engine host's header.
//
// Thread-safety: the object is free-threaded; any method from any thread.
#pragma once

#include "enginehost/engineapi.h"
#include "platform/guid.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

inline constexpr CLSID CLSID_ScannerMgr =
    platform::MakeGuid("D80EB5F9-F335-46D2-B2F1-1FAFEB71B31D");
inline constexpr IID IID_IScannerMgr = platform::MakeGuid("69978778-3084-41E3-AAB5-1AE1F543C9B5");
inline constexpr IID IID_IScannerMgrControl =
    platform::MakeGuid("A37C82BA-FE9D-448B-A0B9-5D54F84BA8B8");
inline constexpr IID IID_IScannerRegistration =
    platform::MakeGuid("E8374BC7-0BC5-49EA-9592-130D8C0611A7");

inline constexpr char16_t kScannerMgrProgId[] = u"TVG4Exchange.Scanner.ScannerMgr.1";
inline constexpr char16_t kStoreClientName[] = u"ExchangeInformationStore";
inline constexpr char16_t kSmtpClientName[] = u"ExchangeSmtpEvents";

// Results of the control operations (success codes that are not S_OK, and their
// failure counterparts).
inline constexpr HRESULT SCANMGR_S_RELOADED = TVG_HR(0x4CC1000D);
inline constexpr HRESULT SCANMGR_E_RELOAD = TVG_HR(0xCCC1100C);
inline constexpr HRESULT SCANMGR_S_RESTARTED = TVG_HR(0x4CC1000A);
inline constexpr HRESULT SCANMGR_E_RESTART = TVG_HR(0xCCC11009);

// Flags of IScannerMgr::Scan: which engines look at the object, and whether the
// anti-virus engine may cure it in the object store. A message body is never cured in
// place, so the store plug-in scans one with kScanNoCure.
inline constexpr DWORD kScanAntiVirus = 0x1;
inline constexpr DWORD kScanAntiSpam = 0x2;
inline constexpr DWORD kScanNoCure = 0x1000;

struct IScannerMgr : IUnknown {
    // Queues the object for a worker and returns at once; see the implementation
    // for what becomes of such a task.
    virtual HRESULT ScanAsync(GUID objectId, IUnknown* callback, DWORD value, DWORD, DWORD) = 0;
    // Scans the object-store object and waits for the answer. S_OK once a worker
    // has run the task: the outcome is in result->dwStatus (sresultAvScanError for
    // a failed scan, sresultAvTimeout when the engine ran out of time).
    virtual HRESULT Scan(GUID objectId, DWORD flags, DWORD timeLimit, ScanResultT* result) = 0;
    virtual HRESULT Reserved5(DWORD, DWORD, DWORD, DWORD) = 0;  // E_NOTIMPL
    virtual HRESULT Reserved6() = 0;                            // E_NOTIMPL

protected:
    ~IScannerMgr() = default;
};
TVG_DECLARE_IID(IScannerMgr, IID_IScannerMgr);

struct IScannerMgrControl : IUnknown {
    virtual HRESULT ReloadSettings() = 0;
    virtual HRESULT Init(BSTR clientName) = 0;
    virtual HRESULT Term() = 0;
    virtual HRESULT GetClientName(BSTR* name) = 0;  // the caller frees the name
    virtual HRESULT RestartEngines() = 0;

protected:
    ~IScannerMgrControl() = default;
};
TVG_DECLARE_IID(IScannerMgrControl, IID_IScannerMgrControl);

// What the manager calls on the scanner administration component.
struct IScannerRegistration : IUnknown {
    virtual HRESULT RegisterScanner(IUnknown* scanner, BSTR clientName) = 0;
    virtual HRESULT UnregisterScanner(IUnknown* scanner, BSTR clientName) = 0;

protected:
    ~IScannerRegistration() = default;
};
TVG_DECLARE_IID(IScannerRegistration, IID_IScannerRegistration);

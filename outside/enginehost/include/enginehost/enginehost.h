// The scanning engine host: a COM class that loads one engine library (named by
// the "ENGINEDll" property, only from the product's own library folder) and scans
// object-store objects through that library's exports. Two forms: in-process
// (CLSID_EngineHostInProc) and local server (CLSID_EngineHostLocal, its own
// process, which also answers IEngineProcess).
//
// Thread-safety: one host instance serves one caller (one scanner worker);
// ScanObject may be called while another thread calls Stop only in that Stop
// waits for nothing the scan holds. Instances are independent.
#pragma once

#include "enginehost/engineapi.h"
#include "platform/guid.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

inline constexpr CLSID CLSID_EngineHostInProc =
    platform::MakeGuid("3D59752E-100A-48F6-BE99-399C08B8DA71");
inline constexpr CLSID CLSID_EngineHostLocal =
    platform::MakeGuid("ABB79760-2C4B-4608-B2EB-95B55CBE967D");
inline constexpr IID IID_IEngineHost = platform::MakeGuid("45AAC046-0726-43FA-B07B-32B17BCE59B0");
inline constexpr IID IID_IEngineScan = platform::MakeGuid("BA6D08FA-04F8-48E1-B57E-6E480A55833E");
inline constexpr IID IID_IEngineProcess =
    platform::MakeGuid("9624022D-2BE7-422E-B529-59ADCA15968D");

struct IEngineHost : IUnknown {
    virtual HRESULT Reload() = 0;                                      // slot 3
    virtual HRESULT GetProperty(BSTR name, BSTR* value) = 0;           // slot 4, set values
    virtual HRESULT SetProperty(BSTR name, BSTR value) = 0;            // slot 5
    virtual HRESULT GetSubset(DWORD subsetId, IUnknown** subset) = 0;  // slot 6, E_NOTIMPL
    virtual HRESULT SetSubset(DWORD subsetId, IUnknown* subset) = 0;   // slot 7
    // The list comes from CoTaskMemAlloc; the caller frees it.
    virtual HRESULT GetSubsets(DWORD* count, DWORD** ids) = 0;  // slot 8
    virtual HRESULT Stop() = 0;                                 // slot 9

protected:
    ~IEngineHost() = default;
};
TVG_DECLARE_IID(IEngineHost, IID_IEngineHost);

struct IEngineScan : IUnknown {
    // Slots 3-5 are not used by the system (E_NOTIMPL).
    virtual HRESULT Reserved3() = 0;
    virtual HRESULT Reserved4() = 0;
    virtual HRESULT Reserved5() = 0;
    // Scans the object-store object; ENGINE_E_TIMEOUT when the time limit ran out.
    virtual HRESULT ScanObject(GUID objectId, DWORD flags, DWORD timeLimit,
                               ScanResultT** result) = 0;  // slot 6

protected:
    ~IEngineScan() = default;
};
TVG_DECLARE_IID(IEngineScan, IID_IEngineScan);

struct IEngineProcess : IUnknown {
    virtual HRESULT GetProcessId(DWORD* pid) = 0;  // slot 3

protected:
    ~IEngineProcess() = default;
};
TVG_DECLARE_IID(IEngineProcess, IID_IEngineProcess);

// The cross-process tables: every module that uses the host registers them.
#include "enginehost/enginerpc.h"

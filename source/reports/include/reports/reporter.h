// The contract between the report manager and the report generators: the two
// interfaces every generator carries, the start record and the generator classes.
//
// Thread-safety: generators are free-threaded; the manager calls Run on its pool
// threads and the other methods under its own lock.
#pragma once

#include "platform/guid.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

inline constexpr CLSID CLSID_ExchAvReporter =
    platform::MakeGuid("62b6edad-8957-41f3-ad09-880e5a5bf083");
inline constexpr CLSID CLSID_ExchAsReporter =
    platform::MakeGuid("dcd77a8e-aa2a-4fa5-9c5d-97255ec8b1f0");
inline constexpr CLSID CLSID_ExchTrafficReporter =
    platform::MakeGuid("e25a07c3-b892-44f9-be8c-62a1dac1cf12");
inline constexpr IID IID_IReporter = platform::MakeGuid("6f0e0af8-53fc-4fde-b83f-cea709c0a921");
inline constexpr IID IID_IReporterInfo = platform::MakeGuid("bf5cad30-405b-4af4-ae64-861a00eea4ba");

// Generator status values.
inline constexpr LONG kReporterIdle = 1;
inline constexpr LONG kReporterRunning = 3;

// What IReporter::Start receives: the report task's period, output and mail
// settings. The strings stay the caller's; the generator copies what it keeps.
struct ReportStartSettings {
    DWORD reserved[5];
    DWORD ReportPeriod;      // 1 the last N units up to now, 2 explicit
    DWORD RecentCount;       // N
    DWORD ReportRecentType;  // 1 hours, 2 days, 3 weeks, 4 months, 5 years
    FILETIME From;           // explicit period, local time
    FILETIME To;
    DWORD Publish;
    BSTR PublishDir;
    DWORD SendByEmail;
    BSTR bsTo;
    BSTR bsCC;
    BSTR Name;
};

struct IReporter : IUnknown {
    // The statistics connection (an object answering the ADO connection).
    virtual HRESULT Init(IUnknown* connection) = 0;
    virtual HRESULT Start(ReportStartSettings settings) = 0;
    // One step: S_FALSE while more steps follow, S_OK at the end, a failure code.
    virtual HRESULT Run() = 0;
    virtual HRESULT Cancel() = 0;
    virtual HRESULT GetStatus(LONG* status) = 0;

protected:
    ~IReporter() = default;
};
TVG_DECLARE_IID(IReporter, IID_IReporter);

struct IReporterInfo : IUnknown {
    virtual HRESULT GetClsid(CLSID* clsid) = 0;
    // The configuration manager.
    virtual HRESULT SetConfig(IUnknown* cfgMgr) = 0;
    virtual HRESULT ReloadSettings(LONG unused) = 0;

protected:
    ~IReporterInfo() = default;
};
TVG_DECLARE_IID(IReporterInfo, IID_IReporterInfo);

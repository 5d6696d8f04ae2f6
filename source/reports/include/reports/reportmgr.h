// Public contract of the report manager `tvgreps`: its class, its interface and the
// status record of EnumReports.
//
// Thread-safety: the manager is free-threaded; calls may arrive on any thread.
#pragma once

#include "platform/guid.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

inline constexpr CLSID CLSID_ReportMgr = platform::MakeGuid("c5003869-425b-4ac2-9143-63ed272673cc");
inline constexpr IID IID_IReportMgr = platform::MakeGuid("de2d01f6-cb1d-412a-8531-93a3e84f4cc6");

// Refusals of StartReport.
inline constexpr HRESULT REPORTMGR_E_UNKNOWN_REPORT = HRESULT(0x80040001u);
inline constexpr HRESULT REPORTMGR_E_BUSY = HRESULT(0x80040002u);

// One element of IReportMgr::EnumReports (20 bytes): the report and its generator's
// status (1 idle, 3 a run is in progress).
struct ReportStatusEntry {
    GUID id;
    DWORD status;
};

struct IReportMgr : IUnknown {
    // (configuration manager, task manager, statistics component).
    virtual HRESULT Init(IUnknown* cfgMgr, IUnknown* tasker, IUnknown* statMgr) = 0;
    virtual HRESULT Term() = 0;
    virtual HRESULT ReloadSettings() = 0;
    // S_OK when the run is queued; REPORTMGR_E_UNKNOWN_REPORT, REPORTMGR_E_BUSY, or
    // the failure of preparing or starting the generator.
    virtual HRESULT StartReport(GUID reportId) = 0;
    // The array comes from the task allocator; the caller frees it.
    virtual HRESULT EnumReports(DWORD* count, ReportStatusEntry** reports) = 0;

protected:
    ~IReportMgr() = default;
};
TVG_DECLARE_IID(IReportMgr, IID_IReportMgr);

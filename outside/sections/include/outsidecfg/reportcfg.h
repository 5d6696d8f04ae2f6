// The report tasks section (Report): a configuration section of an outside component.
// Its subset id is the IID of its interface; the class lives in OutsideSections.
//
// The interface is dual: slots 0-2 are IUnknown, 3-6 IDispatch, own methods start at
// slot 7, and the declaration order below is the slot order callers rely on. Setters
// copy what they receive; getters of strings return a new BSTR, getters of lists an
// array from the COM task allocator (the Free* helpers free it with its strings).
// Requested for writing, the section crosses processes by reference through the table
// at the end, compiled once into tvgrpc_outsidecfg.
//
// Thread-safety: the section object is free-threaded; every method holds its lock.
#pragma once

#include "outsidecfg/common.h"

// IReportCfg::AddReport refusals.
inline constexpr HRESULT REPORTCFG_E_NAME_EXISTS = TVG_HR(0x80040001);
inline constexpr HRESULT REPORTCFG_E_BAD_NAME = TVG_HR(0x80040002);
inline constexpr IID IID_IReportCfg = platform::MakeGuid("4eef5d35-70e5-495d-9f90-aa97f92df461");
inline constexpr CLSID CLSID_ReportCfg = platform::MakeGuid("93f2b800-e60c-4fb6-898b-cf3d033a5c87");

// One report task.
struct ReportDescr {
    GUID id;
    BSTR Name;
    BSTR Desc;
    DWORD Enabled;
    DWORD Type;  // 1 anti-virus, 2 anti-spam, 3 traffic
    DWORD ReportPeriod;
    DWORD RecentCount;
    DWORD ReportRecentType;
    FILETIME From;
    FILETIME To;
    DWORD ReportFreq;
    DWORD SpecifiedDayMask;
    DWORD MonthlyDay;
    FILETIME runTime;
    DWORD Publish;
    BSTR PublishDir;
    DWORD SendByEmail;
    BSTR bsTo;
    BSTR bsCC;
};

struct IReportCfg : IDispatch {
    virtual HRESULT GetReports(ULONG* count, ReportDescr** reports) = 0;  // 7
    // Appends a copy. REPORTCFG_E_NAME_EXISTS when a task with that name or that id
    // is already in the section; REPORTCFG_E_BAD_NAME for an empty or blank name.
    virtual HRESULT AddReport(ReportDescr* report) = 0;  // 8
    // E_INVALIDARG when no task has that id.
    virtual HRESULT RemoveReport(GUID id) = 0;                 // 9
    virtual HRESULT GetDefaultReportFolder(BSTR* folder) = 0;  // 10
    virtual HRESULT SetDefaultReportFolder(BSTR folder) = 0;   // 11

protected:
    ~IReportCfg() = default;
};

TVG_DECLARE_IID(IReportCfg, IID_IReportCfg);

inline void FreeReportDescrStrings(ReportDescr& r) {
    for (BSTR s : {r.Name, r.Desc, r.PublishDir, r.bsTo, r.bsCC}) SysFreeString(s);
}
inline void FreeReportDescrs(ReportDescr* reports, ULONG count) {
    if (!reports) return;
    for (ULONG i = 0; i < count; ++i) FreeReportDescrStrings(reports[i]);
    CoTaskMemFree(reports);
}

// ---- Cross-process table -------------------------------------------------------------
template <>
struct platform::rpc::RecordFields<ReportDescr> {
    static constexpr auto value = std::make_tuple(
        &ReportDescr::id, &ReportDescr::Name, &ReportDescr::Desc, &ReportDescr::Enabled,
        &ReportDescr::Type, &ReportDescr::ReportPeriod, &ReportDescr::RecentCount,
        &ReportDescr::ReportRecentType, &ReportDescr::From, &ReportDescr::To,
        &ReportDescr::ReportFreq, &ReportDescr::SpecifiedDayMask, &ReportDescr::MonthlyDay,
        &ReportDescr::runTime, &ReportDescr::Publish, &ReportDescr::PublishDir,
        &ReportDescr::SendByEmail, &ReportDescr::bsTo, &ReportDescr::bsCC);
};
namespace outsidecfg::rpc {
using ReportCfgRpc =
    DualInterface<IReportCfg, Method<&IReportCfg::GetReports, Out, OutArray<0>>,
                  Method<&IReportCfg::AddReport, In>, Method<&IReportCfg::RemoveReport>,
                  Method<&IReportCfg::GetDefaultReportFolder>,
                  Method<&IReportCfg::SetDefaultReportFolder>>;
TVG_RPC_TABLE(ReportCfgRpc);
}  // namespace outsidecfg::rpc

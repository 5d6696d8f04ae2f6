// The report builder section (ReportBuilder): a configuration section of an outside
// component. Its subset id is the IID of its interface; the class lives in
// OutsideSections.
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

inline constexpr IID IID_IReportBuilderCfg =
    platform::MakeGuid("22b4113b-9dc1-43be-807d-ab45b1125fb4");
inline constexpr CLSID CLSID_ReportBuilderCfg =
    platform::MakeGuid("a3708d3e-e6f3-45a3-b9b6-03461f214a37");

struct IReportBuilderCfg : IDispatch {
    virtual HRESULT getMaxLinesEnabled(DWORD* value) = 0;  // 7
    virtual HRESULT setMaxLinesEnabled(DWORD value) = 0;
    virtual HRESULT getMaxLines(LONG* value) = 0;  // 9
    virtual HRESULT setMaxLines(LONG value) = 0;

protected:
    ~IReportBuilderCfg() = default;
};

TVG_DECLARE_IID(IReportBuilderCfg, IID_IReportBuilderCfg);

// ---- Cross-process table -------------------------------------------------------------
namespace outsidecfg::rpc {
using ReportBuilderCfgRpc =
    DualInterface<IReportBuilderCfg,
                  OCFG_RPC_PAIR(IReportBuilderCfg, getMaxLinesEnabled, setMaxLinesEnabled),
                  OCFG_RPC_PAIR(IReportBuilderCfg, getMaxLines, setMaxLines)>;
TVG_RPC_TABLE(ReportBuilderCfgRpc);
}  // namespace outsidecfg::rpc

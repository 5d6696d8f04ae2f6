// The scanner manager section (ScanMgr) and the engine subsets it hands out: a
// configuration section of an outside component. Its subset id is the IID of its
// interface; the class lives in OutsideSections.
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

// Engine settings subsets handed out by IScanMgrCfg::getEngineSubset.
inline constexpr DWORD kAvEngineSubset = 1001;
inline constexpr DWORD kSpamEngineSubset = 1002;
inline constexpr IID IID_IScanMgrCfg = platform::MakeGuid("43cbe8f1-b68e-4ecb-84d9-adf9b06bd1dd");
inline constexpr CLSID CLSID_ScanMgrCfg =
    platform::MakeGuid("c78da139-f50f-4858-97bc-518ed3c0a9c5");
inline constexpr IID IID_IScanMgrCfg2 = platform::MakeGuid("0125d6f8-a63e-40e9-9623-5062413d8112");
// The anti-spam engine's settings subset: slot 3 unused, slot 4 the filter setting
// (the section's SpamFilterSetting: where the anti-spam daemon listens and its
// thresholds, as outside/spamfilter reads it).
inline constexpr IID IID_ISpamEngineSubset =
    platform::MakeGuid("83aa2332-1744-49ae-8942-00f7f5d3595d");

// One scanning client and its engine pool.
struct ClientEngineT {
    GUID guid;  // record identifier
    BSTR Name;  // client name, e.g. "ExchangeInformationStore"
    GUID EngineGuid;
    DWORD InProcCount;
    DWORD OutProcCount;
    DWORD Options;
    BSTR EngineDll;
    BSTR BaseFolder;
    BSTR TempFolder;
    BSTR ReserveFolder;
    BSTR BaseDate;  // "ddMMyyyy hhmm"
};

struct IScanMgrCfg : IDispatch {
    virtual HRESULT setTaskQueue(DWORD value) = 0;                                // 7
    virtual HRESULT getTaskQueue(DWORD* value) = 0;                               // 8
    virtual HRESULT getClientEngineCount(DWORD* count) = 0;                       // 9
    virtual HRESULT getClientEngines(DWORD* count, ClientEngineT** engines) = 0;  // 10
    // Replaces the whole list.
    virtual HRESULT setClientEngines(DWORD count, ClientEngineT* engines) = 0;  // 11
    // The settings of one engine subset (kAvEngineSubset: IAvEngineSubset,
    // kSpamEngineSubset: ISpamEngineSubset) for the client named setName, taken from
    // that client's engine record (the last one of that name). E_INVALIDARG for
    // another subset id or an unknown client.
    virtual HRESULT getEngineSubset(DWORD subsetId, BSTR setName, IUnknown** subset) = 0;  // 12
    virtual HRESULT getNotScanNonInfectableFiles(DWORD* value) = 0;                        // 13
    virtual HRESULT setNotScanNonInfectableFiles(DWORD value) = 0;
    virtual HRESULT getNotScanArchives(DWORD* value) = 0;  // 15
    virtual HRESULT setNotScanArchives(DWORD value) = 0;
    virtual HRESULT getScanDepthEnable(DWORD* value) = 0;  // 17
    virtual HRESULT setScanDepthEnable(DWORD value) = 0;
    virtual HRESULT getScanDepth(DWORD* value) = 0;  // 19
    virtual HRESULT setScanDepth(DWORD value) = 0;
    virtual HRESULT getNoScanMaskListEnabled(DWORD* value) = 0;  // 21
    virtual HRESULT setNoScanMaskListEnabled(DWORD value) = 0;
    virtual HRESULT setNoScanMaskList(BSTR value) = 0;   // 23
    virtual HRESULT getNoScanMaskList(BSTR* value) = 0;  // 24
    // A second mask text kept beside NoScanMaskList; no component reads it.
    virtual HRESULT getAuxMaskList(BSTR* value) = 0;     // 25
    virtual HRESULT setAuxMaskList(BSTR value) = 0;      // 26
    virtual HRESULT getUseHeuristics(DWORD* value) = 0;  // 27
    virtual HRESULT setUseHeuristics(DWORD value) = 0;   // 28

protected:
    ~IScanMgrCfg() = default;
};

struct IScanMgrCfg2 : IScanMgrCfg {
    virtual HRESULT getAvProtectionLevel(DWORD* value) = 0;  // 29
    virtual HRESULT setAvProtectionLevel(DWORD value) = 0;   // 30
    // The text the anti-spam engine subset hands out as its filter setting.
    virtual HRESULT getSpamFilterSetting(BSTR* value) = 0;  // 31
    virtual HRESULT setSpamFilterSetting(BSTR value) = 0;   // 32

protected:
    ~IScanMgrCfg2() = default;
};

struct ISpamEngineSubset : IUnknown {
    virtual HRESULT Reserved() = 0;                       // 3
    virtual HRESULT getFilterSetting(BSTR* setting) = 0;  // 4

protected:
    ~ISpamEngineSubset() = default;
};

TVG_DECLARE_IID(IScanMgrCfg, IID_IScanMgrCfg);
TVG_DECLARE_IID(IScanMgrCfg2, IID_IScanMgrCfg2);
TVG_DECLARE_IID(ISpamEngineSubset, IID_ISpamEngineSubset);

inline void FreeClientEngines(ClientEngineT* engines, DWORD count) {
    if (!engines) return;
    for (DWORD i = 0; i < count; ++i) {
        ClientEngineT& e = engines[i];
        for (BSTR s :
             {e.Name, e.EngineDll, e.BaseFolder, e.TempFolder, e.ReserveFolder, e.BaseDate})
            SysFreeString(s);
    }
    CoTaskMemFree(engines);
}

// ---- Cross-process table -------------------------------------------------------------
template <>
struct platform::rpc::RecordFields<ClientEngineT> {
    static constexpr auto value = std::make_tuple(
        &ClientEngineT::guid, &ClientEngineT::Name, &ClientEngineT::EngineGuid,
        &ClientEngineT::InProcCount, &ClientEngineT::OutProcCount, &ClientEngineT::Options,
        &ClientEngineT::EngineDll, &ClientEngineT::BaseFolder, &ClientEngineT::TempFolder,
        &ClientEngineT::ReserveFolder, &ClientEngineT::BaseDate);
};
namespace outsidecfg::rpc {
#define OCFG_SCANMGR_ROWS(I)                                                          \
    OCFG_RPC_PAIR(I, setTaskQueue, getTaskQueue), Method<&I::getClientEngineCount>,   \
        Method<&I::getClientEngines, Out, OutArray<0>>,                               \
        Method<&I::setClientEngines, In, InArray<0>>, Method<&I::getEngineSubset>,    \
        OCFG_RPC_PAIR(I, getNotScanNonInfectableFiles, setNotScanNonInfectableFiles), \
        OCFG_RPC_PAIR(I, getNotScanArchives, setNotScanArchives),                     \
        OCFG_RPC_PAIR(I, getScanDepthEnable, setScanDepthEnable),                     \
        OCFG_RPC_PAIR(I, getScanDepth, setScanDepth),                                 \
        OCFG_RPC_PAIR(I, getNoScanMaskListEnabled, setNoScanMaskListEnabled),         \
        OCFG_RPC_PAIR(I, setNoScanMaskList, getNoScanMaskList),                       \
        OCFG_RPC_PAIR(I, getAuxMaskList, setAuxMaskList),                             \
        OCFG_RPC_PAIR(I, getUseHeuristics, setUseHeuristics)
using ScanMgrCfgRpc = DualInterface<IScanMgrCfg, OCFG_SCANMGR_ROWS(IScanMgrCfg)>;
using ScanMgrCfg2Rpc =
    DualInterface<IScanMgrCfg2, OCFG_SCANMGR_ROWS(IScanMgrCfg2),
                  OCFG_RPC_PAIR(IScanMgrCfg2, getAvProtectionLevel, setAvProtectionLevel),
                  OCFG_RPC_PAIR(IScanMgrCfg2, getSpamFilterSetting, setSpamFilterSetting)>;
using SpamEngineSubsetRpc = Interface<ISpamEngineSubset, Method<&ISpamEngineSubset::Reserved>,
                                      Method<&ISpamEngineSubset::getFilterSetting>>;
#undef OCFG_SCANMGR_ROWS
TVG_RPC_TABLE(ScanMgrCfgRpc);
TVG_RPC_TABLE(ScanMgrCfg2Rpc);
TVG_RPC_TABLE(SpamEngineSubsetRpc);
}  // namespace outsidecfg::rpc

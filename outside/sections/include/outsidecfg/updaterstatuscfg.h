// The updater status section (UpdaterStatus): a configuration section of an outside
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

inline constexpr IID IID_IUpdaterStatusCfg =
    platform::MakeGuid("80fb222f-66bd-4f85-a347-d0230fa70c9e");
inline constexpr CLSID CLSID_UpdaterStatusCfg =
    platform::MakeGuid("4c028b62-53cc-47e7-9b57-a69824b26939");

struct IUpdaterStatusCfg : IDispatch {
    virtual HRESULT getUpdaterStatus(DWORD* value) = 0;  // 7
    virtual HRESULT setUpdaterStatus(DWORD value) = 0;
    virtual HRESULT getASUpdaterStatus(DWORD* value) = 0;  // 9
    virtual HRESULT setASUpdaterStatus(DWORD value) = 0;
    virtual HRESULT getErrorDescription(BSTR* value) = 0;  // 11
    virtual HRESULT setErrorDescription(BSTR value) = 0;
    virtual HRESULT getASErrorDescription(BSTR* value) = 0;  // 13
    virtual HRESULT setASErrorDescription(BSTR value) = 0;
    virtual HRESULT getProgressDescription(BSTR* value) = 0;  // 15
    virtual HRESULT setProgressDescription(BSTR value) = 0;
    virtual HRESULT getASProgressDescription(BSTR* value) = 0;  // 17
    virtual HRESULT setASProgressDescription(BSTR value) = 0;

protected:
    ~IUpdaterStatusCfg() = default;
};

TVG_DECLARE_IID(IUpdaterStatusCfg, IID_IUpdaterStatusCfg);

// ---- Cross-process table -------------------------------------------------------------
namespace outsidecfg::rpc {
using UpdaterStatusCfgRpc = DualInterface<
    IUpdaterStatusCfg, OCFG_RPC_PAIR(IUpdaterStatusCfg, getUpdaterStatus, setUpdaterStatus),
    OCFG_RPC_PAIR(IUpdaterStatusCfg, getASUpdaterStatus, setASUpdaterStatus),
    OCFG_RPC_PAIR(IUpdaterStatusCfg, getErrorDescription, setErrorDescription),
    OCFG_RPC_PAIR(IUpdaterStatusCfg, getASErrorDescription, setASErrorDescription),
    OCFG_RPC_PAIR(IUpdaterStatusCfg, getProgressDescription, setProgressDescription),
    OCFG_RPC_PAIR(IUpdaterStatusCfg, getASProgressDescription, setASProgressDescription)>;
TVG_RPC_TABLE(UpdaterStatusCfgRpc);
}  // namespace outsidecfg::rpc

// The statistics section (StatMgr): a configuration section of an outside component. Its
// subset id is the IID of its interface; the class lives in OutsideSections.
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

inline constexpr IID IID_IStatMgrCfg = platform::MakeGuid("8a2a2150-d2f3-4fa8-bddc-dfa3304a0219");
inline constexpr CLSID CLSID_StatMgrCfg =
    platform::MakeGuid("0a4d02b2-2196-41b9-a038-c1350cfd680c");

struct IStatMgrCfg : IDispatch {
    virtual HRESULT getPath2Db(BSTR* value) = 0;  // 7
    virtual HRESULT setPath2Db(BSTR value) = 0;
    virtual HRESULT getStorageRestrictionsEnabled(DWORD* value) = 0;  // 9
    virtual HRESULT setStorageRestrictionsEnabled(DWORD value) = 0;
    virtual HRESULT getStoragePeriod(DWORD* value) = 0;  // 11
    virtual HRESULT setStoragePeriod(DWORD value) = 0;
    virtual HRESULT getStoragePeriodCount(LONG* value) = 0;  // 13
    virtual HRESULT setStoragePeriodCount(LONG value) = 0;

protected:
    ~IStatMgrCfg() = default;
};

TVG_DECLARE_IID(IStatMgrCfg, IID_IStatMgrCfg);

// ---- Cross-process table -------------------------------------------------------------
namespace outsidecfg::rpc {
using StatMgrCfgRpc =
    DualInterface<IStatMgrCfg, OCFG_RPC_PAIR(IStatMgrCfg, getPath2Db, setPath2Db),
                  OCFG_RPC_PAIR(IStatMgrCfg, getStorageRestrictionsEnabled,
                                setStorageRestrictionsEnabled),
                  OCFG_RPC_PAIR(IStatMgrCfg, getStoragePeriod, setStoragePeriod),
                  OCFG_RPC_PAIR(IStatMgrCfg, getStoragePeriodCount, setStoragePeriodCount)>;
TVG_RPC_TABLE(StatMgrCfgRpc);
}  // namespace outsidecfg::rpc

// The object store section (BlobStore): a configuration section of an outside component.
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

inline constexpr IID IID_IBlobStoreCfg = platform::MakeGuid("92ca80e7-e599-47b2-b134-5c1e72b87bca");
inline constexpr CLSID CLSID_BlobStoreCfg =
    platform::MakeGuid("50213017-66f9-4049-878f-7d58732e4d55");

// Setters come before their getters in this interface.
struct IBlobStoreCfg : IDispatch {
    virtual HRESULT setStoreDir(BSTR value) = 0;  // 7
    virtual HRESULT getStoreDir(BSTR* value) = 0;
    virtual HRESULT setMemoryTresholdEnabled(DWORD value) = 0;  // 9
    virtual HRESULT getMemoryTresholdEnabled(DWORD* value) = 0;
    virtual HRESULT setMemoryTresholdSize(DWORD value) = 0;  // 11
    virtual HRESULT getMemoryTresholdSize(DWORD* value) = 0;

protected:
    ~IBlobStoreCfg() = default;
};

TVG_DECLARE_IID(IBlobStoreCfg, IID_IBlobStoreCfg);

// ---- Cross-process table -------------------------------------------------------------
namespace outsidecfg::rpc {
using BlobStoreCfgRpc =
    DualInterface<IBlobStoreCfg, OCFG_RPC_PAIR(IBlobStoreCfg, setStoreDir, getStoreDir),
                  OCFG_RPC_PAIR(IBlobStoreCfg, setMemoryTresholdEnabled, getMemoryTresholdEnabled),
                  OCFG_RPC_PAIR(IBlobStoreCfg, setMemoryTresholdSize, getMemoryTresholdSize)>;
TVG_RPC_TABLE(BlobStoreCfgRpc);
}  // namespace outsidecfg::rpc

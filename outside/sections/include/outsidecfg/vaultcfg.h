// The backup store section (Vault): a configuration section of an outside component. Its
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

inline constexpr IID IID_IVaultCfg = platform::MakeGuid("871e90a6-5975-417c-a1a3-701e267eeb87");
inline constexpr CLSID CLSID_VaultCfg = platform::MakeGuid("111714d4-2ada-45e8-9ac1-c69048ed4be1");

// Setters come before their getters in this interface.
struct IVaultCfg : IDispatch {
    virtual HRESULT setPhysStrgProgId(BSTR value) = 0;  // 7
    virtual HRESULT getPhysStrgProgId(BSTR* value) = 0;
    virtual HRESULT setWorkingThreadCount(DWORD value) = 0;  // 9
    virtual HRESULT getWorkingThreadCount(DWORD* value) = 0;
    virtual HRESULT setMaxBufferSize(DWORD value) = 0;  // 11
    virtual HRESULT getMaxBufferSize(DWORD* value) = 0;
    virtual HRESULT setLimitType(DWORD value) = 0;  // 13
    virtual HRESULT getLimitType(DWORD* value) = 0;
    virtual HRESULT setLimitTime(DWORD value) = 0;  // 15
    virtual HRESULT getLimitTime(DWORD* value) = 0;
    virtual HRESULT setLimitSize(DWORD value) = 0;  // 17
    virtual HRESULT getLimitSize(DWORD* value) = 0;
    virtual HRESULT setMdbPath(BSTR value) = 0;  // 19
    virtual HRESULT getMdbPath(BSTR* value) = 0;
    virtual HRESULT setVaultFolder(BSTR value) = 0;  // 21
    virtual HRESULT getVaultFolder(BSTR* value) = 0;

protected:
    ~IVaultCfg() = default;
};

TVG_DECLARE_IID(IVaultCfg, IID_IVaultCfg);

// ---- Cross-process table -------------------------------------------------------------
namespace outsidecfg::rpc {
using VaultCfgRpc =
    DualInterface<IVaultCfg, OCFG_RPC_PAIR(IVaultCfg, setPhysStrgProgId, getPhysStrgProgId),
                  OCFG_RPC_PAIR(IVaultCfg, setWorkingThreadCount, getWorkingThreadCount),
                  OCFG_RPC_PAIR(IVaultCfg, setMaxBufferSize, getMaxBufferSize),
                  OCFG_RPC_PAIR(IVaultCfg, setLimitType, getLimitType),
                  OCFG_RPC_PAIR(IVaultCfg, setLimitTime, getLimitTime),
                  OCFG_RPC_PAIR(IVaultCfg, setLimitSize, getLimitSize),
                  OCFG_RPC_PAIR(IVaultCfg, setMdbPath, getMdbPath),
                  OCFG_RPC_PAIR(IVaultCfg, setVaultFolder, getVaultFolder)>;
TVG_RPC_TABLE(VaultCfgRpc);
}  // namespace outsidecfg::rpc

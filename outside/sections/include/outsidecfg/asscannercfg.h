// The anti-spam scanner section (ASScanner): a configuration section of an outside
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

inline constexpr IID IID_IASScannerCfg = platform::MakeGuid("d8104b43-b64c-4f89-a1d3-1d92450235cb");
inline constexpr CLSID CLSID_ASScannerCfg =
    platform::MakeGuid("d9ff9616-ec44-4b8b-91cf-82996ac21614");

struct IASScannerCfg : IDispatch {
    virtual HRESULT getEngineNumber(DWORD* value) = 0;  // 7
    virtual HRESULT setEngineNumber(DWORD value) = 0;   // 8
    virtual HRESULT getScanTimeout(DWORD* value) = 0;
    virtual HRESULT setScanTimeout(DWORD value) = 0;  // 10
    virtual HRESULT getBlockBoundary(DWORD* value) = 0;
    virtual HRESULT setBlockBoundary(DWORD value) = 0;  // 12
    virtual HRESULT getJunkBoundary(DWORD* value) = 0;
    virtual HRESULT setJunkBoundary(DWORD value) = 0;  // 14

protected:
    ~IASScannerCfg() = default;
};

TVG_DECLARE_IID(IASScannerCfg, IID_IASScannerCfg);

// ---- Cross-process table -------------------------------------------------------------
namespace outsidecfg::rpc {
using ASScannerCfgRpc =
    DualInterface<IASScannerCfg, OCFG_RPC_PAIR(IASScannerCfg, getEngineNumber, setEngineNumber),
                  OCFG_RPC_PAIR(IASScannerCfg, getScanTimeout, setScanTimeout),
                  OCFG_RPC_PAIR(IASScannerCfg, getBlockBoundary, setBlockBoundary),
                  OCFG_RPC_PAIR(IASScannerCfg, getJunkBoundary, setJunkBoundary)>;
TVG_RPC_TABLE(ASScannerCfgRpc);
}  // namespace outsidecfg::rpc

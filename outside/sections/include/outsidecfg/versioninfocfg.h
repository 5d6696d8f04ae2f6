// The version information section (VersionInfo): a configuration section of an outside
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

inline constexpr IID IID_IVersionInfoCfg =
    platform::MakeGuid("2baa4f91-4f82-40e8-be67-f62319855df8");
inline constexpr CLSID CLSID_VersionInfoCfg =
    platform::MakeGuid("50ff3d09-55b7-4ac7-87fc-a8e89ea53ffb");

struct IVersionInfoCfg : IDispatch {
    virtual HRESULT getInterceptorVersion(DWORD* value) = 0;  // 7
    virtual HRESULT setInterceptorVersion(DWORD value) = 0;
    // Seconds since 1 January 1970.
    virtual HRESULT getInstallTime(DWORD* value) = 0;  // 9
    virtual HRESULT setInstallTime(DWORD value) = 0;

protected:
    ~IVersionInfoCfg() = default;
};

TVG_DECLARE_IID(IVersionInfoCfg, IID_IVersionInfoCfg);

// ---- Cross-process table -------------------------------------------------------------
namespace outsidecfg::rpc {
using VersionInfoCfgRpc =
    DualInterface<IVersionInfoCfg,
                  OCFG_RPC_PAIR(IVersionInfoCfg, getInterceptorVersion, setInterceptorVersion),
                  OCFG_RPC_PAIR(IVersionInfoCfg, getInstallTime, setInstallTime)>;
TVG_RPC_TABLE(VersionInfoCfgRpc);
}  // namespace outsidecfg::rpc

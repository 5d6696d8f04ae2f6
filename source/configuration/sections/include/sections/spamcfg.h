// The three sections of the anti-spam service: SpamLogCfg (its log), SpamNetCfg
// (addresses and ports) and SpamBaseCfg (folders of the anti-spam bases). They store
// and return their values and test nothing.
//
// Thread-safety: the objects are free-threaded; every method holds its lock.
#pragma once

#include "platform/guid.h"
#include "platform/oleauto.h"
#include "platform/types.h"
#include "platform/unknown.h"

// Declares the class, interface and library ids of three sections and the COM interfaces through
// which their values are read and written. Each value has a getter that fills a pointer and a
// setter that takes the value; numbers travel as DWORD and texts as BSTR. The include at the end
// has to stay below the interfaces, because the tables it brings in name their methods.
inline constexpr CLSID CLSID_SpamLogCfg =
    platform::MakeGuid("0955fdb9-95ef-4a98-a54e-8e257944c98f");
inline constexpr IID IID_ISpamLogCfg = platform::MakeGuid("ca86a224-b7b9-4a8a-b173-22b223c5bf5a");
inline constexpr GUID LIBID_SpamLogCfg = platform::MakeGuid("48d670b1-4c68-4f64-ae19-04fbc27ffbd7");
inline constexpr CLSID CLSID_SpamNetCfg =
    platform::MakeGuid("51d65798-4e3e-4b7f-8ffd-8f31331bd118");
inline constexpr IID IID_ISpamNetCfg = platform::MakeGuid("a72e68b8-36aa-41ee-a3c4-e499a2b4a285");
inline constexpr GUID LIBID_SpamNetCfg = platform::MakeGuid("30f27c9a-2a34-4a0b-a36e-0b06b077cfa0");
inline constexpr CLSID CLSID_SpamBaseCfg =
    platform::MakeGuid("13ca0ac5-3ea0-4b39-968b-a98708e715d3");
inline constexpr IID IID_ISpamBaseCfg = platform::MakeGuid("5522409d-c080-49fe-b787-b5d08e70e536");
inline constexpr GUID LIBID_SpamBaseCfg =
    platform::MakeGuid("c62ae3d5-0bce-4737-bd93-a084611cb0c7");

// By COM convention a BSTR handed out through pbs belongs to the caller, who frees it with
// SysFreeString, while a BSTR given to a setter stays the caller's.
struct ISpamLogCfg : IDispatch {
    virtual HRESULT getLogLevel(DWORD* pdw) = 0;
    virtual HRESULT setLogLevel(DWORD dw) = 0;
    virtual HRESULT getMaxLogSize(DWORD* pdw) = 0;
    virtual HRESULT setMaxLogSize(DWORD dw) = 0;
    virtual HRESULT getLogPath(BSTR* pbs) = 0;
    virtual HRESULT setLogPath(BSTR bs) = 0;

protected:
    // Protected and not virtual, so code that holds only an interface pointer cannot delete the
    // object and has to call Release.
    ~ISpamLogCfg() = default;
};
TVG_DECLARE_IID(ISpamLogCfg, IID_ISpamLogCfg);

struct ISpamNetCfg : IDispatch {
    virtual HRESULT getTvg4eIP(BSTR* pbs) = 0;
    virtual HRESULT setTvg4eIP(BSTR bs) = 0;
    virtual HRESULT getTvg4ePort(DWORD* pdw) = 0;
    virtual HRESULT setTvg4ePort(DWORD dw) = 0;
    virtual HRESULT getASIP(BSTR* pbs) = 0;
    virtual HRESULT setASIP(BSTR bs) = 0;
    virtual HRESULT getASPort(DWORD* pdw) = 0;
    virtual HRESULT setASPort(DWORD dw) = 0;

protected:
    ~ISpamNetCfg() = default;
};
TVG_DECLARE_IID(ISpamNetCfg, IID_ISpamNetCfg);

// The order of the methods is the vtable layout that callers are compiled against, so inserting or
// moving one breaks them. IStoreScanCfg2 shows the way to extend an interface: a derived one with
// an id of its own.
struct ISpamBaseCfg : IDispatch {
    virtual HRESULT getASBasePath(BSTR* pbs) = 0;
    virtual HRESULT setASBasePath(BSTR bs) = 0;
    virtual HRESULT getASTransportBasePath(BSTR* pbs) = 0;
    virtual HRESULT setASTransportBasePath(BSTR bs) = 0;
    virtual HRESULT getASTempDir(BSTR* pbs) = 0;
    virtual HRESULT setASTempDir(BSTR bs) = 0;
    virtual HRESULT getASBaseReservePath(BSTR* pbs) = 0;
    virtual HRESULT setASBaseReservePath(BSTR bs) = 0;
    virtual HRESULT getASLastKnownGoodBasePath(BSTR* pbs) = 0;
    virtual HRESULT setASLastKnownGoodBasePath(BSTR bs) = 0;
    virtual HRESULT getASBackup(BSTR* pbs) = 0;
    virtual HRESULT setASBackup(BSTR bs) = 0;
    virtual HRESULT getASBasesRoot(BSTR* pbs) = 0;
    virtual HRESULT setASBasesRoot(BSTR bs) = 0;

protected:
    ~ISpamBaseCfg() = default;
};
TVG_DECLARE_IID(ISpamBaseCfg, IID_ISpamBaseCfg);

// Every process that uses these interfaces registers their cross-process tables.
#include "sections/sections_rpc.h"

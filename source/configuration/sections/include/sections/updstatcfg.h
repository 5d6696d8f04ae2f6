// UpdStatCfg: the section that records the installed bases (release times of the
// anti-virus and anti-spam bases, the virus record count, the region names).
//
// Thread-safety: the object is free-threaded; every method holds its lock.
#pragma once

#include "platform/guid.h"
#include "platform/oleauto.h"
#include "platform/types.h"
#include "platform/unknown.h"

inline constexpr CLSID CLSID_UpdStatCfg =
    platform::MakeGuid("a1194b90-cae8-4049-a214-dff818ec50e2");
inline constexpr IID IID_IUpdStatCfg = platform::MakeGuid("0684989c-3a25-4b53-84b9-3914add4f672");
inline constexpr GUID LIBID_UpdStatCfg = platform::MakeGuid("e239e685-60b2-4da8-a4f7-b513c416c972");

struct IUpdStatCfg : IDispatch {
    virtual HRESULT getDatabaseTime(FILETIME* pbsValue) = 0;
    virtual HRESULT setDatabaseTime(FILETIME bsValue) = 0;
    virtual HRESULT getVirusCount(DWORD* pdwValue) = 0;
    virtual HRESULT setVirusCount(DWORD dwValue) = 0;
    virtual HRESULT getAsDatabaseTime(FILETIME* pbsValue) = 0;
    virtual HRESULT setAsDatabaseTime(FILETIME bsValue) = 0;
    // The caller keeps its array; a count of 0 empties the list.
    virtual HRESULT setRegions(UINT ulSize, BSTR* pbsRegions) = 0;
    // The caller frees every string and then the array (CoTaskMemFree).
    virtual HRESULT getRegions(UINT* pulSize, BSTR** ppbsRegions) = 0;

protected:
    ~IUpdStatCfg() = default;
};
TVG_DECLARE_IID(IUpdStatCfg, IID_IUpdStatCfg);

// Every process that uses these interfaces registers their cross-process tables.
#include "sections/sections_rpc.h"

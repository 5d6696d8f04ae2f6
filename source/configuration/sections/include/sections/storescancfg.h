// StoreScanCfg: the store protection section "InfoStore". Its switch and thread count
// live in the mail store's registry key, its store lists are discovered from the
// directory on every read, and each store's protection flag is that store's own
// registry value.
//
// Thread-safety: the object is free-threaded; every method holds its lock, directory
// and registry work included.
#pragma once

#include "platform/guid.h"
#include "platform/oleauto.h"
#include "platform/types.h"
#include "platform/unknown.h"

inline constexpr CLSID CLSID_StoreScanCfg =
    platform::MakeGuid("533e2966-b66d-435a-bb09-3f9cd622cdf1");
inline constexpr IID IID_IStoreScanCfg = platform::MakeGuid("472d33cb-97b1-46e6-ad20-a8b42e6b19f2");
inline constexpr IID IID_IStoreScanCfg2 =
    platform::MakeGuid("6200dfbc-769e-4b71-af7d-fe7813524d28");
inline constexpr GUID LIBID_StoreScanCfg =
    platform::MakeGuid("bab07df3-bf97-458d-ac5d-c718111c20ac");

struct StorageProtectionT {
    GUID mdb;
    BSTR name;
    DWORD check;  // 1 = protected
    BSTR mdbDN;
    BSTR server;
    BSTR storageGroup;
};

// Given by the list getters when the stores cannot be discovered.
inline constexpr HRESULT STORESCANCFG_E_DISCOVERY = TVG_HR(0x80040001);

struct IStoreScanCfg : IDispatch {
    virtual HRESULT getEnabled(DWORD* pEnabled) = 0;
    virtual HRESULT setEnabled(DWORD aEnabled) = 0;
    virtual HRESULT getProtectThisServerOnly(DWORD* pdwValue) = 0;
    virtual HRESULT setProtectThisServerOnly(DWORD dwValue) = 0;
    // The caller frees the four strings of every element and then the array.
    virtual HRESULT getScanStorageList(INT* pCount, StorageProtectionT** ppScanStorageList) = 0;
    virtual HRESULT setScanStorageList(INT count, StorageProtectionT* pScanStorageList) = 0;
    virtual HRESULT getVsapiThreads(DWORD* pdwVsapiThreads) = 0;
    virtual HRESULT setVsapiThreads(DWORD dwVsapiThreads) = 0;

protected:
    ~IStoreScanCfg() = default;
};
TVG_DECLARE_IID(IStoreScanCfg, IID_IStoreScanCfg);

struct IStoreScanCfg2 : IStoreScanCfg {
    virtual HRESULT getScanPfList(INT* pCount, StorageProtectionT** ppScanStorageList) = 0;
    virtual HRESULT setScanPfList(INT count, StorageProtectionT* pScanStorageList) = 0;

protected:
    ~IStoreScanCfg2() = default;
};
TVG_DECLARE_IID(IStoreScanCfg2, IID_IStoreScanCfg2);

// Frees the strings of one record (not the record).
inline void StorageProtectionClear(StorageProtectionT& sp) {
    for (BSTR* b : {&sp.name, &sp.mdbDN, &sp.server, &sp.storageGroup}) {
        SysFreeString(*b);
        *b = nullptr;
    }
}

// Every process that uses these interfaces registers their cross-process tables.
#include "sections/sections_rpc.h"

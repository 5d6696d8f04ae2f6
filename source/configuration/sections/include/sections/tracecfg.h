// TraceCfg: the system's own logging: log folder, file count and life span, and
// the filtering rules.
//
// Thread-safety: the object is free-threaded; every method holds its lock.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/guid.h"
#include "platform/oleauto.h"
#include "platform/types.h"
#include "platform/unknown.h"

#if __has_include("log/filteringrule.h")
#include "log/filteringrule.h"
#else
struct FilteringRule {
    std::int32_t source;
    std::int32_t category;
    std::int32_t destination;
    std::int32_t level;
};
#endif

inline constexpr CLSID CLSID_TraceCfg = platform::MakeGuid("014bbf53-36d9-47eb-8fa9-cbeee68d5e3b");
inline constexpr IID IID_ITraceCfg = platform::MakeGuid("8f651ff5-98b7-47a1-869a-810e968c48ec");
inline constexpr GUID LIBID_TraceCfg = platform::MakeGuid("2aa55316-e10e-4100-9754-541b880a2f83");

struct ITraceCfg : IDispatch {
    virtual HRESULT setLogPath(BSTR pPath) = 0;
    virtual HRESULT getLogPath(BSTR* path) = 0;
    virtual HRESULT getLogFileSettings(INT* pFileCount, INT* pFileLifeSpanInMinutes) = 0;
    virtual HRESULT setLogFileSettings(INT fileCount, INT fileLifeSpanInMinutes) = 0;
    // The caller frees the array (CoTaskMemFree).
    virtual HRESULT getLogFilterSettings(UINT* pCount, FilteringRule** ppSettings) = 0;
    virtual HRESULT setLogFilterSettings(DWORD count, FilteringRule* Settings) = 0;

protected:
    ~ITraceCfg() = default;
};
TVG_DECLARE_IID(ITraceCfg, IID_ITraceCfg);

// Every process that uses these interfaces registers their cross-process tables.
#include "sections/sections_rpc.h"

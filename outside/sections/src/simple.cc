// The outside sections made of single values: ASLists, ASScanner, BlobStore, Vault,
// ReportBuilder, StatMgr, UpdaterStatus and VersionInfo. Element names and defaults
// are those of the product's default configuration.
#include "classes.h"
#include "outsidecfg/outsidecfg.h"
#include "outsidefields.h"
#include "platform/comobj.h"
#include "platform/dispatch.h"

namespace outsidecfg {
namespace {

using platform::ComObject;
using platform::DispatchImpl;
using platform::DispMember;

// ---- ASLists: nine string lists by kind -------------------------------------------
inline constexpr char16_t kEntry[] = u"Entry";
using ASList = CfgStringList<kEntry>;

// Declared in the reverse of the written order.
struct ASListsRoot : CCfgRecord {
    ASListsRoot() : CCfgRecord(u"subset") {}
    ASList List8{u"List8", this}, List7{u"List7", this}, List6{u"List6", this};
    ASList List5{u"List5", this}, List4{u"List4", this}, List3{u"List3", this};
    ASList List2{u"List2", this}, List1{u"List1", this}, List0{u"List0", this};
    ASList* Kind(DWORD kind) {
        ASList* lists[kASListKinds] = {&List0, &List1, &List2, &List3, &List4,
                                       &List5, &List6, &List7, &List8};
        return kind < kASListKinds ? lists[kind] : nullptr;
    }
};

class CASListsCfg : public ComObject<CASListsCfg, DispatchImpl<CASListsCfg, IASListsCfg>,
                                     CCfgSubsetImpl<CASListsCfg, ASListsRoot>> {
public:
    static constexpr const IID& kSubsetId = IID_IASListsCfg;
    static std::span<const DispMember<CASListsCfg>> DispatchMembers() { return {}; }

    HRESULT getList(DWORD kind, DWORD* count, BSTR** items) override {
        if (!count || !items) return E_POINTER;
        CfgLock lock(m_data.cs);
        ASList* list = m_data.root.Kind(kind);
        if (!list) return E_INVALIDARG;
        const auto& v = list->values();
        BSTR* out = CfgTaskAllocArray<BSTR>(v.size());
        if (!out) return E_OUTOFMEMORY;
        for (std::size_t i = 0; i < v.size(); ++i) {
            out[i] = SysAllocStringLen(v[i].data(), UINT(v[i].size()));
            if (!out[i]) {
                FreeStringArray(out, DWORD(i));
                return E_OUTOFMEMORY;
            }
        }
        *count = DWORD(v.size());
        *items = out;
        return S_OK;
    }
    HRESULT setList(DWORD kind, DWORD count, BSTR* items) override {
        if (count && !items) return E_POINTER;
        CfgLock lock(m_data.cs);
        ASList* list = m_data.root.Kind(kind);
        if (!list) return E_INVALIDARG;
        std::vector<std::u16string> next;
        next.reserve(count);
        for (DWORD i = 0; i < count; ++i) next.emplace_back(platform::BstrView(items[i]));
        list->values() = std::move(next);
        return S_OK;
    }
};

// ---- ASScanner ------------------------------------------------------------------------
struct ASScannerRoot : CCfgRecord {
    ASScannerRoot() : CCfgRecord(u"subset") {}
    CCfgDword JunkBoundary{u"JunkBoundary", this, 4};
    CCfgDword BlockBoundary{u"BlockBoundary", this, 6};
    CCfgDword ScanTimeout{u"ScanTimeout", this, 200000};
    CCfgDword ASEngineNumber{u"ASEngineNumber", this, 4};
};

class CASScannerCfg : public ComObject<CASScannerCfg, DispatchImpl<CASScannerCfg, IASScannerCfg>,
                                       CCfgSubsetImpl<CASScannerCfg, ASScannerRoot>> {
public:
    static constexpr const IID& kSubsetId = IID_IASScannerCfg;
    static std::span<const DispMember<CASScannerCfg>> DispatchMembers() {
        static const DispMember<CASScannerCfg> k[] = {
            OCFG_DISP_PAIR(CASScannerCfg, getEngineNumber, setEngineNumber, 1),
            OCFG_DISP_PAIR(CASScannerCfg, getScanTimeout, setScanTimeout, 3),
            OCFG_DISP_PAIR(CASScannerCfg, getBlockBoundary, setBlockBoundary, 5),
            OCFG_DISP_PAIR(CASScannerCfg, getJunkBoundary, setJunkBoundary, 7),
        };
        return k;
    }
    OCFG_DWORD(getEngineNumber, setEngineNumber, ASEngineNumber)
    OCFG_DWORD(getScanTimeout, setScanTimeout, ScanTimeout)
    OCFG_DWORD(getBlockBoundary, setBlockBoundary, BlockBoundary)
    OCFG_DWORD(getJunkBoundary, setJunkBoundary, JunkBoundary)
};

// ---- BlobStore ------------------------------------------------------------------------
struct BlobStoreRoot : CCfgRecord {
    BlobStoreRoot() : CCfgRecord(u"subset") {}
    CCfgDword MemoryTresholdSize{u"MemoryTresholdSize", this, 1024};
    CCfgDword MemoryTresholdEnabled{u"MemoryTresholdEnabled", this, 1};
    CCfgString StoreDir{u"StoreDir", this, u"store"};
};

class CBlobStoreCfg : public ComObject<CBlobStoreCfg, DispatchImpl<CBlobStoreCfg, IBlobStoreCfg>,
                                       CCfgSubsetImpl<CBlobStoreCfg, BlobStoreRoot>> {
public:
    static constexpr const IID& kSubsetId = IID_IBlobStoreCfg;
    static std::span<const DispMember<CBlobStoreCfg>> DispatchMembers() {
        static const DispMember<CBlobStoreCfg> k[] = {
            OCFG_DISP_PAIR(CBlobStoreCfg, getStoreDir, setStoreDir, 1),
            OCFG_DISP_PAIR(CBlobStoreCfg, getMemoryTresholdEnabled, setMemoryTresholdEnabled, 3),
            OCFG_DISP_PAIR(CBlobStoreCfg, getMemoryTresholdSize, setMemoryTresholdSize, 5),
        };
        return k;
    }
    OCFG_STRING(getStoreDir, setStoreDir, StoreDir)
    OCFG_DWORD(getMemoryTresholdEnabled, setMemoryTresholdEnabled, MemoryTresholdEnabled)
    OCFG_DWORD(getMemoryTresholdSize, setMemoryTresholdSize, MemoryTresholdSize)
};

// ---- Vault ----------------------------------------------------------------------------
struct VaultRoot : CCfgRecord {
    VaultRoot() : CCfgRecord(u"subset") {}
    CCfgString VaultFolder{u"VaultFolder", this, u"vault"};
    CCfgString MdbPath{u"MdbPath", this, u"ztrvault.dat"};
    CCfgDword LimitTime{u"LimitTime", this, 30};
    CCfgDword LimitSize{u"LimitSize", this, 500};
    CCfgDword LimitType{u"LimitType", this, 1};
    CCfgDword MaxBufferSize{u"MaxBufferSize", this, 1000};
    CCfgDword WorkingThreadCount{u"WorkingThreadCount", this, 1};
    CCfgString PhysStrgProgId{u"PhysStrgProgId", this, u"TVG4Exchange.VAULT.JET"};
};

class CVaultCfg : public ComObject<CVaultCfg, DispatchImpl<CVaultCfg, IVaultCfg>,
                                   CCfgSubsetImpl<CVaultCfg, VaultRoot>> {
public:
    static constexpr const IID& kSubsetId = IID_IVaultCfg;
    static std::span<const DispMember<CVaultCfg>> DispatchMembers() {
        static const DispMember<CVaultCfg> k[] = {
            OCFG_DISP_PAIR(CVaultCfg, getPhysStrgProgId, setPhysStrgProgId, 1),
            OCFG_DISP_PAIR(CVaultCfg, getWorkingThreadCount, setWorkingThreadCount, 3),
            OCFG_DISP_PAIR(CVaultCfg, getMaxBufferSize, setMaxBufferSize, 5),
            OCFG_DISP_PAIR(CVaultCfg, getLimitType, setLimitType, 7),
            OCFG_DISP_PAIR(CVaultCfg, getLimitTime, setLimitTime, 9),
            OCFG_DISP_PAIR(CVaultCfg, getLimitSize, setLimitSize, 11),
            OCFG_DISP_PAIR(CVaultCfg, getMdbPath, setMdbPath, 13),
            OCFG_DISP_PAIR(CVaultCfg, getVaultFolder, setVaultFolder, 15),
        };
        return k;
    }
    OCFG_STRING(getPhysStrgProgId, setPhysStrgProgId, PhysStrgProgId)
    OCFG_DWORD(getWorkingThreadCount, setWorkingThreadCount, WorkingThreadCount)
    OCFG_DWORD(getMaxBufferSize, setMaxBufferSize, MaxBufferSize)
    OCFG_DWORD(getLimitType, setLimitType, LimitType)
    OCFG_DWORD(getLimitTime, setLimitTime, LimitTime)
    OCFG_DWORD(getLimitSize, setLimitSize, LimitSize)
    OCFG_STRING(getMdbPath, setMdbPath, MdbPath)
    OCFG_STRING(getVaultFolder, setVaultFolder, VaultFolder)
};

// ---- ReportBuilder --------------------------------------------------------------------
struct ReportBuilderRoot : CCfgRecord {
    ReportBuilderRoot() : CCfgRecord(u"subset") {}
    CCfgLong MaxLines{u"MaxLines", this, 1024};
    CCfgDword MaxLinesEnabled{u"MaxLinesEnabled", this, 1};
};

class CReportBuilderCfg
    : public ComObject<CReportBuilderCfg, DispatchImpl<CReportBuilderCfg, IReportBuilderCfg>,
                       CCfgSubsetImpl<CReportBuilderCfg, ReportBuilderRoot>> {
public:
    static constexpr const IID& kSubsetId = IID_IReportBuilderCfg;
    static std::span<const DispMember<CReportBuilderCfg>> DispatchMembers() {
        static const DispMember<CReportBuilderCfg> k[] = {
            OCFG_DISP_PAIR(CReportBuilderCfg, getMaxLinesEnabled, setMaxLinesEnabled, 1),
            OCFG_DISP_PAIR(CReportBuilderCfg, getMaxLines, setMaxLines, 3),
        };
        return k;
    }
    OCFG_DWORD(getMaxLinesEnabled, setMaxLinesEnabled, MaxLinesEnabled)
    OCFG_LONG(getMaxLines, setMaxLines, MaxLines)
};

// ---- StatMgr --------------------------------------------------------------------------
struct StatMgrRoot : CCfgRecord {
    StatMgrRoot() : CCfgRecord(u"subset") {}
    CCfgString Path2Db{u"Path2Db", this, u"ztrstat.dat"};
    CCfgLong StoragePeriodCount{u"StoragePeriodCount", this, 3};
    CCfgDword StoragePeriod{u"StoragePeriod", this, 2};
    CCfgDword StorageRestrictionsEnabled{u"StorageRestrictionsEnabled", this, 1};
};

class CStatMgrCfg : public ComObject<CStatMgrCfg, DispatchImpl<CStatMgrCfg, IStatMgrCfg>,
                                     CCfgSubsetImpl<CStatMgrCfg, StatMgrRoot>> {
public:
    static constexpr const IID& kSubsetId = IID_IStatMgrCfg;
    static std::span<const DispMember<CStatMgrCfg>> DispatchMembers() {
        static const DispMember<CStatMgrCfg> k[] = {
            OCFG_DISP_PAIR(CStatMgrCfg, getPath2Db, setPath2Db, 1),
            OCFG_DISP_PAIR(CStatMgrCfg, getStorageRestrictionsEnabled,
                           setStorageRestrictionsEnabled, 3),
            OCFG_DISP_PAIR(CStatMgrCfg, getStoragePeriod, setStoragePeriod, 5),
            OCFG_DISP_PAIR(CStatMgrCfg, getStoragePeriodCount, setStoragePeriodCount, 7),
        };
        return k;
    }
    OCFG_STRING(getPath2Db, setPath2Db, Path2Db)
    OCFG_DWORD(getStorageRestrictionsEnabled, setStorageRestrictionsEnabled,
               StorageRestrictionsEnabled)
    OCFG_DWORD(getStoragePeriod, setStoragePeriod, StoragePeriod)
    OCFG_LONG(getStoragePeriodCount, setStoragePeriodCount, StoragePeriodCount)
};

// ---- UpdaterStatus --------------------------------------------------------------------
struct UpdaterStatusRoot : CCfgRecord {
    UpdaterStatusRoot() : CCfgRecord(u"subset") {}
    CCfgString ASProgressDescription{u"ASProgressDescription", this};
    CCfgString ProgressDescription{u"ProgressDescription", this};
    CCfgString ASErrorDescription{u"ASErrorDescription", this};
    CCfgString ErrorDescription{u"ErrorDescription", this};
    CCfgDword ASUpdaterStatus{u"ASUpdaterStatus", this, 1};
    CCfgDword UpdaterStatus{u"UpdaterStatus", this, 1};
};

class CUpdaterStatusCfg
    : public ComObject<CUpdaterStatusCfg, DispatchImpl<CUpdaterStatusCfg, IUpdaterStatusCfg>,
                       CCfgSubsetImpl<CUpdaterStatusCfg, UpdaterStatusRoot>> {
public:
    static constexpr const IID& kSubsetId = IID_IUpdaterStatusCfg;
    static std::span<const DispMember<CUpdaterStatusCfg>> DispatchMembers() {
        static const DispMember<CUpdaterStatusCfg> k[] = {
            OCFG_DISP_PAIR(CUpdaterStatusCfg, getUpdaterStatus, setUpdaterStatus, 1),
            OCFG_DISP_PAIR(CUpdaterStatusCfg, getASUpdaterStatus, setASUpdaterStatus, 3),
        };
        return k;
    }
    OCFG_DWORD(getUpdaterStatus, setUpdaterStatus, UpdaterStatus)
    OCFG_DWORD(getASUpdaterStatus, setASUpdaterStatus, ASUpdaterStatus)
    OCFG_STRING(getErrorDescription, setErrorDescription, ErrorDescription)
    OCFG_STRING(getASErrorDescription, setASErrorDescription, ASErrorDescription)
    OCFG_STRING(getProgressDescription, setProgressDescription, ProgressDescription)
    OCFG_STRING(getASProgressDescription, setASProgressDescription, ASProgressDescription)
};

// ---- VersionInfo ----------------------------------------------------------------------
struct VersionInfoRoot : CCfgRecord {
    VersionInfoRoot() : CCfgRecord(u"subset") {}
    CCfgDword InstallTime{u"InstallTime", this, 0};
    CCfgDword InterceptorVersion{u"InterceptorVersion", this, 0};
};

class CVersionInfoCfg
    : public ComObject<CVersionInfoCfg, DispatchImpl<CVersionInfoCfg, IVersionInfoCfg>,
                       CCfgSubsetImpl<CVersionInfoCfg, VersionInfoRoot>> {
public:
    static constexpr const IID& kSubsetId = IID_IVersionInfoCfg;
    static std::span<const DispMember<CVersionInfoCfg>> DispatchMembers() {
        static const DispMember<CVersionInfoCfg> k[] = {
            OCFG_DISP_PAIR(CVersionInfoCfg, getInterceptorVersion, setInterceptorVersion, 1),
            OCFG_DISP_PAIR(CVersionInfoCfg, getInstallTime, setInstallTime, 3),
        };
        return k;
    }
    OCFG_DWORD(getInterceptorVersion, setInterceptorVersion, InterceptorVersion)
    OCFG_DWORD(getInstallTime, setInstallTime, InstallTime)
};

}  // namespace

HRESULT ASListsFactory(REFIID riid, void** ppv) {
    return platform::NewFactory<CASListsCfg>(riid, ppv);
}
HRESULT ASScannerFactory(REFIID riid, void** ppv) {
    return platform::NewFactory<CASScannerCfg>(riid, ppv);
}
HRESULT BlobStoreFactory(REFIID riid, void** ppv) {
    return platform::NewFactory<CBlobStoreCfg>(riid, ppv);
}
HRESULT VaultFactory(REFIID riid, void** ppv) {
    return platform::NewFactory<CVaultCfg>(riid, ppv);
}
HRESULT ReportBuilderFactory(REFIID riid, void** ppv) {
    return platform::NewFactory<CReportBuilderCfg>(riid, ppv);
}
HRESULT StatMgrFactory(REFIID riid, void** ppv) {
    return platform::NewFactory<CStatMgrCfg>(riid, ppv);
}
HRESULT UpdaterStatusFactory(REFIID riid, void** ppv) {
    return platform::NewFactory<CUpdaterStatusCfg>(riid, ppv);
}
HRESULT VersionInfoFactory(REFIID riid, void** ppv) {
    return platform::NewFactory<CVersionInfoCfg>(riid, ppv);
}

}  // namespace outsidecfg

// The outside sections made of single values for the anti-spam lists and scanner, the
// object store and the backup vault: ASLists, ASScanner, BlobStore and Vault (the
// others of the kind are in status.cc, each half a debug object under 2 MB). Element
// names and defaults are those of the product's default configuration.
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
    // The record base is built before the lists, so they can take this record as their owner; the
    // lists are then built in the order they are declared, List8 first and List0 last.
    ASListsRoot() : CCfgRecord(u"subset") {}
    ASList List8{u"List8", this}, List7{u"List7", this}, List6{u"List6", this};
    ASList List5{u"List5", this}, List4{u"List4", this}, List3{u"List3", this};
    ASList List2{u"List2", this}, List1{u"List1", this}, List0{u"List0", this};
    // Turns the kind number of a call into the list with that number: 0 gives List0, 8 gives
    // List8, 9 gives null. DWORD has no sign, so a caller's -1 arrives as 4294967295 and is
    // refused by the same test. The array must stay in number order, because its position is the
    // only link between a kind and its list.
    ASList* Kind(DWORD kind) {
        ASList* lists[kASListKinds] = {&List0, &List1, &List2, &List3, &List4,
                                       &List5, &List6, &List7, &List8};
        return kind < kASListKinds ? lists[kind] : nullptr;
    }
};

// Both methods work on m_data.root under m_data.cs. They are reached through IASListsCfg only: the
// dispatch table is empty, so they have no dispatch number.
class CASListsCfg : public ComObject<CASListsCfg, DispatchImpl<CASListsCfg, IASListsCfg>,
                                     CCfgSubsetImpl<CASListsCfg, ASListsRoot>> {
public:
    // Must name the same interface as the base list. Every section's id has the type IID, so the
    // id of another section would compile here unnoticed.
    static constexpr const IID& kSubsetId = IID_IASListsCfg;
    static std::span<const DispMember<CASListsCfg>> DispatchMembers() { return {}; }

    // Hands out a copy of one list, made under the lock, so later changes to the section do not
    // reach it. The count and the array are written only after every string has been copied; on a
    // failure the caller's variables keep what they held.
    HRESULT getList(DWORD kind, DWORD* count, BSTR** items) override {
        if (!count || !items) return E_POINTER;
        CfgLock lock(m_data.cs);
        ASList* list = m_data.root.Kind(kind);
        if (!list) return E_INVALIDARG;
        const auto& v = list->values();
        BSTR* out = CfgTaskAllocArray<BSTR>(v.size());
        if (!out) return E_OUTOFMEMORY;
        for (std::size_t i = 0; i < v.size(); ++i) {
            // The length is passed along, so a null character inside an entry does not cut it
            // short. An empty entry still gives a valid BSTR of length 0; null means that memory
            // ran out.
            out[i] = SysAllocStringLen(v[i].data(), UINT(v[i].size()));
            if (!out[i]) {
                // Only the i entries before this one are filled. If the third string fails, i is 2
                // and out[0] and out[1] are released.
                FreeStringArray(out, DWORD(i));
                return E_OUTOFMEMORY;
            }
        }
        *count = DWORD(v.size());
        *items = out;
        return S_OK;
    }
    // Replaces the whole list of the given kind; nothing is merged, sorted or checked for
    // duplicates. A count of 0 empties the list, and items may then be null.
    HRESULT setList(DWORD kind, DWORD count, BSTR* items) override {
        if (count && !items) return E_POINTER;
        CfgLock lock(m_data.cs);
        ASList* list = m_data.root.Kind(kind);
        if (!list) return E_INVALIDARG;
        // The new list is built aside and moved in at the end, so a failure while copying leaves
        // the old entries in place.
        std::vector<std::u16string> next;
        next.reserve(count);
        for (DWORD i = 0; i < count; ++i) next.emplace_back(platform::BstrView(items[i]));
        list->values() = std::move(next);
        return S_OK;
    }
};

// ---- ASScanner ------------------------------------------------------------------------
struct ASScannerRoot : CCfgRecord {
    // The number after the owner is the field's default. Nothing in this record ties the two
    // boundaries together; only the defaults, 4 for junk and 6 for block, put one below the other.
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
    // The table is static because the span only points at it; a plain local array would be gone
    // when the caller reads it. Each line names a getter and a setter, and the numbers go up by
    // two from line to line.
    static std::span<const DispMember<CASScannerCfg>> DispatchMembers() {
        static const DispMember<CASScannerCfg> k[] = {
            OCFG_DISP_PAIR(CASScannerCfg, getEngineNumber, setEngineNumber, 1),
            OCFG_DISP_PAIR(CASScannerCfg, getScanTimeout, setScanTimeout, 3),
            OCFG_DISP_PAIR(CASScannerCfg, getBlockBoundary, setBlockBoundary, 5),
            OCFG_DISP_PAIR(CASScannerCfg, getJunkBoundary, setJunkBoundary, 7),
        };
        return k;
    }
    // The last argument picks the field of the root. All four are DWORD fields, so a mixed-up name
    // would compile and quietly read or write another setting.
    OCFG_DWORD(getEngineNumber, setEngineNumber, ASEngineNumber)
    OCFG_DWORD(getScanTimeout, setScanTimeout, ScanTimeout)
    OCFG_DWORD(getBlockBoundary, setBlockBoundary, BlockBoundary)
    OCFG_DWORD(getJunkBoundary, setJunkBoundary, JunkBoundary)
};

// ---- BlobStore ------------------------------------------------------------------------
struct BlobStoreRoot : CCfgRecord {
    BlobStoreRoot() : CCfgRecord(u"subset") {}
    // "Treshold" is the spelling of the element in the configuration file. Correcting it here
    // would make values already stored under this name go unfound.
    CCfgDword MemoryTresholdSize{u"MemoryTresholdSize", this, 1024};
    CCfgDword MemoryTresholdEnabled{u"MemoryTresholdEnabled", this, 1};
    CCfgString StoreDir{u"StoreDir", this, u"store"};
};

class CBlobStoreCfg : public ComObject<CBlobStoreCfg, DispatchImpl<CBlobStoreCfg, IBlobStoreCfg>,
                                       CCfgSubsetImpl<CBlobStoreCfg, BlobStoreRoot>> {
public:
    static constexpr const IID& kSubsetId = IID_IBlobStoreCfg;
    // Callers bind to these numbers, so a new pair belongs after the last one: 7 would be the
    // next, and 1, 3 and 5 stay as they are.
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
    // The folder and the data file are separate settings, and both defaults are bare names without
    // a path.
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
    // The numbers do not follow the fields strictly backwards: LimitTime has 9 and LimitSize 11,
    // although LimitTime is also declared first. Do not derive a number from the place of a field.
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

}  // namespace

// The section classes are in the unnamed namespace, so other source files reach them through these
// four functions. Each passes riid and ppv on and returns the result of NewFactory as it is.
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

}  // namespace outsidecfg

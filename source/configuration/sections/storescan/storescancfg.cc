// StoreScanCfg: the store protection section "InfoStore". The switch and thread count
// are the mail store's registry values, the store lists are discovered anew on every
// read (from the directory, and the store host's own registered stores, which stand
// alone where there is no directory) and never kept in the section XML. A setter only keeps its
// value: saving (the commit) writes the registry values, so a sheet whose Apply stops half way
// leaves the running store as it was.
#include "sections/storescancfg.h"

#include <cstring>
#include <optional>

#include "cfgsubset.h"
#include "platform/comobj.h"
#include "platform/dispatch.h"
#include "platform/registry.h"
#include "storediscovery.h"

namespace {

using storescan::StoreKind;
using storescan::StoreList;
using storescan::StoreRecord;

// Offers the store protection settings and the two store lists through a COM object and moves them
// between callers, the section record and the registry. Setters for the switch and the thread
// count first test that the registry key opens, then leave the value pending for BeforeSave. The
// lists are refilled by discovery in BeforeLoadXml and in the list getters and replaced by the
// list setters; BeforeSave writes whatever flags they hold at that moment. Methods of the
// interface take the lock of m_data before touching this shared state.
constexpr DWORD kMinThreads = 1;
constexpr DWORD kMaxThreads = 35;

struct StoreScanRoot : CCfgRecord {
    StoreScanRoot() : CCfgRecord(u"subset") {}
    CCfgDword Enabled{u"Enabled", this};
    CCfgDword dwProtectThisServerOnly{u"dwProtectThisServerOnly", this};
    // Starts at 3. The bounds belong to the field, so setVsapiThreads can ask InRange and refuse 0
    // or 36 before storing anything.
    CCfgCheckedDword dwVsapiThreads{u"dwVsapiThreads", this, 3, kMinThreads, kMaxThreads};
    // The lists are not part of this record, so this counter, raised by SetList, is the only trace
    // a list change leaves in it.
    CCfgInt dwChangeMark{u"dwChangeMark", this};
};

class CStoreScanCfg
    : public platform::ComObject<CStoreScanCfg,
                                 platform::DispatchImpl<CStoreScanCfg, IStoreScanCfg2>,
                                 CCfgSubsetImpl<CStoreScanCfg, StoreScanRoot>> {
public:
    static constexpr const IID& kSubsetId = IID_IStoreScanCfg;

    static std::span<const platform::DispMember<CStoreScanCfg>> DispatchMembers() {
        // The list methods have no entry, so they are reached through the interface and not by
        // dispatch name. The ids go from 0x60020003 to 0x60020006; closing that gap would renumber
        // the thread methods for existing callers.
        static const platform::DispMember<CStoreScanCfg> kMembers[] = {
            TVG_DISP_MEMBER(CStoreScanCfg, u"getEnabled", 0x60020000, getEnabled),
            TVG_DISP_MEMBER(CStoreScanCfg, u"setEnabled", 0x60020001, setEnabled),
            TVG_DISP_MEMBER(CStoreScanCfg, u"getProtectThisServerOnly", 0x60020002,
                            getProtectThisServerOnly),
            TVG_DISP_MEMBER(CStoreScanCfg, u"setProtectThisServerOnly", 0x60020003,
                            setProtectThisServerOnly),
            TVG_DISP_MEMBER(CStoreScanCfg, u"getVsapiThreads", 0x60020006, getVsapiThreads),
            TVG_DISP_MEMBER(CStoreScanCfg, u"setVsapiThreads", 0x60020007, setVsapiThreads),
        };
        return kMembers;
    }

    // IStoreScanCfg is answered by the same implementation as IStoreScanCfg2.
    bool QueryExtra(REFIID riid, void** ppv) {
        if (riid == IID_IStoreScanCfg) {
            *ppv = static_cast<IStoreScanCfg*>(static_cast<IStoreScanCfg2*>(this));
            return true;
        }
        return CCfgSubsetImpl::QueryExtra(riid, ppv);
    }

    // Hooks of the section base.
    void BeforeLoadXml() {
        // The results are dropped on purpose of the flow: a failed refresh leaves its list empty
        // and the XML load still goes on.
        storescan::RefreshPrivateStores(m_private);
        storescan::RefreshPublicStores(m_public);
    }
    // The switch and the thread count come first because they can fail and stop the save. Each
    // pending value is cleared only after its own write succeeded, so if the switch is written and
    // the threads fail, the next save writes the threads alone.
    HRESULT BeforeSave() {
        if (m_pendingSwitch) {
            if (FAILED(WriteSwitch(*m_pendingSwitch))) return E_FAIL;
            m_pendingSwitch.reset();
        }
        if (m_pendingThreads) {
            HRESULT hr = storescan::WriteScanningThreads(*m_pendingThreads);
            if (FAILED(hr)) return hr;
            m_pendingThreads.reset();
        }
        // From here on the values are written on every save, changed or not, and their results do
        // not affect the outcome.
        storescan::WriteTransportSwitch(m_data.root.dwProtectThisServerOnly.Get());
        // Has to precede the flag writers, which skip a store whose key they cannot open.
        storescan::MountLocalStoreKeys(m_private);
        storescan::WriteVirusScanEnabled(m_private);
        storescan::WriteStoreVirusScanValues(m_public);
        return S_OK;
    }

    // Reads the registry value afresh on each call and fails when the key does not open, even if a
    // switch is pending. A missing value or one of another type counts as 0.
    HRESULT getEnabled(DWORD* p) override {
        CfgLock lock(m_data.cs);
        if (!p) return E_INVALIDARG;
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, storescan::kScanningKey, 0,
                          KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE, &key) != 0)
            return E_FAIL;
        DWORD v = 0, type = 0, size = sizeof v;
        if (RegQueryValueExW(key, u"Enabled", nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) !=
                0 ||
            type != REG_DWORD)
            v = 0;
        RegCloseKey(key);
        // A switch set and not yet saved is what this section holds.
        if (m_pendingSwitch) v = *m_pendingSwitch;
        // Brings the record in line with the value reported, so both hold the same switch.
        m_data.root.Enabled.Set(v);
        *p = v;
        return S_OK;
    }

    // The key is opened with the rights WriteSwitch will ask for and closed unused, so a missing
    // key or missing access shows up in this call and not first at the save. Any nonzero argument
    // is held as 1.
    HRESULT setEnabled(DWORD a) override {
        CfgLock lock(m_data.cs);
        // The store's key must be there for the save to write into.
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, storescan::kScanningKey, 0,
                          KEY_ENUMERATE_SUB_KEYS | KEY_SET_VALUE, &key) != 0)
            return E_FAIL;
        RegCloseKey(key);
        const DWORD v = a ? 1 : 0;
        m_data.root.Enabled.Set(v);
        m_pendingSwitch = v;
        return S_OK;
    }

    HRESULT getProtectThisServerOnly(DWORD* p) override {
        CfgLock lock(m_data.cs);
        if (!p) return E_POINTER;
        *p = m_data.root.dwProtectThisServerOnly.Get();
        return S_OK;
    }
    HRESULT setProtectThisServerOnly(DWORD v) override {
        CfgLock lock(m_data.cs);
        // Needs no pending copy: BeforeSave takes the value from the record each time.
        m_data.root.dwProtectThisServerOnly.Set(v);
        return S_OK;
    }

    // Kind and list must be paired as here, since the kind selects the directory query and the
    // registry key prefix for the records in that list.
    HRESULT getScanStorageList(INT* count, StorageProtectionT** out) override {
        return GetList(StoreKind::Private, m_private, count, out);
    }
    HRESULT setScanStorageList(INT count, StorageProtectionT* in) override {
        return SetList(StoreKind::Private, m_private, count, in);
    }
    HRESULT getScanPfList(INT* count, StorageProtectionT** out) override {
        return GetList(StoreKind::Public, m_public, count, out);
    }
    HRESULT setScanPfList(INT count, StorageProtectionT* in) override {
        return SetList(StoreKind::Public, m_public, count, in);
    }

    // Answers from the record and does not look at the registry, unlike getEnabled.
    HRESULT getVsapiThreads(DWORD* p) override {
        CfgLock lock(m_data.cs);
        if (!p) return E_POINTER;
        *p = m_data.root.dwVsapiThreads.Get();
        return S_OK;
    }
    // The range test and the trial open come before the first change, so a refused call leaves
    // both the record and the pending value as they were.
    HRESULT setVsapiThreads(DWORD v) override {
        CfgLock lock(m_data.cs);
        if (!m_data.root.dwVsapiThreads.InRange(v)) return E_INVALIDARG;
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, storescan::kScanningKey, 0, KEY_SET_VALUE, &key) != 0)
            return E_FAIL;
        RegCloseKey(key);
        m_data.root.dwVsapiThreads.Set(v);
        m_pendingThreads = v;
        return S_OK;
    }

private:
    // Enabled is written first and ReloadNow only after that succeeded, so the new value is in
    // place when the reload is requested. The outcome depends on Enabled alone.
    static HRESULT WriteSwitch(DWORD v) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, storescan::kScanningKey, 0,
                          KEY_ENUMERATE_SUB_KEYS | KEY_SET_VALUE, &key) != 0)
            return E_FAIL;
        HRESULT hr = E_FAIL;
        if (RegSetValueExW(key, u"Enabled", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v),
                           sizeof v) == 0) {
            DWORD reload = 1;
            RegSetValueExW(key, u"ReloadNow", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&reload),
                           sizeof reload);
            hr = S_OK;
        }
        RegCloseKey(key);
        return hr;
    }

    // Discovers the stores again and copies them into a task-allocated array, which passes to the
    // caller together with its strings. count and out are set only on success, so after an error
    // the caller has nothing to free.
    HRESULT GetList(StoreKind kind, StoreList& list, INT* count, StorageProtectionT** out) {
        CfgLock lock(m_data.cs);
        if (!count || !out) return E_INVALIDARG;
        if (FAILED(storescan::RefreshStores(kind, list))) return STORESCANCFG_E_DISCOVERY;
        auto* arr = CfgTaskAllocArray<StorageProtectionT>(list.size());
        if (!arr) return E_OUTOFMEMORY;
        std::memset(arr, 0, list.size() * sizeof *arr);
        for (std::size_t i = 0; i < list.size(); ++i) {
            const StoreRecord& r = list[i];
            StorageProtectionT& sp = arr[i];
            sp.mdb = r.guid;
            sp.check = r.check;
            sp.name = cfgsection::CopyString(r.name);
            sp.mdbDN = cfgsection::CopyString(r.dn);
            sp.server = cfgsection::CopyString(r.server);
            sp.storageGroup = cfgsection::CopyString(r.storageGroup);
            if (!sp.name || !sp.mdbDN || !sp.server || !sp.storageGroup) {
                // The bound includes i, because some of its four copies may have succeeded. With a
                // failure at i = 2, entries 0, 1 and 2 are cleared; later ones hold no strings
                // yet.
                for (std::size_t k = 0; k <= i; ++k) StorageProtectionClear(arr[k]);
                CoTaskMemFree(arr);
                return E_OUTOFMEMORY;
            }
        }
        *count = INT(list.size());
        *out = arr;
        return S_OK;
    }

    // Replaces the whole list and does not merge. The new one is built aside and moved in at the
    // end, so bad arguments leave the old list alone. A count of 0 with a null pointer is valid
    // and empties it. The texts are copied, and the caller's array is not changed.
    HRESULT SetList(StoreKind kind, StoreList& list, INT count, const StorageProtectionT* in) {
        CfgLock lock(m_data.cs);
        if (count < 0 || (count != 0 && !in)) return E_INVALIDARG;
        StoreList next;
        next.reserve(std::size_t(count));
        // A null BSTR becomes the empty text. Taking the length from SysStringLen keeps any null
        // characters inside the text.
        auto text = [](BSTR b) { return std::u16string(b ? b : u"", b ? SysStringLen(b) : 0); };
        for (INT i = 0; i < count; ++i) {
            StoreRecord r;
            r.guid = in[i].mdb;
            r.check = in[i].check;
            r.name = text(in[i].name);
            r.dn = text(in[i].mdbDN);
            r.server = text(in[i].server);
            r.storageGroup = text(in[i].storageGroup);
            next.push_back(std::move(r));
        }
        list = std::move(next);
        // The mark only has to differ from the last one: it wraps instead of overflowing.
        m_data.root.dwChangeMark.Set(int(unsigned(m_data.root.dwChangeMark.Get()) + 1u));
        return S_OK;
    }

    StoreList m_private;
    StoreList m_public;
    // What the setters took and the next save writes to the store's registry values.
    std::optional<DWORD> m_pendingSwitch;
    std::optional<DWORD> m_pendingThreads;
};

const platform::ClassEntry kClasses[] = {
    {&CLSID_StoreScanCfg, &platform::NewFactory<CStoreScanCfg>},
};

}  // namespace

TVG_COM_SERVER(kClasses, 101)

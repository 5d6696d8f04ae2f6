// UpdStatCfg: the state of the installed bases, kept as section XML.
#include "sections/updstatcfg.h"

#include "cfgsubset.h"
#include "platform/comobj.h"
#include "platform/dispatch.h"

namespace {

// Keeps the state of the installed bases as a COM section object: two times, a count and a list of
// region strings. The record types give the shape of the stored section, and the methods work on
// that tree under the lock m_data.cs. The single values are plain reads and writes, while the
// region list crosses the interface as an array of BSTR and is converted record by record.
struct RegionRecord : CCfgRecord {
    RegionRecord() : CCfgRecord(u"item") {}
    CCfgString bs{u"bs", this};
};

// Declared in the reverse of the written order.
struct UpdStatRoot : CCfgRecord {
    UpdStatRoot() : CCfgRecord(u"subset") {}
    CCfgRecordList<RegionRecord> RegionList{u"RegionList", this};
    CCfgFileTime ftDatabaseTime{u"ftDatabaseTime", this};
    CCfgDword dwVirusCount{u"dwVirusCount", this};
    CCfgFileTime ftAsDatabaseTime{u"ftAsDatabaseTime", this};
};

class CUpdStatCfg
    : public platform::ComObject<CUpdStatCfg, platform::DispatchImpl<CUpdStatCfg, IUpdStatCfg>,
                                 CCfgSubsetImpl<CUpdStatCfg, UpdStatRoot>> {
public:
    static constexpr const IID& kSubsetId = IID_IUpdStatCfg;

    // Of the methods below, only the pair for the count is in the dispatch table; those for the
    // times and the regions are not.
    static std::span<const platform::DispMember<CUpdStatCfg>> DispatchMembers() {
        static const platform::DispMember<CUpdStatCfg> kMembers[] = {
            TVG_DISP_MEMBER(CUpdStatCfg, u"getVirusCount", 0x60020002, getVirusCount),
            TVG_DISP_MEMBER(CUpdStatCfg, u"setVirusCount", 0x60020003, setVirusCount),
        };
        return kMembers;
    }

    HRESULT getDatabaseTime(FILETIME* p) override {
        // A FILETIME is two 32-bit halves, so the lock also keeps a reader from getting half of a
        // new time.
        CfgLock lock(m_data.cs);
        if (!p) return E_POINTER;
        *p = m_data.root.ftDatabaseTime.Get();
        return S_OK;
    }
    HRESULT setDatabaseTime(FILETIME v) override {
        CfgLock lock(m_data.cs);
        m_data.root.ftDatabaseTime.Set(v);
        return S_OK;
    }
    HRESULT getVirusCount(DWORD* p) override {
        CfgLock lock(m_data.cs);
        if (!p) return E_POINTER;
        *p = m_data.root.dwVirusCount.Get();
        return S_OK;
    }
    HRESULT setVirusCount(DWORD v) override {
        CfgLock lock(m_data.cs);
        m_data.root.dwVirusCount.Set(v);
        return S_OK;
    }
    HRESULT getAsDatabaseTime(FILETIME* p) override {
        CfgLock lock(m_data.cs);
        if (!p) return E_POINTER;
        *p = m_data.root.ftAsDatabaseTime.Get();
        return S_OK;
    }
    HRESULT setAsDatabaseTime(FILETIME v) override {
        CfgLock lock(m_data.cs);
        m_data.root.ftAsDatabaseTime.Set(v);
        return S_OK;
    }

    HRESULT setRegions(UINT size, BSTR* regions) override {
        CfgLock lock(m_data.cs);
        // Zero clears the list, and regions may then be null.
        if (size == 0) {
            m_data.root.RegionList.Reset();
            return S_OK;
        }
        if (!regions) return E_POINTER;
        CCfgRecordList<RegionRecord>::Items next;
        next.reserve(size);
        for (UINT i = 0; i < size; ++i) {
            auto r = CCfgRecordList<RegionRecord>::NewRecord();
            if (!r.get()) return E_OUTOFMEMORY;
            // A string that cannot be stored ends the call here. The records made so far sit only
            // in next and go with it, so the stored list does not change.
            if (HRESULT hr = r->bs.SetBstr(regions[i]); FAILED(hr)) return hr;
            next.push_back(std::move(r));
        }
        m_data.root.RegionList.Replace(std::move(next));
        return S_OK;
    }

    HRESULT getRegions(UINT* size, BSTR** regions) override {
        CfgLock lock(m_data.cs);
        if (!size || !regions) return E_POINTER;
        const auto& items = m_data.root.RegionList.items();
        BSTR* out = CfgTaskAllocArray<BSTR>(items.size());
        // Both outputs are written after this test, so a failed allocation leaves the caller's
        // variables alone. The array is asked for even when the list is empty.
        if (!out) return E_OUTOFMEMORY;
        *size = UINT(items.size());
        *regions = out;
        for (std::size_t i = 0; i < items.size(); ++i) out[i] = items[i]->bs.Copy();
        return S_OK;
    }
};

const platform::ClassEntry kClasses[] = {
    {&CLSID_UpdStatCfg, &platform::NewFactory<CUpdStatCfg>},
};

}  // namespace

TVG_COM_SERVER(kClasses, 101)

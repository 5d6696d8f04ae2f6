// The scanner manager's section ScanMgr (its queue, clients and engines, scan limits),
// with the engine settings subsets that it hands to the engine hosts. The store
// scan's processing rules (Br4vsapi) are in br4vsapi.cc.
#include <algorithm>
#include <utility>

#include "classes.h"
#include "enginehost/engineapi.h"
#include "enginehost/enginerpc.h"
#include "outsidecfg/outsidecfg.h"
#include "outsidefields.h"
#include "platform/comobj.h"
#include "platform/dispatch.h"

namespace outsidecfg {
namespace {

using platform::ComObject;
using platform::DispatchImpl;
using platform::DispMember;

// ---- ScanMgr --------------------------------------------------------------------------
inline constexpr char16_t kClientEngine[] = u"ClientEngine";

// One client's use of one engine. getEngineSubset finds a record by Name and hands out its
// BaseFolder; the other fields only travel through getClientEngines and setClientEngines, and a
// new field must be added to both.
struct ClientEngineRecord : CCfgRecord {
    ClientEngineRecord() : CCfgRecord(u"ClientEngine") {}
    CCfgString BaseDate{u"BaseDate", this};
    CCfgString ReserveFolder{u"ReserveFolder", this};
    CCfgString TempFolder{u"TempFolder", this};
    CCfgString BaseFolder{u"BaseFolder", this};
    CCfgString EngineDll{u"EngineDll", this};
    CCfgDword Options{u"Options", this};
    CCfgDword OutProcCount{u"OutProcCount", this};
    CCfgDword InProcCount{u"InProcCount", this};
    CCfgGuid EngineGUID{u"EngineGUID", this};
    CCfgString Name{u"Name", this};
    // The member has a trailing underscore because GUID is already a type name; the name given to
    // the field is plain "GUID".
    CCfgGuid GUID_{u"GUID", this};
};

// SpamFilterSetting and AvProtectionLevel exist once for the whole section, so the subsets of all
// clients get the same two values and differ only in the bases folder.
struct ScanMgrRoot : CCfgRecord {
    ScanMgrRoot() : CCfgRecord(u"subset") {}
    CCfgString SpamFilterSetting{u"SpamFilterSetting", this};
    CCfgDword AvProtectionLevel{u"AvProtectionLevel", this, 1};
    CfgItemList<ClientEngineRecord, kClientEngine> ClientEngines{u"ClientEngines", this};
    CCfgString AuxMaskList{u"AuxMaskList", this};
    CCfgString NoScanMaskList{u"NoScanMaskList", this};
    CCfgDword NoScanMaskListEnabled{u"NoScanMaskListEnabled", this, 0};
    CCfgDword ScanDepth{u"ScanDepth", this, 32};
    CCfgDword ScanDepthEnable{u"ScanDepthEnable", this, 1};
    CCfgDword UseHeuristics{u"UseHeuristics", this, 1};
    CCfgDword NotScanArchives{u"NotScanArchives", this, 0};
    CCfgDword NotScanNonInfectableFiles{u"NotScanNonInfectableFiles", this, 1};
    CCfgDword TaskQueue{u"TaskQueue", this, 5};
};

// A snapshot of one client's engine settings, handed to the engine host as the
// settings subset of the anti-virus engine (the record's bases folder and the
// section's protection level) or of the anti-spam engine (the section's filter
// setting).
class CEngineSubset : public ComObject<CEngineSubset, IAvEngineSubset2, ISpamEngineSubset> {
public:
    // Takes its values by copy and keeps them const. The getters need no lock, and a later change
    // to the section does not reach a subset already handed out; the engine host has to ask for a
    // new one.
    CEngineSubset(std::u16string basesFolder, std::u16string filterSetting, DWORD level)
        : basesFolder_(std::move(basesFolder)),
          filterSetting_(std::move(filterSetting)),
          level_(level) {}
    HRESULT Reserved() override { return E_NOTIMPL; }
    HRESULT getBasesFolder(BSTR* folder) override { return CopyOut(basesFolder_, folder); }
    HRESULT getProtectionLevel(DWORD* level) override {
        if (!level) return E_POINTER;
        *level = level_;
        return S_OK;
    }
    HRESULT getFilterSetting(BSTR* setting) override { return CopyOut(filterSetting_, setting); }

    // Answers the older IAvEngineSubset, which is a base of IAvEngineSubset2 and not in the
    // ComObject list above. For any other id ppv is left untouched and false is returned.
    bool QueryExtra(REFIID riid, void** ppv) {
        if (riid != IID_IAvEngineSubset) return false;
        *ppv = static_cast<IAvEngineSubset*>(static_cast<IAvEngineSubset2*>(this));
        return true;
    }

private:
    const std::u16string basesFolder_;
    const std::u16string filterSetting_;
    const DWORD level_;
};

HRESULT CopyString(const CCfgString& f, BSTR* out) {
    return CopyOut(f.Get(), out);
}

// Single settings go through the generated accessors, the client list is read and replaced as a
// whole, and getEngineSubset combines both into a snapshot for an engine host.
class CScanMgrCfg : public ComObject<CScanMgrCfg, DispatchImpl<CScanMgrCfg, IScanMgrCfg2>,
                                     CCfgSubsetImpl<CScanMgrCfg, ScanMgrRoot>> {
public:
    // The section is identified by the first interface, IScanMgrCfg, although the class implements
    // IScanMgrCfg2. QueryExtra must therefore keep answering that id.
    static constexpr const IID& kSubsetId = IID_IScanMgrCfg;
    // Each pair uses two ids, the getter's and the next one for the setter: getTaskQueue is 1,
    // setTaskQueue is 2, and the next pair starts at 3. The last pair takes 19 and 20, so a new
    // one starts at 21. Callers may hold these numbers, so existing ones must not move. The
    // AuxMaskList accessors and the client engine methods have no rows.
    static std::span<const DispMember<CScanMgrCfg>> DispatchMembers() {
        static const DispMember<CScanMgrCfg> k[] = {
            OCFG_DISP_PAIR(CScanMgrCfg, getTaskQueue, setTaskQueue, 1),
            OCFG_DISP_PAIR(CScanMgrCfg, getNotScanNonInfectableFiles, setNotScanNonInfectableFiles,
                           3),
            OCFG_DISP_PAIR(CScanMgrCfg, getNotScanArchives, setNotScanArchives, 5),
            OCFG_DISP_PAIR(CScanMgrCfg, getScanDepthEnable, setScanDepthEnable, 7),
            OCFG_DISP_PAIR(CScanMgrCfg, getScanDepth, setScanDepth, 9),
            OCFG_DISP_PAIR(CScanMgrCfg, getNoScanMaskListEnabled, setNoScanMaskListEnabled, 11),
            OCFG_DISP_PAIR(CScanMgrCfg, getNoScanMaskList, setNoScanMaskList, 13),
            OCFG_DISP_PAIR(CScanMgrCfg, getUseHeuristics, setUseHeuristics, 15),
            OCFG_DISP_PAIR(CScanMgrCfg, getAvProtectionLevel, setAvProtectionLevel, 17),
            OCFG_DISP_PAIR(CScanMgrCfg, getSpamFilterSetting, setSpamFilterSetting, 19),
        };
        return k;
    }

    // The object answers IScanMgrCfg as well as IScanMgrCfg2 (one vtable serves both).
    bool QueryExtra(REFIID riid, void** ppv) {
        if (riid == IID_IScanMgrCfg) {
            *ppv = static_cast<IScanMgrCfg*>(static_cast<IScanMgrCfg2*>(this));
            return true;
        }
        // The base has to be asked as well, because this method hides its QueryExtra; without the
        // call, the interfaces answered there would be lost.
        return CCfgSubsetImpl<CScanMgrCfg, ScanMgrRoot>::QueryExtra(riid, ppv);
    }

    // Each line defines two overrides that pass the named field of m_data.root to GetField and
    // SetField. The third argument must be a member of ScanMgrRoot.
    OCFG_DWORD(getTaskQueue, setTaskQueue, TaskQueue)
    OCFG_DWORD(getNotScanNonInfectableFiles, setNotScanNonInfectableFiles,
               NotScanNonInfectableFiles)
    OCFG_DWORD(getNotScanArchives, setNotScanArchives, NotScanArchives)
    OCFG_DWORD(getScanDepthEnable, setScanDepthEnable, ScanDepthEnable)
    OCFG_DWORD(getScanDepth, setScanDepth, ScanDepth)
    OCFG_DWORD(getNoScanMaskListEnabled, setNoScanMaskListEnabled, NoScanMaskListEnabled)
    OCFG_STRING(getNoScanMaskList, setNoScanMaskList, NoScanMaskList)
    OCFG_STRING(getAuxMaskList, setAuxMaskList, AuxMaskList)
    OCFG_DWORD(getUseHeuristics, setUseHeuristics, UseHeuristics)
    OCFG_DWORD(getAvProtectionLevel, setAvProtectionLevel, AvProtectionLevel)
    OCFG_STRING(getSpamFilterSetting, setSpamFilterSetting, SpamFilterSetting)

    HRESULT getClientEngineCount(DWORD* count) override {
        if (!count) return E_POINTER;
        CfgLock lock(m_data.cs);
        *count = DWORD(m_data.root.ClientEngines.items().size());
        return S_OK;
    }

    // Returns a deep copy of the list in list order, taken under one lock. The caller frees it
    // with FreeClientEngines; count and engines are set only on success.
    HRESULT getClientEngines(DWORD* count, ClientEngineT** engines) override {
        if (!count || !engines) return E_POINTER;
        CfgLock lock(m_data.cs);
        const auto& v = m_data.root.ClientEngines.items();
        ClientEngineT* out = CfgTaskAllocArray<ClientEngineT>(v.size());
        if (!out) return E_OUTOFMEMORY;
        // Empties all entries before the first text is copied, because the error path frees the
        // whole array. If record 1 of 3 fails, entry 2 was never reached, and without this step
        // its string pointers would be garbage.
        std::fill(out, out + v.size(), ClientEngineT{});
        HRESULT hr = S_OK;
        for (std::size_t i = 0; i < v.size() && SUCCEEDED(hr); ++i) {
            const ClientEngineRecord& r = *v[i];
            ClientEngineT& e = out[i];
            e.guid = r.GUID_.Get();
            e.EngineGuid = r.EngineGUID.Get();
            e.InProcCount = r.InProcCount.Get();
            e.OutProcCount = r.OutProcCount.Get();
            e.Options = r.Options.Get();
            const std::pair<const CCfgString*, BSTR*> strings[] = {
                {&r.Name, &e.Name},
                {&r.EngineDll, &e.EngineDll},
                {&r.BaseFolder, &e.BaseFolder},
                {&r.TempFolder, &e.TempFolder},
                {&r.ReserveFolder, &e.ReserveFolder},
                {&r.BaseDate, &e.BaseDate}};
            // After the first failure the remaining texts are skipped and stay null; the outer
            // loop then ends on hr.
            for (const auto& [field, dst] : strings)
                if (SUCCEEDED(hr)) hr = CopyString(*field, dst);
        }
        if (FAILED(hr)) {
            FreeClientEngines(out, DWORD(v.size()));
            return hr;
        }
        *count = DWORD(v.size());
        *engines = out;
        return S_OK;
    }

    // Replaces the whole list. A count of 0 clears it, and engines may then be null. The new list
    // is built aside and swapped in at the end, so an error on the way leaves the old one in
    // place. Names are not checked for duplicates.
    HRESULT setClientEngines(DWORD count, ClientEngineT* engines) override {
        if (count && !engines) return E_POINTER;
        CfgLock lock(m_data.cs);
        CCfgRecordList<ClientEngineRecord>::Items next;
        next.reserve(count);
        for (DWORD i = 0; i < count; ++i) {
            auto r = CCfgRecordList<ClientEngineRecord>::NewRecord();
            if (!r.get()) return E_OUTOFMEMORY;
            const ClientEngineT& e = engines[i];
            r->GUID_.Set(e.guid);
            r->EngineGUID.Set(e.EngineGuid);
            r->InProcCount.Set(e.InProcCount);
            r->OutProcCount.Set(e.OutProcCount);
            r->Options.Set(e.Options);
            // All six texts are set before the loop looks at the first result. The braces fix the
            // order from left to right, so the error returned is that of the first failing text in
            // this order.
            for (HRESULT hr :
                 {r->Name.SetBstr(e.Name), r->EngineDll.SetBstr(e.EngineDll),
                  r->BaseFolder.SetBstr(e.BaseFolder), r->TempFolder.SetBstr(e.TempFolder),
                  r->ReserveFolder.SetBstr(e.ReserveFolder), r->BaseDate.SetBstr(e.BaseDate)})
                if (FAILED(hr)) return hr;
            next.push_back(std::move(r));
        }
        m_data.root.ClientEngines.Replace(std::move(next));
        return S_OK;
    }

    // Looks up the client by exact name and gives the caller a new CEngineSubset. subset is nulled
    // before any other check, so it is null after every later error.
    HRESULT getEngineSubset(DWORD subsetId, BSTR setName, IUnknown** subset) override {
        if (!subset) return E_POINTER;
        *subset = nullptr;
        // The id is only checked. Both kinds get the same object, which carries the anti-virus and
        // the anti-spam values, and the caller queries it for the interface it needs.
        if (subsetId != kAvEngineSubset && subsetId != kSpamEngineSubset) return E_INVALIDARG;
        std::u16string name(platform::BstrView(setName));
        std::u16string folder, setting;
        DWORD level = 0;
        bool found = false;
        {
            // The block ends the lock before the object is created. Folder, setting and level are
            // read under the same lock, so they belong to one state of the section.
            CfgLock lock(m_data.cs);
            // The last record of that client decides, as the scanner manager reads them.
            for (const auto& r : m_data.root.ClientEngines.items())
                if (r->Name.Get() == name) {
                    folder = r->BaseFolder.Get();
                    // A separate flag, because a client with an empty BaseFolder is still found
                    // and must not be mistaken for an unknown name.
                    found = true;
                }
            setting = m_data.root.SpamFilterSetting.Get();
            level = m_data.root.AvProtectionLevel.Get();
        }
        if (!found) return E_INVALIDARG;
        // CEngineSubset inherits IUnknown through two interfaces, so the result is cast to one of
        // them, IAvEngineSubset2, before it is stored as IUnknown.
        CEngineSubset* obj = nullptr;
        HRESULT hr =
            CEngineSubset::CreateObject(&obj, std::move(folder), std::move(setting), level);
        if (FAILED(hr)) return hr;
        *subset = static_cast<IAvEngineSubset2*>(obj);
        return S_OK;
    }
};

}  // namespace

// The only way to CScanMgrCfg from other source files; the class table pairs it with
// CLSID_ScanMgrCfg.
HRESULT ScanMgrFactory(REFIID riid, void** ppv) {
    return platform::NewFactory<CScanMgrCfg>(riid, ppv);
}

}  // namespace outsidecfg

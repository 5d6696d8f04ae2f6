// The list sections: Outbreak (virus-outbreak triggers) and Report (report tasks and
// the default reports folder). Both keep their records in the order they were added.
#include <algorithm>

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

// Fills the BSTR fields of a record from string fields; on failure frees what it
// made and leaves the targets null.
HRESULT CopyStrings(std::initializer_list<std::pair<const CCfgString*, BSTR*>> pairs) {
    // On a failure the inner loop frees every target in the list, including those after the
    // failing one that were not written yet. The caller must therefore null all targets first.
    // TriggerRecord::To and ReportRecord::CopyTo do so by assigning an empty struct before they
    // call this.
    for (const auto& [field, dst] : pairs) {
        *dst = field->Copy();
        // A null copy is read as out of memory, whatever the field holds, so an empty text must
        // still come back as a non-null BSTR.
        if (!*dst) {
            for (const auto& [f2, d2] : pairs) {
                SysFreeString(*d2);
                *d2 = nullptr;
            }
            return E_OUTOFMEMORY;
        }
    }
    return S_OK;
}

// ---- Outbreak -------------------------------------------------------------------------
inline constexpr char16_t kTrigger[] = u"Trigger";

// Declared in the reverse of the written order.
struct TriggerRecord : CCfgRecord {
    TriggerRecord() : CCfgRecord(u"Trigger") {}
    CCfgDword EvtlogNotifyEnabled{u"EvtlogNotifyEnabled", this};
    CCfgString NetsendNotifyTo{u"NetsendNotifyTo", this};
    CCfgDword NetsendNotifyEnabled{u"NetsendNotifyEnabled", this};
    CCfgString EmailNotifyCc{u"EmailNotifyCc", this};
    CCfgString EmailNotifyTo{u"EmailNotifyTo", this};
    CCfgDword EmailNotifyEnabled{u"EmailNotifyEnabled", this};
    CCfgString Body{u"Body", this};
    CCfgString Subj{u"Subj", this};
    CCfgDword PeriodType{u"PeriodType", this};
    CCfgDword Period{u"Period", this};
    CCfgDword Occurences{u"Occurences", this};
    CCfgDword Enabled{u"Enabled", this};
    CCfgString Desc{u"Desc", this};
    CCfgString Name{u"Name", this};
    CCfgDword type{u"type", this};
    CCfgGuid id{u"id", this};

    // Fills the record from the caller's struct. A failing text does not stop the copy: the
    // remaining fields are still set and the first error is returned, so after a failure the
    // record is half filled and must be dropped, as AddTrigger and UpdateTrigger do.
    HRESULT From(const OutbreakTriggerT& t) {
        HRESULT hr = S_OK;
        // Keeps the first failure only. If Desc and Subj both fail, the caller sees the error of
        // Desc.
        auto keep = [&hr](HRESULT h) {
            if (FAILED(h) && SUCCEEDED(hr)) hr = h;
        };
        id.Set(t.id);
        type.Set(t.type);
        keep(Name.SetBstr(t.Name));
        keep(Desc.SetBstr(t.Desc));
        Enabled.Set(t.Enabled);
        Occurences.Set(t.Occurences);
        Period.Set(t.Period);
        PeriodType.Set(t.PeriodType);
        keep(Subj.SetBstr(t.Subj));
        keep(Body.SetBstr(t.Body));
        EmailNotifyEnabled.Set(t.EmailNotifyEnabled);
        keep(EmailNotifyTo.SetBstr(t.EmailNotifyTo));
        keep(EmailNotifyCc.SetBstr(t.EmailNotifyCc));
        NetsendNotifyEnabled.Set(t.NetsendNotifyEnabled);
        keep(NetsendNotifyTo.SetBstr(t.NetsendNotifyTo));
        EvtlogNotifyEnabled.Set(t.EvtlogNotifyEnabled);
        return hr;
    }
    // Clears the target, copies the numbers and leaves the texts for last, because they alone can
    // fail. After an error the struct owns no strings, and GetTriggers relies on that when it
    // cleans up. After success the BSTRs belong to whoever holds the struct.
    HRESULT To(OutbreakTriggerT* t) const {
        *t = OutbreakTriggerT{};
        t->id = id.Get();
        t->type = type.Get();
        t->Enabled = Enabled.Get();
        t->Occurences = Occurences.Get();
        t->Period = Period.Get();
        t->PeriodType = PeriodType.Get();
        t->EmailNotifyEnabled = EmailNotifyEnabled.Get();
        t->NetsendNotifyEnabled = NetsendNotifyEnabled.Get();
        t->EvtlogNotifyEnabled = EvtlogNotifyEnabled.Get();
        return CopyStrings({{&Name, &t->Name},
                            {&Desc, &t->Desc},
                            {&Subj, &t->Subj},
                            {&Body, &t->Body},
                            {&EmailNotifyTo, &t->EmailNotifyTo},
                            {&EmailNotifyCc, &t->EmailNotifyCc},
                            {&NetsendNotifyTo, &t->NetsendNotifyTo}});
    }
};

struct OutbreakRoot : CCfgRecord {
    OutbreakRoot() : CCfgRecord(u"subset") {}
    CfgItemList<TriggerRecord, kTrigger> TriggerItems{u"TriggerItems", this};
};

// Each method holds m_data.cs while it touches the list. New records are built and filled before
// the lock is taken, so a failed allocation or text copy leaves the list as it was.
class COutbreakCfg : public ComObject<COutbreakCfg, DispatchImpl<COutbreakCfg, IOutbreakCfg>,
                                      CCfgSubsetImpl<COutbreakCfg, OutbreakRoot>> {
public:
    static constexpr const IID& kSubsetId = IID_IOutbreakCfg;
    // The table is empty: the trigger methods take and return structs and have no rows for calls
    // by name.
    static std::span<const DispMember<COutbreakCfg>> DispatchMembers() { return {}; }

    // Appends without looking for an equal id, so two triggers may share one. RemoveTrigger then
    // drops both, while UpdateTrigger replaces just the first.
    HRESULT AddTrigger(OutbreakTriggerT trigger) override {
        auto r = CCfgRecordList<TriggerRecord>::NewRecord();
        if (!r.get()) return E_OUTOFMEMORY;
        if (HRESULT hr = r->From(trigger); FAILED(hr)) return hr;
        CfgLock lock(m_data.cs);
        m_data.root.TriggerItems.items().push_back(std::move(r));
        return S_OK;
    }
    // Removes every trigger with this id and keeps the order of the rest. An unknown id gives
    // S_FALSE, which passes a SUCCEEDED test; a caller that must know whether something was
    // removed has to compare with S_OK.
    HRESULT RemoveTrigger(GUID id) override {
        CfgLock lock(m_data.cs);
        auto& items = m_data.root.TriggerItems.items();
        auto end = std::remove_if(items.begin(), items.end(),
                                  [&](const auto& r) { return r->id.Get() == id; });
        if (end == items.end()) return S_FALSE;
        items.erase(end, items.end());
        return S_OK;
    }
    // Swaps in a whole new record at the old one's place in the list. The parameter id only finds
    // the entry; the new record takes its id from trigger.id, so the entry changes its id when the
    // two differ. An unknown id gives E_INVALIDARG and nothing is added.
    HRESULT UpdateTrigger(GUID id, OutbreakTriggerT trigger) override {
        auto r = CCfgRecordList<TriggerRecord>::NewRecord();
        if (!r.get()) return E_OUTOFMEMORY;
        if (HRESULT hr = r->From(trigger); FAILED(hr)) return hr;
        CfgLock lock(m_data.cs);
        for (auto& item : m_data.root.TriggerItems.items()) {
            if (item->id.Get() != id) continue;
            // A list shares its records with copies of it: replace, never edit in place.
            item = std::move(r);
            return S_OK;
        }
        return E_INVALIDARG;
    }
    // Returns deep copies, so the caller may use them after the lock is gone and frees them with
    // FreeOutbreakTriggers. Both out parameters are written only at the end, on success; after an
    // error they hold what the caller put there.
    HRESULT GetTriggers(DWORD* count, OutbreakTriggerT** triggers) override {
        if (!count || !triggers) return E_POINTER;
        CfgLock lock(m_data.cs);
        const auto& v = m_data.root.TriggerItems.items();
        // Null counts as out of memory for an empty list too, so the allocator has to return a
        // block even for zero elements.
        OutbreakTriggerT* out = CfgTaskAllocArray<OutbreakTriggerT>(v.size());
        if (!out) return E_OUTOFMEMORY;
        for (std::size_t i = 0; i < v.size(); ++i) {
            HRESULT hr = v[i]->To(&out[i]);
            if (FAILED(hr)) {
                // Entry i failed and holds no strings, and later entries were never filled, so
                // only the first i are released. With a failure at i = 2, entries 0 and 1 are
                // freed along with the array.
                FreeOutbreakTriggers(out, DWORD(i));
                return hr;
            }
        }
        *count = DWORD(v.size());
        *triggers = out;
        return S_OK;
    }
};

// ---- Report ---------------------------------------------------------------------------
inline constexpr char16_t kReportTask[] = u"ReportTask";

// From and To are time fields in this record, so its copy methods are called Assign and CopyTo,
// unlike those of TriggerRecord.
struct ReportRecord : CCfgRecord {
    ReportRecord() : CCfgRecord(u"ReportTask") {}
    CCfgString bsCC{u"bsCC", this};
    CCfgString bsTo{u"bsTo", this};
    CCfgDword SendByEmail{u"SendByEmail", this};
    CCfgString PublishDir{u"PublishDir", this};
    CCfgDword Publish{u"Publish", this};
    CCfgFileTime runTime{u"runTime", this};
    CCfgDword MonthlyDay{u"MonthlyDay", this};
    CCfgDword SpecifiedDayMask{u"SpecifiedDayMask", this};
    CCfgDword ReportFreq{u"ReportFreq", this};
    CCfgFileTime To{u"To", this};
    CCfgFileTime From{u"From", this};
    CCfgDword ReportRecentType{u"ReportRecentType", this};
    CCfgDword RecentCount{u"RecentCount", this};
    CCfgDword ReportPeriod{u"ReportPeriod", this};
    CCfgDword Type{u"Type", this};
    CCfgDword Enabled{u"Enabled", this};
    CCfgString Desc{u"Desc", this};
    CCfgString Name{u"Name", this};
    CCfgGuid id{u"id", this};

    // Works like TriggerRecord::From: all fields are tried, the first failure is returned, and a
    // record that failed must not enter the list.
    HRESULT Assign(const ReportDescr& d) {
        HRESULT hr = S_OK;
        auto keep = [&hr](HRESULT h) {
            if (FAILED(h) && SUCCEEDED(hr)) hr = h;
        };
        id.Set(d.id);
        keep(Name.SetBstr(d.Name));
        keep(Desc.SetBstr(d.Desc));
        Enabled.Set(d.Enabled);
        Type.Set(d.Type);
        ReportPeriod.Set(d.ReportPeriod);
        RecentCount.Set(d.RecentCount);
        ReportRecentType.Set(d.ReportRecentType);
        From.Set(d.From);
        To.Set(d.To);
        ReportFreq.Set(d.ReportFreq);
        SpecifiedDayMask.Set(d.SpecifiedDayMask);
        MonthlyDay.Set(d.MonthlyDay);
        runTime.Set(d.runTime);
        Publish.Set(d.Publish);
        keep(PublishDir.SetBstr(d.PublishDir));
        SendByEmail.Set(d.SendByEmail);
        keep(bsTo.SetBstr(d.bsTo));
        keep(bsCC.SetBstr(d.bsCC));
        return hr;
    }
    // Empties the target first, since CopyStrings may free any of the five text pointers. On an
    // error the struct is left without strings; on success its holder must free them.
    HRESULT CopyTo(ReportDescr* d) const {
        *d = ReportDescr{};
        d->id = id.Get();
        d->Enabled = Enabled.Get();
        d->Type = Type.Get();
        d->ReportPeriod = ReportPeriod.Get();
        d->RecentCount = RecentCount.Get();
        d->ReportRecentType = ReportRecentType.Get();
        d->From = From.Get();
        d->To = To.Get();
        d->ReportFreq = ReportFreq.Get();
        d->SpecifiedDayMask = SpecifiedDayMask.Get();
        d->MonthlyDay = MonthlyDay.Get();
        d->runTime = runTime.Get();
        d->Publish = Publish.Get();
        d->SendByEmail = SendByEmail.Get();
        return CopyStrings({{&Name, &d->Name},
                            {&Desc, &d->Desc},
                            {&PublishDir, &d->PublishDir},
                            {&bsTo, &d->bsTo},
                            {&bsCC, &d->bsCC}});
    }
};

struct ReportRoot : CCfgRecord {
    ReportRoot() : CCfgRecord(u"subset") {}
    CCfgString ReportsFolder{u"ReportsFolder", this, u"reports"};
    CfgItemList<ReportRecord, kReportTask> ReportTasks{u"ReportTasks", this};
};

// True for an empty name and for one made only of spaces, tabs and line breaks: " \t" is blank, "
// a" is not. Other Unicode spaces count as text.
bool IsBlankName(std::u16string_view name) {
    return name.find_first_not_of(u" \t\r\n") == std::u16string_view::npos;
}

// Uses the same locking as COutbreakCfg, but its list is stricter: AddReport refuses blank names
// and repeated names or ids.
class CReportCfg : public ComObject<CReportCfg, DispatchImpl<CReportCfg, IReportCfg>,
                                    CCfgSubsetImpl<CReportCfg, ReportRoot>> {
public:
    static constexpr const IID& kSubsetId = IID_IReportCfg;
    // Only the default folder pair can be called by name; the methods that pass ReportDescr have
    // no rows. The array is static because the returned span points into it.
    static std::span<const DispMember<CReportCfg>> DispatchMembers() {
        static const DispMember<CReportCfg> k[] = {
            TVG_DISP_MEMBER(CReportCfg, u"GetDefaultReportFolder", 1, GetDefaultReportFolder),
            TVG_DISP_MEMBER(CReportCfg, u"SetDefaultReportFolder", 2, SetDefaultReportFolder),
        };
        return k;
    }

    // Follows the pattern of GetTriggers: copies are made under the lock, count and reports are
    // set only on success, and the caller releases the array with FreeReportDescrs.
    HRESULT GetReports(ULONG* count, ReportDescr** reports) override {
        if (!count || !reports) return E_POINTER;
        CfgLock lock(m_data.cs);
        const auto& v = m_data.root.ReportTasks.items();
        ReportDescr* out = CfgTaskAllocArray<ReportDescr>(v.size());
        if (!out) return E_OUTOFMEMORY;
        for (std::size_t i = 0; i < v.size(); ++i) {
            HRESULT hr = v[i]->CopyTo(&out[i]);
            if (FAILED(hr)) {
                // CopyTo leaves the failed entry without strings, so freeing the i entries before
                // it is enough.
                FreeReportDescrs(out, ULONG(i));
                return hr;
            }
        }
        *count = ULONG(v.size());
        *reports = out;
        return S_OK;
    }
    // The name is checked before a record is made, so a blank one costs no allocation. It is
    // stored and compared untrimmed: "Daily" and "Daily " are two different names.
    HRESULT AddReport(ReportDescr* report) override {
        if (!report) return E_POINTER;
        std::u16string name(platform::BstrView(report->Name));
        if (IsBlankName(name)) return REPORTCFG_E_BAD_NAME;
        auto r = CCfgRecordList<ReportRecord>::NewRecord();
        if (!r.get()) return E_OUTOFMEMORY;
        if (HRESULT hr = r->Assign(*report); FAILED(hr)) return hr;
        CfgLock lock(m_data.cs);
        auto& items = m_data.root.ReportTasks.items();
        // A match on either name or id refuses the report, and both cases return
        // REPORTCFG_E_NAME_EXISTS. Search and append share one lock, so two threads adding the
        // same name cannot both get through. Lists read by CfgItemList::Load do not pass this
        // check.
        for (const auto& item : items)
            if (item->Name.Get() == name || item->id.Get() == report->id)
                return REPORTCFG_E_NAME_EXISTS;
        items.push_back(std::move(r));
        return S_OK;
    }
    // Takes out every report with this id, since a loaded list may hold duplicates. An unknown id
    // is an error here, E_INVALIDARG, whereas RemoveTrigger answers S_FALSE.
    HRESULT RemoveReport(GUID id) override {
        CfgLock lock(m_data.cs);
        auto& items = m_data.root.ReportTasks.items();
        auto end = std::remove_if(items.begin(), items.end(),
                                  [&](const auto& r) { return r->id.Get() == id; });
        if (end == items.end()) return E_INVALIDARG;
        items.erase(end, items.end());
        return S_OK;
    }
    // This getter and the setter below make the same helper calls that OCFG_STRING would generate
    // for ReportsFolder.
    HRESULT GetDefaultReportFolder(BSTR* folder) override {
        return cfgsection::GetField(m_data, m_data.root.ReportsFolder, folder);
    }
    HRESULT SetDefaultReportFolder(BSTR folder) override {
        return cfgsection::SetField(m_data, m_data.root.ReportsFolder, folder);
    }
};

}  // namespace

// COutbreakCfg is in the unnamed namespace, so other source files reach it only through this
// function, which the class table in module.cc pairs with CLSID_OutbreakCfg.
HRESULT OutbreakFactory(REFIID riid, void** ppv) {
    return platform::NewFactory<COutbreakCfg>(riid, ppv);
}
// The entry point for CReportCfg, paired with CLSID_ReportCfg in the class table.
HRESULT ReportFactory(REFIID riid, void** ppv) {
    return platform::NewFactory<CReportCfg>(riid, ppv);
}

}  // namespace outsidecfg

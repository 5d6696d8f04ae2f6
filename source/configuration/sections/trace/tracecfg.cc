// TraceCfg: the log folder, how many log files are kept and for how long, and the
// filtering rules of the system's own logging.
#include "sections/tracecfg.h"

#include "cfgsubset.h"
#include "platform/comobj.h"
#include "platform/dispatch.h"
#include "tracepath.h"

namespace {

// Serves the settings of the system's own logging as a COM section object: a folder, two numbers
// about the log files and a list of filtering rules. The record types describe the stored tree,
// and the class reads and writes it through m_data.root. The methods that touch the tree directly
// hold m_data.cs meanwhile, so a pair of values or a whole list is seen in one piece. Rules cross
// the interface as a plain array of FilteringRule and are converted to and from records one by
// one.
struct RuleRecord : CCfgRecord {
    RuleRecord() : CCfgRecord(u"item") {}
    CCfgInt Source{u"Source", this};
    CCfgInt Category{u"Category", this};
    CCfgInt Destination{u"Destination", this};
    CCfgInt Level{u"Level", this};
};

// The checker is handed to the Path field itself, so the folder rule is attached to the stored
// value as well as tested in setLogPath.
struct TraceRoot : CCfgRecord {
    TraceRoot() : CCfgRecord(u"subset") {}
    CCfgCheckedString Path{u"Path", this, &IsValidLogPath};
    CCfgInt FileCount{u"FileCount", this};
    CCfgInt FileLifeSpanInMinutes{u"FileLifeSpanInMinutes", this};
    CCfgRecordList<RuleRecord> FilteringRules{u"FilteringRules", this};
};

class CTraceCfg
    : public platform::ComObject<CTraceCfg, platform::DispatchImpl<CTraceCfg, ITraceCfg>,
                                 CCfgSubsetImpl<CTraceCfg, TraceRoot>> {
public:
    static constexpr const IID& kSubsetId = IID_ITraceCfg;

    // A caller may hold on to a dispatch id, so an id must stay with its method when the table
    // grows. The array is static because the returned span only points at it.
    static std::span<const platform::DispMember<CTraceCfg>> DispatchMembers() {
        static const platform::DispMember<CTraceCfg> kMembers[] = {
            TVG_DISP_MEMBER(CTraceCfg, u"setLogPath", 0x60020000, setLogPath),
            TVG_DISP_MEMBER(CTraceCfg, u"getLogPath", 0x60020001, getLogPath),
            TVG_DISP_MEMBER(CTraceCfg, u"setLogFileSettings", 0x60020003, setLogFileSettings),
        };
        return kMembers;
    }

    HRESULT setLogPath(BSTR path) override {
        CfgLock lock(m_data.cs);
        std::u16string copy(platform::BstrView(path));
        // A refused folder returns before Set, so the stored one stays as it was.
        if (!path || !IsValidLogPath(copy)) return E_INVALIDARG;
        return m_data.root.Path.Set(copy);
    }
    HRESULT getLogPath(BSTR* path) override {
        return cfgsection::GetField(m_data, m_data.root.Path, path, E_INVALIDARG);
    }
    HRESULT getLogFileSettings(INT* count, INT* lifeSpan) override {
        CfgLock lock(m_data.cs);
        if (!count || !lifeSpan) return E_INVALIDARG;
        *count = m_data.root.FileCount.Get();
        *lifeSpan = m_data.root.FileLifeSpanInMinutes.Get();
        return S_OK;
    }
    HRESULT setLogFileSettings(INT count, INT lifeSpan) override {
        // One lock around both Set calls keeps getLogFileSettings from returning the new count
        // with the old life span.
        CfgLock lock(m_data.cs);
        m_data.root.FileCount.Set(count);
        m_data.root.FileLifeSpanInMinutes.Set(lifeSpan);
        return S_OK;
    }
    HRESULT getLogFilterSettings(UINT* count, FilteringRule** rules) override {
        CfgLock lock(m_data.cs);
        if (!count || !rules) return E_INVALIDARG;
        const auto& items = m_data.root.FilteringRules.items();
        FilteringRule* out = CfgTaskAllocArray<FilteringRule>(items.size());
        // Neither output has been written yet, so on this failure the caller's variables are
        // untouched.
        if (!out) return E_OUTOFMEMORY;
        *count = UINT(items.size());
        *rules = out;
        for (std::size_t i = 0; i < items.size(); ++i) {
            out[i].source = items[i]->Source.Get();
            out[i].category = items[i]->Category.Get();
            out[i].destination = items[i]->Destination.Get();
            out[i].level = items[i]->Level.Get();
        }
        return S_OK;
    }
    HRESULT setLogFilterSettings(DWORD count, FilteringRule* rules) override {
        CfgLock lock(m_data.cs);
        // Zero clears the list without looking at rules, which may then be null.
        if (count == 0) {
            m_data.root.FilteringRules.Reset();
            return S_OK;
        }
        if (!rules) return E_POINTER;
        // The new list is built apart and put in place at the end. If the third of five records
        // cannot be made, the function returns with the stored rules still the old ones.
        CCfgRecordList<RuleRecord>::Items next;
        next.reserve(count);
        for (DWORD i = 0; i < count; ++i) {
            auto r = CCfgRecordList<RuleRecord>::NewRecord();
            if (!r.get()) return E_OUTOFMEMORY;
            r->Source.Set(rules[i].source);
            r->Category.Set(rules[i].category);
            r->Destination.Set(rules[i].destination);
            r->Level.Set(rules[i].level);
            next.push_back(std::move(r));
        }
        m_data.root.FilteringRules.Replace(std::move(next));
        return S_OK;
    }
};

const platform::ClassEntry kClasses[] = {
    {&CLSID_TraceCfg, &platform::NewFactory<CTraceCfg>},
};

}  // namespace

TVG_COM_SERVER(kClasses, 101)

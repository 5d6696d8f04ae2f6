// The business rules of the store plug-in: read through the configuration manager,
// kept per connection until one of their sections changes.
#include <algorithm>
#include <atomic>
#include <memory>
#include <set>

#include "common/wildcardmask.h"
#include "config/cfgmgr.h"
#include "outsidecfg/outsidecfg.h"
#include "platform/codepage.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "platform/wintime.h"
#include "sections/updstatcfg.h"
#include "storescan.h"

namespace {

struct Templates {
    const char16_t* rename;
    const char16_t* remove;
};
// By kind: infected, suspicious, damaged.
const Templates kTemplates[3] = {
    {u"Malicious object %VIRUS_NAME%. File (%OBJECT_NAME%) was renamed by Quorvanta Mailward.txt",
     u"Malicious object %VIRUS_NAME%. File (%OBJECT_NAME%) was deleted by Quorvanta Mailward.txt"},
    {u"Malicious object (possibly %VIRUS_NAME%). File (%OBJECT_NAME%) was renamed by Quorvanta "
     u"Mailward.txt",
     u"Malicious object (possibly %VIRUS_NAME%). File (%OBJECT_NAME%) was deleted by Quorvanta "
     u"Mailward.txt"},
    {u"The attached file %OBJECT_NAME% was renamed by Quorvanta Mailward. File was "
     u"password-protected or corrupted.txt",
     u"The attached file %OBJECT_NAME% was deleted by Quorvanta Mailward. File was "
     u"password-protected or corrupted.txt"},
};

std::u16string NoticeMask(ActionObjectType kind, const std::u16string& virusName) {
    switch (kind) {
        case aotInfected:
            return u"Malicious object " + virusName +
                   u". File (*) was renamed by Quorvanta Mailward.txt";
        case aotSuspitious:
            return u"Malicious object (possibly " + virusName +
                   u"). File (*) was renamed by Quorvanta Mailward.txt";
        default:
            return u"The attached file * was renamed by Quorvanta Mailward. File was "
                   u"password-protected or corrupted.txt";
    }
}

// Text in the thread's ANSI code page, the form the masks and the host's texts use.
std::string Ansi(const std::u16string& s) {
    int n = WideCharToMultiByte(CP_ACP, 0, s.data(), int(s.size()), nullptr, 0, nullptr, nullptr);
    std::string out(size_t(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_ACP, 0, s.data(), int(s.size()), out.data(), n, nullptr, nullptr);
    return out;
}

template <class I>
platform::ComPtr<I> Request(ICfgMgr* cfg, REFIID iid) {
    const platform::Bstr ns = platform::Bstr::Copy(u"local");
    platform::ComPtr<IUnknown> section;
    HRESULT hr =
        ns.get() ? cfg->RequestObject(ns.get(), iid, FALSE, section.put(), nullptr) : E_OUTOFMEMORY;
    platform::ComPtr<I> typed;
    if (SUCCEEDED(hr) && section) section->QueryInterface(iid, typed.put_void());
    return typed;
}

std::u16string TakeBstr(BSTR b) {
    return platform::Bstr::Attach(b).str();
}

// The replacement texts have no value of the plug-in's own: they come from the
// business rules (whose default the section and the installed configuration hold), or
// the rules are not read at all.
StoreScanRules DefaultRules() {
    StoreScanRules r;
    r.matrix = {{aotNone, atJustSkip},
                {aotClean, atJustSkip},
                {aotCurred, atCurred},
                {aotInfected, atReplaceWithText},
                {aotSuspitious, atRenameAndSkip},
                {aotDamaged, atRenameAndSkip},
                {aotInterceptorError, atBlock},
                {7, atJustSkip}};
    return r;
}

// The sections' interfaces the rules are read from: a change of any of them is
// a change of the rules.
const IID* const kRuleSections[] = {&IID_IBr4vsapiCfg, &IID_IBlobStoreCfg, &IID_IScanMgrCfg,
                                    &IID_IUpdStatCfg};

// How long Unwatch waits for the manager to let go of the change sink.
constexpr int kSinkReleaseWaitMs = 2000;

}  // namespace

// Told by the configuration manager that a section of the rules changed.
class CStoreScanRulesCache::ChangeSink
    : public platform::ComObject<CStoreScanRulesCache::ChangeSink, ICfgChangeSink> {
public:
    explicit ChangeSink(std::shared_ptr<SinkState> state) : m_state(std::move(state)) {
        m_state->sinks.fetch_add(1);
    }
    ~ChangeSink() override { m_state->sinks.fetch_sub(1); }
    HRESULT OnCfgChange(BSTR, REFGUID, const FILETIME*) override {
        m_state->changes.fetch_add(1);
        return S_OK;
    }

private:
    std::shared_ptr<SinkState> m_state;
};

platform::Result<StoreScanRulesPtr> ReadStoreScanRules(ICfgMgr* cfg) {
    if (!cfg) return platform::Failure(E_POINTER);
    auto r = std::make_shared<StoreScanRules>(DefaultRules());
    if (auto stat = Request<IUpdStatCfg>(cfg, IID_IUpdStatCfg)) {
        FILETIME t{};
        if (SUCCEEDED(stat->getDatabaseTime(&t))) r->basesDateText = FormatFileTimeText(t, true);
    }
    auto rules = Request<IBr4vsapiCfg>(cfg, IID_IBr4vsapiCfg);
    if (!rules) return platform::Failure(STORESCAN_E_NO_RULES);
    DWORD v = 0;
    r->timeoutEnabled = SUCCEEDED(rules->getScanTimeoutEnable(&v)) ? v : 1;
    r->scanTimeout = SUCCEEDED(rules->getScanTimeout(&v)) ? v : 180;
    r->typeListEnabled = SUCCEEDED(rules->getNoScanTypeListEnabled(&v)) ? v : 1;
    DWORD count = 0;
    DWORD* types = nullptr;
    if (SUCCEEDED(rules->getNoScanTypeList(&count, &types)) && types) {
        r->typeList.insert(r->typeList.end(), types, types + count);
        CoTaskMemFree(types);
    }
    r->backupBeforeAction = SUCCEEDED(rules->getBackupBeforeAction(&v)) && v <= 1 ? v : 1;
    BSTR text = nullptr;
    HRESULT hr = rules->getActionOnInfectedText(&text);
    if (FAILED(hr)) return platform::Failure(hr);
    r->infectedText = TakeBstr(text);
    text = nullptr;
    hr = rules->getActionOnSuspiciosText(&text);
    if (FAILED(hr)) return platform::Failure(hr);
    r->suspiciousText = TakeBstr(text);
    text = nullptr;
    hr = rules->getActionOnDamagedText(&text);
    if (FAILED(hr)) return platform::Failure(hr);
    r->damagedText = TakeBstr(text);
    ActionMatrixItem* items = nullptr;
    count = 0;
    if (SUCCEEDED(rules->getActionMatrix(&count, &items)) && items) {
        // The first item of an object type is its rule, as the console shows and edits
        // it; a later one of the same type changes nothing.
        std::set<DWORD> seen;
        for (DWORD i = 0; i < count; ++i)
            if (seen.insert(items[i].ObjType).second) r->matrix[items[i].ObjType] = items[i].Do;
        CoTaskMemFree(items);
    }
    r->tryToCure = SUCCEEDED(rules->getTryToCure(&v)) ? v : 1;

    auto store = Request<IBlobStoreCfg>(cfg, IID_IBlobStoreCfg);
    if (!store) return StoreScanRulesPtr(r);
    r->memoryThresholdEnabled = SUCCEEDED(store->getMemoryTresholdEnabled(&v)) ? v : 0;
    r->memoryThreshold = SUCCEEDED(store->getMemoryTresholdSize(&v)) ? v : 0;

    auto scanner = Request<IScanMgrCfg>(cfg, IID_IScanMgrCfg);
    if (!scanner) return StoreScanRulesPtr(r);
    r->maskListEnabled = SUCCEEDED(scanner->getNoScanMaskListEnabled(&v)) && v <= 1 ? v : 1;
    text = nullptr;
    if (SUCCEEDED(scanner->getNoScanMaskList(&text))) {
        std::u16string masks = TakeBstr(text);
        size_t at = 0;
        while (at <= masks.size()) {
            size_t semi = masks.find(u';', at);
            if (semi == std::u16string::npos) semi = masks.size();
            if (semi > at) r->maskList.push_back(masks.substr(at, semi - at));
            at = semi + 1;
        }
    }
    return StoreScanRulesPtr(r);
}

// ---- The rules' cache ------------------------------------------------------------------

HRESULT CStoreScanRulesCache::Watch(ICfgMgr* cfg) {
    if (!cfg) return E_POINTER;
    Unwatch();
    ChangeSink* made = nullptr;
    HRESULT hr = ChangeSink::CreateObject(&made, m_state);
    if (FAILED(hr)) return hr;
    platform::ComPtr<IUnknown> sink(static_cast<ICfgChangeSink*>(made), false);
    std::vector<DWORD> cookies;
    std::vector<const IID*> unwatched;
    platform::Bstr ns(u"local");
    for (const IID* section : kRuleSections) {
        DWORD cookie = 0;
        if (SUCCEEDED(cfg->RegNotification(ns.get(), *section, sink.get(), &cookie)))
            cookies.push_back(cookie);
        else
            unwatched.push_back(section);
    }
    // Nothing to be told of: every object reads.
    if (cookies.empty()) return E_FAIL;
    std::lock_guard lock(m_lock);
    m_cfg = platform::ComPtr<ICfgMgr>(cfg);
    m_cookies = std::move(cookies);
    m_unwatched = std::move(unwatched);
    m_sink = std::move(sink);
    m_rules.reset();
    return S_OK;
}

void CStoreScanRulesCache::Unwatch() {
    platform::ComPtr<ICfgMgr> cfg;
    std::vector<DWORD> cookies;
    platform::ComPtr<IUnknown> sink;
    {
        std::lock_guard lock(m_lock);
        std::swap(cfg, m_cfg);
        std::swap(cookies, m_cookies);
        std::swap(sink, m_sink);
        m_unwatched.clear();
        m_rules.reset();
    }
    if (!sink) return;
    // Outside the lock: a delivery running now may be waited for.
    if (cfg)
        for (DWORD cookie : cookies) cfg->UnregNotification(cookie);
    sink.reset();
    // A manager in another process releases the sink asynchronously; the plug-in may
    // be unloaded after the disconnect, so its object must be gone first.
    for (int waited = 0; m_state->sinks.load() > 0 && waited < kSinkReleaseWaitMs; ++waited)
        Sleep(1);
}

bool CStoreScanRulesCache::Watching() {
    std::lock_guard lock(m_lock);
    return bool(m_sink);
}

platform::Result<StoreScanRulesPtr> CStoreScanRulesCache::Get(ICfgMgr* cfg) {
    // The count is taken before anything is read: a change that comes meanwhile makes
    // the next object read again.
    const unsigned long changes = m_state->changes.load();
    std::vector<const IID*> unwatched;
    platform::ComPtr<IUnknown> sink;
    {
        std::lock_guard lock(m_lock);
        unwatched = m_unwatched;
        sink = m_sink;
    }
    if (!sink) {
        m_reads.fetch_add(1);
        return ReadStoreScanRules(cfg);
    }
    // A section the manager could not register is not in the configuration (or the
    // registration failed): asked for on every object, so that one that appears is
    // seen at once; once it can be registered it is watched like the others.
    std::size_t present = 0;
    std::vector<DWORD> added;
    std::vector<const IID*> nowWatched;
    platform::Bstr ns(u"local");
    for (const IID* section : unwatched) {
        platform::ComPtr<IUnknown> object;
        if (FAILED(cfg->RequestObject(ns.get(), *section, FALSE, object.put(), nullptr)) || !object)
            continue;
        ++present;
        DWORD cookie = 0;
        if (SUCCEEDED(cfg->RegNotification(ns.get(), *section, sink.get(), &cookie))) {
            added.push_back(cookie);
            nowWatched.push_back(section);
        }
    }
    std::lock_guard lock(m_lock);
    if (m_sink.get() != sink.get()) {
        // Unwatched meanwhile: the registrations just made go again.
        for (DWORD cookie : added) cfg->UnregNotification(cookie);
        m_reads.fetch_add(1);
        return ReadStoreScanRules(cfg);
    }
    m_cookies.insert(m_cookies.end(), added.begin(), added.end());
    for (const IID* section : nowWatched)
        m_unwatched.erase(std::remove(m_unwatched.begin(), m_unwatched.end(), section),
                          m_unwatched.end());
    if (present == 0 && m_rules && m_readAt == changes) return m_rules;
    m_reads.fetch_add(1);
    platform::Result<StoreScanRulesPtr> rules = ReadStoreScanRules(cfg);
    // Rules with a section that is there but not watched are not kept, nor rules that
    // could not be read: the next object reads them again.
    m_rules = rules && present == added.size() ? *rules : nullptr;
    m_readAt = changes;
    return rules;
}

// ---- One object's view of the rules ------------------------------------------------------

HRESULT CStoreScanSettings::Init(IUnknown* cfgMgr, CVsapiObjectInfo* info) {
    if (!cfgMgr || !info) return E_INVALIDARG;
    platform::ComPtr<ICfgMgr> cfg;
    if (FAILED(cfgMgr->QueryInterface(IID_ICfgMgr, reinterpret_cast<void**>(cfg.put()))) || !cfg)
        return E_NOINTERFACE;
    platform::Result<StoreScanRulesPtr> rules = ReadStoreScanRules(cfg.get());
    if (!rules) return rules.error();
    return Init(std::move(*rules), info);
}

HRESULT CStoreScanSettings::Init(StoreScanRulesPtr rules, CVsapiObjectInfo* info) {
    if (!rules || !info) return E_INVALIDARG;
    m_rules = std::move(rules);
    m_info = info;
    info->basesDateText = m_rules->basesDateText;
    return S_OK;
}

void CStoreScanSettings::Release() {
    m_rules.reset();
}

const StoreScanRules& CStoreScanSettings::Rules() const {
    static const StoreScanRules defaults = DefaultRules();
    return m_rules ? *m_rules : defaults;
}

DWORD CStoreScanSettings::TimeLimitMs() {
    return Rules().timeoutEnabled ? Rules().scanTimeout * 1000 : 0xFFFFFFFFu;
}
bool CStoreScanSettings::MemoryThresholdEnabled() {
    return Rules().memoryThresholdEnabled != 0;
}
DWORD CStoreScanSettings::MemoryThresholdBytes() {
    return Rules().memoryThreshold << 10;
}
bool CStoreScanSettings::NoScanTypeListEnabled() {
    return Rules().typeListEnabled != 0;
}
const std::vector<DWORD>& CStoreScanSettings::NoScanTypeList() {
    return Rules().typeList;
}
bool CStoreScanSettings::NoScanMaskListEnabled() {
    return Rules().maskListEnabled != 0;
}
const std::vector<std::u16string>& CStoreScanSettings::NoScanMaskList() {
    return Rules().maskList;
}
bool CStoreScanSettings::BackupBeforeAction() {
    return Rules().backupBeforeAction != 0;
}
bool CStoreScanSettings::TryToCure() {
    return Rules().tryToCure != 0;
}
ActionType CStoreScanSettings::GetAction(ActionObjectType kind) {
    auto it = Rules().matrix.find(kind);
    return it == Rules().matrix.end() ? atNone : ActionType(it->second);
}

void FillMacros(CMacroText& m, const CVsapiObjectInfo& i) {
    m.SetPercent(u"%");
    m.SetObjectName(i.name.c_str());
    m.SetObjectType(i.objectTypeText.c_str());
    m.SetSubmitTime(FormatFileTimeText(i.submitTime, true).c_str());
    m.SetRecvTime(FormatFileTimeText(i.receiveTime, true).c_str());
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    m.SetProcessedTime(FormatFileTimeText(now, true).c_str());
    m.SetCc(i.copyRecipients.c_str());
    m.SetTo(i.recipients.c_str());
    m.SetDatabaseName(i.databaseName.c_str());
    m.SetServerName(i.serverName.c_str());
    m.SetContentCodepage(platform::DecimalText(i.codePage).c_str());
    m.SetSentRepresentingName(i.sentRepresentingName.c_str());
    m.SetFrom(i.sender.c_str());
    m.SetMessageUrlName(i.messageUrlName.c_str());
    m.SetMailboxName(i.mailboxName.c_str());
    m.SetContentLength(platform::DecimalText(i.contentSize).c_str());
    m.SetSubject(i.subject.c_str());
    m.SetContentType(i.contentType.c_str());
    m.SetAction(i.actionText.c_str());
    m.SetVirusName(i.virusName.c_str());
    m.SetAvbasesLastUpdate(i.basesDateText.c_str());
    m.SetScannerVersion(i.versionText.c_str());
    m.SetScannerVendor(i.vendorText.c_str());
}

platform::Result<std::u16string> CStoreScanSettings::GetRenameName(ActionObjectType kind) {
    if (kind < aotInfected || kind > aotDamaged) return platform::Failure(E_INVALIDARG);
    if (m_info->noticeFlag) return m_info->name;
    CMacroText macros;
    FillMacros(macros, *m_info);
    std::u16string expanded = macros.ExpandMacros(kTemplates[kind - aotInfected].rename);
    try {
        CWildcardMask mask;
        mask.Compile(Ansi(NoticeMask(kind, m_info->virusName)));
        // The name alone can be copied by any sender: the mark decides.
        if (mask.Match(Ansi(m_info->name)) && !m_info->scanMark.empty() &&
            m_info->scanMark == NoticeMark(m_info->name, m_info->Digest())) {
            m_info->noticeFlag = true;
            return m_info->name;
        }
    } catch (const std::exception&) {
        // A virus name that breaks the mask cannot name one of our notices.
    }
    return expanded;
}

platform::Result<std::u16string> CStoreScanSettings::GetDeleteName(ActionObjectType kind) {
    if (kind < aotInfected || kind > aotDamaged) return platform::Failure(E_INVALIDARG);
    if (m_info->noticeFlag) return m_info->name;
    CMacroText macros;
    FillMacros(macros, *m_info);
    return macros.ExpandMacros(kTemplates[kind - aotInfected].remove);
}

platform::Result<std::string> CStoreScanSettings::GetReplacementText(ActionObjectType kind) {
    if (kind < aotInfected || kind > aotDamaged) return platform::Failure(E_INVALIDARG);
    CMacroText macros;
    FillMacros(macros, *m_info);
    const std::u16string& body = kind == aotInfected     ? Rules().infectedText
                                 : kind == aotSuspitious ? Rules().suspiciousText
                                                         : Rules().damagedText;
    return Ansi(macros.ExpandMacros(body) + u"\r\n\r\n");
}

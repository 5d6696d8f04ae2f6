// The configuration session of mutualpoint.h.
#include "mutualpoint.h"

#include <cstring>

#include "backup/backupvault.h"
#include "config/cfgmgr.h"
#include "consolenode.h"
#include "consoleres.h"
#include "errortext.h"
#include "frameres.h"
#include "outsidecfg/outbreakcfg.h"
#include "outsidecfg/reportcfg.h"
#include "outsidecfg/scanmgrcfg.h"
#include "outsidecfg/statmgrcfg.h"
#include "outsidecfg/updatercfg.h"
#include "outsidecfg/vaultcfg.h"
#include "platform/format.h"
#include "platform/text.h"
#include "sections/spamcfg.h"
#include "sections/tracecfg.h"
#include "serverconn.h"
#include "service/svcifaces.h"
#include "tvgstat/istatmgr.h"

namespace console {

namespace {

constexpr char16_t kLocal[] = u"local";
constexpr char16_t kLocalDefaults[] = u"local.defaults";

bool SameIid(REFIID a, REFIID b) {
    return std::memcmp(&a, &b, sizeof(IID)) == 0;
}

// A getter of the service: its object, E_FAIL for a success without one.
platform::ComPtr<IUnknown> Component(IWatchdog* watchdog,
                                     HRESULT (IWatchdog::*getter)(IUnknown**)) {
    platform::ComPtr<IUnknown> object;
    ThrowIfFailed((watchdog->*getter)(object.put()));
    if (!object) throw ComError(E_FAIL);
    return object;
}

template <class I>
platform::ComPtr<I> ComponentAs(IWatchdog* watchdog, HRESULT (IWatchdog::*getter)(IUnknown**)) {
    platform::ComPtr<I> typed;
    ThrowIfFailed(Component(watchdog, getter).As(&typed));
    return typed;
}

// The reload requests of the sections whose components re-read them on request.
// The scanner manager's and the anti-spam addresses' sections ("ScanMgr", "ASIP")
// would go to the scanner administration component, which offers no reload here:
// they are stored and re-read by their readers at their next start.
void ReloadOwner(IWatchdog* watchdog, REFIID iid) {
    if (SameIid(iid, IID_IUpdaterCfg)) {
        ThrowIfFailed(
            ComponentAs<IUpdaterFacade>(watchdog, &IWatchdog::GetUpdaterFacade)->RunUpdater());
    } else if (SameIid(iid, IID_IReportCfg)) {
        ThrowIfFailed(
            ComponentAs<IReportFacade>(watchdog, &IWatchdog::GetReportFacade)->ReloadSettings());
    } else if (SameIid(iid, IID_ITraceCfg)) {
        ThrowIfFailed(
            ComponentAs<ILogFacade>(watchdog, &IWatchdog::GetLogFacade)->ReloadSettings());
    } else if (SameIid(iid, IID_IOutbreakCfg)) {
        ThrowIfFailed(
            ComponentAs<IOutbreakFacade>(watchdog, &IWatchdog::GetOutbreakPreventer)->Reload());
    } else if (SameIid(iid, IID_IVaultCfg)) {
        ThrowIfFailed(ComponentAs<IVaultInit>(watchdog, &IWatchdog::GetBackup)->ReloadSettings());
    } else if (SameIid(iid, IID_IStatMgrCfg)) {
        ThrowIfFailed(ComponentAs<IStatMgr>(watchdog, &IWatchdog::GetStatMgr)->ReloadSettings());
    }
}

std::u16string IidText(REFIID iid) {
    char16_t text[40] = {};
    StringFromGUID2(iid, text, 40);
    return text;
}

// The subset's name as the configuration manager defines it; empty when it cannot
// tell.
std::u16string SubsetName(ICfgMgr* cfgMgr, REFIID iid) {
    if (!cfgMgr) return {};
    platform::ComPtr<ICfgSubsetDefs> defs;
    if (FAILED(cfgMgr->QueryInterface(IID_ICfgSubsetDefs, defs.put_void())) || !defs) return {};
    SubsetDefT* list = nullptr;
    DWORD count = 0;
    if (FAILED(defs->GetSubsetDefs(&list, &count)) || !list) return {};
    std::u16string name;
    for (DWORD i = 0; i < count; ++i) {
        if (name.empty() && SameIid(list[i].id, iid) && list[i].bsName) name = list[i].bsName;
        SysFreeString(list[i].bsName);
    }
    CoTaskMemFree(list);
    return name;
}

struct KnownSection {
    const IID* iid;
    const char16_t* name;
};
constexpr KnownSection kKnownSections[] = {
    {&IID_IScanMgrCfg, u"ScanMgr"}, {&IID_ISpamNetCfg, u"ASIP"},
    {&IID_IUpdaterCfg, u"Updater"}, {&IID_IReportCfg, u"Report"},
    {&IID_ITraceCfg, u"Logger"},    {&IID_IOutbreakCfg, u"Outbreak"},
    {&IID_IVaultCfg, u"Vault"},     {&IID_IStatMgrCfg, u"StatMgr"},
};

std::u16string JoinNames(const CommitOutcome& outcome, bool stored) {
    std::u16string list;
    for (const SectionCommit& s : outcome.sections) {
        if (s.stored != stored) continue;
        if (!list.empty()) list += u", ";
        list += s.name;
    }
    return list;
}

}  // namespace

// ---- CPSMutualPointBase ------------------------------------------------------------

CPSMutualPointBase::CPSMutualPointBase(LONG_PTR notifyHandle) : m_lNotifyHandle(notifyHandle) {}

CPSMutualPointBase::~CPSMutualPointBase() = default;

HRESULT CPSMutualPointBase::QueryInterface(REFIID riid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (SameIid(riid, IID_IUnknown) || SameIid(riid, IID_IPropertyChange)) {
        *out = static_cast<IPropertyChange*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

ULONG CPSMutualPointBase::AddRef() {
    return m_nRef.fetch_add(1, std::memory_order_relaxed) + 1;
}

ULONG CPSMutualPointBase::Release() {
    const ULONG left = m_nRef.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
}

// ---- CPSMutualPoint ----------------------------------------------------------------

CPSMutualPoint::CPSMutualPoint(LONG_PTR notifyHandle, CObjectRegistry* registry,
                               CServerConnection* connection, bool variant)
    : CPSMutualPointBase(notifyHandle),
      CRegisteredObject(registry),
      m_pConnection(connection),
      m_bVariant(variant) {}

CPSMutualPoint::~CPSMutualPoint() {
    ClearSections();
}

void CPSMutualPoint::OnOwnerReleased() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_pConnection = nullptr;
    }
    CRegisteredObject::OnOwnerReleased();
}

CServerConnection* CPSMutualPoint::Connection() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_pConnection) throw ComError(kNoConnection);
    return m_pConnection;
}

CServerConnection* CPSMutualPoint::GetConnection() {
    return Connection();
}

void CPSMutualPoint::RegisterPage(CPageSink* page) {
    if (!page) return;
    for (CPageSink* known : m_pages)
        if (known == page) return;
    m_pages.push_back(page);
    page->m_bApplyMark = false;
}

platform::ComPtr<IUnknown> CPSMutualPoint::Request(const char16_t* ns, REFIID iid, BOOL forWrite) {
    platform::ComPtr<ICfgMgr> cfgMgr = Connection()->GetCfgMgr();
    platform::Bstr name(ns);
    platform::ComPtr<IUnknown> section;
    ThrowIfFailed(cfgMgr->RequestObject(name.get(), iid, forWrite, section.put(), nullptr));
    if (!section) throw ComError(E_UNEXPECTED);
    return section;
}

platform::ComPtr<IUnknown> CPSMutualPoint::GetSection(REFIID iid) {
    Connection();
    for (const CachedSection& cached : m_sections)
        if (SameIid(cached.iid, iid)) return platform::ComPtr<IUnknown>(cached.section);
    platform::ComPtr<IUnknown> section = Request(kLocal, iid, TRUE);
    m_sections.push_back({iid, section.get(), false});
    section->AddRef();
    return section;
}

platform::ComPtr<IUnknown> CPSMutualPoint::GetDefaultSection(REFIID iid) {
    return Request(kLocalDefaults, iid, FALSE);
}

void CPSMutualPoint::ClearSections() {
    for (CachedSection& cached : m_sections) cached.section->Release();
    m_sections.clear();
}

BOOL CPSMutualPoint::CheckConnection(HWND page) {
    try {
        Connection();
        return TRUE;
    } catch (const ComError& e) {
        ShowWarning(page, ComposeErrorText(IDS_OPERATION_FAILED, e), MB_OK);
        return FALSE;
    }
}

BOOL CPSMutualPoint::ApplyPages(CPageSink* page, bool fromPage) {
    if (fromPage && page && !m_bApplyPending && page->m_bApplyMark) m_bApplyPending = true;
    if (!CheckConnection(page ? page->GetPageWindow() : nullptr)) return FALSE;
    if (fromPage && page) page->m_bApplyMark = true;
    if (!m_bApplyPending && fromPage) return TRUE;

    BOOL result = TRUE;
    for (CPageSink* registered : m_pages) {
        if (result) result = registered->Validate() && registered->Apply();
        if (fromPage && registered != page) registered->m_bApplyMark = false;
    }
    if (result) {
        result = OnApply(page ? page->GetPageWindow() : nullptr);
        if (result) {
            AddRef();
            if (FAILED(MMCPropertyChangeNotify(
                    m_lNotifyHandle,
                    reinterpret_cast<LPARAM>(static_cast<IPropertyChange*>(this)))))
                Release();
            m_nModified = 0;
        }
    }
    if (fromPage) m_bApplyPending = false;
    return result;
}

void CPSMutualPoint::ReloadSectionOwner(REFIID iid) {
    platform::ComPtr<IWatchdog> watchdog = Connection()->GetWatchdog();
    ReloadOwner(watchdog.get(), iid);
}

BOOL CPSMutualPoint::OnApply(HWND page) {
    if (!PrepareCommit(page)) return FALSE;
    m_lastCommit = CommitOutcome{};
    m_lastCommit.attempted = true;
    for (const CachedSection& cached : m_sections)
        m_lastCommit.sections.push_back({cached.iid, {}});
    platform::ComPtr<ICfgMgr> cfgMgr;
    std::size_t done = 0;
    try {
        cfgMgr = Connection()->GetCfgMgr();
        platform::Bstr ns(kLocal);
        while (!m_sections.empty()) {
            CachedSection& cached = m_sections.front();
            SectionCommit& fate = m_lastCommit.sections[done];
            const HRESULT hr =
                ThrowIfFailed(cfgMgr->CommitObject(ns.get(), cached.section, nullptr));
            fate.stored = true;
            // A section whose component could not be told stays in the session, so
            // that the next OK stores it again and repeats the request.
            if (hr == S_OK || cached.reloadOwed) {
                cached.reloadOwed = true;
                ReloadSectionOwner(cached.iid);
            }
            fate.reloaded = true;
            cached.section->Release();
            m_sections.erase(m_sections.begin());
            ++done;
        }
        m_lastCommit.complete = true;
        return TRUE;
    } catch (const ComError& e) {
        for (SectionCommit& s : m_lastCommit.sections) {
            s.name = SubsetName(cfgMgr.get(), s.iid);
            if (s.name.empty()) s.name = SectionDisplayName(s.iid);
        }
        ShowWarning(page, ComposeCommitFailureText(e, m_lastCommit), MB_OK);
        return FALSE;
    } catch (const std::bad_alloc&) {
        ShowWarning(page, ComposeCommitFailureText(ComError(E_OUTOFMEMORY), m_lastCommit), MB_OK);
        return FALSE;
    }
}

// ---- CTVGPSMutualPoint -------------------------------------------------------------

CTVGPSMutualPoint::CTVGPSMutualPoint(LONG_PTR notifyHandle, CServerConnection* connection)
    : CPSMutualPoint(notifyHandle, connection ? &connection->Registry() : nullptr, connection,
                     false) {}

HRESULT CTVGPSMutualPoint::OnPropertyChange(IConsole2*, BOOL) {
    return 0;
}

BOOL CTVGPSMutualPoint::PrepareCommit(HWND) {
    return TRUE;
}

// ---- Texts ---------------------------------------------------------------------------

std::u16string SectionDisplayName(REFIID iid) {
    for (const KnownSection& known : kKnownSections)
        if (SameIid(*known.iid, iid)) return known.name;
    return IidText(iid);
}

std::u16string ComposeCommitFailureText(const ComError& error, const CommitOutcome& outcome) {
    std::u16string text = ComposeErrorText(IDS_OPERATION_FAILED, error);
    const std::u16string stored = JoinNames(outcome, true);
    const std::u16string notStored = JoinNames(outcome, false);
    if (!stored.empty())
        text += u"\n" +
                platform::FormatW(LoadConsoleString(IDS_SECTIONS_STORED).c_str(), stored.c_str());
    if (!notStored.empty())
        text += u"\n" + platform::FormatW(LoadConsoleString(IDS_SECTIONS_NOT_STORED).c_str(),
                                          notStored.c_str());
    for (const SectionCommit& s : outcome.sections)
        if (s.stored && !s.reloaded)
            text += u"\n" + platform::FormatW(LoadConsoleString(IDS_SECTION_NOT_RELOADED).c_str(),
                                              s.name.c_str());
    return text;
}

}  // namespace console

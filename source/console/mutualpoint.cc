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
#include "scankeeper/scankeeper_rpc.h"
#include "sections/spamcfg.h"
#include "sections/tracecfg.h"
#include "serverconn.h"
#include "service/svcifaces.h"
#include "tvgstat/istatmgr.h"

namespace console {

namespace {

// Namespace of the editable sections: GetSection opens them under it and OnApply commits them
// under the same name.
constexpr char16_t kLocal[] = u"local";
// Read only through GetDefaultSection, so nothing obtained from it ever enters the list that
// OnApply commits.
constexpr char16_t kLocalDefaults[] = u"local.defaults";

// An IID is 16 bytes with no padding, so a byte comparison decides equality exactly.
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

// Fetches the untyped object through Component, then queries it for I. The result holds its own
// reference, so it outlives the untyped pointer released at the end of the statement; a missing
// interface is thrown like a failed getter.
template <class I>
platform::ComPtr<I> ComponentAs(IWatchdog* watchdog, HRESULT (IWatchdog::*getter)(IUnknown**)) {
    platform::ComPtr<I> typed;
    ThrowIfFailed(Component(watchdog, getter).As(&typed));
    return typed;
}

// The reload requests of the sections whose components re-read them on request.
void ReloadOwner(IWatchdog* watchdog, REFIID iid) {
    // Compares the IID with one section after another; an IID that matches none falls through the
    // chain and counts as success without any request. Each temporary component pointer lives
    // until the end of its full statement, so the component stays referenced during the call.
    if (SameIid(iid, IID_IScanMgrCfg)) {
        ThrowIfFailed(
            ComponentAs<IScanKeeper>(watchdog, &IWatchdog::GetScanKeeper)->ReloadScanMgrSettings());
    } else if (SameIid(iid, IID_ISpamNetCfg)) {
        ThrowIfFailed(
            ComponentAs<IScanKeeper>(watchdog, &IWatchdog::GetScanKeeper)->ReloadSpamNetSettings());
    } else if (SameIid(iid, IID_IUpdaterCfg)) {
        // Unlike the other branches, this one makes the component run rather than re-read its
        // settings.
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
    // A GUID in text form takes 38 characters with braces and hyphens, plus the terminator: 39, so
    // 40 is enough and the call cannot fail for lack of room.
    char16_t text[40] = {};
    StringFromGUID2(iid, text, 40);
    return text;
}

// The sections' names as the configuration names them, so that a commit that stopped
// can name them without asking a server that may no longer answer.
struct NamedSection {
    IID iid;
    const char16_t* name;
};
// Searched from top to bottom by SectionDisplayName. A section missing here still gets a text, its
// IID, so a new section needs a row only to be shown by name.
constexpr NamedSection kKnownSections[] = {
    {platform::MakeGuid("a9f40030-4154-4bdb-8e40-a869b4459353"), u"ASBr"},
    {platform::MakeGuid("a72e68b8-36aa-41ee-a3c4-e499a2b4a285"), u"ASIP"},
    {platform::MakeGuid("7d74afc0-c1d0-402e-ad75-3bb32acf324c"), u"ASLists"},
    {platform::MakeGuid("ca86a224-b7b9-4a8a-b173-22b223c5bf5a"), u"ASLog"},
    {platform::MakeGuid("d8104b43-b64c-4f89-a1d3-1d92450235cb"), u"ASScanner"},
    {platform::MakeGuid("5522409d-c080-49fe-b787-b5d08e70e536"), u"ASUpdate"},
    {platform::MakeGuid("73db822a-4116-4265-bc66-04c903bcdf6a"), u"Br4vsapi"},
    {platform::MakeGuid("472d33cb-97b1-46e6-ad20-a8b42e6b19f2"), u"InfoStore"},
    {platform::MakeGuid("8f651ff5-98b7-47a1-869a-810e968c48ec"), u"Logger"},
    {platform::MakeGuid("12e3048d-6f02-4e5c-92e7-687db130f627"), u"Notifier"},
    {platform::MakeGuid("92ca80e7-e599-47b2-b134-5c1e72b87bca"), u"BlobStore"},
    {platform::MakeGuid("6fa5ed49-83c8-4a9b-aa3e-600977164ea7"), u"Outbreak"},
    {platform::MakeGuid("871e90a6-5975-417c-a1a3-701e267eeb87"), u"Vault"},
    {platform::MakeGuid("4eef5d35-70e5-495d-9f90-aa97f92df461"), u"Report"},
    {platform::MakeGuid("22b4113b-9dc1-43be-807d-ab45b1125fb4"), u"ReportBuilder"},
    {platform::MakeGuid("43cbe8f1-b68e-4ecb-84d9-adf9b06bd1dd"), u"ScanMgr"},
    {platform::MakeGuid("8a2a2150-d2f3-4fa8-bddc-dfa3304a0219"), u"StatMgr"},
    {platform::MakeGuid("28119cff-d60f-4a62-8068-3d434f1a47e9"), u"Updater"},
    {platform::MakeGuid("0684989c-3a25-4b53-84b9-3914add4f672"), u"UpdaterStat"},
    {platform::MakeGuid("80fb222f-66bd-4f85-a347-d0230fa70c9e"), u"UpdaterStatus"},
    {platform::MakeGuid("2baa4f91-4f82-40e8-be67-f62319855df8"), u"VersionInfo"},
};

// Lists the sections whose stored flag equals the argument, in commit order. With ASBr stored and
// Logger and Report not, true gives "ASBr" and false gives "Logger, Report"; no match gives an
// empty string, which the caller uses to leave the line out.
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

// Answers for two interfaces only and hands out the same IPropertyChange pointer for both, with a
// reference the caller must release.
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
    // fetch_add returns the count before the addition, hence the + 1. Relaxed order is enough
    // because a caller that adds a reference already holds one.
    return m_nRef.fetch_add(1, std::memory_order_relaxed) + 1;
}

ULONG CPSMutualPointBase::Release() {
    // The acquire-release order makes the writes of threads that released earlier visible to the
    // thread that deletes the object.
    const ULONG left = m_nRef.fetch_sub(1, std::memory_order_acq_rel) - 1;
    // The count starts at 1 for the creator, so the creator's own reference must be released too
    // before the object goes.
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

// Sections still cached here were not committed; releasing them drops the session's hold on the
// edits without storing them.
CPSMutualPoint::~CPSMutualPoint() {
    ClearSections();
}

void CPSMutualPoint::OnOwnerReleased() {
    {
        // The inner block ends the lock before the base class is called: m_lock is not recursive,
        // so a call from there back into Connection() would deadlock if it were still held.
        std::lock_guard<std::mutex> lock(m_lock);
        m_pConnection = nullptr;
    }
    CRegisteredObject::OnOwnerReleased();
}

// The methods here ask for the pointer at each use instead of keeping it, so a connection that
// went away in between shows up as kNoConnection at the next step.
CServerConnection* CPSMutualPoint::Connection() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_pConnection) throw ComError(kNoConnection);
    return m_pConnection;
}

CServerConnection* CPSMutualPoint::GetConnection() {
    return Connection();
}

// Null is ignored, and a page already known returns before its mark is touched, since resetting
// the mark in mid-session would upset the round detection in ApplyPages. Registration order is the
// order in which pages are validated and applied.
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
    // A success without an object is turned into an error here, so callers may use the result
    // without a null test.
    if (!section) throw ComError(E_UNEXPECTED);
    return section;
}

platform::ComPtr<IUnknown> CPSMutualPoint::GetSection(REFIID iid) {
    // Called only for its exception: without it a cached section would still be handed out after
    // the connection is gone.
    Connection();
    for (const CachedSection& cached : m_sections)
        if (SameIid(cached.iid, iid)) return platform::ComPtr<IUnknown>(cached.section);
    platform::ComPtr<IUnknown> section = Request(kLocal, iid, TRUE);
    // The list keeps a raw pointer, and its reference is added only after push_back succeeded. If
    // push_back throws, the local pointer still owns the sole reference and nothing leaks.
    m_sections.push_back({iid, section.get(), false});
    section->AddRef();
    return section;
}

platform::ComPtr<IUnknown> CPSMutualPoint::GetDefaultSection(REFIID iid) {
    return Request(kLocalDefaults, iid, FALSE);
}

// Gives back the one reference of each entry, then empties the list. Edits not yet committed and
// any reload still owed are forgotten with it.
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

// The sheet notifies its pages one by one, but the pass must run once per round. With pages A and
// B, A finds the pending flag set, runs the pass, keeps its mark and clears B's; B then only gets
// its mark and answers TRUE. At the next Apply, A arrives already marked, which shows a new round,
// so the flag is set and the pass runs again.
BOOL CPSMutualPoint::ApplyPages(CPageSink* page, bool fromPage) {
    if (fromPage && page && !m_bApplyPending && page->m_bApplyMark) m_bApplyPending = true;
    // Comes before the mark is set, so a lost connection leaves the page's mark as it was and the
    // pending flag set for the next attempt.
    if (!CheckConnection(page ? page->GetPageWindow() : nullptr)) return FALSE;
    if (fromPage && page) page->m_bApplyMark = true;
    // A caller's own pass (fromPage false) never stops here, whatever the pending flag says.
    if (!m_bApplyPending && fromPage) return TRUE;

    BOOL result = TRUE;
    // Drops work queued outside this pass, so only what is queued while the pass runs can follow
    // its commit.
    m_afterCommit.clear();
    // The loop goes on after a failure only to clear the marks of the other pages; no further page
    // is validated or applied. Each page is applied before the next is validated, which is
    // harmless because the values reach only the session's sections until OnApply.
    for (CPageSink* registered : m_pages) {
        if (result) result = ValidateAndApply(registered);
        if (fromPage && registered != page) registered->m_bApplyMark = false;
    }
    if (result) {
        result = OnApply(page ? page->GetPageWindow() : nullptr);
        if (result) {
            // The notification carries this object as its parameter and needs a reference of its
            // own, taken before the call because the receiver may release it on another thread. If
            // the call fails nobody will receive it, so the reference is taken back.
            AddRef();
            if (FAILED(MMCPropertyChangeNotify(
                    m_lNotifyHandle,
                    reinterpret_cast<LPARAM>(static_cast<IPropertyChange*>(this)))))
                Release();
            m_nModified = 0;
            // A failure here makes the pass answer FALSE although the sections are already stored
            // and the modified flag is cleared.
            result = RunAfterCommit(page ? page->GetPageWindow() : nullptr);
        }
    }
    m_afterCommit.clear();
    if (fromPage) m_bApplyPending = false;
    return result;
}

void CPSMutualPoint::AfterCommit(std::function<void()> work) {
    m_afterCommit.push_back(std::move(work));
}

BOOL CPSMutualPoint::RunAfterCommit(HWND page) {
    // Taken out first: the work may open a message box whose loop runs another pass.
    std::vector<std::function<void()>> work;
    work.swap(m_afterCommit);
    try {
        // The first step that throws ends the run. The steps after it are discarded with the local
        // vector and are not tried again by the next pass.
        for (auto& step : work) step();
        return TRUE;
    } catch (const ComError& e) {
        ShowWarning(page, ComposeErrorText(IDS_OPERATION_FAILED, e), MB_OK);
    } catch (const std::bad_alloc&) {
        ShowWarning(page, ComposeErrorText(IDS_OPERATION_FAILED, ComError(E_OUTOFMEMORY)), MB_OK);
    }
    return FALSE;
}

BOOL CPSMutualPoint::ValidateAndApply(CPageSink* page) {
    // A page whose handler lets a failure through has not applied: the pass stops
    // there as for a page that answered FALSE, and nothing is stored.
    try {
        // Apply is reached only when Validate answered nonzero, so rejected values are never
        // written to the sections.
        return page->Validate() && page->Apply();
    } catch (const ComError& e) {
        ShowWarning(page->GetPageWindow(), ComposeErrorText(IDS_OPERATION_FAILED, e), MB_OK);
    } catch (const std::bad_alloc&) {
        ShowWarning(page->GetPageWindow(),
                    ComposeErrorText(IDS_OPERATION_FAILED, ComError(E_OUTOFMEMORY)), MB_OK);
    }
    return FALSE;
}

void CPSMutualPoint::ReloadSectionOwner(REFIID iid) {
    platform::ComPtr<IWatchdog> watchdog = Connection()->GetWatchdog();
    ReloadOwner(watchdog.get(), iid);
}

BOOL CPSMutualPoint::OnApply(HWND page) {
    // Asked before the outcome is reset, so a refusal leaves LastCommit() with the account of the
    // previous commit.
    if (!PrepareCommit(page)) return FALSE;
    m_lastCommit = CommitOutcome{};
    m_lastCommit.attempted = true;
    // Every section is entered as not stored before the first commit, so those never reached also
    // appear in the account when the loop stops early.
    for (const CachedSection& cached : m_sections)
        m_lastCommit.sections.push_back({cached.iid, {}});
    std::size_t done = 0;
    try {
        platform::ComPtr<ICfgMgr> cfgMgr = Connection()->GetCfgMgr();
        platform::Bstr ns(kLocal);
        // Takes the front section each time and erases it once it is done, while done advances by
        // one, so sections[done] always describes the front. If the second of three is refused,
        // the first is gone, done is 1, and the last two stay cached for the next OK.
        while (!m_sections.empty()) {
            CachedSection& cached = m_sections.front();
            SectionCommit& fate = m_lastCommit.sections[done];
            const HRESULT hr =
                ThrowIfFailed(cfgMgr->CommitObject(ns.get(), cached.section, nullptr));
            // Set before the reload request, so a reload that throws is reported as stored but not
            // reloaded.
            fate.stored = true;
            // A section whose component could not be told stays in the session, so
            // that the next OK stores it again and repeats the request.
            if (hr == S_OK || cached.reloadOwed) {
                // The debt is recorded before the call that may throw. On the next OK the commit
                // may return a success other than S_OK because nothing is new, and this flag alone
                // then brings the request about again.
                cached.reloadOwed = true;
                ReloadSectionOwner(cached.iid);
            }
            // Also set when no reload was needed, so that such a section does not get a "not
            // reloaded" line in the warning.
            fate.reloaded = true;
            cached.section->Release();
            // Invalidates the cached reference, so nothing may use it below. A later GetSection
            // for this IID opens the section afresh.
            m_sections.erase(m_sections.begin());
            ++done;
        }
        m_lastCommit.complete = true;
        return TRUE;
    } catch (const ComError& e) {
        // Names are looked up only when a warning has to show them; after a complete commit they
        // stay empty in LastCommit().
        for (SectionCommit& s : m_lastCommit.sections) s.name = SectionDisplayName(s.iid);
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

// Adds no condition of its own, so OnApply goes straight on to the commit; a derived session can
// stop it by answering FALSE.
BOOL CTVGPSMutualPoint::PrepareCommit(HWND) {
    return TRUE;
}

// ---- Texts ---------------------------------------------------------------------------

std::u16string SectionDisplayName(REFIID iid) {
    for (const NamedSection& known : kKnownSections)
        if (SameIid(known.iid, iid)) return known.name;
    return IidText(iid);
}

// Expects the names in outcome to be filled in already. A section stored but not reloaded appears
// twice: with ASBr and Report stored, Report's reload failed and Logger not reached, the stored
// line reads "ASBr, Report", the next "Logger", and a last line names Report.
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

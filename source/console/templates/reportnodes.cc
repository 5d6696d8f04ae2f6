// The report-templates node and its rows of reportnodes.h.
#include "reportnodes.h"

#include <map>
#include <vector>

#include "common.h"
#include "console/component.h"
#include "console/consoleres.h"
#include "reports/reportmgr.h"
#include "reportview.h"
#include "service/svcrpc.h"
#include "sheets.h"
#include "templateres.h"

namespace console::templates {

namespace {

// The node and its rows share this topic; both GetHelpTopic methods hand out a fresh copy of it,
// which the caller then owns.
constexpr char16_t kHelpTopic[] = u"GuideZtr.chm::guide61.html";
// The order is tied to CReportTemplateItem::GetDisplayName, which picks its text by column index:
// 0 is the name, 1 the type, 2 the status. A column added or moved here needs the same change in
// that switch.
constexpr ResultColumn kColumns[] = {{IDS_REPORT_COLUMN_NAME, 0, 300},
                                     {IDS_REPORT_COLUMN_TYPE, 1, 300},
                                     {IDS_REPORT_STATUS_COLUMN, 2, 300}};

// A null component gives an empty pointer, so what the callers pass on as console.get() may be
// null, and ConsoleBox has to accept that.
platform::ComPtr<IConsole2> ConsoleOf(CTVGComponent* component) {
    return platform::ComPtr<IConsole2>(component ? component->GetConsole() : nullptr, false);
}

// The templates of a section, copied.
std::vector<ReportRecord> ReadAll(IReportCfg* section) {
    ULONG count = 0;
    ReportDescr* reports = nullptr;
    ThrowIfFailed(section->GetReports(&count, &reports));
    std::vector<ReportRecord> out;
    try {
        // Both the reserve and the copying can run out of memory. The array that GetReports filled
        // is freed here in that case too, before the exception goes on to the caller.
        out.reserve(count);
        for (ULONG i = 0; i < count; ++i) out.emplace_back(reports[i]);
    } catch (...) {
        FreeReportDescrs(reports, count);
        throw;
    }
    FreeReportDescrs(reports, count);
    return out;
}

// The rows following a report, by their timer (the console's user-interface thread
// only); the ids are the rows' own, apart from those the window model gives.
std::map<UINT_PTR, CReportTemplateItem*>& FollowingRows() {
    // The map holds plain pointers and owns nothing. A row must leave it before it is destroyed,
    // which ~CReportTemplateItem ensures by calling StopFollowing.
    static std::map<UINT_PTR, CReportTemplateItem*> rows;
    return rows;
}
UINT_PTR NextFollowTimerId() {
    // Incremented before it is returned, so the first id is 0x52540001. An id is thus not 0 at the
    // start, the value by which m_followTimer says that a row follows nothing.
    static UINT_PTR next = 0x52540000;
    return ++next;
}

// Without a console no box appears and the answer stays 0, which is none of the button codes. A
// caller that asks a question must therefore act only on the exact answer it wants, as
// DeleteStatistics does with IDYES.
int ConsoleBox(IConsole* console, const std::u16string& text, UINT style) {
    int answer = 0;
    std::u16string caption = ProductName();
    if (console) console->MessageBox(text.c_str(), caption.c_str(), style, &answer);
    return answer;
}

int ConsoleBox(IConsole* console, UINT textId, UINT style) {
    return ConsoleBox(console, LoadConsoleString(textId), style);
}

// The string's "%ls" places filled in order.
std::u16string Fill(std::u16string text, std::initializer_list<std::u16string_view> values) {
    std::size_t at = 0;
    for (std::u16string_view v : values) {
        // The search goes on behind the value just inserted, so a "%ls" inside a value is not
        // taken for the next place. For example "%ls: %ls" with "SRV" and "D:\Reports" gives "SRV:
        // D:\Reports", the second search starting at index 3.
        at = text.find(u"%ls", at);
        // Values beyond the last place are dropped; places beyond the last value stay in the text
        // as they are.
        if (at == std::u16string::npos) break;
        text.replace(at, 3, v);
        at += v.size();
    }
    return text;
}

}  // namespace

// Changes only the opened section. Making the change permanent is left to the caller, as Rename
// does with CommitSection once this has returned true.
bool StoreReportTemplate(IReportCfg* section, const ReportDescr& record, bool mustExist) {
    bool present = false;
    for (const ReportRecord& r : ReadAll(section))
        if (r->id == record.id) present = true;
    if (!present && mustExist) return false;
    // The old element goes first, and only then is the new one added under the same id. If the add
    // is refused, the opened section has already lost the template, so after an exception from
    // here the caller must not commit that section.
    if (present) ThrowIfFailed(section->RemoveReport(record.id));
    ReportRecord copy(record);
    HRESULT hr = section->AddReport(&copy.Item());
    // The two refusals that concern the name become NameRefusal with the text to show, so that
    // callers can ask for another name instead of reporting a failed operation.
    if (hr == REPORTCFG_E_NAME_EXISTS) throw NameRefusal{IDS_REPORT_NAME_EXISTS};
    if (hr == REPORTCFG_E_BAD_NAME) throw NameRefusal{IDS_BAD_REPORT_NAME};
    ThrowIfFailed(hr);
    return true;
}

// ---- The node ---------------------------------------------------------------------------

CReportTemplatesNode::CReportTemplatesNode(TVGComponentData* owner, CConsoleNode* parent,
                                           CServerConnection* connection)
    : CConsoleNode(owner, parent),
      m_strName(LoadConsoleString(IDS_REPORT_TEMPLATES)),
      m_pConnection(connection) {}

CReportTemplatesNode::~CReportTemplatesNode() {
    ReleaseSessions();
}

int CReportTemplatesNode::GetImage() {
    return kReportNodeImage;
}

// Joins two sources by template id: the report manager gives the statuses, the "Report" section
// gives the templates. The rows come from the section alone, so a status without a template is
// ignored.
void CReportTemplatesNode::Populate() {
    // The old rows go before anything is asked of the server. A failure further down therefore
    // leaves an empty or shorter list, not rows with outdated content.
    ReleaseResultItems();
    if (!m_pConnection) throw ComError(kNoConnection);
    std::vector<ReportStatusEntry> statuses;
    bool listed = false;
    // Without a facade the list is still filled. The flag `listed` then stays false, and the rows
    // keep their initial state: listed and waiting.
    if (auto facade = ServiceObject<IReportFacade>(*m_pConnection, &IWatchdog::GetReportFacade)) {
        DWORD count = 0;
        ReportStatusEntry* entries = nullptr;
        ThrowIfFailed(facade->EnumReports(&count, &entries));
        if (entries) statuses.assign(entries, entries + count);
        CoTaskMemFree(entries);
        listed = true;
    }
    auto section = OpenSection<IReportCfg>(*m_pConnection, IID_IReportCfg, false);
    std::vector<ReportRecord> records = ReadAll(section.get());
    // With the room reserved, the push_back below cannot fail for lack of memory, which would
    // leave the row just created without an owner.
    m_resultItems.reserve(records.size());
    for (const ReportRecord& r : records) {
        auto* item = new CReportTemplateItem(m_pOwner, this, m_pConnection, r.Item());
        m_resultItems.push_back(item);
        // Each row starts as unlisted once the manager has answered; SetStatus in the loop below
        // turns it back to listed when an entry has its id. Rows without an entry thus show as
        // off.
        if (listed) item->SetUnlisted();
        for (const ReportStatusEntry& e : statuses)
            if (e.id == r->id) {
                item->SetStatus(e.status);
                break;
            }
    }
    // Set only after everything was read, so a first load that failed is tried again by the next
    // SortResultItems, even one without `refresh`.
    m_bLoaded = true;
}

HRESULT CReportTemplatesNode::SortResultItems(CTVGComponent* component, bool refresh,
                                              const SortData*, IVirtualResultList**) {
    // Once loaded, the rows are kept, and only a refresh goes back to the server.
    if (m_bLoaded && !refresh) return S_OK;
    auto console = ConsoleOf(component);
    try {
        Populate();
        // A report being made (started from another console, or by its schedule) is
        // followed like one started here.
        for (CConsoleNode* row : m_resultItems) {
            auto* item = static_cast<CReportTemplateItem*>(row);
            // A waiting row has no run to follow. A row the manager did not list is skipped as
            // well, because SetUnlisted leaves its status at the initial kReportWaiting.
            if (item->Status() != kReportWaiting && item->Record()->Enabled)
                item->FollowReport(console.get());
        }
    } catch (const ComError& e) {
        ShowConsoleError(console.get(), IDS_SHOW_LIST_FAILED, e);
    } catch (const std::bad_alloc&) {
        ShowConsoleError(console.get(), IDS_SHOW_LIST_FAILED, ComError(E_OUTOFMEMORY));
    }
    // Success even after the error box: the user has been told by then, and the view goes on with
    // whatever rows there are.
    return S_OK;
}

void CReportTemplatesNode::GetResultColumns(int* count, const ResultColumn** columns) {
    *count = int(std::size(kColumns));
    *columns = kColumns;
}

HRESULT CReportTemplatesNode::OnSelect(CTVGComponent* component, bool, bool selecting) {
    auto console = ConsoleOf(component);
    return SetVerbs(console.get(), selecting, {MMC_VERB_REFRESH, MMC_VERB_PROPERTIES},
                    MMC_VERB_PROPERTIES);
}

// The command numbers 1 and 2 are used again by the rows for other commands. They do not clash,
// because the node and the row each have their own Command method.
HRESULT CReportTemplatesNode::AddMenuItems(IContextMenuCallback* callback, LONG* allowed) {
    if (allowed && (*allowed & CCM_INSERTIONALLOWED_TOP)) {
        AddTopMenuItem(callback, IDS_NEW_REPORT_MENU, IDS_NEW_REPORT_MENU_STATUS,
                       kNewReportTemplateCommand);
        AddTopMenuItem(callback, IDS_DELETE_STATISTICS, IDS_DELETE_STATISTICS_STATUS,
                       kDeleteStatisticsCommand);
    }
    return S_OK;
}

HRESULT CReportTemplatesNode::DeleteStatistics(IConsole* console) {
    // Any answer but "Yes", also the 0 given without a console, leaves the statistics alone and
    // counts as success.
    if (ConsoleBox(console, IDS_DELETE_STATISTICS_QUESTION, MB_YESNO | MB_ICONWARNING) != IDYES)
        return S_OK;
    try {
        if (!m_pConnection) throw ComError(kNoConnection);
        ClearStatistics(*m_pConnection);
        return S_OK;
    } catch (const ComError& e) {
        ShowConsoleError(console, IDS_OPERATION_FAILED, e);
    } catch (const std::bad_alloc&) {
        ShowConsoleError(console, IDS_OPERATION_FAILED, ComError(E_OUTOFMEMORY));
    }
    return E_FAIL;
}

HRESULT CReportTemplatesNode::OpenNewTemplateSheet(void* caller, bool scopeSide,
                                                   IConsole* console) {
    // CreatePropertyPages has no parameter to tell the two sheets of this node apart, so this flag
    // does it. It has to be false before the sheet is opened, since the pages are asked for on the
    // way.
    m_bOwnSheet = false;
    HRESULT hr = GuardConsole(console, IDS_OPERATION_FAILED, [&] {
        HRESULT ping = PingServer(m_pConnection);
        if (FAILED(ping)) throw ComError(ping);
        templates::OpenNewTemplateSheet(console, caller, scopeSide, this, IDS_NEW_REPORT_TITLE);
        return S_OK;
    });
    // Put back whether or not the guarded call succeeded. Left at false, the node's own Properties
    // command would bring up a new template instead of the statistics.
    m_bOwnSheet = true;
    return hr;
}

HRESULT CReportTemplatesNode::Command(LONG commandId, void* caller, bool scopeSide,
                                      IConsole* console, IDataObject*) {
    switch (commandId) {
        case kNewReportTemplateCommand:
            return OpenNewTemplateSheet(caller, scopeSide, console);
        case kDeleteStatisticsCommand:
            return DeleteStatistics(console);
        default:
            return E_UNEXPECTED;
    }
}

HRESULT CReportTemplatesNode::OnToolbarClick(CTVGComponent* component, IControlbar* toolbars,
                                             LONG commandId) {
    if (commandId != kNewReportButton)
        return CConsoleNode::OnToolbarClick(component, toolbars, commandId);
    auto console = ConsoleOf(component);
    return OpenNewTemplateSheet(component, false, console.get());
}

void CReportTemplatesNode::UpdateToolbar(CTVGComponent* component) {
    if (!component) return;
    component->SetToolbarButtonState(kNewReportButton, ENABLED, TRUE);
    component->SetToolbarButtonState(kNewReportButton, HIDDEN, FALSE);
}

UINT CReportTemplatesNode::GetToolbarId() {
    return IDR_REPORT_TOOLBAR;
}

void CReportTemplatesNode::GetHelpTopic(BSTR* topic) {
    if (topic) *topic = SysAllocString(kHelpTopic);
}

HRESULT CReportTemplatesNode::CreatePropertyPages(IPropertySheetCallback* callback,
                                                  LONG_PTR handle) {
    if (m_bOwnSheet) {
        // AddReportStatsPage does not check the server itself, unlike AddReportTemplatePages on
        // the other path, so it is done here.
        HRESULT ping = PingServer(m_pConnection);
        if (FAILED(ping)) return ping;
        return AddReportStatsPage(callback, handle, m_pConnection);
    }
    try {
        platform::Bstr folder;
        try {
            if (m_pConnection) {
                auto section = OpenSection<IReportCfg>(*m_pConnection, IID_IReportCfg, false);
                // The result is not checked: if the call gives no folder, the string stays empty,
                // as it does after the exception below.
                section->GetDefaultReportFolder(folder.put());
            }
        } catch (const ComError&) {
            // A template without a proposed folder starts with an empty one.
        }
        ReportRecord record = NewReportDefaults(folder.view());
        std::vector<std::u16string> taken;
        // The names in use come from the loaded rows, not from the server. A name taken meanwhile
        // by another console is noticed only when the template is stored, through
        // REPORTCFG_E_NAME_EXISTS.
        for (CConsoleNode* row : m_resultItems)
            taken.emplace_back(
                platform::BstrView(static_cast<CReportTemplateItem*>(row)->Record()->Name));
        ReportRecord::SetText(record->Name,
                              FreeDefaultName(LoadConsoleString(IDS_NEW_REPORT_NAME), taken));
        // The last argument marks the record as new, so that storing it does not demand that its
        // id already exists in the section.
        return AddReportTemplatePages(callback, handle, m_pConnection, this, record, true);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Called after a sheet has stored a template. A known id is passed to its row; an unknown one is a
// template just created and gets a row of its own, without reading the list again.
HRESULT CReportTemplatesNode::OnTemplateChanged(IConsole2* console, const ReportDescr& saved,
                                                BOOL fromComponentData) {
    for (CConsoleNode* row : m_resultItems) {
        auto* item = static_cast<CReportTemplateItem*>(row);
        if (item->Record()->id == saved.id)
            return item->OnTemplateChanged(console, saved, fromComponentData);
    }
    auto* item = new CReportTemplateItem(m_pOwner, this, m_pConnection, saved);
    item->SetStatus(kReportWaiting);
    m_resultItems.push_back(item);
    // Either every view is told through the broadcast, or the row is inserted directly into the
    // one view whose console was given.
    if (fromComponentData) return BroadcastRow(console, item, this);
    try {
        InsertResultItem(item, console);
    } catch (const ComError& e) {
        // The row stays in m_resultItems although this view could not show it; only the error is
        // passed on.
        return e.Error();
    }
    return S_OK;
}

// ---- A row -----------------------------------------------------------------------------

CReportTemplateItem::CReportTemplateItem(TVGComponentData* owner, CConsoleNode* parent,
                                         CServerConnection* connection, const ReportDescr& record)
    : CConsoleNode(owner, parent), m_record(record), m_pConnection(connection) {}

// Following must end first, because FollowingRows would otherwise keep a pointer to a destroyed
// row.
CReportTemplateItem::~CReportTemplateItem() {
    StopFollowing();
    ReleaseSessions();
}

void CReportTemplateItem::FollowReport(IConsole* console) {
    m_followConsole = platform::ComPtr<IConsole>(console);
    // Each call grants the full number of polls again, also for a row that is already being
    // followed.
    m_followsLeft = kReportPollsMax;
    // One timer per row is enough: a second start only replaces the console and renews the count.
    if (m_followTimer) return;
    const UINT_PTR id = NextFollowTimerId();
    if (!SetTimer(nullptr, id, kReportPollMs, &OnFollowTimer)) return;
    m_followTimer = id;
    FollowingRows()[id] = this;
}

void CReportTemplateItem::StopFollowing() {
    if (!m_followTimer) return;
    KillTimer(nullptr, m_followTimer);
    FollowingRows().erase(m_followTimer);
    m_followTimer = 0;
    m_followConsole.reset();
}

void CReportTemplateItem::OnFollowTimer(HWND, UINT, UINT_PTR id, DWORD) {
    auto it = FollowingRows().find(id);
    if (it == FollowingRows().end()) {
        // A tick whose id has no row in the map has nobody to ask for, so its timer is ended here.
        KillTimer(nullptr, id);
        return;
    }
    it->second->AskStatus();
}

void CReportTemplateItem::AskStatus() {
    // The count is lowered before the test. Starting from 1800, the 1800th call reaches 0 and
    // still asks; the next gives -1 and stops. At 2000 ms per poll that is about one hour, after
    // which the row keeps the status it last showed.
    if (--m_followsLeft < 0 || !m_pConnection) return StopFollowing();
    std::vector<ReportStatusEntry> statuses;
    try {
        auto facade = ServiceObject<IReportFacade>(*m_pConnection, &IWatchdog::GetReportFacade);
        if (!facade) return StopFollowing();
        DWORD count = 0;
        ReportStatusEntry* entries = nullptr;
        ThrowIfFailed(facade->EnumReports(&count, &entries));
        if (entries) statuses.assign(entries, entries + count);
        CoTaskMemFree(entries);
    } catch (...) {
        // The server went away: the row keeps what it showed; a refresh asks again.
        return StopFollowing();
    }
    const ReportStatusEntry* listed = nullptr;
    for (const ReportStatusEntry& e : statuses)
        if (e.id == m_record->id) {
            listed = &e;
            break;
        }
    // Any listed status but waiting counts as a run in progress. The method leaves the timer and
    // the row untouched and lets the next poll ask again.
    if (listed && listed->status != kReportWaiting) return;  // still being made
    if (listed)
        SetStatus(listed->status);
    else
        SetUnlisted();
    // StopFollowing resets m_followConsole, so the console is held in a local pointer for the
    // redraw that comes after it.
    platform::ComPtr<IConsole> console = m_followConsole;
    StopFollowing();
    m_strType.clear();
    RedrawRow(console.get(), this);
}

int CReportTemplateItem::GetImage() {
    return kReportItemImage;
}

std::u16string CReportTemplateItem::GetDisplayName(int column) {
    switch (column) {
        case 0:
            return std::u16string(platform::BstrView(m_record->Name));
        case 1:
            // The type text is built on first use and kept. Code that changes the record or
            // redraws the row clears m_strType, which makes this branch build it again.
            if (m_strType.empty())
                m_strType = ReportTypeText(m_record->Type,
                                           m_pConnection ? m_pConnection->GetProductKind() : 2);
            return m_strType;
        case 2:
            // A template counts as on only when it is enabled and the manager listed it; with
            // either missing the text ignores a running status that may still be in m_dwStatus.
            return ReportStatusText(m_dwStatus, m_record->Enabled != 0 && m_bListed);
        default:
            return {};
    }
}

// Works on a copy of the record. If storing or committing throws, m_record and the row still have
// the old name.
void CReportTemplateItem::Rename(std::u16string_view name) {
    if (!m_pConnection) throw ComError(kNoConnection);
    ReportRecord copy(m_record);
    ReportRecord::SetText(copy->Name, name);
    auto section = OpenSection<IReportCfg>(*m_pConnection, IID_IReportCfg, true);
    // False means that the id is gone from the section, because the template was deleted
    // elsewhere; a rename must not bring it back.
    if (!StoreReportTemplate(section.get(), copy.Item(), true)) throw ComError(E_INVALIDARG);
    platform::ComPtr<IUnknown> unknown;
    ThrowIfFailed(section.As(&unknown));
    CommitSection(*m_pConnection, unknown.get());
    // Taken over only after the commit, but before the task reload, so that a failing reload does
    // not leave the row with a name the server no longer has.
    m_record = copy;
    ReloadReportTasks(*m_pConnection);
}

HRESULT CReportTemplateItem::OnRename(CTVGComponent* component, LPOLESTR newName) {
    auto console = ConsoleOf(component);
    try {
        // A null name is treated as an empty one, and the section decides whether to refuse it.
        Rename(newName ? std::u16string_view(newName) : std::u16string_view());
        return S_OK;
    } catch (const NameRefusal& refusal) {
        HWND main = nullptr;
        if (console) console->GetMainWindow(&main);
        ShowMessage(main, refusal.stringId, MB_OK | MB_ICONWARNING);
        // A refused name is no error of the console: the user has seen the reason, and S_FALSE
        // says that the rename did not happen.
        return S_FALSE;
    } catch (const ComError& e) {
        return ShowConsoleError(console.get(), IDS_CANNOT_DO, e);
    } catch (const std::bad_alloc&) {
        return ShowConsoleError(console.get(), IDS_CANNOT_DO, ComError(E_OUTOFMEMORY));
    }
}

HRESULT CReportTemplateItem::OnSelect(CTVGComponent* component, bool, bool selecting) {
    auto console = ConsoleOf(component);
    return SetVerbs(console.get(), selecting,
                    {MMC_VERB_DELETE, MMC_VERB_PROPERTIES, MMC_VERB_RENAME, MMC_VERB_REFRESH},
                    MMC_VERB_PROPERTIES);
}

HRESULT CReportTemplateItem::OnViewChange(LPARAM console) {
    m_strType.clear();
    return RedrawRow(reinterpret_cast<IConsole*>(console), this);
}

// Removes the template on the server only. The row object stays in the node's list, and failures
// go to the caller, here OnDelete with its guard.
void CReportTemplateItem::Delete() {
    if (!m_pConnection) throw ComError(kNoConnection);
    auto section = OpenSection<IReportCfg>(*m_pConnection, IID_IReportCfg, true);
    ThrowIfFailed(section->RemoveReport(m_record->id));
    platform::ComPtr<IUnknown> unknown;
    ThrowIfFailed(section.As(&unknown));
    CommitSection(*m_pConnection, unknown.get());
    ReloadReportTasks(*m_pConnection);
}

HRESULT CReportTemplateItem::OnDelete(IConsole* console) {
    return GuardConsole(console, IDS_EMPTY_LEAD, [&] {
        Delete();
        return S_OK;
    });
}

HRESULT CReportTemplateItem::AddMenuItems(IContextMenuCallback* callback, LONG* allowed) {
    if (allowed && (*allowed & CCM_INSERTIONALLOWED_TOP)) {
        AddTopMenuItem(callback, IDS_START_REPORT, IDS_START_REPORT_STATUS, kStartReportCommand);
        AddTopMenuItem(callback, IDS_OPEN_REPORT, IDS_OPEN_REPORT_STATUS, kOpenReportCommand);
    }
    return S_OK;
}

// The checks run from cheap to costly: the record's own settings, then where the server is, and
// only then the search of the folder on disk.
HRESULT CReportTemplateItem::OpenReport(IConsole* console) {
    std::u16string_view folder = platform::BstrView(m_record->PublishDir);
    if (!m_record->Publish || folder.empty()) {
        ConsoleBox(console, IDS_REPORT_NOT_PUBLISHED, MB_OK | MB_ICONINFORMATION);
        return S_FALSE;
    }
    // The folder is the server's: from another computer the same path names another one.
    if (!m_pConnection || !m_pConnection->IsLocalHost()) {
        std::u16string server = m_pConnection ? m_pConnection->GetDisplayName() : u"";
        // The places are filled by position, so the string has to name the server first and the
        // folder second.
        ConsoleBox(console, Fill(LoadConsoleString(IDS_REPORT_ON_SERVER), {server, folder}),
                   MB_OK | MB_ICONINFORMATION);
        return S_FALSE;
    }
    try {
        std::u16string newest = NewestReportFolder(folder, platform::BstrView(m_record->Name));
        if (newest.empty()) {
            ConsoleBox(console, IDS_REPORT_NOT_MADE, MB_OK | MB_ICONINFORMATION);
            return S_FALSE;
        }
        HWND main = nullptr;
        if (console) console->GetMainWindow(&main);
        CReportViewDlg viewer(std::move(newest));
        viewer.DoModal(main);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return ShowConsoleError(console, IDS_OPERATION_FAILED, ComError(E_OUTOFMEMORY));
    }
}

HRESULT CReportTemplateItem::StartReport(IConsole* console) {
    // Zero means that the report can be delivered; any other value is the id of the text that says
    // why not. It is checked before the server is contacted.
    if (UINT refusal = CheckReportDelivery(m_record.Item())) {
        ConsoleBox(console, refusal, MB_OK | MB_ICONERROR);
        return E_ABORT;
    }
    try {
        if (!m_pConnection) throw ComError(kNoConnection);
        auto facade = ServiceObject<IReportFacade>(*m_pConnection, &IWatchdog::GetReportFacade);
        if (!facade) throw ComError(E_UNEXPECTED);
        HRESULT hr = facade->StartReport(m_record->id);
        // Being busy is an expected answer and not a failure, so S_OK follows the message. The row
        // is left as it was and no following starts.
        if (hr == REPORTMGR_E_BUSY) {
            ConsoleBox(console, IDS_REPORT_BUSY, MB_OK | MB_ICONERROR);
            return S_OK;
        }
        if (hr == REPORTMGR_E_UNKNOWN_REPORT) {
            ConsoleBox(console, IDS_REPORT_DISABLED, MB_OK | MB_ICONERROR);
            return S_OK;
        }
        // Any other refusal is a failure, not a report being made.
        ThrowIfFailed(hr);
        // Set here without asking the manager, so that the row shows the run at once and not only
        // after a first poll.
        SetStatus(kReportGenerating);
        m_strType.clear();
        RedrawRow(console, this);
        FollowReport(console);
        return S_OK;
    } catch (const ComError& e) {
        return ShowConsoleError(console, IDS_OPERATION_FAILED, e);
    } catch (const std::bad_alloc&) {
        return ShowConsoleError(console, IDS_OPERATION_FAILED, ComError(E_OUTOFMEMORY));
    }
}

HRESULT CReportTemplateItem::Command(LONG commandId, void*, bool, IConsole* console, IDataObject*) {
    switch (commandId) {
        case kStartReportCommand:
            return StartReport(console);
        case kOpenReportCommand:
            return OpenReport(console);
        default:
            return E_UNEXPECTED;
    }
}

// The session behind the pages copies the record. Edits reach this row only through
// OnTemplateChanged, after they have been stored.
HRESULT CReportTemplateItem::CreatePropertyPages(IPropertySheetCallback* callback,
                                                 LONG_PTR handle) {
    return AddReportTemplatePages(callback, handle, m_pConnection, this, m_record, false);
}

void CReportTemplateItem::UpdateToolbar(CTVGComponent* component) {
    if (m_pParent) m_pParent->UpdateToolbar(component);
}

UINT CReportTemplateItem::GetToolbarId() {
    return IDR_REPORT_TOOLBAR;
}

void CReportTemplateItem::GetHelpTopic(BSTR* topic) {
    if (topic) *topic = SysAllocString(kHelpTopic);
}

// Takes over the record as saved by the sheet. The status is left alone, since saving says nothing
// about a run.
HRESULT CReportTemplateItem::OnTemplateChanged(IConsole2* console, const ReportDescr& saved,
                                               BOOL fromComponentData) {
    try {
        m_record = ReportRecord(saved);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    m_strType.clear();
    // No node is given for a row that already exists, whereas the node's own OnTemplateChanged
    // passes itself along with a new row.
    if (fromComponentData) return BroadcastRow(console, this, nullptr);
    return RedrawRow(console, this);
}

}  // namespace console::templates

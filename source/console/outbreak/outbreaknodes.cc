// The outbreak counters node and its rows of outbreaknodes.h.
#include "outbreaknodes.h"

#include <vector>

#include "console/component.h"
#include "console/consoleres.h"
#include "console/templates/common.h"
#include "console/templates/records.h"
#include "outbreakres.h"
#include "outbreaksheet.h"
#include "platform/format.h"

namespace console::outbreak {

using templates::OpenSection;
using templates::ShowMessage;

namespace {

// Shows a server's outbreak triggers as rows of a console list and carries changes back to the
// server. COutbreakNode reads the section into COutbreakTriggerItem rows, each holding its own
// copy of a trigger. Rename and delete open the section, alter it and commit it before the row
// follows. A sheet edits a separate record and reports back through OnTriggerChanged, which
// updates or adds a row and then has the views drawn. The working methods throw ComError, and the
// handlers above them turn it into a message or an HRESULT.
constexpr char16_t kHelpTopic[] = u"GuideZtr.chm::guide58.html";
// The entries stand in the order of the cases in COutbreakTriggerItem::GetDisplayName: name, type,
// status. A new or moved column has to change in both places.
constexpr ResultColumn kColumns[] = {
    {IDS_COLUMN_NAME, 0, 100}, {IDS_COLUMN_TYPE, 1, 300}, {IDS_STATUS, 2, 300}};

// A null component gives an empty pointer, so the callers pass on a null console instead of
// calling through the component.
platform::ComPtr<IConsole2> ConsoleOf(CTVGComponent* component) {
    return platform::ComPtr<IConsole2>(component ? component->GetConsole() : nullptr, false);
}

// Commits the section in "local"; a commit the manager refuses throws, so a change
// that did not reach the server is never shown as made.
void Commit(CServerConnection& connection, const platform::ComPtr<IOutbreakCfg>& section) {
    platform::ComPtr<IUnknown> unknown;
    ThrowIfFailed(section.As(&unknown));
    templates::CommitSection(connection, unknown.get());
}

}  // namespace

// A missing facade is raised as E_FAIL, so a caller sees one kind of failure, ComError, whether
// the service object could not be had or its reload was refused. OnDelete relies on this.
void ReloadTriggers(CServerConnection& connection) {
    auto facade =
        templates::ServiceObject<IOutbreakFacade>(connection, &IWatchdog::GetOutbreakPreventer);
    if (!facade) throw ComError(E_FAIL);
    ThrowIfFailed(facade->Reload());
}

// ---- The node ---------------------------------------------------------------------------

COutbreakNode::COutbreakNode(TVGComponentData* owner, CConsoleNode* parent,
                             CServerConnection* connection)
    : CConsoleNode(owner, parent),
      m_strName(LoadConsoleString(IDS_OUTBREAK_NODE)),
      m_pConnection(connection) {}

COutbreakNode::~COutbreakNode() {
    // The registry would also release its sessions in its own destructor. Doing it here detaches
    // open sheets while this node's members still exist, and the later call finds an empty list.
    ReleaseSessions();
}

int COutbreakNode::GetImage() {
    return kOutbreakNodeImage;
}

// Builds the list anew from the server and discards the old rows first, so a pointer to a row must
// not be kept across a call. If the connection is missing or the read fails, the exception leaves
// after the old rows were released.
void COutbreakNode::Populate() {
    ReleaseResultItems();
    if (!m_pConnection) throw ComError(kNoConnection);
    auto section = OpenSection<IOutbreakCfg>(*m_pConnection, IID_IOutbreakCfg, false);
    std::vector<TriggerRecord> triggers = ReadTriggers(section.get());
    // Room is taken before the first row is made, so storing a fresh pointer need not allocate,
    // and a row cannot be lost between its creation and its place in the list.
    m_resultItems.reserve(triggers.size());
    for (const TriggerRecord& t : triggers)
        m_resultItems.push_back(new COutbreakTriggerItem(m_pOwner, this, m_pConnection, t.Item()));
    // Set last: a first read that throws leaves it false, and the next SortResultItems tries the
    // server again.
    m_bLoaded = true;
}

HRESULT COutbreakNode::SortResultItems(CTVGComponent* component, bool refresh, const SortData*,
                                       IVirtualResultList**) {
    // Once loaded, the rows serve later calls without a trip to the server; only a refresh reads
    // again. A failed read is shown to the user here and the method still answers S_OK.
    if (m_bLoaded && !refresh) return S_OK;
    auto console = ConsoleOf(component);
    try {
        Populate();
    } catch (const ComError& e) {
        ShowConsoleError(console.get(), IDS_SHOW_LIST_FAILED, e);
    } catch (const std::bad_alloc&) {
        ShowConsoleError(console.get(), IDS_SHOW_LIST_FAILED, ComError(E_OUTOFMEMORY));
    }
    return S_OK;
}

void COutbreakNode::GetResultColumns(int* count, const ResultColumn** columns) {
    *count = int(std::size(kColumns));
    *columns = kColumns;
}

HRESULT COutbreakNode::OnSelect(CTVGComponent* component, bool, bool selecting) {
    auto console = ConsoleOf(component);
    return templates::SetVerbs(console.get(), selecting, {MMC_VERB_REFRESH}, MMC_VERB_PROPERTIES);
}

// The item is added only where the console permits insertion at the top, and a null mask counts as
// no permission. The command id given here is the one Command accepts.
HRESULT COutbreakNode::AddMenuItems(IContextMenuCallback* callback, LONG* allowed) {
    if (allowed && (*allowed & CCM_INSERTIONALLOWED_TOP))
        templates::AddTopMenuItem(callback, IDS_NEW_TRIGGER_MENU, IDS_NEW_TRIGGER_MENU_STATUS,
                                  kNewTriggerCommand);
    return S_OK;
}

void COutbreakNode::CreateTrigger(void* caller, bool scopeSide, IConsole* console) {
    // The server is asked first, so that a lost connection is reported before a sheet is opened
    // and filled in. The failure is thrown, and both callers, Command and OnToolbarClick, run
    // inside GuardConsole.
    HRESULT ping = templates::PingServer(m_pConnection);
    if (FAILED(ping)) throw ComError(ping);
    templates::OpenNewTemplateSheet(console, caller, scopeSide, this, IDS_NEW_TRIGGER_TITLE);
}

HRESULT COutbreakNode::Command(LONG commandId, void* caller, bool scopeSide, IConsole* console,
                               IDataObject*) {
    if (commandId != kNewTriggerCommand) return E_UNEXPECTED;
    return GuardConsole(console, IDS_OPERATION_FAILED, [&] {
        CreateTrigger(caller, scopeSide, console);
        return S_OK;
    });
}

HRESULT COutbreakNode::OnToolbarClick(CTVGComponent* component, IControlbar* toolbars,
                                      LONG commandId) {
    // Buttons other than the new-trigger one go to the base class. The toolbar path then meets the
    // menu path in CreateTrigger, with the component as caller and false for the scope side.
    if (commandId != kNewTriggerButton)
        return CConsoleNode::OnToolbarClick(component, toolbars, commandId);
    auto console = ConsoleOf(component);
    return GuardConsole(console.get(), IDS_OPERATION_FAILED, [&] {
        CreateTrigger(component, false, console.get());
        return S_OK;
    });
}

void COutbreakNode::UpdateToolbar(CTVGComponent* component) {
    if (!component) return;
    // Enabled and hidden are separate states of an MMC toolbar button, so both are set: a button
    // can be enabled and still not be visible.
    component->SetToolbarButtonState(kNewTriggerButton, ENABLED, TRUE);
    component->SetToolbarButtonState(kNewTriggerButton, HIDDEN, FALSE);
}

UINT COutbreakNode::GetToolbarId() {
    return IDR_OUTBREAK_TOOLBAR;
}

void COutbreakNode::GetHelpTopic(BSTR* topic) {
    // The string is a fresh BSTR, which the receiver has to free with SysFreeString.
    if (topic) *topic = SysAllocString(kHelpTopic);
}

std::u16string COutbreakNode::NewTriggerName() const {
    std::vector<std::u16string> taken;
    for (CConsoleNode* row : m_resultItems)
        taken.emplace_back(
            platform::BstrView(static_cast<COutbreakTriggerItem*>(row)->Record()->Name));
    return templates::FreeDefaultName(LoadConsoleString(IDS_NEW_TRIGGER_NAME), taken);
}

HRESULT COutbreakNode::CreatePropertyPages(IPropertySheetCallback* callback, LONG_PTR handle) {
    try {
        // The defaults exist only in this record and in the sheet's copy of it. The server learns
        // of the trigger when the sheet is applied.
        TriggerRecord record = NewTriggerDefaults(NewTriggerName());
        return AddTriggerPages(callback, handle, m_pConnection, this, record, true);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Matches rows by trigger id, not by name, so a sheet that changed the name still finds its row.
// An id without a row gets a new one at the end of the list.
HRESULT COutbreakNode::OnTriggerChanged(IConsole2* console, const OutbreakTriggerT& saved,
                                        BOOL fromComponentData) {
    // A second apply of the same new-trigger sheet updates the row the first one made.
    for (CConsoleNode* row : m_resultItems) {
        auto* item = static_cast<COutbreakTriggerItem*>(row);
        if (item->Record()->id == saved.id)
            return item->OnTriggerChanged(console, saved, fromComponentData);
    }
    COutbreakTriggerItem* item = nullptr;
    try {
        item = new COutbreakTriggerItem(m_pOwner, this, m_pConnection, saved);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    // Stored before it is shown: if the insertion below fails, the row still belongs to the node
    // and is released with the others.
    m_resultItems.push_back(item);
    // With fromComponentData set, the new row is broadcast together with its parent node;
    // otherwise it is inserted through the one console that was passed in.
    if (fromComponentData) return templates::BroadcastRow(console, item, this);
    try {
        InsertResultItem(item, console);
    } catch (const ComError& e) {
        return e.Error();
    }
    return S_OK;
}

// ---- A row -----------------------------------------------------------------------------

COutbreakTriggerItem::COutbreakTriggerItem(TVGComponentData* owner, CConsoleNode* parent,
                                           CServerConnection* connection,
                                           const OutbreakTriggerT& trigger)
    : CConsoleNode(owner, parent), m_record(trigger), m_pConnection(connection) {}

COutbreakTriggerItem::~COutbreakTriggerItem() {
    ReleaseSessions();
}

int COutbreakTriggerItem::GetImage() {
    return kTriggerItemImage;
}

std::u16string COutbreakTriggerItem::GetDisplayName(int column) {
    switch (column) {
        case 0:
            return std::u16string(platform::BstrView(m_record->Name));
        case 1:
            // The text is looked up once and kept. Code that changes the record's type must clear
            // m_strType, as OnTriggerChanged does, or the column shows the old type.
            if (m_strType.empty()) m_strType = TriggerTypeText(m_record->type);
            return m_strType;
        case 2:
            return LoadConsoleString(m_record->Enabled ? IDS_TRIGGER_ON : IDS_TRIGGER_OFF);
        default:
            return {};
    }
}

void COutbreakTriggerItem::Rename(std::u16string_view name) {
    if (!m_pConnection) throw ComError(kNoConnection);
    // The new name goes into a copy, so a refused update or commit leaves m_record, and with it
    // the displayed name, as it was.
    TriggerRecord copy(m_record);
    TriggerRecord::SetText(copy->Name, name);
    // Opened with true, as in Delete, because a commit follows; Populate only reads and passes
    // false.
    auto section = OpenSection<IOutbreakCfg>(*m_pConnection, IID_IOutbreakCfg, true);
    ThrowIfFailed(section->UpdateTrigger(copy->id, copy.Item()));
    // The name is not counted by the service: no reload, so the running counts go on.
    Commit(*m_pConnection, section);
    m_record = copy;
}

HRESULT COutbreakTriggerItem::OnRename(CTVGComponent* component, LPOLESTR newName) {
    auto console = ConsoleOf(component);
    try {
        // A null name is passed on as an empty one. Success returns at once; both failures are
        // shown and then fall through to S_FALSE.
        Rename(newName ? std::u16string_view(newName) : std::u16string_view());
        return S_OK;
    } catch (const ComError& e) {
        ShowConsoleError(console.get(), IDS_CANNOT_DO, e);
    } catch (const std::bad_alloc&) {
        ShowConsoleError(console.get(), IDS_CANNOT_DO, ComError(E_OUTOFMEMORY));
    }
    return S_FALSE;
}

HRESULT COutbreakTriggerItem::OnSelect(CTVGComponent* component, bool, bool selecting) {
    auto console = ConsoleOf(component);
    return templates::SetVerbs(console.get(), selecting,
                               {MMC_VERB_DELETE, MMC_VERB_PROPERTIES, MMC_VERB_RENAME},
                               MMC_VERB_PROPERTIES);
}

HRESULT COutbreakTriggerItem::OnViewChange(LPARAM console) {
    // Dropped so that the redraw looks the type text up again.
    m_strType.clear();
    return templates::RedrawRow(reinterpret_cast<IConsole*>(console), this);
}

HRESULT COutbreakTriggerItem::Refresh(CTVGComponent*) {
    // The refresh of a row reads the node's list again (the console refreshes the
    // parent when this answers S_OK).
    m_strType.clear();
    return S_OK;
}

void COutbreakTriggerItem::Delete() {
    if (!m_pConnection) throw ComError(kNoConnection);
    auto section = OpenSection<IOutbreakCfg>(*m_pConnection, IID_IOutbreakCfg, true);
    // Only the server's section changes here; the row and its record stay, and OnDelete's result
    // decides what becomes of the row.
    ThrowIfFailed(section->RemoveTrigger(m_record->id));
    Commit(*m_pConnection, section);
}

HRESULT COutbreakTriggerItem::OnDelete(IConsole* console) {
    HRESULT hr = GuardConsole(console, IDS_OPERATION_FAILED, [&] {
        Delete();
        return S_OK;
    });
    if (FAILED(hr)) return hr;
    // The trigger is gone from the configuration, so the row goes whatever the
    // service answers; a reload it refused is said, as the service then still counts
    // the trigger.
    try {
        ReloadTriggers(*m_pConnection);
    } catch (const ComError& e) {
        const std::u16string lead =
            platform::FormatW(LoadConsoleString(IDS_STORED_NOT_APPLIED).c_str(), u"Outbreak") +
            u"\n";
        // Without a console the window stays null and the warning appears without an owner window.
        HWND main = nullptr;
        if (console) console->GetMainWindow(&main);
        ShowWarning(main, ComposeErrorText(lead, e), MB_OK);
    }
    return S_OK;
}

HRESULT COutbreakTriggerItem::CreatePropertyPages(IPropertySheetCallback* callback,
                                                  LONG_PTR handle) {
    // The row itself is the sheet's owner, and false marks an existing trigger. The session copies
    // the record, so edits in the sheet reach the row only through OnTriggerChanged.
    return AddTriggerPages(callback, handle, m_pConnection, this, m_record, false);
}

void COutbreakTriggerItem::UpdateToolbar(CTVGComponent* component) {
    // The button belongs to the node's command, so a selected row leaves its state to the parent
    // and both selections show the same toolbar.
    if (m_pParent) m_pParent->UpdateToolbar(component);
}

UINT COutbreakTriggerItem::GetToolbarId() {
    return IDR_OUTBREAK_TOOLBAR;
}

void COutbreakTriggerItem::GetHelpTopic(BSTR* topic) {
    if (topic) *topic = SysAllocString(kHelpTopic);
}

HRESULT COutbreakTriggerItem::OnTriggerChanged(IConsole2* console, const OutbreakTriggerT& saved,
                                               BOOL fromComponentData) {
    try {
        m_record = TriggerRecord(saved);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    m_strType.clear();
    // The row already exists, so the broadcast names no parent, unlike the one for a new row in
    // COutbreakNode::OnTriggerChanged.
    if (fromComponentData) return templates::BroadcastRow(console, this, nullptr);
    return templates::RedrawRow(console, this);
}

}  // namespace console::outbreak

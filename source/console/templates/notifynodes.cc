// The notification-templates node and its rows of notifynodes.h.
#include "notifynodes.h"

#include <vector>

#include "common.h"
#include "console/component.h"
#include "console/consoleres.h"
#include "console/fwutil.h"
#include "sheets.h"
#include "templateres.h"

namespace console::templates {

namespace {

// Turns the notification templates stored on the server into console rows and keeps the two in
// step. The node's Populate reads the section and gives each row its own record; the rows draw
// from that record and do not ask the server again. Rename and Delete open the section for
// writing, change it and commit, while new and edited templates go through a property sheet. The
// sheet reports back through OnTemplateChanged, where the node finds the row by template id or
// adds one. Failures travel as exceptions up to the console handlers, which show them or turn them
// into result codes.
constexpr char16_t kHelpTopic[] = u"GuideZtr.chm::guide55.html";
constexpr ResultColumn kColumns[] = {
    {IDS_COLUMN_NAME, 0, 100}, {IDS_COLUMN_TYPE, 1, 300}, {IDS_STATUS, 2, 100}};

// A null component gives an empty pointer, so the handlers below then pass a null console on.
platform::ComPtr<IConsole2> ConsoleOf(CTVGComponent* component) {
    return platform::ComPtr<IConsole2>(component ? component->GetConsole() : nullptr, false);
}

// The templates of a section, each taken over into a record.
std::vector<NotifyRecord> ReadAll(INoticeCfg* section) {
    UINT count = 0;
    NotifyItemT* items = nullptr;
    ThrowIfFailed(section->getNotifications(&count, &items));
    std::vector<NotifyRecord> out;
    out.reserve(count);
    // The record takes over the item's strings, so they are not cleared here as Holds in the sheet
    // does; what is left to free afterwards is the array itself.
    for (UINT i = 0; i < count; ++i) out.push_back(NotifyRecord::TakeOver(items[i]));
    CoTaskMemFree(items);
    return out;
}

void ShowRefusal(IConsole* console, UINT textId) {
    // Without a console the owner window stays null and the message box opens unowned.
    HWND main = nullptr;
    if (console) console->GetMainWindow(&main);
    ShowMessage(main, textId, MB_OK | MB_ICONWARNING);
}

}  // namespace

// Reads the templates afresh from the section, so names stored since the list was loaded count
// too. The template's own entry is skipped by id: renaming A to "A" passes, while renaming A to
// "B" is refused if another id holds "B".
UINT CheckNotifyName(INoticeCfg* section, const GUID& id, std::u16string_view name) {
    if (IsBlankName(name)) return IDS_BAD_NOTIFY_NAME;
    for (const NotifyRecord& r : ReadAll(section))
        if (!(r->id == id) && platform::BstrView(r->bsName) == name) return IDS_NOTIFY_NAME_EXISTS;
    return 0;
}

// ---- The node ---------------------------------------------------------------------------

CNotifyTemplatesNode::CNotifyTemplatesNode(TVGComponentData* owner, CConsoleNode* parent,
                                           CServerConnection* connection)
    : CConsoleNode(owner, parent),
      m_strName(LoadConsoleString(IDS_NOTIFY_TEMPLATES)),
      m_pConnection(connection) {}

CNotifyTemplatesNode::~CNotifyTemplatesNode() {
    // An open sheet's session keeps a plain pointer to its owner, so the sessions are released
    // before the owner goes away.
    ReleaseSessions();
}

int CNotifyTemplatesNode::GetImage() {
    return kNotifyNodeImage;
}

void CNotifyTemplatesNode::Populate() {
    // The old rows go first, so a failure further down leaves an empty list, not outdated rows. On
    // a first load m_bLoaded also stays false then, and the next SortResultItems tries again.
    ReleaseResultItems();
    if (!m_pConnection) throw ComError(kNoConnection);
    auto section = OpenSection<INoticeCfg>(*m_pConnection, IID_INoticeCfg, false);
    std::vector<NotifyRecord> records = ReadAll(section.get());
    // With the room reserved up front, the push_back below does not have to reallocate while it
    // holds a row that nothing owns yet.
    m_resultItems.reserve(records.size());
    for (const NotifyRecord& r : records)
        m_resultItems.push_back(new CNotifyTemplateItem(m_pOwner, this, m_pConnection, r.Item()));
    m_bLoaded = true;
}

// Loads the rows and sorts nothing: the sort data and the provider are ignored. A list that is
// already loaded is read again only on a refresh.
HRESULT CNotifyTemplatesNode::SortResultItems(CTVGComponent* component, bool refresh,
                                              const SortData*, IVirtualResultList**) {
    if (m_bLoaded && !refresh) return S_OK;
    auto console = ConsoleOf(component);
    try {
        Populate();
    } catch (const ComError& e) {
        ShowConsoleError(console.get(), IDS_SHOW_NOTIFY_LIST_FAILED, e);
    } catch (const std::bad_alloc&) {
        ShowConsoleError(console.get(), IDS_SHOW_NOTIFY_LIST_FAILED, ComError(E_OUTOFMEMORY));
    }
    // The failure has already been shown above, so the console gets S_OK and displays whatever
    // rows there are.
    return S_OK;
}

void CNotifyTemplatesNode::GetResultColumns(int* count, const ResultColumn** columns) {
    *count = int(std::size(kColumns));
    *columns = kColumns;
}

HRESULT CNotifyTemplatesNode::OnSelect(CTVGComponent* component, bool, bool selecting) {
    auto console = ConsoleOf(component);
    return SetVerbs(console.get(), selecting, {MMC_VERB_REFRESH}, MMC_VERB_NONE);
}

HRESULT CNotifyTemplatesNode::AddMenuItems(IContextMenuCallback* callback, LONG* allowed) {
    if (allowed && (*allowed & CCM_INSERTIONALLOWED_TOP))
        AddTopMenuItem(callback, IDS_NEW_NOTIFY_MENU, IDS_NEW_NOTIFY_MENU_STATUS,
                       kNewNotifyTemplateCommand);
    return S_OK;
}

void CNotifyTemplatesNode::CreateTemplate(void* caller, bool scopeSide, IConsole* console) {
    // The server is asked first, so that a dead connection is reported before the user fills in a
    // sheet that could not be stored. The exception ends in the GuardConsole of Command or
    // OnToolbarClick.
    HRESULT ping = PingServer(m_pConnection);
    if (FAILED(ping)) throw ComError(ping);
    OpenNewTemplateSheet(console, caller, scopeSide, this, IDS_NEW_NOTIFY_TITLE);
}

HRESULT CNotifyTemplatesNode::Command(LONG commandId, void* caller, bool scopeSide,
                                      IConsole* console, IDataObject*) {
    if (commandId != kNewNotifyTemplateCommand) return E_UNEXPECTED;
    return GuardConsole(console, IDS_OPERATION_FAILED, [&] {
        CreateTemplate(caller, scopeSide, console);
        return S_OK;
    });
}

HRESULT CNotifyTemplatesNode::OnToolbarClick(CTVGComponent* component, IControlbar* toolbars,
                                             LONG commandId) {
    if (commandId != kNewNotifyButton)
        return CConsoleNode::OnToolbarClick(component, toolbars, commandId);
    auto console = ConsoleOf(component);
    return GuardConsole(console.get(), IDS_OPERATION_FAILED, [&] {
        // A toolbar click comes from a view, so the component is the caller and the scope side is
        // false.
        CreateTemplate(component, false, console.get());
        return S_OK;
    });
}

// Rows forward to this method as well, so the button for a new template stays usable while a row
// is selected.
void CNotifyTemplatesNode::UpdateToolbar(CTVGComponent* component) {
    if (!component) return;
    component->SetToolbarButtonState(kNewNotifyButton, ENABLED, TRUE);
    component->SetToolbarButtonState(kNewNotifyButton, HIDDEN, FALSE);
}

UINT CNotifyTemplatesNode::GetToolbarId() {
    return IDR_NOTIFY_TOOLBAR;
}

void CNotifyTemplatesNode::GetHelpTopic(BSTR* topic) {
    if (topic) *topic = SysAllocString(kHelpTopic);
}

// The node's own pages are those of a new template: MMC asks for them after CreateTemplate has
// opened the sheet. The record exists in memory alone until the sheet commits it.
HRESULT CNotifyTemplatesNode::CreatePropertyPages(IPropertySheetCallback* callback,
                                                  LONG_PTR handle) {
    NotifyRecord record;
    NotifyItemT& r = record.Item();
    // The id is made here, before the server knows the template. PrepareCommit later looks for it
    // to choose between adding and replacing, and OnTemplateChanged to find the row.
    CoCreateGuid(&r.id);
    r.type = nttVirusFound;
    r.dwEnabled = 1;
    // These defaults pass the check of the Actions page as they are: with mail on and recipients
    // and senders ticked, an empty address is accepted.
    r.dwEmailNotifyEnabled = 1;
    r.dwEmailNotifyRecvers = 1;
    r.dwEmailNotifySenders = 1;
    // The default name avoids the names of the loaded rows; whether it is still free on the server
    // is checked when the sheet commits.
    std::vector<std::u16string> taken;
    for (CConsoleNode* row : m_resultItems)
        taken.emplace_back(
            platform::BstrView(static_cast<CNotifyTemplateItem*>(row)->Record()->bsName));
    try {
        NotifyRecord::SetText(r.bsName,
                              FreeDefaultName(LoadConsoleString(IDS_NEW_NOTIFY_NAME), taken));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return AddNotifyTemplatePages(callback, handle, m_pConnection, this, record, true);
}

// An id that is already in the list updates its row; an unknown id is a template just created and
// gets a new row. A second Apply in the same sheet therefore changes the row that the first one
// added.
HRESULT CNotifyTemplatesNode::OnTemplateChanged(IConsole2* console, const NotifyItemT& saved,
                                                BOOL fromComponentData) {
    for (CConsoleNode* row : m_resultItems) {
        auto* item = static_cast<CNotifyTemplateItem*>(row);
        if (item->Record()->id == saved.id)
            return item->OnTemplateChanged(console, saved, fromComponentData);
    }
    auto* item = new CNotifyTemplateItem(m_pOwner, this, m_pConnection, saved);
    m_resultItems.push_back(item);
    // Passing this node makes the broadcast an insertion in every view that shows it. Otherwise
    // the row is inserted through the one console given.
    if (fromComponentData) return BroadcastRow(console, item, this);
    try {
        InsertResultItem(item, console);
    } catch (const ComError& e) {
        return e.Error();
    }
    return S_OK;
}

// ---- A row -----------------------------------------------------------------------------

CNotifyTemplateItem::CNotifyTemplateItem(TVGComponentData* owner, CConsoleNode* parent,
                                         CServerConnection* connection, const NotifyItemT& record)
    : CConsoleNode(owner, parent), m_record(record), m_pConnection(connection) {}

CNotifyTemplateItem::~CNotifyTemplateItem() {
    ReleaseSessions();
}

int CNotifyTemplateItem::GetImage() {
    return kNotifyItemImage;
}

std::u16string CNotifyTemplateItem::GetDisplayName(int column) {
    switch (column) {
        case 0:
            return std::u16string(platform::BstrView(m_record->bsName));
        case 1:
            // The type text is kept after the first drawing, because it depends on the server's
            // product kind. OnViewChange and OnTemplateChanged empty it so that it is built again;
            // without a connection kind 2 is assumed.
            if (m_strType.empty())
                m_strType = NotifyTypeText(m_record->type,
                                           m_pConnection ? m_pConnection->GetProductKind() : 2);
            return m_strType;
        case 2:
            return LoadConsoleString(m_record->dwEnabled ? IDS_ENABLED : IDS_DISABLED);
        default:
            return {};
    }
}

void CNotifyTemplateItem::Rename(std::u16string_view name) {
    if (!m_pConnection) throw ComError(kNoConnection);
    // The new name goes into a copy, and m_record is replaced as the last step. If anything before
    // that throws, the row still shows the old name.
    NotifyRecord copy(m_record);
    NotifyRecord::SetText(copy->bsName, name);
    auto section = OpenSection<INoticeCfg>(*m_pConnection, IID_INoticeCfg, true);
    // The section takes any name: an empty one or another template's is refused here,
    // so that two templates never share a name.
    if (UINT refusal = CheckNotifyName(section.get(), copy->id, name)) throw NameRefusal{refusal};
    ThrowIfFailed(section->setNotification(copy->id, copy.Item()));
    platform::ComPtr<IUnknown> unknown;
    ThrowIfFailed(section.As(&unknown));
    CommitSection(*m_pConnection, unknown.get());
    m_record = copy;
}

HRESULT CNotifyTemplateItem::OnRename(CTVGComponent* component, LPOLESTR newName) {
    auto console = ConsoleOf(component);
    try {
        // A null name is treated as an empty one and so ends in the refusal for blank names.
        Rename(newName ? std::u16string_view(newName) : std::u16string_view());
        return S_OK;
    } catch (const NameRefusal& refusal) {
        ShowRefusal(console.get(), refusal.stringId);
        // S_FALSE tells MMC that the rename did not take place; the reason has been shown already.
        return S_FALSE;
    } catch (const ComError& e) {
        return ShowConsoleError(console.get(), IDS_CANNOT_DO, e);
    } catch (const std::bad_alloc&) {
        return ShowConsoleError(console.get(), IDS_CANNOT_DO, ComError(E_OUTOFMEMORY));
    }
}

HRESULT CNotifyTemplateItem::OnSelect(CTVGComponent* component, bool, bool selecting) {
    auto console = ConsoleOf(component);
    // Properties is the default verb, so a double click on a row opens its sheet.
    return SetVerbs(console.get(), selecting,
                    {MMC_VERB_DELETE, MMC_VERB_PROPERTIES, MMC_VERB_RENAME}, MMC_VERB_PROPERTIES);
}

HRESULT CNotifyTemplateItem::OnViewChange(LPARAM console) {
    // The redraw asks for the column texts again, so the kept type text has to go first.
    m_strType.clear();
    return RedrawRow(reinterpret_cast<IConsole*>(console), this);
}

// Removes the template from the server's section and commits; the parent's list of rows is not
// touched here.
void CNotifyTemplateItem::Delete() {
    if (!m_pConnection) throw ComError(kNoConnection);
    auto section = OpenSection<INoticeCfg>(*m_pConnection, IID_INoticeCfg, true);
    ThrowIfFailed(section->delNotification(m_record->id));
    platform::ComPtr<IUnknown> unknown;
    ThrowIfFailed(section.As(&unknown));
    CommitSection(*m_pConnection, unknown.get());
}

HRESULT CNotifyTemplateItem::OnDelete(IConsole* console) {
    return GuardConsole(console, IDS_EMPTY_LEAD, [&] {
        Delete();
        return S_OK;
    });
}

HRESULT CNotifyTemplateItem::CreatePropertyPages(IPropertySheetCallback* callback,
                                                 LONG_PTR handle) {
    // The sheet works on its own record, and this row changes only when OnTemplateChanged brings
    // the saved one back.
    return AddNotifyTemplatePages(callback, handle, m_pConnection, this, m_record, false);
}

void CNotifyTemplateItem::UpdateToolbar(CTVGComponent* component) {
    if (m_pParent) m_pParent->UpdateToolbar(component);
}

UINT CNotifyTemplateItem::GetToolbarId() {
    return IDR_NOTIFY_TOOLBAR;
}

void CNotifyTemplateItem::GetHelpTopic(BSTR* topic) {
    if (topic) *topic = SysAllocString(kHelpTopic);
}

HRESULT CNotifyTemplateItem::OnTemplateChanged(IConsole2* console, const NotifyItemT& saved,
                                               BOOL fromComponentData) {
    try {
        m_record = NotifyRecord(saved);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    // The sheet may have changed the type, so the kept text could be wrong for the new record.
    m_strType.clear();
    // The null node makes this a redraw of the row in every view, where the node's insertion
    // passes itself.
    if (fromComponentData) return BroadcastRow(console, this, nullptr);
    return RedrawRow(console, this);
}

}  // namespace console::templates

// The server node of servernode.h.
#include "servernode.h"

#include "component.h"
#include "componentdata.h"
#include "consoleres.h"
#include "errortext.h"
#include "platform/format.h"
#include "platform/ui/controls.h"
#include "serverres.h"
#include "serversheet.h"
#include "taskenum.h"

namespace console {

namespace {

// A column as wide as the console makes it.
constexpr int kAutoWidth = -1;

// The sheet title of a taskpad command; 0 for a command that opens no sheet.
UINT SheetTitleOf(LONG kind) {
    // A new sheet kind needs a case here as well: TaskNotify takes 0 as "nothing to open" and
    // drops the command without a message.
    switch (kind) {
        case General:
            return IDS_TASK_GENERAL;
        case AntiVirus:
            return IDS_TASK_AV;
        case AntiSpam:
            return IDS_TASK_AS;
        case Updates:
            return IDS_TASK_UPDATES;
        default:
            return 0;
    }
}

}  // namespace

HWND ConsoleMainWindow(IConsole* console) {
    // Stays null without a console, and a dialog or message box shown with it then has no owner
    // window.
    HWND main = nullptr;
    if (console) console->GetMainWindow(&main);
    return main;
}

HRESULT AddConsoleMenuItem(IContextMenuCallback* callback, UINT nameId, UINT statusId, LONG command,
                           LONG special) {
    // Both strings must live until AddItem returns, because the item holds bare pointers into
    // them.
    std::u16string name = nameId ? LoadConsoleString(nameId) : std::u16string();
    std::u16string status = statusId ? LoadConsoleString(statusId) : std::u16string();
    CONTEXTMENUITEM item{};
    // An id of 0 gives a null pointer and not an empty string; the root node's separator is added
    // that way.
    item.strName = nameId ? name.data() : nullptr;
    item.strStatusBarText = statusId ? status.data() : nullptr;
    item.lCommandID = command;
    item.lInsertionPointID = CCM_INSERTIONPOINTID_PRIMARY_TOP;
    item.fSpecialFlags = special;
    return callback->AddItem(&item);
}

CServerChildNode::CServerChildNode(TVGComponentData* owner, CConsoleNode* parent, UINT nameId,
                                   int image, const GUID& type)
    : CConsoleNode(owner, parent),
      m_strName(LoadConsoleString(nameId)),
      m_nImage(image),
      m_type(type) {}

CServerNode::CServerNode(TVGComponentData* owner, CConsoleNode* root)
    : CConsoleNode(owner, root), m_strTitle(LoadConsoleString(IDS_SERVER_TITLE)) {
    // A new node stands for the local computer and the full product until Load, SetServerName or a
    // connection says otherwise.
    m_connection.SetServerName(nullptr);
    m_connection.SetStoredKind(kFullProduct);
}

CServerNode::~CServerNode() {
    // Closes the link while the node's members are still alive, and not as late as the
    // connection's own destructor.
    if (m_nState == 1) {
        m_nState = 0;
        m_connection.Disconnect();
    }
}

std::u16string CServerNode::GetDisplayName(int) {
    m_strDisplayName = m_connection.GetDisplayName();
    return m_strDisplayName;
}

void CServerNode::GetHelpTopic(BSTR* topic) {
    if (topic) *topic = SysAllocString(u"GuideZtr.chm::guide20.html");
}

void CServerNode::SetServerName(const std::u16string& name) {
    m_connection.SetServerName(name.c_str());
}

void CServerNode::MarkDirty() {
    if (m_pOwner) m_pOwner->SetDirty(true);
}

bool CServerNode::ExpandScope(IConsoleNameSpace* nameSpace) {
    // The first expansion of an unconnected server connects it. The expanded flag is still clear
    // at this point, so Connect does not insert the children itself and the base call below does
    // it once. If connecting fails, the node is expanded without children.
    if (!m_bExpanded && m_nState == 0) Connect(nullptr);
    return CConsoleNode::ExpandScope(nameSpace);
}

void CServerNode::SetScopeImages() {
    // A node that is not in the tree yet has no item to update; this is the case when a new server
    // connects before it is inserted.
    if (!m_hScopeItem || !m_pOwner) return;
    platform::ComPtr<IConsoleNameSpace2> nameSpace(m_pOwner->GetNameSpace(), false);
    if (!nameSpace) return;
    SCOPEDATAITEM item{};
    // Only the fields named in the mask are changed. The child count tells the console whether the
    // node can be expanded.
    item.mask = SDI_IMAGE | SDI_OPENIMAGE | SDI_CHILDREN;
    item.ID = m_hScopeItem;
    item.nImage = GetImage();
    item.nOpenImage = GetOpenImage();
    item.cChildren = int(m_children.size());
    nameSpace->SetItem(&item);
}

namespace {
// One set for all server nodes. It is read when a node connects, so it has to be set before the
// first connection.
ServerChildMakers g_childMakers;
}  // namespace

void SetServerChildMakers(ServerChildMakers makers) {
    // Replaces the whole set; nodes whose children exist already keep them.
    g_childMakers = makers;
}

// Appends without clearing, so it must run once per connection. That holds because a second
// Connect on an open link fails before reaching it, and Disconnect releases the children. The
// order here is also the order of the rows in the list pad.
void CServerNode::CreateChildNodes() {
    auto make = [&](ServerChildMaker maker, UINT nameId, int image,
                    const GUID& type) -> CConsoleNode* {
        // The maker gets the address of this node's connection, so what it builds must not use
        // that address after the node is gone. Without a maker a plain child node with the given
        // name, image and type takes the place.
        if (maker) return maker(m_pOwner, this, &m_connection);
        return new CServerChildNode(m_pOwner, this, nameId, image, type);
    };
    m_children.push_back(
        make(g_childMakers.notifyTemplates, IDS_NOTIFY_TEMPLATES_NODE, 5, GUID_NULL));
    m_children.push_back(make(g_childMakers.backup, IDS_BACKUP_NODE, 4, kBackupNodeType));
    m_children.push_back(
        make(g_childMakers.reportTemplates, IDS_REPORT_TEMPLATES_NODE, 7, GUID_NULL));
    m_children.push_back(make(g_childMakers.outbreak, IDS_OUTBREAK_NODE, 9, kOutbreakNodeType));
}

bool CServerNode::Connect(IConsole* console) {
    // Set first, because a failed attempt takes the parent window of its question from the owner.
    m_connection.SetOwner(m_pOwner);
    if (FAILED(m_connection.Connect(&m_bRetryOnStart))) {
        // Saved without connecting at the next start.
        if (!m_bRetryOnStart) MarkDirty();
        return false;
    }
    m_nState = 1;
    // The children come before the images, since SetScopeImages reports their number to the
    // console.
    CreateChildNodes();
    SetScopeImages();
    // Expanded while it had no children: the console is shown them now.
    if (m_bExpanded && m_hScopeItem && m_pOwner) {
        // Cleared so that the base expansion below meets a node that counts as not yet expanded.
        m_bExpanded = false;
        platform::ComPtr<IConsoleNameSpace2> nameSpace(m_pOwner->GetNameSpace(), false);
        if (nameSpace) CConsoleNode::ExpandScope(nameSpace.get());
    }
    // Selecting the item brings the user to the server just connected. Callers that load a
    // document or expand the tree pass null and leave the selection alone.
    if (console && m_hScopeItem) console->SelectScopeItem(m_hScopeItem);
    return true;
}

bool CServerNode::Disconnect(IConsole* console) {
    m_nState = 0;
    if (FAILED(m_connection.Disconnect())) return false;
    if (m_hScopeItem && m_pOwner && !m_children.empty()) {
        platform::ComPtr<IConsoleNameSpace2> nameSpace(m_pOwner->GetNameSpace(), false);
        // FALSE removes the items below this node but keeps the node itself. It has to come before
        // the children are released, as the console's items still refer to them.
        if (nameSpace) nameSpace->DeleteItem(m_hScopeItem, FALSE);
    }
    // The node stays expanded in the console: connecting again inserts its new
    // children there.
    ReleaseChildren();
    // Runs after the release so that the console gets the new child count.
    SetScopeImages();
    if (console && m_hScopeItem) console->SelectScopeItem(m_hScopeItem);
    return true;
}

// False means that the user cancelled, that there is no owner or that the owner could not remove
// the node. After true the node may no longer exist, so a caller must not touch it.
bool CServerNode::Remove(IConsole* console) {
    // Taking a server out of the tree loses its settings in the console document:
    // the user is asked first.
    const std::u16string format = LoadConsoleString(IDS_DELETE_ITEM);
    const std::u16string name = GetDisplayName(0);
    // Room for the format, the name inserted once and the terminator: 30 and 12 characters give 43
    // units.
    std::u16string question(format.size() + name.size() + 1, u'\0');
    const int written = swprintf(question.data(), question.size(), format.c_str(), name.c_str());
    question.resize(written > 0 ? std::size_t(written) : 0);
    if (MessageBoxW(ConsoleMainWindow(console), question.c_str(), MessageCaption(),
                    MB_OKCANCEL | MB_ICONQUESTION) != IDOK)
        return false;
    return m_pOwner && SUCCEEDED(m_pOwner->RemoveServerNode(this));
}

HRESULT CServerNode::AddMenuItems(IContextMenuCallback* callback, LONG* allowed) {
    if (!callback || !allowed || !(*allowed & CCM_INSERTIONALLOWED_NEW)) return S_OK;
    // State 0 offers Connect and any other state Disconnect, so the two never appear together.
    HRESULT hr = m_nState == 0
                     ? AddConsoleMenuItem(callback, IDS_CONNECT_SERVER, IDS_CONNECT_SERVER_STATUS,
                                          kConnectCommand, 0)
                     : AddConsoleMenuItem(callback, IDS_DISCONNECT_SERVER,
                                          IDS_DISCONNECT_SERVER_STATUS, kDisconnectCommand, 0);
    if (FAILED(hr)) return hr;
    return AddConsoleMenuItem(callback, IDS_REMOVE_SERVER, IDS_REMOVE_SERVER_STATUS, kRemoveCommand,
                              0);
}

HRESULT CServerNode::Command(LONG commandId, void*, bool, IConsole* console, IDataObject*) {
    bool refresh = false;
    switch (commandId) {
        case kConnectCommand:
            Connect(console);
            // Marked even when the attempt failed, because the user's answer about the next start
            // is part of the saved entry.
            MarkDirty();
            refresh = true;
            break;
        case kDisconnectCommand:
            // A failed disconnect neither marks the document nor refreshes the views.
            refresh = Disconnect(console);
            if (refresh) MarkDirty();
            break;
        case kRemoveCommand:
            // The node may be gone afterwards: nothing of it is touched again.
            Remove(console);
            return S_OK;
        default:
            return S_FALSE;
    }
    if (refresh && console) {
        // The data object tells the views which node has changed; if it cannot be made, the
        // refresh is skipped and the command still succeeds.
        platform::ComPtr<IDataObject> object;
        if (SUCCEEDED(CreateDataObject(CCT_SCOPE, object.put())))
            console->UpdateAllViews(object.get(), 0, 1000);
    }
    return S_OK;
}

UINT CServerNode::GetToolbarId() {
    return IDR_SERVER_TOOLBAR;
}

void CServerNode::UpdateToolbar(CTVGComponent* component) {
    if (!component) return;
    // The two buttons mirror the state, so this has to be called after each change of it; the
    // toolbar handler below does so itself.
    component->SetToolbarButtonState(ID_CONNECT_BUTTON, ENABLED, m_nState == 0);
    component->SetToolbarButtonState(ID_DISCONNECT_BUTTON, ENABLED, m_nState == 1);
}

HRESULT CServerNode::OnToolbarClick(CTVGComponent* component, IControlbar* toolbars,
                                    LONG commandId) {
    // May be empty when there is no component; Connect and Disconnect then leave the selection as
    // it is.
    platform::ComPtr<IConsole2> console(component ? component->GetConsole() : nullptr, false);
    switch (commandId) {
        case ID_CONNECT_BUTTON:
            Connect(console.get());
            MarkDirty();
            UpdateToolbar(component);
            return S_OK;
        case ID_DISCONNECT_BUTTON:
            if (Disconnect(console.get())) {
                MarkDirty();
                UpdateToolbar(component);
            }
            return S_OK;
        case ID_REMOVE_BUTTON:
            // The node may be gone afterwards.
            Remove(console.get());
            return S_OK;
        default:
            return CConsoleNode::OnToolbarClick(component, toolbars, commandId);
    }
}

HRESULT CServerNode::GetResultViewType(LPOLESTR* viewType, LONG* options) {
    if (!viewType || !options) return E_POINTER;
    // The console host's own taskpad page; the group names this node.
    const std::u16string page =
        u"default.htm#" + platform::FormatW(u"%llx", static_cast<unsigned long long>(
                                                         reinterpret_cast<std::uintptr_t>(this)));
    *viewType = BuildResUrl(nullptr, page.c_str());
    // The string is built for the console from the node's address in hexadecimal: a node at 0x1f40
    // gives the page default.htm#1f40, which keeps the groups of two servers apart.
    if (!*viewType) return E_OUTOFMEMORY;
    *options = MMC_VIEW_OPTIONS_NOLISTVIEWS;
    return S_OK;
}

void CServerNode::EnumTasks(LPCOLESTR, std::vector<TaskpadTask>* tasks) {
    if (!tasks) return;
    // The last value of each task comes back to TaskNotify as its command, so it must be one that
    // SheetTitleOf knows.
    tasks->emplace_back(IDS_TASK_GENERAL, IDS_TASK_GENERAL_HELP, u"GENERAL_SETTINGS.GIF",
                        u"GENERAL_SETTINGS.GIF", DWORD(General));
    tasks->emplace_back(IDS_TASK_AV, IDS_TASK_AV_HELP, u"AV_SETTINGS.GIF", u"AV_SETTINGS.GIF",
                        DWORD(AntiVirus));
    // The kind is the one the service reported or, while disconnected, the one remembered from the
    // document, so the anti-spam task can show before any connection.
    if (m_connection.GetProductKind() == kFullProduct)
        tasks->emplace_back(IDS_TASK_AS, IDS_TASK_AS_HELP, u"AS_SETTINGS.GIF", u"AS_SETTINGS.GIF",
                            DWORD(AntiSpam));
    tasks->emplace_back(IDS_TASK_UPDATES, IDS_TASK_UPDATES_HELP, u"updates.gif", u"updates.gif",
                        DWORD(Updates));
}

HRESULT CServerNode::TaskNotify(IConsole* console, VARIANT* arg, VARIANT*) {
    if (!arg) return S_OK;
    const LONG command = arg->lVal;
    const UINT title = SheetTitleOf(command);
    if (title == 0) return S_OK;
    // Left here for CreatePropertyPages, which the console calls while the sheet is being built
    // and which is not told the kind. It must be set before ShowSettingsSheet.
    m_nSheetKind = command;
    ShowSettingsSheet(console, LoadConsoleString(title), true);
    return S_OK;
}

HRESULT CServerNode::GetTaskpadTitle(LPOLESTR* text) {
    if (!text) return E_POINTER;
    *text = TaskString(m_strTitle);
    return *text ? S_OK : E_OUTOFMEMORY;
}

HRESULT CServerNode::GetTaskpadDescription(LPOLESTR* text) {
    if (!text) return E_POINTER;
    *text = TaskString(LoadConsoleString(m_connection.GetProductKind() == kFullProduct
                                             ? IDS_PRODUCT_DISPLAY_NAME
                                             : IDS_AV_PRODUCT_DISPLAY_NAME));
    return *text ? S_OK : E_OUTOFMEMORY;
}

HRESULT CServerNode::GetTaskpadBackground(MMC_TASK_DISPLAY_OBJECT* background) {
    if (!background) return E_POINTER;
    // The module holds no such picture: the console shows none.
    background->eDisplayType = MMC_TASK_DISPLAY_TYPE_BITMAP;
    background->uBitmap.szMouseOverBitmap = BuildResUrl(ResourceModule(), u"image1.bmp");
    background->uBitmap.szMouseOffBitmap = nullptr;
    return S_OK;
}

HRESULT CServerNode::GetListPadInfo(MMC_LISTPAD_INFO* info) {
    if (!info) return E_POINTER;
    info->szTitle = TaskString(u"TVG Server SubNodes");
    info->szButtonText = TaskString(u"");
    info->nCommandID = 101;
    return S_OK;
}

HRESULT CServerNode::OnListPad(LPARAM consoleArg, LPARAM attaching) {
    auto* console = reinterpret_cast<IConsole*>(consoleArg);
    // On detaching there is nothing to undo.
    if (!attaching || !console) return S_OK;
    // The console's errors are not reported here: the list pad shows what it got.
    platform::ComPtr<IImageList> images;
    // The strips are loaded from index 0, so a child's image number is its place in the strip; the
    // colour given last is the one drawn as transparent.
    if (SUCCEEDED(console->QueryResultImageList(images.put())) && images)
        images->ImageListSetStrip(reinterpret_cast<LONG_PTR*>(SmallStrip()),
                                  reinterpret_cast<LONG_PTR*>(LargeStrip()), 0, RGB(0, 128, 128));
    platform::ComPtr<IHeaderCtrl> header;
    if (SUCCEEDED(console->QueryInterface(IID_IHeaderCtrl, header.put_void())) && header) {
        header->InsertColumn(0, u"Node                ", LVCFMT_LEFT, kAutoWidth);
        header->InsertColumn(1, u"Options           ", LVCFMT_LEFT, kAutoWidth);
    }
    platform::ComPtr<IResultData> results;
    if (FAILED(console->QueryInterface(IID_IResultData, results.put_void())) || !results)
        return S_OK;
    // Emptied first, so that attaching again does not list the children twice.
    results->DeleteAllRsltItems();
    for (CConsoleNode* child : m_children) {
        RESULTDATAITEM item{};
        item.mask = RDI_STR | RDI_IMAGE | RDI_PARAM;
        // The row stores no text: the console asks for it when it draws the row and identifies the
        // child by the pointer in lParam. The child must therefore live as long as its row.
        item.str = MMC_CALLBACK;
        item.nImage = child->GetImage();
        item.lParam = reinterpret_cast<LPARAM>(child);
        results->InsertItem(&item);
    }
    return S_OK;
}

HRESULT CServerNode::ShowSettingsSheet(IConsole* console, const std::u16string& title,
                                       bool withApply) {
    platform::ComPtr<IPropertySheetProvider> provider;
    if (!console ||
        FAILED(console->QueryInterface(IID_IPropertySheetProvider, provider.put_void())) ||
        !provider)
        return E_FAIL;
    return GuardConsole(console, IDS_SHOW_SETTINGS_FAILED, [&]() -> HRESULT {
        platform::ComPtr<IDataObject> object;
        ThrowIfFailed(CreateDataObject(CCT_SCOPE, object.put()));
        // The node's address identifies the sheet, which is why sheets of different kinds for one
        // server count as the same.
        const auto cookie = reinterpret_cast<MMC_COOKIE>(this);
        // One sheet per server, whatever its kind: an open one is brought forward.
        if (provider->FindPropertySheet(cookie, nullptr, object.get()) == S_OK)
            return provider->Show(0, 0);
        // Tested after the search, so a sheet that is already open can be brought forward in any
        // state.
        if (m_nState == 0) throw ComError(kNoConnection);
        // Proves that the server still answers before a sheet is built on it.
        ThrowIfFailed(m_connection.GetWatchdog()->NoOp(0));
        // Without withApply the sheet gets MMC_PSO_NOAPPLYNOW as well, which takes away its Apply
        // button.
        ThrowIfFailed(provider->CreatePropertySheet(
            title.c_str(), TRUE, cookie, object.get(),
            MMC_PSO_NO_PROPTITLE | (withApply ? 0 : MMC_PSO_NOAPPLYNOW)));
        // This makes the console ask the component data for pages, and the request ends in
        // CreatePropertyPages below. The sheet exists but is not visible until Show.
        ThrowIfFailed(
            provider->AddPrimaryPages(static_cast<IComponentData*>(m_pOwner), TRUE, nullptr, TRUE));
        ThrowIfFailed(provider->Show(0, 0));
        return S_OK;
    });
}

HRESULT CServerNode::CreatePropertyPages(IPropertySheetCallback* callback, LONG_PTR handle) {
    // Read before the reset, as the member no longer holds the requested kind afterwards.
    const LONG kind = m_nSheetKind;
    // A one-shot choice: whatever happens, the next sheet is the default one again.
    m_nSheetKind = AntiVirus;
    if (!callback) return E_POINTER;
    AddServerSheetPages(kind, m_connection, callback, handle);
    return S_OK;
}

ServerEntry CServerNode::Entry() const {
    const char16_t* name = m_connection.GetServerName();
    // Connect at the next start if the server is connected now or the user answered Yes after a
    // failure. A server that is disconnected and was not to be retried is saved with false.
    return ServerEntry{name ? name : u"", m_nState == 1 || m_bRetryOnStart,
                       m_connection.GetProductKind()};
}

bool CServerNode::Load(IStream* stream, DWORD version, bool withFilters) {
    ServerEntry entry;
    // A failed read leaves the name and kind of the node as they were.
    if (!ReadServerEntry(stream, version, &entry)) return false;
    // Before connecting: the backup node makes its filter nodes from the list.
    if (withFilters && !backupfilters::LoadFilterList(&m_filters, stream, version)) return false;
    m_connection.SetServerName(entry.name.c_str());
    m_connection.SetStoredKind(entry.productKind);
    // The outcome is not passed on: a server that does not answer is still loaded, and the rest of
    // the document can be read.
    if (entry.connectAtStart) Connect(nullptr);
    return true;
}

bool CServerNode::Save(IStream* stream) {
    // The entry comes first and the filter list second, the order in which Load reads them. If the
    // entry cannot be written, the list is not tried.
    return WriteServerEntry(stream, Entry()) && backupfilters::SaveFilterList(m_filters, stream);
}

// Finds out by a trial read whether a filter list follows each server entry, which is what Load
// has to be told in withFilters. The stream must be seekable. Nothing read here is kept, and the
// position is put back afterwards.
bool CServerNode::EntriesCarryFilterLists(IStream* stream, DWORD version, DWORD count) {
    // Another version or an empty document is answered without moving the stream.
    if (!stream || version != kDocumentVersion || count == 0) return false;
    ULARGE_INTEGER start{}, end{};
    if (FAILED(stream->Seek(LARGE_INTEGER{}, STREAM_SEEK_CUR, &start)) ||
        FAILED(stream->Seek(LARGE_INTEGER{}, STREAM_SEEK_END, &end)))
        return false;
    LARGE_INTEGER back{};
    back.QuadPart = LONGLONG(start.QuadPart);
    if (FAILED(stream->Seek(back, STREAM_SEEK_SET, nullptr))) return false;
    // A document whose writing stopped at a failed entry holds fewer entries than it
    // counts: what it holds must still end with the stream.
    bool fits = false;
    // Reads pairs of entry and list until one ends exactly at the end of the stream. With a count
    // of 3 and two whole pairs stored, the second pair ends there and the answer is true. If a
    // read fails, or bytes remain after the third pair, it is false.
    for (DWORD i = 0; i < count; ++i) {
        ServerEntry entry;
        backupfilters::VaultFilterList filters;
        if (!ReadServerEntry(stream, version, &entry) ||
            !backupfilters::LoadFilterList(&filters, stream, version))
            break;
        ULARGE_INTEGER at{};
        if (FAILED(stream->Seek(LARGE_INTEGER{}, STREAM_SEEK_CUR, &at))) break;
        if (at.QuadPart == end.QuadPart) {
            fits = true;
            break;
        }
    }
    // Done for either answer, so that the real reading starts at the first entry again.
    stream->Seek(back, STREAM_SEEK_SET, nullptr);
    return fits;
}

}  // namespace console

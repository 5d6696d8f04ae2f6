// The root and server nodes of rootnode.h.
#include "rootnode.h"

#include "about.h"
#include "addserver.h"
#include "componentdata.h"
#include "consoleres.h"
#include "errortext.h"
#include "platform/format.h"

namespace console {

namespace {

HRESULT AddItem(IContextMenuCallback* callback, UINT nameId, UINT statusId, LONG command,
                LONG special) {
    std::u16string name = nameId ? LoadConsoleString(nameId) : std::u16string();
    std::u16string status = statusId ? LoadConsoleString(statusId) : std::u16string();
    CONTEXTMENUITEM item{};
    item.strName = nameId ? name.data() : nullptr;
    item.strStatusBarText = statusId ? status.data() : nullptr;
    item.lCommandID = command;
    item.lInsertionPointID = CCM_INSERTIONPOINTID_PRIMARY_TOP;
    item.fSpecialFlags = special;
    return callback->AddItem(&item);
}

// The console's main window, or none.
HWND MainWindow(IConsole* console) {
    HWND main = nullptr;
    if (console) console->GetMainWindow(&main);
    return main;
}

}  // namespace

std::u16string CRootNode::GetDisplayName(int) {
    return LoadConsoleString(IDS_PRODUCT_NAME);
}

void CRootNode::GetHelpTopic(BSTR* topic) {
    if (topic) *topic = SysAllocString(u"GuideZtr.chm::guide22.html");
}

HRESULT CRootNode::AddMenuItems(IContextMenuCallback* callback, LONG* allowed) {
    if (!callback || !allowed || !(*allowed & CCM_INSERTIONALLOWED_NEW)) return S_OK;
    AddItem(callback, IDS_ADD_SERVER, IDS_ADD_SERVER_STATUS, kAddServerCommand,
            CCM_SPECIAL_DEFAULT_ITEM);
    AddItem(callback, 0, 0, 0, CCM_SPECIAL_SEPARATOR);
    return AddItem(callback, IDS_ABOUT, IDS_ABOUT_STATUS, kAboutCommand, 0);
}

HRESULT CRootNode::Command(LONG commandId, void*, bool, IConsole* console, IDataObject*) {
    if (commandId == kAddServerCommand) return AddServer(console);
    if (commandId != kAboutCommand) return S_FALSE;
    CAboutDlg dialog;
    dialog.DoModal(MainWindow(console));
    return S_OK;
}

HRESULT CRootNode::AddServer(IConsole* console) {
    CAddServerDlg dialog;
    if (dialog.DoModal(MainWindow(console)) != IDOK) return S_OK;
    auto* server = new CServerNode(m_pOwner, this);
    server->SetServerName(dialog.m_strServerName);
    if (dialog.m_bConnectNow) server->Connect(console);
    InsertScopeItem(server);
    if (m_pOwner) m_pOwner->SetDirty(true);
    return S_OK;
}

CServerNode::CServerNode(TVGComponentData* owner, CConsoleNode* root)
    : CConsoleNode(owner, root), m_strTitle(LoadConsoleString(IDS_SERVER_TITLE)) {
    m_connection.SetServerName(nullptr);
    m_connection.SetStoredKind(2);
}

CServerNode::~CServerNode() {
    if (m_nState == 1) {
        m_nState = 0;
        m_connection.Disconnect();
    }
}

std::u16string CServerNode::GetDisplayName(int) {
    return m_connection.GetDisplayName();
}

void CServerNode::GetHelpTopic(BSTR* topic) {
    if (topic) *topic = SysAllocString(u"GuideZtr.chm::guide20.html");
}

void CServerNode::SetServerName(const std::u16string& name) {
    m_connection.SetServerName(name.c_str());
}

bool CServerNode::ExpandScope(IConsoleNameSpace* nameSpace) {
    if (!m_bExpanded && m_nState == 0) Connect(nullptr);
    return CConsoleNode::ExpandScope(nameSpace);
}

void CServerNode::SetScopeImages() {
    if (!m_hScopeItem || !m_pOwner) return;
    platform::ComPtr<IConsoleNameSpace2> nameSpace(m_pOwner->GetNameSpace(), false);
    if (!nameSpace) return;
    SCOPEDATAITEM item{};
    item.mask = SDI_IMAGE | SDI_OPENIMAGE | SDI_CHILDREN;
    item.ID = m_hScopeItem;
    item.nImage = GetImage();
    item.nOpenImage = GetOpenImage();
    item.cChildren = int(m_children.size());
    nameSpace->SetItem(&item);
}

bool CServerNode::Connect(IConsole* console) {
    m_connection.SetOwner(m_pOwner);
    if (FAILED(m_connection.Connect(&m_bRetryOnStart))) {
        // Saved without connecting at the next start.
        if (!m_bRetryOnStart && m_pOwner) m_pOwner->SetDirty(true);
        return false;
    }
    m_nState = 1;
    SetScopeImages();
    if (console && m_hScopeItem) console->SelectScopeItem(m_hScopeItem);
    return true;
}

bool CServerNode::Disconnect(IConsole* console) {
    m_nState = 0;
    if (FAILED(m_connection.Disconnect())) return false;
    if (m_hScopeItem && m_pOwner && !m_children.empty()) {
        platform::ComPtr<IConsoleNameSpace2> nameSpace(m_pOwner->GetNameSpace(), false);
        if (nameSpace) nameSpace->DeleteItem(m_hScopeItem, FALSE);
    }
    ReleaseChildren();
    SetScopeImages();
    if (console && m_hScopeItem) console->SelectScopeItem(m_hScopeItem);
    return true;
}

bool CServerNode::Remove(IConsole* console) {
    // Taking a server out of the tree loses its settings in the console document:
    // the user is asked first.
    const std::u16string format = LoadConsoleString(IDS_DELETE_ITEM);
    const std::u16string name = GetDisplayName(0);
    std::u16string question(format.size() + name.size() + 1, u'\0');
    const int written = swprintf(question.data(), question.size(), format.c_str(), name.c_str());
    question.resize(written > 0 ? std::size_t(written) : 0);
    if (MessageBoxW(MainWindow(console), question.c_str(), MessageCaption(),
                    MB_OKCANCEL | MB_ICONQUESTION) != IDOK)
        return false;
    return m_pOwner && SUCCEEDED(m_pOwner->RemoveServerNode(this));
}

HRESULT CServerNode::AddMenuItems(IContextMenuCallback* callback, LONG* allowed) {
    if (!callback || !allowed || !(*allowed & CCM_INSERTIONALLOWED_NEW)) return S_OK;
    HRESULT hr = m_nState == 0 ? AddItem(callback, IDS_CONNECT_SERVER, IDS_CONNECT_SERVER_STATUS,
                                         kConnectCommand, 0)
                               : AddItem(callback, IDS_DISCONNECT_SERVER,
                                         IDS_DISCONNECT_SERVER_STATUS, kDisconnectCommand, 0);
    if (FAILED(hr)) return hr;
    return AddItem(callback, IDS_REMOVE_SERVER, IDS_REMOVE_SERVER_STATUS, kRemoveCommand, 0);
}

HRESULT CServerNode::Command(LONG commandId, void*, bool, IConsole* console, IDataObject*) {
    bool refresh = false;
    switch (commandId) {
        case kConnectCommand:
            Connect(console);
            if (m_pOwner) m_pOwner->SetDirty(true);
            refresh = true;
            break;
        case kDisconnectCommand:
            refresh = Disconnect(console);
            if (refresh && m_pOwner) m_pOwner->SetDirty(true);
            break;
        case kRemoveCommand:
            // The node may be gone afterwards: nothing of it is touched again.
            Remove(console);
            return S_OK;
        default:
            return S_FALSE;
    }
    if (refresh && console) {
        platform::ComPtr<IDataObject> object;
        if (SUCCEEDED(CreateDataObject(CCT_SCOPE, object.put())))
            console->UpdateAllViews(object.get(), 0, 1000);
    }
    return S_OK;
}

ServerEntry CServerNode::Entry() const {
    const char16_t* name = m_connection.GetServerName();
    return ServerEntry{name ? name : u"", m_nState == 1 || m_bRetryOnStart,
                       m_connection.GetProductKind()};
}

bool CServerNode::Load(IStream* stream, DWORD version) {
    ServerEntry entry;
    if (!ReadServerEntry(stream, version, &entry)) return false;
    m_connection.SetServerName(entry.name.c_str());
    m_connection.SetStoredKind(entry.productKind);
    if (entry.connectAtStart) Connect(nullptr);
    return true;
}

bool CServerNode::Save(IStream* stream) {
    return WriteServerEntry(stream, Entry());
}

}  // namespace console

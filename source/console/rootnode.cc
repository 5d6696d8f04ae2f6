// The root node of rootnode.h.
#include "rootnode.h"

#include "about.h"
#include "addserver.h"
#include "component.h"
#include "componentdata.h"
#include "consoleres.h"
#include "errortext.h"
#include "serverres.h"

namespace console {

// Gives the tree's root its name, help topic, menu and toolbar, and adds servers on request. The
// menu command and the toolbar button both end in AddServer, which asks for a name, builds the
// node, connects it if wanted, puts it in the tree and marks the document as changed.
std::u16string CRootNode::GetDisplayName(int) {
    return LoadConsoleString(IDS_PRODUCT_NAME);
}

void CRootNode::GetHelpTopic(BSTR* topic) {
    if (topic) *topic = SysAllocString(u"GuideZtr.chm::guide22.html");
}

HRESULT CRootNode::AddMenuItems(IContextMenuCallback* callback, LONG* allowed) {
    if (!callback || !allowed || !(*allowed & CCM_INSERTIONALLOWED_NEW)) return S_OK;
    AddConsoleMenuItem(callback, IDS_ADD_SERVER, IDS_ADD_SERVER_STATUS, kAddServerCommand,
                       CCM_SPECIAL_DEFAULT_ITEM);
    AddConsoleMenuItem(callback, 0, 0, 0, CCM_SPECIAL_SEPARATOR);
    return AddConsoleMenuItem(callback, IDS_ABOUT, IDS_ABOUT_STATUS, kAboutCommand, 0);
}

HRESULT CRootNode::Command(LONG commandId, void*, bool, IConsole* console, IDataObject*) {
    if (commandId == kAddServerCommand) return AddServer(console);
    // S_FALSE tells the caller that the command is not one of this node's.
    if (commandId != kAboutCommand) return S_FALSE;
    CAboutDlg dialog;
    dialog.DoModal(ConsoleMainWindow(console));
    return S_OK;
}

UINT CRootNode::GetToolbarId() {
    return IDR_ROOT_TOOLBAR;
}

HRESULT CRootNode::OnToolbarClick(CTVGComponent* component, IControlbar* toolbars, LONG commandId) {
    if (commandId != LONG(ID_ADD_SERVER_BUTTON))
        return CConsoleNode::OnToolbarClick(component, toolbars, commandId);
    platform::ComPtr<IConsole2> console(component ? component->GetConsole() : nullptr, false);
    return AddServer(console.get());
}

HRESULT CRootNode::AddServer(IConsole* console) {
    CAddServerDlg dialog;
    // Cancel counts as success and changes nothing.
    if (dialog.DoModal(ConsoleMainWindow(console)) != IDOK) return S_OK;
    auto* server = new CServerNode(m_pOwner, this);
    server->SetServerName(dialog.m_strServerName);
    // The result is ignored on purpose of the flow: a server that cannot be reached is still
    // added, and can be connected later from its own menu.
    if (dialog.m_bConnectNow) server->Connect(console);
    InsertScopeItem(server);
    if (m_pOwner) m_pOwner->SetDirty(true);
    return S_OK;
}

}  // namespace console

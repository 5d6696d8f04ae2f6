// The root and server nodes of rootnode.h.
#include "rootnode.h"

#include "about.h"
#include "componentdata.h"
#include "consoleres.h"
#include "errortext.h"

namespace console {

std::u16string CRootNode::GetDisplayName(int) {
    return LoadConsoleString(IDS_PRODUCT_NAME);
}

void CRootNode::GetHelpTopic(BSTR* topic) {
    if (topic) *topic = SysAllocString(u"GuideZtr.chm::guide22.html");
}

HRESULT CRootNode::AddMenuItems(IContextMenuCallback* callback, LONG* allowed) {
    if (!callback || !allowed || !(*allowed & CCM_INSERTIONALLOWED_NEW)) return S_OK;
    std::u16string name = LoadConsoleString(IDS_ABOUT);
    std::u16string status = LoadConsoleString(IDS_ABOUT_STATUS);
    CONTEXTMENUITEM item{};
    item.strName = name.data();
    item.strStatusBarText = status.data();
    item.lCommandID = kAboutCommand;
    item.lInsertionPointID = CCM_INSERTIONPOINTID_PRIMARY_TOP;
    return callback->AddItem(&item);
}

HRESULT CRootNode::Command(LONG commandId, void*, bool, IConsole* console, IDataObject*) {
    if (commandId != kAboutCommand) return S_FALSE;
    HWND main = nullptr;
    if (console) console->GetMainWindow(&main);
    CAboutDlg dialog;
    dialog.DoModal(main);
    return S_OK;
}

std::u16string CServerNode::GetDisplayName(int) {
    return m_entry.name.empty() ? u"localhost" : m_entry.name;
}

bool CServerNode::Load(IStream* stream, DWORD version) {
    ServerEntry entry;
    if (!ReadServerEntry(stream, version, &entry)) return false;
    if (entry.name.empty()) entry.name = u"localhost";
    m_entry = std::move(entry);
    return true;
}

bool CServerNode::Save(IStream* stream) {
    return WriteServerEntry(stream, m_entry);
}

}  // namespace console

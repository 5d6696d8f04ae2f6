// The scope tree's static root: it carries the product's name, lists the managed
// servers (servernode.h) and offers the Add-server and About commands, by its menu
// and by its toolbar.
//
// Thread-safety: the console's user-interface thread only.
#pragma once

#include <string>

#include "consolenode.h"
#include "servernode.h"

namespace console {

inline constexpr GUID kRootNodeType = platform::MakeGuid("C094012C-6BE7-11D3-9156-00C04F65B3F9");
inline constexpr LONG kAboutCommand = 0;

inline constexpr LONG kAddServerCommand = 1;

class CRootNode : public CConsoleNode {
public:
    explicit CRootNode(TVGComponentData* owner) : CConsoleNode(owner, nullptr) {}
    std::u16string GetDisplayName(int column) override;
    GUID GetNodeType() override { return kRootNodeType; }
    int GetImage() override { return 1; }
    int GetOpenImage() override { return 1; }
    void GetHelpTopic(BSTR* topic) override;
    HRESULT AddMenuItems(IContextMenuCallback* callback, LONG* allowed) override;
    HRESULT Command(LONG commandId, void* caller, bool scopeSide, IConsole* console,
                    IDataObject* object) override;
    UINT GetToolbarId() override;
    HRESULT OnToolbarClick(CTVGComponent* component, IControlbar* toolbars,
                           LONG commandId) override;
    // Adds a server node read from the console document.
    void AddServer(CConsoleNode* server) { InsertScopeItem(server); }
    // Asks for a server with the Add-server dialog and adds it; S_OK.
    HRESULT AddServer(IConsole* console);
};

}  // namespace console

// The scope tree's static root and the nodes of the managed servers as far as the
// console core keeps them: the root carries the product's name and the About
// command; a server node is its entry of the console document (name, connect at
// start, product kind). Connecting, the server's sub-nodes, its taskpad and the
// Add-server dialog belong to the server views built on these.
//
// Thread-safety: the console's user-interface thread only.
#pragma once

#include <string>

#include "consolenode.h"
#include "document.h"

namespace console {

inline constexpr GUID kRootNodeType = platform::MakeGuid("C094012C-6BE7-11D3-9156-00C04F65B3F9");
inline constexpr GUID kServerNodeType = platform::MakeGuid("126E27FF-08F2-4105-92DE-EDC0BFDB5337");
inline constexpr LONG kAboutCommand = 0;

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
    // Adds a server node read from the console document.
    void AddServer(CConsoleNode* server) { InsertScopeItem(server); }
};

class CServerNode : public CConsoleNode {
public:
    CServerNode(TVGComponentData* owner, CConsoleNode* root) : CConsoleNode(owner, root) {}
    std::u16string GetDisplayName(int column) override;
    GUID GetNodeType() override { return kServerNodeType; }
    // Disconnected: the server views connect and show the connected image.
    int GetImage() override { return 3; }
    int GetOpenImage() override { return 3; }
    // Reads one entry of the document (version 4 only); false when it cannot.
    bool Load(IStream* stream, DWORD version);
    bool Save(IStream* stream);
    const ServerEntry& Entry() const { return m_entry; }
    void SetEntry(ServerEntry entry) { m_entry = std::move(entry); }

private:
    ServerEntry m_entry{u"localhost", false, 2};
};

}  // namespace console

// The scope tree's static root and the nodes of the managed servers as far as the
// console keeps them: the root carries the product's name, the Add-server and About
// commands; a server node owns its connection to the server, connects when asked or
// expanded, and is its entry of the console document (name, connect at start,
// product kind). The server's sub-nodes, its taskpad and its sheets belong to the
// server views built on these.
//
// Thread-safety: the console's user-interface thread only.
#pragma once

#include <string>

#include "consolenode.h"
#include "document.h"
#include "serverconn.h"

namespace console {

inline constexpr GUID kRootNodeType = platform::MakeGuid("C094012C-6BE7-11D3-9156-00C04F65B3F9");
inline constexpr GUID kServerNodeType = platform::MakeGuid("126E27FF-08F2-4105-92DE-EDC0BFDB5337");
inline constexpr LONG kAboutCommand = 0;

inline constexpr LONG kAddServerCommand = 1;
inline constexpr LONG kConnectCommand = 1;
inline constexpr LONG kDisconnectCommand = 2;
inline constexpr LONG kRemoveCommand = 3;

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
    // Asks for a server with the Add-server dialog and adds it; S_OK.
    HRESULT AddServer(IConsole* console);
};

class CServerNode : public CConsoleNode {
public:
    CServerNode(TVGComponentData* owner, CConsoleNode* root);
    ~CServerNode() override;
    std::u16string GetDisplayName(int column) override;
    GUID GetNodeType() override { return kServerNodeType; }
    int GetImage() override { return m_nState == 1 ? 2 : 3; }
    int GetOpenImage() override { return GetImage(); }
    void GetHelpTopic(BSTR* topic) override;
    // Expanding a disconnected server connects it first.
    bool ExpandScope(IConsoleNameSpace* nameSpace) override;
    HRESULT AddMenuItems(IContextMenuCallback* callback, LONG* allowed) override;
    HRESULT Command(LONG commandId, void* caller, bool scopeSide, IConsole* console,
                    IDataObject* object) override;

    // Connects; with no console the selection does not change. false on failure,
    // after the connection asked whether to try at the next start.
    bool Connect(IConsole* console);
    bool Disconnect(IConsole* console);
    // Asks the user, then takes the node out of the tree and deletes it; true when it
    // was removed (the node is gone then).
    bool Remove(IConsole* console);

    // Reads one entry of the document (version 4 only); false when it cannot.
    bool Load(IStream* stream, DWORD version);
    bool Save(IStream* stream);
    ServerEntry Entry() const;
    void SetServerName(const std::u16string& name);
    CServerConnection& Connection() { return m_connection; }
    bool IsConnected() const { return m_nState == 1; }
    bool RetryOnStart() const { return m_bRetryOnStart; }

private:
    void SetScopeImages();
    int m_nState = 0;
    CServerConnection m_connection;
    bool m_bRetryOnStart = false;
    std::u16string m_strTitle;
};

}  // namespace console

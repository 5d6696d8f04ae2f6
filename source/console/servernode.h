// CServerNode: the scope node of one managed server. It owns the console's connection
// to the server and is the place everything about that server is reached from: its
// result pane is a taskpad with one task per settings area, each task opens that
// area's property sheet (one sheet per server at a time), and once connected it
// carries the server's four child nodes. Its menu and toolbar connect, disconnect and
// remove it; it is its own entry of the console document.
//
// Thread-safety: the console's user-interface thread, except CreatePropertyPages,
// which the console calls on the new sheet's thread while the node waits in
// ShowSettingsSheet.
#pragma once

#include <string>
#include <vector>

#include "backupfilters/vaultfilter.h"
#include "consolenode.h"
#include "document.h"
#include "serverconn.h"

namespace console {

inline constexpr GUID kServerNodeType = platform::MakeGuid("126E27FF-08F2-4105-92DE-EDC0BFDB5337");
inline constexpr GUID kBackupNodeType = platform::MakeGuid("FE0C32EA-5099-42D6-AFB0-B652011E2E18");
inline constexpr GUID kOutbreakNodeType =
    platform::MakeGuid("CC2097A1-C9C2-425B-BBF9-E069380B6413");

inline constexpr LONG kConnectCommand = 1;
inline constexpr LONG kDisconnectCommand = 2;
inline constexpr LONG kRemoveCommand = 3;

// Which settings sheet the next CreatePropertyPages builds; also the taskpad's
// command ids.
enum SheetKind : LONG { General = 0, AntiVirus = 1, AntiSpam = 2, Updates = 7 };

// The product kind of a server with the anti-spam component.
inline constexpr DWORD kFullProduct = 2;

// The console's main window, or none.
HWND ConsoleMainWindow(IConsole* console);
// One item of a node's context menu at the top insertion point.
HRESULT AddConsoleMenuItem(IContextMenuCallback* callback, UINT nameId, UINT statusId, LONG command,
                           LONG special);

// Makes one of a server's children that live in a library above this one (the
// template, backup-store and outbreak nodes). The snap-in's module names the
// makers when it loads; without them (the node's own tests) those children are shown
// by name and image.
using ServerChildMaker = CConsoleNode* (*)(TVGComponentData* owner, CConsoleNode* server,
                                           CServerConnection* connection);
struct ServerChildMakers {
    ServerChildMaker notifyTemplates = nullptr;
    ServerChildMaker reportTemplates = nullptr;
    ServerChildMaker backup = nullptr;
    ServerChildMaker outbreak = nullptr;
};
void SetServerChildMakers(ServerChildMakers makers);

// A child node of a server shown by its name and image only, until its own view is
// built (the backup store and the outbreak counters).
class CServerChildNode : public CConsoleNode {
public:
    CServerChildNode(TVGComponentData* owner, CConsoleNode* parent, UINT nameId, int image,
                     const GUID& type);
    std::u16string GetDisplayName(int) override { return m_strName; }
    GUID GetNodeType() override { return m_type; }
    int GetImage() override { return m_nImage; }
    int GetOpenImage() override { return m_nImage; }

private:
    std::u16string m_strName;
    int m_nImage;
    GUID m_type;
};

class CServerNode : public CConsoleNode {
public:
    CServerNode(TVGComponentData* owner, CConsoleNode* root);
    ~CServerNode() override;
    std::u16string GetDisplayName(int column) override;
    GUID GetNodeType() override { return kServerNodeType; }
    int GetImage() override { return m_nState == 1 ? 2 : 3; }
    int GetOpenImage() override { return GetImage(); }
    HRESULT GetResultViewType(LPOLESTR* viewType, LONG* options) override;
    void GetHelpTopic(BSTR* topic) override;
    // Expanding a disconnected server connects it first.
    bool ExpandScope(IConsoleNameSpace* nameSpace) override;
    HRESULT OnListPad(LPARAM console, LPARAM attaching) override;
    HRESULT TaskNotify(IConsole* console, VARIANT* arg, VARIANT* param) override;
    void EnumTasks(LPCOLESTR group, std::vector<TaskpadTask>* tasks) override;
    HRESULT GetTaskpadTitle(LPOLESTR* text) override;
    HRESULT GetTaskpadDescription(LPOLESTR* text) override;
    HRESULT GetTaskpadBackground(MMC_TASK_DISPLAY_OBJECT* background) override;
    HRESULT GetListPadInfo(MMC_LISTPAD_INFO* info) override;
    HRESULT CreatePropertyPages(IPropertySheetCallback* callback, LONG_PTR handle) override;
    HRESULT QueryPagesFor() override { return S_OK; }
    HRESULT AddMenuItems(IContextMenuCallback* callback, LONG* allowed) override;
    HRESULT Command(LONG commandId, void* caller, bool scopeSide, IConsole* console,
                    IDataObject* object) override;
    HRESULT OnToolbarClick(CTVGComponent* component, IControlbar* toolbars,
                           LONG commandId) override;
    void UpdateToolbar(CTVGComponent* component) override;
    UINT GetToolbarId() override;

    // Opens the sheet of the current sheet kind, or raises the one already open for
    // this server; a failure is shown (40229 and the error) and returned.
    virtual HRESULT ShowSettingsSheet(IConsole* console, const std::u16string& title,
                                      bool withApply);

    // Connects and creates the child nodes; with no console the selection does not
    // change. false on failure, after the connection asked whether to try at the
    // next start.
    bool Connect(IConsole* console);
    bool Disconnect(IConsole* console);
    // Asks the user, then takes the node out of the tree and deletes it; true when it
    // was removed (the node is gone then).
    bool Remove(IConsole* console);

    // Reads one entry of the document (version 4 only), with the filter list that
    // follows it in a document that carries them; false when it cannot.
    bool Load(IStream* stream, DWORD version, bool withFilters = true);
    // The entry, then the filter list.
    bool Save(IStream* stream);
    // Whether the `count` entries that start at the stream's position carry their
    // filter lists: a document of this console does, one written before the backup
    // views were kept does not. The entries carry them when, read so, they end where
    // the stream ends. The position is left as it was.
    static bool EntriesCarryFilterLists(IStream* stream, DWORD version, DWORD count);
    ServerEntry Entry() const;
    void SetServerName(const std::u16string& name);
    CServerConnection& Connection() { return m_connection; }
    // The saved views of the server's backup storage, kept with the entry.
    backupfilters::VaultFilterList& Filters() { return m_filters; }
    bool IsConnected() const { return m_nState == 1; }
    bool RetryOnStart() const { return m_bRetryOnStart; }
    LONG SheetKindOfNextSheet() const { return m_nSheetKind; }

private:
    // The four children of a connected server, in their order: notification
    // templates, backup store, report templates, outbreak counters.
    void CreateChildNodes();
    void SetScopeImages();
    void MarkDirty();
    int m_nState = 0;
    CServerConnection m_connection;
    bool m_bRetryOnStart = false;
    std::u16string m_strTitle;
    LONG m_nSheetKind = AntiVirus;
    std::u16string m_strDisplayName;
    backupfilters::VaultFilterList m_filters;
};

}  // namespace console

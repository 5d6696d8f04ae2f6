// The outbreak counters node "Счетчики вирусных эпидемий" under a connected server
// and its rows, one per trigger of the server's "Outbreak" section: the list with
// name, counted event and status, a new trigger from the menu or the toolbar, the
// trigger's sheet, rename and delete in place. Rename and delete write to the server
// at once (a delete also has the service count without the trigger at once); a sheet
// writes on OK or Apply, the service re-reads its triggers, and the sheet then tells
// its owner, which updates every view.
//
// Thread-safety: the console's user-interface thread only.
#pragma once

#include <string>

#include "console/consolenode.h"
#include "console/objregistry.h"
#include "console/serverconn.h"
#include "console/servernode.h"
#include "triggers.h"

namespace console::outbreak {

// The node's type is the server node's header's kOutbreakNodeType.
inline constexpr GUID kTriggerItemType = platform::MakeGuid("87C1A462-88DE-4FE9-9946-864BC80416B6");
inline constexpr LONG kNewTriggerCommand = 1;

// What a trigger's sheet reports back to: the node for a new trigger, the row for an
// existing one. The sheet's session registers with the owner's registry, so a sheet
// still open on a row that a refresh replaced can no longer call it.
class CTriggerOwner {
public:
    CTriggerOwner() = default;
    CTriggerOwner(const CTriggerOwner&) = delete;
    CTriggerOwner& operator=(const CTriggerOwner&) = delete;
    // The trigger of a sheet this owner opened was stored; every view shows it.
    virtual HRESULT OnTriggerChanged(IConsole2* console, const OutbreakTriggerT& saved,
                                     BOOL fromComponentData) = 0;
    CObjectRegistry& OwnerRegistry() { return m_registry; }

protected:
    virtual ~CTriggerOwner() = default;
    void ReleaseSessions() { m_registry.ReleaseAll(); }

private:
    CObjectRegistry m_registry;
};

class COutbreakTriggerItem;

class COutbreakNode : public CConsoleNode, public CTriggerOwner {
public:
    // The server node creates it as one of its children when it connects.
    COutbreakNode(TVGComponentData* owner, CConsoleNode* parent, CServerConnection* connection);
    ~COutbreakNode() override;

    std::u16string GetDisplayName(int) override { return m_strName; }
    GUID GetNodeType() override { return kOutbreakNodeType; }
    int GetImage() override;
    int GetOpenImage() override { return GetImage(); }
    // Reads the rows from the server the first time and on a refresh.
    HRESULT SortResultItems(CTVGComponent* component, bool refresh, const SortData* sort,
                            IVirtualResultList** provider) override;
    void GetResultColumns(int* count, const ResultColumn** columns) override;
    HRESULT OnSelect(CTVGComponent* component, bool scopeItem, bool selecting) override;
    HRESULT CreatePropertyPages(IPropertySheetCallback* callback, LONG_PTR handle) override;
    HRESULT QueryPagesFor() override { return S_OK; }
    HRESULT AddMenuItems(IContextMenuCallback* callback, LONG* allowed) override;
    HRESULT Command(LONG commandId, void* caller, bool scopeSide, IConsole* console,
                    IDataObject* object) override;
    HRESULT OnToolbarClick(CTVGComponent* component, IControlbar* toolbars,
                           LONG commandId) override;
    void UpdateToolbar(CTVGComponent* component) override;
    UINT GetToolbarId() override;
    void GetHelpTopic(BSTR* topic) override;

    HRESULT OnTriggerChanged(IConsole2* console, const OutbreakTriggerT& saved,
                             BOOL fromComponentData) override;

    // Reads the rows from the server (as a refresh does); failures throw.
    void Populate();
    bool IsLoaded() const { return m_bLoaded; }
    CServerConnection* Connection() const { return m_pConnection; }
    // Opens the sheet of a new trigger; failures throw.
    void CreateTrigger(void* caller, bool scopeSide, IConsole* console);
    // The name a new trigger gets: the base name, made unique among the rows.
    std::u16string NewTriggerName() const;

private:
    std::u16string m_strName;
    CServerConnection* m_pConnection;
    bool m_bLoaded = false;
};

class COutbreakTriggerItem : public CConsoleNode, public CTriggerOwner {
public:
    COutbreakTriggerItem(TVGComponentData* owner, CConsoleNode* parent,
                         CServerConnection* connection, const OutbreakTriggerT& trigger);
    ~COutbreakTriggerItem() override;

    std::u16string GetDisplayName(int column) override;
    GUID GetNodeType() override { return kTriggerItemType; }
    int GetImage() override;
    int GetOpenImage() override { return GetImage(); }
    HRESULT OnRename(CTVGComponent* component, LPOLESTR newName) override;
    HRESULT OnSelect(CTVGComponent* component, bool scopeItem, bool selecting) override;
    // Redraws the row in the view whose console is given (hint 1002).
    HRESULT OnViewChange(LPARAM console) override;
    HRESULT Refresh(CTVGComponent* component) override;
    HRESULT OnDelete(IConsole* console) override;
    HRESULT CreatePropertyPages(IPropertySheetCallback* callback, LONG_PTR handle) override;
    HRESULT QueryPagesFor() override { return S_OK; }
    void UpdateToolbar(CTVGComponent* component) override;
    UINT GetToolbarId() override;
    void GetHelpTopic(BSTR* topic) override;

    HRESULT OnTriggerChanged(IConsole2* console, const OutbreakTriggerT& saved,
                             BOOL fromComponentData) override;

    const TriggerRecord& Record() const { return m_record; }
    // Rename against the server; failures throw (the console's handler shows them).
    void Rename(std::u16string_view name);
    // Removes the trigger from the section and commits; failures throw and the
    // trigger stays.
    void Delete();

private:
    TriggerRecord m_record;
    CServerConnection* m_pConnection;
    std::u16string m_strType;
};

// The service re-reads its triggers (the outbreak preventer's reload); failures throw.
void ReloadTriggers(CServerConnection& connection);

}  // namespace console::outbreak

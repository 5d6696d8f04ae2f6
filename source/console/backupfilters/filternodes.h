// The scope side of a server's backup storage view: the root "Резервное хранилище",
// which offers "Новый фильтр..." in its menu and on its toolbar, and one child node
// per saved filter of the server's filter list, whose result pane shows only the
// records its filter selects. A filter node's sheet edits its filter; deleting the
// node deletes the filter. Both derive from the backup view's node, which opens the
// record list for their conditions.
//
// Thread-safety: the console's user-interface thread; the sheets' sessions reach the
// nodes only through OnFilterApplied, delivered on that thread.
#pragma once

#include "console/backup/backupnode.h"
#include "filtersheet.h"
#include "vaultfilter.h"

namespace console::backupfilters {

class CFilterRootNode : public backup::CBackupNode, public IFilterSheetOwner {
public:
    // The filters are the server node's; none without a list.
    CFilterRootNode(TVGComponentData* owner, CConsoleNode* server, CServerConnection* connection,
                    VaultFilterList* filters);
    ~CFilterRootNode() override;

    HRESULT OnSelect(CTVGComponent* component, bool scopeItem, bool selecting) override;
    HRESULT CreatePropertyPages(IPropertySheetCallback* callback, LONG_PTR handle) override;
    HRESULT AddMenuItems(IContextMenuCallback* callback, LONG* allowed) override;
    HRESULT Command(LONG commandId, void* caller, bool scopeSide, IConsole* console,
                    IDataObject* object) override;
    HRESULT OnToolbarClick(CTVGComponent* component, IControlbar* toolbars,
                           LONG commandId) override;
    void UpdateToolbar(CTVGComponent* component) override;
    UINT GetToolbarId() override;
    HRESULT OnFilterApplied(IConsole2* console, const VaultFilter& filter, BOOL scopeSide) override;

    // Opens the sheet of a new filter; a failure is shown (40085 and the error) and
    // returned.
    HRESULT OpenNewFilterSheet(IConsole* console, void* caller, bool scopeSide);
    VaultFilterList* Filters() const { return m_pFilters; }

private:
    VaultFilterList* m_pFilters;
};

class CFilterNode : public backup::CBackupNode, public IFilterSheetOwner {
public:
    CFilterNode(TVGComponentData* owner, CFilterRootNode* root, CServerConnection* connection,
                VaultFilterList* filters, DWORD filterId);
    ~CFilterNode() override;

    void BuildConditions(backup::QueryConditionList* conditions) override;
    GUID GetNodeType() override;
    HRESULT OnSelect(CTVGComponent* component, bool scopeItem, bool selecting) override;
    HRESULT CreatePropertyPages(IPropertySheetCallback* callback, LONG_PTR handle) override;
    // Out of the tree, the filter leaves the list.
    HRESULT RemoveFromScope(LPARAM unused) override;
    HRESULT OnFilterApplied(IConsole2* console, const VaultFilter& filter, BOOL scopeSide) override;

    DWORD FilterId() const { return m_nFilterId; }

private:
    VaultFilterList* m_pFilters;
    DWORD m_nFilterId;
};

// The maker the snap-in's module names as the server's backup child.
CConsoleNode* MakeFilterRootNode(TVGComponentData* owner, CConsoleNode* server,
                                 CServerConnection* connection);

}  // namespace console::backupfilters

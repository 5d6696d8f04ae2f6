// CTVGComponent: the per-view object of the snap-in, one for every console view. It
// owns its view's result pane: the view a node wants (list, taskpad page, custom
// view), the list columns and the status-bar count; it confirms and carries out
// deletions, renames, refreshes and selections, routes result-pane menus, pages,
// taskpad requests and toolbar buttons to the node concerned, and drives owner-data
// lists through the shown node's list provider.
//
// Thread-safety: the console's user-interface thread only.
#pragma once

#include <map>
#include <set>
#include <vector>

#include "consolenode.h"
#include "platform/comobj.h"
#include "platform/ui/mmc.h"
#include "resultlist.h"

namespace console {

class TVGComponentData;

// View-change hints the console core sends with UpdateAllViews.
inline constexpr LONG_PTR kHintRefreshNode = 1000;
inline constexpr LONG_PTR kHintViewChange = 1002;
inline constexpr LONG_PTR kHintInsertItem = 1004;
// Resource type of the toolbar descriptions.
#define RT_TOOLBAR MAKEINTRESOURCEW(241)

class CTVGComponent final
    : public platform::ComObject<CTVGComponent, IComponent, IExtendContextMenu,
                                 IExtendPropertySheet2, IResultOwnerData, IExtendTaskPad,
                                 IExtendControlbar> {
public:
    CTVGComponent() = default;
    ~CTVGComponent() override;
    bool QueryExtra(REFIID riid, void** ppv);
    void SetOwner(TVGComponentData* owner);

    // IComponent
    HRESULT Initialize(IConsole* console) override;
    HRESULT Notify(IDataObject* object, MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM param) override;
    HRESULT Destroy(MMC_COOKIE cookie) override;
    HRESULT QueryDataObject(MMC_COOKIE cookie, DATA_OBJECT_TYPES type,
                            IDataObject** object) override;
    HRESULT GetResultViewType(MMC_COOKIE cookie, LPOLESTR* viewType, LONG* options) override;
    HRESULT GetDisplayInfo(RESULTDATAITEM* item) override;
    HRESULT CompareObjects(IDataObject* a, IDataObject* b) override;
    // IExtendContextMenu
    HRESULT AddMenuItems(IDataObject* object, IContextMenuCallback* callback,
                         LONG* allowed) override;
    HRESULT Command(LONG commandId, IDataObject* object) override;
    // IExtendPropertySheet2
    HRESULT CreatePropertyPages(IPropertySheetCallback* callback, LONG_PTR handle,
                                IDataObject* object) override;
    HRESULT QueryPagesFor(IDataObject* object) override;
    HRESULT GetWatermarks(IDataObject* object, HBITMAP* watermark, HBITMAP* header,
                          HPALETTE* palette, BOOL* stretch) override;
    // IResultOwnerData
    HRESULT FindItem(RESULTFINDINFO* find, int* found) override;
    HRESULT CacheHint(int start, int end) override;
    HRESULT SortItems(int column, DWORD options, LPARAM user) override;
    // IExtendTaskPad
    HRESULT TaskNotify(IDataObject* object, VARIANT* arg, VARIANT* param) override;
    HRESULT EnumTasks(IDataObject* object, LPOLESTR group, IEnumTASK** tasks) override;
    HRESULT GetTitle(LPOLESTR group, LPOLESTR* title) override;
    HRESULT GetDescriptiveText(LPOLESTR group, LPOLESTR* text) override;
    HRESULT GetBackground(LPOLESTR group, MMC_TASK_DISPLAY_OBJECT* background) override;
    HRESULT GetListPadInfo(LPOLESTR group, MMC_LISTPAD_INFO* info) override;
    // IExtendControlbar
    HRESULT SetControlbar(IControlbar* bar) override;
    HRESULT ControlbarNotify(MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM param) override;

    // With a reference added.
    IConsole2* GetConsole();
    void SetToolbarButtonState(int commandId, MMC_BUTTON_STATE state, BOOL on);
    void RefreshNode(CConsoleNode* node);
    HRESULT UpdateResultList(bool refresh, const SortData* sort);
    void RefreshOwnerDataList(CConsoleNode* node);
    CConsoleNode* ShownNode() const { return m_pShownNode; }
    IVirtualResultList* ListProvider() const { return m_provider.get(); }

    // The taskpad group of a node: its address in hexadecimal. Only groups handed
    // out for nodes that still live are read back.
    std::u16string TaskpadGroup(CConsoleNode* node);
    CConsoleNode* NodeOfGroup(LPCOLESTR group);
    // Creates the toolbar of one toolbar resource (not attached).
    HRESULT CreateToolbar(UINT resourceId);
    // Toolbar resources of the console module, by id.
    static const std::vector<UINT>& ToolbarResources();

private:
    struct Toolbar {
        platform::ComPtr<IToolbar> toolbar;
        bool attached = false;
    };
    HRESULT OnShow(CConsoleNode* node, bool showing);
    HRESULT OnDelete(IDataObject* object);
    void RefreshStatus();
    CConsoleNode* OwningNode(IDataObject* object);
    void DetachAll();

    platform::ComPtr<TVGComponentData> m_owner;
    platform::ComPtr<IConsole2> m_console;
    platform::ComPtr<IControlbar> m_controlbar;
    std::map<UINT, Toolbar> m_toolbars;
    platform::ComPtr<IVirtualResultList> m_provider;
    CConsoleNode* m_pShownNode = nullptr;
    std::set<CConsoleNode*> m_groupNodes;
};

// The console error text's prefix for a failed operation of the view.
HRESULT ShowComponentError(IConsole* console, UINT leadId, const ComError& error);

}  // namespace console

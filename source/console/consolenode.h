// The node framework: CConsoleNode is the base of every item the console shows (the
// root, the server nodes and their sub-nodes, the template nodes, the backup viewer,
// the rows of a result pane). A node knows its parent, owns its children (scope pane)
// and its result items (result pane of its view), remembers its console handles and
// offers a fixed table of hooks that the component data and the component call; the
// defaults answer "not handled" (S_FALSE, or true for Boolean hooks).
//
// The node is the console's cookie: the lParam of its scope or result item is the
// node pointer.
//
// Thread-safety: nodes are touched only on the console's user-interface thread.
#pragma once

#include <new>
#include <string>
#include <vector>

#include "errortext.h"
#include "platform/guid.h"
#include "platform/oleauto.h"
#include "platform/ui/mmc.h"

namespace console {

class TVGComponentData;
class CTVGComponent;
struct TaskpadTask;

// One column of a node's result list: title string id, a value the component does
// not read, width in pixels (12 bytes, as the node tables are laid out).
struct ResultColumn {
    DWORD titleId;
    DWORD kind;
    DWORD width;
};
static_assert(sizeof(ResultColumn) == 12);

// Sort request handed to a node that rebuilds an owner-data list.
struct SortData {
    int column;
    bool ascending;
};

struct IVirtualResultList;

class CConsoleNode {
public:
    CConsoleNode(TVGComponentData* owner, CConsoleNode* parent);
    CConsoleNode(const CConsoleNode&) = delete;
    CConsoleNode& operator=(const CConsoleNode&) = delete;
    // Deletes the children, then the result items, then releases the owner.
    virtual ~CConsoleNode();

    virtual std::u16string GetDisplayName(int column) = 0;
    virtual GUID GetNodeType() { return GUID_NULL; }
    virtual CConsoleNode* GetCookie() { return this; }
    virtual int GetImage() { return -1; }
    virtual int GetOpenImage() { return -1; }
    // S_FALSE: the standard list. A node with its own view sets *viewType (task
    // memory) and answers S_OK.
    virtual HRESULT GetResultViewType(LPOLESTR* viewType, LONG* options) { return S_FALSE; }
    virtual void SetScopeItemId(HSCOPEITEM item) { m_hScopeItem = item; }
    virtual HSCOPEITEM GetScopeItemId() { return m_hScopeItem; }
    // Inserts the children the first time; true when the node has children.
    virtual bool ExpandScope(IConsoleNameSpace* nameSpace);
    virtual HRESULT SortResultItems(CTVGComponent* component, bool refresh, const SortData* sort,
                                    IVirtualResultList** provider) {
        return S_FALSE;
    }
    virtual void GetResultColumns(int* count, const ResultColumn** columns) {
        *count = 0;
        *columns = nullptr;
    }
    virtual HRESULT ShowResultItems(CTVGComponent* component, bool showing);
    virtual HRESULT AddImages(IImageList* images, HSCOPEITEM item);
    virtual HRESULT OnRename(CTVGComponent* component, LPOLESTR newName) { return S_FALSE; }
    virtual HRESULT OnSelect(CTVGComponent* component, bool scopeItem, bool selecting) {
        return S_FALSE;
    }
    virtual HRESULT OnViewChange(LPARAM value) { return S_FALSE; }
    virtual HRESULT Refresh(CTVGComponent* component) { return S_FALSE; }
    virtual HRESULT OnListPad(LPARAM a, LPARAM b) { return S_FALSE; }
    virtual HRESULT OnMultiSelect(CTVGComponent* component, bool selecting) { return S_FALSE; }
    virtual HRESULT OnMultiSelectDelete(CTVGComponent* component, IResultData* resultData,
                                        LPARAM value) {
        return E_UNEXPECTED;
    }
    virtual HRESULT TaskNotify(IConsole* console, VARIANT* arg, VARIANT* param) { return S_FALSE; }
    virtual void EnumTasks(LPCOLESTR group, std::vector<TaskpadTask>* tasks) {}
    virtual HRESULT GetTaskpadTitle(LPOLESTR* text) { return S_FALSE; }
    virtual HRESULT GetTaskpadDescription(LPOLESTR* text) { return S_FALSE; }
    virtual HRESULT GetTaskpadBackground(MMC_TASK_DISPLAY_OBJECT* background) { return S_FALSE; }
    virtual HRESULT GetListPadInfo(MMC_LISTPAD_INFO* info) { return S_FALSE; }
    virtual HRESULT OnDelete(IConsole* console) { return S_FALSE; }
    // Takes the node out of the scope pane and out of its parent's children; the
    // node itself is not deleted. S_OK whatever the console answers.
    virtual HRESULT RemoveFromScope(LPARAM unused);
    virtual HRESULT GetMultiSelectNodeTypes(IResultData* resultData, std::vector<GUID>* types) {
        types->clear();
        return S_FALSE;
    }
    virtual HRESULT CreatePropertyPages(IPropertySheetCallback* callback, LONG_PTR handle) {
        return S_FALSE;
    }
    virtual HRESULT CreateDataObject(DATA_OBJECT_TYPES type, IDataObject** out);
    virtual HRESULT QueryPagesFor() { return S_FALSE; }
    virtual HRESULT ReservedHook1(LPARAM, LPARAM, LPARAM, LPARAM) { return S_FALSE; }
    virtual HRESULT AddMenuItems(IContextMenuCallback* callback, LONG* allowed) { return S_FALSE; }
    // command id, the caller (component data or component), scope-side flag, the
    // console and the data object.
    virtual HRESULT Command(LONG commandId, void* caller, bool scopeSide, IConsole* console,
                            IDataObject* object) {
        return S_FALSE;
    }
    // Forwards to the parent; S_FALSE without one.
    virtual HRESULT OnToolbarClick(CTVGComponent* component, IControlbar* toolbars, LONG commandId);
    virtual void UpdateToolbar(CTVGComponent* component) {}
    virtual UINT GetToolbarId() { return 0; }
    virtual void GetHelpTopic(BSTR* topic);
    virtual LONG_PTR ReservedHook2() { return 0; }
    virtual LONG_PTR ReservedHook3() { return 0; }
    virtual void ReservedHook4() {}

    // Appends the child; updates the child count of a node in the scope pane, and
    // inserts the child at once when this node is expanded.
    HRESULT InsertScopeItem(CConsoleNode* child);
    HRESULT InsertChildScopeItem(CConsoleNode* child);
    void ReleaseChildren();
    void ReleaseResultItems();
    // Appends the item and inserts it into the view of `console` (throws ComError).
    void AddResultItem(CConsoleNode* item, IConsole* console);
    void InsertResultItem(CConsoleNode* item, IConsole* console);
    void SetResultItemId(HRESULTITEM item) { m_hResultItem = item; }
    HRESULTITEM GetResultItemId() const { return m_hResultItem; }
    // Takes the item out of the result items without deleting it.
    bool DetachResultItem(CConsoleNode* item);

    CConsoleNode* GetParent() const { return m_pParent; }
    TVGComponentData* GetOwner() const { return m_pOwner; }
    const std::vector<CConsoleNode*>& Children() const { return m_children; }
    const std::vector<CConsoleNode*>& ResultItems() const { return m_resultItems; }
    bool IsExpanded() const { return m_bExpanded; }

    // The two image strips every node shares (16 and 32 pixels), loaded with the
    // first node.
    static HBITMAP SmallStrip();
    static HBITMAP LargeStrip();

protected:
    bool m_bExpanded = false;
    CConsoleNode* m_pParent;
    std::vector<CConsoleNode*> m_children;
    std::vector<CConsoleNode*> m_resultItems;
    HSCOPEITEM m_hScopeItem = 0;
    HRESULTITEM m_hResultItem = 0;
    TVGComponentData* m_pOwner;
};

// The console's message caption: the product name, published by the component data
// while one exists (null otherwise).
const char16_t* MessageCaption();
void SetMessageCaption(const char16_t* caption);
// A warning box over `owner` with the message caption.
int ShowWarning(HWND owner, const std::u16string& text, UINT type);
// The console error message: a warning box over the console's main window with the
// lead text and the error's text; answers the error's HRESULT.
HRESULT ShowConsoleError(IConsole* console, UINT leadId, const ComError& error);
// Runs body at the edge of a console operation: what it throws is shown as the
// console error message with the lead text and returned.
template <class F>
HRESULT GuardConsole(IConsole* console, UINT leadId, F&& body) {
    try {
        return body();
    } catch (const ComError& e) {
        return ShowConsoleError(console, leadId, e);
    } catch (const std::bad_alloc&) {
        return ShowConsoleError(console, leadId, ComError(E_OUTOFMEMORY));
    }
}

}  // namespace console

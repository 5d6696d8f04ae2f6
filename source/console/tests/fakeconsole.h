// A scripted management console for the snap-in's tests: the console, its name
// space, one view's result data and header, the scope image list and the help
// display, recording what the snap-in asks of them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/comobj.h"
#include "platform/ui/mmc.h"

namespace consoletest {

// Keeps in plain public members what a snap-in inserts, shows or asks for, so a test can set
// answers beforehand and read the records afterwards. FakeConsole is at once console, result pane,
// header, image list, column data and help display; its QueryInterface hands out a separate
// FakeNameSpace for the scope tree. That object has no records of its own and writes into the
// console's scope map through a back pointer. Calls a test has no use for return a fixed result.
struct ScopeItem {
    HSCOPEITEM id = 0;
    HSCOPEITEM parent = 0;
    LPARAM lParam = 0;
    int children = 0;
    int image = -1;
};

// The image stays -1 until an insertion supplies one.
struct ResultItem {
    HRESULTITEM id = 0;
    LPARAM lParam = 0;
    int image = -1;
};

// Declared ahead because the name space holds a pointer to it; the methods that use its members
// are defined after the full class.
class FakeConsole;

// The name space answers for the console (its DeleteItem would collide with the
// result data's in one class).
class FakeNameSpace final : public platform::ComObject<FakeNameSpace, IConsoleNameSpace2> {
public:
    explicit FakeNameSpace(FakeConsole* console) : m_console(console) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    HRESULT InsertItem(SCOPEDATAITEM* item) override;
    HRESULT DeleteItem(HSCOPEITEM item, long deleteThis) override;
    HRESULT SetItem(SCOPEDATAITEM* item) override;
    HRESULT GetItem(SCOPEDATAITEM*) override { return E_NOTIMPL; }
    HRESULT GetChildItem(HSCOPEITEM, HSCOPEITEM*, MMC_COOKIE*) override { return E_NOTIMPL; }
    HRESULT GetNextItem(HSCOPEITEM, HSCOPEITEM*, MMC_COOKIE*) override { return E_NOTIMPL; }
    HRESULT GetParentItem(HSCOPEITEM, HSCOPEITEM*, MMC_COOKIE*) override { return E_NOTIMPL; }
    HRESULT Expand(HSCOPEITEM) override { return S_OK; }
    HRESULT AddExtension(HSCOPEITEM, CLSID*) override { return E_NOTIMPL; }

private:
    // Not counted: the console owns the name space through m_nameSpace, so a reference back would
    // keep both alive for good. The console therefore has to outlive any use of this object.
    FakeConsole* m_console;
};

class FakeConsole final
    : public platform::ComObject<FakeConsole, IConsole2, IResultData, IHeaderCtrl, IImageList,
                                 IColumnData, IDisplayHelp> {
public:
    // Raised before use, so the first inserted scope item gets 101.
    HSCOPEITEM lastScope = 100;
    // What the console lacks, as a console older than 1.2 does.
    bool withoutNameSpace2 = false;
    // Together with withoutNameSpace2 this is read at each query, so a test has to set it before
    // the snap-in asks for the interface.
    bool withoutColumnData = false;
    int messageBoxAnswer = IDOK;
    std::vector<std::u16string> messages;
    std::vector<std::u16string> statusTexts;
    std::vector<std::u16string> columns;
    std::vector<std::u16string> helpTopics;
    std::map<HSCOPEITEM, ScopeItem> scope;
    std::vector<ResultItem> results;
    // One pair per UpdateAllViews call, data then hint, in the order of the calls.
    std::vector<std::pair<LPARAM, LONG_PTR>> viewUpdates;
    // -1 tells "never set" from a count of zero.
    int itemCount = -1;
    int stripsSet = 0;
    COLORREF stripMask = 0;
    // A failure code here makes the next result insertions fail, until it is set back.
    HRESULT insertResult = S_OK;
    // The property sheet provider the console offers; none when null.
    IPropertySheetProvider* sheets = nullptr;

    // Handles the special cases first and leaves the rest to the base class. Every pointer handed
    // out carries a reference that the caller has to release.
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // Refuses only the newer name-space interface; the older IConsoleNameSpace is still served
        // below, as a fallback would need.
        if ((withoutNameSpace2 && riid == IID_IConsoleNameSpace2) ||
            (withoutColumnData && riid == IID_IColumnData))
            return E_NOINTERFACE;
        // IConsole is the base of IConsole2 and not in the class's own list, so it is answered by
        // hand.
        if (riid == IID_IConsole) {
            *ppv = static_cast<IConsole*>(this);
            AddRef();
            return S_OK;
        }
        // The provider is a separate object owned by the test; the reference is added to it and
        // not to the console.
        if (riid == IID_IPropertySheetProvider) {
            if (!sheets) return E_NOINTERFACE;
            *ppv = sheets;
            sheets->AddRef();
            return S_OK;
        }
        if (riid == IID_IConsoleNameSpace || riid == IID_IConsoleNameSpace2) {
            // Made on the first request and kept, so later requests get the same object. Adopting
            // with false takes over the creation reference, and the AddRef below is the caller's
            // own.
            if (!m_nameSpace) {
                FakeNameSpace* made = nullptr;
                if (FAILED(FakeNameSpace::CreateObject(&made, this))) return E_OUTOFMEMORY;
                m_nameSpace = platform::ComPtr<FakeNameSpace>(made, false);
            }
            *ppv = static_cast<IConsoleNameSpace2*>(m_nameSpace.get());
            m_nameSpace->AddRef();
            return S_OK;
        }
        return ComObject::QueryInterface(riid, ppv);
    }

    // IConsole / IConsole2
    HRESULT SetHeader(IHeaderCtrl*) override { return S_OK; }
    HRESULT SetToolbar(IToolbar*) override { return S_OK; }
    HRESULT QueryResultView(IUnknown**) override { return E_NOTIMPL; }
    // The console is its own image list, so strips set through this pointer land in stripsSet and
    // stripMask. The result list is the same object, and both are counted together.
    HRESULT QueryScopeImageList(IImageList** list) override {
        *list = this;
        AddRef();
        return S_OK;
    }
    HRESULT QueryResultImageList(IImageList** list) override { return QueryScopeImageList(list); }
    HRESULT UpdateAllViews(IDataObject*, LPARAM data, LONG_PTR hint) override {
        viewUpdates.emplace_back(data, hint);
        return S_OK;
    }
    // Nothing is shown: the text is recorded and messageBoxAnswer is returned at once, so a
    // question never blocks the test. The result pointer may be null.
    HRESULT MessageBox(LPCWSTR text, LPCWSTR, UINT, int* result) override {
        messages.emplace_back(text);
        if (result) *result = messageBoxAnswer;
        return S_OK;
    }
    HRESULT QueryConsoleVerb(IConsoleVerb**) override { return E_NOTIMPL; }
    HRESULT SelectScopeItem(HSCOPEITEM) override { return S_OK; }
    HRESULT GetMainWindow(HWND* window) override {
        *window = nullptr;
        return S_OK;
    }
    HRESULT NewWindow(HSCOPEITEM, DWORD) override { return E_NOTIMPL; }
    HRESULT Expand(HSCOPEITEM, BOOL) override { return S_OK; }
    HRESULT IsTaskpadViewPreferred() override { return S_FALSE; }
    HRESULT SetStatusText(LPOLESTR text) override {
        // A null text is recorded as an empty one, so clearing the status bar also leaves an
        // entry.
        statusTexts.emplace_back(text ? text : u"");
        return S_OK;
    }

    // IResultData
    HRESULT InsertItem(RESULTDATAITEM* item) override {
        // Checked before anything is recorded, so a refused insertion leaves results and the
        // numbering as they were.
        if (FAILED(insertResult)) return insertResult;
        // The first item gets 501. The image is copied as given, without looking at the item's
        // mask.
        ResultItem r{++m_lastResult, item->lParam, item->nImage};
        results.push_back(r);
        item->itemID = r.id;
        return S_OK;
    }
    HRESULT DeleteItem(HRESULTITEM item, int) override {
        // An identifier that is not in the list removes nothing and still succeeds.
        std::erase_if(results, [&](const ResultItem& r) { return r.id == item; });
        return S_OK;
    }
    HRESULT FindItemByLParam(LPARAM, HRESULTITEM*) override { return E_NOTIMPL; }
    HRESULT DeleteAllRsltItems() override {
        results.clear();
        return S_OK;
    }
    HRESULT SetItem(RESULTDATAITEM*) override { return S_OK; }
    HRESULT GetItem(RESULTDATAITEM*) override { return E_NOTIMPL; }
    HRESULT GetNextItem(RESULTDATAITEM*) override { return S_FALSE; }
    HRESULT ModifyItemState(int, HRESULTITEM, UINT, UINT) override { return S_OK; }
    HRESULT ModifyViewStyle(LONG, LONG) override { return S_OK; }
    HRESULT SetViewMode(LONG) override { return S_OK; }
    HRESULT GetViewMode(LONG*) override { return E_NOTIMPL; }
    HRESULT UpdateItem(HRESULTITEM) override { return S_OK; }
    HRESULT Sort(int, DWORD, LPARAM) override { return S_OK; }
    HRESULT SetDescBarText(LPOLESTR) override { return S_OK; }
    HRESULT SetItemCount(int count, DWORD) override {
        itemCount = count;
        return S_OK;
    }

    // IHeaderCtrl
    HRESULT InsertColumn(int, LPCWSTR title, int, int) override {
        // Titles are kept in the order of the calls, whatever position was asked for. DeleteColumn
        // does not take them out, so the list is a history of insertions.
        columns.emplace_back(title);
        return S_OK;
    }
    HRESULT DeleteColumn(int) override { return S_OK; }
    HRESULT SetColumnText(int, LPCWSTR) override { return S_OK; }
    HRESULT GetColumnText(int, LPOLESTR*) override { return E_NOTIMPL; }
    HRESULT SetColumnWidth(int, int) override { return S_OK; }
    HRESULT GetColumnWidth(int, int*) override { return E_NOTIMPL; }

    // IImageList
    HRESULT ImageListSetIcon(LONG_PTR*, LONG) override { return S_OK; }
    HRESULT ImageListSetStrip(LONG_PTR* small16, LONG_PTR* large32, LONG, COLORREF mask) override {
        // Counts only calls that bring both the small and the large strip, while the mask is taken
        // from every call.
        if (small16 && large32) ++stripsSet;
        stripMask = mask;
        return S_OK;
    }

    // IColumnData
    HRESULT SetColumnConfigData(const GUID*, void*) override { return E_NOTIMPL; }
    HRESULT GetColumnConfigData(const GUID*, void**) override { return E_NOTIMPL; }
    HRESULT SetColumnSortData(const GUID*, void*) override { return E_NOTIMPL; }
    HRESULT GetColumnSortData(const GUID*, void**) override { return E_NOTIMPL; }

    // IDisplayHelp
    HRESULT ShowTopic(LPOLESTR topic) override {
        helpTopics.emplace_back(topic);
        return S_OK;
    }

    ~FakeConsole() override = default;

private:
    platform::ComPtr<FakeNameSpace> m_nameSpace;
    HRESULTITEM m_lastResult = 500;
};

// Stores the item under a new identifier and writes that into item->ID, which the snap-in needs
// for later calls and as the relativeID of children.
inline HRESULT FakeNameSpace::InsertItem(SCOPEDATAITEM* item) {
    ScopeItem s;
    s.id = ++m_console->lastScope;
    s.parent = item->relativeID;
    s.lParam = item->lParam;
    s.children = item->cChildren;
    // nImage has a meaning only with SDI_IMAGE in the mask; otherwise the recorded image stays -1.
    if (item->mask & SDI_IMAGE) s.image = item->nImage;
    m_console->scope[s.id] = s;
    item->ID = s.id;
    return S_OK;
}
inline HRESULT FakeNameSpace::DeleteItem(HSCOPEITEM item, long deleteThis) {
    // A zero deleteThis asks for the children only and changes no record here. Otherwise just the
    // item's own record goes; those of its descendants stay in the map.
    if (deleteThis) m_console->scope.erase(item);
    return S_OK;
}
inline HRESULT FakeNameSpace::SetItem(SCOPEDATAITEM* item) {
    // Only the child count is updated, and only when the mask says so. The identifier should come
    // from InsertItem, as the map would add an empty record for an unknown one.
    if (item->mask & SDI_CHILDREN) m_console->scope[item->ID].children = item->cChildren;
    return S_OK;
}
// Serves the name-space interfaces itself, without regard to withoutNameSpace2, which acts only on
// queries made to the console. Other identifiers go to the console, so a snap-in can reach
// IConsole2 from the name space as well.
inline HRESULT FakeNameSpace::QueryInterface(REFIID riid, void** ppv) {
    if (riid == IID_IConsoleNameSpace || riid == IID_IConsoleNameSpace2 || riid == IID_IUnknown) {
        *ppv = static_cast<IConsoleNameSpace2*>(this);
        AddRef();
        return S_OK;
    }
    return m_console->QueryInterface(riid, ppv);
}

}  // namespace consoletest

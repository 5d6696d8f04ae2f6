// The per-view object of component.h.
#include "component.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "componentdata.h"
#include "consoleres.h"
#include "dataobject.h"
#include "errortext.h"
#include "platform/format.h"
#include "platform/resource.h"
#include "propertychange.h"
#include "rootnode.h"
#include "taskenum.h"

namespace console {

namespace {

constexpr char16_t kDefaultHelpTopic[] = u"GuideZtr.chm::guide1.html";

// Compares pointers and never dereferences node, so it can be asked about an arbitrary value. It
// searches scope children and result items at every level and costs a walk of the whole tree when
// nothing matches.
bool Contains(CConsoleNode* tree, CConsoleNode* node) {
    if (!tree) return false;
    if (tree == node) return true;
    for (CConsoleNode* c : tree->Children())
        if (Contains(c, node)) return true;
    for (CConsoleNode* r : tree->ResultItems())
        if (Contains(r, node)) return true;
    return false;
}

// The data object's own contents: its node, its row (provider and index) or its
// multiple selection.
struct Contents {
    // At most one of node, row and multi is set, according to the kind of own. When own is null
    // the others are null as well.
    CDataObjectBase* own = nullptr;
    CConsoleNode* node = nullptr;
    CResultItemDataObject* row = nullptr;
    CMultiSelectDataObject* multi = nullptr;
};
// The downcasts rely on GetKind: 0 is a node object, 1 a row, 2 a multiple selection. Callers test
// own to tell an object they cannot read from one that merely has no node.
Contents ContentsOf(IDataObject* object) {
    Contents c;
    c.own = ExtractDataObject(object);
    if (!c.own) return c;
    switch (c.own->GetKind()) {
        case 0:
            c.node = static_cast<CNodeDataObject*>(c.own)->Node();
            break;
        case 1:
            c.row = static_cast<CResultItemDataObject*>(c.own);
            break;
        case 2:
            c.multi = static_cast<CMultiSelectDataObject*>(c.own);
            break;
    }
    return c;
}

}  // namespace

HRESULT ShowComponentError(IConsole* console, UINT leadId, const ComError& error) {
    return ShowConsoleError(console, leadId, error);
}

CTVGComponent::~CTVGComponent() = default;

bool CTVGComponent::QueryExtra(REFIID riid, void** ppv) {
    if (riid == IID_IExtendPropertySheet) {
        *ppv = static_cast<IExtendPropertySheet*>(this);
        return true;
    }
    return false;
}

// The owner supplies the root node, for cookie 0 in QueryDataObject and for the tree search in
// NodeOfGroup; without it both come back empty-handed.
void CTVGComponent::SetOwner(TVGComponentData* owner) {
    m_owner = platform::ComPtr<TVGComponentData>(owner);
}

// The returned pointer carries a reference the caller must release. It is null before Initialize
// and after Destroy.
IConsole2* CTVGComponent::GetConsole() {
    if (m_console) m_console->AddRef();
    return m_console.get();
}

HRESULT CTVGComponent::Initialize(IConsole* console) {
    if (!console) return E_POINTER;
    HRESULT hr = console->QueryInterface(IID_IConsole2, m_console.put_void());
    if (SUCCEEDED(hr)) {
        // The column interface is only probed for and released at once: a console without it is
        // too old, and the E_NOINTERFACE from either query leads to the version message below.
        platform::ComPtr<IColumnData> columns;
        hr = m_console->QueryInterface(IID_IColumnData, columns.put_void());
    }
    if (hr == E_NOINTERFACE)
        MessageBoxW(nullptr, LoadConsoleString(IDS_BAD_MMC_VERSION).c_str(), MessageCaption(),
                    MB_OK | MB_ICONERROR);
    return hr;
}

// Lets go of the console and the control bar. Methods that may still run afterwards, such as
// RefreshStatus, therefore test the pointers before use.
HRESULT CTVGComponent::Destroy(MMC_COOKIE) {
    m_console.reset();
    m_controlbar.reset();
    return S_OK;
}

// For a row the node is the owner of its provider, for a multiple selection the node it was made
// in. Null when the object holds none of these; ControlbarNotify then does nothing.
CConsoleNode* CTVGComponent::OwningNode(IDataObject* object) {
    Contents c = ContentsOf(object);
    if (c.node) return c.node;
    if (c.row && c.row->Provider()) return c.row->Provider()->GetOwner();
    if (c.multi) return c.multi->GetOwner();
    return nullptr;
}

HRESULT CTVGComponent::Notify(IDataObject* object, MMC_NOTIFY_TYPE event, LPARAM arg,
                              LPARAM param) {
    // Handled before the data object is looked at, because the console sends this event without
    // one; the change itself travels in param.
    if (event == MMCN_PROPERTY_CHANGE) return DeliverPropertyChange(param, m_console.get(), FALSE);
    // Special data objects are marker values rather than pointers to real objects, so this test
    // has to come before ContentsOf.
    if (IS_SPECIAL_DATAOBJECT(object)) return S_FALSE;
    Contents c = ContentsOf(object);
    if (!c.own) return E_UNEXPECTED;
    // The handlers run inside GuardConsole because helpers such as OnShow and OnDelete report
    // failures through ThrowIfFailed, and an exception must not cross the COM boundary into the
    // console.
    return GuardConsole(m_console.get(), IDS_OPERATION_FAILED, [&]() -> HRESULT {
        switch (event) {
            case MMCN_ADD_IMAGES:
                if (!c.node) return S_FALSE;
                return c.node->AddImages(reinterpret_cast<IImageList*>(arg), HSCOPEITEM(param));
            case MMCN_SHOW:
                if (!c.node) return S_FALSE;
                return OnShow(c.node, arg != 0);
            case MMCN_SELECT: {
                // The low word of arg tells a scope item from a result item, the high word
                // selection from deselection: 0x00010001 selects a scope item, 0x00010000 selects
                // a result item and 0x00000001 deselects a scope item.
                const bool scopeItem = LOWORD(DWORD(arg)) != 0;
                const bool selected = HIWORD(DWORD(arg)) != 0;
                if (c.node) {
                    c.node->OnSelect(this, scopeItem, selected);
                    c.node->UpdateToolbar(this);
                } else if (c.row && c.row->Provider()) {
                    // A row has no toolbar of its own: its provider handles the selection and the
                    // node owning the provider updates the buttons. A multiple selection below
                    // goes the same way.
                    c.row->Provider()->OnSelect(int(c.row->Item()), this, scopeItem, selected);
                    if (CConsoleNode* owner = c.row->Provider()->GetOwner())
                        owner->UpdateToolbar(this);
                } else if (c.multi) {
                    c.multi->ForwardSelect(this, selected);
                    if (CConsoleNode* owner = c.multi->GetOwner()) owner->UpdateToolbar(this);
                }
                // The count in the status bar depends on the pane's contents, so picking another
                // row does not call for a new one.
                if (scopeItem) RefreshStatus();
                return S_FALSE;
            }
            case MMCN_RENAME: {
                if (!c.node) return S_FALSE;
                HRESULT hr = c.node->OnRename(this, reinterpret_cast<LPOLESTR>(param));
                // Any answer but S_OK, successful codes included, refuses the new name. After an
                // accepted one every view gets kHintViewChange, which comes back to each component
                // as MMCN_VIEW_CHANGE.
                if (hr != S_OK) return S_FALSE;
                m_console->UpdateAllViews(object, 0, kHintViewChange);
                return S_OK;
            }
            case MMCN_REFRESH:
                if (c.node)
                    RefreshNode(c.node);
                else if (c.row && c.row->Provider())
                    RefreshNode(c.row->Provider()->GetOwner());
                return S_FALSE;
            case MMCN_DELETE:
                return OnDelete(object);
            // param is the hint given to UpdateAllViews and arg the data sent with it. For
            // kHintInsertItem arg is the parent node and the data object holds the new item, so
            // only a view that is showing that parent inserts a row.
            case MMCN_VIEW_CHANGE: {
                if (!c.node) return S_FALSE;
                if (param == kHintRefreshNode) {
                    RefreshNode(c.node);
                } else if (param == kHintViewChange) {
                    c.node->OnViewChange(reinterpret_cast<LPARAM>(m_console.get()));
                } else if (param == kHintInsertItem && m_pShownNode &&
                           reinterpret_cast<CConsoleNode*>(arg) == m_pShownNode) {
                    m_pShownNode->InsertResultItem(c.node, m_console.get());
                }
                return S_FALSE;
            }
            case MMCN_CONTEXTHELP: {
                platform::Bstr topic;
                if (c.node) {
                    c.node->GetHelpTopic(topic.put());
                } else if (c.row && c.row->Provider()) {
                    c.row->Provider()->GetHelpTopic(int(c.row->Item()), topic.put());
                }
                // Rows, nodes and multiple selections without a topic of their own end up at the
                // default guide page. The text is held in a local string because ShowTopic takes a
                // writable pointer.
                std::u16string t =
                    topic.view().empty() ? std::u16string(kDefaultHelpTopic) : topic.str();
                platform::ComPtr<IDisplayHelp> help;
                if (SUCCEEDED(m_console->QueryInterface(IID_IDisplayHelp, help.put_void())))
                    help->ShowTopic(t.data());
                return S_OK;
            }
            case MMCN_LISTPAD:
                if (!c.node) return S_FALSE;
                return c.node->OnListPad(reinterpret_cast<LPARAM>(m_console.get()), arg);
            default:
                return S_FALSE;
        }
    });
}

// Fills or empties the pane for a node. On showing, the steps are: remember the node, insert the
// columns, build the list through UpdateResultList, then let the node show its items. On hiding,
// the state of the view is dropped before the node hears of it.
HRESULT CTVGComponent::OnShow(CConsoleNode* node, bool showing) {
    LPOLESTR viewType = nullptr;
    LONG options = 0;
    HRESULT view = node->GetResultViewType(&viewType, &options);
    // Only the return value matters here; the string was allocated for the caller and has to be
    // freed whether or not the node has its own view.
    if (viewType) CoTaskMemFree(viewType);
    if (view == S_OK) return S_OK;  // the node's own view: nothing to fill here
    if (showing) {
        // Must be set before UpdateResultList, which answers E_UNEXPECTED while no node is shown.
        m_pShownNode = node;
        platform::ComPtr<IHeaderCtrl> header;
        ThrowIfFailed(m_console->QueryInterface(IID_IHeaderCtrl, header.put_void()));
        int count = 0;
        const ResultColumn* columns = nullptr;
        node->GetResultColumns(&count, &columns);
        // Columns go in before any row, as the console's list needs them to exist first. A node
        // that gives no column array gets none.
        for (int i = 0; i < count && columns; ++i)
            header->InsertColumn(i, LoadConsoleString(columns[i].titleId).c_str(), 0 /*left*/,
                                 int(columns[i].width));
        // A list that cannot be built clears the status text; the pane still shows.
        UpdateResultList(false, nullptr);
    } else {
        // The console discards the pane's items when the node is hidden, so their ids go back to
        // 0. RefreshNode takes a nonzero id as the sign that a node sits in a result pane.
        if (m_pShownNode)
            for (CConsoleNode* item : m_pShownNode->ResultItems()) item->SetResultItemId(0);
        m_pShownNode = nullptr;
        m_provider.reset();
    }
    return node->ShowResultItems(this, showing);
}

// Asks for confirmation, lets the owner of the data delete it, and only after success takes the
// entry out of the pane. The three kinds of contents differ in who deletes and in how the pane
// catches up.
HRESULT CTVGComponent::OnDelete(IDataObject* object) {
    Contents c = ContentsOf(object);
    if (!c.node && !c.row && !c.multi) return S_FALSE;
    std::u16string question;
    if (c.multi) {
        question = LoadConsoleString(IDS_DELETE_SELECTED);
    } else {
        std::u16string name;
        if (c.row && c.row->Provider()) {
            platform::Bstr text;
            c.row->Provider()->GetItemText(text.put(), c.row->Item());
            name = text.str();
        } else if (c.node) {
            name = c.node->GetDisplayName(0);
        }
        // The buffer starts zeroed and at most 1023 units are written, so the last one stays the
        // terminator and a very long name is cut instead of overrunning.
        std::vector<char16_t> buffer(1024);
        _snwprintf(buffer.data(), buffer.size() - 1, LoadConsoleString(IDS_DELETE_ITEM).c_str(),
                   name.c_str());
        question = buffer.data();
    }
    int answer = 0;
    ThrowIfFailed(m_console->MessageBox(question.c_str(), MessageCaption(), MB_OKCANCEL, &answer));
    // Cancel is an ordinary outcome, not an error: S_OK with nothing deleted.
    if (answer != IDOK) return S_OK;
    platform::ComPtr<IResultData> resultData;
    ThrowIfFailed(m_console->QueryInterface(IID_IResultData, resultData.put_void()));
    HRESULT hr = S_OK;
    if (c.row && c.row->Provider()) {
        hr = c.row->Provider()->DeleteItem(int(c.row->Item()), this);
        // In an owner-data list an entry is known by its index, so the row number itself serves as
        // the item id.
        if (SUCCEEDED(hr)) resultData->DeleteItem(HRESULTITEM(c.row->Item()), 0);
    } else if (c.node) {
        hr = c.node->OnDelete(m_console.get());
        if (SUCCEEDED(hr)) {
            // The pane entry goes first, while the node still exists to give its result item id.
            // The node is then freed only if the shown node held it as a result item and has given
            // it up; otherwise it still belongs elsewhere.
            resultData->DeleteItem(c.node->GetResultItemId(), 0);
            if (m_pShownNode && m_pShownNode->DetachResultItem(c.node)) delete c.node;
        }
    } else if (c.multi) {
        hr = c.multi->ForwardDelete(this, 0);
        // Done whatever ForwardDelete returned, since some of the selected items may be gone even
        // when it failed. An owner-data list only reloads its rows; a list of nodes is rebuilt.
        if (m_pShownNode) {
            if (m_provider)
                RefreshOwnerDataList(m_pShownNode);
            else
                RefreshNode(m_pShownNode);
        }
    }
    RefreshStatus();
    return hr;
}

// Counts the provider's rows when an owner-data list fills the pane, otherwise the shown node's
// result items, and 0 when no node is shown.
void CTVGComponent::RefreshStatus() {
    if (!m_console) return;
    int count = 0;
    if (m_provider)
        count = m_provider->GetCount();
    else if (m_pShownNode)
        count = int(m_pShownNode->ResultItems().size());
    std::u16string text = platform::FormatW(LoadConsoleString(IDS_ITEM_COUNT).c_str(), count);
    m_console->SetStatusText(text.data());
}

// Lets the shown node sort or build its list. The node may hand back a provider through
// m_provider, which turns the pane into an owner-data list; if it leaves the pointer empty, the
// pane is made of nodes. A null sort means the user has chosen no column.
HRESULT CTVGComponent::UpdateResultList(bool refresh, const SortData* sort) {
    if (!m_pShownNode) return E_UNEXPECTED;
    HRESULT hr = m_pShownNode->SortResultItems(this, refresh, sort, m_provider.put());
    // A new owner-data list gets its rows once it is the one the console's calls reach:
    // the console asks for the rows in view as soon as it knows their count.
    if (SUCCEEDED(hr) && m_provider && m_console) {
        platform::ComPtr<IResultData> resultData;
        if (SUCCEEDED(m_console->QueryInterface(IID_IResultData, resultData.put_void())))
            resultData->SetItemCount(m_provider->GetCount(), 0);
    }
    if (FAILED(hr)) {
        if (m_console) m_console->SetStatusText(const_cast<LPOLESTR>(u""));
    } else {
        RefreshStatus();
    }
    return hr;
}

// Refreshes the node's data first and the pane second, and touches the pane only when this view is
// showing the node.
void CTVGComponent::RefreshNode(CConsoleNode* node) {
    if (!node) return;
    HRESULT hr = node->Refresh(this);
    // A node that is itself a row in a pane changes what its parent lists, so the parent is
    // refreshed too. The recursion climbs until a node has no result item id or no parent.
    if (SUCCEEDED(hr) && node->GetResultItemId() && node->GetParent())
        RefreshNode(node->GetParent());
    if (node != m_pShownNode || !m_console) return;
    platform::ComPtr<IResultData> resultData;
    if (FAILED(m_console->QueryInterface(IID_IResultData, resultData.put_void()))) return;
    // The pane is emptied before the items are inserted again, otherwise each would appear twice.
    // This also runs after a failed Refresh, so the pane matches whatever items the node now has.
    resultData->DeleteAllRsltItems();
    for (CConsoleNode* item : node->ResultItems()) node->InsertResultItem(item, m_console.get());
    // The old provider is dropped before UpdateResultList asks the node for a new one; until then
    // the cookies and display requests would still be answered from the stale list.
    m_provider.reset();
    UpdateResultList(true, nullptr);
    node->ShowResultItems(this, true);
    node->UpdateToolbar(this);
}

// The cheaper refresh: the provider is kept, reads its rows again and the console gets the new
// count. Does nothing unless this view shows the node as an owner-data list.
void CTVGComponent::RefreshOwnerDataList(CConsoleNode* node) {
    if (node != m_pShownNode || !m_provider || !m_console) return;
    m_provider->Reload();
    platform::ComPtr<IResultData> resultData;
    if (SUCCEEDED(m_console->QueryInterface(IID_IResultData, resultData.put_void())))
        resultData->SetItemCount(m_provider->GetCount(), 0);
    node->ShowResultItems(this, true);
    node->UpdateToolbar(this);
}

HRESULT CTVGComponent::QueryDataObject(MMC_COOKIE cookie, DATA_OBJECT_TYPES type,
                                       IDataObject** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    // Has to come before the IS_SPECIAL_COOKIE test, because the multiple-selection cookie lies in
    // the special range and would be refused there. With no node shown it does fall through to
    // that refusal.
    if (cookie == MMC_MULTI_SELECT_COOKIE && m_pShownNode && m_console) {
        platform::ComPtr<IResultData> resultData;
        HRESULT hr = m_console->QueryInterface(IID_IResultData, resultData.put_void());
        if (FAILED(hr)) return hr;
        CMultiSelectDataObject* multi = nullptr;
        hr = CMultiSelectDataObject::CreateObject(&multi);
        if (FAILED(hr)) return hr;
        multi->Init(m_pShownNode, resultData.get());
        *object = multi;
        return S_OK;
    }
    if (IS_SPECIAL_COOKIE(cookie)) return E_UNEXPECTED;
    // While an owner-data list fills the pane, its rows are the cookies.
    if (m_provider) {
        // Here the cookie is a row number, so 0 means the first row and not the root as it does
        // further down.
        CResultItemDataObject* row = nullptr;
        HRESULT hr = CResultItemDataObject::CreateObject(&row);
        if (FAILED(hr)) return hr;
        row->Init(LONG_PTR(cookie), m_provider.get());
        *object = row;
        return S_OK;
    }
    // Outside an owner-data list a cookie is the node's address, except 0, which stands for the
    // root of the owner's tree.
    CConsoleNode* node = cookie == 0
                             ? (m_owner ? static_cast<CConsoleNode*>(m_owner->Root()) : nullptr)
                             : reinterpret_cast<CConsoleNode*>(cookie);
    if (!node) return E_UNEXPECTED;
    return CreateNodeDataObject(node, object);
}

HRESULT CTVGComponent::GetResultViewType(MMC_COOKIE cookie, LPOLESTR* viewType, LONG* options) {
    if (!viewType || !options) return E_POINTER;
    *viewType = nullptr;
    *options = MMC_VIEW_OPTIONS_NONE;
    // Cookie 0 stands for the root and has no pointer behind it, so it is answered before the cast
    // below.
    if (cookie == 0) return S_OK;
    return reinterpret_cast<CConsoleNode*>(cookie)->GetResultViewType(viewType, options);
}

HRESULT CTVGComponent::GetDisplayInfo(RESULTDATAITEM* item) {
    if (!item) return E_POINTER;
    // Entries of an owner-data list carry no node in lParam, so the provider must answer before
    // the cast is tried.
    if (m_provider) return m_provider->GetDisplayInfo(item);
    auto* node = reinterpret_cast<CConsoleNode*>(item->lParam);
    if (!node) return S_FALSE;
    if (item->mask & RDI_STR) {
        // The console reads item->str after this method has returned, so the text needs storage
        // that outlives the call. It holds until the next text request on the same thread.
        static thread_local std::u16string text;
        text = node->GetDisplayName(item->nCol);
        item->str = text.data();
    }
    if (item->mask & RDI_IMAGE) item->nImage = node->GetImage();
    return S_OK;
}

// Objects match when both yield a node and the cookies agree; if either yields none the answer is
// S_FALSE, even for the same object passed twice.
HRESULT CTVGComponent::CompareObjects(IDataObject* a, IDataObject* b) {
    CConsoleNode* x = GetNodeFromDataObject(a);
    CConsoleNode* y = GetNodeFromDataObject(b);
    return x && y && x->GetCookie() == y->GetCookie() ? S_OK : S_FALSE;
}

// A node adds its own items, a row leaves them to its provider, and a multiple selection gets
// none. Command below routes the chosen item by the same rule, so the two must be changed
// together.
HRESULT CTVGComponent::AddMenuItems(IDataObject* object, IContextMenuCallback* callback,
                                    LONG* allowed) {
    Contents c = ContentsOf(object);
    if (!c.own) return E_UNEXPECTED;
    return GuardConsole(m_console.get(), IDS_OPERATION_FAILED, [&]() -> HRESULT {
        if (c.node) return c.node->AddMenuItems(callback, allowed);
        if (c.row && c.row->Provider())
            return c.row->Provider()->AddMenuItems(int(c.row->Item()), callback, allowed);
        return S_OK;
    });
}

HRESULT CTVGComponent::Command(LONG commandId, IDataObject* object) {
    Contents c = ContentsOf(object);
    if (!c.own) return E_ABORT;
    return GuardConsole(m_console.get(), IDS_OPERATION_FAILED, [&]() -> HRESULT {
        if (c.node) return c.node->Command(commandId, this, false, m_console.get(), object);
        if (c.row && c.row->Provider())
            return c.row->Provider()->Command(int(c.row->Item()), this, false, m_console.get(),
                                              commandId, object);
        return S_OK;
    });
}

HRESULT CTVGComponent::CreatePropertyPages(IPropertySheetCallback* callback, LONG_PTR handle,
                                           IDataObject* object) {
    return CreateNodePropertyPages(m_console.get(), object, callback, handle, S_OK);
}

HRESULT CTVGComponent::QueryPagesFor(IDataObject* object) {
    return QueryNodePagesFor(object);
}

HRESULT CTVGComponent::GetWatermarks(IDataObject*, HBITMAP* watermark, HBITMAP* header,
                                     HPALETTE* palette, BOOL* stretch) {
    return NoWatermarks(watermark, header, palette, stretch);
}

HRESULT CTVGComponent::FindItem(RESULTFINDINFO*, int*) {
    return E_NOTIMPL;
}

// Only an owner-data list has rows to fetch ahead; without a provider the hint is refused.
HRESULT CTVGComponent::CacheHint(int start, int end) {
    return m_provider ? m_provider->CacheHint(start, end) : E_FAIL;
}

HRESULT CTVGComponent::SortItems(int column, DWORD options, LPARAM) {
    if (!m_pShownNode) return E_FAIL;
    // Dropping the provider makes the node build a new one in the requested order instead of going
    // on with the old rows.
    m_provider.reset();
    // Ascending is the absence of RSI_DESCENDING: column 2 with that flag gives {2, false},
    // without it {2, true}.
    SortData sort{column, !(options & RSI_DESCENDING)};
    return UpdateResultList(false, &sort);
}

// Names a taskpad group by the address of its node in hexadecimal, so a node at 0x1a2b gets
// "1a2b". NodeOfGroup turns the name back into the node.
std::u16string CTVGComponent::TaskpadGroup(CConsoleNode* node) {
    return platform::FormatW(
        u"%llx", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(node)));
}

// Parses hexadecimal digits of either case: "1a" gives 1, then 1 * 16 + 10 = 26. An empty text, a
// foreign character or a missing owner gives null, which the taskpad methods below answer with
// S_FALSE.
CConsoleNode* CTVGComponent::NodeOfGroup(LPCOLESTR group) {
    if (!group || !*group || !m_owner) return nullptr;
    unsigned long long value = 0;
    for (const char16_t* p = group; *p; ++p) {
        int digit = -1;
        if (*p >= u'0' && *p <= u'9') digit = *p - u'0';
        if (*p >= u'a' && *p <= u'f') digit = *p - u'a' + 10;
        if (*p >= u'A' && *p <= u'F') digit = *p - u'A' + 10;
        // Tested before the multiplication: once the top four bits are in use another digit would
        // push them out. Sixteen significant digits fit, a seventeenth is refused.
        if (digit < 0 || value >> 60) return nullptr;
        value = value * 16 + unsigned(digit);
    }
    auto* node = reinterpret_cast<CConsoleNode*>(static_cast<std::uintptr_t>(value));
    // Any text reads as a number: only a node of this console's tree is taken.
    return Contains(m_owner->Root(), node) ? node : nullptr;
}

HRESULT CTVGComponent::TaskNotify(IDataObject* object, VARIANT* arg, VARIANT* param) {
    CConsoleNode* node = GetNodeFromDataObject(object);
    if (!node) return S_OK;
    return GuardConsole(m_console.get(), IDS_OPERATION_FAILED,
                        [&] { return node->TaskNotify(m_console.get(), arg, param); });
}

HRESULT CTVGComponent::EnumTasks(IDataObject* object, LPOLESTR group, IEnumTASK** tasks) {
    if (!tasks) return E_POINTER;
    *tasks = nullptr;
    CConsoleNode* node = GetNodeFromDataObject(object);
    if (!node) return S_OK;
    std::vector<TaskpadTask> list;
    node->EnumTasks(group, &list);
    // No tasks is a success with *tasks left null, so the caller has to look at the pointer as
    // well as the result.
    if (list.empty()) return S_OK;
    return CreateTaskEnum(list, tasks);
}

// The console passes only the group text here, not a data object, so the node has to be found from
// the name that TaskpadGroup gave it. The three methods that follow work the same way.
HRESULT CTVGComponent::GetTitle(LPOLESTR group, LPOLESTR* title) {
    CConsoleNode* node = NodeOfGroup(group);
    return node ? node->GetTaskpadTitle(title) : S_FALSE;
}

HRESULT CTVGComponent::GetDescriptiveText(LPOLESTR group, LPOLESTR* text) {
    CConsoleNode* node = NodeOfGroup(group);
    return node ? node->GetTaskpadDescription(text) : S_FALSE;
}

HRESULT CTVGComponent::GetBackground(LPOLESTR group, MMC_TASK_DISPLAY_OBJECT* background) {
    CConsoleNode* node = NodeOfGroup(group);
    return node ? node->GetTaskpadBackground(background) : S_FALSE;
}

HRESULT CTVGComponent::GetListPadInfo(LPOLESTR group, MMC_LISTPAD_INFO* info) {
    CConsoleNode* node = NodeOfGroup(group);
    return node ? node->GetListPadInfo(info) : S_FALSE;
}

const std::vector<UINT>& CTVGComponent::ToolbarResources() {
    // The platform offers no enumeration of a module's resources: the toolbar
    // resources are listed with the resource identifiers.
    static const std::vector<UINT> ids(kToolbarResources.begin(), kToolbarResources.end());
    return ids;
}

// Takes the toolbars off the bar but keeps them in m_toolbars, so that a later selection can
// attach them again without building them anew.
void CTVGComponent::DetachAll() {
    for (auto& [id, bar] : m_toolbars)
        if (bar.attached && m_controlbar) {
            m_controlbar->Detach(bar.toolbar.get());
            bar.attached = false;
        }
}

HRESULT CTVGComponent::SetControlbar(IControlbar* bar) {
    if (!bar) {
        // The order matters: Detach needs both the toolbar and the control bar, so the map is
        // cleared and the bar released only afterwards.
        DetachAll();
        m_toolbars.clear();
        m_controlbar.reset();
        return S_OK;
    }
    m_controlbar = platform::ComPtr<IControlbar>(bar);
    // All toolbars are built up front but stay detached; ControlbarNotify attaches the one a
    // selected node asks for. An empty toolbar resource returns S_FALSE and does not stop the
    // loop.
    for (UINT id : ToolbarResources()) {
        HRESULT hr = CreateToolbar(id);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

// Builds a toolbar from an RT_TOOLBAR resource: four 16-bit words (version 1, button width, button
// height, item count), then one command id per item. The pictures come from the bitmap resource
// with the same id.
HRESULT CTVGComponent::CreateToolbar(UINT resourceId) {
    if (!m_controlbar) return E_UNEXPECTED;
    const HMODULE module = ResourceModule();
    HRSRC res = FindResourceW(module, MAKEINTRESOURCEW(resourceId), RT_TOOLBAR);
    if (!res)
        return HRESULT_FROM_WIN32(GetLastError() ? GetLastError() : ERROR_RESOURCE_DATA_NOT_FOUND);
    HGLOBAL data = LoadResource(module, res);
    auto* p = static_cast<const BYTE*>(LockResource(data));
    const DWORD size = SizeofResource(module, res);
    if (!p)
        return HRESULT_FROM_WIN32(GetLastError() ? GetLastError() : ERROR_RESOURCE_DATA_NOT_FOUND);
    auto word = [&](std::size_t i) { return WORD(p[2 * i] | (p[2 * i + 1] << 8)); };
    // The eight header bytes must be there before word() may read indexes 0 to 3. The second size
    // check covers the ids: five items need 8 + 2 * 5 = 18 bytes.
    if (size < 8) return E_UNEXPECTED;
    if (word(0) != 1) return E_UNEXPECTED;
    const int width = word(1), height = word(2), items = word(3);
    if (size < 8u + 2u * unsigned(items)) return E_UNEXPECTED;
    if (items == 0) return S_FALSE;
    HBITMAP bitmap =
        HBITMAP(LoadImageW(module, MAKEINTRESOURCEW(resourceId), IMAGE_BITMAP, 0, 0, 0));
    if (!bitmap) return E_UNEXPECTED;
    platform::ComPtr<IUnknown> control;
    HRESULT hr = m_controlbar->Create(TOOLBAR, this, control.put());
    platform::ComPtr<IToolbar> toolbar;
    if (SUCCEEDED(hr)) hr = control.As(&toolbar);
    // Light grey, RGB(192, 192, 192), is the colour the toolbar treats as transparent in the
    // pictures.
    if (SUCCEEDED(hr)) hr = toolbar->AddBitmap(items, bitmap, width, height, RGB(192, 192, 192));
    DeleteObject(bitmap);
    if (FAILED(hr)) return hr;
    int image = 0;
    for (int i = 0; i < items; ++i) {
        // Command 0 is a separator and uses no picture, so image moves on only for real buttons:
        // the ids 10, 0, 11 get picture 0, a separator and picture 1.
        const WORD command = word(4 + std::size_t(i));
        MMCBUTTON button{};
        std::u16string tip;
        if (command) {
            tip = LoadConsoleString(command);
            button.nBitmap = image++;
            button.idCommand = command;
            button.fsState = TBSTATE_ENABLED;
            button.fsType = TBSTYLE_BUTTON;
            button.lpButtonText = const_cast<LPOLESTR>(u"");
            button.lpTooltipText = tip.data();
        } else {
            button.fsType = TBSTYLE_SEP;
        }
        hr = toolbar->AddButtons(1, &button);
        if (FAILED(hr)) return hr;
    }
    // Stored only when every button has been added, so m_toolbars never holds a half-built
    // toolbar.
    m_toolbars[resourceId] = Toolbar{toolbar, false};
    return S_OK;
}

HRESULT CTVGComponent::ControlbarNotify(MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM param) {
    if (!m_controlbar) return E_UNEXPECTED;
    switch (event) {
        case MMCN_SELECT: {
            // The data object is in param for a selection but in arg for a button click below.
            CConsoleNode* node = OwningNode(reinterpret_cast<IDataObject*>(param));
            if (!node) return S_OK;
            const UINT id = node->GetToolbarId();
            if (id == 0) return S_OK;
            auto it = m_toolbars.find(id);
            if (it == m_toolbars.end()) return E_UNEXPECTED;
            const bool selected = HIWORD(DWORD(arg)) != 0;
            // The attached flag makes repeated selections harmless: a toolbar is attached once and
            // detached only if it is on the bar.
            if (selected && !it->second.attached) {
                m_controlbar->Attach(TOOLBAR, it->second.toolbar.get());
                it->second.attached = true;
            } else if (!selected && it->second.attached) {
                m_controlbar->Detach(it->second.toolbar.get());
                it->second.attached = false;
            }
            // Comes after the attaching, because SetToolbarButtonState skips toolbars that are not
            // attached and the button states would be lost.
            node->UpdateToolbar(this);
            return S_OK;
        }
        case MMCN_DESELECT_ALL:
            DetachAll();
            return S_OK;
        case MMCN_BTN_CLICK: {
            CConsoleNode* node = OwningNode(reinterpret_cast<IDataObject*>(arg));
            if (!node) return S_OK;
            return node->OnToolbarClick(this, m_controlbar.get(), LONG(param));
        }
        default:
            return S_OK;
    }
}

// Goes to each attached toolbar without checking which one holds the command; detached ones get
// their states when their node is next selected.
void CTVGComponent::SetToolbarButtonState(int commandId, MMC_BUTTON_STATE state, BOOL on) {
    for (auto& [id, bar] : m_toolbars)
        if (bar.attached) bar.toolbar->SetButtonState(commandId, state, on);
}

}  // namespace console

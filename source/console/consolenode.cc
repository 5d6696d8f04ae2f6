// The node framework of consolenode.h.
#include "consolenode.h"

#include <algorithm>

#include "componentdata.h"
#include "consoleres.h"
#include "dataobject.h"
#include "errortext.h"
#include "platform/comobj.h"

namespace console {

namespace {

// Both strips are shared by all nodes, so code that gets them from SmallStrip or LargeStrip must
// not delete them.
HBITMAP g_smallStrip = nullptr;
HBITMAP g_largeStrip = nullptr;
// Borrowed, not copied: whoever sets the caption must keep the string alive and clear the pointer
// before freeing it, as the destructor of TVGComponentData does.
const char16_t* g_caption = nullptr;

void LoadStrips() {
    if (g_smallStrip && g_largeStrip) return;
    // Each handle is tested on its own, so a strip that failed to load is tried again when the
    // next node is constructed, while the loaded one is kept.
    if (!g_smallStrip)
        g_smallStrip = HBITMAP(LoadImageW(ResourceModule(), MAKEINTRESOURCEW(IDB_STRIP16),
                                          IMAGE_BITMAP, 0, 0, LR_DEFAULTCOLOR));
    if (!g_largeStrip)
        g_largeStrip = HBITMAP(LoadImageW(ResourceModule(), MAKEINTRESOURCEW(IDB_STRIP32),
                                          IMAGE_BITMAP, 0, 0, LR_DEFAULTCOLOR));
}

}  // namespace

const char16_t* MessageCaption() {
    return g_caption;
}
void SetMessageCaption(const char16_t* caption) {
    g_caption = caption;
}
int ShowWarning(HWND owner, const std::u16string& text, UINT type) {
    return MessageBoxW(owner, text.c_str(), MessageCaption(), type | MB_ICONWARNING);
}
HRESULT ShowConsoleError(IConsole* console, UINT leadId, const ComError& error) {
    HWND main = nullptr;
    if (console) console->GetMainWindow(&main);
    ShowWarning(main, ComposeErrorText(leadId, error), MB_OK);
    // The result is a failure code even if the error carries a success code, so callers can return
    // it directly.
    return FAILED(error.Error()) ? error.Error() : E_FAIL;
}

HBITMAP CConsoleNode::SmallStrip() {
    return g_smallStrip;
}
HBITMAP CConsoleNode::LargeStrip() {
    return g_largeStrip;
}

CConsoleNode::CConsoleNode(TVGComponentData* owner, CConsoleNode* parent)
    : m_pParent(parent), m_pOwner(owner) {
    // The node keeps its owner alive, but the parent is a plain pointer. Construction does not
    // enter the node in the parent's list; InsertScopeItem does that.
    if (m_pOwner) m_pOwner->AddRef();
    LoadStrips();
}

CConsoleNode::~CConsoleNode() {
    // The node owns both lists and deletes their members. It does not leave its parent's list
    // here, so RemoveFromScope must come first when a single node is deleted. The owner goes last,
    // since this may be its final reference.
    ReleaseChildren();
    ReleaseResultItems();
    if (m_pOwner) m_pOwner->Release();
}

bool CConsoleNode::ExpandScope(IConsoleNameSpace*) {
    // Children enter the console only on the first expansion; later calls insert nothing, and
    // InsertScopeItem handles children that arrive afterwards.
    if (!m_bExpanded)
        for (CConsoleNode* child : m_children) InsertChildScopeItem(child);
    m_bExpanded = true;
    return !m_children.empty();
}

HRESULT CConsoleNode::InsertScopeItem(CConsoleNode* child) {
    // From here on this node owns the child, even if the console refuses the item below. Adding it
    // first also makes the count right: the first child of a collapsed node reports 1, which gives
    // the node its expand sign, while the child's own item waits for ExpandScope.
    m_children.push_back(child);
    if (m_hScopeItem && m_pOwner) {
        platform::ComPtr<IConsoleNameSpace2> nameSpace(m_pOwner->GetNameSpace(), false);
        if (nameSpace) {
            SCOPEDATAITEM item{};
            item.mask = SDI_CHILDREN;
            item.ID = m_hScopeItem;
            item.cChildren = int(m_children.size());
            nameSpace->SetItem(&item);
        }
    }
    if (m_bExpanded) return InsertChildScopeItem(child);
    return S_OK;
}

HRESULT CConsoleNode::InsertChildScopeItem(CConsoleNode* child) {
    if (!m_pOwner) return E_UNEXPECTED;
    platform::ComPtr<IConsoleNameSpace2> nameSpace(m_pOwner->GetNameSpace(), false);
    if (!nameSpace) return E_UNEXPECTED;
    SCOPEDATAITEM item{};
    item.mask = SDI_STR | SDI_PARAM | SDI_CHILDREN;
    // The console asks for the name through GetDisplayInfo whenever it needs it, so a rename needs
    // no stored text. The child's address in lParam comes back as its cookie, so the child must
    // outlive its item.
    item.displayname = MMC_CALLBACK;
    item.lParam = reinterpret_cast<LPARAM>(child);
    item.cChildren = int(child->Children().size());
    item.relativeID = m_hScopeItem;
    // A negative index means no image; the mask bit then stays off and the console uses its
    // default.
    if (int image = child->GetImage(); image >= 0) {
        item.mask |= SDI_IMAGE;
        item.nImage = image;
    }
    if (int open = child->GetOpenImage(); open >= 0) {
        item.mask |= SDI_OPENIMAGE;
        item.nOpenImage = open;
    }
    HRESULT hr = nameSpace->InsertItem(&item);
    if (FAILED(hr)) return hr;
    // InsertItem fills in the id. The child needs it to place its own children and to be removed
    // later.
    child->SetScopeItemId(item.ID);
    return hr;
}

void CConsoleNode::ReleaseChildren() {
    // The list is emptied before the first deletion, so code run by a child's destructor cannot
    // meet a half-deleted list.
    auto children = std::move(m_children);
    m_children.clear();
    for (CConsoleNode* child : children) delete child;
}

void CConsoleNode::ReleaseResultItems() {
    auto items = std::move(m_resultItems);
    m_resultItems.clear();
    for (CConsoleNode* item : items) delete item;
}

void CConsoleNode::AddResultItem(CConsoleNode* item, IConsole* console) {
    // Stored before insertion, which may throw: the item then already belongs to this node, and
    // the caller must not delete it.
    m_resultItems.push_back(item);
    InsertResultItem(item, console);
}

void CConsoleNode::InsertResultItem(CConsoleNode* item, IConsole* console) {
    if (!console) throw ComError(E_POINTER);
    platform::ComPtr<IResultData> resultData;
    ThrowIfFailed(console->QueryInterface(IID_IResultData, resultData.put_void()));
    RESULTDATAITEM rdi{};
    rdi.mask = RDI_STR | RDI_IMAGE | RDI_PARAM;
    rdi.str = MMC_CALLBACK;
    rdi.nCol = 0;
    rdi.nImage = item->GetImage();
    rdi.lParam = reinterpret_cast<LPARAM>(item);
    ThrowIfFailed(resultData->InsertItem(&rdi));
    item->SetResultItemId(rdi.itemID);
}

bool CConsoleNode::DetachResultItem(CConsoleNode* item) {
    auto it = std::find(m_resultItems.begin(), m_resultItems.end(), item);
    if (it == m_resultItems.end()) return false;
    // Ownership passes to the caller, who must delete the item; its row in the result pane is not
    // touched.
    m_resultItems.erase(it);
    return true;
}

HRESULT CConsoleNode::ShowResultItems(CTVGComponent* component, bool showing) {
    if (!showing || m_resultItems.empty() || !component) return S_OK;
    platform::ComPtr<IConsole2> console(component->GetConsole(), false);
    return GuardConsole(console.get(), IDS_SHOW_LIST_FAILED, [&]() -> HRESULT {
        if (!console) throw ComError(E_UNEXPECTED);
        platform::ComPtr<IResultData> resultData;
        ThrowIfFailed(console->QueryInterface(IID_IResultData, resultData.put_void()));
        // Old rows are cleared first, or each item would appear twice. Reinsertion gives every
        // item a new result id.
        ThrowIfFailed(resultData->DeleteAllRsltItems());
        for (CConsoleNode* item : m_resultItems) InsertResultItem(item, console.get());
        return S_OK;
    });
}

HRESULT CConsoleNode::AddImages(IImageList* images, HSCOPEITEM) {
    if (!images) return E_POINTER;
    return images->ImageListSetStrip(reinterpret_cast<LONG_PTR*>(SmallStrip()),
                                     reinterpret_cast<LONG_PTR*>(LargeStrip()), 0,
                                     RGB(0, 128, 128));
}

HRESULT CConsoleNode::RemoveFromScope(LPARAM) {
    if (m_hScopeItem && m_pOwner) {
        platform::ComPtr<IConsoleNameSpace2> nameSpace(m_pOwner->GetNameSpace(), false);
        if (nameSpace) nameSpace->DeleteItem(m_hScopeItem, TRUE);
        // Clearing the id makes a second call skip the console. The node itself is not deleted;
        // that is left to the caller, as in DeleteNode.
        m_hScopeItem = 0;
    }
    if (m_pParent) {
        auto& siblings = m_pParent->m_children;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
        // Only the loss of the last child matters to the console: going from 2 children to 1 keeps
        // the expand sign, going from 1 to 0 must remove it.
        if (siblings.empty() && m_pParent->m_hScopeItem && m_pOwner) {
            platform::ComPtr<IConsoleNameSpace2> nameSpace(m_pOwner->GetNameSpace(), false);
            if (nameSpace) {
                SCOPEDATAITEM item{};
                item.mask = SDI_CHILDREN;
                item.ID = m_pParent->m_hScopeItem;
                item.cChildren = 0;
                nameSpace->SetItem(&item);
            }
        }
    }
    return S_OK;
}

HRESULT CConsoleNode::CreateDataObject(DATA_OBJECT_TYPES, IDataObject** out) {
    if (!out) return E_INVALIDARG;
    return CreateNodeDataObject(this, out);
}

HRESULT CConsoleNode::OnToolbarClick(CTVGComponent* component, IControlbar* toolbars,
                                     LONG commandId) {
    // A click that a node does not handle climbs from parent to parent; at the top S_FALSE reports
    // it as unhandled.
    if (!m_pParent) return S_FALSE;
    return m_pParent->OnToolbarClick(component, toolbars, commandId);
}

void CConsoleNode::GetHelpTopic(BSTR* topic) {
    if (topic) *topic = SysAllocString(u"");
}

}  // namespace console

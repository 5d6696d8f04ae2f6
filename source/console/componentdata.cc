// The snap-in object of componentdata.h.
#include "componentdata.h"

#include <cstring>

#include "clipformats.h"
#include "component.h"
#include "consoleres.h"
#include "dataobject.h"
#include "document.h"
#include "errortext.h"
#include "fwutil.h"
#include "platform/ui/model.h"
#include "propertychange.h"
#include "rootnode.h"

namespace console {

namespace {

// The console's version check: a console before 1.2 lacks these.
void ShowVersionWarning(bool* shown) {
    // The flag belongs to the calling snap-in object, so each object warns at most once. It is set
    // before the message box opens because the box runs its own message loop, and a call arriving
    // meanwhile must not open a second one.
    if (*shown) return;
    *shown = true;
    MessageBoxW(nullptr, LoadConsoleString(IDS_BAD_MMC_VERSION).c_str(), MessageCaption(),
                MB_OK | MB_ICONERROR);
}

}  // namespace

TVGComponentData::TVGComponentData() = default;

// Exceptions must not cross into COM object creation, so a failed allocation becomes
// E_OUTOFMEMORY. The name is loaded before it is used as caption: SetMessageCaption keeps only the
// pointer, so m_productName must not change afterwards.
HRESULT TVGComponentData::FinalConstruct() {
    try {
        m_productName = LoadConsoleString(IDS_PRODUCT_NAME);
        m_pRoot = new CRootNode(this);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    // The root holds a reference on its owner; the console's Destroy breaks the cycle.
    SetMessageCaption(m_productName.c_str());
    return S_OK;
}

TVGComponentData::~TVGComponentData() {
    // The pointers are compared, not the texts. A later snap-in object may have put its own
    // caption in place, and that one must stay; this object's pointer must go before its string is
    // freed.
    if (MessageCaption() == m_productName.c_str()) SetMessageCaption(nullptr);
}

// Answers for the base interfaces of those listed in the ComObject template arguments, such as
// IPersist for IPersistStream.
bool TVGComponentData::QueryExtra(REFIID riid, void** ppv) {
    if (riid == IID_IExtendPropertySheet) {
        *ppv = static_cast<IExtendPropertySheet*>(this);
        return true;
    }
    if (riid == IID_IPersist) {
        *ppv = static_cast<IPersist*>(static_cast<IPersistStream*>(this));
        return true;
    }
    if (riid == IID_ISnapinHelp) {
        *ppv = static_cast<ISnapinHelp*>(this);
        return true;
    }
    return false;
}

IConsole2* TVGComponentData::GetConsole() {
    if (m_console) m_console->AddRef();
    return m_console.get();
}

IConsoleNameSpace2* TVGComponentData::GetNameSpace() {
    if (m_nameSpace) m_nameSpace->AddRef();
    return m_nameSpace.get();
}

// Each step runs only if the one before succeeded, so hr ends as the first failure. A console that
// lacks one of the two interfaces answers E_NOINTERFACE, which is what brings up the version
// warning; other failures are only returned.
HRESULT TVGComponentData::Initialize(IUnknown* unknown) {
    if (!unknown) return E_POINTER;
    // The window classes in which pages host ActiveX controls and the HTML view.
    platform::ui::RegisterUiClasses();
    HRESULT hr = unknown->QueryInterface(IID_IConsoleNameSpace2, m_nameSpace.put_void());
    if (SUCCEEDED(hr)) hr = unknown->QueryInterface(IID_IConsole2, m_console.put_void());
    if (SUCCEEDED(hr)) {
        platform::ComPtr<IImageList> images;
        hr = m_console->QueryScopeImageList(images.put());
        if (SUCCEEDED(hr) && images) {
            HBITMAP small16 = HBITMAP(LoadImageW(ResourceModule(), MAKEINTRESOURCEW(IDB_STRIP16),
                                                 IMAGE_BITMAP, 0, 0, LR_DEFAULTCOLOR));
            HBITMAP large32 = HBITMAP(LoadImageW(ResourceModule(), MAKEINTRESOURCEW(IDB_STRIP32),
                                                 IMAGE_BITMAP, 0, 0, LR_DEFAULTCOLOR));
            // The last argument is the bitmaps' mask colour, drawn as transparent, and must match
            // the one in CConsoleNode::AddImages. These two bitmaps are private copies and are
            // deleted below whatever the call returned, unlike the shared strips that the nodes
            // use.
            hr = images->ImageListSetStrip(reinterpret_cast<LONG_PTR*>(small16),
                                           reinterpret_cast<LONG_PTR*>(large32), 0,
                                           RGB(0, 128, 128));
            if (small16) DeleteObject(small16);
            if (large32) DeleteObject(large32);
        }
    }
    if (hr == E_NOINTERFACE) ShowVersionWarning(&m_bVersionWarningShown);
    return hr;
}

HRESULT TVGComponentData::CreateComponent(IComponent** component) {
    if (!component) return E_POINTER;
    *component = nullptr;
    CTVGComponent* view = nullptr;
    HRESULT hr = CTVGComponent::CreateObject(&view);
    if (FAILED(hr)) return hr;
    // The view needs its owner before the console gets hold of it. QueryInterface then adds the
    // console's reference and Release gives up the one held here, so a failed query does not leave
    // the view behind.
    view->SetOwner(this);
    hr = view->QueryInterface(IID_IComponent, reinterpret_cast<void**>(component));
    view->Release();
    return hr;
}

HRESULT TVGComponentData::Notify(IDataObject* object, MMC_NOTIFY_TYPE event, LPARAM arg,
                                 LPARAM param) {
    // This event is handled before the data object is looked at, because the console sends it
    // without one; the change itself travels in param.
    if (event == MMCN_PROPERTY_CHANGE) {
        return DeliverPropertyChange(param, m_console.get(), TRUE);
    }
    if (IS_SPECIAL_DATAOBJECT(object)) return S_FALSE;
    return GuardConsole(m_console.get(), IDS_OPERATION_FAILED, [&]() -> HRESULT {
        CConsoleNode* node = GetNodeFromDataObject(object);
        if (!node) return S_FALSE;
        // The console inserts the static root itself, so InsertChildScopeItem never records an id
        // for it. On an expand event param is that id, and it must be stored before ExpandScope,
        // which places the children under it.
        if (node == m_pRoot) node->SetScopeItemId(HSCOPEITEM(param));
        switch (event) {
            case MMCN_DELETE:
                // A server is taken out of the tree only when the user agrees.
                if (node->GetNodeType() == kServerNodeType) {
                    static_cast<CServerNode*>(node)->Remove(m_console.get());
                    return S_OK;
                }
                return DeleteNode(node);
            case MMCN_EXPAND:
                node->ExpandScope(m_nameSpace.get());
                return S_OK;
            default:
                return S_FALSE;
        }
    });
}

// The order matters: RemoveFromScope also takes the node out of its parent's list, and without
// that the parent would delete it a second time later. On failure the node stays alive and the
// document is not marked changed. After success the caller's pointer is dead.
HRESULT TVGComponentData::DeleteNode(CConsoleNode* node) {
    if (!node) return E_POINTER;
    HRESULT hr = node->RemoveFromScope(0);
    if (SUCCEEDED(hr)) {
        delete node;
        m_bDirty = true;
    }
    return hr;
}

HRESULT TVGComponentData::Destroy() {
    // The interfaces go first, so nodes being destroyed get null from GetConsole and GetNameSpace.
    // The root pointer is nulled before the deletion starts, and deleting the root gives back the
    // reference it holds on this object.
    m_console.reset();
    m_nameSpace.reset();
    delete std::exchange(m_pRoot, nullptr);
    return S_OK;
}

HRESULT TVGComponentData::QueryDataObject(MMC_COOKIE cookie, DATA_OBJECT_TYPES type,
                                          IDataObject** object) {
    // Special cookies are reserved marker values, not addresses, and must be turned away before
    // the cast. Any other nonzero cookie is the node address that InsertChildScopeItem stored in
    // lParam; 0 stands for the root, which is gone after Destroy.
    if (IS_SPECIAL_COOKIE(cookie)) return E_UNEXPECTED;
    CConsoleNode* node = cookie == 0 ? m_pRoot : reinterpret_cast<CConsoleNode*>(cookie);
    if (!node) return E_UNEXPECTED;
    return CreateNodeDataObject(node, object);
}

HRESULT TVGComponentData::GetDisplayInfo(SCOPEDATAITEM* item) {
    if (!item) return E_POINTER;
    // The static root is the console's item of cookie 0, as in QueryDataObject.
    CConsoleNode* node = item->lParam ? reinterpret_cast<CConsoleNode*>(item->lParam) : m_pRoot;
    if (!node) return S_FALSE;
    if (item->mask & SDI_STR) {
        // The text must outlive the call: the node keeps it until asked again.
        static thread_local std::u16string text;
        // One buffer per thread serves all nodes, so the text handed out is valid only until the
        // next call that asks for a name.
        text = node->GetDisplayName(0);
        item->displayname = text.data();
    }
    if (item->mask & SDI_IMAGE) item->nImage = node->GetImage();
    return S_FALSE;
}

HRESULT TVGComponentData::CompareObjects(IDataObject* a, IDataObject* b) {
    CConsoleNode* x = GetNodeFromDataObject(a);
    CConsoleNode* y = GetNodeFromDataObject(b);
    // Equality goes by cookie, so two data objects made separately for one node compare equal. An
    // object without a node equals nothing, not even itself.
    return x && y && x->GetCookie() == y->GetCookie() ? S_OK : S_FALSE;
}

HRESULT TVGComponentData::CreatePropertyPages(IPropertySheetCallback* callback, LONG_PTR handle,
                                              IDataObject* object) {
    return CreateNodePropertyPages(m_console.get(), object, callback, handle, E_UNEXPECTED);
}

HRESULT TVGComponentData::QueryPagesFor(IDataObject* object) {
    return QueryNodePagesFor(object);
}

HRESULT TVGComponentData::GetWatermarks(IDataObject*, HBITMAP* watermark, HBITMAP* header,
                                        HPALETTE* palette, BOOL* stretch) {
    return NoWatermarks(watermark, header, palette, stretch);
}

HRESULT TVGComponentData::AddMenuItems(IDataObject* object, IContextMenuCallback* callback,
                                       LONG* allowed) {
    CConsoleNode* node = GetNodeFromDataObject(object);
    if (!node) return E_UNEXPECTED;
    return GuardConsole(m_console.get(), IDS_OPERATION_FAILED,
                        [&] { return node->AddMenuItems(callback, allowed); });
}

HRESULT TVGComponentData::Command(LONG commandId, IDataObject* object) {
    CConsoleNode* node = GetNodeFromDataObject(object);
    if (!node) return E_ABORT;
    return GuardConsole(m_console.get(), IDS_OPERATION_FAILED, [&] {
        return node->Command(commandId, this, true, m_console.get(), object);
    });
}

HRESULT TVGComponentData::GetClassID(CLSID* clsid) {
    if (!clsid) return E_POINTER;
    *clsid = m_pRoot ? m_pRoot->GetNodeType() : kRootNodeType;
    return S_OK;
}

HRESULT TVGComponentData::IsDirty() {
    return m_bDirty ? S_OK : S_FALSE;
}

// Failures are shown to the user but never returned, so the console document still opens with the
// servers read so far. A document of a newer version than kDocumentVersion is left unread without
// a message.
HRESULT TVGComponentData::Load(IStream* stream) {
    if (!stream || !m_pRoot) return S_OK;
    try {
        DWORD version = 0, count = 0;
        ThrowIfFailed(ReadDocumentHeader(stream, &version, &count));
        if (version <= kDocumentVersion) {
            const bool withFilters = CServerNode::EntriesCarryFilterLists(stream, version, count);
            for (DWORD i = 0; i < count; ++i) {
                auto* server = new CServerNode(this, m_pRoot);
                // Entries follow one another in the stream, so after a failed one the start of the
                // next is unknown and reading stops. With a count of 3 and a failure at i = 1, the
                // tree keeps one server. A server joins the root only once loaded; until then it
                // is deleted here.
                if (!server->Load(stream, version, withFilters)) {
                    delete server;
                    break;
                }
                m_pRoot->AddServer(server);
            }
        }
    } catch (const ComError& e) {
        ShowConsoleError(m_console.get(), IDS_LOAD_STATE_FAILED, e);
    } catch (const std::bad_alloc&) {
        ShowConsoleError(m_console.get(), IDS_LOAD_STATE_FAILED, ComError(E_OUTOFMEMORY));
    }
    return S_OK;
}

HRESULT TVGComponentData::Save(IStream* stream, BOOL clearDirty) {
    try {
        if (!stream) throw ComError(E_POINTER);
        // The servers are collected first because their number goes into the header, ahead of the
        // entries. Children of other node types are left out of both, so the count matches the
        // list that is written.
        std::vector<CServerNode*> servers;
        if (m_pRoot)
            for (CConsoleNode* child : m_pRoot->Children())
                if (child->GetNodeType() == kServerNodeType)
                    servers.push_back(static_cast<CServerNode*>(child));
        ThrowIfFailed(WriteDocumentHeader(stream, DWORD(servers.size())));
        for (CServerNode* server : servers)
            if (!server->Save(stream)) break;
    } catch (const ComError& e) {
        ShowConsoleError(m_console.get(), IDS_SAVE_STATE_FAILED, e);
    } catch (const std::bad_alloc&) {
        ShowConsoleError(m_console.get(), IDS_SAVE_STATE_FAILED, ComError(E_OUTOFMEMORY));
    }
    if (clearDirty) m_bDirty = false;
    return S_OK;
}

HRESULT TVGComponentData::GetSizeMax(ULARGE_INTEGER*) {
    return S_OK;
}

HRESULT TVGComponentData::GetHelpTopic(LPOLESTR* file) {
    if (!file) return E_UNEXPECTED;
    *file = nullptr;
    std::u16string path;
    if (FAILED(GetModuleFileNameString(ResourceModule(), path)) || path.size() >= 260)
        return E_UNEXPECTED;
    // The cut keeps the separator: for C:\App\x.dll the last slash is at index 6, the first 7
    // characters remain, and the topic becomes C:\App\GuideZtr.chm.
    auto slash = path.find_last_of(u"\\/");
    if (slash == std::u16string::npos) return E_UNEXPECTED;
    std::u16string topic = path.substr(0, slash + 1) + kHelpFile;
    // The console frees this text, so it must come from CoTaskMemAlloc. At most 259 characters are
    // copied, which puts the terminator at index 259 or below, inside the 261 allocated.
    auto* out = static_cast<LPOLESTR>(CoTaskMemAlloc(261 * sizeof(char16_t)));
    if (!out) return E_UNEXPECTED;
    const std::size_t n = std::min<std::size_t>(topic.size(), 259);
    std::memcpy(out, topic.data(), n * sizeof(char16_t));
    out[n] = 0;
    *file = out;
    return S_OK;
}

HRESULT TVGComponentData::GetLinkedTopics(LPOLESTR* files) {
    // S_FALSE tells the console that there are no further help files; the output is cleared so
    // that it finds no stray pointer.
    if (files) *files = nullptr;
    return S_FALSE;
}

}  // namespace console

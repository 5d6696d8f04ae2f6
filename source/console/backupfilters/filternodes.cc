// The backup storage root with its filter children (filternodes.h).
#include "filternodes.h"

#include "console/component.h"
#include "console/componentdata.h"
#include "console/consoleres.h"
#include "console/errortext.h"
#include "console/serverconn.h"
#include "console/servernode.h"
#include "filterconditions.h"
#include "filterres.h"

namespace console::backupfilters {

namespace {

// Whether the server answers: the failure when it does not.
HRESULT CheckServer(CServerConnection* connection) {
    // Both a missing connection and a missing watchdog count as no connection; otherwise a NoOp
    // call shows whether the server still answers. The callers use this before opening a sheet.
    try {
        if (!connection) throw ComError(kNoConnection);
        platform::ComPtr<IWatchdog> watchdog = connection->GetWatchdog();
        if (!watchdog) throw ComError(kNoConnection);
        ThrowIfFailed(watchdog->NoOp(0));
        return S_OK;
    } catch (const ComError& e) {
        // An exception may carry a code that is no failure. It becomes E_FAIL, because the callers
        // test with FAILED and would otherwise go on.
        return FAILED(e.Error()) ? e.Error() : E_FAIL;
    }
}

// Properties and refresh (and delete on a filter node) offered while selected;
// properties is the default verb then.
HRESULT SetScopeVerbs(CTVGComponent* component, bool selecting, bool withDelete) {
    // Being called without a view is not an error, so this gives S_FALSE, which passes a FAILED
    // test.
    if (!component) return S_FALSE;
    platform::ComPtr<IConsole2> console(component->GetConsole(), false);
    if (!console) return E_UNEXPECTED;
    platform::ComPtr<IConsoleVerb> verb;
    HRESULT hr = console->QueryConsoleVerb(verb.put());
    if (FAILED(hr)) return hr;
    std::vector<MMC_CONSOLE_VERB> verbs{MMC_VERB_PROPERTIES, MMC_VERB_REFRESH};
    if (withDelete) verbs.push_back(MMC_VERB_DELETE);
    for (MMC_CONSOLE_VERB v : verbs) {
        // The verbs stay enabled in both directions, and selecting or leaving the node only shows
        // or hides them. The first failure ends the loop, so later verbs keep their state.
        hr = verb->SetVerbState(v, ENABLED, TRUE);
        if (SUCCEEDED(hr)) hr = verb->SetVerbState(v, HIDDEN, selecting ? FALSE : TRUE);
        if (FAILED(hr)) return hr;
    }
    return selecting ? verb->SetDefaultVerb(MMC_VERB_PROPERTIES) : S_OK;
}

// The console a delivered change uses: the one it came with from the scope side, the
// component data's otherwise.
platform::ComPtr<IConsole2> ChangeConsole(TVGComponentData* owner, IConsole2* given,
                                          BOOL scopeSide) {
    // A null `given` on the scope side falls through to the owner's console, and without an owner
    // the given one is used even if it is null, so callers have to check the result.
    if (scopeSide && given) return platform::ComPtr<IConsole2>(given);
    return owner ? platform::ComPtr<IConsole2>(owner->GetConsole(), false)
                 : platform::ComPtr<IConsole2>(given);
}

void MarkDocumentChanged(TVGComponentData* owner) {
    if (owner) owner->SetDirty(true);
}

}  // namespace

// ---- the root ------------------------------------------------------------------------

CFilterRootNode::CFilterRootNode(TVGComponentData* owner, CConsoleNode* server,
                                 CServerConnection* connection, VaultFilterList* filters)
    : CBackupNode(owner, server, connection), m_pFilters(filters) {
    // Without a filter list the root has no children, and it offers neither the menu item nor the
    // toolbar for a new filter.
    if (!m_pFilters) return;
    for (const auto& [id, filter] : m_pFilters->Filters())
        m_children.push_back(new CFilterNode(owner, this, connection, m_pFilters, id));
}

CFilterRootNode::~CFilterRootNode() {
    // Sheet sessions are created with a pointer to this node. Releasing them here, not in a base
    // destructor, means that the derived part of the node still exists while they go.
    ReleaseSheets();
}

HRESULT CFilterRootNode::OnSelect(CTVGComponent* component, bool scopeItem, bool selecting) {
    CBackupNode::OnSelect(component, scopeItem, selecting);
    return SetScopeVerbs(component, selecting, false);
}

HRESULT CFilterRootNode::CreatePropertyPages(IPropertySheetCallback* callback, LONG_PTR handle) {
    // The console asks for the root's own sheet and for a new filter's sheet through this same
    // method; the flag set by OpenNewFilterSheet is what tells them apart.
    if (!m_bNewFilterPending) return CBackupNode::CreatePropertyPages(callback, handle);
    // Cleared before anything can fail, so that an early return does not turn the next request for
    // the root's own pages into a new filter.
    m_bNewFilterPending = false;
    const HRESULT hr = CheckServer(Connection());
    if (FAILED(hr)) return hr;
    if (!callback || !m_pFilters) return E_UNEXPECTED;
    try {
        std::vector<std::u16string> taken;
        // The names the children show now are collected so that the proposed name does not repeat
        // one of them.
        for (CConsoleNode* child : m_children) taken.push_back(child->GetDisplayName(0));
        const VaultFilter filter =
            MakeNewFilter(UniqueFilterName(LoadConsoleString(IDS_NEW_FILTER_NAME), taken));
        auto* session = new CFilterPSMutualPoint(handle, Connection(), this, filter, true);
        // Holds the session's first reference until the end of the block. If adding the pages
        // throws, the session is released instead of leaking.
        platform::ComPtr<CFilterPSMutualPoint> held(session, false);
        AddFilterPages(callback, session);
        return S_OK;
    } catch (const ComError& e) {
        return e.Error();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CFilterRootNode::AddMenuItems(IContextMenuCallback* callback, LONG* allowed) {
    if (!callback || !allowed || !(*allowed & CCM_INSERTIONALLOWED_TOP) || !m_pFilters) return S_OK;
    return AddConsoleMenuItem(callback, IDS_NEW_FILTER_MENU, IDS_NEW_FILTER_STATUS,
                              kNewFilterCommand, 0);
}

HRESULT CFilterRootNode::Command(LONG commandId, void* caller, bool scopeSide, IConsole* console,
                                 IDataObject*) {
    if (commandId != kNewFilterCommand) return E_UNEXPECTED;
    return OpenNewFilterSheet(console, caller, scopeSide);
}

HRESULT CFilterRootNode::OnToolbarClick(CTVGComponent* component, IControlbar* toolbars,
                                        LONG commandId) {
    if (commandId == kNewFilterButton && component) {
        platform::ComPtr<IConsole2> console(component->GetConsole(), false);
        // The component is passed as the caller with `scopeSide` false; the two have to agree,
        // since the flag decides which type the pointer is cast back to.
        return OpenNewFilterSheet(console.get(), component, false);
    }
    CConsoleNode::OnToolbarClick(component, toolbars, commandId);
    // The base class's result is dropped, so a click on another button is reported as handled.
    return S_OK;
}

void CFilterRootNode::UpdateToolbar(CTVGComponent* component) {
    if (!component) return;
    component->SetToolbarButtonState(kNewFilterButton, ENABLED, TRUE);
    component->SetToolbarButtonState(kNewFilterButton, HIDDEN, FALSE);
}

UINT CFilterRootNode::GetToolbarId() {
    return m_pFilters ? IDR_FILTER_TOOLBAR : 0;
}

// `caller` must be the component data when `scopeSide` is true and the view's component when it is
// false. It arrives as void*, so only the flag says which cast is right. The cast then goes
// through one interface, as a class with several COM interfaces has more than one path to
// IUnknown.
HRESULT CFilterRootNode::OpenNewFilterSheet(IConsole* console, void* caller, bool scopeSide) {
    // Set before the sheet is built, because AddPrimaryPages calls back into CreatePropertyPages,
    // which reads it.
    m_bNewFilterPending = true;
    const HRESULT hr = GuardConsole(console, IDS_OPERATION_FAILED, [&]() -> HRESULT {
        if (!console || !caller) throw ComError(E_UNEXPECTED);
        ThrowIfFailed(CheckServer(Connection()));
        platform::ComPtr<IPropertySheetProvider> provider;
        ThrowIfFailed(console->QueryInterface(IID_IPropertySheetProvider, provider.put_void()));
        platform::ComPtr<IDataObject> object;
        ThrowIfFailed(CreateDataObject(CCT_SCOPE, object.put()));
        const std::u16string title = LoadConsoleString(IDS_NEW_FILTER_TITLE);
        // The node's address is the sheet's cookie, and MMC_PSO_NO_PROPTITLE keeps the console
        // from adding its own word for properties to the title.
        ThrowIfFailed(provider->CreatePropertySheet(title.c_str(), TRUE,
                                                    reinterpret_cast<MMC_COOKIE>(this),
                                                    object.get(), MMC_PSO_NO_PROPTITLE));
        // The extension that is asked for the pages: the component data for the scope
        // pane, the view's component for the result pane.
        IUnknown* unknown =
            scopeSide ? static_cast<IUnknown*>(
                            static_cast<IComponentData*>(static_cast<TVGComponentData*>(caller)))
                      : static_cast<IUnknown*>(
                            static_cast<IComponent*>(static_cast<CTVGComponent*>(caller)));
        const HRESULT added = provider->AddPrimaryPages(unknown, TRUE, nullptr, scopeSide);
        if (FAILED(added)) {
            provider->Show(0, 0);  // a sheet without pages is dropped
            throw ComError(added);
        }
        ThrowIfFailed(provider->Show(0, 0));
        return S_OK;
    });
    // Whatever happened, the root's next sheet is its own again.
    m_bNewFilterPending = false;
    return hr;
}

HRESULT CFilterRootNode::OnFilterApplied(IConsole2* given, const VaultFilter& filter,
                                         BOOL scopeSide) {
    // A sheet applied before has made its node already: the node takes it from here.
    for (CConsoleNode* child : m_children) {
        auto* node = dynamic_cast<CFilterNode*>(child);
        if (node && node->GetNodeType() == filter.id)
            return node->OnFilterApplied(given, filter, scopeSide);
    }
    if (!m_pFilters) return E_UNEXPECTED;
    const DWORD id = m_pFilters->AddFilter(filter);
    // An id of 0 means the list did not take the filter, so no node is made and the document is
    // not marked as changed.
    if (id == 0) return E_FAIL;
    MarkDocumentChanged(m_pOwner);
    // The filter has to be in the list by now, since the node's constructor looks up its display
    // name there by id.
    auto* node = new CFilterNode(m_pOwner, this, Connection(), m_pFilters, id);
    InsertScopeItem(node);
    platform::ComPtr<IConsole2> console = ChangeConsole(m_pOwner, given, scopeSide);
    if (console && m_hScopeItem) console->Expand(m_hScopeItem, TRUE);
    return S_OK;
}

// ---- a filter node ---------------------------------------------------------------------

CFilterNode::CFilterNode(TVGComponentData* owner, CFilterRootNode* root,
                         CServerConnection* connection, VaultFilterList* filters, DWORD filterId)
    : CBackupNode(owner, root, connection, filters->GetFilter(filterId).name),
      m_pFilters(filters),
      m_nFilterId(filterId) {}

CFilterNode::~CFilterNode() {
    ReleaseSheets();
}

void CFilterNode::BuildConditions(backup::QueryConditionList* conditions) {
    // The filter is looked up at each call and not kept in the node, so a changed filter takes
    // effect the next time the list is opened.
    BuildFilterConditions(m_pFilters->GetFilter(m_nFilterId), conditions);
}

GUID CFilterNode::GetNodeType() {
    const VaultFilter* filter = m_pFilters->Find(m_nFilterId);
    // The filter's own GUID serves as the node type, and OnFilterApplied of the root compares
    // against it. GUID_NULL is the answer once the filter is gone from the list.
    return filter ? filter->id : GUID_NULL;
}

HRESULT CFilterNode::OnSelect(CTVGComponent* component, bool scopeItem, bool selecting) {
    CBackupNode::OnSelect(component, scopeItem, selecting);
    return SetScopeVerbs(component, selecting, true);
}

HRESULT CFilterNode::CreatePropertyPages(IPropertySheetCallback* callback, LONG_PTR handle) {
    const HRESULT hr = CheckServer(Connection());
    if (FAILED(hr)) return hr;
    if (!callback) return E_POINTER;
    try {
        // The session starts from the stored filter, and the last argument is false here but true
        // for a filter that is not in the list yet.
        auto* session = new CFilterPSMutualPoint(handle, Connection(), this,
                                                 m_pFilters->GetFilter(m_nFilterId), false);
        platform::ComPtr<CFilterPSMutualPoint> held(session, false);
        AddFilterPages(callback, session);
        return S_OK;
    } catch (const ComError& e) {
        return e.Error();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CFilterNode::RemoveFromScope(LPARAM unused) {
    const HRESULT hr = CBackupNode::RemoveFromScope(unused);
    // The node goes first and the filter after it. If the removal fails, the filter stays in the
    // list and the document is not marked as changed.
    if (SUCCEEDED(hr)) {
        m_pFilters->RemoveFilter(m_nFilterId);
        MarkDocumentChanged(m_pOwner);
    }
    return hr;
}

HRESULT CFilterNode::OnFilterApplied(IConsole2* given, const VaultFilter& filter, BOOL scopeSide) {
    // The stored filter is replaced before any view is told, because the refresh at the end builds
    // its conditions from the list.
    m_pFilters->GetFilter(m_nFilterId) = filter;
    SetDisplayName(filter.name);
    MarkDocumentChanged(m_pOwner);
    platform::ComPtr<IConsole2> console = ChangeConsole(m_pOwner, given, scopeSide);
    // The change is already stored here, so a missing scope item or name space only means there is
    // nothing to redraw, and the call still succeeds.
    if (!m_pOwner || !m_hScopeItem) return S_OK;
    platform::ComPtr<IConsoleNameSpace2> nameSpace(m_pOwner->GetNameSpace(), false);
    if (!nameSpace) return S_OK;
    SCOPEDATAITEM item{};
    item.mask = SDI_STR;
    // The console is told to ask for the text again, which brings the new display name into the
    // tree.
    item.displayname = MMC_TEXTCALLBACK;
    item.ID = m_hScopeItem;
    if (FAILED(nameSpace->SetItem(&item)) || !console) return S_OK;
    // Every view that shows the node opens its list again, with the changed filter.
    platform::ComPtr<IDataObject> object;
    if (SUCCEEDED(CreateDataObject(CCT_SCOPE, object.put())))
        console->UpdateAllViews(object.get(), 0, kHintRefreshNode);
    return S_OK;
}

CConsoleNode* MakeFilterRootNode(TVGComponentData* owner, CConsoleNode* server,
                                 CServerConnection* connection) {
    // The filter list is a member of the server node and the root keeps only its address, so the
    // server node has to outlive the root. A parent of another type gives a root without filters.
    auto* serverNode = dynamic_cast<CServerNode*>(server);
    return new CFilterRootNode(owner, server, connection,
                               serverNode ? &serverNode->Filters() : nullptr);
}

}  // namespace console::backupfilters

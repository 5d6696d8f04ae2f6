// A snap-in for the template views' browser test only: the console's own snap-in
// object, whose connected server nodes get the notification-templates and
// report-templates nodes in place of the stand-ins they show by name until the
// server node makes them itself. Everything else is the console's snap-in unchanged.
#include "console/componentdata.h"
#include "console/dataobject.h"
#include "console/module.h"
#include "console/servernode.h"
#include "console/templates/notifynodes.h"
#include "console/templates/reportnodes.h"
#include "console/templates/templateres.h"
#include "platform/module.h"
#include "platform/regscript.h"

namespace {

using namespace console;

// Wraps one real TVGComponentData and forwards the snap-in calls to it, so that template nodes can
// be added around unchanged console behaviour. The console reaches the wrapper through
// DllGetClassObject and the class table, and FinalConstruct creates the inner object before
// anything is forwarded. The one detour is Notify: after the inner object has handled an
// expansion, AddTemplateNodes swaps the children of a connected server node. The class identifier
// is the wrapper's own, while stream contents, pages and menus come from the inner object.
inline constexpr CLSID CLSID_TemplatesTestSnapin =
    platform::MakeGuid("5B0C7E3A-2F61-4B8E-9C34-7D1E6A9F2B40");

class CTemplatesTestData final
    : public platform::ComObject<CTemplatesTestData, IComponentData, IExtendPropertySheet2,
                                 IExtendContextMenu, IPersistStream> {
public:
    // The forwarding methods use inner_ without a check, so a failed creation has to be returned
    // here. The pointer is adopted with false, which takes over the reference CreateObject gave
    // instead of adding a second one.
    HRESULT FinalConstruct() {
        TVGComponentData* inner = nullptr;
        HRESULT hr = TVGComponentData::CreateObject(&inner);
        if (SUCCEEDED(hr)) inner_ = platform::ComPtr<TVGComponentData>(inner, false);
        return hr;
    }
    // Answers for the base interface IExtendPropertySheet, since the class lists only
    // IExtendPropertySheet2. Any other identifier leaves *ppv as it came in, and the result tells
    // whether a pointer is there.
    bool QueryExtra(REFIID riid, void** ppv) {
        if (riid == IID_IExtendPropertySheet) *ppv = static_cast<IExtendPropertySheet*>(this);
        return *ppv != nullptr;
    }
    HRESULT Initialize(IUnknown* unknown) override { return inner_->Initialize(unknown); }
    HRESULT CreateComponent(IComponent** component) override {
        return inner_->CreateComponent(component);
    }
    // The inner object goes first, so the server node has done its own expansion work before its
    // children are looked at. A zero arg means collapsing and adds nothing. The caller gets the
    // inner result whether or not nodes were added.
    HRESULT Notify(IDataObject* object, MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM param) override {
        HRESULT hr = inner_->Notify(object, event, arg, param);
        if (event == MMCN_EXPAND && arg) AddTemplateNodes(GetNodeFromDataObject(object));
        return hr;
    }
    HRESULT Destroy() override { return inner_->Destroy(); }
    HRESULT QueryDataObject(MMC_COOKIE cookie, DATA_OBJECT_TYPES type,
                            IDataObject** object) override {
        return inner_->QueryDataObject(cookie, type, object);
    }
    HRESULT GetDisplayInfo(SCOPEDATAITEM* item) override { return inner_->GetDisplayInfo(item); }
    HRESULT CompareObjects(IDataObject* a, IDataObject* b) override {
        return inner_->CompareObjects(a, b);
    }
    HRESULT CreatePropertyPages(IPropertySheetCallback* callback, LONG_PTR handle,
                                IDataObject* object) override {
        return inner_->CreatePropertyPages(callback, handle, object);
    }
    HRESULT QueryPagesFor(IDataObject* object) override { return inner_->QueryPagesFor(object); }
    HRESULT GetWatermarks(IDataObject* object, HBITMAP* watermark, HBITMAP* header,
                          HPALETTE* palette, BOOL* stretch) override {
        return inner_->GetWatermarks(object, watermark, header, palette, stretch);
    }
    HRESULT AddMenuItems(IDataObject* object, IContextMenuCallback* callback,
                         LONG* allowed) override {
        return inner_->AddMenuItems(object, callback, allowed);
    }
    HRESULT Command(LONG commandId, IDataObject* object) override {
        return inner_->Command(commandId, object);
    }
    // Must be the wrapper's own identifier: a console file records it to create the snap-in again,
    // and the inner object's would bring back the plain snap-in without the template nodes.
    HRESULT GetClassID(CLSID* clsid) override {
        if (!clsid) return E_POINTER;
        *clsid = CLSID_TemplatesTestSnapin;
        return S_OK;
    }
    HRESULT IsDirty() override { return inner_->IsDirty(); }
    HRESULT Load(IStream* stream) override { return inner_->Load(stream); }
    HRESULT Save(IStream* stream, BOOL clearDirty) override {
        return inner_->Save(stream, clearDirty);
    }
    HRESULT GetSizeMax(ULARGE_INTEGER* size) override { return inner_->GetSizeMax(size); }

private:
    // Runs on each expansion of any node, so it filters: a null node or one of another type fails
    // the cast, and a server that is not connected is left alone.
    void AddTemplateNodes(CConsoleNode* node) {
        auto* server = dynamic_cast<CServerNode*>(node);
        if (!server || !server->IsConnected()) return;
        // A notification-templates node among the children means the swap was already done, so
        // expanding again inserts no duplicates.
        for (CConsoleNode* child : server->Children())
            if (dynamic_cast<templates::CNotifyTemplatesNode*>(child)) return;
        // The server node's stand-ins of the two nodes, shown by name only, give way.
        const std::u16string notify = LoadConsoleString(templates::IDS_NOTIFY_TEMPLATES);
        const std::u16string reports = LoadConsoleString(templates::IDS_REPORT_TEMPLATES);
        // The loop walks its own copy of the list, so deleting children on the way cannot disturb
        // the iteration.
        const std::vector<CConsoleNode*> children = server->Children();
        for (CConsoleNode* child : children) {
            const std::u16string name = child->GetDisplayName(0);
            if (name != notify && name != reports) continue;
            // The scope item goes while its node still exists; after the delete the console would
            // hold an item for a dead object.
            child->RemoveFromScope(0);
            delete child;
        }
        // The new nodes get the inner component data, not this wrapper, and the address of the
        // server's own connection, which therefore has to outlive their use of it.
        server->InsertScopeItem(
            new templates::CNotifyTemplatesNode(inner_.get(), server, &server->Connection()));
        server->InsertScopeItem(
            new templates::CReportTemplatesNode(inner_.get(), server, &server->Connection()));
    }
    platform::ComPtr<TVGComponentData> inner_;
};

const platform::ClassEntry kClasses[] = {
    {&CLSID_TemplatesTestSnapin, &console::CachedFactory<CTemplatesTestData>},
};

}  // namespace

extern "C" [[gnu::visibility("default")]] HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid,
                                                                    LPVOID* ppv) {
    return platform::ServeClassObject(kClasses, clsid, riid, ppv);
}
// S_FALSE keeps the library loaded as long as the module's lock count is above zero.
extern "C" [[gnu::visibility("default")]] HRESULT DllCanUnloadNow() {
    return platform::ModuleLockCount() == 0 ? S_OK : S_FALSE;
}
// Registration and removal run the same script resource, 201, and differ only in the last
// argument, so one script has to describe both.
extern "C" [[gnu::visibility("default")]] HRESULT DllRegisterServer() {
    return platform::UpdateRegistryFromResource(platform::ThisModule(), 201, true);
}
extern "C" [[gnu::visibility("default")]] HRESULT DllUnregisterServer() {
    return platform::UpdateRegistryFromResource(platform::ThisModule(), 201, false);
}

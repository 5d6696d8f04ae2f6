// TVGComponentData: the snap-in object the management console creates once per
// console document, the scope-pane side of the console. It checks the console's
// version, sets the scope image strips, owns the static root node and through it the
// managed servers, creates one CTVGComponent per view, routes scope-pane
// notifications, pages, menus and commands to the node concerned, keeps the server
// list in the console document, and names the help file. Its product name is the
// caption of every message box of the console while it exists.
//
// Thread-safety: the console's user-interface thread only.
#pragma once

#include "platform/comobj.h"
#include "platform/ui/mmc.h"
#include "platform/ui/ole.h"

namespace console {

class CConsoleNode;
class CRootNode;

class TVGComponentData final
    : public platform::ComObject<TVGComponentData, IComponentData, IExtendPropertySheet2,
                                 IExtendContextMenu, IPersistStream, ISnapinHelp2> {
public:
    TVGComponentData();
    ~TVGComponentData() override;
    HRESULT FinalConstruct();
    bool QueryExtra(REFIID riid, void** ppv);

    // IComponentData
    HRESULT Initialize(IUnknown* unknown) override;
    HRESULT CreateComponent(IComponent** component) override;
    HRESULT Notify(IDataObject* object, MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM param) override;
    HRESULT Destroy() override;
    HRESULT QueryDataObject(MMC_COOKIE cookie, DATA_OBJECT_TYPES type,
                            IDataObject** object) override;
    HRESULT GetDisplayInfo(SCOPEDATAITEM* item) override;
    HRESULT CompareObjects(IDataObject* a, IDataObject* b) override;
    // IExtendPropertySheet2
    HRESULT CreatePropertyPages(IPropertySheetCallback* callback, LONG_PTR handle,
                                IDataObject* object) override;
    HRESULT QueryPagesFor(IDataObject* object) override;
    HRESULT GetWatermarks(IDataObject* object, HBITMAP* watermark, HBITMAP* header,
                          HPALETTE* palette, BOOL* stretch) override;
    // IExtendContextMenu
    HRESULT AddMenuItems(IDataObject* object, IContextMenuCallback* callback,
                         LONG* allowed) override;
    HRESULT Command(LONG commandId, IDataObject* object) override;
    // IPersistStream
    HRESULT GetClassID(CLSID* clsid) override;
    HRESULT IsDirty() override;
    HRESULT Load(IStream* stream) override;
    HRESULT Save(IStream* stream, BOOL clearDirty) override;
    HRESULT GetSizeMax(ULARGE_INTEGER* size) override;
    // ISnapinHelp2
    HRESULT GetHelpTopic(LPOLESTR* file) override;
    HRESULT GetLinkedTopics(LPOLESTR* files) override;

    // With a reference added; null when the console did not hand them over.
    IConsole2* GetConsole();
    IConsoleNameSpace2* GetNameSpace();
    void SetDirty(bool dirty) { m_bDirty = dirty; }
    // Takes the node out of the console and deletes it; the node's result.
    HRESULT DeleteNode(CConsoleNode* node);
    HRESULT RemoveServerNode(CConsoleNode* node) { return DeleteNode(node); }
    CRootNode* Root() const { return m_pRoot; }

private:
    platform::ComPtr<IConsole2> m_console;
    platform::ComPtr<IConsoleNameSpace2> m_nameSpace;
    CRootNode* m_pRoot = nullptr;
    bool m_bDirty = false;
    bool m_bVersionWarningShown = false;
    std::u16string m_productName;
};

inline constexpr char16_t kHelpFile[] = u"GuideZtr.chm";

}  // namespace console

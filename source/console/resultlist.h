// The owner-data list provider: the object a node puts in place when its result pane
// shows a virtual list (rows by index, not nodes). The component keeps the current
// one and hands the console's calls for the rows to it; a result-item data object
// keeps a reference to it with the row's cookie.
//
// Thread-safety: called on the console's user-interface thread only.
#pragma once

#include "platform/guid.h"
#include "platform/oleauto.h"
#include "platform/ui/mmc.h"

namespace console {

class CConsoleNode;
class CTVGComponent;

inline constexpr IID IID_IVirtualResultList =
    platform::MakeGuid("e83b557b-bdc8-4b02-8b7b-a858174a2d10");

struct IVirtualResultList : IUnknown {
    // The two the result-item data objects use first: a row's display text (a new
    // BSTR) and its node type (a GUID that lives as long as the provider).
    virtual HRESULT GetItemText(BSTR* text, LONG_PTR item) = 0;
    virtual const GUID* GetItemNodeType(LONG_PTR item) = 0;
    virtual int GetCount() = 0;
    virtual HRESULT GetDisplayInfo(RESULTDATAITEM* item) = 0;
    virtual HRESULT CacheHint(int first, int last) = 0;
    virtual HRESULT Reload() = 0;
    virtual CConsoleNode* GetOwner() = 0;
    virtual HRESULT OnSelect(int index, CTVGComponent* component, bool scopeItem,
                             bool selected) = 0;
    virtual HRESULT DeleteItem(int index, CTVGComponent* component) = 0;
    virtual HRESULT GetHelpTopic(int index, BSTR* topic) = 0;
    virtual HRESULT AddMenuItems(int index, IContextMenuCallback* callback, LONG* allowed) = 0;
    virtual HRESULT Command(int index, CTVGComponent* component, bool scopeSide, IConsole* console,
                            LONG commandId, IDataObject* object) = 0;

protected:
    ~IVirtualResultList() = default;
};

}  // namespace console

TVG_DECLARE_IID(console::IVirtualResultList, console::IID_IVirtualResultList);

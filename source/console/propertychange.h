// The property-change object: what a property sheet hands to MMCPropertyChangeNotify
// after a successful apply (its configuration session, with one reference added for
// the trip). The console brings it back to its user-interface thread as
// MMCN_PROPERTY_CHANGE; the component data (scope side) or the view's component
// (result side) adopts that reference, calls OnPropertyChange with its console and
// releases it.
#pragma once

#include "platform/guid.h"
#include "platform/ui/mmc.h"

namespace console {

inline constexpr IID IID_IPropertyChange =
    platform::MakeGuid("3193d412-e5b3-4471-9b94-9975d15ed7b7");

struct IPropertyChange : IUnknown {
    virtual HRESULT OnPropertyChange(IConsole2* console, BOOL scopeSide) = 0;

protected:
    ~IPropertyChange() = default;
};

// Adopts the reference the parameter carries, calls it and releases it; S_FALSE for
// none.
inline HRESULT DeliverPropertyChange(LPARAM param, IConsole2* console, BOOL scopeSide) {
    auto* change = reinterpret_cast<IPropertyChange*>(param);
    if (!change) return S_FALSE;
    HRESULT hr = change->OnPropertyChange(console, scopeSide);
    change->Release();
    return hr;
}

}  // namespace console

TVG_DECLARE_IID(console::IPropertyChange, console::IID_IPropertyChange);

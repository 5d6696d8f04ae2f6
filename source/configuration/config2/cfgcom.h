// Small COM helpers of the configuration manager: the checked BSTR copy and the
// identity test of two interface pointers.
//
// Thread-safety: values belong to their owner; the helpers are stateless.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "configuration/config2/cfgerrors.h"
#include "platform/comobj.h"
#include "platform/oleauto.h"
#include "platform/unknown.h"

namespace Config {

// The platform's owning pointers, named here as the manager's code always has.
using platform::Bstr;
using platform::BstrView;
using platform::ComPtr;

// A new BSTR copy, E_OUTOFMEMORY raised when none can be made.
inline BSTR AllocBstrChecked(std::u16string_view s) {
    BSTR b = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
    if (!b) throw FW::Exception(E_OUTOFMEMORY);
    return b;
}

// Whether two interface pointers belong to one COM object.
inline bool IsSameObject(IUnknown* a, IUnknown* b) {
    CheckReadPtr(a);
    CheckReadPtr(b);
    ComPtr<IUnknown> ua, ub;
    ThrowIfFailed(a->QueryInterface(IID_IUnknown, ua.put_void()));
    ThrowIfFailed(b->QueryInterface(IID_IUnknown, ub.put_void()));
    return ua.get() == ub.get();
}

}  // namespace Config

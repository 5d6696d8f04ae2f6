// Shared parts of the table-driven IDispatch (platform/dispatch.h).
#include "platform/dispatch.h"

#include <cstring>

#include "platform/text.h"

namespace platform::dispatch {

int FindName(const char16_t* const* names, std::size_t count, const char16_t* want) {
    if (!want) return -1;
    for (std::size_t i = 0; i < count; ++i)
        if (names[i] && EqualsNoCase(names[i], want)) return int(i);
    return -1;
}

HRESULT Argument(DISPPARAMS* params, UINT index, VARTYPE vt, VARIANT* out, UINT* argErr) {
    if (!params || index >= params->cArgs || !params->rgvarg) return DISP_E_BADPARAMCOUNT;
    // With three arguments, index 0 is rgvarg[2] and index 2 is rgvarg[0].
    const UINT position = params->cArgs - 1 - index;  // the caller stacks them last first
    VARIANT* given = &params->rgvarg[position];
    while (given->vt == (VT_BYREF | VT_VARIANT) && given->pvarVal) given = given->pvarVal;
    // VT_VARIANT means the caller takes any type, so the value is copied unconverted.
    HRESULT hr = vt == VT_VARIANT ? VariantCopy(out, given) : VariantChangeType(out, given, 0, vt);
    // Reports the place in rgvarg, not the logical index.
    if (FAILED(hr) && argErr) *argErr = position;
    return hr;
}

// With no excep, hr goes back unchanged. Otherwise hr moves into scode and the result is
// DISP_E_EXCEPTION. GetErrorInfo empties the thread's slot, so the details can be fetched only
// once.
HRESULT Failure(HRESULT hr, EXCEPINFO* excep) {
    if (!excep) return hr;
    std::memset(excep, 0, sizeof *excep);
    excep->scode = hr;
    IErrorInfo* info = nullptr;
    if (GetErrorInfo(0, &info) == S_OK && info) {
        info->GetSource(&excep->bstrSource);
        info->GetDescription(&excep->bstrDescription);
        info->GetHelpFile(&excep->bstrHelpFile);
        info->GetHelpContext(&excep->dwHelpContext);
        info->Release();
    }
    return DISP_E_EXCEPTION;
}

}  // namespace platform::dispatch

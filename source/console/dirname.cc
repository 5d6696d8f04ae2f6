// Directory name translation of dirname.h.
#include "dirname.h"

#include "platform/comobj.h"

namespace console {

// Turns a SID string into a distinguished name by taking one translation object through Init, Set
// and Get in that order, since Get can only return the name that Set has resolved. *dn is assigned
// only after Get has succeeded.
HRESULT TranslateNameToDN(LPCWSTR sidName, std::u16string* dn) {
    if (!sidName || !dn) return E_INVALIDARG;
    platform::ComPtr<IADsNameTranslate> translate;
    HRESULT hr = CoCreateInstance(CLSID_NameTranslate, nullptr, CLSCTX_ALL, IID_IADsNameTranslate,
                                  translate.put_void());
    if (FAILED(hr)) return hr;
    // No server path: the global catalogue of the computer's forest.
    hr = translate->Init(ADS_NAME_INITTYPE_GC, nullptr);
    if (FAILED(hr)) return hr;
    platform::Bstr name;
    // An allocation failure is turned into an HRESULT, like the other failures here.
    try {
        name = platform::Bstr(sidName);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    hr = translate->Set(ADS_NAME_TYPE_SID_OR_SID_HISTORY_NAME, name.get());
    if (FAILED(hr)) return hr;
    platform::Bstr result;
    hr = translate->Get(ADS_NAME_TYPE_1779, result.put());
    if (FAILED(hr)) return hr;
    try {
        *dn = result.str();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

}  // namespace console

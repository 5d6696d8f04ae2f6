// The BSTR forms of the expansion utilities, kept apart so that code which does not use
// them does not pull the automation types in.
#include "common/fileutils.h"

namespace {

template <class Expand>
HRESULT ExpandBstr(BSTR* path, bool create, Expand expand) {
    if (!path) return E_POINTER;
    std::u16string text = *path ? std::u16string(*path, SysStringLen(*path)) : std::u16string();
    if (HRESULT hr = expand(text, create); FAILED(hr)) return hr;
    BSTR fresh = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    if (!fresh) return E_OUTOFMEMORY;
    SysFreeString(*path);
    *path = fresh;
    return S_OK;
}

}  // namespace

HRESULT ExpandEnvFolderPathBstr(BSTR* path, bool create) {
    return ExpandBstr(path, create,
                      [](std::u16string& p, bool c) { return ExpandEnvFolderPath(p, c); });
}

HRESULT ExpandEnvFilePathBstr(BSTR* path, bool create) {
    return ExpandBstr(path, create,
                      [](std::u16string& p, bool c) { return ExpandEnvFilePath(p, c); });
}

// The TVGAdmin library: the module's class table, its cached class factories and
// the four exports of an in-process server. Registration runs the embedded scripts
// of both classes and registers the type library; unregistration removes what they
// added, leaving the shared parent keys (CLSID, Software\Microsoft\MMC, its Snapins
// and NodeTypes) in place.
#include "module.h"

#include <string>

#include "consoleres.h"
#include "fwutil.h"
#include "platform/regscript.h"
#include "platform/resource.h"

namespace console {

namespace {

constexpr HRESULT TYPE_E_CANTLOADLIBRARY = TVG_HR(0x80029C4A);

HRESULT UpdateTypeLibrary(HMODULE module, bool doRegister) {
    if (!FindResourceW(module, MAKEINTRESOURCEW(IDR_TYPELIB), u"TYPELIB"))
        return TYPE_E_CANTLOADLIBRARY;
    std::u16string path;
    HRESULT hr = GetModuleFileNameString(module, path);
    if (FAILED(hr)) return hr;
    auto slash = path.find_last_of(u"\\/");
    std::u16string folder = slash == std::u16string::npos ? u"" : path.substr(0, slash);
    return platform::UpdateRegistryFromResource(module, IDR_TYPELIB_REGISTRATION, doRegister,
                                                {{u"MODULEDIR", folder}});
}

}  // namespace

HRESULT RegisterServer(HMODULE module) {
    for (UINT script : {IDR_TVGABOUT, IDR_TVGCOMPONENTDATA}) {
        HRESULT hr = platform::UpdateRegistryFromResource(module, script, true);
        if (FAILED(hr)) return hr;
    }
    return UpdateTypeLibrary(module, true);
}

HRESULT UnregisterServer(HMODULE module) {
    for (UINT script : {IDR_TVGABOUT, IDR_TVGCOMPONENTDATA}) {
        HRESULT hr = platform::UpdateRegistryFromResource(module, script, false);
        if (FAILED(hr)) return hr;
    }
    return UpdateTypeLibrary(module, false);
}

}  // namespace console

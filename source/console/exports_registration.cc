// The exports of the TVGAdmin library. Its resources, class table and objects are
// this module's own (hidden symbols); the process attach and detach of the platform
// are the library's static initialisation and destruction.
#include "module.h"
#include "platform/module.h"

extern "C" [[gnu::visibility("default")]] HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid,
                                                                    LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    (void)clsid;
    (void)riid;
    return CLASS_E_CLASSNOTAVAILABLE;
}

extern "C" [[gnu::visibility("default")]] HRESULT DllCanUnloadNow() {
    return platform::ModuleLockCount() == 0 ? S_OK : S_FALSE;
}

extern "C" [[gnu::visibility("default")]] HRESULT DllRegisterServer() {
    return console::RegisterServer(platform::ThisModule());
}

extern "C" [[gnu::visibility("default")]] HRESULT DllUnregisterServer() {
    return console::UnregisterServer(platform::ThisModule());
}

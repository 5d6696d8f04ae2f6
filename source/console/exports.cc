// The exports of the TVGAdmin library and its class table: TVGAbout and the snap-in
// object TVGComponentData, each served by a factory made on first request and kept
// for the module's life. The platform's process attach and detach are the library's
// static initialisation and destruction; nothing else runs at load.
#include "about.h"
#include "avsettings/avsettings.h"
#include "clipformats.h"
#include "componentdata.h"
#include "module.h"
#include "platform/module.h"
#include "servernode.h"
#include "templates/notifynodes.h"
#include "templates/reportnodes.h"

namespace {
const platform::ClassEntry kClasses[] = {
    {&console::CLSID_TVGAbout, &console::CachedFactory<console::TVGAbout>},
    {&console::CLSID_TVGComponentData, &console::CachedFactory<console::TVGComponentData>},
};

// The server node's template children come from the library above it.
const bool g_childMakersSet = [] {
    console::SetServerChildMakers(
        {[](console::TVGComponentData* owner, console::CConsoleNode* server,
            console::CServerConnection* connection) -> console::CConsoleNode* {
             return new console::templates::CNotifyTemplatesNode(owner, server, connection);
         },
         [](console::TVGComponentData* owner, console::CConsoleNode* server,
            console::CServerConnection* connection) -> console::CConsoleNode* {
             return new console::templates::CReportTemplatesNode(owner, server, connection);
         }});
    return true;
}();

const bool g_avSettingsPagesSet = [] {
    console::avsettings::RegisterAvSettingsPages();
    return true;
}();
}  // namespace

extern "C" [[gnu::visibility("default")]] HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid,
                                                                    LPVOID* ppv) {
    return platform::ServeClassObject(kClasses, clsid, riid, ppv);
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

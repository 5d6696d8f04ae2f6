// The exports of the TVGAdmin library and its class table: TVGAbout and the snap-in
// object TVGComponentData, each served by a factory made on first request and kept
// for the module's life. The platform's process attach and detach are the library's
// static initialisation and destruction; nothing else runs at load.
#include "about.h"
#include "antispam/antispampages.h"
#include "avrules/avrules.h"
#include "avsettings/avsettings.h"
#include "backup/backupnode.h"
#include "backupfilters/filternodes.h"
#include "clipformats.h"
#include "componentdata.h"
#include "module.h"
#include "outbreak/outbreaknodes.h"
#include "pagecatalogue.h"
#include "platform/module.h"
#include "servernode.h"
#include "serversheet.h"
#include "templates/notifynodes.h"
#include "templates/reportnodes.h"
#include "updates/updatepages.h"

namespace {
const platform::ClassEntry kClasses[] = {
    {&console::CLSID_TVGAbout, &console::CachedFactory<console::TVGAbout>},
    {&console::CLSID_TVGComponentData, &console::CachedFactory<console::TVGComponentData>},
};

// The server node's children come from the libraries above it: the template views,
// the backup storage view (its root carries the saved filters as children) and the
// outbreak counters.
const bool g_childMakersSet = [] {
    console::SetServerChildMakers(
        {[](console::TVGComponentData* owner, console::CConsoleNode* server,
            console::CServerConnection* connection) -> console::CConsoleNode* {
             return new console::templates::CNotifyTemplatesNode(owner, server, connection);
         },
         [](console::TVGComponentData* owner, console::CConsoleNode* server,
            console::CServerConnection* connection) -> console::CConsoleNode* {
             return new console::templates::CReportTemplatesNode(owner, server, connection);
         },
         &console::backupfilters::MakeFilterRootNode,
         [](console::TVGComponentData* owner, console::CConsoleNode* server,
            console::CServerConnection* connection) -> console::CConsoleNode* {
             return new console::outbreak::COutbreakNode(owner, server, connection);
         }});
    return true;
}();

// The anti-virus sheet's rule pages.
const bool g_avRulesPagesSet = [] {
    console::SetServerPageMaker(console::IDD_AV_ACTIONS_PAGE, &console::avrules::MakeAvActionsPage);
    console::SetServerPageMaker(console::IDD_ATTACHMENTS_PAGE,
                                &console::avrules::MakeAttachmentsPage);
    return true;
}();

// The anti-spam sheet's pages come from the library above the server node.
const bool g_antiSpamPagesSet = [] {
    console::SetServerPageMaker(console::IDD_AS_GENERAL_PAGE, &console::antispam::MakeGeneralPage);
    console::SetServerPageMaker(console::IDD_AS_ACTIONS_PAGE, &console::antispam::MakeActionsPage);
    console::SetServerPageMaker(console::IDD_AS_ADVANCED_PAGE,
                                &console::antispam::MakeAdvancedPage);
    return true;
}();

// The update sheet's pages come from the library above the sheet's.
const bool g_updatePagesSet = [] {
    using namespace console::updates;
    console::SetServerPageMaker(console::IDD_UPDATE_STATUS_PAGE,
                                &console::MakeServerPage<CUpdateStatusPage>);
    console::SetServerPageMaker(console::IDD_UPDATE_SOURCE_PAGE,
                                &console::MakeServerPage<CUpdateSourcePage>);
    console::SetServerPageMaker(console::IDD_UPDATE_SCHEDULE_PAGE,
                                &console::MakeServerPage<CUpdateSchedulePage>);
    console::SetServerPageMaker(console::IDD_UPDATE_CONNECTION_PAGE,
                                &console::MakeServerPage<CUpdateConnectionPage>);
    console::SetServerPageMaker(console::IDD_UPDATE_ACCOUNT_PAGE,
                                &console::MakeServerPage<CUpdateAccountPage>);
    return true;
}();

// The anti-virus sheet's general, advanced and protected-mail pages.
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

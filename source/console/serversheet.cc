// The server's settings sheets of serversheet.h.
#include "serversheet.h"

#include <map>
#include <memory>
#include <mutex>

#include "pagecatalogue.h"
#include "servernode.h"
#include "serverpages.h"

namespace console {

namespace {

// Hands the page to the sheet, which owns it from then on; a page the sheet did not
// take is deleted here.
void AddPage(IPropertySheetCallback* callback, std::unique_ptr<CSettingsPage> page) {
    HPROPSHEETPAGE handle = page->Create();
    if (!handle) return;
    page.release();
    callback->AddPage(handle);
}

struct Makers {
    std::mutex lock;
    std::map<UINT, ServerPageMaker> byDialog{
        {IDD_SERVER_GENERAL_PAGE, &MakeServerPage<CServerGeneralPage>},
        {IDD_DIAGNOSTICS_PAGE, &MakeServerPage<CDiagnosticsPage>},
        {IDD_NOTIFY_SENDER_PAGE, &MakeServerPage<CNotifySenderPage>},
    };
};

Makers& PageMakers() {
    static Makers makers;
    return makers;
}

ServerPageMaker FindMaker(UINT dialogId) {
    Makers& makers = PageMakers();
    std::lock_guard guard(makers.lock);
    auto found = makers.byDialog.find(dialogId);
    return found == makers.byDialog.end() ? nullptr : found->second;
}

}  // namespace

void SetServerPageMaker(UINT dialogId, ServerPageMaker maker) {
    Makers& makers = PageMakers();
    std::lock_guard guard(makers.lock);
    makers.byDialog[dialogId] = maker;
}

void AddServerSheetPages(LONG kind, CServerConnection& connection, IPropertySheetCallback* callback,
                         LONG_PTR handle) {
    // The anti-virus pages share one more flag: their sheet has a session of its own
    // kind.
    CPSMutualPoint* made = kind == AntiVirus ? new CAVMutualPoint(handle, &connection)
                                             : new CTVGPSMutualPoint(handle, &connection);
    CMutualPointHolder session(made, false);
    for (const PageCatalogueEntry* entry : ServerSheetPages(int(kind)))
        if (ServerPageMaker maker = FindMaker(entry->dialogId)) AddPage(callback, maker(session));
}

}  // namespace console

// The server's settings sheets of serversheet.h.
#include "serversheet.h"

#include <memory>

#include "mutualpoint.h"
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

}  // namespace

void AddServerSheetPages(LONG kind, CServerConnection& connection, IPropertySheetCallback* callback,
                         LONG_PTR handle) {
    // The anti-virus pages share one more flag: their sheet has a session of its own
    // kind.
    CPSMutualPoint* made = kind == AntiVirus ? new CAVMutualPoint(handle, &connection)
                                             : new CTVGPSMutualPoint(handle, &connection);
    CMutualPointHolder session(made, false);
    switch (kind) {
        case General:
            AddPage(callback, std::make_unique<CServerGeneralPage>(session));
            AddPage(callback, std::make_unique<CDiagnosticsPage>(session));
            AddPage(callback, std::make_unique<CNotifySenderPage>(session));
            break;
        default:
            // The anti-virus, anti-spam and update pages are not built yet.
            break;
    }
}

}  // namespace console

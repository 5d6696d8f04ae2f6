// The pages of a server's settings sheets: one configuration session per sheet, shared
// by its pages, and the pages of the sheet's kind in their order.
//
// Thread-safety: runs on the new sheet's thread, called by CServerNode.
#pragma once

#include <memory>

#include "mutualpoint.h"
#include "platform/ui/mmc.h"
#include "serverconn.h"
#include "settingspage.h"

namespace console {

// Makes one page of a server's sheet over the sheet's session. The pages of the
// protection settings live in libraries above this one; the snap-in's module names
// their makers when it loads, by the page's dialog in the page register.
using ServerPageMaker = std::unique_ptr<CSettingsPage> (*)(CMutualPointHolder session);
void SetServerPageMaker(UINT dialogId, ServerPageMaker maker);
// The maker of a page type built over the sheet's session.
template <class Page>
std::unique_ptr<CSettingsPage> MakeServerPage(CMutualPointHolder session) {
    return std::make_unique<Page>(std::move(session));
}

// Builds the session of a sheet of `kind` (SheetKind) over the connection and adds the
// sheet's pages that have a maker to the callback, in the register's order.
void AddServerSheetPages(LONG kind, CServerConnection& connection, IPropertySheetCallback* callback,
                         LONG_PTR handle);

}  // namespace console

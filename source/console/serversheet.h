// The pages of a server's settings sheets: one configuration session per sheet, shared
// by its pages, and the pages of the sheet's kind in their order.
//
// Thread-safety: runs on the new sheet's thread, called by CServerNode.
#pragma once

#include "platform/ui/mmc.h"
#include "serverconn.h"

namespace console {

// Builds the session of a sheet of `kind` (SheetKind) over the connection and adds the
// sheet's pages to the callback; a kind whose pages are not built adds none.
void AddServerSheetPages(LONG kind, CServerConnection& connection, IPropertySheetCallback* callback,
                         LONG_PTR handle);

}  // namespace console

// The pages of a server's settings sheets: one configuration session per sheet, shared
// by its pages, and the pages of the sheet's kind in their order.
//
// Thread-safety: runs on the new sheet's thread, called by CServerNode.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "platform/ui/mmc.h"
#include "serverconn.h"

namespace console {

// Builds the session of a sheet of `kind` (SheetKind) over the connection and adds the
// sheet's pages to the callback; a kind whose pages are not built adds none.
void AddServerSheetPages(LONG kind, CServerConnection& connection, IPropertySheetCallback* callback,
                         LONG_PTR handle);

// A sheet the node runs itself, for a console that offers no property sheet provider
// (QueryInterface of IConsole for IPropertySheetProvider fails): whether it is open.
struct OwnSheetState {
    std::atomic<bool> open{false};
};

// Asks `extension` for the sheet's pages (IExtendPropertySheet::CreatePropertyPages with
// no notify handle and the node's data object) and runs them as a sheet on a thread
// of its own, as the console would; S_FALSE when no page came back.
HRESULT RunOwnSheet(IExtendPropertySheet* extension, IDataObject* object,
                    const std::u16string& title, bool withApply,
                    const std::shared_ptr<OwnSheetState>& state);

}  // namespace console

// What the anti-virus sheet's pages share: check boxes and numbers of a dialog, the
// product-captioned message box, the console's error report over a page, and the
// Exchange version value of the server.
//
// Thread-safety: the dialog's thread; the section read may run on any console thread.
#pragma once

#include <optional>
#include <string>

#include "console/errortext.h"
#include "console/serverconn.h"
#include "platform/types.h"
#include "platform/ui/winuser.h"

namespace console::avsettings {

bool IsChecked(HWND dialog, int id);
void SetCheck(HWND dialog, int id, bool on);
void Enable(HWND dialog, int id, bool on);
// The edit's text as an unsigned number; nothing for text that is no number.
std::optional<DWORD> UnsignedOf(HWND dialog, int id);
void SetUnsigned(HWND dialog, int id, DWORD value);
// A message box captioned with the product's display name.
int ShowMessage(HWND owner, UINT textId, UINT style);
// The console's error report (string 40085 and the error's text) over the window.
void ReportError(HWND owner, const ComError& error);
// The server's Exchange version value (2: Exchange Server 2003, 1: Exchange 2000),
// the first value of its "VersionInfo" section. Failures throw.
DWORD ReadExchangeVersion(CServerConnection& connection);

}  // namespace console::avsettings

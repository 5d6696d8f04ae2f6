// The shared helpers of common.h.
#include "common.h"

#include "config/cfgmgr.h"
#include "console/consolenode.h"
#include "console/consoleres.h"
#include "outsidecfg/versioninfocfg.h"
#include "platform/comobj.h"
#include "platform/ui/controls.h"

namespace console::avsettings {

// Wraps dialog controls, message boxes and one section read for the sheet's pages. The control
// helpers take the dialog and a control id and keep no state, while the version read goes through
// the connection's configuration manager and throws ComError on failure, which callers can pass to
// the error report.
bool IsChecked(HWND dialog, int id) {
    return IsDlgButtonChecked(dialog, id) == BST_CHECKED;
}

void SetCheck(HWND dialog, int id, bool on) {
    CheckDlgButton(dialog, id, on ? BST_CHECKED : BST_UNCHECKED);
}

void Enable(HWND dialog, int id, bool on) {
    EnableWindow(GetDlgItem(dialog, id), on ? TRUE : FALSE);
}

std::optional<DWORD> UnsignedOf(HWND dialog, int id) {
    BOOL translated = FALSE;
    const UINT value = GetDlgItemInt(dialog, id, &translated, FALSE);
    // The separate flag is what tells a typed 0 from text that is no number, as the call returns 0
    // for both.
    if (!translated) return std::nullopt;
    return DWORD(value);
}

void SetUnsigned(HWND dialog, int id, DWORD value) {
    SetDlgItemInt(dialog, id, UINT(value), FALSE);
}

int ShowMessage(HWND owner, UINT textId, UINT style) {
    const std::u16string text = LoadConsoleString(textId);
    const std::u16string caption = LoadConsoleString(IDS_PRODUCT_NAME);
    return MessageBoxW(owner, text.c_str(), caption.c_str(), style);
}

void ReportError(HWND owner, const ComError& error) {
    ShowWarning(owner, ComposeErrorText(IDS_OPERATION_FAILED, error), MB_OK);
}

DWORD ReadExchangeVersion(CServerConnection& connection) {
    platform::ComPtr<ICfgMgr> cfg = connection.GetCfgMgr();
    if (!cfg) throw ComError(E_UNEXPECTED);
    platform::Bstr ns(u"local");
    platform::ComPtr<IUnknown> section;
    ThrowIfFailed(cfg->RequestObject(ns.get(), IID_IVersionInfoCfg, FALSE, section.put(), nullptr));
    // A successful request may still yield no section, so the pointer is checked before it is
    // used.
    if (!section) throw ComError(E_UNEXPECTED);
    platform::ComPtr<IVersionInfoCfg> version;
    ThrowIfFailed(section->QueryInterface(IID_IVersionInfoCfg, version.put_void()));
    DWORD value = 0;
    ThrowIfFailed(version->getInterceptorVersion(&value));
    return value;
}

}  // namespace console::avsettings

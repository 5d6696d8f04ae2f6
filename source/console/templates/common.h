// What the notification and report template views share: opening a section of the
// server, the service calls they make (report reload, statistics deletion), the
// verbs of a node or row, the text of a dialog control, and opening a property sheet
// for a new template from the console.
//
// Thread-safety: section and service calls may run on any console thread (the
// connection hands out references per thread); the console calls belong to the
// console's user-interface thread.
#pragma once

#include <initializer_list>
#include <string>

#include "console/consolenode.h"
#include "console/errortext.h"
#include "console/serverconn.h"
#include "platform/comobj.h"
#include "platform/ui/mmc.h"

namespace console {
class CPSMutualPoint;
}

namespace console::templates {

// The section of namespace "local" with that id, queried for I; failures throw.
template <class I>
platform::ComPtr<I> OpenSection(CServerConnection& connection, const IID& iid, bool forWrite) {
    platform::ComPtr<ICfgMgr> cfg = connection.GetCfgMgr();
    if (!cfg) throw ComError(E_UNEXPECTED);
    platform::ComPtr<IUnknown> object;
    platform::Bstr local(u"local");
    ThrowIfFailed(
        cfg->RequestObject(local.get(), iid, forWrite ? TRUE : FALSE, object.put(), nullptr));
    if (!object) throw ComError(E_UNEXPECTED);
    platform::ComPtr<I> typed;
    ThrowIfFailed(object.As(&typed));
    return typed;
}
// Commits a section in namespace "local"; answers the commit's success code.
HRESULT CommitSection(CServerConnection& connection, IUnknown* section);

// The service's object behind a getter of IWatchdog, queried for I; null when the
// service gives none. Failures throw.
template <class I>
platform::ComPtr<I> ServiceObject(CServerConnection& connection,
                                  HRESULT (IWatchdog::*getter)(IUnknown**)) {
    platform::ComPtr<IWatchdog> watchdog = connection.GetWatchdog();
    if (!watchdog) return {};
    platform::ComPtr<IUnknown> object;
    ThrowIfFailed((watchdog.get()->*getter)(object.put()));
    if (!object) throw ComError(E_FAIL);
    platform::ComPtr<I> typed;
    ThrowIfFailed(object.As(&typed));
    return typed;
}
// Proves the server answers (IWatchdog::NoOp); the failure is returned.
HRESULT PingServer(CServerConnection* connection);
// Asks the report manager to read its report tasks again; failures throw.
void ReloadReportTasks(CServerConnection& connection);
// Deletes the collected report statistics on the server; failures throw.
void ClearStatistics(CServerConnection& connection);

// Sets ENABLED and HIDDEN (= not selected) of each verb; a failure ends with its result.
HRESULT SetVerbs(IConsole* console, bool selected, std::initializer_list<MMC_CONSOLE_VERB> verbs,
                 MMC_CONSOLE_VERB defaultVerb);
// Opens a property sheet titled `title` for `node` (MMC then asks the node for its
// pages); failures throw.
void OpenNewTemplateSheet(IConsole* console, void* caller, bool scopeSide, CConsoleNode* node,
                          UINT titleId);
// Adds one context-menu item at the top.
HRESULT AddTopMenuItem(IContextMenuCallback* callback, UINT textId, UINT statusId, LONG command);
// Redraws one row in the view of `console`: S_FALSE when the row is not in it.
HRESULT RedrawRow(IConsole* console, CConsoleNode* row);
// Tells every view to redraw the row (hint 1002), or to insert it when `node` is the
// node they show (hint 1004, node given).
HRESULT BroadcastRow(IConsole* console, CConsoleNode* row, CConsoleNode* node);
// A dialog control's whole text.
std::u16string ControlText(HWND dialog, int id);
// A check box of a dialog: checked or not; set from a stored 0/1 value.
bool IsChecked(HWND dialog, int id);
void SetCheck(HWND dialog, int id, DWORD value);
void EnableControls(HWND dialog, std::initializer_list<int> ids, bool on);
// An edit's text from a stored string (null shows nothing).
void SetControlText(HWND dialog, int id, BSTR text);
// Makes the page's handle and adds it to the sheet; the sheet owns the page then.
template <class Page, class Holder>
void AddSheetPage(IPropertySheetCallback* callback, const Holder& session) {
    auto* page = new Page(session);
    HPROPSHEETPAGE handle = page->Create();
    if (!handle) {
        delete page;
        throw ComError(E_OUTOFMEMORY);
    }
    callback->AddPage(handle);
}
// The test button of a notification page: an e-mail (subject 40133, text 40134) or a
// Net send (40135) through the server's notifier facade to the address typed in
// `edit`, before anything is applied. An empty address is refused over the page
// (40136, the focus on the edit); success (40137) and failures are told over the
// page. Nothing happens while the server gives no service object.
void SendTestNotification(CPSMutualPoint* session, HWND page, int edit, bool mail);
// The product's display name (the caption of every message box).
std::u16string ProductName();
int ShowMessage(HWND owner, UINT textId, UINT style);
int ShowMessage(HWND owner, const std::u16string& text, UINT style);

}  // namespace console::templates

// The shared helpers of common.h.
#include "common.h"

#include <vector>

#include "console/component.h"
#include "console/componentdata.h"
#include "console/consoleres.h"
#include "console/dataobject.h"
#include "console/mutualpoint.h"
#include "platform/format.h"
#include "platform/ui/controls.h"
#include "reports/reportmgr.h"
#include "service/svcrpc.h"
#include "templateres.h"
#include "tvgstat/istatmgr.h"
#include "tvgstat/tvgstat_rpc.h"

namespace console::templates {

// Carries out the steps the template nodes and pages share: calls to the server's service objects,
// work on the management console's verbs, menus, sheets and rows, and access to dialog controls.
// Service calls start from a CServerConnection and obtain the object they need from it. Failures
// travel in two ways, so check which one a helper uses: some throw ComError, others return an
// HRESULT. SendTestNotification joins several of them, reading the target with ControlText and
// reporting through ShowMessage.
HRESULT CommitSection(CServerConnection& connection, IUnknown* section) {
    platform::ComPtr<ICfgMgr> cfg = connection.GetCfgMgr();
    if (!cfg) throw ComError(E_UNEXPECTED);
    platform::Bstr local(u"local");
    return ThrowIfFailed(cfg->CommitObject(local.get(), section, nullptr));
}

// Lets no exception out: whatever is thrown on the way, also for a null connection, comes back as
// an HRESULT.
HRESULT PingServer(CServerConnection* connection) {
    try {
        if (!connection) throw ComError(kNoConnection);
        platform::ComPtr<IWatchdog> watchdog = connection->GetWatchdog();
        if (!watchdog) return E_UNEXPECTED;
        return watchdog->NoOp(0);
    } catch (...) {
        return HResultOfCurrentException();
    }
}

// An empty facade becomes E_FAIL, so a normal return means that the service did take the reload
// call.
void ReloadReportTasks(CServerConnection& connection) {
    auto facade = ServiceObject<IReportFacade>(connection, &IWatchdog::GetReportFacade);
    if (!facade) throw ComError(E_FAIL);
    ThrowIfFailed(facade->ReloadSettings());
}

void ClearStatistics(CServerConnection& connection) {
    auto stat = ServiceObject<IStatMgr>(connection, &IWatchdog::GetStatMgr);
    if (!stat) throw ComError(E_FAIL);
    ThrowIfFailed(stat->DeleteStatistics());
}

// Stops at the first verb that fails, and the verbs before it keep their new state.
HRESULT SetVerbs(IConsole* console, bool selected, std::initializer_list<MMC_CONSOLE_VERB> verbs,
                 MMC_CONSOLE_VERB defaultVerb) {
    if (!console) return E_UNEXPECTED;
    platform::ComPtr<IConsoleVerb> verb;
    HRESULT hr = console->QueryConsoleVerb(verb.put());
    if (FAILED(hr)) return hr;
    if (!verb) return E_UNEXPECTED;
    for (MMC_CONSOLE_VERB v : verbs) {
        if (FAILED(hr = verb->SetVerbState(v, ENABLED, TRUE))) return hr;
        // Without a selection the verbs are hidden, though the line above has enabled them;
        // visibility alone follows the selection.
        if (FAILED(hr = verb->SetVerbState(v, HIDDEN, selected ? FALSE : TRUE))) return hr;
    }
    if (selected && defaultVerb != MMC_VERB_NONE) return verb->SetDefaultVerb(defaultVerb);
    return S_OK;
}

// The provider needs its calls in this order: create the sheet, add the pages, show it. The node
// serves as the sheet's cookie and also supplies the data object, so it must not be null.
void OpenNewTemplateSheet(IConsole* console, void* caller, bool scopeSide, CConsoleNode* node,
                          UINT titleId) {
    if (!console) throw ComError(E_UNEXPECTED);
    platform::ComPtr<IPropertySheetProvider> provider;
    ThrowIfFailed(console->QueryInterface(IID_IPropertySheetProvider, provider.put_void()));
    platform::ComPtr<IDataObject> object;
    ThrowIfFailed(node->CreateDataObject(CCT_SCOPE, object.put()));
    std::u16string title = LoadConsoleString(titleId);
    ThrowIfFailed(provider->CreatePropertySheet(title.c_str(), TRUE,
                                                reinterpret_cast<MMC_COOKIE>(node), object.get(),
                                                MMC_PSO_NO_PROPTITLE));
    // The extension that is asked for the pages: the component data for the scope
    // pane, the view's component for the result pane.
    if (!caller) throw ComError(E_UNEXPECTED);
    // A void pointer may only be cast back to the type it came from, so scopeSide must match the
    // caller: TVGComponentData when true, CTVGComponent when false. The step through one named
    // interface picks a single IUnknown, since a class with several interfaces may contain more
    // than one.
    IUnknown* unknown =
        scopeSide
            ? static_cast<IUnknown*>(
                  static_cast<IComponentData*>(static_cast<TVGComponentData*>(caller)))
            : static_cast<IUnknown*>(static_cast<IComponent*>(static_cast<CTVGComponent*>(caller)));
    HRESULT hr = provider->AddPrimaryPages(unknown, TRUE, nullptr, scopeSide ? TRUE : FALSE);
    if (FAILED(hr)) {
        provider->Show(0, 0);  // a sheet without pages is dropped
        throw ComError(hr);
    }
    ThrowIfFailed(provider->Show(0, 0));
}

HRESULT AddTopMenuItem(IContextMenuCallback* callback, UINT textId, UINT statusId, LONG command) {
    if (!callback) return E_POINTER;
    std::u16string text = LoadConsoleString(textId), status = LoadConsoleString(statusId);
    // The item only points into the two local strings, so they have to live until AddItem returns.
    // Fields not set here are zero.
    CONTEXTMENUITEM item{};
    item.strName = text.data();
    item.strStatusBarText = status.data();
    item.lCommandID = command;
    item.lInsertionPointID = CCM_INSERTIONPOINTID_PRIMARY_TOP;
    callback->AddItem(&item);
    return S_OK;
}

HRESULT RedrawRow(IConsole* console, CConsoleNode* row) {
    if (!console) return E_UNEXPECTED;
    // No item id means the row is not shown in the result pane; there is nothing to redraw, and
    // S_FALSE is not a failure.
    if (!row->GetResultItemId()) return S_FALSE;
    platform::ComPtr<IResultData> resultData;
    HRESULT hr = console->QueryInterface(IID_IResultData, resultData.put_void());
    if (FAILED(hr)) return hr;
    return resultData->UpdateItem(row->GetResultItemId());
}

// A given node is announced as an inserted item, a null one as a change of the view. The views
// receive the node as a bare pointer, with no reference taken here.
HRESULT BroadcastRow(IConsole* console, CConsoleNode* row, CConsoleNode* node) {
    if (!console) return E_UNEXPECTED;
    platform::ComPtr<IDataObject> object;
    HRESULT hr = CreateNodeDataObject(row, object.put());
    if (FAILED(hr)) return hr;
    return console->UpdateAllViews(object.get(), reinterpret_cast<LPARAM>(node),
                                   node ? kHintInsertItem : kHintViewChange);
}

std::u16string ControlText(HWND dialog, int id) {
    HWND control = GetDlgItem(dialog, id);
    if (!control) return {};
    int length = GetWindowTextLengthW(control);
    // The extra place is for the terminator: a text of 3 characters gets a buffer of 4. The buffer
    // starts out as zeros, so if no text is copied the result is an empty string.
    std::vector<char16_t> buffer(std::size_t(length) + 1);
    GetWindowTextW(control, buffer.data(), length + 1);
    return std::u16string(buffer.data());
}

bool IsChecked(HWND dialog, int id) {
    // A three-state box in its indeterminate state counts as not checked.
    return IsDlgButtonChecked(dialog, id) == BST_CHECKED;
}
void SetCheck(HWND dialog, int id, DWORD value) {
    CheckDlgButton(dialog, id, value ? BST_CHECKED : BST_UNCHECKED);
}
void EnableControls(HWND dialog, std::initializer_list<int> ids, bool on) {
    // Ids that the dialog does not have are skipped.
    for (int id : ids)
        if (HWND c = GetDlgItem(dialog, id)) EnableWindow(c, on ? TRUE : FALSE);
}
void SetControlText(HWND dialog, int id, BSTR text) {
    // A null BSTR stands for an empty string by convention, so it clears the control.
    SetDlgItemTextW(dialog, id, text ? text : u"");
}

// Sends one test message to the address typed in the edit, by mail or as a net message. The
// service is looked up before the address is checked, so without a watchdog or a notifier the call
// ends with no message at all.
void SendTestNotification(CPSMutualPoint* session, HWND page, int edit, bool mail) {
    try {
        CServerConnection* connection = session->GetConnection();
        if (!connection->GetWatchdog()) return;
        auto facade = ServiceObject<INotifierFacade>(*connection, &IWatchdog::GetNotifierFacade);
        if (!facade) return;
        const std::u16string target = ControlText(page, edit);
        if (target.empty()) {
            // The focus moves before the box opens, so the user is back in the empty field once it
            // closes.
            SetFocus(GetDlgItem(page, edit));
            ShowMessage(page, IDS_BAD_ADDRESS, MB_OK | MB_ICONERROR);
            return;
        }
        const std::u16string product = ProductName();
        platform::Bstr to(target);
        if (mail) {
            // The resource strings are format patterns that receive the product name. A mail has a
            // subject and a text, a net message only a text.
            platform::Bstr subject(platform::FormatW(
                LoadConsoleString(IDS_TEST_MAIL_SUBJECT).c_str(), product.c_str()));
            platform::Bstr text(
                platform::FormatW(LoadConsoleString(IDS_TEST_MAIL_TEXT).c_str(), product.c_str()));
            ThrowIfFailed(facade->SendTestMail(to.get(), subject.get(), text.get()));
        } else {
            platform::Bstr text(platform::FormatW(LoadConsoleString(IDS_TEST_NETSEND_TEXT).c_str(),
                                                  product.c_str()));
            ThrowIfFailed(facade->SendTestNetMessage(to.get(), text.get()));
        }
        // Reached only if the service accepted the message, since ThrowIfFailed jumps to the
        // warning below otherwise.
        ShowMessage(page, IDS_MESSAGE_SENT, MB_OK);
    } catch (const ComError& e) {
        ShowWarning(page, ComposeErrorText(IDS_OPERATION_FAILED, e), MB_OK);
    }
}

std::u16string ProductName() {
    return LoadConsoleString(IDS_PRODUCT_NAME);
}

int ShowMessage(HWND owner, UINT textId, UINT style) {
    return ShowMessage(owner, LoadConsoleString(textId), style);
}
int ShowMessage(HWND owner, const std::u16string& text, UINT style) {
    std::u16string caption = ProductName();
    // The product name is the caption, and the result is the button the user chose, for styles
    // that offer more than one.
    return MessageBoxW(owner, text.c_str(), caption.c_str(), style);
}

}  // namespace console::templates

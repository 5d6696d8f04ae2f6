// The Add-server dialog of addserver.h.
#include "addserver.h"

#include <optional>
#include <vector>

#include "consolenode.h"
#include "consoleres.h"
#include "errortext.h"
#include "fields.h"
#include "platform/com.h"
#include "platform/comobj.h"
#include "platform/format.h"
#include "platform/rpc.h"
#include "platform/ui/mmc.h"
#include "platform/ui/ole.h"
#include "platform/ui/shell.h"

namespace console {

// Asks which server to add and leaves the answer in m_strServerName and m_bConnectNow. DialogProc
// finds the object through the pointer that WM_INITDIALOG stored and passes each command to a
// method. The name field and the browse button are usable only while the remote choice is on.
// OnBrowse merely fills the name field, so a picked name goes through the same checks in OnOK as a
// typed one. The two results are written only when OnOK accepts the input.
INT_PTR CAddServerDlg::DoModal(HWND parent) {
    return DialogBoxParamW(ResourceModule(), MAKEINTRESOURCEW(IDD_ADD_SERVER), parent, &DialogProc,
                           reinterpret_cast<LPARAM>(this));
}

INT_PTR CAddServerDlg::DialogProc(HWND dialog, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_INITDIALOG) {
        SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        auto* self = reinterpret_cast<CAddServerDlg*>(lParam);
        return self ? self->OnInitDialog(dialog) : FALSE;
    }
    auto* self = reinterpret_cast<CAddServerDlg*>(GetWindowLongPtrW(dialog, DWLP_USER));
    // The pointer is still null for messages that come before WM_INITDIALOG.
    if (!self) return FALSE;
    if (msg == WM_HELP) {
        MMCPropertyHelp(const_cast<LPOLESTR>(u"GuideZtr.chm::guide22.html"));
        return TRUE;
    }
    if (msg != WM_COMMAND) return FALSE;
    const WORD id = LOWORD(DWORD(wParam));
    const WORD code = HIWORD(DWORD(wParam));
    switch (id) {
        case IDOK:
            self->OnOK(dialog);
            return TRUE;
        case IDCANCEL:
            EndDialog(dialog, IDCANCEL);
            return TRUE;
        case IDC_ADD_LOCAL:
            if (code == BN_CLICKED) self->EnableRemote(dialog, false);
            return TRUE;
        case IDC_ADD_REMOTE:
            if (code == BN_CLICKED) self->EnableRemote(dialog, true);
            return TRUE;
        case IDC_ADD_BROWSE:
            self->OnBrowse(dialog);
            return TRUE;
        default:
            return FALSE;
    }
}

LRESULT CAddServerDlg::OnInitDialog(HWND dialog) {
    CheckDlgButton(dialog, IDC_ADD_LOCAL, BST_CHECKED);
    CheckDlgButton(dialog, IDC_ADD_CONNECT_NOW, BST_CHECKED);
    // CheckDlgButton sends no click, so the remote controls must be switched off here to match the
    // local choice.
    EnableRemote(dialog, false);
    SendDlgItemMessageW(dialog, IDC_ADD_NAME, EM_LIMITTEXT, kMaxServerNameChars, 0);
    const std::u16string format = LoadConsoleString(IDS_ADD_SERVER_PROMPT);
    const std::u16string product = LoadConsoleString(IDS_PRODUCT_NAME);
    char16_t prompt[1024] = {};
    swprintf(prompt, 1024, format.c_str(), product.c_str());
    // Ends the text within the buffer whatever swprintf left in the last place.
    prompt[1023] = 0;
    SetDlgItemTextW(dialog, IDC_ADD_PROMPT, prompt);
    return FALSE;
}

void CAddServerDlg::EnableRemote(HWND dialog, bool on) {
    EnableWindow(GetDlgItem(dialog, IDC_ADD_NAME), on);
    EnableWindow(GetDlgItem(dialog, IDC_ADD_BROWSE), on);
}

// Any failure thrown inside ends in the message box below, and the name field keeps what it held.
void CAddServerDlg::OnBrowse(HWND dialog) {
    try {
        platform::ComPtr<IDsObjectPicker> picker;
        ThrowIfFailed(CoCreateInstance(CLSID_DsObjectPicker, nullptr, CLSCTX_SERVER,
                                       IID_IDsObjectPicker, picker.put_void()));
        DSOP_SCOPE_INIT_INFO scope{};
        scope.cbSize = sizeof scope;
        scope.flType = 0x3FE;  // every scope but the target computer
        scope.FilterFlags.Uplevel.flBothModes = DSOP_FILTER_COMPUTERS;
        scope.FilterFlags.flDownlevel = DSOP_DOWNLEVEL_FILTER_COMPUTERS;
        // Asks the picker to fetch the DNS name of the chosen computer along with its directory
        // name.
        LPCWSTR attributes[] = {u"dNSHostName"};
        DSOP_INIT_INFO init{};
        init.cbSize = sizeof init;
        init.cDsScopeInfos = 1;
        init.aDsScopeInfos = &scope;
        init.cAttributesToFetch = 1;
        init.apwzAttributeNames = attributes;
        ThrowIfFailed(picker->Initialize(&init));
        platform::ComPtr<IDataObject> selection;
        ThrowIfFailed(picker->InvokeDialog(dialog, selection.put()));
        // Closing the picker with Cancel is a success code, S_FALSE, with no selection, so
        // ThrowIfFailed lets it through and this test ends the call quietly.
        if (!selection) return;
        FORMATETC format{CLIPFORMAT(RegisterClipboardFormatW(CFSTR_DSOP_DS_SELECTION_LIST)),
                         nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
        STGMEDIUM medium{};
        ThrowIfFailed(selection->GetData(&format, &medium));
        std::u16string name;
        // Errors found while the list is locked are kept in hr and thrown only after GlobalUnlock
        // and ReleaseStgMedium. Throwing earlier would leave the medium unreleased.
        HRESULT hr = S_OK;
        if (auto* list = static_cast<DS_SELECTION_LIST*>(GlobalLock(medium.hGlobal))) {
            if (list->cItems != 1) {
                hr = E_UNEXPECTED;
            } else {
                const DS_SELECTION& item = list->aDsSelection[0];
                const VARIANT* fetched = item.pvarFetchedAttributes;
                // The DNS name is preferred. If the directory gave none, the object's plain name
                // is used, and if that is null too, the field is emptied.
                if (list->cFetchedAttributes == 1 && fetched && fetched->vt == VT_BSTR &&
                    fetched->bstrVal)
                    name = fetched->bstrVal;
                else if (item.pwzName)
                    name = item.pwzName;
            }
            GlobalUnlock(medium.hGlobal);
        } else {
            hr = E_UNEXPECTED;
        }
        ReleaseStgMedium(&medium);
        ThrowIfFailed(hr);
        SetDlgItemTextW(dialog, IDC_ADD_NAME, name.c_str());
    } catch (const ComError& e) {
        MessageBoxW(dialog, StandardMessage(e.Error()).c_str(), u"", MB_OK);
    }
}

// For the local computer name stays empty, which is how the caller tells the two choices apart.
// For a remote one, " srv01:2500 " becomes "SRV01:2500"; only the letters a to z are changed.
void CAddServerDlg::OnOK(HWND dialog) {
    std::u16string name;
    if (IsDlgButtonChecked(dialog, IDC_ADD_REMOTE) == BST_CHECKED) {
        // Room for 260 characters and the terminator, above the 255 that can be typed.
        std::vector<char16_t> text(261, 0);
        GetDlgItemTextW(dialog, IDC_ADD_NAME, text.data(), int(text.size()));
        name = text.data();
        // Trimmed and upper-cased as the edit of the dialog shows names.
        while (!name.empty() && name.back() == u' ') name.pop_back();
        while (!name.empty() && name.front() == u' ') name.erase(name.begin());
        for (char16_t& c : name)
            if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
        // A remote choice without a name is not quietly the local computer; a port
        // after the host is a number from 1 to 65535.
        std::u16string host;
        std::optional<unsigned> port;
        // SplitHostPort serves only as a test: host and port are dropped, and the stored name
        // keeps its port.
        if (name.empty() || !platform::rpc::SplitHostPort(name, &host, &port)) {
            ShowFieldError(dialog, IDC_ADD_NAME, IDS_INVALID_FIELD);
            // The dialog stays open, and the results keep their earlier values.
            return;
        }
    }
    m_strServerName = std::move(name);
    m_bConnectNow = IsDlgButtonChecked(dialog, IDC_ADD_CONNECT_NOW) == BST_CHECKED;
    EndDialog(dialog, IDOK);
}

}  // namespace console

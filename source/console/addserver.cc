// The Add-server dialog of addserver.h.
#include "addserver.h"

#include <vector>

#include "consolenode.h"
#include "consoleres.h"
#include "errortext.h"
#include "fields.h"
#include "platform/format.h"
#include "platform/ui/mmc.h"

namespace console {

INT_PTR CAddServerDlg::DoModal(HWND parent) {
    return DialogBoxParamW(ResourceModule(), MAKEINTRESOURCEW(IDD_ADD_SERVER), parent,
                           &DialogProc, reinterpret_cast<LPARAM>(this));
}

INT_PTR CAddServerDlg::DialogProc(HWND dialog, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_INITDIALOG) {
        SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        auto* self = reinterpret_cast<CAddServerDlg*>(lParam);
        return self ? self->OnInitDialog(dialog) : FALSE;
    }
    auto* self = reinterpret_cast<CAddServerDlg*>(GetWindowLongPtrW(dialog, DWLP_USER));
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
        default:
            return FALSE;
    }
}

LRESULT CAddServerDlg::OnInitDialog(HWND dialog) {
    CheckDlgButton(dialog, IDC_ADD_LOCAL, BST_CHECKED);
    CheckDlgButton(dialog, IDC_ADD_CONNECT_NOW, BST_CHECKED);
    EnableRemote(dialog, false);
    SendDlgItemMessageW(dialog, IDC_ADD_NAME, EM_LIMITTEXT, kMaxServerNameChars, 0);
    const std::u16string format = LoadConsoleString(IDS_ADD_SERVER_PROMPT);
    const std::u16string product = LoadConsoleString(IDS_PRODUCT_NAME);
    char16_t prompt[1024] = {};
    swprintf(prompt, 1024, format.c_str(), product.c_str());
    prompt[1023] = 0;
    SetDlgItemTextW(dialog, IDC_ADD_PROMPT, prompt);
    return FALSE;
}

void CAddServerDlg::EnableRemote(HWND dialog, bool on) {
    EnableWindow(GetDlgItem(dialog, IDC_ADD_NAME), on);
    // The directory picker is not available to this console: browsing stays off.
    EnableWindow(GetDlgItem(dialog, IDC_ADD_BROWSE), FALSE);
}

void CAddServerDlg::OnOK(HWND dialog) {
    std::u16string name;
    if (IsDlgButtonChecked(dialog, IDC_ADD_REMOTE) == BST_CHECKED) {
        std::vector<char16_t> text(261, 0);
        GetDlgItemTextW(dialog, IDC_ADD_NAME, text.data(), int(text.size()));
        name = text.data();
        // Trimmed and upper-cased as the edit of the dialog shows names.
        while (!name.empty() && name.back() == u' ') name.pop_back();
        while (!name.empty() && name.front() == u' ') name.erase(name.begin());
        for (char16_t& c : name)
            if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
        // A remote choice without a name is not quietly the local computer.
        if (name.empty()) {
            ShowFieldError(dialog, IDC_ADD_NAME, IDS_INVALID_FIELD);
            return;
        }
    }
    m_strServerName = std::move(name);
    m_bConnectNow = IsDlgButtonChecked(dialog, IDC_ADD_CONNECT_NOW) == BST_CHECKED;
    EndDialog(dialog, IDOK);
}

}  // namespace console

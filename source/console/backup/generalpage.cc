// The backup storage settings page of generalpage.h.
#include "generalpage.h"

#include <initializer_list>

#include "backupres.h"
#include "console/consolenode.h"
#include "console/errortext.h"
#include "console/fields.h"
#include "console/sysmessage.h"
#include "outsidecfg/vaultcfg.h"
#include "platform/ui/controls.h"
#include "platform/ui/shell.h"

namespace console::backup {

namespace {

// Root of the folder picker when the server is not the local host.
constexpr int CSIDL_NETWORK_FOLDER = 0x0012;
// Limits what the user can type into the folder edit; EM_LIMITTEXT does not cut text set by the
// program.
constexpr UINT kFolderChars = 1024;

bool Checked(HWND dialog, int id) {
    return IsDlgButtonChecked(dialog, id) == BST_CHECKED;
}
// An id the dialog does not have is skipped, so one list can serve a template that lacks some of
// the controls.
void Enable(HWND dialog, std::initializer_list<int> ids, bool on) {
    for (int id : ids)
        if (HWND w = GetDlgItem(dialog, id)) EnableWindow(w, on ? TRUE : FALSE);
}
// The buffer has one unit more than the text because GetWindowTextW writes a terminating null:
// four characters take five units, and the final resize drops the fifth. A missing control gives
// an empty string.
std::u16string TextOf(HWND dialog, int id) {
    HWND w = GetDlgItem(dialog, id);
    const int n = w ? GetWindowTextLengthW(w) : 0;
    std::u16string text(std::size_t(n) + 1, u'\0');
    if (n > 0) GetWindowTextW(w, text.data(), n + 1);
    text.resize(std::size_t(n));
    return text;
}
void Warn(HWND owner, const std::u16string& text, UINT icon) {
    MessageBoxW(owner, text.c_str(), MessageCaption(), MB_OK | icon);
}
// The system's text for a Win32 error code; empty when it has none.
std::u16string SystemText(DWORD code) {
    WCHAR buffer[1024] = {0};
    // FORMAT_MESSAGE_IGNORE_INSERTS is needed because no arguments are passed; without it a
    // message holding %1 would make the call look for them.
    const DWORD n =
        FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                       LANG_USER_DEFAULT, buffer, DWORD(std::size(buffer)), nullptr);
    return n ? std::u16string(buffer, n) : std::u16string();
}
// An unsigned number of an edit; `kept` when the edit holds none (an empty or
// disabled field keeps the stored value instead of storing 0).
// Empty, or none of the characters a folder name may not hold.
bool IsValidFileNameString(const char16_t* text) {
    // Null is refused but an empty string passes, so Apply tests for emptiness itself. Colons and
    // backslashes are allowed because the whole path is checked: "D:\Store" passes, "D:\St*re"
    // does not.
    if (!text) return false;
    return std::u16string_view(text).find_first_of(u"|*?\"<>") == std::u16string_view::npos;
}
// GetDlgItemInt also reports failure for a number too large for a UINT, so 5000000000 gives
// `kept`, while a typed 0 is a valid number and is returned as 0.
DWORD NumberOr(HWND dialog, int id, DWORD kept) {
    BOOL ok = FALSE;
    const UINT value = GetDlgItemInt(dialog, id, &ok, FALSE);
    return ok ? DWORD(value) : kept;
}

}  // namespace

CBackupGeneralPage::CBackupGeneralPage(CMutualPointHolder session)
    : CCataloguePage(std::move(session), IDD_BACKUP_GENERAL_PAGE) {}

// All four settings are read before a control is touched, so a failed read leaves the controls as
// they were and only shows the error.
void CBackupGeneralPage::LoadControls() {
    try {
        auto vault = MutualPoint()->GetSectionAs<IVaultCfg>(IID_IVaultCfg);
        platform::Bstr folder;
        DWORD type = 0, size = 0, time = 0;
        ThrowIfFailed(vault->getVaultFolder(folder.put()));
        ThrowIfFailed(vault->getLimitType(&type));
        ThrowIfFailed(vault->getLimitSize(&size));
        ThrowIfFailed(vault->getLimitTime(&time));
        // Setting the folder text sends EN_CHANGE at once; this flag keeps ProcessWindowMessage
        // from taking it for an edit by the user.
        m_bLoading = true;
        SendDlgItemMessageW(m_hWnd, IDC_VAULT_FOLDER, EM_LIMITTEXT, kFolderChars, 0);
        SetDlgItemTextW(m_hWnd, IDC_VAULT_FOLDER, folder.get() ? folder.get() : u"");
        SetDlgItemInt(m_hWnd, IDC_VAULT_SIZE, UINT(size), FALSE);
        SetDlgItemInt(m_hWnd, IDC_VAULT_AGE, UINT(time), FALSE);
        // Type 0 clears the check box but still selects the size button, so switching the limit on
        // starts with a choice made. Type 1 checks the box and the size button, type 2 the box and
        // the age button.
        CheckDlgButton(m_hWnd, IDC_VAULT_AUTODELETE, type != 0 ? BST_CHECKED : BST_UNCHECKED);
        CheckDlgButton(m_hWnd, IDC_VAULT_BY_SIZE,
                       type == 0 || type == 1 ? BST_CHECKED : BST_UNCHECKED);
        CheckDlgButton(m_hWnd, IDC_VAULT_BY_AGE, type == 2 ? BST_CHECKED : BST_UNCHECKED);
        m_bLoading = false;
    } catch (const ComError& e) {
        // Cleared here as well, or later edits by the user would go on being ignored.
        m_bLoading = false;
        ShowWarning(m_hWnd, ComposeErrorText(IDS_OPERATION_LEAD, e), MB_OK);
    }
    // CheckDlgButton sends no BN_CLICKED, so the enabled states have to be brought in line by
    // hand.
    UpdateControls();
    m_bFolderChanged = false;
    SetModified(false);
}

// Works from the check states alone, so it can be called at any time. With the box checked,
// exactly one of the two number groups is enabled.
void CBackupGeneralPage::UpdateControls() {
    const bool on = Checked(m_hWnd, IDC_VAULT_AUTODELETE);
    const bool bySize = Checked(m_hWnd, IDC_VAULT_BY_SIZE);
    Enable(m_hWnd, {IDC_VAULT_BY_SIZE, IDC_VAULT_BY_AGE}, on);
    Enable(m_hWnd, {IDC_VAULT_SIZE, IDC_VAULT_SIZE_UNIT, IDC_VAULT_SIZE_SPIN}, on && bySize);
    Enable(m_hWnd, {IDC_VAULT_AGE, IDC_VAULT_AGE_UNIT, IDC_VAULT_AGE_SPIN}, on && !bySize);
}

void CBackupGeneralPage::OnBrowseFolder() {
    platform::ComPtr<IMalloc> malloc;
    if (FAILED(SHGetMalloc(malloc.put())) || !malloc) return;
    try {
        CServerConnection* connection = MutualPoint()->GetConnection();
        PIDLIST_ABSOLUTE root = nullptr;
        // For the local host the root stays null and the picker starts from the desktop; for
        // another server it is limited to the network folder.
        if (!connection->IsLocalHost() &&
            FAILED(SHGetSpecialFolderLocation(m_hWnd, CSIDL_NETWORK_FOLDER, &root)))
            return;
        BROWSEINFOW info{};
        info.hwndOwner = m_hWnd;
        info.pidlRoot = root;
        info.ulFlags = BIF_EDITBOX | BIF_NEWDIALOGSTYLE;
        // A null result means the user cancelled, and the edit keeps its text.
        if (PIDLIST_ABSOLUTE picked = SHBrowseForFolderW(&info)) {
            WCHAR path[MAX_PATH] = {};
            // Fails for a picked item that is not a file system folder. On success the edit sends
            // EN_CHANGE with m_bLoading clear, which marks both the folder and the page as
            // changed.
            if (SHGetPathFromIDListW(picked, path))
                SetDlgItemTextW(m_hWnd, IDC_VAULT_FOLDER, path);
            else
                Warn(m_hWnd, LoadConsoleString(40206), MB_ICONERROR);
            // The item lists returned by the shell belong to the caller and are released through
            // the shell's allocator.
            malloc->Free(const_cast<void*>(static_cast<const void*>(picked)));
        }
        if (root) malloc->Free(const_cast<void*>(static_cast<const void*>(root)));
    } catch (const ComError& e) {
        ShowWarning(m_hWnd, ComposeErrorText(IDS_OPERATION_LEAD, e), MB_OK);
    }
}

bool CBackupGeneralPage::ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                                              LRESULT& result) {
    // The base class sees each message first, and what it handles does not reach the code below.
    if (CSettingsPage::ProcessWindowMessage(hwnd, msg, wParam, lParam, result)) return true;
    if (msg == WM_INITDIALOG) {
        RegisterWithSession();
        LoadControls();
        result = 0;
        return true;
    }
    if (msg != WM_COMMAND) return false;
    const int id = LOWORD(wParam), code = HIWORD(wParam);
    if (code == BN_CLICKED &&
        (id == IDC_VAULT_AUTODELETE || id == IDC_VAULT_BY_SIZE || id == IDC_VAULT_BY_AGE)) {
        // The enabled states are refreshed for each click, but the page is marked changed only
        // outside loading.
        if (!m_bLoading) SetModified(true);
        UpdateControls();
        return true;
    }
    if (code == BN_CLICKED && id == IDC_VAULT_BROWSE) {
        OnBrowseFolder();
        return true;
    }
    if (code == EN_CHANGE && id == IDC_VAULT_FOLDER) {
        if (!m_bLoading) {
            m_bFolderChanged = true;
            SetModified(true);
        }
        return true;
    }
    return false;
}

BOOL CBackupGeneralPage::Apply() {
    try {
        auto vault = MutualPoint()->GetSectionAs<IVaultCfg>(IID_IVaultCfg);
        const std::u16string folder = TextOf(m_hWnd, IDC_VAULT_FOLDER);
        if (folder.empty() || !IsValidFileNameString(folder.c_str())) {
            WarnField(IDC_VAULT_FOLDER, IDS_BAD_FIELD);
            return FALSE;
        }
        // A clear box gives 0 whichever button is selected; a checked box gives 1 for size and 2
        // otherwise, matching what LoadControls reads back.
        const DWORD type = !Checked(m_hWnd, IDC_VAULT_AUTODELETE) ? 0
                           : Checked(m_hWnd, IDC_VAULT_BY_SIZE)   ? 1
                                                                  : 2;
        // Read before the setters run, as the fallback for an edit without a usable number.
        DWORD storedSize = 0, storedTime = 0;
        ThrowIfFailed(vault->getLimitSize(&storedSize));
        ThrowIfFailed(vault->getLimitTime(&storedTime));
        ThrowIfFailed(vault->setLimitSize(NumberOr(m_hWnd, IDC_VAULT_SIZE, storedSize)));
        ThrowIfFailed(vault->setLimitTime(NumberOr(m_hWnd, IDC_VAULT_AGE, storedTime)));
        platform::Bstr value(folder.c_str());
        // The result is kept instead of thrown at once, so that a Win32 failure can be shown with
        // the system's own text and the focus returned to the folder edit.
        const HRESULT hr = vault->setVaultFolder(value.get());
        if (FAILED(hr) && HRESULT_FACILITY(hr) == FACILITY_WIN32) {
            // The low 16 bits of such an HRESULT are the Win32 code: 0x80070005 gives 5.
            const std::u16string reason = SystemText(DWORD(hr) & 0xFFFF);
            if (!reason.empty()) {
                Warn(m_hWnd, LoadConsoleString(IDS_VAULT_FOLDER_FAILED) + u" " + reason,
                     MB_ICONWARNING);
                SetFocus(GetDlgItem(m_hWnd, IDC_VAULT_FOLDER));
                return FALSE;
            }
        }
        // Reached with a failure when it is not a Win32 error or the system has no text for it;
        // the handler below then shows the general message.
        ThrowIfFailed(hr);
        ThrowIfFailed(vault->setLimitType(type));
        if (MutualPoint()->IsModified()) {
            std::u16string text = LoadConsoleString(IDS_VAULT_NOTICE);
            if (m_bFolderChanged) text += u"\n\n" + LoadConsoleString(IDS_VAULT_FOLDER_NOTICE);
            Warn(m_hWnd, text, MB_ICONINFORMATION);
        }
        return TRUE;
    } catch (const ComError& e) {
        ShowWarning(m_hWnd, ComposeErrorText(IDS_VAULT_SETTINGS_FAILED, e), MB_OK);
        return FALSE;
    }
}

// Exceptions are turned into HRESULTs here so that none leaves through the caller. The result of
// AddPage is returned as it is.
HRESULT CreateBackupGeneralSheet(IPropertySheetCallback* callback, LONG_PTR handle,
                                 CServerConnection* connection) {
    if (!callback) return E_POINTER;
    try {
        CMutualPointHolder session(new CTVGPSMutualPoint(handle, connection), false);
        auto* page = new CBackupGeneralPage(session);
        HPROPSHEETPAGE sheetPage = page->Create();
        if (!sheetPage) {
            // Without a sheet handle nothing else will destroy the page, so it is deleted here.
            delete page;
            return E_OUTOFMEMORY;
        }
        return callback->AddPage(sheetPage);
    } catch (const ComError& e) {
        return e.Error();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace console::backup

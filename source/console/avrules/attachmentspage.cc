// The "Проверка вложений" page and its two dialogs of avrules.h.
#include <algorithm>
#include <cwctype>

#include "avrules.h"
#include "console/errortext.h"
#include "console/serverpages.h"
#include "console/waitcursor.h"
#include "outsidecfg/scanmgrcfg.h"
#include "platform/oleauto.h"
#include "platform/ui/controls.h"
#include "platform/ui/mmc.h"

namespace console::avrules {

namespace {

constexpr int IDC_NOT_SCAN_ARCHIVES = 246;
constexpr int IDC_SCAN_DEPTH_ENABLE = 247;
constexpr int IDC_SCAN_DEPTH = 228;
constexpr int IDC_SCAN_DEPTH_SPIN = 227;
constexpr int IDC_NON_INFECTABLE = 262;
constexpr int IDC_MASKS_ENABLE = 264;
constexpr int IDC_MASKS = 297;
constexpr int IDC_ADD_MASK = 285;
constexpr int IDC_REMOVE_MASKS = 286;
constexpr int IDC_TYPES_ENABLE = 248;
constexpr int IDC_TYPES = 298;
constexpr int IDC_ADD_TYPE = 260;
constexpr int IDC_REMOVE_TYPES = 261;
constexpr int IDC_TIMEOUT_ENABLE = 263;
constexpr int IDC_TIMEOUT = 229;
constexpr int IDC_TIMEOUT_SPIN = 230;
constexpr int IDC_TIMEOUT_UNIT = 293;

// Control ids are unique only within one dialog: 298 is the mask edit box here and the type list
// on the page. Each id must be used with the window it belongs to.
constexpr int IDC_MASK_EDIT = 298;
constexpr int IDC_TYPE_LIST = 300;
constexpr int kMaskChars = 256;

constexpr char16_t kMaskHelpTopic[] = u"GuideZtr.chm::guide37.html";

// Gives the 1 or 0 that the configuration setters take; an indeterminate box counts as 0.
DWORD Checked(HWND dialog, int id) {
    return IsDlgButtonChecked(dialog, id) == BST_CHECKED ? 1 : 0;
}

void Check(HWND dialog, int id, DWORD value) {
    CheckDlgButton(dialog, id, value == 1 ? BST_CHECKED : BST_UNCHECKED);
}

int RowCount(HWND list) {
    return int(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
}

// Starting from -1 makes the search include row 0; the list answers -1 when no row is selected.
bool AnySelected(HWND list) {
    return SendMessageW(list, LVM_GETNEXTITEM, WPARAM(-1), LVNI_SELECTED) >= 0;
}

// The row's whole text, however long a stored mask is.
std::u16string RowText(HWND list, int row) {
    // The list view cuts the text to the buffer, so a result that fills it may be incomplete and
    // is read again with four times the room. A mask of 300 characters gives 259 in the first
    // buffer of 260, then all 300 in the next one of 1040.
    for (std::size_t size = 260;; size *= 4) {
        std::u16string text(size, u'\0');
        LVITEMW item{};
        item.iSubItem = 0;
        item.pszText = text.data();
        item.cchTextMax = int(size);
        const LRESULT got =
            SendMessageW(list, LVM_GETITEMTEXTW, WPARAM(row), reinterpret_cast<LPARAM>(&item));
        if (got < 0) return {};
        // One spare character beyond the terminator proves that nothing was cut: 258 characters in
        // a buffer of 260 are accepted, 259 are not. The size limit ends the loop at the seventh
        // buffer, 1064960 characters, whatever it holds.
        if (std::size_t(got) + 1 < size || size >= (1u << 20)) {
            text.resize(std::min(std::size_t(got), size));
            return text;
        }
    }
}

// The item is zeroed first, so a row that cannot be read gives 0.
LPARAM RowData(HWND list, int row) {
    LVITEMW item{};
    item.mask = LVIF_PARAM;
    item.iItem = row;
    SendMessageW(list, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
    return item.lParam;
}

}  // namespace

std::unique_ptr<CSettingsPage> MakeAttachmentsPage(CMutualPointHolder session) {
    return std::make_unique<CAttachmentsPage>(std::move(session));
}

CAttachmentsPage::CAttachmentsPage(CMutualPointHolder session)
    : CCataloguePage(std::move(session), IDD_ATTACHMENTS_PAGE) {}

// The base page sees each message first. Both lists get their single column before LoadSettings,
// since rows are added and the column is fitted during loading.
bool CAttachmentsPage::ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                                            LRESULT& result) {
    if (CCataloguePage::ProcessWindowMessage(hwnd, msg, wParam, lParam, result)) return true;
    switch (msg) {
        case WM_INITDIALOG: {
            RegisterWithSession();
            for (int id : {IDC_MASKS, IDC_TYPES}) {
                HWND list = GetDlgItem(m_hWnd, id);
                LVCOLUMNW column{};
                column.mask = LVCF_WIDTH;
                RECT r{};
                GetClientRect(list, &r);
                column.cx = r.right - r.left;
                SendMessageW(list, LVM_INSERTCOLUMNW, 0, reinterpret_cast<LPARAM>(&column));
                SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT,
                             LVS_EX_FULLROWSELECT);
            }
            LoadSettings(false);
            result = FALSE;
            return true;
        }
        case WM_NOTIFY: {
            auto* header = reinterpret_cast<NMHDR*>(lParam);
            // A selection change arrives as LVN_ITEMCHANGED, and the remove buttons depend on the
            // selection, so the control states are worked out again.
            if (header && header->code == LVN_ITEMCHANGED &&
                (header->idFrom == UINT_PTR(IDC_MASKS) || header->idFrom == UINT_PTR(IDC_TYPES))) {
                UpdateControls();
                result = 0;
                return true;
            }
            return false;
        }
        case WM_COMMAND: {
            if (HIWORD(DWORD(wParam)) != BN_CLICKED) return false;
            switch (LOWORD(DWORD(wParam))) {
                case IDC_MASKS_ENABLE:
                case IDC_TYPES_ENABLE:
                case IDC_TIMEOUT_ENABLE:
                case IDC_SCAN_DEPTH_ENABLE:
                    // While LoadSettings runs, a change comes from the code and not from the user,
                    // so it must not mark the page as modified.
                    if (!m_bLoading) SetModified(true);
                    UpdateControls();
                    break;
                case IDC_ADD_MASK:
                    OnAddMask();
                    break;
                case IDC_ADD_TYPE:
                    OnAddType();
                    break;
                case IDC_REMOVE_MASKS:
                    RemoveSelectedItems(IDC_MASKS);
                    break;
                case IDC_REMOVE_TYPES:
                    RemoveSelectedItems(IDC_TYPES);
                    break;
                case IDC_RESTORE_DEFAULTS:
                    // The defaults go into the controls only; the setters are called in Apply.
                    LoadSettings(true);
                    SetModified(true);
                    break;
                default:
                    return false;
            }
            result = 0;
            return true;
        }
        default:
            return false;
    }
}

// Reads both sections into the controls, which then hold the page's values until Apply reads them
// back. A ComError part way leaves the page disabled with m_bLoaded false, so a half-filled page
// is never written.
void CAttachmentsPage::LoadSettings(bool defaults) {
    CWaitCursor wait;
    m_bLoading = true;
    try {
        CPSMutualPoint* session = MutualPoint();
        platform::ComPtr<IBr4vsapiCfg> rules =
            defaults ? session->GetDefaultSectionAs<IBr4vsapiCfg>(IID_IBr4vsapiCfg)
                     : session->GetSectionAs<IBr4vsapiCfg>(IID_IBr4vsapiCfg);
        platform::ComPtr<IScanMgrCfg> scanner =
            defaults ? session->GetDefaultSectionAs<IScanMgrCfg>(IID_IScanMgrCfg)
                     : session->GetSectionAs<IScanMgrCfg>(IID_IScanMgrCfg);
        DWORD v = 0;
        ThrowIfFailed(scanner->getNotScanArchives(&v));
        Check(m_hWnd, IDC_NOT_SCAN_ARCHIVES, v);
        ThrowIfFailed(scanner->getNotScanNonInfectableFiles(&v));
        Check(m_hWnd, IDC_NON_INFECTABLE, v);
        ThrowIfFailed(scanner->getScanDepthEnable(&v));
        Check(m_hWnd, IDC_SCAN_DEPTH_ENABLE, v);
        ThrowIfFailed(scanner->getScanDepth(&v));
        SetDlgItemInt(m_hWnd, IDC_SCAN_DEPTH, v, FALSE);
        ThrowIfFailed(rules->getScanTimeoutEnable(&v));
        Check(m_hWnd, IDC_TIMEOUT_ENABLE, v);
        ThrowIfFailed(rules->getScanTimeout(&v));
        SetDlgItemInt(m_hWnd, IDC_TIMEOUT, v, FALSE);
        ThrowIfFailed(scanner->getNoScanMaskListEnabled(&v));
        Check(m_hWnd, IDC_MASKS_ENABLE, v);
        BSTR masks = nullptr;
        ThrowIfFailed(scanner->getNoScanMaskList(&masks));
        // The text is copied by its stored length before the string is freed; a null string gives
        // an empty mask list.
        const std::u16string maskText = masks ? std::u16string(masks, SysStringLen(masks)) : u"";
        SysFreeString(masks);
        FillMaskList(maskText);
        ThrowIfFailed(rules->getNoScanTypeListEnabled(&v));
        CheckDlgButton(m_hWnd, IDC_TYPES_ENABLE, v);
        DWORD count = 0;
        DWORD* ids = nullptr;
        ThrowIfFailed(rules->getNoScanTypeList(&count, &ids));
        // A null array counts as no rows, whatever count says. The ids are copied into the rows,
        // so the array can be freed straight afterwards.
        FillTypeList(ids, ids ? count : 0);
        CoTaskMemFree(ids);
        // The order matters: EnableControls sets m_bLoaded and enables the fields, then
        // UpdateControls, which reads that flag, greys those whose check box is off.
        EnableControls(true);
        UpdateControls();
    } catch (const ComError& e) {
        m_bLoading = false;
        EnableControls(false);
        UpdateControls();
        ReportPageError(m_hWnd, e);
    }
    m_bLoading = false;
}

// Adds a row at the end and scrolls to it. The data value travels with the row: the type list
// keeps the type id there, while the mask list passes 0 because its text is the value.
void CAttachmentsPage::AppendRow(int listId, const std::u16string& text, LPARAM data) {
    HWND list = GetDlgItem(m_hWnd, listId);
    LVITEMW item{};
    item.mask = LVIF_TEXT | LVIF_PARAM;
    item.iItem = RowCount(list);
    // The structure wants a writable pointer, but an insert only reads the text.
    item.pszText = const_cast<LPWSTR>(text.c_str());
    item.lParam = data;
    const LRESULT at = SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
    if (at >= 0) SendMessageW(list, LVM_ENSUREVISIBLE, WPARAM(at), FALSE);
}

// Called after rows are added, because a vertical scroll bar that has appeared narrows the client
// area and a column of the old width would need horizontal scrolling.
void CAttachmentsPage::FitColumn(int listId) {
    HWND list = GetDlgItem(m_hWnd, listId);
    RECT r{};
    GetClientRect(list, &r);
    SendMessageW(list, LVM_SETCOLUMNWIDTH, 0, LPARAM(r.right - r.left));
}

void CAttachmentsPage::FillMaskList(const std::u16string& text) {
    SendDlgItemMessageW(m_hWnd, IDC_MASKS, LVM_DELETEALLITEMS, 0, 0);
    for (const std::u16string& mask : SplitMasks(text)) AppendRow(IDC_MASKS, mask, 0);
    FitColumn(IDC_MASKS);
}

// The user sees the localised name, while the id is stored with the row, so GetTypeIds never has
// to turn a name back into an id.
void CAttachmentsPage::FillTypeList(const DWORD* ids, DWORD count) {
    SendDlgItemMessageW(m_hWnd, IDC_TYPES, LVM_DELETEALLITEMS, 0, 0);
    for (DWORD i = 0; i < count; ++i)
        AppendRow(IDC_TYPES, LoadConsoleString(FileTypeStringId(ids[i])), LPARAM(ids[i]));
    FitColumn(IDC_TYPES);
}

// Reverses FillMaskList: SplitMasks made the rows and JoinMasks puts them back into one string, in
// row order.
std::u16string CAttachmentsPage::GetMaskText() const {
    HWND list = GetDlgItem(m_hWnd, IDC_MASKS);
    std::vector<std::u16string> masks;
    for (int i = 0, n = RowCount(list); i < n; ++i) masks.push_back(RowText(list, i));
    return JoinMasks(masks);
}

std::vector<DWORD> CAttachmentsPage::GetTypeIds() const {
    HWND list = GetDlgItem(m_hWnd, IDC_TYPES);
    std::vector<DWORD> ids;
    for (int i = 0, n = RowCount(list); i < n; ++i) ids.push_back(DWORD(RowData(list, i)));
    return ids;
}

// Switches the controls that do not depend on a selection and records the result in m_bLoaded. The
// lists and their buttons are left to UpdateControls, so every call here is followed by one there.
void CAttachmentsPage::EnableControls(bool enable) {
    const BOOL on = enable ? TRUE : FALSE;
    for (int id :
         {IDC_NON_INFECTABLE, IDC_TIMEOUT_ENABLE, IDC_NOT_SCAN_ARCHIVES, IDC_SCAN_DEPTH_ENABLE,
          IDC_MASKS_ENABLE, IDC_TYPES_ENABLE, IDC_RESTORE_DEFAULTS, IDC_TIMEOUT, IDC_TIMEOUT_SPIN,
          IDC_SCAN_DEPTH_SPIN, IDC_SCAN_DEPTH, IDC_TIMEOUT_UNIT})
        EnableWindow(GetDlgItem(m_hWnd, id), on);
    m_bLoaded = enable;
}

// Works out each dependent control's state afresh from the check boxes, selections and row counts.
// It keeps no state of its own, so it can be called after any change.
void CAttachmentsPage::UpdateControls() {
    auto enable = [&](int id, bool on) {
        // Nothing of the page is editable while its values could not be read: what
        // was typed would never be written.
        EnableWindow(GetDlgItem(m_hWnd, id), on && m_bLoaded ? TRUE : FALSE);
    };
    HWND masks = GetDlgItem(m_hWnd, IDC_MASKS);
    HWND types = GetDlgItem(m_hWnd, IDC_TYPES);
    const bool masksOn = Checked(m_hWnd, IDC_MASKS_ENABLE) != 0;
    const bool typesOn = Checked(m_hWnd, IDC_TYPES_ENABLE) != 0;
    enable(IDC_MASKS, masksOn);
    enable(IDC_ADD_MASK, masksOn);
    enable(IDC_REMOVE_MASKS, masksOn && AnySelected(masks));
    enable(IDC_TYPES, typesOn);
    // Adding stops when the list holds kMaxNoScanTypes rows; removing one enables the button again
    // through the call in RemoveSelectedItems.
    enable(IDC_ADD_TYPE, typesOn && RowCount(types) < int(kMaxNoScanTypes));
    enable(IDC_REMOVE_TYPES, typesOn && AnySelected(types));
    const bool timeout = Checked(m_hWnd, IDC_TIMEOUT_ENABLE) != 0;
    enable(IDC_TIMEOUT, timeout);
    enable(IDC_TIMEOUT_SPIN, timeout);
    const bool depth = Checked(m_hWnd, IDC_SCAN_DEPTH_ENABLE) != 0;
    enable(IDC_SCAN_DEPTH, depth);
    enable(IDC_SCAN_DEPTH_SPIN, depth);
}

void CAttachmentsPage::OnAddMask() {
    CAddMaskDlg dialog;
    // The dialog is owned by the page's parent, so the whole sheet is blocked while it is open. A
    // cancel or a failure to open gives something other than IDOK and adds nothing.
    if (dialog.DoModal(GetParent(m_hWnd)) == IDOK) {
        AppendRow(IDC_MASKS, dialog.Mask(), 0);
        FitColumn(IDC_MASKS);
        SetModified(true);
    }
    UpdateControls();
}

void CAttachmentsPage::OnAddType() {
    // Only types not yet in the list are offered, so no type can be added twice. With ids 3 and 5
    // present, for example, the dialog gets the table without those two, in table order.
    const std::vector<DWORD> present = GetTypeIds();
    std::vector<FileType> offered;
    for (const FileType& type : FileTypeTable())
        if (std::find(present.begin(), present.end(), type.id) == present.end())
            offered.push_back(type);
    CAddTypeDlg dialog(std::move(offered));
    // An id of 0 is taken as no choice, even after OK.
    if (dialog.DoModal(GetParent(m_hWnd)) == IDOK && dialog.TypeId() != 0) {
        AppendRow(IDC_TYPES, LoadConsoleString(FileTypeStringId(dialog.TypeId())),
                  LPARAM(dialog.TypeId()));
        FitColumn(IDC_TYPES);
        SetModified(true);
    }
    UpdateControls();
}

void CAttachmentsPage::RemoveSelectedItems(int listId) {
    HWND list = GetDlgItem(m_hWnd, listId);
    // Goes from the last row to the first, because a deletion shifts the rows below it. With rows
    // 1 and 2 selected, deleting 2 first leaves row 1 where it was; going upwards, old row 2 would
    // become row 1 and be skipped.
    for (int i = RowCount(list) - 1; i >= 0; --i)
        if (SendMessageW(list, LVM_GETITEMSTATE, WPARAM(i), LVIS_SELECTED) & LVIS_SELECTED)
            SendMessageW(list, LVM_DELETEITEM, WPARAM(i), 0);
    SetModified(true);
    UpdateControls();
}

// Takes the values from the controls and hands them to the two sections. The first setter that
// fails throws, which skips the rest, shows the error and returns FALSE. A page that never loaded
// returns TRUE without touching the session.
BOOL CAttachmentsPage::Apply() {
    if (!m_bLoaded) return TRUE;
    try {
        CPSMutualPoint* session = MutualPoint();
        platform::ComPtr<IBr4vsapiCfg> rules =
            session->GetSectionAs<IBr4vsapiCfg>(IID_IBr4vsapiCfg);
        platform::ComPtr<IScanMgrCfg> scanner = session->GetSectionAs<IScanMgrCfg>(IID_IScanMgrCfg);
        ThrowIfFailed(scanner->setNoScanMaskListEnabled(Checked(m_hWnd, IDC_MASKS_ENABLE)));
        ThrowIfFailed(rules->setNoScanTypeListEnabled(Checked(m_hWnd, IDC_TYPES_ENABLE)));
        ThrowIfFailed(scanner->setNotScanArchives(Checked(m_hWnd, IDC_NOT_SCAN_ARCHIVES)));
        ThrowIfFailed(scanner->setScanDepthEnable(Checked(m_hWnd, IDC_SCAN_DEPTH_ENABLE)));
        // The number is read as unsigned and without a success flag, so an empty or unreadable
        // field is stored as 0.
        ThrowIfFailed(scanner->setScanDepth(GetDlgItemInt(m_hWnd, IDC_SCAN_DEPTH, nullptr, FALSE)));
        ThrowIfFailed(rules->setScanTimeoutEnable(Checked(m_hWnd, IDC_TIMEOUT_ENABLE)));
        ThrowIfFailed(rules->setScanTimeout(GetDlgItemInt(m_hWnd, IDC_TIMEOUT, nullptr, FALSE)));
        platform::Bstr masks(GetMaskText());
        ThrowIfFailed(scanner->setNoScanMaskList(masks.get()));
        // The ids come from the row data, not from the displayed names; an empty list is passed
        // with a count of 0.
        std::vector<DWORD> ids = GetTypeIds();
        ThrowIfFailed(rules->setNoScanTypeList(DWORD(ids.size()), ids.data()));
        return TRUE;
    } catch (const ComError& e) {
        ReportPageError(m_hWnd, e);
        return FALSE;
    }
}

// --- Add-mask dialog ------------------------------------------------------------------

INT_PTR CAddMaskDlg::DoModal(HWND owner) {
    // The object's address travels through the dialog parameter to the static DialogProc, so the
    // object must outlive this call, which returns only when the dialog has closed.
    return DialogBoxParamW(ResourceModule(), MAKEINTRESOURCEW(IDD_ADD_MASK), owner, &DialogProc,
                           reinterpret_cast<LPARAM>(this));
}

INT_PTR CAddMaskDlg::DialogProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_INITDIALOG) {
        // Stored first, as every later message finds the object through this slot.
        SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
        SendDlgItemMessageW(hwnd, IDC_MASK_EDIT, EM_LIMITTEXT, kMaskChars, 0);
        // The edit box starts empty, so OK is off until EN_CHANGE reports some text.
        EnableWindow(GetDlgItem(hwnd, IDOK), FALSE);
        return TRUE;
    }
    auto* self = reinterpret_cast<CAddMaskDlg*>(GetWindowLongPtrW(hwnd, DWLP_USER));
    // Windows sends some messages before WM_INITDIALOG, when the slot is still zero; they get the
    // default handling.
    if (!self) return FALSE;
    if (msg == WM_HELP) {
        MMCPropertyHelp(const_cast<LPOLESTR>(kMaskHelpTopic));
        return TRUE;
    }
    if (msg != WM_COMMAND) return FALSE;
    const int id = LOWORD(DWORD(wParam));
    const UINT code = HIWORD(DWORD(wParam));
    if (id == IDC_MASK_EDIT && code == EN_CHANGE) {
        EnableWindow(GetDlgItem(hwnd, IDOK),
                     GetWindowTextLengthW(GetDlgItem(hwnd, IDC_MASK_EDIT)) > 0 ? TRUE : FALSE);
        return TRUE;
    }
    if (code != BN_CLICKED) return FALSE;
    if (id == IDOK) {
        // The buffer is larger than the 256 characters the edit box lets the user type, so a typed
        // mask is read whole, terminator included.
        WCHAR text[260] = {};
        const UINT n = GetDlgItemTextW(hwnd, IDC_MASK_EDIT, text, 260);
        std::u16string mask(text, std::min<UINT>(n, 259));
        // An empty mask would match nothing and is never added, whatever sent the OK.
        if (mask.empty()) return TRUE;
        // Masks are stored in lower case: "*.EXE" becomes "*.exe".
        for (char16_t& c : mask) c = char16_t(std::towlower(wint_t(c)));
        // Set before the dialog closes, because OnAddMask reads Mask() once DoModal has returned
        // IDOK.
        self->m_strMask = std::move(mask);
        EndDialog(hwnd, IDOK);
        return TRUE;
    }
    if (id == IDCANCEL) {
        EndDialog(hwnd, IDCANCEL);
        return TRUE;
    }
    return FALSE;
}

// --- Add-type dialog ------------------------------------------------------------------

INT_PTR CAddTypeDlg::DoModal(HWND owner) {
    return DialogBoxParamW(ResourceModule(), MAKEINTRESOURCEW(IDD_ADD_TYPE), owner, &DialogProc,
                           reinterpret_cast<LPARAM>(this));
}

// Fills the list from m_offered when the dialog opens and, on OK, stores the id of the chosen
// entry in m_dwType for OnAddType to read.
INT_PTR CAddTypeDlg::DialogProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_INITDIALOG) {
        SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
        auto* self = reinterpret_cast<CAddTypeDlg*>(lParam);
        HWND list = GetDlgItem(hwnd, IDC_TYPE_LIST);
        if (self)
            for (const FileType& type : self->m_offered) {
                const std::u16string text = LoadConsoleString(type.stringId);
                // The id is attached at the index the control returns, not at the loop position,
                // so the pairing also holds if the list sorts its entries.
                const LRESULT at =
                    SendMessageW(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
                if (at >= 0) SendMessageW(list, CB_SETITEMDATA, WPARAM(at), LPARAM(type.id));
            }
        // Preselects the first entry, so OK works at once; with an empty list there is still no
        // selection.
        SendMessageW(list, CB_SETCURSEL, 0, 0);
        return TRUE;
    }
    auto* self = reinterpret_cast<CAddTypeDlg*>(GetWindowLongPtrW(hwnd, DWLP_USER));
    if (!self || msg != WM_COMMAND || HIWORD(DWORD(wParam)) != BN_CLICKED) return FALSE;
    const int id = LOWORD(DWORD(wParam));
    if (id == IDOK) {
        HWND list = GetDlgItem(hwnd, IDC_TYPE_LIST);
        const LRESULT at = SendMessageW(list, CB_GETCURSEL, 0, 0);
        // With nothing selected, as when all types are already on the page, OK does nothing and
        // the dialog stays open until it is cancelled.
        if (at < 0) return TRUE;
        self->m_dwType = DWORD(SendMessageW(list, CB_GETITEMDATA, WPARAM(at), 0));
        EndDialog(hwnd, IDOK);
        return TRUE;
    }
    if (id == IDCANCEL) {
        EndDialog(hwnd, IDCANCEL);
        return TRUE;
    }
    return FALSE;
}

}  // namespace console::avrules

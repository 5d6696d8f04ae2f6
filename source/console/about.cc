// The About object and the two small dialogs of about.h.
#include "about.h"

#include <cstring>
#include <vector>

#include "common/fileversion.h"
#include "consolenode.h"
#include "consoleres.h"
#include "errortext.h"
#include "platform/format.h"
#include "platform/ui/controls.h"
#include "platform/ui/winuser.h"

namespace console {

namespace {

// Gives the console what it shows about the snap-in and runs two small modal dialogs. TVGAbout
// loads its images once, in its constructor, and hands out strings as task memory.
// ConsoleVersionText feeds both TVGAbout and the About dialog. Each dialog passes its own address
// through DialogBoxParamW, and the static DialogProc picks it up in WM_INITDIALOG. The subject
// mark dialog is used in order: SetMark, DoModal, then GetMark, with its fields holding the mark
// in between.
constexpr COLORREF kMaskColour = RGB(0, 128, 128);  // 0x00808000
constexpr char16_t kProductName[] = u"Quorvanta Mailward для Microsoft Exchange Server 2003";
constexpr int IDC_ABOUT_PRODUCT = 518;
constexpr int IDC_ABOUT_VERSION = 464;
constexpr int IDC_MARK_ADD = 527;
constexpr int IDC_MARK_TEXT = 429;
constexpr int IDC_MARK_START = 528;
constexpr int IDC_MARK_END = 529;

// The copy is made with CoTaskMemAlloc because the receiver of an LPOLESTR out parameter frees it
// with CoTaskMemFree. The size counts one extra character for the terminator: "1.0" takes 4
// characters, 8 bytes.
HRESULT CopyToTaskMemory(const std::u16string& text, LPOLESTR* out) {
    auto* p = static_cast<LPOLESTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(char16_t)));
    if (!p) return E_OUTOFMEMORY;
    std::memcpy(p, text.data(), text.size() * sizeof(char16_t));
    p[text.size()] = 0;
    *out = p;
    return S_OK;
}

HRESULT StringToTaskMemory(UINT id, LPOLESTR* out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    std::u16string text = LoadConsoleString(id);
    // An empty text is taken as a string that could not be loaded, so the caller gets E_FAIL with
    // a null pointer and not an empty string.
    if (text.empty()) return E_FAIL;
    return CopyToTaskMemory(text, out);
}

HBITMAP LoadBitmapAt(UINT id, int size) {
    return HBITMAP(LoadImageW(ResourceModule(), MAKEINTRESOURCEW(id), IMAGE_BITMAP, size, size,
                              LR_DEFAULTCOLOR));
}

}  // namespace

// A failed load leaves a null handle, which the getters report later. The small folder bitmap is
// loaded twice so that each field has a handle of its own for the destructor to delete.
TVGAbout::TVGAbout()
    : m_hSmallImage(LoadBitmapAt(IDB_SMALL_FOLDER, 16)),
      m_hSmallImageOpen(LoadBitmapAt(IDB_SMALL_FOLDER, 16)),
      m_hLargeImage(LoadBitmapAt(IDB_LARGE_FOLDER, 32)),
      m_hAppIcon(LoadIconW(ResourceModule(), MAKEINTRESOURCEW(IDI_APPLICATION_ICON))) {}

TVGAbout::~TVGAbout() {
    for (HBITMAP* image : {&m_hSmallImage, &m_hSmallImageOpen, &m_hLargeImage})
        if (*image) DeleteObject(std::exchange(*image, nullptr));
    if (m_hAppIcon) DestroyIcon(std::exchange(m_hAppIcon, nullptr));
}

HRESULT TVGAbout::GetSnapinDescription(LPOLESTR* text) {
    return StringToTaskMemory(IDS_SNAPIN_DESCRIPTION, text);
}

HRESULT TVGAbout::GetProvider(LPOLESTR* text) {
    return StringToTaskMemory(IDS_PROVIDER, text);
}

HRESULT ConsoleVersionText(std::u16string* text) {
    CFileVersion version;
    // On failure *text is not touched, so callers choose their own answer: the About dialog shows
    // a substitute text, and GetSnapinVersion passes the code on.
    HRESULT hr = version.LoadFromModule(ResourceModule(), kConsoleLanguage);
    if (FAILED(hr)) return hr;
    const auto& v = version.fileVersion;
    *text = platform::FormatW(u"%d.%d.%d.%d", int(v.major), int(v.minor), int(v.build),
                              int(v.revision));
    return S_OK;
}

HRESULT TVGAbout::GetSnapinVersion(LPOLESTR* text) {
    // A null pointer gives E_INVALIDARG here, where the other getters of this class give
    // E_POINTER.
    if (!text) return E_INVALIDARG;
    *text = nullptr;
    std::u16string version;
    HRESULT hr = ConsoleVersionText(&version);
    if (FAILED(hr)) return hr;
    return CopyToTaskMemory(version, text);
}

HRESULT TVGAbout::GetSnapinImage(HICON* icon) {
    if (!icon) return E_POINTER;
    *icon = m_hAppIcon;
    return m_hAppIcon ? S_OK : E_FAIL;
}

HRESULT TVGAbout::GetStaticFolderImage(HBITMAP* small16, HBITMAP* smallOpen16, HBITMAP* large32,
                                       COLORREF* mask) {
    // The mask colour is set before the pointers are checked, so a caller that passed mask gets it
    // even when another pointer is null.
    if (mask) *mask = kMaskColour;
    if (!small16 || !smallOpen16 || !large32 || !mask) return E_POINTER;
    *small16 = m_hSmallImage;
    *smallOpen16 = m_hSmallImageOpen;
    *large32 = m_hLargeImage;
    // The handles have already been handed out at this point; E_FAIL tells the caller that at
    // least one of them is null.
    return m_hSmallImage && m_hSmallImageOpen && m_hLargeImage ? S_OK : E_FAIL;
}

LRESULT OnCloseCmd(HWND dialog, WORD commandId) {
    EndDialog(dialog, commandId);
    return 0;
}

INT_PTR CAboutDlg::DoModal(HWND parent) {
    return DialogBoxParamW(ResourceModule(), MAKEINTRESOURCEW(IDD_ABOUT), parent, &DialogProc,
                           reinterpret_cast<LPARAM>(this));
}

INT_PTR CAboutDlg::DialogProc(HWND dialog, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_INITDIALOG) {
        SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        auto* self = reinterpret_cast<CAboutDlg*>(lParam);
        return self ? self->OnInitDialog(dialog) : 0;
    }
    // The high word is 0 both for a button click and for the Esc key, which the dialog manager
    // turns into IDCANCEL. There is no branch for other buttons.
    if (msg == WM_COMMAND && LOWORD(DWORD(wParam)) == IDCANCEL && HIWORD(DWORD(wParam)) == 0) {
        OnCloseCmd(dialog, IDCANCEL);
        return TRUE;
    }
    return FALSE;
}

LRESULT CAboutDlg::OnInitDialog(HWND dialog) {
    std::u16string version;
    // The dialog opens even when the version cannot be read.
    if (FAILED(ConsoleVersionText(&version))) version = LoadConsoleString(IDS_UNAVAILABLE);
    SetDlgItemTextW(dialog, IDC_ABOUT_VERSION, version.c_str());
    SetDlgItemTextW(dialog, IDC_ABOUT_PRODUCT, kProductName);
    std::u16string caption = LoadConsoleString(IDS_ABOUT) + u" " + kProductName;
    SetWindowTextW(dialog, caption.c_str());
    return 0;
}

CSubjectMarkDlg::~CSubjectMarkDlg() {
    SysFreeString(m_bsMarkString);
}

// Takes a copy of the text, so the caller still owns and frees its own string. The old copy is
// freed first, so mark must not carry the pointer that GetMark handed out.
void CSubjectMarkDlg::SetMark(const ASMarkT& mark) {
    m_dwInsertMark = mark.dwInsertMark;
    SysFreeString(m_bsMarkString);
    m_bsMarkString = SysAllocString(mark.bsMarkString ? mark.bsMarkString : u"");
    m_asmp = mark.asmp;
}

void CSubjectMarkDlg::GetMark(ASMarkT* mark) const {
    mark->dwInsertMark = m_dwInsertMark;
    mark->bsMarkString = m_bsMarkString;
    mark->asmp = m_asmp;
    // The dialog has no control for this flag, so it goes out as 0.
    mark->dwInsertXSpamStatus = 0;
}

INT_PTR CSubjectMarkDlg::DoModal(HWND parent, std::function<void(HWND)> helpHandler) {
    m_help = std::move(helpHandler);
    return DialogBoxParamW(ResourceModule(), MAKEINTRESOURCEW(IDD_SUBJECT_MARK), parent,
                           &DialogProc, reinterpret_cast<LPARAM>(this));
}

INT_PTR CSubjectMarkDlg::DialogProc(HWND dialog, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_INITDIALOG) {
        SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        auto* self = reinterpret_cast<CSubjectMarkDlg*>(lParam);
        return self ? self->OnInitDialog(dialog) : 0;
    }
    auto* self = reinterpret_cast<CSubjectMarkDlg*>(GetWindowLongPtrW(dialog, DWLP_USER));
    // Messages such as WM_SETFONT arrive before WM_INITDIALOG has stored the pointer, and they are
    // left to the dialog manager.
    if (!self) return FALSE;
    if (msg == WM_HELP) {
        if (self->m_help) self->m_help(dialog);
        return TRUE;
    }
    if (msg != WM_COMMAND) return FALSE;
    const WORD id = LOWORD(DWORD(wParam));
    switch (id) {
        case IDOK:
            self->OnOK(dialog, id);
            return TRUE;
        case IDCANCEL:
            self->OnCancel(dialog, id);
            return TRUE;
        case IDC_MARK_ADD:
            if (HIWORD(DWORD(wParam)) == BN_CLICKED) self->OnMarkClicked(dialog);
            return TRUE;
        default:
            return FALSE;
    }
}

LRESULT CSubjectMarkDlg::OnInitDialog(HWND dialog) {
    CheckDlgButton(dialog, IDC_MARK_ADD, m_dwInsertMark == 1 ? BST_CHECKED : BST_UNCHECKED);
    SetDlgItemTextW(dialog, IDC_MARK_TEXT, m_bsMarkString ? m_bsMarkString : u"");
    // Limits what the user can type to 100 characters; a longer text set by the line above is not
    // cut.
    SendDlgItemMessageW(dialog, IDC_MARK_TEXT, EM_LIMITTEXT, 100, 0);
    CheckDlgButton(dialog, m_asmp == asmpAtTheBeginning ? IDC_MARK_START : IDC_MARK_END,
                   BST_CHECKED);
    // Brings the text and position controls in line with the box just set, since CheckDlgButton
    // sends no click.
    OnMarkClicked(dialog);
    return 0;
}

void CSubjectMarkDlg::OnMarkClicked(HWND dialog) {
    const BOOL on = IsDlgButtonChecked(dialog, IDC_MARK_ADD) == BST_CHECKED;
    for (int id : {IDC_MARK_TEXT, IDC_MARK_START, IDC_MARK_END})
        EnableWindow(GetDlgItem(dialog, id), on);
}

// The text and the position are read even when the box is clear, so switching the mark off does
// not lose them. Nothing was written to the fields before this point, which is why OnCancel has
// nothing to undo.
LRESULT CSubjectMarkDlg::OnOK(HWND dialog, WORD commandId) {
    m_dwInsertMark = IsDlgButtonChecked(dialog, IDC_MARK_ADD) == BST_CHECKED ? 1 : 0;
    HWND edit = GetDlgItem(dialog, IDC_MARK_TEXT);
    const int length = edit ? GetWindowTextLengthW(edit) : 0;
    // One character more than the length, for the terminator: "[Spam]" needs 7. If the edit
    // control is absent, the zeroed buffer still gives an empty string.
    std::vector<char16_t> text(std::size_t(length) + 1, 0);
    if (edit) GetWindowTextW(edit, text.data(), length + 1);
    SysFreeString(m_bsMarkString);
    m_bsMarkString = SysAllocString(text.data());
    m_asmp = IsDlgButtonChecked(dialog, IDC_MARK_START) == BST_CHECKED ? asmpAtTheBeginning
                                                                       : asmpAtTheEnd;
    EndDialog(dialog, commandId);
    return 0;
}

LRESULT CSubjectMarkDlg::OnCancel(HWND dialog, WORD commandId) {
    EndDialog(dialog, commandId);
    return 0;
}

}  // namespace console

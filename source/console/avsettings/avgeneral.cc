// The anti-virus General page of avsettings.h: protection off, or on at one of three
// levels. Off and on are the store protection switch of "InfoStore"; the level is the
// scanner section's, where the section offers its second interface.
#include "avres.h"
#include "avsettings.h"
#include "common.h"
#include "console/waitcursor.h"
#include "outsidecfg/scanmgrcfg.h"
#include "platform/ui/controls.h"

namespace console::avsettings {

namespace {

// Lets the user switch protection off or on at a level, and writes the choice back on Apply.
// Initialisation registers with the session, makes the two description fonts, then fills the
// controls from the session's sections; restoring defaults runs the same fill from the default
// sections. A click changes only the controls, the description and the modified mark, and the
// sections are written in Apply. The fill decides whether the page counts as loaded, and Apply
// does nothing until it does. Apply also takes up the store-settings flag that other pages of the
// session raise.
enum : int {
    IDC_OFF = 486,
    IDC_STANDARD = 487,
    IDC_EXTENDED = 488,
    IDC_MAXIMUM = 489,
    IDC_DESCRIPTION = 490,
};
// A COLORREF holds its bytes as 0x00BBGGRR, so 0x000080 is red 128 with no green or blue: a dark
// red.
constexpr COLORREF kWarningColour = 0x000080;

// The scanner section's level interface, or null for a section without one.
platform::ComPtr<IScanMgrCfg2> LevelInterface(const platform::ComPtr<IUnknown>& section) {
    platform::ComPtr<IScanMgrCfg2> levels;
    const HRESULT hr = section->QueryInterface(IID_IScanMgrCfg2, levels.put_void());
    // Only the answer that the interface is not offered becomes null; other failures throw, so a
    // broken section is not mistaken for one without levels.
    if (hr == E_NOINTERFACE) return {};
    ThrowIfFailed(hr);
    return levels;
}

}  // namespace

CAVMutualPoint* AvSession(CSettingsPage* page) {
    return dynamic_cast<CAVMutualPoint*>(page->MutualPoint());
}

CAvGeneralPage::CAvGeneralPage(CMutualPointHolder session)
    : CCataloguePage(std::move(session), IDD_AV_GENERAL_PAGE) {}

CAvGeneralPage::~CAvGeneralPage() {
    DeleteFonts();
}

// Runs on WM_DESTROY and again from the destructor. Clearing both handles makes the second run a
// no-op, so no font is deleted twice.
void CAvGeneralPage::DeleteFonts() {
    if (m_hNormalFont) DeleteObject(m_hNormalFont);
    if (m_hBoldFont) DeleteObject(m_hBoldFont);
    m_hNormalFont = m_hBoldFont = nullptr;
}

bool CAvGeneralPage::ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                                          LRESULT& result) {
    if (CCataloguePage::ProcessWindowMessage(hwnd, msg, wParam, lParam, result)) return true;
    switch (msg) {
        case WM_INITDIALOG:
            OnInitDialog();
            result = TRUE;
            return true;
        case WM_DESTROY:
            DeleteFonts();
            return false;
        case WM_CTLCOLORSTATIC: {
            if (reinterpret_cast<HWND>(lParam) != GetDlgItem(m_hWnd, IDC_DESCRIPTION)) return false;
            // The default handling comes first because it supplies the background brush to return
            // and may set colours of its own; the text colour set afterwards is the one that
            // stays.
            result = DefWindowProcW(hwnd, msg, wParam, lParam);
            // The description keeps the colour it was last given, so the levels' texts
            // get the window text's colour back.
            SetTextColor(reinterpret_cast<HDC>(wParam), IsChecked(m_hWnd, IDC_OFF)
                                                            ? kWarningColour
                                                            : GetSysColor(COLOR_WINDOWTEXT));
            return true;
        }
        case WM_COMMAND: {
            if (HIWORD(DWORD(wParam)) != BN_CLICKED) return false;
            const int id = LOWORD(DWORD(wParam));
            if (id == IDC_OFF || id == IDC_STANDARD || id == IDC_EXTENDED || id == IDC_MAXIMUM) {
                SetModified(true);
                UpdateWarning();
                return true;
            }
            if (id == IDC_RESTORE_DEFAULTS) {
                // Only the controls take the default values here. The sections change when the
                // user applies, hence the modified mark.
                LoadControls(true);
                SetModified(true);
                return true;
            }
            return false;
        }
        default:
            return false;
    }
}

void CAvGeneralPage::OnInitDialog() {
    RegisterWithSession();
    // The fonts must exist before LoadControls runs, since that ends in UpdateWarning, which picks
    // one of them. Both are the page's own copies of the description's font, so DeleteFonts never
    // deletes the dialog's font. If the font cannot be read, both stay null and the description
    // keeps the font it has.
    HFONT font =
        reinterpret_cast<HFONT>(SendDlgItemMessageW(m_hWnd, IDC_DESCRIPTION, WM_GETFONT, 0, 0));
    LOGFONTW face{};
    if (font && GetObjectW(font, sizeof face, &face) == int(sizeof face)) {
        m_hNormalFont = CreateFontIndirectW(&face);
        face.lfWeight = FW_BOLD;
        m_hBoldFont = CreateFontIndirectW(&face);
    }
    LoadControls(false);
}

// Fills the controls from the current or the default sections. Any ComError disables the page's
// controls and marks it not loaded, so a later Apply cannot write values that were never read.
void CAvGeneralPage::LoadControls(bool defaults) {
    CWaitCursor wait;
    try {
        CPSMutualPoint* session = MutualPoint();
        platform::ComPtr<IUnknown> store = defaults ? session->GetDefaultSection(IID_IStoreScanCfg)
                                                    : session->GetSection(IID_IStoreScanCfg);
        auto protection = SectionAs<IStoreScanCfg>(store, IID_IStoreScanCfg);
        platform::ComPtr<IUnknown> scanner = defaults ? session->GetDefaultSection(IID_IScanMgrCfg)
                                                      : session->GetSection(IID_IScanMgrCfg);
        platform::ComPtr<IScanMgrCfg2> levels = LevelInterface(scanner);
        DWORD enabled = 0;
        protection->getEnabled(&enabled);
        // Restoring the defaults always switches the protection on.
        if (defaults) enabled = 1;
        // Setting one button does not clear the others, so all four are cleared first; a reload
        // would otherwise leave two checked.
        for (int id : {IDC_OFF, IDC_STANDARD, IDC_EXTENDED, IDC_MAXIMUM})
            SetCheck(m_hWnd, id, false);
        if (!enabled) {
            SetCheck(m_hWnd, IDC_OFF, true);
        } else if (!levels) {
            SetCheck(m_hWnd, IDC_STANDARD, true);
        } else {
            DWORD level = 0;
            ThrowIfFailed(levels->getAvProtectionLevel(&level));
            // Level 1 selects Standard and 2 Extended; any other value, such as 3 or 0, shows as
            // Maximum.
            SetCheck(m_hWnd,
                     level == 1   ? IDC_STANDARD
                     : level == 2 ? IDC_EXTENDED
                                  : IDC_MAXIMUM,
                     true);
        }
        EnableControls(true, bool(levels));
        // Checking a button from code sends no BN_CLICKED, so the description has to be refreshed
        // explicitly, once the checks are final.
        UpdateWarning();
    } catch (const ComError& e) {
        EnableControls(false, false);
        ReportError(m_hWnd, e);
    }
}

void CAvGeneralPage::EnableControls(bool enable, bool levels) {
    // The casts give the braced list a single element type, which the range loop needs to deduce
    // it.
    for (int id : {int(IDC_OFF), int(IDC_STANDARD), IDC_RESTORE_DEFAULTS})
        Enable(m_hWnd, id, enable);
    for (int id : {IDC_EXTENDED, IDC_MAXIMUM}) Enable(m_hWnd, id, enable && levels);
    // Apply relies on this flag: it is true only after a load that reached its end.
    m_bLoaded = enable;
}

// Derives the description's font and text from the checked button, so it must run after every
// change of the checks. Maximum is the text when none of the other three is checked.
void CAvGeneralPage::UpdateWarning() {
    HWND description = GetDlgItem(m_hWnd, IDC_DESCRIPTION);
    UINT text = IDS_PROTECTION_MAXIMUM;
    if (IsChecked(m_hWnd, IDC_OFF)) {
        if (m_hBoldFont) SendMessageW(description, WM_SETFONT, WPARAM(m_hBoldFont), TRUE);
        text = IDS_PROTECTION_OFF;
    } else {
        if (m_hNormalFont) SendMessageW(description, WM_SETFONT, WPARAM(m_hNormalFont), TRUE);
        if (IsChecked(m_hWnd, IDC_STANDARD))
            text = IDS_PROTECTION_STANDARD;
        else if (IsChecked(m_hWnd, IDC_EXTENDED))
            text = IDS_PROTECTION_EXTENDED;
    }
    InvalidateRect(description, nullptr, TRUE);
    SetWindowTextW(description, LoadConsoleString(text).c_str());
    // The window model asks a dialog for its statics' colours when it makes them only;
    // the page asks again for the new text, the static's handle standing for its device
    // context as the model has it.
    SendMessageW(m_hWnd, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(description),
                 reinterpret_cast<LPARAM>(description));
}

BOOL CAvGeneralPage::Apply() {
    // Reports success, so a page that could not load does not block the sheet from applying.
    if (!m_bLoaded) return TRUE;
    try {
        CPSMutualPoint* session = MutualPoint();
        auto protection = session->GetSectionAs<IStoreScanCfg>(IID_IStoreScanCfg);
        platform::ComPtr<IScanMgrCfg2> levels =
            LevelInterface(session->GetSection(IID_IScanMgrCfg));
        const DWORD enabled = IsChecked(m_hWnd, IDC_OFF) ? 0 : 1;
        DWORD old = 0;
        ThrowIfFailed(protection->getEnabled(&old));
        // Any non-zero value counts as on: a stored 5 becomes 1 and equals a checked level's 1, so
        // no needless write follows.
        old = old ? 1 : 0;
        CAVMutualPoint* av = AvSession(this);
        const bool storeChanged = av && av->m_bStoreSettingsChanged;
        // The switch is written even when unchanged if the flag is up: with old 1, enabled 1 and
        // the flag raised, setEnabled(1) still runs. The flag is lowered only after that write
        // succeeds, so a failure leaves it up for the next Apply.
        if (old != enabled || storeChanged) {
            ThrowIfFailed(protection->setEnabled(enabled));
            if (av) av->m_bStoreSettingsChanged = false;
        }
        // With protection off no level button is checked, so the section's level is left as it was
        // rather than overwritten with 3.
        if (levels && enabled) {
            const DWORD level = IsChecked(m_hWnd, IDC_STANDARD)   ? 1
                                : IsChecked(m_hWnd, IDC_EXTENDED) ? 2
                                                                  : 3;
            ThrowIfFailed(levels->setAvProtectionLevel(level));
        }
        return TRUE;
    } catch (const ComError& e) {
        ReportError(m_hWnd, e);
        return FALSE;
    }
}

}  // namespace console::avsettings

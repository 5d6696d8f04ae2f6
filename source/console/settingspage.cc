// The property page base of settingspage.h.
#include "settingspage.h"

#include <cstddef>

#include "consolenode.h"
#include "consoleres.h"
#include "errortext.h"
#include "platform/ui/controls.h"
#include "platform/ui/mmc.h"

namespace console {

namespace {

// Gives every page one window procedure, one message map and one way to delete itself. The object
// travels in the page record's lParam: DialogProc stores it on the window at WM_INITDIALOG, and
// PageCallback deletes it when the sheet releases the page. Messages go from DialogProc to
// ProcessWindowMessage, which turns edits into SetModified, leaving the page into Validate and
// applying into the session's ApplyPages. Failures a handler throws as ComError or std::bad_alloc
// end in a warning box over the page.
constexpr char16_t kDefaultHelpTopic[] = u"GuideZtr.chm::guide1.html";

// Messages whose answer is the dialog procedure's own return value; every other
// handled message answers through DWLP_MSGRESULT.
bool AnswersDirectly(UINT msg) {
    // The second test relies on the colour messages being numbered in a row, 0x0133 to 0x0138, so
    // WM_CTLCOLORDLG (0x0136) falls inside. Their answer is a brush that the system takes straight
    // from the dialog procedure.
    return msg == WM_INITDIALOG || (msg >= WM_CTLCOLOREDIT && msg <= WM_CTLCOLORSTATIC);
}

}  // namespace

void ApplyUpDownRanges(HWND dialog, UpDownRangeMap& ranges) {
    SetupNumericFields(dialog, ranges);
}

CSettingsPage::CSettingsPage(CMutualPointHolder mutualPoint, UINT dialogId)
    : m_ptrMutualPoint(std::move(mutualPoint)), m_nDialogId(dialogId) {
    // The first-version record: the fields up to the page callback.
    m_psp.dwSize = DWORD(offsetof(PROPSHEETPAGEW, pcRefParent));
    // Without this flag the system ignores pfnCallback, and the page object would never be
    // deleted.
    m_psp.dwFlags = PSP_USECALLBACK;
    m_psp.hInstance = ResourceModule();
    m_psp.pszTemplate = MAKEINTRESOURCEW(dialogId);
    m_psp.pfnDlgProc = &DialogProc;
    // DialogProc and PageCallback both get the object back from here, so it must stay at this
    // address for as long as the sheet holds the page.
    m_psp.lParam = reinterpret_cast<LPARAM>(this);
    m_psp.pfnCallback = &PageCallback;
}

CSettingsPage::~CSettingsPage() = default;

HPROPSHEETPAGE CSettingsPage::Create() {
    return CreatePropertySheetPageW(&m_psp);
}

// The release message is the end of the object's life, so nothing may use the page after it. The 1
// matters for the create message, where 0 would keep the page from being made.
UINT CSettingsPage::PageCallback(HWND, UINT msg, PROPSHEETPAGEW* page) {
    if (msg == PSPCB_RELEASE && page) delete reinterpret_cast<CSettingsPage*>(page->lParam);
    return 1;
}

// Null before WM_INITDIALOG has stored the object and again once WM_NCDESTROY has cleared it.
CSettingsPage* CSettingsPage::FromWindow(HWND page) {
    return page ? reinterpret_cast<CSettingsPage*>(GetWindowLongPtrW(page, DWLP_USER)) : nullptr;
}

INT_PTR CSettingsPage::DialogProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    CSettingsPage* self = nullptr;
    if (msg == WM_INITDIALOG) {
        auto* psp = reinterpret_cast<PROPSHEETPAGEW*>(lParam);
        self = psp ? reinterpret_cast<CSettingsPage*>(psp->lParam) : nullptr;
        if (!self) return FALSE;
        SetWindowLongPtrW(hwnd, DWLP_USER, reinterpret_cast<LONG_PTR>(self));
        self->m_hWnd = hwnd;
    } else {
        // Some messages, such as WM_SETFONT, arrive before WM_INITDIALOG; they find no object and
        // get the default handling below.
        self = FromWindow(hwnd);
    }
    if (!self) return FALSE;
    if (msg == WM_NCDESTROY) {
        // Cleared before OnFinalMessage, so FromWindow already answers null there. Only the window
        // ends here; the object lives on until the release callback.
        SetWindowLongPtrW(hwnd, DWLP_USER, 0);
        self->m_hWnd = nullptr;
        self->OnFinalMessage(hwnd);
        return FALSE;
    }
    LRESULT result = 0;
    try {
        // For an unhandled WM_INITDIALOG, TRUE lets the system put the focus on the first control;
        // for other messages FALSE asks for the default handling.
        if (!self->ProcessWindowMessage(hwnd, msg, wParam, lParam, result))
            return msg == WM_INITDIALOG ? TRUE : FALSE;
    } catch (const ComError& e) {
        // A page's handler let a failure through: the console's error report, over the
        // page.
        ShowWarning(hwnd, ComposeErrorText(IDS_OPERATION_FAILED, e), MB_OK);
        return FALSE;
    } catch (const std::bad_alloc&) {
        ShowWarning(hwnd, ComposeErrorText(IDS_OPERATION_FAILED, ComError(E_OUTOFMEMORY)), MB_OK);
        return FALSE;
    }
    if (AnswersDirectly(msg)) return INT_PTR(result);
    // Written after the handler has run, because messages sent within it may pass through this
    // procedure and overwrite the slot.
    SetWindowLongPtrW(hwnd, DWLP_MSGRESULT, LONG_PTR(result));
    return TRUE;
}

bool CSettingsPage::ProcessWindowMessage(HWND, UINT msg, WPARAM wParam, LPARAM lParam,
                                         LRESULT& result) {
    switch (msg) {
        case WM_NOTIFY: {
            auto* header = reinterpret_cast<NMHDR*>(lParam);
            if (!header) return false;
            if (header->code == PSN_APPLY) {
                result = OnApply(reinterpret_cast<PSHNOTIFY*>(header)->lParam != FALSE);
                return true;
            }
            if (header->code == PSN_KILLACTIVE) {
                result = OnKillActive();
                return true;
            }
            if (header->code == UDN_DELTAPOS) OnDeltaPos(header);
            return false;
        }
        case WM_COMMAND: {
            const UINT code = HIWORD(DWORD(wParam));
            if (code == EN_CHANGE) {
                // Filling an edit from code raises EN_CHANGE just as typing does, so a page sets
                // m_bLoading while it loads its values.
                if (!m_bLoading) SetModified(true);
            } else if (code == BN_CLICKED) {
                OnButtonClicked(LOWORD(DWORD(wParam)));
            }
            return false;
        }
        case WM_INITDIALOG:
            // A derived page calls this base first, so the limits are in place before it loads its
            // values.
            ApplyRanges();
            return false;
        case WM_HELP:
            OnHelp();
            result = TRUE;
            return true;
        default:
            return false;
    }
}

// The flag that tells OK from Apply is not used: both take the same pass over the session's pages.
// A refusal keeps the sheet open on the current page.
LRESULT CSettingsPage::OnApply(bool) {
    if (!m_ptrMutualPoint) return PSNRET_INVALID_NOCHANGEPAGE;
    return m_ptrMutualPoint->ApplyPages(this, true) ? PSNRET_NOERROR : PSNRET_INVALID_NOCHANGEPAGE;
}

// Catches failures itself, because the handler in DialogProc answers FALSE, which for this
// notification would let the user leave the page.
LRESULT CSettingsPage::OnKillActive() {
    // TRUE keeps the page current, also when the check itself failed.
    try {
        return Validate() ? FALSE : TRUE;
    } catch (const ComError& e) {
        ShowWarning(m_hWnd, ComposeErrorText(IDS_OPERATION_FAILED, e), MB_OK);
    } catch (const std::bad_alloc&) {
        ShowWarning(m_hWnd, ComposeErrorText(IDS_OPERATION_FAILED, ComError(E_OUTOFMEMORY)), MB_OK);
    }
    return TRUE;
}

void CSettingsPage::OnDeltaPos(NMHDR*) {
    // The window model steps an up-down in the direction of its range already, so the
    // delta passes unchanged; a turn is a change like typing.
    if (!m_bLoading) SetModified(true);
}

void CSettingsPage::OnButtonClicked(UINT controlId) {
    if (controlId == 0 || m_bLoading || !m_hWnd) return;
    HWND control = GetDlgItem(m_hWnd, int(controlId));
    if (!control) return;
    // Button types are numbers, not separate bits, so the whole masked value is compared:
    // BS_AUTOCHECKBOX is 3 and would overlap BS_DEFPUSHBUTTON, 1, in a bit test.
    const DWORD type = DWORD(GetWindowLongPtrW(control, GWL_STYLE)) & BS_TYPEMASK;
    if (type == BS_AUTOCHECKBOX || type == BS_AUTORADIOBUTTON) SetModified(true);
}

void CSettingsPage::OnHelp() {
    std::u16string topic = GetHelpTopic();
    MMCPropertyHelp(topic.data());
}

std::u16string CSettingsPage::GetHelpTopic() {
    return kDefaultHelpTopic;
}

bool CSettingsPage::OnFieldChanged() {
    SetModified(true);
    return true;
}

void CSettingsPage::RegisterWithSession() {
    if (m_ptrMutualPoint) m_ptrMutualPoint->RegisterPage(this);
}

void CSettingsPage::SetModified(bool changed) {
    // Before the window exists there is no sheet to tell, and only the session hears of the
    // change.
    if (m_hWnd)
        SendMessageW(GetParent(m_hWnd), changed ? PSM_CHANGED : PSM_UNCHANGED,
                     reinterpret_cast<WPARAM>(m_hWnd), 0);
    if (m_ptrMutualPoint) {
        m_ptrMutualPoint->SetApplyPending();
        m_ptrMutualPoint->SetModifiedFlag(changed ? TRUE : FALSE);
    }
}

BOOL CSettingsPage::Validate() {
    return CheckUpDownFields(m_hWnd, m_ranges) ? TRUE : FALSE;
}

void CSettingsPage::ApplyRanges() {
    ApplyUpDownRanges(m_hWnd, m_ranges);
}

void CSettingsPage::WarnField(UINT controlId, UINT stringId) {
    ShowFieldError(m_hWnd, controlId, stringId);
}

}  // namespace console

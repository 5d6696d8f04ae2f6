// The outbreak trigger sheet of outbreaksheet.h.
#include "outbreaksheet.h"

#include "console/consoleres.h"
#include "console/macrolists.h"
#include "console/templates/common.h"
#include "outbreakres.h"
#include "platform/ui/controls.h"

namespace console::outbreak {

using templates::ControlText;
using templates::EnableControls;
using templates::IsChecked;
using templates::SetCheck;
using templates::SetControlText;
using templates::ShowMessage;

namespace {

// Runs the three-page property sheet that edits one outbreak trigger. AddTriggerPages creates one
// COTPSMutualPoint session, and the pages all work on the single TriggerRecord it holds: each
// fills its controls from the record on WM_INITDIALOG and writes them back in Apply. PrepareCommit
// then checks the whole record and adds or updates the trigger in the configuration section.
// OnPropertyChange passes the saved record to the owner, the node or the row, as long as that
// owner is still attached.
constexpr UINT WM_MARK_NEW = WM_USER + 1;

// The ids of all three pages share this one list and have to agree with the controls in the dialog
// templates. Each page uses only those of its own dialog.
enum : int {
    IDC_TYPE = 300,
    IDC_DESCRIPTION = 316,
    IDC_NOTIFY_ENABLED = 317,
    IDC_NAME = 318,
    IDC_SUBJECT = 319,
    IDC_BODY = 320,
    IDC_MACROS = 321,
    IDC_MAIL = 322,
    IDC_MAIL_TO = 323,
    IDC_NETSEND = 327,
    IDC_NETSEND_TO = 328,
    IDC_EVENTLOG = 329,
    IDC_TEST_NETSEND = 330,
    IDC_TEST_MAIL_TO = 331,
    IDC_MAIL_TO_LABEL = 332,
    IDC_NETSEND_LABEL = 333,
    IDC_MAIL_CC_LABEL = 334,
    IDC_TEST_MAIL_CC = 335,
    IDC_PERIOD_UNIT = 372,
    IDC_MAIL_CC = 388,
    IDC_OCCURENCES = 419,
    IDC_PERIOD = 420,
};

}  // namespace

// ---- The session -----------------------------------------------------------------------

COTPSMutualPoint::COTPSMutualPoint(LONG_PTR notifyHandle, CServerConnection* connection,
                                   CTriggerOwner* owner, const TriggerRecord& record, bool isNew)
    : CPSMutualPoint(notifyHandle, owner ? &owner->OwnerRegistry() : nullptr, connection, isNew),
      m_pOwner(owner),
      m_record(record),
      m_bNew(isNew) {}

BOOL COTPSMutualPoint::PrepareCommit(HWND page) {
    // CheckChannels answers zero when the record passes, otherwise the id of the message to show.
    // The check comes before the section is touched, so a refused record changes nothing there.
    if (UINT refusal = CheckChannels(m_record.Item())) {
        ShowMessage(page, refusal, MB_OK | MB_ICONWARNING);
        return FALSE;
    }
    try {
        // Comes before GetSectionAs, so that the choice between add and update below is made on a
        // section obtained for this attempt.
        ClearSections();
        auto section = GetSectionAs<IOutbreakCfg>(IID_IOutbreakCfg);
        // The flag alone does not decide. A new trigger that the section does not hold is added.
        // If the section already holds its id while the flag is still set, as can happen after an
        // attempt that was not completed, it is updated instead of being added twice. After a
        // successful apply the flag is false, HoldsTrigger is not asked, and a second Apply in the
        // same sheet goes straight to UpdateTrigger.
        if (m_bNew && !HoldsTrigger(section.get(), m_record->id))
            ThrowIfFailed(section->AddTrigger(m_record.Item()));
        else
            ThrowIfFailed(section->UpdateTrigger(m_record->id, m_record.Item()));
        return TRUE;
    } catch (const ComError& e) {
        ShowWarning(page, ComposeErrorText(IDS_OPERATION_FAILED, e), MB_OK);
    } catch (const std::bad_alloc&) {
        ShowWarning(page, ComposeErrorText(IDS_OPERATION_FAILED, ComError(E_OUTOFMEMORY)), MB_OK);
    }
    return FALSE;
}

BOOL COTPSMutualPoint::OnApply(HWND page) {
    // Stored only once the commit went through: until then the trigger is still new.
    BOOL ok = CPSMutualPoint::OnApply(page);
    // A failed apply leaves the flag set, so the next PrepareCommit looks for the id in the
    // section again.
    if (ok) m_bNew = false;
    return ok;
}

HRESULT COTPSMutualPoint::OnPropertyChange(IConsole2* console, BOOL scopeSide) {
    // m_pOwner is a plain pointer that may outlive its object. IsAttached turns false when the
    // owner releases its sessions, so it has to be tested before the pointer is used. The trigger
    // itself is already stored by then, and only the display update is skipped.
    if (!IsAttached() || !m_pOwner) return S_OK;
    HRESULT hr = m_pOwner->OnTriggerChanged(console, m_record.Item(), scopeSide);
    // The failure concerns the display, not the stored trigger, so it is shown and the method
    // still answers S_OK.
    if (FAILED(hr)) ShowConsoleError(console, IDS_OPERATION_FAILED, ComError(hr));
    return S_OK;
}

// ---- General page ----------------------------------------------------------------------

COutbreakGeneralPage::COutbreakGeneralPage(CMutualPointHolder session)
    : CCataloguePage(std::move(session), IDD_OUTBREAK_GENERAL_PAGE) {}

COTPSMutualPoint* COutbreakGeneralPage::Session() {
    // The cast holds because AddTriggerPages creates the pages over a COTPSMutualPoint; the same
    // goes for the other two pages.
    return static_cast<COTPSMutualPoint*>(MutualPoint());
}

void COutbreakGeneralPage::LoadControls() {
    TriggerRecord& r = Session()->Record();
    // Raised while the controls are filled, because setting an edit control's text sends the same
    // EN_CHANGE as typing does.
    m_bLoading = true;
    SetControlText(m_hWnd, IDC_NAME, r->Name);
    HWND types = GetDlgItem(m_hWnd, IDC_TYPE);
    for (const auto& [type, text] : TriggerTypeTexts()) {
        LRESULT row = SendMessageW(types, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
        // The type travels as item data at the row the combo box returned, so Apply reads the type
        // itself and does not depend on the row's position.
        SendMessageW(types, CB_SETITEMDATA, WPARAM(row), LPARAM(type));
        // A stored type that is not in the list selects nothing, which Apply later recognises as
        // CB_ERR.
        if (type == r->type) SendMessageW(types, CB_SETCURSEL, WPARAM(row), 0);
    }
    SetDlgItemInt(m_hWnd, IDC_OCCURENCES, r->Occurences, TRUE);
    SetDlgItemInt(m_hWnd, IDC_PERIOD, r->Period, TRUE);
    HWND units = GetDlgItem(m_hWnd, IDC_PERIOD_UNIT);
    for (const auto& [unit, text] : PeriodUnitTexts()) {
        // No item data is set here: Apply uses the selected row as an index into PeriodUnitTexts.
        // The combo box must therefore keep the order of that list, and sorting it would store the
        // wrong unit. For example, the third entry is row 2 and is read back as units[2].
        LRESULT row = SendMessageW(units, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
        if (unit == r->PeriodType) SendMessageW(units, CB_SETCURSEL, WPARAM(row), 0);
    }
    SetControlText(m_hWnd, IDC_DESCRIPTION, r->Desc);
    SetCheck(m_hWnd, IDC_NOTIFY_ENABLED, r->Enabled);
    m_bLoading = false;
}

bool COutbreakGeneralPage::ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                                                LRESULT& result) {
    if (CSettingsPage::ProcessWindowMessage(hwnd, msg, wParam, lParam, result)) return true;
    switch (msg) {
        case WM_INITDIALOG:
            RegisterWithSession();
            LoadControls();
            // A new trigger can be applied as it stands.
            if (Session()->IsNew()) PostMessageW(hwnd, WM_MARK_NEW, 1, 0);
            result = 0;
            return true;
        case WM_MARK_NEW:
            SetModified(wParam != 0);
            result = 0;
            return true;
        case WM_COMMAND:
            // A new choice in either combo box counts as an edit. Other commands that the base
            // class left alone are returned as not handled.
            if ((LOWORD(wParam) == IDC_TYPE || LOWORD(wParam) == IDC_PERIOD_UNIT) &&
                HIWORD(wParam) == CBN_SELCHANGE)
                return OnFieldChanged();
            return false;
        default:
            return false;
    }
}

// Moves the controls into the session's record and nothing further; PrepareCommit carries the
// record to the server's section.
BOOL COutbreakGeneralPage::Apply() {
    TriggerRecord& r = Session()->Record();
    TriggerRecord::SetText(r->Name, ControlText(m_hWnd, IDC_NAME));
    HWND types = GetDlgItem(m_hWnd, IDC_TYPE);
    LRESULT row = SendMessageW(types, CB_GETCURSEL, 0, 0);
    // Without a choice (a type this console does not offer) the stored type stays.
    if (row != CB_ERR) r->type = DWORD(SendMessageW(types, CB_GETITEMDATA, WPARAM(row), 0));
    // Validate has checked both numbers against their ranges.
    r->Occurences = GetDlgItemInt(m_hWnd, IDC_OCCURENCES, nullptr, FALSE);
    r->Period = GetDlgItemInt(m_hWnd, IDC_PERIOD, nullptr, FALSE);
    const auto units = PeriodUnitTexts();
    LRESULT unit = SendDlgItemMessageW(m_hWnd, IDC_PERIOD_UNIT, CB_GETCURSEL, 0, 0);
    // Guards the index below: no selection gives CB_ERR, which is -1, and a row past the end of
    // the list has no unit. The user is told, the focus goes to the combo box, and FALSE reports
    // that the page was not taken over.
    if (unit == CB_ERR || unit < 0 || std::size_t(unit) >= units.size()) {
        ShowMessage(m_hWnd, IDS_INVALID_FIELD, MB_OK | MB_ICONERROR);
        SetFocus(GetDlgItem(m_hWnd, IDC_PERIOD_UNIT));
        return FALSE;
    }
    r->PeriodType = units[std::size_t(unit)].first;
    TriggerRecord::SetText(r->Desc, ControlText(m_hWnd, IDC_DESCRIPTION));
    r->Enabled = IsChecked(m_hWnd, IDC_NOTIFY_ENABLED) ? 1 : 0;
    return TRUE;
}

// ---- Text page -------------------------------------------------------------------------

COutbreakTextPage::COutbreakTextPage(CMutualPointHolder session)
    : CCataloguePage(std::move(session), IDD_OUTBREAK_TEXT_PAGE) {}

COTPSMutualPoint* COutbreakTextPage::Session() {
    return static_cast<COTPSMutualPoint*>(MutualPoint());
}

bool COutbreakTextPage::ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                                             LRESULT& result) {
    if (CSettingsPage::ProcessWindowMessage(hwnd, msg, wParam, lParam, result)) return true;
    if (msg == WM_INITDIALOG) {
        RegisterWithSession();
        m_bLoading = true;
        SetControlText(hwnd, IDC_SUBJECT, Session()->Record()->Subj);
        SetControlText(hwnd, IDC_BODY, Session()->Record()->Body);
        m_bLoading = false;
        // The limit holds for typing and pasting only. A longer subject already put in by
        // SetControlText is not cut.
        SendDlgItemMessageW(hwnd, IDC_SUBJECT, EM_LIMITTEXT, 255, 0);
        result = 0;
        return true;
    }
    // The button opens the macro menu for the outbreak texts; the choice of
    // MacroEditor::OutbreakText is what ties the menu to this page.
    if (msg == WM_COMMAND && LOWORD(wParam) == IDC_MACROS && HIWORD(wParam) == BN_CLICKED) {
        ShowMacroMenu(hwnd, IDC_MACROS, MacroEditor::OutbreakText);
        return true;
    }
    return false;
}

BOOL COutbreakTextPage::Apply() {
    // The same record the other pages write to; this page touches only subject and body, so the
    // order in which pages are applied does not matter to it.
    TriggerRecord& r = Session()->Record();
    TriggerRecord::SetText(r->Subj, ControlText(m_hWnd, IDC_SUBJECT));
    TriggerRecord::SetText(r->Body, ControlText(m_hWnd, IDC_BODY));
    return TRUE;
}

// ---- Notifications page ----------------------------------------------------------------

COutbreakNotifyPage::COutbreakNotifyPage(CMutualPointHolder session)
    : CCataloguePage(std::move(session), IDD_OUTBREAK_NOTIFY_PAGE) {}

COTPSMutualPoint* COutbreakNotifyPage::Session() {
    return static_cast<COTPSMutualPoint*>(MutualPoint());
}

// Each address, with its label and test button, is usable only while its channel's box is checked.
// The state is read from the boxes, not from the record, so it follows clicks that are not applied
// yet.
void COutbreakNotifyPage::UpdateControls() {
    EnableControls(m_hWnd,
                   {IDC_MAIL_TO_LABEL, IDC_MAIL_TO, IDC_TEST_MAIL_TO, IDC_MAIL_CC_LABEL,
                    IDC_MAIL_CC, IDC_TEST_MAIL_CC},
                   IsChecked(m_hWnd, IDC_MAIL));
    EnableControls(m_hWnd, {IDC_NETSEND_LABEL, IDC_NETSEND_TO, IDC_TEST_NETSEND},
                   IsChecked(m_hWnd, IDC_NETSEND));
}

bool COutbreakNotifyPage::ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                                               LRESULT& result) {
    if (CSettingsPage::ProcessWindowMessage(hwnd, msg, wParam, lParam, result)) return true;
    if (msg == WM_INITDIALOG) {
        RegisterWithSession();
        TriggerRecord& r = Session()->Record();
        m_bLoading = true;
        SetCheck(hwnd, IDC_MAIL, r->EmailNotifyEnabled);
        SetCheck(hwnd, IDC_NETSEND, r->NetsendNotifyEnabled);
        SetCheck(hwnd, IDC_EVENTLOG, r->EvtlogNotifyEnabled);
        SetControlText(hwnd, IDC_MAIL_TO, r->EmailNotifyTo);
        SetControlText(hwnd, IDC_MAIL_CC, r->EmailNotifyCc);
        SetControlText(hwnd, IDC_NETSEND_TO, r->NetsendNotifyTo);
        m_bLoading = false;
        // Has to follow the SetCheck calls, since it reads the boxes they set.
        UpdateControls();
        result = 0;
        return true;
    }
    // Past this point only button clicks count, so a notification from an edit control, such as
    // EN_CHANGE, is returned as not handled.
    if (msg != WM_COMMAND || HIWORD(wParam) != BN_CLICKED) return false;
    switch (LOWORD(wParam)) {
        case IDC_TEST_MAIL_TO:
            OnTestSend(IDC_MAIL_TO, true);
            return true;
        case IDC_TEST_MAIL_CC:
            OnTestSend(IDC_MAIL_CC, true);
            return true;
        case IDC_TEST_NETSEND:
            OnTestSend(IDC_NETSEND_TO, false);
            return true;
        case IDC_MAIL:
        case IDC_NETSEND:
            // Switching a channel both changes the settings and alters which address controls are
            // usable, hence the two calls.
            SetModified(true);
            UpdateControls();
            return true;
        default:
            return false;
    }
}

void COutbreakNotifyPage::OnTestSend(int edit, bool mail) {
    // Passes the edit control's id together with the window, so the test can work from what the
    // page shows now. The flag picks the channel: true for both mail buttons, false for net send.
    templates::SendTestNotification(Session(), m_hWnd, edit, mail);
}

BOOL COutbreakNotifyPage::Apply() {
    TriggerRecord& r = Session()->Record();
    r->EmailNotifyEnabled = IsChecked(m_hWnd, IDC_MAIL) ? 1 : 0;
    r->NetsendNotifyEnabled = IsChecked(m_hWnd, IDC_NETSEND) ? 1 : 0;
    r->EvtlogNotifyEnabled = IsChecked(m_hWnd, IDC_EVENTLOG) ? 1 : 0;
    // Addresses are stored even when their channel is off, as a disabled edit control still
    // returns its text. Switching a channel off and on again therefore does not lose them. Whether
    // channels and addresses fit together is judged later by CheckChannels.
    TriggerRecord::SetText(r->EmailNotifyTo, ControlText(m_hWnd, IDC_MAIL_TO));
    TriggerRecord::SetText(r->EmailNotifyCc, ControlText(m_hWnd, IDC_MAIL_CC));
    TriggerRecord::SetText(r->NetsendNotifyTo, ControlText(m_hWnd, IDC_NETSEND_TO));
    return TRUE;
}

// ---- Adding the pages --------------------------------------------------------------------

HRESULT AddTriggerPages(IPropertySheetCallback* callback, LONG_PTR handle,
                        CServerConnection* connection, CTriggerOwner* owner,
                        const TriggerRecord& record, bool isNew) {
    // Asked before anything is created: without an answering server no pages are added, and the
    // caller gets the ping's error.
    HRESULT ping = templates::PingServer(connection);
    if (FAILED(ping)) return ping;
    if (!callback) return E_POINTER;
    try {
        // One session for all three pages is what lets them edit the same record and be committed
        // together. It copies the record it is given, so the caller's own stays unchanged while
        // the sheet is open.
        CMutualPointHolder session(new COTPSMutualPoint(handle, connection, owner, record, isNew),
                                   false);
        templates::AddSheetPage<COutbreakGeneralPage>(callback, session);
        templates::AddSheetPage<COutbreakTextPage>(callback, session);
        templates::AddSheetPage<COutbreakNotifyPage>(callback, session);
        // The ping's own success code is handed back, so a caller should test it with SUCCEEDED or
        // FAILED and not compare it with S_OK.
        return ping;
    } catch (const ComError& e) {
        return e.Error();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace console::outbreak

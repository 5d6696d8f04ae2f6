// The notification template sheet of notifysheet.h.
#include "notifysheet.h"

#include <algorithm>

#include "common.h"
#include "console/consoleres.h"
#include "console/macrolists.h"
#include "notifynodes.h"
#include "platform/format.h"
#include "platform/ui/controls.h"
#include "service/svcrpc.h"
#include "sheets.h"
#include "templateres.h"

namespace console::templates {

namespace {

// Edits one notification template in a sheet of three pages that share a session,
// CNFPSMutualPoint, and through it a single NotifyRecord. Each page fills its controls from the
// record on WM_INITDIALOG and writes them back in its Apply, which may refuse. PrepareCommit
// checks the name and puts the record into the server's section, and OnPropertyChange then hands
// it to the owning node or row. The General page also writes a newly chosen type to the record at
// once, because the Text page offers and checks macros by that type.
constexpr UINT WM_MARK_NEW = WM_USER + 1;

// The numbers must match the control ids in the three dialog templates, since the pages find their
// controls by them.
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
    IDC_RECIPIENTS = 324,
    IDC_SENDERS = 325,
    IDC_NETSEND = 327,
    IDC_NETSEND_TO = 328,
    IDC_EVENTLOG = 329,
    IDC_TEST_NETSEND = 330,
    IDC_TEST_MAIL = 331,
    IDC_MAIL_TO_LABEL = 332,
    IDC_NETSEND_LABEL = 333,
};

// Whether the section holds a template with this id.
bool Holds(INoticeCfg* section, const GUID& id) {
    UINT count = 0;
    NotifyItemT* items = nullptr;
    ThrowIfFailed(section->getNotifications(&count, &items));
    bool found = false;
    // The loop does not stop at a match: every item has strings of its own that must be cleared
    // before the array is freed.
    for (UINT i = 0; i < count; ++i) {
        if (items[i].id == id) found = true;
        NotifyItemClear(items[i]);
    }
    CoTaskMemFree(items);
    return found;
}

}  // namespace

// ---- The session -----------------------------------------------------------------------

CNFPSMutualPoint::CNFPSMutualPoint(LONG_PTR notifyHandle, CServerConnection* connection,
                                   CTemplateOwner* owner, const NotifyRecord& record, bool isNew)
    : CPSMutualPoint(notifyHandle, owner ? &owner->OwnerRegistry() : nullptr, connection, isNew),
      m_pOwner(owner),
      m_record(record),
      m_bNew(isNew) {}

// Puts the record into the section without committing it. FALSE means that nothing may be
// committed, and the user has then already been told why over the page.
BOOL CNFPSMutualPoint::PrepareCommit(HWND page) {
    try {
        ClearSections();
        auto section = GetSectionAs<INoticeCfg>(IID_INoticeCfg);
        // The section takes any name; two templates of one name could not be told
        // apart in the list, and an empty one not at all.
        if (UINT refusal = CheckNotifyName(section.get(), m_record->id,
                                           platform::BstrView(m_record->bsName))) {
            ShowMessage(page, refusal, MB_OK | MB_ICONWARNING);
            return FALSE;
        }
        // The id is looked up because an earlier try may have added the template and then failed
        // to commit. In that case m_bNew is still true, but the section may hold the id, and the
        // template is replaced, not added twice. For an existing template the lookup is skipped.
        if (m_bNew && !Holds(section.get(), m_record->id))
            ThrowIfFailed(section->addNotification(m_record.Item()));
        else
            ThrowIfFailed(section->setNotification(m_record->id, m_record.Item()));
        return TRUE;
    } catch (const ComError& e) {
        ShowWarning(page, ComposeErrorText(IDS_OPERATION_FAILED, e), MB_OK);
    } catch (const std::bad_alloc&) {
        ShowWarning(page, ComposeErrorText(IDS_OPERATION_FAILED, ComError(E_OUTOFMEMORY)), MB_OK);
    }
    return FALSE;
}

BOOL CNFPSMutualPoint::OnApply(HWND page) {
    // Stored only once the commit went through: until then the template is still new.
    BOOL ok = CPSMutualPoint::OnApply(page);
    // From here on a further Apply in the same sheet takes the replacing path without looking up
    // the id.
    if (ok) m_bNew = false;
    return ok;
}

HRESULT CNFPSMutualPoint::OnPropertyChange(IConsole2* console, BOOL scopeSide) {
    // A session that is no longer attached must not touch m_pOwner, which may be gone. The
    // template is stored by then, so S_OK is the answer.
    if (!IsAttached() || !m_pOwner) return S_OK;
    // The scope side arrives at the owner as fromComponentData: when set, the owner broadcasts to
    // every view, otherwise it updates the view of this console.
    HRESULT hr = m_pOwner->OnTemplateChanged(console, m_record.Item(), scopeSide);
    if (FAILED(hr)) return ShowConsoleError(console, IDS_OPERATION_FAILED, ComError(hr));
    return S_OK;
}

// ---- Macros ----------------------------------------------------------------------------

bool IsMacroAdmitted(LONG type, DWORD kinds) {
    // The event type picks one bit of the mask: the anti-spam bit for anti-spam events, the
    // notification bit for the others. A macro with both bits set is admitted for either.
    return (kinds & (IsAntiSpamEvent(type) ? kMacroAntiSpamText : kMacroNotificationText)) != 0;
}

// Gathers the macros that will not work for this type, one per line: first the unknown ones, then
// the known ones that the type does not admit. An empty result means there is nothing to warn
// about.
std::u16string MacroWarningList(std::u16string_view text, LONG type) {
    MacroList known;
    std::vector<std::u16string> unknown;
    CollectMacros(text, known, unknown);
    for (const MacroEntry* row : known)
        if (!IsMacroAdmitted(type, row->kinds)) unknown.emplace_back(row->name);
    std::u16string list;
    // At most 11 macros are listed, which keeps the message box to a readable height; further ones
    // are dropped without a mark.
    for (std::size_t i = 0; i < unknown.size() && i < 11; ++i) {
        std::u16string token = unknown[i];
        // A listed macro takes at most 30 characters: one of 30 stays whole, one of 31 becomes its
        // first 27 and three dots.
        if (token.size() > 30) token = token.substr(0, 27) + u"...";
        // A line break inside a macro would look like the start of another entry, so it becomes a
        // space.
        std::replace(token.begin(), token.end(), u'\r', u' ');
        std::replace(token.begin(), token.end(), u'\n', u' ');
        if (i) list += u"\n";
        list += token;
    }
    return list;
}

// ---- General page ----------------------------------------------------------------------

CNotifyTemplateGeneralPage::CNotifyTemplateGeneralPage(CMutualPointHolder session)
    : CCataloguePage(std::move(session), IDD_NOTIFY_TEMPLATE_GENERAL_PAGE) {}

CNFPSMutualPoint* CNotifyTemplateGeneralPage::Session() {
    return static_cast<CNFPSMutualPoint*>(MutualPoint());
}

void CNotifyTemplateGeneralPage::LoadControls() {
    NotifyRecord& r = Session()->Record();
    // Setting an edit's text raises the same change notification as typing does; the flag marks
    // the time in which changes come from loading and not from the user.
    m_bLoading = true;
    SetControlText(m_hWnd, IDC_NAME, r->bsName);
    HWND combo = GetDlgItem(m_hWnd, IDC_TYPE);
    // If the product kind cannot be had, the page still opens with the types of kind 2, the same
    // fallback as in the list's type column.
    DWORD kind = 2;
    try {
        kind = Session()->GetConnection()->GetProductKind();
    } catch (const ComError&) {
    }
    for (const auto& [type, text] : NotifyTypeTexts(kind)) {
        LRESULT row = SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
        // The type is stored with the row index that CB_ADDSTRING returned, so ReadType gets it
        // back without relying on the order of the rows.
        SendMessageW(combo, CB_SETITEMDATA, WPARAM(row), LPARAM(type));
        if (type == r->type) SendMessageW(combo, CB_SETCURSEL, WPARAM(row), 0);
    }
    SetControlText(m_hWnd, IDC_DESCRIPTION, r->bsDesc);
    SetCheck(m_hWnd, IDC_NOTIFY_ENABLED, r->dwEnabled);
    m_bLoading = false;
}

void CNotifyTemplateGeneralPage::ReadType() {
    HWND combo = GetDlgItem(m_hWnd, IDC_TYPE);
    LRESULT row = SendMessageW(combo, CB_GETCURSEL, 0, 0);
    // With nothing selected, as when the stored type is not among those offered, the record keeps
    // its type.
    if (row != CB_ERR)
        Session()->Record()->type =
            NotifyTypeT(SendMessageW(combo, CB_GETITEMDATA, WPARAM(row), 0));
}

bool CNotifyTemplateGeneralPage::ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam,
                                                      LPARAM lParam, LRESULT& result) {
    // The base class sees each message first, and what it has handled goes no further.
    if (CSettingsPage::ProcessWindowMessage(hwnd, msg, wParam, lParam, result)) return true;
    switch (msg) {
        case WM_INITDIALOG:
            RegisterWithSession();
            LoadControls();
            // A new template counts as changed before the user edits anything, so its defaults can
            // be applied as they are. The message is posted, not sent, and so is handled after the
            // dialog's initialization has returned.
            if (Session()->IsNew()) PostMessageW(hwnd, WM_MARK_NEW, 1, 0);
            result = 0;
            return true;
        case WM_MARK_NEW:
            SetModified(wParam != 0);
            result = 0;
            return true;
        case WM_COMMAND:
            // Windows sends CBN_SELCHANGE for the user's choice but not for CB_SETCURSEL, so
            // filling the list does not mark the page as modified.
            if (LOWORD(wParam) == IDC_TYPE && HIWORD(wParam) == CBN_SELCHANGE) {
                // The Text page offers and checks the macros of the type chosen here.
                ReadType();
                SetModified(true);
                return true;
            }
            return false;
        default:
            return false;
    }
}

BOOL CNotifyTemplateGeneralPage::Apply() {
    NotifyRecord& r = Session()->Record();
    // The name is stored unchecked here; PrepareCommit refuses blank and duplicate names, as it
    // has the section to compare with.
    NotifyRecord::SetText(r->bsName, ControlText(m_hWnd, IDC_NAME));
    ReadType();
    NotifyRecord::SetText(r->bsDesc, ControlText(m_hWnd, IDC_DESCRIPTION));
    r->dwEnabled = IsChecked(m_hWnd, IDC_NOTIFY_ENABLED) ? 1 : 0;
    return TRUE;
}

// ---- Text page -------------------------------------------------------------------------

CNotifyTemplateTextPage::CNotifyTemplateTextPage(CMutualPointHolder session)
    : CCataloguePage(std::move(session), IDD_NOTIFY_TEMPLATE_TEXT_PAGE) {}

CNFPSMutualPoint* CNotifyTemplateTextPage::Session() {
    return static_cast<CNFPSMutualPoint*>(MutualPoint());
}

bool CNotifyTemplateTextPage::ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam,
                                                   LPARAM lParam, LRESULT& result) {
    if (CSettingsPage::ProcessWindowMessage(hwnd, msg, wParam, lParam, result)) return true;
    if (msg == WM_INITDIALOG) {
        RegisterWithSession();
        m_bLoading = true;
        SetControlText(hwnd, IDC_SUBJECT, Session()->Record()->bsSubj);
        SetControlText(hwnd, IDC_BODY, Session()->Record()->bsBody);
        m_bLoading = false;
        // The limit holds for what the user types. Text set by the program is not cut, so a longer
        // stored subject stays whole.
        SendDlgItemMessageW(hwnd, IDC_SUBJECT, EM_LIMITTEXT, 255, 0);
        result = 0;
        return true;
    }
    if (msg == WM_COMMAND && LOWORD(wParam) == IDC_MACROS && HIWORD(wParam) == BN_CLICKED) {
        // The type comes from the shared record, so a type just picked on the General page already
        // decides which macros the menu offers.
        ShowMacroMenu(hwnd, IDC_MACROS, MacroEditor::NotificationText,
                      DWORD(Session()->Record()->type));
        return true;
    }
    return false;
}

BOOL CNotifyTemplateTextPage::Apply() {
    NotifyRecord& r = Session()->Record();
    NotifyRecord::SetText(r->bsSubj, ControlText(m_hWnd, IDC_SUBJECT));
    const std::u16string body = ControlText(m_hWnd, IDC_BODY);
    // The body goes into the record before the question is asked; answering No refuses the Apply
    // but leaves the typed text in place.
    NotifyRecord::SetText(r->bsBody, body);
    const std::u16string list = MacroWarningList(body, r->type);
    if (list.empty()) return TRUE;
    const std::u16string question =
        platform::FormatW(LoadConsoleString(IDS_UNKNOWN_MACROS).c_str(), list.c_str());
    // Unknown macros are a warning and not an error: Yes lets the template be stored with them.
    return ShowMessage(m_hWnd, question, MB_YESNO | MB_ICONWARNING) == IDYES ? TRUE : FALSE;
}

// ---- Actions page ----------------------------------------------------------------------

CNotifyTemplateActionsPage::CNotifyTemplateActionsPage(CMutualPointHolder session)
    : CCataloguePage(std::move(session), IDD_NOTIFY_TEMPLATE_ACTIONS_PAGE) {}

CNFPSMutualPoint* CNotifyTemplateActionsPage::Session() {
    return static_cast<CNFPSMutualPoint*>(MutualPoint());
}

// Greys out the fields of a way of notifying that is switched off. Their contents stay, and Apply
// still stores them, so an address survives switching mail off and on again.
void CNotifyTemplateActionsPage::UpdateControls() {
    EnableControls(m_hWnd,
                   {IDC_MAIL_TO_LABEL, IDC_MAIL_TO, IDC_TEST_MAIL, IDC_RECIPIENTS, IDC_SENDERS},
                   IsChecked(m_hWnd, IDC_MAIL));
    EnableControls(m_hWnd, {IDC_NETSEND_LABEL, IDC_NETSEND_TO, IDC_TEST_NETSEND},
                   IsChecked(m_hWnd, IDC_NETSEND));
}

bool CNotifyTemplateActionsPage::ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam,
                                                      LPARAM lParam, LRESULT& result) {
    if (CSettingsPage::ProcessWindowMessage(hwnd, msg, wParam, lParam, result)) return true;
    if (msg == WM_INITDIALOG) {
        RegisterWithSession();
        NotifyRecord& r = Session()->Record();
        m_bLoading = true;
        SetCheck(hwnd, IDC_MAIL, r->dwEmailNotifyEnabled);
        SetControlText(hwnd, IDC_MAIL_TO, r->bsEmailNotifyTo);
        SetCheck(hwnd, IDC_RECIPIENTS, r->dwEmailNotifyRecvers);
        SetCheck(hwnd, IDC_SENDERS, r->dwEmailNotifySenders);
        SetCheck(hwnd, IDC_NETSEND, r->dwNetsendNotifyEnabled);
        SetControlText(hwnd, IDC_NETSEND_TO, r->bsNetsendNotifyTo);
        SetCheck(hwnd, IDC_EVENTLOG, r->dwEvtlogNotifyEnabled);
        m_bLoading = false;
        // This comes after the boxes are set, because it reads their state to decide what to
        // enable.
        UpdateControls();
        result = 0;
        return true;
    }
    // Setting a check box from code sends no BN_CLICKED, so loading the page does not reach the
    // SetModified below.
    if (msg != WM_COMMAND || HIWORD(wParam) != BN_CLICKED) return false;
    switch (LOWORD(wParam)) {
        case IDC_TEST_MAIL:
            OnTestSend(true);
            return true;
        case IDC_TEST_NETSEND:
            OnTestSend(false);
            return true;
        case IDC_MAIL:
        case IDC_RECIPIENTS:
        case IDC_SENDERS:
        case IDC_NETSEND:
        case IDC_EVENTLOG:
            SetModified(true);
            UpdateControls();
            return true;
        default:
            return false;
    }
}

void CNotifyTemplateActionsPage::OnTestSend(bool mail) {
    SendTestNotification(Session(), m_hWnd, mail ? IDC_MAIL_TO : IDC_NETSEND_TO, mail);
}

BOOL CNotifyTemplateActionsPage::Apply() {
    NotifyRecord& r = Session()->Record();
    r->dwEmailNotifyEnabled = IsChecked(m_hWnd, IDC_MAIL) ? 1 : 0;
    NotifyRecord::SetText(r->bsEmailNotifyTo, ControlText(m_hWnd, IDC_MAIL_TO));
    r->dwEmailNotifyRecvers = IsChecked(m_hWnd, IDC_RECIPIENTS) ? 1 : 0;
    r->dwEmailNotifySenders = IsChecked(m_hWnd, IDC_SENDERS) ? 1 : 0;
    r->dwNetsendNotifyEnabled = IsChecked(m_hWnd, IDC_NETSEND) ? 1 : 0;
    NotifyRecord::SetText(r->bsNetsendNotifyTo, ControlText(m_hWnd, IDC_NETSEND_TO));
    r->dwEvtlogNotifyEnabled = IsChecked(m_hWnd, IDC_EVENTLOG) ? 1 : 0;
    // The first rule broken decides the message: no way of notifying at all, then mail with nobody
    // to send to, then Net send without an address. With mail on and both boxes clear, an empty
    // address is refused; with the senders box ticked it passes. SysStringLen gives 0 for a null
    // string, so an address never set counts as empty.
    UINT refusal = 0;
    if (!r->dwEmailNotifyEnabled && !r->dwNetsendNotifyEnabled && !r->dwEvtlogNotifyEnabled)
        refusal = IDS_NO_NOTIFY_WAY;
    else if (r->dwEmailNotifyEnabled && !r->dwEmailNotifyRecvers && !r->dwEmailNotifySenders &&
             SysStringLen(r->bsEmailNotifyTo) == 0)
        refusal = IDS_NO_NOTIFY_ADDRESS;
    else if (r->dwNetsendNotifyEnabled && SysStringLen(r->bsNetsendNotifyTo) == 0)
        refusal = IDS_NO_NETSEND_ADDRESS;
    if (!refusal) return TRUE;
    ShowMessage(m_hWnd, refusal, MB_OK | MB_ICONWARNING);
    return FALSE;
}

// ---- Adding the pages --------------------------------------------------------------------

HRESULT AddNotifyTemplatePages(IPropertySheetCallback* callback, LONG_PTR handle,
                               CServerConnection* connection, CTemplateOwner* owner,
                               const NotifyRecord& record, bool isNew) {
    // A server that does not answer ends this before any page is made, and its failure code goes
    // back to the caller.
    HRESULT ping = PingServer(connection);
    if (FAILED(ping)) return ping;
    if (!callback) return E_POINTER;
    try {
        // The three pages get the same session, so they edit one record and are committed
        // together.
        CMutualPointHolder session(new CNFPSMutualPoint(handle, connection, owner, record, isNew),
                                   false);
        // The pages are added in the order in which their tabs appear.
        AddSheetPage<CNotifyTemplateGeneralPage>(callback, session);
        AddSheetPage<CNotifyTemplateTextPage>(callback, session);
        AddSheetPage<CNotifyTemplateActionsPage>(callback, session);
        return ping;
    } catch (const ComError& e) {
        // Failures are returned and not shown here, because the function is called from MMC's
        // request for pages and has no page to show them over.
        return e.Error();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace console::templates

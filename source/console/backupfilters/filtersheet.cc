// The filter sheet's session and pages (filtersheet.h).
#include "filtersheet.h"

#include "console/consoleres.h"
#include "console/errortext.h"
#include "console/serverconn.h"
#include "console/servernode.h"
#include "filterres.h"
#include "platform/ui/controls.h"
#include "platform/wintime.h"

namespace console::backupfilters {

namespace {

// Private message a page posts to itself; wParam is non-zero to mark the page changed and 0 to
// mark it unchanged.
constexpr UINT WM_SET_MODIFIED = WM_USER + 1;

enum : int {
    // "Фильтр"
    IDC_NAME = 318,
    IDC_INFECTED = 395,
    IDC_SUSPICIOUS = 396,
    IDC_DAMAGED = 397,
    IDC_SPAM = 398,
    IDC_CURED = 399,
    IDC_PROBABLE_SPAM = 400,
    IDC_FORMAL = 404,
    IDC_OBSCENE = 407,
    IDC_SPAM_RULE = 519,
    IDC_SPAM_LABEL = 520,
    // "Дополнительно"
    IDC_OBJECT_TYPE = 300,
    IDC_OBJECT_NAME = 319,
    IDC_SENDER = 320,
    IDC_SUBJECT = 322,
    IDC_FROM_MODE = 401,
    IDC_FROM_DATE = 402,
    IDC_FROM_TIME = 403,
    IDC_TO_DATE = 405,
    IDC_TO_TIME = 406,
    IDC_RECIPIENTS = 408,
    IDC_CC = 409,
    IDC_TO_MODE = 410,
    IDC_OBJECT_NAME_LABEL = 531,
};

// One row ties a check box to the status it puts into or takes out of the filter's set. `spam`
// marks the rows that count only while the session offers the spam statuses.
struct StatusBox {
    int control;
    DWORD status;
    bool spam;
};
// Loading and Apply of the status page both walk this table, so a status listed here is shown and
// saved alike. A new spam row also needs its control in the show/hide list of WM_INITDIALOG, which
// is kept separately.
constexpr StatusBox kStatusBoxes[] = {
    {IDC_INFECTED, kVaultStatusInfected, false},
    {IDC_DAMAGED, kVaultStatusDamaged, false},
    {IDC_SUSPICIOUS, kVaultStatusSuspicious, false},
    {IDC_CURED, kVaultStatusCured, false},
    {IDC_SPAM, kVaultStatusSpam, true},
    {IDC_PROBABLE_SPAM, kVaultStatusProbableSpam, true},
    {IDC_FORMAL, kVaultStatusFormal, true},
    {IDC_OBSCENE, kVaultStatusObscene, true},
};

int ShowBox(HWND owner, const std::u16string& text, const char16_t* caption, UINT style) {
    return MessageBoxW(owner, text.c_str(), caption, style);
}

// The buffer has one character more than the text for the terminator GetWindowTextW writes, and is
// then cut to the count really copied: a text of 5 takes a buffer of 6 and comes back as 5. An
// empty control gives an empty string.
std::u16string ControlText(HWND dialog, int id) {
    HWND control = GetDlgItem(dialog, id);
    const int length = GetWindowTextLengthW(control);
    std::u16string text(std::size_t(length > 0 ? length : 0) + 1, u'\0');
    const int got = GetWindowTextW(control, text.data(), int(text.size()));
    text.resize(std::size_t(got > 0 ? got : 0));
    return text;
}

// Each row carries its value as item data, so the rest of the page works with values and never
// with row positions. The row comes from CB_ADDSTRING's answer, not from a counter. If no item's
// data equals `selected`, the list stays without a selection and ListData returns false for it.
void FillList(HWND dialog, int id, std::initializer_list<std::pair<UINT, DWORD>> items,
              DWORD selected) {
    HWND combo = GetDlgItem(dialog, id);
    SendMessageW(combo, CB_RESETCONTENT, 0, 0);
    for (const auto& [textId, data] : items) {
        const std::u16string text = LoadConsoleString(textId);
        const LRESULT row =
            SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
        SendMessageW(combo, CB_SETITEMDATA, WPARAM(row), LPARAM(data));
        if (data == selected) SendMessageW(combo, CB_SETCURSEL, WPARAM(row), 0);
    }
}

// The data of the selected item; false without a selection.
bool ListData(HWND dialog, int id, DWORD* data) {
    HWND combo = GetDlgItem(dialog, id);
    const LRESULT row = SendMessageW(combo, CB_GETCURSEL, 0, 0);
    // `data` is left untouched here, so a caller has to initialize it or test the result.
    if (row == CB_ERR) return false;
    *data = DWORD(SendMessageW(combo, CB_GETITEMDATA, WPARAM(row), 0));
    return true;
}

// No selection and an item whose data is 0 look the same here. Where the difference matters, as
// for the object type in Apply, ListData is called directly.
DWORD ListDataOr0(HWND dialog, int id) {
    DWORD data = 0;
    return ListData(dialog, id, &data) ? data : 0;
}

// Both pickers get the whole date and time; ReadTime later takes the day from one and the time of
// day from the other. No time zone shift is made in either direction, so a stored time is shown as
// it was entered. A FILETIME that does not convert asks both pickers for no value.
void PutTime(HWND dialog, int dateId, int timeId, const FILETIME& time) {
    SYSTEMTIME st{};
    const bool valid = FileTimeToSystemTime(&time, &st) != FALSE;
    for (int id : {dateId, timeId})
        SendDlgItemMessageW(dialog, id, DTM_SETSYSTEMTIME, valid ? GDT_VALID : GDT_NONE,
                            valid ? reinterpret_cast<LPARAM>(&st) : 0);
}

// The day from the date picker, the time of day from the time picker. A picker without
// a value reads as now, in the pickers' own time, the console's local time.
FILETIME ReadTime(HWND dialog, int dateId, int timeId) {
    // The pickers are tested one by one, so a missing day can be filled from the clock while the
    // chosen time of day is kept, and the other way round.
    SYSTEMTIME date{}, time{};
    if (SendDlgItemMessageW(dialog, dateId, DTM_GETSYSTEMTIME, 0,
                            reinterpret_cast<LPARAM>(&date)) != LRESULT(GDT_VALID))
        GetLocalTime(&date);
    if (SendDlgItemMessageW(dialog, timeId, DTM_GETSYSTEMTIME, 0,
                            reinterpret_cast<LPARAM>(&time)) != LRESULT(GDT_VALID))
        GetLocalTime(&time);
    // A date picker holding the 5th at 17:40 and a time picker holding the 9th at 08:30 give the
    // 5th at 08:30. The time fields have to be overwritten because the date picker's structure
    // carries a time of its own.
    SYSTEMTIME both = date;
    both.wHour = time.wHour;
    both.wMinute = time.wMinute;
    both.wSecond = time.wSecond;
    both.wMilliseconds = time.wMilliseconds;
    FILETIME ft{};
    SystemTimeToFileTime(&both, &ft);
    return ft;
}

}  // namespace

// ---- the session -------------------------------------------------------------------

CFilterPSMutualPoint::CFilterPSMutualPoint(LONG_PTR notifyHandle, CServerConnection* connection,
                                           IFilterSheetOwner* owner, const VaultFilter& filter,
                                           bool isNew)
    : CPSMutualPoint(notifyHandle, owner ? &owner->OwnerRegistry() : nullptr, connection, isNew),
      m_pOwner(owner),
      m_filter(filter),
      m_bNew(isNew) {}

// Only a definite answer of kind 1 hides the statuses. When the connection or the product kind
// cannot be had, the ComError is taken as "offered", so a server that fails to answer does not
// make the boxes disappear.
bool CFilterPSMutualPoint::OffersSpamStatuses() {
    try {
        return GetConnection()->GetProductKind() != 1;
    } catch (const ComError&) {
        return true;
    }
}

// The owner is tested first, so the connection is not asked once the node has gone. An exception
// from the connection counts as disconnected, and both cases end in the same message and FALSE.
BOOL CFilterPSMutualPoint::CheckConnection(HWND page) {
    bool alive = m_pOwner.load() != nullptr;
    if (alive) {
        try {
            alive = GetConnection()->IsConnected();
        } catch (const ComError&) {
            alive = false;
        }
    }
    if (alive) return TRUE;
    ShowBox(page, LoadConsoleString(IDS_CANNOT_DO), MessageCaption(), MB_OK | MB_ICONERROR);
    return FALSE;
}

// The owner is cleared on the same thread that runs this, so the pointer loaded here stays good
// for the whole call. E_ABORT means the node or the connection had gone and the filter was not
// delivered; otherwise the node gets the session's copy as the pages left it.
HRESULT CFilterPSMutualPoint::OnPropertyChange(IConsole2* console, BOOL scopeSide) {
    IFilterSheetOwner* owner = m_pOwner.load();
    if (!owner) return E_ABORT;
    try {
        // Called only for its exception: the returned connection is not needed, just the knowledge
        // that there still is one.
        GetConnection();
    } catch (const ComError&) {
        return E_ABORT;
    }
    owner->OnFilterApplied(console, m_filter, scopeSide);
    return S_OK;
}

// The pointer is cleared before the base class does its part, so from here on CheckConnection
// refuses on the sheet's thread and OnPropertyChange no longer calls into the node.
void CFilterPSMutualPoint::OnOwnerReleased() {
    m_pOwner = nullptr;
    CPSMutualPoint::OnOwnerReleased();
}

// Both pages are built around the same session, so they edit one filter: the first its name and
// statuses, the second the remaining conditions.
void AddFilterPages(IPropertySheetCallback* callback, CFilterPSMutualPoint* session) {
    CMutualPointHolder holder(session);
    CSettingsPage* pages[] = {new CFilterStatusPage(holder), new CFilterAdvancedPage(holder)};
    for (std::size_t i = 0; i < std::size(pages); ++i) {
        HPROPSHEETPAGE handle = pages[i]->Create();
        if (!handle) {
            // Pages from i on have no handle that would own them, so they are deleted here;
            // earlier ones were already handed to the callback and must not be. If the second page
            // fails, i is 1 and only that page is deleted.
            for (std::size_t j = i; j < std::size(pages); ++j) delete pages[j];
            throw ComError(E_OUTOFMEMORY);
        }
        callback->AddPage(handle);
    }
}

// ---- "Фильтр" ------------------------------------------------------------------------

CFilterStatusPage::CFilterStatusPage(CMutualPointHolder session)
    : CCataloguePage(std::move(session), IDD_FILTER_STATUS_PAGE) {}

// The cast holds because AddFilterPages builds the page around a CFilterPSMutualPoint; a page
// given another kind of session would break it.
CFilterPSMutualPoint* CFilterStatusPage::Session() {
    return static_cast<CFilterPSMutualPoint*>(m_ptrMutualPoint.get());
}

bool CFilterStatusPage::ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                                             LRESULT& result) {
    // The base class sees every message first, and what it handles does not reach the code below.
    if (CSettingsPage::ProcessWindowMessage(hwnd, msg, wParam, lParam, result)) return true;
    if (msg == WM_INITDIALOG) {
        RegisterWithSession();
        const VaultFilter& f = Session()->Filter();
        // Asked once and remembered, so Apply decides by what the user was really shown even if
        // the server would answer differently by then.
        m_bSpamOffered = Session()->OffersSpamStatuses();
        // Filling the name field makes the edit control send change notifications; the flag is up
        // meanwhile to set them apart from the user's edits.
        m_bLoading = true;
        SetDlgItemTextW(hwnd, IDC_NAME, f.name.c_str());
        for (const StatusBox& box : kStatusBoxes)
            if (!box.spam || m_bSpamOffered)
                CheckDlgButton(hwnd, box.control,
                               f.statuses.count(box.status) ? BST_CHECKED : BST_UNCHECKED);
        // The label and the rule line have no row in kStatusBoxes, so the whole spam group is
        // listed here by control.
        for (int id :
             {IDC_SPAM_LABEL, IDC_SPAM_RULE, IDC_SPAM, IDC_PROBABLE_SPAM, IDC_FORMAL, IDC_OBSCENE})
            ShowWindow(GetDlgItem(hwnd, id), m_bSpamOffered ? SW_SHOW : SW_HIDE);
        m_bLoading = false;
        // Posted, not called, so the page is marked changed after WM_INITDIALOG has returned. A
        // new filter thus counts as changed before the user has edited anything.
        if (Session()->IsNew()) PostMessageW(hwnd, WM_SET_MODIFIED, 1, 0);
        result = TRUE;
        return true;
    }
    if (msg == WM_SET_MODIFIED) {
        SetModified(wParam != 0);
        result = 0;
        return true;
    }
    return false;
}

// Writes straight into the session's filter, since nothing here can be refused. With the spam
// boxes hidden, a filter holding infected and spam whose infected box is cleared ends with spam
// alone.
BOOL CFilterStatusPage::Apply() {
    VaultFilter& f = Session()->Filter();
    f.name = ControlText(m_hWnd, IDC_NAME);
    for (const StatusBox& box : kStatusBoxes) {
        // A status the page does not offer is not the user's to take away: the filter
        // keeps it as it was.
        if (box.spam && !m_bSpamOffered) continue;
        if (IsDlgButtonChecked(m_hWnd, box.control) == BST_CHECKED)
            f.statuses.insert(box.status);
        else
            f.statuses.erase(box.status);
    }
    return TRUE;
}

// ---- "Дополнительно" -------------------------------------------------------------------

CFilterAdvancedPage::CFilterAdvancedPage(CMutualPointHolder session)
    : CCataloguePage(std::move(session), IDD_FILTER_ADVANCED_PAGE) {}

CFilterPSMutualPoint* CFilterAdvancedPage::Session() {
    return static_cast<CFilterPSMutualPoint*>(m_ptrMutualPoint.get());
}

// Derives the enabled state from the three lists alone, so it can be called at any time after they
// are filled. The object name is open only for attachments, and each pair of pickers only when its
// end of the window is a chosen time; a list without a selection disables what depends on it.
void CFilterAdvancedPage::EnableControls() {
    DWORD type = 0;
    const bool named = ListData(m_hWnd, IDC_OBJECT_TYPE, &type) && type == kObjectAttachment;
    EnableWindow(GetDlgItem(m_hWnd, IDC_OBJECT_NAME), named);
    EnableWindow(GetDlgItem(m_hWnd, IDC_OBJECT_NAME_LABEL), named);
    const bool from = ListDataOr0(m_hWnd, IDC_FROM_MODE) == kChosenTime;
    EnableWindow(GetDlgItem(m_hWnd, IDC_FROM_DATE), from);
    EnableWindow(GetDlgItem(m_hWnd, IDC_FROM_TIME), from);
    const bool to = ListDataOr0(m_hWnd, IDC_TO_MODE) == kChosenTime;
    EnableWindow(GetDlgItem(m_hWnd, IDC_TO_DATE), to);
    EnableWindow(GetDlgItem(m_hWnd, IDC_TO_TIME), to);
}

bool CFilterAdvancedPage::ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                                               LRESULT& result) {
    if (CSettingsPage::ProcessWindowMessage(hwnd, msg, wParam, lParam, result)) return true;
    switch (msg) {
        case WM_INITDIALOG: {
            RegisterWithSession();
            const VaultFilter& f = Session()->Filter();
            m_bLoading = true;
            FillList(hwnd, IDC_OBJECT_TYPE,
                     {{IDS_ALL_OBJECTS, kObjectAll},
                      {IDS_ITEM_MESSAGE, kObjectMessage},
                      {IDS_ITEM_ATTACHMENT, kObjectAttachment},
                      {IDS_ITEM_BODY, kObjectBody}},
                     f.objectType);
            const std::pair<int, const std::u16string*> texts[] = {{IDC_OBJECT_NAME, &f.objectName},
                                                                   {IDC_SENDER, &f.sender},
                                                                   {IDC_RECIPIENTS, &f.recipients},
                                                                   {IDC_CC, &f.cc},
                                                                   {IDC_SUBJECT, &f.subject}};
            for (const auto& [id, text] : texts) SetDlgItemTextW(hwnd, id, text->c_str());
            FillList(hwnd, IDC_FROM_MODE,
                     {{IDS_FROM_START, kOpenEnd}, {IDS_FROM_TIME, kChosenTime}}, f.fromMode);
            FillList(hwnd, IDC_TO_MODE, {{IDS_TO_END, kOpenEnd}, {IDS_TO_TIME, kChosenTime}},
                     f.toMode);
            PutTime(hwnd, IDC_FROM_DATE, IDC_FROM_TIME, f.from);
            PutTime(hwnd, IDC_TO_DATE, IDC_TO_TIME, f.to);
            // Has to follow the FillList calls, whose selections it reads. It is called explicitly
            // because CB_SETCURSEL sends no CBN_SELCHANGE.
            EnableControls();
            m_bLoading = false;
            if (Session()->IsNew()) PostMessageW(hwnd, WM_SET_MODIFIED, 1, 0);
            result = TRUE;
            return true;
        }
        case WM_SET_MODIFIED:
            SetModified(wParam != 0);
            result = 0;
            return true;
        case WM_COMMAND: {
            const int id = LOWORD(wParam);
            if (HIWORD(wParam) == CBN_SELCHANGE &&
                (id == IDC_OBJECT_TYPE || id == IDC_FROM_MODE || id == IDC_TO_MODE)) {
                EnableControls();
                return OnFieldChanged();
            }
            return false;
        }
        // Date and time pickers report a change through WM_NOTIFY, unlike the lists, which use
        // WM_COMMAND.
        case WM_NOTIFY: {
            auto* header = reinterpret_cast<NMHDR*>(lParam);
            if (header && header->code == DTN_DATETIMECHANGE &&
                (header->idFrom == UINT_PTR(IDC_FROM_DATE) ||
                 header->idFrom == UINT_PTR(IDC_FROM_TIME) ||
                 header->idFrom == UINT_PTR(IDC_TO_DATE) ||
                 header->idFrom == UINT_PTR(IDC_TO_TIME)))
                return OnFieldChanged();
            return false;
        }
        default:
            return false;
    }
}

// The object type is checked before anything is read, and a refusal puts the focus on that list.
// Each FALSE return leaves the session's filter unchanged.
BOOL CFilterAdvancedPage::Apply() {
    DWORD type = 0;
    if (!ListData(m_hWnd, IDC_OBJECT_TYPE, &type)) {
        ShowBox(m_hWnd, LoadConsoleString(IDS_INVALID_FIELD), MessageCaption(),
                MB_OK | MB_ICONERROR);
        SetFocus(GetDlgItem(m_hWnd, IDC_OBJECT_TYPE));
        return FALSE;
    }
    // Read into a copy: a window that ends before it starts leaves the sheet's filter
    // as the last successful apply left it.
    VaultFilter f = Session()->Filter();
    f.objectType = type;
    // A name typed for an attachment is dropped once another kind is chosen, so the disabled field
    // cannot leave a hidden condition in the filter.
    f.objectName = type == kObjectAttachment ? ControlText(m_hWnd, IDC_OBJECT_NAME) : u"";
    f.sender = ControlText(m_hWnd, IDC_SENDER);
    f.recipients = ControlText(m_hWnd, IDC_RECIPIENTS);
    f.cc = ControlText(m_hWnd, IDC_CC);
    f.subject = ControlText(m_hWnd, IDC_SUBJECT);
    f.fromMode = ListDataOr0(m_hWnd, IDC_FROM_MODE);
    // Read in either mode, so the pickers' values are stored even while this end is open.
    f.from = ReadTime(m_hWnd, IDC_FROM_DATE, IDC_FROM_TIME);
    f.toMode = ListDataOr0(m_hWnd, IDC_TO_MODE);
    f.to = ReadTime(m_hWnd, IDC_TO_DATE, IDC_TO_TIME);
    // The order matters only when both ends are chosen; with one end open any time passes. Equal
    // times are refused too: from 10:00:00 to 10:00:00 fails, while to 10:00:01 on the same day
    // passes.
    if (f.fromMode == kChosenTime && f.toMode == kChosenTime &&
        platform::FileTimeToTicks(f.from) >= platform::FileTimeToTicks(f.to)) {
        ShowBox(m_hWnd, LoadConsoleString(IDS_DATE_ORDER), u"", MB_OK);
        return FALSE;
    }
    // The copy started from the session's filter, so moving it back keeps the name and statuses
    // that belong to the other page.
    Session()->Filter() = std::move(f);
    return TRUE;
}

}  // namespace console::backupfilters

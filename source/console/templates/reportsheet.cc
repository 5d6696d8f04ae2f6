// The report template sheet and the statistics page of reportsheet.h.
#include "reportsheet.h"

#include "common.h"
#include "console/consoleres.h"
#include "outsidecfg/reportbuildercfg.h"
#include "outsidecfg/statmgrcfg.h"
#include "platform/format.h"
#include "platform/ui/controls.h"
#include "platform/ui/ole.h"
#include "platform/ui/shell.h"
#include "platform/wintime.h"
#include "reportnodes.h"
#include "reports/reportmgr.h"
#include "service/svcrpc.h"
#include "sheets.h"
#include "templateres.h"

namespace console::templates {

namespace {

using namespace schedules;

// A message the General page posts to itself; wParam other than 0 means modified.
constexpr UINT WM_SET_MODIFIED = WM_USER + 1;
constexpr UINT_PTR kStatusTimer = 1;
// The root of the folder dialog when the console works with a server on another computer.
constexpr int CSIDL_NETWORK_FOLDER = 0x0012;

// Ids need to be unique only within one page. IDC_UNTIL_LABEL of the Parameters page and
// IDC_TO_LABEL of the Actions page are both 384, and the Statistics page uses IDC_UNITS and
// IDC_COUNT again. Moving a control to another page means checking for such pairs.
enum : int {
    IDC_TYPE = 300,
    IDC_FOLDER = 303,
    IDC_DESCRIPTION = 316,
    IDC_REPORT_ENABLED = 317,
    IDC_NAME = 318,
    IDC_TO = 323,
    IDC_TEST_TO = 331,
    IDC_TEST_CC = 335,
    IDC_UNITS = 372,
    IDC_FIXED = 373,
    IDC_FROM = 375,
    IDC_UNTIL = 376,
    IDC_BROWSE = 377,
    IDC_SCHEDULE_PLACE = 378,
    IDC_PUBLISH = 379,
    IDC_MAIL = 380,
    IDC_RECENT = 382,
    IDC_COUNT = 383,
    IDC_UNTIL_LABEL = 384,
    IDC_TO_LABEL = 384,
    IDC_FOLDER_LABEL = 386,
    IDC_CC = 388,
    IDC_CC_LABEL = 390,
    IDC_STATUS = 436,
    // Statistics page.
    IDC_KEEP = 391,
    IDC_PERIOD_LABEL = 472,
    IDC_LIMIT_LINES = 469,
    IDC_LINES = 429,
    IDC_LINES_LABEL = 473,
    IDC_LINES_UNIT = 474,
    IDC_DELETE_STATISTICS = 434,
};

// Fills a drop-down list with (code, text) items and selects the one with `selected`.
template <class Map>
void FillCombo(HWND dialog, int id, const Map& items, DWORD selected) {
    HWND combo = GetDlgItem(dialog, id);
    SendMessageW(combo, CB_RESETCONTENT, 0, 0);
    for (const auto& [code, text] : items) {
        LRESULT row = SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
        // The code travels with the item, so reading it back does not depend on the row's
        // position. ComboCode relies on this.
        SendMessageW(combo, CB_SETITEMDATA, WPARAM(row), LPARAM(code));
        // When no item has the code, nothing is selected. ComboCode then gives false, and the
        // Apply methods leave the stored value as it was instead of replacing it with a default.
        if (DWORD(code) == selected) SendMessageW(combo, CB_SETCURSEL, WPARAM(row), 0);
    }
}
// The selected item's code; false without a selection.
bool ComboCode(HWND dialog, int id, DWORD* code) {
    HWND combo = GetDlgItem(dialog, id);
    LRESULT row = SendMessageW(combo, CB_GETCURSEL, 0, 0);
    if (row == CB_ERR) return false;
    *code = DWORD(SendMessageW(combo, CB_GETITEMDATA, WPARAM(row), 0));
    return true;
}
// A signed number of an edit; `fallback` when the text is none or 0.
LONG NumberOr(HWND dialog, int id, LONG fallback) {
    BOOL ok = FALSE;
    // Read as signed, so "-5" comes back as -5 and not as the fallback. Only text that is no
    // number, or 0, gives the fallback: with 1 as fallback, "abc" and "0" both give 1. Limits are
    // up to the caller.
    const LONG value = LONG(GetDlgItemInt(dialog, id, &ok, TRUE));
    return ok && value != 0 ? value : fallback;
}
// The time is put into the picker without a time zone conversion, and GetDatePickerTime reads it
// back the same way, so a date that is not touched keeps its day. Converting in only one of the
// two would shift it.
void SetDatePickerTime(HWND dialog, int id, const FILETIME& time) {
    SYSTEMTIME st{};
    if (FileTimeToSystemTime(&time, &st))
        SendDlgItemMessageW(dialog, id, DTM_SETSYSTEMTIME, GDT_VALID,
                            reinterpret_cast<LPARAM>(&st));
    else
        SendDlgItemMessageW(dialog, id, DTM_SETSYSTEMTIME, GDT_NONE, 0);
}
FILETIME GetDatePickerTime(HWND dialog, int id) {
    SYSTEMTIME st{};
    if (SendDlgItemMessageW(dialog, id, DTM_GETSYSTEMTIME, 0, reinterpret_cast<LPARAM>(&st)) !=
        LRESULT(GDT_VALID))
        GetSystemTime(&st);
    // With no date in the picker, the current UTC time set just above is what gets converted, so
    // the caller receives a usable time in that case too.
    FILETIME ft{};
    SystemTimeToFileTime(&st, &ft);
    return ft;
}
unsigned long long Ticks(const FILETIME& ft) {
    // Joins the halves so that two times compare as one number. A high part of 1 with a low part
    // of 0 gives 4294967296, which is above any time whose high part is 0, whatever its low part.
    return (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
void ShowOperationError(HWND owner, const ComError& e) {
    ShowWarning(owner, ComposeErrorText(IDS_OPERATION_FAILED, e), MB_OK);
}

}  // namespace

// ---- The session -----------------------------------------------------------------------

CReportPSMutualPoint::CReportPSMutualPoint(LONG_PTR notifyHandle, CServerConnection* connection,
                                           CReportTemplateOwner* owner, const ReportRecord& record,
                                           bool isNew)
    : CPSMutualPoint(notifyHandle, owner ? &owner->OwnerRegistry() : nullptr, connection, isNew),
      m_pOwner(owner),
      m_record(record),
      m_bNew(isNew) {}

// Writes the session's record, which the pages have filled in their Apply methods, into the
// section. FALSE means that the user has already been shown the reason.
BOOL CReportPSMutualPoint::PrepareCommit(HWND page) {
    try {
        // StoreReportTemplate removes the old element before it adds the new one, so a section
        // left from a refused attempt may lack the template. Using it again, say after a bad name
        // was corrected, would find no such id and wrongly report that the template was changed
        // elsewhere.
        ClearSections();
        auto section = GetSectionAs<IReportCfg>(IID_IReportCfg);
        // A new template may be absent from the section; an existing one must still be there, or
        // saving would bring back what another console has deleted.
        if (!StoreReportTemplate(section.get(), m_record.Item(), !m_bNew)) {
            ShowMessage(page, IDS_REPORT_CHANGED_ELSEWHERE, MB_OK | MB_ICONWARNING);
            return FALSE;
        }
        return TRUE;
    } catch (const NameRefusal& refusal) {
        ShowMessage(page, refusal.stringId, MB_OK | MB_ICONWARNING);
    } catch (const ComError& e) {
        ShowOperationError(page, e);
    } catch (const std::bad_alloc&) {
        ShowOperationError(page, ComError(E_OUTOFMEMORY));
    }
    return FALSE;
}

BOOL CReportPSMutualPoint::OnApply(HWND page) {
    // Stored only once the commit went through: until then the template is still new.
    BOOL ok = CPSMutualPoint::OnApply(page);
    // From now on the sheet replaces the template it has just added. A second Apply on the same
    // sheet therefore requires that the id still exists.
    if (ok) m_bNew = false;
    return ok;
}

HRESULT CReportPSMutualPoint::OnPropertyChange(IConsole2* console, BOOL scopeSide) {
    // With no owner attached there is no row to bring up to date, and since the template is
    // already stored, that is no failure.
    if (!IsAttached() || !m_pOwner) return S_OK;
    HRESULT hr = m_pOwner->OnTemplateChanged(console, m_record.Item(), scopeSide);
    if (FAILED(hr)) {
        ShowConsoleError(console, IDS_OPERATION_FAILED, ComError(hr));
        return E_FAIL;
    }
    return S_OK;
}

// ---- General page ----------------------------------------------------------------------

CReportGeneralPage::CReportGeneralPage(CMutualPointHolder session)
    : CCataloguePage(std::move(session), IDD_REPORT_GENERAL_PAGE) {}

// The cast holds because AddReportTemplatePages creates this page with a CReportPSMutualPoint. The
// Statistics page gets a plain CTVGPSMutualPoint and has no such accessor.
CReportPSMutualPoint* CReportGeneralPage::Session() {
    return static_cast<CReportPSMutualPoint*>(MutualPoint());
}

// Builds the text step by step: "never" until the manager has answered, "off" once its list is
// there, and the real status when the list has this template's id. Only a failure to get the
// connection or its watchdog ends in "unknown".
void CReportGeneralPage::RefreshStatus(bool withBoxes) {
    std::u16string status = LoadConsoleString(IDS_STATUS_NEVER);
    try {
        CServerConnection* connection = Session()->GetConnection();
        if (platform::ComPtr<IWatchdog> watchdog = connection->GetWatchdog()) {
            try {
                auto facade =
                    ServiceObject<IReportFacade>(*connection, &IWatchdog::GetReportFacade);
                DWORD count = 0;
                ReportStatusEntry* entries = nullptr;
                if (facade && SUCCEEDED(facade->EnumReports(&count, &entries))) {
                    const ReportDescr& r = Session()->Record().Item();
                    // Stands when the loop below finds no entry with this id, since the manager
                    // does not list a template that is off.
                    status = LoadConsoleString(IDS_REPORT_OFF);
                    for (DWORD i = 0; i < count; ++i)
                        if (entries[i].id == r.id)
                            status = ReportStatusText(entries[i].status, r.Enabled);
                    CoTaskMemFree(entries);
                }
            } catch (const ComError&) {
                // The facade cannot be reached: the report was not made.
            }
        }
    } catch (const ComError& e) {
        status = LoadConsoleString(IDS_STATUS_UNKNOWN);
        // The boxes are for the first call, when the page opens. The timer calls this every two
        // seconds, and a box each time would make the page unusable while the server is away.
        if (withBoxes) ShowOperationError(m_hWnd, e);
    }
    const std::u16string line = LoadConsoleString(IDS_REPORT_STATUS) + u" " + status;
    SetDlgItemTextW(m_hWnd, IDC_STATUS, line.c_str());
}

// The base class sees each message first, and what it handles does not get here. The same holds
// for the other pages of this sheet.
bool CReportGeneralPage::ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                                              LRESULT& result) {
    if (CSettingsPage::ProcessWindowMessage(hwnd, msg, wParam, lParam, result)) return true;
    switch (msg) {
        case WM_INITDIALOG: {
            RegisterWithSession();
            ReportRecord& r = Session()->Record();
            // Filling the controls sends change notifications like those of a user's typing; the
            // flag marks them as the page's own while it lasts.
            m_bLoading = true;
            SetControlText(hwnd, IDC_NAME, r->Name);
            // The product kind used when the connection cannot give one, so that the type list is
            // still filled.
            DWORD kind = 2;
            try {
                kind = Session()->GetConnection()->GetProductKind();
            } catch (const ComError&) {
            }
            FillCombo(hwnd, IDC_TYPE, ReportTypeTexts(kind), r->Type);
            SetControlText(hwnd, IDC_DESCRIPTION, r->Desc);
            SetCheck(hwnd, IDC_REPORT_ENABLED, r->Enabled);
            m_bLoading = false;
            RefreshStatus(true);
            // Posted and not called directly, so that it runs after the initialization is over. A
            // new template starts as modified, which lets the user save it with the proposed
            // values unchanged.
            PostMessageW(hwnd, WM_SET_MODIFIED, Session()->IsNew() ? 1 : 0, 0);
            SetTimer(hwnd, kStatusTimer, 2000, nullptr);
            result = 0;
            return true;
        }
        case WM_SET_MODIFIED:
            SetModified(wParam != 0);
            result = 0;
            return true;
        case WM_TIMER:
            // Runs without boxes; a failure only changes the status line.
            RefreshStatus(false);
            result = 0;
            return true;
        case WM_DESTROY:
            KillTimer(hwnd, kStatusTimer);
            // The timer is stopped, but the message counts as not handled, so that its usual
            // processing still takes place.
            return false;
        case WM_COMMAND:
            if (LOWORD(wParam) == IDC_TYPE && HIWORD(wParam) == CBN_SELCHANGE)
                return OnFieldChanged();
            return false;
        default:
            return false;
    }
}

// Writes to the session's copy of the record, not to the row. A FALSE further down therefore
// leaves the console's list unchanged, although the copy has the new values.
BOOL CReportGeneralPage::Apply() {
    ReportRecord& r = Session()->Record();
    ReportRecord::SetText(r->Name, ControlText(m_hWnd, IDC_NAME));
    DWORD type = 0;
    // Without a selection the type stays as it was, which keeps a type code that this product's
    // list does not offer.
    if (ComboCode(m_hWnd, IDC_TYPE, &type)) r->Type = type;
    ReportRecord::SetText(r->Desc, ControlText(m_hWnd, IDC_DESCRIPTION));
    r->Enabled = IsChecked(m_hWnd, IDC_REPORT_ENABLED) ? 1 : 0;
    // The Actions page checks the delivery itself once it has been shown.
    if (!Session()->ActionsPageShown())
        if (UINT refusal = CheckReportDelivery(r.Item())) {
            // A property sheet applies only the pages that were opened, so an Actions page never
            // shown cannot refuse anything. Without the check here, a template whose stored
            // delivery settings are incomplete could be saved.
            ShowMessage(m_hWnd, refusal, MB_OK | MB_ICONERROR);
            return FALSE;
        }
    return TRUE;
}

// ---- Parameters page -------------------------------------------------------------------

HRESULT CScheduleEventsSink::OnModified() {
    // The control may still hold the sink after the page has gone; DestroyScheduleControl sets the
    // pointer to null, and late events then end here.
    if (m_pPage) m_pPage->OnScheduleModified();
    return S_OK;
}

CReportParamsPage::CReportParamsPage(CMutualPointHolder session)
    : CCataloguePage(std::move(session), IDD_REPORT_PARAMS_PAGE) {}

CReportParamsPage::~CReportParamsPage() {
    // Needed when the page is deleted without WM_DESTROY having cleaned up. After that message it
    // does nothing, because the pointers and flags are already reset.
    DestroyScheduleControl();
}

CReportPSMutualPoint* CReportParamsPage::Session() {
    return static_cast<CReportPSMutualPoint*>(MutualPoint());
}

// Puts the schedule control where the dialog template has a placeholder. On failure m_schedule
// stays empty and the page works without it: Validate skips the schedule, and Apply keeps the
// stored one.
void CReportParamsPage::CreateScheduleControl() {
    RECT place{}, page{};
    GetWindowRect(GetDlgItem(m_hWnd, IDC_SCHEDULE_PLACE), &place);
    GetWindowRect(m_hWnd, &page);
    // Both rectangles are in screen coordinates, and their difference gives the position inside
    // the page. With the page at 400 and the placeholder at 420 from the left, the host goes to x
    // = 20.
    m_hHost =
        CreateWindowExW(0, AXHOST_CLASSW, kScheduleProgId,
                        WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN,
                        place.left - page.left, place.top - page.top, place.right - place.left,
                        place.bottom - place.top, m_hWnd, nullptr, ResourceModule(), nullptr);
    m_bControlCreated = m_hHost != nullptr;
    if (!m_hHost) return;
    // The host makes the control and activates it in place; it closes it as it goes.
    platform::ComPtr<IUnknown> control;
    if (FAILED(AxHostGetControl(m_hHost, control.put())) || !control) return;
    control.As(&m_schedule);
}

void CReportParamsPage::DestroyScheduleControl() {
    // The order matters: the sink first forgets the page, then the control forgets the sink, then
    // the references go, and the window is destroyed last. No event can thus reach a page that is
    // half taken down.
    if (m_sink) m_sink->m_pPage = nullptr;
    if (m_schedule) m_schedule->setEventSink(nullptr);
    m_schedule.reset();
    m_sink.reset();
    // The window may already be gone with its parent, so it is destroyed only if it still exists.
    if (m_bControlCreated && m_hHost && IsWindow(m_hHost)) DestroyWindow(m_hHost);
    m_hHost = nullptr;
    m_bControlCreated = false;
}

void CReportParamsPage::UpdateControls() {
    // The count and unit belong to the "recent" period, the two dates to the fixed one. The fields
    // that are off keep their content, and Apply still reads them.
    EnableControls(m_hWnd, {IDC_COUNT, IDC_UNITS}, IsChecked(m_hWnd, IDC_RECENT));
    EnableControls(m_hWnd, {IDC_FROM, IDC_UNTIL_LABEL, IDC_UNTIL}, IsChecked(m_hWnd, IDC_FIXED));
}

void CReportParamsPage::OnInitDialog() {
    RegisterWithSession();
    // Remembered before the controls are filled and put back at the end. Opening this page must
    // neither mark the sheet as changed nor lose a change made on another page.
    const BOOL modified = Session()->IsModified();
    CreateScheduleControl();
    ReportRecord& r = Session()->Record();
    m_bLoading = true;
    // 1 is the recent period and 2 the fixed one. With any other value neither button is checked,
    // and Apply would store 2, since it tests only the first button.
    SetCheck(m_hWnd, IDC_RECENT, r->ReportPeriod == 1);
    SetCheck(m_hWnd, IDC_FIXED, r->ReportPeriod == 2);
    SetDlgItemInt(m_hWnd, IDC_COUNT, r->RecentCount, TRUE);
    FillCombo(m_hWnd, IDC_UNITS, PeriodUnitTexts(), r->ReportRecentType);
    SetDatePickerTime(m_hWnd, IDC_FROM, r->From);
    SetDatePickerTime(m_hWnd, IDC_UNTIL, r->To);
    if (m_schedule) {
        ScheduleDescrDWM schedule{};
        schedule.at = atRpt;
        // 3 is monthly, 2 weekly, and anything else daily. Apply maps back with 1 for daily, so an
        // unexpected frequency such as 0 is stored as 1 when the page is applied.
        schedule.st = r->ReportFreq == 3 ? stMonthly : r->ReportFreq == 2 ? stWeekly : stDaily;
        schedule.wdm = r->SpecifiedDayMask;
        schedule.ulMonthDay = r->MonthlyDay;
        schedule.ftTime = r->runTime;
        m_schedule->setScheduleDescrDWM(&schedule);
        if (SUCCEEDED(CScheduleEventsSink::CreateObject(m_sink.put()))) {
            m_sink->m_pPage = this;
            // Connected only after the stored schedule was set, so that loading it is not reported
            // as a change by the user.
            m_schedule->setEventSink(m_sink.get());
        }
    }
    m_bLoading = false;
    UpdateControls();
    SetModified(modified != FALSE);
}

bool CReportParamsPage::ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                                             LRESULT& result) {
    if (CSettingsPage::ProcessWindowMessage(hwnd, msg, wParam, lParam, result)) return true;
    switch (msg) {
        case WM_INITDIALOG:
            OnInitDialog();
            result = 0;
            return true;
        case WM_DESTROY:
            DestroyScheduleControl();
            return false;
        case WM_COMMAND: {
            const int id = LOWORD(wParam);
            if (HIWORD(wParam) == BN_CLICKED && (id == IDC_RECENT || id == IDC_FIXED)) {
                // The mode also decides which fields are enabled, so a click needs UpdateControls
                // besides the modified mark.
                SetModified(true);
                UpdateControls();
                return true;
            }
            if (HIWORD(wParam) == CBN_SELCHANGE && id == IDC_UNITS) return OnFieldChanged();
            return false;
        }
        case WM_NOTIFY: {
            auto* header = reinterpret_cast<NMHDR*>(lParam);
            if (header && header->code == DTN_DATETIMECHANGE &&
                (header->idFrom == UINT_PTR(IDC_FROM) || header->idFrom == UINT_PTR(IDC_UNTIL)))
                return OnFieldChanged();
            return false;
        }
        default:
            return false;
    }
}

BOOL CReportParamsPage::Validate() {
    // The base class checks the fields first; the schedule control is asked only when those are in
    // order, so the user gets one message at a time.
    if (!CSettingsPage::Validate()) return FALSE;
    if (!m_schedule) return TRUE;
    platform::Bstr message;
    // Only S_OK counts as valid. Any other result, including other success codes, shows the
    // control's message and keeps the sheet open.
    if (m_schedule->validateUserInput(message.put()) == S_OK) return TRUE;
    ShowMessage(m_hWnd, message.str(), MB_OK | MB_ICONERROR);
    return FALSE;
}

BOOL CReportParamsPage::Apply() {
    try {
        ReportRecord& r = Session()->Record();
        r->ReportPeriod = IsChecked(m_hWnd, IDC_RECENT) ? 1 : 2;
        // An empty or zero count becomes 1, also when the fixed period is chosen and the field is
        // disabled.
        r->RecentCount = DWORD(NumberOr(m_hWnd, IDC_COUNT, 1));
        DWORD unit = 0;
        if (ComboCode(m_hWnd, IDC_UNITS, &unit)) r->ReportRecentType = unit;
        // The dates are stored in both modes, so switching to the recent period does not lose
        // them.
        r->From = GetDatePickerTime(m_hWnd, IDC_FROM);
        r->To = GetDatePickerTime(m_hWnd, IDC_UNTIL);
        if (m_schedule) {
            ScheduleDescrDWM* schedule = nullptr;
            ThrowIfFailed(m_schedule->getScheduleDescrDWM(&schedule));
            if (!schedule) throw ComError(E_UNEXPECTED);
            r->ReportFreq = schedule->st == stMonthly ? 3 : schedule->st == stWeekly ? 2 : 1;
            r->SpecifiedDayMask = schedule->wdm;
            r->MonthlyDay = schedule->ulMonthDay;
            r->runTime = schedule->ftTime;
            // The structure was allocated by the control and is released here. Between the null
            // check and this line there are only plain field copies, so nothing can throw and skip
            // the release.
            CoTaskMemFree(schedule);
        }
        // The order counts only for a fixed period; dates that are not in use must not block
        // saving. Equal times pass, since only a start later than the end is refused.
        if (r->ReportPeriod == 2 && Ticks(r->From) > Ticks(r->To)) {
            std::u16string text = LoadConsoleString(IDS_DATE_ORDER);
            MessageBoxW(m_hWnd, text.c_str(), u"", MB_OK);
            return FALSE;
        }
        return TRUE;
    } catch (const ComError& e) {
        ShowOperationError(m_hWnd, e);
        return FALSE;
    }
}

// ---- Actions page ----------------------------------------------------------------------

CReportActionsPage::CReportActionsPage(CMutualPointHolder session)
    : CCataloguePage(std::move(session), IDD_REPORT_ACTIONS_PAGE) {}

CReportPSMutualPoint* CReportActionsPage::Session() {
    return static_cast<CReportPSMutualPoint*>(MutualPoint());
}

void CReportActionsPage::UpdateControls() {
    // The folder fields follow the publish box, and the address fields with their test buttons
    // follow the mail box. The two are independent, so a template can use both.
    EnableControls(m_hWnd, {IDC_FOLDER_LABEL, IDC_FOLDER, IDC_BROWSE},
                   IsChecked(m_hWnd, IDC_PUBLISH));
    EnableControls(m_hWnd, {IDC_TO_LABEL, IDC_TO, IDC_CC_LABEL, IDC_CC, IDC_TEST_TO, IDC_TEST_CC},
                   IsChecked(m_hWnd, IDC_MAIL));
}

bool CReportActionsPage::ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                                              LRESULT& result) {
    if (CSettingsPage::ProcessWindowMessage(hwnd, msg, wParam, lParam, result)) return true;
    if (msg == WM_INITDIALOG) {
        RegisterWithSession();
        // Saved and restored around the filling, as on the Parameters page.
        const BOOL modified = Session()->IsModified();
        ReportRecord& r = Session()->Record();
        m_bLoading = true;
        SetCheck(hwnd, IDC_PUBLISH, r->Publish);
        SetControlText(hwnd, IDC_FOLDER, r->PublishDir);
        SetCheck(hwnd, IDC_MAIL, r->SendByEmail);
        SetControlText(hwnd, IDC_TO, r->bsTo);
        SetControlText(hwnd, IDC_CC, r->bsCC);
        m_bLoading = false;
        UpdateControls();
        SetModified(modified != FALSE);
        // From here on the General page leaves the delivery check to this page, whose window now
        // exists and will be applied with the sheet.
        Session()->SetActionsPageShown();
        result = 0;
        return true;
    }
    if (msg != WM_COMMAND || HIWORD(wParam) != BN_CLICKED) return false;
    switch (LOWORD(wParam)) {
        case IDC_PUBLISH:
        case IDC_MAIL:
            // Either box changes both the record and which fields can be used, so the two calls go
            // together.
            SetModified(true);
            UpdateControls();
            return true;
        case IDC_BROWSE:
            OnBrowse();
            return true;
        case IDC_TEST_TO:
            OnTestSend(IDC_TO);
            return true;
        case IDC_TEST_CC:
            OnTestSend(IDC_CC);
            return true;
        default:
            return false;
    }
}

// Fills the folder field only; the record gets the path in Apply. The shell allocates both item
// lists, and each has to be freed through its allocator.
void CReportActionsPage::OnBrowse() {
    platform::ComPtr<IMalloc> malloc;
    if (FAILED(SHGetMalloc(malloc.put())) || !malloc) return;
    try {
        CServerConnection* connection = Session()->GetConnection();
        PIDLIST_ABSOLUTE root = nullptr;
        // For a server on this computer the root stays null, and the dialog starts at the desktop.
        // For another server it is limited to the network, because a local path picked here would
        // name a folder of the wrong computer.
        if (!connection->IsLocalHost() &&
            FAILED(SHGetSpecialFolderLocation(m_hWnd, CSIDL_NETWORK_FOLDER, &root)))
            return;
        BROWSEINFOW info{};
        info.hwndOwner = m_hWnd;
        info.pidlRoot = root;
        info.ulFlags = BIF_EDITBOX | BIF_NEWDIALOGSTYLE;
        if (PIDLIST_ABSOLUTE picked = SHBrowseForFolderW(&info)) {
            char16_t path[MAX_PATH] = {};
            // Some shell folders have no path in the file system. The field then keeps its text
            // and the user gets a message.
            if (SHGetPathFromIDListW(picked, path))
                SetDlgItemTextW(m_hWnd, IDC_FOLDER, path);
            else
                ShowMessage(m_hWnd, IDS_NO_FOLDER_PATH, MB_OK | MB_ICONERROR);
            malloc->Free(const_cast<void*>(static_cast<const void*>(picked)));
        }
        if (root) malloc->Free(const_cast<void*>(static_cast<const void*>(root)));
    } catch (const ComError& e) {
        ShowOperationError(m_hWnd, e);
    }
}

// Sends to the address as it now stands in the given edit, so it can be tried before it is saved.
// Without a watchdog or a notifier nothing is sent and no message appears.
void CReportActionsPage::OnTestSend(int edit) {
    try {
        CServerConnection* connection = Session()->GetConnection();
        if (!connection->GetWatchdog()) return;
        auto facade = ServiceObject<INotifierFacade>(*connection, &IWatchdog::GetNotifierFacade);
        if (!facade) return;
        const std::u16string product = ProductName();
        platform::Bstr subject(
            platform::FormatW(LoadConsoleString(IDS_TEST_MAIL_SUBJECT).c_str(), product.c_str()));
        platform::Bstr body(
            platform::FormatW(LoadConsoleString(IDS_TEST_MAIL_TEXT).c_str(), product.c_str()));
        const std::u16string address = ControlText(m_hWnd, edit);
        if (address.empty()) {
            // The focus is set before the message, so that the user is back in the empty field
            // once the box is closed.
            SetFocus(GetDlgItem(m_hWnd, edit));
            ShowMessage(m_hWnd, IDS_BAD_ADDRESS, MB_OK | MB_ICONERROR);
            return;
        }
        platform::Bstr to(address);
        ThrowIfFailed(facade->SendTestMail(to.get(), subject.get(), body.get()));
        ShowMessage(m_hWnd, IDS_MESSAGE_SENT, MB_OK);
    } catch (const ComError& e) {
        ShowOperationError(m_hWnd, e);
    }
}

BOOL CReportActionsPage::Apply() {
    ReportRecord& r = Session()->Record();
    r->Publish = IsChecked(m_hWnd, IDC_PUBLISH) ? 1 : 0;
    // The folder and the addresses are stored even when their boxes are off, so a delivery that is
    // switched off for a while keeps its settings.
    ReportRecord::SetText(r->PublishDir, ControlText(m_hWnd, IDC_FOLDER));
    r->SendByEmail = IsChecked(m_hWnd, IDC_MAIL) ? 1 : 0;
    ReportRecord::SetText(r->bsTo, ControlText(m_hWnd, IDC_TO));
    ReportRecord::SetText(r->bsCC, ControlText(m_hWnd, IDC_CC));
    // Comes after the copying, because the check reads the record and not the controls.
    if (UINT refusal = CheckReportDelivery(r.Item())) {
        ShowMessage(m_hWnd, refusal, MB_OK | MB_ICONERROR);
        return FALSE;
    }
    // Applies with publishing switched off too, since the folder text is stored in either case.
    if (!IsValidFolderText(platform::BstrView(r->PublishDir))) {
        WarnField(IDC_FOLDER, IDS_INVALID_FIELD);
        return FALSE;
    }
    return TRUE;
}

// ---- Statistics page -------------------------------------------------------------------

CReportStatsPage::CReportStatsPage(CMutualPointHolder session)
    : CCataloguePage(std::move(session), IDD_REPORT_STATS_PAGE) {}

// Reads all five values before it touches a control, so a failed read leaves the page as it was
// and not half filled.
void CReportStatsPage::LoadControls() {
    try {
        auto stat = MutualPoint()->GetSectionAs<IStatMgrCfg>(IID_IStatMgrCfg);
        auto builder = MutualPoint()->GetSectionAs<IReportBuilderCfg>(IID_IReportBuilderCfg);
        DWORD keep = 0, period = 0, linesEnabled = 0;
        LONG count = 0, lines = 0;
        ThrowIfFailed(stat->getStorageRestrictionsEnabled(&keep));
        ThrowIfFailed(stat->getStoragePeriodCount(&count));
        ThrowIfFailed(stat->getStoragePeriod(&period));
        ThrowIfFailed(builder->getMaxLinesEnabled(&linesEnabled));
        ThrowIfFailed(builder->getMaxLines(&lines));
        m_bLoading = true;
        SetCheck(m_hWnd, IDC_KEEP, keep);
        SetDlgItemInt(m_hWnd, IDC_COUNT, UINT(count), TRUE);
        HWND combo = GetDlgItem(m_hWnd, IDC_UNITS);
        // Looks for the stored unit by the items' codes, so the list must have been filled before;
        // WM_INITDIALOG does that ahead of this call. A unit that is not in the list leaves
        // nothing selected.
        for (int i = 0, n = int(SendMessageW(combo, CB_GETCOUNT, 0, 0)); i < n; ++i)
            if (DWORD(SendMessageW(combo, CB_GETITEMDATA, WPARAM(i), 0)) == period)
                SendMessageW(combo, CB_SETCURSEL, WPARAM(i), 0);
        SetCheck(m_hWnd, IDC_LIMIT_LINES, linesEnabled);
        SetDlgItemInt(m_hWnd, IDC_LINES, UINT(lines), TRUE);
        m_bLoading = false;
    } catch (const ComError& e) {
        // Cleared here as well: a flag left set would stop later edits from marking the page as
        // changed.
        m_bLoading = false;
        ShowOperationError(m_hWnd, e);
    }
    // Runs after a failure too, so that the enabled fields always match the boxes.
    UpdateControls();
}

void CReportStatsPage::UpdateControls() {
    const bool keep = IsChecked(m_hWnd, IDC_KEEP);
    EnableControls(m_hWnd, {IDC_PERIOD_LABEL, IDC_UNITS, IDC_COUNT}, keep);
    // While the storage limit is off, a count of 0 is accepted in the disabled field; once it is
    // on, at least 1 is required. ApplyRanges has to follow, since this changes only the table.
    m_ranges[IDC_COUNT].minimum = keep ? 1 : 0;
    EnableControls(m_hWnd, {IDC_LINES_LABEL, IDC_LINES, IDC_LINES_UNIT},
                   IsChecked(m_hWnd, IDC_LIMIT_LINES));
    ApplyRanges();
}

bool CReportStatsPage::ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                                            LRESULT& result) {
    if (CSettingsPage::ProcessWindowMessage(hwnd, msg, wParam, lParam, result)) return true;
    if (msg == WM_INITDIALOG) {
        HWND combo = GetDlgItem(hwnd, IDC_UNITS);
        for (DWORD unit = 0; unit < 4; ++unit) {
            // The unit codes 0 to 3 are added to the first string id, so the four strings must
            // have consecutive ids in the order of the codes: unit 2 takes the third one.
            std::u16string text = LoadConsoleString(IDS_STAT_UNIT_DAYS + unit);
            LRESULT row =
                SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
            SendMessageW(combo, CB_SETITEMDATA, WPARAM(row), LPARAM(unit));
        }
        RegisterWithSession();
        LoadControls();
        result = 0;
        return true;
    }
    if (msg != WM_COMMAND) return false;
    const int id = LOWORD(wParam), code = HIWORD(wParam);
    if ((code == BN_CLICKED && (id == IDC_KEEP || id == IDC_LIMIT_LINES)) ||
        (code == EN_CHANGE && id == IDC_COUNT) || (code == CBN_SELCHANGE && id == IDC_UNITS)) {
        // LoadControls sets the count by code, which raises EN_CHANGE as typing does; the flag
        // keeps that from marking the page as changed.
        if (!m_bLoading) SetModified(true);
        UpdateControls();
        return true;
    }
    if (code == BN_CLICKED && id == IDC_DELETE_STATISTICS) {
        OnDeleteStatistics();
        return true;
    }
    return false;
}

// Takes effect at once on the server and not with Apply, so closing the sheet with Cancel does not
// undo it. Hence the question first.
void CReportStatsPage::OnDeleteStatistics() {
    if (ShowMessage(m_hWnd, IDS_DELETE_STATISTICS_QUESTION, MB_YESNO | MB_ICONWARNING) != IDYES)
        return;
    try {
        ClearStatistics(*MutualPoint()->GetConnection());
    } catch (const ComError& e) {
        ShowOperationError(m_hWnd, e);
    }
}

BOOL CReportStatsPage::Apply() {
    try {
        auto stat = MutualPoint()->GetSectionAs<IStatMgrCfg>(IID_IStatMgrCfg);
        auto builder = MutualPoint()->GetSectionAs<IReportBuilderCfg>(IID_IReportBuilderCfg);
        ThrowIfFailed(stat->setStorageRestrictionsEnabled(IsChecked(m_hWnd, IDC_KEEP) ? 1 : 0));
        // A disabled field showing 0 is stored as 1 here, because NumberOr replaces 0.
        LONG count = NumberOr(m_hWnd, IDC_COUNT, 1);
        // The unsigned comparison catches negative numbers as well: 400 becomes 365, and -5, which
        // is 4294967291 as a DWORD, becomes 365 too. The limit is the same for each unit.
        if (DWORD(count) >= 366) count = 365;
        ThrowIfFailed(stat->setStoragePeriodCount(count));
        DWORD unit = 0;
        // Without a selection the unit in the section is left as it is.
        if (ComboCode(m_hWnd, IDC_UNITS, &unit)) ThrowIfFailed(stat->setStoragePeriod(unit));
        ThrowIfFailed(builder->setMaxLinesEnabled(IsChecked(m_hWnd, IDC_LIMIT_LINES) ? 1 : 0));
        LONG lines = NumberOr(m_hWnd, IDC_LINES, 1);
        // Works like the limit of the count: 70000 and any negative number both end at 65535.
        if (DWORD(lines) >= 65536) lines = 65535;
        ThrowIfFailed(builder->setMaxLines(lines));
        return TRUE;
    } catch (const ComError& e) {
        ShowOperationError(m_hWnd, e);
        return FALSE;
    }
}

// ---- Adding the pages --------------------------------------------------------------------

HRESULT AddReportTemplatePages(IPropertySheetCallback* callback, LONG_PTR handle,
                               CServerConnection* connection, CReportTemplateOwner* owner,
                               const ReportRecord& record, bool isNew) {
    // Checked before a session is created, so that a lost server gives an error at once instead of
    // a sheet that cannot be saved.
    HRESULT ping = PingServer(connection);
    if (FAILED(ping)) return ping;
    if (!callback) return E_POINTER;
    try {
        // One session for all three pages: each fills its part of the same record, which is then
        // stored as a whole. The General page also learns through it whether the Actions page was
        // shown.
        CMutualPointHolder session(
            new CReportPSMutualPoint(handle, connection, owner, record, isNew), false);
        AddSheetPage<CReportGeneralPage>(callback, session);
        AddSheetPage<CReportParamsPage>(callback, session);
        AddSheetPage<CReportActionsPage>(callback, session);
        return ping;
    } catch (const ComError& e) {
        return e.Error();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT AddReportStatsPage(IPropertySheetCallback* callback, LONG_PTR handle,
                           CServerConnection* connection) {
    if (!callback) return E_POINTER;
    try {
        // The plain session is enough here, because this page works on configuration sections and
        // has no template record.
        CMutualPointHolder session(new CTVGPSMutualPoint(handle, connection), false);
        AddSheetPage<CReportStatsPage>(callback, session);
        return S_OK;
    } catch (const ComError& e) {
        return e.Error();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace console::templates

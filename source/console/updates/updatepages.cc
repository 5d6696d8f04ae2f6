// The update sheet's pages of updatepages.h.
#include "updatepages.h"

#include <algorithm>
#include <string>

#include "config/cfgmgr.h"
#include "console/consolenode.h"
#include "console/consoleres.h"
#include "console/errortext.h"
#include "console/serverconn.h"
#include "console/serverpages.h"
#include "console/waitcursor.h"
#include "outsidecfg/updaterstatuscfg.h"
#include "platform/text.h"
#include "platform/ui/controls.h"
#include "platform/ui/ole.h"
#include "platform/ui/prsht.h"
#include "platform/ui/shell.h"
#include "sections/updstatcfg.h"
#include "service/svcifaces.h"
#include "updateres.h"

namespace console::updates {

// The index in this table is also the row in the period combos, because the schedule page adds the
// names in this order. The first value is the code stored in the section and the last is the
// unit's length in minutes, so a week is 7 times 1440, or 10080. A new row also needs the literal
// 4 in SelectedRow and RowOfCode changed.
const UpdatePeriodUnit kUpdatePeriodUnits[4] = {{0, IDS_UNIT_MINUTES, 1},
                                                {1, IDS_UNIT_HOURS, 60},
                                                {2, IDS_UNIT_DAYS, 1440},
                                                {3, IDS_UNIT_WEEKS, 10080}};

namespace {

constexpr UINT_PTR kStatusTimer = 1;
// A COLORREF keeps red in its lowest byte, so this is a half-bright red with no green or blue.
constexpr COLORREF kFailureColour = 0x000080;
// Counted in characters without the terminator; Text() adds one more place for that.
constexpr UINT kEditLimit = 2048;

// Takes over a BSTR that a getter handed out: the text is copied and the BSTR freed, so the caller
// must not use the pointer again. That lets the LoadControls methods reuse one BSTR variable for
// getter after getter.
std::u16string Take(BSTR value) {
    std::u16string text(platform::BstrView(value));
    SysFreeString(value);
    return text;
}

// WM_COMMAND carries the control id in the low word and the notification code in the high word.
// Both must match, so another notification from the same button does not pass for a click.
bool IsClick(WPARAM wParam, int id) {
    return LOWORD(DWORD(wParam)) == id && HIWORD(DWORD(wParam)) == BN_CLICKED;
}

// A section read only, straight from the server's manager: what the updater last
// published, not a copy the sheet may hold.
template <class I>
platform::ComPtr<I> ReadPublished(CServerConnection* connection, REFIID iid) {
    platform::ComPtr<ICfgMgr> cfg = connection->GetCfgMgr();
    if (!cfg) throw ComError(E_UNEXPECTED);
    platform::Bstr ns(u"local");
    platform::ComPtr<IUnknown> section;
    ThrowIfFailed(cfg->RequestObject(ns.get(), iid, FALSE, section.put(), nullptr));
    // A success code that comes with no object is turned into a ComError as well, so the pages'
    // catch blocks meet the same exception type for both kinds of failure.
    if (!section) throw ComError(E_UNEXPECTED);
    return SectionAs<I>(section, iid);
}

// The model keeps what a WM_CTLCOLORSTATIC handler set until the next call, where a
// painted static starts from a new device context: the repaint starts from the
// default colour and asks the page again.
void RepaintStatic(HWND page, HWND control) {
    SetTextColor(reinterpret_cast<HDC>(control), 0xFFFFFFFF);
    SendMessageW(page, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(control),
                 reinterpret_cast<LPARAM>(control));
    InvalidateRect(control, nullptr, TRUE);
}

// Where the result of one set of bases is read and which texts tell it.
struct ResultTexts {
    // Pointers to members let ReadResult run the same steps for the anti-virus and the anti-spam
    // bases. They are called on one and the same section object; only the getters and the string
    // ids differ between the two tables.
    HRESULT (IUpdaterStatusCfg::*status)(DWORD*);
    HRESULT (IUpdaterStatusCfg::*progress)(BSTR*);
    HRESULT (IUpdaterStatusCfg::*error)(BSTR*);
    UINT success;
    UINT running;
    UINT damaged;
    UINT failed;
};
constexpr ResultTexts kAvTexts{&IUpdaterStatusCfg::getUpdaterStatus,
                               &IUpdaterStatusCfg::getProgressDescription,
                               &IUpdaterStatusCfg::getErrorDescription,
                               IDS_AV_UPDATE_SUCCEEDED,
                               IDS_AV_UPDATE_RUNNING,
                               IDS_AV_BASES_DAMAGED,
                               IDS_AV_UPDATE_FAILED};
constexpr ResultTexts kAsTexts{&IUpdaterStatusCfg::getASUpdaterStatus,
                               &IUpdaterStatusCfg::getASProgressDescription,
                               &IUpdaterStatusCfg::getASErrorDescription,
                               IDS_AS_UPDATE_SUCCEEDED,
                               IDS_AS_UPDATE_RUNNING,
                               IDS_AS_BASES_DAMAGED,
                               IDS_AS_UPDATE_FAILED};

// The set's status, and the line that tells it: with the progress while an update
// runs, with the error after one failed.
std::u16string ReadResult(IUpdaterStatusCfg* section, const ResultTexts& texts, DWORD* status) {
    // The status is stored through the caller's pointer before anything else is read. The status
    // page passes its own members here, and its colour handler reads them later, so they are up to
    // date even if a later getter throws. Status 1 needs no further text and returns at once.
    ThrowIfFailed((section->*texts.status)(status));
    if (*status == 1) return LoadConsoleString(texts.success);
    BSTR extra = nullptr;
    if (*status == 2) {
        // With a progress text of "40%" the line ends in " (40%)...", and with an empty one it
        // ends in plain dots.
        ThrowIfFailed((section->*texts.progress)(&extra));
        const std::u16string progress = Take(extra);
        return LoadConsoleString(texts.running) +
               (progress.empty() ? u"..." : u" (" + progress + u")...");
    }
    ThrowIfFailed((section->*texts.error)(&extra));
    const std::u16string error = Take(extra);
    // Status 3 tells of damaged bases; whatever is not 1, 2 or 3, zero included, is told as a
    // failed update. The error text follows a colon when there is one.
    return LoadConsoleString(*status == 3 ? texts.damaged : texts.failed) +
           (error.empty() ? u"." : u": " + error + u".");
}

}  // namespace

// --- Helpers ---------------------------------------------------------------------------

bool IsValidFileNameString(const char16_t* text) {
    // Null is refused, but an empty string passes the loop untouched. The source page therefore
    // tests for an empty path itself, since that is wrong only when the folder is the chosen
    // source.
    if (!text) return false;
    // Backslashes, slashes and colons are let through because whole paths are tested here, not
    // single names: "\\server\share" passes, while "C:\bases\*" is refused for its star.
    for (const char16_t* c = text; *c; ++c)
        if (std::u16string_view(u"|*?\"<>").find(*c) != std::u16string_view::npos) return false;
    return true;
}

void SplitAccountName(const std::u16string& account, std::u16string* domain,
                      std::u16string* login) {
    const std::size_t at = account.rfind(u'\\');
    if (at == std::u16string::npos) {
        domain->clear();
        *login = account;
        return;
    }
    *domain = account.substr(0, at);
    *login = account.substr(at + 1);
}

namespace {

// Raises only the letters a to z and leaves other characters alone. That is enough for comparing a
// prefix made of ASCII letters, and the result does not depend on the locale.
std::u16string Upper(std::u16string text) {
    for (char16_t& c : text)
        if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
    return text;
}

// Empty pieces are dropped, so "A//B/" gives "A" and "B". With "A/B" the start moves from 0 to 2
// and then to 4, past the size of 3, which ends the loop; an empty text ends it after one pass
// with no pieces.
std::vector<std::u16string> SplitPieces(const std::u16string& text) {
    std::vector<std::u16string> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(u'/', start);
        if (end == std::u16string::npos) end = text.size();
        if (end > start) pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

// The platform has no account database of the domain kind: a name the picker gives
// without a path is a local user, whose domain stays empty (this computer).
std::u16string LookupAccountDomain(const std::u16string&) {
    // The empty answer makes AccountFromSelection fall back to the bare name.
    return {};
}

}  // namespace

std::u16string AccountFromSelection(const std::u16string& upn, const std::u16string& path,
                                    const std::u16string& name) {
    std::u16string account = upn;
    constexpr std::u16string_view kProvider = u"WINNT://";
    if (account.empty() && path.size() > kProvider.size() &&
        Upper(path.substr(0, kProvider.size())) == kProvider) {
        const std::vector<std::u16string> pieces = SplitPieces(path.substr(kProvider.size()));
        if (pieces.size() == 2) account = pieces[0] + u"\\" + pieces[1];
        if (pieces.size() == 3) account = pieces[1] + u"\\" + pieces[2];
    }
    if (account.empty()) {
        const std::u16string domain = LookupAccountDomain(name);
        account = domain.empty() ? name : domain + u"\\" + name;
    }
    return account;
}

// --- The base -----------------------------------------------------------------------

CUpdatePage::CUpdatePage(CMutualPointHolder session, UINT dialogId)
    : CCataloguePage(std::move(session), dialogId) {}

// PSM_UNCHANGED tells the property sheet that this page has nothing to apply. The pages call it as
// the last step of WM_INITDIALOG, because filling edit controls raises change notifications that
// are no edits by the user.
void CUpdatePage::ClearPageMark() {
    if (m_hWnd) SendMessageW(GetParent(m_hWnd), PSM_UNCHANGED, reinterpret_cast<WPARAM>(m_hWnd), 0);
}

// The pages read and write the section through the session, so they work on the sheet's copy. The
// status page's figures take the other way, through ReadPublished.
platform::ComPtr<IUpdaterCfg> CUpdatePage::Updater() {
    return MutualPoint()->GetSectionAs<IUpdaterCfg>(IID_IUpdaterCfg);
}

// The defaults are only a source for filling controls. Apply writes to the object from Updater(),
// never to this one.
platform::ComPtr<IUpdaterCfg> CUpdatePage::DefaultUpdater() {
    return MutualPoint()->GetDefaultSectionAs<IUpdaterCfg>(IID_IUpdaterCfg);
}

std::u16string CUpdatePage::Text(int id) const {
    // The extra place is for the terminator. GetDlgItemTextW returns the number of characters
    // copied without it, so the resize trims the string to the real text. Longer text is cut at
    // kEditLimit, and a failed call gives an empty string.
    std::u16string text(kEditLimit + 1, u'\0');
    text.resize(GetDlgItemTextW(m_hWnd, id, text.data(), int(text.size())));
    return text;
}

bool CUpdatePage::Checked(int id) const {
    return IsDlgButtonChecked(m_hWnd, id) == BST_CHECKED;
}

void CUpdatePage::Check(int id, bool on) {
    CheckDlgButton(m_hWnd, id, on ? BST_CHECKED : BST_UNCHECKED);
}

void CUpdatePage::Enable(int id, bool on) {
    EnableWindow(GetDlgItem(m_hWnd, id), on ? TRUE : FALSE);
}

void CUpdatePage::Show(int id, bool on) {
    ShowWindow(GetDlgItem(m_hWnd, id), on ? SW_SHOW : SW_HIDE);
}

void CUpdatePage::MoveOnto(int moved, int onto) {
    RECT place{};
    if (GetWindowRect(GetDlgItem(m_hWnd, onto), &place))
        SetWindowPos(GetDlgItem(m_hWnd, moved), nullptr, place.left, place.top, 0, 0,
                     SWP_NOSIZE | SWP_NOZORDER);
}

// Shows or hides the anti-spam controls and returns whether the anti-spam bases have settings of
// their own. A hidden check box keeps its state, so the mark on 496 counts only when antiSpam is
// true. The callers use the result to enable the group they passed in.
bool CUpdatePage::ShowSeparateGroup(bool antiSpam, std::initializer_list<int> group) {
    Show(496, antiSpam);
    for (int id : group) Show(id, antiSpam);
    const bool separate = antiSpam && Checked(496);
    // One header for all bases, or the anti-virus one above a group of their own.
    Show(498, !antiSpam || separate);
    // This condition is the exact opposite of the one for 498, so one of the two headers is
    // visible and the other hidden in every case.
    Show(497, antiSpam && !separate);
    return separate;
}

bool CUpdatePage::AntiSpamPresent() {
    // Kind 1 is the one product kind treated as having no anti-spam; any other value counts as
    // having it.
    return MutualPoint()->GetConnection()->GetProductKind() != 1;
}

// --- Status page --------------------------------------------------------------------

CUpdateStatusPage::CUpdateStatusPage(CMutualPointHolder session)
    : CUpdatePage(std::move(session), IDD_UPDATE_STATUS_PAGE) {}

CUpdateStatusPage::~CUpdateStatusPage() {
    FreeFonts();
}

// Runs on WM_DESTROY and again from the destructor. Setting both handles to null makes the second
// call do nothing, and the tests cover a page whose window was never created.
void CUpdateStatusPage::FreeFonts() {
    if (m_hNormalFont) DeleteObject(m_hNormalFont);
    if (m_hBoldFont) DeleteObject(m_hBoldFont);
    m_hNormalFont = m_hBoldFont = nullptr;
}

bool CUpdateStatusPage::ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                                             LRESULT& result) {
    // The base sees each message first, and one it reports as handled does not reach the switch.
    // The other pages keep the same order.
    if (CUpdatePage::ProcessWindowMessage(hwnd, msg, wParam, lParam, result)) return true;
    switch (msg) {
        case WM_INITDIALOG:
            OnInitDialog();
            // FALSE tells the dialog manager that it need not set the focus to the default
            // control.
            result = FALSE;
            return true;
        case WM_DESTROY:
            // The timer is stopped while the window still exists and before the fonts go, so no
            // later tick can set a deleted font on a control. The case returns false, which leaves
            // the message open for further handling.
            if (m_bTimer) KillTimer(m_hWnd, kStatusTimer);
            m_bTimer = false;
            FreeFonts();
            return false;
        case WM_CTLCOLORSTATIC: {
            bool handled = false;
            result = OnCtlColorStatic(reinterpret_cast<HDC>(wParam), reinterpret_cast<HWND>(lParam),
                                      &handled);
            return handled;
        }
        case WM_TIMER:
            OnTimer();
            result = 0;
            return true;
        case WM_COMMAND:
            // The two buttons share one handler. The id goes along because OnUpdateNow picks the
            // task by it and then disables that same button.
            if (IsClick(wParam, 347) || IsClick(wParam, 349)) {
                OnUpdateNow(LOWORD(DWORD(wParam)));
                result = 0;
                return true;
            }
            return false;
        default:
            return false;
    }
}

void CUpdateStatusPage::OnInitDialog() {
    RegisterWithSession();
    LOGFONTW font{};
    // Both fonts are derived from the one that control 365 already has, so normal and bold differ
    // in weight alone and the line keeps its size when the status changes.
    HFONT current =
        reinterpret_cast<HFONT>(SendMessageW(GetDlgItem(m_hWnd, 365), WM_GETFONT, 0, 0));
    if (!current || GetObjectW(current, sizeof font, &font) != int(sizeof font)) {
        // No font of its own: the page's face.
        font = LOGFONTW{};
        font.lfHeight = -11;
        font.lfWeight = FW_NORMAL;
        // The count of 14 is the 13 characters of the name and its terminator.
        std::char_traits<char16_t>::copy(font.lfFaceName, u"MS Sans Serif", 14);
    }
    m_hNormalFont = CreateFontIndirectW(&font);
    font.lfWeight = FW_BOLD;
    m_hBoldFont = CreateFontIndirectW(&font);
    Refresh();
    // The first reading is done by Refresh, so the page is not blank until the first tick. If the
    // timer cannot be made, m_bTimer stays false and the page keeps what Refresh showed.
    m_bTimer = SetTimer(m_hWnd, kStatusTimer, 1000, nullptr) != 0;
    ClearPageMark();
}

void CUpdateStatusPage::Refresh() {
    CWaitCursor wait;
    try {
        // The old texts go first, so a reading that fails leaves empty lines and not figures from
        // an earlier one. The anti-spam lines are read only if the product has that part.
        for (int id : {346, 345, 365}) SetDlgItemTextW(m_hWnd, id, u"");
        const bool antiSpam = AntiSpamPresent();
        for (int id : {517, 348, 349, 366}) Show(id, antiSpam);
        ShowAvBasesStatus();
        if (antiSpam) ShowAsBasesStatus();
    } catch (const ComError& e) {
        ReportPageError(m_hWnd, e);
    }
}

// The caller must have stored the status in m_nAvStatus or m_nAsStatus before this call. The
// repaint at the end leads to OnCtlColorStatic, which takes the status from those members and not
// from the argument. WM_SETFONT is sent with FALSE because the repaint follows anyway.
void CUpdateStatusPage::ShowResult(int control, DWORD status, const std::u16string& text) {
    HWND result = GetDlgItem(m_hWnd, control);
    SendMessageW(result, WM_SETFONT,
                 reinterpret_cast<WPARAM>(status == 1 ? m_hNormalFont : m_hBoldFont), FALSE);
    SetWindowTextW(result, text.c_str());
    RepaintStatic(m_hWnd, result);
}

// Both sections are fetched anew on each call, which is how a timer tick gets to see a changed
// status. One gives the date and the record count, the other the result of the update.
void CUpdateStatusPage::ShowAvBasesStatus() {
    try {
        CServerConnection* connection = MutualPoint()->GetConnection();
        auto stat = ReadPublished<IUpdStatCfg>(connection, IID_IUpdStatCfg);
        auto status = ReadPublished<IUpdaterStatusCfg>(connection, IID_IUpdaterStatusCfg);
        FILETIME date{};
        ThrowIfFailed(stat->getDatabaseTime(&date));
        SetDlgItemTextW(
            m_hWnd, 346,
            (LoadConsoleString(IDS_BASES_CREATED) + FormatFileTime(date).get()).c_str());
        DWORD count = 0;
        ThrowIfFailed(stat->getVirusCount(&count));
        // A count of zero is shown as "unavailable" text, not as the number 0.
        const std::u16string countText =
            count ? platform::DecimalText(count) : LoadConsoleString(IDS_UNAVAILABLE);
        SetDlgItemTextW(m_hWnd, 345, (LoadConsoleString(IDS_RECORD_COUNT) + countText).c_str());
        const std::u16string result = ReadResult(status.get(), kAvTexts, &m_nAvStatus);
        // ReadResult has just set the member. While an update runs, with status 2, the button is
        // off; the first reading with another status turns it on again.
        Enable(347, m_nAvStatus != 2);
        ShowResult(365, m_nAvStatus, result);
    } catch (...) {
        // A getter may fail after some lines were already filled, so all three are cleared before
        // the error goes on. The caller decides what follows: Refresh reports it, while OnTimer
        // only notes it.
        for (int id : {346, 345, 365}) SetDlgItemTextW(m_hWnd, id, u"");
        throw;
    }
}

// Takes the same steps as the anti-virus part with the anti-spam getters and texts, but has no
// record count to show. The status must again be read before ShowResult paints it.
void CUpdateStatusPage::ShowAsBasesStatus() {
    try {
        CServerConnection* connection = MutualPoint()->GetConnection();
        auto stat = ReadPublished<IUpdStatCfg>(connection, IID_IUpdStatCfg);
        auto status = ReadPublished<IUpdaterStatusCfg>(connection, IID_IUpdaterStatusCfg);
        FILETIME date{};
        ThrowIfFailed(stat->getAsDatabaseTime(&date));
        SetDlgItemTextW(
            m_hWnd, 348,
            (LoadConsoleString(IDS_AS_BASES_CREATED) + FormatFileTime(date).get()).c_str());
        const std::u16string result = ReadResult(status.get(), kAsTexts, &m_nAsStatus);
        Enable(349, m_nAsStatus != 2);
        ShowResult(366, m_nAsStatus, result);
    } catch (...) {
        for (int id : {348, 366}) SetDlgItemTextW(m_hWnd, id, u"");
        throw;
    }
}

void CUpdateStatusPage::OnTimer() {
    // Errors are collected and not reported, since a message box could otherwise come up with each
    // tick. The second set is tried even when the first failed, and the methods themselves have
    // cleared the lines they could not fill.
    bool failed = false;
    try {
        ShowAvBasesStatus();
    } catch (const ComError&) {
        failed = true;
    }
    try {
        ShowAsBasesStatus();
    } catch (const ComError&) {
        failed = true;
    }
    // A server that stopped answering is not asked every second while the page stays.
    if (failed && m_bTimer) {
        // Clearing m_bTimer together with the timer keeps the flag true to its state, so
        // WM_DESTROY does not stop it a second time.
        KillTimer(m_hWnd, kStatusTimer);
        m_bTimer = false;
    }
}

// Answers for the two result lines only. The font is selected for any status, but handled becomes
// true just for those other than 1 and 2; otherwise the zero result is not used and the line keeps
// its usual colours.
LRESULT CUpdateStatusPage::OnCtlColorStatic(HDC dc, HWND control, bool* handled) {
    const int id = GetDlgCtrlID(control);
    if (id != 365 && id != 366) return 0;
    // The model draws a static with the font last selected into its context.
    HFONT font = (id == 365 ? m_nAvStatus : m_nAsStatus) == 1 ? m_hNormalFont : m_hBoldFont;
    if (font) SelectObject(dc, font);
    const DWORD status = id == 365 ? m_nAvStatus : m_nAsStatus;
    if (status == 1 || status == 2) return 0;
    *handled = true;
    // The result of this message is the brush for the background, so a handler that sets the text
    // colour has to return one. It is a system brush, which the page does not own and must not
    // delete.
    SetTextColor(dc, kFailureColour);
    return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
}

// Starts the update with settings that are known to be saved or knowingly left out. Yes applies
// the sheet first, No starts the task and leaves the edits pending in the sheet, and Cancel stops
// here.
void CUpdateStatusPage::OnUpdateNow(int button) {
    if (MutualPoint()->IsModified()) {
        const int answer = MessageBoxW(m_hWnd, LoadConsoleString(IDS_SAVE_BEFORE_UPDATE).c_str(),
                                       LoadConsoleString(IDS_PRODUCT_NAME).c_str(),
                                       MB_YESNOCANCEL | MB_ICONQUESTION);
        if (answer == IDCANCEL) return;
        // PSM_APPLY returns zero when a page refused its values. The update is then not started,
        // as it would run with settings other than those the user asked to save.
        if (answer == IDYES && !SendMessageW(GetParent(m_hWnd), PSM_APPLY, 0, 0)) return;
    }
    try {
        platform::ComPtr<IWatchdog> watchdog = MutualPoint()->GetConnection()->GetWatchdog();
        platform::ComPtr<IUnknown> object;
        ThrowIfFailed(watchdog->GetUpdaterFacade(object.put()));
        if (!object) throw ComError(E_FAIL);
        platform::ComPtr<IUpdaterFacade> facade =
            SectionAs<IUpdaterFacade>(object, IID_IUpdaterFacade);
        ThrowIfFailed(button == 347 ? facade->RunFirstTask() : facade->RunSecondTask());
        // The button goes off at once and does not wait for the next reading. From then on the
        // timer sets it by the status, as the Show methods do.
        Enable(button, false);
    } catch (const ComError& e) {
        ReportPageError(m_hWnd, e);
    }
}

// --- Connection page ----------------------------------------------------------------

CUpdateConnectionPage::CUpdateConnectionPage(CMutualPointHolder session)
    : CUpdatePage(std::move(session), IDD_UPDATE_CONNECTION_PAGE) {}

bool CUpdateConnectionPage::ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                                                 LRESULT& result) {
    if (CUpdatePage::ProcessWindowMessage(hwnd, msg, wParam, lParam, result)) return true;
    if (msg == WM_INITDIALOG) {
        RegisterWithSession();
        LoadControls(false);
        ClearPageMark();
        result = FALSE;
        return true;
    }
    if (msg != WM_COMMAND) return false;
    const int id = LOWORD(DWORD(wParam));
    // These clicks change which fields may be edited. Returning false leaves the message
    // unhandled, so it can still be processed further.
    if (IsClick(wParam, 349) || IsClick(wParam, 353) || IsClick(wParam, 356)) {
        UpdateControls();
        return false;
    }
    // The defaults go into the controls only, and the section is not touched before Apply.
    // LoadControls skips its own UpdateControls when a getter fails, so the call here brings the
    // enabled fields in line with the boxes in that case too.
    if (IsClick(wParam, IDC_RESTORE_DEFAULTS)) {
        LoadControls(true);
        SetModified(true);
        UpdateControls();
        result = 0;
        return true;
    }
    // SetDlgItemTextW raises EN_CHANGE as well, so m_bLoading is what tells the placeholder
    // written by LoadControls from typing by the user.
    if (id == 354 && HIWORD(DWORD(wParam)) == EN_CHANGE && !m_bLoading) m_bPasswordEdited = true;
    return false;
}

// Fills the page from the sheet's section or from its defaults through the same getters. A getter
// that fails ends the filling: the controls set so far keep their new values and the error is
// reported. The flags are reset after the catch, so a reported error does not leave the page in
// its loading state.
void CUpdateConnectionPage::LoadControls(bool defaults) {
    CWaitCursor wait;
    m_bLoading = true;
    try {
        platform::ComPtr<IUpdaterCfg> cfg = defaults ? DefaultUpdater() : Updater();
        DWORD value = 0;
        BSTR text = nullptr;
        ThrowIfFailed(cfg->getUseProxy(&value));
        Check(349, value != 0);
        ThrowIfFailed(cfg->getProxyAddress(&text));
        SetDlgItemTextW(m_hWnd, 357, Take(text).c_str());
        ThrowIfFailed(cfg->getProxyPort(&value));
        SetDlgItemInt(m_hWnd, 352, value, TRUE);
        ThrowIfFailed(cfg->getProxyNeedAuth(&value));
        Check(353, value != 0);
        ThrowIfFailed(cfg->getProxyLogin(&text));
        SetDlgItemTextW(m_hWnd, 358, Take(text).c_str());
        // The stored password never comes into the console.
        SetDlgItemTextW(m_hWnd, 354, kPasswordPlaceholder);
        ThrowIfFailed(cfg->getTimeout(&value));
        SetDlgItemInt(m_hWnd, 355, value, TRUE);
        ThrowIfFailed(cfg->getUsePassiveFTP(&value));
        Check(356, value != 0);
        UpdateControls();
    } catch (const ComError& e) {
        ReportPageError(m_hWnd, e);
    }
    // The field now holds the placeholder. Were this flag left set, Apply would write the
    // placeholder as the password.
    m_bPasswordEdited = false;
    m_bLoading = false;
}

void CUpdateConnectionPage::UpdateControls() {
    // The login and password fields need both boxes. With 349 cleared they are off even though 353
    // keeps its mark, so turning the proxy on again brings back the earlier state.
    const bool proxy = Checked(349);
    for (int id : {362, 363, 357, 352, 353}) Enable(id, proxy);
    for (int id : {360, 358, 361, 354}) Enable(id, proxy && Checked(353));
}

BOOL CUpdateConnectionPage::Apply() {
    try {
        platform::ComPtr<IUpdaterCfg> cfg = Updater();
        // Every value is checked before the first is written, so a refused page
        // leaves the sheet's copy of the section as it was.
        BOOL parsed = FALSE;
        // The number is read as signed, so "-1" is parsed and then refused by the range test. Text
        // that is no number, or an empty field, leaves parsed FALSE and is refused in the same
        // way.
        const INT port = INT(GetDlgItemInt(m_hWnd, 352, &parsed, TRUE));
        if (!parsed || port < 1 || port > 65535) {
            ShowRangeError(m_hWnd, 352, 1, 65535);
            return FALSE;
        }
        const INT timeout = INT(GetDlgItemInt(m_hWnd, 355, &parsed, TRUE));
        if (!parsed || timeout < 5 || timeout > 600) {
            ShowRangeError(m_hWnd, 355, 5, 600);
            return FALSE;
        }
        ThrowIfFailed(cfg->setUseProxy(Checked(349) ? 1 : 0));
        platform::Bstr address(Text(357));
        ThrowIfFailed(cfg->setProxyAddress(address.get()));
        ThrowIfFailed(cfg->setProxyPort(DWORD(port)));
        ThrowIfFailed(cfg->setProxyNeedAuth(Checked(353) ? 1 : 0));
        platform::Bstr login(Text(358));
        ThrowIfFailed(cfg->setProxyLogin(login.get()));
        // An untouched field still holds the placeholder. Skipping the setter leaves the password
        // in the section as it is.
        if (m_bPasswordEdited) {
            std::u16string typed = Text(354);
            platform::Bstr password(typed);
            std::fill(typed.begin(), typed.end(), u'\0');
            ThrowIfFailed(cfg->setProxyPwd(password.get()));
        }
        ThrowIfFailed(cfg->setTimeout(DWORD(timeout)));
        ThrowIfFailed(cfg->setUsePassiveFTP(Checked(356) ? 1 : 0));
        return TRUE;
    } catch (const ComError& e) {
        ReportPageError(m_hWnd, e);
        return FALSE;
    }
}

// --- Schedule page ------------------------------------------------------------------

CUpdateSchedulePage::CUpdateSchedulePage(CMutualPointHolder session)
    : CUpdatePage(std::move(session), IDD_UPDATE_SCHEDULE_PAGE) {}

bool CUpdateSchedulePage::ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                                               LRESULT& result) {
    if (CUpdatePage::ProcessWindowMessage(hwnd, msg, wParam, lParam, result)) return true;
    if (msg == WM_INITDIALOG) {
        // The anti-spam group counts as present until LoadControls has asked the connection. The
        // same start value is used on the source page.
        m_bAntiSpam = true;
        RegisterWithSession();
        MoveOnto(498, 497);
        // The rows must be added before LoadControls, which selects one by its index. Each
        // temporary string lives until SendMessageW returns, and by then the combo has its own
        // copy of the text.
        for (int combo : {343, 346})
            for (const UpdatePeriodUnit& unit : kUpdatePeriodUnits)
                SendMessageW(GetDlgItem(m_hWnd, combo), CB_ADDSTRING, 0,
                             reinterpret_cast<LPARAM>(LoadConsoleString(unit.nameId).c_str()));
        LoadControls();
        ClearPageMark();
        result = FALSE;
        return true;
    }
    if (msg != WM_COMMAND) return false;
    const UINT code = HIWORD(DWORD(wParam));
    const int id = LOWORD(DWORD(wParam));
    if (code == BN_CLICKED && (id == 339 || id == 340 || id == 496)) {
        if (!m_bLoading) SetModified(true);
        UpdateControls();
        return false;
    }
    // Another unit changes the largest count allowed, so the ranges are worked out anew. The
    // number in the edit stays as typed: 2 with hours becomes 2 with days.
    if (code == CBN_SELCHANGE && (id == 343 || id == 346)) {
        UpdateRanges();
        if (!m_bLoading) SetModified(true);
        result = 0;
        return true;
    }
    return false;
}

int CUpdateSchedulePage::SelectedRow(int combo) const {
    const LRESULT row = SendMessageW(GetDlgItem(m_hWnd, combo), CB_GETCURSEL, 0, 0);
    // CB_GETCURSEL returns -1 when nothing is selected. Falling back to row 0 means that the
    // result can always be used as an index into kUpdatePeriodUnits.
    return row < 0 || row >= 4 ? 0 : int(row);
}

namespace {
// Finds the row for a stored code. A code the table does not have is shown as row 0, minutes,
// where the divisor is 1 and the stored period appears unchanged.
int RowOfCode(DWORD code) {
    for (int row = 0; row < 4; ++row)
        if (kUpdatePeriodUnits[row].code == code) return row;
    return 0;
}
}  // namespace

void CUpdateSchedulePage::LoadControls() {
    CWaitCursor wait;
    m_bLoading = true;
    try {
        // Both combos get a valid row before the first getter is called, so they are not left
        // without a selection if reading fails.
        for (int combo : {343, 346}) SendMessageW(GetDlgItem(m_hWnd, combo), CB_SETCURSEL, 0, 0);
        m_bAntiSpam = AntiSpamPresent();
        platform::ComPtr<IUpdaterCfg> cfg = Updater();
        DWORD value = 0, period = 0;
        ThrowIfFailed(cfg->getAutomaticUpdates(&value));
        Check(339, value != 0);
        ThrowIfFailed(cfg->getUpdatesDisplayPeriod(&value));
        int row = RowOfCode(value);
        SendMessageW(GetDlgItem(m_hWnd, 343), CB_SETCURSEL, WPARAM(row), 0);
        ThrowIfFailed(cfg->getAutoUpdatesFreq(&period));
        // The section keeps the period in minutes and the unit apart from it. 1440 minutes with
        // the unit hours shows 1440 / 60 = 24, and Apply multiplies 24 by 60 to get 1440 back.
        SetDlgItemInt(m_hWnd, 341, period / kUpdatePeriodUnits[row].minutes, FALSE);
        if (m_bAntiSpam) {
            ThrowIfFailed(cfg->getASAutomaticUpdates(&value));
            Check(340, value != 0);
            ThrowIfFailed(cfg->getASUpdatesDisplayPeriod(&value));
            row = RowOfCode(value);
            SendMessageW(GetDlgItem(m_hWnd, 346), CB_SETCURSEL, WPARAM(row), 0);
            ThrowIfFailed(cfg->getASAutoUpdatesFreq(&period));
            SetDlgItemInt(m_hWnd, 344, period / kUpdatePeriodUnits[row].minutes, FALSE);
            ThrowIfFailed(cfg->getScheduleMultipleMode(&value));
            Check(496, value != 0);
        }
        // Setting a selection or a check mark from code sends no CBN_SELCHANGE or BN_CLICKED, so
        // the two updates must be called here. They come last because they read the combos and
        // boxes filled above.
        UpdateRanges();
        UpdateControls();
    } catch (const ComError& e) {
        ReportPageError(m_hWnd, e);
    }
    m_bLoading = false;
}

void CUpdateSchedulePage::UpdateRanges() {
    // The upper limit is the longest period in the chosen unit, so it falls as the unit grows: the
    // limit for hours is a sixtieth of the one for minutes. The anti-spam edit gets its range only
    // where that part is present.
    m_ranges[341] = {1, LONG(kLongestUpdatePeriod / kUpdatePeriodUnits[SelectedRow(343)].minutes),
                     5};
    if (m_bAntiSpam)
        m_ranges[344] = {
            1, LONG(kLongestUpdatePeriod / kUpdatePeriodUnits[SelectedRow(346)].minutes), 5};
    ApplyRanges();
}

// A period can be edited only when its own automatic box is checked. The anti-spam period also
// needs the separate mode, so a mark on 340 has no effect on its fields while 496 is cleared.
void CUpdateSchedulePage::UpdateControls() {
    const bool automatic = Checked(339);
    for (int id : {359, 341, 342, 343}) Enable(id, automatic);
    const bool separate = ShowSeparateGroup(m_bAntiSpam, {499, 500, 340, 360, 344, 345, 346});
    for (int id : {499, 500, 340}) Enable(id, separate);
    for (int id : {360, 344, 345, 346}) Enable(id, separate && Checked(340));
}

BOOL CUpdateSchedulePage::Apply() {
    try {
        platform::ComPtr<IUpdaterCfg> cfg = Updater();
        auto minutes = [&](int edit, int row) {
            // Turns the count in an edit into minutes: 3 in the row for days gives 3 * 1440 =
            // 4320. Text that is no number, zero and negative counts all give 0.
            BOOL parsed = FALSE;
            const INT count = INT(GetDlgItemInt(m_hWnd, edit, &parsed, TRUE));
            // A disabled edit is not checked; what it holds that is no count is none.
            return parsed && count > 0 ? DWORD(count) * kUpdatePeriodUnits[row].minutes : 0u;
        };
        ThrowIfFailed(cfg->setAutomaticUpdates(Checked(339) ? 1 : 0));
        int row = SelectedRow(343);
        ThrowIfFailed(cfg->setUpdatesDisplayPeriod(kUpdatePeriodUnits[row].code));
        ThrowIfFailed(cfg->setAutoUpdatesFreq(minutes(341, row)));
        // In the common mode the anti-spam values are not written, so the section keeps the ones
        // it had. They appear again when the user returns to the separate mode.
        if (m_bAntiSpam && Checked(496)) {
            ThrowIfFailed(cfg->setASAutomaticUpdates(Checked(340) ? 1 : 0));
            row = SelectedRow(346);
            ThrowIfFailed(cfg->setASUpdatesDisplayPeriod(kUpdatePeriodUnits[row].code));
            ThrowIfFailed(cfg->setASAutoUpdatesFreq(minutes(344, row)));
        }
        // The mode is written whether the box is checked or not, as clearing it is a change too.
        if (m_bAntiSpam) ThrowIfFailed(cfg->setScheduleMultipleMode(Checked(496) ? 1 : 0));
        return TRUE;
    } catch (const ComError& e) {
        ReportPageError(m_hWnd, e);
        return FALSE;
    }
}

// --- Source page --------------------------------------------------------------------

CUpdateSourcePage::CUpdateSourcePage(CMutualPointHolder session)
    : CUpdatePage(std::move(session), IDD_UPDATE_SOURCE_PAGE) {}

bool CUpdateSourcePage::ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                                             LRESULT& result) {
    if (CUpdatePage::ProcessWindowMessage(hwnd, msg, wParam, lParam, result)) return true;
    if (msg == WM_INITDIALOG) {
        m_bAntiSpam = true;
        RegisterWithSession();
        MoveOnto(498, 497);
        m_bLoading = true;
        // These marks and the UpdateControls call give the page a consistent state to show in case
        // LoadControls fails before it has read the sources.
        Check(336, true);
        Check(339, true);
        UpdateControls();
        // The list must be complete before the combos are filled, because their items hold indexes
        // into it. Changing m_regions later without refilling both combos would make an item point
        // to another region.
        m_regions = BuildRegionList();
        FillRegionCombo(455);
        FillRegionCombo(456);
        m_bLoading = false;
        LoadControls();
        ClearPageMark();
        result = FALSE;
        return true;
    }
    if (msg != WM_COMMAND) return false;
    const UINT code = HIWORD(DWORD(wParam));
    const int id = LOWORD(DWORD(wParam));
    if (code == BN_CLICKED && (id == 336 || id == 337 || id == 339 || id == 340 || id == 496)) {
        if (!m_bLoading) SetModified(true);
        UpdateControls();
        return false;
    }
    if (code == BN_CLICKED && (id == 434 || id == 435)) {
        OnBrowse(id);
        result = 0;
        return true;
    }
    if (code == CBN_SELCHANGE && (id == 455 || id == 456)) {
        if (!m_bLoading) OnFieldChanged();
        result = 0;
        return true;
    }
    return false;
}

// Each item carries its index in m_regions as item data, so its region is found even if the combo
// orders the names differently from the list. CB_ADDSTRING returns a negative value on failure,
// and such an item gets no data.
void CUpdateSourcePage::FillRegionCombo(int combo) {
    HWND list = GetDlgItem(m_hWnd, combo);
    SendMessageW(list, CB_RESETCONTENT, 0, 0);
    for (std::size_t i = 0; i < m_regions.size(); ++i) {
        const LRESULT at = SendMessageW(list, CB_ADDSTRING, 0,
                                        reinterpret_cast<LPARAM>(m_regions[i].name.c_str()));
        if (at >= 0) SendMessageW(list, CB_SETITEMDATA, WPARAM(at), LPARAM(i));
    }
}

// Looks for the region by its code, going through the item data and not the displayed name. If no
// item has the code, the selection is cleared with -1; ChosenRegion then returns false, and Apply
// leaves the stored region alone.
void CUpdateSourcePage::SelectRegion(int combo, const std::u16string& code) {
    HWND list = GetDlgItem(m_hWnd, combo);
    const LRESULT count = SendMessageW(list, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
        const LRESULT entry = SendMessageW(list, CB_GETITEMDATA, WPARAM(i), 0);
        if (entry >= 0 && std::size_t(entry) < m_regions.size() &&
            m_regions[std::size_t(entry)].code == code) {
            SendMessageW(list, CB_SETCURSEL, WPARAM(i), 0);
            return;
        }
    }
    SendMessageW(list, CB_SETCURSEL, WPARAM(-1), 0);
}

// Gives the code of the selected region, and returns false without touching the output when
// nothing is selected. The index is checked against the list again, since CB_GETITEMDATA may
// return an error value.
bool CUpdateSourcePage::ChosenRegion(int combo, std::u16string* code) const {
    HWND list = GetDlgItem(m_hWnd, combo);
    const LRESULT at = SendMessageW(list, CB_GETCURSEL, 0, 0);
    if (at < 0) return false;
    const LRESULT entry = SendMessageW(list, CB_GETITEMDATA, WPARAM(at), 0);
    if (entry < 0 || std::size_t(entry) >= m_regions.size()) return false;
    *code = m_regions[std::size_t(entry)].code;
    return true;
}

void CUpdateSourcePage::LoadControls() {
    CWaitCursor wait;
    m_bLoading = true;
    try {
        m_bAntiSpam = AntiSpamPresent();
        platform::ComPtr<IUpdaterCfg> cfg = Updater();
        DWORD value = 0;
        BSTR text = nullptr;
        ThrowIfFailed(cfg->getUpdateSource(&value));
        Check(336, value == 0);
        Check(337, value == 1);
        ThrowIfFailed(cfg->getLANPath(&text));
        SetDlgItemTextW(m_hWnd, 338, Take(text).c_str());
        ThrowIfFailed(cfg->getRegion(&text));
        SelectRegion(455, Take(text));
        // The anti-spam settings are read only for a product that has that part; otherwise the
        // controls keep their state and ShowSeparateGroup hides them.
        if (m_bAntiSpam) {
            ThrowIfFailed(cfg->getASUpdateSource(&value));
            Check(339, value == 0);
            Check(340, value == 1);
            ThrowIfFailed(cfg->getASLANPath(&text));
            SetDlgItemTextW(m_hWnd, 341, Take(text).c_str());
            ThrowIfFailed(cfg->getASRegion(&text));
            SelectRegion(456, Take(text));
            ThrowIfFailed(cfg->getSourceMultipleMode(&value));
            Check(496, value != 0);
        }
        UpdateControls();
    } catch (const ComError& e) {
        ReportPageError(m_hWnd, e);
    }
    m_bLoading = false;
}

void CUpdateSourcePage::UpdateControls() {
    // Each source enables its own field: 336 the region combo, 337 the folder edit and its browse
    // button. The anti-spam controls follow the same pattern, but only in the separate mode.
    Enable(455, Checked(336));
    Enable(338, Checked(337));
    Enable(434, Checked(337));
    const bool separate = ShowSeparateGroup(m_bAntiSpam, {499, 500, 339, 340, 456, 341, 435});
    for (int id : {499, 500, 339, 340}) Enable(id, separate);
    Enable(456, separate && Checked(339));
    Enable(341, separate && Checked(340));
    Enable(435, separate && Checked(340));
}

BOOL CUpdateSourcePage::Apply() {
    try {
        platform::ComPtr<IUpdaterCfg> cfg = Updater();
        const DWORD source = Checked(336) ? 0 : 1;
        // The path is tested for forbidden characters whichever source is chosen, because it is
        // stored in both cases. An empty path is refused only when the folder is the source.
        const std::u16string path = Text(338);
        // Both sources are checked before anything is written: a refused page
        // leaves the sheet's copy of the section as it was.
        if (!IsValidFileNameString(path.c_str()) || (source == 1 && path.empty())) {
            WarnField(338, IDS_INVALID_FIELD);
            return FALSE;
        }
        // The anti-spam source is tested and written only when it is in use. In the common mode
        // its fields are disabled, and a bad path left there must not block the page.
        const bool separate = m_bAntiSpam && Checked(496);
        const DWORD asSource = Checked(339) ? 0 : 1;
        const std::u16string asPath = Text(341);
        if (separate &&
            (!IsValidFileNameString(asPath.c_str()) || (asSource == 1 && asPath.empty()))) {
            WarnField(341, IDS_INVALID_FIELD);
            return FALSE;
        }
        ThrowIfFailed(cfg->setUpdateSource(source));
        platform::Bstr lanPath(path);
        ThrowIfFailed(cfg->setLANPath(lanPath.get()));
        std::u16string region;
        // Without a selection the setter is skipped, so a stored region that is not in the list
        // survives an Apply.
        if (ChosenRegion(455, &region)) {
            platform::Bstr code(region);
            ThrowIfFailed(cfg->setRegion(code.get()));
        }
        if (separate) {
            ThrowIfFailed(cfg->setASUpdateSource(asSource));
            platform::Bstr asLanPath(asPath);
            ThrowIfFailed(cfg->setASLANPath(asLanPath.get()));
            if (ChosenRegion(456, &region)) {
                platform::Bstr code(region);
                ThrowIfFailed(cfg->setASRegion(code.get()));
            }
        }
        if (m_bAntiSpam) ThrowIfFailed(cfg->setSourceMultipleMode(Checked(496) ? 1 : 0));
        return TRUE;
    } catch (const ComError& e) {
        ReportPageError(m_hWnd, e);
        return FALSE;
    }
}

void CUpdateSourcePage::OnBrowse(int button) {
    platform::ComPtr<IMalloc> allocator;
    // Without the shell's allocator the item lists below could not be freed, so the dialog is not
    // opened at all.
    if (FAILED(SHGetMalloc(allocator.put())) || !allocator) return;
    PIDLIST_ABSOLUTE root = nullptr;
    bool local = false;
    try {
        local = MutualPoint()->GetConnection()->IsLocalHost();
    } catch (const ComError& e) {
        ReportPageError(m_hWnd, e);
        return;
    }
    // A remote server's folder is one of the network's: the dialog offers only those.
    if (FAILED(SHGetSpecialFolderLocation(m_hWnd, local ? 0 : 0x12, &root))) return;
    const UINT titleId = button == 434 ? (Checked(496) ? IDS_BROWSE_AV_SOURCE : IDS_BROWSE_SOURCE)
                                       : IDS_BROWSE_AS_SOURCE;
    const std::u16string title = LoadConsoleString(titleId);
    char16_t display[MAX_PATH] = {};
    BROWSEINFOW info{};
    info.hwndOwner = m_hWnd;
    info.pidlRoot = root;
    info.pszDisplayName = display;
    info.lpszTitle = title.c_str();
    info.ulFlags = BIF_EDITBOX | BIF_NEWDIALOGSTYLE;
    // A null result means that the user closed the dialog without choosing, and the edit keeps its
    // text.
    if (PIDLIST_ABSOLUTE chosen = SHBrowseForFolderW(&info)) {
        char16_t path[MAX_PATH] = {};
        // The dialog can return a shell item that is no place in the file system and so has no
        // path. The user is told, and the edit is left as it was.
        if (SHGetPathFromIDListW(chosen, path))
            SetDlgItemTextW(m_hWnd, button == 434 ? 338 : 341, path);
        else
            MessageBoxW(m_hWnd, LoadConsoleString(IDS_NO_FOLDER_PATH).c_str(),
                        LoadConsoleString(IDS_PRODUCT_NAME).c_str(), MB_OK | MB_ICONERROR);
        // Item lists belong to the caller and must go back to the shell's allocator. The root list
        // is freed after the dialog on both ways, chosen or cancelled.
        allocator->Free(chosen);
    }
    allocator->Free(root);
}

// --- Run-as account page ------------------------------------------------------------

CUpdateAccountPage::CUpdateAccountPage(CMutualPointHolder session)
    : CUpdatePage(std::move(session), IDD_UPDATE_ACCOUNT_PAGE) {}

CUpdateAccountPage::~CUpdateAccountPage() {
    // The page owns this string from LoadControls on. SysFreeString accepts null, so a page that
    // never loaded needs no test.
    SysFreeString(m_bstrStoredPassword);
}

bool CUpdateAccountPage::ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                                              LRESULT& result) {
    if (CUpdatePage::ProcessWindowMessage(hwnd, msg, wParam, lParam, result)) return true;
    if (msg == WM_INITDIALOG) {
        RegisterWithSession();
        m_bLoading = true;
        Check(522, true);
        Check(523, false);
        UpdateControls();
        m_bLoading = false;
        LoadControls();
        ClearPageMark();
        result = FALSE;
        return true;
    }
    if (msg != WM_COMMAND) return false;
    const UINT code = HIWORD(DWORD(wParam));
    const int id = LOWORD(DWORD(wParam));
    if (code == BN_CLICKED && (id == 522 || id == 523)) {
        if (!m_bLoading) SetModified(true);
        UpdateControls();
        return false;
    }
    if (code == BN_CLICKED && id == 526) {
        OnBrowseAccount();
        result = 0;
        return true;
    }
    // Either password field counts as an edit. The loading flag keeps out the notifications caused
    // by writing the placeholder into both.
    if (code == EN_CHANGE && (id == 430 || id == 431) && !m_bLoading) m_bPasswordEdited = true;
    return false;
}

void CUpdateAccountPage::LoadControls() {
    CWaitCursor wait;
    m_bLoading = true;
    try {
        platform::ComPtr<IUpdaterCfg> cfg = Updater();
        RunAsInfo info{};
        ThrowIfFailed(cfg->getRunAsInfo(&info));
        // Type 0 selects the system account, and any other value counts as a given account. Apply
        // writes back 0 or 1 from the same two buttons.
        Check(522, info.type == 0);
        Check(523, info.type != 0);
        const std::u16string domain(platform::BstrView(info.domain));
        const std::u16string login(platform::BstrView(info.login));
        // The account is shown in the form that SplitAccountName takes apart again, so the bare
        // login appears when there is no domain.
        SetDlgItemTextW(m_hWnd, 429, (domain.empty() ? login : domain + u"\\" + login).c_str());
        SetDlgItemTextW(m_hWnd, 430, kPasswordPlaceholder);
        SetDlgItemTextW(m_hWnd, 431, kPasswordPlaceholder);
        UpdateControls();
        // What the server handed out for the password is its sealed form: kept only
        // to be written back unchanged, never shown.
        SysFreeString(m_bstrStoredPassword);
        // The string changes owner here. The pointer in info is set to null so that FreeRunAsInfo,
        // which releases the rest, does not free the string the page now holds. The previous one
        // is freed just before, as a repeated load would otherwise lose it.
        m_bstrStoredPassword = info.password;
        info.password = nullptr;
        FreeRunAsInfo(info);
    } catch (const ComError& e) {
        ReportPageError(m_hWnd, e);
    }
    m_bPasswordEdited = false;
    m_bLoading = false;
}

void CUpdateAccountPage::UpdateControls() {
    const bool given = Checked(523);
    for (int id : {429, 526, 430, 431, 524, 525}) Enable(id, given);
}

// Shows the reason for refusing the page. A focus of 0 leaves the focus where it is, which Apply
// uses when the two passwords differ.
void CUpdateAccountPage::Refuse(int focus, UINT stringId) {
    ShowWarning(m_hWnd, LoadConsoleString(stringId), MB_OK);
    if (focus) SetFocus(GetDlgItem(m_hWnd, focus));
}

BOOL CUpdateAccountPage::Apply() {
    try {
        platform::ComPtr<IUpdaterCfg> cfg = Updater();
        const bool given = Checked(523);
        const std::u16string account = Text(429);
        if (given && account.empty()) {
            Refuse(429, IDS_EMPTY_ACCOUNT);
            return FALSE;
        }
        std::u16string domain, login;
        // The account text is split and written for the system account as well, so the name is
        // still there when the user switches back.
        SplitAccountName(account, &domain, &login);
        // The stored form is the starting value. It goes back unchanged unless the user edited a
        // password field and both fields agree.
        std::u16string password(platform::BstrView(m_bstrStoredPassword));
        if (m_bPasswordEdited) {
            std::u16string typed = Text(430), confirmed = Text(431);
            // If only one field was retyped, the other still holds the placeholder, so the two
            // normally differ and the page is refused. Both have to be entered again to change the
            // password.
            const bool same = typed == confirmed;
            if (!same && given) {
                std::fill(typed.begin(), typed.end(), u'\0');
                std::fill(confirmed.begin(), confirmed.end(), u'\0');
                Refuse(0, IDS_PASSWORDS_DIFFER);
                return FALSE;
            }
            // The system account needs no password; two that differ there keep the
            // stored one rather than wiping it.
            if (same) password = typed;
            std::fill(typed.begin(), typed.end(), u'\0');
            std::fill(confirmed.begin(), confirmed.end(), u'\0');
        }
        platform::Bstr bLogin(login), bDomain(domain), bPassword(password);
        std::fill(password.begin(), password.end(), u'\0');
        // The fields are filled in the order type, login, domain, password. The strings stay owned
        // by the Bstr variables, which outlive the call, so this info must not be passed to
        // FreeRunAsInfo.
        RunAsInfo info{given ? 1u : 0u, bLogin.get(), bDomain.get(), bPassword.get()};
        ThrowIfFailed(cfg->setRunAsInfo(info));
        return TRUE;
    } catch (const ComError& e) {
        // A value the section refused is not applied: the sheet stays open.
        ReportPageError(m_hWnd, e);
        return FALSE;
    }
}

// Lets the user pick an account in the system's object picker and puts its name into the account
// field. Nothing is written to the section; that is left to Apply. Any failed step is reported and
// leaves the field as it was.
void CUpdateAccountPage::OnBrowseAccount() {
    try {
        platform::ComPtr<IDsObjectPicker> picker;
        ThrowIfFailed(CoCreateInstance(CLSID_DsObjectPicker, nullptr, CLSCTX_INPROC_SERVER,
                                       IID_IDsObjectPicker, picker.put_void()));
        DSOP_SCOPE_INIT_INFO scope{};
        scope.cbSize = sizeof scope;
        scope.flType = 0x7F;
        scope.flScope = DSOP_SCOPE_FLAG_WANT_PROVIDER_WINNT;
        scope.FilterFlags.Uplevel.flBothModes = DSOP_FILTER_USERS;
        scope.FilterFlags.flDownlevel = DSOP_DOWNLEVEL_FILTER_USERS;
        DSOP_INIT_INFO init{};
        init.cbSize = sizeof init;
        init.cDsScopeInfos = 1;
        init.aDsScopeInfos = &scope;
        ThrowIfFailed(picker->Initialize(&init));
        platform::ComPtr<IDataObject> selection;
        ThrowIfFailed(picker->InvokeDialog(m_hWnd, selection.put()));
        // The picker gives no data object when the user cancels, which is no error.
        if (!selection) return;
        FORMATETC format{CLIPFORMAT(RegisterClipboardFormatW(CFSTR_DSOP_DS_SELECTION_LIST)),
                         nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
        STGMEDIUM medium{};
        ThrowIfFailed(selection->GetData(&format, &medium));
        // Errors found while the memory is locked are kept in hr and not thrown on the spot, so
        // the memory is unlocked and the medium released on each of these paths. Only then does
        // ThrowIfFailed run.
        HRESULT hr = S_OK;
        std::u16string account;
        if (auto* list = static_cast<DS_SELECTION_LIST*>(GlobalLock(medium.hGlobal))) {
            // The page needs exactly one account, so a list with none or several is an error.
            if (list->cItems != 1) {
                hr = E_UNEXPECTED;
            } else {
                const DS_SELECTION& item = list->aDsSelection[0];
                // The picker may leave out a field of the selection. A null pointer becomes an
                // empty string, on which AccountFromSelection goes on to its next source.
                auto text = [](LPWSTR s) { return s ? std::u16string(s) : std::u16string(); };
                account = AccountFromSelection(text(item.pwzUPN), text(item.pwzADsPath),
                                               text(item.pwzName));
            }
            GlobalUnlock(medium.hGlobal);
        } else {
            hr = E_POINTER;
        }
        ReleaseStgMedium(&medium);
        ThrowIfFailed(hr);
        SetDlgItemTextW(m_hWnd, 429, account.c_str());
    } catch (const ComError& e) {
        ReportPageError(m_hWnd, e);
    }
}

}  // namespace console::updates

// The anti-spam pages of antispampages.h.
#include "antispampages.h"

#include <string>

#include "console/consolenode.h"
#include "console/consoleres.h"
#include "console/errortext.h"
#include "console/serverpages.h"
#include "console/waitcursor.h"
#include "outsidecfg/asscannercfg.h"
#include "outsidecfg/scanmgrcfg.h"
#include "platform/oleauto.h"
#include "platform/text.h"
#include "platform/ui/controls.h"
#include "platform/ui/mmc.h"
#include "sections/asrulescfg.h"
#include "sections/spamcfg.h"

namespace console::antispam {

namespace {

// General page.
constexpr int IDC_AS_ENABLE = 317;

// Actions page: the action list and the mark button of each category, in category
// order, and the keep-a-copy box.
constexpr int kActionCombos[4] = {455, 456, 457, 458};
// The position in the array is the category, not the order of the ids: entry 1 of this array
// belongs to entry 1 of kActionCombos. Both must keep the same order and length.
constexpr int kMarkButtons[4] = {438, 434, 436, 437};
constexpr int IDC_AS_SAVE_COPY = 302;
constexpr char16_t kActionsHelpTopic[] = u"GuideZtr.chm::guide43.html";

// The action choices, in the order the lists offer them.
struct ActionChoice {
    ASActionTypeT action;
    UINT stringId;
};
// The order here is only the order of adding. Each list entry carries its action value as item
// data, so the choices can be reordered without changing what is stored.
constexpr ActionChoice kActionChoices[] = {
    {asatDelete, 40292}, {asatToJunk, 40294}, {asatReject, 40295}, {asatPass, 40293}};

// Advanced page.
constexpr int IDC_AS_ENGINES = 505;
constexpr int IDC_AS_CHECK_TIME = 229;
constexpr int IDC_AS_ADDRESS = 357;
constexpr int IDC_AS_PORT = 352;
constexpr int IDC_AS_RBL_LINK = 513;
constexpr char16_t kRblHelpTopic[] = u"GuideZtr.chm::guide100.html";
// The scanning client whose engine pool the SMTP filter sink uses.
constexpr char16_t kSmtpClient[] = u"ExchangeSmtpEvents";

// A WM_COMMAND carries the control id in the low word of wParam and the notification in the high
// word; both must match.
bool Clicked(UINT msg, WPARAM wParam, int id) {
    return msg == WM_COMMAND && LOWORD(DWORD(wParam)) == id && HIWORD(DWORD(wParam)) == BN_CLICKED;
}

// Both delivered: the message still reaches a mailbox, so a subject mark means
// something.
bool DeliversMessage(LONG action) {
    return action == asatPass || action == asatToJunk;
}

// Reads the field as unsigned. GetDlgItemInt gives 0 for an empty field, a text that is not a
// number or one too large, and ok is not passed on, so the caller sees 0 in those cases.
DWORD ItemNumber(HWND page, int id) {
    BOOL ok = FALSE;
    return DWORD(GetDlgItemInt(page, id, &ok, FALSE));
}

// The wide parameter takes a full DWORD without turning it negative.
void SetItemNumber(HWND page, int id, long long value) {
    SetDlgItemTextW(page, id, platform::DecimalText(value).c_str());
}

// The filling of a page's own controls marks nothing changed.
class Loading {
public:
    // Remembers the earlier value of the flag, so a Loading inside another one leaves the flag set
    // until the outer one ends. The destructor restores it on an exception as well.
    explicit Loading(bool& flag) : m_flag(flag), m_was(flag) { m_flag = true; }
    ~Loading() { m_flag = m_was; }
    Loading(const Loading&) = delete;
    Loading& operator=(const Loading&) = delete;

private:
    // A reference to the page's own flag, so the guard must not outlive the page.
    bool& m_flag;
    bool m_was;
};

}  // namespace

// --- General page ---------------------------------------------------------------------

CAsGeneralPage::CAsGeneralPage(CMutualPointHolder session)
    : CCataloguePage(std::move(session), IDD_AS_GENERAL_PAGE) {}

bool CAsGeneralPage::ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                                          LRESULT& result) {
    // The base class sees each message first, and what it handles does not reach the code below.
    // The return value says whether the message was handled; result is the answer to the window.
    if (CCataloguePage::ProcessWindowMessage(hwnd, msg, wParam, lParam, result)) return true;
    if (msg == WM_INITDIALOG) {
        RegisterWithSession();
        LoadControls(false);
        // FALSE tells the dialog manager not to set the focus itself.
        result = FALSE;
        return true;
    }
    if (Clicked(msg, wParam, IDC_AS_ENABLE)) {
        SetModified(true);
        result = 0;
        return true;
    }
    if (Clicked(msg, wParam, IDC_RESTORE_DEFAULTS)) {
        // Restoring defaults only refills the controls. The stored section changes when the page
        // is applied, so the page is marked as modified.
        LoadControls(true);
        SetModified(true);
        result = 0;
        return true;
    }
    return false;
}

// Ties m_bLoaded to the state of the box: while the box is disabled after a failed load, Apply
// writes nothing.
void CAsGeneralPage::EnableControls(bool enable) {
    EnableWindow(GetDlgItem(m_hWnd, IDC_AS_ENABLE), enable ? TRUE : FALSE);
    m_bLoaded = enable;
}

// Fills the box from the stored section or from the default one. A section that cannot be fetched
// leaves the box clear and disabled, and the error is reported on the page.
void CAsGeneralPage::LoadControls(bool defaults) {
    CWaitCursor wait;
    Loading loading(m_bLoading);
    try {
        platform::ComPtr<IASRulesCfg> rules =
            defaults ? MutualPoint()->GetDefaultSectionAs<IASRulesCfg>(IID_IASRulesCfg)
                     : MutualPoint()->GetSectionAs<IASRulesCfg>(IID_IASRulesCfg);
        // An unreadable switch shows as off; the defaults always mean filtering on.
        DWORD enabled = 0;
        rules->getEnabled(&enabled);
        if (defaults) enabled = 1;
        CheckDlgButton(m_hWnd, IDC_AS_ENABLE, enabled ? BST_CHECKED : BST_UNCHECKED);
        EnableControls(true);
    } catch (const ComError& e) {
        CheckDlgButton(m_hWnd, IDC_AS_ENABLE, BST_UNCHECKED);
        EnableControls(false);
        ReportPageError(m_hWnd, e);
    }
}

// Compares the box with the stored switch and, if they differ, queues the write for after the
// commit. The queued function holds its own reference to the section, so it stays valid once this
// call has returned. A failure in it is thrown to the code that runs it, not to the catch below.
BOOL CAsGeneralPage::Apply() {
    // TRUE, because a page that was never loaded has nothing to store and should not hold up the
    // sheet.
    if (!m_bLoaded) return TRUE;
    try {
        platform::ComPtr<IASRulesCfg> rules =
            MutualPoint()->GetSectionAs<IASRulesCfg>(IID_IASRulesCfg);
        DWORD old = 0;
        ThrowIfFailed(rules->getEnabled(&old));
        const DWORD wanted = IsDlgButtonChecked(m_hWnd, IDC_AS_ENABLE) == BST_CHECKED ? 1 : 0;
        // The stored value is brought down to 0 or 1 first, so a stored 2 with the box ticked
        // counts as unchanged.
        if ((old != 0 ? 1u : 0u) == wanted) return TRUE;
        // The switch changes the SMTP road at once: it waits until the sheet's other
        // settings are stored, so a pass that stops on another page leaves it as it was.
        MutualPoint()->AfterCommit([rules, wanted] { ThrowIfFailed(rules->setEnabled(wanted)); });
        return TRUE;
    } catch (const ComError& e) {
        ReportPageError(m_hWnd, e);
        return FALSE;
    }
}

// --- Actions page ---------------------------------------------------------------------

CAsActionsPage::CAsActionsPage(CMutualPointHolder session)
    : CCataloguePage(std::move(session), IDD_AS_ACTIONS_PAGE) {}

bool CAsActionsPage::ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                                          LRESULT& result) {
    if (CCataloguePage::ProcessWindowMessage(hwnd, msg, wParam, lParam, result)) return true;
    if (msg == WM_INITDIALOG) {
        RegisterWithSession();
        // The lists must be filled before LoadControls, which selects entries by searching their
        // item data.
        for (int combo : kActionCombos) FillActionCombo(combo);
        LoadControls(false);
        result = FALSE;
        return true;
    }
    if (msg != WM_COMMAND) return false;
    const int id = LOWORD(DWORD(wParam));
    const UINT code = HIWORD(DWORD(wParam));
    // Only a choice made by the user arrives here, since CB_SETCURSEL sends no CBN_SELCHANGE. That
    // is why LoadControls sets the mark buttons itself.
    if (code == CBN_SELCHANGE) {
        for (int i = 0; i < 4; ++i)
            if (id == kActionCombos[i]) EnableMarkButton(kMarkButtons[i], GetComboData(id));
        if (!m_bLoading) SetModified(true);
        result = 0;
        return true;
    }
    if (code != BN_CLICKED) return false;
    if (id == IDC_RESTORE_DEFAULTS) {
        LoadControls(true);
        SetModified(true);
        result = 0;
        return true;
    }
    for (int i = 0; i < 4; ++i)
        if (id == kMarkButtons[i]) {
            OnMark(i);
            result = 0;
            return true;
        }
    return false;
}

// Empties the list first, so filling it again adds no duplicates.
void CAsActionsPage::FillActionCombo(int comboId) {
    HWND combo = GetDlgItem(m_hWnd, comboId);
    SendMessageW(combo, CB_RESETCONTENT, 0, 0);
    for (const ActionChoice& choice : kActionChoices) {
        const std::u16string text = LoadConsoleString(choice.stringId);
        const LRESULT at =
            SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
        // The index comes from CB_ADDSTRING because a sorted list may place the text elsewhere
        // than at the end. A negative value means the text was not added.
        if (at >= 0) SendMessageW(combo, CB_SETITEMDATA, WPARAM(at), LPARAM(choice.action));
    }
}

// Selects the first entry whose item data equals the action. If there is none, found stays -1,
// which clears the selection, and GetComboData then returns -1.
void CAsActionsPage::SelectComboByData(int comboId, LONG data) {
    HWND combo = GetDlgItem(m_hWnd, comboId);
    const LRESULT count = SendMessageW(combo, CB_GETCOUNT, 0, 0);
    LRESULT found = -1;
    for (LRESULT i = 0; i < count && found < 0; ++i)
        if (LONG(SendMessageW(combo, CB_GETITEMDATA, WPARAM(i), 0)) == data) found = i;
    SendMessageW(combo, CB_SETCURSEL, WPARAM(found), 0);
}

LONG CAsActionsPage::GetComboData(int comboId) {
    HWND combo = GetDlgItem(m_hWnd, comboId);
    const LRESULT at = SendMessageW(combo, CB_GETCURSEL, 0, 0);
    // No entry is selected, so there is no item data to ask for.
    if (at < 0) return -1;
    return LONG(SendMessageW(combo, CB_GETITEMDATA, WPARAM(at), 0));
}

// The mark can be edited only for an action that delivers the message, the same test by which
// Apply decides whether to send the mark.
void CAsActionsPage::EnableMarkButton(int buttonId, LONG action) {
    EnableWindow(GetDlgItem(m_hWnd, buttonId), DeliversMessage(action) ? TRUE : FALSE);
}

void CAsActionsPage::OnMark(int category) {
    // Owned by the sheet, the window the person is working in.
    HWND owner = GetParent(m_hWnd);
    // Each category has a dialog object of its own that lives as long as the page. An accepted
    // edit stays there until Apply collects it with GetMark, and opening the dialog again shows
    // it.
    const INT_PTR answer = m_marks[std::size_t(category)].DoModal(owner ? owner : m_hWnd, [](HWND) {
        MMCPropertyHelp(const_cast<LPOLESTR>(kActionsHelpTopic));
    });
    if (answer == IDOK) SetModified(true);
}

// Loads the four categories in turn. m_bLoaded turns true only after the last one, so a failure
// halfway leaves some controls filled but keeps Apply from storing the mixture. With defaults, the
// remembered save flags are replaced by the default ones too, and those are what Apply then
// writes.
void CAsActionsPage::LoadControls(bool defaults) {
    CWaitCursor wait;
    Loading loading(m_bLoading);
    m_bLoaded = false;
    try {
        platform::ComPtr<IASRulesCfg> rules =
            defaults ? MutualPoint()->GetDefaultSectionAs<IASRulesCfg>(IID_IASRulesCfg)
                     : MutualPoint()->GetSectionAs<IASRulesCfg>(IID_IASRulesCfg);
        DWORD save = 0;
        for (int i = 0; i < 4; ++i) {
            ASActionT action{};
            ThrowIfFailed(rules->getAction(ASActionForT(i), &action));
            SelectComboByData(kActionCombos[i], action.asat);
            EnableMarkButton(kMarkButtons[i], action.asat);
            m_marks[std::size_t(i)].SetMark(action.asmrk);
            // The string that came with the action is this function's to free, and it may go only
            // after SetMark has made its copy.
            SysFreeString(action.asmrk.bsMarkString);
            // One box for all four: the last category's choice shows.
            save = action.dwSave;
            m_loadedSave[std::size_t(i)] = action.dwSave;
        }
        // Remembers what the box shows, so that Apply can tell whether the user changed it. With
        // flags 1, 0, 0, 1 the box is ticked. Left alone, it writes 1, 0, 0, 1 again; cleared, it
        // writes 0 for all four.
        m_shownSave = save ? 1 : 0;
        CheckDlgButton(m_hWnd, IDC_AS_SAVE_COPY, save ? BST_CHECKED : BST_UNCHECKED);
        m_bLoaded = true;
    } catch (const ComError& e) {
        m_bLoaded = false;
        ReportPageError(m_hWnd, e);
    }
}

// Writes the four categories one after the other and stops at the first one refused. The
// remembered flags are updated only when all of them went through.
BOOL CAsActionsPage::Apply() {
    if (!m_bLoaded) return TRUE;
    try {
        platform::ComPtr<IASRulesCfg> rules =
            MutualPoint()->GetSectionAs<IASRulesCfg>(IID_IASRulesCfg);
        const DWORD save = IsDlgButtonChecked(m_hWnd, IDC_AS_SAVE_COPY) == BST_CHECKED ? 1 : 0;
        std::array<DWORD, 4> written{};
        for (int i = 0; i < 4; ++i) {
            // Starts zeroed, so an action that delivers nothing goes out with an empty mark. A
            // mark filled in by GetMark borrows the dialog's string, so it is not freed here.
            ASActionT action{};
            // An untouched box keeps each category's own flag, so that storing an
            // unrelated change does not make four differing flags one.
            action.dwSave = save == m_shownSave ? m_loadedSave[std::size_t(i)] : save;
            written[std::size_t(i)] = action.dwSave;
            action.asat = ASActionTypeT(GetComboData(kActionCombos[i]));
            // Mail that is refused or deleted reaches no one: it carries no mark.
            if (DeliversMessage(action.asat)) m_marks[std::size_t(i)].GetMark(&action.asmrk);
            // A rule the section refused would leave the old one in force while the
            // sheet said it was stored.
            ThrowIfFailed(rules->setAction(ASActionForT(i), action));
        }
        // From here on the written flags count as the loaded ones, so a second Apply with the box
        // untouched repeats them.
        m_loadedSave = written;
        m_shownSave = save;
        return TRUE;
    } catch (const ComError& e) {
        ReportPageError(m_hWnd, e);
        return FALSE;
    }
}

// --- Advanced page --------------------------------------------------------------------

CAsAdvancedPage::CAsAdvancedPage(CMutualPointHolder session)
    : CCataloguePage(std::move(session), IDD_AS_ADVANCED_PAGE) {}

CAsAdvancedPage::~CAsAdvancedPage() {
    DeleteLinkFont();
}

// May be called again at any time, because the handle is cleared. The page uses it before making a
// new font, when the window is destroyed and in the destructor.
void CAsAdvancedPage::DeleteLinkFont() {
    if (m_hLinkFont) DeleteObject(m_hLinkFont);
    m_hLinkFont = nullptr;
}

bool CAsAdvancedPage::ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                                           LRESULT& result) {
    if (CCataloguePage::ProcessWindowMessage(hwnd, msg, wParam, lParam, result)) return true;
    switch (msg) {
        case WM_INITDIALOG: {
            RegisterWithSession();
            HWND link = GetDlgItem(m_hWnd, IDC_AS_RBL_LINK);
            LOGFONTW font{};
            // WM_GETFONT answers null when the control uses the system font. The default GUI font
            // is then the base for the underlined one.
            auto current = reinterpret_cast<HFONT>(SendMessageW(link, WM_GETFONT, 0, 0));
            if (!current || GetObjectW(current, sizeof font, &font) == 0)
                GetObjectW(GetStockObject(DEFAULT_GUI_FONT), sizeof font, &font);
            font.lfUnderline = 1;
            DeleteLinkFont();
            m_hLinkFont = CreateFontIndirectW(&font);
            if (m_hLinkFont) SendMessageW(link, WM_SETFONT, WPARAM(m_hLinkFont), TRUE);
            // A system cursor loaded this way is shared and must not be destroyed, so it has no
            // cleanup, unlike the font.
            m_hHand = LoadCursorW(nullptr, IDC_HAND);
            LoadControls(false);
            result = FALSE;
            return true;
        }
        case WM_DESTROY:
            DeleteLinkFont();
            // False lets the usual handling of WM_DESTROY go on after the font is gone.
            return false;
        case WM_CTLCOLORSTATIC:
            if (reinterpret_cast<HWND>(lParam) != GetDlgItem(m_hWnd, IDC_AS_RBL_LINK)) return false;
            // The default handling comes first because it sets the colours of the device context
            // and returns the background brush. Setting the blue before it would have no effect.
            result = DefWindowProcW(hwnd, msg, wParam, lParam);
            SetTextColor(reinterpret_cast<HDC>(wParam), RGB(0, 0, 255));
            return true;
        case WM_SETCURSOR:
            // wParam is the window under the cursor. For other controls, or without a hand cursor,
            // the normal cursor handling applies.
            if (reinterpret_cast<HWND>(wParam) != GetDlgItem(m_hWnd, IDC_AS_RBL_LINK) || !m_hHand)
                return false;
            SetCursor(m_hHand);
            // TRUE stops further processing, which would otherwise put the arrow back.
            result = TRUE;
            return true;
        case WM_COMMAND:
            // The notification code is not looked at, so any command from the link opens the help
            // topic.
            if (LOWORD(DWORD(wParam)) == IDC_AS_RBL_LINK) {
                // A help that cannot be shown is the console's error report.
                ThrowIfFailed(MMCPropertyHelp(const_cast<LPOLESTR>(kRblHelpTopic)));
                result = 0;
                return true;
            }
            if (Clicked(msg, wParam, IDC_RESTORE_DEFAULTS)) {
                LoadControls(true);
                SetModified(true);
                result = 0;
                return true;
            }
            return false;
        default:
            return false;
    }
}

// Reads from two sections, the scanner's and the network one, both stored or both default. A
// failed read leaves m_bLoaded false, so fields filled before it are not written back by Apply.
void CAsAdvancedPage::LoadControls(bool defaults) {
    CWaitCursor wait;
    Loading loading(m_bLoading);
    m_bLoaded = false;
    try {
        CPSMutualPoint* session = MutualPoint();
        platform::ComPtr<IASScannerCfg> scanner =
            defaults ? session->GetDefaultSectionAs<IASScannerCfg>(IID_IASScannerCfg)
                     : session->GetSectionAs<IASScannerCfg>(IID_IASScannerCfg);
        platform::ComPtr<ISpamNetCfg> net =
            defaults ? session->GetDefaultSectionAs<ISpamNetCfg>(IID_ISpamNetCfg)
                     : session->GetSectionAs<ISpamNetCfg>(IID_ISpamNetCfg);
        DWORD engines = 0;
        ThrowIfFailed(scanner->getEngineNumber(&engines));
        SetItemNumber(m_hWnd, IDC_AS_ENGINES, LONG(engines));
        DWORD checkMs = 0;
        ThrowIfFailed(scanner->getScanTimeout(&checkMs));
        // Stored in milliseconds, shown in whole seconds: 30000 shows as 30, and 2500 as 2, since
        // the division drops the rest.
        SetItemNumber(m_hWnd, IDC_AS_CHECK_TIME, checkMs / 1000);
        BSTR address = nullptr;
        ThrowIfFailed(net->getASIP(&address));
        SetDlgItemTextW(m_hWnd, IDC_AS_ADDRESS, address ? address : u"");
        // The control has its own copy of the text by now, so the string can be freed.
        SysFreeString(address);
        DWORD port = 0;
        ThrowIfFailed(net->getASPort(&port));
        SetItemNumber(m_hWnd, IDC_AS_PORT, port);
        m_bLoaded = true;
    } catch (const ComError& e) {
        m_bLoaded = false;
        ReportPageError(m_hWnd, e);
    }
}

// Writes the engine count to two sections, then the check time, then the port. The first failure
// ends the pass and is reported; writes made before it are not taken back here.
BOOL CAsAdvancedPage::Apply() {
    if (!m_bLoaded) return TRUE;
    try {
        CPSMutualPoint* session = MutualPoint();
        platform::ComPtr<IASScannerCfg> scanner =
            session->GetSectionAs<IASScannerCfg>(IID_IASScannerCfg);
        platform::ComPtr<ISpamNetCfg> net = session->GetSectionAs<ISpamNetCfg>(IID_ISpamNetCfg);
        platform::ComPtr<IScanMgrCfg> scanMgr = session->GetSectionAs<IScanMgrCfg>(IID_IScanMgrCfg);

        // The engine copies of the anti-spam scanner and of the SMTP client's pool
        // agree: the pool is what the scanner manager starts.
        const DWORD engines = ItemNumber(m_hWnd, IDC_AS_ENGINES);
        ThrowIfFailed(scanner->setEngineNumber(engines));
        DWORD count = 0;
        ClientEngineT* pools = nullptr;
        ThrowIfFailed(scanMgr->getClientEngines(&count, &pools));
        // The result is kept and thrown only after FreeClientEngines, so the array is released
        // when the write fails too.
        HRESULT written = S_OK;
        if (pools) {
            for (DWORD i = 0; i < count; ++i)
                if (pools[i].Name && platform::BstrView(pools[i].Name) == kSmtpClient)
                    pools[i].InProcCount = engines;
            // The whole list goes back, with the other clients' entries as they were read. An
            // empty list is not written.
            if (count) written = scanMgr->setClientEngines(count, pools);
        }
        FreeClientEngines(pools, count);
        ThrowIfFailed(written);

        // Back from seconds to milliseconds: 30 is stored as 30000.
        ThrowIfFailed(scanner->setScanTimeout(ItemNumber(m_hWnd, IDC_AS_CHECK_TIME) * 1000));

        // The port is the one link between the SMTP side and the anti-spam service, so
        // both pairs take it. The addresses are not the page's to change: its address
        // field is never shown, and writing it over the SMTP side's address would
        // move that side wherever the anti-spam service's address pointed.
        const DWORD port = ItemNumber(m_hWnd, IDC_AS_PORT);
        ThrowIfFailed(net->setASPort(port));
        ThrowIfFailed(net->setTvg4ePort(port));
        return TRUE;
    } catch (const ComError& e) {
        ReportPageError(m_hWnd, e);
        return FALSE;
    }
}

// --- Makers ---------------------------------------------------------------------------

std::unique_ptr<CSettingsPage> MakeGeneralPage(CMutualPointHolder session) {
    // The caller becomes the owner of the page and sees it only as a CSettingsPage. The page takes
    // over the session holder, which is moved and not copied.
    return std::make_unique<CAsGeneralPage>(std::move(session));
}
std::unique_ptr<CSettingsPage> MakeActionsPage(CMutualPointHolder session) {
    return std::make_unique<CAsActionsPage>(std::move(session));
}
std::unique_ptr<CSettingsPage> MakeAdvancedPage(CMutualPointHolder session) {
    return std::make_unique<CAsAdvancedPage>(std::move(session));
}

}  // namespace console::antispam

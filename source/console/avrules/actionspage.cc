// The anti-virus "Действия" page of avrules.h.
#include "avrules.h"
#include "config/cfgmgr.h"
#include "console/errortext.h"
#include "console/serverconn.h"
#include "console/serverpages.h"
#include "console/waitcursor.h"
#include "outsidecfg/scanmgrcfg.h"
#include "outsidecfg/versioninfocfg.h"
#include "platform/oleauto.h"
#include "platform/text.h"
#include "platform/ui/controls.h"

namespace console::avrules {

namespace {

constexpr int IDC_BACKUP_BEFORE_ACTION = 302;
// The position in these arrays is the rule's index: kViewPlaces[i], kChangeButtons[i], m_views[i]
// and RuleKind(i) belong together, so their order must follow RuleKind. Button 435 stands at index
// 1 and therefore opens the wizard for RuleKind(1).
constexpr int kViewPlaces[] = {477, 478, 479};
constexpr int kChangeButtons[] = {434, 435, 436};

// Takes ownership of a string handed out by a getter: copies it by its stored length, so embedded
// nulls survive, then frees it. A null BSTR counts as an empty string.
std::u16string TakeText(BSTR text) {
    std::u16string out = text ? std::u16string(text, SysStringLen(text)) : u"";
    SysFreeString(text);
    return out;
}

}  // namespace

// Reads the interceptor version from the server's configuration. Each failed step throws ComError,
// so false means that a version other than 2 was really read. Callers need a handler, as
// RunRuleWizard has.
bool IsExchange2003(CServerConnection* connection) {
    platform::ComPtr<ICfgMgr> cfg = connection->GetCfgMgr();
    if (!cfg) throw ComError(E_UNEXPECTED);
    platform::Bstr ns(u"local");
    platform::ComPtr<IUnknown> section;
    ThrowIfFailed(cfg->RequestObject(ns.get(), IID_IVersionInfoCfg, FALSE, section.put(), nullptr));
    if (!section) throw ComError(E_UNEXPECTED);
    platform::ComPtr<IVersionInfoCfg> info =
        SectionAs<IVersionInfoCfg>(section, IID_IVersionInfoCfg);
    DWORD version = 0;
    ThrowIfFailed(info->getInterceptorVersion(&version));
    return version == 2;
}

std::unique_ptr<CSettingsPage> MakeAvActionsPage(CMutualPointHolder session) {
    return std::make_unique<CAvActionsPage>(std::move(session));
}

CAvActionsPage::CAvActionsPage(CMutualPointHolder session)
    : CCataloguePage(std::move(session), IDD_AV_ACTIONS_PAGE) {}

// The base page sees each message first, and one it claims goes no further. On WM_INITDIALOG the
// views are created before LoadRules, because loading ends in RefreshDescriptions, which puts HTML
// into them.
bool CAvActionsPage::ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                                          LRESULT& result) {
    if (CCataloguePage::ProcessWindowMessage(hwnd, msg, wParam, lParam, result)) return true;
    if (msg == WM_INITDIALOG) {
        RegisterWithSession();
        for (int i = 0; i < 3; ++i) {
            HWND place = GetDlgItem(m_hWnd, kViewPlaces[i]);
            RECT r{};
            GetWindowRect(place, &r);
            m_views[std::size_t(i)].Create(m_hWnd, this, r);
            // Drawn where its placeholder stands, inside the rule's frame.
            if (HWND host = m_views[std::size_t(i)].HostWindow())
                SetWindowPos(host, place, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
        }
        LoadRules(false);
        result = FALSE;
        return true;
    }
    if (msg != WM_COMMAND || HIWORD(DWORD(wParam)) != BN_CLICKED) return false;
    const int id = LOWORD(DWORD(wParam));
    for (int i = 0; i < 3; ++i)
        if (id == kChangeButtons[i]) {
            RunRuleWizard(RuleKind(i), 1);
            result = 0;
            return true;
        }
    if (id == IDC_RESTORE_DEFAULTS) {
        // This only refills the page's controls and members; the setters are called in Apply.
        LoadRules(true);
        SetModified(true);
        result = 0;
        return true;
    }
    return false;
}

// Fills the page from the session's current section or from the default one. Success ends in
// EnableControls(true) and a ComError in EnableControls(false), which also sets m_bLoaded; after a
// failure Apply writes nothing and calls from the views are ignored.
void CAvActionsPage::LoadRules(bool defaults) {
    CWaitCursor wait;
    m_bLoading = true;
    try {
        CPSMutualPoint* session = MutualPoint();
        platform::ComPtr<IBr4vsapiCfg> rules =
            defaults ? session->GetDefaultSectionAs<IBr4vsapiCfg>(IID_IBr4vsapiCfg)
                     : session->GetSectionAs<IBr4vsapiCfg>(IID_IBr4vsapiCfg);
        // The scanner section goes into the session with the rules, so that one commit
        // stores and reloads both.
        if (defaults)
            session->GetDefaultSectionAs<IScanMgrCfg>(IID_IScanMgrCfg);
        else
            session->GetSectionAs<IScanMgrCfg>(IID_IScanMgrCfg);
        DWORD backup = 0;
        ThrowIfFailed(rules->getBackupBeforeAction(&backup));
        // Only the value 1 ticks the box; any other number shows it clear.
        CheckDlgButton(m_hWnd, IDC_BACKUP_BEFORE_ACTION, backup == 1 ? BST_CHECKED : BST_UNCHECKED);
        m_rules.clear();
        DWORD count = 0;
        ActionMatrixItem* items = nullptr;
        ThrowIfFailed(rules->getActionMatrix(&count, &items));
        // The getter allocates the array, so it is copied and then released here. As m_rules was
        // cleared beforehand, a null array leaves no rules from an earlier load.
        if (items) {
            m_rules.assign(items, items + count);
            CoTaskMemFree(items);
        }
        // Read through a local, so that m_dwTryToCure keeps its old value if the getter fails.
        DWORD cure = 0;
        ThrowIfFailed(rules->getTryToCure(&cure));
        m_dwTryToCure = cure;
        BSTR text = nullptr;
        ThrowIfFailed(rules->getActionOnInfectedText(&text));
        m_texts[kInfectedRule] = TakeText(text);
        // TakeText has just freed the string this pointer held. Without the reset, a getter that
        // succeeded without setting it would lead to a second free.
        text = nullptr;
        ThrowIfFailed(rules->getActionOnSuspiciosText(&text));
        m_texts[kSuspiciousRule] = TakeText(text);
        text = nullptr;
        ThrowIfFailed(rules->getActionOnDamagedText(&text));
        m_texts[kDamagedRule] = TakeText(text);
        RefreshDescriptions();
        EnableControls(true);
    } catch (const ComError& e) {
        m_bLoading = false;
        EnableControls(false);
        ReportPageError(m_hWnd, e);
    }
    m_bLoading = false;
}

// Rebuilds all three descriptions from m_rules and m_dwTryToCure, so both must be up to date
// before the call. The HTML is kept in m_descriptions, which keeps the pointer given to LoadHtml
// valid until the next refresh.
void CAvActionsPage::RefreshDescriptions() {
    for (int i = 0; i < 3; ++i) {
        const auto kind = RuleKind(i);
        m_descriptions[std::size_t(i)] =
            BuildRuleHtml(DescribeRule(m_rules, m_dwTryToCure, ObjectTypeOf(kind)));
        m_views[std::size_t(i)].LoadHtml(m_descriptions[std::size_t(i)].c_str());
    }
}

// Also sets m_bLoaded, the flag that Apply and OnExternalCall test. The literal ids repeat
// kChangeButtons and kViewPlaces and have to change together with them.
void CAvActionsPage::EnableControls(bool enable) {
    const BOOL on = enable ? TRUE : FALSE;
    for (CHtmlView& view : m_views)
        if (view.HostWindow()) EnableWindow(view.HostWindow(), on);
    for (int id : {434, 435, 436, IDC_RESTORE_DEFAULTS, IDC_BACKUP_BEFORE_ACTION, 477, 478, 479})
        EnableWindow(GetDlgItem(m_hWnd, id), on);
    m_bLoaded = enable;
}

void CAvActionsPage::RunRuleWizard(RuleKind kind, int startStep) {
    try {
        // The wizard gets its own copy of the text, so a cancelled run leaves m_texts as it was.
        std::u16string text = m_texts[kind];
        const bool exchange2003 = IsExchange2003(MutualPoint()->GetConnection());
        CRuleWizardDlg wizard(kind, startStep, m_rules, m_dwTryToCure, std::move(text),
                              exchange2003);
        const INT_PTR answer = wizard.DoModal(GetParent(m_hWnd));
        // -1 means the dialog failed to run; it is reported as an error instead of passing for a
        // cancel.
        if (answer == -1) throw ComError(E_FAIL);
        if (answer != IDOK) return;
        // The descriptions depend on the rules and the cure flag, not on m_texts, so they can be
        // redrawn before the new text is stored.
        RefreshDescriptions();
        m_texts[kind] = wizard.Text();
        SetModified(true);
    } catch (const ComError& e) {
        ReportPageError(m_hWnd, e);
    }
}

// Called with the view that raised the call; its position in m_views gives the rule. The method
// name selects the wizard step: 1 or 2 for an action, 3 for the text. An unknown view or name is
// ignored.
void CAvActionsPage::OnExternalCall(CHtmlView* view, LPCWSTR method) {
    if (!m_bLoaded || !method) return;
    int kind = -1;
    for (int i = 0; i < 3; ++i)
        if (view == &m_views[std::size_t(i)]) kind = i;
    if (kind < 0) return;
    const std::u16string name = platform::AsciiLower(method);
    // Names are compared in lower case, so the HTML may spell them in any case. The second action
    // exists for the infected rule alone; for the other two rules that name matches no branch.
    if (name == u"changeaction")
        RunRuleWizard(RuleKind(kind), 1);
    else if (name == u"changeaction2nd" && kind == kInfectedRule)
        RunRuleWizard(RuleKind(kind), 2);
    else if (name == u"changetext")
        RunRuleWizard(RuleKind(kind), 3);
}

BOOL CAvActionsPage::Apply() {
    // If loading failed, the members may be empty or half filled, so nothing is written and the
    // page does not hold up the others.
    if (!m_bLoaded) return TRUE;
    try {
        CPSMutualPoint* session = MutualPoint();
        platform::ComPtr<IBr4vsapiCfg> rules =
            session->GetSectionAs<IBr4vsapiCfg>(IID_IBr4vsapiCfg);
        session->GetSectionAs<IScanMgrCfg>(IID_IScanMgrCfg);
        // The backup flag lives only in its check box and is read from there; the matrix, cure
        // flag and texts come from the members the wizard run updates.
        const bool backup = IsDlgButtonChecked(m_hWnd, IDC_BACKUP_BEFORE_ACTION) == BST_CHECKED;
        ThrowIfFailed(rules->setBackupBeforeAction(backup ? 1 : 0));
        ThrowIfFailed(rules->setActionMatrix(DWORD(m_rules.size()), m_rules.data()));
        ThrowIfFailed(rules->setTryToCure(m_dwTryToCure));
        platform::Bstr infected(m_texts[kInfectedRule]);
        platform::Bstr suspicious(m_texts[kSuspiciousRule]);
        platform::Bstr damaged(m_texts[kDamagedRule]);
        ThrowIfFailed(rules->setActionOnInfectedText(infected.get()));
        ThrowIfFailed(rules->setActionOnSuspiciosText(suspicious.get()));
        ThrowIfFailed(rules->setActionOnDamagedText(damaged.get()));
        return TRUE;
    } catch (const ComError& e) {
        ReportPageError(m_hWnd, e);
        return FALSE;
    }
}

}  // namespace console::avrules

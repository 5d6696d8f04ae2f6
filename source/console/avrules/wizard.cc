// The processing-rule wizard of avrules.h: up to three steps over one rule, the page's
// copy changed only when Finish is accepted.
#include <cwctype>

#include "avrules.h"
#include "console/consolenode.h"
#include "console/errortext.h"
#include "console/macrolists.h"
#include "platform/format.h"
#include "platform/ui/controls.h"
#include "platform/ui/mmc.h"

namespace console::avrules {

namespace {

constexpr int IDC_STEP_PLACE = 481;
constexpr int IDC_DESCRIPTION_FRAME = 485;
constexpr int IDC_DESCRIPTION = 484;
constexpr int IDC_BACK = 434;
constexpr int IDC_NEXT = 435;
constexpr int IDC_STEP_PROMPT = 483;
constexpr int IDC_STEP_LIST = 482;
constexpr int IDC_MACROS = 321;

constexpr UINT IDS_PROMPT_INFECTED = 40237;
constexpr UINT IDS_PROMPT_SUSPICIOUS = 40259;
constexpr UINT IDS_PROMPT_DAMAGED = 40260;
constexpr UINT IDS_PROMPT_UNCURABLE = 40238;
constexpr UINT IDS_CURE_NEXT = 40239;
constexpr UINT IDS_TEMPLATE_NEXT = 40240;
constexpr UINT IDS_CURE_FIRST = 40241;
constexpr UINT IDS_NO_RULE = 40255;
// Caption of the first rule kind. Update adds the kind's number to it, so 40256, 40257 and 40258
// must stay the captions of kinds 0, 1 and 2, in that order; a further kind would land on 40259,
// which is already a prompt.
constexpr UINT IDS_CAPTION_INFECTED = 40256;
constexpr UINT IDS_ONLY_EXCHANGE_2003 = 40261;
constexpr UINT IDS_DESCRIPTION_FRAME = 40270;

constexpr char16_t kWizardHelpTopic[] = u"GuideZtr.chm::guide39.html";

// The two actions that lead to the text step. OnNext, Update and OnFinish all ask here, so that
// the route, the buttons and the final check agree; a new action with a text belongs in this test.
bool NeedsText(DWORD action) {
    return action == atRenameAndSkip || action == atReplaceWithText;
}

void ShowError(HWND owner, UINT stringId) {
    MessageBoxW(owner, LoadConsoleString(stringId).c_str(), MessageCaption(), MB_OK | MB_ICONERROR);
}

std::u16string Formatted(UINT stringId, int step, int count) {
    // wsprintfW is given no buffer size and relies on the caller to leave room for its longest
    // output. The string may use at most two integer arguments: the step first, then the count.
    WCHAR text[kWsprintfLimit] = {};
    wsprintfW(text, LoadConsoleString(stringId).c_str(), step, count);
    return text;
}

HWND PlaceStep(HWND wizard, HWND step) {
    if (!step) return nullptr;
    HWND place = GetDlgItem(wizard, IDC_STEP_PLACE);
    RECT r{};
    GetWindowRect(place, &r);
    // Right behind the placeholder: the step is drawn where the placeholder stands.
    SetWindowPos(step, place, r.left, r.top, r.right - r.left, r.bottom - r.top, SWP_NOACTIVATE);
    ShowWindow(step, SW_HIDE);
    return step;
}

}  // namespace

// --- List step ------------------------------------------------------------------------

HWND CRuleActionStep::Create(HWND wizard, IRuleStepSink* sink) {
    // The sink is set before the dialog is created, so it is in place for whatever notification
    // arrives first. The wizard passes itself.
    m_pSink = sink;
    m_hWnd = CreateDialogParamW(ResourceModule(), MAKEINTRESOURCEW(IDD_RULE_LIST_STEP), wizard,
                                &DialogProc, reinterpret_cast<LPARAM>(this));
    return PlaceStep(wizard, m_hWnd);
}

INT_PTR CRuleActionStep::DialogProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_INITDIALOG) {
        // Ties the window to its object. Messages sent before WM_INITDIALOG find no pointer here,
        // which is why the code below tests self before using it.
        SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
        return TRUE;
    }
    auto* self = reinterpret_cast<CRuleActionStep*>(GetWindowLongPtrW(hwnd, DWLP_USER));
    if (!self || msg != WM_COMMAND) return FALSE;
    if (LOWORD(DWORD(wParam)) == IDC_STEP_LIST && HIWORD(DWORD(wParam)) == LBN_SELCHANGE) {
        if (self->m_pSink) self->m_pSink->OnStepSelChanged();
        return TRUE;
    }
    return FALSE;
}

void CRuleActionStep::SetPrompt(UINT stringId) {
    SetDlgItemTextW(m_hWnd, IDC_STEP_PROMPT, LoadConsoleString(stringId).c_str());
}

// Rebuilds the list from a table of choices and selects the row whose action equals the
// preselected one. When no row matches, nothing is selected and SelectedAction returns 0.
void CRuleActionStep::Fill(std::span<const ActionChoice> table, DWORD preselected) {
    HWND list = List();
    SendMessageW(list, LB_RESETCONTENT, 0, 0);
    for (const ActionChoice& row : table) {
        const std::u16string text = StripHtmlTags(LoadConsoleString(row.stringId));
        const LRESULT at =
            SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
        // LB_ERR and LB_ERRSPACE are negative. A row that could not be added is left out, since
        // there is no index to attach its action to.
        if (at < 0) continue;
        // The action travels with the row as item data, at the index the list box returned.
        // SelectedAction therefore works whatever order the rows end up in, even if the list sorts
        // them.
        SendMessageW(list, LB_SETITEMDATA, WPARAM(at), LPARAM(row.action));
        // LB_SETCURSEL sends no LBN_SELCHANGE, so the sink is not told of the preselection.
        // OnInitDialog reads the selection itself after each Fill.
        if (row.action == preselected) SendMessageW(list, LB_SETCURSEL, WPARAM(at), 0);
    }
}

HWND CRuleActionStep::List() const {
    return GetDlgItem(m_hWnd, IDC_STEP_LIST);
}

DWORD CRuleActionStep::SelectedAction() const {
    const LRESULT at = SendMessageW(List(), LB_GETCURSEL, 0, 0);
    // LB_GETCURSEL gives a negative value when no row is selected; 0 passes that on to the wizard
    // as "no action".
    if (at < 0) return 0;
    return DWORD(SendMessageW(List(), LB_GETITEMDATA, WPARAM(at), 0));
}

std::u16string CRuleActionStep::GetSelectedText() const {
    const LRESULT at = SendMessageW(List(), LB_GETCURSEL, 0, 0);
    if (at < 0) return {};
    const LRESULT length = SendMessageW(List(), LB_GETTEXTLEN, WPARAM(at), 0);
    if (length <= 0) return {};
    // One character more than the reported length, for the terminator that LB_GETTEXT writes. The
    // resize below drops it again and also corrects the length, because LB_GETTEXTLEN may report
    // more than the real text.
    std::u16string text(std::size_t(length) + 1, u'\0');
    const LRESULT got =
        SendMessageW(List(), LB_GETTEXT, WPARAM(at), reinterpret_cast<LPARAM>(text.data()));
    text.resize(got > 0 ? std::size_t(got) : 0);
    return text;
}

// --- Text step ------------------------------------------------------------------------

HWND CRuleTextStep::Create(HWND wizard) {
    m_hWnd = CreateDialogParamW(ResourceModule(), MAKEINTRESOURCEW(IDD_RULE_TEXT_STEP), wizard,
                                &DialogProc, reinterpret_cast<LPARAM>(this));
    return PlaceStep(wizard, m_hWnd);
}

// Unlike the list step, this procedure keeps no object pointer: the macro menu needs only the
// window, and the wizard reads the text through GetText when it finishes.
INT_PTR CRuleTextStep::DialogProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM) {
    if (msg == WM_INITDIALOG) return TRUE;
    if (msg == WM_COMMAND && LOWORD(DWORD(wParam)) == IDC_MACROS &&
        HIWORD(DWORD(wParam)) == BN_CLICKED) {
        ShowMacroMenu(hwnd, IDC_MACROS, MacroEditor::ReplacementTemplate);
        return TRUE;
    }
    return FALSE;
}

std::u16string CRuleTextStep::GetText() const {
    HWND edit = GetDlgItem(m_hWnd, IDC_REPLACEMENT_TEXT);
    const int length = GetWindowTextLengthW(edit);
    // Room for the text and its terminator. An empty edit still gets a buffer of one character, so
    // GetWindowTextW has a valid place to write, and the result is then cut to 0.
    std::u16string text(std::size_t(length > 0 ? length : 0) + 1, u'\0');
    const int got = GetWindowTextW(edit, text.data(), int(text.size()));
    text.resize(got > 0 ? std::size_t(got) : 0);
    return text;
}

void CRuleTextStep::SetText(const std::u16string& text) {
    SetDlgItemTextW(m_hWnd, IDC_REPLACEMENT_TEXT, text.c_str());
}

// --- Wizard ---------------------------------------------------------------------------

CRuleWizardDlg::CRuleWizardDlg(RuleKind kind, int startStep, RuleArray& rules, DWORD& tryToCure,
                               std::u16string text, bool exchange2003)
    : m_kind(kind),
      m_nStep(startStep >= 1 && startStep <= 3 ? startStep : 1),
      m_rules(rules),
      m_tryToCure(tryToCure),
      m_strText(std::move(text)),
      m_bExchange2003(exchange2003) {}

CRuleWizardDlg::~CRuleWizardDlg() {
    // The description control does not own a font set with WM_SETFONT, so the wizard frees it.
    // This happens after the modal dialog is gone, when no control draws with it any more.
    if (m_hBold) DeleteObject(m_hBold);
}

INT_PTR CRuleWizardDlg::DoModal(HWND owner) {
    // Returns IDOK only after OnFinish has stored the rule, IDCANCEL on Cancel or when the rule is
    // not found. The object must outlive the call, as the dialog works on it through the pointer
    // passed here.
    return DialogBoxParamW(ResourceModule(), MAKEINTRESOURCEW(IDD_RULE_WIZARD), owner, &DialogProc,
                           reinterpret_cast<LPARAM>(this));
}

INT_PTR CRuleWizardDlg::DialogProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_INITDIALOG) {
        SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
        auto* self = reinterpret_cast<CRuleWizardDlg*>(lParam);
        if (!self) return FALSE;
        // Set before OnInitDialog, which uses it as the parent of the steps and as the owner of
        // its error message.
        self->m_hWnd = hwnd;
        return self->OnInitDialog() ? TRUE : FALSE;
    }
    auto* self = reinterpret_cast<CRuleWizardDlg*>(GetWindowLongPtrW(hwnd, DWLP_USER));
    if (!self) return FALSE;
    switch (msg) {
        case WM_HELP:
            // MMCPropertyHelp takes a pointer to non-const text, hence the cast.
            MMCPropertyHelp(const_cast<LPOLESTR>(kWizardHelpTopic));
            return TRUE;
        case WM_DESTROY:
            self->OnDestroy();
            return FALSE;
        case WM_COMMAND:
            // BN_CLICKED is 0, which is also the high word of the IDOK and IDCANCEL commands that
            // the dialog manager makes from Enter and Esc, so the keys pass this test as the
            // buttons do.
            if (HIWORD(DWORD(wParam)) != BN_CLICKED) return FALSE;
            switch (LOWORD(DWORD(wParam))) {
                case IDOK:
                    self->OnFinish();
                    return TRUE;
                case IDCANCEL:
                    EndDialog(hwnd, IDCANCEL);
                    return TRUE;
                case IDC_NEXT:
                    self->OnNext();
                    return TRUE;
                case IDC_BACK:
                    self->OnBack();
                    return TRUE;
                default:
                    return FALSE;
            }
        default:
            return FALSE;
    }
}

// Finds the rule, creates all three steps hidden, fills them and shows the starting one. The steps
// exist for the whole life of the wizard, so a choice or text survives going back and forth. It
// returns false on both paths, which tells the dialog manager to leave the focus alone: ShowStep
// has already set it.
bool CRuleWizardDlg::OnInitDialog() {
    m_nItem = FindRule(m_rules, ObjectTypeOf(m_kind));
    if (m_nItem < 0) {
        ShowError(m_hWnd, IDS_NO_RULE);
        EndDialog(m_hWnd, IDCANCEL);
        return false;
    }
    const DWORD action = m_rules[std::size_t(m_nItem)].Do;
    m_step1.Create(m_hWnd, this);
    m_step2.Create(m_hWnd, this);
    m_step3.Create(m_hWnd);

    // Indexed by the rule kind, so the order must follow the values of RuleKind, and a new kind
    // needs an entry here.
    static constexpr UINT kPrompts[] = {IDS_PROMPT_INFECTED, IDS_PROMPT_SUSPICIOUS,
                                        IDS_PROMPT_DAMAGED};
    m_step1.SetPrompt(kPrompts[m_kind]);
    // For infected objects, curing is not in the rule's Do but in the separate flag, and Do is
    // then the action for what could not be cured. With the flag at 1 and Do at atRenameAndSkip,
    // the first list selects the cure row and the second the rename row; with the flag at 0, both
    // look for Do.
    m_step1.Fill(KindChoices(m_kind),
                 m_kind == kInfectedRule && m_tryToCure ? DWORD(atCurred) : action);
    m_dwSel1 = m_step1.SelectedAction();
    m_step2.SetPrompt(IDS_PROMPT_UNCURABLE);
    m_step2.Fill(UncurableChoices(), action);
    m_dwSel2 = m_step2.SelectedAction();
    m_step3.SetText(m_strText);

    HWND description = GetDlgItem(m_hWnd, IDC_DESCRIPTION);
    LOGFONTW font{};
    // WM_GETFONT returns null when the control uses the system font. The structure then stays
    // zeroed, and CreateFontIndirectW picks a default face and size in bold.
    if (auto current = reinterpret_cast<HFONT>(SendMessageW(description, WM_GETFONT, 0, 0)))
        GetObjectW(current, sizeof font, &font);
    font.lfWeight = FW_BOLD;
    m_hBold = CreateFontIndirectW(&font);
    if (m_hBold) SendMessageW(description, WM_SETFONT, reinterpret_cast<WPARAM>(m_hBold), TRUE);
    ShowStep();
    Update();
    return false;
}

void CRuleWizardDlg::OnDestroy() {
    // Runs from WM_DESTROY. The handles are cleared afterwards so that nothing uses a destroyed
    // step; whatever is needed from the steps has to be read before this, as OnFinish does with
    // the text.
    for (HWND step : {m_step1.m_hWnd, m_step2.m_hWnd, m_step3.m_hWnd})
        if (step && IsWindow(step)) DestroyWindow(step);
    m_step1.m_hWnd = m_step2.m_hWnd = m_step3.m_hWnd = nullptr;
}

DWORD CRuleWizardDlg::CurrentSelection() const {
    if (m_nStep == 1) return m_step1.SelectedAction();
    if (m_nStep == 2) return m_step2.SelectedAction();
    return 0;
}

void CRuleWizardDlg::OnStepSelChanged() {
    // The choice is remembered per step, because later steps depend on it: OnBack, the description
    // and the step count all look at the first choice while another step is on screen.
    if (m_nStep == 1) m_dwSel1 = m_step1.SelectedAction();
    if (m_nStep == 2) m_dwSel2 = m_step2.SelectedAction();
    Update();
}

// The selection decides the route: cure goes to step 2, an action with a text goes to step 3, and
// from step 1 that jump passes over step 2. For other actions the step stays, and Finish is the
// way out.
void CRuleWizardDlg::OnNext() {
    if (m_nStep != 1 && m_nStep != 2) return;
    const DWORD a = CurrentSelection();
    if (a == atCurred)
        m_nStep = 2;
    else if (NeedsText(a))
        m_nStep = 3;
    ShowStep();
    Update();
}

void CRuleWizardDlg::OnBack() {
    if (m_nStep == 2)
        m_nStep = 1;
    else if (m_nStep == 3)
        m_nStep = m_dwSel1 == atCurred ? 2 : 1;
    ShowStep();
    Update();
}

void CRuleWizardDlg::ShowStep() {
    HWND steps[] = {m_step1.m_hWnd, m_step2.m_hWnd, m_step3.m_hWnd};
    for (int i = 0; i < 3; ++i)
        if (steps[i]) ShowWindow(steps[i], i + 1 == m_nStep ? SW_SHOW : SW_HIDE);
    // Needs m_nStep within 1 to 3. The constructor replaces other starting values with 1, and
    // OnNext and OnBack set nothing outside the range.
    if (HWND current = steps[m_nStep - 1]) SetFocus(current);
}

// Brings buttons, description and caption in line with the current step and the remembered
// choices. Call it after any change to m_nStep, m_dwSel1 or m_dwSel2.
void CRuleWizardDlg::Update() {
    bool valid = true;
    bool more = false;
    DWORD current = 0;
    // Step 3 has no list, so it keeps the starting values: valid, with nothing to follow, which
    // enables Finish and Back and disables Next.
    if (m_nStep == 1 || m_nStep == 2) {
        current = CurrentSelection();
        valid = current >= atJustSkip && current <= atReplaceWithText;
        more = current == atCurred || NeedsText(current);
    }
    // Finish and Next exclude each other: an action that leads to another step can only go on, a
    // complete one can only finish.
    EnableWindow(GetDlgItem(m_hWnd, IDOK), valid && !more);
    EnableWindow(GetDlgItem(m_hWnd, IDC_NEXT), valid && more);
    EnableWindow(GetDlgItem(m_hWnd, IDC_BACK), valid && m_nStep != 1);

    std::u16string text;
    if (valid) {
        const bool cured = m_dwSel1 == atCurred;
        // The description names the action of the first list here, and that of the second list
        // after a cure in the other branch. On step 3 the note that a template follows is left
        // out, as the user is already at the template.
        if (m_nStep == 1 || (m_nStep == 3 && !cured)) {
            if (cured) {
                text = LoadConsoleString(IDS_CURE_NEXT);
            } else {
                text = m_step1.GetSelectedText();
                if (m_nStep == 1 && NeedsText(m_dwSel1))
                    text += u". " + LoadConsoleString(IDS_TEMPLATE_NEXT);
            }
        } else {
            text = LoadConsoleString(IDS_CURE_FIRST) + u" " + m_step2.GetSelectedText();
            if (m_nStep == 2 && NeedsText(m_dwSel2))
                text += u". " + LoadConsoleString(IDS_TEMPLATE_NEXT);
        }
        // Tags are removed after joining, because the strings loaded here still have theirs, while
        // the list texts lost theirs in Fill.
        text = StripHtmlTags(text + u".");
    }
    SetDlgItemTextW(m_hWnd, IDC_DESCRIPTION, text.c_str());

    const bool cured = m_dwSel1 == atCurred;
    // The number shown counts the steps of this route, not m_nStep: without cure, the text step is
    // the second one.
    int step = m_nStep == 1 ? 1 : m_nStep == 2 ? 2 : (cured ? 3 : 2);
    int count = 2;
    // The count is the length of the route as chosen so far. A plain action on step 1 gives 1 and
    // one with a text 2. Cure on step 1 gives 3, the longest route, since the second choice is
    // still open; on step 2 after cure it becomes 2, or 3 if that action needs a text.
    if (m_nStep != 3) count = NeedsText(current) ? 2 : 1;
    if (cured) ++count;
    if (m_nStep != 3 && current == atCurred) count = 3;
    SetWindowTextW(m_hWnd, Formatted(IDS_CAPTION_INFECTED + UINT(m_kind), step, count).c_str());
    SetDlgItemTextW(m_hWnd, IDC_DESCRIPTION_FRAME,
                    Formatted(IDS_DESCRIPTION_FRAME, step, count).c_str());
}

// Checks everything first and writes last, so a refused Finish leaves the rule and the cure flag
// as they were and the wizard open.
void CRuleWizardDlg::OnFinish() {
    if (m_nItem < 0) return;
    DWORD cure = m_tryToCure;
    DWORD action = m_dwSel1;
    if (m_kind == kInfectedRule) {
        // Splits the choices back into flag and action, the reverse of the preselection in
        // OnInitDialog: cure followed by atRenameAndSkip gives flag 1 and Do atRenameAndSkip,
        // while atRenameAndSkip alone on step 1 gives flag 0 and the same Do.
        cure = m_dwSel1 == atCurred ? 1 : 0;
        action = cure ? m_dwSel2 : m_dwSel1;
    }
    // Only a finished choice is stored: never an empty action, nor cure itself (that
    // is the flag), whatever sent the command.
    if (action < atJustSkip || action > atReplaceWithText || action == atCurred) return;
    // A selection on a list step that still leads to another step is not finished, even if the
    // action itself is in range.
    if (m_nStep != 3 && (CurrentSelection() == atCurred || NeedsText(CurrentSelection()))) return;
    if (action == atDropMessage && !m_bExchange2003) {
        ShowError(m_hWnd, IDS_ONLY_EXCHANGE_2003);
        return;
    }
    if (m_kind == kInfectedRule) m_tryToCure = cure;
    m_rules[std::size_t(m_nItem)].Do = action;
    m_strText = m_step3.GetText();
    EndDialog(m_hWnd, IDOK);
}

}  // namespace console::avrules

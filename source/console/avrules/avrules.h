// The anti-virus sheet's pages of the store scan's rules: the "Действия" page (what
// happens to an infected, suspicious or protected/damaged object, each rule shown as
// a short description with links and changed in the rule wizard; whether a copy goes
// to the backup store first) and the "Проверка вложений" page (attachments left
// unscanned by kind, nesting level, name mask or file type, and the time limit of one
// scan), with the wizard and the two small dialogs that add a mask or a type.
//
// The pages edit the sections Br4vsapi and ScanMgr through the sheet's session;
// nothing reaches the server before the session commits them.
//
// Thread-safety: the sheet's thread only, as every page; the wizard and the dialogs
// run modally on it.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "console/htmlview.h"
#include "console/pagecatalogue.h"
#include "rules.h"

namespace console::avrules {

// Dialogs of the wizard and of the Attachments page's two dialogs.
inline constexpr UINT IDD_RULE_WIZARD = 276;
inline constexpr UINT IDD_RULE_LIST_STEP = 271;
inline constexpr UINT IDD_RULE_TEXT_STEP = 273;
inline constexpr UINT IDD_ADD_MASK = 209;
inline constexpr UINT IDD_ADD_TYPE = 210;

// The pages' makers for the server sheet.
std::unique_ptr<CSettingsPage> MakeAvActionsPage(CMutualPointHolder session);
std::unique_ptr<CSettingsPage> MakeAttachmentsPage(CMutualPointHolder session);

// Whether the server runs Exchange Server 2003: its version information says 2.
// Throws ComError.
bool IsExchange2003(CServerConnection* connection);

// What a list step tells the wizard.
class IRuleStepSink {
public:
    virtual void OnStepSelChanged() = 0;

protected:
    ~IRuleStepSink() = default;
};

// One list step of the wizard (dialog 271): a prompt and the choices of the step.
class CRuleActionStep {
public:
    HWND Create(HWND wizard, IRuleStepSink* sink);
    void SetPrompt(UINT stringId);
    // Fills the list from the table, the row of `preselected` selected (none when no
    // row has it).
    void Fill(std::span<const ActionChoice> table, DWORD preselected);
    // The action of the selected row, 0 with none.
    DWORD SelectedAction() const;
    std::u16string GetSelectedText() const;
    HWND List() const;
    HWND m_hWnd = nullptr;

private:
    static INT_PTR DialogProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
    IRuleStepSink* m_pSink = nullptr;
};

// The text step (dialog 273): the replacement template and its macro menu.
class CRuleTextStep {
public:
    HWND Create(HWND wizard);
    std::u16string GetText() const;
    void SetText(const std::u16string& text);
    HWND m_hWnd = nullptr;

private:
    static INT_PTR DialogProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
};

// The processing-rule wizard (dialog 276). It changes the page's rule array and
// try-to-cure flag only on an accepted Finish.
class CRuleWizardDlg : public IRuleStepSink {
public:
    CRuleWizardDlg(RuleKind kind, int startStep, RuleArray& rules, DWORD& tryToCure,
                   std::u16string text, bool exchange2003);
    CRuleWizardDlg(const CRuleWizardDlg&) = delete;
    CRuleWizardDlg& operator=(const CRuleWizardDlg&) = delete;
    ~CRuleWizardDlg();

    INT_PTR DoModal(HWND owner);
    const std::u16string& Text() const { return m_strText; }
    void OnStepSelChanged() override;

private:
    static INT_PTR DialogProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
    bool OnInitDialog();
    void OnNext();
    void OnBack();
    void OnFinish();
    void ShowStep();
    void Update();
    DWORD CurrentSelection() const;
    void OnDestroy();

    HWND m_hWnd = nullptr;
    RuleKind m_kind;
    int m_nStep;
    RuleArray& m_rules;
    int m_nItem = -1;
    DWORD& m_tryToCure;
    std::u16string m_strText;
    bool m_bExchange2003;
    DWORD m_dwSel1 = 0;
    DWORD m_dwSel2 = 0;
    CRuleActionStep m_step1;
    CRuleActionStep m_step2;
    CRuleTextStep m_step3;
    HFONT m_hBold = nullptr;
};

class CAvActionsPage : public CCataloguePage, public CHtmlViewOwner {
public:
    explicit CAvActionsPage(CMutualPointHolder session);
    BOOL Apply() override;
    void OnExternalCall(CHtmlView* view, LPCWSTR method) override;

    // For the tests: the page's copy of the rules.
    const RuleArray& Rules() const { return m_rules; }
    DWORD TryToCure() const { return m_dwTryToCure; }
    const std::u16string& RuleText(RuleKind kind) const { return m_texts[kind]; }
    bool Loaded() const { return m_bLoaded; }
    // The document the view of the kind shows now.
    const std::u16string& Description(RuleKind kind) const { return m_descriptions[kind]; }

protected:
    bool ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                              LRESULT& result) override;

private:
    void LoadRules(bool defaults);
    void RefreshDescriptions();
    void EnableControls(bool enable);
    void RunRuleWizard(RuleKind kind, int startStep);

    RuleArray m_rules;
    DWORD m_dwTryToCure = 0;
    std::array<std::u16string, 3> m_texts;
    std::array<std::u16string, 3> m_descriptions;
    bool m_bLoaded = false;
    std::array<CHtmlView, 3> m_views;
};

class CAttachmentsPage : public CCataloguePage {
public:
    explicit CAttachmentsPage(CMutualPointHolder session);
    BOOL Apply() override;
    bool Loaded() const { return m_bLoaded; }

protected:
    bool ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                              LRESULT& result) override;

private:
    void LoadSettings(bool defaults);
    void FillMaskList(const std::u16string& text);
    void FillTypeList(const DWORD* ids, DWORD count);
    std::u16string GetMaskText() const;
    std::vector<DWORD> GetTypeIds() const;
    void EnableControls(bool enable);
    void UpdateControls();
    void OnAddMask();
    void OnAddType();
    void RemoveSelectedItems(int listId);
    void AppendRow(int listId, const std::u16string& text, LPARAM data);
    void FitColumn(int listId);

    bool m_bLoaded = false;
};

// Adds one mask (dialog 209); the mask in lower case after IDOK.
class CAddMaskDlg {
public:
    INT_PTR DoModal(HWND owner);
    const std::u16string& Mask() const { return m_strMask; }

private:
    static INT_PTR DialogProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
    std::u16string m_strMask;
};

// Chooses one of the offered file types (dialog 210); its id after IDOK.
class CAddTypeDlg {
public:
    explicit CAddTypeDlg(std::vector<FileType> offered) : m_offered(std::move(offered)) {}
    INT_PTR DoModal(HWND owner);
    DWORD TypeId() const { return m_dwType; }

private:
    static INT_PTR DialogProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
    std::vector<FileType> m_offered;
    DWORD m_dwType = 0;
};

}  // namespace console::avrules

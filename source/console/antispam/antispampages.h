// The pages of a server's anti-spam sheet: the General page (filtering of the SMTP
// road on or off: the live state of the SMTP filter sink's event binding), the Actions
// page (what the sink does with each category of unwanted mail, a copy in the backup
// store, and the subject mark of the mail it still delivers) and the Advanced page
// (the anti-spam engine copies, the longest check of one message and the port of the
// anti-spam link).
//
// Thread-safety: the sheet's thread only, as every page.
#pragma once

#include <array>
#include <memory>

#include "console/about.h"
#include "console/pagecatalogue.h"

namespace console::antispam {

class CAsGeneralPage : public CCataloguePage {
public:
    explicit CAsGeneralPage(CMutualPointHolder session);
    BOOL Apply() override;
    // The page's values from the current section or from its defaults.
    void LoadControls(bool defaults);

protected:
    bool ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                              LRESULT& result) override;

private:
    void EnableControls(bool enable);
    bool m_bLoaded = false;
};

class CAsActionsPage : public CCataloguePage {
public:
    explicit CAsActionsPage(CMutualPointHolder session);
    BOOL Apply() override;
    void LoadControls(bool defaults);
    // The subject-mark dialog of a category (asafSpam .. asafObscene).
    CSubjectMarkDlg& MarkDialog(int category) { return m_marks[std::size_t(category)]; }

protected:
    bool ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                              LRESULT& result) override;

private:
    void FillActionCombo(int comboId);
    void SelectComboByData(int comboId, LONG data);
    LONG GetComboData(int comboId);
    void EnableMarkButton(int buttonId, LONG action);
    void OnMark(int category);
    bool m_bLoaded = false;
    std::array<CSubjectMarkDlg, 4> m_marks;
    // Each category's keep-a-copy flag as read, and what the one box showed of them:
    // the box speaks for all four only once a person changes it.
    std::array<DWORD, 4> m_loadedSave{};
    DWORD m_shownSave = 0;
};

class CAsAdvancedPage : public CCataloguePage {
public:
    explicit CAsAdvancedPage(CMutualPointHolder session);
    ~CAsAdvancedPage() override;
    BOOL Apply() override;
    void LoadControls(bool defaults);

protected:
    bool ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                              LRESULT& result) override;

private:
    void DeleteLinkFont();
    bool m_bLoaded = false;
    HFONT m_hLinkFont = nullptr;
    HCURSOR m_hHand = nullptr;
};

// The makers the snap-in's module names for the server sheet.
std::unique_ptr<CSettingsPage> MakeGeneralPage(CMutualPointHolder session);
std::unique_ptr<CSettingsPage> MakeActionsPage(CMutualPointHolder session);
std::unique_ptr<CSettingsPage> MakeAdvancedPage(CMutualPointHolder session);

}  // namespace console::antispam

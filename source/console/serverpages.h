// The pages of a server's General sheet: the General page (what the administrator
// wants to know first about a server, read only), the Diagnostics page (the logger
// section: trace levels, log folder, new-file period, files kept) and the sender page
// (the From address of every e-mail notification).
//
// Thread-safety: the sheet's thread only, as every page.
#pragma once

#include <map>
#include <string>

#include "log/filteringrule.h"
#include "pagecatalogue.h"

namespace console {

// The console's error report over a page: the operation line and the error's text.
void ReportPageError(HWND page, const ComError& error);

class CServerGeneralPage : public CCataloguePage {
public:
    explicit CServerGeneralPage(CMutualPointHolder session);
    BOOL Apply() override { return m_bLoaded ? TRUE : FALSE; }

protected:
    bool ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                              LRESULT& result) override;

private:
    void LoadControls();
    void LoadAvBases();
    void LoadAsBases();
    bool m_bLoaded = false;
};

class CNotifySenderPage : public CCataloguePage {
public:
    explicit CNotifySenderPage(CMutualPointHolder session);
    BOOL Apply() override;

protected:
    bool ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                              LRESULT& result) override;

private:
    void LoadControls(bool defaults);
    void EnableEdit(bool enable);
    bool m_bLoaded = false;
};

class CDiagnosticsPage : public CCataloguePage {
public:
    // What LoadControls reads: the current values, the defaults, or the defaults with
    // every rule raised to the last level.
    enum LoadMode { kCurrent = 0, kDefaults = 1, kDefaultsAllRaised = 2 };

    explicit CDiagnosticsPage(CMutualPointHolder session);
    ~CDiagnosticsPage() override;
    BOOL Apply() override;
    void LoadControls(LoadMode mode);

protected:
    bool ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                              LRESULT& result) override;

private:
    void InitControls();
    void EnableControls(bool enable);
    void OnModuleChanged();
    void OnCategoryClick();
    void OnLevelChanged();
    void OnBrowse();
    void SetMixedLevelEntry(bool show);
    void FreeRules();
    // The level of the last rule of the module and category; `missing` without one.
    int RuleLevel(int module, int category, int missing) const;
    // The selected module's identifier, or false when none is selected.
    bool SelectedModule(int* module) const;
    bool IsWithoutAntiSpam();

    bool m_bLoaded = false;
    int m_nDayIndex = -1;
    int m_nWeekIndex = -1;
    int m_nMonthIndex = -1;
    std::map<int, int> m_levelIndex;
    std::map<int, std::u16string> m_levelName;
    UINT m_nRuleCount = 0;
    FilteringRule* m_pRules = nullptr;
};

}  // namespace console

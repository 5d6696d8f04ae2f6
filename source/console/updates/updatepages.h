// The pages of a server's update sheet: the status of both sets of bases with
// "update now", where the updater takes the bases from, when it updates them, how it
// connects, and the account it runs the download under. All but the status page edit
// the outside section "Updater" through the sheet's session and write it only in
// Apply; the status page reads "UpdaterStat" and "UpdaterStatus" straight from the
// server's manager every second.
//
// Passwords never come back into the console as text: the proxy password is only
// ever written, and the run-as password the server hands out is an opaque form
// (sealed under the service's key) that the page writes back unchanged while nobody
// typed a new one.
//
// Thread-safety: the sheet's thread only, as every page.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "console/pagecatalogue.h"
#include "outsidecfg/updatercfg.h"
#include "platform/oleauto.h"

namespace console::updates {

// The placeholder a password edit shows instead of a stored password.
inline constexpr char16_t kPasswordPlaceholder[] = u"*******************";

// The unit table of the schedule page: unit code, name string and minutes per unit,
// in the order of the unit lists.
struct UpdatePeriodUnit {
    DWORD code;
    UINT nameId;
    DWORD minutes;
};
extern const UpdatePeriodUnit kUpdatePeriodUnits[4];
// The longest period, in minutes: 31 days.
inline constexpr DWORD kLongestUpdatePeriod = 44640;

// One country of the source page's region lists; an empty code stands for any other
// country.
struct RegionEntry {
    std::u16string code;
    std::u16string name;
    bool operator==(const RegionEntry&) const = default;
};
// The countries of the console's computer, sorted by name (UTF-16 code units), equal
// entries once, then "Другая страна" with an empty code.
std::vector<RegionEntry> BuildRegionList();

// False for a missing text; true for an empty one; otherwise true exactly when the
// text holds none of | * ? " < >.
bool IsValidFileNameString(const char16_t* text);

// Splits at the last backslash: the domain before it, the login after it; without one
// the domain is empty.
void SplitAccountName(const std::u16string& account, std::u16string* domain, std::u16string* login);
// The account of a directory picker's selection: its principal name; else the
// computer (or domain) and user of a "WinNT://" path of two or three pieces; else the
// name, after the domain the system gives for it when there is one.
std::u16string AccountFromSelection(const std::u16string& upn, const std::u16string& path,
                                    const std::u16string& name);

// The base of the update pages: the page register's topic and ranges, and a mark
// cleared on the page's own tab only, so that filling one page never takes back a
// change another page of the sheet holds.
class CUpdatePage : public CCataloguePage {
public:
    CUpdatePage(CMutualPointHolder session, UINT dialogId);

protected:
    // Takes the tab's change mark back without telling the session.
    void ClearPageMark();
    platform::ComPtr<IUpdaterCfg> Updater();
    platform::ComPtr<IUpdaterCfg> DefaultUpdater();
    std::u16string Text(int id) const;
    bool Checked(int id) const;
    void Check(int id, bool on);
    void Enable(int id, bool on);
    void Show(int id, bool on);
    // Puts the second header onto the first one's place (size and order unchanged).
    void MoveOnto(int moved, int onto);
    bool AntiSpamPresent();
    // Shows the content-filtering group and box 496 with a server that has anti-spam,
    // and the header that fits box 496; answers whether the group's own values apply.
    bool ShowSeparateGroup(bool antiSpam, std::initializer_list<int> group);
};

class CUpdateStatusPage : public CUpdatePage {
public:
    explicit CUpdateStatusPage(CMutualPointHolder session);
    ~CUpdateStatusPage() override;
    BOOL Apply() override { return TRUE; }

    // The two reads of the status, as each timer tick runs them; a failure is thrown.
    void ShowAvBasesStatus();
    void ShowAsBasesStatus();
    bool TimerRunning() const { return m_bTimer; }

protected:
    bool ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                              LRESULT& result) override;

private:
    void OnInitDialog();
    void Refresh();
    void OnTimer();
    void OnUpdateNow(int button);
    LRESULT OnCtlColorStatic(HDC dc, HWND control, bool* handled);
    void ShowResult(int control, DWORD status, const std::u16string& text);
    void FreeFonts();

    HFONT m_hNormalFont = nullptr;
    HFONT m_hBoldFont = nullptr;
    DWORD m_nAvStatus = 0;
    DWORD m_nAsStatus = 0;
    bool m_bTimer = false;
};

class CUpdateConnectionPage : public CUpdatePage {
public:
    explicit CUpdateConnectionPage(CMutualPointHolder session);
    BOOL Apply() override;

protected:
    bool ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                              LRESULT& result) override;

private:
    void LoadControls(bool defaults);
    void UpdateControls();
    bool m_bPasswordEdited = false;
};

class CUpdateSchedulePage : public CUpdatePage {
public:
    explicit CUpdateSchedulePage(CMutualPointHolder session);
    BOOL Apply() override;

protected:
    bool ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                              LRESULT& result) override;

private:
    void LoadControls();
    void UpdateRanges();
    void UpdateControls();
    int SelectedRow(int combo) const;
    bool m_bAntiSpam = true;
};

class CUpdateSourcePage : public CUpdatePage {
public:
    explicit CUpdateSourcePage(CMutualPointHolder session);
    BOOL Apply() override;

protected:
    bool ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                              LRESULT& result) override;

private:
    void LoadControls();
    void UpdateControls();
    void FillRegionCombo(int combo);
    void SelectRegion(int combo, const std::u16string& code);
    // The code of the combo's chosen entry; false without a usable selection.
    bool ChosenRegion(int combo, std::u16string* code) const;
    void OnBrowse(int button);
    bool m_bAntiSpam = true;
    std::vector<RegionEntry> m_regions;
};

class CUpdateAccountPage : public CUpdatePage {
public:
    explicit CUpdateAccountPage(CMutualPointHolder session);
    ~CUpdateAccountPage() override;
    BOOL Apply() override;

protected:
    bool ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                              LRESULT& result) override;

private:
    void LoadControls();
    void UpdateControls();
    void OnBrowseAccount();
    void Refuse(int focus, UINT stringId);
    bool m_bPasswordEdited = false;
    BSTR m_bstrStoredPassword = nullptr;
};

}  // namespace console::updates

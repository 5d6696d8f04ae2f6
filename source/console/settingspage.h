// CSettingsPage: the base of every property page of the console. It turns a dialog
// resource into a property-sheet page, ties the page to its sheet's configuration
// session (CPSMutualPoint) and does for every page what none repeats: an edit typed
// into, an automatic box or radio button clicked or an up-down turned marks the sheet
// changed (unless the page is filling its own controls, m_bLoading); numeric edits
// get their limits from m_ranges and are checked before the page is left or applied;
// F1 shows the page's help topic; the sheet's apply goes to the session, which runs
// one pass over every page shown.
//
// A concrete page derives from it, fills m_ranges in its constructor, overrides
// ProcessWindowMessage (calling the base's first), GetHelpTopic and Apply, and in its
// WM_INITDIALOG handler registers with the session (RegisterWithSession) before it
// loads its values.
//
// Lifetime: a page is made with new and handed to the sheet by Create; the sheet's
// page callback deletes it when the sheet goes away (or DestroyPropertySheetPage, for
// a page never added). Each page holds a reference to the session, so the session
// outlives the last page.
//
// Thread-safety: the sheet's thread only.
#pragma once

#include <string>

#include "fields.h"
#include "mutualpoint.h"
#include "platform/types.h"
#include "platform/ui/prsht.h"
#include "platform/ui/winuser.h"

namespace console {

// The limits of one numeric edit: {lower, upper, characters}; a default entry takes
// any non-negative 32-bit number.
using UpDownRange = FieldRange;
using UpDownRangeMap = NumericFieldTable;
inline constexpr UpDownRange kDefaultUpDownRange{0, 2147483647, 9};

// Text limits for every listed edit, and the entry's range for every up-down control
// whose buddy is listed.
void ApplyUpDownRanges(HWND dialog, UpDownRangeMap& ranges);

class CSettingsPage : public CPageSink {
public:
    CSettingsPage(CMutualPointHolder mutualPoint, UINT dialogId);
    CSettingsPage(const CSettingsPage&) = delete;
    CSettingsPage& operator=(const CSettingsPage&) = delete;
    ~CSettingsPage() override;

    // The page for the sheet; the sheet owns the page from then on. Null on failure
    // (the page is then still the caller's).
    HPROPSHEETPAGE Create();

    // Enables or takes back the sheet's Apply for this page and tells the session.
    void SetModified(bool changed);
    // Every enabled and visible numeric edit holds a number inside its range; the
    // range warning for the first that does not.
    BOOL Validate() override;
    HWND GetPageWindow() override { return m_hWnd; }
    void ApplyRanges();
    // The string as a warning over the page, then the user on the field.
    void WarnField(UINT controlId, UINT stringId);
    // The page's help topic; a page that names none gets the guide's first page.
    virtual std::u16string GetHelpTopic();

    UINT DialogId() const { return m_nDialogId; }
    CPSMutualPoint* MutualPoint() const { return m_ptrMutualPoint.get(); }
    const UpDownRangeMap& Ranges() const { return m_ranges; }
    // The window of the page whose object this is, or null.
    static CSettingsPage* FromWindow(HWND page);

protected:
    // The common message map: answers true when it handled the message, with the
    // dialog procedure's answer in result (the answer of WM_NOTIFY goes to
    // DWLP_MSGRESULT). EN_CHANGE, UDN_DELTAPOS, clicks and WM_INITDIALOG are left
    // unhandled after the base has seen them, so the page's own entries run too.
    virtual bool ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                                      LRESULT& result);
    // The last message the page window receives.
    virtual void OnFinalMessage(HWND) {}

    // The command handler pages route their own fields to: marks the sheet changed
    // whatever m_bLoading holds. Answers handled.
    bool OnFieldChanged();
    // The page's WM_INITDIALOG handlers call it first.
    void RegisterWithSession();

    HWND m_hWnd = nullptr;
    bool m_bLoading = false;
    UpDownRangeMap m_ranges;
    CMutualPointHolder m_ptrMutualPoint;

private:
    static INT_PTR DialogProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
    static UINT PageCallback(HWND hwnd, UINT msg, PROPSHEETPAGEW* page);
    LRESULT OnApply(bool ok);
    LRESULT OnKillActive();
    void OnDeltaPos(NMHDR* header);
    void OnButtonClicked(UINT controlId);
    void OnHelp();

    PROPSHEETPAGEW m_psp{};
    UINT m_nDialogId;
};

}  // namespace console

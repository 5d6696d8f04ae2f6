// The window model's rules, driven by scripted input through the same calls the
// console's front end makes.
#include "platform/ui/model.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/com.h"
#include "platform/module.h"
#include "platform/thread.h"
#include "platform/ui/controls.h"
#include "platform/ui/ole.h"
#include "platform/ui/prsht.h"
#include "platform/ui/winuser.h"

namespace {

using namespace platform::ui;

// The module whose resources hold the numbered dialog templates used below.
HINSTANCE Self() {
    return platform::ThisModule();
}

// Runs the calling thread's messages until done() holds; false after two seconds.
bool PumpUntil(const std::function<bool()>& done) {
    // A steady clock keeps the limit right when the system time is changed. The deadline is looked
    // at before each message, so a constant stream of messages can't hold the test beyond it.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    MSG m;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        if (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
            DispatchMessageW(&m);
        } else {
            // A short sleep keeps the wait from using a whole processor while another thread or a
            // timer has yet to deliver.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return true;
}
// Empties the queue and returns without waiting, so it is enough for what has already been posted
// but not for a running timer or worker.
void Pump() {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
}

// What a dialog was told, one line per notification.
struct Log {
    std::vector<std::string> lines;
    // Called for each message after it has been recorded, and its answer becomes the dialog's. It
    // is also how a test sees the drawing requests that the log leaves out.
    std::function<INT_PTR(HWND, UINT, WPARAM, LPARAM)> extra;
};
// One switch serves WM_COMMAND and WM_NOTIFY codes, which don't collide here because the notify
// codes are negative numbers stored as unsigned. The cast to int prints an unlisted one in its
// negative form. Codes of different controls can share a value: a list box's selection change
// would also be named CBN_SELCHANGE.
std::string Name(UINT code) {
    switch (code) {
        case EN_CHANGE:
            return "EN_CHANGE";
        case EN_KILLFOCUS:
            return "EN_KILLFOCUS";
        case EN_SETFOCUS:
            return "EN_SETFOCUS";
        case BN_CLICKED:
            return "BN_CLICKED";
        case CBN_SELCHANGE:
            return "CBN_SELCHANGE";
        case LVN_ITEMCHANGED:
            return "LVN_ITEMCHANGED";
        case LVN_INSERTITEM:
            return "LVN_INSERTITEM";
        case NM_CLICK:
            return "NM_CLICK";
        case UDN_DELTAPOS:
            return "UDN_DELTAPOS";
        case DTN_DATETIMECHANGE:
            return "DTN_DATETIMECHANGE";
        case LVN_ODCACHEHINT:
            return "LVN_ODCACHEHINT";
        case LVN_GETDISPINFOW:
            return "LVN_GETDISPINFO";
    }
    return std::to_string(int(code));
}
// The Log arrives as the creation parameter and is kept in DWLP_USER from WM_INITDIALOG on.
// Messages that come earlier find no pointer there and are answered FALSE.
INT_PTR CALLBACK_Record(HWND h, UINT msg, WPARAM w, LPARAM l) {
    auto* log = reinterpret_cast<Log*>(GetWindowLongPtrW(h, DWLP_USER));
    if (msg == WM_INITDIALOG) {
        SetWindowLongPtrW(h, DWLP_USER, l);
        log = reinterpret_cast<Log*>(l);
    }
    if (!log) return FALSE;
    // lParam holds the control's window when a control sends the command; a command without one is
    // left out of the log.
    if (msg == WM_COMMAND && l)
        log->lines.push_back(std::to_string(LOWORD(DWORD(w))) + " " + Name(HIWORD(DWORD(w))));
    if (msg == WM_NOTIFY) {
        auto* n = reinterpret_cast<NMHDR*>(l);
        // How often a list asks for rows depends on drawing, so these two codes would make the
        // expected lines unstable.
        if (n->code != LVN_GETDISPINFOW && n->code != LVN_ODCACHEHINT)
            log->lines.push_back(std::to_string(n->idFrom) + " " + Name(n->code));
    }
    return log->extra ? log->extra(h, msg, w, l) : FALSE;
}

// The window holds the address of log, so a Dialog must stay where it was made: it is used as a
// local and passed by reference. The destructor destroys the window while log still exists, as
// messages may arrive during the destruction.
struct Dialog {
    Log log;
    HWND hwnd = nullptr;
    explicit Dialog(int id) {
        hwnd = CreateDialogParamW(Self(), MAKEINTRESOURCEW(id), nullptr, CALLBACK_Record,
                                  reinterpret_cast<LPARAM>(&log));
        // What the controls reported while being made is of no interest to the tests.
        log.lines.clear();
    }
    ~Dialog() {
        // A test may have destroyed the window itself, as the font test does.
        if (IsWindow(hwnd)) DestroyWindow(hwnd);
    }
    HWND Item(int id) const { return GetDlgItem(hwnd, id); }
    // Pumps first, so that notifications which were posted and not sent are in the log before it
    // is taken. The log is empty afterwards, which keeps one step's lines out of the next.
    std::vector<std::string> Take() {
        Pump();
        return std::exchange(log.lines, {});
    }
};

// The cases share one dialog and run in order, so later ones build on earlier ones: the click on
// the check box undoes the check set by a call, and the state cases need the list-view item
// inserted before them. A new case belongs where the state it leaves does no harm.
TEST(UiNotifications, WhichChangesTellTheParent) {
    Dialog d(10);
    ASSERT_NE(d.hwnd, nullptr);
    struct Case {
        const char* what;
        std::function<void(Dialog&)> act;
        std::vector<std::string> told;
    };
    // Zero-initialised, so iItem is 0 and the item goes in first, where the state and tick cases
    // look for it. It lives outside the table because the insertion case captures it by reference.
    LVITEMW item{};
    item.mask = LVIF_TEXT;
    item.pszText = const_cast<LPWSTR>(u"строка");
    const Case cases[] = {
        {"setting an edit's text",
         [](Dialog& x) { SetDlgItemTextW(x.hwnd, 101, u"mail01"); },
         {"101 EN_CHANGE"}},
        {"typing into an edit",
         [](Dialog& x) { TypeText(x.Item(101), u"mail02"); },
         {"101 EN_CHANGE"}},
        {"a programmatic check", [](Dialog& x) { CheckDlgButton(x.hwnd, 102, BST_CHECKED); }, {}},
        {"a programmatic radio choice",
         [](Dialog& x) { CheckRadioButton(x.hwnd, 103, 104, 104); },
         {}},
        {"a programmatic combo selection",
         [](Dialog& x) {
             // Index 1 selects the second text by a call, which tells the parent nothing; the next
             // case picks index 0 as a person would and does notify. The text read back after the
             // loop is therefore the first one.
             SendDlgItemMessageW(x.hwnd, 105, CB_ADDSTRING, 0, LPARAM(u"один"));
             SendDlgItemMessageW(x.hwnd, 105, CB_ADDSTRING, 0, LPARAM(u"два"));
             SendDlgItemMessageW(x.hwnd, 105, CB_SETCURSEL, 1, 0);
         },
         {}},
        {"a person's combo choice",
         [](Dialog& x) { Choose(x.Item(105), 0); },
         {"105 CBN_SELCHANGE"}},
        {"a click on a check box", [](Dialog& x) { Click(x.Item(102)); }, {"102 BN_CLICKED"}},
        {"inserting a list-view item",
         [&](Dialog& x) { SendDlgItemMessageW(x.hwnd, 106, LVM_INSERTITEMW, 0, LPARAM(&item)); },
         {"106 LVN_INSERTITEM", "106 LVN_ITEMCHANGED"}},
        {"changing an item's state",
         [](Dialog& x) {
             LVITEMW st{};
             st.stateMask = LVIS_SELECTED;
             st.state = LVIS_SELECTED;
             SendDlgItemMessageW(x.hwnd, 106, LVM_SETITEMSTATE, 0, LPARAM(&st));
         },
         {"106 LVN_ITEMCHANGED"}},
        {"setting a state it already has",
         [](Dialog& x) {
             // The same state as in the case before. Nothing changes, so nothing is reported.
             LVITEMW st{};
             st.stateMask = LVIS_SELECTED;
             st.state = LVIS_SELECTED;
             SendDlgItemMessageW(x.hwnd, 106, LVM_SETITEMSTATE, 0, LPARAM(&st));
         },
         {}},
        {"ticking an item's check box",
         [](Dialog& x) { ListClick(x.Item(106), 0, true); },
         {"106 LVN_ITEMCHANGED", "106 NM_CLICK"}},
        {"turning an up-down",
         [](Dialog& x) {
             // The range is 0 to 10, and one turn takes the value from 0 to 1. The up-down first
             // announces the step, then writes "1" into the edit 107 beside it, which reports its
             // own change.
             SendDlgItemMessageW(x.hwnd, 108, UDM_SETRANGE32, 0, 10);
             TurnUpDown(x.Item(108), 1);
         },
         {"108 UDN_DELTAPOS", "107 EN_CHANGE"}},
        {"a programmatic date",
         [](Dialog& x) {
             // The fields run year, month, day of the week, day, hour: this is 9 May 2026 at
             // 10:00, with the day of the week left at 0.
             SYSTEMTIME t{2026, 5, 0, 9, 10, 0, 0, 0};
             SendDlgItemMessageW(x.hwnd, 109, DTM_SETSYSTEMTIME, GDT_VALID, LPARAM(&t));
         },
         {}},
        {"a person's date",
         [](Dialog& x) {
             PickDate(x.Item(109), SYSTEMTIME{2026, 5, 0, 9, 0, 0, 0, 0}, false);
         },
         {"109 DTN_DATETIMECHANGE"}},
    };
    for (const Case& c : cases) {
        c.act(d);
        // Take empties the log, so each case is compared with its own lines alone.
        EXPECT_EQ(d.Take(), c.told) << c.what;
    }
    EXPECT_EQ(IsDlgButtonChecked(d.hwnd, 102), BST_UNCHECKED) << "the click took the check back";
    EXPECT_EQ(IsDlgButtonChecked(d.hwnd, 104), BST_CHECKED);
    WCHAR buf[16];
    GetDlgItemTextW(d.hwnd, 105, buf, 16);
    EXPECT_EQ(std::u16string(buf), u"один");
    BOOL ok = FALSE;
    // The function returns an unsigned value even when asked for a signed one, hence 1u; ok tells
    // a real number from the 0 returned on failure.
    EXPECT_EQ(GetDlgItemInt(d.hwnd, 107, &ok, TRUE), 1u);
    EXPECT_TRUE(ok);
}

// The first radio is set by a call, so the single line in the log comes from the click. Clearing
// the other radio of the group sends no notification of its own.
TEST(UiNotifications, RadioClickClearsItsGroupAndNumbersRefuseLetters) {
    Dialog d(10);
    CheckDlgButton(d.hwnd, 103, BST_CHECKED);
    ASSERT_TRUE(Click(d.Item(104)));
    EXPECT_EQ(d.Take(), std::vector<std::string>{"104 BN_CLICKED"});
    EXPECT_EQ(IsDlgButtonChecked(d.hwnd, 103), BST_UNCHECKED);
    EXPECT_EQ(IsDlgButtonChecked(d.hwnd, 104), BST_CHECKED);
    // One letter among the digits is enough for the numeric edit to refuse the text.
    EXPECT_FALSE(TypeText(d.Item(107), u"12a"));
    EnableWindow(d.Item(110), FALSE);
    EXPECT_FALSE(Click(d.Item(110))) << "a disabled button takes no click";
    // The limit counts characters and holds for text set by a call too: of "abcdef" the first
    // three remain.
    SendDlgItemMessageW(d.hwnd, 101, EM_LIMITTEXT, 3, 0);
    SetDlgItemTextW(d.hwnd, 101, u"abcdef");
    WCHAR buf[16];
    GetDlgItemTextW(d.hwnd, 101, buf, 16);
    EXPECT_EQ(std::u16string(buf), u"abc");
    // Puts the focus in a known place; the lines this makes are dropped, so what follows shows one
    // move alone, the loss before the gain.
    SetFocus(d.Item(101));
    d.Take();
    SetFocus(d.Item(107));
    EXPECT_EQ(d.Take(), (std::vector<std::string>{"101 EN_KILLFOCUS", "107 EN_SETFOCUS"}));
}

// --- Property sheets -------------------------------------------------------------------

struct PageLog {
    // Shared by the pages of a sheet, so one list shows the order of calls across pages. The index
    // in each line tells which page was called.
    std::vector<std::string>* lines;
    int index;
    // The answers are read when the notification comes, so a step can change them while the sheet
    // is open: first refuse, then accept.
    LONG_PTR applyAnswer = PSNRET_NOERROR;
    BOOL leaveRefused = FALSE;
    // 0 lets the wizard go on to the following page, and -1 keeps it where it is.
    LONG_PTR nextAnswer = 0;
    // Null until the page's dialog has been made, so steps read it when they run and not when the
    // sheet opens.
    HWND hwnd = nullptr;
    std::function<void()> atInit;
};
// The page learns which PageLog is its own from the lParam of its PROPSHEETPAGEW, which
// WM_INITDIALOG passes on, and keeps it in DWLP_USER for the notifications that follow.
INT_PTR PageProc(HWND h, UINT msg, WPARAM, LPARAM l) {
    if (msg == WM_INITDIALOG) {
        auto* psp = reinterpret_cast<PROPSHEETPAGEW*>(l);
        SetWindowLongPtrW(h, DWLP_USER, psp->lParam);
        auto* p = reinterpret_cast<PageLog*>(psp->lParam);
        // Runs before hwnd is stored and before "init" is logged, while the page is still being
        // made; the half-made test depends on this moment.
        if (p->atInit) p->atInit();
        p->hwnd = h;
        p->lines->push_back("init " + std::to_string(p->index));
        return TRUE;
    }
    auto* p = reinterpret_cast<PageLog*>(GetWindowLongPtrW(h, DWLP_USER));
    if (!p || msg != WM_NOTIFY) return FALSE;
    auto* n = reinterpret_cast<PSHNOTIFY*>(l);
    std::string i = std::to_string(p->index);
    switch (n->hdr.code) {
        case PSN_SETACTIVE:
            p->lines->push_back("setactive " + i);
            // A dialog procedure's return value only says that the message was handled. The real
            // answer to the sheet goes through DWLP_MSGRESULT, so both are needed.
            SetWindowLongPtrW(h, DWLP_MSGRESULT, 0);
            return TRUE;
        case PSN_KILLACTIVE:
            p->lines->push_back("killactive " + i);
            // TRUE would keep the sheet from leaving this page.
            SetWindowLongPtrW(h, DWLP_MSGRESULT, p->leaveRefused);
            return TRUE;
        case PSN_APPLY:
            p->lines->push_back("apply " + i);
            SetWindowLongPtrW(h, DWLP_MSGRESULT, p->applyAnswer);
            return TRUE;
        case PSN_RESET:
            p->lines->push_back("reset " + i);
            return TRUE;
        case PSN_WIZNEXT:
            p->lines->push_back("next " + i);
            SetWindowLongPtrW(h, DWLP_MSGRESULT, p->nextAnswer);
            return TRUE;
        case PSN_WIZFINISH:
            p->lines->push_back("finish " + i);
            // FALSE lets the wizard close.
            SetWindowLongPtrW(h, DWLP_MSGRESULT, FALSE);
            return TRUE;
    }
    return FALSE;
}

// Builds n pages from one template and runs them as a sheet. The handles pass to PropertySheetW,
// which destroys the pages with the sheet, so a fixture is good for one Run.
struct SheetFixture {
    std::vector<std::string> lines;
    std::vector<PageLog> pages;
    std::vector<HPROPSHEETPAGE> handles;
    explicit SheetFixture(int n) {
        // Sized once, before the addresses are taken: each page carries a pointer to its own
        // element, and a later growth of the vector would leave those pointers dangling.
        pages.resize(n);
        for (int i = 0; i < n; ++i) {
            pages[i] = PageLog{&lines, i};
            PROPSHEETPAGEW psp{};
            psp.dwSize = sizeof psp;
            psp.hInstance = Self();
            psp.pszTemplate = MAKEINTRESOURCEW(20);
            psp.pfnDlgProc = PageProc;
            psp.lParam = reinterpret_cast<LPARAM>(&pages[i]);
            handles.push_back(CreatePropertySheetPageW(&psp));
        }
    }
    // PropertySheetW doesn't return until the sheet closes, so the script can't follow the call;
    // it is handed in through the modal hook, which receives the sheet's window.
    INT_PTR Run(DWORD flags, std::function<void(HWND sheet)> script) {
        PROPSHEETHEADERW h{};
        h.dwSize = sizeof h;
        h.dwFlags = flags;
        h.pszCaption = u"Свойства";
        h.nPages = UINT(handles.size());
        h.phpage = handles.data();
        SetModalHook([&](HWND w) {
            // Taken down first, so that another modal window opened from the script doesn't start
            // the script again.
            SetModalHook(nullptr);
            script(w);
        });
        INT_PTR r = PropertySheetW(&h);
        // Also covers a sheet that never opened, whose hook would otherwise stay behind with
        // references to this call's locals.
        SetModalHook(nullptr);
        return r;
    }
};

// Runs the steps one at a time on the sheet's thread, each after the previous one's
// input was carried out.
struct StepRun {
    // Held through a shared pointer by the callbacks that are waiting, because Steps returns long
    // before the last step has run.
    HWND sheet;
    std::vector<std::function<void()>> steps;
    std::size_t next = 0;
};
void RunStep(std::shared_ptr<StepRun> r) {
    if (r->next >= r->steps.size()) return;
    // The counter moves on before the step is called, so if a step runs messages and comes back
    // here, it meets the following step and not itself.
    r->steps[r->next++]();
    // Posting the next step, in place of looping, lets the sheet handle what this step caused
    // before the next one looks at it. After the last step one more callback arrives and returns
    // at the size check.
    RunOnWindowThread(r->sheet, [r] { RunStep(r); });
}
void Steps(HWND sheet, std::vector<std::function<void()>> steps) {
    auto r = std::make_shared<StepRun>(StepRun{sheet, std::move(steps)});
    RunOnWindowThread(sheet, [r] { RunStep(r); });
}

// The trace: page 0 is made and activated on opening; moving to page 2 asks page 0 to let go, then
// makes and activates page 2. OK asks the current page first and then applies the made pages in
// index order, 0 before 2.
TEST(UiPropertySheet, PagesAreMadeWhenShownAndOkAppliesEveryMadePageInOrder) {
    SheetFixture f(3);
    INT_PTR r = f.Run(PSH_DEFAULT, [&](HWND sheet) {
        // When the hook runs, the first page has already been made and activated.
        EXPECT_EQ(f.lines, (std::vector<std::string>{"init 0", "setactive 0"}));
        Steps(sheet, {[&, sheet] { SheetPage(sheet, 2); },
                      [&, sheet] {
                          SendMessageW(sheet, PSM_CHANGED, WPARAM(f.pages[2].hwnd), 0);
                          // A marker that separates what the move caused from what OK causes.
                          f.lines.push_back("--");
                          Click(GetDlgItem(sheet, IDOK));
                      }});
    });
    EXPECT_EQ(r, 1);
    EXPECT_EQ(f.lines,
              (std::vector<std::string>{"init 0", "setactive 0", "killactive 0", "init 2",
                                        "setactive 2", "--", "killactive 2", "apply 0", "apply 2"}))
        << "page 1 was never shown: never made, never applied";
}

// A page's controls are shown only once its initialisation is over: a look at the
// sheet while its first page is being made (controls made, values not yet loaded)
// shows no page controls and says the page is not ready.
TEST(UiPropertySheet, APageBeingMadeIsNotShownHalfMade) {
    SheetFixture f(2);
    // Finds the sheet as the window that has pages. With none in the snapshot it leaves both
    // results alone, which is why the starting values below matter.
    auto look = [](bool* ready, std::size_t* controls) {
        for (const auto& w : Snapshot())
            if (!w.pages.empty()) {
                *ready = w.pageReady;
                *controls = w.controls.size();
            }
    };
    // Starting at true makes the later false for the first page a proof that the sheet was seen in
    // the snapshot and not just a value that was never written.
    bool readyAtInit[2] = {true, true};
    std::size_t controlsAtInit[2] = {}, controlsAfter[2] = {};
    bool readyAfter[2] = {};
    for (int i = 0; i < 2; ++i)
        f.pages[i].atInit = [&, i] { look(&readyAtInit[i], &controlsAtInit[i]); };
    INT_PTR r = f.Run(PSH_DEFAULT, [&](HWND sheet) {
        look(&readyAfter[0], &controlsAfter[0]);
        Steps(sheet, {[&, sheet] { SheetPage(sheet, 1); },
                      [&, sheet] {
                          look(&readyAfter[1], &controlsAfter[1]);
                          Click(GetDlgItem(sheet, IDCANCEL));
                      }});
    });
    EXPECT_EQ(r, 0);
    // The first page is made while the sheet shows nothing else; a later one while the
    // sheet still shows the page before it, whole.
    EXPECT_FALSE(readyAtInit[0]);
    // Compares the same page before and after its initialisation, so the test doesn't depend on
    // how many controls the template has.
    EXPECT_GT(controlsAfter[0], controlsAtInit[0]);
    EXPECT_TRUE(readyAtInit[1]);
    // The same number of controls as before the move: while page 1 is being made, the snapshot
    // still gives page 0's.
    EXPECT_EQ(controlsAtInit[1], controlsAfter[0]);
    EXPECT_TRUE(readyAfter[0] && readyAfter[1]);
}

// The first OK asks page 1 to let go and then applies page 0, whose answer stops the pass. The
// second OK finds page 0 willing and goes through both. A sheet that closed on the refusal would
// never reach the third step.
TEST(UiPropertySheet, RefusedApplyKeepsTheSheetOpen) {
    SheetFixture f(2);
    f.pages[0].applyAnswer = PSNRET_INVALID_NOCHANGEPAGE;
    bool openAfterRefusal = false;
    INT_PTR r = f.Run(PSH_DEFAULT, [&](HWND sheet) {
        Steps(sheet,
              {[&, sheet] { SheetPage(sheet, 1); }, [&, sheet] { Click(GetDlgItem(sheet, IDOK)); },
               [&, sheet] {
                   openAfterRefusal = IsWindow(sheet) && IsWindowVisible(sheet);
                   // The page still shown is the one that was current.
                   EXPECT_EQ(SendMessageW(sheet, PSM_GETCURRENTPAGEHWND, 0, 0),
                             LRESULT(f.pages[1].hwnd));
                   // Changed before the second click, because the page reads its answer when
                   // PSN_APPLY arrives.
                   f.pages[0].applyAnswer = PSNRET_NOERROR;
                   f.lines.push_back("--");
                   Click(GetDlgItem(sheet, IDOK));
               }});
    });
    EXPECT_TRUE(openAfterRefusal);
    EXPECT_EQ(r, 1);
    // Keeps the lines from the marker on, so this comparison covers the second pass; the count
    // after it looks at the whole log.
    std::vector<std::string> tail(std::find(f.lines.begin(), f.lines.end(), "--"), f.lines.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"--", "killactive 1", "apply 0", "apply 1"}));
    EXPECT_EQ(std::count(f.lines.begin(), f.lines.end(), "apply 1"), 1)
        << "the refusal stopped the first pass before page 1";
}

TEST(UiPropertySheet, ChangedUnchangedAndApplyMessages) {
    SheetFixture f(2);
    std::vector<bool> applyShown;
    auto applyEnabled = [](HWND sheet) {
        for (const auto& w : Snapshot())
            if (w.hwnd == sheet) return w.applyEnabled;
        return false;
    };
    // The steps run directly in the hook, without Steps, because SendMessageW returns only when
    // the sheet has dealt with the message and the button's state can be read at once.
    INT_PTR r = f.Run(PSH_DEFAULT, [&](HWND sheet) {
        HWND p0 = f.pages[0].hwnd;
        applyShown.push_back(applyEnabled(sheet));
        SendMessageW(sheet, PSM_CHANGED, WPARAM(p0), 0);
        applyShown.push_back(applyEnabled(sheet));
        SendMessageW(sheet, PSM_UNCHANGED, WPARAM(p0), 0);
        applyShown.push_back(applyEnabled(sheet));
        // Marks the page as changed once more, so that the apply starts from an enabled button and
        // the false read after it shows that applying disabled it.
        SendMessageW(sheet, PSM_CHANGED, WPARAM(p0), 0);
        f.lines.clear();
        EXPECT_TRUE(SendMessageW(sheet, PSM_APPLY, 0, 0));
        applyShown.push_back(applyEnabled(sheet));
        EXPECT_EQ(f.lines, (std::vector<std::string>{"killactive 0", "apply 0"}));
        f.lines.clear();
        // Closing counts as a cancel, so page 0 is told to reset. Page 1 was never shown and hears
        // nothing.
        CloseWindow(sheet);
    });
    // In order: on opening, after the change, after it was withdrawn, and after the apply.
    EXPECT_EQ(applyShown, (std::vector<bool>{false, true, false, false}));
    EXPECT_EQ(f.lines, (std::vector<std::string>{"reset 0"}));
    EXPECT_EQ(r, 1) << "changes were applied before the sheet was closed";
}

// The path is 0, 1, a refused move, back to 0, then 1, 2 and Finish. The refusal shows as a "next
// 1" with no "setactive" after it.
TEST(UiPropertySheet, WizardBackNextFinish) {
    SheetFixture f(3);
    // Set before the sheet runs, so the first Next on page 1 is refused; the third step sets it to
    // 0 so that the later one goes through.
    f.pages[1].nextAnswer = -1;
    INT_PTR r = f.Run(PSH_WIZARD, [&](HWND sheet) {
        Steps(sheet, {[&, sheet] { Click(GetDlgItem(sheet, IDC_PS_NEXT)); },
                      [&, sheet] { Click(GetDlgItem(sheet, IDC_PS_NEXT)); },  // page 1 refuses
                      [&, sheet] {
                          EXPECT_EQ(SendMessageW(sheet, PSM_GETCURRENTPAGEHWND, 0, 0),
                                    LRESULT(f.pages[1].hwnd));
                          f.pages[1].nextAnswer = 0;
                          SendMessageW(sheet, PSM_SETWIZBUTTONS, 0, PSWIZB_BACK | PSWIZB_NEXT);
                          Click(GetDlgItem(sheet, IDC_PS_BACK));
                      },
                      [&, sheet] { Click(GetDlgItem(sheet, IDC_PS_NEXT)); },
                      [&, sheet] { Click(GetDlgItem(sheet, IDC_PS_NEXT)); },
                      [&, sheet] {
                          // Swaps Next for Finish on the last page, so that there is a Finish
                          // button to click.
                          SendMessageW(sheet, PSM_SETWIZBUTTONS, 0, PSWIZB_BACK | PSWIZB_FINISH);
                          Click(GetDlgItem(sheet, IDC_PS_FINISH));
                      }});
    });
    EXPECT_EQ(r, 1);
    std::vector<std::string> moves;
    // Drops the "init" and "killactive" lines: a page is made once but activated on each visit,
    // and the test is about the visits.
    for (auto& l : f.lines)
        if (l.rfind("next", 0) == 0 || l.rfind("setactive", 0) == 0 || l.rfind("finish", 0) == 0)
            moves.push_back(l);
    EXPECT_EQ(moves, (std::vector<std::string>{"setactive 0", "next 0", "setactive 1", "next 1",
                                               "setactive 0", "next 0", "setactive 1", "next 1",
                                               "setactive 2", "finish 2"}));
}

// --- Modal loops and message boxes ---------------------------------------------------------

TEST(UiMessageBox, AnswersAndDefaultButtons) {
    struct Case {
        UINT type;
        int press;  // 0: close the box
        int answer;
        int defaultId;
    };
    // Closing a box answers Cancel where there is such a button; a box with OK alone answers OK.
    // The default is the first button unless an MB_DEFBUTTON flag names another: the third button
    // of Yes, No, Cancel is Cancel.
    const Case cases[] = {
        {MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2, IDYES, IDYES, IDNO},
        {MB_OKCANCEL | MB_ICONWARNING, IDCANCEL, IDCANCEL, IDOK},
        {MB_OKCANCEL, 0, IDCANCEL, IDOK},
        {MB_OK | MB_ICONERROR, 0, IDOK, IDOK},
        {MB_YESNOCANCEL | MB_DEFBUTTON3, IDNO, IDNO, IDCANCEL},
    };
    for (const Case& c : cases) {
        int seenDefault = 0;
        UINT seenType = 0;
        // Set again for each case, since it captures that round's variables by reference. It must
        // both read the box and answer it, as MessageBoxW doesn't return before then.
        SetModalHook([&](HWND box) {
            for (const auto& w : Snapshot()) {
                if (w.hwnd != box) continue;
                seenType = w.boxType;
                // The button type is a number in the low bits and not a set of flags, so it is
                // masked and compared; testing a single bit would also match other types, such as
                // an automatic check box.
                for (const auto& ctl : w.controls)
                    if ((ctl.style & BS_TYPEMASK) == BS_DEFPUSHBUTTON && ctl.className == u"Button")
                        seenDefault = ctl.id;
            }
            if (c.press)
                Click(GetDlgItem(box, c.press));
            else
                CloseWindow(box);
        });
        EXPECT_EQ(MessageBoxW(nullptr, u"Удалить 'mail01'?", u"Консоль", c.type), c.answer);
        EXPECT_EQ(seenDefault, c.defaultId);
        EXPECT_EQ(seenType, c.type);
    }
    // The last hook refers to variables that ended with the loop, so it mustn't outlive this test.
    SetModalHook(nullptr);
}

TEST(UiModalLoop, DialogWithANestedBoxTimersAndEndDialog) {
    // Static, because the dialog procedure must convert to a plain function pointer and so can't
    // capture anything. They are reset below so that a repeated run starts from zero.
    static int timerTicks;
    static int boxAnswer;
    timerTicks = 0;
    boxAnswer = 0;
    auto proc = [](HWND h, UINT msg, WPARAM w, LPARAM) -> INT_PTR {
        if (msg == WM_INITDIALOG) {
            SetTimer(h, 7, 10, nullptr);
            return TRUE;
        }
        // The order of the conditions matters: the counter moves only for timer 7. The third tick
        // stops the timer, so the final count is exactly 3 however long the dialog stays open.
        if (msg == WM_TIMER && w == 7 && ++timerTicks == 3) KillTimer(h, 7);
        if (msg == WM_COMMAND && LOWORD(DWORD(w)) == 110) {
            boxAnswer = MessageBoxW(h, u"Продолжить?", u"Консоль", MB_YESNO);
            return TRUE;
        }
        if (msg == WM_COMMAND && LOWORD(DWORD(w)) == IDOK) {
            EndDialog(h, 42);
            return TRUE;
        }
        return FALSE;
    };
    std::vector<HWND> modals;
    // Called for the dialog and again for the box it opens; the number of windows seen so far
    // tells which one this is. The click on 110 is what makes the procedure open the box.
    SetModalHook([&](HWND w) {
        modals.push_back(w);
        if (modals.size() == 1) {
            Click(GetDlgItem(w, 110));
        } else {
            // The owner stays disabled while the box is up.
            EXPECT_FALSE(IsWindowEnabled(modals[0]));
            Click(GetDlgItem(w, IDNO));
            // Posted to the dialog's thread, with the handle copied into the callback because the
            // list of windows is a local of the test.
            RunOnWindowThread(modals[0], [d = modals[0]] {
                // Let the timer run out before the dialog ends.
                SetTimer(d, 8, 60, [](HWND d2, UINT, UINT_PTR, DWORD) {
                    KillTimer(d2, 8);
                    Click(GetDlgItem(d2, IDOK));
                });
            });
        }
    });
    INT_PTR r = DialogBoxParamW(Self(), MAKEINTRESOURCEW(10), nullptr, proc, 0);
    SetModalHook(nullptr);
    EXPECT_EQ(r, 42);
    EXPECT_EQ(boxAnswer, IDNO);
    EXPECT_EQ(timerTicks, 3);
    ASSERT_EQ(modals.size(), 2u);
    // Both windows were seen by the hook, and the dialog's handle is dead once the call has
    // returned.
    EXPECT_FALSE(IsWindow(modals[0]));
    // A template that doesn't exist gives -1, which a caller can tell from an ended dialog's
    // result such as 42.
    EXPECT_EQ(DialogBoxParamW(Self(), MAKEINTRESOURCEW(999), nullptr, proc, 0), -1);
}

TEST(UiModalLoop, QuitEndsTheLoopAndReachesTheOuterOne) {
    // Posted to the dialog's own thread, because PostQuitMessage concerns the queue of the thread
    // that calls it.
    SetModalHook([](HWND w) { RunOnWindowThread(w, [] { PostQuitMessage(5); }); });
    INT_PTR r = DialogBoxParamW(
        Self(), MAKEINTRESOURCEW(10), nullptr,
        [](HWND, UINT, WPARAM, LPARAM) -> INT_PTR { return FALSE; }, 0);
    SetModalHook(nullptr);
    // The dialog wasn't ended by EndDialog, so its result is 0; the exit code 5 has to be read
    // from the quit message itself.
    EXPECT_EQ(r, 0);
    MSG m;
    EXPECT_FALSE(GetMessageW(&m, nullptr, 0, 0))
        << "the quit is posted again for the caller's loop";
    EXPECT_EQ(m.wParam, 5u);
}

TEST(UiPopupMenu, ReturnsTheChosenCommand) {
    HMENU m = CreatePopupMenu();
    AppendMenuW(m, MF_STRING, 40, u"&Подключиться");
    AppendMenuW(m, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(m, MF_STRING | MF_GRAYED, 41, u"&Отключиться");
    // Filled from a snapshot while the menu is open and checked after it has closed.
    std::vector<MenuItemView> shown;
    SetModalHook([&](HWND w) {
        for (auto& v : Snapshot())
            if (v.hwnd == w) shown = v.menu;
        EXPECT_FALSE(ChooseMenuItem(w, 41)) << "a grayed item cannot be chosen";
        ChooseMenuItem(w, 40);
    });
    // TPM_RETURNCMD makes the call return the chosen id in place of sending a command, which is
    // why no owner window is needed.
    EXPECT_EQ(TrackPopupMenu(m, TPM_RETURNCMD | TPM_RIGHTBUTTON, 0, 0, 0, nullptr, nullptr), 40);
    // Choosing 0 stands for leaving the menu without a choice, and the call then returns 0. Real
    // items therefore need ids other than 0.
    SetModalHook([](HWND w) { ChooseMenuItem(w, 0); });
    EXPECT_EQ(TrackPopupMenu(m, TPM_RETURNCMD, 0, 0, 0, nullptr, nullptr), 0);
    SetModalHook(nullptr);
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0].text, u"&Подключиться");
    EXPECT_TRUE(shown[1].separator);
    EXPECT_TRUE(shown[2].grayed);
    DestroyMenu(m);
}

// --- Owner-data lists ----------------------------------------------------------------------

TEST(UiOwnerData, HundredThousandRowsDrawnThroughCacheHints) {
    // Counts what the list asks its owner for. The starting bounds lie outside the range of rows,
    // so the first request sets both of them.
    struct Source {
        std::vector<std::pair<int, int>> hints;
        int asked = 0;
        int lowest = 1 << 30, highest = -1;
    } src;
    Log log;
    // Has to be in place before the dialog is made, which is why this test makes the window itself
    // and doesn't use Dialog. It captures src by reference, so the reset further down takes effect
    // here too.
    log.extra = [&](HWND, UINT msg, WPARAM, LPARAM l) -> INT_PTR {
        if (msg != WM_NOTIFY) return FALSE;
        auto* n = reinterpret_cast<NMHDR*>(l);
        if (n->code == LVN_ODCACHEHINT) {
            auto* h = reinterpret_cast<NMLVCACHEHINT*>(l);
            src.hints.emplace_back(h->iFrom, h->iTo);
        }
        if (n->code == LVN_GETDISPINFOW) {
            auto* di = reinterpret_cast<NMLVDISPINFOW*>(l);
            ++src.asked;
            src.lowest = std::min(src.lowest, di->item.iItem);
            src.highest = std::max(src.highest, di->item.iItem);
            std::string s = std::to_string(di->item.iItem);
            // The digits are plain ASCII, so widening them character by character gives correct
            // UTF-16. Each row's text is made from its index, which lets the snapshot be checked
            // against the row number.
            std::u16string t = u"№" + std::u16string(s.begin(), s.end());
            std::copy(t.begin(), t.end(), di->item.pszText);
            di->item.pszText[t.size()] = 0;
        }
        return FALSE;
    };
    HWND d = CreateDialogParamW(Self(), MAKEINTRESOURCEW(30), nullptr, CALLBACK_Record,
                                reinterpret_cast<LPARAM>(&log));
    HWND list = GetDlgItem(d, 300);
    LVCOLUMNW col{};
    col.mask = LVCF_TEXT | LVCF_WIDTH;
    col.pszText = const_cast<LPWSTR>(u"Объект");
    col.cx = 200;
    SendMessageW(list, LVM_INSERTCOLUMNW, 0, LPARAM(&col));
    // Only the number of rows is given, no data. The list starts with 20 rows in view, so it sends
    // one hint for rows 0 to 19 and asks for 20 texts, not 100000.
    SendMessageW(list, LVM_SETITEMCOUNT, 100000, 0);
    EXPECT_EQ(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0), 100000);
    ASSERT_EQ(src.hints.size(), 1u);
    EXPECT_EQ(src.hints[0], std::make_pair(0, 19));
    EXPECT_EQ(src.asked, 20);

    // A clean count for the next view, with the bounds back at their outer values.
    src = Source{};
    // First row 73000 and 25 rows in view, so the last one is 73000 + 25 - 1 = 73024. The requests
    // come by way of the queue, so the test pumps until all 25 have arrived.
    ASSERT_TRUE(ListScroll(list, 73000, 25));
    ASSERT_TRUE(PumpUntil([&] { return src.asked == 25; }));
    EXPECT_EQ(src.hints, (std::vector<std::pair<int, int>>{{73000, 73024}}));
    EXPECT_EQ(src.lowest, 73000);
    EXPECT_EQ(src.highest, 73024);

    ASSERT_TRUE(ListClick(list, 73010, false));
    ASSERT_TRUE(PumpUntil([&] { return SendMessageW(list, LVM_GETSELECTEDCOUNT, 0, 0) == 1; }));
    // Starting from -1 searches the whole list, and the index returned is the row's own, not its
    // place in the view.
    EXPECT_EQ(SendMessageW(list, LVM_GETNEXTITEM, WPARAM(-1), LVNI_SELECTED), 73010);
    // 25 rows are asked for but the list ends at 99999, so 10 remain, 99990 to 99999, and the
    // snapshot must hold no more than these.
    ASSERT_TRUE(ListScroll(list, 99990, 25));
    ASSERT_TRUE(PumpUntil([&] { return src.highest == 99999; }));
    for (const auto& w : Snapshot()) {
        if (w.hwnd != d) continue;
        ASSERT_EQ(w.controls[0].rowCount, 100000);
        ASSERT_EQ(w.controls[0].rows.size(), 10u) << "only the rows in view";
        EXPECT_EQ(w.controls[0].rows[0].index, 99990);
        EXPECT_EQ(w.controls[0].rows[0].cells[0], u"№99990");
    }
    EXPECT_LT(src.asked, 100) << "nothing but the rows shown was asked for";
    DestroyWindow(d);
}

// A column sized to its contents is as wide as its longest text, so no item is cut;
// with the heading counted as well when asked.
TEST(UiListView, AColumnSizedToItsContentsFitsItsLongestText) {
    Dialog d(10);
    HWND list = d.Item(106);
    LVCOLUMNW col{};
    col.mask = LVCF_TEXT | LVCF_WIDTH;
    col.pszText = const_cast<LPWSTR>(u"a rather long heading of the column");
    col.cx = 50;
    SendMessageW(list, LVM_INSERTCOLUMNW, 0, LPARAM(&col));
    // Reads the width from the snapshot, as the front end would; -1 means that the control wasn't
    // found, and the check for a positive width catches that.
    auto width = [&] {
        for (const auto& w : Snapshot())
            if (w.hwnd == d.hwnd)
                for (const auto& c : w.controls)
                    if (c.id == 106) return c.columns.at(0).width;
        return -1;
    };
    // With no items yet there is nothing to measure, and the column must still keep a visible
    // width.
    SendMessageW(list, LVM_SETCOLUMNWIDTH, 0, LPARAM(LVSCW_AUTOSIZE));
    const int empty = width();
    EXPECT_GT(empty, 0);
    // The longest text stands in the middle, so measuring just the first or the last item would
    // fail the test.
    for (const char16_t* text : {u"short", u"SRV1\\Maildir\\Second Storage Group", u"mid"}) {
        LVITEMW item{};
        item.mask = LVIF_TEXT;
        // An index beyond the end appends the item, so the texts keep the order of the list above.
        item.iItem = 100;
        item.pszText = const_cast<LPWSTR>(text);
        SendMessageW(list, LVM_INSERTITEMW, 0, LPARAM(&item));
    }
    SendMessageW(list, LVM_SETCOLUMNWIDTH, 0, LPARAM(LVSCW_AUTOSIZE));
    const int fitted = width();
    EXPECT_GE(fitted, 31 * 6) << "the longest item's 31 characters";
    // The heading is longer than the longest item, so counting it must make the column wider.
    SendMessageW(list, LVM_SETCOLUMNWIDTH, 0, LPARAM(LVSCW_AUTOSIZE_USEHEADER));
    EXPECT_GT(width(), fitted);
    // A positive number is a plain width and replaces the fitted one.
    SendMessageW(list, LVM_SETCOLUMNWIDTH, 0, 80);
    EXPECT_EQ(width(), 80);
}

// --- Threads ---------------------------------------------------------------------------------

TEST(UiThreads, WorkersPostToTheWindowsThreadAndSendAcross) {
    Dialog d(10);
    DWORD uiThread = GetCurrentThreadId();
    // Written on one thread and read on another, hence atomic. Zero means "not yet": neither a
    // thread id nor the expected length is 0.
    std::atomic<DWORD> ranOn{0};
    std::atomic<LRESULT> sent{0};
    std::jthread worker([&] {
        RunOnWindowThread(d.hwnd, [&] { ranOn = GetCurrentThreadId(); });
        // A window of another thread: the call runs there, and its answer comes back.
        sent = SendMessageW(d.hwnd, WM_GETTEXTLENGTH, 0, 0);
    });
    // This thread has to handle messages while it waits. SendMessageW in the worker doesn't return
    // until this thread has answered, so joining first would block both for good.
    ASSERT_TRUE(PumpUntil([&] { return ranOn != 0 && sent != 0; }));
    worker.join();
    EXPECT_EQ(ranOn.load(), uiThread);
    EXPECT_EQ(sent.load(), 4);  // "Поля"
}

TEST(UiThreads, GlobalInterfaceTableHandsAnInterfaceToAnotherThread) {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    RegisterUiClasses();
    IGlobalInterfaceTable* git = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IGlobalInterfaceTable, reinterpret_cast<void**>(&git)),
              S_OK);
    IStream* stream = nullptr;
    ASSERT_EQ(CreateStreamOnGlobalMemory(nullptr, TRUE, &stream), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(git->RegisterInterfaceInGlobal(stream, IID_IStream, &cookie), S_OK);
    // The table keeps its own reference, so the stream lives on after this release; the other
    // thread's fetch depends on it.
    stream->Release();
    // Starts as a failure, so S_OK can come only from the call on the other thread.
    HRESULT there = E_FAIL;
    std::jthread other([&] {
        IStream* s = nullptr;
        // Yields a new reference for this thread, which it releases after writing.
        there = git->GetInterfaceFromGlobal(cookie, IID_IStream, reinterpret_cast<void**>(&s));
        if (s) {
            ULONG n = 0;
            s->Write("abc", 3, &n);
            s->Release();
        }
    });
    // The join comes before the result is read: there is a plain variable, and the join is what
    // makes the other thread's write visible here.
    other.join();
    EXPECT_EQ(there, S_OK);
    EXPECT_EQ(git->RevokeInterfaceFromGlobal(cookie), S_OK);
    IUnknown* gone = nullptr;
    // After the revocation the cookie stands for nothing, and using it is an error rather than a
    // way to get the old stream.
    EXPECT_EQ(git->GetInterfaceFromGlobal(cookie, IID_IUnknown, reinterpret_cast<void**>(&gone)),
              E_INVALIDARG);
    git->Release();
    CoUninitialize();
}

TEST(UiCursor, AWaitCursorIsShownUntilThePreviousOneComesBack) {
    HCURSOR wait = LoadCursorW(nullptr, IDC_WAIT);
    ASSERT_NE(wait, nullptr);
    // An id that isn't a system cursor gives null, so a wrong name doesn't pass for a real cursor.
    EXPECT_EQ(LoadCursorW(nullptr, MAKEINTRESOURCEW(1)), nullptr);
    // SetCursor returns the cursor it replaces. Code that shows the wait cursor has to keep that
    // value and put it back, as the lines below do.
    HCURSOR before = SetCursor(wait);
    EXPECT_EQ(CurrentCursor(), IDC_WAIT_ID);
    EXPECT_EQ(SetCursor(before), wait);
    EXPECT_NE(CurrentCursor(), IDC_WAIT_ID);
}

// --- Templates -------------------------------------------------------------------------------

TEST(UiDialogTemplate, ParsesGroupsAndRefusesWhatIsNotATemplate) {
    DialogTemplate t;
    std::string why;
    ASSERT_TRUE(
        ParseDialogTemplate("dialog 187 99 \"Метка сообщения\"\n"
                            "check 527 \"Доба&вить метку\"\n"
                            "group 530 \"Положение\"\n"
                            "  radio 528 \"В &начало\" group\n"
                            "  radio 529 \"В &конец\" 10 20 50 10\n"
                            "end\n"
                            "edit 429 \"\" limit=100\n",
                            &t, &why))
        << why;
    EXPECT_EQ(t.caption, u"Метка сообщения");
    ASSERT_EQ(t.controls.size(), 5u);
    // The controls are numbered in the order they are written: check 0, group box 1, the radios 2
    // and 3, edit 4. Both radios point at index 1; the edit comes after the end statement and so
    // has no group.
    EXPECT_EQ(t.controls[2].group, 1);
    EXPECT_EQ(t.controls[3].group, 1);
    EXPECT_TRUE(t.controls[3].hasRect);
    // The right edge is the left plus the width: 10 + 50.
    EXPECT_EQ(t.controls[3].rect.right, 60);
    EXPECT_EQ(t.controls[4].group, -1);
    // One fault each, in order: empty input, no dialog statement first, a second one, an unknown
    // word, an id that isn't a number, a group left open, an end without a group, an unclosed
    // text, a negative limit, and a coordinate and a width above 4000.
    const char* bad[] = {
        "",
        "edit 1 \"\"\n",
        "dialog 10 10 \"x\"\ndialog 10 10 \"y\"\n",
        "dialog 10 10 \"x\"\nwidget 1 \"\"\n",
        "dialog 10 10 \"x\"\nedit one \"\"\n",
        "dialog 10 10 \"x\"\ngroup 1 \"g\"\n",
        "dialog 10 10 \"x\"\nend\n",
        "dialog 10 10 \"x\nedit 1 \"\"\n",
        "dialog 10 10 \"x\"\nedit 1 \"\" limit=-3\n",
        "dialog 10 10 \"x\"\nedit 1 \"\" 1 2 3 99999\n",
        "dialog 99999 10 \"x\"\n",
    };
    for (const char* b : bad) EXPECT_FALSE(ParseDialogTemplate(b, &t, &why)) << b;
}

}  // namespace

// The Z order is the children's order: what a page shows first, and where a window
// made later (an ActiveX host at its static's place) goes.
TEST(UiZOrder, TopAndAfterASiblingMoveAChildAmongItsSiblings) {
    HWND page = CreateWindowExW(0, WC_DIALOGW, u"Страница", WS_POPUP | WS_VISIBLE, 0, 0, 200, 100,
                                nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(page, nullptr);
    auto child = [&](int id) {
        // For a child window the menu parameter carries the control's id, hence the cast.
        return CreateWindowExW(0, WC_STATICW, u"", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10, page,
                               reinterpret_cast<HMENU>(std::intptr_t(id)), nullptr, nullptr);
    };
    HWND a = child(1), b = child(2), c = child(3);
    // Walks from the first child along its next siblings, so the list runs from the top of the Z
    // order to the bottom.
    auto order = [&] {
        std::vector<HWND> o;
        for (HWND h = GetWindow(page, GW_CHILD); h; h = GetWindow(h, GW_HWNDNEXT)) o.push_back(h);
        return o;
    };
    // The second argument names the window to stand behind: c goes right after a, so a, b, c
    // becomes a, c, b.
    ASSERT_TRUE(SetWindowPos(c, a, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE));
    EXPECT_EQ(order(), (std::vector<HWND>{a, c, b}));
    ASSERT_TRUE(SetWindowPos(b, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE));
    EXPECT_EQ(order(), (std::vector<HWND>{b, a, c}));
    // Without a Z order change, or after a window that is no sibling, nothing moves.
    ASSERT_TRUE(SetWindowPos(c, HWND_TOP, 5, 5, 0, 0, SWP_NOSIZE | SWP_NOZORDER));
    // The page is the parent and not a sibling of c. The call still succeeds but leaves the order
    // as it was.
    ASSERT_TRUE(SetWindowPos(c, page, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE));
    EXPECT_EQ(order(), (std::vector<HWND>{b, a, c}));
    // A child made with a size has its place in the snapshot.
    int left = -1;
    for (const auto& w : Snapshot())
        for (const auto& v : w.controls)
            if (w.hwnd == page && v.hwnd == c) left = v.rect.left;
    // The 5 comes from the earlier move that kept size and order, which shows that the position
    // was taken even though the order wasn't touched.
    EXPECT_EQ(left, 5);
    DestroyWindow(page);
}

TEST(UiSnapshot, AShownChildDialogIsDrawnInPlaceAndAMadeControlInTheFrameAroundIt) {
    HWND dialog = CreateWindowExW(0, WC_DIALOGW, u"Мастер", WS_POPUP | WS_VISIBLE, 0, 0, 300, 200,
                                  nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(dialog, nullptr);
    // The frame covers 10 to 210 across and 10 to 110 down. The first text, at 20,20, lies inside
    // it; the second, at 150 down, lies below.
    HWND frame =
        CreateWindowExW(0, WC_BUTTONW, u"Рамка", WS_CHILD | WS_VISIBLE | BS_GROUPBOX, 10, 10, 200,
                        100, dialog, reinterpret_cast<HMENU>(7), nullptr, nullptr);
    HWND inside = CreateWindowExW(0, WC_STATICW, u"внутри", WS_CHILD | WS_VISIBLE, 20, 20, 50, 10,
                                  dialog, reinterpret_cast<HMENU>(8), nullptr, nullptr);
    HWND outside = CreateWindowExW(0, WC_STATICW, u"вне", WS_CHILD | WS_VISIBLE, 20, 150, 50, 10,
                                   dialog, reinterpret_cast<HMENU>(9), nullptr, nullptr);
    // Makes a child dialog with one text in it. The text itself is visible in both cases, so the
    // hidden step shows that a hidden parent keeps its children out of the snapshot.
    auto step = [&](bool shown) {
        HWND d = CreateWindowExW(0, WC_DIALOGW, u"", WS_CHILD | (shown ? WS_VISIBLE : 0), 0, 120,
                                 200, 30, dialog, nullptr, nullptr, nullptr);
        CreateWindowExW(0, WC_STATICW, shown ? u"шаг" : u"скрытый", WS_CHILD | WS_VISIBLE, 0, 0, 50,
                        10, d, reinterpret_cast<HMENU>(10), nullptr, nullptr);
        return d;
    };
    HWND shown = step(true);
    step(false);
    // Right behind the frame's text: drawn before what follows it.
    ASSERT_TRUE(SetWindowPos(shown, inside, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE));
    std::vector<std::u16string> texts;
    // -2 means "not seen", so that it can't be taken for -1, the snapshot's value for a control in
    // no group.
    int group = -2, frameAt = -1, outsideGroup = -2;
    for (const auto& w : Snapshot()) {
        if (w.hwnd != dialog) continue;
        for (std::size_t i = 0; i < w.controls.size(); ++i) {
            const auto& v = w.controls[i];
            texts.push_back(v.text);
            if (v.hwnd == frame) frameAt = int(i);
            if (v.hwnd == inside) group = v.group;
            if (v.hwnd == outside) outsideGroup = v.group;
        }
    }
    EXPECT_EQ(texts, (std::vector<std::u16string>{u"Рамка", u"внутри", u"шаг", u"вне"}));
    // A control's group is the frame's position in the same list of controls, not its id or its
    // handle.
    EXPECT_EQ(group, frameAt);
    EXPECT_EQ(outsideGroup, -1);
    DestroyWindow(dialog);
}

// --- Fonts and keys ------------------------------------------------------------------------

const ControlView* ViewOf(HWND control) {
    // Static so that the returned pointer outlives the call. The next call replaces the list, so a
    // result is to be used at once and not kept.
    static std::vector<WindowView> shown;
    shown = Snapshot();
    for (const auto& w : shown)
        for (const auto& c : w.controls)
            if (c.hwnd == control) return &c;
    return nullptr;
}

TEST(UiFonts, ControlsHaveTheTemplatesFaceAndShowTheFontTheyAreGiven) {
    Dialog d(40);
    ASSERT_NE(d.hwnd, nullptr);
    HWND text = d.Item(400);
    auto face = reinterpret_cast<HFONT>(SendMessageW(text, WM_GETFONT, 0, 0));
    ASSERT_NE(face, nullptr) << "the dialog manager hands every control the template's face";
    // The control and its dialog share one font handle, so the face is made once for the whole
    // dialog.
    EXPECT_EQ(face, reinterpret_cast<HFONT>(SendMessageW(d.hwnd, WM_GETFONT, 0, 0)));
    LOGFONTW font{};
    ASSERT_EQ(GetObjectW(face, sizeof font, &font), int(sizeof font));
    EXPECT_EQ(std::u16string(font.lfFaceName), u"MS Sans Serif");
    // A negative height asks for the height of the characters themselves, without the space above
    // them.
    EXPECT_EQ(font.lfHeight, -11);
    EXPECT_EQ(ViewOf(text)->fontWeight, FW_NORMAL);
    // A page's bold and italic copies of that face, as the pages make them.
    font.lfWeight = FW_BOLD;
    // A new font made from the changed description; the face in use isn't altered, which is why
    // the dialog's other controls keep their normal weight.
    HFONT bold = CreateFontIndirectW(&font);
    font.lfWeight = FW_NORMAL;
    font.lfItalic = 1;
    HFONT italic = CreateFontIndirectW(&font);
    SendMessageW(text, WM_SETFONT, reinterpret_cast<WPARAM>(bold), TRUE);
    EXPECT_EQ(SendMessageW(text, WM_GETFONT, 0, 0), reinterpret_cast<LRESULT>(bold));
    EXPECT_EQ(ViewOf(text)->fontWeight, FW_BOLD);
    EXPECT_FALSE(ViewOf(text)->fontItalic);
    EXPECT_EQ(ViewOf(d.Item(401))->fontWeight, FW_NORMAL) << "only the control given the font";
    // Replaces the bold font entirely: the weight falls back to normal because the italic copy was
    // made after lfWeight had been reset.
    SendMessageW(text, WM_SETFONT, reinterpret_cast<WPARAM>(italic), TRUE);
    EXPECT_EQ(ViewOf(text)->fontWeight, FW_NORMAL);
    EXPECT_TRUE(ViewOf(text)->fontItalic);
    DestroyWindow(d.hwnd);
    // The face the dialog made goes with it; the pages' own fonts stay theirs.
    EXPECT_EQ(GetObjectW(face, sizeof font, &font), 0);
    // Success shows that both fonts still existed after the dialog had gone: a control only
    // borrows a font set with WM_SETFONT, and whoever made it has to delete it.
    EXPECT_TRUE(DeleteObject(bold));
    EXPECT_TRUE(DeleteObject(italic));
}

// Leaves out the focus and edit lines that moving between controls produces, so that the key cases
// compare clicks alone.
std::vector<std::string> Clicks(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.find("BN_CLICKED") != std::string::npos) out.push_back(l);
    return out;
}

// Escape, Enter and Tab as a dialog routes them, in a dialog with a step standing in it
// as the rule wizard's do: what each key does from each control.
TEST(UiKeys, EscapeEnterAndTabAreRoutedAsADialogDoes) {
    struct Case {
        const char* what;
        int control;  // in the dialog, or 402 in its step
        UINT key;
        bool shift;
        std::vector<std::string> told;  // the buttons' clicks the dialog is told, in order
        int focus;                      // the control with the focus afterwards
    };
    const Case cases[] = {
        {"Escape in a multi-line edit cancels", 402, VK_ESCAPE, false, {"2 BN_CLICKED"}, 402},
        {"Escape in a field cancels", 401, VK_ESCAPE, false, {"2 BN_CLICKED"}, 401},
        {"Enter stays in a multi-line edit that wants it", 402, VK_RETURN, false, {}, 402},
        {"Enter in a multi-line edit without it: the default button",
         403,
         VK_RETURN,
         false,
         {"1 BN_CLICKED"},
         403},
        {"Enter in a field: the default button", 401, VK_RETURN, false, {"1 BN_CLICKED"}, 401},
        {"Enter on a push button presses it", 406, VK_RETURN, false, {"406 BN_CLICKED"}, 406},
        {"Tab into the step", 401, VK_TAB, false, {}, 402},
        {"Tab out of the step", 402, VK_TAB, false, {}, 403},
        {"Tab to the checked radio of a group", 403, VK_TAB, false, {}, 405},
        {"Shift+Tab back out of the group", 405, VK_TAB, true, {}, 403},
        {"Tab from the last stop to the first", 2, VK_TAB, false, {}, 401},
        {"Shift+Tab from the first to the last", 401, VK_TAB, true, {}, 2},
    };
    // Each case gets a fresh dialog, so focus and checks left by one key can't affect the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Dialog d(40);
        ASSERT_NE(d.hwnd, nullptr);
        Log stepLog;
        HWND step = CreateDialogParamW(Self(), MAKEINTRESOURCEW(41), d.hwnd, CALLBACK_Record,
                                       reinterpret_cast<LPARAM>(&stepLog));
        ASSERT_NE(step, nullptr);
        // Puts the step right after the first field. Tab follows the order of the children, so
        // this is what makes the path 401, 402 in the step, then 403.
        ASSERT_TRUE(SetWindowPos(step, d.Item(401), 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE));
        // In a radio group Tab stops at the checked button, so checking 405 decides where the
        // group is entered.
        CheckDlgButton(d.hwnd, 405, BST_CHECKED);
        HWND from = c.control == 402 ? GetDlgItem(step, 402) : d.Item(c.control);
        HWND to = c.focus == 402 ? GetDlgItem(step, 402) : d.Item(c.focus);
        // Drops what setting up the dialog and checking the radio have put in the log.
        d.Take();
        ASSERT_TRUE(PressKey(from, c.key, c.shift));
        EXPECT_TRUE(PumpUntil([&] { return GetFocus() == to; }));
        // A click a key made is posted: it is in by the time the queue is empty.
        EXPECT_EQ(Clicks(d.Take()), c.told);
        EXPECT_EQ(GetFocus(), to);
        EXPECT_EQ(Clicks(stepLog.lines), std::vector<std::string>{}) << "the step has no buttons";
    }
    Dialog d(40);
    EXPECT_FALSE(PressKey(d.Item(401), u'a', false)) << "what a key types comes as text";
    // A disabled default button is not pressed by Enter.
    EnableWindow(d.Item(1), FALSE);
    d.Take();
    ASSERT_TRUE(PressKey(d.Item(401), VK_RETURN, false));
    EXPECT_EQ(Clicks(d.Take()), std::vector<std::string>{});
}

TEST(UiKeys, EscapeInAWizardsPageCancelsItAndEnterGoesOn) {
    SheetFixture f(2);
    INT_PTR r = f.Run(PSH_WIZARD, [&](HWND sheet) {
        // Enter in a field of the first page acts as Next. The page's window is read when the step
        // runs; page 1's handle is still null as the steps are listed.
        Steps(sheet, {[&] { PressKey(GetDlgItem(f.pages[0].hwnd, 201), VK_RETURN, false); },
                      [&, sheet] {
                          EXPECT_EQ(SendMessageW(sheet, PSM_GETCURRENTPAGEHWND, 0, 0),
                                    LRESULT(f.pages[1].hwnd));
                          f.lines.push_back("--");
                          PressKey(GetDlgItem(f.pages[1].hwnd, 201), VK_ESCAPE, false);
                      }});
    });
    EXPECT_EQ(r, 0);
    std::vector<std::string> tail(std::find(f.lines.begin(), f.lines.end(), "--"), f.lines.end());
    // Cancelling resets each page that was made, in index order and not just the current one, and
    // asks neither to let go first.
    EXPECT_EQ(tail, (std::vector<std::string>{"--", "reset 0", "reset 1"}));
    EXPECT_NE(std::find(f.lines.begin(), f.lines.end(), "next 0"), f.lines.end());
}

TEST(UiNotifications, DatePickerStartsAtThePresentAndKeepsItsCalendar) {
    Dialog d(10);
    SYSTEMTIME now{}, shown{};
    GetLocalTime(&now);
    // A picker that has never been set reports a valid date. The test compares just year and month
    // with the clock, so a change of second or hour between the two readings does no harm.
    ASSERT_EQ(SendDlgItemMessageW(d.hwnd, 109, DTM_GETSYSTEMTIME, 0, LPARAM(&shown)), GDT_VALID);
    EXPECT_EQ(shown.wYear, now.wYear);
    EXPECT_EQ(shown.wMonth, now.wMonth);
    // An unset FILETIME's date, a month 13 and a day before the calendar's first are
    // refused; what the picker showed stays.
    const SYSTEMTIME kept{2026, 5, 0, 9, 10, 0, 0, 0};
    // Gives the picker a date unlike the present one, so that the values read back at the end
    // can't come from its starting state.
    ASSERT_TRUE(SendDlgItemMessageW(d.hwnd, 109, DTM_SETSYSTEMTIME, GDT_VALID, LPARAM(&kept)));
    for (SYSTEMTIME refused :
         {SYSTEMTIME{1601, 1, 1, 1, 0, 0, 0, 0}, SYSTEMTIME{2026, 13, 0, 1, 0, 0, 0, 0},
          SYSTEMTIME{1752, 9, 0, 13, 0, 0, 0, 0}}) {
        EXPECT_FALSE(
            SendDlgItemMessageW(d.hwnd, 109, DTM_SETSYSTEMTIME, GDT_VALID, LPARAM(&refused)))
            << refused.wYear << "-" << refused.wMonth << "-" << refused.wDay;
    }
    // Read back after the three refusals: each must have left the earlier 9 May 2026 whole, not
    // half replaced.
    SendDlgItemMessageW(d.hwnd, 109, DTM_GETSYSTEMTIME, 0, LPARAM(&shown));
    EXPECT_EQ(shown.wYear, 2026);
    EXPECT_EQ(shown.wMonth, 5);
    EXPECT_EQ(shown.wDay, 9);
}

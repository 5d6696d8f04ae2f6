// The anti-spam sheet's three pages in a sheet of their own thread, over a session on
// the real configuration manager and a copy of the default configuration file, with
// the SMTP filter sink's binding in this test's binding store and the real
// registration program switching it: what each page shows and writes back, that the
// switch acts only once the sheet's sections are stored, and the pages' refusals.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "config/cfgmgr.h"
#include "console/antispam/antispampages.h"
#include "console/mutualpoint.h"
#include "console/serverconn.h"
#include "console/tests/answerboxes.h"
#include "console/tests/fakewatchdog.h"
#include "console/tests/realconfig.h"
#include "outsidecfg/asscannercfg.h"
#include "outsidecfg/scanmgrcfg.h"
#include "platform/com.h"
#include "platform/module.h"
#include "platform/smtpbindings.h"
#include "platform/text.h"
#include "platform/ui/controls.h"
#include "platform/ui/model.h"
#include "platform/ui/prsht.h"
#include "sections/asrulescfg.h"
#include "sections/spamcfg.h"
#include "testing/temp_root.h"

namespace {

using namespace console;
using namespace console::antispam;
using consoletest::FakeService;
using platform::ComPtr;

// These numbers index m_pages and are also the tab positions Show passes to SheetPage, so they
// must follow the order in which OpenSheet lists the pages.
constexpr int kGeneral = 0, kActions = 1, kAdvanced = 2;

// Reads the binding store anew at each call, so it sees what the registration program has just
// done. A missing binding also gives false: a false result alone does not tell a gone binding from
// a disabled one.
bool SinkEnabled() {
    auto binding = platform::smtpbind::FindSinkBinding(kSmtpSinkBindingId);
    return binding && binding->enabled;
}

// Two threads take part in each test: the test's own and the one that runs the sheet. SetUp
// readies the configuration and a registered service, OpenSheet connects and starts the sheet, and
// ApplySheet, Section and the direct page calls go through OnSheet to the sheet's thread. Bind and
// EditStored come before OpenSheet in the tests, since the pages load their values as they are
// shown.
class AntiSpamPages : public ::testing::Test {
protected:
    void SetUp() override {
        // COM is initialised per thread: this call serves the test's thread, and the sheet's
        // thread makes its own in OpenSheet.
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        platform::ui::RegisterUiClasses();
        FakeService::productKind = 2;
        m_configuration.Open({"Config", "ASRulesCfg", "SpamNetCfg", "OutsideSections"});
        // A failed assertion inside Open returns from Open only, so it is checked here before the
        // manager is used below.
        if (HasFatalFailure()) return;
        m_service = std::make_unique<consoletest::RegisteredService>(m_configuration.manager.get());
        ASSERT_TRUE(m_service->registered);
    }
    void TearDown() override {
        // The order matters: the pages and the session work over the connection, the service was
        // built on the manager, and the COM pointers must be released before CoUninitialize.
        CloseSheet();
        m_connection.Disconnect();
        m_service.reset();
        m_configuration.Close();
        CoUninitialize();
    }

    // The id is the one SinkEnabled looks up. The assertion leaves only this function, so a test
    // goes on after a failed Bind, marked as failed.
    static void Bind(bool enabled) {
        platform::smtpbind::Binding b;
        b.source = u"1";
        b.eventType = platform::smtpbind::kInboundCommandEvent;
        b.id = kSmtpSinkBindingId;
        b.enabled = enabled;
        b.sinkClass = u"tvg4esmtp.SmtpEvtFilter";
        ASSERT_EQ(platform::smtpbind::AddBinding(b), 0);
    }

    // Stores a changed "local" section as another console would have.
    template <class I, class F>
    void EditStored(REFIID iid, F&& change) {
        // Callers must pass the interface id that belongs to I; the change then runs on the stored
        // section before the sheet reads it.
        m_configuration.EditStored<I>(iid, std::forward<F>(change));
    }

    // The anti-spam sheet as the server node builds it, on a thread of its own; its
    // first page is shown.
    void OpenSheet() {
        m_connection.SetServerName(nullptr);
        bool retry = false;
        ASSERT_EQ(m_connection.Connect(&retry), S_OK);
        m_session = CMutualPointHolder::Attach(new CTVGPSMutualPoint(0, &m_connection));
        m_pages = {new CAsGeneralPage(m_session), new CAsActionsPage(m_session),
                   new CAsAdvancedPage(m_session)};
        std::vector<HPROPSHEETPAGE> handles;
        // The page handles are made here, on the test's thread, before the sheet's thread starts.
        for (CSettingsPage* page : m_pages) handles.push_back(page->Create());
        // The handles are captured by value because the thread outlives OpenSheet: PropertySheetW
        // returns only when the sheet is closed, and that ends the thread.
        m_sheet = std::jthread([handles] {
            CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
            // The captured vector is const inside the lambda, while phpage takes a non-const
            // pointer, hence this copy.
            std::vector<HPROPSHEETPAGE> pages = handles;
            PROPSHEETHEADERW header{};
            header.dwSize = sizeof header;
            header.pszCaption = u"Защита от нежелательной почты";
            header.nPages = UINT(pages.size());
            header.phpage = pages.data();
            PropertySheetW(&header);
            CoUninitialize();
        });
        // The page window appears on the other thread, so it is polled for: 500 rounds of 10 ms,
        // about 5 seconds, before the assertion below gives up.
        for (int i = 0; i < 500 && !m_pages[0]->GetPageWindow(); ++i) Sleep(10);
        ASSERT_NE(m_pages[0]->GetPageWindow(), nullptr);
        // A page dialog is a child of the sheet, so its parent is the frame that SheetPage,
        // OnSheet and the Cancel click need.
        m_sheetWindow = GetParent(m_pages[0]->GetPageWindow());
        // The window handle can be visible before the page has finished loading. An empty job
        // returns once the sheet's thread has come round to it, so the tests use the same call to
        // let clicks and typing take effect.
        OnSheet([] {});
    }
    // Turns to the page (its dialog is made, registered and loaded the first time).
    HWND Show(int index) {
        platform::ui::SheetPage(m_sheetWindow, index);
        // A page made earlier already has its window and ends the loop at once; a new one gets the
        // same 5 seconds as in OpenSheet. A window that never comes is returned as null.
        for (int i = 0; i < 500 && !m_pages[std::size_t(index)]->GetPageWindow(); ++i) Sleep(10);
        OnSheet([] {});
        return m_pages[std::size_t(index)]->GetPageWindow();
    }
    // Runs the work on the sheet's thread and waits for it, at most 60 seconds. An assertion that
    // fails inside the work leaves only the work's own lambda, so done is still set and the caller
    // goes on.
    template <class F>
    void OnSheet(F&& work) {
        std::promise<void> done;
        ASSERT_TRUE(platform::ui::RunOnWindowThread(m_sheetWindow, [&] {
            work();
            done.set_value();
        }));
        ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    }
    // The sheet's OK or Apply as one pass over the pages shown, with the commit.
    BOOL ApplySheet() {
        // Starting from FALSE makes a job that never ran count as a failed Apply.
        BOOL ok = FALSE;
        OnSheet([&] { ok = m_session->ApplyPages(nullptr, false); });
        return ok;
    }
    void CloseSheet() {
        // Makes a second call harmless: a test may close the sheet itself, and TearDown closes it
        // again. It also covers a sheet that was never started.
        if (!m_sheet.joinable()) return;
        // Cancel ends PropertySheetW and with it the thread. The join must come before the pages
        // and the session are dropped, because the sheet's thread uses both until then.
        platform::ui::Click(GetDlgItem(m_sheetWindow, IDCANCEL));
        m_sheet.join();
        m_sheetWindow = nullptr;
        m_pages.clear();
        m_session.reset();
    }
    // Asks the session and not the configuration manager, so a test can see what a page's Apply
    // wrote even when no commit has run.
    template <class I>
    ComPtr<I> Section(REFIID iid) {
        ComPtr<I> section;
        OnSheet([&] { section = m_session->GetSectionAs<I>(iid); });
        return section;
    }
    // The buffer is zeroed, so a control that is not there gives an empty string; text beyond 1023
    // characters is cut.
    static std::u16string Text(HWND page, int id) {
        char16_t text[1024] = {};
        GetDlgItemTextW(page, id, text, 1024);
        return text;
    }
    // CB_GETCURSEL gives a negative value when nothing is selected, and that is returned as -1
    // instead of being used as an item index.
    static LONG ComboData(HWND page, int id) {
        HWND combo = GetDlgItem(page, id);
        const LRESULT at = SendMessageW(combo, CB_GETCURSEL, 0, 0);
        return at < 0 ? -1 : LONG(SendMessageW(combo, CB_GETITEMDATA, WPARAM(at), 0));
    }
    // The reverse of ComboData: Choose wants a position, while the tests name an action. It gives
    // -1 when no item carries the data.
    static int IndexOfData(HWND page, int id, LONG data) {
        HWND combo = GetDlgItem(page, id);
        const LRESULT n = SendMessageW(combo, CB_GETCOUNT, 0, 0);
        for (int i = 0; i < n; ++i)
            if (LONG(SendMessageW(combo, CB_GETITEMDATA, WPARAM(i), 0)) == data) return i;
        return -1;
    }

    consoletest::RealConfiguration m_configuration;
    // Held by pointer because it needs the manager, which exists only after m_configuration.Open.
    std::unique_ptr<consoletest::RegisteredService> m_service;
    CServerConnection m_connection;
    CMutualPointHolder m_session;
    // Plain pointers that the fixture never deletes; CloseSheet just forgets them once the sheet's
    // thread has ended.
    std::vector<CSettingsPage*> m_pages;
    // A jthread joins in its destructor, so a sheet left open would hang the test there; TearDown
    // closes it first.
    std::jthread m_sheet;
    HWND m_sheetWindow = nullptr;
};

// --- General page -----------------------------------------------------------------------

TEST_F(AntiSpamPages, TheSwitchActsOnlyOnceTheSheetIsStoredAndNotWhenThePassStops) {
    Bind(true);
    OpenSheet();
    HWND general = m_pages[kGeneral]->GetPageWindow();
    EXPECT_EQ(IsDlgButtonChecked(general, 317), BST_CHECKED);
    platform::ui::Click(GetDlgItem(general, 317));
    OnSheet([] {});
    // Showing the page brings it into the pass: ApplyPages goes over the pages shown, and without
    // this the bad value could not stop the General page's change.
    HWND advanced = Show(kAdvanced);
    platform::ui::TypeText(GetDlgItem(advanced, 505), u"0");
    OnSheet([] {});
    {
        // The Advanced page refuses its value: nothing is stored, and the SMTP road
        // still filters.
        consoletest::AnswerBoxes boxes(IDOK);
        // The refusal opens a modal box on the sheet's thread. AnswerBoxes answers it with OK and
        // keeps its text; unanswered, it would hold up ApplySheet until OnSheet times out.
        EXPECT_FALSE(ApplySheet());
        ASSERT_EQ(boxes.texts.size(), 1u);
        EXPECT_EQ(boxes.texts[0], u"Значение поля должно быть числом в интервале от 1 до 9");
    }
    // The box on the General page is already off, yet the binding is still on: the switch waits
    // for the whole pass.
    EXPECT_TRUE(SinkEnabled());
    // Accepted now, but the service cannot be told of the scanner's new settings (this
    // test's service has no scanner administration): the commit stops, and so does
    // the switch.
    platform::ui::TypeText(GetDlgItem(advanced, 505), u"4");
    OnSheet([] {});
    {
        consoletest::AnswerBoxes boxes(IDOK);
        EXPECT_FALSE(ApplySheet());
        ASSERT_EQ(boxes.texts.size(), 1u);
        EXPECT_NE(boxes.texts[0].find(u"ScanMgr"), std::u16string::npos) << "the account";
    }
    EXPECT_TRUE(SinkEnabled());
    // Cancelling drops the changes of this session. The next OpenSheet makes a new session and new
    // pages, which read the binding as still on, so a single click turns the box off again.
    CloseSheet();
    m_connection.Disconnect();

    // The same change alone is stored, and the registration program switches the
    // binding after the commit; unchanged, a second pass leaves it as it is.
    OpenSheet();
    general = m_pages[kGeneral]->GetPageWindow();
    platform::ui::Click(GetDlgItem(general, 317));
    OnSheet([] {});
    EXPECT_TRUE(SinkEnabled());
    // Only the General page has been shown this time, so no scanner settings are in the pass and
    // the commit goes through.
    EXPECT_TRUE(ApplySheet());
    EXPECT_FALSE(SinkEnabled());
    EXPECT_TRUE(ApplySheet());
    EXPECT_FALSE(SinkEnabled());
    // Restoring the defaults switches filtering on again.
    platform::ui::Click(GetDlgItem(general, 292));
    OnSheet([] {});
    EXPECT_EQ(IsDlgButtonChecked(general, 317), BST_CHECKED);
    // The binding is off at this point and the default is on, so restoring the default counts as a
    // change that the next pass must carry out.
    EXPECT_TRUE(m_session->IsModified());
    EXPECT_TRUE(ApplySheet());
    EXPECT_TRUE(SinkEnabled());
}

TEST_F(AntiSpamPages, AGoneBindingShowsFilteringOffAndAnApplyThatCannotTellFails) {
    // No binding of the sink: its state cannot be read.
    OpenSheet();
    HWND general = m_pages[kGeneral]->GetPageWindow();
    EXPECT_EQ(IsDlgButtonChecked(general, 317), BST_UNCHECKED);
    // The box stays usable here, unlike in the next test, where the rules section itself cannot be
    // read.
    EXPECT_TRUE(IsWindowEnabled(GetDlgItem(general, 317)));
    consoletest::AnswerBoxes boxes(IDOK);
    EXPECT_FALSE(ApplySheet());
    ASSERT_EQ(boxes.texts.size(), 1u);
    // Finding the text at position 0 is a starts-with check; what follows the heading is left
    // open. The double space belongs to the expected text.
    EXPECT_EQ(boxes.texts[0].rfind(u"Не удается  выполнить операцию:\n", 0), 0u) << "report";
}

TEST_F(AntiSpamPages, ASectionThatCannotBeReadDisablesTheSwitchAndTheSheetStillApplies) {
    Bind(true);
    // The rules section's class is gone: the manager cannot make the section.
    HMODULE library =
        LoadLibraryW(platform::ToUtf16(platform::testing::BinDir() + "/libASRulesCfg.so").c_str());
    // The library is loaded only to call its own DllUnregisterServer. This must happen after
    // SetUp, which opens the configuration with this module, and before the sheet first asks for
    // the section.
    ASSERT_NE(library, nullptr);
    auto unregister =
        reinterpret_cast<HRESULT (*)()>(GetProcAddress(library, "DllUnregisterServer"));
    ASSERT_NE(unregister, nullptr);
    ASSERT_EQ(unregister(), S_OK);
    // The function pointer is invalid once the library is freed, so this comes after the call.
    FreeLibrary(library);
    // The report shows while the sheet opens, so only the message box is answered,
    // not the sheet (a modal window too).
    std::vector<std::u16string> reports;
    // The hook is called for the sheet as well as for the box. It looks through the direct
    // children for a Static with text, which marks the report; empty ones, such as a message box's
    // icon, are passed over, and a window with no such child is left open.
    platform::ui::SetModalHook([&](HWND box) {
        for (HWND c = GetWindow(box, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
            char16_t cls[32] = {}, text[1024] = {};
            GetClassNameW(c, cls, 32);
            GetWindowTextW(c, text, 1024);
            if (std::u16string_view(cls) == u"Static" && text[0]) {
                reports.emplace_back(text);
                platform::ui::Click(GetDlgItem(box, IDOK));
                return;
            }
        }
    });
    OpenSheet();
    // The hook refers to the local reports, so it is removed before they are read and before
    // AnswerBoxes takes over.
    platform::ui::SetModalHook(nullptr);
    HWND general = m_pages[kGeneral]->GetPageWindow();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].rfind(u"Не удается  выполнить операцию:\n", 0), 0u);
    consoletest::AnswerBoxes boxes(IDOK);
    EXPECT_EQ(IsDlgButtonChecked(general, 317), BST_UNCHECKED);
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(general, 317)));
    EXPECT_TRUE(ApplySheet());
    // The section that failed to load must not stay in the session, or the commit would have
    // something to store.
    EXPECT_EQ(m_session->CachedSectionCount(), 0u);
    // The disabled box shows unchecked, but that is not a person's choice: applying it would
    // switch filtering off merely because a read failed.
    EXPECT_TRUE(SinkEnabled());
    EXPECT_TRUE(boxes.texts.empty());
}

// --- Actions page -----------------------------------------------------------------------

TEST_F(AntiSpamPages, ActionsShowAsStoredAndAreWrittenBackWithTheMarksOnlyOfDeliveredMail) {
    Bind(true);
    platform::Bstr tag(u"[SPAM]");
    // Spam rejected though its mark is set, suspicious mail to junk with a mark at the
    // end, formal mail of an unknown action, obscene mail passed with the status
    // header; only the last keeps a copy.
    EditStored<IASRulesCfg>(IID_IASRulesCfg, [&](IASRulesCfg* rules) {
        // Each entry holds the action, the copy flag and the mark: insert flag, text, place,
        // status header flag. The second, for example, sends mail to junk without a copy and puts
        // [SPAM] at the end. The 7 in the third is an action that no combo item carries.
        const ASActionT stored[4] = {{asatReject, 0, {1, tag.get(), asmpAtTheBeginning, 0}},
                                     {asatToJunk, 0, {1, tag.get(), asmpAtTheEnd, 0}},
                                     {ASActionTypeT(7), 0, {0, nullptr, asmpAtTheBeginning, 0}},
                                     {asatPass, 1, {1, tag.get(), asmpAtTheBeginning, 1}}};
        for (int i = 0; i < 4; ++i) ASSERT_EQ(rules->setAction(ASActionForT(i), stored[i]), S_OK);
    });
    OpenSheet();
    HWND page = Show(kActions);
    // The button ids do not run in step with the combo ids, so each pair is spelled out. The
    // unknown action 7 shows as no selection, -1, and its button is off; the list keeps its 4
    // items, so the stray value is not added.
    const struct {
        int combo, button;
        LONG shown;
        bool markable;
    } shown[] = {{455, 438, asatReject, false},
                 {456, 434, asatToJunk, true},
                 {457, 436, -1, false},
                 {458, 437, asatPass, true}};
    for (const auto& s : shown) {
        SCOPED_TRACE(s.combo);
        EXPECT_EQ(ComboData(page, s.combo), s.shown);
        EXPECT_EQ(IsWindowEnabled(GetDlgItem(page, s.button)) != FALSE, s.markable);
        EXPECT_EQ(SendMessageW(GetDlgItem(page, s.combo), CB_GETCOUNT, 0, 0), 4);
    }
    // One flag out of four, the obscene mail's, is enough to check the box.
    EXPECT_EQ(IsDlgButtonChecked(page, 302), BST_CHECKED);
    EXPECT_FALSE(m_session->IsModified()) << "loading marks nothing changed";

    // Suspicious mail is now rejected too: its button goes, and its mark with it.
    platform::ui::Choose(GetDlgItem(page, 456), IndexOfData(page, 456, asatReject));
    OnSheet([] {});
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(page, 434)));
    EXPECT_TRUE(m_session->IsModified());
    // Calls this page's Apply alone, without the commit, so the results are read below from the
    // session's section.
    OnSheet([&] { EXPECT_TRUE(m_pages[kActions]->Apply()); });
    ComPtr<IASRulesCfg> rules = Section<IASRulesCfg>(IID_IASRulesCfg);
    // What Apply must have written. A category whose mail is not delivered loses its mark
    // entirely: suspicious mail had [SPAM] at the end and now has no text and the place back at
    // the beginning. The unselected combo writes -1, so the stored 7 is not kept.
    const struct {
        LONG action;
        DWORD insert;
        std::u16string text;
        ASMarkPlaceT place;
    } written[] = {{asatReject, 0, u"", asmpAtTheBeginning},
                   {asatReject, 0, u"", asmpAtTheBeginning},
                   {-1, 0, u"", asmpAtTheBeginning},
                   {asatPass, 1, u"[SPAM]", asmpAtTheBeginning}};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        ASActionT a{};
        ASSERT_EQ(rules->getAction(ASActionForT(i), &a), S_OK);
        EXPECT_EQ(LONG(a.asat), written[i].action);
        EXPECT_EQ(a.dwSave, i == 3 ? 1u : 0u) << "an untouched box keeps each category's flag";
        EXPECT_EQ(a.asmrk.dwInsertMark, written[i].insert);
        EXPECT_EQ(platform::BstrView(a.asmrk.bsMarkString), written[i].text);
        EXPECT_EQ(a.asmrk.asmp, written[i].place);
        // Holds for obscene mail too, which was stored with this flag at 1.
        EXPECT_EQ(a.asmrk.dwInsertXSpamStatus, 0u);
        // getAction hands the caller a string to free; SysFreeString accepts null, so entries
        // without a mark need no check.
        SysFreeString(a.asmrk.bsMarkString);
    }
    // The box changed by a person speaks for all four, and so it stays after the Apply.
    for (DWORD save : {0u, 1u}) {
        SCOPED_TRACE(save);
        // The box starts checked, so the first click clears it and all four flags become 0. The
        // second sets it and all four become 1, including the three that were stored as 0.
        platform::ui::Click(GetDlgItem(page, 302));
        OnSheet([&] { EXPECT_TRUE(m_pages[kActions]->Apply()); });
        for (int i = 0; i < 4; ++i) {
            ASActionT a{};
            ASSERT_EQ(rules->getAction(ASActionForT(i), &a), S_OK);
            EXPECT_EQ(a.dwSave, save) << i;
            SysFreeString(a.asmrk.bsMarkString);
        }
    }
}

TEST_F(AntiSpamPages, TheMarkDialogChangesThePageOnlyWhenAnsweredOk) {
    Bind(true);
    OpenSheet();
    HWND page = Show(kActions);
    // The defaults send spam to junk: its mark can be set.
    ASSERT_EQ(ComboData(page, 455), asatToJunk);
    ASSERT_TRUE(IsWindowEnabled(GetDlgItem(page, 438)));
    // Cancel comes first, so the page's mark is still empty when the OK round begins. The value
    // serves both as the button id to click and as the outcome to expect.
    for (int answer : {IDCANCEL, IDOK}) {
        SCOPED_TRACE(answer);
        // Cleared in each round, so that the check below tells of this answer only.
        m_session->SetModifiedFlag(FALSE);
        std::jthread person;
        // The dialog's modal loop keeps the sheet's thread busy, so the clicks and typing come
        // from a thread of their own, which lets the hook return at once.
        platform::ui::SetModalHook([&](HWND dialog) {
            person = std::jthread([dialog, answer] {
                platform::ui::Click(GetDlgItem(dialog, 527));
                // The text takes typing once the box has enabled it.
                HWND edit = GetDlgItem(dialog, 429);
                for (int i = 0; i < 500 && !IsWindowEnabled(edit); ++i) Sleep(10);
                platform::ui::TypeText(edit, u"[Спам]");
                platform::ui::Click(GetDlgItem(dialog, answer));
            });
        });
        // The button's click as the page receives it; the dialog runs inside it.
        OnSheet([&] {
            // The low word carries the control id and the high word the notification. The send
            // returns only after the dialog has closed, so the checks that follow see its final
            // result.
            SendMessageW(page, WM_COMMAND, WPARAM(438u | (BN_CLICKED << 16)),
                         reinterpret_cast<LPARAM>(GetDlgItem(page, 438)));
        });
        platform::ui::SetModalHook(nullptr);
        // The thread exists only if a dialog opened, hence the check.
        if (person.joinable()) person.join();
        EXPECT_EQ(m_session->IsModified() != FALSE, answer == IDOK);
        ASMarkT mark{};
        // m_pages holds base pointers; the cast relies on kActions being the position of the
        // Actions page.
        static_cast<CAsActionsPage*>(m_pages[kActions])->MarkDialog(asafSpam).GetMark(&mark);
        EXPECT_EQ(mark.dwInsertMark, answer == IDOK ? 1u : 0u);
        EXPECT_EQ(platform::BstrView(mark.bsMarkString), answer == IDOK ? u"[Спам]" : u"");
    }
}

// --- Advanced page ----------------------------------------------------------------------

TEST_F(AntiSpamPages, AdvancedValuesReachTheScannerTheSmtpPoolAndBothPortsButNoAddress) {
    Bind(true);
    EditStored<IASScannerCfg>(IID_IASScannerCfg,
                              [](IASScannerCfg* s) { ASSERT_EQ(s->setScanTimeout(1500), S_OK); });
    // The two address pairs differ: the SMTP side's is not the anti-spam service's.
    EditStored<ISpamNetCfg>(IID_ISpamNetCfg, [](ISpamNetCfg* s) {
        ASSERT_EQ(s->setASIP(platform::Bstr(u"10.0.0.5").get()), S_OK);
        ASSERT_EQ(s->setTvg4eIP(platform::Bstr(u"127.0.0.1").get()), S_OK);
        ASSERT_EQ(s->setTvg4ePort(2300), S_OK);
    });
    // The in-process count of each pool before the sheet opens, kept by position, to show later
    // that only one pool changed.
    std::vector<std::pair<std::u16string, DWORD>> poolsBefore;
    {
        ComPtr<IScanMgrCfg> scanMgr;
        platform::Bstr ns(u"local");
        ComPtr<IUnknown> section;
        ASSERT_EQ(m_configuration.manager->RequestObject(ns.get(), IID_IScanMgrCfg, FALSE,
                                                         section.put(), nullptr),
                  S_OK);
        ASSERT_EQ(section.As(&scanMgr), S_OK);
        DWORD n = 0;
        ClientEngineT* pools = nullptr;
        ASSERT_EQ(scanMgr->getClientEngines(&n, &pools), S_OK);
        for (DWORD i = 0; i < n; ++i)
            poolsBefore.emplace_back(platform::BstrView(pools[i].Name), pools[i].InProcCount);
        // The names were copied into strings above, so the array can go.
        FreeClientEngines(pools, n);
    }
    OpenSheet();
    HWND page = Show(kAdvanced);
    // 1500 is shown in whole thousands: 1500 / 1000 = 1.
    EXPECT_EQ(Text(page, 229), u"1");
    EXPECT_FALSE(IsWindowVisible(GetDlgItem(page, 357)));
    EXPECT_FALSE(m_session->IsModified()) << "loading marks nothing changed";
    // The RBL link opens its help topic.
    platform::ui::Click(GetDlgItem(page, 513));
    OnSheet([] {});
    const std::vector<std::u16string> topics = platform::ui::HelpTopicsShown();
    ASSERT_FALSE(topics.empty());
    EXPECT_EQ(topics.back(), u"GuideZtr.chm::guide100.html");
    platform::ui::TypeText(GetDlgItem(page, 505), u"3");
    platform::ui::TypeText(GetDlgItem(page, 352), u"2400");
    OnSheet([] {});
    // Validate runs first and a refusal skips Apply. ApplySheet is not used, because this
    // fixture's service cannot take new scanner settings and the commit would stop.
    OnSheet([&] { EXPECT_TRUE(m_pages[kAdvanced]->Validate() && m_pages[kAdvanced]->Apply()); });

    ComPtr<IASScannerCfg> scanner = Section<IASScannerCfg>(IID_IASScannerCfg);
    DWORD value = 0;
    ASSERT_EQ(scanner->getEngineNumber(&value), S_OK);
    EXPECT_EQ(value, 3u);
    ASSERT_EQ(scanner->getScanTimeout(&value), S_OK);
    // The field was not touched, yet the stored 1500 becomes 1 * 1000 = 1000, because the page
    // writes back what it shows.
    EXPECT_EQ(value, 1000u);
    ComPtr<IScanMgrCfg> scanMgr = Section<IScanMgrCfg>(IID_IScanMgrCfg);
    DWORD n = 0;
    ClientEngineT* pools = nullptr;
    ASSERT_EQ(scanMgr->getClientEngines(&n, &pools), S_OK);
    // The sizes must match before poolsBefore is indexed by the same i below.
    ASSERT_EQ(n, poolsBefore.size());
    bool smtpPool = false;
    for (DWORD i = 0; i < n; ++i) {
        const bool smtp = platform::BstrView(pools[i].Name) == u"ExchangeSmtpEvents";
        smtpPool = smtpPool || smtp;
        EXPECT_EQ(pools[i].InProcCount, smtp ? 3u : poolsBefore[i].second) << i;
    }
    FreeClientEngines(pools, n);
    // Without this check the loop would also pass if the SMTP pool were missing.
    EXPECT_TRUE(smtpPool);
    ComPtr<ISpamNetCfg> net = Section<ISpamNetCfg>(IID_ISpamNetCfg);
    // The one port field feeds both settings: the 2300 stored above is replaced by 2400 as well.
    for (auto [get, expected] : {std::pair{&ISpamNetCfg::getASPort, 2400u},
                                 std::pair{&ISpamNetCfg::getTvg4ePort, 2400u}}) {
        ASSERT_EQ((net.get()->*get)(&value), S_OK);
        EXPECT_EQ(value, expected);
    }
    // The addresses differ on purpose: had the page copied one over the other along with the port,
    // one of these checks would fail.
    for (auto [get, expected] : {std::pair{&ISpamNetCfg::getASIP, u"10.0.0.5"},
                                 std::pair{&ISpamNetCfg::getTvg4eIP, u"127.0.0.1"}}) {
        BSTR address = nullptr;
        ASSERT_EQ((net.get()->*get)(&address), S_OK);
        EXPECT_EQ(platform::BstrView(address), expected);
        SysFreeString(address);
    }
}

TEST_F(AntiSpamPages, AdvancedValuesOutOfRangeAreRefusedWithTheirBoundsAndTheFocus) {
    Bind(true);
    OpenSheet();
    HWND page = Show(kAdvanced);
    // Each row gives a bad value, the good one that replaces it and the expected warning. The
    // values lie just outside the bounds, such as 901 for 1 to 900, and an empty field is refused
    // like a number out of range.
    const struct {
        int id;
        std::u16string typed, good, warning;
    } cases[] = {
        {505, u"0", u"4", u"Значение поля должно быть числом в интервале от 1 до 9"},
        {229, u"901", u"200", u"Значение поля должно быть числом в интервале от 1 до 900"},
        {229, u"0", u"200", u"Значение поля должно быть числом в интервале от 1 до 900"},
        {352, u"65536", u"2255", u"Значение поля должно быть числом в интервале от 1 до 65535"},
        {352, u"", u"2255", u"Значение поля должно быть числом в интервале от 1 до 65535"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        platform::ui::TypeText(GetDlgItem(page, c.id), c.typed);
        OnSheet([] {});
        consoletest::AnswerBoxes boxes(IDOK);
        // GetFocus answers for the calling thread only, so it must be asked in the same job on the
        // sheet's thread.
        OnSheet([&] {
            EXPECT_FALSE(m_pages[kAdvanced]->Validate());
            EXPECT_EQ(GetFocus(), GetDlgItem(page, c.id));
        });
        ASSERT_EQ(boxes.texts.size(), 1u);
        EXPECT_EQ(boxes.texts[0], c.warning);
        // Putting a good value back leaves the next row's field as the only bad one, so exactly
        // one box is expected each time.
        platform::ui::TypeText(GetDlgItem(page, c.id), c.good);
        OnSheet([] {});
    }
    consoletest::AnswerBoxes none(IDOK);
    // With every field good again, the page must pass without showing a box.
    OnSheet([&] { EXPECT_TRUE(m_pages[kAdvanced]->Validate()); });
    EXPECT_TRUE(none.texts.empty());
}

}  // namespace

// The template sheets run as the console runs them (a property sheet on a thread of
// its own over the pages the nodes add) and driven as a person would, against the
// real sections: a new notification template with its text and a test mail, the
// macro warning, refused names, a new report template with its schedule from the
// schedule control, edits that keep the template's identity, the folder check and the
// statistics page's deletion.
#include "console/templates/sheets.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

#include "console/propertychange.h"
#include "console/templates/notifynodes.h"
#include "console/templates/notifysheet.h"
#include "console/templates/reportnodes.h"
#include "console/templates/templateres.h"
#include "fixture.h"
#include "platform/ui/controls.h"
#include "platform/ui/prsht.h"
#include "schedules/tvgschedules.h"

namespace {

using namespace console;
using namespace console::templates;
using namespace templatestest;

// The pages MMC would put into the sheet.
class PageCollector final : public platform::ComObject<PageCollector, IPropertySheetCallback> {
public:
    // Pages are kept in the order they are added, which becomes the order of the sheet's tabs. The
    // page numbers passed to SheetRun::Turn depend on it.
    HRESULT AddPage(HPROPSHEETPAGE page) override {
        pages.push_back(page);
        return S_OK;
    }
    HRESULT RemovePage(HPROPSHEETPAGE) override { return E_NOTIMPL; }
    std::vector<HPROPSHEETPAGE> pages;
};

// Pumps this thread's messages (the property-change notification comes here) until
// the condition holds, 10 s at most.
template <class F>
bool WaitFor(F condition) {
    // The condition is tested before any message is taken, so one that already holds returns at
    // once. Otherwise there are 2000 rounds of 5 ms, and a last test after the final sleep.
    for (int i = 0; i < 2000; ++i) {
        if (condition()) return true;
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        Sleep(5);
    }
    return condition();
}

// Where the property-change notification of the sheets goes: as the console does,
// the session's OnPropertyChange with the console, scope side.
struct ChangeTarget {
    // Set in SetUp before the notify handle is made; DeliverChange passes it on with each
    // notification.
    IConsole2* console = nullptr;
    // Counts notifications over the whole test and is not reset, so a second successful save is
    // awaited as 2, not as 1.
    std::atomic<int> delivered{0};
};
// Called with the ChangeTarget that SetUp gave to MakeNotifyHandle. The count rises only after the
// delivery has returned, so a test that sees the new number can also rely on the node's refreshed
// rows.
void DeliverChange(void* context, LPARAM param, BOOL scope) {
    auto* target = static_cast<ChangeTarget*>(context);
    DeliverPropertyChange(param, target->console, scope);
    ++target->delivered;
}

// One sheet on its own thread. Message boxes over it are answered with `answer` (a
// box without that button with OK) and their texts kept.
class SheetRun {
public:
    // The hook is set before the thread starts, as it is the only way the sheet's window becomes
    // known. It runs for the sheet and for the message boxes over it, and the constructor returns
    // once the first page is up and idle.
    SheetRun(std::vector<HPROPSHEETPAGE> pages, int answer = IDOK) : m_answer(answer) {
        platform::ui::SetModalHook([this](HWND shown) {
            // Only the sheet has an Apply button, which tells it from a message box. It is
            // remembered and left open.
            if (GetDlgItem(shown, IDC_PS_APPLY)) {
                sheet = shown;
                return;
            }
            std::u16string all;
            for (HWND c = GetWindow(shown, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
                char16_t kind[32] = {}, text[2048] = {};
                GetClassNameW(c, kind, 32);
                GetWindowTextW(c, text, 2048);
                // Only static controls count, so button captions stay out of the kept text.
                // Several statics are joined without a separator.
                if (std::u16string_view(kind) == u"Static" && text[0]) all += text;
            }
            {
                // Boxes appear on the sheet's thread while the test reads the texts on its own,
                // hence the lock. The text is stored before the button is clicked, so a box that
                // has been answered is already in the list.
                std::lock_guard<std::mutex> lock(m_mu);
                m_texts.push_back(all);
            }
            HWND button = GetDlgItem(shown, m_answer);
            platform::ui::Click(button ? button : GetDlgItem(shown, IDOK));
        });
        // The pages are captured by copy because the constructor's parameter may be gone while the
        // sheet is still open.
        m_thread = std::jthread([this, pages] {
            // The sheet's thread needs a COM apartment of its own, since a page can host the
            // schedule as an ActiveX control.
            CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
            // A second copy, because the captured one is const inside the lambda and the header
            // takes a pointer to modifiable handles.
            std::vector<HPROPSHEETPAGE> list = pages;
            PROPSHEETHEADERW header{};
            header.dwSize = sizeof header;
            header.pszCaption = u"Шаблон";
            header.nPages = UINT(list.size());
            header.phpage = list.data();
            // Blocks until the sheet is closed, so done, set after it, means that the sheet is
            // gone and COM has been released on this thread.
            PropertySheetW(&header);
            CoUninitialize();
            done = true;
        });
        EXPECT_TRUE(WaitFor([this] { return sheet.load() && Page(); }));
        Settle();
    }
    // A sheet left open by a failed check is cancelled first, or the join would wait forever. The
    // hook uses this object, so it is removed only after the thread has ended.
    ~SheetRun() {
        if (!done && sheet.load()) platform::ui::Click(GetDlgItem(sheet, IDCANCEL));
        if (m_thread.joinable()) m_thread.join();
        platform::ui::SetModalHook(nullptr);
    }
    // Asks the sheet across threads for the page now in front, and gives null until the hook has
    // seen the sheet. Item looks only in that page, so a control on another page needs a Turn
    // first.
    HWND Page() const {
        return sheet.load()
                   ? reinterpret_cast<HWND>(SendMessageW(sheet, PSM_GETCURRENTPAGEHWND, 0, 0))
                   : nullptr;
    }
    HWND Item(int id) const { return GetDlgItem(Page(), id); }
    void Turn(int page) {
        platform::ui::SheetPage(sheet, page);
        Settle();
    }
    // Waits until the sheet's thread has worked through its queue. Each round queues a marker and
    // waits for it; three rounds let work that was queued by earlier work finish too. It returns
    // early when the sheet is closed.
    void Settle() {
        for (int round = 0; round < 3 && !done; ++round) {
            // Shared with the queued function, which may still run after this wait has given up.
            auto ran = std::make_shared<std::atomic<bool>>(false);
            if (!platform::ui::RunOnWindowThread(sheet, [ran] { *ran = true; })) return;
            // done also ends the wait, because a marker queued to a closing sheet may never run.
            EXPECT_TRUE(WaitFor([&] { return ran->load() || done.load(); }));
        }
    }
    // The button belongs to the sheet itself (OK, Apply), not to the page, so it is not looked up
    // through Item.
    void Press(int button) {
        platform::ui::Click(GetDlgItem(sheet, button));
        Settle();
    }
    std::vector<std::u16string> Texts() {
        std::lock_guard<std::mutex> lock(m_mu);
        return m_texts;
    }
    // Takes effect from the next box on; atomic, as the hook reads it on the sheet's thread.
    void Answer(int button) { m_answer = button; }
    bool Finished() {
        return WaitFor([this] { return done.load(); });
    }

    std::atomic<HWND> sheet{nullptr};
    std::atomic<bool> done{false};

private:
    std::atomic<int> m_answer;
    // The destructor joins this by hand. Members are destroyed in reverse order, so the jthread's
    // own join would come only after m_texts and m_mu were gone, while the hook could still use
    // them.
    std::jthread m_thread;
    std::mutex m_mu;
    std::vector<std::u16string> m_texts;
};

class TemplateSheets : public TemplatesTest {
protected:
    void SetUp() override {
        TemplatesTest::SetUp();
        m_target.console = static_cast<IConsole2*>(m_console);
        // A window that is never shown, made on the test's thread. It ties the notifications to
        // this thread, so they arrive only while WaitFor pumps messages.
        m_ui =
            CreateWindowExW(0, WC_STATICW, u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
        m_handle = platform::ui::MakeNotifyHandle(&DeliverChange, &m_target, m_ui, TRUE);
    }
    // The handle refers to the window and to m_target, so it is freed before the window, and the
    // base fixture goes last.
    void TearDown() override {
        if (m_handle) MMCFreeNotifyHandle(m_handle);
        if (m_ui) DestroyWindow(m_ui);
        TemplatesTest::TearDown();
    }
    // Asks the node for its pages the way MMC does, with the handle through which the pages report
    // their changes. The handles are returned by copy, as the collector ends with this call.
    std::vector<HPROPSHEETPAGE> PagesOf(CConsoleNode* node) {
        ComPtr<PageCollector> collector;
        EXPECT_EQ(PageCollector::CreateObject(collector.put()), S_OK);
        EXPECT_EQ(node->CreatePropertyPages(collector.get(), m_handle), S_OK);
        return collector->pages;
    }
    // The one stored notification template (a test failure when not exactly one).
    NotifyRecord OnlyNotifyTemplate() {
        auto s = Request<INoticeCfg>(IID_INoticeCfg, false);
        UINT n = 0;
        NotifyItemT* items = nullptr;
        EXPECT_EQ(s->getNotifications(&n, &items), S_OK);
        EXPECT_EQ(n, 1u);
        NotifyRecord r;
        // All items are cleared even when there are more than expected. The record is taken from
        // the first before its clearing, so it must hold texts of its own.
        for (UINT i = 0; i < n; ++i) {
            if (i == 0) r = NotifyRecord(items[i]);
            NotifyItemClear(items[i]);
        }
        CoTaskMemFree(items);
        return r;
    }
    ReportRecord OnlyReportTemplate() {
        auto s = Request<IReportCfg>(IID_IReportCfg, false);
        ULONG n = 0;
        ReportDescr* r = nullptr;
        EXPECT_EQ(s->GetReports(&n, &r), S_OK);
        EXPECT_EQ(n, 1u);
        // With nothing stored an empty record is returned, so the test reports the wrong count and
        // does not read past an empty array.
        ReportRecord out = n ? ReportRecord(r[0]) : ReportRecord();
        FreeReportDescrs(r, n);
        return out;
    }
    ChangeTarget m_target;
    HWND m_ui = nullptr;
    LONG_PTR m_handle = 0;
};

TEST(TemplateMacros, TheWarningListsUnknownAndUnfitTokens) {
    EXPECT_EQ(MacroWarningList(u"%VIRUS_NAME% найден в %OBJECT_NAME%", 1), u"");
    // The macro accepted for type 1 above is listed for type 4: whether a known macro fits depends
    // on the type.
    EXPECT_EQ(MacroWarningList(u"%VIRUS_NAME%", 4), u"%VIRUS_NAME%");
    // Letter case counts, so the lower-case spelling is an unknown token.
    EXPECT_EQ(MacroWarningList(u"%virus_name%", 1), u"%virus_name%");
    // A single percent sign opens no token.
    EXPECT_EQ(MacroWarningList(u"100% чисто", 1), u"");
    // The carriage return and the line feed each become a space, so a token cannot break the list,
    // which holds one token a line.
    EXPECT_EQ(MacroWarningList(u"%A\r\nB%", 1), u"%A  B%");
    // 28 letters and two percent signs make 30 characters, the longest token shown whole. The next
    // one has 31 and is cut to 27 and three dots, which is 30 again.
    const std::u16string thirty = u"%" + std::u16string(28, u'X') + u"%";
    EXPECT_EQ(MacroWarningList(thirty, 1), thirty);
    const std::u16string longer = u"%" + std::u16string(29, u'Y') + u"%";
    EXPECT_EQ(MacroWarningList(longer, 1), longer.substr(0, 27) + u"...");
    std::u16string twelve;
    for (int i = 0; i < 12; ++i) twelve += u"%T" + std::u16string(1, char16_t(u'a' + i)) + u"% ";
    const std::u16string list = MacroWarningList(twelve, 1);
    // Twelve distinct tokens, %Ta% to %Tl%, are more than the list takes: it stops at ten line
    // breaks, and the twelfth token does not appear.
    EXPECT_EQ(std::count(list.begin(), list.end(), u'\n'), 10);
    EXPECT_EQ(list.find(u"%Tl%"), std::u16string::npos);
    // Unknown tokens first, then the macros the type does not admit.
    EXPECT_EQ(MacroWarningList(u"%VIRUS_NAME% %NOPE%", 5), u"%NOPE%\n%VIRUS_NAME%");
}

TEST_F(TemplateSheets, ANewNotificationTemplateIsStoredOnceWithItsTextAndSendsATestMail) {
    CNotifyTemplatesNode node(m_data, nullptr, &m_connection);
    node.Populate();
    // Runs the pages of the node itself, which for notifications are those of a new template.
    SheetRun run(PagesOf(&node));
    ASSERT_TRUE(run.Page());
    EXPECT_EQ(platform::ui::Snapshot().empty(), false);
    platform::ui::TypeText(run.Item(318), u"Вирус найден");
    platform::ui::Choose(run.Item(300), 0);  // "О зараженном объекте"
    // Lets the page handle the edits before the sheet turns away from it.
    run.Settle();
    run.Turn(1);
    platform::ui::TypeText(run.Item(319), u"Вирус %VIRUS_NAME%");
    platform::ui::TypeText(run.Item(320), u"В %OBJECT_NAME% найден %VIRUS_NAME% (%SERVER_NAME%)");
    run.Settle();
    run.Turn(2);
    platform::ui::TypeText(run.Item(323), u"admin@example.org");
    run.Settle();
    // The test mail goes out before anything has been applied, so it is made from what the pages
    // hold and not from a stored template.
    platform::ui::Click(run.Item(331));
    run.Settle();
    ASSERT_TRUE(WaitFor([&] { return !run.Texts().empty(); }));
    EXPECT_EQ(run.Texts().back(), u"Сообщение отправлено.");
    {
        // The service's lists are guarded by its own lock, so the test takes it to read them.
        std::lock_guard<std::mutex> guard(Service::lock);
        ASSERT_EQ(Service::testMails.size(), 1u);
        // The address has 17 characters and the bar after it is the 18th, so this also checks that
        // nothing follows the address in its field.
        EXPECT_EQ(Service::testMails[0].substr(0, 18), u"admin@example.org|");
    }
    // Apply saves and leaves the sheet open, which the second save below needs.
    run.Press(IDC_PS_APPLY);
    NotifyRecord stored = OnlyNotifyTemplate();
    EXPECT_EQ(platform::BstrView(stored->bsName), u"Вирус найден");
    EXPECT_EQ(stored->type, nttVirusFound);
    EXPECT_EQ(platform::BstrView(stored->bsSubj), u"Вирус %VIRUS_NAME%");
    EXPECT_EQ(platform::BstrView(stored->bsEmailNotifyTo), u"admin@example.org");
    // The test never switches mailing on; a new template has it enabled from the start.
    EXPECT_EQ(stored->dwEmailNotifyEnabled, 1u);
    // The node learns of it and shows one row.
    ASSERT_TRUE(WaitFor([&] { return m_target.delivered.load() == 1; }));
    EXPECT_EQ(node.ResultItems().size(), 1u);
    // Applied again after a change: replaced, not added a second time.
    run.Turn(1);
    platform::ui::TypeText(run.Item(319), u"Заражение: %VIRUS_NAME%");
    run.Settle();
    run.Press(IDOK);
    ASSERT_TRUE(run.Finished());
    stored = OnlyNotifyTemplate();
    EXPECT_EQ(platform::BstrView(stored->bsSubj), u"Заражение: %VIRUS_NAME%");
    // Two in total: one from Apply and one from OK.
    ASSERT_TRUE(WaitFor([&] { return m_target.delivered.load() == 2; }));
    EXPECT_EQ(node.ResultItems().size(), 1u);
    EXPECT_EQ(node.ResultItems()[0]->GetDisplayName(0), u"Вирус найден");
}

TEST_F(TemplateSheets, AnUnfitMacroOrATakenNameKeepsTheSheetOpenAndStoresNothing) {
    AddNotify(u"Занято", nttVirusFound);
    CNotifyTemplatesNode node(m_data, nullptr, &m_connection);
    node.Populate();
    // Message boxes are answered No at first, which here means not keeping the unfit macro.
    SheetRun run(PagesOf(&node), IDNO);
    // This type does not admit %VIRUS_NAME%, so the text typed next must raise the warning.
    platform::ui::Choose(run.Item(300), 3);  // "О спаме"
    run.Settle();
    run.Turn(1);
    platform::ui::TypeText(run.Item(320), u"Найден %VIRUS_NAME%");
    run.Settle();
    run.Press(IDOK);
    ASSERT_TRUE(WaitFor([&] { return !run.Texts().empty(); }));
    EXPECT_NE(run.Texts().back().find(u"%VIRUS_NAME%"), std::u16string::npos);
    // Press has already let the sheet settle, so a sheet that was going to close would have had
    // the time to do so.
    EXPECT_FALSE(run.done);
    EXPECT_EQ(NotifyNames(), (std::vector<std::u16string>{u"Занято"}));
    // Kept as it is, but under a name another template holds: refused.
    run.Answer(IDYES);
    run.Turn(0);
    platform::ui::TypeText(run.Item(318), u"Занято");
    run.Settle();
    run.Press(IDOK);
    // Three texts: the macro warning answered No, the same warning answered Yes at the second OK,
    // and then the refusal of the name. The name is thus checked after the macros.
    ASSERT_TRUE(WaitFor([&] { return run.Texts().size() >= 3; }));
    EXPECT_EQ(run.Texts().back(), LoadConsoleString(IDS_NOTIFY_NAME_EXISTS));
    EXPECT_FALSE(run.done);
    EXPECT_EQ(NotifyNames(), (std::vector<std::u16string>{u"Занято"}));
}

// The schedule control's own dialog on a page: the ActiveX host's child.
HWND ScheduleDialog(HWND page) {
    // Looks through the page's direct children for the ActiveX host and returns the window inside
    // it, or null when the page hosts no control.
    for (HWND c = GetWindow(page, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
        char16_t kind[32] = {};
        GetClassNameW(c, kind, 32);
        if (std::u16string_view(kind) == AXHOST_CLASSW) return GetWindow(c, GW_CHILD);
    }
    return nullptr;
}

TEST_F(TemplateSheets, ANewReportTemplateTakesItsScheduleAndKeepsItsIdentityWhenEdited) {
    CReportTemplatesNode node(m_data, nullptr, &m_connection);
    node.Populate();
    GUID id{};
    // The pages are built here and not by PagesOf, because this node's own pages are the
    // statistics ones. The lambda is called on the spot and leaves the new record's id behind for
    // the checks below.
    SheetRun run([&] {
        ComPtr<PageCollector> collector;
        EXPECT_EQ(PageCollector::CreateObject(collector.put()), S_OK);
        // A new template's sheet: what MMC asks the node for while it opens one.
        ReportRecord record = NewReportDefaults(u"C:\\Reports");
        ReportRecord::SetText(record->Name, u"Ежедневный");
        id = record->id;
        EXPECT_EQ(
            AddReportTemplatePages(collector.get(), m_handle, &m_connection, &node, record, true),
            S_OK);
        return collector->pages;
    }());
    ASSERT_TRUE(run.Page());
    run.Turn(1);
    HWND schedule = ScheduleDialog(run.Page());
    ASSERT_NE(schedule, nullptr) << "the schedule control is not hosted";
    EXPECT_EQ(IsDlgButtonChecked(schedule, 202), BST_CHECKED);  // weekly, on Friday
    // The choice is made inside the hosted control, not on the page, so the stored frequency below
    // shows that the page reads it back from the control.
    platform::ui::Click(GetDlgItem(schedule, 201));             // daily
    run.Settle();
    run.Turn(2);
    platform::ui::Click(run.Item(380));
    run.Settle();  // the address edits are enabled by the click
    platform::ui::TypeText(run.Item(323), u"boss@example.org");
    // A bar is not allowed in a Windows path, so Apply must refuse this folder with a message and
    // store nothing.
    platform::ui::TypeText(run.Item(303), u"C:\\Reports|x");
    run.Settle();
    run.Press(IDC_PS_APPLY);
    ASSERT_TRUE(WaitFor([&] { return !run.Texts().empty(); }));
    EXPECT_EQ(run.Texts().back(), LoadConsoleString(40072));
    EXPECT_TRUE(Reports().empty());
    // The refusal leaves the sheet usable: correcting the folder is enough, and the other fields
    // keep what was typed.
    platform::ui::TypeText(run.Item(303), u"C:\\Reports");
    run.Settle();
    run.Press(IDC_PS_APPLY);
    ReportRecord stored = OnlyReportTemplate();
    EXPECT_EQ(stored->id, id);
    EXPECT_EQ(stored->ReportFreq, 1u);  // daily
    EXPECT_EQ(stored->SendByEmail, 1u);
    EXPECT_EQ(platform::BstrView(stored->bsTo), u"boss@example.org");
    EXPECT_EQ(platform::BstrView(stored->PublishDir), u"C:\\Reports");
    EXPECT_GE(Service::reloads, 1);
    // Apply was pressed twice but only one notification came: the refused attempt sends none.
    ASSERT_TRUE(WaitFor([&] { return m_target.delivered.load() == 1; }));
    ASSERT_EQ(node.ResultItems().size(), 1u);
    // Renamed and applied twice: one template, under its first id.
    run.Turn(0);
    platform::ui::TypeText(run.Item(318), u"Каждый день");
    run.Settle();
    run.Press(IDC_PS_APPLY);
    platform::ui::TypeText(run.Item(316), u"Для руководства");
    run.Settle();
    run.Press(IDOK);
    ASSERT_TRUE(run.Finished());
    stored = OnlyReportTemplate();
    EXPECT_EQ(stored->id, id);
    EXPECT_EQ(platform::BstrView(stored->Name), u"Каждый день");
    EXPECT_EQ(platform::BstrView(stored->Desc), u"Для руководства");
    // Three successful saves: the first Apply, the Apply after the new name and the final OK.
    ASSERT_TRUE(WaitFor([&] { return m_target.delivered.load() == 3; }));
    ASSERT_EQ(node.ResultItems().size(), 1u);
    EXPECT_EQ(node.ResultItems()[0]->GetDisplayName(0), u"Каждый день");
}

TEST_F(TemplateSheets, TheStatisticsPageAsksBeforeItDeletes) {
    CReportTemplatesNode node(m_data, nullptr, &m_connection);
    SheetRun run(PagesOf(&node), IDNO);
    ASSERT_TRUE(run.Page());
    platform::ui::Click(run.Item(434));
    ASSERT_TRUE(WaitFor([&] { return run.Texts().size() == 1; }));
    EXPECT_EQ(run.Texts()[0], LoadConsoleString(IDS_DELETE_STATISTICS_QUESTION));
    // Gives a deletion started in spite of the No time to show itself before the count is checked.
    run.Settle();
    EXPECT_EQ(Service::statisticsDeleted, 0);
    run.Answer(IDYES);
    platform::ui::Click(run.Item(434));
    ASSERT_TRUE(WaitFor([&] { return Service::statisticsDeleted.load() == 1; }));
    // The limits go to their sections on OK (the section's default limits the rows).
    EXPECT_EQ(IsDlgButtonChecked(run.Page(), 469), BST_CHECKED);
    // The limit can be typed only while its check box is on, so both are checked before the text
    // is entered.
    EXPECT_TRUE(IsWindowEnabled(run.Item(429)));
    platform::ui::TypeText(run.Item(429), u"500");
    run.Settle();
    run.Press(IDOK);
    ASSERT_TRUE(run.Finished()) << platform::ToUtf8(run.Texts().back());
    ASSERT_TRUE(WaitFor([&] { return m_target.delivered.load() == 1; }));
    // Still just the two questions about deletion, so OK raised no box of its own.
    EXPECT_EQ(run.Texts().size(), 2u) << platform::ToUtf8(run.Texts().back());
    // The values are read back through the section's interface and not from the page, which proves
    // that they were saved.
    auto builder = Request<IReportBuilderCfg>(IID_IReportBuilderCfg, false);
    ASSERT_TRUE(builder);
    LONG lines = 0;
    DWORD enabled = 0;
    EXPECT_EQ(builder->getMaxLines(&lines), S_OK);
    EXPECT_EQ(builder->getMaxLinesEnabled(&enabled), S_OK);
    EXPECT_EQ(lines, 500);
    EXPECT_EQ(enabled, 1u);
}

}  // namespace

// The template nodes and rows against the real configuration sections: the lists
// they read, the column texts, rename and delete as stored, the owners' updates of
// the views, starting a report with each answer of the report manager, and the
// statistics deletion; the records' copies, the delivery check and default names.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include "console/consoleres.h"
#include "console/errortext.h"
#include "console/templates/notifynodes.h"
#include "console/templates/reportnodes.h"
#include "console/templates/templateres.h"
#include "fixture.h"

namespace {

using namespace console;
using namespace console::templates;
using namespace templatestest;

// Checks the template nodes from the records up to the views. The first tests need no server and
// cover copying, delivery rules, default names and kind texts; the others run on the fixture,
// which stores templates through real sections and answers report calls from Service. A typical
// test adds templates, calls Populate, acts on a row and then compares three things: the row's
// text, what the section holds and what the fake console or service recorded. Expected texts are
// partly read through S and partly written out in Russian, so these tests depend on the Russian
// resources.
std::u16string S(UINT id) {
    return LoadConsoleString(id);
}

// Uses a name with a zero in its middle, since copying up to the first zero would cut it to one
// character instead of three.
TEST(TemplateRecords, CopiesOwnTheirTextsAndKeepEmbeddedCharacters) {
    ReportDescr source{};
    const char16_t name[] = {u'a', 0, u'b'};
    source.Name = SysAllocStringLen(name, 3);
    source.Desc = nullptr;
    ReportRecord copy(source);
    EXPECT_EQ(SysStringLen(copy->Name), 3u);
    EXPECT_EQ(copy->Name[2], u'b');
    // Different addresses prove a real copy: both sides free their texts, so a shared pointer
    // would be freed twice.
    EXPECT_NE(copy->Name, source.Name);
    ASSERT_NE(copy->Desc, nullptr);  // a missing text becomes an empty one
    EXPECT_EQ(SysStringLen(copy->Desc), 0u);
    ReportRecord second = copy;
    // The copy constructor is held to the same rule as the copy from a plain descriptor.
    EXPECT_NE(second->Name, copy->Name);
    SysFreeString(source.Name);

    NotifyItemT item{};
    item.bsName = SysAllocString(u"n");
    item.bsEmailNotifyCc = SysAllocString(u"cc@example.org");
    // Copies the item and leaves it intact, which is why the same item can be given to TakeOver
    // further down.
    NotifyRecord kept(item);
    EXPECT_EQ(platform::BstrView(kept->bsEmailNotifyCc), u"cc@example.org");
    EXPECT_EQ(kept->bsDesc, nullptr);  // notification texts stay null
    NotifyRecord taken = NotifyRecord::TakeOver(item);
    // TakeOver moves the texts out and nulls the source, so just one owner is left to free them.
    EXPECT_EQ(item.bsName, nullptr);
    EXPECT_EQ(platform::BstrView(taken->bsName), u"n");
}

TEST(TemplateRecords, DeliveryCheck) {
    struct Case {
        DWORD publish;
        const char16_t* folder;
        DWORD mail;
        const char16_t* to;
        const char16_t* cc;
        UINT refusal;
    };
    // Each row gives publish, folder, mail, to, cc and the refusal. In the second case publishing
    // lacks its folder although mail is complete, so one good way doesn't excuse a bad one. In the
    // last case both targets are filled but neither switch is on, which counts as no delivery.
    for (const Case& c :
         {Case{0, u"", 0, u"", u"", IDS_NO_DELIVERY},
          Case{1, u"", 1, u"a@b", u"", IDS_FOLDER_MISSING},
          Case{0, u"", 1, u"", u"", IDS_ADDRESS_MISSING}, Case{0, u"", 1, u"", u"cc@b", 0u},
          Case{1, u"C:\\r", 0, u"", u"", 0u}, Case{0, u"C:\\r", 0, u"a@b", u"", IDS_NO_DELIVERY}}) {
        // Starts from the defaults and then overwrites every field the check is tested with, so
        // the default Publish of 1 has no influence on a case.
        ReportRecord r = NewReportDefaults(c.folder);
        r->Publish = c.publish;
        r->SendByEmail = c.mail;
        ReportRecord::SetText(r->bsTo, c.to);
        ReportRecord::SetText(r->bsCC, c.cc);
        EXPECT_EQ(CheckReportDelivery(r.Item()), c.refusal)
            << c.publish << " " << c.mail << " " << platform::ToUtf8(c.to);
    }
    // An empty folder passes here, because this function judges only the characters; that a folder
    // is missing is for CheckReportDelivery to say.
    EXPECT_TRUE(IsValidFolderText(u""));
    EXPECT_TRUE(IsValidFolderText(u"C:\\Reports\\Daily"));
    for (const char16_t* bad : {u"a|b", u"a*", u"?", u"\"x\"", u"<", u">"})
        EXPECT_FALSE(IsValidFolderText(bad)) << platform::ToUtf8(bad);
}

TEST(TemplateRecords, DefaultsOfANewReportTemplate) {
    ReportRecord r = NewReportDefaults(u"C:\\Reports");
    // The id has to be filled from the start, since later saves find the template's row by it.
    EXPECT_NE(r->id, GUID_NULL);
    EXPECT_EQ(r->Enabled, 1u);
    EXPECT_EQ(r->Type, 1u);
    EXPECT_EQ(r->ReportPeriod, 1u);
    EXPECT_EQ(r->RecentCount, 1u);
    EXPECT_EQ(r->ReportRecentType, 3u);
    EXPECT_EQ(r->ReportFreq, 2u);
    EXPECT_EQ(r->SpecifiedDayMask, 32u);
    EXPECT_EQ(r->Publish, 1u);
    EXPECT_EQ(r->SendByEmail, 0u);
    EXPECT_EQ(platform::BstrView(r->PublishDir), u"C:\\Reports");
    const unsigned long long ticks =
        (static_cast<unsigned long long>(r->runTime.dwHighDateTime) << 32) |
        r->runTime.dwLowDateTime;
    // A time of day in FILETIME units of 100 ns: 22 hours are 79,200 seconds, which makes
    // 792,000,000,000 ticks, too many for 32 bits, so both halves are joined first.
    EXPECT_EQ(ticks, 22ULL * 3600 * 10'000'000ULL);
}

TEST(TemplateRecords, FreeDefaultNamesAndBlankNames) {
    const std::u16string base = u"Новый шаблон отчетов";
    EXPECT_EQ(FreeDefaultName(base, {}), base);
    // Numbering starts at 2 once the bare name is taken; with 2 taken as well, the result is 3.
    EXPECT_EQ(FreeDefaultName(base, {base, base + u" 2"}), base + u" 3");
    // A numbered name in the list doesn't matter as long as the bare one is free.
    EXPECT_EQ(FreeDefaultName(base, {base + u" 2"}), base);
    EXPECT_EQ(FreeDefaultName(base, {u"новый шаблон отчетов"}), base);  // letter case counts
    // The same list in reverse order gives the same result, so the search can't be a single pass
    // that compares each entry once.
    EXPECT_EQ(FreeDefaultName(base, {base + u" 2", base}), base + u" 3");
    for (const char16_t* blank : {u"", u" ", u"\t \r\n"}) EXPECT_TRUE(IsBlankName(blank));
    EXPECT_FALSE(IsBlankName(u" a "));
}

TEST(TemplateRecords, KindTexts) {
    // The second argument decides how many kinds are offered: seven for 2, three for 1.
    EXPECT_EQ(NotifyTypeTexts(2).size(), 7u);
    EXPECT_EQ(NotifyTypeTexts(1).size(), 3u);
    EXPECT_EQ(NotifyTypeText(0, 2), S(IDS_UNKNOWN_TYPE));
    EXPECT_EQ(NotifyTypeText(5, 2), u"О потенциальном спаме");
    EXPECT_EQ(NotifyTypeText(5, 1), S(IDS_UNKNOWN_TYPE));
    EXPECT_EQ(ReportTypeText(2, 2), u"Защита от нежелательной почты");
    EXPECT_EQ(ReportTypeText(2, 1), u"<нет типа>");
    EXPECT_EQ(ReportTypeText(3, 2), u"<нет типа>");
    EXPECT_EQ(PeriodUnitTexts().at(3), u"недель");
    // The flag comes first: a disabled template reads as off even with status 3, which an enabled
    // one shows as being generated.
    EXPECT_EQ(ReportStatusText(3, false), u"Отключен");
    EXPECT_EQ(ReportStatusText(1, true), u"ожидается...");
    EXPECT_EQ(ReportStatusText(3, true), u"создается...");
}

using NotifyTemplates = TemplatesTest;

// The second template is disabled and the third has no type, so the state column and the fallback
// text are covered by one list.
TEST_F(NotifyTemplates, ListsTheSectionsTemplatesWithTheirColumns) {
    AddNotify(u"Вирус", nttVirusFound);
    AddNotify(u"Спам", nttPossibleSpamFound, 0);
    AddNotify(u"Пустой тип", nttNone);
    CNotifyTemplatesNode node(m_data, nullptr, &m_connection);
    EXPECT_EQ(node.GetDisplayName(0), u"Шаблоны уведомлений");
    ASSERT_NO_THROW(node.Populate());
    ASSERT_EQ(node.ResultItems().size(), 3u);
    auto* first = node.ResultItems()[0];
    EXPECT_EQ(first->GetDisplayName(0), u"Вирус");
    EXPECT_EQ(first->GetDisplayName(1), u"О зараженном объекте");
    EXPECT_EQ(first->GetDisplayName(2), u"Включено");
    EXPECT_EQ(first->GetDisplayName(3), u"");
    EXPECT_EQ(node.ResultItems()[1]->GetDisplayName(1), u"О потенциальном спаме");
    EXPECT_EQ(node.ResultItems()[1]->GetDisplayName(2), u"Выключено");
    EXPECT_EQ(node.ResultItems()[2]->GetDisplayName(1), u"<Неизвестный тип>");
    // A refresh reads again: a template added meanwhile shows.
    AddNotify(u"Ещё", nttObjCorrupted);
    node.Populate();
    // Populate replaces the rows and doesn't append: three old templates and one new one give 4
    // rows, not 7.
    EXPECT_EQ(node.ResultItems().size(), 4u);
}

// Rename is tried directly, where a refusal arrives as an exception, and then through OnRename,
// where the same refusal becomes a message box and S_FALSE.
TEST_F(NotifyTemplates, RenameStoresInPlaceAndRefusesBlankOrTakenNames) {
    GUID a = AddNotify(u"Первый", nttVirusFound);
    AddNotify(u"Второй", nttVirusFound);
    CNotifyTemplatesNode node(m_data, nullptr, &m_connection);
    node.Populate();
    auto* row = static_cast<CNotifyTemplateItem*>(node.ResultItems()[0]);
    for (const char16_t* refused : {u"Второй", u"", u"  "}) {
        try {
            row->Rename(refused);
            ADD_FAILURE() << "accepted " << platform::ToUtf8(refused);
        } catch (const NameRefusal& r) {
            // Looking at the first character is enough to pick the expected refusal: only the
            // taken name starts with this letter, while the empty text has its terminating zero
            // there.
            EXPECT_EQ(r.stringId, *refused == u'В' ? IDS_NOTIFY_NAME_EXISTS : IDS_BAD_NOTIFY_NAME);
        }
    }
    EXPECT_EQ(NotifyNames(), (std::vector<std::u16string>{u"Первый", u"Второй"}));
    row->Rename(u"Первый шаблон");
    // The renamed template keeps its first place, so the section changed it where it stood and did
    // not delete and add it.
    EXPECT_EQ(NotifyNames(), (std::vector<std::u16string>{u"Первый шаблон", u"Второй"}));
    EXPECT_EQ(row->Record()->id, a);
    EXPECT_EQ(row->GetDisplayName(0), u"Первый шаблон");
    // Its own name again is no clash.
    EXPECT_NO_THROW(row->Rename(u"Первый шаблон"));
    // Through the console's handler a refusal keeps the old name, with the message.
    AnswerBoxes boxes(IDOK);
    // OnRename takes a writable string by its COM signature, so the cast is needed to pass a
    // literal.
    EXPECT_EQ(row->OnRename(nullptr, const_cast<LPOLESTR>(u"Второй")), S_FALSE);
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(boxes.texts[0], S(IDS_NOTIFY_NAME_EXISTS));
    EXPECT_EQ(row->GetDisplayName(0), u"Первый шаблон");
}

// Keeps the row pointer after a successful delete and uses it again, which works because the row
// isn't removed from the node by OnDelete itself.
TEST_F(NotifyTemplates, DeleteRemovesTheTemplateAndAGoneOneIsReported) {
    AddNotify(u"Один", nttVirusFound);
    AddNotify(u"Два", nttVirusFound);
    CNotifyTemplatesNode node(m_data, nullptr, &m_connection);
    node.Populate();
    auto* row = static_cast<CNotifyTemplateItem*>(node.ResultItems()[0]);
    EXPECT_EQ(row->OnDelete(m_console), S_OK);
    EXPECT_EQ(NotifyNames(), (std::vector<std::u16string>{u"Два"}));
    // Deleted again (another console did it first): the error, and the row stays.
    AnswerBoxes boxes(IDOK);
    // The section no longer knows the id and its error code comes back unchanged, besides being
    // shown in a box.
    EXPECT_EQ(row->OnDelete(m_console), E_INVALIDARG);
    EXPECT_EQ(boxes.texts.size(), 1u);
}

// Follows the two ways a save reaches the views: TRUE goes through the component data to all of
// them, FALSE works on the one view behind the given console.
TEST_F(NotifyTemplates, ASavedTemplateReachesEveryView) {
    CNotifyTemplatesNode node(m_data, nullptr, &m_connection);
    node.Populate();
    NotifyRecord saved;
    CoCreateGuid(&saved->id);
    saved->type = nttVirusFound;
    NotifyRecord::SetText(saved->bsName, u"Новый шаблон уведомлений");
    // Through the component data: every view is told to insert the row.
    EXPECT_EQ(node.OnTemplateChanged(m_console, saved.Item(), TRUE), S_OK);
    ASSERT_EQ(node.ResultItems().size(), 1u);
    ASSERT_EQ(m_console->viewUpdates.size(), 1u);
    EXPECT_EQ(m_console->viewUpdates[0].first, reinterpret_cast<LPARAM>(&node));
    // The hints tell the cases apart: 1004 announces an inserted row, 1002 a changed one.
    EXPECT_EQ(m_console->viewUpdates[0].second, 1004);
    // Saved again (the same sheet applied twice): the row follows, no second row.
    NotifyRecord::SetText(saved->bsName, u"Переименован");
    saved->type = nttObjCorrupted;
    EXPECT_EQ(node.OnTemplateChanged(m_console, saved.Item(), TRUE), S_OK);
    // The row is found by the id, which stays the same while name and type change; matching by
    // name would have added a second row here.
    ASSERT_EQ(node.ResultItems().size(), 1u);
    EXPECT_EQ(m_console->viewUpdates.back().second, 1002);
    EXPECT_EQ(node.ResultItems()[0]->GetDisplayName(0), u"Переименован");
    EXPECT_EQ(node.ResultItems()[0]->GetDisplayName(1), u"О поврежденном объекте");
    // Through one view: the row goes into that view directly.
    NotifyRecord other;
    CoCreateGuid(&other->id);
    EXPECT_EQ(node.OnTemplateChanged(m_console, other.Item(), FALSE), S_OK);
    EXPECT_EQ(node.ResultItems().size(), 2u);
    // Just one insertion reached the result pane directly, although the node has two rows: the
    // first row went out as a view update.
    EXPECT_EQ(m_console->results.size(), 1u);
}

using ReportTemplates = TemplatesTest;

// Five templates cover the ways to a status text; two of them are left out of the manager's list
// on purpose, one because it is disabled and one although it is enabled.
TEST_F(ReportTemplates, ListsTemplatesWithTheReportManagersStatus) {
    GUID busy = AddReport(u"Антивирус");
    GUID waiting = AddReport(u"Спам", 2);
    AddReport(u"Выключенный", 1, 0);
    GUID traffic = AddReport(u"Трафик", 3);
    AddReport(u"Не в списке");
    Service::statuses = {{busy, 3}, {waiting, 1}, {traffic, 1}};
    CReportTemplatesNode node(m_data, nullptr, &m_connection);
    EXPECT_EQ(node.GetDisplayName(2), u"Шаблоны отчетов");
    ASSERT_NO_THROW(node.Populate());
    ASSERT_EQ(node.ResultItems().size(), 5u);
    const auto& rows = node.ResultItems();
    EXPECT_EQ(rows[0]->GetDisplayName(1), u"Антивирусная защита");
    EXPECT_EQ(rows[0]->GetDisplayName(2), u"создается...");
    EXPECT_EQ(rows[1]->GetDisplayName(1), u"Защита от нежелательной почты");
    EXPECT_EQ(rows[1]->GetDisplayName(2), u"ожидается...");
    EXPECT_EQ(rows[2]->GetDisplayName(2), u"Отключен");
    // Type 3 has no text of its own, yet the row is listed and keeps its status from the manager.
    EXPECT_EQ(rows[3]->GetDisplayName(1), u"<нет типа>");
    // A column outside the list gives an empty text and no out-of-range access.
    EXPECT_EQ(rows[3]->GetDisplayName(-1), u"");
    // Enabled but not scheduled by the report manager: shown as off.
    EXPECT_EQ(rows[4]->GetDisplayName(2), u"Отключен");
}

TEST_F(ReportTemplates, RenameKeepsTheTemplatesIdentityAndRefusesTakenNames) {
    GUID a = AddReport(u"Первый");
    GUID b = AddReport(u"Второй");
    CReportTemplatesNode node(m_data, nullptr, &m_connection);
    node.Populate();
    auto* row = static_cast<CReportTemplateItem*>(node.ResultItems()[0]);
    try {
        row->Rename(u"Второй");
        ADD_FAILURE() << "a taken name was accepted";
    } catch (const NameRefusal& r) {
        EXPECT_EQ(r.stringId, IDS_REPORT_NAME_EXISTS);
    }
    try {
        row->Rename(u" ");
        ADD_FAILURE() << "a blank name was accepted";
    } catch (const NameRefusal& r) {
        EXPECT_EQ(r.stringId, IDS_BAD_REPORT_NAME);
    }
    // A refused name must not reach the report manager, so no reload is counted up to this point.
    EXPECT_EQ(Service::reloads, 0);
    auto before = Reports();
    ASSERT_EQ(before.size(), 2u);
    EXPECT_EQ(before[0].second, u"Первый");
    row->Rename(u"Первый отчет");
    auto after = Reports();
    ASSERT_EQ(after.size(), 2u);  // no duplicate, no loss
    int seen = 0;
    // Compares by id and not by position, so the test holds even if a rename moves the template
    // within the stored list. `seen` must end at 2, which rules out a lost or doubled template.
    for (const auto& [id, name] : after) {
        if (id == a) {
            EXPECT_EQ(name, u"Первый отчет");
            ++seen;
        }
        if (id == b) {
            EXPECT_EQ(name, u"Второй");
            ++seen;
        }
    }
    EXPECT_EQ(seen, 2);
    EXPECT_EQ(row->Record()->id, a);
    // Each stored change, the rename and later the deletion, makes the report manager read its
    // settings once.
    EXPECT_EQ(Service::reloads, 1);
    EXPECT_EQ(row->OnDelete(m_console), S_OK);
    EXPECT_EQ(Reports().size(), 1u);
    EXPECT_EQ(Service::reloads, 2);
}

// Runs the start command once for each answer the manager can give and checks where the user hears
// of it: nowhere, in the console's own message or in the error report.
TEST_F(ReportTemplates, StartingAReportWithEachAnswer) {
    Service::statuses = {{AddReport(u"Отчет"), kReportWaiting}};
    ReportRecord undeliverable = NewReportDefaults(u"");
    undeliverable->Publish = 0;
    struct Case {
        HRESULT answer;
        std::u16string consoleMessage;  // through IConsole::MessageBox
        bool errorBox;                  // the console's error report
        DWORD status;
    };
    for (const Case& c :
         {Case{S_OK, u"", false, kReportGenerating},
          Case{REPORTMGR_E_BUSY, S(IDS_REPORT_BUSY), false, kReportWaiting},
          Case{REPORTMGR_E_UNKNOWN_REPORT, S(IDS_REPORT_DISABLED), false, kReportWaiting},
          Case{E_ACCESSDENIED, u"", true, kReportWaiting}}) {
        // A new node for each case reads the status again, so every case starts from waiting and
        // not from what the previous case left.
        CReportTemplatesNode node(m_data, nullptr, &m_connection);
        node.Populate();
        auto* row = static_cast<CReportTemplateItem*>(node.ResultItems()[0]);
        // Set after Populate and right before the command, together with emptied records, so that
        // the counts below belong to this start alone.
        Service::startAnswer = c.answer;
        Service::started.clear();
        m_console->messages.clear();
        AnswerBoxes boxes(IDOK);
        HRESULT hr = row->Command(kStartReportCommand, nullptr, false, m_console, nullptr);
        // Known refusals are shown and count as handled, so the command returns S_OK; any other
        // failure is passed on.
        EXPECT_EQ(hr, c.errorBox ? c.answer : S_OK);
        // The manager was asked in each case, so the refusals come from its answer and not from a
        // check made beforehand.
        EXPECT_EQ(Service::started.size(), 1u);
        EXPECT_EQ(row->Status(), c.status) << std::hex << c.answer;
        if (c.consoleMessage.empty()) {
            EXPECT_TRUE(m_console->messages.empty());
        } else {
            ASSERT_EQ(m_console->messages.size(), 1u);
            EXPECT_EQ(m_console->messages[0], c.consoleMessage);
        }
        EXPECT_EQ(boxes.texts.size(), c.errorBox ? 1u : 0u);
        if (c.errorBox) {
            // A search from the end limited to position 0 is a test for a prefix: the box starts
            // with the general failure text and the details after it are left open.
            EXPECT_EQ(boxes.texts[0].rfind(S(IDS_OPERATION_FAILED), 0), 0u);
            EXPECT_EQ(row->GetDisplayName(2), u"ожидается...");  // not shown as started
        }
    }
    // A template that goes nowhere is never started.
    CReportTemplateItem row(m_data, nullptr, &m_connection, undeliverable.Item());
    Service::started.clear();
    m_console->messages.clear();
    EXPECT_EQ(row.StartReport(m_console), E_ABORT);
    EXPECT_TRUE(Service::started.empty());
    ASSERT_EQ(m_console->messages.size(), 1u);
    EXPECT_EQ(m_console->messages[0], S(IDS_NO_DELIVERY));
}

// Runs the thread's messages (the rows' timers) until `done` or `ms` pass.
bool PumpUntil(const std::function<bool()>& done, int ms) {
    // Measured on the steady clock, so a change of the system time can neither shorten nor stretch
    // the wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The condition is tested before the deadline, so a result that arrives during the last pause
    // still counts as success.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
        // Leaves the processor to others between two rounds; a timer message is thus handled up to
        // about 20 ms late, which the callers' margins allow for.
        Sleep(20);
    }
    return true;
}

// Plays one run from start to end by changing Service::statuses while the thread's messages are
// pumped, as the row asks by timer and gets no notice from the manager.
TEST_F(ReportTemplates, AStartedReportsRowShowsTheEndOfTheRunByItself) {
    const GUID id = AddReport(u"Отчет");
    Service::statuses = {{id, kReportWaiting}};
    auto node = std::make_unique<CReportTemplatesNode>(m_data, nullptr, &m_connection);
    node->Populate();
    auto* row = static_cast<CReportTemplateItem*>(node->ResultItems()[0]);
    EXPECT_FALSE(row->IsFollowingReport());
    // Set before the command, so that the first poll after the start already finds the run in the
    // manager's list.
    Service::statuses = {{id, kReportGenerating}};
    ASSERT_EQ(row->Command(kStartReportCommand, nullptr, false, m_console, nullptr), S_OK);
    EXPECT_EQ(row->GetDisplayName(2), u"создается...");
    EXPECT_TRUE(row->IsFollowingReport());
    // While the manager lists the run, the row keeps showing it and keeps asking.
    EXPECT_FALSE(PumpUntil([&] { return !row->IsFollowingReport(); }, 2 * kReportPollMs + 500));
    EXPECT_EQ(row->GetDisplayName(2), u"создается...");
    // The run is over: the next answer is shown, and the row stops asking.
    Service::statuses = {{id, kReportWaiting}};
    EXPECT_TRUE(PumpUntil([&] { return !row->IsFollowingReport(); }, 4 * kReportPollMs));
    EXPECT_EQ(row->GetDisplayName(2), u"ожидается...");

    // A list filled while a run is on follows it too; its rows going away end that.
    Service::statuses = {{id, kReportGenerating}};
    node->SortResultItems(nullptr, true, nullptr, nullptr);
    // The list has been filled anew, so the row is fetched again and the pointer from before is
    // not used.
    row = static_cast<CReportTemplateItem*>(node->ResultItems()[0]);
    EXPECT_TRUE(row->IsFollowingReport());
    node.reset();
    // The condition can't come true, so this just pumps for more than one interval after the node
    // is gone: a timer left running would call into a destroyed row here.
    EXPECT_FALSE(PumpUntil([] { return false; }, kReportPollMs + 500));
}

// The same command is given twice, answered with No and then with Yes, so the counter shows that
// the answer alone decides about the deletion.
TEST_F(ReportTemplates, DeleteStatisticsAsksFirst) {
    CReportTemplatesNode node(m_data, nullptr, &m_connection);
    m_console->messageBoxAnswer = IDNO;
    EXPECT_EQ(node.Command(kDeleteStatisticsCommand, nullptr, true, m_console, nullptr), S_OK);
    EXPECT_EQ(Service::statisticsDeleted, 0);
    ASSERT_EQ(m_console->messages.size(), 1u);
    EXPECT_EQ(m_console->messages[0], S(IDS_DELETE_STATISTICS_QUESTION));
    m_console->messageBoxAnswer = IDYES;
    EXPECT_EQ(node.Command(kDeleteStatisticsCommand, nullptr, true, m_console, nullptr), S_OK);
    EXPECT_EQ(Service::statisticsDeleted, 1);
    // A command number the node doesn't know is an error and not silently accepted.
    EXPECT_EQ(node.Command(7, nullptr, true, m_console, nullptr), E_UNEXPECTED);
}

// Saves the same record twice, as applying a sheet two times does: the first call inserts the row
// (1004) and the second updates it (1002).
TEST_F(ReportTemplates, ASavedNewTemplateAddsOneRowWaiting) {
    CReportTemplatesNode node(m_data, nullptr, &m_connection);
    node.Populate();
    ReportRecord saved = NewReportDefaults(u"C:\\r");
    ReportRecord::SetText(saved->Name, u"Новый шаблон отчетов");
    EXPECT_EQ(node.OnTemplateChanged(m_console, saved.Item(), TRUE), S_OK);
    EXPECT_EQ(node.OnTemplateChanged(m_console, saved.Item(), TRUE), S_OK);
    ASSERT_EQ(node.ResultItems().size(), 1u);
    // Service::statuses is empty here, and a listed template missing from it would read as off; a
    // freshly saved one is shown as waiting without that list.
    EXPECT_EQ(node.ResultItems()[0]->GetDisplayName(2), u"ожидается...");
    ASSERT_EQ(m_console->viewUpdates.size(), 2u);
    EXPECT_EQ(m_console->viewUpdates[0].second, 1004);
    EXPECT_EQ(m_console->viewUpdates[1].second, 1002);
}

}  // namespace

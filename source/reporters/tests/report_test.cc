// Both reports end to end over one day of statistics: the files of the frame set
// and their form, the figures of every page, hostile and missing values, the top
// lists, empty and sub-second periods, a failing assembly, cancelling, and the
// mailed single page as the capture server receives it.
#include <gtest/gtest.h>

#include <regex>

#include "common/calendartime.h"
#include "common/notify/mailrelay.h"
#include "common/resutil.h"
#include "fixture.h"
#include "platform/registry.h"
#include "smtp_capture.h"

namespace {

using namespace reporttest;

// The UTF-8 byte order mark. Pages are read as raw bytes, so the tests compare it with the first
// three bytes of a page.
constexpr char kBom[] = "\xEF\xBB\xBF";

// Fixture for both report kinds. A test fills the database, lets Make wire up a reporter, starts
// it and calls Run until the work is done. Publish does all of this for a published report and
// returns the folder, so that a test can read the pages back from disk.
class ReporterRuns : public ::testing::Test {
protected:
    // Clears the output tree so that folders of an earlier test cannot satisfy or disturb a check.
    // The clock is fixed because the name of a report folder carries the local time: 7:30:00 on 11
    // March 2026 becomes "11.03.2026 07-30-00".
    void SetUp() override {
        fs::remove_all(Host(u"C:\\Reports"));
        FakeCfg* c = nullptr;
        ASSERT_EQ(FakeCfg::CreateObject(&c), S_OK);
        cfg = ComPtr<FakeCfg>(c, false);
        clock.SetLocal(Local(2026, 3, 11, 7, 30, 0));
    }

    // Gives a reporter that is ready to start: the configuration is set first, then the statistics
    // database is connected. The checks are EXPECT and not ASSERT because an ASSERT can only be
    // used in a function returning void.
    ComPtr<IReporter> Make(HRESULT (*create)(IReporter**)) {
        ComPtr<IReporter> r;
        EXPECT_EQ(create(r.put()), S_OK);
        ComPtr<IReporterInfo> info;
        EXPECT_EQ(r.As(&info), S_OK);
        EXPECT_EQ(info->SetConfig(static_cast<ICfgMgr*>(cfg.get())), S_OK);
        EXPECT_EQ(db.Connect(r.get()), S_OK);
        return r;
    }
    // The bounds are deliberately the wrong way round within the day, 15:45 to 08:00. The reports
    // must still cover all of 10 March, from 00:00:00 to 23:59:59.999, which shows that the time
    // of day is dropped unless a test sets period to 0.
    static StartOptions Day() {
        StartOptions o;
        o.from = FileTime(Local(2026, 3, 10, 15, 45));
        o.to = FileTime(Local(2026, 3, 10, 8, 0));
        return o;
    }
    // Publishes one report of the day and gives its folder.
    fs::path Publish(HRESULT (*create)(IReporter**), StartOptions o = Day()) {
        // The folder name is built from the report name and the fixed clock, so a test that
        // publishes twice must change o.name in between or both reports would share one folder.
        ComPtr<IReporter> r = Make(create);
        EXPECT_EQ(Start(r.get(), o), S_OK);
        RunResult run = RunToEnd(r.get());
        EXPECT_EQ(run.last, S_OK);
        // One call a step: seven pages of the anti-virus report, eight of the other.
        EXPECT_EQ(run.calls, create == &reporters::CreateExchAvReporter ? 13 : 14);
        return fs::path(Host(u"C:\\Reports\\" + o.name + u" 11.03.2026 07-30-00"));
    }

    // Declared first, so it is constructed before the other members and destroyed after them; the
    // configuration object is released before it goes.
    ComInit com;
    ComPtr<FakeCfg> cfg;
    StatDb db;
    TestClock clock;
};

// The rows of a page's report table as cell texts.
std::vector<std::vector<std::string>> Rows(const std::string& page) {
    // Data rows carry the class odd or even. The heading row has the class pas_2 and is not
    // matched, so a page with headings but no data gives an empty result.
    std::vector<std::vector<std::string>> rows;
    // [\s\S] is used because a dot does not match a line break in this regex dialect, and the lazy
    // *? stops at the first closing tag instead of running on to the last row.
    static const std::regex row("<tr class=\"(odd|even)\">([\\s\\S]*?)</tr>");
    static const std::regex cell("<td>([\\s\\S]*?)</td>");
    for (auto it = std::sregex_iterator(page.begin(), page.end(), row);
         it != std::sregex_iterator(); ++it) {
        std::vector<std::string> cells;
        // Group 2 is the inside of the row; group 1 is the odd or even class. The text is kept in
        // a named string because the cell iterators below point into it.
        const std::string body = (*it)[2];
        for (auto c = std::sregex_iterator(body.begin(), body.end(), cell);
             c != std::sregex_iterator(); ++c)
            cells.push_back((*c)[1]);
        rows.push_back(cells);
    }
    return rows;
}

using Table = std::vector<std::vector<std::string>>;

// The hostile sender address as it must look in the page source. Rows returns cell text without
// undoing the escaping, so the tests compare with the entities and not with the angle brackets.
const std::string kEscapedScript = "&lt;script&gt;window.__xss=1&lt;/script&gt;@evil.test";

TEST_F(ReporterRuns, AntiVirusDayPublished) {
    FillAvDay(db);
    const fs::path folder = Publish(&reporters::CreateExchAvReporter);
    // Seven numbered pages, 005 to 011, and the menu, the heading and the frame set make ten
    // files. The comparison is exact, so a file left over in the folder fails it just as a missing
    // one does.
    EXPECT_EQ(
        FileNames(folder),
        (std::vector<std::string>{
            "excavr005.htm", "excavr006.htm", "excavr007.htm", "excavr008.htm", "excavr009.htm",
            "excavr010.htm", "excavr011.htm", "excavrleft.htm", "excavrtop.htm", "index.htm"}));
    for (const auto& name : FileNames(folder)) {
        const std::string page = ReadBytes(folder / name);
        EXPECT_EQ(page.substr(0, 3), kBom) << name;
        EXPECT_NE(page.find("</html>"), std::string::npos) << name;
    }
    const std::string index = ReadBytes(folder / "index.htm");
    EXPECT_NE(index.find("<title>Quorvanta Mailward для Microsoft Exchange Server 2003</title>"),
              std::string::npos);
    EXPECT_NE(index.find("<frameset rows=\"125,*\""), std::string::npos) << index;
    EXPECT_NE(index.find("<frameset cols=\"250,*\""), std::string::npos);
    EXPECT_NE(index.find("src=\"excavrtop.htm\" name=\"topframe\" scrolling=\"no\""),
              std::string::npos);
    // The page that opens first is 011, the overall results, although it has the highest number.
    EXPECT_NE(index.find("src=\"excavr011.htm\" name=\"reportframe\" scrolling=\"auto\""),
              std::string::npos);
    EXPECT_EQ(index.find("<body"), std::string::npos);  // the frame set has no head part

    const std::string left = ReadBytes(folder / "excavrleft.htm");
    // Listed in the order of the menu, which starts with 011 and then goes from 005 to 010.
    const std::pair<const char*, const char*> links[] = {
        {"excavr011.htm", "Общие результаты проверки"},
        {"excavr005.htm", "Обнаруженные вредоносные объекты"},
        {"excavr006.htm", "Отправители зараженных объектов"},
        {"excavr007.htm", "Количество обработанных объектов"},
        {"excavr008.htm", "Средняя скорость обработки объектов"},
        {"excavr009.htm", "Максимальная скорость обработки объектов"},
        {"excavr010.htm", "Интенсивность поступления зараженных объектов"}};
    // Each search starts where the previous link was found, so the links must be present and also
    // in this order. After a miss the position stays where it was, so one missing link does not
    // make the following ones fail as well.
    std::size_t at = 0;
    for (auto [file, text] : links) {
        const std::string link =
            std::string("<a href=\"") + file + "\" target=\"reportframe\">" + text + "</a>";
        std::size_t found = left.find(link, at);
        EXPECT_NE(found, std::string::npos) << link;
        at = found == std::string::npos ? at : found;
    }

    const std::string top = ReadBytes(folder / "excavrtop.htm");
    EXPECT_NE(top.find("Отчет об антивирусной проверке сервера за период :"), std::string::npos);
    EXPECT_NE(top.find("<td>5.5.1388.0</td>"), std::string::npos);
    // The expected bounds are formatted with the same class at run time, so the check does not
    // depend on one spelling of the date. They are the whole day, not the 15:45 and 08:00 passed
    // in.
    std::u16string from, to;
    CSystemTime(Local(2026, 3, 10)).FormatDateTime(&from, 1);
    CSystemTime(Local(2026, 3, 10, 23, 59, 59, 999)).FormatDateTime(&to, 1);
    EXPECT_NE(top.find("с " + platform::ToUtf8(from) + " по " + platform::ToUtf8(to)),
              std::string::npos)
        << top;

    // The figures of the day.
    EXPECT_EQ(Rows(ReadBytes(folder / "excavr011.htm")),
              (Table{{"измененные  в результате проверки", "1"},
                     {"обработанные с ошибкой", "1"},
                     {"необработанные", "1"},
                     {"непроверенные (превышение времени проверки)", "1"},
                     {"error", "1"},
                     {"поврежденные", "2"},
                     {"подозрительные", "5"},
                     {"вылеченные", "6"},
                     {"невылеченные", "16"},
                     {"незараженные", "398"}}));
    // Most frequent first; the nameless group is an empty cell and the list goes on.
    EXPECT_EQ(
        Rows(ReadBytes(folder / "excavr005.htm")),
        (Table{{"EICAR-Test-File", "9"}, {"Trojan.Agent", "6"}, {"", "4"}, {"Worm.Mydoom", "3"}}));
    // The three senders add up to 10 + 7 + 5 = 22, the same as the malicious objects by name, 9 +
    // 6 + 4 + 3.
    EXPECT_EQ(Rows(ReadBytes(folder / "excavr006.htm")),
              (Table{{kEscapedScript, "10"}, {"alice@corp.test", "7"}, {"bob@corp.test", "5"}}));
    // The total equals the sum of the result rows above: 1 + 1 + 1 + 1 + 1 + 2 + 5 + 6 + 16 + 398
    // = 432.
    EXPECT_EQ(Rows(ReadBytes(folder / "excavr007.htm")), (Table{{"432"}}));
    // The divisor is the number of whole seconds between the bounds, 86399 and not 86400, because
    // the day ends at 23:59:59.999: 432 / 86399 = 0.0050000579. With 86400 the page would show
    // 0.0050000000.
    EXPECT_EQ(Rows(ReadBytes(folder / "excavr008.htm")), (Table{{"0.0050000579"}}));
    EXPECT_EQ(Rows(ReadBytes(folder / "excavr009.htm")), (Table{{"5"}}));
    // The 22 infected objects over the same 86399 seconds: 22 / 86399 = 0.0002546326.
    EXPECT_EQ(Rows(ReadBytes(folder / "excavr010.htm")), (Table{{"0.0002546326"}}));
    // Nothing of the hostile sender reaches any page as markup.
    for (const auto& name : FileNames(folder))
        EXPECT_EQ(ReadBytes(folder / name).find("<script"), std::string::npos) << name;
    const std::string page5 = ReadBytes(folder / "excavr005.htm");
    EXPECT_NE(page5.find("<a name=\"excavr005\"></a>"), std::string::npos);
    EXPECT_NE(page5.find("<th>Имя вредоносного объекта</th><th>Обнаружено</th>"),
              std::string::npos);
}

TEST_F(ReporterRuns, AntiSpamDayPublished) {
    FillAsDay(db);
    const fs::path folder = Publish(&reporters::CreateExchAsReporter);
    std::vector<std::string> expected = {"excasrleft.htm", "excasrtop.htm", "index.htm"};
    for (int i = 1; i <= 8; ++i) expected.push_back("excasr00" + std::to_string(i) + ".htm");
    // The numbered pages were appended after the three fixed names, so the list is sorted to match
    // the order in which FileNames gives them.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(FileNames(folder), expected);
    for (const auto& name : expected)
        EXPECT_EQ(ReadBytes(folder / name).substr(0, 3), kBom) << name;
    const std::string index = ReadBytes(folder / "index.htm");
    EXPECT_NE(index.find("<frameset rows=\"125,*\""), std::string::npos);
    EXPECT_NE(index.find("<frameset cols=\"250,*\""), std::string::npos);
    EXPECT_NE(index.find("src=\"excasr001.htm\" name=\"reportframe\""), std::string::npos);
    const std::string left = ReadBytes(folder / "excasrleft.htm");
    EXPECT_NE(
        left.find("<a href=\"excasr006.htm\" target=\"reportframe\">Средняя скорость обработки "
                  "сообщений в секунду</a>"),
        std::string::npos);
    EXPECT_NE(
        ReadBytes(folder / "excasrtop.htm").find("Отчет о проверке на спам сервера за период :"),
        std::string::npos);

    // The senders with the most spam first; the one without an address is an empty
    // cell and the list goes on.
    EXPECT_EQ(Rows(ReadBytes(folder / "excasr001.htm")),
              (Table{{kEscapedScript, "20", "0", "0", "0"},
                     {"zzz@x.test", "10", "5", "0", "0"},
                     {"yyy@x.test", "0", "5", "3", "0"},
                     {"", "0", "0", "3", "0"},
                     {"aaa@x.test", "0", "0", "0", "2"},
                     {"bbb@x.test", "0", "0", "0", "2"}}));
    // Smallest share first. The counts add up to 100, so count and percentage agree here. The four
    // categories other than the last also match the column totals of the sender page: 20 + 10 =
    // 30, 5 + 5 = 10, 3 + 3 = 6 and 2 + 2 = 4.
    EXPECT_EQ(Rows(ReadBytes(folder / "excasr002.htm")), (Table{{"Формальные", "4", "4.0"},
                                                                {"Нецензурные", "6", "6.0"},
                                                                {"Подозрительные", "10", "10.0"},
                                                                {"Спам", "30", "30.0"},
                                                                {"Чистые", "50", "50.0"}}));
    // The actions add up to 1 + 3 + 6 + 15 + 25 = 50, as many as the messages in the four
    // categories other than the clean one.
    EXPECT_EQ(Rows(ReadBytes(folder / "excasr003.htm")),
              (Table{{"error", "1"},
                     {"Пропущено", "3"},
                     {"Удалено", "6"},
                     {"Отклонено", "15"},
                     {"Помещено в папку \"Нежелательная почта\"", "25"}}));
    EXPECT_EQ(Rows(ReadBytes(folder / "excasr004.htm")), (Table{{"12", "16"}}));
    EXPECT_EQ(Rows(ReadBytes(folder / "excasr005.htm")), (Table{{"100"}}));
    // 100 messages over 86399 whole seconds, 100 / 86399 = 0.0011574208. Page 008 below works the
    // same way with a count of 40: 40 / 86399 = 0.0004629683.
    EXPECT_EQ(Rows(ReadBytes(folder / "excasr006.htm")), (Table{{"0.0011574208"}}));
    EXPECT_EQ(Rows(ReadBytes(folder / "excasr007.htm")), (Table{{"7"}}));
    EXPECT_EQ(Rows(ReadBytes(folder / "excasr008.htm")), (Table{{"0.0004629683"}}));
    EXPECT_NE(ReadBytes(folder / "excasr006.htm").find("Средняя скорость обработки сообщений</p>"),
              std::string::npos);
    for (const auto& name : expected)
        EXPECT_EQ(ReadBytes(folder / name).find("<script"), std::string::npos);
}

TEST_F(ReporterRuns, TopListsAreCutByCount) {
    FillAsDay(db);
    FillAvDay(db);
    // Set before Publish, because the reporter receives this configuration object in Make.
    cfg->values.maxLines = 2;
    StartOptions o = Day();
    const fs::path as = Publish(&reporters::CreateExchAsReporter, o);
    // The two senders with the most spam-category messages, not the first two by name.
    EXPECT_EQ(Rows(ReadBytes(as / "excasr001.htm")),
              (Table{{kEscapedScript, "20", "0", "0", "0"}, {"zzz@x.test", "10", "5", "0", "0"}}));
    // The clock stands still, so a new name is what keeps this report out of the folder of the
    // first one.
    o.name = u"Av";
    const fs::path av = Publish(&reporters::CreateExchAvReporter, o);
    EXPECT_EQ(Rows(ReadBytes(av / "excavr005.htm")),
              (Table{{"EICAR-Test-File", "9"}, {"Trojan.Agent", "6"}}));
    EXPECT_EQ(Rows(ReadBytes(av / "excavr006.htm")),
              (Table{{kEscapedScript, "10"}, {"alice@corp.test", "7"}}));

    // maxLines is still 2 here. With the switch off it must have no effect, and all six senders of
    // the day come back.
    cfg->values.maxLinesEnabled = 0;
    o.name = u"Unlimited";
    const fs::path all = Publish(&reporters::CreateExchAsReporter, o);
    EXPECT_EQ(Rows(ReadBytes(all / "excasr001.htm")).size(), 6u);
}

TEST_F(ReporterRuns, CategorySharesSmallestFirst) {
    // Four messages in three categories: 9 and 5 once each and 0 twice. The shares are therefore
    // 25.0, 25.0 and 50.0 percent.
    const int cats[] = {9, 5, 0, 0};
    int s = 0;
    for (int c : cats) db.Add(SpamRow{Local(2026, 3, 10, 9, 0, s++), c, 0, 0, {"a@x.test"}});
    const fs::path folder = Publish(&reporters::CreateExchAsReporter);
    Table rows = Rows(ReadBytes(folder / "excasr002.htm"));
    // An ASSERT, because the lines below index the rows and would read past the end of a shorter
    // table.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2], (std::vector<std::string>{"Чистые", "2", "50.0"}));
    // The two categories with one message each tie at 25.0. Only their shares are checked, so the
    // test does not depend on which of them comes first.
    EXPECT_EQ(rows[0][2], "25.0");
    EXPECT_EQ(rows[1][2], "25.0");
}

TEST_F(ReporterRuns, EmptyPeriod) {
    FillAvDay(db);
    FillAsDay(db);
    StartOptions o = Day();
    // A day without any statistics. Equal bounds are still widened to the whole day, so the rates
    // divide zero by a full day of seconds and do not run into a zero divisor.
    o.from = FileTime(Local(2026, 4, 1));
    o.to = FileTime(Local(2026, 4, 1));
    const fs::path av = Publish(&reporters::CreateExchAvReporter, o);
    // These pages list groups or a maximum and have no row when nothing matches; the heading row
    // must still be there. The total and rate pages below show one row with a zero instead.
    for (const char* page : {"excavr005.htm", "excavr006.htm", "excavr009.htm", "excavr011.htm"}) {
        const std::string text = ReadBytes(av / page);
        EXPECT_TRUE(Rows(text).empty()) << page;
        EXPECT_NE(text.find("<tr class=\"pas_2\"><th>"), std::string::npos) << page;
    }
    EXPECT_EQ(Rows(ReadBytes(av / "excavr007.htm")), (Table{{"0"}}));
    EXPECT_EQ(Rows(ReadBytes(av / "excavr008.htm")), (Table{{"0.0000000000"}}));
    EXPECT_EQ(Rows(ReadBytes(av / "excavr010.htm")), (Table{{"0.0000000000"}}));

    o.name = u"Spam";
    const fs::path as = Publish(&reporters::CreateExchAsReporter, o);
    for (const char* page : {"excasr001.htm", "excasr002.htm", "excasr003.htm", "excasr007.htm"})
        EXPECT_TRUE(Rows(ReadBytes(as / page)).empty()) << page;
    // The first figure falls from 12 to 0 in an empty period while the second stays at 16, so the
    // second does not depend on the messages of the period.
    EXPECT_EQ(Rows(ReadBytes(as / "excasr004.htm")), (Table{{"0", "16"}}));
    EXPECT_EQ(Rows(ReadBytes(as / "excasr005.htm")), (Table{{"0"}}));
    EXPECT_EQ(Rows(ReadBytes(as / "excasr006.htm")), (Table{{"0.0000000000"}}));
    EXPECT_EQ(Rows(ReadBytes(as / "excasr008.htm")), (Table{{"0.0000000000"}}));
}

TEST_F(ReporterRuns, PeriodShorterThanASecond) {
    FillAvDay(db);
    FillAsDay(db);
    StartOptions o = Day();
    o.period = 0;  // the bounds as given
    // From 100 ms to 900 ms within one second: the period is 800 ms long, which is zero whole
    // seconds, so there is no divisor for a rate.
    o.from = FileTime(Local(2026, 3, 10, 10, 0, 0, 100));
    o.to = FileTime(Local(2026, 3, 10, 10, 0, 0, 900));
    const fs::path av = Publish(&reporters::CreateExchAvReporter, o);
    // The rate pages build nothing: only the head and the tail.
    for (const char* page : {"excavr008.htm", "excavr010.htm"}) {
        const std::string text = ReadBytes(av / page);
        EXPECT_EQ(text.find("<table"), std::string::npos) << page;
        EXPECT_NE(text.find("<body"), std::string::npos) << page;
    }
    // The five objects recorded between the two bounds are still counted; the short period only
    // affects the rates.
    EXPECT_EQ(Rows(ReadBytes(av / "excavr007.htm")), (Table{{"5"}}));
    o.name = u"Spam";
    const fs::path as = Publish(&reporters::CreateExchAsReporter, o);
    // The anti-spam report treats the same case differently: its rate pages keep the table with
    // its headings and just have no row, where the anti-virus pages have no table at all.
    for (const char* page : {"excasr006.htm", "excasr008.htm"}) {
        const std::string text = ReadBytes(as / page);
        EXPECT_NE(text.find("<table"), std::string::npos) << page;
        EXPECT_TRUE(Rows(text).empty()) << page;
    }
}

TEST_F(ReporterRuns, FailingQueriesLeaveEmptyTables) {
    FillAsDay(db);
    // Renaming the table makes the queries that read it fail, while the connection itself stays
    // usable. Publish still expects every step to be called and the run to end with S_OK.
    ASSERT_EQ(
        sqlite3_exec(db.db, "ALTER TABLE asscanstat RENAME TO moved", nullptr, nullptr, nullptr),
        SQLITE_OK);
    const fs::path folder = Publish(&reporters::CreateExchAsReporter);
    // The total and rate pages are included. They show a zero row for an empty period, so having
    // no row here tells a failed query from a count of nothing.
    for (int i = 1; i <= 8; ++i) {
        const std::string text = ReadBytes(folder / ("excasr00" + std::to_string(i) + ".htm"));
        EXPECT_NE(text.find("<tr class=\"pas_2\">"), std::string::npos) << i;
        EXPECT_TRUE(Rows(text).empty()) << i;
    }
}

// A failed assembly takes away what this pass wrote and nothing else.
TEST_F(ReporterRuns, FailedAssemblyRemovesOnlyWhatItWrote) {
    FillAsDay(db);
    EventLog events;
    ComPtr<IReporter> r = Make(&reporters::CreateExchAsReporter);
    ASSERT_EQ(Start(r.get(), Day()), S_OK);
    // A full anti-spam run takes 14 calls. After 12 the assembly is the next step, and the report
    // folder already exists, so the test can place its own entries in it.
    for (int i = 0; i < 12; ++i) ASSERT_EQ(r->Run(), S_FALSE);  // up to the assembly
    const fs::path folder = Host(u"C:\\Reports\\Weekly 11.03.2026 07-30-00");
    ASSERT_TRUE(fs::is_directory(folder));
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before the reporter runs on.
    std::ofstream(folder / "notes.txt") << "someone else's";
    // A directory that has the name of a page blocks the file of that name, which makes the
    // assembly fail after it has already written some files.
    fs::create_directory(folder / "excasr003.htm");  // the fourth file cannot be made
    std::ofstream(Host(u"C:\\Reports\\kept.txt")) << "kept";
    EXPECT_EQ(r->Run(), S_FALSE);  // the assembly fails, the run goes on
    EXPECT_EQ(r->Run(), S_OK);
    // Just the two entries made by the test are left: the pages written before the failure are
    // gone, and neither the text file nor the directory was touched.
    EXPECT_EQ(FileNames(folder), (std::vector<std::string>{"excasr003.htm", "notes.txt"}));
    EXPECT_TRUE(fs::exists(Host(u"C:\\Reports\\kept.txt")));
    // The failure shows only in the event log, since the run itself ends with S_OK. One event is
    // expected, and its first string names the step.
    auto failed = events.Of(reporters::ev::kStepFailed);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0][0], u"AsHTMLBuilder");

    // Nothing foreign in it: the empty folder goes as well.
    fs::remove(folder / "notes.txt");
    fs::remove(folder / "excasr003.htm");
    // One second later gives the second run a folder name of its own, ending in 07-30-01, so it
    // does not meet the folder left by the first.
    clock.Advance(platform::kTicksPerSecond);
    r = Make(&reporters::CreateExchAsReporter);
    ASSERT_EQ(Start(r.get(), Day()), S_OK);
    for (int i = 0; i < 12; ++i) ASSERT_EQ(r->Run(), S_FALSE);
    const fs::path second = Host(u"C:\\Reports\\Weekly 11.03.2026 07-30-01");
    // Here the heading page is blocked. The entry is still in the folder when the assembly cleans
    // up, so the folder is not empty at that moment and has to stay.
    fs::create_directory(second / "excasrtop.htm");
    EXPECT_EQ(RunToEnd(r.get()).last, S_OK);
    fs::remove(second / "excasrtop.htm");
    EXPECT_TRUE(fs::exists(second));  // it held the test's folder when the pass ended
}

TEST_F(ReporterRuns, CancelEndsTheRunAndItsFolders) {
    FillAvDay(db);
    ComPtr<IReporter> r = Make(&reporters::CreateExchAvReporter);
    ASSERT_EQ(Start(r.get(), Day()), S_OK);
    // Five calls leave the run in the middle: each one returns S_FALSE, meaning that more steps
    // follow.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(r->Run(), S_FALSE);
    EXPECT_EQ(r->Cancel(), S_OK);
    LONG status = 0;
    r->GetStatus(&status);
    EXPECT_EQ(status, kReporterIdle);
    EXPECT_FALSE(fs::exists(Host(u"C:\\Reports\\Weekly 11.03.2026 07-30-00")));
    // Cancelling must also clear the working folders under the temporary directory, not just the
    // report folder.
    std::vector<fs::path> temp = Folders(Host(u"C:\\Windows\\Temp"));
    EXPECT_TRUE(temp.empty());
    // A new run starts cleanly afterwards.
    ASSERT_EQ(db.Connect(r.get()), S_OK);
    ASSERT_EQ(Start(r.get(), Day()), S_OK);
    EXPECT_EQ(RunToEnd(r.get()).last, S_OK);
}

// Adds a local SMTP server that records what it receives. The relay settings go into the registry
// as the loopback address and the port of the server, so the server has to be running before the
// port is written. If the Python module is not installed, the tests fail and are not skipped.
class ReporterMail : public ReporterRuns {
protected:
    void SetUp() override {
        ReporterRuns::SetUp();
        ASSERT_TRUE(smtptest::CaptureAvailable()) << "python3-aiosmtpd is needed";
        server = std::make_unique<smtptest::CaptureServer>();
        ASSERT_EQ(platform::reg::SetString(HKEY_LOCAL_MACHINE, notify::kMailRelayKey, u"Host",
                                           u"127.0.0.1"),
                  0);
        ASSERT_EQ(platform::reg::SetDword(HKEY_LOCAL_MACHINE, notify::kMailRelayKey, u"Port",
                                          DWORD(server->port())),
                  0);
    }
    std::unique_ptr<smtptest::CaptureServer> server;
};

TEST_F(ReporterMail, MailOnlyArrivesAsOneSinglePage) {
    FillAsDay(db);
    ComPtr<IReporter> r = Make(&reporters::CreateExchAsReporter);
    StartOptions o = Day();
    // With publishing off and mail on, the report is built once, for the mail, and the number of
    // calls stays at 14 as for a published report.
    o.publish = 0;
    o.publishDir = u"";
    o.sendByEmail = 1;
    o.to_list = u"admin@tvg.test";
    o.cc = u"boss@tvg.test";
    ASSERT_EQ(Start(r.get(), o), S_OK);
    RunResult run = RunToEnd(r.get());
    EXPECT_EQ(run.last, S_OK);
    EXPECT_EQ(run.calls, 14);
    auto mails = server->WaitFor(1);
    ASSERT_EQ(mails.size(), 1u);
    const auto& m = mails[0];
    const std::string server_name = platform::ToUtf8(ReportServerName());
    EXPECT_EQ(m.Get("subject"),
              "Quorvanta Mailward для Microsoft Exchange Server 2003 anti-spam scan report (" +
                  server_name + ")");
    // The envelope must name the copy recipient as well as the main one, or the copy would not be
    // delivered.
    EXPECT_EQ(m.All("rcpt"), (std::vector<std::string>{"admin@tvg.test", "boss@tvg.test"}));
    EXPECT_EQ(m.Get("from"), "|reports@tvg.test");
    std::u16string from, to;
    CSystemTime(Local(2026, 3, 10)).FormatDateTime(&from, 1);
    CSystemTime(Local(2026, 3, 10, 23, 59, 59, 999)).FormatDateTime(&to, 1);
    EXPECT_EQ(m.Get("body"),
              "Письмо создано  приложением Quorvanta Mailward для Microsoft Exchange "
              "Server 2003. Присоединенный файл содержит  отчет о проверке на спам за период с " +
                  platform::ToUtf8(from) + " по " + platform::ToUtf8(to) + ".");
    auto attachments = m.All("attachment");
    ASSERT_EQ(attachments.size(), 1u);
    // The capture gives an attachment as its file name, a bar and then the content. The split is
    // made at the first bar, so bars inside the page do no harm.
    const std::string page = attachments[0].substr(attachments[0].find('|') + 1);
    EXPECT_EQ(attachments[0].substr(0, attachments[0].find('|')), "index.htm");
    EXPECT_EQ(page.substr(0, 3), kBom);
    EXPECT_NE(page.find("<table cellpadding ='0' class='even' cellspacing ='0'><tr><td>"),
              std::string::npos);
    // In the single page the menu links point to anchors in the same document instead of to files
    // in a frame. Both ends are checked for each of the eight pages, since a link without its
    // anchor would lead nowhere.
    for (int i = 1; i <= 8; ++i) {
        const std::string anchor = "excasr00" + std::to_string(i);
        EXPECT_NE(page.find("<a href=\"#" + anchor + "\">"), std::string::npos) << anchor;
        EXPECT_NE(page.find("<a name=\"" + anchor + "\"></a>"), std::string::npos) << anchor;
    }
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_NE(page.find(kEscapedScript), std::string::npos);
    EXPECT_EQ(page.find("target=\"reportframe\""), std::string::npos);
    // No folder remains: not the mail's own, not the fragments'.
    EXPECT_TRUE(Folders(Host(u"C:\\Windows\\Temp")).empty());
    // SetUp removed this directory, so its absence shows that a run which only sends mail creates
    // nothing there.
    EXPECT_FALSE(fs::exists(Host(u"C:\\Reports")));
}

TEST_F(ReporterMail, PublishedAndMailedBuildsTwice) {
    FillAvDay(db);
    ComPtr<IReporter> r = Make(&reporters::CreateExchAvReporter);
    StartOptions o = Day();
    o.sendByEmail = 1;
    o.to_list = u"admin@tvg.test";
    ASSERT_EQ(Start(r.get(), o), S_OK);
    RunResult run = RunToEnd(r.get());
    // One anti-virus build takes 13 calls, and publishing and mailing each need their own form of
    // the report, so 2 * 13 = 26.
    EXPECT_EQ(run.calls, 26);
    // Index 12 is the 13th call, which would end a run with a single build. It must return S_FALSE
    // here, or the caller would stop before the mail is built.
    EXPECT_EQ(run.results[12], S_FALSE);
    EXPECT_EQ(run.last, S_OK);
    auto mails = server->WaitFor(1);
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].Get("subject"),
              "Quorvanta Mailward для Microsoft Exchange Server 2003 anti-virus scan report (" +
                  platform::ToUtf8(ReportServerName()) + ")");
    // The file name and the bar are left in front of the page, which does not matter because the
    // checks below only search for text.
    const std::string page = mails[0].Get("attachment");
    // The same rate as on the published page 008, so the second build works from the same figures.
    EXPECT_NE(page.find("<td>0.0050000579</td>"), std::string::npos);
    EXPECT_NE(page.find("<a href=\"#excavr011\">"), std::string::npos);
    // The ten files of a published anti-virus report: building the mailed form afterwards neither
    // adds to the folder nor removes anything from it.
    EXPECT_EQ(FileNames(Host(u"C:\\Reports\\Weekly 11.03.2026 07-30-00")).size(), 10u);
    EXPECT_TRUE(Folders(Host(u"C:\\Windows\\Temp")).empty());
}

}  // namespace

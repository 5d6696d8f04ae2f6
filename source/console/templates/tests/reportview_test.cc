// The report viewer: which folder holds a template's newest report, which pages a
// frame set names, and the row's "Открыть отчет" showing the report's pages in the
// HTML view and following its links only to pages of the report's own folder.
#include "console/templates/reportview.h"

#include <gtest/gtest.h>

#include <functional>

#include "console/errortext.h"
#include "console/templates/reportfiles.h"
#include "console/templates/reportnodes.h"
#include "console/templates/templateres.h"
#include "fixture.h"
#include "platform/text.h"
#include "platform/ui/controls.h"
#include "testing/temp_root.h"

namespace {

using namespace console;
using namespace console::templates;
using namespace templatestest;

// A case passes only when the folder is the template name, one space and a complete stamp of
// digits with dots and dashes in their places. The stamp is turned round to put the year first:
// 19.12.2026 16-00-05 becomes 20261219160005.
TEST(ReportFiles, FolderNamesOfATemplatesReports) {
    struct Case {
        const char16_t* folder;
        const char16_t* name;
        const char16_t* time;  // null: no report folder of that template
    };
    for (const Case& c : {
             Case{u"Отчет 19.12.2026 16-00-05", u"Отчет", u"20261219160005"},
             Case{u"Отчет 2 19.12.2026 16-00-05", u"Отчет 2", u"20261219160005"},
             Case{u"Отчет 2 19.12.2026 16-00-05", u"Отчет", nullptr},  // another template's
             Case{u"отчет 19.12.2026 16-00-05", u"Отчет", nullptr},    // letter case counts
             Case{u"Отчет 19.12.2026 16-00-0", u"Отчет", nullptr},
             Case{u"Отчет 19.12.2026 16:00:05", u"Отчет", nullptr},
             Case{u"Отчет 1a.12.2026 16-00-05", u"Отчет", nullptr},
             Case{u"Отчет", u"Отчет", nullptr},
             Case{u" 19.12.2026 16-00-05", u"", nullptr},
         }) {
        // The folder comes first and the template's name second; both are plain UTF-16 strings, so
        // the compiler would not notice them swapped.
        auto time = ReportFolderTime(c.folder, c.name);
        if (c.time)
            EXPECT_EQ(time, std::u16string(c.time)) << platform::ToUtf8(c.folder);
        else
            EXPECT_FALSE(time) << platform::ToUtf8(c.folder);
    }
    // Times compare as the dates do, across months and years.
    EXPECT_LT(*ReportFolderTime(u"R 31.12.2026 23-59-59", u"R"),
              *ReportFolderTime(u"R 01.01.2027 00-00-00", u"R"));
}

// The first markup mixes upper and lower case, double, single and no quotes, a closing slash and
// nested frame sets. The names must come out in document order whatever the nesting.
TEST(ReportFiles, FrameSourcesAreThePlainNamesOfTheFrames) {
    EXPECT_EQ(FrameSources(u"<frameset rows=\"125,*\"><FRAME SRC=\"top.htm\" name=\"t\"/>"
                           u"<frameset><frame name=left src='left.htm'><frame src=page.htm>"
                           u"</frameset></frameset>"),
              (std::vector<std::u16string>{u"top.htm", u"left.htm", u"page.htm"}));
    // Anything that leaves the folder or is an address is dropped; the others stay.
    EXPECT_EQ(FrameSources(u"<frame src=\"..\\secret.htm\"><frame src=\"C:\\x.htm\">"
                           u"<frame src=\"http://a/b.htm\"><frame src=\"a/b.htm\">"
                           u"<frame srcdoc=\"x\" src=\"ok.htm\"><frame src=\"\"><frame src=\""),
              (std::vector<std::u16string>{u"ok.htm"}));
    // Twenty frames are cut to kMaxReportFrames, not refused as a whole. They all name p.htm, so
    // the count also shows that repeated names are kept: merging them would leave one.
    std::u16string many;
    for (int i = 0; i < 20; ++i) many += u"<frame src=p.htm>";
    EXPECT_EQ(FrameSources(many).size(), kMaxReportFrames);
    // A name one character over kMaxReportFileName is dropped; it is not shortened to fit.
    EXPECT_EQ(FrameSources(u"<frame src=" + std::u16string(kMaxReportFileName + 1, u'a') + u">"),
              std::vector<std::u16string>{});

    // The part after # is cut off before the name is judged, which is why #top in the list below
    // leaves no name at all.
    EXPECT_EQ(ReportPageName(u"page.htm#part"), std::u16string(u"page.htm"));
    for (const char16_t* address :
         {u"about:blank", u"..\\index.htm", u"sub/page.htm", u"", u"#top", u"javascript:x()"})
        EXPECT_FALSE(ReportPageName(address)) << platform::ToUtf8(address);
}

// A page as the report generator writes it: UTF-8 with its mark.
void WritePage(const std::string& folder, const std::string& name, const std::u16string& html) {
    // The path is relative to the test's own root, where c/Reports is what the code under test
    // sees as C:\Reports.
    platform::testing::WriteFile("c/Reports/" + folder + "/" + name,
                                 "\xEF\xBB\xBF" + platform::ToUtf8(html));
}

// Writes a complete report of a frame set and three framed pages. No frame names r002.htm, so it
// can be reached only through the link in rleft.htm. The mark goes into rtop.htm alone; the other
// pages are the same in each report written here.
void WriteReport(const std::string& folder, const std::u16string& mark) {
    WritePage(folder, "index.htm",
              u"<html><frameset rows=\"125,*\"><frame src=\"rtop.htm\"><frameset cols=\"250,*\">"
              u"<frame src=\"rleft.htm\"><frame src=\"r001.htm\"></frameset></frameset></html>");
    WritePage(folder, "rtop.htm", u"<html><body><h1>Отчет " + mark + u"</h1></body></html>");
    WritePage(folder, "rleft.htm",
              u"<html><body><a href=\"r001.htm\" target=\"reportframe\">Первая</a>"
              u"<a href=\"r002.htm\" target=\"reportframe\">Вторая</a></body></html>");
    WritePage(folder, "r001.htm", u"<p>страница один</p>");
    WritePage(folder, "r002.htm", u"<p>страница два</p>");
}

using ReportViewer = TemplatesTest;

TEST_F(ReportViewer, OpensTheNewestReportAndFollowsItsLinksInsideItsFolder) {
    WriteReport("Отчет 18.12.2026 23-59-59", u"старый");
    WriteReport("Отчет 19.12.2026 16-00-05", u"новый");
    // The latest date of this template, but without index.htm: the search must pass over it and
    // settle on 19.12.
    WritePage("Отчет 20.12.2026 01-00-00", "r001.htm", u"<p>без набора кадров</p>");
    // Later than all the reports of "Отчет", and its name begins with the same word. A comparison
    // by prefix alone would choose it.
    WriteReport("Отчет 2 21.12.2026 00-00-00", u"другого шаблона");
    // This file lies in the very folder that is shown, so when its link is refused below, the
    // reason is the kind of file and not its place.
    platform::testing::WriteFile("c/Reports/Отчет 19.12.2026 16-00-05/secret.txt", "тайна");
    EXPECT_EQ(NewestReportFolder(u"C:\\Reports", u"Отчет"),
              u"C:\\Reports\\Отчет 19.12.2026 16-00-05");
    // A template without reports and a folder that does not exist give the same answer, an empty
    // string and no error.
    EXPECT_EQ(NewestReportFolder(u"C:\\Reports", u"Нет такого"), u"");
    EXPECT_EQ(NewestReportFolder(u"C:\\Нет папки", u"Отчет"), u"");

    AddReport(u"Отчет", 1, 1, 1, u"C:\\Reports");
    CReportTemplatesNode node(m_data, nullptr, &m_connection);
    node.Populate();
    // The cast is unchecked. It relies on the one template added above being the node's first row.
    auto* row = static_cast<CReportTemplateItem*>(node.ResultItems()[0]);

    // What the view shows, step by step on the dialog's thread, each step after the
    // navigations the earlier one queued.
    std::vector<std::u16string> shown;
    std::u16string caption;
    // The hook and its steps write to locals of this test by reference. That holds because Command
    // returns only after the dialog has closed, and the hook is removed before the locals go.
    platform::ui::SetModalHook([&](HWND dialog) {
        wchar_t text[256] = {};
        GetWindowTextW(dialog, reinterpret_cast<LPWSTR>(text), 256);
        caption = reinterpret_cast<char16_t*>(text);
        // The view is found by position: the first child of the dialog is the host, and the host's
        // first child is the view. Another control placed first in the dialog would break this.
        HWND host = GetWindow(dialog, GW_CHILD);
        HWND view = GetWindow(host, GW_CHILD);
        // Queues a step through two hops. The first hop runs behind the work already waiting for
        // the dialog, and only then is the step itself queued, behind whatever that work has
        // added.
        auto later = [dialog](std::function<void()> step) {
            platform::ui::RunOnWindowThread(
                dialog, [dialog, step] { platform::ui::RunOnWindowThread(dialog, step); });
        };
        // The steps run after the hook has returned, so view, later and dialog are captured by
        // copy. shown and the other outer names belong to the test body and may stay references.
        later([&, view, later, dialog] {
            shown.push_back(platform::ui::HtmlViewText(view));
            platform::ui::FollowLink(view, u"r002.htm");
            later([&, view, later, dialog] {
                shown.push_back(platform::ui::HtmlViewText(view));
                platform::ui::FollowLink(view, u"secret.txt");
                later([&, view, later, dialog] {
                    shown.push_back(platform::ui::HtmlViewText(view));
                    // This page really exists, written with the older report, so a missing file
                    // cannot be what stops the link.
                    platform::ui::FollowLink(view, u"..\\Отчет 18.12.2026 23-59-59\\r001.htm");
                    later([&, view, dialog] {
                        shown.push_back(platform::ui::HtmlViewText(view));
                        // Ends the modal dialog; without this click Command would not return.
                        platform::ui::Click(GetDlgItem(dialog, IDCANCEL));
                    });
                });
            });
        });
    });
    EXPECT_EQ(row->Command(kOpenReportCommand, nullptr, false, m_console, nullptr), S_OK);
    platform::ui::SetModalHook(nullptr);
    EXPECT_EQ(caption, u"Отчет 19.12.2026 16-00-05");
    // An assertion that stops the test, because the checks below index all four texts.
    ASSERT_EQ(shown.size(), 4u);
    auto has = [](const std::u16string& text, const char16_t* part) {
        return text.find(part) != std::u16string::npos;
    };
    // The view's text covers its frames together: the heading comes from rtop.htm, the links from
    // rleft.htm and the page from r001.htm.
    EXPECT_TRUE(has(shown[0], u"Отчет новый")) << platform::ToUtf8(shown[0]);
    EXPECT_TRUE(has(shown[0], u"Вторая"));
    EXPECT_TRUE(has(shown[0], u"страница один"));
    EXPECT_FALSE(has(shown[0], u"страница два"));
    // The link to the second page shows it in the page's place, beside the contents.
    EXPECT_TRUE(has(shown[1], u"страница два") && has(shown[1], u"Вторая") &&
                !has(shown[1], u"страница один"));
    // A file that is no page and a page of another folder change nothing.
    EXPECT_EQ(shown[2], shown[1]);
    // r001.htm reads the same in both reports, so the proof is that page two is still shown: had
    // the link been followed, "страница один" would have come back.
    EXPECT_EQ(shown[3], shown[1]);
    EXPECT_FALSE(has(shown[3], u"тайна") || has(shown[3], u"старый"));
}

TEST_F(ReportViewer, SaysWhyThereIsNoReportToShow) {
    struct Case {
        DWORD publish;
        const char16_t* folder;
        UINT message;
    };
    // Publishing switched off and publishing without a folder give the same message. The third
    // case has both settings, but no report of "Пустой" has been written.
    for (const Case& c :
         {Case{0, u"C:\\Reports", IDS_REPORT_NOT_PUBLISHED}, Case{1, u"", IDS_REPORT_NOT_PUBLISHED},
          Case{1, u"C:\\Reports", IDS_REPORT_NOT_MADE}}) {
        ReportRecord r = NewReportDefaults(c.folder);
        r->Publish = c.publish;
        ReportRecord::SetText(r->Name, u"Пустой");
        CReportTemplateItem row(m_data, nullptr, &m_connection, r.Item());
        // The console is shared by the cases, so its messages are emptied to make the count below
        // belong to this case alone.
        m_console->messages.clear();
        // S_FALSE tells "explained, nothing opened" from the S_OK of a report that was shown.
        EXPECT_EQ(row.Command(kOpenReportCommand, nullptr, false, m_console, nullptr), S_FALSE);
        ASSERT_EQ(m_console->messages.size(), 1u);
        EXPECT_EQ(m_console->messages[0], LoadConsoleString(c.message));
    }
    // Another server's folder is not this computer's: the console says where it is.
    console::CServerConnection remote;
    // Naming a server is what makes this connection a remote one.
    remote.SetServerName(u"MAIL2");
    ReportRecord r = NewReportDefaults(u"D:\\Reports");
    CReportTemplateItem row(m_data, nullptr, &remote, r.Item());
    m_console->messages.clear();
    EXPECT_EQ(row.OpenReport(m_console), S_FALSE);
    ASSERT_EQ(m_console->messages.size(), 1u);
    // Only the folder and the server name are looked for, so the wording around them may change
    // freely.
    EXPECT_NE(m_console->messages[0].find(u"D:\\Reports"), std::u16string::npos);
    EXPECT_NE(m_console->messages[0].find(u"MAIL2"), std::u16string::npos);
}

}  // namespace

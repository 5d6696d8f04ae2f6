// The server's General sheet pages in a modeless sheet of this thread, over a session on
// the real configuration manager and a copy of the default configuration file: what
// the Diagnostics page shows and writes back (the new-file period, the levels of one
// or several categories), what a server without the anti-spam component hides, the
// bases as the General page shows them, and the sender page's refusals.
#include "console/serverpages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "answerboxes.h"
#include "config/cfgmgr.h"
#include "console/errortext.h"
#include "console/mutualpoint.h"
#include "console/serverconn.h"
#include "fakewatchdog.h"
#include "platform/com.h"
#include "platform/module.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/ui/controls.h"
#include "platform/ui/model.h"
#include "platform/ui/prsht.h"
#include "realconfig.h"
#include "sections/noticecfg.h"
#include "sections/tracecfg.h"
#include "sections/updstatcfg.h"
#include "service/svcifaces.h"
#include "testing/temp_root.h"

namespace {

using namespace console;
using platform::ComPtr;
namespace fs = std::filesystem;

using consoletest::FakeService;

// The configuration manager the service hands out: the test's real one.
ICfgMgr* g_cfgMgr = nullptr;

// Two threads are at work: the sheet runs on m_sheet, while the test thread reads controls by
// window messages and sends its Validate and Apply calls through OnSheet. EditStored changes the
// configuration before Open, so the page loads the changed values. A test that opens several pages
// must call CloseSheet and Disconnect between them, because the sheet, the session and the
// connection are single members.
class ServerPages : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        platform::ui::RegisterUiClasses();
        // This static outlives a test, and the anti-spam test leaves it at 1, so it is set again
        // here.
        FakeService::productKind = 2;
        m_configuration.Open({"Config", "TraceCfg", "NoticeCfg", "UpdStatCfg", "OutsideSections"});
        // A failed ASSERT inside Open returns from that function alone, so SetUp must look for it
        // before it uses the manager.
        if (HasFatalFailure()) return;
        m_cfgMgr = m_configuration.manager;
        // A borrowed pointer: m_cfgMgr holds the reference, and TearDown clears the global before
        // it lets that reference go.
        g_cfgMgr = m_cfgMgr.get();
        FakeService::config = [](IUnknown** out) {
            *out = g_cfgMgr;
            // The receiver of an out pointer owns a reference and will release it; the fixture's
            // own must survive that.
            g_cfgMgr->AddRef();
            return S_OK;
        };
        platform::ClassFactory<consoletest::FakeWatchdog>* factory = nullptr;
        ASSERT_EQ(platform::ClassFactory<consoletest::FakeWatchdog>::CreateObject(&factory), S_OK);
        ASSERT_EQ(CoRegisterClassObject(CLSID_Watchdog, static_cast<IClassFactory*>(factory),
                                        CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &m_cookie),
                  S_OK);
        // The registration holds its own reference to the factory, so the creator's can go.
        factory->Release();
    }
    void TearDown() override {
        // The sheet goes first, because its thread still uses the session and the connection. The
        // manager's reference is dropped before the configuration closes, and COM is left last.
        // After a SetUp that stopped early the cookie is still 0 and there is no thread to join,
        // so both steps are skipped.
        CloseSheet();
        m_connection.Disconnect();
        if (m_cookie) CoRevokeClassObject(m_cookie);
        FakeService::config = nullptr;
        g_cfgMgr = nullptr;
        m_cfgMgr.reset();
        m_configuration.Close();
        CoUninitialize();
    }
    // Stores a changed "local" logger section as another console would have.
    template <class F>
    void EditStored(REFIID iid, F&& change) {
        // TRUE asks for the section for writing. The change is made on the object handed out and
        // reaches the configuration with CommitObject.
        platform::Bstr ns(u"local");
        ComPtr<IUnknown> section;
        ASSERT_EQ(m_cfgMgr->RequestObject(ns.get(), iid, TRUE, section.put(), nullptr), S_OK);
        change(section.get());
        ASSERT_TRUE(SUCCEEDED(m_cfgMgr->CommitObject(ns.get(), section.get(), nullptr)));
    }
    // Opens the page alone in a sheet over a new session; the sheet runs on a thread
    // of its own, as the console runs it.
    template <class Page>
    Page* Open() {
        m_connection.SetServerName(nullptr);
        bool retry = false;
        EXPECT_EQ(m_connection.Connect(&retry), S_OK);
        m_session = CMutualPointHolder::Attach(new CTVGPSMutualPoint(0, &m_connection));
        // The sheet's page callback deletes the page, so the returned pointer is good only until
        // CloseSheet.
        auto* page = new Page(m_session);
        HPROPSHEETPAGE handle = page->Create();
        EXPECT_NE(handle, nullptr);
        // With dwFlags left at 0, phpage is read as an array of handles and PropertySheetW does
        // not return until the sheet closes. The array and the header can therefore live on this
        // thread's stack.
        m_sheet = std::jthread([handle] {
            CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
            HPROPSHEETPAGE pages[] = {handle};
            PROPSHEETHEADERW header{};
            header.dwSize = sizeof header;
            header.pszCaption = u"Общие параметры";
            header.nPages = 1;
            header.phpage = pages;
            PropertySheetW(&header);
            CoUninitialize();
        });
        // The window is made on the other thread, so its handle is polled: 500 rounds of 10 ms,
        // about 5 seconds at most.
        for (int i = 0; i < 500 && !page->GetPageWindow(); ++i) Sleep(10);
        m_page = page->GetPageWindow();
        EXPECT_NE(m_page, nullptr);
        OnSheet([] {});  // the page has loaded its values
        return page;
    }
    // Runs the work on the sheet's thread and waits for it.
    template <class F>
    void OnSheet(F&& work) {
        // The promise is fulfilled after the work has run on the thread that owns the page's
        // window, so results captured by reference can be read once the wait ends. An empty job
        // serves as a plain wait for that thread.
        std::promise<void> done;
        ASSERT_TRUE(platform::ui::RunOnWindowThread(m_page, [&] {
            work();
            done.set_value();
        }));
        ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    }
    void CloseSheet() {
        // A test may have closed its sheet already; the call from TearDown then does nothing.
        if (!m_sheet.joinable()) return;
        // Cancel closes the sheet, which releases its page and through it the session.
        platform::ui::Click(GetDlgItem(GetParent(m_page), IDCANCEL));
        // The session is let go only after the join, when the sheet's thread can no longer touch
        // it.
        m_sheet.join();
        m_page = nullptr;
        m_session.reset();
    }
    static std::u16string Text(HWND page, int id) {
        char16_t text[1024] = {};
        GetDlgItemTextW(page, id, text, 1024);
        return text;
    }
    static std::u16string ComboText(HWND page, int id) {
        HWND combo = GetDlgItem(page, id);
        // With nothing selected the answer is CB_ERR, which is -1, and the result is an empty
        // string.
        const LRESULT at = SendMessageW(combo, CB_GETCURSEL, 0, 0);
        if (at < 0) return u"";
        char16_t text[256] = {};
        SendMessageW(combo, CB_GETLBTEXT, WPARAM(at), reinterpret_cast<LPARAM>(text));
        return text;
    }
    // The same search serves list boxes and combo boxes, which differ in their message numbers.
    // The whole text must match; -1 means not found.
    static int IndexOf(HWND page, int id, std::u16string_view text, bool listBox) {
        HWND list = GetDlgItem(page, id);
        const LRESULT n = SendMessageW(list, listBox ? LB_GETCOUNT : CB_GETCOUNT, 0, 0);
        for (int i = 0; i < n; ++i) {
            char16_t item[256] = {};
            SendMessageW(list, listBox ? LB_GETTEXT : CB_GETLBTEXT, WPARAM(i),
                         reinterpret_cast<LPARAM>(item));
            if (text == item) return i;
        }
        return -1;
    }
    // Reads the session's own copy of the section, not the manager's, so it shows what the page's
    // Apply wrote without a commit.
    std::vector<FilteringRule> StoredRules() {
        ComPtr<ITraceCfg> trace = m_session->GetSectionAs<ITraceCfg>(IID_ITraceCfg);
        UINT count = 0;
        FilteringRule* rules = nullptr;
        EXPECT_EQ(trace->getLogFilterSettings(&count, &rules), S_OK);
        // The rules are copied out first, because the array belongs to the caller and is freed on
        // the next line.
        std::vector<FilteringRule> out(rules, rules + count);
        CoTaskMemFree(rules);
        return out;
    }

    consoletest::RealConfiguration m_configuration;
    ComPtr<ICfgMgr> m_cfgMgr;
    DWORD m_cookie = 0;
    CServerConnection m_connection;
    CMutualPointHolder m_session;
    // Declared after the session and the connection, so it is destroyed, and thereby joined,
    // before them.
    std::jthread m_sheet;
    HWND m_page = nullptr;
};

TEST_F(ServerPages, TheNewFilePeriodIsShownAsItsEntryAndWrittenBackInDays) {
    // A stored value without an entry of its own falls to the month: 0 and 43200 both show "Месяц"
    // and come back as 30, while 1 and 7 have entries and come back unchanged. The file count 4
    // must pass through untouched.
    const struct {
        INT stored;
        std::u16string shown;
        INT written;
    } cases[] = {{0, u"Месяц", 30}, {1, u"День", 1}, {7, u"Неделю", 7}, {43200, u"Месяц", 30}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        EditStored(IID_ITraceCfg, [&](IUnknown* s) {
            static_cast<ITraceCfg*>(s)->setLogFileSettings(4, c.stored);
        });
        CDiagnosticsPage* page = Open<CDiagnosticsPage>();
        HWND w = page->GetPageWindow();
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(ComboText(w, 424), c.shown);
        EXPECT_EQ(Text(w, 425), u"4");
        INT count = 0, days = 0;
        OnSheet([&] {
            EXPECT_TRUE(page->Validate());
            EXPECT_TRUE(page->Apply());
            m_session->GetSectionAs<ITraceCfg>(IID_ITraceCfg)->getLogFileSettings(&count, &days);
        });
        EXPECT_EQ(count, 4);
        EXPECT_EQ(days, c.written);
        CloseSheet();
        m_connection.Disconnect();
    }
}

TEST_F(ServerPages, MixedLevelsShowADashThatChangesNothingAndALevelSetsEverySelectedCategory) {
    // Module 200 has two categories; give them different levels.
    EditStored(IID_ITraceCfg, [](IUnknown* s) {
        auto* trace = static_cast<ITraceCfg*>(s);
        UINT count = 0;
        FilteringRule* rules = nullptr;
        trace->getLogFilterSettings(&count, &rules);
        // Of module 200's rules, category 200 gets level 3 and any other gets 1. The rest of the
        // list goes back as it was read, since the setter takes the list as a whole.
        for (UINT i = 0; i < count; ++i)
            if (rules[i].source == 200) rules[i].level = rules[i].category == 200 ? 3 : 1;
        trace->setLogFilterSettings(count, rules);
        CoTaskMemFree(rules);
    });
    CDiagnosticsPage* page = Open<CDiagnosticsPage>();
    HWND w = page->GetPageWindow();
    std::vector<FilteringRule> before;
    OnSheet([&] { before = StoredRules(); });
    HWND list = GetDlgItem(w, 421);
    // The test picks no module: the page opens on one with two categories and the first of them
    // selected.
    ASSERT_EQ(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0), 2);
    // The first category alone: its own level.
    EXPECT_EQ(ComboText(w, 422), u"Информация");
    LVITEMW both{};
    both.stateMask = both.state = LVIS_SELECTED;
    // Index -1 applies the state to every row. The page is then sent a click notification by hand,
    // as no mouse was involved.
    SendMessageW(list, LVM_SETITEMSTATE, WPARAM(-1), reinterpret_cast<LPARAM>(&both));
    NMHDR click{list, 421, NM_CLICK};
    SendMessageW(w, WM_NOTIFY, 421, reinterpret_cast<LPARAM>(&click));
    EXPECT_EQ(ComboText(w, 422), u"-");
    // Choosing "-" changes nothing.
    platform::ui::Choose(GetDlgItem(w, 422), IndexOf(w, 422, u"-", false));
    OnSheet([] {});
    // Applies the page first and then reads the rules back, so the map shows what the page writes,
    // by category of module 200.
    auto levels = [&] {
        std::map<int, int> out;
        OnSheet([&] {
            EXPECT_TRUE(page->Apply());
            for (const FilteringRule& r : StoredRules())
                if (r.source == 200) out[r.category] = r.level;
        });
        return out;
    };
    EXPECT_EQ(levels(), (std::map<int, int>{{200, 3}, {201, 1}}));
    platform::ui::Choose(GetDlgItem(w, 422), IndexOf(w, 422, u"Все события", false));
    OnSheet([] {});
    EXPECT_EQ(levels(), (std::map<int, int>{{200, 4}, {201, 4}}));
    OnSheet([&] { EXPECT_EQ(StoredRules().size(), before.size()) << "no rule added or removed"; });
    char16_t cell[64] = {};
    // Row 1, column 1: the second category's level cell must follow the choice too, not just the
    // stored rule.
    LVITEMW item{};
    item.iSubItem = 1;
    item.pszText = cell;
    item.cchTextMax = 64;
    SendMessageW(list, LVM_GETITEMTEXTW, 1, reinterpret_cast<LPARAM>(&item));
    EXPECT_EQ(std::u16string(cell), u"Все события");
}

TEST_F(ServerPages, AServerWithoutTheAntiSpamComponentHidesItsModuleAndItsBases) {
    for (DWORD kind : {2u, 1u}) {
        SCOPED_TRACE(kind);
        FakeService::productKind = kind;
        CDiagnosticsPage* diagnostics = Open<CDiagnosticsPage>();
        // Both sides are truth values: the module is listed exactly when the kind is 2.
        EXPECT_EQ(IndexOf(diagnostics->GetPageWindow(), 420, u"Антиспам", true) >= 0, kind == 2);
        CloseSheet();
        m_connection.Disconnect();
        CServerGeneralPage* general = Open<CServerGeneralPage>();
        HWND w = general->GetPageWindow();
        for (int id : {514, 515, 516, 438})
            EXPECT_EQ(IsWindowVisible(GetDlgItem(w, id)) != FALSE, kind == 2) << id;
        EXPECT_EQ(Text(w, 518), u"Quorvanta Mailward для Microsoft Exchange Server 2003");
        EXPECT_EQ(Text(w, 430), u"5.5.1388.0");
        // Apply must succeed with the bases' controls hidden as well.
        OnSheet([&] { EXPECT_TRUE(general->Apply()); });
        CloseSheet();
        m_connection.Disconnect();
    }
}

TEST_F(ServerPages, BasesNeverUpdatedAreUnavailableAndACountIsPlainDigits) {
    const struct {
        FILETIME time;
        DWORD count;
        std::u16string countText;
    } cases[] = {{{0, 0}, 0, u"недоступно"}, {{0x2C2B4000u, 0x01DB0000u}, 1234567, u"1234567"}};
    for (const auto& c : cases) {
        EditStored(IID_IUpdStatCfg, [&](IUnknown* s) {
            auto* stat = static_cast<IUpdStatCfg*>(s);
            stat->setDatabaseTime(c.time);
            stat->setVirusCount(c.count);
        });
        CServerGeneralPage* page = Open<CServerGeneralPage>();
        HWND w = page->GetPageWindow();
        EXPECT_EQ(Text(w, 437), c.countText);
        // Only the zero time may read as unavailable; for the other case the date's wording is
        // left unchecked.
        EXPECT_EQ(Text(w, 436) == u"недоступно", c.time.dwHighDateTime == 0);
        CloseSheet();
        m_connection.Disconnect();
    }
}

TEST_F(ServerPages, TheSenderPageRefusesAnEmptyOrForbiddenAddressAndRestoresTheDefault) {
    CNotifySenderPage* page = Open<CNotifySenderPage>();
    HWND w = page->GetPageWindow();
    // Taken before anything is typed, this is the default address that the restore button must
    // bring back.
    const std::u16string original = Text(w, 430);
    const struct {
        std::u16string typed;
        std::u16string warning;
    } refused[] = {{u"", u"Неверное значение поля"},
                   {u"admin mail@example.com",
                    u"Разрешен ввод латинских букв, цифр и символов \"@\", \".\", \"_\", \"-\". "
                    u"Использование символа \"пробел\" не допускается."}};
    for (const auto& r : refused) {
        platform::ui::TypeText(GetDlgItem(w, 430), r.typed);
        OnSheet([] {});
        // Made before Apply, because the warning is modal and would hold up the sheet's thread
        // until answered. A new object in each round keeps the texts of the two refusals apart.
        consoletest::AnswerBoxes boxes(IDOK);
        OnSheet([&] {
            EXPECT_FALSE(page->Apply());
            EXPECT_EQ(GetFocus(), GetDlgItem(w, 430));
        });
        ASSERT_EQ(boxes.texts.size(), 1u);
        EXPECT_EQ(boxes.texts[0], r.warning);
    }
    platform::ui::TypeText(GetDlgItem(w, 430), u"antivirus@example.com");
    OnSheet([] {});
    BSTR stored = nullptr;
    OnSheet([&] {
        EXPECT_TRUE(page->Apply());
        m_session->GetSectionAs<INoticeCfg>(IID_INoticeCfg)->getNotificationAddr(&stored);
    });
    EXPECT_EQ(std::u16string(stored), u"antivirus@example.com");
    SysFreeString(stored);
    // Restore defaults: the default address, and the sheet marked changed.
    m_session->SetModifiedFlag(FALSE);
    // The modified flag was cleared just before, so finding it set below shows that restoring the
    // default marks the sheet.
    platform::ui::Click(GetDlgItem(w, 426));
    OnSheet([] {});
    EXPECT_EQ(Text(w, 430), original);
    EXPECT_TRUE(m_session->IsModified());
}

}  // namespace

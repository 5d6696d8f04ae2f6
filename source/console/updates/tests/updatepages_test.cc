// The update sheet's pages in a sheet of their own thread, over a session on the real
// configuration manager and sections (a copy of the default configuration file) and a
// service object of the test's that hands out an updater facade counting its calls:
// what each page shows, what it refuses with which text, and what it writes.
#include "../updatepages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "../../tests/answerboxes.h"
#include "../../tests/fakewatchdog.h"
#include "../../tests/realconfig.h"
#include "config/cfgmgr.h"
#include "console/mutualpoint.h"
#include "console/serverconn.h"
#include "outsidecfg/updaterstatuscfg.h"
#include "platform/com.h"
#include "platform/comobj.h"
#include "platform/format.h"
#include "platform/text.h"
#include "platform/ui/controls.h"
#include "platform/ui/model.h"
#include "platform/ui/prsht.h"
#include "sections/updstatcfg.h"
#include "service/svcifaces.h"

namespace {

using namespace console;
using namespace console::updates;
using consoletest::AnswerBoxes;
using consoletest::FakeService;
using platform::ComPtr;

// Both counters are atomic because the facade may be called on another thread than the test's,
// which polls them. SetUp sets them back to 0, so a count is that of one test.
std::atomic<int> g_avStarts{0};
std::atomic<int> g_asStarts{0};

// RunFirstTask and RunSecondTask have a counter each, so a test can tell which of the two groups
// was started. The other two calls succeed without being counted.
class CountingFacade : public platform::ComObject<CountingFacade, IUpdaterFacade> {
public:
    HRESULT RunUpdater() override { return S_OK; }
    HRESULT RunFirstTask() override {
        ++g_avStarts;
        return S_OK;
    }
    HRESULT RunSecondTask() override {
        ++g_asStarts;
        return S_OK;
    }
    HRESULT StartBackgroundScan() override { return S_OK; }
};

class UpdatePages : public ::testing::Test {
protected:
    // COM comes first, since the configuration and the service work with COM objects. The product
    // kind is 2, with both groups shown; a test of the server without anti-spam sets it to 1
    // before it opens a page.
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        platform::ui::RegisterUiClasses();
        FakeService::productKind = 2;
        g_avStarts = g_asStarts = 0;
        m_configuration.Open({"Config", "UpdStatCfg", "OutsideSections"});
        // A fatal failure inside Open returns only from Open, so it has to be asked about here
        // before the setup goes on with a configuration that did not open.
        if (HasFatalFailure()) return;
        // The factory is in place before the service is registered below. The cast goes through
        // IUpdaterFacade to give the IUnknown that the caller asks for, and the result of the
        // creation is passed on as it is.
        FakeService::updaterFacade = [](IUnknown** out) {
            CountingFacade* facade = nullptr;
            HRESULT hr = CountingFacade::CreateObject(&facade);
            *out = static_cast<IUpdaterFacade*>(facade);
            return hr;
        };
        m_service = std::make_unique<consoletest::RegisteredService>(m_configuration.manager.get());
        ASSERT_TRUE(m_service->registered);
    }
    // The order is the reverse of the setup: the sheet's thread ends first, then the connection
    // and the service go, then the configuration whose manager the service was given, and COM
    // last. Disconnect is repeated here because CloseSheet returns early when no sheet is open.
    void TearDown() override {
        CloseSheet();
        m_connection.Disconnect();
        m_service.reset();
        FakeService::updaterFacade = nullptr;
        m_configuration.Close();
        CoUninitialize();
    }
    // Changes the stored configuration, not the section in the page's session, which InSession
    // reaches. Before Open it sets what the page will start from; with the status page open it
    // plays the server's side.
    template <class I, class F>
    void EditStored(REFIID iid, F&& change) {
        m_configuration.EditStored<I>(iid, std::forward<F>(change));
    }
    // The pages in one sheet over a new session, on a thread of its own as the console
    // runs it; the first page is shown.
    std::vector<HWND> OpenSheet(std::vector<CSettingsPage*> pages) {
        m_connection.SetServerName(nullptr);
        bool retry = false;
        EXPECT_EQ(m_connection.Connect(&retry), S_OK);
        std::vector<HPROPSHEETPAGE> handles;
        // The handles are made on the test's thread and copied into the thread's function, so the
        // array the header points to lives as long as PropertySheetW runs. The const_cast is
        // needed because a copy captured by value is const there.
        for (CSettingsPage* p : pages) handles.push_back(p->Create());
        m_sheet = std::jthread([handles] {
            // COM is initialised for each thread by itself, so the sheet's thread needs its own
            // pair of calls. PropertySheetW returns when the sheet is closed, which ends the
            // thread and lets CloseSheet join it.
            CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
            PROPSHEETHEADERW header{};
            header.dwSize = sizeof header;
            header.pszCaption = u"Параметры обновления";
            header.nPages = UINT(handles.size());
            header.phpage = const_cast<HPROPSHEETPAGE*>(handles.data());
            PropertySheetW(&header);
            CoUninitialize();
        });
        // The window appears on the other thread, so it is polled for at most 500 times 10 ms, 5
        // seconds. Only the first page is waited for; the others get their windows when they are
        // first shown.
        for (int i = 0; i < 500 && !pages[0]->GetPageWindow(); ++i) Sleep(10);
        m_page = pages[0]->GetPageWindow();
        EXPECT_NE(m_page, nullptr);
        // An empty job returns once the sheet's thread has come round to it, so the caller does
        // not look at a page still being set up. It is sent through m_page, which must be set
        // before.
        OnSheet([] {});
        return {m_page};
    }
    template <class Page>
    Page* Open() {
        // The session is built on m_connection before OpenSheet connects it, and the page shares
        // it with the fixture so that InSession sees what the page writes. The tests use the
        // returned page only while its sheet is open.
        m_session = CMutualPointHolder::Attach(new CTVGPSMutualPoint(0, &m_connection));
        auto* page = new Page(m_session);
        OpenSheet({page});
        return page;
    }
    template <class F>
    void OnSheet(F&& work) {
        // The work runs on the thread that owns the windows while the test waits, so it may use
        // the caller's locals by reference. A failed assertion here leaves this helper only, not
        // the test that called it.
        std::promise<void> done;
        ASSERT_TRUE(platform::ui::RunOnWindowThread(m_page, [&] {
            work();
            done.set_value();
        }));
        ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    }
    void CloseSheet() {
        // A second call does nothing, so a test may close its sheet itself and TearDown can still
        // call this.
        if (!m_sheet.joinable()) return;
        // The Cancel button belongs to the sheet, the parent of the page. Its click ends
        // PropertySheetW, and the session is let go only after the join, when the pages' thread
        // can no longer use it.
        platform::ui::Click(GetDlgItem(GetParent(m_page), IDCANCEL));
        m_sheet.join();
        m_page = nullptr;
        m_session.reset();
        m_connection.Disconnect();
    }
    // Types into an edit and waits until the page has seen it; a disabled edit, which
    // takes no typing, gets the text set as the page itself would.
    void Type(HWND page, int id, std::u16string_view text) {
        HWND edit = GetDlgItem(page, id);
        if (IsWindowEnabled(edit)) {
            platform::ui::TypeText(edit, text);
            OnSheet([] {});
        } else {
            // A string_view need not end in a null character, which SetWindowTextW requires, hence
            // the copy. It outlives the call because OnSheet waits for the work.
            const std::u16string value(text);
            OnSheet([&] { SetWindowTextW(edit, value.c_str()); });
        }
    }
    // What a modal box on the sheet's thread leads to comes after its own loop ran.
    template <class F>
    static void Until(F&& done) {
        // Gives up quietly after 200 times 50 ms, 10 seconds, so the caller has to check the
        // condition itself afterwards.
        for (int i = 0; i < 200 && !done(); ++i) Sleep(50);
    }
    void Click(HWND page, int id) {
        platform::ui::Click(GetDlgItem(page, id));
        // The round trip lets the page handle the click before the test reads its controls. It is
        // not enough when the click opens a modal box: that box runs a loop of its own, which can
        // serve this job before the handler has finished.
        OnSheet([] {});
    }
    static std::u16string Text(HWND page, int id) {
        char16_t text[1024] = {};
        GetDlgItemTextW(page, id, text, 1024);
        return text;
    }
    static bool Checked(HWND page, int id) { return IsDlgButtonChecked(page, id) == BST_CHECKED; }
    static bool Enabled(HWND page, int id) { return IsWindowEnabled(GetDlgItem(page, id)); }
    static bool Visible(HWND page, int id) { return IsWindowVisible(GetDlgItem(page, id)); }
    static std::u16string ComboText(HWND page, int id) {
        HWND combo = GetDlgItem(page, id);
        // With nothing selected the index is negative and the text is empty. The region test
        // relies on this to see that an unknown code selects nothing.
        const LRESULT at = SendMessageW(combo, CB_GETCURSEL, 0, 0);
        if (at < 0) return u"";
        char16_t text[256] = {};
        SendMessageW(combo, CB_GETLBTEXT, WPARAM(at), reinterpret_cast<LPARAM>(text));
        return text;
    }
    static int IndexOf(HWND page, int id, std::u16string_view text) {
        HWND list = GetDlgItem(page, id);
        const LRESULT n = SendMessageW(list, CB_GETCOUNT, 0, 0);
        // Looks for the whole text, so the tests name an item as the user sees it and do not
        // depend on its position. The result is -1 when there is no such item.
        for (int i = 0; i < n; ++i) {
            char16_t item[256] = {};
            SendMessageW(list, CB_GETLBTEXT, WPARAM(i), reinterpret_cast<LPARAM>(item));
            if (text == item) return i;
        }
        return -1;
    }
    // Apply on the sheet's thread: its answer and the texts of the boxes it showed.
    std::pair<BOOL, std::vector<std::u16string>> ApplyPage(CSettingsPage* page) {
        // The answers must be ready before Apply runs, because a warning is modal and would
        // otherwise hold the sheet's thread. Apply is not called when Validate refuses, as in the
        // sheet itself.
        AnswerBoxes boxes(IDOK);
        BOOL ok = FALSE;
        OnSheet([&] { ok = page->Validate() && page->Apply(); });
        return {ok, boxes.texts};
    }
    template <class F>
    void InSession(F&& read) {
        // The section's pointer is held by a temporary that lasts until the callback returns, so
        // the callback must not keep the raw pointer.
        OnSheet([&] { read(m_session->GetSectionAs<IUpdaterCfg>(IID_IUpdaterCfg).get()); });
    }
    static std::u16string Take(BSTR b) {
        // The getters hand over a BSTR that the caller must free. This copies it and frees it, so
        // a BSTR may be passed here once and not used again.
        std::u16string s(platform::BstrView(b));
        SysFreeString(b);
        return s;
    }

    // Members are destroyed in reverse order: the session, which was given the address of the
    // connection, goes before the connection, and both go after the sheet's thread has been
    // joined.
    consoletest::RealConfiguration m_configuration;
    std::unique_ptr<consoletest::RegisteredService> m_service;
    CServerConnection m_connection;
    CMutualPointHolder m_session;
    std::jthread m_sheet;
    // The window of the sheet's first page, and null while no sheet is open. The sheet is found as
    // its parent, and jobs for the sheet's thread are sent through it.
    HWND m_page = nullptr;
};

constexpr char16_t kRange[] = u"Значение поля должно быть числом в интервале от %d до %d";
// Builds the expected warning from the two limits, so RangeText(1, 31) ends with "от 1 до 31". The
// connection and schedule tests share it.
std::u16string RangeText(int low, int high) {
    return platform::FormatW(kRange, low, high);
}

// --- Status -----------------------------------------------------------------------------

TEST_F(UpdatePages, TheStatusPageTellsEachResultWithItsTextButtonAndColour) {
    // A progress text goes in brackets before the dots, and an error text goes after a colon
    // before the full stop. The button is disabled in state 2 only. A COLORREF keeps red in its
    // lowest byte, so 0x000080 is a dark red.
    const struct {
        DWORD status;
        std::u16string progress, error, shown;
        bool buttonEnabled;
        COLORREF colour;
    } cases[] = {
        {1, u"", u"", u"Обновление успешно завершено.", true, 0xFFFFFFFF},
        {2, u"", u"", u"Обновление выполняется...", false, 0xFFFFFFFF},
        {2, u"загрузка", u"", u"Обновление выполняется (загрузка)...", false, 0xFFFFFFFF},
        {3, u"", u"",
         u"Результат обновления: ошибка, антивирусные базы повреждены, требуется новое "
         u"обновление.",
         true, 0x000080},
        {3, u"", u"нет места",
         u"Результат обновления: ошибка, антивирусные базы повреждены, требуется новое "
         u"обновление: нет места.",
         true, 0x000080},
        {4, u"", u"подпись неверна",
         u"Обновление завершено с ошибкой, антивирусные базы не обновлены: подпись неверна.", true,
         0x000080},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(platform::ToUtf8(c.shown));
        EditStored<IUpdaterStatusCfg>(IID_IUpdaterStatusCfg, [&](IUpdaterStatusCfg* s) {
            platform::Bstr progress(c.progress), error(c.error);
            s->setUpdaterStatus(c.status);
            s->setProgressDescription(progress.get());
            s->setErrorDescription(error.get());
            // The second group stays at success in every case, so a change in the first group that
            // leaked into control 366 would show.
            s->setASUpdaterStatus(1);
        });
        EditStored<IUpdStatCfg>(IID_IUpdStatCfg, [&](IUpdStatCfg* s) {
            // A count of 0 and a zero file time stand for values not known, which the page must
            // show as "недоступно" and not as a zero or a date.
            s->setVirusCount(0);
            s->setDatabaseTime(FILETIME{0, 0});
        });
        Open<CUpdateStatusPage>();
        EXPECT_EQ(Text(m_page, 365), c.shown);
        EXPECT_EQ(Enabled(m_page, 347), c.buttonEnabled);
        EXPECT_EQ(Text(m_page, 345), u"Количество записей: недоступно");
        EXPECT_EQ(Text(m_page, 346), u"Дата создания: недоступно");
        EXPECT_EQ(Text(m_page, 366), u"Обновление успешно завершено.");
        for (const platform::ui::WindowView& w : platform::ui::Snapshot())
            for (const platform::ui::ControlView& v : w.controls)
                if (v.hwnd == GetDlgItem(m_page, 365)) {
                    EXPECT_EQ(v.textColor, c.colour);
                    // The weight does not follow the colour: an update in progress is bold
                    // although it has no error colour, and only success is in normal weight.
                    EXPECT_EQ(v.fontWeight, c.status == 1 ? 400 : 700);
                }
        // Each case needs a fresh session and page. A jthread joins its old thread when it is
        // assigned a new one, so opening again over an open sheet would wait for that sheet to be
        // closed.
        CloseSheet();
    }
}

TEST_F(UpdatePages, TheStatusFollowsTheServerEverySecondAndAServerWithoutAntiSpamShowsOneGroup) {
    FakeService::productKind = 1;
    EditStored<IUpdaterStatusCfg>(IID_IUpdaterStatusCfg,
                                  [](IUpdaterStatusCfg* s) { s->setUpdaterStatus(2); });
    auto* page = Open<CUpdateStatusPage>();
    for (int id : {517, 348, 349, 366}) EXPECT_FALSE(Visible(m_page, id)) << id;
    EXPECT_FALSE(Enabled(m_page, 347));
    // The count is stored before the status, so a tick that finds the new status finds the new
    // count as well. The test then waits for the status text, for at most 5 seconds.
    EditStored<IUpdStatCfg>(IID_IUpdStatCfg, [](IUpdStatCfg* s) { s->setVirusCount(1234567); });
    EditStored<IUpdaterStatusCfg>(IID_IUpdaterStatusCfg,
                                  [](IUpdaterStatusCfg* s) { s->setUpdaterStatus(1); });
    for (int i = 0; i < 50 && Text(m_page, 365) != u"Обновление успешно завершено."; ++i)
        Sleep(100);
    EXPECT_EQ(Text(m_page, 365), u"Обновление успешно завершено.");
    EXPECT_EQ(Text(m_page, 345), u"Количество записей: 1234567");
    EXPECT_TRUE(Enabled(m_page, 347));
    // The first tick that cannot read stops the timer.
    m_connection.Disconnect();
    for (int i = 0; i < 50 && page->TimerRunning(); ++i) Sleep(100);
    EXPECT_FALSE(page->TimerRunning());
}

TEST_F(UpdatePages, UpdateNowAsksToSaveAChangeOfAnotherPageAndStartsOnlyWhenItMay) {
    // The three pages share one session, because the status page has to learn of a change made on
    // another page. Open makes a single page, so the session and the sheet are put together by
    // hand.
    m_session = CMutualPointHolder::Attach(new CTVGPSMutualPoint(0, &m_connection));
    auto* status = new CUpdateStatusPage(m_session);
    auto* source = new CUpdateSourcePage(m_session);
    auto* schedule = new CUpdateSchedulePage(m_session);
    OpenSheet({status, source, schedule});
    HWND sheet = GetParent(m_page);
    // A change on the source page (a folder source without a folder: refused on
    // apply), then the schedule page shown for the first time.
    SendMessageW(sheet, PSM_SETCURSEL, 1, 0);
    // A page's window is made when the page is first shown, so it is waited for after the sheet
    // has been told to switch.
    for (int i = 0; i < 100 && !source->GetPageWindow(); ++i) Sleep(10);
    HWND sourcePage = source->GetPageWindow();
    Click(sourcePage, 337);
    Type(sourcePage, 338, u"");
    SendMessageW(sheet, PSM_SETCURSEL, 2, 0);
    for (int i = 0; i < 100 && !schedule->GetPageWindow(); ++i) Sleep(10);
    OnSheet([] {});
    EXPECT_TRUE(m_session->IsModified()) << "showing a page takes back no change";
    SendMessageW(sheet, PSM_SETCURSEL, 0, 0);
    OnSheet([] {});
    const std::u16string question =
        u"Параметры получения обновлений антивирусных баз были изменены. Для загрузки "
        u"обновлений с использованием новых параметров, необходимо их сохранить. Сохранить "
        u"параметры перед обновлением?";
    {
        // The second answer is there in case a further box appears. Finding exactly one text shows
        // that cancelling led to no other box.
        AnswerBoxes cancel({IDCANCEL, IDOK});
        Click(m_page, 347);
        EXPECT_EQ(cancel.texts, std::vector<std::u16string>{question});
    }
    EXPECT_EQ(g_avStarts, 0);
    {
        // Yes: the source page refuses, so nothing starts.
        AnswerBoxes yes({IDYES, IDOK});
        // Yes answers the question and OK the source page's refusal of its missing folder, which
        // gives two texts. The second box comes up while the first click is still being handled,
        // hence the wait.
        Click(m_page, 347);
        Until([&] { return yes.texts.size() >= 2; });
        EXPECT_EQ(yes.texts.size(), 2u);
        if (yes.texts.size() >= 2) {
            EXPECT_EQ(yes.texts[1], u"Неверное значение поля");
        }
    }
    EXPECT_EQ(g_avStarts, 0);
    {
        AnswerBoxes no({IDNO, IDOK});
        // No starts the update without saving, even though the source page's change is still
        // invalid. This button belongs to the second group, so only its counter may move.
        Click(m_page, 349);
        Until([&] { return g_asStarts == 1; });
    }
    EXPECT_EQ(g_asStarts, 1);
    EXPECT_FALSE(Enabled(m_page, 349)) << "the started group's button waits for the next tick";
    EXPECT_TRUE(Enabled(m_page, 347));
}

// --- Connection -----------------------------------------------------------------------

TEST_F(UpdatePages, TheConnectionPageRefusesAPortOrTimeOutOutsideItsRangeAndWritesNothingThen) {
    // The values lie on both sides of each limit: 0 and 65536 are refused and 1 and 65535 taken
    // for the port, 4 and 601 refused and 5 and 600 taken for the time-out. An empty port is
    // refused like 0.
    const struct {
        std::u16string port, timeout;
        std::u16string warning;
    } cases[] = {
        {u"0", u"20", RangeText(1, 65535)},
        {u"", u"20", RangeText(1, 65535)},
        {u"65536", u"20", RangeText(1, 65535)},
        {u"8080", u"4", RangeText(5, 600)},
        {u"8080", u"601", RangeText(5, 600)},
        {u"65535", u"600", u""},
        {u"1", u"5", u""},
    };
    auto* page = Open<CUpdateConnectionPage>();
    EXPECT_EQ(Text(m_page, 354), kPasswordPlaceholder);
    for (const auto& c : cases) {
        SCOPED_TRACE(platform::ToUtf8(c.port + u"/" + c.timeout));
        // The port is checked with the proxy off as well.
        Type(m_page, 357, u"proxy.example.test");
        Type(m_page, 352, c.port);
        Type(m_page, 355, c.timeout);
        OnSheet([&] {
            AnswerBoxes boxes(IDOK);
            // Apply is called without Validate, so the refusal tested here has to come from Apply
            // itself.
            const BOOL ok = page->Apply();
            EXPECT_EQ(ok != FALSE, c.warning.empty());
            if (!c.warning.empty()) {
                ASSERT_EQ(boxes.texts.size(), 1u);
                EXPECT_EQ(boxes.texts[0], c.warning);
            }
        });
        // The valid proxy address serves as a witness: it may reach the section only when both
        // numbers are accepted, so a refused number must stop the whole page from being written.
        InSession([&](IUpdaterCfg* cfg) {
            BSTR address = nullptr;
            cfg->getProxyAddress(&address);
            EXPECT_EQ(Take(address) == u"proxy.example.test", c.warning.empty());
        });
        // Back to what the section holds for the next case.
        InSession([&](IUpdaterCfg* cfg) {
            platform::Bstr original(u"localhost");
            cfg->setProxyAddress(original.get());
        });
    }
}

TEST_F(UpdatePages, TheProxyPasswordIsWrittenOnlyWhenTypedAndNotAfterRestoringDefaults) {
    EditStored<IUpdaterCfg>(IID_IUpdaterCfg, [](IUpdaterCfg* u) {
        platform::Bstr pwd(u"old-secret");
        u->setProxyPwd(pwd.get());
    });
    auto* page = Open<CUpdateConnectionPage>();
    // Reads the password from the session, where Apply writes it, since the edit shows the
    // placeholder in place of a stored password.
    auto stored = [&] {
        std::u16string out;
        InSession([&](IUpdaterCfg* cfg) {
            BSTR p = nullptr;
            cfg->getProxyPwd(&p);
            out = Take(p);
        });
        return out;
    };
    EXPECT_EQ(Text(m_page, 354), kPasswordPlaceholder);
    EXPECT_TRUE(ApplyPage(page).first);
    // The untouched placeholder must not be taken for a password and written over the stored one.
    EXPECT_EQ(stored(), u"old-secret");
    Click(m_page, 349);
    Click(m_page, 353);
    Type(m_page, 354, u"typed-then-reset");
    Click(m_page, IDC_RESTORE_DEFAULTS);
    EXPECT_EQ(Text(m_page, 354), kPasswordPlaceholder);
    EXPECT_TRUE(m_session->IsModified());
    // Restoring the defaults drops the typed password but does not clear the stored one. A
    // password typed after that must be written again, as the last step checks.
    EXPECT_TRUE(ApplyPage(page).first);
    EXPECT_EQ(stored(), u"old-secret");
    Click(m_page, 349);
    Click(m_page, 353);
    Type(m_page, 354, u"new-secret");
    EXPECT_TRUE(ApplyPage(page).first);
    EXPECT_EQ(stored(), u"new-secret");
}

// --- Schedule -------------------------------------------------------------------------

TEST_F(UpdatePages, TheScheduleShowsThePeriodInItsUnitAndWritesTheCountTimesTheUnit) {
    // The code chooses the unit: 1440 minutes are 1 day, 24 hours or 1440 minutes. The division
    // drops the rest, so 90 minutes in hours show as 1, and applying the untouched page writes 60.
    const struct {
        DWORD minutes, code;
        std::u16string count, unit;
        DWORD written;
    } cases[] = {
        {1440, 2, u"1", u"дней", 1440},
        {1440, 1, u"24", u"часов", 1440},
        {1440, 7, u"1440", u"минут", 1440},
        {90, 1, u"1", u"часов", 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.minutes);
        EditStored<IUpdaterCfg>(IID_IUpdaterCfg, [&](IUpdaterCfg* u) {
            u->setAutomaticUpdates(1);
            u->setAutoUpdatesFreq(c.minutes);
            u->setUpdatesDisplayPeriod(c.code);
        });
        auto* page = Open<CUpdateSchedulePage>();
        EXPECT_EQ(Text(m_page, 341), c.count);
        EXPECT_EQ(ComboText(m_page, 343), c.unit);
        EXPECT_TRUE(ApplyPage(page).first);
        InSession([&](IUpdaterCfg* cfg) {
            DWORD freq = 0;
            cfg->getAutoUpdatesFreq(&freq);
            EXPECT_EQ(freq, c.written);
        });
        CloseSheet();
    }
}

TEST_F(UpdatePages, TheScheduleCountIsLimitedToThirtyOneDaysInTheChosenUnit) {
    // 31 days are 744 hours or 44640 minutes, and 31 / 7 rounds down to 4 weeks. The limit
    // therefore changes with the unit, while the lower limit is 1 in each.
    const struct {
        std::u16string unit, count;
        std::u16string warning;
    } cases[] = {
        {u"недель", u"5", RangeText(1, 4)},  {u"недель", u"4", u""},
        {u"минут", u"44640", u""},           {u"минут", u"44641", RangeText(1, 44640)},
        {u"часов", u"0", RangeText(1, 744)}, {u"дней", u"32", RangeText(1, 31)},
    };
    auto* page = Open<CUpdateSchedulePage>();
    Click(m_page, 339);
    // The click toggles the box. If it was on already, the first click switched it off and this
    // one switches it on again, so the count is enabled whatever the default is.
    if (!Enabled(m_page, 341)) Click(m_page, 339);
    for (const auto& c : cases) {
        SCOPED_TRACE(platform::ToUtf8(c.unit + u" " + c.count));
        platform::ui::Choose(GetDlgItem(m_page, 343), IndexOf(m_page, 343, c.unit));
        Type(m_page, 341, c.count);
        auto [ok, texts] = ApplyPage(page);
        EXPECT_EQ(ok != FALSE, c.warning.empty());
        if (!c.warning.empty()) {
            ASSERT_EQ(texts.size(), 1u);
            EXPECT_EQ(texts[0], c.warning);
        }
    }
    // Switched off, the count is neither checked nor lost: an empty edit writes 0.
    Click(m_page, 339);
    ASSERT_FALSE(Enabled(m_page, 341));
    Type(m_page, 341, u"");
    EXPECT_TRUE(ApplyPage(page).first);
    InSession([](IUpdaterCfg* cfg) {
        // Both start at 1, so a getter that leaves its argument alone cannot pass for a stored 0.
        DWORD freq = 1, automatic = 1;
        cfg->getAutoUpdatesFreq(&freq);
        cfg->getAutomaticUpdates(&automatic);
        EXPECT_EQ(freq, 0u);
        EXPECT_EQ(automatic, 0u);
    });
}

TEST_F(UpdatePages, WithoutAntiSpamTheScheduleAndSourcePagesShowAndWriteOnlyTheAntiVirusPart) {
    FakeService::productKind = 1;
    EditStored<IUpdaterCfg>(IID_IUpdaterCfg, [](IUpdaterCfg* u) {
        u->setScheduleMultipleMode(1);
        u->setSourceMultipleMode(1);
    });
    auto* schedule = Open<CUpdateSchedulePage>();
    for (int id : {496, 499, 340, 344, 346}) EXPECT_FALSE(Visible(m_page, id)) << id;
    EXPECT_TRUE(Visible(m_page, 498));
    EXPECT_FALSE(Visible(m_page, 497));
    // 7 is a marker put into the session after the page has read it. If Apply wrote the hidden
    // control's mode, the marker would be gone.
    InSession([](IUpdaterCfg* cfg) { cfg->setScheduleMultipleMode(7); });
    EXPECT_TRUE(ApplyPage(schedule).first);
    InSession([](IUpdaterCfg* cfg) {
        DWORD mode = 0;
        cfg->getScheduleMultipleMode(&mode);
        EXPECT_EQ(mode, 7u) << "not written";
    });
    // The schedule page has to be closed before the next Open, which makes a new session and
    // starts a new thread for the source page.
    CloseSheet();
    auto* source = Open<CUpdateSourcePage>();
    for (int id : {496, 499, 339, 340, 456, 341, 435}) EXPECT_FALSE(Visible(m_page, id)) << id;
    InSession([](IUpdaterCfg* cfg) { cfg->setSourceMultipleMode(7); });
    EXPECT_TRUE(ApplyPage(source).first);
    InSession([](IUpdaterCfg* cfg) {
        DWORD mode = 0;
        cfg->getSourceMultipleMode(&mode);
        EXPECT_EQ(mode, 7u) << "not written";
    });
}

// --- Source ---------------------------------------------------------------------------

TEST(UpdateSourceText, SixCharactersAreRefusedInAFolderOrAddress) {
    // A null is refused but an empty text passes: whether a path may be missing is for the source
    // page to decide. Colons, slashes and backslashes pass too, so one check serves folders,
    // shares and addresses.
    EXPECT_FALSE(IsValidFileNameString(nullptr));
    EXPECT_TRUE(IsValidFileNameString(u""));
    EXPECT_TRUE(IsValidFileNameString(u"http://127.0.0.1:8080/mirror/"));
    EXPECT_TRUE(IsValidFileNameString(u"\\\\server\\share\\bases"));
    for (const char16_t* bad : {u"a|b", u"a*", u"a?", u"\"a\"", u"<a", u"a>"})
        EXPECT_FALSE(IsValidFileNameString(bad)) << platform::ToUtf8(bad);
}

TEST_F(UpdatePages, TheSourcePageRefusesABadOrMissingPathAndThenWritesNoSourceAtAll) {
    // The third case has a bad path with the folder source not chosen, so the path is checked all
    // the same. In the fourth and fifth the first path is good and the second is not, and then
    // even the first must not be written.
    const struct {
        bool folder;
        std::u16string path;
        bool separate;
        std::u16string asPath;
        bool accepted;
    } cases[] = {
        {false, u"", false, u"", true},
        {true, u"", false, u"", false},
        {false, u"C:\\bases|x", false, u"", false},
        {true, u"http://127.0.0.1:1/", true, u"ftp://mirror/a?b", false},
        {true, u"http://127.0.0.1:1/", true, u"", false},
        {true, u"http://127.0.0.1:1/", true, u"C:\\Mirror\\as", true},
    };
    auto* page = Open<CUpdateSourcePage>();
    for (const auto& c : cases) {
        SCOPED_TRACE(platform::ToUtf8(c.path + u" " + c.asPath));
        // The session goes back to source 0 and an empty path, so whatever is found there after
        // Apply was written by this case.
        InSession([](IUpdaterCfg* cfg) {
            platform::Bstr none(u"");
            cfg->setUpdateSource(0);
            cfg->setLANPath(none.get());
        });
        Click(m_page, c.folder ? 337 : 336);
        Type(m_page, 338, c.path);
        // The page stays open through all cases and the box keeps its state, so it is clicked only
        // when it differs from what the case wants.
        if (Checked(m_page, 496) != c.separate) Click(m_page, 496);
        if (c.separate) {
            Click(m_page, 340);
            Type(m_page, 341, c.asPath);
        }
        auto [ok, texts] = ApplyPage(page);
        EXPECT_EQ(ok != FALSE, c.accepted);
        if (!c.accepted) {
            ASSERT_EQ(texts.size(), 1u);
            EXPECT_EQ(texts[0], u"Неверное значение поля");
        }
        InSession([&](IUpdaterCfg* cfg) {
            DWORD source = 9;
            BSTR path = nullptr;
            cfg->getUpdateSource(&source);
            cfg->getLANPath(&path);
            // The source becomes 1 only for an accepted folder case. The start value 9 shows up if
            // the getter sets nothing.
            EXPECT_EQ(source, c.accepted && c.folder ? 1u : 0u);
            EXPECT_EQ(Take(path), c.accepted ? c.path : u"");
        });
    }
}

TEST_F(UpdatePages, TheRegionListEndsWithAnyOtherCountryAndAnUnknownCodeIsKept) {
    // The two regions test different things: QQ is in no entry, while the empty code is that of
    // the entry BuildRegionList adds at the end, so it selects "Другая страна".
    EditStored<IUpdaterCfg>(IID_IUpdaterCfg, [](IUpdaterCfg* u) {
        platform::Bstr unknown(u"QQ"), none(u"");
        u->setRegion(unknown.get());
        u->setASRegion(none.get());
        u->setSourceMultipleMode(1);
    });
    auto* page = Open<CUpdateSourcePage>();
    const LRESULT count = SendMessageW(GetDlgItem(m_page, 455), CB_GETCOUNT, 0, 0);
    ASSERT_GT(count, 1);
    char16_t last[256] = {};
    SendMessageW(GetDlgItem(m_page, 455), CB_GETLBTEXT, WPARAM(count - 1),
                 reinterpret_cast<LPARAM>(last));
    EXPECT_EQ(std::u16string(last), u"Другая страна");
    EXPECT_EQ(ComboText(m_page, 455), u"") << "a code not in the list selects nothing";
    EXPECT_EQ(ComboText(m_page, 456), u"Другая страна");
    EXPECT_TRUE(ApplyPage(page).first);
    InSession([](IUpdaterCfg* cfg) {
        BSTR region = nullptr;
        cfg->getRegion(&region);
        // Applying with nothing selected must leave the code alone and not put an empty one in its
        // place.
        EXPECT_EQ(Take(region), u"QQ");
    });
    platform::ui::Choose(GetDlgItem(m_page, 455), IndexOf(m_page, 455, u"Россия"));
    OnSheet([] {});
    EXPECT_TRUE(ApplyPage(page).first);
    InSession([](IUpdaterCfg* cfg) {
        BSTR region = nullptr;
        cfg->getRegion(&region);
        EXPECT_EQ(Take(region), u"RU");
    });
    const std::vector<RegionEntry> list = BuildRegionList();
    // The loop stops before the last entry, which is added after the sorting and has no place in
    // the order. The strict comparison also shows that no name occurs twice.
    for (std::size_t i = 1; i + 1 < list.size(); ++i) EXPECT_LT(list[i - 1].name, list[i].name);
}

// --- Run-as account -------------------------------------------------------------------

TEST(UpdateAccountText, AnAccountSplitsAtItsLastBackslashAndAPickerChoiceNamesItsComputer) {
    const struct {
        std::u16string account, domain, login;
    } splits[] = {{u"HOST\\update", u"HOST", u"update"},
                  {u"A\\B\\user", u"A\\B", u"user"},
                  {u"update", u"", u"update"},
                  {u"update@example.test", u"", u"update@example.test"}};
    for (const auto& s : splits) {
        std::u16string domain, login;
        SplitAccountName(s.account, &domain, &login);
        EXPECT_EQ(domain, s.domain);
        EXPECT_EQ(login, s.login);
    }
    const struct {
        std::u16string upn, path, name, account;
    } picks[] = {
        {u"update@example.test", u"WinNT://HOST/update", u"update", u"update@example.test"},
        {u"", u"WinNT://WORKGROUP/HOST/update", u"update", u"HOST\\update"},
        {u"", u"winnt://HOST/update", u"update", u"HOST\\update"},
        {u"", u"WinNT://a/b/c/d", u"update", u"update"},
        {u"", u"LDAP://cn=update", u"update", u"update"},
    };
    for (const auto& p : picks) EXPECT_EQ(AccountFromSelection(p.upn, p.path, p.name), p.account);
}

TEST_F(UpdatePages, TheRunAsPageRefusesAnEmptyAccountOrDifferingPasswordsAndKeepsTheStoredOne) {
    EditStored<IUpdaterCfg>(IID_IUpdaterCfg, [](IUpdaterCfg* u) {
        platform::Bstr login(u"update"), domain(u"HOST"), pwd(u"stored-secret");
        u->setRunAsInfo(RunAsInfo{1, login.get(), domain.get(), pwd.get()});
    });
    auto* page = Open<CUpdateAccountPage>();
    EXPECT_EQ(Text(m_page, 429), u"HOST\\update");
    EXPECT_EQ(Text(m_page, 430), kPasswordPlaceholder);
    EXPECT_EQ(Text(m_page, 431), kPasswordPlaceholder);
    // Puts the four fields into one list so that a single comparison covers them all. The strings
    // are copied before FreeRunAsInfo releases those the section handed out.
    auto stored = [&] {
        RunAsInfo info{};
        InSession([&](IUpdaterCfg* cfg) { cfg->getRunAsInfo(&info); });
        std::vector<std::u16string> out{info.type ? u"1" : u"0",
                                        std::u16string(platform::BstrView(info.domain)),
                                        std::u16string(platform::BstrView(info.login)),
                                        std::u16string(platform::BstrView(info.password))};
        FreeRunAsInfo(info);
        return out;
    };
    // Untouched: written back as it was.
    EXPECT_TRUE(ApplyPage(page).first);
    EXPECT_EQ(stored(), (std::vector<std::u16string>{u"1", u"HOST", u"update", u"stored-secret"}));
    const struct {
        std::u16string account, password, confirmation, warning;
    } refused[] = {{u"", u"", u"", u"Пустая учетная запись"},
                   {u"HOST\\update", u"one", u"two", u"Пароли различаются"}};
    for (const auto& r : refused) {
        Type(m_page, 429, r.account);
        Type(m_page, 430, r.password);
        Type(m_page, 431, r.confirmation);
        auto [ok, texts] = ApplyPage(page);
        EXPECT_FALSE(ok);
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(texts[0], r.warning);
    }
    // Typed into one edit only: the other still holds the placeholder.
    Type(m_page, 430, u"only-one");
    Type(m_page, 431, kPasswordPlaceholder);
    // The placeholder counts as a text that differs from the typed password, so a password changed
    // in one edit alone is refused.
    EXPECT_FALSE(ApplyPage(page).first);
    // The system account with two passwords that differ keeps the stored one.
    Click(m_page, 522);
    EXPECT_FALSE(Enabled(m_page, 430));
    // The edits still hold the differing pair refused above. With the system account they are not
    // compared, and the type becomes 0 while the domain, login and password stay stored for a
    // later return to the account.
    EXPECT_TRUE(ApplyPage(page).first);
    EXPECT_EQ(stored(), (std::vector<std::u16string>{u"0", u"HOST", u"update", u"stored-secret"}));
    // A given account with matching passwords takes the new one.
    Click(m_page, 523);
    Type(m_page, 430, u"new-secret");
    Type(m_page, 431, u"new-secret");
    EXPECT_TRUE(ApplyPage(page).first);
    EXPECT_EQ(stored(), (std::vector<std::u16string>{u"1", u"HOST", u"update", u"new-secret"}));
    // A value the section refuses is no applied page.
    Type(m_page, 429, std::u16string(u"HOST\\up") + char16_t(1) + u"date");
    EXPECT_FALSE(ApplyPage(page).first);
}

}  // namespace

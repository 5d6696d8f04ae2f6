// The anti-virus rule pages in a sheet of this test, over a session on the real
// configuration manager with the outside sections and a copy of the default
// configuration file: the descriptions of the stored rules, the rule wizard driven as
// a person drives it (steps, captions, what Finish stores, what it refuses), the
// Attachments page's lists and dialogs and the ranges its validation refuses.
#include "console/avrules/avrules.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "../../tests/answerboxes.h"
#include "../../tests/fakewatchdog.h"
#include "../../tests/realconfig.h"
#include "config/cfgmgr.h"
#include "console/errortext.h"
#include "console/mutualpoint.h"
#include "console/serverconn.h"
#include "outsidecfg/scanmgrcfg.h"
#include "outsidecfg/versioninfocfg.h"
#include "platform/com.h"
#include "platform/oleauto.h"
#include "platform/text.h"
#include "platform/ui/controls.h"
#include "platform/ui/model.h"
#include "platform/ui/prsht.h"

namespace {

using namespace console;
using namespace console::avrules;
using consoletest::FakeService;
using platform::ComPtr;

// Borrowed from m_configuration, which owns the manager. It is a global so that the captureless
// callback given to FakeService can reach it.
ICfgMgr* g_cfgMgr = nullptr;

std::u16string Str(UINT id) {
    return LoadConsoleString(id);
}

// The rule texts the Part's tables give, as the page's descriptions show them.
TEST(RuleModel, EachRuleIsDescribedByItsTableRowAndAnUnknownActionByNothing) {
    // The expected sentences come from the same string resources, so the rows check which table
    // and row are picked, not the wording. atCurred on a suspicious object gives nothing because
    // that table has no such action, and the cure flag of 1 beside a suspicious rule adds no lead.
    const struct {
        RuleArray rules;
        DWORD cure;
        DWORD type;
        std::u16string text;
    } cases[] = {
        {{{aotInfected, atDropMessage}}, 1, aotInfected, Str(40241) + u" " + Str(40245) + u"."},
        {{{aotInfected, atJustSkip}}, 0, aotInfected, Str(40233) + u"."},
        {{{aotInfected, atReplaceWithText}}, 0, aotInfected, Str(40235) + u"."},
        {{{aotSuspitious, atCurred}}, 0, aotSuspitious, u""},
        {{{aotSuspitious, atRenameAndSkip}}, 1, aotSuspitious, Str(40248) + u"."},
        {{{aotInfected, atJustSkip}}, 0, aotDamaged, u""},
        // The first item of a type is the rule.
        {{{aotDamaged, atDropMessage}, {aotDamaged, atJustSkip}}, 0, aotDamaged, Str(40254) + u"."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(&c - cases));
        EXPECT_EQ(DescribeRule(c.rules, c.cure, c.type), c.text);
    }
    // The document is checked at both ends: the fixed head must start at position 0, and the
    // rule's sentence must stand directly before the closing part of the template.
    const std::u16string html = BuildRuleHtml(Str(40234) + u".");
    EXPECT_EQ(html.rfind(
                  u"<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.0 Transitional//EN\">\n<html>\n", 0),
              0u);
    EXPECT_NE(html.find(u"javascript:external.changeText()\">текстом</a> зараженное тело "
                        u"письма.    </body>\n</html>"),
              std::u16string::npos);
    EXPECT_EQ(html.back(), u'>');

    EXPECT_EQ(StripHtmlTags(u"a <b>c</b> d"), u"a c d");
    EXPECT_EQ(StripHtmlTags(u"a < b"), u"a < b");
    EXPECT_EQ(StripHtmlTags(Str(40235)),
              u"Заменять зараженные вложения и зараженное тело письма текстом");
    EXPECT_EQ(SplitMasks(u";*.avi;;readme.txt;"),
              (std::vector<std::u16string>{u"*.avi", u"readme.txt"}));
    EXPECT_EQ(JoinMasks({u"*.avi", u"readme.txt"}), u"*.avi;readme.txt");
    // 16 is the first id past the table, so it falls to the unknown type's string.
    EXPECT_EQ(Str(FileTypeStringId(16)), u"Неизвестный тип");
    EXPECT_EQ(Str(FileTypeStringId(8)), u"Архив ZIP");
}

class AvRules : public ::testing::Test {
protected:
    // The order matters: the apartment comes first, then the configuration, then the fake service
    // and watchdog that stand in for the server, all before a test connects in Open.
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        platform::ui::RegisterUiClasses();
        FakeService::productKind = 2;
        m_configuration.Open({"Config", "OutsideSections"});
        // A fatal assertion inside Open returns from Open alone, so the failure has to be asked
        // for here before the manager is used.
        if (HasFatalFailure()) return;
        g_cfgMgr = m_configuration.manager.get();
        FakeService::config = [](IUnknown** out) {
            *out = g_cfgMgr;
            // The caller gets a reference of its own to release; without this its release would
            // use up the one m_configuration holds.
            g_cfgMgr->AddRef();
            return S_OK;
        };
        platform::ClassFactory<consoletest::FakeWatchdog>* factory = nullptr;
        ASSERT_EQ(platform::ClassFactory<consoletest::FakeWatchdog>::CreateObject(&factory), S_OK);
        ASSERT_EQ(CoRegisterClassObject(CLSID_Watchdog, static_cast<IClassFactory*>(factory),
                                        CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &m_cookie),
                  S_OK);
        // The registration keeps its own reference to the factory, so the local one can go.
        factory->Release();
        // The hook can run on the sheet's thread while the test's thread is taking windows from
        // the list, hence the lock.
        platform::ui::SetModalHook([this](HWND w) {
            std::lock_guard lock(m_modalLock);
            m_modals.push_back(w);
        });
    }
    void TearDown() override {
        // Removed first, so that nothing is added to m_modals while the windows are being closed.
        platform::ui::SetModalHook(nullptr);
        // A wizard or box a failed step left open would keep the sheet from closing.
        for (int i = 0; i < 5 && m_sheet.joinable(); ++i)
            for (const auto& w : platform::ui::Snapshot())
                if (w.modal) platform::ui::CloseWindow(w.hwnd);
        // The sheet's thread has to end before the connection, the watchdog's registration and the
        // configuration go, since its page works through them. After a SetUp that stopped early
        // there is no thread to join and the cookie is still 0.
        CloseSheet();
        m_connection.Disconnect();
        if (m_cookie) CoRevokeClassObject(m_cookie);
        FakeService::config = nullptr;
        g_cfgMgr = nullptr;
        m_configuration.Close();
        CoUninitialize();
    }
    // Stores a changed "local" section as another console would have.
    template <class I, class F>
    void EditStored(REFIID iid, F&& change) {
        m_configuration.EditStored<I>(iid, std::forward<F>(change));
    }
    template <class Page>
    Page* Open() {
        // Connects, makes a session and one page of the given type, and shows the page in a real
        // property sheet on a second thread. A stored setting a test needs must be edited before
        // this call, as the page loads its values while opening.
        m_connection.SetServerName(nullptr);
        bool retry = false;
        EXPECT_EQ(m_connection.Connect(&retry), S_OK);
        m_session = CMutualPointHolder::Attach(new CAVMutualPoint(0, &m_connection));
        auto* page = new Page(m_session);
        HPROPSHEETPAGE handle = page->Create();
        EXPECT_NE(handle, nullptr);
        // PropertySheetW returns only when the sheet closes, so it gets its own thread and
        // apartment, and the test's thread stays free to click and type.
        m_sheet = std::jthread([handle] {
            CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
            HPROPSHEETPAGE pages[] = {handle};
            PROPSHEETHEADERW header{};
            header.dwSize = sizeof header;
            header.pszCaption = u"Параметры антивирусной защиты";
            header.nPages = 1;
            header.phpage = pages;
            PropertySheetW(&header);
            CoUninitialize();
        });
        // Waits up to 500 times 10 ms, about five seconds, for the page's window to exist.
        for (int i = 0; i < 500 && !page->GetPageWindow(); ++i) Sleep(10);
        m_page = page->GetPageWindow();
        EXPECT_NE(m_page, nullptr);
        // Empty work still has to wait its turn on the sheet's thread, so what that thread was
        // doing when the window appeared is over on return. The tests use the same call after a
        // click or a choice, before they look at the result.
        OnSheet([] {});
        // The sheet itself runs modal.
        std::lock_guard lock(m_modalLock);
        m_modals.clear();
        return page;
    }
    // Runs the work on the sheet's thread (also inside a modal loop) and waits for it.
    template <class F>
    void OnSheet(F&& work) {
        // The work may fill the caller's locals: the wait on the future ends after the work has
        // run, so the caller can read them afterwards.
        std::promise<void> done;
        ASSERT_TRUE(platform::ui::RunOnWindowThread(m_page, [&] {
            work();
            done.set_value();
        }));
        // The limit turns a hung sheet thread into a failed test instead of an endless wait.
        ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    }
    void CloseSheet() {
        // Lets TearDown call this again after a test has closed the sheet itself.
        if (!m_sheet.joinable()) return;
        // The page's parent is the sheet. Its Cancel button ends PropertySheetW, which lets the
        // thread finish and the join below return.
        platform::ui::Click(GetDlgItem(GetParent(m_page), IDCANCEL));
        m_sheet.join();
        m_page = nullptr;
        // Dropped only after the join, because the page uses the session as long as its thread
        // runs.
        m_session.reset();
    }
    // The next modal window shown (a dialog or a message box), waited for.
    HWND NextModal() {
        // Polls for about ten seconds. Windows are handed out in the order they were shown and
        // each one once, so a test has to take them in that order.
        for (int i = 0; i < 1000; ++i) {
            {
                std::lock_guard lock(m_modalLock);
                if (!m_modals.empty()) {
                    HWND w = m_modals.front();
                    m_modals.erase(m_modals.begin());
                    // The lock must be open during OnSheet: the sheet's thread may be in the modal
                    // hook waiting for this very mutex, and then it would never get to the work.
                    m_modalLock.unlock();
                    // Shown, and through its initialisation.
                    OnSheet([] {});
                    // Taken again because the guard unlocks on return, and unlocking a mutex that
                    // is not held is undefined.
                    m_modalLock.lock();
                    return w;
                }
            }
            Sleep(10);
        }
        ADD_FAILURE() << "no modal window";
        return nullptr;
    }
    // No modal window is open now (one that ended while it opened does not count).
    bool NoModal() {
        OnSheet([] {});
        std::lock_guard lock(m_modalLock);
        // Windows already destroyed are passed over. If one is still open, the list stays as it is
        // and NextModal can still hand it out.
        for (HWND w : m_modals)
            if (IsWindow(w)) return false;
        m_modals.clear();
        return true;
    }
    static std::u16string Text(HWND w) {
        // The buffer holds 2047 characters and the terminator; a longer text comes back cut.
        char16_t text[2048] = {};
        GetWindowTextW(w, text, 2048);
        return text;
    }
    static std::u16string Text(HWND dialog, int id) { return Text(GetDlgItem(dialog, id)); }
    // The text of a message box.
    static std::u16string BoxText(HWND box) {
        // The longest Static child is taken as the message, so a shorter or empty one beside it
        // does not count.
        std::u16string longest;
        for (HWND c = GetWindow(box, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
            char16_t cls[32] = {};
            GetClassNameW(c, cls, 32);
            if (std::u16string_view(cls) == u"Static" && Text(c).size() > longest.size())
                longest = Text(c);
        }
        return longest;
    }
    // The wizard's shown list step and its list.
    static HWND ShownList(HWND wizard) {
        // The steps are child dialogs of the wizard and the current one is visible, so the visible
        // child that has a list with id 482 is the list step being shown. Gives nullptr while no
        // such step is visible.
        for (HWND c = GetWindow(wizard, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT))
            if (IsWindowVisible(c))
                if (HWND list = GetDlgItem(c, 482)) return list;
        return nullptr;
    }
    static HWND ShownTextEdit(HWND wizard) {
        // Same walk as ShownList, for the edit with id 295 of the text step.
        for (HWND c = GetWindow(wizard, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT))
            if (IsWindowVisible(c))
                if (HWND edit = GetDlgItem(c, 295)) return edit;
        return nullptr;
    }
    static int Row(HWND list, std::u16string_view text) {
        const LRESULT n = SendMessageW(list, LB_GETCOUNT, 0, 0);
        for (int i = 0; i < n; ++i) {
            char16_t item[512] = {};
            SendMessageW(list, LB_GETTEXT, WPARAM(i), reinterpret_cast<LPARAM>(item));
            // The whole row text has to match. Rows are shown without tags, so a string with links
            // must go through StripHtmlTags before it is looked up.
            if (text == item) return i;
        }
        return -1;
    }
    static std::u16string Selected(HWND list) {
        const LRESULT at = SendMessageW(list, LB_GETCURSEL, 0, 0);
        // LB_GETCURSEL answers -1 when no row is selected.
        if (at < 0) return u"";
        char16_t item[512] = {};
        SendMessageW(list, LB_GETTEXT, WPARAM(at), reinterpret_cast<LPARAM>(item));
        return item;
    }
    // Enabled states of Back, Next and Finish.
    std::vector<bool> Buttons(HWND wizard) {
        std::vector<bool> out;
        OnSheet([&] {
            // 434 is Back, 435 is Next and 1 is IDOK, the wizard's Finish. On the page itself 434
            // is a different button, the one that opens the infected rule's wizard.
            for (int id : {434, 435, 1}) out.push_back(IsWindowEnabled(GetDlgItem(wizard, id)));
        });
        return out;
    }
    // Gives the section the page edits through the session, not a fresh copy from the server. The
    // tests use it inside OnSheet, on the thread the page belongs to.
    ComPtr<IBr4vsapiCfg> Rules() { return m_session->GetSectionAs<IBr4vsapiCfg>(IID_IBr4vsapiCfg); }
    ComPtr<IScanMgrCfg> Scanner() { return m_session->GetSectionAs<IScanMgrCfg>(IID_IScanMgrCfg); }

    consoletest::RealConfiguration m_configuration;
    // 0 means the watchdog's factory is not registered, and TearDown then has nothing to revoke.
    DWORD m_cookie = 0;
    CServerConnection m_connection;
    CMutualPointHolder m_session;
    std::jthread m_sheet;
    // Also names the thread OnSheet runs its work on, so it is valid only between Open and
    // CloseSheet.
    HWND m_page = nullptr;
    std::mutex m_modalLock;
    // Guarded by m_modalLock; filled by the modal hook, emptied by Open, NextModal and NoModal.
    std::vector<HWND> m_modals;
};

TEST_F(AvRules, TheInfectedRuleChangedToDeleteInTheWizardIsWrittenByApply) {
    CAvActionsPage* page = Open<CAvActionsPage>();
    ASSERT_TRUE(page->Loaded());
    // The installation's rule: cure, and replace what cannot be cured with a text.
    EXPECT_NE(
        page->Description(kInfectedRule).find(u"Лечить зараженный объект. Заменять неизлечимые"),
        std::u16string::npos);
    EXPECT_NE(page->Description(kInfectedRule).find(u"external.changeText()"),
              std::u16string::npos);
    // Cleared so that the flag found set later can come only from the wizard's Finish.
    m_session->SetModifiedFlag(FALSE);

    platform::ui::Click(GetDlgItem(m_page, 434));
    HWND wizard = NextModal();
    ASSERT_NE(wizard, nullptr);
    HWND list = ShownList(wizard);
    ASSERT_NE(list, nullptr) << std::string(platform::ToUtf8(BoxText(wizard)));
    // Cure first, then the replacement: the infected rows offer delete straight away.
    EXPECT_EQ(Selected(list), Str(40232));
    EXPECT_EQ(Text(wizard), u"Правило обработки зараженного объекта (шаг 1 из 3)");
    EXPECT_EQ(Buttons(wizard), (std::vector<bool>{false, true, false}));

    // Deleting needs neither the uncurable step nor a text, so the count falls from three steps to
    // one and Finish takes the place of Next.
    platform::ui::Choose(list, Row(list, Str(40236)));
    OnSheet([] {});
    EXPECT_EQ(Text(wizard), u"Правило обработки зараженного объекта (шаг 1 из 1)");
    EXPECT_EQ(Text(wizard, 485), u"Описание правила (шаг 1 из 1)");
    EXPECT_EQ(Text(wizard, 484), Str(40236) + u".");
    EXPECT_EQ(Buttons(wizard), (std::vector<bool>{false, false, true}));
    platform::ui::Click(GetDlgItem(wizard, IDOK));
    OnSheet([] {});
    EXPECT_FALSE(IsWindow(wizard));

    EXPECT_TRUE(m_session->IsModified());
    EXPECT_EQ(
        page->Description(kInfectedRule).find(Str(40236) + u".    </body>") != std::u16string::npos,
        true);
    DWORD count = 0;
    ActionMatrixItem* items = nullptr;
    // Starts at a value that is neither 0 nor 1, so the 0 expected below proves that the getter
    // wrote it.
    DWORD cure = 9;
    OnSheet([&] {
        EXPECT_TRUE(page->Apply());
        Rules()->getActionMatrix(&count, &items);
        Rules()->getTryToCure(&cure);
    });
    // Copied before the release: the getter's array is the caller's to free with CoTaskMemFree.
    RuleArray stored(items, items + count);
    CoTaskMemFree(items);
    ASSERT_GE(FindRule(stored, aotInfected), 0);
    EXPECT_EQ(stored[std::size_t(FindRule(stored, aotInfected))].Do, DWORD(atDropMessage));
    // Delete was chosen from the infected rows instead of cure, so Finish has to clear the flag
    // too; otherwise the rule would still read as cure first.
    EXPECT_EQ(cure, 0u);
    // Every other item is written back as it was, in its order.
    EXPECT_EQ(stored.size(), page->Rules().size());
}

TEST_F(AvRules, CureLeadsToTheUncurableStepAndATextActionToTheTemplate) {
    // The flag of 1 makes atDropMessage the answer to a failed cure, so the description is the
    // lead 40241 followed by 40245. The clean item in front puts the infected rule at index 1.
    EditStored<IBr4vsapiCfg>(IID_IBr4vsapiCfg, [](IBr4vsapiCfg* rules) {
        ActionMatrixItem items[] = {{aotClean, atJustSkip}, {aotInfected, atDropMessage}};
        rules->setActionMatrix(2, items);
        rules->setTryToCure(1);
        platform::Bstr text(u"Удалено: %OBJECT_NAME%");
        rules->setActionOnInfectedText(text.get());
    });
    CAvActionsPage* page = Open<CAvActionsPage>();
    EXPECT_NE(page->Description(kInfectedRule).find(Str(40241) + u" " + Str(40245) + u"."),
              std::u16string::npos);
    // No protected/damaged rule stored: its view is empty and its wizard refuses.
    EXPECT_NE(page->Description(kDamagedRule).find(u"rightMargin=\"0\">\n    </body>"),
              std::u16string::npos);
    // Opens the wizard of the protected/damaged rule, for which the stored array has no item.
    platform::ui::Click(GetDlgItem(m_page, 436));
    HWND box = NextModal();
    EXPECT_EQ(BoxText(box), Str(40255));
    platform::ui::Click(GetDlgItem(box, IDOK));
    EXPECT_TRUE(NoModal());

    platform::ui::Click(GetDlgItem(m_page, 434));
    HWND wizard = NextModal();
    HWND list = ShownList(wizard);
    // Cure is selected although the stored action is delete, because the flag decides the first
    // step; the stored action shows up as the selection of the second.
    EXPECT_EQ(Selected(list), Str(40232));
    EXPECT_EQ(Text(wizard), u"Правило обработки зараженного объекта (шаг 1 из 3)");
    EXPECT_EQ(Text(wizard, 484), Str(40239) + u".");
    platform::ui::Click(GetDlgItem(wizard, 435));
    OnSheet([] {});
    list = ShownList(wizard);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(Selected(list), Str(40245));
    // With delete as the second choice no text is needed, so the wizard counts two steps here.
    // Renaming brings the third one back.
    EXPECT_EQ(Text(wizard), u"Правило обработки зараженного объекта (шаг 2 из 2)");
    // Rename: one more step, the template.
    platform::ui::Choose(list, Row(list, StripHtmlTags(Str(40243))));
    OnSheet([] {});
    EXPECT_EQ(Buttons(wizard), (std::vector<bool>{true, true, false}));
    // The sentence is put together from both choices and the text step: the lead, the uncurable
    // action without its link tags, then 40240 for the template.
    EXPECT_EQ(Text(wizard, 484),
              Str(40241) + u" " + StripHtmlTags(Str(40243)) + u". " + Str(40240) + u".");
    EXPECT_EQ(Text(wizard), u"Правило обработки зараженного объекта (шаг 2 из 3)");
    platform::ui::Click(GetDlgItem(wizard, 435));
    OnSheet([] {});
    HWND edit = ShownTextEdit(wizard);
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(Text(edit), u"Удалено: %OBJECT_NAME%");
    EXPECT_EQ(Text(wizard), u"Правило обработки зараженного объекта (шаг 3 из 3)");
    EXPECT_EQ(Buttons(wizard), (std::vector<bool>{true, false, true}));
    platform::ui::TypeText(edit, u"Переименовано: %OBJECT_NAME%");
    platform::ui::Click(GetDlgItem(wizard, IDOK));
    OnSheet([] {});
    EXPECT_FALSE(IsWindow(wizard));
    EXPECT_EQ(page->TryToCure(), 1u);
    // Index 1 is the infected item; the clean item at 0 comes first in the stored array.
    EXPECT_EQ(page->Rules()[1].Do, DWORD(atRenameAndSkip));
    EXPECT_EQ(page->RuleText(kInfectedRule), u"Переименовано: %OBJECT_NAME%");
    BSTR text = nullptr;
    OnSheet([&] {
        EXPECT_TRUE(page->Apply());
        Rules()->getActionOnInfectedText(&text);
    });
    // Compared through a copy, then freed: the string the getter returns belongs to the caller.
    EXPECT_EQ(std::u16string(text), u"Переименовано: %OBJECT_NAME%");
    SysFreeString(text);
}

TEST_F(AvRules, DeleteIsRefusedWithoutExchange2003AndCancelKeepsTheRule) {
    // IsExchange2003 looks for version 2, so a stored 1 makes the wizard refuse the delete action.
    EditStored<IVersionInfoCfg>(IID_IVersionInfoCfg,
                                [](IVersionInfoCfg* info) { info->setInterceptorVersion(1); });
    CAvActionsPage* page = Open<CAvActionsPage>();
    // A copy, not a reference, so that it still holds the old actions after the wizard has run.
    const RuleArray before = page->Rules();
    m_session->SetModifiedFlag(FALSE);
    // A link of the suspicious view, its name in capitals: the wizard of that rule
    // opens at the template step.
    OnSheet([&] { page->OnExternalCall(nullptr, u"changeText"); });
    EXPECT_TRUE(NoModal());
    HWND views[3] = {};
    int n = 0;
    // Collects the page's HTML view hosts by window class. The views follow the order of RuleKind,
    // so index 1 is the suspicious rule's.
    for (HWND c = GetWindow(m_page, GW_CHILD); c && n < 3; c = GetWindow(c, GW_HWNDNEXT)) {
        char16_t cls[32] = {};
        GetClassNameW(c, cls, 32);
        if (std::u16string_view(cls) == AXHOST_CLASSW) views[n++] = c;
    }
    ASSERT_EQ(n, 3);
    // The call goes to the control inside the host window, the way a link in the document would
    // make it. The capitals check that the method name is compared without regard to case.
    ASSERT_TRUE(platform::ui::CallExternal(GetWindow(views[1], GW_CHILD), u"CHANGETEXT"));
    HWND wizard = NextModal();
    ASSERT_NE(wizard, nullptr);
    EXPECT_EQ(Text(wizard).rfind(u"Правило обработки подозрительного объекта", 0), 0u);
    ASSERT_NE(ShownTextEdit(wizard), nullptr);
    // The link opened the wizard at its text step, so Back leads to the list where delete can be
    // chosen.
    platform::ui::Click(GetDlgItem(wizard, 434));
    OnSheet([] {});
    HWND list = ShownList(wizard);
    platform::ui::Choose(list, Row(list, Str(40250)));
    OnSheet([] {});
    platform::ui::Click(GetDlgItem(wizard, IDOK));
    HWND box = NextModal();
    EXPECT_EQ(BoxText(box), Str(40261));
    platform::ui::Click(GetDlgItem(box, IDOK));
    OnSheet([] {});
    // A refused Finish leaves the wizard open with the choice still made; Cancel is what ends it
    // here.
    EXPECT_TRUE(IsWindow(wizard));
    platform::ui::Click(GetDlgItem(wizard, IDCANCEL));
    OnSheet([] {});
    EXPECT_FALSE(IsWindow(wizard));
    EXPECT_EQ(page->Rules().size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(page->Rules()[i].Do, before[i].Do);
    // The refused Finish and the Cancel must both leave the session unmarked as well as the rules
    // unchanged.
    EXPECT_FALSE(m_session->IsModified());
}

TEST_F(AvRules, TheAttachmentsListsComeFromTheStoredTextAndGoBackClean) {
    EditStored<IScanMgrCfg>(IID_IScanMgrCfg, [](IScanMgrCfg* scanner) {
        platform::Bstr masks(u"*.avi;;readme.txt;");
        scanner->setNoScanMaskList(masks.get());
        scanner->setNoScanMaskListEnabled(1);
    });
    EditStored<IBr4vsapiCfg>(IID_IBr4vsapiCfg, [](IBr4vsapiCfg* rules) {
        // Fifteen ids, the most the list takes, with 16 in place of 15: the list is full although
        // one known type is missing from it and one entry has no name.
        DWORD types[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 16};
        rules->setNoScanTypeList(15, types);
        rules->setNoScanTypeListEnabled(1);
    });
    CAttachmentsPage* page = Open<CAttachmentsPage>();
    ASSERT_TRUE(page->Loaded());
    HWND masks = GetDlgItem(m_page, 297);
    HWND types = GetDlgItem(m_page, 298);
    EXPECT_EQ(SendMessageW(masks, LVM_GETITEMCOUNT, 0, 0), 2);
    EXPECT_EQ(SendMessageW(types, LVM_GETITEMCOUNT, 0, 0), 15);
    char16_t cell[64] = {};
    LVITEMW item{};
    item.pszText = cell;
    item.cchTextMax = 64;
    // Row 14 is the last of the fifteen and holds id 16.
    SendMessageW(types, LVM_GETITEMTEXTW, 14, reinterpret_cast<LPARAM>(&item));
    EXPECT_EQ(std::u16string(cell), u"Неизвестный тип");
    // Fifteen types, one unknown: nothing more can be added.
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(m_page, 260)));
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(m_page, 286)));

    // A mask typed in capitals is added in lower case; OK waits for a text.
    platform::ui::Click(GetDlgItem(m_page, 285));
    HWND dialog = NextModal();
    ASSERT_NE(dialog, nullptr);
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(dialog, IDOK)));
    // In this dialog 298 is the mask's edit; on the page the same id is the list of types.
    platform::ui::TypeText(GetDlgItem(dialog, 298), u"*.AVI.Old");
    OnSheet([] {});
    EXPECT_TRUE(IsWindowEnabled(GetDlgItem(dialog, IDOK)));
    platform::ui::Click(GetDlgItem(dialog, IDOK));
    OnSheet([] {});
    EXPECT_EQ(SendMessageW(masks, LVM_GETITEMCOUNT, 0, 0), 3);

    // One type removed, another offered without the fourteen still listed.
    platform::ui::ListClick(types, 0, false);
    OnSheet([] {});
    EXPECT_TRUE(IsWindowEnabled(GetDlgItem(m_page, 261)));
    platform::ui::Click(GetDlgItem(m_page, 261));
    OnSheet([] {});
    EXPECT_EQ(SendMessageW(types, LVM_GETITEMCOUNT, 0, 0), 14);
    EXPECT_TRUE(IsWindowEnabled(GetDlgItem(m_page, 260)));
    platform::ui::Click(GetDlgItem(m_page, 260));
    dialog = NextModal();
    ASSERT_NE(dialog, nullptr);
    // The table's fifteen types less the thirteen known ones still listed leave ids 1 and 15. The
    // unknown id 16 is in the list but takes nothing away from the offer.
    HWND offered = GetDlgItem(dialog, 300);
    EXPECT_EQ(SendMessageW(offered, CB_GETCOUNT, 0, 0), 2);  // GIF and WMV: the two not listed
    platform::ui::Click(GetDlgItem(dialog, IDCANCEL));
    OnSheet([] {});

    BSTR text = nullptr;
    DWORD count = 0;
    DWORD* ids = nullptr;
    OnSheet([&] {
        EXPECT_TRUE(page->Validate());
        EXPECT_TRUE(page->Apply());
        Scanner()->getNoScanMaskList(&text);
        Rules()->getNoScanTypeList(&count, &ids);
    });
    // The stored text had an empty piece in the middle and a trailing ";"; both are gone, because
    // the text is built again from the rows, with the new mask last.
    EXPECT_EQ(std::u16string(text), u"*.avi;readme.txt;*.avi.old");
    SysFreeString(text);
    ASSERT_EQ(count, 14u);
    EXPECT_EQ(ids[0], 2u);
    // The unknown id is written back as it was, so a type this console cannot name is not lost on
    // Apply.
    EXPECT_EQ(ids[13], 16u);
    CoTaskMemFree(ids);
}

TEST_F(AvRules, TheNestingLevelAndTheTimeLimitAreCheckedOnlyWhileTheirBoxIsOn) {
    CAttachmentsPage* page = Open<CAttachmentsPage>();
    // 0 and 1025 lie just outside 1 to 1024, and 901 just above 900. The empty text stands for
    // input that is no number.
    const struct {
        int box;
        int edit;
        std::u16string typed;
        std::u16string warning;
    } refused[] = {
        {247, 228, u"0", u"Значение поля должно быть числом в интервале от 1 до 1024"},
        {247, 228, u"1025", u"Значение поля должно быть числом в интервале от 1 до 1024"},
        {263, 229, u"901", u"Значение поля должно быть числом в интервале от 1 до 900"},
        {263, 229, u"", u"Значение поля должно быть числом в интервале от 1 до 900"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(std::string(r.typed.begin(), r.typed.end()));
        // Both boxes go off first, so a warning can come only from the field under test and not
        // from one left over by the previous row.
        OnSheet([&] {
            CheckDlgButton(m_page, 247, BST_UNCHECKED);
            CheckDlgButton(m_page, 263, BST_UNCHECKED);
        });
        if (IsDlgButtonChecked(m_page, r.box) != BST_CHECKED)
            platform::ui::Click(GetDlgItem(m_page, r.box));
        OnSheet([] {});
        ASSERT_TRUE(platform::ui::TypeText(GetDlgItem(m_page, r.edit), r.typed));
        OnSheet([] {});
        // Answers the warning with OK. Validate does not return while its box is open, so without
        // this the work below would run into the time limit of OnSheet.
        consoletest::AnswerBoxes boxes(IDOK);
        OnSheet([&] {
            EXPECT_FALSE(page->Validate());
            // Asked on the sheet's thread because GetFocus reports the focus of the calling thread
            // only.
            EXPECT_EQ(GetFocus(), GetDlgItem(m_page, r.edit));
        });
        ASSERT_EQ(boxes.texts.size(), 1u);
        EXPECT_EQ(boxes.texts[0], r.warning);
        // The box off: no check, and the number is still written (0 for none).
        platform::ui::Click(GetDlgItem(m_page, r.box));
        OnSheet([] {});
        EXPECT_FALSE(IsWindowEnabled(GetDlgItem(m_page, r.edit)));
        // 77 is none of the expected values, so a getter that wrote nothing would show.
        DWORD value = 77;
        OnSheet([&] {
            EXPECT_TRUE(page->Validate());
            EXPECT_TRUE(page->Apply());
            if (r.edit == 228)
                Scanner()->getScanDepth(&value);
            else
                Rules()->getScanTimeout(&value);
        });
        // With the box off, a number outside the range is stored as typed, 1025 for instance, and
        // an empty field as 0.
        EXPECT_EQ(value, r.typed.empty()
                             ? 0u
                             : DWORD(std::stoul(std::string(r.typed.begin(), r.typed.end()))));
    }
}

TEST_F(AvRules, RestoreDefaultsReplacesBothPagesValuesAndMarksTheSheetChanged) {
    EditStored<IScanMgrCfg>(IID_IScanMgrCfg, [](IScanMgrCfg* scanner) {
        platform::Bstr masks(u"one.txt;two.txt;three.txt");
        scanner->setNoScanMaskList(masks.get());
    });
    EditStored<IBr4vsapiCfg>(IID_IBr4vsapiCfg, [](IBr4vsapiCfg* rules) {
        ActionMatrixItem items[] = {{aotInfected, atJustSkip}};
        rules->setActionMatrix(1, items);
        rules->setTryToCure(0);
    });
    CAttachmentsPage* attachments = Open<CAttachmentsPage>();
    HWND masks = GetDlgItem(m_page, 297);
    EXPECT_EQ(SendMessageW(masks, LVM_GETITEMCOUNT, 0, 0), 3);
    LRESULT defaults = -1;
    // The second round starts from a list that already holds the defaults. If the page added rows
    // instead of replacing them, the count would double.
    for (int round = 0; round < 2; ++round) {
        m_session->SetModifiedFlag(FALSE);
        platform::ui::Click(GetDlgItem(m_page, 292));
        OnSheet([] {});
        EXPECT_TRUE(m_session->IsModified());
        const LRESULT rows = SendMessageW(masks, LVM_GETITEMCOUNT, 0, 0);
        if (round == 0) defaults = rows;
        // Shown again, not added to what was there.
        EXPECT_EQ(rows, defaults);
    }
    EXPECT_TRUE(attachments->Loaded());
    // The fixture holds one sheet and one connection, so both are closed before the second Open.
    CloseSheet();
    m_connection.Disconnect();

    CAvActionsPage* actions = Open<CAvActionsPage>();
    // Still the single stored item: the defaults restored on the first page were never applied, so
    // nothing of them reached the configuration.
    EXPECT_EQ(actions->Rules().size(), 1u);
    m_session->SetModifiedFlag(FALSE);
    platform::ui::Click(GetDlgItem(m_page, 292));
    OnSheet([] {});
    EXPECT_TRUE(m_session->IsModified());
    EXPECT_GT(actions->Rules().size(), 1u);
    // The stored flag was 0, so a 1 shows that the defaults replaced it along with the rules. The
    // description must then begin with the cure sentence.
    EXPECT_EQ(actions->TryToCure(), 1u);
    EXPECT_NE(actions->Description(kInfectedRule).find(Str(40241)), std::u16string::npos);
}

}  // namespace

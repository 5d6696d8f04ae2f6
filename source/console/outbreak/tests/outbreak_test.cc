// The outbreak counters node, its rows and the trigger sheet against the real
// configuration manager and "Outbreak" section, behind a service object of the
// test's own that records the outbreak preventer's reloads and the test sends. The
// sheet runs on a thread of its own, as the console runs it, driven through the
// window model's input.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "../../tests/answerboxes.h"
#include "../../tests/boxtext.h"
#include "../../tests/fakeconsole.h"
#include "../../tests/fakewatchdog.h"
#include "console/componentdata.h"
#include "console/outbreak/outbreaknodes.h"
#include "console/outbreak/outbreakres.h"
#include "console/outbreak/outbreaksheet.h"
#include "console/outbreak/triggers.h"
#include "console/propertychange.h"
#include "console/serverconn.h"
#include "platform/com.h"
#include "platform/ui/controls.h"
#include "platform/ui/model.h"
#include "platform/ui/prsht.h"
#include "section_fixture.h"
#include "service/svcrpc.h"

namespace {

using namespace console;
using namespace console::outbreak;
using consoletest::AnswerBoxes;
using consoletest::BoxText;
using consoletest::FakeService;
using platform::Bstr;
using platform::ComPtr;

std::u16string S(UINT id) {
    return LoadConsoleString(id);
}

// What the test's service was asked.
struct Service {
    // Borrowed: SetUp stores mgr.get() here without a reference, and TearDown clears it before
    // StopManager. The FakeService::config getter adds the reference each caller receives.
    static inline ICfgMgr* cfg = nullptr;
    static inline std::atomic<int> reloads{0};
    // What each Reload returns. SetUp puts S_OK back, so a failure chosen by one test does not
    // reach the next.
    static inline std::atomic<HRESULT> reloadAnswer{S_OK};
    static inline std::mutex lock;  // filled on a sheet's thread
    static inline std::vector<std::u16string> testMails;
    static inline std::vector<std::u16string> testNetSends;
};

// The object keeps no state of its own: Make creates another one on every call, so calls can only
// be counted in the statics of Service.
class TestOutbreakFacade : public platform::ComObject<TestOutbreakFacade, IOutbreakFacade> {
public:
    HRESULT Reload() override {
        ++Service::reloads;
        return Service::reloadAnswer;
    }
    HRESULT Reserved1(DWORD, DWORD, DWORD) override { return E_NOTIMPL; }
    HRESULT Reserved2(DWORD, DWORD) override { return E_NOTIMPL; }
};

class TestNotifierFacade : public platform::ComObject<TestNotifierFacade, INotifierFacade> {
public:
    HRESULT Init(IUnknown*) override { return S_OK; }
    HRESULT Term() override { return S_OK; }
    // Keeps the recipient alone, since the tests check whom a button addressed; subject and body
    // are dropped.
    HRESULT SendTestMail(BSTR to, BSTR, BSTR) override {
        std::lock_guard<std::mutex> guard(Service::lock);
        Service::testMails.emplace_back(platform::BstrView(to));
        return S_OK;
    }
    HRESULT SendTestNetMessage(BSTR to, BSTR) override {
        std::lock_guard<std::mutex> guard(Service::lock);
        Service::testNetSends.emplace_back(platform::BstrView(to));
        return S_OK;
    }
};

// Each getter of the test's service makes a new object of C.
template <class C, class I>
HRESULT Make(IUnknown** out) {
    // The reference that CreateObject gives passes to the caller with the pointer. On failure
    // `out` is left as it was.
    C* made = nullptr;
    HRESULT hr = C::CreateObject(&made);
    if (FAILED(hr)) return hr;
    *out = static_cast<I*>(made);
    return S_OK;
}

// Pumps this thread's messages (the property-change notification comes here) until
// the condition holds, 10 s at most.
template <class F>
bool WaitFor(F condition) {
    for (int i = 0; i < 2000; ++i) {
        if (condition()) return true;
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        Sleep(5);
    }
    // One last look, so that a condition met by the final round of messages still counts.
    return condition();
}

// One sheet on its own thread; message boxes over it are answered with OK and their
// texts kept.
class SheetRun {
public:
    // The hook is set before the thread starts, so that it already sees the sheet's own window.
    // The constructor returns only when the sheet shows a page and has worked off its first
    // messages.
    explicit SheetRun(std::vector<HPROPSHEETPAGE> pages) {
        platform::ui::SetModalHook([this](HWND shown) {
            // Only the sheet has an Apply button, which tells it from a message box. The sheet is
            // remembered and left open; anything else falls through to be recorded and answered.
            if (GetDlgItem(shown, IDC_PS_APPLY)) {
                sheet = shown;
                return;
            }
            {
                // The inner scope gives the lock back before the click, so Texts() does not wait
                // for whatever closing the box sets off. The text is read first, while the box
                // still exists.
                std::lock_guard<std::mutex> lock(m_mu);
                m_texts.push_back(BoxText(shown));
            }
            platform::ui::Click(GetDlgItem(shown, IDOK));
        });
        m_thread = std::jthread([this, pages] {
            CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
            // The captured vector is const inside the lambda, while the header takes a pointer to
            // a modifiable array.
            std::vector<HPROPSHEETPAGE> list = pages;
            PROPSHEETHEADERW header{};
            header.dwSize = sizeof header;
            header.pszCaption = u"Счетчик";
            header.nPages = UINT(list.size());
            header.phpage = list.data();
            PropertySheetW(&header);
            CoUninitialize();
            // Set last, after PropertySheetW has returned and the apartment is closed, so
            // Finished() means that the thread has no sheet work left.
            done = true;
        });
        // Only records a failure, because ASSERT cannot return from a constructor. The tests stop
        // themselves with ASSERT_TRUE(run.Page()) before they touch a control.
        EXPECT_TRUE(WaitFor([this] { return sheet.load() && Page(); }));
        Settle();
    }
    // A test that ended early may leave the sheet open, and the join would then never return,
    // hence the Cancel. The hook is removed after the join because it captures `this`. Joining
    // here also keeps m_mu and m_texts alive for the thread, as both are destroyed before
    // m_thread.
    ~SheetRun() {
        if (!done && sheet.load()) platform::ui::Click(GetDlgItem(sheet, IDCANCEL));
        if (m_thread.joinable()) m_thread.join();
        platform::ui::SetModalHook(nullptr);
    }
    // Asked from the sheet each time, because the current page changes with Turn. Null until the
    // hook has seen the sheet.
    HWND Page() const {
        return sheet.load()
                   ? reinterpret_cast<HWND>(SendMessageW(sheet, PSM_GETCURRENTPAGEHWND, 0, 0))
                   : nullptr;
    }
    // Looks on the current page only, so a test has to Turn to the page that holds the control
    // first.
    HWND Item(int id) const { return GetDlgItem(Page(), id); }
    std::u16string Text(int id) const {
        char16_t buffer[512] = {};
        GetWindowTextW(Item(id), buffer, 512);
        return buffer;
    }
    void Turn(int page) {
        platform::ui::SheetPage(sheet, page);
        Settle();
    }
    // Hands an empty task to the sheet's thread and waits until it ran, which shows that the
    // thread got round to its queue. Three rounds leave room for work that the handled input
    // queues in turn. Ends early when the sheet is done or its window no longer takes tasks.
    void Settle() {
        for (int round = 0; round < 3 && !done; ++round) {
            // Shared with the task, which may still run after a wait that timed out has left this
            // scope.
            auto ran = std::make_shared<std::atomic<bool>>(false);
            if (!platform::ui::RunOnWindowThread(sheet, [ran] { *ran = true; })) return;
            EXPECT_TRUE(WaitFor([&] { return ran->load() || done.load(); }));
        }
    }
    void Type(int id, std::u16string_view text) {
        platform::ui::TypeText(Item(id), text);
        Settle();
    }
    void Tick(int id) {
        platform::ui::Click(Item(id));
        Settle();
    }
    // Takes the sheet's own buttons, such as OK and Apply; Tick is for the controls of the current
    // page.
    void Press(int button) {
        platform::ui::Click(GetDlgItem(sheet, button));
        Settle();
    }
    std::vector<std::u16string> Texts() {
        std::lock_guard<std::mutex> lock(m_mu);
        return m_texts;
    }
    bool Finished() {
        return WaitFor([this] { return done.load(); });
    }

    std::atomic<HWND> sheet{nullptr};
    std::atomic<bool> done{false};

private:
    std::jthread m_thread;
    std::mutex m_mu;
    std::vector<std::u16string> m_texts;
};

// The pages MMC would put into the sheet.
class PageCollector final : public platform::ComObject<PageCollector, IPropertySheetCallback> {
public:
    // Keeps the pages in the order they are added, which is the order SheetRun shows them in and
    // the index that Turn takes.
    HRESULT AddPage(HPROPSHEETPAGE page) override {
        pages.push_back(page);
        return S_OK;
    }
    HRESULT RemovePage(HPROPSHEETPAGE) override { return E_NOTIMPL; }
    std::vector<HPROPSHEETPAGE> pages;
};

// Where the property-change notification of the sheets goes: as the console does,
// the session's OnPropertyChange with the console, scope side.
struct ChangeTarget {
    IConsole2* console = nullptr;
    std::atomic<int> delivered{0};
};
// Runs on the test's thread while WaitFor pumps messages. The count goes up after the session has
// handled the change, so a test that has waited for the count can look at the node's rows.
void DeliverChange(void* context, LPARAM param, BOOL scope) {
    auto* target = static_cast<ChangeTarget*>(context);
    DeliverPropertyChange(param, target->console, scope);
    ++target->delivered;
}

class OutbreakCounters : public sectiontest::SectionTest {
protected:
    static void SetUpTestSuite() { RegisterAll({"Config", "OutsideSections"}); }

    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        platform::ui::RegisterUiClasses();
        // Every test starts from an empty section, whichever ran before it here.
        DeleteFileW(u"C:\\conf\\zimtvgesrv.conf");
        // The manager has to run before its pointer is taken for Service::cfg, and both have to
        // stand before Connect below, after which the node and the sheet can ask for the section.
        StartManager({{u"Outbreak", IID_IOutbreakCfg, CLSID_OutbreakCfg}});
        Service::cfg = mgr.get();
        Service::reloads = 0;
        Service::reloadAnswer = S_OK;
        Service::testMails.clear();
        Service::testNetSends.clear();
        // Stands in for the service's configuration getter. The caller releases what it gets, so a
        // reference is added; without a manager the getter fails instead of returning null with
        // S_OK.
        FakeService::config = [](IUnknown** out) {
            *out = Service::cfg;
            if (*out) (*out)->AddRef();
            return *out ? S_OK : E_FAIL;
        };
        FakeService::notifierFacade = &Make<TestNotifierFacade, INotifierFacade>;
        FakeService::outbreakPreventer = &Make<TestOutbreakFacade, IOutbreakFacade>;
        platform::ClassFactory<consoletest::FakeWatchdog>* factory = nullptr;
        // The fake service is registered under the watchdog's class id before the connection is
        // made, so that a lookup of that class finds it.
        ASSERT_EQ(platform::ClassFactory<consoletest::FakeWatchdog>::CreateObject(&factory), S_OK);
        ASSERT_EQ(CoRegisterClassObject(CLSID_Watchdog, static_cast<IClassFactory*>(factory),
                                        CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &m_cookie),
                  S_OK);
        // The registration holds its own reference until CoRevokeClassObject, so the one from
        // CreateObject can go.
        factory->Release();
        ASSERT_EQ(consoletest::FakeConsole::CreateObject(&m_console), S_OK);
        ASSERT_EQ(TVGComponentData::CreateObject(&m_data), S_OK);
        ASSERT_EQ(m_data->Initialize(static_cast<IConsole2*>(m_console)), S_OK);
        m_connection.SetOwner(m_data);
        m_connection.SetServerName(u"localhost");
        ASSERT_EQ(m_connection.Connect(nullptr), S_OK);
        m_target.console = static_cast<IConsole2*>(m_console);
        // A window that is never shown, created on this thread so that the change notifications
        // arrive here, as they do on the console's user-interface thread.
        m_ui =
            CreateWindowExW(0, WC_STATICW, u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
        m_handle = platform::ui::MakeNotifyHandle(&DeliverChange, &m_target, m_ui, TRUE);
    }
    // Also runs after an ASSERT in SetUp has failed, hence the null checks. The order is the
    // reverse of the set-up: the handle before its window, the connection before the class
    // registration, and the manager after everything that borrows it.
    void TearDown() override {
        if (m_handle) MMCFreeNotifyHandle(m_handle);
        if (m_ui) DestroyWindow(m_ui);
        m_connection.Disconnect();
        if (m_cookie) CoRevokeClassObject(std::exchange(m_cookie, 0));
        if (m_data) {
            m_data->Destroy();
            m_data->Release();
        }
        if (m_console) m_console->Release();
        Service::cfg = nullptr;
        FakeService::config = nullptr;
        FakeService::notifierFacade = nullptr;
        FakeService::outbreakPreventer = nullptr;
        StopManager();
        CoUninitialize();
    }

    // Asks for the section afresh on each call, so it shows what was committed and not the copies
    // that the node, the rows or a session hold.
    std::vector<TriggerRecord> Stored() {
        auto s = Request<IOutbreakCfg>(IID_IOutbreakCfg, false);
        return s ? ReadTriggers(s.get()) : std::vector<TriggerRecord>{};
    }
    // Writes straight to the section, past the console: Service::reloads does not move, and a node
    // shows the trigger only after its next Populate. Returns the id the trigger was stored under.
    GUID Add(const char16_t* name, DWORD type, DWORD enabled = 1) {
        auto s = Request<IOutbreakCfg>(IID_IOutbreakCfg, true);
        TriggerRecord t = NewTriggerDefaults(name);
        t->type = type;
        t->Enabled = enabled;
        EXPECT_EQ(s->AddTrigger(t.Item()), S_OK);
        EXPECT_EQ(Commit(s), S_OK);
        return t->id;
    }
    // Given the counters node, the pages edit a new trigger; given a row, they edit that row's
    // trigger. The pages are only collected here and need a SheetRun to be shown.
    std::vector<HPROPSHEETPAGE> PagesOf(CConsoleNode* node) {
        ComPtr<PageCollector> collector;
        EXPECT_EQ(PageCollector::CreateObject(collector.put()), S_OK);
        EXPECT_EQ(node->CreatePropertyPages(collector.get(), m_handle), S_OK);
        return collector->pages;
    }

    consoletest::FakeConsole* m_console = nullptr;
    TVGComponentData* m_data = nullptr;
    CServerConnection m_connection;
    DWORD m_cookie = 0;
    ChangeTarget m_target;
    HWND m_ui = nullptr;
    LONG_PTR m_handle = 0;
};

TEST(OutbreakCounterRecords, CopiesOwnTheirTextsAndTheChannelChecks) {
    TriggerRecord a = NewTriggerDefaults(u"Эпидемия");
    TriggerRecord::SetText(a->EmailNotifyTo, u"admin@example.org");
    TriggerRecord b(a);
    TriggerRecord::SetText(a->Name, u"Другое");
    EXPECT_EQ(platform::BstrView(b->Name), u"Эпидемия");
    // Compares the pointers, not the texts: both say the same address, but each record must own
    // its string, or the two destructors would free one string twice.
    EXPECT_NE(a->EmailNotifyTo, b->EmailNotifyTo);
    // Assigns over a record that already holds strings, so the old ones have to be released and
    // replaced.
    b = a;
    EXPECT_EQ(platform::BstrView(b->Name), u"Другое");
    EXPECT_EQ(b->Occurences, 5u);
    EXPECT_EQ(b->PeriodType, DWORD(tptSecond));
    EXPECT_EQ(b->EvtlogNotifyEnabled, 1u);
    EXPECT_EQ(b->EmailNotifyEnabled, 0u);

    // `empty` is a real string of length zero, so the cases cover an empty address as well as a
    // null one.
    Bstr to(u"admin@example.org"), empty(u"");
    struct Case {
        DWORD mail, netsend, evtlog;
        BSTR mailTo, mailCc, netsendTo;
        UINT refusal;
    } cases[] = {
        {0, 0, 1, nullptr, nullptr, nullptr, 0},
        {0, 0, 0, nullptr, nullptr, nullptr, IDS_NO_NOTIFY_WAY},
        {1, 0, 0, nullptr, to.get(), nullptr, 0},
        {1, 0, 0, to.get(), nullptr, nullptr, 0},
        // Mail with neither address fails even with Net send on and filled.
        {1, 1, 0, empty.get(), nullptr, to.get(), IDS_NO_NOTIFY_ADDRESS},
        {0, 1, 1, nullptr, nullptr, empty.get(), IDS_NO_NETSEND_ADDRESS},
    };
    for (const Case& c : cases) {
        // A plain struct that borrows the strings of `to` and `empty`; nothing here frees them.
        OutbreakTriggerT t{};
        t.EmailNotifyEnabled = c.mail;
        t.NetsendNotifyEnabled = c.netsend;
        t.EvtlogNotifyEnabled = c.evtlog;
        t.EmailNotifyTo = c.mailTo;
        t.EmailNotifyCc = c.mailCc;
        t.NetsendNotifyTo = c.netsendTo;
        EXPECT_EQ(CheckChannels(t), c.refusal) << c.mail << c.netsend << c.evtlog;
    }
}

TEST_F(OutbreakCounters, ListsTheTriggersWithTheirColumns) {
    Add(u"Зараженные", tttVirusFound);
    Add(u"Один вирус", tttSameVirusFound, 0);
    Add(u"Письма", tttMailSent);
    // 77 is no known type, while tttMailSent above is a known one that the console does not offer.
    // Both rows must show the same text for an unknown type.
    Add(u"Нет типа", 77);
    COutbreakNode node(m_data, nullptr, &m_connection);
    EXPECT_EQ(node.GetDisplayName(0), u"Счетчики вирусных эпидемий");
    ASSERT_NO_THROW(node.Populate());
    ASSERT_EQ(node.ResultItems().size(), 4u);
    auto cells = [&](std::size_t i) {
        std::vector<std::u16string> out;
        for (int c = 0; c < 4; ++c) out.push_back(node.ResultItems()[i]->GetDisplayName(c));
        return out;
    };
    using V = std::vector<std::u16string>;
    EXPECT_EQ(cells(0), (V{u"Зараженные", u"Обнаружен зараженный объект", u"Включен", u""}));
    EXPECT_EQ(cells(1),
              (V{u"Один вирус", u"Один вирус обнаружен несколько раз", u"Отключен", u""}));
    EXPECT_EQ(cells(2)[1], u"<Неизвестный тип>");
    EXPECT_EQ(cells(3)[1], u"<Неизвестный тип>");
    // A refresh reads again.
    Add(u"Поврежденные", tttDamagedFound);
    node.Populate();
    ASSERT_EQ(node.ResultItems().size(), 5u);
    EXPECT_EQ(node.ResultItems()[4]->GetDisplayName(1), u"Обнаружен поврежденный объект");
}

TEST_F(OutbreakCounters, NewNamesAreUniqueAmongTheRows) {
    const std::u16string base = S(IDS_NEW_TRIGGER_NAME);
    COutbreakNode node(m_data, nullptr, &m_connection);
    node.Populate();
    EXPECT_EQ(node.NewTriggerName(), base);
    Add(base.c_str(), tttVirusFound);
    node.Populate();
    EXPECT_EQ(node.NewTriggerName(), base + u" 2");
    Add((base + u" 2").c_str(), tttVirusFound);
    node.Populate();
    EXPECT_EQ(node.NewTriggerName(), base + u" 3");
    // No Populate follows, so the base name is free again because the row changed. The names are
    // compared with the rows, not with the section.
    static_cast<COutbreakTriggerItem*>(node.ResultItems()[0])->Rename(u"Переименован");
    EXPECT_EQ(node.NewTriggerName(), base);
}

TEST_F(OutbreakCounters, RenameStoresWithoutReloadAndDeleteReloads) {
    GUID a = Add(u"Первый", tttVirusFound);
    Add(u"Второй", tttVirusSuspected);
    COutbreakNode node(m_data, nullptr, &m_connection);
    node.Populate();
    auto* row = static_cast<COutbreakTriggerItem*>(node.ResultItems()[0]);
    // The cast is needed because LPOLESTR points to modifiable text.
    EXPECT_EQ(row->OnRename(nullptr, const_cast<LPOLESTR>(u"Первый счетчик")), S_OK);
    EXPECT_EQ(row->GetDisplayName(0), u"Первый счетчик");
    ASSERT_EQ(Stored().size(), 2u);
    EXPECT_EQ(platform::BstrView(Stored()[0]->Name), u"Первый счетчик");
    EXPECT_EQ(Stored()[0]->id, a);
    EXPECT_EQ(Stored()[0]->type, DWORD(tttVirusFound));
    // The service counts on under its settings: a name is nothing it counts by.
    EXPECT_EQ(Service::reloads, 0);

    // The code below still takes the second trigger's row at index 1, so it counts on this delete
    // not moving the rows in the node's list.
    EXPECT_EQ(row->OnDelete(m_console), S_OK);
    ASSERT_EQ(Stored().size(), 1u);
    EXPECT_EQ(platform::BstrView(Stored()[0]->Name), u"Второй");
    EXPECT_EQ(Service::reloads, 1);

    // A trigger another console removed meanwhile: the rename is refused with the
    // section's error and the row keeps its name.
    auto* second = static_cast<COutbreakTriggerItem*>(node.ResultItems()[1]);
    {
        // Removed behind the node's back, so `second` still holds an id that the section no longer
        // knows.
        auto s = Request<IOutbreakCfg>(IID_IOutbreakCfg, true);
        ASSERT_EQ(s->RemoveTrigger(second->Record()->id), S_OK);
        ASSERT_EQ(Commit(s), S_OK);
    }
    AnswerBoxes boxes(IDOK);
    EXPECT_EQ(second->OnRename(nullptr, const_cast<LPOLESTR>(u"Третий")), S_FALSE);
    EXPECT_EQ(second->GetDisplayName(0), u"Второй");
    ASSERT_EQ(boxes.texts.size(), 1u);
    // rfind with position 0 can only match at the start, so this checks that the box begins with
    // the general refusal text, whatever error follows it.
    EXPECT_EQ(boxes.texts[0].rfind(S(IDS_CANNOT_DO), 0), 0u) << platform::ToUtf8(boxes.texts[0]);
}

TEST_F(OutbreakCounters, ADeleteTheServiceDidNotApplyStillRemovesTheRowAndSaysSo) {
    Add(u"Один", tttVirusFound);
    COutbreakNode node(m_data, nullptr, &m_connection);
    node.Populate();
    // The removal is committed before the service is asked to reload, so a failing reload cannot
    // bring the trigger back: OnDelete still returns S_OK, and one box names the section.
    Service::reloadAnswer = E_UNEXPECTED;
    AnswerBoxes boxes(IDOK);
    EXPECT_EQ(node.ResultItems()[0]->OnDelete(m_console), S_OK);
    EXPECT_TRUE(Stored().empty());
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_NE(boxes.texts[0].find(u"Outbreak"), std::u16string::npos);
}

TEST_F(OutbreakCounters, ANewTriggerIsAppliedAtOnceAndASecondApplyUpdatesIt) {
    COutbreakNode node(m_data, nullptr, &m_connection);
    node.Populate();
    SheetRun run(PagesOf(&node));
    ASSERT_TRUE(run.Page());
    // The defaults a person sees.
    EXPECT_EQ(run.Text(318), S(IDS_NEW_TRIGGER_NAME));
    EXPECT_EQ(run.Text(300), u"Обнаружен зараженный объект");
    EXPECT_EQ(run.Text(419), u"5");
    EXPECT_EQ(run.Text(420), u"5");
    EXPECT_EQ(run.Text(372), u"секунд");
    EXPECT_EQ(IsDlgButtonChecked(run.Page(), 317), BST_CHECKED);
    run.Press(IDC_PS_APPLY);
    ASSERT_EQ(Stored().size(), 1u);
    const GUID id = Stored()[0]->id;
    EXPECT_EQ(Stored()[0]->EvtlogNotifyEnabled, 1u);
    EXPECT_EQ(Stored()[0]->Occurences, 5u);
    EXPECT_EQ(Service::reloads, 1);
    // The new row is made when the notification is handled on this thread, not when Apply returns,
    // so the rows are looked at only after the delivery.
    ASSERT_TRUE(WaitFor([&] { return m_target.delivered.load() == 1; }));
    ASSERT_EQ(node.ResultItems().size(), 1u);

    // "5 infected objects in 1 minute", mailed.
    run.Type(419, u"5");
    run.Type(420, u"1");
    // The list starts with seconds, so index 1 is minutes and is stored as tptMinute, which is 2.
    platform::ui::Choose(run.Item(372), 1);
    run.Settle();
    run.Turn(1);
    run.Type(319, u"Эпидемия: %OCCURRENCE_NUMBER% за %PERIOD_LENGTH% %PERIOD_TYPE%");
    run.Turn(2);
    run.Tick(322);
    run.Type(388, u"copy@example.org");
    run.Press(IDC_PS_APPLY);
    auto stored = Stored();
    ASSERT_EQ(stored.size(), 1u);
    // The same id with still one trigger stored shows that the second Apply replaced the first
    // one's trigger instead of adding another.
    EXPECT_EQ(stored[0]->id, id);
    EXPECT_EQ(stored[0]->Period, 1u);
    EXPECT_EQ(stored[0]->PeriodType, DWORD(tptMinute));
    EXPECT_EQ(stored[0]->EmailNotifyEnabled, 1u);
    EXPECT_EQ(platform::BstrView(stored[0]->EmailNotifyCc), u"copy@example.org");
    EXPECT_EQ(platform::BstrView(stored[0]->Subj).substr(0, 9), u"Эпидемия:");
    EXPECT_EQ(Service::reloads, 2);
    ASSERT_TRUE(WaitFor([&] { return m_target.delivered.load() == 2; }));
    EXPECT_EQ(node.ResultItems().size(), 1u);
    run.Press(IDOK);
    EXPECT_TRUE(run.Finished());
    EXPECT_TRUE(run.Texts().empty());
    // OK applied once more; its notification carries the session's last reference.
    EXPECT_TRUE(WaitFor([&] { return m_target.delivered.load() == 3; }));
    EXPECT_EQ(node.ResultItems().size(), 1u);
}

TEST_F(OutbreakCounters, RefusalsKeepTheSheetOpenAndStoreNothing) {
    COutbreakNode node(m_data, nullptr, &m_connection);
    node.Populate();
    SheetRun run(PagesOf(&node));
    ASSERT_TRUE(run.Page());
    struct Case {
        int edit;
        const char16_t* text;
    } ranges[] = {{419, u"0"}, {420, u""}, {420, u"0"}};
    for (const Case& c : ranges) {
        // Counted before each case so that exactly one new box is proved for it, not just that the
        // last text happens to match.
        const std::size_t shown = run.Texts().size();
        run.Type(c.edit, c.text);
        run.Press(IDC_PS_APPLY);
        ASSERT_EQ(run.Texts().size(), shown + 1);
        EXPECT_EQ(run.Texts().back(), u"Значение поля должно быть числом в интервале от 1 до 99");
        // Back to a valid value, so that the next case is refused for its own field alone.
        run.Type(c.edit, u"5");
    }
    // Two characters at most: 100 cannot be typed.
    EXPECT_EQ(SendMessageW(run.Item(419), EM_GETLIMITTEXT, 0, 0), 2);
    EXPECT_TRUE(Stored().empty());
    // Mail on without an address.
    run.Turn(2);
    run.Tick(322);
    // A new trigger starts with only the event log channel on, and this turns it off. With mail on
    // and no address, the address refusal comes first; once mail is off again, no channel is left
    // and the other refusal follows.
    run.Tick(329);
    run.Press(IDC_PS_APPLY);
    EXPECT_EQ(run.Texts().back(), S(IDS_NO_NOTIFY_ADDRESS));
    run.Tick(322);
    run.Press(IDC_PS_APPLY);
    EXPECT_EQ(run.Texts().back(), S(IDS_NO_NOTIFY_WAY));
    EXPECT_TRUE(Stored().empty());
    EXPECT_EQ(Service::reloads, 0);
    // The copy address's test button sends to the copy address alone.
    run.Tick(322);
    run.Type(323, u"to@example.org");
    run.Type(388, u"cc@example.org");
    run.Tick(335);
    EXPECT_EQ(run.Texts().back(), S(IDS_MESSAGE_SENT));
    {
        // The send was recorded on another thread, so the list is read under the same lock.
        std::lock_guard<std::mutex> guard(Service::lock);
        EXPECT_EQ(Service::testMails, (std::vector<std::u16string>{u"cc@example.org"}));
    }
    run.Press(IDOK);
    EXPECT_TRUE(run.Finished());
    // The refused Applies delivered nothing, so the OK alone brings the count to 1.
    EXPECT_TRUE(WaitFor([&] { return m_target.delivered.load() == 1; }));
    ASSERT_EQ(Stored().size(), 1u);
    EXPECT_EQ(platform::BstrView(Stored()[0]->EmailNotifyTo), u"to@example.org");
    EXPECT_EQ(node.ResultItems().size(), 1u);
}

TEST_F(OutbreakCounters, AnUnofferedTypeIsKeptWhenNoneIsChosen) {
    Add(u"Письма", tttMailSent);
    COutbreakNode node(m_data, nullptr, &m_connection);
    node.Populate();
    SheetRun run(PagesOf(node.ResultItems()[0]));
    ASSERT_TRUE(run.Page());
    // Type 5 is not among the four offered, so the list shows no choice. Saving in that state must
    // keep the stored type and not put one of the offered ones in its place.
    EXPECT_EQ(run.Text(300), u"");
    run.Type(316, u"описание");
    run.Press(IDOK);
    EXPECT_TRUE(run.Finished());
    EXPECT_TRUE(WaitFor([&] { return m_target.delivered.load() == 1; }));
    ASSERT_EQ(Stored().size(), 1u);
    EXPECT_EQ(Stored()[0]->type, DWORD(tttMailSent));
    EXPECT_EQ(node.ResultItems()[0]->GetDisplayName(0), u"Письма");
    EXPECT_EQ(platform::BstrView(Stored()[0]->Desc), u"описание");
    // OK without an earlier Apply stores once, so the service is asked to reload once.
    EXPECT_EQ(Service::reloads, 1);
}

}  // namespace

// The filter sheet run as the console runs it (a property sheet on a thread of its
// own over the two pages) and driven as a person would: a new filter applied at once,
// the statuses a server without anti-spam does not offer, the object kind and texts,
// the time window and its order check, and a sheet whose server went away.
#include "console/backupfilters/filtersheet.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "../../tests/boxtext.h"
#include "../../tests/fakeconsole.h"
#include "console/componentdata.h"
#include "console/propertychange.h"
#include "console/serverconn.h"
#include "fakes.h"
#include "platform/ui/controls.h"
#include "platform/ui/model.h"
#include "platform/ui/prsht.h"
#include "platform/wintime.h"

namespace {

using namespace console;
using namespace console::backupfilters;
using consoletest::FakeService;
using platform::ComPtr;

// Runs on the test thread and pumps its messages between checks, because m_ui belongs to this
// thread and work sent to that window gets done only while messages are dispatched here. It gives
// up after 2000 rounds of 5 ms, ten seconds or a little more, so a hang becomes a failed check.
template <class F>
bool WaitFor(F condition) {
    for (int i = 0; i < 2000; ++i) {
        if (condition()) return true;
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        Sleep(5);
    }
    // One last look, since the condition may have come true during the final Sleep.
    return condition();
}

// What the node would be told.
class TestOwner : public IFilterSheetOwner {
public:
    // Runs even after Gone(), so ReleaseSheets is called twice in the test that uses it and has to
    // bear that.
    ~TestOwner() override { ReleaseSheets(); }
    // Keeps a copy of each filter, so a test can compare an earlier apply with a later one
    // whatever the sheet does next.
    HRESULT OnFilterApplied(IConsole2*, const VaultFilter& filter, BOOL) override {
        applied.push_back(filter);
        return S_OK;
    }
    void Gone() { ReleaseSheets(); }
    std::vector<VaultFilter> applied;
};

struct ChangeTarget {
    IConsole2* console = nullptr;
    std::atomic<int> delivered{0};
};
// The callback behind m_handle. The context is the fixture's m_target, which has to outlive the
// handle.
void DeliverChange(void* context, LPARAM param, BOOL scope) {
    auto* target = static_cast<ChangeTarget*>(context);
    DeliverPropertyChange(param, target->console, scope);
    ++target->delivered;
}

// The sheet on its own thread; message boxes over it are answered with OK and their
// texts kept.
class SheetRun {
public:
    explicit SheetRun(std::vector<HPROPSHEETPAGE> pages) {
        // Installed before the thread starts, so the first showing of the sheet cannot be missed.
        // The hook tells the sheet from a message box by its Apply button.
        platform::ui::SetModalHook([this](HWND shown) {
            if (GetDlgItem(shown, IDC_PS_APPLY)) {
                sheet = shown;
                return;
            }
            {
                // The lock covers only the text and is let go before the click. Because the text
                // is stored first, it is already in Texts() when the box closes.
                std::lock_guard<std::mutex> lock(m_mu);
                m_texts.push_back(consoletest::BoxText(shown));
            }
            platform::ui::Click(GetDlgItem(shown, IDOK));
        });
        m_thread = std::jthread([this, pages] {
            CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
            // A capture is const inside this lambda, while phpage needs a pointer to handles that
            // may be written, hence the second copy.
            std::vector<HPROPSHEETPAGE> list = pages;
            PROPSHEETHEADERW header{};
            header.dwSize = sizeof header;
            header.pszCaption = u"Фильтр";
            header.nPages = UINT(list.size());
            header.phpage = list.data();
            PropertySheetW(&header);
            CoUninitialize();
            // Set after PropertySheetW has returned, so from here on no window is left to post to;
            // Settle and the destructor both look at it.
            done = true;
        });
        // The sheet can be shown before it has a page, so both are awaited; Item would otherwise
        // look for controls under a null window.
        EXPECT_TRUE(WaitFor([this] { return sheet.load() && Page(); }));
        Settle();
    }
    ~SheetRun() {
        // A test that stopped at a failed ASSERT, or never pressed OK, leaves the sheet open, and
        // the join below would then wait forever.
        if (!done && sheet.load()) platform::ui::Click(GetDlgItem(sheet, IDCANCEL));
        // Joined by hand because m_mu and m_texts are declared after m_thread and so are destroyed
        // before it, while the hook on that thread may still use them. The hook itself is taken
        // away only once the thread has ended.
        if (m_thread.joinable()) m_thread.join();
        platform::ui::SetModalHook(nullptr);
    }
    HWND Page() const {
        return sheet.load()
                   ? reinterpret_cast<HWND>(SendMessageW(sheet, PSM_GETCURRENTPAGEHWND, 0, 0))
                   : nullptr;
    }
    // Looks only on the page now shown, so Turn has to come before asking for a control of the
    // other page.
    HWND Item(int id) const { return GetDlgItem(Page(), id); }
    void Turn(int page) {
        platform::ui::SheetPage(sheet, page);
        Settle();
    }
    // Lets the sheet's thread catch up by sending it an empty task and waiting until it has run.
    // Three rounds are made because handling one message may post another, which a single round
    // could miss. It stops early when the sheet has closed.
    void Settle() {
        for (int round = 0; round < 3 && !done; ++round) {
            // Shared with the task, which may still run after a wait that timed out has left this
            // function.
            auto ran = std::make_shared<std::atomic<bool>>(false);
            if (!platform::ui::RunOnWindowThread(sheet, [ran] { *ran = true; })) return;
            EXPECT_TRUE(WaitFor([&] { return ran->load() || done.load(); }));
        }
    }
    void Press(int button) {
        platform::ui::Click(GetDlgItem(sheet, button));
        Settle();
    }
    // Runs f on the sheet's thread and waits for it.
    template <class F>
    void OnSheet(F f) {
        // f is copied into the task, but what it captures by reference must stay alive until the
        // wait below ends.
        auto ran = std::make_shared<std::atomic<bool>>(false);
        ASSERT_TRUE(platform::ui::RunOnWindowThread(sheet, [ran, f] {
            f();
            *ran = true;
        }));
        EXPECT_TRUE(WaitFor([&] { return ran->load(); }));
        Settle();
    }
    // Returns a copy taken under the lock, as the sheet's thread may add a text at any moment.
    std::vector<std::u16string> Texts() {
        std::lock_guard<std::mutex> lock(m_mu);
        return m_texts;
    }
    std::atomic<HWND> sheet{nullptr};
    std::atomic<bool> done{false};

private:
    std::jthread m_thread;
    std::mutex m_mu;
    std::vector<std::u16string> m_texts;
};

class FilterSheet : public ::testing::Test {
protected:
    void SetUp() override {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        platform::ui::RegisterUiClasses();
        m_cookie = filterstest::RegisterService(2);
        ASSERT_NE(m_cookie, 0u);
        ASSERT_EQ(consoletest::FakeConsole::CreateObject(&m_console), S_OK);
        ASSERT_EQ(TVGComponentData::CreateObject(&m_data), S_OK);
        ASSERT_EQ(m_data->Initialize(static_cast<IConsole2*>(m_console)), S_OK);
        m_target.console = static_cast<IConsole2*>(m_console);
        // An invisible window of the test thread, given to the notify handle below; WaitFor is
        // what keeps its messages moving.
        m_ui =
            CreateWindowExW(0, WC_STATICW, u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
        m_handle = platform::ui::MakeNotifyHandle(&DeliverChange, &m_target, m_ui, TRUE);
    }
    // Kept out of SetUp so that a test can first change what the service reports, as the one
    // without anti-spam does.
    void Connect() {
        m_connection.SetOwner(m_data);
        m_connection.SetServerName(u"localhost");
        ASSERT_EQ(m_connection.Connect(nullptr), S_OK);
    }
    // The SheetRun is a local of the test body, so its thread has been joined by now and nothing
    // uses the handle, the connection or the window while they are taken down. The handle goes
    // before the window it was made with.
    void TearDown() override {
        m_connection.Disconnect();
        if (m_handle) MMCFreeNotifyHandle(m_handle);
        if (m_ui) DestroyWindow(m_ui);
        filterstest::RevokeService(m_cookie);
        m_data->Destroy();
        m_data->Release();
        m_console->Release();
        CoUninitialize();
    }
    std::vector<HPROPSHEETPAGE> Pages(const VaultFilter& filter, bool isNew) {
        auto* session = new CFilterPSMutualPoint(m_handle, &m_connection, &m_owner, filter, isNew);
        ComPtr<filterstest::PageCollector> collector;
        EXPECT_EQ(filterstest::PageCollector::CreateObject(collector.put()), S_OK);
        AddFilterPages(collector.get(), session);
        // Gives back the reference held since new; the pages must hold their own, as the sheet
        // uses the session long after this.
        session->Release();
        return collector->pages;
    }
    static std::u16string Text(HWND w) {
        char16_t text[512] = {};
        GetWindowTextW(w, text, 512);
        return text;
    }
    static bool Checked(HWND box) { return SendMessageW(box, BM_GETCHECK, 0, 0) == BST_CHECKED; }

    consoletest::FakeConsole* m_console = nullptr;
    TVGComponentData* m_data = nullptr;
    CServerConnection m_connection;
    TestOwner m_owner;
    ChangeTarget m_target;
    HWND m_ui = nullptr;
    LONG_PTR m_handle = 0;
    DWORD m_cookie = 0;
};

TEST_F(FilterSheet, NewFilterAppliesAtOnceAndTheStatusesAreTheBoxes) {
    Connect();
    SheetRun run(Pages(MakeNewFilter(u"Новый фильтр"), true));
    ASSERT_TRUE(run.Page());
    EXPECT_EQ(Text(run.Item(318)), u"Новый фильтр");
    // Eight boxes for the eight statuses of a new filter, which the apply below confirms by count.
    for (int box : {395, 396, 397, 398, 399, 400, 404, 407}) EXPECT_TRUE(Checked(run.Item(box)));
    EXPECT_TRUE(IsWindowVisible(run.Item(520)));
    // Unchanged, a new filter can be applied: the node hears of it.
    run.Press(IDC_PS_APPLY);
    ASSERT_TRUE(WaitFor([&] { return m_owner.applied.size() == 1; }));
    EXPECT_EQ(m_owner.applied[0].statuses.size(), 8u);

    platform::ui::TypeText(run.Item(318), u"Зараженные от x");
    // Clears seven of the eight boxes and leaves 395, so only the infected status should remain.
    for (int box : {396, 397, 398, 399, 400, 404, 407}) platform::ui::Click(run.Item(box));
    run.Settle();
    run.Turn(1);
    platform::ui::TypeText(run.Item(320), u"x");
    run.Settle();
    run.Press(IDOK);
    // Two in all: the first came from Apply, the second from OK, which applies the later edits.
    ASSERT_TRUE(WaitFor([&] { return m_owner.applied.size() == 2; }));
    const VaultFilter& f = m_owner.applied[1];
    EXPECT_EQ(f.name, u"Зараженные от x");
    EXPECT_EQ(f.statuses, (std::set<DWORD>{kVaultStatusInfected}));
    EXPECT_EQ(f.sender, u"x");
    EXPECT_EQ(f.objectType, kObjectAll);
    EXPECT_TRUE(run.Texts().empty());
}

TEST_F(FilterSheet, ServerWithoutAntiSpamHidesTheSpamBoxesAndKeepsTheirStatuses) {
    // Set before Connect, so the session opened next already sees it.
    FakeService::productKind = 1;
    Connect();
    VaultFilter spam = MakeNewFilter(u"Спам");
    spam.statuses = {kVaultStatusCured, kVaultStatusSpam, kVaultStatusObscene};
    SheetRun run(Pages(spam, false));
    ASSERT_TRUE(run.Page());
    for (int id : {520, 519, 398, 400, 404, 407}) EXPECT_FALSE(IsWindowVisible(run.Item(id))) << id;
    // The only visible box that should be ticked: of the three statuses set above, spam and
    // obscene belong to hidden boxes, which leaves cured.
    EXPECT_TRUE(Checked(run.Item(399)));
    platform::ui::Click(run.Item(395));
    run.Settle();
    run.Press(IDOK);
    ASSERT_TRUE(WaitFor([&] { return m_owner.applied.size() == 1; }));
    // Infected comes from the click and cured from its box. Spam and obscene have no visible box
    // and must be carried over from the filter, or editing it on such a server would quietly drop
    // them.
    EXPECT_EQ(m_owner.applied[0].statuses,
              (std::set<DWORD>{kVaultStatusInfected, kVaultStatusCured, kVaultStatusSpam,
                               kVaultStatusObscene}));
}

TEST_F(FilterSheet, KindTextsAndTimeWindow) {
    Connect();
    VaultFilter f = MakeNewFilter(u"Вложения");
    f.objectName = u"old.exe";
    SheetRun run(Pages(f, false));
    run.Turn(1);
    // Every kind: the name edit is disabled and applies nothing, whatever it holds.
    HWND kind = run.Item(300);
    // Reads the data of the selected item and not its index, as the index says only where a kind
    // stands in the list.
    EXPECT_EQ(SendMessageW(kind, CB_GETITEMDATA, SendMessageW(kind, CB_GETCURSEL, 0, 0), 0),
              LRESULT(kObjectAll));
    EXPECT_FALSE(IsWindowEnabled(run.Item(319)));
    // Both ends of a new filter's window are open, so the start controls (402) and the end
    // controls (406) have nothing to set.
    EXPECT_FALSE(IsWindowEnabled(run.Item(402)));
    EXPECT_FALSE(IsWindowEnabled(run.Item(406)));
    platform::ui::Choose(run.Item(300), 2);  // "Вложение"
    run.Settle();
    EXPECT_TRUE(IsWindowEnabled(run.Item(319)));
    EXPECT_TRUE(IsWindowEnabled(run.Item(531)));
    platform::ui::TypeText(run.Item(319), u"eicar.com");
    platform::ui::TypeText(run.Item(408), u"demo@example.test");
    platform::ui::TypeText(run.Item(322), u"Тема");
    // A chosen start and the same chosen end: refused, nothing handed to the node.
    platform::ui::Choose(run.Item(401), 1);
    platform::ui::Choose(run.Item(410), 1);
    run.Settle();
    EXPECT_TRUE(IsWindowEnabled(run.Item(402)));
    EXPECT_TRUE(IsWindowEnabled(run.Item(406)));
    run.Press(IDC_PS_APPLY);
    ASSERT_TRUE(WaitFor([&] { return run.Texts().size() == 1; }));
    // The compared text includes the space after the full stop.
    EXPECT_EQ(run.Texts()[0], u"Начальная дата должна быть меньше конечной. ");
    EXPECT_TRUE(m_owner.applied.empty());
    // An end a day later is accepted.
    SYSTEMTIME later{};
    FileTimeToSystemTime(&f.to, &later);
    // The day is added in ticks, since SYSTEMTIME fields do not carry: 31 December plus one day
    // has to become 1 January.
    FILETIME next =
        platform::TicksToFileTime(platform::FileTimeToTicks(f.to) + platform::kTicksPerDay);
    FileTimeToSystemTime(&next, &later);
    run.OnSheet([&] {
        SendMessageW(run.Item(405), DTM_SETSYSTEMTIME, GDT_VALID, reinterpret_cast<LPARAM>(&later));
    });
    // Back to "Письмо": the name is not applied.
    platform::ui::Choose(run.Item(300), 1);
    run.Settle();
    EXPECT_FALSE(IsWindowEnabled(run.Item(319)));
    run.Press(IDOK);
    ASSERT_TRUE(WaitFor([&] { return m_owner.applied.size() == 1; }));
    const VaultFilter& got = m_owner.applied[0];
    EXPECT_EQ(got.objectType, kObjectMessage);
    // The edit still holds "eicar.com", but it is disabled for this kind, so the filter gets an
    // empty name.
    EXPECT_EQ(got.objectName, u"");
    EXPECT_EQ(got.recipients, u"demo@example.test");
    EXPECT_EQ(got.subject, u"Тема");
    EXPECT_EQ(got.fromMode, kChosenTime);
    EXPECT_EQ(got.toMode, kChosenTime);
    // The start was left as the filter had it and the end moved by one day, so the difference is
    // exactly one day only if both values came through the pickers unchanged.
    EXPECT_EQ(platform::FileTimeToTicks(got.to) - platform::FileTimeToTicks(got.from),
              platform::kTicksPerDay);
}

TEST_F(FilterSheet, SheetWhoseNodeWentAwayDoesNotApply) {
    Connect();
    SheetRun run(Pages(MakeNewFilter(u"Новый фильтр"), true));
    // Called from the test thread while the sheet is open on its own, so the next Apply finds no
    // owner to hand the filter to.
    m_owner.Gone();
    run.Press(IDC_PS_APPLY);
    ASSERT_TRUE(WaitFor([&] { return run.Texts().size() == 1; }));
    EXPECT_EQ(run.Texts()[0], u"Невозможно выполнить операцию.");
    // The sheet stays open after the refusal; the destructor of run cancels it.
    EXPECT_TRUE(m_owner.applied.empty());
}

}  // namespace

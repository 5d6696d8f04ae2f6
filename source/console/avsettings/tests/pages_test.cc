// The anti-virus sheet's General, Advanced and Protected-mail pages and the schedule
// dialog, each in a sheet of its own on a thread of its own, over an anti-virus session
// on the real configuration manager and sections (a copy of the default
// configuration) and a service object of the test's: the levels as shown and written,
// the store switch written again after a store setting changed, the refusals of the
// numeric fields and of a zero stop time (which writes nothing), the schedule
// control's refusals inside the dialog, the rescan command's retry after storing the
// sheet, a store list the server cannot discover, and the store host's own stores
// listed, unchecked and committed where there is no directory.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/answerboxes.h"
#include "../../tests/fakewatchdog.h"
#include "../../tests/realconfig.h"
#include "config/cfgmgr.h"
#include "console/avsettings/avsettings.h"
#include "console/serverconn.h"
#include "outsidecfg/blobstorecfg.h"
#include "outsidecfg/scanmgrcfg.h"
#include "platform/com.h"
#include "platform/localstores.h"
#include "platform/registry.h"
#include "platform/ui/controls.h"
#include "platform/ui/model.h"
#include "platform/ui/prsht.h"
#include "scankeeper/iscankeeper.h"
#include "service/svcifaces.h"

namespace {

using namespace console;
using namespace console::avsettings;
using consoletest::FakeService;
using platform::ComPtr;

constexpr char16_t kVirusScan[] = u"SYSTEM\\CurrentControlSet\\Services\\MSExchangeIS\\VirusScan";

ICfgMgr* g_cfgMgr = nullptr;

DWORD ReadDword(const char16_t* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kVirusScan, 0, KEY_QUERY_VALUE, &key) != 0) return 0;
    DWORD value = 0, type = 0, size = sizeof value;
    RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    return value;
}
void WriteDword(const char16_t* name, DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kVirusScan, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                              &key, nullptr),
              0);
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
}

// A descendant of a window by its control id (the schedule control's fields live in
// its own window inside the host).
HWND FindDescendant(HWND parent, int id) {
    for (HWND c = GetWindow(parent, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
        if (GetDlgCtrlID(c) == id) return c;
        if (HWND found = FindDescendant(c, id)) return found;
    }
    return nullptr;
}
std::u16string WindowText(HWND w) {
    char16_t text[1024] = {};
    GetWindowTextW(w, text, 1024);
    return text;
}
// The static texts of a message box.
std::u16string BoxText(HWND box) {
    std::u16string out;
    for (HWND c = GetWindow(box, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
        char16_t cls[32] = {};
        GetClassNameW(c, cls, 32);
        if (std::u16string_view(cls) == u"Static" && !WindowText(c).empty()) out += WindowText(c);
    }
    return out;
}

// Polls the condition for up to ten seconds.
bool WaitFor(const std::function<bool()>& condition) {
    for (int i = 0; i < 1000; ++i) {
        if (condition()) return true;
        Sleep(10);
    }
    return condition();
}

// The updater facade the service hands out: answers StartBackgroundScan from a script.
class ScriptedFacade : public platform::ComObject<ScriptedFacade, IUpdaterFacade, IScanKeeper> {
public:
    static inline std::mutex lock;
    static inline std::vector<HRESULT> answers;
    static inline int calls = 0;
    HRESULT RunUpdater() override { return S_OK; }
    HRESULT RunFirstTask() override { return S_OK; }
    HRESULT RunSecondTask() override { return S_OK; }
    HRESULT Init(IUnknown*) override { return S_OK; }
    HRESULT Term() override { return S_OK; }
    HRESULT ReloadScanMgrSettings() override { return S_OK; }
    HRESULT ReloadSpamNetSettings() override { return S_OK; }
    HRESULT GetScanCount(DWORD* count) override {
        *count = 0;
        return S_OK;
    }
    HRESULT StartBackgroundScan() override {
        std::lock_guard guard(lock);
        const HRESULT hr = std::size_t(calls) < answers.size() ? answers[calls] : S_OK;
        ++calls;
        return hr;
    }
};

class AvPages : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        platform::ui::RegisterUiClasses();
        FakeService::productKind = 2;
        // The store's scanning key, as the mail store's installation leaves it.
        WriteDword(u"Enabled", 1);
        m_configuration.Open({"Config", "StoreScanCfg", "OutsideSections", "TVGSchedules"});
        if (HasFatalFailure()) return;
        g_cfgMgr = m_configuration.manager.get();
        FakeService::config = [](IUnknown** out) {
            *out = g_cfgMgr;
            g_cfgMgr->AddRef();
            return S_OK;
        };
        FakeService::updaterFacade = FakeService::scanKeeper = [](IUnknown** out) {
            ScriptedFacade* facade = nullptr;
            HRESULT hr = ScriptedFacade::CreateObject(&facade);
            *out = static_cast<IUpdaterFacade*>(facade);
            return hr;
        };
        platform::ClassFactory<consoletest::FakeWatchdog>* factory = nullptr;
        ASSERT_EQ(platform::ClassFactory<consoletest::FakeWatchdog>::CreateObject(&factory), S_OK);
        ASSERT_EQ(CoRegisterClassObject(CLSID_Watchdog, static_cast<IClassFactory*>(factory),
                                        CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &m_cookie),
                  S_OK);
        factory->Release();
    }
    void TearDown() override {
        CloseSheet();
        m_connection.Disconnect();
        if (m_cookie) CoRevokeClassObject(m_cookie);
        FakeService::config = nullptr;
        FakeService::updaterFacade = FakeService::scanKeeper = nullptr;
        g_cfgMgr = nullptr;
        m_configuration.Close();
        CoUninitialize();
    }
    // Stores a section changed as another console would have.
    template <class I, class F>
    void EditStored(REFIID subset, REFIID iid, F&& change) {
        platform::Bstr ns(u"local");
        ComPtr<IUnknown> section;
        ASSERT_EQ(
            m_configuration.manager->RequestObject(ns.get(), subset, TRUE, section.put(), nullptr),
            S_OK);
        ComPtr<I> typed;
        ASSERT_EQ(section->QueryInterface(iid, typed.put_void()), S_OK);
        change(typed.get());
        ASSERT_TRUE(
            SUCCEEDED(m_configuration.manager->CommitObject(ns.get(), section.get(), nullptr)));
    }
    template <class Page>
    Page* Open() {
        m_connection.SetServerName(nullptr);
        bool retry = false;
        EXPECT_EQ(m_connection.Connect(&retry), S_OK);
        m_av = new CAVMutualPoint(0, &m_connection);
        m_session = CMutualPointHolder::Attach(m_av);
        auto* page = new Page(m_session);
        HPROPSHEETPAGE handle = page->Create();
        EXPECT_NE(handle, nullptr);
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
        for (int i = 0; i < 500 && !page->GetPageWindow(); ++i) Sleep(10);
        m_page = page->GetPageWindow();
        EXPECT_NE(m_page, nullptr);
        OnSheet([] {});
        return page;
    }
    template <class F>
    void OnSheet(F&& work) {
        std::promise<void> done;
        ASSERT_TRUE(platform::ui::RunOnWindowThread(m_page, [&] {
            work();
            done.set_value();
        }));
        ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    }
    void CloseSheet() {
        if (!m_sheet.joinable()) return;
        platform::ui::Click(GetDlgItem(GetParent(m_page), IDCANCEL));
        m_sheet.join();
        m_page = nullptr;
        m_av = nullptr;
        m_session.reset();
    }
    void Reopen() {
        CloseSheet();
        m_connection.Disconnect();
    }
    std::u16string Text(int id) { return WindowText(GetDlgItem(m_page, id)); }
    bool Checked(int id) { return IsDlgButtonChecked(m_page, id) == BST_CHECKED; }
    bool Enabled(int id) { return IsWindowEnabled(GetDlgItem(m_page, id)) != FALSE; }
    void Type(int id, std::u16string_view text) {
        platform::ui::TypeText(GetDlgItem(m_page, id), text);
        OnSheet([] {});
    }
    void ClickOn(int id) {
        platform::ui::Click(GetDlgItem(m_page, id));
        OnSheet([] {});
    }
    // The page's Validate and Apply as the session runs them, with every message box
    // answered OK; the texts shown.
    std::vector<std::u16string> ValidateAndApply(CSettingsPage* page, bool* applied) {
        consoletest::AnswerBoxes boxes(IDOK);
        OnSheet([&] { *applied = page->Validate() && page->Apply(); });
        return boxes.texts;
    }
    // Stores the session's store section as the sheet's commit does: only then do its
    // values reach the store's registry key.
    void CommitStore() {
        OnSheet([&] {
            platform::Bstr ns(u"local");
            EXPECT_TRUE(SUCCEEDED(m_configuration.manager->CommitObject(
                ns.get(), m_session->GetSection(IID_IStoreScanCfg).get(), nullptr)));
        });
    }
    static constexpr COLORREF kDarkRed = 0x000080;
    // The colour the page gave the level's description, as the window model shows it.
    COLORREF DescriptionColour() {
        HWND description = GetDlgItem(m_page, 490);
        for (const auto& w : platform::ui::Snapshot())
            for (const auto& c : w.controls)
                if (c.hwnd == description) return c.textColor;
        return 0xFFFFFFFF;
    }
    DWORD StoredLevel() {
        DWORD level = 0;
        OnSheet([&] {
            SectionAs<IScanMgrCfg2>(m_session->GetSection(IID_IScanMgrCfg), IID_IScanMgrCfg2)
                ->getAvProtectionLevel(&level);
        });
        return level;
    }

    consoletest::RealConfiguration m_configuration;
    DWORD m_cookie = 0;
    CServerConnection m_connection;
    CMutualPointHolder m_session;
    CAVMutualPoint* m_av = nullptr;
    std::jthread m_sheet;
    HWND m_page = nullptr;
};

TEST_F(AvPages, TheGeneralPageShowsTheStoredLevelAndWritesTheChosenOne) {
    const struct {
        DWORD stored;
        int shown;
        DWORD written;
    } cases[] = {{1, 487, 1}, {2, 488, 2}, {3, 489, 3}, {0, 489, 3}, {4, 489, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        EditStored<IScanMgrCfg2>(IID_IScanMgrCfg, IID_IScanMgrCfg2,
                                 [&](IScanMgrCfg2* s) { s->setAvProtectionLevel(c.stored); });
        CAvGeneralPage* page = Open<CAvGeneralPage>();
        for (int id : {486, 487, 488, 489}) EXPECT_EQ(Checked(id), id == c.shown) << id;
        EXPECT_NE(Text(490).find(u"Защита почты от всех известных"), std::u16string::npos);
        bool applied = false;
        EXPECT_TRUE(ValidateAndApply(page, &applied).empty());
        EXPECT_TRUE(applied);
        EXPECT_EQ(StoredLevel(), c.written);
        Reopen();
    }
}

TEST_F(AvPages, OffWritesTheSwitchAloneAndTheSwitchIsWrittenAgainOnlyAfterAStoreChange) {
    EditStored<IScanMgrCfg2>(IID_IScanMgrCfg, IID_IScanMgrCfg2,
                             [](IScanMgrCfg2* s) { s->setAvProtectionLevel(2); });
    CAvGeneralPage* page = Open<CAvGeneralPage>();
    // The same values with no store change: nothing reaches the store's key.
    WriteDword(u"ReloadNow", 0);
    bool applied = false;
    ValidateAndApply(page, &applied);
    CommitStore();
    EXPECT_EQ(ReadDword(u"ReloadNow"), 0u);
    // A store setting changed on another page: the switch is written again, once, and
    // reaches the store only with the commit.
    m_av->m_bStoreSettingsChanged = true;
    ValidateAndApply(page, &applied);
    EXPECT_EQ(ReadDword(u"ReloadNow"), 0u) << "the switch acted before the commit";
    CommitStore();
    EXPECT_EQ(ReadDword(u"ReloadNow"), 1u);
    EXPECT_FALSE(m_av->m_bStoreSettingsChanged);
    WriteDword(u"ReloadNow", 0);
    ValidateAndApply(page, &applied);
    CommitStore();
    EXPECT_EQ(ReadDword(u"ReloadNow"), 0u);
    // Off: the warning in bold dark red, the switch cleared, the level left as it was.
    EXPECT_NE(DescriptionColour(), kDarkRed);
    ClickOn(486);
    EXPECT_EQ(Text(490).rfind(u"Внимание: отключение антивирусной защиты", 0), 0u);
    EXPECT_EQ(DescriptionColour(), kDarkRed);
    ValidateAndApply(page, &applied);
    EXPECT_TRUE(applied);
    CommitStore();
    EXPECT_EQ(ReadDword(u"Enabled"), 0u);
    EXPECT_EQ(StoredLevel(), 2u);
    // Restoring the defaults switches the protection on again, in the usual colour.
    ClickOn(292);
    EXPECT_FALSE(Checked(486));
    EXPECT_NE(DescriptionColour(), kDarkRed);
    EXPECT_TRUE(m_session->IsModified());
}

TEST_F(AvPages, TheAdvancedPageRefusesOutOfRangeNumbersWithTheirBounds) {
    CAvAdvancedPage* page = Open<CAvAdvancedPage>();
    // Every field that takes part: the limit and the stop after a number of hours on.
    if (!Checked(282)) ClickOn(282);
    if (!Checked(250)) ClickOn(250);
    if (!Checked(415)) ClickOn(415);
    const struct {
        int id;
        std::u16string typed;
        std::u16string text;
    } cases[] = {
        {283, u"36", u"Значение поля должно быть числом в интервале от 1 до 35"},
        {283, u"0", u"Значение поля должно быть числом в интервале от 1 до 35"},
        {285, u"0", u"Значение поля должно быть числом в интервале от 1 до 9"},
        {278, u"1025", u"Значение поля должно быть числом в интервале от 1 до 1024"},
        {416, u"49", u"Значение поля должно быть числом в интервале от 1 до 48"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const std::u16string before = Text(c.id);
        Type(c.id, c.typed);
        bool applied = true;
        const auto texts = ValidateAndApply(page, &applied);
        EXPECT_FALSE(applied);
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(texts[0], c.text);
        Type(c.id, before);
    }
    bool applied = false;
    EXPECT_TRUE(ValidateAndApply(page, &applied).empty());
    EXPECT_TRUE(applied);
}

TEST_F(AvPages, AZeroStopTimeIsRefusedBeforeAnythingIsWritten) {
    WriteDword(u"ScanningThreads", 0);
    CAvAdvancedPage* page = Open<CAvAdvancedPage>();
    // The rescan off: the stop edit is disabled, not range-checked, and still refused.
    if (Checked(250)) ClickOn(250);
    EXPECT_FALSE(Enabled(416));
    Type(283, u"7");
    // What a person left there before switching the rescan off.
    OnSheet([&] { SetDlgItemTextW(m_page, 416, u"0"); });
    EXPECT_TRUE(m_av->m_bStoreSettingsChanged) << "typing the thread count flags the store";
    bool applied = true;
    const auto texts = ValidateAndApply(page, &applied);
    EXPECT_FALSE(applied);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], u"Значение должно быть больше нуля.");
    EXPECT_EQ(ReadDword(u"ScanningThreads"), 0u) << "the thread count reached the store";
    DWORD threads = 0;
    OnSheet([&] {
        m_session->GetSectionAs<IStoreScanCfg>(IID_IStoreScanCfg)->getVsapiThreads(&threads);
    });
    EXPECT_NE(threads, 7u);
    // A number there: the whole page is written.
    OnSheet([&] { SetDlgItemTextW(m_page, 416, u"5"); });
    EXPECT_TRUE(ValidateAndApply(page, &applied).empty());
    EXPECT_TRUE(applied);
    CommitStore();
    EXPECT_EQ(ReadDword(u"ScanningThreads"), 7u);
    BgScanInfo bg{};
    OnSheet([&] { m_session->GetSectionAs<IUpdaterCfg>(IID_IUpdaterCfg)->getBgScanInfo(&bg); });
    EXPECT_EQ(bg.Enabled, 0u);
    EXPECT_EQ(bg.StopAfterHours, 5u);
}

TEST_F(AvPages, TheScheduleDialogKeepsItsRefusalsAndCancelLeavesThePage) {
    EditStored<IUpdaterCfg>(IID_IUpdaterCfg, IID_IUpdaterCfg, [](IUpdaterCfg* s) {
        BgScanInfo bg{};
        s->getBgScanInfo(&bg);
        bg.Enabled = 1;
        bg.Type = 2;
        bg.Freq = 1;
        s->setBgScanInfo(bg);
    });
    CAvAdvancedPage* page = Open<CAvAdvancedPage>();
    ASSERT_TRUE(Enabled(253));
    const struct {
        int kind;   // the control's radio: 202 weekdays, 210 monthly
        int field;  // what is typed or cleared first
        std::u16string typed;
        std::u16string refusal;
    } cases[] = {
        {210, 211, u"32", u"Значение поля должно быть числом в интервале от 1 до 31."},
        {202, 0, u"", u"Должен быть выбран хотя бы один день недели."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        std::mutex lock;
        std::vector<std::u16string> refusals;
        std::atomic<HWND> dialog{nullptr};
        platform::ui::SetModalHook([&](HWND window) {
            if (WindowText(window) == u"Расписание") {
                dialog = window;
                return;
            }
            std::lock_guard guard(lock);
            refusals.push_back(BoxText(window));
            platform::ui::Click(GetDlgItem(window, IDOK));
        });
        const BgScanInfo before = page->BackgroundScan();
        m_session->SetModifiedFlag(FALSE);
        platform::ui::Click(GetDlgItem(m_page, 253));
        ASSERT_TRUE(WaitFor([&] { return dialog.load() != nullptr; }));
        HWND d = dialog;
        platform::ui::Click(FindDescendant(d, c.kind));
        if (c.field) {
            HWND field = FindDescendant(d, c.field);
            ASSERT_TRUE(WaitFor([&] { return IsWindowEnabled(field) != FALSE; }));
            ASSERT_TRUE(platform::ui::TypeText(field, c.typed));
        } else {
            HWND first = FindDescendant(d, 203);
            ASSERT_TRUE(WaitFor([&] { return IsWindowEnabled(first) != FALSE; }));
            for (int day = 203; day <= 209; ++day) {
                HWND box = FindDescendant(d, day);
                if (IsDlgButtonChecked(GetParent(box), day) == BST_CHECKED)
                    platform::ui::Click(box);
            }
        }
        platform::ui::Click(GetDlgItem(d, IDOK));
        ASSERT_TRUE(WaitFor([&] {
            std::lock_guard guard(lock);
            return !refusals.empty();
        }));
        // The dialog stays open after its refusal; Cancel leaves the page as it was.
        ASSERT_TRUE(WaitFor([&] { return IsWindowEnabled(d) != FALSE; }));
        EXPECT_TRUE(IsWindow(d));
        platform::ui::Click(GetDlgItem(d, IDCANCEL));
        ASSERT_TRUE(WaitFor([&] { return !IsWindow(d); }));
        platform::ui::SetModalHook(nullptr);
        OnSheet([] {});
        ASSERT_EQ(refusals.size(), 1u);
        EXPECT_EQ(refusals[0], c.refusal);
        EXPECT_EQ(page->BackgroundScan().Freq, before.Freq);
        EXPECT_FALSE(m_session->IsModified());
    }
    // An accepted schedule is the page's, and marks it changed.
    std::atomic<HWND> dialog{nullptr};
    platform::ui::SetModalHook([&](HWND window) {
        if (WindowText(window) == u"Расписание") dialog = window;
    });
    platform::ui::Click(GetDlgItem(m_page, 253));
    ASSERT_TRUE(WaitFor([&] { return dialog.load() != nullptr; }));
    HWND d = dialog;
    platform::ui::Click(FindDescendant(d, 210));
    HWND day = FindDescendant(d, 211);
    ASSERT_TRUE(WaitFor([&] { return IsWindowEnabled(day) != FALSE; }));
    platform::ui::TypeText(day, u"15");
    platform::ui::Click(GetDlgItem(d, IDOK));
    ASSERT_TRUE(WaitFor([&] { return !IsWindow(d); }));
    platform::ui::SetModalHook(nullptr);
    OnSheet([] {});
    EXPECT_EQ(page->BackgroundScan().Freq, 3u);
    EXPECT_EQ(page->BackgroundScan().MonthlyDay, 15u);
    EXPECT_TRUE(m_session->IsModified());
}

TEST_F(AvPages, ScanNowAnsweredNoStoresTheSheetAndAsksAgain) {
    {
        std::lock_guard guard(ScriptedFacade::lock);
        ScriptedFacade::answers = {S_FALSE, S_OK};
        ScriptedFacade::calls = 0;
    }
    CAvAdvancedPage* page = Open<CAvAdvancedPage>();
    (void)page;
    if (!Checked(250)) ClickOn(250);
    std::mutex lock;
    std::vector<std::u16string> texts;
    platform::ui::SetModalHook([&](HWND box) {
        std::lock_guard guard(lock);
        texts.push_back(BoxText(box));
        // The question has Yes; the report only OK.
        HWND yes = GetDlgItem(box, IDYES);
        platform::ui::Click(yes ? yes : GetDlgItem(box, IDOK));
    });
    platform::ui::Click(GetDlgItem(m_page, 418));
    // The question, the sheet stored, the second try and its report.
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard guard(lock);
        return texts.size() >= 2;
    }));
    OnSheet([] {});
    platform::ui::SetModalHook(nullptr);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0].rfind(u"Не удалось запустить проверку в фоновом режиме.", 0), 0u);
    EXPECT_EQ(texts[1], u"Проверка в фоновом режиме успешно запущена.");
    EXPECT_EQ(ScriptedFacade::calls, 2);
    // Yes stored the sheet before the second try: the rescan is on in the stored
    // section.
    platform::Bstr ns(u"local");
    ComPtr<IUnknown> stored;
    ASSERT_EQ(m_configuration.manager->RequestObject(ns.get(), IID_IUpdaterCfg, FALSE, stored.put(),
                                                     nullptr),
              S_OK);
    ComPtr<IUpdaterCfg> updater;
    ASSERT_EQ(stored->QueryInterface(IID_IUpdaterCfg, updater.put_void()), S_OK);
    BgScanInfo bg{};
    updater->getBgScanInfo(&bg);
    EXPECT_EQ(bg.Enabled, 1u);
}

TEST_F(AvPages, StoresThatCannotBeDiscoveredLeaveThePageDisabledAndApplyWritesNothing) {
    // The load's report comes while the sheet opens: only the message box is answered.
    std::mutex lock;
    std::vector<std::u16string> texts;
    platform::ui::SetModalHook([&](HWND window) {
        if (WindowText(window) == u"Параметры антивирусной защиты") return;
        std::lock_guard guard(lock);
        texts.push_back(BoxText(window));
        platform::ui::Click(GetDlgItem(window, IDOK));
    });
    CProtectedMailPage* page = Open<CProtectedMailPage>();
    platform::ui::SetModalHook(nullptr);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], u"Не удается  выполнить операцию:\nОтсутствует соединение с сервером.");
    for (int id : {291, 276, 491, 292}) EXPECT_FALSE(Enabled(id)) << id;
    BOOL applied = FALSE;
    OnSheet([&] { applied = page->Apply(); });
    EXPECT_TRUE(applied);
}

// Without a directory the stores are the store host's: shown as server, storage group
// and store, checked as their flags say; unchecking one shows the notice once, and the
// committed list turns that store's flag off, which the store host reads.
TEST_F(AvPages, TheStoreHostsStoresAreListedAndAnUncheckedOneIsCommittedUnprotected) {
    namespace st = platform::stores;
    ASSERT_EQ(
        platform::reg::SetString(HKEY_LOCAL_MACHINE,
                                 u"System\\CurrentControlSet\\Control\\ComputerName\\ComputerName",
                                 u"ComputerName", u"SRV1"),
        0);
    for (const char16_t* name : {u"First Storage Group", u"Archive"}) {
        ASSERT_EQ(platform::reg::SetString(HKEY_LOCAL_MACHINE, st::kRegisteredStoresKey, name,
                                           u"C:\\ProgramData\\TVG4Exchange\\Mail"),
                  0);
        ASSERT_TRUE(st::MountStoreKey(u"SRV1", st::StoreGuid(name)));
    }
    CProtectedMailPage* page = nullptr;
    int archiveRow = -1;
    HWND list = nullptr;
    auto rows = [&] {
        std::vector<std::pair<std::u16string, bool>> out;
        for (const auto& w : platform::ui::Snapshot())
            for (const auto& c : w.controls)
                if (c.hwnd == list)
                    for (const auto& r : c.rows)
                        out.emplace_back(r.cells.at(0), (r.state & LVIS_STATEIMAGEMASK) ==
                                                            INDEXTOSTATEIMAGEMASK(2));
        return out;
    };
    // The sheet itself is modal: boxes are answered only once it is open.
    page = Open<CProtectedMailPage>();
    {
        consoletest::AnswerBoxes boxes(IDOK);
        EXPECT_TRUE(Enabled(276));
        list = GetDlgItem(m_page, 276);
        auto shown = rows();
        ASSERT_EQ(shown.size(), 2u);
        for (std::size_t i = 0; i < shown.size(); ++i) {
            EXPECT_TRUE(shown[i].second) << i;
            if (shown[i].first == u"SRV1\\Maildir\\Archive") archiveRow = int(i);
        }
        ASSERT_GE(archiveRow, 0);

        ASSERT_TRUE(platform::ui::ListClick(list, archiveRow, true));
        OnSheet([] {});
        ASSERT_EQ(boxes.texts.size(), 1u);
        EXPECT_EQ(boxes.texts[0].rfind(u"Изменения в списке защищаемых хранилищ", 0), 0u);
        EXPECT_FALSE(rows().at(std::size_t(archiveRow)).second);
    }

    bool applied = false;
    EXPECT_TRUE(ValidateAndApply(page, &applied).empty());
    EXPECT_TRUE(applied);
    // Written at the commit, not before.
    EXPECT_TRUE(st::StoreProtected(u"SRV1", st::StoreGuid(u"Archive")));
    CommitStore();
    EXPECT_FALSE(st::StoreProtected(u"SRV1", st::StoreGuid(u"Archive")));
    EXPECT_TRUE(st::StoreProtected(u"SRV1", st::StoreGuid(u"First Storage Group")));
}

}  // namespace

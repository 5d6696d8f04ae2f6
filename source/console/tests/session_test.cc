// The configuration session and the page base against the real configuration
// manager on a copy of the default configuration file: pages share one copy of a
// section, OK validates and applies every page shown once, commits every section the
// session opened, asks the owning component to reload and tells the console; a page
// that refuses keeps the sheet open with nothing stored; a commit that stops half way
// says which sections were stored.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "answerboxes.h"
#include "boxtext.h"
#include "config/cfgmgr.h"
#include "console/consoleres.h"
#include "console/errortext.h"
#include "console/frameres.h"
#include "console/macrolists.h"
#include "console/mutualpoint.h"
#include "console/pagecatalogue.h"
#include "console/serverconn.h"
#include "console/settingspage.h"
#include "fakewatchdog.h"
#include "platform/com.h"
#include "platform/module.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/ui/controls.h"
#include "platform/ui/model.h"
#include "realconfig.h"
#include "sections/noticecfg.h"
#include "sections/tracecfg.h"
#include "service/svcifaces.h"
#include "testing/temp_root.h"

namespace {

using namespace console;
using platform::ComPtr;
namespace fs = std::filesystem;

// State shared by the fixture and the objects the fake service hands out. Those objects are
// created without any link to the fixture, so they find their orders and leave their counts here.
// SetUp resets the values, since statics outlive a test.
struct Service {
    // Atomic because a commit may run on a sheet's thread while the test thread reads the count.
    static inline std::atomic<int> logReloads{0};
    static inline std::atomic<HRESULT> logReloadAnswer{S_OK};
    // The section whose commit the manager in front of the real one refuses (none:
    // IID_NULL), and how.
    static inline IID refusedSection{};
    static inline HRESULT refusal = E_ACCESSDENIED;
    // Borrowed from the fixture's m_cfgMgr, which holds the reference; GatedCfgMgr forwards to it.
    static inline ICfgMgr* realCfgMgr = nullptr;
};

class TestLogFacade : public platform::ComObject<TestLogFacade, ILogFacade> {
public:
    HRESULT ReloadSettings() override {
        // The request is counted before it is answered, so a reload that fails counts as well.
        ++Service::logReloads;
        return Service::logReloadAnswer;
    }
};

// The real manager, with the commit of one chosen section refused: the one way to make
// a commit stop half way on purpose.
class GatedCfgMgr : public platform::ComObject<GatedCfgMgr, ICfgMgr> {
public:
    HRESULT RequestObject(BSTR ns, REFIID iid, BOOL forWrite, IUnknown** section,
                          FILETIME* time) override {
        return Service::realCfgMgr->RequestObject(ns, iid, forWrite, section, time);
    }
    HRESULT FillObject(BSTR ns, REFIID iid, BOOL forWrite, IUnknown* section) override {
        return Service::realCfgMgr->FillObject(ns, iid, forWrite, section);
    }
    HRESULT CommitObject(BSTR ns, IUnknown* section, FILETIME* time) override {
        // The section itself says which one it is: its subset id is compared with the refused one.
        // A refused commit never reaches the real manager, so nothing of that section is stored.
        ComPtr<ICfgSubset> subset;
        GUID id{};
        if (SUCCEEDED(section->QueryInterface(IID_ICfgSubset, subset.put_void())))
            subset->GetSubsetId(&id);
        if (std::memcmp(&id, &Service::refusedSection, sizeof id) == 0) return Service::refusal;
        return Service::realCfgMgr->CommitObject(ns, section, time);
    }
    HRESULT CopyObject(REFIID iid, BSTR to, BSTR from) override {
        return Service::realCfgMgr->CopyObject(iid, to, from);
    }
    HRESULT RegNotification(BSTR, REFIID, IUnknown*, DWORD*) override { return E_NOTIMPL; }
    HRESULT UnregNotification(DWORD) override { return E_NOTIMPL; }
};

// What the test's service hands out: the real manager behind the gate, a log facade
// that counts.
HRESULT GatedConfig(IUnknown** out) {
    // CreateObject hands over one reference, which passes to the caller through out, so there is
    // no AddRef here. A new gate for each call does no harm, as the gate's settings live in
    // Service.
    GatedCfgMgr* cfg = nullptr;
    HRESULT hr = GatedCfgMgr::CreateObject(&cfg);
    if (FAILED(hr)) return hr;
    *out = static_cast<ICfgMgr*>(cfg);
    return S_OK;
}
HRESULT CountingLogFacade(IUnknown** out) {
    // Each call makes a new facade with one reference for the caller; the count goes on across
    // them because it is kept in Service.
    TestLogFacade* facade = nullptr;
    HRESULT hr = TestLogFacade::CreateObject(&facade);
    if (FAILED(hr)) return hr;
    *out = static_cast<ILogFacade*>(facade);
    return S_OK;
}

// A page without a window: what it was asked, in order, into a shared log.
class RecordingPage : public CPageSink {
public:
    // The log is borrowed and may be shared by several pages, which makes the order of calls
    // between pages visible. It must outlive them.
    RecordingPage(std::vector<std::string>* log, std::string name) : m_log(log), m_name(name) {}
    BOOL Apply() override {
        // Logged before onApply runs, so the call is on record even when onApply leaves with an
        // exception.
        m_log->push_back("apply " + m_name);
        if (onApply) onApply();
        return applyAnswer;
    }
    BOOL Validate() override {
        m_log->push_back("validate " + m_name);
        return validAnswer;
    }
    HWND GetPageWindow() override { return nullptr; }
    // Stands for the page's own work: a test edits sections here as a page's Apply would. Empty
    // means nothing to do.
    std::function<void()> onApply;
    BOOL applyAnswer = TRUE;
    BOOL validAnswer = TRUE;

private:
    std::vector<std::string>* m_log;
    std::string m_name;
};

// Message boxes over the test are answered with OK, their texts recorded.
struct AnswerBoxes : consoletest::AnswerBoxes {
    AnswerBoxes() : consoletest::AnswerBoxes(IDOK) {}
};

// A session here reaches the real manager through the connection, the fake watchdog and the gate,
// while StoredLogFiles asks the real manager directly and so shows what was truly stored. Success
// is announced through m_notify to a window of the test thread, so a test must call Pump before it
// looks at m_notifications.
class Session : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        platform::ui::RegisterUiClasses();
        // The statics may still hold what the previous test set, such as a refused section or a
        // failing reload.
        Service::logReloads = 0;
        Service::logReloadAnswer = S_OK;
        Service::refusedSection = IID{};
        Service::refusal = E_ACCESSDENIED;
        m_configuration.Open({"Config", "TraceCfg", "NoticeCfg", "OutsideSections"});
        // A fatal failure inside Open does not end SetUp by itself; without this check the lines
        // below would use a manager that was not opened.
        if (HasFatalFailure()) return;
        m_confPath = m_configuration.path;
        m_cfgMgr = m_configuration.manager;
        Service::realCfgMgr = m_cfgMgr.get();

        // Set before the connection is made, so that it meets the gate and the counting facade
        // from the start.
        consoletest::FakeService::config = &GatedConfig;
        consoletest::FakeService::logFacade = &CountingLogFacade;
        platform::ClassFactory<consoletest::FakeWatchdog>* factory = nullptr;
        ASSERT_EQ(platform::ClassFactory<consoletest::FakeWatchdog>::CreateObject(&factory), S_OK);
        ASSERT_EQ(CoRegisterClassObject(CLSID_Watchdog, static_cast<IClassFactory*>(factory),
                                        CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &m_cookie),
                  S_OK);
        // The class registration holds its own reference; the one from CreateObject is no longer
        // needed.
        factory->Release();
        m_connection.SetServerName(nullptr);
        bool retry = false;
        ASSERT_EQ(m_connection.Connect(&retry), S_OK);

        // The console's user-interface thread, as far as the property-change
        // notification needs one: a window of this thread.
        m_ui =
            CreateWindowExW(0, u"Static", u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(m_ui, nullptr);
        // The fixture is passed as the context that OnNotify gets back, so the handle must be
        // freed before the fixture goes.
        m_notify = platform::ui::MakeNotifyHandle(&Session::OnNotify, this, m_ui, TRUE);
    }
    void TearDown() override {
        // Notifications still in the queue are delivered first, while the handle, the window and
        // the fixture they refer to exist. The checks further down cover a SetUp that stopped half
        // way, when the handle, window or cookie is still zero.
        Pump();
        m_connection.Disconnect();
        if (m_notify) MMCFreeNotifyHandle(m_notify);
        if (m_ui) DestroyWindow(m_ui);
        if (m_cookie) CoRevokeClassObject(m_cookie);
        m_cfgMgr.reset();
        m_configuration.Close();
        Service::realCfgMgr = nullptr;
        consoletest::FakeService::config = nullptr;
        consoletest::FakeService::logFacade = nullptr;
        m_cfgMgr.reset();
        CoUninitialize();
    }
    static void OnNotify(void* context, LPARAM param, BOOL scope) {
        // Called while Pump dispatches on the test thread, so a plain int is enough for the count.
        auto* self = static_cast<Session*>(context);
        ++self->m_notifications;
        DeliverPropertyChange(param, nullptr, scope);
    }
    // Runs what was posted to this thread.
    static void Pump() {
        MSG msg;
        // Ends after three quiet rounds. A message sets idle back to 0 and the loop raises it to
        // 1, so after the last message two more empty rounds follow. The 1 ms sleeps give other
        // threads time to post.
        for (int idle = 0; idle < 3; ++idle) {
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                idle = 0;
                DispatchMessageW(&msg);
            }
            Sleep(1);
        }
    }
    // The file's whole text, so that comparing two readings reveals any change in it.
    std::string File() const { return platform::testing::ReadFile(m_confPath); }
    CMutualPointHolder NewSession() {
        return CMutualPointHolder::Attach(new CTVGPSMutualPoint(m_notify, &m_connection));
    }
    // What "local" holds now, read through the manager as a component would.
    std::pair<INT, INT> StoredLogFiles(const char16_t* space = u"local") {
        // Goes to the real manager, past the session and the gate, and asks for read access only.
        // The pair is the file count and the life span; it stays {0, 0} when the section does not
        // offer ITraceCfg.
        platform::Bstr ns(space);
        ComPtr<IUnknown> section;
        EXPECT_EQ(m_cfgMgr->RequestObject(ns.get(), IID_ITraceCfg, FALSE, section.put(), nullptr),
                  S_OK);
        ComPtr<ITraceCfg> trace;
        EXPECT_EQ(section.As(&trace), S_OK);
        INT count = 0, life = 0;
        if (trace) trace->getLogFileSettings(&count, &life);
        return {count, life};
    }

    consoletest::RealConfiguration m_configuration;
    std::string m_confPath;
    ComPtr<ICfgMgr> m_cfgMgr;
    DWORD m_cookie = 0;
    CServerConnection m_connection;
    HWND m_ui = nullptr;
    LONG_PTR m_notify = 0;
    int m_notifications = 0;
};

TEST_F(Session, PagesShareASectionAndOneOkStoresReloadsAndNotifiesOnce) {
    const std::pair<INT, INT> before = StoredLogFiles();
    const std::string original = File();
    std::vector<std::string> log;
    // The page called never is not registered, so a log without its name shows that the pass keeps
    // to registered pages.
    RecordingPage first(&log, "1"), second(&log, "2"), third(&log, "3"), never(&log, "never");
    CMutualPointHolder session = NewSession();
    session->RegisterPage(&first);
    session->RegisterPage(&second);
    session->RegisterPage(&first);  // a page registers once
    session->RegisterPage(&third);

    ComPtr<ITraceCfg> a = session->GetSectionAs<ITraceCfg>(IID_ITraceCfg);
    ComPtr<ITraceCfg> b = session->GetSectionAs<ITraceCfg>(IID_ITraceCfg);
    // COM identity is compared through IUnknown: two interface pointers to one object may differ,
    // but its IUnknown pointer is the same every time.
    ComPtr<IUnknown> ua, ub;
    a->QueryInterface(IID_IUnknown, ua.put_void());
    b->QueryInterface(IID_IUnknown, ub.put_void());
    EXPECT_EQ(ua.get(), ub.get()) << "every page edits one copy";
    // The second page writes through a and the third reads through b, so the third sees the change
    // only if both are the same copy.
    second.onApply = [&] { EXPECT_EQ(a->setLogFileSettings(before.first + 3, 777), S_OK); };
    third.onApply = [&] {
        INT count = 0, life = 0;
        b->getLogFileSettings(&count, &life);
        EXPECT_EQ(count, before.first + 3) << "the second page's change, before OK";
        // Nothing reaches the server before the commit.
        EXPECT_EQ(StoredLogFiles(), before);
        EXPECT_EQ(Service::logReloads, 0);
    };
    // A restore-defaults read comes from "local.defaults" and is never kept or stored.
    const std::pair<INT, INT> defaultValues = StoredLogFiles(u"local.defaults");
    ComPtr<ITraceCfg> defaults = session->GetDefaultSectionAs<ITraceCfg>(IID_ITraceCfg);
    ASSERT_TRUE(defaults);
    // Still 1: the copy behind a and b counts, the defaults just read do not.
    EXPECT_EQ(session->CachedSectionCount(), 1u);

    session->SetApplyPending();
    session->SetModifiedFlag(TRUE);
    // The sheet sends PSN_APPLY to every page made: the first runs the pass, the
    // others answer at once.
    EXPECT_TRUE(session->ApplyPages(&second, true));
    EXPECT_TRUE(session->ApplyPages(&first, true));
    EXPECT_TRUE(session->ApplyPages(&third, true));
    // The second page made the first call, yet the order is that of registration. Each page is
    // validated and applied before the next is validated, so the pass does not begin with a round
    // of validation alone. The calls for first and third added nothing.
    EXPECT_EQ(log, (std::vector<std::string>{"validate 1", "apply 1", "validate 2", "apply 2",
                                             "validate 3", "apply 3"}));
    EXPECT_EQ(StoredLogFiles(), std::make_pair(before.first + 3, INT(777)));
    EXPECT_EQ(StoredLogFiles(u"local.defaults"), defaultValues);
    EXPECT_EQ(Service::logReloads, 1);
    EXPECT_FALSE(session->IsModified());
    EXPECT_EQ(session->CachedSectionCount(), 0u) << "a committed sheet starts over";
    ASSERT_TRUE(session->LastCommit().complete);
    ASSERT_EQ(session->LastCommit().sections.size(), 1u);
    EXPECT_TRUE(session->LastCommit().sections[0].stored);
    EXPECT_TRUE(session->LastCommit().sections[0].reloaded);
    // The notification is posted to this thread and is counted only once the messages have run.
    Pump();
    EXPECT_EQ(m_notifications, 1);

    // The next change runs a full pass again, which reads the section anew.
    log.clear();
    // The copy behind a belongs to the finished pass, so the section is asked for again; 777 shows
    // that it was read from what the first pass stored.
    second.onApply = [&] {
        auto again = session->GetSectionAs<ITraceCfg>(IID_ITraceCfg);
        INT count = 0, life = 0;
        again->getLogFileSettings(&count, &life);
        EXPECT_EQ(life, 777);
    };
    third.onApply = nullptr;
    // The finished pass left no page waiting. Without this call ApplyPages would answer at once,
    // as it did for first and third above.
    session->SetApplyPending();
    EXPECT_TRUE(session->ApplyPages(&first, true));
    // Six entries: a validate and an apply for each of the three pages.
    EXPECT_EQ(log.size(), 6u);
    EXPECT_EQ(Service::logReloads, 1) << "nothing new was stored: no reload request";
    Pump();
    // The second pass stored nothing new, yet it is announced like the first: the notification
    // follows the pass, the reload follows a stored change.
    EXPECT_EQ(m_notifications, 2);
}

TEST_F(Session, AnApplyWithNoSectionOpenStoresNothingButStillNotifies) {
    const std::string original = File();
    std::vector<std::string> log;
    RecordingPage page(&log, "1");
    CMutualPointHolder session = NewSession();
    session->RegisterPage(&page);
    // A newly registered page counts as waiting, so the pass runs without SetApplyPending.
    EXPECT_TRUE(session->ApplyPages(&page, true));
    EXPECT_EQ(File(), original);
    EXPECT_EQ(Service::logReloads, 0);
    Pump();
    EXPECT_EQ(m_notifications, 1);
}

TEST_F(Session, ARefusingPageStopsThePassAndNothingIsStored) {
    const std::string original = File();
    for (bool refuseInValidate : {true, false}) {
        SCOPED_TRACE(refuseInValidate ? "Validate refuses" : "Apply refuses");
        // The first round ends with a successful pass and one reload, which must not count in the
        // second.
        Service::logReloads = 0;
        std::vector<std::string> log;
        RecordingPage first(&log, "1"), second(&log, "2"), third(&log, "3");
        CMutualPointHolder session = NewSession();
        for (RecordingPage* p : {&first, &second, &third}) session->RegisterPage(p);
        // The first page leaves a change in the session's copy before the second refuses, so there
        // is something that could wrongly be stored. The rounds use different counts, 9 and 8: the
        // first round ends with 9 stored, which would hide a mistake in the second if both wrote
        // 9.
        first.onApply = [&] {
            session->GetSectionAs<ITraceCfg>(IID_ITraceCfg)
                ->setLogFileSettings(refuseInValidate ? 9 : 8, 99);
        };
        (refuseInValidate ? second.validAnswer : second.applyAnswer) = FALSE;
        session->SetModifiedFlag(TRUE);
        EXPECT_FALSE(session->ApplyPages(&first, true));
        // The log ends at the refusing call. In the first round it reads validate 1, apply 1,
        // validate 2; in the second, apply 2 follows.
        EXPECT_EQ(log.back(), refuseInValidate ? "validate 2" : "apply 2");
        EXPECT_EQ(std::count(log.begin(), log.end(), "validate 3"), 0);
        EXPECT_EQ(File(), original);
        EXPECT_NE(StoredLogFiles().first, refuseInValidate ? 9 : 8);
        EXPECT_EQ(Service::logReloads, 0);
        EXPECT_TRUE(session->IsModified());
        // The refusal comes before the commit begins, so no attempt is recorded at all.
        EXPECT_FALSE(session->LastCommit().attempted);
        // The calling page kept its mark: the next OK runs the whole pass again.
        (refuseInValidate ? second.validAnswer : second.applyAnswer) = TRUE;
        log.clear();
        // The first page is asked again although its Apply had succeeded, which gives six entries
        // and not three. This time the change is stored.
        EXPECT_TRUE(session->ApplyPages(&first, true));
        EXPECT_EQ(log.size(), 6u);
        EXPECT_EQ(StoredLogFiles(), std::make_pair(INT(refuseInValidate ? 9 : 8), INT(99)));
        Pump();
    }
    // One for the successful pass of each round; the refused passes announced nothing.
    EXPECT_EQ(m_notifications, 2);
}

TEST_F(Session, APageWhoseApplyFailsStopsThePassWithTheErrorShown) {
    // Installed before the pass, because the error box is modal and would otherwise wait for an
    // answer.
    AnswerBoxes boxes;
    const std::pair<INT, INT> before = StoredLogFiles();
    std::vector<std::string> log;
    RecordingPage first(&log, "1"), second(&log, "2");
    CMutualPointHolder session = NewSession();
    session->RegisterPage(&first);
    session->RegisterPage(&second);
    first.onApply = [&] {
        session->GetSectionAs<ITraceCfg>(IID_ITraceCfg)->setLogFileSettings(4, 44);
    };
    // The second page asks for a section the configuration does not define.
    second.onApply = [&] { session->GetSection(IID_IPropertyChange); };
    EXPECT_FALSE(session->ApplyPages(&first, true));
    ASSERT_EQ(boxes.texts.size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // text begins with the general failure message.
    EXPECT_EQ(boxes.texts[0].rfind(LoadConsoleString(IDS_OPERATION_FAILED), 0), 0u);
    // The first page's change to 4 and 44 stayed in the session's copy.
    EXPECT_EQ(StoredLogFiles(), before);
    EXPECT_FALSE(session->LastCommit().attempted);
    Pump();
    EXPECT_EQ(m_notifications, 0);
}

TEST_F(Session, SectionsAreNamedAsTheConfigurationNamesThem) {
    ComPtr<ICfgSubsetDefs> defs;
    // The manager also lists the sections it knows, and that list is the measure for the console's
    // own names.
    ASSERT_EQ(m_cfgMgr.As(&defs), S_OK);
    SubsetDefT* list = nullptr;
    DWORD count = 0;
    ASSERT_EQ(defs->GetSubsetDefs(&list, &count), S_OK);
    EXPECT_GE(count, 20u);
    for (DWORD i = 0; i < count; ++i) {
        EXPECT_EQ(SectionDisplayName(list[i].id), std::u16string(list[i].bsName));
        // The names are strings of the caller's, freed one by one; the array that held them is
        // freed after the loop.
        SysFreeString(list[i].bsName);
    }
    CoTaskMemFree(list);
    // An id that is no section has no name and is shown as the id itself, in braces.
    EXPECT_EQ(SectionDisplayName(IID_IPropertyChange), u"{3193D412-E5B3-4471-9B94-9975D15ED7B7}");
}

TEST_F(Session, ACommitThatStopsHalfWayNamesWhatWasStored) {
    AnswerBoxes boxes;
    const std::pair<INT, INT> before = StoredLogFiles();
    std::vector<std::string> log;
    RecordingPage page(&log, "1");
    CMutualPointHolder session = NewSession();
    session->RegisterPage(&page);
    // Sections are committed in the order in which they were opened: the logger first, the
    // notifier second. That is why refusing the notifier leaves exactly one section stored.
    page.onApply = [&] {
        session->GetSectionAs<ITraceCfg>(IID_ITraceCfg)->setLogFileSettings(7, 70);
        platform::Bstr addr(u"postmaster@example.org");
        session->GetSectionAs<INoticeCfg>(IID_INoticeCfg)->setNotificationAddr(addr.get());
    };
    Service::refusedSection = IID_INoticeCfg;
    EXPECT_FALSE(session->ApplyPages(&page, true));
    // The first section is stored and its component was told; the second is not.
    EXPECT_EQ(StoredLogFiles(), std::make_pair(INT(7), INT(70)));
    // The reload request follows the section's own commit and does not wait for the others, so it
    // was made although the pass failed later.
    EXPECT_EQ(Service::logReloads, 1);
    const CommitOutcome& outcome = session->LastCommit();
    ASSERT_EQ(outcome.sections.size(), 2u);
    EXPECT_FALSE(outcome.complete);
    EXPECT_TRUE(outcome.sections[0].stored);
    EXPECT_EQ(outcome.sections[0].name, u"Logger");
    EXPECT_FALSE(outcome.sections[1].stored);
    EXPECT_EQ(outcome.sections[1].name, u"Notifier");
    ASSERT_EQ(boxes.texts.size(), 1u);
    const std::u16string& text = boxes.texts[0];
    EXPECT_EQ(text.rfind(LoadConsoleString(IDS_OPERATION_FAILED), 0), 0u);
    EXPECT_NE(text.find(u"Сохранены разделы: Logger"), std::u16string::npos);
    EXPECT_NE(text.find(u"Не сохранены разделы: Notifier"), std::u16string::npos);
    Pump();
    EXPECT_EQ(m_notifications, 0) << "no success is announced";
    EXPECT_EQ(session->CachedSectionCount(), 1u) << "what was not stored is kept";

    // The next OK stores the rest with the pages' values.
    Service::refusedSection = IID{};
    // The page edits nothing this time, so the address can come only from the copy the session
    // kept.
    page.onApply = nullptr;
    EXPECT_TRUE(session->ApplyPages(&page, true));
    platform::Bstr ns(u"local");
    ComPtr<IUnknown> section;
    // Read from the manager itself, to see the stored address and not the session's copy.
    ASSERT_EQ(m_cfgMgr->RequestObject(ns.get(), IID_INoticeCfg, FALSE, section.put(), nullptr),
              S_OK);
    ComPtr<INoticeCfg> notice;
    ASSERT_EQ(section.As(&notice), S_OK);
    BSTR addr = nullptr;
    ASSERT_EQ(notice->getNotificationAddr(&addr), S_OK);
    EXPECT_EQ(std::u16string(addr), u"postmaster@example.org");
    SysFreeString(addr);
    EXPECT_EQ(Service::logReloads, 1) << "the stored section was not stored twice";
    (void)before;
}

TEST_F(Session, AStoredSectionWhoseComponentFailsToReloadIsReportedAndKept) {
    AnswerBoxes boxes;
    std::vector<std::string> log;
    RecordingPage page(&log, "1");
    CMutualPointHolder session = NewSession();
    session->RegisterPage(&page);
    page.onApply = [&] {
        session->GetSectionAs<ITraceCfg>(IID_ITraceCfg)->setLogFileSettings(5, 50);
    };
    // The commit succeeds and only the component's answer to the reload request fails, which is
    // still enough for ApplyPages to return FALSE and keep the sheet open.
    Service::logReloadAnswer = E_UNEXPECTED;
    EXPECT_FALSE(session->ApplyPages(&page, true));
    EXPECT_EQ(StoredLogFiles(), std::make_pair(INT(5), INT(50)));
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_NE(boxes.texts[0].find(u"Раздел Logger сохранен, но служба не применила его"),
              std::u16string::npos);
    EXPECT_EQ(session->CachedSectionCount(), 1u) << "kept, so the next OK asks again";
    Service::logReloadAnswer = S_OK;
    page.onApply = nullptr;
    // The page changes nothing here; the pass succeeds because the kept section is offered to its
    // component once more.
    EXPECT_TRUE(session->ApplyPages(&page, true));
    // One request that failed and one that succeeded, as the facade counts both.
    EXPECT_EQ(Service::logReloads, 2);
}

TEST_F(Session, AGoneConnectionRefusesEveryOperation) {
    AnswerBoxes boxes;
    std::vector<std::string> log;
    RecordingPage page(&log, "1");
    CMutualPointHolder session = NewSession();
    session->RegisterPage(&page);
    // A new session enters itself in the connection's registry; Disconnect empties it, and from
    // then on the session has no server to work with.
    EXPECT_EQ(m_connection.Registry().Count(), 1u);
    m_connection.Disconnect();
    EXPECT_EQ(m_connection.Registry().Count(), 0u);
    EXPECT_FALSE(session->ApplyPages(&page, true));
    EXPECT_TRUE(log.empty()) << "nothing validated or applied";
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(boxes.texts[0],
              LoadConsoleString(IDS_OPERATION_FAILED) + LoadConsoleString(IDS_NO_CONNECTION));
    // Unlike ApplyPages, which shows a box and returns FALSE, these calls report the lost
    // connection by throwing. A call that returns normally is a failure of the test.
    for (auto call : {std::function<void()>([&] { session->GetSection(IID_ITraceCfg); }),
                      std::function<void()>([&] { session->GetDefaultSection(IID_ITraceCfg); }),
                      std::function<void()>([&] { session->GetConnection(); })}) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const ComError& e) {
            EXPECT_EQ(e.Error(), kNoConnection);
        }
    }
}

TEST_F(Session, ASessionOutlivingItsConnectionUnregistersOnlyOnce) {
    {
        // The connection is still up when the holder goes out of scope. The session ends with its
        // last holder and takes itself off the registry, so the Disconnect in TearDown finds none
        // to deal with.
        CMutualPointHolder session = NewSession();
        EXPECT_EQ(m_connection.Registry().Count(), 1u);
    }
    EXPECT_EQ(m_connection.Registry().Count(), 0u);
}

// ---- The page base on a real sheet ----------------------------------------------------

constexpr UINT kTestPage = 901;
// These must match the control ids of test dialog 901; GetDlgItem finds nothing under a wrong one.
constexpr int kNumber = 1001, kUpDown = 1002, kSecondNumber = 1003, kBox = 1010, kButton = 1011,
              kText = 1012;

// A page of the test dialog: 1001 must hold 1..10, 1003 5..600; its Apply writes the
// first number as the log file count.
class NumberPage : public CSettingsPage {
public:
    NumberPage(CMutualPointHolder session, std::atomic<int>* destroyed)
        : CSettingsPage(std::move(session), kTestPage), m_destroyed(destroyed) {
        // Lower bound, upper bound and text limit: two characters are enough for 10, three for
        // 600. The ranges are entered before the page's window exists, so they are ready when the
        // base sets up the controls.
        m_ranges[kNumber] = UpDownRange{1, 10, 2};
        m_ranges[kSecondNumber] = UpDownRange{5, 600, 3};
    }
    // The page is deleted on the sheet's thread, so the count lives in the test and is atomic. It
    // lets a test check that the page was deleted exactly once.
    ~NumberPage() override { ++*m_destroyed; }
    BOOL Apply() override {
        BOOL ok = FALSE;
        // The pass validates a page right before applying it, so the field is known to hold 1 to
        // 10 and ok is not looked at.
        const UINT n = GetDlgItemInt(m_hWnd, kNumber, &ok, TRUE);
        auto trace = MutualPoint()->GetSectionAs<ITraceCfg>(IID_ITraceCfg);
        INT count = 0, life = 0;
        // Read first, because the setter takes both values and the life span must go back
        // unchanged.
        trace->getLogFileSettings(&count, &life);
        return SUCCEEDED(trace->setLogFileSettings(INT(n), life));
    }
    std::u16string GetHelpTopic() override { return topic; }
    std::u16string topic = u"GuideZtr.chm::guide1.html";
    // Opens the base's loading flag to the tests, which set it on the sheet's thread.
    void SetLoading(bool on) { m_bLoading = on; }

protected:
    bool ProcessWindowMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                              LRESULT& result) override {
        // The base goes first and this class handles what it leaves over, WM_INITDIALOG among it.
        if (CSettingsPage::ProcessWindowMessage(hwnd, msg, wParam, lParam, result)) return true;
        if (msg == WM_INITDIALOG) {
            // From here on the page takes part in the session's passes. A page whose dialog was
            // never created does not register and is not asked.
            RegisterWithSession();
            // Filling an edit sends the same change notification as typing does. The flag keeps
            // the sheet from being marked changed before the user has touched it.
            m_bLoading = true;
            SetDlgItemInt(hwnd, kNumber, 3, TRUE);
            SetDlgItemInt(hwnd, kSecondNumber, 50, TRUE);
            m_bLoading = false;
            result = TRUE;
            return true;
        }
        return false;
    }

private:
    std::atomic<int>* m_destroyed;
};

template <class F>
bool WaitFor(F condition) {
    for (int i = 0; i < 2000; ++i) {  // 10 s at most
        if (condition()) return true;
        Sleep(5);
    }
    // One last look, for a condition that came true during the final sleep.
    return condition();
}

// One page's modal sheet on a thread of its own, as the console runs its sheets; the
// test drives it as a person would. Message boxes over it are answered with OK.
class SheetRun {
public:
    explicit SheetRun(CSettingsPage* page) : m_page(page) {
        HPROPSHEETPAGE handle = page->Create();
        // Set before the thread starts, so the sheet's own appearance is not missed. The hook also
        // gets the sheet itself, which is told from a message box by its Apply button and must
        // stay open.
        platform::ui::SetModalHook([this](HWND shown) {
            if (GetDlgItem(shown, IDC_PS_APPLY)) {
                sheet = shown;
                return;
            }
            const std::u16string all = consoletest::BoxText(shown);
            {
                // The hook and Texts run on different threads. The text is recorded before the
                // click, so it is already there when the box closes.
                std::lock_guard<std::mutex> lock(m_mu);
                m_texts.push_back(all);
            }
            platform::ui::Click(GetDlgItem(shown, IDOK));
        });
        m_thread = std::jthread([this, handle] {
            CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
            HPROPSHEETPAGE pages[] = {handle};
            PROPSHEETHEADERW header{};
            header.dwSize = sizeof header;
            header.pszCaption = u"Свойства";
            header.nPages = 1;
            header.phpage = pages;
            // With dwFlags at 0 the sheet is modal, and this returns when it closes. The result is
            // written before done is set, so a thread that has seen done can read it.
            result = PropertySheetW(&header);
            CoUninitialize();
            done = true;
        });
        // Without this wait a test could ask for controls of a page that has no window yet.
        EXPECT_TRUE(WaitFor([this] { return sheet.load() && Page(); }));
    }
    ~SheetRun() {
        // A test that left early through an ASSERT still has its sheet open, and the join would
        // wait for it without end. The hook is removed after the join, because it uses this
        // object.
        if (!done && sheet.load()) platform::ui::Click(GetDlgItem(sheet, IDCANCEL));
        if (m_thread.joinable()) m_thread.join();
        platform::ui::SetModalHook(nullptr);
    }
    // Asks the page object itself, which is deleted when the sheet closes; not to be called after
    // Finish.
    HWND Page() const { return m_page->GetPageWindow(); }
    HWND Item(int id) const { return GetDlgItem(Page(), id); }
    // Waits until what was given to the sheet's thread so far was carried out.
    void Settle() {
        // The first job runs behind the messages already waiting; handling those may post more,
        // such as the one that enables Apply, and the second round waits for them. The flag is
        // shared with the job, which may run after this function has given up. A sheet that closes
        // meanwhile ends the wait.
        for (int round = 0; round < 2 && !done; ++round) {
            auto ran = std::make_shared<std::atomic<bool>>(false);
            if (!platform::ui::RunOnWindowThread(sheet, [ran] { *ran = true; })) return;
            EXPECT_TRUE(WaitFor([&] { return ran->load() || done.load(); }));
        }
    }
    // Looks the sheet up among the open windows; a sheet that has closed is not found and counts
    // as not enabled.
    bool ApplyEnabled() const {
        for (const auto& w : platform::ui::Snapshot())
            if (w.hwnd == sheet.load()) return w.applyEnabled;
        return false;
    }
    std::vector<std::u16string> Texts() {
        // Returns a copy made under the lock, so the caller can go through it while new boxes are
        // recorded.
        std::lock_guard<std::mutex> lock(m_mu);
        return m_texts;
    }
    void Finish() {
        EXPECT_TRUE(WaitFor([this] { return done.load(); }));
        // After the join the sheet's thread has ended, and result can be read freely.
        if (m_thread.joinable()) m_thread.join();
    }

    std::atomic<HWND> sheet{nullptr};
    std::atomic<bool> done{false};
    // Stays -1 until the sheet has closed; after that it is 1 for OK and 0 for Cancel in these
    // tests.
    INT_PTR result = -1;

private:
    CSettingsPage* m_page;
    std::jthread m_thread;
    std::mutex m_mu;
    std::vector<std::u16string> m_texts;
};

TEST_F(Session, TheSheetStaysOpenOnAnInvalidFieldAndStoresOnlyOnOk) {
    const std::pair<INT, INT> before = StoredLogFiles();
    std::atomic<int> destroyed{0};
    CMutualPointHolder session = NewSession();
    auto* page = new NumberPage(session, &destroyed);
    SheetRun run(page);
    ASSERT_TRUE(run.Page());
    run.Settle();
    // The page registered itself when its dialog was created; the test did not do it.
    EXPECT_EQ(session->Pages().size(), 1u);
    EXPECT_FALSE(run.ApplyEnabled()) << "filling the controls changed nothing";
    // The ranges took hold: the up-down's range and the edit's text limit.
    LONG low = 0, high = 0;
    SendMessageW(run.Item(kUpDown), UDM_GETRANGE32, WPARAM(&low), LPARAM(&high));
    EXPECT_EQ(std::make_pair(low, high), std::make_pair(LONG(1), LONG(10)));

    // A push button changes nothing; a check box does.
    platform::ui::Click(run.Item(kButton));
    run.Settle();
    EXPECT_FALSE(run.ApplyEnabled());
    platform::ui::Click(run.Item(kBox));
    run.Settle();
    EXPECT_TRUE(run.ApplyEnabled());
    EXPECT_TRUE(session->IsModified());

    // Out of range or not a number: the range warning with the bounds, the user on
    // the field, the sheet open and nothing stored.
    std::size_t shown = 0;
    // One above the upper bound, one below the lower, and two texts that are no number.
    for (const char16_t* bad : {u"11", u"0", u"", u"-"}) {
        SCOPED_TRACE(platform::ToUtf8(bad));
        platform::ui::TypeText(run.Item(kNumber), bad);
        run.Settle();
        platform::ui::Click(GetDlgItem(run.sheet, IDOK));
        // Counts boxes instead of looking at the last text, because each round shows the same
        // warning. One more than before means that exactly this try was refused.
        ASSERT_TRUE(WaitFor([&] { return run.Texts().size() == shown + 1; }));
        run.Settle();
        ++shown;
        EXPECT_EQ(run.Texts().back(), u"Значение поля должно быть числом в интервале от 1 до 10");
        EXPECT_FALSE(run.done);
        EXPECT_TRUE(IsWindowVisible(run.sheet));
        EXPECT_EQ(GetFocus(), run.Item(kNumber));
        EXPECT_EQ(StoredLogFiles(), before);
        EXPECT_EQ(Service::logReloads, 0);
    }
    // A disabled numeric edit is never checked; Apply stores and keeps the sheet open.
    platform::ui::TypeText(run.Item(kNumber), u"4");
    // 1 lies outside 5 to 600 and would be refused if the field were still enabled at the time of
    // Apply.
    platform::ui::TypeText(run.Item(kSecondNumber), u"1");
    run.Settle();
    // Disabled on the thread that owns the window, before Apply is clicked.
    platform::ui::RunOnWindowThread(run.sheet,
                                    [&] { EnableWindow(run.Item(kSecondNumber), FALSE); });
    run.Settle();
    platform::ui::Click(GetDlgItem(run.sheet, IDC_PS_APPLY));
    run.Settle();
    EXPECT_EQ(run.Texts().size(), shown);
    EXPECT_EQ(StoredLogFiles().first, 4);
    EXPECT_EQ(Service::logReloads, 1);
    EXPECT_FALSE(run.ApplyEnabled());
    EXPECT_FALSE(session->IsModified());

    // F1 shows the page's own topic.
    page->topic = u"GuideZtr.chm::guide67.html";
    platform::ui::AskHelp(run.Item(kText));
    run.Settle();
    ASSERT_FALSE(platform::ui::HelpTopicsShown().empty());
    EXPECT_EQ(platform::ui::HelpTopicsShown().back(), u"GuideZtr.chm::guide67.html");

    // While the page is loading, typing marks nothing; OK with a good value stores
    // and closes the sheet, whose page callback deletes the page.
    platform::ui::RunOnWindowThread(run.sheet, [page] { page->SetLoading(true); });
    platform::ui::TypeText(run.Item(kText), u"x");
    run.Settle();
    EXPECT_FALSE(run.ApplyEnabled());
    platform::ui::RunOnWindowThread(run.sheet, [page] { page->SetLoading(false); });
    platform::ui::TypeText(run.Item(kNumber), u"6");
    run.Settle();
    EXPECT_TRUE(run.ApplyEnabled());
    platform::ui::Click(GetDlgItem(run.sheet, IDOK));
    run.Finish();
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(StoredLogFiles().first, 6);
    EXPECT_EQ(destroyed, 1);
    Pump();
    // One for Apply and one for OK; the four refused tries sent none.
    EXPECT_EQ(m_notifications, 2);
}

TEST_F(Session, CancelStoresNothing) {
    const std::string original = File();
    const std::pair<INT, INT> before = StoredLogFiles();
    std::atomic<int> destroyed{0};
    CMutualPointHolder session = NewSession();
    SheetRun run(new NumberPage(session, &destroyed));
    ASSERT_TRUE(run.Page());
    // 8 is within range and would have been stored on OK, so only Cancel keeps it out.
    platform::ui::TypeText(run.Item(kNumber), u"8");
    run.Settle();
    EXPECT_TRUE(run.ApplyEnabled());
    platform::ui::Click(GetDlgItem(run.sheet, IDCANCEL));
    run.Finish();
    EXPECT_EQ(run.result, 0);
    // Cancel deletes the page just as OK does.
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(StoredLogFiles(), before);
    EXPECT_EQ(File(), original);
    Pump();
    EXPECT_EQ(m_notifications, 0);
}

// ---- The page register -----------------------------------------------------------------

// The attachments page's and the connection page's numeric edits on one test dialog.
class RangesPage : public CSettingsPage {
public:
    explicit RangesPage(CMutualPointHolder session) : CSettingsPage(std::move(session), 902) {
        // Both calls add to one map keyed by control id, so the dialog is checked against the
        // ranges of two real pages at once.
        AddPageRanges(IDD_ATTACHMENTS_PAGE, m_ranges);
        AddPageRanges(IDD_UPDATE_CONNECTION_PAGE, m_ranges);
    }
    BOOL Apply() override { return TRUE; }
};

TEST_F(Session, RegisteredRangesBoundTheirEditsAndNameTheirBounds) {
    CMutualPointHolder session = NewSession();
    auto* page = new RangesPage(session);
    SheetRun run(page);
    ASSERT_TRUE(run.Page());
    run.Settle();
    for (const auto& w : platform::ui::Snapshot())
        for (const auto& c : w.controls)
            if (c.hwnd == run.Item(352)) {
                EXPECT_EQ(c.limit, 5u) << "at most 5 characters";
            }
    struct Case {
        int control;
        const char16_t* text;
        const char16_t* warning;  // null: accepted
    };
    // The cases keep bare pointers into these two strings, which therefore must outlive the loop.
    const std::u16string attachments = u"Значение поля должно быть числом в интервале от 1 до 1024";
    const std::u16string connection = u"Значение поля должно быть числом в интервале от 5 до 600";
    std::size_t shown = 0;
    for (const Case& c : {Case{228, u"0", attachments.c_str()},
                          Case{228, u"1025", attachments.c_str()}, Case{228, u"1024", nullptr},
                          Case{355, u"4", connection.c_str()}, Case{355, u"600", nullptr}}) {
        SCOPED_TRACE(platform::ToUtf8(c.text));
        // 5 is accepted by every one of these edits. Resetting them clears the bad value of the
        // case before, so a refusal can come only from the edit under test.
        for (int id : {228, 229, 352, 355}) platform::ui::TypeText(run.Item(id), u"5");
        platform::ui::TypeText(run.Item(c.control), c.text);
        run.Settle();
        // -1 means that Validate has not answered yet. For a refused value it returns only after
        // the hook has answered the warning box, and the test waits that long.
        std::atomic<int> valid{-1};
        platform::ui::RunOnWindowThread(run.sheet, [&] { valid = page->Validate(); });
        ASSERT_TRUE(WaitFor([&] { return valid.load() != -1; }));
        EXPECT_EQ(valid.load(), c.warning ? FALSE : TRUE);
        if (c.warning) {
            ASSERT_EQ(run.Texts().size(), ++shown);
            EXPECT_EQ(run.Texts().back(), c.warning);
        }
        // For an accepted value shown was not raised, so this also checks that no box appeared.
        EXPECT_EQ(run.Texts().size(), shown);
    }
    // The up-downs of listed edits got their ranges.
    LONG low = 0, high = 0;
    // Edit 355 has its up-down at 1355, and both must carry the same range, 5 to 600.
    SendMessageW(run.Item(1355), UDM_GETRANGE32, WPARAM(&low), LPARAM(&high));
    EXPECT_EQ(std::make_pair(low, high), std::make_pair(LONG(5), LONG(600)));
    platform::ui::Click(GetDlgItem(run.sheet, IDCANCEL));
    run.Finish();
}

TEST(PageCatalogue, TopicsSheetsAndOrder) {
    // The pages of one item's sheet share a topic; a dialog that is no page gets the
    // guide's first page.
    for (UINT id : {212u, 215u, 216u})
        EXPECT_EQ(PageHelpTopic(id), u"GuideZtr.chm::guide56.html") << id;
    for (UINT id : {225u, 226u, 227u})
        EXPECT_EQ(PageHelpTopic(id), u"GuideZtr.chm::guide63.html") << id;
    // 901 is the test dialog and not in the catalogue, so the guide's first page is the answer.
    EXPECT_EQ(PageHelpTopic(901), u"GuideZtr.chm::guide1.html");
    std::vector<std::string> general, updates;
    for (const PageCatalogueEntry* p : ServerSheetPages(kServerSheetGeneral))
        general.push_back(p->className);
    for (const PageCatalogueEntry* p : ServerSheetPages(kServerSheetUpdates))
        updates.push_back(p->className);
    // Compared as sequences, so a change in the order of the pages fails here just as a missing
    // page does.
    EXPECT_EQ(general, (std::vector<std::string>{"CServerGeneralPage", "CDiagnosticsPage",
                                                 "CNotifySenderPage"}));
    EXPECT_EQ(updates, (std::vector<std::string>{"CUpdateStatusPage", "CUpdateSourcePage",
                                                 "CUpdateSchedulePage", "CUpdateConnectionPage",
                                                 "CUpdateAccountPage"}));
    // Dialog ids name one page each.
    std::set<UINT> ids;
    // The insertion reports false for an id that is already in the set, which catches two pages
    // with one dialog.
    for (const PageCatalogueEntry& p : PageCatalogue()) EXPECT_TRUE(ids.insert(p.dialogId).second);
}

// ---- Macro lists and the macro menu --------------------------------------------------

std::vector<std::u16string> Names(const MacroList& rows) {
    std::vector<std::u16string> names;
    for (const MacroEntry* row : rows) names.emplace_back(row->name);
    return names;
}

TEST(MacroLists, CollectMacrosSplitsKnownAndUnknownTokens) {
    struct Case {
        const char16_t* text;
        std::vector<std::u16string> known;
        std::vector<std::u16string> unknown;
    };
    // A token runs from one percent sign to the next, and the search goes on behind it. So
    // "%FROM%%TO%" gives two macros and no "%%" between them, and in "50% of 20%" the two signs
    // enclose the unknown token "% of 20%". A sign without a partner gives nothing. Repeats are
    // kept, and names are matched with regard to case.
    const Case cases[] = {
        {u"Найден %VIRUS_NAME% в письме «%SUBJECT%», %VIRUS_NAME%",
         {u"%VIRUS_NAME%", u"%SUBJECT%", u"%VIRUS_NAME%"},
         {}},
        {u"%virus_name%", {}, {u"%virus_name%"}},
        {u"одинокий % знак", {}, {}},
        {u"%%", {u"%%"}, {}},
        {u"50% of 20%", {}, {u"% of 20%"}},
        {u"%FROM%%TO% и %НЕТ%", {u"%FROM%", u"%TO%"}, {u"%НЕТ%"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(platform::ToUtf8(c.text));
        MacroList known;
        std::vector<std::u16string> unknown;
        CollectMacros(c.text, known, unknown);
        EXPECT_EQ(Names(known), c.known);
        EXPECT_EQ(unknown, c.unknown);
    }
    MacroList known;
    std::vector<std::u16string> unknown;
    CollectMacros(u"%%", known, unknown);
    ASSERT_EQ(known.size(), 1u);
    // "%%" is a row of the macro table like the others, with id 0.
    EXPECT_EQ(known[0]->id, 0u);
}

TEST(MacroLists, EachEditorOffersItsKindSorted) {
    MacroList kind1, kind2, kind4;
    AddMacrosForKind1(kind1);
    AddMacrosForKind2(kind2);
    AddMacrosForKind4(kind4);
    EXPECT_EQ(kind1.size(), 24u);
    EXPECT_EQ(Names(kind1), Names(kind4));
    // The lists keep the order of the table, with "%%" at the end; sorting comes with
    // MacroMenuNames.
    EXPECT_EQ(Names(kind2), (std::vector<std::u16string>{
                                u"%SERVER_NAME%", u"%VIRUS_NAME%", u"%OCCURRENCE_NUMBER%",
                                u"%PERIOD_LENGTH%", u"%PERIOD_TYPE%", u"%PRODUCT_NAME%", u"%%"}));
    const auto replacement = MacroMenuNames(MacroEditor::ReplacementTemplate);
    ASSERT_EQ(replacement.size(), 24u);
    // The percent sign has a lower code than the capital letters, so "%%" comes before "%ACTION%".
    EXPECT_EQ(replacement.front(), u"%%");
    EXPECT_EQ(replacement[1], u"%ACTION%");
    EXPECT_EQ(replacement[2], u"%AVBASES_LAST_UPDATE%");
    EXPECT_EQ(replacement.back(), u"%VIRUS_NAME%");
    EXPECT_TRUE(std::is_sorted(replacement.begin(), replacement.end()));
    // The anti-spam events' notifications offer only the macros those events fill.
    const auto spam = MacroMenuNames(MacroEditor::NotificationText, 4);
    const auto virus = MacroMenuNames(MacroEditor::NotificationText, 1);
    EXPECT_EQ(virus, replacement);
    EXPECT_EQ(std::count(spam.begin(), spam.end(), u"%VIRUS_NAME%"), 0);
    EXPECT_EQ(std::count(spam.begin(), spam.end(), u"%SUBJECT%"), 1);
    // The second argument selects the list: 4 and 7 give these 15 names, 1 and 8 the full 24.
    EXPECT_EQ(spam.size(), 15u);
    EXPECT_EQ(MacroMenuNames(MacroEditor::NotificationText, 7), spam);
    EXPECT_EQ(MacroMenuNames(MacroEditor::NotificationText, 8), virus);
}

INT_PTR EditorProc(HWND, UINT msg, WPARAM, LPARAM) {
    // TRUE on WM_INITDIALOG leaves the first focus to the dialog manager; FALSE leaves any other
    // message to the default handling.
    return msg == WM_INITDIALOG ? TRUE : FALSE;
}

TEST(MacroMenu, TheChosenMacroReplacesTheSelectionAndDismissingChangesNothing) {
    HWND dialog =
        CreateDialogParamW(ResourceModule(), MAKEINTRESOURCEW(903), nullptr, &EditorProc, 0);
    ASSERT_NE(dialog, nullptr);
    std::vector<std::u16string> offered;
    std::u16string pick;
    // Set before a menu is opened, because ShowMacroMenu returns only after the menu has been
    // answered, and the hook is what answers it.
    platform::ui::SetModalHook([&](HWND menu) {
        // 0 chooses nothing and dismisses the menu. It stays 0 when pick matches no item, as with
        // the empty pick further down.
        UINT id = 0;
        for (const auto& w : platform::ui::Snapshot()) {
            if (w.hwnd != menu) continue;
            // Cleared so that offered holds the latest menu alone.
            offered.clear();
            for (const auto& item : w.menu) {
                offered.push_back(item.text);
                if (item.text == pick) id = item.id;
            }
        }
        platform::ui::ChooseMenuItem(menu, id);
    });
    auto text = [&](int id) {
        char16_t buffer[256] = {};
        GetDlgItemTextW(dialog, id, buffer, 256);
        return std::u16string(buffer);
    };
    SetDlgItemTextW(dialog, IDC_REPLACEMENT_TEXT, u"Удалено: XYZ.");
    // "Удалено: " takes positions 0 to 8, so 9 to 12 selects "XYZ" and leaves the full stop
    // outside. The macro must replace just these three characters.
    SendDlgItemMessageW(dialog, IDC_REPLACEMENT_TEXT, EM_SETSEL, 9, 12);
    pick = u"%OBJECT_NAME%";
    ShowMacroMenu(dialog, 296, MacroEditor::ReplacementTemplate);
    EXPECT_EQ(offered, MacroMenuNames(MacroEditor::ReplacementTemplate));
    EXPECT_EQ(text(IDC_REPLACEMENT_TEXT), u"Удалено: %OBJECT_NAME%.");
    // An empty pick matches no item, so the next menu is dismissed and the text must stay as it
    // is.
    pick.clear();
    ShowMacroMenu(dialog, 296, MacroEditor::ReplacementTemplate);
    EXPECT_EQ(text(IDC_REPLACEMENT_TEXT), u"Удалено: %OBJECT_NAME%.");
    // The outbreak editor writes into its own edit.
    pick = u"%OCCURRENCE_NUMBER%";
    ShowMacroMenu(dialog, 321, MacroEditor::OutbreakText);
    // The seven names of kind 2, not the 24 of the replacement template.
    EXPECT_EQ(offered.size(), 7u);
    EXPECT_EQ(text(IDC_MACRO_TEXT), u"%OCCURRENCE_NUMBER%");
    EXPECT_EQ(text(IDC_REPLACEMENT_TEXT), u"Удалено: %OBJECT_NAME%.");
    // The hook refers to local variables of this test, so it has to be removed before they go out
    // of scope.
    platform::ui::SetModalHook(nullptr);
    DestroyWindow(dialog);
}

}  // namespace

// The template views' test fixture: the real configuration manager with the
// "Notifier" and "Report" sections in the test's own root, handed out by a service
// object of the test's registered as this process's Watchdog class, whose report
// facade and statistics component record what they are asked; a scripted console; a
// server connection to the local server; and message boxes answered as told.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "../../tests/fakeconsole.h"
#include "console/componentdata.h"
#include "console/serverconn.h"
#include "outsidecfg/reportbuildercfg.h"
#include "outsidecfg/reportcfg.h"
#include "outsidecfg/statmgrcfg.h"
#include "platform/com.h"
#include "platform/ui/model.h"
#include "reports/reportmgr.h"
#include "section_fixture.h"
#include "sections/noticecfg.h"
#include "service/svcrpc.h"
#include "tvgstat/istatmgr.h"

namespace templatestest {

using platform::Bstr;
using platform::ComPtr;

// What the test's service answers and what it was asked.
struct Service {
    // Borrowed from the fixture's manager: SetUp sets it once the manager runs and TearDown clears
    // it before the manager stops, so GetConfig can't hand out a manager that is gone.
    static inline ICfgMgr* cfg = nullptr;
    // Decides only what StartReport returns; the call is recorded in `started` whatever the answer
    // is.
    static inline std::atomic<HRESULT> startAnswer{S_OK};
    static inline std::vector<GUID> started;
    // Read afresh at each EnumReports, so a test plays the progress of a run by assigning a new
    // list between two polls.
    static inline std::vector<ReportStatusEntry> statuses;
    static inline std::atomic<int> reloads{0};
    static inline std::atomic<int> statisticsDeleted{0};
    static inline std::atomic<int> statReloads{0};
    static inline std::mutex lock;  // the two lists below are filled on a sheet's thread
    static inline std::vector<std::u16string> testMails;
    static inline std::vector<std::u16string> testNetSends;
};

// Keeps no state of its own, because each GetReportFacade makes a new object; what must outlast
// one call lives in Service.
class TestReportFacade : public platform::ComObject<TestReportFacade, IReportFacade> {
public:
    HRESULT ReloadSettings() override {
        ++Service::reloads;
        return S_OK;
    }
    HRESULT StartReport(GUID id) override {
        Service::started.push_back(id);
        return Service::startAnswer;
    }
    // Returns a CoTaskMemAlloc block that the caller has to free. It has room for one entry more
    // than the list holds, so an empty list still yields a real allocation with a count of 0.
    HRESULT EnumReports(DWORD* count, ReportStatusEntry** reports) override {
        *count = DWORD(Service::statuses.size());
        *reports = static_cast<ReportStatusEntry*>(
            CoTaskMemAlloc(sizeof(ReportStatusEntry) * (Service::statuses.size() + 1)));
        for (std::size_t i = 0; i < Service::statuses.size(); ++i)
            (*reports)[i] = Service::statuses[i];
        return S_OK;
    }
};

// Only DeleteStatistics and ReloadSettings leave a trace, in two separate counters, so a test can
// tell a deletion from a mere reload.
class TestStatMgr : public platform::ComObject<TestStatMgr, IStatMgr> {
public:
    HRESULT Init(IUnknown*, IUnknown*) override { return S_OK; }
    HRESULT Term() override { return S_OK; }
    HRESULT CountRows(BSTR, DATE, DATE, DWORD*) override { return E_NOTIMPL; }
    HRESULT GetDatabasePath(BSTR*) override { return E_NOTIMPL; }
    HRESULT DeleteStatistics() override {
        ++Service::statisticsDeleted;
        return S_OK;
    }
    HRESULT PurgeExpired() override { return S_OK; }
    HRESULT ReloadSettings() override {
        ++Service::statReloads;
        return S_OK;
    }
};

class TestNotifierFacade : public platform::ComObject<TestNotifierFacade, INotifierFacade> {
public:
    HRESULT Init(IUnknown*) override { return S_OK; }
    HRESULT Term() override { return S_OK; }
    // Stores the address and the subject as one text joined by a bar, so mail to a@b with the
    // subject Hello is kept as a@b|Hello. The body is dropped, so a test can't check it here.
    HRESULT SendTestMail(BSTR to, BSTR subject, BSTR) override {
        std::lock_guard<std::mutex> guard(Service::lock);
        Service::testMails.push_back(std::u16string(platform::BstrView(to)) + u"|" +
                                     std::u16string(platform::BstrView(subject)));
        return S_OK;
    }
    HRESULT SendTestNetMessage(BSTR to, BSTR) override {
        std::lock_guard<std::mutex> guard(Service::lock);
        Service::testNetSends.emplace_back(platform::BstrView(to));
        return S_OK;
    }
};

// The one object the connection reaches from outside; the facades and the configuration come from
// its getters. A getter that answers through None stands for a component this test service lacks.
class TestWatchdog : public platform::ComObject<TestWatchdog, IWatchdog, IProdVersion> {
public:
    HRESULT Reserved(DWORD, DWORD) override { return E_NOTIMPL; }
    HRESULT GetScanKeeper(IUnknown** out) override { return None(out); }
    HRESULT GetConfig(IUnknown** out) override {
        *out = Service::cfg;
        // The caller receives a reference of its own to release, while Service::cfg itself owns
        // none. With no manager set the answer is E_FAIL and a null pointer.
        if (*out) (*out)->AddRef();
        return *out ? S_OK : E_FAIL;
    }
    HRESULT GetUpdaterFacade(IUnknown** out) override { return None(out); }
    HRESULT GetServiceLog(IUnknown** out) override { return None(out); }
    HRESULT GetLogFacade(IUnknown** out) override { return None(out); }
    HRESULT GetStatMgr(IUnknown** out) override { return Make<TestStatMgr, IStatMgr>(out); }
    HRESULT GetReportMgr(IUnknown** out) override { return None(out); }
    HRESULT GetReportFacade(IUnknown** out) override {
        return Make<TestReportFacade, IReportFacade>(out);
    }
    HRESULT GetBackup(IUnknown** out) override { return None(out); }
    HRESULT GetUpdater(IUnknown** out) override { return None(out); }
    HRESULT GetTasker(IUnknown** out) override { return None(out); }
    HRESULT GetNotifierFacade(IUnknown** out) override {
        return Make<TestNotifierFacade, INotifierFacade>(out);
    }
    HRESULT GetNotifier(IUnknown** out) override { return None(out); }
    HRESULT GetOutbreakPreventer(IUnknown** out) override { return None(out); }
    HRESULT GetEventBroker(IUnknown** out) override { return None(out); }
    HRESULT NoOp(DWORD) override { return S_OK; }
    // Answers 2, the value for which the text functions also know the spam kinds; the list tests
    // expect those texts in their rows.
    HRESULT GetLevel(DWORD* level) override {
        *level = 2;
        return S_OK;
    }
    HRESULT GetCompatLevel(DWORD* level) override {
        *level = 1;
        return S_OK;
    }
    HRESULT GetProductVersion(BSTR* version) override {
        *version = SysAllocString(u"5.5.1388.0");
        return S_OK;
    }

private:
    // Clears the result before failing, so that a caller releasing the pointer it got finds null
    // and not a leftover value.
    static HRESULT None(IUnknown** out) {
        *out = nullptr;
        return E_FAIL;
    }
    // Creates a C and passes the reference from CreateObject on to the caller, hence no AddRef
    // here. The cast goes through I, so the pointer handed out is the IUnknown of that interface.
    template <class C, class I>
    static HRESULT Make(IUnknown** out) {
        C* made = nullptr;
        HRESULT hr = C::CreateObject(&made);
        if (FAILED(hr)) return hr;
        *out = static_cast<I*>(made);
        return S_OK;
    }
};

// Answers every message box shown while it lives with `button` and keeps its text.
class AnswerBoxes {
public:
    // The hook captures `this`, so the object has to stay in place and alive for as long as boxes
    // can appear. It runs for each box and presses a button itself, as no user is there to end the
    // modal loop.
    explicit AnswerBoxes(int button) : m_button(button) {
        platform::ui::SetModalHook([this](HWND box) {
            for (HWND c = GetWindow(box, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
                char16_t cls[32] = {}, text[2048] = {};
                GetClassNameW(c, cls, 32);
                GetWindowTextW(c, text, 2048);
                // Only static controls with a text count. A button's caption has another class and
                // an icon's static control has no text, so a plain message box adds exactly one
                // entry.
                if (std::u16string_view(cls) == u"Static" && text[0]) texts.emplace_back(text);
            }
            HWND b = GetDlgItem(box, m_button);
            // A box without the wanted button is closed with OK, so a test that asked for Yes
            // doesn't hang on a box that offers only OK.
            platform::ui::Click(b ? b : GetDlgItem(box, IDOK));
        });
    }
    // Clears the hook outright and restores no earlier one, so two of these must not be nested.
    ~AnswerBoxes() { platform::ui::SetModalHook(nullptr); }
    std::vector<std::u16string> texts;

private:
    int m_button;
};

class TemplatesTest : public sectiontest::SectionTest {
protected:
    static void SetUpTestSuite() {
        // Runs once for each test suite built on this class, not once for each test; the nodes
        // tests build two suites on it.
        RegisterAll({"Config", "NoticeCfg", "OutsideSections", "TVGSchedules"});
    }

    void SetUp() override {
        // The connection, the views and the rows' timers run on this thread, so it is made a
        // single-threaded apartment before any object is created.
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        platform::ui::RegisterUiClasses();
        StartManager({{u"Notifier", IID_INoticeCfg, CLSID_NoticeCfg},
                      {u"Report", IID_IReportCfg, CLSID_ReportCfg},
                      {u"StatMgr", IID_IStatMgrCfg, CLSID_StatMgrCfg},
                      {u"ReportBuilder", IID_IReportBuilderCfg, CLSID_ReportBuilderCfg}});
        Service::cfg = mgr.get();
        // The members of Service are static and outlive a test, so each one is reset here;
        // otherwise a count or an answer of the previous test would leak into the next.
        Service::startAnswer = S_OK;
        Service::started.clear();
        Service::statuses.clear();
        Service::reloads = 0;
        Service::statisticsDeleted = 0;
        Service::statReloads = 0;
        Service::testMails.clear();
        Service::testNetSends.clear();
        platform::ClassFactory<TestWatchdog>* factory = nullptr;
        ASSERT_EQ(platform::ClassFactory<TestWatchdog>::CreateObject(&factory), S_OK);
        // Registers the factory as a local server within this very process, so the connection's
        // request for the Watchdog class can find the test's object. The cookie is needed to
        // withdraw it later.
        ASSERT_EQ(CoRegisterClassObject(CLSID_Watchdog, static_cast<IClassFactory*>(factory),
                                        CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &m_cookie),
                  S_OK);
        // COM holds its own reference from the registration on, so the one from CreateObject is
        // given up here.
        factory->Release();
        ASSERT_EQ(consoletest::FakeConsole::CreateObject(&m_console), S_OK);
        ASSERT_EQ(console::TVGComponentData::CreateObject(&m_data), S_OK);
        ASSERT_EQ(m_data->Initialize(static_cast<IConsole2*>(m_console)), S_OK);
        // Owner and server name have to be set before Connect, which reaches the service under
        // that name.
        m_connection.SetOwner(m_data);
        m_connection.SetServerName(u"localhost");
        ASSERT_EQ(m_connection.Connect(nullptr), S_OK);
    }
    // Undoes SetUp in reverse order. It also runs after a failed ASSERT in SetUp, which is why the
    // cookie and the two pointers are tested before use.
    void TearDown() override {
        m_connection.Disconnect();
        if (m_cookie) CoRevokeClassObject(std::exchange(m_cookie, 0));
        if (m_data) {
            // Destroy comes before the last Release, and the console is let go only after the
            // component data that was initialized with it.
            m_data->Destroy();
            m_data->Release();
        }
        if (m_console) m_console->Release();
        Service::cfg = nullptr;
        StopManager();
        CoUninitialize();
    }

    // The templates as the section holds them now.
    std::vector<std::u16string> NotifyNames() {
        // The readers pass false and the writers pass true and then commit. Each call opens a new
        // session, so the lists show what is stored and not what a row has cached.
        auto s = Request<INoticeCfg>(IID_INoticeCfg, false);
        std::vector<std::u16string> names;
        if (!s) return names;
        UINT n = 0;
        NotifyItemT* items = nullptr;
        EXPECT_EQ(s->getNotifications(&n, &items), S_OK);
        for (UINT i = 0; i < n; ++i) {
            names.emplace_back(platform::BstrView(items[i].bsName));
            // The texts inside an item and the array around them are separate allocations: each
            // item is cleared first, then the block is freed once.
            NotifyItemClear(items[i]);
        }
        CoTaskMemFree(items);
        return names;
    }
    std::vector<std::pair<GUID, std::u16string>> Reports() {
        auto s = Request<IReportCfg>(IID_IReportCfg, false);
        std::vector<std::pair<GUID, std::u16string>> out;
        if (!s) return out;
        ULONG n = 0;
        ReportDescr* r = nullptr;
        EXPECT_EQ(s->GetReports(&n, &r), S_OK);
        for (ULONG i = 0; i < n; ++i) out.emplace_back(r[i].id, platform::BstrView(r[i].Name));
        FreeReportDescrs(r, n);
        return out;
    }
    // Returns the new id so that a test can recognise the template later, whatever its name has
    // become by then.
    GUID AddNotify(const char16_t* name, NotifyTypeT type, DWORD enabled = 1) {
        auto s = Request<INoticeCfg>(IID_INoticeCfg, true);
        NotifyItemT item{};
        CoCreateGuid(&item.id);
        item.type = type;
        item.dwEnabled = enabled;
        Bstr n(name);
        // Borrowed from the Bstr, which frees it at the end of the method; clearing the item here
        // as well would free the text twice.
        item.bsName = n.get();
        EXPECT_EQ(s->addNotification(item), S_OK);
        EXPECT_EQ(Commit(s), S_OK);
        return item.id;
    }
    GUID AddReport(const char16_t* name, DWORD type = 1, DWORD enabled = 1, DWORD publish = 1,
                   const char16_t* folder = u"C:\\reports") {
        auto s = Request<IReportCfg>(IID_IReportCfg, true);
        ReportDescr r{};
        CoCreateGuid(&r.id);
        Bstr n(name), f(folder), empty(u"");
        r.Name = n.get();
        // Three fields share one empty string that `empty` owns, so this descriptor must not be
        // passed to FreeReportDescrs.
        r.Desc = r.bsTo = r.bsCC = empty.get();
        r.PublishDir = f.get();
        r.Type = type;
        r.Enabled = enabled;
        r.Publish = publish;
        r.ReportFreq = 1;
        EXPECT_EQ(s->AddReport(&r), S_OK);
        EXPECT_EQ(Commit(s), S_OK);
        return r.id;
    }

    // Raw pointers that own a reference each, released in TearDown; a test may use them but not
    // release them.
    consoletest::FakeConsole* m_console = nullptr;
    console::TVGComponentData* m_data = nullptr;
    console::CServerConnection m_connection;
    DWORD m_cookie = 0;
};

}  // namespace templatestest

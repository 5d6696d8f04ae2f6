// Where the object store gets its settings: the "BlobStore" section of namespace
// "local", read through the configuration manager that the service's Watchdog hands
// out, and the section defaults with a warning event when that road is closed. The
// Watchdog and the manager here are stand-ins registered in this process, the way
// the service registers its own class object.
#include "streamstore/storesettings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "config/cfgmgr.h"
#include "log/log.h"
#include "outsidecfg/blobstorecfg.h"
#include "platform/com.h"
#include "platform/comobj.h"
#include "platform/files.h"
#include "platform/guid.h"
#include "platform/oleauto.h"
#include "platform/paths.h"
#include "service/svcifaces.h"
#include "streamstore/blobstore.h"

namespace blobstore {
namespace {

using platform::ComPtr;

// What the stand-ins answer and what they were asked; one per test.
struct Script {
    HRESULT getConfig = S_OK;
    HRESULT request = S_OK;
    // False makes the request succeed with an object that fails the later query for the typed
    // interface.
    bool sectionHasInterface = true;
    HRESULT getStoreDir = S_OK;
    // Only the pointer is kept, so the text must outlive its use; the tests pass literals.
    const char16_t* storeDir = u"";
    std::u16string askedNamespace;
    GUID askedSubset{};
    // Starts as the opposite of the expected answer, so FALSE proves that a request really set it.
    BOOL askedForWrite = TRUE;
    int requests = 0;
};
Script* g_script = nullptr;

// Answers only getStoreDir; the other methods refuse, so settings code that came to depend on one
// of them would get E_NOTIMPL.
class Section : public platform::ComObject<Section, IBlobStoreCfg> {
public:
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
    HRESULT setStoreDir(BSTR) override { return E_NOTIMPL; }
    // The result is null on failure; on success the caller owns the new string and has to free it.
    HRESULT getStoreDir(BSTR* value) override {
        *value = nullptr;
        if (FAILED(g_script->getStoreDir)) return g_script->getStoreDir;
        *value = SysAllocString(g_script->storeDir);
        return S_OK;
    }
    HRESULT setMemoryTresholdEnabled(DWORD) override { return E_NOTIMPL; }
    HRESULT getMemoryTresholdEnabled(DWORD*) override { return E_NOTIMPL; }
    HRESULT setMemoryTresholdSize(DWORD) override { return E_NOTIMPL; }
    HRESULT getMemoryTresholdSize(DWORD*) override { return E_NOTIMPL; }
};

// An object of the right subset that lacks the typed interface.
class Stranger : public platform::ComObject<Stranger, IUnknown> {};

class CfgMgr : public platform::ComObject<CfgMgr, ICfgMgr> {
public:
    // The question is recorded before any answer is chosen, so the tests can check it for failing
    // requests as well. On success the reference made by CreateObject passes to the caller without
    // another AddRef.
    HRESULT RequestObject(BSTR ns, REFIID subset, BOOL forWrite, IUnknown** out,
                          FILETIME*) override {
        ++g_script->requests;
        // A null BSTR is recorded as empty text, and the length comes from the BSTR itself, not
        // from a search for a terminator.
        g_script->askedNamespace = ns ? std::u16string(ns, SysStringLen(ns)) : u"";
        g_script->askedSubset = subset;
        g_script->askedForWrite = forWrite;
        *out = nullptr;
        if (FAILED(g_script->request)) return g_script->request;
        if (g_script->sectionHasInterface) {
            Section* s = nullptr;
            Section::CreateObject(&s);
            *out = static_cast<IBlobStoreCfg*>(s);
        } else {
            // The request still returns S_OK here, so the error can only appear when the reader
            // asks the object for IBlobStoreCfg.
            Stranger* s = nullptr;
            Stranger::CreateObject(&s);
            *out = s;
        }
        return S_OK;
    }
    HRESULT FillObject(BSTR, REFIID, BOOL, IUnknown*) override { return E_NOTIMPL; }
    HRESULT CommitObject(BSTR, IUnknown*, FILETIME*) override { return E_NOTIMPL; }
    HRESULT CopyObject(REFIID, BSTR, BSTR) override { return E_NOTIMPL; }
    HRESULT RegNotification(BSTR, REFIID, IUnknown*, DWORD*) override { return E_NOTIMPL; }
    HRESULT UnregNotification(DWORD) override { return E_NOTIMPL; }
};

class Watchdog : public platform::ComObject<Watchdog, IWatchdog> {
public:
    HRESULT Reserved(DWORD, DWORD) override { return E_NOTIMPL; }
    // Makes a new manager on each call; nothing is lost by that, since its answers and records
    // live in the script.
    HRESULT GetConfig(IUnknown** out) override {
        *out = nullptr;
        if (FAILED(g_script->getConfig)) return g_script->getConfig;
        CfgMgr* c = nullptr;
        CfgMgr::CreateObject(&c);
        *out = static_cast<ICfgMgr*>(c);
        return S_OK;
    }
// Each use defines one getter that refuses and leaves its out pointer untouched.
#define NOT_HERE(n)                  \
    HRESULT n(IUnknown**) override { \
        return E_NOTIMPL;            \
    }
    NOT_HERE(GetScanKeeper)
    NOT_HERE(GetUpdaterFacade)
    NOT_HERE(GetServiceLog)
    NOT_HERE(GetLogFacade)
    NOT_HERE(GetStatMgr)
    NOT_HERE(GetReportMgr)
    NOT_HERE(GetReportFacade)
    NOT_HERE(GetBackup)
    NOT_HERE(GetUpdater)
    NOT_HERE(GetTasker)
    NOT_HERE(GetNotifierFacade)
    NOT_HERE(GetNotifier)
    NOT_HERE(GetOutbreakPreventer)
    NOT_HERE(GetEventBroker)
#undef NOT_HERE
    HRESULT NoOp(DWORD) override {
        return S_OK;
    }
};

// One captured event: the first argument as text and the second as a result code.
struct Seen {
    DWORD id;
    std::u16string step;
    LONG hr;
};

// Keeps only pointers to the fixture's mutex and list, because the log library drops the sink at
// every stop while the events must stay readable afterwards.
class CaptureSink : public Log::Sink {
public:
    CaptureSink(std::mutex* m, std::vector<Seen>* seen)
        : Log::Sink(Log::kDestEventLog, 1), m_m(m), m_seen(seen) {}
    int Write(Log::EventRecord* r) override {
        Seen s{r->eventId, u"", 0};
        // An event with fewer than two arguments keeps an empty step and a zero code.
        if (r->args && r->args->dwCount >= 2) {
            if (r->args->args[0].text) s.step = r->args->args[0].text;
            std::memcpy(&s.hr, r->args->args[1].value, 4);
        }
        // The record is built before the lock is taken; the lock covers just the list that Events
        // and the tests also touch.
        std::lock_guard l(*m_m);
        m_seen->push_back(s);
        return Log::kWritten;
    }

private:
    std::mutex* m_m;
    std::vector<Seen>* m_seen;
};

class StoreSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_script = &m_script;
        // S_OK is required, not S_FALSE, so COM left initialized on this thread by an earlier test
        // is noticed.
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        const FilteringRule warnings = {207, 207, int(Log::kDestAll), Log::kLevelWarnings};
        ASSERT_EQ(Log::SetFilteringRules(&warnings, 1), S_OK);
        StartLog();
    }
    // Stopping the library drops its sinks, so every start adds the capture again.
    void StartLog() {
        // The sink is handed over here and the fixture keeps no pointer to it. It is added before
        // Start so that the first event is captured.
        ASSERT_TRUE(Log::AddSink(new CaptureSink(&m_m, &m_seen)));
        ASSERT_EQ(Log::Start(), S_OK);
    }
    void TearDown() override {
        Log::Stop();
        if (m_cookie) CoRevokeClassObject(m_cookie);
        CoUninitialize();
        g_script = nullptr;
    }
    // The service's class object, as the service registers it.
    void RegisterWatchdog() {
        ComPtr<platform::ClassFactory<Watchdog>> f;
        ASSERT_EQ(platform::ClassFactory<Watchdog>::CreateObject(f.put()), S_OK);
        // REGCLS_MULTIPLEUSE lets one registration serve repeated activations, which the tests
        // that loop over cases rely on. The cookie is kept for TearDown and doubles as the sign
        // that a registration exists.
        ASSERT_EQ(CoRegisterClassObject(CLSID_Watchdog, static_cast<IClassFactory*>(f.get()),
                                        CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
                                        REGCLS_MULTIPLEUSE, &m_cookie),
                  S_OK);
    }
    // Stops the log library, which delivers everything queued.
    std::vector<Seen> Events() {
        // Capturing ends here: a test that wants more events must call StartLog again. The list is
        // copied, not emptied.
        Log::Stop();
        std::lock_guard l(m_m);
        return m_seen;
    }

    // Tests reset this by assignment, which leaves its address, and so g_script, valid.
    Script m_script;
    DWORD m_cookie = 0;
    std::mutex m_m;
    std::vector<Seen> m_seen;
};

TEST_F(StoreSettingsTest, SectionIsReadFromTheLocalNamespace) {
    const std::u16string kDefault = StoreSettings{}.storeDir;
    ASSERT_EQ(kDefault, u"store");
    struct Case {
        const char* name;
        HRESULT request;
        bool hasInterface;
        HRESULT getter;
        const char16_t* dir;
        HRESULT result;
        std::u16string expected;
    } cases[] = {
        {"absolute folder", S_OK, true, S_OK, u"D:\\Stores\\blob", S_OK, u"D:\\Stores\\blob"},
        {"relative folder", S_OK, true, S_OK, u"objects", S_OK, u"objects"},
        {"empty value keeps the default", S_OK, true, S_OK, u"", S_OK, kDefault},
        {"no section", E_FAIL, true, S_OK, u"x", E_FAIL, kDefault},
        {"not a BlobStore section", S_OK, false, S_OK, u"x", E_NOINTERFACE, kDefault},
        {"getter fails", S_OK, true, E_OUTOFMEMORY, u"x", E_OUTOFMEMORY, kDefault},
    };
    for (const auto& c : cases) {
        // Also sets the request counter back to zero, so the check for exactly one request holds
        // for each case by itself.
        m_script = Script{};
        m_script.request = c.request;
        m_script.sectionHasInterface = c.hasInterface;
        m_script.getStoreDir = c.getter;
        m_script.storeDir = c.dir;
        // Passed in directly, so these cases need no registered Watchdog.
        ComPtr<CfgMgr> cfg;
        ASSERT_EQ(CfgMgr::CreateObject(cfg.put()), S_OK);
        StoreSettings settings;
        EXPECT_EQ(ReadStoreSettingsFrom(cfg.get(), &settings), c.result) << c.name;
        EXPECT_EQ(settings.storeDir, c.expected) << c.name;
        EXPECT_EQ(m_script.requests, 1) << c.name;
        EXPECT_EQ(m_script.askedNamespace, u"local") << c.name;
        EXPECT_EQ(m_script.askedSubset, IID_IBlobStoreCfg) << c.name;
        EXPECT_EQ(m_script.askedForWrite, FALSE) << c.name;
    }
    StoreSettings settings;
    EXPECT_EQ(ReadStoreSettingsFrom(nullptr, &settings), E_POINTER);
}

TEST_F(StoreSettingsTest, ServiceConfigurationReachedThroughTheWatchdog) {
    RegisterWatchdog();
    m_script.storeDir = u"E:\\blobs";
    StoreSettings settings;
    ASSERT_EQ(ReadStoreSettings(&settings), S_OK);
    EXPECT_EQ(settings.storeDir, u"E:\\blobs");
    EXPECT_EQ(m_script.requests, 1);
    // Events stops the log first, so a defaults event still in the queue would be seen here too.
    for (const Seen& e : Events()) EXPECT_NE(e.id, kEvSettingsDefaults);
}

// Defaults only where every process of the machine gets the same answer (no service,
// no section in the configuration); a road that breaks on the way fails loudly, as
// another process may well read the setting and use another folder.
TEST_F(StoreSettingsTest, ClosedRoadGivesTheDefaultsOrAnError) {
    // result is what the call returns and logged is the code inside the event. They differ where
    // defaults are acceptable: "no section" returns S_OK but logs cfgerr::kNoBinding.
    struct Case {
        const char* name;
        bool watchdog;
        HRESULT getConfig;
        HRESULT request;
        HRESULT result;
        DWORD event;
        const char16_t* step;
        HRESULT logged;
    } cases[] = {
        {"no service", false, S_OK, S_OK, S_OK, kEvSettingsDefaults, u"Watchdog",
         REGDB_E_CLASSNOTREG},
        {"no section", true, S_OK, cfgerr::kNoBinding, S_OK, kEvSettingsDefaults, u"BlobStore",
         cfgerr::kNoBinding},
        {"no configuration manager", true, E_UNEXPECTED, S_OK, E_UNEXPECTED, kEvSettingsUnreadable,
         u"IWatchdog::GetConfig", E_UNEXPECTED},
        {"section not readable", true, S_OK, E_FAIL, E_FAIL, kEvSettingsUnreadable, u"BlobStore",
         E_FAIL},
    };
    for (const auto& c : cases) {
        // A registration lasts until TearDown, so the case without a service has to come first;
        // later cases share the one made here.
        if (c.watchdog && !m_cookie) RegisterWatchdog();
        m_script = Script{};
        m_script.getConfig = c.getConfig;
        m_script.request = c.request;
        // If this text were taken up in any case, the check for the default folder below would
        // fail.
        m_script.storeDir = u"never used";
        StoreSettings settings;
        EXPECT_EQ(ReadStoreSettings(&settings), c.result) << c.name;
        EXPECT_EQ(settings.storeDir, u"store") << c.name;
        std::vector<Seen> events = Events();
        {
            std::lock_guard l(m_m);
            // The list grows across restarts of the log, so without this the second case would
            // count two events.
            m_seen.clear();
        }
        // Restarted before the assertions, so the next case has a running log with a new sink.
        StartLog();
        // Must stop the test on a mismatch, since the lines below index the first event.
        ASSERT_EQ(events.size(), 1u) << c.name;
        EXPECT_EQ(events[0].id, c.event) << c.name;
        EXPECT_EQ(events[0].step, c.step) << c.name;
        EXPECT_EQ(HRESULT(events[0].hr), c.logged) << c.name;
    }
}

TEST_F(StoreSettingsTest, StoreKeepsFileObjectsInTheConfiguredFolder) {
    RegisterWatchdog();
    m_script.storeDir = u"C:\\data\\blob store";
    // Only the store's own folder is made, as on the real platform.
    ASSERT_TRUE(CreateDirectoryW(u"C:\\data", nullptr));
    CBlobStore* raw = nullptr;
    // The extra parentheses keep the macro from splitting its arguments at the comma in the
    // template list.
    ASSERT_EQ((platform::ComObject<CBlobStore, IBlobStore>::CreateObject(&raw)), S_OK);
    ComPtr<IBlobStore> store(raw, false);
    ComPtr<IBlobStream> file;
    ASSERT_EQ(store->CreateObject(BLOB_STORAGE_FILE, 0, file.put()), S_OK);
    GUID id{};
    ASSERT_EQ(file->GetId(&id), S_OK);
    BSTR name = nullptr;
    ASSERT_EQ(file->GetFileName(&name), S_OK);
    // Copied into a string so that the text is compared and not the pointers. The file name is the
    // object's id, appended to the configured folder after a backslash.
    EXPECT_EQ(std::u16string(name), u"C:\\data\\blob store\\" + platform::GuidToPlainLower(id));
    SysFreeString(name);
    // The test's stream reference goes before the object is deleted by id through the store.
    file.reset();
    EXPECT_EQ(store->DeleteObject(id), S_OK);
}

}  // namespace
}  // namespace blobstore

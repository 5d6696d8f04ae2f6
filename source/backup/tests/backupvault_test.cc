// The backup front end against test doubles: settings clamping, the road of a put to
// the storage and the deletion of its object-store copy, the full queue dropping the
// oldest request with its copy and a logged loss, an unusable storage refusing puts
// until a reload, storage reload versus rebind, Term dropping what is queued, and the
// record set forwarded to the storage.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <thread>

#include "backup/savename.h"
#include "backupvaultimpl.h"
#include "common/notify/mailrelay.h"
#include "fakes.h"
#include "log/filteringrule.h"
#include "log/log.h"
#include "platform/com.h"
#include "platform/registry.h"
#include "platform/stream.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "recordcommands.h"
#include "smtp_capture.h"

namespace {

using namespace backuptest;
using backup::CBackupVault;
using platform::ComPtr;

// This is the same GUID as the braced text that SetUp writes under the ProgID. A lookup by
// kStorageProgId therefore ends at the class factory registered for this value; if the two
// differed, the bind would not reach FakeStorage.
constexpr CLSID kStorageClsid = platform::MakeGuid("5f3a9e44-2a5c-4e8b-9d3e-7c1b0a6f2e11");
constexpr const WCHAR* kStorageProgId = u"BackupTest.Storage";

// One logged event reduced to what the tests compare. An event without a first text leaves text0
// empty, and one without exactly five arguments leaves hr at 0.
struct SeenEvent {
    DWORD id;
    std::u16string text0;
    LONG hr;
};

// Copies each record it is given into the fixture's vector. Both pointers are borrowed from the
// fixture, so the log has to be stopped before m_m and m_seen are destroyed.
class CaptureSink : public Log::Sink {
public:
    CaptureSink(std::mutex* m, std::vector<SeenEvent>* seen)
        : Log::Sink(Log::kDestEventLog, 1), m_m(m), m_seen(seen) {}
    int Write(Log::EventRecord* r) override {
        SeenEvent s{r->eventId, u"", 0};
        if (r->args && r->args->dwCount >= 1 && r->args->args[0].text)
            s.text0 = r->args->args[0].text;
        // Only an event with exactly five arguments has its last one read as a result code; the
        // four raw bytes are copied out. A request dropped from a full queue shows E_ABORT here, a
        // failed storage put the storage's own error.
        if (r->args && r->args->dwCount == 5) std::memcpy(&s.hr, r->args->args[4].value, 4);
        std::lock_guard l(*m_m);
        m_seen->push_back(s);
        return Log::kWritten;
    }

private:
    std::mutex* m_m;
    std::vector<SeenEvent>* m_seen;
};

// Each test gets its own COM registration, configuration, object store and log capture. The vault
// is not created here, because most tests first adjust m_cfg or m_log and then call Start.
class BackupVaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        // The storage object is created through COM, so a test has no pointer to it. This global
        // ties it to m_log, through which the tests steer and watch it, and must be set before a
        // vault can bind.
        g_storage = &m_log;
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"BackupTest.Storage\\CLSID", 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        const WCHAR* text = u"{5F3A9E44-2A5C-4E8B-9D3E-7C1B0A6F2E11}";
        // The size is in bytes and includes the terminator: 38 characters of braced GUID plus one,
        // times two, gives 78.
        RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                       DWORD((std::char_traits<char16_t>::length(text) + 1) * 2));
        RegCloseKey(key);
        platform::ClassFactory<FakeStorage>* f = nullptr;
        ASSERT_EQ(platform::ClassFactory<FakeStorage>::CreateObject(&f), S_OK);
        ASSERT_EQ(CoRegisterClassObject(kStorageClsid, static_cast<IClassFactory*>(f),
                                        CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &m_cookie),
                  S_OK);
        // The registration holds its own reference to the factory, so the one from CreateObject is
        // given up here. CoRevokeClassObject in TearDown ends the other.
        f->Release();
        FakeCfgMgr::CreateObject(m_cfg.put());
        platform::ComObject<FakeBlobStore, IBlobStore>::CreateObject(m_store.put());
        // The defaults are one worker and a queue limit of 1000. Several tests count on the single
        // worker, since one stalled call then holds up the whole queue.
        m_cfg->vault = {kStorageProgId, 1, 1000};
        const FilteringRule rule = {202, 202, int(Log::kDestAll), Log::kLevelAll};
        ASSERT_EQ(Log::SetFilteringRules(&rule, 1), S_OK);
        ASSERT_TRUE(Log::AddSink(new CaptureSink(&m_m, &m_seen)));
        ASSERT_EQ(Log::Start(), S_OK);
    }
    // The order matters. The vault goes first, while the log, the class registration and g_storage
    // still exist for its shutdown. Log::Stop comes next, because the sink writes through pointers
    // to m_m and m_seen, which are destroyed before the other members. COM is closed last.
    void TearDown() override {
        m_vault.reset();
        Log::Stop();
        CoRevokeClassObject(m_cookie);
        g_storage = nullptr;
        CoUninitialize();
    }
    // Returns a vault on which Init has not been called. The check is an EXPECT because gtest's
    // fatal assertions need a function that returns void.
    ComPtr<CBackupVault> Make() {
        ComPtr<CBackupVault> v;
        EXPECT_EQ(CBackupVault::CreateObject(v.put()), S_OK);
        return v;
    }
    // Puts a new vault in m_vault and returns the result of Init for the test to check. The
    // storage may still be binding when this returns, so tests that depend on it wait for
    // m_log.inits.
    HRESULT Start() {
        m_vault = Make();
        return m_vault->Init(static_cast<ICfgMgr*>(m_cfg.get()),
                             static_cast<IBlobStore*>(m_store.get()));
    }
    // The strings are allocated here and the caller releases them with FreeBackupItem. A null name
    // stays null. The bases time {1, 1} is a marker: a test can tell whether the storage received
    // this value or the one from the configuration.
    static BackupItem Item(const WCHAR* name, const WCHAR* from, DWORD status) {
        BackupItem it{};
        it.source_file_name = name ? SysAllocString(name) : nullptr;
        it.msg_from = SysAllocString(from);
        it.msg_subject = SysAllocString(u"subject");
        it.status = status;
        it.bases_ts = {1, 1};
        return it;
    }
    static GUID NewId() {
        GUID g{};
        CoCreateGuid(&g);
        return g;
    }
    // Stopping the log is what makes the result complete, but it also ends the capture. Call this
    // after the last action whose events matter; further calls merely filter what was already
    // collected.
    std::vector<SeenEvent> Events(DWORD id) {
        Log::Stop();  // delivers what is queued
        std::lock_guard l(m_m);
        std::vector<SeenEvent> out;
        for (auto& s : m_seen)
            if (s.id == id) out.push_back(s);
        return out;
    }

    StorageLog m_log;
    DWORD m_cookie = 0;
    ComPtr<FakeCfgMgr> m_cfg;
    ComPtr<FakeBlobStore> m_store;
    ComPtr<CBackupVault> m_vault;
    std::mutex m_m;
    std::vector<SeenEvent> m_seen;
};

TEST_F(BackupVaultTest, SettingsAreClampedIntoTheirRanges) {
    // A row lists the buffer before the threads, while Set takes the threads first. The second row
    // asks for a buffer of 50 and 80 threads and gets a limit of 100 and 50 workers; the third has
    // 20000 cut to 10000. Zero threads become one.
    struct Case {
        DWORD maxBuffer, threads, limit, workers;
    } cases[] = {{0, 0, 100, 1}, {50, 80, 100, 50}, {20000, 3, 10000, 3}, {500, 1, 500, 1}};
    for (const auto& c : cases) {
        m_cfg->Set({kStorageProgId, c.threads, c.maxBuffer});
        ASSERT_EQ(Start(), S_OK);
        EXPECT_EQ(m_vault->QueueLimit(), c.limit) << c.maxBuffer;
        EXPECT_EQ(m_vault->WorkerCount(), c.workers) << c.threads;
        EXPECT_EQ(m_vault->Term(), S_OK);
        // A repeated Term is harmless and reports S_FALSE, as a repeated Init does.
        EXPECT_EQ(m_vault->Term(), S_FALSE);
    }
}

TEST_F(BackupVaultTest, APutReachesTheStorageWithTheBasesTimeAndItsCopyIsDeleted) {
    m_cfg->hasBases = true;
    // These values differ from the {1, 1} that Item fills in, so finding them at the storage
    // proves that the front end replaced the caller's bases time.
    m_cfg->bases = {0x1234, 0x01D00000};
    ASSERT_EQ(Start(), S_OK);
    EXPECT_EQ(
        m_vault->Init(static_cast<ICfgMgr*>(m_cfg.get()), static_cast<IBlobStore*>(m_store.get())),
        S_FALSE);
    EXPECT_EQ(m_vault->Put(NewId(), nullptr), E_INVALIDARG);
    const GUID id = NewId();
    BackupItem item = Item(nullptr, u"a@example.org", kVaultStatusSpam);
    ASSERT_EQ(m_vault->Put(id, &item), S_OK);
    backup::FreeBackupItem(&item);  // the front end kept its own copy
    ASSERT_TRUE(m_log.WaitFor([&] { return m_log.puts.size() == 1; }));
    ASSERT_TRUE(m_log.WaitFor([&] { return true; }));
    // The copy is deleted only after the storage has had the request, so seeing the put is not
    // enough. The loop polls for up to 1000 times 5 ms, about five seconds, and the EXPECT after
    // it gives the verdict.
    for (int i = 0; i < 1000 && !m_store->WasDeleted(id); ++i) Sleep(5);
    EXPECT_TRUE(m_store->WasDeleted(id));
    // Storage calls arrive on the vault's worker threads, so puts is read under the log's mutex.
    std::lock_guard lock(m_log.mu);
    EXPECT_EQ(m_log.puts[0].id, id);
    // The item had a null file name; the storage sees this placeholder text instead of a null.
    EXPECT_EQ(m_log.puts[0].name, u"<null>");
    EXPECT_EQ(m_log.puts[0].from, u"a@example.org");
    EXPECT_EQ(m_log.puts[0].bases.dwLowDateTime, 0x1234u);
    EXPECT_EQ(m_log.puts[0].bases.dwHighDateTime, 0x01D00000u);
}

TEST_F(BackupVaultTest, AFullQueueDropsTheOldestRequestWithItsCopyAndLogsTheLoss) {
    m_cfg->Set({kStorageProgId, 1, 10});  // the limit never goes below 100
    ASSERT_EQ(Start(), S_OK);
    // Storage puts now block, so the single worker can hold one request and the others pile up in
    // the queue.
    m_log.Stall(true);
    std::vector<GUID> ids;
    // The first put is taken by the worker and held in the stalled storage.
    for (int i = 0; i < 1 + 100 + 5; ++i) {
        ids.push_back(NewId());
        std::u16string name = u"file" + std::u16string(1, char16_t(u'A' + i % 26));
        BackupItem item = Item(name.c_str(), u"s@example.org", kVaultStatusInfected);
        // Put succeeds even when the queue is full: the newest request gets in and the loss falls
        // on the oldest one queued.
        ASSERT_EQ(m_vault->Put(ids.back(), &item), S_OK);
        backup::FreeBackupItem(&item);
        if (i == 0) {
            // The worker must have taken the first request before more are added. Otherwise ids[0]
            // would still be in the queue and be dropped as the oldest, and the expected indexes 1
            // to 5 would be off by one.
            for (int w = 0; w < 1000 && m_vault->QueueLength() != 0; ++w) Sleep(5);
            ASSERT_EQ(m_vault->QueueLength(), 0u);
        }
    }
    EXPECT_EQ(m_vault->QueueLength(), 100u);
    // The five oldest queued requests were dropped with their copies.
    for (int i = 1; i <= 5; ++i) EXPECT_TRUE(m_store->WasDeleted(ids[i])) << i;
    // With 105 requests queued behind ids[0] and room for 100, ids[1] to ids[5] go and ids[6] is
    // the oldest survivor.
    EXPECT_FALSE(m_store->WasDeleted(ids[6]));
    m_log.Stall(false);
    // 106 puts less 5 dropped leaves 101 for the storage: the one it was holding and the 100
    // queued.
    ASSERT_TRUE(m_log.WaitFor([&] { return m_log.puts.size() == 101; }));
    for (int w = 0; w < 1000 && m_store->Deleted() < ids.size(); ++w) Sleep(5);
    // Both outcomes end in a deletion, 5 for dropped requests and 101 for stored ones, so no copy
    // out of the 106 remains.
    EXPECT_EQ(m_store->Deleted(), ids.size());
    auto lost = Events(backup::kEvtBackupLost);
    ASSERT_EQ(lost.size(), 5u);
    WCHAR text[64];
    StringFromGUID2(ids[1], text, 64);
    // The losses are logged in the order of dropping, and the first argument is the object's id in
    // the braced form of StringFromGUID2.
    EXPECT_EQ(lost[0].text0, text);
    EXPECT_EQ(lost[0].hr, E_ABORT);
}

TEST_F(BackupVaultTest, AFailedStoragePutIsLoggedAndTheCopyDeleted) {
    // The vault does not keep a request for another attempt after this error: its copy is deleted
    // and the storage's code is passed on in the event.
    m_log.putResult = E_OUTOFMEMORY;
    ASSERT_EQ(Start(), S_OK);
    const GUID id = NewId();
    BackupItem item = Item(u"a.exe", u"x@example.org", kVaultStatusInfected);
    ASSERT_EQ(m_vault->Put(id, &item), S_OK);
    backup::FreeBackupItem(&item);
    for (int w = 0; w < 1000 && !m_store->WasDeleted(id); ++w) Sleep(5);
    EXPECT_TRUE(m_store->WasDeleted(id));
    auto lost = Events(backup::kEvtBackupLost);
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].hr, E_OUTOFMEMORY);
}

TEST_F(BackupVaultTest, AnUnknownStorageRefusesPutsUntilAReloadNamesAGoodOne) {
    m_cfg->Set({u"No.Such.Storage", 2, 1000});
    // Init succeeds although the ProgID leads nowhere, because binding is left to the workers. The
    // failure shows only when they leave, hence the wait for WorkerCount to reach 0.
    ASSERT_EQ(Start(), S_OK);
    for (int w = 0; w < 2000 && m_vault->WorkerCount() != 0; ++w) Sleep(5);
    EXPECT_EQ(m_vault->WorkerCount(), 0u);
    BackupItem item = Item(u"a", u"b", kVaultStatusCured);
    // E_ABORT stands for a vault that is running without a usable storage; after Term the answer
    // is E_FAIL instead.
    EXPECT_EQ(m_vault->Put(NewId(), &item), E_ABORT);
    ComPtr<IVaultRecordset> rs;
    EXPECT_EQ(m_vault->GetRecordset(nullptr, 0, nullptr, rs.put()), E_FAIL);

    m_cfg->Set({kStorageProgId, 2, 1000});
    ASSERT_EQ(m_vault->ReloadSettings(), S_OK);
    ASSERT_TRUE(m_log.WaitFor([&] { return m_log.inits == 1; }));
    // inits already counts when the storage's initialisation is entered, so the vault may not
    // accept puts yet. The loop tries again while it answers E_ABORT. The same item serves each
    // try, since Put takes its own copy.
    for (int w = 0; w < 2000 && m_vault->Put(NewId(), &item) == E_ABORT; ++w) Sleep(5);
    ASSERT_TRUE(m_log.WaitFor([&] { return !m_log.puts.empty(); }));
    backup::FreeBackupItem(&item);
}

// A put made while the first bind is still under way waits for its outcome: it is
// answered S_OK only when a storage will take it, and refused when none can.
TEST_F(BackupVaultTest, PutsBeforeTheFirstBindAnswerWithItsOutcome) {
    struct Case {
        HRESULT bind, put;
    } cases[] = {{S_OK, S_OK}, {E_FAIL, E_ABORT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bind);
        // m_log outlives the vault of each pass, so the result, the counter and the recorded puts
        // are set afresh. The stall must be on before Start, or the bind could finish before the
        // early put is made.
        m_log.initResult = c.bind;
        m_log.inits = 0;
        m_log.puts.clear();
        m_log.StallInit(true);
        ASSERT_EQ(Start(), S_OK);
        ASSERT_TRUE(m_log.WaitFor([&] { return m_log.inits == 1; }));
        BackupItem item = Item(u"early.exe", u"x@example.org", kVaultStatusInfected);
        const GUID id = NewId();
        std::promise<HRESULT> answered;
        // Put is expected to block, so it runs on its own thread and hands its result over through
        // the promise. Making the call here would leave nobody to lift the stall.
        std::jthread putter([&] { answered.set_value(m_vault->Put(id, &item)); });
        auto answer = answered.get_future();
        // A timeout is the wanted outcome: after 300 ms with the bind still held, Put has not
        // answered.
        EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
        m_log.StallInit(false);
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(answer.get(), c.put);
        // The other thread reads item by reference, so it must have ended before the strings are
        // freed.
        putter.join();
        backup::FreeBackupItem(&item);
        if (SUCCEEDED(c.put)) {
            EXPECT_TRUE(m_log.WaitFor([&] { return m_log.puts.size() == 1; }));
        } else {
            // After a failed bind the workers leave, and the refused request must not have stayed
            // behind in the queue.
            for (int w = 0; w < 2000 && m_vault->WorkerCount() != 0; ++w) Sleep(5);
            EXPECT_EQ(m_vault->QueueLength(), 0u);
        }
        // Ends this vault's workers before the next pass resets the log they report to.
        m_vault->Term();
    }
}

// Requests queued after a settings load, while a new storage is being bound, are not
// left in the queue when that bind fails and no worker stays: each is reported lost
// and its object-store copy deleted.
TEST_F(BackupVaultTest, AFailedBindDropsWhatWasQueuedForIt) {
    m_cfg->Set({u"No.Such.Storage", 1, 1000});
    ASSERT_EQ(Start(), S_OK);
    for (int w = 0; w < 2000 && m_vault->WorkerCount() != 0; ++w) Sleep(5);
    // The first bind has now failed for good. From here on a put no longer waits for a first
    // outcome, which is what sets this case apart from the test before it.
    ASSERT_EQ(m_vault->WorkerCount(), 0u);
    m_cfg->Set({kStorageProgId, 1, 1000});
    m_log.initResult = E_FAIL;
    m_log.StallInit(true);
    ASSERT_EQ(m_vault->ReloadSettings(), S_OK);
    ASSERT_TRUE(m_log.WaitFor([&] { return m_log.inits == 1; }));
    const GUID id = NewId();
    BackupItem item = Item(u"late.exe", u"x@example.org", kVaultStatusInfected);
    // A reload has been asked for, so the put is accepted at once although the new bind is still
    // held. Its caller has already been told S_OK, so the later failure can only be reported
    // through the log.
    ASSERT_EQ(m_vault->Put(id, &item), S_OK);
    backup::FreeBackupItem(&item);
    // The only worker is inside the stalled bind, so nothing can take the request out yet.
    EXPECT_EQ(m_vault->QueueLength(), 1u);
    m_log.StallInit(false);
    for (int w = 0; w < 2000 && !m_store->WasDeleted(id); ++w) Sleep(5);
    EXPECT_TRUE(m_store->WasDeleted(id));
    EXPECT_EQ(m_vault->QueueLength(), 0u);
    EXPECT_EQ(Events(backup::kEvtBackupLost).size(), 1u);
}

TEST_F(BackupVaultTest, ReloadKeepsTheSameStorageAndRebindsAnother) {
    ASSERT_EQ(Start(), S_OK);
    ASSERT_TRUE(m_log.WaitFor([&] { return m_log.inits == 1; }));
    m_cfg->Set({kStorageProgId, 3, 200});
    ASSERT_EQ(m_vault->ReloadSettings(), S_OK);
    // The ProgID is unchanged, so the existing storage is told to reload. created staying at 1
    // shows that no second object was made, while the new limit and worker count still take
    // effect.
    ASSERT_TRUE(m_log.WaitFor([&] { return m_log.reloads == 1; }));
    EXPECT_EQ(m_vault->QueueLimit(), 200u);
    EXPECT_EQ(m_vault->WorkerCount(), 3u);
    {
        std::lock_guard lock(m_log.mu);
        EXPECT_EQ(m_log.created, 1);
    }
    // Fewer workers: the surplus leaves at its next wake-up.
    m_cfg->Set({kStorageProgId, 1, 200});
    ASSERT_EQ(m_vault->ReloadSettings(), S_OK);
    // Shrinking is not immediate as growing is above: the count is polled until the two surplus
    // workers have gone.
    for (int w = 0; w < 2000 && m_vault->WorkerCount() != 1; ++w) Sleep(5);
    EXPECT_EQ(m_vault->WorkerCount(), 1u);
    // The version-independent name is another ProgID: a new storage replaces the old.
    HKEY key = nullptr;
    // The second ProgID leads to the same CLSID. The rebind that follows shows that the vault
    // compares the configured name, not the class behind it.
    RegCreateKeyExW(HKEY_CLASSES_ROOT, u"BackupTest.Storage.1\\CLSID", 0, nullptr, 0,
                    KEY_ALL_ACCESS, nullptr, &key, nullptr);
    const WCHAR* text = u"{5F3A9E44-2A5C-4E8B-9D3E-7C1B0A6F2E11}";
    // 78 is the byte size of the GUID text with its terminator, as computed in SetUp.
    RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), 78);
    RegCloseKey(key);
    m_cfg->Set({u"BackupTest.Storage.1", 1, 200});
    ASSERT_EQ(m_vault->ReloadSettings(), S_OK);
    // A second initialisation together with one termination shows that the new storage came up and
    // the old one was shut down.
    ASSERT_TRUE(m_log.WaitFor([&] { return m_log.inits == 2 && m_log.terms == 1; }));
}

TEST_F(BackupVaultTest, TermDropsWhatIsQueuedAndLaterPutsFail) {
    ASSERT_EQ(Start(), S_OK);
    ASSERT_TRUE(m_log.WaitFor([&] { return m_log.inits == 1; }));
    // With one worker, at most one of the 20 requests can be inside the storage; the others stay
    // queued for Term to drop.
    m_log.Stall(true);
    std::vector<GUID> ids;
    for (int i = 0; i < 20; ++i) {
        ids.push_back(NewId());
        BackupItem item = Item(u"n", u"f", kVaultStatusSuspicious);
        ASSERT_EQ(m_vault->Put(ids.back(), &item), S_OK);
        backup::FreeBackupItem(&item);
    }
    // Term returns with no workers left, so it has to wait for one held in the stalled storage. A
    // second thread lifts the stall after 100 ms, while Term is already running.
    std::jthread release([&] {
        Sleep(100);
        m_log.Stall(false);
    });
    EXPECT_EQ(m_vault->Term(), S_OK);
    release.join();
    EXPECT_EQ(m_vault->QueueLength(), 0u);
    EXPECT_EQ(m_vault->WorkerCount(), 0u);
    // Every object is gone: the one the storage took and the ones still queued.
    for (auto& id : ids) EXPECT_TRUE(m_store->WasDeleted(id));
    {
        std::lock_guard lock(m_log.mu);
        // The bound is "at most one" because Term may begin before the worker has taken its first
        // request.
        EXPECT_LE(m_log.puts.size(), 1u);
        EXPECT_EQ(m_log.terms, 1);
    }
    BackupItem item = Item(u"n", u"f", 1);
    EXPECT_EQ(m_vault->Put(NewId(), &item), E_FAIL);
    backup::FreeBackupItem(&item);
    EXPECT_EQ(m_vault->ReloadSettings(), E_FAIL);
}

TEST_F(BackupVaultTest, TheRecordSetIsTheStoragesAndErrorInfoIsOnlyForPut) {
    auto fresh = Make();
    ComPtr<IVaultRecordset> rs;
    EXPECT_EQ(fresh->GetRecordset(nullptr, 0, nullptr, rs.put()), E_FAIL);
    // A null configuration manager is refused with E_POINTER, and this vault stays without a
    // storage.
    EXPECT_EQ(fresh->Init(nullptr, static_cast<IBlobStore*>(m_store.get())), E_POINTER);
    ASSERT_EQ(Start(), S_OK);
    EXPECT_EQ(m_vault->GetRecordset(nullptr, 0, nullptr, rs.put()), E_NOTIMPL);
    QueryCondition conds[7] = {};
    // The results differ with the arguments, E_NOTIMPL without conditions and S_FALSE with seven,
    // which shows that the vault hands on both the conditions and the storage's answer.
    EXPECT_EQ(m_vault->GetRecordset(conds, 7, nullptr, rs.put()), S_FALSE);
    struct {
        IID iid;
        HRESULT hr;
    } cases[] = {{IID_IVaultPut, S_OK}, {IID_IVaultInit, S_FALSE}, {IID_IVaultGetter, S_FALSE}};
    // S_OK for IVaultPut alone tells COM callers that a description may be read after a failed
    // Put, and not after calls on the other two interfaces.
    for (auto& c : cases) EXPECT_EQ(m_vault->InterfaceSupportsErrorInfo(c.iid), c.hr);
}

// A record set of one record, as the storage hands it to the front end.
class OneRecord : public platform::ComObject<OneRecord, IVaultRecordset> {
public:
    std::map<std::u16string, std::u16string> texts;
    LONG status = kVaultStatusSpam, itemType = kVaultItemMessage;
    std::string content;

    HRESULT GetRecordCount(LONG* c) override {
        *c = 1;
        return S_OK;
    }
    HRESULT MoveFirst() override { return S_OK; }
    HRESULT MoveTo(LONG) override { return S_OK; }
    HRESULT MoveNext() override { return S_OK; }
    HRESULT IsEOF(VARIANT_BOOL* e) override {
        *e = VARIANT_FALSE;
        return S_OK;
    }
    HRESULT GetPosition(LONG* i) override {
        *i = 0;
        return S_OK;
    }
    // The two numeric fields come back as VT_I4 and known texts as a new BSTR that the caller must
    // free. Any other name yields VT_NULL with S_OK, so an absent field is not an error.
    HRESULT GetFieldValue(BSTR name, VARIANT* v) override {
        VariantInit(v);
        std::u16string n(name, SysStringLen(name));
        if (n == u"status" || n == u"item_type") {
            v->vt = VT_I4;
            v->lVal = n == u"status" ? status : itemType;
        } else if (auto it = texts.find(n); it != texts.end()) {
            v->vt = VT_BSTR;
            v->bstrVal = SysAllocString(it->second.c_str());
        } else {
            v->vt = VT_NULL;
        }
        return S_OK;
    }
    HRESULT GetObjectId(GUID*) override { return E_NOTIMPL; }
    HRESULT GetObjectStream(IStream** out) override {
        return platform::CreateMemoryStream(content.data(), content.size(), out);
    }
    // Failing here is a trap: if the wrapper passed this command on instead of carrying it out
    // itself, the test would see E_UNEXPECTED. ResendToRecipients below works the same way.
    HRESULT SendForAnalysis() override { return E_UNEXPECTED; }  // the front end's own
    HRESULT Requery() override { return S_OK; }
    HRESULT DeleteCurrent() override { return S_OK; }
    HRESULT DeleteBlocks(const RecordBlock*, LONG, IVaultBlockDeleteProgress*) override {
        return S_OK;
    }
    HRESULT CancelBlockDelete() override { return S_OK; }
    HRESULT ResendToRecipients() override { return E_UNEXPECTED; }  // the front end's own
};

// GetErrorInfo takes the error object away from the thread, so a description can be read once,
// right after the call that failed. Without one the result is empty.
std::u16string ErrorText() {
    ComPtr<IErrorInfo> info;
    if (GetErrorInfo(0, info.put()) != S_OK || !info) return u"";
    BSTR d = nullptr;
    info->GetDescription(&d);
    std::u16string out = d ? d : u"";
    SysFreeString(d);
    return out;
}

// The two commands of the front end's record set, through the real mail transport to a
// capture server on loopback as the relay: a stopped message goes to its envelope
// recipients as it was stored, an object for analysis to the configured address as an
// attachment named by its base name; each attempt is logged; what cannot be done fails
// with a description and sends nothing.
TEST_F(BackupVaultTest, StoppedMessagesAreResentAndObjectsSentForAnalysis) {
    if (!smtptest::CaptureAvailable()) GTEST_SKIP() << "python3-aiosmtpd is not installed";
    smtptest::CaptureServer capture;
    ASSERT_GT(capture.port(), 0);
    ASSERT_EQ(
        platform::reg::SetString(HKEY_LOCAL_MACHINE, notify::kMailRelayKey, u"Host", u"127.0.0.1"),
        ERROR_SUCCESS);
    ASSERT_EQ(platform::reg::SetDword(HKEY_LOCAL_MACHINE, notify::kMailRelayKey, u"Port",
                                      DWORD(capture.port())),
              ERROR_SUCCESS);
    ComPtr<OneRecord> record;
    ASSERT_EQ(OneRecord::CreateObject(record.put()), S_OK);
    // msg_to mixes a plain address, one in angle brackets and a piece that is no address; just the
    // first two become recipients. The file name mixes both kinds of slash, so either must count
    // as a separator.
    record->texts = {{u"msg_from", u"spammer@example.org"},
                     {u"msg_to", u"alice@example.org; <bob@example.org>;not an address"},
                     {u"msg_subject", u"Cheap things"},
                     {u"source_file_name", u"..\\..\\Startup/run.cmd"}};
    record->content =
        "From: Spammer <spammer@example.org>\r\nTo: alice@example.org\r\n"
        "Subject: Cheap things\r\nMessage-ID: <m1@example.org>\r\n\r\nBuy now.\r\n";
    ComPtr<IVaultRecordset> rs;
    ASSERT_EQ(backup::WrapRecordset(record.get(), rs.put()), S_OK);

    ASSERT_EQ(rs->ResendToRecipients(), S_OK) << platform::ToUtf8(ErrorText());
    auto got = capture.WaitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Get("mail_from"), "spammer@example.org");
    EXPECT_EQ(got[0].All("rcpt"),
              (std::vector<std::string>{"alice@example.org", "bob@example.org"}));
    EXPECT_EQ(got[0].Get("message_id"), "<m1@example.org>");  // the stored message as it was
    EXPECT_EQ(got[0].Get("body"), "Buy now.\r\n");

    // Not a message the anti-spam filter stopped: refused, nothing sent.
    for (auto [status, type] : {std::pair<LONG, LONG>{kVaultStatusInfected, 0},
                                std::pair<LONG, LONG>{kVaultStatusSpam, 1}}) {
        // The record changes behind the same wrapper, so the wrapper has to read both fields on
        // each call. The first pair fails on the status; the second keeps the spam status and
        // fails on the item type.
        record->status = status;
        record->itemType = type;
        EXPECT_EQ(rs->ResendToRecipients(), E_INVALIDARG);
        EXPECT_NE(ErrorText().find(u"anti-spam"), std::u16string::npos);
    }
    // A suspicious attachment could not be resent, yet it may be sent for analysis: the two
    // commands have different conditions.
    record->status = kVaultStatusSuspicious;
    record->itemType = kVaultItemAttachment;

    // Without an analysis address: a clear failure.
    EXPECT_EQ(rs->SendForAnalysis(), backup::kErrorNoAnalysisAddress);
    EXPECT_NE(ErrorText().find(u"AnalysisAddress"), std::u16string::npos);
    // The address is written after the wrapper was made and the next call finds it, so the setting
    // is looked up per call.
    ASSERT_EQ(platform::reg::SetString(HKEY_LOCAL_MACHINE, backup::kBackupSettingsKey,
                                       backup::kAnalysisAddressValue, u"lab@example.net"),
              ERROR_SUCCESS);
    ASSERT_EQ(rs->SendForAnalysis(), S_OK) << platform::ToUtf8(ErrorText());
    got = capture.WaitFor(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].All("rcpt"), std::vector<std::string>{"lab@example.net"});
    // The attachment is named by the stored name's last element, never a path.
    EXPECT_EQ(got[1].All("attachment"), std::vector<std::string>{"run.cmd|" + record->content});
    EXPECT_EQ(capture.Messages().size(), 2u);  // the refusals sent nothing

    EXPECT_EQ(Events(backup::kEvtMessageResent).size(), 1u);
    EXPECT_EQ(Events(backup::kEvtSentForAnalysis).size(), 1u);
    auto sent = Events(backup::kEvtSentForAnalysis);
    ASSERT_EQ(sent.size(), 1u);
    // The event keeps the full stored name, while the attachment carried only run.cmd.
    EXPECT_EQ(sent[0].text0, u"..\\..\\Startup/run.cmd");
}

// A relay that refuses the message makes the resend fail, logged with its sender.
TEST_F(BackupVaultTest, AResendTheRelayRefusesFailsAndIsLogged) {
    ASSERT_EQ(
        platform::reg::SetString(HKEY_LOCAL_MACHINE, notify::kMailRelayKey, u"Host", u"127.0.0.1"),
        ERROR_SUCCESS);
    // A port nothing listens on.
    ASSERT_EQ(platform::reg::SetDword(HKEY_LOCAL_MACHINE, notify::kMailRelayKey, u"Port", 9),
              ERROR_SUCCESS);
    ComPtr<OneRecord> record;
    ASSERT_EQ(OneRecord::CreateObject(record.put()), S_OK);
    // OneRecord starts out as a spam message, so the resend passes the checks on status and type
    // and fails only at the relay.
    record->texts = {{u"msg_from", u"s@example.org"}, {u"msg_to", u"r@example.org"}};
    record->content = "Subject: x\r\n\r\nx\r\n";
    ComPtr<IVaultRecordset> rs;
    ASSERT_EQ(backup::WrapRecordset(record.get(), rs.put()), S_OK);
    EXPECT_TRUE(FAILED(rs->ResendToRecipients()));
    EXPECT_NE(ErrorText().find(u"relay"), std::u16string::npos);
    auto failed = Events(backup::kEvtResendFailed);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_TRUE(Events(backup::kEvtMessageResent).empty());
}

// A stored name becomes a save name by its last element alone.
TEST(SafeSaveName, KeepsTheBaseNameOnly) {
    // A backslash, a slash or a colon ends a path element, so "C:evil.exe" gives "evil.exe".
    // Characters such as < > | ? and line breaks are removed, then blanks at both ends and
    // trailing dots: " a<b>|c?.txt. . " becomes "abc.txt". The result can be empty, as for ".." or
    // a name ending in a separator.
    const struct {
        const char16_t* stored;
        const char16_t* saved;
    } cases[] = {
        {u"report.pdf", u"report.pdf"},
        {u"..\\..\\Startup\\run.cmd", u"run.cmd"},
        {u"/etc/cron.d/evil", u"evil"},
        {u"C:evil.exe", u"evil.exe"},
        {u"..", u""},
        {u"dir\\", u""},
        {u" a<b>|c?.txt. . ", u"abc.txt"},
        {u"line\nbreak.txt", u"linebreak.txt"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(backup::SafeSaveName(c.stored), c.saved) << platform::ToUtf8(c.stored);
    // Long names are cut: 2000 characters come back as 1022.
    EXPECT_EQ(backup::SafeSaveName(std::u16string(2000, u'a')).size(), 1022u);
}

}  // namespace

// The scanner manager through IScannerMgr and IScannerMgrControl, with the real
// object store and in-process engine hosts running the scripted engine (and the
// real anti-virus engine for the mail samples): registration, the scan path with
// its statuses, time-outs and restarts, the queue limit, shutdown, and control.
#include "scanner/scannermgr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "log/log.h"
#include "platform/text.h"
#include "tests/fakeservice.h"
#include "tests/hostfixture.h"
#include "tests/testsamples.h"

namespace scantest {
// Waits (generously, only as a guard against a hang) for the scripted engine's
// "touch" marker.
inline bool WaitForMarker(const std::string& name) {
    std::string path = platform::testing::TestRoot() + "/scriptengine/" + name;
    for (int i = 0; i < 6000; ++i) {
        if (std::filesystem::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

inline void SetEngineInitFails(bool fail) {
    std::string dir = platform::testing::TestRoot() + "/scriptengine";
    std::filesystem::create_directories(dir);
    if (fail) {
        platform::testing::WriteFile("scriptengine/fail_init", "x");
    } else {
        std::filesystem::remove(dir + "/fail_init");
    }
}

}  // namespace scantest

namespace {

using platform::ComPtr;
using namespace scantest;

using platform::Bstr;

struct Answer {
    HRESULT hr;
    DWORD status = 0;
    std::string name;
    DWORD verdict = 0;
};

class ScannerMgrTest : public ::testing::Test {
protected:
    void SetUp() override {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        hosttest::RegisterStoreAndHost();
        ASSERT_EQ(S_OK, RegisterWatchdog());
        m_store = hosttest::Store();
        ASSERT_TRUE(m_store);
        UseEngines(1, u"ScriptEngine.dll");
        ASSERT_EQ(S_OK, scanner::CScannerMgr::CreateObject(m_mgr.put()));
    }
    void TearDown() override {
        SetEngineInitFails(false);
        {
            std::lock_guard lock(S().mu);
            S().spamEngineCopies = 0;
        }
        m_mgr.reset();
    }
    static void UseEngines(DWORD inProc, const char16_t* dll, DWORD queue = 5) {
        std::lock_guard lock(S().mu);
        S().taskQueue = queue;
        S().engines = {{kStoreClientName, inProc, 0, dll},
                       {kSmtpClientName, 1, 0, u"ScriptEngine.dll"}};
    }
    HRESULT Init(const char16_t* name = kStoreClientName) { return m_mgr->Init(Bstr(name).get()); }
    Answer Scan(const std::string& content, DWORD timeLimit = INFINITE, DWORD flags = 0x1) {
        GUID id = hosttest::PutObject(m_store.get(), content);
        ScanResultT r{};
        Answer a{m_mgr->Scan(id, flags, timeLimit, &r)};
        a.status = r.dwStatus;
        a.verdict = r.dwVerdict;
        if (r.bsObjectName) a.name = platform::ToUtf8(r.bsObjectName);
        SysFreeString(r.bsObjectName);
        m_store->DeleteObject(id);
        return a;
    }
    std::string ClientName() {
        BSTR b = nullptr;
        EXPECT_EQ(S_OK, m_mgr->GetClientName(&b));
        std::string s = b ? platform::ToUtf8(b) : "";
        SysFreeString(b);
        return s;
    }
    // The scripted engine's init count, as a scan sees it.
    std::string InitCount() { return Scan("#!tvgscript name=@init").name; }

    ComPtr<IBlobStore> m_store;
    ComPtr<scanner::CScannerMgr> m_mgr;
};

TEST_F(ScannerMgrTest, ClientsRegisterAndUnregister) {
    EXPECT_EQ(E_INVALIDARG, m_mgr->Init(nullptr));
    EXPECT_EQ("", ClientName());
    EXPECT_EQ(E_UNEXPECTED, m_mgr->Term());
    ASSERT_EQ(S_OK, Init());
    EXPECT_EQ("ExchangeInformationStore", ClientName());
    // A later client joins whatever its name; the first configuration stays.
    ASSERT_EQ(S_OK, Init(kSmtpClientName));
    EXPECT_EQ("ExchangeInformationStore", ClientName());
    EXPECT_EQ(S_OK, m_mgr->Term());
    EXPECT_EQ(DWORD(sresultAvClean), Scan("still running").status);
    EXPECT_EQ(S_OK, m_mgr->Term());
    EXPECT_EQ("", ClientName());
    EXPECT_EQ(E_UNEXPECTED, m_mgr->Term());
    EXPECT_EQ(E_UNEXPECTED, Scan("stopped").hr);
    // Started again from the section.
    ASSERT_EQ(S_OK, Init(kSmtpClientName));
    EXPECT_EQ("ExchangeSmtpEvents", ClientName());
    EXPECT_EQ(S_OK, m_mgr->Term());
    std::lock_guard lock(S().mu);
    std::vector<std::u16string> expected = {u"+ExchangeInformationStore",
                                            u"-ExchangeInformationStore", u"+ExchangeSmtpEvents",
                                            u"-ExchangeSmtpEvents"};
    EXPECT_EQ(expected, S().registrations);
}

TEST_F(ScannerMgrTest, InitFailsWithoutEnginesOrService) {
    UseEngines(0, u"ScriptEngine.dll");  // no engines at all for this client
    {
        std::lock_guard lock(S().mu);
        S().engines[0].outProc = 0;
    }
    EXPECT_EQ(E_FAIL, Init());
    EXPECT_EQ("", ClientName());
    // An engine library the host refuses leaves no worker either.
    UseEngines(1, u"C:\\Windows\\system32\\evil.dll");
    EXPECT_EQ(E_FAIL, Init());
    SetEngineInitFails(true);
    UseEngines(1, u"ScriptEngine.dll");
    EXPECT_EQ(E_FAIL, Init());
    SetEngineInitFails(false);
    ASSERT_EQ(S_OK, Init());
    EXPECT_EQ(S_OK, m_mgr->Term());
}

// What the log library receives: each event's arguments (kind, text, 32-bit value)
// and its reporting context.
struct SeenEvent {
    DWORD id;
    std::vector<std::tuple<DWORD, std::u16string, int>> args;
    std::string file;
    int line;
};

class CaptureSink : public Log::Sink {
public:
    CaptureSink(std::mutex* m, std::vector<SeenEvent>* seen)
        : Log::Sink(Log::kDestEventLog, 1), m_m(m), m_seen(seen) {}
    int Write(Log::EventRecord* r) override {
        SeenEvent e{r->eventId, {}, r->context.file ? r->context.file : "", r->context.line};
        for (DWORD i = 0; r->args && i < r->args->dwCount; ++i) {
            const Log::EventArg& a = r->args->args[i];
            int value = 0;
            std::memcpy(&value, a.value, 4);
            e.args.emplace_back(a.dwType, a.dwType == 7 && a.text ? std::u16string(a.text) : u"",
                                a.dwType == 7 ? 0 : value);
        }
        std::lock_guard l(*m_m);
        m_seen->push_back(std::move(e));
        return Log::kWritten;
    }

private:
    std::mutex* m_m;
    std::vector<SeenEvent>* m_seen;
};

TEST_F(ScannerMgrTest, EventsCarryTheirArgumentsAndThePlaceInTheReportingContext) {
    std::mutex m;
    std::vector<SeenEvent> seen;
    const FilteringRule all = {204, 204, int(Log::kDestAll), Log::kLevelAll};
    ASSERT_EQ(Log::SetFilteringRules(&all, 1), S_OK);
    ASSERT_TRUE(Log::AddSink(new CaptureSink(&m, &seen)));
    ASSERT_EQ(Log::Start(), S_OK);

    UseEngines(0, u"ScriptEngine.dll");
    {
        std::lock_guard lock(S().mu);
        S().engines[0].outProc = 0;
    }
    EXPECT_EQ(E_FAIL, Init());
    UseEngines(1, u"ScriptEngine.dll");
    ASSERT_EQ(S_OK, Init());
    EXPECT_EQ(DWORD(sresultAvScanError), Scan("#!tvgscript fail=0x80004005").status);
    EXPECT_EQ(S_OK, m_mgr->Term());
    Log::Stop();

    using Args = std::vector<std::tuple<DWORD, std::u16string, int>>;
    const std::u16string name(kStoreClientName);
    struct Want {
        DWORD id;
        Args args;
        std::string file;
        int line;
    } wants[] = {
        {0x4CC11001, {{7, name, 0}}, "", 0},
        {0xCCC12004, {{7, name, 0}, {3, u"", int(E_FAIL)}}, "scannermgr", 158},
        {0x4CC11003, {{7, name, 0}}, "", 0},
        {0x4CC1102C, {{7, u"ScriptEngine.dll", 0}}, "", 0},
        {0x4CC11025, {{3, u"", S_OK}}, "thread", 393},
        {0x4CC11026, {{3, u"", S_OK}}, "thread", 398},
    };
    std::lock_guard l(m);
    for (const Want& w : wants) {
        auto it = std::find_if(seen.begin(), seen.end(),
                               [&](const SeenEvent& e) { return e.id == w.id; });
        ASSERT_NE(it, seen.end()) << std::hex << w.id;
        EXPECT_EQ(it->args, w.args) << std::hex << w.id;
        EXPECT_EQ(it->file, w.file) << std::hex << w.id;
        EXPECT_EQ(it->line, w.line) << std::hex << w.id;
    }
}

TEST_F(ScannerMgrTest, CaseOfTheClientNameMatters) {
    {
        std::lock_guard lock(S().mu);
        S().engines = {{u"exchangeinformationstore", 1, 0, u"ScriptEngine.dll"},
                       {kStoreClientName, 0, 0, u"ScriptEngine.dll"},
                       {kStoreClientName, 2, 0, u"ScriptEngine.dll"}};
    }
    ASSERT_EQ(S_OK, Init());
    DWORD in = 0, out = 0;
    m_mgr->CountWorkers(&in, &out);
    EXPECT_EQ(2u, in);  // the last record of the exact name decides
    EXPECT_EQ(0u, out);
}

// The SMTP client runs as many in-process engines as the anti-spam section has engine
// copies; the store client keeps its pool's counts.
TEST_F(ScannerMgrTest, TheSmtpClientRunsTheAntiSpamEngineCopies) {
    struct Case {
        const char16_t* client;
        DWORD inProc, outProc, copies;
        DWORD wantIn, wantOut;
    } cases[] = {
        {kSmtpClientName, 1, 0, 4, 4, 0},  {kSmtpClientName, 5, 0, 2, 2, 0},
        {kSmtpClientName, 1, 0, 0, 1, 0},  // no anti-spam section: the pool decides
        {kSmtpClientName, 0, 0, 3, 0, 0},  // the copies make no in-process pool of none
        {kStoreClientName, 1, 0, 3, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(platform::ToUtf8(c.client) + " copies " + std::to_string(c.copies));
        {
            std::lock_guard lock(S().mu);
            S().engines = {{c.client, c.inProc, c.outProc, u"ScriptEngine.dll"}};
            S().spamEngineCopies = c.copies;
        }
        if (c.wantIn + c.wantOut == 0) {
            EXPECT_EQ(E_FAIL, Init(c.client));
            continue;
        }
        ASSERT_EQ(S_OK, Init(c.client));
        DWORD in = 0, out = 0;
        m_mgr->CountWorkers(&in, &out);
        EXPECT_EQ(c.wantIn, in);
        EXPECT_EQ(c.wantOut, out);
        EXPECT_EQ(DWORD(sresultAvClean), Scan("ordinary content", 60000).status);
        EXPECT_EQ(S_OK, m_mgr->Term());
    }
    // A restart reads the copies again.
    {
        std::lock_guard lock(S().mu);
        S().engines = {{kSmtpClientName, 1, 0, u"ScriptEngine.dll"}};
        S().spamEngineCopies = 2;
    }
    ASSERT_EQ(S_OK, Init(kSmtpClientName));
    {
        std::lock_guard lock(S().mu);
        S().spamEngineCopies = 3;
    }
    EXPECT_EQ(SCANMGR_S_RESTARTED, m_mgr->RestartEngines());
    DWORD in = 0, out = 0;
    m_mgr->CountWorkers(&in, &out);
    EXPECT_EQ(3u, in);
    EXPECT_EQ(S_OK, m_mgr->Term());
}

TEST_F(ScannerMgrTest, ScanReportsTheEngineAnswer) {
    ASSERT_EQ(S_OK, Init());
    std::string before = InitCount();
    struct Case {
        std::string content;
        DWORD status;
        std::string name;
        DWORD verdict;
    } cases[] = {
        {"ordinary content", sresultAvClean, "", 0},
        {"#!tvgscript status=3 name=Test:Virus", sresultAvInfected, "Test:Virus", 0},
        {"#!tvgscript status=4 name=Heur", sresultAvSuspicious, "Heur", 0},
        {"#!tvgscript status=1 verdict=9", sresultAvClean, "", 9},
        {"#!tvgscript fail=0x80040001", sresultAvScanError, "", 0},  // this object only
    };
    for (const auto& c : cases) {
        Answer a = Scan(c.content);
        EXPECT_EQ(S_OK, a.hr) << c.content;
        EXPECT_EQ(c.status, a.status) << c.content;
        EXPECT_EQ(c.name, a.name) << c.content;
        EXPECT_EQ(c.verdict, a.verdict) << c.content;
    }
    EXPECT_EQ(before, InitCount());  // none of these restarted the engine
    EXPECT_EQ(E_INVALIDARG, m_mgr->Scan(GUID{}, 0, INFINITE, nullptr));
    EXPECT_EQ(E_NOTIMPL, m_mgr->Reserved5(0, 0, 0, 0));
    EXPECT_EQ(E_NOTIMPL, m_mgr->Reserved6());
}

TEST_F(ScannerMgrTest, EngineFailureRestartsTheEngine) {
    ASSERT_EQ(S_OK, Init());
    std::string first = InitCount();
    Answer a = Scan("#!tvgscript fail=0x80004005");
    EXPECT_EQ(S_OK, a.hr);
    EXPECT_EQ(DWORD(sresultAvScanError), a.status);
    EXPECT_NE(first, InitCount());
}

TEST_F(ScannerMgrTest, HungEngineTimesOutAndIsReplaced) {
    ASSERT_EQ(S_OK, Init());
    std::string first = InitCount();
    Answer a = Scan("#!tvgscript hang", 200);
    EXPECT_EQ(S_OK, a.hr);
    EXPECT_EQ(DWORD(sresultAvTimeout), a.status);
    Answer next = Scan("#!tvgscript status=3 name=Next", 30000);
    EXPECT_EQ(DWORD(sresultAvInfected), next.status);
    EXPECT_EQ("Next", next.name);
    EXPECT_NE(first, InitCount());
}

TEST_F(ScannerMgrTest, WorkerWithoutEngineAnswersScanError) {
    ASSERT_EQ(S_OK, Init());
    SetEngineInitFails(true);
    // The failure restarts the engine, which cannot start again.
    EXPECT_EQ(DWORD(sresultAvScanError), Scan("#!tvgscript fail=0x80004005").status);
    Answer a = Scan("ordinary content");
    EXPECT_EQ(S_OK, a.hr);
    EXPECT_EQ(DWORD(sresultAvScanError), a.status);  // never an untouched record
    SetEngineInitFails(false);
    EXPECT_EQ(DWORD(sresultAvScanError), Scan("ordinary content").status);  // retries the engine
    EXPECT_EQ(DWORD(sresultAvClean), Scan("ordinary content").status);
}

TEST_F(ScannerMgrTest, QueueLimitRefusesAtOnceAndTermEndsQueuedTasksAsNotScanned) {
    UseEngines(1, u"ScriptEngine.dll", 1);
    ASSERT_EQ(S_OK, Init());
    auto first =
        std::async(std::launch::async, [&] { return Scan("#!tvgscript touch=busy hang"); });
    ASSERT_TRUE(WaitForMarker("busy"));
    // The worker is busy; of two more tasks one fits the queue and the other is
    // refused at once.
    auto scanOne = [&] {
        GUID id = hosttest::PutObject(m_store.get(), "waiting content");
        ScanResultT r{};
        r.dwStatus = 77;
        HRESULT hr = m_mgr->Scan(id, 1, INFINITE, &r);
        return std::make_pair(hr, r.dwStatus);
    };
    auto b = std::async(std::launch::async, scanOne);
    auto c = std::async(std::launch::async, scanOne);
    std::future<std::pair<HRESULT, DWORD>>* refused = nullptr;
    std::future<std::pair<HRESULT, DWORD>>* waitingTask = nullptr;
    for (int i = 0; i < 6000 && !refused; ++i) {
        if (b.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready) {
            refused = &b;
            waitingTask = &c;
        } else if (c.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready) {
            refused = &c;
            waitingTask = &b;
        }
    }
    ASSERT_NE(nullptr, refused);
    EXPECT_EQ(E_OUTOFMEMORY, refused->get().first);
    auto term = std::async(std::launch::async, [&] { return m_mgr->Term(); });
    auto waiting = waitingTask->get();
    EXPECT_EQ(S_OK, waiting.first);
    EXPECT_EQ(DWORD(sresultAvNonScanned), waiting.second);
    // Let the hung check go so the worker can stop.
    HMODULE lib = GetModuleHandleW(u"ScriptEngine");
    ASSERT_NE(nullptr, lib);
    reinterpret_cast<engineapi::CancelCurrentTaskFn>(GetProcAddress(lib, "cancelCurrentTask"))();
    EXPECT_EQ(S_OK, term.get());
    first.get();
}

// A check that finds an engine of this process idle runs on the caller's thread; the
// engine counts as its worker's all the same: two engines and a queue of one admit
// two checks and one waiting, the next is refused at once, and the waiting one is
// taken by a worker as soon as a caller gives its engine back.
TEST_F(ScannerMgrTest, EnginesLentToCallersStillBoundTheChecks) {
    UseEngines(2, u"ScriptEngine.dll", 1);
    ASSERT_EQ(S_OK, Init());
    auto a = std::async(std::launch::async, [&] { return Scan("#!tvgscript touch=lent-a hang"); });
    auto b = std::async(std::launch::async, [&] { return Scan("#!tvgscript touch=lent-b hang"); });
    ASSERT_TRUE(WaitForMarker("lent-a"));
    ASSERT_TRUE(WaitForMarker("lent-b"));
    auto scanOne = [&] {
        GUID id = hosttest::PutObject(m_store.get(), "waiting content");
        ScanResultT r{};
        r.dwStatus = 77;
        HRESULT hr = m_mgr->Scan(id, 1, INFINITE, &r);
        m_store->DeleteObject(id);
        return std::make_pair(hr, r.dwStatus);
    };
    auto c = std::async(std::launch::async, scanOne);
    auto d = std::async(std::launch::async, scanOne);
    auto* refused = &c;
    auto* waiting = &d;
    for (int i = 0; i < 6000; ++i) {
        if (c.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready) break;
        if (d.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready) {
            std::swap(refused, waiting);
            break;
        }
    }
    ASSERT_EQ(std::future_status::ready, refused->wait_for(std::chrono::seconds(0)));
    EXPECT_EQ(E_OUTOFMEMORY, refused->get().first);
    EXPECT_EQ(std::future_status::timeout, waiting->wait_for(std::chrono::milliseconds(100)));

    HMODULE lib = GetModuleHandleW(u"ScriptEngine");
    ASSERT_NE(nullptr, lib);
    reinterpret_cast<engineapi::CancelCurrentTaskFn>(GetProcAddress(lib, "cancelCurrentTask"))();
    ASSERT_EQ(std::future_status::ready, waiting->wait_for(std::chrono::seconds(60)));
    auto queued = waiting->get();
    EXPECT_EQ(S_OK, queued.first);
    EXPECT_EQ(DWORD(sresultAvClean), queued.second);
    a.get();
    b.get();

    // Callers one after another, and control operations between their checks, find
    // the engines as they left them.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(DWORD(sresultAvClean), Scan("one after another").status);
    EXPECT_EQ(SCANMGR_S_RESTARTED, m_mgr->RestartEngines());
    EXPECT_EQ(DWORD(sresultAvInfected), Scan("#!tvgscript status=3 name=After").status);
    EXPECT_EQ(S_OK, m_mgr->Term());
}

TEST_F(ScannerMgrTest, ControlOperations) {
    EXPECT_EQ(SCANMGR_E_RELOAD, m_mgr->ReloadSettings());
    EXPECT_EQ(SCANMGR_E_RESTART, m_mgr->RestartEngines());
    ASSERT_EQ(S_OK, Init());
    std::string first = InitCount();
    EXPECT_EQ(SCANMGR_S_RELOADED, m_mgr->ReloadSettings());
    EXPECT_NE(first, InitCount());  // the store client's engines start afresh

    // A restart reads the pool sizes again.
    UseEngines(2, u"ScriptEngine.dll");
    EXPECT_EQ(SCANMGR_S_RESTARTED, m_mgr->RestartEngines());
    DWORD in = 0, out = 0;
    m_mgr->CountWorkers(&in, &out);
    EXPECT_EQ(2u, in);

    // A failed restart is a failure and stops scans until one succeeds. (One worker:
    // hosts in one process share the engine library, which starts with the first.)
    UseEngines(1, u"ScriptEngine.dll");
    SetEngineInitFails(true);
    HRESULT hr = m_mgr->RestartEngines();
    EXPECT_EQ(SCANMGR_E_RESTART, hr);
    EXPECT_TRUE(FAILED(hr));
    EXPECT_EQ(E_UNEXPECTED, Scan("refused while failed").hr);
    SetEngineInitFails(false);
    EXPECT_EQ(SCANMGR_S_RESTARTED, m_mgr->RestartEngines());
    EXPECT_EQ(DWORD(sresultAvClean), Scan("accepted again").status);
}

TEST_F(ScannerMgrTest, SmtpClientReloadsItsEngineInPlace) {
    ASSERT_EQ(S_OK, Init(kSmtpClientName));
    std::string first = InitCount();
    EXPECT_EQ(SCANMGR_S_RELOADED, m_mgr->ReloadSettings());
    EXPECT_EQ(first, InitCount());  // reloaded, not stopped and started again
}

TEST_F(ScannerMgrTest, AsynchronousTasksAreTakenButNeverWrittenThrough) {
    class Sink : public platform::ComObject<Sink, IScannerRegistration> {
    public:
        HRESULT RegisterScanner(IUnknown*, BSTR) override { return S_OK; }
        HRESULT UnregisterScanner(IUnknown*, BSTR) override { return S_OK; }
    };
    ComPtr<Sink> sink;
    ASSERT_EQ(S_OK, Sink::CreateObject(sink.put()));
    EXPECT_EQ(E_UNEXPECTED, m_mgr->ScanAsync(GUID{}, sink.get(), 1, 0, 0));
    ASSERT_EQ(S_OK, Init());
    EXPECT_EQ(E_INVALIDARG, m_mgr->ScanAsync(GUID{}, nullptr, 1, 0, 0));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(S_OK, m_mgr->ScanAsync(GUID{}, sink.get(), 1, 0, 0));
    // The worker goes on with ordinary scans behind them.
    EXPECT_EQ(DWORD(sresultAvClean), Scan("after the asynchronous ones").status);
}

TEST_F(ScannerMgrTest, RealEngineOnMailSamplesAndBasesInformation) {
    std::u16string bases = hosttest::MakeBases();
    UseEngines(1, u"ZimssAdapter.dll");
    ASSERT_EQ(S_OK, Init());
    Answer infected = Scan(zimss_test::MimeMessage("eicar.com", zimss_test::Eicar()), 60000);
    EXPECT_EQ(S_OK, infected.hr);
    EXPECT_EQ(DWORD(sresultAvInfected), infected.status);
    EXPECT_EQ("EICAR-Test-File", infected.name);
    EXPECT_EQ(DWORD(sresultAvClean),
              Scan(zimss_test::MimeMessage("notes.txt", "Meeting at ten."), 60000).status);
    Answer locked =
        Scan(zimss_test::MimeMessage("secret.zip", zimss_test::Zip("a.doc", "words", true)), 60000);
    EXPECT_EQ(DWORD(sresultAvDamaged), locked.status);
    EXPECT_EQ("Heuristics.Encrypted.Zip", locked.name);

    std::lock_guard lock(S().mu);
    EXPECT_GE(S().commits, 1);
    EXPECT_EQ(2u, S().virusCount);
    EXPECT_NE(0u, S().dbTime.dwLowDateTime | S().dbTime.dwHighDateTime);
}

// Ten small zip bombs queued ahead of a message with the EICAR file, against the
// default four engine workers: each bomb stops at one of the engine's limits and is
// answered "not scanned", none holds its worker for long, and the message behind them
// is found infected within the minute (a guard against a worker held for minutes,
// as each bomb was when its scan ran to the engine's old two-minute limit). The scans
// carry no time limit of their own: only the engine's limits bound them.
TEST_F(ScannerMgrTest, ZipBombsAheadOfAVirusAreNotScannedAndHoldNoWorker) {
    hosttest::MakeBases();
    {
        std::lock_guard lock(S().mu);
        S().taskQueue = 15;
        S().engines = {{kStoreClientName, 4, 0, u"ZimssAdapter.dll"},
                       {kSmtpClientName, 1, 0, u"ScriptEngine.dll"}};
    }
    ASSERT_EQ(S_OK, Init());
    const auto bombs = zimss_test::ZipBombs();
    // Joined threads rather than futures: a thread whose result is in but that has not
    // yet ended when the program exits leaves its C library buffers to the leak check.
    std::vector<Answer> ahead(10);
    std::vector<std::jthread> scanning;
    for (std::size_t i = 0; i < ahead.size(); ++i) {
        std::string mail = zimss_test::MimeMessage("bomb.zip", bombs[i % bombs.size()].bytes);
        scanning.emplace_back([this, &ahead, i, mail = std::move(mail)] { ahead[i] = Scan(mail); });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let them queue first
    const auto queued = std::chrono::steady_clock::now();
    Answer infected = Scan(zimss_test::MimeMessage("eicar.com", zimss_test::Eicar()));
    const auto waited = std::chrono::steady_clock::now() - queued;
    for (auto& t : scanning) t.join();
    EXPECT_EQ(DWORD(sresultAvInfected), infected.status);
    EXPECT_EQ("EICAR-Test-File", infected.name);
    EXPECT_LT(waited, std::chrono::seconds(60));
    for (std::size_t i = 0; i < ahead.size(); ++i) {
        EXPECT_EQ(S_OK, ahead[i].hr);
        EXPECT_EQ(DWORD(sresultAvNonScanned), ahead[i].status)
            << bombs[i % bombs.size()].what << ": " << ahead[i].name;
    }
}

TEST(ScannerMgrClass, OneObjectPerProcessThroughTheRegistry) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    hosttest::RegisterStoreAndHost();
    hosttest::RegisterLibrary(platform::testing::BinDir() + "/libScanner.so");
    ComPtr<IScannerMgr> a;
    ComPtr<IScannerMgrControl> b;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_ScannerMgr, nullptr, CLSCTX_ALL, IID_IScannerMgr,
                                     a.put_void()));
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_ScannerMgr, nullptr, CLSCTX_ALL, IID_IScannerMgrControl,
                                     b.put_void()));
    ComPtr<IUnknown> ua, ub;
    a->QueryInterface(IID_IUnknown, ua.put_void());
    b->QueryInterface(IID_IUnknown, ub.put_void());
    EXPECT_EQ(ua.get(), ub.get());
    CLSID byProgId{};
    EXPECT_EQ(S_OK, CLSIDFromProgID(u"TVG4Exchange.Scanner.ScannerMgr", &byProgId));
    EXPECT_EQ(CLSID_ScannerMgr, byProgId);
}

}  // namespace

namespace {

// Engines in local-server engine hosts: their own process, ended on a time-out
// and started again after it was killed or crashed.
class LocalServerEngineTest : public ScannerMgrTest {
protected:
    void SetUp() override {
        ScannerMgrTest::SetUp();
        ASSERT_EQ(0, hosttest::RunProgram(platform::testing::BinDir() + "/tvgenginehost",
                                          {"-RegServer"}));
        std::lock_guard lock(S().mu);
        S().engines = {{kStoreClientName, 0, 1, u"ScriptEngine.dll"}};
    }
    void TearDown() override {
        // The host program outlives its objects; end it so nothing of it is left.
        DWORD pid = HostPid();
        if (m_mgr) m_mgr->Term();
        if (HANDLE h = pid ? OpenProcess(PROCESS_TERMINATE, FALSE, pid) : nullptr) {
            TerminateProcess(h, 0);
            WaitForSingleObject(h, 30000);
            CloseHandle(h);
        }
        ScannerMgrTest::TearDown();
    }
    DWORD HostPid() {
        std::string name = Scan("#!tvgscript name=@pid", 60000).name;
        return name.rfind("pid#", 0) == 0 ? DWORD(std::stoul(name.substr(4))) : 0;
    }
};

// An engine library cancels process-wide, and a hung host is ended as a whole: each
// worker's engine lives in a host process of its own, so one worker's time-out never
// touches another worker's check.
TEST_F(LocalServerEngineTest, ATimeOutInOneWorkerLeavesTheOtherWorkersCheckAlone) {
    {
        std::lock_guard lock(S().mu);
        S().engines = {{kStoreClientName, 0, 2, u"ScriptEngine.dll"}};
    }
    ASSERT_EQ(S_OK, Init());
    DWORD in = 0, out = 0;
    m_mgr->CountWorkers(&in, &out);
    ASSERT_EQ(2u, out);
    auto slow = std::async(std::launch::async, [&] {
        return Scan("#!tvgscript touch=slow sleep=4000 status=3 name=Slow.Virus", 60000);
    });
    ASSERT_TRUE(WaitForMarker("slow"));
    // The other worker takes this one; it hangs, times out, and its host is ended.
    EXPECT_EQ(DWORD(sresultAvTimeout), Scan("#!tvgscript hang", 300).status);
    Answer a = slow.get();
    EXPECT_EQ(S_OK, a.hr);
    EXPECT_EQ(DWORD(sresultAvInfected), a.status);
    EXPECT_EQ("Slow.Virus", a.name);
}

TEST_F(LocalServerEngineTest, TimeOutEndsTheHostProcessAndKillsAreSurvived) {
    ASSERT_EQ(S_OK, Init());
    DWORD in = 0, out = 0;
    m_mgr->CountWorkers(&in, &out);
    EXPECT_EQ(1u, out);
    DWORD first = HostPid();
    ASSERT_NE(0u, first);
    EXPECT_NE(GetCurrentProcessId(), first);
    HANDLE watch = OpenProcess(SYNCHRONIZE, FALSE, first);
    ASSERT_NE(nullptr, watch);

    // A hung engine: the scan times out and the host's process is ended.
    Answer a = Scan("#!tvgscript hang", 300);
    EXPECT_EQ(S_OK, a.hr);
    EXPECT_EQ(DWORD(sresultAvTimeout), a.status);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(watch, 30000));
    CloseHandle(watch);
    DWORD second = HostPid();
    ASSERT_NE(0u, second);
    EXPECT_NE(first, second);

    // Killed from outside: the next scan fails and restarts it, then scans work.
    HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, second);
    ASSERT_NE(nullptr, h);
    ASSERT_TRUE(TerminateProcess(h, 9));
    WaitForSingleObject(h, 30000);
    CloseHandle(h);
    EXPECT_EQ(DWORD(sresultAvScanError), Scan("after the kill", 60000).status);
    DWORD third = HostPid();
    EXPECT_NE(0u, third);
    EXPECT_NE(second, third);

    // An engine that crashes the host on an object.
    EXPECT_EQ(DWORD(sresultAvScanError), Scan("#!tvgscript crash", 60000).status);
    EXPECT_EQ(DWORD(sresultAvInfected), Scan("#!tvgscript status=3 name=AfterCrash", 60000).status);
}

}  // namespace

// A task wakes one idle worker, the one that went idle last; a worker that takes a
// task with more queued wakes the next, and a worker chosen for a task that stops
// for something else hands the task on: no task is left waiting for the next caller.
TEST(ScanQueue, TasksWakeTheLastIdleWorkerAndNoneIsLeftBehind) {
    scanner::CScanQueue queue;
    queue.SetLimit(10);
    queue.WorkerStarted();
    HANDLE a = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE b = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    auto signaled = [](HANDLE e) { return WaitForSingleObject(e, 0) == WAIT_OBJECT_0; };
    scanner::CScanTask task(true), out(true);

    ASSERT_TRUE(queue.GoIdle(a));
    ASSERT_TRUE(queue.GoIdle(b));
    ASSERT_EQ(S_OK, queue.Push(task));
    EXPECT_TRUE(signaled(b));
    EXPECT_FALSE(signaled(a)) << "a second worker woken";
    queue.LeaveIdle(b, true);
    EXPECT_EQ(S_OK, queue.Pop(&out));
    EXPECT_EQ(E_FAIL, queue.Pop(&out));

    // Queued while every worker was busy: a worker looks before it waits.
    queue.LeaveIdle(a, false);
    ASSERT_EQ(S_OK, queue.Push(task));
    ASSERT_EQ(S_OK, queue.Push(task));
    EXPECT_FALSE(queue.GoIdle(a));
    ASSERT_FALSE(queue.GoIdle(b));
    EXPECT_EQ(S_OK, queue.Pop(&out));
    // Taking the last one wakes nobody.
    ASSERT_FALSE(queue.GoIdle(a));
    EXPECT_EQ(S_OK, queue.Pop(&out));
    EXPECT_FALSE(signaled(a));

    // Two queued with two idle: the first take passes the second task on.
    ASSERT_TRUE(queue.GoIdle(a));
    ASSERT_TRUE(queue.GoIdle(b));
    ASSERT_EQ(S_OK, queue.Push(task));  // wakes b
    queue.LeaveIdle(b, true);
    ASSERT_EQ(S_OK, queue.Push(task));  // wakes a
    EXPECT_TRUE(signaled(b));
    EXPECT_TRUE(signaled(a));
    queue.LeaveIdle(a, true);
    EXPECT_EQ(S_OK, queue.Pop(&out));
    EXPECT_EQ(S_OK, queue.Pop(&out));

    // Chosen for a task but stopping instead: the task goes to the other idle worker.
    ASSERT_TRUE(queue.GoIdle(a));
    ASSERT_TRUE(queue.GoIdle(b));
    ASSERT_EQ(S_OK, queue.Push(task));  // wakes b
    EXPECT_TRUE(signaled(b));
    queue.LeaveIdle(b, false);
    EXPECT_TRUE(signaled(a)) << "the task was left behind";
    queue.LeaveIdle(a, true);
    EXPECT_EQ(S_OK, queue.Pop(&out));

    // A leftover wake-up while still listed: leaving takes the worker off the stack,
    // so a later task does not go to it.
    ASSERT_TRUE(queue.GoIdle(a));
    queue.LeaveIdle(a, true);
    ASSERT_TRUE(queue.GoIdle(b));
    ASSERT_EQ(S_OK, queue.Push(task));
    EXPECT_TRUE(signaled(b));
    EXPECT_FALSE(signaled(a));
    queue.LeaveIdle(b, true);
    EXPECT_EQ(S_OK, queue.Pop(&out));
    queue.WorkerEnded();
    CloseHandle(a);
    CloseHandle(b);
}

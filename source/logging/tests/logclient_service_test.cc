// The agent's reading of the logger section and the service's log object: settings and
// defaults, the service's files, events forwarded by other processes, and the reload
// that re-reads the section and tells the other processes.
#include "logging/logclient_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <type_traits>

#include "common/fileutils.h"
#include "fakes.h"
#include "logging/logfile.h"
#include "logtext.h"
#include "platform/com.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/wintime.h"
#include "testing/temp_root.h"

namespace {

using namespace logclient;
using logtest::FakeCfgMgr;
using logtest::FakeTraceCfg;
using logtest::TraceValues;

using logtest::Utf16File;

// The tests run the agent and the whole service log object against the fake configuration manager,
// then look at the settings kept and at the text of the files written. The service tests go
// through SetCfgMgr, Start, some events and Stop, and read a file only after Stop. New settings
// from a reload are applied on another thread, so that result is polled with this helper, which
// tries 3000 times at 10 ms, about 30 seconds, and then once more.
template <class F>
bool WaitFor(F done) {
    // A guard against a hang only; the condition normally holds within milliseconds.
    for (int i = 0; i < 3000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// Takes the name from CLogFile itself, so the tests do not repeat the naming scheme. The day is
// that of the call.
std::u16string Today(const std::u16string& folder, const std::u16string& prefix) {
    return CLogFile::FileName(folder, prefix, CLogFile::DateKeyOf(platform::NowTicks()), 0);
}

TEST(ReadTraceCfg, SettingsFromTheSection) {
    const std::u16string exe = u"C:\\Program Files\\ZTR\\";
    struct Case {
        int count, life;
        std::u16string path;
        int wantCount, wantLife;
        std::u16string wantFolder;
    } cases[] = {
        {0, 0, u"", 5, 62'208'000, exe + u"logs"},
        {3, 60, u"D:\\Logs", 3, 60, u"D:\\Logs"},
        {-2, -1, u"trace", 5, 62'208'000, exe + u"trace"},
        {7, 1440, u"\\\\srv\\share\\logs", 7, 1440, u"\\\\srv\\share\\logs"},
    };
    // A count or life of zero or less is replaced by the default. An empty path means the logs
    // folder below the program folder, a relative one is put below the program folder, and a drive
    // or UNC path is taken as it is.
    for (const Case& c : cases) {
        TraceValues v;
        v.fileCount = c.count;
        v.lifeSpan = c.life;
        v.path = c.path;
        // The first two fields of the second rule differ, 209 and 203, so the check of the
        // category below would notice if they were swapped.
        v.rules = {{200, 200, 2, 3}, {209, 203, 128, 4}};
        platform::ComPtr<FakeTraceCfg> cfg;
        ASSERT_EQ(FakeTraceCfg::CreateObject(cfg.put(), v), S_OK);
        LogSettings s;
        ASSERT_EQ(CLogAgent::ReadTraceCfg(cfg.get(), exe, s), S_OK);
        EXPECT_EQ(s.fileCount, c.wantCount);
        EXPECT_EQ(s.lifeSpan, c.wantLife);
        EXPECT_EQ(s.logFolder, c.wantFolder);
        ASSERT_EQ(s.rules.size(), 2u);
        EXPECT_EQ(s.rules[1].category, 203);
        EXPECT_EQ(s.rules[1].destination, 128);
    }
}

// The vtable slot a virtual member function pointer names: in this ABI such a pointer
// holds 1 + the slot's byte offset.
template <class M>
std::ptrdiff_t SlotOf(M member) {
    // The two words of a member function pointer in this ABI. Only the first is needed; the second
    // adjusts the object pointer.
    struct {
        std::uintptr_t ptr;
        std::ptrdiff_t adjust;
    } raw;
    // Stops the build where member pointers have another size, since the copy below would then be
    // meaningless.
    static_assert(sizeof member == sizeof raw);
    std::memcpy(&raw, &member, sizeof raw);
    // With eight-byte pointers a stored value of 17 means byte offset 16, which is slot 2.
    return std::ptrdiff_t((raw.ptr - 1) / sizeof(void*));
}

TEST(LogAgent, OperationsComeBeforeTheDestructorInSlotOrder) {
    // These numbers pin the order of declaration: a virtual method added ahead of one of these
    // four would shift the slots of those after it.
    EXPECT_EQ(SlotOf(&CLogAgent::Start), 0);
    EXPECT_EQ(SlotOf(&CLogAgent::Stop), 1);
    EXPECT_EQ(SlotOf(&CLogAgent::AddSinks), 2);
    EXPECT_EQ(SlotOf(&CLogAgent::Reconfigure), 3);
    // The destructor is added as the next slot by the configured agent.
    EXPECT_FALSE(std::has_virtual_destructor_v<CLogAgent>);
    EXPECT_TRUE(std::has_virtual_destructor_v<CLogAgentCfg>);
}

TEST(ReadTraceCfg, FailingRulesMeanDefaultsForEverything) {
    TraceValues v;
    v.fileCount = 3;
    v.path = u"D:\\Logs";
    v.failFilterSettings = true;
    platform::ComPtr<FakeTraceCfg> cfg;
    ASSERT_EQ(FakeTraceCfg::CreateObject(cfg.put(), v), S_OK);
    LogSettings s;
    // The file count and the path can be read here, but one failing part makes the whole read
    // fail.
    EXPECT_EQ(CLogAgent::ReadTraceCfg(cfg.get(), u"C:\\x\\", s), E_FAIL);
    // Replaces everything, so neither the count of 3 nor the folder from the section survives a
    // failed read.
    ASSERT_EQ(CLogAgent::SetDefaultLogSettings(u"C:\\x\\", s), S_OK);
    EXPECT_EQ(s.fileCount, 5);
    EXPECT_EQ(s.lifeSpan, 62'208'000);
    EXPECT_EQ(s.logFolder, u"C:\\x\\logs");
    FilteringRule* rules = nullptr;
    UINT count = 0;
    // The expected rules come from the library with level 4, so this test follows its default set
    // instead of listing it.
    ASSERT_EQ(Log::GenerateDefaultFilteringRules(&rules, &count, 4), S_OK);
    ASSERT_EQ(s.rules.size(), count);
    for (UINT i = 0; i < count; ++i) {
        EXPECT_EQ(s.rules[i].category, rules[i].category);
        EXPECT_EQ(s.rules[i].level, 4);
    }
    // The library allocated the array, so its own function has to free it.
    Log::FreeFilteringRules(rules);
}

class ServiceLogTest : public ::testing::Test {
protected:
    platform::ComPtr<FakeCfgMgr> mgr;
    void SetUp() override {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        ASSERT_EQ(FakeCfgMgr::CreateObject(mgr.put()), S_OK);
    }
    void TearDown() override {
        // Also runs when an ASSERT ended the test before its own Stop, so the library is not left
        // running for the next test. It comes before COM is shut down because sinks can hold
        // interfaces.
        Log::Stop();
        CoUninitialize();
    }
    static TraceValues Section(const std::u16string& path, int level) {
        TraceValues v;
        v.fileCount = 5;
        v.lifeSpan = 1440;
        v.path = path;
        // The single rule is for category 1, that of the 0x4010 ids, and sends to both the service
        // log and the anti-spam log. Level 4 lets 0x40100001 through; level 0 filters it out.
        v.rules = {{0, 1, int(Log::kDestServiceLog | Log::kDestAntiSpamLog), level}};
        return v;
    }
    // Makes the strings aA, aB, aC and so on, so that each argument can be recognised by its
    // place. The caller owns the array and must clear it or pass it to something that does.
    static VARIANT Strings(int n) {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_ARRAY | VT_BSTR;
        v.parray = SafeArrayCreateVector(VT_BSTR, 0, ULONG(n));
        for (LONG i = 0; i < n; ++i) {
            std::u16string s = u"a" + std::u16string(1, char16_t(u'A' + i));
            BSTR b = SysAllocString(s.c_str());
            SafeArrayPutElement(v.parray, &i, b);
            // SafeArrayPutElement stores a copy, so the original is freed here.
            SysFreeString(b);
        }
        return v;
    }
};

TEST_F(ServiceLogTest, ForwardedEventsReachTheServiceFiles) {
    mgr->Set(Section(u"C:\\svclogs", 4));
    // The second argument turns on the anti-spam file, which is checked at the end.
    CServiceLog log(nullptr, true);
    // A null manager is refused without harm: the real one is accepted right after.
    EXPECT_EQ(log.SetCfgMgr(nullptr), E_POINTER);
    ASSERT_EQ(log.SetCfgMgr(static_cast<ICfgMgr*>(mgr.get())), S_OK);
    ASSERT_EQ(log.Start(), S_OK);
    EXPECT_TRUE(log.Agent().Configured());

    ILogEventReport* report = nullptr;
    ASSERT_EQ(log.QueryInterface(IID_ILogEventReport, reinterpret_cast<void**>(&report)), S_OK);
    EXPECT_EQ(log.QueryInterface(IID_ICfgMgr, reinterpret_cast<void**>(&report)), E_NOINTERFACE);
    // Two more than an event can hold. The file must show aA to aJ and drop the rest.
    VARIANT twelve = Strings(12);
    FILETIME at = platform::TicksToFileTime(platform::NowTicks());
    EXPECT_EQ(log.ReportEvent(0x40100001, at.dwLowDateTime, at.dwHighDateTime, &twelve, nullptr),
              S_OK);
    // ReportEvent takes the array out of the caller's VARIANT and leaves it empty, so there is
    // nothing to clear here.
    EXPECT_EQ(twelve.vt, VT_EMPTY);
    EXPECT_EQ(log.ReportEvent(0x40100002, at.dwLowDateTime, at.dwHighDateTime, nullptr, nullptr),
              S_OK);
    // Several at once, in order; the items stay the caller's.
    ILogEventBatchReport* batch = nullptr;
    ASSERT_EQ(log.QueryInterface(IID_ILogEventBatchReport, reinterpret_cast<void**>(&batch)), S_OK);
    // The second item has an empty VARIANT, which counts as no arguments: its line ends after the
    // id column.
    LogEventItem items[2] = {{0x40100003, at.dwLowDateTime, at.dwHighDateTime, Strings(2), nullptr},
                             {0x40100004, at.dwLowDateTime, at.dwHighDateTime, {}, nullptr}};
    EXPECT_EQ(batch->ReportEvents(2, items), S_OK);
    // Unlike the single call, the batch call leaves the arrays with the caller, who clears them.
    EXPECT_EQ(items[0].args.vt, VARTYPE(VT_ARRAY | VT_BSTR));
    VariantClear(&items[0].args);
    // Stops the log before the files are read, so that the events reported above are in them.
    ASSERT_EQ(log.Stop(), S_OK);

    std::u16string main = Utf16File(Today(u"C:\\svclogs", u"zimtvgesrv"));
    EXPECT_NE(main.find(u"\t0x40100001\t<aA><aB><aC><aD><aE><aF><aG><aH><aI><aJ>\r\n"),
              std::u16string::npos);
    EXPECT_EQ(main.find(u"<aK>"), std::u16string::npos);
    EXPECT_NE(main.find(u"\t0x40100002\t\r\n"), std::u16string::npos);
    const auto third = main.find(u"\t0x40100003\t<aA><aB>\r\n");
    ASSERT_NE(third, std::u16string::npos);
    // The search starts at the third event's line, so it succeeds only if the batch was written in
    // order.
    EXPECT_NE(main.find(u"\t0x40100004\t\r\n", third), std::u16string::npos);
    // The anti-spam log exists with the flag; both share the rule's destinations.
    EXPECT_NE(Utf16File(Today(u"C:\\svclogs", u"zadivu")).find(u"0x40100002"),
              std::u16string::npos);
}

TEST_F(ServiceLogTest, ReloadAppliesTheNewSectionAndTellsTheOthers) {
    mgr->Set(Section(u"C:\\before", 4));
    CServiceLog log;
    // Without a configuration manager there is no section to read again.
    EXPECT_EQ(log.Reload(), E_UNEXPECTED);
    ASSERT_EQ(log.SetCfgMgr(static_cast<ICfgMgr*>(mgr.get())), S_OK);
    ASSERT_EQ(log.Start(), S_OK);
    // True from FilterEvent means that the event is dropped, so under level 4 this one passes.
    EXPECT_FALSE(Log::FilterEvent(0x40100001));

    // Plays the part of another process. It is opened before the reload so that the generation can
    // be compared: one reload must raise it by exactly one.
    CLoggerChangeSignal watcher;
    ASSERT_TRUE(watcher.Open());
    LONG before = watcher.Generation();
    mgr->Set(Section(u"C:\\after", 0));
    ASSERT_EQ(log.Reload(), S_OK);
    EXPECT_EQ(watcher.Generation(), before + 1);
    // Reload can return before the settings thread has applied the section, so the new folder is
    // waited for. The filter check after it relies on this.
    ASSERT_TRUE(WaitFor([&] { return log.Agent().LastSettings().logFolder == u"C:\\after"; }));
    EXPECT_TRUE(Log::FilterEvent(0x40100001));
    // The service's file moved with the section.
    FILETIME at = platform::TicksToFileTime(platform::NowTicks());
    // An id with error severity is used because it still reaches the file under the level 0
    // section, where 0x40100001 is filtered.
    log.ReportEvent(0xC0200003, at.dwLowDateTime, at.dwHighDateTime, nullptr, nullptr);
    ASSERT_EQ(log.Stop(), S_OK);
    EXPECT_NE(Utf16File(Today(u"C:\\after", u"zimtvgesrv")).find(u"0xc0200003"),
              std::u16string::npos);

    // Reload passes on the manager's failure code. The log is already stopped at this point, so
    // the request for the section does not depend on it running.
    mgr->failNext = 1;
    EXPECT_EQ(log.Reload(), E_FAIL);
}

TEST_F(ServiceLogTest, NothingIsAppliedBetweenStopAndStart) {
    mgr->Set(Section(u"C:\\first", 4));
    CServiceLog log;
    ASSERT_EQ(log.SetCfgMgr(static_cast<ICfgMgr*>(mgr.get())), S_OK);
    ASSERT_EQ(log.Start(), S_OK);
    ASSERT_EQ(log.Stop(), S_OK);
    // A section that reaches the settings thread after the stop registers no sink into
    // the stopped library.
    platform::ComPtr<FakeTraceCfg> late;
    ASSERT_EQ(FakeTraceCfg::CreateObject(late.put(), Section(u"C:\\late", 4)), S_OK);
    // Calls the agent directly with a section, as if it had been fetched before the stop and
    // arrived late.
    EXPECT_EQ(log.Agent().ApplyTraceCfg(static_cast<ITraceCfg*>(late.get())), E_ABORT);
    // The refusal has to come before any work on the files: not even the folder may be created,
    // and the settings of the last accepted section stay.
    EXPECT_EQ(GetFileAttributesW(u"C:\\late"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(log.Agent().LastSettings().logFolder, u"C:\\first");
    ASSERT_EQ(log.Start(), S_OK);
    // The same section object is accepted after a new start, so the refusal came from the stopped
    // state and not from the section.
    EXPECT_EQ(log.Agent().ApplyTraceCfg(static_cast<ITraceCfg*>(late.get())), S_OK);
    EXPECT_EQ(log.Agent().LastSettings().logFolder, u"C:\\late");
    ASSERT_EQ(log.Stop(), S_OK);
}

TEST_F(ServiceLogTest, ReceiverAdaptersCheckTheirInterface) {
    CServiceLog log;
    // Each adapter checks for a null receiver itself, before any sink is made from it.
    EXPECT_EQ(log.AddStatisticsSink(nullptr), E_POINTER);
    EXPECT_EQ(log.AddOutbreakSink(nullptr), E_POINTER);
    EXPECT_EQ(log.AddEventBrokerSink(nullptr), E_POINTER);
    platform::ComPtr<logtest::RecordingReport> any;
    ASSERT_EQ(logtest::RecordingReport::CreateObject(any.put()), S_OK);
    // The log was not started here, so a receiver can be added before Start. The object is only an
    // event report, and adding it succeeds all the same.
    EXPECT_EQ(log.AddEventBrokerSink(any.get()), S_OK);
}

}  // namespace

// Tests of the log library: routing by rule destination, filtering without
// allocation, sink ownership (exchange, stop), default rules, enumerators, and the
// plain names that run-time binding looks up.
#include "log/log.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/module.h"
#include "testing/temp_root.h"

// Counts every global allocation of the process, so a test can show that a path
// allocates nothing.
static std::atomic<long> g_allocations{0};
// A zero-byte request asks malloc for one byte, because malloc(0) may return null and would then
// be reported as bad_alloc. The counter is relaxed: the tests need its total, and no other memory
// is ordered by it.
void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// The nothrow form counts as well but hands a failed malloc back as null. A path that allocates
// this way would otherwise go unnoticed by the allocation test.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(n ? n : 1);
}
// Memory from the replaced operator new comes from malloc, so each replaced delete has to end in
// free. The size and nothrow variants are replaced too, so that no form falls back to a mismatched
// deallocator.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}

namespace {

// A copy of what a test compares. It owns its text, so checks made after Stop do not depend on the
// arguments of the record, which the library releases.
struct Delivered {
    DWORD id;
    DWORD argCount;
    std::u16string firstArg;
};

// What the test sinks saw; outlives the sinks (the library destroys them at Stop).
struct Capture {
    // Held by the sink methods while they change the fields below. The tests read the fields
    // without it, so events should be read once Stop has returned.
    std::mutex m;
    std::vector<Delivered> events;
    int opened = 0, closed = 0, destroyed = 0;
    // Overwritten by each Write, so it tells about the last record and stays false if none
    // arrived.
    bool formatterSet = false;
};

// Records the calls the library makes on a sink and reports success for each of them. The Capture
// is borrowed and has to outlive the sink, since even the destructor writes into it.
class TestSink : public Log::Sink {
public:
    TestSink(Capture* c, DWORD dest, DWORD format = 0) : Log::Sink(dest, format), c_(c) {}
    ~TestSink() override {
        std::lock_guard l(c_->m);
        ++c_->destroyed;
    }
    bool Open() override {
        std::lock_guard l(c_->m);
        ++c_->opened;
        return true;
    }
    bool Close() override {
        std::lock_guard l(c_->m);
        ++c_->closed;
        return true;
    }
    int Write(Log::EventRecord* r) override {
        // Answers before locking or recording, so a call without a record leaves no trace in the
        // capture.
        if (!r) return Log::kNoRecord;
        std::lock_guard l(c_->m);
        c_->formatterSet = GetFormatter() != nullptr && GetFormatter()->output != nullptr;
        // An event reported with null arguments is recorded with a count of 0 and an empty first
        // text.
        Delivered d{r->eventId, r->args ? r->args->dwCount : 0, {}};
        if (r->args && r->args->dwCount && r->args->args[0].text)
            d.firstArg = r->args->args[0].text;
        c_->events.push_back(d);
        return Log::kWritten;
    }

private:
    Capture* c_;
};

// A fixed value instead of the clock; no test looks at the time of an event.
FILETIME Now() {
    return FILETIME{1, 2};
}

// Keeps the order of delivery, so a comparison with its result checks order as well as content. It
// takes no lock: call it after Stop.
std::vector<DWORD> Ids(Capture& c) {
    std::vector<DWORD> out;
    for (auto& e : c.events) out.push_back(e.id);
    return out;
}

// Every test stops the library before its captures go out of scope: Stop
// destroys the sinks, which write into them.
class LogTest : public ::testing::Test {
protected:
    // Runs after the locals of the test body are gone, so it does not replace the Stop in the
    // body. It leaves the library stopped and without rules for the next test;
    // CategoryWithoutRuleAdmitsErrorsOnly depends on starting that way.
    void TearDown() override {
        Log::Stop();
        Log::SetFilteringRules(nullptr, 0);
    }
};

// In these ids the top two bits give the severity (01 information, 10 warning, 11 error) and bits
// 20 to 27 the category. For 0x4C810012 the top digit 4 is binary 0100, information, and the next
// two digits, C8, are 200.
constexpr DWORD kInfo200 = 0x4C810012;   // information, category 200
constexpr DWORD kError200 = 0xCC811006;  // error, category 200
constexpr DWORD kInfo201 = 0x4C918029;   // information, category 201
constexpr DWORD kInfo204 = 0x4CC10005;   // information, category 204

TEST_F(LogTest, RoutesAdmittedEventsToSinksOfTheRuleDestination) {
    Capture statistics, eventLog, raw;
    // The library takes over the sink: it destroys it at Stop, so the test keeps no pointer and
    // never deletes it.
    ASSERT_TRUE(Log::AddSink(new TestSink(&statistics, Log::kDestStatistics, 16)));
    ASSERT_TRUE(Log::AddSink(new TestSink(&eventLog, Log::kDestEventLog, 1)));
    ASSERT_TRUE(Log::AddSink(new TestSink(&raw, Log::kDestRawFile)));
    // A rule gives source, category, destination and level. The second number is the one matched
    // against the category in the event id: kInfo201 carries C9, which is 201, and so falls under
    // the second rule.
    const FilteringRule rules[] = {
        {200, 200, Log::kDestEventLog, Log::kLevelAll},
        {200, 201, Log::kDestStatistics, Log::kLevelInformation},
        {204, 204, Log::kDestEventLog, Log::kLevelErrors},
    };
    ASSERT_EQ(Log::SetFilteringRules(rules, 3), S_OK);
    ASSERT_EQ(Log::Start(), S_OK);

    // Reports the way a caller does, asking the filter first. Of the four ids, kInfo204 is skipped
    // here, because its rule admits errors and it is information.
    for (DWORD id : {kInfo200, kInfo201, kInfo204, kError200}) {
        if (Log::FilterEvent(id)) continue;
        Log::DoReportEvent(id, Now(), nullptr, {});
    }
    EXPECT_TRUE(Log::FilterEvent(kInfo204));  // rule of 204 admits errors only
    ASSERT_EQ(Log::Stop(), S_OK);             // drains the queue

    EXPECT_EQ(Ids(eventLog), (std::vector<DWORD>{kInfo200, kError200}));
    EXPECT_EQ(Ids(statistics), (std::vector<DWORD>{kInfo201}));
    // No rule here names the raw file. Its sink still gets the three admitted events, since
    // neither the event log nor the statistics destination counts as a file that already holds
    // them.
    EXPECT_EQ(Ids(raw), (std::vector<DWORD>{kInfo200, kInfo201, kError200}));
    // The test never gives the sink a formatter, so one that has an output must have been set up
    // before Write was called.
    EXPECT_TRUE(eventLog.formatterSet);
    for (Capture* c : {&statistics, &eventLog, &raw}) {
        EXPECT_EQ(c->opened, 1);
        EXPECT_EQ(c->closed, 1);
        EXPECT_EQ(c->destroyed, 1);
    }
}

TEST_F(LogTest, AnEventForEveryDestinationIsWrittenOnceIntoTheProcesssFiles) {
    constexpr DWORD kInfo203 = 0x4CB00001;  // information, category 203 (anti-spam module)
    constexpr DWORD kInfo210 = 0x4D210001;  // information, category 210
    Capture service, antiSpam, raw, statistics, debug;
    ASSERT_TRUE(Log::AddSink(new TestSink(&raw, Log::kDestRawFile)));
    ASSERT_TRUE(Log::AddSink(new TestSink(&service, Log::kDestServiceLog, 2)));
    ASSERT_TRUE(Log::AddSink(new TestSink(&antiSpam, Log::kDestAntiSpamLog, 128)));
    ASSERT_TRUE(Log::AddSink(new TestSink(&statistics, Log::kDestStatistics, 16)));
    ASSERT_TRUE(Log::AddSink(new TestSink(&debug, Log::kDestDebugOutput, 64)));
    const int all = int(Log::kDestAll);
    // With all destinations, the category picks the file: 200 goes to the service log and 203 to
    // the anti-spam log. A rule that names both files, as for 201, is followed literally and
    // writes to both.
    const FilteringRule rules[] = {
        {200, 200, all, Log::kLevelAll},
        {209, 203, all, Log::kLevelAll},
        {204, 204, Log::kDestStatistics, Log::kLevelAll},  // no file: the raw file takes it
        {200, 201, Log::kDestServiceLog | Log::kDestAntiSpamLog, Log::kLevelAll},  // as asked
        {210, 210, Log::kDestDebugOutput, Log::kLevelAll},  // the debug output by name
    };
    ASSERT_EQ(Log::SetFilteringRules(rules, 5), S_OK);
    ASSERT_EQ(Log::Start(), S_OK);
    for (DWORD id : {kInfo200, kInfo203, kInfo204, kInfo201, kInfo210}) {
        // Requires each event to pass the filter, so that an id absent from a sink below can be
        // put down to routing alone.
        ASSERT_FALSE(Log::FilterEvent(id)) << std::hex << id;
        Log::DoReportEvent(id, Now(), nullptr, {});
    }
    ASSERT_EQ(Log::Stop(), S_OK);
    EXPECT_EQ(Ids(service), (std::vector<DWORD>{kInfo200, kInfo201}));
    EXPECT_EQ(Ids(antiSpam), (std::vector<DWORD>{kInfo203, kInfo201}));
    // 204 and 210 were sent to statistics and debug output, neither of them a file, so the raw
    // file takes them. The other three already stand in a service or anti-spam log.
    EXPECT_EQ(Ids(raw), (std::vector<DWORD>{kInfo204, kInfo210}));
    // The other destinations of "every destination" keep getting it all; the debug
    // output, which would repeat the files, only what a rule names it for.
    EXPECT_EQ(Ids(statistics), (std::vector<DWORD>{kInfo200, kInfo203, kInfo204}));
    EXPECT_EQ(Ids(debug), (std::vector<DWORD>{kInfo210}));
}

// A mail process passes its events on to the service, which files them: its raw file
// takes only what the passing on refused, so each line is written once.
TEST_F(LogTest, AnEventPassedOnToAnotherProcessIsNotWrittenIntoTheRawFile) {
    // Takes every destination and records the event like its base, but answers with a result
    // chosen by the test. That answer decides whether the raw file gets the event too.
    class Passing : public TestSink {
    public:
        Passing(Capture* c, std::atomic<int>* result)
            : TestSink(c, DWORD(Log::kDestAll), ~0u), result_(result) {}
        int Write(Log::EventRecord* r) override {
            TestSink::Write(r);
            return result_->load();
        }

    private:
        std::atomic<int>* result_;
    };
    struct Case {
        const char* what;
        int passing;  // what the passing-on sink answers
        bool inRaw;
    };
    // Only kForwarded keeps the event out of the raw file. Both other answers mean that nobody has
    // taken it, so it must still be written locally.
    const Case cases[] = {
        {"passed on", Log::kForwarded, false},
        {"refused", Log::kFailed, true},
        {"no record", Log::kNoRecord, true},
    };
    // Each case is a full cycle of adding, starting and stopping. Stop destroys the sinks, so they
    // are added anew, and it has to come before passed, raw and result end with the iteration.
    for (const Case& c : cases) {
        Capture passed, raw;
        std::atomic<int> result{c.passing};
        ASSERT_TRUE(Log::AddSink(new Passing(&passed, &result)));
        ASSERT_TRUE(Log::AddSink(new TestSink(&raw, Log::kDestRawFile)));
        const FilteringRule rules[] = {{200, 200, int(Log::kDestAll), Log::kLevelAll}};
        ASSERT_EQ(Log::SetFilteringRules(rules, 1), S_OK);
        ASSERT_EQ(Log::Start(), S_OK);
        Log::DoReportEvent(kInfo200, Now(), nullptr, {});
        ASSERT_EQ(Log::Stop(), S_OK);
        EXPECT_EQ(Ids(passed), (std::vector<DWORD>{kInfo200})) << c.what;
        EXPECT_EQ(Ids(raw).size(), c.inRaw ? 1u : 0u) << c.what;
    }
}

TEST_F(LogTest, CategoryWithoutRuleAdmitsErrorsOnly) {
    Capture c;
    ASSERT_TRUE(Log::AddSink(new TestSink(&c, Log::kDestEventLog)));
    ASSERT_EQ(Log::Start(), S_OK);
    // No rules are set in this test, so category 200 falls back to errors only: information and
    // the warning below are filtered, the error is not.
    EXPECT_TRUE(Log::FilterEvent(kInfo200));
    EXPECT_FALSE(Log::FilterEvent(kError200));
    EXPECT_TRUE(Log::FilterEvent(0x8C810001));  // warning
    Log::Stop();                                // the sink writes into c
}

TEST_F(LogTest, EverythingIsFilteredBeforeStartAfterStopAndWithoutSinks) {
    // Admits category 200 at all levels, so whatever is filtered below is due to the library's
    // state and not to a rule.
    const FilteringRule all = {200, 200, int(Log::kDestAll), Log::kLevelAll};
    Log::SetFilteringRules(&all, 1);
    EXPECT_TRUE(Log::FilterEvent(kError200));  // not started, no sink
    ASSERT_EQ(Log::Start(), S_OK);
    EXPECT_TRUE(Log::FilterEvent(kError200));  // started, no sink
    Capture c;
    // A sink added while the library runs takes effect at once; the next check needs no restart.
    ASSERT_TRUE(Log::AddSink(new TestSink(&c, 1)));
    EXPECT_FALSE(Log::FilterEvent(kInfo200));
    ASSERT_EQ(Log::Stop(), S_OK);
    EXPECT_TRUE(Log::FilterEvent(kError200));
    EXPECT_EQ(c.destroyed, 1);
}

TEST_F(LogTest, FilteringAnUnwantedEventAllocatesNothing) {
    Capture c;
    ASSERT_TRUE(Log::AddSink(new TestSink(&c, 1)));
    ASSERT_EQ(Log::Start(), S_OK);
    // Read after the sink is added and the library started, since both may allocate. The count
    // covers the whole process, so nothing else may allocate between the two readings.
    long before = g_allocations.load();
    bool filtered = true;
    // The results are gathered in a bool, which keeps test macros, and anything they might
    // allocate, out of the measured loop.
    for (int i = 0; i < 1000; ++i) filtered = filtered && Log::FilterEvent(kInfo200);
    EXPECT_EQ(g_allocations.load(), before);
    EXPECT_TRUE(filtered);
    Log::Stop();
}

TEST_F(LogTest, ReportOfAnUnwantedEventReleasesItsArguments) {
    // Leak detection (ASan) shows the block and its texts were freed.
    Capture c;
    ASSERT_TRUE(Log::AddSink(new TestSink(&c, 1)));
    ASSERT_EQ(Log::Start(), S_OK);
    // The block must come from the library's allocator, because the library is the one that
    // releases it. The object is then built in place.
    void* mem = Log::AllocateMemory(sizeof(Log::EventArgs));
    ASSERT_NE(mem, nullptr);
    auto* args = new (mem) Log::EventArgs();
    args->SetArgs(u"text", 1, 2);
    Log::EventReportingContext ctx{"file.cc", 3, SysAllocString(u"source")};
    // Called without asking FilterEvent first, so the report itself has to drop the event. It
    // takes over args and the source string of ctx even then; the caller must not free them.
    Log::DoReportEvent(kInfo200, Now(), args, ctx);
    ASSERT_EQ(Log::Stop(), S_OK);
    EXPECT_TRUE(c.events.empty());
}

TEST_F(LogTest, DeliveredArgumentsReachTheSinkAndAreReleasedAfterwards) {
    Capture c;
    ASSERT_TRUE(Log::AddSink(new TestSink(&c, 1)));
    ASSERT_EQ(Log::Start(), S_OK);
    auto* args = new (Log::AllocateMemory(sizeof(Log::EventArgs))) Log::EventArgs();
    args->SetArgs(u"имя", 7, -1);
    Log::DoReportEvent(kError200, Now(), args, {});
    ASSERT_EQ(Log::Stop(), S_OK);
    ASSERT_EQ(c.events.size(), 1u);
    // The text, 7 and -1 make three arguments.
    EXPECT_EQ(c.events[0].argCount, 3u);
    EXPECT_EQ(c.events[0].firstArg, u"имя");
}

TEST_F(LogTest, ExchangeSinkReplacesTheSinkOfTheSameDestinationAndFormat) {
    Capture first, second, other;
    ASSERT_TRUE(Log::AddSink(new TestSink(&first, 2, 2)));
    ASSERT_TRUE(Log::AddSink(new TestSink(&other, 128, 128)));
    const FilteringRule both{200, 200, Log::kDestServiceLog | Log::kDestAntiSpamLog,
                             Log::kLevelErrors};
    ASSERT_EQ(Log::SetFilteringRules(&both, 1), S_OK);
    ASSERT_EQ(Log::Start(), S_OK);
    // Destination 2 and format 2 match the first sink, so that one is replaced while the library
    // runs. The sink with 128 and 128 stays. The old sink is already closed and destroyed when the
    // call returns, as the next checks show.
    ASSERT_TRUE(Log::ExchangeSink(new TestSink(&second, 2, 2)));
    EXPECT_EQ(first.closed, 1);
    EXPECT_EQ(first.destroyed, 1);
    EXPECT_EQ(second.opened, 1);  // opened at once: the library is running
    Log::DoReportEvent(kError200, Now(), nullptr, {});
    ASSERT_EQ(Log::Stop(), S_OK);
    EXPECT_TRUE(first.events.empty());
    EXPECT_EQ(Ids(second), std::vector<DWORD>{kError200});
    EXPECT_EQ(Ids(other), std::vector<DWORD>{kError200});
    EXPECT_EQ(other.destroyed, 1);
}

TEST_F(LogTest, NullSinkIsRefused) {
    EXPECT_FALSE(Log::AddSink(nullptr));
    EXPECT_FALSE(Log::ExchangeSink(nullptr));
}

TEST_F(LogTest, ConcurrentReportersLoseNothing) {
    Capture c;
    ASSERT_TRUE(Log::AddSink(new TestSink(&c, 1)));
    ASSERT_EQ(Log::Start(), S_OK);
    constexpr int kThreads = 8, kEach = 2000;
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([] {
            // No rule is needed, since errors are admitted by default. An event wrongly filtered
            // would show as a missing one in the final count.
            for (int i = 0; i < kEach; ++i)
                if (!Log::FilterEvent(kError200)) Log::DoReportEvent(kError200, Now(), nullptr, {});
        });
    // All reporters must finish before Stop; after it events are filtered, and the expected 8 *
    // 2000 = 16000 could not be reached.
    for (auto& t : threads) t.join();
    ASSERT_EQ(Log::Stop(), S_OK);
    EXPECT_EQ(c.events.size(), size_t(kThreads * kEach));
}

TEST_F(LogTest, DefaultRulesCarryTheLevelSelectorAndAreReleasedByTheFreeFunction) {
    struct Case {
        int selector;
        int level;
    };
    // The selector is clamped to the levels 0 to 4: 9 becomes 4 and -3 becomes 0, while 4 and 1
    // pass unchanged.
    for (Case cs : {Case{4, 4}, Case{1, 1}, Case{9, 4}, Case{-3, 0}}) {
        FilteringRule* rules = nullptr;
        UINT count = 0;
        ASSERT_EQ(Log::GenerateDefaultFilteringRules(&rules, &count, cs.selector), S_OK);
        ASSERT_NE(rules, nullptr);
        ASSERT_GT(count, 0u);
        bool sawStore = false;
        for (UINT i = 0; i < count; ++i) {
            EXPECT_EQ(rules[i].level, cs.level);
            EXPECT_EQ(rules[i].destination, int(Log::kDestAll));
            // Looks for the pair anywhere in the array, so the order of the default rules is left
            // open.
            if (rules[i].category == 200 && rules[i].source == 200) sawStore = true;
        }
        EXPECT_TRUE(sawStore);
        Log::FreeFilteringRules(rules);
    }
    UINT count = 0;
    FilteringRule* rules = nullptr;
    // Both output pointers are required, and either one being null gives E_POINTER.
    EXPECT_EQ(Log::GenerateDefaultFilteringRules(nullptr, &count, 4), E_POINTER);
    EXPECT_EQ(Log::GenerateDefaultFilteringRules(&rules, nullptr, 4), E_POINTER);
}

TEST_F(LogTest, DefaultRulesAtLevelFourAdmitInformation) {
    FilteringRule* rules = nullptr;
    UINT count = 0;
    ASSERT_EQ(Log::GenerateDefaultFilteringRules(&rules, &count, 4), S_OK);
    Log::SetFilteringRules(rules, count);
    Log::FreeFilteringRules(rules);  // the library keeps its own copy
    Capture c;
    ASSERT_TRUE(Log::AddSink(new TestSink(&c, 1)));
    ASSERT_EQ(Log::Start(), S_OK);
    EXPECT_FALSE(Log::FilterEvent(kInfo200));
    // Information in a category without a rule would be filtered, so this also shows that the
    // defaults cover 204.
    EXPECT_FALSE(Log::FilterEvent(kInfo204));
    Log::Stop();
}

// Collects the ids, and the names if asked for, then frees the enumerator, which the caller must
// not use again. A null enumerator gives an empty list.
std::vector<int> Walk(Log::Enumerator* e, std::vector<std::u16string>* names = nullptr) {
    std::vector<int> ids;
    if (!e) return ids;
    // A new enumerator already stands on its first item, so the item is read before moving.
    // MoveNext returns nonzero at the end.
    do {
        const WCHAR* name = nullptr;
        // Stays visible in the result as -1 if GetItem does not fill it in.
        int id = -1;
        e->GetItem(&name, nullptr, &id);
        ids.push_back(id);
        if (names) names->push_back(name ? name : u"");
    } while (!e->MoveNext());
    Log::DeallocateMemory(e);
    return ids;
}

TEST_F(LogTest, EnumeratorsListLevelsModulesAndCategories) {
    std::vector<std::u16string> names;
    EXPECT_EQ(Walk(Log::GetLevelEnum(), &names), (std::vector<int>{0, 1, 2, 3, 4}));
    for (auto& n : names) EXPECT_FALSE(n.empty());
    std::vector<int> modules = Walk(Log::GetFacilityEnum());
    EXPECT_FALSE(modules.empty());
    for (int m : modules) EXPECT_FALSE(Walk(Log::GetCategoryEnum(m)).empty()) << m;
    EXPECT_EQ(Walk(Log::GetCategoryEnum(200)), (std::vector<int>{200, 201}));
    // An unknown module yields null instead of an empty enumerator, so callers have to test for
    // it.
    EXPECT_EQ(Log::GetCategoryEnum(12345), nullptr);
}

TEST(LogBinding, PlainNamesAreFoundByDlsym) {
    std::string path = platform::testing::BinDir() + "/liblog.so";
    // RTLD_NOW resolves undefined functions here, so a missing one fails the open with a message
    // from dlerror instead of a later call.
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char* name :
         {"LogStart", "LogStop", "LogAddSink", "LogExchangeSink", "LogFilterEvent",
          "LogDoReportEvent", "LogAllocateMemory", "LogDeallocateMemory", "LogSetFilteringRules",
          "GenerateDefaultFilteringRules", "FreeDefaultFilteringRules", "LogGetFacilityEnum",
          "LogGetCategoryEnum", "LogGetLevelEnum"})
        EXPECT_NE(dlsym(lib, name), nullptr) << name;

    // dlsym compares names and knows nothing of signatures, so these function types have to agree
    // with the exported functions.
    auto generate = reinterpret_cast<GenerateDefaultFilteringRulesFn>(
        dlsym(lib, "GenerateDefaultFilteringRules"));
    auto release =
        reinterpret_cast<FreeDefaultFilteringRulesFn>(dlsym(lib, "FreeDefaultFilteringRules"));
    ASSERT_TRUE(generate && release);
    FilteringRule* rules = nullptr;
    UINT count = 0;
    ASSERT_EQ(generate(&rules, &count, 1), S_OK);
    EXPECT_GT(count, 0u);
    EXPECT_EQ(rules[0].level, 1);
    // Must come before dlclose, because the releasing function lives in the library.
    release(rules);

    auto filter = reinterpret_cast<LogFilterEventFn>(dlsym(lib, "LogFilterEvent"));
    EXPECT_TRUE(filter(kError200));  // not started: filtered
    dlclose(lib);
}

// The mail plug-ins name the library "Log.dll", as they name the log client "LogPost.dll".
TEST(LogBinding, LibraryLoadsByTheNameThePlugInsUse) {
    // The Windows-style name has to be resolved to the library by LoadLibraryW. The two lookups
    // then go through GetProcAddress, as a plug-in's would.
    HMODULE lib = LoadLibraryW(u"Log.dll");
    ASSERT_NE(lib, nullptr) << GetLastError();
    EXPECT_NE(GetProcAddress(lib, "LogFilterEvent"), nullptr);
    EXPECT_NE(GetProcAddress(lib, "LogDoReportEvent"), nullptr);
    EXPECT_TRUE(FreeLibrary(lib));
}

}  // namespace

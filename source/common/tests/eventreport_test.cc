// Tests of the event report helpers against the log library: the argument kinds
// each helper builds, the all-zero reporting context, the time stamp, and that an
// unwanted event allocates nothing and reaches no sink.
#include "common/eventreport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/wintime.h"

// Counts every call of the two operator new forms replaced below, across the whole process. A test
// reads it before and after a run of calls, and an unchanged value shows that nothing went through
// new. Only the number matters, so relaxed ordering is enough.
static std::atomic<long> g_allocations{0};
void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like a failure here, so a zero-sized request
    // asks for one byte.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(n ? n : 1);
}
// The replaced deletes use free because the memory came from malloc; both sides must change
// together.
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

// A copy of one log argument that owns its text, so a test can look at it after the log record is
// gone.
struct Arg {
    DWORD kind;
    std::int32_t value;
    // Kept beside the text because a null text and an empty one both end up as an empty string
    // there.
    bool hasText;
    std::u16string text;
};

struct Seen {
    DWORD id;
    ULONGLONG time;
    bool hasArgs;
    std::vector<Arg> args;
    Log::EventReportingContext context;
};

// Lives in the fixture, not in the sink, so the events stay readable once the library has stopped.
// The sink holds only a pointer, so this object must outlive the last Write.
struct Capture {
    std::mutex m;
    std::vector<Seen> events;
};

class CaptureSink : public Log::Sink {
public:
    explicit CaptureSink(Capture* c) : Log::Sink(Log::kDestEventLog, 1), m_c(c) {}
    int Write(Log::EventRecord* r) override {
        // The high half of the time is widened before the shift, since shifting a 32-bit value by
        // 32 is undefined.
        Seen s{r->eventId,
               (ULONGLONG(r->time.dwHighDateTime) << 32) | r->time.dwLowDateTime,
               r->args != nullptr,
               {},
               r->context};
        if (r->args)
            for (DWORD i = 0; i < r->args->dwCount; ++i) {
                const Log::EventArg& a = r->args->args[i];
                std::int32_t v;
                // Reads the first four value bytes as signed whatever the kind is, so an unsigned
                // 0xFFFFFFFF shows up as -1 in the expected table.
                std::memcpy(&v, a.value, 4);
                s.args.push_back(
                    {a.dwType, v, a.text != nullptr, a.text ? std::u16string(a.text) : u""});
            }
        std::lock_guard l(m_c->m);
        m_c->events.push_back(s);
        return Log::kWritten;
    }

private:
    Capture* m_c;
};

// The top two bits give the severity, 3 here and 1 in kInfo, and bits 20 to 27 hold 0xC8, which is
// 200 in both. The two ids thus fall in the same category and differ for the filter by severity.
constexpr DWORD kError = 0xCC811006;  // category 200, error
constexpr DWORD kInfo = 0x4C810012;   // category 200, information

class EventReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The single rule covers category 200 at the error level, so kError passes and kInfo is
        // refused.
        const FilteringRule errorsOnly = {200, 200, int(Log::kDestAll), Log::kLevelErrors};
        ASSERT_EQ(Log::SetFilteringRules(&errorsOnly, 1), S_OK);
        ASSERT_TRUE(Log::AddSink(new CaptureSink(&m_capture)));
        ASSERT_EQ(Log::Start(), S_OK);
    }
    // Tests that call Drain stop the library twice, so Stop has to tolerate a repeated call.
    // Stopping here also ends delivery before m_capture is destroyed.
    void TearDown() override { Log::Stop(); }
    // Stops the library, which delivers everything queued.
    std::vector<Seen>& Drain() {
        // The events are returned without taking the mutex, which is sound only because nothing is
        // delivered after Stop.
        Log::Stop();
        return m_capture.events;
    }
    Capture m_capture;
};

TEST_F(EventReportTest, UnwantedEventAllocatesNothingAndReachesNoSink) {
    // Taken after SetUp, so the allocations of the sink and the library start are not counted. The
    // comparison comes before Drain for the same reason.
    long before = g_allocations.load();
    ReportEventNoArgs(kInfo);
    ReportEventWithInt(kInfo, 1);
    ReportEventWithUnsigned(kInfo, 2);
    ReportEventWithUnsignedAndInt(kInfo, 3, 4);
    ReportEventArgs(kInfo, u"text", 5, 6);
    EXPECT_EQ(g_allocations.load(), before);
    EXPECT_TRUE(Drain().empty());
}

TEST_F(EventReportTest, EachHelperBuildsItsArgumentKinds) {
    // Taken before the first report, so it is a lower bound for each event's time stamp.
    FILETIME start;
    GetSystemTimeAsFileTime(&start);
    ReportEventNoArgs(kError);
    ReportEventWithInt(kError, -7);
    ReportEventWithUnsigned(kError, 0xFFFFFFFFu);
    ReportEventWithUnsignedAndInt(kError, 8, -9);
    ReportEventArgs(kError, u"объект", -10, 11);
    std::vector<Seen>& seen = Drain();
    ASSERT_EQ(seen.size(), 5u);

    struct Expected {
        bool hasArgs;
        std::vector<DWORD> kinds;
        std::vector<std::int32_t> values;  // for the value kinds
    };
    // Rows follow the order of the calls above, so the test also checks that events arrive in the
    // order reported. The 0 under kind 7 only keeps the lists aligned: the loop skips the value of
    // an owned string.
    const Expected expected[] = {
        {false, {}, {}},
        {true, {3}, {-7}},
        {true, {2}, {-1}},
        {true, {2, 3}, {8, -9}},
        {true, {7, 1, 3}, {0, -10, 11}},
    };
    ULONGLONG startTime = (ULONGLONG(start.dwHighDateTime) << 32) | start.dwLowDateTime;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        const Seen& s = seen[i];
        EXPECT_EQ(s.id, kError);
        EXPECT_GE(s.time, startTime);
        EXPECT_EQ(s.context.file, nullptr);
        EXPECT_EQ(s.context.line, 0);
        EXPECT_EQ(s.context.text, nullptr);
        EXPECT_EQ(s.hasArgs, expected[i].hasArgs);
        // Has to be fatal, as the loop below indexes both expected lists by the number of
        // arguments seen.
        ASSERT_EQ(s.args.size(), expected[i].kinds.size());
        for (std::size_t k = 0; k < s.args.size(); ++k) {
            EXPECT_EQ(s.args[k].kind, expected[i].kinds[k]);
            if (s.args[k].kind != Log::kArgOwnedString) {
                EXPECT_EQ(s.args[k].value, expected[i].values[k]);
                EXPECT_FALSE(s.args[k].hasText);  // made by the log side on first use
            }
        }
    }
    EXPECT_EQ(seen[4].args[0].text, u"объект");
}

TEST_F(EventReportTest, NullStringArrivesAsEmptyText) {
    ReportEventArgs(kError, nullptr, 1, 2);
    std::vector<Seen>& seen = Drain();
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_EQ(seen[0].args.size(), 3u);
    // A null string must arrive as a non-null empty text; the text comparison alone could not tell
    // the two apart.
    EXPECT_TRUE(seen[0].args[0].hasText);
    EXPECT_EQ(seen[0].args[0].text, u"");
}

TEST(EventArgTest, ClearFreesTheTextZeroesTheValueAndKeepsTheKind) {
    Log::EventArg a;
    EXPECT_EQ(a.dwType, 0u);
    EXPECT_EQ(a.text, nullptr);
    a.SetUnsigned(0xABCD);
    // Assigned directly, without a setter, so Clear is what must release this string.
    a.text = SysAllocString(u"42");  // as the log side caches it
    a.Clear();
    EXPECT_EQ(a.text, nullptr);
    EXPECT_EQ(a.dwType, Log::kArgUnsigned);
    for (BYTE b : a.value) EXPECT_EQ(b, 0);
    a.SetOwnedString(u"x");  // replaces, without leaking, any earlier text
    a.SetOwnedString(u"y");
    EXPECT_EQ(std::u16string(a.text), u"y");
}

}  // namespace

// The manager's events reach the log library: a sink registered here sees them with
// their arguments in order and with their kinds, and events the library filters out
// never arrive.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "configuration/config2/tests/testsection.h"
#include "log/log.h"

namespace {

using namespace Config;

// Registers a sink with the log library, raises events through ReportConfigEvent or a running
// CfgMgr2, and compares what the sink recorded with what was raised. CaptureSink copies each
// record into the fixture's Capture under a mutex. The tests read the argument lists without that
// lock, so they do it only after Log::Stop has delivered the queue. SetUp adds the sink before a
// test sets rules or calls Start.
struct SeenArg {
    DWORD kind;
    // Raw bytes of the argument, read from the front by ValueAs; a 16-byte GUID fits in the 20.
    BYTE value[20];
    std::u16string text;
};
struct Seen {
    DWORD id;
    std::vector<SeenArg> args;
};

struct Capture {
    std::mutex m;
    std::vector<Seen> events;
    std::vector<DWORD> Ids() {
        std::lock_guard l(m);
        std::vector<DWORD> out;
        for (auto& e : events) out.push_back(e.id);
        return out;
    }
};

class CaptureSink : public Log::Sink {
public:
    explicit CaptureSink(Capture* c) : Log::Sink(Log::kDestEventLog, 1), m_c(c) {}
    // Copies what the tests need, text included, so that nothing in Capture points into the
    // library's record. A null record adds nothing.
    int Write(Log::EventRecord* r) override {
        if (!r) return Log::kNoRecord;
        Seen s{r->eventId, {}};
        // A record with a null args pointer or a count of zero ends up with an empty argument
        // list.
        for (DWORD i = 0; r->args && i < r->args->dwCount; ++i) {
            const Log::EventArg& a = r->args->args[i];
            SeenArg sa{a.dwType, {}, a.text ? std::u16string(a.text) : std::u16string()};
            std::memcpy(sa.value, a.value, sizeof sa.value);
            s.args.push_back(std::move(sa));
        }
        // Taken only after the copying is done, so the lock covers nothing but the push_back.
        std::lock_guard l(m_c->m);
        m_c->events.push_back(std::move(s));
        return Log::kWritten;
    }

private:
    Capture* m_c;
};

// The library destroys its sinks at Stop, so every test stops it before its capture
// goes out of scope.
class CfgEventsLog : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(Log::AddSink(new CaptureSink(&capture))); }
    // Runs after the test's own Log::Stop as well, and covers a test that a failed ASSERT ended
    // before reaching it.
    void TearDown() override {
        Log::Stop();
        Log::SetFilteringRules(nullptr, 0);
    }
    Capture capture;
};

constexpr GUID kSubset = platform::MakeGuid("5a3c1d2e-0b4f-4e6a-9c7d-2f1e0a9b8c71");
constexpr GUID kCoclass = platform::MakeGuid("7b2e4f60-1a3d-4c5e-8f9a-0d1c2b3a4f51");

// Copies the bytes instead of casting the pointer, since a BYTE array need not be aligned for T. T
// must be trivially copyable and no larger than the 20 bytes of value.
template <class T>
T ValueAs(const SeenArg& a) {
    T v;
    std::memcpy(&v, a.value, sizeof v);
    return v;
}

TEST_F(CfgEventsLog, ArgumentsArriveInOrderWithTheirKindsAndFilteredEventsDoNot) {
    // No rule for the manager's category: the library admits errors only.
    ASSERT_EQ(Log::Start(), S_OK);
    ReportConfigEvent(ev::kItemWatched, {CfgEventArg::Guid(kSubset)});  // information
    ReportConfigEvent(ev::kCfgChTerminated, {CfgEventArg::U32(1)});     // warning
    ReportConfigEvent(ev::kCreateObjectFailed,
                      {CfgEventArg::Text(u"array"), CfgEventArg::Guid(kSubset),
                       CfgEventArg::Guid(kCoclass), CfgEventArg::Hr(E_NOINTERFACE)});
    ReportConfigEvent(ev::kSchemaVersion,
                      {CfgEventArg::TextCopy(u"1.0"), CfgEventArg::Text(u"Версия 2")});
    // The value has its top bit set, so a path that treated it as a signed or narrower number
    // would show in the comparison below.
    ReportConfigEvent(ev::kCacheTerminated, {CfgEventArg::U32(0xFFFFFFF0u)});
    ReportConfigEvent(ev::kNoSettingsElement);
    ASSERT_EQ(Log::Stop(), S_OK);  // delivers what is queued

    // The two events below error level leave no trace, so index 0 is the third event raised.
    ASSERT_EQ(capture.Ids(), (std::vector<DWORD>{ev::kCreateObjectFailed, ev::kSchemaVersion,
                                                 ev::kCacheTerminated, ev::kNoSettingsElement}));
    const auto& created = capture.events[0].args;
    ASSERT_EQ(created.size(), 4u);
    // The kind follows from the factory used: Text gives 7, Guid 10 and Hr 3, and in the checks
    // below TextCopy gives 8 and U32 gives 4.
    EXPECT_EQ(created[0].kind, 7u);
    EXPECT_EQ(created[0].text, u"array");
    EXPECT_EQ(created[1].kind, 10u);
    EXPECT_EQ(ValueAs<GUID>(created[1]), kSubset);
    EXPECT_EQ(created[2].kind, 10u);
    EXPECT_EQ(ValueAs<GUID>(created[2]), kCoclass);
    EXPECT_EQ(created[3].kind, 3u);
    EXPECT_EQ(ValueAs<HRESULT>(created[3]), E_NOINTERFACE);

    const auto& schema = capture.events[1].args;
    ASSERT_EQ(schema.size(), 2u);
    EXPECT_EQ(schema[0].kind, 8u);
    EXPECT_EQ(schema[0].text, u"1.0");
    EXPECT_EQ(schema[1].kind, 7u);
    EXPECT_EQ(schema[1].text, u"Версия 2");

    const auto& terminated = capture.events[2].args;
    ASSERT_EQ(terminated.size(), 1u);
    EXPECT_EQ(terminated[0].kind, 4u);
    EXPECT_EQ(ValueAs<DWORD>(terminated[0]), 0xFFFFFFF0u);

    EXPECT_TRUE(capture.events[3].args.empty());
}

TEST_F(CfgEventsLog, ARunningManagerReportsItsStartAndStop) {
    // Admits every level of the category that kStarted belongs to, for the same destination
    // CaptureSink registers with. Without the rule only errors would arrive.
    const FilteringRule all{0, int(Log::EventCategory(ev::kStarted)), Log::kDestEventLog,
                            Log::kLevelAll};
    ASSERT_EQ(Log::SetFilteringRules(&all, 1), S_OK);
    ASSERT_EQ(Log::Start(), S_OK);
    {
        // The manager lives in this block only, so it is released before Log::Stop ends the
        // delivery.
        cfgtest::SectionClassRegistration registration;
        auto clock = std::make_shared<ManualCfgClock>(cfgtest::kStart);
        CfgMgr2* raw = nullptr;
        ASSERT_EQ(CfgMgr2::CreateObject(&raw, clock), S_OK);
        auto mgr = ComPtr<CfgMgr2>::Attach(raw);
        Bstr path(u"C:\\conf\\events.conf");
        VARIANT v = cfgtest::PathVariant(path);
        ASSERT_EQ(mgr->Initialize(&v), S_OK);
        BOOL flushed = FALSE;
        ASSERT_EQ(mgr->Shutdown(TRUE, &flushed), S_OK);
    }
    ASSERT_EQ(Log::Stop(), S_OK);

    // A new file has no settings item yet: its load fails and says so, and the start
    // goes on.
    EXPECT_EQ(capture.Ids(), (std::vector<DWORD>{ev::kSettingsLoadFailed, ev::kSettingsWatched,
                                                 ev::kStarted, ev::kStopped}));
    ASSERT_EQ(capture.events.size(), 4u);
    ASSERT_EQ(capture.events[0].args.size(), 1u);
    EXPECT_EQ(capture.events[0].args[0].kind, 3u);
    // A failed HRESULT is negative; the check leaves open which failure it is.
    EXPECT_LT(ValueAs<HRESULT>(capture.events[0].args[0]), 0);
    ASSERT_EQ(capture.events[1].args.size(), 1u);
    EXPECT_EQ(capture.events[1].args[0].kind, 10u);
    EXPECT_EQ(ValueAs<GUID>(capture.events[1].args[0]), CFG_SETTINGS_ITEM_ID);
}

}  // namespace

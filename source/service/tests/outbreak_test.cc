// Outbreak preventer: counting and same-name triggers, their windows, the
// notifications they send with macros filled in, reloads (a failed one keeps the
// running triggers), the bounded same-name table, and the state rules.
#include "service/outbreak.h"

#include <gtest/gtest.h>

#include "platform/codepage.h"
#include "platform/thread.h"
#include "service/tests/fakes.h"

namespace {

using namespace svctest;
using platform::ComPtr;

// Joins a preventer to a fake configuration and a fake notifier. Tests drive time themselves: one
// Tick stands for one second, so windows open and close without waiting.
struct Preventer {
    explicit Preventer(std::vector<TriggerSpec> specs) {
        cfg = Make<FakeCfgMgr>();
        cfg->specs = std::move(specs);
        notifier = Make<FakeNotifier>();
        p = Make<svc::COutbreakPreventer>();
        // Done before Init, so that the timer thread adds no ticks of its own to those a test
        // counts.
        p->SetManualTicksForTesting(true);
    }
    HRESULT Init() {
        return p->Init(static_cast<ICfgMgr*>(cfg.get()), static_cast<INotifier*>(notifier.get()));
    }
    // The name is freed right after the call, so the preventer cannot rely on the caller's string
    // later. OnLogEvent is expected to return S_OK even for kinds no trigger counts, and after
    // Term.
    void Event(LONG kind, const char16_t* name = u"") {
        BSTR b = SysAllocString(name);
        EXPECT_EQ(p->OnLogEvent(kind, b), S_OK);
        SysFreeString(b);
    }
    void Ticks(int n) {
        for (int i = 0; i < n; ++i) p->Tick();
    }
    std::size_t Sent() { return notifier->Sent_().size(); }

    ComPtr<FakeCfgMgr> cfg;
    ComPtr<FakeNotifier> notifier;
    ComPtr<svc::COutbreakPreventer> p;
};

// A counting trigger only counts when an event comes; it compares and sends at the tick. That is
// why three events alone send nothing.
TEST(OutbreakPreventer, CountTriggerNotifiesOnceAtTheNextTickOfItsWindow) {
    Preventer t({TriggerSpec{}});  // infected, 3 in 60 s, event log
    ASSERT_EQ(t.Init(), S_OK);
    for (int i = 0; i < 3; ++i) t.Event(2);
    EXPECT_EQ(t.Sent(), 0u);
    t.Ticks(1);
    ASSERT_EQ(t.Sent(), 1u);
    auto m = t.notifier->Sent_()[0];
    EXPECT_EQ(m.channel, kNotifyEventLog);
    EXPECT_EQ(m.from, u"ZTR");
    EXPECT_EQ(m.subject, u"Outbreak  x3");
    // %PERIOD_LENGTH% gives the number as configured and %PERIOD_TYPE% the Russian word for its
    // unit, here seconds.
    EXPECT_EQ(m.body, u"3 in 60 секунд");
    // More in the same window send nothing more.
    for (int i = 0; i < 5; ++i) t.Event(3);
    // With the first tick this makes 59, the last moment of the 60-second window. The five extra
    // events have still sent nothing.
    t.Ticks(58);
    EXPECT_EQ(t.Sent(), 1u);
    // Tick 60 closes the window; the next window counts from zero.
    t.Ticks(1);
    t.Event(2);
    t.Event(2);
    // Two events are below the threshold of three. They are not lost at this tick, since the
    // window is still open, so the single event that follows completes the three.
    t.Ticks(1);
    EXPECT_EQ(t.Sent(), 1u);
    t.Event(2);
    t.Ticks(1);
    EXPECT_EQ(t.Sent(), 2u);
}

// Type 1 counts kinds 2 and 3, type 3 counts kind 4 and type 4 counts kind 5. Kind 6 counts for
// none of the types tried with it.
TEST(OutbreakPreventer, KindsAreCountedOnlyByTheirTriggers) {
    struct Case {
        DWORD type;
        LONG kind;
        bool counted;
    } cases[] = {{1, 2, true}, {1, 3, true},  {1, 4, false}, {3, 4, true},  {3, 2, false},
                 {4, 5, true}, {4, 6, false}, {1, 6, false}, {2, 6, false}, {2, 4, false}};
    for (const auto& c : cases) {
        TriggerSpec spec;
        spec.type = c.type;
        // With a threshold of 1 a single event decides the case.
        spec.occurences = 1;
        Preventer t({spec});
        ASSERT_EQ(t.Init(), S_OK);
        t.Event(c.kind, u"X");
        t.Ticks(1);
        EXPECT_EQ(t.Sent(), c.counted ? 1u : 0u) << "type " << c.type << " kind " << c.kind;
    }
}

TEST(OutbreakPreventer, SameNameTriggerNotifiesOncePerNameAndWindowAndForgetsOldNames) {
    TriggerSpec spec;
    spec.type = 2;
    spec.occurences = 3;
    spec.period = 10;
    spec.periodType = 1;
    Preventer t({spec});
    ASSERT_EQ(t.Init(), S_OK);
    // Three of one name within the window: exactly one notification, at once.
    t.Event(2, u"Eicar");
    t.Event(3, u"Eicar");
    // Each name has its own count. After these three events Eicar stands at 2 and Other at 1, so
    // neither has reached 3.
    t.Event(2, u"Other");
    EXPECT_EQ(t.Sent(), 0u);
    t.Event(2, u"Eicar");
    // No tick was needed: unlike a counting trigger, this one sends from within the event that
    // reaches the threshold.
    ASSERT_EQ(t.Sent(), 1u);
    EXPECT_EQ(t.notifier->Sent_()[0].subject, u"Outbreak Eicar x3");
    t.Event(2, u"Eicar");
    t.Event(2, u"Eicar");
    EXPECT_EQ(t.Sent(), 1u);

    // The window resets after 10 ticks: counting starts again.
    t.Ticks(10);
    // The five earlier Eicar events no longer count, so it takes three new ones to send again.
    t.Event(2, u"Eicar");
    t.Event(2, u"Eicar");
    EXPECT_EQ(t.Sent(), 1u);
    t.Event(2, u"Eicar");
    EXPECT_EQ(t.Sent(), 2u);
}

TEST(OutbreakPreventer, SameNameTableHoldsOnlyNamesOfTheLastWindow) {
    TriggerSpec spec;
    spec.type = 2;
    spec.occurences = 2;
    spec.periodType = 7;  // unknown: one-second window
    spec.period = 10;
    auto notifier = Make<FakeNotifier>();
    // Driving the trigger directly lets the test read NameCount. The settings go by position: type
    // 2, enabled, 2 occurrences, period 10 of unit 7. As that unit is unknown, every OnTick closes
    // a window.
    svc::CSameNameTrigger trigger(
        svc::TriggerSettings{GUID{}, 2, u"", u"", 1, 2, 10, 7, u"s", u"b", 0, u"", u"", 0, u"", 1},
        notifier.get());
    for (int i = 0; i < 1000; ++i) trigger.OnEvent(2, "name" + std::to_string(i));
    EXPECT_EQ(trigger.NameCount(), 1000u);
    trigger.OnTick();  // window closes: the names seen stay, counted from zero
    EXPECT_EQ(trigger.NameCount(), 1000u);
    // This sighting keeps name7 through the next tick, while the other 999 names, at zero since
    // the last one, are dropped.
    trigger.OnEvent(2, "name7");
    trigger.OnTick();  // names unseen for a whole window are dropped
    EXPECT_EQ(trigger.NameCount(), 1u);
    trigger.OnEvent(2, "name7");
    // This is the third name7 event after the first tick's names were made, but each window has
    // held only one, so the threshold of 2 is not met.
    EXPECT_TRUE(notifier->Sent_().empty());
    trigger.OnEvent(2, "name7");
    EXPECT_EQ(notifier->Sent_().size(), 1u);  // name7 reached 2 within one window
}

// Units 1 to 4 are seconds, minutes, hours and days, so 2 of unit 3 is 2 x 3600 = 7200. An unknown
// unit gives one second whatever the length.
TEST(OutbreakPreventer, ThresholdZeroAndPeriodUnits) {
    EXPECT_EQ(svc::PeriodSeconds(10, 1), 10u);
    EXPECT_EQ(svc::PeriodSeconds(10, 2), 600u);
    EXPECT_EQ(svc::PeriodSeconds(2, 3), 7200u);
    EXPECT_EQ(svc::PeriodSeconds(1, 4), 86400u);
    EXPECT_EQ(svc::PeriodSeconds(10, 7), 1u);

    TriggerSpec count, same;
    count.occurences = 0;
    same.type = 2;
    same.occurences = 0;
    Preventer t({count, same});
    ASSERT_EQ(t.Init(), S_OK);
    t.Event(2, u"A");
    t.Ticks(1);
    EXPECT_EQ(t.Sent(), 1u);  // the count trigger only; same-name never matches 0
}

TEST(OutbreakPreventer, ChannelsAndRecipients) {
    TriggerSpec spec;
    spec.occurences = 1;
    spec.email = 1;
    spec.emailTo = u"admin@example.org";
    // An empty copy address adds no message: one mail and three net messages make the four
    // expected.
    spec.emailCc = u"";
    spec.netsend = 1;
    // The space before b is trimmed and the empty entry between the two semicolons is skipped.
    spec.netsendTo = u"a; b;;c";
    spec.evtlog = 0;
    Preventer t({spec});
    ASSERT_EQ(t.Init(), S_OK);
    t.Event(2);
    t.Ticks(1);
    auto sent = t.notifier->Sent_();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].channel, kNotifyMail);
    EXPECT_EQ(sent[0].to, u"admin@example.org");
    std::vector<std::u16string> names;
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(sent[i].channel, kNotifyNetSend);
        // A trigger's net message leaves the body empty, whereas the notifier facade's test
        // message puts its text in both subject and body.
        EXPECT_EQ(sent[i].body, u"");
        names.push_back(sent[i].to);
    }
    EXPECT_EQ(names, (std::vector<std::u16string>{u"a", u"b", u"c"}));
    // The result is one name of 255 characters: the 300 are cut to that length, and the y after
    // them is not returned.
    EXPECT_EQ(svc::SplitRecipients(std::u16string(300, u'x') + u";y"),
              std::vector<std::u16string>{std::u16string(255, u'x')});
}

// Records that are switched off or of an unknown type are passed over without failing Init, so one
// bad record does not cost the others.
TEST(OutbreakPreventer, DisabledAndUnknownRecordsMakeNoTrigger) {
    TriggerSpec disabled, unknown, good;
    disabled.enabled = 0;
    unknown.type = 5;
    Preventer t({disabled, unknown, good});
    ASSERT_EQ(t.Init(), S_OK);
    EXPECT_EQ(t.p->TriggerCount(), 1u);
}

TEST(OutbreakPreventer, AFailedReloadKeepsTheRunningTriggers) {
    TriggerSpec spec;
    spec.occurences = 2;
    Preventer t({spec});
    ASSERT_EQ(t.Init(), S_OK);
    // One event before the failed reload and one after it make the threshold of 2. The message
    // therefore shows that the count survived, not just the trigger.
    t.Event(2);
    t.cfg->fail = true;
    EXPECT_EQ(t.p->Reload(), E_FAIL);
    EXPECT_EQ(t.p->TriggerCount(), 1u);
    t.Event(2);  // the kept trigger still counts
    t.Ticks(1);
    EXPECT_EQ(t.Sent(), 1u);
    // A successful reload replaces the triggers and starts their counts again.
    t.cfg->fail = false;
    // The preventer sees the new records only once Reload asks for a fresh section.
    t.cfg->specs = {spec, spec};
    ASSERT_EQ(t.p->Reload(), S_OK);
    EXPECT_EQ(t.p->TriggerCount(), 2u);
}

TEST(OutbreakPreventer, StateRules) {
    Preventer t({TriggerSpec{}});
    EXPECT_EQ(t.p->Reload(), E_UNEXPECTED);
    EXPECT_EQ(t.p->Term(), E_UNEXPECTED);
    EXPECT_EQ(t.p->Init(nullptr, static_cast<INotifier*>(t.notifier.get())), E_INVALIDARG);
    // Null arguments give E_INVALIDARG, but an object without INotifier gives E_FAIL.
    EXPECT_EQ(t.p->Init(static_cast<ICfgMgr*>(t.cfg.get()), static_cast<ICfgMgr*>(t.cfg.get())),
              E_FAIL);
    t.cfg->fail = true;
    // Init reads the triggers, so it fails when they cannot be had. It leaves the preventer
    // uninitialised, and the next Init succeeds.
    EXPECT_EQ(t.Init(), E_FAIL);
    t.cfg->fail = false;
    ASSERT_EQ(t.Init(), S_OK);
    EXPECT_EQ(t.Init(), E_UNEXPECTED);
    EXPECT_EQ(t.p->Reserved1(1, 2, 3), E_NOTIMPL);
    EXPECT_EQ(t.p->Reserved2(1, 2), E_NOTIMPL);
    ASSERT_EQ(t.p->Term(), S_OK);
    // After Term, detections count nowhere; Init works again.
    t.Event(2);
    EXPECT_EQ(t.p->TriggerCount(), 0u);
    EXPECT_EQ(t.Init(), S_OK);
}

// Built without the Preventer fixture, which turns on manual ticks, so the message can only come
// from the preventer's own timer.
TEST(OutbreakPreventer, TheTimerThreadTicksOnItsOwn) {
    TriggerSpec spec;
    spec.occurences = 1;
    auto cfg = Make<FakeCfgMgr>();
    cfg->specs = {spec};
    auto notifier = Make<FakeNotifier>();
    auto p = Make<svc::COutbreakPreventer>();
    ASSERT_EQ(p->Init(static_cast<ICfgMgr*>(cfg.get()), static_cast<INotifier*>(notifier.get())),
              S_OK);
    BSTR name = SysAllocString(u"V");
    p->OnLogEvent(2, name);
    SysFreeString(name);
    // Generous dead-lock guard; the tick comes about a second later.
    for (int i = 0; i < 300 && notifier->Sent_().empty(); ++i) Sleep(50);
    // The loop polls for at most 300 x 50 ms = 15 seconds and ends at the first message. The count
    // is 0 if the timer never ticked.
    EXPECT_EQ(notifier->Sent_().size(), 1u);
    EXPECT_EQ(p->Term(), S_OK);
}

}  // namespace

// The event-log, debug-output and forwarding sinks, and the service's statistics,
// outbreak and event-broker sinks, driven through the log library as in a process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fakes.h"
#include "log/log.h"
#include "logging/logsinks.h"
#include "platform/debugout.h"
#include "platform/eventlog.h"
#include "platform/wintime.h"

namespace {

using namespace logclient;
using logtest::RecordingReport;

constexpr ULONGLONG kStart = 133'000'000'000'000'000ull;

Log::EventArgs* Args(std::initializer_list<const char16_t*> texts, DWORD count = 0) {
    auto* a = new (Log::AllocateMemory(sizeof(Log::EventArgs))) Log::EventArgs();
    for (const char16_t* t : texts) a->args[a->dwCount++].SetOwnedString(t);
    if (count) a->dwCount = count;
    return a;
}

class SinkTest : public ::testing::Test {
protected:
    platform::ManualClock clock{kStart};
    platform::Clock* previous = nullptr;
    void SetUp() override { previous = platform::SetClockForTesting(&clock); }
    void TearDown() override {
        Log::Stop();
        platform::SetClockForTesting(previous);
    }
    // Every level of category 1 and 201 to every destination.
    void StartWith(std::initializer_list<Log::Sink*> sinks) {
        for (Log::Sink* s : sinks) ASSERT_TRUE(Log::AddSink(s));
        FilteringRule rules[] = {{0, 1, -1, 4}, {0, 201, -1, 4}};
        ASSERT_EQ(Log::SetFilteringRules(rules, 2), S_OK);
        ASSERT_EQ(Log::Start(), S_OK);
    }
    void Report(DWORD id, Log::EventArgs* args = nullptr, const char* file = nullptr,
                int line = 0) {
        Log::DoReportEvent(id, platform::TicksToFileTime(clock.NowTicks()), args,
                           {file, line, nullptr});
    }
};

TEST_F(SinkTest, EventLogTypeFollowsTheSeverityBits) {
    StartWith({new CEventLogSink(u"ZTR")});
    const struct {
        DWORD id;
        WORD type;
    } cases[] = {{0x00100001, EVENTLOG_SUCCESS},
                 {0x40100002, EVENTLOG_INFORMATION_TYPE},
                 {0x80100003, EVENTLOG_WARNING_TYPE},
                 {0xC0100004, EVENTLOG_ERROR_TYPE}};
    for (const auto& c : cases) Report(c.id, Args({u"x"}));
    ASSERT_EQ(Log::Stop(), S_OK);
    platform::eventlog::Filter f;
    f.source = u"ZTR";
    auto entries = platform::eventlog::Read(f);
    ASSERT_EQ(entries.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(entries[i].eventId, cases[i].id);
        EXPECT_EQ(entries[i].type, cases[i].type);
        EXPECT_EQ(entries[i].category, 0);
        ASSERT_EQ(entries[i].strings.size(), 1u);
        // Format 1: no date, time or category columns.
        EXPECT_EQ(entries[i].strings[0], u"<x>");
    }
}

TEST_F(SinkTest, EventLogSinkWithoutSourceDoesNotOpen) {
    CEventLogSink nameless(nullptr);
    EXPECT_FALSE(nameless.Open());
    EXPECT_EQ(nameless.Write(nullptr), Log::kFailed);
}

// The sink with a formatter of its own, to drive it without the library's thread.
class DirectEventLogSink : public CEventLogSink {
public:
    void Use(Log::Formatter* f) { m_pFormatter = f; }
};

// A burst after a quiet time is in the log when the queue runs empty; one that comes
// soon after a commit waits for the next, but not for long; an error record is in the
// log, with everything before it, when its Write returns; Close leaves nothing behind.
TEST_F(SinkTest, EventLogRecordsGoOutTogetherSoonAndAnErrorAtOnce) {
    Log::Formatter formatter(Log::GetCategoryNameProvider());
    auto sink = std::make_unique<DirectEventLogSink>();
    sink->Use(&formatter);
    ASSERT_TRUE(sink->Open());
    auto write = [&](DWORD id) {
        Log::EventRecord r{id,
                           platform::TicksToFileTime(clock.NowTicks()),
                           nullptr,
                           nullptr,
                           {nullptr, 0, nullptr}};
        return sink->Write(&r);
    };
    auto logged = [] {
        platform::eventlog::Filter f;
        f.source = u"ZTR";
        std::vector<DWORD> ids;
        for (const auto& e : platform::eventlog::Read(f)) ids.push_back(e.eventId);
        return ids;
    };
    EXPECT_EQ(write(0x40100001), Log::kWritten);
    EXPECT_EQ(write(0x00100002), Log::kWritten);
    EXPECT_TRUE(logged().empty());
    sink->Idle();
    EXPECT_EQ(logged(), (std::vector<DWORD>{0x40100001, 0x00100002}));

    // Right after that commit: held, then written by the sink's own thread (the wait
    // bounds a hang).
    EXPECT_EQ(write(0x40100003), Log::kWritten);
    sink->Idle();
    std::vector<DWORD> seen = logged();
    for (int i = 0; i < 2000 && seen.size() < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        seen = logged();
    }
    EXPECT_EQ(seen, (std::vector<DWORD>{0x40100001, 0x00100002, 0x40100003}));

    EXPECT_EQ(write(0x80100004), Log::kWritten);
    EXPECT_EQ(write(0xC0100005), Log::kWritten);
    EXPECT_EQ(logged().size(), 5u);
    EXPECT_EQ(logged().back(), 0xC0100005u);

    EXPECT_EQ(write(0x40100006), Log::kWritten);
    EXPECT_TRUE(sink->Close());
    EXPECT_EQ(logged().size(), 6u);
    EXPECT_EQ(logged().back(), 0x40100006u);
    sink.reset();
}

TEST_F(SinkTest, DebugOutputGetsTheLineAndALineEnd) {
    std::vector<std::string> seen;
    std::mutex m;
    auto old = platform::debugout::SetCapture([&](std::string_view s) {
        std::lock_guard l(m);
        seen.emplace_back(s);
    });
    StartWith({new CDebugOutputSink()});
    // The debug output gets what a rule names it for (every destination leaves it out).
    FilteringRule toDebug[] = {{0, 1, int(Log::kDestDebugOutput), 4}};
    ASSERT_EQ(Log::SetFilteringRules(toDebug, 1), S_OK);
    Report(0x40100001, Args({u"привет"}));
    ASSERT_EQ(Log::Stop(), S_OK);
    platform::debugout::SetCapture(old);
    // One piece, so that no other writer's output can come between line and end.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].find("\t1\t0x40100001\t<привет>"), std::string::npos) << seen[0];
    ASSERT_FALSE(seen[0].empty());
    EXPECT_EQ(seen[0].back(), '\n');
    EXPECT_EQ(seen[0].find('\n'), seen[0].size() - 1);
}

// The sink with a formatter of its own, to drive it without the library's thread.
class DirectDebugOutputSink : public CDebugOutputSink {
public:
    void Use(Log::Formatter* f) { m_pFormatter = f; }
};

TEST_F(SinkTest, DebugOutputOfABurstIsOnePieceOfWholeLines) {
    std::vector<std::string> seen;
    auto old = platform::debugout::SetCapture([&](std::string_view s) { seen.emplace_back(s); });
    Log::Formatter formatter(Log::GetCategoryNameProvider());
    DirectDebugOutputSink sink;
    sink.Use(&formatter);
    auto write = [&](const char16_t* text) {
        Log::EventArgs* args = Args({text});
        Log::EventRecord r{0x40100001,
                           platform::TicksToFileTime(clock.NowTicks()),
                           nullptr,
                           args,
                           {nullptr, 0, nullptr}};
        int result = sink.Write(&r);
        args->~EventArgs();
        Log::DeallocateMemory(args);
        return result;
    };
    EXPECT_EQ(write(u"one"), Log::kWritten);
    EXPECT_EQ(write(u"two"), Log::kWritten);
    sink.Idle();
    EXPECT_EQ(write(u"three"), Log::kWritten);
    sink.Close();
    platform::debugout::SetCapture(old);
    ASSERT_EQ(seen.size(), 2u);
    auto lines = [](const std::string& piece) {
        std::vector<std::string> out;
        for (size_t at = 0, end; (end = piece.find('\n', at)) != std::string::npos; at = end + 1)
            out.push_back(
                piece.substr(piece.rfind('\t', end) + 1, end - piece.rfind('\t', end) - 1));
        return out;
    };
    EXPECT_EQ(lines(seen[0]), (std::vector<std::string>{"<one>", "<two>"}));
    EXPECT_EQ(lines(seen[1]), (std::vector<std::string>{"<three>"}));
    EXPECT_EQ(seen[1].back(), '\n');
}

TEST_F(SinkTest, ForwardingCarriesTenArgumentsSourceAndTime) {
    platform::ComPtr<RecordingReport> target;
    ASSERT_EQ(RecordingReport::CreateObject(target.put()), S_OK);
    StartWith({new CForwardingSink(target.get())});
    std::vector<const char16_t*> texts = {u"0", u"1", u"2", u"3", u"4",
                                          u"5", u"6", u"7", u"8", u"9"};
    auto* args = Args({});
    for (const char16_t* t : texts) args->args[args->dwCount++].SetOwnedString(t);
    args->dwCount = 12;
    Report(0x40100001, args, "c:\\src\\storescan\\objscan.cpp", 5);
    Report(0x40100002);
    ASSERT_EQ(Log::Stop(), S_OK);
    ASSERT_EQ(target->events.size(), 2u);
    const auto& e = target->events[0];
    EXPECT_EQ(e.id, 0x40100001u);
    EXPECT_EQ(platform::FileTimeToTicks(e.time), kStart);
    ASSERT_EQ(e.args.size(), 10u);
    EXPECT_EQ(e.args[9], u"9");
    EXPECT_EQ(e.source, u" objscan.cpp (5) ");
    EXPECT_FALSE(target->events[1].hadArgs);
}

TEST_F(SinkTest, ForwardingReconnectsAfterARefusalAndAPause) {
    platform::ComPtr<RecordingReport> first, second;
    ASSERT_EQ(RecordingReport::CreateObject(first.put()), S_OK);
    ASSERT_EQ(RecordingReport::CreateObject(second.put()), S_OK);
    int reconnects = 0;
    auto reconnect = [&] {
        ++reconnects;
        return platform::ComPtr<ILogEventReport>(second.get());
    };
    auto* sink = new CForwardingSink(first.get(), reconnect, 100);
    StartWith({sink});
    first->answer = RPC_E_DISCONNECTED;
    Report(0x40100001);  // refused: the target is dropped
    Report(0x40100002);  // within the pause: nothing is tried
    ASSERT_EQ(Log::Stop(), S_OK);
    EXPECT_EQ(first->Count(), 1u);
    EXPECT_EQ(second->Count(), 0u);
    EXPECT_EQ(reconnects, 0);

    auto* again = new CForwardingSink(nullptr, reconnect, 100);
    StartWith({again});
    clock.Advance(100);
    Report(0x40100003);  // after the pause: reconnected, delivered
    Report(0x40100004);
    ASSERT_EQ(Log::Stop(), S_OK);
    EXPECT_EQ(reconnects, 1);
    ASSERT_EQ(second->Count(), 2u);
    EXPECT_EQ(second->events[0].id, 0x40100003u);
}

// A mail process's events reach the event log once: through the service when it takes
// them, else through the process's own event-log sink.
TEST_F(SinkTest, EventLogTakesWhatTheServiceDidNotTake) {
    platform::ComPtr<RecordingReport> target;
    ASSERT_EQ(RecordingReport::CreateObject(target.put()), S_OK);
    auto forwarded = std::make_shared<CForwardedMark>();
    auto* forward = new CForwardingSink(target.get(), {}, 100, forwarded);
    StartWith({forward, new CEventLogSink(u"ZTR", forwarded)});
    Report(0x40100001, Args({u"taken"}));
    Report(0x40100001, Args({u"taken"}));  // the same event twice: both taken
    for (int i = 0; i < 2000 && target->Count() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(target->Count(), 2u);
    target->answer = RPC_E_DISCONNECTED;
    Report(0x40100002, Args({u"refused"}));
    Report(0x40100003);  // no target any more
    ASSERT_EQ(Log::Stop(), S_OK);
    EXPECT_EQ(target->Count(), 3u);
    platform::eventlog::Filter f;
    f.source = u"ZTR";
    auto entries = platform::eventlog::Read(f);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].eventId, 0x40100002u);
    EXPECT_EQ(entries[1].eventId, 0x40100003u);
}

// A service log object that takes events one by one or several at once, and can hold
// its first call until the test lets it go.
class BatchReport : public platform::ComObject<BatchReport, ILogEventReport, ILogEventBatchReport> {
public:
    HRESULT ReportEvent(DWORD id, DWORD, DWORD, VARIANT* args, BSTR) override {
        Hold();
        std::lock_guard l(m);
        ids.push_back(id);
        texts.push_back(FirstText(args));
        ++calls;
        return answer.load();
    }
    HRESULT ReportEvents(DWORD count, LogEventItem* items) override {
        Hold();
        std::lock_guard l(m);
        for (DWORD i = 0; i < count; ++i) {
            ids.push_back(items[i].eventId);
            texts.push_back(FirstText(items[i].args.vt == VT_EMPTY ? nullptr : &items[i].args));
        }
        ++calls;
        return answer.load();
    }
    std::vector<DWORD> Ids() {
        std::lock_guard l(m);
        return ids;
    }
    std::mutex m;
    std::vector<DWORD> ids;
    std::vector<std::u16string> texts;
    int calls = 0;
    std::atomic<HRESULT> answer{S_OK};
    HANDLE gate = nullptr;  // the first call waits for it

private:
    void Hold() {
        if (HANDLE g = std::exchange(gate, nullptr)) WaitForSingleObject(g, 10000);
    }
    static std::u16string FirstText(VARIANT* args) {
        if (!args || args->vt != (VT_ARRAY | VT_BSTR)) return u"<none>";
        LONG i = 0;
        BSTR b = nullptr;
        if (FAILED(SafeArrayGetElement(args->parray, &i, &b))) return u"<empty>";
        std::u16string out = b ? b : u"";
        SysFreeString(b);
        return out;
    }
};

// Events that come while a call is under way go together in the next one, in the
// order they were raised, and everything taken arrives before Stop returns.
TEST_F(SinkTest, ForwardingGathersEventsAndKeepsTheirOrder) {
    platform::ComPtr<BatchReport> target;
    ASSERT_EQ(BatchReport::CreateObject(target.put()), S_OK);
    HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    target->gate = gate;
    auto* sink = new CForwardingSink(target.get());
    StartWith({sink});
    std::vector<DWORD> sent;
    for (DWORD i = 0; i < 200; ++i) {
        DWORD id = 0x40100000 + i;
        sent.push_back(id);
        Report(id, i % 3 ? Args({u"a"}) : nullptr);
    }
    // The first call holds the sender until the other events have queued behind it.
    for (int i = 0; i < 2000 && target->Ids().empty(); ++i) Sleep(1);
    Sleep(20);
    SetEvent(gate);
    // The process ends its log client at once: nothing taken is lost.
    ASSERT_EQ(Log::Stop(), S_OK);
    CloseHandle(gate);
    EXPECT_EQ(target->Ids(), sent);
    EXPECT_EQ(target->texts[0], u"<none>");
    EXPECT_EQ(target->texts[1], u"a");
    EXPECT_LT(target->calls, 10);
    platform::eventlog::Filter f;
    f.source = u"ZTR";
    EXPECT_TRUE(platform::eventlog::Read(f).empty());
}

// What the service refuses is written to the event log by the process, once, in order,
// and the process's own event-log sink does not write it a second time.
TEST_F(SinkTest, RefusedBatchGoesToTheEventLogInOrder) {
    platform::ComPtr<BatchReport> target;
    ASSERT_EQ(BatchReport::CreateObject(target.put()), S_OK);
    HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    target->gate = gate;
    target->answer = RPC_E_DISCONNECTED;
    auto forwarded = std::make_shared<CForwardedMark>();
    auto* forward = new CForwardingSink(target.get(), {}, 100, forwarded);
    StartWith({forward, new CEventLogSink(u"ZTR", forwarded)});
    for (DWORD i = 0; i < 5; ++i) Report(0x40100010 + i, Args({u"x"}));
    for (int i = 0; i < 2000 && target->Ids().empty(); ++i) Sleep(1);
    Sleep(20);
    SetEvent(gate);
    for (int i = 0; i < 2000 && forward->HasTarget(); ++i) Sleep(1);
    Report(0x40100020);  // behind the refused ones, or after them with no target
    ASSERT_EQ(Log::Stop(), S_OK);
    CloseHandle(gate);
    platform::eventlog::Filter f;
    f.source = u"ZTR";
    std::vector<DWORD> logged;
    for (const auto& e : platform::eventlog::Read(f)) logged.push_back(e.eventId);
    EXPECT_EQ(logged, (std::vector<DWORD>{0x40100010, 0x40100011, 0x40100012, 0x40100013,
                                          0x40100014, 0x40100020}));
}

// ---- service receivers ----------------------------------------------------------------

struct StatRecord {
    LONG kind;
    std::vector<std::pair<int, std::u16string>> texts;
    std::vector<std::pair<int, LONG>> numbers;
};

// The records note each call by the slot it takes in the interface, as the statistics
// component sees it.
template <class Self, class I>
class FakeRecord : public platform::ComObject<Self, I> {
public:
    StatRecord r;
    HRESULT Clear() override { return E_NOTIMPL; }

protected:
    HRESULT Text(int slot, BSTR s) {
        r.texts.emplace_back(slot, s ? s : u"");
        return S_OK;
    }
    HRESULT Num(int slot, LONG v) {
        r.numbers.emplace_back(slot, v);
        return S_OK;
    }
};

class FakeScanRecord : public FakeRecord<FakeScanRecord, IScanStatRecord> {
public:
    HRESULT SetRecipients(BSTR s) override { return Text(4, s); }
    HRESULT SetSender(BSTR s) override { return Text(5, s); }
    HRESULT SetStatus(LONG v) override { return Num(6, v); }
    HRESULT SetVirusName(BSTR s) override { return Text(7, s); }
    HRESULT SetReserved(LONG v) override { return Num(8, v); }
    HRESULT SetContentSize(LONG v) override { return Num(9, v); }
    HRESULT SetBackedUp(LONG v) override { return Num(10, v); }
};

class FakeSpamRecord : public FakeRecord<FakeSpamRecord, ISpamStatRecord> {
public:
    HRESULT SetRecipients(BSTR s) override { return Text(4, s); }
    HRESULT SetSender(BSTR s) override { return Text(5, s); }
    HRESULT SetCategory(LONG v) override { return Num(6, v); }
    HRESULT SetContentSize(LONG v) override { return Num(7, v); }
    HRESULT SetAction(LONG v) override { return Num(8, v); }
    HRESULT SetBackedUp(LONG v) override { return Num(9, v); }
};

class FakeReceivers
    : public platform::ComObject<FakeReceivers, IStatCollector, ILogEventSink, IEventBroker> {
public:
    std::vector<StatRecord> records;
    std::vector<std::pair<LONG, std::u16string>> outbreak;
    std::vector<std::pair<DWORD, std::size_t>> brokered;

    HRESULT Submit(IUnknown* record) override {
        platform::ComPtr<IScanStatRecord> scan;
        platform::ComPtr<ISpamStatRecord> spam;
        if (SUCCEEDED(
                record->QueryInterface(IID_IScanStatRecord, reinterpret_cast<void**>(scan.put()))))
            records.push_back(static_cast<FakeScanRecord*>(scan.get())->r);
        else if (SUCCEEDED(record->QueryInterface(IID_ISpamStatRecord,
                                                  reinterpret_cast<void**>(spam.put()))))
            records.push_back(static_cast<FakeSpamRecord*>(spam.get())->r);
        else
            return E_INVALIDARG;
        return S_OK;
    }
    HRESULT CreateRecord(LONG kind, IUnknown** out) override {
        if (kind == 1) {
            FakeScanRecord* p = nullptr;
            FakeScanRecord::CreateObject(&p);
            p->r.kind = kind;
            *out = static_cast<IScanStatRecord*>(p);
        } else {
            FakeSpamRecord* p = nullptr;
            FakeSpamRecord::CreateObject(&p);
            p->r.kind = kind;
            *out = static_cast<ISpamStatRecord*>(p);
        }
        return S_OK;
    }
    HRESULT Init(IUnknown*, IUnknown*) override { return E_NOTIMPL; }
    HRESULT Term() override { return E_NOTIMPL; }
    HRESULT Reload() override { return E_NOTIMPL; }
    HRESULT OnLogEvent(LONG number, BSTR text) override {
        outbreak.emplace_back(number, text ? text : u"");
        return S_OK;
    }
    HRESULT Start() override { return E_NOTIMPL; }
    HRESULT Stop() override { return E_NOTIMPL; }
    HRESULT Subscribe(IUnknown*) override { return E_NOTIMPL; }
    HRESULT Unsubscribe(IUnknown*) override { return E_NOTIMPL; }
    HRESULT Deliver(DWORD id, DWORD, DWORD, VARIANT* args, BSTR) override {
        std::size_t n = 0;
        if (args && args->vt == (VT_ARRAY | VT_BSTR)) {
            LONG ub = -1;
            SafeArrayGetUBound(args->parray, 1, &ub);
            n = std::size_t(ub + 1);
        }
        brokered.emplace_back(id, n);
        return S_OK;
    }
};

TEST_F(SinkTest, ServiceReceiversGetTheirEvents) {
    platform::ComPtr<FakeReceivers> rx;
    ASSERT_EQ(FakeReceivers::CreateObject(rx.put()), S_OK);
    IUnknown* unk = static_cast<IStatCollector*>(rx.get());
    StartWith({new CStatisticsSink(unk), new COutbreakSink(unk), new CEventBrokerSink(unk)});
    Report(0x4C918029, Args({u"rcpt@x", u"from@y", u"EICAR", u"3", u"1", u"0", u"68", u"0"}));
    Report(0x4C91602A, Args({u"from@y", u"subj", u"9", u"2", u"1", u"1234"}));
    Report(0x4C918029, Args({u"too", u"few"}));  // malformed: no record, no crash
    Report(0x4C910003, Args({u"a", u"b", u"c", u"4"}));
    ASSERT_EQ(Log::Stop(), S_OK);

    ASSERT_EQ(rx->records.size(), 2u);
    const StatRecord& scan = rx->records[0];
    EXPECT_EQ(scan.kind, 1);
    EXPECT_EQ(scan.texts, (std::vector<std::pair<int, std::u16string>>{
                              {4, u"rcpt@x"}, {5, u"from@y"}, {7, u"EICAR"}}));
    EXPECT_EQ(scan.numbers, (std::vector<std::pair<int, LONG>>{{6, 3}, {10, 1}, {9, 68}, {8, 0}}));
    const StatRecord& spam = rx->records[1];
    EXPECT_EQ(spam.kind, 2);
    EXPECT_EQ(spam.texts,
              (std::vector<std::pair<int, std::u16string>>{{4, u"from@y"}, {5, u"subj"}}));
    EXPECT_EQ(spam.numbers, (std::vector<std::pair<int, LONG>>{{6, 9}, {7, 2}, {8, 1}, {9, 1234}}));

    // The outbreak preventer takes argument 3 as the number and argument 2 as the text of
    // every event with at least four arguments.
    EXPECT_EQ(rx->outbreak,
              (std::vector<std::pair<LONG, std::u16string>>{{3, u"EICAR"}, {2, u"9"}, {4, u"c"}}));
    EXPECT_EQ(rx->brokered,
              (std::vector<std::pair<DWORD, std::size_t>>{
                  {0x4C918029, 8}, {0x4C91602A, 6}, {0x4C918029, 2}, {0x4C910003, 4}}));
}

TEST_F(SinkTest, ClosedReceiverSinksFail) {
    platform::ComPtr<FakeReceivers> rx;
    ASSERT_EQ(FakeReceivers::CreateObject(rx.put()), S_OK);
    CEventBrokerSink broker(static_cast<IStatCollector*>(rx.get()));
    broker.Close();
    Log::EventRecord r{0x40100001, {}, nullptr, nullptr, {nullptr, 0, nullptr}};
    EXPECT_EQ(broker.Write(&r), Log::kFailed);
    EXPECT_EQ(broker.Write(nullptr), Log::kFailed);
}

}  // namespace

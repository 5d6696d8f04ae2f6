// logpost's exports and watching agent in one process: start and stop, forwarding to
// the service's log object, and re-reads on a change signal, including one that came
// while the watcher was busy and one after a failed re-read.
#include "logging/logpost.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fakes.h"
#include "platform/com.h"
#include "platform/wintime.h"

namespace {

using namespace logclient;
using logtest::FakeCfgMgr;
using logtest::RecordingReport;
using logtest::TraceValues;
using logtest::WatchdogParts;

template <class F>
bool WaitFor(F done) {
    // A guard against a hang only.
    for (int i = 0; i < 3000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

class LogPostTest : public ::testing::Test {
protected:
    platform::ComPtr<FakeCfgMgr> mgr;
    platform::ComPtr<RecordingReport> service;
    DWORD cookie = 0;

    void SetUp() override {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        ASSERT_EQ(FakeCfgMgr::CreateObject(mgr.put()), S_OK);
        ASSERT_EQ(RecordingReport::CreateObject(service.put()), S_OK);
        TraceValues v;
        v.path = u"C:\\plugin-logs";
        v.rules = {{0, 1, -1, 4}};
        mgr->Set(v);
        WatchdogParts::cfg = platform::ComPtr<ICfgMgr>(mgr.get());
        WatchdogParts::log = platform::ComPtr<ILogEventReport>(service.get());
        cookie = logtest::RegisterFakeWatchdog();
        ASSERT_NE(cookie, 0u);
    }
    void TearDown() override {
        Log::LogPostStop();
        CoRevokeClassObject(cookie);
        WatchdogParts::cfg.reset();
        WatchdogParts::log.reset();
        CoUninitialize();
    }
};

TEST_F(LogPostTest, StopBeforeStartAndRestart) {
    EXPECT_EQ(Log::LogPostStop(), S_OK);
    EXPECT_EQ(LogPostStart(), S_OK);
    int requests = mgr->requests;
    // A second start applies nothing new and starts the library again.
    EXPECT_EQ(Log::LogPostStart(), S_OK);
    EXPECT_EQ(mgr->requests, requests);
    EXPECT_EQ(LogPostStop(), S_OK);
    EXPECT_EQ(Log::LogPostStop(), S_OK);
}

// Two components of one process start the log client; the first to stop leaves it
// running for the other, the last one stops it.
TEST_F(LogPostTest, TheClientRunsUntilTheLastStartIsMatchedByAStop) {
    ASSERT_EQ(Log::LogPostStart(), S_OK);
    ASSERT_EQ(LogPostStart(), S_OK);
    ASSERT_EQ(Log::LogPostStop(), S_OK);
    ASSERT_FALSE(Log::FilterEvent(0x40100001));
    auto* args = new (Log::AllocateMemory(sizeof(Log::EventArgs))) Log::EventArgs();
    args->SetArgs(u"still", 1, 2);
    Log::DoReportEvent(0x40100001, platform::TicksToFileTime(platform::NowTicks()), args,
                       {"objscan.cpp", 12, nullptr});
    ASSERT_EQ(LogPostStop(), S_OK);
    ASSERT_EQ(service->Count(), 1u);
    EXPECT_EQ(service->events[0].args, (std::vector<std::u16string>{u"still", u"1", u"2"}));
    EXPECT_TRUE(Log::FilterEvent(0x40100001));
    // A stop more than the starts changes nothing.
    EXPECT_EQ(Log::LogPostStop(), S_OK);
    ASSERT_EQ(Log::LogPostStart(), S_OK);
    EXPECT_FALSE(Log::FilterEvent(0x40100001));
    ASSERT_EQ(Log::LogPostStop(), S_OK);
    EXPECT_TRUE(Log::FilterEvent(0x40100001));
}

TEST_F(LogPostTest, EventsGoToTheService) {
    ASSERT_EQ(Log::LogPostStart(), S_OK);
    ASSERT_FALSE(Log::FilterEvent(0x40100001));
    auto* args = new (Log::AllocateMemory(sizeof(Log::EventArgs))) Log::EventArgs();
    args->SetArgs(u"store", 1, 2);
    Log::DoReportEvent(0x40100001, platform::TicksToFileTime(platform::NowTicks()), args,
                       {"objscan.cpp", 12, nullptr});
    ASSERT_EQ(Log::LogPostStop(), S_OK);
    ASSERT_EQ(service->Count(), 1u);
    EXPECT_EQ(service->events[0].args, (std::vector<std::u16string>{u"store", u"1", u"2"}));
    EXPECT_EQ(service->events[0].source, u" objscan.cpp (12) ");
}

TEST_F(LogPostTest, WatcherRereadsOnPulsesItMissedAndAfterAFailure) {
    CLogAgentWatch agent(nullptr);
    ASSERT_EQ(agent.Start(), S_OK);
    CLoggerChangeSignal service;
    ASSERT_TRUE(service.Open());

    // A change announced while the watcher was not waiting: only the count moved.
    service.RaiseGeneration();
    ASSERT_TRUE(WaitFor([&] { return agent.Rereads() == 1; }));

    // A failed re-read keeps the manager; the next change is read again.
    int before = mgr->requests;
    mgr->failNext = 1;
    service.Pulse();
    ASSERT_TRUE(WaitFor([&] { return mgr->requests == before + 1; }));
    TraceValues v;
    v.path = u"C:\\plugin-logs-2";
    v.rules = {{0, 1, -1, 0}};
    mgr->Set(v);
    service.Pulse();
    ASSERT_TRUE(WaitFor([&] { return agent.Rereads() == 2; }));
    ASSERT_TRUE(WaitFor([&] { return agent.LastSettings().logFolder == u"C:\\plugin-logs-2"; }));
    EXPECT_TRUE(Log::FilterEvent(0x40100001));
    EXPECT_EQ(agent.Stop(), S_OK);
}

}  // namespace

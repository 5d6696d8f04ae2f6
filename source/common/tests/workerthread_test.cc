// The worker-thread family: naming, start and stop protocol, queue draining.
#include "common/workerthread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/thread.h"

namespace {

constexpr DWORD kGuardMs = 20000;

class Recorder : public CQueuedThread {
public:
    explicit Recorder(LPCWSTR name = u"Recorder") : CQueuedThread(name) {}
    ~Recorder() override {
        Stop(false, INFINITE, false);
        CloseHandle(release);
    }
    void ProcessRequest(RequestItem& item) override {
        std::lock_guard<std::mutex> l(mu);
        seen.push_back(item.dw1);
        if (item.dw2 == 1) Push(RequestItem{item.dw1 + 1000, 0, 0, 0});  // push while processing
        if (item.dw2 == 2) WaitForSingleObject(release, kGuardMs);       // hold the worker
    }
    void OnStopRequested() override { ++stops; }
    DWORD WaitForWork() override {
        if (stopFirst.exchange(false)) return WAIT_OBJECT_0 + 1;
        return CQueuedThread::WaitForWork();
    }
    std::atomic<bool> stopFirst{false};
    std::vector<DWORD> Seen() {
        std::lock_guard<std::mutex> l(mu);
        return seen;
    }
    std::mutex mu;
    std::vector<DWORD> seen;
    std::atomic<int> stops{0};
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
};

// Waits until the worker has seen `n` items (guarded against a hang).
void AwaitItems(Recorder& r, size_t n) {
    for (int i = 0; i < 2000000 && r.Seen().size() < n; ++i) SwitchToThread();
}

class Idle : public CNamedThread {
public:
    explicit Idle(LPCWSTR name) : CNamedThread(name) {}
    DWORD Run() override { return WaitForSingleObject(m_stopEvent, INFINITE); }
};

TEST(WorkerThread, NameKeepsNineCharacters) {
    struct Case {
        const WCHAR* name;
        std::u16string stored;
    };
    const Case cases[] = {{u"ABCDEFGHIJKL", u"ABCDEFGHI"}, {u"CfgCh", u"CfgCh"}, {nullptr, u""}};
    for (const Case& c : cases) {
        Idle t(c.name);
        EXPECT_EQ(std::u16string(t.Name()), c.stored);
    }
}

TEST(WorkerThread, StopWithoutStartIsTrueAndLeavesTheStopEvent) {
    Idle t(u"idle");
    EXPECT_TRUE(t.Stop(0, true));
    EXPECT_EQ(WaitForSingleObject(t.StopEvent(), 0), WAIT_TIMEOUT);
}

TEST(WorkerThread, StopWaitsForTheEndOrReportsTheTimeOut) {
    Idle t(u"idle");
    ASSERT_EQ(t.Start(true), S_OK);
    // Suspended: it cannot see the stop event, so a bounded stop times out.
    EXPECT_FALSE(t.Stop(0, true));
    EXPECT_EQ(ResumeThread(t.ThreadHandle()), 1u);
    // The stop event stayed set: the thread ends by itself.
    ASSERT_EQ(WaitForSingleObject(t.ThreadHandle(), kGuardMs), WAIT_OBJECT_0);
    EXPECT_TRUE(t.Stop(INFINITE, false));
    // A new start resets the stop request left from the previous run.
    ASSERT_EQ(t.Start(false), S_OK);
    EXPECT_EQ(WaitForSingleObject(t.ThreadHandle(), 20), WAIT_TIMEOUT);
    EXPECT_TRUE(t.Stop(INFINITE, false));
}

TEST(QueuedThread, DrainsInOrderAndStopsOnItsStopEvent) {
    Recorder r;
    // Pushed before the start: handled as soon as the thread runs.
    r.Push({1, 0, 0, 0});
    r.Push({2, 1, 0, 0});
    ASSERT_EQ(r.Start(false), S_OK);
    r.Push({3, 0, 0, 0});
    AwaitItems(r, 4);
    // 1002 is pushed while 2 is processed and 3 by this thread after the start: both
    // come after 1 and 2, in whichever order they reached the queue.
    std::vector<DWORD> seen = r.Seen();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ((std::vector<DWORD>{seen[0], seen[1]}), (std::vector<DWORD>{1, 2}));
    EXPECT_TRUE((seen[2] == 3 && seen[3] == 1002) || (seen[2] == 1002 && seen[3] == 3));
    EXPECT_TRUE(r.Stop(false, kGuardMs, false));
    EXPECT_EQ(r.stops.load(), 1);
    DWORD code = 1;
    GetExitCodeThread(r.ThreadHandle(), &code);
    EXPECT_EQ(code, 0u);
    // Restart after a completed stop runs normally.
    ASSERT_EQ(r.Start(false), S_OK);
    r.Push({4, 0, 0, 0});
    AwaitItems(r, 5);
    EXPECT_EQ(r.Seen().back(), 4u);
    EXPECT_TRUE(r.Stop(false, INFINITE, false));
}

TEST(QueuedThread, DrainOnStopDecidesWhatHappensToQueuedItems) {
    for (bool drain : {true, false}) {
        Recorder r;
        r.stopFirst = true;  // the stop wins the first wait although items wait
        r.Push({1, 0, 0, 0});
        r.Push({2, 0, 0, 0});
        EXPECT_TRUE(r.Stop(drain, 0, false));  // no thread yet: only keeps the flag
        ASSERT_EQ(r.Start(false), S_OK);
        ASSERT_EQ(WaitForSingleObject(r.ThreadHandle(), kGuardMs), WAIT_OBJECT_0);
        EXPECT_EQ(r.stops.load(), 1);
        EXPECT_EQ(r.Seen(), drain ? std::vector<DWORD>({1, 2}) : std::vector<DWORD>()) << drain;
    }
}

TEST(QueuedThread, SuspendedStartRunsOnlyAfterResume) {
    Recorder r;
    ASSERT_EQ(r.Start(true), S_OK);
    r.Push({7, 0, 0, 0});
    EXPECT_EQ(WaitForSingleObject(r.ThreadHandle(), 20), WAIT_TIMEOUT);
    EXPECT_TRUE(r.Seen().empty());
    EXPECT_EQ(ResumeThread(r.ThreadHandle()), 1u);
    AwaitItems(r, 1);
    EXPECT_EQ(r.Seen(), (std::vector<DWORD>{7}));
}

class Initless : public CQueuedThread {
public:
    explicit Initless(Form f) : CQueuedThread(u"Initless", f) {}
    ~Initless() override { Stop(false, INFINITE, false); }
    HRESULT OnInit() override { return E_ACCESSDENIED; }
};

TEST(QueuedThread, FailedInitEndsTheThreadWithItsResult) {
    for (auto form : {CQueuedThread::Form::kPlain, CQueuedThread::Form::kCom}) {
        Initless t(form);
        ASSERT_EQ(t.Start(false), S_OK);
        ASSERT_EQ(WaitForSingleObject(t.ThreadHandle(), kGuardMs), WAIT_OBJECT_0);
        DWORD code = 0;
        GetExitCodeThread(t.ThreadHandle(), &code);
        EXPECT_EQ(code, static_cast<DWORD>(E_ACCESSDENIED));
    }
}

// The owner's queue shape: items of the owner's own type.
struct Event {
    int id;
    std::string text;
};
class OwnerQueue : public CQueue<Event> {
public:
    void Process(Event& e) override { got.push_back(std::to_string(e.id) + e.text); }
    std::vector<std::string> got;
};

TEST(QueuedThread, DrainsAnOwnersQueueBeforeStoppingWhenAsked) {
    OwnerQueue q;
    {
        CQueuedThread t(u"EvtThread", CQueuedThread::Form::kCom, &q);
        ASSERT_EQ(t.Start(false), S_OK);
        for (int i = 0; i < 50; ++i) q.Push({i, "x"});
        EXPECT_TRUE(t.Stop(true, INFINITE, false));
    }
    ASSERT_EQ(q.got.size(), 50u);
    EXPECT_EQ(q.got.front(), "0x");
    EXPECT_EQ(q.got.back(), "49x");
}

#if defined(__x86_64__) || defined(__i386__)
// The vtable slot a virtual member function pointer names. In this ABI such a pointer
// holds 1 + the slot's byte offset, and the destructor fills slots 0 and 1, so slot n
// is the class's n-th virtual operation counting the destructor as the first.
template <class M>
std::ptrdiff_t SlotOf(M member) {
    struct {
        std::uintptr_t ptr;
        std::ptrdiff_t adjust;
    } raw;
    static_assert(sizeof member == sizeof raw);
    std::memcpy(&raw, &member, sizeof raw);
    return std::ptrdiff_t((raw.ptr - 1) / sizeof(void*));
}

TEST(ThreadFamily, VirtualOperationsKeepTheirSlotOrder) {
    EXPECT_EQ(SlotOf(&CWorkerThread::Start), 2);
    EXPECT_EQ(SlotOf(&CWorkerThread::Run), 3);
    EXPECT_EQ(SlotOf(&CWorkerThread::Reserved), 4);
    EXPECT_EQ(SlotOf(&CQueuedThread::WaitForWork), 5);
    EXPECT_EQ(SlotOf(&CQueuedThread::Loop), 6);
    EXPECT_EQ(SlotOf(&CQueuedThread::OnInit), 7);
    EXPECT_EQ(SlotOf(&CQueuedThread::OnStopRequested), 8);
    EXPECT_EQ(SlotOf(&CQueuedThread::OnLoopEnd), 9);
    EXPECT_EQ(SlotOf(&CQueuedThread::OnWaitFailed), 10);
    // A queue's first operation after its destructor handles one item.
    EXPECT_EQ(SlotOf(&CQueue<Event>::Process), 2);
    EXPECT_EQ(SlotOf(&CRequestQueue::Process), 2);
}
#endif

}  // namespace

// Threads (creation, suspension, exit codes, handles) and thread message queues.
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/message.h"
#include "platform/sync.h"

namespace {

// Exercises the thread functions and the per-thread message queues through their public calls. The
// thread cases start a small body, wait on its handle, then check exit code, ids and suspend
// counts. In the two loop cases the new thread makes its queue, publishes its id and sets an
// event, and the test posts only after that event. Handle waits that should succeed are limited by
// kGuardMs, so a missing signal shows up as a failed check.
constexpr DWORD kGuardMs = 20000;

struct Probe {
    std::atomic<int> ran{0};
    std::atomic<DWORD> seenId{0};
};

// Stores the id seen on the new thread before counting the run. The result 77 differs from both
// zero and STILL_ACTIVE, so a default exit code cannot pass for it.
DWORD ProbeBody(LPVOID p) {
    auto* probe = static_cast<Probe*>(p);
    probe->seenId = GetCurrentThreadId();
    ++probe->ran;
    return 77;
}

TEST(Thread, RunsSignalsAndKeepsItsExitCode) {
    Probe probe;
    DWORD id = 0;
    HANDLE h = CreateThread(nullptr, 0, &ProbeBody, &probe, 0, &id);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(WaitForSingleObject(h, kGuardMs), WAIT_OBJECT_0);
    EXPECT_EQ(probe.seenId.load(), id);
    EXPECT_NE(id, GetCurrentThreadId());
    EXPECT_EQ(GetThreadId(h), id);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(h, &code));
    EXPECT_EQ(code, 77u);
    // An ended thread stays signalled.
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
    // Refused even though the thread has ended, because TerminateThread never looks at its handle.
    EXPECT_FALSE(TerminateThread(h, 0));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    CloseHandle(h);
}

TEST(Thread, SuspendedThreadWaitsForItsLastResume) {
    Probe probe;
    HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE h = CreateThread(nullptr, 0, &ProbeBody, &probe, CREATE_SUSPENDED, nullptr);
    ASSERT_NE(h, nullptr);
    // CREATE_SUSPENDED starts the count at 1. Each call returns the count before its change: this
    // one returns 1 and leaves 2, the first resume returns 2 and leaves 1, the second returns 1
    // and opens the gate.
    EXPECT_EQ(SuspendThread(h), 1u);
    DWORD code = 0;
    GetExitCodeThread(h, &code);
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(ResumeThread(h), 2u);
    // One suspension remains, so the short wait must time out with the body not yet run.
    EXPECT_EQ(WaitForSingleObject(h, 20), WAIT_TIMEOUT);
    EXPECT_EQ(probe.ran.load(), 0);
    EXPECT_EQ(ResumeThread(h), 1u);
    ASSERT_EQ(WaitForSingleObject(h, kGuardMs), WAIT_OBJECT_0);
    EXPECT_EQ(probe.ran.load(), 1);
    // The count is already 0; resuming again reports 0 and does not go below it.
    EXPECT_EQ(ResumeThread(h), 0u);
    EXPECT_EQ(SuspendThread(h), DWORD(-1));  // running or ended: not supported
    CloseHandle(h);
    CloseHandle(gate);
}

unsigned BeginBody(void* p) {
    *static_cast<int*>(p) = 5;
    return 9;
}

TEST(Thread, BeginThreadExForm) {
    int value = 0;
    unsigned id = 0;
    // A failed start returns 0, which the cast turns into the null handle checked next.
    auto h = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &BeginBody, &value, 0, &id));
    ASSERT_NE(h, nullptr);
    EXPECT_NE(id, 0u);
    ASSERT_EQ(WaitForSingleObject(h, kGuardMs), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(h, &code);
    EXPECT_EQ(code, 9u);
    EXPECT_EQ(value, 5);
    CloseHandle(h);
}

TEST(Thread, TickCountsMoveForward) {
    ULONGLONG a = GetTickCount64();
    // Two milliseconds are enough to move a count that is truncated to whole milliseconds.
    Sleep(2);
    EXPECT_GT(GetTickCount64(), a);
    // The 32-bit count is the low half of the 64-bit one: read the wide one first, so
    // the difference cannot go negative and wrap.
    DWORD wide = DWORD(GetTickCount64());
    DWORD narrow = GetTickCount();
    EXPECT_LE(narrow - wide, 1000u);
}

TEST(Messages, QuitLoopGetsPostedMessagesFirst) {
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<DWORD> loopId{0};
    std::vector<UINT> seen;
    WPARAM quitCode = 0;
    std::jthread loop([&] {
        MSG m;
        PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);  // makes the queue
        loopId = GetCurrentThreadId();
        // Set only after the queue exists and loopId is stored, since the test posts to that id as
        // soon as it wakes.
        SetEvent(ready);
        BOOL r;
        while ((r = GetMessageW(&m, nullptr, 0, 0)) != 0) {
            ASSERT_NE(r, -1);
            seen.push_back(m.message);
            // Quitting from inside the loop makes a later GetMessageW return 0, with the 3 given
            // here arriving in wParam.
            if (m.message == WM_USER + 2) PostQuitMessage(3);
        }
        quitCode = m.wParam;
        EXPECT_EQ(m.message, WM_QUIT);
    });
    ASSERT_EQ(WaitForSingleObject(ready, kGuardMs), WAIT_OBJECT_0);
    EXPECT_TRUE(PostThreadMessageW(loopId, WM_USER + 1, 1, 2));
    EXPECT_TRUE(PostThreadMessageW(loopId, WM_USER + 2, 0, 0));
    // The join orders the loop's writes to seen and quitCode, which are not atomic, before the
    // reads below.
    loop.join();
    EXPECT_EQ(seen, (std::vector<UINT>{WM_USER + 1, WM_USER + 2}));
    EXPECT_EQ(quitCode, 3u);
    // The queue went with its thread.
    EXPECT_FALSE(PostThreadMessageW(loopId, WM_QUIT, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
    CloseHandle(ready);
}

TEST(Messages, PostedQuitEndsAnotherThreadsLoop) {
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<DWORD> loopId{0};
    std::jthread loop([&] {
        MSG m;
        PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);
        loopId = GetCurrentThreadId();
        SetEvent(ready);
        // Stops on 0 for WM_QUIT and also on -1, so an error cannot spin here.
        while (GetMessageW(&m, nullptr, 0, 0) > 0) {
        }
    });
    ASSERT_EQ(WaitForSingleObject(ready, kGuardMs), WAIT_OBJECT_0);
    EXPECT_TRUE(PostThreadMessageW(loopId, WM_QUIT, 0, 0));
    loop.join();
    CloseHandle(ready);
}

TEST(Messages, MsgWaitSeesHandlesAndTheQueue) {
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &e, FALSE, 0, QS_ALLINPUT), WAIT_TIMEOUT);
    DWORD self = GetCurrentThreadId();
    // Joined at once, so the message is already queued when the wait below begins.
    std::jthread([&] { PostThreadMessageW(self, WM_USER, 0, 0); }).join();
    // With one handle, index 0 means the handle and index 1, the handle count, means the queue.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &e, FALSE, kGuardMs, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
    SetEvent(e);
    // The message is still queued, as the wait does not remove it, yet the signalled handle is
    // reported first.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &e, FALSE, kGuardMs, QS_ALLINPUT), WAIT_OBJECT_0);
    MSG m;
    EXPECT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, WM_USER);
    EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
    CloseHandle(e);
}

}  // namespace

// Events, mutexes, semaphores, timers and the wait rules, within one process.
#include "platform/sync.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/root.h"
#include "platform/thread.h"
#include "platform/wintime.h"

namespace {

// Generous guard against a hang; never a measure of speed.
constexpr DWORD kGuardMs = 20000;

void WaitUntilWaiters(HANDLE h, DWORD n) {
    for (int i = 0; i < 200000 && platform::WaiterCount(h) < n; ++i) SwitchToThread();
    ASSERT_EQ(platform::WaiterCount(h), n);
}

void SpinUntil(const std::atomic<int>& v, int n) {
    for (int i = 0; i < 2000000 && v.load() < n; ++i) SwitchToThread();
}

struct Handles {
    std::vector<HANDLE> h;
    ~Handles() {
        for (HANDLE x : h)
            if (x) CloseHandle(x);
    }
};

TEST(Wait, LowestSignalledIndexWinsAndOnlyItIsConsumed) {
    struct Case {
        std::vector<bool> set;
        DWORD expected;
    };
    const Case cases[] = {
        {{false, true, true}, WAIT_OBJECT_0 + 1},
        {{true, true, true}, WAIT_OBJECT_0},
        {{false, false, true}, WAIT_OBJECT_0 + 2},
        {{false, false, false}, WAIT_TIMEOUT},
    };
    for (const Case& c : cases) {
        Handles hs;
        for (bool s : c.set) hs.h.push_back(CreateEventW(nullptr, FALSE, s, nullptr));
        EXPECT_EQ(WaitForMultipleObjects(3, hs.h.data(), FALSE, 0), c.expected);
        for (DWORD i = 0; i < 3; ++i) {
            bool consumed = c.expected == WAIT_OBJECT_0 + i;
            DWORD still = WaitForSingleObject(hs.h[i], 0);
            EXPECT_EQ(still, c.set[i] && !consumed ? WAIT_OBJECT_0 : WAIT_TIMEOUT) << i;
        }
    }
}

TEST(Wait, WaitAllTakesEverythingOrNothing) {
    Handles hs;
    hs.h = {CreateEventW(nullptr, FALSE, TRUE, nullptr), CreateSemaphoreW(nullptr, 1, 5, nullptr),
            CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    EXPECT_EQ(WaitForMultipleObjects(3, hs.h.data(), TRUE, 0), WAIT_TIMEOUT);
    // Nothing was taken by the failed attempt.
    EXPECT_EQ(WaitForMultipleObjects(2, hs.h.data(), TRUE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(hs.h[0], 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(hs.h[1], 0), WAIT_TIMEOUT);

    // A blocked wait-all completes only when the last object comes up.
    SetEvent(hs.h[0]);
    ReleaseSemaphore(hs.h[1], 1, nullptr);
    std::atomic<DWORD> result{0xDEAD};
    std::jthread t([&] { result = WaitForMultipleObjects(3, hs.h.data(), TRUE, kGuardMs); });
    WaitUntilWaiters(hs.h[2], 1);
    EXPECT_EQ(result.load(), 0xDEADu);
    SetEvent(hs.h[2]);
    t.join();
    EXPECT_EQ(result.load(), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(hs.h[0], 0), WAIT_TIMEOUT);
}

TEST(Wait, BadArguments) {
    HANDLE e = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    HANDLE twice[2] = {e, e};
    EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(WaitForMultipleObjects(0, twice, FALSE, 0), WAIT_FAILED);
    HANDLE bogus = reinterpret_cast<HANDLE>(std::uintptr_t(0x7777));
    EXPECT_EQ(WaitForSingleObject(bogus, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(e);
}

TEST(Event, PulseReleasesCurrentWaitersOnly) {
    for (BOOL manual : {TRUE, FALSE}) {
        HANDLE e = CreateEventW(nullptr, manual, FALSE, nullptr);
        constexpr int kWaiters = 3;
        std::atomic<int> released{0};
        std::vector<std::jthread> ts;
        for (int i = 0; i < kWaiters; ++i)
            ts.emplace_back([&] {
                if (WaitForSingleObject(e, kGuardMs) == WAIT_OBJECT_0) ++released;
            });
        WaitUntilWaiters(e, kWaiters);
        PulseEvent(e);
        if (manual) {
            for (auto& t : ts) t.join();
            EXPECT_EQ(released.load(), kWaiters);
        } else {
            SpinUntil(released, 1);
            EXPECT_EQ(released.load(), 1);
            EXPECT_EQ(platform::WaiterCount(e), DWORD(kWaiters - 1));
            for (int i = 1; i < kWaiters; ++i) SetEvent(e);
            for (auto& t : ts) t.join();
        }
        // The pulse left nothing behind for a later waiter.
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT) << manual;
        CloseHandle(e);
    }
}

TEST(Event, ManualStaysSetAutoWakesOne) {
    HANDLE m = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetEvent(m);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    ResetEvent(m);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);

    HANDLE a = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::atomic<int> released{0};
    std::jthread t1([&] { released += WaitForSingleObject(a, kGuardMs) == WAIT_OBJECT_0; });
    std::jthread t2([&] { released += WaitForSingleObject(a, kGuardMs) == WAIT_OBJECT_0; });
    WaitUntilWaiters(a, 2);
    SetEvent(a);
    SpinUntil(released, 1);
    EXPECT_EQ(released.load(), 1);
    EXPECT_EQ(platform::WaiterCount(a), 1u);
    SetEvent(a);
    t1.join();
    t2.join();
    EXPECT_EQ(released.load(), 2);
    CloseHandle(m);
    CloseHandle(a);
}

TEST(Mutex, RecursiveOwnershipAndNotOwner) {
    HANDLE m = CreateMutexW(nullptr, TRUE, nullptr);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // recursion
    std::jthread([&] {
        EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);
        EXPECT_FALSE(ReleaseMutex(m));
        EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    }).join();
    EXPECT_TRUE(ReleaseMutex(m));
    std::jthread([&] { EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT); }).join();
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_FALSE(ReleaseMutex(m));
    std::jthread([&] {
        EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
        ReleaseMutex(m);
    }).join();
    CloseHandle(m);
}

TEST(Mutex, OwnerThreadEndingAbandonsIt) {
    HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
    std::jthread([&] { EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0); }).join();
    EXPECT_EQ(WaitForSingleObject(m, kGuardMs), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(m));
    // Abandonment is reported once.
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    ReleaseMutex(m);

    // In a set, the abandoned index is reported.
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::jthread([&] { WaitForSingleObject(m, 0); }).join();
    HANDLE set[2] = {e, m};
    EXPECT_EQ(WaitForMultipleObjects(2, set, FALSE, kGuardMs), WAIT_ABANDONED_0 + 1);
    ReleaseMutex(m);
    CloseHandle(e);
    CloseHandle(m);
}

TEST(Mutex, OwnerThreadThatClosedItsHandleStillAbandonsIt) {
    HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
    HANDLE dup = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), m, GetCurrentProcess(), &dup, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    std::jthread([&] {
        EXPECT_EQ(WaitForSingleObject(dup, 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(dup, 0), WAIT_OBJECT_0);  // twice: recursion too
        EXPECT_TRUE(CloseHandle(dup));
    }).join();
    EXPECT_EQ(WaitForSingleObject(m, kGuardMs), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_FALSE(ReleaseMutex(m));
    CloseHandle(m);
}

TEST(Semaphore, CountsAndMaximum) {
    HANDLE s = CreateSemaphoreW(nullptr, 0, 2, nullptr);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
    LONG prev = -1;
    EXPECT_TRUE(ReleaseSemaphore(s, 2, &prev));
    EXPECT_EQ(prev, 0);
    EXPECT_FALSE(ReleaseSemaphore(s, 1, &prev));
    EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
    EXPECT_EQ(CreateSemaphoreW(nullptr, 3, 2, nullptr), nullptr);
    CloseHandle(s);
}

LARGE_INTEGER RelativeMs(LONGLONG ms) {
    LARGE_INTEGER li;
    li.QuadPart = -ms * 10000;
    return li;
}

TEST(Timer, FiresAfterRelativeDueTimeInOrder) {
    HANDLE later = CreateWaitableTimerW(nullptr, FALSE, nullptr);
    HANDLE sooner = CreateWaitableTimerW(nullptr, FALSE, nullptr);
    // Wide margins: a loaded machine may stall this thread for a good part of a second.
    LARGE_INTEGER d1 = RelativeMs(4000), d2 = RelativeMs(1000);
    ASSERT_TRUE(SetWaitableTimer(later, &d1, 0, nullptr, nullptr, FALSE));
    ASSERT_TRUE(SetWaitableTimer(sooner, &d2, 0, nullptr, nullptr, FALSE));
    EXPECT_EQ(WaitForSingleObject(sooner, 0), WAIT_TIMEOUT);
    HANDLE set[2] = {later, sooner};
    EXPECT_EQ(WaitForMultipleObjects(2, set, FALSE, kGuardMs), WAIT_OBJECT_0 + 1);
    // The auto-reset timer was consumed; the other fires next.
    EXPECT_EQ(WaitForMultipleObjects(2, set, FALSE, kGuardMs), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForMultipleObjects(2, set, FALSE, 0), WAIT_TIMEOUT);
    CloseHandle(later);
    CloseHandle(sooner);
}

TEST(Timer, ManualPeriodicAbsoluteAndCancel) {
    HANDLE t = CreateWaitableTimerW(nullptr, TRUE, nullptr);
    // An absolute time in the past is due at once; a manual timer stays signalled.
    LARGE_INTEGER past;
    past.QuadPart = 116444736000000000LL;  // 1970-01-01
    ASSERT_TRUE(SetWaitableTimer(t, &past, 0, nullptr, nullptr, FALSE));
    EXPECT_EQ(WaitForSingleObject(t, kGuardMs), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);

    // A century away: armed, not signalled, no overflow.
    LARGE_INTEGER never;
    never.QuadPart = -31536000000000000LL;
    ASSERT_TRUE(SetWaitableTimer(t, &never, 0, nullptr, nullptr, FALSE));
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
    // An absolute time in the year 9999 (a schedule's "never"): armed, waited on, not
    // signalled, no overflow.
    LARGE_INTEGER farDate;
    farDate.QuadPart = 2650467743990000000LL;
    ASSERT_TRUE(SetWaitableTimer(t, &farDate, 0, nullptr, nullptr, FALSE));
    EXPECT_EQ(WaitForSingleObject(t, 20), WAIT_TIMEOUT);
    EXPECT_TRUE(CancelWaitableTimer(t));
    CloseHandle(t);

    HANDLE p = CreateWaitableTimerW(nullptr, FALSE, nullptr);
    LARGE_INTEGER soon = RelativeMs(1);
    ASSERT_TRUE(SetWaitableTimer(p, &soon, 5, nullptr, nullptr, FALSE));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitForSingleObject(p, kGuardMs), WAIT_OBJECT_0);
    CancelWaitableTimer(p);
    CloseHandle(p);
}

TEST(Timer, ReArmingWakesASleepingWaiter) {
    HANDLE t = CreateWaitableTimerW(nullptr, FALSE, nullptr);
    LARGE_INTEGER never;
    never.QuadPart = -31536000000000000LL;
    SetWaitableTimer(t, &never, 0, nullptr, nullptr, FALSE);
    std::atomic<DWORD> r{0xDEAD};
    std::jthread w([&] { r = WaitForSingleObject(t, kGuardMs); });
    WaitUntilWaiters(t, 1);
    LARGE_INTEGER soon = RelativeMs(1);
    SetWaitableTimer(t, &soon, 0, nullptr, nullptr, FALSE);
    w.join();
    EXPECT_EQ(r.load(), WAIT_OBJECT_0);
    CloseHandle(t);
}

// Absolute due times are times of the wall clock, through the platform's clock seam:
// a step forward fires what has come due, a step back holds what is now further off
// (a report timer must neither run early over the wrong period nor late).
TEST(Timer, AbsoluteDueTimesFollowWallClockSteps) {
    constexpr ULONGLONG kSecond = 10'000'000, kHour = 3600 * kSecond;
    platform::ManualClock clock(platform::kUnixEpochTicks + 20000 * 24 * kHour);
    platform::Clock* previous = platform::SetClockForTesting(&clock);
    const ULONGLONG start = clock.NowTicks();
    auto at = [](ULONGLONG ticks) {
        LARGE_INTEGER li;
        li.QuadPart = LONGLONG(ticks);
        return li;
    };
    HANDLE t = CreateWaitableTimerW(nullptr, FALSE, nullptr);

    // Forward: due in an hour of the wall clock; the clock is put an hour on while a
    // thread waits.
    LARGE_INTEGER due = at(start + kHour);
    ASSERT_TRUE(SetWaitableTimer(t, &due, 0, nullptr, nullptr, FALSE));
    std::atomic<DWORD> r{0xDEAD};
    std::jthread w([&] { r = WaitForSingleObject(t, kGuardMs); });
    WaitUntilWaiters(t, 1);
    clock.Advance(kHour);
    platform::NotifyWallClockSet();
    w.join();
    EXPECT_EQ(r.load(), WAIT_OBJECT_0);

    // Back: due in 200 ms; the clock is put back an hour before then, so nothing
    // fires in the next second, and the timer fires once the clock reaches it.
    due = at(clock.NowTicks() + 2 * kSecond / 10);
    ASSERT_TRUE(SetWaitableTimer(t, &due, 0, nullptr, nullptr, FALSE));
    clock.Set(clock.NowTicks() - kHour);
    platform::NotifyWallClockSet();
    EXPECT_EQ(WaitForSingleObject(t, 1000), WAIT_TIMEOUT);
    clock.Set(ULONGLONG(due.QuadPart));
    platform::NotifyWallClockSet();
    EXPECT_EQ(WaitForSingleObject(t, kGuardMs), WAIT_OBJECT_0);

    // A periodic absolute timer counts its periods on the wall clock too.
    due = at(clock.NowTicks());
    ASSERT_TRUE(SetWaitableTimer(t, &due, 1000, nullptr, nullptr, FALSE));
    EXPECT_EQ(WaitForSingleObject(t, kGuardMs), WAIT_OBJECT_0);
    clock.Set(clock.NowTicks() - kHour);
    platform::NotifyWallClockSet();
    EXPECT_EQ(WaitForSingleObject(t, 1500), WAIT_TIMEOUT);
    clock.Set(clock.NowTicks() + kHour + kSecond);
    platform::NotifyWallClockSet();
    EXPECT_EQ(WaitForSingleObject(t, kGuardMs), WAIT_OBJECT_0);
    CancelWaitableTimer(t);
    platform::SetClockForTesting(previous);

    // On the real clock the process's own watch fires an absolute due time.
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    due = at(platform::FileTimeToTicks(now) + 2 * kSecond / 10);
    ASSERT_TRUE(SetWaitableTimer(t, &due, 0, nullptr, nullptr, FALSE));
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(t, kGuardMs), WAIT_OBJECT_0);
    CloseHandle(t);
}

// A process that keeps its handle to a named event to the end still takes the event
// with it when it exits, as its last close would; a killed one leaves it to the sweep.
TEST(NamedObjects, HandlesKeptToTheEndGoWithTheProcess) {
    const std::string block = "/dev/shm/" + platform::MachineToken() + ".ko.KeptEventToTheEnd";
    for (bool killed : {false, true}) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            bool made = CreateEventW(nullptr, TRUE, FALSE, u"KeptEventToTheEnd") != nullptr;
            if (killed) raise(SIGKILL);
            std::exit(made ? 0 : 1);  // the handle is never closed
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        struct stat st {};
        if (killed) {
            ASSERT_TRUE(WIFSIGNALED(status));
            EXPECT_EQ(stat(block.c_str(), &st), 0);
            EXPECT_GE(platform::RemoveStaleNamedObjects(), 1u);
        } else {
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        EXPECT_NE(stat(block.c_str(), &st), 0) << (killed ? "killed" : "exited");
    }
}

TEST(CriticalSection, RecursiveAndExclusive) {
    platform::CriticalSection cs;
    cs.lock();
    EXPECT_TRUE(cs.try_lock());
    std::jthread([&] { EXPECT_FALSE(cs.try_lock()); }).join();
    cs.unlock();
    cs.unlock();
    std::jthread([&] {
        EXPECT_TRUE(cs.try_lock());
        cs.unlock();
    }).join();
}

}  // namespace

/*
 * Drives the task manager through its public interface, mostly on a simulated clock, so days of
 * schedule pass in milliseconds. A test builds a Fixture, starts the manager, adds tasks made of a
 * TestSchedule and a TestAction, then waits for the timer to be armed, moves the clock to that
 * time and waits for the action's run counter. Runs happen on the manager's own threads, so
 * results are read only after such a wait or after Stop. Waiting limits are in real time, while
 * recorded run times are simulated.
 */
#include "tasks/tasker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/comobj.h"
#include "tasks/simclock.h"

namespace {

using platform::ComPtr;
using namespace std::chrono_literals;

// Seconds and milliseconds stay zero, so times built here are exact and can be compared tick for
// tick.
SYSTEMTIME Local(int y, int mo, int d, int h, int mi = 0) {
    SYSTEMTIME st{};
    st.wYear = WORD(y);
    st.wMonth = WORD(mo);
    st.wDay = WORD(d);
    st.wHour = WORD(h);
    st.wMinute = WORD(mi);
    return st;
}

// No zone conversion takes place: the result is local ticks, the scale that schedules answer in,
// and must not be passed to AdvanceTo, which takes UTC.
ULONGLONG LocalTicks(const SYSTEMTIME& st) {
    FILETIME ft;
    SystemTimeToFileTime(&st, &ft);
    return platform::FileTimeToTicks(ft);
}

// Reads the platform clock that SimClock replaces for its lifetime, so the test, the schedules and
// the manager agree on the time.
ULONGLONG LocalNowTicks() {
    SYSTEMTIME st;
    GetLocalTime(&st);
    return LocalTicks(st);
}

// Answers what its function says; counts the questions.
class TestSchedule : public platform::ComObject<TestSchedule, ITaskSchedule> {
public:
    explicit TestSchedule(std::function<HRESULT(FILETIME*)> f) : m_f(std::move(f)) {}
    HRESULT GetNextRunTime(FILETIME* next) override {
        ++asked;
        return m_f(next);
    }
    HRESULT SetRule(DWORD) override { return S_OK; }
    HRESULT SetTime(FILETIME) override { return S_OK; }
    HRESULT SetDuration(FILETIME) override { return S_OK; }
    std::atomic<int> asked{0};

private:
    std::function<HRESULT(FILETIME*)> m_f;
};

// Counts runs and the local times they happened at; can be held inside Execute.
class TestAction : public platform::ComObject<TestAction, ITaskAction> {
public:
    HRESULT Execute() override {
        {
            std::lock_guard lock(mu);
            // Recorded before the hold, whereas runs is raised after it: times.size() counts runs
            // that have begun and runs counts those that have ended.
            times.push_back(LocalNowTicks());
            // Counts down to 0, at which the manager drops the task; -1 is left alone as
            // unlimited.
            if (runCount > 0) --runCount;
        }
        // Waits without the mutex, so a test can look at times while the action is held.
        if (hold) WaitForSingleObject(hold, INFINITE);
        ++runs;
        runs.notify_all();
        return executeAnswer;
    }
    HRESULT SetRunCount(LONG n) override {
        std::lock_guard lock(mu);
        runCount = n;
        return S_OK;
    }
    HRESULT GetRunCount(LONG* n) override {
        if (!n) return E_INVALIDARG;
        std::lock_guard lock(mu);
        *n = runCount;
        // The count is written even when the answer is a failure, which lets a test show that the
        // failure outweighs a count above zero.
        return countAnswer;
    }
    // Polls in real time, since the simulated clock stands still unless a test moves it. It is
    // satisfied by n or more runs, so an exact number needs a check of its own.
    bool WaitRuns(int n, std::chrono::milliseconds limit = 5s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (runs.load() < n) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    std::mutex mu;
    std::vector<ULONGLONG> times;
    LONG runCount = -1;
    HRESULT executeAnswer = S_OK;
    HRESULT countAnswer = S_OK;
    HANDLE hold = nullptr;
    std::atomic<int> runs{0};
};

template <class T, class... A>
ComPtr<T> Make(A&&... a) {
    T* p = nullptr;
    EXPECT_EQ(T::CreateObject(&p, std::forward<A>(a)...), S_OK);
    // False takes over the reference CreateObject returned instead of adding one; otherwise the
    // object would never be freed.
    return ComPtr<T>(p, false);
}

GUID IdN(int n) {
    GUID g{};
    g.Data1 = DWORD(n);
    return g;
}

// The clock is declared before the manager and so is destroyed after it, as CreateTasker requires
// of its clock.
struct Fixture {
    tasks::testing::SimClock clock{Local(2027, 3, 1, 8)};
    ComPtr<ITasker> tasker;
    Fixture() {
        ITasker* t = nullptr;
        EXPECT_EQ(tasks::CreateTasker(&clock, &t), S_OK);
        tasker = ComPtr<ITasker>(t, false);
    }
    ~Fixture() {
        // Ends the manager's threads even when an assertion leaves a test early. A manager that is
        // already stopped answers E_UNEXPECTED, which does not matter here.
        if (tasker) tasker->Stop();
    }
    // Works only after Start, because CreateTask is refused in the other states.
    ComPtr<ITaskItem> Task(int n, IUnknown* schedule, IUnknown* action) {
        ITaskItem* t = nullptr;
        EXPECT_EQ(tasker->CreateTask(&t), S_OK);
        ComPtr<ITaskItem> task(t, false);
        EXPECT_EQ(task->SetId(IdN(n)), S_OK);
        EXPECT_EQ(task->SetHandlers(schedule, action), S_OK);
        return task;
    }
};

// first, first + step, ...: the first of them later than now.
std::function<HRESULT(FILETIME*)> Every(ULONGLONG first, ULONGLONG step) {
    // Shared, because copies of a std::function must advance the same value. With a first time of
    // 09:00 and a step of one hour, a question asked at exactly 09:00 gets 10:00, so a task queued
    // again after its run is not due a second time at once.
    auto next = std::make_shared<ULONGLONG>(first);
    return [next, step](FILETIME* ft) {
        ULONGLONG now = LocalNowTicks();
        while (*next <= now) *next += step;
        *ft = platform::TicksToFileTime(*next);
        return S_OK;
    };
}

// Always the same time.
std::function<HRESULT(FILETIME*)> At(ULONGLONG when) {
    // With a time in the past the task is due again after each run, so its action needs a limited
    // run count.
    return [when](FILETIME* ft) {
        *ft = platform::TicksToFileTime(when);
        return S_OK;
    };
}

TEST(Tasker, RefusesCallsInTheWrongState) {
    Fixture f;
    ITaskItem* item = nullptr;
    GUID id = IdN(1);
    EXPECT_EQ(f.tasker->CreateTask(&item), E_UNEXPECTED);
    // The state is checked before the argument, so a null task gives E_UNEXPECTED here and
    // E_INVALIDARG once the manager runs.
    EXPECT_EQ(f.tasker->AddTask(nullptr), E_UNEXPECTED);
    EXPECT_EQ(f.tasker->RemoveTask(id), E_UNEXPECTED);
    EXPECT_EQ(f.tasker->RunTaskNow(id), E_UNEXPECTED);
    EXPECT_EQ(f.tasker->UpdateTask(id, nullptr), E_UNEXPECTED);
    EXPECT_EQ(f.tasker->Stop(), E_UNEXPECTED);
    ASSERT_EQ(f.tasker->Start(), S_OK);
    EXPECT_EQ(f.tasker->Start(), E_UNEXPECTED);
    EXPECT_EQ(f.tasker->AddTask(nullptr), E_INVALIDARG);
    EXPECT_EQ(f.tasker->UpdateTask(id, nullptr), E_INVALIDARG);
    EXPECT_EQ(f.tasker->Stop(), S_OK);
    EXPECT_EQ(f.tasker->Stop(), E_UNEXPECTED);
    // A stopped manager starts again.
    EXPECT_EQ(f.tasker->Start(), S_OK);
}

TEST(Tasker, TaskObjectKeepsItsHandlersAndFlags) {
    Fixture f;
    ASSERT_EQ(f.tasker->Start(), S_OK);
    ITaskItem* raw = nullptr;
    ASSERT_EQ(f.tasker->CreateTask(&raw), S_OK);
    ComPtr<ITaskItem> task(raw, false);

    // A new task has neither schedule nor action, so it can neither run nor name a next time, and
    // it counts as disabled.
    EXPECT_EQ(task->Run(), E_UNEXPECTED);
    EXPECT_EQ(task->IsEnabled(), E_FAIL);
    FILETIME ft;
    EXPECT_EQ(task->GetNextRunTime(nullptr), E_POINTER);
    EXPECT_TRUE(FAILED(task->GetNextRunTime(&ft)));

    const ULONGLONG at = LocalTicks(Local(2027, 3, 2, 9));
    auto schedule = Make<TestSchedule>([at](FILETIME* out) {
        *out = platform::TicksToFileTime(at);
        return S_OK;
    });
    auto action = Make<TestAction>();
    ASSERT_EQ(task->SetHandlers(schedule.get(), action.get()), S_OK);
    EXPECT_EQ(task->SetHandlers(nullptr, action.get()), E_INVALIDARG);
    EXPECT_EQ(task->SetHandlers(schedule.get(), nullptr), E_INVALIDARG);
    ASSERT_EQ(task->GetNextRunTime(&ft), S_OK);  // the earlier handlers are kept
    EXPECT_EQ(platform::FileTimeToTicks(ft), at);

    // Run now answers the current local time without asking the schedule.
    int asked = schedule->asked;
    EXPECT_EQ(task->RunNow(), S_OK);
    ASSERT_EQ(task->GetNextRunTime(&ft), S_OK);
    // Exact equality is possible because the simulated clock does not move between the two
    // readings.
    EXPECT_EQ(platform::FileTimeToTicks(ft), LocalNowTicks());
    EXPECT_EQ(schedule->asked, asked);
    // Even a failing action gives S_OK from Run, and the run-now flag is cleared, so the next
    // question goes to the schedule again.
    action->executeAnswer = E_FAIL;
    EXPECT_EQ(task->Run(), S_OK);
    ASSERT_EQ(task->GetNextRunTime(&ft), S_OK);
    EXPECT_EQ(platform::FileTimeToTicks(ft), at);

    EXPECT_EQ(task->IsEnabled(), S_OK);
    action->runCount = 0;
    EXPECT_EQ(task->IsEnabled(), E_FAIL);
    // Three runs are left, yet the failed answer alone disables the task.
    action->runCount = 3;
    action->countAnswer = E_FAIL;
    EXPECT_EQ(task->IsEnabled(), E_FAIL);

    BSTR name = nullptr;
    EXPECT_EQ(task->GetName(&name), S_OK);
    EXPECT_EQ(name, nullptr);
    BSTR given = SysAllocString(u"daily");
    task->SetName(given);
    // Freed before the name is read back, which shows that the task keeps its own copy.
    SysFreeString(given);
    ASSERT_EQ(task->GetName(&name), S_OK);
    EXPECT_EQ(std::u16string(name), u"daily");
    SysFreeString(name);

    // A task whose GetId fails is not added.
    class NoId : public platform::ComObject<NoId, ITaskItem> {
        HRESULT GetId(GUID*) override { return E_FAIL; }
        HRESULT SetId(GUID) override { return S_OK; }
        HRESULT GetName(BSTR*) override { return S_OK; }
        HRESULT SetName(BSTR) override { return S_OK; }
        HRESULT SetHandlers(IUnknown*, IUnknown*) override { return S_OK; }
        HRESULT Run() override { return S_OK; }
        HRESULT GetNextRunTime(FILETIME*) override { return S_OK; }
        HRESULT RunNow() override { return S_OK; }
        HRESULT IsEnabled() override { return S_OK; }
    };
    auto noId = Make<NoId>();
    EXPECT_EQ(f.tasker->AddTask(noId.get()), E_INVALIDARG);
}

TEST(Tasker, RunsTasksWhenTheClockReachesThem) {
    Fixture f;
    ASSERT_EQ(f.tasker->Start(), S_OK);
    const ULONGLONG hour = 3600 * platform::kTicksPerSecond;
    const ULONGLONG start = LocalNowTicks();
    // One task in the past, one an hour ahead, repeating hourly.
    auto pastAction = Make<TestAction>();
    // The schedule stays in the past, so only the count ends this task: the single run takes it
    // from 1 to 0.
    pastAction->runCount = 1;
    auto past = Make<TestSchedule>(At(start - hour));
    auto hourly = Make<TestSchedule>(Every(start + hour, hour));
    auto action = Make<TestAction>();
    // The test's own reference to the task ends with this statement; the queued command keeps the
    // object alive.
    ASSERT_EQ(f.tasker->AddTask(f.Task(1, past.get(), pastAction.get()).get()), S_OK);
    ASSERT_EQ(f.tasker->AddTask(f.Task(2, hourly.get(), action.get()).get()), S_OK);
    ASSERT_TRUE(pastAction->WaitRuns(1));
    EXPECT_EQ(action->runs, 0);

    for (int i = 1; i <= 5; ++i) {
        // Due times that are not later than now are skipped, so the result is the coming hour and
        // not the one just run. It is in UTC, as AdvanceTo expects.
        auto due = f.clock.WaitNextDue(5s);
        ASSERT_TRUE(due);
        f.clock.AdvanceTo(*due);
        // The clock must not move on before the run has noted its time, or a later hour would be
        // recorded.
        ASSERT_TRUE(action->WaitRuns(i));
    }
    std::lock_guard lock(action->mu);
    ASSERT_EQ(action->times.size(), 5u);
    // The clock starts at 08:00, so index 0 stands for 09:00 and index 4 for 13:00.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(action->times[i], start + hour * ULONGLONG(i + 1));
    // The task whose run count fell to 0 was dropped after its run.
    EXPECT_EQ(pastAction->runs, 1);
}

TEST(Tasker, CommandsAboutARunningTaskWaitForItsEnd) {
    Fixture f;
    ASSERT_EQ(f.tasker->Start(), S_OK);
    const ULONGLONG day = platform::kTicksPerDay;
    const ULONGLONG start = LocalNowTicks();
    auto schedule = Make<TestSchedule>(Every(start + day, day));
    auto action = Make<TestAction>();
    // A manual-reset event: once set it stays set, so a second run, if one came, would not be held
    // and would show up in the counter.
    HANDLE hold = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    action->hold = hold;
    auto task = f.Task(7, schedule.get(), action.get());
    ASSERT_EQ(f.tasker->AddTask(task.get()), S_OK);
    // A second add of the same GUID adds nothing.
    ASSERT_EQ(f.tasker->AddTask(task.get()), S_OK);

    // Commands are handled in the order they were posted, so the task is already queued when this
    // one arrives.
    ASSERT_EQ(f.tasker->RunTaskNow(IdN(7)), S_OK);
    for (int i = 0; i < 500 && action->times.size() < 1; ++i) std::this_thread::sleep_for(1ms);
    {
        std::lock_guard lock(action->mu);
        ASSERT_EQ(action->times.size(), 1u);
        EXPECT_EQ(action->times[0], start);  // run now: at once, without moving the clock
    }
    // While it runs: a remove is deferred and takes effect after the run.
    ASSERT_EQ(f.tasker->RemoveTask(IdN(7)), S_OK);
    SetEvent(hold);
    ASSERT_TRUE(action->WaitRuns(1));
    // Stop lets the held run's re-queue and the deferred remove be handled. Queued tasks survive a
    // restart, so a lost remove would leave the task due one day on.
    ASSERT_EQ(f.tasker->Stop(), S_OK);
    ASSERT_EQ(f.tasker->Start(), S_OK);
    // Three days is well past the next daily run, which would happen now if the task were still
    // queued.
    f.clock.AdvanceTo(f.clock.NowUtc() + 3 * day);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(action->runs, 1);
    CloseHandle(hold);
}

TEST(Tasker, UpdateReplacesTheTaskObject) {
    Fixture f;
    ASSERT_EQ(f.tasker->Start(), S_OK);
    const ULONGLONG start = LocalNowTicks();
    const ULONGLONG day = platform::kTicksPerDay;
    auto s1 = Make<TestSchedule>(Every(start + day, day));
    auto a1 = Make<TestAction>();
    // Half a day from 08:00 is 20:00 the same day, ahead of the first schedule's 08:00 tomorrow,
    // so the armed time tells which of the two objects is queued.
    auto s2 = Make<TestSchedule>(Every(start + day / 2, day));
    auto a2 = Make<TestAction>();
    ASSERT_EQ(f.tasker->AddTask(f.Task(3, s1.get(), a1.get()).get()), S_OK);
    ASSERT_EQ(f.tasker->UpdateTask(IdN(3), f.Task(3, s2.get(), a2.get()).get()), S_OK);
    // The timer is armed for the replacement once the update is handled.
    FILETIME local = platform::TicksToFileTime(start + day / 2), utc;
    // The simulated timers keep their due times in UTC, so the expected local time is converted
    // before comparing.
    LocalFileTimeToFileTime(&local, &utc);
    std::optional<ULONGLONG> due;
    for (int i = 0; i < 5000; ++i) {
        // This may still return the first schedule's time if the update has not been handled yet,
        // hence the repeated tries.
        due = f.clock.WaitNextDue(5s);
        if (due && *due == platform::FileTimeToTicks(utc)) break;
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(due);
    ASSERT_EQ(*due, platform::FileTimeToTicks(utc));
    f.clock.AdvanceTo(*due);
    ASSERT_TRUE(a2->WaitRuns(1));
    EXPECT_EQ(a1->runs, 0);
    std::lock_guard lock(a2->mu);
    EXPECT_EQ(a2->times[0], start + day / 2);
}

TEST(Tasker, StopRunsWorkAlreadyHandedToTheWorkers) {
    Fixture f;
    ASSERT_EQ(f.tasker->Start(), S_OK);
    const ULONGLONG start = LocalNowTicks();
    std::vector<ComPtr<TestAction>> actions;
    HANDLE hold = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    for (int i = 0; i < 3; ++i) {
        // One tick before now makes each task due as soon as it is queued, without moving the
        // clock.
        auto s = Make<TestSchedule>(At(start - 1));
        auto a = Make<TestAction>();
        a->runCount = 1;
        a->hold = hold;
        actions.push_back(a);
        ASSERT_EQ(f.tasker->AddTask(f.Task(10 + i, s.get(), a.get()).get()), S_OK);
    }
    // Two run at once; a third waits for a free worker.
    for (int i = 0; i < 1000; ++i) {
        std::lock_guard l0(actions[0]->mu), l1(actions[1]->mu), l2(actions[2]->mu);
        // Entries in times mark runs that have begun. Two is the most that can be reached while
        // the event holds both workers.
        if (actions[0]->times.size() + actions[1]->times.size() + actions[2]->times.size() >= 2)
            break;
        std::this_thread::sleep_for(1ms);
    }
    // Stop blocks until the held actions return, so another thread has to release them. The short
    // sleep gives Stop time to begin waiting first.
    std::jthread release([&] {
        std::this_thread::sleep_for(20ms);
        SetEvent(hold);
    });
    ASSERT_EQ(f.tasker->Stop(), S_OK);
    release.join();
    // Every run that began has ended by the time Stop returns.
    int ran = 0;
    for (auto& a : actions) {
        std::lock_guard lock(a->mu);
        // Begun and ended runs must match for each action, including one that never started, where
        // both are 0.
        EXPECT_EQ(a->runs, int(a->times.size()));
        ran += a->runs;
    }
    // The two held runs are certain; the test leaves open whether the third also ran.
    EXPECT_GE(ran, 2);
    CloseHandle(hold);
}

TEST(Tasker, ATaskWithoutANextRunNeverRuns) {
    Fixture f;
    ASSERT_EQ(f.tasker->Start(), S_OK);
    const ULONGLONG hour = 3600 * platform::kTicksPerSecond;
    const ULONGLONG start = LocalNowTicks();
    auto soon = Make<TestSchedule>(At(start + hour));
    // A failing schedule gives its task no next run time, so it sorts behind the other one.
    auto broken = Make<TestSchedule>([](FILETIME*) { return E_FAIL; });
    auto a1 = Make<TestAction>();
    auto a2 = Make<TestAction>();
    // The task without a next run first, so that the timer armed for the other is the
    // last thing the task thread did.
    ASSERT_EQ(f.tasker->AddTask(f.Task(2, broken.get(), a2.get()).get()), S_OK);
    ASSERT_EQ(f.tasker->AddTask(f.Task(1, soon.get(), a1.get()).get()), S_OK);
    // The task thread reads the clock before it arms the timer, so once this returns, the read
    // count taken next already includes that pass and a higher one means a new pass.
    auto due = f.clock.WaitNextDue(5s);
    ASSERT_TRUE(due);
    // The timer stays armed for the removed task and fires with only the other left.
    const unsigned long reads = f.clock.Reads();
    ASSERT_EQ(f.tasker->RemoveTask(IdN(1)), S_OK);
    // Handled once the task thread reads the clock to wait again.
    for (int i = 0; i < 5000 && f.clock.Reads() == reads; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_GT(f.clock.Reads(), reads);
    // Goes past the time still set in the timer, so it fires and OnTimer finds only the task
    // without a next run.
    f.clock.AdvanceTo(*due + 10 * hour);
    // Real time for a wrongly started run to show itself before the counters are checked.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(a1->runs, 0);
    EXPECT_EQ(a2->runs, 0);
}

TEST(Tasker, RegisteredClassAnswersTheInterface) {
    // The server library registers the class; the engine is the same.
    ITasker* t = nullptr;
    // No Fixture here: this manager runs on the system clock and a real waitable timer, so the
    // times are those of the machine.
    ASSERT_EQ(tasks::CreateTasker(&tasks::SystemTaskClock(), &t), S_OK);
    ComPtr<ITasker> tasker(t, false);
    ASSERT_EQ(tasker->Start(), S_OK);
    auto action = Make<TestAction>();
    // The schedule below answers the present moment each time, so without this limit the task
    // would run over and over.
    action->runCount = 1;
    auto s = Make<TestSchedule>([](FILETIME* ft) {
        *ft = platform::TicksToFileTime(LocalNowTicks());
        return S_OK;
    });
    ITaskItem* item = nullptr;
    ASSERT_EQ(tasker->CreateTask(&item), S_OK);
    ComPtr<ITaskItem> task(item, false);
    task->SetId(IdN(99));
    task->SetHandlers(s.get(), action.get());
    ASSERT_EQ(tasker->AddTask(task.get()), S_OK);
    EXPECT_TRUE(action->WaitRuns(1));
    // There is no Fixture to do it, so the test stops the manager itself before releasing it.
    EXPECT_EQ(tasker->Stop(), S_OK);
}

}  // namespace

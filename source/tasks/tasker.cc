// The task manager: the task object, the manager object and the engine behind them
// (one task thread that owns the queue of scheduled tasks and a timer armed for the
// earliest of them, and two workers that run due tasks).
//
// Every change of the task queue happens on the task thread; client threads and
// workers only push commands. A task is out of the queue from the moment it is
// handed to a worker until its re-queue command is handled, so it never runs twice
// at once; commands about a running task wait in the deferred list until then.
//
// Failures are HRESULTs to the caller or silent: commands have no result.
#include "tasks/tasker.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

#include "common/workerthread.h"
#include "platform/comobj.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/wintime.h"

namespace tasks {
namespace {

using platform::ComPtr;

// The highest possible value sorts behind any real run time, so tasks without a next run gather at
// the back of the queue, where ArmTimer and OnTimer recognise the value and leave them alone.
constexpr ULONGLONG kNoRunTime = ~0ull;

// Schedules and actions are called through their interfaces' slots: the manager
// never queries them, so the pointer a client hands in is taken as that interface.
ITaskSchedule* AsSchedule(IUnknown* p) {
    // A plain cast: it takes no reference and checks nothing. The caller keeps the object alive
    // for the call, and a pointer with another layout would send the call into the wrong slot.
    return reinterpret_cast<ITaskSchedule*>(p);
}
ITaskAction* AsAction(IUnknown* p) {
    return reinterpret_cast<ITaskAction*>(p);
}

// On failure the caller's time is left unwritten, so it may be read only after true.
bool ReadLocalNow(TaskClock& clock, FILETIME* ft) {
    ULONGLONG ticks = 0;
    if (!clock.LocalNow(&ticks)) return false;
    *ft = platform::TicksToFileTime(ticks);
    return true;
}

class SystemClockImpl final : public TaskClock {
public:
    bool LocalNow(ULONGLONG* ticks) override {
        SYSTEMTIME st;
        GetLocalTime(&st);
        FILETIME ft;
        if (!SystemTimeToFileTime(&st, &ft)) return false;
        *ticks = platform::FileTimeToTicks(ft);
        return true;
    }
    // FALSE asks for an auto-reset timer: the wait that sees it fire also clears it, so one firing
    // leads to one OnTimer call.
    HANDLE CreateTimer() override { return CreateWaitableTimerW(nullptr, FALSE, nullptr); }
    bool ArmTimer(HANDLE timer, ULONGLONG due, ULONGLONG now) override {
        LARGE_INTEGER when;
        // Zero is an absolute time long past, so the timer fires at once. That covers overdue
        // tasks and those due exactly now.
        when.QuadPart = 0;
        if (now < due) {
            FILETIME local = platform::TicksToFileTime(due), utc;
            // A waitable timer takes positive values as absolute UTC, while the queue keeps local
            // times; without the conversion it would fire off by the zone's offset.
            if (!LocalFileTimeToFileTime(&local, &utc)) return false;
            when.QuadPart = static_cast<LONGLONG>(platform::FileTimeToTicks(utc));
        }
        return SetWaitableTimer(timer, &when, 0, nullptr, nullptr, FALSE) != FALSE;
    }
    void CloseTimer(HANDLE timer) override {
        if (timer) CloseHandle(timer);
    }
};

// ---- the task object ------------------------------------------------------------

class CTaskItem final : public platform::ComObject<CTaskItem, ITaskItem> {
public:
    explicit CTaskItem(TaskClock* clock) : m_clock(clock) {}
    ~CTaskItem() override { SysFreeString(m_name); }

    HRESULT GetId(GUID* id) override {
        if (!id) return E_POINTER;
        std::lock_guard lock(m_mu);
        *id = m_id;
        return S_OK;
    }
    HRESULT SetId(GUID id) override {
        std::lock_guard lock(m_mu);
        m_id = id;
        return S_OK;
    }
    HRESULT GetName(BSTR* name) override {
        if (!name) return E_POINTER;
        std::lock_guard lock(m_mu);
        *name = nullptr;
        if (!m_name) return S_OK;
        *name = SysAllocStringLen(m_name, SysStringLen(m_name));
        return *name ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT SetName(BSTR name) override {
        // The copy is made before the lock is taken and the old name freed, so running out of
        // memory leaves the earlier name in place. A null name clears it.
        BSTR copy = nullptr;
        if (name && !(copy = SysAllocStringLen(name, SysStringLen(name)))) return E_OUTOFMEMORY;
        std::lock_guard lock(m_mu);
        SysFreeString(m_name);
        m_name = copy;
        return S_OK;
    }
    HRESULT SetHandlers(IUnknown* schedule, IUnknown* action) override {
        if (!schedule || !action) return E_INVALIDARG;
        // Both references are declared before the guard and so are destroyed after it. The swap
        // leaves the old handlers in them, and a client's destructor may then call this task
        // without blocking on its mutex.
        ComPtr<IUnknown> s(schedule), a(action);
        std::lock_guard lock(m_mu);
        std::swap(m_schedule, s);
        std::swap(m_action, a);
        return S_OK;  // the earlier handlers are released outside the lock
    }
    HRESULT Run() override {
        // The local reference keeps the action alive while Execute runs without the lock, so
        // SetHandlers may replace it meanwhile and the action may call back into this task.
        ComPtr<IUnknown> action;
        {
            std::lock_guard lock(m_mu);
            if (!m_action) return E_UNEXPECTED;
            action = m_action;
            // Cleared before Execute, not after, so that a RunNow arriving during the run is kept
            // for the next GetNextRunTime.
            m_runNow = false;
        }
        (void)AsAction(action.get())->Execute();
        return S_OK;
    }
    HRESULT GetNextRunTime(FILETIME* next) override {
        if (!next) return E_POINTER;
        ComPtr<IUnknown> schedule;
        {
            std::lock_guard lock(m_mu);
            // The flag is only read here, so repeated questions keep answering the current time
            // until Run clears it.
            if (m_runNow) return ReadLocalNow(*m_clock, next) ? S_OK : E_FAIL;
            schedule = m_schedule;
        }
        // A task without a schedule has no next run.
        if (!schedule) return E_UNEXPECTED;
        HRESULT hr = AsSchedule(schedule.get())->GetNextRunTime(next);
        return FAILED(hr) ? E_FAIL : S_OK;
    }
    HRESULT RunNow() override {
        std::lock_guard lock(m_mu);
        m_runNow = true;
        return S_OK;
    }
    HRESULT IsEnabled() override {
        ComPtr<IUnknown> action;
        {
            std::lock_guard lock(m_mu);
            action = m_action;
        }
        if (!action) return E_FAIL;
        LONG count = 0;
        HRESULT hr = AsAction(action.get())->GetRunCount(&count);
        // A count of -1 or 3 passes and 0 does not. A failed call counts as disabled even when it
        // has written a count.
        return SUCCEEDED(hr) && count != 0 ? S_OK : E_FAIL;
    }

private:
    // Not owned. A client may hold a task longer than the manager that made it, so the clock has
    // to outlive the tasks as well.
    TaskClock* m_clock;
    std::mutex m_mu;
    ComPtr<IUnknown> m_action;
    ComPtr<IUnknown> m_schedule;
    GUID m_id{};
    bool m_runNow = false;
    BSTR m_name = nullptr;
};

// ---- the task queue ---------------------------------------------------------------

enum Command : DWORD { kAdd = 1, kUpdate = 2, kRunNow = 3, kRemove = 4, kRequeue = 5 };

// One change for the task thread to make. The task pointer is set for add, update and re-queue;
// run-now and remove carry only the id.
struct TaskCommand {
    GUID id{};
    DWORD command = 0;
    ComPtr<ITaskItem> task;
};

bool IdOf(ITaskItem* task, GUID* id) {
    return task && SUCCEEDED(task->GetId(id));
}

// Scheduled tasks in ascending order of next run time, and the tasks handed to a
// worker. Touched only on the task thread.
class CTaskQueue {
public:
    // The next run time is asked for once and kept with the entry. A schedule that changes its
    // mind later is noticed only when the task is pushed or marked again, through an update, a
    // run-now or a re-queue.
    void Push(const ComPtr<ITaskItem>& task) {
        FILETIME ft;
        ULONGLONG time =
            SUCCEEDED(task->GetNextRunTime(&ft)) ? platform::FileTimeToTicks(ft) : kNoRunTime;
        m_entries.push_back({time, task});
        Sort();
    }
    // Entries are sorted, so the first one that is not running is the earliest. On false the
    // output is not written.
    bool NextTime(ULONGLONG* time) {
        for (auto& e : m_entries) {
            GUID id;
            if (IdOf(e.task.get(), &id) && !IsRunning(id)) {
                *time = e.time;
                return true;
            }
        }
        return false;
    }
    // Takes out the same entry whose time NextTime reports. Its id goes into the running list in
    // the same step, so Contains still knows the task while a worker has it.
    ComPtr<ITaskItem> PopNext() {
        for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
            GUID id;
            if (IdOf(it->task.get(), &id) && !IsRunning(id)) {
                ComPtr<ITaskItem> task = std::move(it->task);
                m_entries.erase(it);
                m_running.push_back(id);
                return task;
            }
        }
        return {};
    }
    bool IsRunning(const GUID& id) const {
        return std::find(m_running.begin(), m_running.end(), id) != m_running.end();
    }
    bool Contains(const GUID& id) { return Find(id) != m_entries.end() || IsRunning(id); }
    // The old entry is found by the given id and the new object goes through Push, which places it
    // by its own next run time. An id that is not waiting changes nothing.
    void Replace(const GUID& id, const ComPtr<ITaskItem>& task) {
        auto it = Find(id);
        if (it == m_entries.end()) return;
        m_entries.erase(it);
        Push(task);
    }
    void MarkRunNow(const GUID& id) {
        auto it = Find(id);
        if (it != m_entries.end()) {
            // The order depends on the stored time, so setting the flag is not enough. For a task
            // due tomorrow, marked at 08:00, the stored time becomes 08:00 today, the sort moves
            // it forward, and the next ArmTimer makes the timer fire at once.
            it->task->RunNow();
            FILETIME ft;
            it->time = SUCCEEDED(it->task->GetNextRunTime(&ft)) ? platform::FileTimeToTicks(ft)
                                                                : kNoRunTime;
        }
        Sort();
    }
    void Remove(const GUID& id) {
        auto it = Find(id);
        if (it != m_entries.end()) m_entries.erase(it);
    }
    // Must precede the Push of the same task: NextTime and PopNext pass over an entry whose id is
    // still listed as running.
    void Finished(const GUID& id) {
        auto it = std::find(m_running.begin(), m_running.end(), id);
        if (it != m_running.end()) m_running.erase(it);
    }
    void Clear() {
        m_entries.clear();
        m_running.clear();
    }

private:
    struct Entry {
        ULONGLONG time;
        ComPtr<ITaskItem> task;
    };
    std::deque<Entry>::iterator Find(const GUID& id) {
        return std::find_if(m_entries.begin(), m_entries.end(), [&](const Entry& e) {
            GUID other;
            return IdOf(e.task.get(), &other) && other == id;
        });
    }
    void Sort() {
        // The stable sort keeps tasks with equal times in the order they were pushed, so none of
        // them is overtaken by a later one.
        std::stable_sort(m_entries.begin(), m_entries.end(),
                         [](const Entry& a, const Entry& b) { return a.time < b.time; });
    }

    std::deque<Entry> m_entries;
    std::vector<GUID> m_running;
};

// ---- the task thread and its workers --------------------------------------------

class TaskThread;

// The owner is a plain pointer. It stays valid because the task thread stops both workers before
// it ends.
struct TaskWorkItem {
    TaskThread* owner = nullptr;
    ComPtr<ITaskItem> task;
};

class CommandQueue final : public CQueue<TaskCommand> {
public:
    explicit CommandQueue(TaskThread* owner) : m_owner(owner) {}
    void Process(TaskCommand& command) override;

private:
    TaskThread* m_owner;
};

class WorkQueue final : public CQueue<TaskWorkItem> {
public:
    void Process(TaskWorkItem& item) override;
};

class WorkerThread final : public CQueuedThread {
public:
    explicit WorkerThread(WorkQueue* queue) : CQueuedThread(u"WorkerThread", Form::kCom, queue) {}
};

// Owns the schedule: commands from clients and workers arrive in m_commands, due tasks leave
// through m_work, which both workers share. Between commands the thread sleeps in WaitForWork
// until a command, a stop request or the timer wakes it.
class TaskThread final : public CQueuedThread {
public:
    explicit TaskThread(TaskClock* clock)
        : CQueuedThread(u"TaskThread", Form::kCom, &m_commands),
          m_clock(clock),
          m_commands(this),
          m_worker1(&m_work),
          m_worker2(&m_work) {
        m_started.Create(false, false);
    }
    ~TaskThread() override {
        // The body uses the queues and workers below: it must end before they go.
        Stop(true, INFINITE, false);
    }

    // Starts the thread and waits until its timer and both workers run: S_OK, or
    // E_FAIL with nothing left running.
    HRESULT StartAndWait() {
        if (!m_started) return E_FAIL;
        // Clears a signal that an earlier start may have left; otherwise the wait below could end
        // before this start's OnInit has run.
        ResetEvent(m_started);
        m_initResult = E_FAIL;
        if (FAILED(CQueuedThread::Start(true))) return E_FAIL;
        if (ResumeThread(m_hThread) == DWORD(-1)) {
            Stop(false, INFINITE, false);
            return E_FAIL;
        }
        // The thread's own handle is waited for too, so a thread that ends before signalling does
        // not leave the caller waiting for good. If both are signalled, the lower index is
        // reported and m_initResult decides.
        HANDLE waits[2] = {m_started, m_hThread};
        DWORD r = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (r != WAIT_OBJECT_0 || FAILED(m_initResult)) {
            // A failed start is reported only after the thread has ended, which is what lets the
            // caller try again.
            WaitForSingleObject(m_hThread, INFINITE);
            return E_FAIL;
        }
        return S_OK;
    }

    void Post(TaskCommand command) { m_commands.Push(command); }
    void PostWork(TaskWorkItem item) { m_work.Push(item); }

    void Handle(TaskCommand& command) {
        Apply(command);
        std::vector<TaskCommand> again;
        // Apply may defer a command again, so the list is emptied first and the loop walks its own
        // copy. Example: a remove for running task 7 is put back on each pass until the re-queue
        // of 7 has been applied; the same Handle call then removes the task.
        again.swap(m_deferred);
        for (auto& c : again) Apply(c);
    }

protected:
    HRESULT OnInit() override {
        HRESULT hr = StartEngine();
        m_initResult = hr;
        // Signalled after m_initResult is stored, because StartAndWait reads the result as soon as
        // it wakes.
        SetEvent(m_started);
        return hr;
    }

    DWORD WaitForWork() override {
        // Done before each wait, since the command just handled may have changed which task is
        // earliest.
        ArmTimer();
        // The order sets the priority: with several handles signalled the lowest index is
        // reported, so waiting commands come before a stop request and the timer comes last.
        HANDLE waits[3] = {m_commands.ItemsWaitingEvent(), m_stopEvent, m_timer};
        for (;;) {
            DWORD r = WaitForMultipleObjects(3, waits, FALSE, INFINITE);
            if (r == WAIT_OBJECT_0 + 2) {
                // Timer firings are dealt with here and not returned to the base loop, which is
                // told only of commands, stop requests and failed waits.
                OnTimer();
                continue;
            }
            return r;
        }
    }

    void OnStopRequested() override {
        // Runs that end during this wait still post their re-queue commands to m_commands, so the
        // queue must remain usable until the workers are gone.
        StopWorkers();
        CloseTimer();
    }

    void OnWaitFailed() override {
        // The workers would otherwise outlive the loop that feeds them.
        StopWorkers();
        CloseTimer();
    }

private:
    HRESULT StartEngine() {
        m_timer = m_clock->CreateTimer();
        if (!m_timer) return E_FAIL;
        HRESULT hr1 = m_worker1.Start(false);
        HRESULT hr2 = m_worker2.Start(false);
        // One worker is not enough. Whichever did start is stopped again and the timer closed, so
        // a failed start leaves nothing behind.
        if (FAILED(hr1) || FAILED(hr2)) {
            StopWorkers();
            CloseTimer();
            return E_FAIL;
        }
        return S_OK;
    }

    void StopWorkers() {
        m_worker1.Stop(true, INFINITE, false);
        m_worker2.Stop(true, INFINITE, false);
    }

    void CloseTimer() {
        if (m_timer) m_clock->CloseTimer(m_timer);
        // The null handle makes a second call harmless.
        m_timer = nullptr;
    }

    void ArmTimer() {
        ULONGLONG now = 0, next = 0;
        if (!m_clock->LocalNow(&now)) return;
        // With nothing to wait for, an earlier setting of the timer is not cancelled; OnTimer
        // copes with such a firing.
        if (!m_queue.NextTime(&next)) return;
        // A task without a next run time must never be handed over.
        if (next == kNoRunTime) return;
        m_clock->ArmTimer(m_timer, next, now);
    }

    void OnTimer() {
        // A timer armed earlier may still fire when only tasks without a next run
        // are left; those are never handed over.
        ULONGLONG next = 0;
        if (!m_queue.NextTime(&next) || next == kNoRunTime) return;
        ComPtr<ITaskItem> task = m_queue.PopNext();
        if (!task) return;
        PostWork({this, task});
        // Each firing hands over one task. If three tasks are due at 08:00, the first firing posts
        // one and arms the timer for a time already reached, so it fires again at once for the
        // second and then the third.
        ArmTimer();
    }

    void Apply(TaskCommand& c) {
        switch (c.command) {
            case kAdd:
                // What a deferred add does depends on how the run ends: if the task is queued
                // again, the add finds it there and is dropped; if the task was disabled, the add
                // puts its object in.
                if (m_queue.IsRunning(c.id))
                    m_deferred.push_back(c);
                else if (!m_queue.Contains(c.id) && c.task)
                    m_queue.Push(c.task);
                break;
            case kUpdate:
            case kRunNow:
            case kRemove:
                // An unknown id is ignored; the caller has already been answered S_OK when the
                // command was posted.
                if (!m_queue.Contains(c.id)) break;
                if (m_queue.IsRunning(c.id)) {
                    m_deferred.push_back(c);
                    break;
                }
                if (c.command == kUpdate) {
                    if (c.task) m_queue.Replace(c.id, c.task);
                } else if (c.command == kRunNow) {
                    m_queue.MarkRunNow(c.id);
                } else {
                    m_queue.Remove(c.id);
                }
                break;
            case kRequeue:
                m_queue.Finished(c.id);
                // The manager only reads the run count; lowering it is the action's business. A
                // count of 1 that Execute takes to 0 makes IsEnabled fail, and the task is dropped
                // here by not being pushed.
                if (c.task && SUCCEEDED(c.task->IsEnabled())) m_queue.Push(c.task);
                break;
            default:
                break;
        }
    }

    TaskClock* m_clock;
    CommandQueue m_commands;
    WorkQueue m_work;
    WorkerThread m_worker1;
    WorkerThread m_worker2;
    CTaskQueue m_queue;
    std::vector<TaskCommand> m_deferred;
    HANDLE m_timer = nullptr;
    CEventHandle m_started;
    HRESULT m_initResult = E_FAIL;
};

void CommandQueue::Process(TaskCommand& command) {
    m_owner->Handle(command);
}

void WorkQueue::Process(TaskWorkItem& item) {
    // Called on a worker, so it must not touch the task queue; the outcome goes back to the task
    // thread as a command.
    item.task->Run();
    GUID id{};
    item.task->GetId(&id);
    // The id has to be the one PopNext listed as running, since Finished looks it up by value.
    // This post goes straight to the task thread, past the manager's state check, so it also works
    // while the manager is stopping.
    item.owner->Post({id, kRequeue, item.task});
}

// ---- the manager ------------------------------------------------------------------

class CTasker final : public platform::ComObject<CTasker, ITasker> {
public:
    explicit CTasker(TaskClock* clock = &SystemTaskClock()) : m_clock(clock), m_thread(clock) {}
    ~CTasker() override {
        // Callers stop the manager first; if not, its threads must still not outlive it.
        std::lock_guard lock(m_mu);
        if (m_state == kRunning) m_thread.Stop(true, INFINITE, false);
    }

    HRESULT Start() override {
        std::lock_guard lock(m_mu);
        if (m_state != kStopped) return E_UNEXPECTED;
        // The lock is held for the whole start, so other callers see the manager either stopped or
        // fully running. On failure the state stays stopped and Start may be called again.
        if (FAILED(m_thread.StartAndWait())) return E_FAIL;
        m_state = kRunning;
        return S_OK;
    }

    HRESULT Stop() override {
        {
            std::lock_guard lock(m_mu);
            if (m_state != kRunning) return E_UNEXPECTED;
            // From here on new commands and a second Stop are refused, while the thread works off
            // what it already has.
            m_state = kStopping;
        }
        // Waited for without the lock: an action that calls the manager while it
        // stops gets E_UNEXPECTED instead of a deadlock.
        m_thread.Stop(true, INFINITE, false);
        std::lock_guard lock(m_mu);
        m_state = kStopped;
        return S_OK;
    }

    HRESULT CreateTask(ITaskItem** task) override {
        if (!task) return E_POINTER;
        *task = nullptr;
        {
            std::lock_guard lock(m_mu);
            if (m_state != kRunning) return E_UNEXPECTED;
        }
        CTaskItem* item = nullptr;
        // The new task is not queued: it has a zero id and no handlers until the client sets them
        // and calls AddTask. The caller receives the reference.
        if (FAILED(CTaskItem::CreateObject(&item, m_clock))) return E_FAIL;
        *task = item;
        return S_OK;
    }

    HRESULT AddTask(ITaskItem* task) override {
        std::lock_guard lock(m_mu);
        if (m_state != kRunning) return E_UNEXPECTED;
        GUID id;
        // The id is read now and travels with the command, and a null task fails here as well.
        // Posting under the lock means no command slips in after Stop has changed the state.
        if (!IdOf(task, &id)) return E_INVALIDARG;
        m_thread.Post({id, kAdd, ComPtr<ITaskItem>(task)});
        return S_OK;
    }

    HRESULT RemoveTask(GUID taskId) override { return PostId(taskId, kRemove); }
    HRESULT RunTaskNow(GUID taskId) override { return PostId(taskId, kRunNow); }

    HRESULT UpdateTask(GUID taskId, ITaskItem* task) override {
        std::lock_guard lock(m_mu);
        if (m_state != kRunning) return E_UNEXPECTED;
        if (!task) return E_INVALIDARG;
        m_thread.Post({taskId, kUpdate, ComPtr<ITaskItem>(task)});
        return S_OK;
    }

private:
    enum State { kStopped = 0, kRunning = 1, kStopping = 2 };

    // S_OK means only that the command was queued, not that a task with this id exists.
    HRESULT PostId(const GUID& id, DWORD command) {
        std::lock_guard lock(m_mu);
        if (m_state != kRunning) return E_UNEXPECTED;
        m_thread.Post({id, command, {}});
        return S_OK;
    }

    TaskClock* m_clock;
    std::mutex m_mu;
    State m_state = kStopped;
    TaskThread m_thread;
};

}  // namespace

TaskClock& SystemTaskClock() {
    // Built on first use and kept until the process ends, so managers and tasks may hold plain
    // pointers to it.
    static SystemClockImpl clock;
    return clock;
}

HRESULT CreateTasker(TaskClock* clock, ITasker** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!clock) return E_INVALIDARG;
    CTasker* t = nullptr;
    HRESULT hr = CTasker::CreateObject(&t, clock);
    if (SUCCEEDED(hr)) *out = t;
    return hr;
}

}  // namespace tasks

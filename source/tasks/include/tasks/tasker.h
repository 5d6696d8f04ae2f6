// Public contract of the task manager `Tasker`: the manager's interface, the task
// object's interface, the two interfaces that clients' schedule and action objects
// carry, and the clock through which the manager reads time and waits for the next
// due task.
//
// The manager never queries schedule and action objects: it calls the first method
// after IUnknown of a schedule (GetNextRunTime) and the first and third of an action
// (Execute, GetRunCount), so any object laid out like ITaskSchedule / ITaskAction
// works.
//
// Thread-safety: the manager and task objects are free-threaded. Schedule and
// action objects are called from the manager's threads and must be free-threaded.
#pragma once

#include "platform/guid.h"
#include "platform/oleauto.h"
#include "platform/types.h"
#include "platform/unknown.h"

inline constexpr CLSID CLSID_Tasker = platform::MakeGuid("0357bbb7-96cd-4219-8a95-62c9ef184a0d");
inline constexpr IID IID_ITasker = platform::MakeGuid("cdb0a304-2531-43ba-b2d2-84627fbf9127");
inline constexpr IID IID_ITaskItem = platform::MakeGuid("e3c88185-6bb2-484b-a3d5-0ad9c27d2f78");
inline constexpr IID IID_ITaskSchedule = platform::MakeGuid("46144766-d963-4b37-9b8d-c0659247bc06");
inline constexpr IID IID_ITaskAction = platform::MakeGuid("254b007c-74f3-4b4b-928e-fbe733c6b853");

// A schedule: when its task runs next. Times are local FILETIMEs.
struct ITaskSchedule : IUnknown {
    // The next run; a schedule with no run due answers a far-future time.
    virtual HRESULT GetNextRunTime(FILETIME* next) = 0;
    virtual HRESULT SetRule(DWORD rule) = 0;
    virtual HRESULT SetTime(FILETIME time) = 0;
    virtual HRESULT SetDuration(FILETIME span) = 0;

protected:
    ~ITaskSchedule() = default;
};
TVG_DECLARE_IID(ITaskSchedule, IID_ITaskSchedule);

// An action: the work of one run.
struct ITaskAction : IUnknown {
    // Runs the work once; the manager ignores the result.
    virtual HRESULT Execute() = 0;
    virtual HRESULT SetRunCount(LONG count) = 0;
    // Runs the action still accepts; 0 ends the task after its current run, -1 is
    // unlimited.
    virtual HRESULT GetRunCount(LONG* count) = 0;

protected:
    ~ITaskAction() = default;
};
TVG_DECLARE_IID(ITaskAction, IID_ITaskAction);

// A task: identity, name, schedule and action. Created only by ITasker::CreateTask.
struct ITaskItem : IUnknown {
    virtual HRESULT GetId(GUID* id) = 0;
    virtual HRESULT SetId(GUID id) = 0;
    // A new copy (null when no name was set); the caller frees it.
    virtual HRESULT GetName(BSTR* name) = 0;
    virtual HRESULT SetName(BSTR name) = 0;
    // Schedule first, action second; E_INVALIDARG (keeping the earlier ones) when
    // either is null.
    virtual HRESULT SetHandlers(IUnknown* schedule, IUnknown* action) = 0;
    // Executes the action once; S_OK whatever it answered; E_UNEXPECTED without one.
    virtual HRESULT Run() = 0;
    // After RunNow: the current local time; otherwise the schedule's answer.
    virtual HRESULT GetNextRunTime(FILETIME* next) = 0;
    virtual HRESULT RunNow() = 0;
    // S_OK while the action accepts further runs; E_FAIL otherwise.
    virtual HRESULT IsEnabled() = 0;

protected:
    ~ITaskItem() = default;
};
TVG_DECLARE_IID(ITaskItem, IID_ITaskItem);

// The manager. Every method but Start answers E_UNEXPECTED unless the manager is
// running; the posting methods return as soon as their command is queued.
struct ITasker : IUnknown {
    // Starts the task thread, its timer and both workers; E_FAIL when any of them
    // cannot be started (nothing is left running then).
    virtual HRESULT Start() = 0;
    // Runs the work already handed to the workers and the commands still queued,
    // then stops; queued tasks stay for a later Start.
    virtual HRESULT Stop() = 0;
    virtual HRESULT CreateTask(ITaskItem** task) = 0;
    virtual HRESULT AddTask(ITaskItem* task) = 0;
    virtual HRESULT RemoveTask(GUID taskId) = 0;
    virtual HRESULT RunTaskNow(GUID taskId) = 0;
    virtual HRESULT UpdateTask(GUID taskId, ITaskItem* task) = 0;

protected:
    ~ITasker() = default;
};
TVG_DECLARE_IID(ITasker, IID_ITasker);

namespace tasks {

// Where the manager reads the local time and how its task thread waits for the
// next due task. The system clock uses the platform's clock and a waitable timer;
// tests install a simulated clock so that schedules of weeks run in milliseconds.
class TaskClock {
public:
    // Local time as FILETIME ticks; false when the clock cannot be read.
    virtual bool LocalNow(ULONGLONG* ticks) = 0;
    // An unnamed synchronisation (auto-reset) timer; null on failure.
    virtual HANDLE CreateTimer() = 0;
    // Arms the timer for the local time `due`, or to fire at once when `due` is not
    // later than `now` (both local ticks).
    virtual bool ArmTimer(HANDLE timer, ULONGLONG due, ULONGLONG now) = 0;
    virtual void CloseTimer(HANDLE timer) = 0;

protected:
    ~TaskClock() = default;
};

TaskClock& SystemTaskClock();

// A manager on the given clock (which must outlive it); the registered class uses
// the system clock.
HRESULT CreateTasker(TaskClock* clock, ITasker** out);

}  // namespace tasks

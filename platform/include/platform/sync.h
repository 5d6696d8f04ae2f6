// Synchronisation objects with the platform's names and semantics: critical
// sections, events, mutexes, semaphores, waitable timers and the wait functions.
//
// Thread-safety: every function here may be called from any thread. A
// CRITICAL_SECTION must not be moved or copied after InitializeCriticalSection.
//
// How waits work. Objects private to the process (unnamed events, mutexes,
// semaphores, timers, threads, processes, message queues) share one wait lock.
// A blocked waiter registers itself on every object of its set; whoever changes
// an object's state tries to satisfy the registered waiters in arrival order and
// consumes the object on the waiter's behalf, so a pulse reaches exactly the
// threads that were waiting at that moment. Timers need no thread: a waiter
// sleeps until the earliest due time in its set and re-checks.
//
// Named events and named mutexes live in POSIX shared memory (names prefixed with
// the machine token, mode 0600) so that every process on the machine root sees
// them. A named event is a state word plus a sequence word that every SetEvent
// and PulseEvent advances; a blocked waiter sleeps on the sequence word with a
// shared futex, so a waiter that was blocked when the event was set is released
// even if the event is reset at once. A named mutex is a process-shared, robust,
// recursive pthread mutex, so an owner thread or process that ends owning it
// hands WAIT_ABANDONED to the next waiter, whether or not it still had a handle
// open (every handle of a process shares one mapping, kept while any thread of
// the process owns the mutex). A wait on a single named object blocks in
// the kernel; a wait whose set mixes a named object with others polls the named
// ones at a bounded interval (1 ms growing to 20 ms) while it blocks on the rest.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/handle.h"
#include "platform/hresult.h"
#include "platform/types.h"

inline constexpr DWORD WAIT_OBJECT_0 = 0x00000000;
inline constexpr DWORD WAIT_ABANDONED = 0x00000080;
inline constexpr DWORD WAIT_ABANDONED_0 = 0x00000080;
inline constexpr DWORD WAIT_TIMEOUT = 0x00000102;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
inline constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;
inline constexpr DWORD STILL_ACTIVE = 259;

inline constexpr DWORD SYNCHRONIZE = 0x00100000;
inline constexpr DWORD EVENT_MODIFY_STATE = 0x0002;
inline constexpr DWORD EVENT_ALL_ACCESS = 0x001F0003;
inline constexpr DWORD MUTEX_MODIFY_STATE = 0x0001;
inline constexpr DWORD MUTEX_ALL_ACCESS = 0x001F0001;
inline constexpr DWORD SEMAPHORE_ALL_ACCESS = 0x001F0003;
inline constexpr DWORD TIMER_ALL_ACCESS = 0x001F0003;

// ---- critical sections -----------------------------------------------------

// Recursive lock. The storage is opaque; it holds a process-private mutex.
struct CRITICAL_SECTION {
    alignas(16) unsigned char opaque[64];
    DWORD spinCount;
    DWORD initialised;
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;

void InitializeCriticalSection(LPCRITICAL_SECTION cs);
BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD spinCount);
void EnterCriticalSection(LPCRITICAL_SECTION cs);
void LeaveCriticalSection(LPCRITICAL_SECTION cs);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs);
void DeleteCriticalSection(LPCRITICAL_SECTION cs);

namespace platform {
// Scoped hold of a critical section.
class CriticalSectionLock {
public:
    explicit CriticalSectionLock(CRITICAL_SECTION& cs) : cs_(&cs) { EnterCriticalSection(cs_); }
    ~CriticalSectionLock() { LeaveCriticalSection(cs_); }
    CriticalSectionLock(const CriticalSectionLock&) = delete;
    CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

private:
    CRITICAL_SECTION* cs_;
};

// An owned critical section (initialised and deleted with the object).
class CriticalSection {
public:
    CriticalSection() { InitializeCriticalSection(&cs_); }
    ~CriticalSection() { DeleteCriticalSection(&cs_); }
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;
    void lock() { EnterCriticalSection(&cs_); }
    void unlock() { LeaveCriticalSection(&cs_); }
    bool try_lock() { return TryEnterCriticalSection(&cs_) != FALSE; }
    CRITICAL_SECTION* get() { return &cs_; }

private:
    CRITICAL_SECTION cs_;
};
}  // namespace platform

// ---- events, mutexes, semaphores, timers -----------------------------------

// Named objects: "Global\" and "Local\" prefixes are accepted and mean the same
// machine-wide namespace. An existing object of the same kind is opened and the
// last error is ERROR_ALREADY_EXISTS; one of another kind fails with
// ERROR_INVALID_HANDLE. The security attributes are not interpreted: shared
// objects are always private to the user (mode 0600).
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES sa, BOOL manualReset, BOOL initialState, LPCWSTR name);
HANDLE OpenEventW(DWORD access, BOOL inherit, LPCWSTR name);
BOOL SetEvent(HANDLE h);
BOOL ResetEvent(HANDLE h);
// Releases the threads waiting at this moment (one of them for an auto-reset
// event) and leaves the event non-signalled.
BOOL PulseEvent(HANDLE h);

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES sa, BOOL initialOwner, LPCWSTR name);
HANDLE OpenMutexW(DWORD access, BOOL inherit, LPCWSTR name);
// ERROR_NOT_OWNER when the calling thread does not own the mutex.
BOOL ReleaseMutex(HANDLE h);

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES sa, LONG initialCount, LONG maximumCount,
                        LPCWSTR name);
// ERROR_TOO_MANY_POSTS when the count would pass the maximum.
BOOL ReleaseSemaphore(HANDLE h, LONG releaseCount, LONG* previousCount);

using PTIMERAPCROUTINE = void (*)(LPVOID arg, DWORD timerLow, DWORD timerHigh);
// Timers are process-private; a name is refused with ERROR_NOT_SUPPORTED.
HANDLE CreateWaitableTimerW(LPSECURITY_ATTRIBUTES sa, BOOL manualReset, LPCWSTR name);
// dueTime < 0: relative, in 100-ns units; dueTime >= 0: absolute UTC FILETIME.
// period in ms (0: once). Completion routines are not supported (must be null).
BOOL SetWaitableTimer(HANDLE h, const LARGE_INTEGER* dueTime, LONG period,
                      PTIMERAPCROUTINE completion, LPVOID arg, BOOL resume);
BOOL CancelWaitableTimer(HANDLE h);

// ---- waits -----------------------------------------------------------------

DWORD WaitForSingleObject(HANDLE h, DWORD milliseconds);
// Wait-any: the lowest signalled index wins and only that object is consumed.
// Wait-all: returns when every object can be consumed at once, and consumes all.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);
// Signals (sets an event, releases a mutex or one semaphore count) and then
// waits. The two steps are not one atomic operation.
DWORD SignalObjectAndWait(HANDLE toSignal, HANDLE toWaitOn, DWORD milliseconds, BOOL alertable);

namespace platform {

using WaitClock = std::chrono::steady_clock;

// The wall clock was set: waits on absolute waitable timers plan again (a timer whose
// due time has come by the new clock fires, one put further off waits on). A step of
// the system clock does this by itself; a test calls it after moving the clock it
// installed with SetClockForTesting.
void NotifyWallClockSet();

struct WaitRegistration;

// Base of every kernel object that the wait functions accept. All virtual
// operations run with the process's wait lock held, except BlockShared.
class Waitable {
public:
    enum class Take { kNo, kYes, kAbandoned };

    virtual ~Waitable() = default;
    // Start of a wait: lets the object record what it needs (a shared event's
    // sequence number) in the waiter's slot.
    virtual void BeginWait(std::uint32_t* slot) {}
    // Signalled for thread `tid`, without consuming.
    virtual bool Peek(DWORD tid, const std::uint32_t* slot) = 0;
    // Consumes the object for thread `tid` when signalled.
    virtual Take TryTake(DWORD tid, std::uint32_t* slot) = 0;
    // Gives back what TryTake consumed (wait-all that could not complete).
    virtual void Undo(DWORD tid) = 0;
    // Earliest instant at which the object becomes signalled by itself (timers).
    virtual std::optional<WaitClock::time_point> NextDue() { return std::nullopt; }
    // Shared objects change state outside this process's wait lock.
    virtual bool IsShared() const { return false; }
    // Shared objects only: block without the wait lock until the object may have
    // changed or the deadline passed; returns the take result when it took it.
    virtual Take BlockShared(DWORD tid, std::uint32_t* slot, WaitClock::time_point deadline,
                             bool infinite) {
        return Take::kNo;
    }

    WaitRegistration* waiters_head = nullptr;  // guarded by the wait lock
    WaitRegistration* waiters_tail = nullptr;

protected:
    // Call with the wait lock held after the object may have become signalled:
    // satisfies the registered waiters that can now be satisfied, in order.
    void WakeWaiters();
    // Call with the wait lock held when a waiter's deadline may have moved.
    void KickWaiters();
};

// The process-wide wait lock, for object implementations.
void LockWaits();
void UnlockWaits();
class WaitLockGuard {
public:
    WaitLockGuard() { LockWaits(); }
    ~WaitLockGuard() { UnlockWaits(); }
    WaitLockGuard(const WaitLockGuard&) = delete;
    WaitLockGuard& operator=(const WaitLockGuard&) = delete;
};

// Waits on objects already resolved from handles (used by the message queue).
DWORD WaitForObjects(Waitable* const* objects, DWORD count, bool waitAll, DWORD milliseconds);

// How many threads are blocked on the object right now (diagnostics and tests:
// lets a test know that a waiter has really started waiting). Counts waiters of
// this process only.
DWORD WaiterCount(HANDLE h);

// Kernel thread id of the caller (what GetCurrentThreadId answers).
DWORD CurrentThreadId();

// Removes the machine root's named events and mutexes that no live process holds:
// what processes killed before closing them left in shared memory. Objects in use
// are left alone. Returns how many were removed.
std::size_t RemoveStaleNamedObjects();
}  // namespace platform

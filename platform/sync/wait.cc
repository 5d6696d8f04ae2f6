// The wait engine: one process-wide wait lock, waiters registered on the objects
// they wait for, satisfaction in arrival order by whoever changes an object.
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "sync_internal.h"

namespace platform {

// Blocks threads until waitable objects can be taken, with one process-wide mutex guarding the
// waiter lists and the waiters. WaitForObjects keeps a Waiter and its registrations on its own
// stack, tries the objects at once, and otherwise links itself to each and sleeps on its own
// condition variable. Code that changes an object calls WakeWaiters under the lock, which takes
// the objects on the sleeper's behalf, stores the result and unlinks it. The public wait functions
// turn handles into referenced objects first. Thread ids and thread-exit hooks are kept here as
// well.
struct Waiter {
    std::condition_variable cv;
    DWORD tid = 0;
    bool waitAll = false;
    DWORD count = 0;
    Waitable* const* objects = nullptr;
    std::uint32_t* slots = nullptr;
    WaitRegistration* regs = nullptr;
    bool registered = false;
    bool done = false;
    DWORD result = WAIT_TIMEOUT;
};

namespace sync {

// Created on first use, so it is ready even for callers that run during static initialisation.
std::mutex& WaitMutex() {
    static std::mutex* m = new std::mutex;  // outlives every static destructor
    return *m;
}

namespace {

constexpr int kMaxHooks = 8;
// Entries below this count are complete: the release store follows the write of the slot, and
// exiting threads read the count with acquire instead of taking the lock.
std::atomic<int> g_hookCount{0};
void (*g_hooks[kMaxHooks])(DWORD) = {};

struct ThreadExitSentinel {
    DWORD tid = 0;
    // Runs as the thread ends and calls the hooks in the order they were registered, with the id
    // saved earlier.
    ~ThreadExitSentinel() {
        int n = g_hookCount.load(std::memory_order_acquire);
        for (int i = 0; i < n; ++i) g_hooks[i](tid);
    }
};
thread_local ThreadExitSentinel t_sentinel;
thread_local DWORD t_tid = 0;

}  // namespace

// Registering the same hook again does nothing. The wait lock keeps writers apart, which is why
// the count can be read relaxed here.
void RegisterThreadExitHook(void (*hook)(DWORD tid)) {
    std::lock_guard<std::mutex> lock(WaitMutex());
    int n = g_hookCount.load(std::memory_order_relaxed);
    for (int i = 0; i < n; ++i)
        if (g_hooks[i] == hook) return;
    if (n < kMaxHooks) {
        g_hooks[n] = hook;
        g_hookCount.store(n + 1, std::memory_order_release);
    }
}

void EnsureThreadExitHooks() {
    // Using the thread-local object is what gets its destructor run at the end of the calling
    // thread.
    t_sentinel.tid = CurrentThreadId();
}

}  // namespace sync

DWORD CurrentThreadId() {
    // Zero means not fetched yet; later calls on the same thread skip the system call.
    if (sync::t_tid == 0) sync::t_tid = static_cast<DWORD>(::syscall(SYS_gettid));
    return sync::t_tid;
}

void LockWaits() {
    sync::WaitMutex().lock();
}
void UnlockWaits() {
    sync::WaitMutex().unlock();
}

namespace {

// Adds at the tail, so walking from the head meets waiters in arrival order. The wait lock must be
// held, as for Unlink.
void Link(WaitRegistration* r) {
    Waitable* o = r->object;
    r->next = nullptr;
    r->prev = o->waiters_tail;
    if (o->waiters_tail)
        o->waiters_tail->next = r;
    else
        o->waiters_head = r;
    o->waiters_tail = r;
}

void Unlink(WaitRegistration* r) {
    Waitable* o = r->object;
    if (r->prev)
        r->prev->next = r->next;
    else
        o->waiters_head = r->next;
    if (r->next)
        r->next->prev = r->prev;
    else
        o->waiters_tail = r->prev;
    r->prev = r->next = nullptr;
}

// The flag makes a second call harmless; without it, Unlink would run on cleared links and
// overwrite the head and tail of the list.
void Unregister(Waiter* w) {
    if (!w->registered) return;
    for (DWORD i = 0; i < w->count; ++i) Unlink(&w->regs[i]);
    w->registered = false;
}

// Tries to satisfy the waiter with the lock held; true when it was (result set).
bool TrySatisfy(Waiter* w) {
    // Wait-any takes the first object that agrees and leaves the rest untouched. If objects 1 and
    // 2 are both ready, the result is WAIT_OBJECT_0 + 1 and object 2 keeps its state.
    if (!w->waitAll) {
        for (DWORD i = 0; i < w->count; ++i) {
            Waitable::Take t = w->objects[i]->TryTake(w->tid, &w->slots[i]);
            if (t == Waitable::Take::kYes) {
                w->result = WAIT_OBJECT_0 + i;
                return true;
            }
            if (t == Waitable::Take::kAbandoned) {
                w->result = WAIT_ABANDONED_0 + i;
                return true;
            }
        }
        return false;
    }
    // Wait-all asks every object first without taking any, so a waiter that lacks one object does
    // not hold the others meanwhile.
    for (DWORD i = 0; i < w->count; ++i)
        if (!w->objects[i]->Peek(w->tid, &w->slots[i])) return false;
    DWORD abandoned = WAIT_OBJECT_0;
    bool anyAbandoned = false;
    for (DWORD i = 0; i < w->count; ++i) {
        Waitable::Take t = w->objects[i]->TryTake(w->tid, &w->slots[i]);
        // If object 2 refuses, objects 1 and 0 are undone in that order; if object 0 refuses, the
        // loop body does not run.
        if (t == Waitable::Take::kNo) {
            // Only a shared object can refuse after Peek: give back what we took.
            for (DWORD j = i; j-- > 0;) w->objects[j]->Undo(w->tid);
            return false;
        }
        // Abandoned objects still count as taken, and the lowest such index is reported: with 1
        // and 2 abandoned, the result is WAIT_ABANDONED_0 + 1.
        if (t == Waitable::Take::kAbandoned && !anyAbandoned) {
            anyAbandoned = true;
            abandoned = WAIT_ABANDONED_0 + i;
        }
    }
    w->result = anyAbandoned ? abandoned : WAIT_OBJECT_0;
    return true;
}

}  // namespace

// Call with the wait lock held, after changing the object. One pass may satisfy several waiters,
// for as long as the object can still be taken.
void Waitable::WakeWaiters() {
    WaitRegistration* r = waiters_head;
    while (r) {
        Waiter* w = r->waiter;
        if (!w->done && TrySatisfy(w)) {
            w->done = true;
            Unregister(w);
            // Notified while the lock is held: the Waiter is on the sleeper's stack, and the
            // sleeper cannot return and destroy it before the lock is free.
            w->cv.notify_one();
            r = waiters_head;  // the list changed under us; earlier waiters stay unsatisfiable
            continue;
        }
        r = r->next;
    }
}

// Wakes the sleepers without taking anything for them; each one then retries and works out its
// next wake time afresh.
void Waitable::KickWaiters() {
    for (WaitRegistration* r = waiters_head; r; r = r->next) r->waiter->cv.notify_one();
}

DWORD WaitForObjects(Waitable* const* objects, DWORD count, bool waitAll, DWORD milliseconds) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !objects) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // Each Peek looks at one entry alone, so a repeated object could pass the check and then have
    // to be taken twice. Wait-any stops at its first take, so repeats are allowed there.
    if (waitAll) {
        for (DWORD i = 0; i < count; ++i)
            for (DWORD j = i + 1; j < count; ++j)
                if (objects[i] == objects[j]) {
                    SetLastError(ERROR_INVALID_PARAMETER);
                    return WAIT_FAILED;
                }
    }
    sync::EnsureThreadExitHooks();
    const bool infinite = milliseconds == INFINITE;
    // A fixed end point, so early wake-ups do not lengthen the total wait.
    const WaitClock::time_point deadline =
        infinite ? WaitClock::time_point::max()
                 : WaitClock::now() + std::chrono::milliseconds(milliseconds);

    std::uint32_t slots[MAXIMUM_WAIT_OBJECTS] = {};
    WaitRegistration regs[MAXIMUM_WAIT_OBJECTS];
    Waiter w;
    w.tid = CurrentThreadId();
    w.waitAll = waitAll;
    w.count = count;
    w.objects = objects;
    w.slots = slots;
    w.regs = regs;

    std::unique_lock<std::mutex> lk(sync::WaitMutex());
    // Every slot is set up under the lock before the first attempt to take anything.
    for (DWORD i = 0; i < count; ++i) objects[i]->BeginWait(&slots[i]);

    if (count == 1 && objects[0]->IsShared()) {
        // A lone shared object blocks in the kernel, outside the wait lock.
        lk.unlock();
        for (;;) {
            // May come back without the object before time is up, so the loop calls again until
            // the deadline. Even a zero timeout makes one attempt.
            Waitable::Take t = objects[0]->BlockShared(w.tid, &slots[0], deadline, infinite);
            if (t == Waitable::Take::kYes) return WAIT_OBJECT_0;
            if (t == Waitable::Take::kAbandoned) return WAIT_ABANDONED_0;
            if (!infinite && WaitClock::now() >= deadline) return WAIT_TIMEOUT;
        }
    }

    // The lock is held from this attempt until the sleep begins, so no change made under it can
    // slip in between and be missed.
    if (TrySatisfy(&w)) return w.result;
    if (milliseconds == 0) return WAIT_TIMEOUT;

    bool anyShared = false;
    for (DWORD i = 0; i < count; ++i) {
        regs[i].waiter = &w;
        regs[i].object = objects[i];
        Link(&regs[i]);
        anyShared = anyShared || objects[i]->IsShared();
    }
    w.registered = true;

    // With a shared object in the set, the sleeps are capped at 1, 2, 4, 8, 16 and then 20 ms, and
    // the objects are tried again after each.
    auto poll = std::chrono::milliseconds(1);
    for (;;) {
        WaitClock::time_point wakeAt = deadline;
        // An object may become ready at a known time, so sleep no longer than the earliest of
        // these.
        for (DWORD i = 0; i < count; ++i)
            if (auto due = objects[i]->NextDue()) wakeAt = std::min(wakeAt, *due);
        if (anyShared) {
            wakeAt = std::min(wakeAt, WaitClock::now() + poll);
            poll = std::min(poll * 2, std::chrono::milliseconds(20));
        }
        // No limit at all: use the untimed wait instead of passing the clock's maximum to a timed
        // one.
        if (wakeAt == WaitClock::time_point::max())
            w.cv.wait(lk);
        else
            w.cv.wait_until(lk, wakeAt);
        // WakeWaiters has already taken the objects and unlinked this waiter; trying again would
        // take them twice.
        if (w.done) return w.result;
        // Covers wake-ups by due time, poll, kick or chance. It comes before the deadline check,
        // so an object that is ready just as time runs out still counts.
        if (TrySatisfy(&w)) {
            w.done = true;
            Unregister(&w);
            return w.result;
        }
        if (!infinite && WaitClock::now() >= deadline) {
            // The registrations are on this stack, so they must leave the lists before the return.
            Unregister(&w);
            return WAIT_TIMEOUT;
        }
    }
}

// Counts registrations, so a wait on a lone shared object, which is never linked, does not appear.
// The guard is declared after the reference and so unlocks before the reference is dropped.
DWORD WaiterCount(HANDLE h) {
    ObjectRef<KernelObject> o(ReferenceHandle(h));
    Waitable* w = o ? o->AsWaitable() : nullptr;
    if (!w) return 0;
    WaitLockGuard g;
    DWORD n = 0;
    for (WaitRegistration* r = w->waiters_head; r; r = r->next) ++n;
    return n;
}

}  // namespace platform

namespace {
// Resolves handles to waitable objects; fails with ERROR_INVALID_HANDLE.
bool Resolve(DWORD count, const HANDLE* handles, platform::KernelObject** refs,
             platform::Waitable** objs) {
    for (DWORD i = 0; i < count; ++i) {
        refs[i] = platform::ReferenceHandle(handles[i]);
        objs[i] = refs[i] ? refs[i]->AsWaitable() : nullptr;
        if (!objs[i]) {
            // Includes entry i itself, which may be a valid object that cannot be waited on and
            // still holds a reference.
            for (DWORD j = 0; j <= i; ++j)
                if (refs[j]) refs[j]->Release();
            SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
    }
    return true;
}
}  // namespace

// The references last for the whole wait, so the objects stay alive even if another thread closes
// a handle meanwhile.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    platform::KernelObject* refs[MAXIMUM_WAIT_OBJECTS];
    platform::Waitable* objs[MAXIMUM_WAIT_OBJECTS];
    if (!Resolve(count, handles, refs, objs)) return WAIT_FAILED;
    DWORD r = platform::WaitForObjects(objs, count, waitAll != FALSE, milliseconds);
    for (DWORD i = 0; i < count; ++i) refs[i]->Release();
    return r;
}

DWORD WaitForSingleObject(HANDLE h, DWORD milliseconds) {
    return WaitForMultipleObjects(1, &h, FALSE, milliseconds);
}

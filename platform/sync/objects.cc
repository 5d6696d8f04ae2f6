// Process-private events, mutexes, semaphores and waitable timers, and the
// handle-level functions that act on them (named objects are in named.cc).
#include <algorithm>
#include <map>
#include <vector>

#include "named.h"
#include "sync_internal.h"

namespace platform::sync {

class LocalEvent final : public KernelObject, public Waitable {
public:
    LocalEvent(bool manual, bool state) : manual_(manual), state_(state) {}
    Waitable* AsWaitable() noexcept override { return this; }
    const char* Kind() const noexcept override { return "event"; }
    bool Peek(DWORD, const std::uint32_t*) override { return state_; }
    Take TryTake(DWORD, std::uint32_t*) override {
        if (!state_) return Take::kNo;
        if (!manual_) state_ = false;
        return Take::kYes;
    }
    void Undo(DWORD) override {
        if (!manual_) state_ = true;
    }
    void Set() {
        WaitLockGuard g;
        state_ = true;
        WakeWaiters();
    }
    void Reset() {
        WaitLockGuard g;
        state_ = false;
    }
    void Pulse() {
        WaitLockGuard g;
        state_ = true;
        WakeWaiters();
        state_ = false;
    }

private:
    const bool manual_;
    bool state_;
};

class LocalMutex final : public KernelObject, public Waitable {
public:
    Waitable* AsWaitable() noexcept override { return this; }
    const char* Kind() const noexcept override { return "mutex"; }
    bool Peek(DWORD tid, const std::uint32_t*) override { return owner_ == 0 || owner_ == tid; }
    Take TryTake(DWORD tid, std::uint32_t*) override {
        if (owner_ == tid) {
            ++recursion_;
            return Take::kYes;
        }
        if (owner_ != 0) return Take::kNo;
        owner_ = tid;
        recursion_ = 1;
        NoteMutexOwned(tid, this);
        if (abandoned_) {
            abandoned_ = false;
            return Take::kAbandoned;
        }
        return Take::kYes;
    }
    void Undo(DWORD tid) override { ReleaseLocked(tid); }
    bool ReleaseBy(DWORD tid) {
        WaitLockGuard g;
        if (owner_ != tid) return false;
        ReleaseLocked(tid);
        return true;
    }
    // The owner thread ended while holding the mutex.
    void Abandon() {
        owner_ = 0;
        recursion_ = 0;
        abandoned_ = true;
        WakeWaiters();
    }

private:
    void ReleaseLocked(DWORD tid) {
        if (--recursion_ == 0) {
            owner_ = 0;
            NoteMutexReleased(tid, this);
            WakeWaiters();
        }
    }
    DWORD owner_ = 0;
    DWORD recursion_ = 0;
    bool abandoned_ = false;
};

namespace {
// Owner thread -> local mutexes it holds (each with a reference); wait lock held.
std::map<DWORD, std::vector<LocalMutex*>>& Owned() {
    static auto* m = new std::map<DWORD, std::vector<LocalMutex*>>;
    return *m;
}

void AbandonOwnedMutexes(DWORD tid) {
    WaitLockGuard g;
    auto it = Owned().find(tid);
    if (it == Owned().end()) return;
    std::vector<LocalMutex*> held = std::move(it->second);
    Owned().erase(it);
    for (LocalMutex* m : held) {
        m->Abandon();
        m->Release();  // KernelObject reference taken by NoteMutexOwned
    }
}
}  // namespace

void NoteMutexOwned(DWORD tid, LocalMutex* m) {
    m->AddRef();
    Owned()[tid].push_back(m);
}

void NoteMutexReleased(DWORD tid, LocalMutex* m) {
    auto it = Owned().find(tid);
    if (it == Owned().end()) return;
    auto& v = it->second;
    auto pos = std::find(v.begin(), v.end(), m);
    if (pos == v.end()) return;
    v.erase(pos);
    if (v.empty()) Owned().erase(it);
    m->KernelObject::Release();
}

void InstallMutexExitHook() {
    RegisterThreadExitHook(&AbandonOwnedMutexes);
}

class Semaphore final : public KernelObject, public Waitable {
public:
    Semaphore(LONG count, LONG max) : count_(count), max_(max) {}
    Waitable* AsWaitable() noexcept override { return this; }
    const char* Kind() const noexcept override { return "semaphore"; }
    bool Peek(DWORD, const std::uint32_t*) override { return count_ > 0; }
    Take TryTake(DWORD, std::uint32_t*) override {
        if (count_ <= 0) return Take::kNo;
        --count_;
        return Take::kYes;
    }
    void Undo(DWORD) override { ++count_; }
    bool Add(LONG n, LONG* previous) {
        WaitLockGuard g;
        if (n <= 0 || n > max_ - count_) {
            SetLastError(n <= 0 ? ERROR_INVALID_PARAMETER : ERROR_TOO_MANY_POSTS);
            return false;
        }
        if (previous) *previous = count_;
        count_ += n;
        WakeWaiters();
        return true;
    }

private:
    LONG count_;
    const LONG max_;
};

class Timer final : public KernelObject, public Waitable {
public:
    explicit Timer(bool manual) : manual_(manual) {}
    Waitable* AsWaitable() noexcept override { return this; }
    const char* Kind() const noexcept override { return "timer"; }
    bool Peek(DWORD, const std::uint32_t*) override {
        Advance();
        return state_;
    }
    Take TryTake(DWORD, std::uint32_t*) override {
        Advance();
        if (!state_) return Take::kNo;
        if (!manual_) state_ = false;
        return Take::kYes;
    }
    void Undo(DWORD) override {
        if (!manual_) state_ = true;
    }
    std::optional<WaitClock::time_point> NextDue() override {
        if (!armed_) return std::nullopt;
        return due_;
    }
    void Arm(WaitClock::time_point due, std::chrono::milliseconds period) {
        WaitLockGuard g;
        state_ = false;
        armed_ = true;
        due_ = due;
        period_ = period;
        Advance();
        if (state_) WakeWaiters();
        KickWaiters();  // waiters sleeping toward an older due time re-plan
    }
    void Cancel() {
        WaitLockGuard g;
        armed_ = false;
    }

private:
    // Lazily turns a passed due time into the signalled state.
    void Advance() {
        if (!armed_) return;
        auto now = WaitClock::now();
        if (now < due_) return;
        state_ = true;
        if (period_.count() > 0) {
            auto missed = (now - due_) / period_ + 1;
            due_ += period_ * missed;
        } else {
            armed_ = false;
        }
    }
    const bool manual_;
    bool state_ = false;
    bool armed_ = false;
    WaitClock::time_point due_{};
    std::chrono::milliseconds period_{0};
};

}  // namespace platform::sync

using namespace platform;
using namespace platform::sync;

namespace {
template <class T>
ObjectRef<T> Lookup(HANDLE h) {
    ObjectRef<T> r(ReferenceHandleAs<T>(h));
    if (!r) SetLastError(ERROR_INVALID_HANDLE);
    return r;
}
}  // namespace

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
    if (name && *name) return CreateSharedEvent(manualReset != FALSE, initialState != FALSE, name);
    SetLastError(ERROR_SUCCESS);
    return MakeHandle(new LocalEvent(manualReset != FALSE, initialState != FALSE));
}

HANDLE OpenEventW(DWORD, BOOL, LPCWSTR name) {
    if (!name || !*name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return OpenSharedEvent(name);
}

BOOL SetEvent(HANDLE h) {
    if (auto e = ReferenceHandleAs<LocalEvent>(h)) {
        ObjectRef<LocalEvent> r(e);
        r->Set();
        return TRUE;
    }
    return SharedEventOp(h, SharedEventAction::kSet) ? TRUE : FALSE;
}

BOOL ResetEvent(HANDLE h) {
    if (auto e = ReferenceHandleAs<LocalEvent>(h)) {
        ObjectRef<LocalEvent> r(e);
        r->Reset();
        return TRUE;
    }
    return SharedEventOp(h, SharedEventAction::kReset) ? TRUE : FALSE;
}

BOOL PulseEvent(HANDLE h) {
    if (auto e = ReferenceHandleAs<LocalEvent>(h)) {
        ObjectRef<LocalEvent> r(e);
        r->Pulse();
        return TRUE;
    }
    return SharedEventOp(h, SharedEventAction::kPulse) ? TRUE : FALSE;
}

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCWSTR name) {
    if (name && *name) return CreateSharedMutex(initialOwner != FALSE, name);
    InstallMutexExitHook();
    EnsureThreadExitHooks();
    auto* m = new LocalMutex;
    if (initialOwner) {
        WaitLockGuard g;
        std::uint32_t slot = 0;
        m->TryTake(CurrentThreadId(), &slot);
    }
    SetLastError(ERROR_SUCCESS);
    return MakeHandle(m);
}

HANDLE OpenMutexW(DWORD, BOOL, LPCWSTR name) {
    if (!name || !*name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return OpenSharedMutex(name);
}

BOOL ReleaseMutex(HANDLE h) {
    if (auto m = ReferenceHandleAs<LocalMutex>(h)) {
        ObjectRef<LocalMutex> r(m);
        if (!r->ReleaseBy(CurrentThreadId())) {
            SetLastError(ERROR_NOT_OWNER);
            return FALSE;
        }
        return TRUE;
    }
    return ReleaseSharedMutex(h) ? TRUE : FALSE;
}

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG initialCount, LONG maximumCount, LPCWSTR name) {
    if (name && *name) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return MakeHandle(new Semaphore(initialCount, maximumCount));
}

BOOL ReleaseSemaphore(HANDLE h, LONG releaseCount, LONG* previousCount) {
    auto s = Lookup<Semaphore>(h);
    if (!s) return FALSE;
    return s->Add(releaseCount, previousCount) ? TRUE : FALSE;
}

HANDLE CreateWaitableTimerW(LPSECURITY_ATTRIBUTES, BOOL manualReset, LPCWSTR name) {
    if (name && *name) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return MakeHandle(new Timer(manualReset != FALSE));
}

BOOL SetWaitableTimer(HANDLE h, const LARGE_INTEGER* dueTime, LONG period,
                      PTIMERAPCROUTINE completion, LPVOID, BOOL) {
    if (!dueTime || period < 0 || completion) {
        SetLastError(completion ? ERROR_NOT_SUPPORTED : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto t = Lookup<Timer>(h);
    if (!t) return FALSE;
    // Relative and absolute times both become an offset from now, capped so that
    // a "never" delay of a century cannot overflow the clock.
    constexpr std::int64_t kMaxTicks = std::int64_t(200) * 365 * 24 * 3600 * 10'000'000;
    std::int64_t ticks;  // 100-ns units from now
    if (dueTime->QuadPart < 0) {
        ticks = dueTime->QuadPart == INT64_MIN ? kMaxTicks : -dueTime->QuadPart;
    } else {
        constexpr std::int64_t kEpochDelta = 116444736000000000LL;  // 1601 -> 1970
        auto sinceUnix = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count() /
                         100;
        ticks = dueTime->QuadPart - (kEpochDelta + sinceUnix);
        if (ticks < 0) ticks = 0;
    }
    ticks = std::min(ticks, kMaxTicks);
    auto due = WaitClock::now() + std::chrono::nanoseconds(ticks) * 100;
    t->Arm(due, std::chrono::milliseconds(period));
    return TRUE;
}

BOOL CancelWaitableTimer(HANDLE h) {
    auto t = Lookup<Timer>(h);
    if (!t) return FALSE;
    t->Cancel();
    return TRUE;
}

DWORD SignalObjectAndWait(HANDLE toSignal, HANDLE toWaitOn, DWORD milliseconds, BOOL) {
    ObjectRef<KernelObject> o(ReferenceHandle(toSignal));
    if (!o) return WAIT_FAILED;
    BOOL ok;
    if (dynamic_cast<Semaphore*>(o.get()))
        ok = ReleaseSemaphore(toSignal, 1, nullptr);
    else if (dynamic_cast<LocalMutex*>(o.get()) || IsSharedMutex(o.get()))
        ok = ReleaseMutex(toSignal);
    else
        ok = SetEvent(toSignal);
    if (!ok) return WAIT_FAILED;
    return WaitForSingleObject(toWaitOn, milliseconds);
}

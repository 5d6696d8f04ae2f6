// Process-private events, mutexes, semaphores and waitable timers, and the
// handle-level functions that act on them (named objects are in named.cc).
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "named.h"
#include "platform/wintime.h"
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

// Absolute due times are times of the wall clock: a clock put back must not run a
// report early (over the wrong period, and then again), nor one put forward, or a
// suspend, late. The waits themselves sleep on the steady clock, toward the wall time
// as seen when they planned; the process's clock watch wakes them to plan again when
// the wall clock is set, or when an absolute due time comes.
class Timer;

class ClockWatch {
public:
    static ClockWatch& Get() {
        static ClockWatch* watch = new ClockWatch;  // lives as long as the process
        return *watch;
    }
    // With the wait lock held.
    void Add(Timer* t) {
        timers_.insert(t);
        Start();
        Rearm();
    }
    void Remove(Timer* t) {
        if (timers_.erase(t)) Rearm();
    }
    void Stepped();

private:
    ClockWatch() : fd_(timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC)) {}
    void Start() {
        if (started_ || fd_ < 0) return;
        started_ = true;
        std::jthread([this] { Loop(); }).detach();
    }
    void Rearm();
    void Loop() {
        for (;;) {
            std::uint64_t expirations = 0;
            ssize_t n = ::read(fd_, &expirations, sizeof expirations);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != ECANCELED) return;  // nothing left to watch with
            // ECANCELED: the clock was set; otherwise an absolute due time came.
            WaitLockGuard g;
            Stepped();
        }
    }

    const int fd_;
    bool started_ = false;
    std::set<Timer*> timers_;  // armed absolute timers
};

class Timer final : public KernelObject, public Waitable {
public:
    explicit Timer(bool manual) : manual_(manual) {}
    ~Timer() override {
        WaitLockGuard g;
        ClockWatch::Get().Remove(this);
    }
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
        if (!absolute_) return due_;
        // The wall time as it stands now, on the steady clock.
        const ULONGLONG now = platform::NowTicks();
        // A due time centuries away (a schedule's "never" written as a far date) is
        // held at a century, so that the clock's arithmetic cannot overflow; the wait
        // is re-planned long before that.
        constexpr ULONGLONG kCenturyTicks = 100ULL * 366 * 24 * 3600 * 10000000;
        const ULONGLONG ticks = wallDue_ > now ? std::min(wallDue_ - now, kCenturyTicks) : 0;
        return WaitClock::now() + std::chrono::nanoseconds(static_cast<LONGLONG>(ticks) * 100);
    }
    void Arm(WaitClock::time_point due, std::chrono::milliseconds period) {
        WaitLockGuard g;
        ArmLocked(period);
        absolute_ = false;
        due_ = due;
        ClockWatch::Get().Remove(this);
        Armed();
    }
    // `wallDue`: FILETIME ticks (UTC).
    void ArmAbsolute(ULONGLONG wallDue, std::chrono::milliseconds period) {
        WaitLockGuard g;
        ArmLocked(period);
        absolute_ = true;
        wallDue_ = wallDue;
        ClockWatch::Get().Add(this);
        Armed();
    }
    void Cancel() {
        WaitLockGuard g;
        armed_ = false;
        ClockWatch::Get().Remove(this);
    }
    // With the wait lock held: the wall clock moved or a due time came.
    void Replan() {
        Advance();
        if (state_) WakeWaiters();
        KickWaiters();
    }
    bool Absolute() const { return armed_ && absolute_; }
    ULONGLONG WallDue() const { return wallDue_; }

private:
    void ArmLocked(std::chrono::milliseconds period) {
        state_ = false;
        armed_ = true;
        period_ = period;
    }
    void Armed() {
        Advance();
        if (state_) WakeWaiters();
        KickWaiters();  // waiters sleeping toward an older due time re-plan
    }
    // Lazily turns a passed due time into the signalled state.
    void Advance() {
        if (!armed_) return;
        if (absolute_) {
            const ULONGLONG now = platform::NowTicks();
            if (now < wallDue_) return;
            state_ = true;
            if (period_.count() > 0) {
                const ULONGLONG period = ULONGLONG(period_.count()) * 10'000;
                wallDue_ += period * ((now - wallDue_) / period + 1);
            } else {
                armed_ = false;
                ClockWatch::Get().Remove(this);
            }
            return;
        }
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
    bool absolute_ = false;
    WaitClock::time_point due_{};  // relative timers
    ULONGLONG wallDue_ = 0;        // absolute timers: FILETIME ticks (UTC)
    std::chrono::milliseconds period_{0};
};

void ClockWatch::Stepped() {
    // Replanning may disarm a timer (a one-shot that came due): walk a copy.
    std::vector<Timer*> timers(timers_.begin(), timers_.end());
    for (Timer* t : timers) t->Replan();
    Rearm();
}

// The earliest absolute due time, on the real clock, and a cancel if the clock is set
// meanwhile; once the timer reads ECANCELED it must be set again.
void ClockWatch::Rearm() {
    if (fd_ < 0) return;
    itimerspec spec{};
    ULONGLONG earliest = ~0ull;
    for (Timer* t : timers_)
        if (t->Absolute()) earliest = std::min(earliest, t->WallDue());
    // A due time the real clock has passed (a test's clock runs elsewhere) would go
    // off again at once: the watch then waits only for the clock to be set.
    timespec real{};
    clock_gettime(CLOCK_REALTIME, &real);
    const ULONGLONG realNow = TicksFromTimespec(real);
    if (earliest == ~0ull || earliest <= realNow) earliest = realNow + 10'000'000ull * 86400 * 365;
    {
        const ULONGLONG sinceUnix = earliest - kUnixEpochTicks;
        spec.it_value.tv_sec = time_t(std::min<ULONGLONG>(sinceUnix / 10'000'000, INT32_MAX));
        spec.it_value.tv_nsec = long(sinceUnix % 10'000'000) * 100;
    }
    timerfd_settime(fd_, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr);
}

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
    if (dueTime->QuadPart >= 0) {
        // An absolute due time stays a time of the wall clock.
        t->ArmAbsolute(ULONGLONG(dueTime->QuadPart), std::chrono::milliseconds(period));
        return TRUE;
    }
    // A relative one becomes an offset from now, capped so that a "never" delay of a
    // century cannot overflow the clock.
    constexpr std::int64_t kMaxTicks = std::int64_t(200) * 365 * 24 * 3600 * 10'000'000;
    std::int64_t ticks = dueTime->QuadPart == INT64_MIN ? kMaxTicks : -dueTime->QuadPart;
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

namespace platform {
void NotifyWallClockSet() {
    WaitLockGuard g;
    sync::ClockWatch::Get().Stepped();
}
}  // namespace platform

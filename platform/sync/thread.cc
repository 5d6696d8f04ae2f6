// Threads: a pthread per thread object, held at a gate until its suspend count
// drops to zero; the object signals waiters when the start routine returns.
#include "platform/thread.h"

#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "sync_internal.h"

namespace platform::sync {

// Runs each thread as a detached pthread behind a ThreadObject that handles and waits can refer
// to. CreateThread starts Entry and blocks until it has published its id; Entry then holds at the
// gate until the suspend count is zero, calls the start routine, and records the exit code as it
// signals waiters. gateMu_ guards the id, the suspend count and running_, while the process-wide
// wait lock guards ended_ and exitCode_. The functions taking a handle look the object up and hold
// a reference while they use it. Sleeping, yielding, tick counts and thread naming stand apart
// from that object.
class ThreadObject final : public KernelObject, public Waitable {
public:
    ThreadObject(LPTHREAD_START_ROUTINE start, LPVOID arg, DWORD suspend)
        : start_(start), arg_(arg), suspend_(suspend) {}
    Waitable* AsWaitable() noexcept override { return this; }
    const char* Kind() const noexcept override { return "thread"; }
    bool Peek(DWORD, const std::uint32_t*) override { return ended_; }
    // Taking changes nothing and ended_ is never reset, so one ended thread satisfies any number
    // of waits. For the same reason Undo has nothing to give back.
    Take TryTake(DWORD, std::uint32_t*) override { return ended_ ? Take::kYes : Take::kNo; }
    void Undo(DWORD) override {}

    static void* Entry(void* p) {
        auto* self = static_cast<ThreadObject*>(p);
        {
            std::unique_lock<std::mutex> lk(self->gateMu_);
            // The id is published before the gate wait, because CreateThread waits for it even
            // when the thread starts suspended.
            self->tid_ = CurrentThreadId();
            self->gateCv_.notify_all();
            // With a count of zero this passes without giving up the lock, so a thread created
            // unsuspended is already marked running when CreateThread gets its id.
            self->gateCv_.wait(lk, [self] { return self->suspend_ == 0; });
            self->running_ = true;
        }
        // Must be called on this thread: it arms a thread-local destructor that runs the exit
        // hooks when the pthread ends.
        EnsureThreadExitHooks();
        DWORD code = self->start_(self->arg_);
        {
            // Exit code and ended_ change under one hold of the wait lock, so whoever sees the
            // thread ended also sees its final code. WakeWaiters needs that lock too.
            WaitLockGuard g;
            self->exitCode_ = code;
            self->ended_ = true;
            self->WakeWaiters();
        }
        // Has to be the last use of self, since it may drop the final reference.
        self->Release();  // the thread's own reference
        return nullptr;
    }

    DWORD WaitForId() {
        std::unique_lock<std::mutex> lk(gateMu_);
        gateCv_.wait(lk, [this] { return tid_ != 0; });
        return tid_;
    }
    // Returns the count before the call; only the step from 1 to 0 opens the gate, and at 0
    // nothing changes.
    DWORD Resume() {
        std::lock_guard<std::mutex> lk(gateMu_);
        DWORD prev = suspend_;
        if (suspend_ > 0 && --suspend_ == 0) gateCv_.notify_all();
        return prev;
    }
    // Works only while the thread is still at the gate. Once running_ is set it stays set, so
    // running and ended threads both get DWORD(-1).
    DWORD Suspend() {
        std::lock_guard<std::mutex> lk(gateMu_);
        if (running_) {
            SetLastError(ERROR_NOT_SUPPORTED);
            return DWORD(-1);
        }
        return suspend_++;
    }
    DWORD ExitCode() {
        WaitLockGuard g;
        return ended_ ? exitCode_ : STILL_ACTIVE;
    }
    DWORD Id() {
        std::lock_guard<std::mutex> lk(gateMu_);
        return tid_;
    }

private:
    LPTHREAD_START_ROUTINE start_;
    LPVOID arg_;
    std::mutex gateMu_;
    std::condition_variable gateCv_;
    DWORD suspend_;
    // Zero until Entry has stored the real id; WaitForId relies on that.
    DWORD tid_ = 0;
    bool running_ = false;
    bool ended_ = false;  // wait lock
    DWORD exitCode_ = STILL_ACTIVE;
};

}  // namespace platform::sync

using namespace platform;
using platform::sync::ThreadObject;

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                    LPVOID arg, DWORD flags, DWORD* threadId) {
    if (!start) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* t = new ThreadObject(start, arg, (flags & CREATE_SUSPENDED) ? 1 : 0);
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // A size of 0 keeps the default stack; a smaller request is raised to the minimum that
    // pthreads accept.
    if (stackSize > 0)
        ::pthread_attr_setstacksize(&attr, std::max<SIZE_T>(stackSize, PTHREAD_STACK_MIN));
    // Taken before pthread_create, since the new thread may finish and release its reference
    // before that call returns.
    t->AddRef();  // for the thread itself
    pthread_t pt;
    int rc = ::pthread_create(&pt, &attr, &ThreadObject::Entry, t);
    ::pthread_attr_destroy(&attr);
    // Entry never ran, so the thread's reference is dropped here together with the creator's.
    // pthread_create returns its error code instead of setting errno.
    if (rc != 0) {
        t->Release();
        t->Release();
        SetLastErrorFromErrno(rc);
        return nullptr;
    }
    DWORD id = t->WaitForId();
    if (threadId) *threadId = id;
    SetLastError(ERROR_SUCCESS);
    return MakeHandle(t);
}

namespace {
struct BeginArgs {
    unsigned (*start)(void*);
    void* arg;
};
// Copies the arguments and frees the block before calling start, so nothing remains to be freed
// however long start runs. Its unsigned result becomes the exit code.
DWORD BeginTrampoline(LPVOID p) {
    BeginArgs a = *static_cast<BeginArgs*>(p);
    delete static_cast<BeginArgs*>(p);
    return a.start(a.arg);
}
}  // namespace

std::uintptr_t _beginthreadex(void*, unsigned stackSize, unsigned (*start)(void*), void* arg,
                              unsigned initFlag, unsigned* threadId) {
    if (!start) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto* a = new BeginArgs{start, arg};
    DWORD id = 0;
    // initFlag goes through unchanged as the creation flags, so CREATE_SUSPENDED works here too.
    HANDLE h = CreateThread(nullptr, stackSize, &BeginTrampoline, a, initFlag, &id);
    if (!h) {
        // The trampoline frees the block only when a thread was started; after a failure it still
        // belongs to this function.
        delete a;
        return 0;
    }
    if (threadId) *threadId = id;
    return reinterpret_cast<std::uintptr_t>(h);
}

DWORD ResumeThread(HANDLE h) {
    ObjectRef<ThreadObject> t(ReferenceHandleAs<ThreadObject>(h));
    if (!t) {
        SetLastError(ERROR_INVALID_HANDLE);
        return DWORD(-1);
    }
    return t->Resume();
}

DWORD SuspendThread(HANDLE h) {
    ObjectRef<ThreadObject> t(ReferenceHandleAs<ThreadObject>(h));
    if (!t) {
        SetLastError(ERROR_INVALID_HANDLE);
        return DWORD(-1);
    }
    return t->Suspend();
}

BOOL TerminateThread(HANDLE, DWORD) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}

BOOL GetExitCodeThread(HANDLE h, DWORD* exitCode) {
    ObjectRef<ThreadObject> t(ReferenceHandleAs<ThreadObject>(h));
    if (!t || !exitCode) {
        // A bad handle is reported ahead of a null exitCode when both are wrong.
        SetLastError(t ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *exitCode = t->ExitCode();
    return TRUE;
}

DWORD GetThreadId(HANDLE h) {
    ObjectRef<ThreadObject> t(ReferenceHandleAs<ThreadObject>(h));
    if (!t) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return t->Id();
}

DWORD GetCurrentThreadId() {
    return CurrentThreadId();
}

void Sleep(DWORD milliseconds) {
    if (milliseconds == INFINITE) {
        // pause returns after a signal handler has run, hence the loop.
        for (;;) ::pause();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

BOOL SwitchToThread() {
    return ::sched_yield() == 0 ? TRUE : FALSE;
}

// The monotonic clock ignores changes to the wall clock. For example, 5 s and 250,000,000 ns give
// 5250.
ULONGLONG GetTickCount64() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return ULONGLONG(ts.tv_sec) * 1000 + ULONGLONG(ts.tv_nsec) / 1'000'000;
}

// Keeps the low 32 bits, so the value wraps to 0 after about 49.7 days.
DWORD GetTickCount() {
    return static_cast<DWORD>(GetTickCount64());
}

namespace platform {
void SetCurrentThreadName(const std::string& utf8Name) {
    // The kernel keeps 15 bytes; cut on a character boundary.
    std::string n = utf8Name.substr(0, 15);
    // With 14 ASCII bytes and then a two-byte character, the cut at 15 splits the character: byte
    // 15 is a continuation byte, so one byte is dropped. Byte 14 is a lead byte, which ends the
    // loop at 14 bytes.
    while (!n.empty() && n.size() < utf8Name.size() &&
           (static_cast<unsigned char>(utf8Name[n.size()]) & 0xC0) == 0x80)
        n.pop_back();
    ::pthread_setname_np(::pthread_self(), n.c_str());
}
}  // namespace platform

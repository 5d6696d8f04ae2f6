// Internals shared by the files of the synchronisation area: the waiter record,
// thread-exit hooks and the shared-memory blocks behind named objects.
// Not a public header.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "platform/sync.h"

namespace platform {

struct Waiter;

// One waiter's link into one object's list of waiters.
struct WaitRegistration {
    Waiter* waiter = nullptr;
    Waitable* object = nullptr;
    WaitRegistration* prev = nullptr;
    WaitRegistration* next = nullptr;
};

namespace sync {

// The mutex behind LockWaits / UnlockWaits.
std::mutex& WaitMutex();

// Runs at the exit of every thread that used the wait functions or owned a
// mutex: called with the thread's id, without the wait lock.
void RegisterThreadExitHook(void (*hook)(DWORD tid));
// Makes sure the calling thread's exit runs the hooks.
void EnsureThreadExitHooks();

// Local mutexes owned per thread (for abandonment); wait lock held.
class LocalMutex;
void NoteMutexOwned(DWORD tid, LocalMutex* m);
void NoteMutexReleased(DWORD tid, LocalMutex* m);

// A block of POSIX shared memory under a machine-wide name, kept alive while
// any process holds it; unlinked when the last holder closes it.
class SharedBlock {
public:
    enum Kind : std::uint32_t { kEvent = 1, kMutex = 2 };
    ~SharedBlock();
    void* data() const { return base_; }
    // At the process's exit: the name goes if no other process holds the object.
    void ReleaseName();

    // Creates or opens. `init` runs on a fresh block (zeroed) before anyone else
    // can see it. On success *existed tells whether it was there already. On
    // failure returns null with the last error set.
    static std::unique_ptr<SharedBlock> Open(Kind kind, LPCWSTR name, std::size_t size, bool create,
                                             void (*init)(void* data, const void* arg),
                                             const void* arg, bool* existed);

private:
    SharedBlock() = default;
    void Held(bool held);
    void* map_ = nullptr;
    void* base_ = nullptr;
    std::size_t mapSize_ = 0;
    int lockFd_ = -1;
    std::string shmName_;
    std::string lockPath_;
};

}  // namespace sync
}  // namespace platform

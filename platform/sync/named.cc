// Named events and mutexes shared between processes through POSIX shared
// memory. Each object is one small shared block; a lock file per object below
// the machine root, held shared by every process that has the object open,
// tells the last closer that it may unlink the block (a dead process's hold goes
// away with it, so nothing leaks when a holder crashes).
#include "named.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <vector>

#include "platform/root.h"
#include "platform/text.h"
#include "sync_internal.h"

namespace platform::sync {

namespace {

constexpr std::uint32_t kMagic = 0x54564B4Fu;  // "TVKO"

struct BlockHeader {
    std::atomic<std::uint32_t> magic;
    std::uint32_t kind;
};
constexpr std::size_t kHeaderSize = 64;

std::string StripNamespace(std::string n) {
    for (const char* p : {"Global\\", "Local\\"}) {
        std::size_t len = std::strlen(p);
        if (n.size() >= len && CompareNoCase(std::string_view(n).substr(0, len), p) == 0)
            return n.substr(len);
    }
    return n;
}

// A file-system-safe form of an object name: letters, digits, '-', '_' and '.'
// stay, every other byte becomes %XX; long names are replaced by a hash.
std::string EncodeName(const std::string& name) {
    std::string out;
    static const char* hex = "0123456789ABCDEF";
    for (unsigned char c : name) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || (c == '.' && !out.empty())) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    if (out.size() > 180) {
        std::uint64_t h = 1469598103934665603ull;
        for (unsigned char c : name) {
            h ^= c;
            h *= 1099511628211ull;
        }
        std::string tail;
        for (int i = 0; i < 16; ++i) {
            tail.push_back(hex[h & 15]);
            h >>= 4;
        }
        out = out.substr(0, 100) + "~" + tail;
    }
    return out;
}

// Serialises create, open and last-close of named objects across processes.
class NamesLock {
public:
    // The folder is made when it is missing, not tried for every object opened.
    explicit NamesLock(const std::string& dir) {
        const std::string path = dir + "/.names.lock";
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0 && errno == ENOENT && (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST))
            fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0)
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~NamesLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// True when nobody holds the object's lock file (the block is stale).
bool Unheld(const std::string& lockPath) {
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return true;
    bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

}  // namespace

namespace {
// Named objects this process holds. One whose handle is kept for the life of the
// process is still this process's at its end: it goes then if no other process holds
// it, as it would on its last close.
std::mutex g_heldMu;
std::set<SharedBlock*>* g_held = nullptr;
pid_t g_heldBy = 0;  // a child of fork() shares the descriptions: the objects are not its

void ReleaseHeldAtExit() {
    std::lock_guard l(g_heldMu);
    if (!g_held || getpid() != g_heldBy) return;
    for (SharedBlock* b : *g_held) b->ReleaseName();
}
}  // namespace

void SharedBlock::Held(bool held) {
    std::lock_guard l(g_heldMu);
    if (!g_held) {
        if (!held) return;
        g_held = new std::set<SharedBlock*>;  // lives as long as the process
        g_heldBy = getpid();
        std::atexit(&ReleaseHeldAtExit);
    }
    if (held)
        g_held->insert(this);
    else
        g_held->erase(this);
}

void SharedBlock::ReleaseName() {
    if (lockFd_ < 0) return;
    std::string dir = lockPath_.substr(0, lockPath_.rfind('/'));
    NamesLock names(dir);
    if (names.ok() && ::flock(lockFd_, LOCK_EX | LOCK_NB) == 0) {
        ::shm_unlink(shmName_.c_str());
        ::unlink(lockPath_.c_str());
    }
    ::close(lockFd_);
    lockFd_ = -1;
}

SharedBlock::~SharedBlock() {
    if (lockFd_ >= 0) {
        Held(false);
        std::lock_guard l(g_heldMu);
        ReleaseName();
    }
    if (map_) ::munmap(map_, mapSize_);
}

std::unique_ptr<SharedBlock> SharedBlock::Open(Kind kind, LPCWSTR name, std::size_t size,
                                               bool create, void (*init)(void*, const void*),
                                               const void* arg, bool* existed) {
    std::string plain = StripNamespace(ToUtf8(name));
    if (plain.empty() || plain.find('\\') != std::string::npos) {
        SetLastError(plain.empty() ? ERROR_INVALID_NAME : ERROR_PATH_NOT_FOUND);
        return nullptr;
    }
    std::string encoded = EncodeName(plain);
    std::string dir = MachineRoot() + "/kobj";
    std::unique_ptr<SharedBlock> b(new SharedBlock);
    b->shmName_ = std::string("/").append(MachineToken()).append(".ko.").append(encoded);
    b->lockPath_ = dir + "/" + encoded + ".lock";
    b->mapSize_ = kHeaderSize + size;

    NamesLock names(dir);
    if (!names.ok()) {
        SetLastErrorFromErrno(errno);
        return nullptr;
    }
    int fd = ::shm_open(b->shmName_.c_str(), O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 && Unheld(b->lockPath_)) {
        // Left behind by processes that all died: it is not a live object.
        ::close(fd);
        ::shm_unlink(b->shmName_.c_str());
        fd = -1;
    }
    bool fresh = false;
    if (fd < 0) {
        if (!create) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return nullptr;
        }
        fd = ::shm_open(b->shmName_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            SetLastErrorFromErrno(errno);
            return nullptr;
        }
        if (::ftruncate(fd, static_cast<off_t>(b->mapSize_)) != 0) {
            SetLastErrorFromErrno(errno);
            ::close(fd);
            ::shm_unlink(b->shmName_.c_str());
            return nullptr;
        }
        fresh = true;
    } else {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || static_cast<std::size_t>(st.st_size) < b->mapSize_) {
            ::close(fd);
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
    }
    void* p = ::mmap(nullptr, b->mapSize_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) {
        SetLastErrorFromErrno(errno);
        if (fresh) ::shm_unlink(b->shmName_.c_str());
        return nullptr;
    }
    b->map_ = p;
    b->base_ = static_cast<char*>(p) + kHeaderSize;
    auto* hdr = static_cast<BlockHeader*>(p);
    if (fresh || hdr->magic.load() != kMagic) {
        // A block whose creator died before finishing is formatted again.
        hdr->kind = kind;
        init(b->base_, arg);
        hdr->magic.store(kMagic, std::memory_order_release);
        fresh = true;
    } else if (hdr->kind != kind) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;  // the destructor leaves the other object alone: we hold no lock yet
    }
    b->lockFd_ = ::open(b->lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (b->lockFd_ < 0 || ::flock(b->lockFd_, LOCK_SH) != 0) {
        SetLastErrorFromErrno(errno);
        if (fresh) ::shm_unlink(b->shmName_.c_str());
        if (b->lockFd_ >= 0) ::close(b->lockFd_);
        b->lockFd_ = -1;
        return nullptr;
    }
    *existed = !fresh;
    b->Held(true);
    return b;
}

namespace {

long Futex(std::atomic<std::uint32_t>* addr, int op, std::uint32_t val, const timespec* ts) {
    return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(addr), op, val, ts, nullptr,
                     FUTEX_BITSET_MATCH_ANY);
}

timespec ToTimespec(WaitClock::time_point t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    return ts;
}

struct SharedEventData {
    std::atomic<std::uint32_t> seq;      // advanced by every set and pulse; futex word
    std::atomic<std::uint32_t> state;    // 1 signalled
    std::atomic<std::uint32_t> tickets;  // auto-reset pulse: one release owed
    std::atomic<std::uint32_t> waiters;  // blocked in the kernel right now
    std::uint32_t manual;
};

struct SharedMutexData {
    pthread_mutex_t mutex;
};

class SharedEvent final : public KernelObject, public Waitable {
public:
    explicit SharedEvent(std::unique_ptr<SharedBlock> b) : block_(std::move(b)) {}
    Waitable* AsWaitable() noexcept override { return this; }
    const char* Kind() const noexcept override { return "event"; }
    bool IsShared() const override { return true; }
    void BeginWait(std::uint32_t* slot) override { *slot = d()->seq.load(); }
    bool Peek(DWORD, const std::uint32_t* slot) override {
        return d()->state.load() == 1 || (d()->manual && d()->seq.load() != *slot);
    }
    Take TryTake(DWORD, std::uint32_t* slot) override {
        SharedEventData* e = d();
        if (e->manual)
            return (e->state.load() == 1 || e->seq.load() != *slot) ? Take::kYes : Take::kNo;
        std::uint32_t one = 1;
        if (e->state.compare_exchange_strong(one, 0)) return Take::kYes;
        one = 1;
        if (e->seq.load() != *slot && e->tickets.compare_exchange_strong(one, 0)) return Take::kYes;
        return Take::kNo;
    }
    void Undo(DWORD) override {
        if (!d()->manual) d()->state.store(1);
    }
    Take BlockShared(DWORD tid, std::uint32_t* slot, WaitClock::time_point deadline,
                     bool infinite) override {
        SharedEventData* e = d();
        std::uint32_t seen = e->seq.load();
        Take t = TryTake(tid, slot);
        if (t != Take::kNo) return t;
        if (!infinite && WaitClock::now() >= deadline) return Take::kNo;
        timespec ts = ToTimespec(deadline);
        e->waiters.fetch_add(1);
        Futex(&e->seq, FUTEX_WAIT_BITSET, seen, infinite ? nullptr : &ts);
        e->waiters.fetch_sub(1);
        return TryTake(tid, slot);
    }
    void Act(SharedEventAction a) {
        SharedEventData* e = d();
        switch (a) {
            case SharedEventAction::kSet:
                e->state.store(1);
                e->seq.fetch_add(1);
                Futex(&e->seq, FUTEX_WAKE, INT32_MAX, nullptr);
                break;
            case SharedEventAction::kReset:
                e->state.store(0);
                e->tickets.store(0);
                break;
            case SharedEventAction::kPulse:
                e->state.store(0);
                if (!e->manual) e->tickets.store(e->waiters.load() > 0 ? 1 : 0);
                e->seq.fetch_add(1);
                Futex(&e->seq, FUTEX_WAKE, INT32_MAX, nullptr);
                break;
        }
        // Waiters in this process that poll a mixed set re-check at once.
        WaitLockGuard g;
        WakeWaiters();
    }

private:
    SharedEventData* d() const { return static_cast<SharedEventData*>(block_->data()); }
    std::unique_ptr<SharedBlock> block_;
};

// One mapping of a named mutex per process, shared by every handle to it here.
// Two mappings of the same mutex would break the owner's robust list (glibc
// links owned mutexes through their own memory, by address), and the mapping
// must outlive the handles while a thread of this process owns the mutex: the
// kernel flags a dead owner by walking that list at thread exit, and a link into
// memory that is no longer mapped is silently skipped, which would leave the
// mutex locked for good instead of abandoned.
struct MutexCore {
    std::string key;
    std::unique_ptr<SharedBlock> block;
    pthread_mutex_t* m() const { return &static_cast<SharedMutexData*>(block->data())->mutex; }
    ~MutexCore();
};

std::mutex& RegistryMutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::map<std::string, std::weak_ptr<MutexCore>>& Registry() {
    static auto* r = new std::map<std::string, std::weak_ptr<MutexCore>>;
    return *r;
}

MutexCore::~MutexCore() {
    {
        std::lock_guard<std::mutex> lock(RegistryMutex());
        auto it = Registry().find(key);
        if (it != Registry().end() && it->second.expired()) Registry().erase(it);
    }
    block.reset();  // after leaving the registry: unmapping may touch the file system
}

// Ownership held by threads of this process, each keeping its mutex mapped.
struct Hold {
    DWORD tid;
    std::shared_ptr<MutexCore> core;
    DWORD count;  // recursion depth
};

std::mutex& HoldsMutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::vector<Hold>& Holds() {
    static auto* v = new std::vector<Hold>;
    return *v;
}
// Holds of threads that ended owning the mutex, kept until the kernel has
// flagged the owner as dead.
std::vector<Hold>& Orphans() {
    static auto* v = new std::vector<Hold>;
    return *v;
}

// The kernel is done with a dead owner once the mutex no longer names it as the
// owner, or once the thread is gone altogether (its robust list is walked before
// its id is released).
bool OwnerDeathSeen(const Hold& h) {
    int word = __atomic_load_n(&h.core->m()->__data.__lock, __ATOMIC_ACQUIRE);
    if ((static_cast<std::uint32_t>(word) & FUTEX_TID_MASK) != h.tid) return true;
    return ::syscall(SYS_tgkill, ::getpid(), static_cast<pid_t>(h.tid), 0) != 0 && errno == ESRCH;
}

void ReapOrphans() {
    std::vector<std::shared_ptr<MutexCore>> drop;  // released outside the lock
    {
        std::lock_guard<std::mutex> lock(HoldsMutex());
        auto& o = Orphans();
        for (std::size_t i = 0; i < o.size();) {
            if (OwnerDeathSeen(o[i])) {
                drop.push_back(std::move(o[i].core));
                o[i] = std::move(o.back());
                o.pop_back();
            } else {
                ++i;
            }
        }
    }
}

void SharedOwnerThreadEnded(DWORD tid) {
    {
        std::lock_guard<std::mutex> lock(HoldsMutex());
        auto& v = Holds();
        for (std::size_t i = 0; i < v.size();) {
            if (v[i].tid == tid) {
                Orphans().push_back(std::move(v[i]));
                v[i] = std::move(v.back());
                v.pop_back();
            } else {
                ++i;
            }
        }
    }
    ReapOrphans();
}

void NoteTaken(const std::shared_ptr<MutexCore>& core, DWORD tid) {
    EnsureThreadExitHooks();
    std::lock_guard<std::mutex> lock(HoldsMutex());
    for (Hold& h : Holds())
        if (h.tid == tid && h.core == core) {
            ++h.count;
            return;
        }
    Holds().push_back(Hold{tid, core, 1});
}

void NoteReleased(const std::shared_ptr<MutexCore>& core, DWORD tid) {
    std::shared_ptr<MutexCore> drop;
    {
        std::lock_guard<std::mutex> lock(HoldsMutex());
        auto& v = Holds();
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (v[i].tid != tid || v[i].core != core) continue;
            if (--v[i].count == 0) {
                drop = std::move(v[i].core);
                v[i] = std::move(v.back());
                v.pop_back();
            }
            break;
        }
    }
}

class SharedMutex final : public KernelObject, public Waitable {
public:
    explicit SharedMutex(std::shared_ptr<MutexCore> core) : core_(std::move(core)) {}
    ~SharedMutex() override {
        core_.reset();
        ReapOrphans();
    }
    Waitable* AsWaitable() noexcept override { return this; }
    const char* Kind() const noexcept override { return "mutex"; }
    bool IsShared() const override { return true; }
    // Whether another process holds it cannot be seen without taking it; wait-all
    // takes it and gives it back when the set cannot complete.
    bool Peek(DWORD, const std::uint32_t*) override { return true; }
    Take TryTake(DWORD tid, std::uint32_t*) override {
        return Result(::pthread_mutex_trylock(m()), tid);
    }
    void Undo(DWORD tid) override {
        if (::pthread_mutex_unlock(m()) == 0) NoteReleased(core_, tid);
    }
    Take BlockShared(DWORD tid, std::uint32_t*, WaitClock::time_point deadline,
                     bool infinite) override {
        if (infinite) return Result(::pthread_mutex_lock(m()), tid);
        timespec ts = ToTimespec(deadline);
        return Result(::pthread_mutex_clocklock(m(), CLOCK_MONOTONIC, &ts), tid);
    }
    bool ReleaseBy(DWORD tid) {
        int rc = ::pthread_mutex_unlock(m());
        if (rc != 0) {
            SetLastError(ERROR_NOT_OWNER);
            return false;
        }
        NoteReleased(core_, tid);
        ReapOrphans();
        WaitLockGuard g;
        WakeWaiters();
        return true;
    }

private:
    Take Result(int rc, DWORD tid) {
        if (rc == 0) {
            NoteTaken(core_, tid);
            return Take::kYes;
        }
        if (rc == EOWNERDEAD) {
            // The owner died holding it: we own it now and tell the caller so.
            ::pthread_mutex_consistent(m());
            NoteTaken(core_, tid);
            return Take::kAbandoned;
        }
        return Take::kNo;
    }
    pthread_mutex_t* m() const { return core_->m(); }
    std::shared_ptr<MutexCore> core_;
};

void InitEvent(void* data, const void* arg) {
    auto* a = static_cast<const std::pair<bool, bool>*>(arg);
    auto* e = new (data) SharedEventData{};
    e->manual = a->first ? 1 : 0;
    e->state.store(a->second ? 1 : 0);
}

void InitMutex(void* data, const void*) {
    auto* d = new (data) SharedMutexData{};
    pthread_mutexattr_t attr;
    ::pthread_mutexattr_init(&attr);
    ::pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    ::pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    ::pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    ::pthread_mutex_init(&d->mutex, &attr);
    ::pthread_mutexattr_destroy(&attr);
}

}  // namespace

HANDLE CreateSharedEvent(bool manual, bool initialState, LPCWSTR name) {
    std::pair<bool, bool> arg(manual, initialState);
    bool existed = false;
    auto b = SharedBlock::Open(SharedBlock::kEvent, name, sizeof(SharedEventData), true, &InitEvent,
                               &arg, &existed);
    if (!b) return nullptr;
    HANDLE h = MakeHandle(new SharedEvent(std::move(b)));
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

HANDLE OpenSharedEvent(LPCWSTR name) {
    bool existed = false;
    auto b = SharedBlock::Open(SharedBlock::kEvent, name, sizeof(SharedEventData), false,
                               &InitEvent, nullptr, &existed);
    if (!b) return nullptr;
    SetLastError(ERROR_SUCCESS);
    return MakeHandle(new SharedEvent(std::move(b)));
}

bool SharedEventOp(HANDLE h, SharedEventAction action) {
    ObjectRef<SharedEvent> e(ReferenceHandleAs<SharedEvent>(h));
    if (!e) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    e->Act(action);
    return true;
}

namespace {

// The registry key of a mutex name, or empty when the name is not valid (the
// block layer then reports why).
std::string MutexKey(LPCWSTR name) {
    std::string plain = StripNamespace(ToUtf8(name));
    if (plain.empty() || plain.find('\\') != std::string::npos) return {};
    return MachineRoot() + "/" + EncodeName(plain);
}

// The process's mapping of the named mutex, made when it has none.
std::shared_ptr<MutexCore> FindOrOpenMutex(LPCWSTR name, bool create, bool* existed) {
    // Registered here rather than when a thread takes the mutex: takes may run
    // under the wait lock, which registration needs.
    static const bool hooked = (RegisterThreadExitHook(&SharedOwnerThreadEnded), true);
    (void)hooked;
    ReapOrphans();
    std::string key = MutexKey(name);
    std::lock_guard<std::mutex> lock(RegistryMutex());
    if (!key.empty()) {
        auto it = Registry().find(key);
        if (it != Registry().end())
            if (auto core = it->second.lock()) {
                *existed = true;
                return core;
            }
    }
    auto b = SharedBlock::Open(SharedBlock::kMutex, name, sizeof(SharedMutexData), create,
                               &InitMutex, nullptr, existed);
    if (!b) return nullptr;
    auto core = std::make_shared<MutexCore>();
    core->key = key;
    core->block = std::move(b);
    if (!key.empty()) Registry()[key] = core;
    return core;
}

}  // namespace

HANDLE CreateSharedMutex(bool initialOwner, LPCWSTR name) {
    bool existed = false;
    auto core = FindOrOpenMutex(name, true, &existed);
    if (!core) return nullptr;
    auto* m = new SharedMutex(core);
    if (initialOwner) {
        std::uint32_t slot = 0;
        // As on the platform, an existing mutex is not waited for: ownership is
        // only taken when it is free at this moment.
        if (!existed) m->TryTake(CurrentThreadId(), &slot);
    }
    HANDLE h = MakeHandle(m);
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

HANDLE OpenSharedMutex(LPCWSTR name) {
    bool existed = false;
    auto core = FindOrOpenMutex(name, false, &existed);
    if (!core) return nullptr;
    SetLastError(ERROR_SUCCESS);
    return MakeHandle(new SharedMutex(std::move(core)));
}

bool ReleaseSharedMutex(HANDLE h) {
    ObjectRef<SharedMutex> m(ReferenceHandleAs<SharedMutex>(h));
    if (!m) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return m->ReleaseBy(CurrentThreadId());
}

bool IsSharedMutex(KernelObject* o) {
    return dynamic_cast<SharedMutex*>(o) != nullptr;
}

}  // namespace platform::sync

namespace platform {
std::size_t RemoveStaleNamedObjects() {
    const std::string dir = MachineRoot() + "/kobj";
    const std::string prefix = MachineToken() + ".ko.";
    std::size_t removed = 0;
    DIR* shm = ::opendir("/dev/shm");
    if (!shm) return 0;
    sync::NamesLock names(dir);
    if (names.ok()) {
        while (dirent* e = ::readdir(shm)) {
            const std::string entry = e->d_name;
            if (entry.rfind(prefix, 0) != 0) continue;
            const std::string lockPath = dir + "/" + entry.substr(prefix.size()) + ".lock";
            if (!sync::Unheld(lockPath)) continue;
            if (::shm_unlink(("/" + entry).c_str()) == 0) ++removed;
            ::unlink(lockPath.c_str());
        }
    }
    ::closedir(shm);
    return removed;
}
}  // namespace platform

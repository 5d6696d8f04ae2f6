// File mappings: named sections in POSIX shared memory whose lifetime follows their
// holders across processes, unnamed sections, file views.
#include "platform/filemap.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "platform/files.h"
#include "platform/root.h"
#include "platform/text.h"

namespace platform {
namespace {

// Every holder of a named section keeps a shared lock on this byte of its descriptor.
constexpr off_t kHolderByte = 0;

class SectionObject;
void HeldAtExit(SectionObject* s, bool held);

class SectionObject final : public KernelObject {
public:
    SectionObject(int fd, std::uint64_t size, bool writable, bool copyOnWrite, std::string shmName)
        : fd_(fd),
          size_(size),
          writable_(writable),
          copyOnWrite_(copyOnWrite),
          shmName_(std::move(shmName)),
          named_(!shmName_.empty()) {
        if (named_) HeldAtExit(this, true);
    }
    const char* Kind() const noexcept override { return "file mapping"; }
    int fd() const { return fd_; }
    std::uint64_t size() const { return size_; }
    bool writable() const { return writable_; }
    bool copyOnWrite() const { return copyOnWrite_; }
    // The name goes if no other process holds the section. Called with the name lock
    // (`locked`: whether it could be taken) and g_heldMu held, in that order.
    void ReleaseName(bool locked);

protected:
    ~SectionObject() override;

private:
    int fd_;
    std::uint64_t size_;
    bool writable_, copyOnWrite_;
    std::string shmName_;  // empty for unnamed and file-backed sections, and once released
    const bool named_;
};

struct View {
    SectionObject* section;  // counted reference
    std::size_t length;
};
// Never destroyed: a thread still running at exit (an engine's scan given up after
// its time limit) may unmap its view after the library's statics are gone.
std::mutex& g_viewsMu = *new std::mutex;
std::map<std::uintptr_t, View>& g_views = *new std::map<std::uintptr_t, View>;  // by base address

// The machine-wide lock that serialises create, open and last close of named sections.
// Its descriptor is opened on each use so that a forked child never shares the parent's
// open file description (and thus its lock).
class NameLock {
public:
    NameLock() {
        const std::string dir = MachineRoot() + "/run", path = dir + "/filemap.lock";
        fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // The folder is made once per machine root, not tried at every use.
        if (fd_ < 0 && errno == ENOENT && (mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST))
            fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) return;
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_len = 1;
        while (fcntl(fd_, F_OFD_SETLKW, &fl) != 0) {
            if (errno != EINTR) {
                close(fd_);
                fd_ = -1;
                return;
            }
        }
    }
    ~NameLock() {
        if (fd_ >= 0) close(fd_);  // closing the description drops its lock
    }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

bool HolderLock(int fd) {
    struct flock fl = {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kHolderByte;
    fl.l_len = 1;
    return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// True when a descriptor other than `fd`'s own open file description holds the section.
bool OthersHold(int fd) {
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kHolderByte;
    fl.l_len = 1;
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return true;  // unsure: keep it
    return fl.l_type != F_UNLCK;
}

// Named sections this process holds. Lock order: the name lock before g_heldMu, as
// creating or opening a section registers it here under the name lock; the other order
// in another thread of the process would stop every process of the root at its next
// named section. A holder that never closes its handle (one kept
// for the life of the process, as the object store's owner tags are) is still the last
// holder when the process ends: its section goes then, as a closed one would, instead
// of staying in /dev/shm until the machine restarts.
std::mutex g_heldMu;
std::set<SectionObject*>* g_held = nullptr;
pid_t g_heldBy = 0;  // a child of fork() shares the descriptions: the objects are not its

void ReleaseHeldAtExit() {
    NameLock lock;
    std::lock_guard l(g_heldMu);
    if (!g_held || getpid() != g_heldBy) return;
    for (SectionObject* s : *g_held) s->ReleaseName(lock.ok());
}

void HeldAtExit(SectionObject* s, bool held) {
    std::lock_guard l(g_heldMu);
    if (!g_held) {
        if (!held) return;
        g_held = new std::set<SectionObject*>;  // lives as long as the process
        g_heldBy = getpid();
        std::atexit(&ReleaseHeldAtExit);
    }
    if (held)
        g_held->insert(s);
    else
        g_held->erase(s);
}

void SectionObject::ReleaseName(bool locked) {
    if (shmName_.empty()) return;
    if (locked && !OthersHold(fd_)) shm_unlink(shmName_.c_str());
    shmName_.clear();  // a later close must not remove a section made meanwhile
}

SectionObject::~SectionObject() {
    if (named_) {
        NameLock lock;
        std::lock_guard l(g_heldMu);
        if (g_held) g_held->erase(this);
        ReleaseName(lock.ok());
    }
    close(fd_);
}

// "/<token>.<name>" with every byte outside [A-Za-z0-9._-] escaped, so that no name can
// reach outside the token's namespace; overlong names are shortened with a hash.
bool ShmName(LPCWSTR name, std::string* out) {
    std::u16string_view n(name);
    for (std::u16string_view prefix : {u"Global\\", u"Local\\"}) {
        if (n.size() >= prefix.size() && n.substr(0, prefix.size()) == prefix) {
            n.remove_prefix(prefix.size());
            break;
        }
    }
    if (n.empty() || n.find(u'\\') != std::u16string_view::npos) return false;
    std::string utf8 = ToUtf8(n), enc;
    for (unsigned char c : utf8) {
        if (std::isalnum(c) || c == '.' || c == '_' || c == '-') {
            enc.push_back(static_cast<char>(c));
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            enc += buf;
        }
    }
    if (enc.size() > 200) {
        std::uint64_t h = 1469598103934665603ull;
        for (unsigned char c : enc) h = (h ^ c) * 1099511628211ull;
        char buf[20];
        std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
        enc = enc.substr(0, 150) + "~" + buf;
    }
    *out = "/" + MachineToken() + "." + enc;
    return true;
}

HANDLE Fail(DWORD err) {
    SetLastError(err);
    return nullptr;
}

// Opens the named section if a live holder has it; a section nobody holds is removed.
// Runs under the name lock. Returns the descriptor (holder lock taken) or -1.
int OpenLive(const std::string& shm) {
    int fd = shm_open(shm.c_str(), O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    if (!OthersHold(fd)) {
        // Its users are gone (they died without closing it): it does not exist any more.
        close(fd);
        shm_unlink(shm.c_str());
        errno = ENOENT;
        return -1;
    }
    if (!HolderLock(fd)) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

SectionObject* SectionFromHandle(HANDLE h) {
    return ReferenceHandleAs<SectionObject>(h);
}

}  // namespace
}  // namespace platform

using namespace platform;

HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES, DWORD protect, DWORD sizeHigh,
                          DWORD sizeLow, LPCWSTR name) {
    DWORD prot = protect & 0xFF;
    bool writable = prot == PAGE_READWRITE;
    bool cow = prot == PAGE_WRITECOPY;
    if (!writable && !cow && prot != PAGE_READONLY) return Fail(ERROR_INVALID_PARAMETER);
    std::uint64_t size = (std::uint64_t(sizeHigh) << 32) | sizeLow;

    if (file != INVALID_HANDLE_VALUE) {
        if (name) return Fail(ERROR_NOT_SUPPORTED);
        int ffd = FileDescriptorOf(file);
        if (ffd < 0) return Fail(ERROR_INVALID_HANDLE);
        struct stat st;
        if (fstat(ffd, &st) != 0) return SetLastErrorFromErrno(errno), nullptr;
        if (size == 0) {
            if (st.st_size == 0) return Fail(ERROR_FILE_INVALID);
            size = std::uint64_t(st.st_size);
        } else if (size > std::uint64_t(st.st_size)) {
            if (!writable) return Fail(ERROR_NOT_ENOUGH_MEMORY);
            if (ftruncate(ffd, off_t(size)) != 0) return SetLastErrorFromErrno(errno), nullptr;
        }
        int fd = fcntl(ffd, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return SetLastErrorFromErrno(errno), nullptr;
        if (writable && (fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY) {
            close(fd);
            return Fail(ERROR_ACCESS_DENIED);
        }
        SetLastError(ERROR_SUCCESS);
        return MakeHandle(new SectionObject(fd, size, writable, cow, {}));
    }

    if (size == 0) return Fail(ERROR_INVALID_PARAMETER);
    if (!name) {
        int fd = memfd_create("tvg-section", MFD_CLOEXEC);
        if (fd < 0 || ftruncate(fd, off_t(size)) != 0) {
            int err = errno;
            if (fd >= 0) close(fd);
            return SetLastErrorFromErrno(err), nullptr;
        }
        SetLastError(ERROR_SUCCESS);
        return MakeHandle(new SectionObject(fd, size, writable, cow, {}));
    }

    std::string shm;
    if (!ShmName(name, &shm)) return Fail(ERROR_INVALID_NAME);
    NameLock lock;
    if (!lock.ok()) return SetLastErrorFromErrno(errno), nullptr;
    int fd = OpenLive(shm);
    if (fd >= 0) {
        struct stat st;
        std::uint64_t existing = fstat(fd, &st) == 0 ? std::uint64_t(st.st_size) : 0;
        HANDLE h = MakeHandle(new SectionObject(fd, existing, writable, cow, shm));
        SetLastError(ERROR_ALREADY_EXISTS);
        return h;
    }
    if (errno != ENOENT) return SetLastErrorFromErrno(errno), nullptr;
    fd = shm_open(shm.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return SetLastErrorFromErrno(errno), nullptr;
    if (fchmod(fd, 0600) != 0 || ftruncate(fd, off_t(size)) != 0 || !HolderLock(fd)) {
        int err = errno;
        close(fd);
        shm_unlink(shm.c_str());
        return SetLastErrorFromErrno(err), nullptr;
    }
    HANDLE h = MakeHandle(new SectionObject(fd, size, writable, cow, shm));
    SetLastError(ERROR_SUCCESS);
    return h;
}

HANDLE OpenFileMappingW(DWORD desiredAccess, BOOL, LPCWSTR name) {
    if (!name) return Fail(ERROR_INVALID_PARAMETER);
    std::string shm;
    if (!ShmName(name, &shm)) return Fail(ERROR_INVALID_NAME);
    NameLock lock;
    if (!lock.ok()) return SetLastErrorFromErrno(errno), nullptr;
    int fd = OpenLive(shm);
    if (fd < 0) return Fail(errno == ENOENT ? ERROR_FILE_NOT_FOUND : Win32ErrorFromErrno(errno));
    struct stat st;
    std::uint64_t size = fstat(fd, &st) == 0 ? std::uint64_t(st.st_size) : 0;
    bool writable = desiredAccess & FILE_MAP_WRITE;
    bool cow = (desiredAccess & FILE_MAP_COPY) && !writable;
    SetLastError(ERROR_SUCCESS);
    return MakeHandle(new SectionObject(fd, size, writable, cow, shm));
}

LPVOID MapViewOfFileEx(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow,
                       SIZE_T bytes, LPVOID base) {
    SectionObject* s = SectionFromHandle(mapping);
    if (!s) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    ObjectRef<SectionObject> ref(s);
    std::uint64_t offset = (std::uint64_t(offsetHigh) << 32) | offsetLow;
    long page = sysconf(_SC_PAGESIZE);
    if (offset % std::uint64_t(page) != 0) return Fail(ERROR_MAPPED_ALIGNMENT);
    if (offset >= s->size() || (bytes && bytes > s->size() - offset))
        return Fail(ERROR_ACCESS_DENIED);
    std::size_t length = bytes ? bytes : std::size_t(s->size() - offset);
    bool wantWrite = (access & FILE_MAP_WRITE) && access != FILE_MAP_COPY;
    bool copy = access == FILE_MAP_COPY || (s->copyOnWrite() && (access & FILE_MAP_WRITE));
    if (wantWrite && !copy && !s->writable()) return Fail(ERROR_ACCESS_DENIED);
    int prot = PROT_READ | ((wantWrite || copy) ? PROT_WRITE : 0);
    int flags = copy ? MAP_PRIVATE : MAP_SHARED;
    if (base) flags |= MAP_FIXED_NOREPLACE;
    void* p = mmap(base, length, prot, flags, s->fd(), off_t(offset));
    if (p == MAP_FAILED) {
        return Fail(errno == EEXIST   ? ERROR_INVALID_ADDRESS
                    : errno == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY
                                      : Win32ErrorFromErrno(errno));
    }
    if (base && p != base) {  // old kernels ignore the no-replace flag
        munmap(p, length);
        return Fail(ERROR_INVALID_ADDRESS);
    }
    std::lock_guard<std::mutex> lock(g_viewsMu);
    s->AddRef();
    g_views[reinterpret_cast<std::uintptr_t>(p)] = View{s, length};
    return p;
}

LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow,
                     SIZE_T bytes) {
    return MapViewOfFileEx(mapping, access, offsetHigh, offsetLow, bytes, nullptr);
}

BOOL UnmapViewOfFile(LPCVOID baseAddress) {
    View v{};
    {
        std::lock_guard<std::mutex> lock(g_viewsMu);
        auto it = g_views.find(reinterpret_cast<std::uintptr_t>(baseAddress));
        if (it == g_views.end()) {
            SetLastError(ERROR_INVALID_ADDRESS);
            return FALSE;
        }
        v = it->second;
        g_views.erase(it);
    }
    munmap(const_cast<void*>(baseAddress), v.length);
    v.section->Release();
    return TRUE;
}

BOOL FlushViewOfFile(LPCVOID baseAddress, SIZE_T bytes) {
    auto addr = reinterpret_cast<std::uintptr_t>(baseAddress);
    std::uintptr_t start = 0, end = 0;
    {
        std::lock_guard<std::mutex> lock(g_viewsMu);
        auto it = g_views.upper_bound(addr);
        if (it == g_views.begin()) {
            SetLastError(ERROR_INVALID_ADDRESS);
            return FALSE;
        }
        --it;
        std::uintptr_t viewEnd = it->first + it->second.length;
        if (addr >= viewEnd) {
            SetLastError(ERROR_INVALID_ADDRESS);
            return FALSE;
        }
        std::uintptr_t page = std::uintptr_t(sysconf(_SC_PAGESIZE));
        start = addr - (addr - it->first) % page;
        end = bytes ? std::min(viewEnd, addr + bytes) : viewEnd;
    }
    if (msync(reinterpret_cast<void*>(start), end - start, MS_SYNC) != 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    return TRUE;
}

namespace platform {
std::size_t RemoveStaleSections() {
    // Named events and mutexes share the token's namespace under their own prefix.
    const std::string prefix = MachineToken() + ".", objects = prefix + "ko.";
    std::size_t removed = 0;
    DIR* shm = opendir("/dev/shm");
    if (!shm) return 0;
    {
        NameLock lock;
        while (lock.ok()) {
            dirent* e = readdir(shm);
            if (!e) break;
            const std::string entry = e->d_name;
            if (entry.rfind(prefix, 0) != 0 || entry.rfind(objects, 0) == 0) continue;
            int fd = shm_open(("/" + entry).c_str(), O_RDWR | O_CLOEXEC, 0600);
            if (fd < 0) continue;
            if (!OthersHold(fd) && shm_unlink(("/" + entry).c_str()) == 0) ++removed;
            close(fd);
        }
    }
    closedir(shm);
    return removed;
}
}  // namespace platform

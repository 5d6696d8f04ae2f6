// File handles: CreateFileW with share modes between handles and processes, reading,
// writing, the file pointer, size, flushing and times.
#include "platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "fs_internal.h"
#include "platform/paths.h"
#include "platform/root.h"
#include "platform/text.h"
#include "platform/wintime.h"

namespace platform {
namespace fsdetail {
namespace {

// Share-mode lock bytes, far beyond any data a file holds so that they never meet
// byte-range locks of the file's own users.
constexpr off_t kShareBase = LLONG_MAX - 64;
// Each slot is one byte after kShareBase, so kDenyWrite, the fifth name, sits at kShareBase + 4.
// The kHas slots say what a handle does with the file, the kDeny slots what it forbids others. The
// numbering must be the same in every process that uses the file, since the locks are how the
// processes see each other.
enum Slot { kHasRead, kHasWrite, kHasDelete, kDenyRead, kDenyWrite, kDenyDelete };

// True when another open file description holds a lock on the slot. OFD locks of the
// asking description never count, so a fresh descriptor sees only the others.
bool Held(int fd, Slot slot) {
    // A write lock conflicts with a lock of either type, so asking about F_WRLCK also finds the
    // read locks that Take sets. Nothing is locked here: F_OFD_GETLK only reports, and leaves
    // F_UNLCK in l_type when the byte is free.
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kShareBase + slot;
    fl.l_len = 1;
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
    return fl.l_type != F_UNLCK;
}

// Read locks do not exclude each other, so several handles can hold the same slot at once, for
// instance two readers on kHasRead. The kernel drops the locks when the last descriptor of the
// open file description closes, so a process that dies leaves none behind.
bool Take(int fd, Slot slot) {
    struct flock fl = {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kShareBase + slot;
    fl.l_len = 1;
    return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// The guard serialises check-and-take between openers; flock locks belong to the open
// file description and do not mix with the fcntl locks above.
void Guard(int fd) {
    // A signal can interrupt the wait for another opener, so EINTR tries again.
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
}
void Unguard(int fd) {
    flock(fd, LOCK_UN);
}

}  // namespace

// The check runs both ways: what this handle wants against what others deny, and what it denies
// against what others already do. A reader that shares only reading holds kHasRead, kDenyWrite and
// kDenyDelete; a later writer then finds kDenyWrite held and is refused, whatever it shares
// itself. On false some slots may already be taken, so the caller has to close the descriptor to
// give them back, as CreateFileW does.
bool AcquireShareLocks(int fd, bool read, bool write, bool del, DWORD share) {
    // Without the guard two openers could both check, find no conflict and then both take locks
    // that exclude each other.
    Guard(fd);
    bool conflict = (read && Held(fd, kDenyRead)) || (write && Held(fd, kDenyWrite)) ||
                    (del && Held(fd, kDenyDelete)) ||
                    (!(share & FILE_SHARE_READ) && Held(fd, kHasRead)) ||
                    (!(share & FILE_SHARE_WRITE) && Held(fd, kHasWrite)) ||
                    (!(share & FILE_SHARE_DELETE) && Held(fd, kHasDelete));
    bool ok = !conflict;
    if (ok) {
        // A descriptor that cannot take read locks (no read access) simply records
        // nothing; this layer always opens with read access, so it does not happen.
        if (read) ok = ok && Take(fd, kHasRead);
        if (write) ok = ok && Take(fd, kHasWrite);
        if (del) ok = ok && Take(fd, kHasDelete);
        if (!(share & FILE_SHARE_READ)) ok = ok && Take(fd, kDenyRead);
        if (!(share & FILE_SHARE_WRITE)) ok = ok && Take(fd, kDenyWrite);
        if (!(share & FILE_SHARE_DELETE)) ok = ok && Take(fd, kDenyDelete);
    }
    // Only the guard is given up here. The slot locks stay with the descriptor until it is closed.
    Unguard(fd);
    return ok;
}

// On success with a real descriptor the guard is still held, and openers wait in AcquireShareLocks
// until UnlockForDelete lets go. Each true result must therefore be paired with UnlockForDelete,
// as WithDeleteAccess does.
bool LockForDelete(const std::string& host, int* fdOut) {
    *fdOut = -1;
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one.
    int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return true;
    Guard(fd);
    // Only kDenyDelete matters: handles that read or write the file do not stop a deletion as long
    // as they share it.
    if (Held(fd, kDenyDelete)) {
        Unguard(fd);
        close(fd);
        SetLastError(ERROR_SHARING_VIOLATION);
        return false;
    }
    *fdOut = fd;
    return true;
}

void UnlockForDelete(int fd) {
    // Accepts the -1 that LockForDelete leaves when the file could not be opened, so callers need
    // no check of their own.
    if (fd < 0) return;
    Unguard(fd);
    close(fd);
}

bool MapPathArg(LPCWSTR path, std::string* host) {
    if (!path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (!*path) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    *host = ToHostPath(path);
    // ToHostPath has already set the last error when it returns an empty string.
    if (host->empty()) return false;
    // A drive always exists on the platform (C:\ is never missing), so its folder
    // below the machine root is made on first use.
    const std::string root = MachineRoot();
    // Looks for the root, a slash and a single lower-case letter that ends the component. With a
    // root of "/r", "/r/c/Temp" has 'c' at index 3 and a slash at index 4, and the drive folder is
    // "/r/c". "/r/unc/s" fails because index 4 holds 'n'.
    if (host->size() > root.size() + 1 && host->compare(0, root.size(), root) == 0 &&
        (*host)[root.size()] == '/' && (*host)[root.size() + 1] >= 'a' &&
        (*host)[root.size() + 1] <= 'z' &&
        (host->size() == root.size() + 2 || (*host)[root.size() + 2] == '/')) {
        // Made once per thread and drive, not tried again for every path: a folder
        // the machine root lost meanwhile is one it lost on purpose.
        thread_local std::string made;
        std::string drive = host->substr(0, root.size() + 2);
        // Only the last drive is remembered, so a thread that alternates between two drives calls
        // mkdir at each switch. The result is ignored because an existing folder is the usual
        // case, and other failures show up when the path itself is used.
        if (drive != made) {
            ::mkdir(drive.c_str(), 0700);
            made = std::move(drive);
        }
    }
    return true;
}

// The host reports ENOENT both for a missing file and for a missing folder above it, so the parent
// is looked up to tell them apart. For "/r/c/a/b.txt" the test is whether "/r/c/a" is a folder: if
// so the file is missing, otherwise the path is. The error comes in as a value because the stat
// here may change errno.
void SetErrorForPath(int err, const std::string& host) {
    if (err == ENOENT || err == ENOTDIR) {
        std::string parent = host.substr(0, host.find_last_of('/'));
        // A name directly below the host root, such as "/x", leaves an empty parent.
        if (parent.empty()) parent = "/";
        struct stat st;
        bool parentIsDir = stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        SetLastError(err == ENOENT && parentIsDir ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
        return;
    }
    SetLastErrorFromErrno(err);
}

DWORD AttributesOf(const struct stat& st) {
    // A plain file without further attributes reports ARCHIVE, so the result is never 0.
    DWORD a = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    if (IsReadOnly(st)) a |= FILE_ATTRIBUTE_READONLY;
    return a;
}

FILETIME ToFileTime(const struct timespec& ts) {
    return FileTimeFromUnixNanos(std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec);
}

}  // namespace fsdetail

namespace {

// Owns the descriptor and with it the share-mode locks, which last as long as the object does.
class FileObject final : public KernelObject {
public:
    FileObject(int fd, bool canRead, bool canWrite, bool deleteOnClose, std::string host)
        : fd_(fd),
          canRead_(canRead),
          canWrite_(canWrite),
          deleteOnClose_(deleteOnClose),
          host_(std::move(host)) {}
    const char* Kind() const noexcept override { return "file"; }
    int fd() const { return fd_; }
    bool canRead() const { return canRead_; }
    bool canWrite() const { return canWrite_; }

protected:
    ~FileObject() override {
        // The name is removed before the descriptor closes, while this handle's share locks still
        // stand. Removal goes by path, so it acts on whatever bears that name at this moment.
        if (deleteOnClose_) unlink(host_.c_str());
        close(fd_);
    }

private:
    int fd_;
    // These record the access the caller asked for, not what the descriptor can do. Descriptors
    // are opened readable even for write-only handles, so ReadFile has to check canRead_ itself.
    bool canRead_, canWrite_, deleteOnClose_;
    std::string host_;
};

ObjectRef<FileObject> FileFromHandle(HANDLE h) {
    ObjectRef<FileObject> f(ReferenceHandleAs<FileObject>(h));
    if (!f) SetLastError(ERROR_INVALID_HANDLE);
    return f;
}

// Must run directly after the failed call, before anything else can change errno. It returns false
// so that callers can report and leave in one statement.
bool FailErrno() {
    SetLastErrorFromErrno(errno);
    return false;
}

}  // namespace

// Returns -1 for a handle that is not a file and leaves the last error alone. The descriptor still
// belongs to the file object: callers must not close it, nor use it once the handle is closed.
int FileDescriptorOf(HANDLE file) {
    ObjectRef<FileObject> f(ReferenceHandleAs<FileObject>(file));
    return f ? f->fd() : -1;
}

FILETIME FileTimeFromUnixNanos(std::int64_t nanos) {
    // A FILETIME tick is 100 ns, so the last two digits of the nanoseconds are lost: 1234 ns
    // counts as 12 ticks and comes back as 1200 ns.
    std::int64_t ticks = nanos / 100 + std::int64_t(platform::kUnixEpochTicks);
    // The halves below are cut from an unsigned value, which would turn a negative count into a
    // date far in the future.
    if (ticks < 0) ticks = 0;
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(std::uint64_t(ticks) & 0xFFFFFFFFu);
    ft.dwHighDateTime = static_cast<DWORD>(std::uint64_t(ticks) >> 32);
    return ft;
}

std::int64_t UnixNanosFromFileTime(const FILETIME& ft) {
    std::int64_t ticks =
        static_cast<std::int64_t>((std::uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    return (ticks - std::int64_t(platform::kUnixEpochTicks)) * 100;
}

}  // namespace platform

using namespace platform;
using namespace platform::fsdetail;

// Arguments and the existing file are checked first, then the file is opened or created, then the
// share locks are taken, and only then is old content cut. The last error is also set on success,
// because it tells callers of CREATE_ALWAYS and OPEN_ALWAYS whether the file was there before.
HANDLE CreateFileW(LPCWSTR fileName, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES,
                   DWORD disposition, DWORD flags, HANDLE) {
    std::string host;
    if (!MapPathArg(fileName, &host)) return INVALID_HANDLE_VALUE;
    // The five dispositions are consecutive numbers, so a range check covers them.
    if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    bool wantRead = access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA);
    bool wantWrite = access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA);
    bool deleteOnClose = flags & FILE_FLAG_DELETE_ON_CLOSE;
    // A handle that deletes on close counts as a deleter from the start, so it conflicts at once
    // with handles that do not share deletion.
    bool wantDelete = (access & (DELETE | GENERIC_ALL)) || deleteOnClose;
    if (disposition == TRUNCATE_EXISTING && !wantWrite) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }

    struct stat st;
    // A failed stat is no error yet: the file may be about to be created, and the open below
    // reports what is really wrong.
    if (stat(host.c_str(), &st) == 0) {
        if (disposition == CREATE_NEW) {
            SetLastError(ERROR_FILE_EXISTS);
            return INVALID_HANDLE_VALUE;
        }
        if (S_ISDIR(st.st_mode)) {
            // Folders open only for their times and attributes, without share modes.
            if (!(flags & FILE_FLAG_BACKUP_SEMANTICS) || wantWrite ||
                disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) {
                SetLastError(ERROR_ACCESS_DENIED);
                return INVALID_HANDLE_VALUE;
            }
            int fd = open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) {
                FailErrno();
                return INVALID_HANDLE_VALUE;
            }
            SetLastError(disposition == OPEN_ALWAYS ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
            // The folder handle has neither read nor write access recorded, so ReadFile and
            // WriteFile refuse it while the time functions work.
            return MakeHandle(new FileObject(fd, false, false, false, host));
        }
        // The superuser may write anything on the host; the platform still refuses.
        if (IsReadOnly(st) && (wantWrite || deleteOnClose || disposition == CREATE_ALWAYS ||
                               disposition == TRUNCATE_EXISTING)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
    }

    // Read access is always asked from the host: the share-mode locks need it.
    int oflags = O_CLOEXEC | O_NOCTTY | (wantWrite ? O_RDWR : O_RDONLY);
    // With O_DSYNC each write returns only after its data has been handed to the storage.
    if (flags & FILE_FLAG_WRITE_THROUGH) oflags |= O_DSYNC;
    // What the system makes below the root is its own: the owner's alone, as the
    // platform's files below the program and data folders are the service's and the
    // administrators'. The event log and the mail hold senders, subjects and verdicts.
    mode_t mode = (flags & FILE_ATTRIBUTE_READONLY) ? 0400 : 0600;
    bool created = false;
    int fd = -1;
    // Creating and opening are separate calls, and another process may create or remove the file
    // between them. OPEN_ALWAYS on an existing file fails the first open with EEXIST and succeeds
    // with the second, leaving created false. If the file vanishes in between, the round starts
    // again; the limit of 100 keeps this from going on forever.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        if (disposition == CREATE_NEW || disposition == CREATE_ALWAYS ||
            disposition == OPEN_ALWAYS) {
            // O_EXCL makes success mean that this call created the file. O_CREAT alone could not
            // tell a new file from an existing one.
            fd = open(host.c_str(), oflags | O_CREAT | O_EXCL, mode);
            if (fd >= 0) {
                created = true;
                break;
            }
            if (errno != EEXIST) break;
            if (disposition == CREATE_NEW) {
                SetLastError(ERROR_FILE_EXISTS);
                return INVALID_HANDLE_VALUE;
            }
        }
        fd = open(host.c_str(), oflags);
        if (fd < 0 && errno == ENOENT && disposition != OPEN_EXISTING &&
            disposition != TRUNCATE_EXISTING)
            continue;  // removed between the two calls: create it
        break;
    }
    if (fd < 0) {
        int err = errno;
        // The path turned into a folder after the stat above, or the like; it gets the same error
        // as a folder refused there.
        if (err == EISDIR)
            SetLastError(ERROR_ACCESS_DENIED);
        else
            SetErrorForPath(err, host);
        return INVALID_HANDLE_VALUE;
    }
    // Opens without data access (attributes only) neither check nor impose share modes.
    if ((wantRead || wantWrite || wantDelete) &&
        !AcquireShareLocks(fd, wantRead, wantWrite, wantDelete, share)) {
        // Closing also drops the share locks that were taken before the refusal.
        close(fd);
        SetLastError(ERROR_SHARING_VIOLATION);
        return INVALID_HANDLE_VALUE;
    }
    // Truncation waits until the share locks are granted. With O_TRUNC in the open, a call that
    // ends in a sharing violation would already have wiped the data of the other handle.
    if (!created && (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING)) {
        // CREATE_ALWAYS is allowed without write access. The descriptor is then read-only and
        // ftruncate would fail on it, so the file is cut by its path.
        int rc = wantWrite ? ftruncate(fd, 0) : truncate(host.c_str(), 0);
        if (rc != 0) {
            // Saved first because close may change errno.
            int err = errno;
            close(fd);
            SetLastErrorFromErrno(err);
            return INVALID_HANDLE_VALUE;
        }
        if (flags & FILE_ATTRIBUTE_READONLY) fchmod(fd, 0444);
    }
    HANDLE h = MakeHandle(new FileObject(fd, wantRead, wantWrite, deleteOnClose, host));
    bool existed = !created && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS);
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, DWORD* read, LPOVERLAPPED overlapped) {
    // Cleared first, so that failures before the first read report zero bytes.
    if (read) *read = 0;
    auto f = FileFromHandle(file);
    if (!f) return FALSE;
    if (!f->canRead()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (!buffer && toRead) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    // The two halves form one 64-bit offset: OffsetHigh 1 and Offset 0x10 give 0x100000010.
    off_t pos =
        overlapped ? off_t((std::uint64_t(overlapped->OffsetHigh) << 32) | overlapped->Offset) : 0;
    DWORD done = 0;
    // The host may deliver less than asked, so the loop goes on until the buffer is full or the
    // file ends. A 10-byte file read with toRead 16 gives 10, then 0, and the call succeeds with a
    // count of 10.
    while (done < toRead) {
        // With an OVERLAPPED the read happens at its offset and the file pointer stays where it
        // is; without one the read starts at the pointer and moves it.
        ssize_t n = overlapped ? pread(f->fd(), static_cast<char*>(buffer) + done, toRead - done,
                                       pos + done)
                               : ::read(f->fd(), static_cast<char*>(buffer) + done, toRead - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Bytes that arrived before the failure are still reported.
            if (read) *read = done;
            return FailErrno();
        }
        if (n == 0) break;
        done += static_cast<DWORD>(n);
    }
    if (read) *read = done;
    if (overlapped) overlapped->InternalHigh = done;
    return TRUE;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, DWORD* written,
               LPOVERLAPPED overlapped) {
    if (written) *written = 0;
    auto f = FileFromHandle(file);
    if (!f) return FALSE;
    // Checked here so that the caller gets ERROR_ACCESS_DENIED; the host would report a bad
    // descriptor.
    if (!f->canWrite()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (!buffer && toWrite) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    off_t pos =
        overlapped ? off_t((std::uint64_t(overlapped->OffsetHigh) << 32) | overlapped->Offset) : 0;
    DWORD done = 0;
    // A short write is continued from where it stopped, so success means that all toWrite bytes
    // were accepted.
    while (done < toWrite) {
        const char* p = static_cast<const char*>(buffer) + done;
        ssize_t n = overlapped ? pwrite(f->fd(), p, toWrite - done, pos + done)
                               : ::write(f->fd(), p, toWrite - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (written) *written = done;
            return FailErrno();
        }
        done += static_cast<DWORD>(n);
    }
    if (written) *written = done;
    if (overlapped) overlapped->InternalHigh = done;
    return TRUE;
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* newPosition,
                      DWORD moveMethod) {
    auto f = FileFromHandle(file);
    if (!f) return FALSE;
    int whence = moveMethod == FILE_BEGIN     ? SEEK_SET
                 : moveMethod == FILE_CURRENT ? SEEK_CUR
                 : moveMethod == FILE_END     ? SEEK_END
                                              : -1;
    if (whence < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A position past the end is allowed and does not change the size; the file grows only with a
    // write there or with SetEndOfFile.
    off_t r = lseek(f->fd(), distance.QuadPart, whence);
    if (r < 0) {
        // The method was checked above, so EINVAL here means that the resulting position would lie
        // before the start of the file.
        SetLastError(errno == EINVAL ? ERROR_NEGATIVE_SEEK : Win32ErrorFromErrno(errno));
        return FALSE;
    }
    if (newPosition) newPosition->QuadPart = r;
    // Needed by SetFilePointer, whose callers can tell a valid low half of 0xFFFFFFFF from a
    // failure only by the last error.
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distanceHigh, DWORD moveMethod) {
    LARGE_INTEGER d, out;
    // With a high half the low one counts as unsigned: high 0 and low -1 mean 4294967295. Without
    // it the distance is a signed 32-bit number and -1 moves back by one byte.
    d.QuadPart = distanceHigh ? LONGLONG((std::uint64_t(std::uint32_t(*distanceHigh)) << 32) |
                                         std::uint32_t(distance))
                              : LONGLONG(distance);
    if (!SetFilePointerEx(file, d, &out, moveMethod)) return INVALID_SET_FILE_POINTER;
    if (distanceHigh) *distanceHigh = out.u.HighPart;
    return out.u.LowPart;
}

BOOL SetEndOfFile(HANDLE file) {
    auto f = FileFromHandle(file);
    if (!f) return FALSE;
    if (!f->canWrite()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // The new end is the current file pointer, so callers set the pointer first. A shorter file
    // loses its tail, a longer one gains zero bytes.
    off_t pos = lseek(f->fd(), 0, SEEK_CUR);
    if (pos < 0 || ftruncate(f->fd(), pos) != 0) return FailErrno();
    return TRUE;
}

BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size) {
    auto f = FileFromHandle(file);
    if (!f) return FALSE;
    if (!size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    struct stat st;
    if (fstat(f->fd(), &st) != 0) return FailErrno();
    size->QuadPart = st.st_size;
    // Cleared for GetFileSize, where a low half equal to INVALID_FILE_SIZE is an error only if the
    // last error says so.
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

DWORD GetFileSize(HANDLE file, DWORD* sizeHigh) {
    LARGE_INTEGER s;
    if (!GetFileSizeEx(file, &s)) return INVALID_FILE_SIZE;
    if (sizeHigh) *sizeHigh = static_cast<DWORD>(s.u.HighPart);
    return s.u.LowPart;
}

BOOL FlushFileBuffers(HANDLE file) {
    auto f = FileFromHandle(file);
    if (!f) return FALSE;
    if (fsync(f->fd()) != 0) return FailErrno();
    return TRUE;
}

BOOL GetFileTime(HANDLE file, FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite) {
    auto f = FileFromHandle(file);
    if (!f) return FALSE;
    struct statx sx;
    if (statx(f->fd(), "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
        return FailErrno();
    auto conv = [](const struct statx_timestamp& t) {
        return FileTimeFromUnixNanos(std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec);
    };
    // Not all file systems keep a creation time. The mask tells whether the kernel filled it in;
    // otherwise the time of the last status change stands in.
    if (creation) *creation = conv((sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_ctime);
    if (lastAccess) *lastAccess = conv(sx.stx_atime);
    if (lastWrite) *lastWrite = conv(sx.stx_mtime);
    return TRUE;
}

// The creation time is accepted but has no effect, since futimens sets only the access and
// modification times.
BOOL SetFileTime(HANDLE file, const FILETIME*, const FILETIME* lastAccess,
                 const FILETIME* lastWrite) {
    auto f = FileFromHandle(file);
    if (!f) return FALSE;
    auto conv = [](const FILETIME* ft) {
        // UTIME_OMIT makes futimens leave a time as it is, which is what a null pointer asks for.
        struct timespec ts = {0, UTIME_OMIT};
        if (ft) {
            std::int64_t ns = UnixNanosFromFileTime(*ft);
            ts.tv_sec = ns / 1000000000;
            ts.tv_nsec = ns % 1000000000;
            // Division rounds toward zero, so times before 1970 can leave a negative remainder,
            // which futimens refuses. -100 ns gives 0 s and -100 ns, corrected to -1 s and
            // 999999900 ns.
            if (ts.tv_nsec < 0) {
                ts.tv_nsec += 1000000000;
                ts.tv_sec -= 1;
            }
        }
        return ts;
    };
    struct timespec times[2] = {conv(lastAccess), conv(lastWrite)};
    if (futimens(f->fd(), times) != 0) return FailErrno();
    return TRUE;
}

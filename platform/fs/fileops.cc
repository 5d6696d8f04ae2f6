// Whole-file and folder operations: attributes, copy, move, replace, delete, create and
// remove folders, free space.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "fs_internal.h"
#include "platform/files.h"
#include "platform/paths.h"

using namespace platform;
using namespace platform::fsdetail;

namespace {

// MoveFileExW reports this when a rename would cross file systems and no copy may stand in for it.
inline constexpr DWORD kErrorNotSameDevice = 17;

// Reads errno on entry, so call it straight after the failing system call, with nothing in between
// that could change errno. The constant false lets callers return it directly as a BOOL or from a
// delete callback.
bool FailErrnoFor(const std::string& host) {
    SetErrorForPath(errno, host);
    return false;
}

// Flushes the folder that holds host, because a rename is a change to the folder and syncing the
// file alone does not make it durable. "/a/b" syncs "/a", and "/a" leaves an empty parent, which
// becomes "/". Failures are ignored: callers have already done their work by then.
void SyncParent(const std::string& host) {
    std::string parent = host.substr(0, host.find_last_of('/'));
    int fd = open(parent.empty() ? "/" : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

}  // namespace

DWORD GetFileAttributesW(LPCWSTR fileName) {
    std::string host;
    if (!MapPathArg(fileName, &host)) return INVALID_FILE_ATTRIBUTES;
    struct stat st;
    if (stat(host.c_str(), &st) != 0) {
        FailErrnoFor(host);
        return INVALID_FILE_ATTRIBUTES;
    }
    return AttributesOf(st);
}

// Only the standard level is served. The creation time is filled from st_ctim, the inode's last
// status change, so a chmod moves it too.
BOOL GetFileAttributesExW(LPCWSTR fileName, GET_FILEEX_INFO_LEVELS level, LPVOID info) {
    if (level != GetFileExInfoStandard || !info) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string host;
    if (!MapPathArg(fileName, &host)) return FALSE;
    struct stat st;
    if (stat(host.c_str(), &st) != 0) return FailErrnoFor(host);
    auto* d = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(info);
    *d = {};
    d->dwFileAttributes = AttributesOf(st);
    d->ftCreationTime = ToFileTime(st.st_ctim);
    d->ftLastAccessTime = ToFileTime(st.st_atim);
    d->ftLastWriteTime = ToFileTime(st.st_mtim);
    // Folders keep the zero size left by the clearing above. A file's size is split into two
    // 32-bit halves: 5 GiB, 0x140000000, gives high 1 and low 0x40000000.
    if (!S_ISDIR(st.st_mode)) {
        d->nFileSizeHigh = static_cast<DWORD>(std::uint64_t(st.st_size) >> 32);
        d->nFileSizeLow = static_cast<DWORD>(std::uint64_t(st.st_size) & 0xFFFFFFFFu);
    }
    return TRUE;
}

// Of all the attributes only the read-only one has an effect, and the others are accepted without
// a word. It maps to write permission: setting it turns 0644 into 0444, and clearing it turns 0444
// into 0644, as only the owner's write bit comes back.
BOOL SetFileAttributesW(LPCWSTR fileName, DWORD attributes) {
    std::string host;
    if (!MapPathArg(fileName, &host)) return FALSE;
    struct stat st;
    if (stat(host.c_str(), &st) != 0) return FailErrnoFor(host);
    if (S_ISDIR(st.st_mode)) return TRUE;  // a folder's read-only bit means nothing here
    mode_t mode = st.st_mode & 07777;
    if (attributes & FILE_ATTRIBUTE_READONLY)
        mode &= ~mode_t(S_IWUSR | S_IWGRP | S_IWOTH);
    else
        mode |= S_IWUSR;
    // An unchanged mode skips chmod, which would fail for a caller that does not own the file.
    if (mode != (st.st_mode & 07777) && chmod(host.c_str(), mode) != 0) return FailErrnoFor(host);
    return TRUE;
}

BOOL DeleteFileW(LPCWSTR fileName) {
    std::string host;
    if (!MapPathArg(fileName, &host)) return FALSE;
    struct stat st;
    // lstat looks at a symbolic link itself, matching unlink, which removes the link and not its
    // target. The read-only test covers regular files only, so a link's own mode bits cannot block
    // its removal.
    if (lstat(host.c_str(), &st) != 0) return FailErrnoFor(host);
    if (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && IsReadOnly(st))) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return WithDeleteAccess(host, [&] {
        if (unlink(host.c_str()) != 0) return FailErrnoFor(host);
        return true;
    });
}

BOOL CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES) {
    std::string host;
    if (!MapPathArg(pathName, &host)) return FALSE;
    if (mkdir(host.c_str(), 0700) != 0) {  // the owner's alone, as files are
        int err = errno;
        // A missing or non-folder parent must read as "path not found", so these codes are picked
        // out before the general errno mapping.
        SetLastError(err == EEXIST                       ? ERROR_ALREADY_EXISTS
                     : (err == ENOENT || err == ENOTDIR) ? ERROR_PATH_NOT_FOUND
                                                         : Win32ErrorFromErrno(err));
        return FALSE;
    }
    return TRUE;
}

BOOL platform::RestrictToOwner(LPCWSTR path) {
    std::string host;
    if (!MapPathArg(path, &host)) return FALSE;
    struct stat st;
    if (stat(host.c_str(), &st) != 0) return FailErrnoFor(host);
    // Folders need the execute bit to be entered, hence 0700 against 0600 for files. Other
    // permission bits, set-id ones included, are dropped.
    if (chmod(host.c_str(), S_ISDIR(st.st_mode) ? 0700 : 0600) != 0) return FailErrnoFor(host);
    return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR pathName) {
    std::string host;
    if (!MapPathArg(pathName, &host)) return FALSE;
    if (rmdir(host.c_str()) != 0) {
        // errno is saved before any other call. A folder that still has entries may be reported as
        // either ENOTEMPTY or EEXIST, so both map to the same error.
        int err = errno;
        if (err == ENOTDIR)
            SetLastError(ERROR_DIRECTORY);
        else if (err == ENOTEMPTY || err == EEXIST)
            SetLastError(ERROR_DIR_NOT_EMPTY);
        else
            SetErrorForPath(err, host);
        return FALSE;
    }
    return TRUE;
}

// Copies through a 64 KiB buffer, then carries over times and mode, and deletes the target if
// reading or writing failed. With failIfExists the target is opened as CREATE_NEW, so the
// existence check and the creation are one step.
BOOL CopyFileW(LPCWSTR existingFileName, LPCWSTR newFileName, BOOL failIfExists) {
    HANDLE src = CreateFileW(existingFileName, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (src == INVALID_HANDLE_VALUE) return FALSE;
    HANDLE dst =
        CreateFileW(newFileName, GENERIC_WRITE, 0, nullptr,
                    failIfExists ? CREATE_NEW : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (dst == INVALID_HANDLE_VALUE) {
        // Saved across CloseHandle, which may set its own last error.
        DWORD err = GetLastError();
        CloseHandle(src);
        SetLastError(err == ERROR_FILE_EXISTS ? ERROR_FILE_EXISTS : err);
        return FALSE;
    }
    int in = FileDescriptorOf(src), out = FileDescriptorOf(dst);
    bool ok = true;
    char buf[1 << 16];
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        // write may take less than asked, so the loop goes on from off: if 40000 of 65536 bytes
        // are taken, the next call offers the remaining 25536.
        for (ssize_t off = 0; off < n;) {
            ssize_t w = write(out, buf + off, n - off);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                ok = false;
                break;
            }
            off += w;
        }
        if (!ok) break;
    }
    // Kept before the closes and the delete below can overwrite errno. It has meaning only when ok
    // is false.
    int err = errno;
    struct stat st;
    // Done after the last write, since writing would move the modification time again. A failure
    // to set times or mode does not fail the copy.
    if (ok && fstat(in, &st) == 0) {
        // The copy keeps the source's last write time and read-only attribute.
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        futimens(out, times);
        fchmod(out, st.st_mode & 07777);
    }
    CloseHandle(src);
    CloseHandle(dst);
    if (!ok) {
        DeleteFileW(newFileName);
        SetLastErrorFromErrno(err);
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Tries a rename first and falls back to copy and delete only when the two names lie on different
// file systems. The target's delete guard is held across the rename alone, and the last error is
// set to success at the end.
BOOL MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags) {
    if (flags & MOVEFILE_DELAY_UNTIL_REBOOT) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    std::string from, to;
    if (!MapPathArg(existingFileName, &from) || !MapPathArg(newFileName, &to)) return FALSE;
    struct stat sst, dst;
    if (lstat(from.c_str(), &sst) != 0) return FailErrnoFor(from);
    bool replace = flags & MOVEFILE_REPLACE_EXISTING;
    if (lstat(to.c_str(), &dst) == 0) {
        if (sst.st_dev == dst.st_dev && sst.st_ino == dst.st_ino) {
            // The same file (perhaps another spelling of its name): nothing to do.
            return TRUE;
        }
        if (!replace) {
            SetLastError(ERROR_ALREADY_EXISTS);
            return FALSE;
        }
        // Replacing works between non-folders only: a folder neither replaces nor is replaced, and
        // a read-only target is refused.
        if (S_ISDIR(dst.st_mode) || S_ISDIR(sst.st_mode) || IsReadOnly(dst)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
    }
    // Stays -1 when nothing is to be replaced, and that value is handed to UnlockForDelete as it
    // is.
    int targetGuard = -1;
    if (replace && !LockForDelete(to, &targetGuard)) return FALSE;
    bool crossDevice = false;
    bool ok = WithDeleteAccess(from, [&] {
        // A target may appear after the lstat above, so without replace the kernel is asked to
        // refuse an existing name as part of the rename itself.
        int rc = replace
                     ? rename(from.c_str(), to.c_str())
                     : renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
        if (rc != 0 && !replace && errno == EINVAL) {
            // File systems without the no-replace rename: check, then rename.
            struct stat again;
            if (lstat(to.c_str(), &again) == 0) {
                errno = EEXIST;
            } else {
                rc = rename(from.c_str(), to.c_str());
            }
        }
        if (rc == 0) return true;
        // Only noted here, with no last error set, because the copy runs after the guard is
        // released and decides the outcome itself.
        if (errno == EXDEV) {
            crossDevice = true;
            return false;
        }
        if (errno == EEXIST) {
            SetLastError(ERROR_ALREADY_EXISTS);
            return false;
        }
        // The source was found by lstat earlier, so ENOENT is put down to the destination path,
        // and other errors to the source.
        return FailErrnoFor(errno == ENOENT ? to : from);
    });
    UnlockForDelete(targetGuard);
    if (crossDevice) {
        if (S_ISDIR(sst.st_mode) || !(flags & MOVEFILE_COPY_ALLOWED)) {
            SetLastError(kErrorNotSameDevice);
            return FALSE;
        }
        // Passing !replace keeps the no-overwrite rule in the copy: if a target has appeared
        // meanwhile, CREATE_NEW fails.
        if (!CopyFileW(existingFileName, newFileName, !replace)) return FALSE;
        // If the source cannot be deleted, the new copy is removed so that the file does not end
        // up under both names. The error is saved first, as the second delete may change it.
        if (!DeleteFileW(existingFileName)) {
            DWORD err = GetLastError();
            DeleteFileW(newFileName);
            SetLastError(err);
            return FALSE;
        }
        ok = true;
    }
    // The new entry is in one folder and the removed one in the other, so both are flushed.
    if (ok && (flags & MOVEFILE_WRITE_THROUGH)) {
        SyncParent(to);
        SyncParent(from);
    }
    if (ok) SetLastError(ERROR_SUCCESS);
    return ok ? TRUE : FALSE;
}

// Never replaces an existing target. Files may cross file systems by copying, while a folder that
// would have to cross fails with kErrorNotSameDevice.
BOOL MoveFileW(LPCWSTR existingFileName, LPCWSTR newFileName) {
    return MoveFileExW(existingFileName, newFileName, MOVEFILE_COPY_ALLOWED);
}

// Both files must exist already, unlike a move with replace. The replacement is given the old
// file's owner and mode, the old file is optionally renamed to the backup name, and the
// replacement is renamed into place.
BOOL ReplaceFileW(LPCWSTR replacedFileName, LPCWSTR replacementFileName, LPCWSTR backupFileName,
                  DWORD flags, LPVOID, LPVOID) {
    std::string replaced, replacement, backup;
    if (!MapPathArg(replacedFileName, &replaced) || !MapPathArg(replacementFileName, &replacement))
        return FALSE;
    if (backupFileName && !MapPathArg(backupFileName, &backup)) return FALSE;
    struct stat st, rst;
    if (stat(replaced.c_str(), &st) != 0) return FailErrnoFor(replaced);
    if (stat(replacement.c_str(), &rst) != 0) return FailErrnoFor(replacement);
    if (IsReadOnly(st) || S_ISDIR(st.st_mode) || S_ISDIR(rst.st_mode)) {
        SetLastError(ERROR_UNABLE_TO_REMOVE_REPLACED);
        return FALSE;
    }
    int guard = -1;
    if (!LockForDelete(replaced, &guard)) {
        SetLastError(ERROR_UNABLE_TO_REMOVE_REPLACED);
        return FALSE;
    }
    bool ok = WithDeleteAccess(replacement, [&] {
        // The replacement takes over the replaced file's owner and permissions (its
        // security descriptor); a change of owner may clear set-id bits, so it goes first.
        if (st.st_uid != rst.st_uid || st.st_gid != rst.st_gid)
            (void)chown(replacement.c_str(), st.st_uid, st.st_gid);
        chmod(replacement.c_str(), st.st_mode & 07777);
        // With a backup the replaced name is absent between the two renames, so a failure of the
        // second one moves the backup back. Without a backup the single rename swaps the file in
        // one step.
        if (!backup.empty() && rename(replaced.c_str(), backup.c_str()) != 0) {
            SetLastError(ERROR_UNABLE_TO_REMOVE_REPLACED);
            return false;
        }
        if (rename(replacement.c_str(), replaced.c_str()) != 0) {
            if (!backup.empty()) rename(backup.c_str(), replaced.c_str());
            SetLastError(ERROR_UNABLE_TO_MOVE_REPLACEMENT);
            return false;
        }
        return true;
    });
    UnlockForDelete(guard);
    if (ok && (flags & REPLACEFILE_WRITE_THROUGH)) SyncParent(replaced);
    return ok ? TRUE : FALSE;
}

BOOL GetDiskFreeSpaceExW(LPCWSTR directoryName, ULARGE_INTEGER* freeToCaller, ULARGE_INTEGER* total,
                         ULARGE_INTEGER* totalFree) {
    // A null name means the current folder. Each of the three outputs may be null and is then
    // skipped.
    std::string host = ToHostPath(directoryName ? directoryName : u".");
    if (host.empty()) return FALSE;
    struct statvfs vs;
    if (statvfs(host.c_str(), &vs) != 0) {
        SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                                         : Win32ErrorFromErrno(errno));
        return FALSE;
    }
    // f_bavail leaves out blocks reserved for privileged users, while f_bfree below counts them.
    // Block counts are in f_frsize units and are widened before multiplying: 1000000 blocks of
    // 4096 bytes give 4096000000.
    if (freeToCaller) freeToCaller->QuadPart = ULONGLONG(vs.f_bavail) * vs.f_frsize;
    if (total) total->QuadPart = ULONGLONG(vs.f_blocks) * vs.f_frsize;
    if (totalFree) totalFree->QuadPart = ULONGLONG(vs.f_bfree) * vs.f_frsize;
    return TRUE;
}

namespace platform {
namespace {

HRESULT ErrnoHr(int err) {
    return HRESULT_FROM_WIN32(Win32ErrorFromErrno(err));
}

// "<folder>/" and "<name>" of a host path.
void SplitHost(const std::string& host, std::string* folder, std::string* name) {
    // "/a/b.txt" gives "/a/" and "b.txt", and a path without a slash gives an empty folder. A
    // trailing slash gives an empty name, which the callers check for.
    const auto slash = host.find_last_of('/');
    *folder = slash == std::string::npos ? std::string() : host.substr(0, slash + 1);
    *name = slash == std::string::npos ? host : host.substr(slash + 1);
}

}  // namespace

// Writes the bytes to a temporary file in the same folder and renames it over the path, so readers
// see the old contents or the new, never a part. Staying in one folder keeps the rename within one
// file system. newFileMode counts only when no file exists yet, as an existing one passes on its
// mode and, where permitted, its owner.
HRESULT ReplaceFileContents(std::u16string_view path, std::string_view bytes,
                            unsigned newFileMode) {
    const std::string host = ToHostPath(path);
    if (host.empty()) return HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
    std::string folder, name;
    SplitHost(host, &folder, &name);
    if (name.empty()) return HRESULT_FROM_WIN32(ERROR_INVALID_NAME);

    mode_t mode = mode_t(newFileMode & 07777);
    // The value -1 marks that no existing file was found, so the owner is then left alone.
    uid_t owner = uid_t(-1);
    gid_t group = gid_t(-1);
    struct stat st {};
    if (stat(host.c_str(), &st) == 0) {
        // A read-only file is not replaced, as a move over it is refused.
        if (S_ISDIR(st.st_mode) || IsReadOnly(st)) return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
        mode = st.st_mode & 07777;
        owner = st.st_uid;
        group = st.st_gid;
    }
    // The writer's process id in the name tells a leftover from a write in progress.
    // Created private, and widened only to the replaced file's mode once written.
    static std::atomic<unsigned> counter{0};
    std::string tmp;
    int fd = -1;
    // O_EXCL refuses a name already in use, and the next counter value is tried, up to 100 times;
    // any other error ends the loop at once. For "/a/cfg", process 42 and counter 0 the name is
    // "/a/.cfg.42.0.tmp". The shared atomic counter keeps threads apart.
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        tmp = folder + "." + name + "." + std::to_string(getpid()) + "." +
              std::to_string(counter++) + ".tmp";
        fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return ErrnoHr(errno);
    int err = 0;
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    // Interrupted writes are repeated and short ones continued. A write of zero bytes is treated
    // as a full disk, since retrying it could loop for ever.
    while (left > 0 && !err) {
        ssize_t n = write(fd, p, left);
        if (n < 0) {
            if (errno != EINTR) err = errno;
            continue;
        }
        if (n == 0) err = ENOSPC;
        p += n;
        left -= std::size_t(n);
    }
    // Owner first: a change of owner may drop the set-id bits that the mode then restores.
    if (!err && owner != uid_t(-1) && (owner != geteuid() || group != getegid()))
        (void)fchown(fd, owner, group);
    if (!err && fchmod(fd, mode) != 0) err = errno;
    // The data must reach the disk before the rename, or a crash could leave the final name
    // pointing at incomplete contents.
    if (!err && fsync(fd) != 0) err = errno;
    // The descriptor is closed on every path, but its error counts only if nothing failed earlier.
    // Any error up to and including the rename leaves the old file in place and removes the
    // temporary one.
    if (close(fd) != 0 && !err) err = errno;
    if (!err && rename(tmp.c_str(), host.c_str()) != 0) err = errno;
    if (err) {
        unlink(tmp.c_str());
        return ErrnoHr(err);
    }
    SyncParent(host);
    return S_OK;
}

// Removes temporary files that ReplaceFileContents left beside path when its process ended early,
// and returns how many went. The name pattern here must stay in step with the one built there.
int RemoveReplaceLeftovers(std::u16string_view path) {
    const std::string host = ToHostPath(path);
    if (host.empty()) return 0;
    std::string folder, name;
    SplitHost(host, &folder, &name);
    if (name.empty()) return 0;
    DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
    if (!dir) return 0;
    const std::string prefix = "." + name + ".";
    int removed = 0;
    while (dirent* e = readdir(dir)) {
        std::string_view entry(e->d_name);
        // The length test asks for at least one character between prefix and suffix, so the two
        // cannot overlap. For "cfg" the prefix ".cfg." has 5 characters, so a name needs 10 or
        // more; ".cfg.42.0.tmp" has 13.
        if (entry.size() <= prefix.size() + 4 || entry.substr(0, prefix.size()) != prefix ||
            entry.substr(entry.size() - 4) != ".tmp")
            continue;
        // ".<name>.<pid>.<...>.tmp": kept while that process lives. Other forms (an older
        // writer's) carry no live writer.
        std::string_view rest = entry.substr(prefix.size());
        std::size_t digits = 0;
        while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
        // At most nine digits are taken, so the number fits a 32-bit pid_t and stol cannot
        // overflow. "42.0.tmp" gives 42. Indexing rest is in range, as it ends in ".tmp" and the
        // digits stop before that.
        if (digits > 0 && digits < 10 && rest[digits] == '.') {
            pid_t pid = pid_t(std::stol(std::string(rest.substr(0, digits))));
            // Signal 0 delivers nothing and only tests whether the process exists; EPERM means it
            // does, under another user. This process's own files are kept because another thread
            // may be writing one.
            if (pid == getpid() || kill(pid, 0) == 0 || errno == EPERM) continue;
        }
        if (unlink((folder + std::string(entry)).c_str()) == 0) ++removed;
    }
    closedir(dir);
    return removed;
}

}  // namespace platform

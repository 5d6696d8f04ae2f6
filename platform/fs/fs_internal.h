// Helpers shared by the files, paths and mappings code of this area; not a public header.
// Thread-safe.
#pragma once

#include <sys/stat.h>

#include <string>

#include "platform/files.h"
#include "platform/hresult.h"

namespace platform::fsdetail {

// Maps a path argument to its host path; false (last error set) for null, empty or
// unmappable paths.
bool MapPathArg(LPCWSTR path, std::string* host);

// Sets the last error for a failed call on `host`, telling a missing file
// (ERROR_FILE_NOT_FOUND) from a missing folder on the way (ERROR_PATH_NOT_FOUND).
void SetErrorForPath(int err, const std::string& host);

// FILE_ATTRIBUTE_* of a stat result.
DWORD AttributesOf(const struct stat& st);
inline bool IsReadOnly(const struct stat& st) {
    return !S_ISDIR(st.st_mode) && (st.st_mode & S_IWUSR) == 0;
}

// Share-mode locks on an open descriptor (see files.h). Takes this handle's locks when
// they agree with every other open handle of the file; false means a sharing violation.
bool AcquireShareLocks(int fd, bool read, bool write, bool del, DWORD shareMode);

// Runs `op` while no other handle can open the file, after checking that every open
// handle of the file shares deletion. Returns false with ERROR_SHARING_VIOLATION when one
// does not; otherwise op's result. Files that cannot be opened for the check are not
// held open by anyone this layer knows about, and op runs unguarded.
template <class Op>
bool WithDeleteAccess(const std::string& host, Op op);
bool LockForDelete(const std::string& host, int* fd);  // fd -1: nothing to guard
void UnlockForDelete(int fd);

template <class Op>
bool WithDeleteAccess(const std::string& host, Op op) {
    int fd = -1;
    if (!LockForDelete(host, &fd)) return false;
    bool ok = op();
    DWORD err = GetLastError();
    UnlockForDelete(fd);
    SetLastError(err);
    return ok;
}

FILETIME ToFileTime(const struct timespec& ts);

}  // namespace platform::fsdetail

// Per-thread last error and the errno mapping.
#include <cerrno>

#include "platform/hresult.h"

namespace {
// Each thread has its own slot, starting at 0, so an error recorded on one thread is not seen by
// GetLastError on another.
thread_local DWORD t_lastError = 0;
}

DWORD GetLastError() {
    return t_lastError;
}
void SetLastError(DWORD err) {
    t_lastError = err;
}

namespace platform {

// The mapping cannot be reversed, since several errno values share a code: EACCES, EPERM, EROFS
// and EISDIR all give ERROR_ACCESS_DENIED. An unlisted value gives ERROR_GEN_FAILURE, so a nonzero
// errno does not turn into success here.
DWORD Win32ErrorFromErrno(int err) {
    switch (err) {
        case 0:
            return ERROR_SUCCESS;
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS:
            return ERROR_ACCESS_DENIED;
        case EBADF:
            return ERROR_INVALID_HANDLE;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case EEXIST:
            return ERROR_ALREADY_EXISTS;
        case EINVAL:
            return ERROR_INVALID_PARAMETER;
        case ENOSPC:
            return ERROR_DISK_FULL;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        case ENOTEMPTY:
            return ERROR_DIR_NOT_EMPTY;
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        case EISDIR:
            return ERROR_ACCESS_DENIED;
        case EBUSY:
            return ERROR_BUSY;
        case EAGAIN:
            return ERROR_LOCK_VIOLATION;
        case ETIMEDOUT:
            return ERROR_TIMEOUT;
        case EPIPE:
            return ERROR_BROKEN_PIPE;
        case ENOSYS:
        case EOPNOTSUPP:
            return ERROR_NOT_SUPPORTED;
        case EILSEQ:
            return ERROR_NO_UNICODE_TRANSLATION;
        case EIO:
            return ERROR_GEN_FAILURE;
        case ECANCELED:
            return ERROR_OPERATION_ABORTED;
        case EOVERFLOW:
        case ERANGE:
            return ERROR_ARITHMETIC_OVERFLOW;
        default:
            return ERROR_GEN_FAILURE;
    }
}

// Takes errno as an argument, so the caller must pass it on before another call changes it. An
// argument of 0 stores ERROR_SUCCESS and so clears the thread's last error.
DWORD SetLastErrorFromErrno(int err) {
    DWORD w = Win32ErrorFromErrno(err);
    SetLastError(w);
    return w;
}

HRESULT LastErrorAsHResult() {
    DWORD e = GetLastError();
    // HRESULT_FROM_WIN32(0) is S_OK, so a failure that recorded no error would be reported as
    // success without this case.
    return e == 0 ? E_FAIL : HRESULT_FROM_WIN32(e);
}

}  // namespace platform

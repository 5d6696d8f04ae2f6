// Paths: how the system's drive-letter paths meet the host file system, the process's
// current directory, full paths, the temporary folder and the special folders.
//
// Mapping (all below the machine root, platform::MachineRoot()):
//   C:\a\b           -> <root>/c/a/b       (the drive letter folded to lower case)
//   \\Server\share\x -> <root>/unc/server/share/x (the server name folded to lower case)
//   \\?\C:\a, \\?\UNC\server\share\a   the long-path prefix is accepted and dropped
//   \\?\host\tmp\x   -> /tmp/x             (any host path; FromHostPath gives this form for
//                                          host paths outside the drive and UNC trees)
//   \a\b             -> relative to the drive of the current directory
//   a\b, C:a\b       -> relative to the current directory
// `\` and `/` are both separators; "." and ".." are resolved by text, never above a drive
// root or a UNC share. Names are compared as the host file system compares them, that is
// case-sensitively: C:\Data and C:\data are two different folders.
//
// The current directory is kept by this layer (not the host process's working directory)
// and starts as FromHostPath of the host's working directory.
//
// Special folders (created on demand):
//   CSIDL_WINDOWS C:\Windows, CSIDL_SYSTEM C:\Windows\system32, CSIDL_PROGRAM_FILES
//   C:\Program Files, CSIDL_PROGRAM_FILES_COMMON C:\Program Files\Common Files,
//   CSIDL_COMMON_APPDATA C:\ProgramData, CSIDL_APPDATA and CSIDL_LOCAL_APPDATA
//   C:\Users\<user>\AppData\Roaming and ...\Local; the temporary folder C:\Windows\Temp\.
//
// Thread-safety: every function may be called from any thread; the current directory is
// process-wide, as on the platform.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/hresult.h"
#include "platform/types.h"

namespace platform {
// Host path of a platform path (made absolute against the current directory first).
// An empty string when the path cannot be mapped (empty, embedded NUL, a bad UNC name);
// the thread's last error then tells why (ERROR_INVALID_NAME, ERROR_BAD_NETPATH,
// ERROR_PATH_NOT_FOUND).
std::string ToHostPath(std::u16string_view path);
// The platform path of a host path: below the root's drive or UNC trees the drive or UNC
// form, elsewhere the \\?\host\ form. ToHostPath(FromHostPath(p)) == p for absolute,
// normalised host paths.
std::u16string FromHostPath(std::string_view hostPath);
// The full, normalised platform form of a path (what GetFullPathNameW gives), or nothing
// when it cannot be mapped (last error set).
std::optional<std::u16string> FullPlatformPath(std::u16string_view path);
// The platform path of a special folder (CSIDL value, flags ignored), created when missing.
std::optional<std::u16string> SpecialFolder(int csidl);
}  // namespace platform

inline constexpr int CSIDL_APPDATA = 0x001A;
inline constexpr int CSIDL_LOCAL_APPDATA = 0x001C;
inline constexpr int CSIDL_COMMON_APPDATA = 0x0023;
inline constexpr int CSIDL_WINDOWS = 0x0024;
inline constexpr int CSIDL_SYSTEM = 0x0025;
inline constexpr int CSIDL_PROGRAM_FILES = 0x0026;
inline constexpr int CSIDL_PROGRAM_FILES_COMMON = 0x002B;
inline constexpr int CSIDL_FLAG_CREATE = 0x8000;
inline constexpr int CSIDL_FLAG_MASK = 0xFF00;
inline constexpr DWORD SHGFP_TYPE_CURRENT = 0;
inline constexpr DWORD SHGFP_TYPE_DEFAULT = 1;

// Length conventions as on the platform: on success the characters written without the
// terminator; when the buffer is too small the size needed including the terminator; 0
// on failure with the last error set.
DWORD GetFullPathNameW(LPCWSTR fileName, DWORD bufferLength, LPWSTR buffer, LPWSTR* filePart);
DWORD GetCurrentDirectoryW(DWORD bufferLength, LPWSTR buffer);
BOOL SetCurrentDirectoryW(LPCWSTR path);
// The temporary folder with its trailing separator, created when missing.
DWORD GetTempPathW(DWORD bufferLength, LPWSTR buffer);
// "<path>\<first three characters of prefix><hex>.TMP". With unique 0 a new empty file is
// created under a free number, which is returned; otherwise the name is only formed.
UINT GetTempFileNameW(LPCWSTR pathName, LPCWSTR prefix, UINT unique, LPWSTR tempFileName);
UINT GetSystemDirectoryW(LPWSTR buffer, UINT size);
UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size);

// buffer holds at least MAX_PATH characters. S_OK, or E_INVALIDARG for an unknown folder.
HRESULT SHGetFolderPathW(void* hwnd, int csidl, HANDLE token, DWORD flags, LPWSTR path);
// The narrow form gives UTF-8 (the special folders' names are ASCII).
HRESULT SHGetFolderPathA(void* hwnd, int csidl, HANDLE token, DWORD flags, LPSTR path);
BOOL SHGetSpecialFolderPathW(void* hwnd, LPWSTR path, int csidl, BOOL create);

// Environment variables with the platform's rules: names compared without case, values
// set by SetEnvironmentVariableW seen by this process (and handed to the processes it
// starts through platform::EnvironmentBlock), %NAME% expansion.
//
// Well-known variables answer with the mapped folders (see platform/paths.h) and take
// precedence over the host's variables of the same name, whose values are host paths:
// SystemRoot and windir (C:\Windows), SystemDrive (C:), ProgramFiles, CommonProgramFiles,
// ProgramData and ALLUSERSPROFILE (C:\ProgramData), APPDATA, LOCALAPPDATA, TEMP and TMP
// (C:\Windows\Temp). SetEnvironmentVariableW overrides them too.
//
// Thread-safety: all calls may be made from any thread. The host environment itself is
// never written, so concurrent getenv callers elsewhere stay safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/hresult.h"
#include "platform/types.h"

// Characters copied without the terminator, or the size needed including it when the
// buffer is too small; 0 with ERROR_ENVVAR_NOT_FOUND when the variable does not exist.
DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);
// A null value removes the variable.
BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value);
// Returns the size of the expanded text including the terminator (also when the buffer
// is too small, in which case nothing useful is written). Unknown variables and a lone
// '%' are left as they are.
DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size);

namespace platform {
// The value of a variable under the rules above.
bool LookupEnvironmentVariable(std::u16string_view name, std::u16string* value);
std::u16string ExpandEnvironmentText(std::u16string_view text);
// "NAME=value" entries (UTF-8) for a child process: the host environment with this
// process's changes applied.
std::vector<std::string> EnvironmentBlock();
}  // namespace platform

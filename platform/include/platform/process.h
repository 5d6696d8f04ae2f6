// Child processes: start a program with an argument vector (never through a
// shell), wait on its handle, read its exit code, terminate it through the handle
// kept from creation. Children are reaped by the platform (no zombies remain).
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/handle.h"
#include "platform/sync.h"
#include "platform/types.h"

namespace platform {

struct SpawnOptions {
    // Working folder of the child; empty: the caller's.
    std::string workingDirectory;
    // Variables set (or replaced) in the child's environment on top of ours.
    std::vector<std::pair<std::string, std::string>> environment;
    // When true the child gets only `environment`.
    bool replaceEnvironment = false;
};

// Starts `program` (a path, or a name looked up in PATH) with argv[0] = program
// and argv[1..] = args. Returns a process handle that signals when the child
// ends, or null with the last error set (ERROR_FILE_NOT_FOUND when the program
// cannot be found or run).
HANDLE SpawnProcess(const std::string& program, const std::vector<std::string>& args, DWORD* pid,
                    const SpawnOptions& options = {});

// Splits a command line by the platform's argument rules (quotes, and
// backslashes only special before a quote; the first word ends at a space or
// its closing quote and has no escapes).
std::vector<std::string> SplitCommandLine(std::u16string_view commandLine);

}  // namespace platform

inline constexpr DWORD CREATE_NO_WINDOW = 0x08000000;
inline constexpr DWORD CREATE_UNICODE_ENVIRONMENT = 0x00000400;
inline constexpr DWORD DETACHED_PROCESS = 0x00000008;
inline constexpr DWORD NORMAL_PRIORITY_CLASS = 0x00000020;
inline constexpr DWORD STARTF_USESHOWWINDOW = 0x00000001;
inline constexpr WORD SW_HIDE = 0;

struct STARTUPINFOW {
    DWORD cb;
    LPWSTR lpReserved;
    LPWSTR lpDesktop;
    LPWSTR lpTitle;
    DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    BYTE* lpReserved2;
    HANDLE hStdInput, hStdOutput, hStdError;
};
using LPSTARTUPINFOW = STARTUPINFOW*;

struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;  // a second handle to the process (Linux has no separate main-thread object)
    DWORD dwProcessId;
    DWORD dwThreadId;
};
using LPPROCESS_INFORMATION = PROCESS_INFORMATION*;

// The command line is split by SplitCommandLine and never given to a shell.
// With an application name, that is the program and the command line's words
// are argv (its first word is argv[0]); without one, the first word is the
// program. A drive path ("C:\dir\x.exe") maps below the machine root and a
// trailing ".exe" is dropped when only the bare name exists. The environment
// block (double-NUL-terminated "name=value" strings, UTF-16 with
// CREATE_UNICODE_ENVIRONMENT) replaces ours when given.
BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES processSa,
                    LPSECURITY_ATTRIBUTES threadSa, BOOL inheritHandles, DWORD flags,
                    LPVOID environment, LPCWSTR currentDirectory, LPSTARTUPINFOW startup,
                    LPPROCESS_INFORMATION info);
// STILL_ACTIVE while the child runs; a child killed by a signal it did not get
// from TerminateProcess reports 128 + the signal number.
BOOL GetExitCodeProcess(HANDLE h, DWORD* exitCode);
// Kills the child (SIGKILL through its pidfd); its exit code becomes exitCode.
BOOL TerminateProcess(HANDLE h, UINT exitCode);
DWORD GetProcessId(HANDLE h);
DWORD GetCurrentProcessId();
// A handle to a running process (any process the caller may signal), waitable
// and terminable. It stays bound to that process: after the process ends the
// handle reports its end, never a later process with the same number. The access
// mask is not checked. Pid 0 or a process that is gone: null, ERROR_INVALID_PARAMETER.
inline constexpr DWORD PROCESS_TERMINATE = 0x0001;
inline constexpr DWORD PROCESS_QUERY_INFORMATION = 0x0400;
HANDLE OpenProcess(DWORD access, BOOL inheritHandle, DWORD pid);

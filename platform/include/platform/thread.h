// Threads with the platform's names: creation (running or suspended), exit
// codes, thread handles that signal when the thread ends, names for debuggers,
// Sleep and tick counts.
//
// Thread-safety: every function may be called from any thread.
//
// Thread ids are the kernel's thread ids (32-bit, unique among live threads).
// Forced termination of a thread cannot be made safe on Linux (locks, heap and
// run-time state of the killed thread would be left inconsistent), so
// TerminateThread exists only to fail with ERROR_NOT_SUPPORTED; callers stop
// threads cooperatively. SuspendThread likewise only counts suspensions of a
// thread that has not started running yet; on a running thread it fails with
// ERROR_NOT_SUPPORTED.
#pragma once

#include <cstdint>
#include <string>

#include "platform/handle.h"
#include "platform/sync.h"
#include "platform/types.h"

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID);
inline constexpr DWORD CREATE_SUSPENDED = 0x00000004;
inline constexpr DWORD STACK_SIZE_PARAM_IS_A_RESERVATION = 0x00010000;

HANDLE CreateThread(LPSECURITY_ATTRIBUTES sa, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                    LPVOID arg, DWORD flags, DWORD* threadId);
// The run-time library's form: returns the handle as an integer (0 on failure).
std::uintptr_t _beginthreadex(void* security, unsigned stackSize, unsigned (*start)(void*),
                              void* arg, unsigned initFlag, unsigned* threadId);

// Previous suspend count, or (DWORD)-1 on failure.
DWORD ResumeThread(HANDLE h);
DWORD SuspendThread(HANDLE h);
// Always fails with ERROR_NOT_SUPPORTED (see above).
BOOL TerminateThread(HANDLE h, DWORD exitCode);
// STILL_ACTIVE while the thread runs.
BOOL GetExitCodeThread(HANDLE h, DWORD* exitCode);
DWORD GetThreadId(HANDLE h);
DWORD GetCurrentThreadId();

void Sleep(DWORD milliseconds);
BOOL SwitchToThread();
// Milliseconds since boot (monotonic); the 32-bit form wraps after 49.7 days.
DWORD GetTickCount();
ULONGLONG GetTickCount64();

namespace platform {
// Names the calling thread for debuggers and tools (the kernel keeps 15 bytes).
void SetCurrentThreadName(const std::string& utf8Name);
}  // namespace platform

// Per-thread message queues, enough for a thread message loop: post to a thread
// by id, post the quit message, get and peek, and a wait on handles plus the
// queue. Windows and window messages belong to the console host, not here.
//
// Thread-safety: every function may be called from any thread; GetMessageW,
// PeekMessageW and MsgWaitForMultipleObjects act on the calling thread's queue.
// A thread has a queue from its first GetMessageW, PeekMessageW or
// MsgWaitForMultipleObjects call on; posting to a thread without a queue fails
// with ERROR_INVALID_THREAD_ID, as on the platform. The queue goes with the thread.
#pragma once

#include "platform/sync.h"
#include "platform/types.h"

using HWND = void*;

struct POINT {
    LONG x;
    LONG y;
};

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};
using LPMSG = MSG*;

inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr UINT WM_USER = 0x0400;
inline constexpr UINT WM_APP = 0x8000;

inline constexpr UINT PM_NOREMOVE = 0x0000;
inline constexpr UINT PM_REMOVE = 0x0001;

inline constexpr DWORD QS_POSTMESSAGE = 0x0008;
inline constexpr DWORD QS_ALLPOSTMESSAGE = 0x0100;
inline constexpr DWORD QS_ALLINPUT = 0x04FF;
inline constexpr DWORD QS_ALLEVENTS = 0x04BF;

inline constexpr DWORD ERROR_INVALID_THREAD_ID = 1444;

BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
// WM_QUIT is delivered once the messages posted before it have been taken.
void PostQuitMessage(int exitCode);
// Blocks until a message in [filterMin, filterMax] (0, 0: any) arrives; returns
// 0 for WM_QUIT, nonzero otherwise, -1 for bad arguments. hwnd must be null
// (thread messages only).
BOOL GetMessageW(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax);
BOOL PeekMessageW(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags);
// Wait-any on the handles plus the calling thread's queue (index `count` when
// a message is waiting). Wait-all is not supported (ERROR_NOT_SUPPORTED).
DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                DWORD milliseconds, DWORD wakeMask);

// Named (machine-wide) events and mutexes in shared memory. Not a public header.
#pragma once

#include "platform/sync.h"

namespace platform::sync {
HANDLE CreateSharedEvent(bool manual, bool initialState, LPCWSTR name);
HANDLE OpenSharedEvent(LPCWSTR name);
enum class SharedEventAction { kSet, kReset, kPulse };
// False with the last error set when the handle is not a shared event.
bool SharedEventOp(HANDLE h, SharedEventAction action);

HANDLE CreateSharedMutex(bool initialOwner, LPCWSTR name);
HANDLE OpenSharedMutex(LPCWSTR name);
bool ReleaseSharedMutex(HANDLE h);
bool IsSharedMutex(KernelObject* o);
}  // namespace platform::sync

// The report manager's log events: identifiers and the one reporting helper, which
// asks the log library first and builds nothing for an unwanted event.
//
// Thread-safety: callable from any thread; the test observer is swapped atomically
// and must outlive its installation.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/logevent.h"
#include "platform/guid.h"
#include "platform/types.h"

namespace reports {

namespace ev {
inline constexpr DWORD kInitDone = 0x4CB10001;
inline constexpr DWORD kTermBegins = 0x4CB10003;
inline constexpr DWORD kTermDone = 0x4CB10004;
inline constexpr DWORD kReloadBegins = 0x4CB10005;
inline constexpr DWORD kReloadDone = 0x4CB10006;
inline constexpr DWORD kRunDone = 0x4CB10009;
inline constexpr DWORD kStartCalled = 0x4CB11007;
inline constexpr DWORD kStartBusy = 0x4CB1100A;
inline constexpr DWORD kStartQueued = 0x4CB1100B;
inline constexpr DWORD kTasksCreating = 0x4CB1100D;
inline constexpr DWORD kTasksRemoving = 0x4CB1100E;
inline constexpr DWORD kTaskFired = 0x4CB11010;
inline constexpr DWORD kTaskStarted = 0x4CB11012;
inline constexpr DWORD kEnumListed = 0x4CB1200C;
inline constexpr DWORD kInitFailed = 0xCCB11002;
inline constexpr DWORD kRunFailed = 0xCCB11008;
inline constexpr DWORD kTaskStartFailed = 0xCCB12011;
}  // namespace ev

using logevent::EventValue;
using logevent::Report;

// A GUID in registry form with braces.
std::u16string GuidText(const GUID& id);

using logevent::EventObserver;
using logevent::SetEventObserverForTesting;

}  // namespace reports

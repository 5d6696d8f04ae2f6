// The service's event reports: the event shapes of common/eventreport.h with an
// observer of their own for the tests, plus the identifiers the service reports.
//
// Reporting never fails visibly. Tests may watch every report through an observer,
// which sees the event whether or not the log library wants it.
//
// Thread-safety: every function may be called from any thread at once; the
// observer is set by tests before the reporting threads start.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/types.h"

namespace svc {

namespace ev {
inline constexpr DWORD kWatchdogStarted = 0x0CF10001;
inline constexpr DWORD kWatchdogStartFailed = 0xCCF11002;
inline constexpr DWORD kStepFailed = 0xCCF13005;
inline constexpr DWORD kBrokerQueued = 0x0CF20006;
inline constexpr DWORD kBrokerDelivered = 0x0CF20007;
inline constexpr DWORD kBrokerDeliveryFailed = 0xCCF22008;
inline constexpr DWORD kServiceStopped = 0x410B0001;
// A console's test message: the caller, the number of messages, the channel;
// queued (information) or refused for too many in the last minute (warning).
inline constexpr DWORD kTestNotificationQueued = 0x4CF40009;
inline constexpr DWORD kTestNotificationRefused = 0x8CF4000A;
}  // namespace ev

void ReportEventNoArgs(DWORD eventId) noexcept;
void ReportEventWithInt(DWORD eventId, int value) noexcept;
void ReportEventWithUnsigned(DWORD eventId, DWORD value) noexcept;
void ReportEventWithUnsignedAndInt(DWORD eventId, DWORD value, int second) noexcept;
void ReportEventArgs(DWORD eventId, const WCHAR* text, LONG number, int second) noexcept;

// A step of the service failed: source file name, line and HRESULT.
inline void ReportStepFailure(const WCHAR* file, int line, HRESULT hr) noexcept {
    ReportEventArgs(ev::kStepFailed, file, line, hr);
}

// Test support: every report, as its identifier and the text of its arguments
// (decimal for numbers, the text itself for strings).
using EventObserver = std::function<void(DWORD, const std::vector<std::u16string>&)>;
void SetEventObserverForTesting(EventObserver observer);

}  // namespace svc

// Event reports of the notification code: texts and numbers in one argument block,
// through the log library (asked first whether the event is wanted).
//
// Thread-safety: stateless; call from any thread.
#pragma once

#include <initializer_list>
#include <string_view>
#include <variant>

#include "platform/types.h"

namespace notify {

namespace ev {
inline constexpr DWORD kSending = 0x4D212001;     // channel name, subject
inline constexpr DWORD kSendFailed = 0xCD213002;  // channel name, subject, HRESULT
inline constexpr DWORD kTrace = 0x0CF12004;       // text, number
inline constexpr DWORD kStepFailed = 0xCCF13005;  // source name, line, HRESULT
}  // namespace ev

// A text argument or a 32-bit number (stored as the log's long kind).
using EventValue = std::variant<std::u16string_view, LONG>;

// Up to ten values, in order. Never fails visibly.
void ReportEvent(DWORD eventId, std::initializer_list<EventValue> values) noexcept;

// A failing step: source name, line, HRESULT.
inline void ReportStep(std::u16string_view source, int line, HRESULT hr) noexcept {
    ReportEvent(ev::kStepFailed, {source, LONG(line), LONG(hr)});
}
inline void Trace(std::u16string_view text, LONG number = 0) noexcept {
    ReportEvent(ev::kTrace, {text, number});
}

}  // namespace notify

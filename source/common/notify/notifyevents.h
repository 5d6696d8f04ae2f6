// The notification code's log events, reported through logevent::Report
// (common/logevent.h).
//
// Thread-safety: stateless; call from any thread.
#pragma once

#include <string_view>

#include "common/logevent.h"
#include "platform/types.h"

namespace notify {

namespace ev {
inline constexpr DWORD kSending = 0x4D212001;     // channel name, subject
inline constexpr DWORD kSendFailed = 0xCD213002;  // channel name, subject, HRESULT
inline constexpr DWORD kTrace = 0x0CF12004;       // text, number
inline constexpr DWORD kStepFailed = 0xCCF13005;  // source name, line, HRESULT
}  // namespace ev

// A failing step: source name, line, HRESULT.
inline void ReportStep(std::u16string_view source, int line, HRESULT hr) noexcept {
    logevent::Report(ev::kStepFailed, {source, LONG(line), hr});
}
inline void Trace(std::u16string_view text, LONG number = 0) noexcept {
    logevent::Report(ev::kTrace, {text, number});
}

}  // namespace notify

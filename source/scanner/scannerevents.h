// Log event identifiers of the scanner manager, and its two event shapes over
// logevent::Report: a text alone, and an HRESULT (after an optional text) whose place
// in the source goes into the event's reporting context rather than into its
// arguments.
//
// Thread-safety: reporting keeps no state; call from any thread.
#pragma once

#include "common/eventreport.h"
#include "common/logevent.h"
#include "platform/types.h"

namespace scanner::ev {
inline constexpr DWORD kInit = 0x4CC11001;
inline constexpr DWORD kInitJoined = 0x4CC11002;
inline constexpr DWORD kInitStarted = 0x4CC11003;
inline constexpr DWORD kInitFailed = 0xCCC12004;
inline constexpr DWORD kTerm = 0x4CC10005;
inline constexpr DWORD kTermClientsRemain = 0x4CC10006;
inline constexpr DWORD kStopped = 0x4CC10007;
inline constexpr DWORD kRestart = 0x4CC10008;
inline constexpr DWORD kRestartDone = 0x4CC1000A;
inline constexpr DWORD kReload = 0x4CC1000B;
inline constexpr DWORD kReloadDone = 0x4CC1000D;
inline constexpr DWORD kInProcWanted = 0x4CC11035;
inline constexpr DWORD kOutProcWanted = 0x4CC11036;
inline constexpr DWORD kScanAsync = 0x4CC2001E;
inline constexpr DWORD kScanAsyncQueued = 0x4CC2001F;
inline constexpr DWORD kScan = 0x4CC20020;
inline constexpr DWORD kScanDone = 0x4CC20021;
inline constexpr DWORD kEngineTimeout = 0xCCC10022;
inline constexpr DWORD kTerminating = 0xCCC11023;
inline constexpr DWORD kTerminated = 0xCCC11024;
inline constexpr DWORD kStoppedAfterFailure = 0x4CC11025;
inline constexpr DWORD kCreatedAfterFailure = 0x4CC11026;
inline constexpr DWORD kObjectFailed = 0xCCC10037;
inline constexpr DWORD kCreateEngine = 0x4CC10027;
inline constexpr DWORD kAlreadyStarted = 0xCCC11028;
inline constexpr DWORD kHostNotCreated = 0xCCC10029;
inline constexpr DWORD kSetNameRefused = 0xCCC1102A;
inline constexpr DWORD kEngineDllRefused = 0xCCC1102B;
inline constexpr DWORD kEngineDllSet = 0x4CC1102C;
inline constexpr DWORD kNoSubsets = 0xCCC1102D;
inline constexpr DWORD kNoSection = 0xCCC1102E;
inline constexpr DWORD kNoEngineSubset = 0xCCC1102F;
inline constexpr DWORD kSubsetRefused = 0xCCC11030;
inline constexpr DWORD kStartRefused = 0xCCC11031;
inline constexpr DWORD kEngineStarted = 0x4CC10032;
inline constexpr DWORD kStopEngine = 0x4CC10033;
inline constexpr DWORD kEngineStopped = 0x4CC10034;

// One text argument (kind 7).
inline void ReportText(DWORD eventId, const WCHAR* text) noexcept {
    logevent::Report(eventId, {text});
}
// The text (when not null) and the HRESULT (kind 3); `file` must be a literal.
inline void ReportHresultAt(DWORD eventId, const WCHAR* text, HRESULT hr, const char* file,
                            int line) noexcept {
    if (text)
        logevent::Report(eventId, {text, logevent::Int(hr)}, file, line);
    else
        logevent::Report(eventId, {logevent::Int(hr)}, file, line);
}
}  // namespace scanner::ev

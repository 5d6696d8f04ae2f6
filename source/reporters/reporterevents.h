// The report generators' log events: identifiers and the one reporting helper, which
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

namespace reporters {

namespace ev {
inline constexpr DWORD kStepRunning = 0x4CB12013;   // step name
inline constexpr DWORD kStepDone = 0x4CB12014;      // step name
inline constexpr DWORD kStepFailed = 0xCCB12015;    // step name, HRESULT
inline constexpr DWORD kFolderFailed = 0xCCB12016;  // folder, HRESULT
}  // namespace ev

using logevent::EventValue;
using logevent::Report;

using logevent::EventObserver;
using logevent::SetEventObserverForTesting;

}  // namespace reporters

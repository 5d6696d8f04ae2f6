// Debug output: OutputDebugStringW/A. Text goes to a capture sink when one is
// installed (tests), else to standard error when TVG_DEBUG_STDERR is set to
// anything but "" or "0", else it is appended to <machine root>/debug.log. The text
// is written as given; callers add their own line ends. Thread-safe; the sink is
// called outside any lock of this module and may be called from several threads.
#pragma once

#include <functional>
#include <string_view>

#include "platform/types.h"

void OutputDebugStringW(LPCWSTR text);
// The bytes are taken as UTF-8.
void OutputDebugStringA(LPCSTR text);

namespace platform::debugout {
using Sink = std::function<void(std::string_view utf8)>;
// Installs sink for the whole process and returns the one it replaces; an empty
// sink restores the default destination.
Sink SetCapture(Sink sink);
}  // namespace platform::debugout

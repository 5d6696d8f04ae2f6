// Event report helpers: build one log event (identifier, current UTC time, up to
// three typed arguments) and hand it to the log library, after asking the library
// whether the event is wanted. An unwanted event costs one call and no allocation.
// Reporting never fails visibly: a filtered event, a missing argument block or a
// library that does nothing all end silently. Only a failure to copy a string
// argument (std::bad_alloc) leaves, after the block was released.
//
// Thread safety: the helpers keep no state; call them from any thread.
#pragma once

#include "log/log.h"
#include "platform/types.h"

void ReportEventNoArgs(DWORD eventId) noexcept;
void ReportEventWithInt(DWORD eventId, int value) noexcept;
void ReportEventWithUnsigned(DWORD eventId, DWORD value) noexcept;
void ReportEventWithUnsignedAndInt(DWORD eventId, DWORD unsignedValue, int intValue) noexcept;
// The string is copied at once (null becomes the empty string).
void ReportEventArgs(DWORD eventId, const WCHAR* text, LONG longValue, int intValue);

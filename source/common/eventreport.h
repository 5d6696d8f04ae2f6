// The fixed event shapes of the components that report one to three typed arguments,
// written over logevent::Report (common/logevent.h), which builds and hands over the
// event. An unwanted event costs one call and no allocation. Reporting never fails
// visibly: a filtered event, a missing argument block, a text that cannot be copied
// or a library that does nothing all end silently.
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
void ReportEventArgs(DWORD eventId, const WCHAR* text, LONG longValue, int intValue) noexcept;

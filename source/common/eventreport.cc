// The fixed event shapes over the one reporter (common/logevent.h).
#include "common/eventreport.h"

#include "common/logevent.h"

// Forwards each fixed argument shape to logevent::Report as one call, wrapping int and DWORD
// values in logevent::Int and logevent::Unsigned, while the text and the LONG go in bare; the
// arguments keep the order of the parameters.
void ReportEventNoArgs(DWORD eventId) noexcept {
    logevent::Report(eventId);
}

void ReportEventWithInt(DWORD eventId, int value) noexcept {
    logevent::Report(eventId, {logevent::Int(value)});
}

void ReportEventWithUnsigned(DWORD eventId, DWORD value) noexcept {
    logevent::Report(eventId, {logevent::Unsigned(value)});
}

void ReportEventWithUnsignedAndInt(DWORD eventId, DWORD unsignedValue, int intValue) noexcept {
    logevent::Report(eventId, {logevent::Unsigned(unsignedValue), logevent::Int(intValue)});
}

void ReportEventArgs(DWORD eventId, const WCHAR* text, LONG longValue, int intValue) noexcept {
    logevent::Report(eventId, {text, longValue, logevent::Int(intValue)});
}

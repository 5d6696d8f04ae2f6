// Event report helpers over the log library: filter first, then one argument
// block from the library's allocator, then the report, which takes the block over.
#include "common/eventreport.h"

#include <new>

#include "platform/wintime.h"

namespace {

template <class Fill>
void Report(DWORD eventId, Fill&& fill) {
    if (Log::FilterEvent(eventId)) return;
    void* memory = Log::AllocateMemory(sizeof(Log::EventArgs));
    if (!memory) return;
    auto* args = new (memory) Log::EventArgs();
    try {
        fill(*args);
    } catch (...) {
        args->~EventArgs();
        Log::DeallocateMemory(memory);
        throw;
    }
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    Log::DoReportEvent(eventId, now, args, Log::EventReportingContext{nullptr, 0, nullptr});
}

}  // namespace

void ReportEventNoArgs(DWORD eventId) noexcept {
    if (Log::FilterEvent(eventId)) return;
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    Log::DoReportEvent(eventId, now, nullptr, Log::EventReportingContext{nullptr, 0, nullptr});
}

void ReportEventWithInt(DWORD eventId, int value) noexcept {
    Report(eventId, [&](Log::EventArgs& a) noexcept { a.SetArgs(value); });
}

void ReportEventWithUnsigned(DWORD eventId, DWORD value) noexcept {
    Report(eventId, [&](Log::EventArgs& a) noexcept { a.SetArgs(value); });
}

void ReportEventWithUnsignedAndInt(DWORD eventId, DWORD unsignedValue, int intValue) noexcept {
    Report(eventId, [&](Log::EventArgs& a) noexcept { a.SetArgs(unsignedValue, intValue); });
}

void ReportEventArgs(DWORD eventId, const WCHAR* text, LONG longValue, int intValue) {
    Report(eventId, [&](Log::EventArgs& a) { a.SetArgs(text, longValue, intValue); });
}

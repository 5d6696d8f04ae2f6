// The scanner manager's own event shapes over the log library: filter first, then
// one argument block from the library's allocator, which the report takes over.
#include "scanner/scannerevents.h"

#include <new>

#include "platform/wintime.h"

namespace scanner::ev {

namespace {
void Report(DWORD eventId, const WCHAR* text, const HRESULT* hr,
            Log::EventReportingContext context) noexcept {
    if (Log::FilterEvent(eventId)) return;
    void* memory = Log::AllocateMemory(sizeof(Log::EventArgs));
    if (!memory) return;
    auto* args = new (memory) Log::EventArgs();
    try {
        if (text) args->args[args->dwCount++].SetOwnedString(text);
    } catch (const std::bad_alloc&) {
        // Only the note is lost.
        args->~EventArgs();
        Log::DeallocateMemory(memory);
        return;
    }
    if (hr) args->args[args->dwCount++].SetInt(*hr);
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    Log::DoReportEvent(eventId, now, args, context);
}
}  // namespace

void ReportText(DWORD eventId, const WCHAR* text) noexcept {
    Report(eventId, text ? text : u"", nullptr, {nullptr, 0, nullptr});
}

void ReportHresultAt(DWORD eventId, const WCHAR* text, HRESULT hr, const char* file,
                     int line) noexcept {
    Report(eventId, text, &hr, {file, line, nullptr});
}

}  // namespace scanner::ev

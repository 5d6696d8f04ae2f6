// Event reports of the notification code over the log library.
#include "common/notify/notifyevents.h"

#include <new>
#include <string>

#include "log/log.h"
#include "platform/wintime.h"

namespace notify {

// Filtered events return before any allocation. The function frees args itself only when filling
// them threw; once DoReportEvent has them it does not touch them again.
void ReportEvent(DWORD eventId, std::initializer_list<EventValue> values) noexcept {
    if (Log::FilterEvent(eventId)) return;
    void* memory = Log::AllocateMemory(sizeof(Log::EventArgs));
    if (!memory) return;
    auto* args = new (memory) Log::EventArgs();
    try {
        for (const EventValue& v : values) {
            // Values beyond kMaxArgs are dropped and the event is still reported with the first
            // ones.
            if (args->dwCount == Log::EventArgs::kMaxArgs) break;
            Log::EventArg& a = args->args[args->dwCount++];
            // A string_view need not end in a null, so a temporary string supplies one.
            if (const auto* text = std::get_if<std::u16string_view>(&v))
                a.SetOwnedString(std::u16string(*text).c_str());
            else
                a.SetLong(std::get<LONG>(v));
        }
    } catch (...) {
        args->~EventArgs();
        Log::DeallocateMemory(memory);
        return;
    }
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    Log::DoReportEvent(eventId, now, args, Log::EventReportingContext{nullptr, 0, nullptr});
}

}  // namespace notify

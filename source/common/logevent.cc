// The log event reporter's binding for components that link the log library.
#include "common/logevent.h"

namespace logevent {
namespace {

struct Direct {
    static bool FilterEvent(DWORD id) { return Log::FilterEvent(id); }
    static void* AllocateMemory(UINT size) { return Log::AllocateMemory(size); }
    static void DeallocateMemory(void* p) { Log::DeallocateMemory(p); }
    static void DoReportEvent(DWORD id, FILETIME time, Log::EventArgs* args,
                              Log::EventReportingContext context) {
        Log::DoReportEvent(id, time, args, context);
    }
};

}  // namespace

void Report(DWORD id, std::span<const EventValue> args, const char* unit, int line) noexcept {
    detail::Deliver<Direct>(id, args, unit, line);
}

}  // namespace logevent

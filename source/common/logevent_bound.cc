// The log event reporter's binding for the mail plug-ins: through the log stub's
// table, silent until the log libraries are loaded.
#include "common/logevent.h"
#include "common/logstub.h"

namespace logevent {
namespace {

struct Bound {
    static bool FilterEvent(DWORD id) { return CallFilterEvent(id); }
    static void* AllocateMemory(UINT size) { return CallAllocateMemory(size); }
    static void DeallocateMemory(void* p) { CallDeallocateMemory(p); }
    static void DoReportEvent(DWORD id, FILETIME time, Log::EventArgs* args,
                              Log::EventReportingContext context) {
        CallDoReportEvent(id, time, args, context);
    }
};

}  // namespace

void Report(DWORD id, std::span<const EventValue> args, const char* unit, int line) noexcept {
    detail::Deliver<Bound>(id, args, unit, line);
}

}  // namespace logevent

// The sink's log events. The sink does not import the log library: every event goes
// through the bound log entry points, which filter everything until the log client
// is loaded.
#include <new>

#include "common/logstub.h"
#include "platform/wintime.h"
#include "smtpsink.h"

namespace {

FILETIME EventTime() {
    FILETIME t;
    GetSystemTimeAsFileTime(&t);
    return t;
}

}  // namespace

void SinkLogEvent(DWORD id) {
    if (CallFilterEvent(id)) return;
    CallDoReportEvent(id, EventTime(), nullptr, Log::EventReportingContext{nullptr, 0, nullptr});
}

void SinkLogEventValues(DWORD id, const std::vector<SinkEventValue>& values) {
    if (CallFilterEvent(id)) return;
    void* memory = CallAllocateMemory(sizeof(Log::EventArgs));
    if (!memory) return;
    auto* args = new (memory) Log::EventArgs();
    try {
        DWORD n = 0;
        for (const SinkEventValue& v : values) {
            if (n == Log::EventArgs::kMaxArgs) break;
            if (v.isText)
                args->args[n].SetOwnedString(v.text.c_str());
            else
                args->args[n].SetLong(v.number);
            ++n;
        }
        args->dwCount = n;
    } catch (...) {
        args->~EventArgs();
        CallDeallocateMemory(memory);
        return;
    }
    CallDoReportEvent(id, EventTime(), args, Log::EventReportingContext{nullptr, 0, nullptr});
}

// The plug-in's log events go through the bound log entry points (the plug-in does
// not import the log library), and a few status codes to the event log.
#include <cstdio>
#include <new>

#include "common/logstub.h"
#include "platform/eventlog.h"
#include "platform/wintime.h"
#include "storescan.h"

namespace {

FILETIME EventTime() {
    FILETIME t;
    GetSystemTimeAsFileTime(&t);
    return t;
}

template <class Fill>
void Report(DWORD id, Log::EventReportingContext context, Fill&& fill) {
    if (CallFilterEvent(id)) return;
    void* memory = CallAllocateMemory(sizeof(Log::EventArgs));
    if (!memory) return;
    auto* args = new (memory) Log::EventArgs();
    try {
        fill(*args);
    } catch (...) {
        args->~EventArgs();
        CallDeallocateMemory(memory);
        return;
    }
    CallDoReportEvent(id, EventTime(), args, context);
}

std::mutex g_eventLogLock;
HANDLE g_eventSource = nullptr;

}  // namespace

void LogEvent(DWORD id) {
    if (CallFilterEvent(id)) return;
    CallDoReportEvent(id, EventTime(), nullptr, Log::EventReportingContext{nullptr, 0, nullptr});
}

void LogEventHr(DWORD id, HRESULT hr) {
    Report(id, Log::EventReportingContext{nullptr, 0, nullptr}, [&](Log::EventArgs& a) {
        a.args[0].SetLong(hr);
        a.dwCount = 1;
    });
}

void LogErrorRecord(DWORD id, HRESULT hr, const char* source, int line) {
    Report(id, Log::EventReportingContext{source, line, nullptr}, [&](Log::EventArgs& a) {
        a.args[0].SetLong(hr);
        a.dwCount = 1;
    });
}

void LogEventValues(DWORD id, const std::vector<EventValue>& values) {
    Report(id, Log::EventReportingContext{nullptr, 0, nullptr}, [&](Log::EventArgs& a) {
        DWORD n = 0;
        for (const EventValue& v : values) {
            if (n == Log::EventArgs::kMaxArgs) break;
            if (v.isText)
                a.args[n].SetOwnedString(v.text.c_str());
            else
                a.args[n].SetUnsigned(v.number);
            ++n;
        }
        a.dwCount = n;
    });
}

void ReportStatusToEventLog(DWORD code) {
    std::lock_guard lock(g_eventLogLock);
    if (!g_eventSource) g_eventSource = RegisterEventSourceW(nullptr, kEventSource);
    if (!g_eventSource) return;
    WORD type = EVENTLOG_ERROR_TYPE;
    DWORD id = 0xC1060001;
    bool withText = true;
    switch (code) {
        case evs::kTerminated:
            type = EVENTLOG_INFORMATION_TYPE, id = 0x01060004, withText = false;
            break;
        case evs::kInitialised:
            type = EVENTLOG_INFORMATION_TYPE, id = 0x01060003, withText = false;
            break;
        case evs::kTooSoon:
            type = EVENTLOG_WARNING_TYPE, id = 0x81060006, withText = false;
            break;
        case evs::kServiceDisabled:
            id = 0x81060007, withText = false;
            break;
        case evs::kHostTooOld:
            id = 0xC1060002;
            break;
        default:
            break;
    }
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", unsigned(code));
    std::u16string wide(text, text + std::char_traits<char>::length(text));
    LPCWSTR strings[1] = {wide.c_str()};
    if (!ReportEventW(g_eventSource, type, 0, id, nullptr, withText ? 1 : 0, 0,
                      withText ? strings : nullptr, nullptr)) {
        DeregisterEventSource(g_eventSource);
        g_eventSource = nullptr;
    }
}

// The plug-in's status codes in the event log. Its log events go through the log
// event reporter bound at run time (tvglogevent_bound: the plug-in does not import
// the log library).
#include <cstdio>
#include <mutex>

#include "platform/eventlog.h"
#include "storescan.h"

namespace {

std::mutex g_eventLogLock;
HANDLE g_eventSource = nullptr;

}  // namespace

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

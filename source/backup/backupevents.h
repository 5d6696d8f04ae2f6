// How the front end reports a log event: one argument block, filled by the caller.
//
// Thread-safety: any thread.
#pragma once

#include <new>

#include "log/log.h"
#include "platform/wintime.h"

namespace backup {

// Fills one argument block and hands it to the log library; a filtered event costs
// one call.
template <class Fill>
void Report(DWORD id, Fill&& fill) noexcept {
    if (Log::FilterEvent(id)) return;
    void* memory = Log::AllocateMemory(sizeof(Log::EventArgs));
    if (!memory) return;
    auto* args = new (memory) Log::EventArgs();
    try {
        fill(*args);
    } catch (...) {
        args->~EventArgs();
        Log::DeallocateMemory(memory);
        return;
    }
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    Log::DoReportEvent(id, now, args, Log::EventReportingContext{nullptr, 0, nullptr});
}

}  // namespace backup

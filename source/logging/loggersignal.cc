// The logger change signal over a named event and a named shared count.
#include "logging/loggersignal.h"

#include <atomic>

#include "logging/logiface.h"
#include "platform/filemap.h"
#include "platform/handle.h"
#include "platform/sync.h"

namespace logclient {
namespace {
constexpr WCHAR kGenerationName[] = u"TvgLoggerChangeGeneration";
constexpr DWORD kGenerationBytes = 4096;
}  // namespace

CLoggerChangeSignal::~CLoggerChangeSignal() {
    if (generation_) UnmapViewOfFile(generation_);
    if (mapping_) CloseHandle(mapping_);
    if (event_) CloseHandle(event_);
}

bool CLoggerChangeSignal::Open() {
    if (!event_) event_ = CreateEventW(nullptr, TRUE, FALSE, kLoggerChangedEventName);
    if (!mapping_) {
        mapping_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                      kGenerationBytes, kGenerationName);
        if (mapping_)
            generation_ = static_cast<LONG*>(
                MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(LONG)));
    }
    return event_ != nullptr;
}

void CLoggerChangeSignal::RaiseGeneration() {
    if (generation_) std::atomic_ref<LONG>(*generation_).fetch_add(1, std::memory_order_acq_rel);
}

void CLoggerChangeSignal::Pulse() {
    RaiseGeneration();
    if (event_) {
        SetEvent(event_);
        ResetEvent(event_);
    }
}

LONG CLoggerChangeSignal::Generation() const {
    if (!generation_) return 0;
    return std::atomic_ref<LONG>(*generation_).load(std::memory_order_acquire);
}

}  // namespace logclient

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
    if (m_generation) UnmapViewOfFile(m_generation);
    if (m_mapping) CloseHandle(m_mapping);
    if (m_event) CloseHandle(m_event);
}

bool CLoggerChangeSignal::Open() {
    // Manual-reset and initially unsignalled, so one pulse can release several waiting threads.
    // Handles already held are kept, so calling Open again does not leak them.
    if (!m_event) m_event = CreateEventW(nullptr, TRUE, FALSE, kLoggerChangedEventName);
    if (!m_mapping) {
        // Backed by the paging file, so the count starts at 0 when the first process creates it;
        // later ones open the same memory by name.
        m_mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                       kGenerationBytes, kGenerationName);
        if (m_mapping)
            m_generation = static_cast<LONG*>(
                MapViewOfFile(m_mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(LONG)));
    }
    return m_event != nullptr;
}

void CLoggerChangeSignal::RaiseGeneration() {
    // The count lives in memory shared between processes, so the increment must be atomic or
    // simultaneous pulses could lose one.
    if (m_generation) std::atomic_ref<LONG>(*m_generation).fetch_add(1, std::memory_order_acq_rel);
}

void CLoggerChangeSignal::Pulse() {
    // Raised before the event is set, so a thread woken by the pulse already finds the new count.
    RaiseGeneration();
    if (m_event) {
        SetEvent(m_event);
        ResetEvent(m_event);
    }
}

LONG CLoggerChangeSignal::Generation() const {
    if (!m_generation) return 0;
    return std::atomic_ref<LONG>(*m_generation).load(std::memory_order_acquire);
}

}  // namespace logclient

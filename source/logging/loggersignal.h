// The cross-process signal that the logger section changed: the named manual-reset
// event every log client waits on, and beside it a shared generation count that the
// pulser raises before each pulse. A pulse only wakes the threads waiting at that
// moment; a watcher that was busy then still sees the raised count the next time it
// looks, so no change is missed.
//
// Thread-safety: Pulse and Generation may be called from any thread and process.
#pragma once

#include "platform/types.h"

namespace logclient {

class CLoggerChangeSignal {
public:
    CLoggerChangeSignal() = default;
    ~CLoggerChangeSignal();
    CLoggerChangeSignal(const CLoggerChangeSignal&) = delete;
    CLoggerChangeSignal& operator=(const CLoggerChangeSignal&) = delete;

    // Creates or opens the event and the count. The event alone is enough to work; false
    // when it cannot be had.
    bool Open();
    // Raises the count, then sets and at once resets the event.
    void Pulse();
    // Raises the count alone (Pulse's first step).
    void RaiseGeneration();
    // The current count (0 when the count could not be shared).
    LONG Generation() const;
    HANDLE Event() const { return m_event; }

private:
    HANDLE m_event = nullptr;
    HANDLE m_mapping = nullptr;
    LONG* m_generation = nullptr;
};

}  // namespace logclient

// The service's event reports: shown to a test's observer, then reported through
// the shared event shapes (common/eventreport.h).
#include "service/svcevents.h"

#include <atomic>
#include <mutex>
#include <string>

#include "common/eventreport.h"
#include "platform/text.h"

namespace svc {
namespace {

std::mutex g_observerMutex;
EventObserver g_observer;
// Set while an observer is: without one, reporting builds no texts for it.
std::atomic<bool> g_observed{false};

// Shows a report to the test's observer; the texts are made only when one watches.
template <class Texts>
void Notice(DWORD id, Texts&& texts) noexcept {
    if (!g_observed.load(std::memory_order_acquire)) return;
    try {
        std::vector<std::u16string> args = texts();
        std::lock_guard lock(g_observerMutex);
        if (g_observer) g_observer(id, args);
    } catch (...) {
    }
}

}  // namespace

void SetEventObserverForTesting(EventObserver observer) {
    std::lock_guard lock(g_observerMutex);
    g_observer = std::move(observer);
    g_observed.store(bool(g_observer), std::memory_order_release);
}

void ReportEventNoArgs(DWORD eventId) noexcept {
    Notice(eventId, [] { return std::vector<std::u16string>{}; });
    ::ReportEventNoArgs(eventId);
}

void ReportEventWithInt(DWORD eventId, int value) noexcept {
    Notice(eventId, [&] { return std::vector<std::u16string>{platform::DecimalText(value)}; });
    ::ReportEventWithInt(eventId, value);
}

void ReportEventWithUnsigned(DWORD eventId, DWORD value) noexcept {
    Notice(eventId, [&] { return std::vector<std::u16string>{platform::DecimalText(value)}; });
    ::ReportEventWithUnsigned(eventId, value);
}

void ReportEventWithUnsignedAndInt(DWORD eventId, DWORD value, int second) noexcept {
    Notice(eventId, [&] {
        return std::vector<std::u16string>{platform::DecimalText(value),
                                           platform::DecimalText(second)};
    });
    ::ReportEventWithUnsignedAndInt(eventId, value, second);
}

void ReportEventArgs(DWORD eventId, const WCHAR* text, LONG number, int second) noexcept {
    Notice(eventId, [&] {
        return std::vector<std::u16string>{text ? std::u16string(text) : std::u16string(),
                                           platform::DecimalText(number),
                                           platform::DecimalText(second)};
    });
    ::ReportEventArgs(eventId, text, number, second);
}

}  // namespace svc

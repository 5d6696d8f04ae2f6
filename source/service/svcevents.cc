// Event reports over the log library: the filter question first, so that an
// unwanted event costs one call and no allocation.
#include "service/svcevents.h"

#include <atomic>
#include <mutex>
#include <new>
#include <string>

#include "log/log.h"
#include "platform/text.h"
#include "platform/wintime.h"

namespace svc {
namespace {

std::mutex g_observerMutex;
EventObserver g_observer;
// Set while an observer is: without one, reporting builds no texts for it.
std::atomic<bool> g_observed{false};

std::u16string Decimal(long long v) {
    return platform::ToUtf16(std::to_string(v));
}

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

template <class Fill>
void Report(DWORD eventId, bool hasArgs, Fill&& fill) noexcept {
    if (Log::FilterEvent(eventId)) return;
    Log::EventArgs* args = nullptr;
    if (hasArgs) {
        void* mem = Log::AllocateMemory(sizeof(Log::EventArgs));
        if (!mem) return;
        args = new (mem) Log::EventArgs();
        try {
            fill(*args);
        } catch (...) {
            args->~EventArgs();
            Log::DeallocateMemory(mem);
            return;
        }
    }
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    Log::DoReportEvent(eventId, now, args, Log::EventReportingContext{nullptr, 0, nullptr});
}

}  // namespace

void SetEventObserverForTesting(EventObserver observer) {
    std::lock_guard lock(g_observerMutex);
    g_observer = std::move(observer);
    g_observed.store(bool(g_observer), std::memory_order_release);
}

void ReportEventNoArgs(DWORD eventId) noexcept {
    Notice(eventId, [] { return std::vector<std::u16string>{}; });
    Report(eventId, false, [](Log::EventArgs&) {});
}

void ReportEventWithInt(DWORD eventId, int value) noexcept {
    Notice(eventId, [&] { return std::vector<std::u16string>{Decimal(value)}; });
    Report(eventId, true, [&](Log::EventArgs& a) { a.SetArgs(value); });
}

void ReportEventWithUnsigned(DWORD eventId, DWORD value) noexcept {
    Notice(eventId, [&] { return std::vector<std::u16string>{Decimal(value)}; });
    Report(eventId, true, [&](Log::EventArgs& a) { a.SetArgs(value); });
}

void ReportEventWithUnsignedAndInt(DWORD eventId, DWORD value, int second) noexcept {
    Notice(eventId, [&] { return std::vector<std::u16string>{Decimal(value), Decimal(second)}; });
    Report(eventId, true, [&](Log::EventArgs& a) { a.SetArgs(value, second); });
}

void ReportEventArgs(DWORD eventId, const WCHAR* text, LONG number, int second) noexcept {
    Notice(eventId, [&] {
        return std::vector<std::u16string>{text ? std::u16string(text) : std::u16string(),
                                           Decimal(number), Decimal(second)};
    });
    Report(eventId, true, [&](Log::EventArgs& a) { a.SetArgs(text, number, second); });
}

}  // namespace svc

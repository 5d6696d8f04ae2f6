// The log event reporter's test observer, shared by both of its bindings (it calls
// nothing of the log library, so a plug-in may take it).
#include <atomic>

#include "common/logevent.h"
#include "platform/text.h"

namespace logevent {
namespace {
std::atomic<EventObserver*> g_observer{nullptr};
}

void SetEventObserverForTesting(EventObserver* observer) {
    g_observer.store(observer);
}

namespace detail {

void Observe(DWORD id, std::span<const EventValue> args) noexcept {
    auto* observer = g_observer.load();
    if (!observer) return;
    try {
        std::vector<std::u16string> texts;
        for (const EventValue& a : args) {
            switch (a.form) {
                case EventValue::Form::kText:
                    texts.emplace_back(a.text);
                    break;
                case EventValue::Form::kNumber:
                    texts.push_back(a.kind == Log::kArgUnsigned
                                        ? platform::DecimalText(a.number)
                                        : platform::DecimalText(LONG(a.number)));
                    break;
                case EventValue::Form::kGuid: {
                    WCHAR buf[64] = {};
                    StringFromGUID2(a.guid, buf, 64);
                    texts.push_back(buf);
                    break;
                }
            }
        }
        (*observer)(id, texts);
    } catch (...) {
    }
}

}  // namespace detail
}  // namespace logevent

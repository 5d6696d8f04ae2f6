#include "common/logevent.h"

#include <atomic>
#include <new>

#include "log/log.h"
#include "platform/text.h"
#include "platform/wintime.h"

namespace logevent {
namespace {
std::atomic<EventObserver*> g_observer{nullptr};
}

void SetEventObserverForTesting(EventObserver* observer) {
    g_observer.store(observer);
}

void Report(DWORD id, std::initializer_list<EventValue> args, const char* unit, int line) noexcept {
    try {
        if (auto* observer = g_observer.load()) {
            std::vector<std::u16string> texts;
            for (const auto& a : args)
                texts.push_back(a.isText ? a.text
                                         : platform::ToUtf16(std::to_string(LONG(a.number))));
            (*observer)(id, texts);
        }
        if (Log::FilterEvent(id)) return;
        void* mem = Log::AllocateMemory(sizeof(Log::EventArgs));
        if (!mem) return;
        auto* block = new (mem) Log::EventArgs();
        try {
            for (const auto& a : args) {
                if (block->dwCount >= Log::EventArgs::kMaxArgs) break;
                if (a.isText)
                    block->args[block->dwCount].SetOwnedString(a.text.c_str());
                else
                    block->args[block->dwCount].SetLong(LONG(a.number));
                ++block->dwCount;
            }
        } catch (...) {
            block->~EventArgs();
            Log::DeallocateMemory(mem);
            return;
        }
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        Log::DoReportEvent(id, now, block, Log::EventReportingContext{unit, line, nullptr});
    } catch (...) {
    }
}

}  // namespace logevent

// The report generators' log events: identifiers and the one reporting helper, which
// asks the log library first and builds nothing for an unwanted event.
//
// Thread-safety: callable from any thread; the test observer is swapped atomically
// and must outlive its installation.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/guid.h"
#include "platform/types.h"

namespace reporters {

namespace ev {
inline constexpr DWORD kStepRunning = 0x4CB12013;   // step name
inline constexpr DWORD kStepDone = 0x4CB12014;      // step name
inline constexpr DWORD kStepFailed = 0xCCB12015;    // step name, HRESULT
inline constexpr DWORD kFolderFailed = 0xCCB12016;  // folder, HRESULT
}  // namespace ev

// One argument: a text, or a 32-bit number.
struct EventValue {
    EventValue(const std::u16string& t) : isText(true), text(t) {}
    EventValue(const char16_t* t) : isText(true), text(t ? t : u"") {}
    EventValue(DWORD n) : number(n) {}
    EventValue(HRESULT n) : number(DWORD(n)) {}
    bool isText = false;
    std::u16string text;
    DWORD number = 0;
};

// Reports one event; `unit` and `line` name the reporting place when given.
void Report(DWORD id, std::initializer_list<EventValue> args = {}, const char* unit = nullptr,
            int line = 0) noexcept;

// Test support: every report, as its identifier and argument texts.
using EventObserver = std::function<void(DWORD, const std::vector<std::u16string>&)>;
void SetEventObserverForTesting(EventObserver* observer);

}  // namespace reporters

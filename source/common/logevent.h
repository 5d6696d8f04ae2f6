// One log event with any number of text and number arguments: the library is asked
// first, so an unwanted event builds nothing. Components with events of their own
// (the report manager, the report generators) report through it.
//
// Thread-safety: callable from any thread; the test observer is swapped atomically
// and must outlive its installation. Each library that links this code has its own
// observer.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/types.h"

namespace logevent {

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

}  // namespace logevent

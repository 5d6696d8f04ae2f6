// The report manager's log events: identifiers and the one reporting helper, which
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

namespace reports {

namespace ev {
inline constexpr DWORD kInitDone = 0x4CB10001;
inline constexpr DWORD kTermBegins = 0x4CB10003;
inline constexpr DWORD kTermDone = 0x4CB10004;
inline constexpr DWORD kReloadBegins = 0x4CB10005;
inline constexpr DWORD kReloadDone = 0x4CB10006;
inline constexpr DWORD kRunDone = 0x4CB10009;
inline constexpr DWORD kStartCalled = 0x4CB11007;
inline constexpr DWORD kStartBusy = 0x4CB1100A;
inline constexpr DWORD kStartQueued = 0x4CB1100B;
inline constexpr DWORD kTasksCreating = 0x4CB1100D;
inline constexpr DWORD kTasksRemoving = 0x4CB1100E;
inline constexpr DWORD kTaskFired = 0x4CB11010;
inline constexpr DWORD kTaskStarted = 0x4CB11012;
inline constexpr DWORD kEnumListed = 0x4CB1200C;
inline constexpr DWORD kInitFailed = 0xCCB11002;
inline constexpr DWORD kRunFailed = 0xCCB11008;
inline constexpr DWORD kTaskStartFailed = 0xCCB12011;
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

// A GUID in registry form with braces.
std::u16string GuidText(const GUID& id);

// Test support: every report, as its identifier and argument texts.
using EventObserver = std::function<void(DWORD, const std::vector<std::u16string>&)>;
void SetEventObserverForTesting(EventObserver* observer);

}  // namespace reports

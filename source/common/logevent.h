// The one way a component reports a log event: an identifier and up to ten
// arguments, each a text or a number of one of the log's argument kinds. The library
// is asked first, so an unwanted event builds nothing; an event without arguments
// carries no argument block. Reporting never fails visibly: a filtered event, a
// missing block or a text that cannot be copied all end silently.
//
// Two bindings of the same calls: components that link the log library get
// `tvgcommon`'s, which calls it directly; the mail plug-ins, which bind the log
// library at run time, link `tvglogevent_bound`, which calls through the log stub's
// table (common/logstub.h) and stays silent until the libraries are loaded.
//
// Thread-safety: callable from any thread; the test observer is swapped atomically
// and must outlive its installation. Each library that links this code has its own
// observer.
#pragma once

#include <cstring>
#include <functional>
#include <initializer_list>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"
#include "platform/guid.h"
#include "platform/oleauto.h"
#include "platform/types.h"
#include "platform/wintime.h"

namespace logevent {

// One argument. A number is the log's signed kind unless made otherwise; `kind` is
// the argument kind the block carries (some readers know kinds of their own). A text
// is referred to, not copied, until the event is wanted: it must outlive the call (a
// temporary of the call's own expression does).
struct EventValue {
    enum class Form { kText, kNumber, kGuid };

    EventValue(std::u16string_view t) : text(t) {}
    EventValue(const std::u16string& t) : text(t) {}
    EventValue(const char16_t* t) : text(t ? t : u"") {}
    EventValue(LONG n) : form(Form::kNumber), kind(Log::kArgLong), number(DWORD(n)) {}  // HRESULT
    EventValue(DWORD n) : form(Form::kNumber), kind(Log::kArgLong), number(n) {}

    Form form = Form::kText;
    DWORD kind = Log::kArgOwnedString;
    DWORD number = 0;
    std::u16string_view text;
    GUID guid{};
};

inline EventValue Number(DWORD kind, DWORD value) {
    EventValue v(value);
    v.kind = kind;
    return v;
}
// The log's unsigned and int kinds.
inline EventValue Unsigned(DWORD value) {
    return Number(Log::kArgUnsigned, value);
}
inline EventValue Int(int value) {
    return Number(Log::kArgInt, DWORD(value));
}
// A text stored under another kind than the log's own text kind.
inline EventValue TextOfKind(DWORD kind, std::u16string_view text) {
    EventValue v(text);
    v.kind = kind;
    return v;
}
inline EventValue Guid(DWORD kind, const GUID& value) {
    EventValue v(DWORD(0));
    v.form = EventValue::Form::kGuid;
    v.kind = kind;
    v.guid = value;
    return v;
}

// Reports one event; `unit` and `line` name the reporting place when given. At most
// ten arguments are carried, the rest are dropped.
void Report(DWORD id, std::span<const EventValue> args, const char* unit = nullptr,
            int line = 0) noexcept;
inline void Report(DWORD id, std::initializer_list<EventValue> args = {},
                   const char* unit = nullptr, int line = 0) noexcept {
    Report(id, std::span<const EventValue>(args.begin(), args.size()), unit, line);
}

// Test support: every report, as its identifier and argument texts (numbers in
// decimal, signed unless of the unsigned kind).
using EventObserver = std::function<void(DWORD, const std::vector<std::u16string>&)>;
void SetEventObserverForTesting(EventObserver* observer);

// The binding's work, shared by both bindings: `Entry` names the log library's four
// calls (FilterEvent, AllocateMemory, DeallocateMemory, DoReportEvent).
namespace detail {

void Observe(DWORD id, std::span<const EventValue> args) noexcept;

// Only the text copy can fail (std::bad_alloc).
inline void Store(Log::EventArg& slot, const EventValue& v) {
    switch (v.form) {
        case EventValue::Form::kText: {
            // Up to the first null, as a C string would end there.
            std::u16string_view t = v.text.substr(0, v.text.find(u'\0'));
            BSTR copy = SysAllocStringLen(t.data(), UINT(t.size()));
            if (!copy) throw std::bad_alloc();
            slot.Clear();
            slot.text = copy;
            break;
        }
        case EventValue::Form::kNumber:
            slot.Clear();
            std::memcpy(slot.value, &v.number, sizeof v.number);
            break;
        case EventValue::Form::kGuid:
            slot.Clear();
            static_assert(sizeof(GUID) <= sizeof(slot.value));
            std::memcpy(slot.value, &v.guid, sizeof(GUID));
            break;
    }
    slot.dwType = v.kind;
}

template <class Entry>
void Deliver(DWORD id, std::span<const EventValue> args, const char* unit, int line) noexcept {
    Observe(id, args);
    if (Entry::FilterEvent(id)) return;
    Log::EventArgs* block = nullptr;
    void* memory = nullptr;
    if (!args.empty()) {
        memory = Entry::AllocateMemory(sizeof(Log::EventArgs));
        if (!memory) return;
        block = new (memory) Log::EventArgs();
        try {
            for (const EventValue& a : args) {
                if (block->dwCount == Log::EventArgs::kMaxArgs) break;
                Store(block->args[block->dwCount], a);
                ++block->dwCount;
            }
        } catch (...) {
            block->~EventArgs();
            Entry::DeallocateMemory(memory);
            return;
        }
    }
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    Entry::DoReportEvent(id, now, block, Log::EventReportingContext{unit, line, nullptr});
}

}  // namespace detail
}  // namespace logevent

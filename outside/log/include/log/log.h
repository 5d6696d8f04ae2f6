// The log library: routes numbered events to registered sinks under filtering
// rules. Components report an event by asking FilterEvent first (an unwanted event
// must cost nothing), then building an argument block from AllocateMemory and
// handing it with the event to DoReportEvent, which takes it over. Sinks derive
// from Log::Sink; the library owns every sink it accepted, gives it a formatter,
// opens it at Start and destroys it at Stop.
//
// Routing: an event's category is bits 20-28 of its identifier, its level follows
// its severity bits 31-30 (3 error -> level 1, 2 warning -> 2, 1 information -> 3,
// 0 success -> 4). A rule for that category admits the event when rule.level is at
// least the event's level; the admitted event goes to every sink whose destination
// mask shares a bit with the destinations of the admitting rules, and to every sink
// whose mask is 0 (the raw file, which takes all admitted events). A category
// without any rule admits errors only, to every destination. Before Start, after
// Stop or without sinks every event is filtered out. Delivery runs on the library's
// own thread, one event at a time, so a sink's Write is never called concurrently.
//
// Plain C names (for binding with dlsym; the mail plug-ins and the installer load
// the library at run time):
//   LogStart -> Log::Start                 LogStop -> Log::Stop
//   LogAddSink -> Log::AddSink             LogExchangeSink -> Log::ExchangeSink
//   LogFilterEvent -> Log::FilterEvent     LogDoReportEvent -> Log::DoReportEvent
//   LogAllocateMemory -> Log::AllocateMemory
//   LogDeallocateMemory -> Log::DeallocateMemory
//   LogSetFilteringRules -> Log::SetFilteringRules
//   GenerateDefaultFilteringRules -> Log::GenerateDefaultFilteringRules
//   FreeDefaultFilteringRules -> Log::FreeFilteringRules
//   LogGetFacilityEnum / LogGetCategoryEnum / LogGetLevelEnum -> Log::Get*Enum
// The array from GenerateDefaultFilteringRules is released with
// FreeDefaultFilteringRules (this platform has no VirtualFree for it).
//
// Thread safety: every function may be called from any thread at once. The record
// types below are plain values owned by one thread until handed to DoReportEvent.
#pragma once

#include <cstddef>
#include <cstring>
#include <new>

#include "log/filteringrule.h"
#include "platform/hresult.h"
#include "platform/oleauto.h"
#include "platform/types.h"

#define LOG_API __attribute__((visibility("default")))

namespace Log {

// Sink destinations (bits of a sink's destination mask and of a rule's destination).
enum Destination : DWORD {
    kDestRawFile = 0,
    kDestEventLog = 1,
    kDestServiceLog = 2,
    kDestStatistics = 16,
    kDestOutbreakPreventer = 32,
    kDestDebugOutput = 64,
    kDestAntiSpamLog = 128,
    kDestEventBroker = 256,
    kDestAll = 0xFFFFFFFFu,
};

// What Sink::Write answers.
enum WriteResult : int {
    kWritten = 1,
    kForwarded = 2,
    kNoRecord = 3,
    kFailed = 4,
};

// Rule levels, in the order GetLevelEnum lists them.
enum Level : int {
    kLevelNone = 0,
    kLevelErrors = 1,
    kLevelWarnings = 2,
    kLevelInformation = 3,
    kLevelAll = 4,
};

inline constexpr DWORD EventCategory(DWORD eventId) {
    return (eventId >> 20) & 0x1FF;
}
inline constexpr DWORD EventSeverity(DWORD eventId) {
    return eventId >> 30;
}
inline constexpr int EventLevel(DWORD eventId) {
    return 4 - int(EventSeverity(eventId));
}

// Argument kinds (the text rule of each is the log client's).
enum ArgKind : DWORD {
    kArgNone = 0,
    kArgLong = 1,
    kArgUnsigned = 2,
    kArgInt = 3,
    kArgOwnedString = 7,
    kArgFileTime = 9,
    kArgGuid = 10,
};

// One event argument: a value area, its kind, the argument's text (made by the log
// side on first use, or set directly for kind 7) and a second text slot.
struct EventArg {
    BYTE value[20];
    DWORD dwType;
    BSTR text;
    BSTR text2;

    EventArg() noexcept : value{}, dwType(kArgNone), text(nullptr), text2(nullptr) {}
    ~EventArg() {
        Clear();
        SysFreeString(text2);
    }
    EventArg(const EventArg&) = delete;
    EventArg& operator=(const EventArg&) = delete;

    // Frees the text; the value area is zeroed once a kind was set (the kind stays).
    void Clear() noexcept {
        SysFreeString(text);
        text = nullptr;
        if (dwType != kArgNone) std::memset(value, 0, sizeof value);
    }
    void SetLong(LONG v) noexcept { SetValue(kArgLong, &v); }
    void SetUnsigned(DWORD v) noexcept { SetValue(kArgUnsigned, &v); }
    void SetInt(int v) noexcept { SetValue(kArgInt, &v); }
    // Copies the string at once; null is stored as the empty string. Throws
    // std::bad_alloc when the copy cannot be made.
    void SetOwnedString(const WCHAR* s) {
        Clear();
        BSTR copy = SysAllocString(s ? s : u"");
        if (!copy) throw std::bad_alloc();
        text = copy;
        dwType = kArgOwnedString;
    }

private:
    void SetValue(DWORD kind, const void* v4) noexcept {
        Clear();
        std::memcpy(value, v4, 4);
        dwType = kind;
    }
};

// The argument block of one event: a count (0 to 10) and ten arguments.
struct EventArgs {
    static constexpr DWORD kMaxArgs = 10;
    DWORD dwCount;
    EventArg args[kMaxArgs];

    EventArgs() noexcept : dwCount(0) {}
    EventArgs(const EventArgs&) = delete;
    EventArgs& operator=(const EventArgs&) = delete;

    void SetArgs(DWORD u) noexcept {
        args[0].SetUnsigned(u);
        dwCount = 1;
    }
    void SetArgs(int i) noexcept {
        args[0].SetInt(i);
        dwCount = 1;
    }
    void SetArgs(DWORD u, int i) noexcept {
        args[0].SetUnsigned(u);
        args[1].SetInt(i);
        dwCount = 2;
    }
    void SetArgs(const WCHAR* s, LONG l, int i) {
        args[0].SetOwnedString(s);
        args[1].SetLong(l);
        args[2].SetInt(i);
        dwCount = 3;
    }
};

// Where an event was reported from. The file text must outlive the event (a
// literal); the source text is made by the formatter on first use and freed by the
// library after delivery.
struct EventReportingContext {
    const char* file;
    int line;
    BSTR text;
};

// What a sink's Write receives.
struct EventRecord {
    DWORD eventId;
    FILETIME time;
    const WCHAR* const* descriptor;  // message descriptor table, or null
    EventArgs* args;                 // or null
    EventReportingContext context;
};

// Category number and display name, as the formatter's category column uses them.
struct CategoryName {
    DWORD category;
    const WCHAR* name;
};

// The library's category-name table. The table is fixed for the library's life;
// Lock/Unlock bracket a reader's use as the formatter's contract asks.
class LOG_API CategoryNameProvider {
public:
    void Lock() const noexcept {}
    void Unlock() const noexcept {}
    void GetCategoryTable(const CategoryName** table, DWORD* count) const noexcept;
};

// The formatter the library puts into every registered sink. The library makes and
// frees it with its buffers; the two formatting operations are the log client's
// line format and are defined by the log client.
class LOG_API Formatter {
public:
    static constexpr DWORD kOutputChars = 10241;
    static constexpr DWORD kScratchBytes = 4096;

    explicit Formatter(const CategoryNameProvider* provider);
    ~Formatter();
    Formatter(const Formatter&) = delete;
    Formatter& operator=(const Formatter&) = delete;

    const WCHAR* FormatLogRecord(EventRecord* record, DWORD formatType);
    BSTR FormatSourceText(EventReportingContext* context);

    WCHAR* output;
    char* scratch;
    const CategoryNameProvider* provider;
    DWORD length;
    const CategoryName* categories;
    DWORD categoryCount;
};

LOG_API void* AllocateMemory(UINT size) noexcept;
LOG_API void DeallocateMemory(void* p) noexcept;

// Base of every sink. Sinks live in memory from AllocateMemory (operator new of
// this class takes it from there, delete gives it back), so the library can
// destroy any sink whatever library made it.
class LOG_API Sink {
public:
    Sink(DWORD destination, DWORD formatType, BYTE flag = 0) noexcept
        : m_dwDestination(destination),
          m_dwFormatType(formatType),
          m_pFormatter(nullptr),
          m_bFlag(flag) {}
    virtual ~Sink();
    virtual bool Open() { return true; }
    virtual bool Close() { return true; }
    virtual bool Query(DWORD value) { return true; }
    virtual int Write(EventRecord* record) = 0;
    // Called on the delivery thread once the queue has run dry: a sink that holds
    // records back to write them together writes them now.
    virtual void Idle() {}

    DWORD Destination() const noexcept { return m_dwDestination; }
    DWORD FormatType() const noexcept { return m_dwFormatType; }
    Formatter* GetFormatter() const noexcept { return m_pFormatter; }
    BYTE Flag() const noexcept { return m_bFlag; }

    static void* operator new(std::size_t size) {
        void* p = AllocateMemory(static_cast<UINT>(size));
        if (!p) throw std::bad_alloc();
        return p;
    }
    static void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
        return AllocateMemory(static_cast<UINT>(size));
    }
    static void* operator new(std::size_t, void* where) noexcept { return where; }
    static void operator delete(void* p) noexcept { DeallocateMemory(p); }
    static void operator delete(void* p, const std::nothrow_t&) noexcept { DeallocateMemory(p); }
    static void operator delete(void*, void*) noexcept {}

protected:
    DWORD m_dwDestination;
    DWORD m_dwFormatType;
    Formatter* m_pFormatter;  // set by the library on registration
    BYTE m_bFlag;             // the sink's own; the library does not interpret it

private:
    friend struct SinkAccess;
};

// One entry of an enumeration: name and description are the library's own and stay
// valid for the library's life.
struct EnumItem {
    const WCHAR* name;
    const WCHAR* description;
    int id;
};

// A walk over facilities (modules), categories or levels. A returned enumerator
// stands on its first item; the caller releases it with DeallocateMemory.
class Enumerator {
public:
    void GetItem(const WCHAR** name, const WCHAR** description, int* id) const noexcept {
        const EnumItem& it = items[position];
        if (name) *name = it.name;
        if (description) *description = it.description;
        if (id) *id = it.id;
    }
    // Advances; non-zero once no item is left.
    int MoveNext() noexcept {
        if (position + 1 >= count) {
            position = count - 1;
            return 1;
        }
        ++position;
        return 0;
    }

    const EnumItem* items;
    DWORD count;
    DWORD position;
};

LOG_API HRESULT Start();
LOG_API HRESULT Stop();
// True: the library owns the sink. False: the caller destroys it.
LOG_API bool AddSink(Sink* sink);
// Replaces the registered sink of the same destination mask and format type (or
// adds the sink when there is none); false as for AddSink.
LOG_API bool ExchangeSink(Sink* sink);
// True: the event is filtered out and the caller should build nothing.
LOG_API bool FilterEvent(DWORD eventId) noexcept;
// Takes over args (from AllocateMemory, or null) and context.text.
LOG_API void DoReportEvent(DWORD eventId, FILETIME time, EventArgs* args,
                           EventReportingContext context) noexcept;
LOG_API HRESULT GenerateDefaultFilteringRules(FilteringRule** rules, UINT* count,
                                              int levelSelector) noexcept;
LOG_API void FreeFilteringRules(FilteringRule* rules) noexcept;
// Copies the rules; they replace every rule set before.
LOG_API HRESULT SetFilteringRules(const FilteringRule* rules, UINT count) noexcept;
// Null when there is nothing to list or no memory.
LOG_API Enumerator* GetFacilityEnum() noexcept;
LOG_API Enumerator* GetCategoryEnum(int facility) noexcept;
LOG_API Enumerator* GetLevelEnum() noexcept;
LOG_API const CategoryNameProvider* GetCategoryNameProvider() noexcept;

}  // namespace Log

// The plain names, for dlsym.
extern "C" {
LOG_API HRESULT LogStart();
LOG_API HRESULT LogStop();
LOG_API bool LogAddSink(Log::Sink* sink);
LOG_API bool LogExchangeSink(Log::Sink* sink);
LOG_API bool LogFilterEvent(DWORD eventId);
LOG_API void LogDoReportEvent(DWORD eventId, FILETIME time, Log::EventArgs* args,
                              Log::EventReportingContext context);
LOG_API void* LogAllocateMemory(UINT size);
LOG_API void LogDeallocateMemory(void* p);
LOG_API HRESULT LogSetFilteringRules(const FilteringRule* rules, UINT count);
LOG_API HRESULT GenerateDefaultFilteringRules(FilteringRule** rules, UINT* count,
                                              int levelSelector);
LOG_API void FreeDefaultFilteringRules(FilteringRule* rules);
LOG_API Log::Enumerator* LogGetFacilityEnum();
LOG_API Log::Enumerator* LogGetCategoryEnum(int facility);
LOG_API Log::Enumerator* LogGetLevelEnum();
}

// Function types of the plain names, for code that binds them at run time.
using LogFilterEventFn = bool (*)(DWORD);
using LogDoReportEventFn = void (*)(DWORD, FILETIME, Log::EventArgs*, Log::EventReportingContext);
using LogAllocateMemoryFn = void* (*)(UINT);
using LogDeallocateMemoryFn = void (*)(void*);
using GenerateDefaultFilteringRulesFn = HRESULT (*)(FilteringRule**, UINT*, int);
using FreeDefaultFilteringRulesFn = void (*)(FilteringRule*);

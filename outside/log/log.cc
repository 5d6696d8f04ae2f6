// The log library's engine: the rule table, the sink list and the delivery thread.
//
// FilterEvent reads one atomic word of a fixed table (category x level), so an
// unwanted event costs no lock and no allocation. Admitted events are queued and
// delivered by one thread, which writes to the sinks under the sink lock; sink
// registration takes the same lock, so a sink is never written while it is being
// replaced. The queue is bounded: a producer waits when the delivery thread falls
// that far behind, except the delivery thread itself (a sink that logs).
#include "log/log.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

namespace Log {

// An event passes from the reporting thread through Engine::Report into a bounded queue, from
// which Deliver takes it and offers it to the sinks. ApplyRules folds the rule list into a flat
// table of admission bits and destination masks; Filter and Report read that same table. Most of
// the free functions, and through them the C names, forward to the single Engine, which keeps
// separate locks for its lifetime, queue, sinks and rule updates. Stop destroys the registered
// sinks, so a later Start has nothing to write to until sinks are added again.
struct SinkAccess {
    static void SetFormatter(Sink* s, Formatter* f) { s->m_pFormatter = f; }
};

namespace {

// Known categories, grouped by module (the "source" of a rule).
struct CategoryInfo {
    int category;
    // Becomes a default rule's source and is the number GetCategoryEnum matches. It may differ
    // from the category: 203 belongs to module 209.
    int module;
    const WCHAR* name;
};

// The default rules, the category lists and the anti-spam test derive from this table.
// kCategoryNames and kFacilities are separate tables, so a new category or module has to be
// entered there as well.
constexpr CategoryInfo kCategories[] = {
    {200, 200, u"Проверка хранилища"},  {201, 200, u"Результаты проверки"},
    {202, 202, u"Резервное хранилище"}, {203, 209, u"Антиспам"},
    {204, 204, u"Менеджер проверки"},   {207, 207, u"Служба"},
    {208, 208, u"Конфигурация"},        {210, 210, u"Уведомления"},
};

constexpr CategoryName kCategoryNames[] = {
    {200, u"Проверка хранилища"}, {201, u"Результаты проверки"}, {202, u"Резервное хранилище"},
    {203, u"Антиспам"},           {204, u"Менеджер проверки"},   {207, u"Служба"},
    {208, u"Конфигурация"},       {210, u"Уведомления"},
};

constexpr EnumItem kFacilities[] = {
    {u"Проверка хранилища Exchange", u"Модуль проверки почтовых хранилищ", 200},
    {u"Резервное хранилище", u"Резервное копирование объектов", 202},
    {u"Менеджер проверки", u"Очереди и потоки проверки", 204},
    {u"Служба", u"Служба и её компоненты", 207},
    {u"Конфигурация", u"Менеджер конфигурации", 208},
    {u"Антиспам", u"Фильтрация спама", 209},
    {u"Уведомления", u"Отправка уведомлений", 210},
};

constexpr EnumItem kLevels[] = {
    {u"Отключено", u"Не записывать события", kLevelNone},
    {u"Ошибки", u"Только ошибки", kLevelErrors},
    {u"Предупреждения", u"Ошибки и предупреждения", kLevelWarnings},
    {u"Информация", u"Ошибки, предупреждения и сведения", kLevelInformation},
    {u"Все события", u"Все события, включая трассировку", kLevelAll},
};

// Every destination: an event admitted for all of them is written once into the
// process's files, the anti-spam log holding the anti-spam module's categories and the
// service log the others (the raw file takes what neither took). The debug output is
// left out: it would be the same lines again, in a file of its own on this platform;
// a rule that names it gets it. Every other destination gets it as before.
constexpr DWORD kFileDestinations = DWORD(kDestServiceLog) | DWORD(kDestAntiSpamLog);

// A category missing from the table counts as not anti-spam, so EveryDestination sends it to the
// service log.
bool IsAntiSpamCategory(int category) {
    for (const CategoryInfo& c : kCategories)
        if (c.category == category) return c.module == 209;
    return false;
}

// Category 203 yields 0xFFFFFFBD (bits 64 and 2 removed), category 207 yields 0xFFFFFF3F (bits 64
// and 128 removed).
DWORD EveryDestination(int category) {
    return DWORD(kDestAll) & ~DWORD(kDestDebugOutput) &
           ~DWORD(IsAntiSpamCategory(category) ? kDestServiceLog : kDestAntiSpamLog);
}

// Only the exact all-ones mask, -1 in the signed field, is narrowed. Any other mask passes
// unchanged, which is how a rule can name the debug output.
DWORD RuleDestination(int category, std::int32_t destination) {
    return DWORD(destination) == DWORD(kDestAll) ? EveryDestination(category) : DWORD(destination);
}

// One category's routing: per event level, bit 32 set when admitted, low 32 bits
// the destination mask.
constexpr std::uint64_t kAdmitted = std::uint64_t(1) << 32;
// Matches the nine bits EventCategory extracts, so an event identifier cannot index past the
// table.
constexpr int kCategoryCount = 512;
constexpr std::size_t kQueueLimit = 65536;

// A registered sink with the formatter made for it; Destroy frees both. While open is false,
// Deliver tries Open again whenever an event is due for the sink.
struct Slot {
    Sink* sink;
    Formatter* formatter;
    bool open;
};

// The entry owns args and context.text until Discard. The destinations are fixed when the event is
// reported, so later rule changes do not reroute what is already queued.
struct Queued {
    DWORD id;
    FILETIME time;
    EventArgs* args;
    EventReportingContext context;
    DWORD destinations;
};

// Lets Report recognise a call made from inside a sink. Waiting for room there would never end,
// since this thread is the one that makes room.
thread_local bool t_onDeliveryThread = false;

// The block's memory comes from AllocateMemory, so the destructor, which frees the argument
// strings, is run by hand before the memory goes back.
void DestroyArgs(EventArgs* args) noexcept {
    if (!args) return;
    args->~EventArgs();
    DeallocateMemory(args);
}

class Engine {
public:
    // With no rules this fills in the errors-only default for each category; the zeroed table
    // alone would admit nothing.
    Engine() { ApplyRules(nullptr, 0); }
    // The worker has to be joined before members go: the queue and its condition variables are
    // declared after worker_ and so are destroyed before it.
    ~Engine() { Stop(); }

    bool Filter(DWORD id) const noexcept {
        if (!running_.load(std::memory_order_acquire) ||
            sinkCount_.load(std::memory_order_acquire) == 0)
            return true;
        return !(Route(id) & kAdmitted);
    }

    // Takes ownership on every path: the event is either queued or discarded here.
    void Report(DWORD id, FILETIME time, EventArgs* args, EventReportingContext ctx) noexcept {
        std::uint64_t route = Route(id);
        // Rules or running state may have changed since the caller asked Filter, so both are
        // tested again.
        if (!running_.load(std::memory_order_acquire) || !(route & kAdmitted)) {
            Discard(args, ctx);
            return;
        }
        std::unique_lock lock(queueMutex_);
        // The wait also ends when accepting_ turns false, so Stop cannot leave a producer blocked
        // on a full queue.
        if (!t_onDeliveryThread)
            notFull_.wait(lock, [&] { return queue_.size() < kQueueLimit || !accepting_; });
        if (!accepting_) {
            lock.unlock();
            Discard(args, ctx);
            return;
        }
        // The function is noexcept, so an allocation failure escaping from the queue would end the
        // process; the event is dropped instead.
        try {
            queue_.push_back(Queued{id, time, args, ctx, DWORD(route & 0xFFFFFFFFu)});
        } catch (...) {
            lock.unlock();
            Discard(args, ctx);
            return;
        }
        notEmpty_.notify_one();
    }

    HRESULT Start() {
        std::lock_guard life(lifeMutex_);
        if (running_.load()) return S_OK;
        {
            // Must precede the thread's creation: Deliver returns at once if it finds the queue
            // empty and accepting_ false.
            std::lock_guard q(queueMutex_);
            accepting_ = true;
        }
        try {
            worker_ = std::jthread([this] { Deliver(); });
        } catch (...) {
            std::lock_guard q(queueMutex_);
            accepting_ = false;
            return E_FAIL;
        }
        {
            // Opens sinks registered before the start. A failed Open does not fail Start; the slot
            // stays closed and Deliver retries.
            std::lock_guard s(sinkMutex_);
            for (Slot& slot : slots_)
                if (!slot.open) slot.open = slot.sink->Open();
        }
        // Set last, so events are turned away until the sinks have had their first Open.
        running_.store(true, std::memory_order_release);
        return S_OK;
    }

    // Drains the queue, closes and destroys every sink.
    HRESULT Stop() {
        // The order matters: refuse new events, let the worker empty the queue, join it, and only
        // then destroy the sinks it writes to. A sink must not call this from Write, because the
        // join would wait for its own thread.
        std::lock_guard life(lifeMutex_);
        running_.store(false, std::memory_order_release);
        {
            std::lock_guard q(queueMutex_);
            // Changed under the queue lock so that a thread between testing its wait condition and
            // going to sleep cannot miss the notification.
            accepting_ = false;
        }
        notEmpty_.notify_all();
        notFull_.notify_all();
        if (worker_.joinable()) worker_.join();
        std::vector<Slot> old;
        {
            std::lock_guard s(sinkMutex_);
            // Taking the list out under the lock lets the sinks' Close and destructors run without
            // holding it.
            old.swap(slots_);
            sinkCount_.store(0, std::memory_order_release);
        }
        for (Slot& slot : old) Destroy(slot);
        return S_OK;
    }

    // On false the sink has been neither stored nor deleted and still belongs to the caller.
    bool Add(Sink* sink, bool exchange) {
        if (!sink) return false;
        // The Formatter constructor does not throw when a buffer cannot be allocated, so both
        // pointers are checked here.
        auto* formatter = new (std::nothrow) Formatter(&provider_);
        if (!formatter || !formatter->output || !formatter->scratch) {
            delete formatter;
            return false;
        }
        Slot fresh{sink, formatter, false};
        Slot old{nullptr, nullptr, false};
        {
            std::lock_guard s(sinkMutex_);
            auto it = slots_.end();
            // A plain add leaves the iterator at the end and appends, even if a sink with the same
            // mask and format type is already registered.
            if (exchange)
                it = std::find_if(slots_.begin(), slots_.end(), [&](const Slot& x) {
                    return x.sink->Destination() == sink->Destination() &&
                           x.sink->FormatType() == sink->FormatType();
                });
            if (it == slots_.end()) {
                try {
                    slots_.push_back(fresh);
                } catch (...) {
                    delete formatter;
                    return false;
                }
                it = slots_.end() - 1;
            } else {
                old = *it;
                *it = fresh;
            }
            // Done under the sink lock and before Open, so neither Open nor Write can run without
            // a formatter.
            SinkAccess::SetFormatter(sink, formatter);
            if (running_.load()) it->open = sink->Open();
            sinkCount_.store(DWORD(slots_.size()), std::memory_order_release);
            // The replaced sink is closed only after the new one's Open, so both can be open for a
            // moment. The lock keeps deliveries out meanwhile.
            if (old.sink) Destroy(old);
        }
        return true;
    }

    // Builds the complete table before touching routes_, so a failed call leaves the previous
    // rules in force.
    HRESULT ApplyRules(const FilteringRule* rules, UINT count) noexcept {
        if (count && !rules) return E_POINTER;
        std::vector<std::uint64_t> table;
        std::vector<bool> ruled;
        try {
            // The index is category * 5 + level. EventLevel yields 1 to 4, so the entry for level
            // 0 stays unused.
            table.assign(kCategoryCount * 5, 0);
            ruled.assign(kCategoryCount, false);
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        for (UINT i = 0; i < count; ++i) {
            const FilteringRule& r = rules[i];
            if (r.category < 0 || r.category >= kCategoryCount) continue;
            // Marked even for level 0, so such a rule silences the category completely instead of
            // leaving it the errors-only default.
            ruled[r.category] = true;
            int top = std::clamp(r.level, 0, 4);
            // Rules for one category add up per level: level 1 to destination 2 plus level 3 to
            // destination 1 sends errors to mask 3, but warnings and information only to mask 1.
            for (int level = 1; level <= top; ++level)
                table[r.category * 5 + level] |=
                    kAdmitted | RuleDestination(r.category, r.destination);
        }
        for (int c = 0; c < kCategoryCount; ++c)
            if (!ruled[c]) table[c * 5 + kLevelErrors] = kAdmitted | EveryDestination(c);
        // Keeps two callers from interleaving their tables. Readers take no lock: during the copy
        // they may meet old and new entries side by side, but each entry is read whole.
        std::lock_guard w(rulesMutex_);
        for (int i = 0; i < kCategoryCount * 5; ++i)
            routes_[i].store(table[i], std::memory_order_relaxed);
        return S_OK;
    }

    const CategoryNameProvider* Provider() const noexcept { return &provider_; }

private:
    // Identifier 0x8CF00001 has severity 2, hence level 2, and category 207, so it reads entry 207
    // * 5 + 2 = 1037.
    std::uint64_t Route(DWORD id) const noexcept {
        int level = EventLevel(id);
        return routes_[EventCategory(id) * 5 + level].load(std::memory_order_relaxed);
    }

    static void Discard(EventArgs* args, EventReportingContext ctx) noexcept {
        DestroyArgs(args);
        SysFreeString(ctx.text);
    }

    // The sink goes before its formatter because it holds a pointer to it that its destructor may
    // still use.
    static void Destroy(Slot& slot) noexcept {
        if (slot.open) slot.sink->Close();
        delete slot.sink;
        delete slot.formatter;
        slot = Slot{nullptr, nullptr, false};
    }

    // Holds the queue lock only while taking an entry and the sink lock while writing, so a slow
    // sink does not block producers until the queue is full, and a sink may itself report events.
    void Deliver() {
        t_onDeliveryThread = true;
        for (;;) {
            Queued item;
            bool last = false;
            {
                std::unique_lock lock(queueMutex_);
                notEmpty_.wait(lock, [&] { return !queue_.empty() || !accepting_; });
                // An empty queue after the wait means accepting_ is false; whatever was queued
                // before Stop has been delivered by then.
                if (queue_.empty()) return;
                item = queue_.front();
                queue_.pop_front();
                // Noted at removal. If another event arrives during the write, Idle simply follows
                // that later one.
                last = queue_.empty();
            }
            notFull_.notify_one();
            EventRecord record{item.id, item.time, nullptr, item.args, item.context};
            {
                std::lock_guard s(sinkMutex_);
                // The raw file (mask 0) takes what no other file of the process wrote
                // and what no sink passed on to another process (which files it), so
                // that a line is written once.
                bool filed = false;
                for (Slot& slot : slots_) {
                    DWORD mask = slot.sink->Destination();
                    if (mask == 0 || !(mask & item.destinations)) continue;
                    if (!slot.open) slot.open = slot.sink->Open();
                    if (!slot.open) continue;
                    const int written = slot.sink->Write(&record);
                    // A write to the event log alone (mask 1) leaves filed false, so the raw file
                    // records the event too. The answers kNoRecord and kFailed also leave it
                    // false.
                    if ((written == kWritten && (mask & kFileDestinations)) ||
                        written == kForwarded)
                        filed = true;
                }
                if (!filed)
                    for (Slot& slot : slots_) {
                        if (slot.sink->Destination() != 0) continue;
                        if (!slot.open) slot.open = slot.sink->Open();
                        if (slot.open) slot.sink->Write(&record);
                    }
                if (last)
                    for (Slot& slot : slots_)
                        if (slot.open) slot.sink->Idle();
            }
            // Frees through the record rather than the queue entry, so that source text a
            // formatter stored in the record's context is released as well.
            Discard(record.args, record.context);
        }
    }

    CategoryNameProvider provider_;
    std::atomic<std::uint64_t> routes_[kCategoryCount * 5] = {};
    std::mutex rulesMutex_;
    // Read without a lock by Filter and Report; accepting_ is the queue's own switch and is
    // guarded by queueMutex_.
    std::atomic<bool> running_{false};
    // Mirrors the size of slots_ so that Filter need not take the sink lock.
    std::atomic<DWORD> sinkCount_{0};

    std::mutex lifeMutex_;
    std::jthread worker_;

    std::mutex queueMutex_;
    std::condition_variable notEmpty_, notFull_;
    std::deque<Queued> queue_;
    bool accepting_ = false;

    std::mutex sinkMutex_;
    std::vector<Slot> slots_;
};

// Constructed on first use, which makes calls from other static initialisers work; its destruction
// at exit runs Stop.
Engine& TheEngine() {
    static Engine engine;
    return engine;
}

// An empty list gives null because GetItem reads the current item without a bounds check. The
// items are borrowed and must outlive the enumerator.
Enumerator* MakeEnumerator(const EnumItem* items, DWORD count) noexcept {
    if (count == 0) return nullptr;
    auto* e = static_cast<Enumerator*>(AllocateMemory(sizeof(Enumerator)));
    if (!e) return nullptr;
    e->items = items;
    e->count = count;
    e->position = 0;
    return e;
}

// Category lists per module, built once from kCategories.
struct ModuleCategories {
    int module;
    std::vector<EnumItem> items;
};

// Enumerators point straight into these vectors, so they are static and never change once built.
// Module 200, for example, lists categories 200 and 201.
const std::vector<ModuleCategories>& CategoryLists() {
    static const std::vector<ModuleCategories> lists = [] {
        std::vector<ModuleCategories> out;
        for (const CategoryInfo& c : kCategories) {
            auto it = std::find_if(out.begin(), out.end(),
                                   [&](const ModuleCategories& m) { return m.module == c.module; });
            if (it == out.end()) {
                out.push_back({c.module, {}});
                it = out.end() - 1;
            }
            it->items.push_back({c.name, c.name, c.category});
        }
        return out;
    }();
    return lists;
}

}  // namespace

void CategoryNameProvider::GetCategoryTable(const CategoryName** table,
                                            DWORD* count) const noexcept {
    if (table) *table = kCategoryNames;
    if (count) *count = DWORD(std::size(kCategoryNames));
}

Formatter::Formatter(const CategoryNameProvider* p)
    : output(new (std::nothrow) WCHAR[kOutputChars]),
      scratch(new (std::nothrow) char[kScratchBytes]),
      provider(p),
      length(0),
      categories(nullptr),
      categoryCount(0) {
    if (output) output[0] = 0;
}

Formatter::~Formatter() {
    delete[] output;
    delete[] scratch;
}

// As the first virtual function not defined inside the class, it anchors the class's vtable in
// this library under the usual C++ ABI.
Sink::~Sink() = default;

void* AllocateMemory(UINT size) noexcept {
    return ::operator new(size ? size : 1, std::nothrow);
}

void DeallocateMemory(void* p) noexcept {
    ::operator delete(p);
}

HRESULT Start() {
    return TheEngine().Start();
}
HRESULT Stop() {
    return TheEngine().Stop();
}
bool AddSink(Sink* sink) {
    return TheEngine().Add(sink, false);
}
bool ExchangeSink(Sink* sink) {
    return TheEngine().Add(sink, true);
}
bool FilterEvent(DWORD eventId) noexcept {
    return TheEngine().Filter(eventId);
}

void DoReportEvent(DWORD eventId, FILETIME time, EventArgs* args,
                   EventReportingContext context) noexcept {
    TheEngine().Report(eventId, time, args, context);
}

HRESULT GenerateDefaultFilteringRules(FilteringRule** rules, UINT* count,
                                      int levelSelector) noexcept {
    // Both outputs are cleared before the allocation, so a caller that ignores E_OUTOFMEMORY still
    // sees null and zero.
    if (!rules || !count) return E_POINTER;
    *rules = nullptr;
    *count = 0;
    constexpr std::size_t n = std::size(kCategories);
    auto* out = static_cast<FilteringRule*>(std::malloc(n * sizeof(FilteringRule)));
    if (!out) return E_OUTOFMEMORY;
    // Selectors outside the range are pulled in: -1 gives level 0 and 9 gives level 4.
    int level = std::clamp(levelSelector, int(kLevelNone), int(kLevelAll));
    for (std::size_t i = 0; i < n; ++i)
        out[i] = FilteringRule{kCategories[i].module, kCategories[i].category,
                               std::int32_t(kDestAll), level};
    *rules = out;
    *count = UINT(n);
    return S_OK;
}

// Pairs with the malloc in GenerateDefaultFilteringRules; DeallocateMemory uses operator delete
// and does not fit this array.
void FreeFilteringRules(FilteringRule* rules) noexcept {
    std::free(rules);
}

HRESULT SetFilteringRules(const FilteringRule* rules, UINT count) noexcept {
    return TheEngine().ApplyRules(rules, count);
}

Enumerator* GetFacilityEnum() noexcept {
    return MakeEnumerator(kFacilities, DWORD(std::size(kFacilities)));
}

Enumerator* GetCategoryEnum(int facility) noexcept {
    // The first call builds the lists and may run out of memory. The exception must not leave a
    // noexcept function, so it becomes null, the same answer as for an unknown facility.
    try {
        for (const ModuleCategories& m : CategoryLists())
            if (m.module == facility) return MakeEnumerator(m.items.data(), DWORD(m.items.size()));
    } catch (...) {
    }
    return nullptr;
}

Enumerator* GetLevelEnum() noexcept {
    return MakeEnumerator(kLevels, DWORD(std::size(kLevels)));
}

const CategoryNameProvider* GetCategoryNameProvider() noexcept {
    return TheEngine().Provider();
}

}  // namespace Log

extern "C" {
HRESULT LogStart() {
    return Log::Start();
}
HRESULT LogStop() {
    return Log::Stop();
}
bool LogAddSink(Log::Sink* sink) {
    return Log::AddSink(sink);
}
bool LogExchangeSink(Log::Sink* sink) {
    return Log::ExchangeSink(sink);
}
bool LogFilterEvent(DWORD eventId) {
    return Log::FilterEvent(eventId);
}
// The argument block is consumed even when the event is dropped, so the caller must not touch it
// afterwards.
void LogDoReportEvent(DWORD eventId, FILETIME time, Log::EventArgs* args,
                      Log::EventReportingContext context) {
    Log::DoReportEvent(eventId, time, args, context);
}
void* LogAllocateMemory(UINT size) {
    return Log::AllocateMemory(size);
}
void LogDeallocateMemory(void* p) {
    Log::DeallocateMemory(p);
}
HRESULT LogSetFilteringRules(const FilteringRule* rules, UINT count) {
    return Log::SetFilteringRules(rules, count);
}
HRESULT GenerateDefaultFilteringRules(FilteringRule** rules, UINT* count, int levelSelector) {
    return Log::GenerateDefaultFilteringRules(rules, count, levelSelector);
}
void FreeDefaultFilteringRules(FilteringRule* rules) {
    Log::FreeFilteringRules(rules);
}
Log::Enumerator* LogGetFacilityEnum() {
    return Log::GetFacilityEnum();
}
Log::Enumerator* LogGetCategoryEnum(int facility) {
    return Log::GetCategoryEnum(facility);
}
Log::Enumerator* LogGetLevelEnum() {
    return Log::GetLevelEnum();
}
}

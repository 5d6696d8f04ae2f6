// Event-log, debug-output, forwarding and service receiver sinks.
#include "logging/logsinks.h"

#include <algorithm>
#include <string>
#include <system_error>

#include "logging/logformat.h"
#include "platform/com.h"
#include "platform/debugout.h"
#include "platform/eventlog.h"
#include "platform/oleauto.h"
#include "platform/wintime.h"

namespace logclient {
namespace {

// Decimal text to a number; text that is not a number gives 0.
LONG NumberOf(BSTR text) {
    // A null text counts as 0, like a text without digits.
    if (!text) return 0;
    const WCHAR* p = text;
    while (*p == u' ') ++p;
    // Leading spaces and one sign are skipped first, so " -12" gives -12. Reading stops at the
    // first other character: "12ab" gives 12.
    bool negative = false;
    if (*p == u'-' || *p == u'+') negative = *p++ == u'-';
    long long v = 0;
    for (; *p >= u'0' && *p <= u'9'; ++p) {
        v = v * 10 + (*p - u'0');
        // Stopping past 32 bits keeps v far inside the range of long long however many digits
        // follow. "4294967295" still passes whole and becomes -1 as a LONG.
        if (v > 0xFFFFFFFFll) break;
    }
    return LONG(negative ? -v : v);
}

// The index is not checked here: callers compare ArgumentCount with the highest index they read
// first.
BSTR TextOf(Log::EventArgs* args, DWORD i) {
    return ArgumentText(args->args[i]);
}

// The result is null both for a null object and for one that refuses the interface, so callers
// need a single test.
template <class I>
platform::ComPtr<I> QueryAs(IUnknown* p, REFIID iid) {
    platform::ComPtr<I> out;
    if (p) p->QueryInterface(iid, reinterpret_cast<void**>(out.put()));
    return out;
}

}  // namespace

// Packs the arguments as a one-dimensional BSTR array starting at index 0. Null arguments succeed
// with an empty variant, while arguments with a count of 0 give an array without elements. On
// success the caller must call VariantClear, which frees the array and its texts; on failure the
// variant stays empty.
bool MakeArgsVariant(Log::EventArgs* args, VARIANT* out) {
    VariantInit(out);
    if (!args) return true;
    DWORD count = ArgumentCount(args);
    SAFEARRAY* sa = SafeArrayCreateVector(VT_BSTR, 0, count);
    if (!sa) return false;
    for (DWORD i = 0; i < count; ++i) {
        BSTR text = ArgumentText(args->args[i]);
        LONG index = LONG(i);
        // SafeArrayPutElement stores a copy of the text, so the array does not depend on the
        // event's arguments afterwards. One missing text or failed copy gives up the whole array,
        // so a receiver does not see shifted or partial arguments.
        if (!text || FAILED(SafeArrayPutElement(sa, &index, text))) {
            SafeArrayDestroy(sa);
            return false;
        }
    }
    out->vt = VT_ARRAY | VT_BSTR;
    out->parray = sa;
    return true;
}

// The top two bits of an event id hold its severity: 0x40000001 gives 1 (information), 0x80000001
// gives 2 (warning) and 0xC0000001 gives 3, which falls to the default (error).
WORD EventLogTypeOf(DWORD eventId) {
    switch (eventId >> 30) {
        case 0:
            return EVENTLOG_SUCCESS;
        case 1:
            return EVENTLOG_INFORMATION_TYPE;
        case 2:
            return EVENTLOG_WARNING_TYPE;
        default:
            return EVENTLOG_ERROR_TYPE;
    }
}

// ---- event log --------------------------------------------------------------------

// ---- forwarded mark ------------------------------------------------------------------

CForwardedMark::Key CForwardedMark::KeyOf(const Log::EventRecord* r) {
    // The arguments and source text enter the key as pointers, so it tells one record in memory
    // from another without comparing contents.
    return Key{r->eventId, r->time, r->args, r->context.text};
}

// A null record just removes the mark. The key is copied, so the mark does not read the record
// later.
void CForwardedMark::Set(const Log::EventRecord* record) {
    std::lock_guard l(m_lock);
    m_set = record != nullptr;
    if (record) m_key = KeyOf(record);
}

void CForwardedMark::Clear() {
    std::lock_guard l(m_lock);
    m_set = false;
}

// Tells whether this is the record last marked. The mark is used up whatever the answer, so it
// covers one event at most and a later record at the same addresses cannot match it.
bool CForwardedMark::Take(const Log::EventRecord* record) {
    if (!record) return false;
    Key k = KeyOf(record);
    std::lock_guard l(m_lock);
    bool same = m_set && k.id == m_key.id && k.time.dwLowDateTime == m_key.time.dwLowDateTime &&
                k.time.dwHighDateTime == m_key.time.dwHighDateTime && k.args == m_key.args &&
                k.text == m_key.text;
    m_set = false;
    return same;
}

CEventLogSink::CEventLogSink(const WCHAR* sourceName, std::shared_ptr<CForwardedMark> forwarded)
    : Log::Sink(Log::kDestEventLog, Log::kDestEventLog, 0),
      m_source(sourceName ? SysAllocString(sourceName) : nullptr),
      m_forwarded(std::move(forwarded)) {}

CEventLogSink::~CEventLogSink() {
    // Held records are written out while the event source is still registered, before the name is
    // freed.
    Close();
    SysFreeString(m_source);
}

// Opening twice keeps the first handle. A missing or empty source name fails, and Write then
// refuses records because there is no handle.
bool CEventLogSink::Open() {
    if (!m_source || !*m_source) return false;
    if (m_eventLog) return true;
    m_eventLog = RegisterEventSourceW(nullptr, m_source);
    return m_eventLog != nullptr;
}

// The order matters: the writer thread is stopped and joined, the remaining records are written,
// and after that the handle they need is given back.
bool CEventLogSink::Close() {
    {
        std::lock_guard l(m_heldLock);
        // Set under the lock, so the writer cannot miss it between testing m_stop and starting to
        // wait.
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_writer.joinable()) m_writer.join();
    WriteHeld();
    {
        std::lock_guard l(m_heldLock);
        m_stop = false;  // opened again, the sink writes again
        m_due.reset();
    }
    if (m_eventLog) {
        DeregisterEventSource(m_eventLog);
        m_eventLog = nullptr;
    }
    return true;
}

// Formats the record and holds the text for a later joint write, so kWritten means accepted here,
// not yet in the event log. Held records leave through this method, Idle, the writer thread or
// Close.
int CEventLogSink::Write(Log::EventRecord* record) {
    if (!record || !m_eventLog) return Log::kFailed;
    // The service took it and writes it to the event log.
    if (m_forwarded && m_forwarded->Take(record)) return Log::kWritten;
    Log::Formatter* f = GetFormatter();
    const WCHAR* text = f ? f->FormatLogRecord(record, Log::kDestEventLog) : nullptr;
    if (!text) return Log::kFailed;
    const WORD type = EventLogTypeOf(record->eventId);
    bool now = false;
    try {
        std::lock_guard l(m_heldLock);
        const Clock::time_point at = Clock::now();
        // The age of the list is that of its oldest record, so the time is taken when the first
        // one enters an empty list.
        if (m_held.empty()) m_firstHeld = at;
        m_held.push_back({type, 0, record->eventId, {text}});
        // An error does not wait, and takes the records held before it along in their order.
        // Otherwise a full list or an oldest record of age kHoldFor starts the write.
        now = type == EVENTLOG_ERROR_TYPE || m_held.size() >= kMaxHeld ||
              at - m_firstHeld >= kHoldFor;
    } catch (const std::bad_alloc&) {
        return Log::kFailed;
    }
    // Called after the lock's scope has ended, because WriteHeld takes m_heldLock itself.
    if (now) WriteHeld();
    return Log::kWritten;
}

// Called when there is nothing more to log for now. If the last write is at least kHoldFor ago and
// no write is planned, the held records go out on this thread; otherwise the writer thread gets
// the job, so short bursts share one write.
void CEventLogSink::Idle() {
    {
        std::lock_guard l(m_heldLock);
        if (m_held.empty()) return;
        const Clock::time_point next = m_lastWrite + kHoldFor;
        if (Clock::now() < next) {
            // The writer already waits for this time when it is due: the queue runs
            // empty after nearly every burst, and waking it each time for nothing was
            // a wake-up of two threads per burst.
            if (m_due == next) return;
            // A write made since the last plan moves the due time back; the writer, once woken,
            // reads the new time and waits again. If kHoldFor were 2 s and the last write at 10 s,
            // the due time would be 12 s.
            m_due = next;
            try {
                // The thread is made the first time it is needed. It starts by taking m_heldLock,
                // so it sees m_due only after this method has let go.
                if (!m_writer.joinable()) m_writer = std::jthread([this] { WriterLoop(); });
            } catch (const std::system_error&) {
                m_due.reset();  // no thread: written now after all
            }
        }
        // A due time still set here belongs to the writer, even if it has already passed. Waking
        // it leaves the write to one thread.
        if (m_due) {
            m_wake.notify_one();
            return;
        }
    }
    WriteHeld();
}

// Each wake-up goes back to the top and tests stop, plan and time again, so spurious or early
// wake-ups do no harm. On a stop it leaves held records to Close.
void CEventLogSink::WriterLoop() {
    std::unique_lock l(m_heldLock);
    while (!m_stop) {
        if (!m_due) {
            m_wake.wait(l);
            continue;
        }
        if (Clock::now() < *m_due) {
            m_wake.wait_until(l, *m_due);
            continue;
        }
        // Cleared before the write, so that an Idle during the write can plan the next one without
        // its time being wiped out.
        m_due.reset();
        // WriteHeld needs this lock, and other threads can go on adding records during the slow
        // write.
        l.unlock();
        WriteHeld();
        l.lock();
    }
}

void CEventLogSink::WriteHeld() {
    // m_writing is taken before m_heldLock and kept through the report, so batches from several
    // threads reach the log in the order they were taken from the list. Callers must not hold
    // m_heldLock.
    std::lock_guard w(m_writing);
    std::vector<platform::eventlog::Entry> batch;
    {
        std::lock_guard l(m_heldLock);
        batch.swap(m_held);
        if (batch.empty()) return;
        // An empty batch has returned already, so the pause between writes counts from the last
        // one that had records.
        m_lastWrite = Clock::now();
    }
    // A record the log refuses is left out; there is nowhere else to report it.
    if (m_eventLog) platform::eventlog::ReportEvents(m_eventLog, batch.data(), batch.size());
}

// ---- debug output -----------------------------------------------------------------

int CDebugOutputSink::Write(Log::EventRecord* record) {
    if (!record) return Log::kFailed;
    Log::Formatter* f = GetFormatter();
    const WCHAR* text = f ? f->FormatLogRecord(record, Log::kDestDebugOutput) : nullptr;
    if (!text) return Log::kFailed;
    // A line and its end in the same piece of output, so another writer cannot come
    // between them.
    m_gathered.Add(*f, text, u"\n");
    // Lines are gathered until there is enough for one output call; what remains waits for the
    // next Flush.
    if (m_gathered.Enough()) Flush();
    return Log::kWritten;
}

void CDebugOutputSink::Flush() {
    if (m_gathered.Empty()) return;
    OutputDebugStringW(m_gathered.Text().c_str());
    m_gathered.Clear();
}

// ---- forwarding -------------------------------------------------------------------

CForwardingSink::CForwardingSink(ILogEventReport* target, Reconnect reconnect,
                                 ULONGLONG reconnectPauseTicks,
                                 std::shared_ptr<CForwardedMark> forwarded,
                                 const WCHAR* eventSource)
    : Log::Sink(Log::kDestAll, Log::kDestAll, 1),
      m_target(target),
      m_reconnect(std::move(reconnect)),
      m_pause(reconnectPauseTicks),
      m_lastFailure(platform::NowTicks()),
      m_forwarded(std::move(forwarded)),
      m_eventSource(eventSource ? eventSource : u"") {}

CForwardingSink::~CForwardingSink() {
    // The sender thread and the final write in StopSender both use m_eventLog, so the handle is
    // closed after them.
    StopSender();
    if (m_eventLog) DeregisterEventSource(m_eventLog);
}

// Frees what an item owns. Items are plain copies passed from Write to the queue and on to the
// sender, so exactly one holder must call this.
void CForwardingSink::FreeItem(Item& item) {
    VariantClear(&item.args);
    SysFreeString(item.source);
    item.source = nullptr;
}

void CForwardingSink::SetTarget(ILogEventReport* target) {
    // Declared before the lock guard, so after the swap the old target is released once the lock
    // is free again; a release can be a call into another process.
    platform::ComPtr<ILogEventReport> fresh(target);
    std::lock_guard l(m_lock);
    std::swap(m_target, fresh);
}

bool CForwardingSink::HasTarget() {
    std::lock_guard l(m_lock);
    return bool(m_target);
}

bool CForwardingSink::Close() {
    // Everything taken goes out (or into the event log) before the process may end.
    StopSender();
    SetTarget(nullptr);
    return true;
}

// Returns the current target, or tries to reach a new one if the pause is over. Null means none
// can be had at present.
platform::ComPtr<ILogEventReport> CForwardingSink::TakeTarget() {
    {
        std::lock_guard l(m_lock);
        if (m_target || !m_reconnect) return m_target;
        ULONGLONG now = platform::NowTicks();
        // If m_pause were 50 and the last failure at 100, a call at 149 would return null and one
        // at 150 would reconnect. A clock that reads earlier than the last failure counts as a
        // pause that is over.
        if (now >= m_lastFailure && now - m_lastFailure < m_pause) return {};
        // Noting the attempt before the lock is released makes other threads wait out the pause
        // rather than reconnect at the same time.
        m_lastFailure = now;
    }
    // Reconnecting may take a while (it creates the service's object); it runs outside
    // the lock and at most once a pause.
    platform::ComPtr<ILogEventReport> fresh = m_reconnect();
    std::lock_guard l(m_lock);
    // A target set by SetTarget during the reconnect is kept, and the fresh one is let go.
    if (!m_target) m_target = fresh;
    return m_target;
}

void CForwardingSink::DropTarget(ILogEventReport* failed) {
    std::lock_guard l(m_lock);
    // The target may have been replaced since the failed call began, and a replacement must not be
    // thrown away for its predecessor's failure.
    if (m_target.get() == failed) m_target.reset();
    m_lastFailure = platform::NowTicks();
}

// Copies the event into the queue and returns without waiting for the service. kForwarded means
// the sender now answers for it: what the service does not take, the sender passes to
// WriteToEventLog. On kFailed nothing was queued and no mark is set, so the event-log sink handles
// the record itself.
int CForwardingSink::Write(Log::EventRecord* record) {
    // Clearing first means that no early return below can leave the mark of a previous event
    // standing.
    if (m_forwarded) m_forwarded->Clear();
    if (!record) return Log::kFailed;
    bool behind;
    {
        std::lock_guard q(m_queueLock);
        // m_sending counts too, because a batch being sent has already left the queue.
        behind = !m_queue.empty() || m_sending;
    }
    // With nothing waiting the event is refused at once when there is no target, and
    // the event-log sink writes it; behind waiting events it keeps its place and the
    // sender decides.
    if (!behind && !TakeTarget()) return Log::kFailed;
    // The item gets its own copies of arguments and text, since the sender reads them after this
    // call has returned.
    Item item;
    VariantInit(&item.args);
    if (!MakeArgsVariant(record->args, &item.args)) return Log::kFailed;
    item.id = record->eventId;
    item.time = record->time;
    // Kept apart from the variant so that the sender can pass a null pointer for an event without
    // arguments, and an array for one with an empty list.
    item.hasArgs = record->args != nullptr;
    BSTR source = record->context.text;
    if (!source) {
        if (Log::Formatter* f = GetFormatter()) source = f->FormatSourceText(&record->context);
    }
    if (source) {
        item.source = SysAllocStringLen(source, SysStringLen(source));
        if (!item.source) {
            FreeItem(item);
            return Log::kFailed;
        }
    }
    {
        std::lock_guard q(m_queueLock);
        // Tested under the same lock that StopSender uses to set it, so an event is either queued
        // before the stop and dealt with, or refused here.
        if (m_stop) {
            FreeItem(item);
            return Log::kFailed;
        }
        try {
            // The thread starts with the first event, and the lock ensures that one is made. Both
            // this and push_back can throw, and in either case the item is still owned here.
            if (!m_sender.joinable()) m_sender = std::jthread([this] { SenderLoop(); });
            m_queue.push_back(item);
        } catch (...) {
            FreeItem(item);
            return Log::kFailed;
        }
    }
    m_queued.notify_one();
    // Marked after queuing, so the event-log sink skips the record only when the sender really has
    // it.
    if (m_forwarded) m_forwarded->Set(record);
    return Log::kForwarded;
}

void CForwardingSink::Flush() {
    std::unique_lock q(m_queueLock);
    // Waits for the queue and for the batch on its way. Without a running sender nothing would
    // empty the queue, so the wait ends at once.
    m_drained.wait(q, [&] { return (m_queue.empty() && !m_sending) || !m_sender.joinable(); });
}

// Stops the thread after it has worked off the queue. A second call, as from the destructor after
// Close, finds no thread and no items and changes nothing.
void CForwardingSink::StopSender() {
    std::jthread sender;
    {
        std::lock_guard q(m_queueLock);
        m_stop = true;
        // The thread is moved out so that the join happens without m_queueLock, which the sender
        // needs to finish.
        std::swap(sender, m_sender);
    }
    m_queued.notify_all();
    if (sender.joinable()) sender.join();
    // Send uses these without a lock on the sender thread, so they are reset after the join.
    m_batch.reset();
    m_batchOf = nullptr;
    // Nothing is taken any more; what a thread that never ran left is written here.
    std::vector<Item> left;
    {
        std::lock_guard q(m_queueLock);
        left.assign(m_queue.begin(), m_queue.end());
        m_queue.clear();
    }
    if (!left.empty()) WriteToEventLog(left, 0);
    for (Item& item : left) FreeItem(item);
    m_drained.notify_all();
}

void CForwardingSink::SenderLoop() {
    // Calls on the service's proxy need the apartment.
    HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    std::unique_lock q(m_queueLock);
    for (;;) {
        m_queued.wait(q, [&] { return !m_queue.empty() || m_stop; });
        // A stop ends the loop only once the queue is empty; until then further batches are taken.
        if (m_queue.empty()) break;
        std::vector<Item> items;
        const std::size_t n = std::min(m_queue.size(), kMaxBatch);
        items.assign(m_queue.begin(), m_queue.begin() + std::ptrdiff_t(n));
        // From here the items belong to this loop, which frees them below whether they were sent
        // or not.
        m_queue.erase(m_queue.begin(), m_queue.begin() + std::ptrdiff_t(n));
        m_sending = true;
        q.unlock();
        // Counts the items taken from the front. If 5 items are sent one by one and the third
        // fails, Send returns 2 and items 2 to 4 go to WriteToEventLog.
        std::size_t taken = 0;
        {
            platform::ComPtr<ILogEventReport> target;
            {
                std::lock_guard l(m_lock);
                target = m_target;
            }
            if (!target) target = TakeTarget();
            if (target) taken = Send(target.get(), items);
        }
        if (taken < items.size()) WriteToEventLog(items, taken);
        for (Item& item : items) FreeItem(item);
        // m_sending changes under the lock again, so Flush cannot see an empty queue while a batch
        // is still being handled.
        q.lock();
        m_sending = false;
        if (m_queue.empty()) m_drained.notify_all();
    }
    q.unlock();
    m_drained.notify_all();
    if (SUCCEEDED(init)) CoUninitialize();
}

// Returns how many items, counted from the front, the target took. Any answer but S_OK drops the
// target, so the next batch has to reconnect first.
std::size_t CForwardingSink::Send(ILogEventReport* target, std::vector<Item>& items) {
    // Whether the target takes batches is asked once per target (a question to the
    // service each time otherwise).
    if (m_batchOf != target) {
        m_batch.reset();
        target->QueryInterface(IID_ILogEventBatchReport, reinterpret_cast<void**>(m_batch.put()));
        m_batchOf = target;
    }
    // A single item goes through ReportEvent, as does every item when the target has no batch
    // interface and m_batch is null.
    platform::ComPtr<ILogEventBatchReport> batch = items.size() > 1 ? m_batch : nullptr;
    if (batch) {
        std::vector<LogEventItem> wire(items.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            // The items keep their arguments and text; the call only reads them.
            wire[i].eventId = items[i].id;
            wire[i].timeLow = items[i].time.dwLowDateTime;
            wire[i].timeHigh = items[i].time.dwHighDateTime;
            wire[i].args = items[i].args;
            wire[i].sourceText = items[i].source;
        }
        ++m_calls;
        HRESULT hr = batch->ReportEvents(DWORD(wire.size()), wire.data());
        if (hr == S_OK) return items.size();
        DropTarget(target);
        // A batch counts as a whole: unless the answer is S_OK, none of its items is taken as
        // delivered.
        return 0;
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        Item& item = items[i];
        ++m_calls;
        // ReportEvent may clear the arguments it is given: it gets a copy.
        VARIANT args;
        VariantInit(&args);
        // A failed copy is a local matter, so the target is kept; this item and those after it go
        // to WriteToEventLog.
        if (item.hasArgs && FAILED(VariantCopy(&args, &item.args))) return i;
        HRESULT hr = target->ReportEvent(item.id, item.time.dwLowDateTime, item.time.dwHighDateTime,
                                         item.hasArgs ? &args : nullptr, item.source);
        VariantClear(&args);
        if (hr != S_OK) {
            DropTarget(target);
            return i;
        }
    }
    return items.size();
}

// Writes the items from index from onwards and leaves them for the caller to free. It runs on the
// sender thread, or in StopSender after the join, so the formatter and handle it keeps between
// calls need no lock.
void CForwardingSink::WriteToEventLog(std::vector<Item>& items, std::size_t from) {
    if (m_eventSource.empty()) return;
    if (!m_formatter) {
        m_formatter.reset(new (std::nothrow) Log::Formatter(Log::GetCategoryNameProvider()));
        if (m_formatter && (!m_formatter->output || !m_formatter->scratch)) m_formatter.reset();
    }
    if (!m_eventLog) m_eventLog = RegisterEventSourceW(nullptr, m_eventSource.c_str());
    if (!m_formatter || !m_eventLog) return;
    for (std::size_t i = from; i < items.size(); ++i) {
        Item& item = items[i];
        // The event as the log library held it: its arguments as texts.
        Log::EventArgs* args = nullptr;
        if (item.hasArgs) {
            void* memory = Log::AllocateMemory(sizeof(Log::EventArgs));
            if (!memory) continue;
            args = new (memory) Log::EventArgs();
            if (item.args.vt == (VT_ARRAY | VT_BSTR) && item.args.parray) {
                // These starting values make the loop run zero times if the bounds cannot be read.
                // Bounds 0 and 2 give three arguments.
                LONG lower = 0, upper = -1;
                SafeArrayGetLBound(item.args.parray, 1, &lower);
                SafeArrayGetUBound(item.args.parray, 1, &upper);
                for (LONG k = lower; k <= upper && args->dwCount < Log::EventArgs::kMaxArgs; ++k) {
                    BSTR text = nullptr;
                    // SafeArrayGetElement hands out a copy of the text, which the argument then
                    // owns, so the item's array stays intact.
                    if (FAILED(SafeArrayGetElement(item.args.parray, &k, &text))) break;
                    Log::EventArg& a = args->args[args->dwCount++];
                    a.dwType = Log::kArgOwnedString;
                    a.text = text ? text : SysAllocString(u"");
                }
            }
        }
        Log::EventRecord record{item.id, item.time, nullptr, args, {nullptr, 0, item.source}};
        const WCHAR* text = m_formatter->FormatLogRecord(&record, Log::kDestEventLog);
        if (text) {
            LPCWSTR strings[1] = {text};
            ReportEventW(m_eventLog, EventLogTypeOf(item.id), 0, item.id, nullptr, 1, 0, strings,
                         nullptr);
        }
        if (args) {
            // The memory came from AllocateMemory with placement new, so the destructor must be
            // called by hand before the memory goes back. Both wait until the text has been
            // reported.
            args->~EventArgs();
            Log::DeallocateMemory(args);
        }
    }
}

// ---- service receivers --------------------------------------------------------------

CReceiverSink::CReceiverSink(DWORD destination, IUnknown* receiver)
    : Log::Sink(destination, destination, 0), m_receiver(receiver) {}

bool CReceiverSink::Close() {
    platform::ComPtr<IUnknown> old;
    {
        std::lock_guard l(m_lock);
        // The receiver is swapped out under the lock and let go after it, so a release that takes
        // time does not block Receiver.
        std::swap(old, m_receiver);
    }
    return true;
}

// Gives each Write its own pointer, so the receiver is called without the lock and Close need not
// wait for that call.
platform::ComPtr<IUnknown> CReceiverSink::Receiver() {
    std::lock_guard l(m_lock);
    return m_receiver;
}

// Turns the two result events into statistics records by argument position. The record is
// submitted after all its fields are set; a missing collector, too few arguments or another event
// id fails before that.
int CStatisticsSink::Write(Log::EventRecord* record) {
    if (!record) return Log::kFailed;
    platform::ComPtr<IUnknown> receiver = Receiver();
    auto collector = QueryAs<IStatCollector>(receiver.get(), IID_IStatCollector);
    if (!collector || !record->args) return Log::kFailed;
    Log::EventArgs* a = record->args;
    DWORD count = ArgumentCount(a);
    platform::ComPtr<IUnknown> made;
    if (record->eventId == kStoreScanResult) {
        // The highest index read below is 7, so 8 arguments are needed. Argument 5 is not used.
        if (count < 8) return Log::kFailed;
        if (FAILED(collector->CreateRecord(1, made.put())) || !made) return Log::kFailed;
        auto r = QueryAs<IScanStatRecord>(made.get(), IID_IScanStatRecord);
        if (!r) return Log::kFailed;
        r->SetRecipients(TextOf(a, 0));
        r->SetSender(TextOf(a, 1));
        r->SetVirusName(TextOf(a, 2));
        r->SetStatus(NumberOf(TextOf(a, 3)));
        r->SetBackedUp(NumberOf(TextOf(a, 4)));
        r->SetContentSize(NumberOf(TextOf(a, 6)));
        r->SetReserved(NumberOf(TextOf(a, 7)));
    } else if (record->eventId == kSmtpFilterResult) {
        // Here the indexes run from 0 to 5, so 6 arguments suffice.
        if (count < 6) return Log::kFailed;
        if (FAILED(collector->CreateRecord(2, made.put())) || !made) return Log::kFailed;
        auto r = QueryAs<ISpamStatRecord>(made.get(), IID_ISpamStatRecord);
        if (!r) return Log::kFailed;
        r->SetRecipients(TextOf(a, 0));
        r->SetSender(TextOf(a, 1));
        r->SetCategory(NumberOf(TextOf(a, 2)));
        r->SetContentSize(NumberOf(TextOf(a, 3)));
        r->SetAction(NumberOf(TextOf(a, 4)));
        r->SetBackedUp(NumberOf(TextOf(a, 5)));
    } else {
        return Log::kFailed;
    }
    collector->Submit(made.get());
    return Log::kWritten;
}

int COutbreakSink::Write(Log::EventRecord* record) {
    if (!record) return Log::kFailed;
    platform::ComPtr<IUnknown> receiver = Receiver();
    auto sink = QueryAs<ILogEventSink>(receiver.get(), IID_ILogEventSink);
    if (!sink || !record->args) return Log::kFailed;
    // Arguments 2 (the name) and 3 (the number) must be there to be read.
    if (ArgumentCount(record->args) < 4) return Log::kFailed;
    // A text that is not a number reaches the receiver as 0.
    LONG number = NumberOf(TextOf(record->args, 3));
    HRESULT hr = sink->OnLogEvent(number, TextOf(record->args, 2));
    return FAILED(hr) ? Log::kFailed : Log::kWritten;
}

int CEventBrokerSink::Write(Log::EventRecord* record) {
    if (!record) return Log::kFailed;
    platform::ComPtr<IUnknown> receiver = Receiver();
    auto broker = QueryAs<IEventBroker>(receiver.get(), IID_IEventBroker);
    if (!broker) return Log::kFailed;
    VARIANT v;
    // For an event without arguments this succeeds with an empty variant, and the broker is given
    // a null pointer in its place.
    if (!MakeArgsVariant(record->args, &v)) return Log::kFailed;
    HRESULT hr =
        broker->Deliver(record->eventId, record->time.dwLowDateTime, record->time.dwHighDateTime,
                        record->args ? &v : nullptr, record->context.text);
    // Frees the array whether or not the delivery succeeded.
    VariantClear(&v);
    return FAILED(hr) ? Log::kFailed : Log::kWritten;
}

}  // namespace logclient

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
    if (!text) return 0;
    const WCHAR* p = text;
    while (*p == u' ') ++p;
    bool negative = false;
    if (*p == u'-' || *p == u'+') negative = *p++ == u'-';
    long long v = 0;
    for (; *p >= u'0' && *p <= u'9'; ++p) {
        v = v * 10 + (*p - u'0');
        if (v > 0xFFFFFFFFll) break;
    }
    return LONG(negative ? -v : v);
}

BSTR TextOf(Log::EventArgs* args, DWORD i) {
    return ArgumentText(args->args[i]);
}

template <class I>
platform::ComPtr<I> QueryAs(IUnknown* p, REFIID iid) {
    platform::ComPtr<I> out;
    if (p) p->QueryInterface(iid, reinterpret_cast<void**>(out.put()));
    return out;
}

}  // namespace

bool MakeArgsVariant(Log::EventArgs* args, VARIANT* out) {
    VariantInit(out);
    if (!args) return true;
    DWORD count = ArgumentCount(args);
    SAFEARRAY* sa = SafeArrayCreateVector(VT_BSTR, 0, count);
    if (!sa) return false;
    for (DWORD i = 0; i < count; ++i) {
        BSTR text = ArgumentText(args->args[i]);
        LONG index = LONG(i);
        if (!text || FAILED(SafeArrayPutElement(sa, &index, text))) {
            SafeArrayDestroy(sa);
            return false;
        }
    }
    out->vt = VT_ARRAY | VT_BSTR;
    out->parray = sa;
    return true;
}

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
    return Key{r->eventId, r->time, r->args, r->context.text};
}

void CForwardedMark::Set(const Log::EventRecord* record) {
    std::lock_guard l(lock_);
    set_ = record != nullptr;
    if (record) key_ = KeyOf(record);
}

void CForwardedMark::Clear() {
    std::lock_guard l(lock_);
    set_ = false;
}

bool CForwardedMark::Take(const Log::EventRecord* record) {
    if (!record) return false;
    Key k = KeyOf(record);
    std::lock_guard l(lock_);
    bool same = set_ && k.id == key_.id && k.time.dwLowDateTime == key_.time.dwLowDateTime &&
                k.time.dwHighDateTime == key_.time.dwHighDateTime && k.args == key_.args &&
                k.text == key_.text;
    set_ = false;
    return same;
}

CEventLogSink::CEventLogSink(const WCHAR* sourceName, std::shared_ptr<CForwardedMark> forwarded)
    : Log::Sink(Log::kDestEventLog, Log::kDestEventLog, 0),
      source_(sourceName ? SysAllocString(sourceName) : nullptr),
      forwarded_(std::move(forwarded)) {}

CEventLogSink::~CEventLogSink() {
    Close();
    SysFreeString(source_);
}

bool CEventLogSink::Open() {
    if (!source_ || !*source_) return false;
    if (eventLog_) return true;
    eventLog_ = RegisterEventSourceW(nullptr, source_);
    return eventLog_ != nullptr;
}

bool CEventLogSink::Close() {
    {
        std::lock_guard l(heldLock_);
        stop_ = true;
    }
    wake_.notify_all();
    if (writer_.joinable()) writer_.join();
    WriteHeld();
    {
        std::lock_guard l(heldLock_);
        stop_ = false;  // opened again, the sink writes again
        due_.reset();
    }
    if (eventLog_) {
        DeregisterEventSource(eventLog_);
        eventLog_ = nullptr;
    }
    return true;
}

int CEventLogSink::Write(Log::EventRecord* record) {
    if (!record || !eventLog_) return Log::kFailed;
    // The service took it and writes it to the event log.
    if (forwarded_ && forwarded_->Take(record)) return Log::kWritten;
    Log::Formatter* f = GetFormatter();
    const WCHAR* text = f ? f->FormatLogRecord(record, Log::kDestEventLog) : nullptr;
    if (!text) return Log::kFailed;
    const WORD type = EventLogTypeOf(record->eventId);
    bool now = false;
    try {
        std::lock_guard l(heldLock_);
        const Clock::time_point at = Clock::now();
        if (held_.empty()) firstHeld_ = at;
        held_.push_back({type, 0, record->eventId, {text}});
        now =
            type == EVENTLOG_ERROR_TYPE || held_.size() >= kMaxHeld || at - firstHeld_ >= kHoldFor;
    } catch (const std::bad_alloc&) {
        return Log::kFailed;
    }
    if (now) WriteHeld();
    return Log::kWritten;
}

void CEventLogSink::Idle() {
    {
        std::lock_guard l(heldLock_);
        if (held_.empty()) return;
        const Clock::time_point next = lastWrite_ + kHoldFor;
        if (Clock::now() < next) {
            due_ = next;
            try {
                if (!writer_.joinable()) writer_ = std::thread([this] { WriterLoop(); });
            } catch (const std::system_error&) {
                due_.reset();  // no thread: written now after all
            }
        }
        if (due_) {
            wake_.notify_one();
            return;
        }
    }
    WriteHeld();
}

void CEventLogSink::WriterLoop() {
    std::unique_lock l(heldLock_);
    while (!stop_) {
        if (!due_) {
            wake_.wait(l);
            continue;
        }
        if (Clock::now() < *due_) {
            wake_.wait_until(l, *due_);
            continue;
        }
        due_.reset();
        l.unlock();
        WriteHeld();
        l.lock();
    }
}

void CEventLogSink::WriteHeld() {
    std::lock_guard w(writing_);
    std::vector<platform::eventlog::Entry> batch;
    {
        std::lock_guard l(heldLock_);
        batch.swap(held_);
        if (batch.empty()) return;
        lastWrite_ = Clock::now();
    }
    // A record the log refuses is left out; there is nowhere else to report it.
    if (eventLog_) platform::eventlog::ReportEvents(eventLog_, batch.data(), batch.size());
}

// ---- debug output -----------------------------------------------------------------

int CDebugOutputSink::Write(Log::EventRecord* record) {
    if (!record) return Log::kFailed;
    Log::Formatter* f = GetFormatter();
    const WCHAR* text = f ? f->FormatLogRecord(record, Log::kDestDebugOutput) : nullptr;
    if (!text) return Log::kFailed;
    // A line and its end in the same piece of output, so another writer cannot come
    // between them.
    gathered_.Add(*f, text, u"\n");
    if (gathered_.Enough()) Flush();
    return Log::kWritten;
}

void CDebugOutputSink::Flush() {
    if (gathered_.Empty()) return;
    OutputDebugStringW(gathered_.Text().c_str());
    gathered_.Clear();
}

// ---- forwarding -------------------------------------------------------------------

CForwardingSink::CForwardingSink(ILogEventReport* target, Reconnect reconnect,
                                 ULONGLONG reconnectPauseTicks,
                                 std::shared_ptr<CForwardedMark> forwarded,
                                 const WCHAR* eventSource)
    : Log::Sink(Log::kDestAll, Log::kDestAll, 1),
      target_(target),
      reconnect_(std::move(reconnect)),
      pause_(reconnectPauseTicks),
      lastFailure_(platform::NowTicks()),
      forwarded_(std::move(forwarded)),
      eventSource_(eventSource ? eventSource : u"") {}

CForwardingSink::~CForwardingSink() {
    StopSender();
    if (eventLog_) DeregisterEventSource(eventLog_);
}

void CForwardingSink::FreeItem(Item& item) {
    VariantClear(&item.args);
    SysFreeString(item.source);
    item.source = nullptr;
}

void CForwardingSink::SetTarget(ILogEventReport* target) {
    platform::ComPtr<ILogEventReport> fresh(target);
    std::lock_guard l(lock_);
    std::swap(target_, fresh);
}

bool CForwardingSink::HasTarget() {
    std::lock_guard l(lock_);
    return bool(target_);
}

bool CForwardingSink::Close() {
    // Everything taken goes out (or into the event log) before the process may end.
    StopSender();
    SetTarget(nullptr);
    return true;
}

platform::ComPtr<ILogEventReport> CForwardingSink::TakeTarget() {
    {
        std::lock_guard l(lock_);
        if (target_ || !reconnect_) return target_;
        ULONGLONG now = platform::NowTicks();
        if (now >= lastFailure_ && now - lastFailure_ < pause_) return {};
        lastFailure_ = now;
    }
    // Reconnecting may take a while (it creates the service's object); it runs outside
    // the lock and at most once a pause.
    platform::ComPtr<ILogEventReport> fresh = reconnect_();
    std::lock_guard l(lock_);
    if (!target_) target_ = fresh;
    return target_;
}

void CForwardingSink::DropTarget(ILogEventReport* failed) {
    std::lock_guard l(lock_);
    if (target_.get() == failed) target_.reset();
    lastFailure_ = platform::NowTicks();
}

int CForwardingSink::Write(Log::EventRecord* record) {
    if (forwarded_) forwarded_->Clear();
    if (!record) return Log::kFailed;
    bool behind;
    {
        std::lock_guard q(queueLock_);
        behind = !queue_.empty() || sending_;
    }
    // With nothing waiting the event is refused at once when there is no target, and
    // the event-log sink writes it; behind waiting events it keeps its place and the
    // sender decides.
    if (!behind && !TakeTarget()) return Log::kFailed;
    Item item;
    VariantInit(&item.args);
    if (!MakeArgsVariant(record->args, &item.args)) return Log::kFailed;
    item.id = record->eventId;
    item.time = record->time;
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
        std::lock_guard q(queueLock_);
        if (stop_) {
            FreeItem(item);
            return Log::kFailed;
        }
        try {
            if (!sender_.joinable()) sender_ = std::thread([this] { SenderLoop(); });
            queue_.push_back(item);
        } catch (...) {
            FreeItem(item);
            return Log::kFailed;
        }
    }
    queued_.notify_one();
    if (forwarded_) forwarded_->Set(record);
    return Log::kForwarded;
}

void CForwardingSink::Flush() {
    std::unique_lock q(queueLock_);
    drained_.wait(q, [&] { return (queue_.empty() && !sending_) || !sender_.joinable(); });
}

void CForwardingSink::StopSender() {
    std::thread sender;
    {
        std::lock_guard q(queueLock_);
        stop_ = true;
        std::swap(sender, sender_);
    }
    queued_.notify_all();
    if (sender.joinable()) sender.join();
    batch_.reset();
    batchOf_ = nullptr;
    // Nothing is taken any more; what a thread that never ran left is written here.
    std::vector<Item> left;
    {
        std::lock_guard q(queueLock_);
        left.assign(queue_.begin(), queue_.end());
        queue_.clear();
    }
    if (!left.empty()) WriteToEventLog(left, 0);
    for (Item& item : left) FreeItem(item);
    drained_.notify_all();
}

void CForwardingSink::SenderLoop() {
    // Calls on the service's proxy need the apartment.
    HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    std::unique_lock q(queueLock_);
    for (;;) {
        queued_.wait(q, [&] { return !queue_.empty() || stop_; });
        if (queue_.empty()) break;
        std::vector<Item> items;
        const std::size_t n = std::min(queue_.size(), kMaxBatch);
        items.assign(queue_.begin(), queue_.begin() + std::ptrdiff_t(n));
        queue_.erase(queue_.begin(), queue_.begin() + std::ptrdiff_t(n));
        sending_ = true;
        q.unlock();
        std::size_t taken = 0;
        {
            platform::ComPtr<ILogEventReport> target;
            {
                std::lock_guard l(lock_);
                target = target_;
            }
            if (!target) target = TakeTarget();
            if (target) taken = Send(target.get(), items);
        }
        if (taken < items.size()) WriteToEventLog(items, taken);
        for (Item& item : items) FreeItem(item);
        q.lock();
        sending_ = false;
        if (queue_.empty()) drained_.notify_all();
    }
    q.unlock();
    drained_.notify_all();
    if (SUCCEEDED(init)) CoUninitialize();
}

std::size_t CForwardingSink::Send(ILogEventReport* target, std::vector<Item>& items) {
    // Whether the target takes batches is asked once per target (a question to the
    // service each time otherwise).
    if (batchOf_ != target) {
        batch_.reset();
        target->QueryInterface(IID_ILogEventBatchReport, reinterpret_cast<void**>(batch_.put()));
        batchOf_ = target;
    }
    platform::ComPtr<ILogEventBatchReport> batch = items.size() > 1 ? batch_ : nullptr;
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
        ++calls_;
        HRESULT hr = batch->ReportEvents(DWORD(wire.size()), wire.data());
        if (hr == S_OK) return items.size();
        DropTarget(target);
        return 0;
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        Item& item = items[i];
        ++calls_;
        // ReportEvent may clear the arguments it is given: it gets a copy.
        VARIANT args;
        VariantInit(&args);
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

void CForwardingSink::WriteToEventLog(std::vector<Item>& items, std::size_t from) {
    if (eventSource_.empty()) return;
    if (!formatter_) {
        formatter_.reset(new (std::nothrow) Log::Formatter(Log::GetCategoryNameProvider()));
        if (formatter_ && (!formatter_->output || !formatter_->scratch)) formatter_.reset();
    }
    if (!eventLog_) eventLog_ = RegisterEventSourceW(nullptr, eventSource_.c_str());
    if (!formatter_ || !eventLog_) return;
    for (std::size_t i = from; i < items.size(); ++i) {
        Item& item = items[i];
        // The event as the log library held it: its arguments as texts.
        Log::EventArgs* args = nullptr;
        if (item.hasArgs) {
            void* memory = Log::AllocateMemory(sizeof(Log::EventArgs));
            if (!memory) continue;
            args = new (memory) Log::EventArgs();
            if (item.args.vt == (VT_ARRAY | VT_BSTR) && item.args.parray) {
                LONG lower = 0, upper = -1;
                SafeArrayGetLBound(item.args.parray, 1, &lower);
                SafeArrayGetUBound(item.args.parray, 1, &upper);
                for (LONG k = lower; k <= upper && args->dwCount < Log::EventArgs::kMaxArgs; ++k) {
                    BSTR text = nullptr;
                    if (FAILED(SafeArrayGetElement(item.args.parray, &k, &text))) break;
                    Log::EventArg& a = args->args[args->dwCount++];
                    a.dwType = Log::kArgOwnedString;
                    a.text = text ? text : SysAllocString(u"");
                }
            }
        }
        Log::EventRecord record{item.id, item.time, nullptr, args, {nullptr, 0, item.source}};
        const WCHAR* text = formatter_->FormatLogRecord(&record, Log::kDestEventLog);
        if (text) {
            LPCWSTR strings[1] = {text};
            ReportEventW(eventLog_, EventLogTypeOf(item.id), 0, item.id, nullptr, 1, 0, strings,
                         nullptr);
        }
        if (args) {
            args->~EventArgs();
            Log::DeallocateMemory(args);
        }
    }
}

// ---- service receivers --------------------------------------------------------------

CReceiverSink::CReceiverSink(DWORD destination, IUnknown* receiver)
    : Log::Sink(destination, destination, 0), receiver_(receiver) {}

bool CReceiverSink::Close() {
    platform::ComPtr<IUnknown> old;
    {
        std::lock_guard l(lock_);
        std::swap(old, receiver_);
    }
    return true;
}

platform::ComPtr<IUnknown> CReceiverSink::Receiver() {
    std::lock_guard l(lock_);
    return receiver_;
}

int CStatisticsSink::Write(Log::EventRecord* record) {
    if (!record) return Log::kFailed;
    platform::ComPtr<IUnknown> receiver = Receiver();
    auto collector = QueryAs<IStatCollector>(receiver.get(), IID_IStatCollector);
    if (!collector || !record->args) return Log::kFailed;
    Log::EventArgs* a = record->args;
    DWORD count = ArgumentCount(a);
    platform::ComPtr<IUnknown> made;
    if (record->eventId == kStoreScanResult) {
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
    if (!MakeArgsVariant(record->args, &v)) return Log::kFailed;
    HRESULT hr =
        broker->Deliver(record->eventId, record->time.dwLowDateTime, record->time.dwHighDateTime,
                        record->args ? &v : nullptr, record->context.text);
    VariantClear(&v);
    return FAILED(hr) ? Log::kFailed : Log::kWritten;
}

}  // namespace logclient

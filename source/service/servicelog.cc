// The service's log object: the log client's service build (files, event log and
// debug output under the logger section, the statistics, outbreak and broker
// sinks). A basic one, which needs no logger section, starts the log library with
// the default rules, writes events to the event log under "ZTR" and routes them to
// the outbreak preventer and the event broker; tools and tests use it.
#include "service/servicelog.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "config/cfgmgr.h"
#include "log/log.h"
#include "logging/logclient_service.h"
#include "logging/logiface.h"
#include "platform/comobj.h"
#include "platform/eventlog.h"
#include "platform/module.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "service/svcifaces.h"
#include "smtpsink/smtpsinkevents.h"
#include "storescan/storescanevents.h"
#include "tvgstat/istatmgr.h"

namespace svc {
namespace {

// Provides the service's log behind the ServiceLog port in two forms, one that forwards to the log
// client and a basic one that drives the log library directly. Both register the same receiver
// sinks, which turn event records into calls on the outbreak preventer, the event broker and the
// statistics collector. The sinks read arguments as texts by position, so the argument order of an
// event is a contract with its sender. In the basic form, events reported through the report
// interfaces pass the filter and then enter the same log.
constexpr WCHAR kLoggerChangedEvent[] = u"{9863BA5E-351E-4ef1-905A-03D69829431A}";

std::u16string ArgText(const Log::EventArg& a) {
    // A text argument is taken by its stored length. Otherwise the four value bytes are copied out
    // and read according to the type: all bits set gives "-1" for a signed type and "4294967295"
    // for the unsigned one. An unknown type gives an empty text, which keeps the later arguments
    // at their positions.
    if (a.text) return std::u16string(a.text, SysStringLen(a.text));
    std::int32_t v = 0;
    std::memcpy(&v, a.value, 4);
    switch (a.dwType) {
        case Log::kArgLong:
        case Log::kArgInt:
            return platform::DecimalText(v);
        case Log::kArgUnsigned:
            return platform::DecimalText(std::uint32_t(v));
        default:
            return {};
    }
}

// Returns one text per argument, at most kMaxArgs even if dwCount claims more, and an empty list
// when the record or its arguments are null.
std::vector<std::u16string> ArgTexts(const Log::EventRecord* r) {
    std::vector<std::u16string> out;
    if (r && r->args)
        for (DWORD i = 0; i < r->args->dwCount && i < Log::EventArgs::kMaxArgs; ++i)
            out.push_back(ArgText(r->args->args[i]));
    return out;
}

// Writes each record to the event log with its arguments as insertion strings. The handle exists
// between Open and Close; a Write outside that span reports kFailed.
class EventLogSink : public Log::Sink {
public:
    EventLogSink() : Log::Sink(Log::kDestEventLog, Log::kDestEventLog) {}
    ~EventLogSink() override { Close(); }
    bool Open() override {
        m_log = RegisterEventSourceW(nullptr, u"ZTR");
        return m_log != nullptr;
    }
    bool Close() override {
        if (m_log) DeregisterEventSource(m_log);
        // Cleared so that the destructor's Close after an earlier one does not release the handle
        // twice.
        m_log = nullptr;
        return true;
    }
    int Write(Log::EventRecord* r) override {
        if (!r || !m_log) return Log::kFailed;
        std::vector<std::u16string> texts = ArgTexts(r);
        std::vector<LPCWSTR> strings;
        // These are pointers into texts, which therefore has to stay alive and unchanged until
        // ReportEventW returns.
        for (const auto& t : texts) strings.push_back(t.c_str());
        return ReportEventW(m_log, logclient::EventLogTypeOf(r->eventId), 0, r->eventId, nullptr,
                            WORD(strings.size()), 0, strings.empty() ? nullptr : strings.data(),
                            nullptr)
                   ? Log::kWritten
                   : Log::kFailed;
    }

private:
    HANDLE m_log = nullptr;
};

// Holds one receiver; the call goes out through a reference taken under the lock.
class ReceiverSink : public Log::Sink {
public:
    ReceiverSink(DWORD dest, IUnknown* receiver) : Log::Sink(dest, dest), m_receiver(receiver) {}
    // After this, Take returns null and each derived Write answers kFailed. A call already under
    // way keeps its own reference and can finish.
    bool Close() override {
        std::lock_guard lock(m_mu);
        m_receiver.reset();
        return true;
    }

protected:
    template <class I>
    platform::ComPtr<I> Take() {
        // The lock covers only the fetching of the reference, so a slow receiver does not block
        // Close. The result is null after Close or when the receiver lacks the interface.
        std::lock_guard lock(m_mu);
        platform::ComPtr<I> out;
        if (m_receiver) m_receiver.As(&out);
        return out;
    }

private:
    std::mutex m_mu;
    platform::ComPtr<IUnknown> m_receiver;
};

class OutbreakSink : public ReceiverSink {
public:
    explicit OutbreakSink(IUnknown* p) : ReceiverSink(Log::kDestOutbreakPreventer, p) {}
    int Write(Log::EventRecord* r) override {
        auto sink = Take<ILogEventSink>();
        // Arguments 2 and 3 are used below, so a record with fewer than four is refused.
        if (!r || !sink || !r->args || r->args->dwCount < 4) return Log::kFailed;
        auto texts = ArgTexts(r);
        // The kind travels as an argument and is read back from its text: "2" becomes 2, which the
        // infected and same-name triggers count. Text that is no number gives 0, which no trigger
        // accepts.
        LONG kind = std::strtol(platform::ToUtf8(texts[3]).c_str(), nullptr, 10);
        const platform::Bstr name = platform::Bstr::Copy(texts[2]);
        HRESULT hr = sink->OnLogEvent(kind, name.get());
        return FAILED(hr) ? Log::kFailed : Log::kWritten;
    }
};

class BrokerSink : public ReceiverSink {
public:
    explicit BrokerSink(IUnknown* p) : ReceiverSink(Log::kDestEventBroker, p) {}
    // Passes the arguments on as an array of strings in their original order. A record without an
    // argument block sends a null pointer, while a block with zero arguments sends an empty array.
    int Write(Log::EventRecord* r) override {
        auto broker = Take<IEventBroker>();
        if (!r || !broker) return Log::kFailed;
        VARIANT v;
        VariantInit(&v);
        auto texts = ArgTexts(r);
        if (r->args) {
            SAFEARRAY* sa = SafeArrayCreateVector(VT_BSTR, 0, ULONG(texts.size()));
            if (!sa) return Log::kFailed;
            for (LONG i = 0; i < LONG(texts.size()); ++i) {
                const platform::Bstr b = platform::Bstr::Copy(texts[i]);
                // SafeArrayPutElement stores its own copy of the string, so b may be freed at the
                // end of each pass.
                SafeArrayPutElement(sa, &i, b.get());
            }
            v.vt = VT_ARRAY | VT_BSTR;
            v.parray = sa;
        }
        HRESULT hr = broker->Deliver(r->eventId, r->time.dwLowDateTime, r->time.dwHighDateTime,
                                     r->args ? &v : nullptr, r->context.text);
        // Destroys the array together with its strings; without arguments the variant is still
        // empty and this does nothing.
        VariantClear(&v);
        return FAILED(hr) ? Log::kFailed : Log::kWritten;
    }
};

// Reads leading decimal digits and stops at the first other character: "12 KB" gives 12, and empty
// or non-numeric text gives 0.
LONG Number(const std::u16string& text) {
    return std::strtol(platform::ToUtf8(text).c_str(), nullptr, 10);
}

// Store scanning and SMTP filter results become statistics records.
class StatisticsSink : public ReceiverSink {
public:
    static constexpr DWORD kStoreScanResult = evs::kDetectionRecord;
    static constexpr DWORD kSmtpFilterResult = smtpevs::kStatistics;
    explicit StatisticsSink(IUnknown* p) : ReceiverSink(Log::kDestStatistics, p) {}
    int Write(Log::EventRecord* r) override {
        // Every admitted event comes here; only the two results become records.
        if (!r || !r->args || (r->eventId != kStoreScanResult && r->eventId != kSmtpFilterResult))
            return Log::kFailed;
        // Fetched after the event id check, so that unrelated events do not touch the lock or the
        // receiver.
        auto collector = Take<IStatCollector>();
        if (!collector) return Log::kFailed;
        auto t = ArgTexts(r);
        // Both helpers tolerate a missing argument, giving an empty string or 0.
        auto text = [&](std::size_t i) {
            return platform::Bstr::Copy(i < t.size() ? std::u16string_view(t[i]) : u"");
        };
        auto num = [&](std::size_t i) { return i < t.size() ? Number(t[i]) : 0; };
        platform::ComPtr<IUnknown> rec;
        // Needs eight arguments because index 7 is read: recipients, sender, virus name, status
        // and backup flag are 0 to 4, size is 6. Argument 5 is not carried over. A shorter record
        // ends in kFailed.
        if (r->eventId == kStoreScanResult && t.size() >= 8) {
            if (FAILED(collector->CreateRecord(1, rec.put()))) return Log::kFailed;
            platform::ComPtr<IScanStatRecord> s;
            if (FAILED(rec.As(&s))) return Log::kFailed;
            const platform::Bstr a = text(0), b = text(1), c = text(2);
            s->SetRecipients(a.get());
            s->SetSender(b.get());
            s->SetVirusName(c.get());
            s->SetStatus(num(3));
            s->SetBackedUp(num(4));
            s->SetContentSize(num(6));
            s->SetReserved(num(7));
        } else if (r->eventId == kSmtpFilterResult && t.size() >= 6) {
            if (FAILED(collector->CreateRecord(2, rec.put()))) return Log::kFailed;
            platform::ComPtr<ISpamStatRecord> s;
            if (FAILED(rec.As(&s))) return Log::kFailed;
            const platform::Bstr a = text(0), b = text(1);
            s->SetRecipients(a.get());
            s->SetSender(b.get());
            s->SetCategory(num(2));
            s->SetContentSize(num(3));
            s->SetAction(num(4));
            s->SetBackedUp(num(5));
        } else {
            return Log::kFailed;
        }
        // The record is submitted after all its fields are set; on every path rec drops this
        // method's reference.
        return SUCCEEDED(collector->Submit(rec.get())) ? Log::kWritten : Log::kFailed;
    }
};

// Takes over the sink. A null pointer stands for a failed allocation in the callers' nothrow new,
// and a sink the library refuses is deleted here, so callers have nothing to clean up.
HRESULT RegisterSink(Log::Sink* sink) {
    if (!sink) return E_OUTOFMEMORY;
    if (!Log::AddSink(sink)) {
        delete sink;
        return E_FAIL;
    }
    return S_OK;
}

// What other processes' log clients reach: their events enter the service's log.
class ReportReceiver
    : public platform::ComObject<ReportReceiver, ILogEventReport, ILogEventBatchReport> {
public:
    // The last string parameter is not used; the event enters the log without a context text.
    HRESULT ReportEvent(DWORD eventId, DWORD timeLow, DWORD timeHigh, VARIANT* args,
                        BSTR) override {
        return Take(eventId, timeLow, timeHigh, args);
    }
    HRESULT ReportEvents(DWORD count, LogEventItem* items) override {
        // An empty batch may come with a null pointer.
        if (!items) return count ? E_POINTER : S_OK;
        HRESULT result = S_OK;
        for (DWORD i = 0; i < count; ++i) {
            const LogEventItem& e = items[i];
            HRESULT hr =
                Take(e.eventId, e.timeLow, e.timeHigh, e.args.vt == VT_EMPTY ? nullptr : &e.args);
            // One failed item does not stop the batch. The caller gets the last failure, so a
            // failing result does not mean that nothing was logged.
            if (FAILED(hr)) result = hr;
        }
        return result;
    }

private:
    static HRESULT Take(DWORD eventId, DWORD timeLow, DWORD timeHigh, const VARIANT* args) {
        // A filtered event counts as success, so the sender cannot tell it from a logged one.
        // Checking first also avoids building arguments that would be dropped.
        if (Log::FilterEvent(eventId)) return S_OK;
        Log::EventArgs* block = nullptr;
        // Arguments are accepted in the shape BrokerSink sends, an array of strings. With any
        // other shape the event is still reported, but without arguments.
        if (args && args->vt == (VT_ARRAY | VT_BSTR) && args->parray) {
            void* mem = Log::AllocateMemory(sizeof(Log::EventArgs));
            if (!mem) return E_OUTOFMEMORY;
            // Built in the library's own memory because the block is handed to the library below.
            // That is why the error path calls the destructor and DeallocateMemory instead of
            // delete.
            block = new (mem) Log::EventArgs();
            // These starting values describe an empty range, so the loop does not run if the
            // bounds cannot be read. Bounds 0 and 2 give three arguments; those beyond kMaxArgs
            // are dropped.
            LONG lo = 0, hi = -1;
            SafeArrayGetLBound(args->parray, 1, &lo);
            SafeArrayGetUBound(args->parray, 1, &hi);
            try {
                for (LONG i = lo; i <= hi && block->dwCount < Log::EventArgs::kMaxArgs; ++i) {
                    BSTR text = nullptr;
                    SafeArrayGetElement(args->parray, &i, &text);
                    const platform::Bstr owned = platform::Bstr::Attach(text);
                    block->args[block->dwCount++].SetOwnedString(owned.get());
                }
            } catch (...) {
                block->~EventArgs();
                Log::DeallocateMemory(mem);
                return E_OUTOFMEMORY;
            }
        }
        FILETIME t{timeLow, timeHigh};
        Log::DoReportEvent(eventId, t, block, Log::EventReportingContext{nullptr, 0, nullptr});
        return S_OK;
    }
};

// Runs on default rules alone. m_started makes repeated Start and Stop calls harmless: they return
// S_FALSE and change nothing.
class BasicServiceLog final : public ServiceLog {
public:
    BasicServiceLog() {
        // A named manual-reset event, so other processes can wait on it too. Setting it releases
        // the threads waiting at that moment, and resetting it makes later waits block again. If
        // creation fails, the log works without the signal.
        m_changed = CreateEventW(nullptr, TRUE, FALSE, kLoggerChangedEvent);
        if (m_changed) {
            SetEvent(m_changed);
            ResetEvent(m_changed);
        }
    }
    ~BasicServiceLog() override {
        // The log stops before the configuration reference and the event are given up.
        Stop();
        if (m_cfg) m_cfg->Release();
        if (m_changed) CloseHandle(m_changed);
    }
    HRESULT SetCfgMgr(ICfgMgr* cfg) override {
        if (!cfg) return E_POINTER;
        // The new reference is taken before the old one is released, so setting the same object
        // again cannot destroy it in between.
        cfg->AddRef();
        if (m_cfg) m_cfg->Release();
        m_cfg = cfg;
        return S_OK;
    }
    HRESULT Start() override {
        if (m_started) return S_FALSE;
        // The rules are in place before the library starts, so the first event already meets them.
        HRESULT hr = ApplyRules();
        if (FAILED(hr)) return hr;
        auto* sink = new (std::nothrow) EventLogSink();
        // A missing event log sink is not an error; the log then starts without that destination.
        if (sink && !Log::AddSink(sink)) delete sink;
        hr = Log::Start();
        if (SUCCEEDED(hr)) m_started = true;
        return hr;
    }
    HRESULT Stop() override {
        if (!m_started) return S_FALSE;
        m_started = false;
        return Log::Stop();
    }
    // Signals the change and then applies the default rules again; the result reports the rules,
    // not the signal.
    HRESULT Reload() override {
        if (m_changed) {
            SetEvent(m_changed);
            ResetEvent(m_changed);
        }
        return ApplyRules();
    }
    HRESULT AddStatisticsSink(IUnknown* p) override {
        return RegisterSink(new (std::nothrow) StatisticsSink(p));
    }
    HRESULT AddOutbreakSink(IUnknown* p) override {
        return RegisterSink(new (std::nothrow) OutbreakSink(p));
    }
    HRESULT AddEventBrokerSink(IUnknown* p) override {
        return RegisterSink(new (std::nothrow) BrokerSink(p));
    }
    // Each call creates a new receiver, which is enough because it holds no state.
    HRESULT QueryReport(REFIID riid, void** ppv) override {
        ReportReceiver* r = nullptr;
        HRESULT hr = ReportReceiver::CreateObject(&r);
        if (FAILED(hr)) return hr;
        hr = r->QueryInterface(riid, ppv);
        // Drops the creation reference. The caller's reference from QueryInterface keeps the
        // object alive; if that call failed, the object goes away here.
        r->Release();
        return hr;
    }

private:
    static HRESULT ApplyRules() {
        FilteringRule* rules = nullptr;
        UINT count = 0;
        HRESULT hr = Log::GenerateDefaultFilteringRules(&rules, &count, Log::kLevelAll);
        if (FAILED(hr)) return hr;
        hr = Log::SetFilteringRules(rules, count);
        // The generated array is freed whether or not the library accepted the rules.
        Log::FreeFilteringRules(rules);
        return hr;
    }

    ICfgMgr* m_cfg = nullptr;
    HANDLE m_changed = nullptr;
    bool m_started = false;
};

// The log client's service build behind the Watchdog's log port.
class ClientServiceLog final : public ServiceLog {
public:
    ClientServiceLog() : m_log(platform::ThisModule(), true) {}
    HRESULT SetCfgMgr(ICfgMgr* cfg) override {
        return m_log.SetCfgMgr(reinterpret_cast<IUnknown*>(cfg));
    }
    HRESULT Start() override { return m_log.Start(); }
    HRESULT Stop() override { return m_log.Stop(); }
    HRESULT Reload() override { return m_log.Reload(); }
    // The receivers are reached through their own interfaces.
    HRESULT AddStatisticsSink(IUnknown* p) override {
        return RegisterSink(new (std::nothrow) StatisticsSink(p));
    }
    HRESULT AddOutbreakSink(IUnknown* p) override {
        return RegisterSink(new (std::nothrow) OutbreakSink(p));
    }
    HRESULT AddEventBrokerSink(IUnknown* p) override {
        return RegisterSink(new (std::nothrow) BrokerSink(p));
    }
    // Here the log client itself answers for the report interfaces, so ReportReceiver is not
    // involved.
    HRESULT QueryReport(REFIID riid, void** ppv) override {
        return m_log.QueryInterface(riid, ppv);
    }

private:
    logclient::CServiceLog m_log;
};

}  // namespace

std::unique_ptr<ServiceLog> CreateServiceLog() {
    return std::make_unique<ClientServiceLog>();
}

// The caller still has to call Start, and may use the result exactly like the client-based log,
// since both stand behind the same port.
std::unique_ptr<ServiceLog> CreateBasicServiceLog() {
    return std::make_unique<BasicServiceLog>();
}

}  // namespace svc

// The log client's sinks besides the daily files: the event log, the debug output, the
// forwarding of a mail-store or SMTP process's events to the service, and the service's
// sinks that feed the statistics component, the outbreak preventer and the event broker.
//
// Thread-safety: the library calls Write from its delivery thread; a sink that holds an
// interface guards the pointer with its own lock and calls out through a reference taken
// under it, never holding the lock during the call, so Close, SetTarget and Write may
// meet from different threads.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "log/log.h"
#include "logging/logiface.h"
#include "platform/comobj.h"

namespace logclient {

// Builds the VARIANT (VT_ARRAY | VT_BSTR, lower bound 0, one element per argument, at most
// ten) that carries an event's arguments to another component. Null args leave the
// VARIANT empty and answer true; false when an argument has no text or memory runs out
// (the VARIANT is then empty too).
bool MakeArgsVariant(Log::EventArgs* args, VARIANT* out);

// The event-log type for an event id's severity bits.
WORD EventLogTypeOf(DWORD eventId);

// The event the forwarding sink of a mail process handed to the service last. The
// service writes the events it takes to the event log itself, so the process's own
// event-log sink, which comes after the forwarding sink, leaves such an event out and
// writes only those that did not reach the service: every event is in the event log
// once. Both sinks run on the library's one delivery thread.
class CForwardedMark {
public:
    void Set(const Log::EventRecord* record);
    void Clear();
    // True when the record is the one last set, which is then forgotten.
    bool Take(const Log::EventRecord* record);

private:
    struct Key {
        DWORD id;
        FILETIME time;
        const void* args;
        const void* text;
    };
    static Key KeyOf(const Log::EventRecord* record);
    std::mutex lock_;
    bool set_ = false;
    Key key_{};
};

class CEventLogSink : public Log::Sink {
public:
    explicit CEventLogSink(const WCHAR* sourceName = u"ZTR",
                           std::shared_ptr<CForwardedMark> forwarded = {});
    ~CEventLogSink() override;
    bool Open() override;
    bool Close() override;
    int Write(Log::EventRecord* record) override;

private:
    BSTR source_;
    HANDLE eventLog_ = nullptr;
    std::shared_ptr<CForwardedMark> forwarded_;
};

class CDebugOutputSink : public Log::Sink {
public:
    CDebugOutputSink() : Log::Sink(Log::kDestDebugOutput, Log::kDestDebugOutput, 0) {}
    int Write(Log::EventRecord* record) override;
};

// Passes every event to the service's log object. When the service refuses an event (it
// was restarted, or its connection broke) the target is dropped; the next event after
// the reconnect pause asks the reconnect function for a new one, so forwarding resumes
// once the service is back.
class CForwardingSink : public Log::Sink {
public:
    using Reconnect = std::function<platform::ComPtr<ILogEventReport>()>;
    static constexpr ULONGLONG kDefaultReconnectPause = 20ull * 10'000'000ull;  // 20 s

    explicit CForwardingSink(ILogEventReport* target, Reconnect reconnect = {},
                             ULONGLONG reconnectPauseTicks = kDefaultReconnectPause,
                             std::shared_ptr<CForwardedMark> forwarded = {});
    int Write(Log::EventRecord* record) override;
    bool Close() override;

    void SetTarget(ILogEventReport* target);
    bool HasTarget();

private:
    platform::ComPtr<ILogEventReport> TakeTarget();

    std::mutex lock_;
    platform::ComPtr<ILogEventReport> target_;
    Reconnect reconnect_;
    ULONGLONG pause_;
    ULONGLONG lastFailure_;
    std::shared_ptr<CForwardedMark> forwarded_;
};

// Base of the three service sinks that hold one receiver interface.
class CReceiverSink : public Log::Sink {
public:
    CReceiverSink(DWORD destination, IUnknown* receiver);
    bool Close() override;

protected:
    platform::ComPtr<IUnknown> Receiver();

private:
    std::mutex lock_;
    platform::ComPtr<IUnknown> receiver_;
};

// Only the store scanning result (0x4C918029) and the SMTP filter result (0x4C91602A)
// become statistics records.
class CStatisticsSink : public CReceiverSink {
public:
    static constexpr DWORD kStoreScanResult = 0x4C918029;
    static constexpr DWORD kSmtpFilterResult = 0x4C91602A;
    explicit CStatisticsSink(IUnknown* collector)
        : CReceiverSink(Log::kDestStatistics, collector) {}
    int Write(Log::EventRecord* record) override;
};

class COutbreakSink : public CReceiverSink {
public:
    explicit COutbreakSink(IUnknown* preventer)
        : CReceiverSink(Log::kDestOutbreakPreventer, preventer) {}
    int Write(Log::EventRecord* record) override;
};

class CEventBrokerSink : public CReceiverSink {
public:
    explicit CEventBrokerSink(IUnknown* broker) : CReceiverSink(Log::kDestEventBroker, broker) {}
    int Write(Log::EventRecord* record) override;
};

}  // namespace logclient

// The log client's sinks besides the daily files: the event log, the debug output, the
// forwarding of a mail-store or SMTP process's events to the service, and the service's
// sinks that feed the statistics component, the outbreak preventer and the event broker.
//
// Thread-safety: the library calls Write from its delivery thread; a sink that holds an
// interface guards the pointer with its own lock and calls out through a reference taken
// under it, never holding the lock during the call, so Close, SetTarget and Write may
// meet from different threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "logging/logformat.h"
#include "logging/logiface.h"
#include "platform/comobj.h"
#include "platform/eventlog.h"
#include "smtpsink/smtpsinkevents.h"
#include "storescan/storescanevents.h"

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
    std::mutex m_lock;
    bool m_set = false;
    Key m_key{};
};

// Records are held and written in one commit of the event log (the commit is most of
// a record's cost): when the log's queue runs empty (Idle), at kMaxHeld records, and
// when the first of them has waited kHoldFor. Commits come kHoldFor apart at most
// often: records that arrive sooner after one wait, and a thread of the sink's own
// writes them once that time is up if nothing else does. An error record is written
// at once, with everything held before it, before Write returns, so that what
// explains a failure is in the log even if the process goes down next. Close writes
// everything held before it returns.
class CEventLogSink : public Log::Sink {
public:
    explicit CEventLogSink(const WCHAR* sourceName = u"ZTR",
                           std::shared_ptr<CForwardedMark> forwarded = {});
    ~CEventLogSink() override;
    bool Open() override;
    bool Close() override;
    int Write(Log::EventRecord* record) override;
    void Idle() override;

    static constexpr std::size_t kMaxHeld = 1024;
    static constexpr std::chrono::milliseconds kHoldFor{50};

private:
    using Clock = std::chrono::steady_clock;
    void WriterLoop();
    // Takes what is held and writes it; batches are taken and written in one order.
    void WriteHeld();

    BSTR m_source;
    HANDLE m_eventLog = nullptr;
    std::shared_ptr<CForwardedMark> m_forwarded;
    std::mutex m_writing;  // taken before m_heldLock
    std::mutex m_heldLock;
    std::condition_variable m_wake;
    std::vector<platform::eventlog::Entry> m_held;
    Clock::time_point m_firstHeld, m_lastWrite;
    std::optional<Clock::time_point> m_due;  // when the writer thread writes what is held
    bool m_stop = false;
    std::jthread m_writer;
};

// The lines of a burst go out as one piece of debug output when the log's queue runs
// empty (Idle), when there are enough of them and when the sink closes: each piece
// costs the debug file a look at its path and a write.
class CDebugOutputSink : public Log::Sink {
public:
    CDebugOutputSink() : Log::Sink(Log::kDestDebugOutput, Log::kDestDebugOutput, 0) {}
    bool Close() override {
        Flush();
        return true;
    }
    int Write(Log::EventRecord* record) override;
    void Idle() override { Flush(); }

private:
    void Flush();

    CGatheredLines m_gathered;
};

// Passes every event to the service's log object. When the service refuses an event (it
// was restarted, or its connection broke) the target is dropped; the next event after
// the reconnect pause asks the reconnect function for a new one, so forwarding resumes
// once the service is back.
//
// The events are sent by a thread of the sink's own, in the order they came: all that
// came while a call was under way go together in the next call (through
// ILogEventBatchReport when the target answers it, else one call each), so the log
// thread never waits for the service and a burst costs one round trip. An event the
// sink took is the sink's: one the service refuses, or that finds no target when its
// turn comes, is written to the event log by the sink itself (so the process's
// event-log sink, told by the forwarded mark, leaves it out). While nothing waits to be
// sent and there is no target, Write refuses at once and the event-log sink writes the
// event, as before. Close sends (or writes) everything taken before it returns, so a
// process that stops its log client right after an event still delivers it.
class CForwardingSink : public Log::Sink {
public:
    using Reconnect = std::function<platform::ComPtr<ILogEventReport>()>;
    static constexpr ULONGLONG kDefaultReconnectPause = 20ull * 10'000'000ull;  // 20 s
    // Events sent in one call at most.
    static constexpr std::size_t kMaxBatch = 256;

    explicit CForwardingSink(ILogEventReport* target, Reconnect reconnect = {},
                             ULONGLONG reconnectPauseTicks = kDefaultReconnectPause,
                             std::shared_ptr<CForwardedMark> forwarded = {},
                             const WCHAR* eventSource = u"ZTR");
    ~CForwardingSink() override;
    int Write(Log::EventRecord* record) override;
    bool Close() override;

    void SetTarget(ILogEventReport* target);
    bool HasTarget();
    // Waits until every event taken so far was sent or written to the event log.
    void Flush();
    // Calls made to the target so far (for tests and figures).
    std::size_t Calls() const { return m_calls.load(); }

private:
    // One event as it goes to the service: owns its argument array and source text.
    struct Item {
        DWORD id = 0;
        FILETIME time{};
        bool hasArgs = false;
        VARIANT args;
        BSTR source = nullptr;
    };
    static void FreeItem(Item& item);

    platform::ComPtr<ILogEventReport> TakeTarget();
    void DropTarget(ILogEventReport* failed);
    void SenderLoop();
    // Sends the items in order; answers how many the target took before one failed.
    std::size_t Send(ILogEventReport* target, std::vector<Item>& items);
    void WriteToEventLog(std::vector<Item>& items, std::size_t from);
    void StopSender();

    std::mutex m_lock;
    platform::ComPtr<ILogEventReport> m_target;
    Reconnect m_reconnect;
    ULONGLONG m_pause;
    ULONGLONG m_lastFailure;
    std::shared_ptr<CForwardedMark> m_forwarded;
    std::u16string m_eventSource;
    std::atomic<std::size_t> m_calls{0};

    // The sender's queue (guarded by m_queueLock).
    std::mutex m_queueLock;
    std::condition_variable m_queued, m_drained;
    std::deque<Item> m_queue;
    bool m_sending = false;
    bool m_stop = false;
    std::jthread m_sender;
    // The sender thread's: the batch interface of the target it last sent to.
    platform::ComPtr<ILogEventBatchReport> m_batch;
    ILogEventReport* m_batchOf = nullptr;
    // The sender thread's own formatter and event source, for what it writes itself.
    std::unique_ptr<Log::Formatter> m_formatter;
    HANDLE m_eventLog = nullptr;
};

// Base of the three service sinks that hold one receiver interface.
class CReceiverSink : public Log::Sink {
public:
    CReceiverSink(DWORD destination, IUnknown* receiver);
    bool Close() override;

protected:
    platform::ComPtr<IUnknown> Receiver();

private:
    std::mutex m_lock;
    platform::ComPtr<IUnknown> m_receiver;
};

// Only the store scanning result and the SMTP filter result become statistics records.
class CStatisticsSink : public CReceiverSink {
public:
    static constexpr DWORD kStoreScanResult = evs::kDetectionRecord;
    static constexpr DWORD kSmtpFilterResult = smtpevs::kStatistics;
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

// The event broker (CEventMgr): clients subscribe IEventSubscriber callbacks and
// every event handed to Deliver is passed to each subscriber of that moment, in
// order, on one delivery thread ("EvtThread"). A subscriber that answers anything
// but S_OK, or is gone by the time its event comes, is dropped.
//
// The broker's own reports (queued, delivered, failed) never re-enter it: if the
// log routes them back to the broker's sink, Deliver ignores them, so one event
// cannot breed an endless chain of deliveries.
//
// Thread-safety: every IEventBroker method may be called from any thread. The
// object lock serialises the methods but is not held while Stop waits for the
// delivery thread, so a subscriber that calls back into the broker while its
// event is delivered is never kept waiting by a stopping broker (such a Deliver
// is refused once the stop has begun). Lock order: object lock, then subscriber
// lock; on the delivery thread, delivery lock, then subscriber lock.
#pragma once

#include <list>
#include <utility>
#include <vector>

#include "common/workerthread.h"
#include "platform/comobj.h"
#include "platform/oleauto.h"
#include "platform/sync.h"
#include "service/svcifaces.h"

namespace svc {

class CEventMgr;

// One queued event: copied into the queue and out again by the drain.
class EventRecord {
public:
    EventRecord() { VariantInit(&m_data); }
    EventRecord(DWORD id, DWORD lo, DWORD hi, const VARIANT* data, BSTR text);
    EventRecord(const EventRecord& other);
    EventRecord& operator=(const EventRecord& other);
    ~EventRecord();

    DWORD m_id = 0;
    DWORD m_timeLow = 0;
    DWORD m_timeHigh = 0;
    VARIANT m_data;
    BSTR m_text = nullptr;
    std::vector<DWORD> m_cookies;

private:
    void CopyFrom(const EventRecord& other);
};

class CEventQueue : public CQueue<EventRecord> {
public:
    explicit CEventQueue(CEventMgr* owner) : m_owner(owner) {}
    void Process(EventRecord& record) override;

private:
    CEventMgr* m_owner;
};

class CEvtThread : public CQueuedThread {
public:
    explicit CEvtThread(CWorkQueue* queue) : CQueuedThread(u"EvtThread", Form::kCom, queue) {}
};

class CEventMgr : public platform::ComObject<CEventMgr, IEventBroker> {
public:
    CEventMgr();
    ~CEventMgr() override;

    HRESULT Start() override;
    HRESULT Stop() override;
    HRESULT Subscribe(IUnknown* subscriber) override;
    HRESULT Unsubscribe(IUnknown* subscriber) override;
    HRESULT Deliver(DWORD eventId, DWORD timeLow, DWORD timeHigh, VARIANT* data,
                    BSTR text) override;

    // Delivery of one record on the delivery thread.
    void Process(EventRecord& record);

    // For tests: the number of subscribers held, of events waiting for delivery.
    std::size_t SubscriberCount();
    std::size_t QueuedCount() { return m_queue.Size(); }

private:
    struct Entry {
        DWORD cookie;
        platform::ComPtr<IEventSubscriber> subscriber;
    };

    CRITICAL_SECTION m_cs;  // object lock
    CEventQueue m_queue;
    CEvtThread m_thread;
    std::list<Entry> m_subscribers;
    bool m_started = false;
    bool m_stopping = false;
    DWORD m_lastCookie = 0;
    CRITICAL_SECTION m_subscriberLock;
    CRITICAL_SECTION m_deliveryLock;
};

// Creates a broker with one reference held by *out.
HRESULT CreateEventBroker(IUnknown** out);

}  // namespace svc

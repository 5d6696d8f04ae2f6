// The event broker: the queue of events, the subscriber list and the delivery.
#include "service/eventmgr.h"

#include "common/fwexception.h"
#include "service/svcevents.h"

namespace svc {
namespace {

bool IsOwnEvent(DWORD id) {
    return id == ev::kBrokerQueued || id == ev::kBrokerDelivered || id == ev::kBrokerDeliveryFailed;
}

bool ThreadRunning(HANDLE h) {
    return h && WaitForSingleObject(h, 0) != WAIT_OBJECT_0;
}

class AssertException : public FW::Exception {
public:
    using FW::Exception::Exception;
};

}  // namespace

EventRecord::EventRecord(DWORD id, DWORD lo, DWORD hi, const VARIANT* data, BSTR text)
    : m_id(id), m_timeLow(lo), m_timeHigh(hi) {
    VariantInit(&m_data);
    if (data) {
        HRESULT hr = VariantCopy(&m_data, data);
        if (FAILED(hr)) {
            m_data.vt = VT_ERROR;
            m_data.scode = hr;
        }
    }
    if (text) m_text = SysAllocStringLen(text, SysStringLen(text));
}

EventRecord::EventRecord(const EventRecord& other) {
    VariantInit(&m_data);
    CopyFrom(other);
}

EventRecord& EventRecord::operator=(const EventRecord& other) {
    if (this != &other) {
        VariantClear(&m_data);
        SysFreeString(m_text);
        m_text = nullptr;
        CopyFrom(other);
    }
    return *this;
}

EventRecord::~EventRecord() {
    VariantClear(&m_data);
    SysFreeString(m_text);
}

void EventRecord::CopyFrom(const EventRecord& other) {
    m_id = other.m_id;
    m_timeLow = other.m_timeLow;
    m_timeHigh = other.m_timeHigh;
    HRESULT hr = VariantCopy(&m_data, &other.m_data);
    if (FAILED(hr)) {
        m_data.vt = VT_ERROR;
        m_data.scode = hr;
    }
    m_text = other.m_text ? SysAllocStringLen(other.m_text, SysStringLen(other.m_text)) : nullptr;
    m_cookies = other.m_cookies;
}

void CEventQueue::Process(EventRecord& record) {
    m_owner->Process(record);
}

CEventMgr::CEventMgr() : m_queue(this), m_thread(&m_queue) {
    InitializeCriticalSection(&m_cs);
    InitializeCriticalSection(&m_subscriberLock);
    InitializeCriticalSection(&m_deliveryLock);
}

CEventMgr::~CEventMgr() {
    // A broker released while started still ends its thread before its queue goes.
    if (m_started) Stop();
    m_subscribers.clear();
    DeleteCriticalSection(&m_deliveryLock);
    DeleteCriticalSection(&m_subscriberLock);
    DeleteCriticalSection(&m_cs);
}

HRESULT CEventMgr::Start() {
    platform::CriticalSectionLock lock(m_cs);
    if (m_started || ThreadRunning(m_thread.ThreadHandle())) return E_UNEXPECTED;
    try {
        CCheckedHResult<AssertException> hr;
        hr = m_thread.Start(false);
    } catch (const FW::Exception& e) {
        m_thread.Stop(true, INFINITE, false);
        return e.GetHResult();
    }
    m_started = true;
    return S_OK;
}

HRESULT CEventMgr::Stop() {
    {
        platform::CriticalSectionLock lock(m_cs);
        if (!m_started || m_stopping) return E_UNEXPECTED;
        m_stopping = true;
    }
    // Outside the object lock: the drain may call subscribers that call back in.
    m_thread.Stop(true, INFINITE, false);

    std::list<Entry> dropped;
    {
        platform::CriticalSectionLock lock(m_cs);
        {
            platform::CriticalSectionLock subs(m_subscriberLock);
            dropped.swap(m_subscribers);
        }
        m_started = false;
        m_stopping = false;
    }
    // The references go here, outside every lock.
    dropped.clear();
    return S_OK;
}

HRESULT CEventMgr::Subscribe(IUnknown* subscriber) {
    platform::CriticalSectionLock lock(m_cs);
    if (!subscriber) return E_POINTER;
    if (!m_started) return E_UNEXPECTED;
    platform::ComPtr<IEventSubscriber> sub;
    HRESULT hr = subscriber->QueryInterface(IID_IEventSubscriber, sub.put_void());
    if (FAILED(hr)) return hr;
    platform::CriticalSectionLock subs(m_subscriberLock);
    for (const auto& e : m_subscribers) {
        if (e.subscriber.get() == sub.get()) return S_OK;
    }
    m_subscribers.push_back(Entry{++m_lastCookie, std::move(sub)});
    return S_OK;
}

HRESULT CEventMgr::Unsubscribe(IUnknown* subscriber) {
    std::list<Entry> removed;
    HRESULT hr;
    {
        platform::CriticalSectionLock lock(m_cs);
        if (!subscriber) return E_POINTER;
        if (!m_started) return E_UNEXPECTED;
        platform::ComPtr<IEventSubscriber> sub;
        hr = subscriber->QueryInterface(IID_IEventSubscriber, sub.put_void());
        {
            platform::CriticalSectionLock subs(m_subscriberLock);
            for (auto it = m_subscribers.begin(); it != m_subscribers.end();) {
                if (sub && it->subscriber.get() == sub.get()) {
                    auto next = std::next(it);
                    removed.splice(removed.end(), m_subscribers, it);
                    it = next;
                } else {
                    ++it;
                }
            }
        }
    }
    // Released outside the locks: a subscriber's last Release may run arbitrary code.
    removed.clear();
    // A delivery to the removed subscriber that is running now ends before we return.
    { platform::CriticalSectionLock wait(m_deliveryLock); }
    return hr;
}

HRESULT CEventMgr::Deliver(DWORD eventId, DWORD timeLow, DWORD timeHigh, VARIANT* data, BSTR text) {
    if (IsOwnEvent(eventId)) return S_OK;
    platform::CriticalSectionLock lock(m_cs);
    if (!m_started || m_stopping) return E_UNEXPECTED;
    std::vector<DWORD> cookies;
    {
        platform::CriticalSectionLock subs(m_subscriberLock);
        cookies.reserve(m_subscribers.size());
        for (const auto& e : m_subscribers) cookies.push_back(e.cookie);
    }
    // An event goes to the subscribers of this moment: with none it has nowhere to go,
    // and its copy and the delivery thread's wake-up are left out (every event of the
    // log comes here, and mostly nobody subscribes; that was a sixth of the service's
    // work per message). The broker still reports taking it.
    if (!cookies.empty()) {
        EventRecord record(eventId, timeLow, timeHigh, data, text);
        record.m_cookies = std::move(cookies);
        m_queue.Push(record);
    }
    ReportEventWithUnsigned(ev::kBrokerQueued, eventId);
    return S_OK;
}

void CEventMgr::Process(EventRecord& record) {
    for (DWORD cookie : record.m_cookies) {
        platform::CriticalSectionLock delivery(m_deliveryLock);
        platform::ComPtr<IEventSubscriber> sub;
        {
            platform::CriticalSectionLock subs(m_subscriberLock);
            for (const auto& e : m_subscribers) {
                if (e.cookie == cookie) {
                    sub = e.subscriber;
                    break;
                }
            }
        }
        HRESULT hr = E_FAIL;
        if (sub)
            hr = sub->OnEvent(record.m_id, record.m_timeLow, record.m_timeHigh, &record.m_data,
                              record.m_text);
        if (hr == S_OK) {
            ReportEventWithUnsigned(ev::kBrokerDelivered, record.m_id);
        } else {
            ReportEventWithUnsignedAndInt(ev::kBrokerDeliveryFailed, record.m_id, hr);
            // Released after the lock: a subscriber's last Release may run arbitrary code.
            platform::ComPtr<IEventSubscriber> gone;
            platform::CriticalSectionLock subs(m_subscriberLock);
            for (auto it = m_subscribers.begin(); it != m_subscribers.end(); ++it) {
                if (it->cookie == cookie) {
                    gone = std::move(it->subscriber);
                    m_subscribers.erase(it);
                    break;
                }
            }
        }
    }
}

std::size_t CEventMgr::SubscriberCount() {
    platform::CriticalSectionLock subs(m_subscriberLock);
    return m_subscribers.size();
}

HRESULT CreateEventBroker(IUnknown** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    CEventMgr* p = nullptr;
    HRESULT hr = CEventMgr::CreateObject(&p);
    if (FAILED(hr)) return hr;
    *out = static_cast<IEventBroker*>(p);
    return S_OK;
}

}  // namespace svc

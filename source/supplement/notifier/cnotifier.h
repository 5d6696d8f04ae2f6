// CNotifier and its sender: the bounded queue, the one sender thread and the
// transports of the three channels.
//
// The sender pauses before each message; the pause is cut short by a stop, so that
// Term never waits for it. Releasing the last reference without Term stops and
// joins the sender before the object goes.
//
// Thread-safety: CNotifier is free-threaded (one object lock); the queue lock is the
// only lock shared with the sender thread.
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include "common/notify/notifytransport.h"
#include "config/cfgmgr.h"
#include "notifier/notifier.h"
#include "platform/comobj.h"
#include "platform/sync.h"

namespace notifier {

inline constexpr DWORD kPauseBeforeSendMs = 5000;
inline constexpr std::size_t kQueueLimit = 1000;

class CNotifyQueue {
public:
    explicit CNotifyQueue(HANDLE event) : m_event(event) {}
    // E_FAIL when the queue is full (the message is dropped).
    HRESULT Push(NotifyMessage message);
    // E_FAIL when empty. Resets the event when the queue is left empty.
    HRESULT Pop(NotifyMessage* out);
    std::size_t Size();

private:
    std::mutex m_lock;
    std::deque<NotifyMessage> m_queue;
    HANDLE m_event;
};

// Makes and initialises the transport of one mail message; tests put a recording
// one in its place.
using MailTransportFactory = HRESULT (*)(std::unique_ptr<CNotifyTransport>* out);
HRESULT NewMailTransport(std::unique_ptr<CNotifyTransport>* out);

class CNotifyThread {
public:
    explicit CNotifyThread(DWORD pauseMs = kPauseBeforeSendMs,
                           MailTransportFactory mail = &NewMailTransport);
    ~CNotifyThread();
    CNotifyThread(const CNotifyThread&) = delete;
    CNotifyThread& operator=(const CNotifyThread&) = delete;

    HRESULT Start();
    HRESULT Stop();
    HRESULT Post(NotifyMessage message);
    std::size_t Waiting() { return m_queue.Size(); }

private:
    static unsigned ThreadMain(void* self);
    unsigned Run();
    HRESULT SendOne(const NotifyMessage& m, CNotifyTransport& netsend, CNotifyTransport& eventlog);

    HANDLE m_stopEvent;
    HANDLE m_queueEvent;
    HANDLE m_startedEvent;
    std::mutex m_stateLock;
    DWORD m_state = 0;  // 0 never started, 1 running, 2 stopped
    HANDLE m_thread = nullptr;
    CNotifyQueue m_queue;
    DWORD m_pauseMs;
    MailTransportFactory m_mail;
};

class CNotifier : public platform::ComObject<CNotifier, INotifier> {
public:
    CNotifier() = default;
    explicit CNotifier(DWORD pauseMs, MailTransportFactory mail = &NewMailTransport)
        : m_sender(pauseMs, mail) {}
    ~CNotifier() override;

    HRESULT Init(IUnknown* cfgMgr) override;
    HRESULT Term() override;
    HRESULT Notify(DWORD channel, BSTR from, BSTR to, BSTR subject, BSTR body) override;

    std::size_t Waiting() { return m_sender.Waiting(); }

private:
    HRESULT NotificationAddress(BSTR* out);

    platform::CriticalSection m_lock;
    platform::ComPtr<ICfgMgr> m_cfg;
    CNotifyThread m_sender;
};

}  // namespace notifier

// The notifier object, its queue and its sender thread.
#include "cnotifier.h"

#include "common/notify/cdotransport.h"
#include "common/notify/notifyevents.h"
#include "platform/com.h"
#include "platform/oleauto.h"
#include "platform/thread.h"
#include "sections/noticecfg.h"
#include "transports.h"

namespace notifier {
namespace {

// Returns string literals, so the pointer stays valid for the log calls in Run. A channel outside
// the three known ones is named in the log rather than refused.
const char16_t* ChannelName(DWORD channel) {
    switch (channel) {
        case kNotifyMail:
            return u"Mail";
        case kNotifyNetSend:
            return u"Netsend";
        case kNotifyEventLog:
            return u"Eventlog";
        default:
            return u"Unexpected";
    }
}

// A null BSTR counts as an empty string. The length comes from the BSTR itself, so text with
// embedded zeros is kept whole.
std::u16string Str(BSTR b) {
    return b ? std::u16string(b, SysStringLen(b)) : std::u16string();
}

}  // namespace

// Hands over a transport only once its Init has succeeded; on failure *out is left alone and the
// half-made transport is destroyed.
HRESULT NewMailTransport(std::unique_ptr<CNotifyTransport>* out) {
    auto t = std::make_unique<notify::CDOTransport>();
    HRESULT hr = t->Init();
    if (SUCCEEDED(hr)) *out = std::move(t);
    return hr;
}

// ---- queue ----------------------------------------------------------------------

HRESULT CNotifyQueue::Push(NotifyMessage message) {
    {
        // The limit check and the insertion share one lock, so two callers cannot both take the
        // last place.
        std::lock_guard lock(m_lock);
        if (m_queue.size() >= kQueueLimit) return E_FAIL;
        m_queue.push_back(std::move(message));
    }
    // Set after the lock is released, so the sender may already have taken the message and the
    // event may then be set over an empty queue. Pop clears that up.
    SetEvent(m_event);
    return S_OK;
}

// An empty queue is a normal answer here: Pop resets the event, returns E_FAIL, and Run goes back
// to waiting.
HRESULT CNotifyQueue::Pop(NotifyMessage* out) {
    std::lock_guard lock(m_lock);
    if (m_queue.empty()) {
        ResetEvent(m_event);
        return E_FAIL;
    }
    *out = std::move(m_queue.front());
    m_queue.pop_front();
    // The event is manual-reset and stays set while messages remain, so one signal serves several.
    // It is reset under the lock; otherwise a message pushed between the check and the reset could
    // lie there without waking the sender.
    if (m_queue.empty()) ResetEvent(m_event);
    return S_OK;
}

std::size_t CNotifyQueue::Size() {
    std::lock_guard lock(m_lock);
    return m_queue.size();
}

// ---- sender -----------------------------------------------------------------------

CNotifyThread::CNotifyThread(DWORD pauseMs, MailTransportFactory mail)
    : m_stopEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      m_queueEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      m_startedEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      m_queue(m_queueEvent),
      m_pauseMs(pauseMs),
      m_mail(mail) {}

CNotifyThread::~CNotifyThread() {
    // A running sender reads this object: it ends before the memory goes.
    Stop();
    // A thread from _beginthreadex leaves its handle for the creator to close. The events are
    // closed after the join because the sender waits on them.
    if (m_thread) CloseHandle(m_thread);
    for (HANDLE h : {m_stopEvent, m_queueEvent, m_startedEvent})
        if (h) CloseHandle(h);
}

// The state runs one way: 0 before the start, 1 while running, 2 once stopped.
HRESULT CNotifyThread::Start() {
    std::lock_guard lock(m_stateLock);
    // A stopped sender stays stopped: its stop event is never reset, so a new thread
    // would end at once and leave messages queued for nobody.
    if (m_state != 0) return E_FAIL;
    if (!m_stopEvent || !m_queueEvent || !m_startedEvent) return E_FAIL;
    unsigned id = 0;
    m_thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &ThreadMain, this, 0, &id));
    if (!m_thread) return E_FAIL;
    // Waits for whichever comes first, the started event or the thread's end, so a thread that
    // dies early cannot hang the caller. Only the second index, the started event, counts as
    // success.
    HANDLE waits[2] = {m_thread, m_startedEvent};
    DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (w != WAIT_OBJECT_0 + 1) return E_FAIL;
    m_state = 1;
    return S_OK;
}

// Acts once; later calls return E_FAIL, which lets Term and the destructors both call it. It waits
// for a send in progress to finish, and Run must not take m_stateLock or this join would deadlock.
HRESULT CNotifyThread::Stop() {
    std::lock_guard lock(m_stateLock);
    if (m_state != 1) return E_FAIL;
    SetEvent(m_stopEvent);
    WaitForSingleObject(m_thread, INFINITE);
    m_state = 2;
    return S_OK;
}

// S_OK means queued, not sent. A sender that is not running refuses the message.
HRESULT CNotifyThread::Post(NotifyMessage message) {
    {
        std::lock_guard lock(m_stateLock);
        if (m_state != 1) return E_FAIL;
    }
    return m_queue.Push(std::move(message));
}

unsigned CNotifyThread::ThreadMain(void* self) {
    if (!self) return unsigned(-1);
    return static_cast<CNotifyThread*>(self)->Run();
}

// The inner block makes the transports go away before CoUninitialize. Those for the event log and
// net send last as long as the thread, while a mail transport is made for each message.
unsigned CNotifyThread::Run() {
    HRESULT co = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
        CEventlogTransport eventlog;
        CNetsendTransport netsend;
        SetEvent(m_startedEvent);
        // The stop event comes first because the wait reports the lowest signalled index, so a
        // stop wins over waiting messages.
        HANDLE waits[2] = {m_stopEvent, m_queueEvent};
        for (;;) {
            DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
            if (w == WAIT_OBJECT_0) break;
            if (w != WAIT_OBJECT_0 + 1) continue;
            NotifyMessage m;
            if (FAILED(m_queue.Pop(&m))) continue;
            // The pause before each message; a stop ends it (the message is dropped
            // with the rest of the queue).
            if (WaitForSingleObject(m_stopEvent, m_pauseMs) == WAIT_OBJECT_0) break;
            const char16_t* name = ChannelName(m.dwChannel);
            std::u16string subject = Str(m.bsSubject);
            logevent::Report(notify::ev::kSending, {name, subject});
            HRESULT hr = SendOne(m, netsend, eventlog);
            if (FAILED(hr)) logevent::Report(notify::ev::kSendFailed, {name, subject, hr});
        }
    }
    // S_FALSE also counts as success and needs its matching call; a failed CoInitializeEx must not
    // get one.
    if (SUCCEEDED(co)) CoUninitialize();
    return 0;
}

HRESULT CNotifyThread::SendOne(const NotifyMessage& m, CNotifyTransport& netsend,
                               CNotifyTransport& eventlog) {
    switch (m.dwChannel) {
        case kNotifyMail: {
            std::unique_ptr<CNotifyTransport> mail;
            HRESULT hr = m_mail(&mail);
            if (FAILED(hr)) return hr;
            return mail->Send(m);
        }
        case kNotifyNetSend:
            return netsend.Send(m);
        case kNotifyEventLog:
            return eventlog.Send(m);
        default:
            // An unknown channel sends nothing and counts as success, so Run logs it as being sent
            // but reports no failure.
            return S_OK;
    }
}

// ---- object -----------------------------------------------------------------------

CNotifier::~CNotifier() {
    // Released without Term: the sender stops here (its destructor joins it).
    m_sender.Stop();
}

// Works once per object: after Term the sender cannot start again, so a second Init returns
// E_FAIL.
HRESULT CNotifier::Init(IUnknown* cfgMgr) {
    if (!cfgMgr) return E_POINTER;
    std::lock_guard lock(m_lock);
    platform::ComPtr<ICfgMgr> cfg;
    HRESULT hr = cfgMgr->QueryInterface(IID_ICfgMgr, cfg.put_void());
    if (FAILED(hr)) return hr;
    m_cfg = cfg;
    return m_sender.Start();
}

// Holds m_lock while joining the sender, which works because Run does not take that lock.
// Afterwards Notify fails for mail at the missing configuration and for other channels in Post.
HRESULT CNotifier::Term() {
    std::lock_guard lock(m_lock);
    m_cfg.reset();
    return m_sender.Stop();
}

// Reads m_cfg without locking, so the caller must hold m_lock, as Notify does. The address is
// asked for on each call and therefore follows configuration changes.
HRESULT CNotifier::NotificationAddress(BSTR* out) {
    if (!m_cfg) return E_FAIL;
    const platform::Bstr ns = platform::Bstr::Copy(u"local");
    platform::ComPtr<IUnknown> section;
    HRESULT hr = m_cfg->RequestObject(ns.get(), IID_INoticeCfg, FALSE, section.put(), nullptr);
    if (FAILED(hr)) return hr;
    // A call that succeeds but yields no section is treated as a failure.
    if (!section) return E_FAIL;
    platform::ComPtr<INoticeCfg> notice;
    hr = section.As(&notice);
    if (FAILED(hr)) return hr;
    return notice->getNotificationAddr(out);
}

// For mail the caller's from is replaced by the configured address; other channels keep it. The
// result covers queueing only, and a later send failure appears just in the log.
HRESULT CNotifier::Notify(DWORD channel, BSTR from, BSTR to, BSTR subject, BSTR body) {
    std::lock_guard lock(m_lock);
    platform::Bstr sender;
    if (channel == kNotifyMail) {
        HRESULT hr = NotificationAddress(sender.put());
        if (FAILED(hr)) return hr;
        // Only borrowed: sender is declared outside this block so that the string lives until the
        // message has been built from it.
        from = sender.get();
    }
    NotifyMessage m(channel, from, to, subject, body);
    if (!m.ok()) return E_OUTOFMEMORY;
    return m_sender.Post(std::move(m));
}

}  // namespace notifier

// The sink object the SMTP service creates and calls: its helper thread, which
// releases the service's components in a COM apartment of its own when the object
// goes, and the command entry that hands each message to a filter of its own.
#include "common/workerthread.h"
#include "platform/com.h"
#include "platform/rpc.h"
#include "service/svcifaces.h"
#include "smtpsink.h"

class SmtpEvtFilter::Functor final : public CNamedThread {
public:
    explicit Functor(SmtpEvtFilter* owner) : CNamedThread(u"Functor"), m_owner(owner) {}
    ~Functor() override { Stop(INFINITE, false); }

    DWORD Run() override {
        HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        if (hr != S_OK && hr != S_FALSE) return DWORD(hr);
        WaitForSingleObject(StopEvent(), INFINITE);
        {
            std::lock_guard lock(m_owner->m_lock);
            m_owner->m_context.Disconnect();
        }
        CoUninitialize();
        return 0;
    }

private:
    SmtpEvtFilter* m_owner;
};

SmtpEvtFilter::SmtpEvtFilter() = default;

SmtpEvtFilter::~SmtpEvtFilter() {
    // The functor releases the service's components on its own thread and ends.
    delete m_functor;
    m_functor = nullptr;
    std::lock_guard lock(m_lock);
    m_context.Disconnect();
}

HRESULT SmtpEvtFilter::FinalConstruct() {
    {
        std::lock_guard lock(m_lock);
        HRESULT hr = m_context.EnsureConnected();
        if (FAILED(hr)) return hr;
    }
    auto* functor = new (std::nothrow) Functor(this);
    if (functor && SUCCEEDED(functor->Start(false)))
        m_functor = functor;
    else
        delete functor;  // the object works without it; its destructor disconnects
    return S_OK;
}

HRESULT SmtpEvtFilter::ConnectedServices(SmtpServiceSnapshot* out) {
    // Whether the service still answers is asked of the transport first, which learns at
    // once that the service ended or closed the connection: a round trip for every
    // message costs more than a small message's check. Only a watchdog of this process
    // (no transport to ask) gets the liveness call, outside the lock, or the sessions
    // would take turns for it.
    platform::ComPtr<IWatchdog> watchdog = m_context.Watchdog();
    if (watchdog) {
        const HRESULT transport = platform::rpc::ProxyConnectionState(watchdog.get());
        if (transport == S_OK || (transport == S_FALSE && SUCCEEDED(watchdog->NoOp(0)))) {
            *out = m_context.Snapshot();
            if (out->connected && out->watchdog.get() == watchdog.get()) return S_OK;
        }
    }
    std::lock_guard lock(m_lock);
    // Unless another session has connected afresh meanwhile, the service went away or
    // was restarted: its objects are stale.
    if (m_context.Watchdog().get() == watchdog.get()) {
        m_context.Disconnect();
        HRESULT hr = m_context.EnsureConnected();
        if (FAILED(hr)) return hr;
    }
    *out = m_context.Snapshot();
    return out->connected ? S_OK : E_UNEXPECTED;
}

HRESULT SmtpEvtFilter::OnSmtpInCommand(IUnknown* server, IUnknown* session,
                                       IMailMsgProperties* message,
                                       ISmtpInCommandContext* context) {
    SmtpServiceSnapshot services;
    if (HRESULT hr = ConnectedServices(&services); FAILED(hr)) return hr;
    CSpamMessageFilter filter;
    // A filter that cannot start (which a connected snapshot rules out) lets the
    // command go on untouched.
    if (FAILED(filter.Init(&services))) return S_OK;
    SmtpCommandParams params;
    params.message = platform::ComPtr<IMailMsgProperties>(message);
    params.context = platform::ComPtr<ISmtpInCommandContext>(context);
    if (session) session->QueryInterface(IID_IMailMsgPropertyBag, params.session.put_void());
    HRESULT hr = filter.ProcessMessage(&params);
    filter.Cleanup();
    return hr;
}

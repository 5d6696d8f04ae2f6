// The sink's connection to the service's components: the watchdog and what it hands
// out (configuration, backup, notifier), and the scanner manager and object store
// this process loads itself. The log client runs while the connection stands.
#include "backup/backupvault.h"
#include "common/logstub.h"
#include "config/cfgmgr.h"
#include "notifier/notifier.h"
#include "platform/com.h"
#include "platform/oleauto.h"
#include "scanner/iscannermgr.h"
#include "service/svcifaces.h"
#include "smtpsink.h"
#include "streamstore/iblobstore.h"

namespace {

// Every CLSCTX the sink allows for the classes it creates.
constexpr DWORD kAnyContext = 0x17;

template <class I>
HRESULT FromGetter(IWatchdog* watchdog, HRESULT (IWatchdog::*getter)(IUnknown**), REFIID iid,
                   platform::ComPtr<I>* out) {
    platform::ComPtr<IUnknown> unknown;
    HRESULT hr = (watchdog->*getter)(unknown.put());
    if (FAILED(hr)) return hr;
    if (!unknown || FAILED(unknown->QueryInterface(iid, out->put_void())) || !*out)
        return E_NOINTERFACE;
    return S_OK;
}

}  // namespace

CSmtpSinkContext::CSmtpSinkContext() = default;

CSmtpSinkContext::~CSmtpSinkContext() {
    Disconnect();
}

HRESULT CSmtpSinkContext::Connect() {
    std::lock_guard lock(m_lock);
    if (m_services.connected) return E_UNEXPECTED;
    // The log client starts first, so the steps below can be logged; any failure
    // stops it again.
    auto* scope = new (std::nothrow) CLogPostScope();
    SmtpServiceSnapshot s;
    auto fail = [&](HRESULT hr) {
        s = SmtpServiceSnapshot{};
        delete scope;
        return hr;
    };
    HRESULT hr = CoCreateInstance(CLSID_Watchdog, nullptr, kAnyContext, IID_IWatchdog,
                                  s.watchdog.put_void());
    if (FAILED(hr)) return fail(hr);
    if (FAILED(hr = FromGetter(s.watchdog.get(), &IWatchdog::GetConfig, IID_ICfgMgr, &s.config)))
        return fail(hr);
    if (FAILED(hr = FromGetter(s.watchdog.get(), &IWatchdog::GetBackup, IID_IVaultPut, &s.backup)))
        return fail(hr);
    if (FAILED(
            hr = FromGetter(s.watchdog.get(), &IWatchdog::GetNotifier, IID_INotifier, &s.notifier)))
        return fail(hr);
    hr = CoCreateInstance(CLSID_ScannerMgr, nullptr, kAnyContext, IID_IScannerMgr,
                          s.scanner.put_void());
    if (FAILED(hr)) return fail(hr);
    if (FAILED(s.scanner.As(&s.scannerControl)) || !s.scannerControl) return fail(E_NOINTERFACE);
    const platform::Bstr client = platform::Bstr::Copy(kSmtpClientName);
    hr = client.get() ? s.scannerControl->Init(client.get()) : E_OUTOFMEMORY;
    if (FAILED(hr)) return fail(hr);
    hr =
        CoCreateInstance(CLSID_BlobStore, nullptr, kAnyContext, IID_IBlobStore, s.store.put_void());
    if (FAILED(hr)) {
        s.scannerControl->Term();
        return fail(hr);
    }
    // The settings read through this connection's configuration are kept with it; a
    // new connection (a restarted service) reads them anew.
    s.settingsCache = std::make_shared<CSpamSettingsCache>();
    s.connected = true;
    m_services = std::move(s);
    m_logScope = scope;
    return S_OK;
}

HRESULT CSmtpSinkContext::Disconnect() {
    std::lock_guard lock(m_lock);
    if (!m_services.connected) return S_OK;
    if (m_services.scannerControl) m_services.scannerControl->Term();
    m_services.watchdog.reset();
    m_services.store.reset();
    m_services.config.reset();
    m_services.scanner.reset();
    m_services.scannerControl.reset();
    m_services.backup.reset();
    m_services.notifier.reset();
    m_services.settingsCache.reset();
    m_services.connected = false;
    delete m_logScope;
    m_logScope = nullptr;
    return S_OK;
}

HRESULT CSmtpSinkContext::EnsureConnected() {
    std::lock_guard lock(m_lock);
    return m_services.connected ? S_OK : Connect();
}

SmtpServiceSnapshot CSmtpSinkContext::Snapshot() {
    std::lock_guard lock(m_lock);
    return m_services;
}

platform::ComPtr<IWatchdog> CSmtpSinkContext::Watchdog() {
    std::lock_guard lock(m_lock);
    return m_services.watchdog;
}

// The plug-in's service context: its connection to the service and the components.
#include <cstring>
#include <new>

#include "backup/backupvault.h"
#include "common/logevent.h"
#include "common/logstub.h"
#include "config/cfgmgr.h"
#include "notifier/notifier.h"
#include "platform/oleauto.h"
#include "platform/registry.h"
#include "platform/rpc.h"
#include "platform/svc.h"
#include "platform/wintime.h"
#include "scanner/iscannermgr.h"
#include "service/svcifaces.h"
#include "storescan.h"
#include "streamstore/iblobstore.h"

namespace {

// Every CLSCTX the plug-in allows for the components it creates in its own process.
constexpr DWORD kAnyContext = 0x17;

// Local wall-clock time as a single FILETIME number in units of 100 ns, so that two readings can
// be subtracted: calls 3 seconds apart differ by 30,000,000. Connect compares such a difference
// with kReconnectGuard.
LONGLONG LocalNow() {
    SYSTEMTIME st;
    GetLocalTime(&st);
    FILETIME ft{};
    SystemTimeToFileTime(&st, &ft);
    return LONGLONG((ULONGLONG(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

}  // namespace

ServiceRefs::ServiceRefs() = default;
ServiceRefs::ServiceRefs(const ServiceRefs&) = default;
ServiceRefs::ServiceRefs(ServiceRefs&&) noexcept = default;
ServiceRefs& ServiceRefs::operator=(const ServiceRefs&) = default;
ServiceRefs& ServiceRefs::operator=(ServiceRefs&&) noexcept = default;
ServiceRefs::~ServiceRefs() {
    Release();
}

// Also runs on a half-filled set when Connect gives up midway, so members may be empty here.
void ServiceRefs::Release() {
    store.reset();
    scanner.reset();
    backup.reset();
    config.reset();
    watchdog.reset();
    notifier.reset();
}

CVsapiContext::CVsapiContext(vsapi::HostAllocator* allocator) : m_allocator(allocator) {}

// After VirusScanTerm2 has disconnected, this second call finds the state not connected and
// changes nothing.
CVsapiContext::~CVsapiContext() {
    Disconnect();
}

// Gives out a complete set or none: Connect fills m_refs after its last step that can fail, and
// the lock keeps a disconnect from emptying members during the copy. On E_UNEXPECTED the caller's
// *refs stays as it was.
HRESULT CVsapiContext::CopyRefs(ServiceRefs* refs) {
    std::lock_guard lock(m_lock);
    if (m_state != State::kConnected) return E_UNEXPECTED;
    *refs = m_refs;
    return S_OK;
}

HRESULT CVsapiContext::EnsureConnected() {
    // Whether the service still answers is first asked of the transport, which learns
    // at once that the service ended or closed the connection: a round trip to the
    // service for every object would cost more than the scan of a small one. Only a
    // watchdog of this process (no transport to ask) gets the liveness call, and that
    // without the lock, or the store's threads would take turns for it. What is found
    // lost is acted on under the lock, unless another thread has connected afresh.
    platform::ComPtr<IWatchdog> watchdog;
    {
        std::lock_guard lock(m_lock);
        if (m_state != State::kConnected) {
            HRESULT hr = Connect();
            if (FAILED(hr)) return hr;
        }
        // The local reference keeps this watchdog alive while it is asked without the lock, and
        // its address later tells whether m_refs still belongs to the same connection.
        watchdog = m_refs.watchdog;
    }
    // S_OK settles it and S_FALSE leads to the NoOp call. Any other value, or a failed NoOp, falls
    // through to the reconnect.
    HRESULT transport = platform::rpc::ProxyConnectionState(watchdog.get());
    if (transport == S_OK) return S_OK;
    if (transport == S_FALSE && SUCCEEDED(watchdog->NoOp(0))) return S_OK;
    std::lock_guard lock(m_lock);
    // Two threads may find the same watchdog dead. The first reconnects and so replaces
    // m_refs.watchdog; the second sees a different pointer here and keeps the new connection
    // instead of tearing it down.
    if (m_state == State::kConnected && m_refs.watchdog.get() != watchdog.get()) return S_OK;
    // Dropping a live state also zeroes m_lastAttempt, so the Connect that follows is not held up
    // by the guard.
    DisconnectLocked();
    return Connect();
}

// Runs with m_lock held by EnsureConnected. The new connection is gathered in locals and moved to
// the members at the end, so a failed step leaves no partial set behind; m_lastAttempt is the one
// member it changes.
HRESULT CVsapiContext::Connect() {
    logevent::Report(evs::kConnectStarts);
    logevent::Report(evs::kConnectStarts2);
    LONGLONG now = LocalNow();
    if (now - m_lastAttempt < kReconnectGuard) {
        logevent::Report(evs::kTooSoon);
        return HRESULT(evs::kTooSoon);
    }
    logevent::Report(evs::kGuardPassed);
    // Noted before the steps that can fail, so a failed attempt starts the guard period too. A
    // call refused by the guard returns earlier and does not prolong the wait.
    m_lastAttempt = now;
    if (IsServiceDisabled()) {
        logevent::Report(evs::kServiceDisabled);
        return HRESULT(evs::kServiceDisabled);
    }

    ServiceRefs refs;
    platform::ComPtr<IScannerMgrControl> control;
    // Common way out for a failed step: drops what was gathered and deletes the scope, which may
    // be null. It does not call Term, so a failure after a successful Init has to do that first.
    auto fail = [&](HRESULT hr, CLogPostScope* scope) {
        refs.Release();
        control.reset();
        delete scope;
        return hr;
    };
    // The watchdog has to come first, because the configuration, backup and notifier objects are
    // all obtained through it.
    HRESULT hr = CoCreateInstance(CLSID_Watchdog, nullptr, CLSCTX_LOCAL_SERVER, IID_IWatchdog,
                                  refs.watchdog.put_void());
    if (FAILED(hr)) {
        logevent::Report(evs::kNoWatchdog, {hr});
        return fail(hr, nullptr);
    }
    // Failures below stop the log client again with the scope.
    auto* scope = new (std::nothrow) CLogPostScope();

    platform::ComPtr<IUnknown> unknown;
    hr = refs.watchdog->GetConfig(unknown.put());
    if (FAILED(hr)) {
        logevent::Report(evs::kNoConfig, {hr});
        return fail(hr, scope);
    }
    // The getters hand out a plain IUnknown, so the wanted interface is queried separately. The
    // same variable serves all three getters and is emptied before each reuse.
    hr = unknown->QueryInterface(IID_ICfgMgr, refs.config.put_void());
    unknown.reset();
    if (FAILED(hr)) {
        logevent::Report(evs::kNoConfig, {E_NOINTERFACE});
        return fail(E_NOINTERFACE, scope);
    }
    hr = refs.watchdog->GetBackup(unknown.put());
    if (FAILED(hr)) {
        logevent::Report(evs::kNoBackup, {hr});
        return fail(hr, scope);
    }
    hr = unknown->QueryInterface(IID_IVaultPut, refs.backup.put_void());
    unknown.reset();
    if (FAILED(hr)) return fail(E_NOINTERFACE, scope);
    hr = refs.watchdog->GetNotifier(unknown.put());
    if (FAILED(hr)) {
        logevent::Report(evs::kNoNotifier, {hr});
        return fail(hr, scope);
    }
    hr = unknown->QueryInterface(IID_INotifier, refs.notifier.put_void());
    unknown.reset();
    if (FAILED(hr)) return fail(E_NOINTERFACE, scope);

    hr = CoCreateInstance(CLSID_ScannerMgr, nullptr, kAnyContext, IID_IScannerMgr,
                          refs.scanner.put_void());
    if (FAILED(hr)) {
        logevent::Report(evs::kNoScanner, {hr});
        return fail(hr, scope);
    }
    hr = refs.scanner->QueryInterface(IID_IScannerMgrControl, control.put_void());
    if (FAILED(hr)) return fail(E_NOINTERFACE, scope);
    const platform::Bstr client = platform::Bstr::Copy(kStoreClientName);
    // A null string is turned into E_OUTOFMEMORY here and never reaches Init.
    hr = client.get() ? control->Init(client.get()) : E_OUTOFMEMORY;
    if (FAILED(hr)) {
        logevent::Report(evs::kScannerInitFailed, {hr});
        return fail(hr, scope);
    }
    hr = CoCreateInstance(CLSID_BlobStore, nullptr, kAnyContext, IID_IBlobStore,
                          refs.store.put_void());
    if (FAILED(hr)) {
        logevent::Report(evs::kNoObjectStore, {hr});
        // Init has succeeded by this point, so it is paired with Term while control still holds
        // the object.
        control->Term();
        return fail(hr, scope);
    }

    // The business rules are kept for the connection while the configuration manager
    // reports their changes; without that every object reads them.
    m_rules.Watch(refs.config.get());

    // From here the members own the connection, including the scope, and DisconnectLocked is what
    // undoes it.
    m_refs = std::move(refs);
    m_scannerControl = std::move(control);
    m_logScope = scope;
    m_state = State::kConnected;
    logevent::Report(evs::kConnected);
    return S_OK;
}

// The caller holds m_lock. Calling it when not connected does nothing, which lets Disconnect be
// repeated.
void CVsapiContext::DisconnectLocked() {
    if (m_state != State::kConnected) return;
    logevent::Report(evs::kDisconnected);
    // Term needs the control reference that is dropped below, and the rules stop watching before
    // the configuration object they were given is released.
    if (m_scannerControl) m_scannerControl->Term();
    m_rules.Unwatch();
    m_refs.store.reset();
    m_refs.scanner.reset();
    m_scannerControl.reset();
    m_refs.backup.reset();
    m_refs.config.reset();
    m_refs.watchdog.reset();
    m_refs.notifier.reset();
    m_state = State::kDisconnected;
    // Lets the next Connect start at once after an established connection ended. After a failed
    // attempt the early return above skips this line, so the guard stays in force.
    m_lastAttempt = 0;
    delete m_logScope;
    m_logScope = nullptr;
}

HRESULT CVsapiContext::Disconnect() {
    std::lock_guard lock(m_lock);
    DisconnectLocked();
    return S_OK;
}

ULONG CVsapiContext::GetProductVersion() {
    return SUCCEEDED(ReadProductVersion(this)) ? m_productVersion : 0;
}

// Stores the version in the context only if the value is a four-byte REG_DWORD; on failure the old
// m_productVersion stays, and GetProductVersion answers 0 instead of it.
HRESULT ReadProductVersion(CVsapiContext* context) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, nullptr, 0,
                        KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return E_FAIL;
    DWORD value = 0, size = sizeof value, type = 0;
    LONG rc =
        RegQueryValueExW(key, u"Version", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_DWORD || size != 4) return E_FAIL;
    context->m_productVersion = value;
    return S_OK;
}

// Answers true unless the start type could be read and is something other than disabled. A service
// that is missing or cannot be queried therefore stops Connect just as a disabled one does.
bool IsServiceDisabled() {
    bool disabled = true;
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, 0x80000000);
    if (!manager) return true;
    if (SC_HANDLE service = OpenServiceW(manager, kStoreServiceName, SERVICE_QUERY_CONFIG)) {
        DWORD need = 0;
        // The first call passes no buffer and just learns the size: the strings of the
        // configuration follow the structure, so sizeof alone would be too small.
        QueryServiceConfigW(service, nullptr, 0, &need);
        if (need >= sizeof(QUERY_SERVICE_CONFIGW)) {
            std::vector<BYTE> buffer(need);
            auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
            if (QueryServiceConfigW(service, config, need, &need))
                disabled = config->dwStartType == SERVICE_DISABLED;
        }
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return disabled;
}

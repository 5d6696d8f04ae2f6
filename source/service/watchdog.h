// The component broker (CWatchdog, class Watchdog): one object per service process,
// embedded in its class object. Its start-up brings up the configuration manager,
// the service's log object, the outbreak preventer, the event broker and the
// updater; its getters create every other component by CLSID on first use, keep it
// and hand it out; its shutdown stops and releases everything in a fixed order.
//
// The configuration file is named by full path: the service's own folder and
// "zimtvgesrv.conf", never a name left to the working directory.
//
// Thread-safety: the getters may be called from any thread and any process at
// once. One re-entrant lock serialises every creation (getters call each other
// while holding it); GetServiceLog, GetLogFacade, GetOutbreakPreventer,
// GetEventBroker and IProdVersion take no lock, since what they read is fixed
// once start-up has finished, and start-up finishes before the class object is
// registered.
#pragma once

#include <memory>
#include <string>

#include "platform/com.h"
#include "platform/comobj.h"
#include "platform/sync.h"
#include "service/facades.h"
#include "service/servicelog.h"
#include "service/svcifaces.h"

namespace svc {

// The service module's lock count, which the Watchdog's references and the class
// object's LockServer move. Unset hooks do nothing (tests, tools).
struct ModuleHooks {
    void (*lock)() = nullptr;
    void (*unlock)() = nullptr;
};
void SetModuleHooks(ModuleHooks hooks);

// <folder of this program>\zimtvgesrv.conf
std::u16string DefaultConfigPath();

class CWatchdog final : public ISupportErrorInfo, public IWatchdog, public IProdVersion {
public:
    CWatchdog(std::unique_ptr<ServiceLog> log, std::u16string configPath);
    ~CWatchdog();
    CWatchdog(const CWatchdog&) = delete;
    CWatchdog& operator=(const CWatchdog&) = delete;

    // Runs once, right after construction; its result is the module's start-up
    // result and the answer to every later creation request when it failed.
    HRESULT Startup();
    HRESULT StartupResult() const { return m_startup; }

    // IUnknown: references lock the module only; they never destroy the object.
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;

    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override;

    HRESULT Reserved(DWORD, DWORD) override { return E_NOTIMPL; }
    HRESULT GetScanKeeper(IUnknown** out) override;
    HRESULT GetConfig(IUnknown** out) override;
    HRESULT GetUpdaterFacade(IUnknown** out) override;
    HRESULT GetServiceLog(IUnknown** out) override;
    HRESULT GetLogFacade(IUnknown** out) override;
    HRESULT GetStatMgr(IUnknown** out) override;
    HRESULT GetReportMgr(IUnknown** out) override;
    HRESULT GetReportFacade(IUnknown** out) override;
    HRESULT GetBackup(IUnknown** out) override;
    HRESULT GetUpdater(IUnknown** out) override;
    HRESULT GetTasker(IUnknown** out) override;
    HRESULT GetNotifierFacade(IUnknown** out) override;
    HRESULT GetNotifier(IUnknown** out) override;
    HRESULT GetOutbreakPreventer(IUnknown** out) override;
    HRESULT GetEventBroker(IUnknown** out) override;
    HRESULT NoOp(DWORD) override { return S_OK; }

    HRESULT GetLevel(DWORD* level) override;
    HRESULT GetCompatLevel(DWORD* level) override;
    HRESULT GetProductVersion(BSTR* version) override;

private:
    template <class Create>
    HRESULT LazyGet(platform::ComPtr<IUnknown>* member, int line, IUnknown** out, Create&& create);
    HRESULT CreateConfig();
    void ReleaseComponents();

    CRITICAL_SECTION m_cs;  // the getter lock
    platform::ComPtr<IUnknown> m_scanKeeper;
    platform::ComPtr<IUnknown> m_config;
    platform::ComPtr<IUnknown> m_updaterFacade;
    platform::ComPtr<IUnknown> m_statMgr;
    platform::ComPtr<IUnknown> m_reportMgr;
    platform::ComPtr<IUnknown> m_reportFacade;
    platform::ComPtr<IUnknown> m_backup;
    platform::ComPtr<IUnknown> m_blobStore;
    platform::ComPtr<IUnknown> m_updater;
    platform::ComPtr<IUnknown> m_tasker;
    platform::ComPtr<IUnknown> m_notifierFacade;
    platform::ComPtr<IUnknown> m_notifier;
    std::unique_ptr<ServiceLog> m_log;
    CLogFacade m_logFacade;
    platform::ComPtr<IUnknown> m_outbreak;
    platform::ComPtr<IUnknown> m_broker;
    HRESULT m_startup = S_OK;
    std::u16string m_configPath;
};

// The class object: a singleton factory that embeds the one Watchdog, made (and
// started) with the factory. Its last Release destroys the Watchdog, which runs
// the shutdown.
class CWatchdogFactory final : public IClassFactory {
public:
    // A factory with one reference held by *out; the Watchdog's start-up has run.
    static HRESULT Create(std::unique_ptr<ServiceLog> log, std::u16string configPath,
                          CWatchdogFactory** out);

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override;
    HRESULT LockServer(BOOL lock) override;

    CWatchdog& Watchdog() { return *m_watchdog; }

private:
    CWatchdogFactory() = default;
    ~CWatchdogFactory() = default;
    std::atomic<long> m_refs{1};
    std::unique_ptr<CWatchdog> m_watchdog;
};

}  // namespace svc

// The service object of the console's tests, registered as this process's Watchdog
// class: it answers the interface version, the product kind and the product version
// the test sets, hands out the configuration manager, the backup store and the
// facades the test supplies, answers NoOp as told, and counts its live objects.
// Every other getter fails (E_FAIL, no object).
#pragma once

#include <atomic>

#include "platform/comobj.h"
#include "platform/oleauto.h"
#include "service/svcifaces.h"

namespace consoletest {

struct FakeService {
    static inline std::atomic<DWORD> interfaceVersion{1};
    static inline std::atomic<DWORD> productKind{2};
    static inline std::atomic<int> liveObjects{0};
    // What GetConfig hands out; without it, E_FAIL.
    static inline HRESULT (*config)(IUnknown** out) = nullptr;
    // What GetLogFacade hands out; without it, E_FAIL.
    static inline HRESULT (*logFacade)(IUnknown** out) = nullptr;
    // What GetUpdaterFacade hands out; without it, E_FAIL.
    static inline HRESULT (*updaterFacade)(IUnknown** out) = nullptr;
    // What GetNotifierFacade and GetOutbreakPreventer hand out; without them, E_FAIL.
    static inline HRESULT (*notifierFacade)(IUnknown** out) = nullptr;
    static inline HRESULT (*outbreakPreventer)(IUnknown** out) = nullptr;
    // What GetScanKeeper hands out; without it, E_FAIL.
    static inline HRESULT (*scanKeeper)(IUnknown** out) = nullptr;
    // What GetBackup hands out; without it, E_FAIL.
    static inline HRESULT (*backup)(IUnknown** out) = nullptr;
    // What NoOp answers.
    static inline std::atomic<HRESULT> noOp{S_OK};
};

class FakeWatchdog : public platform::ComObject<FakeWatchdog, IWatchdog, IProdVersion> {
public:
    FakeWatchdog() { ++FakeService::liveObjects; }
    ~FakeWatchdog() override { --FakeService::liveObjects; }
    HRESULT Reserved(DWORD, DWORD) override { return E_NOTIMPL; }
    HRESULT GetScanKeeper(IUnknown** out) override {
        return FakeService::scanKeeper ? FakeService::scanKeeper(out) : None(out);
    }
    HRESULT GetConfig(IUnknown** out) override {
        return FakeService::config ? FakeService::config(out) : None(out);
    }
    HRESULT GetUpdaterFacade(IUnknown** out) override {
        return FakeService::updaterFacade ? FakeService::updaterFacade(out) : None(out);
    }
    HRESULT GetServiceLog(IUnknown** out) override { return None(out); }
    HRESULT GetLogFacade(IUnknown** out) override {
        return FakeService::logFacade ? FakeService::logFacade(out) : None(out);
    }
    HRESULT GetStatMgr(IUnknown** out) override { return None(out); }
    HRESULT GetReportMgr(IUnknown** out) override { return None(out); }
    HRESULT GetReportFacade(IUnknown** out) override { return None(out); }
    HRESULT GetBackup(IUnknown** out) override {
        return FakeService::backup ? FakeService::backup(out) : None(out);
    }
    HRESULT GetUpdater(IUnknown** out) override { return None(out); }
    HRESULT GetTasker(IUnknown** out) override { return None(out); }
    HRESULT GetNotifierFacade(IUnknown** out) override {
        return FakeService::notifierFacade ? FakeService::notifierFacade(out) : None(out);
    }
    HRESULT GetNotifier(IUnknown** out) override { return None(out); }
    HRESULT GetOutbreakPreventer(IUnknown** out) override {
        return FakeService::outbreakPreventer ? FakeService::outbreakPreventer(out) : None(out);
    }
    HRESULT GetEventBroker(IUnknown** out) override { return None(out); }
    HRESULT NoOp(DWORD) override { return FakeService::noOp; }
    HRESULT GetLevel(DWORD* level) override {
        *level = FakeService::productKind;
        return S_OK;
    }
    HRESULT GetCompatLevel(DWORD* level) override {
        *level = FakeService::interfaceVersion;
        return S_OK;
    }
    HRESULT GetProductVersion(BSTR* version) override {
        *version = SysAllocString(u"5.5.1388.0");
        return S_OK;
    }

private:
    static HRESULT None(IUnknown** out) {
        *out = nullptr;
        return E_FAIL;
    }
};

// The service object registered as this process's Watchdog class for as long as it
// lives, handing out the configuration manager given (one at a time per process).
class RegisteredService {
public:
    explicit RegisteredService(IUnknown* config) {
        s_config = config;
        FakeService::config = [](IUnknown** out) {
            *out = s_config;
            s_config->AddRef();
            return S_OK;
        };
        platform::ClassFactory<FakeWatchdog>* factory = nullptr;
        if (FAILED(platform::ClassFactory<FakeWatchdog>::CreateObject(&factory))) return;
        registered =
            SUCCEEDED(CoRegisterClassObject(CLSID_Watchdog, static_cast<IClassFactory*>(factory),
                                            CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &m_cookie));
        factory->Release();
    }
    ~RegisteredService() {
        if (m_cookie) CoRevokeClassObject(m_cookie);
        FakeService::config = nullptr;
        s_config = nullptr;
    }
    RegisteredService(const RegisteredService&) = delete;
    RegisteredService& operator=(const RegisteredService&) = delete;
    bool registered = false;

private:
    static inline IUnknown* s_config = nullptr;
    DWORD m_cookie = 0;
};

}  // namespace consoletest

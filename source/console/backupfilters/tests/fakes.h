// What the filter tests share: a configuration manager that holds no section (the
// filter sheet commits nothing), the pages a sheet provider would be given, and the
// service object's answers set for them.
#pragma once

#include <vector>

#include "../../tests/fakewatchdog.h"
#include "config/cfgmgr.h"
#include "platform/comobj.h"
#include "platform/ui/mmc.h"

namespace filterstest {

class NoCfgMgr : public platform::ComObject<NoCfgMgr, ICfgMgr> {
public:
    HRESULT RequestObject(BSTR, REFIID, BOOL, IUnknown** section, FILETIME*) override {
        if (section) *section = nullptr;
        return E_NOTIMPL;
    }
    HRESULT FillObject(BSTR, REFIID, BOOL, IUnknown*) override { return E_NOTIMPL; }
    HRESULT CommitObject(BSTR, IUnknown*, FILETIME*) override { return E_NOTIMPL; }
    HRESULT CopyObject(REFIID, BSTR, BSTR) override { return E_NOTIMPL; }
    HRESULT RegNotification(BSTR, REFIID, IUnknown*, DWORD*) override { return E_NOTIMPL; }
    HRESULT UnregNotification(DWORD) override { return E_NOTIMPL; }
};

class PageCollector final : public platform::ComObject<PageCollector, IPropertySheetCallback> {
public:
    HRESULT AddPage(HPROPSHEETPAGE page) override {
        pages.push_back(page);
        return S_OK;
    }
    HRESULT RemovePage(HPROPSHEETPAGE) override { return E_NOTIMPL; }
    std::vector<HPROPSHEETPAGE> pages;
};

// The test service of the product kind given, with a configuration manager and the
// backup store `backup` (none: E_FAIL); registered as this process's Watchdog class
// until the returned cookie is revoked.
inline DWORD RegisterService(DWORD productKind, HRESULT (*backup)(IUnknown**) = nullptr) {
    using consoletest::FakeService;
    FakeService::interfaceVersion = 1;
    FakeService::productKind = productKind;
    FakeService::noOp = S_OK;
    FakeService::backup = backup;
    FakeService::config = [](IUnknown** out) {
        NoCfgMgr* cfg = nullptr;
        HRESULT hr = NoCfgMgr::CreateObject(&cfg);
        if (SUCCEEDED(hr)) *out = static_cast<ICfgMgr*>(cfg);
        return hr;
    };
    platform::ClassFactory<consoletest::FakeWatchdog>* factory = nullptr;
    DWORD cookie = 0;
    if (FAILED(platform::ClassFactory<consoletest::FakeWatchdog>::CreateObject(&factory))) return 0;
    CoRegisterClassObject(CLSID_Watchdog, static_cast<IClassFactory*>(factory), CLSCTX_LOCAL_SERVER,
                          REGCLS_MULTIPLEUSE, &cookie);
    factory->Release();
    return cookie;
}

inline void RevokeService(DWORD cookie) {
    if (cookie) CoRevokeClassObject(cookie);
    consoletest::FakeService::config = nullptr;
    consoletest::FakeService::backup = nullptr;
}

}  // namespace filterstest

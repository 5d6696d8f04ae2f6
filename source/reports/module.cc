// The in-process server of the report manager: its class object and registration.
#include "platform/comobj.h"
#include "reportmgrimpl.h"

namespace {

class CReportMgrFactory final : public platform::ComObject<CReportMgrFactory, IClassFactory> {
public:
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        IReportMgr* mgr = nullptr;
        HRESULT hr = reports::CreateReportMgr(&mgr);
        if (FAILED(hr)) return hr;
        hr = mgr->QueryInterface(riid, ppv);
        mgr->Release();
        return hr;
    }
    HRESULT LockServer(BOOL lock) override {
        if (lock)
            platform::ModuleLock();
        else
            platform::ModuleUnlock();
        return S_OK;
    }
};

HRESULT GetReportMgrClassObject(REFIID riid, void** ppv) {
    CReportMgrFactory* f = nullptr;
    HRESULT hr = CReportMgrFactory::CreateObject(&f);
    if (FAILED(hr)) return hr;
    hr = f->QueryInterface(riid, ppv);
    f->Release();
    return hr;
}

const platform::ClassEntry kClasses[] = {
    {&CLSID_ReportMgr, &GetReportMgrClassObject},
};

}  // namespace

TVG_COM_SERVER(kClasses, 101)

// The in-process server of the task manager: its class object and registration.
#include "platform/comobj.h"
#include "tasks/tasker.h"

namespace {

class CTaskerFactory final : public platform::ComObject<CTaskerFactory, IClassFactory> {
public:
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        ITasker* tasker = nullptr;
        HRESULT hr = tasks::CreateTasker(&tasks::SystemTaskClock(), &tasker);
        if (FAILED(hr)) return hr;
        hr = tasker->QueryInterface(riid, ppv);
        tasker->Release();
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

HRESULT GetTaskerClassObject(REFIID riid, void** ppv) {
    CTaskerFactory* f = nullptr;
    HRESULT hr = CTaskerFactory::CreateObject(&f);
    if (FAILED(hr)) return hr;
    hr = f->QueryInterface(riid, ppv);
    f->Release();
    return hr;
}

const platform::ClassEntry kClasses[] = {
    {&CLSID_Tasker, &GetTaskerClassObject},
};

}  // namespace

TVG_COM_SERVER(kClasses, 101)

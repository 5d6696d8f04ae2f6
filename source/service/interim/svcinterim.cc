// Interim task manager, registered under the class of the real one until that
// library exists, so that the service can start and run. It holds no tasks and
// accepts run-now requests only while started. Registering the real library
// replaces this class.
#include <mutex>

#include "platform/comobj.h"
#include "service/components.h"

namespace {

class CInterimTasker : public platform::ComObject<CInterimTasker, ITasker> {
public:
    HRESULT Start() override {
        std::lock_guard lock(m_mu);
        if (m_running) return E_UNEXPECTED;
        m_running = true;
        return S_OK;
    }
    HRESULT Stop() override {
        std::lock_guard lock(m_mu);
        if (!m_running) return E_UNEXPECTED;
        m_running = false;
        return S_OK;
    }
    HRESULT CreateTask(IUnknown**) override { return E_NOTIMPL; }
    HRESULT AddTask(IUnknown*) override { return E_NOTIMPL; }
    HRESULT RemoveTask(REFGUID) override { return E_NOTIMPL; }
    HRESULT RunTaskNow(GUID) override {
        std::lock_guard lock(m_mu);
        return m_running ? S_OK : E_UNEXPECTED;
    }
    HRESULT UpdateTask(IUnknown*) override { return E_NOTIMPL; }

private:
    std::mutex m_mu;
    bool m_running = false;
};

const platform::ClassEntry kClasses[] = {
    {&CLSID_Tasker, &platform::NewFactory<CInterimTasker>},
};

}  // namespace

TVG_COM_SERVER(kClasses, 101)

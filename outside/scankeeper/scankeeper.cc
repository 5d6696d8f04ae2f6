// Stand-in for the scanner administration component: the service initialises it
// with the task manager and stops it; the updater asks it for background rescans.
// It keeps the task manager while initialised and counts the rescans it started;
// one rescan at a time.
#include <atomic>
#include <mutex>

#include "platform/comobj.h"
#include "scankeeper/iscankeeper.h"

namespace {

class CScanKeeper : public platform::ComObject<CScanKeeper, IScanKeeper> {
public:
    ~CScanKeeper() override { Term(); }
    HRESULT Init(IUnknown* tasker) override {
        if (!tasker) return E_POINTER;
        std::lock_guard lock(m_mu);
        if (m_tasker) return S_FALSE;
        m_tasker = platform::ComPtr<IUnknown>(tasker);
        return S_OK;
    }
    HRESULT Term() override {
        std::lock_guard lock(m_mu);
        if (!m_tasker) return S_FALSE;
        m_tasker.reset();
        return S_OK;
    }
    HRESULT StartBackgroundScan() override {
        std::lock_guard lock(m_mu);
        if (!m_tasker) return S_FALSE;
        ++m_scans;
        return S_OK;
    }
    HRESULT GetScanCount(DWORD* count) override {
        if (!count) return E_POINTER;
        std::lock_guard lock(m_mu);
        *count = m_scans;
        return S_OK;
    }

private:
    std::mutex m_mu;
    platform::ComPtr<IUnknown> m_tasker;
    DWORD m_scans = 0;
};

const platform::ClassEntry kClasses[] = {
    {&CLSID_ScanKeeper, &platform::NewFactory<CScanKeeper>},
};

}  // namespace

TVG_COM_SERVER(kClasses, 101)

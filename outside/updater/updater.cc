// Stand-in for the outside updater: the service initialises it with the
// configuration manager, the task manager and the scanner administration, and
// its facade forwards the settings reload and the background rescan to it. It
// counts updates and reloads, and passes a rescan request to the scanner
// administration.
#include <mutex>

#include "platform/comobj.h"
#include "scankeeper/iscankeeper.h"
#include "updater/iupdater.h"

namespace {

class CUpdater : public platform::ComObject<CUpdater, IUpdater> {
public:
    ~CUpdater() override { Term(); }
    HRESULT Init(IUnknown* cfg, IUnknown* tasker, IUnknown* keeper) override {
        if (!cfg || !tasker || !keeper) return E_POINTER;
        std::lock_guard lock(m_mu);
        if (m_cfg) return E_UNEXPECTED;
        platform::ComPtr<IScanKeeper> k;
        HRESULT hr = platform::ComPtr<IUnknown>(keeper).As(&k);
        if (FAILED(hr)) return hr;
        m_cfg = platform::ComPtr<IUnknown>(cfg);
        m_tasker = platform::ComPtr<IUnknown>(tasker);
        m_keeper = k;
        return S_OK;
    }
    HRESULT Term() override {
        std::lock_guard lock(m_mu);
        if (!m_cfg) return S_FALSE;
        m_cfg.reset();
        m_tasker.reset();
        m_keeper.reset();
        return S_OK;
    }
    HRESULT ReloadSettings() override {
        std::lock_guard lock(m_mu);
        if (!m_cfg) return E_UNEXPECTED;
        ++m_reloads;
        return S_OK;
    }
    HRESULT UpdateNow(DWORD kind) override {
        if (kind > 1) return E_INVALIDARG;
        std::lock_guard lock(m_mu);
        if (!m_cfg) return E_UNEXPECTED;
        ++m_updates;
        return S_OK;
    }
    HRESULT GetCounts(DWORD* updates, DWORD* reloads) override {
        if (!updates || !reloads) return E_POINTER;
        std::lock_guard lock(m_mu);
        *updates = m_updates;
        *reloads = m_reloads;
        return S_OK;
    }
    HRESULT StartBackgroundScan() override {
        platform::ComPtr<IScanKeeper> keeper;
        {
            std::lock_guard lock(m_mu);
            keeper = m_keeper;
        }
        return keeper ? keeper->StartBackgroundScan() : S_FALSE;
    }

private:
    std::mutex m_mu;
    platform::ComPtr<IUnknown> m_cfg, m_tasker;
    platform::ComPtr<IScanKeeper> m_keeper;
    DWORD m_updates = 0, m_reloads = 0;
};

const platform::ClassEntry kClasses[] = {
    {&CLSID_Updater, &platform::NewFactory<CUpdater>},
};

}  // namespace

TVG_COM_SERVER(kClasses, 101)

// Stand-in for the scanner administration component: the service initialises it
// with the task manager and stops it; the updater asks it for background rescans.
// It keeps the task manager while initialised and counts the rescans it started. A
// rescan is asked of the mail store as the store defines it: through its scanning
// registry values (platform/vsapi.h), which the store host watches.
#include <atomic>
#include <mutex>

#include "platform/comobj.h"
#include "platform/registry.h"
#include "platform/vsapi.h"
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
        HKEY key = nullptr;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, vsapi::kVirusScanKey, 0, nullptr, 0,
                            KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key, nullptr) != 0)
            return S_FALSE;
        DWORD version = 0, type = 0, size = sizeof version;
        if (RegQueryValueExW(key, vsapi::kVirusScanVersion, nullptr, &type,
                             reinterpret_cast<BYTE*>(&version), &size) != 0 ||
            type != REG_DWORD)
            version = 0;
        ++version;
        const DWORD on = 1;
        bool ok = RegSetValueExW(key, vsapi::kBackgroundScanning, 0, REG_DWORD,
                                 reinterpret_cast<const BYTE*>(&on), sizeof on) == 0 &&
                  RegSetValueExW(key, vsapi::kVirusScanVersion, 0, REG_DWORD,
                                 reinterpret_cast<const BYTE*>(&version), sizeof version) == 0;
        RegCloseKey(key);
        if (!ok) return S_FALSE;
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

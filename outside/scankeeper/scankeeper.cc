// Stand-in for the scanner administration component: the service initialises it
// with the task manager and stops it; the updater asks it for background rescans.
// It keeps the task manager while initialised and counts the rescans it started. A
// rescan is asked of the mail store as the store defines it: through its scanning
// registry values (platform/vsapi.h), which the store host watches. The scanner
// managers of the mail hosts register with it; a settings reload is passed on to
// them, since they are the ones that read the settings.
#include <mutex>
#include <string>
#include <vector>

#include "platform/comobj.h"
#include "platform/registry.h"
#include "platform/vsapi.h"
#include "scankeeper/scankeeper_rpc.h"
#include "scanner/scanner_rpc.h"

namespace {

std::u16string NameOf(BSTR name) {
    return name ? std::u16string(name, SysStringLen(name)) : std::u16string();
}

class CScanKeeper : public platform::ComObject<CScanKeeper, IScanKeeper, IScannerRegistration> {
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
    HRESULT ReloadScanMgrSettings() override { return ReloadScanners(false); }
    HRESULT ReloadSpamNetSettings() override { return ReloadScanners(true); }

    // A manager registers once per client; a second registration under the same
    // client name is the same host come back (its first one may have died unheard).
    HRESULT RegisterScanner(IUnknown* scanner, BSTR clientName) override {
        if (!scanner) return E_POINTER;
        std::u16string name = NameOf(clientName);
        std::lock_guard lock(m_mu);
        for (Registered& r : m_scanners)
            if (r.name == name) {
                r.scanner = platform::ComPtr<IUnknown>(scanner);
                return S_OK;
            }
        m_scanners.push_back({std::move(name), platform::ComPtr<IUnknown>(scanner)});
        return S_OK;
    }
    HRESULT UnregisterScanner(IUnknown*, BSTR clientName) override {
        const std::u16string name = NameOf(clientName);
        std::lock_guard lock(m_mu);
        for (auto it = m_scanners.begin(); it != m_scanners.end(); ++it)
            if (it->name == name) {
                m_scanners.erase(it);
                return S_OK;
            }
        return S_FALSE;
    }

private:
    struct Registered {
        std::u16string name;
        platform::ComPtr<IUnknown> scanner;
    };

    // The anti-spam engine is driven by the SMTP client's manager only; a reload of
    // the anti-spam settings leaves the store's engines alone.
    HRESULT ReloadScanners(bool spamOnly) {
        std::vector<Registered> targets;
        {
            std::lock_guard lock(m_mu);
            for (const Registered& r : m_scanners)
                if (!spamOnly || r.name == kSmtpClientName) targets.push_back(r);
        }
        // Outside the lock: a reload waits for every engine of the manager, and a
        // manager that registers meanwhile must not wait behind it.
        HRESULT result = S_OK;
        for (const Registered& r : targets) {
            platform::ComPtr<IScannerMgrControl> control;
            HRESULT hr = r.scanner.As(&control);
            if (SUCCEEDED(hr)) hr = control->ReloadSettings();
            if (hr == RPC_E_DISCONNECTED) {
                // Its host ended without unregistering: nothing is left to re-read.
                Forget(r);
                continue;
            }
            if (FAILED(hr)) result = E_FAIL;
        }
        return result;
    }
    void Forget(const Registered& gone) {
        std::lock_guard lock(m_mu);
        for (auto it = m_scanners.begin(); it != m_scanners.end(); ++it)
            if (it->scanner.get() == gone.scanner.get()) {
                m_scanners.erase(it);
                return;
            }
    }

    std::mutex m_mu;
    platform::ComPtr<IUnknown> m_tasker;
    DWORD m_scans = 0;
    std::vector<Registered> m_scanners;
};

const platform::ClassEntry kClasses[] = {
    {&CLSID_ScanKeeper, &platform::NewFactory<CScanKeeper>},
};

}  // namespace

TVG_COM_SERVER(kClasses, 101)

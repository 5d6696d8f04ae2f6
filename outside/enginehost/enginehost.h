// The engine host object of both forms: engine library binding (only from the
// product's library folder), object reading from the object store, and the time
// limit of one scan.
//
// Thread-safety: see enginehost/enginehost.h. Engine libraries are process-wide:
// the first started host of a library calls its init, the last stopped one its
// shutdown; libraries are never unloaded (a scan given up after its time limit
// may still be running inside one).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "enginehost/enginehost.h"
#include "platform/comobj.h"
#include "streamstore/iblobstore.h"

namespace enginehost {

// Finds the engine library that `value` names ("ZimssAdapter.dll", a bare name, or
// a path) inside `allowedFolder` (a host path). A value naming another folder, or
// leaving the folder through a link, is refused with E_ACCESSDENIED; no such
// library gives HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND).
HRESULT ResolveEngineLibrary(std::u16string_view value, const std::string& allowedFolder,
                             std::string* hostPath);

// The folder engine libraries are loaded from: the folder of this host's module.
std::string EngineFolder();

// The engine libraries the installation registered: one value per library under this
// key of HKEY_LOCAL_MACHINE, named by the library's file name in the engine folder
// ("libZimssAdapter.so"), of any type. The host loads no other library, whatever lies
// in its folder.
inline constexpr char16_t kRegisteredEnginesKey[] = u"Software\\TVG4Exchange\\EngineHost\\Engines";

// S_OK when the library at hostPath (as ResolveEngineLibrary gives it) is registered;
// E_ACCESSDENIED otherwise.
HRESULT CheckEngineRegistered(const std::string& hostPath);

struct EngineLibrary;
struct ScanRunner;

// One host's engine session; the COM object below forwards to it.
//
// A scan with a time limit: the in-process form hands it to a thread of the session
// and answers ENGINE_E_TIMEOUT when the limit passes, leaving the scan to end on that
// thread. The local-server form (`callerBoundsScans`) scans on the thread that took
// the call, which spares two thread switches per scan: its one client, the scanner
// manager, bounds the call by the time limit and ends this process when it runs out.
class EngineSession {
public:
    explicit EngineSession(bool callerBoundsScans) : callerBoundsScans_(callerBoundsScans) {}
    ~EngineSession();
    HRESULT Reload();
    HRESULT GetProperty(BSTR name, BSTR* value);
    HRESULT SetProperty(BSTR name, BSTR value);
    HRESULT SetSubset(DWORD subsetId, IUnknown* subset);
    HRESULT GetSubsets(DWORD* count, DWORD** ids);
    HRESULT Stop();
    HRESULT ScanObject(GUID objectId, DWORD flags, DWORD timeLimit, ScanResultT** result);

private:
    const bool callerBoundsScans_;
    std::mutex mu_;
    std::u16string setName_;
    std::u16string engineDll_;
    EngineLibrary* lib_ = nullptr;
    bool started_ = false;
    platform::ComPtr<IBlobStore> store_;
    std::mutex scanMu_;  // one check at a time per session
    std::shared_ptr<ScanRunner> runner_;
};

template <bool kLocal>
class CEngineHost : public platform::ComObject<CEngineHost<kLocal>, IEngineHost, IEngineScan>,
                    public IEngineProcess {
    using Base = platform::ComObject<CEngineHost<kLocal>, IEngineHost, IEngineScan>;

public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        return Base::QueryInterface(riid, ppv);
    }
    ULONG AddRef() override { return Base::AddRef(); }
    ULONG Release() override { return Base::Release(); }
    bool QueryExtra(REFIID riid, void** ppv) {
        if (!kLocal || riid != IID_IEngineProcess) return false;
        *ppv = static_cast<IEngineProcess*>(this);
        return true;
    }

    HRESULT Reload() override { return s_.Reload(); }
    HRESULT GetProperty(BSTR name, BSTR* value) override { return s_.GetProperty(name, value); }
    HRESULT SetProperty(BSTR name, BSTR value) override { return s_.SetProperty(name, value); }
    HRESULT GetSubset(DWORD, IUnknown**) override { return E_NOTIMPL; }
    HRESULT SetSubset(DWORD id, IUnknown* subset) override { return s_.SetSubset(id, subset); }
    HRESULT GetSubsets(DWORD* count, DWORD** ids) override { return s_.GetSubsets(count, ids); }
    HRESULT Stop() override { return s_.Stop(); }
    HRESULT Reserved3() override { return E_NOTIMPL; }
    HRESULT Reserved4() override { return E_NOTIMPL; }
    HRESULT Reserved5() override { return E_NOTIMPL; }
    HRESULT ScanObject(GUID id, DWORD flags, DWORD timeLimit, ScanResultT** result) override {
        return s_.ScanObject(id, flags, timeLimit, result);
    }
    HRESULT GetProcessId(DWORD* pid) override;

private:
    EngineSession s_{kLocal};
};

DWORD CurrentProcessId();
template <bool kLocal>
HRESULT CEngineHost<kLocal>::GetProcessId(DWORD* pid) {
    if (!pid) return E_POINTER;
    *pid = CurrentProcessId();
    return S_OK;
}

}  // namespace enginehost

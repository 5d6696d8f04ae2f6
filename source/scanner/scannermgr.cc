// The ScannerMgr object: client registration, the control operations and the scan
// entry points.
#include "scanner/scannermgr.h"

#include "platform/com.h"
#include "platform/oleauto.h"
#include "platform/sync.h"
#include "scanner/scanner_rpc.h"
#include "scanner/scannerevents.h"
#include "service/svcrpc.h"

namespace scanner {

namespace {
constexpr DWORD kClsctxAll =
    CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
}  // namespace

// ---- Service interfaces ----------------------------------------------------------------

HRESULT CScannerServices::Connect() {
    if (connected) return E_UNEXPECTED;
    platform::ComPtr<IWatchdog> wd;
    HRESULT hr =
        CoCreateInstance(CLSID_Watchdog, nullptr, kClsctxAll, IID_IWatchdog, wd.put_void());
    if (FAILED(hr)) return hr;
    platform::ComPtr<IUnknown> unk;
    hr = wd->GetConfig(unk.put());
    if (FAILED(hr)) return hr;
    platform::ComPtr<ICfgMgr> cfgMgr;
    if (!unk || FAILED(unk.As(&cfgMgr))) return E_NOINTERFACE;
    platform::ComPtr<IBlobStore> blobs;
    if (FAILED(CoCreateInstance(CLSID_BlobStore, nullptr, kClsctxAll, IID_IBlobStore,
                                blobs.put_void())))
        return E_FAIL;
    watchdog = std::move(wd);
    cfg = std::move(cfgMgr);
    store = std::move(blobs);
    connected = true;
    return S_OK;
}

void CScannerServices::Disconnect() {
    watchdog.reset();
    store.reset();
    cfg.reset();
    connected = false;
}

// ---- Operation gate --------------------------------------------------------------------

bool COperationGate::TryBegin(bool restart) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    (restart ? restartIdle_ : reloadIdle_) = false;
    return true;
}
void COperationGate::End(bool restart) {
    std::lock_guard lock(mu_);
    (restart ? restartIdle_ : reloadIdle_) = true;
    cv_.notify_all();
}
void COperationGate::Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
}
void COperationGate::Reopen() {
    std::lock_guard lock(mu_);
    closed_ = false;
}
void COperationGate::Open() {
    std::lock_guard lock(mu_);
    closed_ = false;
    reloadIdle_ = restartIdle_ = true;
    cv_.notify_all();
}
void COperationGate::WaitIdle() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return reloadIdle_ && restartIdle_; });
}

// ---- Manager -------------------------------------------------------------------------

CScannerMgr::~CScannerMgr() {
    // Library unload: one Term, as the last client would. The object can no longer
    // hand itself out, so it does not unregister from the administration component.
    destroying_ = true;
    Term();
}

HRESULT CScannerMgr::Init(BSTR clientName) {
    if (!clientName) return E_INVALIDARG;
    std::u16string name(platform::BstrView(clientName));
    ev::ReportText(ev::kInit, name.c_str());

    CScannerServices services;
    HRESULT hr = services.Connect();
    if (FAILED(hr)) {
        ev::ReportHresultAt(ev::kInitFailed, name.c_str(), hr, "scannermgr", 101);
        return E_FAIL;
    }
    CScanClientSettings settings;
    hr = settings.Init(services.cfg.get(), name);
    if (FAILED(hr)) {
        ev::ReportHresultAt(ev::kInitFailed, name.c_str(), hr, "scannermgr", 109);
        return E_FAIL;
    }

    std::lock_guard initTerm(initTerm_);
    std::unique_lock lock(lock_);
    if (state_ == 1 || state_ == 3) {
        ev::ReportText(ev::kInitJoined, name.c_str());
        ++clients_;
        return S_OK;
    }
    if (state_ != 0) return E_UNEXPECTED;

    services_ = std::move(services);
    settings_ = std::move(settings);
    clientName_ = name;
    queue_.SetLimit(settings_.TaskQueueSize());
    hr = StartWorkers();
    if (FAILED(hr)) {
        services_.Disconnect();
        settings_.Reset();
        clientName_.clear();
        ev::ReportHresultAt(ev::kInitFailed, name.c_str(), hr, "scannermgr", 158);
        return E_FAIL;
    }
    state_ = 1;
    busy_ = 0;
    clients_ = 1;
    gate_.Open();
    platform::ComPtr<IWatchdog> wd = services_.watchdog;
    lock.unlock();
    RegisterWithScanKeeper(true, wd.get(), name);
    UpdateBasesInfo();
    ev::ReportText(ev::kInitStarted, name.c_str());
    return S_OK;
}

HRESULT CScannerMgr::Term() {
    ReportEventNoArgs(ev::kTerm);
    std::lock_guard initTerm(initTerm_);
    if (clients_ == 0) return E_UNEXPECTED;
    if (--clients_ > 0) {
        ReportEventNoArgs(ev::kTermClientsRemain);
        return S_OK;
    }
    platform::ComPtr<IWatchdog> wd;
    std::u16string name;
    {
        std::lock_guard lock(lock_);
        if (state_ != 1 && state_ != 3) return E_UNEXPECTED;
        wd = services_.watchdog;
        name = clientName_;
        state_ = 2;
        gate_.Close();
    }
    RegisterWithScanKeeper(false, wd.get(), name);
    gate_.WaitIdle();
    // Tasks nobody will scan any more end as not scanned, never as clean.
    queue_.CompleteAll(sresultAvNonScanned);
    StopAllWorkers();
    std::lock_guard lock(lock_);
    queue_.CompleteAll(sresultAvNonScanned);
    services_.Disconnect();
    settings_.Reset();
    gate_.Reopen();
    clientName_.clear();
    state_ = 0;
    ReportEventNoArgs(ev::kStopped);
    return S_OK;
}

HRESULT CScannerMgr::ReloadSettings() {
    ReportEventNoArgs(ev::kReload);
    {
        std::lock_guard lock(lock_);
        if ((state_ != 1 && state_ != 3) || busy_ != 0 || !gate_.TryBegin(false))
            return SCANMGR_E_RELOAD;
        busy_ = 1;
    }
    HRESULT hr = ForEachWorker(&CScanWorker::RequestReload);
    HRESULT result;
    ICfgMgr* cfg;
    {
        std::lock_guard lock(lock_);
        busy_ = 0;
        if (FAILED(hr)) {
            if (state_ == 1) state_ = 3;
            result = SCANMGR_E_RELOAD;
        } else {
            if (state_ == 3) state_ = 1;
            result = SCANMGR_S_RELOADED;
        }
        gate_.End(false);
        cfg = services_.cfg.get();
    }
    (void)cfg;
    ReportEventNoArgs(ev::kReloadDone);
    UpdateBasesInfo();
    return result;
}

HRESULT CScannerMgr::RestartEngines() {
    ReportEventNoArgs(ev::kRestart);
    WorkerMap surplus;
    {
        std::lock_guard lock(lock_);
        if ((state_ != 1 && state_ != 3) || busy_ != 0 || !gate_.TryBegin(true))
            return SCANMGR_E_RESTART;
        busy_ = 2;
        settings_.Reload();
        AdjustWorkers(true, &surplus);
        AdjustWorkers(false, &surplus);
    }
    for (auto& [id, w] : surplus) {
        w->Stop();
        w->CloseEvents();
    }
    surplus.clear();
    HRESULT hr = ForEachWorker(&CScanWorker::RequestRestart);
    HRESULT result;
    {
        std::lock_guard lock(lock_);
        busy_ = 0;
        if (FAILED(hr)) {
            if (state_ == 1) state_ = 3;
            // A failure is reported as one (the error severity), so callers that
            // test for failure see it.
            result = SCANMGR_E_RESTART;
        } else {
            if (state_ == 3) state_ = 1;
            result = SCANMGR_S_RESTARTED;
        }
        gate_.End(true);
    }
    ReportEventNoArgs(ev::kRestartDone);
    UpdateBasesInfo();
    return result;
}

HRESULT CScannerMgr::GetClientName(BSTR* name) {
    if (!name) return E_INVALIDARG;
    std::lock_guard lock(lock_);
    *name = clientName_.empty() ? nullptr
                                : SysAllocStringLen(clientName_.data(), UINT(clientName_.size()));
    return S_OK;
}

HRESULT CScannerMgr::Scan(GUID objectId, DWORD flags, DWORD timeLimit, ScanResultT* result) {
    ReportEventNoArgs(ev::kScan);
    if (!result) return E_INVALIDARG;
    CScanTask task(true);
    task.objectId = objectId;
    task.flags = flags;
    task.timeLimit = timeLimit;
    task.result = result;
    HANDLE done;
    {
        std::lock_guard lock(lock_);
        if (state_ != 1) return E_UNEXPECTED;
        task.store = services_.store;
        done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (!done) return E_FAIL;
        task.done = done;
        HRESULT hr = queue_.Push(task);
        if (FAILED(hr)) {
            CloseHandle(done);
            return hr;
        }
    }
    DWORD w = WaitForSingleObject(done, INFINITE);
    CloseHandle(done);
    if (w != WAIT_OBJECT_0) return E_UNEXPECTED;
    ReportEventNoArgs(ev::kScanDone);
    return S_OK;
}

HRESULT CScannerMgr::ScanAsync(GUID objectId, IUnknown* callback, DWORD value, DWORD, DWORD) {
    ReportEventNoArgs(ev::kScanAsync);
    if (!callback) return E_INVALIDARG;
    CScanTask task(false);
    task.callback = platform::ComPtr<IUnknown>(callback);
    task.flags = value;
    std::lock_guard lock(lock_);
    if (state_ != 1) return E_UNEXPECTED;
    task.store = services_.store;
    ReportEventNoArgs(ev::kScanAsyncQueued);
    return queue_.Push(task);
}

void CScannerMgr::CountWorkers(DWORD* inProc, DWORD* outProc) {
    std::lock_guard lock(lock_);
    *inProc = *outProc = 0;
    for (auto& [id, w] : workers_) ++*(w->InProc() ? inProc : outProc);
}

HRESULT CScannerMgr::StartWorkers() {
    WorkerMap surplus;
    HRESULT hr = AdjustWorkers(true, &surplus);
    if (SUCCEEDED(hr)) hr = AdjustWorkers(false, &surplus);
    if (FAILED(hr)) return hr;
    return workers_.empty() ? E_FAIL : S_OK;
}

HRESULT CScannerMgr::AdjustWorkers(bool inProc, WorkerMap* surplus) {
    DWORD wanted = inProc ? settings_.InProcCount() : settings_.OutProcCount();
    DWORD present = 0;
    for (auto& [id, w] : workers_)
        if (w->InProc() == inProc) ++present;
    CEngineConnection params;
    params.inProc = inProc;
    params.setName = clientName_;
    params.engineDll = settings_.EngineDll();
    params.cfg = services_.cfg;
    ReportEventWithUnsigned(inProc ? ev::kInProcWanted : ev::kOutProcWanted, wanted);
    for (; present < wanted; ++present) {
        CScanWorker* w = nullptr;
        if (SUCCEEDED(CreateScanWorker(&queue_, params, &w))) workers_.emplace(w->ThreadId(), w);
    }
    while (present > wanted) {
        for (auto it = workers_.begin(); it != workers_.end(); ++it) {
            if (it->second->InProc() != inProc) continue;
            surplus->emplace(it->first, std::move(it->second));
            workers_.erase(it);
            break;
        }
        --present;
    }
    return S_OK;
}

void CScannerMgr::StopAllWorkers() {
    std::vector<CScanWorker*> copy;
    {
        std::lock_guard lock(lock_);
        for (auto& [id, w] : workers_) copy.push_back(w.get());
    }
    for (CScanWorker* w : copy) {
        w->Stop();
        w->CloseEvents();
    }
    std::lock_guard lock(lock_);
    workers_.clear();
}

HRESULT CScannerMgr::ForEachWorker(HRESULT (CScanWorker::*op)()) {
    std::vector<CScanWorker*> copy;
    {
        std::lock_guard lock(lock_);
        for (auto& [id, w] : workers_) copy.push_back(w.get());
    }
    for (CScanWorker* w : copy)
        if (FAILED((w->*op)())) return E_FAIL;
    return S_OK;
}

void CScannerMgr::RegisterWithScanKeeper(bool doRegister, IWatchdog* watchdog,
                                         const std::u16string& name) {
    if (!watchdog || destroying_) return;
    platform::ComPtr<IUnknown> keeper;
    if (FAILED(watchdog->GetScanKeeper(keeper.put())) || !keeper) return;
    platform::ComPtr<IScannerRegistration> reg;
    if (FAILED(keeper.As(&reg))) return;
    platform::ComPtr<IUnknown> self;
    QueryInterface(IID_IUnknown, self.put_void());
    const platform::Bstr b = platform::Bstr::Copy(name);
    if (doRegister)
        reg->RegisterScanner(self.get(), b.get());
    else
        reg->UnregisterScanner(self.get(), b.get());
}

void CScannerMgr::UpdateBasesInfo() {
    platform::ComPtr<ICfgMgr> cfg;
    {
        std::lock_guard lock(lock_);
        cfg = settings_.Get();
    }
    if (cfg) UpdateAvBasesInfo(cfg.get());
}

}  // namespace scanner

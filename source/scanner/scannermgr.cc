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
// Counts the clients of one shared manager: the first Init connects the service interfaces, reads
// settings and starts the workers, and the matching last Term undoes all that. Scans run either on
// the caller's thread with a lent engine or through m_queue, where a worker takes them. Reload and
// restart go to the workers one by one and are bracketed by m_gate, so Term can wait for them.
// m_state, tested under m_lock, decides which calls are accepted.
constexpr DWORD kClsctxAll =
    CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
}  // namespace

// ---- Service interfaces ----------------------------------------------------------------

HRESULT CScannerServices::Connect() {
    // Everything is gathered in locals and moved into the members only once all three interfaces
    // are there, so a failed Connect leaves the object unchanged.
    if (connected) return E_UNEXPECTED;
    platform::ComPtr<IWatchdog> wd;
    HRESULT hr =
        CoCreateInstance(CLSID_Watchdog, nullptr, kClsctxAll, IID_IWatchdog, wd.put_void());
    if (FAILED(hr)) return hr;
    platform::ComPtr<IUnknown> unk;
    hr = wd->GetConfig(unk.put());
    if (FAILED(hr)) return hr;
    platform::ComPtr<ICfgMgr> cfgMgr;
    // GetConfig may succeed and still give no object, so the pointer is tested before it is
    // queried.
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
    std::lock_guard lock(m_mu);
    // A refusal marks nothing, so a caller that gets false must not call End.
    if (m_closed) return false;
    (restart ? m_restartIdle : m_reloadIdle) = false;
    return true;
}
// Must follow each successful TryBegin with the same argument, or WaitIdle never returns. It
// ignores m_closed, so an operation begun before Close can still finish.
void COperationGate::End(bool restart) {
    std::lock_guard lock(m_mu);
    (restart ? m_restartIdle : m_reloadIdle) = true;
    m_cv.notify_all();
}
void COperationGate::Close() {
    std::lock_guard lock(m_mu);
    m_closed = true;
}
void COperationGate::Reopen() {
    std::lock_guard lock(m_mu);
    m_closed = false;
}
// Unlike Reopen, also resets both idle flags, giving a newly started manager a fresh gate.
void COperationGate::Open() {
    std::lock_guard lock(m_mu);
    m_closed = false;
    m_reloadIdle = m_restartIdle = true;
    m_cv.notify_all();
}
void COperationGate::WaitIdle() {
    std::unique_lock lock(m_mu);
    // Close has to come first: the wait covers only operations already begun and does not itself
    // keep new ones out.
    m_cv.wait(lock, [&] { return m_reloadIdle && m_restartIdle; });
}

// ---- Manager -------------------------------------------------------------------------

CScannerMgr::~CScannerMgr() {
    // Library unload: one Term, as the last client would. The object can no longer
    // hand itself out, so it does not unregister from the administration component.
    m_destroying = true;
    Term();
}

HRESULT CScannerMgr::Init(BSTR clientName) {
    if (!clientName) return E_INVALIDARG;
    std::u16string name(platform::BstrView(clientName));
    ev::ReportText(ev::kInit, name.c_str());

    // Connecting and reading settings call out of this object, so they happen before any lock is
    // taken. A client that only joins goes through them too: its copies are dropped, but a failure
    // here still fails its Init.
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

    // m_initTerm is held to the end, so no Term can run between the start of the workers and the
    // registration below. It also guards m_clients, which Term reads without m_lock.
    std::lock_guard initTerm(m_initTerm);
    std::unique_lock lock(m_lock);
    if (m_state == 1 || m_state == 3) {
        ev::ReportText(ev::kInitJoined, name.c_str());
        ++m_clients;
        return S_OK;
    }
    if (m_state != 0) return E_UNEXPECTED;

    m_services = std::move(services);
    m_settings = std::move(settings);
    m_clientName = name;
    m_queue.SetLimit(m_settings.TaskQueueSize());
    hr = StartWorkers();
    // StartWorkers fails only when no worker at all exists, so there are no threads to stop here.
    // The log gets the real code, the caller E_FAIL.
    if (FAILED(hr)) {
        m_services.Disconnect();
        m_settings.Reset();
        m_clientName.clear();
        ev::ReportHresultAt(ev::kInitFailed, name.c_str(), hr, "scannermgr", 158);
        return E_FAIL;
    }
    m_state = 1;
    m_busy = 0;
    m_clients = 1;
    m_gate.Open();
    // Keeps its own reference, because the registration runs after m_lock is released.
    platform::ComPtr<IWatchdog> wd = m_services.watchdog;
    lock.unlock();
    RegisterWithScanKeeper(true, wd.get(), name);
    UpdateBasesInfo();
    ev::ReportText(ev::kInitStarted, name.c_str());
    return S_OK;
}

HRESULT CScannerMgr::Term() {
    ReportEventNoArgs(ev::kTerm);
    std::lock_guard initTerm(m_initTerm);
    if (m_clients == 0) return E_UNEXPECTED;
    // With two clients the first Term takes the count from 2 to 1 and leaves the engines running;
    // the second reaches 0 and stops them.
    if (--m_clients > 0) {
        ReportEventNoArgs(ev::kTermClientsRemain);
        return S_OK;
    }
    platform::ComPtr<IWatchdog> wd;
    std::u16string name;
    {
        std::lock_guard lock(m_lock);
        if (m_state != 1 && m_state != 3) return E_UNEXPECTED;
        wd = m_services.watchdog;
        name = m_clientName;
        // State and gate change under the lock that scans, reloads and restarts hold while testing
        // them. Each such call has therefore either got in already, and is dealt with below, or is
        // refused.
        m_state = 2;
        m_gate.Close();
    }
    RegisterWithScanKeeper(false, wd.get(), name);
    // Must run without m_lock, which a reload or restart needs in order to reach End. It must also
    // precede StopAllWorkers, since those operations use plain pointers to the workers.
    m_gate.WaitIdle();
    // Tasks nobody will scan any more end as not scanned, never as clean.
    m_queue.CompleteAll(sresultAvNonScanned);
    StopAllWorkers();
    std::lock_guard lock(m_lock);
    m_queue.CompleteAll(sresultAvNonScanned);
    m_services.Disconnect();
    m_settings.Reset();
    m_gate.Reopen();
    m_clientName.clear();
    m_state = 0;
    ReportEventNoArgs(ev::kStopped);
    return S_OK;
}

HRESULT CScannerMgr::ReloadSettings() {
    ReportEventNoArgs(ev::kReload);
    {
        std::lock_guard lock(m_lock);
        // TryBegin stands last because its success has to be paired with End; the earlier tests
        // can refuse without touching the gate. m_busy lets only one reload or restart run at a
        // time.
        if ((m_state != 1 && m_state != 3) || m_busy != 0 || !m_gate.TryBegin(false))
            return SCANMGR_E_RELOAD;
        m_busy = 1;
    }
    HRESULT hr = ForEachWorker(&CScanWorker::RequestReload);
    HRESULT result;
    ICfgMgr* cfg;
    {
        std::lock_guard lock(m_lock);
        m_busy = 0;
        if (FAILED(hr)) {
            // State 3 refuses scans but still accepts Init, Term and another reload or restart,
            // which returns it to 1 on success. A state 2 set by a waiting Term matches neither
            // test and is kept.
            if (m_state == 1) m_state = 3;
            result = SCANMGR_E_RELOAD;
        } else {
            if (m_state == 3) m_state = 1;
            result = SCANMGR_S_RELOADED;
        }
        m_gate.End(false);
        cfg = m_services.cfg.get();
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
        std::lock_guard lock(m_lock);
        if ((m_state != 1 && m_state != 3) || m_busy != 0 || !m_gate.TryBegin(true))
            return SCANMGR_E_RESTART;
        m_busy = 2;
        m_settings.Reload();
        // Workers are added or removed before the restart request, so ForEachWorker below also
        // reaches the ones created here.
        AdjustWorkers(true, &surplus);
        AdjustWorkers(false, &surplus);
    }
    // Stop waits for the worker's thread, which may be in the middle of a scan, so the surplus is
    // stopped outside m_lock.
    for (auto& [id, w] : surplus) {
        w->Stop();
        w->CloseEvents();
    }
    surplus.clear();
    HRESULT hr = ForEachWorker(&CScanWorker::RequestRestart);
    HRESULT result;
    {
        std::lock_guard lock(m_lock);
        m_busy = 0;
        if (FAILED(hr)) {
            if (m_state == 1) m_state = 3;
            // A failure is reported as one (the error severity), so callers that
            // test for failure see it.
            result = SCANMGR_E_RESTART;
        } else {
            if (m_state == 3) m_state = 1;
            result = SCANMGR_S_RESTARTED;
        }
        m_gate.End(true);
    }
    ReportEventNoArgs(ev::kRestartDone);
    UpdateBasesInfo();
    return result;
}

// While the manager is stopped the answer is S_OK with a null string. Clients that joined later
// see the name of the one that started it.
HRESULT CScannerMgr::GetClientName(BSTR* name) {
    if (!name) return E_INVALIDARG;
    std::lock_guard lock(m_lock);
    *name = m_clientName.empty()
                ? nullptr
                : SysAllocStringLen(m_clientName.data(), UINT(m_clientName.size()));
    return S_OK;
}

// S_OK means the task was completed, not that the object was scanned: an engine failure or a
// timeout shows only in result->dwStatus.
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
        std::unique_lock lock(m_lock);
        if (m_state != 1) return E_UNEXPECTED;
        task.store = m_services.store;
        // An engine of this process that waits idle runs the check on this thread:
        // waking its worker and waiting for it would cost more than a small check.
        // The lent engine counts as its worker's, so no more checks run at once than
        // there are engines, and the queue's limit stays as it is.
        if (CEngineLease* lease = m_queue.TryLease()) {
            // TryLease returned with lease->mu held, which keeps the worker from using or stopping
            // its engine during the check. m_lock is not needed for that and would block other
            // callers.
            lock.unlock();
            RunTaskOn(*lease->connection, task);
            // The queue forgets the loan while the engine's lock is still held, so the worker
            // cannot end and be destroyed with its lease still listed. After the unlock the lease
            // must not be touched.
            m_queue.EndLease(lease);
            lease->mu.unlock();
            ReportEventNoArgs(ev::kScanDone);
            return S_OK;
        }
        done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (!done) return E_FAIL;
        task.done = done;
        // Pushing under m_lock in state 1 guarantees that a later Term finds the task. A full
        // queue returns an error and keeps no copy, so the event can be closed at once.
        HRESULT hr = m_queue.Push(task);
        if (FAILED(hr)) {
            CloseHandle(done);
            return hr;
        }
    }
    // The wait is unbounded because the queued copy points to the caller's record and this event,
    // and both must outlive it. timeLimit goes to the engine and does not limit time spent in the
    // queue.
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
    std::lock_guard lock(m_lock);
    if (m_state != 1) return E_UNEXPECTED;
    task.store = m_services.store;
    ReportEventNoArgs(ev::kScanAsyncQueued);
    return m_queue.Push(task);
}

void CScannerMgr::CountWorkers(DWORD* inProc, DWORD* outProc) {
    std::lock_guard lock(m_lock);
    *inProc = *outProc = 0;
    for (auto& [id, w] : m_workers) ++*(w->InProc() ? inProc : outProc);
}

HRESULT CScannerMgr::StartWorkers() {
    WorkerMap surplus;
    HRESULT hr = AdjustWorkers(true, &surplus);
    if (SUCCEEDED(hr)) hr = AdjustWorkers(false, &surplus);
    if (FAILED(hr)) return hr;
    return m_workers.empty() ? E_FAIL : S_OK;
}

// Brings one kind of worker to its configured number; the caller holds m_lock. With 4 wanted and 2
// present it tries to create two; with 1 wanted and 3 present it moves two into surplus for the
// caller to stop.
HRESULT CScannerMgr::AdjustWorkers(bool inProc, WorkerMap* surplus) {
    DWORD wanted = inProc ? m_settings.InProcCount() : m_settings.OutProcCount();
    DWORD present = 0;
    for (auto& [id, w] : m_workers)
        if (w->InProc() == inProc) ++present;
    CEngineConnection params;
    params.inProc = inProc;
    params.setName = m_clientName;
    params.engineDll = m_settings.EngineDll();
    params.cfg = m_services.cfg;
    ReportEventWithUnsigned(inProc ? ev::kInProcWanted : ev::kOutProcWanted, wanted);
    for (; present < wanted; ++present) {
        CScanWorker* w = nullptr;
        // A worker that cannot be created is skipped, yet present still advances, so the loop ends
        // after one attempt per place and the manager may run with fewer workers.
        if (SUCCEEDED(CreateScanWorker(&m_queue, params, &w))) m_workers.emplace(w->ThreadId(), w);
    }
    while (present > wanted) {
        for (auto it = m_workers.begin(); it != m_workers.end(); ++it) {
            if (it->second->InProc() != inProc) continue;
            surplus->emplace(it->first, std::move(it->second));
            m_workers.erase(it);
            // Erasing invalidated the iterator, so the search starts again for the next surplus
            // worker.
            break;
        }
        --present;
    }
    return S_OK;
}

void CScannerMgr::StopAllWorkers() {
    // Takes m_lock itself, so Term calls it unlocked. The map keeps ownership until every thread
    // has ended; a worker whose engine is lent ends only after that check.
    std::vector<CScanWorker*> copy;
    {
        std::lock_guard lock(m_lock);
        for (auto& [id, w] : m_workers) copy.push_back(w.get());
    }
    for (CScanWorker* w : copy) {
        w->Stop();
        w->CloseEvents();
    }
    std::lock_guard lock(m_lock);
    m_workers.clear();
}

// Stops at the first failure, leaving later workers unasked. The copied pointers stay valid
// because the caller's open gate operation holds Term back and m_busy excludes another restart.
HRESULT CScannerMgr::ForEachWorker(HRESULT (CScanWorker::*op)()) {
    std::vector<CScanWorker*> copy;
    {
        std::lock_guard lock(m_lock);
        for (auto& [id, w] : m_workers) copy.push_back(w.get());
    }
    for (CScanWorker* w : copy)
        if (FAILED((w->*op)())) return E_FAIL;
    return S_OK;
}

// Best effort: a missing keeper or interface is passed over silently, and Init and Term go on
// regardless.
void CScannerMgr::RegisterWithScanKeeper(bool doRegister, IWatchdog* watchdog,
                                         const std::u16string& name) {
    if (!watchdog || m_destroying) return;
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
        std::lock_guard lock(m_lock);
        // Only the reference is taken under m_lock; the publishing runs outside it. Callers must
        // not hold the lock.
        cfg = m_settings.Get();
    }
    if (cfg) UpdateAvBasesInfo(cfg.get());
}

}  // namespace scanner

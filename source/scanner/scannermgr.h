// CScannerMgr: the ScannerMgr COM object. Client registration (Init/Term), the
// control operations (ReloadSettings, RestartEngines) and the scan entry points
// over the task queue and the engine workers of scannercore.h.
//
// Thread-safety: free-threaded. Lock order: the Init/Term lock, then the object
// lock, then the queue's lock. Long work (asking workers to reload or restart,
// stopping workers, waiting for the gate) runs outside the object lock.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "platform/comobj.h"
#include "platform/sync.h"
#include "scanner/scannercore.h"
#include "service/svcifaces.h"

namespace scanner {

// The service's interfaces the manager works with.
struct CScannerServices {
    platform::ComPtr<IWatchdog> watchdog;
    platform::ComPtr<IBlobStore> store;
    platform::ComPtr<ICfgMgr> cfg;
    bool connected = false;
    HRESULT Connect();
    void Disconnect();
};

// Lets Term wait for a running reload or restart and refuse new ones meanwhile.
class COperationGate {
public:
    bool TryBegin(bool restart);  // false when closed
    void End(bool restart);
    void Close();
    void Reopen();
    void Open();  // both idle, not closed
    void WaitIdle();

private:
    std::mutex m_mu;
    std::condition_variable m_cv;
    bool m_reloadIdle = true, m_restartIdle = true, m_closed = false;
};

class CScannerMgr : public platform::ComObject<CScannerMgr, IScannerMgr, IScannerMgrControl> {
public:
    // The singleton factory keeps the object; it must not pin the library.
    static constexpr bool kCountsInModule = false;
    ~CScannerMgr() override;

    // IScannerMgr
    HRESULT ScanAsync(GUID objectId, IUnknown* callback, DWORD value, DWORD, DWORD) override;
    HRESULT Scan(GUID objectId, DWORD flags, DWORD timeLimit, ScanResultT* result) override;
    HRESULT Reserved5(DWORD, DWORD, DWORD, DWORD) override { return E_NOTIMPL; }
    HRESULT Reserved6() override { return E_NOTIMPL; }
    // IScannerMgrControl
    HRESULT ReloadSettings() override;
    HRESULT Init(BSTR clientName) override;
    HRESULT Term() override;
    HRESULT GetClientName(BSTR* name) override;
    HRESULT RestartEngines() override;

    // For tests: number of workers of each kind.
    void CountWorkers(DWORD* inProc, DWORD* outProc);

private:
    using WorkerMap = std::map<DWORD, std::unique_ptr<CScanWorker>>;
    HRESULT StartWorkers();
    HRESULT AdjustWorkers(bool inProc, WorkerMap* surplus);
    void StopAllWorkers();
    HRESULT ForEachWorker(HRESULT (CScanWorker::*op)());
    void RegisterWithScanKeeper(bool doRegister, IWatchdog* watchdog, const std::u16string& name);
    void UpdateBasesInfo();

    platform::CriticalSection m_lock;  // the object lock
    CScanQueue m_queue;
    WorkerMap m_workers;
    CScannerServices m_services;
    std::u16string m_clientName;
    DWORD m_state = 0;  // 0 stopped, 1 running, 2 stopping, 3 running after a failed reload/restart
    COperationGate m_gate;
    std::mutex m_initTerm;
    DWORD m_clients = 0;
    CScanClientSettings m_settings;
    DWORD m_busy = 0;  // 0 none, 1 reload, 2 restart
    bool m_destroying = false;
};

// Publishes the date and record count of the anti-virus bases into section
// UpdaterStat; best effort, silent on every failure.
void UpdateAvBasesInfo(ICfgMgr* cfg);
HRESULT ReadAvBasesFolder(ICfgMgr* cfg, BSTR* folder);
HRESULT ReadAvBasesInfo(const std::u16string& folder, FILETIME* date, DWORD* count);
HRESULT ReadUpdateFilesDate(const std::u16string& path, FILETIME* out);
HRESULT ReadAvRecordsCount(const std::u16string& path, DWORD* out);
HRESULT ReadBasesDateFromSetFile(const std::u16string& path, FILETIME* out);

}  // namespace scanner

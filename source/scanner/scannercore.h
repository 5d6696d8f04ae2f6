// The scanner manager's inner parts: the client settings read from section
// ScanMgr, one engine connection (an engine host instance), scan tasks and their
// bounded queue, and the engine workers (one thread and one engine each).
//
// Thread-safety: CScanQueue is shared by callers and workers and locks itself. A
// CEngineConnection belongs to one worker thread. CScanWorker guards its state
// against the control operations with its own lock. CScanClientSettings is used
// under the manager's object lock.
#pragma once

#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "config/cfgmgr.h"
#include "enginehost/enginehost.h"
#include "platform/comobj.h"
#include "platform/handle.h"
#include "platform/sync.h"
#include "scanner/iscannermgr.h"
#include "streamstore/iblobstore.h"

namespace scanner {

// The section ScanMgr (or any other) from namespace "local": RequestObject, then
// QueryInterface for the same interface. E_UNEXPECTED for a null manager or out.
HRESULT GetLocalConfigSubset(ICfgMgr* cfg, BOOL forWrite, REFIID iid, IUnknown** out);

class CCfgMgrRef {
public:
    virtual ~CCfgMgrRef() { Detach(); }
    virtual void Load() = 0;
    HRESULT Attach(ICfgMgr* cfg);  // takes its own reference
    HRESULT AttachUnknown(IUnknown* unk);
    platform::ComPtr<ICfgMgr> Get() const { return m_cfg; }
    void Detach() {
        m_cfg.reset();
        m_loaded = false;
        m_attached = false;
    }

protected:
    bool m_loaded = false;
    platform::ComPtr<ICfgMgr> m_cfg;
    bool m_attached = false;
};

class CScanClientSettings : public CCfgMgrRef {
public:
    static constexpr DWORD kDefaultQueue = 1024;
    HRESULT Init(ICfgMgr* cfg, const std::u16string& clientName);
    void Load() override;
    void Reload() {
        m_loaded = false;
        Load();
    }
    void Reset();
    DWORD TaskQueueSize() {
        Load();
        return m_queue;
    }
    DWORD InProcCount() {
        Load();
        return m_inProc;
    }
    DWORD OutProcCount() {
        Load();
        return m_outProc;
    }
    std::u16string EngineDll() {
        Load();
        return m_engineDll;
    }
    const std::u16string& ClientName() const { return m_name; }

private:
    DWORD SpamEngineCopies(DWORD poolCount);

    std::u16string m_name;
    DWORD m_queue = kDefaultQueue;
    DWORD m_inProc = 0;
    DWORD m_outProc = 2;
    std::u16string m_engineDll;
};

// One engine host instance and how to make it.
class CEngineConnection {
public:
    CEngineConnection() = default;
    CEngineConnection(const CEngineConnection& o);  // parameters only, never a running engine
    CEngineConnection& operator=(const CEngineConnection&) = delete;
    ~CEngineConnection();

    bool inProc = false;
    std::u16string setName;
    std::u16string engineDll;
    platform::ComPtr<ICfgMgr> cfg;

    HRESULT CreateEngine();
    HRESULT StopEngine();
    HRESULT ReloadEngine();
    // Ends a hung local-server engine host through the handle taken when it was
    // created (never through a process id that may by now name another process).
    void TerminateEngineProcess();
    IEngineScan* Scanner() const { return m_scan.get(); }
    DWORD ProcessId() const { return m_pid; }
    bool Started() const { return m_state == 1; }

private:
    platform::ComPtr<IEngineHost> m_host;
    platform::ComPtr<IEngineScan> m_scan;
    DWORD m_pid = 0;
    HANDLE m_process = nullptr;
    int m_state = 0;
};

struct CScanTask {
    explicit CScanTask(bool synchronous) : async(synchronous ? 0 : 1) {}
    DWORD async;
    HANDLE done = nullptr;  // owned by the Scan call
    platform::ComPtr<IBlobStore> store;
    platform::ComPtr<IUnknown> callback;
    GUID objectId{};
    DWORD flags = 0;
    ScanResultT* result = nullptr;
    DWORD timeLimit = 0;

    // Runs the task on the connection; writes the caller's record (when there is one).
    HRESULT Execute(CEngineConnection& connection);
    // Ends the task with this status, without scanning, and wakes its caller.
    void Complete(DWORD status);
    void Signal() {
        if (done) SetEvent(done);
    }
};

// An in-process worker's engine, which a caller may use while the worker waits: a
// check then runs on the caller's thread instead of waking the worker and waiting
// for it. Whoever uses the connection (the worker, or the caller it is lent to) holds
// `mu`; `connection` is null once the worker has ended its engine.
struct CEngineLease {
    std::mutex mu;
    CEngineConnection* connection = nullptr;
};

// Idle workers wait on their own events, kept as a stack: a task wakes the worker
// that went idle last, whose caches and read buffer are still warm, and only that
// one. A worker that takes a task with more queued wakes the next.
class CScanQueue {
public:
    CScanQueue() = default;
    HRESULT Push(const CScanTask& task);  // E_OUTOFMEMORY when full
    HRESULT Pop(CScanTask* out);          // E_FAIL when empty
    void SetLimit(DWORD limit);
    // A worker about to wait: false when tasks are queued (take one instead), else
    // true and `wake` (an auto-reset event) is set by the next Push. A worker that
    // passes `lease` lends its engine to callers while it waits.
    bool GoIdle(HANDLE wake, CEngineLease* lease = nullptr);
    // A worker done waiting: off the idle stack. One that is not going to take a task
    // (a control request woke it) hands a task it was chosen for to another.
    void LeaveIdle(HANDLE wake, bool takingWork);
    // The engine of the idle lending worker that went idle last, its lock held and its
    // worker off the idle stack, so no task is given to it meanwhile; null when none is
    // idle with a started engine, or when tasks wait (they are taken first).
    CEngineLease* TryLease();
    // The caller is done with the engine (its lock still held): a worker still waiting
    // goes back on the idle stack, or is woken for the tasks queued meanwhile.
    void EndLease(CEngineLease* lease);
    // Completes every queued task with `status`.
    void CompleteAll(DWORD status);
    // Worker threads count themselves in and out; when the last one ends, nobody
    // would ever take a queued task, so those fail at once, and so do later ones.
    void WorkerStarted();
    void WorkerEnded();

private:
    void WakeOneLocked();

    struct Idler {
        HANDLE wake;
        CEngineLease* lease;
        bool waiting = true;  // lent out: the worker has not left its wait yet
    };
    std::mutex m_mu;
    std::list<CScanTask> m_tasks;
    std::vector<Idler> m_idle;  // most recently idle last
    std::vector<Idler> m_lent;  // off the stack while a caller uses their engines
    DWORD m_limit = 1024;
    int m_liveWorkers = 0;
    bool m_everStarted = false;
};

class CScanWorker {
public:
    ~CScanWorker();
    HRESULT Init(CScanQueue* queue, const CEngineConnection& params);
    HRESULT Start();
    HRESULT Stop();
    HRESULT CloseEvents();
    HRESULT RequestReload();
    HRESULT RequestRestart();
    bool InProc() const { return m_params.inProc; }
    DWORD ThreadId() const { return m_threadId; }

private:
    static DWORD ThreadMain(void* self);
    DWORD Run();
    void RunScanTask(CEngineConnection& connection);

    CEngineLease m_lease;

    std::mutex m_mu;
    std::atomic<int> m_state{0};
    HANDLE m_thread = nullptr;
    DWORD m_threadId = 0;
    HANDLE m_work = nullptr;  // this worker's wake-up while idle
    HANDLE m_stop = nullptr, m_started = nullptr, m_restart = nullptr, m_restartDone = nullptr,
           m_reload = nullptr, m_reloadDone = nullptr;
    CEngineConnection m_params;
    CScanQueue* m_queue = nullptr;
};

// Runs a synchronous task on the connection, on whichever thread holds it: a time-out
// ends and restarts the engine, and so does any other failure of the engine.
void RunTaskOn(CEngineConnection& connection, CScanTask& task);

HRESULT CreateScanWorker(CScanQueue* queue, const CEngineConnection& params, CScanWorker** out);

}  // namespace scanner

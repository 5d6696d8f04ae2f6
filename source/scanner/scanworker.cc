// Scan tasks, the bounded task queue and the engine workers: each worker owns one
// thread and, on it, one engine host instance.
#include <algorithm>
#include <atomic>

#include "platform/com.h"
#include "platform/rpctimeout.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "scanner/scannercore.h"
#include "scanner/scannerevents.h"

namespace scanner {

namespace {

// What the transport and the opening of the object may add to a scan's own time limit.
constexpr DWORD kCallAllowanceMs = 1000;

HRESULT ScanWithin(IEngineScan* scan, bool localServer, const GUID& objectId, DWORD flags,
                   DWORD timeLimit, ScanResultT** answer) {
    if (!localServer || timeLimit == INFINITE)
        return scan->ScanObject(objectId, flags, timeLimit, answer);
    // A local-server engine host scans on the thread that took the call and does not
    // give up by itself: the call is bounded here, and the worker ends the host's
    // process when the bound passes.
    const DWORD bound =
        timeLimit > INFINITE - 1 - kCallAllowanceMs ? INFINITE - 1 : timeLimit + kCallAllowanceMs;
    platform::rpc::CallTimeoutScope scope(bound);
    HRESULT hr = scan->ScanObject(objectId, flags, timeLimit, answer);
    return hr == RPC_E_TIMEOUT ? ENGINE_E_TIMEOUT : hr;
}

}  // namespace

HRESULT CScanTask::Execute(CEngineConnection& connection) {
    IEngineScan* scan = connection.Scanner();
    if (!scan) {
        // No engine: the caller must still learn that nothing was scanned.
        if (result) result->dwStatus = sresultAvScanError;
        return E_UNEXPECTED;
    }
    ScanResultT* answer = nullptr;
    HRESULT hr = ScanWithin(scan, !connection.inProc, objectId, flags, timeLimit, &answer);
    if (hr == ENGINE_E_TIMEOUT) {
        if (result) result->dwStatus = sresultAvTimeout;
        return hr;
    }
    if (hr == ENGINE_E_OBJECT) {
        if (result) result->dwStatus = sresultAvScanError;
        ReportEventNoArgs(ev::kObjectFailed);
        return S_OK;
    }
    if (FAILED(hr) || !answer) {
        if (result) result->dwStatus = sresultAvScanError;
        if (answer) {
            SysFreeString(answer->bsObjectName);
            CoTaskMemFree(answer);
        }
        return FAILED(hr) ? hr : E_FAIL;
    }
    if (result) {
        result->dwVerdict = answer->dwVerdict;
        result->dwStatus = answer->dwStatus;
        result->dwContext = answer->dwContext;
        result->bsObjectName = answer->bsObjectName;
    } else {
        SysFreeString(answer->bsObjectName);
    }
    CoTaskMemFree(answer);
    return S_OK;
}

void CScanTask::Complete(DWORD status) {
    if (result) result->dwStatus = status;
    Signal();
}

HRESULT CScanQueue::Push(const CScanTask& task) {
    std::lock_guard lock(m_mu);
    if (m_everStarted && m_liveWorkers == 0) {
        // Every worker thread is gone: fail the task at once instead of queueing it
        // where nobody would ever take it.
        CScanTask t = task;
        t.Complete(sresultAvScanError);
        return S_OK;
    }
    if (m_tasks.size() >= m_limit) return E_OUTOFMEMORY;
    m_tasks.push_back(task);
    WakeOneLocked();
    return S_OK;
}

HRESULT CScanQueue::Pop(CScanTask* out) {
    std::lock_guard lock(m_mu);
    if (m_tasks.empty()) return E_FAIL;
    *out = std::move(m_tasks.front());
    m_tasks.pop_front();
    if (!m_tasks.empty()) WakeOneLocked();
    return S_OK;
}

void CScanQueue::WakeOneLocked() {
    if (m_idle.empty()) return;  // every worker is busy and will look before it waits
    HANDLE wake = m_idle.back().wake;
    m_idle.pop_back();
    SetEvent(wake);
}

bool CScanQueue::GoIdle(HANDLE wake, CEngineLease* lease) {
    std::lock_guard lock(m_mu);
    if (!m_tasks.empty()) return false;
    m_idle.push_back(Idler{wake, lease});
    return true;
}

void CScanQueue::LeaveIdle(HANDLE wake, bool takingWork) {
    std::lock_guard lock(m_mu);
    auto same = [&](const Idler& i) { return i.wake == wake; };
    auto it = std::find_if(m_idle.begin(), m_idle.end(), same);
    if (it != m_idle.end()) {
        // Still listed: no Push chose this worker (a wake-up left over from an
        // earlier round, or a control request).
        m_idle.erase(it);
        return;
    }
    auto lent = std::find_if(m_lent.begin(), m_lent.end(), same);
    if (lent != m_lent.end()) {
        // Its engine is lent out: the worker waits for it on the engine's lock, and
        // lists itself again when it next goes idle.
        lent->waiting = false;
        return;
    }
    // A Push chose this worker; if it does something else now, the task it was
    // woken for goes to another idle worker.
    if (!takingWork && !m_tasks.empty()) WakeOneLocked();
}

CEngineLease* CScanQueue::TryLease() {
    std::lock_guard lock(m_mu);
    if (!m_tasks.empty()) return nullptr;
    for (auto it = m_idle.rbegin(); it != m_idle.rend(); ++it) {
        CEngineLease* lease = it->lease;
        // A worker that holds its engine's lock is not waiting any more (a control
        // request woke it): it is passed over, never waited for under the queue's lock.
        if (!lease || !lease->mu.try_lock()) continue;
        if (!lease->connection || !lease->connection->Started()) {
            lease->mu.unlock();
            continue;
        }
        m_lent.push_back(*it);
        m_idle.erase(std::next(it).base());
        return lease;
    }
    return nullptr;
}

void CScanQueue::EndLease(CEngineLease* lease) {
    std::lock_guard lock(m_mu);
    auto it = std::find_if(m_lent.begin(), m_lent.end(),
                           [&](const Idler& i) { return i.lease == lease; });
    if (it == m_lent.end()) return;
    Idler idler = *it;
    m_lent.erase(it);
    if (!idler.waiting) return;
    if (m_tasks.empty()) {
        m_idle.push_back(idler);
    } else {
        // Tasks came while the caller held the engine: its worker takes them.
        SetEvent(idler.wake);
    }
}

void CScanQueue::SetLimit(DWORD limit) {
    std::lock_guard lock(m_mu);
    m_limit = limit;
}

void CScanQueue::CompleteAll(DWORD status) {
    std::list<CScanTask> taken;
    {
        std::lock_guard lock(m_mu);
        taken.swap(m_tasks);
    }
    for (auto& t : taken) t.Complete(status);
}

void CScanQueue::WorkerStarted() {
    std::lock_guard lock(m_mu);
    ++m_liveWorkers;
    m_everStarted = true;
}

void CScanQueue::WorkerEnded() {
    bool last;
    {
        std::lock_guard lock(m_mu);
        last = --m_liveWorkers == 0;
    }
    if (last) CompleteAll(sresultAvScanError);
}

HRESULT CreateScanWorker(CScanQueue* queue, const CEngineConnection& params, CScanWorker** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    auto* w = new (std::nothrow) CScanWorker;
    if (!w) return E_OUTOFMEMORY;
    HRESULT hr = w->Init(queue, params);
    if (SUCCEEDED(hr)) hr = w->Start();
    if (FAILED(hr)) {
        w->CloseEvents();
        delete w;
        return hr;
    }
    *out = w;
    return S_OK;
}

CScanWorker::~CScanWorker() {
    Stop();
    CloseEvents();
}

HRESULT CScanWorker::Init(CScanQueue* queue, const CEngineConnection& params) {
    if (!queue) return E_INVALIDARG;
    std::lock_guard lock(m_mu);
    if (m_state != 0) return E_FAIL;
    HANDLE* events[] = {&m_stop,   &m_started,    &m_restart, &m_restartDone,
                        &m_reload, &m_reloadDone, &m_work};
    for (HANDLE* e : events) {
        *e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (!*e) {
            for (HANDLE* c : events)
                if (*c) {
                    CloseHandle(*c);
                    *c = nullptr;
                }
            return E_FAIL;
        }
    }
    m_queue = queue;
    m_params.inProc = params.inProc;
    m_params.setName = params.setName;
    m_params.engineDll = params.engineDll;
    m_params.cfg = params.cfg;
    m_state = 1;
    return S_OK;
}

HRESULT CScanWorker::Start() {
    std::lock_guard lock(m_mu);
    if (m_state != 1) return E_FAIL;
    DWORD id = 0;
    HANDLE t = CreateThread(nullptr, 0, &CScanWorker::ThreadMain, this, 0, &id);
    if (!t) return E_FAIL;
    HANDLE both[] = {m_started, t};
    DWORD w = WaitForMultipleObjects(2, both, FALSE, INFINITE);
    if (w != WAIT_OBJECT_0) {
        WaitForSingleObject(t, INFINITE);
        CloseHandle(t);
        return E_FAIL;
    }
    m_thread = t;
    m_threadId = id;
    m_state = 2;
    return S_OK;
}

HRESULT CScanWorker::Stop() {
    std::unique_lock lock(m_mu);
    if (m_state != 2 && m_state != 4) return E_FAIL;
    m_state = 3;
    lock.unlock();
    SetEvent(m_stop);
    WaitForSingleObject(m_thread, INFINITE);
    lock.lock();
    CloseHandle(m_thread);
    m_thread = nullptr;
    m_threadId = 0;
    m_state = 1;
    return S_OK;
}

HRESULT CScanWorker::CloseEvents() {
    std::lock_guard lock(m_mu);
    if (m_state != 1) return E_FAIL;
    for (HANDLE* e :
         {&m_stop, &m_started, &m_restart, &m_restartDone, &m_reload, &m_reloadDone, &m_work}) {
        if (*e) CloseHandle(*e);
        *e = nullptr;
    }
    m_state = 0;
    return S_OK;
}

HRESULT CScanWorker::RequestReload() {
    std::lock_guard lock(m_mu);
    if (m_state != 2 && m_state != 4) return E_UNEXPECTED;
    SetEvent(m_reload);
    if (WaitForSingleObject(m_reloadDone, INFINITE) != WAIT_OBJECT_0) return E_FAIL;
    return m_state == 4 ? E_FAIL : S_OK;
}

HRESULT CScanWorker::RequestRestart() {
    std::lock_guard lock(m_mu);
    if (m_state != 2 && m_state != 4) return E_UNEXPECTED;
    SetEvent(m_restart);
    if (WaitForSingleObject(m_restartDone, INFINITE) != WAIT_OBJECT_0) return E_FAIL;
    return m_state == 4 ? E_FAIL : S_OK;
}

DWORD CScanWorker::ThreadMain(void* self) {
    if (!self) return 0xFFFFFFFF;
    return static_cast<CScanWorker*>(self)->Run();
}

DWORD CScanWorker::Run() {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    platform::SetCurrentThreadName("ScanWorker");
    CEngineConnection connection(m_params);
    if (FAILED(connection.CreateEngine())) return 254;
    // Only an engine of this process can be lent: a local-server host's calls are
    // bounded by the worker, which ends a hung host's process.
    CEngineLease* lease = nullptr;
    if (connection.inProc) {
        std::lock_guard use(m_lease.mu);
        m_lease.connection = &connection;
        lease = &m_lease;
    }
    m_queue->WorkerStarted();
    SetEvent(m_started);
    for (;;) {
        // Control requests come first; queued work is taken without waiting, and
        // only a worker with nothing to take waits on its own event.
        HANDLE handles[] = {m_restart, m_reload, m_stop, m_work};
        DWORD w = WaitForMultipleObjects(3, handles, FALSE, 0);
        if (w == WAIT_TIMEOUT) {
            if (m_queue->GoIdle(m_work, lease)) {
                w = WaitForMultipleObjects(4, handles, FALSE, INFINITE);
                m_queue->LeaveIdle(m_work, w == WAIT_OBJECT_0 + 3);
            } else {
                w = WAIT_OBJECT_0 + 3;
            }
        }
        // A caller the engine is lent to finishes its check first.
        std::unique_lock use(m_lease.mu);
        if (w == WAIT_OBJECT_0) {
            connection.StopEngine();
            m_state = FAILED(connection.CreateEngine()) ? 4 : 2;
            SetEvent(m_restartDone);
        } else if (w == WAIT_OBJECT_0 + 1) {
            HRESULT hr;
            if (connection.setName == kSmtpClientName) {
                hr = connection.ReloadEngine();
            } else {
                connection.StopEngine();
                hr = connection.CreateEngine();
            }
            m_state = FAILED(hr) ? 4 : 2;
            SetEvent(m_reloadDone);
        } else if (w == WAIT_OBJECT_0 + 2) {
            connection.StopEngine();
            m_lease.connection = nullptr;
            break;
        } else if (w == WAIT_OBJECT_0 + 3) {
            RunScanTask(connection);
        } else {
            m_lease.connection = nullptr;
            break;
        }
    }
    m_queue->WorkerEnded();
    return 0;
}

void RunTaskOn(CEngineConnection& connection, CScanTask& task) {
    HRESULT hr = task.Execute(connection);
    if (hr == ENGINE_E_TIMEOUT) {
        ReportEventNoArgs(ev::kEngineTimeout);
        DWORD pid = connection.ProcessId();
        ReportEventWithUnsigned(ev::kTerminating, pid);
        connection.TerminateEngineProcess();
        ReportEventWithUnsigned(ev::kTerminated, pid);
        ev::ReportHresultAt(ev::kStoppedAfterFailure, nullptr, connection.StopEngine(), "thread",
                            380);
        ev::ReportHresultAt(ev::kCreatedAfterFailure, nullptr, connection.CreateEngine(), "thread",
                            385);
    } else if (FAILED(hr)) {
        ev::ReportHresultAt(ev::kStoppedAfterFailure, nullptr, connection.StopEngine(), "thread",
                            393);
        ev::ReportHresultAt(ev::kCreatedAfterFailure, nullptr, connection.CreateEngine(), "thread",
                            398);
    }
}

void CScanWorker::RunScanTask(CEngineConnection& connection) {
    CScanTask task(true);
    if (FAILED(m_queue->Pop(&task))) return;
    if (task.async) {
        // Nothing of the system gives an asynchronous task an object or a place for
        // its answer, and the callback's interface is not defined: such a task is
        // taken off the queue and dropped, never run with a null result record.
        return;
    }
    RunTaskOn(connection, task);
    task.Signal();
}

}  // namespace scanner

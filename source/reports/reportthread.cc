// The report pool (see reportthread.h). Every packet is either an end packet or a
// run; a generator is called until it says it is done and then released.
#include "reportthread.h"

#include "reportevents.h"

namespace reports {

// The line each step-failure event of this file names. The numbers are part of
// what the events mean to their readers, so they never follow this file's own
// lines.
constexpr int kLineRun = 67;

bool CompletionQueue::Post(ULONG_PTR key, platform::ComPtr<IReporter> item) {
    {
        std::lock_guard lock(m_mu);
        if (m_closed) return false;
        m_packets.push_back({key, std::move(item)});
    }
    m_cv.notify_one();
    return true;
}

void CompletionQueue::Get(ULONG_PTR* key, platform::ComPtr<IReporter>* item) {
    std::unique_lock lock(m_mu);
    m_cv.wait(lock, [&] { return !m_packets.empty(); });
    *key = m_packets.front().key;
    *item = std::move(m_packets.front().item);
    m_packets.pop_front();
}

void CompletionQueue::Close() {
    std::lock_guard lock(m_mu);
    m_closed = true;
}

class CReportThreadPool::CReportThread final : public CWorkerThread {
public:
    explicit CReportThread(std::shared_ptr<CompletionQueue> port)
        : CWorkerThread(u"ReportThr"), m_port(std::move(port)) {
        m_started.Create(false, false);
    }
    ~CReportThread() override {
        if (m_hThread) WaitForSingleObject(m_hThread, INFINITE);
    }

    HRESULT StartAndWait() {
        if (!m_port) return E_INVALIDARG;
        if (!m_started) return E_FAIL;
        if (FAILED(CWorkerThread::Start(false))) return E_FAIL;
        HANDLE waits[2] = {m_started, m_hThread};
        return WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 ? S_OK : E_FAIL;
    }

    void Join() {
        if (m_hThread) WaitForSingleObject(m_hThread, INFINITE);
    }

    DWORD Run() override {
        SetEvent(m_started);
        for (;;) {
            ULONG_PTR key = 0;
            platform::ComPtr<IReporter> reporter;
            m_port->Get(&key, &reporter);
            if (key == CompletionQueue::kEndKey) return 0;
            if (key != CompletionQueue::kRunKey || !reporter) continue;
            HRESULT hr;
            do {
                hr = reporter->Run();
            } while (hr == S_FALSE);
            if (FAILED(hr))
                Report(ev::kRunFailed, {hr}, "reportthread", kLineRun);
            else
                Report(ev::kRunDone);
        }
    }

private:
    std::shared_ptr<CompletionQueue> m_port;
    CEventHandle m_started;
};

CReportThreadPool::CReportThreadPool() = default;

CReportThreadPool::~CReportThreadPool() {
    if (m_state == 1) Stop();
}

HRESULT CReportThreadPool::Start() {
    std::lock_guard lock(m_mu);
    if (m_state != 0) return E_UNEXPECTED;
    auto port = std::make_shared<CompletionQueue>();
    int started = 0;
    for (auto& t : m_threads) {
        t = std::make_unique<CReportThread>(port);
        if (SUCCEEDED(t->StartAndWait()))
            ++started;
        else
            t.reset();
    }
    // A pool without threads would accept runs that never happen.
    if (started == 0) return E_FAIL;
    m_port = port;
    m_state = 1;
    return S_OK;
}

HRESULT CReportThreadPool::Stop() {
    std::lock_guard lock(m_mu);
    if (m_state != 1) return E_UNEXPECTED;
    m_port->Post(CompletionQueue::kEndKey, {});
    m_port->Post(CompletionQueue::kEndKey, {});
    // Later posts fail: their runs would never be carried out.
    m_port->Close();
    for (auto& t : m_threads) {
        if (t) t->Join();
        t.reset();
    }
    m_port.reset();
    m_state = 0;
    return S_OK;
}

HRESULT CReportThreadPool::Queue(IReporter* reporter) {
    std::shared_ptr<CompletionQueue> port;
    {
        std::lock_guard lock(m_mu);
        if (m_state != 1) return E_UNEXPECTED;
        port = m_port;
    }
    return port->Post(CompletionQueue::kRunKey, platform::ComPtr<IReporter>(reporter))
               ? S_OK
               : E_UNEXPECTED;
}

}  // namespace reports

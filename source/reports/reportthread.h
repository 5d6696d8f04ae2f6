// The report manager's pool: two threads that take started generators from a
// completion queue (the stand-in for an I/O completion port: packets with a key,
// handed out in the order they were posted) and run each to its end. Key 11
// carries a generator, key 10 ends one thread; Stop posts two end packets, so every
// run queued before it is carried out first.
//
// Thread-safety: Start and Stop are serialised by the pool's lock; Queue may be
// called from any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "common/workerthread.h"
#include "platform/comobj.h"
#include "reports/reporter.h"

namespace reports {

class CompletionQueue {
public:
    static constexpr ULONG_PTR kEndKey = 10;
    static constexpr ULONG_PTR kRunKey = 11;

    // False once the queue is closed.
    bool Post(ULONG_PTR key, platform::ComPtr<IReporter> item);
    // Waits for the next packet.
    void Get(ULONG_PTR* key, platform::ComPtr<IReporter>* item);
    void Close();

private:
    struct Packet {
        ULONG_PTR key;
        platform::ComPtr<IReporter> item;
    };
    std::mutex m_mu;
    std::condition_variable m_cv;
    std::deque<Packet> m_packets;
    bool m_closed = false;
};

class CReportThreadPool {
public:
    CReportThreadPool();
    ~CReportThreadPool();
    CReportThreadPool(const CReportThreadPool&) = delete;
    CReportThreadPool& operator=(const CReportThreadPool&) = delete;

    // E_UNEXPECTED unless stopped; E_FAIL when no thread could be started.
    HRESULT Start();
    // E_UNEXPECTED unless started. Runs what is queued, then ends both threads.
    HRESULT Stop();
    // Queues a run of the generator; E_UNEXPECTED when the pool is not started
    // (the run will never happen).
    HRESULT Queue(IReporter* reporter);

private:
    class CReportThread;

    std::mutex m_mu;
    int m_state = 0;
    std::shared_ptr<CompletionQueue> m_port;
    std::unique_ptr<CReportThread> m_threads[2];
};

}  // namespace reports

// The thread family every component with a background activity runs on:
// CWorkerThread (a handle, an id, a short name, a virtual body), CNamedThread
// (adds a stop event and the stop protocol) and CQueuedThread (a body that drains
// a work queue until told to stop), plus the small handle helpers they use.
//
// Thread-safety: a thread object belongs to its owner's thread, which calls
// Start, Stop and the destructor; queues may be pushed from any thread; only
// the worker thread runs Run, Loop and the drain.
//
// A thread cannot be killed safely on Linux, so a Stop whose wait runs out
// returns false and leaves the thread running with its stop event set, even
// when termination was asked; it ends at its next look at the stop event. The
// destructor of a thread object whose thread still runs waits for it to end
// (setting its stop event first), so the body never outlives its object.
#pragma once

#include <atomic>
#include <list>
#include <optional>

#include "platform/handle.h"
#include "platform/hresult.h"
#include "platform/sync.h"
#include "platform/types.h"

// Names the calling thread for debuggers.
void SetThreadNameW(LPCWSTR name);

// Owner of one kernel handle; closes it when replaced or destroyed.
class CHandle {
public:
    CHandle() = default;
    explicit CHandle(HANDLE h) : m_h(h) {}
    ~CHandle() { Close(); }
    CHandle(const CHandle&) = delete;
    CHandle& operator=(const CHandle&) = delete;

    // Closes the handle when set and clears it.
    void Close();
    void Attach(HANDLE h) {
        Close();
        m_h = h;
    }
    HANDLE Detach() {
        HANDLE h = m_h;
        m_h = nullptr;
        return h;
    }
    operator HANDLE() const { return m_h; }
    HANDLE m_h = nullptr;
};

class CEventHandle : public CHandle {
public:
    // An unnamed event with default security; false (handle null) on failure.
    bool Create(bool manualReset, bool initiallySignalled);
};

class CWorkerThread {
public:
    static constexpr int kMaxName = 9;

    explicit CWorkerThread(LPCWSTR name);
    virtual ~CWorkerThread();
    CWorkerThread(const CWorkerThread&) = delete;
    CWorkerThread& operator=(const CWorkerThread&) = delete;

    virtual HRESULT Start(bool suspended);
    // The thread body; its result is the thread's exit code.
    virtual DWORD Run() = 0;
    // Does nothing in every class of the family.
    virtual void Reserved() {}

    // Names the calling thread for debuggers.
    static void SetThreadName(const char* name);

    HANDLE ThreadHandle() const { return m_hThread; }
    DWORD ThreadId() const { return m_dwThreadId; }
    const WCHAR* Name() const { return m_szName; }

protected:
    HANDLE m_hThread = nullptr;
    DWORD m_dwThreadId = 0;
    WCHAR m_szName[kMaxName + 1] = {};

    // For destructors of derived classes: waits for a still running thread
    // (see the header comment).
    void WaitForThreadEnd(HANDLE stopEvent);

private:
    static unsigned EntryRoutine(void* self);
};

class CNamedThread : public CWorkerThread {
public:
    explicit CNamedThread(LPCWSTR name);
    ~CNamedThread() override;

    // Resets the stop event, then starts the thread.
    HRESULT Start(bool suspended) override;
    // True when no thread exists or it ended within `timeout` ms (INFINITE: no
    // limit). On a time-out returns false and leaves the thread running with
    // its stop event set; `terminate` cannot be honoured (see above).
    bool Stop(DWORD timeout, bool terminate);

    HANDLE StopEvent() const { return m_stopEvent; }

protected:
    CEventHandle m_stopEvent;
};

// A queue item of the embedded request queue: four 32-bit values.
struct RequestItem {
    DWORD dw1;
    DWORD dw2;
    DWORD dw3;
    DWORD dw4;
};

// Base of every work queue: the items-waiting event and the lock of the list. Its only
// virtual operation is the destructor, so Process is the first one a queue adds; the
// drain reaches the typed queue through a function the queue hands in.
class CWorkQueue {
public:
    virtual ~CWorkQueue();
    CWorkQueue(const CWorkQueue&) = delete;
    CWorkQueue& operator=(const CWorkQueue&) = delete;

    // Processes items until the list is empty, each outside the lock.
    void Drain() { m_drain(this); }
    HANDLE ItemsWaitingEvent() const { return m_itemsWaiting; }

protected:
    using DrainFn = void (*)(CWorkQueue*);
    explicit CWorkQueue(DrainFn drain);

    CRITICAL_SECTION m_cs;
    CEventHandle m_itemsWaiting;

private:
    DrainFn m_drain;
};

// A FIFO of items of type T; Process handles one item (owner-defined).
template <class T>
class CQueue : public CWorkQueue {
public:
    CQueue() : CWorkQueue(&CQueue::DrainQueue) {}

    virtual void Process(T& item) = 0;

    // Appends an item and wakes the worker.
    void Push(const T& item) {
        {
            platform::CriticalSectionLock lock(m_cs);
            m_items.push_back(item);
        }
        SetEvent(m_itemsWaiting);
    }

    void Drain() {
        while (std::optional<T> item = Next()) Process(*item);
    }

    std::size_t Size() {
        platform::CriticalSectionLock lock(m_cs);
        return m_items.size();
    }

protected:
    std::list<T> m_items;

private:
    // The item leaves the list before it is processed, so a failing Process never
    // sees it again.
    std::optional<T> Next() {
        platform::CriticalSectionLock lock(m_cs);
        if (m_items.empty()) return std::nullopt;
        std::optional<T> item(std::move(m_items.front()));
        m_items.pop_front();
        return item;
    }
    static void DrainQueue(CWorkQueue* queue) { static_cast<CQueue*>(queue)->Drain(); }
};

class CQueuedThread;

// The queue embedded in a CQueuedThread; hands each item to the thread's
// ProcessRequest.
class CRequestQueue : public CQueue<RequestItem> {
public:
    explicit CRequestQueue(CQueuedThread* owner) : m_owner(owner) {}
    void Process(RequestItem& item) override;

private:
    CQueuedThread* m_owner;
};

class CQueuedThread : public CNamedThread {
public:
    enum class Form { kPlain, kCom };

    // With `externalQueue` null the thread drains its embedded request queue;
    // otherwise it drains the owner's queue, which must outlive the thread.
    // The COM form joins the multithreaded apartment around the whole loop.
    CQueuedThread(LPCWSTR name, Form form = Form::kPlain, CWorkQueue* externalQueue = nullptr);
    ~CQueuedThread() override;

    DWORD Run() override;
    // Waits without limit on the items-waiting event (0) and the stop event (1).
    virtual DWORD WaitForWork();
    virtual DWORD Loop();
    virtual HRESULT OnInit() { return S_OK; }
    virtual void OnStopRequested() {}
    virtual void OnLoopEnd() {}
    virtual void OnWaitFailed() { OnLoopEnd(); }
    // One item of the embedded request queue; does nothing by default.
    virtual void ProcessRequest(RequestItem& item) {}

    // Stores the drain-on-stop flag, then CNamedThread::Stop.
    bool Stop(bool drainOnStop, DWORD timeout, bool terminate);
    // Appends to the embedded request queue.
    void Push(const RequestItem& item) { m_requests.Push(item); }

    CWorkQueue* Queue() const { return m_pQueue; }

protected:
    CRequestQueue m_requests;
    CWorkQueue* m_pQueue;
    std::atomic<bool> m_bDrainOnStop{false};
    const Form m_form;
};

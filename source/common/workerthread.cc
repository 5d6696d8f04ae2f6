// The worker-thread family: start, naming, the stop protocol and the queue loop.
#include "common/workerthread.h"

#include <string>

#include "platform/com.h"
#include "platform/text.h"
#include "platform/thread.h"

// The component runtime may not be linked into every program that uses these
// threads; a COM-form thread in such a program runs without an apartment.
HRESULT CoInitializeEx(LPVOID reserved, DWORD coinit) __attribute__((weak));
void CoUninitialize() __attribute__((weak));

void CHandle::Close() {
    if (m_h) {
        ::CloseHandle(m_h);
        m_h = nullptr;
    }
}

bool CEventHandle::Create(bool manualReset, bool initiallySignalled) {
    Attach(::CreateEventW(nullptr, manualReset ? TRUE : FALSE, initiallySignalled ? TRUE : FALSE,
                          nullptr));
    return m_h != nullptr;
}

void SetThreadNameW(LPCWSTR name) {
    // The debugger name is narrow; an unconvertible name becomes empty.
    std::string narrow = name ? platform::ToUtf8(name) : std::string();
    CWorkerThread::SetThreadName(narrow.c_str());
}

void CWorkerThread::SetThreadName(const char* name) {
    platform::SetCurrentThreadName(name ? name : "");
}

CWorkerThread::CWorkerThread(LPCWSTR name) {
    if (!name) return;
    for (int i = 0; i < kMaxName && name[i]; ++i) m_szName[i] = name[i];
}

CWorkerThread::~CWorkerThread() {
    WaitForThreadEnd(nullptr);
    if (m_hThread) ::CloseHandle(m_hThread);
}

void CWorkerThread::WaitForThreadEnd(HANDLE stopEvent) {
    if (!m_hThread || ::WaitForSingleObject(m_hThread, 0) == WAIT_OBJECT_0) return;
    if (stopEvent) ::SetEvent(stopEvent);
    // A thread still held suspended would never end; let it run to its stop check.
    DWORD previous;
    do {
        previous = ::ResumeThread(m_hThread);
    } while (previous != DWORD(-1) && previous > 1);
    ::WaitForSingleObject(m_hThread, INFINITE);
}

unsigned CWorkerThread::EntryRoutine(void* p) {
    auto* self = static_cast<CWorkerThread*>(p);
    SetThreadNameW(self->m_szName);
    return self->Run();
}

HRESULT CWorkerThread::Start(bool suspended) {
    unsigned id = 0;
    HANDLE h = reinterpret_cast<HANDLE>(
        ::_beginthreadex(nullptr, 0, &CWorkerThread::EntryRoutine, this, CREATE_SUSPENDED, &id));
    m_dwThreadId = id;
    if (m_hThread) ::CloseHandle(m_hThread);
    m_hThread = h;
    if (!h) return HRESULT_FROM_WIN32(::GetLastError());
    if (!suspended && (::ResumeThread(h) & 0x80000000u))
        return HRESULT_FROM_WIN32(::GetLastError());
    return S_OK;
}

CNamedThread::CNamedThread(LPCWSTR name) : CWorkerThread(name) {
    m_stopEvent.Create(false, false);
}

CNamedThread::~CNamedThread() {
    WaitForThreadEnd(m_stopEvent);
}

HRESULT CNamedThread::Start(bool suspended) {
    if (m_stopEvent) ::ResetEvent(m_stopEvent);
    return CWorkerThread::Start(suspended);
}

bool CNamedThread::Stop(DWORD timeout, bool terminate) {
    if (!m_hThread) return true;
    ::SetEvent(m_stopEvent);
    if (::WaitForSingleObject(m_hThread, timeout) == WAIT_OBJECT_0) return true;
    // No forced termination (see the header): the thread keeps its stop event
    // and ends by itself; the caller learns that it did not end in time.
    (void)terminate;
    return false;
}

CWorkQueue::CWorkQueue(DrainFn drain) : m_drain(drain) {
    InitializeCriticalSection(&m_cs);
    m_itemsWaiting.Create(false, false);
}

CWorkQueue::~CWorkQueue() {
    DeleteCriticalSection(&m_cs);
}

void CRequestQueue::Process(RequestItem& item) {
    m_owner->ProcessRequest(item);
}

CQueuedThread::CQueuedThread(LPCWSTR name, Form form, CWorkQueue* externalQueue)
    : CNamedThread(name),
      m_requests(this),
      m_pQueue(externalQueue ? externalQueue : &m_requests),
      m_form(form) {}

CQueuedThread::~CQueuedThread() {
    // The body calls our virtual hooks and drains the embedded queue: it must
    // have ended before any of that goes away.
    WaitForThreadEnd(m_stopEvent);
}

DWORD CQueuedThread::Run() {
    if (m_form == Form::kCom) {
        const bool com = &::CoInitializeEx != nullptr;
        HRESULT hr = com ? ::CoInitializeEx(nullptr, COINIT_MULTITHREADED) : S_OK;
        if (hr != S_OK) return static_cast<DWORD>(hr);
        hr = OnInit();
        DWORD code = static_cast<DWORD>(hr);
        if (hr == S_OK) code = Loop();
        if (com) ::CoUninitialize();
        return code;
    }
    HRESULT hr = OnInit();
    if (hr != S_OK) return static_cast<DWORD>(hr);
    return Loop();
}

DWORD CQueuedThread::WaitForWork() {
    HANDLE handles[2] = {m_pQueue->ItemsWaitingEvent(), m_stopEvent};
    return ::WaitForMultipleObjects(2, handles, FALSE, INFINITE);
}

DWORD CQueuedThread::Loop() {
    for (;;) {
        DWORD r = WaitForWork();
        if (r == WAIT_OBJECT_0) {
            m_pQueue->Drain();
            continue;
        }
        if (r == WAIT_OBJECT_0 + 1) {
            OnStopRequested();
            if (m_bDrainOnStop.load()) m_pQueue->Drain();
            OnLoopEnd();
            return 0;
        }
        OnWaitFailed();
        return 0xFFFFFFFFu;
    }
}

bool CQueuedThread::Stop(bool drainOnStop, DWORD timeout, bool terminate) {
    m_bDrainOnStop.store(drainOnStop);
    return CNamedThread::Stop(timeout, terminate);
}

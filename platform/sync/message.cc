// Thread message queues: a map from thread id to its queue; the queue is a
// waitable object (signalled while a message is waiting) so that a message
// wait is just one more object in a wait set.
#include "platform/message.h"

#include <deque>
#include <map>

#include "platform/thread.h"
#include "sync_internal.h"

namespace platform::sync {
namespace {

// Delivers posted messages to threads and lets a thread sleep until one arrives. A post finds the
// target's queue by thread id, appends and wakes waiters; the receiver fetches under the wait lock
// and, finding nothing, waits on the queue object and tries again. A queue exists only once its
// own thread has used it, so earlier posts fail, and the thread's exit hook removes it. Quit is a
// flag beside the messages, reported after them.
class MessageQueue final : public KernelObject, public Waitable {
public:
    Waitable* AsWaitable() noexcept override { return this; }
    const char* Kind() const noexcept override { return "message queue"; }
    bool Peek(DWORD, const std::uint32_t*) override { return !msgs_.empty() || quit_; }
    // Taking removes nothing: success only says something is waiting, and Fetch does the removal,
    // so Undo has nothing to give back.
    Take TryTake(DWORD tid, std::uint32_t* s) override {
        return Peek(tid, s) ? Take::kYes : Take::kNo;
    }
    void Undo(DWORD) override {}

    // All below with the wait lock held.
    void Post(const MSG& m) {
        msgs_.push_back(m);
        WakeWaiters();
    }
    void Quit(int code) {
        quit_ = true;
        quitCode_ = code;
        WakeWaiters();
    }
    bool Fetch(MSG* out, UINT lo, UINT hi, bool remove) {
        for (auto it = msgs_.begin(); it != msgs_.end(); ++it) {
            // Both bounds zero means no filter; with lo 5 and hi 0 nothing can match.
            if ((lo == 0 && hi == 0) || (it->message >= lo && it->message <= hi)) {
                *out = *it;
                if (remove) msgs_.erase(it);
                return true;
            }
        }
        bool quitMatches = (lo == 0 && hi == 0) || (WM_QUIT >= lo && WM_QUIT <= hi);
        // Quit is held back until the deque is empty, even of messages the filter rejects. A peek
        // without removal leaves the flag set for the next call.
        if (quit_ && quitMatches && msgs_.empty()) {
            *out = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(quitCode_), 0, GetTickCount(), {0, 0}};
            if (remove) quit_ = false;
            return true;
        }
        return false;
    }

private:
    std::deque<MSG> msgs_;
    bool quit_ = false;
    int quitCode_ = 0;
};

std::map<DWORD, MessageQueue*>& Queues() {  // wait lock
    static auto* m = new std::map<DWORD, MessageQueue*>;
    return *m;
}

void DropQueue(DWORD tid) {
    MessageQueue* q = nullptr;
    {
        WaitLockGuard g;
        auto it = Queues().find(tid);
        if (it == Queues().end()) return;
        q = it->second;
        Queues().erase(it);
    }
    q->Release();
}

// The calling thread's queue, created on first use; wait lock held.
MessageQueue* OwnQueueLocked() {
    DWORD tid = CurrentThreadId();
    auto& qs = Queues();
    auto it = qs.find(tid);
    if (it != qs.end()) return it->second;
    auto* q = new MessageQueue;
    qs.emplace(tid, q);
    return q;
}

MessageQueue* OwnQueue() {
    // Hook registration needs the wait lock, so it comes before the guard.
    RegisterThreadExitHook(&DropQueue);
    EnsureThreadExitHooks();
    WaitLockGuard g;
    return OwnQueueLocked();
}

}  // namespace
}  // namespace platform::sync

using namespace platform;
using namespace platform::sync;

BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
    WaitLockGuard g;
    auto it = Queues().find(threadId);
    if (it == Queues().end()) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    it->second->Post(MSG{nullptr, message, wParam, lParam, GetTickCount(), {0, 0}});
    return TRUE;
}

void PostQuitMessage(int exitCode) {
    MessageQueue* q = OwnQueue();
    // OwnQueue dropped the lock on return; q stays valid because only this thread's own exit
    // removes its queue.
    WaitLockGuard g;
    q->Quit(exitCode);
}

BOOL PeekMessageW(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags) {
    if (!msg || hwnd) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    MessageQueue* q = OwnQueue();
    WaitLockGuard g;
    return q->Fetch(msg, filterMin, filterMax, (removeFlags & PM_REMOVE) != 0) ? TRUE : FALSE;
}

BOOL GetMessageW(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax) {
    if (!msg || hwnd) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    MessageQueue* q = OwnQueue();
    for (;;) {
        {
            WaitLockGuard g;
            if (q->Fetch(msg, filterMin, filterMax, true)) return msg->message == WM_QUIT ? 0 : 1;
        }
        // A post landing between the failed fetch and this wait is not lost, because the queue's
        // signal is its current contents.
        Waitable* w = q;
        // A message outside the filter keeps the queue signalled; wait briefly then.
        WaitForObjects(&w, 1, false, (filterMin || filterMax) ? 10 : INFINITE);
    }
}

DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                DWORD milliseconds, DWORD) {
    if (waitAll) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return WAIT_FAILED;
    }
    // One slot is kept for the queue: with a limit of 64, at most 63 handles fit and the queue
    // takes index 63.
    if (count >= MAXIMUM_WAIT_OBJECTS || (count && !handles)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    KernelObject* refs[MAXIMUM_WAIT_OBJECTS];
    Waitable* objs[MAXIMUM_WAIT_OBJECTS];
    for (DWORD i = 0; i < count; ++i) {
        refs[i] = ReferenceHandle(handles[i]);
        objs[i] = refs[i] ? refs[i]->AsWaitable() : nullptr;
        if (!objs[i]) {
            // Runs through i itself, since a valid handle may name an object that cannot be waited
            // on and still holds a reference.
            for (DWORD j = 0; j <= i; ++j)
                if (refs[j]) refs[j]->Release();
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
    }
    MessageQueue* q = OwnQueue();
    // Last place keeps the handles' indices unchanged: with two handles they are 0 and 1, the
    // queue 2.
    objs[count] = q;
    DWORD r = WaitForObjects(objs, count + 1, false, milliseconds);
    for (DWORD i = 0; i < count; ++i) refs[i]->Release();
    return r;
}

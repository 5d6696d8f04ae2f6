// Kernel object handles. A HANDLE points at a reference-counted KernelObject; every
// object kind of the platform layer (events, mutexes, semaphores, timers, threads,
// processes, files, file mappings, find handles) derives from it, so CloseHandle
// and DuplicateHandle work on all of them. Thread-safe.
#pragma once

#include <atomic>

#include "platform/types.h"

namespace platform {

class Waitable;

class KernelObject {
public:
    KernelObject() = default;
    KernelObject(const KernelObject&) = delete;
    KernelObject& operator=(const KernelObject&) = delete;

    void AddRef() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
    void Release() noexcept {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }
    // Non-null for objects that WaitForSingleObject / WaitForMultipleObjects accept.
    virtual Waitable* AsWaitable() noexcept { return nullptr; }
    // Called when the last handle to the object is closed (before the final Release
    // when other internal references remain).
    virtual void OnLastHandleClosed() noexcept {}
    // A short kind name for diagnostics ("event", "file", ...).
    virtual const char* Kind() const noexcept = 0;

protected:
    virtual ~KernelObject() = default;

private:
    std::atomic<long> refs_{1};
};

// Wraps a new object (taking its initial reference) in a handle. Handles are
// distinct values even for the same object, as DuplicateHandle requires.
HANDLE MakeHandle(KernelObject* obj);
// The object behind a handle with an added reference, or null (last error set to
// ERROR_INVALID_HANDLE) when the handle is unknown or closed. The caller releases.
KernelObject* ReferenceHandle(HANDLE h);

// Typed lookup: null when the handle is not of type T.
template <class T>
T* ReferenceHandleAs(HANDLE h) {
    KernelObject* o = ReferenceHandle(h);
    if (!o) return nullptr;
    if (T* t = dynamic_cast<T*>(o)) return t;
    o->Release();
    return nullptr;
}

// Move-only owner of a reference, for code that looked a handle up.
template <class T>
class ObjectRef {
public:
    ObjectRef() = default;
    explicit ObjectRef(T* p) : p_(p) {}
    ObjectRef(ObjectRef&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    ObjectRef& operator=(ObjectRef&& o) noexcept {
        if (this != &o) {
            reset();
            p_ = o.p_;
            o.p_ = nullptr;
        }
        return *this;
    }
    ~ObjectRef() { reset(); }
    void reset() {
        if (p_) p_->Release();
        p_ = nullptr;
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

}  // namespace platform

BOOL CloseHandle(HANDLE h);
inline constexpr DWORD DUPLICATE_CLOSE_SOURCE = 0x1;
inline constexpr DWORD DUPLICATE_SAME_ACCESS = 0x2;
// Only the current process is supported as source and target ("process handles"
// are ignored beyond that); gives a new handle to the same object.
BOOL DuplicateHandle(HANDLE srcProcess, HANDLE src, HANDLE dstProcess, HANDLE* dst, DWORD access,
                     BOOL inherit, DWORD options);
// The pseudo handle of the current process, as on the platform.
HANDLE GetCurrentProcess();

namespace platform {

// Move-only owner of one handle, closed when replaced or destroyed. Null and
// INVALID_HANDLE_VALUE both mean "no handle", as the platform's functions fail with
// one or the other.
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE h) : h_(h) {}
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    UniqueHandle(UniqueHandle&& o) noexcept : h_(o.release()) {}
    UniqueHandle& operator=(UniqueHandle&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    ~UniqueHandle() { reset(); }

    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ && h_ != INVALID_HANDLE_VALUE; }
    // Closes the handle held, if any, and takes `h`.
    void reset(HANDLE h = nullptr) {
        HANDLE old = h_;
        h_ = h;
        if (old && old != INVALID_HANDLE_VALUE) CloseHandle(old);
    }
    HANDLE release() {
        HANDLE h = h_;
        h_ = nullptr;
        return h;
    }
    // Closes the handle held and hands out the slot for an out-parameter.
    HANDLE* put() {
        reset();
        return &h_;
    }

private:
    HANDLE h_ = nullptr;
};

}  // namespace platform

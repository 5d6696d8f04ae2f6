// The handle table. Handles are small integers disguised as pointers, never the
// object's address, so that a stale handle is detected instead of dereferenced.
#include "platform/handle.h"

#include <mutex>
#include <unordered_map>

#include "platform/hresult.h"

namespace platform {
namespace {

struct Table {
    std::mutex mu;
    std::unordered_map<std::uintptr_t, KernelObject*> map;
    // Object -> number of open handles, so OnLastHandleClosed fires once.
    std::unordered_map<KernelObject*, long> handleCounts;
    std::uintptr_t next = 0x1000;
};

Table& table() {
    static Table* t = new Table;  // never destroyed: handles may be closed from atexit code
    return *t;
}

constexpr std::uintptr_t kCurrentProcess = ~std::uintptr_t(0);  // -1, as on the platform

}  // namespace

HANDLE MakeHandle(KernelObject* obj) {
    if (!obj) return nullptr;
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mu);
    std::uintptr_t h = (t.next += 4);
    t.map.emplace(h, obj);
    ++t.handleCounts[obj];
    return reinterpret_cast<HANDLE>(h);
}

KernelObject* ReferenceHandle(HANDLE h) {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.map.find(reinterpret_cast<std::uintptr_t>(h));
    if (it == t.map.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    it->second->AddRef();
    return it->second;
}

}  // namespace platform

BOOL CloseHandle(HANDLE h) {
    using namespace platform;
    Table& t = table();
    KernelObject* obj = nullptr;
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(t.mu);
        auto it = t.map.find(reinterpret_cast<std::uintptr_t>(h));
        if (it == t.map.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        obj = it->second;
        t.map.erase(it);
        auto c = t.handleCounts.find(obj);
        if (--c->second == 0) {
            t.handleCounts.erase(c);
            last = true;
        }
    }
    if (last) obj->OnLastHandleClosed();
    obj->Release();
    return TRUE;
}

BOOL DuplicateHandle(HANDLE, HANDLE src, HANDLE, HANDLE* dst, DWORD, BOOL, DWORD options) {
    using namespace platform;
    if (!dst) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    KernelObject* obj = ReferenceHandle(src);
    if (!obj) return FALSE;
    *dst = MakeHandle(obj);  // the reference taken above becomes the new handle's
    if (options & DUPLICATE_CLOSE_SOURCE) CloseHandle(src);
    return TRUE;
}

HANDLE GetCurrentProcess() {
    return reinterpret_cast<HANDLE>(platform::kCurrentProcess);
}

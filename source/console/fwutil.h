// The console framework's small utilities: the task-allocator list the section
// getters hand out, the out-pointer check, system message texts by number and the
// file name of a module of any length.
//
// Thread-safety: stateless functions; a CCoTaskArray belongs to one thread at a time.
#pragma once

#include <new>
#include <string>

#include "platform/hresult.h"
#include "platform/oleauto.h"
#include "platform/types.h"

namespace console {

// A count and an array from the COM task allocator, filled by a getter's
// (count, array) out-parameters.
template <class T>
class CCoTaskArray {
public:
    CCoTaskArray() = default;
    CCoTaskArray(const CCoTaskArray&) = delete;
    CCoTaskArray& operator=(const CCoTaskArray&) = delete;
    ~CCoTaskArray() { Free(); }

    // Runs each element's destructor (nothing an element points to is freed), frees
    // the array and empties the list.
    void Free() {
        if (m_pData) {
            for (DWORD i = 0; i < m_nCount; ++i) m_pData[i].~T();
            CoTaskMemFree(m_pData);
        }
        m_pData = nullptr;
        m_nCount = 0;
    }
    DWORD* CountPtr() { return &m_nCount; }
    T** DataPtr() { return &m_pData; }
    DWORD Count() const { return m_nCount; }
    T* Data() const { return m_pData; }
    T& operator[](DWORD i) const { return m_pData[i]; }

private:
    DWORD m_nCount = 0;
    T* m_pData = nullptr;
};

// E_POINTER for a null argument, E_INVALIDARG when the out pointer already holds a
// value (so it is never overwritten and leaked), S_OK otherwise.
template <class T>
HRESULT CheckOutPointer(T** out) {
    if (!out) return E_POINTER;
    if (*out) return E_INVALIDARG;
    return S_OK;
}

// The last error as an HRESULT the way these utilities report it: a positive error n
// is 0x80070000 | (n & 0xFFFF); 0 and negative values pass unchanged.
HRESULT HResultFromLastError(DWORD error);

// The system's text for a message number (user's default language, inserts
// ignored) into `text`. A failure gives the last error as an HRESULT; E_OUTOFMEMORY
// when the copy cannot be made.
HRESULT FormatSystemMessage(DWORD message, std::u16string& text);
// The same text as a new BSTR in *out, which must be null on entry (CheckOutPointer).
HRESULT GetSystemMessageBstr(DWORD message, BSTR* out);
// Frees the BSTR *inout holds, nulls it, then GetSystemMessageBstr.
HRESULT ReplaceWithSystemMessage(DWORD message, BSTR* inout);
// The full path of a module (null: the program), however long: the buffer starts at
// 261 characters and doubles while the path fills it.
HRESULT GetModuleFileNameString(HMODULE module, std::u16string& path);

}  // namespace console

// The console framework utilities of fwutil.h.
#include "fwutil.h"

#include <vector>

#include "platform/module.h"
#include "sysmessage.h"

namespace console {

// For example 5 becomes 0x80070005, while 0x80004005 is negative as a LONG and is returned as it
// is. An error of 0 comes out as S_OK.
HRESULT HResultFromLastError(DWORD error) {
    const auto n = static_cast<LONG>(error);
    if (n > 0) return HRESULT(0x80070000u | (error & 0xFFFFu));
    return HRESULT(n);
}

HRESULT FormatSystemMessage(DWORD message, std::u16string& text) {
    LPWSTR block = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address in
    // block, hence the cast. The block must go back through LocalFree.
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
        nullptr, message, LANG_USER_DEFAULT, reinterpret_cast<LPWSTR>(&block), 0, nullptr);
    if (n == 0) return HResultFromLastError(GetLastError());
    HRESULT hr = S_OK;
    // The exception is turned into a result here so that the block is still freed below.
    try {
        text.assign(block, n);
    } catch (const std::bad_alloc&) {
        hr = E_OUTOFMEMORY;
    }
    LocalFree(block);
    return hr;
}

HRESULT GetSystemMessageBstr(DWORD message, BSTR* out) {
    HRESULT hr = CheckOutPointer(out);
    if (FAILED(hr)) return hr;
    std::u16string text;
    hr = FormatSystemMessage(message, text);
    if (FAILED(hr)) return hr;
    BSTR b = SysAllocStringLen(text.data(), UINT(text.size()));
    if (!b) return E_OUTOFMEMORY;
    *out = b;
    return S_OK;
}

HRESULT ReplaceWithSystemMessage(DWORD message, BSTR* inout) {
    if (!inout) return E_POINTER;
    // The old string must be freed and nulled first, since CheckOutPointer refuses a pointer that
    // holds a value. If the lookup then fails, the caller is left with null, not with the old
    // text.
    SysFreeString(*inout);
    *inout = nullptr;
    return GetSystemMessageBstr(message, inout);
}

HRESULT GetModuleFileNameString(HMODULE module, std::u16string& path) {
    path.clear();
    std::vector<char16_t> buffer(261);
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        DWORD n = GetModuleFileNameW(module, buffer.data(), DWORD(buffer.size()));
        if (n == 0) return HResultFromLastError(GetLastError());
        // A length equal to the buffer size means the path was cut.
        if (n < buffer.size()) {
            path.assign(buffer.data(), n);
            return S_OK;
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace console

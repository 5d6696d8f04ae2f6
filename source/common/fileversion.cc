// File version reader over the platform's version-information functions.
#include "common/fileversion.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "common/fileutils.h"
#include "platform/hresult.h"
#include "platform/resource.h"

namespace {

// HRESULT of the thread's last error, never a success: a failing call that left no
// error code must still read as a failure.
HRESULT LastErrorResult() {
    DWORD err = GetLastError();
    return err == ERROR_SUCCESS ? E_FAIL : HRESULT_FROM_WIN32(err);
}

// Each DWORD packs two 16-bit parts, the higher one first: 0x00020005 and 0x00010003 give 2.5.1.3.
CFileVersion::Version Split(DWORD ms, DWORD ls) {
    return {HIWORD(ms), LOWORD(ms), HIWORD(ls), LOWORD(ls)};
}

}  // namespace

void CFileVersion::Reset() {
    *this = CFileVersion();
}

// Reads the version block once, then takes the fixed numbers, picks a translation and looks up its
// strings. S_FALSE means that the block has no fixed part. A missing translation gives E_FAIL, but
// the version numbers read before it stay set.
HRESULT CFileVersion::LoadFromFile(LPCWSTR path, WORD language) {
    if (!path) return E_POINTER;
    // Clearing first keeps values of an earlier file from surviving a failed load; a null path
    // returns before this and leaves the object as it was.
    Reset();
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(path, &handle);
    if (size == 0) return LastErrorResult();
    std::vector<BYTE> block;
    try {
        block.resize(size);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    if (!GetFileVersionInfoW(path, handle, size, block.data())) return LastErrorResult();

    // VerQueryValueW returns pointers into block and copies nothing, so block must stay alive and
    // unchanged until the last string is taken.
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixedLength = 0;
    if (!VerQueryValueW(block.data(), u"\\", reinterpret_cast<void**>(&fixed), &fixedLength) ||
        !fixed || fixedLength < sizeof(VS_FIXEDFILEINFO))
        return S_FALSE;
    productVersion = Split(fixed->dwProductVersionMS, fixed->dwProductVersionLS);
    fileVersion = Split(fixed->dwFileVersionMS, fixed->dwFileVersionLS);

    WORD* pairs = nullptr;
    UINT pairsLength = 0;
    if (!VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation",
                        reinterpret_cast<void**>(&pairs), &pairsLength) ||
        !pairs)
        return E_FAIL;
    // The length is in bytes and each entry is a language and a code page of two bytes each, so 8
    // bytes hold 2 entries.
    const UINT count = pairsLength / (2 * sizeof(WORD));
    // An empty list has no first pair to take, whatever the language asked for.
    if (count < 1) return E_FAIL;
    UINT chosen = 0;
    if (language != 0) {
        // The count is no valid index, so it marks "not found" until a match replaces it.
        chosen = count;
        for (UINT i = 0; i < count; ++i)
            if (pairs[2 * i] == language) {
                chosen = i;
                break;
            }
        if (chosen == count) return E_FAIL;
    }
    char prefix[40];
    // String tables are named by language and code page in hex: 0x0409 and 0x04B0 give
    // "\StringFileInfo\040904b0\".
    std::snprintf(prefix, sizeof prefix, "\\StringFileInfo\\%04x%04x\\", pairs[2 * chosen],
                  pairs[2 * chosen + 1]);
    const std::u16string base(prefix, prefix + std::strlen(prefix));

    struct Item {
        const char16_t* name;
        std::u16string* field;
    } items[] = {{u"ProductName", &productName},    {u"CompanyName", &companyName},
                 {u"LegalCopyright", &legalNotice}, {u"FileDescription", &fileDescription},
                 {u"Comments", &comments},          {u"InternalName", &internalName}};
    for (const Item& item : items) {
        const std::u16string key = base + item.name;
        WCHAR* text = nullptr;
        UINT length = 0;
        // A string absent from the table is no error; its field stays empty as Reset left it.
        if (!VerQueryValueW(block.data(), key.c_str(), reinterpret_cast<void**>(&text), &length) ||
            !text)
            continue;
        // The reported length counts the terminator; the text ends at it.
        std::u16string value(text, length);
        if (auto nul = value.find(u'\0'); nul != std::u16string::npos) value.resize(nul);
        *item.field = std::move(value);
    }
    return S_OK;
}

HRESULT CFileVersion::LoadFromModule(HMODULE module, WORD language) {
    std::u16string path;
    if (HRESULT hr = GetModuleFilePath(module, path); FAILED(hr)) return hr;
    return LoadFromFile(path.c_str(), language);
}

HRESULT CFileVersion::FormatProductVersion(BSTR* out) const {
    if (!out) return E_POINTER;
    char text[32];
    // The parts come from 16-bit words, so the longest text has 23 characters and fits.
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", productVersion.major, productVersion.minor,
                  productVersion.build, productVersion.revision);
    const std::u16string wide(text, text + std::strlen(text));
    *out = SysAllocString(wide.c_str());
    return *out ? S_OK : E_OUTOFMEMORY;
}

// Returns Win32 error codes, not HRESULTs. On entry size is the buffer's capacity in characters;
// with ERROR_MORE_DATA it becomes the capacity needed, terminator included, and on success it is
// left unchanged.
DWORD LoadStringForLanguage(HMODULE module, UINT id, WORD language, LPWSTR buffer, DWORD* size) {
    if (!size) return ERROR_INVALID_PARAMETER;
    // Only a buffer with room for the terminator can be given the empty string.
    if (buffer && *size > 0) buffer[0] = 0;
    // String resources are stored in blocks of 16, numbered from 1: id 37 is in block 3 at index
    // 5.
    HRSRC res = FindResourceExW(module, RT_STRING, MAKEINTRESOURCEW(id / 16 + 1), language);
    if (!res) return GetLastError();
    HGLOBAL loaded = LoadResource(module, res);
    if (!loaded) return GetLastError();
    const auto* block = static_cast<const BYTE*>(LockResource(loaded));
    if (!block) return GetLastError();
    const DWORD bytes = SizeofResource(module, res);

    auto countAt = [&](std::size_t at) { return std::size_t(block[at] | (block[at + 1] << 8)); };
    std::size_t at = 0;
    for (UINT i = 0; i < id % 16; ++i) {
        if (at + 2 > bytes) return ERROR_RESOURCE_NAME_NOT_FOUND;
        // An entry is a two-byte character count followed by the text without a terminator, so
        // "ab" takes 6 bytes and an empty slot 2. Earlier entries must be walked because their
        // lengths vary.
        at += 2 + 2 * countAt(at);
    }
    if (at + 2 > bytes) return ERROR_RESOURCE_NAME_NOT_FOUND;
    const std::size_t n = countAt(at);
    // The count comes from the resource itself, so the end of the text is checked against the
    // block before anything is copied.
    if (at + 2 + 2 * n > bytes) return ERROR_RESOURCE_NAME_NOT_FOUND;

    // A null buffer always takes the path below, which makes it the way to ask for the size.
    if (buffer && *size >= n + 1) {
        std::memcpy(buffer, block + at + 2, n * sizeof(WCHAR));
        buffer[n] = 0;
        return ERROR_SUCCESS;
    }
    *size = DWORD(n + 1);
    return ERROR_MORE_DATA;
}

// Asks for the size first, then loads into a temporary buffer of that size. The output is
// overwritten without being freed, so it must not hold a string on entry; on success the caller
// frees the new one.
DWORD LoadStringBstrForLanguage(HMODULE module, UINT id, WORD language, BSTR* out) {
    if (!out) return ERROR_INVALID_PARAMETER;
    *out = nullptr;
    DWORD size = 0;
    DWORD rc = LoadStringForLanguage(module, id, language, nullptr, &size);
    if (rc != ERROR_MORE_DATA) return rc;
    WCHAR* buffer = new (std::nothrow) WCHAR[size];
    if (!buffer) return ERROR_NOT_ENOUGH_MEMORY;
    rc = LoadStringForLanguage(module, id, language, buffer, &size);
    // The successful call left size unchanged, so size - 1 is the text length without the
    // terminator.
    if (rc == ERROR_SUCCESS) {
        *out = SysAllocStringLen(buffer, size - 1);
        if (!*out) rc = ERROR_NOT_ENOUGH_MEMORY;
    }
    delete[] buffer;
    return rc;
}

// Resource, computer-name and encoding helpers (see resutil.h).
#include "common/resutil.h"

#include <cstring>
#include <new>

#include "common/fwexception.h"
#include "platform/computer.h"
#include "platform/module.h"

namespace {

// The platform's "user default" and "system default" ids search like the neutral one.
WORD SearchLanguage(WORD language) {
    // PRIMARYLANGID keeps the low ten bits: 0x0400 and 0x0800 give 0 and become the neutral
    // search, 0x0409 gives 9 and stays as it is.
    return PRIMARYLANGID(language) == LANG_NEUTRAL ? WORD(0) : language;
}

// A failure taken from the last error, never a success code.
HRESULT LastErrorFailure() {
    // A last error of 0 would turn into a success code, and the callers would go on with a null
    // data pointer.
    HRESULT hr = HResultFromLastError();
    return FAILED(hr) ? hr : E_FAIL;
}

// Locates the resource and gives its bytes in the module image.
HRESULT FindData(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language, const BYTE** data,
                 DWORD* size) {
    // The pointer given back lies inside the module, so it is good just as long as the module
    // stays loaded; data and size are set on success alone.
    HRSRC res = FindResourceExW(module, type, name, SearchLanguage(language));
    if (!res) return LastErrorFailure();
    DWORD n = SizeofResource(module, res);
    if (n == 0) {
        // An empty resource is a failure here. The error is set by hand because ReadStringEntry
        // reads GetLastError after this function has failed.
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return LastErrorFailure();
    }
    HGLOBAL loaded = LoadResource(module, res);
    if (!loaded) return LastErrorFailure();
    const void* locked = LockResource(loaded);
    if (!locked) return LastErrorFailure();
    *data = static_cast<const BYTE*>(locked);
    *size = n;
    return S_OK;
}

// Copies `size` bytes and `extra` zero bytes after them.
HRESULT CopyOut(const BYTE* data, DWORD size, DWORD extra, CByteBuffer* out) {
    CByteBuffer copy;
    if (!copy.Resize(std::size_t(size) + extra)) return E_OUTOFMEMORY;
    std::memcpy(copy.Data(), data, size);
    std::memset(copy.Data() + size, 0, extra);
    out->Assign(copy);
    return S_OK;
}

// Chooses the zero added behind the data and also the target: kNone and kByte fill the byte
// buffer, kWide the wide one.
enum class Termination { kNone, kByte, kWide };

HRESULT LoadFrom(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language, Termination term,
                 CByteBuffer* bytes, CWideBuffer* wide, DWORD* size) {
    const BYTE* data = nullptr;
    DWORD n = 0;
    HRESULT hr = FindData(module, type, name, language, &data, &n);
    if (FAILED(hr)) return hr;
    switch (term) {
        case Termination::kNone:
            hr = CopyOut(data, n, 0, bytes);
            if (SUCCEEDED(hr)) *size = n;
            return hr;
        case Termination::kByte:
            hr = CopyOut(data, n, 1, bytes);
            if (SUCCEEDED(hr)) *size = n;
            return hr;
        case Termination::kWide: {
            const DWORD chars = n / 2;
            CWideBuffer copy;
            if (!copy.Resize(std::size_t(chars) + 1)) return E_OUTOFMEMORY;
            std::memcpy(copy.Data(), data, std::size_t(chars) * 2);
            copy.Data()[chars] = 0;
            wide->Assign(copy);
            *size = chars;
            return S_OK;
        }
    }
    return E_UNEXPECTED;
}

HRESULT LoadChecked(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language, Termination term,
                    CByteBuffer* bytes, CWideBuffer* wide, DWORD* size) {
    // Arguments are refused before any output is touched. Past this line size is 0 and the buffers
    // are empty, and they stay so on failure. A wrapper's null out pointer is caught here, since
    // its other buffer argument is null too.
    if (!type || !name || !size || (!bytes && !wide)) return E_INVALIDARG;
    *size = 0;
    if (bytes) bytes->Free();
    if (wide) wide->Free();
    return LoadFrom(module, type, name, language, term, bytes, wide, size);
}

HRESULT LoadFromFile(LPCWSTR path, LPCWSTR type, LPCWSTR name, WORD language, Termination term,
                     CByteBuffer* bytes, CWideBuffer* wide, DWORD* size) {
    if (!path || !type || !name || !size || (!bytes && !wide)) return E_INVALIDARG;
    *size = 0;
    if (bytes) bytes->Free();
    if (wide) wide->Free();
    HMODULE module = LoadLibraryExW(path, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!module) return LastErrorFailure();
    // The data must be copied out before FreeLibrary unmaps the module. The error is already held
    // in hr, so FreeLibrary cannot disturb it.
    HRESULT hr = LoadFrom(module, type, name, language, term, bytes, wide, size);
    FreeLibrary(module);
    return hr;
}

// Six-bit groups.
constexpr int kFirst = 32;
constexpr int kLast = 95;

bool SixBitChar(char c) {
    return c >= kFirst && c <= kLast;
}

}  // namespace

HRESULT LoadResourceData(HMODULE module, LPCWSTR type, LPCWSTR name, CByteBuffer* out, DWORD* size,
                         WORD language) {
    return LoadChecked(module, type, name, language, Termination::kNone, out, nullptr, size);
}

HRESULT LoadResourceText(HMODULE module, LPCWSTR type, LPCWSTR name, CByteBuffer* out, DWORD* size,
                         WORD language) {
    return LoadChecked(module, type, name, language, Termination::kByte, out, nullptr, size);
}

HRESULT LoadResourceTextW(HMODULE module, LPCWSTR type, LPCWSTR name, CWideBuffer* out,
                          DWORD* chars, WORD language) {
    return LoadChecked(module, type, name, language, Termination::kWide, nullptr, out, chars);
}

HRESULT LoadModuleResource(LPCWSTR path, LPCWSTR type, LPCWSTR name, CByteBuffer* out, DWORD* size,
                           WORD language) {
    return LoadFromFile(path, type, name, language, Termination::kNone, out, nullptr, size);
}

HRESULT LoadModuleResourceText(LPCWSTR path, LPCWSTR type, LPCWSTR name, CByteBuffer* out,
                               DWORD* size, WORD language) {
    return LoadFromFile(path, type, name, language, Termination::kByte, out, nullptr, size);
}

HRESULT LoadModuleResourceTextW(LPCWSTR path, LPCWSTR type, LPCWSTR name, CWideBuffer* out,
                                DWORD* chars, WORD language) {
    return LoadFromFile(path, type, name, language, Termination::kWide, nullptr, out, chars);
}

// Works in two steps: a null or short buffer gets the needed size, a second call the text. An
// entry with count 0 in an existing block is a found, empty string. *length stays unchanged when
// the text is copied.
DWORD ReadStringEntry(HMODULE module, UINT id, WORD language, LPWSTR buffer, DWORD* length) {
    if (!length) return ERROR_INVALID_PARAMETER;
    const BYTE* data = nullptr;
    DWORD size = 0;
    // Blocks are numbered from 1: id 100 is in block 7 (100 / 16 + 1) at position 4, so four
    // entries are skipped below.
    HRESULT hr = FindData(module, RT_STRING, MAKEINTRESOURCEW(id / 16 + 1), language, &data, &size);
    if (FAILED(hr)) {
        DWORD error = GetLastError();
        // 0 means success to the caller, so a failure without a last error gets a code of its own.
        return error ? error : DWORD(ERROR_RESOURCE_NAME_NOT_FOUND);
    }
    // A block holds sixteen counted strings; a count that runs past the block
    // ends the walk as a missing entry.
    std::size_t at = 0;
    // Reads the count byte by byte, low byte first, so the data needs no alignment. The code that
    // calls it has to check first that two bytes are left.
    auto count = [&](std::size_t pos) { return DWORD(data[pos] | (data[pos + 1] << 8)); };
    for (UINT skip = id % 16; skip > 0; --skip) {
        if (at + 2 > size) return ERROR_RESOURCE_NAME_NOT_FOUND;
        at += 2 + std::size_t(count(at)) * 2;
    }
    if (at + 2 > size) return ERROR_RESOURCE_NAME_NOT_FOUND;
    const DWORD n = count(at);
    at += 2;
    if (at + std::size_t(n) * 2 > size) return ERROR_RESOURCE_NAME_NOT_FOUND;
    if (!buffer || *length < n + 1) {
        *length = n + 1;
        return ERROR_MORE_DATA;
    }
    std::memcpy(buffer, data + at, std::size_t(n) * 2);
    buffer[n] = 0;
    return 0;
}

DWORD LoadLangString(HMODULE module, UINT id, WORD language, BSTR* out) {
    if (!out) return ERROR_INVALID_PARAMETER;
    *out = nullptr;
    DWORD length = 0;
    DWORD rc = ReadStringEntry(module, id, language, nullptr, &length);
    if (rc != ERROR_MORE_DATA) return rc;
    auto* text = new (std::nothrow) WCHAR[std::size_t(length) + 1];
    if (!text) return ERROR_NOT_ENOUGH_MEMORY;
    rc = ReadStringEntry(module, id, language, text, &length);
    if (rc == 0) {
        *out = SysAllocString(text);
        if (!*out) rc = ERROR_NOT_ENOUGH_MEMORY;
    }
    delete[] text;
    return rc;
}

BSTR GetComputerNameBstr() {
    WCHAR name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    // Goes in as the capacity with the zero and comes back as the length without it, which is what
    // SysAllocStringLen takes. The caller frees the result with SysFreeString.
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (!GetComputerNameW(name, &size)) throw FW::Exception(LastErrorFailure());
    BSTR b = SysAllocStringLen(name, UINT(size));
    if (!b) throw FW::Exception(E_OUTOFMEMORY);
    return b;
}

std::u16string GetComputerDnsName() {
    DWORD size = 0;
    // Asks for the needed size with no buffer, so its failure is expected and ignored; the second
    // call is the one that reports an error.
    GetComputerNameExW(ComputerNameDnsFullyQualified, nullptr, &size);
    std::u16string name(std::size_t(size) + 1, u'\0');
    DWORD got = size + 1;
    if (!GetComputerNameExW(ComputerNameDnsFullyQualified, name.data(), &got))
        throw FW::Exception(LastErrorFailure());
    name.resize(got);
    return name;
}

std::u16string ReportServerName() {
    // The inner catch lets an FW::Exception from the DNS lookup lead on to the NetBIOS name;
    // whatever else is thrown goes to the outer one and gives an empty name.
    try {
        try {
            return GetComputerDnsName();
        } catch (const FW::Exception&) {
        }
        BSTR b = GetComputerNameBstr();
        std::u16string name(b, SysStringLen(b));
        SysFreeString(b);
        return name;
    } catch (...) {
        return std::u16string();
    }
}

HRESULT FormatFileTimeShort(const FILETIME& time, std::u16string* out) {
    WCHAR buffer[100] = {};
    SYSTEMTIME st{};
    FileTimeToSystemTime(&time, &st);
    // Both format functions count the terminating zero, hence the - 1. A ten-character date gives
    // n = 11 and used = 10, the blank makes 11, and "10:05" returns 6 and makes 16. A failed date
    // leaves a text that starts with the blank. The time is shown as stored, with no local-time
    // conversion.
    int n = GetDateFormatW(LOCALE_SYSTEM_DEFAULT, DATE_SHORTDATE, &st, nullptr, buffer, 100);
    int used = n > 0 ? n - 1 : 0;
    if (used < 99) {
        buffer[used++] = u' ';
        int t = GetTimeFormatW(LOCALE_SYSTEM_DEFAULT, TIME_FORCE24HOURFORMAT, &st, u"HH:mm",
                               buffer + used, 100 - used);
        if (t > 0) used += t - 1;
    }
    if (out) out->assign(buffer, std::size_t(used));
    return S_OK;
}

int EncodeSixBitTriplet(const BYTE in[3], char out[4]) {
    // The first byte supplies the lowest bits: FF 00 00 gives the values 63, 3, 0, 0 and so the
    // characters 95, 35, 32, 32.
    const DWORD v = DWORD(in[0]) | (DWORD(in[1]) << 8) | (DWORD(in[2]) << 16);
    for (int i = 0; i < 4; ++i) out[i] = char(((v >> (6 * i)) & 63) + kFirst);
    return 4;
}

void DecodeSixBitQuad(const char in[4], BYTE out[3]) {
    DWORD v = 0;
    // The mask hides a character outside 32..95 instead of reporting it, so DecodeSixBit checks
    // the range first.
    for (int i = 0; i < 4; ++i) v |= DWORD((in[i] - kFirst) & 63) << (6 * i);
    out[0] = BYTE(v);
    out[1] = BYTE(v >> 8);
    out[2] = BYTE(v >> 16);
}

HRESULT EncodeSixBit(const BYTE* data, DWORD length, CByteBuffer* out) {
    if (!data || !out) return E_POINTER;
    out->Free();
    if (length == 0) return S_OK;
    // Eight header characters plus four for each started group of three: 4 bytes take 8 + 4 + 4 =
    // 16.
    const std::size_t chars = 8 + 4 * (std::size_t(length) / 3) + (length % 3 ? 4 : 0);
    CByteBuffer text;
    if (!text.Resize(chars)) return E_OUTOFMEMORY;
    auto* w = reinterpret_cast<char*>(text.Data());
    const BYTE head[6] = {
        BYTE(length), BYTE(length >> 8), BYTE(length >> 16), BYTE(length >> 24), 0, 0};
    EncodeSixBitTriplet(head, w);
    EncodeSixBitTriplet(head + 3, w + 4);
    std::size_t pos = 8;
    DWORD i = 0;
    for (; i + 3 <= length; i += 3, pos += 4) EncodeSixBitTriplet(data + i, w + pos);
    if (i < length) {
        // The last group is filled up with zeros; the length in the header tells the decoder to
        // drop them.
        BYTE rest[3] = {0, 0, 0};
        std::memcpy(rest, data + i, length - i);
        EncodeSixBitTriplet(rest, w + pos);
    }
    out->Swap(text);
    return S_OK;
}

HRESULT DecodeSixBit(const char* text, std::size_t textLength, CByteBuffer* out) {
    if (!text || !out) return E_POINTER;
    out->Free();
    if (textLength < 8) return E_INVALIDARG;
    for (std::size_t i = 0; i < 8; ++i)
        if (!SixBitChar(text[i])) return E_INVALIDARG;
    BYTE head[6];
    DecodeSixBitQuad(text, head);
    DecodeSixBitQuad(text + 4, head + 3);
    const DWORD n =
        DWORD(head[0]) | (DWORD(head[1]) << 8) | (DWORD(head[2]) << 16) | (DWORD(head[3]) << 24);
    if (n == 0) return S_OK;
    const std::size_t groups = std::size_t(n) / 3 + (n % 3 ? 1 : 0);
    // The header is outside data: the text must really hold what it announces.
    if ((textLength - 8) / 4 < groups) return E_INVALIDARG;
    // Characters behind the announced groups are ignored. These checks come before Resize, so a
    // false length cannot cause a large allocation.
    for (std::size_t i = 8; i < 8 + groups * 4; ++i)
        if (!SixBitChar(text[i])) return E_INVALIDARG;
    CByteBuffer bytes;
    if (!bytes.Resize(n)) return E_OUTOFMEMORY;
    std::size_t pos = 8;
    DWORD i = 0;
    for (; i + 3 <= n; i += 3, pos += 4) DecodeSixBitQuad(text + pos, bytes.Data() + i);
    if (i < n) {
        BYTE rest[3];
        DecodeSixBitQuad(text + pos, rest);
        std::memcpy(bytes.Data() + i, rest, n - i);
    }
    out->Swap(bytes);
    return S_OK;
}

// Gives 0 for a character that is no hex digit as well as for '0', so a caller that must tell them
// apart has to check first, as HexToBytes does.
int HexDigitValue(WCHAR c) {
    if (c >= u'a' && c <= u'z') c = WCHAR(c - u'a' + u'A');
    if (c >= u'1' && c <= u'9') return c - u'0';
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return 0;
}

HRESULT HexToBytes(const WCHAR* chars, std::size_t count, CByteBuffer* out) {
    if (!out) return E_POINTER;
    out->Free();
    if (!chars || count == 0 || count % 2) return E_INVALIDARG;
    auto isHex = [](WCHAR c) {
        return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F') || (c >= u'a' && c <= u'f');
    };
    CByteBuffer bytes;
    if (!bytes.Resize(count / 2)) return E_OUTOFMEMORY;
    // out is filled by the swap after the loop, so one bad digit leaves it empty. "1F" gives 1 *
    // 16 + 15 = 31.
    for (std::size_t i = 0; i < count; i += 2) {
        if (!isHex(chars[i]) || !isHex(chars[i + 1])) return E_INVALIDARG;
        bytes.Data()[i / 2] = BYTE(HexDigitValue(chars[i]) * 16 + HexDigitValue(chars[i + 1]));
    }
    out->Swap(bytes);
    return S_OK;
}

HRESULT BytesToHex(const BYTE* data, DWORD length, std::u16string* out) {
    if (!data || length == 0 || !out) return E_INVALIDARG;
    static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
    std::u16string text;
    try {
        // The one step that can throw; running out of memory becomes an HRESULT here. Until the
        // swap the caller's string keeps its old text, failures included.
        text.resize(std::size_t(length) * 2);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    for (DWORD i = 0; i < length; ++i) {
        text[2 * i] = kDigits[data[i] >> 4];
        text[2 * i + 1] = kDigits[data[i] & 15];
    }
    out->swap(text);
    return S_OK;
}

// The report text file and its reader (see textfile.h).
#include "textfile.h"

#include <cstring>
#include <new>

#include "common/fileutils.h"
#include "platform/codepage.h"

namespace reporters {
namespace {

// Call it straight after the failed system call, before another call changes the last error. If no
// error was recorded the result is E_FAIL, so a failure can never turn into a success code.
HRESULT Failure() {
    HRESULT hr = HResultFromLastError();
    return FAILED(hr) ? hr : E_FAIL;
}

std::u16string Widen(const char* path) {
    if (!path) return {};
    return platform::FromCodePage(path, CP_ACP).text;
}

// Tells whether a character is the first half of a pair. U+1F600, for example, is stored as D83D
// DE00, and D83D lies in this range.
bool IsHighSurrogate(WCHAR c) {
    return c >= 0xD800 && c <= 0xDBFF;
}

}  // namespace

// UTF-16 has no code page here and gets false like an unknown value, so callers must test for it
// first.
bool CodePageOf(DWORD encoding, UINT* codePage) {
    switch (encoding) {
        case kEncodingUtf7:
            *codePage = CP_UTF7;
            return true;
        case kEncodingUtf8:
            *codePage = CP_UTF8;
            return true;
        case kEncodingAnsi:
            *codePage = CP_ACP;
            return true;
        default:
            *codePage = 0;
            return false;
    }
}

// A failure found while closing is lost here; whoever needs to know whether the file is complete
// must call Close.
CTextFile::~CTextFile() {
    Close();
}

// CREATE_NEW makes the system refuse an existing file in the same step that creates the new one.
// The stored failure is reset, but the encoding stays as it was.
HRESULT CTextFile::Create(LPCWSTR path) {
    if (m_open) return E_FAIL;
    if (!path) return E_INVALIDARG;
    HANDLE h =
        CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Failure();
    m_handle = h;
    m_open = true;
    m_failure = S_OK;
    return S_OK;
}

HRESULT CTextFile::Create(const char* path) {
    if (m_open) return E_FAIL;
    // Checked before widening, because Widen would turn null into an empty path and hide the wrong
    // argument.
    if (!path) return E_INVALIDARG;
    return Create(Widen(path).c_str());
}

// Opens for writing at the beginning without shortening the file, so new text replaces old bytes
// until Seek(0) is called. Every refusal is a plain E_FAIL, unlike in Create.
HRESULT CTextFile::OpenExisting(LPCWSTR path) {
    if (m_open || !path) return E_FAIL;
    HANDLE h =
        CreateFileW(path, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return E_FAIL;
    m_handle = h;
    m_open = true;
    m_failure = S_OK;
    return S_OK;
}

HRESULT CTextFile::OpenExisting(const char* path) {
    if (m_open || !path) return E_FAIL;
    return OpenExisting(Widen(path).c_str());
}

// 0 goes to the end and 1 to the beginning. Collected text is not written first and will land at
// the new place, so call Flush beforehand if it belongs to the old one.
HRESULT CTextFile::Seek(int where) {
    if (where != 0 && where != 1) return E_INVALIDARG;
    if (!m_open) return E_FAIL;
    // The error value can also be the low half of a real position, so only the last error tells a
    // failure apart.
    if (SetFilePointer(m_handle, 0, nullptr, where == 0 ? FILE_END : FILE_BEGIN) ==
            INVALID_SET_FILE_POINTER &&
        GetLastError() != 0)
        return Failure();
    return S_OK;
}

// Gives the bytes already in the file, without the collected text. Sizes from 4,294,967,296 bytes
// on do not fit the result and fail.
HRESULT CTextFile::GetSize(DWORD* size) {
    if (!m_open || !size) return E_FAIL;
    LARGE_INTEGER n{};
    if (!GetFileSizeEx(m_handle, &n) || n.QuadPart < 0 || n.QuadPart >= 0x100000000LL)
        return E_FAIL;
    *size = DWORD(n.QuadPart);
    return S_OK;
}

// Returns nothing: a write that fails in here is remembered in m_failure and comes out of Flush or
// Close.
void CTextFile::Write(LPCWSTR text) {
    if (!m_open || !text || !*text) return;
    m_buffer.append(text);
    FlushIfFull();
}

void CTextFile::WriteMarker(int marker) {
    if (!m_open) return;
    if (marker == 0)
        m_buffer.append(u"\r\n");
    else if (marker == 1)
        m_buffer.push_back(u'\xFEFF');
    FlushIfFull();
}

void CTextFile::WriteIfOpen(LPCWSTR text) {
    if (m_open && text) Write(text);
}

void CTextFile::FlushIfFull() {
    // Counts the bytes of the UTF-16 text and not of the converted output. With an unknown
    // encoding Flush leaves the buffer as it is, and the next write tries again.
    if (m_buffer.size() * sizeof(WCHAR) > kTextFlushThresholdBytes) Flush();
}

HRESULT CTextFile::WriteBytes(const void* data, std::size_t size) {
    // The first failure blocks all later writes until the file is closed, so no text can follow a
    // gap.
    if (FAILED(m_failure)) return m_failure;
    const auto* p = static_cast<const BYTE*>(data);
    while (size > 0) {
        // WriteFile takes a 32-bit length, so larger data goes out in pieces of at most 1 GiB: 2.5
        // GiB would take three.
        const DWORD chunk = size > 0x40000000u ? 0x40000000u : DWORD(size);
        DWORD written = 0;
        if (!WriteFile(m_handle, p, chunk, &written, nullptr)) {
            m_failure = Failure();
            return m_failure;
        }
        // A write that succeeds with nothing written would keep this loop going for ever, so it
        // counts as a failure.
        if (written == 0) {
            m_failure = HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
            return m_failure;
        }
        p += written;
        size -= written;
    }
    return S_OK;
}

HRESULT CTextFile::WriteConverted(const WCHAR* text, std::size_t count) {
    if (count == 0) return FAILED(m_failure) ? m_failure : S_OK;
    if (m_encoding == kEncodingUtf16) return WriteBytes(text, count * sizeof(WCHAR));
    UINT cp = 0;
    if (!CodePageOf(m_encoding, &cp)) return E_FAIL;
    // The first call only measures and the second fills the buffer. The last two arguments must be
    // null for UTF-7 and UTF-8, which do not allow a default character.
    const int n = WideCharToMultiByte(cp, 0, text, int(count), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return Failure();
    std::string bytes(std::size_t(n), '\0');
    if (WideCharToMultiByte(cp, 0, text, int(count), bytes.data(), n, nullptr, nullptr) != n)
        return Failure();
    return WriteBytes(bytes.data(), bytes.size());
}

HRESULT CTextFile::Flush() {
    if (!m_open) return E_FAIL;
    if (m_buffer.empty()) return FAILED(m_failure) ? m_failure : S_OK;
    UINT cp = 0;
    // This check comes before the buffer is cleared, so an encoding that can still be corrected
    // costs no text.
    if (m_encoding != kEncodingUtf16 && !CodePageOf(m_encoding, &cp)) return E_FAIL;
    HRESULT hr = WriteConverted(m_buffer.data(), m_buffer.size());
    // Cleared even after a failure, so that the same block is not written twice.
    m_buffer.clear();
    // Conversion errors do not pass through WriteBytes and are recorded here; an earlier failure
    // is kept.
    if (FAILED(hr) && SUCCEEDED(m_failure)) m_failure = hr;
    return hr;
}

// Copies a UTF-16 file to the current position in the writer's encoding. The result tells whether
// the source could be opened; a failed write to the target is held in m_failure for Close.
HRESULT CTextFile::AppendFile(LPCWSTR path) {
    if (!m_open || !path) return E_FAIL;
    // The collected text precedes the copy, so it must be in the file first.
    Flush();
    HANDLE source =
        CreateFileW(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (source == INVALID_HANDLE_VALUE) return E_FAIL;
    // The two extra bytes leave room for half a pair carried over in front of a full read.
    std::vector<BYTE> block(kTextCopyBlockBytes + 2);
    // A character split between two blocks (an odd byte, or the first half of a
    // surrogate pair) waits for the next block instead of being converted alone.
    std::size_t pending = 0;
    UINT cp = 0;
    const bool convert = m_encoding != kEncodingUtf16;
    if (!convert || CodePageOf(m_encoding, &cp)) {
        for (;;) {
            DWORD read = 0;
            if (!ReadFile(source, block.data() + pending, kTextCopyBlockBytes, &read, nullptr) ||
                read == 0)
                break;
            std::size_t have = pending + read;
            std::size_t chars = have / 2;
            const auto* text = reinterpret_cast<const WCHAR*>(block.data());
            // If a block ends in the first half of a pair, that half is held back. With 4 bytes
            // whose second character is D83D, one character is written and 2 bytes stay pending.
            if (chars > 0 && IsHighSurrogate(text[chars - 1])) --chars;
            WriteConverted(text, chars);
            pending = have - chars * 2;
            // Moves the rest to the front, where the next read continues behind it. The two ranges
            // may overlap, which memcpy does not allow.
            std::memmove(block.data(), block.data() + chars * 2, pending);
        }
        // What is left: a lone first half of a pair (written as it is) and an odd byte
        // (dropped, as a UTF-16 file cannot end in half a character).
        if (pending >= 2) WriteConverted(reinterpret_cast<const WCHAR*>(block.data()), 1);
    }
    CloseHandle(source);
    return S_OK;
}

// Returns the first failure of the whole time the file was open. The object is reset whatever
// happens and can open another file; closing it twice is harmless.
HRESULT CTextFile::Close() {
    if (!m_open) return S_OK;
    HRESULT hr = Flush();
    if (SUCCEEDED(hr)) hr = m_failure;
    // CloseHandle stands first in the condition so that it runs even when an earlier step has
    // failed.
    if (!CloseHandle(m_handle) && SUCCEEDED(hr)) hr = Failure();
    m_handle = INVALID_HANDLE_VALUE;
    m_buffer.clear();
    m_open = false;
    m_encoding = kEncodingUtf16;
    m_failure = S_OK;
    return FAILED(hr) ? hr : S_OK;
}

CTextFileReader::~CTextFileReader() {
    Close();
}

// Keeps the encoding for the next file, unlike the writer's Close. The end mark is reset by Open.
void CTextFileReader::Close() {
    if (m_open) CloseHandle(m_handle);
    m_handle = INVALID_HANDLE_VALUE;
    m_open = false;
}

HRESULT CTextFileReader::Open(LPCWSTR path) {
    if (m_open || !path) return E_FAIL;
    HANDLE h =
        CreateFileW(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return E_FAIL;
    m_handle = h;
    m_open = true;
    m_end = false;
    return S_OK;
}

HRESULT CTextFileReader::Open(const char* path) {
    if (m_open || !path) return E_FAIL;
    return Open(Widen(path).c_str());
}

HRESULT CTextFileReader::Read(void* buffer, DWORD bytes, DWORD* read) {
    if (!m_open) return E_FAIL;
    if (!buffer || bytes == 0) return E_INVALIDARG;
    DWORD got = 0;
    if (!ReadFile(m_handle, buffer, bytes, &got, nullptr)) return Failure();
    // The end is known only when a read returns nothing, so one more read is needed after the last
    // data.
    if (got == 0) m_end = true;
    if (read) *read = got;
    return S_OK;
}

HRESULT CTextFileReader::GetSize(DWORD* size) {
    if (!m_open || !size) return E_FAIL;
    LARGE_INTEGER n{};
    if (!GetFileSizeEx(m_handle, &n) || n.QuadPart < 0 || n.QuadPart >= 0x100000000LL)
        return E_FAIL;
    *size = DWORD(n.QuadPart);
    return S_OK;
}

// Appends to the text already there. S_OK with zero characters added means that the end was
// reached.
HRESULT CTextFileReader::ReadChunk(std::u16string* text, DWORD* added) {
    if (added) *added = 0;
    if (!text) return E_INVALIDARG;
    BYTE block[kTextReadChunkBytes];
    DWORD read = 0;
    HRESULT hr = Read(block, kTextReadChunkBytes, &read);
    if (FAILED(hr)) return hr;
    if (read == 0) return S_OK;
    if (m_encoding == kEncodingUtf16) {
        // Five bytes give two characters, and the odd byte is left out.
        const std::size_t chars = read / 2;
        text->append(reinterpret_cast<const char16_t*>(block), chars);
        if (added) *added = DWORD(chars);
        return S_OK;
    }
    UINT cp = 0;
    if (!CodePageOf(m_encoding, &cp)) return E_FAIL;
    const int n =
        MultiByteToWideChar(cp, 0, reinterpret_cast<const char*>(block), int(read), nullptr, 0);
    if (n <= 0 || n > int(2 * kTextReadChunkBytes)) return E_FAIL;
    std::u16string converted(std::size_t(n), u'\0');
    if (MultiByteToWideChar(cp, 0, reinterpret_cast<const char*>(block), int(read),
                            converted.data(), n) != n)
        return E_FAIL;
    text->append(converted);
    if (added) *added = DWORD(n);
    return S_OK;
}

// If reading fails, the text gathered so far is still handed out together with the error, so the
// caller must free the string in that case too. The pointer passed in must hold null or a valid
// BSTR.
HRESULT CTextFileReader::ReadAll(BSTR* out) {
    if (!out) return E_INVALIDARG;
    std::u16string text;
    HRESULT hr = S_OK;
    while (!m_end) {
        hr = ReadChunk(&text, nullptr);
        if (FAILED(hr)) break;
    }
    BSTR b = SysAllocStringLen(text.data(), UINT(text.size()));
    if (!b) return E_OUTOFMEMORY;
    // The old string is freed only once the new one exists, so running out of memory leaves the
    // caller's string as it was.
    SysFreeString(*out);
    *out = b;
    return hr;
}

}  // namespace reporters

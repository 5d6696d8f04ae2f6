// The report text file: every page fragment and every output file of a report is
// written through CTextFile, which collects UTF-16 text in memory and writes it in
// blocks of about 10 KB in one of four encodings (UTF-16LE as in memory, UTF-7,
// UTF-8, the ANSI code page). CTextFileReader reads such a file back into UTF-16.
// AppendFile copies a UTF-16 fragment file into the writer's encoding: this is how
// the fragments become UTF-8 pages.
//
// A write that fails while text is being collected is not lost: the first failure
// is kept and returned by every later Flush and by Close, so a truncated page is
// reported by whoever closes it. Files are created exclusively (an existing file is
// never overwritten) and opened without sharing.
//
// Thread-safety: an object belongs to one thread at a time.
#pragma once

#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/hresult.h"
#include "platform/oleauto.h"
#include "platform/types.h"

namespace reporters {

enum TextEncoding : DWORD {
    kEncodingUtf16 = 0,
    kEncodingUtf7 = 1,
    kEncodingUtf8 = 2,
    kEncodingAnsi = 3,
};

// Flushes happen once the buffer holds more than this many bytes.
inline constexpr std::size_t kTextFlushThresholdBytes = 10241;
// AppendFile copies in blocks of this size.
inline constexpr DWORD kTextCopyBlockBytes = 10240;
// ReadChunk reads at most this many bytes at once.
inline constexpr DWORD kTextReadChunkBytes = 5120;

class CTextFile {
public:
    CTextFile() = default;
    CTextFile(const CTextFile&) = delete;
    CTextFile& operator=(const CTextFile&) = delete;
    // Writes out what is buffered; a failure there is not reported.
    ~CTextFile();

    // A new file (an existing one makes it fail with the system error).
    HRESULT Create(LPCWSTR path);
    HRESULT Create(const char* path);  // narrow path in the ANSI code page
    HRESULT OpenExisting(LPCWSTR path);
    HRESULT OpenExisting(const char* path);
    // 0: to the end; 1: to the start.
    HRESULT Seek(int where);
    HRESULT GetSize(DWORD* size);
    void SetEncoding(DWORD encoding) { m_encoding = encoding; }
    DWORD GetEncoding() const { return m_encoding; }
    bool IsOpen() const { return m_open; }

    // Ignored when nothing is open or the text is null or empty.
    void Write(LPCWSTR text);
    void Write(const std::u16string& text) { Write(text.c_str()); }
    // 0: CR LF; 1: the byte-order mark character U+FEFF.
    void WriteMarker(int marker);
    void WriteIfOpen(LPCWSTR text);
    HRESULT Flush();
    // Copies a UTF-16 file into this one in this file's encoding. E_FAIL when the
    // source cannot be opened.
    HRESULT AppendFile(LPCWSTR path);
    // Flushes and closes; the first failure since the file was opened.
    HRESULT Close();

private:
    HRESULT WriteBytes(const void* data, std::size_t size);
    HRESULT WriteConverted(const WCHAR* text, std::size_t count);
    void FlushIfFull();

    bool m_open = false;
    DWORD m_encoding = kEncodingUtf16;
    std::u16string m_buffer;
    HANDLE m_handle = INVALID_HANDLE_VALUE;
    HRESULT m_failure = S_OK;
};

class CTextFileReader {
public:
    CTextFileReader() = default;
    CTextFileReader(const CTextFileReader&) = delete;
    CTextFileReader& operator=(const CTextFileReader&) = delete;
    ~CTextFileReader();

    HRESULT Open(LPCWSTR path);
    HRESULT Open(const char* path);
    void SetEncoding(DWORD encoding) { m_encoding = encoding; }
    HRESULT Read(void* buffer, DWORD bytes, DWORD* read);
    HRESULT GetSize(DWORD* size);
    // Appends up to kTextReadChunkBytes of the file as UTF-16 characters.
    HRESULT ReadChunk(std::u16string* text, DWORD* added);
    // The rest of the file as a new BSTR (replacing *out).
    HRESULT ReadAll(BSTR* out);
    bool EndReached() const { return m_end; }
    void Close();

private:
    bool m_open = false;
    DWORD m_encoding = kEncodingUtf16;
    HANDLE m_handle = INVALID_HANDLE_VALUE;
    bool m_end = false;
};

// The code page of an encoding; 0 (and false) for encoding 0 and unknown values.
bool CodePageOf(DWORD encoding, UINT* codePage);

}  // namespace reporters

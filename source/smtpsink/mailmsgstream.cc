// The SMTP service's content of one message as a stream, so the mail library's
// message object can read the message and write it back in place. Every content call
// that fails is tried once more: the service's content store may be busy for a moment.
#include <memory>
#include <new>

#include "platform/wintime.h"
#include "smtpsink.h"

namespace {

FILETIME Now() {
    FILETIME t;
    GetSystemTimeAsFileTime(&t);
    return t;
}

// Runs the call and, if it fails, runs it once more at once; the second result stands. The call
// can run twice, so each lambda must start afresh, which is why the readers and writers zero their
// count inside it.
template <class Call>
HRESULT Twice(Call&& call) {
    HRESULT hr = call();
    if (FAILED(hr)) hr = call();
    return hr;
}

}  // namespace

// A constructor can't return an error, so a null message shows up later: the content methods
// answer E_UNEXPECTED, while Stat still works. The size is asked for once here; afterwards Write
// and SetSize keep cbSize in step, and Read, Seek and CopyTo take it as the end of the content.
CMailMsgStream::CMailMsgStream(IMailMsgProperties* message) : m_message(message) {
    m_stat.type = STGTY_STREAM;
    m_stat.mtime = m_stat.ctime = m_stat.atime = Now();
    DWORD size = 0;
    if (m_message && SUCCEEDED(m_message->GetContentSize(&size, nullptr)))
        m_stat.cbSize.QuadPart = size;
}

HRESULT CMailMsgStream::Read(void* pv, ULONG cb, ULONG* pcbRead) {
    if (!m_message) return E_UNEXPECTED;
    if (!pcbRead) return STG_E_INVALIDPOINTER;
    *pcbRead = 0;
    DWORD size = DWORD(m_stat.cbSize.QuadPart);
    // The end of the content is a success with zero bytes, so a reader must look at the count.
    // This comes before the buffer check, so a null buffer passes when there is nothing to read.
    if (cb == 0 || size == 0 || m_position >= size) return S_OK;
    if (!pv) return STG_E_INVALIDPOINTER;
    DWORD read = 0;
    HRESULT hr = Twice([&] {
        read = 0;
        return m_message->ReadContent(m_position, cb, &read, static_cast<BYTE*>(pv), nullptr);
    });
    if (FAILED(hr)) return hr;
    // The position moves only after success and never by more than was asked for, so the retry
    // above reads from the same offset.
    read = std::min<DWORD>(read, cb);
    m_position += read;
    *pcbRead = read;
    m_stat.atime = Now();
    return hr;
}

HRESULT CMailMsgStream::Write(const void* pv, ULONG cb, ULONG* pcbWritten) {
    if (!m_message) return E_UNEXPECTED;
    if (pcbWritten) *pcbWritten = 0;
    if (cb == 0) return S_OK;
    if (!pv) return STG_E_INVALIDPOINTER;
    // The sum is taken in 64 bits because a 32-bit one would wrap: 0xFFFFFFF0 + 0x20 would become
    // 0x10 and pass as a small end.
    if (ULONGLONG(m_position) + cb > 0xFFFFFFFFull) return STG_E_MEDIUMFULL;
    // The content grows first, so a write past its end never depends on the service
    // extending it.
    DWORD end = m_position + cb;
    // With size 120, position 100 and cb 50, end is 150, so the content grows to 150 before the
    // write. A write that ends within the content leaves the size alone.
    if (end > m_stat.cbSize.QuadPart) {
        HRESULT hr = Twice([&] { return m_message->SetContentSize(end, nullptr); });
        if (FAILED(hr)) return hr;
        m_stat.cbSize.QuadPart = end;
    }
    DWORD written = 0;
    HRESULT hr = Twice([&] {
        written = 0;
        return m_message->WriteContent(m_position, cb, &written, static_cast<const BYTE*>(pv),
                                       nullptr);
    });
    if (FAILED(hr)) return hr;
    written = std::min<DWORD>(written, cb);
    m_position += written;
    m_highest = std::max(m_highest, m_position);
    if (pcbWritten) *pcbWritten = written;
    m_stat.mtime = Now();
    return hr;
}

HRESULT CMailMsgStream::Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) {
    if (!m_message) return E_UNEXPECTED;
    // Content offsets are 32-bit; a move that needs more (or a negative one) is refused.
    if (ULONGLONG(move.QuadPart) >> 32) return STG_E_WRITEFAULT;
    ULONGLONG target = 0;
    switch (origin) {
        case STREAM_SEEK_SET:
            target = ULONGLONG(move.QuadPart);
            break;
        case STREAM_SEEK_CUR:
            target = ULONGLONG(m_position) + ULONGLONG(move.QuadPart);
            break;
        case STREAM_SEEK_END:
            target = m_stat.cbSize.QuadPart + ULONGLONG(move.QuadPart);
            break;
        default:
            return STG_E_INVALIDFUNCTION;
    }
    // The end itself is allowed, so a Write there appends; beyond it is refused, so no gap can
    // arise. From STREAM_SEEK_END only a move of 0 passes, and going back takes STREAM_SEEK_SET.
    if (target > m_stat.cbSize.QuadPart) return STG_E_WRITEFAULT;
    m_position = DWORD(target);
    if (newPosition) newPosition->QuadPart = target;
    return S_OK;
}

HRESULT CMailMsgStream::SetSize(ULARGE_INTEGER size) {
    if (!m_message) return E_UNEXPECTED;
    if (size.QuadPart > 0xFFFFFFFFull) return STG_E_MEDIUMFULL;
    DWORD n = DWORD(size.QuadPart);
    HRESULT hr = Twice([&] { return m_message->SetContentSize(n, nullptr); });
    if (FAILED(hr)) return hr;
    m_stat.cbSize.QuadPart = n;
    m_lowest = std::min(m_lowest, n);
    // Keeps the position within the content after a cut: position 80 with a new size of 50 becomes
    // 50.
    if (m_position > n) m_position = n;
    return hr;
}

HRESULT CMailMsgStream::CopyTo(IStream* target, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead,
                               ULARGE_INTEGER* pcbWritten) {
    if (!m_message) return E_UNEXPECTED;
    if (!target) return STG_E_INVALIDPOINTER;
    if (pcbRead) pcbRead->QuadPart = 0;
    if (pcbWritten) pcbWritten->QuadPart = 0;
    ULONGLONG left = m_stat.cbSize.QuadPart > m_position ? m_stat.cbSize.QuadPart - m_position : 0;
    // Limits the request to what remains, so a huge cb simply means the rest: size 1000, position
    // 400 and cb 5000 give 600. That amount is read in one piece, so the buffer can be as large as
    // the message.
    DWORD count = DWORD(std::min<ULONGLONG>(cb.QuadPart, left));
    if (count == 0) return S_OK;
    std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[count]);
    if (!buffer) return E_OUTOFMEMORY;
    DWORD read = 0;
    HRESULT hr = Twice([&] {
        read = 0;
        return m_message->ReadContent(m_position, count, &read, buffer.get(), nullptr);
    });
    if (FAILED(hr)) return hr;
    read = std::min(read, count);
    ULONG written = 0;
    hr = target->Write(buffer.get(), read, &written);
    if (pcbRead) pcbRead->QuadPart = read;
    if (pcbWritten) pcbWritten->QuadPart = written;
    return hr;
}

// Write and SetSize pass their changes to the message at once, so nothing is held here to flush;
// the flags are ignored.
HRESULT CMailMsgStream::Commit(DWORD) {
    if (!m_message) return E_UNEXPECTED;
    return m_message->Commit(nullptr);
}

HRESULT CMailMsgStream::Stat(STATSTG* stat, DWORD) {
    if (!stat) return STG_E_INVALIDPOINTER;
    *stat = m_stat;
    // The stream has no name, so the caller gets no string to free, whichever flag it passed.
    stat->pwcsName = nullptr;
    return S_OK;
}

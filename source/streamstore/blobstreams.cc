// Memory and file streams of the object store.
#include "streamstore/blobstreams.h"

#include <algorithm>
#include <cstring>

#include "platform/files.h"
#include "platform/oleauto.h"

namespace blobstore {
namespace {

// Raises a chunk's used length to `end` unless a concurrent writer already went past.
void RaiseUsedLength(BYTE* area, DWORD end) {
    // The first four bytes of the area hold the used length, shared with other processes, hence
    // the atomic access. A failed exchange reloads `seen`: with 100 stored and `end` 300, a rival
    // that stores 500 makes the exchange fail, and the loop then stops and keeps 500. Release
    // order publishes the bytes copied before the new length.
    std::atomic_ref<std::uint32_t> used(*reinterpret_cast<std::uint32_t*>(area));
    std::uint32_t seen = used.load(std::memory_order_relaxed);
    while (std::min<std::uint32_t>(seen, kChunkCapacity) < end &&
           !used.compare_exchange_weak(seen, end, std::memory_order_release)) {
    }
}

bool AnswerSequential(IStream* self, REFIID riid, void** ppv) {
    if (riid != IID_ISequentialStream) return false;
    *ppv = static_cast<ISequentialStream*>(self);
    return true;
}

}  // namespace

// ---- CMemoryBlobStream ---------------------------------------------------------

CMemoryBlobStream::~CMemoryBlobStream() {
    // The owner is null when Init never succeeded. This release may be the last one and take the
    // store and its section with it.
    if (m_owner) m_owner->Release();
}

HRESULT CMemoryBlobStream::Init(const ChunkRef& chunk, const GUID& id, IBlobStore* owner) {
    if (!chunk.header || !chunk.area || !owner) return E_INVALIDARG;
    m_chunk = chunk;
    m_id = id;
    m_owner = owner;
    m_owner->AddRef();
    m_position = 0;
    return S_OK;
}

bool CMemoryBlobStream::QueryExtra(REFIID riid, void** ppv) {
    return AnswerSequential(this, riid, ppv);
}

// The id in the chunk's header is compared with the one this stream was made for. Since another
// process can free the chunk at any moment, callers that copy bytes check before and after.
bool CMemoryBlobStream::Current() const {
    return m_chunk.area && ChunkHasId(m_chunk.header, m_id);
}

HRESULT CMemoryBlobStream::Read(void* pv, ULONG cb, ULONG* pcbRead) {
    if (!pv || !pcbRead) return STG_E_INVALIDPOINTER;
    *pcbRead = 0;
    if (!Current()) return E_FAIL;
    DWORD used = ChunkUsedLength(m_chunk.area);
    // The position may lie beyond the used length after a seek or a shrink. That is the end of the
    // data: S_OK with zero bytes.
    if ((m_position >> 32) != 0 || m_position >= used) return S_OK;
    // A short read near the end: with 1000 bytes used and the position at 900, a request for 200
    // copies 100.
    DWORD n = std::min<DWORD>(cb, used - DWORD(m_position));
    std::memcpy(pv, ChunkData(m_chunk.area) + m_position, n);
    if (!Current()) {
        // Freed while we copied: what we have may belong to another object.
        std::memset(pv, 0, n);
        return E_FAIL;
    }
    m_position += n;
    *pcbRead = n;
    return S_OK;
}

HRESULT CMemoryBlobStream::Write(const void* pv, ULONG cb, ULONG* pcbWritten) {
    if (!pv || !pcbWritten) return STG_E_INVALIDPOINTER;
    *pcbWritten = 0;
    if (!Current()) return E_FAIL;
    // All or nothing: a write that does not fit whole is refused before anything is copied. The
    // sum is taken in 64 bits so that a huge cb cannot wrap round and pass.
    if (m_position + ULONGLONG(cb) > kChunkCapacity) return STG_E_MEDIUMFULL;
    DWORD start = DWORD(m_position), end = start + cb;
    BYTE* data = ChunkData(m_chunk.area);
    DWORD used = ChunkUsedLength(m_chunk.area);
    // Recorded before the bytes land, so that freeing the chunk clears them even if
    // this process dies in the middle of the copy.
    NoteWritten(m_chunk, end);
    // Fills the gap a seek past the end leaves: with 100 bytes used and a write at 300, bytes 100
    // to 299 become zero instead of showing whatever the chunk held.
    if (start > used) std::memset(data + used, 0, start - used);
    std::memcpy(data + start, pv, cb);
    if (!Current()) return E_FAIL;  // freed while we wrote: the write did not happen to us
    // Raised only after the copy, so the length does not cover bytes still to come. Overwriting
    // inside the used part leaves it as it is.
    RaiseUsedLength(m_chunk.area, end);
    m_position = end;
    *pcbWritten = cb;
    return S_OK;
}

HRESULT CMemoryBlobStream::Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) {
    if (!Current()) return E_FAIL;
    LONGLONG base;
    switch (origin) {
        case STREAM_SEEK_SET:
            base = 0;
            break;
        case STREAM_SEEK_CUR:
            base = LONGLONG(m_position);
            break;
        case STREAM_SEEK_END:
            base = ChunkUsedLength(m_chunk.area);
            break;
        default:
            return STG_E_INVALIDFUNCTION;
    }
    LONGLONG target;
    // Refuses a sum that leaves the signed 64-bit range as well as a position before the start.
    if (__builtin_add_overflow(base, move.QuadPart, &target) || target < 0)
        return STG_E_INVALIDFUNCTION;
    if (newPosition) newPosition->QuadPart = ULONGLONG(target);
    // A position beyond the used length is fine up to the chunk's capacity; the next Write fills
    // the gap.
    if (ULONGLONG(target) > kChunkCapacity) return STG_E_MEDIUMFULL;
    m_position = ULONGLONG(target);
    return S_OK;
}

// The position stays where it was, even if the new end is now before it; Read then reports the end
// of the data.
HRESULT CMemoryBlobStream::SetSize(ULARGE_INTEGER newSize) {
    if (!Current()) return E_FAIL;
    if (newSize.QuadPart > kChunkCapacity) return STG_E_MEDIUMFULL;
    DWORD size = DWORD(newSize.QuadPart);
    DWORD used = ChunkUsedLength(m_chunk.area);
    BYTE* data = ChunkData(m_chunk.area);
    // Cut bytes are cleared and grown ones are zero, so a shrink followed by a growth
    // never brings old bytes back.
    if (size < used) {
        std::memset(data + size, 0, used - size);
    } else if (size > used) {
        // Noted before the length grows, as in Write, so that freeing the chunk clears this part
        // too.
        NoteWritten(m_chunk, size);
        std::memset(data + used, 0, size - used);
    }
    // Stored outright, because a shrink has to lower the length and RaiseUsedLength can only lift
    // it.
    SetChunkUsedLength(m_chunk.area, size);
    return S_OK;
}

HRESULT CMemoryBlobStream::GetId(GUID* id) {
    if (!id) return E_POINTER;
    *id = m_id;
    return S_OK;
}

// Goes through the store by id. S_OK whatever the store answers, so deleting an object that is
// already gone is no error. Later reads and writes on this stream fail because the chunk no longer
// holds the id.
HRESULT CMemoryBlobStream::Delete() {
    m_owner->DeleteObject(m_id);
    return S_OK;
}

// A memory object has no file: the answer is a null BSTR with S_OK, not an error.
HRESULT CMemoryBlobStream::GetFileName(BSTR* name) {
    if (!name) return E_POINTER;
    *name = nullptr;
    return S_OK;
}

HRESULT CMemoryBlobStream::GetStorageType(DWORD* kind) {
    if (!kind) return E_POINTER;
    *kind = BLOB_STORAGE_MEMORY;
    return S_OK;
}

HRESULT CMemoryBlobStream::GetSize(DWORD* size) {
    if (!size) return E_POINTER;
    if (!Current()) return E_FAIL;
    *size = ChunkUsedLength(m_chunk.area);
    return S_OK;
}

// The pointer leads straight into the shared section and nothing is copied. The bytes may change
// owner if the chunk is freed, so a reader should ask StillHolds after using them and discard its
// result on S_FALSE.
HRESULT CMemoryBlobStream::GetBytes(const BYTE** data, DWORD* size) {
    if (!data || !size) return E_POINTER;
    *data = nullptr;
    *size = 0;
    if (!Current()) return E_FAIL;
    *data = ChunkData(m_chunk.area);
    *size = ChunkUsedLength(m_chunk.area);
    return S_OK;
}

// ---- CFileBlobStream -----------------------------------------------------------

CFileBlobStream::~CFileBlobStream() {
    // The order matters: flushing needs the open handle, deleting needs the owner, and the owner's
    // release comes last because it may destroy the store. Deleting before the handle is closed
    // works because the file was opened with delete sharing.
    if (m_file && FAILED(Flush()) && m_owner) m_owner->DeleteObject(m_id);
    if (m_file) CloseHandle(m_file);
    if (m_owner) m_owner->Release();
}

HRESULT CFileBlobStream::Init(const GUID& id, const std::u16string& path, HANDLE file,
                              IBlobStore* owner) {
    // All checks come before the first assignment, so a failed Init leaves the handle with the
    // caller and takes no reference.
    if (path.empty() || !file || file == INVALID_HANDLE_VALUE || !owner) return E_INVALIDARG;
    m_id = id;
    m_path = path;
    m_file = file;
    m_owner = owner;
    m_owner->AddRef();
    m_position = 0;  // a file is opened at its start
    m_positionKnown = true;
    return S_OK;
}

bool CFileBlobStream::QueryExtra(REFIID riid, void** ppv) {
    return AnswerSequential(this, riid, ppv);
}

HRESULT CFileBlobStream::Flush() {
    if (m_gathered.empty()) return S_OK;
    DWORD n = 0;
    const DWORD size = DWORD(m_gathered.size());
    BOOL ok = WriteFile(m_file, m_gathered.data(), size, &n, nullptr);
    // A write that succeeds but takes fewer bytes than asked is reported as a full medium.
    HRESULT hr = !ok ? platform::LastErrorAsHResult() : n != size ? STG_E_MEDIUMFULL : S_OK;
    m_gathered.clear();
    // m_position already counted the gathered bytes, so after a failure it may not match the file.
    // The next Seek must ask the file.
    if (FAILED(hr)) m_positionKnown = false;
    return hr;
}

HRESULT CFileBlobStream::Read(void* pv, ULONG cb, ULONG* pcbRead) {
    if (!pv || !pcbRead) return STG_E_INVALIDPOINTER;
    *pcbRead = 0;
    if (!m_file) return E_FAIL;
    // Flushing also moves the file's own position past the gathered bytes, which is where the
    // stream stands, so the read starts at the right place.
    if (HRESULT hr = Flush(); FAILED(hr)) return hr;
    DWORD n = 0;
    if (!ReadFile(m_file, pv, cb, &n, nullptr)) {
        m_positionKnown = false;
        return platform::LastErrorAsHResult();
    }
    m_position += n;
    *pcbRead = n;
    return S_OK;
}

HRESULT CFileBlobStream::Write(const void* pv, ULONG cb, ULONG* pcbWritten) {
    if (!pv || !pcbWritten) return STG_E_INVALIDPOINTER;
    *pcbWritten = 0;
    if (!m_file) return E_FAIL;
    // With 200 KiB gathered, a write of 100 KiB flushes first and then starts a new batch. A total
    // of exactly 256 KiB is still held back.
    if (m_gathered.size() + cb > kGatherBytes)
        if (HRESULT hr = Flush(); FAILED(hr)) return hr;
    // A piece this large skips the buffer. The buffer is empty by now, since any gathered byte
    // plus cb would have exceeded the limit above, so the bytes reach the file in order.
    if (cb >= kGatherBytes) {
        DWORD n = 0;
        if (!WriteFile(m_file, pv, cb, &n, nullptr)) {
            m_positionKnown = false;
            return platform::LastErrorAsHResult();
        }
        m_position += n;
        *pcbWritten = n;
        return S_OK;
    }
    // Reserved once, at the first small write. Clearing a vector keeps its capacity, so later
    // batches do not allocate again.
    if (m_gathered.capacity() < kGatherBytes) m_gathered.reserve(kGatherBytes);
    const BYTE* bytes = static_cast<const BYTE*>(pv);
    m_gathered.insert(m_gathered.end(), bytes, bytes + cb);
    // Advances although the file has not moved yet: m_position counts gathered bytes as written.
    m_position += cb;
    *pcbWritten = cb;
    return S_OK;
}

HRESULT CFileBlobStream::Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) {
    if (!m_file) return E_FAIL;
    if (origin > STREAM_SEEK_END) return STG_E_INVALIDFUNCTION;
    // Shortcut for a seek to the present place, such as a query with CUR and 0: it is answered
    // from m_position and the gathered bytes stay gathered. END is left out because it depends on
    // the file's size.
    if (m_positionKnown && origin != STREAM_SEEK_END) {
        LONGLONG base = origin == STREAM_SEEK_SET ? 0 : LONGLONG(m_position);
        LONGLONG target = 0;
        if (!__builtin_add_overflow(base, move.QuadPart, &target) && target >= 0 &&
            ULONGLONG(target) == m_position) {
            if (newPosition) newPosition->QuadPart = m_position;
            return S_OK;
        }
    }
    if (HRESULT hr = Flush(); FAILED(hr)) return hr;
    // `origin` is handed to SetFilePointerEx unchanged, which is right only while both sets of
    // constants agree.
    static_assert(STREAM_SEEK_SET == FILE_BEGIN && STREAM_SEEK_CUR == FILE_CURRENT &&
                  STREAM_SEEK_END == FILE_END);
    LARGE_INTEGER at{};
    if (!SetFilePointerEx(m_file, move, &at, origin)) return platform::LastErrorAsHResult();
    m_position = ULONGLONG(at.QuadPart);
    // A successful move returns the absolute position, so this is where a lost position becomes
    // known again.
    m_positionKnown = true;
    if (newPosition) newPosition->QuadPart = ULONGLONG(at.QuadPart);
    return S_OK;
}

HRESULT CFileBlobStream::SetSize(ULARGE_INTEGER newSize) {
    if (!m_file) return E_FAIL;
    if (HRESULT hr = Flush(); FAILED(hr)) return hr;
    if (newSize.QuadPart > ULONGLONG(INT64_MAX)) return STG_E_INVALIDFUNCTION;
    LARGE_INTEGER zero{}, here{}, target{};
    // Asks the file and not m_position, which may be unknown here.
    if (!SetFilePointerEx(m_file, zero, &here, FILE_CURRENT)) return platform::LastErrorAsHResult();
    target.QuadPart = LONGLONG(newSize.QuadPart);
    if (!SetFilePointerEx(m_file, target, nullptr, FILE_BEGIN))
        return platform::LastErrorAsHResult();
    // SetEndOfFile cuts or extends the file at its current position, which is why the position is
    // moved to the new size first and put back afterwards.
    HRESULT hr = SetEndOfFile(m_file) ? S_OK : platform::LastErrorAsHResult();
    // Back to where the caller was, whether or not the size changed.
    if (!SetFilePointerEx(m_file, here, nullptr, FILE_BEGIN) && SUCCEEDED(hr))
        hr = platform::LastErrorAsHResult();
    if (FAILED(hr)) m_positionKnown = false;
    return hr;
}

HRESULT CFileBlobStream::GetId(GUID* id) {
    if (!id) return E_POINTER;
    *id = m_id;
    return S_OK;
}

HRESULT CFileBlobStream::Delete() {
    // The open file keeps its bytes for this stream, gathered ones included.
    if (m_file) Flush();
    // Only the name goes away: the handle stays open, so this stream can still read and write its
    // bytes until it is released.
    return m_owner->DeleteObject(m_id);
}

// The caller owns the returned string and frees it with SysFreeString.
HRESULT CFileBlobStream::GetFileName(BSTR* name) {
    if (!name) return E_POINTER;
    // Whoever asks for the name opens the file by it.
    if (m_file)
        if (HRESULT hr = Flush(); FAILED(hr)) return hr;
    *name = SysAllocStringLen(m_path.data(), UINT(m_path.size()));
    return *name ? S_OK : E_OUTOFMEMORY;
}

HRESULT CFileBlobStream::GetStorageType(DWORD* kind) {
    if (!kind) return E_POINTER;
    *kind = BLOB_STORAGE_FILE;
    return S_OK;
}

HRESULT CFileBlobStream::GetSize(DWORD* size) {
    if (!size) return E_INVALIDARG;
    if (!m_file) return E_FAIL;
    if (HRESULT hr = Flush(); FAILED(hr)) return hr;
    // INVALID_FILE_SIZE can also be a real size, so the last error decides. It is cleared first so
    // that an old error is not taken for this call's.
    SetLastError(ERROR_SUCCESS);
    DWORD low = GetFileSize(m_file, nullptr);
    if (low == INVALID_FILE_SIZE && GetLastError() != ERROR_SUCCESS)
        return platform::LastErrorAsHResult();
    *size = low;
    return S_OK;
}

HRESULT CFileBlobStream::GetDescriptor(int* fd, ULONGLONG* size) {
    if (!fd || !size) return E_POINTER;
    *fd = -1;
    *size = 0;
    if (!m_file) return E_FAIL;
    // Flushed first so that both the size and the descriptor show the gathered bytes. The outputs
    // stay at -1 and 0 unless each step succeeds.
    if (HRESULT hr = Flush(); FAILED(hr)) return hr;
    // The holder may move the descriptor's position.
    m_positionKnown = false;
    LARGE_INTEGER length{};
    if (!GetFileSizeEx(m_file, &length)) return platform::LastErrorAsHResult();
    int d = platform::FileDescriptorOf(m_file);
    if (d < 0) return E_FAIL;
    *fd = d;
    *size = ULONGLONG(length.QuadPart);
    return S_OK;
}

}  // namespace blobstore

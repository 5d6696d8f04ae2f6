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
    if (owner_) owner_->Release();
}

HRESULT CMemoryBlobStream::Init(const ChunkRef& chunk, const GUID& id, IBlobStore* owner) {
    if (!chunk.header || !chunk.area || !owner) return E_INVALIDARG;
    chunk_ = chunk;
    id_ = id;
    owner_ = owner;
    owner_->AddRef();
    position_ = 0;
    return S_OK;
}

bool CMemoryBlobStream::QueryExtra(REFIID riid, void** ppv) {
    return AnswerSequential(this, riid, ppv);
}

bool CMemoryBlobStream::Current() const {
    return chunk_.area && ChunkHasId(chunk_.header, id_);
}

HRESULT CMemoryBlobStream::Read(void* pv, ULONG cb, ULONG* pcbRead) {
    if (!pv || !pcbRead) return STG_E_INVALIDPOINTER;
    *pcbRead = 0;
    if (!Current()) return E_FAIL;
    DWORD used = ChunkUsedLength(chunk_.area);
    if ((position_ >> 32) != 0 || position_ >= used) return S_OK;
    DWORD n = std::min<DWORD>(cb, used - DWORD(position_));
    std::memcpy(pv, ChunkData(chunk_.area) + position_, n);
    if (!Current()) {
        // Freed while we copied: what we have may belong to another object.
        std::memset(pv, 0, n);
        return E_FAIL;
    }
    position_ += n;
    *pcbRead = n;
    return S_OK;
}

HRESULT CMemoryBlobStream::Write(const void* pv, ULONG cb, ULONG* pcbWritten) {
    if (!pv || !pcbWritten) return STG_E_INVALIDPOINTER;
    *pcbWritten = 0;
    if (!Current()) return E_FAIL;
    if (position_ + ULONGLONG(cb) > kChunkCapacity) return STG_E_MEDIUMFULL;
    DWORD start = DWORD(position_), end = start + cb;
    BYTE* data = ChunkData(chunk_.area);
    DWORD used = ChunkUsedLength(chunk_.area);
    // Recorded before the bytes land, so that freeing the chunk clears them even if
    // this process dies in the middle of the copy.
    NoteWritten(chunk_, end);
    if (start > used) std::memset(data + used, 0, start - used);
    std::memcpy(data + start, pv, cb);
    if (!Current()) return E_FAIL;  // freed while we wrote: the write did not happen to us
    RaiseUsedLength(chunk_.area, end);
    position_ = end;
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
            base = LONGLONG(position_);
            break;
        case STREAM_SEEK_END:
            base = ChunkUsedLength(chunk_.area);
            break;
        default:
            return STG_E_INVALIDFUNCTION;
    }
    LONGLONG target;
    if (__builtin_add_overflow(base, move.QuadPart, &target) || target < 0)
        return STG_E_INVALIDFUNCTION;
    if (newPosition) newPosition->QuadPart = ULONGLONG(target);
    if (ULONGLONG(target) > kChunkCapacity) return STG_E_MEDIUMFULL;
    position_ = ULONGLONG(target);
    return S_OK;
}

HRESULT CMemoryBlobStream::SetSize(ULARGE_INTEGER newSize) {
    if (!Current()) return E_FAIL;
    if (newSize.QuadPart > kChunkCapacity) return STG_E_MEDIUMFULL;
    DWORD size = DWORD(newSize.QuadPart);
    DWORD used = ChunkUsedLength(chunk_.area);
    BYTE* data = ChunkData(chunk_.area);
    // Cut bytes are cleared and grown ones are zero, so a shrink followed by a growth
    // never brings old bytes back.
    if (size < used) {
        std::memset(data + size, 0, used - size);
    } else if (size > used) {
        NoteWritten(chunk_, size);
        std::memset(data + used, 0, size - used);
    }
    SetChunkUsedLength(chunk_.area, size);
    return S_OK;
}

HRESULT CMemoryBlobStream::GetId(GUID* id) {
    if (!id) return E_POINTER;
    *id = id_;
    return S_OK;
}

HRESULT CMemoryBlobStream::Delete() {
    owner_->DeleteObject(id_);
    return S_OK;
}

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
    *size = ChunkUsedLength(chunk_.area);
    return S_OK;
}

HRESULT CMemoryBlobStream::GetBytes(const BYTE** data, DWORD* size) {
    if (!data || !size) return E_POINTER;
    *data = nullptr;
    *size = 0;
    if (!Current()) return E_FAIL;
    *data = ChunkData(chunk_.area);
    *size = ChunkUsedLength(chunk_.area);
    return S_OK;
}

// ---- CFileBlobStream -----------------------------------------------------------

CFileBlobStream::~CFileBlobStream() {
    if (file_ && FAILED(Flush()) && owner_) owner_->DeleteObject(id_);
    if (file_) CloseHandle(file_);
    if (owner_) owner_->Release();
}

HRESULT CFileBlobStream::Init(const GUID& id, const std::u16string& path, HANDLE file,
                              IBlobStore* owner) {
    if (path.empty() || !file || file == INVALID_HANDLE_VALUE || !owner) return E_INVALIDARG;
    id_ = id;
    path_ = path;
    file_ = file;
    owner_ = owner;
    owner_->AddRef();
    position_ = 0;  // a file is opened at its start
    positionKnown_ = true;
    return S_OK;
}

bool CFileBlobStream::QueryExtra(REFIID riid, void** ppv) {
    return AnswerSequential(this, riid, ppv);
}

HRESULT CFileBlobStream::Flush() {
    if (gathered_.empty()) return S_OK;
    DWORD n = 0;
    const DWORD size = DWORD(gathered_.size());
    BOOL ok = WriteFile(file_, gathered_.data(), size, &n, nullptr);
    HRESULT hr = !ok ? platform::LastErrorAsHResult() : n != size ? STG_E_MEDIUMFULL : S_OK;
    gathered_.clear();
    if (FAILED(hr)) positionKnown_ = false;
    return hr;
}

HRESULT CFileBlobStream::Read(void* pv, ULONG cb, ULONG* pcbRead) {
    if (!pv || !pcbRead) return STG_E_INVALIDPOINTER;
    *pcbRead = 0;
    if (!file_) return E_FAIL;
    if (HRESULT hr = Flush(); FAILED(hr)) return hr;
    DWORD n = 0;
    if (!ReadFile(file_, pv, cb, &n, nullptr)) {
        positionKnown_ = false;
        return platform::LastErrorAsHResult();
    }
    position_ += n;
    *pcbRead = n;
    return S_OK;
}

HRESULT CFileBlobStream::Write(const void* pv, ULONG cb, ULONG* pcbWritten) {
    if (!pv || !pcbWritten) return STG_E_INVALIDPOINTER;
    *pcbWritten = 0;
    if (!file_) return E_FAIL;
    if (gathered_.size() + cb > kGatherBytes)
        if (HRESULT hr = Flush(); FAILED(hr)) return hr;
    if (cb >= kGatherBytes) {
        DWORD n = 0;
        if (!WriteFile(file_, pv, cb, &n, nullptr)) {
            positionKnown_ = false;
            return platform::LastErrorAsHResult();
        }
        position_ += n;
        *pcbWritten = n;
        return S_OK;
    }
    if (gathered_.capacity() < kGatherBytes) gathered_.reserve(kGatherBytes);
    const BYTE* bytes = static_cast<const BYTE*>(pv);
    gathered_.insert(gathered_.end(), bytes, bytes + cb);
    position_ += cb;
    *pcbWritten = cb;
    return S_OK;
}

HRESULT CFileBlobStream::Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) {
    if (!file_) return E_FAIL;
    if (origin > STREAM_SEEK_END) return STG_E_INVALIDFUNCTION;
    if (positionKnown_ && origin != STREAM_SEEK_END) {
        LONGLONG base = origin == STREAM_SEEK_SET ? 0 : LONGLONG(position_);
        LONGLONG target = 0;
        if (!__builtin_add_overflow(base, move.QuadPart, &target) && target >= 0 &&
            ULONGLONG(target) == position_) {
            if (newPosition) newPosition->QuadPart = position_;
            return S_OK;
        }
    }
    if (HRESULT hr = Flush(); FAILED(hr)) return hr;
    static_assert(STREAM_SEEK_SET == FILE_BEGIN && STREAM_SEEK_CUR == FILE_CURRENT &&
                  STREAM_SEEK_END == FILE_END);
    LARGE_INTEGER at{};
    if (!SetFilePointerEx(file_, move, &at, origin)) return platform::LastErrorAsHResult();
    position_ = ULONGLONG(at.QuadPart);
    positionKnown_ = true;
    if (newPosition) newPosition->QuadPart = ULONGLONG(at.QuadPart);
    return S_OK;
}

HRESULT CFileBlobStream::SetSize(ULARGE_INTEGER newSize) {
    if (!file_) return E_FAIL;
    if (HRESULT hr = Flush(); FAILED(hr)) return hr;
    if (newSize.QuadPart > ULONGLONG(INT64_MAX)) return STG_E_INVALIDFUNCTION;
    LARGE_INTEGER zero{}, here{}, target{};
    if (!SetFilePointerEx(file_, zero, &here, FILE_CURRENT)) return platform::LastErrorAsHResult();
    target.QuadPart = LONGLONG(newSize.QuadPart);
    if (!SetFilePointerEx(file_, target, nullptr, FILE_BEGIN))
        return platform::LastErrorAsHResult();
    HRESULT hr = SetEndOfFile(file_) ? S_OK : platform::LastErrorAsHResult();
    // Back to where the caller was, whether or not the size changed.
    if (!SetFilePointerEx(file_, here, nullptr, FILE_BEGIN) && SUCCEEDED(hr))
        hr = platform::LastErrorAsHResult();
    if (FAILED(hr)) positionKnown_ = false;
    return hr;
}

HRESULT CFileBlobStream::GetId(GUID* id) {
    if (!id) return E_POINTER;
    *id = id_;
    return S_OK;
}

HRESULT CFileBlobStream::Delete() {
    // The open file keeps its bytes for this stream, gathered ones included.
    if (file_) Flush();
    return owner_->DeleteObject(id_);
}

HRESULT CFileBlobStream::GetFileName(BSTR* name) {
    if (!name) return E_POINTER;
    // Whoever asks for the name opens the file by it.
    if (file_)
        if (HRESULT hr = Flush(); FAILED(hr)) return hr;
    *name = SysAllocStringLen(path_.data(), UINT(path_.size()));
    return *name ? S_OK : E_OUTOFMEMORY;
}

HRESULT CFileBlobStream::GetStorageType(DWORD* kind) {
    if (!kind) return E_POINTER;
    *kind = BLOB_STORAGE_FILE;
    return S_OK;
}

HRESULT CFileBlobStream::GetSize(DWORD* size) {
    if (!size) return E_INVALIDARG;
    if (!file_) return E_FAIL;
    if (HRESULT hr = Flush(); FAILED(hr)) return hr;
    SetLastError(ERROR_SUCCESS);
    DWORD low = GetFileSize(file_, nullptr);
    if (low == INVALID_FILE_SIZE && GetLastError() != ERROR_SUCCESS)
        return platform::LastErrorAsHResult();
    *size = low;
    return S_OK;
}

HRESULT CFileBlobStream::GetDescriptor(int* fd, ULONGLONG* size) {
    if (!fd || !size) return E_POINTER;
    *fd = -1;
    *size = 0;
    if (!file_) return E_FAIL;
    if (HRESULT hr = Flush(); FAILED(hr)) return hr;
    // The holder may move the descriptor's position.
    positionKnown_ = false;
    LARGE_INTEGER length{};
    if (!GetFileSizeEx(file_, &length)) return platform::LastErrorAsHResult();
    int d = platform::FileDescriptorOf(file_);
    if (d < 0) return E_FAIL;
    *fd = d;
    *size = ULONGLONG(length.QuadPart);
    return S_OK;
}

}  // namespace blobstore

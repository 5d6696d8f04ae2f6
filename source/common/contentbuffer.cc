/*
 * Keeps a growing piece of content in one object of a blob store, in memory or in a file, and
 * creates that object at the first write. Writing and reading have separate positions and seek
 * before each transfer, so they can share one stream. When a memory object is full, the content
 * moves to a file object under a new id and writing goes on there. A store must be attached before
 * anything is written or read. Reset deletes the object while Clear only forgets it, and both drop
 * the store, so it has to be attached again before reuse.
 */
#include "common/contentbuffer.h"

#include <memory>
#include <new>
#include <utility>

#include "platform/hresult.h"

namespace {

using platform::ComPtr;

// Seeks an object's stream and hands back its IStream face.
HRESULT StreamAt(IBlobStream* blob, DWORD offset, ComPtr<IStream>* out) {
    out->reset();
    ComPtr<IStream> stream;
    HRESULT hr = blob->QueryInterface(IID_IStream, stream.put_void());
    if (FAILED(hr) || !stream) return E_NOINTERFACE;
    LARGE_INTEGER move{};
    // The offset is unsigned and widened to 64 bits, so positions above 2 GB do not turn negative.
    move.QuadPart = offset;
    hr = stream->Seek(move, STREAM_SEEK_SET, nullptr);
    if (FAILED(hr)) return hr;
    *out = std::move(stream);
    return S_OK;
}

}  // namespace

// Only the stream and the store reference go; the object stays in the store, and whoever has its
// id must delete it.
CContentBuffer::~CContentBuffer() {
    // The stream goes before the store that made it.
    ReleaseStream();
}

void CContentBuffer::ReleaseStream() {
    m_stream.reset();
}

HRESULT CContentBuffer::AttachStore(IBlobStore* store) {
    // A second store is refused until Clear, because m_id has a meaning only in the store that
    // made the object.
    if (!store || m_store) return E_UNEXPECTED;
    m_store = ComPtr<IBlobStore>::Share(store);
    return S_OK;
}

HRESULT CContentBuffer::SetCreationMode(DWORD size, bool allowMemory, DWORD memoryLimit) {
    if (HasObject()) return E_UNEXPECTED;
    // An object larger than a memory object holds would fill one and then be copied
    // into a file; it goes into the file at once.
    if (allowMemory && memoryLimit >= size && size <= BLOB_MEMORY_CAPACITY) {
        m_mode = BLOB_STORAGE_MEMORY;
        m_sizeHint = size;
    } else {
        m_mode = BLOB_STORAGE_FILE;
    }
    return S_OK;
}

HRESULT CContentBuffer::Create() {
    if (!m_store) return E_UNEXPECTED;
    if (HasObject()) return S_OK;
    ComPtr<IBlobStream> created;
    HRESULT hr = m_store->CreateObject(m_mode, m_sizeHint, created.put());
    // A store that refuses a memory object is asked for a file instead. The mode stays at file, so
    // Write later treats a full medium as final.
    if (FAILED(hr) && m_mode == BLOB_STORAGE_MEMORY) {
        m_mode = BLOB_STORAGE_FILE;
        hr = m_store->CreateObject(BLOB_STORAGE_FILE, 0, created.put());
    }
    if (FAILED(hr)) return hr;
    if (!created) return E_UNEXPECTED;
    GUID id{};
    hr = created->GetId(&id);
    if (FAILED(hr)) {
        // An object we cannot name would stay in the store for ever.
        created->Delete();
        return hr;
    }
    m_id = id;
    return S_OK;
}

HRESULT CContentBuffer::Open() {
    if (!m_store || !HasObject()) return E_UNEXPECTED;
    // An open stream is kept. After CloseStream the object is opened again by its id, and the
    // saved positions let reading and writing go on where they stopped.
    if (m_stream) return S_OK;
    return m_store->OpenObject(m_id, m_stream.put());
}

HRESULT CContentBuffer::WriteAt(IBlobStream* blob, DWORD offset, const void* data, DWORD length,
                                DWORD* written) {
    *written = 0;
    ComPtr<IStream> stream;
    HRESULT hr = StreamAt(blob, offset, &stream);
    if (FAILED(hr)) return hr;
    ULONG done = 0;
    hr = stream->Write(data, length, &done);
    *written = done;
    // A short write that reports success is turned into the one code on which Write moves the
    // content to a file.
    if (SUCCEEDED(hr) && done != length) hr = STG_E_MEDIUMFULL;
    return hr;
}

HRESULT CContentBuffer::Write(const void* data, DWORD length) {
    if (!m_store) return E_UNEXPECTED;
    HRESULT hr = Create();
    if (SUCCEEDED(hr)) hr = Open();
    if (FAILED(hr)) return hr;
    // Checked after Create and Open, so a write of no bytes still leaves an empty object with an
    // id.
    if (length == 0) return S_OK;
    if (!data) return E_INVALIDARG;
    // Keeps the end position within 32 bits: at position 0xFFFFFFF0 at most 15 more bytes are
    // accepted.
    if (length > 0xFFFFFFFFu - m_writePos) return E_INVALIDARG;

    DWORD written = 0;
    hr = WriteAt(m_stream.get(), m_writePos, data, length, &written);
    if (SUCCEEDED(hr)) {
        m_writePos += length;
        return S_OK;
    }
    if (hr != STG_E_MEDIUMFULL) return hr;
    if (m_mode != BLOB_STORAGE_MEMORY) return E_FAIL;
    // A failed block may have left a partial tail; the copy takes only the whole
    // blocks written before it, and the block goes again after them.
    return MoveToFile(data, length);
}

HRESULT CContentBuffer::MoveToFile(const void* pending, DWORD length) {
    GUID oldId = m_id;
    DWORD oldLength = m_writePos;
    ComPtr<IBlobStream> old = std::move(m_stream);
    // The id has to be cleared before Create, which otherwise returns at once because an object
    // exists. The old id and length are kept aside for going back.
    m_id = GUID{};
    m_mode = BLOB_STORAGE_FILE;
    m_sizeHint = 0;
    m_readPos = 0;
    m_writePos = 0;

    HRESULT hr = Create();
    if (SUCCEEDED(hr)) hr = Open();
    if (FAILED(hr)) {
        // Keep the old object: the caller's earlier blocks must not vanish.
        m_stream = std::move(old);
        m_id = oldId;
        m_mode = BLOB_STORAGE_MEMORY;
        m_writePos = oldLength;
        return E_FAIL;
    }

    ComPtr<IStream> source, target;
    hr = StreamAt(old.get(), 0, &source);
    if (SUCCEEDED(hr)) hr = StreamAt(m_stream.get(), 0, &target);
    constexpr ULONG kPiece = 64 * 1024;
    std::unique_ptr<BYTE[]> piece(SUCCEEDED(hr) ? new (std::nothrow) BYTE[kPiece] : nullptr);
    if (SUCCEEDED(hr) && !piece) hr = E_OUTOFMEMORY;
    DWORD copied = 0;
    // Copies in pieces of at most 64 KB: with full reads, 150,000 bytes go as 65,536, 65,536 and
    // 18,928. A read of no bytes ends the loop early, and the length check below turns that into a
    // failure.
    while (SUCCEEDED(hr) && copied < oldLength) {
        ULONG want = oldLength - copied < kPiece ? oldLength - copied : kPiece;
        ULONG got = 0;
        hr = source->Read(piece.get(), want, &got);
        if (FAILED(hr) || got == 0) break;
        ULONG written = 0;
        if (FAILED(target->Write(piece.get(), got, &written)) || written != got) {
            hr = E_FAIL;
            break;
        }
        m_writePos += got;
        copied += got;
    }
    // Both interfaces are released before either object is deleted, so that they do not keep it
    // open.
    source.reset();
    target.reset();
    if (SUCCEEDED(hr) && copied != oldLength) hr = E_FAIL;
    if (FAILED(hr)) {
        // The new file object is incomplete: drop it and keep the original.
        ReleaseStream();
        m_store->DeleteObject(m_id);
        m_stream = std::move(old);
        m_id = oldId;
        m_mode = BLOB_STORAGE_MEMORY;
        m_writePos = oldLength;
        return hr;
    }
    old.reset();
    // The old object goes only once the copy is complete. From here there is no way back: if the
    // pending block fails, the earlier blocks remain in the file and m_writePos marks their end.
    m_store->DeleteObject(oldId);

    DWORD written = 0;
    if (FAILED(WriteAt(m_stream.get(), m_writePos, pending, length, &written))) return E_FAIL;
    m_writePos += length;
    return S_OK;
}

// `size` is the room in the buffer on entry and the bytes read on success. Zero with S_OK means
// the end of the content, or that nothing has been written yet.
HRESULT CContentBuffer::Read(void* buffer, DWORD* size) {
    if (!m_store) return E_UNEXPECTED;
    if (!buffer || !size) return E_INVALIDARG;
    if (!HasObject()) {
        *size = 0;
        return S_OK;
    }
    HRESULT hr = Open();
    if (FAILED(hr)) return hr;
    ComPtr<IStream> stream;
    hr = StreamAt(m_stream.get(), m_readPos, &stream);
    if (FAILED(hr)) return hr;
    ULONG got = 0;
    hr = stream->Read(buffer, *size, &got);
    if (FAILED(hr)) return hr;
    *size = got;
    m_readPos += got;
    return S_OK;
}

HRESULT CContentBuffer::CloseStream() {
    if (!m_store) return E_UNEXPECTED;
    if (HasObject()) ReleaseStream();
    return S_OK;
}

HRESULT CContentBuffer::Reset() {
    CloseStream();
    // Runs between CloseStream and Clear: the stream must be closed before the deletion, and Clear
    // then forgets the store and the id that it needs.
    if (m_store && HasObject() && !m_stream) m_store->DeleteObject(m_id);
    Clear();
    return S_OK;
}

void CContentBuffer::Clear() {
    ReleaseStream();
    m_store.reset();
    m_id = GUID{};
    m_mode = BLOB_STORAGE_MEMORY;
    m_sizeHint = 0;
    m_readPos = 0;
    m_writePos = 0;
}
